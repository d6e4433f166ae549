/*
 * Runs the reservation store through its public methods on a real SQLite file and checks stored
 * rows with the separate sqlite3 program, so a wrong write cannot hide behind an equally wrong
 * read. The fixture gives the store a clock that tests set by hand, which makes time stamps exact
 * and exposes unwanted writes. Helpers build a valid record, a receipt bound to it and a dispatch
 * outcome, and a walker brings a row to a wanted status by legal moves. The tests then cover
 * reservation, markers, the two transition tables, tombstones, listings, stored damage, opening
 * and concurrent use.
 */
#include "runtimepolicy/childstore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/policy.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::childstore {
namespace {

namespace oracle = platform::oracle;
namespace host = sessionhost::host;
using platform::time::Instant;

const platform::sync::Context kCtx;

// The default passes every check that Reserve makes, so a test case changes one field to see one
// refusal. The selector must equal host, slash, model: a test that changes the model has to change
// the selector with it.
ChildRecord RecordOf(std::string child = "multiagent-0001", std::string parent = "parent-1") {
  return ChildRecord{
      std::move(child),           std::move(parent), std::string(64, 'c'), "host-b", "model-x",
      "host-b/model-x",           "Tester",          std::string(64, 'd'), "high",   1,
      std::string(kChildReserved)};
}

// The relation takes its parent and child ids from the record, so the receipt fits that record
// alone. The lease is the one other part a caller varies; a second lease gives the same child a
// different marker.
core::SessionChildAdmissionReceipt ReceiptOf(const ChildRecord& r, std::string lease = "lease-1") {
  core::SessionChildAdmissionReceipt out;
  core::SessionChildRelationReceipt& rel = out.relation;
  rel.parent_session_id = r.parent_session_id;
  rel.child_session_id = r.child_id;
  rel.workspace_id = "ws-1";
  rel.root_goal_id = "goal-1";
  rel.parent_policy_revision = 3;
  rel.parent_policy_content_hash = std::string(64, '1');
  rel.parent_policy_admission_hash = std::string(64, '2');
  rel.child_policy_revision = 1;
  rel.child_policy_content_hash = std::string(64, '3');
  rel.child_policy_admission_hash = std::string(64, '4');
  rel.runtime_generation = 7;
  rel.runtime_lease_id = std::move(lease);
  rel.runtime_policy_authority_digest = std::string(64, '5');
  rel.admission_guard_digest = std::string(64, '6');
  // The admission time is fixed and has a .12 s fraction. It does not follow the fixture's clock,
  // so receipts built at different clock settings give the same marker.
  rel.admitted_at = Instant::FromUnixNanos(1'700'000'000'120'000'000);
  return out;
}

// Without a turn status the outcome carries no turn. With one, the outer status is "completed"
// whatever the turn's own status is: for ("terminal", id, "failed") the outer status says
// completed, the turn says failed, and the store must reject the child. The turn's session is the
// outcome's unless another is given.
host::TrustedDispatchOutcome OutcomeOf(std::string_view cls, std::string session,
                                       std::string turn_status = "",
                                       std::string turn_session = "") {
  host::TrustedDispatchOutcome o;
  o.trusted_class = std::string(cls);
  o.session_id = session;
  if (!turn_status.empty()) {
    o.status.status = "completed";
    host::AcceptedTurn turn;
    turn.session_id = turn_session.empty() ? session : turn_session;
    turn.status = turn_status;
    o.status.turn = turn;
  }
  return o;
}

class ChildStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("rsi/children.sqlite3");
    // The clock reads the fixture's member at each call, so a test that assigns now_ changes the
    // next stamp without reopening the store.
    auto store = ChildReservationStore::New(path_, [this] { return now_; });
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }

  // A failed statement is reported without ending the test and yields an empty string. The program
  // separates columns with "|" and ends each row with a newline, which is why the expected texts
  // end in one.
  std::string Sql(const std::string& statement) {
    auto out = oracle::RunCommand({"sqlite3", path_, statement});
    EXPECT_TRUE(out) << statement;
    return out.value_or("");
  }
  std::string StatusOf(const std::string& child) {
    return Sql("SELECT status FROM rsi_child_reservation WHERE child_id = '" + child + "'");
  }
  // A snapshot of the columns that moves write, with "-" for a NULL marker or admission time.
  // Equal snapshots before and after a call show that nothing was written, provided the clock was
  // moved in between; otherwise a rewritten updated_at_ms would look the same.
  std::string Rows() {
    return Sql(
        "SELECT child_id, status, coalesce(core_admission_marker, '-'), "
        "coalesce(core_admitted_at_ms, '-'), created_at_ms, updated_at_ms "
        "FROM rsi_child_reservation ORDER BY child_id");
  }

  // Reserves the record and walks it to the status through the store's own moves.
  void Walk(const ChildRecord& r, std::string_view to) {
    // The fingerprint is derived from the child id, so many children of one parent do not replay
    // each other. The record keeps the status "reserved" for the whole walk, as the moves go by
    // the stored row. A failed assertion here leaves only this helper, so the table tests check
    // the stored status again after it.
    ASSERT_TRUE(store_->Reserve(kCtx, r, "fp-" + r.child_id));
    if (to == kChildReserved) return;
    // Tombstoning straight from reserved means that a tombstoned row made here has no admission
    // marker. A test that needs one with a marker must tombstone an admitted row itself.
    if (to == kChildTombstoned) {
      ASSERT_TRUE(store_->Tombstone(kCtx, r.parent_session_id, r.child_id));
      return;
    }
    ASSERT_TRUE(store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(r)));
    if (to == kChildCoreAdmitted) return;
    ASSERT_TRUE(store_->MarkDispatching(kCtx, r));
    if (to == kChildDispatching) return;
    if (to == kChildRejected) {
      ASSERT_TRUE(store_->MarkRejected(kCtx, r));
      return;
    }
    if (to == kChildAmbiguous) {
      ASSERT_TRUE(store_->MarkAmbiguous(kCtx, r));
      return;
    }
    ASSERT_TRUE(store_->MarkRunning(kCtx, r));
    if (to == kChildRunning) return;
    // Whatever status was not matched above ends here, which is meant for completed. No Mark
    // method leads there; only a terminal outcome with a completed turn does.
    ASSERT_TRUE(
        store_->ApplyDispatchOutcome(kCtx, r, OutcomeOf("terminal", r.child_id, "completed")));
  }

  testutil::TempDir dir_;
  std::string path_;
  Instant now_ = Instant::FromUnixMillis(1000);
  // Declared last so that it is destroyed first: the store closes its file while the clock value
  // and the directory object still exist.
  std::unique_ptr<ChildReservationStore> store_;
};

TEST_F(ChildStoreTest, ReservesOncePerFingerprintAndReplaysTheCurrentStatus) {
  const ChildRecord r = RecordOf();
  auto first = store_->Reserve(kCtx, r, "fp-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->replayed);
  ASSERT_TRUE(store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(r)));
  ASSERT_TRUE(store_->MarkDispatching(kCtx, r));
  ASSERT_TRUE(store_->MarkRunning(kCtx, r));
  const std::string before = Rows();
  // Moving the clock makes a write during the replay visible, since updated_at_ms would change
  // from 1000 to 9000.
  now_ = Instant::FromUnixMillis(9000);
  auto again = store_->Reserve(kCtx, r, "fp-1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->record.status, kChildRunning);
  EXPECT_EQ(Rows(), before);

  struct Case {
    std::string label;
    ChildRecord record;
    std::string fingerprint;
  };
  ChildRecord renamed = r, remodelled = r, deeper = r;
  renamed.name = "Other";
  // Model and selector change together. With the model alone changed the record would contradict
  // itself and fail as invalid before it could be compared with the stored reservation.
  remodelled.model_id = "model-y";
  remodelled.selector = "host-b/model-y";
  deeper.depth = 2;
  // The first three cases find the stored row by parent and fingerprint and differ from it in one
  // respect. The last finds no row under "fp-2" and conflicts because the child id is already
  // taken.
  for (const Case& c : std::vector<Case>{{"name", renamed, "fp-1"},
                                         {"model", remodelled, "fp-1"},
                                         {"depth", deeper, "fp-1"},
                                         {"child id under another fingerprint", r, "fp-2"}}) {
    auto got = store_->Reserve(kCtx, c.record, c.fingerprint);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().SameAs(kErrChildConflict)) << c.label << ": " << got.error().Message();
  }
  EXPECT_EQ(Rows(), before);
}

TEST_F(ChildStoreTest, ReserveRefusesInvalidRecordsBeforeWriting) {
  struct Case {
    std::string label;
    std::function<void(ChildRecord&)> edit;
    std::string fingerprint = "fp";
    bool ok = false;
  };
  // The accepted cases sit on the edges of the ranges: depths 0 and 10000, an empty effort, a
  // fingerprint of 256 bytes. Rows that give no fingerprint use "fp" and expect refusal. Strings
  // with a NUL are built with an explicit length of 3, because a plain literal would stop at the
  // NUL and leave "f" or "a", which are valid.
  const std::vector<Case> cases = {
      {"depth 0", [](ChildRecord& r) { r.depth = 0; }, "fp", true},
      {"depth 10000", [](ChildRecord& r) { r.depth = 10000; }, "fp", true},
      {"empty effort", [](ChildRecord& r) { r.effort = ""; }, "fp", true},
      {"256-byte fingerprint", [](ChildRecord&) {}, std::string(256, 'f'), true},
      {"status core_admitted", [](ChildRecord& r) { r.status = kChildCoreAdmitted; }},
      {"depth 10001", [](ChildRecord& r) { r.depth = 10001; }},
      {"depth -1", [](ChildRecord& r) { r.depth = -1; }},
      {"three-part selector", [](ChildRecord& r) { r.selector = "host-b/model-x/extra"; }},
      {"selector of other fields", [](ChildRecord& r) { r.selector = "host-a/model-x"; }},
      {"257-byte fingerprint", [](ChildRecord&) {}, std::string(257, 'f')},
      {"blank fingerprint", [](ChildRecord&) {}, " fp"},
      {"fingerprint with NUL", [](ChildRecord&) {}, std::string("f\0p", 3)},
      {"name with trailing space", [](ChildRecord& r) { r.name = "Tester "; }},
      {"129-byte name", [](ChildRecord& r) { r.name = std::string(129, 'n'); }},
      {"name with NUL", [](ChildRecord& r) { r.name = std::string("a\0b", 3); }},
      {"effort with U+0085 edge", [](ChildRecord& r) { r.effort = "high\u0085"; }},
      {"upper-case prompt digest", [](ChildRecord& r) { r.prompt_digest = std::string(64, 'D'); }},
      {"child id with slash", [](ChildRecord& r) { r.child_id = "a/b"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own parent and child. The shared fingerprint "fp" then never meets an
    // earlier accepted row, which would turn the expected result into a replay or a conflict.
    ChildRecord r = RecordOf("child-" + std::to_string(n), "parent-" + std::to_string(n));
    ++n;
    c.edit(r);
    const std::string before = Sql("SELECT count(*) FROM rsi_child_reservation");
    auto got = store_->Reserve(kCtx, r, c.fingerprint);
    EXPECT_EQ(got.has_value(), c.ok) << c.label;
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().SameAs(kErrChildInvalid)) << c.label;
      EXPECT_EQ(Sql("SELECT count(*) FROM rsi_child_reservation"), before) << c.label;
    }
  }
}

// The marker against Python's hashlib over the same parts, including the RFC 3339 trimming of
// the admission time's fraction.
TEST_F(ChildStoreTest, MarkerMatchesAnIndependentDigest) {
  struct Case {
    int64_t nanos;
    std::string text;
  };
  // The three times cover a whole second, printed without a fraction; 120,000,000 ns, trimmed to
  // .12; and 1 ns, which needs all nine digits.
  for (const Case& c :
       std::vector<Case>{{1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
                         {1'700'000'000'120'000'000, "2023-11-14T22:13:20.12Z"},
                         {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z"}}) {
    core::SessionChildAdmissionReceipt receipt = ReceiptOf(RecordOf());
    receipt.relation.admitted_at = Instant::FromUnixNanos(c.nanos);
    auto marker = ChildAdmissionMarker(receipt);
    ASSERT_TRUE(marker);
    const auto& r = receipt.relation;
    // The parts are joined with NUL inside Python, since a command argument cannot contain one.
    // The literal "3", "1" and "7" are the policy revisions and the runtime generation set in
    // ReceiptOf, as decimal text; change them there and they must change here. The order of the
    // arguments is part of the digest.
    auto expected = oracle::RunPython(
        "import hashlib,sys\n"
        "print(hashlib.sha256('\\0'.join(sys.argv[1:]).encode()).hexdigest())",
        {"1", "1", r.parent_session_id, r.child_session_id, r.workspace_id, r.root_goal_id, "3",
         r.parent_policy_content_hash, r.parent_policy_admission_hash, "1",
         r.child_policy_content_hash, r.child_policy_admission_hash, "7", r.runtime_lease_id,
         r.runtime_policy_authority_digest, r.admission_guard_digest, c.text});
    ASSERT_TRUE(expected);
    EXPECT_EQ(*marker + "\n", *expected) << c.text;
    // The relation alone gives the same marker as the whole receipt, so a holder of either can
    // compute it.
    EXPECT_EQ(*ChildRelationMarker(r), *marker);
  }
  // A marker is refused, not computed, when a part is unusable: here a zero admission time, then a
  // lease id with a space in it.
  core::SessionChildAdmissionReceipt zero = ReceiptOf(RecordOf());
  zero.relation.admitted_at = Instant::Zero();
  EXPECT_FALSE(ChildAdmissionMarker(zero));
  zero = ReceiptOf(RecordOf(), "bad lease");
  EXPECT_FALSE(ChildAdmissionMarker(zero));
}

TEST_F(ChildStoreTest, MarkCoreAdmittedBindsOneMarker) {
  const ChildRecord r = RecordOf();
  ASSERT_TRUE(store_->Reserve(kCtx, r, "fp-1"));
  // A receipt of another child is refused before the row is read.
  ChildRecord other = RecordOf("multiagent-0002");
  auto wrong = store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(other));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(kErrChildConflict));
  EXPECT_EQ(StatusOf(r.child_id), "reserved\n");

  now_ = Instant::FromUnixMillis(2000);
  ASSERT_TRUE(store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(r)));
  const std::string marker = *ChildAdmissionMarker(ReceiptOf(r));
  // Reserved at 1000 and admitted at 2000: the admission sets its own time and updated_at_ms, and
  // leaves created_at_ms alone.
  EXPECT_EQ(Rows(), r.child_id + "|core_admitted|" + marker + "|2000|1000|2000\n");
  ASSERT_TRUE(store_->MarkDispatching(kCtx, r));
  ASSERT_TRUE(store_->MarkRunning(kCtx, r));
  const std::string running = Rows();
  now_ = Instant::FromUnixMillis(5000);
  EXPECT_TRUE(store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(r)));
  EXPECT_EQ(Rows(), running);
  // Same child and parent but another lease, so the marker differs from the stored one. Repeating
  // an admission is accepted only for the marker first bound, even though the row is already
  // running.
  auto another = store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(r, "lease-2"));
  ASSERT_FALSE(another);
  EXPECT_TRUE(another.error().SameAs(kErrChildConflict));
  EXPECT_EQ(Rows(), running);
}

// Every guarded move from every stored status: the move, a repeat without a write, or a
// conflict that leaves the row.
TEST_F(ChildStoreTest, TransitionTable) {
  using Mark =
      Status (ChildReservationStore::*)(const platform::sync::Context&, const ChildRecord&);
  struct Op {
    std::string name;
    Mark mark;
  };
  const std::vector<Op> ops = {{"dispatching", &ChildReservationStore::MarkDispatching},
                               {"running", &ChildReservationStore::MarkRunning},
                               {"rejected", &ChildReservationStore::MarkRejected},
                               {"ambiguous", &ChildReservationStore::MarkAmbiguous}};
  // stored status -> result of each op: the new status, "=" unchanged success, "!" conflict.
  const std::vector<std::pair<std::string_view, std::array<std::string, 4>>> table = {
      {kChildReserved, {"!", "!", "!", "!"}},
      {kChildCoreAdmitted, {"dispatching", "!", "!", "!"}},
      {kChildDispatching, {"=", "running", "rejected", "ambiguous"}},
      {kChildRunning, {"!", "=", "!", "!"}},
      {kChildCompleted, {"!", "=", "!", "!"}},
      {kChildRejected, {"!", "=", "=", "!"}},
      {kChildAmbiguous, {"!", "!", "!", "="}},
      {kChildTombstoned, {"!", "!", "!", "!"}},
  };
  int n = 0;
  for (const auto& [from, results] : table) {
    for (size_t i = 0; i < ops.size(); ++i) {
      // Each of the 32 cells gets a fresh child, because a successful operation changes the row
      // and would spoil the starting status of the next one.
      const ChildRecord r = RecordOf("child-" + std::to_string(n++));
      Walk(r, from);
      const std::string before = StatusOf(r.child_id);
      ASSERT_EQ(before, std::string(from) + "\n");
      ChildRecord copy = r;
      copy.status = std::string(kChildCompleted);  // the caller's status is not consulted
      Status got = (store_.get()->*ops[i].mark)(kCtx, copy);
      const std::string& want = results[i];
      const std::string label = std::string(from) + " " + ops[i].name;
      if (want == "!") {
        ASSERT_FALSE(got) << label;
        EXPECT_TRUE(got.error().SameAs(kErrChildConflict)) << label;
        EXPECT_EQ(StatusOf(r.child_id), before) << label;
      } else {
        EXPECT_TRUE(got) << label << ": " << got.error().Message();
        // For "=" the status must be as before; for example, MarkRunning on a completed row
        // succeeds and the row stays completed. Otherwise the cell itself names the new status.
        EXPECT_EQ(StatusOf(r.child_id), want == "=" ? before : want + "\n") << label;
      }
    }
  }
  // Another reservation's copy of the row conflicts.
  ChildRecord r = RecordOf("child-0");
  r.name = "Someone else";
  auto got = store_->MarkRunning(kCtx, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrChildConflict));
  // With no row for the child the answer is not found, which callers can tell apart from a
  // conflict with an existing row.
  auto missing = store_->MarkRunning(kCtx, RecordOf("child-none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(kErrChildNotFound));
}

TEST_F(ChildStoreTest, OutcomeTable) {
  struct Case {
    std::string label;
    std::string_view from;
    // A function of the child id, because the id is only chosen in the loop below and the outcome
    // has to name that same session.
    std::function<host::TrustedDispatchOutcome(const std::string&)> outcome;
    std::string want;  // new status, "=" unchanged success, "!" conflict, "?" invalid
  };
  auto cls = [](std::string_view c) {
    return [c](const std::string& id) { return OutcomeOf(c, id); };
  };
  auto terminal = [](std::string turn, std::string other = "") {
    return [turn, other](const std::string& id) { return OutcomeOf("terminal", id, turn, other); };
  };
  // The two kinds of failure differ. A well-formed outcome that the stored status does not allow
  // is a conflict. An outcome that is malformed in itself, with an unknown class, a missing or
  // unfinished turn, or another session's id, is invalid even where the row's status would have
  // allowed the move.
  const std::vector<Case> cases = {
      {"accepted on dispatching", kChildDispatching, cls("accepted"), "running"},
      {"accepted on running", kChildRunning, cls("accepted"), "="},
      {"accepted on core_admitted", kChildCoreAdmitted, cls("accepted"), "!"},
      {"not_started on dispatching", kChildDispatching, cls("not_started"), "rejected"},
      {"not_started on running", kChildRunning, cls("not_started"), "!"},
      {"ambiguous on running", kChildRunning, cls("ambiguous"), "ambiguous"},
      {"ambiguous on dispatching", kChildDispatching, cls("ambiguous"), "!"},
      {"completed on running", kChildRunning, terminal("completed"), "completed"},
      {"completed on dispatching", kChildDispatching, terminal("completed"), "completed"},
      {"failed on running", kChildRunning, terminal("failed"), "rejected"},
      {"interrupted on dispatching", kChildDispatching, terminal("interrupted"), "rejected"},
      {"completed on completed", kChildCompleted, terminal("completed"), "="},
      {"completed on tombstoned", kChildTombstoned, terminal("completed"), "!"},
      {"completed on core_admitted", kChildCoreAdmitted, terminal("completed"), "!"},
      {"turn of another session", kChildRunning, terminal("completed", "other-session"), "?"},
      {"turn status pending", kChildRunning, terminal("pending"), "?"},
      {"terminal without turn", kChildRunning, cls("terminal"), "?"},
      {"unknown class", kChildDispatching, cls("finished"), "?"},
      {"outcome of another session", kChildDispatching,
       [](const std::string&) { return OutcomeOf("accepted", "child-other"); }, "?"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const ChildRecord r = RecordOf("child-" + std::to_string(n++));
    Walk(r, c.from);
    const std::string before = StatusOf(r.child_id);
    auto got = store_->ApplyDispatchOutcome(kCtx, r, c.outcome(r.child_id));
    if (c.want == "!" || c.want == "?") {
      ASSERT_FALSE(got) << c.label;
      EXPECT_TRUE(got.error().SameAs(c.want == "!" ? kErrChildConflict : kErrChildInvalid))
          << c.label << ": " << got.error().Message();
      EXPECT_EQ(StatusOf(r.child_id), before) << c.label;
    } else {
      ASSERT_TRUE(got) << c.label << ": " << got.error().Message();
      const std::string want = c.want == "=" ? std::string(c.from) : c.want;
      EXPECT_EQ(got->status, want) << c.label;
      EXPECT_EQ(StatusOf(r.child_id), want + "\n") << c.label;
    }
  }
}

// A replayed turn carries the journal's stored receipt in place of the record.
TEST_F(ChildStoreTest, TerminalOutcomeReadsAReplayedTurnsReceipt) {
  const ChildRecord r = RecordOf();
  Walk(r, kChildRunning);
  // No turn status is passed, so the outcome has no turn record and the outer status must be set
  // by hand. The receipt text is then the only source of the turn's status; its "failed" has to
  // end as rejected.
  host::TrustedDispatchOutcome o = OutcomeOf("terminal", r.child_id);
  o.status.status = "completed";
  o.status.turn_receipt = R"({"id":"t-1","session_id":")" + r.child_id + R"(","status":"failed"})";
  auto got = store_->ApplyDispatchOutcome(kCtx, r, o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, kChildRejected);
}

// Whichever comes first, the sink's terminal outcome or the dispatcher's running mark, the
// row ends at the turn's true status.
TEST_F(ChildStoreTest, EitherOrderOfOutcomeAndRunningMarkEndsAtTheTrueStatus) {
  for (bool sink_first : {true, false}) {
    const ChildRecord r = RecordOf(sink_first ? "child-sink" : "child-mark");
    Walk(r, kChildDispatching);
    const auto done = OutcomeOf("terminal", r.child_id, "completed");
    if (sink_first) {
      ASSERT_TRUE(store_->ApplyDispatchOutcome(kCtx, r, done));
      // The row is already completed here. The late running mark must succeed without writing,
      // since a write would put a finished child back to running.
      ASSERT_TRUE(store_->MarkRunning(kCtx, r));
    } else {
      ASSERT_TRUE(store_->MarkRunning(kCtx, r));
      ASSERT_TRUE(store_->ApplyDispatchOutcome(kCtx, r, done));
    }
    EXPECT_EQ(StatusOf(r.child_id), "completed\n") << sink_first;
  }
}

TEST_F(ChildStoreTest, Tombstones) {
  const ChildRecord reserved = RecordOf("child-r");
  const ChildRecord done = RecordOf("child-c");
  const ChildRecord running = RecordOf("child-x");
  Walk(reserved, kChildReserved);
  Walk(done, kChildCompleted);
  Walk(running, kChildRunning);
  // Three rows exist but two are listed: the reserved one has no admission marker yet.
  EXPECT_EQ(store_->ListProjectionFacts(kCtx, "parent-1")->size(), 2u);

  auto t = store_->Tombstone(kCtx, "parent-1", reserved.child_id);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->status, kChildTombstoned);
  EXPECT_EQ(Sql("SELECT status, core_admission_marker IS NULL FROM rsi_child_reservation WHERE "
                "child_id = 'child-r'"),
            "tombstoned|1\n");
  // Repeating a tombstone succeeds and returns the stored record, so a caller may retry after
  // losing the first answer.
  auto again = store_->Tombstone(kCtx, "parent-1", reserved.child_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, kChildTombstoned);

  ASSERT_TRUE(store_->Tombstone(kCtx, "parent-1", running.child_id));
  EXPECT_EQ(Sql("SELECT status, length(core_admission_marker) FROM rsi_child_reservation WHERE "
                "child_id = 'child-x'"),
            "tombstoned|64\n");

  auto completed = store_->Tombstone(kCtx, "parent-1", done.child_id);
  ASSERT_FALSE(completed);
  EXPECT_TRUE(completed.error().SameAs(kErrChildConflict));
  // The row is looked up by parent and child together, so another parent gets not found, as if the
  // child did not exist. The next call fails earlier, because an id with a space is invalid.
  auto foreign = store_->Tombstone(kCtx, "parent-2", running.child_id);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().SameAs(kErrChildNotFound));
  auto bad = store_->Tombstone(kCtx, "parent 1", running.child_id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(kErrChildInvalid));

  auto facts = store_->ListProjectionFacts(kCtx, "parent-1");
  ASSERT_TRUE(facts);
  // Tombstoning does not remove an admitted child from the projection. The two left have the same
  // admission time of 1000, so child id decides their order: child-c, then child-x.
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].child_id, "child-c");
  EXPECT_EQ((*facts)[1].status, kChildTombstoned);
}

TEST_F(ChildStoreTest, ListingIsOrderedAndBounded) {
  // Admission time first, child id on ties; reserved-only rows are not listed.
  std::vector<std::string> want;
  // Ids are admitted in descending order, two to each millisecond. For i = 0 and 1, child-255 and
  // child-254 share 10000, so the tie must put 254 first; i = 2 and 3 give 253 and 252 at 10001.
  // Neither insertion order nor id order alone produces the wanted list.
  for (int i = 0; i < 256; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "child-%03d", 255 - i);
    const ChildRecord r = RecordOf(id);
    ASSERT_TRUE(store_->Reserve(kCtx, r, std::string("fp-") + id));
    now_ = Instant::FromUnixMillis(10'000 + i / 2);
    ASSERT_TRUE(store_->MarkCoreAdmitted(kCtx, r, ReceiptOf(r)));
  }
  for (int i = 0; i < 128; ++i) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, "child-%03d", 255 - 2 * i - 1);
    std::snprintf(b, sizeof b, "child-%03d", 255 - 2 * i);
    want.push_back(a);
    want.push_back(b);
  }
  // The 256 admitted rows fill the bound exactly. This row has no marker, so it must neither
  // appear nor push the listing over the bound.
  ASSERT_TRUE(store_->Reserve(kCtx, RecordOf("child-reserved-only"), "fp-r"));
  auto facts = store_->ListProjectionFacts(kCtx, "parent-1");
  ASSERT_TRUE(facts) << facts.error().Message();
  std::vector<std::string> got;
  for (const ProjectionFact& f : *facts) got.push_back(f.child_id);
  EXPECT_EQ(got, want);
  const ProjectionFact& first = facts->front();
  EXPECT_EQ(first.display_name, "Tester");
  EXPECT_EQ(first.source_host_id, "host-b");
  EXPECT_EQ(first.admitted_at_ms, 10'000);
  EXPECT_EQ(first.core_admission_marker,
            *ChildAdmissionMarker(ReceiptOf(RecordOf(first.child_id))));

  // One more admitted child makes 257, and the whole listing fails instead of being cut to 256. A
  // caller therefore never takes a partial list for a complete one.
  const ChildRecord extra = RecordOf("child-extra");
  ASSERT_TRUE(store_->Reserve(kCtx, extra, "fp-extra"));
  ASSERT_TRUE(store_->MarkCoreAdmitted(kCtx, extra, ReceiptOf(extra)));
  auto over = store_->ListProjectionFacts(kCtx, "parent-1");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().SameAs(kErrChildListingBound));
  EXPECT_TRUE(store_->ListProjectionFacts(kCtx, "parent-2")->empty());
}

TEST_F(ChildStoreTest, InvalidStoredRowsFailReadsWithoutRepair) {
  const ChildRecord r = RecordOf();
  Walk(r, kChildRunning);
  // The edit goes around the store. The table's own checks accept a leading space, so only the
  // validation on reading can notice it.
  Sql("UPDATE rsi_child_reservation SET name = ' padded' WHERE child_id = '" + r.child_id + "'");
  auto read = store_->RecordByChildID(kCtx, r.child_id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().SameAs(kErrChildInvalid));
  auto listed = store_->ListProjectionFacts(kCtx, r.parent_session_id);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().SameAs(kErrChildInvalid));
  // The damaged name is still there after both failed reads: reading reports bad state and does
  // not alter it.
  EXPECT_EQ(Sql("SELECT name FROM rsi_child_reservation"), " padded\n");
  auto missing = store_->RecordByChildID(kCtx, "child-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(kErrChildNotFound));
}

TEST_F(ChildStoreTest, OpeningRefusals) {
  // The schema as the sqlite3 program sees it.
  EXPECT_EQ(Sql("SELECT value FROM rsi_child_reservation_metadata"), "1\n");
  EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                "'sqlite_%'"),
            "rsi_child_reservation_direct\n");
  // A row the table's checks refuse: admitted without a marker.
  EXPECT_FALSE(oracle::RunCommand(
      {"sqlite3", path_,
       "INSERT INTO rsi_child_reservation VALUES ('c','p','r','h','m','h/m','n','d','',1,'f',"
       "'running',NULL,NULL,0,0)"}));
  // The store gives up the file before it is edited and opened again. Closing by hand and then
  // destroying the object must also work.
  ASSERT_TRUE(store_->Close());
  store_.reset();

  Sql("UPDATE rsi_child_reservation_metadata SET value = '2'");
  auto unsupported = ChildReservationStore::New(path_);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().SameAs(kErrChildSchema)) << unsupported.error().Message();

  // The link points at a file whose schema value was just made unsupported, yet the expected error
  // is the irregular path. So the path is checked before the database is opened.
  const std::string link = dir_.Join("link.sqlite3");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  const std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An ordinary file used as a directory. Looking up a path beneath it fails with an error other
  // than "does not exist", so the store must report a failed inspection and not try to create the
  // file.
  const std::string blocker = dir_.Join("blocker");
  ASSERT_EQ(oracle::RunCommand({"touch", blocker}).has_value(), true);
  struct Case {
    std::string path;
    const Error* want;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"", &kErrChildPathNotAbsolute, "Child reservation path must be absolute"},
           {"  ", &kErrChildPathNotAbsolute, "Child reservation path must be absolute"},
           {"rsi/children.sqlite3", &kErrChildPathNotAbsolute,
            "Child reservation path must be absolute"},
           {link, &kErrChildPathIrregular, "Child reservation path is not a regular file"},
           {dir_.path(), &kErrChildPathIrregular, "Child reservation path is not a regular file"},
           {fifo, &kErrChildPathIrregular, "Child reservation path is not a regular file"},
           {blocker + "/children.sqlite3", nullptr, "inspect Child reservation path: "},
       }) {
    auto got = ChildReservationStore::New(c.path);
    ASSERT_FALSE(got) << c.path;
    if (c.want != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.want)) << c.path;
    }
    EXPECT_EQ(got.error().Message().substr(0, c.text.size()), c.text) << c.path;
  }

  // A directory that cannot be made (the user may not write its parent).
  const std::string closed = dir_.Join("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0500), 0);
  // Root may write whatever the mode bits say, so the refusal can only be observed as another
  // user.
  if (::geteuid() != 0) {
    auto got = ChildReservationStore::New(closed + "/rsi/children.sqlite3");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("create Child reservation directory: ", 0), 0u)
        << got.error().Message();
  }

  // A new file's directory is made private.
  const std::string fresh = dir_.Join("a/b/children.sqlite3");
  auto made = ChildReservationStore::New(fresh);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Two tasks reserving one record under one fingerprint: one insert, one replay, under load.
TEST_F(ChildStoreTest, ConcurrentReservesInsertOnce) {
  for (int round = 0; round < 20; ++round) {
    const ChildRecord r = RecordOf("child-" + std::to_string(round));
    // Each thread writes its own element and both are joined before any read, so the results need
    // no lock.
    std::array<Result<ChildReservationAuthority::Reserved>, 2> got;
    std::thread a([&] { got[0] = store_->Reserve(kCtx, r, "fp-race-" + r.child_id); });
    std::thread b([&] { got[1] = store_->Reserve(kCtx, r, "fp-race-" + r.child_id); });
    a.join();
    b.join();
    ASSERT_TRUE(got[0]) << got[0].error().Message();
    ASSERT_TRUE(got[1]) << got[1].error().Message();
    // Exactly one of the two calls must report a replay. Two inserts or two replays would mean
    // that the lookup and the insert are not one transaction.
    EXPECT_NE(got[0]->replayed, got[1]->replayed) << round;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM rsi_child_reservation"), "20\n");
}

}  // namespace
}  // namespace darovidiz::runtimepolicy::childstore
