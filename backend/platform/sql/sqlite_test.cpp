// SQLite only: the URI set-up, pragma order, the writer and its readers, BEGIN IMMEDIATE.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/sql/dialect_fixture.h"
#include "platform/sql/driver.h"
#include "platform/sql/process_setup.h"
#include "platform/sql/sql.h"

namespace darovidiz::platform::sql {
namespace {

using namespace std::chrono_literals;

TEST(SQLiteURI, ReadsPragmasAndTxLock) {
  struct Case {
    const char* uri;
    std::vector<std::string> pragmas;
    SQLiteSetup::TxLock txlock;
  };
  const Case cases[] = {
      {"file:/a.db", {}, SQLiteSetup::TxLock::kDeferred},
      {"file:/a.db?mode=ro", {}, SQLiteSetup::TxLock::kDeferred},
      {"file:/a%20b.db?_pragma=foreign_keys%281%29&_pragma=journal_mode%28WAL%29&_pragma=busy_"
       "timeout%285000%29&_txlock=immediate",
       {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(1)", "PRAGMA journal_mode(WAL)"},
       SQLiteSetup::TxLock::kImmediate},
      // Busy time-out first, then bytewise order of the whole text (upper case before lower).
      {"file:/a.db?_pragma=trusted_schema(0)&_pragma=synchronous(FULL)&_pragma=query_only(1)&_"
       "pragma=Journal_mode(WAL)&_pragma=BUSY_TIMEOUT(10)&_pragma=foreign_keys(1)&_txlock="
       "exclusive",
       {"PRAGMA BUSY_TIMEOUT(10)", "PRAGMA Journal_mode(WAL)", "PRAGMA foreign_keys(1)",
        "PRAGMA query_only(1)", "PRAGMA synchronous(FULL)", "PRAGMA trusted_schema(0)"},
       SQLiteSetup::TxLock::kExclusive},
      {"file:x.db?_pragma=cache_size(-2000)&_txlock=deferred#frag",
       {"PRAGMA cache_size(-2000)"},
       SQLiteSetup::TxLock::kDeferred},
  };
  for (const Case& c : cases) {
    auto setup = ParseSQLiteURI(c.uri);
    ASSERT_TRUE(setup) << c.uri << ": " << setup.error().Message();
    EXPECT_EQ(setup->pragmas, c.pragmas) << c.uri;
    EXPECT_EQ(setup->txlock, c.txlock) << c.uri;
  }
}

TEST(SQLiteURI, RefusesWhatItCannotRunSafely) {
  const char* bad[] = {
      "/plain/path.db",
      "sqlite:/a.db",
      "file:/a.db?_pragma=foreign_keys(1);DROP TABLE x",
      "file:/a.db?_pragma=foreign_keys%281%29%3B%20DROP",
      "file:/a.db?_pragma=(1)",
      "file:/a.db?_pragma=",
      "file:/a.db?_pragma=journal_mode(WAL",
      "file:/a.db?_pragma=%zz",
      "file:/a.db?_pragma=%2",
      "file:/a.db?_txlock=later",
      "file:/a.db?_txlock=immediate&_txlock=deferred",
  };
  for (const char* uri : bad) EXPECT_FALSE(ParseSQLiteURI(uri)) << uri;
  EXPECT_FALSE(Db::Open(Dialect::kSQLite, "file:/a.db", {.max_readers = 5}));
  EXPECT_FALSE(Db::Open(Dialect::kSQLite, "file:/a.db?_txlock=later"));
}

class SQLiteTest : public testing::Test {
 public:
  std::string Path() const { return dir_.Join("s.db"); }
  Db Open(const std::string& params, int readers = 4) {
    auto db = Db::Open(Dialect::kSQLite, SQLiteURI(Path(), params), {.max_readers = readers});
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : Db();
  }

  testutil::TempDir dir_;
};

int64_t PragmaValue(Querier& q, const std::string& name) {
  auto v = q.QueryRow("PRAGMA " + name).Int64(0);
  EXPECT_TRUE(v) << name << ": " << v.error().Message();
  return v.value_or(-1);
}

std::string PragmaText(Querier& q, const std::string& name) {
  auto v = q.QueryRow("PRAGMA " + name).Text(0);
  EXPECT_TRUE(v) << name << ": " << v.error().Message();
  return v.value_or("");
}

// The text of statement i of a run of distinct statements, "SELECT ? + i".
std::string SelectPlus(size_t i) { return "SELECT ? + " + std::to_string(i); }

// Runs statement i on q with 1 bound: it answers i + 1.
void RunSelectPlus(Querier& q, size_t i) {
  auto got = q.QueryRow(SelectPlus(i), {int64_t{1}}).Int64(0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, static_cast<int64_t>(i) + 1);
}

// Switches the file to WAL on a new connection (busy time-out 10 s) while tx holds its lock, and
// commits tx as the switch begins: whether the commit comes before the switch's first try or
// while it waits, the switch succeeds. The commit itself may meet the switch's read lock of a
// try, which it waits out under its own connection's busy time-out.
Db SwitchToWALWhileHeld(SQLiteTest& test, Tx& tx) {
  std::promise<void> switching;
  std::thread release([&, begun = switching.get_future()] {
    begun.wait();
    EXPECT_TRUE(tx.Commit());
  });
  switching.set_value();
  Db db = test.Open("_pragma=journal_mode(WAL)&_pragma=busy_timeout(10000)", 0);
  auto ping = db.Ping(platform::sync::Background());
  release.join();
  EXPECT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(PragmaText(testutil::Statements(db), "journal_mode"), "wal");
  return db;
}

TEST_F(SQLiteTest, PragmasRunInBytewiseOrder) {
  // query_only(1) sorts after application_id(5) and before user_version(7): the first must be
  // written before the database turns read-only, the second is refused.
  {
    Db db = Open("_pragma=query_only(1)&_pragma=application_id(5)");
    ASSERT_TRUE(db.Ping(platform::sync::Background()));
    EXPECT_EQ(PragmaValue(testutil::Statements(db), "application_id"), 5);
    EXPECT_EQ(PragmaValue(testutil::Statements(db), "query_only"), 1);
    (void)db.Close();
  }
  {
    Db db = Open("_pragma=user_version(7)&_pragma=query_only(1)");
    auto ping = db.Ping(platform::sync::Background());
    ASSERT_FALSE(ping);
    const auto* d = errors::As<DriverError>(ping.error());
    ASSERT_NE(d, nullptr) << ping.error().Message();
    EXPECT_EQ(d->sqlite_code & 0xff, SQLITE_READONLY) << ping.error().Message();
    (void)db.Close();
  }
}

// Processes opening a new file at once: one holds the write lock while another switches the file
// to WAL, an upgrade from a read lock that SQLite refuses at once rather than wait for.
TEST_F(SQLiteTest, SwitchingANewFileToWALWaitsForAnotherWriterUpToTheBusyTimeOut) {
  // The holder has a busy time-out, as every connection the daemon opens does: its commit writes
  // the new file's first page, which waits for a switch's read lock to go.
  Db holder = Open("_txlock=immediate&_pragma=busy_timeout(10000)", 0);
  auto tx = holder.Begin(platform::sync::Background());
  ASSERT_TRUE(tx) << tx.error().Message();
  {
    // Held past the time-out: the open fails with the busy error, after waiting.
    Db db = Open("_pragma=journal_mode(WAL)&_pragma=busy_timeout(200)", 0);
    auto ping = db.Ping(platform::sync::Background());
    ASSERT_FALSE(ping);
    const auto* d = errors::As<DriverError>(ping.error());
    ASSERT_NE(d, nullptr) << ping.error().Message();
    EXPECT_EQ(d->sqlite_code & 0xff, SQLITE_BUSY) << ping.error().Message();
    (void)db.Close();
  }
  Db db = SwitchToWALWhileHeld(*this, *tx);
  (void)db.Close();
  (void)holder.Close();
}

TEST_F(SQLiteTest, BusyTimeoutRunsBeforeThePragmasThatNeedLocks) {
  // An exclusive transaction in rollback-journal mode locks out every other connection.
  Db holder = Open("_txlock=exclusive", 0);
  ASSERT_TRUE(holder.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  auto tx = holder.Begin(platform::sync::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  // Switching to WAL must wait for the holder; it does only if busy_timeout came first.
  Db db = SwitchToWALWhileHeld(*this, *tx);
  EXPECT_EQ(PragmaValue(testutil::Statements(db), "busy_timeout"), 10000);
  (void)db.Close();
  (void)holder.Close();
}

TEST_F(SQLiteTest, EveryConnectionGetsThePragmas) {
  Db db = Open(
      "_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=busy_timeout(4321)&_pragma="
      "synchronous(FULL)&_pragma=trusted_schema(0)&_txlock=immediate");
  // Four read transactions at once hold the four readers; the dedicated connection is the
  // writer.
  std::vector<Tx> readers;
  for (int i = 0; i < 4; ++i) {
    auto tx = db.Begin(platform::sync::Background(), {.read_only = true});
    ASSERT_TRUE(tx) << tx.error().Message();
    readers.push_back(std::move(*tx));
  }
  auto writer = db.Connection(platform::sync::Background());
  ASSERT_TRUE(writer);
  std::vector<Querier*> all;
  for (Tx& tx : readers) all.push_back(&tx);
  all.push_back(&*writer);
  for (Querier* q : all) {
    EXPECT_EQ(PragmaValue(*q, "foreign_keys"), 1);
    EXPECT_EQ(PragmaText(*q, "journal_mode"), "wal");
    EXPECT_EQ(PragmaValue(*q, "busy_timeout"), 4321);
    EXPECT_EQ(PragmaValue(*q, "synchronous"), 2);
    EXPECT_EQ(PragmaValue(*q, "trusted_schema"), 0);
  }
  // Foreign keys are enforced.
  ASSERT_TRUE(writer->Exec(
      "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id))"));
  auto n = writer->Exec("INSERT INTO c VALUES (1)");
  ASSERT_FALSE(n);
  EXPECT_EQ(errors::As<DriverError>(n.error())->sqlite_code, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(SQLiteTest, ImmediateTransactionsTakeTheWriteLockAtBegin) {
  {
    Db a = Open("_txlock=immediate&_pragma=busy_timeout(0)", 0);
    Db b = Open("_txlock=immediate&_pragma=busy_timeout(0)", 0);
    ASSERT_TRUE(a.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
    auto ta = a.Begin(platform::sync::Background());
    ASSERT_TRUE(ta);
    auto tb = b.Begin(platform::sync::Background());
    ASSERT_FALSE(tb);
    EXPECT_TRUE(IsSerializationFailure(tb.error())) << tb.error().Message();
    EXPECT_EQ(errors::As<DriverError>(tb.error())->sqlite_code & 0xff, SQLITE_BUSY);
    ASSERT_TRUE(ta->Rollback());
    (void)a.Close();
    (void)b.Close();
  }
  {
    // Deferred transactions begin side by side (and only collide when both write).
    Db a = Open("_pragma=busy_timeout(0)", 0);
    Db b = Open("_pragma=busy_timeout(0)", 0);
    auto ta = a.Begin(platform::sync::Background());
    ASSERT_TRUE(ta);
    auto tb = b.Begin(platform::sync::Background());
    EXPECT_TRUE(tb);
  }
}

// A database that cannot grow says so through its error, wrapped or joined; other failures
// do not read as a full store.
TEST_F(SQLiteTest, AFullDatabaseReadsAsStorageFull) {
  Db db = Open("", 0);
  auto c = db.With(platform::sync::Background());
  ASSERT_TRUE(c.Exec("CREATE TABLE t (x BLOB)"));
  ASSERT_TRUE(c.Exec("CREATE TABLE u (x INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(c.Exec("INSERT INTO u VALUES (1)"));
  auto pages = c.QueryRow("PRAGMA page_count").Int64(0);
  ASSERT_TRUE(pages);
  ASSERT_TRUE(c.Exec("PRAGMA max_page_count=" + std::to_string(*pages)));
  auto full = c.Exec("INSERT INTO t VALUES (zeroblob(1000000))");
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsStorageFull(full.error())) << full.error().Message();
  EXPECT_TRUE(IsStorageFull(errors::Wrap(full.error(), "journal")));
  auto dup = c.Exec("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_FALSE(IsStorageFull(dup.error()));
  EXPECT_TRUE(IsStorageFull(*errors::Join({dup.error(), full.error()})));
  EXPECT_TRUE(IsStorageFull(errors::WithErrno("write", ENOSPC)));
  EXPECT_FALSE(IsStorageFull(errors::WithErrno("write", EIO)));
  (void)db.Close();
}

TEST_F(SQLiteTest, ImmediateWritersWaitForEachOther) {
  const std::string params =
      "_txlock=immediate&_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)";
  Db a = Open(params, 0);
  Db b = Open(params, 0);
  ASSERT_TRUE(a.With(platform::sync::Background()).Exec("CREATE TABLE t (who TEXT, seen INTEGER)"));
  auto ta = a.Begin(platform::sync::Background());
  ASSERT_TRUE(ta);
  ASSERT_TRUE(ta->Exec("INSERT INTO t VALUES ('a', 0)"));
  std::atomic<bool> a_committed{false};
  auto second = std::async(std::launch::async, [&]() -> std::string {
    auto tb = b.Begin(platform::sync::Background());
    if (!tb) return tb.error().Message();
    const bool after = a_committed.load();
    // The second writer starts from the first one's committed row.
    auto seen = tb->QueryRow("SELECT count(*) FROM t").Int64(0);
    if (!seen) return seen.error().Message();
    if (!tb->Exec("INSERT INTO t VALUES ('b', ?)", {*seen})) return "insert";
    if (!tb->Commit()) return "commit";
    return after ? "" : "began before the first writer committed";
  });
  std::this_thread::sleep_for(200ms);
  a_committed = true;
  ASSERT_TRUE(ta->Commit());
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(a.With(platform::sync::Background())
                .QueryRow("SELECT seen FROM t WHERE who = 'b'")
                .Int64(0)
                .value(),
            1);
}

// The call's context ends the wait for the one writer connection, and an ended context is
// refused before anything begins, even while the writer is free.
TEST_F(SQLiteTest, TheCallContextEndsTheWaitForTheWriter) {
  Db db = Open("_txlock=immediate&_pragma=journal_mode(WAL)");
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  auto held = db.Begin(platform::sync::Background());
  ASSERT_TRUE(held);
  sync::WithCancelResult call = sync::WithCancel(sync::Background());
  auto waiter = std::async(std::launch::async, [&] { return db.Begin(call.ctx); });
  call.cancel();
  Result<Tx> refused = waiter.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sync::kErrCanceled)) << refused.error().Message();
  // The holder is untouched and the writer comes back to the next caller.
  ASSERT_TRUE(held->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(held->Commit());

  sync::WithCancelResult expired =
      sync::WithDeadline(sync::Background(), sync::Clock::now() - std::chrono::seconds(1));
  Result<Tx> late = db.Begin(expired.ctx);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), sync::kErrDeadlineExceeded)) << late.error().Message();
  sync::WithCancelResult live = sync::WithCancel(sync::Background());
  auto next = db.Begin(live.ctx);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 1);
  live.cancel();
  expired.cancel();
}

// Callers waiting for the one writer each get it in turn once it comes back; one whose call ends
// while it waits leaves the line, and the connection goes to the next one.
TEST_F(SQLiteTest, AWaiterWhoseCallEndsLeavesTheLine) {
  Db db = Open("_txlock=immediate&_pragma=journal_mode(WAL)");
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  auto held = db.Begin(platform::sync::Background());
  ASSERT_TRUE(held);
  sync::WithCancelResult gives_up = sync::WithCancel(sync::Background());
  auto first = std::async(std::launch::async, [&] { return db.Begin(gives_up.ctx); });
  std::this_thread::sleep_for(50ms);  // in line first, as far as the order matters
  auto second = std::async(std::launch::async, [&]() -> std::string {
    auto tx = db.Begin(platform::sync::Background());
    if (!tx) return tx.error().Message();
    if (!tx->Exec("INSERT INTO t VALUES (2)")) return "insert";
    return tx->Commit() ? "" : "commit";
  });
  std::this_thread::sleep_for(50ms);
  gives_up.cancel();
  Result<Tx> refused = first.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sync::kErrCanceled)) << refused.error().Message();
  ASSERT_TRUE(held->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(held->Commit());
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(
      db.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Int64(0).value(), 2);
}

// Closing the database ends the wait of a caller in line for a connection with kErrClosed.
TEST_F(SQLiteTest, ClosingEndsTheWaitForAConnection) {
  Db db = Open("_txlock=immediate&_pragma=journal_mode(WAL)", 1);
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  auto writer = db.Begin(platform::sync::Background());
  ASSERT_TRUE(writer);
  auto reader = db.Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(reader);
  auto write_waits = std::async(std::launch::async, [&] { return db.Begin(sync::Background()); });
  auto read_waits = std::async(std::launch::async,
                               [&] { return db.Begin(sync::Background(), {.read_only = true}); });
  std::this_thread::sleep_for(50ms);  // both in line, as far as the order matters
  ASSERT_TRUE(db.Close());
  for (auto* waits : {&write_waits, &read_waits}) {
    Result<Tx> refused = waits->get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), kErrClosed)) << refused.error().Message();
  }
  EXPECT_TRUE(writer->Commit());
  EXPECT_TRUE(reader->Commit());
}

// Many more readers than reader connections, beside writes: every read gets a connection in
// turn and sees the rows committed before it began.
TEST_F(SQLiteTest, ReadsBeyondTheReadersTakeTurns) {
  Db db = Open("_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_txlock=immediate");
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::atomic<int64_t> committed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      if (!db.With(platform::sync::Background()).Exec("INSERT INTO t VALUES (1)")) ++failures;
      committed.fetch_add(1);
    }
  });
  for (int r = 0; r < kThreads; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t before = committed.load();
        auto tx = db.Begin(platform::sync::Background(), {.read_only = true});
        if (!tx) {
          ++failures;
          continue;
        }
        auto seen = tx->QueryRow("SELECT count(*) FROM t").Int64(0);
        if (!seen || *seen < before || !tx->Commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Statements run again are reused from the connection's cache: each run must see its own
// arguments, two open cursors of one text must not share a statement, and a script whose later
// statements depend on the earlier ones still runs whole.
TEST_F(SQLiteTest, RepeatedStatementsKeepTheirOwnArguments) {
  Db db = Open("_txlock=immediate", 0);
  ASSERT_TRUE(db.With(platform::sync::Background())
                  .Exec("CREATE TABLE t (x INTEGER PRIMARY KEY, y TEXT);\n"
                        "CREATE INDEX ix_t_y ON t (y);\n"
                        "INSERT INTO t VALUES (0, 'zero');"));
  for (int i = 1; i <= 5; ++i) {
    auto n = db.With(platform::sync::Background())
                 .Exec("INSERT INTO t (x, y) VALUES (?, ?)", {Param(int64_t{i}), Param("v")});
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
  }
  // A failed run (a duplicate key) leaves the statement usable for the next one.
  EXPECT_FALSE(db.With(platform::sync::Background())
                   .Exec("INSERT INTO t (x, y) VALUES (?, ?)", {Param(int64_t{3}), Param("v")}));
  EXPECT_TRUE(db.With(platform::sync::Background())
                  .Exec("INSERT INTO t (x, y) VALUES (?, ?)", {Param(int64_t{6}), Param("v")}));
  // A wrong argument count is refused every time, cached or not.
  EXPECT_FALSE(db.With(platform::sync::Background())
                   .Exec("INSERT INTO t (x, y) VALUES (?, ?)", {Param(int64_t{7})}));
  EXPECT_FALSE(db.With(platform::sync::Background())
                   .Exec("INSERT INTO t (x, y) VALUES (?, ?)", {Param(int64_t{7})}));

  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const char* kSelect = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  auto a = conn->Query(kSelect, {Param(int64_t{5})});
  ASSERT_TRUE(a) << a.error().Message();
  auto b = conn->Query(kSelect, {Param(int64_t{1})});
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(a->Next().value());
  ASSERT_TRUE(b->Next().value());
  EXPECT_EQ(a->Int64(0).value(), 5);
  EXPECT_EQ(b->Int64(0).value(), 1);
  a->Close();
  b->Close();
  for (int64_t from : {6, 2, 4}) {
    EXPECT_EQ(conn->QueryRow(kSelect, {Param(from)}).Int64(0).value(), from);
  }
}

// What SQLite itself lists of the connection's prepared statements (the sqlite_stmt table):
// each text but the listing's own, with how often it ran and whether it is still running.
struct Prepared {
  int64_t run = 0;
  bool busy = false;
};
std::map<std::string, std::vector<Prepared>> PreparedStatements(Conn& conn) {
  std::map<std::string, std::vector<Prepared>> out;
  const char* kList = "SELECT sql, run, busy FROM sqlite_stmt";
  auto rows = conn.Query(kList);
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows) return out;
  while (rows->Next().value_or(false)) {
    std::string sql = rows->Text(0).value();
    if (sql == kList) continue;
    out[sql].push_back({rows->Int64(1).value(), rows->Int64(2).value() != 0});
  }
  return out;
}

// A statement is compiled once per text and run again from then on, whether it is run by Exec,
// read to its end, abandoned after its first row or failed part-way; each later run starts from
// the beginning with its own arguments, and an abandoned one holds no lock in between.
TEST_F(SQLiteTest, ReusedStatementsStartAfreshEachRun) {
  Db db = Open("_pragma=busy_timeout(0)&_txlock=immediate", 0);
  ASSERT_TRUE(
      db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER PRIMARY KEY, y TEXT)"));
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const char* kInsert = "INSERT INTO t (x, y) VALUES (?, ?)";
  for (int64_t i = 1; i <= 6; ++i) ASSERT_TRUE(conn->Exec(kInsert, {i, "v" + std::to_string(i)}));
  // Row 4's y is not JSON, so reading past row 3 fails inside the statement.
  ASSERT_TRUE(conn->Exec("UPDATE t SET y = json_quote(y) WHERE x <> 4"));
  const char* kSelect = "SELECT x, json(y) FROM t WHERE x >= ? ORDER BY x";
  auto read = [&](int64_t from, size_t at_most) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> got;
    auto rows = DZ_TRY(conn->Query(kSelect, {from}));
    while (got.size() < at_most && DZ_TRY(rows.Next())) got.push_back(DZ_TRY(rows.Int64(0)));
    return got;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(read(5, 10).value(), (V{5, 6}));
  EXPECT_EQ(read(1, 1).value(), (V{1}));  // abandoned after its first row
  // The abandoned statement was reset: another connection can write the file at once.
  {
    auto other = Db::Open(Dialect::kSQLite, SQLiteURI(Path(), "_pragma=busy_timeout(0)"));
    ASSERT_TRUE(other);
    auto wrote =
        other->With(platform::sync::Background()).Exec("INSERT INTO t (x, y) VALUES (7, '\"v7\"')");
    EXPECT_TRUE(wrote) << wrote.error().Message();
    ASSERT_TRUE(other->Close());
  }
  EXPECT_FALSE(read(2, 10));  // fails on row 4
  EXPECT_EQ(read(5, 10).value(), (V{5, 6, 7}));
  EXPECT_EQ(read(6, 10).value(), (V{6, 7}));
  // A run that fails (a duplicate key) is not kept, and the next one succeeds.
  EXPECT_FALSE(conn->Exec(kInsert, {int64_t{3}, "again"}));
  EXPECT_EQ(conn->Exec(kInsert, {int64_t{8}, "\"v8\""}).value(), 1);
  EXPECT_EQ(conn->Exec(kInsert, {int64_t{9}, "\"v9\""}).value(), 1);

  auto prepared = PreparedStatements(*conn);
  ASSERT_EQ(prepared[kSelect].size(), 1u);
  EXPECT_FALSE(prepared[kSelect][0].busy);
  ASSERT_EQ(prepared[kInsert].size(), 1u);
  EXPECT_FALSE(prepared[kInsert][0].busy);
  // Prepared afresh after the failed insert, then run twice.
  EXPECT_EQ(prepared[kInsert][0].run, 2);
  EXPECT_EQ(conn->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 9);
}

// The connection keeps at most its bound of statements, dropping the one used longest ago.
TEST_F(SQLiteTest, StatementCacheDropsTheLeastRecentlyUsed) {
  Db db = Open("", 0);
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const size_t bound = detail::kSQLiteStatementCacheSize;
  auto text = SelectPlus;
  auto run = [&](size_t i) { RunSelectPlus(*conn, i); };
  for (size_t i = 0; i < bound; ++i) run(i);
  run(0);          // now the most recent; text 1 is the oldest
  run(bound);      // drops text 1
  run(bound + 1);  // drops text 2
  auto prepared = PreparedStatements(*conn);
  EXPECT_LE(prepared.size(), bound);
  EXPECT_TRUE(prepared.contains(text(0)));
  EXPECT_FALSE(prepared.contains(text(1)));
  EXPECT_FALSE(prepared.contains(text(2)));
  EXPECT_TRUE(prepared.contains(text(3)));
  EXPECT_TRUE(prepared.contains(text(bound + 1)));
  ASSERT_EQ(prepared[text(0)].size(), 1u);
  EXPECT_EQ(prepared[text(0)][0].run, 2);
  run(1);  // compiled again, and still right
}

// Statements of one text in use at once each compile their own and read their own rows; once
// they are all back exactly one of them is kept, whichever closed first, and runs from then on
// reuse it. A run that fails while another statement of its text is in use leaves that one to
// be kept.
TEST_F(SQLiteTest, StatementsOfOneTextInUseAtOnceLeaveOneKept) {
  Db db = Open("", 0);
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  for (int64_t i = 1; i <= 6; ++i) ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (?)", {i}));
  const char* kSelect = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  struct Case {
    const char* name;
    std::vector<int64_t> from;        // one open cursor each, in order
    std::vector<size_t> close_order;  // indexes into from
    bool failing_exec_meanwhile;      // an Exec of the text with a wrong argument count
  };
  const Case cases[] = {
      {"first closes first", {1, 4}, {0, 1}, false},
      {"last closes first", {1, 4}, {1, 0}, false},
      {"three, middle first", {2, 5, 3}, {1, 2, 0}, false},
      {"a failed run between", {1, 4}, {1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rows> open;
    for (int64_t from : c.from) {
      auto rows = conn->Query(kSelect, {from});
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_TRUE(rows->Next().value());
      open.push_back(std::move(*rows));
    }
    if (c.failing_exec_meanwhile) {
      EXPECT_FALSE(conn->Exec(kSelect, {int64_t{1}, int64_t{2}}));
    }
    // Each reads on from its own start.
    for (size_t i = 0; i < open.size(); ++i) {
      ASSERT_TRUE(open[i].Next().value());
      EXPECT_EQ(open[i].Int64(0).value(), c.from[i] + 1);
    }
    auto during = PreparedStatements(*conn);
    EXPECT_EQ(during[kSelect].size(), c.from.size());
    for (size_t i : c.close_order) open[i].Close();
    auto after = PreparedStatements(*conn);
    ASSERT_EQ(after[kSelect].size(), 1u);
    EXPECT_FALSE(after[kSelect][0].busy);
    const int64_t runs = after[kSelect][0].run;
    for (int64_t from : {3, 6}) {
      EXPECT_EQ(conn->QueryRow(kSelect, {from}).Int64(0).value(), from);
    }
    auto reused = PreparedStatements(*conn);
    ASSERT_EQ(reused[kSelect].size(), 1u);
    EXPECT_EQ(reused[kSelect][0].run, runs + 2);
  }
}

// A statement in use does not count against the bound and is not dropped for it: when it comes
// back it is kept, and the one given back longest ago goes instead.
TEST_F(SQLiteTest, StatementsInUseOutlastTheCacheBound) {
  Db db = Open("", 0);
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const size_t bound = detail::kSQLiteStatementCacheSize;
  auto text = SelectPlus;
  auto run = [&](size_t i) { RunSelectPlus(*conn, i); };
  const char* kHeld =
      "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 3) SELECT v FROM n";
  auto held = conn->Query(kHeld);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(held->Next().value());
  for (size_t i = 0; i < bound + 2; ++i) run(i);  // texts 0 and 1 dropped
  ASSERT_TRUE(held->Next().value());
  EXPECT_EQ(held->Int64(0).value(), 2);
  held->Close();  // kept; text 2 dropped
  auto prepared = PreparedStatements(*conn);
  EXPECT_EQ(prepared.size(), bound);
  EXPECT_TRUE(prepared.contains(kHeld));
  EXPECT_FALSE(prepared.contains(text(1)));
  EXPECT_FALSE(prepared.contains(text(2)));
  EXPECT_TRUE(prepared.contains(text(3)));
  EXPECT_TRUE(prepared.contains(text(bound + 1)));
  EXPECT_EQ(conn->QueryRow(kHeld).Int64(0).value(), 1);
  EXPECT_EQ(PreparedStatements(*conn)[kHeld].at(0).run, 2);
}

// Kept statements are told apart by their whole text and keep their column names: texts that
// share their length, their first and their last 64 bytes each run as themselves, and a statement
// first run by Exec names its columns when a query takes it up again.
TEST_F(SQLiteTest, KeptStatementsKeepTheirOwnTextsAndColumnNames) {
  Db db = Open("", 0);
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const std::string edge(64, 'x');
  auto text = [&](char middle) {
    return "SELECT length('" + edge + "') * 0 + ? + " + std::string(1, middle) + " AS v, '" + edge +
           "' AS pad_" + edge;
  };
  struct Case {
    char middle;
    int64_t want;
  };
  const Case cases[] = {{'1', 2}, {'2', 3}, {'7', 8}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Row row = conn->QueryRow(text(c.middle), {int64_t{1}});
      auto got = row.Int64(0);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.middle;
      EXPECT_EQ(row.Columns(), (std::vector<std::string>{"v", "pad_" + edge}));
    }
  }
  EXPECT_EQ(PreparedStatements(*conn).size(), std::size(cases));

  const char* kSelect = "SELECT 'text' AS label";
  ASSERT_TRUE(conn->Exec(kSelect));
  Row row = conn->QueryRow(kSelect);
  EXPECT_EQ(row.Columns(), (std::vector<std::string>{"label"}));
  auto number = row.Int64(0);
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().Message().find("\"label\""), std::string::npos)
      << number.error().Message();
}

// A text is its statement whatever memory holds it: one buffer rewritten in place with other
// texts of the same length, and one text in buffers of its own, each run as the text they hold
// at the time.
TEST_F(SQLiteTest, KeptStatementsAreFoundByTheirTextNotItsPlace) {
  Db db = Open("", 0);
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  std::string buffer = "SELECT ? + 1 AS v";
  const char* const place = buffer.data();
  struct Case {
    char digit;  // written over the "1"
    int64_t want;
  };
  const Case cases[] = {{'1', 11}, {'2', 12}, {'1', 11}, {'9', 19}, {'2', 12}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      buffer[11] = c.digit;
      ASSERT_EQ(buffer.data(), place);
      EXPECT_EQ(conn->QueryRow(buffer, {int64_t{10}}).Int64(0).value_or(-1), c.want) << buffer;
      const std::string copy = buffer;  // the same text elsewhere
      EXPECT_EQ(conn->QueryRow(copy, {int64_t{10}}).Int64(0).value_or(-1), c.want) << copy;
    }
  }
  auto prepared = PreparedStatements(*conn);
  EXPECT_EQ(prepared.size(), 3u);
  for (const auto& [sql, statements] : prepared) EXPECT_EQ(statements.size(), 1u) << sql;
}

// A kept statement follows schema changes, made on its own connection or on another one.
TEST_F(SQLiteTest, KeptStatementsFollowSchemaChanges) {
  Db db = Open("_pragma=busy_timeout(5000)", 0);
  ASSERT_TRUE(db.With(platform::sync::Background())
                  .Exec("CREATE TABLE t (x INTEGER, y TEXT); INSERT INTO t VALUES (1, 'one');"));
  const char* kRead = "SELECT y FROM t WHERE x = ?";
  EXPECT_EQ(db.With(platform::sync::Background()).QueryRow(kRead, {int64_t{1}}).Text(0).value(),
            "one");
  // The same columns in another order, and another table behind the same name.
  ASSERT_TRUE(db.With(platform::sync::Background())
                  .Exec("DROP TABLE t; CREATE TABLE t (y TEXT, z INTEGER, x INTEGER);"
                        "INSERT INTO t VALUES ('uno', 0, 1);"));
  EXPECT_EQ(db.With(platform::sync::Background()).QueryRow(kRead, {int64_t{1}}).Text(0).value(),
            "uno");
  auto other = Db::Open(Dialect::kSQLite, SQLiteURI(Path(), "_pragma=busy_timeout(5000)"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->With(platform::sync::Background())
                  .Exec("ALTER TABLE t RENAME TO old; CREATE TABLE t (x INTEGER, y TEXT);"
                        "INSERT INTO t VALUES (1, 'eins');"));
  ASSERT_TRUE(other->Close());
  EXPECT_EQ(db.With(platform::sync::Background()).QueryRow(kRead, {int64_t{1}}).Text(0).value(),
            "eins");
}

// A kept statement that SQLite compiles again after a schema change reads the columns it has
// then, by their new names: a query and a row see what a statement compiled afresh sees.
TEST_F(SQLiteTest, KeptStatementsReadTheColumnsOfTheirNewSchema) {
  struct Case {
    const char* name;
    const char* change;
    std::vector<std::string> columns;
    std::vector<int64_t> values;
  };
  const Case cases[] = {
      {"a column added",
       "ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 7",
       {"a", "b", "c"},
       {1, 2, 7}},
      {"a column renamed", "ALTER TABLE t RENAME COLUMN b TO renamed", {"a", "renamed"}, {1, 2}},
      {"a column dropped", "ALTER TABLE t DROP COLUMN b", {"a"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = Open("", 0);
    auto conn = db.Connection(platform::sync::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Exec("DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER, b INTEGER);"
                   "INSERT INTO t VALUES (1, 2);"));
    const char* kAll = "SELECT * FROM t";
    EXPECT_EQ(conn->QueryRow(kAll).Columns(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(conn->Exec(c.change));
    auto read = [&](const RowReader& r) {
      EXPECT_EQ(r.Columns(), c.columns);
      for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(r.Int64(i).value_or(-1), c.values[i]);
      EXPECT_FALSE(r.Int64(c.values.size()));
    };
    Row row = conn->QueryRow(kAll);
    ASSERT_TRUE(row.Err()) << row.Err().error().Message();
    read(row);
    auto rows = conn->Query(kAll);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_TRUE(rows->Next().value());
    read(*rows);
    rows->Close();
    auto view = conn->Query(kAll);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->NextView().value());
    EXPECT_EQ(view->View().size(), c.values.size());
    EXPECT_EQ(view->Columns(), c.columns);
  }
}

// Rows and rows of other shapes read one after another (and rows kept meanwhile) each hold
// exactly their own values: the value lists rows leave behind for reuse carry nothing over.
TEST_F(SQLiteTest, RowsHoldOnlyTheirOwnValuesWhateverWasReadBefore) {
  Db db = Open("", 0);
  auto conn = db.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const std::string long_text(300, 't');
  const std::string other_text = "a text longer than a short string's own room";
  auto text = [](std::string t) { return Value{Kind::kText, 0, 0, std::move(t)}; };
  auto blob = [](std::string b) { return Value{Kind::kBlob, 0, 0, std::move(b)}; };
  auto integer = [](int64_t n) { return Value{Kind::kInt64, n, 0, ""}; };
  const Value null;
  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::vector<Value> want;
  };
  const std::vector<Case> cases = {
      {"SELECT ? AS a, ? AS b, ? AS c",
       {long_text, nullptr, int64_t{5}},
       {text(long_text), null, integer(5)}},
      {"SELECT ? AS a, ? AS b, ? AS c",
       {int64_t{-1}, other_text, Param::Blob(std::string("\0b", 2))},
       {integer(-1), text(other_text), blob(std::string("\0b", 2))}},
      {"SELECT ? AS only", {nullptr}, {null}},
      {"SELECT ?, ?, ?, ?, ?",
       {"x", "", 2.5, nullptr, long_text},
       {text("x"), text(""), Value{Kind::kDouble, 0, 2.5, ""}, null, text(long_text)}},
      {"SELECT ? AS a, ? AS b, ? AS c", {nullptr, nullptr, nullptr}, {null, null, null}},
  };
  auto check = [](const RowReader& r, const Case& c) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto got = r.Get(i);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want[i]) << c.sql << " column " << i;
    }
    EXPECT_FALSE(r.Get(c.want.size())) << c.sql;
  };
  std::vector<Row> kept;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      Row row = conn->QueryRow(c.sql, std::span<const Param>(c.params));
      ASSERT_TRUE(row.Err()) << row.Err().error().Message();
      check(row, c);
      auto rows = conn->Query(c.sql, std::span<const Param>(c.params));
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_TRUE(rows->Next().value());
      check(*rows, c);
      EXPECT_FALSE(rows->Next().value());
      if (round == 0) kept.push_back(std::move(row));
    }
  }
  ASSERT_EQ(kept.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) check(kept[i], cases[i]);
  // A row that found nothing holds no values from before.
  Row none = conn->QueryRow("SELECT 1 WHERE 0");
  EXPECT_TRUE(errors::Is(none.Err().error(), kErrNoRows));
  EXPECT_FALSE(none.Get(0));
}

// Closing the database finalizes every statement its connections kept or still run: SQLite's
// memory goes back to what it was before the database was opened.
TEST_F(SQLiteTest, ClosingFinalizesKeptStatements) {
  auto cycle = [&](bool leave_open) {
    Db db = Open("_txlock=immediate", 1);
    ASSERT_TRUE(
        db.With(platform::sync::Background()).Exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)"));
    for (int64_t i = 0; i < 50; ++i) {
      ASSERT_TRUE(db.With(platform::sync::Background()).Exec("INSERT INTO t VALUES (?)", {i}));
      ASSERT_TRUE(db.With(platform::sync::Background())
                      .QueryRow("SELECT count(*) FROM t WHERE x <= " + std::to_string(i))
                      .Err());
    }
    std::optional<Rows> open;
    if (leave_open) {
      auto rows = db.With(platform::sync::Background()).Query("SELECT x FROM t");
      ASSERT_TRUE(rows);
      ASSERT_TRUE(rows->Next().value());
      open = std::move(*rows);
    }
    ASSERT_TRUE(db.Close());
  };
  cycle(false);  // SQLite's own one-time set-up
  const sqlite3_int64 before = sqlite3_memory_used();
  cycle(false);
  EXPECT_EQ(sqlite3_memory_used(), before);
  cycle(true);
  EXPECT_EQ(sqlite3_memory_used(), before);
}

// The daemon turns SQLite's memory statistics off before its first connection; once one has
// opened the call changes nothing, and the statistics the test above relies on go on counting.
TEST_F(SQLiteTest, MemoryStatisticsStayOnOnceAConnectionHasOpened) {
  Db db = Open("", 1);
  ASSERT_TRUE(db.Ping(platform::sync::Background()));
  EXPECT_FALSE(SkipSQLiteMemoryStatistics());
  const sqlite3_int64 before = sqlite3_memory_used();
  EXPECT_GT(before, 0);
  Db other = Open("", 1);
  ASSERT_TRUE(other.Ping(platform::sync::Background()));
  EXPECT_GT(sqlite3_memory_used(), before);
  ASSERT_TRUE(other.Close());
}

TEST_F(SQLiteTest, ReadersSeeCommittedDataInWALMode) {
  Db db = Open("_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_txlock=immediate");
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  auto snapshot = db.Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 0);

  auto write = db.Begin(platform::sync::Background());
  ASSERT_TRUE(write);
  ASSERT_TRUE(write->Exec("INSERT INTO t VALUES (1), (2)"));
  // A reader does not wait for the writer and does not see its uncommitted rows.
  EXPECT_EQ(
      db.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Int64(0).value(), 0);
  ASSERT_TRUE(write->Commit());

  EXPECT_EQ(
      db.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Int64(0).value(), 2);
  // The older read transaction keeps its snapshot until it ends.
  EXPECT_EQ(snapshot->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 0);
  ASSERT_TRUE(snapshot->Commit());
  auto later = db.Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 2);
}

TEST_F(SQLiteTest, AtMostFourReadersAndTheWriterStaysFree) {
  Db db = Open("_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_txlock=immediate");
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  std::vector<Tx> held;
  for (int i = 0; i < 4; ++i) {
    auto tx = db.Begin(platform::sync::Background(), {.read_only = true});
    ASSERT_TRUE(tx);
    held.push_back(std::move(*tx));
  }
  std::atomic<bool> fifth_began{false};
  std::thread fifth([&] {
    auto tx = db.Begin(platform::sync::Background(), {.read_only = true});
    EXPECT_TRUE(tx);
    fifth_began = true;
  });
  // Writes go to the writer, which no reader holds.
  EXPECT_EQ(db.With(platform::sync::Background()).Exec("INSERT INTO t VALUES (1)").value(), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fifth_began.load());
  ASSERT_TRUE(held.back().Commit());
  fifth.join();
  EXPECT_TRUE(fifth_began.load());
}

TEST_F(SQLiteTest, ReadOnlyOnTheWriterLiftsQueryOnlyAfterwards) {
  Db db = Open("_txlock=immediate", 0);
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
  auto ro = db.Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(ro->Commit());
  EXPECT_EQ(db.With(platform::sync::Background()).Exec("INSERT INTO t VALUES (2)").value(), 1);
  EXPECT_EQ(PragmaValue(testutil::Statements(db), "query_only"), 0);
  // The connection made query-only by a statement of its own (in any case) is seen as such by
  // the next read-only transaction, which leaves it so even after a refused write.
  ASSERT_TRUE(db.With(platform::sync::Background())
                  .Exec("SELECT 1; /* set */ -- below\n  pragma Query_Only = 1"));
  auto again = db.Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Exec("INSERT INTO t VALUES (3)"));
  ASSERT_TRUE(again->Commit());
  EXPECT_EQ(PragmaValue(testutil::Statements(db), "query_only"), 1);
  ASSERT_TRUE(db.With(platform::sync::Background()).Exec("PRAGMA query_only = 0"));
  EXPECT_EQ(db.With(platform::sync::Background()).Exec("INSERT INTO t VALUES (4)").value(), 1);
  // A connection that is query-only by its URI stays so.
  Db locked = Open("_pragma=query_only(1)", 0);
  auto tx = locked.Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(PragmaValue(testutil::Statements(locked), "query_only"), 1);
}

TEST_F(SQLiteTest, ReadOnlyOnTheWriterRefusesAKeptWriteAfterReads) {
  Db db = Open("_txlock=immediate", 0);
  auto on = db.With(platform::sync::Background());
  ASSERT_TRUE(on.Exec("CREATE TABLE t (x INTEGER)"));
  // The insert is prepared and kept by the connection before the read-only transaction.
  ASSERT_TRUE(on.Exec("INSERT INTO t VALUES (?)", {1}));
  for (int round = 0; round < 2; ++round) {
    auto ro = db.Begin(platform::sync::Background(), {.read_only = true});
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 1);
    auto refused = ro->Exec("INSERT INTO t VALUES (?)", {2});
    ASSERT_FALSE(refused);
    const auto* driver = errors::As<DriverError>(refused.error());
    ASSERT_NE(driver, nullptr) << refused.error().Message();
    EXPECT_EQ(driver->sqlite_code & 0xff, SQLITE_READONLY) << refused.error().Message();
    EXPECT_EQ(ro->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 1);
    ASSERT_TRUE(ro->Commit());
  }
  EXPECT_EQ(on.Exec("INSERT INTO t VALUES (?)", {3}).value(), 1);
  EXPECT_EQ(on.QueryRow("SELECT count(*) FROM t").Int64(0).value(), 2);
}

TEST_F(SQLiteTest, ReadOnlyURIRefusesWrites) {
  {
    Db rw = Open("");
    ASSERT_TRUE(rw.With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
    (void)rw.Close();
  }
  Db ro = Open("mode=ro&_pragma=busy_timeout(5000)");
  EXPECT_EQ(
      ro.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Int64(0).value(), 0);
  auto n = ro.With(platform::sync::Background()).Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(n);
  EXPECT_EQ(errors::As<DriverError>(n.error())->sqlite_code & 0xff, SQLITE_READONLY);
}

TEST_F(SQLiteTest, OpenFailureCarriesTheDriverCode) {
  auto db = Db::Open(Dialect::kSQLite, SQLiteURI(dir_.Join("missing/dir/x.db"), ""));
  ASSERT_TRUE(db);  // nothing is opened yet
  auto ping = db->Ping(platform::sync::Background());
  ASSERT_FALSE(ping);
  const auto* d = errors::As<DriverError>(ping.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sqlite_code & 0xff, SQLITE_CANTOPEN);
}

TEST_F(SQLiteTest, TheSQLiteToolReadsWhatWasBound) {
  Db db = Open(kSQLiteParams);
  ASSERT_TRUE(db.With(platform::sync::Background())
                  .Exec("CREATE TABLE k (i INTEGER, d REAL, s TEXT, b BLOB, j TEXT, n TEXT)"));
  ASSERT_TRUE(
      db.With(platform::sync::Background())
          .Exec("INSERT INTO k VALUES (?, ?, ?, ?, ?, ?)",
                {-9007199254740993LL, 0.1, "\xc3\xa9", Param::Blob(std::string("\0\xff", 2)),
                 Param::JSON("{\"a\":1}"), nullptr}));
  (void)db.Close();
  auto out = RunCommand({"sqlite3", "-readonly", Path(),
                         "SELECT typeof(i), i, typeof(d), d = 0.1, typeof(s), hex(s), typeof(b), "
                         "hex(b), typeof(j), j ->> '$.a', typeof(n) FROM k"});
  ASSERT_TRUE(out) << "sqlite3 failed";
  EXPECT_EQ(*out, "integer|-9007199254740993|real|1|text|C3A9|blob|00FF|text|1|null\n");
}

}  // namespace
}  // namespace darovidiz::platform::sql
