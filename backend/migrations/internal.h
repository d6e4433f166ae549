// The pieces under Inspect, VerifyCurrent and MigrateTo, for the folder's own use and its tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "migrations/migrations.h"

namespace darovidiz::migrations {

// Anything that runs queries: a pool, a dedicated connection or a transaction.
using Queryer = sql::Querier;

// The base tables, sorted bytewise.
Result<std::vector<std::string>> TableNamesQuery(Queryer& q, Dialect dialect);
// The column names of one table, sorted bytewise.
Result<std::vector<std::string>> ColumnNames(Queryer& q, Dialect dialect, std::string_view table);

// One index of session_context_links.
struct ContextLinkIndex {
  std::string name;
  bool unique = false;
  bool primary = false;
  bool partial = false;
  std::vector<std::string> columns;  // in index order

  friend bool operator==(const ContextLinkIndex&, const ContextLinkIndex&) = default;
};
Result<std::vector<ContextLinkIndex>> ContextLinkIndexes(Queryer& q, Dialect dialect);
// The two indexes session_context_links must have at revision c2e49a7b031d or d6b127a8ef90.
Status VerifySessionContextCardinality(const std::vector<ContextLinkIndex>& indexes,
                                       std::string_view revision);

// The structure comparison of one revision on one connection.
Status VerifyRevisionStructureConn(Queryer& q, Dialect dialect, std::string_view revision);
// The head structure comparison, then (SQLite) the foreign-key check.
Status VerifyHeadStructureConn(Queryer& q, Dialect dialect);
// The same on a dedicated connection of the pool.
Status VerifyHeadStructure(const Context& ctx, sql::Db& db, Dialect dialect);
// Inspect on a given connection (the runner's, which holds its lock).
Result<State> InspectConnection(Queryer& q, Dialect dialect);

// The runner's helpers.
// The first n "?" of the statement numbered $1..$n on PostgreSQL; unchanged on SQLite.
std::string ReplacePlaceholders(Dialect dialect, std::string_view statement, int n);
std::string_view FirstLine(std::string_view statement);
Status ExecAll(sql::Tx& tx, const std::vector<std::string>& statements);
Status Stamp(sql::Tx& tx, Dialect dialect, std::string_view revision, std::string_view down);
Status UpdateMarker(sql::Tx& tx, Dialect dialect, std::string_view from, std::string_view to);
// SQLite: an error wrapping kErrIntegrity when any foreign key of the database is broken.
Status ForeignKeyCheck(sql::Tx& tx, std::string_view revision);

// One step of the chain: produces its revision from the down revision inside tx.
using Step = Status (*)(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
Status ApplyInitial(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
Status ApplyRSIPolicy(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
Status ApplyRSIChild(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
Status ApplyRSIExecution(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
Status ApplySessionContext(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
Status ApplyMultipleSideContexts(sql::Tx& tx, Dialect dialect, platform::time::Instant now);
// The step of each revision, by position.
Step StepAt(int position);

// The backfills of revision 5d31f1c8b73a.
struct SessionBackfill {
  std::string id;
  std::string workspace;
  std::optional<std::string> root;
  std::optional<std::string> actor;
  sql::Value context;
  std::string created;
};
struct Receipt {
  std::string id;
  sql::Value response;
};
Status BackfillRSIPolicy(sql::Tx& tx, Dialect dialect);
Status BackfillSessionReceipts(sql::Tx& tx, Dialect dialect,
                               const std::map<std::string, std::string>& created_by_session);

}  // namespace darovidiz::migrations
