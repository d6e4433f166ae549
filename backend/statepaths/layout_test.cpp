/*
 * Exercises the layout check and the directory creation, from pure path text up to racing threads.
 * The table test touches no disk; the EnsureTest cases run Ensure on the paths of StateFixture and
 * then look at modes, entries, inodes and marker text. The last tests call RequireRacedDirectory
 * and EnsureSafeDirectory directly, for refusals that are hard to reach through Ensure. Most
 * refusals are compared by their full message, so rewording an error in the layout code means
 * changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/fs/testing_immutable.h"
#include "statepaths/internal.h"
#include "statepaths/testing_state.h"

namespace darovidiz::statepaths {
namespace {

namespace fs = platform::fs;

// Each row changes a valid layout in one respect, so the message shows which rule refused it. The
// paths need not exist, because the check never asks the filesystem.
TEST(ValidateOwnedPathsTest, Table) {
  const Paths good = {"/h",
                      "key-0123456789abcdef",
                      "/h/workspaces/key-0123456789abcdef",
                      "/h/workspaces/key-0123456789abcdef/vantorel.db",
                      "/h/workspaces/key-0123456789abcdef/runtime",
                      "/src"};
  ASSERT_TRUE(ValidateOwnedPaths(good));
  struct Case {
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*mutate)(Paths&);
    const char* want;  // nullptr: accepted
    // True expects a PathError, false a SafetyError; rows that are accepted do not use it.
    bool path_error;
  } cases[] = {
      {[](Paths& p) { p.home = "  "; }, "state root must be an absolute path", true},
      {[](Paths& p) { p.home = "h"; }, "state root must be an absolute path", true},
      {[](Paths& p) { p.workspace_key = ""; }, "workspace key must be a single path component",
       true},
      {[](Paths& p) { p.workspace_key = "a/b"; }, "workspace key must be a single path component",
       true},
      {[](Paths& p) { p.workspace_key = "a\\b"; }, "workspace key must be a single path component",
       true},
      {[](Paths& p) { p.workspace_key = ".."; }, "workspace key must be a single path component",
       true},
      {[](Paths& p) { p.workspace_key = "."; }, "workspace key must be a single path component",
       true},
      {[](Paths& p) { p.workspace_dir = "/h/workspaces/other"; },
       "workspace directory is not beneath the Vantorel home", false},
      {[](Paths& p) { p.workspace_dir = "/elsewhere/key-0123456789abcdef"; },
       "workspace directory is not beneath the Vantorel home", false},
      {[](Paths& p) { p.runtime_dir = "/h/workspaces/key-0123456789abcdef/runtime2"; },
       "runtime directory is not the owned workspace runtime path", false},
      {[](Paths& p) { p.core_database = "/h/workspaces/key-0123456789abcdef/runtime/vantorel.db"; },
       "Core database is not the owned workspace database path", false},
      // Lexically equal spellings are the same layout.
      {[](Paths& p) {
         // All three clean to the plain layout: "//", "/./" and the trailing slash vanish, and
         // "x/.." cancels out although no folder x exists.
         p.home = "/h/";
         p.workspace_dir = "/h//workspaces/./key-0123456789abcdef/";
         p.runtime_dir = "/h/workspaces/x/../key-0123456789abcdef/runtime";
       },
       nullptr, false},
      {[](Paths& p) { p.workspace_root = "not checked"; }, nullptr, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    Paths p = good;
    c.mutate(p);
    Status got = ValidateOwnedPaths(p);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // Together with the next check this demands exactly one of the two error types, never both or
    // neither.
    EXPECT_EQ(errors::As<PathError>(got.error()) != nullptr, c.path_error) << c.want;
    EXPECT_EQ(errors::As<SafetyError>(got.error()) != nullptr, !c.path_error) << c.want;
  }
}

using EnsureTest = StateFixture;

// Starts without a home, so a single call has to create all four levels and both markers.
TEST_F(EnsureTest, CreatesTheLayoutAndEmptyMarkers) {
  ASSERT_TRUE(Ensure(paths_));
  for (const std::string& dir :
       {home_, home_ + "/workspaces", paths_.workspace_dir, paths_.runtime_dir}) {
    auto info = fs::Lstat(dir);
    ASSERT_TRUE(info) << dir;
    EXPECT_TRUE(info->IsDir()) << dir;
    EXPECT_EQ(PermOf(dir), 0700u) << dir;
  }
  for (const std::string& marker : {WorkspaceMarker(), RuntimeMarker()}) {
    EXPECT_EQ(ReadText(marker), kNewMarker);
    EXPECT_EQ(PermOf(marker), 0600u);
  }
  // Comparing the whole listing also shows that writing the markers left no temporary file behind.
  EXPECT_EQ(Entries(home_), std::vector<std::string>{"workspaces"});
  EXPECT_EQ(Entries(paths_.workspace_dir),
            (std::vector<std::string>{".vantorel-owned-data.json", "runtime"}));
  EXPECT_EQ(Entries(paths_.runtime_dir), std::vector<std::string>{".vantorel-owned-data.json"});
  // The workspace root itself is never created.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("src")));
}

// A umask that takes the owner's search bit narrows what mkdir makes to 0600, a folder nothing
// can be made in but by the superuser: each folder made is still exactly 0700.
TEST_F(EnsureTest, TheLayoutIsMadeWhateverTheUmask) {
  // The umask belongs to the whole process. The result is kept and the old mask put back before
  // the first ASSERT, which could otherwise leave the test with the mask still in force.
  const mode_t before = ::umask(0177);
  const Status ensured = Ensure(paths_);
  ::umask(before);
  ASSERT_TRUE(ensured) << ensured.error().Message();
  for (const std::string& dir :
       {home_, home_ + "/workspaces", paths_.workspace_dir, paths_.runtime_dir}) {
    EXPECT_EQ(PermOf(dir), 0700u) << dir;
  }
  // Markers can only be written if the folders holding them got their search bit back.
  for (const std::string& marker : {WorkspaceMarker(), RuntimeMarker()}) {
    EXPECT_EQ(ReadText(marker), kNewMarker);
  }
}

// Runs Ensure over a home that was there before and over a marker with somebody else's text,
// neither of which it may alter.
TEST_F(EnsureTest, SecondRunChangesNothingAndForeignMarkersStay) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
  ASSERT_TRUE(Ensure(paths_));
  const std::string foreign = "{\"someone\":\"else\"}";
  WriteText(RuntimeMarker(), foreign);
  // Taken after the foreign text is written, so a later difference can only come from the second
  // Ensure. A marker replaced by one with the same text would still show a new inode.
  const uint64_t workspace_inode = InodeOf(WorkspaceMarker());
  const uint64_t runtime_inode = InodeOf(RuntimeMarker());
  ASSERT_TRUE(Ensure(paths_));
  EXPECT_EQ(PermOf(home_), 0755u);  // existing directories keep their modes
  EXPECT_EQ(InodeOf(WorkspaceMarker()), workspace_inode);
  EXPECT_EQ(InodeOf(RuntimeMarker()), runtime_inode);
  EXPECT_EQ(ReadText(WorkspaceMarker()), kNewMarker);
  EXPECT_EQ(ReadText(RuntimeMarker()), foreign);
}

TEST_F(EnsureTest, MissingMarkerIsWrittenAgainButAnyExistingEntryCounts) {
  ASSERT_TRUE(Ensure(paths_));
  ASSERT_EQ(::unlink(WorkspaceMarker().c_str()), 0);
  ASSERT_EQ(::unlink(RuntimeMarker().c_str()), 0);
  // The link leads nowhere, yet the lstat in MarkOwnedDatabases finds the entry itself and returns
  // without writing.
  ASSERT_EQ(::symlink("/nonexistent", RuntimeMarker().c_str()), 0);
  ASSERT_TRUE(Ensure(paths_));
  EXPECT_EQ(ReadText(WorkspaceMarker()), kNewMarker);
  auto link = fs::Lstat(RuntimeMarker());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
}

// Resolve accepts a home whose parent is a link and keeps the spelling; the refusal comes only
// from Ensure, whose walk from the root meets the link.
TEST_F(EnsureTest, HomeBelowALinkIsResolvedButNotEnsured) {
  ASSERT_EQ(::mkdir(tmp_.Join("target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Join("target").c_str(), tmp_.Join("link").c_str()), 0);
  // The lookup gives the same answer whatever name it is asked for, which puts the home below the
  // link.
  auto p = Resolve(tmp_.Join("src/project"), "project", [&](std::string_view) {
    return std::optional<std::string>(tmp_.Join("link/state"));
  });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->home, tmp_.Join("link/state"));
  Status got = Ensure(*p);
  ASSERT_FALSE(got);
  // The path in the message is the link, where the walk stopped, not the state folder below it.
  EXPECT_EQ(got.error().Message(),
            "Vantorel state refuses symlink or reparse path: " + tmp_.Join("link"));
  EXPECT_NE(errors::As<SafetyError>(got.error()), nullptr);
  // The link was refused before anything could be created through it.
  EXPECT_TRUE(Entries(tmp_.Join("target")).empty());
}

// Puts a file or a link where a directory of the layout belongs, once just below home and once at
// the deepest level.
TEST_F(EnsureTest, RefusesLinksAndFilesInsideTheLayout) {
  struct Case {
    std::string place;  // what is put in the way
    bool as_link;
    std::string want;
  } cases[] = {
      {home_ + "/workspaces", false, "Vantorel state path must be a directory: "},
      {home_ + "/workspaces", true, "Vantorel state refuses symlink or reparse path: "},
      {paths_.runtime_dir, true, "Vantorel state refuses symlink or reparse path: "},
      {paths_.runtime_dir, false, "Vantorel state path must be a directory: "},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(home_);
    // Makes only the parents of the place, so everything above the obstacle is valid and the walk
    // gets as far as the obstacle.
    std::filesystem::create_directories(fs::Dir(c.place));
    // The link gets a real directory as its target, so it is refused for being a link and not for
    // leading nowhere.
    std::filesystem::create_directories(tmp_.Join("elsewhere"));
    if (c.as_link) {
      ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), c.place.c_str()), 0);
    } else {
      WriteText(c.place, "x");
    }
    Status got = Ensure(paths_);
    ASSERT_FALSE(got) << c.place;
    EXPECT_EQ(got.error().Message(), c.want + c.place);
    EXPECT_NE(errors::As<SafetyError>(got.error()), nullptr);
    // An entry here would mean that the walk had followed the link.
    EXPECT_TRUE(Entries(tmp_.Join("elsewhere")).empty());
  }
}

TEST_F(EnsureTest, FailedCreationIsWrappedWithTheQuotedPath) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  // An immutable directory takes no new entries even from the superuser, whom permission bits
  // would not stop, so the test also works when run as root.
  fs::Immutable frozen(home_);
  if (!frozen.Ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  // Some filesystems may accept the flag without effect; a real mkdir settles whether the failure
  // can be provoked at all.
  if (::mkdir((home_ + "/probe").c_str(), 0700) == 0) GTEST_SKIP() << "immutability not enforced";
  Status got = Ensure(paths_);
  ASSERT_FALSE(got);
  const std::string dir = home_ + "/workspaces";
  // The path appears twice: quoted in the text EnsureSafeDirectory puts in front, and plain in the
  // message of the failed mkdir.
  EXPECT_EQ(got.error().Message(), "create Vantorel state directory \"" + dir + "\": mkdir " + dir +
                                       ": Operation not permitted");
  // Wrapping keeps the cause, so the errno can still be found beneath the added text.
  EXPECT_EQ(fs::ErrnoOf(got.error()), EPERM);
}

// Processes opening a new workspace at once: every Ensure succeeds, and each one that returns
// finds both markers whole, whichever of them created the directories and markers.
TEST_F(EnsureTest, RacingEnsuresAllSucceedAndFindWholeMarkers) {
  // Threads stand for the processes. In a round all twelve meet the same missing directories, and
  // 25 rounds give 300 calls to hit the narrow gaps between check and creation.
  constexpr int kThreads = 12;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    std::atomic<int> ready = 0;
    std::atomic<int> failed = 0;
    std::atomic<int> torn = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Each thread waits until all have started; otherwise the first could finish the layout
        // before the last one begins.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        // Threads only count their failures, and the checks run after the join. The markers are
        // read straight after this thread's own Ensure, so a loser that returned before the
        // winner's marker was complete would be counted.
        if (!Ensure(paths_)) ++failed;
        if (ReadText(WorkspaceMarker()) != kNewMarker) ++torn;
        if (ReadText(RuntimeMarker()) != kNewMarker) ++torn;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0);
    // Those that lost the race must also have removed their temporary marker files.
    EXPECT_EQ(Entries(paths_.workspace_dir),
              (std::vector<std::string>{".vantorel-owned-data.json", "runtime"}));
    EXPECT_EQ(Entries(paths_.runtime_dir), std::vector<std::string>{".vantorel-owned-data.json"});
    for (const std::string& dir : {home_, paths_.workspace_dir, paths_.runtime_dir}) {
      EXPECT_EQ(PermOf(dir), 0700u) << dir;
    }
    EXPECT_EQ(PermOf(WorkspaceMarker()), 0600u);
    EXPECT_EQ(PermOf(RuntimeMarker()), 0600u);
  }
}

// What a process that lost the race to create a directory accepts from the winner.
TEST(RequireRacedDirectoryTest, OnlyAPrivateDirectoryOfThisUser) {
  testutil::TempDir tmp;
  const std::string own = tmp.Join("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  const std::string open = tmp.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod sets the mode exactly, whereas a mode given to mkdir passes through the umask: 0750
  // under a umask of 077 would become 0700 and be accepted.
  ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
  const std::string link = tmp.Join("link");
  // The target is the directory accepted in the first row, so being a link is the only reason for
  // a refusal.
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  const std::string file = tmp.Join("file");
  WriteText(file, "");
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  } cases[] = {
      {own, ""},
      {open, "Vantorel state directory is not private: " + open},
      {link, "Vantorel state refuses symlink or reparse path: " + link},
      {file, "Vantorel state path must be a directory: " + file},
  };
  for (const Case& c : cases) {
    Status got = RequireRacedDirectory(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_NE(errors::As<SafetyError>(got.error()), nullptr);
  }
  // Giving a folder to another user takes superuser rights, so the owner rule is tested only then.
  // The folder has mode 0700, which leaves the owner as its one fault.
  if (::geteuid() == 0) {
    const std::string foreign = tmp.Join("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    Status got = RequireRacedDirectory(foreign);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Vantorel state directory has another owner: " + foreign);
  }
}

TEST(EnsureSafeDirectoryTest, Refusals) {
  testutil::TempDir tmp;
  // Targets are cleaned before they are compared: "a/../../x" below the base ends up beside it.
  // The row that adds "x/y" straight to the base path shares its leading text but names a sibling,
  // which a plain prefix comparison would let through.
  struct Case {
    std::string target;
    std::optional<std::string> base;
    std::string want;
  } cases[] = {
      {"", std::nullopt, "state paths must be absolute"},
      {"relative/x", std::nullopt, "state paths must be absolute"},
      {"relative/x", tmp.path(), "state paths must be absolute"},
      {"/other/place", tmp.path(), "state path escapes the Vantorel home"},
      {tmp.Join("a/../../x"), tmp.path(), "state path escapes the Vantorel home"},
      {tmp.path() + "x/y", tmp.path(), "state path escapes the Vantorel home"},
      {tmp.Join(".."), tmp.path(), "state path escapes the Vantorel home"},
  };
  for (const Case& c : cases) {
    Status got = EnsureSafeDirectory(c.target, c.base);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().Message(), c.want) << c.target;
  }
  // A missing base is reported as the status error itself.
  Status missing = EnsureSafeDirectory(tmp.Join("gone/x"), tmp.Join("gone"));
  // The parent of the base exists, so the base could have been created; a base is required, not
  // made, and the walk ends at its status query.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("gone")));
  // The base itself is a valid target.
  EXPECT_TRUE(EnsureSafeDirectory(tmp.path() + "/", tmp.path()));
}

}  // namespace
}  // namespace darovidiz::statepaths
