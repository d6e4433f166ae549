/*
 * Exercises the creation of the private runtime directory and its refusals on a real file system.
 * The fixture supplies paths_ and a temporary area, and most tests first run Ensure and then plant
 * something at the directory's place. Two kinds of failure are kept apart: errors from Ensure
 * arrive unchanged, while any other refusal is the one sentinel. A refused entry must be left as
 * it was found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/file.h"
#include "statepaths/testing_state.h"

namespace darovidiz::statepaths {
namespace {

namespace fs = platform::fs;

using PrivateDirTest = StateFixture;

std::string Rules(const Paths& p) { return p.runtime_dir + "/framework-rules"; }

TEST_F(PrivateDirTest, CreatedWithExactlyOwnerOnlyAccess) {
  // A umask that takes the owner's search bit: the new directory is still made exactly 0700.
  ::umask(0100);
  // Under this umask mkdir alone would yield 0600, so the exact mode depends on the chmod that
  // follows creation.
  auto got = EnsurePrivateRuntimeDirectory("framework-rules", paths_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Rules(paths_));
  EXPECT_EQ(PermOf(*got), 0700u);
  auto info = fs::Lstat(*got);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->uid, fs::EffectiveUID());
  // The layout was ensured on the way, markers included.
  EXPECT_EQ(ReadText(RuntimeMarker()), kNewMarker);

  // The second call finds the directory in place and takes the path that checks the mode without
  // setting it.
  auto again = EnsurePrivateRuntimeDirectory("framework-rules", paths_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *got);
}

TEST_F(PrivateDirTest, RefusalsAreTheSentinelAndRepairNothing) {
  ASSERT_TRUE(Ensure(paths_));
  struct Case {
    const char* what;
    // Plain function pointers, so the lambdas capture nothing and get their paths as arguments.
    void (*prepare)(const std::string& rules, const std::string& tmp);
  } cases[] = {
      {"existing 0755",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(::mkdir(r.c_str(), 0700), 0);
         // A separate chmod, because the umask may cut the mode given to mkdir but not this one.
         ASSERT_EQ(::chmod(r.c_str(), 0755), 0);
       }},
      {"existing 0750",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(::mkdir(r.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(r.c_str(), 0750), 0);
       }},
      {"link to a private directory",
       [](const std::string& r, const std::string& tmp) {
         // The target would pass each check by itself, so the refusal is due to the link alone.
         ASSERT_EQ(::mkdir((tmp + "/private").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((tmp + "/private").c_str(), r.c_str()), 0);
       }},
      {"regular file",
       [](const std::string& r, const std::string&) {
         WriteText(r, "x");
         // Mode 0700 leaves the file type as the only thing wrong.
         ASSERT_EQ(::chmod(r.c_str(), 0700), 0);
       }},
  };
  for (const Case& c : cases) {
    // On a link this removes just the link, so its target is removed separately.
    std::filesystem::remove_all(Rules(paths_));
    std::filesystem::remove_all(tmp_.Join("private"));
    c.prepare(Rules(paths_), tmp_.path());
    struct stat before;
    ASSERT_EQ(::lstat(Rules(paths_).c_str(), &before), 0);
    auto got = EnsurePrivateRuntimeDirectory("framework-rules", paths_);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(errors::Is(got.error(), kErrPrivateRuntimeDirectoryUnsafe)) << c.what;
    EXPECT_EQ(got.error().Message(), "private runtime directory is unavailable or unsafe");
    // No cause is attached, so the caller cannot tell which check failed.
    EXPECT_EQ(got.error().Cause(), nullptr) << c.what;
    struct stat after;
    ASSERT_EQ(::lstat(Rules(paths_).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
  }
}

// Mode and type are right here; only the owner differs from the effective user.
TEST_F(PrivateDirTest, ForeignOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_TRUE(Ensure(paths_));
  ASSERT_EQ(::mkdir(Rules(paths_).c_str(), 0700), 0);
  ASSERT_EQ(::chown(Rules(paths_).c_str(), 4242, 4242), 0);
  auto got = EnsurePrivateRuntimeDirectory("framework-rules", paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrPrivateRuntimeDirectoryUnsafe));
}

// The name is compared exactly and before Ensure runs, so even a trailing slash is refused and the
// home is not created.
TEST_F(PrivateDirTest, OnlyTheTwoPrivateNames) {
  for (const char* name : {"other", "", "framework-rules/", "session-mcp/", "../runtime"}) {
    auto got = EnsurePrivateRuntimeDirectory(name, paths_);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(errors::Is(got.error(), kErrPrivateRuntimeDirectoryUnsafe)) << name;
  }
  // Refused before anything is created.
  EXPECT_FALSE(std::filesystem::exists(home_));
}

// A bad layout keeps its own message and PathError type instead of becoming the sentinel.
TEST_F(PrivateDirTest, LayoutErrorsPassThrough) {
  Paths bad = paths_;
  bad.home = "relative";
  auto got = EnsurePrivateRuntimeDirectory("framework-rules", bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "state root must be an absolute path");
  EXPECT_NE(errors::As<PathError>(got.error()), nullptr);
}

TEST_F(PrivateDirTest, LinkedRuntimeDirectoryIsRefusedByEnsure) {
  ASSERT_TRUE(Ensure(paths_));
  std::filesystem::remove_all(paths_.runtime_dir);
  ASSERT_EQ(::mkdir(tmp_.Join("other-runtime").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Join("other-runtime").c_str(), paths_.runtime_dir.c_str()), 0);
  auto got = EnsurePrivateRuntimeDirectory("framework-rules", paths_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Vantorel state refuses symlink or reparse path: " + paths_.runtime_dir);
  // Nothing was created through the link before the refusal.
  EXPECT_TRUE(Entries(tmp_.Join("other-runtime")).empty());
}

}  // namespace
}  // namespace darovidiz::statepaths
