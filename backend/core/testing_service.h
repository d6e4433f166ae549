// Test helper: a Service whose every operation refuses, so that a test fake overrides only the
// operations it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "core/fault.h"

namespace darovidiz::core::fakes {

// The code of RefusingService's refusals; the Core error table lacks it, so its status is 500.
inline constexpr std::string_view kCodeNotOffered = "operation_not_offered";

// Base class for fakes. It holds no state and ignores every argument, so a call has no effect
// beyond the error it returns. A fake derives from it and overrides the operations its test calls;
// an unexpected call then surfaces as an error naming the operation instead of passing with a
// default value. Because each method is marked override, a signature changed in Service stops this
// class from compiling until it is matched here.
class RefusingService : public Service {
 public:
  // The error every operation returns: a fault of kCodeNotOffered naming the operation.
  static errors::Error Refusal(std::string_view operation) {
    // All refusals share one code, so only the message tells them apart: Refusal("GetGoal") reads
    // "GetGoal is not offered by this service". Being public and static, it can also give a test
    // the error to expect.
    return AsError(NewFault(std::string(kCodeNotOffered),
                            std::string(operation) + " is not offered by this service"));
  }

  // The pattern of all the operations below: Fail turns the same kind of error into whichever
  // Result the signature asks for. The guard evidence is not looked at, so valid and invalid
  // commands are refused alike.
  errors::Result<Outcome<SessionChildAdmissionReceipt>> AdmitChild(
      const CallContext&, const CommandMeta&, const AdmitChildCommand&) override {
    return errors::Fail(Refusal("AdmitChild"));
  }
  errors::Result<Outcome<SessionReceipt>> BindSessionRoot(const CallContext&, const CommandMeta&,
                                                         const BindSessionRootCommand&) override {
    // The name is a plain string that the compiler does not check against the method. A stub
    // copied for a new operation needs its own name here, or its refusals will point to the wrong
    // call.
    return errors::Fail(Refusal("BindSessionRoot"));
  }
  errors::Result<Outcome<DriftCheckReceipt>> CheckDrift(const CallContext&, const CommandMeta&,
                                                       const CheckDriftCommand&) override {
    return errors::Fail(Refusal("CheckDrift"));
  }
  errors::Result<Outcome<CheckpointReceipt>> Checkpoint(const CallContext&, const CommandMeta&,
                                                       const CheckpointCommand&) override {
    return errors::Fail(Refusal("Checkpoint"));
  }
  // Overriding this does not make the goal readable. A fake that creates goals still refuses
  // GetGoal and ListGoals until those are overridden too.
  errors::Result<Outcome<domain::Goal>> CreateGoal(const CallContext&, const CommandMeta&,
                                                  const CreateGoalCommand&) override {
    return errors::Fail(Refusal("CreateGoal"));
  }
  errors::Result<Outcome<SessionReceipt>> CreateSession(const CallContext&, const CommandMeta&,
                                                       const CreateSessionCommand&) override {
    return errors::Fail(Refusal("CreateSession"));
  }
  // Reads return the bare value type, while commands wrap theirs in Outcome. An override has to
  // keep that difference.
  errors::Result<domain::Goal> GetGoal(const CallContext&, const CommandMeta&,
                                       const GoalQuery&) override {
    return errors::Fail(Refusal("GetGoal"));
  }
  // There is no query argument, so an override can tell sessions apart only by the call context
  // and the meta.
  errors::Result<RSIChildTaskContext> GetRSIChildTaskContext(const CallContext&,
                                                             const CommandMeta&) override {
    return errors::Fail(Refusal("GetRSIChildTaskContext"));
  }
  errors::Result<RSIPolicyReceipt> GetRSIPolicy(const CallContext&, const CommandMeta&) override {
    return errors::Fail(Refusal("GetRSIPolicy"));
  }
  errors::Result<RSIPolicyAuthorityProjection> GetRSIPolicyAuthority(const CallContext&,
                                                                     const CommandMeta&) override {
    return errors::Fail(Refusal("GetRSIPolicyAuthority"));
  }
  // The session id arrives as a view. A fake that records it for later checks should copy it into
  // a string, because the view does not own its characters.
  errors::Result<SessionReceipt> GetSession(const CallContext&, const CommandMeta&,
                                            std::string_view) override {
    return errors::Fail(Refusal("GetSession"));
  }
  errors::Result<SessionAuthorityPolicy> GetSessionAuthority(const CallContext&,
                                                             const CommandMeta&) override {
    return errors::Fail(Refusal("GetSessionAuthority"));
  }
  errors::Result<SessionBindingReceipt> GetSessionBinding(const CallContext&,
                                                          const CommandMeta&) override {
    return errors::Fail(Refusal("GetSessionBinding"));
  }
  // The refusal is an error, not an empty list, so a caller cannot mistake it for a goal without
  // events.
  errors::Result<std::vector<domain::EventRecord>> History(const CallContext&, const CommandMeta&,
                                                           const HistoryQuery&) override {
    return errors::Fail(Refusal("History"));
  }
  errors::Result<std::vector<domain::Conflict>> ListConflicts(const CallContext&,
                                                              const CommandMeta&,
                                                              const ConflictQuery&) override {
    return errors::Fail(Refusal("ListConflicts"));
  }
  errors::Result<std::vector<domain::Goal>> ListGoals(const CallContext&, const CommandMeta&,
                                                      const GoalListQuery&) override {
    return errors::Fail(Refusal("ListGoals"));
  }
  // The limit rules of the query are not applied: a negative limit gets this refusal rather than
  // "limit cannot be negative".
  errors::Result<std::vector<SessionChildRelationReceipt>> ListRSIChildSessions(
      const CallContext&, const CommandMeta&, const RSIChildSessionQuery&) override {
    return errors::Fail(Refusal("ListRSIChildSessions"));
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(const CallContext&,
                                                                  const CommandMeta&,
                                                                  const MemoryQuery&) override {
    return errors::Fail(Refusal("QueryMemories"));
  }
  // The result has three states: an error, success with no checkpoint, and success with one. The
  // refusal is the first, so a test of the "nothing to recover" path must override this and return
  // an empty optional.
  errors::Result<std::optional<CheckpointReceipt>> RecoverCompletionCheckpoint(
      const CallContext&, const CommandMeta&, const RecoverCompletionCheckpointQuery&) override {
    return errors::Fail(Refusal("RecoverCompletionCheckpoint"));
  }
  errors::Result<std::optional<ResumeBundle>> RecoverResume(const CallContext&, const CommandMeta&,
                                                            const RecoverResumeQuery&) override {
    return errors::Fail(Refusal("RecoverResume"));
  }
  errors::Result<Outcome<domain::Conflict>> ResolveConflict(const CallContext&, const CommandMeta&,
                                                           const ResolveConflictCommand&) override {
    return errors::Fail(Refusal("ResolveConflict"));
  }
  errors::Result<Outcome<DriftResolutionReceipt>> ResolveDrift(const CallContext&,
                                                              const CommandMeta&,
                                                              const ResolveDriftCommand&) override {
    return errors::Fail(Refusal("ResolveDrift"));
  }
  // Unlike RecoverResume, success here always carries a bundle, so an override has no way to
  // report that none exists except through an error.
  errors::Result<Outcome<ResumeBundle>> ResumeGoal(const CallContext&, const CommandMeta&,
                                                  const ResumeGoalCommand&) override {
    return errors::Fail(Refusal("ResumeGoal"));
  }
  // The session version is not compared and no guard digest is computed. A test of version
  // conflicts or guard checks has to supply that behaviour in its override.
  errors::Result<Outcome<SessionReceipt>> ReviseRSIPolicy(const CallContext&, const CommandMeta&,
                                                         const ReviseRSIPolicyCommand&) override {
    return errors::Fail(Refusal("ReviseRSIPolicy"));
  }
  // Takes the same query type as History but is refused separately, so a fake that serves both
  // must override both.
  errors::Result<std::vector<TimelineItem>> Timeline(const CallContext&, const CommandMeta&,
                                                     const HistoryQuery&) override {
    return errors::Fail(Refusal("Timeline"));
  }
  errors::Result<Outcome<domain::Goal>> TransitionGoal(const CallContext&, const CommandMeta&,
                                                      const TransitionGoalCommand&) override {
    return errors::Fail(Refusal("TransitionGoal"));
  }
  errors::Result<Outcome<domain::Goal>> UpdateGoal(const CallContext&, const CommandMeta&,
                                                  const UpdateGoalCommand&) override {
    return errors::Fail(Refusal("UpdateGoal"));
  }
  // A successful write returns a list of records in one Outcome. The refusal replaces the whole
  // result, so there is never a partly written list to handle.
  errors::Result<Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const CallContext&, const CommandMeta&, const WriteMemoryCommand&) override {
    return errors::Fail(Refusal("WriteMemory"));
  }
};

}  // namespace darovidiz::core::fakes
