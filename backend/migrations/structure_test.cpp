// Inspect and VerifyCurrent classify databases on both engines, with the sentinels and texts
// callers rely on, and change nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrations/engine_fixture.h"
#include "migrations/internal.h"

namespace darovidiz::migrations {
namespace {

using engine_testing::EngineTest;

// Kept in the byte order TableNamesQuery returns, because the expected messages print this list as
// it stands. An underscore sorts before letters, hence session_working_context ahead of sessions.
const std::vector<std::string> kHeadTables = {
    "alembic_version",
    "checkpoint_items",
    "checkpoints",
    "conflicts",
    "continuity_events",
    "drift_events",
    "goal_memberships",
    "goal_revisions",
    "goals",
    "idempotency_records",
    "memories",
    "memory_revisions",
    "schema_metadata",
    "session_child_admissions",
    "session_context_links",
    "session_rsi_policy_guard_uses",
    "session_rsi_policy_revisions",
    "session_working_context",
    "sessions",
};

// Sorted as well, since the column mismatch message prints the sorted names.
const std::vector<std::string> kGoalColumns = {
    "constraints",
    "created_at",
    "created_session_id",
    "criteria",
    "description",
    "goal_version",
    "id",
    "metadata",
    "owner_id",
    "parent_goal_id",
    "required_for_parent",
    "root_goal_id",
    "status",
    "status_changed_at",
    "stream_version",
    "tags",
    "terminal_at",
    "terminal_reason",
    "title",
    "updated_at",
    "workspace",
};

// Takes the list by value, so the shared constants stay as they are, and sorts again to match the
// message. For example, _go_migrate_sessions lands ahead of alembic_version.
std::vector<std::string> With(std::vector<std::string> names, const std::string& more) {
  names.push_back(more);
  std::sort(names.begin(), names.end());
  return names;
}

// One way to damage a database, with the refusal it must lead to.
struct Case {
  const char* name;
  const char* revision;  // migrated to first; nullptr for an empty database
  // Statements run in order after the migration, or on the empty database when there is no
  // revision.
  std::vector<std::string> setup;
  const Error* sentinel;
  // Exact text expected from Inspect; when empty, only the sentinel is compared.
  std::string message;
};

// The cases follow the order of the checks in Inspect: bookkeeping tables, revision rows, marker,
// table names, column names, indexes. Each one leaves the earlier checks satisfied so that the
// intended check is the one that refuses. The head stamped over c2e49a7b031d, for instance,
// updates the marker too; otherwise the marker check would answer before the index check.
std::vector<Case> Cases() {
  // The text of kErrIntegrity, which stands in front of each detail.
  const std::string integrity = "database schema failed integrity checks";
  return {
      {"a foreign table",
       nullptr,
       {"CREATE TABLE t (x INTEGER)"},
       &kErrUnmanagedSchema,
       "database has an unmanaged schema"},
      {"a revision table without the marker table",
       nullptr,
       {"CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL)",
        "INSERT INTO alembic_version VALUES ('d6b127a8ef90')"},
       &kErrUnmanagedSchema,
       "database has an unmanaged schema"},
      {"a marker table without the revision table",
       "d6b127a8ef90",
       {"DROP TABLE alembic_version"},
       &kErrUnmanagedSchema,
       "database has an unmanaged schema"},
      {"no revision row",
       "d6b127a8ef90",
       {"DELETE FROM alembic_version"},
       &kErrUnknownRevision,
       "unknown or newer database revision: \"\""},
      {"two revision rows",
       "d6b127a8ef90",
       {"INSERT INTO alembic_version VALUES ('ffffffffffff')"},
       &kErrUnknownRevision,
       "unknown or newer database revision: \"ffffffffffff\""},
      {"a newer revision",
       "d6b127a8ef90",
       {"UPDATE alembic_version SET version_num = 'abcdefabcdef'"},
       &kErrUnknownRevision,
       "unknown or newer database revision: \"abcdefabcdef\""},
      {"no marker row",
       "d6b127a8ef90",
       {"DELETE FROM schema_metadata"},
       &kErrIntegrity,
       integrity + ": schema marker: sql: no rows in result set"},
      {"the marker of another revision",
       "d6b127a8ef90",
       {"UPDATE schema_metadata SET version = 'vantorel-v0.1'"},
       &kErrIntegrity,
       integrity + ": revision d6b127a8ef90 requires marker vantorel-d6b127a8ef90, got "
                   "vantorel-v0.1"},
      {"a leftover rebuild table",
       "d6b127a8ef90",
       {"CREATE TABLE _go_migrate_sessions (id VARCHAR(160))"},
       &kErrIntegrity,
       integrity + ": tables are " + errors::List(With(kHeadTables, "_go_migrate_sessions")) +
           ", expected " + errors::List(kHeadTables)},
      {"a missing table",
       "8f4c2a1e9b07",
       {"DROP TABLE session_child_admissions"},
       &kErrIntegrity,
       ""},
      {"an extra column",
       "d6b127a8ef90",
       {"ALTER TABLE goals ADD COLUMN extra TEXT"},
       &kErrIntegrity,
       integrity + ": goals columns are " + errors::List(With(kGoalColumns, "extra")) +
           ", expected " + errors::List(kGoalColumns)},
      {"a third session context index",
       "d6b127a8ef90",
       {"CREATE INDEX ix_session_context_status ON session_context_links (status)"},
       &kErrIntegrity,
       integrity + ": unexpected session context indexes"},
      {"a partial parent index",
       "d6b127a8ef90",
       {"DROP INDEX ix_session_context_parent",
        "CREATE INDEX ix_session_context_parent ON session_context_links "
        "(workspace,parent_session_id) WHERE version > 1"},
       &kErrIntegrity,
       integrity + ": partial session context index"},
      {"a unique parent index at the head",
       "d6b127a8ef90",
       {"DROP INDEX ix_session_context_parent",
        "CREATE UNIQUE INDEX ix_session_context_parent ON session_context_links "
        "(workspace,parent_session_id)"},
       &kErrIntegrity,
       integrity + ": session context cardinality does not match revision"},
      {"the head stamped over the unique parent constraint",
       "c2e49a7b031d",
       {"UPDATE alembic_version SET version_num = 'd6b127a8ef90'",
        "UPDATE schema_metadata SET version = 'vantorel-d6b127a8ef90'"},
       &kErrIntegrity,
       integrity + ": session context cardinality does not match revision"},
      {"a parent index under another name at the head",
       "d6b127a8ef90",
       {"DROP INDEX ix_session_context_parent",
        "CREATE INDEX ix_session_context_parents ON session_context_links "
        "(workspace,parent_session_id)"},
       &kErrIntegrity,
       integrity + ": session context cardinality does not match revision"},
  };
}

// Runs on each engine through the parameterized fixture and adds a way to compare a database
// before and after a call.
class InspectTest : public EngineTest {
 protected:
  // The dump of the whole database, to show that nothing changed.
  std::vector<std::string> Snapshot() {
    // Collects table names, column names, row counts and the revision values. Other cell values
    // and the indexes are not part of it.
    std::vector<std::string> out;
    // The names come back sorted, so two snapshots of an unchanged database line up element by
    // element.
    auto tables = TableNamesQuery(testutil::Statements(db()), dialect());
    EXPECT_TRUE(tables);
    for (const std::string& table : *tables) {
      out.push_back(table);
      auto columns = ColumnNames(testutil::Statements(db()), dialect(), table);
      EXPECT_TRUE(columns);
      for (const std::string& c : *columns) out.push_back(" " + c);
      // A table name cannot be bound as a parameter, so it is joined into the text; it comes from
      // the database's own table list.
      for (const std::string& row : Column("SELECT COUNT(*) FROM " + table)) out.push_back(row);
    }
    // Some cases have no alembic_version table, either because it was dropped or because it never
    // existed, and selecting from it would fail.
    if (table_has("alembic_version")) {
      for (const std::string& v : Column("SELECT version_num FROM alembic_version")) {
        out.push_back(v);
      }
    }
    return out;
  }

  // Asks the database again on each call; a failed query counts as an absent table.
  bool table_has(const std::string& name) {
    auto tables = TableNamesQuery(testutil::Statements(db()), dialect());
    return tables && std::find(tables->begin(), tables->end(), name) != tables->end();
  }
};

// An empty database is a valid state for Inspect but not for VerifyCurrent, which asks for a
// migration.
TEST_P(InspectTest, EmptyDatabase) {
  auto state = Inspect(platform::sync::Background(), db(), dialect());
  ASSERT_TRUE(state) << state.error().Message();
  // The fields are empty, revision and marker, in that order.
  EXPECT_EQ(*state, (State{true, "", ""}));
  auto verified = VerifyCurrent(platform::sync::Background(), db(), dialect());
  ASSERT_FALSE(verified);
  EXPECT_TRUE(errors::Is(verified.error(), kErrMigrationRequired));
  EXPECT_EQ(verified.error().Message(),
            "database migration required: current=\"\" head=\"d6b127a8ef90\"");
}

// Walks through the revisions on one database without resetting it, so each later revision is
// reached by upgrading the previous one and not only by building from nothing.
TEST_P(InspectTest, EveryRevisionInspectsAsItselfAndOnlyTheHeadVerifies) {
  for (const Revision& r : Revisions()) {
    SCOPED_TRACE(r.id);
    ASSERT_TRUE(Migrate(r.id));
    auto state = Inspect(platform::sync::Background(), db(), dialect());
    ASSERT_TRUE(state) << state.error().Message();
    // The marker must be the one paired with this revision, so a migration that moved only the
    // revision row would fail here.
    EXPECT_EQ(*state, (State{false, std::string(r.id), std::string(r.marker)}));
    auto verified = VerifyCurrent(platform::sync::Background(), db(), dialect());
    // An older revision is intact, so Inspect accepts it, and VerifyCurrent refuses it with a
    // request to migrate rather than an integrity error.
    if (r.id == kHeadRevision) {
      EXPECT_TRUE(verified) << verified.error().Message();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_TRUE(errors::Is(verified.error(), kErrMigrationRequired));
      EXPECT_EQ(verified.error().Message(), "database migration required: current=\"" +
                                                std::string(r.id) + "\" head=\"d6b127a8ef90\"");
    }
  }
}

TEST_P(InspectTest, RefusalsNameTheirSentinelAndChangeNothing) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Starts over for each case, so damage from the previous one cannot decide the result.
    Fresh();
    if (c.revision != nullptr) {
      ASSERT_TRUE(Migrate(c.revision));
    }
    for (const std::string& s : c.setup) Exec(s);
    // Taken after the setup statements, since the damaged database is what must stay unchanged.
    const std::vector<std::string> before = Snapshot();
    auto state = Inspect(platform::sync::Background(), db(), dialect());
    // The streamed text is evaluated only when the assertion fails, which is when state does hold
    // a value.
    ASSERT_FALSE(state) << "inspected as " << state->revision;
    EXPECT_TRUE(errors::Is(state.error(), *c.sentinel)) << state.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(state.error().Message(), c.message);
    }
    auto verified = VerifyCurrent(platform::sync::Background(), db(), dialect());
    ASSERT_FALSE(verified);
    // VerifyCurrent hands on the error from Inspect, so the two texts must be equal.
    EXPECT_EQ(verified.error().Message(), state.error().Message());
    // The runner refuses the same way, through its own inspection, and changes nothing either.
    auto migrated = MigrateTo(platform::sync::Background(), db(), dialect(), kHeadRevision);
    ASSERT_FALSE(migrated);
    // Only the sentinel is compared, because the runner words marker failures differently.
    EXPECT_TRUE(errors::Is(migrated.error(), *c.sentinel)) << migrated.error().Message();
    // One comparison at the end covers all three calls: Inspect, VerifyCurrent and MigrateTo.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_P(InspectTest, RunnerWordsMarkerFailuresItsOwnWay) {
  // An older revision leaves migrations pending, so the last check can show that the refusal came
  // before any of them moved the revision.
  ASSERT_TRUE(Migrate("d713c1b9a4ef"));
  Exec("UPDATE schema_metadata SET version = 'vantorel-v0.1'");
  auto migrated = MigrateTo(platform::sync::Background(), db(), dialect(), kHeadRevision);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(errors::Is(migrated.error(), kErrIntegrity));
  // Inspect would name the revision and the required marker for the same damage; here only the
  // marker that was found appears.
  EXPECT_EQ(migrated.error().Message(),
            "database schema failed integrity checks: marker \"vantorel-v0.1\"");
  // The refused run left the database at its old revision, so the test goes on with it and removes
  // the marker row altogether.
  Exec("DELETE FROM schema_metadata");
  migrated = MigrateTo(platform::sync::Background(), db(), dialect(), kHeadRevision);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(errors::Is(migrated.error(), kErrIntegrity));
  // Lacks the "schema marker: " part that Inspect puts before the same cause.
  EXPECT_EQ(migrated.error().Message(),
            "database schema failed integrity checks: sql: no rows in result set");
  // Neither refused run advanced the revision.
  EXPECT_EQ(One("SELECT version_num FROM alembic_version"), "d713c1b9a4ef");
}

// Pins down that declared types and keys are not compared, so a schema that differs only in those
// still verifies.
TEST_P(InspectTest, OnlyColumnNamesAreCompared) {
  ASSERT_TRUE(Migrate(kHeadRevision));
  // SQLite has no statement to change a column's type, so the table is rebuilt there, while
  // PostgreSQL alters the column in place.
  if (sqlite()) {
    // Same names, other declared types and no key.
    Exec("CREATE TABLE schema_metadata_new (name TEXT, version TEXT, applied_at TEXT)");
    // Copying the rows keeps the marker; without it the marker check would fail before the columns
    // are compared.
    Exec("INSERT INTO schema_metadata_new SELECT name, version, applied_at FROM schema_metadata");
    Exec("DROP TABLE schema_metadata");
    // The rename is needed because the table list must match exactly, and the temporary name would
    // count as an extra table.
    Exec("ALTER TABLE schema_metadata_new RENAME TO schema_metadata");
  } else {
    Exec("ALTER TABLE goals ALTER COLUMN title TYPE TEXT");
  }
  EXPECT_TRUE(VerifyCurrent(platform::sync::Background(), db(), dialect()));
}

INSTANTIATE_TEST_SUITE_P(Engines, InspectTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         engine_testing::DialectLabel);

// A broken foreign key passes the inspection but not the head check (SQLite checks the whole
// file; PostgreSQL never lets such a row in).
TEST(InspectSQLite, ForeignKeyViolationFailsOnlyTheHeadCheck) {
  testutil::TempDir dir;
  auto db = sql::Db::Open(Dialect::kSQLite, engine_testing::SQLiteURI(dir.Join("vantorel.db")));
  ASSERT_TRUE(db);
  ASSERT_TRUE(MigrateTo(platform::sync::Background(), *db, Dialect::kSQLite, kHeadRevision));
  {
    // The foreign_keys setting belongs to a single connection, so switching it off, inserting and
    // switching it on again must all go through this one.
    auto conn = db->Connection(platform::sync::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = OFF"));
    // No goal has the id 'missing', so the row refers to nothing; with enforcement on, the insert
    // would be refused.
    ASSERT_TRUE(conn->Exec(
        "INSERT INTO goal_revisions (id, workspace, goal_id, revision, snapshot, created_at) "
        "VALUES ('gr1', 'w', 'missing', 1, '{}', '2024-01-01T00:00:00.000000Z')"));
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = ON"));
  }
  // Inspect looks at names, revision, marker and indexes but not at references between rows, so it
  // still succeeds.
  auto state = Inspect(platform::sync::Background(), *db, Dialect::kSQLite);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->revision, kHeadRevision);
  // The revision is the head, so VerifyCurrent goes on to VerifyHeadStructure, where the foreign
  // key check finds the row.
  auto verified = VerifyCurrent(platform::sync::Background(), *db, Dialect::kSQLite);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(errors::Is(verified.error(), kErrIntegrity));
  EXPECT_EQ(verified.error().Message(),
            "database schema failed integrity checks: foreign key violation");
  (void)db->Close();
}

// Checks the expected structures themselves by their sizes, without opening a database.
TEST(Structure, OlderRevisionsLackWhatLaterOnesAdded) {
  struct Want {
    const char* revision;
    size_t tables;
    size_t session_columns;
    size_t policy_columns;  // 0: no table
  };
  // Table counts leave out alembic_version, so the head has 18 here against 19 names in
  // kHeadTables. The step to d713c1b9a4ef adds one table and one sessions column, and the step to
  // 8f4c2a1e9b07 adds three policy columns. The last two rows are equal because those revisions
  // differ in the parent index, which ColumnsAt does not describe.
  const Want wants[] = {
      {"0cba9fd71e16", 13, 10, 0},  {"5d31f1c8b73a", 15, 12, 24}, {"d713c1b9a4ef", 16, 13, 24},
      {"8f4c2a1e9b07", 16, 13, 27}, {"c2e49a7b031d", 18, 13, 27}, {"d6b127a8ef90", 18, 13, 27},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.revision);
    auto s = ColumnsAt(w.revision);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), w.tables);
    EXPECT_EQ(s->at("sessions").size(), w.session_columns);
    // The count comes first because at() throws for a missing key, and the oldest revision has no
    // such table.
    EXPECT_EQ(
        s->count("session_rsi_policy_revisions") ? s->at("session_rsi_policy_revisions").size() : 0,
        w.policy_columns);
  }
  // Differs from the oldest known revision only in its last digit, so a near match must not be
  // accepted.
  auto unknown = ColumnsAt("0cba9fd71e17");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), kErrUnknownRevision));
  EXPECT_EQ(unknown.error().Message(), "unknown or newer database revision: \"0cba9fd71e17\"");
}

// Feeds hand-made index lists to the rule, so combinations can be tried without creating them in a
// database.
TEST(Structure, SessionContextIndexRules) {
  // The three flags are unique, primary and partial, in that order.
  const ContextLinkIndex pk{"pk", true, true, false, {"workspace", "side_session_id"}};
  // The name is arbitrary, since names are not compared at c2e49a7b031d.
  const ContextLinkIndex unique_parent{
      "uq", true, false, false, {"workspace", "parent_session_id"}};
  const ContextLinkIndex plain_parent{
      "ix_session_context_parent", false, false, false, {"workspace", "parent_session_id"}};
  // Has the right name and flags but the wrong column order, so only the column comparison can
  // refuse it.
  const ContextLinkIndex reversed{
      "ix_session_context_parent", false, false, false, {"parent_session_id", "workspace"}};
  // Correct except for the partial flag, which is enough to refuse it.
  const ContextLinkIndex partial_pk{"pk", true, true, true, {"workspace", "side_session_id"}};
  struct Rule {
    std::vector<ContextLinkIndex> indexes;
    const char* revision;
    bool ok;
  };
  // The first two rules show that the order of the indexes does not matter. The next three swap
  // the parent index between the revisions: the unique one belongs to c2e49a7b031d, the plain one
  // to the head. Two plain parents have the right count but no primary key, and the lone primary
  // key fails on the count.
  const Rule rules[] = {
      {{pk, unique_parent}, "c2e49a7b031d", true},
      {{unique_parent, pk}, "c2e49a7b031d", true},
      {{pk, plain_parent}, "c2e49a7b031d", false},
      {{pk, plain_parent}, "d6b127a8ef90", true},
      {{pk, unique_parent}, "d6b127a8ef90", false},
      {{pk, reversed}, "d6b127a8ef90", false},
      {{plain_parent, plain_parent}, "d6b127a8ef90", false},
      {{partial_pk, plain_parent}, "d6b127a8ef90", false},
      {{pk}, "d6b127a8ef90", false},
  };
  for (const Rule& r : rules) {
    auto status = VerifySessionContextCardinality(r.indexes, r.revision);
    EXPECT_EQ(status.has_value(), r.ok) << r.revision << " " << r.indexes.size();
    if (!status) {
      EXPECT_TRUE(errors::Is(status.error(), kErrIntegrity));
    }
  }
}

}  // namespace
}  // namespace darovidiz::migrations
