/*
 * Reads and writes the rows for sessions, child admissions, policy revisions and guard uses inside
 * the caller's transaction, which is neither begun nor committed here. The statements at the top
 * pair by position with the argument lists and Scan calls below, so a column moved in one must
 * move in the other. Lookups through QueryOptional report a missing row as an empty or false
 * result, while those through QueryRow turn it into an error. A session row holds the number of
 * its policy revision, and that number with the workspace and session ids selects the matching
 * revision row.
 */
#include "service/session_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

const sql::Statement kSelectSession(
    "SELECT id,workspace,root_goal_id,parent_session_id,actor_id,status,version,"
    "rsi_policy_revision,context,started_at,ended_at,updated_at FROM sessions WHERE "
    "workspace=? AND id=?");
// Has no workspace condition, unlike the other session statements: an id used in one workspace
// counts as taken in all of them.
const sql::Statement kSelectSessionID("SELECT id FROM sessions WHERE id = ?");
// Of the 13 columns, four are fixed: status 'open', version 1, policy revision 1 and a NULL end
// time. That leaves nine arguments. The session names revision 1 from the start, but that
// revision's own row is written by a separate insert.
const sql::Statement kInsertSession(
    "INSERT INTO sessions (id,workspace,root_goal_id,parent_session_id,actor_id,status,"
    "version,rsi_policy_revision,context,started_at,ended_at,created_at,updated_at) VALUES "
    "(?,?,?,?,?,'open',1,1,?,?,NULL,?,?)");
// The IS NULL condition makes the root write-once. If a session is bound to goal A, a later bind
// to goal B matches no row and A stays.
const sql::Statement kBindSessionRoot(
    "UPDATE sessions SET root_goal_id = ?, updated_at = ? WHERE workspace = ? AND id = ? "
    "AND root_goal_id IS NULL");
// Moves only the revision number; version and updated_at keep their values.
const sql::Statement kSetPolicyRevision(
    "UPDATE sessions SET rsi_policy_revision = ? WHERE workspace = ? AND id = ?");
const sql::Statement kSelectChildAdmission(
    "SELECT parent_session_id,root_goal_id FROM session_child_admissions WHERE workspace=? AND "
    "child_session_id=?");
const sql::Statement kSelectPolicyID(
    "SELECT id FROM session_rsi_policy_revisions WHERE workspace=? AND session_id=? AND "
    "revision=?");
const sql::Statement kSelectPolicyBinding(
    "SELECT root_goal_id,runtime_generation,runtime_lease_id,admission_hash FROM "
    "session_rsi_policy_revisions WHERE workspace=? AND session_id=? AND revision=?");
const sql::Statement kSelectPolicyRoot(
    "SELECT root_goal_id FROM session_rsi_policy_revisions WHERE workspace=? AND session_id=? "
    "AND revision=?");
const sql::Statement kSelectPolicyContentHash(
    "SELECT content_hash FROM session_rsi_policy_revisions WHERE workspace=? AND session_id=? "
    "AND revision=?");
const sql::Statement kSelectPolicyAdmissionHash(
    "SELECT admission_hash FROM session_rsi_policy_revisions WHERE workspace=? AND "
    "session_id=? AND revision=?");
// The 21 columns stand in the order that ScanPolicyRevision reads them, which differs from the
// order of the insert below.
const sql::Statement kSelectPolicyRevision(
    "SELECT receipt_schema_version,revision,root_goal_id,expected_session_version,"
    "expected_stream_version,mode,behavior,budget,execution,behavior_policy_hash,"
    "budget_policy_hash,execution_policy_hash,content_hash,previous_revision,"
    "previous_content_hash,runtime_guard_digest,runtime_generation,runtime_lease_id,"
    "runtime_policy_authority_digest,admission_hash,created_at FROM "
    "session_rsi_policy_revisions WHERE workspace=? AND session_id=? AND revision=?");
// Names 27 columns but takes 26 arguments, because receipt_schema_version is fixed at 2 between
// expected_stream_version and mode. The caller's ninth value is therefore the mode, not a schema
// version.
const sql::Statement kInsertPolicyRevision(
    "INSERT INTO session_rsi_policy_revisions (id,workspace,session_id,actor_id,revision,"
    "root_goal_id,expected_session_version,expected_stream_version,receipt_schema_version,"
    "mode,behavior,budget,execution,behavior_policy_hash,budget_policy_hash,"
    "execution_policy_hash,content_hash,previous_revision,previous_content_hash,"
    "runtime_guard_digest,runtime_generation,runtime_lease_id,"
    "runtime_policy_authority_digest,admission_hash,runtime_guard_source,"
    "runtime_guard_observed_at,created_at) VALUES "
    "(?,?,?,?,?,?,?,?,2,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
// The key is the authority digest and nonce alone. A nonce used by one session is found again from
// any other session or workspace under the same authority, while the same nonce under another
// authority is a different use.
const sql::Statement kSelectGuardUse(
    "SELECT id FROM session_rsi_policy_guard_uses WHERE runtime_policy_authority_digest = ? "
    "AND nonce = ?");
const sql::Statement kInsertGuardUse(
    "INSERT INTO session_rsi_policy_guard_uses (id,workspace,session_id,"
    "runtime_policy_authority_digest,nonce,runtime_guard_digest,consumed_at) VALUES "
    "(?,?,?,?,?,?,?)");

// Scans the columns of kSelectSession in order. Context and times land in temporaries first
// because they need conversion, and a value that fails to convert fails the whole read.
errors::Result<SessionRow> ScanSession(const sql::RowReader& r) {
  SessionRow row;
  sql::Value context;
  std::string started, updated;
  // ended_at is NULL from insertion on, so it needs an optional where the other two times use
  // plain strings.
  std::optional<std::string> ended;
  DZ_TRY(r.Scan(&row.id, &row.workspace, &row.root_goal_id, &row.parent_session_id, &row.actor_id,
                &row.status, &row.version, &row.policy_revision, &context, &started, &ended,
                &updated));
  row.context = DZ_TRY(RawJSON(context));
  row.started_at = DZ_TRY(ParseTime(started));
  row.ended_at = DZ_TRY(OptionalTime(ended));
  row.updated_at = DZ_TRY(ParseTime(updated));
  return row;
}

// Copies the columns straight into the row; unlike ScanSession, it parses neither JSON nor times,
// so that is left to whoever uses the row.
errors::Result<PolicyRevisionRow> ScanPolicyRevision(const sql::RowReader& r) {
  PolicyRevisionRow p;
  DZ_TRY(r.Scan(&p.receipt_schema_version, &p.revision, &p.root_goal_id,
                &p.expected_session_version, &p.expected_stream_version, &p.mode, &p.behavior,
                &p.budget, &p.execution, &p.behavior_policy_hash, &p.budget_policy_hash,
                &p.execution_policy_hash, &p.content_hash, &p.previous_revision,
                &p.previous_content_hash, &p.runtime_guard_digest, &p.runtime_generation,
                &p.runtime_lease_id, &p.runtime_policy_authority_digest, &p.admission_hash,
                &p.created_at));
  return p;
}

// The one text column of a policy revision; a missing row fails with sql::kErrNoRows.
errors::Result<std::string> PolicyText(store::Tx& tx, const sql::Statement& statement,
                                       std::string_view workspace_id, std::string_view session_id,
                                       int64_t revision) {
  sql::Row r = tx.QueryRow(statement, {workspace_id, session_id, revision});
  std::string text;
  DZ_TRY(r.Scan(&text));
  return text;
}

}  // namespace

// An empty optional means no such session in this workspace, even if the id exists in another one.
// Query and conversion failures stay errors, so callers can tell "not found" from "could not
// read".
errors::Result<std::optional<SessionRow>> FindSessionRow(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view session_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectSession, {workspace_id, session_id}));
  if (!r) return std::optional<SessionRow>();
  return std::optional<SessionRow>(DZ_TRY(ScanSession(*r)));
}

errors::Result<bool> SessionIDTaken(store::Tx& tx, std::string_view session_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectSessionID, {session_id}));
  return r.has_value();
}

// Formats the instant once and binds it three times, so started_at, created_at and updated_at are
// identical in a new row. The context goes through JSONArgument because its bound form depends on
// the database dialect.
errors::Status InsertSessionRow(store::Tx& tx, std::string_view session_id,
                                std::string_view workspace_id,
                                const std::optional<std::string>& root_goal_id,
                                const std::optional<std::string>& parent_session_id,
                                std::string_view actor_id, std::string_view context_json,
                                Instant at) {
  const std::string when = FormatRFC3339Micros(at);
  DZ_TRY(
      tx.Exec(kInsertSession, {session_id, workspace_id, root_goal_id, parent_session_id, actor_id,
                               JSONArgument(tx.Dialect(), context_json), when, when, when}));
  return {};
}

// Hands back the number from Exec instead of dropping it, since an update that matches no row, for
// a root already set or an unknown session, is not turned into an error here.
errors::Result<int64_t> BindSessionRootRow(store::Tx& tx, std::string_view workspace_id,
                                           std::string_view session_id,
                                           std::string_view root_goal_id, Instant at) {
  return tx.Exec(kBindSessionRoot,
                 {root_goal_id, FormatRFC3339Micros(at), workspace_id, session_id});
}

// Drops Exec's number, so success says only that the statement ran, not that a session was
// changed.
errors::Status SetSessionPolicyRevision(store::Tx& tx, std::string_view workspace_id,
                                        std::string_view session_id, int64_t revision) {
  DZ_TRY(tx.Exec(kSetPolicyRevision, {revision, workspace_id, session_id}));
  return {};
}

// Looks up by the child's id, and the row found supplies the parent session and root goal it was
// admitted under.
errors::Result<std::optional<ChildAdmissionRow>> FindChildAdmission(
    store::Tx& tx, std::string_view workspace_id, std::string_view child_session_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectChildAdmission, {workspace_id, child_session_id}));
  if (!r) return std::optional<ChildAdmissionRow>();
  ChildAdmissionRow a;
  DZ_TRY(r->Scan(&a.parent_session_id, &a.root_goal_id));
  return std::optional<ChildAdmissionRow>(std::move(a));
}

// Tests for the row alone and reads no column. It suits callers for whom a missing revision is a
// normal answer, which the QueryRow lookups below would report as an error.
errors::Result<bool> PolicyRevisionExists(store::Tx& tx, std::string_view workspace_id,
                                          std::string_view session_id, int64_t revision) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectPolicyID, {workspace_id, session_id, revision}));
  return r.has_value();
}

// Reads just the four columns that tie a revision to its goal, runtime and admission, and expects
// the revision to exist.
errors::Result<PolicyBindingRow> PolicyBinding(store::Tx& tx, std::string_view workspace_id,
                                               std::string_view session_id, int64_t revision) {
  sql::Row r = tx.QueryRow(kSelectPolicyBinding, {workspace_id, session_id, revision});
  PolicyBindingRow b;
  DZ_TRY(r.Scan(&b.root_goal_id, &b.runtime_generation, &b.runtime_lease_id, &b.admission_hash));
  return b;
}

// Two kinds of absence stay apart here: a revision stored with a NULL root gives an empty
// optional, while a revision that does not exist gives an error from Scan.
errors::Result<std::optional<std::string>> PolicyRoot(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view session_id,
                                                      int64_t revision) {
  sql::Row r = tx.QueryRow(kSelectPolicyRoot, {workspace_id, session_id, revision});
  std::optional<std::string> root;
  DZ_TRY(r.Scan(&root));
  return root;
}

errors::Result<std::string> PolicyContentHash(store::Tx& tx, std::string_view workspace_id,
                                              std::string_view session_id, int64_t revision) {
  return PolicyText(tx, kSelectPolicyContentHash, workspace_id, session_id, revision);
}

errors::Result<std::string> PolicyAdmissionHash(store::Tx& tx, std::string_view workspace_id,
                                                std::string_view session_id, int64_t revision) {
  return PolicyText(tx, kSelectPolicyAdmissionHash, workspace_id, session_id, revision);
}

// Loads the full revision, with an empty optional when the number has no row for this session. A
// row that exists but cannot be scanned is still an error.
errors::Result<std::optional<PolicyRevisionRow>> FindPolicyRevision(store::Tx& tx,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    int64_t revision) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectPolicyRevision, {workspace_id, session_id, revision}));
  if (!r) return std::optional<PolicyRevisionRow>();
  return std::optional<PolicyRevisionRow>(DZ_TRY(ScanPolicyRevision(*r)));
}

// The values are bound exactly as given, so the caller must supply them in the column order of
// kInsertPolicyRevision, leaving out the schema version.
errors::Status InsertPolicyRevisionRow(store::Tx& tx, std::span<const sql::Param> values) {
  DZ_TRY(tx.Exec(kInsertPolicyRevision, values));
  return {};
}

// Answers for the transaction's current view and records nothing; the use is marked by
// InsertGuardUse, which should run in the same transaction as this check.
errors::Result<bool> GuardUseExists(store::Tx& tx, std::string_view authority_digest,
                                    std::string_view nonce) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectGuardUse, {authority_digest, nonce}));
  return r.has_value();
}

// Stores the digest and nonce pair that GuardUseExists searches for, along with the session that
// consumed it. The argument order follows the table's columns, not the order of this parameter
// list's last strings by name, so keep the three adjacent text values aligned when editing.
errors::Result<int64_t> InsertGuardUse(store::Tx& tx, std::string_view id,
                                       std::string_view workspace_id, std::string_view session_id,
                                       std::string_view authority_digest, std::string_view nonce,
                                       std::string_view guard_digest, Instant at) {
  return tx.Exec(kInsertGuardUse, {id, workspace_id, session_id, authority_digest, nonce,
                                   guard_digest, FormatRFC3339Micros(at)});
}

}  // namespace darovidiz::service
