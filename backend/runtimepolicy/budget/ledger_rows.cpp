/*
 * Stores budget policies and turns as rows and rebuilds them, checking what it reads before
 * handing it back. PrepareSchema has to succeed first, because the other functions name the tables
 * it creates. A policy row comes before the turns that reference it, and each turn row carries a
 * binding id computed from the turn itself. ReadTurn and LookupBinding recompute that id, so a row
 * edited behind the ledger's back surfaces as an identity conflict. Consumption and
 * ProjectRootTurns fold the stored usages into sums, the first for one policy and role, the second
 * for a whole scope's root turns.
 */
#include "runtimepolicy/budget/ledger_rows.h"

#include <algorithm>
#include <map>

namespace darovidiz::runtimepolicy::budget::rows {

namespace {

// IF NOT EXISTS is needed because PrepareSchema runs this on a file that may already be set up,
// before it can ask for the version.
constexpr std::string_view kCreateMetadata =
    "CREATE TABLE IF NOT EXISTS rsi_budget_metadata ("
    "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID";
constexpr std::string_view kSelectSchemaVersion =
    "SELECT value FROM rsi_budget_metadata WHERE key = 'schema_version'";
constexpr std::string_view kInsertSchemaVersion =
    "INSERT INTO rsi_budget_metadata (key, value) VALUES ('schema_version', ?)";
// Run in this order, since the turn table references the policy table and the indexes need the
// turn table. These lack IF NOT EXISTS on purpose of the version check: tables that exist without
// a recorded version make creation fail rather than being adopted. The cap columns are nullable,
// so an absent cap stays distinct from a number.
constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE rsi_budget_policy ("
    "workspace_id TEXT NOT NULL, session_id TEXT NOT NULL, host_id TEXT NOT NULL, "
    "revision TEXT NOT NULL, policy_hash TEXT NOT NULL, "
    "max_total_tokens INTEGER, max_input_tokens INTEGER, max_output_tokens INTEGER, "
    "max_api_cost_micro_usd INTEGER, enforcement TEXT NOT NULL, "
    "provider_native_enforcement INTEGER NOT NULL, live_usage_with_cancellation INTEGER NOT NULL, "
    "terminal_usage_reporting INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (workspace_id, session_id, host_id, revision)) WITHOUT ROWID",
    "CREATE TABLE rsi_budget_turn ("
    "workspace_id TEXT NOT NULL, session_id TEXT NOT NULL, host_id TEXT NOT NULL, "
    "turn_id TEXT NOT NULL, binding_id TEXT NOT NULL UNIQUE, lineage_id TEXT NOT NULL, "
    "policy_revision TEXT NOT NULL, policy_hash TEXT NOT NULL, role TEXT NOT NULL, "
    "root_turn_id TEXT NOT NULL, parent_turn_id TEXT NOT NULL, status TEXT NOT NULL, "
    "reservation_json TEXT, settlement_json TEXT, "
    "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (workspace_id, session_id, host_id, turn_id), "
    "FOREIGN KEY (workspace_id, session_id, host_id, policy_revision) "
    "REFERENCES rsi_budget_policy (workspace_id, session_id, host_id, revision), "
    "CHECK(role IN ('root','child')), "
    "CHECK(status IN ('reserved','settled','ambiguous','released'))) WITHOUT ROWID",
    "CREATE INDEX rsi_budget_turn_aggregate ON rsi_budget_turn "
    "(workspace_id, session_id, host_id, policy_revision, policy_hash, role, status)",
    "CREATE INDEX rsi_budget_turn_child_lineage ON rsi_budget_turn "
    "(workspace_id, host_id, lineage_id, policy_revision, policy_hash, parent_turn_id, role, "
    "status)",
};

// ScanPolicy reads these by position, so a change of order here must be repeated there and in the
// p. columns of SelectBinding.
constexpr std::string_view kPolicyColumns =
    "revision, policy_hash, max_total_tokens, max_input_tokens, max_output_tokens, "
    "max_api_cost_micro_usd, enforcement, provider_native_enforcement, "
    "live_usage_with_cancellation, terminal_usage_reporting";

const std::string& SelectPolicy() {
  static const std::string sql = std::string("SELECT ") + std::string(kPolicyColumns) +
                                 " FROM rsi_budget_policy WHERE workspace_id = ? AND "
                                 "session_id = ? AND host_id = ? AND revision = ?";
  return sql;
}
// The fourteen placeholders are filled by position from the array in InsertPolicy.
constexpr std::string_view kInsertPolicy =
    "INSERT INTO rsi_budget_policy (workspace_id, session_id, host_id, revision, policy_hash, "
    "max_total_tokens, max_input_tokens, max_output_tokens, max_api_cost_micro_usd, enforcement, "
    "provider_native_enforcement, live_usage_with_cancellation, terminal_usage_reporting, "
    "created_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The turn columns after the scope and turn id.
constexpr std::string_view kSelectTurn =
    "SELECT binding_id, lineage_id, policy_revision, policy_hash, role, root_turn_id, "
    "parent_turn_id, status, reservation_json, settlement_json, created_at_ms, updated_at_ms "
    "FROM rsi_budget_turn WHERE workspace_id = ? AND session_id = ? AND host_id = ? AND "
    "turn_id = ?";
// The six equality terms are the leading columns of rsi_budget_turn_aggregate, so that index can
// find the rows without a scan of the scope. Matching the hash as well as the revision keeps turns
// of a different policy text out of the sum.
constexpr std::string_view kSelectConsumption =
    "SELECT status, reservation_json, settlement_json FROM rsi_budget_turn "
    "WHERE workspace_id = ? AND session_id = ? AND host_id = ? AND policy_revision = ? AND "
    "policy_hash = ? AND role = ?";
// Sixteen columns but fifteen parameters: settlement_json is a literal NULL, so a turn is inserted
// without a settlement whatever the Turn object holds.
constexpr std::string_view kInsertTurn =
    "INSERT INTO rsi_budget_turn (workspace_id, session_id, host_id, turn_id, binding_id, "
    "lineage_id, policy_revision, policy_hash, role, root_turn_id, parent_turn_id, status, "
    "reservation_json, settlement_json, created_at_ms, updated_at_ms) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)";
// The WHERE clause names the turn but not its current status, so whether the move is allowed has
// to be decided before this runs.
constexpr std::string_view kSettleTurn =
    "UPDATE rsi_budget_turn SET status = ?, settlement_json = ?, updated_at_ms = ? "
    "WHERE workspace_id = ? AND session_id = ? AND host_id = ? AND turn_id = ?";
constexpr std::string_view kMoveTurn =
    "UPDATE rsi_budget_turn SET status = ?, updated_at_ms = ? "
    "WHERE workspace_id = ? AND session_id = ? AND host_id = ? AND turn_id = ?";
// Columns 0 to 15 are the turn and 16 to 25 its policy, the offsets LookupBinding relies on. Both
// policy hashes are selected so they can be compared, as the join matches only the revision. LIMIT
// 2 rather than 1 lets the caller notice a second match.
const std::string& SelectBinding() {
  static const std::string sql =
      "SELECT t.workspace_id, t.session_id, t.host_id, t.turn_id, t.binding_id, t.lineage_id, "
      "t.policy_revision, t.policy_hash, t.role, t.root_turn_id, t.parent_turn_id, t.status, "
      "t.reservation_json, t.settlement_json, t.created_at_ms, t.updated_at_ms, "
      "p.revision, p.policy_hash, p.max_total_tokens, p.max_input_tokens, p.max_output_tokens, "
      "p.max_api_cost_micro_usd, p.enforcement, p.provider_native_enforcement, "
      "p.live_usage_with_cancellation, p.terminal_usage_reporting "
      "FROM rsi_budget_turn t JOIN rsi_budget_policy p ON p.workspace_id = t.workspace_id AND "
      "p.session_id = t.session_id AND p.host_id = t.host_id AND p.revision = t.policy_revision "
      "WHERE t.binding_id = ? LIMIT 2";
  return sql;
}
constexpr std::string_view kSelectRootTurns =
    "SELECT status, settlement_json, updated_at_ms FROM rsi_budget_turn "
    "WHERE workspace_id = ? AND session_id = ? AND host_id = ? AND role = 'root' "
    "ORDER BY created_at_ms, turn_id";

// Writes exactly 0 or 1, because ScanPolicy takes 1 as true and any other integer as false.
int64_t Flag(bool b) { return b ? 1 : 0; }

// A stored usage column: NULL or the empty text is no usage; other text must decode and
// validate.
Result<std::optional<Usage>> ReadUsage(const std::optional<std::string>& text) {
  // Empty text is accepted beside NULL because a turn admitted without a reservation is stored
  // with empty text, while an unsettled turn has NULL.
  if (!text || text->empty()) return std::optional<Usage>();
  Usage usage = DZ_TRY(DecodeUsage(*text));
  DZ_TRY(usage.Validate());
  return std::optional<Usage>(std::move(usage));
}

// The policy in the ten policy columns starting at first.
Result<Policy> ScanPolicy(const sql::RowReader& row, size_t first) {
  Policy p;
  p.revision = DZ_TRY(row.Text(first));
  p.hash = DZ_TRY(row.Text(first + 1));
  // A NULL cap comes back as an empty optional, which InsertPolicy writes as NULL again, so a
  // policy without a cap survives the round trip.
  p.max_total_tokens = DZ_TRY(row.OptionalInt64(first + 2));
  p.max_input_tokens = DZ_TRY(row.OptionalInt64(first + 3));
  p.max_output_tokens = DZ_TRY(row.OptionalInt64(first + 4));
  p.max_api_cost_micro_usd = DZ_TRY(row.OptionalInt64(first + 5));
  p.capability.enforcement = DZ_TRY(row.Text(first + 6));
  // With first = 16, as in LookupBinding, the three flags are columns 23, 24 and 25.
  p.capability.provider_native_enforcement = DZ_TRY(row.Int64(first + 7)) == 1;
  p.capability.live_usage_with_cancellation = DZ_TRY(row.Int64(first + 8)) == 1;
  p.capability.terminal_usage_reporting = DZ_TRY(row.Int64(first + 9)) == 1;
  return p;
}

// The attribution, status, usages and times of a turn row, from the role's column on.
Status ScanTurnBody(const sql::RowReader& row, size_t role_column, Turn& turn) {
  // The eight columns must follow one another in both statements that use this. The role is column
  // 4 in kSelectTurn and column 8 in SelectBinding, so the reservation is read from column 8 or
  // column 12.
  turn.attribution.role = DZ_TRY(row.Text(role_column));
  turn.attribution.root_turn_id = DZ_TRY(row.Text(role_column + 1));
  turn.attribution.parent_turn_id = DZ_TRY(row.Text(role_column + 2));
  turn.status = DZ_TRY(row.Text(role_column + 3));
  // The inner DZ_TRY returns a failed column read and the outer one a text that does not decode or
  // validate; either leaves the turn half filled, so callers must drop it on error.
  turn.reservation = DZ_TRY(ReadUsage(DZ_TRY(row.OptionalText(role_column + 4))));
  turn.settlement = DZ_TRY(ReadUsage(DZ_TRY(row.OptionalText(role_column + 5))));
  turn.created_at_ms = DZ_TRY(row.Int64(role_column + 6));
  turn.updated_at_ms = DZ_TRY(row.Int64(role_column + 7));
  return {};
}

}  // namespace

Status PrepareSchema(sql::Tx& tx) {
  DZ_TRY(tx.Exec(kCreateMetadata));
  sql::Row row = tx.QueryRow(kSelectSchemaVersion);
  if (Status found = row.Err(); !found) {
    // Only a missing row means a new file. Any other error is passed on, since creating tables
    // after a failed read would act on an unknown state.
    if (!errors::Is(found.error(), sql::kErrNoRows)) return found;
    for (std::string_view create : kCreateTables) DZ_TRY(tx.Exec(create));
    // The version goes in last, after every table and index exists, so a recorded version implies
    // a complete schema.
    DZ_TRY(tx.Exec(kInsertSchemaVersion, {kLedgerSchemaVersion}));
    return {};
  }
  const std::string version = DZ_TRY(row.Text(0));
  // The comparison is on text and exact: a stored "3" is refused, and there is no upgrade path
  // from another version.
  if (version != kLedgerSchemaVersion) {
    return errors::Fail("unsupported runtime budget ledger schema");
  }
  return {};
}

Result<std::optional<Policy>> ReadPolicy(sql::Tx& tx, const Scope& scope,
                                         std::string_view revision) {
  sql::Row row =
      tx.QueryRow(SelectPolicy(), {scope.workspace_id, scope.session_id, scope.host_id, revision});
  if (Status found = row.Err(); !found) {
    // A missing policy is an ordinary answer here, not an error, so callers can tell "not
    // configured" from a failed read.
    if (errors::Is(found.error(), sql::kErrNoRows)) return std::optional<Policy>();
    return errors::Fail(found.error());
  }
  Policy policy = DZ_TRY(ScanPolicy(row, 0));
  DZ_TRY(policy.Validate());
  return std::optional<Policy>(std::move(policy));
}

// A plain insert with no upsert: a second policy for the same scope and revision breaks the
// primary key, so the caller looks with ReadPolicy first. The policy is written as given, without
// validation.
Status InsertPolicy(sql::Tx& tx, const Scope& scope, const Policy& p, int64_t now_ms) {
  const sql::Param params[] = {scope.workspace_id,
                               scope.session_id,
                               scope.host_id,
                               p.revision,
                               p.hash,
                               p.max_total_tokens,
                               p.max_input_tokens,
                               p.max_output_tokens,
                               p.max_api_cost_micro_usd,
                               p.capability.enforcement,
                               Flag(p.capability.provider_native_enforcement),
                               Flag(p.capability.live_usage_with_cancellation),
                               Flag(p.capability.terminal_usage_reporting),
                               now_ms};
  DZ_TRY(tx.Exec(kInsertPolicy, params));
  return {};
}

Status CheckStoredPolicy(sql::Tx& tx, const Binding& binding) {
  std::optional<Policy> stored = DZ_TRY(ReadPolicy(tx, binding.scope, binding.policy.revision));
  if (!stored) return errors::Fail(kErrPolicyNotConfigured);
  // The whole policy is compared, not just its hash, so a binding with the right revision and hash
  // but a different cap is still refused.
  if (*stored != binding.policy) return errors::Fail(kErrIdentityConflict);
  return {};
}

Result<std::optional<std::string>> TurnBindingID(sql::Tx& tx, const Scope& scope,
                                                 std::string_view turn_id) {
  sql::Row row =
      tx.QueryRow(kSelectTurn, {scope.workspace_id, scope.session_id, scope.host_id, turn_id});
  if (Status found = row.Err(); !found) {
    if (errors::Is(found.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return errors::Fail(found.error());
  }
  // Reads only the id column and checks nothing else, so it answers even for a row that ReadTurn
  // would refuse as a conflict.
  return std::optional<std::string>(DZ_TRY(row.Text(0)));
}

Result<Turn> ReadTurn(sql::Tx& tx, const Scope& scope, std::string_view turn_id,
                      const Policy& policy) {
  sql::Row row =
      tx.QueryRow(kSelectTurn, {scope.workspace_id, scope.session_id, scope.host_id, turn_id});
  if (Status found = row.Err(); !found) {
    if (errors::Is(found.error(), sql::kErrNoRows)) return errors::Fail(kErrTurnNotFound);
    return errors::Fail(found.error());
  }
  const std::string binding_id = DZ_TRY(row.Text(0));
  const std::string policy_revision = DZ_TRY(row.Text(2));
  const std::string policy_hash = DZ_TRY(row.Text(3));
  Turn turn;
  // Scope, turn id and policy come from the caller and the rest from the row. The ID check below
  // therefore tests the two against each other.
  turn.scope = scope;
  turn.turn_id = std::string(turn_id);
  turn.lineage_id = DZ_TRY(row.Text(1));
  turn.policy = policy;
  DZ_TRY(ScanTurnBody(row, 4, turn));
  // The stored revision and hash are compared explicitly because the turn was given the caller's
  // policy and would otherwise hide a mismatch. The recomputed ID is tried last, once the turn has
  // passed Validate.
  if (policy_revision != policy.revision || policy_hash != policy.hash ||
      !ValidDigest(binding_id) || !turn.Validate() || turn.ID() != binding_id) {
    return errors::Fail(kErrIdentityConflict);
  }
  return turn;
}

Result<Aggregate> Consumption(sql::Tx& tx, const AdmissionRequest& request) {
  const Scope& scope = request.scope;
  sql::Rows rows =
      DZ_TRY(tx.Query(kSelectConsumption,
                      {scope.workspace_id, scope.session_id, scope.host_id, request.policy.revision,
                       request.policy.hash, request.attribution.role}));
  Aggregate aggregate = Aggregate::Zero();
  while (DZ_TRY(rows.Next())) {
    const std::string status = DZ_TRY(rows.Text(0));
    std::optional<std::string> text;
    // A settled turn counts what was used, an open one what it set aside. Released turns fall to
    // the else branch and add nothing.
    if (status == kStatusSettled) {
      text = DZ_TRY(rows.OptionalText(2));
    } else if (status == kStatusReserved || status == kStatusAmbiguous) {
      text = DZ_TRY(rows.OptionalText(1));
    } else {
      continue;
    }
    // A row without usage is still passed on as an empty optional instead of being skipped, so
    // AddProviderUsage decides what an unknown amount does to the sums.
    aggregate = AddProviderUsage(aggregate, DZ_TRY(ReadUsage(text)));
  }
  return aggregate;
}

// The binding id is computed here from the turn, so it cannot disagree with the other columns
// being written. An empty reservation_text stands for no reservation.
Status InsertTurn(sql::Tx& tx, const Turn& t, const std::string& reservation_text) {
  const sql::Param params[] = {t.scope.workspace_id,
                               t.scope.session_id,
                               t.scope.host_id,
                               t.turn_id,
                               t.ID(),
                               t.lineage_id,
                               t.policy.revision,
                               t.policy.hash,
                               t.attribution.role,
                               t.attribution.root_turn_id,
                               t.attribution.parent_turn_id,
                               t.status,
                               reservation_text,
                               t.created_at_ms,
                               t.updated_at_ms};
  DZ_TRY(tx.Exec(kInsertTurn, params));
  return {};
}

Status UpdateTurnStatus(sql::Tx& tx, const Scope& scope, std::string_view turn_id,
                        std::string_view status, const std::optional<std::string>& settlement,
                        int64_t now_ms) {
  // Without a settlement the other statement is used, which leaves settlement_json as it was
  // instead of overwriting it with NULL. An UPDATE that matches no row is not an SQL error, so the
  // turn must be known to exist beforehand.
  if (settlement) {
    DZ_TRY(tx.Exec(kSettleTurn, {status, *settlement, now_ms, scope.workspace_id, scope.session_id,
                                 scope.host_id, turn_id}));
  } else {
    DZ_TRY(tx.Exec(kMoveTurn,
                   {status, now_ms, scope.workspace_id, scope.session_id, scope.host_id, turn_id}));
  }
  return {};
}

Result<Binding> LookupBinding(sql::Tx& tx, std::string_view binding_id) {
  sql::Rows rows = DZ_TRY(tx.Query(SelectBinding(), {binding_id}));
  std::optional<Binding> found;
  while (true) {
    // A failure to fetch is returned unchanged, unlike a failure inside scan, which becomes a
    // conflict.
    bool next = DZ_TRY(rows.Next());
    if (!next) break;
    if (found) return errors::Fail(kErrIdentityConflict);
    // Inside the lambda DZ_TRY returns from the lambda only, so every bad column, undecodable
    // usage or failed check arrives at one place below.
    auto scan = [&]() -> Result<Turn> {
      Turn turn;
      turn.scope.workspace_id = DZ_TRY(rows.Text(0));
      turn.scope.session_id = DZ_TRY(rows.Text(1));
      turn.scope.host_id = DZ_TRY(rows.Text(2));
      turn.turn_id = DZ_TRY(rows.Text(3));
      const std::string stored_id = DZ_TRY(rows.Text(4));
      turn.lineage_id = DZ_TRY(rows.Text(5));
      const std::string turn_hash = DZ_TRY(rows.Text(7));
      DZ_TRY(ScanTurnBody(rows, 8, turn));
      turn.policy = DZ_TRY(ScanPolicy(rows, 16));
      // Column 6, the turn's policy revision, is not read because the join already made it equal
      // to the policy's. The hash has no such guarantee and is compared here.
      if (turn_hash != turn.policy.hash || stored_id != binding_id || turn.ID() != binding_id ||
          !turn.Validate()) {
        return errors::Fail(kErrIdentityConflict);
      }
      return turn;
    };
    Result<Turn> turn = scan();
    if (!turn) return errors::Fail(kErrIdentityConflict);
    // Copies only the Binding part of the turn; status, usages and times served the checks and are
    // dropped.
    found = static_cast<Binding&>(*turn);
  }
  // The inner join also yields no row when the turn's policy row is absent, so that case is
  // reported as not found too.
  if (!found) return errors::Fail(kErrTurnNotFound);
  return *found;
}

Result<SessionUsage> ProjectRootTurns(sql::Tx& tx, const Scope& scope) {
  sql::Rows rows =
      DZ_TRY(tx.Query(kSelectRootTurns, {scope.workspace_id, scope.session_id, scope.host_id}));
  Aggregate aggregate = Aggregate::Zero();
  int64_t latest = 0;
  bool settled_seen = false;
  // Ordered maps make the output lists come out sorted by name, for example "released" before
  // "reserved", whatever the row order.
  std::map<std::string, int64_t> statuses;
  std::map<std::string, int64_t> provenances;
  while (DZ_TRY(rows.Next())) {
    const std::string status = DZ_TRY(rows.Text(0));
    const std::optional<std::string> settlement_text = DZ_TRY(rows.OptionalText(1));
    const int64_t updated_at = DZ_TRY(rows.Int64(2));
    // One unreadable row fails the whole projection, since skipping it would give counts and sums
    // that look complete but are not.
    if (updated_at < 0 || (status != kStatusReserved && status != kStatusSettled &&
                           status != kStatusAmbiguous && status != kStatusReleased)) {
      return errors::Fail(kErrIdentityConflict);
    }
    ++statuses[status];
    if (status != kStatusSettled) continue;
    Result<std::optional<Usage>> settlement = ReadUsage(settlement_text);
    // A settled turn has to carry a usage, so NULL, empty or undecodable text is a conflict here,
    // although ReadUsage itself accepts the first two.
    if (!settlement || !*settlement) return errors::Fail(kErrIdentityConflict);
    const Usage& usage = **settlement;
    // A provider-proved usage with no metric at all contradicts itself. An unproved one may lack
    // every metric and goes on to be counted.
    if (usage.ProviderProved() && !usage.input_tokens && !usage.output_tokens &&
        !usage.total_tokens && !usage.cost_micro_usd) {
      return errors::Fail(kErrIdentityConflict);
    }
    ++provenances[usage.provenance];
    aggregate = AddProviderUsage(aggregate, usage);
    latest = std::max(latest, updated_at);
    settled_seen = true;
  }
  SessionUsage out;
  for (const auto& [name, count] : statuses) out.statuses.push_back({name, count});
  for (const auto& [name, count] : provenances) out.provenances.push_back({name, count});
  // Without settled_seen, the starting Zero could be reported as measured usage for a scope where
  // nothing has settled. When every sum is absent, the time is left out along with the aggregate.
  // Totals of 15 and 2 give 17, but a cost of 7 beside a missing cost gives no cost.
  if (settled_seen && (aggregate.input_tokens || aggregate.output_tokens ||
                       aggregate.total_tokens || aggregate.cost_micro_usd)) {
    out.aggregate = aggregate;
    out.observed_at_ms = latest;
  }
  return out;
}

}  // namespace darovidiz::runtimepolicy::budget::rows
