// A companion over a temporary home and working directory with real host files, a fixed
// revision key and the daemon's launch shape; Python's tomllib and json read files back.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "companion/manager.h"
#include "platform/fs/file.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::companion::testing {

inline const std::string kKey(32, 'k');

inline Launch TestLaunch() {
  return Launch{"/opt/vantorel/darovidiz",
                std::vector<std::string>{"mcp", "--runtime-workspace-root", "/w", "--workspace",
                                         "local", "--agent", "dashboard-browser"},
                {{"VANTOREL_HOME", "/home/u/.vantorel"}}};
}

class CompanionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    cwd_ = dir_.Join("work");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(cwd_.c_str(), 0755), 0);
    Rebuild(TestLaunch());
  }

  void Rebuild(Launch launch) {
    auto m =
        NewFileManager("local", "dashboard-browser", home_, cwd_, nullptr, std::move(launch), kKey);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
  }

  std::string Home(std::string_view rel) const { return home_ + "/" + std::string(rel); }

  void Write(std::string_view rel, std::string_view text) {
    const std::string path = Home(rel);
    ASSERT_TRUE(platform::fs::MkdirAll(path.substr(0, path.rfind('/')), 0700).has_value());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Read(std::string_view rel) const {
    std::ifstream in(Home(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(Home(rel).c_str(), &st) == 0;
  }

  Connection View(std::string_view host) {
    auto all = manager_->Connections(sync::Background());
    EXPECT_TRUE(all.has_value());
    for (const Connection& c : *all) {
      if (c.host_id == host) return c;
    }
    ADD_FAILURE() << "no view of " << host;
    return {};
  }

  Mutation For(std::string_view host, std::optional<bool> enabled = std::nullopt) {
    return Mutation{std::string(host), View(host).revision, "key-00000001",
                    "local",           "dashboard-browser", enabled};
  }

  // The code of a refusal ("" for success, "error: <text>" for a plain error).
  static std::string CodeOf(const Result<Connection>& r) {
    if (r) return "";
    if (const LifecycleError* e = AsLifecycleError(r.error())) return e->code + ": " + e->detail;
    return "error: " + r.error().Message();
  }
  static std::string CodeOf(const Status& r) {
    if (r) return "";
    if (const LifecycleError* e = AsLifecycleError(r.error())) return e->code + ": " + e->detail;
    return "error: " + r.error().Message();
  }

  // The daemon's TOML table as Python's tomllib reads it, as compact JSON.
  std::string TOMLEntry(std::string_view rel) const {
    auto out = platform::oracle::RunPython(
        "import sys, tomllib, json\n"
        "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "print(json.dumps(d['mcp_servers']['vantorel'], sort_keys=True, separators=(',', ':')))\n",
        {Home(rel)});
    return out ? std::string(platform::oracle::Lines(*out).at(0)) : "unreadable";
  }
  // A JSON path of a file as Python's json reads it (keys separated by "/").
  std::string JSONAt(std::string_view rel, std::string_view keys) const {
    auto out = platform::oracle::RunPython(
        "import sys, json\n"
        "d = json.load(open(sys.argv[1]))\n"
        "for k in sys.argv[2].split('/'):\n"
        "    d = d[k] if k else d\n"
        "print(json.dumps(d, sort_keys=True, separators=(',', ':')))\n",
        {Home(rel), std::string(keys)});
    return out ? std::string(platform::oracle::Lines(*out).at(0)) : "unreadable";
  }

  ::darovidiz::testutil::TempDir dir_;
  std::string home_;
  std::string cwd_;
  std::unique_ptr<FileManager> manager_;
};

}  // namespace darovidiz::companion::testing
