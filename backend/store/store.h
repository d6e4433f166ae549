// The boundary between the Core service and its database: the transaction handle that service
// code writes SQL through (Tx), the repository that hands out read transactions and idempotent
// command transactions (Repository), the identity and the stored receipt of a command, the
// version compare-and-swap error and the sentinel errors the service translates into faults.
//
// The SQL store (store/sqlstore) is the one implementation; store/sqlite opens it on the Core
// SQLite database.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"

namespace darovidiz::store {

namespace errors = platform::errors;
namespace sql = platform::sql;
namespace sync = platform::sync;
using errors::Error;
using errors::Result;
using errors::Status;
using platform::time::Instant;

// The SQL dialect: "sqlite" or "postgresql" (sql::DialectName, sql::ParseDialect). Service code
// chooses placeholders and column codecs by it.
using Dialect = sql::Dialect;

// A versioned aggregate for compare-and-swap, named by its text. The five known targets are
// below; any other text is refused by CASVersion.
class VersionTarget {
 public:
  constexpr explicit VersionTarget(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(VersionTarget, VersionTarget) = default;

 private:
  std::string_view text_;
};

// A goal tree's event stream version.
inline constexpr VersionTarget kVersionTargetRootStream{"root_stream"};
// A goal's own version.
inline constexpr VersionTarget kVersionTargetGoal{"goal"};
// A memory's revision.
inline constexpr VersionTarget kVersionTargetMemory{"memory"};
// A conflict's version.
inline constexpr VersionTarget kVersionTargetConflict{"conflict"};
// A session's version.
inline constexpr VersionTarget kVersionTargetSession{"session"};

// Sentinel errors; test them with errors::Is through the wrap chain, never by text.
// A compare-and-swap found no row; service code also uses it for missing aggregates.
inline const Error kErrNotFound = Error("not found");
// A repeated idempotency key with a different request hash.
inline const Error kErrIdempotencyConflict = Error("idempotency conflict");
// The cause of every VersionConflictError.
inline const Error kErrVersionConflict = Error("version conflict");
// Admission::Validate refused an admission.
inline const Error kErrInvalidCommandAdmission = Error("invalid command admission");
// A stored receipt's response is not JSON.
inline const Error kErrInvalidStoredJSON = Error("invalid stored JSON");
// A new receipt contradicts its admission (wrapped with the detail).
inline const Error kErrReceiptMismatch = Error("receipt does not match command admission");
// A command lost to concurrent writers on every attempt (joined with the last failure).
inline const Error kErrConcurrentWrite = Error("command lost to a concurrent writer");

// The identity of one idempotent command.
struct Admission {
  std::string workspace_id;
  std::string operation;
  std::string idempotency_key;
  std::string request_hash;  // digest of the canonical request

  // Valid when all four texts are non-empty (white space counts); else
  // kErrInvalidCommandAdmission.
  Status Validate() const;
};

// The stored receipt of one command: one row of idempotency_records.
struct IdempotencyRecord {
  std::string id;  // a random UUID is filled in when empty
  std::string workspace_id;
  std::string operation;  // the name of the response's operation or type; required
  std::string idempotency_key;
  std::string request_hash;
  std::string response;                    // the response document, valid JSON
  std::optional<int64_t> response_status;  // HTTP status; absent is NULL
  Instant created_at;                      // required (not the zero instant)
  std::optional<Instant> expires_at;       // stored and read back, never acted on

  friend bool operator==(const IdempotencyRecord&, const IdempotencyRecord&) = default;
};

class Tx;

// The two callbacks of a command, both required.
struct CommandCallbacks {
  // The response JSON to return for a repeated command.
  std::function<Result<std::string>(Tx&, const IdempotencyRecord&)> replay;
  // Runs the command body and gives the new record, response included.
  std::function<Result<IdempotencyRecord>(Tx&)> execute;
  // Set when execute gives only records whose response it has itself found to be one JSON
  // text, byte for byte as given: the store does not read the response through again.
  bool execute_response_checked = false;
};

struct CommandResult {
  IdempotencyRecord record;   // the stored or the new record
  std::string response_json;  // the replay's output, or a copy of the new record's response
  bool replayed = false;      // the stored record was replayed
};

// A lost compare-and-swap. Its error (AsError) reads "%s %q expected version %d" over target,
// id and expected, and wraps kErrVersionConflict; take the fields out with
// errors::As<VersionConflictError>.
class VersionConflictError : public errors::Detail {
 public:
  VersionConflictError(VersionTarget target, std::string id, int64_t expected,
                       std::optional<int64_t> current)
      : target(target), id(std::move(id)), expected(expected), current(current) {}

  std::string Error() const;

  VersionTarget target;
  std::string id;
  int64_t expected;
  std::optional<int64_t> current;  // the version found
};

// An error carrying conflict as its detail, with its text, wrapping kErrVersionConflict.
errors::Error AsError(VersionConflictError conflict);

// The transaction handle given to callbacks. SQL text goes to the database unchanged: its
// placeholders must already be in the dialect's form (sql::Rebind).
class Tx {
 public:
  virtual ~Tx() = default;

  // Sets the version of the target's row (workspace, id) from expected to next, which must be
  // expected + 1, stamping updated_at with at where the target's table has it.
  // VersionConflictError when the row holds another version, kErrNotFound when there is no row.
  virtual Status CASVersion(VersionTarget target, std::string_view workspace_id,
                            std::string_view id, int64_t expected, int64_t next, Instant at) = 0;
  virtual store::Dialect Dialect() const = 0;
  // Runs a statement; gives the number of rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, std::span<const sql::Param> args) = 0;
  virtual Result<sql::Rows> Query(std::string_view sql, std::span<const sql::Param> args) = 0;
  // The first row; its error, no rows included (sql::kErrNoRows), shows when it is read.
  virtual sql::Row QueryRow(std::string_view sql, std::span<const sql::Param> args) = 0;

  // The stored receipt of workspace and key, or nothing when there is none. A stored response
  // that is not JSON fails with kErrInvalidStoredJSON.
  virtual Result<std::optional<IdempotencyRecord>> FindReceipt(std::string_view workspace_id,
                                                               std::string_view key) = 0;

  Result<int64_t> Exec(std::string_view sql, std::initializer_list<sql::Param> args = {}) {
    return Exec(sql, Span(args));
  }
  Result<sql::Rows> Query(std::string_view sql, std::initializer_list<sql::Param> args = {}) {
    return Query(sql, Span(args));
  }
  sql::Row QueryRow(std::string_view sql, std::initializer_list<sql::Param> args = {}) {
    return QueryRow(sql, Span(args));
  }

  // The same over a fixed statement, in the transaction's dialect.
  Result<int64_t> Exec(const sql::Statement& s, std::span<const sql::Param> args) {
    return Exec(s.In(Dialect()), args);
  }
  Result<int64_t> Exec(const sql::Statement& s, std::initializer_list<sql::Param> args = {}) {
    return Exec(s.In(Dialect()), Span(args));
  }
  Result<sql::Rows> Query(const sql::Statement& s, std::span<const sql::Param> args) {
    return Query(s.In(Dialect()), args);
  }
  Result<sql::Rows> Query(const sql::Statement& s, std::initializer_list<sql::Param> args = {}) {
    return Query(s.In(Dialect()), Span(args));
  }
  sql::Row QueryRow(const sql::Statement& s, std::span<const sql::Param> args) {
    return QueryRow(s.In(Dialect()), args);
  }
  sql::Row QueryRow(const sql::Statement& s, std::initializer_list<sql::Param> args = {}) {
    return QueryRow(s.In(Dialect()), Span(args));
  }

  // The first row of a query, or nothing when it found none; its other errors fail.
  Result<std::optional<sql::Row>> QueryOptional(const sql::Statement& s,
                                                std::span<const sql::Param> args) {
    sql::Row row = QueryRow(s, args);
    if (Status err = row.Err(); !err) {
      if (errors::Is(err.error(), sql::kErrNoRows)) return std::optional<sql::Row>();
      return errors::Fail(err.error());
    }
    return std::optional<sql::Row>(std::move(row));
  }
  Result<std::optional<sql::Row>> QueryOptional(const sql::Statement& s,
                                                std::initializer_list<sql::Param> args = {}) {
    return QueryOptional(s, Span(args));
  }

  // Every row of a query in order, each read by scan (a callable taking const sql::RowReader&
  // and giving Result<T>); the first failing read or scan ends it with its error.
  template <class Scan>
  auto QueryAll(std::string_view sql, std::span<const sql::Param> args, Scan&& scan) -> Result<
      std::vector<typename std::invoke_result_t<Scan&, const sql::RowReader&>::value_type>> {
    using T = typename std::invoke_result_t<Scan&, const sql::RowReader&>::value_type;
    sql::Rows rows = DZ_TRY(Query(sql, args));
    std::vector<T> out;
    for (;;) {
      const bool more = DZ_TRY(rows.Next());
      if (!more) break;
      // Moved out by hand: DZ_TRY would copy the row's value.
      auto item = scan(static_cast<const sql::RowReader&>(rows));
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    rows.Close();
    return out;
  }
  template <class Scan>
  auto QueryAll(const sql::Statement& s, std::span<const sql::Param> args, Scan&& scan) {
    return QueryAll(s.In(Dialect()), args, std::forward<Scan>(scan));
  }
  template <class Scan>
  auto QueryAll(const sql::Statement& s, std::initializer_list<sql::Param> args, Scan&& scan) {
    return QueryAll(s.In(Dialect()), Span(args), std::forward<Scan>(scan));
  }

 private:
  static std::span<const sql::Param> Span(std::initializer_list<sql::Param> args) {
    return std::span<const sql::Param>(args.begin(), args.size());
  }
};

// Read transactions and idempotent command transactions over one database.
//
// Command runs one command in one write transaction:
//  1. an invalid admission fails with kErrInvalidCommandAdmission, and missing callbacks fail,
//     before any transaction begins;
//  2. two commands with the same workspace and idempotency key never run at the same time; on
//     any failure nothing of the command remains;
//  3. the stored record is looked up by workspace and key alone: another request hash gives
//     kErrIdempotencyConflict; the same hash calls Replay (not Execute), whose output must be
//     JSON, and the result is Replayed;
//  4. with no stored record Execute runs the body; its record is checked against the admission,
//     completed, stored and returned;
//  5. errors of the callbacks come back unchanged;
//  6. an attempt that fails because a concurrent writer committed first (on PostgreSQL: a
//     unique violation, a serialization failure, a deadlock) is rolled back and the command runs
//     again from the start, callbacks included; when every attempt fails so, the last failure
//     comes back joined with kErrConcurrentWrite. A unique violation that the second attempt
//     meets again is no lost race (the other writer's row is committed by then): the database's
//     error comes back as it is.
// Both Command and Read run under the call's context: an ended ctx is refused with its error
// (sync::kErrCanceled, sync::kErrDeadlineExceeded) before a transaction begins, and it ends the
// wait for a free connection (on SQLite, the one writer).
class Repository {
 public:
  virtual ~Repository() = default;

  // Releases the database handles.
  virtual Status Close() = 0;
  virtual Result<CommandResult> Command(const sync::Context& ctx, const Admission& admission,
                                        const CommandCallbacks& callbacks) = 0;
  virtual store::Dialect Dialect() const = 0;
  // Checks that the database answers.
  virtual Status Ping(const sync::Context& ctx) = 0;
  // Runs fn in one read-only transaction: committed when fn succeeds, rolled back (and fn's
  // error returned) when it fails.
  virtual Status Read(const sync::Context& ctx, const std::function<Status(Tx&)>& fn) = 0;
};

}  // namespace darovidiz::store
