/*
 * Exercises the atomic write and create calls in a real temporary directory and reads back
 * content, mode bits and the number of entries, which is what would reveal a leftover temporary
 * file. WriteFileAtomic has to replace an existing file, yet leave the target alone when its
 * rename fails. CreateFileAtomic has to refuse whatever already has the name, and to let one of
 * several racing threads through.
 */
#include "platform/fs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fs/file.h"
#include "testutil/testutil.h"

namespace darovidiz::platform::fs {
namespace {

using testutil::TempDir;

// Counts direct entries, names with a leading dot included, so a stray ".t-*.tmp" file shows up.
// The iterator itself leaves out "." and "..".
size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomicTest, CreatesAndReplaces) {
  TempDir tmp;
  const std::string path = tmp.Join("marker.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first\n", 0600, ".t-*.tmp"));
  EXPECT_EQ(testutil::ReadFile(path), "first\n");
  auto before = Lstat(path);
  ASSERT_TRUE(WriteFileAtomic(path, "second\n", 0640, ".t-*.tmp"));
  EXPECT_EQ(testutil::ReadFile(path), "second\n");
  auto after = Lstat(path);
  ASSERT_TRUE(before && after);
  EXPECT_FALSE(SameFile(*before, *after));  // a new file, not a rewrite in place
  // The second call's mode applies; the 0600 of the replaced file is not carried over.
  EXPECT_EQ(after->Perm(), 0640u);
  EXPECT_EQ(Entries(tmp.path()), 1u);
}

TEST(WriteFileAtomicTest, FailedRenameLeavesOldContentAndNoTemporary) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file: the rename step fails.
  const std::string path = tmp.Join("target");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::ofstream(path + "/keep") << "kept";
  auto got = WriteFileAtomic(path, "new", 0600, ".t-*.tmp");
  ASSERT_FALSE(got);
  const OpError* op = errors::As<OpError>(got.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "rename");
  EXPECT_EQ(op->path2, path);
  EXPECT_EQ(testutil::ReadFile(path + "/keep"), "kept");
  // The one entry is target itself; "keep" lies a level deeper and is not counted.
  EXPECT_EQ(Entries(tmp.path()), 1u);
}

TEST(WriteFileAtomicTest, MissingDirectory) {
  TempDir tmp;
  // The temporary file belongs in the same missing directory, so the write fails at its first
  // step, before any data is written.
  auto got = WriteFileAtomic(tmp.Join("missing/file"), "x", 0600);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotExist(got.error()));
}

TEST(CreateFileAtomicTest, CreatesWithExactlyTheModeAndNoTemporary) {
  TempDir tmp;
  // This umask would cut 0640 down to 0600 at creation, so the check below holds just when the
  // mode is set on the open file afterwards. The umask belongs to the whole process and is put
  // back before an assertion can leave the test.
  const mode_t old_umask = ::umask(077);
  const std::string path = tmp.Join("marker.json");
  Status created = CreateFileAtomic(path, "whole\n", 0640, ".t-*.tmp");
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(testutil::ReadFile(path), "whole\n");
  auto info = Lstat(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Perm(), 0640u);
  EXPECT_EQ(Entries(tmp.path()), 1u);
}

TEST(CreateFileAtomicTest, NeverReplacesOrFollowsWhatIsThere) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  std::ofstream(file) << "theirs";
  const std::string dangling = tmp.Join("dangling");
  // The target does not exist, so a check that follows links would find nothing here, although the
  // name is taken.
  ASSERT_EQ(::symlink(tmp.Join("target").c_str(), dangling.c_str()), 0);
  const std::string dir = tmp.Join("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (const std::string& path : {file, dangling, dir}) {
    SCOPED_TRACE(path);
    Status got = CreateFileAtomic(path, "ours", 0600, ".t-*.tmp");
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsExist(got.error())) << got.error().Message();
    const OpError* op = errors::As<OpError>(got.error());
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->op, "link");
    EXPECT_EQ(op->path2, path);
  }
  EXPECT_EQ(testutil::ReadFile(file), "theirs");
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("target")));  // the link was not followed
  EXPECT_EQ(Entries(tmp.path()), 3u);                         // no temporary file stays
}

TEST(CreateFileAtomicTest, OfRacingCreatorsExactlyOneWinsAndEveryoneSeesTheWholeFile) {
  TempDir tmp;
  const std::string content(4096, 'x');
  for (int round = 0; round < 20; ++round) {
    const std::string path = tmp.Join("race-" + std::to_string(round));
    std::atomic<int> ready = 0;
    std::atomic<int> won = 0;
    std::atomic<int> lost = 0;
    std::atomic<int> torn = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Each thread waits until all eight have counted in, so that the calls start close
        // together.
        ++ready;
        while (ready < 8) std::this_thread::yield();
        Status got = CreateFileAtomic(path, content, 0600, ".t-*.tmp");
        // A failure of another kind adds to neither counter, so 1 won and 7 lost also rule out
        // unexpected errors.
        if (got) {
          ++won;
        } else if (IsExist(got.error())) {
          ++lost;
        }
        // Whoever returns finds the file whole, never a part of it.
        if (testutil::ReadFile(path) != content) ++torn;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(won, 1) << round;
    EXPECT_EQ(lost, 7) << round;
    EXPECT_EQ(torn, 0) << round;
  }
  // One file for each of the 20 rounds, and nothing left by the 140 losing calls.
  EXPECT_EQ(Entries(tmp.path()), 20u);
}

}  // namespace
}  // namespace darovidiz::platform::fs
