// Session reconnects: one fenced, idempotent operation ("mcp_reconfiguration") that seals the
// session's open segments and opens a fresh preparing one on the same host, recorded
// unconfirmed until the host has retired the old runtime.
#include <string>

#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

using sql::Param;

namespace {

// Bound when Reconnect writes its row and compared on replay, but the SQL in this file spells the
// same literal out, both as an operation kind and as a segment's reason code. A change here alone
// would leave new rows that those queries no longer match.
inline constexpr std::string_view kReconnectKind = "mcp_reconfiguration";

// Hashes the parts with a NUL between them: session s1, host codex, key rc1 and generation 3 give
// the SHA-256 of "s1\0codex\0rc1\0" followed by "3". The carried preparation is not among the
// parts, so two requests that differ only there count as the same request.
std::string ReconnectFingerprint(std::string_view session_id, std::string_view host_id,
                                 const ReconnectRequest& r) {
  const std::string generation = std::to_string(r.expected_generation);
  return Opaque("", {session_id, host_id, r.idempotency_key, generation});
}

// The native session must be replaced; a request that asks otherwise is refused. The carried
// fields go together: with no preparation id the fingerprint must be empty too, and with one both
// must be well formed.
bool ValidRequest(std::string_view session_id, const ReconnectRequest& r) {
  return ValidSessionID(session_id) && ValidKey(r.idempotency_key) && r.expected_generation >= 1 &&
         r.replace_native_session &&
         (r.carried_preparation_id.empty()
              ? r.carried_fingerprint.empty()
              : ValidKey(r.carried_preparation_id) && ValidFingerprint(r.carried_fingerprint));
}

// Admissions, preparations (but the one ?2 names, which the move carries), open transitions (but a
// packaging one whose target is a preparing "native_session_return" segment), fences and
// unconfirmed reconnects.
constexpr std::string_view kUnresolvedWork =
    "SELECT (SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?1) + "
    "(SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?1 AND "
    " preparation_id<>?2) + "
    "(SELECT COUNT(*) FROM runtime_transitions t WHERE t.session_id=?1 AND "
    " t.stage NOT IN ('acknowledged','failed') AND NOT (t.stage='packaging' AND EXISTS ("
    "  SELECT 1 FROM runtime_segments s WHERE s.session_id=t.session_id AND "
    "  s.ordinal=t.target_ordinal AND s.host_id=t.target_host_id AND s.status='preparing' AND "
    "  s.reason_code='native_session_return'))) + "
    "(SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?1) + "
    "(SELECT COUNT(*) FROM runtime_legacy_operations WHERE session_id=?1 AND "
    " kind='mcp_reconfiguration' AND completed_at_ms=0)";

// The reconnect (?3: its operation id, or '' for any) that moved the session from generation ?2
// to its current one, with nothing done since: its preparing segment is still the session's
// pending one, no other reconnect names that generation, and the session holds no admission,
// preparation, policy revision or open transition.
constexpr std::string_view kUnusedReconnect =
    "SELECT o.operation_id, o.request_host_id, o.completed_at_ms FROM runtime_legacy_operations o "
    "JOIN runtime_sessions s ON s.session_id=o.session_id "
    "JOIN runtime_segments g ON g.session_id=o.session_id AND g.ordinal=o.result_ordinal "
    "WHERE o.session_id=?1 AND o.kind='mcp_reconfiguration' AND o.expected_generation=?2 AND "
    "(?3='' OR o.operation_id=?3) AND o.result_generation=s.generation AND "
    "g.generation=s.generation AND g.status='preparing' AND g.reason_code='mcp_reconfiguration' "
    "AND (SELECT COUNT(*) FROM runtime_legacy_operations a WHERE a.session_id=?1 AND "
    " a.kind='mcp_reconfiguration' AND a.result_generation=s.generation)=1 AND "
    "NOT EXISTS (SELECT 1 FROM runtime_turn_admissions WHERE session_id=?1) AND "
    "NOT EXISTS (SELECT 1 FROM runtime_turn_preparations WHERE session_id=?1) AND "
    "NOT EXISTS (SELECT 1 FROM runtime_policy_revisions WHERE session_id=?1) AND "
    "NOT EXISTS (SELECT 1 FROM runtime_transitions WHERE session_id=?1 AND "
    " stage NOT IN ('acknowledged','failed'))";

}  // namespace

// Finds the reconnect that moved the session away from generation `from` and has not been built on
// since. Finding none is no error: the returned operation simply isn't marked found. Once
// AdoptReconnect has put a second key on the same result generation, the query's count is 2 and
// the reconnect no longer shows up here.
Result<ReconnectOperation> SQLiteRuntimeStore::UnusedReconnect(const Context& ctx,
                                                               std::string_view session_id,
                                                               int64_t from) {
  if (!ValidSessionID(session_id) || from < 1) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  // The empty third parameter switches off the operation id filter; AdoptReconnect binds a real id
  // to the same query.
  sql::Row row = reads.QueryRow(kUnusedReconnect, {Param(session_id), Param(from), Param("")});
  ReconnectOperation op;
  int64_t completed = 0;
  std::optional<std::string> host;
  if (!DZ_TRY(
          ScanFound(row, [&] { return row.Scan(&op.request.idempotency_key, &host, &completed); })))
    return op;
  op.found = true;
  // A completion time of 0 is how a row says that its retirement is still unconfirmed.
  op.completed = completed != 0;
  op.host_id = host.value_or("");
  op.request.expected_generation = from;
  // The row has no column for this flag. It is set because ValidRequest refuses a request without
  // it, so the returned request can be handed to the other methods as it is.
  op.request.replace_native_session = true;
  return op;
}

// Gives a finished but unused reconnect a second key, without touching the session or its
// segments. If rc1 moved the session from generation 3 to 4 and was confirmed, adopting rc2 at
// expected generation 3 adds an rc2 row with the same result, and a later Reconnect with rc2 is
// answered as a replay instead of moving the session to 5. The adopted request may carry no
// preparation, since an unused reconnect's session holds none.
Status SQLiteRuntimeStore::AdoptReconnect(const Context& ctx, std::string_view session_id,
                                          std::string_view host_id, const ReconnectRequest& unused,
                                          const ReconnectRequest& adopted) {
  if (!ValidRequest(session_id, unused) || !ValidRequest(session_id, adopted) ||
      !ValidHostID(host_id) || unused.expected_generation != adopted.expected_generation ||
      !adopted.carried_preparation_id.empty())
    return errors::Fail(kErrInvalidRequest);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  {
    // Asked again inside the transaction, because a turn may have started since the caller learned
    // of the reconnect. It must also be confirmed and belong to the same host; an unconfirmed one
    // is a conflict here.
    sql::Row row = tx.QueryRow(
        kUnusedReconnect,
        {Param(session_id), Param(unused.expected_generation), Param(unused.idempotency_key)});
    std::string id;
    std::optional<std::string> host;
    int64_t completed = 0;
    if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&id, &host, &completed); })) ||
        host.value_or("") != host_id || completed == 0)
      return errors::Fail(kErrConflict);
  }
  // Copies the old row under the new key, completion time included, so the copy counts as
  // confirmed at once. The fingerprint is computed afresh, since Reconnect compares it with the
  // one it derives from the adopted request.
  const int64_t added = DZ_TRY(tx.Exec(
      "INSERT OR IGNORE INTO runtime_legacy_operations(session_id, operation_id, kind, "
      "request_ordinal, request_host_id, request_fingerprint, expected_generation, "
      "result_ordinal, result_generation, completed_at_ms) "
      "SELECT session_id, ?, kind, request_ordinal, request_host_id, ?, expected_generation, "
      "result_ordinal, result_generation, completed_at_ms FROM runtime_legacy_operations "
      "WHERE session_id=? AND operation_id=?",
      {Param(adopted.idempotency_key), Param(ReconnectFingerprint(session_id, host_id, adopted)),
       Param(session_id), Param(unused.idempotency_key)}));
  // OR IGNORE turns a key the table already holds into zero added rows. That includes adopting a
  // reconnect under its own key.
  if (added != 1) return errors::Fail(kErrConflict);
  return tx.Commit();
}

// Returns true when the request was already recorded and nothing is written, false when this call
// made the move. From generation 3 and next ordinal 3, a move leaves the session at generation 4
// and next ordinal 4, with segment 3 preparing. The writes share one transaction, so a refusal on
// the way leaves none of them behind. After false the old runtime still has to be retired and
// ConfirmReconnectRetirement called.
Result<bool> SQLiteRuntimeStore::Reconnect(const Context& ctx, std::string_view session_id,
                                           std::string_view host_id,
                                           const ReconnectRequest& request) {
  if (!ValidRequest(session_id, request) || !ValidHostID(host_id))
    return errors::Fail(kErrInvalidRequest);
  const std::string fingerprint = ReconnectFingerprint(session_id, host_id, request);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  {
    // The replay check comes before the generation check: a repeated request still names
    // generation 3 while its first run has already moved the session to 4. The lookup doesn't
    // filter by kind, so a key spent on another kind of operation is a conflict. True says nothing
    // about confirmation; ReconnectRetirementPending answers that.
    sql::Row row = tx.QueryRow(
        "SELECT kind, request_fingerprint FROM runtime_legacy_operations "
        "WHERE session_id=? AND operation_id=?",
        {Param(session_id), Param(request.idempotency_key)});
    std::string kind, stored;
    if (DZ_TRY(ScanFound(row, [&] { return row.Scan(&kind, &stored); }))) {
      if (kind == kReconnectKind && stored == fingerprint) return true;
      return errors::Fail(kErrConflict);
    }
  }
  const auto counters = DZ_TRY(rows::Counters(tx, session_id));
  if (!counters) return errors::Fail(kErrNotFound);
  const int64_t generation = counters->generation, next_ordinal = counters->next_ordinal;
  // Another reconnect left unconfirmed is named before the generation it moved the session to.
  DZ_TRY(RefuseUnconfirmedReconnect(tx, session_id));
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);
  // The carried preparation is left out of the count because it moves along with the session
  // below; any other preparation still blocks.
  if (DZ_TRY(Count(tx, kUnresolvedWork,
                   {Param(session_id), Param(request.carried_preparation_id)})) > 0) {
    // A turn that holds the session is named, so that its client can settle it: re-sent or
    // cancelled.
    DZ_TRY(RefuseUnresolvedTurn(tx, session_id));
    // Reached when no turn was named, for example for a policy revision or an open transition.
    return errors::Fail(MakeFault(
        "runtime_busy", 409,
        "The session has unresolved work. Finish the turn or force reset it before reconnecting."));
  }
  // The segment to replace is the open one with the highest ordinal, so a preparing segment wins
  // over the active one before it. A request for another host than that segment's is a conflict.
  int64_t current = 0;
  std::string current_host;
  {
    sql::Row row = tx.QueryRow(
        "SELECT ordinal, host_id FROM runtime_segments WHERE session_id=? AND "
        "status IN ('active','preparing') ORDER BY ordinal DESC LIMIT 1",
        {Param(session_id)});
    auto found = ScanFound(row, [&] { return row.Scan(&current, &current_host); });
    if (!found || !*found || current_host != host_id) return errors::Fail(kErrConflict);
  }
  const int64_t now = DZ_TRY(NowMS());
  // The work count lets a packaging transition pass when it targets a "native_session_return"
  // segment. If that segment is the one replaced, the transition would stay open towards a sealed
  // target, so it is failed here.
  DZ_TRY(
      tx.Exec("UPDATE runtime_transitions SET stage='failed', phase='failed', "
              "failure_reason='native_session_replaced', version=version+1, updated_at_ms=? "
              "WHERE session_id=? AND stage='packaging' AND target_ordinal=? AND target_host_id=?",
              {Param(now), Param(session_id), Param(current), Param(host_id)}));
  // Must run before the insert below, whose segment is also 'preparing' and would be sealed with
  // the rest. Quiescing segments are sealed too, so the new one is the only segment left open.
  DZ_TRY(
      tx.Exec("UPDATE runtime_segments SET status='sealed', updated_at_ms=? "
              "WHERE session_id=? AND status IN ('active','preparing','quiescing')",
              {Param(now), Param(session_id)}));
  DZ_TRY(
      tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, status, "
              "reason_code, created_at_ms, updated_at_ms) "
              "VALUES(?,?,?,?,'preparing','mcp_reconfiguration',?,?)",
              {Param(session_id), Param(next_ordinal), Param(generation + 1), Param(host_id),
               Param(now), Param(now)}));
  // Raising the generation is the fence: whatever still names the old one, such as a second
  // reconnect expecting generation 3, no longer matches the session.
  DZ_TRY(
      tx.Exec("UPDATE runtime_sessions SET generation=?, next_ordinal=?, updated_at_ms=? "
              "WHERE session_id=?",
              {Param(generation + 1), Param(next_ordinal + 1), Param(now), Param(session_id)}));
  // Rebinds the carried preparation to the new segment. One at generation 3 and ordinal 2 goes to
  // generation 4 and ordinal 3, and takes the caller's new fingerprint.
  if (!request.carried_preparation_id.empty()) {
    // Only a retryable preparation without an owner, on this host and at the old generation, can
    // move; one that is running belongs to somebody.
    const int64_t carried = DZ_TRY(tx.Exec(
        "UPDATE runtime_turn_preparations SET expected_generation=?, generation=?, ordinal=?, "
        "request_fingerprint=?, updated_at_ms=? WHERE session_id=? AND preparation_id=? AND "
        "host_id=? AND status='retryable' AND owner_id IS NULL AND generation=? AND "
        "expected_generation=?",
        {Param(generation + 1), Param(generation + 1), Param(next_ordinal),
         Param(request.carried_fingerprint), Param(now), Param(session_id),
         Param(request.carried_preparation_id), Param(host_id), Param(generation),
         Param(generation)}));
    // Returning before the commit also gives up the sealing and the new segment, so the session
    // never moves without the preparation it was asked to carry.
    if (carried != 1) return errors::Fail(kErrConflict);
  }
  // The final 0 marks the operation unconfirmed. Until that changes, RefuseUnconfirmedReconnect
  // turns away a reconnect under another key. The request ordinal keeps the replaced segment, the
  // result ordinal the new one.
  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_legacy_operations(session_id, operation_id, kind, request_ordinal, "
      "request_host_id, request_fingerprint, expected_generation, result_ordinal, "
      "result_generation, completed_at_ms) VALUES(?,?,?,?,?,?,?,?,?,0)",
      {Param(session_id), Param(request.idempotency_key), Param(kReconnectKind), Param(current),
       Param(host_id), Param(fingerprint), Param(generation), Param(next_ordinal),
       Param(generation + 1)}));
  DZ_TRY(tx.Commit());
  return false;
}

// The check Reconnect makes inside its transaction, offered as a plain read. Reconnect repeats it,
// since the answer may be out of date by then.
Status SQLiteRuntimeStore::CheckUnconfirmedReconnect(const Context& ctx,
                                                     std::string_view session_id) {
  if (!ValidSessionID(session_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  return RefuseUnconfirmedReconnect(reads, session_id);
}

// Tells whether the old runtime still has to be retired for this request. An unknown operation is
// not found, a confirmed one gives false, and an unconfirmed one gives true only while its result
// is still the session's pending segment.
Result<bool> SQLiteRuntimeStore::ReconnectRetirementPending(const Context& ctx,
                                                            std::string_view session_id,
                                                            const ReconnectRequest& request) {
  if (!ValidRequest(session_id, request)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  int64_t completed = 0, result_generation = 0, result_ordinal = 0;
  {
    sql::Scoped reads = db_.With(ctx);
    sql::Row row = reads.QueryRow(
        "SELECT completed_at_ms, result_generation, result_ordinal FROM "
        "runtime_legacy_operations WHERE session_id=? AND operation_id=? AND "
        "kind='mcp_reconfiguration' AND expected_generation=?",
        {Param(session_id), Param(request.idempotency_key), Param(request.expected_generation)});
    if (!DZ_TRY(ScanFound(
            row, [&] { return row.Scan(&completed, &result_generation, &result_ordinal); })))
      return errors::Fail(kErrNotFound);
  }
  if (completed != 0) return false;
  const Session session = DZ_TRY(Get(ctx, session_id));
  // Generation, ordinal and reason must all fit the recorded result. If the session has moved on,
  // retiring on behalf of this operation could hit a later runtime, so the answer is a conflict
  // rather than true.
  if (session.generation == result_generation && session.pending &&
      session.pending->ordinal == result_ordinal &&
      session.pending->reason_code == std::optional<std::string>(kReconnectKind))
    return true;
  return errors::Fail(kErrConflict);
}

// Stamps the operation as completed, which lifts the refusal of later reconnects. Call it once the
// host has retired the old runtime.
Status SQLiteRuntimeStore::ConfirmReconnectRetirement(const Context& ctx,
                                                      std::string_view session_id,
                                                      const ReconnectRequest& request) {
  if (!ValidRequest(session_id, request)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  // The conditions sit in the update itself, so check and write can't drift apart. An unknown
  // operation, one already confirmed and one whose generation the session has left all change zero
  // rows and give the same conflict; a second confirmation is therefore refused, not ignored.
  const int64_t changed = DZ_TRY(
      tx.Exec("UPDATE runtime_legacy_operations SET completed_at_ms=? WHERE session_id=? AND "
              "operation_id=? AND kind='mcp_reconfiguration' AND expected_generation=? AND "
              "completed_at_ms=0 AND result_generation=(SELECT generation FROM runtime_sessions "
              "WHERE session_id=?)",
              {Param(now), Param(session_id), Param(request.idempotency_key),
               Param(request.expected_generation), Param(session_id)}));
  if (changed != 1) return errors::Fail(kErrConflict);
  return tx.Commit();
}

// Rebuilds a recorded reconnect from its key alone. Unlike UnusedReconnect it doesn't ask whether
// the session has moved on since. The carried fields stay unset, which does no harm to a replay
// because the fingerprint leaves them out.
Result<ReconnectOperation> SQLiteRuntimeStore::MultiAgentReconnectOperation(
    const Context& ctx, std::string_view session_id, std::string_view operation_id) {
  if (!ValidSessionID(session_id) || !ValidKey(operation_id))
    return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  sql::Row row = reads.QueryRow(
      "SELECT request_host_id, expected_generation, completed_at_ms FROM "
      "runtime_legacy_operations WHERE session_id=? AND operation_id=? AND "
      "kind='mcp_reconfiguration'",
      {Param(session_id), Param(operation_id)});
  ReconnectOperation op;
  int64_t completed = 0;
  std::optional<std::string> host;
  // No such reconnect is an ordinary answer, told by the found flag and not by an error.
  if (!DZ_TRY(ScanFound(
          row, [&] { return row.Scan(&host, &op.request.expected_generation, &completed); })))
    return op;
  op.found = true;
  op.completed = completed != 0;
  op.host_id = host.value_or("");
  op.request.idempotency_key = std::string(operation_id);
  op.request.replace_native_session = true;
  return op;
}

}  // namespace darovidiz::sessionhost
