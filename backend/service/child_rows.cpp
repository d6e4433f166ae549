/*
 * Keeps the SQL for child admission rows and for two touches on policy revisions, and runs it on
 * the transaction the caller passes in. Nothing here begins or ends a transaction, so a write
 * stands or falls with the rest of the caller's work. Values are bound and scanned by position, so
 * each statement's column list and the argument or scan list of its function must change together.
 * Database failures go back to the caller through DZ_TRY or the returned result.
 */
#include "service/child_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace sql = platform::sql;

namespace {

// The revision number is fixed in the text, so revisions 2 and above of the same session are left
// alone.
const sql::Statement kDeleteFirstRevision(
    "DELETE FROM session_rsi_policy_revisions WHERE workspace=? AND session_id=? AND revision=1");
// Sixteen columns against sixteen placeholders; InsertChildAdmissionRow binds its values in
// exactly this order, beginning with the row id and ending with the time.
const sql::Statement kInsertAdmission(
    "INSERT INTO session_child_admissions (id,workspace,parent_session_id,child_session_id,"
    "root_goal_id,parent_policy_revision,parent_policy_content_hash,parent_policy_admission_hash,"
    "child_policy_revision,child_policy_content_hash,child_policy_admission_hash,"
    "runtime_generation,runtime_lease_id,runtime_policy_authority_digest,admission_guard_digest,"
    "admitted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
const sql::Statement kSelectAdmission(
    "SELECT id FROM session_child_admissions WHERE workspace=? AND parent_session_id=? AND "
    "child_session_id=? AND root_goal_id=?");
// The column order differs from the insert: parent and child come before the workspace here. The
// scan in ListChildAdmissionRows follows this order, and several neighbours are texts, so a swap
// would not be caught by type.
const sql::Statement kListAdmissions(
    "SELECT\nparent_session_id, child_session_id, workspace, root_goal_id,\n"
    "parent_policy_revision, parent_policy_content_hash, parent_policy_admission_hash,\n"
    "child_policy_revision, child_policy_content_hash, child_policy_admission_hash,\n"
    "runtime_generation, runtime_lease_id, runtime_policy_authority_digest,\n"
    "admission_guard_digest, admitted_at\nFROM session_child_admissions\n"
    "WHERE workspace = ? AND parent_session_id = ? AND root_goal_id = ?\n"
    "ORDER BY admitted_at, child_session_id LIMIT ?");
const sql::Statement kSelectRuntimeBinding(
    "SELECT root_goal_id, runtime_generation, runtime_lease_id,\n"
    "runtime_policy_authority_digest, runtime_guard_digest\nFROM session_rsi_policy_revisions\n"
    "WHERE workspace = ? AND session_id = ? AND revision = ?");

}  // namespace

errors::Status DeleteFirstPolicyRevision(store::Tx& tx, std::string_view workspace_id,
                                         std::string_view session_id) {
  DZ_TRY(tx.Exec(kDeleteFirstRevision, {workspace_id, session_id}));
  return {};
}

errors::Status InsertChildAdmissionRow(store::Tx& tx, std::string_view id,
                                       const core::SessionChildRelationReceipt& r) {
  DZ_TRY(tx.Exec(
      kInsertAdmission,
      {id, r.workspace_id, r.parent_session_id, r.child_session_id, r.root_goal_id,
       r.parent_policy_revision, r.parent_policy_content_hash, r.parent_policy_admission_hash,
       r.child_policy_revision, r.child_policy_content_hash, r.child_policy_admission_hash,
       r.runtime_generation, r.runtime_lease_id, r.runtime_policy_authority_digest,
       r.admission_guard_digest, FormatRFC3339Micros(r.admitted_at)}));
  return {};
}

errors::Result<bool> ChildAdmissionExists(store::Tx& tx, std::string_view workspace_id,
                                          std::string_view parent_session_id,
                                          std::string_view child_session_id,
                                          std::string_view root_goal_id) {
  // Only the presence of a row counts, its id is not read. No row gives false, while a failed
  // query leaves as an error and is not taken for absence.
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(
      kSelectAdmission, {workspace_id, parent_session_id, child_session_id, root_goal_id}));
  return r.has_value();
}

errors::Result<std::vector<core::SessionChildRelationReceipt>> ListChildAdmissionRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view parent_session_id,
    std::string_view root_goal_id, int64_t limit) {
  return tx.QueryAll(
      kListAdmissions, {workspace_id, parent_session_id, root_goal_id, limit},
      [](const sql::RowReader& row) -> errors::Result<core::SessionChildRelationReceipt> {
        // schema_version is not among the selected columns, so it keeps the value a new receipt
        // starts with.
        core::SessionChildRelationReceipt r;
        std::string admitted;
        DZ_TRY(row.Scan(&r.parent_session_id, &r.child_session_id, &r.workspace_id, &r.root_goal_id,
                        &r.parent_policy_revision, &r.parent_policy_content_hash,
                        &r.parent_policy_admission_hash, &r.child_policy_revision,
                        &r.child_policy_content_hash, &r.child_policy_admission_hash,
                        &r.runtime_generation, &r.runtime_lease_id,
                        &r.runtime_policy_authority_digest, &r.admission_guard_digest, &admitted));
        // One unreadable time fails the whole query result; the row is not skipped.
        r.admitted_at = DZ_TRY(ParseTime(admitted));
        return r;
      });
}

errors::Result<PolicyRuntimeBindingRow> PolicyRuntimeBinding(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view session_id,
                                                             int64_t revision) {
  // QueryRow yields a row and no status of its own, so a missing revision comes out at the Scan
  // below, which must stay inside DZ_TRY.
  sql::Row r = tx.QueryRow(kSelectRuntimeBinding, {workspace_id, session_id, revision});
  PolicyRuntimeBindingRow b;
  DZ_TRY(r.Scan(&b.root_goal_id, &b.runtime_generation, &b.runtime_lease_id,
                &b.runtime_policy_authority_digest, &b.runtime_guard_digest));
  return b;
}

}  // namespace darovidiz::service
