/*
 * Exercises the key file code on a real file system in the fixture's layout. Most tests prepare
 * the rsi directory, run a load and then compare both the result and what is left on disk, since a
 * refusal must leave the entries as they were. Races and failures are made repeatable by replacing
 * members of detail::System: before_read and before_link change files at a chosen moment, and
 * random_bytes forces name collisions and failed draws.
 */
#include "runtimepolicy/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "statepaths/testing_state.h"

namespace darovidiz::runtimepolicy {
namespace {

namespace fs = platform::fs;
using statepaths::Entries;
using statepaths::InodeOf;
using statepaths::PermOf;
using statepaths::ReadText;

// Spelled out here instead of taken from kErrAuthorityUnavailable, so a change to the message text
// makes the tests fail.
constexpr char kAuthorityText[] = "local runtime authority is unavailable or unsafe";

// Writes a file with exactly the given mode.
void WriteFileMode(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The mode is set on the descriptor, where the umask has no effect, and after the write, because
  // a write may clear a set-user-id bit.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

// Equal snapshots mean that the file was neither rewritten nor replaced: a new file with the same
// bytes and mode would normally differ in its inode.
struct FileSnapshot {
  std::string bytes;
  uint32_t perm = 0;
  uint64_t inode = 0;
  bool operator==(const FileSnapshot&) const = default;
};
FileSnapshot Snapshot(const std::string& path) {
  return {ReadText(path), PermOf(path), InodeOf(path)};
}

// An Authority is compared through its digest, so the tests can tell which key it was built from
// without reading the key back out of it.
std::string DigestOfKey(const std::string& key) {
  Result<Authority> a = NewAuthority(key);
  return a ? a->Digest() : "";
}

class StateTest : public statepaths::StateFixture {
 protected:
  // A failure is recorded but does not stop the test; the caller then gets empty paths.
  StatePaths Ensured() {
    Result<StatePaths> s = EnsureState(paths_);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s.value_or(StatePaths{});
  }
  static std::string TextOf(const Result<Authority>& r) { return r ? "ok" : r.error().Message(); }
};

TEST_F(StateTest, PathsArePlainJoins) {
  const StatePaths p = PathsFor(paths_);
  EXPECT_EQ(p.dir, paths_.runtime_dir + "/rsi");
  EXPECT_EQ(p.key_path, paths_.runtime_dir + "/rsi/runtime-policy-authority.key");
  EXPECT_FALSE(std::filesystem::exists(paths_.runtime_dir));  // nothing touched
}

// The first call takes the creating path and the second the loading path. The single directory
// entry after each shows that no staging file stays behind.
TEST_F(StateTest, FirstStartCreatesTheKeyOnceAndLaterStartsLoadIt) {
  Result<Authority> first = LoadOrCreateAuthority(paths_);
  ASSERT_TRUE(first) << first.error().Message();
  const StatePaths p = PathsFor(paths_);
  EXPECT_EQ(PermOf(p.dir), 0700u);
  EXPECT_EQ(PermOf(p.key_path), 0600u);
  const std::string key = ReadText(p.key_path);
  ASSERT_EQ(key.size(), 32u);
  // The Authority returned on creation matches the bytes on disk, so a later start that reads the
  // file arrives at the same digest.
  EXPECT_EQ(first->Digest(), DigestOfKey(key));
  EXPECT_EQ(Entries(p.dir), std::vector<std::string>{"runtime-policy-authority.key"});

  const FileSnapshot before = Snapshot(p.key_path);
  Result<Authority> second = LoadOrCreateAuthority(paths_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Digest(), first->Digest());
  // Loading must not touch the file, and the inode would show a replacement that has equal bytes.
  EXPECT_EQ(Snapshot(p.key_path), before);
  EXPECT_EQ(Entries(p.dir), std::vector<std::string>{"runtime-policy-authority.key"});
}

// The directory gets exactly 0700 and the key exactly 0600 whatever the umask.
TEST_F(StateTest, ModesDoNotDependOnTheUmask) {
  ::umask(0177);
  Result<Authority> a = LoadOrCreateAuthority(paths_);
  ::umask(022);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(PermOf(PathsFor(paths_).dir), 0700u);
  EXPECT_EQ(PermOf(PathsFor(paths_).key_path), 0600u);
}

TEST_F(StateTest, UnsafeKeyFilesAreRefusedAndLeftAlone) {
  const std::string valid(32, 'k');
  struct Case {
    const char* name;
    std::function<void(const StatePaths&)> make;
  };
  // Each row breaks one rule. The size rows sit one byte either side of 32, the mode rows hold a
  // valid key so that the mode alone is at fault, and the last rows put something other than a
  // regular file under the key's name.
  const std::vector<Case> cases = {
      {"31 bytes",
       [](const StatePaths& p) { WriteFileMode(p.key_path, std::string(31, 'k'), 0600); }},
      {"33 bytes",
       [](const StatePaths& p) { WriteFileMode(p.key_path, std::string(33, 'k'), 0600); }},
      {"empty", [](const StatePaths& p) { WriteFileMode(p.key_path, "", 0600); }},
      {"mode 0644", [&](const StatePaths& p) { WriteFileMode(p.key_path, valid, 0644); }},
      {"mode 0400", [&](const StatePaths& p) { WriteFileMode(p.key_path, valid, 0400); }},
      {"mode 0700", [&](const StatePaths& p) { WriteFileMode(p.key_path, valid, 0700); }},
      {"set-user-id bit", [&](const StatePaths& p) { WriteFileMode(p.key_path, valid, 04600); }},
      {"link to a valid key",
       [&](const StatePaths& p) {
         // The target would pass each check by itself, so the refusal can only come from the key
         // path being a link.
         WriteFileMode(p.dir + "/real.key", valid, 0600);
         ASSERT_EQ(::symlink("real.key", p.key_path.c_str()), 0);
       }},
      {"dangling link",
       [](const StatePaths& p) { ASSERT_EQ(::symlink("nowhere", p.key_path.c_str()), 0); }},
      {"directory", [](const StatePaths& p) { ASSERT_EQ(::mkdir(p.key_path.c_str(), 0700), 0); }},
      {"fifo", [](const StatePaths& p) { ASSERT_EQ(::mkfifo(p.key_path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatePaths p = Ensured();
    // Clears what the previous row left, which may be a link, a directory or a fifo, before a new
    // directory is made.
    std::filesystem::remove_all(p.dir);
    ASSERT_TRUE(EnsureState(paths_));
    // A failed ASSERT inside the lambda leaves only the lambda, so this macro is needed to stop
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(c.make(p));
    struct stat before {};
    // lstat describes a link or fifo itself, where reading the file would follow the one and could
    // block on the other.
    ASSERT_EQ(::lstat(p.key_path.c_str(), &before), 0);
    const std::vector<std::string> entries = Entries(p.dir);

    EXPECT_EQ(TextOf(LoadOrCreateAuthority(paths_)), kAuthorityText);
    struct stat after {};
    ASSERT_EQ(::lstat(p.key_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    // The listing also shows that no staging file was made and, in the link row, that real.key is
    // still there.
    EXPECT_EQ(Entries(p.dir), entries);
  }
}

TEST_F(StateTest, FilesOwnedByAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // The two rounds reach different checks: a foreign rsi directory is refused in
  // EnsurePrivateDirectory before the key is looked at, a foreign key file in
  // VerifyPrivateMetadata.
  for (bool key_file : {true, false}) {
    SCOPED_TRACE(key_file ? "key file" : "rsi directory");
    const StatePaths p = Ensured();
    std::filesystem::remove_all(p.dir);
    ASSERT_TRUE(EnsureState(paths_));
    WriteFileMode(p.key_path, std::string(32, 'k'), 0600);
    // Only one of the two changes owner, so the other still passes its own check.
    ASSERT_EQ(::chown((key_file ? p.key_path : p.dir).c_str(), 12345, 12345), 0);
    const FileSnapshot before = Snapshot(p.key_path);
    EXPECT_EQ(TextOf(LoadOrCreateAuthority(paths_)), kAuthorityText);
    EXPECT_EQ(Snapshot(p.key_path), before);
    EXPECT_EQ(Entries(p.dir), std::vector<std::string>{"runtime-policy-authority.key"});
  }
}

TEST_F(StateTest, OwnerIsTheEffectiveUser) {
  // The same layout seen by a process of another user: refused at the directory already.
  const StatePaths p = Ensured();
  detail::System other = detail::DefaultSystem();
  // Stands in for a process of another user without needing root. The files keep their real owner
  // and only the expected uid moves by one.
  other.effective_uid = [] { return ::geteuid() + 1; };
  EXPECT_EQ(TextOf(detail::LoadOrCreateAuthority(paths_, other)), kAuthorityText);
  EXPECT_FALSE(std::filesystem::exists(p.key_path));
  // The key file alone of another user.
  ASSERT_TRUE(LoadOrCreateAuthority(paths_));
  // The metadata check works on plain values, so a foreign owner can be tried without a file.
  // Type, mode and size are valid and only uid varies between the two calls.
  detail::PrivateInfo info;
  info.mode = S_IFREG | 0600;
  info.size = 32;
  info.uid = ::geteuid() + 1;
  EXPECT_FALSE(detail::VerifyPrivateMetadata(info, 32, detail::DefaultSystem()));
  info.uid = ::geteuid();
  EXPECT_TRUE(detail::VerifyPrivateMetadata(info, 32, detail::DefaultSystem()));
}

TEST_F(StateTest, StateDirectoryRules) {
  // Separates the directory that is missing, which is created, from one that exists with the wrong
  // mode or type, which is refused and keeps its mode. Too many permissions (0755) and too few
  // (0500) are both refused.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;  // after the layout exists
    std::string want;
    uint32_t perm_after;  // of the rsi entry, followed through links; 0: not checked
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "ok", 0700},
      {"present 0700", [](const std::string& d) { ASSERT_EQ(::mkdir(d.c_str(), 0700), 0); }, "ok",
       0700},
      {"present 0755",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         // chmod is not subject to the umask as mkdir is, so the row gets exactly the mode it
         // names.
         ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
       },
       kAuthorityText, 0755},
      {"present 0500",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0500), 0);
       },
       kAuthorityText, 0500},
      {"link to a private directory",
       [](const std::string& d) {
         // The target has the right owner and mode, so only the link in its place can be the
         // reason for the refusal.
         ASSERT_EQ(::mkdir((d + "-real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((d + "-real").c_str(), d.c_str()), 0);
       },
       kAuthorityText, 0},
      {"regular file", [](const std::string& d) { WriteFileMode(d, "", 0700); }, kAuthorityText,
       0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime directory must exist before a row's make step can create something in it.
    ASSERT_TRUE(statepaths::Ensure(paths_));
    const StatePaths p = PathsFor(paths_);
    std::filesystem::remove_all(p.dir);
    // Removing the link does not remove the directory it points to, so that one is cleared by its
    // own name.
    std::filesystem::remove_all(p.dir + "-real");
    ASSERT_NO_FATAL_FAILURE(c.make(p.dir));
    Result<StatePaths> ensured = EnsureState(paths_);
    EXPECT_EQ(ensured ? "ok" : ensured.error().Message(), c.want);
    if (c.perm_after != 0) {
      EXPECT_EQ(PermOf(p.dir), c.perm_after);
    }
    if (c.want == "ok") {
      EXPECT_EQ(ensured->dir, p.dir);
      EXPECT_EQ(ensured->key_path, p.key_path);
    } else {
      // The load goes through the same directory check, so it must refuse as well and with the
      // same text.
      EXPECT_EQ(TextOf(LoadOrCreateAuthority(paths_)), kAuthorityText);
    }
  }
}

TEST_F(StateTest, RuntimeDirectoryThatIsALinkIsRefused) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  // The real directory stays intact under another name, so the link leads to a directory that is
  // otherwise usable.
  std::filesystem::rename(paths_.runtime_dir, paths_.runtime_dir + "-real");
  ASSERT_EQ(::symlink((paths_.runtime_dir + "-real").c_str(), paths_.runtime_dir.c_str()), 0);
  EXPECT_EQ(TextOf(LoadOrCreateAuthority(paths_)), kAuthorityText);
  // The refusal comes before the mkdir, which would otherwise have gone through the link and made
  // rsi in the target.
  EXPECT_FALSE(std::filesystem::exists(paths_.runtime_dir + "-real/rsi"));
}

// A key file swapped or rewritten between the checks and the read is not trusted.
TEST_F(StateTest, KeyChangedDuringTheReadIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  // The hook runs after the key file is opened and before it is read, and each row is caught by a
  // different check: the replacement by the second lstat's inode, the time by the comparison of
  // the two fstat results, the mode by the repeated metadata check, and the growth by the 33rd
  // byte.
  const std::vector<Case> cases = {
      {"replaced by another file",
       [](const std::string& path) {
         WriteFileMode(path + ".other", std::string(32, 'o'), 0600);
         // The descriptor opened earlier still reads the old 32 bytes, so the data alone would
         // look right.
         ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
       }},
      {"modification time changed",
       [](const std::string& path) {
         // UTIME_OMIT leaves the access time alone, so the modification time is the one set here.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"mode changed", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }},
      {"grown",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatePaths p = Ensured();
    std::filesystem::remove(p.key_path);
    WriteFileMode(p.key_path, std::string(32, 'k'), 0600);
    detail::System sys = detail::DefaultSystem();
    bool changed = false;
    sys.before_read = [&](std::string_view path) {
      // Acts once and on the key path only, so a further read cannot repeat the change.
      if (changed || path != p.key_path) return;
      changed = true;
      c.change(std::string(path));
    };
    EXPECT_EQ(TextOf(detail::LoadOrCreateAuthority(paths_, sys)), kAuthorityText);
    // Without this the test could pass on a refusal that came before the hook ran.
    EXPECT_TRUE(changed);
  }
}

// Another process publishes its key between our staging and our link: its key is adopted.
TEST_F(StateTest, KeyPublishedByACompetitorIsAdopted) {
  const std::string theirs(32, '\x42');
  detail::System sys = detail::DefaultSystem();
  std::string staged_dir;
  sys.before_link = [&](std::string_view key_path) {
    // Our key is already staged at this point, so the link finds the name taken, and the read-back
    // then returns these bytes.
    WriteFileMode(std::string(key_path), theirs, 0600);
    staged_dir = PathsFor(paths_).dir;
  };
  Result<Authority> a = detail::LoadOrCreateAuthority(paths_, sys);
  ASSERT_TRUE(a) << a.error().Message();
  // The digest follows the file and not the key this call had drawn, so both processes end up with
  // the same authority.
  EXPECT_EQ(a->Digest(), DigestOfKey(theirs));
  EXPECT_EQ(ReadText(PathsFor(paths_).key_path), theirs);
  // The loser's staging file is gone although its link was never made.
  EXPECT_EQ(Entries(staged_dir), std::vector<std::string>{"runtime-policy-authority.key"});
}

// Starts racing on one workspace agree on one key and leave no staging file behind.
TEST_F(StateTest, ConcurrentStartsAgreeOnOneKey) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  constexpr int kStarts = 8;
  // Sized before the threads start, so each thread writes its own element and the vector is never
  // reallocated under them.
  std::vector<std::string> digests(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      Result<Authority> a = LoadOrCreateAuthority(paths_);
      // A failed start stores its message, which cannot equal the digest expected below, so the
      // failure is reported after the join.
      digests[i] = a ? a->Digest() : a.error().Message();
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string key = ReadText(PathsFor(paths_).key_path);
  for (const std::string& d : digests) EXPECT_EQ(d, DigestOfKey(key));
  EXPECT_EQ(Entries(PathsFor(paths_).dir),
            std::vector<std::string>{"runtime-policy-authority.key"});
}

TEST_F(StateTest, CompetitorsUnsafeKeyIsNotAdopted) {
  detail::System sys = detail::DefaultSystem();
  // Losing the race does not lower the bar: the other process's key has the right size, but its
  // mode 0644 fails the read-back, and our own key is not used in its place.
  sys.before_link = [&](std::string_view key_path) {
    WriteFileMode(std::string(key_path), std::string(32, 'x'), 0644);
  };
  EXPECT_EQ(TextOf(detail::LoadOrCreateAuthority(paths_, sys)), kAuthorityText);
  EXPECT_EQ(Entries(PathsFor(paths_).dir),
            std::vector<std::string>{"runtime-policy-authority.key"});
}

// Staging names come from the random source: sixteen taken names in a row give up.
TEST_F(StateTest, StagingNameCollisions) {
  // With 15 collisions the sixteenth and last try gets a free name and succeeds; with 16 the tries
  // run out.
  for (int taken : {15, 16}) {
    SCOPED_TRACE(taken);
    const StatePaths p = Ensured();
    std::filesystem::remove_all(p.dir);
    ASSERT_TRUE(EnsureState(paths_));
    const std::string collide(16, '\x11');
    const std::string taken_name =
        std::string(kAuthorityStagingPrefix) + platform::crypto::HexEncode(collide) + ".tmp";
    WriteFileMode(p.dir + "/" + taken_name, "someone else's", 0600);

    int staging_draws = 0;
    detail::System sys = detail::DefaultSystem();
    // The two kinds of draw are told apart by their size, 32 bytes for the key and 16 for a
    // staging name, so only the second kind is counted and made to collide.
    sys.random_bytes = [&](size_t n) -> Result<std::string> {
      if (n == 32) return std::string(32, '\x33');  // the key
      return ++staging_draws <= taken ? collide : std::string(16, '\x22');
    };
    Result<Authority> a = detail::LoadOrCreateAuthority(paths_, sys);
    if (taken < 16) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->Digest(), DigestOfKey(std::string(32, '\x33')));
      // Each collision costs one draw and the free name one more: 15 + 1 = 16.
      EXPECT_EQ(staging_draws, taken + 1);
      EXPECT_EQ(Entries(p.dir),
                (std::vector<std::string>{taken_name, "runtime-policy-authority.key"}));
    } else {
      EXPECT_EQ(TextOf(a), kAuthorityText);
      EXPECT_EQ(staging_draws, 16);
      EXPECT_EQ(Entries(p.dir), std::vector<std::string>{taken_name});  // not ours: kept
    }
    // In both rounds the file under the taken name keeps its content, as exclusive creation never
    // opens an existing file for writing.
    EXPECT_EQ(ReadText(p.dir + "/" + taken_name), "someone else's");
  }
}

TEST_F(StateTest, RandomSourceFailures) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(size_t)> random;
  };
  // A failed key draw and a key of 31 bytes stop the load before staging starts. The last row gets
  // past the key and fails on the name, still before a file is created.
  const std::vector<Case> cases = {
      {"key draw fails", [](size_t) -> Result<std::string> { return errors::Fail("no entropy"); }},
      {"short key", [](size_t n) -> Result<std::string> { return std::string(n - 1, 'r'); }},
      {"staging draw fails",
       [](size_t n) -> Result<std::string> {
         if (n == 32) return std::string(32, 'r');
         return errors::Fail("no entropy");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatePaths p = Ensured();
    detail::System sys = detail::DefaultSystem();
    sys.random_bytes = c.random;
    EXPECT_EQ(TextOf(detail::LoadOrCreateAuthority(paths_, sys)), kAuthorityText);
    // The rsi directory itself exists, as it is ensured before the draw, but nothing was put in
    // it.
    EXPECT_TRUE(Entries(p.dir).empty());
  }
}

TEST_F(StateTest, StagingWriteBounds) {
  const StatePaths p = Ensured();
  const auto& sys = detail::DefaultSystem();
  struct Case {
    const char* name;
    std::string dir;
    std::string prefix;
    std::string data;
    bool ok;
  };
  // The size limits are met at both edges: 1 and 16384 bytes pass, 0 and 16385 fail. The remaining
  // rows are refused for their directory or for a separator in the prefix, which could lead the
  // name out of the directory.
  const std::vector<Case> cases = {
      {"one byte", p.dir, ".x.", "d", true},
      {"16384 bytes", p.dir, ".x.", std::string(16384, 'd'), true},
      {"empty", p.dir, ".x.", "", false},
      {"16385 bytes", p.dir, ".x.", std::string(16385, 'd'), false},
      {"relative directory", "relative/dir", ".x.", "d", false},
      {"prefix with a slash", p.dir, "a/b", "d", false},
      {"prefix with a backslash", p.dir, "a\\b", "d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> staged = detail::WritePrivateStaging(c.dir, c.prefix, c.data, sys);
    ASSERT_EQ(staged.has_value(), c.ok) << (staged ? *staged : staged.error().Message());
    if (!c.ok) {
      EXPECT_EQ(staged.error().Message(), kAuthorityText);
      continue;
    }
    EXPECT_TRUE(fs::Base(*staged).starts_with(c.prefix));
    // For the prefix ".x." this is 3 + 32 hex digits + 4 for ".tmp", 39 in all.
    EXPECT_EQ(fs::Base(*staged).size(), c.prefix.size() + 32 + 4);
    EXPECT_TRUE(fs::Base(*staged).ends_with(".tmp"));
    EXPECT_EQ(ReadText(*staged), c.data);
    EXPECT_EQ(PermOf(*staged), 0600u);
    // Removed in each round, so the empty listing at the end also shows that the refused rows left
    // nothing.
    ASSERT_TRUE(detail::RemovePrivate(*staged, false));
  }
  EXPECT_TRUE(Entries(p.dir).empty());
}

TEST_F(StateTest, OnlyRegularFilesAreRemoved) {
  const StatePaths p = Ensured();
  const std::string file = p.dir + "/file";
  const std::string link = p.dir + "/link";
  const std::string dir = p.dir + "/dir";
  WriteFileMode(file, "f", 0600);
  ASSERT_EQ(::symlink("file", link.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The link points to an existing regular file, so this fails only if the entry itself is
  // examined and not its target.
  EXPECT_FALSE(detail::RemovePrivate(link, true));
  EXPECT_FALSE(detail::RemovePrivate(dir, true));
  EXPECT_TRUE(detail::RemovePrivate(p.dir + "/missing", true));
  // The flag decides only how a missing file is reported; it does not excuse other refusals, as
  // the two calls above show.
  EXPECT_FALSE(detail::RemovePrivate(p.dir + "/missing", false));
  EXPECT_TRUE(detail::RemovePrivate(file, false));
  // The link is still listed although its target is now gone.
  EXPECT_EQ(Entries(p.dir), (std::vector<std::string>{"dir", "link"}));
}

TEST_F(StateTest, PrivateDirectoryMustBeOneElementBelowItsParent) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  const std::string parent = paths_.runtime_dir;
  const auto& sys = detail::DefaultSystem();
  // Relative to the parent these give ".", "a/b", ".." and "../x", none of them a single name; the
  // last entry is not below the parent either.
  for (const std::string& dir :
       {parent, parent + "/a/b", parent + "/..", parent + "/../x", std::string("relative")}) {
    EXPECT_FALSE(detail::EnsurePrivateDirectory(dir, parent, sys)) << dir;
  }
  // Cleaning turns the doubled and trailing slashes into parent/x, which is one element below.
  EXPECT_TRUE(detail::EnsurePrivateDirectory(parent + "//x/", parent, sys));
  // Seen from parent/missing the directory is "../y", so it is refused before a mkdir is tried.
  EXPECT_FALSE(detail::EnsurePrivateDirectory(parent + "/y", parent + "/missing", sys));
}

TEST_F(StateTest, MissingKeyIsReportedAsMissing) {
  const StatePaths p = Ensured();
  Result<std::string> r = detail::ReadExactPrivateFile(p.key_path, 32, detail::DefaultSystem());
  ASSERT_FALSE(r);
  // LoadOrCreateAuthority creates a key only on this error. If it were turned into the general
  // refusal, a first start could never succeed.
  EXPECT_TRUE(fs::IsNotExist(r.error()));
}

}  // namespace
}  // namespace darovidiz::runtimepolicy
