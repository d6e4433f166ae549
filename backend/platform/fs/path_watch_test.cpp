#include "platform/fs/path_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace darovidiz::platform::fs {
namespace {

using testutil::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A directory tree a/b/file.json under a temporary directory reached without links.
struct Tree {
  TempDir tmp;
  std::string root;
  std::string a, b, file;
  Tree() {
    char real[PATH_MAX];
    root = ::realpath(tmp.path().c_str(), real) != nullptr ? real : tmp.path();
    a = root + "/a";
    b = a + "/b";
    file = b + "/file.json";
    ::mkdir(a.c_str(), 0700);
    ::mkdir(b.c_str(), 0700);
    WriteText(file, R"({"v":1})");
  }
};

TEST(PathWatchTest, EveryChangeToWhatThePathNamesIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> change;
    std::function<void(Tree&)> before = nullptr;  // done before the watch is opened
  };
  const std::vector<Case> cases = {
      {"a write of the same size", [](Tree& t) { WriteText(t.file, R"({"v":2})"); }},
      {"a truncation", [](Tree& t) { ASSERT_EQ(::truncate(t.file.c_str(), 0), 0); }},
      {"a change of mode", [](Tree& t) { ASSERT_EQ(::chmod(t.file.c_str(), 0600), 0); }},
      {"a replacement by rename",
       [](Tree& t) {
         WriteText(t.b + "/next", R"({"v":3})");
         ASSERT_EQ(::rename((t.b + "/next").c_str(), t.file.c_str()), 0);
       }},
      {"a removal", [](Tree& t) { ASSERT_EQ(::unlink(t.file.c_str()), 0); }},
      {"a rename away",
       [](Tree& t) { ASSERT_EQ(::rename(t.file.c_str(), (t.b + "/old").c_str()), 0); }},
      {"a write through another link", [](Tree& t) { WriteText(t.root + "/other", R"({"v":4})"); },
       [](Tree& t) { ASSERT_EQ(::link(t.file.c_str(), (t.root + "/other").c_str()), 0); }},
      {"the parent renamed and another put in its place",
       [](Tree& t) {
         ASSERT_EQ(::rename(t.b.c_str(), (t.a + "/b-old").c_str()), 0);
         ASSERT_EQ(::mkdir(t.b.c_str(), 0700), 0);
         WriteText(t.file, R"({"v":1})");
       }},
      {"a directory two levels up renamed",
       [](Tree& t) { ASSERT_EQ(::rename(t.a.c_str(), (t.root + "/a-old").c_str()), 0); }},
      {"the parent replaced by a link to a copy",
       [](Tree& t) {
         ASSERT_EQ(::rename(t.b.c_str(), (t.a + "/copy").c_str()), 0);
         ASSERT_EQ(::symlink("copy", t.b.c_str()), 0);
       }},
      {"a change of the parent's mode", [](Tree& t) { ASSERT_EQ(::chmod(t.b.c_str(), 0750), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    if (c.before) c.before(t);
    auto w = PathWatch::Open(t.file);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_FALSE((*w)->Changed());
    c.change(t);
    EXPECT_TRUE((*w)->Changed());
    // Taken as read: the next answer is a change again only where the path now leads through a
    // link, which the watch cannot follow.
    EXPECT_EQ((*w)->Changed(), std::string(c.name) == "the parent replaced by a link to a copy");
  }
}

TEST(PathWatchTest, AfterAChangeTheWatchFollowsWhatThePathNamesNow) {
  Tree t;
  auto w = PathWatch::Open(t.file);
  ASSERT_TRUE(w) << w.error().Message();
  // Replaced by a rename: the old file is no longer the one watched, the new one is.
  WriteText(t.b + "/next", R"({"v":2})");
  ASSERT_EQ(::rename((t.b + "/next").c_str(), t.file.c_str()), 0);
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
  ASSERT_EQ(::link(t.file.c_str(), (t.root + "/second").c_str()), 0);
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
  WriteText(t.root + "/second", R"({"v":3})");
  EXPECT_TRUE((*w)->Changed());
  // Removed, then written again: its creation is reported.
  ASSERT_EQ(::unlink(t.file.c_str()), 0);
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
  WriteText(t.file, R"({"v":4})");
  EXPECT_TRUE((*w)->Changed());
  // A missing directory on the way: its creation is reported, then the file's.
  ASSERT_EQ(::unlink(t.file.c_str()), 0);
  ASSERT_EQ(::rmdir(t.b.c_str()), 0);
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
  ASSERT_EQ(::mkdir(t.b.c_str(), 0700), 0);
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
  WriteText(t.file, R"({"v":5})");
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
}

TEST(PathWatchTest, OtherEntriesOfTheDirectoriesOnTheWayAreNoChange) {
  Tree t;
  auto w = PathWatch::Open(t.file);
  ASSERT_TRUE(w) << w.error().Message();
  WriteText(t.b + "/file.json.tmp", "x");
  WriteText(t.b + "/file.jso", "x");
  ASSERT_EQ(::mkdir((t.a + "/c").c_str(), 0700), 0);
  ASSERT_EQ(::rename((t.a + "/c").c_str(), (t.a + "/d").c_str()), 0);
  WriteText(t.root + "/x", "x");
  std::ifstream(t.file).get();
  EXPECT_FALSE((*w)->Changed());
}

// More events than the kernel keeps: the change whose event was dropped is still reported.
TEST(PathWatchTest, AnOverflowedQueueIsAChange) {
  Tree t;
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  auto w = PathWatch::Open(t.file);
  ASSERT_TRUE(w) << w.error().Message();
  // Each file written in the file's directory queues its creation, a write and its close.
  for (int i = 0; i < queued / 3 + 16; ++i) WriteText(t.b + "/other-" + std::to_string(i), "x");
  WriteText(t.file, R"({"v":2})");
  EXPECT_TRUE((*w)->Changed());
  EXPECT_FALSE((*w)->Changed());
}

TEST(PathWatchTest, APathItCannotFollowIsRefusedOrAlwaysChanged) {
  Tree t;
  ASSERT_EQ(::symlink(t.b.c_str(), (t.root + "/link").c_str()), 0);
  for (const std::string& path :
       {std::string("relative/file.json"), t.a + "/../a/b/file.json", t.a + "/./b/file.json",
        t.root + "/link/file.json", t.b + "/", std::string("/")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(PathWatch::Open(path));
  }
  ASSERT_EQ(::symlink("file.json", (t.b + "/alias.json").c_str()), 0);
  EXPECT_FALSE(PathWatch::Open(t.b + "/alias.json"));
  // A part of the path that becomes a link: every later answer is a change.
  auto w = PathWatch::Open(t.file);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ(::rename(t.b.c_str(), (t.a + "/copy").c_str()), 0);
  ASSERT_EQ(::symlink("copy", t.b.c_str()), 0);
  EXPECT_TRUE((*w)->Changed());
  EXPECT_TRUE((*w)->Changed());
  EXPECT_TRUE((*w)->Changed());
}

// A mount over a directory on the way changes what the path names without touching any file: the
// mount table's notice reports it. Run in a child with a mount namespace of its own, where the
// system allows one.
TEST(PathWatchTest, AMountOnTheWayIsAChange) {
  Tree t;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(3);
    }
    auto w = PathWatch::Open(t.file);
    if (!w || (*w)->Changed()) ::_exit(4);
    if (::mount("tmpfs", t.a.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(3);
    const bool seen = (*w)->Changed();
    const bool quiet_after = !(*w)->Changed();
    ::umount(t.a.c_str());
    ::_exit(seen && quiet_after ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace darovidiz::platform::fs
