// One small SQL layer over SQLite (its C API) and PostgreSQL (libpq).
//
// A Db is a thread-safe pool of connections to one database. Statements are fixed text with
// "?" placeholders on SQLite and "$1".."$n" on PostgreSQL (Rebind turns the first form into the
// second); parameters are bound positionally as Param values, never spliced into the text.
//
// SQLite databases are opened from a "file:" URI. Besides SQLite's own URI parameters ("mode",
// "cache", ...) the layer reads two of its own:
//   _pragma   repeatable; a pragma text such as "foreign_keys(1)" run on every new connection:
//             the busy_timeout ones first, then the others in the bytewise order of their text
//   _txlock   "deferred" (default), "immediate" or "exclusive": how read-write transactions begin
// A SQLite Db has one writer connection and up to four reader connections. Writes (Exec,
// read-write transactions, Conn) use the writer; reads (Query, QueryRow, read-only transactions)
// use a reader, or the writer when the Db has no readers. Connections open on first use.
//
// PostgreSQL databases are opened from a libpq connection string (URL or keyword=value form).
//
// Conn, Tx, Rows and Row are handles for one thread at a time; Db may be shared freely. Rows
// read from a transaction or a dedicated connection must be closed before it ends: ending it
// closes them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::platform::sql {

namespace errors = platform::errors;
using errors::Error;
using errors::Fail;
using errors::Result;
using errors::Status;

enum class Dialect { kSQLite, kPostgreSQL };

// "sqlite" or "postgresql".
std::string_view DialectName(Dialect dialect);
// The dialect of one of those two names.
std::optional<Dialect> ParseDialect(std::string_view name);

// A query found no row (reported by Row when it is read).
inline const Error kErrNoRows = Error("sql: no rows in result set");
// The Db was closed.
inline const Error kErrClosed = Error("sql: database is closed");
// A transaction was used after its commit or rollback.
inline const Error kErrTxDone = Error("sql: transaction has already been committed or rolled back");

// The driver's own account of a failure, carried by every error the database reports. Find it
// with errors::As<DriverError>(err).
struct DriverError : errors::Detail {
  Dialect dialect = Dialect::kSQLite;
  // SQLite: the extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, ...); 0 otherwise.
  int sqlite_code = 0;
  // SQLite: the operating system's errno behind an I/O or open failure (ENOSPC for a disk with
  // no room for a shared-memory or journal file, say); 0 otherwise.
  int system_errno = 0;
  // PostgreSQL: the five-character SQLSTATE ("23505", "40001", ...); empty otherwise or when the
  // server sent none (a lost connection).
  std::string sqlstate;
  // PostgreSQL: the constraint named by the server, when any.
  std::string constraint;
};

// A unique or primary-key constraint refused the statement (SQLite
// SQLITE_CONSTRAINT_UNIQUE/PRIMARYKEY, PostgreSQL 23505).
bool IsUniqueViolation(const Error& err);
// The transaction lost to a concurrent one and may be retried: PostgreSQL serialization failure
// (40001) or deadlock (40P01); SQLite busy or locked (SQLITE_BUSY*, SQLITE_LOCKED*).
bool IsSerializationFailure(const Error& err);
// The store could not write for want of space, anywhere on err's causes and joined members:
// SQLite SQLITE_FULL ("database or disk is full") or an I/O or open failure for ENOSPC,
// PostgreSQL disk_full (53100), or a system call's ENOSPC.
bool IsStorageFull(const Error& err);

// One bound parameter.
class Param {
 public:
  enum class Kind { kNull, kInt64, kDouble, kText, kBlob, kJSON };

  Param() = default;
  Param(std::nullptr_t) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)))
      Param(T value)
      : kind_(Kind::kInt64), int_(static_cast<int64_t>(value)) {}
  Param(double value) : kind_(Kind::kDouble), double_(value) {}
  Param(std::string value) : kind_(Kind::kText), bytes_(std::move(value)) {}
  Param(std::string_view value) : kind_(Kind::kText), bytes_(value) {}
  Param(const char* value) : kind_(Kind::kText), bytes_(value) {}
  // An absent optional binds NULL.
  template <class T>
  Param(const std::optional<T>& value) : Param(value ? Param(*value) : Param()) {}

  static Param Null() { return Param(); }
  // Bytes: a SQLite blob, a PostgreSQL bytea (sent in binary format).
  static Param Blob(std::string bytes);
  // JSON text: SQLite text; on PostgreSQL a text-format parameter of unspecified type, so the
  // server reads it as the json (or jsonb, or text) its place in the statement asks for.
  static Param JSON(std::string text);

  Kind kind() const { return kind_; }
  int64_t int64() const { return int_; }
  double real() const { return double_; }
  // The text, JSON text or blob bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double double_ = 0;
  std::string bytes_;
};

// The kind of one column value as the driver delivered it. PostgreSQL values map by their column
// type: smallint, integer, bigint, oid and boolean (as 1 or 0) give kInt64; real and double
// precision give kDouble; bytea gives kBlob; every other type (numeric included) its text.
enum class Kind { kNull, kInt64, kDouble, kText, kBlob };

struct Value {
  Kind kind = Kind::kNull;
  int64_t int64 = 0;
  double real = 0;
  std::string bytes;  // text or blob

  bool operator==(const Value&) const = default;
};

// One column value of a row read without a copy (Rows::NextView): bytes points into the driver's
// own storage, valid until the next row is read or the rows close.
struct ValueView {
  Kind kind = Kind::kNull;
  int64_t int64 = 0;
  double real = 0;
  std::string_view bytes;  // text or blob

  // Whether the value is the one read (kind, number and bytes alike).
  bool Is(const Value& v) const {
    return kind == v.kind && int64 == v.int64 && real == v.real && bytes == v.bytes;
  }
  Value Copy() const { return Value{kind, int64, real, std::string(bytes)}; }
};

namespace detail {
class Cursor;
class Session;
struct Lease;
}  // namespace detail

// The typed reads of one row's columns, shared by Rows (the current row) and Row. A read
// converts where the meaning is clear (an integer read as double or text, a decimal text read
// as integer, text and blob as bytes) and fails otherwise; NULL fails all but the Optional
// reads, which give nothing for it.
class RowReader {
 public:
  const std::vector<std::string>& Columns() const;

  Result<Kind> KindOf(size_t column) const;
  Result<bool> IsNull(size_t column) const;
  Result<Value> Get(size_t column) const;
  Result<int64_t> Int64(size_t column) const;
  Result<double> Double(size_t column) const;
  Result<std::string> Text(size_t column) const;
  Result<std::string> Blob(size_t column) const;
  Result<std::optional<int64_t>> OptionalInt64(size_t column) const;
  Result<std::optional<double>> OptionalDouble(size_t column) const;
  Result<std::optional<std::string>> OptionalText(size_t column) const;
  // The column's value as read, without a copy; valid until the next row is read.
  Result<const Value*> Peek(size_t column) const { return At(column); }

  // Reads the leading columns into the targets in order: int64_t, double, std::string (text or
  // blob), std::optional of those, or Value. Fails when a read fails.
  template <class... T>
  Status Scan(T*... targets) const {
    size_t column = 0;
    Status status;
    ((status = status ? ScanOne(column++, targets) : status), ...);
    return status;
  }

 protected:
  Result<const Value*> At(size_t column) const;

  std::shared_ptr<const std::vector<std::string>> columns_;  // null when there are none
  std::vector<Value> values_;
  bool has_row_ = false;
  std::optional<Error> error_;

 private:
  Status ScanOne(size_t column, int64_t* out) const;
  Status ScanOne(size_t column, double* out) const;
  Status ScanOne(size_t column, std::string* out) const;
  Status ScanOne(size_t column, std::optional<int64_t>* out) const;
  Status ScanOne(size_t column, std::optional<double>* out) const;
  Status ScanOne(size_t column, std::optional<std::string>* out) const;
  Status ScanOne(size_t column, Value* out) const;
};

// A cursor over a query's rows: Next, then the reads of RowReader on the current row.
class Rows : public RowReader {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row: true when there is one, false at the end.
  Result<bool> Next();
  // Moves to the next row as Next does, leaving its values where the driver holds them: View
  // gives them until the next row is read or the rows close. The typed reads of RowReader see no
  // current row after it.
  Result<bool> NextView();
  std::span<const ValueView> View() const { return view_; }
  // The text or blob bytes of a column of that row; any other value fails as Text fails on it.
  Result<std::string_view> ViewBytes(size_t column) const;
  // Releases the cursor (and its connection when the Rows holds one). Closing twice is fine.
  void Close();

 private:
  friend class Querier;
  Rows(std::shared_ptr<detail::Cursor> cursor, std::shared_ptr<detail::Lease> lease);
  std::shared_ptr<detail::Cursor> cursor_;
  std::shared_ptr<detail::Lease> lease_;  // held for the pool's own queries
  std::vector<ValueView> view_;
};

// The first row of a query, or the query's error, or kErrNoRows; every read reports the error.
class Row : public RowReader {
 public:
  Row(const Row&) = default;
  Row(Row&&) noexcept = default;
  Row& operator=(const Row&) = default;
  Row& operator=(Row&&) noexcept = default;
  ~Row();

  // The error of the query, kErrNoRows when it found no row; nothing when a row was found.
  Status Err() const;

 private:
  friend class Querier;
  Row() = default;
};

// What Db, Conn and Tx have in common: statements and queries.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Dialect dialect() const = 0;

  // Runs a statement and gives the number of rows it changed. Without parameters the text may
  // hold several statements, run in order (the count is the last one's).
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return ExecSpan(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<int64_t> Exec(std::string_view sql, std::span<const Param> params) {
    return ExecSpan(sql, params);
  }
  // Runs a query (exactly one statement).
  Result<Rows> Query(std::string_view sql, std::initializer_list<Param> params = {}) {
    return QuerySpan(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<Rows> Query(std::string_view sql, std::span<const Param> params) {
    return QuerySpan(sql, params);
  }
  // Runs a query and keeps its first row.
  Row QueryRow(std::string_view sql, std::initializer_list<Param> params = {}) {
    return QueryRowSpan(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Row QueryRow(std::string_view sql, std::span<const Param> params) {
    return QueryRowSpan(sql, params);
  }
  // Runs a query and calls each with every row in order; the first failing read or call ends it
  // with its error, and the cursor is closed either way.
  Status EachRow(std::string_view sql, std::initializer_list<Param> params,
                 const std::function<Status(const RowReader&)>& each) {
    return EachRowSpan(sql, std::span<const Param>(params.begin(), params.size()), each);
  }
  Status EachRow(std::string_view sql, const std::function<Status(const RowReader&)>& each) {
    return EachRowSpan(sql, {}, each);
  }

 protected:
  virtual Result<int64_t> ExecSpan(std::string_view sql, std::span<const Param> params) = 0;
  virtual Result<Rows> QuerySpan(std::string_view sql, std::span<const Param> params) = 0;
  Row QueryRowSpan(std::string_view sql, std::span<const Param> params);
  Status EachRowSpan(std::string_view sql, std::span<const Param> params,
                     const std::function<Status(const RowReader&)>& each);

  // Runs on one leased connection. The Rows keeps lease (may be null) until it closes; a
  // tracked cursor closes when the connection's transaction ends or the connection goes back.
  // Both run under the lease's context.
  static Result<int64_t> ExecOn(detail::Lease& on, std::string_view sql,
                                std::span<const Param> params);
  static Result<Rows> QueryOn(detail::Lease& on, std::string_view sql,
                              std::span<const Param> params, std::shared_ptr<detail::Lease> lease,
                              bool track);
};

enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  // PostgreSQL: the isolation level (kDefault is the server's). SQLite is always serializable
  // and ignores it.
  Isolation isolation = Isolation::kDefault;
  // A read-only transaction: PostgreSQL READ ONLY; SQLite begins deferred and refuses writes
  // (query_only) until it ends.
  bool read_only = false;
};

class Conn;

// One transaction on one connection, under the context it was begun with (Db::Begin's, or the
// Conn's): a PostgreSQL statement still running when that context ends is cancelled on the
// server and fails with the context's error. Commit and rollback never wait for the context.
// Destroying it unfinished rolls it back.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Dialect dialect() const override { return dialect_; }
  Status Commit();
  // Rolling back a finished transaction gives kErrTxDone.
  Status Rollback();

 protected:
  Result<int64_t> ExecSpan(std::string_view sql, std::span<const Param> params) override;
  Result<Rows> QuerySpan(std::string_view sql, std::span<const Param> params) override;

 private:
  friend class Db;
  friend class Conn;
  friend Result<int64_t> CopyTo(Tx&, std::string_view,
                                const std::function<Status(std::string_view)>&);
  friend Result<int64_t> CopyFrom(Tx&, std::string_view,
                                  const std::function<Result<size_t>(char*, size_t)>&);
  Tx(Dialect dialect, std::shared_ptr<detail::Lease> lease, bool restore_query_only);
  Status Finish(bool commit);

  Dialect dialect_;
  std::shared_ptr<detail::Lease> lease_;
  bool done_ = false;
  bool restore_query_only_ = false;
};

// One dedicated connection taken out of the pool; it goes back when the Conn (and every Tx and
// Rows made from it) is gone. Session state (pragmas, session-level advisory locks, SET) stays
// on it in between. Its statements, and those of its transactions, run under the context it was
// taken with, as a Tx's do.
class Conn final : public Querier {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Dialect dialect() const override { return dialect_; }
  Result<Tx> Begin(const TxOptions& options = {});
  // Runs the later statements (and those of its transactions) under ctx instead: a statement
  // that must run whatever became of the caller's context (a release) runs under Background().
  Conn& Under(const sync::Context& ctx);
  // Gives the connection back (once its transactions and rows are gone).
  void Close();

 protected:
  Result<int64_t> ExecSpan(std::string_view sql, std::span<const Param> params) override;
  Result<Rows> QuerySpan(std::string_view sql, std::span<const Param> params) override;

 private:
  friend class Db;
  friend Result<int64_t> CopyTo(Conn&, std::string_view,
                                const std::function<Status(std::string_view)>&);
  friend Result<int64_t> CopyFrom(Conn&, std::string_view,
                                  const std::function<Result<size_t>(char*, size_t)>&);
  Conn(Dialect dialect, std::shared_ptr<detail::Lease> lease);
  Result<detail::Session*> Live();

  Dialect dialect_;
  std::shared_ptr<detail::Lease> lease_;
};

struct Options {
  // SQLite: reader connections beside the writer, 0 to 4 (0: reads use the writer).
  int max_readers = 4;
  // PostgreSQL: open connections (1 to 64) and idle connections kept (0 to max_open).
  int max_open = 4;
  int max_idle = 2;
};

namespace detail {
class Pool;
}

class Scoped;

// A pool of connections to one database. Copies share the pool. Every wait of a call (for a
// free connection, for a PostgreSQL statement) ends with the call's context.
class Db final {
 public:
  // A Db that is not open: every operation fails with kErrClosed.
  Db() = default;
  // Checks the connection text (and, for SQLite, the layer's URI parameters) without
  // connecting; connections open on first use.
  static Result<Db> Open(Dialect dialect, std::string_view dsn, const Options& options = {});

  Dialect dialect() const;
  // Opens or reuses one connection of the kind reads use and checks that it answers.
  Status Ping(const sync::Context& ctx);
  // A transaction under the call's context: an ended ctx is refused with its error before
  // anything begins, and ends the wait for a free connection (SQLite's one writer, a full
  // PostgreSQL pool) and every PostgreSQL statement of the transaction.
  Result<Tx> Begin(const sync::Context& ctx, const TxOptions& options = {});
  // A dedicated connection (SQLite: the writer), taken and used under ctx as Begin is.
  Result<Conn> Connection(const sync::Context& ctx);
  // The pool's own statements and queries (each on a connection of its own) under ctx.
  Scoped With(const sync::Context& ctx) const;
  // Closes the idle connections and refuses new work; connections in use close when they come
  // back. Closing twice is fine.
  Status Close();
  // Whether both name the same pool.
  bool SameAs(const Db& other) const { return pool_ == other.pool_; }

 private:
  explicit Db(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

// A Db under one call's context (Db::With): each statement takes a connection of the pool
// (writes the writer, queries a reader), waiting for it under the context, and runs under it.
class Scoped final : public Querier {
 public:
  Dialect dialect() const override;

 protected:
  Result<int64_t> ExecSpan(std::string_view sql, std::span<const Param> params) override;
  Result<Rows> QuerySpan(std::string_view sql, std::span<const Param> params) override;

 private:
  friend class Db;
  Scoped(std::shared_ptr<detail::Pool> pool, sync::Context ctx)
      : pool_(std::move(pool)), ctx_(std::move(ctx)) {}
  std::shared_ptr<detail::Pool> pool_;
  sync::Context ctx_;
};

// Numbers the "?" placeholders $1, $2, ... left to right, leaving alone those inside quoted
// strings and identifiers and comments.
std::string NumberPlaceholders(std::string_view sql);
// The statement in the dialect's placeholder form: unchanged for SQLite, NumberPlaceholders for
// PostgreSQL.
std::string Rebind(Dialect dialect, std::string_view sql);

// One fixed statement in both placeholder forms, numbered once when it is made: the text as
// written for SQLite, Rebind's form for PostgreSQL.
class Statement {
 public:
  explicit Statement(std::string_view text) : sqlite_(text), postgres_(NumberPlaceholders(text)) {}
  const std::string& In(Dialect dialect) const {
    return dialect == Dialect::kPostgreSQL ? postgres_ : sqlite_;
  }

 private:
  std::string sqlite_;
  std::string postgres_;
};

// PostgreSQL COPY. CopyTo runs a "COPY ... TO STDOUT" statement and hands the server's output to
// sink chunk by chunk; CopyFrom runs a "COPY ... FROM STDIN" statement and streams what source
// reads (source fills the buffer and gives the byte count, 0 at the end). Both give the row
// count of the command tag. A failing sink or source ends the copy with its error.
Result<int64_t> CopyTo(Conn& conn, std::string_view sql,
                       const std::function<Status(std::string_view)>& sink);
Result<int64_t> CopyTo(Tx& tx, std::string_view sql,
                       const std::function<Status(std::string_view)>& sink);
Result<int64_t> CopyFrom(Conn& conn, std::string_view sql,
                         const std::function<Result<size_t>(char*, size_t)>& source);
Result<int64_t> CopyFrom(Tx& tx, std::string_view sql,
                         const std::function<Result<size_t>(char*, size_t)>& source);

// A PostgreSQL connection string with some keywords set (or replaced), e.g. another "dbname" or
// "options"; given in keyword=value form. Fails when libpq cannot parse either.
Result<std::string> ConnInfoWith(std::string_view conninfo,
                                 const std::vector<std::pair<std::string, std::string>>& set);

// The value of one keyword of a PostgreSQL connection string (URL or keyword=value form), empty
// when the string does not set it. Fails when libpq cannot parse the string.
Result<std::string> ConnInfoValue(std::string_view conninfo, std::string_view keyword);

// The SQLite URI parameters of the layer, as a new connection applies them.
struct SQLiteSetup {
  enum class TxLock { kDeferred, kImmediate, kExclusive };
  // The PRAGMA statements in the order they run.
  std::vector<std::string> pragmas;
  TxLock txlock = TxLock::kDeferred;
};
// Reads _pragma and _txlock from a "file:" URI; fails on other URIs, malformed pragma texts and
// unknown _txlock values.
Result<SQLiteSetup> ParseSQLiteURI(std::string_view uri);

}  // namespace darovidiz::platform::sql
