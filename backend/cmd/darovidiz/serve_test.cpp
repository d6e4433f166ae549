#include "cmd/darovidiz/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "desktopowner/owner.h"
#include "platform/process/process.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;

using testing::Curl;
using testing::Daemon;
using testing::kToken;

class ServeTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    runtime_ = DAROVIDIZ_PACKAGED_RUNTIME;
    node_ = runtime_ + "/node/bin/node";
    base_getenv_ = getenv_;
  }
  // serve in this process, with a pipe whose writer is closed at once as standard input.
  std::string Refusal(std::vector<std::string> args, bool token = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    Getenv env = [this, token](std::string_view name) -> std::string {
      if (name == "VANTOREL_DESKTOP_TOKEN") return token ? kToken : "";
      return base_getenv_(name);
    };
    std::ostringstream out, err;
    Status s = Serve(args, fds[0], out, err, env);
    ::close(fds[0]);
    return s ? "" : s.error().Message();
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-host",
                                  "127.0.0.1",
                                  "-port",
                                  "0",
                                  "-runtime-workspace-root",
                                  root_,
                                  "-node-executable",
                                  node_,
                                  "-dashboard-dist",
                                  DAROVIDIZ_SOURCE_DIR "/dashboard"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::string runtime_, node_;
  Getenv base_getenv_;
};

TEST_F(ServeTest, RefusalsCarryTheirTexts) {
  const std::string bind = "desktop gateway requires 127.0.0.1 and dynamic port";
  EXPECT_EQ(Refusal({"-runtime-workspace-root", root_, "-node-executable", node_}), bind);
  EXPECT_EQ(Refusal({"-host", "localhost", "-port", "0"}), bind);
  EXPECT_EQ(Refusal({"-host", "127.0.0.1", "-port", "8080"}), bind);
  EXPECT_EQ(Refusal({"-host", "127.0.0.1", "-port", "0"}),
            "runtime workspace root must be absolute");
  EXPECT_EQ(Refusal({"-host", "127.0.0.1", "-port", "0", "-runtime-workspace-root", root_}),
            "node executable is unavailable");
  EXPECT_EQ(Refusal({"-host", "127.0.0.1", "-port", "0", "-runtime-workspace-root", root_,
                     "-node-executable", "/usr/bin/true"}),
            "node executable is outside packaged runtime layout");
  EXPECT_EQ(Refusal(Args({"-runtime-manifest", "/elsewhere/manifest.json"})),
            "packaged serve refuses an unpinned runtime manifest override");
  // The derived path, written with redundant parts, is the same manifest: the next step fails.
  EXPECT_EQ(Refusal(Args({"-runtime-manifest", runtime_ + "/./node/../manifest.json"}), false),
            "gateway: desktop capability is unavailable");
  // A missing token fails after the manifest checks and before any database is opened.
  EXPECT_EQ(Refusal(Args(), false), "gateway: desktop capability is unavailable");
  EXPECT_FALSE(stdfs::exists(home_));
  EXPECT_EQ(Refusal(Args({"-no-such-flag"})), "flag provided but not defined: -no-such-flag");
}

TEST_F(ServeTest, ServesTheGatewayAndEndsCleanlyOnClosedInputAndSignals) {
  struct Case {
    const char* name;
    int signal;  // 0: close standard input
    std::vector<std::string> extra;
  } cases[] = {{"closed input", 0, {}},
               {"SIGINT", SIGINT, {"-diagnostics"}},
               {"SIGTERM, after a forward upgrade", SIGTERM, {"-upgrade-core"}}};
  for (const Case& c : cases) {
    Daemon daemon(Args(c.extra), home_);
    const std::string origin = daemon.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << c.name << ": " << origin;
    const std::vector<std::string> browser = {
        "-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
        "-H", "Origin: " + origin,
        "-H", "Sec-Fetch-Site: same-origin"};
    auto with = [&](std::vector<std::string> a) {
      a.insert(a.begin(), browser.begin(), browser.end());
      return Curl(a);
    };
    const std::string ready = with({origin + "/ready"});
    EXPECT_TRUE(ready.starts_with("200 ")) << ready;
    EXPECT_NE(ready.find(R"("status":"ready")"), std::string::npos) << ready;
    EXPECT_EQ(Curl({origin + "/ready"}), "401 {\"code\":\"desktop_token_required\"}\n");
    // The dashboard's bridge writes and reads the Core.
    const std::vector<std::string> bridge = {
        "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
        "-H", "X-Vantorel-Bridge-Session: serve-session-" + std::to_string(c.signal),
        "-H", "Content-Type: application/json"};
    auto bridged = [&](std::vector<std::string> a) {
      a.insert(a.begin(), bridge.begin(), bridge.end());
      return with(a);
    };
    const std::string key = "serve-goal-" + std::to_string(c.signal);
    const std::string started =
        bridged({"-H", "Idempotency-Key: " + key, "-X", "POST",
                 origin + "/continuity-api/v1/commands/start_goal", "-d",
                 R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
                 R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
                 R"("constraints":[],"tags":[]})"});
    EXPECT_TRUE(started.starts_with("200 ") || started.starts_with("201 ")) << started;
    EXPECT_NE(started.find(R"("title":"Ship it")"), std::string::npos) << started;
    const std::string goals = bridged({origin + "/continuity-api/v1/goals"});
    EXPECT_TRUE(goals.starts_with("200 ")) << goals;
    EXPECT_NE(goals.find(R"("title":"Ship it")"), std::string::npos) << goals;
    // The session host's API is mounted: its health answers, its runtime route checks the
    // client it serves.
    EXPECT_EQ(with({origin + "/session-host-api/health"}), "200 {\"status\":\"ok\"}\n") << c.name;
    EXPECT_TRUE(with({origin + "/session-host-api/v1/runtime"}).starts_with("403 ")) << c.name;
    EXPECT_TRUE(with({origin + "/companion-api/health"}).starts_with("503 ")) << c.name;
    EXPECT_TRUE(Curl({origin + "/"}).starts_with("200 ")) << c.name;  // the dashboard page

    if (c.signal == 0) {
      daemon.child().Stdin().Close();
    } else {
      ASSERT_TRUE(daemon.child().SignalGroup(c.signal));
    }
    EXPECT_EQ(daemon.Wait(), 0) << c.name;
    const std::string err =
        process::ReadAll(sync::Background(), *daemon.child().Stderr()).value_or("");
    if (c.extra.empty()) {
      EXPECT_EQ(err, "") << c.name;  // without a log flag serve writes nothing on its own
    } else if (c.extra[0] == "-diagnostics") {
      EXPECT_NE(err.find(R"("code":"gateway_runtime_manifest")"), std::string::npos) << err;
      EXPECT_NE(err.find(R"("code":"gateway_runtime_compose")"), std::string::npos) << err;
      EXPECT_NE(err.find(R"("code":"gateway_session_recovery")"), std::string::npos) << err;
      EXPECT_EQ(err.find(R"("code":"gateway_startup")"), std::string::npos) << err;
    }
    EXPECT_EQ(Curl({"--max-time", "2", origin + "/ready"}).substr(0, 4), "000 ") << c.name;
  }
  // The databases were closed in order: the check passes.
  process::SpawnOptions check;
  check.argv = {DAROVIDIZ_EXECUTABLE, "db", "check", "-workspace-root", root_};
  check.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VANTOREL_HOME=" + home_};
  auto checked = process::Spawn(sync::Background(), check);
  ASSERT_TRUE(checked);
  const std::string report =
      process::ReadAll(sync::Background(), (*checked)->Stdout()).value_or("");
  auto st = (*checked)->Wait(sync::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << report;
}

// The desktop shell lists browser requests only from a daemon started with -desktop-browser;
// without it the owner endpoint refuses even a correct proof.
TEST_F(ServeTest, TheBrowserQueueAnswersTheOwnerOnlyUnderTheDesktopBrowserFlag) {
  const std::string proof = desktopowner::OwnerProof(kToken, desktopowner::kBrowserLabel);
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  for (const Case& c : {Case{{"-desktop-browser"}, "200 {\"requests\":[],\"schema_version\":1}\n"},
                        Case{{}, "403 Forbidden\n"}}) {
    Daemon daemon(Args(c.extra), home_);
    const std::string origin = daemon.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    EXPECT_EQ(Curl({"-H", std::string(desktopowner::kOwnerHeader) + ": " + proof,
                    origin + "/desktop-owner/browser-requests"}),
              c.want);
    daemon.child().Stdin().Close();
    EXPECT_EQ(daemon.Wait(), 0);
  }
}

// The native shell's quiescence and update stop reach the composed session host: quiescence is
// entered twice and left, the update stop closes the host once and answers every later call
// the same, a closed host is busy to quiescence, the queues without a bridge refuse, and the
// daemon still ends cleanly.
TEST_F(ServeTest, TheOwnerEndpointsDriveTheComposedSessionHost) {
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  auto owner = [&](std::string_view label, const char* method, const std::string& path) {
    return Curl(
        {"-X", method, "-H",
         std::string(desktopowner::kOwnerHeader) + ": " + desktopowner::OwnerProof(kToken, label),
         origin + path});
  };
  const std::string q = "/desktop-owner/quiescence";
  const std::string stop = "/desktop-owner/update-stop";
  const std::string stopped =
      "200 {\"schema_version\":1,\"sessions_stopped\":true,\"harnesses_disconnected\":true,"
      "\"quiescent\":true}\n";
  const std::string busy = "409 {\"code\":\"runtime_busy\"}\n";
  struct Step {
    const char* name;
    std::string_view label;
    const char* method;
    std::string path;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"enter", desktopowner::kQuiescenceLabel, "POST", q,
       "200 {\"quiescent\":true,\"schema_version\":1}\n"},
      {"enter again", desktopowner::kQuiescenceLabel, "POST", q,
       "200 {\"quiescent\":true,\"schema_version\":1}\n"},
      {"leave", desktopowner::kQuiescenceLabel, "DELETE", q,
       "200 {\"quiescent\":false,\"schema_version\":1}\n"},
      {"another endpoint's proof", desktopowner::kUpdateStopLabel, "POST", q, "403 Forbidden\n"},
      {"stop", desktopowner::kUpdateStopLabel, "POST", stop, stopped},
      {"stop again", desktopowner::kUpdateStopLabel, "POST", stop, stopped},
      {"enter a closed host", desktopowner::kQuiescenceLabel, "POST", q, busy},
      {"leave a closed host", desktopowner::kQuiescenceLabel, "DELETE", q, busy},
      {"computer queue without a bridge", desktopowner::kComputerLabel, "GET",
       "/desktop-owner/computer-requests", "403 Forbidden\n"},
      {"configuration queue without a bridge", desktopowner::kMCPConfigLabel, "GET",
       "/desktop-owner/mcp-config-requests", "403 Forbidden\n"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(owner(step.label, step.method, step.path), step.want) << step.name;
  }
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
