// The rejection rows of front-goal claims the host refused for good: the reserve and the
// settle, each one write transaction that checks the turn's preparation and admission first.
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/turn_rows.h"

namespace darovidiz::sessionhost {

namespace {

using Preparation = sessionhost::TurnPreparation;

// The key's preparation and admission as a rejection may take them: the preparation, when still
// there, is exactly the given running one of this host and request; the admission, when there,
// is the prepared admission of this request. Gives the admission id to remove, if any.
Result<std::optional<std::string>> CheckRejectedTurn(
    sql::Tx& tx, std::string_view session_id, std::string_view host_id, std::string_view turn_key,
    std::string_view fingerprint, const Preparation& given, std::optional<Preparation>& stored) {
  stored = DZ_TRY(rows::PreparationOfTurn(tx, session_id, turn_key));
  if (stored && (stored->id != given.id || stored->owner_id != given.owner_id ||
                 stored->status != kPreparationRunning || stored->host_id != host_id ||
                 stored->request_fingerprint != fingerprint))
    return errors::Fail(kErrConflict);
  std::optional<rows::TurnAdmissionKeyRow> admission =
      DZ_TRY(rows::AdmissionOfTurn(tx, session_id, turn_key));
  if (!admission) return std::optional<std::string>();
  if (admission->admission_id != Opaque("ta_", {session_id, turn_key}) ||
      admission->dispatch_state != "prepared" || admission->request_fingerprint != fingerprint ||
      admission->host_id != host_id)
    return errors::Fail(kErrAmbiguous);
  return std::optional<std::string>(admission->admission_id);
}

}  // namespace

Status SQLiteRuntimeStore::ReserveFrontGoalRejection(
    const Context& ctx, std::string_view session_id, std::string_view host_id,
    std::string_view turn_key, std::string_view fingerprint,
    const std::optional<Preparation>& preparation) {
  if (!preparation) return errors::Fail(kErrAmbiguous);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  std::optional<Preparation> stored;
  DZ_TRY(CheckRejectedTurn(tx, session_id, host_id, turn_key, fingerprint, *preparation, stored));
  DZ_TRY(rows::InsertFrontGoalRejection(tx, session_id, turn_key, host_id, fingerprint));
  DZ_TRY(tx.Commit());
  return {};
}

Status SQLiteRuntimeStore::SettleFrontGoalRejection(const Context& ctx, std::string_view session_id,
                                                    std::string_view host_id,
                                                    std::string_view turn_key,
                                                    std::string_view fingerprint,
                                                    const std::optional<Preparation>& preparation) {
  if (!preparation) return errors::Fail(kErrAmbiguous);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  std::optional<Preparation> stored;
  const std::optional<std::string> admission = DZ_TRY(
      CheckRejectedTurn(tx, session_id, host_id, turn_key, fingerprint, *preparation, stored));
  if (admission) DZ_TRY(rows::DeletePreparedAdmission(tx, session_id, *admission));
  if (stored) DZ_TRY(rows::DeleteRunningPreparation(tx, stored->id, stored->owner_id));
  if (preparation->expected_generation == 0) {
    std::optional<rows::SessionCounters> counters = DZ_TRY(rows::Counters(tx, session_id));
    if (!counters) return errors::Fail(kErrNotFound);
    const rows::FreshSessionCounts fresh = DZ_TRY(rows::FreshSession(tx, session_id, host_id));
    if (counters->generation != 1 || counters->next_ordinal != 2 || fresh.segments != 1 ||
        fresh.untouched_first != 1 || fresh.other_rows != 0)
      return errors::Fail(kErrConflict);
    DZ_TRY(rows::DeleteFreshSession(tx, session_id));
  }
  if (DZ_TRY(rows::SettleFrontGoalRejection(tx, session_id, turn_key, host_id, fingerprint)) != 1)
    return errors::Fail(kErrConflict);
  DZ_TRY(tx.Commit());
  return {};
}

}  // namespace darovidiz::sessionhost
