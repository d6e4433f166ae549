// The adapters through which the composed parts reach one another: the session host as the
// composition, the descriptor factories, the grant verifiers, the bridges and the desktop-owner
// endpoints ask for it, and the bridges as the host and the endpoints ask for them.
#pragma once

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
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/compose_plan.h"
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
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/trusted_work.h"
#include "sessionhost/host/startup_recovery.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/runtimestore/runtime_store.h"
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
  Status Recover(const sync::Context& ctx) override { return h_->Recovery().Recover(ctx); }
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
    const host::CanonicalRuntimeInfo runtime =
        DZ_TRY(h_->Trusted().CanonicalRuntime(ctx, session_id));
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
    return h_->History().ReadThread(
        ctx, query.limit, {scope.workspace.workspace_id, scope.actor.actor_id, scope.session_id});
  }
  Result<std::string> BeginMemoryActivity(const sync::Context& ctx, const mcpserver::Scope& scope,
                                          int64_t generation, std::string_view lease,
                                          std::string_view tool,
                                          const mcpserver::MemoryOrigin& origin) override {
    return h_->MemoryActivity().BeginMemoryActivity(ctx, scope, generation, lease, tool, origin);
  }
  Status CompleteMemoryActivity(const sync::Context& ctx, const mcpserver::Scope& scope,
                                int64_t generation, std::string_view lease, std::string_view token,
                                const publicactivity::Memory& memory) override {
    return h_->MemoryActivity().CompleteMemoryActivity(ctx, scope, generation, lease, token,
                                                       memory);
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
    return h_->Interactions().QuestionTurnBinding(ctx, host_id, session_id, generation, lease);
  }
  Result<std::string> QuestionTurnKey(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, int64_t generation,
                                      std::string_view lease) override {
    return h_->Interactions().QuestionTurnKey(ctx, host_id, session_id, generation, lease);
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
      q.waited_ms = r.waited_ms;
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
  Status AwaitReceipt(const sync::Context& ctx, std::string_view request_id,
                      const host::QuestionScope& scope) override {
    Status s = bridge_->AwaitReceipt(ctx, request_id, Of(scope));
    if (!s && errors::Is(s.error(), mcpbridge::kErrAnswerKept)) {
      return errors::Fail(host::kErrAnswerKept);
    }
    return s;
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

// The computer authority's view of the host: the live turn on a route.
class ComputerHostAdapter final : public mcpdescriptor::ComputerSessionHost {
 public:
  explicit ComputerHostAdapter(host::Host* h) : h_(h) {}
  Result<std::string> ComputerTurnBinding(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease, std::string_view route) override {
    return h_->Interactions().ComputerTurnBinding(ctx, host_id, session_id, generation, lease,
                                                  route);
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

// The session host's descriptor factory over the outermost of the chain: the same request in the
// descriptor package's words.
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

}  // namespace darovidiz::cmd
