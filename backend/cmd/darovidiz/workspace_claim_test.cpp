#include "cmd/darovidiz/workspace_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "cmd/darovidiz/core_only_testing.h"
#include "platform/fs/file.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

// A state home and an environment per daemon, one workspace.
class WorkspaceClaimTest : public testing::CoreOnlyTest {
 protected:
  // VANTOREL_HOME home, HOME home too, and XDG_RUNTIME_DIR runtime (unset when empty).
  static Getenv Env(const std::string& home, const std::string& runtime = "") {
    return [home, runtime](std::string_view name) -> std::string {
      if (name == "VANTOREL_HOME" || name == "HOME") return home;
      if (name == "XDG_RUNTIME_DIR") return runtime;
      return "";
    };
  }
  std::set<std::string> Entries(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder)) names.insert(e.path().string());
    return names;
  }
};

// Two state homes and two environments (one without XDG_RUNTIME_DIR) for one workspace: the
// second claim is refused while the first lives, naming the folder, and is taken once the first
// has gone. The same folder by another path is the same workspace; another workspace is free.
// Nothing is written into the workspace.
TEST_F(WorkspaceClaimTest, OneClaimPerWorkspaceWhateverTheEnvironment) {
  const std::string run = tmp_.Join("run");
  stdfs::create_directory(run);
  const std::set<std::string> before = Entries(root_);
  Result<WorkspaceClaim> first = ClaimWorkspace(ConfigFor(root_), Env(tmp_.Join("h1"), run));
  ASSERT_TRUE(first) << first.error().Message();
  Result<WorkspaceClaim> second = ClaimWorkspace(ConfigFor(root_), Env(tmp_.Join("h2")));
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), kErrWorkspaceServed)) << second.error().Message();
  EXPECT_NE(second.error().Message().find(root_), std::string::npos) << second.error().Message();
  // The same folder reached by a link is the same workspace.
  stdfs::create_directory_symlink(root_, tmp_.Join("ws-link"));
  Result<WorkspaceClaim> linked =
      ClaimWorkspace(ConfigFor(tmp_.Join("ws-link")), Env(tmp_.Join("h3"), tmp_.Join("r3")));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), kErrWorkspaceServed)) << linked.error().Message();
  // The same state home as the first: refused by the state home's lock.
  Result<WorkspaceClaim> same = ClaimWorkspace(ConfigFor(root_), Env(tmp_.Join("h1")));
  ASSERT_FALSE(same);
  EXPECT_TRUE(errors::Is(same.error(), kErrWorkspaceServed)) << same.error().Message();
  const std::string other = tmp_.Join("ws2");
  stdfs::create_directory(other);
  EXPECT_TRUE(ClaimWorkspace(ConfigFor(other), Env(tmp_.Join("h2"))));
  *first = WorkspaceClaim{};
  EXPECT_TRUE(ClaimWorkspace(ConfigFor(root_), Env(tmp_.Join("h2"))));
  EXPECT_EQ(Entries(root_), before);
}

// Whatever another user left where a per-user claim folder could be looked for (a file, a link,
// a folder of theirs, open to all), under XDG_RUNTIME_DIR or /tmp, a claim is taken.
TEST_F(WorkspaceClaimTest, PlantedClaimPathsDoNotStopAClaim) {
  const std::string run = tmp_.Join("run");
  stdfs::create_directory(run);
  const std::string planted = run + "/darovidiz";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"regular file", [&] { std::ofstream(planted) << "x"; }},
      {"link elsewhere", [&] { stdfs::create_directory_symlink("/", planted); }},
      {"folder open to all",
       [&] {
         stdfs::create_directory(planted);
         ::chmod(planted.c_str(), 0777);
       }},
      {"folder of another user",
       [&] {
         stdfs::create_directory(planted);
         ::chmod(planted.c_str(), 0700);
         // Only a privileged run can give it away; otherwise it stays the test's own.
         (void)::chown(planted.c_str(), platform::fs::EffectiveUID() + 1, static_cast<gid_t>(-1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(planted);
    c.make();
    Result<WorkspaceClaim> claim = ClaimWorkspace(ConfigFor(root_), Env(home_, run));
    EXPECT_TRUE(claim) << claim.error().Message();
  }
}

// A workspace folder that cannot be opened is refused as such, naming it, not as served.
TEST_F(WorkspaceClaimTest, AWorkspaceThatIsNoFolderIsRefusedByName) {
  const std::string file = tmp_.Join("not-a-folder");
  std::ofstream(file) << "x";
  Result<WorkspaceClaim> claim = ClaimWorkspace(ConfigFor(file), Env(home_));
  ASSERT_FALSE(claim);
  EXPECT_TRUE(errors::Is(claim.error(), kErrWorkspaceUnclaimable)) << claim.error().Message();
  EXPECT_FALSE(errors::Is(claim.error(), kErrWorkspaceServed));
  EXPECT_NE(claim.error().Message().find(file), std::string::npos) << claim.error().Message();
}

}  // namespace
}  // namespace darovidiz::cmd
