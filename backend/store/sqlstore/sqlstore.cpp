#include "store/sqlstore/sqlstore.h"

#include <fmt/format.h>

#include "internal/canonical/canonical.h"
#include "store/sqlstore/internal.h"

namespace darovidiz::store::sqlstore {

namespace {

bool IsOpen(const sql::Db& db) { return !db.SameAs(sql::Db()); }

Result<Dialect> CheckNew(const sql::Db& db, std::string_view dialect) {
  if (!IsOpen(db)) return errors::Fail("sqlstore requires a database");
  auto parsed = sql::ParseDialect(dialect);
  if (!parsed) {
    return errors::Fail(fmt::format("unsupported SQL dialect {}", errors::Quote(dialect)));
  }
  return *parsed;
}

const std::string& LockStatement() {
  static const std::string statement = "SELECT pg_advisory_xact_lock($1)";
  return statement;
}

// Attempts of one command on PostgreSQL; each failed one lost to a writer that committed.
constexpr int kCommandAttempts = 4;

// The failure a concurrent writer causes: a unique violation that the command's own checks,
// which see only committed rows, could not foresee, or a serialization failure or deadlock.
bool MetConcurrentWriter(Dialect dialect, const errors::Error& err) {
  return dialect == Dialect::kPostgreSQL &&
         (sql::IsUniqueViolation(err) || sql::IsSerializationFailure(err));
}

}  // namespace

Result<std::unique_ptr<Store>> New(sql::Db db, std::string_view dialect) {
  sql::Db read_db = db;
  return NewSplit(std::move(db), std::move(read_db), dialect);
}

Result<std::unique_ptr<Store>> NewSplit(sql::Db db, sql::Db read_db, std::string_view dialect) {
  const Dialect d = DZ_TRY(CheckNew(db, dialect));
  if (!IsOpen(read_db)) return errors::Fail("sqlstore requires a read database");
  return std::unique_ptr<Store>(new Store(std::move(db), std::move(read_db), d));
}

Status Store::Close() {
  std::vector<errors::Error> failures;
  if (Status closed = db_.Close(); !closed) failures.push_back(closed.error());
  if (!read_db_.SameAs(db_)) {
    if (Status closed = read_db_.Close(); !closed) failures.push_back(closed.error());
  }
  if (auto joined = errors::Join(std::move(failures))) return errors::Fail(std::move(*joined));
  return {};
}

Status Store::Ping(const sync::Context& ctx) {
  DZ_TRY(db_.Ping(ctx));
  if (!read_db_.SameAs(db_)) DZ_TRY(read_db_.Ping(ctx));
  return {};
}

Status Store::Read(const sync::Context& ctx, const std::function<Status(store::Tx&)>& fn) {
  sql::TxOptions options;
  options.read_only = true;
  if (dialect_ == Dialect::kPostgreSQL) options.isolation = sql::Isolation::kRepeatableRead;
  sql::Tx t = DZ_TRY(read_db_.Begin(ctx, options));
  TxHandle handle(t, dialect_);
  if (Status done = fn(handle); !done) {
    (void)t.Rollback();
    return done;
  }
  return t.Commit();
}

Result<CommandResult> Store::Command(const sync::Context& ctx, const Admission& admission,
                                     const CommandCallbacks& callbacks) {
  DZ_TRY(admission.Validate());
  if (!callbacks.replay || !callbacks.execute) {
    return errors::Fail("command replay and execute callbacks are required");
  }
  for (int attempt = 1;; ++attempt) {
    Result<CommandResult> done = Attempt(ctx, admission, callbacks);
    if (done || !MetConcurrentWriter(dialect_, done.error())) return done;
    // A unique violation that the attempt after it meets again, the row of the writer it lost to
    // now committed and seen, is the command's own: the database's error, as it is.
    if (attempt >= 2 && sql::IsUniqueViolation(done.error())) return done;
    if (attempt == kCommandAttempts) {
      return errors::Fail(*errors::Join({kErrConcurrentWrite, done.error()}));
    }
  }
}

Result<CommandResult> Store::Attempt(const sync::Context& ctx, const Admission& admission,
                                     const CommandCallbacks& callbacks) {
  // Every return before the commit rolls the transaction back (sql::Tx does on destruction).
  sql::Tx t = DZ_TRY(db_.Begin(ctx));
  if (dialect_ == Dialect::kPostgreSQL) {
    auto locked = t.Exec(LockStatement(),
                         {AdvisoryLockID(admission.workspace_id, admission.idempotency_key)});
    if (!locked) {
      return errors::Fail(errors::Wrap(locked.error(), "lock idempotency admission"));
    }
  }
  TxHandle handle(t, dialect_);
  auto stored =
      DZ_TRY(LookupIdempotency(t, dialect_, admission.workspace_id, admission.idempotency_key));
  CommandResult result;
  if (stored) {
    if (stored->request_hash != admission.request_hash) {
      return errors::Fail(kErrIdempotencyConflict);
    }
    result.response_json = DZ_TRY(callbacks.replay(handle, *stored));
    if (result.response_json.empty() || !canonical::IsJSONText(result.response_json)) {
      return errors::Fail("replay projection is not JSON");
    }
    DZ_TRY(t.Commit());
    result.record = std::move(*stored);
    result.replayed = true;
    return result;
  }
  IdempotencyRecord fresh = DZ_TRY(callbacks.execute(handle));
  result.record =
      DZ_TRY(NormalizeReceipt(std::move(fresh), admission, callbacks.execute_response_checked));
  DZ_TRY(InsertIdempotency(t, dialect_, result.record));
  DZ_TRY(t.Commit());
  result.response_json = result.record.response;
  return result;
}

}  // namespace darovidiz::store::sqlstore
