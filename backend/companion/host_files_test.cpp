// The refusals of the host-file walk, on real files: a path that is not absolute or names no
// file, and a file too large to read, are refused by every operation before anything is read or
// written.
#include "companion/host_files.h"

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

TEST(HostFilesTest, PathsThatNameNoSafeFileAreRefusedByEveryOperation) {
  testutil::TempDir dir;
  const std::string cwd_file = "host-config.json";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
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
  std::filesystem::current_path(dir.path());
  for (const Case& c : cases) {
    for (const auto& [op, run] : ops) {
      SCOPED_TRACE(std::string(c.name) + " / " + op);
      EXPECT_EQ(run(c.path), c.want);
    }
  }
  std::filesystem::current_path(before);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(cwd_file))) << "nothing was written";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HostFilesTest, AFileOverTheBoundIsNotRead) {
  testutil::TempDir dir;
  const std::string path = dir.Join("host.json");
  std::ofstream(path) << std::string(kMaxConfigBytes, 'x');
  auto at_bound = ReadConfig(path);
  ASSERT_TRUE(at_bound) << at_bound.error().Message();
  EXPECT_EQ(at_bound->size(), kMaxConfigBytes);
  std::ofstream(path, std::ios::app) << "x";
  auto over = ReadConfig(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "config too large");
  auto probed = ProbeConfig(path);
  ASSERT_TRUE(probed) << probed.error().Message();
  ASSERT_FALSE(probed->bytes);
  EXPECT_EQ(probed->bytes.error().Message(), "config too large");
}

}  // namespace
}  // namespace darovidiz::companion
