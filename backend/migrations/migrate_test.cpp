// The runner: forward along the chain from any revision, refusals, failed steps that leave the
// last good revision, the engine safeguards and the PostgreSQL lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "migrations/engine_fixture.h"
#include "migrations/internal.h"

namespace darovidiz::migrations {
namespace {

using engine_testing::EngineTest;
using platform::time::Instant;

// Each test runs against the engine its parameter names. The helpers read the two records that
// must agree after every step, the revision row and the marker row, so a test can tell a step that
// moved both from one that moved a single record.
class MigrateTest : public EngineTest {
 protected:
  std::string Revision() { return One("SELECT version_num FROM alembic_version"); }
  std::string Marker() { return One("SELECT version FROM schema_metadata"); }

  // Whether the runner's connection (the writer, on SQLite) enforces foreign keys.
  std::string ForeignKeysOnWriter() {
    // SQLite keeps this setting per connection, so it has to be read on the connection the runner
    // uses. The answer from another connection would say nothing about what a run left behind.
    auto conn = db().Connection(platform::sync::Background());
    EXPECT_TRUE(conn);
    auto row = conn->QueryRow("PRAGMA foreign_keys");
    auto on = row.Int64(0);
    EXPECT_TRUE(on);
    // A failed read also gives "off", but the expectation above has then already recorded the
    // failure.
    return on && *on == 1 ? "on" : "off";
  }
};

TEST_P(MigrateTest, EveryRevisionMovesForwardToTheHead) {
  for (const auto& from : Revisions()) {
    SCOPED_TRACE(from.id);
    // Without a new database, the second pass would start at the head that the first pass reached,
    // and its first Migrate would be refused as a downgrade.
    Fresh();
    ASSERT_TRUE(Migrate(from.id));
    EXPECT_EQ(Revision(), from.id);
    EXPECT_EQ(Marker(), from.marker);
    // In the last pass the starting revision is the head itself, so this call covers a run with no
    // step left to apply.
    auto migrated = Migrate(kHeadRevision);
    ASSERT_TRUE(migrated) << migrated.error().Message();
    // The id and marker are spelled out instead of being taken from kHeadRevision, so a changed
    // head constant or registry entry shows up here.
    EXPECT_EQ(Revision(), "d6b127a8ef90");
    EXPECT_EQ(Marker(), "vantorel-d6b127a8ef90");
    EXPECT_TRUE(VerifyCurrent(platform::sync::Background(), db(), dialect()));
  }
}

TEST_P(MigrateTest, AppliedAtIsTheFirstRunsClockAndNeverChanges) {
  // 1718000000 seconds is 2024-06-10T06:13:20Z. The 999999999 nanoseconds must be cut to 999999
  // microseconds; rounding would carry into the next second and give 06:13:21.000000.
  ASSERT_TRUE(Migrate("0cba9fd71e16", Instant{1718000000, 999999999}));
  EXPECT_EQ(One("SELECT applied_at FROM schema_metadata"), "2024-06-10T06:13:20.999999Z");
  // The second clock reads a time in 2030, so a later step that stamped the row again would change
  // the text compared below.
  ASSERT_TRUE(Migrate(kHeadRevision, Instant{1900000000, 0}));
  EXPECT_EQ(One("SELECT applied_at FROM schema_metadata"), "2024-06-10T06:13:20.999999Z");
}

TEST_P(MigrateTest, AtTheTargetNothingRunsButTheHeadIsStillChecked) {
  ASSERT_TRUE(Migrate("c2e49a7b031d"));
  EXPECT_EQ(Revision(), "c2e49a7b031d");
  EXPECT_EQ(Marker(), "vantorel-c2e49a7b031d");
  // Asking for the revision the database already has is neither a downgrade nor an error, and it
  // leaves the revision row as it was.
  ASSERT_TRUE(Migrate("c2e49a7b031d"));
  EXPECT_EQ(Revision(), "c2e49a7b031d");
  ASSERT_TRUE(Migrate(kHeadRevision));
  ASSERT_TRUE(Migrate(kHeadRevision));
  if (sqlite()) {
    // A broken foreign key: the head check of a run with nothing to do still finds it.
    auto conn = db().Connection(platform::sync::Background());
    ASSERT_TRUE(conn);
    // With enforcement on, the insert below would be refused, because neither the checkpoint nor
    // the memory revision it names exists.
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(conn->Exec(
        "INSERT INTO checkpoint_items (id, checkpoint_id, ordinal, memory_revision_id, manifest, "
        "created_at) VALUES ('i1', 'missing', 0, 'missing', '{}', 'T')"));
    // Switching enforcement back on does not recheck rows already stored, so the dangling row
    // stays until something checks foreign keys explicitly.
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = ON"));
    conn->Close();
    // The revision, marker and tables still match the head here. Only the foreign-key part of the
    // head check can make this run fail.
    auto checked = Migrate(kHeadRevision);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(),
              "database schema failed integrity checks: foreign key violation");
  }
}

TEST_P(MigrateTest, RefusesDowngradesAndUnknownTargets) {
  ASSERT_TRUE(Migrate("8f4c2a1e9b07"));
  // The target is a known revision that lies earlier in the chain, so it gets the downgrade
  // refusal and not the unknown-revision error tested below.
  auto down = Migrate("0cba9fd71e16");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(),
            "refusing destructive downgrade from 8f4c2a1e9b07 to 0cba9fd71e16");
  EXPECT_EQ(Revision(), "8f4c2a1e9b07");
  // Ids must match exactly. The third entry is the head id in upper case and the fourth is the
  // head id without its last character, so neither case folding nor prefix matching may accept
  // them.
  for (const char* target : {"", "zzz", "D6B127A8EF90", "d6b127a8ef9"}) {
    auto unknown = Migrate(target);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(errors::Is(unknown.error(), kErrUnknownRevision));
    EXPECT_EQ(unknown.error().Message(),
              "unknown or newer database revision: " + errors::Quote(target));
  }
  EXPECT_EQ(Revision(), "8f4c2a1e9b07");
  // An unknown target fails before any connection is taken: a closed pool does not matter.
  ASSERT_TRUE(db().Close());
  // If the runner touched the pool before checking the target, the error would come from the
  // closed pool and the kErrUnknownRevision test below would fail.
  auto closed = MigrateTo(platform::sync::Background(), db(), dialect(), "zzz");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), kErrUnknownRevision));
}

TEST_P(MigrateTest, AFailedStepLeavesTheLastGoodRevisionAndResumes) {
  ASSERT_TRUE(Migrate("5d31f1c8b73a"));
  // An index that takes the name the third step needs (indexes are not compared by the
  // inspection outside session_context_links).
  Exec("CREATE INDEX ix_session_child_admissions_workspace ON goals (workspace)");
  // The database is at the second revision, so the run begins with the step to d713c1b9a4ef and
  // meets the occupied index name there.
  auto failed = Migrate(kHeadRevision);
  ASSERT_FALSE(failed);
  // Only the part up to the last colon is compared, since the text after it comes from the
  // database engine and differs between the two.
  const std::string prefix =
      "apply revision d713c1b9a4ef: CREATE INDEX ix_session_child_admissions_workspace ON "
      "session_child_admissions (workspace): ";
  EXPECT_EQ(failed.error().Message().substr(0, prefix.size()), prefix) << failed.error().Message();
  EXPECT_EQ(Revision(), "5d31f1c8b73a");
  EXPECT_EQ(Marker(), "vantorel-5d31f1c8b73a");
  // Inspect compares the exact tables and columns with those of 5d31f1c8b73a, so a table left over
  // from the failed step would make it fail even though the revision row is right.
  auto state = Inspect(platform::sync::Background(), db(), dialect());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->revision, "5d31f1c8b73a");
  // The setting belongs to the connection and would outlive the run, so a failed run that left it
  // off would let later writes store dangling references.
  if (sqlite()) {
    EXPECT_EQ(ForeignKeysOnWriter(), "on");
  }

  // With the name free again, the next run repeats the failed step from its beginning and goes on
  // to the head, with no other repair.
  Exec("DROP INDEX ix_session_child_admissions_workspace");
  ASSERT_TRUE(Migrate(kHeadRevision));
  EXPECT_EQ(Revision(), "d6b127a8ef90");
  if (sqlite()) {
    EXPECT_EQ(ForeignKeysOnWriter(), "on");
  }
}

TEST_P(MigrateTest, RowsSurviveEveryRebuild) {
  ASSERT_TRUE(Migrate("0cba9fd71e16"));
  // The single quotes are part of the string, so it can be joined into the statements as a
  // complete SQL literal.
  const std::string t = "'2024-01-01T00:00:00.000000Z'";
  // The goal comes first, then the session that names it as its root, then the revision row that
  // names both, so every reference has its target when it is inserted. The stream_version of 4 is
  // looked for again after the migration.
  Exec(
      "INSERT INTO goals (id, workspace, owner_id, title, description, required_for_parent, "
      "status, constraints, criteria, tags, metadata, goal_version, stream_version, "
      "created_at, updated_at, status_changed_at) VALUES ('g1', 'w', 'o', 't', 'd', TRUE, "
      "'active', '{}', '[]', '[]', '{}', 1, 4, " +
      t + ", " + t + ", " + t + ")");
  Exec(
      "INSERT INTO sessions (id, workspace, root_goal_id, actor_id, status, context, "
      "started_at, ended_at, created_at, updated_at) VALUES ('s1', 'w', 'g1', 'a', 'open', "
      "'{\"b\": 1, \"a\": [true, null]}', " +
      t + ", NULL, " + t + ", " + t + ")");
  Exec(
      "INSERT INTO goal_revisions (id, workspace, goal_id, revision, snapshot, session_id, "
      "created_at) VALUES ('gr1', 'w', 'g1', 1, '{}', 's1', " +
      t + ")");
  ASSERT_TRUE(Migrate(kHeadRevision));
  // The old parent is NULL, and joining NULL with || would make the whole text NULL, hence the
  // COALESCE. The two values of 1 after the status, version and rsi_policy_revision, were not in
  // the insert; the migration supplied them.
  EXPECT_EQ(One("SELECT id || '|' || workspace || '|' || root_goal_id || '|' || "
                "COALESCE(parent_session_id, 'NULL') || '|' || actor_id || '|' || status || "
                "'|' || version || '|' || rsi_policy_revision || '|' || started_at FROM "
                "sessions"),
            "s1|w|g1|NULL|a|open|1|1|2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(One("SELECT session_id FROM goal_revisions"), "s1");
  // No policy row was inserted, so this one was created by the migration for s1. Its
  // expected_stream_version of 4 equals the stream_version of g1, the session's root goal, and its
  // hash is the one the "base" mode gets in ExecutionValuesFollowTheMode.
  EXPECT_EQ(One("SELECT session_id || '|' || revision || '|' || expected_stream_version || '|' "
                "|| receipt_schema_version || '|' || execution_policy_hash FROM "
                "session_rsi_policy_revisions"),
            "s1|1|4|1|9e7c54b7e671bbb5420988733b24ca2642c757eb9d0f3cf1c7240256125742be");
  // The rebuilt tables still bind their foreign keys.
  auto orphan =
      db().With(platform::sync::Background())
          .Exec(
              "INSERT INTO goal_revisions (id, workspace, goal_id, revision, snapshot, session_id, "
              "created_at) VALUES ('gr2', 'w', 'g1', 2, '{}', 'missing', " +
              t + ")");
  // The row has its own id and revision number, so a clash with gr1 cannot explain the refusal.
  EXPECT_FALSE(orphan);
  // parent_session_id points back into sessions itself, so this reference is tested apart from the
  // one held by another table.
  auto parent = db().With(platform::sync::Background())
                    .Exec(
                        "INSERT INTO sessions (id, workspace, parent_session_id, status, context, "
                        "started_at, "
                        "created_at, updated_at) VALUES ('s2', 'w', 'missing', 'open', '{}', " +
                        t + ", " + t + ", " + t + ")");
  EXPECT_FALSE(parent);
}

TEST_P(MigrateTest, ExecutionValuesFollowTheMode) {
  ASSERT_TRUE(Migrate("d713c1b9a4ef"));
  const std::string t = "'2024-01-01T00:00:00.000000Z'";
  Exec(
      "INSERT INTO sessions (id, workspace, status, context, started_at, created_at, "
      "updated_at) VALUES ('s1', 'w', 'open', '{}', " +
      t + ", " + t + ", " + t + ")");
  // The mode serves as the row id too, which makes the result easy to match. Both rows belong to
  // s1, so they take revision numbers 1 and 2.
  for (const char* mode : {"base", "isolated"}) {
    Exec(std::string("INSERT INTO session_rsi_policy_revisions (id, workspace, session_id, "
                     "actor_id, revision, expected_session_version, mode, behavior, budget, "
                     "behavior_policy_hash, budget_policy_hash, content_hash, "
                     "runtime_guard_digest, runtime_generation, runtime_lease_id, "
                     "runtime_policy_authority_digest, admission_hash, runtime_guard_source, "
                     "runtime_guard_observed_at, created_at) VALUES ('") +
         mode + "', 'w', 's1', 'a', " + (std::string(mode) == "base" ? "1" : "2") + ", 1, '" +
         mode + "', '{}', '{}', 'h', 'h', 'h', 'd', 0, 'l', 'd', 'h', 'src', " + t + ", " + t +
         ")");
  }
  // This applies just the one step after d713c1b9a4ef, the step that fills the receipt version,
  // execution document and hash of the rows already there.
  ASSERT_TRUE(Migrate("8f4c2a1e9b07"));
  // The documents are compared as text, so key order and the absence of spaces count. They differ
  // only in kernel_isolation, which is enough to give each mode its own hash.
  EXPECT_EQ(Column("SELECT id || '|' || receipt_schema_version || '|' || execution_policy_hash "
                   "|| '|' || execution FROM session_rsi_policy_revisions ORDER BY id"),
            (std::vector<std::string>{
                "base|1|9e7c54b7e671bbb5420988733b24ca2642c757eb9d0f3cf1c7240256125742be|{"
                "\"kernel_isolation\":\"none\",\"owner_consent_receipt_id\":null,\"policy_"
                "revision\":\"rsi-execution-v1\",\"risk_notice_revision\":null,\"schema_"
                "version\":1}",
                "isolated|1|9160aa0ef9c499e04e5a73a43020ef1c5d2bf6144560ef990a5b928b715108cc|{"
                "\"kernel_isolation\":\"mxc_appcontainer_v1\",\"owner_consent_receipt_id\":null,"
                "\"policy_revision\":\"rsi-execution-v1\",\"risk_notice_revision\":null,"
                "\"schema_version\":1}",
            }));
}

TEST_P(MigrateTest, ParentIndexBecomesPlainAtTheHead) {
  ASSERT_TRUE(Migrate("c2e49a7b031d"));
  const std::string t = "'2024-01-01T00:00:00.000000Z'";
  for (const char* id : {"p", "a", "b"}) {
    Exec(std::string("INSERT INTO sessions (id, workspace, status, context, started_at, "
                     "created_at, updated_at) VALUES ('") +
         id + "', 'w', 'open', '{}', " + t + ", " + t + ", " + t + ")");
  }
  // The statement stops before the side session, so each use below adds its own side session and
  // the same parent.
  const std::string link =
      "INSERT INTO session_context_links (workspace, owner_actor_id, side_session_id, "
      "parent_session_id, version, status, created_at) VALUES ('w', 'o', ";
  Exec(link + "'a', 'p', 1, 'active', " + t + ")");
  // The side session b is new, so the clash is on the parent: before the head revision, p cannot
  // have a second active link.
  EXPECT_FALSE(
      db().With(platform::sync::Background()).Exec(link + "'b', 'p', 1, 'active', " + t + ")"));
  ASSERT_TRUE(Migrate(kHeadRevision));
  // The link from a to p came through the migration unchanged.
  EXPECT_EQ(One("SELECT side_session_id || parent_session_id FROM session_context_links"), "ap");
  // This is the same insert that was refused above. It now succeeds, so one parent can have
  // several active links.
  EXPECT_TRUE(
      db().With(platform::sync::Background()).Exec(link + "'b', 'p', 1, 'active', " + t + ")"));
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         engine_testing::DialectLabel);

TEST(MigrateSQLite, DanglingReferenceFailsTheStepsForeignKeyCheck) {
  testutil::TempDir dir;
  auto db = sql::Db::Open(Dialect::kSQLite, engine_testing::SQLiteURI(dir.Join("vantorel.db")));
  ASSERT_TRUE(db);
  ASSERT_TRUE(MigrateTo(platform::sync::Background(), *db, Dialect::kSQLite, "d713c1b9a4ef"));
  {
    // The inner block ends the use of this connection before MigrateTo asks the same pool for one.
    auto conn = db->Connection(platform::sync::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(conn->Exec(
        "INSERT INTO sessions (id, workspace, parent_session_id, status, context, started_at, "
        "created_at, updated_at) VALUES ('s1', 'w', 'missing', 'open', '{}', 'T', 'T', 'T')"));
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = ON"));
  }
  // The dangling parent was stored before the run, so the statements of the step can succeed and
  // the foreign-key check still has to stop it. The error then names the step, unlike the head
  // check of a run with nothing to do.
  auto failed = MigrateTo(platform::sync::Background(), *db, Dialect::kSQLite, kHeadRevision);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), kErrIntegrity));
  EXPECT_EQ(failed.error().Message(),
            "revision 8f4c2a1e9b07: database schema failed integrity checks");
  // Inspect succeeds although the dangling row is still there, because it judges the revision,
  // marker and structure and not the references between rows.
  auto state = Inspect(platform::sync::Background(), *db, Dialect::kSQLite);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->revision, "d713c1b9a4ef");
  auto conn = db->Connection(platform::sync::Background());
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->QueryRow("PRAGMA foreign_keys").Int64(0), 1);
}

TEST(LockKey, IsTheProductWord) {
  // Python computes the key from the bytes independently of the C++ constant. The newline in the
  // comparison is the one print adds.
  const std::string out =
      engine_testing::Python("print(int.from_bytes(b'VANTOREL', 'big', signed=True))\n");
  EXPECT_EQ(out, std::to_string(kAdvisoryLockKey) + "\n");
}

// The fixture holds one database for the whole test and a schema that each SetUp call replaces,
// which lets a test call SetUp again to get an empty schema while its open connections stay in the
// same database.
class MigratePostgreSQL : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = testutil::PostgresURL();
    if (url.empty()) return;
    // A database of its own: advisory locks are per database, and other tests migrate in the
    // shared test database at the same time.
    if (!database_) {
      auto database = testutil::PostgresDatabase::Create(url);
      ASSERT_TRUE(database) << database.error().Message();
      database_.emplace(std::move(*database));
    }
    schema_.reset();
    auto schema = testutil::PostgresSchema::Create(database_->url());
    ASSERT_TRUE(schema) << schema.error().Message();
    schema_.emplace(std::move(*schema));
  }
  // Each call opens a separate pool on the current schema. Runners need separate sessions, because
  // a PostgreSQL session can take an advisory lock it already holds and would not wait for itself.
  sql::Db Open() {
    auto db = sql::Db::Open(Dialect::kPostgreSQL, schema_->url());
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  std::optional<testutil::PostgresDatabase> database_;
  // Members are destroyed in reverse order, so the schema goes before the database that contains
  // it. Keep this declaration after database_.
  std::optional<testutil::PostgresSchema> schema_;
};

TEST_F(MigratePostgreSQL, RunnersSerialiseOnTheAdvisoryLock) {
  // A holder of the lock keeps a runner waiting until it lets go.
  sql::Db holder_db = Open();
  auto holder = holder_db.Connection(platform::sync::Background());
  ASSERT_TRUE(holder);
  // This lock belongs to the session and not to a transaction, so it stays held until the explicit
  // unlock or the end of the connection.
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_lock($1)", {sql::Param(kAdvisoryLockKey)}));
  std::atomic<bool> done = false;
  sql::Db first_db = Open();
  // The thread writes this plain variable and the test reads it only after join. The flag above is
  // read while the thread runs, so it has to be atomic.
  Status first_status;
  std::thread first([&] {
    first_status =
        MigrateTo(platform::sync::Background(), first_db, Dialect::kPostgreSQL, kHeadRevision);
    done = true;
  });
  // The pause gives the runner time to reach the lock. On a slow machine the check becomes weaker,
  // but it does not fail falsely.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done);
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_unlock($1)", {sql::Param(kAdvisoryLockKey)}));
  first.join();
  ASSERT_TRUE(first_status) << first_status.error().Message();

  // Two runners at once on a fresh schema: one migrates, the other finds the head.
  SetUp();
  // SetUp kept the database and replaced only the schema, so these runners start from empty and
  // still compete for the same lock that the holder connection can see.
  sql::Db a = Open();
  sql::Db b = Open();
  Status sa, sb;
  std::thread ta([&] {
    sa = MigrateTo(platform::sync::Background(), a, Dialect::kPostgreSQL, kHeadRevision);
  });
  std::thread tb([&] {
    sb = MigrateTo(platform::sync::Background(), b, Dialect::kPostgreSQL, kHeadRevision);
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(sa) << sa.error().Message();
  EXPECT_TRUE(sb) << sb.error().Message();
  EXPECT_TRUE(VerifyCurrent(platform::sync::Background(), a, Dialect::kPostgreSQL));

  // The lock is released after a run, also a failed one.
  auto down = MigrateTo(platform::sync::Background(), a, Dialect::kPostgreSQL, "0cba9fd71e16");
  ASSERT_FALSE(down);
  // The try variant answers at once instead of waiting. The holder gave up its own lock earlier,
  // so a 1 here means that no runner's session still has it.
  auto row = holder->QueryRow("SELECT pg_try_advisory_lock($1)", {sql::Param(kAdvisoryLockKey)});
  EXPECT_EQ(*row.Int64(0), 1);
  (void)holder->Exec("SELECT pg_advisory_unlock($1)", {sql::Param(kAdvisoryLockKey)});
}

// A run whose context ends midway (here once the first step reads the clock) fails, and still
// lets go of the lock: its closing statement runs under a context that is never cancelled.
TEST_F(MigratePostgreSQL, ARunWhoseContextEndsMidwayLetsGoOfTheLock) {
  sql::Db runner = Open();
  auto cancel = platform::sync::WithCancel(platform::sync::Background());
  Options o;
  o.now = [&] {
    // The clock is read while the first revision is being applied, so cancelling here ends the
    // context after the lock was taken and before the run is complete.
    cancel.cancel();
    return Instant{1700000000, 0};
  };
  auto ended = MigrateTo(cancel.ctx, runner, Dialect::kPostgreSQL, kHeadRevision, o);
  ASSERT_FALSE(ended);
  // A second pool gives a different session, which is needed to notice a lock left behind. The
  // runner's pool stays open meanwhile, since ending its session would free the lock by itself.
  sql::Db other = Open();
  auto holder = other.Connection(platform::sync::Background());
  ASSERT_TRUE(holder);
  auto row = holder->QueryRow("SELECT pg_try_advisory_lock($1)", {sql::Param(kAdvisoryLockKey)});
  // A failed read becomes -1 and fails the comparison, instead of dereferencing a missing value.
  EXPECT_EQ(row.Int64(0).value_or(-1), 1);
  (void)holder->Exec("SELECT pg_advisory_unlock($1)", {sql::Param(kAdvisoryLockKey)});
}

// The bookkeeping statements refuse a revision row or marker other than the expected one.
class BookkeepingTest : public EngineTest {};

TEST_P(BookkeepingTest, StampAndMarkerNeedTheirPredecessor) {
  ASSERT_TRUE(Migrate("0cba9fd71e16"));
  auto tx = db().Begin(platform::sync::Background());
  ASSERT_TRUE(tx);
  // Stamp takes the new revision first and the expected one second, while UpdateMarker below takes
  // the expected marker first and the new one second. The row holds 0cba9fd71e16 here, so
  // expecting 5d31f1c8b73a matches nothing.
  auto stamped = Stamp(*tx, dialect(), "d713c1b9a4ef", "5d31f1c8b73a");
  ASSERT_FALSE(stamped);
  EXPECT_EQ(stamped.error().Message(), "Alembic stamp changed 0 rows");
  auto marked = UpdateMarker(*tx, dialect(), "vantorel-5d31f1c8b73a", "vantorel-d713c1b9a4ef");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().Message(),
            "schema marker must be \"vantorel-5d31f1c8b73a\" before applying migration");
  // An update that matches no row is not an SQL error, so the transaction is still usable on
  // PostgreSQL after the two refusals. The first revision's marker is "vantorel-v0.1" and does not
  // contain its id.
  EXPECT_TRUE(Stamp(*tx, dialect(), "5d31f1c8b73a", "0cba9fd71e16"));
  EXPECT_TRUE(UpdateMarker(*tx, dialect(), "vantorel-v0.1", "vantorel-5d31f1c8b73a"));
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(One("SELECT version_num FROM alembic_version"), "0cba9fd71e16");
}

TEST_P(BookkeepingTest, AStatementListStopsAtTheFirstFailureNamingItsFirstLine) {
  auto tx = db().Begin(platform::sync::Background());
  ASSERT_TRUE(tx);
  // The second statement fails because table a exists by then. Its text spans several lines, so
  // the message must stop at "CREATE TABLE a (".
  auto ran = ExecAll(*tx, {"CREATE TABLE a (x INTEGER)", "CREATE TABLE a (\nx INTEGER\n)",
                           "CREATE TABLE b (x INTEGER)"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message().rfind("CREATE TABLE a (: ", 0), 0u) << ran.error().Message();
  EXPECT_NE(ran.error().Cause(), nullptr);
  (void)tx->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Engines, BookkeepingTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         engine_testing::DialectLabel);

TEST(Runner, UnsupportedDialect) {
  testutil::TempDir dir;
  auto db = sql::Db::Open(Dialect::kSQLite, engine_testing::SQLiteURI(dir.Join("vantorel.db")));
  ASSERT_TRUE(db);
  // The database and the target are both valid, which leaves the dialect value as the only reason
  // to refuse.
  auto status =
      MigrateTo(platform::sync::Background(), *db, static_cast<Dialect>(7), kHeadRevision);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "unsupported migration dialect \"7\"");
}

TEST(Runner, HelpersText) {
  // The last argument limits how many placeholders are numbered: with 2, the third question mark
  // stays as it is.
  EXPECT_EQ(ReplacePlaceholders(Dialect::kPostgreSQL, "a = ? AND b = ? AND c = ?", 2),
            "a = $1 AND b = $2 AND c = ?");
  EXPECT_EQ(ReplacePlaceholders(Dialect::kSQLite, "a = ? AND b = ?", 2), "a = ? AND b = ?");
  std::string many = "VALUES (";
  // Twelve placeholders take the numbering past $9, so two-digit numbers are covered.
  for (int i = 0; i < 12; ++i) many += i ? ", ?" : "?";
  EXPECT_EQ(ReplacePlaceholders(Dialect::kPostgreSQL, many + ")", 12),
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)");
  EXPECT_EQ(FirstLine("one\ntwo"), "one");
  EXPECT_EQ(FirstLine("whole"), "whole");
}

}  // namespace
}  // namespace darovidiz::migrations
