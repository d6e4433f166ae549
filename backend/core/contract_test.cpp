/*
 * Exercises the contract from a caller's side, using fakes built on a service that refuses its
 * operations. Two fakes add narrow interfaces beside Service, and the tests look these up through
 * Narrow, expecting a null pointer where a fake lacks the interface. The remaining tests check
 * which operation name a front-goal admission gets and that a refusal still carries its Fault
 * after passing through a Result.
 */
#include "core/contract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/fault.h"
#include "core/testing_service.h"

namespace darovidiz::core {
namespace {

// The actor id matters to the tests: ActiveTimeService compares it with "u1" to set known, so
// another value here would fail the active time test.
CommandMeta Meta() {
  CommandMeta meta;
  meta.workspace.workspace_id = "w1";
  meta.actor.actor_id = "u1";
  meta.actor.kind = "human";
  meta.session_id = "s1";
  meta.idempotency_key = "k1";
  return meta;
}

// A service that also reports active time, and one that reads and searches working context.
class ActiveTimeService : public fakes::RefusingService, public GoalActiveTimeReader {
 public:
  errors::Result<GoalActiveTime> GetGoalActiveTime(const CallContext&, const CommandMeta& meta,
                                                   const GoalQuery& q) override {
    GoalActiveTime t;
    t.goal_id = q.goal_id;
    // Depends on the meta, so a true value shows that the caller's meta reached the reader.
    t.known = meta.actor.actor_id == "u1";
    t.elapsed_active_ms = 1500;
    return t;
  }
};

// SessionContextService derives from SessionContextReader, so this one object answers a lookup for
// either interface.
class ContextService : public fakes::RefusingService, public SessionContextService {
 public:
  errors::Result<SessionContextProjection> GetSessionContext(const CallContext&,
                                                             const CommandMeta&) override {
    return SessionContextProjection{};
  }
  errors::Result<Outcome<SideContextSessionReceipt>> AdoptSideContextSession(
      const CallContext&, const CommandMeta&, const AdoptSideContextSessionCommand&) override {
    return errors::Fail(Refusal("AdoptSideContextSession"));
  }
  errors::Result<Outcome<SideContextSessionReceipt>> CreateSideContextSession(
      const CallContext&, const CommandMeta&, const CreateSideContextSessionCommand&) override {
    return errors::Fail(Refusal("CreateSideContextSession"));
  }
  errors::Result<Outcome<SessionContextCapturePolicy>> SetSessionContextCapturePolicy(
      const CallContext&, const CommandMeta&,
      const SetSessionContextCapturePolicyCommand&) override {
    return errors::Fail(Refusal("SetSessionContextCapturePolicy"));
  }
};

// As a caller does it: the active time when the service offers it, else none, and on it goes.
std::optional<GoalActiveTime> ActiveTimeIfOffered(Service& service, const std::string& goal_id) {
  // The result points at the same object as service, so it is usable only while that service
  // lives.
  GoalActiveTimeReader* reader = Narrow<GoalActiveTimeReader>(service);
  if (reader == nullptr) return std::nullopt;
  errors::Result<GoalActiveTime> t = reader->GetGoalActiveTime({}, Meta(), {goal_id});
  // A failed read and a service without the reader both end as none; the caller cannot tell them
  // apart.
  if (!t) return std::nullopt;
  return *t;
}

TEST(Contract, NarrowInterfacesAreFoundOnTheSameObject) {
  ActiveTimeService with;
  fakes::RefusingService without;

  std::optional<GoalActiveTime> t = ActiveTimeIfOffered(with, "g1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->goal_id, "g1");
  EXPECT_TRUE(t->known);
  EXPECT_EQ(t->elapsed_active_ms, 1500);
  EXPECT_EQ(ActiveTimeIfOffered(without, "g1"), std::nullopt);

  // The lookup also has to work through a const Service, and must still tell offered interfaces
  // from absent ones.
  const Service& as_const = with;
  EXPECT_NE(Narrow<GoalActiveTimeReader>(as_const), nullptr);
  EXPECT_EQ(Narrow<SessionContextService>(as_const), nullptr);
  EXPECT_EQ(Narrow<FrontGoalAdmissionChecker>(without), nullptr);
}

TEST(Contract, SessionContextServiceAlsoServesTheContextAlone) {
  ContextService svc;
  // Asks for the base interface although the fake names only the derived one, as a caller that
  // needs just the context would.
  SessionContextReader* reader = Narrow<SessionContextReader>(svc);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->GetSessionContext({}, Meta()).has_value());
  EXPECT_NE(Narrow<SessionContextService>(svc), nullptr);
  EXPECT_EQ(Narrow<SharedSessionContextSearcher>(svc), nullptr);
  EXPECT_EQ(Narrow<GoalActiveTimeReader>(svc), nullptr);
}

TEST(Contract, FrontGoalAdmissionOperationName) {
  FrontGoalAdmissionCommand cmd;
  // The command is left at its defaults, so this also pins that user_start starts out false.
  EXPECT_EQ(FrontGoalAdmissionOperation(cmd), "freeze_front_goal_admission");
  cmd.user_start = true;
  EXPECT_EQ(FrontGoalAdmissionOperation(cmd), "freeze_front_goal_start");
}

TEST(Contract, RefusalsCarryAFault) {
  fakes::RefusingService svc;
  Service& s = svc;
  errors::Result<Outcome<domain::Goal>> created = s.CreateGoal({}, Meta(), CreateGoalCommand{});
  ASSERT_FALSE(created.has_value());
  // The pointer refers to the detail held by the error inside created, so created must outlive its
  // use.
  const Fault* f = FindFault(created.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, fakes::kCodeNotOffered);
  EXPECT_EQ(f->status, 500);
  EXPECT_EQ(f->detail, "CreateGoal is not offered by this service");

  RecoverResumeQuery q;
  q.goal_id = "g1";
  q.replay_scope = "turn-1";
  errors::Result<std::optional<ResumeBundle>> resumed = s.RecoverResume({}, Meta(), q);
  // The success type is itself an optional, so a refusal must arrive as an error and not as a
  // success holding none, which would mean that nothing is stored under the key.
  ASSERT_FALSE(resumed.has_value());
  ASSERT_NE(FindFault(resumed.error()), nullptr);
}

}  // namespace
}  // namespace darovidiz::core
