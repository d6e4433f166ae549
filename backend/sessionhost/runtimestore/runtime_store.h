// The session host's runtime store: one SQLite file, session-runtime.db, in the daemon's
// runtime directory, holding each canonical session's segments and generation, the one turn
// preparation and the one admitted turn of each session, policy-revision fences and their
// history, harness-switch transitions and handoffs, dispatch selections, forced interruptions,
// reconnect operations, and the rows that goal continuity, harness switches and imports write.
//
// The file is opened with one connection (every statement of the daemon's tasks on it runs one
// after another), foreign keys on, write-ahead logging with synchronous FULL, and every
// transaction begins IMMEDIATE, so two writers, also in two processes, never interleave their
// read-check-write steps (a writer of another process waits up to the busy time-out).
//
// Every operation checks its arguments first (kErrInvalidRequest, unwrapped), reads the clock
// once, runs one immediate transaction that reads, checks and writes, and commits; a refusal
// writes nothing. Operations that change a session state the generation they expect and are
// refused with kErrConflict when the stored one differs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "sessionhost/runtimestore/native_imports.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;
namespace sql = platform::sql;
using errors::Result;
using errors::Status;
using Context = platform::sync::Context;
using StoreClock = std::function<platform::time::Instant()>;

// The file name of the runtime store in the runtime directory.
inline constexpr std::string_view kRuntimeStoreFileName = "session-runtime.db";
// The schema version every successful open leaves in the file.
inline constexpr std::string_view kRuntimeSchemaVersion = "15";
// The busy time-out given to a time-out of 0 or below, in milliseconds.
inline constexpr int64_t kDefaultRuntimeBusyTimeoutMillis = 5000;
// The newest policy-revision history rows kept, across all sessions.
inline constexpr int64_t kPolicyRevisionHistoryCap = 4096;

// A file that still holds the predecessor runtime's tables.
inline const errors::Error kErrPredecessorRuntimeState =
    errors::Error("Python runtime segment state requires explicit import");
// The refusals of the predecessor runtime's one-time import (ImportPythonRuntime).
inline const errors::Error kErrPythonRuntimeSameStore =
    errors::Error("Python runtime source and the runtime store must be different files");
inline const errors::Error kErrPythonRuntimePathRelative =
    errors::Error("Python runtime source path must be absolute");
inline const errors::Error kErrPythonRuntimeIndirect =
    errors::Error("Python runtime source is indirect or not regular");
inline const errors::Error kErrPythonRuntimeIndirection =
    errors::Error("Python runtime source contains indirection");
inline const errors::Error kErrPythonRuntimePartial =
    errors::Error("Python runtime state is partial");
inline const errors::Error kErrPythonSegmentSchema =
    errors::Error("unsupported Python runtime segment schema");
inline const errors::Error kErrPythonHandoffSchema =
    errors::Error("unsupported Python handoff schema");
inline const errors::Error kErrPythonHandoffHashMismatch =
    errors::Error("Python handoff content hash mismatch");
inline const errors::Error kErrPythonRuntimeStoreNotEmpty =
    errors::Error("runtime store is not empty; the Python runtime import is refused");
inline const errors::Error kErrPythonTransitionHost =
    errors::Error("Python transition references an unregistered host");
inline const errors::Error kErrPythonAdmissionHost =
    errors::Error("Python turn admission references an unregistered host");
inline const errors::Error kErrPythonHandoffMap =
    errors::Error("Python handoff workspace map is invalid");
inline const errors::Error kErrPythonImportCount =
    errors::Error("Python runtime import count verification failed");
inline const errors::Error kErrPythonRuntimeSourceChanged =
    errors::Error("Python runtime source changed during import");

// What the predecessor runtime's two files held, as read: nothing but present false when
// neither exists. It is also the import's record in the store's metadata.
struct PythonRuntimeInspection {
  bool present = false;
  int64_t segment_schema = 0;
  int64_t handoff_schema = 0;
  int64_t sessions = 0;
  int64_t segments = 0;
  int64_t operations = 0;
  int64_t transitions = 0;
  int64_t admissions = 0;
  int64_t handoffs = 0;
  std::string source_digest;  // lowercase hex SHA-256 of the rows read
};

struct PythonRuntimeImport {
  PythonRuntimeInspection inspection;
  bool already_imported = false;  // the same source was imported by an earlier start
  // An earlier start imported another source (its digest recorded_digest); nothing was written.
  bool source_changed = false;
  std::string recorded_digest;
  // Source rows left out of the import: segments whose provider handle does not match the
  // store's handle pattern, operations whose request host is not registered.
  int64_t skipped_segments = 0;
  int64_t skipped_operations = 0;
};

// For tests: called once the import has committed, before the source is read again.
struct PythonRuntimeImportOptions {
  std::function<void()> after_commit;
};

// The store clock gave the zero time.
inline const errors::Error kErrZeroClock = errors::Error("runtime store clock returned zero");
// A schema version this store does not know; the error's text names the stored value.
inline const errors::Error kErrUnsupportedSchema =
    errors::Error("unsupported runtime store schema");

// The prefix followed by the lower-case hex SHA-256 of the parts joined by single NUL bytes.
std::string Opaque(std::string_view prefix, std::initializer_list<std::string_view> parts);

// The host's view of its runtime store: the operations every store offers.
class RuntimeStore {
 public:
  virtual ~RuntimeStore() = default;
  virtual Result<Session> Activate(const Context& ctx, const ActivateRequest& request) = 0;
  virtual Result<TurnAdmission> AdmitTurn(const Context& ctx,
                                          const TurnAdmissionRequest& request) = 0;
  virtual Result<Session> Ensure(const Context& ctx, std::string_view session_id,
                                 std::string_view host_id, std::string_view operation_id) = 0;
  virtual Result<Session> FailPreparing(const Context& ctx, const FailSegmentRequest& request) = 0;
  virtual Result<Session> Get(const Context& ctx, std::string_view session_id) = 0;
  // The session's newest transition (for an empty id) or the named one; none when the newest
  // was acknowledged and its display time has passed.
  // Moves a verifying transition of this version, with a handoff, to acknowledged (shown for
  // 1800 ms more) and its delivered handoff to acknowledged; returns the transition. No such
  // transition: kErrNotFound; another version or stage, or no handoff: kErrConflict.
  virtual Result<Transition> AcknowledgeSwitch(const Context& ctx, std::string_view transition_id,
                                               int64_t version) = 0;
  virtual Result<std::optional<Transition>> GetTransition(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view transition_id) = 0;
  virtual Result<std::string> ProviderHandle(const Context& ctx, std::string_view session_id,
                                             int64_t generation) = 0;
  // Releases, at start-up, the admissions for which keep answers false; gives those actually
  // released, oldest first.
  virtual Result<std::vector<TurnAdmission>> RecoverTurnAdmissions(
      const Context& ctx, const std::function<bool(const TurnAdmission&)>& keep) = 0;
  virtual Status ReleaseTurn(const Context& ctx, std::string_view session_id,
                             std::string_view admission_id) = 0;
};

// Turn preparations: the optional capability the host asks its store for.
class TurnPreparationStore {
 public:
  virtual ~TurnPreparationStore() = default;
  // On kErrPreparationRunning the running preparation comes with the error (see
  // SQLiteRuntimeStore::BeginTurnPreparation).
  virtual Result<sessionhost::TurnPreparation> BeginTurnPreparation(
      const Context& ctx, const BeginPreparationRequest& request,
      sessionhost::TurnPreparation* running = nullptr) = 0;
  virtual Result<sessionhost::TurnPreparation> CancelTurnPreparation(
      const Context& ctx, std::string_view session_id, std::string_view host_id,
      std::string_view idempotency_key, int64_t generation) = 0;
  virtual Status FinishTurnPreparation(const Context& ctx, std::string_view preparation_id) = 0;
  virtual Status MarkTurnDispatching(const Context& ctx, std::string_view session_id,
                                     std::string_view admission_id) = 0;
  virtual Result<std::vector<sessionhost::TurnPreparation>> RecoverTurnPreparations(
      const Context& ctx) = 0;
  virtual Status RetryTurnPreparation(const Context& ctx, std::string_view preparation_id,
                                      std::string_view owner_id, std::string_view reason_code) = 0;
  virtual Result<TurnAdmission> TransferTurnPreparation(
      const Context& ctx, const sessionhost::TurnPreparation& preparation,
      std::string_view owner_id, const TurnAdmissionRequest& request) = 0;
  virtual Result<std::string> TurnDispatchState(const Context& ctx, std::string_view session_id,
                                                std::string_view admission_id) = 0;
  virtual Result<sessionhost::TurnPreparation> TurnPreparation(
      const Context& ctx, std::string_view session_id, std::string_view idempotency_key) = 0;
};

// The switch-target preparations of harness switches as start-up recovery ends them: the
// optional capability the host asks its store for when no switch targets are given.
// Optional capability: the rejection rows of front-goal claims the host refused for good, one per
// turn key; a row outlives its runtime session.
class FrontGoalRejectionStore {
 public:
  virtual ~FrontGoalRejectionStore() = default;
  // The settled flag of the turn key's row (0 reserved, 1 settled), -1 without a row;
  // kErrConflict for a row of that key with another host or fingerprint.
  virtual Result<int64_t> FrontGoalRejectionFence(const Context& ctx, std::string_view session_id,
                                                  std::string_view host_id,
                                                  std::string_view turn_key,
                                                  std::string_view fingerprint) = 0;
  // Writes the key's reserved row while the key's preparation, if any, is exactly the given
  // running one and its admission, if any, the prepared admission of this request. No
  // preparation given, or another admission: kErrAmbiguous; another preparation: kErrConflict;
  // a row already there: the insert's error. A refusal writes nothing.
  virtual Status ReserveFrontGoalRejection(const Context& ctx, std::string_view session_id,
                                           std::string_view host_id, std::string_view turn_key,
                                           std::string_view fingerprint,
                                           const std::optional<TurnPreparation>& preparation) = 0;
  // Checks as the reserve does, then in one transaction removes the prepared admission and the
  // running preparation, the runtime session the turn created (expected generation 0; still
  // untouched, else kErrConflict; kErrNotFound when gone) and marks the reserved row settled
  // (kErrConflict unless exactly that row was reserved). A refusal writes nothing.
  virtual Status SettleFrontGoalRejection(const Context& ctx, std::string_view session_id,
                                          std::string_view host_id, std::string_view turn_key,
                                          std::string_view fingerprint,
                                          const std::optional<TurnPreparation>& preparation) = 0;
};

// Optional capabilities of goal continuity: the pause marker, the boundary readiness reads,
// the one turn a policy-revision fence lets through, and the pause-renewal boundary. Ids are
// checked (kErrInvalidRequest) unless said otherwise; a lost race is kErrConflict.
class ContinuityPauseStore {
 public:
  virtual ~ContinuityPauseStore() = default;
  // Marks the session paused to cancel its admitted turn turn_key: the generation (0 without a
  // row) must be expected_generation (else the fault "runtime_generation_stale"), no fence or
  // open transition may exist, and turn_key must be the session's one admission.
  virtual Status BeginContinuityPause(const Context& ctx, std::string_view session_id,
                                      int64_t expected_generation, std::string_view turn_key) = 0;
  // Whether the session holds a pause marker (the id is not checked).
  virtual Result<bool> ContinuityPaused(const Context& ctx, std::string_view session_id) = 0;
  virtual Status SetContinuityPause(const Context& ctx, std::string_view session_id,
                                    bool paused) = 0;
};
// A completed goal clear: the fence recorded done and dropped, and the pause marker lifted, in
// one transaction (kErrNotFound unless exactly that fence is reserved).
class ContinuityClearCompleter {
 public:
  virtual ~ContinuityClearCompleter() = default;
  virtual Status CompleteContinuityClear(const Context& ctx, std::string_view session_id,
                                         std::string_view fence_id) = 0;
};
class ContinuityBoundaryReader {
 public:
  virtual ~ContinuityBoundaryReader() = default;
  // The session is at generation (0 without a row) with no open work and no fence.
  virtual Result<bool> ContinuityBoundaryReady(const Context& ctx, std::string_view session_id,
                                               int64_t generation) = 0;
};
class ContinuityFenceReader {
 public:
  virtual ~ContinuityFenceReader() = default;
  // The session and exactly its fence fence_id are at generation, with no open work.
  virtual Result<bool> ContinuityFenceReady(const Context& ctx, std::string_view session_id,
                                            std::string_view fence_id, int64_t generation) = 0;
};
class ContinuityTurnAuthorizer {
 public:
  virtual ~ContinuityTurnAuthorizer() = default;
  // Permits the one turn (key and fingerprint) through the session's fence fence_id; a repeat
  // of the same four values passes, another permit of the session is kErrConflict.
  virtual Status AuthorizeContinuityTurn(const Context& ctx, std::string_view session_id,
                                         std::string_view fence_id, std::string_view turn_key,
                                         std::string_view fingerprint) = 0;
};
class PauseRenewalBoundaryReader {
 public:
  virtual ~PauseRenewalBoundaryReader() = default;
  // Whether the paused session is exactly as a pause renewal leaves it (its callers check the
  // arguments; they reach the store only as bound values).
  virtual Result<bool> PauseRenewalBoundary(const Context& ctx, std::string_view session_id,
                                            std::string_view idempotency_key,
                                            std::string_view host_id,
                                            std::string_view provider_handle) = 0;
};

class TargetPreparationRecoveryStore {
 public:
  virtual ~TargetPreparationRecoveryStore() = default;
  // Every preparation of another owner: "reserved" becomes "failed"; "dispatched", "ready" and
  // "claimed" become "unknown"; all with reason "owner_restarted" and the store's time.
  // kErrInvalidRequest for an owner id outside the key pattern.
  virtual Status RecoverTargetPreparations(const Context& ctx, std::string_view owner_id) = 0;
};

// The id of a transition's switch-target preparation: Opaque("wp_", session id, transition id).
std::string TargetPreparationID(std::string_view session_id, std::string_view transition_id);

// Switch-target preparations: the optional capability of the target sessions a committed
// harness switch prepares ahead of its first turn, one row per transition (id
// Opaque("wp_", session id, transition id)). Ids, the host, digests and bounds are checked
// (kErrInvalidRequest); a row in another state than the change needs, or of another turn or
// owner, is kErrConflict; a missing row kErrNotFound.
class TargetPreparationStore {
 public:
  virtual ~TargetPreparationStore() = default;
  // Gives the transition's row: the stored one (created false) when every field equals the
  // request's, else kErrConflict; a new "reserved" row (created true) only while the switch is
  // exactly packaging at the request's generation and ordinal (the target segment preparing
  // without a handle on the host, the source quiescing) and the session holds no policy
  // revision, continuity pause, pending MCP reconfiguration, turn preparation or admission.
  virtual Result<TargetPreparationReservation> ReserveTargetPreparation(
      const Context& ctx, const TargetPreparationRequest& request) = 0;
  virtual Result<TargetPreparation> LookupTargetPreparation(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view transition_id) = 0;
  // "reserved" to "dispatched" for the row's owner and plan, while the switch packages the
  // target and no turn work has begun.
  virtual Status MarkTargetPreparationDispatched(const Context& ctx,
                                                 std::string_view preparation_id,
                                                 std::string_view owner_id,
                                                 std::string_view plan_digest) = 0;
  // "dispatched" to "ready" with the receipt (1 to 16384 bytes) for the row's owner and plan,
  // while the switch packages the target; a repeat with the same receipt passes.
  virtual Status CompleteTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                           std::string_view owner_id, std::string_view plan_digest,
                                           std::string_view receipt) = 0;
  // "ready" (with a receipt) to "claimed" by the turn, when the claim's session, transition,
  // generation, ordinal and lease are the row's, the switch packages the target and the turn's
  // admission is the row's; a repeat by the same turn passes.
  virtual Status ClaimTargetPreparation(const Context& ctx,
                                        const TargetPreparationClaim& claim) = 0;
  // "claimed" by the turn to "consumed" once the switch committed onto the target (the segment
  // active with a handle one generation on, the transition verifying or acknowledged) under the
  // turn's admission; a repeat by the same turn passes.
  virtual Status ConsumeTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                          std::string_view turn_key,
                                          std::string_view turn_fingerprint) = 0;
  // "ready" to "retired" with the reason, while the switch is packaging and the turn's
  // admission is still prepared (not dispatched).
  virtual Status RetireTargetPreparationForTurn(const Context& ctx, std::string_view preparation_id,
                                                std::string_view turn_key,
                                                std::string_view turn_fingerprint,
                                                std::string_view reason_code) = 0;
  // "claimed" by the turn to "retired" with the reason: the turn failed before its runtime took
  // the prepared session, while the switch still packages quietly or after it failed with the
  // source active again. A repeat is kErrConflict.
  virtual Status RetireClaimedTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                                std::string_view turn_key,
                                                std::string_view turn_fingerprint,
                                                std::string_view reason_code) = 0;
  // The owner's "reserved" row becomes "failed", its "dispatched" row "unknown", with the
  // reason; a row already failed or unknown with that reason passes.
  virtual Status FailTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                       std::string_view owner_id, std::string_view reason_code) = 0;
};

// The own-thread context frozen for one turn preparation of a switch target's first turn: the
// optional capability the switch handoff asks the store for. Both reach the context only through
// the live preparation: the "running" turn preparation of the record's id, owner, fingerprint,
// session, host, ordinal and generation, its session still at that generation (else
// kErrNotFound). The context lives as long as its preparation row.
class PreparationThreadStore {
 public:
  virtual ~PreparationThreadStore() = default;
  // Stores the context (at most 8192 bytes, else kErrInvalidRequest) unless one is stored
  // already, which then stays; gives the stored bytes.
  virtual Result<std::string> FreezePreparationThread(
      const Context& ctx, const sessionhost::TurnPreparation& preparation,
      std::string_view context) = 0;
  virtual Result<std::string> PreparationThread(
      const Context& ctx, const sessionhost::TurnPreparation& preparation) = 0;
};

// The cancel of a packaging harness switch: the optional capability the switch cancel asks
// the store for.
class SwitchCancelStore {
 public:
  virtual ~SwitchCancelStore() = default;
  // In one transaction: the transition (of the session, named by the calling host as its source
  // or target) at expected_version and the session at expected_generation, quiet (no turn
  // preparation, admission or policy revision), its source segment quiescing and its target
  // segment preparing without a handle; the transition's target preparation retired
  // ("reserved", "ready", "failed", or "unknown" of an owner other than owner_id; none or
  // "retired" is left; any other kErrConflict); then the target segment fails, the source is
  // active again at the next generation, the session's generation advances and the transition
  // and its handoff (unless acknowledged) fail, all with reason "user_cancelled". A repeat
  // after success gives the failed transition and writes nothing. Gives the transition as read
  // afterwards.
  virtual Result<Transition> CancelSwitch(const Context& ctx, std::string_view session_id,
                                          std::string_view transition_id, std::string_view host_id,
                                          int64_t expected_generation, int64_t expected_version,
                                          std::string_view owner_id) = 0;
};

class CancelledPreparationFinisher {
 public:
  virtual ~CancelledPreparationFinisher() = default;
  virtual Status FinishCancelledPreparation(const Context& ctx,
                                            std::string_view preparation_id) = 0;
};

// Drops a running preparation whose turn needs no more work: its journal entry is completed,
// by another writer before this preparation could begin it, or as failed when the turn's
// admission was refused. Only the owner's running row goes; kErrNotFound when there is none.
class SettledPreparationDropper {
 public:
  virtual ~SettledPreparationDropper() = default;
  virtual Status DropSettledPreparation(const Context& ctx, std::string_view preparation_id,
                                        std::string_view owner_id) = 0;
};

class DesktopPendingWorkStore {
 public:
  virtual ~DesktopPendingWorkStore() = default;
  virtual Result<bool> HasPendingDesktopWork(const Context& ctx) = 0;
};

class SessionPendingWorkStore {
 public:
  virtual ~SessionPendingWorkStore() = default;
  virtual Result<bool> HasPendingSessionWork(const Context& ctx, std::string_view session_id) = 0;
};

class LegacyIdentityCoverageStore {
 public:
  virtual ~LegacyIdentityCoverageStore() = default;
  virtual Status CheckLegacyIdentityCoverage(const Context& ctx, std::string_view session_id,
                                             int64_t generation) = 0;
};

// Adoptions of version-1 sessions onto canonical ones: the optional capability the host asks its
// store for.
class LegacyAdoptionStore {
 public:
  virtual ~LegacyAdoptionStore() = default;
  // Maps previous_session_id to the new runtime session session_id on host_id once: generation
  // 1 with segment 1 preparing on the host (reason "legacy_explicit_replacement", no provider
  // handle). The same mapping again writes nothing; the previous id mapped elsewhere, or a
  // session id the store already holds without the mapping, is kErrConflict. Gives the session
  // as read after the commit.
  virtual Result<Session> AdoptLegacy(const Context& ctx, std::string_view previous_session_id,
                                      std::string_view session_id, std::string_view host_id) = 0;
};

// Forced resets of stuck turns: the optional capability the host asks its store for.
class ForceResetStore {
 public:
  virtual ~ForceResetStore() = default;
  // Records the forced reset of the session's admitted turn turn_key at expected_generation:
  // the session moves to the next generation with a fresh preparing segment (the next ordinal,
  // on the admitted turn's host, reason "forced_interruption"); its active, preparing and
  // quiescing segments are suspended; the admission, the continuity pause and any open
  // transition go. A repeat at the same expected generation gives the stored record and writes
  // nothing; another generation, no admission or another turn's admission is kErrConflict.
  virtual Result<sessionhost::ForcedInterruption> ForceReset(const Context& ctx,
                                                             std::string_view session_id,
                                                             std::string_view turn_key,
                                                             int64_t expected_generation) = 0;
  // The newest forced interruption of the session, or of one turn key when it is not empty.
  virtual Result<std::optional<sessionhost::ForcedInterruption>> ForcedInterruption(
      const Context& ctx, std::string_view session_id, std::string_view turn_key) = 0;
};

// The request fingerprint of a switch: over its session, target host, expected generation and,
// when any is given, the target model, effort and mode; the idempotency key takes no part.
std::string SwitchRequestFingerprint(const SwitchRequest& request);
// The exact envelope bytes a handoff's content hash is taken over.
Result<std::string> HandoffEnvelopeJSON(const HandoffRequest& request);

// Harness switches: the optional capability the host asks its store for. At most one
// transition of a session is open (any stage but "acknowledged" and "failed"); its version is
// the optimistic lock of every change after the begin.
class HarnessSwitchStore {
 public:
  virtual ~HarnessSwitchStore() = default;
  // Opens the transition ("preparing") from the active segment to target_host_id, or gives the
  // recorded one, as it now is, for a repeat of the same request (nothing written). A reserved
  // fence, a moved generation, a same-host target, turn work or another open transition is
  // kErrConflict.
  virtual Result<Transition> BeginSwitch(const Context& ctx, const SwitchRequest& request) = 0;
  // Stores the handoff "prepared", or gives the stored one for the same key, id and envelope.
  virtual Result<Handoff> PrepareHandoff(const Context& ctx, const HandoffRequest& request) = 0;
  // Records the prepared handoff of the transition's own session on it: "quiescing".
  virtual Result<Transition> AttachHandoff(const Context& ctx, std::string_view transition_id,
                                           int64_t expected_version, const Handoff& handoff) = 0;
  // "packaging": the source segment quiescing, the target segment preparing at the next
  // generation (resuming the target host's earlier conversation when it ran one), the handoff
  // delivered. Gives the session as Get reads it.
  virtual Result<Session> CommitSwitch(const Context& ctx, std::string_view transition_id,
                                       int64_t expected_version) = 0;
  // The acknowledgement after the target's first turn is RuntimeStore::AcknowledgeSwitch: every
  // store offers it, since the turn pipeline calls it.
  // "failed" with reason_code: a still preparing target segment fails, quiescing segments are
  // active again, the handoff fails unless acknowledged; no generation changes.
  virtual Result<Transition> FailSwitch(const Context& ctx, std::string_view transition_id,
                                        int64_t expected_version, std::string_view reason_code) = 0;
};

// Dispatch selections: the optional capability the host asks its store for.
class DispatchSelectionStore {
 public:
  virtual ~DispatchSelectionStore() = default;
  // The selection recorded for the session on that host and segment ordinal; kErrNotFound
  // when none (also when the session's selection belongs to another host or ordinal).
  virtual Result<sessionhost::DispatchSelection> DispatchSelection(const Context& ctx,
                                                                   std::string_view session_id,
                                                                   std::string_view host_id,
                                                                   int64_t ordinal) = 0;
  // Records (or replaces) the session's selection under the host and ordinal of its admission
  // admission_id; kErrConflict when that admission is gone or the session's generation moved.
  virtual Status RecordDispatchSelection(const Context& ctx, std::string_view session_id,
                                         std::string_view admission_id,
                                         const sessionhost::DispatchSelection& selection) = 0;
};

// The start of a turn's dispatch in one commit: the admission marked dispatching (as
// TurnPreparationStore::MarkTurnDispatching) and the selection recorded (as
// DispatchSelectionStore::RecordDispatchSelection). A failed record leaves the mark committed, as
// the two calls one after the other would.
struct DispatchStart {
  Status marked;
  Status recorded;
};

class DispatchStartStore {
 public:
  virtual ~DispatchStartStore() = default;
  virtual DispatchStart StartDispatch(const Context& ctx, std::string_view session_id,
                                      std::string_view admission_id,
                                      const sessionhost::DispatchSelection& selection) = 0;
};

// Policy-revision fences: while a session's fence is reserved, no turn, preparation, switch or
// reconnect starts on it (but the one turn a continuity control's permit binds to the fence).
// Completed and committed fences leave an idempotency record: a repeat of the same request is a
// replay, another request under its key kErrConflict.
class PolicyRevisionFenceStore {
 public:
  virtual ~PolicyRevisionFenceStore() = default;
  // Reserves the fence, or recognises the caller's own pending one (replayed, with its id) or a
  // completed revision (replayed, no id, nothing written). kErrConflict when another revision
  // holds the boundary, the generation moved, or the session has unresolved work.
  virtual Result<PolicyRevisionFence> ReservePolicyRevision(
      const Context& ctx, const PolicyRevisionFenceRequest& request) = 0;
  // Whether the request repeats a completed revision; false when none was completed under its
  // key, kErrConflict when one was completed with another fingerprint or generation.
  virtual Result<bool> ReplayPolicyRevision(const Context& ctx,
                                            const PolicyRevisionFenceRequest& request) = 0;
  // Drops a reserved fence without history; kErrNotFound unless exactly that fence went.
  virtual Status ReleasePolicyRevision(const Context& ctx, std::string_view session_id,
                                       std::string_view fence_id) = 0;
  // Records the fence done at its unchanged generation and drops it.
  virtual Status CompletePolicyRevision(const Context& ctx, std::string_view session_id,
                                        std::string_view fence_id) = 0;
  // Moves the session to the next generation: its active segment quiescing, a new preparing
  // segment "policy_route_rebind" on the same host at the next ordinal; records the fence done
  // and drops it. Gives the session as Get reads it afterwards.
  virtual Result<Session> CommitPolicyRevision(const Context& ctx,
                                               const PolicyRevisionCommitRequest& request) = 0;
};

// The check that an admitted turn may be cancelled: the optional capability the host asks its
// store for.
class CancelAdmissionStore {
 public:
  virtual ~CancelAdmissionStore() = default;
  // The admission of (session, host, key) at generation while the session is still at that
  // generation; reads and changes nothing else. No such admission: kErrConflict.
  virtual Result<TurnAdmission> CancelAdmission(const Context& ctx, std::string_view session_id,
                                                std::string_view host_id,
                                                std::string_view idempotency_key,
                                                int64_t generation) = 0;
};

// Session reconnects: the optional capability the host asks its store for.
class ReconnectStore {
 public:
  virtual ~ReconnectStore() = default;
  // Marks the recorded reconnect confirmed while it is unconfirmed and the session is still at
  // its result generation; kErrConflict otherwise.
  virtual Status ConfirmReconnectRetirement(const Context& ctx, std::string_view session_id,
                                            const ReconnectRequest& request) = 0;
  // Records the reconnect ("mcp_reconfiguration", unconfirmed): the session's open segments
  // are sealed, a fresh preparing segment on host_id opens at the next ordinal and the
  // generation advances by one. True for a repeat of a recorded request (nothing written). A
  // session with unresolved work gives the fault "runtime_busy".
  virtual Result<bool> Reconnect(const Context& ctx, std::string_view session_id,
                                 std::string_view host_id, const ReconnectRequest& request) = 0;
  // Whether the recorded reconnect still waits for its runtime retirement; kErrNotFound
  // without one, kErrConflict when the session moved on.
  virtual Result<bool> ReconnectRetirementPending(const Context& ctx, std::string_view session_id,
                                                  const ReconnectRequest& request) = 0;
  // The fault "runtime_teardown_uncertain" naming the session's recorded reconnect whose
  // retirement is not confirmed, when there is one; success otherwise.
  virtual Status CheckUnconfirmedReconnect(const Context&, std::string_view) { return {}; }
};

// A recorded reconnect as multi-agent policy application reads it back.
struct ReconnectOperation {
  bool found = false;
  bool completed = false;
  std::string host_id;
  ReconnectRequest request;
};

class SQLiteRuntimeStore final : public RuntimeStore,
                                 public DispatchSelectionStore,
                                 public DispatchStartStore,
                                 public HarnessSwitchStore,
                                 public PolicyRevisionFenceStore,
                                 public TurnPreparationStore,
                                 public CancelledPreparationFinisher,
                                 public SettledPreparationDropper,
                                 public DesktopPendingWorkStore,
                                 public SessionPendingWorkStore,
                                 public LegacyIdentityCoverageStore,
                                 public LegacyAdoptionStore,
                                 public ForceResetStore,
                                 public ReconnectStore,
                                 public CancelAdmissionStore,
                                 public TargetPreparationRecoveryStore,
                                 public TargetPreparationStore,
                                 public PreparationThreadStore,
                                 public SwitchCancelStore,
                                 public FrontGoalRejectionStore,
                                 public ContinuityPauseStore,
                                 public ContinuityBoundaryReader,
                                 public ContinuityFenceReader,
                                 public ContinuityClearCompleter,
                                 public ContinuityTurnAuthorizer,
                                 public PauseRenewalBoundaryReader,
                                 public NativeImportStore,
                                 public NativeImportHandleIndex {
 public:
  ~SQLiteRuntimeStore() override;
  SQLiteRuntimeStore(const SQLiteRuntimeStore&) = delete;
  SQLiteRuntimeStore& operator=(const SQLiteRuntimeStore&) = delete;

  // Closes the connection; later operations fail with the SQL layer's closed error.
  Status Close();
  // Nothing when the file holds exactly the store's 21 tables with exactly their columns.
  Status VerifyDatabaseOwnership(const Context& ctx);

  // The checked absolute path of the file.
  const std::string& path() const { return path_; }
  // The table names of the file as this store creates them, in creation order.
  static const std::vector<std::string_view>& TableNames();

  // Version-1 session adoption.
  Result<Session> AdoptLegacy(const Context& ctx, std::string_view previous_session_id,
                              std::string_view session_id, std::string_view host_id) override;

  // Carries the predecessor runtime's segment and handoff databases (absolute paths, opened
  // read-only) into this store once, all or nothing: neither file is no import; one alone is
  // refused; the same source again writes nothing; another source after an import writes nothing
  // and is reported (source_changed, with the digest recorded); any source while the store
  // already holds sessions without an import is refused. The source is read again after the
  // commit, and a change meanwhile is reported as an error (the import stays).
  Result<PythonRuntimeImport> ImportPythonRuntime(const Context& ctx,
                                                  std::string_view segments_path,
                                                  std::string_view handoffs_path,
                                                  const PythonRuntimeImportOptions& options = {});

  // Harness switches.
  Result<Transition> BeginSwitch(const Context& ctx, const SwitchRequest& request) override;
  Result<Handoff> PrepareHandoff(const Context& ctx, const HandoffRequest& request) override;
  Result<Transition> AttachHandoff(const Context& ctx, std::string_view transition_id,
                                   int64_t expected_version, const Handoff& handoff) override;
  Result<Session> CommitSwitch(const Context& ctx, std::string_view transition_id,
                               int64_t expected_version) override;
  Result<Transition> FailSwitch(const Context& ctx, std::string_view transition_id,
                                int64_t expected_version, std::string_view reason_code) override;

  Result<Transition> CancelSwitch(const Context& ctx, std::string_view session_id,
                                  std::string_view transition_id, std::string_view host_id,
                                  int64_t expected_generation, int64_t expected_version,
                                  std::string_view owner_id) override;

  // Switch-target preparations.
  Result<TargetPreparationReservation> ReserveTargetPreparation(
      const Context& ctx, const TargetPreparationRequest& request) override;
  Result<TargetPreparation> LookupTargetPreparation(const Context& ctx, std::string_view session_id,
                                                    std::string_view transition_id) override;
  Status MarkTargetPreparationDispatched(const Context& ctx, std::string_view preparation_id,
                                         std::string_view owner_id,
                                         std::string_view plan_digest) override;
  Status CompleteTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                   std::string_view owner_id, std::string_view plan_digest,
                                   std::string_view receipt) override;
  Status ClaimTargetPreparation(const Context& ctx, const TargetPreparationClaim& claim) override;
  Status ConsumeTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                  std::string_view turn_key,
                                  std::string_view turn_fingerprint) override;
  Status RetireTargetPreparationForTurn(const Context& ctx, std::string_view preparation_id,
                                        std::string_view turn_key,
                                        std::string_view turn_fingerprint,
                                        std::string_view reason_code) override;
  Status RetireClaimedTargetPreparation(const Context& ctx, std::string_view preparation_id,
                                        std::string_view turn_key,
                                        std::string_view turn_fingerprint,
                                        std::string_view reason_code) override;
  Status FailTargetPreparation(const Context& ctx, std::string_view preparation_id,
                               std::string_view owner_id, std::string_view reason_code) override;
  Result<std::string> FreezePreparationThread(const Context& ctx,
                                              const sessionhost::TurnPreparation& preparation,
                                              std::string_view context) override;
  Result<std::string> PreparationThread(const Context& ctx,
                                        const sessionhost::TurnPreparation& preparation) override;

  // Dispatch selections.
  Result<sessionhost::DispatchSelection> DispatchSelection(const Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view host_id,
                                                           int64_t ordinal) override;
  Status RecordDispatchSelection(const Context& ctx, std::string_view session_id,
                                 std::string_view admission_id,
                                 const sessionhost::DispatchSelection& selection) override;
  DispatchStart StartDispatch(const Context& ctx, std::string_view session_id,
                              std::string_view admission_id,
                              const sessionhost::DispatchSelection& selection) override;

  // Policy-revision fences.
  Result<PolicyRevisionFence> ReservePolicyRevision(
      const Context& ctx, const PolicyRevisionFenceRequest& request) override;
  Result<bool> ReplayPolicyRevision(const Context& ctx,
                                    const PolicyRevisionFenceRequest& request) override;
  Status ReleasePolicyRevision(const Context& ctx, std::string_view session_id,
                               std::string_view fence_id) override;
  Status CompletePolicyRevision(const Context& ctx, std::string_view session_id,
                                std::string_view fence_id) override;
  Status CompleteContinuityClear(const Context& ctx, std::string_view session_id,
                                 std::string_view fence_id) override;
  Result<Session> CommitPolicyRevision(const Context& ctx,
                                       const PolicyRevisionCommitRequest& request) override;

  // Sessions and segments.
  Result<Session> Ensure(const Context& ctx, std::string_view session_id, std::string_view host_id,
                         std::string_view operation_id) override;
  Result<Session> Get(const Context& ctx, std::string_view session_id) override;
  Result<std::string> ProviderHandle(const Context& ctx, std::string_view session_id,
                                     int64_t generation) override;
  Result<Session> Activate(const Context& ctx, const ActivateRequest& request) override;
  Result<Session> FailPreparing(const Context& ctx, const FailSegmentRequest& request) override;

  // Transitions and forced interruptions.
  Result<Transition> AcknowledgeSwitch(const Context& ctx, std::string_view transition_id,
                                       int64_t version) override;
  Result<TurnAdmission> CancelAdmission(const Context& ctx, std::string_view session_id,
                                        std::string_view host_id, std::string_view idempotency_key,
                                        int64_t generation) override;
  Result<std::optional<Transition>> GetTransition(const Context& ctx, std::string_view session_id,
                                                  std::string_view transition_id) override;
  Result<std::optional<sessionhost::ForcedInterruption>> ForcedInterruption(
      const Context& ctx, std::string_view session_id, std::string_view turn_key) override;
  Result<sessionhost::ForcedInterruption> ForceReset(const Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view turn_key,
                                                     int64_t expected_generation) override;

  // Session reconnects.
  Status ConfirmReconnectRetirement(const Context& ctx, std::string_view session_id,
                                    const ReconnectRequest& request) override;
  Result<bool> Reconnect(const Context& ctx, std::string_view session_id, std::string_view host_id,
                         const ReconnectRequest& request) override;
  Result<bool> ReconnectRetirementPending(const Context& ctx, std::string_view session_id,
                                          const ReconnectRequest& request) override;
  Status CheckUnconfirmedReconnect(const Context& ctx, std::string_view session_id) override;
  // The reconnect that moved the session from generation `from` to its current one, when
  // nothing has been done since (its preparing segment still pending; no admission,
  // preparation, policy revision, open transition or other reconnect of that generation);
  // found false otherwise.
  Result<ReconnectOperation> UnusedReconnect(const Context& ctx, std::string_view session_id,
                                             int64_t from);
  // Records adopted (same expected generation) as the confirmed move unused is, in one commit
  // that finds unused still unused and confirmed: a repeat of adopted then replays that move.
  // kErrConflict otherwise, or when adopted's key is taken.
  Status AdoptReconnect(const Context& ctx, std::string_view session_id, std::string_view host_id,
                        const ReconnectRequest& unused, const ReconnectRequest& adopted);
  // The reconnect recorded under operation_id; found false without one.
  Result<ReconnectOperation> MultiAgentReconnectOperation(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view operation_id);

  // Turn admissions.
  Result<TurnAdmission> AdmitTurn(const Context& ctx, const TurnAdmissionRequest& request) override;
  Status ReleaseTurn(const Context& ctx, std::string_view session_id,
                     std::string_view admission_id) override;
  Result<std::vector<TurnAdmission>> RecoverTurnAdmissions(
      const Context& ctx, const std::function<bool(const TurnAdmission&)>& keep) override;
  Status CheckLegacyIdentityCoverage(const Context& ctx, std::string_view session_id,
                                     int64_t generation) override;

  // Turn preparations. BeginTurnPreparation gives kErrPreparationRunning for a repeat of a
  // request whose preparation is running; that preparation is then stored in *running when
  // running is not null.
  Result<sessionhost::TurnPreparation> BeginTurnPreparation(
      const Context& ctx, const BeginPreparationRequest& request,
      sessionhost::TurnPreparation* running = nullptr) override;
  Result<sessionhost::TurnPreparation> TurnPreparation(const Context& ctx,
                                                       std::string_view session_id,
                                                       std::string_view idempotency_key) override;
  Status RetryTurnPreparation(const Context& ctx, std::string_view preparation_id,
                              std::string_view owner_id, std::string_view reason_code) override;
  Result<sessionhost::TurnPreparation> CancelTurnPreparation(const Context& ctx,
                                                             std::string_view session_id,
                                                             std::string_view host_id,
                                                             std::string_view idempotency_key,
                                                             int64_t generation) override;
  Status FinishTurnPreparation(const Context& ctx, std::string_view preparation_id) override;
  Status FinishCancelledPreparation(const Context& ctx, std::string_view preparation_id) override;
  Status DropSettledPreparation(const Context& ctx, std::string_view preparation_id,
                                std::string_view owner_id) override;
  Result<std::vector<sessionhost::TurnPreparation>> RecoverTurnPreparations(
      const Context& ctx) override;
  Status RecoverTargetPreparations(const Context& ctx, std::string_view owner_id) override;
  Result<int64_t> FrontGoalRejectionFence(const Context& ctx, std::string_view session_id,
                                          std::string_view host_id, std::string_view turn_key,
                                          std::string_view fingerprint) override;
  Status ReserveFrontGoalRejection(
      const Context& ctx, std::string_view session_id, std::string_view host_id,
      std::string_view turn_key, std::string_view fingerprint,
      const std::optional<sessionhost::TurnPreparation>& preparation) override;
  Status SettleFrontGoalRejection(
      const Context& ctx, std::string_view session_id, std::string_view host_id,
      std::string_view turn_key, std::string_view fingerprint,
      const std::optional<sessionhost::TurnPreparation>& preparation) override;

  // Goal continuity.
  Status BeginContinuityPause(const Context& ctx, std::string_view session_id,
                              int64_t expected_generation, std::string_view turn_key) override;
  Result<bool> ContinuityPaused(const Context& ctx, std::string_view session_id) override;
  Status SetContinuityPause(const Context& ctx, std::string_view session_id, bool paused) override;
  Result<bool> ContinuityBoundaryReady(const Context& ctx, std::string_view session_id,
                                       int64_t generation) override;
  Result<bool> ContinuityFenceReady(const Context& ctx, std::string_view session_id,
                                    std::string_view fence_id, int64_t generation) override;
  Status AuthorizeContinuityTurn(const Context& ctx, std::string_view session_id,
                                 std::string_view fence_id, std::string_view turn_key,
                                 std::string_view fingerprint) override;
  Result<bool> PauseRenewalBoundary(const Context& ctx, std::string_view session_id,
                                    std::string_view idempotency_key, std::string_view host_id,
                                    std::string_view provider_handle) override;

  // Preparation transfer and pending work.
  Result<TurnAdmission> TransferTurnPreparation(const Context& ctx,
                                                const sessionhost::TurnPreparation& preparation,
                                                std::string_view owner_id,
                                                const TurnAdmissionRequest& request) override;
  Status MarkTurnDispatching(const Context& ctx, std::string_view session_id,
                             std::string_view admission_id) override;
  Result<std::string> TurnDispatchState(const Context& ctx, std::string_view session_id,
                                        std::string_view admission_id) override;
  Result<bool> HasPendingSessionWork(const Context& ctx, std::string_view session_id) override;
  Result<bool> HasPendingDesktopWork(const Context& ctx) override;

  // Imports of harness sessions (native_imports.h). The decoder tells which harness session a
  // stored retained handle names; without one a native resume is not saved and the handle
  // index answers kErrUnsupported.
  void SetNativeHandleDecoder(NativeHandleDecoder decode);
  Result<Session> SaveNativeImport(const Context& ctx, const NativeImportSave& save) override;
  Result<NativeImportRow> ReadNativeImport(const Context& ctx,
                                           std::string_view source_key) override;
  Result<NativeImportRow> ReadNativeImportRequest(const Context& ctx, std::string_view host_id,
                                                  std::string_view idempotency_key,
                                                  std::string_view token_hash) override;
  Result<NativeImportRow> ReadNativeImportSession(const Context& ctx,
                                                  std::string_view session_id) override;
  Result<bool> NativeImportHandleExists(const Context& ctx, std::string_view host_id,
                                        std::string_view native_id) override;

 private:
  friend Result<std::unique_ptr<SQLiteRuntimeStore>> OpenRuntimeStore(
      const Context& ctx, std::string_view path, const std::vector<std::string>& host_ids,
      StoreClock clock, int64_t busy_timeout_ms);
  SQLiteRuntimeStore() = default;

  // The store clock in whole Unix milliseconds; kErrZeroClock for the zero time.
  Result<int64_t> NowMS() const;
  // The newest transition of a session at its generation as shown: none once an acknowledged
  // one's display time has passed.
  Result<std::optional<Transition>> ShownTransition(Transition transition,
                                                    int64_t generation) const;
  bool KnownHost(std::string_view host_id) const { return hosts_.contains(std::string(host_id)); }
  // An immediate write transaction, after the context is checked.
  Result<sql::Tx> Begin(const Context& ctx);
  Status FinishPreparation(const Context& ctx, std::string_view preparation_id, bool settle_fence);
  // Records the fence (session id, fence id) as a completed policy revision inside tx, then
  // prunes the history to its cap.
  Status RecordPolicyRevision(sql::Tx& tx, std::string_view session_id, std::string_view fence_id,
                              int64_t result_generation, int64_t completed_at_ms);
  // Records the fence as RecordPolicyRevision does, then lifts the session's continuity pauses,
  // turn permits and pending policy revisions: what a fenced turn admission consumes.
  Status ConsumeContinuityFence(sql::Tx& tx, std::string_view session_id, std::string_view fence_id,
                                int64_t result_generation, int64_t completed_at_ms);

  sidestore::Store store_;
  // The store's connection, for the reads that take no transaction.
  sql::Db db_;
  std::string path_;
  std::set<std::string> hosts_;
  StoreClock clock_;
  NativeHandleDecoder handle_decoder_;
};

// Opens (creating when missing) the runtime store at path, an absolute path whose parent
// directories are created 0700 when missing and must be reached without a symbolic link; the
// file is created 0600 and must be a regular file, before and after the open. host_ids are the
// harness hosts the store accepts (at least one, each ^[a-z][a-z0-9_]{0,63}$); clock may be
// empty (the system clock); a busy time-out of 0 or below is 5000 ms. The schema is created or
// upgraded to version "15" in one transaction; a file holding the predecessor runtime's tables
// (kErrPredecessorRuntimeState) or an unknown version (kErrUnsupportedSchema) is refused
// without a change. Nothing stays open on error.
Result<std::unique_ptr<SQLiteRuntimeStore>> OpenRuntimeStore(
    const Context& ctx, std::string_view path, const std::vector<std::string>& host_ids,
    StoreClock clock = {}, int64_t busy_timeout_ms = 0);

}  // namespace darovidiz::sessionhost
