// File digests that remember a file by its content's identity: a settled file is read once and
// then known by its status, and every way of changing it (a rewrite of the same size, a file
// renamed over it, a change of its times) is read again; a file changed within the last second
// is never remembered. Python's hashlib is the oracle.
#include "acp/connection/direct_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

std::string Sha256(const std::string& path) {
  auto out = platform::oracle::RunPython(
      "import hashlib,sys\nprint(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
      {path});
  EXPECT_TRUE(out);
  return out ? out->substr(0, 64) : "";
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Waits until the file's times lie more than a second back.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TEST(FileDigestTest, ASettledFileIsKnownByItsStatusAndEveryChangeIsReadAgain) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.bin");
  std::ofstream(path) << "first content";
  // Fresh: read, and not remembered.
  auto fresh = HashFile(path);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, Sha256(path));
  EXPECT_FALSE(RememberedDigest(StatOf(path))) << "a file changed within the second";

  Settle();
  ASSERT_EQ(*HashFile(path), Sha256(path));
  auto known = RememberedDigest(StatOf(path));
  ASSERT_TRUE(known);
  EXPECT_EQ(known->sha256, Sha256(path));
  EXPECT_EQ(known->size, 13u);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::string other = dir.Join("b.bin");
  const Change changes[] = {
      {"rewritten with the same size", [&] { std::ofstream(path) << "other content"; }},
      {"another file renamed over it",
       [&] {
         std::ofstream(other) << "third content";
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       }},
      {"its modification time set back",
       [&] {
         const struct stat before = StatOf(path);
         std::ofstream(path) << "fifth content";
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    auto again = HashFile(path);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, Sha256(path));
    Settle();
    ASSERT_EQ(*HashFile(path), Sha256(path));
    ASSERT_TRUE(RememberedDigest(StatOf(path)));
    EXPECT_EQ(RememberedDigest(StatOf(path))->sha256, Sha256(path));
  }
}

TEST(FileDigestTest, APartReadOrANonRegularFileIsNeverRemembered) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.bin");
  std::ofstream(path) << "some bytes to skip";
  Settle();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  auto tail = DigestOpenFile(fd, path);
  ::close(fd);
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(tail->size, 13u);
  EXPECT_FALSE(RememberedDigest(StatOf(path))) << "only a whole read is remembered";
  EXPECT_EQ(*HashFile(path), Sha256(path));
  EXPECT_TRUE(RememberedDigest(StatOf(path)));

  const std::string fifo = dir.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(RememberedDigest(StatOf(fifo)));
}

}  // namespace
}  // namespace darovidiz::acp
