// The core of the provider contract: the records a provider takes and gives (capabilities,
// catalogs, requests, events, outcomes), the Provider interface itself and its failures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/connection/claude_candidates.h"
#include "acp/projection/public_event.h"
#include "acp/route/attachments.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/supervisor/supervisor.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/editreceipts/edit_receipts.h"
#include "sessionhost/runtimestore/runtime_records.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::host {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

// One mode choice of a runtime, copied whole from the runtime's report.
struct ModeOption {
  std::string id, label, description;
  int64_t context_window_tokens = 0;
  std::string resolved_model_id;

  static ModeOption From(const acp::ModeOption& m) {
    return {m.id, m.label, m.description, m.context_window_tokens, m.resolved_model_id};
  }
  static const domain::Fields<ModeOption>& Table();
  friend bool operator==(const ModeOption&, const ModeOption&) = default;
};

// One selectable model as the host shows it.
struct ModelCapability {
  std::string id;
  std::string label;
  std::vector<std::string> efforts;
  std::string default_effort;
  std::vector<std::string> modes;
  std::vector<ModeOption> mode_options;
  std::string mode_unavailable_reason;
  std::string default_mode;
  bool fast = false;
  std::vector<std::string> speeds;
  bool supports_ultra = false;
  int64_t context_window_tokens = 0;
  std::vector<int64_t> context_window_options;

  static const domain::Fields<ModelCapability>& Table();
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

// A skill or runtime command offered to turns.
struct CatalogEntry {
  std::string id;
  std::string label;
  std::string description;
  std::string provenance;  // "runtime" or "project"
  bool native_invocation = false;
  std::string skill_scope;
  std::string content_sha256;

  static const domain::Fields<CatalogEntry>& Table();
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// What a connected harness host can do; recorded at connect and at each lease refresh.
struct Capability {
  bool supports_claude_explicit_model = false;
  std::optional<acp::ClaudeModelCandidates> claude_model_candidates;
  bool computer_route_control = false;
  bool structured_edits = false;
  std::string host_id;
  bool authenticated = false;
  std::vector<ModelCapability> models;
  bool basic_acp_only = false;
  bool vantorel_link = false;
  bool mcp_stdio = false;
  bool can_cancel = false;
  bool task_lifecycle = false;
  bool subagents = false;
};

// How the private MCP server of a turn was verified: none, for a root (parent) session, for a
// child session, for a link bridge.
enum class SessionMCPRole : uint8_t { kNone = 0, kParent = 1, kChild = 2, kLinkBridge = 3 };

// The explicit Claude model of a request ("claude_explicit_model").
struct ClaudeExplicitModel {
  std::string model_id;
  static const domain::Fields<ClaudeExplicitModel>& Table();
  friend bool operator==(const ClaudeExplicitModel&, const ClaudeExplicitModel&) = default;
};

// The token counts and cost of a turn as the provider reports them.
struct ProviderUsage {
  std::optional<int64_t> cost_usd_ticks;
  std::string cost_provenance;  // "provider_reported" with a cost, else empty
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
  friend bool operator==(const ProviderUsage&, const ProviderUsage&) = default;
};

// A task of a running turn as the provider reports it.
struct ProviderTask {
  std::string id, title, status, detail, category, parent_id;
  friend bool operator==(const ProviderTask&, const ProviderTask&) = default;
};

// One public event of a running turn as the provider hands it to the host: "assistant_delta"
// (text), "phase", "task_upsert" (task), "usage" (usage), "provider" (either
// usage_observation_revision 1: the provider recorded a usage observation; or activities,
// session title, files read and edited). The members from usage on are the event's execution
// facts. The turn generation and the edits are always empty in an event the host accepts:
// generations are the host's own, and structured edits reach it through the edit callbacks.
struct ProviderEvent {
  std::string kind;
  std::string phase;
  std::string text;
  std::optional<ProviderTask> task = {};
  std::optional<ProviderUsage> usage = {};
  int64_t usage_observation_revision = 0;
  std::vector<publicactivity::Activity> activities = {};
  std::string session_title = {};
  int64_t files_read = 0, files_edited = 0;
  int64_t turn_generation = 0;
  std::optional<publicedit::Projection> edits = {};
};

// The handoff of a harness switch that a turn bootstraps from.
struct PromptHandoff {
  std::string id;
  int64_t workspace_map_revision = 0;
  std::string workspace_map_hash;
};

// A runtime session prepared ahead of a harness switch: the retained handle a turn on it
// presents, and the runtime's receipt of the prepared session.
struct TargetSessionReceipt {
  std::string provider_handle;
  acp::PreparedSessionReceipt prepared;
};

// One turn as the host gives it to the provider.
struct ProviderRequest {
  // The session prepared ahead for a harness switch that this turn claims; its handle equals
  // provider_handle.
  std::optional<TargetSessionReceipt> prepared_target_session;
  std::optional<acp::CodexComputerRoutePolicy> codex_computer_route;
  std::vector<acp::NativeConnectionSelection> native_connections;
  std::vector<acp::Attachment> attachments;
  std::string host_id;
  std::string session_id;
  std::string turn_id;
  std::string provider_handle;
  std::string input;
  std::string model;
  std::string effort;
  std::string mode;
  std::string speed;
  bool fast = false;
  bool claude_ultracode = false;
  std::optional<int64_t> context_window_tokens;
  std::optional<ClaudeExplicitModel> claude_explicit_model;
  std::string command;
  std::string skill;
  std::optional<PromptHandoff> bootstrap_handoff;
  SessionMCPRole session_mcp_role = SessionMCPRole::kNone;
  // What the host composed for the turn.
  std::string prompt;
  std::string application_prompt;
  acp::PromptContext prompt_context;
  acp::FrameworkInstructionOffer framework;
  vantorellink::Offer vantorel_link;
  std::vector<acp::MCPServerStdio> mcp_servers;
  std::function<void(const ProviderEvent&)> on_event;
  // Set when the host checks the turn's structured edits: the provider collects receipts for
  // this scope, hands each to on_structured_edit, and ends with one on_edit_coverage call.
  std::optional<EditReceiptScope> edit_scope;
  std::function<void(const StructuredEditReceipt&)> on_structured_edit;
  std::function<void(const EditReceiptCoverage&)> on_edit_coverage;
  // Passed to the runtime: a native memory origin that conflicts with the turn's, the native
  // thread and turn ids once the runtime started its own turn, and the prompt's dispatch.
  std::function<void()> on_native_origin_conflict;
  std::function<void(const std::string& thread_id, const std::string& turn_id)>
      on_native_turn_started;
  std::function<void()> on_prompt_dispatch;
  // Asked by the runtime before it dispatches the prompt; true stops the turn.
  std::function<bool()> cancellation_check;
};

// What the provider proved about one turn.
struct ProviderOutcome {
  std::string status;
  std::string provider_handle;
  std::vector<std::string> assistant;
  bool ambiguous = false;
  std::string reason_code;
  std::string failure_classification;  // "authentication_required" or empty
  // The turn's usage when the provider knows it at the end (the ACP provider reports usage as
  // events instead).
  std::optional<ProviderUsage> usage = {};
};

// The required operations; each takes the caller's context first.
class Provider {
 public:
  virtual ~Provider() = default;
  // Connects the runtime when needed.
  virtual Result<Capability> Capabilities(const sync::Context& ctx, std::string_view host_id) = 0;
  virtual Result<ProviderOutcome> Submit(const sync::Context& ctx, ProviderRequest request) = 0;
  virtual Result<ProviderOutcome> Observe(const sync::Context& ctx, std::string_view turn_id) = 0;
  // Whether the cancel was delivered.
  virtual Result<bool> Cancel(const sync::Context& ctx, std::string_view turn_id) = 0;
  virtual Status Close(const sync::Context& ctx) = 0;
};

// Optional capability of a provider: retires a session it prepared ahead of a harness switch
// that the claiming turn will not use.
class TargetSessionProvider {
 public:
  virtual ~TargetSessionProvider() = default;
  virtual Status RetirePreparedTargetSession(const TargetSessionReceipt& receipt) = 0;
};

// What a harness switch asks the provider to prepare ahead of its first target turn: the
// preparation id as lifecycle id, the target host and session, the resolved selection, the
// framework offer and the session's MCP servers.
struct TargetSessionRequest {
  std::string lifecycle_id, host_id, session_id, model, effort, mode;
  acp::FrameworkInstructionOffer framework;
  std::vector<acp::MCPServerStdio> mcp_servers;
};

// The provider's exact plan of a prepared target session, with the runtime's own plan.
struct TargetSessionPlan {
  std::string lifecycle_id, host_id, session_id;
  std::string route_digest, framework_digest, mcp_digest, wire_digest;
  acp::SessionPreparationPlan plan;
};

// Optional capability of a provider: target sessions prepared ahead of a harness switch's first
// turn. Plans and creations it cannot make exactly answer "acp: exact prepared session is
// unavailable".
class TargetSessionPlanner {
 public:
  virtual ~TargetSessionPlanner() = default;
  virtual Result<TargetSessionPlan> PlanTargetSession(const sync::Context& ctx,
                                                      const TargetSessionRequest& request) = 0;
  // dispatched runs right before the creation is sent to the runtime; its error stops it.
  virtual Result<TargetSessionReceipt> CreateTargetSession(
      const sync::Context& ctx, const TargetSessionPlan& plan,
      const std::function<Status()>& dispatched) = 0;
  // Nothing while the prepared session of the receipt is still the live one of the plan.
  virtual Status ValidateLiveTargetSession(const sync::Context& ctx, const TargetSessionPlan& plan,
                                           const TargetSessionReceipt& receipt) = 0;
  // Retires the plan's prepared session, if there is one.
  virtual void RetireTargetSession(const TargetSessionPlan& plan,
                                   const TargetSessionReceipt& receipt) = 0;
};

// How the host reads every provider error: a detail in the error's chain.
class ProviderFailure : public errors::Detail {
 public:
  virtual std::string FailureCode() const = 0;
  // The runtime may have acted on the request.
  virtual bool OutcomeAmbiguous() const = 0;
};
// The stage of a provider failure, where the provider knows it.
class ProviderFailureStage {
 public:
  virtual ~ProviderFailureStage() = default;
  virtual std::string FailureStage() const = 0;
};

// The first provider failure in err's chain, or nullptr.
inline const ProviderFailure* AsProviderFailure(const errors::Error& err) {
  return errors::As<ProviderFailure>(err);
}

// What a provider still proved about a turn that ended in an error: a turn that ran carries its
// next handle and its ambiguity along with the failure.
class ProviderErrorOutcome : public errors::Detail {
 public:
  explicit ProviderErrorOutcome(ProviderOutcome outcome) : outcome(std::move(outcome)) {}
  ProviderOutcome outcome;
};
// err with outcome attached: the same text, err reachable as its cause.
inline errors::Error WithProviderOutcome(const errors::Error& err, ProviderOutcome outcome) {
  return errors::Error::WithDetail(err.Message(),
                                   std::make_shared<ProviderErrorOutcome>(std::move(outcome)), err);
}
// The outcome carried in err's chain, or nullptr.
inline const ProviderOutcome* OutcomeOfProviderError(const errors::Error& err) {
  const ProviderErrorOutcome* d = errors::As<ProviderErrorOutcome>(err);
  return d != nullptr ? &d->outcome : nullptr;
}

}  // namespace darovidiz::sessionhost::host
