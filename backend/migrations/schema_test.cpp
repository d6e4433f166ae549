// The head schema as the engines report it after a fresh migration: tables, columns in their
// physical order, declared types, named constraints, indexes and foreign-key actions.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "migrations/engine_fixture.h"

namespace darovidiz::migrations {
namespace {

using engine_testing::EngineTest;

using Columns = std::vector<std::string>;

// Column order at the head revision; sessions and policy revisions differ per engine because
// SQLite rebuilt them where PostgreSQL appended columns.
std::map<std::string, Columns> ExpectedOrder(Dialect dialect) {
  // These seventeen tables have one column order on both engines; the two that differ are filled
  // in below. The test compares these vectors in order, so a new column belongs where the engine
  // physically puts it, which for a column appended by ALTER TABLE is the end.
  std::map<std::string, Columns> order = {
      {"alembic_version", {"version_num"}},
      {"goals",
       {"id",
        "workspace",
        "root_goal_id",
        "parent_goal_id",
        "owner_id",
        "created_session_id",
        "title",
        "description",
        "required_for_parent",
        "status",
        "constraints",
        "criteria",
        "tags",
        "metadata",
        "goal_version",
        "stream_version",
        "created_at",
        "updated_at",
        "status_changed_at",
        "terminal_at",
        "terminal_reason"}},
      {"goal_revisions",
       {"id", "workspace", "goal_id", "revision", "snapshot", "session_id", "created_at"}},
      {"goal_memberships",
       {"id", "workspace", "goal_id", "member_id", "role", "status", "metadata", "created_at",
        "updated_at"}},
      {"memories",
       {"id",
        "workspace",
        "root_goal_id",
        "goal_id",
        "revision",
        "kind",
        "visibility",
        "owner_id",
        "status",
        "canonical_key",
        "text",
        "payload",
        "canonical_value_hash",
        "valid_from",
        "valid_to",
        "observed_at",
        "recorded_at",
        "provenance",
        "confidence",
        "importance",
        "superseded_by",
        "created_at",
        "updated_at"}},
      {"memory_revisions",
       {"id", "workspace", "memory_id", "revision", "snapshot", "session_id", "created_at"}},
      {"conflicts",
       {"id", "workspace", "root_goal_id", "goal_id", "canonical_key", "kind", "severity",
        "incumbent_memory_revision_id", "challenger_memory_revision_id", "status", "version",
        "resolution", "resolved_session_id", "created_at", "resolved_at"}},
      {"checkpoints",
       {"id", "workspace", "root_goal_id", "goal_id", "session_id", "kind", "stream_version",
        "state_hash", "payload", "retrieval_manifest", "created_at"}},
      {"checkpoint_items",
       {"id", "checkpoint_id", "ordinal", "rank", "score", "memory_id", "memory_revision_id",
        "goal_id", "goal_revision_id", "manifest", "created_at"}},
      {"continuity_events",
       {"id", "workspace", "root_goal_id", "sequence", "event_type", "aggregate_type",
        "aggregate_id", "aggregate_version", "payload", "actor_id", "idempotency_key", "session_id",
        "occurred_at", "created_at"}},
      {"drift_events",
       {"id", "workspace", "root_goal_id", "goal_id", "session_id", "kind", "severity", "status",
        "payload", "occurred_at", "created_at", "resolved_at"}},
      {"idempotency_records",
       {"id", "workspace", "operation", "idempotency_key", "request_hash", "response",
        "response_status", "created_at", "expires_at"}},
      {"schema_metadata", {"name", "version", "applied_at"}},
      {"session_rsi_policy_guard_uses",
       {"id", "workspace", "session_id", "runtime_policy_authority_digest", "nonce",
        "runtime_guard_digest", "consumed_at"}},
      {"session_child_admissions",
       {"id", "workspace", "parent_session_id", "child_session_id", "root_goal_id",
        "parent_policy_revision", "parent_policy_content_hash", "parent_policy_admission_hash",
        "child_policy_revision", "child_policy_content_hash", "child_policy_admission_hash",
        "runtime_generation", "runtime_lease_id", "runtime_policy_authority_digest",
        "admission_guard_digest", "admitted_at"}},
      {"session_context_links",
       {"workspace", "owner_actor_id", "side_session_id", "parent_session_id", "version", "status",
        "created_at"}},
      {"session_working_context",
       {"workspace", "session_id", "owner_actor_id", "revision", "policy_revision",
        "capture_enabled", "payload", "content_hash", "source_segment_id", "source_generation",
        "source_turn_id", "source_turn_ordinal", "public_result_digest", "captured_at"}},
  };
  // The policy table is put together from three pieces so that the two orders cannot drift apart
  // in their column names: 8 head columns, 3 execution columns and 16 tail columns, 27 in all on
  // either engine. Only the place of the middle piece depends on the dialect.
  const Columns policy_head = {"id",
                               "workspace",
                               "session_id",
                               "actor_id",
                               "revision",
                               "root_goal_id",
                               "expected_session_version",
                               "expected_stream_version"};
  // These three came in a later revision than the other 24 columns, which is why they form a piece
  // of their own.
  const Columns policy_execution = {"receipt_schema_version", "execution", "execution_policy_hash"};
  const Columns policy_tail = {"mode",
                               "behavior",
                               "budget",
                               "behavior_policy_hash",
                               "budget_policy_hash",
                               "content_hash",
                               "previous_revision",
                               "previous_content_hash",
                               "runtime_guard_digest",
                               "runtime_generation",
                               "runtime_lease_id",
                               "runtime_policy_authority_digest",
                               "admission_hash",
                               "runtime_guard_source",
                               "runtime_guard_observed_at",
                               "created_at"};
  Columns policy = policy_head;
  if (dialect == Dialect::kSQLite) {
    // The rebuilt table could place new columns anywhere, so parent_session_id is the 4th column,
    // and version and rsi_policy_revision are the 7th and 8th.
    order["sessions"] = {"id",        "workspace",  "root_goal_id", "parent_session_id",
                         "actor_id",  "status",     "version",      "rsi_policy_revision",
                         "context",   "started_at", "ended_at",     "created_at",
                         "updated_at"};
    // Head, execution, tail: the execution columns take positions 9 to 11, and created_at is the
    // 27th and last column.
    policy.insert(policy.end(), policy_execution.begin(), policy_execution.end());
    policy.insert(policy.end(), policy_tail.begin(), policy_tail.end());
  } else {
    // The first ten names are the original columns. The later ones follow in the order in which
    // they were added, at positions 11, 12 and 13.
    order["sessions"] = {
        "id",      "workspace",           "root_goal_id",     "actor_id",   "status",
        "context", "started_at",          "ended_at",         "created_at", "updated_at",
        "version", "rsi_policy_revision", "parent_session_id"};
    // Head, tail, execution: created_at stays at position 24, and the appended execution columns
    // take 25 to 27.
    policy.insert(policy.end(), policy_tail.begin(), policy_tail.end());
    policy.insert(policy.end(), policy_execution.begin(), policy_execution.end());
  }
  order["session_rsi_policy_revisions"] = policy;
  return order;
}

// Every index the chain creates by name, with its columns.
const std::map<std::string, Columns>& ExpectedIndexes() {
  // The columns are listed in index order, which matters because an index on workspace,
  // root_goal_id, status serves lookups by its leading columns. uq_sessions_workspace_id belongs
  // here because it is made by CREATE UNIQUE INDEX; the other uq_ names are table constraints and
  // are listed in ExpectedConstraints instead. The map is compared whole, so an index added to the
  // chain needs an entry here too.
  static const std::map<std::string, Columns> indexes = {
      {"ix_goals_created_session_id", {"created_session_id"}},
      {"ix_goals_owner_id", {"owner_id"}},
      {"ix_goals_parent_goal_id", {"parent_goal_id"}},
      {"ix_goals_root_goal_id", {"root_goal_id"}},
      {"ix_goals_workspace", {"workspace"}},
      {"ix_goals_workspace_parent", {"workspace", "parent_goal_id"}},
      {"ix_goals_workspace_root_status", {"workspace", "root_goal_id", "status"}},
      {"ix_goal_revisions_goal_id", {"goal_id"}},
      {"ix_goal_revisions_workspace", {"workspace"}},
      {"ix_goal_revisions_workspace_goal", {"workspace", "goal_id"}},
      {"ix_goal_memberships_goal_id", {"goal_id"}},
      {"ix_goal_memberships_workspace", {"workspace"}},
      {"ix_goal_memberships_workspace_member", {"workspace", "member_id"}},
      {"ix_memories_canonical", {"workspace", "canonical_key", "canonical_value_hash"}},
      {"ix_memories_current", {"workspace", "root_goal_id", "superseded_by"}},
      {"ix_memories_goal_id", {"goal_id"}},
      {"ix_memories_owner_id", {"owner_id"}},
      {"ix_memories_root_goal_id", {"root_goal_id"}},
      {"ix_memories_superseded_by", {"superseded_by"}},
      {"ix_memories_workspace", {"workspace"}},
      {"ix_memories_workspace_root_status", {"workspace", "root_goal_id", "status"}},
      {"ix_memory_revisions_memory_id", {"memory_id"}},
      {"ix_memory_revisions_workspace", {"workspace"}},
      {"ix_memory_revisions_workspace_memory", {"workspace", "memory_id"}},
      {"ix_conflicts_canonical_key", {"canonical_key"}},
      {"ix_conflicts_challenger_revision", {"challenger_memory_revision_id"}},
      {"ix_conflicts_goal_id", {"goal_id"}},
      {"ix_conflicts_incumbent_revision", {"incumbent_memory_revision_id"}},
      {"ix_conflicts_root_goal_id", {"root_goal_id"}},
      {"ix_conflicts_workspace", {"workspace"}},
      {"ix_conflicts_workspace_root_status", {"workspace", "root_goal_id", "status"}},
      {"ix_checkpoints_root_goal_id", {"root_goal_id"}},
      {"ix_checkpoints_session", {"session_id"}},
      {"ix_checkpoints_workspace", {"workspace"}},
      {"ix_checkpoints_workspace_root_created", {"workspace", "root_goal_id", "created_at"}},
      {"ix_checkpoint_items_checkpoint_id", {"checkpoint_id"}},
      {"ix_checkpoint_items_checkpoint_rank", {"checkpoint_id", "rank"}},
      {"ix_checkpoint_items_goal_revision", {"goal_revision_id"}},
      {"ix_checkpoint_items_memory_revision", {"memory_revision_id"}},
      {"ix_continuity_events_aggregate_id", {"aggregate_id"}},
      {"ix_continuity_events_root_goal_id", {"root_goal_id"}},
      {"ix_continuity_events_workspace", {"workspace"}},
      {"ix_continuity_events_workspace_root_sequence", {"workspace", "root_goal_id", "sequence"}},
      {"ix_drift_events_goal_id", {"goal_id"}},
      {"ix_drift_events_root_goal_id", {"root_goal_id"}},
      {"ix_drift_events_workspace", {"workspace"}},
      {"ix_drift_events_workspace_root_occurred", {"workspace", "root_goal_id", "occurred_at"}},
      {"ix_idempotency_records_workspace", {"workspace"}},
      {"ix_idempotency_records_workspace_created", {"workspace", "created_at"}},
      {"ix_sessions_root_goal_id", {"root_goal_id"}},
      {"ix_sessions_workspace", {"workspace"}},
      {"ix_sessions_workspace_root_started", {"workspace", "root_goal_id", "started_at"}},
      {"ix_sessions_parent_session_id", {"parent_session_id"}},
      {"uq_sessions_workspace_id", {"workspace", "id"}},
      {"ix_session_rsi_policy_revisions_workspace", {"workspace"}},
      {"ix_session_rsi_policy_revisions_session_id", {"session_id"}},
      {"ix_session_rsi_policy_revisions_root_goal_id", {"root_goal_id"}},
      {"ix_session_rsi_policy_revisions_workspace_session", {"workspace", "session_id"}},
      {"ix_session_rsi_policy_guard_uses_workspace", {"workspace"}},
      {"ix_session_rsi_policy_guard_uses_session_id", {"session_id"}},
      {"ix_session_rsi_policy_guard_uses_workspace_session", {"workspace", "session_id"}},
      {"ix_session_child_admissions_workspace", {"workspace"}},
      {"ix_session_child_admissions_parent_session_id", {"parent_session_id"}},
      {"ix_session_child_admissions_child_session_id", {"child_session_id"}},
      {"ix_session_child_admissions_root_goal_id", {"root_goal_id"}},
      {"ix_session_child_admissions_workspace_parent", {"workspace", "parent_session_id"}},
      {"ix_session_child_admissions_workspace_root", {"workspace", "root_goal_id"}},
      {"ix_session_context_parent", {"workspace", "parent_session_id"}},
  };
  return indexes;
}

// Every named constraint (primary keys aside) with its table; foreign keys also with their
// target table and whether they cascade.
struct Key {
  // The table that declares the constraint, not the one a foreign key points to.
  std::string table;
  // Empty for unique and check constraints. The constraint test uses this to decide whether a
  // delete action has to be checked.
  std::string target;  // foreign keys only
  // Entries that leave this out get false, which the test reads as ON DELETE RESTRICT for a
  // foreign key. It has no meaning where target is empty.
  bool cascade = false;
};
const std::map<std::string, Key>& ExpectedConstraints() {
  // Keyed by constraint name alone, so a name may be used only once in the whole schema, even
  // across tables. Three foreign keys cascade: the side and parent keys of session_context_links
  // and the session key of session_working_context. A session delete therefore removes those rows
  // but is refused while rows under the other session keys still refer to it.
  static const std::map<std::string, Key> keys = {
      {"fk_goals_root_goal_id_goals", {"goals", "goals"}},
      {"fk_goals_parent_goal_id_goals", {"goals", "goals"}},
      {"fk_goal_revisions_goal_id_goals", {"goal_revisions", "goals"}},
      {"fk_goal_revisions_session_id_sessions", {"goal_revisions", "sessions"}},
      {"uq_goal_revisions_goal_revision", {"goal_revisions", ""}},
      {"fk_goal_memberships_goal_id_goals", {"goal_memberships", "goals"}},
      {"uq_goal_memberships_member", {"goal_memberships", ""}},
      {"ck_memories_validity_order", {"memories", ""}},
      {"fk_memories_goal_id_goals", {"memories", "goals"}},
      {"fk_memories_root_goal_id_goals", {"memories", "goals"}},
      {"fk_memories_superseded_by_memories", {"memories", "memories"}},
      {"fk_memory_revisions_memory_id_memories", {"memory_revisions", "memories"}},
      {"fk_memory_revisions_session_id_sessions", {"memory_revisions", "sessions"}},
      {"uq_memory_revisions_memory_revision", {"memory_revisions", ""}},
      {"fk_conflicts_challenger_revision", {"conflicts", "memory_revisions"}},
      {"fk_conflicts_goal_id_goals", {"conflicts", "goals"}},
      {"fk_conflicts_incumbent_revision", {"conflicts", "memory_revisions"}},
      {"fk_conflicts_resolved_session_id_sessions", {"conflicts", "sessions"}},
      {"fk_conflicts_root_goal_id_goals", {"conflicts", "goals"}},
      {"fk_checkpoints_goal_id_goals", {"checkpoints", "goals"}},
      {"fk_checkpoints_root_goal_id_goals", {"checkpoints", "goals"}},
      {"fk_checkpoints_session_id_sessions", {"checkpoints", "sessions"}},
      {"ck_checkpoint_items_exact_revision_kind", {"checkpoint_items", ""}},
      {"fk_checkpoint_items_checkpoint_id_checkpoints", {"checkpoint_items", "checkpoints"}},
      {"fk_checkpoint_items_goal_id_goals", {"checkpoint_items", "goals"}},
      {"fk_checkpoint_items_goal_revision_id_goal_revisions",
       {"checkpoint_items", "goal_revisions"}},
      {"fk_checkpoint_items_memory_id_memories", {"checkpoint_items", "memories"}},
      {"fk_checkpoint_items_memory_revision_id_memory_revisions",
       {"checkpoint_items", "memory_revisions"}},
      {"uq_checkpoint_items_checkpoint_ordinal", {"checkpoint_items", ""}},
      {"fk_continuity_events_root_goal_id_goals", {"continuity_events", "goals"}},
      {"fk_continuity_events_session_id_sessions", {"continuity_events", "sessions"}},
      {"uq_continuity_events_root_sequence", {"continuity_events", ""}},
      {"fk_drift_events_goal_id_goals", {"drift_events", "goals"}},
      {"fk_drift_events_root_goal_id_goals", {"drift_events", "goals"}},
      {"fk_drift_events_session_id_sessions", {"drift_events", "sessions"}},
      {"uq_idempotency_records_workspace_key", {"idempotency_records", ""}},
      {"fk_sessions_root_goal_id_goals", {"sessions", "goals"}},
      {"fk_sessions_parent_session_id_sessions", {"sessions", "sessions"}},
      {"fk_session_rsi_policy_revisions_root_goal_id_goals",
       {"session_rsi_policy_revisions", "goals"}},
      {"fk_session_rsi_policy_revisions_session_id_sessions",
       {"session_rsi_policy_revisions", "sessions"}},
      {"uq_session_rsi_policy_revisions_session_revision", {"session_rsi_policy_revisions", ""}},
      {"fk_session_rsi_policy_guard_uses_session_id_sessions",
       {"session_rsi_policy_guard_uses", "sessions"}},
      {"uq_session_rsi_policy_guard_uses_authority_nonce", {"session_rsi_policy_guard_uses", ""}},
      {"fk_session_child_admissions_parent", {"session_child_admissions", "sessions"}},
      {"fk_session_child_admissions_child", {"session_child_admissions", "sessions"}},
      {"fk_session_child_admissions_root", {"session_child_admissions", "goals"}},
      {"uq_session_child_admissions_child", {"session_child_admissions", ""}},
      {"ck_session_context_distinct", {"session_context_links", ""}},
      {"ck_session_context_version", {"session_context_links", ""}},
      {"ck_session_context_status", {"session_context_links", ""}},
      {"fk_session_context_side", {"session_context_links", "sessions", true}},
      {"fk_session_context_parent", {"session_context_links", "sessions", true}},
      {"ck_working_context_revision", {"session_working_context", ""}},
      {"ck_working_context_source", {"session_working_context", ""}},
      {"fk_working_context_session", {"session_working_context", "sessions", true}},
  };
  return keys;
}

// Runs each test body once per dialect and adds the helpers that hide the difference between the
// engines' catalogs.
class SchemaTest : public EngineTest {
 protected:
  // Makes a SQL string literal, so goals becomes 'goals'. Nothing is escaped, so it is meant for
  // plain identifiers such as the table and index names used in these tests.
  std::string Quoted(const std::string& name) { return "'" + name + "'"; }

  // Reads the physical order from the catalog: cid in SQLite, ordinal_position in PostgreSQL. The
  // explicit ORDER BY is needed because neither engine promises a row order without one.
  Columns ColumnOrder(const std::string& table) {
    if (sqlite()) {
      return Column("SELECT name FROM pragma_table_info(" + Quoted(table) + ") ORDER BY cid");
    }
    // The schema filter keeps out tables of the same name in other schemas of the same database,
    // whose columns would otherwise be mixed into the result.
    return Column(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = " +
        Quoted(table) + " ORDER BY ordinal_position");
  }
};

TEST_P(SchemaTest, FreshDatabaseHasExactlyTheHeadTablesAndColumnsInOrder) {
  // ASSERT ends the test here on failure, since every later check would only report the same
  // missing tables again.
  ASSERT_TRUE(Migrate(kHeadRevision)) << "migration failed";
  const std::map<std::string, Columns> expected = ExpectedOrder(dialect());
  // A std::map is walked in key order, so names comes out sorted by bytes. The table queries below
  // have to sort the same way for the vectors to be equal.
  std::vector<std::string> names;
  for (const auto& [table, columns] : expected) names.push_back(table);
  // Checks the expectation itself: 17 shared tables plus sessions and
  // session_rsi_policy_revisions. A revision that adds a table has to change this number as well
  // as the map.
  ASSERT_EQ(names.size(), 19u);
  // COLLATE "C" makes PostgreSQL sort by bytes, as std::map and SQLite's default collation do. By
  // bytes session_working_context comes before sessions, because '_' is less than 's'; a language
  // collation that passes over the underscore would put it after. Names starting with sqlite_ are
  // reserved for the engine's own tables and are left out.
  auto tables =
      sqlite() ? Column(
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                     "LIKE 'sqlite_%' ORDER BY name")
               : Column(
                     "SELECT table_name::text FROM information_schema.tables WHERE "
                     "table_schema = current_schema() ORDER BY table_name::text COLLATE \"C\"");
  EXPECT_EQ(tables, names);
  for (const auto& [table, columns] : expected) {
    // Vector equality fails on a missing, an extra or a moved column alike, and the table name is
    // printed to show where.
    EXPECT_EQ(ColumnOrder(table), columns) << table;
  }
  // Exactly one row is expected, holding the head's id. It is written out and not taken from
  // kHeadRevision, so a new head revision has to be entered here by hand.
  EXPECT_EQ(Column("SELECT version_num FROM alembic_version"), Columns{"d6b127a8ef90"});
  // Joining the three columns checks the whole row at once, and the one-element vector also rules
  // out a second row. The time is compared to the microsecond, so the test can pass only when the
  // migration runs with a fixed time. The version text ends in the head revision id and changes
  // along with it.
  EXPECT_EQ(Column("SELECT name || '|' || version || '|' || applied_at FROM schema_metadata"),
            Columns{"vantorel|vantorel-d6b127a8ef90|2023-11-14T22:13:20.123456Z"});
}

// Builds a map from index name to ordered columns out of the engine's catalog and compares it with
// ExpectedIndexes, then checks separately which of those indexes are unique.
TEST_P(SchemaTest, IndexesAreNamedAndCoverTheirColumns) {
  ASSERT_TRUE(Migrate(kHeadRevision));
  std::map<std::string, Columns> got;
  if (sqlite()) {
    // SQLite backs UNIQUE and PRIMARY KEY constraints with indexes named sqlite_autoindex_ and so
    // on. The name filter drops them, which matches the pg_constraint filter in the other branch.
    for (const std::string& name :
         Column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                "'sqlite_%'")) {
      // seqno is the column's place within the index, so the vector keeps the order the index was
      // declared with.
      got[name] = Column("SELECT name FROM pragma_index_info(" + Quoted(name) + ") ORDER BY seqno");
    }
  } else {
    // Indexes created by CREATE INDEX, not the ones behind constraints.
    for (const std::string& name :
         Column("SELECT i.relname FROM pg_catalog.pg_index ix JOIN pg_catalog.pg_class i ON "
                "i.oid = ix.indexrelid JOIN pg_catalog.pg_namespace ns ON ns.oid = i.relnamespace "
                "WHERE ns.nspname = current_schema() AND NOT EXISTS (SELECT 1 FROM "
                "pg_catalog.pg_constraint c WHERE c.conindid = ix.indexrelid AND c.contype IN "
                "('p', 'u'))")) {
      // indkey holds the table column numbers of the index in key order. WITH ORDINALITY attaches
      // the position to each number, and ORDER BY k.o restores that order after the join to
      // pg_attribute, which does not preserve it. The namespace condition is needed because an
      // index name is unique only within its schema.
      got[name] = Column(
          "SELECT a.attname FROM pg_catalog.pg_index ix JOIN pg_catalog.pg_class i ON i.oid = "
          "ix.indexrelid CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, o) "
          "JOIN pg_catalog.pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum "
          "WHERE i.relname = " +
          Quoted(name) + " AND i.relnamespace = current_schema()::text::regnamespace ORDER BY k.o");
    }
  }
  // Comparing whole maps catches an unexpected index as well as a missing one.
  EXPECT_EQ(got, ExpectedIndexes());
  // uq_sessions_workspace_id is the one unique index; every ix_ index is plain.
  const std::string unique_query =
      sqlite()
          ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
            "'sqlite_%' AND sql LIKE 'CREATE UNIQUE%'"
          : "SELECT i.relname FROM pg_catalog.pg_index ix JOIN pg_catalog.pg_class i ON "
            "i.oid = ix.indexrelid WHERE i.relnamespace = current_schema()::text::regnamespace "
            "AND ix.indisunique AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint c "
            "WHERE c.conindid = ix.indexrelid AND c.contype IN ('p', 'u'))";
  // Both queries leave out the indexes behind unique and primary key constraints, by name in
  // SQLite and through pg_constraint in PostgreSQL. Those are unique too and would otherwise fill
  // this list.
  EXPECT_EQ(Column(unique_query), Columns{"uq_sessions_workspace_id"});
}

TEST_P(SchemaTest, ConstraintsAreNamedAndForeignKeysRestrictOrCascade) {
  ASSERT_TRUE(Migrate(kHeadRevision));
  // Has one entry for each constraint name, primary keys left out. The target stays empty unless
  // the constraint is a foreign key.
  std::map<std::string, Key> got;
  // Holds CASCADE or RESTRICT in SQLite's spelling; the PostgreSQL branch translates its
  // one-letter codes to match.
  std::map<std::string, std::string> actions;  // foreign key -> on delete
  if (sqlite()) {
    // SQLite keeps constraint names only in the table's text.
    const std::regex named(R"(CONSTRAINT (\w+) (FOREIGN KEY|UNIQUE|CHECK|PRIMARY KEY))");
    for (const std::string& table :
         Column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite_%'")) {
      const std::string text = One("SELECT sql FROM sqlite_master WHERE name = " + Quoted(table));
      // The pattern wants upper-case keywords with single spaces between them. A constraint
      // written in another layout would not be found here, and the size check at the end of the
      // test would then fail.
      for (auto it = std::sregex_iterator(text.begin(), text.end(), named);
           it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        // The expected list has no primary keys. This is the one name let through, so a name given
        // to any other primary key would land in got and break the size check.
        if (name == "alembic_version_pkc") continue;
        // The target is unknown at this point; the loop further down fills it in for foreign keys.
        got[name] = Key{table, "", false};
      }
      // Foreign keys by their columns, matched to the names in declaration order.
      const Columns targets = Column(
          "SELECT \"table\" || '|' || on_delete FROM "
          "pragma_foreign_key_list(" +
          Quoted(table) + ") WHERE seq = 0 ORDER BY id DESC");
      std::vector<std::string> fk_names;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), named);
           it != std::sregex_iterator(); ++it) {
        if ((*it)[2] == "FOREIGN KEY") fk_names.push_back((*it)[1]);
      }
      // A foreign key without a name would be in targets but not in fk_names, and every later pair
      // would shift by one. Stopping here also keeps targets[i] within bounds.
      ASSERT_EQ(targets.size(), fk_names.size()) << table;
      for (size_t i = 0; i < fk_names.size(); ++i) {
        const std::string& t = targets[i];
        // A row such as goals|RESTRICT is cut at the bar: goals becomes the target and RESTRICT
        // the action. The entry in got already exists from the first loop, so only its target
        // changes.
        got[fk_names[i]].target = t.substr(0, t.find('|'));
        actions[fk_names[i]] = t.substr(t.find('|') + 1);
      }
    }
  } else {
    // The LEFT JOIN keeps unique and check constraints, which refer to no other table. COALESCE
    // turns their missing name into an empty text, because a NULL in the chain of || would make
    // the whole row NULL. Type n is a NOT NULL constraint, which some PostgreSQL releases record
    // here and others do not.
    for (const std::string& row :
         Column("SELECT c.conname || '|' || t.relname || '|' || c.contype::text || '|' || "
                "COALESCE(r.relname, '') || '|' || c.confdeltype::text FROM "
                "pg_catalog.pg_constraint c "
                "JOIN pg_catalog.pg_class t ON t.oid = c.conrelid LEFT JOIN pg_catalog.pg_class r "
                "ON r.oid = c.confrelid WHERE c.connamespace = "
                "current_schema()::text::regnamespace AND "
                "c.contype <> 'n'")) {
      std::vector<std::string> f;
      size_t start = 0;
      // Pushes the piece before each bar, and the line after the loop adds the last one. Empty
      // pieces are kept, so a unique constraint with no target still gives five fields, the fourth
      // of them empty.
      for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
        f.push_back(row.substr(start, bar - start));
      }
      f.push_back(row.substr(start));
      // The code below indexes f[0] to f[4], so any other count has to end the test first.
      ASSERT_EQ(f.size(), 5u) << row;
      if (f[2] == "p") {
        // Primary keys keep the engine's default names, alembic_version's its own.
        EXPECT_EQ(f[0], f[1] == "alembic_version" ? "alembic_version_pkc" : f[1] + "_pkey");
        // Leaves primary keys out of got, as the SQLite branch does, so that both engines are held
        // to the same expected list.
        continue;
      }
      got[f[0]] = Key{f[1], f[3], false};
      // PostgreSQL codes the delete action as c for CASCADE and r for RESTRICT. Any other code,
      // such as a for NO ACTION, is kept as it is, so the comparison fails and shows the letter.
      if (f[2] == "f") actions[f[0]] = f[4] == "c" ? "CASCADE" : f[4] == "r" ? "RESTRICT" : f[4];
    }
  }
  // Equal sizes, together with every expected name being found in the loop, prove that the two
  // sets of names are the same. The loop alone would not notice an extra constraint.
  ASSERT_EQ(got.size(), ExpectedConstraints().size());
  for (const auto& [name, want] : ExpectedConstraints()) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second.table, want.table) << name;
    EXPECT_EQ(it->second.target, want.target) << name;
    if (!want.target.empty()) {
      // If no action was recorded, operator[] gives an empty text, which equals neither word, so
      // the check fails with the constraint's name.
      EXPECT_EQ(actions[name], want.cascade ? "CASCADE" : "RESTRICT") << name;
    }
  }
}

// Three test bodies and two dialects give six cases, with the last argument supplying the suffix
// of each case's name.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         engine_testing::DialectLabel);

// Declared types agree across the engines: SQLite's declared text against PostgreSQL's type of
// the same column (JSON is json, never jsonb), and so does nullability and the defaults.
TEST(SchemaTypes, DeclaredTypesAndNullabilityMatchAcrossEngines) {
  const std::string url = testutil::PostgresURL();
  // The comparison needs both engines, so without a PostgreSQL URL the test ends early and counts
  // as passed, not as skipped.
  if (url.empty()) return;
  // schema is declared before pg, and dir before lite. Locals are destroyed in reverse order, so
  // each database handle goes away before the schema or directory it uses. Keep that order when
  // moving these lines.
  auto schema = testutil::PostgresSchema::Create(url);
  ASSERT_TRUE(schema) << schema.error().Message();
  auto pg = sql::Db::Open(Dialect::kPostgreSQL, schema->url());
  ASSERT_TRUE(pg);
  testutil::TempDir dir;
  auto lite = sql::Db::Open(Dialect::kSQLite, engine_testing::SQLiteURI(dir.Join("vantorel.db")));
  ASSERT_TRUE(lite);
  ASSERT_TRUE(MigrateTo(platform::sync::Background(), *pg, Dialect::kPostgreSQL, kHeadRevision));
  ASSERT_TRUE(MigrateTo(platform::sync::Background(), *lite, Dialect::kSQLite, kHeadRevision));

  // Runs a query whose first column is table.column and whose second is the type text, and returns
  // them as a map. The keys make the differing column orders of the two engines irrelevant.
  auto collect = [](sql::Db& db, const std::string& query) {
    std::map<std::string, std::string> out;
    auto rows = db.With(platform::sync::Background()).Query(query);
    // This records the failure without stopping. The loop condition tests rows again before using
    // it, so a failed query gives an empty map.
    EXPECT_TRUE(rows) << rows.error().Message();
    while (rows && *rows->Next()) out[*rows->Text(0)] = *rows->Text(1);
    return out;
  };
  // Rewrites PostgreSQL's type names into the spelling SQLite keeps from the CREATE TABLE text.
  // For alembic_version.version_num, character varying with length 32 becomes VARCHAR(32), and NOT
  // NULL is added because is_nullable is NO. Defaults are compared as the engine prints them;
  // PostgreSQL adds a cast to a text default, so such a column would need extra handling here.
  const auto pg_types = collect(
      *pg,
      "SELECT table_name || '.' || column_name, upper(CASE WHEN data_type = 'character varying' "
      "THEN 'VARCHAR(' || character_maximum_length || ')' WHEN data_type = 'double precision' "
      "THEN 'FLOAT' ELSE data_type END) || CASE WHEN is_nullable = 'NO' THEN ' NOT NULL' ELSE '' "
      "END || COALESCE(' DEFAULT ' || column_default, '') FROM information_schema.columns WHERE "
      "table_schema = current_schema()");
  // SQLite returns the declared type as written. It does not set notnull for a primary key column
  // unless NOT NULL was declared, whereas PostgreSQL makes such columns NOT NULL, so pk counts as
  // well. pk is the column's place in the key starting at 1, and 0 outside it, which covers every
  // column of a composite key.
  const auto lite_types = collect(
      *lite,
      "SELECT m.name || '.' || c.name, upper(c.type) || CASE WHEN c.\"notnull\" OR c.pk THEN ' "
      "NOT NULL' ELSE '' END || COALESCE(' DEFAULT ' || c.dflt_value, '') FROM sqlite_master m, "
      "pragma_table_info(m.name) c WHERE m.type = 'table'");
  // Covers every column of every table in both directions, alembic_version included.
  EXPECT_EQ(pg_types, lite_types);
  // Equality alone would also hold if both engines had the same wrong type, so a few columns are
  // checked against fixed texts. A jsonb column would read JSONB here.
  EXPECT_EQ(pg_types.at("sessions.context"), "JSON NOT NULL");
  // Shows all three parts joined: the type, the NOT NULL mark and the default.
  EXPECT_EQ(pg_types.at("sessions.version"), "INTEGER NOT NULL DEFAULT 1");
  EXPECT_EQ(pg_types.at("session_working_context.source_turn_ordinal"), "BIGINT NOT NULL");
  // Goes through the rewrite of double precision to FLOAT in the PostgreSQL query.
  EXPECT_EQ(pg_types.at("memories.confidence"), "FLOAT NOT NULL");
  (void)pg->Close();
  (void)lite->Close();
}

}  // namespace
}  // namespace darovidiz::migrations
