// The Core service object: the repository it works through, the clock it reads, the identifier
// generator it draws ids from and, in the full daemon, the runtime guard verifier. Every Core
// operation is a method on it or a helper over it; it keeps no other state and takes no lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/contract.h"
#include "core/guard.h"
#include "core/meta.h"
#include "core/narrow.h"
#include "core/receipts.h"
#include "core/session.h"
#include "internal/canonical/value.h"
#include "internal/domain/conflict.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/sync/memo.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

class MemoryRecallCache;
class StreamEventCache;
class SessionScopeMemo;

// The default number of root streams whose recall indexes a service keeps.
inline constexpr size_t kMemoryRecallStreams = 32;
// How many root streams keep their decoded events between history reads by default, and how
// many events they keep in all (a decoded event takes a few kilobytes).
inline constexpr size_t kHistoryStreams = 8;
inline constexpr size_t kHistoryEvents = 50000;
// How many sessions keep their last session-scope answer by default, with the rows it was built
// from, and the bytes those answers may hold in all.
inline constexpr size_t kSessionScopes = 64;
inline constexpr size_t kSessionScopeMemoBytes = 8u << 20;

namespace errors = platform::errors;
using errors::Error;
using errors::Fail;
using errors::Result;
using errors::Status;
using platform::time::Instant;

// A source of fresh text identifiers; must be safe for concurrent calls.
using IDGenerator = std::function<Result<std::string>()>;

// The wall clock in UTC, cut (not rounded) to whole microseconds.
Instant DefaultClock();

struct Options {
  // The runtime guard verifier; null when the service runs without runtime policy.
  std::shared_ptr<const core::RuntimeGuardVerifier> guard;
  // Replace the default clock and identifier generator (tests); null or empty keeps the
  // defaults. The clock is not owned: it must outlive the service and be safe for concurrent
  // calls.
  const platform::time::Clock* clock = nullptr;
  IDGenerator new_id;
  // How many root streams keep a recall index between memory queries; 0 keeps none.
  size_t memory_recall_streams = kMemoryRecallStreams;
  // How many root streams keep their decoded events between history reads; 0 keeps none.
  size_t history_streams = kHistoryStreams;
  size_t history_events = kHistoryEvents;
  // How many sessions keep their last session-scope answer between reads; 0 keeps none.
  size_t session_scopes = kSessionScopes;
};

// The Core service: core::Service and every narrow interface of core/contract.h. An operation
// this build does not offer answers core::OperationUnavailableFault (unavailable.cpp).
class Service final : public core::Service,
                      public core::FrontGoalAdmissionChecker,
                      public core::GoalActiveTimeReader,
                      public core::ExplicitChildAdmitter,
                      public core::BasePolicyRootBinder,
                      public core::TrustedSessionContextCapturer,
                      public core::SessionReferenceContextReader,
                      public core::SessionContextService,
                      public core::SharedSessionContextSearcher,
                      public core::SessionScopeReader {
 public:
  // The repository is not owned: whoever opened it closes it, after the service's last use.
  store::Repository& repository() const { return *repository_; }
  // The verifier, or null.
  const core::RuntimeGuardVerifier* guard() const { return guard_.get(); }
  // The verifier when it also admits explicit child sessions, or null.
  const core::ExplicitChildGuardVerifier* explicit_child_guard() const {
    return core::Narrow<core::ExplicitChildGuardVerifier>(guard_.get());
  }
  // The only way operations read the time: the clock's instant, refused when it is zero, the
  // unset instant or 0001-01-01T00:00:00Z ("clock returned a zero timestamp").
  Result<Instant> Now() const;
  // A fresh identifier from the generator.
  Result<std::string> NewID() const { return new_id_(); }

  // The Core operations, each in the source file named above its group. Their signatures are
  // those of core::Service and its narrow companions.

  // Sessions and multi-agent policy (session_commands.cpp).
  errors::Result<core::Outcome<core::SessionReceipt>> CreateSession(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateSessionCommand& cmd) override;
  // The session that create_session made under the meta's idempotency key; none when the key
  // was never used.
  errors::Result<std::optional<core::SessionReceipt>> FindCreatedSession(
      const core::CallContext& ctx, const core::CommandMeta& meta);
  errors::Result<core::Outcome<core::SessionReceipt>> BindBasePolicyRoot(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  // Not offered: a session is bound to its root goal by the first command that names both.
  errors::Result<core::Outcome<core::SessionReceipt>> BindSessionRoot(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::BindSessionRootCommand& cmd) override;
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext& ctx,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override;
  errors::Result<core::SessionBindingReceipt> GetSessionBinding(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  // The session, its authority, binding and context in one read transaction.
  errors::Result<core::SessionScopeSnapshot> GetSessionScope(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  errors::Result<core::RSIPolicyAuthorityProjection> GetRSIPolicyAuthority(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  errors::Result<core::RSIChildTaskContext> GetRSIChildTaskContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  // The verified current policy revision of the meta's own session.
  errors::Result<core::RSIPolicyReceipt> GetRSIPolicy(const core::CallContext& ctx,
                                                      const core::CommandMeta& meta) override;
  errors::Result<core::Outcome<core::SessionReceipt>> ReviseRSIPolicy(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ReviseRSIPolicyCommand& cmd) override;

  // Goals (goal_commands.cpp, goal_transition.cpp, goal_active_time.cpp).
  errors::Result<core::Outcome<domain::Goal>> CreateGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateGoalCommand& cmd) override;
  errors::Result<domain::Goal> GetGoal(const core::CallContext& ctx, const core::CommandMeta& meta,
                                       const core::GoalQuery& query) override;
  errors::Result<std::vector<domain::Goal>> ListGoals(const core::CallContext& ctx,
                                                      const core::CommandMeta& meta,
                                                      const core::GoalListQuery& query) override;
  errors::Result<core::Outcome<domain::Goal>> UpdateGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::UpdateGoalCommand& cmd) override;
  errors::Result<core::Outcome<domain::Goal>> TransitionGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::TransitionGoalCommand& cmd) override;
  errors::Result<core::GoalActiveTime> GetGoalActiveTime(const core::CallContext& ctx,
                                                         const core::CommandMeta& meta,
                                                         const core::GoalQuery& query) override;

  // Memories and conflicts (memory_write.cpp, memory_conflict.cpp, memory_rank.cpp).
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::WriteMemoryCommand& cmd) override;
  errors::Result<std::vector<domain::Conflict>> ListConflicts(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ConflictQuery& query) override;
  errors::Result<core::Outcome<domain::Conflict>> ResolveConflict(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ResolveConflictCommand& cmd) override;
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::MemoryQuery& query) override;

  // Checkpoints (checkpoint.cpp).
  errors::Result<core::Outcome<core::CheckpointReceipt>> Checkpoint(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CheckpointCommand& cmd) override;
  errors::Result<std::optional<core::CheckpointReceipt>> RecoverCompletionCheckpoint(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RecoverCompletionCheckpointQuery& query) override;

  // Drift checks and their resolution (drift_commands.cpp).
  errors::Result<core::Outcome<core::DriftCheckReceipt>> CheckDrift(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CheckDriftCommand& cmd) override;
  errors::Result<core::Outcome<core::DriftResolutionReceipt>> ResolveDrift(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ResolveDriftCommand& cmd) override;
  // Resume (resume_goal.cpp), its recovery (resume_replay.cpp), history (history.cpp) and the
  // timeline (timeline.cpp).
  errors::Result<core::Outcome<core::ResumeBundle>> ResumeGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ResumeGoalCommand& cmd) override;
  errors::Result<std::optional<core::ResumeBundle>> RecoverResume(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RecoverResumeQuery& query) override;
  errors::Result<std::vector<domain::EventRecord>> History(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::HistoryQuery& query) override;
  errors::Result<std::vector<core::TimelineItem>> Timeline(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::HistoryQuery& query) override;
  // Not available yet: answers core::OperationUnavailableFault (unavailable.cpp).
  errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> AdmitChild(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::AdmitChildCommand& cmd) override;
  // Child sessions (child_sessions.cpp) and the front goal's admission
  // (front_goal_admission.cpp).
  errors::Result<std::vector<core::SessionChildRelationReceipt>> ListRSIChildSessions(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RSIChildSessionQuery& query) override;
  errors::Result<core::Outcome<core::SessionReceipt>> FreezeFrontGoalAdmission(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::FrontGoalAdmissionCommand& cmd) override;
  errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> AdmitExplicitChild(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::AdmitExplicitChildCommand& cmd) override;
  // Session working context (working_context.cpp), its projections
  // (session_context_projection.cpp, session_context_search.cpp) and side sessions
  // (session_context.cpp).
  errors::Result<core::Outcome<core::SessionContextCaptureReceipt>> CaptureSessionWorkingContext(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CaptureSessionWorkingContextCommand& cmd) override;
  errors::Result<core::SessionContextProjection> GetOwnSessionContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  errors::Result<core::SessionContextProjection> GetSessionContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override;
  errors::Result<core::Outcome<core::SideContextSessionReceipt>> AdoptSideContextSession(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::AdoptSideContextSessionCommand& cmd) override;
  errors::Result<core::Outcome<core::SideContextSessionReceipt>> CreateSideContextSession(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateSideContextSessionCommand& cmd) override;
  errors::Result<core::Outcome<core::SessionContextCapturePolicy>> SetSessionContextCapturePolicy(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::SetSessionContextCapturePolicyCommand& cmd) override;
  errors::Result<core::SessionContextProjection> SearchSessionSharedContext(
      const core::CallContext& ctx, const core::CommandMeta& meta, std::string_view query) override;

 private:
  friend Result<Service> NewWithOptions(store::Repository* repository, Options options);
  Service() = default;

  store::Repository* repository_ = nullptr;
  const platform::time::Clock* clock_ = nullptr;  // null: DefaultClock
  IDGenerator new_id_;
  std::shared_ptr<const core::RuntimeGuardVerifier> guard_;
  std::shared_ptr<MemoryRecallCache> recall_cache_;  // null: memory queries read every record
  std::shared_ptr<StreamEventCache> event_cache_;    // null: history reads decode every event
  std::shared_ptr<SessionScopeMemo> scope_memo_;     // null: every session-scope read builds
};

// The session-scope answers a service keeps, each with the meta it was read for and the
// statements and rows it was built from (session_commands.cpp).
class SessionScopeMemo {
 public:
  struct Remembered;
  explicit SessionScopeMemo(size_t entries);
  // The answer kept for exactly this meta, every member compared; null when there is none.
  std::shared_ptr<const Remembered> Find(const core::CommandMeta& meta) const;
  // Keeps r for its meta, in place of the one kept before.
  void Keep(std::shared_ptr<const Remembered> r);

 private:
  platform::sync::BoundedMemo<std::shared_ptr<const Remembered>> memo_;
};

// The service with the default clock and identifier generator and no guard verifier. Fails with
// "service requires a repository" for a null repository.
Result<Service> New(store::Repository* repository);
// As New, with the options' guard verifier (and clock and generator where given).
Result<Service> NewWithOptions(store::Repository* repository, Options options);

// The 15 keys under which request normalisation re-renders canonical timestamps, sorted.
const std::array<std::string_view, 15>& RequestTimestampKeys();
bool IsRequestTimestampKey(std::string_view key);

// The memory tokens of text: every maximal run of Unicode letters, Unicode digits, "_" and "-",
// in order. Invalid UTF-8 ends a run.
std::vector<std::string> MemoryTokens(std::string_view text);

}  // namespace darovidiz::service
