// PostgreSQL only: isolation and access mode, advisory locks, serialization failures, COPY and
// connection strings.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "platform/sql/dialect_fixture.h"
#include "platform/sql/sql.h"

namespace darovidiz::platform::sql {
namespace {

Value IntValue(int64_t n) {
  Value v;
  v.kind = Kind::kInt64;
  v.int64 = n;
  return v;
}
Value RealValue(double d) {
  Value v;
  v.kind = Kind::kDouble;
  v.real = d;
  return v;
}
Value BytesValue(Kind kind, std::string bytes) {
  Value v;
  v.kind = kind;
  v.bytes = std::move(bytes);
  return v;
}

class PostgresTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string url = testutil::PostgresURL();
    if (url.empty()) return;
    auto schema = testutil::PostgresSchema::Create(url);
    ASSERT_TRUE(schema) << schema.error().Message();
    schema_.emplace(std::move(*schema));
    auto db = Db::Open(Dialect::kPostgreSQL, schema_->url());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override { (void)db_.Close(); }

  void MustExec(std::string_view statement) {
    auto done = db_.With(platform::sync::Background()).Exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }

  std::optional<testutil::PostgresSchema> schema_;
  Db db_;
};

TEST_F(PostgresTest, TransactionOptionsReachTheServer) {
  struct Case {
    TxOptions options;
    const char* isolation;
    const char* read_only;
  };
  const Case cases[] = {
      {{}, "read committed", "off"},
      {{.isolation = Isolation::kRepeatableRead, .read_only = true}, "repeatable read", "on"},
      {{.isolation = Isolation::kSerializable}, "serializable", "off"},
      {{.isolation = Isolation::kReadCommitted, .read_only = true}, "read committed", "on"},
  };
  for (const Case& c : cases) {
    auto tx = db_.Begin(platform::sync::Background(), c.options);
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(tx->QueryRow("SHOW transaction_isolation").Text(0).value(), c.isolation);
    EXPECT_EQ(tx->QueryRow("SHOW transaction_read_only").Text(0).value(), c.read_only);
    ASSERT_TRUE(tx->Commit());
  }
}

TEST_F(PostgresTest, SessionAdvisoryLockStaysWithItsConnection) {
  // Keys of this test alone: other tests (the migrations among them) lock their own keys on the
  // same server at the same time.
  std::random_device random;
  const int64_t key = (int64_t{random()} << 32) | random();
  const int64_t xact_key = key ^ 1;
  auto first = db_.Connection(platform::sync::Background());
  auto second = db_.Connection(platform::sync::Background());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Exec("SELECT pg_advisory_lock($1)", {key}));
  EXPECT_EQ(second->QueryRow("SELECT pg_try_advisory_lock($1)", {key}).Int64(0).value(), 0);
  ASSERT_TRUE(first->Exec("SELECT pg_advisory_unlock($1)", {key}));
  EXPECT_EQ(second->QueryRow("SELECT pg_try_advisory_lock($1)", {key}).Int64(0).value(), 1);
  ASSERT_TRUE(second->Exec("SELECT pg_advisory_unlock($1)", {key}));
  // A transaction-scoped lock ends with its transaction.
  {
    auto tx = first->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("SELECT pg_advisory_xact_lock($1)", {xact_key}));
    EXPECT_EQ(second->QueryRow("SELECT pg_try_advisory_xact_lock($1)", {xact_key}).Int64(0).value(),
              0);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(second->QueryRow("SELECT pg_try_advisory_xact_lock($1)", {xact_key}).Int64(0).value(),
            1);
}

// Waits (by asking the server) until some backend waits for the advisory lock of key.
void AwaitLockWaiter(Db& db, int64_t key) {
  const std::string statement =
      "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND NOT granted "
      "AND ((classid::bigint << 32) | objid::bigint) = $1";
  for (;;) {
    auto waiting = db.With(sync::Background()).QueryRow(statement, {key}).Int64(0);
    ASSERT_TRUE(waiting) << waiting.error().Message();
    if (*waiting > 0) return;
    std::this_thread::yield();
  }
}

TEST_F(PostgresTest, AStatementWaitingForALockEndsWithItsContext) {
  if (!schema_) GTEST_SKIP() << "no PostgreSQL server";
  std::random_device random;
  const int64_t key = ((int64_t{random()} << 32) | random()) & 0x7fffffffffffffffLL;
  const sync::Context background = sync::Background();
  auto holder = db_.Connection(background);
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_lock($1)", {key}));

  // One case a Tx, one a Conn, one the pool's own statement: each waits behind the holder.
  for (int way = 0; way < 3; ++way) {
    auto [ctx, cancel] = sync::WithCancel(background);
    Result<int64_t> waited = 0;
    std::thread waiter([&, ctx = ctx] {
      if (way == 0) {
        auto tx = db_.Begin(ctx);
        if (!tx) {
          waited = errors::Fail(tx.error());
          return;
        }
        waited = tx->Exec("SELECT pg_advisory_lock($1)", {key});
      } else if (way == 1) {
        auto conn = db_.Connection(ctx);
        if (!conn) {
          waited = errors::Fail(conn.error());
          return;
        }
        waited = conn->Exec("SELECT pg_advisory_lock($1)", {key});
      } else {
        waited = db_.With(ctx).Exec("SELECT pg_advisory_lock($1)", {key});
      }
    });
    AwaitLockWaiter(db_, key);
    cancel();
    waiter.join();
    ASSERT_FALSE(waited) << way;
    EXPECT_TRUE(errors::Is(waited.error(), sync::kErrCanceled)) << waited.error().Message();
  }
  // The connections that waited are fit for use again, and the holder still holds the lock.
  auto again = db_.With(background).QueryRow("SELECT pg_try_advisory_lock($1)", {key}).Int64(0);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0);
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_unlock($1)", {key}));
}

TEST_F(PostgresTest, AnEndedContextRunsNoStatement) {
  if (!schema_) GTEST_SKIP() << "no PostgreSQL server";
  const sync::Context background = sync::Background();
  auto conn = db_.Connection(background);
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = sync::WithCancel(background);
  cancel();
  auto refused = conn->Under(ctx).Exec("CREATE TABLE never (id BIGINT)");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sync::kErrCanceled));
  auto exists = conn->Under(background).QueryRow("SELECT to_regclass('never') IS NULL").Int64(0);
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_EQ(*exists, 1);
}

TEST_F(PostgresTest, ConcurrentUpdateIsASerializationFailure) {
  MustExec("CREATE TABLE v (id BIGINT PRIMARY KEY, version BIGINT NOT NULL)");
  MustExec("INSERT INTO v VALUES (1, 1)");
  auto t1 = db_.Begin(platform::sync::Background(), {.isolation = Isolation::kRepeatableRead});
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->QueryRow("SELECT version FROM v WHERE id = 1").Int64(0).value(), 1);
  {
    auto t2 = db_.Begin(platform::sync::Background());
    ASSERT_TRUE(t2);
    ASSERT_EQ(t2->Exec("UPDATE v SET version = 2 WHERE id = 1").value(), 1);
    ASSERT_TRUE(t2->Commit());
  }
  auto n = t1->Exec("UPDATE v SET version = version + 1 WHERE id = 1");
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsSerializationFailure(n.error())) << n.error().Message();
  EXPECT_FALSE(IsUniqueViolation(n.error()));
  EXPECT_EQ(errors::As<DriverError>(n.error())->sqlstate, "40001");
  // The aborted transaction cannot commit its way out.
  auto commit = t1->Commit();
  EXPECT_FALSE(commit);
  EXPECT_EQ(db_.With(platform::sync::Background())
                .QueryRow("SELECT version FROM v WHERE id = 1")
                .Int64(0)
                .value(),
            2);
}

TEST_F(PostgresTest, TypesMapToKinds) {
  auto row = db_.With(platform::sync::Background())
                 .QueryRow(
                     "SELECT 1::smallint, 2::integer, 3::bigint, 4::oid, true, false, 1.5::real, "
                     "2.25::double precision, 'NaN'::float8, '-Infinity'::float8, 12.50::numeric, "
                     "'\\x00ff'::bytea, '{\"a\": 1}'::json, '{\"a\": 1}'::jsonb, 'x'::varchar, "
                     "'2025-01-31 09:05:07.123456+00'::timestamptz::text");
  ASSERT_TRUE(row.Err()) << row.Err().error().Message();
  const Value want[] = {
      IntValue(1),
      IntValue(2),
      IntValue(3),
      IntValue(4),
      IntValue(1),
      IntValue(0),
      RealValue(1.5),
      RealValue(2.25),
      {},  // NaN, below
      RealValue(-std::numeric_limits<double>::infinity()),
      BytesValue(Kind::kText, "12.50"),
      BytesValue(Kind::kBlob, std::string("\0\xff", 2)),
      BytesValue(Kind::kText, "{\"a\": 1}"),
      BytesValue(Kind::kText, "{\"a\": 1}"),
      BytesValue(Kind::kText, "x"),
      BytesValue(Kind::kText, "2025-01-31 09:05:07.123456+00"),
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    auto v = row.Get(i);
    ASSERT_TRUE(v) << i;
    if (i == 8) {
      EXPECT_EQ(v->kind, Kind::kDouble);
      EXPECT_TRUE(std::isnan(v->real));
      continue;
    }
    EXPECT_EQ(*v, want[i]) << i;
  }
}

TEST_F(PostgresTest, ArgumentCountMustMatchThePlaceholders) {
  // Each statement uses exactly $1; the other dollar signs are inside quotes or comments.
  const char* statements[] = {
      "SELECT $1::text",           "SELECT '$2', $1::text",
      "SELECT E'\\'$2', $1::text", "SELECT \"$2\" FROM (SELECT $1::text AS \"$2\") AS s",
      "SELECT $$ $2 $$, $1::text", "SELECT $tag$ $2 $$ $tag$, $1::text",
      "SELECT $1::text -- $2\n",   "SELECT /* $2 */ $1::text",
  };
  for (const char* statement : statements) {
    auto one = db_.With(platform::sync::Background()).QueryRow(statement, {"v"});
    EXPECT_TRUE(one.Err()) << statement << ": " << one.Err().error().Message();
    auto two = db_.With(platform::sync::Background()).Query(statement, {"v", "w"});
    ASSERT_FALSE(two) << statement;
    EXPECT_EQ(two.error().Message(), "sql: expected 1 arguments, got 2") << statement;
  }
}

TEST_F(PostgresTest, DoublesAndBlobsSurviveExactly) {
  MustExec("CREATE TABLE f (id BIGINT PRIMARY KEY, d DOUBLE PRECISION, b BYTEA)");
  const double values[] = {0.1,    1.0 / 3.0,
                           5e-324, std::numeric_limits<double>::max(),
                           -0.0,   std::numeric_limits<double>::infinity()};
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(db_.With(platform::sync::Background())
                    .Exec("INSERT INTO f VALUES ($1, $2, $3)",
                          {static_cast<int64_t>(i), values[i], Param::Blob(all_bytes)}));
  }
  for (size_t i = 0; i < std::size(values); ++i) {
    Row row = db_.With(platform::sync::Background())
                  .QueryRow("SELECT d, b, d::text FROM f WHERE id = $1", {static_cast<int64_t>(i)});
    EXPECT_EQ(row.Double(0).value(), values[i]) << row.Text(2).value_or("?");
    EXPECT_EQ(std::signbit(row.Double(0).value()), std::signbit(values[i]));
    EXPECT_EQ(row.Blob(1).value(), all_bytes);
  }
}

TEST_F(PostgresTest, CommitAfterAFailedStatementReportsTheRollback) {
  MustExec("CREATE TABLE t (id BIGINT PRIMARY KEY)");
  auto tx = db_.Begin(platform::sync::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(tx->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(
      db_.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Int64(0).value(),
      0);
}

TEST_F(PostgresTest, CopyOutAndBackIn) {
  MustExec("CREATE TABLE src (id BIGINT PRIMARY KEY, name TEXT, data BYTEA)");
  MustExec("CREATE TABLE dst (id BIGINT PRIMARY KEY, name TEXT, data BYTEA)");
  ASSERT_TRUE(
      db_.With(platform::sync::Background())
          .Exec("INSERT INTO src VALUES (1, 'one', $1), (2, E'tab\\there', NULL), (3, '', $2)",
                {Param::Blob(std::string("\0\x01", 2)), Param::Blob("")}));

  // Text format: an exact, readable picture of the rows.
  auto conn = db_.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  std::string text;
  auto rows = CopyTo(*conn, "COPY (SELECT id, name FROM src ORDER BY id) TO STDOUT",
                     [&](std::string_view chunk) -> Status {
                       text.append(chunk);
                       return {};
                     });
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, 3);
  EXPECT_EQ(text, "1\tone\n2\ttab\\there\n3\t\n");

  // Binary format, inside one repeatable-read snapshot, then loaded back in small pieces.
  std::string binary;
  {
    auto tx = db_.Begin(platform::sync::Background(),
                        {.isolation = Isolation::kRepeatableRead, .read_only = true});
    ASSERT_TRUE(tx);
    auto n =
        CopyTo(*tx, "COPY (SELECT id, name, data FROM src ORDER BY id) TO STDOUT (FORMAT BINARY)",
               [&](std::string_view chunk) -> Status {
                 binary.append(chunk);
                 return {};
               });
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(binary.starts_with(std::string("PGCOPY\n\xff\r\n\0", 11)));
  {
    auto tx = db_.Begin(platform::sync::Background(), {.isolation = Isolation::kSerializable});
    ASSERT_TRUE(tx);
    size_t at = 0;
    auto n = CopyFrom(*tx, "COPY dst (id, name, data) FROM STDIN (FORMAT BINARY)",
                      [&](char* buf, size_t cap) -> Result<size_t> {
                        const size_t take = std::min({cap, size_t{7}, binary.size() - at});
                        std::copy_n(binary.data() + at, take, buf);
                        at += take;
                        return take;
                      });
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 3);
    ASSERT_TRUE(tx->Commit());
  }
  auto same =
      db_.With(platform::sync::Background())
          .QueryRow("SELECT count(*) FROM (SELECT * FROM src EXCEPT SELECT * FROM dst) AS diff");
  EXPECT_EQ(same.Int64(0).value(), 0);
  EXPECT_EQ(
      db_.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM dst").Int64(0).value(),
      3);
}

TEST_F(PostgresTest, FailingSinkOrSourceEndsTheCopyAndKeepsTheConnection) {
  MustExec("CREATE TABLE t (id BIGINT PRIMARY KEY)");
  MustExec("INSERT INTO t SELECT generate_series(1, 5000)");
  auto conn = db_.Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  const Error full("disk full");
  auto out =
      CopyTo(*conn, "COPY t TO STDOUT", [&](std::string_view) -> Status { return Fail(full); });
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), full));
  EXPECT_EQ(conn->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 5000);

  const Error broken("read failed");
  int calls = 0;
  auto in = CopyFrom(*conn, "COPY t FROM STDIN", [&](char* buf, size_t) -> Result<size_t> {
    if (++calls > 1) return Fail(broken);
    std::copy_n("9001\n", 5, buf);
    return size_t{5};
  });
  ASSERT_FALSE(in);
  EXPECT_TRUE(errors::Is(in.error(), broken));
  EXPECT_EQ(conn->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 5000);

  // The wrong direction and ordinary statements are refused without harm.
  EXPECT_FALSE(CopyTo(*conn, "COPY t FROM STDIN", [](std::string_view) -> Status { return {}; }));
  EXPECT_FALSE(conn->Exec("COPY t TO STDOUT"));
  EXPECT_EQ(conn->QueryRow("SELECT count(*) FROM t").Int64(0).value(), 5000);
}

std::map<std::string, std::string> ParseConnInfo(const std::string& text) {
  std::map<std::string, std::string> out;
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
  if (options == nullptr) {
    if (err != nullptr) PQfreemem(err);
    return out;
  }
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

TEST(ConnInfo, SetsKeywordsOverURLsAndKeywordForms) {
  auto out = ConnInfoWith("postgresql://user:p%40ss@127.0.0.1:5433/first?sslmode=disable",
                          {{"dbname", "it's a \\ name"}, {"options", "-c search_path=x"}});
  ASSERT_TRUE(out) << out.error().Message();
  auto parsed = ParseConnInfo(*out);
  EXPECT_EQ(parsed["dbname"], "it's a \\ name");
  EXPECT_EQ(parsed["options"], "-c search_path=x");
  EXPECT_EQ(parsed["user"], "user");
  EXPECT_EQ(parsed["password"], "p@ss");
  EXPECT_EQ(parsed["host"], "127.0.0.1");
  EXPECT_EQ(parsed["port"], "5433");
  EXPECT_EQ(parsed["sslmode"], "disable");

  auto again = ConnInfoWith("host=/tmp dbname=a", {{"dbname", "b"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(ParseConnInfo(*again)["dbname"], "b");
  EXPECT_EQ(ParseConnInfo(*again)["host"], "/tmp");

  EXPECT_FALSE(ConnInfoWith("host='unterminated", {}));
  EXPECT_FALSE(ConnInfoWith("host=x", {{"no_such_keyword", "1"}}));
  EXPECT_FALSE(Db::Open(Dialect::kPostgreSQL, "host='unterminated"));
}

TEST(ConnInfo, ReadsOneKeyword) {
  struct Case {
    std::string conninfo, keyword, want;
  };
  const Case cases[] = {
      {"postgresql://u@127.0.0.1:5433/first%20db?sslmode=disable", "dbname", "first db"},
      {"postgresql://u@127.0.0.1:5433/first?sslmode=disable", "sslmode", "disable"},
      {"host=/tmp dbname='it\\'s'", "dbname", "it's"},
      {"host=/tmp", "dbname", ""},
      {"postgresql://127.0.0.1", "dbname", ""},
  };
  for (const Case& c : cases) {
    auto got = ConnInfoValue(c.conninfo, c.keyword);
    ASSERT_TRUE(got) << c.conninfo;
    EXPECT_EQ(*got, c.want) << c.conninfo;
  }
  EXPECT_FALSE(ConnInfoValue("host='unterminated", "host"));
}

TEST_F(PostgresTest, ConnectFailureCarriesTheDriverMessage) {
  auto url = ConnInfoWith(schema_->url(), {{"dbname", "dz_no_such_database"}});
  ASSERT_TRUE(url);
  auto db = Db::Open(Dialect::kPostgreSQL, *url);
  ASSERT_TRUE(db);
  auto ping = db->Ping(platform::sync::Background());
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().Message().find("dz_no_such_database"), std::string::npos)
      << ping.error().Message();
  EXPECT_NE(errors::As<DriverError>(ping.error()), nullptr);
}

TEST_F(PostgresTest, PsqlSeesWhatWasBound) {
  MustExec("CREATE TABLE k (i BIGINT, d DOUBLE PRECISION, s TEXT, b BYTEA, j JSON, n TEXT)");
  ASSERT_TRUE(
      db_.With(platform::sync::Background())
          .Exec("INSERT INTO k VALUES ($1, $2, $3, $4, $5, $6)",
                {-9007199254740993LL, 0.1, "\xc3\xa9", Param::Blob(std::string("\0\xff", 2)),
                 Param::JSON("{\"a\":[1,2]}"), nullptr}));
  auto out =
      RunCommand({"psql", schema_->url(), "-XAt", "-c",
                  "SELECT i, d = 0.1, encode(convert_to(s, 'UTF8'), 'hex'), encode(b, 'hex'), "
                  "json_typeof(j), j->'a'->>1, n IS NULL FROM k"});
  ASSERT_TRUE(out) << "psql failed";
  EXPECT_EQ(*out, "-9007199254740993|t|c3a9|00ff|object|2|t\n");
}

}  // namespace
}  // namespace darovidiz::platform::sql
