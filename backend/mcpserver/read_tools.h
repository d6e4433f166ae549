// The Core read tools: one goal, goals, a goal's history and timeline, its conflicts, a memory
// query and the session binding. Each checks its request object, makes one Core read under the
// server's scope (no idempotency key) and answers the canonical value or a fault. The tool table
// (tools.cpp) names each tool's handler.
#pragma once

#include <string_view>

#include "internal/canonical/value.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

using ToolHandler = ToolResult (*)(const CallContext& ctx, const Server& server,
                                   const canonical::Object& request);

// The handlers of every tool (read_tools.cpp, write_tools.cpp, agent_tools.cpp,
// multiagent_tools.cpp); they reach the server's Core service and scope as its friend.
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

  // The Core write tools.
  static ToolResult CreateGoal(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);
  static ToolResult UpdateGoal(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);
  static ToolResult TransitionGoal(const CallContext& ctx, const Server& s,
                                   const canonical::Object& request);
  static ToolResult ResumeGoal(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);
  static ToolResult WriteMemory(const CallContext& ctx, const Server& s,
                                const canonical::Object& request);
  static ToolResult ResolveConflict(const CallContext& ctx, const Server& s,
                                    const canonical::Object& request);
  static ToolResult CheckDrift(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);
  static ToolResult ResolveDrift(const CallContext& ctx, const Server& s,
                                 const canonical::Object& request);
  static ToolResult Checkpoint(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);

  // The plain-language agent tools, over the agent session facade.
  static ToolResult StartGoal(const CallContext& ctx, const Server& s,
                              const canonical::Object& request);
  static ToolResult Continue(const CallContext& ctx, const Server& s,
                             const canonical::Object& request);
  static ToolResult Pause(const CallContext& ctx, const Server& s,
                          const canonical::Object& request);
  static ToolResult Finish(const CallContext& ctx, const Server& s,
                           const canonical::Object& request);
  static ToolResult Complete(const CallContext& ctx, const Server& s,
                             const canonical::Object& request);
  static ToolResult Remember(const CallContext& ctx, const Server& s,
                             const canonical::Object& request);
  static ToolResult AmIOnTrack(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);

  // A child session's task context, and the multi-agent tools (every name beginning
  // "vantorel_multiagent_").
  static ToolResult ChildTask(const CallContext& ctx, const Server& s,
                              const canonical::Object& request);
  static ToolResult CallMultiAgent(const CallContext& ctx, const Server& s, std::string_view name,
                                   const canonical::Object& request);

  // The bridge-backed tools: the desktop browser, the main-context search, the own thread.
  static ToolResult OpenBrowser(const CallContext& ctx, const Server& s,
                                const canonical::Object& request);
  static ToolResult SearchMainContext(const CallContext& ctx, const Server& s,
                                      const canonical::Object& request);
  static ToolResult ReadThread(const CallContext& ctx, const Server& s,
                               const canonical::Object& request);
  static ToolResult CallMCPConfig(const CallContext& ctx, const Server& s, std::string_view name,
                                  const canonical::Object& request);
  static ToolResult AskUser(const CallContext& ctx, const Server& s,
                            const canonical::Object& request);
  static ToolResult RenameSession(const CallContext& ctx, const Server& s,
                                  const canonical::Object& request);

 private:
  // The Core service of the call: the recording wrapper of an observed memory call, else the
  // server's own.
  static core::Service& Service(const CallContext& ctx, const Server& s) {
    core::Service* wrapped = CallServiceOf(ctx);
    return wrapped != nullptr ? *wrapped : s.service();
  }
  static bool Child(const Server& s) { return s.child_; }
  static MultiAgentHost* MultiAgent(const Server& s) { return s.multi_agent_.get(); }
  static const Scope& ScopeOf(const Server& s) { return s.scope_; }
  // The agent tools' shared steps: the facade bound to the call's service and the scope, then
  // the tool's checks and facade call.
  static ToolResult AgentTool(const CallContext& ctx, const Server& s, std::string_view name,
                              const canonical::Object& request);
  static core::CommandMeta Meta(const Server& s) { return s.Meta(); }
  static errors::Result<canonical::Value> BindingValue(const domain::SessionContext& session,
                                                       const domain::WorkspaceContext& workspace,
                                                       const domain::ActorContext& actor,
                                                       const domain::Goal* root,
                                                       int64_t schema_version,
                                                       platform::time::Instant started_at);
};

}  // namespace darovidiz::mcpserver
