// The session host of one workspace and one agent identity: construction and readiness, the
// runtime leases of its harness hosts with their per-host lifecycle, lease checks and the
// runtime operation bracket, desktop quiescence, the shared turn steps and the debug timings.
// Its other concerns are collaborators it owns, one header each, reached through its accessors:
//   host->Legacy().SubmitLegacy(ctx, "codex", request);
//
//   auto host = host::Host::New(core, journal, provider, options);
//   Result<RuntimeResponse> up = (*host)->Connect(ctx, "codex", /*reuse=*/true);
//   Result<Lease> lease = (*host)->BeginRuntimeOperation("codex");   // ... EndRuntimeOperation
//
// Locks: the per-host lifecycle slot is held across provider calls; the host-state lock never
// is, except by desktop quiescence around the store's pending-work query.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "acp/connection/failure_stage.h"
#include "acp/route/mcp.h"
#include "acp/route/readonly_context.h"
#include "core/contract.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/server.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "platform/sync/runners.h"
#include "platform/sync/waitgroup.h"
#include "runtimepolicy/controller/host_ports.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/context_ports.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/descriptor_port.h"
#include "sessionhost/host/front_goal_ports.h"
#include "sessionhost/host/host_faults.h"
#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/host_ids.h"
#include "sessionhost/host/host_state.h"
#include "sessionhost/host/interactions/questions.h"
#include "sessionhost/host/live_turn.h"
#include "sessionhost/host/models/project_skills.h"
#include "sessionhost/host/options.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/runtime_records.h"
#include "sessionhost/host/startup_marks.h"
#include "sessionhost/host/switch_ports.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host/turns/unrecorded_outcomes.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

class Host final : public StartupMarks {
  using LiveTurn = host::LiveTurn;
  // The tests' way to the asynchronous turn's completion callback, which in-process dispatch
  // gives and Submit does not.
  friend struct AsyncTurnTestPeer;
  // The tests' way to put the host state in the marks a grant or a lease check reads (closed,
  // quiescing, tearing down, activating, a lease or capability changed, no runtime operation).
  friend struct HostStateTestPeer;
  // The tests' way to the native import selections.
  friend struct NativeSelectionTestPeer;
  // The collaborators each own one concern of the host and reach into its state.
  friend class LegacyApi;
  friend class MemoryActivities;
  friend class ModelRefreshes;
  friend class NativeImports;
  friend class NativeSubagents;
  friend class PublicReads;
  friend class TurnInteractions;
  friend class MultiAgentWork;
  friend class TrustedWork;
  friend class RuntimeListings;
  friend class StartupRecovery;
  friend class HistoryReads;
  friend class TurnResets;

 public:
  // Fails with "session host requires Core, runtime store, journal, and provider", an invalid
  // request around "host identity" or "lease TTL exceeds 60 seconds", or the random source's
  // error.
  static Result<std::unique_ptr<Host>> New(core::Service* core, Journal* journal,
                                           Provider* provider, Options options);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const Options& options() const { return options_; }
  // Options.actor.agent_id when set, else the actor id.
  std::string ActorAgentID() const;
  // The host clock as Unix milliseconds.
  int64_t NowMS() const;

  // Readiness of the default host; never fails.
  Readiness ReadinessOf(const sync::Context& ctx);
  // Passes, or fails with the attestation faults.
  Status PreflightAttestation(const sync::Context& ctx, std::string_view host_id);
  void SetStartupPending(std::string_view host_id, bool pending) override;
  bool StartupPendingWithoutLease(std::string_view host_id);
  // Whether session MCP can be served: not when the provider requires it and no descriptor
  // factory is configured.
  bool SessionMCPAvailable() const;

  // The start-up coordinator's measures: the runtime against lease (expiry not considered), and
  // fn run under the host's lifecycle lock only while its runtime is proved absent (else the
  // teardown-uncertain fault), so no runtime of the host can start meanwhile.
  StartupLeaseVerdict StartupLeaseState(std::string_view host_id, const Lease& lease);
  Status StartupWithAbsentRuntime(const sync::Context& ctx, std::string_view host_id,
                                  const std::function<Status()>& fn);

  // The lifecycle of a harness host's runtime.
  Result<RuntimeResponse> Connect(const sync::Context& ctx, std::string_view host_id,
                                  bool idempotent);
  Result<RuntimeResponse> EnsureConnected(const sync::Context& ctx, std::string_view host_id);
  Result<RuntimeResponse> ConnectTrusted(const sync::Context& ctx, std::string_view host_id);
  // An empty lease id with generation 0: whatever lease is current.
  Result<RuntimeResponse> RefreshRuntimeLease(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view lease_id, int64_t generation);
  Result<DisconnectedResponse> Disconnect(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view lease_id, int64_t generation);
  // Ends, the way Disconnect does, the runtime of each harness host whose lease expired at
  // least grace ago while nothing holds it: no live turn on that host, no runtime operation on
  // it, no turn preparation, and the host neither closed, quiescing, starting up, activating nor
  // tearing it down. A stop that is not confirmed leaves the teardown mark and the lease, as a
  // failed Disconnect does. The hosts whose runtime it ended. The host's sweeper (see
  // Options::lapsed_runtime_grace) calls it; so can a caller of its own.
  std::vector<std::string> EndLapsedRuntimes(std::chrono::nanoseconds grace);
  // The lease a refresh may renew, or a fault.
  Result<Lease> RuntimeObservationLease(std::string_view host_id, std::string_view lease_id,
                                        int64_t generation);
  // The lease of trusted in-process work (expiry not checked).
  Result<Lease> InternalLease(const sync::Context& ctx, std::string_view host_id);
  // Whether a private MCP grant (host, session, runtime generation, lease) still belongs to the
  // live runtime of its session: the ids well formed, the Core session readable, the runtime
  // session at the grant's generation ("runtime_generation_stale" otherwise), its active (else
  // pending) segment on the grant's host at that generation, and the host's current lease the
  // grant's and unexpired. Answers the session's forced-interruption record, if any.
  Result<std::optional<ForcedInterruption>> VerifyPrivateMCPGrant(const sync::Context& ctx,
                                                                  std::string_view host_id,
                                                                  std::string_view session_id,
                                                                  int64_t generation,
                                                                  std::string_view lease_id);
  // The project skill of the id recorded for the host at connect or lease refresh, when its
  // content digest is exactly content_sha256 (else kErrNotFound), with the current lease (its
  // faults returned); kErrInvalidRequest for a malformed id or a digest not 64 long.
  Result<ProjectSkillRead> ReadProjectSkill(std::string_view host_id, std::string_view skill_id,
                                            std::string_view content_sha256);
  // The skill catalog recorded for the host at connect or lease refresh (empty when none).
  std::vector<CatalogEntry> SkillCatalog(std::string_view host_id);
  // The provider's bundle attestation status of the host; none when it cannot report one.
  std::optional<std::string> AttestationOf(std::string_view host_id);
  // The capability recorded for a connected host, or "runtime_lease_required".
  Result<Capability> CapabilityOf(std::string_view host_id);

  // Lease checks and the runtime operation bracket.
  Result<Lease> CurrentLease(std::string_view host_id);
  Result<Lease> ValidateLease(std::string_view host_id, std::string_view lease_id,
                              int64_t generation);
  // The host's lease named exactly by id and generation, expired or not: 503 when the host is
  // closed, "runtime_teardown_uncertain" while it is torn down, else "runtime_lease_mismatch".
  Result<Lease> RetainedLease(std::string_view host_id, std::string_view lease_id,
                              int64_t generation);
  // Each success must be matched by exactly one EndRuntimeOperation on every path.
  Result<Lease> BeginRuntimeOperation(std::string_view host_id);
  void EndRuntimeOperation(std::string_view host_id);

  // Desktop quiescence.
  Status BeginDesktopQuiescence(const sync::Context& ctx);
  Status AbortDesktopQuiescence(const sync::Context& ctx);

  // Shared turn steps.
  // The session's reset lock: taken shared by turn preparation and front-goal settlement,
  // exclusively by cancels, reconnects and forced resets.
  std::shared_ptr<std::shared_mutex> ResetLock(std::string_view session_id);
  // Whether the store records a forced interruption of the session's turn of key (true also
  // when that cannot be read; false when the store records none at all).
  bool TurnForced(const sync::Context& ctx, std::string_view session_id, std::string_view key);
  // The turn's journal entry found across the handles of the session's segments, with its
  // identity; kErrNotFound when none, kErrConflict when two.
  Result<std::pair<sessionjournal::Entry, sessionjournal::Identity>> FindJournal(
      const sync::Context& ctx, std::string_view idempotency_key, const Session& session);
  // The journal identity of a turn on the segment at ordinal.
  sessionjournal::Identity JournalIdentityOf(std::string_view host_id, std::string_view session_id,
                                             int64_t ordinal, std::string_view key,
                                             std::string_view fingerprint) const;
  // A fresh preparation owner id from the host's id generator.
  Result<std::string> DrawOwnerID();
  Result<core::SessionReceipt> CoreSession(const sync::Context& ctx, std::string_view session_id);
  // Whether a turn of the Core session first reserves from the usage budget (a cap of its policy,
  // or the budget port's rule).
  bool NeedsBudget(const core::SessionReceipt& core_session) const;
  Status ReleaseBudgetPreparation(const sync::Context& ctx, std::string_view reason,
                                  const runtimepolicy::controller::BudgetPreparedTurn& reservation);
  Result<Session> ActivateObservedProvider(const sync::Context& ctx, std::string_view session_id,
                                           int64_t ordinal, int64_t expected_generation,
                                           std::string_view operation_id,
                                           std::string_view provider_handle);

  // Debug timing spans; with timings off they cost one interface query.
  sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view host_id,
                                 std::string_view session_id, std::string_view idempotency_key);
  platform::time::Instant DebugStageStart();
  void DebugStage(const sync::Context& ctx, std::string_view stage, platform::time::Instant start,
                  const std::optional<errors::Error>& err);
  void DebugStageCounts(const sync::Context& ctx, std::string_view stage,
                        platform::time::Instant start, const std::map<std::string, int64_t>& counts,
                        const std::optional<errors::Error>& err);

  // Fills request's selection (model, effort, mode, speed, fast, ultracode, context window) with
  // the one recorded for the session's pending (else active) segment, which must be on host_id:
  // a child's result delivered into its parent runs as the parent's own last turn did. No
  // recorded selection: the fault "recipient_selection_unavailable" (409).
  Status InheritMessageSelection(const sync::Context& ctx, std::string_view session_id,
                                 std::string_view host_id, TurnRequest& request);

  // Sets the session's Grok requested mode as the provider reads it back (when it offers to).
  void ShowGrokRequestedMode(Session& session);

  // The one entry of a prompt turn: prepares it and runs it, or (async) starts it in a task of
  // its own and answers "pending" at once. A held outcome answers the turn's progress with
  // the error (for an async submission that is unresolved or still preparing, without).
  SubmitResult Submit(const sync::Context& ctx, std::string_view host_id,
                      std::string_view session_id, TurnRequest request, bool async);
  // The status of a turn by its key, from the journal or its running preparation; the
  // progress holds the events after cursor.
  Result<TurnStatus> Progress(const sync::Context& ctx, std::string_view session_id,
                              std::string_view idempotency_key, int64_t cursor);
  // The journal's change notices of its turns (keyed by TurnChangeKey of a status's
  // progress_identity), or none.
  const platform::sync::Changes* TurnChanges() const {
    return journal_ == nullptr ? nullptr : journal_->TurnChanges();
  }
  // The front-goal rejection recorded for the turn of that key, as its JSON object;
  // kErrNotFound when there is none (also without a front-goal admission).
  Result<std::string> ReadFrontGoalRejection(const sync::Context& ctx, std::string_view host_id,
                                             std::string_view session_id,
                                             std::string_view idempotency_key);
  // The status of exactly this request when the session already recorded it (its journal
  // entry, else its turn preparation); kErrNotFound when neither holds it, kErrConflict when
  // the key holds another request. Writes nothing.
  Result<TurnStatus> RecordedTurnStatus(const sync::Context& ctx, std::string_view host_id,
                                        std::string_view session_id, const TurnRequest& request);
  // The current lease of a host, or a receipt holding only the identity and the host id.
  Lease ReceiptFor(std::string_view host_id);

  // Whether the provider offers interactions at all.
  bool InteractionsOffered() { return Offers<InteractionProvider>(provider_) != nullptr; }
  // The provider's optional capability I, or nullptr.
  template <class I>
  I* Offered() {
    return Offers<I>(provider_);
  }

  // The question bridge of the questions route, or nullptr.
  QuestionBridge* Questions() const { return options_.question_bridge; }

  // Closes the host: refuses new work, cancels live turns and preparations, closes the provider
  // once runtime operations have drained (or after 100 ms) and waits for the operations. The
  // caller waits at most 5 s (less when ctx ends first) and then gets the context's error while
  // the shutdown goes on; a later Close joins a running or successful attempt and replaces a
  // failed one.
  Status Close(const sync::Context& ctx);
  // Waits for the current shutdown attempt (its result, or ctx's error);
  // kErrShutdownNotStarted before the first Close.
  Status WaitShutdown(const sync::Context& ctx);
  bool Closed();
  // The owner id of this process's switch-target preparations.
  const std::string& TargetPreparationOwner() const { return target_preparation_owner_; }
  // Ended once Close begins; work that must stop with the host waits on it.
  sync::Context ClosingContext() const { return closing_.ctx; }
  // The MCP servers a turn of the request would be given on a host of that capability: the
  // private server (validated) and the external ones, or on a basic harness its own set.
  Result<std::vector<acp::MCPServerStdio>> SessionMCPServers(const sync::Context& ctx,
                                                             const MCPDescriptorRequest& request,
                                                             const Capability& capability);

  // For tests and diagnostics: the Close calls waiting for the shutdown attempt, the stored
  // generation, the teardown mark, the operation count.
  int ShutdownWaiters();
  int64_t GenerationOf(std::string_view host_id);
  bool TearingDown(std::string_view host_id);
  int64_t RuntimeOps(std::string_view host_id);
  // How many callers hold or wait for the host's lifecycle slot; 0 when it has none.
  int LifecycleHolders(std::string_view host_id);
  std::optional<CatalogObservationState> CatalogObservationOf(std::string_view host_id);
  // The diagnostics of the host's runtime for a session of the Core, under exactly the host's
  // current unexpired lease: kErrInvalidRequest for malformed ids, the Core's error, 503
  // "runtime_unavailable" while the host is out of service, "runtime_lease_mismatch" or
  // "runtime_lease_expired" for another or an expired lease.
  Result<RuntimeDiagnostics> ReadRuntimeDiagnostics(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view lease_id, int64_t generation);
  // The done signal of the turn registered live under turn_id (closed at its clean-up), or
  // none while no turn is.
  std::optional<sync::Context> LiveTurnDone(std::string_view turn_id);
  // The memory origin of the turn registered live under turn_id, or none.
  using LiveMemoryOrigin = host::LiveMemoryOrigin;
  std::optional<LiveMemoryOrigin> LiveTurnMemoryOrigin(std::string_view turn_id);

  // The multi-agent service, or nullptr.
  MultiAgentService* MultiAgent() const { return options_.multi_agent; }
  // The most children a parent's multi-agent work looks at.
  static constexpr size_t kMaxChildSessions = 256;

  // The host's collaborators, one concern each (each in the header of its name).
  LegacyApi& Legacy() { return *legacy_api_; }
  MemoryActivities& MemoryActivity() { return *memory_activities_; }
  ModelRefreshes& ModelRefresh() { return *model_refreshes_; }
  NativeImports& NativeImport() { return *native_imports_; }
  NativeSubagents& NativeSubagent() { return *native_subagents_; }
  PublicReads& PublicRead() { return *public_reads_; }
  TurnInteractions& Interactions() { return *interactions_; }
  MultiAgentWork& Agents() { return *multi_agent_work_; }
  TrustedWork& Trusted() { return *trusted_work_; }
  RuntimeListings& RuntimeListing() { return *runtime_listings_; }
  StartupRecovery& Recovery() { return *recovery_; }
  HistoryReads& History() { return *history_reads_; }
  TurnResets& Resets() { return *turn_resets_; }

 private:
  using LifecycleSlot = HostLifecycleSlot;
  // Ends one runtime operation of a host when it goes, unless it was handed over to whoever ends
  // it instead (the turn task, DispatchTrusted).
  struct RuntimeOperationHold {
    Host* host;
    std::string host_id;
    bool handed_over = false;
    ~RuntimeOperationHold() {
      if (!handed_over) host->EndRuntimeOperation(host_id);
    }
  };
  // Binds the runtime's native thread and turn ids to the live turn once, while it still runs
  // on the session's generation with its memory active; a refused binding changes nothing.
  void BindNativeMemoryOrigin(const sync::Context& turn_ctx, const std::string& turn_id,
                              const std::shared_ptr<LiveTurn>& live, std::string_view session_id,
                              int64_t generation, const std::string& thread_id,
                              const std::string& native_turn_id);
  // Fences the live turn's memory after the runtime reported a second, different origin.
  void FenceNativeMemoryOrigin(const std::string& turn_id, const std::shared_ptr<LiveTurn>& live);
  // Arms request with the turn's edit scope and callbacks when the runtime reports structured
  // edits and the turn still runs; otherwise leaves it without them.
  void BeginOwnedEdits(const sync::Context& ctx, const std::string& turn_id,
                       const std::shared_ptr<LiveTurn>& live, const PreparedTurn& turn,
                       ProviderRequest& request);
  using State = HostState;

  Host(core::Service* core, Journal* journal, Provider* provider, Options options);
  // Marks the host closed and cancels every live turn and running preparation.
  void CancelTurns();

  struct PrepareResult;
  struct PrepState;
  PrepareResult PrepareSteps(PrepState& p, std::string_view host_id, std::string_view session_id,
                             const Lease& lease, TurnRequest request);
  // A collision's named turn, told as running while the host holds it live (the refusal then
  // says to wait for it or cancel it); the error unchanged otherwise.
  errors::Error NameRunningTurn(const errors::Error& collision);
  PrepareResult RejectPreparationCollision(const sync::Context& ctx, std::string_view host_id,
                                           std::string_view session_id,
                                           std::string_view fingerprint, const TurnRequest& request,
                                           const std::optional<Session>& session,
                                           const core::SessionReceipt& core_session,
                                           const errors::Error& claim_error);
  // The rejection replay of a turn: "front_goal_admission_rejected" for a turn whose claim was
  // rejected and settled, kErrAmbiguous for a rejection row whose record does not confirm,
  // kErrConflict for a row of the key with another host or fingerprint; nothing without one.
  Status ReplayFrontGoalRejection(const sync::Context& ctx, std::string_view host_id,
                                  std::string_view session_id, std::string_view key,
                                  std::string_view fingerprint);
  // A requested skill must be the first catalog entry of its id (a project skill with the
  // stored context the request quotes, or a native runtime skill); a requested command must be
  // one of the session's runtime commands, else the "native_command_unavailable" fault.
  Status ValidateCatalogSelection(const sync::Context& ctx, std::string_view host_id,
                                  std::string_view session_id, const TurnRequest& request);
  // Every selected native connection (id and kind) is listed by the session's runtime, else
  // kErrInvalidRequest; a listing error is returned.
  Status ValidateNativeConnectionSelection(const sync::Context& ctx, std::string_view host_id,
                                           std::string_view session_id, const TurnRequest& request);
  // The provider's check of the route against the turn's computer-use intents, when it offers
  // one; a Codex turn with a route resolver is checked by the preparation instead.
  Status ValidateComputerUseRoute(const sync::Context& ctx, std::string_view host_id,
                                  std::string_view session_id, const TurnRequest& request);
  // The MCP servers of a turn and the role its private server was verified for: on a full
  // harness the private server and the external ones; on a basic one the private server of a
  // link bridge alone, else the external servers and the computer and interaction brokers.
  Result<std::vector<acp::MCPServerStdio>> TurnMCPServers(const sync::Context& ctx,
                                                          const MCPDescriptorRequest& request,
                                                          const Capability& capability,
                                                          SessionMCPRole& role);
  Result<std::vector<acp::MCPServerStdio>> AttachBasicThirdPartyMCP(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id, bool stdio,
      const core::SessionReceipt& core);
  // The link-mode rules of the private server, whose identity arguments must name the Core
  // session's own session, workspace and agent and the host's workspace root.
  Status ValidateVantorelLinkMCP(const acp::MCPServerStdio& descriptor,
                                 const MCPDescriptorRequest& request);
  // A link bridge carries only ordinary work of an owned Base root session on a basic route
  // with the private server; else "vantorel_link_scope_unsupported" (409). Core read errors
  // are returned.
  Status ValidateVantorelLinkAdmission(const sync::Context& ctx, std::string_view session_id,
                                       const core::SessionReceipt& core,
                                       const std::optional<Session>& session,
                                       const TurnRequest& request, const Capability& capability);
  // The session's working-context projection as the Core reads it; an empty projection (no
  // scope) when the Core cannot read session contexts.
  Result<core::SessionContextProjection> SessionContextProjection(const sync::Context& ctx,
                                                                  std::string_view session_id);
  // Passes a turn without a front-goal start or check; otherwise the front-goal scope's source
  // check, or "front_goal_scope_changed" without one.
  Status ValidateFrontGoalSourceScope(const sync::Context& ctx, std::string_view session_id,
                                      const Lease& lease, const TurnRequest& request);
  // The context-capture decision of an admitted turn.
  ContextCaptureAdmission FreezeContextCapture(const sync::Context& ctx,
                                               std::string_view session_id,
                                               const TurnRequest& request);
  PrepareResult Prepare(const sync::Context& ctx, std::string_view host_id,
                        std::string_view session_id, const Lease& lease, TurnRequest request);
  SubmitResult Execute(const sync::Context& ctx, const Lease& lease, PreparedTurn& turn);
  // Starts the turn task and its clean-up watcher; false when the host is closed. on_complete,
  // when given, is called by the turn task with execute's error and status, before the task
  // ends its runtime operation.
  using TurnCompletion =
      std::function<void(const std::optional<errors::Error>&, const TurnStatus&)>;
  bool StartAsyncTurn(const sync::Context& ctx, TurnCompletion on_complete, const Lease& lease,
                      PreparedTurn turn);
  // Submit, with a completion callback for an asynchronous turn it starts.
  SubmitResult SubmitWith(const sync::Context& ctx, std::string_view host_id,
                          std::string_view session_id, TurnRequest request, bool async,
                          TurnCompletion on_complete);
  TurnStatus StatusFromEntry(const sync::Context& ctx, const Lease& lease,
                             const PreparedTurn& turn);
  // Both are called with the session's reset lock held for reading (reset, when given, is
  // that hold: it is let go around the budget call). A hold at_stop is the daemon's own stop's.
  SubmitResult HoldAmbiguous(const sync::Context& ctx, std::string_view reason,
                             const errors::Error& err, const Lease& lease, PreparedTurn& turn,
                             std::shared_lock<std::shared_mutex>* reset = nullptr,
                             bool at_stop = false);
  // A turn whose native session is gone (native_gone: its agent process went away with it) also
  // moves the session onto a fresh native conversation once its admission is released and
  // before its failure is recorded, so the turn's end is never seen at the old generation.
  // A turn whose outcome the store refused for want of space ends in memory, failed with
  // "progress_persistence_failed" (or with the failed receipt it was given), and its writes are
  // kept for the retrier: the answer carries the failed turn and the cause.
  SubmitResult EndUnrecorded(const sync::Context& ctx, const Lease& lease, PreparedTurn& turn,
                             const errors::Error& cause, const AcceptedTurn* failed = nullptr,
                             std::string_view failed_receipt = {},
                             std::optional<UnrecordedBudget> budget = std::nullopt);
  // One try of an unrecorded outcome's writes: the end of its budget reservation, the terminal
  // phase and receipt into the journal, then the admission's release.
  UnrecordedOutcomes::Written WriteUnrecorded(UnrecordedOutcome& o);
  // The status of a turn read from the journal, with a kept unrecorded outcome in place of an
  // entry the store could not close.
  void OverlayUnrecorded(std::string_view turn_id, TurnStatus& s);
  SubmitResult CompleteDeterministicFailure(const sync::Context& ctx, std::string_view code,
                                            const errors::Error& cause, const Lease& lease,
                                            PreparedTurn& turn,
                                            std::shared_lock<std::shared_mutex>* reset,
                                            bool native_gone = false);
  void ReplaceGoneNativeSession(const sync::Context& ctx, PreparedTurn& turn,
                                std::shared_lock<std::shared_mutex>* reset);
  SubmitResult ExecuteSteps(const sync::Context& ctx, const Lease& lease, PreparedTurn& turn);
  AcceptedTurn AcceptedTurnOf(const PreparedTurn& turn, const ProviderOutcome& outcome);
  // Brings a cancelled preparation to its end: the journal holds the turn as interrupted and the
  // preparation row is finished; kErrConflict when the journal shows the runtime took the turn.
  Status SettleCancelledPreparation(const sync::Context& ctx, const TurnPreparation& preparation);
  // Records the cancel of the turn in its journal entry and, under the state lock, stops the
  // live turn's memory and computer activity and its edit verification.
  Status RequestMemoryFencedCancel(const sync::Context& ctx, const std::string& turn_id,
                                   const sessionjournal::Identity& identity);
  TurnStatus ScopedStatus(const sync::Context& ctx, const Lease& lease, const PreparedTurn& turn,
                          std::string status);
  // The ended turn's phase (its outcome status) and, when its execution was timed, the terminal
  // execution timing, as journal events.
  Status RecordTerminalTiming(const sync::Context& ctx, std::string_view status,
                              const PreparedTurn& turn);
  // FindJournal that also reads the found turn's progress after progress_cursor in the same
  // journal read, into progress (left empty when the journal did not read it).
  Result<std::pair<sessionjournal::Entry, sessionjournal::Identity>> FindJournal(
      const sync::Context& ctx, std::string_view idempotency_key, const Session& session,
      std::optional<int64_t> progress_cursor,
      std::optional<Result<sessionjournal::Progress>>* progress);
  // The receipt of a turn refused while it was prepared, failed for the reason classification.
  std::string FailedReceipt(const PreparedTurn& turn, std::string_view classification);
  // Waits (bounded by ctx) for the session's other live turns on the segment whose outcome is
  // recorded to finish: such a turn still captures its working context and lets its admission
  // go after a read has reported it completed.
  void AwaitFinishingTurns(const sync::Context& ctx, std::string_view session_id, int64_t ordinal,
                           std::string_view key);

  // Records models as the host's catalog observation under lease; the caller holds the state
  // lock exclusively.
  void RecordCatalogObservationLocked(const std::vector<ModelCapability>& models,
                                      std::string_view source, int64_t observed_at_ms,
                                      const Lease& lease);

  // Locks the host's lifecycle slot; the returned function unlocks it.
  std::function<void()> LockRuntimeLifecycle(std::string_view host_id);
  // The same without waiting: an empty function when another holds the slot.
  std::function<void()> TryLockRuntimeLifecycle(std::string_view host_id);
  // Unlocks the held slot of key and forgets it once its last holder has gone.
  std::function<void()> SlotRelease(std::shared_ptr<LifecycleSlot> slot, std::string key);
  Result<RuntimeResponse> ConnectImpl(const sync::Context& ctx, std::string_view host_id,
                                      bool reuse, bool trusted, bool retry_attestation);
  errors::Error ActivationCleanup(const sync::Context& ctx, std::string_view host_id,
                                  bool was_connected, errors::Error failure);
  Status StopRuntime(const sync::Context& ctx, ProviderRuntimeDisconnector* disconnector,
                     std::string_view host_id);
  // Forgets the host's lease, capability and catalogues and its teardown mark once its runtime
  // is stopped, and moves its generation past the retired lease's; the new generation. The
  // caller holds the state lock exclusively.
  int64_t RetireRuntimeLocked(const std::string& host_id, int64_t retired_generation);
  // Whether the lease of host_id has stayed expired for grace_ms at now with nothing holding its
  // runtime (EndLapsedRuntimes); the caller holds the state lock.
  bool LapsedAndUnusedLocked(const std::string& host_id, const Lease& lease, int64_t now_ms,
                             int64_t grace_ms) const;
  // Starts the sweeper of lapsed runtimes when the options ask for one.
  void StartLapsedSweeper();
  // Ends the sweeper and joins its thread; a second call does nothing.
  void StopLapsedSweeper();
  errors::Error MissingRuntimeLease(std::string_view host_id);
  RuntimeResponse BuildRuntimeResponse(const sync::Context& ctx, const Lease& lease,
                                       const Capability& capability);
  Result<Lease> InternalLeaseLocked(const sync::Context& ctx, std::string_view host_id);
  Result<std::string> DrawID();
  Lease NewLease(std::string_view host_id, std::string lease_id, int64_t now_ms) const;

  core::Service* core_;
  Journal* journal_;
  Provider* provider_;
  RuntimeStore* store_;
  Options options_;
  platform::time::SystemClock system_clock_;
  std::string target_preparation_owner_;
  State state_;
  std::mutex lifecycle_mu_;
  std::map<std::string, std::shared_ptr<LifecycleSlot>, std::less<>> lifecycle_slots_;
  using ShutdownAttempt = HostShutdownAttempt;
  void FinishShutdown(const std::shared_ptr<ShutdownAttempt>& attempt);
  Status AwaitShutdown(const sync::Context& ctx, const std::shared_ptr<ShutdownAttempt>& attempt);
  std::shared_ptr<ShutdownAttempt> shutdown_;
  std::vector<std::shared_ptr<ShutdownAttempt>> finished_attempts_;
  std::mutex waiters_mu_;
  int shutdown_waiters_ = 0;
  // Closed (cancelled) by Close: the watchers of asynchronous turns wait on it.
  sync::WithCancelResult closing_;
  // The sweeper of lapsed runtimes, running while the host is open; its own stop signal ends it
  // from Close (before the provider closes) or the destructor, whichever comes first.
  std::mutex sweeper_mu_;
  sync::WithCancelResult sweeper_stop_;
  std::thread sweeper_;
  std::mutex reset_locks_mu_;
  // Session id: its reset lock while anyone holds it.
  std::map<std::string, std::weak_ptr<std::shared_mutex>, std::less<>> reset_locks_;
  std::unique_ptr<LegacyApi> legacy_api_;
  std::unique_ptr<MemoryActivities> memory_activities_;
  std::unique_ptr<ModelRefreshes> model_refreshes_;
  std::unique_ptr<NativeImports> native_imports_;
  std::unique_ptr<NativeSubagents> native_subagents_;
  std::unique_ptr<PublicReads> public_reads_;
  std::unique_ptr<TurnInteractions> interactions_;
  std::unique_ptr<MultiAgentWork> multi_agent_work_;
  std::unique_ptr<TrustedWork> trusted_work_;
  std::unique_ptr<RuntimeListings> runtime_listings_;
  std::unique_ptr<StartupRecovery> recovery_;
  std::unique_ptr<HistoryReads> history_reads_;
  std::unique_ptr<TurnResets> turn_resets_;
  // Turns that ended while the store refused writes for want of space; declared after all it
  // writes through, so its retrier is joined before any of that goes.
  std::unique_ptr<UnrecordedOutcomes> unrecorded_;
  // The threads asynchronous turns run on, one turn each; declared last, so that every turn's
  // thread is joined (the destructor has waited for the turns to end) before anything goes.
  std::unique_ptr<sync::Runners> turn_runners_;
};

}  // namespace darovidiz::sessionhost::host
