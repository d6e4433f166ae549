#include "cmd/darovidiz/workspace_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/darovidiz/core_only_testing.h"
#include "platform/fs/file.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

// A state home per daemon, one workspace, and a per-user claim folder under a private runtime
// directory of the test's own.
class WorkspaceClaimTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    runtime_ = tmp_.Join("run");
    stdfs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    folder_ = runtime_ + "/darovidiz";
  }
  Getenv EnvWithHome(const std::string& home) const {
    return [home, runtime = runtime_](std::string_view name) -> std::string {
      if (name == "VANTOREL_HOME") return home;
      if (name == "XDG_RUNTIME_DIR") return runtime;
      return "";
    };
  }
  std::string runtime_;
  std::string folder_;
};

// Two state homes for one workspace: the second claim is refused while the first lives, and is
// taken once the first has gone. Another workspace under the second home is free.
TEST_F(WorkspaceClaimTest, OneClaimPerWorkspaceWhateverTheStateHome) {
  Result<WorkspaceClaim> first = ClaimWorkspace(ConfigFor(root_), EnvWithHome(tmp_.Join("h1")));
  ASSERT_TRUE(first) << first.error().Message();
  Result<WorkspaceClaim> second = ClaimWorkspace(ConfigFor(root_), EnvWithHome(tmp_.Join("h2")));
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), kErrWorkspaceServed)) << second.error().Message();
  // The same folder reached by another path is the same workspace.
  stdfs::create_directory_symlink(root_, tmp_.Join("ws-link"));
  Result<WorkspaceClaim> linked =
      ClaimWorkspace(ConfigFor(tmp_.Join("ws-link")), EnvWithHome(tmp_.Join("h3")));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), kErrWorkspaceServed)) << linked.error().Message();
  const std::string other = tmp_.Join("ws2");
  stdfs::create_directory(other);
  EXPECT_TRUE(ClaimWorkspace(ConfigFor(other), EnvWithHome(tmp_.Join("h2"))));
  *first = WorkspaceClaim{};
  EXPECT_TRUE(ClaimWorkspace(ConfigFor(root_), EnvWithHome(tmp_.Join("h2"))));
  auto info = platform::fs::Lstat(folder_);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->Perm(), 0700u);
}

// A claim folder that another user could reach or replace is refused, each with its own reason,
// and no claim is taken through it.
TEST_F(WorkspaceClaimTest, UnsafeClaimFolderRefused) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& folder, const std::string& elsewhere)> make;
    const Error* want;
  };
  const Case cases[] = {
      {"link to a private directory",
       [](const std::string& folder, const std::string& elsewhere) {
         stdfs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         stdfs::create_directory_symlink(elsewhere, folder);
         return true;
       },
       &kErrClaimFolderLink},
      {"regular file",
       [](const std::string& folder, const std::string&) {
         std::ofstream(folder) << "x";
         ::chmod(folder.c_str(), 0600);
         return true;
       },
       &kErrClaimFolderNotDirectory},
      {"group-readable directory",
       [](const std::string& folder, const std::string&) {
         stdfs::create_directory(folder);
         return ::chmod(folder.c_str(), 0750) == 0;
       },
       &kErrClaimFolderMode},
      {"directory of another user",
       [](const std::string& folder, const std::string&) {
         stdfs::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         return ::chown(folder.c_str(), platform::fs::EffectiveUID() + 1, static_cast<gid_t>(-1)) ==
                0;
       },
       &kErrClaimFolderOwner},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder_);
    if (!c.make(folder_, tmp_.Join("elsewhere-" + std::to_string(n++)))) {
      std::fprintf(stdout, "skipped (cannot set up here): %s\n", c.name);
      continue;
    }
    Result<WorkspaceClaim> claim = ClaimWorkspace(ConfigFor(root_), EnvWithHome(home_));
    ASSERT_FALSE(claim);
    EXPECT_TRUE(errors::Is(claim.error(), *c.want)) << claim.error().Message();
    Result<std::string> folder = ClaimFolder(EnvWithHome(home_));
    ASSERT_FALSE(folder);
    EXPECT_TRUE(errors::Is(folder.error(), *c.want)) << folder.error().Message();
  }
}

}  // namespace
}  // namespace darovidiz::cmd
