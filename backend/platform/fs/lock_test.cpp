#include "platform/fs/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/fs/fs_error.h"
#include "testutil/testutil.h"

namespace darovidiz::platform::fs {
namespace {

using testutil::TempDir;

TEST(FileLockTest, OneHolderAtATimeAndTheNextOnceItIsLetGo) {
  TempDir tmp;
  const std::string path = tmp.Join("daemon.lock");
  {
    auto first = LockPrivateFile(path);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(first->Held());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto second = LockPrivateFile(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(errors::Is(second.error(), kErrLocked)) << second.error().Message();
  }
  auto again = LockPrivateFile(path);
  EXPECT_TRUE(again) << again.error().Message();
}

// A link or another kind of file at the lock's place is refused, and a link's target is left as
// it was.
TEST(FileLockTest, TakesOnlyARegularFileReachedWithoutALink) {
  TempDir tmp;
  std::ofstream(tmp.Join("elsewhere")) << "keep";
  ::chmod(tmp.Join("elsewhere").c_str(), 0644);
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), tmp.Join("link.lock").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("missing").c_str(), tmp.Join("dangling.lock").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("dir.lock").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("fifo.lock").c_str(), 0600), 0);
  for (const char* name : {"link.lock", "dangling.lock", "dir.lock", "fifo.lock"}) {
    auto lock = LockPrivateFile(tmp.Join(name));
    EXPECT_FALSE(lock) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(tmp.Join("missing").c_str(), &st), -1);
}

// Another process holds the lock until it is killed; the kernel then lets it go.
TEST(FileLockTest, AKilledHolderLetsItGo) {
  TempDir tmp;
  const std::string path = tmp.Join("daemon.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto held = LockPrivateFile(path);
  EXPECT_FALSE(held);
  if (!held) {
    EXPECT_TRUE(errors::Is(held.error(), kErrLocked));
  }

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto taken = LockPrivateFile(path);
  EXPECT_TRUE(taken) << taken.error().Message();
}

}  // namespace
}  // namespace darovidiz::platform::fs
