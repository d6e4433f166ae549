/*
 * Tests child ids, the classing of dispatch results and the whole service, with a real policy
 * store and fakes for admission, executor and host catalog. The fakes and the hooks write into one
 * shared log, so a test can compare the exact order of calls across them. Fixture fields steer the
 * fakes between calls, for example to make a hook fail or a child count as replayed. Tests that
 * delegate first revise the policy, because a fresh session starts with the mode off.
 */
#include "multiagent/service.h"

#include <gtest/gtest.h>

#include "internal/domain/fields.h"
#include "multiagent/catalog_testing.h"
#include "multiagent/executor.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::multiagent {
namespace {

namespace oracle = platform::oracle;
const Context kCtx;

// A host record as its JSON, for comparison.
template <class R>
std::string J(const R& record) {
  // A failed conversion fails the test and gives an empty string, so two records that both fail
  // can't pass as equal unnoticed.
  auto text = domain::TaggedJSON(record);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Computes both ids in Python from the raw bytes. The second hashes the finished child id, not the
// parent and key, so an error in the first would show in both lines.
TEST(DerivedIDsTest, MatchPython) {
  auto want = oracle::RunPython(
      "import hashlib\n"
      "c='multiagent-'+hashlib.sha256(b'vantorel.multiagent.child.v1\\0parent-1\\0key-1')"
      ".hexdigest()[:32]\n"
      "print(c)\n"
      "print('multiagent_child_'+hashlib.sha256(b'vantorel.multiagent.child-turn.v1\\0'+"
      "c.encode()).hexdigest()[:48])\n");
  ASSERT_TRUE(want);
  const std::string child = DerivedChildID("parent-1", "key-1");
  EXPECT_EQ(child + "\n" + ChildTurnKey(child) + "\n", *want);
  // The prefix has 17 characters and 48 hex digits follow.
  EXPECT_EQ(ChildTurnKey(child).size(), 65u);
  auto a = NewChildID();
  auto b = NewChildID();
  ASSERT_TRUE(a && b);
  // 11 characters of prefix and 32 hex digits; two calls must differ, as these ids are random.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
}

// The outcome a dispatch is recorded with, by what the host answered.
TEST(ClassifyDispatchTest, Table) {
  struct Case {
    std::string label;
    std::optional<Error> cause;
    std::string status;
    bool with_turn;
    std::string want;
  };
  // Stands for an error other than the ambiguous one, which the table treats differently.
  const Error refused("refused");
  // The cause outweighs the status: pending alone is accepted, but pending with a refusal is
  // rejected, and with an ambiguous cause ambiguous. Completed counts as terminal only if the
  // status also carries its turn.
  for (const Case& c : std::vector<Case>{
           {"pending", std::nullopt, "pending", false, "accepted"},
           {"completed with its turn", std::nullopt, "completed", true, "terminal"},
           {"completed without a turn", std::nullopt, "completed", false, "rejected"},
           {"ambiguous status", std::nullopt, "ambiguous", false, "ambiguous"},
           {"ambiguous cause", sessionhost::kErrAmbiguous, "pending", false, "ambiguous"},
           {"refused before start", refused, "", false, "rejected"},
           {"refused while pending", refused, "pending", false, "rejected"},
       }) {
    host::TurnStatus status;
    status.status = c.status;
    if (c.with_turn) status.turn = host::AcceptedTurn{};
    EXPECT_EQ(ClassifyDispatch("child-1", c.cause, status), c.want) << c.label;
  }
}

TEST(SessionHostExecutorTest, WithoutAHostRejectsAndStopIsUnavailable) {
  // Built with no host, so dispatching must give both a rejected outcome, which the coordinator
  // can record, and an error for the caller. Stop has no outcome to record and gives just an
  // error.
  SessionHostExecutor executor;
  Child child{"parent-1", "child-1", "n", "host", "m", "host/m", "", "dispatching", "", 1};
  auto d = executor.Dispatch(kCtx, {child, "prompt"});
  EXPECT_EQ(d.outcome.dispatch_class, kDispatchRejected);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->SameAs(kErrInvalid));
  auto s = executor.Stop(kCtx, child);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(kErrUnavailable));
}

// Records what the coordinator asks of its collaborators; used only where the order of calls
// is the point.
struct Calls {
  std::vector<std::string> log;
};

// Stores nothing: it answers from the status and replay flag given at construction, and each
// method logs its call before returning.
class FakeAdmission final : public Admission {
 public:
  FakeAdmission(Calls* calls, std::string stored_status, bool replayed)
      : calls_(calls), stored_status_(std::move(stored_status)), replayed_(replayed) {}
  Result<Child> ApplyDispatchOutcome(const Context&, const Child& child,
                                     const DispatchOutcome& outcome) override {
    calls_->log.push_back("outcome " + outcome.dispatch_class);
    Child out = child;
    // Reduces the outcome to two statuses; a class other than accepted counts as rejected, which
    // is enough for the two answers FakeExecutor gives.
    out.status = outcome.dispatch_class == "accepted" ? "running" : "rejected";
    return out;
  }
  Status MarkDispatching(const Context&, const Child&) override {
    calls_->log.push_back("dispatching");
    // Plays the store's refusal to dispatch a child it holds as rejected, so the coordinator has
    // to stop after this step.
    if (stored_status_ == "rejected") return errors::Fail("conflict");
    return {};
  }
  Result<Admitted> ReserveAndAdmit(const Context&, const AdmissionRequest& r) override {
    calls_->log.push_back("admit " + r.child_id + " " + r.selector + " " + r.effort + " " +
                          r.prompt_digest.substr(0, 8));
    // Builds the child from the request, so the response a test sees shows what the coordinator
    // passed in, with the status set by the test.
    return Admitted{Child{r.parent_session_id, r.child_id, r.name, r.host_id, r.model_id,
                          r.selector, r.effort, stored_status_, r.prompt_digest, 1},
                    replayed_};
  }
  Result<Child> Tombstone(const Context&, std::string_view parent,
                          std::string_view child) override {
    calls_->log.push_back("tombstone " + std::string(parent) + " " + std::string(child));
    return Child{std::string(parent), std::string(child)};
  }

 private:
  Calls* calls_;
  std::string stored_status_;
  bool replayed_;
};

class FakeExecutor final : public Executor {
 public:
  explicit FakeExecutor(Calls* calls) : calls_(calls) {}
  Dispatched Dispatch(const Context&, const DispatchRequest& r) override {
    calls_->log.push_back("dispatch " + r.prompt);
    // Gives an outcome and an error together, the case in which the coordinator must do its
    // recording before it fails. The log entry above is written either way.
    if (fail) return Dispatched{{"rejected"}, Error("host refused")};
    return Dispatched{{"accepted"}, std::nullopt};
  }
  Result<DispatchOutcome> Observe(const Context&, const Child&) override {
    // The coordinator does not call Observe; the override exists because the interface requires
    // it.
    return errors::Fail(kErrUnavailable);
  }
  Result<bool> Stop(const Context&, const Child& c) override {
    calls_->log.push_back("stop " + c.child_id);
    return true;
  }
  bool fail = false;

 private:
  Calls* calls_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = PolicyStore::New(dir_.Join("multiagent-policy.sqlite3"));
    ASSERT_TRUE(store) << store.error().Message();
    policies_ = std::move(*store);
    runtime_.hosts["codex"] = {Cap("m1", "Model One")};
    // The lambdas capture the fixture and read its fields when called, so a test can change
    // stored_status_, replayed_ or a hook's answer after the service is built. A new FakeAdmission
    // is made for each delegation, as the factory has to hand over ownership.
    service_ = std::make_unique<Service>(Service::Options{
        .policies = policies_.get(),
        .catalog = Catalog(&runtime_),
        .admission_factory = [this](const Context&, std::string_view,
                                    const PolicyReceipt&) -> Result<std::unique_ptr<Admission>> {
          return std::unique_ptr<Admission>(new FakeAdmission(&calls_, stored_status_, replayed_));
        },
        .stop_admission = &stop_admission_,
        .executor = &executor_,
        .can_revise = [this](const Context&, std::string_view) -> Result<bool> {
          calls_.log.push_back("can_revise");
          return can_revise_;
        },
        .apply_policy = [this](const Context&, std::string_view s, std::string_view k) -> Status {
          calls_.log.push_back("apply " + std::string(s) + " " + std::string(k));
          // Fails after the log entry, so a test can tell a failed application from one that was
          // never tried.
          if (apply_fails_) return errors::Fail("rebind failed");
          return {};
        },
    });
  }
  Result<host::MultiAgentPolicyResponse> Revise(int64_t expected, bool on,
                                                std::vector<std::string> hosts, std::string key) {
    // The request is filled by position: session, expected revision, mode, hosts, key.
    return service_->RevisePolicy(kCtx, {"parent-1", expected, on, std::move(hosts), key});
  }
  Result<host::MultiAgentChildResponse> Delegate(std::string prompt = "Write the tests",
                                                 std::string name = "Tester",
                                                 std::string key = "key-1") {
    // The empty string is the effort, so the catalog falls back to the model's default. Name comes
    // before prompt in the request but after it in this helper.
    return service_->Delegate(kCtx, {"parent-1", "codex/m1", "", name, prompt, key});
  }

  testutil::TempDir dir_;
  std::unique_ptr<PolicyStore> policies_;
  FakeRuntimeCatalog runtime_;
  // Declared before the fakes that keep its address. The service holds pointers to members of this
  // fixture and is declared last, so it is destroyed first.
  Calls calls_;
  FakeAdmission stop_admission_{&calls_, "running", false};
  FakeExecutor executor_{&calls_};
  std::string stored_status_ = "core_admitted";
  bool replayed_ = false;
  bool can_revise_ = true;
  bool apply_fails_ = false;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, PolicyRevisionIsAppliedBeforeItIsInForce) {
  auto zero = service_->Policy(kCtx, "parent-1");
  ASSERT_TRUE(zero);
  EXPECT_EQ(J(*zero), J(host::MultiAgentPolicyResponse{
                          1, "parent-1", 0, false, false, {}, "", "applied", ""}));
  // Spells out the JSON as well: the empty hash and pending operation id are left out, while the
  // empty host list stays as [].
  EXPECT_EQ(J(*zero),
            R"({"schema_version":1,"session_id":"parent-1","revision":0,"enabled":false,)"
            R"("requested_enabled":false,"allowed_hosts":[],"application_state":"applied"})");
  // An application that fails leaves the revision pending, in no force.
  apply_fails_ = true;
  // The store has written revision 1 under rev-1 by the time the hook fails, so the session is
  // left pending.
  ASSERT_FALSE(Revise(0, true, {"codex"}, "rev-1"));
  auto pending = service_->Policy(kCtx, "parent-1");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->enabled);
  EXPECT_TRUE(pending->requested_enabled);
  EXPECT_EQ(pending->pending_operation_id, "rev-1");
  // Both are refused as unavailable, not as disabled: the pending state is checked before the
  // policy's mode is looked at.
  for (auto got : {service_->FindModels(kCtx, "parent-1", "", 10).error(), Delegate().error()}) {
    EXPECT_TRUE(got.SameAs(kErrUnavailable)) << got.Message();
  }
  // The same key applies it.
  apply_fails_ = false;
  // Still expects 0 although revision 1 is stored; the repeated key identifies the operation, so
  // the second try finishes the first.
  auto applied = Revise(0, true, {"codex"}, "rev-1");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->enabled);
  EXPECT_EQ(applied->application_state, "applied");
  EXPECT_EQ(applied->pending_operation_id, "");
  // The pending repeat asks can_revise and applies again, so the hook must cope with seeing the
  // same key twice.
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"can_revise", "apply parent-1 rev-1",
                                                  "can_revise", "apply parent-1 rev-1"}));
  // The repeat of an applied key answers at once, even when the host would refuse now.
  can_revise_ = false;
  calls_.log.clear();
  // Answered from the stored receipt before a hook is reached, hence the empty log.
  auto again = Revise(0, true, {"codex"}, "rev-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(J(*again), J(*applied));
  EXPECT_TRUE(calls_.log.empty());
  // A new key does need the permission that can_revise_ now withholds, and it is refused before
  // anything is stored.
  auto refused = Revise(1, false, {}, "rev-2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(kErrUnavailable));

  // Revision 1 is still in force after the refusal, so the search works. The query is in lower
  // case while the label reads Model One.
  auto models = service_->FindModels(kCtx, "parent-1", "one", 10);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(J((*models)[0]),
            J(host::MultiAgentModel{
                "codex", "codex", "m1", "Model One", "codex/m1", {"low", "high"}, "low"}));
}

TEST_F(ServiceTest, DelegationRunsAdmissionThenDispatchThenOutcome) {
  ASSERT_TRUE(Revise(0, true, {"codex"}, "rev-1"));
  // Clears the entries of the revision, so the log below holds the delegation's calls alone.
  calls_.log.clear();
  auto child = Delegate();
  ASSERT_TRUE(child) << child.error().Message();
  const std::string id = DerivedChildID("parent-1", "key-1");
  EXPECT_EQ(J(*child),
            J(host::MultiAgentChildResponse{1, id, "Tester", "codex/m1", "low", "running"}));
  // The fake logs the first eight digits of the digest, enough to show that the prompt was hashed
  // before it reached the admission.
  const std::string digest = platform::crypto::SHA256Hex("Write the tests").substr(0, 8);
  // The model's default effort, low, stands in the admission because the request named none.
  // Marking stands between admission and dispatch, and the outcome comes last.
  EXPECT_EQ(calls_.log,
            (std::vector<std::string>{"admit " + id + " codex/m1 low " + digest, "dispatching",
                                      "dispatch Write the tests", "outcome accepted"}));

  // The outcome is recorded before the host's error is returned.
  calls_.log.clear();
  executor_.fail = true;
  // Uses key-1 again, but replayed_ is false, so the fake admits it as new and the dispatch is
  // reached.
  auto failed = Delegate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "host refused");
  EXPECT_EQ(calls_.log.back(), "outcome rejected");
  executor_.fail = false;

  // A replayed child that already runs or completed is not dispatched again; one still
  // admitted is; one rejected fails its marking.
  struct Case {
    std::string status;
    bool replayed;
    std::vector<std::string> after_admit;
    bool ok;
  };
  // The statuses are those the stored child has when the repeated request arrives. Running and
  // completed end after admission with success; rejected ends at the marking with an error.
  for (const Case& c : std::vector<Case>{
           {"running", true, {}, true},
           {"completed", true, {}, true},
           {"core_admitted",
            true,
            {"dispatching", "dispatch Write the tests", "outcome accepted"},
            true},
           {"rejected", true, {"dispatching"}, false},
       }) {
    calls_.log.clear();
    stored_status_ = c.status;
    replayed_ = c.replayed;
    auto got = Delegate();
    EXPECT_EQ(got.has_value(), c.ok) << c.status;
    // Skips the admission entry, which comes first in each of these cases because the policy is in
    // force and the arguments are valid.
    std::vector<std::string> after(calls_.log.begin() + 1, calls_.log.end());
    EXPECT_EQ(after, c.after_admit) << c.status;
  }
}

TEST_F(ServiceTest, DelegationRefusals) {
  struct Case {
    std::string label;
    std::string prompt, name, key;
    const Error* want;
  };
  // Turning the mode off is a revision too, and it is applied here. That makes the refusal below
  // disabled rather than unavailable, and the next revision has to expect 1.
  ASSERT_TRUE(Revise(0, false, {"codex"}, "rev-0"));
  auto disabled = Delegate();
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().SameAs(kErrDisabled));
  ASSERT_TRUE(Revise(1, true, {"codex"}, "rev-1"));
  calls_.log.clear();
  // Each row breaks one argument and keeps the others valid. The sizes are one byte over their
  // limits: 1048577 for the prompt, 129 for the name and 257 for the key.
  for (const Case& c : std::vector<Case>{
           {"prompt with a leading blank", " p", "n", "k", &kErrInvalid},
           {"prompt with a trailing line feed", "p\n", "n", "k", &kErrInvalid},
           {"prompt over 1 MiB", std::string(kMaxPromptBytes + 1, 'p'), "n", "k", &kErrInvalid},
           {"name of 129 bytes", "p", std::string(129, 'n'), "k", &kErrInvalid},
           {"key of 257 bytes", "p", "n", std::string(257, 'k'), &kErrInvalid},
       }) {
    auto got = Delegate(c.prompt, c.name, c.key);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().SameAs(*c.want)) << c.label;
  }
  // The arguments are checked before the admission is called, so no child was reserved for a
  // refused request.
  EXPECT_TRUE(calls_.log.empty());
  // Takes the three limits at once, each of which is still allowed.
  EXPECT_TRUE(
      Delegate(std::string(kMaxPromptBytes, 'p'), std::string(128, 'n'), std::string(256, 'k')));
  // The host is allowed but has no model m9, so resolving fails; the caller sees unavailable, not
  // an invalid request.
  auto unknown = service_->Delegate(kCtx, {"parent-1", "codex/m9", "", "n", "p", "k2"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameAs(kErrUnavailable));
}

TEST_F(ServiceTest, StopTombstonesThenStopsAndMessageNeedsADelivery) {
  // No policy was revised in this test, so the mode is off, and stopping works all the same.
  auto stopped = service_->Stop(kCtx, "parent-1", "child-1");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(J(*stopped),
            J(host::MultiAgentStopResponse{1, "child-1", true, "cancellation_requested"}));
  // The tombstone has to be recorded before the executor is asked to stop the child.
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"tombstone parent-1 child-1", "stop child-1"}));
  // An at sign is not valid in a session id, so the call is refused ahead of the tombstone.
  auto bad = service_->Stop(kCtx, "parent@1", "child-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(kErrInvalid));
  // The fixture sets no message_delivery, and without one the service refuses instead of dropping
  // the message.
  auto message = service_->Message(kCtx, {"parent-1", "child-1", "m", "instruction", "hi"});
  ASSERT_FALSE(message);
  EXPECT_TRUE(message.error().SameAs(kErrUnavailable));
}

}  // namespace
}  // namespace darovidiz::multiagent
