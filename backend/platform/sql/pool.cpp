// The connection pool and the handles built on it: Db, Conn, Tx.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/sql/driver.h"

namespace darovidiz::platform::sql {

namespace detail {

// Expired entries are dropped on each call, so a connection that runs many queries keeps only the
// cursors somebody still holds. The weak pointers leave ownership with the Rows.
void Session::Track(const std::shared_ptr<Cursor>& cursor) {
  std::erase_if(cursors_, [](const std::weak_ptr<Cursor>& c) { return c.expired(); });
  cursors_.push_back(cursor);
}

// Closes the cursors that are still alive before the transaction ends or the connection changes
// hands. A Rows that outlives this keeps its cursor object, but can no longer read through it.
void Session::CloseCursors() {
  for (auto& weak : cursors_) {
    if (auto cursor = weak.lock()) cursor->Close();
  }
  cursors_.clear();
}

// Conn, Tx and Rows share a lease through shared_ptr, so the connection goes back when the last of
// them lets go, not when the first one closes.
Lease::~Lease() {
  if (pool && session) pool->Release(slot, std::move(session));
}

// Checks the limits and the dsn but opens no connection; that happens in Acquire. SQLite uses slot
// 0 for writing and slot 1 for reading, PostgreSQL uses slot 0 for both.
Result<std::shared_ptr<Pool>> Pool::Make(Dialect dialect, std::string_view dsn,
                                         const Options& options) {
  std::shared_ptr<Pool> pool(new Pool());
  pool->dialect_ = dialect;
  if (dialect == Dialect::kSQLite) {
    if (options.max_readers < 0 || options.max_readers > 4) {
      return Fail(
          fmt::format("sql: SQLite readers must be between 0 and 4, not {}", options.max_readers));
    }
    pool->sqlite_.uri = std::string(dsn);
    pool->sqlite_.setup = DZ_TRY(ParseSQLiteURI(dsn));
    // One writing connection at most, so SQLite writers line up in the pool. With max_readers at
    // 0, slot 1 can never open anything and Acquire sends reads to slot 0 as well.
    pool->slots_[0].max_open = 1;
    pool->slots_[0].max_idle = 1;
    pool->slots_[1].max_open = options.max_readers;
    pool->slots_[1].max_idle = options.max_readers;
  } else {
    if (options.max_open < 1 || options.max_open > 64) {
      return Fail(fmt::format("sql: PostgreSQL connections must be between 1 and 64, not {}",
                              options.max_open));
    }
    if (options.max_idle < 0 || options.max_idle > options.max_open) {
      return Fail(fmt::format("sql: idle PostgreSQL connections must be between 0 and {}, not {}",
                              options.max_open, options.max_idle));
    }
    DZ_TRY(CheckConnInfo(dsn));
    pool->conninfo_ = std::string(dsn);
    pool->slots_[0].max_open = options.max_open;
    pool->slots_[0].max_idle = options.max_idle;
  }
  return pool;
}

Result<std::unique_ptr<Session>> Pool::Connect() {
  if (dialect_ == Dialect::kSQLite) return OpenSQLite(sqlite_);
  return OpenPostgres(conninfo_);
}

// Call with mu_ held. Clearing queued tells the context callback that this waiter has already been
// taken. The caller releases woken once the lock is dropped, and must do so exactly once, or the
// waiter sleeps on.
std::shared_ptr<Pool::Waiter> Pool::Dequeue(Slot& s, Waiter::Outcome outcome) {
  if (s.waiters.empty()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(s.waiters.front());
  s.waiters.pop_front();
  w->queued = false;
  w->outcome = outcome;
  return w;
}

// The lease holds a shared pointer to the pool, so the pool outlives every connection on loan and
// the lease's destructor can still call Release.
std::shared_ptr<Lease> Pool::Lend(int slot, std::unique_ptr<Session> session) {
  auto lease = std::make_shared<Lease>();
  lease->pool = shared_from_this();
  lease->slot = slot;
  lease->session = std::move(session);
  return lease;
}

// Runs without the lock, since connecting may take long. Acquire has already counted the
// connection in s.open, so a failure must take it back.
Result<std::shared_ptr<Lease>> Pool::Open(int slot) {
  auto session = Connect();
  if (session) return Lend(slot, std::move(*session));
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[slot];
    --s.open;
    // The failed attempt leaves room that nobody else would announce. With max_open 1, a caller
    // waiting behind this one is woken, finds open at 0 and tries to connect itself.
    next = Dequeue(s, Waiter::Outcome::kLookAgain);
  }
  if (next) next->woken.release();
  return Fail(session.error());
}

// Each round takes an idle connection, else opens one if there is room, else waits in line. Being
// woken promises nothing: the loop starts again, because a newcomer may have taken the connection
// first.
Result<std::shared_ptr<Lease>> Pool::Acquire(Role role, const sync::Context& ctx) {
  int slot = 0;
  if (dialect_ == Dialect::kSQLite && role == Role::kRead && slots_[1].max_open > 0) slot = 1;
  // A context that has already ended fails here, even when an idle connection is at hand.
  DZ_TRY(ctx.Err());
  Slot& s = slots_[slot];
  // Declared before the lock: its removal waits for a running callback, which takes the lock.
  std::optional<sync::Context::Registration> wake;
  std::shared_ptr<Waiter> w;
  bool waited = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(kErrClosed);
    if (!s.idle.empty()) {
      // The connection returned last is lent first.
      std::unique_ptr<Session> session = std::move(s.idle.back());
      s.idle.pop_back();
      return Lend(slot, std::move(session));
    }
    if (s.open < s.max_open) {
      // Counted before the lock is let go, so callers that arrive while this one connects cannot
      // push the slot past max_open.
      ++s.open;
      lock.unlock();
      return Open(slot);
    }
    if (!w) {
      // Set up only when the call has to wait: the end of ctx then takes the caller out of the
      // line and wakes it. The callback takes the lock, so the end cannot fall between the check
      // of ctx below and the wait. Things may change while the lock is let go: a second look.
      lock.unlock();
      w = std::make_shared<Waiter>();
      wake.emplace(ctx.OnDone([self = shared_from_this(), slot, w] {
        {
          std::lock_guard guard(self->mu_);
          // Release, Open or Close got to the waiter first and will wake it. A second release
          // would leave a spare permit in the semaphore and end some later wait too early.
          if (!w->queued) return;
          std::erase(self->slots_[slot].waiters, w);
          w->queued = false;
          w->outcome = Waiter::Outcome::kEnded;
        }
        w->woken.release();
      }));
      lock.lock();
      continue;
    }
    DZ_TRY(ctx.Err());
    // A caller woken that found the connection taken keeps its place at the front.
    w->outcome = Waiter::Outcome::kWaiting;
    w->queued = true;
    if (waited) {
      s.waiters.push_front(w);
    } else {
      s.waiters.push_back(w);
    }
    waited = true;
    lock.unlock();
    w->woken.acquire();
    // Reading outcome without the lock works because whoever took the waiter out of the line wrote
    // it before releasing woken, and nobody writes to it again until it is queued anew.
    if (w->outcome == Waiter::Outcome::kEnded) return Fail(ctx.Err().error());
    if (w->outcome == Waiter::Outcome::kClosed) return Fail(kErrClosed);
    lock.lock();
  }
}

// Reset may have to talk to the server, so it runs before the lock is taken. The connection still
// counts as open meanwhile.
void Pool::Release(int slot, std::unique_ptr<Session> session) {
  const bool fit = session->Reset();
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[slot];
    // Kept only if it is fit, the pool is open and there is space among the idle ones. With
    // max_open 4 and max_idle 2, a connection returned while two are idle is dropped and open goes
    // from 4 to 3.
    if (fit && !closed_ && static_cast<int>(s.idle.size()) < s.max_idle) {
      s.idle.push_back(std::move(session));
    } else {
      --s.open;
    }
    // One caller in line looks again, for this connection or the room it leaves.
    next = Dequeue(s, Waiter::Outcome::kLookAgain);
  }
  if (next) next->woken.release();
  // Empty if the connection went to the idle list. Otherwise this closes it, outside the lock so
  // that other callers are not held up.
  session.reset();
}

// Closes idle connections and turns away everyone in line. Connections on loan keep working;
// Release sees closed_ and drops them when they come back. A second call finds nothing left to do.
void Pool::Close() {
  std::vector<std::unique_ptr<Session>> idle;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Slot& s : slots_) {
      s.open -= static_cast<int>(s.idle.size());
      for (auto& session : s.idle) idle.push_back(std::move(session));
      s.idle.clear();
      while (auto w = Dequeue(s, Waiter::Outcome::kClosed)) waiters.push_back(std::move(w));
    }
  }
  // Waking and disconnecting wait until the lock is free, so a woken caller does not run straight
  // into it.
  for (auto& w : waiters) w->woken.release();
  idle.clear();
}

}  // namespace detail

namespace {

inline const Error kErrConnDone = Error("sql: connection is already closed");

Error InTxError() { return Error("sql: the connection already has a transaction in progress"); }

}  // namespace

// ---- Querier

Result<int64_t> Querier::ExecOn(detail::Lease& on, std::string_view sql,
                                std::span<const Param> params) {
  return on.session->Exec(on.ctx, sql, params);
}

// A non-null lease goes into the Rows and keeps the connection out until they close. With track,
// the session can close the cursor itself when the transaction or the lease ends.
Result<Rows> Querier::QueryOn(detail::Lease& on, std::string_view sql,
                              std::span<const Param> params, std::shared_ptr<detail::Lease> lease,
                              bool track) {
  detail::Session& session = *on.session;
  auto cursor = DZ_TRY(session.Query(on.ctx, sql, params));
  if (track) session.Track(cursor);
  return Rows(std::move(cursor), std::move(lease));
}

// Never fails directly: a failed query, a failed read or an empty result is stored in the Row as
// its error. Rows after the first are ignored.
Row Querier::QueryRowSpan(std::string_view sql, std::span<const Param> params) {
  Row row;
  auto rows = QuerySpan(sql, params);
  if (!rows) {
    row.error_ = rows.error();
    return row;
  }
  // The first row is read straight into the Row's values.
  row.values_ = detail::TakeValues(rows->Columns().size());
  auto next = rows->cursor_->Next(row.values_);
  if (!next) {
    row.error_ = next.error();
  } else if (!*next) {
    row.error_ = kErrNoRows;
  } else {
    row.columns_ = rows->cursor_->columns();
    row.has_row_ = true;
  }
  // The Row owns its values, so the connection need not wait for the caller to read them.
  rows->Close();
  if (!row.has_row_) row.values_.clear();
  return row;
}

// Stops at the first failure, be it from reading or from each, and returns it. A query without
// rows succeeds without calling each.
Status Querier::EachRowSpan(std::string_view sql, std::span<const Param> params,
                            const std::function<Status(const RowReader&)>& each) {
  Rows rows = DZ_TRY(QuerySpan(sql, params));
  Status status;
  for (;;) {
    auto more = rows.Next();
    if (!more) {
      status = errors::Fail(more.error());
      break;
    }
    if (!*more) break;
    status = each(rows);
    if (!status) break;
  }
  // Reached after success and failure alike, so leaving the loop early also frees the cursor and
  // any connection held by the rows.
  rows.Close();
  return status;
}

// ---- Tx

Tx::Tx(Dialect dialect, std::shared_ptr<detail::Lease> lease, bool restore_query_only)
    : dialect_(dialect), lease_(std::move(lease)), restore_query_only_(restore_query_only) {}

// The source is marked done, so its destructor does not roll back the transaction that now lives
// here.
Tx::Tx(Tx&& other) noexcept
    : dialect_(other.dialect_),
      lease_(std::move(other.lease_)),
      done_(std::exchange(other.done_, true)),
      restore_query_only_(other.restore_query_only_) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // The transaction being overwritten is rolled back first; its connection would otherwise go
    // back with the transaction still open.
    if (!done_ && lease_) (void)Finish(false);
    dialect_ = other.dialect_;
    lease_ = std::move(other.lease_);
    done_ = std::exchange(other.done_, true);
    restore_query_only_ = other.restore_query_only_;
  }
  return *this;
}

// Leaving scope without Commit rolls back. The status is dropped, as a destructor has no way to
// report it.
Tx::~Tx() {
  if (!done_ && lease_) (void)Finish(false);
}

Status Tx::Commit() { return Finish(true); }
Status Tx::Rollback() { return Finish(false); }

Status Tx::Finish(bool commit) {
  if (done_ || !lease_) return Fail(kErrTxDone);
  // Set before End runs, so a transaction can be finished only once: after a failed Commit,
  // Rollback gives kErrTxDone.
  done_ = true;
  // Moved to a local, so the connection goes back when this function returns, unless a Conn shares
  // the lease.
  auto lease = std::move(lease_);
  lease->session->CloseCursors();
  Status status = lease->session->End(commit, restore_query_only_);
  // A Conn that shares the lease reads this flag in Begin, so it is cleared whether or not End
  // succeeded.
  lease->in_tx = false;
  return status;
}

Result<int64_t> Tx::ExecSpan(std::string_view sql, std::span<const Param> params) {
  if (done_ || !lease_) return Fail(kErrTxDone);
  return ExecOn(*lease_, sql, params);
}

Result<Rows> Tx::QuerySpan(std::string_view sql, std::span<const Param> params) {
  if (done_ || !lease_) return Fail(kErrTxDone);
  // The transaction keeps the connection; ending it closes the rows.
  return QueryOn(*lease_, sql, params, nullptr, true);
}

// ---- Conn

Conn::Conn(Dialect dialect, std::shared_ptr<detail::Lease> lease)
    : dialect_(dialect), lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

// Drops only this handle's share. A Tx begun on the Conn still holds the lease, and the connection
// goes back when that ends.
void Conn::Close() { lease_.reset(); }

// Sets the context for later statements. The lease is shared, so a Tx begun on this Conn follows
// the change too. On a closed Conn it does nothing and the next statement reports the error.
Conn& Conn::Under(const sync::Context& ctx) {
  if (lease_) lease_->ctx = ctx;
  return *this;
}

Result<detail::Session*> Conn::Live() {
  if (!lease_) return Fail(kErrConnDone);
  return lease_->session.get();
}

Result<Tx> Conn::Begin(const TxOptions& options) {
  detail::Session* session = DZ_TRY(Live());
  if (lease_->in_tx) return Fail(InTxError());
  bool restore = false;
  DZ_TRY(session->Begin(options, restore));
  // Set only after the session's Begin succeeded, so a failed Begin leaves the Conn free to try
  // again.
  lease_->in_tx = true;
  // The lease is copied here, not moved: the Conn stays usable during the transaction and
  // afterwards.
  return Tx(dialect_, lease_, restore);
}

Result<int64_t> Conn::ExecSpan(std::string_view sql, std::span<const Param> params) {
  DZ_TRY(Live());
  return ExecOn(*lease_, sql, params);
}

Result<Rows> Conn::QuerySpan(std::string_view sql, std::span<const Param> params) {
  DZ_TRY(Live());
  // The Conn keeps the connection; giving it back closes the rows.
  return QueryOn(*lease_, sql, params, nullptr, true);
}

// ---- Db

Result<Db> Db::Open(Dialect dialect, std::string_view dsn, const Options& options) {
  auto pool = DZ_TRY(detail::Pool::Make(dialect, dsn, options));
  return Db(std::move(pool));
}

// A Db without a pool answers SQLite, whereas its calls that need a connection fail with
// kErrClosed.
Dialect Db::dialect() const { return pool_ ? pool_->dialect() : Dialect::kSQLite; }

Status Db::Ping(const sync::Context& ctx) {
  if (!pool_) return Fail(kErrClosed);
  auto lease = DZ_TRY(pool_->Acquire(detail::Role::kRead, ctx));
  return lease->session->Ping(ctx);
}

// A read-only transaction may use a SQLite reader and so leaves the writer free. If anything below
// fails, the lease goes out of scope and hands the connection back.
Result<Tx> Db::Begin(const sync::Context& ctx, const TxOptions& options) {
  if (!pool_) return Fail(kErrClosed);
  auto lease =
      DZ_TRY(pool_->Acquire(options.read_only ? detail::Role::kRead : detail::Role::kWrite, ctx));
  // The context may have ended while Acquire was connecting.
  DZ_TRY(ctx.Err());
  lease->ctx = ctx;
  bool restore = false;
  DZ_TRY(lease->session->Begin(options, restore));
  lease->in_tx = true;
  return Tx(pool_->dialect(), std::move(lease), restore);
}

// Asks for the write role since a Conn may run any statement. With SQLite it therefore occupies
// the one writing connection until it is closed, and other writers wait.
Result<Conn> Db::Connection(const sync::Context& ctx) {
  if (!pool_) return Fail(kErrClosed);
  auto lease = DZ_TRY(pool_->Acquire(detail::Role::kWrite, ctx));
  lease->ctx = ctx;
  return Conn(pool_->dialect(), std::move(lease));
}

Scoped Db::With(const sync::Context& ctx) const { return Scoped(pool_, ctx); }

Status Db::Close() {
  if (pool_) pool_->Close();
  return {};
}

// ---- Scoped

Dialect Scoped::dialect() const { return pool_ ? pool_->dialect() : Dialect::kSQLite; }

// Borrows a connection for this one statement; consecutive calls may run on different connections.
Result<int64_t> Scoped::ExecSpan(std::string_view sql, std::span<const Param> params) {
  if (!pool_) return Fail(kErrClosed);
  auto lease = DZ_TRY(pool_->Acquire(detail::Role::kWrite, ctx_));
  lease->ctx = ctx_;
  return ExecOn(*lease, sql, params);
}

Result<Rows> Scoped::QuerySpan(std::string_view sql, std::span<const Param> params) {
  if (!pool_) return Fail(kErrClosed);
  auto lease = DZ_TRY(pool_->Acquire(detail::Role::kRead, ctx_));
  lease->ctx = ctx_;
  // A SQLite cursor steps on its connection, which stays with the rows until they close; a
  // PostgreSQL result is whole in memory and the connection goes back at once.
  if (pool_->dialect() == Dialect::kPostgreSQL) {
    // Not tracked: the lease ends with this function, and Release resets the session, which would
    // close a tracked cursor before the caller has read a row.
    return QueryOn(*lease, sql, params, nullptr, false);
  }
  // Taken before the move, because lease is empty once it has been passed on.
  detail::Lease& on = *lease;
  return QueryOn(on, sql, params, std::move(lease), true);
}

// ---- COPY

Result<int64_t> CopyTo(Conn& conn, std::string_view sql,
                       const std::function<Status(std::string_view)>& sink) {
  detail::Session* session = DZ_TRY(conn.Live());
  // Runs on the connection already held, under the context last set on it. A SQLite session is
  // refused by the driver function.
  return detail::PostgresCopyOut(*session, conn.lease_->ctx, sql, sink);
}

Result<int64_t> CopyTo(Tx& tx, std::string_view sql,
                       const std::function<Status(std::string_view)>& sink) {
  if (tx.done_ || !tx.lease_) return Fail(kErrTxDone);
  return detail::PostgresCopyOut(*tx.lease_->session, tx.lease_->ctx, sql, sink);
}

Result<int64_t> CopyFrom(Conn& conn, std::string_view sql,
                         const std::function<Result<size_t>(char*, size_t)>& source) {
  detail::Session* session = DZ_TRY(conn.Live());
  return detail::PostgresCopyIn(*session, conn.lease_->ctx, sql, source);
}

Result<int64_t> CopyFrom(Tx& tx, std::string_view sql,
                         const std::function<Result<size_t>(char*, size_t)>& source) {
  if (tx.done_ || !tx.lease_) return Fail(kErrTxDone);
  return detail::PostgresCopyIn(*tx.lease_->session, tx.lease_->ctx, sql, source);
}

}  // namespace darovidiz::platform::sql
