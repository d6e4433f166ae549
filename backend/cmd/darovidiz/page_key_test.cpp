#include "cmd/darovidiz/page_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cmd/darovidiz/core_only_testing.h"
#include "platform/fs/file.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

class PageKeyTest : public testing::CoreOnlyTest {
 protected:
  std::string KeyPath() const { return paths_.runtime_dir + "/" + std::string(kPageKeyName); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A key is made once, private, and is the same at the next start.
TEST_F(PageKeyTest, TheKeyIsMadePrivateAndKept) {
  Result<std::string> first = PageKey(ConfigFor(root_), getenv_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::lstat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<std::string> again = PageKey(ConfigFor(root_), getenv_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
}

// A key file the daemon cannot trust is refused by name and left as it is, never read and
// never replaced: one of another user (which only a user who may read any file, root, could
// read: the kernel refuses an ordinary user by itself), one others may read, and a link to a
// key file of the user's own. Each holds a well-formed key, so that only the check refuses it.
TEST_F(PageKeyTest, AKeyFileThatCannotBeTrustedIsRefused) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  const std::string key(64, 'b');
  const std::string elsewhere = tmp_.Join("elsewhere.key");
  struct Case {
    const char* name;
    bool root_only;
    std::function<void(const std::string&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"a file of another user", true,
       [&](const std::string& path) {
         std::ofstream(path) << key;
         ::chmod(path.c_str(), 0600);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "owned by another user"},
      {"a file others may read", false,
       [&](const std::string& path) {
         std::ofstream(path) << key;
         ::chmod(path.c_str(), 0644);
       },
       "readable by others"},
      {"a file its group may read", false,
       [&](const std::string& path) {
         std::ofstream(path) << key;
         ::chmod(path.c_str(), 0640);
       },
       "readable by others"},
      {"a link to a private key file", false,
       [&](const std::string& path) {
         std::ofstream(elsewhere) << key;
         ::chmod(elsewhere.c_str(), 0600);
         stdfs::create_symlink(elsewhere, path);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && platform::fs::EffectiveUID() != 0) continue;
    stdfs::remove(KeyPath());
    stdfs::remove(elsewhere);
    ASSERT_NO_FATAL_FAILURE(c.make(KeyPath()));
    struct stat before {};
    ASSERT_EQ(::lstat(KeyPath().c_str(), &before), 0);
    Result<std::string> got = PageKey(ConfigFor(root_), getenv_);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(errors::Is(got.error(), kErrPageKeyUnsafe)) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << got.error().Message();
    struct stat after {};
    ASSERT_EQ(::lstat(KeyPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (!S_ISLNK(after.st_mode)) {
      EXPECT_EQ(Read(KeyPath()), key);
    }
  }
}

}  // namespace
}  // namespace darovidiz::cmd
