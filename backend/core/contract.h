// What the rest of the daemon may ask of the Core continuity store, and nothing of how it is
// done: the Service interface, the narrow interfaces of the operations that only some callers
// need, and the operation names under which commands are admitted.
//
// Every operation takes the call's context, its CommandMeta and (where it has one) an argument,
// and returns its result or an error; on error there is no result. Refusals are errors carrying
// a Fault (core/fault.h) with a code of the Core error table; callers translate a fault to their
// transport by its code and status and treat any other error as an internal one.
//
// A command is an idempotent write: it is admitted under the meta's idempotency key and its
// operation name, its request is hashed and its receipt stored; a repeated key with the same
// request replays the stored receipt (Outcome::replayed), and a different request under the same
// key is refused. A failed command leaves no receipt, so its key may be used again. Commands need
// the meta's session id and idempotency key. A read runs in one read transaction and writes
// nothing; the reads marked "needs the session" refuse a meta without a session id ("session
// identity is required").
//
// Callers use one Service from many tasks at once and take no lock: the implementation keeps no
// mutable state of its own and relies on database transactions and version compare-and-swap.
//
// The narrow interfaces are implemented by the same object as Service. A caller that needs one
// asks the Service it holds (Narrow, core/narrow.h) and does without the feature when the answer is
// none.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/meta.h"
#include "core/narrow.h"
#include "core/receipts.h"
#include "core/session.h"
#include "core/working_context.h"
#include "internal/domain/conflict.h"
#include "internal/domain/event.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"

namespace darovidiz::core {

// Operation names under which commands are admitted and their idempotency records kept.
inline constexpr std::string_view kOpCheckDrift = "check_drift";
inline constexpr std::string_view kOpCheckpoint = "checkpoint";
inline constexpr std::string_view kOpCreateGoal = "create_goal";
inline constexpr std::string_view kOpCreateSession = "create_session";
inline constexpr std::string_view kOpResolveConflict = "resolve_conflict";
inline constexpr std::string_view kOpResolveDrift = "resolve_drift";
inline constexpr std::string_view kOpResumeGoal = "resume_goal";
inline constexpr std::string_view kOpReviseRSIPolicy = "revise_session_rsi_policy";
inline constexpr std::string_view kOpTransitionGoal = "transition_goal";
inline constexpr std::string_view kOpUpdateGoal = "update_goal";
inline constexpr std::string_view kOpWriteMemories = "write_memories";
inline constexpr std::string_view kOpFreezeFrontGoalStart = "freeze_front_goal_start";
inline constexpr std::string_view kOpFreezeFrontGoalAdmission = "freeze_front_goal_admission";
inline constexpr std::string_view kOpAdmitExplicitChild = "admit_explicit_child_session";
inline constexpr std::string_view kOpBindBasePolicyRoot = "bind_base_policy_root";
inline constexpr std::string_view kOpCaptureSessionWorkingContext =
    "capture_session_working_context";
inline constexpr std::string_view kOpAdoptSideContextSession = "adopt_side_context_session";
inline constexpr std::string_view kOpCreateSideContextSession = "create_side_context_session";
inline constexpr std::string_view kOpSetSessionContextCapturePolicy =
    "set_session_context_capture_policy";
// Names kept for BindSessionRoot and AdmitChild, which nothing calls.
inline constexpr std::string_view kOpBindSessionRoot = "bind_session_root";
inline constexpr std::string_view kOpAdmitRSIChildSession = "admit_rsi_child_session";

// Operation names of the reads (core/operations.h lists every operation).
inline constexpr std::string_view kOpGetGoal = "get_goal";
inline constexpr std::string_view kOpGetGoalActiveTime = "get_goal_active_time";
inline constexpr std::string_view kOpGetOwnSessionContext = "get_own_session_context";
inline constexpr std::string_view kOpGetRSIChildTaskContext = "get_rsi_child_task_context";
inline constexpr std::string_view kOpGetRSIPolicy = "get_rsi_policy";
inline constexpr std::string_view kOpGetRSIPolicyAuthority = "get_rsi_policy_authority";
inline constexpr std::string_view kOpGetSession = "get_session";
inline constexpr std::string_view kOpGetSessionAuthority = "get_session_authority";
inline constexpr std::string_view kOpGetSessionBinding = "get_session_binding";
inline constexpr std::string_view kOpGetSessionContext = "get_session_context";
inline constexpr std::string_view kOpHistory = "history";
inline constexpr std::string_view kOpListConflicts = "list_conflicts";
inline constexpr std::string_view kOpListGoals = "list_goals";
inline constexpr std::string_view kOpListRSIChildSessions = "list_rsi_child_sessions";
inline constexpr std::string_view kOpQueryMemories = "query_memories";
inline constexpr std::string_view kOpRecoverCompletionCheckpoint = "recover_completion_checkpoint";
inline constexpr std::string_view kOpRecoverResume = "recover_resume";
inline constexpr std::string_view kOpSearchSessionSharedContext = "search_session_shared_context";
inline constexpr std::string_view kOpTimeline = "timeline";

// The operation name of a front-goal admission: a start at the user's request, or a
// continuation.
inline std::string_view FrontGoalAdmissionOperation(const FrontGoalAdmissionCommand& cmd) {
  return cmd.user_start ? kOpFreezeFrontGoalStart : kOpFreezeFrontGoalAdmission;
}

// The Core service. Each operation names its kind: a command with its operation name and its
// status when it is not 200, or a read.
class Service {
 public:
  virtual ~Service() = default;

  // Not called by anything in the daemon; its behaviour is the implementation's.
  virtual errors::Result<Outcome<SessionChildAdmissionReceipt>> AdmitChild(
      const CallContext& ctx, const CommandMeta& meta, const AdmitChildCommand& cmd) = 0;
  // Not called by anything in the daemon; its behaviour is the implementation's.
  virtual errors::Result<Outcome<SessionReceipt>> BindSessionRoot(
      const CallContext& ctx, const CommandMeta& meta, const BindSessionRootCommand& cmd) = 0;
  // Command "check_drift": tests a planned action against the goal's constraints and records
  // drift when it is not allowed.
  virtual errors::Result<Outcome<DriftCheckReceipt>> CheckDrift(const CallContext& ctx,
                                                                const CommandMeta& meta,
                                                                const CheckDriftCommand& cmd) = 0;
  // Command "checkpoint", 201: records progress, working state, memories and criterion changes.
  virtual errors::Result<Outcome<CheckpointReceipt>> Checkpoint(const CallContext& ctx,
                                                                const CommandMeta& meta,
                                                                const CheckpointCommand& cmd) = 0;
  // Command "create_goal", 201.
  virtual errors::Result<Outcome<domain::Goal>> CreateGoal(const CallContext& ctx,
                                                           const CommandMeta& meta,
                                                           const CreateGoalCommand& cmd) = 0;
  // Command "create_session", 201: opens the meta's session.
  virtual errors::Result<Outcome<SessionReceipt>> CreateSession(
      const CallContext& ctx, const CommandMeta& meta, const CreateSessionCommand& cmd) = 0;
  // Read.
  virtual errors::Result<domain::Goal> GetGoal(const CallContext& ctx, const CommandMeta& meta,
                                               const GoalQuery& query) = 0;
  // Read, needs the session.
  virtual errors::Result<RSIChildTaskContext> GetRSIChildTaskContext(const CallContext& ctx,
                                                                     const CommandMeta& meta) = 0;
  // Not called by anything in the daemon; its behaviour is the implementation's.
  virtual errors::Result<RSIPolicyReceipt> GetRSIPolicy(const CallContext& ctx,
                                                        const CommandMeta& meta) = 0;
  // Read, needs the session.
  virtual errors::Result<RSIPolicyAuthorityProjection> GetRSIPolicyAuthority(
      const CallContext& ctx, const CommandMeta& meta) = 0;
  // Read; when the meta names a session it must be session_id ("a scoped session read cannot
  // select another session").
  virtual errors::Result<SessionReceipt> GetSession(const CallContext& ctx, const CommandMeta& meta,
                                                    std::string_view session_id) = 0;
  // Read, needs the session.
  virtual errors::Result<SessionAuthorityPolicy> GetSessionAuthority(const CallContext& ctx,
                                                                     const CommandMeta& meta) = 0;
  // Read, needs the session.
  virtual errors::Result<SessionBindingReceipt> GetSessionBinding(const CallContext& ctx,
                                                                  const CommandMeta& meta) = 0;
  // Read: the continuity events of a goal stream after a sequence.
  virtual errors::Result<std::vector<domain::EventRecord>> History(const CallContext& ctx,
                                                                   const CommandMeta& meta,
                                                                   const HistoryQuery& query) = 0;
  // Read.
  virtual errors::Result<std::vector<domain::Conflict>> ListConflicts(
      const CallContext& ctx, const CommandMeta& meta, const ConflictQuery& query) = 0;
  // Read.
  virtual errors::Result<std::vector<domain::Goal>> ListGoals(const CallContext& ctx,
                                                              const CommandMeta& meta,
                                                              const GoalListQuery& query) = 0;
  // Read, needs the session.
  virtual errors::Result<std::vector<SessionChildRelationReceipt>> ListRSIChildSessions(
      const CallContext& ctx, const CommandMeta& meta, const RSIChildSessionQuery& query) = 0;
  // Read: reads and ranks memories.
  virtual errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const CallContext& ctx, const CommandMeta& meta, const MemoryQuery& query) = 0;
  // Read with a command's meta (session id and idempotency key required): the receipt of the
  // checkpoint command stored under the meta's key; none when nothing is stored under it.
  virtual errors::Result<std::optional<CheckpointReceipt>> RecoverCompletionCheckpoint(
      const CallContext& ctx, const CommandMeta& meta,
      const RecoverCompletionCheckpointQuery& query) = 0;
  // Read with a command's meta: the bundle of the resume command stored under the meta's key;
  // none when nothing is stored under it.
  virtual errors::Result<std::optional<ResumeBundle>> RecoverResume(
      const CallContext& ctx, const CommandMeta& meta, const RecoverResumeQuery& query) = 0;
  // Command "resolve_conflict".
  virtual errors::Result<Outcome<domain::Conflict>> ResolveConflict(
      const CallContext& ctx, const CommandMeta& meta, const ResolveConflictCommand& cmd) = 0;
  // Command "resolve_drift": closes a drift event.
  virtual errors::Result<Outcome<DriftResolutionReceipt>> ResolveDrift(
      const CallContext& ctx, const CommandMeta& meta, const ResolveDriftCommand& cmd) = 0;
  // Command "resume_goal": assembles and anchors a resume bundle.
  virtual errors::Result<Outcome<ResumeBundle>> ResumeGoal(const CallContext& ctx,
                                                           const CommandMeta& meta,
                                                           const ResumeGoalCommand& cmd) = 0;
  // Command "revise_session_rsi_policy": issues a new policy revision under runtime-guard
  // evidence.
  virtual errors::Result<Outcome<SessionReceipt>> ReviseRSIPolicy(
      const CallContext& ctx, const CommandMeta& meta, const ReviseRSIPolicyCommand& cmd) = 0;
  // Read: events, memories, conflicts, drift events and checkpoints of a goal stream merged
  // into one ordered list.
  virtual errors::Result<std::vector<TimelineItem>> Timeline(const CallContext& ctx,
                                                             const CommandMeta& meta,
                                                             const HistoryQuery& query) = 0;
  // Command "transition_goal".
  virtual errors::Result<Outcome<domain::Goal>> TransitionGoal(
      const CallContext& ctx, const CommandMeta& meta, const TransitionGoalCommand& cmd) = 0;
  // Command "update_goal".
  virtual errors::Result<Outcome<domain::Goal>> UpdateGoal(const CallContext& ctx,
                                                           const CommandMeta& meta,
                                                           const UpdateGoalCommand& cmd) = 0;
  // Command "write_memories", 201: writes a batch of memories, opening conflicts where claims
  // collide.
  virtual errors::Result<Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const CallContext& ctx, const CommandMeta& meta, const WriteMemoryCommand& cmd) = 0;
};

// Proves that a session's front goal, policy and runtime lease are still current, for the
// session host's front-goal checks and freezes before a turn.
class FrontGoalAdmissionChecker {
 public:
  virtual ~FrontGoalAdmissionChecker() = default;
  // Command "freeze_front_goal_start" when the command's user_start is set, else
  // "freeze_front_goal_admission"; needs the session.
  virtual errors::Result<Outcome<SessionReceipt>> FreezeFrontGoalAdmission(
      const CallContext& ctx, const CommandMeta& meta, const FrontGoalAdmissionCommand& cmd) = 0;
};

// How long a goal has been active, for the session host's continuity answer.
class GoalActiveTimeReader {
 public:
  virtual ~GoalActiveTimeReader() = default;
  // Read.
  virtual errors::Result<GoalActiveTime> GetGoalActiveTime(const CallContext& ctx,
                                                           const CommandMeta& meta,
                                                           const GoalQuery& query) = 0;
};

// Admits a child session, for the runtime policy's multi-agent admission.
class ExplicitChildAdmitter {
 public:
  virtual ~ExplicitChildAdmitter() = default;
  // Command "admit_explicit_child_session", 201.
  virtual errors::Result<Outcome<SessionChildAdmissionReceipt>> AdmitExplicitChild(
      const CallContext& ctx, const CommandMeta& meta, const AdmitExplicitChildCommand& cmd) = 0;
};

// Re-issues a session's bootstrap policy for its bound root goal, for the session host's turn
// preparation and the runtime policy's multi-agent admission.
class BasePolicyRootBinder {
 public:
  virtual ~BasePolicyRootBinder() = default;
  // Command "bind_base_policy_root".
  virtual errors::Result<Outcome<SessionReceipt>> BindBasePolicyRoot(const CallContext& ctx,
                                                                     const CommandMeta& meta) = 0;
};

// Stores the observations of a completed turn, for the session host's working-context capture.
class TrustedSessionContextCapturer {
 public:
  virtual ~TrustedSessionContextCapturer() = default;
  // Command "capture_session_working_context".
  virtual errors::Result<Outcome<SessionContextCaptureReceipt>> CaptureSessionWorkingContext(
      const CallContext& ctx, const CommandMeta& meta,
      const CaptureSessionWorkingContextCommand& cmd) = 0;
};

// A session's own working context, for the session host's reference-context answer and thread
// reading.
class SessionReferenceContextReader {
 public:
  virtual ~SessionReferenceContextReader() = default;
  // Read, needs the session; observations are withheld while capture is disabled.
  virtual errors::Result<SessionContextProjection> GetOwnSessionContext(
      const CallContext& ctx, const CommandMeta& meta) = 0;
};

// The working context of the meta's session alone (its parent's, for a Side session), for the
// MCP server and the session-host paths that need nothing more.
class SessionContextReader {
 public:
  virtual ~SessionContextReader() = default;
  // Read, needs the session.
  virtual errors::Result<SessionContextProjection> GetSessionContext(const CallContext& ctx,
                                                                     const CommandMeta& meta) = 0;
};

// Side sessions and the capture policy, for the session host's session-context routes and the
// dashboard bridge.
class SessionContextService : public SessionContextReader {
 public:
  // Command "adopt_side_context_session": links an existing session of the caller as Side of
  // the parent.
  virtual errors::Result<Outcome<SideContextSessionReceipt>> AdoptSideContextSession(
      const CallContext& ctx, const CommandMeta& meta,
      const AdoptSideContextSessionCommand& cmd) = 0;
  // Command "create_side_context_session", 201: creates a session linked as Side of the parent.
  virtual errors::Result<Outcome<SideContextSessionReceipt>> CreateSideContextSession(
      const CallContext& ctx, const CommandMeta& meta,
      const CreateSideContextSessionCommand& cmd) = 0;
  // Command "set_session_context_capture_policy": turns capture on or off.
  virtual errors::Result<Outcome<SessionContextCapturePolicy>> SetSessionContextCapturePolicy(
      const CallContext& ctx, const CommandMeta& meta,
      const SetSessionContextCapturePolicyCommand& cmd) = 0;
};

// Searches the shared working context, for the session host's main-context search.
class SharedSessionContextSearcher {
 public:
  virtual ~SharedSessionContextSearcher() = default;
  // Read, needs the session; the query is valid UTF-8, not blank and at most 512 bytes ("a
  // bounded context query is required").
  virtual errors::Result<SessionContextProjection> SearchSessionSharedContext(
      const CallContext& ctx, const CommandMeta& meta, std::string_view query) = 0;
};

// A session's receipt, authority, binding and working context as one read sees them. Each part
// is what its own read answers (GetSession of the meta's session, GetSessionAuthority,
// GetSessionBinding, GetSessionContext), its refusal included; the parts are read in that order
// and a part read after a store failure of an earlier one may carry that failure instead of its
// own.
struct SessionScopeSnapshot {
  errors::Result<SessionReceipt> session;
  errors::Result<SessionAuthorityPolicy> authority;
  errors::Result<SessionBindingReceipt> binding;
  errors::Result<SessionContextProjection> context;
};

// The four session reads of the session host's front-goal scope in one read transaction, so
// that they answer from one snapshot.
class SessionScopeReader {
 public:
  virtual ~SessionScopeReader() = default;
  // Read: each part refuses the meta as its own read does (the session id is the meta's); fails
  // as a whole only when the read transaction does not run.
  virtual errors::Result<SessionScopeSnapshot> GetSessionScope(const CallContext& ctx,
                                                               const CommandMeta& meta) = 0;
};

// Longest query that SearchSessionSharedContext accepts, in bytes.
inline constexpr size_t kMaxSessionContextQueryBytes = 512;

}  // namespace darovidiz::core
