/*
 * Gives every stored session a policy revision 1 and makes the stored session receipts report it,
 * all within the caller's transaction. BackfillRSIPolicy loads the sessions, updates each one's
 * context and inserts its revision row, then passes a map from session id to creation time to the
 * receipt pass. That pass changes only receipts whose session is in the map. Each pass collects
 * its rows before it writes, and a failing step returns at once, leaving commit or rollback to the
 * caller.
 */
#include <fmt/format.h>

#include "migrations/internal.h"
#include "migrations/json_object.h"
#include "migrations/policy.h"

namespace darovidiz::migrations {

namespace {

using canonical::Null;
using canonical::Object;

// The object without one member.
Object Without(const Object& object, std::string_view key) {
  // Keeps the remaining members in their order. When the key is absent the result is simply a
  // copy.
  std::vector<Object::Member> members;
  members.reserve(object.size());
  for (const auto& member : object) {
    if (member.first != key) members.push_back(member);
  }
  return std::get<Object>(Object::FromMembers(std::move(members)));  // keys stay distinct
}

// JSON documents bind as text on SQLite and as untyped text (read as json) on PostgreSQL.
sql::Param JSONParam(std::string text) { return sql::Param::JSON(std::move(text)); }

// Reads the whole table into memory, so no cursor is open when the caller starts to write. The
// order by id makes the writes run in a fixed sequence.
Result<std::vector<SessionBackfill>> ReadSessions(sql::Tx& tx) {
  sql::Rows rows = DZ_TRY(tx.Query(
      "SELECT id, workspace, root_goal_id, actor_id, context, created_at FROM sessions ORDER BY "
      "id"));
  std::vector<SessionBackfill> out;
  while (DZ_TRY(rows.Next())) {
    SessionBackfill s;
    DZ_TRY(rows.Scan(&s.id, &s.workspace, &s.root, &s.actor, &s.context, &s.created));
    out.push_back(std::move(s));
  }
  return out;
}

// The root goal's stream version, or nothing when the session has no root goal or its row is
// missing.
Result<std::optional<int64_t>> ExpectedStreamVersion(sql::Tx& tx, Dialect dialect,
                                                     const std::optional<std::string>& root) {
  if (!root) return std::optional<int64_t>();
  sql::Row row =
      tx.QueryRow(ReplacePlaceholders(dialect, "SELECT stream_version FROM goals WHERE id = ?", 1),
                  {sql::Param(*root)});
  // Only a missing row counts as "no version". Any other error is passed on, so that a failed
  // query is not stored as an absent stream version.
  if (auto err = row.Err(); !err) {
    if (errors::Is(err.error(), sql::kErrNoRows)) return std::optional<int64_t>();
    return errors::Fail(err.error());
  }
  const int64_t version = DZ_TRY(row.Int64(0));
  return std::optional<int64_t>(version);
}

// The 24 columns pair by position with the values array in BackfillSession, and the same 24 is
// passed to ReplacePlaceholders. Adding a column means changing the list, the marks, the array and
// that number together.
constexpr std::string_view kInsertRevision =
    "INSERT INTO session_rsi_policy_revisions (id, workspace, session_id, actor_id, revision, "
    "root_goal_id, expected_session_version, expected_stream_version, mode, behavior, budget, "
    "behavior_policy_hash, budget_policy_hash, content_hash, previous_revision, "
    "previous_content_hash, runtime_guard_digest, runtime_generation, runtime_lease_id, "
    "runtime_policy_authority_digest, admission_hash, runtime_guard_source, "
    "runtime_guard_observed_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?)";

Status BackfillSession(sql::Tx& tx, Dialect dialect, const SessionBackfill& s) {
  // A context that does not decode as an object stops the whole backfill. Otherwise it is written
  // back without rsi_policy_revision, and the revision lives in the row inserted below.
  const Object context = DZ_TRY(DecodeJSONObject(s.context));
  const std::string context_text =
      DZ_TRY(WriteStoredJSON(canonical::Value(Without(context, "rsi_policy_revision"))));
  DZ_TRY(tx.Exec(ReplacePlaceholders(dialect, "UPDATE sessions SET context = ? WHERE id = ?", 2),
                 {JSONParam(context_text), sql::Param(s.id)}));

  const std::optional<int64_t> expected = DZ_TRY(ExpectedStreamVersion(tx, dialect, s.root));
  // Hashes the same root and expected version that go into the row. Both must come from this one
  // read, or the stored hash would not match its own columns.
  const std::string admission = DZ_TRY(RSIAdmissionHash(s.workspace, s.id, s.root, expected));
  // A session without an actor is recorded under "system". The two empty parameters are
  // previous_revision and previous_content_hash, as revision 1 has no predecessor, and both time
  // columns take the session's creation time.
  const sql::Param values[] = {
      sql::Param(BackfilledRevisionID(s.id)),
      sql::Param(s.workspace),
      sql::Param(s.id),
      sql::Param(s.actor.value_or("system")),
      sql::Param(1),
      sql::Param(s.root),
      sql::Param(1),
      sql::Param(expected),
      sql::Param("base"),
      JSONParam(std::string(rsipolicy::kBaseBehaviorJSON)),
      JSONParam(std::string(rsipolicy::kBaseBudgetJSON)),
      sql::Param(rsipolicy::kBaseBehaviorHash),
      sql::Param(rsipolicy::kBaseBudgetHash),
      sql::Param(rsipolicy::kBaseContentHash),
      sql::Param(),
      sql::Param(),
      sql::Param(rsipolicy::kBootstrapGuardDigest),
      sql::Param(0),
      sql::Param(rsipolicy::kBootstrapLeaseID),
      sql::Param(rsipolicy::kBootstrapAuthorityDigest),
      sql::Param(admission),
      sql::Param(rsipolicy::kBootstrapGuardSource),
      sql::Param(s.created),
      sql::Param(s.created),
  };
  DZ_TRY(tx.Exec(ReplacePlaceholders(dialect, kInsertRevision, 24), values));
  return {};
}

Result<std::vector<Receipt>> ReadReceipts(sql::Tx& tx, Dialect dialect) {
  sql::Rows rows = DZ_TRY(
      tx.Query(ReplacePlaceholders(
                   dialect, "SELECT id, response FROM idempotency_records WHERE operation = ?", 1),
               {sql::Param("SessionReceipt")}));
  std::vector<Receipt> out;
  while (DZ_TRY(rows.Next())) {
    Receipt r;
    DZ_TRY(rows.Scan(&r.id, &r.response));
    out.push_back(std::move(r));
  }
  return out;
}

// The policy revision 1 a backfilled session receipt reports.
Object ReceiptPolicy(const std::string& created_at) {
  // Built from the same constants and creation time as the inserted row, so a receipt and its row
  // agree. The hashes are not computed here, so a change to the base JSON needs matching hash
  // constants.
  Object policy;
  policy.Set("schema_version", canonical::Value(1));
  policy.Set("revision", canonical::Value(1));
  policy.Set("mode", canonical::Value("base"));
  policy.Set("behavior", canonical::Value(rsipolicy::FrozenObject(rsipolicy::kBaseBehaviorJSON)));
  policy.Set("budget", canonical::Value(rsipolicy::FrozenObject(rsipolicy::kBaseBudgetJSON)));
  policy.Set("behavior_policy_hash", canonical::Value(rsipolicy::kBaseBehaviorHash));
  policy.Set("budget_policy_hash", canonical::Value(rsipolicy::kBaseBudgetHash));
  policy.Set("content_hash", canonical::Value(rsipolicy::kBaseContentHash));
  policy.Set("created_at", canonical::Value(created_at));
  return policy;
}

}  // namespace

Status BackfillSessionReceipts(sql::Tx& tx, Dialect dialect,
                               const std::map<std::string, std::string>& created_by_session) {
  // Everything is read before the first write.
  const std::vector<Receipt> receipts = DZ_TRY(ReadReceipts(tx, dialect));
  for (const Receipt& r : receipts) {
    // A response that does not decode fails the backfill, whereas one without a session object,
    // without a string session_id or with an unknown session is skipped and stays as it was.
    Object response = DZ_TRY(DecodeJSONObject(r.response));
    const canonical::Value* session = response.Find("session");
    if (session == nullptr || !session->IsObject()) continue;
    const canonical::Value* session_id = session->AsObject().Find("session_id");
    if (session_id == nullptr || !session_id->IsString()) continue;
    const auto created = created_by_session.find(std::string(session_id->AsString()));
    if (created == created_by_session.end()) continue;

    // A copy, because session points into response and the Set of "session" below replaces what it
    // points to.
    Object updated_session(session->AsObject());
    updated_session.Set("rsi_policy_revision", canonical::Value(1));
    response.Set("session", canonical::Value(std::move(updated_session)));
    // This is the receipt's own schema version; the policy nested in it carries a separate one,
    // set to 1.
    response.Set("schema_version", canonical::Value(3));
    response.Set("rsi_policy", canonical::Value(ReceiptPolicy(created->second)));
    const std::string text = DZ_TRY(WriteStoredJSON(canonical::Value(std::move(response))));
    DZ_TRY(tx.Exec(
        ReplacePlaceholders(dialect, "UPDATE idempotency_records SET response = ? WHERE id = ?", 2),
        {JSONParam(text), sql::Param(r.id)}));
  }
  return {};
}

Status BackfillRSIPolicy(sql::Tx& tx, Dialect dialect) {
  // Everything is read (and the cursor closed) before the first write.
  const std::vector<SessionBackfill> sessions = DZ_TRY(ReadSessions(tx));
  std::map<std::string, std::string> created_by_session;
  for (const SessionBackfill& s : sessions) created_by_session[s.id] = s.created;
  // With no sessions, nothing is inserted and the map stays empty, so the receipt pass still
  // decodes the receipts but updates none.
  for (const SessionBackfill& s : sessions) DZ_TRY(BackfillSession(tx, dialect, s));
  return BackfillSessionReceipts(tx, dialect, created_by_session);
}

}  // namespace darovidiz::migrations
