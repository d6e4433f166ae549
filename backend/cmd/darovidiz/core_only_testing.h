// Test support for the commands that open the Core database: a state home and a workspace root
// in a temporary directory, an environment reader naming that home, and their resolved paths.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/core_only.h"
#include "core/meta.h"
#include "statepaths/statepaths.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd::testing {

// A state home <tmp>/home named by the environment reader, and a workspace root <tmp>/ws.
class CoreOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    root_ = tmp_.Join("ws");
    std::filesystem::create_directories(root_);
    getenv_ = [this](std::string_view name) -> std::string {
      if (name == "VANTOREL_HOME") return vantorel_home_ ? *vantorel_home_ : home_;
      return std::string();
    };
    auto p = statepaths::Resolve(root_, "local", [this](std::string_view name) {
      return name == "VANTOREL_HOME" ? std::optional<std::string>(home_) : std::nullopt;
    });
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
  }

  Status Upgrade() {
    err_.str("");
    return DBUpgrade({"upgrade", "-workspace-root", root_}, getenv_, err_);
  }

  Config ConfigFor(const std::string& root) const {
    Config c;
    c.workspace_root = root;
    c.workspace_id = "local";
    c.agent_id = "dashboard-browser";
    return c;
  }

  std::string Marker() const { return paths_.workspace_dir + "/.vantorel-owned-data.json"; }

 public:
  // The meta of a Core call as the dashboard's agent in the workspace "local", in the session.
  static core::CommandMeta DashboardMeta(std::string session, std::string key = "") {
    core::CommandMeta m;
    m.workspace.workspace_id = "local";
    m.actor.actor_id = "dashboard-browser";
    m.actor.kind = "agent";
    m.actor.agent_id = "dashboard-browser";
    m.session_id = std::move(session);
    m.idempotency_key = std::move(key);
    return m;
  }

 protected:
  testutil::TempDir tmp_;
  std::string home_;
  std::string root_;
  std::optional<std::string> vantorel_home_;
  Getenv getenv_;
  statepaths::Paths paths_;
  std::ostringstream err_;
};

}  // namespace darovidiz::cmd::testing
