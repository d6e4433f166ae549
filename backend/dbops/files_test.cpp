/*
 * Runs the path and file rules against real temporary directories: which paths pass, which
 * sentinel refuses the others, and that neither copying nor publishing replaces a file. The tests
 * of absolute and overlapping paths work on text alone. Each test that needs files builds its own,
 * so no order between tests is required. The copy test also runs the sha256sum tool, which must be
 * available.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dbops/internal.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::dbops {
namespace {

namespace oracle = platform::oracle;
namespace stdfs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(FilesTest, AbsolutePath) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // The blank path covers the trimmed test, and the last two rows show that accepted paths come
  // back cleaned.
  const Case cases[] = {
      {"relative/db", ""},           {"", ""},      {"   ", ""}, {"./db", ""},
      {"/a/./b/../c//d/", "/a/c/d"}, {"//x", "/x"},
  };
  for (const Case& c : cases) {
    auto got = AbsolutePath(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(errors::Is(got.error(), kErrInvalidInput)) << c.in;
      EXPECT_EQ(got.error().Message(), "invalid database operation input: path must be absolute");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FilesTest, LinksAnywhereInThePathAreRefused) {
  testutil::TempDir dir;
  stdfs::create_directories(dir.Join("real/sub"));
  WriteFile(dir.Join("real/sub/db"), "x");
  // One link stands in the middle of a path and the other at its end, so the walk has to find both
  // kinds.
  stdfs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  stdfs::create_symlink(dir.Join("real/sub/db"), dir.Join("real/sub/leaf"));

  for (const std::string& path : {dir.Join("link/sub/db"), dir.Join("real/sub/leaf")}) {
    auto got = SecureExistingFile(path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(errors::Is(got.error(), kErrUnsafePath));
    EXPECT_EQ(got.error().Message(),
              "unsafe database operation path: symlink or reparse component");
  }
  // A missing leaf below the link is refused too, before anything is created there.
  auto missing = SecureMissingLeaf(dir.Join("link/sub/new.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrUnsafePath));
  // The same file reached through the link's target passes.
  auto direct = SecureExistingFile(dir.Join("real/sub/../sub/db"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, dir.Join("real/sub/db"));
}

TEST(FilesTest, ExistingAndMissing) {
  testutil::TempDir dir;
  WriteFile(dir.Join("file"), "x");
  stdfs::create_directory(dir.Join("sub"));
  // The link's target does not exist, yet the name is in use, so it must not pass as a missing
  // leaf.
  stdfs::create_symlink(dir.Join("nowhere"), dir.Join("dangling"));

  // A missing file and a directory get the same message, since the check does not tell the two
  // apart.
  for (const std::string& path : {dir.Join("absent"), dir.Join("sub")}) {
    auto got = SecureExistingFile(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "unsafe database operation path: expected a direct regular file");
  }
  auto not_dir = SecureExistingDirectory(dir.Join("file"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(),
            "unsafe database operation path: expected a direct directory");

  for (const std::string& path : {dir.Join("file"), dir.Join("sub"), dir.Join("dangling")}) {
    auto got = SecureMissingLeaf(path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().SameAs(kErrRestoreTargetExists)) << got.error().Message();
  }
  // The leaf is missing as required, so the refusal comes from the check on its parent, which does
  // not exist either.
  auto orphan = SecureMissingLeaf(dir.Join("no-parent/new.db"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(),
            "unsafe database operation path: expected a direct directory");
  auto fresh = SecureMissingLeaf(dir.Join("sub/new.db"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, dir.Join("sub/new.db"));
}

TEST(FilesTest, PathsOverlap) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  // "/a/b" and "/a/bc" share their first letters but are siblings, so they must not overlap in
  // either order. The last row overlaps only after cleaning, which turns both paths into "/a/b".
  const Case cases[] = {
      {"/a/b", "/a/b/", true},       {"/a/b", "/a/b/c/d", true}, {"/a/b/c", "/a", true},
      {"/a/b", "/a/bc", false},      {"/a/bc", "/a/b", false},   {"/a/b", "/a/c", false},
      {"/a/./b", "/a/x/../b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

TEST(FilesTest, CopyAndPublishNeverReplace) {
  testutil::TempDir dir;
  // Three MiB need at least three fills of the 1 MiB copy buffer, so the loop is tested beyond one
  // read. The i / 4096 term shifts the pattern from one 4096-byte block to the next.
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(dir.Join("src"), content);
  WriteFile(dir.Join("taken"), "keep me");

  auto onto_existing = CopyFileExclusive(dir.Join("src"), dir.Join("taken"), 0600);
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(testutil::ReadFile(dir.Join("taken")), "keep me");

  auto copied = CopyFileExclusive(dir.Join("src"), dir.Join("copy"), 0600);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->size, static_cast<int64_t>(content.size()));
  // The expected digest comes from a separate tool, so a fault shared by the copier and SHA256File
  // would still show. The tool prints the 64 hex digits first, then the file name.
  const auto sum = oracle::RunCommand({"sha256sum", dir.Join("src")});
  ASSERT_TRUE(sum);
  EXPECT_EQ(copied->sha256, sum->substr(0, 64));
  EXPECT_EQ(*SHA256File(dir.Join("copy")), copied->sha256);

  // This refusal comes before the work file is touched, so the same copy can still be published
  // below.
  auto refused = AtomicPublishFile(dir.Join("copy"), dir.Join("taken"), 0400);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(kErrRestoreTargetExists));
  EXPECT_EQ(testutil::ReadFile(dir.Join("taken")), "keep me");

  ASSERT_TRUE(AtomicPublishFile(dir.Join("copy"), dir.Join("published"), 0400));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("published").c_str(), &st), 0);
  // The copy was made with mode 0600, so 0400 here shows that publishing applied its own mode.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_nlink, 2u);  // the work name and the final name are one file
  EXPECT_EQ(testutil::ReadFile(dir.Join("published")), content);
}

}  // namespace
}  // namespace darovidiz::dbops
