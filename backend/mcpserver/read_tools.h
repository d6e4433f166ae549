// The Core read tools: one goal, goals, a goal's history and timeline, its conflicts, a memory
// query and the session binding. Each checks its request object, makes one Core read under the
// server's scope (no idempotency key) and answers the canonical value or a fault. The tool table
// (tools.cpp) names each tool's handler.
#pragma once

#include "internal/canonical/value.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

using ToolHandler = ToolResult (*)(const CallContext& ctx, const Server& server,
                                   const canonical::Object& request);

// The handlers; they reach the server's Core service and scope as its friend.
struct Handlers {
  static ToolResult GetGoal(const CallContext& ctx, const Server& s,
                            const canonical::Object& request);
  static ToolResult ListGoals(const CallContext& ctx, const Server& s,
                              const canonical::Object& request);
  static ToolResult History(const CallContext& ctx, const Server& s,
                            const canonical::Object& request);
  static ToolResult Timeline(const CallContext& ctx, const Server& s,
                             const canonical::Object& request);
  static ToolResult Conflicts(const CallContext& ctx, const Server& s,
                              const canonical::Object& request);
  static ToolResult Memories(const CallContext& ctx, const Server& s,
                             const canonical::Object& request);
  static ToolResult Binding(const CallContext& ctx, const Server& s,
                            const canonical::Object& request);

 private:
  static core::Service& Service(const Server& s) { return s.service(); }
  static core::CommandMeta Meta(const Server& s) { return s.Meta(); }
  static errors::Result<canonical::Value> BindingValue(const domain::SessionContext& session,
                                                       const domain::WorkspaceContext& workspace,
                                                       const domain::ActorContext& actor,
                                                       const domain::Goal* root,
                                                       int64_t schema_version,
                                                       platform::time::Instant started_at);
};

}  // namespace darovidiz::mcpserver
