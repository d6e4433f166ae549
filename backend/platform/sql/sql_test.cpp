// The cases every dialect must pass, run on a SQLite file and on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "platform/sql/dialect_fixture.h"
#include "platform/sql/sql.h"

namespace darovidiz::platform::sql {
namespace {

using SQLTest = DialectTest;

// A table with one column of each kind the layer binds.
void MakeKinds(Db& db, bool sqlite) {
  // PostgreSQL gets BIGINT because its INTEGER has 32 bits and could not hold the int64 limits the
  // cases bind. It gets JSON rather than JSONB because JSON keeps the text as it was written, so a
  // test can compare it byte for byte with what it sent.
  auto done = db.With(platform::sync::Background())
                  .Exec(sqlite ? "CREATE TABLE kinds (id INTEGER PRIMARY KEY, i INTEGER, d REAL, "
                                 "s TEXT, b BLOB, j TEXT, n TEXT)"
                               : "CREATE TABLE kinds (id BIGINT PRIMARY KEY, i BIGINT, d DOUBLE "
                                 "PRECISION, s TEXT, b BYTEA, j JSON, n TEXT)");
  // A fatal assertion only leaves this helper, not the test that called it, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(done) << done.error().Message();
}

// One row of the kinds table (n is always NULL).
struct KindsRow {
  int64_t i;
  double d;
  std::string s;
  // Raw bytes, which may hold NULs; bound through Param::Blob, since a plain std::string would
  // bind as text.
  std::string b;
  std::string j;
};

// Inserts the rows under the ids 0, 1, ... in order, each as one changed row.
void InsertKinds(Db& db, Dialect dialect, std::span<const KindsRow> rows) {
  for (size_t k = 0; k < rows.size(); ++k) {
    const KindsRow& c = rows[k];
    // The cast is needed because Param takes no unsigned 64-bit integers, which is what size_t is
    // on 64-bit platforms. The bare nullptr picks Param's NULL constructor.
    auto n = db.With(platform::sync::Background())
                 .Exec(Rebind(dialect,
                              "INSERT INTO kinds (id, i, d, s, b, j, n) VALUES (?, ?, ?, ?, ?, "
                              "?, ?)"),
                       {static_cast<int64_t>(k), c.i, c.d, c.s, Param::Blob(c.b), Param::JSON(c.j),
                        nullptr});
    ASSERT_TRUE(n) << k << ": " << n.error().Message();
    EXPECT_EQ(*n, 1);
  }
}

TEST_P(SQLTest, EveryParameterKindRoundTrips) {
  ASSERT_NO_FATAL_FAILURE(MakeKinds(db_, sqlite()));
  using Case = KindsRow;
  // The values sit where a lossy path would show: both int64 limits, the lowest finite double and
  // the smallest positive one, text that looks like placeholders and a comment, and blobs with
  // NULs. The four-byte blob passes its length because a plain literal would end at the leading
  // NUL. The blob "\\x41" is four characters that PostgreSQL's text format would read as the
  // single byte "A", so it survives only if sent as binary.
  const Case cases[] = {
      {0, 0.0, "", std::string(), "{}"},
      {std::numeric_limits<int64_t>::max(), 0.1, "h\xc3\xa9llo \xe2\x9c\x93 'quoted' \"x\"",
       std::string("\x00\x01\xff\x7f", 4), R"({"a":[1,2.5,"\u00e9"],"b":null})"},
      {std::numeric_limits<int64_t>::min(), -1.7976931348623157e308, "?$1 -- not a comment",
       std::string(1000, '\0'), "[true,false]"},
      {-1, 5e-324, "line\nbreak\ttab", "\\x41", "\"text\""},
  };
  ASSERT_NO_FATAL_FAILURE(InsertKinds(db_, GetParam(), cases));
  auto rows = db_.With(platform::sync::Background())
                  .Query("SELECT id, i, d, s, b, j, n FROM kinds ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "i", "d", "s", "b", "j", "n"}));
  // Declared outside the loop because its final value is the number of rows read, which is checked
  // after the end.
  size_t k = 0;
  for (;; ++k) {
    auto next = rows->Next();
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    // Guards the index below: a surplus row ends the test instead of reading past the array.
    ASSERT_LT(k, std::size(cases));
    const Case& c = cases[k];
    // The kind is checked apart from the value because the typed reads convert: Int64 would also
    // accept a column that came back as decimal text.
    EXPECT_EQ(rows->KindOf(1).value(), Kind::kInt64);
    EXPECT_EQ(rows->Int64(1).value(), c.i) << k;
    EXPECT_EQ(rows->KindOf(2).value(), Kind::kDouble);
    EXPECT_EQ(rows->Double(2).value(), c.d) << k;
    EXPECT_EQ(rows->KindOf(3).value(), Kind::kText);
    EXPECT_EQ(rows->Text(3).value(), c.s) << k;
    EXPECT_EQ(rows->KindOf(4).value(), Kind::kBlob);
    EXPECT_EQ(rows->Blob(4).value(), c.b) << k;
    EXPECT_EQ(rows->Text(5).value(), c.j) << k;
    EXPECT_TRUE(rows->IsNull(6).value());
    EXPECT_EQ(rows->OptionalText(6).value(), std::nullopt);
  }
  EXPECT_EQ(k, std::size(cases));
}

// A row read in place gives what the copying read gives, column for column, and its bytes hold
// until the next row is read.
TEST_P(SQLTest, RowViewsHoldWhatTheCopyingReadGives) {
  ASSERT_NO_FATAL_FAILURE(MakeKinds(db_, sqlite()));
  const KindsRow cases[] = {
      {0, 0.0, "", std::string(), "{}"},
      {std::numeric_limits<int64_t>::min(), -2.5, "h\xc3\xa9llo 'q'", std::string("\x00\xff", 2),
       R"({"a":[1,2.5]})"},
      {7, 5e-324, std::string(3000, 's'), std::string(1000, '\0'), "[true]"},
  };
  ASSERT_NO_FATAL_FAILURE(InsertKinds(db_, GetParam(), cases));
  // The extra columns reach conversions the table does not. On PostgreSQL the NUMERIC arrives as
  // the text "1.25" and the boolean as an integer, 0, 0 and 1 for the three rows; on SQLite 1.25
  // arrives as a double.
  const std::string query =
      sqlite() ? "SELECT id, i, d, s, b, j, n, 1.25 FROM kinds ORDER BY id"
               : "SELECT id, i, d, s, b, j, n, CAST(1.25 AS NUMERIC), i > 0 FROM kinds ORDER BY id";
  // Filled by the copying read and used as the reference for the in-place read. The block closes
  // its Rows, and so returns their connection, before the transaction begins.
  std::vector<std::vector<Value>> copied;
  {
    auto rows = db_.With(platform::sync::Background()).Query(query);
    ASSERT_TRUE(rows) << rows.error().Message();
    // A failed read ends this loop just as the last row does; the size check after the block tells
    // the two apart.
    while (rows->Next().value_or(false)) {
      std::vector<Value>& row = copied.emplace_back();
      for (size_t i = 0; i < rows->Columns().size(); ++i) row.push_back(rows->Get(i).value());
    }
  }
  ASSERT_EQ(copied.size(), std::size(cases));
  auto tx = db_.Begin(platform::sync::Background());
  ASSERT_TRUE(tx) << tx.error().Message();
  auto rows = tx->Query(query);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Holds views, not text: the bytes still point into the driver's storage, so comparing them
  // later tests that storage and not a copy.
  std::vector<ValueView> before;
  for (size_t k = 0; k < copied.size(); ++k) {
    SCOPED_TRACE(k);
    // Must come before NextView, which ends the validity of these views. For k = 1 it compares row
    // 0's views with copied[0].
    if (k > 0) {
      // The previous row's views still hold until this row is read.
      for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(before[i].Is(copied[k - 1][i])) << i;
    }
    auto next = rows->NextView();
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_TRUE(*next);
    const std::span<const ValueView> view = rows->View();
    ASSERT_EQ(view.size(), copied[k].size());
    for (size_t i = 0; i < view.size(); ++i) {
      EXPECT_TRUE(view[i].Is(copied[k][i])) << i;
      EXPECT_EQ(view[i].Copy(), copied[k][i]) << i;
    }
    before.assign(view.begin(), view.end());
    // Text and blob bytes read in place; numbers and NULL fail as Text fails on NULL.
    EXPECT_EQ(rows->ViewBytes(3).value(), cases[k].s);
    EXPECT_EQ(rows->ViewBytes(4).value(), cases[k].b);
    EXPECT_EQ(rows->ViewBytes(6).error().Message(),
              R"(sql: column 6 ("n"): cannot read NULL as text)");
    EXPECT_EQ(rows->ViewBytes(1).error().Message(),
              R"(sql: column 1 ("i"): cannot read integer as text)");
    // One past the last column: an index out of range is an error, not an out-of-bounds access.
    EXPECT_FALSE(rows->ViewBytes(view.size()));
    // The typed reads see no current row.
    EXPECT_EQ(rows->Text(3).error().Message(), "sql: no current row");
  }
  // Reaching the end is a successful result holding false, and it leaves no row behind, so View is
  // empty and ViewBytes reports no current row.
  auto end = rows->NextView();
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(*end);
  EXPECT_TRUE(rows->View().empty());
  EXPECT_EQ(rows->ViewBytes(0).error().Message(), "sql: no current row");
  // Rows that the transaction's end closed read nothing more.
  auto again = tx->Query(query);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->NextView().value_or(false));
  ASSERT_TRUE(tx->Commit());
  // This tests the Result itself, not the bool in it: a cursor closed by the commit gives an
  // error, where a finished one would give false.
  EXPECT_FALSE(again->NextView());
  EXPECT_TRUE(again->View().empty());
}

TEST_P(SQLTest, JSONParameterIsReadAsJSONByTheServer) {
  // Array indexes count from zero in both dialects, so element 1 of [1,42] is 42. In PostgreSQL
  // ->> gives text, hence the cast to bigint.
  auto row = db_.With(platform::sync::Background())
                 .QueryRow(Q(sqlite() ? "SELECT json_extract(?, '$.a[1]')"
                                      : "SELECT (CAST(? AS JSON)->'a'->>1)::bigint"),
                           {Param::JSON(R"({"a":[1,42]})")});
  ASSERT_TRUE(row.Err()) << row.Err().error().Message();
  EXPECT_EQ(row.Int64(0).value(), 42);
}

TEST_P(SQLTest, ExecCountsChangedRows) {
  MustExec("CREATE TABLE c (id INTEGER PRIMARY KEY, v INTEGER)");
  struct Step {
    const char* statement;
    int64_t changed;
  };
  // The steps build on each other and must stay in order. After the insert, only 20 and 30 exceed
  // 15, so the update changes 2 rows and leaves 10, 21 and 31, none of them above 1000. The SELECT
  // differs by dialect because PostgreSQL's command tag counts the selected rows, while SQLite
  // changes none.
  const Step steps[] = {
      {"INSERT INTO c (id, v) VALUES (1, 10), (2, 20), (3, 30)", 3},
      {"UPDATE c SET v = v + 1 WHERE v > 15", 2},
      // A statement that changes no rows must not report the previous statement's count.
      {"CREATE TABLE other (x INTEGER)", 0},
      {"UPDATE c SET v = 0 WHERE v > 1000", 0},
      {"SELECT v FROM c", sqlite() ? 0 : 3},
      {"DELETE FROM c", 3},
  };
  for (const Step& s : steps) {
    auto n = db_.With(platform::sync::Background()).Exec(s.statement);
    ASSERT_TRUE(n) << s.statement << ": " << n.error().Message();
    EXPECT_EQ(*n, s.changed) << s.statement;
  }
}

TEST_P(SQLTest, QueryRowTellsNoRowFromErrors) {
  MustExec("CREATE TABLE r (id INTEGER PRIMARY KEY, v TEXT)");
  MustExec("INSERT INTO r (id, v) VALUES (1, 'one')");

  // QueryRow returns a Row and not a Result, so a missing row shows only through Err or a read. Id
  // 2 was not inserted.
  Row none =
      db_.With(platform::sync::Background()).QueryRow(Q("SELECT v FROM r WHERE id = ?"), {2});
  ASSERT_FALSE(none.Err());
  EXPECT_TRUE(errors::Is(none.Err().error(), kErrNoRows));
  auto read = none.Text(0);
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), kErrNoRows));

  // A failed statement must not look like an empty result: its error carries the driver's detail
  // and is not kErrNoRows.
  Row bad = db_.With(platform::sync::Background()).QueryRow("SELECT v FROM no_such_table");
  ASSERT_FALSE(bad.Err());
  EXPECT_FALSE(errors::Is(bad.Err().error(), kErrNoRows));
  EXPECT_NE(errors::As<DriverError>(bad.Err().error()), nullptr);

  Row one =
      db_.With(platform::sync::Background()).QueryRow(Q("SELECT id, v FROM r WHERE id = ?"), {1});
  int64_t id = 0;
  std::string v;
  ASSERT_TRUE(one.Scan(&id, &v));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(v, "one");
}

TEST_P(SQLTest, UniqueViolationIsRecognisedByItsCode) {
  // The constraint is named so that the name PostgreSQL reports can be checked at the end.
  MustExec(
      "CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT NOT NULL, CONSTRAINT uq_u_k UNIQUE (k))");
  MustExec("INSERT INTO u (id, k) VALUES (1, 'a')");
  struct Case {
    const char* name;
    const char* statement;
    bool unique;
  };
  // Each row breaks one rule alone: id 1 is taken but 'b' is free, then id 2 is free but 'a' is
  // taken. Every statement fails, so the table stays the same from case to case.
  const Case cases[] = {
      {"primary key", "INSERT INTO u (id, k) VALUES (1, 'b')", true},
      {"unique constraint", "INSERT INTO u (id, k) VALUES (2, 'a')", true},
      {"not null", "INSERT INTO u (id, k) VALUES (3, NULL)", false},
      {"syntax", "INSERT INTO u (id, k) VALUES (", false},
  };
  for (const Case& c : cases) {
    auto n = db_.With(platform::sync::Background()).Exec(c.statement);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(IsUniqueViolation(n.error()), c.unique) << c.name << ": " << n.error().Message();
    EXPECT_FALSE(IsSerializationFailure(n.error())) << c.name;
    const auto* d = errors::As<DriverError>(n.error());
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->dialect, GetParam());
  }
  // The typed detail survives wrapping.
  auto n = db_.With(platform::sync::Background()).Exec("INSERT INTO u (id, k) VALUES (9, 'a')");
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsUniqueViolation(errors::Wrap(n.error(), "store: insert")));
  if (!sqlite()) {
    EXPECT_EQ(errors::As<DriverError>(n.error())->constraint, "uq_u_k");
  }
}

TEST_P(SQLTest, RollbackLeavesNothing) {
  MustExec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  {
    auto tx = db_.Begin(platform::sync::Background());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t (id) VALUES (1), (2)"));
    // Read through the transaction itself, which sees its own two uncommitted rows.
    EXPECT_EQ(tx->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 2);
    ASSERT_TRUE(tx->Rollback());
    // After the rollback, both a statement and a commit give kErrTxDone, so a finished Tx cannot
    // run work on the connection it used.
    EXPECT_TRUE(errors::Is(tx->Exec("INSERT INTO t (id) VALUES (3)").error(), kErrTxDone));
    EXPECT_TRUE(errors::Is(tx->Commit().error(), kErrTxDone));
  }
  EXPECT_EQ(Count("t"), 0);
  {
    auto tx = db_.Begin(platform::sync::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (id) VALUES (4)"));
    // Dropped without commit.
  }
  EXPECT_EQ(Count("t"), 0);
  {
    auto tx = db_.Begin(platform::sync::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (id) VALUES (5)"));
    ASSERT_TRUE(tx->Commit());
  }
  // The one row is id 5; ids 1, 2 and 4 went with their rollbacks.
  EXPECT_EQ(Count("t"), 1);
}

TEST_P(SQLTest, ReadOnlyTransactionRefusesWrites) {
  MustExec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  {
    // The isolation level matters on PostgreSQL only; SQLite ignores it.
    auto tx = db_.Begin(platform::sync::Background(),
                        {.isolation = Isolation::kRepeatableRead, .read_only = true});
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(tx->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 0);
    auto n = tx->Exec("INSERT INTO t (id) VALUES (1)");
    ASSERT_FALSE(n);
    // The refusal comes from the database itself, as the driver's detail shows.
    EXPECT_NE(errors::As<DriverError>(n.error()), nullptr) << n.error().Message();
    (void)tx->Rollback();
  }
  // The connections refuse nothing afterwards.
  for (int i = 0; i < 6; ++i) {
    // On SQLite a read-only transaction turns on query_only for its connection. Were that not
    // undone when the transaction ended, a later insert on the same connection would fail here.
    auto tx = db_.Begin(platform::sync::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Q("INSERT INTO t (id) VALUES (?)"), {i})) << i;
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Count("t"), 6);
}

TEST_P(SQLTest, RowsOfATransactionCloseWithIt) {
  MustExec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  MustExec("INSERT INTO t (id) VALUES (1), (2), (3)");
  auto tx = db_.Begin(platform::sync::Background());
  ASSERT_TRUE(tx);
  auto rows = tx->Query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  // Reads one of three rows, so the cursor is still open when the commit comes.
  ASSERT_TRUE(rows->Next().value());
  ASSERT_TRUE(tx->Commit());
  // The read must fail, not report a quiet end: two rows were left unread, and a caller could take
  // false for a complete result.
  EXPECT_FALSE(rows->Next());
  // The rows do not keep the connection from the next transaction.
  auto next = std::async(std::launch::async,
                         [&] { return db_.Begin(platform::sync::Background()).has_value(); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(Count("t"), 3);

  // Rows of a dedicated connection close when it goes back.
  auto conn = db_.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  auto conn_rows = conn->Query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(conn_rows);
  conn->Close();
  EXPECT_FALSE(conn_rows->Next());
  // On SQLite this insert needs the writer, the very connection the Conn held, so it shows that
  // Close gave it back although conn_rows still exists.
  EXPECT_TRUE(db_.With(platform::sync::Background()).Exec("INSERT INTO t (id) VALUES (4)"));
}

TEST_P(SQLTest, StatementListsRunOnlyWithoutParameters) {
  MustExec("CREATE TABLE a (x INTEGER); CREATE TABLE b (x INTEGER); INSERT INTO a VALUES (1)");
  EXPECT_EQ(Count("a"), 1);
  EXPECT_EQ(Count("b"), 0);
  // The whole list is refused before any of it runs: had the first statement run, table a would
  // hold 2 rows.
  auto n = db_.With(platform::sync::Background())
               .Exec(Q("INSERT INTO a VALUES (?); INSERT INTO b VALUES (2)"), {7});
  EXPECT_FALSE(n);
  EXPECT_EQ(Count("a"), 1);
  EXPECT_EQ(Count("b"), 0);
  // A query is exactly one statement.
  EXPECT_FALSE(db_.With(platform::sync::Background()).Query("SELECT 1; SELECT 2"));
  // The argument count must match.
  EXPECT_FALSE(db_.With(platform::sync::Background()).Exec(Q("INSERT INTO a VALUES (?)"), {1, 2}));
  EXPECT_FALSE(db_.With(platform::sync::Background()).Exec(Q("INSERT INTO a VALUES (?)")));
  EXPECT_EQ(Count("a"), 1);
}

TEST_P(SQLTest, TypedReadsConvertOnlyWhereMeaningIsClear) {
  auto row =
      db_.With(platform::sync::Background())
          .QueryRow(
              "SELECT 42 AS i, '17' AS t, 'x' AS w, NULL AS n, 2.5 AS d, CAST(3.0 AS REAL) AS e");
  ASSERT_TRUE(row.Err()) << row.Err().error().Message();
  EXPECT_EQ(row.Text(0).value(), "42");
  EXPECT_EQ(row.Double(0).value(), 42.0);
  // Decimal text reads as an integer, while 'x' in the next column has no such reading and fails.
  EXPECT_EQ(row.Int64(1).value(), 17);
  EXPECT_FALSE(row.Int64(2));
  EXPECT_FALSE(row.Int64(3));
  EXPECT_FALSE(row.Text(3));
  EXPECT_EQ(row.OptionalInt64(3).value(), std::nullopt);
  // PostgreSQL types the bare 2.5 as numeric and delivers it as text, so there this read also
  // covers text to double.
  EXPECT_EQ(row.Double(4).value(), 2.5);
  EXPECT_FALSE(row.Int64(4));
  // A double reads as an integer when it is whole: 3.0 gives 3, whereas 2.5 above is refused
  // rather than rounded.
  EXPECT_EQ(row.Int64(5).value(), 3);
  EXPECT_FALSE(row.Int64(6));  // out of range
  int64_t i = 0;
  // Starts with a value so that the scan is seen to clear it on NULL.
  std::optional<int64_t> n = 5;
  Value v;
  // Targets take columns in order, so v receives '17' and then 'x', and keeps the latter.
  ASSERT_TRUE(row.Scan(&i, &v, &v, &n));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(n, std::nullopt);
  EXPECT_EQ(v.kind, Kind::kText);
  EXPECT_EQ(v.bytes, "x");
  std::string s;
  EXPECT_FALSE(row.Scan(&i, &s, &s, &s));  // NULL into a text
}

TEST_P(SQLTest, ClosedDbRefusesWork) {
  // Connections open on first use, so the ping gives Close a real connection to close.
  ASSERT_TRUE(db_.Ping(platform::sync::Background()));
  // Copies share one pool, so closing through db_ must be seen through the copy too.
  Db copy = db_;
  ASSERT_TRUE(copy.SameAs(db_));
  ASSERT_TRUE(db_.Close());
  ASSERT_TRUE(db_.Close());
  EXPECT_TRUE(
      errors::Is(copy.With(platform::sync::Background()).Exec("SELECT 1").error(), kErrClosed));
  EXPECT_TRUE(errors::Is(copy.Begin(platform::sync::Background()).error(), kErrClosed));
  EXPECT_TRUE(errors::Is(copy.Ping(platform::sync::Background()).error(), kErrClosed));
  EXPECT_TRUE(
      errors::Is(Db().With(platform::sync::Background()).Exec("SELECT 1").error(), kErrClosed));
}

TEST_P(SQLTest, DedicatedConnectionKeepsItsSessionState) {
  auto conn = db_.Connection(platform::sync::Background());
  ASSERT_TRUE(conn) << conn.error().Message();
  // A temporary table exists only on the connection that made it, so the later statements find it
  // only if they run on that same connection.
  ASSERT_TRUE(conn->Exec("CREATE TEMPORARY TABLE scratch (x INTEGER)"));
  ASSERT_TRUE(conn->Exec("INSERT INTO scratch VALUES (1)"));
  {
    auto tx = conn->Begin();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(conn->Begin());  // one transaction at a time
    ASSERT_TRUE(tx->Exec("INSERT INTO scratch VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
  }
  // Counts one row inserted outside the transaction and one committed inside it.
  EXPECT_EQ(conn->QueryRow("SELECT count(*) FROM scratch").Int64(0).value(), 2);
  conn->Close();
  EXPECT_FALSE(conn->Exec("SELECT 1"));
}

TEST_P(SQLTest, PoolServesManyThreads) {
  MustExec("CREATE TABLE m (id INTEGER PRIMARY KEY, w INTEGER)");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = db_.Begin(platform::sync::Background());
        // Ids are split by thread so that inserts never collide: thread 0 uses 0 to 24, thread 1
        // uses 25 to 49. The conditions short-circuit, so a failed step skips those after it and
        // counts as one failure.
        if (!tx || !tx->Exec(Q("INSERT INTO m (id, w) VALUES (?, ?)"), {w * kEach + i, w}) ||
            !tx->Commit()) {
          ++failures;
        }
        auto seen = db_.With(platform::sync::Background())
                        .QueryRow(Q("SELECT count(*) FROM m WHERE w = ?"), {w})
                        .Int64(0);
        // The filter on w leaves out the other threads' rows, so the count is exact despite them:
        // after its commit in round i = 0 a thread sees 1 row. A smaller number would mean that a
        // read missed a commit already made.
        if (!seen || *seen != i + 1) ++failures;
      }
    });
  }
  // All threads must be joined before the totals are read, since they use the locals of this test
  // by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("m"), kThreads * kEach);
}

// Runs every test of the suite once per dialect; the dialect is what GetParam returns inside a
// test.
INSTANTIATE_TEST_SUITE_P(Dialects, SQLTest, testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         DialectLabel);

}  // namespace
}  // namespace darovidiz::platform::sql
