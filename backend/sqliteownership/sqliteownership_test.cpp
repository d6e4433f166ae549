/*
 * Builds small SQLite files in temporary directories and runs Verify over them. The first test
 * goes through a table of schemas and inventories that match or differ in one way; the others run
 * Verify inside a read-only transaction and against databases that cannot be queried. Errors are
 * checked by identity and by message, so added text would be noticed as well.
 */
#include "sqliteownership/sqliteownership.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace darovidiz::sqliteownership {
namespace {

namespace sql = platform::sql;

// The outcome a case expects: a match, or which of the two mismatch errors.
enum class Want { kOwned, kInventory, kColumns };

TEST(Verify, ComparesTablesAndColumnNames) {
  // Types, defaults, keys and references are here on purpose: the inventory has only names, so the
  // exact case also shows that the rest is ignored.
  const std::string two_tables =
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, workspace TEXT NOT NULL, version INTEGER "
      "DEFAULT 1); CREATE TABLE events (id INTEGER PRIMARY KEY, session_id TEXT REFERENCES "
      "sessions(id), body BLOB);";
  const Inventory inventory = {{"sessions", {"id", "workspace", "version"}},
                               {"events", {"id", "session_id", "body"}}};
  struct Case {
    const char* name;
    std::string schema;
    Inventory expected;
    Want want;
  };
  // Some cases rest on details. ANALYZE stores its results in sqlite_stat1, which the name filter
  // skips; sqlitex is skipped too, because the underscore in the LIKE pattern matches any
  // character. With "id" expected twice, four names stand against three found, which a comparison
  // of sets would let pass. A missing table is reported as an inventory mismatch because tables
  // are counted before columns are read.
  const Case cases[] = {
      {"exact", two_tables, inventory, Want::kOwned},
      {"columns in another order",
       two_tables,
       {{"sessions", {"version", "id", "workspace"}}, {"events", {"body", "session_id", "id"}}},
       Want::kOwned},
      {"indexes, views and triggers are not tables",
       two_tables +
           "CREATE INDEX ix_events_session ON events(session_id); CREATE VIEW v AS SELECT id "
           "FROM sessions; CREATE TRIGGER tr AFTER INSERT ON events BEGIN SELECT 1; END;",
       inventory, Want::kOwned},
      {"statistics tables are ignored",
       two_tables + "INSERT INTO sessions VALUES ('s', 'w', 1); ANALYZE;", inventory, Want::kOwned},
      {"names beginning with sqlite and one more character are ignored",
       two_tables + "CREATE TABLE sqlitex (a INTEGER);", inventory, Want::kOwned},
      {"empty database, empty inventory", "", {}, Want::kOwned},
      {"one extra table", two_tables + "CREATE TABLE extra (a INTEGER);", inventory,
       Want::kInventory},
      {"one table missing", "CREATE TABLE sessions (id TEXT, workspace TEXT, version INTEGER);",
       inventory, Want::kInventory},
      {"same count, another table",
       "CREATE TABLE sessions (id TEXT, workspace TEXT, version INTEGER); CREATE TABLE other "
       "(id INTEGER, session_id TEXT, body BLOB);",
       inventory, Want::kInventory},
      {"table names match by case",
       two_tables,
       {{"Sessions", {"id", "workspace", "version"}}, {"events", {"id", "session_id", "body"}}},
       Want::kInventory},
      {"tables but an empty inventory", two_tables, {}, Want::kInventory},
      {"one extra column",
       "CREATE TABLE sessions (id TEXT, workspace TEXT, version INTEGER, extra TEXT); CREATE "
       "TABLE events (id INTEGER, session_id TEXT, body BLOB);",
       inventory, Want::kColumns},
      {"one missing column",
       "CREATE TABLE sessions (id TEXT, workspace TEXT); CREATE TABLE events (id INTEGER, "
       "session_id TEXT, body BLOB);",
       inventory, Want::kColumns},
      {"a renamed column",
       "CREATE TABLE sessions (id TEXT, workspace TEXT, version INTEGER); CREATE TABLE events "
       "(id INTEGER, session TEXT, body BLOB);",
       inventory, Want::kColumns},
      {"column names match by case",
       two_tables,
       {{"sessions", {"ID", "workspace", "version"}}, {"events", {"id", "session_id", "body"}}},
       Want::kColumns},
      {"a repeated expected column",
       two_tables,
       {{"sessions", {"id", "id", "workspace", "version"}},
        {"events", {"id", "session_id", "body"}}},
       Want::kColumns},
      {"a double quote in a table name",
       "CREATE TABLE \"we\"\"ird\" (a INTEGER, \"b\"\"c\" TEXT);",
       {{"we\"ird", {"a", "b\"c"}}},
       Want::kOwned},
      {"a double quote in a table name, wrong columns",
       "CREATE TABLE \"we\"\"ird\" (a INTEGER);",
       {{"we\"ird", {"b"}}},
       Want::kColumns},
  };
  for (const Case& c : cases) {
    // A directory for each case keeps one schema's tables out of the next.
    testutil::TempDir dir;
    auto db = sql::Db::Open(sql::Dialect::kSQLite,
                            "file:" + dir.Join("o.db") + "?_pragma=busy_timeout(5000)");
    ASSERT_TRUE(db) << c.name;
    // The empty-database case runs no statement, so Verify meets a database without any tables.
    if (!c.schema.empty()) {
      auto made = db->With(platform::sync::Background()).Exec(c.schema);
      ASSERT_TRUE(made) << c.name << ": " << made.error().Message();
    }
    auto verified = Verify(testutil::Statements(*db), c.expected);
    switch (c.want) {
      case Want::kOwned:
        EXPECT_TRUE(verified) << c.name << ": " << verified.error().Message();
        break;
      case Want::kInventory:
        // Stops the test on an unexpected success, since error() is read next.
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().Message(), "database ownership inventory does not match")
            << c.name;
        EXPECT_TRUE(errors::Is(verified.error(), kErrInventoryMismatch)) << c.name;
        break;
      case Want::kColumns:
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().Message(), "database ownership columns do not match") << c.name;
        EXPECT_TRUE(errors::Is(verified.error(), kErrColumnsMismatch)) << c.name;
        break;
    }
    // A mismatch has to be the plain error, with no other error wrapped inside it.
    if (!verified) {
      EXPECT_EQ(verified.error().Cause(), nullptr) << c.name;
    }
    (void)db->Close();
  }
}

TEST(Verify, OnlyReadsAndWorksInsideAReadOnlyTransaction) {
  testutil::TempDir dir;
  auto db = sql::Db::Open(sql::Dialect::kSQLite,
                          "file:" + dir.Join("o.db") + "?_pragma=journal_mode(WAL)");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->With(platform::sync::Background()).Exec("CREATE TABLE t (a INTEGER, b TEXT)"));
  // A write would fail in this transaction, so success shows that Verify only reads. It also shows
  // that a transaction can be passed where the other tests pass a database's statements.
  auto tx = db->Begin(platform::sync::Background(), {.read_only = true});
  ASSERT_TRUE(tx);
  EXPECT_TRUE(Verify(*tx, {{"t", {"b", "a"}}}));
  // Committing has to work straight afterwards, so Verify must not leave the transaction unusable.
  ASSERT_TRUE(tx->Commit());
}

TEST(Verify, DatabaseErrorsPassThroughUnchanged) {
  testutil::TempDir dir;
  auto db = sql::Db::Open(sql::Dialect::kSQLite, "file:" + dir.Join("o.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->With(platform::sync::Background()).Exec("CREATE TABLE t (a INTEGER)"));
  // The table matches the inventory given below, so the closed database is the only thing left
  // that can make Verify fail.
  ASSERT_TRUE(db->Close());
  auto verified = Verify(testutil::Statements(*db), {{"t", {"a"}}});
  ASSERT_FALSE(verified);
  EXPECT_TRUE(errors::Is(verified.error(), sql::kErrClosed));
  // Equal messages show that no context was put in front of the error.
  EXPECT_EQ(verified.error().Message(), sql::kErrClosed.Message());

  // A file that is not a database fails on the first query with SQLite's own error.
  const std::string junk = dir.Join("junk.db");
  FILE* f = std::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a SQLite database, not even close to one........", f);
  std::fclose(f);
  auto bad = sql::Db::Open(sql::Dialect::kSQLite, "file:" + junk);
  // Opening succeeds because SQLite does not read the file's header until a statement needs it.
  ASSERT_TRUE(bad);
  // With an empty inventory, a file mistaken for an empty database would pass, so the failure has
  // to come from the query itself.
  auto failed = Verify(testutil::Statements(*bad), {});
  ASSERT_FALSE(failed);
  // Finding a DriverError in the result tells SQLite's own failure from either mismatch error.
  EXPECT_NE(errors::As<sql::DriverError>(failed.error()), nullptr) << failed.error().Message();
}

}  // namespace
}  // namespace darovidiz::sqliteownership
