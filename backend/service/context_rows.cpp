/*
 * Stores and looks up side-to-parent session links and per-session working context, and picks
 * shared memory ids, by binding arguments to fixed SQL statements. Each function runs on the
 * caller's store::Tx and none of them commits, so results and writes stand or fall with that
 * transaction. Database errors pass up through the returned Result or Status. The insert does not
 * look for conflicting links itself; a caller that needs that check counts them first in the same
 * transaction.
 */
#include "service/context_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace sql = platform::sql;

namespace {

// Keeps links one level deep when the count must be 0. With B already a side of A, linking C to A
// counts 0, linking C to B counts 1 because B is a side, and linking A to D counts 1 because A is
// a parent. Status is not filtered, so links that are no longer active count too.
const sql::Statement kCountConflicts(
    "SELECT COUNT(*) FROM session_context_links WHERE workspace=? AND (side_session_id IN (?,?) "
    "OR parent_session_id=?)");
const sql::Statement kInsertLink(
    "INSERT INTO session_context_links(workspace,owner_actor_id,side_session_id,"
    "parent_session_id,version,status,created_at) VALUES(?,?,?,?,1,'active',?)");
const sql::Statement kCountActive(
    "SELECT COUNT(*) FROM session_context_links WHERE workspace=? AND side_session_id=? AND "
    "parent_session_id=? AND owner_actor_id=? AND status='active'");
// PostgreSQL only. The lock is held until the transaction commits or rolls back, so there is no
// matching unlock.
const sql::Statement kAdvisoryLock("SELECT pg_advisory_xact_lock(?)");
const sql::Statement kFindLink(
    "SELECT parent_session_id, owner_actor_id, version, status FROM session_context_links WHERE "
    "workspace=? AND side_session_id=?");
// CASE turns the flag into 0 or 1, so it scans as an integer whichever way the database stores
// booleans.
const sql::Statement kFindWorkingContext(
    "SELECT owner_actor_id, revision, policy_revision, CASE WHEN capture_enabled THEN 1 ELSE 0 "
    "END, payload, content_hash, source_segment_id, source_generation, source_turn_id, "
    "source_turn_ordinal, public_result_digest, captured_at FROM session_working_context WHERE "
    "workspace=? AND session_id=?");
// On an existing row owner_actor_id is left out of the update, so the first writer's owner stays.
// The stored revision is replaced without being compared.
const sql::Statement kUpsertWorkingContext(
    "INSERT INTO session_working_context(workspace,session_id,owner_actor_id,revision,"
    "policy_revision,capture_enabled,payload,content_hash,source_segment_id,source_generation,"
    "source_turn_id,source_turn_ordinal,public_result_digest,captured_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT (workspace, session_id) DO UPDATE SET "
    "revision=excluded.revision, policy_revision=excluded.policy_revision, "
    "capture_enabled=excluded.capture_enabled, payload=excluded.payload, "
    "content_hash=excluded.content_hash, source_segment_id=excluded.source_segment_id, "
    "source_generation=excluded.source_generation, source_turn_id=excluded.source_turn_id, "
    "source_turn_ordinal=excluded.source_turn_ordinal, "
    "public_result_digest=excluded.public_result_digest, captured_at=excluded.captured_at");
// An open conflict hides every memory under its canonical key. The sort makes the limit
// repeatable: for ids a, b, c with different keys, an open conflict on b's key and limit 2, the
// result is a, c.
const sql::Statement kSharedCandidates(
    "SELECT m.id FROM memories m WHERE m.workspace=? AND m.root_goal_id=? AND "
    "m.visibility='shared' AND m.status='active' AND m.superseded_by IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM conflicts c WHERE c.workspace=m.workspace AND c.root_goal_id=m.root_goal_id "
    "AND c.canonical_key=m.canonical_key AND c.status='open') ORDER BY m.id LIMIT ?");

// COUNT(*) yields a row even when nothing matches, so zero is a normal result and a query failure
// surfaces from Scan.
errors::Result<int64_t> Count(store::Tx& tx, const sql::Statement& s,
                              std::initializer_list<sql::Param> args) {
  sql::Row r = tx.QueryRow(s, args);
  int64_t n = 0;
  DZ_TRY(r.Scan(&n));
  return n;
}

}  // namespace

errors::Result<std::optional<ContextLinkRow>> FindContextLink(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view side_session_id) {
  auto row = DZ_TRY(tx.QueryOptional(kFindLink, {workspace_id, side_session_id}));
  // No link is a successful empty optional, distinct from an error.
  if (!row) return std::optional<ContextLinkRow>();
  ContextLinkRow link;
  DZ_TRY(row->Scan(&link.parent_session_id, &link.owner_actor_id, &link.version, &link.status));
  return std::optional<ContextLinkRow>(std::move(link));
}

errors::Result<std::optional<WorkingContextColumns>> FindWorkingContext(
    store::Tx& tx, std::string_view workspace_id, std::string_view session_id) {
  auto row = DZ_TRY(tx.QueryOptional(kFindWorkingContext, {workspace_id, session_id}));
  if (!row) return std::optional<WorkingContextColumns>();
  WorkingContextColumns c;
  int64_t enabled = 0;
  // Targets are matched by position, so their order must follow the column list in
  // kFindWorkingContext.
  DZ_TRY(row->Scan(&c.owner_actor_id, &c.revision, &c.policy_revision, &enabled, &c.payload,
                   &c.content_hash, &c.source_segment_id, &c.source_generation, &c.source_turn_id,
                   &c.source_turn_ordinal, &c.public_result_digest, &c.captured_at));
  c.capture_enabled = enabled != 0;
  return std::optional<WorkingContextColumns>(std::move(c));
}

errors::Status UpsertWorkingContext(store::Tx& tx, std::string_view workspace_id,
                                    std::string_view session_id, const WorkingContextColumns& c) {
  // BoolArgument adapts the flag to the transaction's dialect; the values must stay in the
  // statement's column order.
  DZ_TRY(tx.Exec(kUpsertWorkingContext,
                 {workspace_id, session_id, c.owner_actor_id, c.revision, c.policy_revision,
                  BoolArgument(tx.Dialect(), c.capture_enabled), c.payload, c.content_hash,
                  c.source_segment_id, c.source_generation, c.source_turn_id, c.source_turn_ordinal,
                  c.public_result_digest, c.captured_at}));
  return {};
}

errors::Result<std::vector<std::string>> SharedMemoryCandidates(store::Tx& tx,
                                                                std::string_view workspace_id,
                                                                std::string_view root_goal_id,
                                                                int64_t limit) {
  return tx.QueryAll(kSharedCandidates, {workspace_id, root_goal_id, limit},
                     [](const sql::RowReader& r) -> errors::Result<std::string> {
                       std::string id;
                       DZ_TRY(r.Scan(&id));
                       return id;
                     });
}

errors::Result<int64_t> CountConflictingLinks(store::Tx& tx, std::string_view workspace_id,
                                              std::string_view main_session_id,
                                              std::string_view side_session_id) {
  // The side session is bound twice, once as a possible side and once as a possible parent.
  return Count(tx, kCountConflicts,
               {workspace_id, main_session_id, side_session_id, side_session_id});
}

errors::Status InsertContextLink(store::Tx& tx, std::string_view workspace_id,
                                 std::string_view owner_actor_id, std::string_view side_session_id,
                                 std::string_view main_session_id, std::string_view created_at) {
  DZ_TRY(tx.Exec(kInsertLink,
                 {workspace_id, owner_actor_id, side_session_id, main_session_id, created_at}));
  return {};
}

// Takes the side session before the main one, the reverse of CountConflictingLinks; all are string
// views, so the compiler will not catch a swap.
errors::Result<int64_t> CountActiveLinks(store::Tx& tx, std::string_view workspace_id,
                                         std::string_view side_session_id,
                                         std::string_view main_session_id,
                                         std::string_view owner_actor_id) {
  return Count(tx, kCountActive, {workspace_id, side_session_id, main_session_id, owner_actor_id});
}

errors::Status AdvisoryLock(store::Tx& tx, int64_t key) {
  sql::Row r = tx.QueryRow(kAdvisoryLock, {key});
  // The lock function returns no useful value, so only the error is checked and nothing is
  // scanned.
  DZ_TRY(r.Err());
  return {};
}

}  // namespace darovidiz::service
