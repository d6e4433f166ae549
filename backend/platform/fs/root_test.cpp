/*
 * Checks directory handles against a real file system: paths beneath an opened root, single
 * elements of an open directory, temporary directories and name listing. Trees are built under a
 * fresh TempDir with plain system calls and streams, and results are compared with path-based
 * calls, so the handle under test does not vouch for itself. Refusals are told apart by kind: a
 * name that would leave gives kErrPathEscapes, a link met on the way must give some other error.
 * ASSERT guards setup and values used later, EXPECT lets the test go on.
 */
#include "platform/fs/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/fs/path.h"
#include "testutil/testutil.h"

namespace darovidiz::platform::fs {
namespace {

using testutil::TempDir;

TEST(RootTest, OperatesBeneathItsDirectory) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  auto root = Root::Open(tmp.Join("r"));
  // The streamed message is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(root) << root.error().Message();

  auto self = root->Lstat(".");
  auto by_path = Lstat(tmp.Join("r"));
  ASSERT_TRUE(self && by_path);
  EXPECT_TRUE(SameFile(*self, *by_path));

  ASSERT_TRUE(root->Mkdir("a", 0700));
  ASSERT_TRUE(root->Mkdir("a/b", 0700));
  auto again = root->Mkdir("a", 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  // The leading dot, the doubled slash and the trailing slash must not matter: this spelling has
  // to reach the same directory as r/a/b.
  auto b = root->Lstat("./a//b/");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(b->IsDir());
  auto b_path = Lstat(tmp.Join("r/a/b"));
  ASSERT_TRUE(b_path);
  EXPECT_TRUE(SameFile(*b, *b_path));

  auto created = root->CreateExclusive("a/f", 0600);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->WriteAll("data"));
  ASSERT_TRUE(created->Close());
  auto read = root->OpenReadOnly("a/f");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->ReadAll(100), "data");
  auto dir = root->OpenDirectory("a/b");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(SameFile(*dir->Stat(), *b));

  auto missing = root->Lstat("a/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message carries the root's path joined with the relative name, although the caller passed
  // only the latter.
  EXPECT_EQ(missing.error().Message(),
            "lstat " + tmp.Join("r/a/missing") + ": No such file or directory");
}

// The single-element operations of an open directory: a file and a link are reached without
// following the link, a FIFO opens without blocking, and anything but one element is refused.
TEST(RootTest, OneElementOfAnOpenDirectory) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("d").c_str(), 0700), 0);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file; the size of 4 expected below depends on that.
  std::ofstream(tmp.Join("d/f")) << "data";
  // The target is relative to the link's own directory, so d/l leads to the existing d/f and the
  // later refusal cannot come from a dangling link.
  ASSERT_EQ(::symlink("f", tmp.Join("d/l").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("d/p").c_str(), 0600), 0);
  auto dir = OpenDirectory(tmp.Join("d"));
  ASSERT_TRUE(dir) << dir.error().Message();
  auto f = LstatIn(*dir, "f");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->size, 4);
  auto l = LstatIn(*dir, "l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  auto opened = OpenReadOnlyIn(*dir, "f");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened->ReadAll(100), "data");
  auto link = OpenReadOnlyIn(*dir, "l");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "open " + tmp.Join("d/l") + ": Too many levels of symbolic links");
  // Without O_NONBLOCK a read-only open waits for a writer, and there is none: a regression would
  // hang here instead of failing an expectation.
  auto fifo = OpenReadOnlyIn(*dir, "p");
  EXPECT_TRUE(fifo) << fifo.error().Message();
  auto missing = LstatIn(*dir, "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The first two are single elements by form, but name the directory itself and its parent, so
  // they are refused like the paths with a slash.
  for (const char* bad : {".", "..", "a/b", "/f"}) {
    SCOPED_TRACE(bad);
    auto s = LstatIn(*dir, bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), kErrPathEscapes)) << s.error().Message();
    auto o = OpenReadOnlyIn(*dir, bad);
    ASSERT_FALSE(o);
    EXPECT_TRUE(errors::Is(o.error(), kErrPathEscapes));
  }
}

TEST(RootTest, RefusesToLeave) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("r/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("outside").c_str(), 0700), 0);
  std::ofstream(tmp.Join("outside/secret")) << "x";
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("r/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", tmp.Join("r/rel").c_str()), 0);
  ASSERT_EQ(::symlink("sub", tmp.Join("r/inside").c_str()), 0);
  auto root = Root::Open(tmp.Join("r"));
  ASSERT_TRUE(root);

  // In the third name, sub goes one level down, the first ".." returns to the root and the second
  // would pass above it. The last is the root's own absolute path: the form is refused even where
  // the target would be the root.
  const std::string names[] = {"..", "../outside", "sub/../../outside", "/etc", tmp.Join("r")};
  for (const std::string& name : names) {
    auto got = root->Lstat(name);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(errors::Is(got.error(), kErrPathEscapes)) << name;
    EXPECT_TRUE(errors::Is(root->Mkdir(name, 0700).error(), kErrPathEscapes)) << name;
  }
  // No link is followed on the way, whether it leads out or stays inside.
  for (const char* name : {"abs/secret", "rel/secret", "inside/x"}) {
    auto got = root->Lstat(name);
    ASSERT_FALSE(got) << name;
    // These names hold no ".." and are not absolute, so the failure arises on the walk and must
    // not be reported as an escape.
    EXPECT_FALSE(errors::Is(got.error(), kErrPathEscapes)) << name;
    // The added letter gives names such as abs/secretx, which do not exist behind the link, so a
    // failure cannot be a mere collision with an existing file.
    EXPECT_FALSE(root->CreateExclusive(std::string(name) + "x", 0600)) << name;
  }
  EXPECT_FALSE(root->Mkdir("abs/new", 0700));
  // Looks behind the link by path, since a failed result alone would not show that nothing was
  // created there.
  EXPECT_TRUE(IsNotExist(Lstat(tmp.Join("outside/new")).error()));
  // The last element is described, not followed, and not opened.
  auto link = root->Lstat("abs");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_FALSE(root->OpenDirectory("abs"));
  EXPECT_FALSE(root->OpenReadOnly("abs"));
  // The link itself occupies the name, whatever it points to.
  EXPECT_TRUE(IsExist(root->Mkdir("abs", 0700).error()));
}

TEST(RootTest, OpenRefusesLinkAndFile) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  // The target is a real directory, so only the link can be the cause of the refusal.
  ASSERT_EQ(::symlink("r", tmp.Join("link").c_str()), 0);
  std::ofstream(tmp.Join("file")) << "x";
  // Linux answers ENOTDIR for a link opened O_DIRECTORY | O_NOFOLLOW, others ELOOP.
  const int link_errno = ErrnoOf(Root::Open(tmp.Join("link")).error());
  EXPECT_TRUE(link_errno == ELOOP || link_errno == ENOTDIR) << link_errno;
  EXPECT_EQ(ErrnoOf(Root::Open(tmp.Join("file")).error()), ENOTDIR);
  EXPECT_TRUE(IsNotExist(Root::Open(tmp.Join("missing")).error()));
}

TEST(RootTest, HandleStaysWithTheDirectoryWhenItsPathIsReplaced) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  auto root = Root::Open(tmp.Join("r"));
  ASSERT_TRUE(root);
  // Renaming keeps the directory's identity, so the open handle now refers to moved, while the old
  // path becomes a link to other. A root that resolved its path again would not create the child
  // in moved.
  ASSERT_EQ(::rename(tmp.Join("r").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("other").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("other", tmp.Join("r").c_str()), 0);
  ASSERT_TRUE(root->Mkdir("child", 0700));
  EXPECT_TRUE(Lstat(tmp.Join("moved/child")));
  EXPECT_TRUE(IsNotExist(Lstat(tmp.Join("other/child")).error()));
}

TEST(RootTest, RemoveTakesOneEntryBeneathTheRootAndNeverADirectory) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("r/d").c_str(), 0700), 0);
  std::ofstream(tmp.Join("r/f")) << "x";
  std::ofstream(tmp.Join("outside")) << "y";
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("r/l").c_str()), 0);
  auto root = Root::Open(tmp.Join("r"));
  ASSERT_TRUE(root);

  EXPECT_TRUE(root->Remove("f"));
  EXPECT_NE(::access(tmp.Join("r/f").c_str(), F_OK), 0);
  auto gone = root->Remove("f");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
  // The link goes, not what it names.
  EXPECT_TRUE(root->Remove("l"));
  EXPECT_EQ(::access(tmp.Join("outside").c_str(), F_OK), 0);
  // The directory is empty, so only its being a directory explains the refusal.
  EXPECT_FALSE(root->Remove("d"));
  EXPECT_EQ(::access(tmp.Join("r/d").c_str(), F_OK), 0);
  for (const char* name : {".", "../outside", "/etc/passwd"}) {
    EXPECT_FALSE(root->Remove(name)) << name;
  }
  EXPECT_EQ(::access(tmp.Join("outside").c_str(), F_OK), 0);
}

TEST(RootTest, MkdirTempMakesAPrivateDirectoryAndRemoveDirOnlyAnEmptyOne) {
  TempDir tmp;
  // Steers MkdirTemp into this test's directory. The variable is unset right after the two calls,
  // before a failing ASSERT could leave the test with it still set.
  ASSERT_EQ(::setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  auto a = MkdirTemp("thing-");
  auto b = MkdirTemp("thing-");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Dir(*a), tmp.path());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(Base(*a).rfind("thing-", 0), 0U);
  struct stat st;
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  std::ofstream(*a + "/f") << "x";
  // The first call fails because the directory holds f, the second because f is not a directory; f
  // must survive both.
  EXPECT_FALSE(RemoveDir(*a));
  EXPECT_FALSE(RemoveDir(*a + "/f"));
  EXPECT_EQ(::access((*a + "/f").c_str(), F_OK), 0);
  ASSERT_EQ(::unlink((*a + "/f").c_str()), 0);
  EXPECT_TRUE(RemoveDir(*a));
  EXPECT_TRUE(RemoveDir(*b));
}

TEST(RootTest, ReadDirNamesListsBoundedAndRereadsFromTheStart) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  for (const char* n : {"b", "a", "c"}) std::ofstream(tmp.Join(std::string("r/") + n)) << n;
  ASSERT_EQ(::mkdir(tmp.Join("r/d").c_str(), 0700), 0);
  auto root = Root::Open(tmp.Join("r"));
  ASSERT_TRUE(root);
  auto dir = root->OpenDirectory(".");
  ASSERT_TRUE(dir);
  auto all = ReadDirNames(*dir, 100);
  ASSERT_TRUE(all) << all.error().Message();
  // Directory order is unspecified, so a copy is sorted before comparing. For the same reason only
  // the count is checked for the bounded listing.
  std::vector<std::string> sorted = *all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto two = ReadDirNames(*dir, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // After two of four names were read, a listing that continued would give the remaining two; four
  // shows that it starts over.
  auto again = ReadDirNames(*dir, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
  // The descriptor is still usable after listing.
  auto st = dir->Stat();
  ASSERT_TRUE(st);
  EXPECT_GT(st->mtime_ns, 0);
  struct stat raw;
  ASSERT_EQ(::stat(tmp.Join("r").c_str(), &raw), 0);
  // Widened to 64 bits before multiplying; 2 seconds and 5 nanoseconds give 2000000005.
  EXPECT_EQ(st->mtime_ns, int64_t{raw.st_mtim.tv_sec} * 1000000000 + raw.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace darovidiz::platform::fs
