#include "platform/fs/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace darovidiz::platform::fs {
namespace {

using testutil::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StatTest, LstatDescribesLinksAndStatFollowsThem) {
  TempDir tmp;
  WriteText(tmp.Join("file"), "abc");
  ASSERT_EQ(::symlink("file", tmp.Join("link").c_str()), 0);

  auto file = Lstat(tmp.Join("file"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(file->IsRegular());
  EXPECT_EQ(file->size, 3);
  EXPECT_EQ(file->uid, EffectiveUID());

  auto link = Lstat(tmp.Join("link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_FALSE(link->IsRegular());
  EXPECT_FALSE(SameFile(*file, *link));

  auto followed = Stat(tmp.Join("link"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->IsRegular());
  EXPECT_TRUE(SameFile(*file, *followed));

  struct stat st;
  ASSERT_EQ(::lstat(tmp.Join("file").c_str(), &st), 0);
  EXPECT_EQ(file->inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(file->device, static_cast<uint64_t>(st.st_dev));
}

TEST(StatTest, ErrorsNameTheOperationAndPath) {
  TempDir tmp;
  const std::string missing = tmp.Join("missing");
  auto got = Lstat(missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().Message(), "lstat " + missing + ": No such file or directory");
  EXPECT_EQ(ErrnoOf(got.error()), ENOENT);

  WriteText(tmp.Join("file"), "");
  auto through_file = Lstat(tmp.Join("file/child"));
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(IsNotExist(through_file.error()));
  EXPECT_EQ(ErrnoOf(through_file.error()), ENOTDIR);
}

TEST(StatTest, NulBytesNeverReachTheSystem) {
  TempDir tmp;
  WriteText(tmp.Join("a"), "");
  // Cut at the NUL, the path would name an existing file.
  const std::string path = tmp.Join("a") + std::string("\0b", 2);
  auto got = Lstat(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrnoOf(got.error()), EINVAL);
  EXPECT_EQ(ErrnoOf(Mkdir(path, 0700).error()), EINVAL);
  EXPECT_EQ(ErrnoOf(CreateExclusive(path, 0600).error()), EINVAL);
  EXPECT_EQ(ErrnoOf(RealPath(path).error()), EINVAL);
}

TEST(MkdirTest, ModeAndExisting) {
  TempDir tmp;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(Mkdir(tmp.Join("d"), 0700));
  auto info = Lstat(tmp.Join("d"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->Perm(), 0700u);
  auto again = Mkdir(tmp.Join("d"), 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(again.error().Message(), "mkdir " + tmp.Join("d") + ": File exists");
  ::umask(old);
}

TEST(MkdirAllTest, CreatesMissingAncestorsAndKeepsExistingModes) {
  TempDir tmp;
  const mode_t old_umask = ::umask(022);
  ASSERT_EQ(::mkdir(tmp.Join("open").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(tmp.Join("open/a/b/c/"), 0700));
  ::umask(old_umask);
  for (const char* made : {"open/a", "open/a/b", "open/a/b/c"}) {
    auto info = Lstat(tmp.Join(made));
    ASSERT_TRUE(info) << made;
    EXPECT_TRUE(info->IsDir()) << made;
    EXPECT_EQ(info->Perm(), 0700u) << made;
  }
  EXPECT_EQ(Lstat(tmp.Join("open"))->Perm(), 0755u);
  // Existing directories, also one reached through a link, are accepted as they are.
  ASSERT_EQ(::symlink("open", tmp.Join("link").c_str()), 0);
  EXPECT_TRUE(MkdirAll(tmp.Join("open/a"), 0700));
  EXPECT_TRUE(MkdirAll(tmp.Join("link/a/b"), 0700));
  EXPECT_TRUE(MkdirAll("/", 0700));

  WriteText(tmp.Join("file"), "");
  for (const char* blocked : {"file", "file/below", "open/a/b/c/../../../../file/x"}) {
    auto refused = MkdirAll(tmp.Join(blocked), 0700);
    ASSERT_FALSE(refused) << blocked;
    EXPECT_EQ(ErrnoOf(refused.error()), ENOTDIR) << blocked;
  }
}

TEST(MkdirAllTest, ConcurrentCallersAllSucceed) {
  TempDir tmp;
  const std::string deep = tmp.Join("x/y/z/w");
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!MkdirAll(deep, 0700)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Lstat(deep)->IsDir());
}

TEST(EnsureRegularFileTest, CreatesOnlyWhenNothingIsThere) {
  TempDir tmp;
  auto made = EnsureRegularFile(tmp.Join("new"), 0600);
  ASSERT_TRUE(made) << made.error().Message();
  auto info = Lstat(tmp.Join("new"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(info->size, 0);
  EXPECT_TRUE(SameFile(*made, *info));

  // An existing file keeps its mode and content.
  WriteText(tmp.Join("old"), "abc");
  ASSERT_EQ(::chmod(tmp.Join("old").c_str(), 0644), 0);
  auto kept = EnsureRegularFile(tmp.Join("old"), 0600);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Perm(), 0644u);
  EXPECT_EQ(kept->size, 3);

  ASSERT_EQ(::symlink("old", tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", tmp.Join("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "dangling", "dir", "fifo"}) {
    auto refused = EnsureRegularFile(tmp.Join(name), 0600);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrNotRegular)) << refused.error().Message();
  }
  EXPECT_TRUE(IsNotExist(Lstat(tmp.Join("missing")).error()));
  auto no_dir = EnsureRegularFile(tmp.Join("absent/file"), 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(IsNotExist(no_dir.error()));
}

TEST(EnsurePrivateFileTest, CreatesOrNarrowsToOwnerOnly) {
  TempDir tmp;
  const mode_t old_umask = ::umask(0);
  auto made = EnsurePrivateFile(tmp.Join("new"));
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Lstat(tmp.Join("new"))->Perm(), 0600u);

  WriteText(tmp.Join("wide"), "abc");
  ASSERT_EQ(::chmod(tmp.Join("wide").c_str(), 0664), 0);
  auto narrowed = EnsurePrivateFile(tmp.Join("wide"));
  ASSERT_TRUE(narrowed) << narrowed.error().Message();
  EXPECT_EQ(narrowed->Perm(), 0600u);
  EXPECT_EQ(Lstat(tmp.Join("wide"))->Perm(), 0600u);
  EXPECT_EQ(Lstat(tmp.Join("wide"))->size, 3);

  ASSERT_EQ(::symlink("wide", tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  for (const char* name : {"link", "dir"}) {
    auto refused = EnsurePrivateFile(tmp.Join(name));
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrNotRegular)) << refused.error().Message();
  }
}

TEST(CreateExclusiveTest, RefusesEveryExistingName) {
  TempDir tmp;
  auto f = CreateExclusive(tmp.Join("new"), 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->WriteAll("hello\n"));
  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(f->Close());  // a second close is refused, not repeated on a reused descriptor
  auto info = Lstat(tmp.Join("new"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(info->size, 6);

  // A dangling link is an existing name: the link is not followed to create its target.
  ASSERT_EQ(::symlink("target", tmp.Join("dangling").c_str()), 0);
  for (const char* name : {"new", "dangling"}) {
    auto again = CreateExclusive(tmp.Join(name), 0600);
    ASSERT_FALSE(again) << name;
    EXPECT_TRUE(IsExist(again.error())) << name;
  }
  EXPECT_TRUE(IsNotExist(Lstat(tmp.Join("target")).error()));
}

TEST(CreateTempTest, RandomNamesFromThePattern) {
  TempDir tmp;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = CreateTemp(tmp.path(), ".owned-*.tmp");
    ASSERT_TRUE(f) << f.error().Message();
    const std::string name = f->Path().substr(tmp.path().size() + 1);
    EXPECT_TRUE(name.starts_with(".owned-")) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    EXPECT_GT(name.size(), std::string(".owned-.tmp").size()) << name;
    names.insert(name);
    auto info = Lstat(f->Path());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsRegular());
    EXPECT_EQ(info->Perm(), 0600u);
  }
  EXPECT_EQ(names.size(), 20u);
  auto no_star = CreateTemp(tmp.path(), "prefix-");
  ASSERT_TRUE(no_star);
  EXPECT_TRUE(no_star->Path().starts_with(tmp.Join("prefix-")));
  EXPECT_FALSE(CreateTemp(tmp.path(), "a/*"));
  EXPECT_TRUE(IsNotExist(CreateTemp(tmp.Join("missing"), "*").error()));
}

TEST(ReadAllTest, BoundIsInclusive) {
  TempDir tmp;
  WriteText(tmp.Join("f"), std::string(20000, 'x'));
  {
    auto f = OpenReadOnly(tmp.Join("f"));
    ASSERT_TRUE(f);
    auto all = f->ReadAll(20000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 20000u);
  }
  auto f = OpenReadOnly(tmp.Join("f"));
  ASSERT_TRUE(f);
  auto over = f->ReadAll(19999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), kErrTooLarge));
}

// The expected size only spares a read: whatever the file holds is read whole, in order, within
// the same bound as ReadAll.
TEST(ReadAllTest, RegularReadsTheFileWhateverItsExpectedSize) {
  struct Case {
    const char* name;
    size_t file, expected, max;
    bool ok;
  } cases[] = {
      {"as expected", 20000, 20000, 65536, true},
      {"empty", 0, 0, 10, true},
      {"larger than expected", 70000, 100, 1 << 20, true},
      {"smaller than expected", 100, 20000, 65536, true},
      {"exactly the bound", 20000, 20000, 20000, true},
      {"expected above the bound", 100, 1 << 20, 20000, true},
      {"over the bound", 20001, 20001, 20000, false},
      {"over the bound, expected within it", 20001, 10, 20000, false},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    std::string content(c.file, '\0');
    for (size_t i = 0; i < c.file; ++i) content[i] = static_cast<char>('a' + i % 23);
    WriteText(tmp.Join("f"), content);
    auto f = OpenReadOnly(tmp.Join("f"));
    ASSERT_TRUE(f) << c.name;
    auto got = f->ReadAllRegular(c.max, c.expected);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, content) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrTooLarge)) << c.name;
    }
  }
}

TEST(OpenTest, NoFollowRefusesLinks) {
  TempDir tmp;
  WriteText(tmp.Join("file"), "x");
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("file", tmp.Join("flink").c_str()), 0);
  ASSERT_EQ(::symlink("dir", tmp.Join("dlink").c_str()), 0);
  EXPECT_TRUE(OpenReadOnly(tmp.Join("flink"), true));
  auto refused = OpenReadOnly(tmp.Join("flink"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ELOOP);
  EXPECT_TRUE(OpenDirectory(tmp.Join("dir")));
  EXPECT_FALSE(OpenDirectory(tmp.Join("dlink")));
  EXPECT_EQ(ErrnoOf(OpenDirectory(tmp.Join("file")).error()), ENOTDIR);
}

TEST(RealPathTest, ResolvesEveryLink) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("real/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("abs").c_str()), 0);
  ASSERT_EQ(::symlink("abs/inner", tmp.Join("chain").c_str()), 0);
  auto got = RealPath(tmp.Join("chain/../inner/."));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, tmp.Join("real/inner"));
  EXPECT_TRUE(IsNotExist(RealPath(tmp.Join("missing")).error()));
}

TEST(RenameRemoveTest, ReplaceAndRemove) {
  TempDir tmp;
  WriteText(tmp.Join("a"), "new");
  WriteText(tmp.Join("b"), "old");
  ASSERT_TRUE(Rename(tmp.Join("a"), tmp.Join("b")));
  std::ifstream in(tmp.Join("b"));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
  auto gone = Rename(tmp.Join("a"), tmp.Join("c"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "rename " + tmp.Join("a") + " " + tmp.Join("c") + ": No such file or directory");
  ASSERT_EQ(::mkdir(tmp.Join("d").c_str(), 0700), 0);
  EXPECT_TRUE(Remove(tmp.Join("b")));
  EXPECT_TRUE(Remove(tmp.Join("d")));
  EXPECT_TRUE(IsNotExist(Remove(tmp.Join("d")).error()));
}

TEST(UserHomeDirTest, FromEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved == nullptr ? "" : saved;
  ::setenv("HOME", "/some/home", 1);
  auto got = UserHomeDir();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/some/home");
  if (saved == nullptr) {
    ::unsetenv("HOME");
  } else {
    ::setenv("HOME", keep.c_str(), 1);
  }
}

}  // namespace
}  // namespace darovidiz::platform::fs
