// The MCP server of one agent session: the identity every call is bound to, the hosts that carry
// tool calls to the daemon, the surface the session is offered, and the stdio loop that serves
// it.
//
// Identity: the Scope (workspace, actor with its roles, session, host) is fixed when the server
// is built, from the process's own configuration; no tool argument can name or change it, and a
// request object that tries to is refused.
//
// Surface modes, exactly one of which applies, in this order of precedence: link-only,
// interaction-only,
// binding-only, catalog, child (the Core reports the session as a multi-agent child) and full;
// computer-only is a variant of full that keeps only the computer tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/runtime_context.h"
#include "mcpserver/schema.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;
using CallContext = platform::sync::Context;

// The identity of every call of the server.
struct Scope {
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
  std::string session_id;  // the bound Core session; empty in catalog mode
  std::string host_id;     // the harness host of the session; may be empty

  // The workspace and actor ids must not be blank ("mcpserver: workspace and actor are
  // required"); when a session is required, its id must not be blank and at most 160 bytes long
  // ("mcpserver: bound session id is required").
  errors::Status Validate(bool session_required) const;

  // The Core identity of a call under this scope with the given idempotency key.
  core::CommandMeta Meta(std::string idempotency_key = {}) const;
};

// The search of a side session's main context.
struct MainContextQuery {
  std::string query;
  int64_t limit = 0;  // 1 to 5; 0: none given
};

// How many recent turns of the session's own thread to read (1 to 50).
struct ThreadQuery {
  int64_t limit = 0;
};

// The hosts that carry tool calls to the daemon (in the mcp process, clients of the daemon's
// loopback bridges). Each operation takes the call's context and the server's scope.
class MultiAgentHost {
 public:
  virtual ~MultiAgentHost() = default;
  virtual errors::Result<canonical::Value> MultiAgentDelegate(const CallContext& ctx,
                                                              const Scope& scope,
                                                              const canonical::Object& args) = 0;
  virtual errors::Result<canonical::Value> MultiAgentFindModels(const CallContext& ctx,
                                                                const Scope& scope,
                                                                const canonical::Object& args) = 0;
  virtual errors::Result<canonical::Value> MultiAgentList(const CallContext& ctx,
                                                          const Scope& scope,
                                                          const canonical::Object& args) = 0;
  virtual errors::Result<canonical::Value> MultiAgentMessage(const CallContext& ctx,
                                                             const Scope& scope,
                                                             const canonical::Object& args) = 0;
  virtual errors::Result<canonical::Value> MultiAgentStop(const CallContext& ctx,
                                                          const Scope& scope,
                                                          const canonical::Object& args) = 0;
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  virtual errors::Result<canonical::Value> OpenBrowser(const CallContext& ctx, const Scope& scope,
                                                       const canonical::Object& args) = 0;
};

// Offered by a browser host that can read the session's own thread.
class ThreadHost {
 public:
  virtual ~ThreadHost() = default;
  virtual errors::Result<canonical::Value> ReadThread(const CallContext& ctx, const Scope& scope,
                                                      const ThreadQuery& query) = 0;
};

// Offered by a browser host that can search a side session's main context.
class MainContextHost {
 public:
  virtual ~MainContextHost() = default;
  virtual errors::Result<canonical::Value> SearchMainContext(const CallContext& ctx,
                                                             const Scope& scope,
                                                             const MainContextQuery& query) = 0;
};

class ComputerHost {
 public:
  virtual ~ComputerHost() = default;
  virtual errors::Result<canonical::Value> ExecuteComputer(const CallContext& ctx,
                                                           const Scope& scope,
                                                           const canonical::Object& args) = 0;
};

class QuestionHost {
 public:
  virtual ~QuestionHost() = default;
  virtual errors::Result<canonical::Value> AskUser(const CallContext& ctx, const Scope& scope,
                                                   const canonical::Object& args) = 0;
};

class MCPConfigHost {
 public:
  virtual ~MCPConfigHost() = default;
  virtual errors::Result<canonical::Value> ConfigureMCP(const CallContext& ctx, const Scope& scope,
                                                        const canonical::Object& args) = 0;
  virtual errors::Result<canonical::Value> ListMCPServers(const CallContext& ctx,
                                                          const Scope& scope,
                                                          const canonical::Object& args) = 0;
};

// Offered by an MCP configuration host that can rename the session.
class SessionRenameHost {
 public:
  virtual ~SessionRenameHost() = default;
  virtual errors::Result<canonical::Value> RenameSession(const CallContext& ctx, const Scope& scope,
                                                         const canonical::Object& args) = 0;
  // Whether renames are on at this moment.
  virtual bool SessionRenameEnabled() = 0;
};

// What New needs besides the Core service. Hosts are shared with the caller, which keeps them
// alive as long as the server.
struct ServerOptions {
  Scope scope;
  bool catalog = false;             // no bound session, read tools only
  bool binding_only = false;        // the session binding tool alone
  bool vantorel_link_only = false;  // the VantorelLink surface (vantorel_link.h)
  std::shared_ptr<MultiAgentHost> multi_agent;
  std::shared_ptr<BrowserHost> browser;
  std::shared_ptr<ComputerHost> computer;
  std::shared_ptr<QuestionHost> questions;
  std::shared_ptr<MCPConfigHost> mcp_config;
  bool computer_only = false;
  bool interaction_only = false;
  std::shared_ptr<MemoryObserver> memory_observer;  // hears of memory tool calls
  // The interruption that replaced the session's runtime, checked against the scope at the
  // clock's time (the system clock when none is given).
  std::optional<RuntimeContext> runtime_context;
  const platform::time::Clock* clock = nullptr;
};

// One offered tool.
struct Tool {
  std::string_view name;
  std::string_view description;
  std::string input;  // own input schema; used only when the frozen document lacks the tool
  bool read_only = false;
};

// A tool call's outcome: the result member of the JSON-RPC answer.
struct ToolResult {
  canonical::Array content;     // the first item is the text item
  canonical::Value structured;  // the same value as a generic JSON value
  bool is_error = false;

  // {"content": [...], "isError": ..., "structuredContent": ...}
  canonical::Value ToValue() const;
};

class Server {
 public:
  // The tools of the server's surface at this moment, in list order.
  std::vector<Tool> Tools() const;
  // The entries of the tools/list answer.
  errors::Result<canonical::Array> ListTools() const;

  // Runs one tool call; a failure is a result with is_error set.
  ToolResult CallTool(const CallContext& ctx, std::string_view name,
                      std::string_view arguments) const;

  const Scope& scope() const { return scope_; }
  bool child() const { return child_; }
  bool has_thread() const { return thread_ != nullptr; }
  bool has_computer() const { return computer_ != nullptr; }
  bool vantorel_link_only() const { return vantorel_link_only_; }

  // The session must be exactly the scope's own continuity session, and its working context its
  // own with no parent session; else the Core fault "authorization_denied", 403. Errors of the
  // Core reads are returned unchanged.
  errors::Status ValidateVantorelLinkRole(const CallContext& ctx) const;

 private:
  friend errors::Result<std::unique_ptr<Server>> New(std::shared_ptr<core::Service> service,
                                                     ServerOptions options);
  friend struct Handlers;
  Server() = default;

  core::Service& service() const { return *service_; }
  // A successful binding answer with the runtime context appended as a second text item.
  ToolResult WithRuntimeContext(ToolResult result) const;
  // A successful binding answer of a Side session with the Core's read-only view of its Main
  // session's context as the member parent_context (at most 8192 bytes of JSON); a failed read
  // turns the answer into its fault.
  ToolResult WithParentContext(const CallContext& ctx, ToolResult result) const;
  // A successful binding answer with the session's three most recent thread turns appended as
  // a text item (marked unavailable when the thread cannot be read or does not fit 16384 bytes).
  ToolResult WithRecentThread(const CallContext& ctx, ToolResult result) const;
  // The steps of a call of a listed tool after the envelope was opened.
  ToolResult CallListed(const CallContext& ctx, std::string_view name,
                        std::string_view arguments) const;
  // The computer tools: the request with its tool's kind, checked, carried by the computer host
  // and its reply turned into the result.
  ToolResult CallComputer(const CallContext& ctx, std::string_view name,
                          canonical::Object request) const;
  core::CommandMeta Meta() const { return scope_.Meta(); }

  std::shared_ptr<core::Service> service_;
  Scope scope_;
  bool catalog_ = false;
  bool binding_only_ = false;
  bool vantorel_link_only_ = false;
  std::shared_ptr<MultiAgentHost> multi_agent_;
  std::shared_ptr<BrowserHost> browser_;
  ThreadHost* thread_ = nullptr;  // the browser host's, when the session may read its thread
  std::shared_ptr<ComputerHost> computer_;
  std::shared_ptr<QuestionHost> questions_;
  std::shared_ptr<MCPConfigHost> mcp_config_;
  bool computer_only_ = false;
  bool interaction_only_ = false;
  std::shared_ptr<MemoryObserver> memory_observer_;
  std::optional<RuntimeContext> runtime_context_;
  const platform::time::Clock* clock_ = nullptr;  // null: the system clock
  bool child_ = false;  // the Core reports the session as a multi-agent child
  FrozenSchemaMap schemas_;
};

// Builds the server of one agent session, refusing every inconsistent combination of options
// with a fixed message beginning "mcpserver: ". Reads the session's authority from the Core
// unless in catalog mode.
errors::Result<std::unique_ptr<Server>> New(std::shared_ptr<core::Service> service,
                                            ServerOptions options);

}  // namespace darovidiz::mcpserver
