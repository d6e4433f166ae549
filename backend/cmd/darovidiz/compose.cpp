#include "cmd/darovidiz/compose.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "acp/connection/debug.h"
#include "acp/route/mcp.h"
#include "acp/supervisor/supervisor_rules.h"
#include "cmd/darovidiz/mcp_registry.h"
#include "cmd/darovidiz/multi_agent_wiring.h"
#include "desktopowner/computer.h"
#include "desktopowner/queues.h"
#include "mcpbridge/browser_bridge.h"
#include "mcpbridge/computer_bridge.h"
#include "mcpbridge/mcp_config_bridge.h"
#include "mcpbridge/private_bridge.h"
#include "mcpbridge/question_bridge.h"
#include "mcpdescriptor/browser.h"
#include "mcpdescriptor/computer.h"
#include "mcpdescriptor/interaction.h"
#include "mcpdescriptor/private_mcp.h"
#include "mcpserver/runtime_context.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/process/process.h"
#include "providerconfig/diagnostics.h"
#include "providerconfig/provider.h"
#include "runtimediag/log.h"
#include "runtimepolicy/budget/ledger.h"
#include "runtimepolicy/controller/controller.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/policy_intent_store.h"
#include "runtimepolicy/state.h"
#include "service/service.h"
#include "sessionhost/childthreads/childthreads.h"
#include "sessionhost/continuity/continuity.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/harnessswitch/harnessswitch.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/journal.h"
#include "sessionhost/host/multi_agent.h"
#include "sessionhost/host/turn.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/runtime_store.h"
#include "sessionhost/sessioncontext/sessioncontext.h"
#include "sessionhost/workspacemap/workspacemap.h"
#include "sessionjournal/sessionjournal.h"
#include "statepaths/marker.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;
namespace host = sessionhost::host;
namespace frontgoal = sessionhost::frontgoal;
namespace continuity = sessionhost::continuity;
namespace harnessswitch = sessionhost::harnessswitch;
namespace sessioncontext = sessionhost::sessioncontext;
namespace childthreads = sessionhost::childthreads;
namespace rp = runtimepolicy;

// ---- close attempts ------------------------------------------------------------------------

CloseAttempts::~CloseAttempts() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

int CloseAttempts::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

Status CloseAttempts::Close() {
  auto bound = sync::WithTimeout(sync::Background(), kCloseBound);
  Status out = CloseWithin(bound.ctx);
  bound.cancel();
  return out;
}

Status CloseAttempts::CloseWithin(const sync::Context& ctx) {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mu_);
    if (current_ != nullptr && current_->done.Closed() && current_->retryable) current_.reset();
    if (current_ == nullptr) {
      current_ = std::make_shared<Attempt>();
      ++started_;
      threads_.emplace_back([this, a = current_] { Finish(a); });
    }
    attempt = current_;
  }
  sync::Select select;
  select.Recv<std::monostate>(attempt->done, [](std::optional<std::monostate>) {});
  if (select.Wait(ctx) < 0) return errors::Fail(ctx.Err().error());
  return attempt->err;
}

void CloseAttempts::Finish(const std::shared_ptr<Attempt>& attempt) {
  if (plan_.host != nullptr) {
    (void)plan_.host->Close(sync::Background());
    if (Status shut = plan_.host->WaitShutdown(sync::Background()); !shut) {
      attempt->err = shut;
      attempt->retryable = true;
      attempt->done.Close();
      return;
    }
  }
  std::vector<Error> failures;
  for (const auto& close : plan_.servers) {
    if (Status s = close(); !s) failures.push_back(s.error());
  }
  for (const auto& close : plan_.databases) {
    if (Status s = close(); !s) failures.push_back(s.error());
  }
  if (std::optional<Error> joined = errors::Join(std::move(failures))) {
    attempt->err = errors::Fail(*joined);
    attempt->retryable = true;
  }
  attempt->done.Close();
}

// ---- the parts -------------------------------------------------------------------------------

namespace {

// The session host as the composition drives it.
class HostAdapter final : public SessionHostPort {
 public:
  explicit HostAdapter(host::Host* h) : h_(h) {}
  Status Close(const sync::Context& ctx) override { return h_->Close(ctx); }
  Status WaitShutdown(const sync::Context& ctx) override {
    Status s = h_->WaitShutdown(ctx);
    if (!s && errors::Is(s.error(), host::kErrShutdownNotStarted))
      return errors::Fail(kErrHostShutdownNotStarted);
    return s;
  }
  Status Recover(const sync::Context& ctx) override { return h_->Recover(ctx); }
  Status BeginDesktopQuiescence(const sync::Context& ctx) override {
    return h_->BeginDesktopQuiescence(ctx);
  }
  Status AbortDesktopQuiescence(const sync::Context& ctx) override {
    return h_->AbortDesktopQuiescence(ctx);
  }

 private:
  host::Host* h_;
};

// The workspace map of the served workspace, as the host's capture: each harness switch records
// the workspace's current revision in the map file beside the Core database.
class WorkspaceMap final : public host::WorkspaceMapCapture {
 public:
  static Result<std::unique_ptr<WorkspaceMap>> Open(const std::string& path,
                                                    const std::string& workspace_root) {
    auto map = std::make_unique<WorkspaceMap>();
    map->map_ = DZ_TRY(sessionhost::workspacemap::WorkspaceMapCapture::Open(sync::Background(),
                                                                            path, workspace_root));
    return map;
  }
  Result<sessionhost::WorkspaceMapReference> Capture(const sync::Context& ctx) override {
    return map_->Capture(ctx);
  }
  Status Close() { return map_->Close(); }

 private:
  std::unique_ptr<sessionhost::workspacemap::WorkspaceMapCapture> map_;
};

// What the descriptor factories and grant verifiers ask of the session host: the private grant
// check and the runtime context record of a replaced runtime. The host must outlive it.
class HostChecksAdapter final : public mcpdescriptor::HostChecks {
 public:
  explicit HostChecksAdapter(host::Host* h) : h_(h) {}
  Status CheckPrivateMCPGrant(const sync::Context& ctx, std::string_view host_id,
                              std::string_view session_id, int64_t generation,
                              std::string_view lease_id) override {
    DZ_TRY(h_->VerifyPrivateMCPGrant(ctx, host_id, session_id, generation, lease_id));
    return {};
  }
  Result<std::string> MCPRuntimeContext(const mcpdescriptor::MCPDescriptorRequest& r) override {
    if (!r.forced_interruption || r.child) return std::string();
    const mcpdescriptor::ForcedInterruption& f = *r.forced_interruption;
    if (r.expected_generation < f.generation) return errors::Fail(sessionhost::kErrInvalidRequest);
    mcpserver::Scope scope;
    scope.workspace = r.core_session.workspace;
    scope.actor = r.core_session.actor;
    scope.session_id = r.session_id;
    scope.host_id = r.host_id;
    return mcpserver::EncodeRuntimeContext(f.turn_key, f.previous_generation, f.generation,
                                           f.interrupted_at_ms, f.reconciliation_required, scope,
                                           platform::time::SystemClock().Now());
  }

 private:
  host::Host* h_;
};

// What the browser authority asks of the session host: the private grant checks, the session's
// canonical runtime (its generation and the host of its active, else pending, segment), the
// main-context search of a Side session (through the sessions' contexts), the session's own
// thread history and the memory activity of the live turn (both the host's). The host and the
// contexts' dependencies must outlive it.
class BrowserHostAdapter final : public mcpdescriptor::BrowserSessionHost {
 public:
  BrowserHostAdapter(host::Host* h, const sessioncontext::Deps* contexts)
      : h_(h), checks_(h), contexts_(contexts) {}
  Status CheckPrivateMCPGrant(const sync::Context& ctx, std::string_view host_id,
                              std::string_view session_id, int64_t generation,
                              std::string_view lease_id) override {
    return checks_.CheckPrivateMCPGrant(ctx, host_id, session_id, generation, lease_id);
  }
  Result<std::string> MCPRuntimeContext(const mcpdescriptor::MCPDescriptorRequest& r) override {
    return checks_.MCPRuntimeContext(r);
  }
  Result<mcpdescriptor::CanonicalRuntime> SessionRuntime(const sync::Context& ctx,
                                                         std::string_view session_id) override {
    const host::CanonicalRuntimeInfo runtime = DZ_TRY(h_->CanonicalRuntime(ctx, session_id));
    if (runtime.host_id.empty()) return errors::Fail(sessionhost::kErrNotFound);
    return mcpdescriptor::CanonicalRuntime{runtime.host_id, runtime.generation};
  }
  Result<canonical::Value> SearchMainContext(const sync::Context& ctx,
                                             const mcpserver::Scope& scope,
                                             const mcpserver::MainContextQuery& query) override {
    return sessioncontext::SearchMainContext(*contexts_, ctx, query, scope);
  }
  Result<canonical::Value> ReadThread(const sync::Context& ctx, const mcpserver::Scope& scope,
                                      const mcpserver::ThreadQuery& query) override {
    return h_->ReadThread(ctx, query.limit,
                          {scope.workspace.workspace_id, scope.actor.actor_id, scope.session_id});
  }
  Result<std::string> BeginMemoryActivity(const sync::Context& ctx, const mcpserver::Scope& scope,
                                          int64_t generation, std::string_view lease,
                                          std::string_view tool,
                                          const mcpserver::MemoryOrigin& origin) override {
    return h_->BeginMemoryActivity(ctx, scope, generation, lease, tool, origin);
  }
  Status CompleteMemoryActivity(const sync::Context& ctx, const mcpserver::Scope& scope,
                                int64_t generation, std::string_view lease, std::string_view token,
                                const publicactivity::Memory& memory) override {
    return h_->CompleteMemoryActivity(ctx, scope, generation, lease, token, memory);
  }

 private:
  host::Host* h_;
  HostChecksAdapter checks_;
  const sessioncontext::Deps* contexts_;
};

// The desktop-owner browser endpoint's queue: the browser bridge's Pending and Ack.
class BrowserQueueAdapter final : public desktopowner::BrowserQueue {
 public:
  explicit BrowserQueueAdapter(mcpbridge::BrowserBridge* bridge) : bridge_(bridge) {}
  Result<std::vector<desktopowner::BrowserRequest>> Pending(const sync::Context& ctx) override {
    std::vector<desktopowner::BrowserRequest> out;
    for (mcpbridge::BrowserRequestRecord& r : bridge_->Pending(ctx)) {
      out.push_back({std::move(r.request_id), std::move(r.session_id), std::move(r.workspace_id),
                     std::move(r.url), std::move(r.status)});
    }
    return out;
  }
  Status Ack(const sync::Context& ctx, std::string_view request_id,
             std::string_view status) override {
    return bridge_->Ack(ctx, request_id, status);
  }

 private:
  mcpbridge::BrowserBridge* bridge_;
};

// The live turn a question grant binds to, as the session host finds it.
class QuestionHostAdapter final : public mcpdescriptor::QuestionSessionHost {
 public:
  explicit QuestionHostAdapter(host::Host* h) : h_(h) {}
  Result<std::string> QuestionTurnBinding(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease) override {
    return h_->QuestionTurnBinding(ctx, host_id, session_id, generation, lease);
  }
  Result<std::string> QuestionTurnKey(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, int64_t generation,
                                      std::string_view lease) override {
    return h_->QuestionTurnKey(ctx, host_id, session_id, generation, lease);
  }

 private:
  host::Host* h_;
};

// The session host's question route over the question bridge.
class QuestionRouteAdapter final : public host::QuestionBridge {
 public:
  explicit QuestionRouteAdapter(mcpbridge::QuestionBridge* bridge) : bridge_(bridge) {}
  Result<std::vector<host::QuestionRequest>> Pending(const sync::Context& ctx,
                                                     const host::QuestionScope& scope) override {
    std::vector<host::QuestionRequest> out;
    for (mcpbridge::QuestionRequestRecord& r : bridge_->Pending(ctx, Of(scope))) {
      host::QuestionRequest q;
      q.request_id = std::move(r.request_id);
      q.turn_key = std::move(r.turn_key);
      q.status = std::move(r.status);
      for (mcpbridge::QuestionRecord& item : r.questions) {
        host::Question h;
        h.id = std::move(item.id);
        if (!item.header.empty()) h.header = std::move(item.header);
        h.question = std::move(item.question);
        if (!item.options.empty()) {
          h.options.emplace();
          for (mcpbridge::QuestionOptionRecord& o : item.options) {
            h.options->push_back({std::move(o.id), std::move(o.label), std::move(o.description)});
          }
        }
        h.allow_free_text = item.allow_free_text;
        q.questions.push_back(std::move(h));
      }
      out.push_back(std::move(q));
    }
    return out;
  }
  Status Respond(const sync::Context& ctx, std::string_view request_id, std::string_view action,
                 const std::map<std::string, host::QuestionAnswer>& answers,
                 const host::QuestionScope& scope) override {
    std::map<std::string, mcpbridge::QuestionAnswerRecord> given;
    for (const auto& [id, a] : answers) {
      given[id] = {a.option_id.value_or(""), a.text.value_or("")};
    }
    return bridge_->Respond(ctx, request_id, action, given, Of(scope));
  }

 private:
  static mcpserver::Scope Of(const host::QuestionScope& q) {
    mcpserver::Scope s;
    s.workspace.workspace_id = q.workspace_id;
    s.actor.actor_id = q.actor_id;
    s.session_id = q.session_id;
    s.host_id = q.host_id;
    return s;
  }
  mcpbridge::QuestionBridge* bridge_;
};

// The desktop-owner configuration endpoint's queue: the configuration bridge's Pending and
// Respond.
class MCPConfigQueueAdapter final : public desktopowner::MCPConfigQueue {
 public:
  explicit MCPConfigQueueAdapter(mcpbridge::MCPConfigBridge* bridge) : bridge_(bridge) {}
  Result<std::vector<desktopowner::MCPConfigRequest>> Pending(const sync::Context& ctx) override {
    std::vector<desktopowner::MCPConfigRequest> out;
    for (mcpbridge::MCPConfigRecord& r : bridge_->Pending(ctx)) {
      out.push_back({std::move(r.request_id), std::move(r.session_id), std::move(r.workspace_id),
                     std::move(r.host_id), r.generation, std::move(r.operation),
                     std::move(r.turn_key), std::move(r.request)});
    }
    return out;
  }
  Status Respond(const sync::Context& ctx, std::string_view request_id,
                 const canonical::Value& answer) override {
    return bridge_->Respond(ctx, request_id, answer);
  }

 private:
  mcpbridge::MCPConfigBridge* bridge_;
};

// The session host's descriptor factory over the outermost of the chain: the same request in the
// descriptor package's words.
// The computer authority's view of the host: the live turn on a route.
class ComputerHostAdapter final : public mcpdescriptor::ComputerSessionHost {
 public:
  explicit ComputerHostAdapter(host::Host* h) : h_(h) {}
  Result<std::string> ComputerTurnBinding(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease, std::string_view route) override {
    return h_->ComputerTurnBinding(ctx, host_id, session_id, generation, lease, route);
  }

 private:
  host::Host* h_;
};

// The desktop-owner computer endpoint's queue over the computer bridge.
class ComputerQueueAdapter final : public desktopowner::ComputerQueue {
 public:
  explicit ComputerQueueAdapter(mcpbridge::ComputerBridge* bridge) : bridge_(bridge) {}
  Result<std::vector<desktopowner::ComputerRequest>> Pending(const sync::Context& ctx) override {
    std::vector<desktopowner::ComputerRequest> out;
    for (const mcpbridge::ComputerRequestRecord& r : bridge_->Pending(ctx)) out.push_back(Of(r));
    return out;
  }
  Result<desktopowner::ComputerRequest> Claim(const sync::Context& ctx,
                                              std::string_view request_id) override {
    return Of(DZ_TRY(bridge_->Claim(ctx, request_id)));
  }
  Result<desktopowner::ComputerRequest> Ack(const sync::Context& ctx, std::string_view request_id,
                                            const desktopowner::ComputerAck& ack) override {
    mcpbridge::ComputerAckRecord a;
    a.app = ack.app;
    a.claim_token = ack.claim_token;
    a.status = ack.status;
    for (const desktopowner::ComputerContent& c : ack.content) {
      a.content.push_back({c.type, c.text, c.mime_type, c.data});
    }
    if (ack.operation_catalog) {
      const desktopowner::ComputerOperationCatalog& c = *ack.operation_catalog;
      a.operation_catalog = mcpbridge::ComputerCatalogRecord{
          c.schema_version, c.digest, c.installation_digest, c.scope_token, c.tools};
    }
    if (ack.operation_error) {
      const desktopowner::ComputerOperationError& e = *ack.operation_error;
      a.operation_error = mcpbridge::ComputerErrorRecord{e.code, e.tool, e.input_schema};
    }
    return Of(DZ_TRY(bridge_->Ack(ctx, request_id, a)));
  }
  Result<desktopowner::ComputerRequest> Quiesce(const sync::Context& ctx,
                                                std::string_view request_id,
                                                std::string_view claim_token) override {
    return Of(DZ_TRY(bridge_->Quiesce(ctx, request_id, claim_token)));
  }
  Status Validate(const sync::Context& ctx, std::string_view request_id,
                  std::string_view claim_token) override {
    return bridge_->Validate(ctx, request_id, claim_token);
  }
  Result<desktopowner::ComputerRequest> Recover(const sync::Context& ctx,
                                                std::string_view request_id) override {
    return Of(DZ_TRY(bridge_->Recover(ctx, request_id)));
  }

 private:
  static desktopowner::ComputerRequest Of(const mcpbridge::ComputerRequestRecord& r) {
    desktopowner::ComputerRequest out;
    out.app = r.app;
    out.request_id = r.request_id;
    out.session_id = r.session_id;
    out.workspace_id = r.workspace_id;
    out.host_id = r.host_id;
    out.generation = r.generation;
    out.scope_token = r.scope_token;
    out.route = r.route;
    out.kind = r.kind;
    out.tool = r.tool;
    out.status = r.status;
    out.claim_token = r.claim_token;
    out.observation_token = r.observation_token;
    out.observation_request_id = r.observation_request_id;
    for (const mcpbridge::ComputerContentBlock& b : r.content) {
      out.content.push_back({b.type, b.text, b.mime_type, b.data});
    }
    if (r.operation_catalog) {
      const mcpbridge::ComputerCatalogRecord& c = *r.operation_catalog;
      out.operation_catalog = desktopowner::ComputerOperationCatalog{
          c.schema_version, c.digest, c.installation_digest, c.scope_token, c.tools};
    }
    if (r.operation_error) {
      const mcpbridge::ComputerErrorRecord& e = *r.operation_error;
      out.operation_error = desktopowner::ComputerOperationError{e.code, e.tool, e.input_schema};
    }
    out.arguments = r.arguments;
    return out;
  }
  mcpbridge::ComputerBridge* bridge_;
};

// The host's Codex computer route over the route resolver: the route with its admission check.
class ComputerRouteAdapter final : public host::ComputerRouteResolver {
 public:
  explicit ComputerRouteAdapter(std::shared_ptr<mcpdescriptor::ComputerRoutePreferences> p)
      : resolver_(std::move(p)) {}
  Result<std::optional<host::ComputerRoutePolicy>> Resolve(const sync::Context& ctx,
                                                           std::string_view host_id) override {
    std::optional<mcpdescriptor::CodexComputerRoute> route =
        DZ_TRY(resolver_.Resolve(ctx, host_id));
    if (!route) return std::optional<host::ComputerRoutePolicy>();
    return std::optional<host::ComputerRoutePolicy>(
        host::ComputerRoutePolicy{route->provider, static_cast<int64_t>(route->revision),
                                  route->source_sha256, route->validate_current});
  }

 private:
  mcpdescriptor::CodexComputerRouteResolver resolver_;
};

class HostDescriptors final : public host::MCPDescriptorFactory {
 public:
  explicit HostDescriptors(mcpdescriptor::MCPDescriptorFactory* inner) : inner_(inner) {}
  Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                         const host::MCPDescriptorRequest& r) override {
    mcpdescriptor::MCPDescriptorRequest out;
    out.host_id = r.host_id;
    out.session_id = r.session_id;
    out.expected_generation = r.expected_generation;
    out.lease = {r.lease.workspace_id, r.lease.agent_id,     r.lease.host_id,      r.lease.lease_id,
                 r.lease.generation,   r.lease.issued_at_ms, r.lease.expires_at_ms};
    out.core_session = r.core_session;
    out.child = r.child;
    out.vantorel_link = r.vantorel_link;
    if (r.forced_interruption) {
      const sessionhost::ForcedInterruption& f = *r.forced_interruption;
      out.forced_interruption =
          mcpdescriptor::ForcedInterruption{f.turn_key, f.previous_generation, f.generation,
                                            f.interrupted_at_ms, f.reconciliation_required};
    }
    return inner_->Descriptor(ctx, out);
  }

 private:
  mcpdescriptor::MCPDescriptorFactory* inner_;
};

// The parts of the composition that have something to close. Start-up opens them in the order
// of ComposeBase's steps; these lists give the orders in which they close, each only when it was
// opened: the normal close (the session host, then the servers, then the databases) and the
// release of a failed start.
constexpr std::string_view kSessionHostPart = "session_host";
constexpr std::array<std::string_view, 5> kCloseServers = {
    "private_bridge", "browser_bridge", "question_bridge", "config_bridge", "computer_bridge"};
constexpr std::array<std::string_view, 9> kCloseDatabases = {"journal",
                                                             "runtime_store",
                                                             "core",
                                                             "policy_intents",
                                                             "workspace_map",
                                                             "budget_ledger",
                                                             "child_reservations",
                                                             "multiagent_policies",
                                                             "messages"};
// The desktop bridges go last, as the composition returns. The provider closes here only while
// no session host owns it.
constexpr std::array<std::string_view, 16> kReleaseOrder = {
    kSessionHostPart,      "private_bridge", "messages",        "child_reservations",
    "multiagent_policies", "journal",        "runtime_store",   "provider",
    "workspace_map",       "policy_intents", "budget_ledger",   "core",
    "question_bridge",     "config_bridge",  "computer_bridge", "browser_bridge"};

// The session host as the normal close takes it, each close told by name.
class ClosingHost final : public SessionHostPort {
 public:
  ClosingHost(std::shared_ptr<SessionHostPort> inner, std::function<void(std::string_view)> told)
      : inner_(std::move(inner)), told_(std::move(told)) {}
  Status Close(const sync::Context& ctx) override {
    told_(kSessionHostPart);
    return inner_->Close(ctx);
  }
  Status WaitShutdown(const sync::Context& ctx) override { return inner_->WaitShutdown(ctx); }
  Status Recover(const sync::Context& ctx) override { return inner_->Recover(ctx); }
  Status BeginDesktopQuiescence(const sync::Context& ctx) override {
    return inner_->BeginDesktopQuiescence(ctx);
  }
  Status AbortDesktopQuiescence(const sync::Context& ctx) override {
    return inner_->AbortDesktopQuiescence(ctx);
  }

 private:
  std::shared_ptr<SessionHostPort> inner_;
  std::function<void(std::string_view)> told_;
};

}  // namespace

struct Composition {
  statepaths::Paths paths;
  std::unique_ptr<mcpregistry::Registry> registry;
  std::unique_ptr<ThirdPartyMCP> third_party_mcp;
  std::shared_ptr<service::Service> core;
  std::function<Status()> core_close;
  std::shared_ptr<const rp::Authority> authority;
  std::unique_ptr<rp::budget::Ledger> ledger;
  std::unique_ptr<rp::PolicyIntentStore> intents;
  std::unique_ptr<rp::GuardIssuer> issuer;
  std::unique_ptr<rp::controller::Controller> controller;
  sync::Context provider_ctx;
  sync::CancelFunc provider_cancel;
  providerconfig::ProviderRuntime provider;
  std::unique_ptr<sessionhost::SQLiteRuntimeStore> runtime;
  std::unique_ptr<sessionjournal::Journal> journal;
  std::unique_ptr<host::JournalAdapter> journal_adapter;
  std::unique_ptr<WorkspaceMap> workspace_map;
  // The multi-agent stores, service and outcome sink; they outlive the host.
  MultiAgentWiring multi_agent;
  std::shared_ptr<mcpdescriptor::HostGrantVerifier> grants;
  std::unique_ptr<mcpbridge::PrivateBridge> bridge;
  std::shared_ptr<mcpdescriptor::PrivateMCPDescriptorFactory> descriptors;
  // Under --desktop-browser: the browser authority, its bridge and the decorator in front of the
  // private factory, and the desktop-owner endpoint's queue over the bridge.
  std::shared_ptr<mcpdescriptor::BrowserAuthority> browser_authority;
  std::unique_ptr<mcpbridge::BrowserBridge> browser_bridge;
  std::unique_ptr<mcpdescriptor::BrowserMCPFactory> browser_descriptors;
  std::shared_ptr<desktopowner::BrowserQueue> browser_queue;
  // Under --desktop-computer: the computer authority, its bridge, the decorator in front of the
  // chain so far and the computer-only factory, the Codex route resolver, and the
  // desktop-owner endpoint's queue over the bridge.
  std::shared_ptr<mcpdescriptor::ComputerAuthority> computer_authority;
  std::unique_ptr<mcpbridge::ComputerBridge> computer_bridge;
  std::unique_ptr<mcpdescriptor::ComputerMCPFactory> computer_descriptors;
  std::unique_ptr<mcpdescriptor::ComputerMCPFactory> computer_only;
  std::unique_ptr<HostDescriptors> host_computer_only;
  std::unique_ptr<ComputerRouteAdapter> computer_routes;
  std::shared_ptr<desktopowner::ComputerQueue> computer_queue;
  // Under --desktop-interactions: the question authorities (the second one verifies renames),
  // both bridges, the decorator and the interaction-only factory, and what the host and the
  // desktop-owner endpoint reach them through.
  std::shared_ptr<mcpdescriptor::QuestionAuthority> question_authority;
  std::shared_ptr<mcpdescriptor::QuestionAuthority> rename_authority;
  std::unique_ptr<mcpbridge::QuestionBridge> question_bridge;
  std::unique_ptr<mcpbridge::MCPConfigBridge> config_bridge;
  std::unique_ptr<mcpdescriptor::InteractionMCPFactory> interaction_descriptors;
  std::unique_ptr<mcpdescriptor::InteractionMCPFactory> interaction_only;
  std::unique_ptr<HostDescriptors> host_interaction_only;
  std::unique_ptr<QuestionRouteAdapter> question_route;
  std::shared_ptr<desktopowner::MCPConfigQueue> config_queue;
  mcpdescriptor::MCPDescriptorFactory* outermost = nullptr;
  std::unique_ptr<HostDescriptors> host_descriptors;
  // The host's front-goal scope checks and the settlement of refused claims, over the Core,
  // the runtime store, the journal adapter and the provider; they reach the host once it is
  // built.
  frontgoal::Deps front_goal;
  std::unique_ptr<frontgoal::Scope> front_goal_scope;
  std::unique_ptr<frontgoal::Settlement> front_goal_settlement;
  // The continuity controls of the continuity route, over the Core, the runtime store, the
  // journal adapter and the front-goal scope.
  continuity::Deps continuity;
  std::unique_ptr<continuity::Controls> continuity_controls;
  // The working-context capture of completed turns and the sessions' contexts, over the Core,
  // the runtime store and the journal adapter; they reach the host once it is built.
  sessioncontext::Deps session_context;
  std::unique_ptr<sessioncontext::Capture> context_capture;
  std::unique_ptr<sessioncontext::Contexts> session_contexts;
  // The threads of child tasks, over the runtime store and the journal adapter; this build
  // composes no resolver of child threads, so every thread read is an invalid request.
  childthreads::Deps child_thread_deps;
  std::unique_ptr<childthreads::Threads> child_threads;
  // The harness switches of the switch routes and the switch targets of the turns; a switch
  // records the workspace's revision through workspace_map.
  harnessswitch::Deps switch_deps;
  std::unique_ptr<harnessswitch::Switches> switches;
  std::unique_ptr<host::Host> host;
  host::Host* host_raw = nullptr;  // the host once built, for the multi-agent admissions
  std::shared_ptr<SessionHostPort> host_port;
  // The parts that have something to close, by name (see kCloseServers and the lists beside
  // it), each with its close, in the order they were opened.
  std::vector<std::pair<std::string_view, std::function<Status()>>> opened;
  // Told each part's name as it closes; none but in a test.
  std::function<void(std::string_view part)> closing;

  void Opened(std::string_view part, std::function<Status()> close) {
    opened.emplace_back(part, std::move(close));
  }
  // The part is no longer closed on its own: what was built over it closes it.
  void Forget(std::string_view part) {
    std::erase_if(opened, [&](const auto& p) { return p.first == part; });
  }
  bool IsOpen(std::string_view part) const {
    return std::any_of(opened.begin(), opened.end(),
                       [&](const auto& p) { return p.first == part; });
  }
  // Closes the part when it was opened (again after an earlier close: closing is repeatable).
  Status CloseOpened(std::string_view part) {
    for (auto& [name, close] : opened) {
      if (name != part) continue;
      if (closing) closing(part);
      return close();
    }
    return {};
  }

  ~Composition() {
    host_port.reset();
    // Nothing may reach the host through the grants once it goes.
    if (descriptors != nullptr) descriptors->SetHost(nullptr);
    if (grants != nullptr) grants->SetHost(nullptr);
    if (browser_authority != nullptr) browser_authority->SetHost(nullptr);
    if (computer_authority != nullptr) computer_authority->SetHost(nullptr);
    for (auto* a : {question_authority.get(), rename_authority.get()}) {
      if (a != nullptr) a->SetHost(nullptr);
    }
    // A request already inside a bridge may still hold the host: the bridges end their
    // requests before the host goes (also after a failed shutdown that left them serving).
    CloseBridges();
    host_raw = nullptr;
    host.reset();
    host_descriptors.reset();
    host_interaction_only.reset();
    question_route.reset();
    config_queue.reset();
    interaction_only.reset();
    interaction_descriptors.reset();
    config_bridge.reset();
    question_bridge.reset();
    host_computer_only.reset();
    computer_routes.reset();
    computer_queue.reset();
    computer_only.reset();
    computer_descriptors.reset();
    computer_bridge.reset();
    browser_queue.reset();
    browser_descriptors.reset();
    browser_bridge.reset();
    descriptors.reset();
    bridge.reset();
    provider = {};
    if (provider_cancel) provider_cancel();
  }

  // The bridges' servers in the order of the normal close, each only when started.
  void CloseBridges() {
    if (bridge != nullptr) bridge->Close();
    if (browser_bridge != nullptr) browser_bridge->Close();
    if (question_bridge != nullptr) question_bridge->Close();
    if (config_bridge != nullptr) config_bridge->Close();
    if (computer_bridge != nullptr) computer_bridge->Close();
  }

  // The release of a failed start: what was opened, in kReleaseOrder, then the provider's
  // context.
  void Release() {
    for (std::string_view part : kReleaseOrder) (void)CloseOpened(part);
    if (provider_cancel) provider_cancel();
  }

  // The normal close: the session host, then the servers and the databases that were opened,
  // in their lists' orders.
  ShutdownPlan Plan() {
    ShutdownPlan plan;
    plan.host = host_port;
    if (closing && plan.host != nullptr)
      plan.host = std::make_shared<ClosingHost>(host_port, closing);
    for (std::string_view part : kCloseServers) {
      if (IsOpen(part)) plan.servers.push_back([this, part] { return CloseOpened(part); });
    }
    for (std::string_view part : kCloseDatabases) {
      if (IsOpen(part)) plan.databases.push_back([this, part] { return CloseOpened(part); });
    }
    return plan;
  }
};

Composed::Composed(std::unique_ptr<Composition> parts)
    : parts_(std::move(parts)), attempts_(std::make_unique<CloseAttempts>(parts_->Plan())) {}

Composed::~Composed() {
  (void)Close();
  attempts_.reset();  // joins every attempt
  parts_.reset();
}

core::Service* Composed::Core() const { return parts_->core.get(); }
std::shared_ptr<SessionHostPort> Composed::HostPort() const { return parts_->host_port; }
host::Host* Composed::SessionHost() const { return parts_->host.get(); }
const statepaths::Paths& Composed::Paths() const { return parts_->paths; }
mcpregistry::Registry* Composed::MCPRegistry() const { return parts_->registry.get(); }
std::string Composed::PrivateBridgeURL() const { return parts_->bridge->URL(); }
std::string Composed::BrowserBridgeURL() const {
  return parts_->browser_bridge != nullptr ? parts_->browser_bridge->URL() : std::string();
}
std::shared_ptr<desktopowner::BrowserQueue> Composed::BrowserQueue() const {
  return parts_->browser_queue;
}
mcpdescriptor::MCPDescriptorFactory* Composed::DescriptorFactory() const {
  return parts_->outermost;
}
mcpdescriptor::MCPDescriptorFactory* Composed::InteractionDescriptorFactory() const {
  return parts_->interaction_only.get();
}
std::shared_ptr<desktopowner::ComputerQueue> Composed::ComputerQueue() const {
  return parts_->computer_queue;
}
std::string Composed::ComputerBridgeURL() const {
  return parts_->computer_bridge != nullptr ? parts_->computer_bridge->URL() : std::string();
}
std::shared_ptr<desktopowner::MCPConfigQueue> Composed::MCPConfigQueue() const {
  return parts_->config_queue;
}
bool Composed::SessionRenameEnabled() const {
  return parts_->config_bridge != nullptr && parts_->config_bridge->SessionRenameEnabled();
}
std::string Composed::QuestionBridgeURL() const {
  return parts_->question_bridge != nullptr ? parts_->question_bridge->URL() : std::string();
}
const std::vector<std::string>& Composed::Hosts() const { return parts_->provider.hosts; }
bool Composed::ProviderAvailable() const { return parts_->provider.available; }
Status Composed::Close() { return attempts_->Close(); }
Status Composed::CloseWithin(const sync::Context& ctx) { return attempts_->CloseWithin(ctx); }

bool PrepareSwitchTarget(const Getenv& getenv) {
  return getenv && getenv("VANTOREL_PREPARE_SWITCH_TARGET") == "1";
}

std::vector<std::string> ProviderHostIDs(const std::vector<std::string>& provider_hosts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& h : provider_hosts) {
    if (!h.empty() && seen.insert(h).second) out.push_back(h);
  }
  return out;
}

std::vector<std::string> PinnedHostIDs(const std::vector<std::string>& provider_hosts) {
  std::vector<std::string> out;
  for (const std::string& h : ProviderHostIDs(provider_hosts)) {
    if (h == "codex" || h == "qwen_code" || h == "grok_build" || h == "claude_code") {
      out.push_back(h);
    }
  }
  if (out.empty()) out.push_back("codex");
  return out;
}

namespace {

// Records a runtime database in the runtime directory's marker once it proves its own.
template <class DB>
void RecordRuntimeOwnership(const sync::Context& ctx, std::string_view name, DB& db,
                            const statepaths::Paths& paths, std::ostream& err) {
  if (!db.VerifyDatabaseOwnership(ctx)) {
    err << kPreservedDatabaseLine;
    err.flush();
    return;
  }
  if (!statepaths::MarkVerifiedRuntimeDatabase(name, paths)) {
    err << kOwnershipWarningLine;
    err.flush();
  }
}

std::string FrameworkRulesRoot(const statepaths::Paths& paths) {
  auto dir = statepaths::EnsurePrivateRuntimeDirectory(statepaths::kFrameworkRulesDirName, paths);
  if (!dir) return "";
  if (!acp::InitializeFrameworkRulesBase(*dir)) return "";
  return *dir;
}

}  // namespace

Result<std::unique_ptr<Composed>> ComposeBase(const core::CallContext& ctx, const Getenv& getenv,
                                              bool force_upgrade, const Config& given,
                                              std::ostream& err, acp::DebugLog* debug,
                                              runtimediag::Log* diagnostics,
                                              const ComposeHooks& hooks) {
  DZ_TRY(ctx.Err());
  auto injected = [&](std::string_view step) -> Status {
    if (!hooks.fail) return {};
    if (std::optional<Error> e = hooks.fail(step)) return errors::Fail(*e);
    return {};
  };
  Config config = given;
  config.prepare_switch_target = PrepareSwitchTarget(getenv);
  auto c = std::make_unique<Composition>();
  c->closing = hooks.closing;
  c->paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  DZ_TRY(statepaths::Ensure(c->paths));
  config.framework_rules_root = FrameworkRulesRoot(c->paths);
  if (!config.mcp_global_catalog.empty() && config.mcp_global_catalog[0] != '/') {
    return errors::Fail(kErrCatalogRelative);
  }
  DZ_TRY(injected("registry"));
  mcpregistry::Options registry_options;
  registry_options.env_passthrough = MCPEnvPassthrough(config.mcp_env_passthrough);
  c->registry = DZ_TRY(mcpregistry::Registry::Open(
      fs::Join(c->paths.workspace_dir, mcpregistry::kRegistryFileName), registry_options));
  DZ_TRY(injected("core"));
  // The store opens first; the authority is loaded (created on the first start) right after it,
  // the registry's secrets open under a key derived from it, and then the Core service is built,
  // checking runtime guards with the authority from its first call on. A failure in between
  // closes the store again.
  std::shared_ptr<const rp::Authority> authority;
  const GuardFactory guard = [&](const statepaths::Paths& paths)
      -> Result<std::shared_ptr<const core::RuntimeGuardVerifier>> {
    DZ_TRY(injected("authority"));
    authority = std::make_shared<const rp::Authority>(DZ_TRY(rp::LoadOrCreateAuthority(paths)));
    // A secrets file that does not open leaves a notice, and the daemon starts without those
    // secrets.
    DZ_TRY(injected("registry_key"));
    DZ_TRY(ConfigureMCPRegistryAtStartup(*c->registry, *authority, config.workspace_id,
                                         config.agent_id, err));
    return std::make_shared<rp::GuardVerifier>(*authority);
  };
  {
    CoreOnly core = DZ_TRY(OpenCoreOnly(ctx, getenv, force_upgrade, config, err, guard));
    c->core = std::move(core.service);
    c->core_close = std::move(core.close);
    c->authority = std::move(authority);
    c->Opened("core", [c = c.get()] { return c->core_close(); });
  }
  bool done = false;
  struct ReleaseOnFailure {
    Composition* c;
    bool* done;
    ~ReleaseOnFailure() {
      if (!*done) c->Release();
    }
  } release{c.get(), &done};

  DZ_TRY(injected("budget"));
  const rp::StatePaths rsi = DZ_TRY(rp::EnsureState(c->paths));
  c->ledger = DZ_TRY(rp::budget::Ledger::New(fs::Join(rsi.dir, "budget.db")));
  c->Opened("budget_ledger", [c = c.get()] { return c->ledger->Close(); });
  DZ_TRY(injected("intents"));
  c->intents = DZ_TRY(rp::PolicyIntentStore::New(fs::Join(rsi.dir, "policy-intents.db")));
  c->Opened("policy_intents", [c = c.get()] { return c->intents->Close(); });
  DZ_TRY(injected("controller"));
  c->issuer = std::make_unique<rp::GuardIssuer>(*c->authority);
  // No capability resolver: budgets are shown, not enforced against provider capabilities.
  c->controller =
      DZ_TRY(rp::controller::NewController(*c->authority, nullptr, c->ledger.get(), c->core.get(),
                                           c->issuer.get(), c->intents.get(), nullptr, {}));

  auto provider_ctx = sync::WithCancel(ctx);
  c->provider_ctx = provider_ctx.ctx;
  c->provider_cancel = provider_ctx.cancel;
  DZ_TRY(injected("provider"));
  providerconfig::Settings settings;
  settings.workspace_root = config.workspace_root;
  settings.workspace_id = config.workspace_id;
  settings.agent_id = config.agent_id;
  settings.runtime.node = config.node;
  settings.runtime.providers = config.providers;
  settings.runtime.runtime_manifest = config.runtime_manifest;
  settings.runtime.runtime_root = config.runtime_root;
  settings.runtime.descriptors = config.descriptors;
  settings.generic_acp_registrations = config.generic_acp_registrations;
  settings.generic_acp_registrations_sha256 = config.generic_acp_registrations_sha256;
  settings.framework_rules_root = config.framework_rules_root;
  settings.debug = debug;
  settings.diagnostics = diagnostics;
  settings.environment = platform::process::OwnEnvironment();
  settings.getenv = getenv;
  c->provider = DZ_TRY(
      providerconfig::ConfiguredProvider(c->provider_ctx, c->authority, std::move(settings)));
  if (c->provider.provider != nullptr) {
    c->Opened("provider",
              [c = c.get()] { return c->provider.provider->Close(sync::Background()); });
  }

  DZ_TRY(injected("runtime"));
  c->runtime = DZ_TRY(sessionhost::OpenRuntimeStore(
      ctx, fs::Join(c->paths.runtime_dir, statepaths::kSessionRuntimeDatabaseName),
      c->provider.hosts));
  c->Opened("runtime_store", [c = c.get()] { return c->runtime->Close(); });
  // Which harness session a stored retained handle names, for the imports of native sessions.
  c->runtime->SetNativeHandleDecoder(
      [](std::string_view text) -> std::optional<std::pair<std::string, std::string>> {
        auto handle = sessionhost::provider::DecodeACPHandle(text);
        if (!handle) return std::nullopt;
        return std::make_pair(handle->host_id, handle->session_id);
      });
  RecordRuntimeOwnership(ctx, statepaths::kSessionRuntimeDatabaseName, *c->runtime, c->paths, err);
  // The predecessor runtime's segment and handoff stores beside it are carried in once; a source
  // the store cannot take stops the start, and one that changed since its import is reported and
  // left alone.
  const sessionhost::PythonRuntimeImport runtime_import = DZ_TRY(c->runtime->ImportPythonRuntime(
      ctx, fs::Join(c->paths.runtime_dir, kPredecessorSegmentsFileName),
      fs::Join(c->paths.runtime_dir, kPredecessorHandoffsFileName)));
  if (runtime_import.source_changed) {
    err << PredecessorRuntimeChangedLine(runtime_import.recorded_digest,
                                         runtime_import.inspection.source_digest);
  }

  DZ_TRY(injected("journal"));
  c->journal = DZ_TRY(sessionjournal::Journal::New(
      fs::Join(c->paths.runtime_dir, statepaths::kSessionJournalDatabaseName)));
  c->Opened("journal", [c = c.get()] { return c->journal->Close(); });
  RecordRuntimeOwnership(ctx, statepaths::kSessionJournalDatabaseName, *c->journal, c->paths, err);
  // The predecessor runtime's journal beside it is moved in once and what was imported reported;
  // a content already imported is reported and passed over, and a known file whose content
  // changed is reported and left alone.
  if (const std::string predecessor =
          fs::Join(c->paths.runtime_dir, sessionjournal::kPredecessorJournalFileName);
      !DZ_TRY(MissingRegular(predecessor))) {
    const sessionjournal::ImportResult imported =
        DZ_TRY(c->journal->ImportPythonJournal(ctx, predecessor));
    if (imported.source_changed) {
      err << kPredecessorJournalChangedLine;
    } else if (imported.already_imported) {
      err << kPredecessorJournalAlreadyImportedLine;
    } else {
      err << "Predecessor turn journal imported (turns: " << imported.imported_entries
          << ", events: " << imported.imported_events
          << ", progress rows: " << imported.imported_progress_rows
          << ", unreadable rows left out: " << imported.skipped_rows << ").\n";
    }
    err.flush();
  }

  DZ_TRY(injected("workspace_map"));
  c->workspace_map = DZ_TRY(WorkspaceMap::Open(
      fs::Join(c->paths.workspace_dir, "workspace-map.sqlite3"), config.workspace_root));
  c->Opened("workspace_map", [c = c.get()] { return c->workspace_map->Close(); });

  domain::WorkspaceContext workspace;
  workspace.workspace_id = config.workspace_id;
  workspace.timezone = "UTC";
  domain::ActorContext actor;
  actor.actor_id = config.agent_id;
  actor.kind = "agent";
  actor.agent_id = config.agent_id;

  DZ_TRY(injected("multiagent_policy"));
  c->multi_agent.policies = DZ_TRY(
      multiagent::PolicyStore::New(fs::Join(rsi.dir, std::string(multiagent::kPolicyFileName))));
  c->Opened("multiagent_policies", [c = c.get()] { return c->multi_agent.policies->Close(); });
  DZ_TRY(injected("child_reservations"));
  c->multi_agent.children = DZ_TRY(rp::childstore::ChildReservationStore::New(
      fs::Join(rsi.dir, std::string(rp::childstore::kChildReservationFileName))));
  c->Opened("child_reservations", [c = c.get()] { return c->multi_agent.children->Close(); });
  DZ_TRY(injected("messages"));
  c->multi_agent.messages = DZ_TRY(rp::delegation::MessageStore::New(
      fs::Join(rsi.dir, std::string(rp::delegation::kMessageFileName)), nullptr,
      [diagnostics](std::string_view code, const Error& cause) {
        runtimediag::Event e{.component = "gateway", .level = "error", .code = std::string(code)};
        e.phase = "rsi_message_store";
        e.outcome = "error";
        runtimediag::ApplyError(e, cause);
        runtimediag::Emit(diagnostics, std::move(e));
      }));
  c->Opened("messages", [c = c.get()] { return c->multi_agent.messages->Close(); });
  DZ_TRY(injected("bridge"));
  c->grants = std::make_shared<mcpdescriptor::HostGrantVerifier>(c->core);
  c->bridge = DZ_TRY(mcpbridge::PrivateBridge::NewWithVerifier(nullptr, c->grants));
  c->Opened("private_bridge", [c = c.get()]() -> Status {
    c->bridge->Close();
    return {};
  });
  if (hooks.bridge_started) hooks.bridge_started(c->bridge->URL());
  {
    std::string executable = DZ_TRY(CurrentExecutable());
    // The session's external servers, resolved every turn: the catalog's direct servers, its
    // cross-provider ones behind one vantbridge, then the registry's.
    acp::SetSelfExecutablePath(executable);
    c->third_party_mcp = std::make_unique<ThirdPartyMCP>(mcpregistry::VantbridgeResolver(
        config.mcp_global_catalog, c->registry.get(), executable, registry_options));
    c->descriptors = DZ_TRY(mcpdescriptor::PrivateMCPDescriptorFactory::New(
        c->bridge.get(), *c->authority, config.workspace_root, c->paths.home, workspace, actor,
        std::move(executable)));
  }
  // The public projections and the multi-agent service, before any desktop bridge: its
  // admissions bind the parent's canonical runtime and its messages go through the host's
  // trusted port once the host is there.
  DZ_TRY(injected("multi_agent"));
  DZ_TRY(BuildMultiAgent(c->multi_agent,
                         MultiAgentDeps{c->core.get(), c->issuer.get(), c->runtime.get(),
                                        c->ledger.get(), workspace, actor, c->provider.hosts},
                         &c->host_raw));
  mcpdescriptor::MCPDescriptorFactory* outermost = c->descriptors.get();
  if (config.desktop_browser) {
    DZ_TRY(injected("browser_bridge"));
    c->browser_authority = std::make_shared<mcpdescriptor::BrowserAuthority>(c->core);
    c->browser_bridge = DZ_TRY(mcpbridge::BrowserBridge::New(c->browser_authority));
    c->Opened("browser_bridge", [c = c.get()]() -> Status {
      c->browser_bridge->Close();
      return {};
    });
    c->browser_descriptors =
        std::make_unique<mcpdescriptor::BrowserMCPFactory>(c->descriptors, c->browser_bridge.get());
    c->browser_queue = std::make_shared<BrowserQueueAdapter>(c->browser_bridge.get());
    outermost = c->browser_descriptors.get();
  }
  if (config.desktop_computer) {
    DZ_TRY(injected("computer_bridge"));
    if (c->browser_authority == nullptr) {
      c->browser_authority = std::make_shared<mcpdescriptor::BrowserAuthority>(c->core);
    }
    // The profile catalog's grants, bound to its route preferences (a test may put others).
    std::shared_ptr<mcpdescriptor::ComputerGrantResolver> grants = hooks.computer_grants;
    std::shared_ptr<mcpdescriptor::ComputerGrantResolver> descriptor_grants = hooks.computer_grants;
    if (grants == nullptr) {
      grants = std::make_shared<CatalogComputerGrants>(config.mcp_global_catalog, false);
      descriptor_grants = std::make_shared<CatalogComputerGrants>(config.mcp_global_catalog, true);
    }
    c->computer_authority = std::make_shared<mcpdescriptor::ComputerAuthority>(
        c->browser_authority, grants, descriptor_grants);
    c->computer_bridge = DZ_TRY(mcpbridge::ComputerBridge::New(c->computer_authority));
    c->Opened("computer_bridge", [c = c.get()]() -> Status {
      c->computer_bridge->Close();
      return {};
    });
    c->computer_descriptors = mcpdescriptor::ComputerMCPFactory::Decorator(
        std::shared_ptr<mcpdescriptor::MCPDescriptorFactory>(std::shared_ptr<void>(), outermost),
        c->computer_bridge.get(), c->computer_authority);
    c->computer_only = mcpdescriptor::ComputerMCPFactory::ComputerOnly(
        c->descriptors, c->computer_bridge.get(), c->computer_authority);
    c->computer_routes = std::make_unique<ComputerRouteAdapter>(
        std::make_shared<CatalogComputerRoute>(config.mcp_global_catalog));
    c->computer_queue = std::make_shared<ComputerQueueAdapter>(c->computer_bridge.get());
    outermost = c->computer_descriptors.get();
  }
  if (config.desktop_interactions) {
    DZ_TRY(injected("interaction_bridges"));
    if (c->browser_authority == nullptr) {
      c->browser_authority = std::make_shared<mcpdescriptor::BrowserAuthority>(c->core);
    }
    c->question_authority =
        std::make_shared<mcpdescriptor::QuestionAuthority>(c->browser_authority);
    c->question_bridge = DZ_TRY(mcpbridge::QuestionBridge::New(c->question_authority));
    c->Opened("question_bridge", [c = c.get()]() -> Status {
      c->question_bridge->Close();
      return {};
    });
    c->config_bridge = DZ_TRY(mcpbridge::MCPConfigBridge::New(c->browser_authority));
    c->Opened("config_bridge", [c = c.get()]() -> Status {
      c->config_bridge->Close();
      return {};
    });
    if (getenv && getenv("VANTOREL_DESKTOP_SESSION_RENAME") == "1") {
      c->rename_authority =
          std::make_shared<mcpdescriptor::QuestionAuthority>(c->browser_authority);
      c->config_bridge->EnableSessionRename(c->rename_authority);
    }
    // The chain so far is owned above; the decorator only refers to it.
    c->interaction_descriptors = mcpdescriptor::InteractionMCPFactory::Decorator(
        std::shared_ptr<mcpdescriptor::MCPDescriptorFactory>(std::shared_ptr<void>(), outermost),
        c->question_bridge.get(), c->config_bridge.get());
    c->interaction_only = mcpdescriptor::InteractionMCPFactory::InteractionOnly(
        c->descriptors, c->question_bridge.get(), c->config_bridge.get());
    c->question_route = std::make_unique<QuestionRouteAdapter>(c->question_bridge.get());
    c->config_queue = std::make_shared<MCPConfigQueueAdapter>(c->config_bridge.get());
    outermost = c->interaction_descriptors.get();
  }
  c->outermost = outermost;

  DZ_TRY(injected("host"));
  c->journal_adapter = std::make_unique<host::JournalAdapter>(c->journal.get());
  host::Options options;
  options.prepare_switch_target = config.prepare_switch_target;
  options.workspace = workspace;
  options.workspace_root = config.workspace_root;
  options.workspace_map = c->workspace_map.get();
  options.actor = actor;
  options.default_host_id = c->provider.default_host;
  // The gateway's filter checks the token, the origin and the fetch metadata in front of the
  // host's routes; the host's own browser-header checks are for a host served without it.
  options.enforce_browser_headers = false;
  options.budget = c->controller.get();
  options.policy_resolver = c->controller.get();
  options.runtime_store = c->runtime.get();
  options.enforce_browser_headers = false;
  options.multi_agent = c->multi_agent.service.get();
  options.child_outcomes = c->multi_agent.sink.get();
  options.runtime_public = c->multi_agent.projector.get();
  c->host_descriptors = std::make_unique<HostDescriptors>(outermost);
  options.mcp_descriptor_factory = c->host_descriptors.get();
  options.third_party_mcp = c->third_party_mcp.get();
  options.third_party_mcp_transport = c->third_party_mcp.get();
  c->front_goal.core = c->core.get();
  c->front_goal.store = c->runtime.get();
  c->front_goal.journal = c->journal_adapter.get();
  c->front_goal.provider = dynamic_cast<host::FrontGoalScopeProvider*>(c->provider.provider.get());
  c->front_goal_scope = std::make_unique<frontgoal::Scope>(&c->front_goal);
  c->front_goal_settlement = std::make_unique<frontgoal::Settlement>(&c->front_goal);
  options.front_goal_scope = c->front_goal_scope.get();
  options.front_goal_admission = c->front_goal_settlement.get();
  c->continuity.core = c->core.get();
  c->continuity.store = c->runtime.get();
  c->continuity.reviser = c->controller.get();
  c->continuity.journal = c->journal_adapter.get();
  c->continuity.scope = c->front_goal_scope.get();
  c->continuity_controls = std::make_unique<continuity::Controls>(&c->continuity);
  options.continuity = c->continuity_controls.get();
  c->session_context.core = c->core.get();
  c->session_context.store = c->runtime.get();
  c->session_context.journal = c->journal_adapter.get();
  c->context_capture = std::make_unique<sessioncontext::Capture>(&c->session_context);
  c->session_contexts = std::make_unique<sessioncontext::Contexts>(&c->session_context);
  options.context_capture = c->context_capture.get();
  options.session_contexts = c->session_contexts.get();
  c->child_thread_deps.store = c->runtime.get();
  c->child_thread_deps.journal = c->journal_adapter.get();
  c->child_threads = std::make_unique<childthreads::Threads>(&c->child_thread_deps);
  options.child_threads = c->child_threads.get();
  c->switch_deps.diagnostics = diagnostics;
  c->switches = std::make_unique<harnessswitch::Switches>(&c->switch_deps);
  options.harness_switches = c->switches.get();
  options.switch_targets = c->switches.get();
  if (c->computer_only != nullptr) {
    c->host_computer_only = std::make_unique<HostDescriptors>(c->computer_only.get());
    options.computer_descriptor_factory = c->host_computer_only.get();
    options.computer_route_resolver = c->computer_routes.get();
  }
  if (c->interaction_only != nullptr) {
    c->host_interaction_only = std::make_unique<HostDescriptors>(c->interaction_only.get());
    options.interaction_descriptor_factory = c->host_interaction_only.get();
    options.question_bridge = c->question_route.get();
  }
  c->host = DZ_TRY(host::Host::New(c->core.get(), c->journal_adapter.get(),
                                   c->provider.provider.get(), std::move(options)));
  c->host_raw = c->host.get();
  // The host closes the provider from here on.
  c->Forget("provider");
  c->Opened(kSessionHostPart, [c = c.get()] {
    return c->host_port != nullptr ? c->host_port->Close(sync::Background())
                                   : c->host->Close(sync::Background());
  });
  BindMultiAgentHost(c->multi_agent, c->host.get());
  c->front_goal.host = c->host.get();
  c->continuity.host = c->host.get();
  c->session_context.host = c->host.get();
  c->child_thread_deps.host = c->host.get();
  c->switch_deps.host = c->host.get();
  {
    // The private grants and descriptors check the live runtime through the host from here on.
    auto checks = std::make_shared<HostChecksAdapter>(c->host.get());
    c->descriptors->SetHost(checks);
    c->grants->SetHost(checks);
    c->descriptors->SetMultiAgent(c->multi_agent.gate);
    c->grants->SetMultiAgent(c->multi_agent.gate);
    if (c->browser_authority != nullptr) {
      c->browser_authority->SetHost(
          std::make_shared<BrowserHostAdapter>(c->host.get(), &c->session_context));
    }
    if (c->computer_authority != nullptr) {
      c->computer_authority->SetHost(std::make_shared<ComputerHostAdapter>(c->host.get()));
    }
    // The private bridge was made before the host: its multi-agent tools reach the host now.
    DZ_TRY(c->bridge->BindMultiAgent(std::make_shared<host::HostMultiAgentTools>(c->host.get())));
    auto turns = std::make_shared<QuestionHostAdapter>(c->host.get());
    for (auto* a : {c->question_authority.get(), c->rename_authority.get()}) {
      if (a != nullptr) a->SetHost(turns);
    }
  }
  c->host_port = std::make_shared<HostAdapter>(c->host.get());
  if (hooks.host) c->host_port = hooks.host(c->host_port);

  const auto recovery_start = std::chrono::steady_clock::now();
  Status recovered = injected("recovery");
  if (recovered) recovered = c->host_port->Recover(ctx);
  std::optional<Error> recovery_error;
  if (!recovered) recovery_error = recovered.error();
  if (debug != nullptr) debug->StartupStage("session_recovery", recovery_start, recovery_error);
  providerconfig::StartupDiagnostic(diagnostics, "session_recovery", recovery_start,
                                    recovery_error);
  DZ_TRY(recovered);

  done = true;
  return std::make_unique<Composed>(std::move(c));
}

}  // namespace darovidiz::cmd
