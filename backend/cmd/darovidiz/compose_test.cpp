#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/core_only_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/narrow.h"
#include "platform/sync/context.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/state.h"
#include "service/service.h"
#include "statepaths/statepaths.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

class ComposeTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    testing::CoreOnlyTest::SetUp();
    if (HasFatalFailure()) return;
    config_ = ConfigFor(root_);
    key_path_ = runtimepolicy::PathsFor(paths_).key_path;
  }

  // The guard verifier of the composed Core service, or null.
  static const core::RuntimeGuardVerifier* GuardOf(const Composed& composed) {
    auto* core = core::Narrow<service::Service>(composed.Core());
    return core == nullptr ? nullptr : core->guard();
  }

  Config config_;
  std::string key_path_;
};

// The composed service checks runtime guards with the runtime policy's verifier over the
// workspace's authority: its key is made once, private, and loaded again by the next start.
TEST_F(ComposeTest, TheServiceVerifiesGuardsWithTheWorkspaceAuthority) {
  std::string key;
  {
    auto composed = ComposeBase(platform::sync::Background(), getenv_, false, config_, err_);
    ASSERT_TRUE(composed) << composed.error().Message();
    EXPECT_NE(core::Narrow<runtimepolicy::GuardVerifier>(GuardOf(**composed)), nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(key_path_.c_str(), &st), 0) << key_path_;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    key = testutil::ReadFile(key_path_);
    EXPECT_TRUE((*composed)->Close());
  }
  auto again = ComposeBase(platform::sync::Background(), getenv_, false, config_, err_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(GuardOf(**again), nullptr);
  EXPECT_EQ(testutil::ReadFile(key_path_), key);
  EXPECT_EQ(err_.str(), "");
}

// The Core database alone has no verifier and makes no authority; a verifier that cannot be
// made fails the open, and the next open succeeds.
TEST_F(ComposeTest, CoreOnlyOpensWithoutAuthorityAndAFailedGuardFailsTheOpen) {
  {
    auto core = OpenCoreOnly(platform::sync::Background(), getenv_, false, config_, err_);
    ASSERT_TRUE(core) << core.error().Message();
    EXPECT_EQ(core->service->guard(), nullptr);
    EXPECT_TRUE(core->close());
  }
  EXPECT_FALSE(stdfs::exists(key_path_));

  const GuardFactory failing =
      [](const statepaths::Paths&) -> Result<std::shared_ptr<const core::RuntimeGuardVerifier>> {
    return errors::Fail("no authority here");
  };
  auto refused = OpenCoreOnly(platform::sync::Background(), getenv_, false, config_, err_, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no authority here");

  auto reopened = OpenCoreOnly(platform::sync::Background(), getenv_, false, config_, err_);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE(reopened->close());
}

}  // namespace
}  // namespace darovidiz::cmd
