/*
 * Compares a database's live schema with the expected inventory: the number of tables first, then
 * each table's name and its columns. All reads go through the caller's Querier, so they run inside
 * its transaction if it has one.
 */
#include "sqliteownership/sqliteownership.h"

#include <algorithm>
#include <string_view>

namespace darovidiz::sqliteownership {

namespace sql = platform::sql;

namespace {

// The elements in bytewise order, joined with NUL bytes.
std::string SortedJoin(std::vector<std::string> items) {
  // Sorts its own copy, so the inventory keeps its order.
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator keeps {"ab", "c"} apart from {"a", "bc"}.
    if (i > 0) out += '\0';
    out += items[i];
  }
  return out;
}

// A table name as a double-quoted identifier.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    // Inner quotes are doubled: we"ird becomes "we""ird".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

errors::Result<std::vector<std::string>> TableNames(sql::Querier& db) {
  auto rows = DZ_TRY(db.Query(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY "
      "name"));
  std::vector<std::string> names;
  while (DZ_TRY(rows.Next())) {
    std::string name;
    DZ_TRY(rows.Scan(&name));
    names.push_back(std::move(name));
  }
  return names;
}

errors::Result<std::vector<std::string>> ColumnNames(sql::Querier& db, std::string_view table) {
  auto rows = DZ_TRY(db.Query("PRAGMA table_info(" + QuoteIdentifier(table) + ")"));
  std::vector<std::string> names;
  while (DZ_TRY(rows.Next())) {
    int64_t position = 0;
    std::string name;
    std::string type;
    int64_t not_null = 0;
    // A column's default may be NULL, so it is read as a general value.
    sql::Value default_value;
    int64_t primary_key = 0;
    DZ_TRY(rows.Scan(&position, &name, &type, &not_null, &default_value, &primary_key));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

errors::Status Verify(sql::Querier& db, const Inventory& expected) {
  const std::vector<std::string> tables = DZ_TRY(TableNames(db));
  // Table names are distinct, so with equal counts, finding every table in the inventory also
  // proves that none is missing.
  if (tables.size() != expected.size()) return errors::Fail(kErrInventoryMismatch);
  for (const std::string& table : tables) {
    const auto want = expected.find(table);
    if (want == expected.end()) return errors::Fail(kErrInventoryMismatch);
    std::vector<std::string> found = DZ_TRY(ColumnNames(db, table));
    if (SortedJoin(want->second) != SortedJoin(std::move(found))) {
      return errors::Fail(kErrColumnsMismatch);
    }
  }
  return {};
}

}  // namespace darovidiz::sqliteownership
