// Whether an open SQLite database is exactly one of the daemon's: its tables and each table's
// column names must equal an expected inventory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"

namespace darovidiz::sqliteownership {

namespace errors = platform::errors;

// Table name -> that table's column names. Column order, types, constraints and indexes are
// not part of it.
using Inventory = std::map<std::string, std::vector<std::string>>;

inline const errors::Error kErrInventoryMismatch =
    errors::Error("database ownership inventory does not match");
inline const errors::Error kErrColumnsMismatch =
    errors::Error("database ownership columns do not match");

// Succeeds when the database's tables (those whose names do not begin with "sqlite" and one
// more character; views, indexes and triggers are not tables) are exactly the inventory's and
// each table's column names equal the inventory's as a multiset. Fails at the first mismatch
// with kErrInventoryMismatch or kErrColumnsMismatch; database errors come back unchanged. It
// only reads.
errors::Status Verify(platform::sql::Querier& db, const Inventory& expected);

}  // namespace darovidiz::sqliteownership
