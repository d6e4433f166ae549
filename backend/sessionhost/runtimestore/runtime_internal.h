// Shared pieces of the runtime store's files: the id patterns, the table inventory, small
// statement helpers and the admission checks over the row functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;
namespace sql = platform::sql;

// ^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$
bool ValidSessionID(std::string_view id);
// ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$: idempotency keys, operation, owner and transition ids.
bool ValidKey(std::string_view key);
// ^[0-9a-f]{64}$
bool ValidFingerprint(std::string_view fingerprint);
// ^[a-z][a-z0-9_]{0,63}$: host ids and reason codes.
bool ValidHostID(std::string_view id);
inline bool ValidReasonCode(std::string_view code) { return ValidHostID(code); }
// ^[A-Za-z0-9][A-Za-z0-9_.:@/-]{0,511}$
bool ValidProviderHandle(std::string_view handle);

// Whether a "preparing" segment other than the first may take a turn: its reason code is
// "policy_route_rebind", "forced_interruption" or "mcp_reconfiguration".
bool AdmissibleSegmentReason(const std::optional<std::string>& reason);

// Whether both paths are equal after lexical cleaning.
bool SamePath(std::string_view a, std::string_view b);

// Creates or upgrades the schema inside the opening transaction (see OpenRuntimeStore).
errors::Status InitializeSchema(sql::Tx& tx);

// The 21 tables with exactly their columns.
const sqliteownership::Inventory& RuntimeInventory();

// The single integer a counting query gives.
errors::Result<int64_t> Count(sql::Querier& q, std::string_view statement,
                              std::initializer_list<sql::Param> params);

// The faults the store's admission checks give (status 409).
// "continuity_paused": a durable pause fences the session; the preparation claim has its own
// detail.
errors::Error ContinuityPausedFault(bool preparation);
// "runtime_turn_unresolved" naming the turn that holds the session, a preparation first, then
// an admission, when one does.
errors::Status RefuseUnresolvedTurn(sql::Querier& q, std::string_view session_id);
// The phase a refusal names for a held preparation of that status.
std::string PreparationPhase(std::string_view status);
// "runtime_teardown_uncertain" naming the session's reconnect whose retirement of the old
// runtime is not confirmed, when there is one.
errors::Status RefuseUnconfirmedReconnect(sql::Querier& q, std::string_view session_id);
// "runtime_legacy_receipt_coverage": the session predates durable operation identities.
errors::Error LegacyReceiptCoverageFault();

// The checks a turn admission shares, each against the one session (its id as a parameter).
// Whether an MCP reconfiguration of the session is still not completed.
errors::Result<bool> ReconfigurationPending(sql::Querier& q, std::string_view session_id);
// kErrConflict unless exactly one turn permit of the fence, under a recorded policy revision,
// names the turn's key and fingerprint.
errors::Status RequireTurnPermit(sql::Querier& q, std::string_view session_id,
                                 std::string_view fence_id, std::string_view turn_key,
                                 std::string_view fingerprint);
// The turn's segment and transition: the segment at ordinal must exist (else kErrNotFound) on
// host_id. With a bootstrap transition, the transition must exist (else kErrNotFound), be at
// "packaging" and target that ordinal and host while the segment is preparing; without one,
// the segment must be active (or preparing: the first, or for an admissible reason) and no
// transition of the session may be open. Any other mismatch is kErrConflict.
errors::Status CheckTurnTarget(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                               std::string_view host_id, std::string_view bootstrap_transition_id);

// Inside a switch cancel's transaction: retires the transition's target preparation ("reserved",
// "ready", "failed", or "unknown" of another owner than owner_id) once the switch is exactly
// packaging; none or a retired one is left; any other state, or a switch no longer packaging,
// is kErrConflict.
errors::Status RetireTargetPreparationForSwitchCancel(sql::Querier& q, std::string_view session_id,
                                                      std::string_view transition_id,
                                                      std::string_view owner_id, int64_t now_ms);

// Whether err is the SQL layer's no-rows error.
inline bool IsNoRows(const errors::Error& err) { return errors::Is(err, sql::kErrNoRows); }

// Runs scan on a query's one row: false without a row, else the query's or the scan's error.
template <class Scan>
errors::Result<bool> ScanFound(const sql::Row& row, Scan scan) {
  if (errors::Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return false;
    return errors::Fail(found.error());
  }
  DZ_TRY(scan());
  return true;
}

}  // namespace darovidiz::sessionhost
