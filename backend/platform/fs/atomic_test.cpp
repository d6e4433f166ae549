#include "platform/fs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/file.h"
#include "platform/fs/testing_tempdir.h"

namespace darovidiz::platform::fs {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomicTest, CreatesAndReplaces) {
  TempDir tmp;
  const std::string path = tmp.Sub("marker.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first\n", 0600, ".t-*.tmp"));
  EXPECT_EQ(ReadText(path), "first\n");
  auto before = Lstat(path);
  ASSERT_TRUE(WriteFileAtomic(path, "second\n", 0640, ".t-*.tmp"));
  EXPECT_EQ(ReadText(path), "second\n");
  auto after = Lstat(path);
  ASSERT_TRUE(before && after);
  EXPECT_FALSE(SameFile(*before, *after));  // a new file, not a rewrite in place
  EXPECT_EQ(after->Perm(), 0640u);
  EXPECT_EQ(Entries(tmp.path()), 1u);
}

TEST(WriteFileAtomicTest, FailedRenameLeavesOldContentAndNoTemporary) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file: the rename step fails.
  const std::string path = tmp.Sub("target");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::ofstream(path + "/keep") << "kept";
  auto got = WriteFileAtomic(path, "new", 0600, ".t-*.tmp");
  ASSERT_FALSE(got);
  const OpError* op = errors::As<OpError>(got.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "rename");
  EXPECT_EQ(op->path2, path);
  EXPECT_EQ(ReadText(path + "/keep"), "kept");
  EXPECT_EQ(Entries(tmp.path()), 1u);
}

TEST(WriteFileAtomicTest, MissingDirectory) {
  TempDir tmp;
  auto got = WriteFileAtomic(tmp.Sub("missing/file"), "x", 0600);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotExist(got.error()));
}

}  // namespace
}  // namespace darovidiz::platform::fs
