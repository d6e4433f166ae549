/*
 * Produces the SQL text that creates the first schema and that carries it forward through later
 * changes; nothing is executed here, callers receive statements in the order they have to run.
 * Table texts are assembled from shared column and constraint fragments, so that a table created
 * under its final name and one created under a temporary name for a rebuild stay identical.
 * Rebuilds create the temporary table, copy the rows, drop the old table, rename the new one and
 * then restore the indexes. Some statements contain placeholders that the caller has to bind. No
 * CREATE says IF NOT EXISTS, so running a list twice on one database fails.
 */
#include "migrations/schema.h"

#include "migrations/migrations.h"

#include <initializer_list>

namespace darovidiz::migrations {

namespace {

using platform::sql::Dialect;

// "CREATE TABLE name (\n" + the lines joined by ",\n" + "\n)".
std::string Create(std::string_view name, std::initializer_list<std::string_view> lines) {
  std::string out = "CREATE TABLE ";
  out += name;
  out += " (\n";
  bool first = true;
  for (std::string_view line : lines) {
    // The separator goes in front of each line but the first, which leaves no trailing comma; SQL
    // would reject one before the closing bracket.
    if (!first) out += ",\n";
    first = false;
    out += line;
  }
  out += "\n)";
  return out;
}

// Copies the statements to the end of the list in the same order. Callers often pass a braced
// list, which becomes a temporary vector. The two arguments must be different vectors, since
// inserting a vector's own range into itself is undefined.
void Append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Column definitions shared by several tables.
constexpr std::string_view kId = "id VARCHAR(160) NOT NULL PRIMARY KEY";
// The text fragments are string views over literals, so lists may hold them without owning them.
constexpr std::string_view kWorkspace = "workspace VARCHAR(255) NOT NULL";
// Times are stored as text of at most 32 characters. The database therefore compares them as
// strings, and order by time holds only if the writers use one fixed format that sorts that way.
constexpr std::string_view kCreatedAt = "created_at VARCHAR(32) NOT NULL";
constexpr std::string_view kUpdatedAt = "updated_at VARCHAR(32) NOT NULL";

// Both goal keys point back into goals and may be null, so a first goal can be inserted before
// there is another to refer to. RESTRICT refuses to delete a goal while others name it as root or
// parent. created_session_id carries no foreign key, so the database does not check it; sessions
// refers to goals and is created later.
std::string GoalsTable() {
  return Create(
      "goals",
      {kId,
       kWorkspace,
       "root_goal_id VARCHAR(160)",
       "parent_goal_id VARCHAR(160)",
       "owner_id VARCHAR(255) NOT NULL",
       "created_session_id VARCHAR(160)",
       "title VARCHAR(300) NOT NULL",
       "description TEXT NOT NULL",
       "required_for_parent BOOLEAN NOT NULL",
       "status VARCHAR(64) NOT NULL",
       "constraints JSON NOT NULL",
       "criteria JSON NOT NULL",
       "tags JSON NOT NULL",
       "metadata JSON NOT NULL",
       "goal_version INTEGER NOT NULL",
       "stream_version INTEGER NOT NULL",
       kCreatedAt,
       kUpdatedAt,
       "status_changed_at VARCHAR(32) NOT NULL",
       "terminal_at VARCHAR(32)",
       "terminal_reason TEXT",
       "CONSTRAINT fk_goals_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES goals (id) "
       "ON DELETE RESTRICT",
       "CONSTRAINT fk_goals_parent_goal_id_goals FOREIGN KEY(parent_goal_id) REFERENCES goals "
       "(id) ON DELETE RESTRICT"});
}

// The unique key covers workspace and idempotency_key but not operation. Using key "k1" for two
// different operations in one workspace therefore collides, while the same key in another
// workspace is accepted. A response must be present on insert, though response_status and
// expires_at may be null.
std::string IdempotencyRecordsTable() {
  return Create(
      "idempotency_records",
      {kId, kWorkspace, "operation VARCHAR(128) NOT NULL", "idempotency_key VARCHAR(512) NOT NULL",
       "request_hash VARCHAR(128) NOT NULL", "response JSON NOT NULL", "response_status INTEGER",
       kCreatedAt, "expires_at VARCHAR(32)",
       "CONSTRAINT uq_idempotency_records_workspace_key UNIQUE (workspace, "
       "idempotency_key)"});
}

// One row per name, since name is the primary key; a new version has to update the row rather than
// add a second one.
std::string SchemaMetadataTable() {
  return Create("schema_metadata",
                {"name VARCHAR(128) NOT NULL PRIMARY KEY", "version VARCHAR(64) NOT NULL",
                 "applied_at VARCHAR(32) NOT NULL"});
}

// A member has at most one row per goal and workspace, whatever its role or status. Changing a
// role, or bringing back a former member, has to update that row, as a second insert breaks the
// unique key.
std::string GoalMembershipsTable() {
  return Create("goal_memberships",
                {kId, kWorkspace, "goal_id VARCHAR(160) NOT NULL",
                 "member_id VARCHAR(255) NOT NULL", "role VARCHAR(64) NOT NULL",
                 "status VARCHAR(64) NOT NULL", "metadata JSON NOT NULL", kCreatedAt, kUpdatedAt,
                 "CONSTRAINT fk_goal_memberships_goal_id_goals FOREIGN KEY(goal_id) REFERENCES "
                 "goals (id) ON DELETE RESTRICT",
                 "CONSTRAINT uq_goal_memberships_member UNIQUE (workspace, goal_id, member_id)"});
}

// The validity check compares text, so it relies on valid_from and valid_to sharing a sortable
// format. A null valid_to passes as open-ended; a valid_to equal to valid_from is refused because
// the comparison is strict. superseded_by points to another row of this table, and RESTRICT keeps
// that row from being deleted while it is named. root_goal_id is required, whereas goal_id may be
// null.
std::string MemoriesTable() {
  return Create(
      "memories",
      {kId,
       kWorkspace,
       "root_goal_id VARCHAR(160) NOT NULL",
       "goal_id VARCHAR(160)",
       "revision INTEGER NOT NULL",
       "kind VARCHAR(64) NOT NULL",
       "visibility VARCHAR(64) NOT NULL",
       "owner_id VARCHAR(255)",
       "status VARCHAR(64) NOT NULL",
       "canonical_key VARCHAR(512) NOT NULL",
       "text TEXT NOT NULL",
       "payload JSON NOT NULL",
       "canonical_value_hash VARCHAR(128) NOT NULL",
       "valid_from VARCHAR(32) NOT NULL",
       "valid_to VARCHAR(32)",
       "observed_at VARCHAR(32)",
       "recorded_at VARCHAR(32) NOT NULL",
       "provenance JSON NOT NULL",
       "confidence FLOAT NOT NULL",
       "importance FLOAT NOT NULL",
       "superseded_by VARCHAR(160)",
       kCreatedAt,
       kUpdatedAt,
       "CONSTRAINT ck_memories_validity_order CHECK (valid_to IS NULL OR valid_to > valid_from)",
       "CONSTRAINT fk_memories_goal_id_goals FOREIGN KEY(goal_id) REFERENCES goals (id) ON "
       "DELETE RESTRICT",
       "CONSTRAINT fk_memories_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES goals "
       "(id) ON DELETE RESTRICT",
       "CONSTRAINT fk_memories_superseded_by_memories FOREIGN KEY(superseded_by) REFERENCES "
       "memories (id) ON DELETE RESTRICT"});
}

// Refers to goals and sessions, so both tables come before it in InitialSchema. The session may be
// null, but once set it blocks deletion of that session.
std::string CheckpointsTable() {
  return Create(
      "checkpoints",
      {kId, kWorkspace, "root_goal_id VARCHAR(160) NOT NULL", "goal_id VARCHAR(160)",
       "session_id VARCHAR(160)", "kind VARCHAR(64) NOT NULL", "stream_version INTEGER NOT NULL",
       "state_hash VARCHAR(64) NOT NULL", "payload JSON NOT NULL",
       "retrieval_manifest JSON NOT NULL", kCreatedAt,
       "CONSTRAINT fk_checkpoints_goal_id_goals FOREIGN KEY(goal_id) REFERENCES goals (id) ON "
       "DELETE RESTRICT",
       "CONSTRAINT fk_checkpoints_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES goals "
       "(id) ON DELETE RESTRICT",
       "CONSTRAINT fk_checkpoints_session_id_sessions FOREIGN KEY(session_id) REFERENCES "
       "sessions (id) ON DELETE RESTRICT"});
}

// sequence is unique within a root goal, not across the table: roots A and B may each have a
// sequence 1, but a second row (A, 1) is refused. Two writers that pick the same next number thus
// cannot both succeed, and the loser has to pick again. idempotency_key is optional here and has
// no unique constraint, unlike the one in idempotency_records.
std::string ContinuityEventsTable() {
  return Create(
      "continuity_events",
      {kId, kWorkspace, "root_goal_id VARCHAR(160) NOT NULL", "sequence INTEGER NOT NULL",
       "event_type VARCHAR(64) NOT NULL", "aggregate_type VARCHAR(64) NOT NULL",
       "aggregate_id VARCHAR(160) NOT NULL", "aggregate_version INTEGER NOT NULL",
       "payload JSON NOT NULL", "actor_id VARCHAR(255) NOT NULL", "idempotency_key VARCHAR(512)",
       "session_id VARCHAR(160)", "occurred_at VARCHAR(32) NOT NULL", kCreatedAt,
       "CONSTRAINT fk_continuity_events_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES "
       "goals (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_continuity_events_session_id_sessions FOREIGN KEY(session_id) REFERENCES "
       "sessions (id) ON DELETE RESTRICT",
       "CONSTRAINT uq_continuity_events_root_sequence UNIQUE (root_goal_id, sequence)"});
}

// Only the root goal is required; an event may stand without a goal or a session. resolved_at may
// be null, so a row can be written before there is anything to resolve, and no constraint ties it
// to status.
std::string DriftEventsTable() {
  return Create(
      "drift_events",
      {kId, kWorkspace, "root_goal_id VARCHAR(160) NOT NULL", "goal_id VARCHAR(160)",
       "session_id VARCHAR(160)", "kind VARCHAR(64) NOT NULL", "severity VARCHAR(32) NOT NULL",
       "status VARCHAR(32) NOT NULL", "payload JSON NOT NULL", "occurred_at VARCHAR(32) NOT NULL",
       kCreatedAt, "resolved_at VARCHAR(32)",
       "CONSTRAINT fk_drift_events_goal_id_goals FOREIGN KEY(goal_id) REFERENCES goals (id) ON "
       "DELETE RESTRICT",
       "CONSTRAINT fk_drift_events_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES goals "
       "(id) ON DELETE RESTRICT",
       "CONSTRAINT fk_drift_events_session_id_sessions FOREIGN KEY(session_id) REFERENCES "
       "sessions (id) ON DELETE RESTRICT"});
}

// One snapshot per goal and revision number, so writing revision 3 of a goal twice is refused.
// RESTRICT also means that a goal with stored revisions cannot be deleted before them.
std::string GoalRevisionsTable() {
  return Create("goal_revisions",
                {kId, kWorkspace, "goal_id VARCHAR(160) NOT NULL", "revision INTEGER NOT NULL",
                 "snapshot JSON NOT NULL", "session_id VARCHAR(160)", kCreatedAt,
                 "CONSTRAINT fk_goal_revisions_goal_id_goals FOREIGN KEY(goal_id) REFERENCES "
                 "goals (id) ON DELETE RESTRICT",
                 "CONSTRAINT fk_goal_revisions_session_id_sessions FOREIGN KEY(session_id) "
                 "REFERENCES sessions (id) ON DELETE RESTRICT",
                 "CONSTRAINT uq_goal_revisions_goal_revision UNIQUE (goal_id, revision)"});
}

// Follows the pattern of goal_revisions for memories. Rows here are themselves referred to by
// checkpoint_items and conflicts, which is why this table has to exist before those two.
std::string MemoryRevisionsTable() {
  return Create("memory_revisions",
                {kId, kWorkspace, "memory_id VARCHAR(160) NOT NULL", "revision INTEGER NOT NULL",
                 "snapshot JSON NOT NULL", "session_id VARCHAR(160)", kCreatedAt,
                 "CONSTRAINT fk_memory_revisions_memory_id_memories FOREIGN KEY(memory_id) "
                 "REFERENCES memories (id) ON DELETE RESTRICT",
                 "CONSTRAINT fk_memory_revisions_session_id_sessions FOREIGN KEY(session_id) "
                 "REFERENCES sessions (id) ON DELETE RESTRICT",
                 "CONSTRAINT uq_memory_revisions_memory_revision UNIQUE (memory_id, revision)"});
}

// The check demands exactly one of the two revision ids. With a memory revision and no goal
// revision the first half is true; with only a goal revision the second is; with both or neither,
// both halves are false and the row is refused. memory_id and goal_id are outside the check. An
// ordinal occurs once per checkpoint, while rank may be null or repeated. There is no workspace
// column, so that has to be found through the checkpoint.
std::string CheckpointItemsTable() {
  return Create(
      "checkpoint_items",
      {kId, "checkpoint_id VARCHAR(160) NOT NULL", "ordinal INTEGER NOT NULL", "rank INTEGER",
       "score FLOAT", "memory_id VARCHAR(160)", "memory_revision_id VARCHAR(160)",
       "goal_id VARCHAR(160)", "goal_revision_id VARCHAR(160)", "manifest JSON NOT NULL",
       kCreatedAt,
       "CONSTRAINT ck_checkpoint_items_exact_revision_kind CHECK ((memory_revision_id IS NOT NULL "
       "AND goal_revision_id IS NULL) OR (memory_revision_id IS NULL AND goal_revision_id IS NOT "
       "NULL))",
       "CONSTRAINT fk_checkpoint_items_checkpoint_id_checkpoints FOREIGN KEY(checkpoint_id) "
       "REFERENCES checkpoints (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_checkpoint_items_goal_id_goals FOREIGN KEY(goal_id) REFERENCES goals (id) "
       "ON DELETE RESTRICT",
       "CONSTRAINT fk_checkpoint_items_goal_revision_id_goal_revisions FOREIGN "
       "KEY(goal_revision_id) REFERENCES goal_revisions (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_checkpoint_items_memory_id_memories FOREIGN KEY(memory_id) REFERENCES "
       "memories (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_checkpoint_items_memory_revision_id_memory_revisions FOREIGN "
       "KEY(memory_revision_id) REFERENCES memory_revisions (id) ON DELETE RESTRICT",
       "CONSTRAINT uq_checkpoint_items_checkpoint_ordinal UNIQUE (checkpoint_id, ordinal)"});
}

// Both sides of a conflict name exact rows of memory_revisions, not memories, so a later change to
// a memory leaves the conflict pointing at the same two texts. Neither revision can be deleted
// while the conflict exists. The resolution columns may be null, which lets a row be stored before
// it is resolved. No unique key stops the same pair from being recorded twice.
std::string ConflictsTable() {
  return Create(
      "conflicts",
      {kId,
       kWorkspace,
       "root_goal_id VARCHAR(160) NOT NULL",
       "goal_id VARCHAR(160)",
       "canonical_key VARCHAR(512) NOT NULL",
       "kind VARCHAR(64) NOT NULL",
       "severity VARCHAR(32) NOT NULL",
       "incumbent_memory_revision_id VARCHAR(160) NOT NULL",
       "challenger_memory_revision_id VARCHAR(160) NOT NULL",
       "status VARCHAR(64) NOT NULL",
       "version INTEGER NOT NULL",
       "resolution JSON",
       "resolved_session_id VARCHAR(160)",
       kCreatedAt,
       "resolved_at VARCHAR(32)",
       "CONSTRAINT fk_conflicts_challenger_revision FOREIGN KEY(challenger_memory_revision_id) "
       "REFERENCES memory_revisions (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_conflicts_goal_id_goals FOREIGN KEY(goal_id) REFERENCES goals (id) ON "
       "DELETE RESTRICT",
       "CONSTRAINT fk_conflicts_incumbent_revision FOREIGN KEY(incumbent_memory_revision_id) "
       "REFERENCES memory_revisions (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_conflicts_resolved_session_id_sessions FOREIGN KEY(resolved_session_id) "
       "REFERENCES sessions (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_conflicts_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES goals "
       "(id) ON DELETE RESTRICT"});
}

// Columns and keys of sessions.
constexpr std::string_view kSessionsRoot = "root_goal_id VARCHAR(160)";
// Nullable, since a session need not have a parent and RebuildSessions fills existing rows with
// NULL.
constexpr std::string_view kSessionsParent = "parent_session_id VARCHAR(160)";
constexpr std::string_view kSessionsActor = "actor_id VARCHAR(255)";
constexpr std::string_view kSessionsStatus = "status VARCHAR(64) NOT NULL";
// The default lets inserts that do not name the column still succeed, and it equals the value
// RebuildSessions gives to rows copied from the first form.
constexpr std::string_view kSessionsVersion = "version INTEGER NOT NULL DEFAULT 1";
constexpr std::string_view kSessionsPolicyRevision =
    "rsi_policy_revision INTEGER NOT NULL DEFAULT 1";
constexpr std::string_view kSessionsContext = "context JSON NOT NULL";
constexpr std::string_view kSessionsStarted = "started_at VARCHAR(32) NOT NULL";
constexpr std::string_view kSessionsEnded = "ended_at VARCHAR(32)";
// The constraint names the table sessions as its owner even when the text is used for the
// temporary table, so the name is already right after the rename.
constexpr std::string_view kSessionsRootKey =
    "CONSTRAINT fk_sessions_root_goal_id_goals FOREIGN KEY(root_goal_id) REFERENCES goals (id) "
    "ON DELETE RESTRICT";
// Refers to sessions by its final name. While the temporary table is being filled, the key points
// at the old table; after the drop and rename it points at the table itself.
constexpr std::string_view kSessionsParentKey =
    "CONSTRAINT fk_sessions_parent_session_id_sessions FOREIGN KEY(parent_session_id) "
    "REFERENCES sessions (id) ON DELETE RESTRICT";

// Columns of session_rsi_policy_revisions.
constexpr std::string_view kPolicyHead[] = {
    kId,
    kWorkspace,
    "session_id VARCHAR(160) NOT NULL",
    "actor_id VARCHAR(255) NOT NULL",
    "revision INTEGER NOT NULL",
    "root_goal_id VARCHAR(160)",
    "expected_session_version INTEGER NOT NULL",
    "expected_stream_version INTEGER",
};
// Kept apart because PolicyTable can leave these three out. They are NOT NULL without a default,
// so rows copied from the older form must be given values for them.
constexpr std::string_view kPolicyExecution[] = {
    "receipt_schema_version INTEGER NOT NULL",
    "execution JSON NOT NULL",
    "execution_policy_hash VARCHAR(64) NOT NULL",
};
// The previous_ columns may be null, which leaves room for a first revision with nothing before
// it.
constexpr std::string_view kPolicyTail[] = {
    "mode VARCHAR(32) NOT NULL",
    "behavior JSON NOT NULL",
    "budget JSON NOT NULL",
    "behavior_policy_hash VARCHAR(64) NOT NULL",
    "budget_policy_hash VARCHAR(64) NOT NULL",
    "content_hash VARCHAR(64) NOT NULL",
    "previous_revision INTEGER",
    "previous_content_hash VARCHAR(64)",
    "runtime_guard_digest VARCHAR(64) NOT NULL",
    "runtime_generation INTEGER NOT NULL",
    "runtime_lease_id VARCHAR(160) NOT NULL",
    "runtime_policy_authority_digest VARCHAR(64) NOT NULL",
    "admission_hash VARCHAR(64) NOT NULL",
    "runtime_guard_source VARCHAR(64) NOT NULL",
    "runtime_guard_observed_at VARCHAR(32) NOT NULL",
    kCreatedAt,
};
// Table constraints stand in an array of their own so that they can be added after the last
// column, where SQLite's grammar expects them. The unique key allows each revision number once per
// session.
constexpr std::string_view kPolicyKeys[] = {
    "CONSTRAINT fk_session_rsi_policy_revisions_root_goal_id_goals FOREIGN KEY(root_goal_id) "
    "REFERENCES goals (id) ON DELETE RESTRICT",
    "CONSTRAINT fk_session_rsi_policy_revisions_session_id_sessions FOREIGN KEY(session_id) "
    "REFERENCES sessions (id) ON DELETE RESTRICT",
    "CONSTRAINT uq_session_rsi_policy_revisions_session_revision UNIQUE (session_id, revision)",
};

// Columns and keys of session_context_links.
constexpr std::string_view kLinkColumns[] = {
    kWorkspace,
    "owner_actor_id VARCHAR(255) NOT NULL",
    "side_session_id VARCHAR(160) NOT NULL",
    "parent_session_id VARCHAR(160) NOT NULL",
    "version INTEGER NOT NULL",
    "status VARCHAR(32) NOT NULL",
    kCreatedAt,
    "PRIMARY KEY (workspace, side_session_id)",
};
// Separate because ContextLinksTable can omit it. MultipleSideContextStatements drops this
// constraint by name on PostgreSQL, so the two spellings must agree.
constexpr std::string_view kLinkUniqueParent =
    "CONSTRAINT uq_session_context_parent UNIQUE (workspace, parent_session_id)";
// A link cannot join a session to itself, its version starts at 1 or higher, and a status other
// than the two listed is refused, so a new status needs a change of constraint. The foreign keys
// use the pair (workspace, id), which forces both sessions into the workspace of the link; such a
// key needs a unique index over that pair in sessions. CASCADE removes the link along with either
// session, unlike the RESTRICT used by the older tables.
constexpr std::string_view kLinkChecks[] = {
    "CONSTRAINT ck_session_context_distinct CHECK (side_session_id <> parent_session_id)",
    "CONSTRAINT ck_session_context_version CHECK (version > 0)",
    "CONSTRAINT ck_session_context_status CHECK (status IN ('active','revoked'))",
    "CONSTRAINT fk_session_context_side FOREIGN KEY(workspace, side_session_id) REFERENCES "
    "sessions (workspace, id) ON DELETE CASCADE",
    "CONSTRAINT fk_session_context_parent FOREIGN KEY(workspace, parent_session_id) REFERENCES "
    "sessions (workspace, id) ON DELETE CASCADE",
};

// Gives the same text as Create, but from a vector, for tables whose lines are chosen at run time
// and so cannot be written as one braced list.
std::string CreateFrom(std::string_view name, const std::vector<std::string_view>& lines) {
  std::string out = "CREATE TABLE ";
  out += name;
  out += " (\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ",\n";
    out += lines[i];
  }
  out += "\n)";
  return out;
}

// Takes the array by reference so that its length N is deduced and cannot be passed wrongly. Only
// views are copied; the text they show lives in static literals.
template <size_t N>
void Add(std::vector<std::string_view>& lines, const std::string_view (&more)[N]) {
  lines.insert(lines.end(), more, more + N);
}

}  // namespace

// These name the table sessions and must run once a table of that name exists. RebuildSessions
// uses them again, because dropping the old table drops its indexes. The index on
// parent_session_id is not among them, as two of the three forms lack that column; ChildIndexes
// holds it.
const std::vector<std::string>& SessionsIndexes() {
  static const std::vector<std::string> statements = {
      "CREATE INDEX ix_sessions_root_goal_id ON sessions (root_goal_id)",
      "CREATE INDEX ix_sessions_workspace ON sessions (workspace)",
      "CREATE INDEX ix_sessions_workspace_root_started ON sessions (workspace, root_goal_id, "
      "started_at)",
  };
  return statements;
}

// The name is a parameter so that a rebuild can create the same table under a temporary name. The
// forms grow from 10 columns to 12 with the two revision counters and to 13 with the parent, and
// they must keep step with what ColumnsAt reports for sessions.
std::string SessionsTable(std::string_view name, SessionsForm form) {
  switch (form) {
    case SessionsForm::kInitial:
      return Create(
          name, {kId, kWorkspace, kSessionsRoot, kSessionsActor, kSessionsStatus, kSessionsContext,
                 kSessionsStarted, kSessionsEnded, kCreatedAt, kUpdatedAt, kSessionsRootKey});
    case SessionsForm::kWithoutParent:
      return Create(
          name, {kId, kWorkspace, kSessionsRoot, kSessionsActor, kSessionsStatus, kSessionsVersion,
                 kSessionsPolicyRevision, kSessionsContext, kSessionsStarted, kSessionsEnded,
                 kCreatedAt, kUpdatedAt, kSessionsRootKey});
    // Leaves the switch for the return below, so the function also returns a value after the last
    // case.
    case SessionsForm::kWithParent:
      break;
  }
  return Create(name,
                {kId, kWorkspace, kSessionsRoot, kSessionsParent, kSessionsActor, kSessionsStatus,
                 kSessionsVersion, kSessionsPolicyRevision, kSessionsContext, kSessionsStarted,
                 kSessionsEnded, kCreatedAt, kUpdatedAt, kSessionsRootKey, kSessionsParentKey});
}

// Available on its own as well as within InitialSchema, so the table and its indexes can be
// created without the rest. The table comes first because the indexes need it.
const std::vector<std::string>& IdempotencyRecordsStatements() {
  static const std::vector<std::string> statements{
      IdempotencyRecordsTable(),
      "CREATE INDEX ix_idempotency_records_workspace ON idempotency_records (workspace)",
      "CREATE INDEX ix_idempotency_records_workspace_created ON idempotency_records (workspace, "
      "created_at)",
  };
  return statements;
}

// The full first schema, 13 tables with their indexes, built once by the lambda and then shared. A
// table follows the ones its foreign keys name, because PostgreSQL refuses a reference to a table
// that does not exist yet. Later changes belong in the migration statements further down: altering
// a column here would change what the oldest revision means and break its agreement with
// ColumnsAt.
const std::vector<std::string>& InitialSchema() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> s;
    // First, since it refers only to itself and most of the later tables refer to it.
    s.push_back(GoalsTable());
    Append(s, {
                  "CREATE INDEX ix_goals_created_session_id ON goals (created_session_id)",
                  "CREATE INDEX ix_goals_owner_id ON goals (owner_id)",
                  "CREATE INDEX ix_goals_parent_goal_id ON goals (parent_goal_id)",
                  "CREATE INDEX ix_goals_root_goal_id ON goals (root_goal_id)",
                  "CREATE INDEX ix_goals_workspace ON goals (workspace)",
                  "CREATE INDEX ix_goals_workspace_parent ON goals (workspace, parent_goal_id)",
                  "CREATE INDEX ix_goals_workspace_root_status ON goals (workspace, root_goal_id, "
                  "status)",
              });
    Append(s, IdempotencyRecordsStatements());
    s.push_back(SchemaMetadataTable());
    s.push_back(GoalMembershipsTable());
    Append(s, {
                  "CREATE INDEX ix_goal_memberships_goal_id ON goal_memberships (goal_id)",
                  "CREATE INDEX ix_goal_memberships_workspace ON goal_memberships (workspace)",
                  "CREATE INDEX ix_goal_memberships_workspace_member ON goal_memberships "
                  "(workspace, member_id)",
              });
    s.push_back(MemoriesTable());
    Append(s, {
                  "CREATE INDEX ix_memories_canonical ON memories (workspace, canonical_key, "
                  "canonical_value_hash)",
                  "CREATE INDEX ix_memories_current ON memories (workspace, root_goal_id, "
                  "superseded_by)",
                  "CREATE INDEX ix_memories_goal_id ON memories (goal_id)",
                  "CREATE INDEX ix_memories_owner_id ON memories (owner_id)",
                  "CREATE INDEX ix_memories_root_goal_id ON memories (root_goal_id)",
                  "CREATE INDEX ix_memories_superseded_by ON memories (superseded_by)",
                  "CREATE INDEX ix_memories_workspace ON memories (workspace)",
                  "CREATE INDEX ix_memories_workspace_root_status ON memories (workspace, "
                  "root_goal_id, status)",
              });
    // The form without version, rsi_policy_revision and parent_session_id, as those columns arrive
    // with later revisions. It has to precede checkpoints, the event tables and the revision
    // tables, which refer to sessions.
    s.push_back(SessionsTable("sessions", SessionsForm::kInitial));
    Append(s, SessionsIndexes());
    s.push_back(CheckpointsTable());
    Append(s, {
                  "CREATE INDEX ix_checkpoints_root_goal_id ON checkpoints (root_goal_id)",
                  "CREATE INDEX ix_checkpoints_session ON checkpoints (session_id)",
                  "CREATE INDEX ix_checkpoints_workspace ON checkpoints (workspace)",
                  "CREATE INDEX ix_checkpoints_workspace_root_created ON checkpoints (workspace, "
                  "root_goal_id, created_at)",
              });
    s.push_back(ContinuityEventsTable());
    Append(s, {
                  "CREATE INDEX ix_continuity_events_aggregate_id ON continuity_events "
                  "(aggregate_id)",
                  "CREATE INDEX ix_continuity_events_root_goal_id ON continuity_events "
                  "(root_goal_id)",
                  "CREATE INDEX ix_continuity_events_workspace ON continuity_events (workspace)",
                  "CREATE INDEX ix_continuity_events_workspace_root_sequence ON continuity_events "
                  "(workspace, root_goal_id, sequence)",
              });
    s.push_back(DriftEventsTable());
    Append(s, {
                  "CREATE INDEX ix_drift_events_goal_id ON drift_events (goal_id)",
                  "CREATE INDEX ix_drift_events_root_goal_id ON drift_events (root_goal_id)",
                  "CREATE INDEX ix_drift_events_workspace ON drift_events (workspace)",
                  "CREATE INDEX ix_drift_events_workspace_root_occurred ON drift_events "
                  "(workspace, root_goal_id, occurred_at)",
              });
    s.push_back(GoalRevisionsTable());
    Append(s, {
                  "CREATE INDEX ix_goal_revisions_goal_id ON goal_revisions (goal_id)",
                  "CREATE INDEX ix_goal_revisions_workspace ON goal_revisions (workspace)",
                  "CREATE INDEX ix_goal_revisions_workspace_goal ON goal_revisions (workspace, "
                  "goal_id)",
              });
    s.push_back(MemoryRevisionsTable());
    Append(s, {
                  "CREATE INDEX ix_memory_revisions_memory_id ON memory_revisions (memory_id)",
                  "CREATE INDEX ix_memory_revisions_workspace ON memory_revisions (workspace)",
                  "CREATE INDEX ix_memory_revisions_workspace_memory ON memory_revisions "
                  "(workspace, memory_id)",
              });
    // Needs checkpoints, memories and both revision tables, so it can only come near the end.
    s.push_back(CheckpointItemsTable());
    Append(s, {
                  "CREATE INDEX ix_checkpoint_items_checkpoint_id ON checkpoint_items "
                  "(checkpoint_id)",
                  "CREATE INDEX ix_checkpoint_items_checkpoint_rank ON checkpoint_items "
                  "(checkpoint_id, rank)",
                  "CREATE INDEX ix_checkpoint_items_goal_revision ON checkpoint_items "
                  "(goal_revision_id)",
                  "CREATE INDEX ix_checkpoint_items_memory_revision ON checkpoint_items "
                  "(memory_revision_id)",
              });
    s.push_back(ConflictsTable());
    Append(s, {
                  "CREATE INDEX ix_conflicts_canonical_key ON conflicts (canonical_key)",
                  "CREATE INDEX ix_conflicts_challenger_revision ON conflicts "
                  "(challenger_memory_revision_id)",
                  "CREATE INDEX ix_conflicts_goal_id ON conflicts (goal_id)",
                  "CREATE INDEX ix_conflicts_incumbent_revision ON conflicts "
                  "(incumbent_memory_revision_id)",
                  "CREATE INDEX ix_conflicts_root_goal_id ON conflicts (root_goal_id)",
                  "CREATE INDEX ix_conflicts_workspace ON conflicts (workspace)",
                  "CREATE INDEX ix_conflicts_workspace_root_status ON conflicts (workspace, "
                  "root_goal_id, status)",
              });
    return s;
  }();
  return statements;
}

// Puts the execution columns between the head and the tail: 8 + 16 columns without them, 8 + 3 +
// 16 = 27 with them. The constraint names do not depend on the table name, so a table built under
// a temporary name carries the final ones after its rename.
std::string PolicyTable(std::string_view name, bool with_execution) {
  std::vector<std::string_view> lines;
  Add(lines, kPolicyHead);
  if (with_execution) Add(lines, kPolicyExecution);
  Add(lines, kPolicyTail);
  Add(lines, kPolicyKeys);
  return CreateFrom(name, lines);
}

// Bound to the final table name, so in a rebuild they run after the rename. The index names are
// free again by then, because the drop of the old table removed the earlier indexes.
const std::vector<std::string>& PolicyIndexes() {
  static const std::vector<std::string> statements = {
      "CREATE INDEX ix_session_rsi_policy_revisions_workspace ON session_rsi_policy_revisions "
      "(workspace)",
      "CREATE INDEX ix_session_rsi_policy_revisions_session_id ON session_rsi_policy_revisions "
      "(session_id)",
      "CREATE INDEX ix_session_rsi_policy_revisions_root_goal_id ON session_rsi_policy_revisions "
      "(root_goal_id)",
      "CREATE INDEX ix_session_rsi_policy_revisions_workspace_session ON "
      "session_rsi_policy_revisions (workspace, session_id)",
  };
  return statements;
}

// A nonce can be recorded once per authority digest. Workspace and session are not in the unique
// key, so a nonce used in one session is also refused in another under the same digest; the insert
// itself is the test for reuse.
std::string GuardUsesTable() {
  return Create(
      "session_rsi_policy_guard_uses",
      {kId, kWorkspace, "session_id VARCHAR(160) NOT NULL",
       "runtime_policy_authority_digest VARCHAR(64) NOT NULL", "nonce VARCHAR(160) NOT NULL",
       "runtime_guard_digest VARCHAR(64) NOT NULL", "consumed_at VARCHAR(32) NOT NULL",
       "CONSTRAINT fk_session_rsi_policy_guard_uses_session_id_sessions FOREIGN "
       "KEY(session_id) REFERENCES sessions (id) ON DELETE RESTRICT",
       "CONSTRAINT uq_session_rsi_policy_guard_uses_authority_nonce UNIQUE "
       "(runtime_policy_authority_digest, nonce)"});
}

const std::vector<std::string>& GuardUsesIndexes() {
  static const std::vector<std::string> statements = {
      "CREATE INDEX ix_session_rsi_policy_guard_uses_workspace ON session_rsi_policy_guard_uses "
      "(workspace)",
      "CREATE INDEX ix_session_rsi_policy_guard_uses_session_id ON session_rsi_policy_guard_uses "
      "(session_id)",
      "CREATE INDEX ix_session_rsi_policy_guard_uses_workspace_session ON "
      "session_rsi_policy_guard_uses (workspace, session_id)",
  };
  return statements;
}

// A child session can be admitted once, while one parent may have many children. The policy
// revisions and hashes of both sides are stored as plain values with no foreign key to the policy
// table, so the database does not check that they match a stored policy.
std::string ChildAdmissionsTable() {
  return Create(
      "session_child_admissions",
      {kId,
       kWorkspace,
       "parent_session_id VARCHAR(160) NOT NULL",
       "child_session_id VARCHAR(160) NOT NULL",
       "root_goal_id VARCHAR(160) NOT NULL",
       "parent_policy_revision INTEGER NOT NULL",
       "parent_policy_content_hash VARCHAR(64) NOT NULL",
       "parent_policy_admission_hash VARCHAR(64) NOT NULL",
       "child_policy_revision INTEGER NOT NULL",
       "child_policy_content_hash VARCHAR(64) NOT NULL",
       "child_policy_admission_hash VARCHAR(64) NOT NULL",
       "runtime_generation INTEGER NOT NULL",
       "runtime_lease_id VARCHAR(160) NOT NULL",
       "runtime_policy_authority_digest VARCHAR(64) NOT NULL",
       "admission_guard_digest VARCHAR(64) NOT NULL",
       "admitted_at VARCHAR(32) NOT NULL",
       "CONSTRAINT fk_session_child_admissions_parent FOREIGN KEY(parent_session_id) REFERENCES "
       "sessions (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_session_child_admissions_child FOREIGN KEY(child_session_id) REFERENCES "
       "sessions (id) ON DELETE RESTRICT",
       "CONSTRAINT fk_session_child_admissions_root FOREIGN KEY(root_goal_id) REFERENCES goals "
       "(id) ON DELETE RESTRICT",
       "CONSTRAINT uq_session_child_admissions_child UNIQUE (child_session_id)"});
}

// The first index is on sessions, not on the admissions table, and needs the column that
// RebuildSessions(true) adds. It must also run after that rebuild, which restores only the indexes
// in SessionsIndexes.
const std::vector<std::string>& ChildIndexes() {
  static const std::vector<std::string> statements = {
      "CREATE INDEX ix_sessions_parent_session_id ON sessions (parent_session_id)",
      "CREATE INDEX ix_session_child_admissions_workspace ON session_child_admissions "
      "(workspace)",
      "CREATE INDEX ix_session_child_admissions_parent_session_id ON session_child_admissions "
      "(parent_session_id)",
      "CREATE INDEX ix_session_child_admissions_child_session_id ON session_child_admissions "
      "(child_session_id)",
      "CREATE INDEX ix_session_child_admissions_root_goal_id ON session_child_admissions "
      "(root_goal_id)",
      "CREATE INDEX ix_session_child_admissions_workspace_parent ON session_child_admissions "
      "(workspace, parent_session_id)",
      "CREATE INDEX ix_session_child_admissions_workspace_root ON session_child_admissions "
      "(workspace, root_goal_id)",
  };
  return statements;
}

// With unique_parent set, a parent session can have one side session per workspace; without it,
// any number. In both cases a side session has at most one link, since (workspace,
// side_session_id) is the primary key.
std::string ContextLinksTable(std::string_view name, bool unique_parent) {
  std::vector<std::string_view> lines;
  Add(lines, kLinkColumns);
  if (unique_parent) lines.push_back(kLinkUniqueParent);
  Add(lines, kLinkChecks);
  return CreateFrom(name, lines);
}

// One row per session, so a new capture overwrites the last and revision is a counter on that row
// rather than a history. Zero is allowed for the revision, generation and ordinal columns, unlike
// the version of a context link. The source columns are required even when captured_at is null, so
// a row without a capture still needs values for them. source_turn_ordinal is BIGINT because
// INTEGER has only 32 bits on PostgreSQL. Deleting the session deletes the row.
std::string WorkingContextTable() {
  return Create(
      "session_working_context",
      {kWorkspace, "session_id VARCHAR(160) NOT NULL", "owner_actor_id VARCHAR(255) NOT NULL",
       "revision INTEGER NOT NULL", "policy_revision INTEGER NOT NULL",
       "capture_enabled BOOLEAN NOT NULL", "payload TEXT NOT NULL",
       "content_hash VARCHAR(64) NOT NULL", "source_segment_id VARCHAR(160) NOT NULL",
       "source_generation INTEGER NOT NULL", "source_turn_id VARCHAR(160) NOT NULL",
       "source_turn_ordinal BIGINT NOT NULL", "public_result_digest VARCHAR(64) NOT NULL",
       "captured_at VARCHAR(32)", "PRIMARY KEY (workspace, session_id)",
       "CONSTRAINT ck_working_context_revision CHECK (revision >= 0 AND policy_revision >= 0)",
       "CONSTRAINT ck_working_context_source CHECK (source_generation >= 0 AND "
       "source_turn_ordinal >= 0)",
       "CONSTRAINT fk_working_context_session FOREIGN KEY(workspace, session_id) REFERENCES "
       "sessions (workspace, id) ON DELETE CASCADE"});
}

// Moves sessions one form forward, and the two variants are made for different starting points.
// The false variant reads the first form, which has no counters; the true variant reads version
// and rsi_policy_revision, so it fails on a table that has not been through the false one. Running
// the false variant on a later table would reset both counters to 1 and lose the parent column.
// The statements depend on each other, so a run that stops halfway without a transaction can leave
// the temporary table behind.
std::vector<std::string> RebuildSessions(bool with_parent) {
  std::vector<std::string> s;
  if (with_parent) {
    s.push_back(SessionsTable("_go_migrate_sessions", SessionsForm::kWithParent));
    // Copies the counters as they are and sets the parent to NULL for each existing session. Both
    // column lists are written out, so the position of the new column in the table does not
    // matter.
    s.push_back(
        "INSERT INTO _go_migrate_sessions (id, workspace, root_goal_id, parent_session_id, "
        "actor_id, status, version, rsi_policy_revision, context, started_at, ended_at, "
        "created_at, updated_at)\nSELECT id, workspace, root_goal_id, NULL, actor_id, status, "
        "version, rsi_policy_revision, context, started_at, ended_at, created_at, updated_at "
        "FROM sessions");
  } else {
    s.push_back(SessionsTable("_go_migrate_sessions", SessionsForm::kWithoutParent));
    // The two literals 1 fill version and rsi_policy_revision, which the source table lacks.
    s.push_back(
        "INSERT INTO _go_migrate_sessions (id, workspace, root_goal_id, actor_id, status, "
        "version, rsi_policy_revision, context, started_at, ended_at, created_at, updated_at)\n"
        "SELECT id, workspace, root_goal_id, actor_id, status, 1, 1, context, started_at, "
        "ended_at, created_at, updated_at FROM sessions");
  }
  // Only after the copy, as the rows exist nowhere else. Tables such as checkpoints hold RESTRICT
  // keys on sessions, so with foreign keys enforced this drop can be refused while their rows
  // remain.
  s.push_back("DROP TABLE sessions");
  s.push_back("ALTER TABLE _go_migrate_sessions RENAME TO sessions");
  // Last, because the indexes name sessions and reuse the index names that the dropped table held.
  Append(s, SessionsIndexes());
  return s;
}

// Adds the three execution columns by building a new table, where PolicyExecutionPostgres alters
// the table in place. Of the statements returned, only the INSERT at index 1 takes parameters.
std::vector<std::string> RebuildPolicyExecution() {
  std::vector<std::string> s;
  s.push_back(PolicyTable("_go_migrate_session_rsi_policy_revisions", true));
  // Takes four parameters in this order: execution for mode 'base', execution for other modes,
  // hash for 'base', hash for other modes. A row with mode 'base' gets the first and third, any
  // other row the second and fourth, so each hash must belong to the execution text of its own
  // mode. The literal 1 becomes receipt_schema_version for the copied rows.
  s.push_back(
      "INSERT INTO _go_migrate_session_rsi_policy_revisions (id, workspace, session_id, "
      "actor_id, revision, root_goal_id, expected_session_version, expected_stream_version, "
      "receipt_schema_version, execution, execution_policy_hash, mode, behavior, budget, "
      "behavior_policy_hash, budget_policy_hash, content_hash, previous_revision, "
      "previous_content_hash, runtime_guard_digest, runtime_generation, runtime_lease_id, "
      "runtime_policy_authority_digest, admission_hash, runtime_guard_source, "
      "runtime_guard_observed_at, created_at)\nSELECT id, workspace, session_id, actor_id, "
      "revision, root_goal_id, expected_session_version, expected_stream_version, 1, CASE WHEN "
      "mode = 'base' THEN ? ELSE ? END, CASE WHEN mode = 'base' THEN ? ELSE ? END, mode, "
      "behavior, budget, behavior_policy_hash, budget_policy_hash, content_hash, "
      "previous_revision, previous_content_hash, runtime_guard_digest, runtime_generation, "
      "runtime_lease_id, runtime_policy_authority_digest, admission_hash, runtime_guard_source, "
      "runtime_guard_observed_at, created_at FROM session_rsi_policy_revisions");
  // No foreign key in these tables points at session_rsi_policy_revisions, so this drop is not
  // held back by other rows.
  s.push_back("DROP TABLE session_rsi_policy_revisions");
  s.push_back(
      "ALTER TABLE _go_migrate_session_rsi_policy_revisions RENAME TO "
      "session_rsi_policy_revisions");
  Append(s, PolicyIndexes());
  return s;
}

// Works in three stages because PostgreSQL refuses a new NOT NULL column without a default on a
// table that has rows: add the columns as nullable, fill each row, then set NOT NULL. The UPDATE,
// at index 3, takes the same four parameters in the same order as the rebuild. Its casts are
// needed because PostgreSQL does not assign a text expression to a JSON column by itself. The new
// columns land at the end of the table, not in the middle as in the rebuild, so queries should
// name columns. Existing indexes survive and are not created again.
std::vector<std::string> PolicyExecutionPostgres() {
  return {
      "ALTER TABLE session_rsi_policy_revisions ADD COLUMN receipt_schema_version INTEGER",
      "ALTER TABLE session_rsi_policy_revisions ADD COLUMN execution JSON",
      "ALTER TABLE session_rsi_policy_revisions ADD COLUMN execution_policy_hash VARCHAR(64)",
      "UPDATE session_rsi_policy_revisions SET receipt_schema_version = 1,\nexecution = CASE "
      "WHEN mode = 'base' THEN CAST(? AS JSON) ELSE CAST(? AS JSON) END,\n"
      "execution_policy_hash = CASE WHEN mode = 'base' THEN ? ELSE ? END",
      "ALTER TABLE session_rsi_policy_revisions ALTER COLUMN receipt_schema_version SET NOT NULL",
      "ALTER TABLE session_rsi_policy_revisions ALTER COLUMN execution SET NOT NULL",
      "ALTER TABLE session_rsi_policy_revisions ALTER COLUMN execution_policy_hash SET NOT NULL",
  };
}

// Lets one parent session have several side sessions by removing the unique key on the parent. The
// columns stay the same, which is why ColumnsAt has no step for this change.
std::vector<std::string> MultipleSideContextStatements(Dialect dialect) {
  // Takes over lookups by parent, which the index behind the unique constraint had served until
  // then.
  constexpr std::string_view kParentIndex =
      "CREATE INDEX ix_session_context_parent ON "
      "session_context_links(workspace,parent_session_id)";
  // PostgreSQL can drop a constraint by name, so two statements are enough and the rows stay where
  // they are.
  if (dialect == Dialect::kPostgreSQL) {
    return {"ALTER TABLE session_context_links DROP CONSTRAINT uq_session_context_parent",
            std::string(kParentIndex)};
  }
  // For other dialects the table is rebuilt without the constraint, and all seven columns are
  // copied unchanged. The index comes last: it names session_context_links, and if it were created
  // before the drop it would sit on the old table and vanish with it.
  return {
      ContextLinksTable("session_context_links_multiple", false),
      "INSERT INTO session_context_links_multiple(workspace,owner_actor_id,side_session_id,"
      "parent_session_id,version,status,created_at) SELECT workspace,owner_actor_id,"
      "side_session_id,parent_session_id,version,status,created_at FROM session_context_links",
      "DROP TABLE session_context_links",
      "ALTER TABLE session_context_links_multiple RENAME TO session_context_links",
      std::string(kParentIndex),
  };
}

}  // namespace darovidiz::migrations
