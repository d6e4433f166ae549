// Building the store, read transactions, stored-record decoding, Ping and Close.
#include <gtest/gtest.h>

#include "store/sqlstore/internal.h"
#include "store/sqlstore/store_fixture.h"

namespace darovidiz::store::sqlstore {
namespace {

using sql::Dialect;

// Not parameterised: a SQLite file in a temporary directory is enough, since the refusals depend
// on the arguments alone.
TEST(NewTest, Refusals) {
  testutil::TempDir dir;
  auto db = sql::Db::Open(Dialect::kSQLite, sql::SQLiteURI(dir.Join("a.db")));
  ASSERT_TRUE(db) << db.error().Message();
  struct Case {
    const char* name;
    Result<std::unique_ptr<Store>> got;
    std::string want;
  };
  // The stores are built while this array is initialised; the loop only looks at the outcomes.
  // Cases with two wrong arguments fix the order of the checks: main database first, then dialect
  // name, then read database. So an empty handle with "mysql" reports the missing database.
  Case cases[] = {
      {"no database", New(sql::Db(), "sqlite"), "sqlstore requires a database"},
      {"no database first", NewSplit(sql::Db(), sql::Db(), "mysql"),
       "sqlstore requires a database"},
      {"unknown dialect", New(*db, "mysql"), "unsupported SQL dialect \"mysql\""},
      {"dialect is exact", New(*db, "SQLite"), "unsupported SQL dialect \"SQLite\""},
      {"dialect before read", NewSplit(*db, sql::Db(), "pg"), "unsupported SQL dialect \"pg\""},
      {"no read database", NewSplit(*db, sql::Db(), "sqlite"), "sqlstore requires a read database"},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
  // The handle was opened for SQLite, yet the store reports PostgreSQL: the dialect comes from the
  // name passed in, not from the handle.
  auto made = New(*db, "postgresql");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Dialect(), Dialect::kPostgreSQL);
}

using RepositoryTest = StoreTest;

TEST_P(RepositoryTest, ReadCommitsOrHandsBackTheCallbackError) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g1"));
  // Starts at a value no goal has here, so a callback that never ran or found no row fails the
  // check for 1.
  int64_t seen = -1;
  ASSERT_TRUE(store_->Read(sync::Background(), [&](store::Tx& tx) -> Status {
    EXPECT_EQ(tx.Dialect(), GetParam());
    auto rows = DZ_TRY(
        tx.Query(sql::Rebind(tx.Dialect(), "SELECT goal_version FROM goals WHERE id = ?"), {"g1"}));
    while (DZ_TRY(rows.Next())) seen = DZ_TRY(rows.Int64(0));
    return {};
  }));
  EXPECT_EQ(seen, 1);

  // SameAs is stricter than comparing messages: Read must hand back the callback's own error, not
  // a new one with the same text.
  const Error mine("mine");
  Status failed =
      store_->Read(sync::Background(), [&](store::Tx&) -> Status { return errors::Fail(mine); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(mine));

  // A read transaction refuses writes.
  Status wrote = store_->Read(sync::Background(), [&](store::Tx& tx) -> Status {
    DZ_TRY(tx.Exec("UPDATE goals SET title = 'x'"));
    return {};
  });
  EXPECT_FALSE(wrote);
  // The title is still empty, so the refused update left no trace. The "?" fallback keeps a failed
  // query from passing as an empty title.
  EXPECT_EQ(db_.With(platform::sync::Background())
                .QueryRow("SELECT title FROM goals")
                .Text(0)
                .value_or("?"),
            "");
}

TEST_P(RepositoryTest, ReadsRunBesideARunningCommand) {
  std::unique_ptr<Store> store = std::move(store_);
  if (sqlite()) {
    // The daemon's shape: a write pool of the single writer and a separate read pool.
    sql::Db write = OpenAgain({.max_readers = 0});
    sql::Db read = OpenAgain({.max_readers = 4});
    auto split = NewSplit(write, read, "sqlite");
    ASSERT_TRUE(split) << split.error().Message();
    store = std::move(*split);
  }
  // Returns the Status and hands the count out through n, so the same read can run inside the
  // command's body and again after it.
  auto count_goals = [&](int64_t& n) {
    return store->Read(sync::Background(), [&](store::Tx& tx) -> Status {
      n = DZ_TRY(tx.QueryRow("SELECT count(*) FROM goals").Int64(0));
      return {};
    });
  };
  int64_t inside = -1;
  CommandCallbacks cb;
  cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  cb.execute = [&](store::Tx& tx) -> Result<IdempotencyRecord> {
    DZ_TRY(
        tx.Exec("INSERT INTO goals (id, workspace, goal_version, stream_version, "
                "updated_at) VALUES ('g1', 'ws', 1, 1, 'now')"));
    // This read starts while the command's transaction is still open on the same thread. If it
    // needed the connection the command holds, it would wait for itself. It must see 0 goals,
    // because the insert above is not yet committed; the same read after Command returns sees 1.
    DZ_TRY(count_goals(inside));
    return Receipt();
  };
  auto got = store->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"}, cb);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(inside, 0) << "a read sees only committed rows";
  int64_t after = -1;
  ASSERT_TRUE(count_goals(after));
  EXPECT_EQ(after, 1);
  ASSERT_TRUE(store->Close());
}

// Each case writes a row by hand and then sends a command under its key, so the stored values pass
// through the lookup and reach the replay callback.
TEST_P(RepositoryTest, StoredRecordsAreReadBackInEveryForm) {
  struct Case {
    const char* name;
    bool sqlite_only;
    std::string response_sql;  // SQL literal of the response column
    std::string created_at;
    std::string expires_at;  // "" for NULL
    std::string want_error;  // "" for success
    std::string want_response;
    Instant want_created;
    std::optional<Instant> want_expires;
  };
  // The second of kT1 with a fraction of .123456, that is 123456000 nanoseconds.
  const Instant micros{kT1.seconds, 123456000};
  // In the offset case 11:05:07.123456 at +02:00 is 09:05:07.123456 UTC, so it must equal micros.
  // Its expiry has nine fraction digits and must come back as kT1 to the nanosecond. A tenth digit
  // is refused, not rounded.
  const Case cases[] = {
      {"plain", false, "'{\"a\": [1, 2]}'", "2025-01-31T09:05:07.123456Z", "", "",
       "{\"a\": [1, 2]}", micros, std::nullopt},
      {"offset and nine digits", false, "'{}'", "2025-01-31T11:05:07.123456+02:00",
       "2025-01-31T09:05:07.123456789Z", "", "{}", micros, kT1},
      // SQLite gives a JSON column numeric affinity: "42" comes back as an integer.
      {"number", false, "'42'", "2025-01-31T09:05:07.123456Z", "", "", "42", micros, std::nullopt},
      {"blob", true, "X'7B2262223A317D'", "2025-01-31T09:05:07.123456Z", "", "", "{\"b\":1}",
       micros, std::nullopt},
      {"not JSON",
       true,
       "'{oops'",
       "2025-01-31T09:05:07.123456Z",
       "",
       "decode idempotency response: invalid stored JSON",
       "",
       {},
       std::nullopt},
      {"bad created_at",
       false,
       "'{}'",
       "yesterday",
       "",
       "invalid stored timestamp \"yesterday\": ",
       "",
       {},
       std::nullopt},
      {"ten fraction digits",
       false,
       "'{}'",
       "2025-01-31T09:05:07.123456Z",
       "2025-01-31T09:05:07.1234567891Z",
       "invalid stored timestamp \"2025-01-31T09:05:07.1234567891Z\": ",
       "",
       {},
       std::nullopt},
  };
  // Counts only the cases that run and gives each its own key, so rows from earlier cases, which
  // stay in the table, do not answer later ones.
  int n = 0;
  for (const Case& c : cases) {
    if (c.sqlite_only && !sqlite()) continue;
    const std::string key = "key-" + std::to_string(++n);
    // An empty string stands for SQL NULL, which must be written without quotes; quoted, it would
    // be stored as text.
    const std::string expires = c.expires_at.empty() ? "NULL" : "'" + c.expires_at + "'";
    // Plain SQL goes round NormalizeReceipt, which would refuse a response that is not JSON before
    // it got to the table.
    ASSERT_NO_FATAL_FAILURE(
        MustExec("INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
                 "request_hash, response, response_status, created_at, expires_at) VALUES ('id-" +
                 key + "', 'ws', 'Stored', '" + key + "', 'h', " + c.response_sql + ", 200, '" +
                 c.created_at + "', " + expires + ")"));
    std::optional<IdempotencyRecord> replayed;
    CommandCallbacks cb;
    cb.replay = [&](store::Tx&, const IdempotencyRecord& stored) -> Result<std::string> {
      replayed = stored;
      return stored.response;
    };
    // If the lookup missed the row, the command would fail with "ran", which matches none of the
    // expected errors.
    cb.execute = [](store::Tx&) -> Result<IdempotencyRecord> { return errors::Fail("ran"); };
    // The hash equals the stored one, but the operation "Op" differs from the stored "Stored"; the
    // replay must still happen and give the stored name.
    auto got = store_->Command(sync::Background(), {"ws", "Op", key, "h"}, cb);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      // Only the beginning is compared, because the timestamp errors go on with the parser's own
      // wording.
      EXPECT_EQ(got.error().Message().substr(0, c.want_error.size()), c.want_error)
          << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    ASSERT_TRUE(replayed) << c.name;
    EXPECT_TRUE(got->replayed);
    EXPECT_EQ(got->record, *replayed);
    EXPECT_EQ(replayed->id, "id-" + key);
    EXPECT_EQ(replayed->operation, "Stored");
    EXPECT_EQ(replayed->response, c.want_response) << c.name;
    EXPECT_EQ(replayed->response_status, 200);
    EXPECT_EQ(replayed->created_at, c.want_created) << c.name;
    EXPECT_EQ(replayed->expires_at, c.want_expires) << c.name;
  }
}

TEST_P(RepositoryTest, TxReadsOneOptionalRowAllRowsAndReceipts) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g1"));
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g2"));
  // A goal in a second workspace, which the listing for "ws" below must leave out.
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g3", "other"));
  ASSERT_NO_FATAL_FAILURE(
      MustExec("INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
               "request_hash, response, response_status, created_at, expires_at) VALUES ('r1', "
               "'ws', 'GoalReceipt', 'key-1', 'h1', '{\"a\":1}', NULL, "
               "'2025-01-31T09:05:07.123456Z', NULL)"));
  // Written once with "?" and used on both engines; the transaction is given the statement itself,
  // not text already bound to one dialect.
  const sql::Statement by_id("SELECT id, goal_version FROM goals WHERE workspace = ? AND id = ?");
  const sql::Statement by_workspace("SELECT id FROM goals WHERE workspace = ? ORDER BY id");
  ASSERT_TRUE(store_->Read(sync::Background(), [&](store::Tx& tx) -> Status {
    auto found = DZ_TRY(tx.QueryOptional(by_id, {"ws", "g2"}));
    // EXPECT with a separate if, not ASSERT: a fatal assertion returns without a value, which does
    // not compile in a lambda that returns Status.
    EXPECT_TRUE(found.has_value());
    if (found) {
      EXPECT_EQ(found->Text(0).value_or(""), "g2");
    }
    // g2 exists, but under "ws", so looking it up under "other" must give an empty optional and no
    // error.
    auto missing = DZ_TRY(tx.QueryOptional(by_id, {"other", "g2"}));
    EXPECT_FALSE(missing.has_value());
    auto ids = DZ_TRY(
        tx.QueryAll(by_workspace, {"ws"}, [](const sql::RowReader& r) { return r.Text(0); }));
    EXPECT_EQ(ids, (std::vector<std::string>{"g1", "g2"}));
    // No matching rows is a success with an empty list, not an error.
    auto none = DZ_TRY(
        tx.QueryAll(by_workspace, {"nobody"}, [](const sql::RowReader& r) { return r.Text(0); }));
    EXPECT_TRUE(none.empty());
    const Error stop("stop");
    int scanned = 0;
    // The workspace has two goals, but the scan of g1 fails, so g2 is never scanned and the count
    // stays at 1. The callback's own error comes back.
    auto stopped = tx.QueryAll(by_workspace, {"ws"}, [&](const sql::RowReader&) -> Result<int> {
      ++scanned;
      return errors::Fail(stop);
    });
    EXPECT_FALSE(stopped);
    if (!stopped) {
      EXPECT_TRUE(stopped.error().SameAs(stop));
    }
    EXPECT_EQ(scanned, 1) << "the first failing scan ends the read";

    auto receipt = DZ_TRY(tx.FindReceipt("ws", "key-1"));
    EXPECT_TRUE(receipt.has_value());
    if (receipt) {
      EXPECT_EQ(receipt->id, "r1");
      EXPECT_EQ(receipt->operation, "GoalReceipt");
      EXPECT_EQ(receipt->request_hash, "h1");
      EXPECT_EQ(receipt->response, "{\"a\":1}");
      // The row was inserted with a NULL status, which must stay absent and not turn into 0.
      EXPECT_EQ(receipt->response_status, std::nullopt);
    }
    EXPECT_FALSE(DZ_TRY(tx.FindReceipt("other", "key-1")).has_value()) << "keys are per workspace";
    EXPECT_FALSE(DZ_TRY(tx.FindReceipt("ws", "key-2")).has_value());
    return {};
  }));
  // A failing query is an error, not an absent row (on PostgreSQL it ends the transaction).
  Status broken = store_->Read(sync::Background(), [&](store::Tx& tx) -> Status {
    // The column does not exist, so DZ_TRY should leave the callback with the error here; the line
    // after it is reached only if the failure was taken for a missing row.
    auto row =
        DZ_TRY(tx.QueryOptional(sql::Statement("SELECT nothing FROM goals WHERE id = ?"), {"g1"}));
    EXPECT_FALSE(row.has_value());
    return {};
  });
  EXPECT_FALSE(broken) << "an error other than no rows fails";
  if (sqlite()) {
    MustExec("UPDATE idempotency_records SET response = '{oops'");
    Status bad = store_->Read(sync::Background(), [&](store::Tx& tx) -> Status {
      // The damaged response fails in RawJSON. LookupIdempotency wraps that error with its own
      // text, and errors::Is must still find kErrInvalidStoredJSON inside.
      DZ_TRY(tx.FindReceipt("ws", "key-1"));
      return {};
    });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), kErrInvalidStoredJSON)) << bad.error().Message();
  }
}

TEST_P(RepositoryTest, PingAndClose) {
  ASSERT_TRUE(store_->Ping(platform::sync::Background()));
  ASSERT_TRUE(store_->Close());
  // After Close the store reports the closed handle as kErrClosed and does not reopen it.
  Status after = store_->Ping(platform::sync::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), sql::kErrClosed));
  EXPECT_TRUE(store_->Close()) << "closing twice is fine";

  // A split store pings and closes both handles.
  sql::Db write = OpenAgain();
  sql::Db read = OpenAgain();
  auto split = NewSplit(write, read, sql::DialectName(GetParam()));
  ASSERT_TRUE(split);
  ASSERT_TRUE((*split)->Ping(platform::sync::Background()));
  // Closes the read side through the test's own handle, and the store notices: handle and store
  // share the same connections. The write side is still open, so the failing Ping below can only
  // come from the read side.
  ASSERT_TRUE(read.Close());
  Status half = (*split)->Ping(platform::sync::Background());
  ASSERT_FALSE(half) << "the read handle is pinged too";
  EXPECT_TRUE(errors::Is(half.error(), sql::kErrClosed));
  // Close must succeed although one of the two handles is closed already, and must still close the
  // other, as the ping on write then shows.
  ASSERT_TRUE((*split)->Close());
  EXPECT_TRUE(errors::Is(write.Ping(platform::sync::Background()).error(), sql::kErrClosed));
}

// Runs each TEST_P of this suite once per engine, with GetParam() giving the dialect; NewTest
// stands outside it and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, RepositoryTest,
                         testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::store::sqlstore
