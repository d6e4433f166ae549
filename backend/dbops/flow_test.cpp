/*
 * Drives whole SQLite backups, restores and checks through the public calls and judges them by
 * what they return and by what is left on disk. Each test starts from a seeded core.db in a
 * temporary directory of its own. After a run the tests compare exact directory listings, so a
 * forgotten lock file, work directory or partial archive fails them as surely as a wrong result.
 * Digests, unpacking and the damaged archive come from outside tools, so the code under test does
 * not vouch for itself. The cases of a table share one directory, and each must leave it fit for
 * the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dbops/dbops_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::dbops {
namespace {

namespace oracle = platform::oracle;
namespace stdfs = std::filesystem;

// Sorted because directory_iterator gives no fixed order and the tests compare whole vectors. It
// does not descend: a subdirectory shows up as one name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat looks at the entry itself, so a link is not followed. The mask drops the file type bits,
// so a regular file with st_mode 0100600 gives 0600; a path that cannot be read gives 0.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The tool prints the digest, then the file name; the first 64 characters are the hex digest. If
// the command fails the result is "?", which equals no real digest, so a comparison fails rather
// than passes.
std::string Sha256sum(const std::string& path) {
  return oracle::RunCommand({"sha256sum", path}).value_or("?").substr(0, 64);
}

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.Join("core.db");
    MakeSeededCoreDatabase(db_);
  }
  // The null clock leaves the backup on the wall clock; a test that needs a known time or a hook
  // sets options.now itself.
  BackupOptions BackupTo(const std::string& output) const {
    return BackupOptions{"sqlite", db_, "", output, nullptr};
  }
  testutil::TempDir dir_;
  std::string db_;
};

TEST_F(FlowTest, SQLiteBackupRestoresEveryRow) {
  // The directory "out" does not exist, so this path works only if ".." is resolved in the text
  // before the file system is asked. The report must then give the cleaned path.
  BackupOptions options = BackupTo(dir_.Join("out/../b.zip"));
  // The nanoseconds end in a zero on purpose: 123456780 must appear in created_at as .12345678,
  // with the trailing zero dropped.
  options.now = [] { return platform::time::Instant{1772600767, 123456780}; };
  auto backup = Backup(kNoStop, options);
  ASSERT_TRUE(backup) << backup.error().Message();
  EXPECT_EQ(backup->output, dir_.Join("b.zip"));
  EXPECT_EQ(backup->sha256, Sha256sum(dir_.Join("b.zip")));
  EXPECT_EQ(backup->size, static_cast<int64_t>(stdfs::file_size(dir_.Join("b.zip"))));
  EXPECT_EQ(backup->revision, "d6b127a8ef90");
  // The archive is created 0600 while it is written; once published, its owner can only read it.
  EXPECT_EQ(Mode(dir_.Join("b.zip")), 0400u);
  // No lock file, no work directory.
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"b.zip", "core.db"}));
  // Comparing the whole text also pins the order of the keys and the absence of spaces.
  EXPECT_EQ(ReportJSON(*backup),
            "{\"engine\":\"sqlite\",\"output\":\"" + dir_.Join("b.zip") + "\",\"sha256\":\"" +
                backup->sha256 + "\",\"size\":" + std::to_string(backup->size) +
                ",\"revision\":\"d6b127a8ef90\",\"scope\":\"core_database_only\","
                "\"runtime_state_included\":false}");

  // The manifest's digest is the one sha256sum gives for the member unzip extracts.
  stdfs::create_directory(dir_.Join("unzipped"));
  ASSERT_TRUE(oracle::RunCommand({"unzip", "-q", dir_.Join("b.zip"), "-d", dir_.Join("unzipped")}));
  auto manifest = DecodeManifest(testutil::ReadFile(dir_.Join("unzipped/manifest.json")));
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->created_at, "2026-03-04T05:06:07.12345678Z");
  // An ASSERT, since the next line indexes the first payload and must not run on an empty list.
  ASSERT_EQ(manifest->payloads.size(), 1u);
  EXPECT_EQ(manifest->payloads[0].sha256, Sha256sum(dir_.Join("unzipped/core.sqlite3")));
  EXPECT_TRUE(manifest->tables.empty());

  // The target gets a directory to itself, so the listing below shows that the restore left new.db
  // there and no staging file.
  stdfs::create_directory(dir_.Join("restored"));
  auto restore = Restore(
      kNoStop, RestoreOptions{dir_.Join("b.zip"), "sqlite", dir_.Join("restored/new.db"), ""});
  ASSERT_TRUE(restore) << restore.error().Message();
  EXPECT_EQ(ReportJSON(*restore),
            "{\"engine\":\"sqlite\",\"revision\":\"d6b127a8ef90\","
            "\"backup_sha256\":\"" +
                backup->sha256 +
                "\",\"scope\":\"core_database_only\","
                "\"runtime_state_included\":false}");
  EXPECT_EQ(Listing(dir_.Join("restored")), (std::vector<std::string>{"new.db"}));
  EXPECT_EQ(Mode(dir_.Join("restored/new.db")), 0600u);
  const std::string want = SQLiteRowsByTable(db_);
  // Guards the comparison below against passing on two empty dumps: the source must really hold
  // these rows, one of them with text outside ASCII.
  EXPECT_NE(want.find("'Child ünïcødé'"), std::string::npos);
  EXPECT_NE(want.find("'ckpt_1'"), std::string::npos);
  EXPECT_EQ(SQLiteRowsByTable(dir_.Join("restored/new.db")), want);
}

TEST_F(FlowTest, AStoppedBackupOrRestoreLeavesNothingBehind) {
  struct Case {
    std::string name;
    bool stop_at_start;  // else the stop comes once the snapshot is taken, as the archive begins
  };
  const std::vector<Case> cases = {{"stopped before it starts", true},
                                   {"stopped while the archive is written", false}};
  const std::string output = dir_.Join("b.zip");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto stop = platform::sync::WithCancel(platform::sync::Background());
    if (tc.stop_at_start) stop.cancel();
    BackupOptions options = BackupTo(output);
    // The clock serves as a hook. Backup reads it after the snapshot and before the archive, so
    // cancelling here stops the run at that point without threads or sleeps.
    options.now = [&] {
      stop.cancel();
      return platform::time::Instant{1772600767, 0};
    };
    auto backup = Backup(stop.ctx, options);
    ASSERT_FALSE(backup);
    EXPECT_TRUE(errors::Is(backup.error(), platform::sync::kErrCanceled))
        << backup.error().Message();
    // No archive, no partial one, no lock file, no work directory.
    EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"core.db"}));
  }
  // Nothing of the stopped runs stands in the way of the next one.
  ASSERT_TRUE(Backup(kNoStop, BackupTo(output)));

  // Cancelled before use, and shared by the restore and the check below: both must report the
  // cancellation itself and not some later error.
  auto stop = platform::sync::WithCancel(platform::sync::Background());
  stop.cancel();
  auto restore = Restore(stop.ctx, RestoreOptions{output, "sqlite", dir_.Join("new.db"), ""});
  ASSERT_FALSE(restore);
  EXPECT_TRUE(errors::Is(restore.error(), platform::sync::kErrCanceled));
  // The archive given to the restore stays, and new.db was never made.
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"b.zip", "core.db"}));
  auto check = Check(stop.ctx, CheckOptions{"sqlite", db_, ""});
  ASSERT_FALSE(check);
  EXPECT_TRUE(errors::Is(check.error(), platform::sync::kErrCanceled));
}

TEST_F(FlowTest, BackupRefusals) {
  // Holds known bytes, so the last line of the test can tell that the refused backup did not
  // overwrite it.
  std::ofstream(dir_.Join("taken.zip")) << "keep";
  std::ofstream(dir_.Join("empty.db")).close();
  struct Case {
    std::string name;
    BackupOptions options;
    std::string want;
    // The sentinel the error must wrap, or null where a plain system error is expected and the
    // text alone is compared.
    const Error* kind;
  };
  const Case cases[] = {
      {"existing output", BackupTo(dir_.Join("taken.zip")), "restore target already exists",
       &kErrRestoreTargetExists},
      {"missing output directory", BackupTo(dir_.Join("nowhere/b.zip")),
       "unsafe database operation path: expected a direct directory", &kErrUnsafePath},
      {"relative output", BackupTo("b.zip"),
       "invalid database operation input: path must be absolute", &kErrInvalidInput},
      {"relative source", BackupOptions{"sqlite", "core.db", "", dir_.Join("b.zip"), nullptr},
       "unsafe database operation path: source and backup overlap", &kErrUnsafePath},
      // A system error other than a missing file passes through as it is.
      {"output inside source", BackupTo(db_ + "/inner.zip"),
       "lstat " + db_ + "/inner.zip: Not a directory", nullptr},
      {"empty database",
       BackupOptions{"sqlite", dir_.Join("empty.db"), "", dir_.Join("b.zip"), nullptr},
       "database backup failed integrity checks: empty databases are not backup authority",
       &kErrIntegrity},
      {"dsn with sqlite", BackupOptions{"sqlite", db_, " ", dir_.Join("b.zip"), nullptr},
       "invalid database operation input: SQLite requires only a path", &kErrInvalidInput},
      {"engine case", BackupOptions{"SQLite", db_, "", dir_.Join("b.zip"), nullptr},
       "invalid database operation input: unsupported engine", &kErrInvalidInput},
  };
  // The listing is the same for every case, so a file left by one refusal would also fail the
  // cases after it. Messages are compared whole, since callers see this text.
  for (const Case& c : cases) {
    auto got = Backup(kNoStop, c.options);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    if (c.kind != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << c.name;
    }
    EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"core.db", "empty.db", "taken.zip"}))
        << c.name;
  }
  EXPECT_EQ(testutil::ReadFile(dir_.Join("taken.zip")), "keep");
}

TEST_F(FlowTest, OperationLock) {
  const std::string output = dir_.Join("b.zip");
  const std::string lock = output + ".lock";
  // A live holder keeps every other backup to that output out; its file stays as it is.
  {
    // The lock lives until the end of this block; its destructor deletes the file, which the check
    // after the block relies on.
    auto held = AcquireLock(lock);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(testutil::ReadFile(lock), "Vantorel database operation lock\n");
    EXPECT_EQ(Mode(lock), 0600u);
    const auto inode = stdfs::hard_link_count(lock);
    // A flock belongs to the open file description, not to the process, so a second open in this
    // same process meets the lock just as another process would.
    auto refused = Backup(kNoStop, BackupTo(output));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "database operation lock is active or unsafe: restore target already exists");
    EXPECT_TRUE(errors::Is(refused.error(), kErrRestoreTargetExists));
    EXPECT_EQ(stdfs::hard_link_count(lock), inode);
    EXPECT_EQ(testutil::ReadFile(lock), "Vantorel database operation lock\n");
    EXPECT_FALSE(stdfs::exists(output));
  }
  EXPECT_FALSE(stdfs::exists(lock));

  // A lock file whose holder is gone is taken over, whole or empty (its maker died before writing
  // the marker); files that are not lock files, and lock files whose flock is held, are not.
  int held = -1;
  // Plays a live holder with a descriptor of its own. The file must exist already, as open is
  // called without O_CREAT. A failed ASSERT in here leaves only the lambda, not the test.
  auto hold = [&] {
    held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  };
  struct Case {
    std::string name;
    // Called just before the backup of its own case, not when the table is built, since all the
    // cases use the same lock path.
    std::function<void()> make;
    bool taken_over;
  };
  const Case cases[] = {
      {"left by a crashed holder",
       [&] { std::ofstream(lock) << "Vantorel database operation lock\n"; }, true},
      {"empty", [&] { std::ofstream(lock).close(); }, true},
      {"empty and held",
       [&] {
         std::ofstream(lock).close();
         hold();
       },
       false},
      {"whole and held",
       [&] {
         // The temporary stream is destroyed at the end of this statement, so the marker is in the
         // file before the flock is taken.
         std::ofstream(lock) << "Vantorel database operation lock\n";
         hold();
       },
       false},
      {"part of the marker", [&] { std::ofstream(lock) << "Vantorel database"; }, false},
      {"other content", [&] { std::ofstream(lock) << "not a lock\n"; }, false},
      {"directory", [&] { stdfs::create_directory(lock); }, false},
      {"symlink to a lock file",
       [&] {
         // The link points at a file with the right marker and no holder, so the link itself is
         // the one ground for refusing it.
         std::ofstream(dir_.Join("real.lock")) << "Vantorel database operation lock\n";
         stdfs::create_symlink(dir_.Join("real.lock"), lock);
       },
       false},
  };
  for (const Case& c : cases) {
    c.make();
    auto got = Backup(kNoStop, BackupTo(output));
    if (c.taken_over) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_FALSE(stdfs::exists(lock)) << c.name;
      // Otherwise the next case would be refused for its existing output and not judged by its
      // lock.
      stdfs::remove(output);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(
          got.error().Message().starts_with("database operation lock is active or unsafe: "))
          << c.name << ": " << got.error().Message();
      // symlink_status does not follow links, so this asks whether the entry at the lock path
      // itself survived, whatever it points to.
      EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(lock))) << c.name;
      EXPECT_FALSE(stdfs::exists(output)) << c.name;
      // Works for the file, the empty directory and the link alike; for the link it removes the
      // link and leaves real.lock.
      stdfs::remove(lock);
    }
    // Closing the one descriptor drops the flock. The reset to -1 keeps the next case from closing
    // the same number again.
    if (held >= 0) ::close(held);
    held = -1;
  }
  EXPECT_EQ(testutil::ReadFile(dir_.Join("real.lock")), "Vantorel database operation lock\n");
}

TEST_F(FlowTest, RestoreRefusals) {
  ASSERT_TRUE(Backup(kNoStop, BackupTo(dir_.Join("b.zip"))));
  // Copies the archive and inverts the last byte of the database, for example 0x00 to 0xff. The
  // size stays the same and zipfile writes a fresh CRC for the changed data, so it takes the
  // digest in the manifest to notice the change.
  ASSERT_TRUE(oracle::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename == 'core.sqlite3':
            data = data[:-1] + bytes([data[-1] ^ 0xff])
        dst.writestr(info, data)
)",
                                {dir_.Join("b.zip"), dir_.Join("tampered.zip")}));
  stdfs::create_symlink(dir_.Join("b.zip"), dir_.Join("link.zip"));
  stdfs::create_directory(dir_.Join("dest"));
  std::ofstream(dir_.Join("dest/taken.db")) << "keep";
  struct Case {
    std::string name;
    RestoreOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"existing target",
       {dir_.Join("b.zip"), "sqlite", dir_.Join("dest/taken.db"), ""},
       "restore target already exists"},
      {"archive through a link",
       {dir_.Join("link.zip"), "sqlite", dir_.Join("dest/new.db"), ""},
       "unsafe database operation path: symlink or reparse component"},
      {"tampered payload",
       {dir_.Join("tampered.zip"), "sqlite", dir_.Join("dest/new.db"), ""},
       "database backup failed integrity checks: payload checksum mismatch"},
      {"engine differs",
       {dir_.Join("b.zip"), "postgresql", "", "dbname=restore_target"},
       "invalid database operation input: backup engine and destination differ"},
      {"missing archive",
       {dir_.Join("none.zip"), "sqlite", dir_.Join("dest/new.db"), ""},
       "unsafe database operation path: expected a direct regular file"},
  };
  // Both directories are listed each time: dest for a half-made target, the outer one for unpacked
  // payloads left behind.
  for (const Case& c : cases) {
    auto got = Restore(kNoStop, c.options);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(Listing(dir_.Join("dest")), (std::vector<std::string>{"taken.db"})) << c.name;
    EXPECT_EQ(Listing(dir_.path()),
              (std::vector<std::string>{"b.zip", "core.db", "dest", "link.zip", "tampered.zip"}))
        << c.name;
  }
  EXPECT_EQ(testutil::ReadFile(dir_.Join("dest/taken.db")), "keep");

  auto unknown = Check(kNoStop, CheckOptions{"mysql", db_, ""});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "invalid database operation input: unsupported engine \"mysql\"");
}

}  // namespace
}  // namespace darovidiz::dbops
