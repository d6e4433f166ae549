// Opening the Core SQLite database as a ready SQL store: one write handle with a single
// connection and immediate write transactions, and a separate read handle with up to four
// connections, both with foreign keys enforced and write-ahead logging. Before the read handle
// exists the file is optionally migrated to the head revision and always verified to be at the
// head revision with the head structure; a database that is older, newer or foreign is refused
// and nothing stays open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/sqliteuri/sqliteuri.h"
#include "migrations/migrations.h"
#include "platform/errors/errors.h"
#include "statepaths/paths.h"
#include "store/sqlstore/sqlstore.h"

namespace darovidiz::store::sqlite {

namespace errors = platform::errors;
using errors::Result;
using errors::Status;

// Opens the database file at path (made absolute and lexically clean; a relative path is taken
// against the working directory) as a store of dialect "sqlite". With migrate the file is first
// brought to the head revision by the migration runner with options. Fails with "SQLite path is
// required" for a path that is blank after trimming; driver, migration and verification errors
// (migrations::kErrMigrationRequired for a database below the head) come back unchanged. The
// caller owns the store and must Close it.
Result<std::unique_ptr<sqlstore::Store>> Open(std::string_view path, int64_t busy_timeout_ms,
                                              bool migrate,
                                              const migrations::Options& options = {});

// The daemon's opening of a workspace's Core database, after statepaths::Ensure: Open on
// paths.core_database with the default busy time-out, migrating when the file does not exist yet
// or upgrade asks for it; then the verified database files are recorded in the workspace's
// ownership marker (statepaths::MarkVerifiedCoreDatabase). A failure to mark closes the store
// and is returned.
Result<std::unique_ptr<sqlstore::Store>> OpenCoreDatabase(const statepaths::Paths& paths,
                                                          bool upgrade,
                                                          const migrations::Options& options = {});

}  // namespace darovidiz::store::sqlite
