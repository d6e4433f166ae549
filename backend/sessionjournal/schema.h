// The journal file's tables, their creation and migration, and the opening helpers.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionjournal::internal {

namespace errors = platform::errors;

// The body of the opening transaction: refuses a file holding the predecessor's tables,
// creates a new schema or migrates versions 1 to 5 to 6, refuses any other version.
errors::Status Init(platform::sql::Tx& tx);

// The five tables of the current version with their columns.
const sqliteownership::Inventory& OwnershipInventory();

// Whether both paths, each lexically cleaned, are the same text.
bool SameFilesystemPath(std::string_view a, std::string_view b);

// A read-only handle on a predecessor file (mode=ro, query_only), checked by a ping.
errors::Result<platform::sql::Db> OpenPythonReadOnly(std::string_view path);

}  // namespace darovidiz::sessionjournal::internal
