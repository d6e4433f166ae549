// The head schema's keys and checks refuse what they must and accept what they must, on both
// engines, with foreign keys enforced.
#include <gtest/gtest.h>

#include "migrations/engine_fixture.h"

namespace darovidiz::migrations {
namespace {

using engine_testing::EngineTest;

// A timestamp as SQL text. The single quotes are part of the value, so the builders below can
// paste it straight into a statement.
constexpr std::string_view kT = "'2024-01-01T00:00:00.000000Z'";

// Returns a std::string so that + can join it with the string literals around it.
std::string T() { return std::string(kT); }

// The id is quoted here, but root is pasted as raw SQL: pass NULL for a root goal, or a name with
// its own quotes, such as 'missing'.
std::string Goal(const std::string& id, const std::string& root) {
  return "INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, "
         "created_session_id, title, description, required_for_parent, status, constraints, "
         "criteria, tags, metadata, goal_version, stream_version, created_at, updated_at, "
         "status_changed_at) VALUES ('" +
         id + "', 'w', " + root +
         ", NULL, 'o', NULL, 't', 'd', FALSE, 'active', '{}', '[]', "
         "'[]', '{}', 1, 1, " +
         T() + ", " + T() + ", " + T() + ")";
}

// The root is fixed to g1, so that goal must exist first. The workspace can be changed, while the
// other columns keep values the schema accepts.
std::string Session(const std::string& id, const std::string& workspace = "w") {
  return "INSERT INTO sessions (id, workspace, root_goal_id, actor_id, status, context, "
         "started_at, created_at, updated_at) VALUES ('" +
         id + "', '" + workspace + "', 'g1', 'a', 'open', '{}', " + T() + ", " + T() + ", " + T() +
         ")";
}

// valid_from is T(), and valid_to is raw SQL: NULL, T() itself or a later time. That one argument
// decides whether the validity range is accepted.
std::string Memory(const std::string& id, const std::string& valid_to) {
  return "INSERT INTO memories (id, workspace, root_goal_id, revision, kind, visibility, status, "
         "canonical_key, text, payload, canonical_value_hash, valid_from, valid_to, recorded_at, "
         "provenance, confidence, importance, created_at, updated_at) VALUES ('" +
         id + "', 'w', 'g1', 1, 'semantic', 'shared', 'active', 'k', 'x', '{}', 'h', " + T() +
         ", " + valid_to + ", " + T() + ", '{}', 0.5, 0.5, " + T() + ", " + T() + ")";
}

// Serves both memory_revisions and goal_revisions, whose inserts differ just in the name of the
// owner column. The row names session s1, which must be there already.
std::string Revision(const std::string& table, const std::string& owner_column,
                     const std::string& id, const std::string& owner, int revision) {
  return "INSERT INTO " + table + " (id, workspace, " + owner_column +
         ", revision, snapshot, session_id, created_at) VALUES ('" + id + "', 'w', '" + owner +
         "', " + std::to_string(revision) + ", '{}', 's1', " + T() + ")";
}

// Both revision arguments are raw SQL, so a case can fill either, both or neither. The schema
// wants exactly one. The checkpoint is fixed to c1, which makes the ordinal the one thing that can
// collide between two items.
std::string Item(const std::string& id, int ordinal, const std::string& memory_revision,
                 const std::string& goal_revision) {
  return "INSERT INTO checkpoint_items (id, checkpoint_id, ordinal, memory_revision_id, "
         "goal_revision_id, manifest, created_at) VALUES ('" +
         id + "', 'c1', " + std::to_string(ordinal) + ", " + memory_revision + ", " +
         goal_revision + ", '{}', " + T() + ")";
}

// Unlike in Goal, root is quoted here, so pass the bare id. The aggregate stays g1 even under root
// g2, so two events differ in id, root and sequence alone.
std::string Event(const std::string& id, const std::string& root, int sequence) {
  return "INSERT INTO continuity_events (id, workspace, root_goal_id, sequence, event_type, "
         "aggregate_type, aggregate_id, aggregate_version, payload, actor_id, occurred_at, "
         "created_at) VALUES ('" +
         id + "', 'w', '" + root + "', " + std::to_string(sequence) +
         ", 'goal.created', 'goal', 'g1', 1, '{}', 'a', " + T() + ", " + T() + ")";
}

// Operation and key are constant, so whether two records collide depends on the workspace.
std::string Idempotency(const std::string& id, const std::string& workspace) {
  return "INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
         "request_hash, response, created_at) VALUES ('" +
         id + "', '" + workspace + "', 'GoalReceipt', 'key', 'h', '{}', " + T() + ")";
}

// The defaults describe a valid link, and a case overrides the one value it is about. Side and
// parent must both be sessions of the given workspace: the sessions of Base live in w, so a link
// in workspace v is refused.
std::string Link(const std::string& side, const std::string& parent, int version = 1,
                 const std::string& status = "active", const std::string& workspace = "w") {
  return "INSERT INTO session_context_links (workspace, owner_actor_id, side_session_id, "
         "parent_session_id, version, status, created_at) VALUES ('" +
         workspace + "', 'a', '" + side + "', '" + parent + "', " + std::to_string(version) +
         ", '" + status + "', " + T() + ")";
}

// The numbers are int64_t because one case stores an ordinal of 1 << 40, or 1099511627776, far
// above the 32-bit limit of 2147483647. Zero is allowed in all four, and -1 in any of them is
// refused.
std::string WorkingContext(const std::string& session, int64_t revision, int64_t policy,
                           int64_t generation, int64_t ordinal) {
  return "INSERT INTO session_working_context (workspace, session_id, owner_actor_id, revision, "
         "policy_revision, capture_enabled, payload, content_hash, source_segment_id, "
         "source_generation, source_turn_id, source_turn_ordinal, public_result_digest, "
         "captured_at) VALUES ('w', '" +
         session + "', 'a', " + std::to_string(revision) + ", " + std::to_string(policy) +
         ", TRUE, '{}', 'h', 'seg', " + std::to_string(generation) + ", 'turn', " +
         std::to_string(ordinal) + ", 'd', NULL)";
}

// The parent is fixed to s1. A child can be admitted once, so a second admission needs another
// child even when its own id is new.
std::string Admission(const std::string& id, const std::string& child) {
  return "INSERT INTO session_child_admissions (id, workspace, parent_session_id, "
         "child_session_id, root_goal_id, parent_policy_revision, parent_policy_content_hash, "
         "parent_policy_admission_hash, child_policy_revision, child_policy_content_hash, "
         "child_policy_admission_hash, runtime_generation, runtime_lease_id, "
         "runtime_policy_authority_digest, admission_guard_digest, admitted_at) VALUES ('" +
         id + "', 'w', 's1', '" + child + "', 'g1', 1, 'h', 'h', 1, 'h', 'h', 0, 'l', 'd', 'd', " +
         T() + ")";
}

// The nonce is constant, so two rows clash exactly when their authority is the same: a nonce is
// spent per authority, not globally.
std::string GuardUse(const std::string& id, const std::string& authority) {
  return "INSERT INTO session_rsi_policy_guard_uses (id, workspace, session_id, "
         "runtime_policy_authority_digest, nonce, runtime_guard_digest, consumed_at) VALUES ('" +
         id + "', 'w', 's1', '" + authority + "', 'nonce', 'd', " + T() + ")";
}

// Session s1 is fixed, so two rows with different ids clash on the revision number. Revisions 1
// and 2 can stand side by side, but a second revision 1 cannot.
std::string PolicyRevision(const std::string& id, int revision) {
  return "INSERT INTO session_rsi_policy_revisions (id, workspace, session_id, actor_id, "
         "revision, root_goal_id, expected_session_version, receipt_schema_version, execution, "
         "execution_policy_hash, mode, behavior, budget, behavior_policy_hash, "
         "budget_policy_hash, content_hash, runtime_guard_digest, runtime_generation, "
         "runtime_lease_id, runtime_policy_authority_digest, admission_hash, "
         "runtime_guard_source, runtime_guard_observed_at, created_at) VALUES ('" +
         id + "', 'w', 's1', 'a', " + std::to_string(revision) +
         ", 'g1', 1, 1, '{}', 'h', 'base', '{}', '{}', 'h', 'h', 'h', 'd', 0, 'l', 'd', 'h', "
         "'core_bootstrap', " +
         T() + ", " + T() + ")";
}

// Rows every case starts from: goals g1 and g2 (roots), sessions s1 to s3, memory m1 with
// revisions mr1 and mr2, goal revision gr1 and checkpoint c1.
std::vector<std::string> Base() {
  // The order follows the references, as foreign keys are enforced: goals before the sessions that
  // name g1, the memory and sessions before their revisions, and the checkpoint last, since it
  // needs g1 and s1. A new row belongs after the rows it names.
  return {
      Goal("g1", "NULL"),
      Goal("g2", "NULL"),
      Session("s1"),
      Session("s2"),
      Session("s3"),
      Memory("m1", "NULL"),
      Revision("memory_revisions", "memory_id", "mr1", "m1", 1),
      Revision("memory_revisions", "memory_id", "mr2", "m1", 2),
      Revision("goal_revisions", "goal_id", "gr1", "g1", 1),
      "INSERT INTO checkpoints (id, workspace, root_goal_id, goal_id, session_id, kind, "
      "stream_version, state_hash, payload, retrieval_manifest, created_at) VALUES ('c1', 'w', "
      "'g1', 'g1', 's1', 'manual', 1, 'h', '{}', '{}', " +
          T() + ")",
  };
}

// One statement and the verdict expected of it. The rows in before are setup: if one of them is
// refused, the test is broken and stops, whereas a refusal of statement itself may be the right
// outcome.
struct Case {
  const char* name;
  std::vector<std::string> before;  // run after the base rows, must succeed
  std::string statement;            // the statement under test
  bool accepted;
};

// Several refused statements stand next to an accepted one that differs in a single value, which
// shows that this value caused the refusal. An event at sequence 1 of g1 is refused once e1 holds
// it, yet the same sequence under g2 is accepted. Keep such pairs when adding a rule.
std::vector<Case> Cases() {
  // One day after T(). The end of validity must be strictly later than the start: this value is
  // accepted, while T() itself is refused.
  const std::string later = "'2024-01-02T00:00:00.000000Z'";
  return {
      {"item with a memory revision only", {}, Item("i1", 0, "'mr1'", "NULL"), true},
      {"item with a goal revision only", {}, Item("i1", 0, "NULL", "'gr1'"), true},
      {"item with both revisions", {}, Item("i1", 0, "'mr1'", "'gr1'"), false},
      {"item with neither revision", {}, Item("i1", 0, "NULL", "NULL"), false},
      {"item at a taken ordinal",
       {Item("i1", 0, "'mr1'", "NULL")},
       Item("i2", 0, "'mr2'", "NULL"),
       false},
      {"memory valid to equal to valid from", {}, Memory("m2", T()), false},
      {"memory valid to after valid from", {}, Memory("m2", later), true},
      {"memory without valid to", {}, Memory("m2", "NULL"), true},
      {"event at a taken sequence", {Event("e1", "g1", 1)}, Event("e2", "g1", 1), false},
      {"event at the same sequence of another root",
       {Event("e1", "g1", 1)},
       Event("e2", "g2", 1),
       true},
      {"idempotency key taken in the workspace",
       {Idempotency("r1", "w")},
       Idempotency("r2", "w"),
       false},
      {"idempotency key of another workspace",
       {Idempotency("r1", "w")},
       Idempotency("r2", "v"),
       true},
      {"goal revision number taken",
       {},
       Revision("goal_revisions", "goal_id", "gr2", "g1", 1),
       false},
      {"memory revision number taken",
       {},
       Revision("memory_revisions", "memory_id", "mr3", "m1", 1),
       false},
      {"delete a referenced goal", {}, "DELETE FROM goals WHERE id = 'g1'", false},
      {"delete a referenced memory", {}, "DELETE FROM memories WHERE id = 'm1'", false},
      {"delete a referenced memory revision",
       {Item("i1", 0, "'mr1'", "NULL")},
       "DELETE FROM memory_revisions WHERE id = 'mr1'",
       false},
      {"delete a referenced goal revision",
       {Item("i1", 0, "NULL", "'gr1'")},
       "DELETE FROM goal_revisions WHERE id = 'gr1'",
       false},
      {"delete a referenced checkpoint",
       {Item("i1", 0, "'mr1'", "NULL")},
       "DELETE FROM checkpoints WHERE id = 'c1'",
       false},
      {"delete a referenced session", {}, "DELETE FROM sessions WHERE id = 's1'", false},
      {"goal naming a missing root", {}, Goal("g3", "'missing'"), false},
      {"link to itself", {}, Link("s2", "s2"), false},
      {"link at version 0", {}, Link("s2", "s1", 0), false},
      {"link paused", {}, Link("s2", "s1", 1, "paused"), false},
      {"link revoked", {}, Link("s2", "s1", 1, "revoked"), true},
      {"second side of one parent", {Link("s2", "s1")}, Link("s3", "s1"), true},
      {"second link of one side", {Link("s2", "s1")}, Link("s2", "s3"), false},
      {"link to a session of another workspace", {}, Link("s2", "s1", 1, "active", "v"), false},
      {"working context of a missing session", {}, WorkingContext("missing", 0, 0, 0, 0), false},
      {"working context with a negative revision", {}, WorkingContext("s1", -1, 0, 0, 0), false},
      {"working context with a negative policy revision",
       {},
       WorkingContext("s1", 0, -1, 0, 0),
       false},
      {"working context with a negative generation", {}, WorkingContext("s1", 0, 0, -1, 0), false},
      {"working context with a negative ordinal", {}, WorkingContext("s1", 0, 0, 0, -1), false},
      {"working context ordinal beyond 32 bits",
       {},
       WorkingContext("s1", 0, 0, 0, int64_t{1} << 40),
       true},
      {"second admission of one child", {Admission("a1", "s2")}, Admission("a2", "s2"), false},
      {"admissions of two children", {Admission("a1", "s2")}, Admission("a2", "s3"), true},
      {"nonce reused under one authority", {GuardUse("u1", "auth")}, GuardUse("u2", "auth"), false},
      {"nonce reused under another authority",
       {GuardUse("u1", "auth")},
       GuardUse("u2", "other"),
       true},
      {"policy revision number taken", {PolicyRevision("p1", 1)}, PolicyRevision("p2", 1), false},
      {"next policy revision number", {PolicyRevision("p1", 1)}, PolicyRevision("p2", 2), true},
  };
}

// Starts from the head schema without rows. The tests add Base themselves, as one of them does so
// anew for each case.
class ConstraintsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base SetUp may have skipped the test or failed, and then there is no database to
    // migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate(kHeadRevision));
  }
};

// Runs each case against the same starting rows and compares whether the statement was accepted.
// Which constraint refused it is not checked, so a case should break one rule and keep the others.
TEST_P(ConstraintsTest, KeysAndChecksDecide) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // One transaction per case, rolled back at the end, lets the cases reuse ids such as i1 and e1
    // and spares a new migration for each. Nothing is committed, so the constraints have to act
    // when the statement runs.
    auto tx = db().Begin(platform::sync::Background());
    ASSERT_TRUE(tx) << tx.error().Message();
    for (const std::string& s : Base()) ASSERT_TRUE(tx->Exec(s)) << s;
    for (const std::string& s : c.before) ASSERT_TRUE(tx->Exec(s)) << s;
    // This must be the last statement of the case. PostgreSQL aborts a transaction after an error
    // and refuses further statements until it is rolled back.
    auto done = tx->Exec(c.statement);
    // The database's message is printed if a statement that should pass was refused. In the
    // opposite case there is no error to read, hence the check of done.
    EXPECT_EQ(done.has_value(), c.accepted)
        << c.statement << (done ? "" : ": " + done.error().Message());
    (void)tx->Rollback();
  }
}

// Works without a transaction of its own: the rows stay in the test's database. It deletes s2
// rather than s1, because the revisions and the checkpoint of Base name s1 and would block the
// delete, while s2 has just the dependents added here.
TEST_P(ConstraintsTest, SessionDefaultsAndCascades) {
  for (const std::string& s : Base()) Exec(s);
  // The insert in Session names neither column, so both ones come from the schema's defaults.
  EXPECT_EQ(One("SELECT version || ',' || rsi_policy_revision FROM sessions WHERE id = 's1'"),
            "1,1");
  // Puts s2 on the side end of one link, and the next line makes it the parent of another, so the
  // cascade is tested through both foreign keys.
  Exec(Link("s2", "s1"));
  Exec(Link("s3", "s2"));
  Exec(WorkingContext("s2", 0, 0, 0, 0));
  // Deleting s2 takes its links as Side and as parent, and its working context.
  Exec("DELETE FROM sessions WHERE id = 's2'");
  // Counting the whole table is enough, since both links involve s2. If the cascade covered one
  // end alone, a link would remain or the delete itself would fail.
  EXPECT_EQ(One("SELECT COUNT(*) FROM session_context_links"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM session_working_context"), "0");
}

// Runs the tests above once per engine, so a key or check that exists on one engine and not on the
// other shows up as a failure under that engine's label.
INSTANTIATE_TEST_SUITE_P(Engines, ConstraintsTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         engine_testing::DialectLabel);

}  // namespace
}  // namespace darovidiz::migrations
