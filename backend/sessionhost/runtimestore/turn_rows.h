// The runtime store's SQL for turn preparations and turn admissions: one typed function per
// statement family, each run inside the transaction (or on the scoped connection) its caller
// holds. Sessions, segments, transitions and fences are in runtime_rows.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost::rows {

namespace errors = platform::errors;
namespace sql = platform::sql;

// The session's preparation; none without one.
errors::Result<std::optional<TurnPreparation>> PreparationOfSession(sql::Querier& q,
                                                                    std::string_view session_id);
// The session's preparation of the turn key.
errors::Result<std::optional<TurnPreparation>> PreparationOfTurn(sql::Querier& q,
                                                                 std::string_view session_id,
                                                                 std::string_view idempotency_key);
errors::Result<std::optional<TurnPreparation>> PreparationByID(sql::Querier& q,
                                                               std::string_view preparation_id);
// The preparation of that id when it is cancelled.
errors::Result<std::optional<TurnPreparation>> CancelledPreparation(
    sql::Querier& q, std::string_view preparation_id);
// Every preparation, oldest first.
errors::Result<std::vector<TurnPreparation>> AllPreparations(sql::Querier& q);

// The switch-target preparations of owners other than owner_id, ended at start-up: reserved
// ones fail, dispatched, ready and claimed ones become unknown, all with reason
// "owner_restarted".
errors::Status EndForeignTargetPreparations(sql::Querier& q, std::string_view owner_id,
                                            int64_t now_ms);

// Writes a running preparation (no reason; created and updated at p.created_at_ms and
// p.updated_at_ms).
errors::Status InsertPreparation(sql::Querier& q, const TurnPreparation& p);
// A retryable preparation of the session runs again under owner_id; the number of rows changed.
errors::Result<int64_t> RetakePreparation(sql::Querier& q, std::string_view session_id,
                                          std::string_view preparation_id,
                                          std::string_view owner_id, int64_t now_ms);
// The running preparation of owner_id becomes retryable for reason_code; the number of rows
// changed.
errors::Result<int64_t> ReleasePreparation(sql::Querier& q, std::string_view preparation_id,
                                           std::string_view owner_id, std::string_view reason_code,
                                           int64_t now_ms);
// A running or retryable preparation is cancelled by the user; the number of rows changed.
errors::Result<int64_t> CancelPreparation(sql::Querier& q, std::string_view preparation_id,
                                          int64_t now_ms);
// Every running preparation becomes retryable for process recovery.
errors::Status ReleaseRunningPreparations(sql::Querier& q, int64_t now_ms);
// The number of cancelled preparations of that id removed.
errors::Result<int64_t> DeleteCancelledPreparation(sql::Querier& q,
                                                   std::string_view preparation_id);
// The number of running preparations of that id and owner removed.
errors::Result<int64_t> DeleteRunningPreparation(sql::Querier& q, std::string_view preparation_id,
                                                 std::string_view owner_id);

// The admission of (session, host, key) at generation while the session is at that generation
// too; none without one.
errors::Result<std::optional<TurnAdmission>> CancellableAdmission(sql::Querier& q,
                                                                  std::string_view session_id,
                                                                  std::string_view host_id,
                                                                  std::string_view idempotency_key,
                                                                  int64_t generation);

// A turn admission with the time it was admitted.
struct StoredAdmission {
  TurnAdmission admission;
  int64_t admitted_at_ms = 0;
};

// The session's turn admission; none without one.
errors::Result<std::optional<StoredAdmission>> AdmissionOfSession(sql::Querier& q,
                                                                  std::string_view session_id);
// Every turn admission, oldest first.
errors::Result<std::vector<StoredAdmission>> AllAdmissions(sql::Querier& q);
// Writes the admission (an empty transition id binds NULL) with the store's default dispatch
// state.
errors::Status InsertAdmission(sql::Querier& q, const TurnAdmission& a, int64_t admitted_at_ms);
// Writes the admission of a handed-over preparation at dispatch state "prepared".
errors::Status InsertPreparedAdmission(sql::Querier& q, const TurnAdmission& a,
                                       int64_t admitted_at_ms);
// The number of admissions of that session and id removed.
errors::Result<int64_t> DeleteAdmission(sql::Querier& q, std::string_view session_id,
                                        std::string_view admission_id);
// The number of admissions removed that match the stored one in every column.
errors::Result<int64_t> DeleteExactAdmission(sql::Querier& q, const StoredAdmission& stored);
// A prepared admission moves to dispatching; the number of rows changed.
errors::Result<int64_t> MarkDispatching(sql::Querier& q, std::string_view session_id,
                                        std::string_view admission_id);
errors::Result<std::optional<std::string>> DispatchState(sql::Querier& q,
                                                         std::string_view session_id,
                                                         std::string_view admission_id);
// The number of the session's admissions.
errors::Result<int64_t> TurnAdmissionCount(sql::Querier& q, std::string_view session_id);

}  // namespace darovidiz::sessionhost::rows
