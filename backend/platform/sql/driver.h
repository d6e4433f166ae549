// Inside the SQL layer: one physical connection (Session) per driver, the cursors it hands out,
// and the pool that lends sessions (Lease). Not for use outside this folder.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace darovidiz::platform::sql::detail {

// Statement texts, parameter lists and result shapes are bounded.
inline constexpr size_t kMaxStatementBytes = 16 << 20;
inline constexpr size_t kMaxParams = 32766;
inline constexpr size_t kMaxColumns = 2000;
// The prepared statements a SQLite connection keeps for reuse, by their text.
inline constexpr size_t kSQLiteStatementCacheSize = 128;

class Cursor {
 public:
  virtual ~Cursor() = default;
  // The column names, shared by every cursor of one prepared statement and the rows read
  // through them.
  const std::shared_ptr<const std::vector<std::string>>& columns() const { return columns_; }
  // Fills row with the next row: true; false at the end.
  virtual Result<bool> Next(std::vector<Value>& row) = 0;
  // The same, leaving the values where the driver holds them (see Rows::NextView).
  virtual Result<bool> NextView(std::vector<ValueView>& row) = 0;
  // Releases the driver's statement or result; later calls of Next fail.
  virtual void Close() = 0;

 protected:
  std::shared_ptr<const std::vector<std::string>> columns_;
};

inline const Error kErrRowsClosed = Error("sql: rows are closed");

// The value lists of rows that are gone, kept by each thread for the rows it reads next: their
// texts keep their storage, so a row of the same shape read into one allocates nothing. A few
// lists are kept, each of bounded size. TakeValues gives one (empty when none is kept),
// preferring one of the given number of columns; GiveValues keeps one if it fits.
std::vector<Value> TakeValues(size_t columns);
void GiveValues(std::vector<Value> values);

class Session {
 public:
  virtual ~Session() = default;
  virtual Dialect dialect() const = 0;
  // A statement under ctx: SQLite checks nothing (its own wait is the busy time-out); a
  // PostgreSQL statement still running when ctx ends is cancelled on the server and fails with
  // ctx's error.
  virtual Result<int64_t> Exec(const sync::Context& ctx, std::string_view sql,
                               std::span<const Param> params) = 0;
  virtual Result<std::shared_ptr<Cursor>> Query(const sync::Context& ctx, std::string_view sql,
                                                std::span<const Param> params) = 0;
  // Begins a transaction; restore_query_only reports that End must lift query_only again.
  virtual Status Begin(const TxOptions& options, bool& restore_query_only) = 0;
  virtual Status End(bool commit, bool restore_query_only) = 0;
  virtual Status Ping(const sync::Context& ctx) = 0;
  // Makes the session fit for its next user (closes cursors, rolls back a transaction left
  // open); false when it must be thrown away instead.
  virtual bool Reset() = 0;

  // Cursors still open on this session; ending a transaction or the lease closes them.
  void Track(const std::shared_ptr<Cursor>& cursor);
  void CloseCursors();

 private:
  std::vector<std::weak_ptr<Cursor>> cursors_;
};

struct SQLiteConfig {
  std::string uri;
  SQLiteSetup setup;
};

Result<std::unique_ptr<Session>> OpenSQLite(const SQLiteConfig& config);
Result<std::unique_ptr<Session>> OpenPostgres(const std::string& conninfo);
// Checks that libpq can parse the connection string.
Status CheckConnInfo(std::string_view conninfo);
// text without the line feeds and spaces libpq leaves at the end of its messages.
std::string TrimNewlines(std::string text);

// COPY under ctx, cancelled on the server as Session::Exec is.
Result<int64_t> PostgresCopyOut(Session& session, const sync::Context& ctx, std::string_view sql,
                                const std::function<Status(std::string_view)>& sink);
Result<int64_t> PostgresCopyIn(Session& session, const sync::Context& ctx, std::string_view sql,
                               const std::function<Result<size_t>(char*, size_t)>& source);

enum class Role { kRead, kWrite };

class Pool;

// One session lent by the pool; it goes back when the last holder lets go.
struct Lease {
  std::shared_ptr<Pool> pool;
  int slot = 0;
  std::unique_ptr<Session> session;
  bool in_tx = false;
  // The context the statements on this lease run under: the one of the call that took it.
  sync::Context ctx;

  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static Result<std::shared_ptr<Pool>> Make(Dialect dialect, std::string_view dsn,
                                            const Options& options);

  Dialect dialect() const { return dialect_; }
  // Waits for a connection of the role's kind until one is free or ctx ends (with ctx's
  // error); an ended ctx is refused before anything is taken.
  Result<std::shared_ptr<Lease>> Acquire(Role role, const sync::Context& ctx);
  void Release(int slot, std::unique_ptr<Session> session);
  void Close();

 private:
  // A caller in line for a connection. It leaves the line under mu_ with what it is told, and
  // is then woken once: to look again (a connection came back, or room to open one), or to give
  // up (its call ended, the pool closed).
  struct Waiter {
    enum class Outcome { kWaiting, kLookAgain, kEnded, kClosed };
    Outcome outcome = Outcome::kWaiting;
    bool queued = false;
    std::binary_semaphore woken{0};
  };
  struct Slot {
    int max_open = 0;
    int max_idle = 0;
    int open = 0;
    std::vector<std::unique_ptr<Session>> idle;
    // In order of arrival. Each connection that comes back (or closes, or fails to open) sends
    // the first of them to look again. A caller that comes meanwhile may take the connection
    // first, as it runs already and the one woken does not yet: the one woken then goes back to
    // the front of the line.
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  // Under mu_: takes the first waiter out of the slot's line with the outcome, or null when
  // none waits (or the pool is closed, which took them all). Its wake-up is the caller's, after
  // mu_ is let go.
  std::shared_ptr<Waiter> Dequeue(Slot& s, Waiter::Outcome outcome);
  std::shared_ptr<Lease> Lend(int slot, std::unique_ptr<Session> session);
  // Opens a connection for the room counted in the slot's open; a failure gives the room back.
  Result<std::shared_ptr<Lease>> Open(int slot);

  Pool() = default;
  Result<std::unique_ptr<Session>> Connect();

  Dialect dialect_ = Dialect::kSQLite;
  SQLiteConfig sqlite_;
  std::string conninfo_;

  std::mutex mu_;
  bool closed_ = false;
  // SQLite: slot 0 is the writer, slot 1 the readers. PostgreSQL: slot 0 only.
  Slot slots_[2];
};

}  // namespace darovidiz::platform::sql::detail
