#include "service/context_rows.h"

namespace darovidiz::service {

namespace sql = platform::sql;

namespace {

const sql::Statement kCountConflicts(
    "SELECT COUNT(*) FROM session_context_links WHERE workspace=? AND (side_session_id IN (?,?) "
    "OR parent_session_id=?)");
const sql::Statement kInsertLink(
    "INSERT INTO session_context_links(workspace,owner_actor_id,side_session_id,"
    "parent_session_id,version,status,created_at) VALUES(?,?,?,?,1,'active',?)");
const sql::Statement kCountActive(
    "SELECT COUNT(*) FROM session_context_links WHERE workspace=? AND side_session_id=? AND "
    "parent_session_id=? AND owner_actor_id=? AND status='active'");
const sql::Statement kAdvisoryLock("SELECT pg_advisory_xact_lock(?)");

errors::Result<int64_t> Count(store::Tx& tx, const sql::Statement& s,
                              std::initializer_list<sql::Param> args) {
  sql::Row r = tx.QueryRow(s, args);
  int64_t n = 0;
  DZ_TRY(r.Scan(&n));
  return n;
}

}  // namespace

errors::Result<int64_t> CountConflictingLinks(store::Tx& tx, std::string_view workspace_id,
                                              std::string_view main_session_id,
                                              std::string_view side_session_id) {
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

errors::Result<int64_t> CountActiveLinks(store::Tx& tx, std::string_view workspace_id,
                                         std::string_view side_session_id,
                                         std::string_view main_session_id,
                                         std::string_view owner_actor_id) {
  return Count(tx, kCountActive, {workspace_id, side_session_id, main_session_id, owner_actor_id});
}

errors::Status AdvisoryLock(store::Tx& tx, int64_t key) {
  sql::Row r = tx.QueryRow(kAdvisoryLock, {key});
  DZ_TRY(r.Err());
  return {};
}

}  // namespace darovidiz::service
