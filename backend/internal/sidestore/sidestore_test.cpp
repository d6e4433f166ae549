#include "internal/sidestore/sidestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs/file.h"
#include "testutil/testutil.h"

namespace darovidiz::sidestore {
namespace {

namespace fs = platform::fs;
namespace sync = platform::sync;

// IF NOT EXISTS lets the step run again on a store that already has the table.
Status MakeTable(sql::Tx& tx) {
  DZ_TRY(tx.Exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY)"));
  return {};
}

void Touch(const std::string& path) { ASSERT_TRUE(fs::EnsureRegularFile(path, 0600)); }

// Reads through the store's own connection, because foreign_keys and busy_timeout belong to a
// connection and another one would report its own values. Integers become decimal text so that one
// comparison serves them and words such as "wal"; an error becomes text that matches no expected
// value.
std::string PragmaText(Store& store, std::string_view pragma) {
  auto row = store.db().With(sync::Background()).QueryRow("PRAGMA " + std::string(pragma));
  auto value = row.Get(0);
  if (!value) return "error: " + value.error().Message();
  if (value->kind == sql::Kind::kInt64) return std::to_string(value->int64);
  return value->bytes;
}

TEST(SideStoreTest, ProfilesSetTheirPragmas) {
  struct Case {
    Profile profile;
    const char* journal_mode;
    const char* foreign_keys;
    const char* synchronous;  // 2 is FULL, SQLite's default
  };
  const Case cases[] = {
      {Profile::kRollbackForeignKeys, "delete", "1", "2"},
      {Profile::kWalFull, "wal", "0", "2"},
      {Profile::kWalFullForeignKeys, "wal", "1", "2"},
      {Profile::kWalForeignKeys, "wal", "1", "2"},
  };
  for (const Case& c : cases) {
    // Each case gets a new file, since WAL mode is recorded in the database and would carry over
    // to the next profile.
    testutil::TempDir dir;
    // 1234 differs from the default of 5000, so reading it back shows that the value was passed
    // on.
    auto store = Store::Open(dir.Join("s.db"), {.profile = c.profile, .busy_timeout_ms = 1234});
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(PragmaText(*store, "journal_mode"), c.journal_mode);
    EXPECT_EQ(PragmaText(*store, "foreign_keys"), c.foreign_keys);
    EXPECT_EQ(PragmaText(*store, "synchronous"), c.synchronous);
    EXPECT_EQ(PragmaText(*store, "busy_timeout"), "1234");
    // Every write transaction takes the write lock at its start.
    auto tx = store->Begin(sync::Background());
    ASSERT_TRUE(tx);
    // The second handle needs both settings: a zero time-out makes it fail at once instead of
    // waiting, and immediate makes it ask for the write lock at its start, where a deferred
    // transaction would begin without one.
    auto other =
        sql::Db::Open(sql::Dialect::kSQLite,
                      "file:" + dir.Join("s.db") + "?_pragma=busy_timeout(0)&_txlock=immediate");
    ASSERT_TRUE(other);
    auto blocked = other->Begin(sync::Background());
    // The first transaction has written nothing yet, so the refusal comes from the lock taken at
    // its start.
    EXPECT_FALSE(blocked) << "second writer began beside an open write transaction";
    (void)other->Close();
    ASSERT_TRUE(tx->Rollback());
    ASSERT_TRUE(store->Close());
  }
}

TEST(SideStoreTest, TheFileAndItsWriteAheadLogAreOwnerOnly) {
  testutil::TempDir dir;
  // With a zero umask the process masks no mode bits, so the modes found below come from the
  // store's code. The old mask is put back before the first assertion, which could leave the test
  // early.
  const mode_t old = ::umask(0);
  auto store = Store::Open(dir.Join("sub/dir/s.db"),
                           {.profile = Profile::kWalForeignKeys, .init = MakeTable});
  ::umask(old);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE(store->InTx(sync::Background(), [](sql::Tx& tx) -> Status {
    DZ_TRY(tx.Exec("INSERT INTO t (id) VALUES (1)"));
    return {};
  }));
  // The store is still open here: SQLite removes the -wal and -shm files when the last connection
  // closes normally.
  for (const char* name : {"s.db", "s.db-wal", "s.db-shm"}) {
    auto info = fs::Lstat(dir.Join(std::string("sub/dir/") + name));
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->Perm(), 0600u) << name;
  }
  // The missing ancestor was made by the open too, not just the direct parent.
  EXPECT_EQ(fs::Lstat(dir.Join("sub"))->Perm(), 0700u);
  ASSERT_TRUE(store->Close());

  // An existing wider file is narrowed.
  ASSERT_EQ(::chmod(dir.Join("sub/dir/s.db").c_str(), 0644), 0);
  auto again = Store::Open(dir.Join("sub/dir/s.db"), {.profile = Profile::kWalForeignKeys});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fs::Lstat(dir.Join("sub/dir/s.db"))->Perm(), 0600u);
  ASSERT_TRUE(again->Close());
}

TEST(SideStoreTest, EachRefusalNamesItsStep) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0700), 0);
  // The target is relative to the link's own directory, so linked leads to the real directory
  // beside it.
  ASSERT_EQ(::symlink("real", dir.Join("linked").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("real/leafdir").c_str(), 0700), 0);
  Touch(dir.Join("real/file.db"));
  ASSERT_EQ(::symlink("file.db", dir.Join("real/leaflink").c_str()), 0);
  Touch(dir.Join("plain"));
  struct Case {
    std::string path;
    Parent parent;
    Step step;
  };
  // The two linked cases differ by rule: kCreateUnlinked finds that the path resolves to real/,
  // while kExisting sees with Lstat that the parent is a link and not a directory. In the last
  // case plain is a file, so Lstat on plain/s.db fails with a not-a-directory error rather than a
  // missing file, and the leaf is examined before the parent by default.
  const Case cases[] = {
      {"relative/s.db", Parent::kCreate, Step::kNotAbsolute},
      {"   ", Parent::kCreate, Step::kNotAbsolute},
      {dir.Join("real/leafdir"), Parent::kCreate, Step::kLeafUnsafe},
      {dir.Join("real/leaflink"), Parent::kCreate, Step::kLeafUnsafe},
      {dir.Join("linked/s.db"), Parent::kCreateUnlinked, Step::kIndirection},
      {dir.Join("linked/s.db"), Parent::kExisting, Step::kParent},
      {dir.Join("missing/s.db"), Parent::kExisting, Step::kParent},
      {dir.Join("plain/s.db"), Parent::kCreate, Step::kInspectLeaf},
  };
  for (const Case& c : cases) {
    std::vector<Step> steps;
    // The refusal function records its step and marks the text, so the checks below can tell that
    // it ran and that its error is what Open returned.
    auto store =
        Store::Open(c.path, {.parent = c.parent, .refuse = [&](Step step, const Error& cause) {
                               steps.push_back(step);
                               return Error("refused: " + cause.Message());
                             }});
    ASSERT_FALSE(store) << c.path;
    // Exactly one call per failed open; it is asserted because steps[0] is read next.
    ASSERT_EQ(steps.size(), 1u) << c.path;
    EXPECT_EQ(steps[0], c.step) << c.path;
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(store.error().Message().rfind("refused: ", 0), 0u) << store.error().Message();
  }
  // Nothing was created for a refused path.
  EXPECT_FALSE(fs::Lstat(dir.Join("missing")));
  // The linked cases point here, so a file made before their refusal would have appeared under
  // real/.
  EXPECT_FALSE(fs::Lstat(dir.Join("real/s.db")));
  // Through a linked parent the store opens when links are allowed.
  auto linked = Store::Open(dir.Join("linked/s.db"), {.parent = Parent::kCreate});
  // kCreate skips the comparison with the resolved path, so the same path that was refused above
  // now opens.
  ASSERT_TRUE(linked) << linked.error().Message();
  ASSERT_TRUE(linked->Close());
}

TEST(SideStoreTest, TheStoresOwnCheckAndSchemaErrorsComeBackUnchanged) {
  testutil::TempDir dir;
  const Error own("own check");
  auto checked = Store::Open(dir.Join("a.db"), {.check = [&](const std::string& path) -> Status {
                               EXPECT_EQ(path, dir.Join("a.db"));
                               return errors::Fail(own);
                             }});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(errors::Is(checked.error(), own));
  EXPECT_FALSE(fs::Lstat(dir.Join("a.db"))) << "the check runs before the file is made";

  const Error schema("schema refused");
  bool refused = false;
  // The table is created before the step fails, which gives the rollback something to undo. The
  // refusal function is set only to show that a schema error does not reach it.
  auto failed = Store::Open(dir.Join("b.db"), {.init = [&](sql::Tx& tx) -> Status {
                                                 DZ_TRY(MakeTable(tx));
                                                 return errors::Fail(schema);
                                               },
                                               .refuse =
                                                   [&](Step, const Error& cause) {
                                                     refused = true;
                                                     return cause;
                                                   }});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), schema));
  EXPECT_FALSE(refused);
  // The schema step rolled back.
  auto reopened = Store::Open(dir.Join("b.db"), {});
  ASSERT_TRUE(reopened);
  // The file itself stays after the failed open. This second open has no schema step, so a table t
  // could only be left over from the first.
  EXPECT_EQ(reopened->db()
                .With(sync::Background())
                .QueryRow("SELECT count(*) FROM sqlite_master WHERE name = 't'")
                .Int64(0)
                .value(),
            0);
  ASSERT_TRUE(reopened->Close());
}

TEST(SideStoreTest, InTxCommitsRollsBackAndRefusesAnEndedContext) {
  testutil::TempDir dir;
  auto store = Store::Open(dir.Join("s.db"), {.init = MakeTable});
  ASSERT_TRUE(store) << store.error().Message();
  const Error boom("boom");
  // Builds a transaction body for one id; the inner lambda copies id because it runs after the
  // outer call has returned.
  auto insert = [](int id) {
    return [id](sql::Tx& tx) -> Status {
      DZ_TRY(tx.Exec("INSERT INTO t (id) VALUES (?)", {id}));
      return {};
    };
  };
  ASSERT_TRUE(store->InTx(sync::Background(), insert(1)));
  // The insert of 2 succeeds and only then does the body fail, so the row is gone only if InTx
  // rolls back.
  Status failed = store->InTx(sync::Background(), [&](sql::Tx& tx) -> Status {
    DZ_TRY(insert(2)(tx));
    return errors::Fail(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), boom));
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  // Cancelled before InTx is called, so beginning the transaction fails and the body is not run.
  cancel();
  bool ran = false;
  Status ended = store->InTx(ctx, [&](sql::Tx&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), sync::kErrCanceled));
  EXPECT_FALSE(ran);
  // One query covers the commit and the rollback: had row 2 stayed, the text would hold both ids.
  EXPECT_EQ(store->db()
                .With(sync::Background())
                .QueryRow("SELECT group_concat(id) FROM t")
                .Text(0)
                .value(),
            "1");
  ASSERT_TRUE(store->Close());
}

}  // namespace
}  // namespace darovidiz::sidestore
