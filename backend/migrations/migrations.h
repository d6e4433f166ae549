// The Core database's structure: the forward-only chain of six revisions that creates and
// changes it on SQLite and PostgreSQL, the read-only inspection that classifies a database
// before anything reads or changes it, and the head check the opener runs before serving.
//
// A database is never created from a head-schema script: it is brought from empty to the head
// revision step by step, each step in one transaction, and its revision (table
// alembic_version), schema marker (row "vantorel" of schema_metadata) and exact table and
// column sets agree with one revision after every commit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"

namespace darovidiz::migrations {

using Context = platform::sync::Context;

namespace errors = platform::errors;
namespace sql = platform::sql;
using errors::Error;
using errors::Result;
using errors::Status;
using sql::Dialect;

// Every failure that classifies a database wraps exactly one of these; test with errors::Is.
// The database is empty or at a revision older than the head.
inline const Error kErrMigrationRequired = Error("database migration required");
// The revision row is missing, repeated or unknown, or a requested revision is unknown.
inline const Error kErrUnknownRevision = Error("unknown or newer database revision");
// The database has tables but not both alembic_version and schema_metadata.
inline const Error kErrUnmanagedSchema = Error("database has an unmanaged schema");
// The marker or the structure does not match the revision, or a foreign-key check fails.
inline const Error kErrIntegrity = Error("database schema failed integrity checks");

// One row of the revision registry.
struct Revision {
  std::string_view id;
  std::string_view down;  // empty for the first revision
  std::string_view marker;
};

inline constexpr std::string_view kHeadRevision = "d6b127a8ef90";

// The six revisions, oldest first; a revision's position is its index.
std::span<const Revision> Revisions();
// The position of a known revision (its text equal to one of the ids).
std::optional<int> Position(std::string_view revision);

// What an inspection found.
struct State {
  // No base tables at all (SQLite's internal tables aside; on PostgreSQL, none in the current
  // schema).
  bool empty = false;
  std::string revision;  // empty when empty
  std::string marker;    // empty when empty

  friend bool operator==(const State&, const State&) = default;
};

// The expected structure of a revision: table name to its column names (alembic_version is not
// part of it). Fails with kErrUnknownRevision for an unknown revision.
using Structure = std::map<std::string, std::vector<std::string>, std::less<>>;
Result<Structure> ColumnsAt(std::string_view revision);

// Classifies the database read-only: empty, or a known revision with its marker and exactly the
// revision's tables and columns. Takes one dedicated connection for the structure comparison.
Result<State> Inspect(const Context& ctx, sql::Db& db, Dialect dialect);

// Succeeds only for a database at the head revision whose structure matches the head (and, on
// SQLite, whose foreign keys all hold).
Status VerifyCurrent(const Context& ctx, sql::Db& db, Dialect dialect);

struct Options {
  // The clock; the system clock when absent. Its reading (in UTC) stamps applied_at of the
  // marker row when the first revision is applied.
  std::function<platform::time::Instant()> now;

  platform::time::Instant Now() const;
};

// Migrates the database forward to the target revision; an unknown target fails with
// kErrUnknownRevision before any connection is taken. On SQLite the pool's dedicated connection
// must begin its transactions IMMEDIATE (URI parameter _txlock=immediate) so that every step
// holds the write lock from its start.
// Every wait (the connection, PostgreSQL's advisory lock, each statement) ends with ctx.
Status MigrateTo(const Context& ctx, sql::Db& db, Dialect dialect, std::string_view target,
                 const Options& options = {});

// MigrateTo without the check of the target, for the opener of the Core database, which
// always asks for kHeadRevision.
Status MigrateToUnchecked(const Context& ctx, sql::Db& db, Dialect dialect, std::string_view target,
                          const Options& options);

// The PostgreSQL session advisory-lock key shared by migrations and database maintenance: the
// eight ASCII bytes of "VANTOREL", most significant first, as a signed 64-bit integer.
inline constexpr int64_t kAdvisoryLockKey = 0x56414E544F52454CLL;

// The receipts table of the Core schema and its indexes, the same statements the first revision
// runs: for stores' tests and benchmarks that need that one table alone.
const std::vector<std::string>& IdempotencyRecordsStatements();

}  // namespace darovidiz::migrations
