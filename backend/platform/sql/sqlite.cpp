// The SQLite driver: connections opened through sqlite3_open_v2 from a "file:" URI, with the
// layer's pragma set-up and transaction lock mode.
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/errors/descriptors.h"
#include "platform/sql/driver.h"
#include "platform/sql/process_setup.h"

namespace darovidiz::platform::sql::detail {

namespace {

Error SQLiteError(sqlite3* db, int code) {
  auto detail = std::make_shared<DriverError>();
  detail->dialect = Dialect::kSQLite;
  detail->sqlite_code = code;
  if (db != nullptr && ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN))
    detail->system_errno = sqlite3_system_errno(db);
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // A file the connection could not open for want of a descriptor ("unable to open database
  // file"): a shortage of the process, not of the database.
  std::optional<Error> shortage = errors::DescriptorShortage(detail->system_errno);
  return Error::WithDetail(std::move(message), std::move(detail), std::move(shortage));
}

struct StmtCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// A connection's own mutex, held across a run of calls on it: the calls' own locking of it is
// then a re-entry of the holder's.
class HeldMutex {
 public:
  explicit HeldMutex(sqlite3* db) : mu_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mu_); }
  ~HeldMutex() { sqlite3_mutex_leave(mu_); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  sqlite3_mutex* mu_;  // null when the connection has none
};

// The prepared single statements of one connection, by their exact text, so that a statement
// run again is bound and stepped without being compiled again. A statement in use (by an open
// cursor or a running Exec) is out of the cache until it is given back: a second user of the
// same text meanwhile compiles its own, and of two statements of one text given back only the
// first is kept. A given-back statement is reset and its bindings cleared at once, so it holds no
// read lock and no bound value while it waits. Past the bound the statement given back longest
// ago is finalized.
//
// Each text has one entry, which stays while its statement is kept or any statement of the text
// is in use; taking and giving back a statement moves it in and out of its entry without
// touching the index.
class StatementCache {
 public:
  struct Entry {
    std::string sql;
    Stmt stmt;  // the kept statement; null while none is kept
    // The statement's column names, read when it is prepared and again when SQLite has compiled
    // it afresh (after a schema change), and the count of those compilations they were read at.
    std::shared_ptr<const std::vector<std::string>> columns;
    int compiled = 0;
    uint64_t given = 0;  // when the kept statement was last given back (or touched)
    int lent = 0;        // statements of the text in use
  };

  // A statement of one text, in use. home is the text's entry (null when the cache keeps
  // nothing); stmt is null when there was none to take, and the taker prepares its own.
  struct Kept {
    Entry* home = nullptr;
    Stmt stmt;
    std::shared_ptr<const std::vector<std::string>> columns;
    int compiled = 0;
  };

  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // The kept statement of the text, taken out of the cache; without one when there is none.
  // When the text has an entry the Kept names it as its home, and goes back through Give with
  // its statement or without one (a statement that failed is not kept).
  Kept Take(std::string_view sql) {
    Kept kept;
    std::lock_guard lock(mu_);
    Entry* entry = Find(sql);
    if (entry == nullptr) return kept;
    ++entry->lent;
    kept.home = entry;
    if (entry->stmt) {
      kept.stmt = std::move(entry->stmt);
      kept.columns = entry->columns;
      kept.compiled = entry->compiled;
      --kept_;
    }
    return kept;
  }

  // Gives the text of a Kept without a home an entry (made when there is none), so that Give
  // may keep its statement: for a statement just prepared.
  void Enter(Kept& kept, std::string_view sql) {
    if (kept.home != nullptr) return;
    std::lock_guard lock(mu_);
    if (capacity_ == 0 || closed_) return;
    auto it = index_.find(sql);
    if (it == index_.end()) {
      auto made = std::make_unique<Entry>();
      made->sql = std::string(sql);
      it = index_.emplace(made->sql, std::move(made)).first;
    }
    ++it->second->lent;
    kept.home = it->second.get();
  }

  // Gives back what Take (or Enter) lent: the statement is kept unless one of its text already
  // is; a Kept without a statement only ends its use, and one without a home is finalized.
  void Give(Kept kept) {
    if (kept.stmt) {
      HeldMutex held(sqlite3_db_handle(kept.stmt.get()));
      sqlite3_reset(kept.stmt.get());
      sqlite3_clear_bindings(kept.stmt.get());
    }
    Stmt evicted;
    std::lock_guard lock(mu_);
    Entry* entry = kept.home;
    if (entry == nullptr) return;  // kept.stmt is finalized
    --entry->lent;
    if (kept.stmt && !closed_) {
      entry->given = ++clock_;
      if (!entry->stmt) {
        entry->stmt = std::move(kept.stmt);
        entry->columns = std::move(kept.columns);
        entry->compiled = kept.compiled;
        if (++kept_ > capacity_) evicted = EvictOldest(entry);
      }
      // Else another statement of the same text came back first: that one is kept.
    }
    if (entry->lent == 0 && !entry->stmt) Erase(entry);
  }

  // Finalizes the kept statements; those in use are finalized when they come back.
  void Clear() {
    std::vector<Stmt> finalized;
    std::lock_guard lock(mu_);
    closed_ = true;
    recent_.fill({});
    for (auto it = index_.begin(); it != index_.end();) {
      if (it->second->stmt) finalized.push_back(std::move(it->second->stmt));
      it = it->second->lent == 0 ? index_.erase(it) : std::next(it);
    }
    kept_ = 0;
  }

 private:
  // Under mu_, with the cache over its bound: takes the statement given back longest ago out of
  // its entry (dropping the entry when nothing of its text is in use), sparing the one just given
  // back.
  Stmt EvictOldest(const Entry* spared) {
    Entry* oldest = nullptr;
    for (const auto& [sql, entry] : index_) {
      if (entry->stmt && entry.get() != spared &&
          (oldest == nullptr || entry->given < oldest->given)) {
        oldest = entry.get();
      }
    }
    Stmt stmt = std::move(oldest->stmt);
    --kept_;
    if (oldest->lent == 0) Erase(oldest);
    return stmt;
  }

  // Under mu_: the entry of the text, or null. The callers' texts mostly stand where they stood
  // the last time (constants, prepared Statement texts), so the entry last found at the same
  // address and length is tried first, then the index; either is taken only when the whole
  // text matches.
  Entry* Find(std::string_view sql) {
    Recent& recent = recent_[RecentSlot(sql)];
    if (recent.text == sql.data() && recent.entry != nullptr && recent.entry->sql == sql) {
      return recent.entry;
    }
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    recent = {sql.data(), it->second.get()};
    return it->second.get();
  }

  // Under mu_: drops the entry, and every way to it.
  void Erase(Entry* entry) {
    for (Recent& recent : recent_) {
      if (recent.entry == entry) recent = {};
    }
    index_.erase(entry->sql);
  }

  static size_t RecentSlot(std::string_view sql) {
    const auto address = reinterpret_cast<uintptr_t>(sql.data());
    return ((address >> 3) ^ (address >> 11) ^ sql.size()) % kRecentSlots;
  }

  const size_t capacity_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t clock_ = 0;
  size_t kept_ = 0;  // entries holding a statement
  // A statement's text is hashed by its length, head and tail: texts are long (column lists and
  // key matches), and those that share the hashed parts are told apart by comparing them whole.
  struct TextHash {
    size_t operator()(std::string_view s) const {
      constexpr size_t kPart = 48;
      if (s.size() <= 2 * kPart) return std::hash<std::string_view>()(s);
      const size_t head = std::hash<std::string_view>()(s.substr(0, kPart));
      const size_t tail = std::hash<std::string_view>()(s.substr(s.size() - kPart));
      return head ^ (tail * 31) ^ (s.size() * 0x9e3779b97f4a7c15ULL);
    }
  };
  // By the entries' own texts.
  std::unordered_map<std::string_view, std::unique_ptr<Entry>, TextHash> index_;
  // The entries last found by the address of a caller's text.
  struct Recent {
    const char* text = nullptr;
    Entry* entry = nullptr;
  };
  static constexpr size_t kRecentSlots = 64;
  std::array<Recent, kRecentSlots> recent_{};
};

// The column names of a prepared statement.
std::shared_ptr<const std::vector<std::string>> ColumnNames(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name != nullptr ? name : "");
  }
  return names;
}

// How often SQLite has compiled the statement again since it was prepared.
int Recompilations(sqlite3_stmt* stmt) {
  return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
}

// Whether the text is empty or holds only white space and semicolons.
bool OnlyBlanks(const char* begin, const char* end) {
  for (const char* c = begin; c < end; ++c) {
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r' && *c != ';') return false;
  }
  return true;
}

// Whether the text holds only white space, comments and semicolons.
Result<bool> HoldsStatement(sqlite3* db, const char* begin, const char* end) {
  if (OnlyBlanks(begin, end)) return false;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, begin, static_cast<int>(end - begin), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
  return stmt != nullptr;
}

// Binds params to stmt. SQLite copies the texts and blobs when copy is set; else they are bound
// in place, and the caller clears the bindings before params go away.
Status Bind(sqlite3* db, sqlite3_stmt* stmt, std::span<const Param> params, bool copy) {
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(params.size())) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", want, params.size()));
  }
  HeldMutex held(db);
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (p.kind()) {
      case Param::Kind::kNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case Param::Kind::kInt64:
        rc = sqlite3_bind_int64(stmt, index, p.int64());
        break;
      case Param::Kind::kDouble:
        rc = sqlite3_bind_double(stmt, index, p.real());
        break;
      case Param::Kind::kText:
      case Param::Kind::kJSON:
        rc = sqlite3_bind_text64(stmt, index, p.bytes().data(), p.bytes().size(), lifetime,
                                 SQLITE_UTF8);
        break;
      case Param::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt, index, p.bytes().data(), p.bytes().size(), lifetime);
        break;
    }
    if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
  }
  return {};
}

class SQLiteCursor final : public Cursor {
 public:
  SQLiteCursor(sqlite3* db, StatementCache::Kept kept, std::weak_ptr<StatementCache> cache)
      : db_(db), kept_(std::move(kept)), cache_(std::move(cache)) {
    columns_ = kept_.columns;
  }

  Result<bool> Next(std::vector<Value>& row) override {
    if (!DZ_TRY(Step())) return false;
    const int n = static_cast<int>(columns_->size());
    // The row's values are overwritten in place, so their texts keep their storage.
    row.resize(n);
    HeldMutex held(db_);
    for (int i = 0; i < n; ++i) {
      const ValueView column = Column(i);
      Value& v = row[i];
      v.kind = column.kind;
      v.int64 = column.int64;
      v.real = column.real;
      v.bytes.assign(column.bytes);
    }
    return true;
  }

  // The values as SQLite holds them until the statement steps again or is reset.
  Result<bool> NextView(std::vector<ValueView>& row) override {
    if (!DZ_TRY(Step())) return false;
    const int n = static_cast<int>(columns_->size());
    row.resize(n);
    HeldMutex held(db_);
    for (int i = 0; i < n; ++i) row[i] = Column(i);
    return true;
  }

  ~SQLiteCursor() override { Close(); }

  // Hands the statement back to its connection's cache, or finalizes it once the connection is
  // gone.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (auto cache = cache_.lock()) cache->Give(std::move(kept_));
    kept_.stmt.reset();
    kept_.home = nullptr;
  }

 private:
  // Column i of the current row, its bytes where SQLite holds them; read with the connection's
  // mutex held (HeldMutex), so that the column's value is a protected one.
  ValueView Column(int i) const {
    sqlite3_value* value = sqlite3_column_value(kept_.stmt.get(), i);
    ValueView v;
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        v.kind = Kind::kInt64;
        v.int64 = sqlite3_value_int64(value);
        break;
      case SQLITE_FLOAT:
        v.kind = Kind::kDouble;
        v.real = sqlite3_value_double(value);
        break;
      case SQLITE_TEXT: {
        v.kind = Kind::kText;
        const auto* text = sqlite3_value_text(value);
        const int size = sqlite3_value_bytes(value);
        if (text != nullptr) v.bytes = std::string_view(reinterpret_cast<const char*>(text), size);
        break;
      }
      case SQLITE_BLOB: {
        v.kind = Kind::kBlob;
        const void* blob = sqlite3_value_blob(value);
        const int size = sqlite3_value_bytes(value);
        if (blob != nullptr) v.bytes = std::string_view(static_cast<const char*>(blob), size);
        break;
      }
      default:
        break;
    }
    return v;
  }

  // Steps the statement: true on a row, false at the end.
  Result<bool> Step() {
    if (!kept_.stmt) return Fail(kErrRowsClosed);
    if (done_) return false;
    const int rc = sqlite3_step(kept_.stmt.get());
    if (!stepped_) {
      // A kept statement is compiled again at its first step when the schema has changed since,
      // and its columns may have changed with it.
      stepped_ = true;
      if (const int compiled = Recompilations(kept_.stmt.get()); compiled != kept_.compiled) {
        kept_.columns = ColumnNames(kept_.stmt.get());
        kept_.compiled = compiled;
        columns_ = kept_.columns;
      }
    }
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      Error err = SQLiteError(db_, rc);
      kept_.stmt.reset();  // a failed statement is not kept
      return Fail(std::move(err));
    }
    return true;
  }

  sqlite3* db_;
  StatementCache::Kept kept_;
  std::weak_ptr<StatementCache> cache_;
  bool stepped_ = false;
  bool done_ = false;
  bool closed_ = false;
};

// Steps the bound stmt to its end; the rows a write changed.
Result<int64_t> Step(sqlite3* db, sqlite3_stmt* stmt) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) break;
    return Fail(SQLiteError(db, rc));
  }
  return sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
}

// Binds params and steps stmt to its end; the rows a write changed. The arguments are bound in
// place: the caller gives the statement back (clearing them) or finalizes it before params go
// away.
Result<int64_t> StepAll(sqlite3* db, sqlite3_stmt* stmt, std::span<const Param> params) {
  DZ_TRY(Bind(db, stmt, params, false));
  return Step(db, stmt);
}

class SQLiteSession final : public Session {
 public:
  SQLiteSession(sqlite3* db, SQLiteSetup::TxLock txlock) : db_(db), txlock_(txlock) {}
  ~SQLiteSession() override {
    CloseCursors();
    cache_->Clear();
    sqlite3_close_v2(db_);
  }

  Dialect dialect() const override { return Dialect::kSQLite; }

  // SQLite has no wait to end: its own wait for another writer is the busy time-out.
  Result<int64_t> Exec(const sync::Context&, std::string_view sql,
                       std::span<const Param> params) override {
    return Run(sql, params);
  }
  Result<std::shared_ptr<Cursor>> Query(const sync::Context&, std::string_view sql,
                                        std::span<const Param> params) override {
    return Open(sql, params);
  }

  Result<int64_t> Run(std::string_view sql, std::span<const Param> params) {
    if (sql.size() > kMaxStatementBytes) return Fail("sql: statement is too long");
    if (params.size() > kMaxParams) return Fail("sql: too many parameters");
    Noticed(sql);
    // The arguments outlive the run, and giving the statement back clears its bindings, so they
    // are bound in place.
    if (StatementCache::Kept cached = cache_->Take(sql); cached.stmt) {
      if (Status writable = Writable(cached.stmt.get()); !writable) {
        cache_->Give(std::move(cached));
        return Fail(writable.error());
      }
      if (Status bound = Bind(db_, cached.stmt.get(), params, false); !bound) {
        cache_->Give(std::move(cached));
        return Fail(bound.error());
      }
      auto changes = Step(db_, cached.stmt.get());
      // A statement whose run failed is finalized rather than kept; the next run prepares it
      // afresh.
      if (!changes) cached.stmt.reset();
      cache_->Give(std::move(cached));
      return changes;
    } else if (cached.home != nullptr) {
      // Another statement of the text is in use: this run compiles its own.
      cache_->Give(std::move(cached));
    }
    const char* p = sql.data();
    const char* end = p + sql.size();
    int64_t changes = 0;
    bool ran = false;
    while (p < end) {
      if (p != sql.data()) Noticed(std::string_view(p, static_cast<size_t>(end - p)));
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
      Stmt stmt(raw);
      if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
      const bool first = p == sql.data();
      p = tail;
      if (!stmt) continue;  // white space or a comment
      if (!params.empty()) {
        if (ran || DZ_TRY(HoldsStatement(db_, tail, end))) {
          return Fail("sql: a statement with parameters must stand alone");
        }
      }
      // Only a statement that is the whole text is kept for reuse.
      const bool alone = first && OnlyBlanks(tail, end);
      DZ_TRY(Writable(stmt.get()));
      changes = DZ_TRY(StepAll(db_, stmt.get(), ran ? std::span<const Param>() : params));
      ran = true;
      if (alone) {
        StatementCache::Kept kept{nullptr, std::move(stmt), nullptr, 0};
        cache_->Enter(kept, sql);
        cache_->Give(std::move(kept));
        break;
      }
    }
    if (!ran && !params.empty()) {
      return Fail(fmt::format("sql: expected 0 arguments, got {}", params.size()));
    }
    return changes;
  }

  Result<std::shared_ptr<Cursor>> Open(std::string_view sql, std::span<const Param> params) {
    if (sql.size() > kMaxStatementBytes) return Fail("sql: statement is too long");
    if (params.size() > kMaxParams) return Fail("sql: too many parameters");
    Noticed(sql);
    // Goes back to the cache on every early return.
    struct Lent {
      StatementCache& cache;
      StatementCache::Kept kept;
      ~Lent() {
        if (kept.home != nullptr || kept.stmt) cache.Give(std::move(kept));
      }
    } lent{*cache_, cache_->Take(sql)};
    StatementCache::Kept& kept = lent.kept;
    if (!kept.stmt) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      const char* end = sql.data() + sql.size();
      int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
      Stmt stmt(raw);
      if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
      if (!stmt) return Fail("sql: the query holds no statement");
      if (DZ_TRY(HoldsStatement(db_, tail, end))) {
        return Fail("sql: the query holds more than one statement");
      }
      if (sqlite3_column_count(stmt.get()) > static_cast<int>(kMaxColumns)) {
        return Fail("sql: the query has too many columns");
      }
      kept.stmt = std::move(stmt);
      cache_->Enter(kept, sql);
    }
    // A statement first run by Exec comes back without its names.
    if (!kept.columns) {
      kept.columns = ColumnNames(kept.stmt.get());
      kept.compiled = Recompilations(kept.stmt.get());
    }
    DZ_TRY(Writable(kept.stmt.get()));
    // The cursor steps after the arguments are gone: SQLite keeps copies.
    DZ_TRY(Bind(db_, kept.stmt.get(), params, true));
    StatementCache::Kept taken{std::exchange(kept.home, nullptr), std::move(kept.stmt),
                               std::move(kept.columns), kept.compiled};
    return std::shared_ptr<Cursor>(std::make_shared<SQLiteCursor>(db_, std::move(taken), cache_));
  }

  Status Begin(const TxOptions& options, bool& restore_query_only) override {
    restore_query_only = false;
    if (!sqlite3_get_autocommit(db_)) {
      return Fail("sql: the connection already has a transaction in progress");
    }
    if (!options.read_only) {
      const char* begin = "BEGIN";
      if (txlock_ == SQLiteSetup::TxLock::kImmediate) begin = "BEGIN IMMEDIATE";
      if (txlock_ == SQLiteSetup::TxLock::kExclusive) begin = "BEGIN EXCLUSIVE";
      DZ_TRY(Run(begin, {}));
      return {};
    }
    // A read-only transaction begins deferred, so it never takes the write lock, and refuses
    // writes until it ends: query_only is set before its first statement that might write.
    // (Setting query_only expires every prepared statement of the connection, so a transaction
    // that only reads leaves it alone.)
    const int64_t query_only = DZ_TRY(QueryOnly());
    auto begun = Run("BEGIN", {});
    if (!begun) return Fail(begun.error());
    if (query_only == 0) {
      refuse_writes_ = true;
      restore_query_only = true;
    }
    return {};
  }

  Status End(bool commit, bool restore_query_only) override {
    CloseCursors();
    Status status;
    if (commit) {
      auto done = Run("COMMIT", {});
      if (!done) status = Fail(done.error());
    } else if (!sqlite3_get_autocommit(db_)) {
      // A transaction that SQLite already rolled back (after some errors) needs nothing more.
      auto done = Run("ROLLBACK", {});
      if (!done) status = Fail(done.error());
    }
    if (!sqlite3_get_autocommit(db_)) {
      if (!Run("ROLLBACK", {})) broken_ = true;
    }
    if (restore_query_only) {
      refuse_writes_ = false;
      LiftQueryOnly();
    }
    return status;
  }

  Status Ping(const sync::Context&) override {
    DZ_TRY(Run("SELECT 1", {}));
    return {};
  }

  bool Reset() override {
    CloseCursors();
    refuse_writes_ = false;
    LiftQueryOnly();
    if (!sqlite3_get_autocommit(db_)) {
      if (!Run("ROLLBACK", {})) broken_ = true;
    }
    return !broken_;
  }

  // Runs a set-up pragma. Switching a database into WAL mode upgrades a read lock to a write
  // lock, and SQLite gives up on that upgrade at once, without the busy handler, while another
  // connection holds the write lock (as when several processes open a new file at one time):
  // such a refusal is tried again until the connection's busy time-out has passed.
  Status RunPragma(const std::string& statement) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (true) {
      auto ran = Run(statement, {});
      if (ran) return {};
      const auto* d = errors::As<DriverError>(ran.error());
      if (d == nullptr || (d->sqlite_code & 0xff) != SQLITE_BUSY) return Fail(ran.error());
      if (!deadline) {
        const int64_t timeout_ms = DZ_TRY(BusyTimeoutMillis());
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      }
      if (std::chrono::steady_clock::now() >= *deadline) return Fail(ran.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // The connection's busy time-out as its pragma reads.
  Result<int64_t> BusyTimeoutMillis() {
    auto cursor = DZ_TRY(Open("PRAGMA busy_timeout", {}));
    std::vector<Value> row;
    if (!DZ_TRY(cursor->Next(row)) || row.empty() || row[0].kind != Kind::kInt64) {
      return Fail("sql: PRAGMA busy_timeout gave no value");
    }
    return row[0].int64;
  }
  // The connection's query_only setting, read once and again only after a statement that
  // names it: SQLite prepares a PRAGMA statement afresh every time it runs, which would cost
  // each read-only transaction a parse.
  Result<int64_t> QueryOnly() {
    if (query_only_known_) return *query_only_known_;
    auto cursor = DZ_TRY(Open("PRAGMA query_only", {}));
    std::vector<Value> row;
    if (!DZ_TRY(cursor->Next(row)) || row.empty() || row[0].kind != Kind::kInt64) {
      return Fail("sql: PRAGMA query_only gave no value");
    }
    query_only_known_ = row[0].int64;
    return row[0].int64;
  }
  // Only a PRAGMA can change query_only: a text whose first statement is one forgets it.
  void Noticed(std::string_view sql) {
    if (query_only_known_ && StartsWithPragma(sql)) query_only_known_.reset();
  }
  // Whether the first keyword after white space and comments is PRAGMA, in any case.
  static bool StartsWithPragma(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size()) {
      const char c = sql[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i;
      } else if (sql.substr(i).starts_with("--")) {
        const size_t end = sql.find('\n', i);
        if (end == std::string_view::npos) return false;
        i = end + 1;
      } else if (sql.substr(i).starts_with("/*")) {
        const size_t end = sql.find("*/", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 2;
      } else {
        break;
      }
    }
    constexpr std::string_view kPragma = "pragma";
    if (sql.size() - i < kPragma.size()) return false;
    for (size_t k = 0; k < kPragma.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(sql[i + k])) != kPragma[k]) return false;
    }
    return true;
  }

  // While a read-only transaction runs on a connection that may write, query_only is set
  // before the first statement that might write (SQLite then refuses it or lets it run, as it
  // judges); a transaction that only reads never sets it.
  Status Writable(sqlite3_stmt* stmt) {
    if (!refuse_writes_ || query_only_set_ || sqlite3_stmt_readonly(stmt)) return {};
    query_only_set_ = true;
    DZ_TRY(Run("PRAGMA query_only = 1", {}));
    return {};
  }

  void LiftQueryOnly() {
    if (!query_only_set_) return;
    query_only_set_ = false;
    if (!Run("PRAGMA query_only = 0", {})) broken_ = true;
  }

  sqlite3* db_;
  SQLiteSetup::TxLock txlock_;
  bool refuse_writes_ = false;   // a read-only transaction runs on a connection that may write
  bool query_only_set_ = false;  // and query_only is set for it
  std::optional<int64_t> query_only_known_;  // query_only as last read
  std::shared_ptr<StatementCache> cache_ =
      std::make_shared<StatementCache>(kSQLiteStatementCacheSize);
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Session>> OpenSQLite(const SQLiteConfig& config) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(config.uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SQLiteError(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  auto session = std::make_unique<SQLiteSession>(db, config.setup.txlock);
  for (const std::string& pragma : config.setup.pragmas) {
    DZ_TRY(session->RunPragma(pragma));
  }
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace darovidiz::platform::sql::detail

namespace darovidiz::platform::sql {

bool SkipSQLiteMemoryStatistics() {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

}  // namespace darovidiz::platform::sql
