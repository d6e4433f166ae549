/*
 * Runs check, backup and restore against a live PostgreSQL server, with psql, sha256sum, unzip and
 * Python as independent witnesses of the results. The fixture creates a source database that tests
 * migrate, seed and archive into dir_, then restore under names handed out by Target and dropped
 * in TearDown. Without a configured server base_ stays empty and the tests return at once, counted
 * as passed. The cancellation tests stop work at chosen points through the clock hook, the restore
 * seams or a lock held by a second session. The last test drives the catalogue reader and the
 * foreign key check directly on small handmade tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dbops/dbops_testing.h"

namespace darovidiz::dbops {
namespace {

namespace oracle = platform::oracle;
namespace sql = platform::sql;
namespace stdfs = std::filesystem;

// Runs one statement in its own psql session. -X ignores the user's psqlrc, and -A with -t leaves
// bare values without headers or padding, so the output can be compared as text. With
// ON_ERROR_STOP an SQL error makes psql exit with a failure, which comes back as the marker string
// instead of output.
std::string Psql(const std::string& url, const std::string& statement) {
  return oracle::RunCommand(
             {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url, "-c", statement})
      .value_or("<psql failed>");
}

// Every public table's rows as psql prints them, table by table.
std::string PostgresRowsByTable(const std::string& url) {
  std::string out;
  const std::string tables =
      Psql(url, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  for (const std::string& table : oracle::Lines(tables)) {
    // The heading carries the table name, so a missing table changes the dump even when it held no
    // rows.
    out += "== " + table + "\n" + Psql(url, "SELECT * FROM public.\"" + table + "\" ORDER BY 1");
  }
  return out;
}

// The server's test database, fresh databases on it, and names for restore targets that are
// dropped when the test ends.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testutil::PostgresURL();
    // Returning from SetUp does not skip the test body, so each test repeats this check before it
    // touches source_, which has no value in this case.
    if (base_.empty()) return;
    auto source = testutil::PostgresDatabase::Create(base_);
    ASSERT_TRUE(source) << source.error().Message();
    source_.emplace(std::move(*source));
  }
  void TearDown() override {
    if (base_.empty()) return;
    for (const std::string& name : targets_) {
      // IF EXISTS covers names whose database was never created or is already gone. FORCE ends
      // sessions still connected, which would otherwise make the drop fail. The statement goes
      // through base_, since PostgreSQL cannot drop the database a session is connected to.
      Psql(base_, "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
    }
  }
  // Brings the source schema to the given revision, by default the head. An earlier revision gives
  // a database that is neither empty nor current.
  void MigrateSource(std::string_view revision = migrations::kHeadRevision) {
    auto db = sql::Db::Open(sql::Dialect::kPostgreSQL, source_->url());
    ASSERT_TRUE(db);
    auto migrated = migrations::MigrateTo(platform::sync::Background(), *db,
                                          sql::Dialect::kPostgreSQL, revision);
    ASSERT_TRUE(migrated) << migrated.error().Message();
    ASSERT_TRUE(db->Close());
  }
  // A connection string for a database that does not exist yet.
  std::string Target() {
    // The name is recorded before anything can create the database, so TearDown also drops one
    // left by a restore that failed halfway. The latest name stays available as targets_.back().
    targets_.push_back(testutil::RandomName("dz_restore_"));
    return *sql::ConnInfoWith(base_, {{"dbname", targets_.back()}});
  }
  bool Exists(const std::string& name) {
    // The question goes to base_, because the named database may not be there to connect to. psql
    // prints the count as a digit and a newline, hence the newline in the comparison.
    return Psql(base_, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1\n";
  }

  std::string base_;
  // Optional because the database can only be created in SetUp, once base_ is known.
  std::optional<testutil::PostgresDatabase> source_;
  // Bare database names, not connection strings: they are used both in DROP DATABASE and in
  // Exists.
  std::vector<std::string> targets_;
  testutil::TempDir dir_;
};

TEST_F(PostgresTest, CheckOfEmptyAndCurrentDatabases) {
  if (base_.empty()) return;
  // The spaces around the URL are deliberate: Check has to accept them and still connect.
  auto empty = Check(kNoStop, CheckOptions{"postgresql", "", " " + source_->url() + " "});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(ReportJSON(*empty),
            "{\"engine\":\"postgresql\",\"status\":\"migration_required\","
            "\"head_revision\":\"d6b127a8ef90\",\"is_current\":false,\"empty\":true,"
            "\"integrity_ok\":true,\"foreign_keys_ok\":true,\"scope\":\"core_database_only\"}");
  // An empty database passes Check with integrity_ok true, yet Backup refuses it and must not
  // leave an output file.
  auto refused =
      Backup(kNoStop, BackupOptions{"postgresql", "", source_->url(), dir_.Join("b.zip"), nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "database backup failed integrity checks: cannot back up an empty PostgreSQL database");
  EXPECT_FALSE(stdfs::exists(dir_.Join("b.zip")));

  // The same database now has tables but stops short of the head. Its status equals that of the
  // empty one, so current_revision is what tells the two apart.
  MigrateSource("d713c1b9a4ef");
  auto old = Check(kNoStop, CheckOptions{"postgresql", "", source_->url()});
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->status, "migration_required");
  EXPECT_EQ(old->current_revision, "d713c1b9a4ef");
  EXPECT_FALSE(old->is_current);
}

TEST_F(PostgresTest, BackupRestoresEveryRowIntoAFreshDatabase) {
  if (base_.empty()) return;
  MigrateSource();
  ASSERT_NE(Psql(source_->url(), kSeedRows), "<psql failed>");
  auto check = Check(kNoStop, CheckOptions{"postgresql", "", source_->url()});
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ(check->status, "current");

  auto backup =
      Backup(kNoStop, BackupOptions{"postgresql", "", source_->url(), dir_.Join("b.zip"), nullptr});
  ASSERT_TRUE(backup) << backup.error().Message();
  // sha256sum prints 64 hex digits followed by the file name, so only the first 64 characters are
  // compared. If the command fails, the "?" stays as it is and cannot match a digest.
  EXPECT_EQ(backup->sha256,
            oracle::RunCommand({"sha256sum", dir_.Join("b.zip")}).value_or("?").substr(0, 64));

  // Every member's digest as sha256sum sees it; parents come before their children.
  stdfs::create_directory(dir_.Join("unzipped"));
  ASSERT_TRUE(oracle::RunCommand({"unzip", "-q", dir_.Join("b.zip"), "-d", dir_.Join("unzipped")}));
  std::ifstream in(dir_.Join("unzipped/manifest.json"));
  auto manifest = DecodeManifest(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(manifest) << manifest.error().Message();
  ASSERT_FALSE(manifest->tables.empty());
  // Index of each table in the manifest, used below to compare the order of parents and children.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < manifest->tables.size(); ++i) {
    const TablePayload& t = manifest->tables[i];
    position[t.name] = i;
    EXPECT_EQ(t.sha256, oracle::RunCommand({"sha256sum", dir_.Join("unzipped/" + t.path)})
                            .value_or("?")
                            .substr(0, 64))
        << t.name;
  }
  // at() throws for a name that is not in the map, so a table left out of the manifest fails the
  // test. operator[] would insert it with index 0 and could let the comparison pass.
  EXPECT_LT(position.at("goals"), position.at("memories"));
  EXPECT_LT(position.at("goals"), position.at("checkpoints"));
  EXPECT_LT(position.at("goals"), position.at("goal_memberships"));
  for (const TablePayload& t : manifest->tables) {
    // The seed puts two rows in each of these tables. The altered manifest further down relies on
    // the two rows in goals.
    if (t.name == "memories" || t.name == "goals") {
      EXPECT_EQ(t.rows, 2) << t.name;
    }
  }

  const std::string target = Target();
  auto restored = Restore(kNoStop, RestoreOptions{dir_.Join("b.zip"), "postgresql", "", target});
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->backup_sha256, backup->sha256);
  const std::string want = PostgresRowsByTable(source_->url());
  // Two dumps without rows would also be equal, so seeded values must appear in the expected one
  // first. The accented title shows that text beyond ASCII is part of the comparison.
  EXPECT_NE(want.find("ckpt_1"), std::string::npos);
  EXPECT_NE(want.find("Child ünïcødé"), std::string::npos);
  EXPECT_EQ(PostgresRowsByTable(target), want);

  // A second restore into the same database is refused and leaves it as it is.
  auto again = Restore(kNoStop, RestoreOptions{dir_.Join("b.zip"), "postgresql", "", target});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "restore target already exists");
  EXPECT_EQ(PostgresRowsByTable(target), want);

  // A SQLite restore of a PostgreSQL archive is refused after the extraction.
  auto other =
      Restore(kNoStop, RestoreOptions{dir_.Join("b.zip"), "sqlite", dir_.Join("x.db"), ""});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "invalid database operation input: backup engine and destination differ");

  // A manifest whose row count disagrees with its payload: the fresh database is dropped again.
  ASSERT_TRUE(oracle::RunPython(R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename == 'manifest.json':
            m = json.loads(data)
            for t in m['tables']:
                if t['name'] == 'goals':
                    t['rows'] = 3
            data = json.dumps(m, separators=(',', ':')).encode()
        dst.writestr(info, data)
)",
                                {dir_.Join("b.zip"), dir_.Join("rows.zip")}));
  const std::string second = Target();
  // rows.zip differs from b.zip only in the manifest, where the count for goals is 3 instead of 2.
  // The payloads and their digests still agree, so the mismatch shows only when the loaded rows
  // are counted.
  auto counted = Restore(kNoStop, RestoreOptions{dir_.Join("rows.zip"), "postgresql", "", second});
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().Message(), "restore PostgreSQL table goals: row count 2, expected 3");
  // targets_.back() is the name behind second, the latest one handed out by Target.
  EXPECT_FALSE(Exists(targets_.back()));
}

TEST_F(PostgresTest, RestoreDatabaseNames) {
  if (base_.empty()) return;
  MigrateSource();
  ASSERT_TRUE(Backup(kNoStop,
                     BackupOptions{"postgresql", "", source_->url(), dir_.Join("b.zip"), nullptr}));
  // Three built-in databases, an uppercase letter, 64 characters where 63 is the limit, and a
  // hyphen.
  for (const std::string& name :
       std::vector<std::string>{"postgres", "template0", "template1", "Upper", std::string(64, 'a'),
                                std::string("a-b")}) {
    auto got = Restore(kNoStop, RestoreOptions{dir_.Join("b.zip"), "postgresql", "",
                                               *sql::ConnInfoWith(base_, {{"dbname", name}})});
    ASSERT_FALSE(got) << name;
    // The built-in databases already exist, yet the error is about the name and not about an
    // existing target, so the name has to be judged before the server is asked.
    EXPECT_EQ(got.error().Message(),
              "invalid database operation input: PostgreSQL restore database name is unsafe")
        << name;
  }
  // Near misses that must stay allowed: a name that only resembles a template, and a leading
  // underscore.
  EXPECT_TRUE(SafePostgresDatabaseName("template2"));
  EXPECT_TRUE(SafePostgresDatabaseName("_x"));
}

TEST_F(PostgresTest, AStoppedBackupOrRestoreLeavesNothingBehind) {
  if (base_.empty()) return;
  MigrateSource();
  ASSERT_NE(Psql(source_->url(), kSeedRows), "<psql failed>");
  const std::string output = dir_.Join("b.zip");
  auto stop = platform::sync::WithCancel(platform::sync::Background());
  BackupOptions options{"postgresql", "", source_->url(), output, nullptr};
  // The stop comes once the tables are copied, as the archive begins.
  options.now = [&] {
    // Cancelling from the clock hook stops Backup at a fixed point in its own thread, with no
    // sleep or race. The hook still returns a valid time, so the failure can only come from Backup
    // noticing its context.
    stop.cancel();
    return platform::time::Instant{1772600767, 0};
  };
  auto backup = Backup(stop.ctx, options);
  ASSERT_FALSE(backup);
  EXPECT_TRUE(errors::Is(backup.error(), platform::sync::kErrCanceled)) << backup.error().Message();
  // The whole directory is examined and not just b.zip, so a temporary file left beside the output
  // would fail the test too.
  EXPECT_TRUE(stdfs::is_empty(dir_.path()));

  // This backup needs a context of its own, because stop.ctx stays cancelled. It supplies the
  // archive for the restore below.
  ASSERT_TRUE(Backup(kNoStop, BackupOptions{"postgresql", "", source_->url(), output, nullptr}));
  const std::string target = Target();
  // Here the context has ended before the restore starts, unlike the backup above, which was
  // stopped midway.
  auto restore = Restore(stop.ctx, RestoreOptions{output, "postgresql", "", target});
  ASSERT_FALSE(restore);
  EXPECT_TRUE(errors::Is(restore.error(), platform::sync::kErrCanceled));
  EXPECT_FALSE(Exists(targets_.back()));
  // The archive must be the only entry left in the directory. With a single expected name, the
  // unspecified order of directory_iterator does not matter.
  EXPECT_EQ(std::vector<std::string>{stdfs::path(output).filename()}, [&] {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_.path()))
      names.push_back(e.path().filename());
    return names;
  }());
}

// A restore stopped once its fresh database exists drops it again; a server that stalls the drop
// holds the restore no longer than the drop's bound, and the error says the drop failed.
TEST_F(PostgresTest, AFailedRestoreDropsItsDatabaseWithinTheDropsBound) {
  if (base_.empty()) return;
  MigrateSource();
  ASSERT_NE(Psql(source_->url(), kSeedRows), "<psql failed>");
  const std::string output = dir_.Join("b.zip");
  ASSERT_TRUE(Backup(kNoStop, BackupOptions{"postgresql", "", source_->url(), output, nullptr}));
  const platform::sync::Context background = platform::sync::Background();
  auto holder_db = sql::Db::Open(sql::Dialect::kPostgreSQL, source_->url());
  ASSERT_TRUE(holder_db);
  // This session is opened before any lock is taken, since a new connection also has to read
  // pg_database. That catalogue is shared by the whole cluster, so a lock taken from the source
  // database holds up a drop issued from any other.
  auto holder = holder_db->Connection(background);
  ASSERT_TRUE(holder) << holder.error().Message();
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "the server stalls the drop" : "the drop goes through");
    auto stop = platform::sync::WithCancel(background);
    const RestoreOptions options{output, "postgresql", "", Target()};
    PostgresRestoreSeams seams;
    // The short bound keeps the stalled run brief. The long one leaves a slow server enough time
    // to finish a drop that nothing blocks.
    seams.cleanup_timeout = std::chrono::milliseconds(stall ? 300 : 15000);
    // Declared outside the hook so that the transaction outlives it: the table lock lasts only
    // until its transaction ends.
    std::optional<sql::Tx> lock;
    seams.stage = [&](std::string_view stage) {
      // The fresh database already exists at this stage, so the cancelled restore has something to
      // clean up.
      if (stage == "load") stop.cancel();
      if (stage == "cleanup" && stall) {
        // Every read of the database catalogue waits behind this lock until it is let go.
        auto tx = holder->Begin();
        ASSERT_TRUE(tx) << tx.error().Message();
        ASSERT_TRUE(tx->Exec("LOCK TABLE pg_catalog.pg_database IN ACCESS EXCLUSIVE MODE"));
        lock = std::move(*tx);
      }
    };
    // The restore code gets a pointer to the local seams, whose hook refers to stop and lock, so
    // all three must outlive the Restore call.
    SetPostgresRestoreSeamsForTesting(&seams);
    auto restore = Restore(stop.ctx, options);
    // Cleared before the first assertion that could leave the test, so no later restore finds a
    // pointer to a dead object.
    SetPostgresRestoreSeamsForTesting(nullptr);
    ASSERT_FALSE(restore);
    // The cancellation stays recognisable in both runs, even when the message also reports the
    // failed cleanup.
    EXPECT_TRUE(errors::Is(restore.error(), platform::sync::kErrCanceled))
        << restore.error().Message();
    if (stall) {
      EXPECT_NE(restore.error().Message().find("verify failed PostgreSQL restore cleanup"),
                std::string::npos)
          << restore.error().Message();
      // A failed assertion inside the hook leaves only the hook, so the lock is checked here
      // before it is used.
      ASSERT_TRUE(lock);
      // The rollback must come before Exists, which reads pg_database from another session and
      // would wait behind this very lock.
      ASSERT_TRUE(lock->Rollback());
      // The drop did not get through within its bound, so the database is still there, and
      // TearDown removes it.
      EXPECT_TRUE(Exists(targets_.back()));
    } else {
      EXPECT_FALSE(Exists(targets_.back()));
    }
  }
  holder->Close();
  ASSERT_TRUE(holder_db->Close());
}

// The catalog rules on a plain database of the test server.
// A check or backup that waits for the maintenance lock held by another session stops when its
// context ends, with the context's error, and takes nothing.
TEST_F(PostgresTest, AWaitForTheLockEndsWithTheContext) {
  if (base_.empty()) return;
  MigrateSource();
  const platform::sync::Context background = platform::sync::Background();
  auto holder_db = sql::Db::Open(sql::Dialect::kPostgreSQL, source_->url());
  ASSERT_TRUE(holder_db);
  auto holder = holder_db->Connection(background);
  ASSERT_TRUE(holder) << holder.error().Message();
  // An advisory lock of this kind belongs to the session and lasts until it is unlocked or the
  // session ends. It is therefore taken on a connection kept for the purpose, which must also do
  // the unlocking.
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_lock($1)", {migrations::kAdvisoryLockKey}));
  // Counts the sessions waiting for an advisory lock in the source database. pg_locks covers the
  // whole cluster, so the filter on the current database keeps other databases' waiters out of the
  // count.
  const auto waiters = [&] {
    return Psql(source_->url(),
                "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                "WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = "
                "current_database()");
  };
  // Way 0 waits in Check and way 1 in Backup.
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way);
    // Each way needs a new context, since a cancelled one does not come back to life.
    auto [ctx, cancel] = platform::sync::WithCancel(background);
    // Written by the runner thread and read only after join, so it needs no lock of its own.
    Status done;
    // The init-capture copies ctx, a structured binding, which C++17 does not let a lambda capture
    // directly.
    std::thread runner([&, ctx = ctx] {
      if (way == 0) {
        auto checked = Check(ctx, CheckOptions{"postgresql", "", source_->url()});
        done = checked ? Status() : Status(errors::Fail(checked.error()));
      } else {
        auto backed = Backup(
            ctx, BackupOptions{"postgresql", "", source_->url(), dir_.Join("waited.zip"), nullptr});
        done = backed ? Status() : Status(errors::Fail(backed.error()));
      }
    });
    while (waiters() != "1\n") std::this_thread::yield();
    // Reached only once the server itself reports one waiter, so the cancel hits the wait for the
    // lock and not the work before it.
    cancel();
    runner.join();
    ASSERT_FALSE(done);
    EXPECT_TRUE(errors::Is(done.error(), platform::sync::kErrCanceled)) << done.error().Message();
    // The request must be gone from the server too, not merely abandoned by the client. Otherwise
    // the session could still be granted the lock later.
    EXPECT_EQ(waiters(), "0\n");
  }
  EXPECT_FALSE(stdfs::exists(dir_.Join("waited.zip")));
  // Once the holder lets go the same check runs.
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_unlock($1)", {migrations::kAdvisoryLockKey}));
  holder->Close();
  ASSERT_TRUE(holder_db->Close());
  auto checked = Check(kNoStop, CheckOptions{"postgresql", "", source_->url()});
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(checked->status, "current");
}

TEST_F(PostgresTest, CatalogRulesAndOrder) {
  if (base_.empty()) return;
  // With one connection in the pool, statements outside a transaction share a session with those
  // inside one. The transaction opened in tables has to end before the next Exec can run.
  auto db =
      sql::Db::Open(sql::Dialect::kPostgreSQL, source_->url(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db);
  const auto tables = [&]() -> Result<std::vector<PostgresTable>> {
    sql::Tx tx = DZ_TRY(db->Begin(platform::sync::Background()));
    return PostgresTables(tx);
  };
  ASSERT_TRUE(
      db->With(platform::sync::Background())
          .Exec("CREATE TABLE zeta (id int PRIMARY KEY);"
                "CREATE TABLE alpha (id int PRIMARY KEY, z int REFERENCES zeta (id), "
                "  self int REFERENCES alpha (id));"
                "CREATE TABLE beta (b int, a int, PRIMARY KEY (b, a));"
                "CREATE TABLE aardvark (id int PRIMARY KEY, alpha int REFERENCES alpha (id))"));
  // By name alone alpha would come second, but it refers to zeta and must wait for it. Its column
  // self refers to alpha itself; if that counted as a dependency, alpha could never be placed.
  auto ordered = tables();
  ASSERT_TRUE(ordered) << ordered.error().Message();
  std::vector<std::string> names;
  for (const PostgresTable& t : *ordered) names.push_back(t.name);
  // zeta and beta first (name order), alpha once zeta is placed, aardvark after alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "zeta", "alpha", "aardvark"}));
  // The key keeps its declared order, b before a, and is not sorted by name.
  EXPECT_EQ((*ordered)[0].primary_key, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(PostgresCopyOut("beta", (*ordered)[0].columns, (*ordered)[0].primary_key),
            "COPY (SELECT \"b\", \"a\" FROM \"public\".\"beta\" ORDER BY \"b\", \"a\") TO STDOUT "
            "(FORMAT BINARY)");

  // setup breaks one rule on an otherwise sound schema, want is the error without its common
  // prefix, and teardown restores the schema.
  struct Case {
    std::string setup, teardown, want;
  };
  // The first case closes a loop: zeta refers to aardvark, aardvark to alpha, and alpha to zeta.
  // The generated column is refused although its name is plain, as COPY FROM does not accept such
  // a column in its list.
  const Case cases[] = {
      {"ALTER TABLE zeta ADD COLUMN back int REFERENCES aardvark (id)",
       "ALTER TABLE zeta DROP COLUMN back", "PostgreSQL table dependencies are cyclic"},
      {"CREATE TABLE \"Bad\" (id int PRIMARY KEY)", "DROP TABLE \"Bad\"",
       "unsupported PostgreSQL table identifier"},
      {"CREATE TABLE \"evil\"\"name\" (id int PRIMARY KEY)", "DROP TABLE \"evil\"\"name\"",
       "unsupported PostgreSQL table identifier"},
      {"ALTER TABLE beta ADD COLUMN \"Odd\" int", "ALTER TABLE beta DROP COLUMN \"Odd\"",
       "unsupported PostgreSQL column"},
      {"ALTER TABLE beta ADD COLUMN g int GENERATED ALWAYS AS (a + b) STORED",
       "ALTER TABLE beta DROP COLUMN g", "unsupported PostgreSQL column"},
      {"CREATE TABLE nokey (id int)", "DROP TABLE nokey",
       "PostgreSQL table nokey lacks columns or primary key"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->With(platform::sync::Background()).Exec(c.setup)) << c.setup;
    auto got = tables();
    ASSERT_FALSE(got) << c.setup;
    EXPECT_EQ(got.error().Message(), "database backup failed integrity checks: " + c.want);
    // Undone before the next case, so that each error has a single cause.
    ASSERT_TRUE(db->With(platform::sync::Background()).Exec(c.teardown)) << c.teardown;
  }

  // Orphans under MATCH SIMPLE and MATCH FULL.
  ASSERT_TRUE(
      db->With(platform::sync::Background())
          .Exec("CREATE TABLE parent (a int, b int, PRIMARY KEY (a, b));"
                "CREATE TABLE simple_child (id int PRIMARY KEY, a int, b int, CONSTRAINT fk_simple "
                "  FOREIGN KEY (a, b) REFERENCES parent (a, b) MATCH SIMPLE NOT VALID);"
                "CREATE TABLE full_child (id int PRIMARY KEY, a int, b int, CONSTRAINT fk_full "
                "  FOREIGN KEY (a, b) REFERENCES parent (a, b) MATCH FULL NOT VALID)"));
  struct Orphan {
    std::string insert;
    std::string want;  // empty: sound
  };
  // parent stays empty, so a key without nulls, such as (5, 6), is an orphan. MATCH SIMPLE lets a
  // row pass as soon as one key column is null, so (1, NULL) is sound there. MATCH FULL accepts
  // nulls only in all key columns at once: (NULL, NULL) is sound, and (1, NULL) is not.
  const Orphan orphans[] = {
      {"INSERT INTO simple_child VALUES (1, 1, NULL)", ""},
      {"INSERT INTO full_child VALUES (1, NULL, NULL)", ""},
      {"INSERT INTO full_child VALUES (2, 1, NULL)",
       "PostgreSQL foreign key fk_full has orphan rows"},
      {"INSERT INTO simple_child VALUES (2, 5, 6)",
       "PostgreSQL foreign key fk_simple has orphan rows"},
  };
  for (const Orphan& o : orphans) {
    // NOT VALID constraints still check new rows: turn the triggers off to plant orphans.
    ASSERT_TRUE(db->With(platform::sync::Background())
                    .Exec("SET session_replication_role = replica; " + o.insert +
                          "; SET session_replication_role = DEFAULT"))
        << o.insert;
    // Going back to the default role does not recheck rows already stored, so the planted row is
    // still there for the verification to find.
    Status got = VerifyPostgresForeignKeys(platform::sync::Background(), *db);
    if (o.want.empty()) {
      EXPECT_TRUE(got) << o.insert << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << o.insert;
      EXPECT_EQ(got.error().Message(), "database backup failed integrity checks: " + o.want);
    }
    // Both child tables are emptied, so each planted row is judged alone and an earlier orphan
    // cannot cause a later error.
    ASSERT_TRUE(db->With(platform::sync::Background())
                    .Exec("DELETE FROM simple_child; DELETE FROM full_child"));
  }
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace darovidiz::dbops
