/*
 * Exercises the public projections against a real Core service, budget ledger, message store and
 * reservation store, once for each Core dialect. The fixture starts from an already admitted child
 * of "session-1" and adds the ledger and the message store; tests then build a projection from
 * Options(), often with one field changed. To reach states the stores would not produce on their
 * own, some tests edit the reservation file directly with the sqlite3 command and project again.
 * Such edits stay in place for the rest of the test, so the order of steps within a test matters.
 */
#include "runtimepolicy/projection/base_public.h"

#include <gtest/gtest.h>

#include "internal/domain/fields.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/delegation/delegation_testing.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy::projection {
namespace {

namespace oracle = platform::oracle;

// True only for a failure carrying the capability error. A success or a different error gives
// false, so a refusal for an unexpected reason does not pass unnoticed.
template <typename T>
bool IsCapability(const errors::Result<T>& r) {
  return !r && r.error().SameAs(kErrCapabilityUnavailable);
}

// An empty `want` can stand for refusal because NormalizeDisplayName never returns an empty name.
TEST(NormalizeDisplayNameTest, Table) {
  struct Case {
    std::string label, in, want;  // want empty: refused
  };
  // In these literals a hex escape takes in all hex digits that follow it, so the letter after an
  // escape must not be one of a to f; "Left\xC2\x85Right" works because R ends the escape.
  const std::vector<Case> cases = {
      {"plain", "Tester", "Tester"},
      {"inner tabs and double spaces", "Write\t\tthe  tests", "Write the tests"},
      {"outer white space", "  Tester \n", "Tester"},
      {"U+0085 splits", "Left\xC2\x85Right", "Left Right"},
      {"U+00A0 splits", "Left\xC2\xA0Right", "Left Right"},
      {"128 bytes", std::string(128, 'n'), std::string(128, 'n')},
      {"129 bytes", std::string(129, 'n'), ""},
      {"only white space", " \t ", ""},
      {"a control character", "Bad\x01name", ""},
      {"DEL", "Bad\x7Fname", ""},
      {"a C1 control", "Bad\xC2\x90name", ""},
      {"invalid UTF-8", "Bad\xFFname", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeDisplayName(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(IsCapability(got)) << c.label;
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.want) << c.label;
    }
  }
}

// Recomputes the id with Python's hashlib, so a change to the prefix, the separators, the order of
// the parts or the cut at 48 digits shows up against an independent implementation. The doubled
// backslashes let Python, not C++, read the \x1f escape.
TEST(PublicTaskIDTest, MatchesPython) {
  auto want = oracle::RunPython(
      "import hashlib,sys\n"
      "m=b'vantorel.rsi.public-child-task.v1\\x1f'+sys.argv[1].encode()+b'\\x1f'+"
      "sys.argv[2].encode()\n"
      "print('rsi_task_'+hashlib.sha256(m).hexdigest()[:48])",
      {"session-1", std::string(64, 'd')});
  ASSERT_TRUE(want);
  // Python's print ends its output with a newline, hence the one added to the id.
  EXPECT_EQ(PublicTaskID("session-1", std::string(64, 'd')) + "\n", *want);
}

// Adds the two stores the projection reads beyond what the base fixture sets up. The projection
// gets plain pointers to them, so the fixture's members have to outlive each projection made in a
// test body.
class BasePublicTest : public delegation::testing::AdmittedChildTest {
 protected:
  void SetUp() override {
    AdmittedChildTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
    // here before building on a fixture that may be half set up.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ledger = budget::Ledger::New(dir_.Join("rsi/budget.db"));
    ASSERT_TRUE(ledger) << ledger.error().Message();
    ledger_ = std::move(*ledger);
    auto messages = delegation::MessageStore::New(dir_.Join("rsi/messages.sqlite3"));
    ASSERT_TRUE(messages);
    messages_ = std::move(*messages);
  }
  // Gives a fresh set of options that New accepts, for a test to spoil or narrow. "host-b" has to
  // be in the provider list because the admitted child's source host is "host-b"; without it the
  // child's fact would be refused.
  BasePublicOptions Options() {
    const core::CommandMeta m = Meta("", "session-1");
    BasePublicOptions o;
    o.core = &service();
    o.budget = ledger_.get();
    o.workspace = m.workspace;
    o.actor = m.actor;
    o.host_ids = {"codex"};
    o.provider_host_ids = std::vector<std::string>{"codex", "host-b"};
    o.children = children_.get();
    o.messages = messages_.get();
    return o;
  }
  // Records a failure and gives null when New refuses, so a caller can stop with ASSERT_NE before
  // using the pointer.
  std::unique_ptr<BasePublic> Make(BasePublicOptions o) {
    auto made = BasePublic::New(std::move(o));
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }
  // Fetches the relation from the Core itself, so expected task ids and markers are derived from
  // the Core's values and not from the projection under test. When the child is not found it
  // records a failure and returns a default receipt.
  core::SessionChildRelationReceipt Relation(const std::string& child) {
    auto relations = service().ListRSIChildSessions(core::CallContext{}, Meta("", "session-1"),
                                                    {"session-1", 0});
    EXPECT_TRUE(relations);
    for (const auto& r : relations.value_or(std::vector<core::SessionChildRelationReceipt>{})) {
      if (r.child_session_id == child) return r;
    }
    ADD_FAILURE() << "no relation of " << child;
    return {};
  }
  std::string ChildFile() { return dir_.Join("rsi/children.sqlite3"); }

  std::unique_ptr<budget::Ledger> ledger_;
  std::unique_ptr<delegation::MessageStore> messages_;
};

// Each refused case changes one thing in options that are otherwise accepted, so the refusal can
// only come from that change.
TEST_P(BasePublicTest, OptionsAndSupportedHosts) {
  struct Case {
    std::string label;
    std::function<void(BasePublicOptions&)> change;
  };
  const std::vector<Case> refused = {
      {"no Core", [](BasePublicOptions& o) { o.core = nullptr; }},
      {"no ledger", [](BasePublicOptions& o) { o.budget = nullptr; }},
      {"no workspace id", [](BasePublicOptions& o) { o.workspace.workspace_id.clear(); }},
      {"no actor id", [](BasePublicOptions& o) { o.actor.actor_id.clear(); }},
      {"no host", [](BasePublicOptions& o) { o.host_ids.clear(); }},
      {"5 hosts",
       [](BasePublicOptions& o) {
         o.host_ids = {"a", "b", "c", "d", "e"};
       }},
      {"an empty host",
       [](BasePublicOptions& o) {
         o.host_ids = {"codex", ""};
       }},
      {"a repeated host",
       [](BasePublicOptions& o) {
         o.host_ids = {"codex", "codex"};
       }},
      {"a repeated provider host",
       [](BasePublicOptions& o) {
         o.provider_host_ids = std::vector<std::string>{"x", "x"};
       }},
      {"an empty provider host",
       [](BasePublicOptions& o) { o.provider_host_ids = std::vector<std::string>{""}; }},
  };
  for (const Case& c : refused) {
    BasePublicOptions o = Options();
    c.change(o);
    EXPECT_TRUE(IsCapability(BasePublic::New(std::move(o)))) << c.label;
  }
  BasePublicOptions four = Options();
  // Four is the largest count accepted. None of these ids is in the provider list, which shows
  // that New does not require the two lists to overlap.
  four.host_ids = {"a", "b", "c", "d"};
  EXPECT_TRUE(BasePublic::New(std::move(four)));

  // An absent provider list leaves the host ids deciding; a given empty one supports nothing.
  BasePublicOptions absent = Options();
  absent.provider_host_ids.reset();
  auto by_hosts = Make(std::move(absent));
  ASSERT_NE(by_hosts, nullptr);
  EXPECT_TRUE(by_hosts->Supported("codex"));
  EXPECT_FALSE(by_hosts->Supported("host-b"));
  BasePublicOptions empty = Options();
  // An empty provider list passes New, unlike an empty host list, but then Supported has nothing
  // to match and even "codex" is refused.
  empty.provider_host_ids = std::vector<std::string>{};
  auto none = Make(std::move(empty));
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->Supported("codex"));
  EXPECT_TRUE(IsCapability(none->ProjectChildTasks(core::CallContext{}, "codex", "session-1")));
  EXPECT_TRUE(IsCapability(none->ProjectPolicy(core::CallContext{}, {"codex", "session-1", {}})));
  // With no supported host, child tasks and policy are refused while usage still succeeds, with
  // only the two ids filled in. The missing reconciliation tells this apart from a supported host
  // without turns.
  auto bare = none->ProjectUsage(core::CallContext{}, "codex", "session-1");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->session_id, "session-1");
  EXPECT_EQ(bare->host_id, "codex");
  EXPECT_FALSE(bare->usage);
  EXPECT_FALSE(bare->reconciliation);
}

// Follows one admitted child through its listing, a delivered message and then the reservation
// statuses that have a public form.
TEST_P(BasePublicTest, ChildTasksShowNoPrivateField) {
  auto p = Make(Options());
  ASSERT_NE(p, nullptr);
  const core::SessionChildRelationReceipt rel = Relation(child_);
  auto tasks = p->ProjectChildTasks(core::CallContext{}, "codex", "session-1");
  ASSERT_TRUE(tasks) << tasks.error().Message();
  EXPECT_TRUE(tasks->configured);
  ASSERT_EQ(tasks->tasks.size(), 1u);
  const host::ChildTaskProjection& t = tasks->tasks[0];
  EXPECT_EQ(t.id, PublicTaskID("session-1", rel.admission_guard_digest));
  EXPECT_TRUE(t.id.starts_with("rsi_task_"));
  EXPECT_EQ(t.display_name, "Tester");
  EXPECT_EQ(t.source_host_id, "host-b");
  EXPECT_EQ(t.status, "pending");  // core_admitted
  // The admission time comes from the Core's relation and not from the reservation.
  EXPECT_EQ(t.admitted_at_ms, rel.admitted_at.UnixMillis());
  EXPECT_TRUE(t.updated_at_ms);
  EXPECT_FALSE(t.terminal_receipt_digest);
  EXPECT_EQ(t.message_count, 0);
  EXPECT_FALSE(t.latest_message);
  // The search runs over the whole serialised projection and not over chosen fields, so a private
  // value would be caught in whichever field it turned up, including one added later.
  auto json = domain::TaggedJSON(*tasks);
  ASSERT_TRUE(json);
  for (const std::string& secret : {child_, rel.admission_guard_digest, std::string("model-x"),
                                    std::string(64, 'e'), rel.parent_policy_content_hash}) {
    EXPECT_EQ(json->find(secret), std::string::npos) << secret << " in " << *json;
  }

  // A delivered instruction is the task's latest message.
  const std::string stored = delegation::StoredMessageID("session-1", "m-1");
  ASSERT_TRUE(messages_->Reserve(core::CallContext{}, stored, "session-1", child_, "instruction",
                                 std::string(64, 'f')));
  // The message is taken through its states one step at a time, each Move naming the state it
  // leaves and the one it enters.
  ASSERT_TRUE(messages_->Move(core::CallContext{}, stored, "reserved", "dispatching"));
  ASSERT_TRUE(messages_->Move(core::CallContext{}, stored, "dispatching", "delivered"));
  auto messaged = p->ProjectChildTasks(core::CallContext{}, "codex", "session-1");
  ASSERT_TRUE(messaged);
  EXPECT_EQ(messaged->tasks[0].message_count, 1);
  ASSERT_TRUE(messaged->tasks[0].latest_message);
  // The stored state "delivered" is shown publicly as "acknowledged", and an instruction from the
  // parent as "parent_to_child".
  EXPECT_EQ(messaged->tasks[0].latest_message->delivery_state, "acknowledged");
  EXPECT_EQ(messaged->tasks[0].latest_message->direction, "parent_to_child");

  // The public statuses of the reservation's statuses.
  for (const auto& [stored_status, shown] :
       std::vector<std::pair<std::string, std::string>>{{"dispatching", "pending"},
                                                        {"running", "in_progress"},
                                                        {"completed", "completed"},
                                                        {"rejected", "failed"},
                                                        {"ambiguous", "unknown"},
                                                        {"tombstoned", "interrupted"}}) {
    // The UPDATE has no WHERE and so changes every reservation in the file. The empty expected
    // output means that sqlite3 printed nothing.
    ASSERT_EQ(
        oracle::RunCommand({"sqlite3", ChildFile(),
                            "UPDATE rsi_child_reservation SET status = '" + stored_status + "'"}),
        "");
    // The same projection object is asked again and must show the edited status, so facts have to
    // be read from the store on each call and not kept from an earlier one.
    auto got = p->ProjectChildTasks(core::CallContext{}, "codex", "session-1");
    ASSERT_TRUE(got) << stored_status;
    EXPECT_EQ(got->tasks[0].status, shown) << stored_status;
  }
}

// The steps share one reservation file and build on each other: first edits that still resolve,
// then a wrong marker, then a surplus reservation, then a status without public form. Each later
// edit first undoes the previous fault so that only one is present at a time.
TEST_P(BasePublicTest, RelationsAndFactsMustAgree) {
  // Without a reservation store: a pending task without metadata, not configured; without a
  // message store: no message facts.
  BasePublicOptions bare = Options();
  bare.children = nullptr;
  bare.messages = nullptr;
  auto plain = Make(std::move(bare));
  auto tasks = plain->ProjectChildTasks(core::CallContext{}, "codex", "session-1");
  ASSERT_TRUE(tasks) << tasks.error().Message();
  EXPECT_FALSE(tasks->configured);
  ASSERT_EQ(tasks->tasks.size(), 1u);
  EXPECT_EQ(tasks->tasks[0].status, "pending");
  EXPECT_EQ(tasks->tasks[0].display_name, "");
  EXPECT_FALSE(tasks->tasks[0].updated_at_ms);
  EXPECT_EQ(tasks->tasks[0].message_count, 0);
  // Without a message store the answer is a plain false and not an error.
  auto unproven =
      plain->VerifyChildParentDelivery(core::CallContext{}, "session-1", tasks->tasks[0].id, "r-1");
  ASSERT_TRUE(unproven);
  EXPECT_FALSE(*unproven);

  auto p = Make(Options());
  const std::string task = PublicTaskID("session-1", Relation(child_).admission_guard_digest);
  // A reservation whose name normalises, and one whose host is no longer supported.
  ASSERT_EQ(oracle::RunCommand({"sqlite3", ChildFile(),
                                "UPDATE rsi_child_reservation SET name = 'Write\tthe  tests'"}),
            "");
  // The stored name holds a tab and a double space, so this shows that resolving normalises the
  // name just as listing does.
  auto binding = p->ResolveChildThread(core::CallContext{}, "session-1", task);
  ASSERT_TRUE(binding) << binding.error().Message();
  EXPECT_EQ(binding->child_session_id, child_);
  EXPECT_EQ(binding->display_name, "Write the tests");
  // The parent id is part of the hashed material, so a task id taken from "session-1" matches
  // nothing under another parent.
  EXPECT_TRUE(IsCapability(p->ResolveChildThread(core::CallContext{}, other_, task)));
  // This id has the right form but belongs to no relation, so resolving has to end in a refusal
  // and not in an empty binding.
  EXPECT_TRUE(IsCapability(
      p->ResolveChildThread(core::CallContext{}, "session-1", "rsi_task_" + std::string(48, '0'))));
  // The parent's host stays supported here but the child's "host-b" does not. One such child
  // refuses the whole list; it is not left out.
  BasePublicOptions narrowed = Options();
  narrowed.provider_host_ids = std::vector<std::string>{"codex"};
  EXPECT_TRUE(IsCapability(
      Make(std::move(narrowed))->ProjectChildTasks(core::CallContext{}, "codex", "session-1")));

  // A fact whose marker disagrees with the Core's relation, and a fact without relation.
  ASSERT_EQ(oracle::RunCommand({"sqlite3", ChildFile(),
                                "UPDATE rsi_child_reservation SET core_admission_marker = '" +
                                    std::string(64, '0') + "'"}),
            "");
  EXPECT_TRUE(IsCapability(p->ProjectChildTasks(core::CallContext{}, "codex", "session-1")));
  // The right marker is put back before the row is copied, so the copy's only fault is that the
  // Core lists no child of that id. The SELECT fills the columns by position, so it has to follow
  // the table's column order.
  ASSERT_EQ(oracle::RunCommand(
                {"sqlite3", ChildFile(),
                 "UPDATE rsi_child_reservation SET core_admission_marker = '" +
                     *ChildRelationMarker(Relation(child_)) +
                     "'; INSERT INTO rsi_child_reservation SELECT 'multiagent-orphan', "
                     "parent_session_id, policy_receipt_id, host_id, model_id, selector, name, "
                     "prompt_digest, effort, depth, 'orphan', status, core_admission_marker, "
                     "core_admitted_at_ms, created_at_ms, updated_at_ms FROM "
                     "rsi_child_reservation"}),
            "");
  EXPECT_TRUE(IsCapability(p->ProjectChildTasks(core::CallContext{}, "codex", "session-1")));
  ASSERT_EQ(oracle::RunCommand({"sqlite3", ChildFile(),
                                "DELETE FROM rsi_child_reservation WHERE child_id = "
                                "'multiagent-orphan'; PRAGMA ignore_check_constraints = 1; "
                                "UPDATE rsi_child_reservation SET status = 'reserved'"}),
            "");
  // A reservation status without a public form (a row the file's own check would refuse) is
  // the projection's own error.
  auto invalid = p->ProjectChildTasks(core::CallContext{}, "codex", "session-1");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().SameAs(kErrInvalidChildState));
}

// A child the Core admitted whose reservation is kept elsewhere: a pending task without
// metadata beside the reserved one.
TEST_P(BasePublicTest, ARelationWithoutAFactIsPending) {
  auto elsewhere = childstore::ChildReservationStore::New(dir_.Join("other/children.sqlite3"));
  ASSERT_TRUE(elsewhere);
  // The swap puts the other store in place while the second child is admitted. It has to be undone
  // before Options() is called, since that takes its pointer from children_.
  std::swap(children_, *elsewhere);
  const std::string unreserved = Admit("k-2", "Other");
  std::swap(children_, *elsewhere);
  ASSERT_FALSE(unreserved.empty());
  auto p = Make(Options());
  auto tasks = p->ProjectChildTasks(core::CallContext{}, "codex", "session-1");
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->tasks.size(), 2u);
  for (const host::ChildTaskProjection& t : tasks->tasks) {
    // Tasks are told apart by id, so the test does not depend on the order in which the Core lists
    // them.
    const bool reserved =
        t.id == PublicTaskID("session-1", Relation(child_).admission_guard_digest);
    EXPECT_EQ(t.display_name, reserved ? "Tester" : "") << t.id;
    EXPECT_EQ(t.source_host_id, reserved ? "host-b" : "") << t.id;
    EXPECT_EQ(t.updated_at_ms.has_value(), reserved) << t.id;
    EXPECT_EQ(t.status, "pending") << t.id;
  }
  // A child without a reservation is listed but cannot be resolved, because a binding needs the
  // name and source host that only the reservation holds.
  EXPECT_TRUE(IsCapability(p->ResolveChildThread(
      core::CallContext{}, "session-1",
      PublicTaskID("session-1", Relation(unreserved).admission_guard_digest))));
}

// Covers a supported host, where an existing session without turns succeeds but an unknown or
// empty session fails, and then the policy with and without a receipt handed in.
TEST_P(BasePublicTest, UsageAndPolicy) {
  auto p = Make(Options());
  // A session without root turns in the ledger.
  auto usage = p->ProjectUsage(core::CallContext{}, "codex", "session-1");
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->schema_version, 1);
  EXPECT_FALSE(usage->usage);
  // The reconciliation and both of its lists must be present though empty; only the usage itself
  // is absent, as there is no aggregate.
  ASSERT_TRUE(usage->reconciliation);
  ASSERT_TRUE(usage->reconciliation->status_counts && usage->reconciliation->usage_counts);
  EXPECT_TRUE(usage->reconciliation->status_counts->empty());
  EXPECT_TRUE(usage->reconciliation->usage_counts->empty());
  EXPECT_FALSE(p->ProjectUsage(core::CallContext{}, "codex", "no-such-session"));
  EXPECT_TRUE(IsCapability(p->ProjectUsage(core::CallContext{}, "codex", "")));

  // The empty braces hand in no receipt, so the projection fetches it from the Core.
  auto policy = p->ProjectPolicy(core::CallContext{}, {"codex", "session-1", {}});
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->session_id, "session-1");
  // A receipt of another session is refused.
  core::SessionReceipt foreign = CurrentReceipt(Meta("", other_));
  // Host and session of the request are both acceptable, so the refusal comes from the receipt's
  // own session id.
  EXPECT_TRUE(IsCapability(p->ProjectPolicy(core::CallContext{}, {"codex", "session-1", foreign})));
  EXPECT_TRUE(
      IsCapability(p->ProjectPolicy(core::CallContext{}, {"unknown-host", "session-1", {}})));
}

// Runs each TEST_P above once per dialect, with the dialect's label in the test name; the two
// plain TESTs run once.
INSTANTIATE_TEST_SUITE_P(Dialects, BasePublicTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::runtimepolicy::projection
