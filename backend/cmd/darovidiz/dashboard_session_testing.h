// The dashboard browser tests' fixture: a real `darovidiz serve` running the packaged Qwen Code
// against the loopback model server, the browser peer's flows it drives, and the helpers that
// read their steps.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include "cmd/darovidiz/real_runtimes_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;
namespace sync = platform::sync;
using testing::AgentGroups;
using testing::AgentProcesses;
using testing::Curl;
using testing::Daemon;
using testing::kBundle;
using testing::kToken;
using testing::ReadLine;

inline std::string Text(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString())
                                       : "<missing " + std::string(key) + ">";
}

inline std::vector<std::string> Strings(const canonical::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const canonical::Value* v = o.Find(key);
  if (v == nullptr || !v->IsArray()) return {"<missing " + std::string(key) + ">"};
  for (const canonical::Value& s : v->AsArray()) {
    out.emplace_back(s.IsString() ? std::string(s.AsString()) : "<not text>");
  }
  return out;
}

inline canonical::Object Member(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsObject() ? canonical::Object(v->AsObject()) : canonical::Object();
}

inline bool Contains(const std::vector<std::string>& items, std::string_view needle) {
  for (const std::string& s : items) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The model's answers of a tool turn: the daemon's memory tool as Qwen names an MCP server's
// tool, called once it is offered, then a text once its result is back.
inline std::string ToolScript(const std::string& goal, const std::string& text) {
  return R"({"answers":[],"fallback":{"after_tool":{"text":"Noted."},"before":{"offered":)"
         R"("mcp__vantorel__vantorel_remember","then":{"tool":"mcp__vantorel__vantorel_remember",)"
         R"("arguments":{"request":{"goal_id":")" +
         goal + R"(","text":")" + text + R"("}}},"else":{"text":"Not yet."}}}})";
}

// The model's answers of a question turn: the daemon's ask-user tool, called once it is offered,
// then a text once its result is back.
inline std::string AskScript(const std::string& request_id = "ask-0001") {
  return R"({"answers":[],"fallback":{"after_tool":{"text":"Noted."},"before":{"offered":)"
         R"("mcp__vantorel__vantorel_ask_user","then":{"tool":"mcp__vantorel__vantorel_ask_user",)"
         R"("arguments":{"request":{"request_id":")" +
         request_id +
         R"(","questions":[{"id":"db",)"
         R"("header":"Storage","question":"Which database?","options":[{"id":"pg",)"
         R"("label":"PostgreSQL"},{"id":"lite","label":"SQLite","description":"One file"}]}]}}},)"
         R"("else":{"text":"Not yet."}}}})";
}

inline bool Bool(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

inline double Number(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsFloat() ? v->AsFloat() : -1;
}

// A step that sent its prompt after the runtime lost the session's conversation (a restart, a
// killed agent): the daemon moved the session onto a fresh conversation first, so the prompt
// completed at once with reply, and the page offered nothing to recover.
inline void ExpectRunsInAFreshConversation(const canonical::Object& step, std::string_view reply) {
  EXPECT_EQ(Text(Member(step, "resumed"), "outcome"), "Completed.");
  EXPECT_EQ(Text(Member(step, "resumed"), "reply"), reply);
  EXPECT_FALSE(Bool(step, "offered"));
}

// The line naming the mode the next turn runs in, for the runtime's default whose option reads
// named ("LABEL — DESCRIPTION" or "LABEL").
inline std::string DefaultModeNote(const std::string& runtime, const std::string& named) {
  const size_t dash = named.find(" — ");
  const std::string label = named.substr(0, dash);
  std::string said = " (" + runtime + "'s default)";
  if (dash == std::string::npos) {
    said += ".";
  } else {
    const std::string description = named.substr(dash + std::string_view(" — ").size());
    said += ": " + description +
            (std::string_view(".!?").find(description.back()) == std::string_view::npos ? "." : "");
  }
  return "The next turn runs in " + label + said +
         " What each mode lets the agent do without asking you: the README's table of " + runtime +
         "'s modes.";
}

constexpr std::string_view kNoGoalMemories =
    "No memories: this session has no goal yet. Memories are kept under a session's goal; start "
    "its goal above.";
constexpr std::string_view kNoCriteria =
    "Give the goal at least one criterion (several are separated by semicolons).";

// The session step's runtime list, its session before and after its goal, and its list: the
// runtimes served ({id, label}, the packaged Qwen Code among them when the build packages it)
// listed first, the first picked; the others apart, not served; a session without a goal says
// so in its memories; a goal without criteria is refused; nothing failed.
inline void ExpectASessionOf(const canonical::Object& session,
                             const std::vector<std::pair<std::string, std::string>>& served) {
  const std::vector<std::string> hosts = Strings(session, "hosts");
  ASSERT_EQ(hosts.size(), 14u) << ::testing::PrintToString(hosts);
  for (size_t i = 0; i < served.size(); ++i) {
    const auto& [id, label] = served[i];
    EXPECT_EQ(hosts[i], id + " served: " + label + " (" + id + ")");
  }
  for (size_t i = served.size(); i < hosts.size(); ++i) {
    EXPECT_NE(hosts[i].find(" not: "), std::string::npos) << hosts[i];
    EXPECT_TRUE(hosts[i].ends_with(" — not served")) << hosts[i];
  }
  EXPECT_EQ(Strings(session, "host_groups"),
            (std::vector<std::string>{"Served by this daemon",
                                      "Not served by this daemon (no registration for them)"}));
  EXPECT_EQ(Text(session, "host_picked"), served.at(0).first);
  EXPECT_EQ(Strings(session, "memories_before_goal"),
            std::vector<std::string>{std::string(kNoGoalMemories)});
  EXPECT_EQ(Text(session, "no_criteria"), std::string(kNoCriteria));
  EXPECT_EQ(Text(session, "goal"), "Goal: Ship it (active)");
  const std::vector<std::string> listed = Strings(session, "session_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].starts_with("Ship it | no turn yet · started ")) << listed[0];
  EXPECT_EQ(Strings(session, "console_errors"), std::vector<std::string>{});
}

// The runtimes a daemon of the build serves beside a generic registration: the packaged Qwen
// Code (the build lays its bundle beside the executable), then the registration's.
inline std::vector<std::pair<std::string, std::string>> WithQwen(
    std::pair<std::string, std::string> h) {
  return {{"qwen_code", "Qwen Code"}, std::move(h)};
}

// What Connect asks where the runtime is held by a lease this browser's tabs do not hold.
constexpr std::string_view kAnotherBrowserHolds =
    "Qwen Code's runtime is connected, and this tab does not hold it: another browser or page "
    "may be using it (the daemon does not say whether that page is still open). Connecting "
    "here takes it from there: a turn running there goes on, and the page there stops "
    "following it.";

constexpr std::string_view kNotAnswering =
    "The daemon is not answering: it stopped or its link changed. The page waits for it on this "
    "link.";

class DashboardSession : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/browser";
    if (::access("/usr/bin/chromium", X_OK) != 0 ||
        ::access((peer_ + "/node_modules").c_str(), F_OK) != 0) {
      GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
    }
    if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
    shots_ = std::string(DAROVIDIZ_TEST_ARTIFACTS) + "/dashboard-session";
    stdfs::create_directories(shots_);
    home_ = dir_.Join("home");
    workspace_ = dir_.Join("ws");
    stdfs::create_directories(workspace_);
    model_ = std::make_unique<testing::ModelServer>(dir_.path());
    // The agents' questions to the user reach the page.
    std::vector<std::string> args = testing::ServeArguments(workspace_);
    args.push_back("-desktop-interactions");
    ASSERT_NO_FATAL_FAILURE(Configure(args));
    args_ = args;
    // The debug build's preparation pause, armed per turn key by a file in holds_ (none by
    // default).
    holds_ = dir_.Join("holds");
    stdfs::create_directories(holds_);
    env_ = {"VANTOREL_HOME=" + dir_.Join("state"), "DAROVIDIZ_TEST_HOLD_PREPARATION=" + holds_};
    daemon_ = std::make_unique<Daemon>(args, home_, env_);
    origin_ = daemon_->Origin();
    ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;
  }
  // Empty when the runtime can run here, else why the test is skipped.
  virtual std::string Unavailable() {
    return stdfs::exists(kBundle + "/lib/cli-entry.js") ? "" : "no packaged Qwen bundle";
  }
  // Configures the runtime in home_ against the model server and adds serve's flags for it.
  virtual void Configure(std::vector<std::string>& args) {
    testing::ConfigureQwen(home_, model_->BaseURL(), kBundle, args);
  }
  void TearDown() override {
    if (daemon_ && !stopped_) StopDaemon();
  }
  void Script(const std::string& json) { model_->Script(json); }
  // A runtime switch on the page from a session of host (shown as label) to Qwen Code.
  void ExpectARuntimeSwitch(const std::string& host, const std::string& label);
  void StopDaemon() {
    stopped_ = true;
    daemon_->child().Stdin().Close();
    EXPECT_EQ(daemon_->Wait(), 0);
  }
  // The daemon stopped and started again as before (the same state home and workspace): its
  // gateway on a port of its own choosing.
  void RestartDaemon() {
    StopDaemon();
    StartDaemonAgain();
  }
  // The daemon killed (SIGKILL), and what it started with it, as its process tree would go.
  void KillDaemon() {
    std::vector<pid_t> left = testing::ProcessesOfHome(home_);
    std::erase(left, daemon_->child().Pid());
    ::kill(daemon_->child().Pid(), SIGKILL);
    EXPECT_EQ(daemon_->Wait(), -1);
    stopped_ = true;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left)
      for (int i = 0; i < 200 && process::Alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void StartDaemonAgain() {
    daemon_ = std::make_unique<Daemon>(args_, home_, env_);
    stopped_ = false;
    origin_ = daemon_->Origin();
  }
  // Started again on the port of before, so the page's link is the same.
  void StartDaemonAgainOnItsPort(const std::string& port) {
    env_.push_back("DAROVIDIZ_PREFERRED_PORT=" + port);
    StartDaemonAgain();
    ASSERT_EQ(origin_.substr(origin_.rfind(':') + 1), port);
  }

  std::unique_ptr<process::Child> Flow(const std::string& host, const std::string& kind = "full",
                                       const std::string& script = "dashboard_session_flow.mjs") {
    process::SpawnOptions o;
    o.argv = {"node", peer_ + "/" + script, origin_, kToken, host, shots_, kind};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("browser-home")};
    o.stderr_mode = process::StderrMode::kPipe;
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    return child ? std::move(*child) : nullptr;
  }
  // The flow's next step, which must be step.
  static canonical::Object Step(process::Child& flow, std::string_view step) {
    const std::string line = ReadLine(flow.Stdout());
    auto v = canonical::DecodeLenient(line);
    if (!v || !v->IsObject()) {
      ADD_FAILURE() << "the flow printed: " << line << "\n"
                    << process::ReadAll(sync::Background(), *flow.Stderr()).value_or("");
      return {};
    }
    canonical::Object o(v->AsObject());
    EXPECT_EQ(Text(o, "step"), step) << line;
    return o;
  }
  static void Go(process::Child& flow, const std::string& word = "go") {
    ASSERT_TRUE(flow.Stdin().WriteAll(sync::Background(), word + "\n"));
  }
  // Three turns sent from the page ("Say one." ... answered "One." ...), each read completed
  // with its reply.
  void ThreeTurnsComplete(process::Child& flow) {
    for (const std::string answer : {"One.", "Two.", "Three."}) {
      Script(R"({"answers":[],"fallback":{"text":")" + answer + R"("}})");
      ASSERT_NO_FATAL_FAILURE(Go(flow));
      const canonical::Object turn = Step(flow, "turn");
      EXPECT_EQ(Text(turn, "outcome"), "Completed.");
      EXPECT_EQ(Text(turn, "reply"), answer);
    }
  }
  // The daemon stopped, then the flow's last step: no page error and no dialog on the way, and
  // the flow's end. The step, for what else it tells.
  canonical::Object StopWithTheFlow(process::Child& flow) {
    StopDaemon();
    Go(flow, "stopped");
    const canonical::Object stopped = Step(flow, "stopped");
    EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
    EXPECT_EQ(Strings(stopped, "dialogs"), std::vector<std::string>{});
    EXPECT_TRUE(flow.Wait(sync::Background()));
    return stopped;
  }

  // The root goal of session, read through the continuity bridge as the page would.
  std::string GoalOf(const std::string& session) {
    std::vector<std::string> a = testing::BridgePageHeaders(origin_, session);
    a.push_back(origin_ + "/continuity-api/v1/goals");
    const canonical::Value body = testing::Body(Curl(a));
    if (!body.IsObject()) return "";
    const canonical::Value* items = body.AsObject().Find("items");
    if (items == nullptr || !items->IsArray() || items->AsArray().size() != 1) return "";
    return Text(canonical::Object(items->AsArray()[0].AsObject()), "goal_id");
  }

  testutil::TempDir dir_;
  std::string peer_, shots_, home_, workspace_, origin_, holds_;
  std::vector<std::string> args_, env_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<Daemon> daemon_;
  bool stopped_ = false;
};

}  // namespace
}  // namespace darovidiz::cmd
