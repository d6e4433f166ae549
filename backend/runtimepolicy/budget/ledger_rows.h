// The ledger's SQL: its schema and one typed function per statement family, each run inside a
// transaction the ledger begins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/sql.h"
#include "runtimepolicy/budget/ledger.h"

namespace darovidiz::runtimepolicy::budget::rows {

// Creates the metadata table when missing; on a file without a schema version creates the
// policy and turn tables with their indexes and records version "2". Any other stored version
// is "unsupported runtime budget ledger schema".
Status PrepareSchema(sql::Tx& tx);

// The scope's stored policy of that revision, validated (its error unchanged); none without a
// row.
Result<std::optional<Policy>> ReadPolicy(sql::Tx& tx, const Scope& scope,
                                         std::string_view revision);
Status InsertPolicy(sql::Tx& tx, const Scope& scope, const Policy& policy, int64_t now_ms);
// kErrPolicyNotConfigured without the binding's stored policy, kErrIdentityConflict when the
// stored one differs from the binding's.
Status CheckStoredPolicy(sql::Tx& tx, const Binding& binding);

// The stored turn of the scope and turn id formed with the caller's policy: kErrTurnNotFound
// without a row, kErrIdentityConflict for a row that disagrees with that policy, with the
// validation rules or with its own binding id.
Result<Turn> ReadTurn(sql::Tx& tx, const Scope& scope, std::string_view turn_id,
                      const Policy& policy);
// The fold of the settled (settlement), reserved and ambiguous (reservation) turns of the
// request's scope, policy revision and hash, and role.
Result<Aggregate> Consumption(sql::Tx& tx, const AdmissionRequest& request);
Status InsertTurn(sql::Tx& tx, const Turn& turn, const std::string& reservation_text);
Status UpdateTurnStatus(sql::Tx& tx, const Scope& scope, std::string_view turn_id,
                        std::string_view status, const std::optional<std::string>& settlement,
                        int64_t now_ms);

Result<Binding> LookupBinding(sql::Tx& tx, std::string_view binding_id);
// The binding id of the scope's turn, or none.
Result<std::optional<std::string>> TurnBindingID(sql::Tx& tx, const Scope& scope,
                                                 std::string_view turn_id);
Result<SessionUsage> ProjectRootTurns(sql::Tx& tx, const Scope& scope);

}  // namespace darovidiz::runtimepolicy::budget::rows
