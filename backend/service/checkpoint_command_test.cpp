// The checkpoint command through the service: what one checkpoint writes, what it refuses before
// and inside its transaction, its replay, and the recovery of a completion checkpoint under the
// first attempt's key. State hashes are recomputed by Python from the rows written.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/checkpoint.h"
#include "service/checkpoint_testing.h"
#include "service/goal_testing.h"
#include "service/resume.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

using namespace checkpoint_testing;

// Drives the checkpoint command through the service against a seeded database, then compares the
// reply, or the text of the fault, with rows read back by SQL. SetUp leaves a root goal goal-1
// with two pending criteria, an optional subgoal goal-2 and two sessions of user-1, with both
// goals at goal version 1 and stream version 1. A checkpoint from that state must expect 1 and 1,
// and it leaves 2 and 2 for the next one. The suite runs once per dialect given at the end.
class CheckpointCommandTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here; without this, seeding would go on against a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    goal_testing::GoalSeeder seed(db_);
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-1", "user-1", std::nullopt));
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-2", "user-1", std::nullopt));
    domain::Goal root = goal_testing::SampleGoal("goal-1");
    // The sample's own criteria are replaced by two with fixed ids, because drafts and updates
    // address a criterion by id and the tests read them back by position: criteria[0] is crit-1
    // and criteria[1] is crit-2.
    root.criteria.clear();
    for (const char* id : {"crit-1", "crit-2"}) {
      domain::CompletionCriterion c;
      c.criterion_id = id;
      c.description = std::string("criterion ") + id;
      c.updated_at = goal_testing::kCreated;
      root.criteria.push_back(c);
    }
    // The parent holds a copy of the subgoal's status and versions. It starts at 1 and 1, the same
    // as the goal-2 row seeded below, so that a later checkpoint of goal-2 has a stale copy to
    // refresh to 2 and 2.
    domain::SubgoalLink link;
    link.goal_id = "goal-2";
    link.required = false;  // the root completes without it
    link.status = "active";
    link.goal_version = 1;
    link.stream_version = 1;
    root.subgoals.push_back(link);
    root.stream_version = 1;
    ASSERT_NO_FATAL_FAILURE(seed.Goal(root, std::nullopt, 1, "session-1"));
    domain::Goal sub = goal_testing::SampleGoal("goal-2", "goal-1");
    // Agrees with required = false in the parent's link, so both ends of the relation say the
    // subgoal is optional.
    sub.required_for_parent = false;
    sub.stream_version = 1;
    ASSERT_NO_FATAL_FAILURE(seed.Goal(sub, "goal-1", 0, "session-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Membership("goal-1", "user-1"));
    // Binds session-1 to the root once both rows exist, since the goal seeding above already names
    // that session. The update leaves session-2 as it was, which gives the session refusals a
    // second session of the same actor.
    MustExec("UPDATE sessions SET root_goal_id = 'goal-1' WHERE id = 'session-1'");
  }

  // A new seeded database in place of this one.
  void Fresh() {
    // The old database is torn down before its files are removed. SQLite's -wal and -shm
    // companions go as well, because a write-ahead log left behind could be taken as belonging to
    // the database created next.
    TearDown();
    if (sqlite()) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    }
    // SetUp reports trouble through fatal assertions, which end just that function, so a caller
    // has to wrap Fresh in ASSERT_NO_FATAL_FAILURE to stop on a half-seeded database.
    SetUp();
  }

  // The defaults match the seeded versions, so an unchanged Command() is accepted once. After one
  // accepted checkpoint the same call is stale, and a further checkpoint has to pass 2 and 2.
  core::CheckpointCommand Command(int64_t stream = 1, int64_t goal = 1) const {
    core::CheckpointCommand cmd;
    cmd.goal_id = "goal-1";
    // The white space around the summary and the milestone is deliberate: the stored and returned
    // forms must be "half way" and "schema", and a repeat that differs in outer white space alone
    // must count as the same request.
    cmd.progress = {0.5, "  half way ", {" schema "}};
    cmd.working_state.focus = "ship";
    cmd.working_state.next_actions = {"run tests"};
    // A timestamp inside the free-form state brings request normalisation into play for the state
    // hash and the receipt. That is why the replay test compares with the decoded stored receipt
    // and not with the first reply's value.
    cmd.working_state.state.Set("captured_at", canonical::Value("2024-05-01T10:00:00.000000Z"));
    cmd.expected_stream_version = stream;
    cmd.expected_goal_version = goal;
    return cmd;
  }

  // Binds its parameters instead of splicing them into the statement, which matters for stored
  // receipts: they are JSON full of quotes. A failed assertion ends this helper but not the test
  // that called it.
  void Exec(std::string_view statement, std::initializer_list<sql::Param> params) {
    auto done = db_.With(platform::sync::Background()).Exec(Q(statement), params);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }

  store::Dialect dialect() const { return GetParam(); }

  // Loads and verifies a stored checkpoint inside one read transaction. The callback can return no
  // more than a status, so the verification's result leaves through the optional.
  errors::Result<domain::Checkpoint> InReadVerify(const std::string& id) {
    std::optional<errors::Result<domain::Checkpoint>> out;
    auto done = store_->Read(core::CallContext(), [&](store::Tx& tx) -> errors::Status {
      auto row = DZ_TRY(LoadCheckpoint(core::CallContext{}, tx, "ws-1", id));
      // A refused verification is kept as the result while the transaction itself ends well; a
      // failed load, by contrast, leaves through DZ_TRY and comes back as the transaction's error.
      out.emplace(VerifyCheckpoint(core::CallContext{}, tx, row));
      return {};
    });
    if (!done) return errors::Fail(done.error());
    return out.value_or(errors::Fail("no result"));
  }

  // A failed read is recorded as a non-fatal failure and gives -1, a value that no expectation in
  // these tests asks for, so the comparison at the call fails as well.
  int64_t Int(std::string_view statement) {
    auto row = db_.With(platform::sync::Background()).QueryRow(statement);
    auto n = row.Int64(0);
    EXPECT_TRUE(n) << statement << ": " << (n ? "" : n.error().Message());
    return n.value_or(-1);
  }

  // The stored state hash recomputed by Python from the rows the checkpoint references.
  std::string PythonHashOfRows(const std::string& checkpoint_id) {
    // Takes the number of stored revisions as the revision to read, so it finds the newest one as
    // long as revisions run from 1 without gaps: two rows mean revision 2. The hash therefore fits
    // while the checkpoint is the last change made to its goal.
    const std::string goal = QueryText(
        "SELECT r.snapshot FROM goal_revisions r JOIN checkpoints c ON r.goal_id = c.goal_id "
        "WHERE c.id = '" +
        checkpoint_id + "' AND r.revision = " +
        std::to_string(Int("SELECT count(*) FROM goal_revisions WHERE goal_id = (SELECT goal_id "
                           "FROM checkpoints WHERE id = '" +
                           checkpoint_id + "')")));
    std::vector<std::string> memories;
    // The state hash covers lists in their order, so the memories must come back by ordinal.
    // Reading mem-b, mem-a, mem-c in id order would give another hash.
    auto rows =
        db_.With(platform::sync::Background())
            .Query(
                "SELECT r.snapshot FROM checkpoint_items i JOIN memory_revisions r ON r.id = "
                "i.memory_revision_id WHERE i.checkpoint_id = '" +
                checkpoint_id + "' ORDER BY i.ordinal");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) memories.push_back(rows->Text(0).value_or(""));
    if (rows) rows->Close();
    const std::string payload =
        QueryText("SELECT payload FROM checkpoints WHERE id = '" + checkpoint_id + "'");
    // The parsed value gets a name of its own so that it outlives the view taken from it on the
    // next line.
    const canonical::Value p_value = ParseJSON(payload);
    const canonical::ObjectView p = p_value.AsObject();
    // The list of completed subgoals is passed as empty, so this helper suits checkpoints that
    // have none, as with the goals seeded here.
    return PythonStateHash(goal, memories, {}, EncodeText(*p.Find("progress")),
                           EncodeText(*p.Find("working_state")))
        .state;
  }
};

// One command with no evidence and no memory writes must show up consistently in five places: the
// reply, the goal row and its revisions, the checkpoint row, the event and the idempotency record.
TEST_P(CheckpointCommandTest, ContinuityCheckpointMovesBothVersionsByOne) {
  auto r = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), Command());
  ASSERT_TRUE(r) << FullFault(r);
  EXPECT_EQ(r->http_status, 201);
  EXPECT_EQ(r->stream_version, 2);
  EXPECT_FALSE(r->replayed);
  const domain::Checkpoint& c = r->value.checkpoint;
  // Both versions in the checkpoint are those after the command, 1 + 1 = 2, and not the versions
  // the command expected.
  EXPECT_EQ(c.goal_version, 2);
  EXPECT_EQ(c.stream_version, 2);
  EXPECT_EQ(c.created_at, kNow);
  EXPECT_EQ(c.progress.summary, "half way");
  EXPECT_EQ(c.progress.milestones_completed, std::vector<std::string>{"schema"});
  EXPECT_TRUE(r->value.memories.empty());
  EXPECT_TRUE(r->value.completed_subgoal_ids.empty());

  EXPECT_EQ(Int("SELECT stream_version FROM goals WHERE id = 'goal-1'"), 2);
  EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-1'"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM goal_revisions WHERE goal_id = 'goal-1'"), 2);
  EXPECT_EQ(Count("checkpoint_items"), 0);
  EXPECT_EQ(QueryText("SELECT kind FROM checkpoints"), "continuity");
  EXPECT_EQ(QueryText("SELECT session_id FROM checkpoints"), "session-1");
  // The manifest is compared as whole text, so an extra key, another key order or a missing empty
  // list would fail here.
  EXPECT_EQ(
      QueryText("SELECT retrieval_manifest FROM checkpoints"),
      R"({"completed_subgoals":[],"completion_evidence":[],"state_hash":")" + c.state_hash + "\"}");
  EXPECT_EQ(QueryText("SELECT state_hash FROM checkpoints"), c.state_hash);
  EXPECT_EQ(c.state_hash, PythonHashOfRows(c.checkpoint_id));
  // The event's sequence is the new stream version, not a count of events: the seed writes none,
  // yet the first event has sequence 2. Its aggregate type is "checkpoint", while its aggregate id
  // is the goal's id.
  EXPECT_EQ(QueryText("SELECT event_type || ' ' || aggregate_type || ' ' || aggregate_id || ' ' || "
                      "idempotency_key FROM continuity_events WHERE sequence = 2"),
            "checkpoint.created checkpoint goal-1 idem-key-1");
  EXPECT_EQ(Int("SELECT count(*) FROM continuity_events WHERE root_goal_id = 'goal-1' AND "
                "sequence = 2"),
            1);
  // The stored response has to equal the reply byte for byte, because a replay hands these bytes
  // back.
  EXPECT_EQ(
      QueryText("SELECT response FROM idempotency_records WHERE idempotency_key = 'idem-key-1'"),
      r->canonical_json);
  // The operation column holds the receipt's type name. Recovery depends on it: a record under the
  // same key with another operation is a conflict.
  EXPECT_EQ(
      QueryText("SELECT operation FROM idempotency_records WHERE idempotency_key = 'idem-key-1'"),
      "CheckpointReceipt");
  EXPECT_EQ(r->canonical_json, *EncodeCheckpointReceipt(r->value));
}

// One draft on crit-1 turns the row into a completion checkpoint and changes the goal itself, so
// the test reads the manifest and then the goal's second revision.
TEST_P(CheckpointCommandTest, EvidenceMakesACompletionCheckpoint) {
  core::CheckpointCommand cmd = Command();
  cmd.criterion_evidence = {Draft("crit-1", "tests pass")};
  auto r = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(r) << FullFault(r);
  EXPECT_EQ(QueryText("SELECT kind FROM checkpoints"), "completion");
  // The manifest keeps the draft as the caller gave it, with a null content_hash where there was
  // none. The evidence id and capture time made by the service are not part of it, which lets a
  // later completion compare its own drafts with this list.
  EXPECT_EQ(QueryText("SELECT retrieval_manifest FROM checkpoints"),
            R"({"completed_subgoals":[],"completion_evidence":[{"content_hash":null,)"
            R"("criterion_id":"crit-1","kind":"observation","source_uri":"file:///ci.log",)"
            R"("summary":"tests pass"}],"state_hash":")" +
                r->value.checkpoint.state_hash + "\"}");
  auto goal = DecodeGoal(
      QueryText("SELECT snapshot FROM goal_revisions WHERE goal_id = 'goal-1' AND revision = 2"));
  ASSERT_TRUE(goal);
  const domain::CompletionCriterion& crit = goal->criteria[0];
  EXPECT_EQ(crit.status, "satisfied");
  ASSERT_EQ(crit.evidence.size(), 1u);
  // The capture time equals the checkpoint's own time. The completion check looks for evidence
  // with exactly that time in the goal's revision.
  EXPECT_EQ(crit.evidence[0].captured_at, kNow);
  EXPECT_EQ(crit.evidence[0].summary, "tests pass");
  EXPECT_EQ(goal->criteria[1].status, "pending");
  EXPECT_EQ(r->value.checkpoint.state_hash, PythonHashOfRows(r->value.checkpoint.checkpoint_id));
}

// Every case runs against the same database with no reset in between. That works because a refusal
// must leave no trace, and the counts after each case prove it before the next one starts.
TEST_P(CheckpointCommandTest, RefusalsWriteNothing) {
  auto draft = Draft("crit-1", "x");
  domain::CriterionUpdate update;
  update.criterion_id = "crit-1";
  update.status = "waived";
  struct Case {
    std::string name;
    std::function<void(core::CheckpointCommand&)> change;
    std::string want;
  };
  const std::string detail =
      "completion_handshake_required 422: A checkpoint cannot complete a subgoal. Complete each "
      "subgoal with vantorel_complete and explicit criterion evidence. "
      R"({"required_fields":["required_checkpoint_id","required_criterion_evidence"],)"
      R"("required_operation":"vantorel_complete"})";
  // The two version cases reach different checks. With goal version 3 and the right stream
  // version, the fault reports both current versions; with stream version 4 and the right goal
  // version, it reports the stream version alone and the expected 4.
  const std::vector<Case> cases = {
      {"fraction above one", [](auto& c) { c.progress.fraction_complete = 1.5; },
       "domain_validation_failed 422: progress.fraction_complete: value must fall within 0.0 and "
       "1.0 inclusive"},
      {"subgoal completion", [](auto& c) { c.subgoal_completions.push_back({}); }, detail},
      {"1001 memory writes", [](auto& c) { c.memory_writes.assign(1001, domain::MemoryWrite{}); },
       "domain_validation_failed 422: at most 1000 memory writes are allowed in one checkpoint"},
      {"two drafts on one criterion",
       [&](auto& c) {
         // The rule is one draft per criterion id, so repeating a draft is refused, not merged.
         c.criterion_evidence = {draft, draft};
       },
       "domain_validation_failed 422: completion evidence criterion_id values must be unique"},
      {"update and draft on one criterion",
       [&](auto& c) {
         // Both entries target crit-1. Each would be acceptable alone; together they would give
         // one criterion two new states in the same checkpoint.
         c.criterion_evidence = {draft};
         c.criterion_updates = {update};
       },
       "domain_validation_failed 422: criterion updates and completion evidence must not target "
       "the same criterion"},
      {"unknown criterion", [&](auto& c) { c.criterion_evidence = {Draft("crit-9", "x")}; },
       R"(domain_validation_failed 422: unknown criterion "crit-9")"},
      {"goal moved on", [](auto& c) { c.expected_goal_version = 3; },
       "version_conflict 409: The stream or aggregate version has changed. goal_version=1 "
       R"(stream_version=1 {"expected_stream_version":1})"},
      {"stream moved on", [](auto& c) { c.expected_stream_version = 4; },
       R"(version_conflict 409: The stream or aggregate version has changed. stream_version=1 )"
       R"({"expected_version":4})"},
      {"unknown goal", [](auto& c) { c.goal_id = "goal-9"; },
       R"(not_found 404: goal "goal-9" was not found.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CheckpointCommand cmd = Command();
    c.change(cmd);
    auto r = service().Checkpoint(core::CallContext{}, Meta("idem-key-" + c.name), cmd);
    const std::string got = FullFault(r);
    // The wanted text is compared as a prefix, so a fault may carry further detail after it. A
    // shorter fault still fails, since substr then returns the whole of it.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(Count("checkpoints"), 0);
    EXPECT_EQ(Count("continuity_events"), 0);
    EXPECT_EQ(Count("idempotency_records"), 0);
    EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-1'"), 1);
  }
  // A terminal goal, of either terminal status, is refused even at the right versions.
  for (const std::string status : {"completed", "abandoned"}) {
    SCOPED_TRACE(status);
    // The status is set straight in the table, so the goal stays at versions 1 and 1. The version
    // checks would pass, which leaves the terminal status as the reason for the refusal.
    MustExec("UPDATE goals SET status = '" + status + "' WHERE id = 'goal-1'");
    EXPECT_EQ(
        FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-key-" + status), Command())),
        "domain_validation_failed 422: terminal goals are immutable");
    EXPECT_EQ(Count("checkpoints"), 0);
    EXPECT_EQ(Count("continuity_events"), 0);
    EXPECT_EQ(Count("idempotency_records"), 0);
  }
}

// A checkpoint id the caller names that a checkpoint already has, in this workspace or another,
// is refused as in use (a request fault, not the table's key conflict) and writes nothing.
TEST_P(CheckpointCommandTest, ACheckpointIDInUseIsRefused) {
  // The first checkpoint claims the id "cp-taken". Each further attempt uses a fresh idempotency
  // key, so it is judged as a new command and not as a replay.
  core::CheckpointCommand first = Command();
  first.checkpoint_id = "cp-taken";
  ASSERT_TRUE(service().Checkpoint(core::CallContext{}, Meta("idem-first"), first));
  // One pass leaves the checkpoint where it was written, the other moves it to workspace ws-9.
  // Both must give the same fault, so ids are unique across workspaces.
  for (const std::string workspace : {"", "ws-9"}) {
    SCOPED_TRACE(workspace);
    if (!workspace.empty())
      MustExec("UPDATE checkpoints SET workspace = '" + workspace + "' WHERE id = 'cp-taken'");
    core::CheckpointCommand again = Command();
    again.checkpoint_id = "cp-taken";
    // These are the versions the first checkpoint left behind (1 + 1), so the command is current
    // and the id alone is at fault. They hold for both passes, as a refused attempt moves nothing.
    again.expected_goal_version = 2;
    again.expected_stream_version = 2;
    EXPECT_EQ(FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-again-" + workspace),
                                             again)),
              "domain_validation_failed 422: checkpoint_id is already in use");
    EXPECT_EQ(Count("checkpoints"), 1);
    EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-1'"), 2);
  }
}

// The session the meta names is checked once for the whole command: each refusal comes before
// any write.
TEST_P(CheckpointCommandTest, SessionRefusalsWriteNothing) {
  goal_testing::GoalSeeder seed(db_);
  ASSERT_NO_FATAL_FAILURE(seed.Session("session-3", "user-2", std::nullopt));
  const std::string denied = "authorization_denied 403: ";
  // The last three cases share one message on purpose: a missing session, a foreign one and a
  // mismatched actor look the same to the caller. An actor's own session that did not create the
  // goal gets a message of its own.
  const struct {
    const char* name;
    core::CommandMeta meta;
    std::string want;
  } cases[] = {
      {"a session of the same actor that did not create the goal", Meta("idem-other", "session-2"),
       denied + "this goal belongs to another session"},
      {"another actor's session", Meta("idem-foreign", "session-3"),
       denied + "session goal access requires its owned continuity session"},
      {"the creating session named by another actor", Meta("idem-actor", "session-1", "user-2"),
       denied + "session goal access requires its owned continuity session"},
      {"no such session", Meta("idem-missing", "session-9"),
       denied + "session goal access requires its owned continuity session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = FullFault(service().Checkpoint(core::CallContext{}, c.meta, Command()));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(Count("checkpoints"), 0);
    EXPECT_EQ(Count("continuity_events"), 0);
    EXPECT_EQ(Count("idempotency_records"), 0);
    // The three sessions are the two from SetUp and session-3 seeded above; naming session-9 must
    // not create a fourth.
    EXPECT_EQ(Count("sessions"), 3);
    EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-1'"), 1);
  }
  // The creating session itself passes.
  EXPECT_EQ(FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-own"), Command())),
            "ok");
}

TEST_P(CheckpointCommandTest, ReplayGivesTheStoredBytesAndChecksTheDurableRow) {
  core::CheckpointCommand cmd = Command();
  cmd.criterion_evidence = {Draft("crit-1", "tests pass")};
  auto first = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(first) << FullFault(first);
  // With the clock moved on by 5 microseconds, a reply built afresh would carry another time.
  // Equal bytes therefore show that the stored response was returned.
  clock_ = kNow.AddMicros(5);
  auto again = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(again) << FullFault(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  EXPECT_EQ(again->http_status, 201);
  EXPECT_EQ(again->stream_version, 2);
  // The replay's value is the stored receipt's, timestamps in the state normalised.
  auto stored = DecodeCheckpointReceipt(first->canonical_json);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(CheckpointEqual(again->value.checkpoint, stored->checkpoint));
  EXPECT_EQ(Count("checkpoints"), 1);
  EXPECT_EQ(Count("continuity_events"), 1);

  // Another request under the key.
  core::CheckpointCommand other = cmd;
  // The key is the same but the request is not, so the result is a conflict and not the stored
  // receipt.
  other.progress.summary = "other";
  EXPECT_EQ(FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), other)),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");
  // A trimmed repeat is the same request.
  core::CheckpointCommand spaced = cmd;
  // The trailing tab is trimmed before the request is hashed, so this is the same "half way" as in
  // the first command.
  spaced.progress.summary = "half way\t";
  EXPECT_TRUE(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), spaced));

  // The stored receipt says other than the durable row.
  std::string response = first->canonical_json;
  // The edit keeps the receipt valid JSON and leaves the recorded request untouched. The replay
  // thus gets past the key and the decoding, and fails on the comparison with the checkpoint row.
  // Were the text absent, find would give npos and replace would throw.
  response.replace(response.find("half way"), 8, "half gone");
  Exec("UPDATE idempotency_records SET response = ?", {JSONArgument(dialect(), response)});
  EXPECT_EQ(FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd)),
            "integrity_error 422: cached checkpoint receipt does not match durable state");
  // Restores the true receipt, so that the next refusal can come from the altered checkpoint row
  // alone.
  Exec("UPDATE idempotency_records SET response = ?",
       {JSONArgument(dialect(), first->canonical_json)});
  // The durable row changed since.
  MustExec("UPDATE checkpoints SET state_hash = '" + std::string(64, 'f') + "'");
  // The false hash is in the row's column alone; the payload and the manifest still hold the true
  // one. Verification needs all three to equal the derived hash, so a single one that differs is
  // enough to refuse the replay.
  EXPECT_EQ(FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd)),
            "integrity_error 422: checkpoint state hash does not match its exact revisions");
}

// The second command has a key of its own, so no replay applies, and it still expects versions 1
// and 1 when the goal is at 2 and 2. The refused command must leave no idempotency record under
// idem-key-2.
TEST_P(CheckpointCommandTest, ASecondCheckpointFromTheSameVersionsLoses) {
  ASSERT_TRUE(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), Command()));
  auto second = service().Checkpoint(core::CallContext{}, Meta("idem-key-2"), Command());
  EXPECT_EQ(FullFault(second),
            "version_conflict 409: The stream or aggregate version has changed. goal_version=2 "
            R"(stream_version=2 {"expected_stream_version":1})");
  EXPECT_EQ(Count("checkpoints"), 1);
  EXPECT_EQ(Count("idempotency_records"), 1);
}

// Copies the four parts that a recovery asks by. A checkpoint id, memory writes, criterion updates
// and expected versions are left behind, so a command that used one of the first three is not
// described by its query, and the refusal tests build on that.
core::RecoverCompletionCheckpointQuery QueryOf(const core::CheckpointCommand& cmd) {
  core::RecoverCompletionCheckpointQuery q;
  q.goal_id = cmd.goal_id;
  q.progress = cmd.progress;
  q.working_state = cmd.working_state;
  q.criterion_evidence = cmd.criterion_evidence;
  return q;
}

TEST_P(CheckpointCommandTest, RecoveryFindsTheFirstAttemptsCheckpoint) {
  core::CheckpointCommand cmd = Command();
  cmd.criterion_evidence = {Draft("crit-1", "tests pass"), Draft("crit-2", "docs built")};
  // Nothing under the key yet.
  auto none =
      service().RecoverCompletionCheckpoint(core::CallContext{}, Meta("idem-key-1"), QueryOf(cmd));
  ASSERT_TRUE(none) << FullFault(none);
  // Nothing under the key is a success with no value, not a fault, so a caller can tell "no first
  // attempt" from a refused recovery.
  EXPECT_FALSE(*none);

  auto first = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(first) << FullFault(first);
  // Asking twice shows that recovery uses nothing up: both answers encode to the first reply's
  // bytes.
  for (int i = 0; i < 2; ++i) {
    auto found = service().RecoverCompletionCheckpoint(core::CallContext{}, Meta("idem-key-1"),
                                                       QueryOf(cmd));
    ASSERT_TRUE(found) << FullFault(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ(*EncodeCheckpointReceipt(**found), first->canonical_json);
  }
  // Surrounding white space is normalised away before the hash.
  core::RecoverCompletionCheckpointQuery spaced = QueryOf(cmd);
  spaced.progress.summary = " half way";
  spaced.working_state.focus = "ship ";
  EXPECT_TRUE(
      service().RecoverCompletionCheckpoint(core::CallContext{}, Meta("idem-key-1"), spaced));
  EXPECT_EQ(Count("checkpoints"), 1);
}

// Each case records a checkpoint, may alter the stored rows, and then asks for it with a query
// that may differ. The expected fault tells which of the recovery's checks stopped it.
TEST_P(CheckpointCommandTest, RecoveryRefusals) {
  const std::string conflict =
      "idempotency_conflict 409: The idempotency key was already used for a different command.";
  const std::string handshake =
      "completion_handshake_required 422: Goal completion requires explicit current criterion "
      "evidence and its exact verified completion checkpoint; use vantorel_complete.";
  struct Case {
    std::string name;
    // The checkpoint command recorded under "idem-key-1" (none when it returns false), then the
    // alteration of the stored rows, then the query and meta of the recovery.
    std::function<bool(core::CheckpointCommand&)> recorded;
    std::function<void()> alter;
    std::function<void(core::CommandMeta&, core::RecoverCompletionCheckpointQuery&)> query;
    std::string want;
  };
  // The neutral steps: record the command as built, alter nothing, ask for the same thing. A case
  // that uses all but one of them isolates the one change it makes.
  auto plain = [](core::CheckpointCommand&) { return true; };
  auto none = [] {};
  auto same = [](core::CommandMeta&, core::RecoverCompletionCheckpointQuery&) {};
  // Different mismatches give different faults. Changed progress or working state is an
  // idempotency conflict, as is a recorded command that named its checkpoint or updated a
  // criterion. Changed evidence gets the handshake fault that asks for the original evidence, and
  // another actor or session is an integrity error about the event anchor.
  const std::vector<Case> cases = {
      {"another kind of command under the key", [](auto&) { return false; },
       [&] {
         // The record is planted by hand, and the case's first step returns false so that no
         // checkpoint takes idem-key-1 before it. The operation 'Goal' is what makes the key
         // belong to another command.
         MustExec(
             "INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
             "request_hash, response, response_status, created_at) VALUES ('r-1', 'ws-1', "
             "'Goal', 'idem-key-1', 'h', '{}', 200, '2024-05-01T10:00:00.000000Z')");
       },
       same, conflict},
      {"no evidence asked", plain, none, [](auto&, auto& q) { q.criterion_evidence.clear(); },
       handshake},
      {"two drafts on one criterion", plain, none,
       [](auto&, auto& q) { q.criterion_evidence.push_back(q.criterion_evidence[0]); },
       "domain_validation_failed 422: completion evidence criterion_id values must be unique"},
      {"no session", plain, none, [](auto& m, auto&) { m.session_id.clear(); },
       "domain_validation_failed 422: session identity and idempotency_key are required"},
      {"progress differs", plain, none, [](auto&, auto& q) { q.progress.summary = "all of it"; },
       conflict},
      {"working state differs", plain, none,
       [](auto&, auto& q) { q.working_state.next_actions.clear(); }, conflict},
      {"the command named its checkpoint",
       [](auto& c) {
         // The recorded request now holds an explicit id, which QueryOf does not carry over, so
         // the two requests cannot match even though everything else is equal.
         c.checkpoint_id = "cp-own";
         return true;
       },
       none, same, conflict},
      {"the command updated a criterion",
       [](auto& c) {
         // The update goes to crit-2 because the command already has a draft on crit-1; an update
         // to crit-1 would be refused before anything was recorded.
         domain::CriterionUpdate u;
         u.criterion_id = "crit-2";
         u.status = "waived";
         c.criterion_updates = {u};
         return true;
       },
       none, same, conflict},
      {"another actor", plain, none, [](auto& m, auto&) { m.actor.actor_id = "user-2"; },
       "integrity_error 422: cached completion checkpoint does not have one authoritative event "
       "anchor"},
      {"another session", plain, none, [](auto& m, auto&) { m.session_id = "session-2"; },
       "integrity_error 422: cached completion checkpoint does not have one authoritative event "
       "anchor"},
      {"evidence differs", plain, none,
       [](auto&, auto& q) { q.criterion_evidence[0].summary = "tests skipped"; },
       "completion_handshake_required 422: The supplied completion evidence does not match the "
       "exact required checkpoint; retry vantorel_complete with the original attempt_id and "
       "evidence."},
      {"a continuity checkpoint under the key",
       [](auto& c) {
         // Without evidence the recorded row is a continuity checkpoint. The query still supplies
         // evidence, so the refusal concerns the kind of the stored checkpoint and not an empty
         // query.
         c.criterion_evidence.clear();
         return true;
       },
       none, same, handshake},
      {"another goal asked", plain, none, [](auto&, auto& q) { q.goal_id = "goal-2"; },
       "integrity_error 422: cached completion checkpoint does not match its request"},
      {"event row removed", plain, [&] { MustExec("DELETE FROM continuity_events"); }, same,
       "integrity_error 422: cached completion checkpoint does not have one authoritative event "
       "anchor"},
      {"stored receipt damaged", plain,
       [&] { MustExec("UPDATE idempotency_records SET response = '{\"checkpoint\":1}'"); }, same,
       "integrity_error 422: cached completion checkpoint receipt is invalid"},
      {"checkpoint row of another session", plain,
       [&] { MustExec("UPDATE checkpoints SET session_id = 'session-2'"); }, same,
       "integrity_error 422: cached completion checkpoint has a foreign session or root anchor"},
      {"stored receipt says other than the row", plain,
       [&] {
         // The receipt still decodes, unlike in the damaged case above, so it gets as far as the
         // comparison with the checkpoint row and is refused as drifted.
         std::string response = QueryText("SELECT response FROM idempotency_records");
         response.replace(response.find("half way"), 8, "half gone");
         Exec("UPDATE idempotency_records SET response = ?", {JSONArgument(dialect(), response)});
       },
       same, "integrity_error 422: cached completion checkpoint projection has drifted"},
      {"checkpoint row altered", plain,
       [&] { MustExec("UPDATE checkpoints SET state_hash = '" + std::string(64, 'e') + "'"); },
       same, "integrity_error 422: checkpoint state hash does not match its exact revisions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share idem-key-1 and several damage stored rows, so each needs a database of its
    // own.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    core::CheckpointCommand cmd = Command();
    cmd.criterion_evidence = {Draft("crit-1", "tests pass")};
    if (c.recorded(cmd)) {
      auto r = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
      ASSERT_TRUE(r) << FullFault(r);
    }
    ASSERT_NO_FATAL_FAILURE(c.alter());
    core::CommandMeta meta = Meta("idem-key-1");
    // The query is built from a new command and not from cmd, so a change made by the recording
    // step does not slip into what is asked.
    core::CheckpointCommand asked = Command();
    asked.criterion_evidence = {Draft("crit-1", "tests pass")};
    core::RecoverCompletionCheckpointQuery q = QueryOf(asked);
    c.query(meta, q);
    auto got = service().RecoverCompletionCheckpoint(core::CallContext{}, meta, q);
    const std::string text = FullFault(got);
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
  }
}

// Builds a write for goal-1 by way of the JSON decoder, so it passes the same decoding as one
// given as JSON. With an owner the memory is agent_private and names that owner; without one it is
// shared. The arguments are spliced in unescaped, so they must not contain quotes or backslashes.
domain::MemoryWrite Write(const std::string& id, std::string_view subject,
                          std::optional<std::string> owner = std::nullopt) {
  std::string json =
      R"({"memory_id":")" + id + R"(","goal_id":"goal-1","visibility":")" +
      (owner ? "agent_private" : "shared") + "\"" +
      (owner ? R"(,"owner_agent_id":")" + *owner + "\"" : "") +
      R"(,"payload":{"kind":"semantic","subject":")" + std::string(subject) +
      R"(","predicate":"port","object":8080,"confidence":0.5,"qualifiers":{}},)"
      R"("provenance":{"kind":"agent","actor_id":"user-1","captured_at":"2024-04-30T09:15:00Z"},)"
      R"("temporal":{"valid_from":"2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"}})";
  auto w = domain::DecodeMemoryWrite("write", ParseJSON(json));
  // The message after EXPECT_TRUE is evaluated on failure alone, so error() is not called on a
  // write that decoded.
  EXPECT_TRUE(w) << w.error().Message();
  return w.value_or(domain::MemoryWrite{});
}

TEST_P(CheckpointCommandTest, MemoryWritesBecomeItemsInOrder) {
  core::CheckpointCommand cmd = Command();
  // The ids are out of alphabetical order on purpose: a result sorted by id would be mem-a, mem-b,
  // mem-c and would fail the checks below.
  cmd.memory_writes = {Write("mem-b", "api"), Write("mem-a", "db"), Write("mem-c", "cache")};
  auto r = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(r) << FullFault(r);
  std::vector<std::string> ids;
  for (const auto& m : r->value.memories) ids.push_back(m.memory_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"mem-b", "mem-a", "mem-c"}));
  auto rows = db_.With(platform::sync::Background())
                  .Query(
                      "SELECT i.ordinal, i.memory_id, i.memory_revision_id = r.id, i.manifest FROM "
                      "checkpoint_items i JOIN memory_revisions r ON r.memory_id = i.memory_id AND "
                      "r.revision = 1 "
                      "ORDER BY i.ordinal");
  ASSERT_TRUE(rows);
  std::vector<std::string> items;
  while (rows->Next().value_or(false)) {
    items.push_back(std::to_string(*rows->Int64(0)) + " " + *rows->Text(1) + " " +
                    std::to_string(*rows->Int64(2)));
    const canonical::Value manifest_value = ParseJSON(*rows->Text(3));
    const canonical::ObjectView manifest = manifest_value.AsObject();
    EXPECT_EQ(manifest.Find("resource_kind")->AsString(), "memory");
    EXPECT_EQ(manifest.Find("revision")->AsInt().Int64().first, 1);
  }
  rows->Close();
  // Each entry is the ordinal, the memory id and whether the item points at the row of that
  // memory's first revision. "0 mem-b 1" is thus the first write, tied to its exact revision.
  EXPECT_EQ(items, (std::vector<std::string>{"0 mem-b 1", "1 mem-a 1", "2 mem-c 1"}));
  // The memory writes leave no events of their own.
  EXPECT_EQ(Count("continuity_events"), 1);
  EXPECT_EQ(r->value.checkpoint.state_hash, PythonHashOfRows(r->value.checkpoint.checkpoint_id));
  // The stored checkpoint verifies against those revisions.
  auto verified = InReadVerify(r->value.checkpoint.checkpoint_id);
  EXPECT_TRUE(verified) << FullFault(verified);
}

TEST_P(CheckpointCommandTest, ReplayRefusesAPrivateMemoryOfAnotherAgent) {
  core::CheckpointCommand cmd = Command();
  cmd.memory_writes = {Write("mem-p", "secret", "user-1")};
  auto first = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(first) << FullFault(first);
  // The owner's own replay succeeds first, which shows that the later refusal comes from the
  // changed owner and not from the memory being private.
  ASSERT_TRUE(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd));
  // The stored receipt now names another owner for the private memory.
  std::string response = first->canonical_json;
  const std::string from = R"("owner_agent_id":"user-1")";
  // Only the owner in the stored receipt changes. The expected fault is the authorization one, not
  // an integrity error for an altered receipt, so ownership is judged on what the receipt would
  // reveal.
  response.replace(response.find(from), from.size(), R"("owner_agent_id":"agent-9")");
  Exec("UPDATE idempotency_records SET response = ?", {JSONArgument(dialect(), response)});
  EXPECT_EQ(FullFault(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd)),
            "authorization_denied 403: actor cannot replay a private checkpoint memory");
}

// The checkpoint is taken on goal-2 but belongs to the stream of its root, goal-1. The parent
// holds a copy of the subgoal's versions, so it gets a new revision too, and its own goal version
// rises from 1 to 2.
TEST_P(CheckpointCommandTest, SubgoalCheckpointRefreshesTheParentLink) {
  core::CheckpointCommand cmd = Command();
  cmd.goal_id = "goal-2";
  auto r = service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd);
  ASSERT_TRUE(r) << FullFault(r);
  EXPECT_EQ(QueryText("SELECT root_goal_id FROM checkpoints"), "goal-1");
  EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-2'"), 2);
  EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-1'"), 2);
  EXPECT_EQ(Int("SELECT stream_version FROM goals WHERE id = 'goal-1'"), 2);
  auto parent = DecodeGoal(
      QueryText("SELECT snapshot FROM goal_revisions WHERE goal_id = 'goal-1' AND revision = 2"));
  ASSERT_TRUE(parent);
  ASSERT_EQ(parent->subgoals.size(), 1u);
  EXPECT_EQ(parent->subgoals[0].goal_version, 2);
  EXPECT_EQ(parent->subgoals[0].stream_version, 2);
  // The goal hashed here is goal-2, the one the checkpoint names, not the root whose stream it
  // belongs to.
  EXPECT_EQ(r->value.checkpoint.state_hash, PythonHashOfRows(r->value.checkpoint.checkpoint_id));
}

// A recovery query has no place for the memories, so a checkpoint that wrote some is refused. The
// fault is an integrity error, unlike the conflict for a recorded command that updated a
// criterion.
TEST_P(CheckpointCommandTest, RecoveryRefusesACheckpointWithMemoryWrites) {
  core::CheckpointCommand cmd = Command();
  cmd.criterion_evidence = {Draft("crit-1", "tests pass")};
  cmd.memory_writes = {Write("mem-1", "api")};
  ASSERT_TRUE(service().Checkpoint(core::CallContext{}, Meta("idem-key-1"), cmd));
  EXPECT_EQ(FullFault(service().RecoverCompletionCheckpoint(core::CallContext{}, Meta("idem-key-1"),
                                                            QueryOf(cmd))),
            "integrity_error 422: agent-native completion checkpoint contains unexpected side "
            "effects");
}

// Walks the whole path to a completed goal: a checkpoint with evidence for both criteria, its
// recovery under the first key, two refused transitions and one accepted.
TEST_P(CheckpointCommandTest, CompletionHandshakeEndToEnd) {
  core::CheckpointCommand cmd = Command();
  cmd.progress.fraction_complete = 1.0;
  cmd.criterion_evidence = {Draft("crit-1", "tests pass"), Draft("crit-2", "docs built")};
  auto first = service().Checkpoint(core::CallContext{}, Meta("attempt-1"), cmd);
  ASSERT_TRUE(first) << FullFault(first);
  const domain::Checkpoint& cp = first->value.checkpoint;

  // The retried attempt finds the first checkpoint under the first attempt's key.
  clock_ = kNow.AddMicros(40);
  auto recovered =
      service().RecoverCompletionCheckpoint(core::CallContext{}, Meta("attempt-1"), QueryOf(cmd));
  ASSERT_TRUE(recovered) << FullFault(recovered);
  ASSERT_TRUE(*recovered);
  EXPECT_EQ((*recovered)->checkpoint.checkpoint_id, cp.checkpoint_id);

  core::TransitionGoalCommand done;
  done.goal_id = "goal-1";
  done.target_status = "completed";
  // The checkpoint's id and versions come from the recovered receipt. The versions are 2 and 2,
  // the state the checkpoint left, so the completion is bound to exactly that state; the 1 and 1
  // of the original command would be stale.
  done.required_checkpoint_id = (*recovered)->checkpoint.checkpoint_id;
  done.expected_stream_version = (*recovered)->checkpoint.stream_version;
  done.expected_goal_version = (*recovered)->checkpoint.goal_version;

  // Without the evidence repeated, or with it in another order, the handshake is refused.
  auto bare = service().TransitionGoal(core::CallContext{}, Meta("attempt-1-complete-a"), done);
  // 35 is the length of the compared prefix, from the fault's code to the space after "422:".
  EXPECT_EQ(FullFault(bare).substr(0, 35), "completion_handshake_required 422: ");
  // The same two drafts the other way round: evidence is compared in order, so the right set in
  // the wrong order is a mismatch.
  done.required_criterion_evidence = {cmd.criterion_evidence[1], cmd.criterion_evidence[0]};
  auto swapped = service().TransitionGoal(core::CallContext{}, Meta("attempt-1-complete-b"), done);
  const std::string mismatch =
      "completion_handshake_required 422: The supplied completion evidence does not match";
  EXPECT_EQ(FullFault(swapped).substr(0, mismatch.size()), mismatch);

  done.required_criterion_evidence = cmd.criterion_evidence;
  // The two refused attempts left the goal unchanged, so the same versions still hold. The clock
  // is 40 microseconds past the checkpoint by now; the evidence keeps the checkpoint's time and is
  // matched against that.
  auto completed = service().TransitionGoal(core::CallContext{}, Meta("attempt-1-complete"), done);
  ASSERT_TRUE(completed) << FullFault(completed);
  // Completion succeeds while goal-2 is still open, because the root's link marks that subgoal as
  // not required.
  EXPECT_EQ(completed->value.status, "completed");
  EXPECT_EQ(QueryText("SELECT status FROM goals WHERE id = 'goal-1'"), "completed");
  EXPECT_EQ(Count("checkpoints"), 1);
}

TEST_P(CheckpointCommandTest, RacingCheckpointsFromTheSameVersionsLeaveOne) {
  // Two services over the one store, each with its own identifiers.
  auto make = [&](std::string prefix) {
    Options options;
    options.clock = &clock_source_;
    // The counter is shared, since copies of the id function must go on with one sequence, and
    // atomic, since ids may be asked for from more than one thread. The prefixes "a-" and "b-"
    // keep the two services from making the same id, which would be a different kind of clash.
    auto next = std::make_shared<std::atomic<int>>(0);
    options.new_id = [prefix, next]() -> errors::Result<std::string> {
      return prefix + std::to_string(++*next);
    };
    return NewWithOptions(store_.get(), options);
  };
  auto a = make("a-");
  auto b = make("b-");
  ASSERT_TRUE(a && b);
  using Done = errors::Result<core::Outcome<core::CheckpointReceipt>>;
  // Each thread fills its own slot, and the slots are read after both joins, so the results need
  // no lock.
  std::optional<Done> ra, rb;
  std::thread ta(
      [&] { ra.emplace(a->Checkpoint(core::CallContext{}, Meta("idem-key-a"), Command())); });
  std::thread tb(
      [&] { rb.emplace(b->Checkpoint(core::CallContext{}, Meta("idem-key-b"), Command())); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  // Exactly one of the two must succeed; both succeeding or both failing is an error. Which one
  // wins is left open.
  EXPECT_NE(ra->has_value(), rb->has_value()) << FullFault(*ra) << " / " << FullFault(*rb);
  const std::string lost = FullFault(ra->has_value() ? *rb : *ra);
  // The loser meets the winner's goal version or loses the compare-and-swap.
  const std::string want = "version_conflict 409: The stream or aggregate version has changed.";
  EXPECT_EQ(lost.substr(0, want.size()), want);
  EXPECT_EQ(Count("checkpoints"), 1);
  EXPECT_EQ(Count("continuity_events"), 1);
  // The loser's key is not recorded, so the one record, event and checkpoint all belong to the
  // winner.
  EXPECT_EQ(Count("idempotency_records"), 1);
  EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'goal-1'"), 2);
}

// Runs every test above once for each dialect the core tests offer, with the dialect's label in
// the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, CheckpointCommandTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
