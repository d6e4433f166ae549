// The provider contract: the one way the host reaches agent runtimes. A provider implements
// Provider; every further ability is a separate interface that the host finds by asking the
// provider value for it (dynamic_cast), and the absence of each is a defined case where it is
// used.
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
#include "sessionhost/host/edit_receipts.h"
#include "sessionhost/runtime_records.h"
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

// Optional interfaces.
class ConfiguredProvider {
 public:
  virtual ~ConfiguredProvider() = default;
  virtual bool Configured(std::string_view host_id) const = 0;
};
class AttestationProvider {
 public:
  virtual ~AttestationProvider() = default;
  // (status, known)
  virtual std::pair<std::string, bool> AttestationStatus(std::string_view host_id) const = 0;
  virtual void RetryAttestation(std::string_view host_id) = 0;
};
class MCPRequiredProvider {
 public:
  virtual ~MCPRequiredProvider() = default;
  virtual bool RequiresSessionMCP() const = 0;
};
class ProviderCapabilityRefresher {
 public:
  virtual ~ProviderCapabilityRefresher() = default;
  virtual Result<Capability> RefreshCapabilities(const sync::Context& ctx,
                                                 std::string_view host_id) = 0;
};
class ProviderRuntimeReadiness {
 public:
  virtual ~ProviderRuntimeReadiness() = default;
  virtual bool RuntimeReady(const sync::Context& ctx, std::string_view host_id) = 0;
};
class ProviderRuntimeStatus {
 public:
  virtual ~ProviderRuntimeStatus() = default;
  virtual bool RuntimeConnected(std::string_view host_id) = 0;
};
class ProviderRuntimeDisconnector {
 public:
  virtual ~ProviderRuntimeDisconnector() = default;
  virtual Status DisconnectRuntime(const sync::Context& ctx, std::string_view host_id) = 0;
};
class ProviderAccountStateReporter {
 public:
  virtual ~ProviderAccountStateReporter() = default;
  // (state, known)
  virtual std::pair<std::string, bool> ProviderAccountState(std::string_view host_id) = 0;
};
class ProviderRuntimeCommandCatalog {
 public:
  virtual ~ProviderRuntimeCommandCatalog() = default;
  virtual Result<std::vector<CatalogEntry>> ListRuntimeCommands(const sync::Context& ctx,
                                                                std::string_view host_id) = 0;
};
// The runtime commands one canonical session's live runtime session announced: the session's
// retained handle and its last dispatch selection in, the commands in the runtime's order out.
class ProviderSessionCommandCatalog {
 public:
  virtual ~ProviderSessionCommandCatalog() = default;
  virtual Result<std::vector<CatalogEntry>> ListSessionRuntimeCommands(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view model, std::string_view effort,
      std::string_view mode) = 0;
};

// A fresh catalog of a connected host, read again from its live runtime without restarting it:
// the whole catalog, or the controls of one model.
class ProviderModelCatalogRefresher {
 public:
  virtual ~ProviderModelCatalogRefresher() = default;
  virtual Result<Capability> RefreshModelCatalog(const sync::Context& ctx,
                                                 std::string_view host_id) = 0;
};
class ProviderModelCapabilityRefresher {
 public:
  virtual ~ProviderModelCapabilityRefresher() = default;
  virtual Result<Capability> RefreshModelCapability(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view model_id) = 0;
};

// A harness's own session as the version-1 reads show it. Update and creation times are as the
// runtime reported them (seconds or milliseconds).
struct LegacySessionSummary {
  std::string id;
  std::string title;
  int64_t updated_at_ms = 0;
  static const domain::Fields<LegacySessionSummary>& Table();
  friend bool operator==(const LegacySessionSummary&, const LegacySessionSummary&) = default;
};
struct LegacySessionMessage {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string content;
  int64_t created_at_ms = 0;
  static const domain::Fields<LegacySessionMessage>& Table();
  friend bool operator==(const LegacySessionMessage&, const LegacySessionMessage&) = default;
};
struct LegacySessionDetail {
  std::string id;
  std::string title;
  int64_t updated_at_ms = 0;
  std::vector<LegacySessionMessage> messages;
  static const domain::Fields<LegacySessionDetail>& Table();
};
struct LegacySessionPage {
  std::vector<LegacySessionSummary> sessions;
  std::string next_cursor;  // empty at the end
};

// The version-1 reads of a harness's own sessions and skills.
class ProviderLegacyReader {
 public:
  virtual ~ProviderLegacyReader() = default;
  virtual bool SupportsLegacyRead(std::string_view host_id) = 0;
  virtual Result<LegacySessionPage> ListLegacySessions(const sync::Context& ctx,
                                                       std::string_view host_id, int limit,
                                                       std::string_view cursor) = 0;
  virtual Result<LegacySessionDetail> ReadLegacySession(const sync::Context& ctx,
                                                        std::string_view host_id,
                                                        std::string_view session_id,
                                                        int turn_limit) = 0;
  virtual Result<std::vector<CatalogEntry>> ListLegacySkills(const sync::Context& ctx,
                                                             std::string_view host_id) = 0;
};

// What is shown of a harness session offered for import; provenance is always written, the
// other members only when present.
struct NativeImportMetadata {
  std::string title;
  std::optional<int64_t> created_at_ms, updated_at_ms;
  std::optional<std::string> model, model_provider, effort, workspace, status, source, git_branch;
  std::optional<bool> starred;
  std::optional<std::string> repo, worktree, git_root, source_workspace;
  std::string provenance = "provider_reported";
  static const domain::Fields<NativeImportMetadata>& Table();
  friend bool operator==(const NativeImportMetadata&, const NativeImportMetadata&) = default;
};
struct NativeImportUsage {
  std::optional<int64_t> input_tokens, output_tokens, cache_read_input_tokens,
      cache_creation_input_tokens;
  static const domain::Fields<NativeImportUsage>& Table();
  friend bool operator==(const NativeImportUsage&, const NativeImportUsage&) = default;
};
struct NativeImportMessage {
  std::string id, role, content;
  std::optional<int64_t> created_at_ms;
  std::string phase;
  std::optional<std::string> model;
  std::optional<NativeImportUsage> usage;
  static const domain::Fields<NativeImportMessage>& Table();
  friend bool operator==(const NativeImportMessage&, const NativeImportMessage&) = default;
};
// An imported history: the metadata, the messages and whether the history was cut; the
// continuation members are the host's.
struct NativeImportHistory {
  NativeImportMetadata metadata;
  std::vector<NativeImportMessage> messages;
  bool history_truncated = false;
  std::string continuation_mode;
  bool context_truncated = false;
  // The snapshot's form (EncodeNativeImportHistory, native_import.h).
  static Status ToTagged(std::string& out, const NativeImportHistory& history);
  friend bool operator==(const NativeImportHistory&, const NativeImportHistory&) = default;
};
// One listed harness session: its source and catalogue fingerprints (64 lower-case hex each).
struct NativeImportSource {
  std::string native_id;
  std::string source_digest;
  std::string catalog_digest;
  NativeImportMetadata metadata;
  bool resume_available = false;
  bool context_available = false;
  friend bool operator==(const NativeImportSource&, const NativeImportSource&) = default;
};
struct NativeImportPage {
  std::vector<NativeImportSource> sources;
  std::string next_cursor;
  bool catalog_partial = false;
};

// The source side of importing a harness's own sessions.
class NativeImportProvider {
 public:
  virtual ~NativeImportProvider() = default;
  virtual bool SupportsNativeImport(std::string_view host_id) = 0;
  virtual Result<NativeImportPage> ListNativeImportSessions(const sync::Context& ctx,
                                                            std::string_view host_id, int limit,
                                                            std::string_view cursor) = 0;
  virtual Result<NativeImportHistory> ReadNativeImportSession(const sync::Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view native_id,
                                                              std::string_view source_digest) = 0;
  // The retained handle under which an imported session continues the harness's own.
  virtual Result<std::string> NativeImportHandle(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view session_id,
                                                 std::string_view native_id,
                                                 std::string_view source_digest) = 0;
};

// The Grok Build mode a session last asked for, read back from its segments' retained handles;
// empty when there is none. The host shows it in the session records it returns.
class ProviderGrokModeReader {
 public:
  virtual ~ProviderGrokModeReader() = default;
  virtual std::string GrokRequestedMode(const Session& session) = 0;
};

// The provider side of a front goal's scope: "ready" with the fingerprint of everything a turn
// would run on, or "unknown" with one reason.
struct FrontGoalProviderScope {
  std::string state;   // "ready" or "unknown"
  std::string reason;  // empty when ready
  std::string fingerprint;
  std::string route_digest;
  std::string framework_version, framework_sha256, framework_transport;
  friend bool operator==(const FrontGoalProviderScope&, const FrontGoalProviderScope&) = default;
};
class FrontGoalScopeProvider {
 public:
  virtual ~FrontGoalScopeProvider() = default;
  // Never fails: every doubt is an unknown scope.
  virtual FrontGoalProviderScope FrontGoalScope(const sync::Context& ctx, std::string_view host_id,
                                                std::string_view session_id,
                                                std::string_view provider_handle,
                                                int64_t generation) = 0;
};
// Debug timing spans of a turn.
class RuntimeTimingProvider {
 public:
  virtual ~RuntimeTimingProvider() = default;
  virtual bool DebugTimingsEnabled() = 0;
  virtual sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view host_id,
                                         std::string_view turn_id) = 0;
  virtual void DebugStage(const sync::Context& ctx, std::string_view stage,
                          platform::time::Instant start,
                          const std::optional<errors::Error>& err) = 0;
};
class StageCountsProvider {
 public:
  virtual ~StageCountsProvider() = default;
  virtual void DebugStageCounts(const sync::Context& ctx, std::string_view stage,
                                platform::time::Instant start,
                                const std::map<std::string, int64_t>& counts,
                                const std::optional<errors::Error>& err) = 0;
};

// Ends the provider's runtime turn of a force-reset turn.
class ProviderSessionResetter {
 public:
  virtual ~ProviderSessionResetter() = default;
  virtual Status ForceResetSession(const sync::Context& ctx, std::string_view host_id,
                                   std::string_view session_id, std::string_view turn_id) = 0;
};
// Retires the provider's runtime of a session, so that its next turn starts afresh.
class ProviderRuntimeRetirer {
 public:
  virtual ~ProviderRuntimeRetirer() = default;
  virtual Status RetireSessionRuntime(std::string_view host_id, std::string_view session_id,
                                      std::string_view retirement_key) = 0;
};

struct TurnRequest;

// Whether a harness route can enforce a turn's computer-use intents; a refusal is the fault
// "computer_route_unenforceable".
class ComputerUseRouteValidator {
 public:
  virtual ~ComputerUseRouteValidator() = default;
  virtual Status ValidateComputerUseRoute(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id,
                                          const TurnRequest& request) = 0;
};

// The Codex account of the verified Codex bundle: its identity and its rate limit windows.
struct CodexLimitWindow {
  std::string unit;
  double used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0, reset_at_ms = 0;
  std::optional<int64_t> window_duration_mins;
  static const domain::Fields<CodexLimitWindow>& Table();
  friend bool operator==(const CodexLimitWindow&, const CodexLimitWindow&) = default;
};
struct CodexRateLimits {
  std::string account_key;
  std::vector<CodexLimitWindow> windows;
  int64_t observed_at_ms = 0;
  std::string error;
  static const domain::Fields<CodexRateLimits>& Table();
  friend bool operator==(const CodexRateLimits&, const CodexRateLimits&) = default;
};
struct CodexAccountIdentity {
  std::string account_key;  // 64 lower-case hex digits derived from the account
  std::string error;        // "auth_required" when the runtime reports no account
  static const domain::Fields<CodexAccountIdentity>& Table();
  friend bool operator==(const CodexAccountIdentity&, const CodexAccountIdentity&) = default;
};
// Optional capability of a provider: the Codex account reads (each an error when there is no
// Codex bundle to read through).
class ProviderCodexAccountReader {
 public:
  virtual ~ProviderCodexAccountReader() = default;
  virtual Result<CodexAccountIdentity> ReadCodexAccountIdentity(const sync::Context& ctx) = 0;
  virtual Result<CodexRateLimits> ReadCodexRateLimits(const sync::Context& ctx) = 0;
};

// One connection (an app or an MCP server) that a runtime's own session offers.
struct NativeConnectionEntry {
  std::string id;
  std::string label;
  std::string kind;  // "app" or "mcp"
  static const domain::Fields<NativeConnectionEntry>& Table();
  friend bool operator==(const NativeConnectionEntry&, const NativeConnectionEntry&) = default;
};

// The connections of a live runtime session, read through the retained handle and the
// selection the session last ran with.
class ProviderSessionConnectionCatalog {
 public:
  virtual ~ProviderSessionConnectionCatalog() = default;
  virtual Result<std::vector<NativeConnectionEntry>> ListSessionRuntimeConnections(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view model, std::string_view effort,
      std::string_view mode) = 0;
};

// The usage a harness reported, in the public forms the host's usage read shows.
struct ContextUsageProjection {
  std::string provenance;  // "provider_reported" or "estimated"
  int64_t used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  std::string model_id;
  std::optional<acp::ContextBreakdown> breakdown;
  friend bool operator==(const ContextUsageProjection&, const ContextUsageProjection&) = default;
};
struct ProvedUsageProjection {
  std::string provenance;
  std::optional<int64_t> input_tokens, output_tokens, total_tokens, cost_micro_usd, observed_at_ms;
  friend bool operator==(const ProvedUsageProjection&, const ProvedUsageProjection&) = default;
};
// A turn's (or, as ProviderRuntimeUsageProjection, a live runtime session's) token usage.
struct ProviderTurnUsageProjection {
  std::string provenance;
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
  std::optional<int64_t> cost_usd_ticks;
  int64_t observed_at_ms = 0;
  friend bool operator==(const ProviderTurnUsageProjection&,
                         const ProviderTurnUsageProjection&) = default;
};
using ProviderRuntimeUsageProjection = ProviderTurnUsageProjection;
struct ProviderWindowProjection {
  std::optional<int64_t> window_duration_mins;
  std::string provenance;
  std::string unit;
  double used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  std::optional<int64_t> reset_at_ms;
  std::optional<int64_t> reset_after_ms;
  friend bool operator==(const ProviderWindowProjection&,
                         const ProviderWindowProjection&) = default;
};
struct LiveUsageRead {
  std::optional<ContextUsageProjection> context;
  std::optional<ProvedUsageProjection> tokens;
  std::optional<ProviderWindowProjection> window;
};
struct LiveUsageSnapshotRead {
  std::optional<ContextUsageProjection> context;
  std::optional<ProvedUsageProjection> tokens;
  std::optional<ProviderTurnUsageProjection> turn;
  std::optional<ProviderWindowProjection> window;
  std::vector<ProviderWindowProjection> windows;
};
// The usage a session's turns last reported while they ran, kept by the provider in memory: the
// whole snapshot, or the older read of context, session tokens and the current window.
class ProviderLiveUsageSnapshotReader {
 public:
  virtual ~ProviderLiveUsageSnapshotReader() = default;
  virtual LiveUsageSnapshotRead LiveUsageSnapshot(std::string_view host_id,
                                                  std::string_view session_id) = 0;
};
class ProviderLiveUsageReader {
 public:
  virtual ~ProviderLiveUsageReader() = default;
  virtual LiveUsageRead LiveUsage(std::string_view host_id, std::string_view session_id) = 0;
};
// What an existing runtime session reports of itself outside any turn; each part absent when it
// could not be read.
struct ExistingSessionUsage {
  std::optional<acp::ContextUsage> context;
  std::optional<acp::ProviderTurnUsage> runtime;
};
// Reads an existing runtime session's usage passively through its retained handle and the
// selection it last ran with; never fails, every doubt leaves a part absent.
class PassiveSessionUsageReader {
 public:
  virtual ~PassiveSessionUsageReader() = default;
  virtual ExistingSessionUsage ReadExistingSessionUsage(const sync::Context& ctx,
                                                        std::string_view host_id,
                                                        std::string_view session_id,
                                                        std::string_view provider_handle,
                                                        const DispatchSelection& selection) = 0;
};

// The owner's side of the questions a running turn's agent asks (permission requests and form
// elicitations), by turn key. Without it a provider has no interactions: lists are empty and
// answers are refused.
class InteractionProvider {
 public:
  virtual ~InteractionProvider() = default;
  // The pending interactions of the turn, sorted by id; empty when the turn is not live.
  virtual std::vector<acp::Interaction> Interactions(std::string_view turn_key) = 0;
  // acp::kErrInvalidInteractionResponse when the answer does not fit (still pending);
  // acp::kErrInteractionNotPending when nothing of that id is pending on the turn.
  virtual Status RespondInteraction(std::string_view turn_key,
                                    const acp::InteractionResponse& response) = 0;
};
// Runs fn only while the turn still has a pending interaction; fn's error, or
// acp::kErrInteractionNotPending without running it.
class InteractionAttachmentProvider {
 public:
  virtual ~InteractionAttachmentProvider() = default;
  virtual Status WithPendingInteraction(std::string_view turn_key,
                                        const std::function<Status()>& fn) = 0;
};

// The interface a provider offers, or nullptr.
template <class I>
I* Offers(Provider* provider) {
  return dynamic_cast<I*>(provider);
}

}  // namespace darovidiz::sessionhost::host
