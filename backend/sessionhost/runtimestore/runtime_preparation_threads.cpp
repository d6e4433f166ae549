// The own-thread context a switch target's first turn carries, frozen once per turn preparation:
// the first freeze wins, and every later attempt of the same preparation reads the same bytes.
#include <string>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

using sql::Param;

namespace {

// The largest context a preparation keeps, in bytes.
constexpr size_t kMaxThreadContextBytes = 8192;

bool ValidPreparation(const TurnPreparation& p) {
  return ValidKey(p.id) && ValidKey(p.owner_id) && ValidFingerprint(p.request_fingerprint) &&
         ValidSessionID(p.session_id) && ValidHostID(p.host_id) && p.ordinal >= 1 &&
         p.generation >= 1;
}

// Whether the preparation is live: its row running with the record's identity, its session at
// the preparation's generation.
Result<bool> LivePreparation(sql::Querier& q, const TurnPreparation& p) {
  return DZ_TRY(Count(
             q,
             "SELECT COUNT(*) FROM runtime_turn_preparations tp "
             "JOIN runtime_sessions s ON s.session_id=tp.session_id "
             "WHERE tp.preparation_id=? AND tp.owner_id=? AND tp.request_fingerprint=? "
             " AND tp.session_id=? AND tp.host_id=? AND tp.ordinal=? AND "
             " tp.generation=? AND tp.status='running' AND s.generation=tp.generation",
             {Param(p.id), Param(p.owner_id), Param(p.request_fingerprint), Param(p.session_id),
              Param(p.host_id), Param(p.ordinal), Param(p.generation)})) == 1;
}

Result<std::string> StoredThread(sql::Querier& q, const TurnPreparation& p) {
  if (!DZ_TRY(LivePreparation(q, p))) return errors::Fail(kErrNotFound);
  std::string context;
  const sql::Row row =
      q.QueryRow("SELECT context FROM runtime_preparation_thread_context WHERE preparation_id=?",
                 {Param(p.id)});
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&context); })))
    return errors::Fail(kErrNotFound);
  return context;
}

}  // namespace

Result<std::string> SQLiteRuntimeStore::PreparationThread(
    const Context& ctx, const sessionhost::TurnPreparation& preparation) {
  if (!ValidPreparation(preparation)) return errors::Fail(kErrInvalidRequest);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  return StoredThread(tx, preparation);
}

Result<std::string> SQLiteRuntimeStore::FreezePreparationThread(
    const Context& ctx, const sessionhost::TurnPreparation& preparation, std::string_view context) {
  if (!ValidPreparation(preparation) || context.size() > kMaxThreadContextBytes)
    return errors::Fail(kErrInvalidRequest);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  if (!DZ_TRY(LivePreparation(tx, preparation))) return errors::Fail(kErrNotFound);
  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_preparation_thread_context(preparation_id, context) VALUES(?, ?) "
      "ON CONFLICT(preparation_id) DO NOTHING",
      {Param(preparation.id), Param::Blob(std::string(context))}));
  std::string stored = DZ_TRY(StoredThread(tx, preparation));
  DZ_TRY(tx.Commit());
  return stored;
}

}  // namespace darovidiz::sessionhost
