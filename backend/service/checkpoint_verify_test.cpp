// Stored checkpoints read back and verified, and the completion check, over rows written by SQL:
// every expected state hash and content hash comes from Python's json and hashlib.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/oracle/oracle.h"
#include "service/checkpoint.h"
#include "service/checkpoint_testing.h"
#include "service/service_fixture.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {
namespace {

using namespace checkpoint_testing;

// Progress and working state of every seeded checkpoint. The working state holds a
// whole-second timestamp, which the state hash writes without its fraction.
constexpr std::string_view kProgress =
    R"({"fraction_complete":0.5,"milestones_completed":["schema","api"],"summary":"half way"})";
constexpr std::string_view kWorkingState =
    R"({"blockers":[],"focus":"ship","next_actions":["run tests"],)"
    R"("state":{"captured_at":"2024-05-01T10:00:00.000000Z","step":3}})";

// A semantic memory whose times are all whole seconds. The number 8080 is there to be changed: an
// alteration case rewrites it to 8081 in the stored snapshot and expects the checksum to fail.
constexpr std::string_view kMemory1 =
    R"({"memory_id":"mem-1","workspace_id":"ws-1","goal_id":"goal-1","visibility":"shared",)"
    R"("payload":{"kind":"semantic","subject":"api","predicate":"port","object":8080,)"
    R"("confidence":0.75,"qualifiers":{}},)"
    R"("provenance":{"kind":"user","actor_id":"user-1","captured_at":"2024-04-30T09:15:00Z"},)"
    R"("temporal":{"valid_from":"2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"},)"
    R"("status":"active","revision":1})";
// A working memory with null purpose and expires_at and a capture time at half a second, so the
// hashes also cover null fields and a fractional timestamp, which the first memory does not have.
constexpr std::string_view kMemory2 =
    R"({"memory_id":"mem-2","workspace_id":"ws-1","goal_id":"goal-1","visibility":"shared",)"
    R"("payload":{"kind":"working","key":"next","value":"deploy","purpose":null,)"
    R"("expires_at":null},)"
    R"("provenance":{"kind":"agent","actor_id":"user-1","captured_at":"2024-04-30T09:16:00.5Z"},)"
    R"("temporal":{"valid_from":"2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"},)"
    R"("status":"active","revision":1})";

// What a seeded checkpoint is taken over.
struct Seed {
  std::string id;
  // Together with goal_version this picks the goal_revisions row whose snapshot is hashed, so that
  // revision has to be inserted before the checkpoint.
  std::string goal_id = "goal-1";
  std::string root_id = "goal-1";
  int64_t goal_version = 2;
  // Written both to the row's stream_version column and into the payload, so a seeded checkpoint
  // agrees with itself until a case changes one of the two.
  int64_t stream = 2;
  std::string session = "session-1";
  std::string kind = "completion";
  std::vector<std::string> memory_revisions;  // revision ids, one item each, in order
  std::vector<std::string> goal_revisions;    // completed subgoal items, after the memories
  // Goes into the retrieval manifest as completion_evidence, in this order. The completion check
  // compares it with the evidence repeated in the command, and the order counts.
  std::vector<domain::CriterionEvidenceDraft> evidence;
  // 250000 nanoseconds are 250 microseconds, so the instant reads 2024-05-01T10:00:00.000250Z and
  // survives storage at microsecond precision.
  Instant created_at{1714557600, 250000};  // the fixture's clock
};

// Seeds a small world of two sessions, a goal with a subgoal, their revisions and two memories,
// and offers helpers to write checkpoints over it and to run the verifier and the completion check
// against them. The tests start from a consistent state and then break one thing.
class CheckpointVerifyTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here; otherwise the inserts below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Sessions go in first because the goal rows name session-1 as their creator; their own
    // root_goal_id stays NULL since no goal exists yet. No checkpoint is seeded under session-2,
    // which serves as the wrong session in the completion check.
    for (const char* s : {"session-1", "session-2"}) {
      Exec(
          "INSERT INTO sessions (id, workspace, root_goal_id, actor_id, status, context, "
          "started_at, created_at, updated_at) VALUES (?, 'ws-1', NULL, 'user-1', 'open', '{}', "
          "?, ?, ?)",
          {s, FormatRFC3339Micros(kNow), FormatRFC3339Micros(kNow), FormatRFC3339Micros(kNow)});
    }
    // The goal row stands at stream version 3 while the default checkpoint is taken at 2, so the
    // goal's stream has already moved one step past the checkpoint.
    InsertGoalRow("goal-1", std::nullopt, 2, 3);
    InsertGoalRow("goal-2", "goal-1", 1, 0);
    d1_ = Draft("crit-1", "tests pass");
    d2_ = Draft("crit-2", "docs built");
    // Revision 1 has only the pending placeholder criterion; revision 2 has crit-1 and crit-2
    // satisfied. The default completion checkpoint is taken over revision 2, because its evidence
    // must be found in that exact revision.
    InsertGoalRevision("grev-1", Goal("goal-1", 1, 1, {}));
    InsertGoalRevision("grev-2",
                       Goal("goal-1", 2, 2, {SatisfiedBy(d1_, kNow), SatisfiedBy(d2_, kNow)}));
    InsertGoalRevision("grev-sub-1", Goal("goal-2", 1, 2, {}));
    // The order matters to the state hash test, which picks the records by position: mem-1 is
    // memories_[0] and mem-2 is memories_[1].
    InsertMemory("memrev-1", kMemory1);
    InsertMemory("memrev-2", kMemory2);
    // Same goal version and criteria as grev-2 but stream version 3, in line with the goal-1 row.
    // It is handed to the completion check as the goal in its current state.
    loaded_goal_ = Goal("goal-1", 2, 3, {SatisfiedBy(d1_, kNow), SatisfiedBy(d2_, kNow)});
  }

  // A new seeded database in place of this one.
  void Fresh() {
    // Tears down and sets up again inside one test, so that a table of cases can each begin from
    // untouched rows and constraints. The teardown that gtest runs at the end then belongs to the
    // last SetUp.
    TearDown();
    if (sqlite()) {
      // The empty suffix is the database file itself; the other two are SQLite's write-ahead log
      // and shared-memory files. They go together, since a log left behind belongs to the old
      // database and not to the new one.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    }
    SetUp();
  }

  // The assertion only returns from this helper, not from its caller. Tests therefore wrap the
  // calls in ASSERT_NO_FATAL_FAILURE, or they would carry on over half-written rows.
  void Exec(std::string_view statement, std::initializer_list<sql::Param> params = {}) {
    auto done = db_.With(platform::sync::Background()).Exec(Q(statement), params);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }

  void InsertGoalRow(const std::string& id, std::optional<std::string> parent, int64_t version,
                     int64_t stream) {
    // A goal without a parent gets NULL for both root and parent; a goal with one gets goal-1 as
    // its root whatever the parent is. The tree seeded here thus has a single root, and goal-2 is
    // its direct child.
    Exec(
        "INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, "
        "created_session_id, title, description, required_for_parent, status, constraints, "
        "criteria, tags, metadata, goal_version, stream_version, created_at, updated_at, "
        "status_changed_at) VALUES (?, 'ws-1', ?, ?, 'user-1', 'session-1', 'Ship', 'Ship it', "
        "TRUE, 'active', '[]', '[]', '[]', '{}', ?, ?, ?, ?, ?)",
        {id, parent ? sql::Param("goal-1") : sql::Param(), parent, version, stream,
         FormatRFC3339Micros(kNow), FormatRFC3339Micros(kNow), FormatRFC3339Micros(kNow)});
  }

  // Goal id at a goal version, created at a whole second so that its snapshot is normalised.
  domain::Goal Goal(std::string id, int64_t version, int64_t stream,
                    std::vector<domain::CompletionCriterion> criteria) {
    domain::Goal g;
    g.goal_id = std::move(id);
    g.workspace_id = "ws-1";
    // Every id other than goal-1 becomes a child of goal-1, matching the parent written for goal-2
    // by InsertGoalRow.
    if (g.goal_id != "goal-1") g.parent_goal_id = "goal-1";
    g.owner_agent_id = "user-1";
    g.title = "Ship";
    g.description = "Ship it";
    g.status = "active";
    g.criteria = std::move(criteria);
    // An empty list is filled with one unsatisfied criterion, so passing {} does not give a goal
    // without criteria. Its text "pending work" is what the subgoal alteration case searches for
    // and replaces.
    if (g.criteria.empty()) {
      domain::CompletionCriterion c;
      c.criterion_id = "crit-0";
      c.description = "pending work";
      c.updated_at = Instant{1714557600, 0};
      g.criteria.push_back(c);
    }
    g.goal_version = version;
    g.stream_version = stream;
    g.created_at = Instant{1714557600, 0};
    g.updated_at = kNow;
    return g;
  }

  // Stores a goal as a revision snapshot. When text is given it replaces the encoded snapshot,
  // while the row's goal id and revision number still come from goal, so the two must describe the
  // same revision.
  void InsertGoalRevision(const std::string& id, const domain::Goal& goal,
                          std::optional<std::string> text = std::nullopt) {
    const std::string snapshot = text ? *text : RecordText(goal);
    Exec(
        "INSERT INTO goal_revisions (id, workspace, goal_id, revision, snapshot, session_id, "
        "created_at) VALUES (?, 'ws-1', ?, ?, ?, 'session-1', ?)",
        {id, goal.goal_id, goal.goal_version, sql::Param::JSON(snapshot),
         FormatRFC3339Micros(kNow)});
  }

  // Decodes the literal and stores the record's own encoding, so the snapshot is what RecordText
  // writes and not the JSON text above. The memories row holds only filler for payload and value
  // hash; the checkpoint hashes are taken over the memory_revisions snapshot.
  void InsertMemory(const std::string& revision_id, std::string_view json) {
    errors::Result<domain::MemoryRecord> m = domain::DecodeMemoryRecord("memory", ParseJSON(json));
    ASSERT_TRUE(m) << m.error().Message();
    memories_.push_back(*m);
    Exec(
        "INSERT INTO memories (id, workspace, root_goal_id, goal_id, revision, kind, visibility, "
        "owner_id, status, canonical_key, text, payload, canonical_value_hash, valid_from, "
        "recorded_at, provenance, confidence, importance, created_at, updated_at) VALUES (?, "
        "'ws-1', 'goal-1', 'goal-1', 1, 'semantic', 'shared', NULL, 'active', ?, '', '{}', 'h', "
        "?, ?, '{}', 0.5, 0.5, ?, ?)",
        {m->memory_id, m->memory_id, FormatRFC3339Micros(kNow), FormatRFC3339Micros(kNow),
         FormatRFC3339Micros(kNow), FormatRFC3339Micros(kNow)});
    Exec(
        "INSERT INTO memory_revisions (id, workspace, memory_id, revision, snapshot, session_id, "
        "created_at) VALUES (?, 'ws-1', ?, 1, ?, 'session-1', ?)",
        {revision_id, m->memory_id, sql::Param::JSON(RecordText(*m)), FormatRFC3339Micros(kNow)});
  }

  // Reads the text back from the database instead of reusing what was written, so the expected
  // hashes are computed over the snapshot as stored. The id is pasted into the SQL, which suits
  // only the fixed ids used in these tests.
  std::string Snapshot(std::string_view table, const std::string& id) {
    return QueryText("SELECT snapshot FROM " + std::string(table) + " WHERE id = '" + id + "'");
  }

  // Writes the checkpoint row and its items with the hashes Python computes over the stored
  // snapshots.
  void InsertCheckpoint(const Seed& s) {
    std::vector<std::string> memories;
    std::vector<std::string> subgoals;
    for (const std::string& r : s.memory_revisions)
      memories.push_back(Snapshot("memory_revisions", r));
    for (const std::string& r : s.goal_revisions) subgoals.push_back(Snapshot("goal_revisions", r));
    // The goal snapshot is found by goal and version, not by revision id. With the defaults this
    // is goal-1 at revision 2, which is grev-2.
    const std::string goal_text =
        QueryText("SELECT snapshot FROM goal_revisions WHERE goal_id = '" + s.goal_id +
                  "' AND revision = " + std::to_string(s.goal_version));
    OracleHashes hashes = PythonStateHash(goal_text, memories, subgoals, std::string(kProgress),
                                          std::string(kWorkingState));
    // One content hash per item is needed, memories first and then subgoals, because the items
    // written below take theirs by position.
    ASSERT_EQ(hashes.items.size(), memories.size() + subgoals.size());

    // The payload repeats the id, goal and stream version also held in the row's columns. The
    // verifier compares the two copies, so they are filled from the same seed.
    domain::Checkpoint c;
    c.checkpoint_id = s.id;
    c.workspace_id = "ws-1";
    c.goal_id = s.goal_id;
    c.goal_version = s.goal_version;
    c.stream_version = s.stream;
    c.created_at = s.created_at;
    auto progress = domain::DecodeProgressSnapshot("progress", ParseJSON(kProgress));
    auto working = domain::DecodeWorkingState("working_state", ParseJSON(kWorkingState));
    ASSERT_TRUE(progress && working);
    c.progress = *progress;
    c.working_state = *working;
    // The state hash is stored three times: in the payload, in the row's state_hash column and in
    // the retrieval manifest. Changing the column or the manifest alone is enough for a refusal.
    c.state_hash = hashes.state;

    canonical::Array evidence;
    for (const auto& d : s.evidence) evidence.push_back(*domain::Canonical(d));
    // completed_subgoals is left empty even for a checkpoint that has a subgoal item, and such a
    // checkpoint is still expected to verify; the items themselves carry the subgoal revisions.
    canonical::Object manifest{{"state_hash", canonical::Value(hashes.state)},
                               {"completed_subgoals", canonical::Value(canonical::Array{})},
                               {"completion_evidence", canonical::Value(std::move(evidence))}};
    Exec(
        "INSERT INTO checkpoints (id, workspace, root_goal_id, goal_id, session_id, kind, "
        "stream_version, state_hash, payload, retrieval_manifest, created_at) VALUES (?, 'ws-1', "
        "?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {s.id, s.root_id, s.goal_id, s.session, s.kind, s.stream, hashes.state,
         sql::Param::JSON(RecordText(c)),
         sql::Param::JSON(*canonical::Encode(canonical::Value(manifest))),
         FormatRFC3339Micros(s.created_at)});

    // Serves both as the stored position and as the index into hashes.items. For cp-1, memrev-1
    // gets 0 and memrev-2 gets 1.
    int64_t ordinal = 0;
    auto item = [&](const std::string& revision, bool memory) {
      // The owning memory or goal is looked up from the revision row, so the item's owner and its
      // revision agree. The cases that name another memory or goal break exactly this link.
      const std::string owner =
          QueryText(std::string("SELECT ") +
                    (memory ? "memory_id FROM memory_revisions" : "goal_id FROM goal_revisions") +
                    " WHERE id = '" + revision + "'");
      // The revision number is fixed at 1, so only first revisions can be listed as items. That
      // holds for memrev-1, memrev-2 and grev-sub-1.
      canonical::Object m{{"resource_kind", canonical::Value(memory ? "memory" : "goal")},
                          {"revision", canonical::Value(1)},
                          {"content_hash", canonical::Value(hashes.items[ordinal])}};
      const std::string id = s.id + "-item-" + std::to_string(ordinal);
      // Only the columns of one kind are filled and the others stay NULL, because a check
      // constraint on the table demands exactly one revision reference per item.
      Exec(memory ? "INSERT INTO checkpoint_items (id, checkpoint_id, ordinal, memory_id, "
                    "memory_revision_id, manifest, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"
                  : "INSERT INTO checkpoint_items (id, checkpoint_id, ordinal, goal_id, "
                    "goal_revision_id, manifest, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {id, s.id, ordinal, owner, revision,
            sql::Param::JSON(*canonical::Encode(canonical::Value(m))), FormatRFC3339Micros(kNow)});
      ++ordinal;
    };
    // Memories before subgoals, the same order in which their snapshots were hashed; the other way
    // round the items would receive each other's content hashes.
    for (const std::string& r : s.memory_revisions) item(r, true);
    for (const std::string& r : s.goal_revisions) item(r, false);
  }

  // The checkpoint verified in a read transaction.
  errors::Result<domain::Checkpoint> Verify(const std::string& id) {
    // The verdict leaves the transaction through this variable while the callback itself reports
    // success. A refusal by the verifier is then kept apart from a failure of the read
    // transaction, which is a test failure of its own.
    std::optional<errors::Result<domain::Checkpoint>> out;
    auto done = store_->Read(core::CallContext(), [&](store::Tx& tx) -> errors::Status {
      core::CallContext ctx;
      errors::Result<CheckpointRow> row = LoadCheckpoint(ctx, tx, "ws-1", id);
      if (!row) {
        // A checkpoint that cannot be loaded is a verdict too, so an unknown id comes back as the
        // loader's not_found fault.
        out.emplace(errors::Fail(row.error()));
        return {};
      }
      out.emplace(VerifyCheckpoint(ctx, tx, *row));
      return {};
    });
    EXPECT_TRUE(done) << done.error().Message();
    return out.value_or(errors::Fail("read failed"));
  }

  // Runs the completion check in a read transaction and returns its verdict, which is kept outside
  // the callback as in Verify. The current goal is loaded_goal_, whatever goal or versions the
  // command names.
  errors::Status Complete(const core::CommandMeta& meta, const core::TransitionGoalCommand& cmd,
                          const std::string& root = "goal-1") {
    errors::Status out;
    auto done = store_->Read(core::CallContext(), [&](store::Tx& tx) -> errors::Status {
      out = VerifyCompletionCheckpoint(core::CallContext{}, tx,
                                       CompletionCheck{meta, loaded_goal_, root, cmd});
      return {};
    });
    EXPECT_TRUE(done) << done.error().Message();
    return out;
  }

  // The seed for cp-1: a completion checkpoint of goal-1 at goal version 2 and stream 2, over both
  // memories and with evidence for both criteria.
  Seed Completion() {
    Seed s;
    s.id = "cp-1";
    s.memory_revisions = {"memrev-1", "memrev-2"};
    s.evidence = {d1_, d2_};
    return s;
  }

  // A command that fits the checkpoint from Completion in every respect: same goal, versions 2 and
  // 2, and the same evidence in the same order. The refusal cases change this command or the
  // stored rows, so each starts from an accepted pair.
  core::TransitionGoalCommand Transition() const {
    core::TransitionGoalCommand cmd;
    cmd.goal_id = "goal-1";
    cmd.target_status = "completed";
    cmd.required_checkpoint_id = "cp-1";
    cmd.required_criterion_evidence = {d1_, d2_};
    cmd.expected_stream_version = 2;
    cmd.expected_goal_version = 2;
    return cmd;
  }

  // Statements for one dialect or the other.
  void Either(std::initializer_list<std::string_view> on_sqlite,
              std::initializer_list<std::string_view> on_postgres) {
    for (std::string_view s : sqlite() ? on_sqlite : on_postgres) Exec(s);
  }

  // Evidence for crit-1 and crit-2. The same drafts go into the goal revision, the checkpoint's
  // manifest and the command, so by default all three agree.
  domain::CriterionEvidenceDraft d1_, d2_;
  std::vector<domain::MemoryRecord> memories_;
  // Goal version 2 and stream version 3, the numbers that the version conflict faults report as
  // current.
  domain::Goal loaded_goal_;
};

// Compares the hash function with Python directly on records in memory, without a stored
// checkpoint, so a difference here points at the hashing and not at loading.
TEST_P(CheckpointVerifyTest, StateHashOfRecordsMatchesPython) {
  auto progress = domain::DecodeProgressSnapshot("progress", ParseJSON(kProgress));
  auto working = domain::DecodeWorkingState("working_state", ParseJSON(kWorkingState));
  ASSERT_TRUE(progress && working);
  const domain::Goal goal = Goal("goal-1", 2, 2, {SatisfiedBy(d1_, kNow)});
  const domain::Goal sub = Goal("goal-2", 1, 2, {});
  // The goal and subgoal texts go to Python unnormalised: it normalises them itself.
  auto raw = [](const auto& rec) { return RawText(rec); };
  struct Case {
    std::vector<domain::MemoryRecord> memories;
    std::vector<domain::Goal> subgoals;
  };
  // No items, both memories in order, then the memories reversed with a subgoal added. The results
  // are collected in seen under the same indexes.
  const std::vector<Case> cases = {
      {{}, {}},
      {memories_, {}},
      {{memories_[1], memories_[0]}, {sub}},
  };
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    std::vector<std::string> memory_texts, subgoal_texts;
    for (const auto& m : c.memories) memory_texts.push_back(raw(m));
    for (const auto& g : c.subgoals) subgoal_texts.push_back(raw(g));
    OracleHashes want = PythonStateHash(raw(goal), memory_texts, subgoal_texts,
                                        std::string(kProgress), std::string(kWorkingState));
    errors::Result<std::string> got =
        CheckpointStateHash(goal, c.memories, c.subgoals, *progress, *working);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want.state);
    seen.push_back(*got);
  }
  // Order and membership of the lists change the hash.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
}

// Three shapes must pass: a completion over two memories, a continuity checkpoint with only a
// subgoal, and one with no items at all.
TEST_P(CheckpointVerifyTest, VerifiesAgainstTheExactRevisions) {
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(Completion()));
  Seed sub;
  sub.id = "cp-sub";
  sub.kind = "continuity";
  // The stream version may differ from the goal version: here the checkpoint is at stream 3 over
  // goal revision 2. Only the row and the payload have to agree on it.
  sub.stream = 3;
  sub.goal_revisions = {"grev-sub-1"};
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(sub));
  Seed empty;
  empty.id = "cp-empty";
  empty.kind = "continuity";
  // Uses the older revision of goal-1 although revision 2 exists, which shows that verification
  // reads the revision the checkpoint names and not the latest one. With no items the hash rests
  // on goal, progress and working state.
  empty.goal_version = 1;
  empty.stream = 1;
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(empty));

  for (const char* id : {"cp-1", "cp-sub", "cp-empty"}) {
    SCOPED_TRACE(id);
    errors::Result<domain::Checkpoint> got = Verify(id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->checkpoint_id, id);
    EXPECT_EQ(got->progress.summary, "half way");
    EXPECT_EQ(got->created_at, kNow);
  }
  // An id without a row is a not_found fault that names the resource, distinct from the
  // integrity_error given for a checkpoint that exists but does not hold together.
  EXPECT_EQ(FullFault(Verify("cp-none")),
            R"(not_found 404: checkpoint "cp-none" was not found. )"
            R"({"resource_id":"cp-none","resource_type":"checkpoint"})");
}

TEST_P(CheckpointVerifyTest, RefusesEveryAlteration) {
  // Read once from the first database and reused after Fresh has replaced it, which works because
  // SetUp writes the same snapshots again.
  const std::string memory1 = Snapshot("memory_revisions", "memrev-1");
  const std::string goal2 = Snapshot("goal_revisions", "grev-2");
  // Replaces the first occurrence only. A missing search text fails the test, since an unchanged
  // snapshot would leave nothing for the verifier to refuse.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string checkpoint;
    // Runs against a database holding a single checkpoint, which is why several of the updates
    // need no WHERE clause on the checkpoint.
    std::function<void()> alter;
    std::string want;
  };
  const std::string prefix = "integrity_error 422: ";
  const std::vector<Case> cases = {
      {"payload not a checkpoint", "cp-1",
       [&] { Exec("UPDATE checkpoints SET payload = '{\"checkpoint_id\":\"cp-1\"}'"); },
       prefix + "checkpoint payload is invalid"},
      {"row without goal", "cp-1", [&] { Exec("UPDATE checkpoints SET goal_id = NULL"); },
       prefix + "checkpoint envelope does not match its persisted projection"},
      {"row at another stream version", "cp-1",
       [&] { Exec("UPDATE checkpoints SET stream_version = 5"); },
       prefix + "checkpoint envelope does not match its persisted projection"},
      {"goal revision gone", "cp-1",
       [&] { Exec("UPDATE goal_revisions SET revision = 9 WHERE id = 'grev-2'"); },
       prefix + "checkpoint goal revision is missing"},
      {"goal revision changed", "cp-1",
       [&] {
         // The goal's own revision is not an item and has no content hash of its own, so a change
         // to it surfaces only in the state hash. Changed memories and subgoals are reported by
         // their own checksum instead.
         Exec("UPDATE goal_revisions SET snapshot = ? WHERE id = 'grev-2'",
              {sql::Param::JSON(replace(goal2, "tests pass", "tests skipped"))});
       },
       prefix + "checkpoint state hash does not match its exact revisions"},
      {"item without revision", "cp-1",
       [&] {
         // The check constraint would reject an item without a revision, so it has to be lifted
         // before the update can write one.
         Either({"PRAGMA ignore_check_constraints = ON"},
                {"ALTER TABLE checkpoint_items DROP CONSTRAINT "
                 "ck_checkpoint_items_exact_revision_kind"});
         Exec("UPDATE checkpoint_items SET memory_revision_id = NULL WHERE ordinal = 1");
       },
       prefix + "checkpoint item does not reference exactly one revision"},
      {"item with two revisions", "cp-1",
       [&] {
         Either({"PRAGMA ignore_check_constraints = ON"},
                {"ALTER TABLE checkpoint_items DROP CONSTRAINT "
                 "ck_checkpoint_items_exact_revision_kind"});
         // The item keeps its memory revision and gains a goal revision, so both are set. The
         // verifier gives the same fault as for none.
         Exec("UPDATE checkpoint_items SET goal_revision_id = 'grev-1' WHERE ordinal = 0");
       },
       prefix + "checkpoint item does not reference exactly one revision"},
      {"memory revision gone", "cp-1",
       [&] {
         // The foreign key would refuse a reference to memrev-9, which does not exist, so it is
         // lifted first.
         Either({"PRAGMA foreign_keys = OFF"},
                {"ALTER TABLE checkpoint_items DROP CONSTRAINT "
                 "fk_checkpoint_items_memory_revision_id_memory_revisions"});
         Exec("UPDATE checkpoint_items SET memory_revision_id = 'memrev-9' WHERE ordinal = 1");
       },
       prefix + "checkpoint memory revision is missing"},
      {"memory snapshot changed", "cp-1",
       [&] {
         // The record still decodes and keeps its id and revision; only the content hash in the
         // item's manifest tells that 8080 became 8081.
         Exec("UPDATE memory_revisions SET snapshot = ? WHERE id = 'memrev-1'",
              {sql::Param::JSON(replace(memory1, "8080", "8081"))});
       },
       prefix + "checkpoint memory revision checksum does not match"},
      {"item names another memory", "cp-1",
       [&] { Exec("UPDATE checkpoint_items SET memory_id = 'mem-2' WHERE ordinal = 0"); },
       prefix + "checkpoint memory revision checksum does not match"},
      {"manifest revision as text", "cp-1",
       [&] {
         Exec("UPDATE checkpoint_items SET manifest = ? WHERE ordinal = 0",
              {sql::Param::JSON(R"({"content_hash":")" + std::string(64, '0') +
                                R"(","resource_kind":"memory","revision":"1"})")});
       },
       prefix + "checkpoint memory revision checksum does not match"},
      {"manifest of another kind", "cp-1",
       [&] {
         // Only resource_kind changes, while revision and content hash stay right, so this shows
         // that the kind is compared too.
         Exec("UPDATE checkpoint_items SET manifest = ? WHERE ordinal = 0",
              {sql::Param::JSON(
                  replace(QueryText("SELECT manifest FROM checkpoint_items WHERE ordinal = 0"),
                          "\"memory\"", "\"goal\""))});
       },
       prefix + "checkpoint memory revision checksum does not match"},
      {"manifest not an object", "cp-1",
       [&] { Exec("UPDATE checkpoint_items SET manifest = '[1]' WHERE ordinal = 0"); },
       prefix + "persisted JSON is not an object"},
      {"items swapped", "cp-1",
       [&] {
         // Ordinal 7 is a parking place. Without it, moving 0 straight to 1 would leave both items
         // at 1, and the next update would move both together. After the swap each item still
         // matches its own checksum, so only the state hash, which depends on order, gives it
         // away.
         Exec("UPDATE checkpoint_items SET ordinal = 7 WHERE ordinal = 0");
         Exec("UPDATE checkpoint_items SET ordinal = 0 WHERE ordinal = 1");
         Exec("UPDATE checkpoint_items SET ordinal = 1 WHERE ordinal = 7");
       },
       prefix + "checkpoint state hash does not match its exact revisions"},
      {"progress changed", "cp-1",
       [&] {
         // The payload stays a well-formed checkpoint and keeps its old state hash, but the hash
         // recomputed with the new summary no longer equals it.
         Exec("UPDATE checkpoints SET payload = ?",
              {sql::Param::JSON(
                  replace(QueryText("SELECT payload FROM checkpoints"), "half way", "all done"))});
       },
       prefix + "checkpoint state hash does not match its exact revisions"},
      {"row hash changed", "cp-1",
       [&] { Exec("UPDATE checkpoints SET state_hash = ?", {std::string(64, 'a')}); },
       prefix + "checkpoint state hash does not match its exact revisions"},
      {"retrieval manifest hash changed", "cp-1",
       [&] {
         // The payload and the row's column keep the right hash, so the copy in the manifest is
         // what is refused.
         Exec("UPDATE checkpoints SET retrieval_manifest = ?",
              {sql::Param::JSON(R"({"completed_subgoals":[],"completion_evidence":[],)"
                                R"("state_hash":")" +
                                std::string(64, 'a') + "\"}")});
       },
       prefix + "checkpoint state hash does not match its exact revisions"},
      {"retrieval manifest not an object", "cp-1",
       [&] { Exec("UPDATE checkpoints SET retrieval_manifest = '\"x\"'"); },
       prefix + "checkpoint retrieval manifest is invalid"},
      {"subgoal revision changed", "cp-sub",
       [&] {
         Exec("UPDATE goal_revisions SET snapshot = ? WHERE id = 'grev-sub-1'",
              {sql::Param::JSON(replace(Snapshot("goal_revisions", "grev-sub-1"), "pending work",
                                        "other work"))});
       },
       prefix + "checkpoint subgoal revision checksum does not match"},
      {"subgoal item names another goal", "cp-sub",
       [&] { Exec("UPDATE checkpoint_items SET goal_id = 'goal-1'"); },
       prefix + "checkpoint subgoal revision checksum does not match"},
      {"subgoal revision gone", "cp-sub",
       [&] {
         Either({"PRAGMA foreign_keys = OFF"},
                {"ALTER TABLE checkpoint_items DROP CONSTRAINT "
                 "fk_checkpoint_items_goal_revision_id_goal_revisions"});
         // No WHERE clause is needed, as cp-sub has a single item.
         Exec("UPDATE checkpoint_items SET goal_revision_id = 'grev-9'");
       },
       prefix + "checkpoint completed subgoal revision is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case, because the alterations lift constraints as well as change rows,
    // and both would leak into the next case.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    if (c.checkpoint == "cp-1") {
      ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(Completion()));
    } else {
      Seed sub;
      sub.id = "cp-sub";
      sub.kind = "continuity";
      sub.goal_revisions = {"grev-sub-1"};
      ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(sub));
    }
    // The checkpoint must verify first; otherwise a seeding mistake could produce the expected
    // fault and the alteration would prove nothing.
    ASSERT_TRUE(Verify(c.checkpoint)) << "before the alteration";
    ASSERT_NO_FATAL_FAILURE(c.alter());
    EXPECT_EQ(FullFault(Verify(c.checkpoint)), c.want);
  }
}

// The greatest stream version wins, and among equals the greatest id, regardless of the order of
// insertion.
TEST_P(CheckpointVerifyTest, LatestCheckpointTakesTheGreatestStreamThenId) {
  auto latest = [&](const std::string& goal) -> std::string {
    std::string out;
    auto done = store_->Read(core::CallContext(), [&](store::Tx& tx) -> errors::Status {
      auto row = DZ_TRY(LatestCheckpoint(core::CallContext{}, tx, "ws-1", "goal-1", goal));
      out = row ? row->id : "none";
      return {};
    });
    EXPECT_TRUE(done) << done.error().Message();
    return out;
  };
  EXPECT_EQ(latest("goal-1"), "none");
  // cp-b at stream 3 against cp-c at stream 2: cp-c has the greater id and is inserted later, yet
  // cp-b is the latest because the stream is compared first.
  Seed a = Completion();
  a.id = "cp-b";
  a.stream = 3;
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(a));
  Seed b = Completion();
  b.id = "cp-c";
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(b));
  EXPECT_EQ(latest("goal-1"), "cp-b");
  // Now cp-a, cp-b and cp-d all stand at stream 3, and cp-d is chosen by its id.
  Seed c = Completion();
  c.id = "cp-a";
  c.stream = 3;
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(c));
  Seed d = Completion();
  d.id = "cp-d";
  d.stream = 3;
  ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(d));
  EXPECT_EQ(latest("goal-1"), "cp-d");
  // goal-2 shares the root goal-1 but has no checkpoint of its own, so the lookup must filter by
  // goal and not only by root.
  EXPECT_EQ(latest("goal-2"), "none");
}

TEST_P(CheckpointVerifyTest, CompletionCheckRefusals) {
  struct Case {
    std::string name;
    std::function<void()> alter;  // after cp-1 is seeded
    // Changes the command and its metadata, while alter changes the stored rows; a case may use
    // either or both.
    std::function<void(core::CommandMeta&, core::TransitionGoalCommand&)> change;
    std::string want;
  };
  // Expected when the command names no checkpoint or no evidence, or when the named checkpoint is
  // not of the completion kind.
  const std::string handshake =
      "completion_handshake_required 422: Goal completion requires explicit current criterion "
      "evidence and its exact verified completion checkpoint; use vantorel_complete. "
      R"({"required_fields":["required_checkpoint_id","required_criterion_evidence"],)"
      R"("required_operation":"vantorel_complete"})";
  // Expected when evidence is supplied but differs from the checkpoint's: in order, summary,
  // content hash or number of entries.
  const std::string mismatch =
      "completion_handshake_required 422: The supplied completion evidence does not match the "
      "exact required checkpoint; retry vantorel_complete with the original attempt_id and "
      "evidence. "
      R"({"required_fields":["required_checkpoint_id","required_criterion_evidence"],)"
      R"("required_operation":"vantorel_complete"})";
  // Inserts the id without escaping, so it fits plain ids only; the case with quotes in its id
  // spells out its expected text.
  auto not_found = [](const std::string& id) {
    return "not_found 404: checkpoint \"" + id + "\" was not found. {\"resource_id\":\"" + id +
           "\",\"resource_type\":\"checkpoint\"}";
  };
  auto none = [] {};
  auto same = [](core::CommandMeta&, core::TransitionGoalCommand&) {};
  // A goal revision whose criterion evidence differs from the recorded evidence, and a
  // completion checkpoint over it with a consistent state hash.
  auto seed_over = [&](const std::string& id, int64_t revision,
                       std::vector<domain::CompletionCriterion> criteria,
                       std::vector<domain::CriterionEvidenceDraft> evidence,
                       std::optional<std::string> snapshot = std::nullopt) {
    // The revision must exist before InsertCheckpoint, which hashes its stored snapshot. The
    // checkpoint therefore verifies, and a refusal can only come from comparing the evidence with
    // the criteria in the revision.
    InsertGoalRevision("grev-" + std::to_string(revision),
                       Goal("goal-1", revision, revision, std::move(criteria)), snapshot);
    Seed s = Completion();
    s.id = id;
    s.goal_version = revision;
    s.stream = revision;
    s.evidence = std::move(evidence);
    InsertCheckpoint(s);
  };
  // Goal and stream version take the same number, as seed_over uses the revision for both. With 3,
  // the command matches the new checkpoint although loaded_goal_ is still at goal version 2.
  auto at = [](core::TransitionGoalCommand& cmd, const std::string& id, int64_t version) {
    cmd.required_checkpoint_id = id;
    cmd.expected_goal_version = version;
    cmd.expected_stream_version = version;
  };
  // In the two version conflicts the command is held against the checkpoint, not the current goal:
  // expecting stream 3 is refused although the goal is at 3. The fault reports the goal's
  // versions, 2 and 3, and gives the checkpoint's stream 2 as the expected one.
  const std::vector<Case> cases = {
      {"accepted", none, same, "ok"},
      {"no checkpoint named", none, [](auto&, auto& cmd) { cmd.required_checkpoint_id.reset(); },
       handshake},
      {"unknown checkpoint", none,
       [](auto&, auto& cmd) { cmd.required_checkpoint_id = "cp-\"x\""; },
       R"(not_found 404: checkpoint "cp-\"x\"" was not found. )"
       R"({"resource_id":"cp-\"x\"","resource_type":"checkpoint"})"},
      {"another workspace", none, [](auto& meta, auto&) { meta.workspace.workspace_id = "ws-2"; },
       not_found("cp-1")},
      {"another goal's checkpoint", none, [](auto&, auto& cmd) { cmd.goal_id = "goal-2"; },
       not_found("cp-1")},
      {"another session's checkpoint", none,
       [](auto& meta, auto&) { meta.session_id = "session-2"; }, not_found("cp-1")},
      {"checkpoint without session", [&] { Exec("UPDATE checkpoints SET session_id = NULL"); },
       same, not_found("cp-1")},
      {"another root's checkpoint", [&] { Exec("UPDATE checkpoints SET root_goal_id = 'goal-2'"); },
       same, not_found("cp-1")},
      {"checkpoint fails verification",
       [&] { Exec("UPDATE checkpoints SET state_hash = ?", {std::string(64, 'b')}); }, same,
       "integrity_error 422: checkpoint state hash does not match its exact revisions"},
      {"stream moved on", none, [](auto&, auto& cmd) { cmd.expected_stream_version = 3; },
       "version_conflict 409: The stream or aggregate version has changed. goal_version=2 "
       R"(stream_version=3 {"expected_stream_version":2})"},
      {"goal moved on", none, [](auto&, auto& cmd) { cmd.expected_goal_version = 3; },
       "version_conflict 409: The stream or aggregate version has changed. goal_version=2 "
       R"(stream_version=3 {"expected_stream_version":2})"},
      {"continuity checkpoint", [&] { Exec("UPDATE checkpoints SET kind = 'continuity'"); }, same,
       handshake},
      {"no evidence repeated", none,
       [](auto&, auto& cmd) { cmd.required_criterion_evidence.clear(); }, handshake},
      {"evidence in another order", none,
       [&](auto&, auto& cmd) {
         // The same two drafts the other way round: the evidence is compared as a list, not as a
         // set.
         cmd.required_criterion_evidence = {d2_, d1_};
       },
       mismatch},
      {"evidence with another summary", none,
       [&](auto&, auto& cmd) { cmd.required_criterion_evidence[1].summary = "docs skipped"; },
       mismatch},
      {"evidence with a content hash", none,
       [&](auto&, auto& cmd) { cmd.required_criterion_evidence[0].content_hash = "h"; }, mismatch},
      {"part of the evidence", none,
       [&](auto&, auto& cmd) { cmd.required_criterion_evidence = {d1_}; }, mismatch},
      {"evidence captured a microsecond later",
       [&] {
         // The revision has crit-2's evidence at 10:00:00.000251 while the checkpoint recorded
         // .000250. Command and checkpoint agree, so the difference is found only against the goal
         // revision.
         seed_over("cp-late", 3, {SatisfiedBy(d1_, kNow), SatisfiedBy(d2_, kNow.AddMicros(1))},
                   {d1_, d2_});
       },
       [&](auto&, auto& cmd) { at(cmd, "cp-late", 3); },
       "integrity_error 422: completion checkpoint evidence is not present in its exact goal "
       "revision"},
      {"evidence of another kind in the revision",
       [&] {
         // Only the copy in the goal revision gets the other kind; the checkpoint and the command
         // both keep d2_.
         domain::CriterionEvidenceDraft other = d2_;
         other.kind = "assertion";
         seed_over("cp-kind", 3, {SatisfiedBy(d1_, kNow), SatisfiedBy(other, kNow)}, {d1_, d2_});
       },
       [&](auto&, auto& cmd) { at(cmd, "cp-kind", 3); },
       "integrity_error 422: completion checkpoint evidence is not present in its exact goal "
       "revision"},
      {"evidence for a criterion the revision lacks",
       [&] {
         // Revision 3 knows crit-1 only, so the evidence for crit-2 has no criterion to belong to,
         // which gives a fault different from that for evidence that does not match.
         seed_over("cp-crit", 3, {SatisfiedBy(d1_, kNow)}, {d1_, d2_});
       },
       [&](auto&, auto& cmd) { at(cmd, "cp-crit", 3); },
       "integrity_error 422: completion checkpoint evidence references an unknown criterion"},
      {"evidence time written in another zone",
       [&] {
         const domain::Goal g =
             Goal("goal-1", 3, 3, {SatisfiedBy(d1_, kNow), SatisfiedBy(d2_, kNow)});
         std::string text = RecordText(g);
         const std::string utc = "\"captured_at\":\"2024-05-01T10:00:00.000250Z\"";
         // 12:00 at +02:00 is the same instant as 10:00 UTC. The case is accepted, so evidence
         // times are compared as instants and not as text.
         const std::string zoned = "\"captured_at\":\"2024-05-01T12:00:00.000250+02:00\"";
         // Each search starts from the beginning again and still ends, since the replacement does
         // not contain the text searched for.
         for (size_t i = text.find(utc); i != std::string::npos; i = text.find(utc)) {
           text.replace(i, utc.size(), zoned);
         }
         seed_over("cp-zone", 3, g.criteria, {d1_, d2_}, text);
       },
       [&](auto&, auto& cmd) { at(cmd, "cp-zone", 3); }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    // cp-1 is present in every case, including those that seed a further checkpoint and point the
    // command at it.
    ASSERT_NO_FATAL_FAILURE(InsertCheckpoint(Completion()));
    ASSERT_NO_FATAL_FAILURE(c.alter());
    core::CommandMeta meta = Meta();
    core::TransitionGoalCommand cmd = Transition();
    c.change(meta, cmd);
    // An accepted completion is rendered as "ok", so accepted and refused cases share one
    // comparison.
    EXPECT_EQ(FullFault(Complete(meta, cmd)), c.want);
  }
}

// Runs all the tests once per dialect from CoreDialects, so the verifier has to give the same
// faults, word for word, on each database.
INSTANTIATE_TEST_SUITE_P(Dialects, CheckpointVerifyTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
