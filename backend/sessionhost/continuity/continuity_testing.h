// Test support of the continuity controls: the real Core service, seen through a pass-through
// that runs the test's hook just before a named operation, as another client's write would land
// between two steps of a control. Every operation is the real service's, with the same
// arguments and results; the hook sees the operation's name and how many times it was called.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/contract.h"
#include "service/service.h"

namespace darovidiz::sessionhost::continuity::testing {

namespace errors = platform::errors;

// Counts calls by operation name and, at the chosen count, runs a test's hook on the calling
// thread before forwarding to the wrapped service. Each override follows the same two steps:
// Arrive with its own method name, then the same method on inner_. A test arms it with Before and
// then drives the code under test through this object, as a core::Service or as one of the
// narrower interfaces it also implements, and the counts are shared whichever interface the call
// came through. The hook slot and the counters are guarded by one mutex, which is not held while a
// hook or the real service runs.
class RacingCore final : public core::Service,
                         public core::FrontGoalAdmissionChecker,
                         public core::GoalActiveTimeReader,
                         public core::ExplicitChildAdmitter,
                         public core::BasePolicyRootBinder,
                         public core::TrustedSessionContextCapturer,
                         public core::SessionReferenceContextReader,
                         public core::SessionContextService,
                         public core::SharedSessionContextSearcher {
 public:
  // Keeps a reference only, so the real service must outlive this object. Calls the real service
  // makes on itself do not come through here and are not counted.
  explicit RacingCore(service::Service& inner) : inner_(inner) {}

  // Runs hook before the n-th call of the operation named (counted from 1 since it was set);
  // once.
  void Before(std::string name, int n, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_name_ = std::move(name);
    hook_call_ = n;
    hook_ = std::move(hook);
    // Counting starts again for all operations, not just the named one. With two GetSession calls
    // already made, Before("GetSession", 1, hook) fires on the next call, not on a call that has
    // passed.
    calls_.clear();
  }

  // The caller filled in cmd before the hook runs, so versions or other expectations in it date
  // from before the hook's write. That is what lets a test make a command arrive stale at the real
  // service.
  errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> AdmitChild(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::AdmitChildCommand& cmd) override {
    Arrive("AdmitChild");
    return inner_.AdmitChild(ctx, meta, cmd);
  }
  // The call is counted on arrival, before its result is known, so a bind that fails uses up a
  // count just as one that succeeds does.
  errors::Result<core::Outcome<core::SessionReceipt>> BindSessionRoot(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::BindSessionRootCommand& cmd) override {
    Arrive("BindSessionRoot");
    return inner_.BindSessionRoot(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::DriftCheckReceipt>> CheckDrift(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CheckDriftCommand& cmd) override {
    Arrive("CheckDrift");
    return inner_.CheckDrift(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::CheckpointReceipt>> Checkpoint(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CheckpointCommand& cmd) override {
    Arrive("Checkpoint");
    return inner_.Checkpoint(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<domain::Goal>> CreateGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateGoalCommand& cmd) override {
    Arrive("CreateGoal");
    return inner_.CreateGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SessionReceipt>> CreateSession(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateSessionCommand& cmd) override {
    Arrive("CreateSession");
    return inner_.CreateSession(ctx, meta, cmd);
  }
  // GetGoalActiveTime takes the same query type but has its own counter, so reading a goal's
  // active time does not advance the count for GetGoal.
  errors::Result<domain::Goal> GetGoal(const core::CallContext& ctx, const core::CommandMeta& meta,
                                       const core::GoalQuery& query) override {
    Arrive("GetGoal");
    return inner_.GetGoal(ctx, meta, query);
  }
  errors::Result<core::RSIChildTaskContext> GetRSIChildTaskContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("GetRSIChildTaskContext");
    return inner_.GetRSIChildTaskContext(ctx, meta);
  }
  // Names are compared whole, not by prefix: a hook set for GetRSIPolicy does not fire on
  // GetRSIPolicyAuthority.
  errors::Result<core::RSIPolicyReceipt> GetRSIPolicy(const core::CallContext& ctx,
                                                      const core::CommandMeta& meta) override {
    Arrive("GetRSIPolicy");
    return inner_.GetRSIPolicy(ctx, meta);
  }
  errors::Result<core::RSIPolicyAuthorityProjection> GetRSIPolicyAuthority(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("GetRSIPolicyAuthority");
    return inner_.GetRSIPolicyAuthority(ctx, meta);
  }
  // session_id is a view that is read again after the hook returns, so the hook must not destroy
  // or change the string behind it.
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext& ctx,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override {
    Arrive("GetSession");
    return inner_.GetSession(ctx, meta, session_id);
  }
  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("GetSessionAuthority");
    return inner_.GetSessionAuthority(ctx, meta);
  }
  errors::Result<core::SessionBindingReceipt> GetSessionBinding(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("GetSessionBinding");
    return inner_.GetSessionBinding(ctx, meta);
  }
  // Timeline takes the same HistoryQuery but is counted apart, so a hook has to name the one that
  // the code under test really calls.
  errors::Result<std::vector<domain::EventRecord>> History(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::HistoryQuery& query) override {
    Arrive("History");
    return inner_.History(ctx, meta, query);
  }
  errors::Result<std::vector<domain::Conflict>> ListConflicts(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ConflictQuery& query) override {
    Arrive("ListConflicts");
    return inner_.ListConflicts(ctx, meta, query);
  }
  errors::Result<std::vector<domain::Goal>> ListGoals(const core::CallContext& ctx,
                                                      const core::CommandMeta& meta,
                                                      const core::GoalListQuery& query) override {
    Arrive("ListGoals");
    return inner_.ListGoals(ctx, meta, query);
  }
  errors::Result<std::vector<core::SessionChildRelationReceipt>> ListRSIChildSessions(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RSIChildSessionQuery& query) override {
    Arrive("ListRSIChildSessions");
    return inner_.ListRSIChildSessions(ctx, meta, query);
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::MemoryQuery& query) override {
    Arrive("QueryMemories");
    return inner_.QueryMemories(ctx, meta, query);
  }
  errors::Result<std::optional<core::CheckpointReceipt>> RecoverCompletionCheckpoint(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RecoverCompletionCheckpointQuery& query) override {
    Arrive("RecoverCompletionCheckpoint");
    return inner_.RecoverCompletionCheckpoint(ctx, meta, query);
  }
  // PauseRenewal calls this once, between its two reads of the core scope. If its core is this
  // object, Before("RecoverResume", 1, hook) lands a write in that gap: a hook that moves the
  // root's stream version from 7 to 8 makes the second read differ from the first, and the answer
  // is not ready.
  errors::Result<std::optional<core::ResumeBundle>> RecoverResume(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RecoverResumeQuery& query) override {
    Arrive("RecoverResume");
    return inner_.RecoverResume(ctx, meta, query);
  }
  errors::Result<core::Outcome<domain::Conflict>> ResolveConflict(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ResolveConflictCommand& cmd) override {
    Arrive("ResolveConflict");
    return inner_.ResolveConflict(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::DriftResolutionReceipt>> ResolveDrift(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ResolveDriftCommand& cmd) override {
    Arrive("ResolveDrift");
    return inner_.ResolveDrift(ctx, meta, cmd);
  }
  // Counted apart from RecoverResume, so a hook can be placed before the resume itself without
  // firing on the lookup of an earlier one.
  errors::Result<core::Outcome<core::ResumeBundle>> ResumeGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ResumeGoalCommand& cmd) override {
    Arrive("ResumeGoal");
    return inner_.ResumeGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SessionReceipt>> ReviseRSIPolicy(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ReviseRSIPolicyCommand& cmd) override {
    Arrive("ReviseRSIPolicy");
    return inner_.ReviseRSIPolicy(ctx, meta, cmd);
  }
  errors::Result<std::vector<core::TimelineItem>> Timeline(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::HistoryQuery& query) override {
    Arrive("Timeline");
    return inner_.Timeline(ctx, meta, query);
  }
  // A hook here runs after the caller has decided on the transition and before the real service
  // sees it, so the goal may already have changed when the command is applied.
  errors::Result<core::Outcome<domain::Goal>> TransitionGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::TransitionGoalCommand& cmd) override {
    Arrive("TransitionGoal");
    return inner_.TransitionGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<domain::Goal>> UpdateGoal(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::UpdateGoalCommand& cmd) override {
    Arrive("UpdateGoal");
    return inner_.UpdateGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::WriteMemoryCommand& cmd) override {
    Arrive("WriteMemory");
    return inner_.WriteMemory(ctx, meta, cmd);
  }
  // From here on the overrides belong to the narrower interfaces rather than to core::Service.
  // They share calls_ and the single hook slot with the ones above.
  errors::Result<core::Outcome<core::SessionReceipt>> FreezeFrontGoalAdmission(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::FrontGoalAdmissionCommand& cmd) override {
    Arrive("FreezeFrontGoalAdmission");
    return inner_.FreezeFrontGoalAdmission(ctx, meta, cmd);
  }
  errors::Result<core::GoalActiveTime> GetGoalActiveTime(const core::CallContext& ctx,
                                                         const core::CommandMeta& meta,
                                                         const core::GoalQuery& query) override {
    Arrive("GetGoalActiveTime");
    return inner_.GetGoalActiveTime(ctx, meta, query);
  }
  // Has its own name and count next to AdmitChild, although both return the same receipt type.
  errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> AdmitExplicitChild(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::AdmitExplicitChildCommand& cmd) override {
    Arrive("AdmitExplicitChild");
    return inner_.AdmitExplicitChild(ctx, meta, cmd);
  }
  // Takes no command: ctx and meta alone are passed on after the hook.
  errors::Result<core::Outcome<core::SessionReceipt>> BindBasePolicyRoot(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("BindBasePolicyRoot");
    return inner_.BindBasePolicyRoot(ctx, meta);
  }
  errors::Result<core::Outcome<core::SessionContextCaptureReceipt>> CaptureSessionWorkingContext(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CaptureSessionWorkingContextCommand& cmd) override {
    Arrive("CaptureSessionWorkingContext");
    return inner_.CaptureSessionWorkingContext(ctx, meta, cmd);
  }
  // This and GetSessionContext return the same projection type, but each forwards to its own
  // method and has its own counter.
  errors::Result<core::SessionContextProjection> GetOwnSessionContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("GetOwnSessionContext");
    return inner_.GetOwnSessionContext(ctx, meta);
  }
  errors::Result<core::SessionContextProjection> GetSessionContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    Arrive("GetSessionContext");
    return inner_.GetSessionContext(ctx, meta);
  }
  errors::Result<core::Outcome<core::SideContextSessionReceipt>> AdoptSideContextSession(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::AdoptSideContextSessionCommand& cmd) override {
    Arrive("AdoptSideContextSession");
    return inner_.AdoptSideContextSession(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SideContextSessionReceipt>> CreateSideContextSession(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateSideContextSessionCommand& cmd) override {
    Arrive("CreateSideContextSession");
    return inner_.CreateSideContextSession(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SessionContextCapturePolicy>> SetSessionContextCapturePolicy(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::SetSessionContextCapturePolicyCommand& cmd) override {
    Arrive("SetSessionContextCapturePolicy");
    return inner_.SetSessionContextCapturePolicy(ctx, meta, cmd);
  }
  // As with GetSession, the query view must stay valid until the hook has returned, because the
  // real call reads it afterwards.
  errors::Result<core::SessionContextProjection> SearchSessionSharedContext(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      std::string_view query) override {
    Arrive("SearchSessionSharedContext");
    return inner_.SearchSessionSharedContext(ctx, meta, query);
  }

 private:
  // Counts the call and, if it is the chosen one, runs the hook to its end before the override
  // forwards. If the hook throws, the exception leaves through the override and the real service
  // is not called.
  void Arrive(std::string_view name) {
    std::function<void()> run;
    {
      // The lock covers counting and taking the hook together, so two threads calling the same
      // operation get different numbers and only one of them can take the hook.
      std::lock_guard lock(mu_);
      // A name not seen since the last Before starts at 0 and becomes 1 here, which gives the
      // count from 1 that Before promises.
      const int n = ++calls_[std::string(name)];
      // Moving the hook out hands it to this call alone. The count has then passed n, so it cannot
      // match again until Before clears the counters, whatever state the move leaves hook_ in.
      if (hook_ && name == hook_name_ && n == hook_call_) run = std::move(hook_);
    }
    // Runs after the lock is released, because std::mutex is not recursive: a hook may call
    // operations on this same object, which are counted too, or set the next hook with Before.
    // Other threads are not held back while it runs.
    if (run) run();
  }

  // Not owned.
  service::Service& inner_;
  // Guards the counters and the three hook fields below.
  std::mutex mu_;
  // Calls per operation name since the last Before, or since construction if there was none.
  std::map<std::string, int> calls_;
  std::string hook_name_;
  // Zero matches no call, since counts start at 1.
  int hook_call_ = 0;
  std::function<void()> hook_;
};

}  // namespace darovidiz::sessionhost::continuity::testing
