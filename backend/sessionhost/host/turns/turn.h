// The records of a prompt turn between preparation and execution: the prepared turn, the
// accepted-turn receipt, the status a submission answers with, and the small interfaces the
// pipeline asks of its optional collaborators (private MCP descriptors, external MCP servers,
// the Codex Computer Use route).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "core/session.h"
#include "core/working_context.h"
#include "internal/canonical/value.h"
#include "platform/sync/context.h"
#include "publicactivity/publicactivity.h"
#include "publicedit/publicedit.h"
#include "runtimepolicy/controller/host_ports.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/runtimestore/runtime_records.h"
#include "sessionjournal/records.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::host {

// Steps that must finish even when the caller gives up: the caller's values (its debug
// correlation among them) without its end, ended after 5 seconds.
platform::sync::WithCancelResult FinishingContext(const platform::sync::Context& caller);

struct MCPDescriptorRequest {
  std::string host_id;
  std::string session_id;
  int64_t expected_generation = 0;
  runtimepolicy::controller::Lease lease;
  core::SessionReceipt core_session;
  bool child = false;
  bool vantorel_link = false;
  std::optional<ForcedInterruption> forced_interruption;
};

// The user's external MCP servers of a session.
class ThirdPartyMCPResolver {
 public:
  virtual ~ThirdPartyMCPResolver() = default;
  virtual Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view host_id,
                                                           std::string_view session_id) = 0;
};

// The user's external MCP servers of a session on a basic harness, told whether its route
// accepts stdio servers; used there in place of the plain resolver.
class ThirdPartyMCPTransportResolver {
 public:
  virtual ~ThirdPartyMCPTransportResolver() = default;
  virtual Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view host_id,
                                                           std::string_view session_id,
                                                           bool stdio) = 0;
};

// The Codex Computer Use route policy; only its provider is read here. validate_current, when
// set, is asked right before the prompt is dispatched whether the user's preference is still
// the one the policy was built from.
struct ComputerRoutePolicy {
  std::string provider;  // "vantorel" or "harness_native"
  int64_t revision = 0;
  std::string source_sha256;
  std::function<Status(const sync::Context&)> validate_current;
};
class ComputerRouteResolver {
 public:
  virtual ~ComputerRouteResolver() = default;
  virtual Result<std::optional<ComputerRoutePolicy>> Resolve(const sync::Context& ctx,
                                                             std::string_view host_id) = 0;
};

// The token counts and cost of a turn.
struct TurnUsage {
  std::optional<int64_t> cost_usd_ticks;
  std::string cost_provenance;
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
  static const domain::Fields<TurnUsage>& Table();
};

// The working-context capture decision a turn was admitted with, as its receipt records it.
struct ContextCapturePolicyReceipt {
  bool enabled = false;
  int64_t revision = 0;
  static const domain::Fields<ContextCapturePolicyReceipt>& Table();
};
struct ContextCaptureAdmissionReceipt {
  bool available = false;
  ContextCapturePolicyReceipt policy;
  bool no_memory_writes = false;
  int64_t context_revision = 0;
  static const domain::Fields<ContextCaptureAdmissionReceipt>& Table();
};

// What the provider proved about a turn, as the client and the journal see it.
// Whether a stored receipt's object reads as an accepted turn: each member it holds of its
// kind, deep inside as well (null reads as absent, unknown members are ignored).
bool AcceptedTurnReadable(const canonical::ObjectView& receipt);

struct AcceptedTurn {
  std::optional<TurnUsage> usage;
  // Set by a turn that ran; absent on a turn that failed before it.
  std::optional<ContextCaptureAdmissionReceipt> context_capture_admission;
  std::string id;
  std::string session_id;
  int64_t segment_ordinal = 0;
  int64_t generation = 0;
  std::string status;
  std::vector<std::string> assistant;
  std::string input_fingerprint;
  int64_t created_at_ms = 0;
  bool claude_ultracode = false;
  std::string failure_classification;
  std::string failure_stage;
  ContinuityReceipt continuity;
  // The session was moved onto a fresh conversation before the turn ran: the runtime no longer
  // held the one it had (a restart, an ended runtime).
  bool fresh_conversation = false;

  static const domain::Fields<AcceptedTurn>& Table();
};

// Whether and under which capture policy a turn's working context may be captured, decided
// once the turn is admitted: suppressed by a no-memory-writes request; available when the
// session's own context reads; the policy and context revision only of a session's own
// context (not a Side session's, nor one with a parent).
struct ContextCaptureAdmission {
  std::optional<core::SessionContextCapturePolicy> policy;
  int64_t revision = 0;
  bool suppressed = false;
  bool available = false;
};

struct PreparedTurn {
  // Set by Submit when it moved the session onto a fresh conversation for this turn.
  bool fresh_conversation = false;
  std::optional<ComputerRoutePolicy> computer_route;
  std::vector<Attachment> attachments;
  int64_t execution_started_at_ms = 0;
  std::optional<int64_t> execution_elapsed_ms;
  ContextCaptureAdmission context_capture;
  Session session;
  Segment segment;
  std::optional<Transition> transition;
  TurnRequest request;
  ContinuityReceipt continuity;
  std::string prompt;
  std::string application_prompt;
  acp::PromptContext prompt_context;
  std::string fingerprint;
  sessionjournal::Identity identity;
  TurnAdmission admission;
  std::string model, effort, mode;
  std::optional<PromptHandoff> handoff;
  std::optional<runtimepolicy::controller::BudgetPreparedTurn> budget;
  std::vector<acp::MCPServerStdio> mcp_servers;
  SessionMCPRole verified_mcp_role = SessionMCPRole::kNone;
  acp::FrameworkInstructionOffer framework;
  vantorellink::Offer vantorel_link;
  int64_t created_at_ms = 0;
};

// A task of a turn as clients see it.
struct ObservedTask {
  std::string id, title, status;
  std::optional<std::string> category, parent_id, detail;
  static const domain::Fields<ObservedTask>& Table();
};

// The execution facts of a turn as clients see them.
struct TurnExecutionView {
  std::optional<publicedit::Projection> edits;
  std::vector<publicactivity::Activity> activities;
  std::string session_title;
  int64_t files_read = 0, files_edited = 0;
  int64_t schema_version = 1;
  std::optional<std::string> model_id, model_provenance, effort, effort_provenance;
  bool claude_ultracode = false;
  std::optional<std::string> server_phase;
  std::optional<int64_t> started_at_ms, completed_at_ms, elapsed_ms;
  std::optional<TurnUsage> usage;
  int64_t usage_observation_revision = 0;
  static const domain::Fields<TurnExecutionView>& Table();
};

// A subagent task event anchored in the timeline, as clients see it.
struct ProgressTimelineTask {
  std::string id, title, status;
  std::string reported_lifecycle;  // "started", "finished" or empty
  static const domain::Fields<ProgressTimelineTask>& Table();
};
struct TimelineBatch {
  int64_t offset = 0;  // UTF-16 units into the timeline text
  std::vector<std::string> activity_ids;
  std::vector<ProgressTimelineTask> task_events;
  static const domain::Fields<TimelineBatch>& Table();
};
struct ProgressTimeline {
  int64_t version = 0;
  std::string text;
  std::vector<TimelineBatch> batches;
  static const domain::Fields<ProgressTimeline>& Table();
};

// A turn's progress as clients see it: the journal's snapshot scoped to the canonical turn.
struct ProgressView {
  int64_t generation = 0;
  std::string turn_id;
  std::optional<ProgressTimeline> timeline;
  int64_t cursor = 0;
  std::string assistant_text;
  std::vector<ObservedTask> tasks;
  std::optional<std::string> phase;
  std::optional<TurnExecutionView> execution;
  bool cancel_requested = false;
  int64_t updated_at_ms = 0;
  static const domain::Fields<ProgressView>& Table();
};
// The journal's progress of a turn scoped to the canonical turn: the turn key of the session and
// the identity's key, and the timeline's task events under their public task ids.
ProgressView ScopeProgress(const sessionjournal::Progress& progress, std::string_view session_id,
                           const sessionjournal::Identity& identity);
// The public id of a native task: "native_task_" over the session, the host and the native id,
// and for an id that is no runtime's public task id also the identity's session handle and key.
std::string NativeObservedPublicID(std::string_view session_id, std::string_view host_id,
                                   std::string_view native_id,
                                   const sessionjournal::Identity& identity);

// The working-context capture state of a completed turn.
struct ContextCaptureStatus {
  std::string status;
  int64_t revision = 0;
  static const domain::Fields<ContextCaptureStatus>& Table();
};

// The answer of a submission and of a status read.
struct TurnStatus {
  std::optional<ContextCaptureStatus> context_capture;
  Lease receipt;
  std::string status;  // "pending", "accepted", "completed", "ambiguous", ...
  std::optional<AcceptedTurn> turn;
  // The journal's terminal receipt of the turn (an accepted-turn JSON) as stored; empty while
  // none. When set, clients see it as the turn.
  std::string turn_receipt;
  Session session;
  std::optional<Transition> transition;
  std::optional<sessionjournal::Progress> progress;
  // The journal identity the progress is scoped to (with the session's id above).
  sessionjournal::Identity progress_identity;
};

// The JSON forms of a status: the status itself and the reply of a finished turn.
Result<std::string> TurnStatusJSON(const TurnStatus& status);
Result<std::string> TurnResponseJSON(const TurnStatus& status);

// A status with the error it answers with: held outcomes carry both, refusals only the error.
struct SubmitResult {
  TurnStatus status;
  std::optional<errors::Error> error;
};

// What the claim puts into the context of the rest of a preparation, so that in-process services
// it calls can tell a running preparation.
struct TrustedTurnPreparation {
  std::string preparation_id, owner_id, session_id, host_id, idempotency_key, lease_id;
  int64_t generation = 0, ordinal = 0, lease_generation = 0;
};
inline constexpr char kTrustedTurnPreparationKey{};
// The trusted preparation of the context, or nullptr.
const TrustedTurnPreparation* TrustedPreparationOf(const sync::Context& ctx);

// A provider event is journalled only when it passes: no turn generation, no edits and no
// memory activity; then by kind, "phase" (a reason-code phase and nothing else),
// "assistant_delta" (1 to 4096 bytes of text and nothing else), "task_upsert" and
// "task_remove" (a task, one with an id to remove, and nothing else), "usage" (valid usage; no
// text, task or phase) and "provider" (at most one valid activity, a one-line title of at most
// 512 bytes, 0 to 512 files read and edited, observation revision 0 or 1; no text, task or
// phase); kErrInvalidRequest else.
Status ValidateProviderEvent(const ProviderEvent& event);
// A runtime's command catalog as a session shows it: entries with a valid slash-command id and
// "runtime" provenance with native invocation, at most 256, labels cut to 120 bytes and
// descriptions to 240 (scrubbed as public text), skill scopes outside "repo", "user", "local",
// "plugin", "server" and "bundled" cleared; a repeated id is kErrConflict.
Result<std::vector<CatalogEntry>> SanitizeRuntimeCommands(std::vector<CatalogEntry> entries);
// Whether a failure stage may be shown to clients.
bool ShownFailureStage(std::string_view stage);
// The stage a failed turn may show: that of a provider failure of the code that is not
// ambiguous and names a shown stage; empty otherwise.
std::string DeterministicFailureStage(const errors::Error& cause, std::string_view code);

// The assistant texts a receipt keeps: NUL bytes dropped, each trimmed and cut on a character
// boundary, empty ones skipped, at most 24 texts and 64000 bytes in all.
std::vector<std::string> BoundedAssistant(const std::vector<std::string>& texts);

// "completed", "ambiguous", "failed" and "cancelled".
bool TerminalStatus(std::string_view status);

// opaque("rs_", session id, ordinal, "1"): the journal's session handle of a segment.
std::string RuntimeSegmentJournalKey(std::string_view session_id, int64_t ordinal);
// The segment's handles of suffixes 1 up to generation; the first alone for a generation
// below 2 or above kMaxJournalKeyGeneration.
inline constexpr int64_t kMaxJournalKeyGeneration = 10000;
// The phase event of a turn whose session was moved onto a fresh conversation before it ran,
// the runtime no longer holding the one it had.
inline constexpr std::string_view kFreshConversationPhase = "fresh_conversation";
std::vector<std::string> RuntimeSegmentJournalKeys(std::string_view session_id, int64_t ordinal,
                                                   int64_t generation);
// The same list, shared: computed once per session id, ordinal and generation and kept (bounded)
// for the next caller.
std::shared_ptr<const std::vector<std::string>> SharedRuntimeSegmentJournalKeys(
    std::string_view session_id, int64_t ordinal, int64_t generation);

// The request fingerprint: the SHA-256 of the canonical object of the request's significant
// fields; kErrInvalidRequest for an invalid part.
Result<std::string> RequestFingerprint(const TurnRequest& request);

// The model, effort and mode of a request on the capability: its model (else the first) with
// the named or default effort and mode, the speed and ultra mode the model supports;
// "runtime_capability_rejected" (409) when the runtime proved no model, kErrInvalidRequest for
// anything the model does not offer.
Result<Selection> ResolveSelection(std::string_view host_id, const Capability& cap,
                                   const TurnRequest& r);

// The request rules of the host (shape, ids, bounds); kErrInvalidRequest.
Status ValidateTurnRequest(std::string_view host_id, const TurnRequest& request);

// A turn's policy intent is the base policy: exactly schema_version 2, mode "base" and the two
// caps, each null or within its bound, in one JSON object of valid UTF-8 without a repeated key.
// Schema 3 and the retired multi-agent modes answer "rsi_retired" (410).
Status ValidateBasePolicyIntent(std::string_view raw);

// A revision of a session's base agent policy: the intent it hands on (schema_version, mode,
// max_api_cost_micro_usd and max_session_tokens, their values as sent), its key and the runtime
// generation the client saw.
struct AgentPolicyRevision {
  std::string intent;
  std::string idempotency_key;
  int64_t expected_generation = 0;
};
inline constexpr size_t kMaxAgentPolicyBodyBytes = 16384;
inline constexpr int64_t kMaxAPICostMicroUSD = 1000000000000000;
inline constexpr int64_t kMaxSessionTokens = 2000000000;
// The body of PUT …/agent-policy: one object of exactly the six members (a repeated one
// refused), at most 16384 bytes; schema_version 3 is "rsi_retired" (410) before anything else is
// looked at; anything else out of its bounds kErrInvalidRequest.
Result<AgentPolicyRevision> DecodeAgentPolicyRevision(std::string_view body, bool too_large);
// A cap member: null, or an integer above 0 and not above bound.
bool ValidNullablePositive(const canonical::Value& value, int64_t bound);
// The canonical digest of {operation "revise", session_id, intent, expected_generation}.
Result<std::string> PolicyRevisionFingerprint(std::string_view session_id, std::string_view intent,
                                              int64_t expected_generation);

}  // namespace darovidiz::sessionhost::host
