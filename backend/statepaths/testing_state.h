// Test helpers: a state home in a fresh temporary directory and small file utilities.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "statepaths/paths.h"
#include "testutil/testutil.h"

namespace darovidiz::statepaths {

// A file that cannot be opened reads as an empty string, just like an empty file, so existence has
// to be checked separately.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline uint32_t PermOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  // Keeps the permission, set-id and sticky bits and drops the file type. No masked value can
  // equal the 0xFFFFFFFF given on failure.
  return st.st_mode & 07777;
}

inline uint64_t InodeOf(const std::string& path) {
  struct stat st;
  // Uses lstat, so a symbolic link gives its own inode, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The names in dir, sorted.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A workspace resolved under <tmp>/home, with its root <tmp>/src/project (not created).
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the process, so it is pinned here to make created modes predictable and
    // put back in TearDown.
    old_umask_ = ::umask(022);
    home_ = tmp_.Join("home");
    // The lookup answers for one variable and reports others as unset, which keeps the runner's
    // real environment out of the result.
    auto p = Resolve(tmp_.Join("src/project"), "project", [this](std::string_view name) {
      return name == "VANTOREL_HOME" ? std::optional<std::string>(home_) : std::nullopt;
    });
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string WorkspaceMarker() const {
    return paths_.workspace_dir + "/.vantorel-owned-data.json";
  }
  std::string RuntimeMarker() const { return paths_.runtime_dir + "/.vantorel-owned-data.json"; }

  testutil::TempDir tmp_;
  std::string home_;
  Paths paths_;
  mode_t old_umask_ = 022;
};

inline constexpr char kNewMarker[] =
    "{\"format\":\"vantorel.user-data.v1\",\"product_id\":\"com.vantorel.desktop\","
    "\"kind\":\"backend-state\",\"owned_files\":[]}\n";

}  // namespace darovidiz::statepaths
