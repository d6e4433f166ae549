// The refusals of the host-file walk, on real files: a path that is not absolute or names no
// file, a link or a non-directory on the way, a target that is not a regular file and a file too
// large to read are refused by every operation before anything is read or written, whether the
// kernel resolves the walk or the walk goes one element at a time.
#include "companion/host_files.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testutil/testutil.h"

namespace darovidiz::companion {
namespace {

// The failure's message, "" for a success.
template <typename T>
std::string MessageOf(const errors::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// One table of paths is crossed with the four operations. Each operation is reduced to its failure
// message, so calls with different result types can be compared with the same expected string, and
// a success would show as "" and fail the comparison.
TEST(HostFilesTest, PathsThatNameNoSafeFileAreRefusedByEveryOperation) {
  testutil::TempDir dir;
  const std::string cwd_file = "host-config.json";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // The last two paths pass the absolute-path check but hold nothing besides slashes, so no
  // element is left to name a file; that is why they expect the target refusal and not the
  // relative one.
  const Case cases[] = {
      {"relative", cwd_file, "relative config path"},
      {"relative below a folder", "home/.config/host.json", "relative config path"},
      {"the root", "/", "unsafe config target"},
      {"only slashes", "///", "unsafe config target"},
  };
  using Op = std::function<std::string(const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"target", [](const std::string& p) { return MessageOf(SafeConfigTarget(p)); }},
      {"probe", [](const std::string& p) { return MessageOf(ProbeConfig(p)); }},
      {"read", [](const std::string& p) { return MessageOf(ReadConfig(p)); }},
      {"write", [](const std::string& p) { return MessageOf(WriteConfig(p, "{}")); }},
  };
  const auto before = std::filesystem::current_path();
  // The relative paths are resolved against the working directory, so it is moved into the empty
  // temporary directory: a write that got through would land there and be seen by the two checks
  // at the end.
  std::filesystem::current_path(dir.path());
  for (const Case& c : cases) {
    for (const auto& [op, run] : ops) {
      SCOPED_TRACE(std::string(c.name) + " / " + op);
      // EXPECT and not ASSERT: a fatal failure would return from the test before the working
      // directory is put back, and later tests in the process would run from the temporary
      // directory.
      EXPECT_EQ(run(c.path), c.want);
    }
  }
  std::filesystem::current_path(before);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(cwd_file))) << "nothing was written";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The walk's answers with the kernel resolving it and one element at a time.
class HostFilesWalkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter is true for walks by elements. The switch is set before the flag is read, and
    // reading the flag clears it, so what the test reads at its end covers its own walks only.
    SetWalkByElementsForTesting(GetParam());
    (void)KernelResolvedAWalkForTesting();
  }
  // The switch outlives the fixture, so it goes back to the default for tests that do not set it.
  void TearDown() override { SetWalkByElementsForTesting(false); }
};

TEST_P(HostFilesWalkTest, EveryOperationRefusesWhatTheWalkMustNotReach) {
  testutil::TempDir dir;
  namespace stdfs = std::filesystem;
  const std::string d = dir.path();
  stdfs::create_directories(d + "/home/real");
  stdfs::create_directories(d + "/home/deep/er");
  stdfs::create_directories(d + "/outside");
  std::ofstream(d + "/home/real/host.json") << "real";
  std::ofstream(d + "/outside/host.json") << "outside";
  std::ofstream(d + "/home/plain") << "plain";
  ASSERT_EQ(::symlink((d + "/home/real").c_str(), (d + "/home/link").c_str()), 0);
  // A relative target is resolved from the link's own directory, so this reaches /home/real just
  // as the absolute link above does; both forms have to be refused.
  ASSERT_EQ(::symlink("real", (d + "/home/rel-link").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/outside").c_str(), (d + "/home/out").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/home").c_str(), (d + "/home-link").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/home/real/host.json").c_str(), (d + "/home/file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d + "/home/fifo").c_str(), 0600), 0);
  // Whoever opens the pipe shows here: no operation may open what is not a regular file.
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch is added after mkfifo and before the first operation, and the test itself never
  // opens the pipe, so an IN_OPEN event can only come from an operation.
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, (d + "/home/fifo").c_str(), IN_OPEN), 0);
  // The message names the whole path asked for, not the element that turned out to be no
  // directory.
  const std::string not_dir = "open " + d + "/home/plain/host.json: Not a directory";
  const std::string fifo_dir = "open " + d + "/home/fifo/host.json: Not a directory";
  struct Case {
    const char* name;
    std::string rel;      // below the temporary directory
    std::string want;     // every operation's failure; "" for none
    std::string read;     // what a read gives when none fails
    std::string new_dir;  // a directory a write makes, "" for none
  };
  // Rows with an empty want must succeed. An empty read then stands for a file that is not there,
  // which reads as empty. The last row holds a NUL inside an element: the name counts only up to
  // it, so the walk goes through /home/real and on to x/host.json.
  const Case cases[] = {
      {"a file", "/home/real/host.json", "", "real", ""},
      {"a file two levels down", "/home/deep/er/host.json", "", "", ""},
      {"missing", "/home/real/none.json", "", "", ""},
      {"below a missing folder", "/home/new/er/host.json", "", "", "/home/new/er"},
      {"a link as the folder", "/home/link/host.json", "symlinked config path", "", ""},
      {"a relative link as the folder", "/home/rel-link/host.json", "symlinked config path", "",
       ""},
      {"a link on the way", "/home/link/sub/host.json", "symlinked config path", "", ""},
      {"a link out of the tree", "/home/out/host.json", "symlinked config path", "", ""},
      {"a link high up", "/home-link/real/host.json", "symlinked config path", "", ""},
      {"a file on the way", "/home/plain/host.json", not_dir, "", ""},
      {"a pipe on the way", "/home/fifo/host.json", fifo_dir, "", ""},
      {"a link as the file", "/home/file-link", "unsafe config target", "", ""},
      {"a pipe as the file", "/home/fifo", "unsafe config target", "", ""},
      {"a folder as the file", "/home/real", "unsafe config target", "", ""},
      {"a cut-off element", std::string("/home/real") + '\0' + "/x/host.json", "", "",
       "/home/real/x"},
  };
  // Undoes what a successful write leaves, so each operation meets the same tree. Removing a name
  // that is not there is no error here, which lets it run before the first operation too.
  auto reset = [&] {
    stdfs::remove_all(d + "/home/new");
    stdfs::remove_all(d + "/home/real/x");
    stdfs::remove(d + "/home/real/none.json");
    stdfs::remove(d + "/home/deep/er/host.json");
    std::ofstream(d + "/home/real/host.json") << "real";
  };
  using Op = std::function<std::string(const std::string&, DirCache*)>;
  // A success is marked with "=", so an empty file ("=") cannot be taken for an empty message. A
  // write has no value to show and gives "" on success.
  const std::pair<const char*, Op> ops[] = {
      {"target",
       [](const std::string& p, DirCache* c) {
         auto r = SafeConfigTarget(p, c);
         return r ? std::string(*r == Occupant::kRegular ? "=regular" : "=missing")
                  : r.error().Message();
       }},
      {"probe",
       [](const std::string& p, DirCache* c) {
         auto r = ProbeConfig(p, c);
         if (!r) return r.error().Message();
         // The probe itself can succeed while reading the bytes failed; "!" sets that inner
         // failure apart from a refusal of the whole probe.
         return "=" + (r->bytes ? *r->bytes : "!" + r->bytes.error().Message());
       }},
      {"read",
       [](const std::string& p, DirCache* c) {
         auto r = ReadConfig(p, c);
         return r ? "=" + *r : r.error().Message();
       }},
      {"write",
       [](const std::string& p, DirCache* c) { return MessageOf(WriteConfig(p, "written", c)); }},
  };
  for (bool cached : {false, true}) {
    for (const Case& c : cases) {
      for (const auto& [op, run] : ops) {
        SCOPED_TRACE(std::string(c.name) + " / " + op + (cached ? " / from a cached folder" : ""));
        reset();
        // A cache that holds the home folder already: the walk starts below the root.
        DirCache cache;
        if (cached) {
          // No row creates /home/none.json, so this probe succeeds as missing and leaves only
          // directories in the cache.
          ASSERT_TRUE(ProbeConfig(d + "/home/none.json", &cache));
        }
        const std::string got = run(d + c.rel, cached ? &cache : nullptr);
        std::string want = c.want;
        // Turns the row into the answer of this operation. For "a file", with read "real", target
        // expects "=regular" while probe and read expect "=real"; for "missing" they expect
        // "=missing" and "=". A write keeps "".
        if (want.empty()) {
          const std::string_view o(op);
          if (o == "target") {
            want = c.read.empty() ? "=missing" : "=regular";
          } else if (o == "probe" || o == "read") {
            want = "=" + c.read;
          }
        }
        EXPECT_EQ(got, want);
        // Only a write that was not refused leaves anything, and only where the path names.
        EXPECT_EQ(testutil::ReadFile(d + "/outside/host.json"), "outside");
        if (std::string_view(op) == "write" && c.want.empty()) {
          // The row with the NUL cannot use rel here, since c_str() would stop at /home/real; its
          // new_dir names the folder that was really made, giving /home/real/x/host.json.
          const std::string written =
              d + (c.new_dir.empty() ? std::string(c.rel.c_str()) : c.new_dir + "/host.json");
          EXPECT_EQ(testutil::ReadFile(written), "written");
          struct stat st;
          ASSERT_EQ(::stat(written.c_str(), &st), 0);
          // The mask drops the file type bits. The mode holds for a replaced file as well, because
          // the write renames a new 0600 file over the old one instead of writing into it.
          EXPECT_EQ(st.st_mode & 0777, 0600u);
          if (!c.new_dir.empty()) {
            ASSERT_EQ(::stat((d + c.new_dir).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
          }
        } else {
          // Reached by refused writes and by the three operations that only look: neither may
          // change the file or create folders.
          EXPECT_EQ(testutil::ReadFile(d + "/home/real/host.json"), "real");
          EXPECT_FALSE(stdfs::exists(d + "/home/new"));
        }
      }
    }
  }
  EXPECT_EQ(testutil::ReadFile(d + "/home/plain"), "plain");
  char event[sizeof(struct inotify_event) + 256];
  // The descriptor is non-blocking, so with no event queued the read returns -1 at once instead of
  // waiting.
  EXPECT_EQ(::read(opens, event, sizeof event), -1) << "the pipe was opened";
  ::close(opens);
  const bool kernel = KernelResolvedAWalkForTesting();
  if (GetParam()) {
    // Checks the switch itself: had the kernel resolved a walk, both parameters would have tested
    // the same path.
    EXPECT_FALSE(kernel) << "every walk went one element at a time";
  } else if (!kernel) {
    // Without kernel resolution this is a skip and not a failure. The checks above have already
    // run, and their failures still count.
    GTEST_SKIP() << "the kernel resolved no walk here: only the walk by elements ran";
  }
}

// The hook makes the race repeatable: the look sees a regular file, the hook changes what stands
// at the name, and only then does the open follow.
TEST_P(HostFilesWalkTest, AFileSwappedBetweenTheLookAndTheOpenIsNotRead) {
  testutil::TempDir dir;
  namespace stdfs = std::filesystem;
  const std::string d = dir.path();
  const std::string file = d + "/home/real/host.json";
  stdfs::create_directories(d + "/home/real");
  std::ofstream(d + "/outside.json") << "outside";
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string want;  // the bytes read, or "!" and why they are not
  };
  const Case cases[] = {
      {"for another file",
       [&] {
         // The new file is created while the old one still exists, so the two cannot share an
         // inode number; the rename then puts a different regular file at the name.
         std::ofstream(d + "/home/real/other") << "other";
         stdfs::rename(d + "/home/real/other", file);
       },
       "!unsafe config target"},
      {"for a link",
       [&] {
         stdfs::remove(file);
         stdfs::create_symlink(d + "/outside.json", file);
       },
       "!unsafe config target"},
      {"for a pipe",
       [&] {
         stdfs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "!unsafe config target"},
      {"for nothing", [&] { stdfs::remove(file); }, ""},
  };
  for (bool cached : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cached ? " / from a cached folder" : ""));
      // Must come before the write: the previous case may have left a link or a pipe here, and
      // opening it would write through to outside.json or block for want of a reader.
      stdfs::remove(file);
      std::ofstream(file) << "real";
      DirCache cache;
      if (cached) {
        ASSERT_TRUE(ProbeConfig(d + "/home/none.json", &cache));
      }
      int swaps = 0;
      // Installed after the cache is filled, so the swap falls into the probe under test. The
      // counter limits the swap to the first call and shows below that the hook ran exactly once.
      SetBeforeOpenForTesting([&] {
        if (swaps++ == 0) c.swap();
      });
      auto probe = ProbeConfig(file, cached ? &cache : nullptr);
      // Cleared before the assertions, which may leave the test: the hook refers to locals of this
      // iteration and must not outlive them.
      SetBeforeOpenForTesting(nullptr);
      EXPECT_EQ(swaps, 1);
      ASSERT_TRUE(probe) << probe.error().Message();
      // The occupant is what the look found before the swap, so it stays kRegular even where the
      // file is gone or replaced; the change shows in bytes alone.
      EXPECT_EQ(probe->occupant, Occupant::kRegular);
      EXPECT_EQ(probe->bytes ? *probe->bytes : "!" + probe->bytes.error().Message(), c.want);
      EXPECT_EQ(testutil::ReadFile(d + "/outside.json"), "outside");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, HostFilesWalkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByElements" : "ByTheKernel";
                         });

TEST(HostFilesTest, AFileOverTheBoundIsNotRead) {
  testutil::TempDir dir;
  const std::string path = dir.Join("host.json");
  // The stream is a temporary and closes at the end of the statement, so all 1,048,576 bytes are
  // in the file before it is read. The bound itself is still allowed; one byte more is not.
  std::ofstream(path) << std::string(kMaxConfigBytes, 'x');
  auto at_bound = ReadConfig(path);
  ASSERT_TRUE(at_bound) << at_bound.error().Message();
  EXPECT_EQ(at_bound->size(), kMaxConfigBytes);
  std::ofstream(path, std::ios::app) << "x";
  auto over = ReadConfig(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "config too large");
  auto probed = ProbeConfig(path);
  // The size is a failure of the read and not of the target, so the probe succeeds and carries the
  // error in bytes.
  ASSERT_TRUE(probed) << probed.error().Message();
  ASSERT_FALSE(probed->bytes);
  EXPECT_EQ(probed->bytes.error().Message(), "config too large");
}

}  // namespace
}  // namespace darovidiz::companion
