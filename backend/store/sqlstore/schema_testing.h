// Test support for the store's users: the Core schema, whole or only its receipts table, on a
// test database of either dialect, so their tests need not know how the schema is made.
#pragma once

#include <string>

#include "migrations/migrations.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"

namespace darovidiz::store::sqlstore {

// Creates idempotency_records (with its indexes) as the Core schema declares it.
inline platform::errors::Status CreateReceiptsTable(platform::sql::Db& db) {
  for (const std::string& statement : migrations::IdempotencyRecordsStatements()) {
    if (auto done = db.With(platform::sync::Background()).Exec(statement); !done)
      return platform::errors::Fail(done.error());
  }
  return {};
}

// Migrates an empty database to the head revision of the Core schema.
inline platform::errors::Status MigrateToHead(platform::sql::Db& db,
                                              platform::sql::Dialect dialect) {
  return migrations::MigrateTo(platform::sync::Background(), db, dialect,
                               migrations::kHeadRevision);
}

}  // namespace darovidiz::store::sqlstore
