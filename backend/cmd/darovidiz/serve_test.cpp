#include "cmd/darovidiz/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "acp/artifacts/module_tree.h"
#include "acp/connection/direct_paths.h"
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "desktopowner/owner.h"
#include "internal/canonical/canonical.h"
#include "mcpbridge/question_bridge.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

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
               {"SIGTERM, after a forward upgrade", SIGTERM, {"-upgrade-core"}},
               // A closed terminal: the same ordered stop.
               {"SIGHUP", SIGHUP, {}}};
  for (const Case& c : cases) {
    Daemon daemon(Args(c.extra), home_);
    const std::string origin = daemon.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << c.name << ": " << origin;
    const std::vector<std::string> browser = {
        "-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
        "-H", "Origin: " + origin,
        "-H", "Sec-Fetch-Site: same-origin"};
    auto with = [&](std::vector<std::string> a) {
      return testing::CurlWith(browser, std::move(a));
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
    // The session host's API is mounted: its health answers, and behind the gateway its runtime
    // route answers the dashboard's client (no runtime is configured here).
    EXPECT_EQ(with({origin + "/session-host-api/health"}), "200 {\"status\":\"ok\"}\n") << c.name;
    const std::string runtime =
        with({"-H", "X-Vantorel-Session-Host-Client: dashboard-v1", "-H",
              "X-Vantorel-Workspace-Id: local", "-H", "X-Vantorel-Agent-Id: dashboard-browser",
              "-H", "X-Vantorel-Host-Id: codex", origin + "/session-host-api/v1/runtime"});
    EXPECT_FALSE(runtime.starts_with("403 ")) << c.name << ": " << runtime;
    EXPECT_EQ(with({origin + "/companion-api/health"}), "200 {\"status\":\"ok\"}\n") << c.name;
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

// A 2 MiB tmpfs mounted at a folder for a test's life (unmounted when the object goes).
struct SmallDisk {
  static bool Mount(const std::string& at) {
    return ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") == 0;
  }
  std::string at;
  ~SmallDisk() { ::umount2(at.c_str(), MNT_DETACH); }
};

// A start whose state home has no space left is refused as a full disk, whichever step meets it
// (the Core's forward upgrade here), and the user can tell from the diagnostics; once there is
// space again the same start serves. (Skipped where this process may not mount a tmpfs.)
TEST_F(ServeTest, AStartOnAFullDiskSaysSo) {
  const std::string home = tmp_.Join("full-home");
  stdfs::create_directory(home);
  if (!SmallDisk::Mount(home))
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const SmallDisk disk{home};
  const std::string filler = home + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  Daemon refused(Args({"-upgrade-core", "-diagnostics"}), home);
  EXPECT_EQ(refused.Origin(), "");
  const std::string said =
      process::ReadAll(sync::Background(), *refused.child().Stderr()).value_or("");
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(said.find("darovidiz: startup failed"), std::string::npos) << said;
  EXPECT_NE(said.find(R"("error_type":"disk_full")"), std::string::npos) << said;
  EXPECT_EQ(said.find("core_upgrade"), std::string::npos) << said;
  ASSERT_TRUE(stdfs::remove(filler));
  {
    // Started again as a user would, without -upgrade-core: the database the failed start could
    // not write is made now.
    Daemon served(Args({}), home);
    EXPECT_TRUE(served.Origin().starts_with("http://127.0.0.1:"));
    served.child().Stdin().Close();
    EXPECT_EQ(served.Wait(), 0);
  }
  // A state home that has served before, its disk full again: the same answer.
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  Daemon again(Args({"-upgrade-core", "-diagnostics"}), home);
  EXPECT_EQ(again.Origin(), "");
  const std::string said_again =
      process::ReadAll(sync::Background(), *again.child().Stderr()).value_or("");
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_NE(said_again.find(R"("error_type":"disk_full")"), std::string::npos) << said_again;
  ASSERT_TRUE(stdfs::remove(filler));
  Daemon served(Args({"-upgrade-core"}), home);
  EXPECT_TRUE(served.Origin().starts_with("http://127.0.0.1:"));
  served.child().Stdin().Close();
  EXPECT_EQ(served.Wait(), 0);
}

// A start with some space left, too little for the daemon's state: a fresh state home with 1 MiB
// left under -upgrade-core (the Core database is made, then a key of the daemon's own has no
// room), and the restart after that failure without -upgrade-core, are refused as a full disk,
// in the diagnostics and in the refusal's own line; with space again the same start serves.
TEST_F(ServeTest, AStartWithTooLittleSpaceLeftSaysTheDiskIsFull) {
  const std::string home = tmp_.Join("tight-home");
  stdfs::create_directory(home);
  if (!SmallDisk::Mount(home))
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const SmallDisk disk{home};
  const std::string filler = home + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(1 << 20, 'x');
    ASSERT_TRUE(fill.write(block.data(), static_cast<std::streamsize>(block.size())) &&
                fill.flush());
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a fresh state home under -upgrade-core", {"-upgrade-core", "-diagnostics"}},
      {"the restart after it", {"-diagnostics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon refused(Args(c.args), home);
    EXPECT_EQ(refused.Origin(), "");
    const std::string said =
        process::ReadAll(sync::Background(), *refused.child().Stderr()).value_or("");
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(said.find(R"("phase":"startup","outcome":"error")"), std::string::npos) << said;
    EXPECT_NE(said.find(R"("error_type":"disk_full")"), std::string::npos) << said;
    EXPECT_EQ(said.find("unclassified"), std::string::npos) << said;
    EXPECT_NE(said.find("darovidiz: startup failed\ndarovidiz: disk_full: "), std::string::npos)
        << said;
  }
  ASSERT_TRUE(stdfs::remove(filler));
  Daemon served(Args({"-upgrade-core"}), home);
  EXPECT_TRUE(served.Origin().starts_with("http://127.0.0.1:"));
  served.child().Stdin().Close();
  EXPECT_EQ(served.Wait(), 0);
}

// A predecessor turn journal imported by an earlier start, then its state home moved and the
// journal changed: serve starts and says the predecessor changed since its import, at every start.
TEST_F(ServeTest, AMovedAndChangedPredecessorJournalStillServes) {
  auto serve_once = [&](const std::string& home) {
    Daemon served(Args({"-upgrade-core"}), home);
    const std::string origin = served.Origin();
    served.child().Stdin().Close();
    const std::string said =
        process::ReadAll(sync::Background(), *served.child().Stderr()).value_or("");
    EXPECT_EQ(served.Wait(), 0) << said;
    EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << said;
    return said;
  };
  auto runtime_dir = [&](const std::string& home) {
    auto p = statepaths::Resolve(root_, "local", [&](std::string_view name) {
      return name == "VANTOREL_HOME" ? std::optional<std::string>(home) : std::nullopt;
    });
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->runtime_dir : std::string();
  };
  auto turn = [](const std::string& key) {
    return "INSERT INTO runtime_turn_journal VALUES ('ws', 'agent', 'codex', 'rs_1', '" + key +
           "', '" + std::string(64, 'a') + "', 'pending', NULL, NULL, 1, 2);";
  };
  serve_once(home_);
  ASSERT_TRUE(platform::oracle::RunCommand(
      {"sqlite3", runtime_dir(home_) + "/turn-journal.sqlite3",
       "CREATE TABLE runtime_turn_journal_metadata (key TEXT, value TEXT);"
       "INSERT INTO runtime_turn_journal_metadata VALUES ('schema_version', '2');"
       "CREATE TABLE runtime_turn_journal (workspace_id, agent_id, host_id, session_handle, "
       "idempotency_key, fingerprint, status, receipt, ambiguity_reason, created_at_ms, "
       "updated_at_ms);" +
           turn("k1")}));
  EXPECT_NE(serve_once(home_).find("Predecessor turn journal imported (turns: 1,"),
            std::string::npos);
  const std::string moved = tmp_.Join("moved-home");
  stdfs::rename(home_, moved);
  ASSERT_TRUE(platform::oracle::RunCommand(
      {"sqlite3", runtime_dir(moved) + "/turn-journal.sqlite3", turn("k2")}));
  for (int start = 0; start < 2; ++start) {
    EXPECT_NE(serve_once(moved).find(kPredecessorJournalChangedLine), std::string::npos) << start;
  }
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

// The configuration proposals are listed only from a daemon started with
// -desktop-interactions; without it the owner endpoint refuses even a correct proof.
TEST_F(ServeTest, TheConfigurationQueueAnswersTheOwnerOnlyUnderTheInteractionsFlag) {
  const std::string proof = desktopowner::OwnerProof(kToken, desktopowner::kMCPConfigLabel);
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  for (const Case& c :
       {Case{{"-desktop-interactions"}, "200 {\"requests\":[],\"schema_version\":1}\n"},
        Case{{"-desktop-browser"}, "403 Forbidden\n"}, Case{{}, "403 Forbidden\n"}}) {
    Daemon daemon(Args(c.extra), home_);
    const std::string origin = daemon.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    EXPECT_EQ(Curl({"-H", std::string(desktopowner::kOwnerHeader) + ": " + proof,
                    origin + "/desktop-owner/mcp-config-requests"}),
              c.want);
    daemon.child().Stdin().Close();
    EXPECT_EQ(daemon.Wait(), 0);
  }
}

// The computer requests are listed only from a daemon started with -desktop-computer; without
// it the owner endpoint refuses even a correct proof. Under the flag a claim or a recovery of a
// request the bridge never queued is the endpoint's conflict, and a claim without the proof is
// refused.
TEST_F(ServeTest, TheComputerQueueAnswersTheOwnerOnlyUnderTheComputerFlag) {
  const std::string proof = desktopowner::OwnerProof(kToken, desktopowner::kComputerLabel);
  const std::string other = desktopowner::OwnerProof(kToken, desktopowner::kBrowserLabel);
  const std::string id(64, 'c');
  struct Step {
    std::string proof, method, path, body, want;
  };
  struct Case {
    std::vector<std::string> extra;
    std::vector<Step> steps;
  };
  const std::string list = "/desktop-owner/computer-requests";
  const std::vector<Case> cases = {
      {{"-desktop-computer"},
       {{proof, "GET", list, "", "200 {\"requests\":[],\"schema_version\":1}\n"},
        {proof, "POST", list + "/" + id + "/claim", "{}", "409 Stale request\n"},
        {proof, "POST", list + "/" + id + "/recover", "{}", "409 Stale request\n"},
        {proof, "POST", list + "/" + id + "/validate", R"({"claim_token":"t"})",
         "409 Stale request\n"},
        {other, "POST", list + "/" + id + "/claim", "{}", "403 Forbidden\n"}}},
      {{}, {{proof, "GET", list, "", "403 Forbidden\n"}}},
  };
  for (const Case& c : cases) {
    Daemon daemon(Args(c.extra), home_);
    const std::string origin = daemon.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    for (const Step& step : c.steps) {
      std::vector<std::string> args = {"-X", step.method, "-H",
                                       std::string(desktopowner::kOwnerHeader) + ": " + step.proof};
      if (!step.body.empty()) {
        args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", step.body});
      }
      args.push_back(origin + step.path);
      EXPECT_EQ(Curl(args), step.want) << step.method << " " << step.path;
    }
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

// ---- the session host behind the gateway, with the scripted agent as a generic host ----------

// Secrets in the daemon's environment that no child it launches may see.
const std::vector<std::string> kPlantedSecrets = {"AWS_SECRET_ACCESS_KEY=planted-aws-secret",
                                                  "DATABASE_URL=postgres://u:planted@h/db",
                                                  "OPENAI_API_KEY=sk-planted-openai-key"};

// The live processes whose command line names the text, with their environments as read from
// /proc.
std::map<int, std::string> ProcessEnvironments(const std::string& text) {
  std::map<int, std::string> out;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = testing::ProcFile((e.path() / "cmdline").string());
    if (args.find(text) == std::string::npos) continue;
    out[std::stoi(name)] = testing::ProcFile((e.path() / "environ").string());
  }
  return out;
}

class ServeSessionHostTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    agent_dir_ = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent";
    if (!stdfs::exists(agent_dir_ + "/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    scenario_ = dir_.Join("agent-scenario.json");
    record_ = dir_.Join("agent-record.jsonl");
    std::ofstream(scenario_) << R"({"record":")" << record_ << R"(","start":[{"recordEnv":true}],
      "config":{"configOptions":[{"id":"model","name":"model","category":"model","type":"select",
        "currentValue":"m1","options":[{"value":"m1","name":"m1"}]}]},
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},
        "session/new":{"echoReceipts":true,"actions":[{"spawnMcpServers":true}]},
        "session/prompt":{"actions":[{"notify":{"method":"session/update","params":{
          "sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
          "content":{"type":"text","text":"Hello from the agent"}}}}}],
          "result":{"stopReason":"end_turn"}}}})";
    registrations_ = dir_.Join("generic-acp.json");
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }
  std::vector<std::string> AgentArgs() {
    return Args({"-generic-acp-registrations", registrations_, "-generic-acp-registrations-sha256",
                 acp::HashFile(registrations_).value()});
  }

  // The page's lease on the registered agent and a Core session through the dashboard's bridge,
  // with the page's headers; the lease's headers on each call of Leased.
  struct PageSession {
    std::string origin, lease_id, session;
    std::vector<std::string> page;
    std::string Leased(std::vector<std::string> a) const {
      a.insert(a.begin(), {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                           "X-Vantorel-Runtime-Lease-Generation: 1"});
      return testing::CurlWith(page, std::move(a));
    }
    std::string Base() const { return origin + "/session-host-api/v2/sessions/" + session; }
  };
  void OpenPageSession(const std::string& origin, const std::string& key, PageSession* out) {
    out->origin = origin;
    out->page = testing::SessionHostPageHeaders(origin, "opencode");
    const std::string leased = testing::ConnectRuntime(out->page, origin);
    ASSERT_TRUE(leased.starts_with("200 ")) << leased;
    out->lease_id = Member(Body(leased), {"receipt", "lease_id"});
    out->session = testing::NewBridgeSession(origin, key);
    ASSERT_FALSE(out->session.empty());
  }
  // What the agent's mcp process posts once its agent was written the answer its repeat read
  // (the question's body, under the stored question's id): the answer then counts as given.
  static std::string AgentWasWritten(const std::string& bridge, const std::string& capability,
                                     const std::string& body, const std::string& id) {
    return testing::Curl({"-X", "POST", "-H", "Authorization: Bearer " + capability, "-H",
                          std::string(mcpbridge::kQuestionPollHeader) + ": " + id, "-H",
                          std::string(mcpbridge::kQuestionReceiptHeader) + ": 1", "--data-binary",
                          body, bridge + "/ask"});
  }
  // An agent that starts its session's MCP servers and holds its n-th prompt until the n-th of
  // releases exists; with calling, having first told of its ask-user tool call at work (as a
  // real agent does before it calls the tool), so that a long wait reads as no stall.
  void WriteAskingScenario(const std::vector<std::string>& releases, bool calling = false) {
    const std::string call =
        R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
        R"("sessionUpdate":"tool_call","toolCallId":"ask-call","title":"vantorel_ask_user",)"
        R"("kind":"other","status":"in_progress"}}}},)";
    std::string calls;
    for (const std::string& r : releases) {
      calls += std::string(calls.empty() ? "" : ",") + "[" + (calling ? call : "") +
               R"({"awaitFile":")" + r + R"("}])";
    }
    std::ofstream(scenario_) << R"({"record":")" << record_ << R"(",
      "config":{"configOptions":[{"id":"model","name":"model","category":"model","type":"select",
        "currentValue":"m1","options":[{"value":"m1","name":"m1"}]}]},
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},
        "session/new":{"echoReceipts":true,"actions":[{"spawnMcpServers":true}]},
        "session/prompt":{"actionsByCall":[)"
                             << calls << R"(],"result":{"stopReason":"end_turn"}}}})";
  }
  std::vector<std::string> InteractionArgs() {
    return Args({"-generic-acp-registrations", registrations_, "-generic-acp-registrations-sha256",
                 acp::HashFile(registrations_).value(), "-desktop-interactions"});
  }
  // The bridges and capabilities of the session's mcp process as the agent started it.
  struct AgentBridges {
    std::string question, question_capability, config, config_capability;
    // The process as the agent started it: its arguments and environment.
    std::vector<std::string> argv, env;
  };
  void AwaitAgentBridges(AgentBridges* out) {
    for (int tries = 0; out->question.empty(); ++tries) {
      ASSERT_LT(tries, 1'000'000) << "no mcp process with a question bridge";
      std::ifstream record(record_);
      const std::string recorded((std::istreambuf_iterator<char>(record)), {});
      for (const std::string& line : platform::oracle::Lines(recorded)) {
        const canonical::Value v = canonical::Decode(line).value_or(canonical::Value());
        if (Member(v, {"mcpServer"}).empty()) continue;
        const std::string pid = Member(v, {"pid"});
        std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
        out->argv = args;
        out->env.clear();
        for (std::string var; std::getline(environ, var, '\0');) {
          out->env.push_back(var);
          if (var.starts_with("VANTOREL_QUESTION_CAPABILITY="))
            out->question_capability = var.substr(29);
          if (var.starts_with("VANTOREL_MCP_CONFIG_CAPABILITY="))
            out->config_capability = var.substr(31);
        }
        for (size_t i = 0; i + 1 < args.size(); ++i) {
          if (args[i] == "--question-bridge") out->question = args[i + 1];
          if (args[i] == "--mcp-config-bridge") out->config = args[i + 1];
        }
      }
      if (out->question.empty()) std::this_thread::yield();
    }
  }

  // A second `darovidiz mcp` of the session, started as the agent started its own and spoken to
  // as an agent does, initialised.
  struct AgentMCP {
    std::unique_ptr<process::Child> child;
    void Send(const std::string& line) const {
      ASSERT_TRUE(child->Stdin().WriteAll(platform::sync::Background(), line + "\n"));
    }
    std::string ReadLine() const { return testing::ReadLine(child->Stdout()); }
    // Asks the question (its request id and text) as tools/call id.
    void Ask(int id, const std::string& request_id, const std::string& question) const {
      Send(
          R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
          R"(,"method":"tools/call","params":{"name":"vantorel_ask_user","arguments":{"request":)"
          R"({"request_id":")" +
          request_id + R"(","questions":[{"id":"q1","question":")" + question +
          R"(","options":[{"id":"pg","label":"PostgreSQL"},{"id":"lite","label":"SQLite"}]}]}}}})");
    }
    // The agent gives call id up.
    void GiveUp(int id) const {
      Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(id) + R"(,"reason":"timed out"}})");
    }
  };
  void StartAgentMCP(const AgentBridges& bridges, AgentMCP* out) {
    ASSERT_FALSE(bridges.argv.empty());
    process::SpawnOptions o;
    o.argv = bridges.argv;
    o.env = bridges.env;
    auto spawned = process::Spawn(platform::sync::Background(), o);
    ASSERT_TRUE(spawned) << spawned.error().Message();
    out->child = std::move(*spawned);
    out->Send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"agent","version":"1"}}})");
    ASSERT_NE(out->ReadLine().find(R"("id":1)"), std::string::npos);
    out->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // A page session whose turn, posted under key, holds at the agent, and the session's mcp
  // process as the agent started it (with its bridges), for the test to play the agent's calls.
  void OpenAskingTurn(const std::string& origin, const std::string& key, PageSession* p,
                      AgentBridges* bridges, AgentMCP* mcp) {
    ASSERT_NO_FATAL_FAILURE(OpenPageSession(origin, "serve-" + key, p));
    const std::string posted = p->Leased(
        {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
         R"({"input":"ask me","idempotency_key":")" + key + R"(","expected_generation":0})",
         p->Base() + "/turns"});
    ASSERT_TRUE(posted.starts_with("202 ")) << posted;
    ASSERT_NO_FATAL_FAILURE(AwaitPrompts(1));
    ASSERT_NO_FATAL_FAILURE(AwaitAgentBridges(bridges));
    ASSERT_NO_FATAL_FAILURE(StartAgentMCP(*bridges, mcp));
  }
  // Waits until the agent has read n prompts: the n-th turn then carries the question bridge
  // (the daemon marks it so before the prompt leaves).
  void AwaitPrompts(size_t n) {
    for (int tries = 0; testing::ReceivedParams(record_, "session/prompt").size() < n; ++tries) {
      ASSERT_LT(tries, 1'000'000) << "the agent never read prompt " << n;
      std::this_thread::yield();
    }
  }

  testutil::TempDir dir_;
  std::string agent_dir_, scenario_, record_, registrations_;
};

// Behind the gateway the dashboard takes a lease on the registered agent, a Core session starts,
// a turn runs to its end and its event stream is read to the end; the gateway still refuses
// token-less, cross-site and foreign requests, none of which reaches the host; and no agent the
// daemon launched sees a secret of the daemon's environment.
TEST_F(ServeSessionHostTest, ALeaseASessionAndATurnThroughTheGateway) {
  Daemon daemon(AgentArgs(), home_, kPlantedSecrets);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string runtime = origin + "/session-host-api/v1/runtime";
  const std::string leased =
      with({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", runtime});
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const canonical::Value lease = Body(leased);
  const std::string lease_id = Member(lease, {"receipt", "lease_id"});
  EXPECT_EQ(Member(lease, {"receipt", "host_id"}), "opencode") << leased;
  EXPECT_EQ(Member(lease, {"receipt", "generation"}), "1") << leased;
  ASSERT_FALSE(lease_id.empty()) << leased;

  // The Core session, through the dashboard's bridge.
  const std::string created =
      Curl({"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken, "-H", "Origin: " + origin,
            "-H", "Sec-Fetch-Site: same-origin", "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
            "-H", "Idempotency-Key: serve-session-host-1", "-H", "Content-Type: application/json",
            "-X", "POST", origin + "/continuity-api/v1/sessions", "-d",
            R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
  ASSERT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
  const std::string session = Member(Body(created), {"session", "session", "session_id"});
  ASSERT_FALSE(session.empty()) << created;

  // The turn, asynchronously, then its stream to the end.
  const std::vector<std::string> leased_headers = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id,
                                                   "-H", "X-Vantorel-Runtime-Lease-Generation: 1"};
  auto with_lease = [&](std::vector<std::string> a) {
    a.insert(a.begin(), leased_headers.begin(), leased_headers.end());
    return with(a);
  };
  const std::string turns = origin + "/session-host-api/v2/sessions/" + session + "/turns";
  const std::string posted = with_lease(
      {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
       R"({"input":"hello","idempotency_key":"serve-turn-1","expected_generation":0})", turns});
  ASSERT_TRUE(posted.starts_with("202 ")) << posted;
  const std::string stream = testing::TurnEvents([&](int64_t after) {
    const std::string events = with_lease(
        {"-N", "--max-time", "30", turns + "/serve-turn-1/events?after=" + std::to_string(after)});
    EXPECT_TRUE(events.starts_with("200 ")) << events;
    return events.substr(4);
  });
  EXPECT_NE(stream.find("event: progress"), std::string::npos) << stream;
  EXPECT_NE(stream.find("event: reconcile\ndata: {\"cursor\":"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;
  const std::string read = with_lease({turns + "/serve-turn-1"});
  ASSERT_TRUE(read.starts_with("200 ")) << read;
  EXPECT_EQ(Member(Body(read), {"progress", "assistant_text"}), "Hello from the agent") << read;

  // What the gateway refuses never reaches the host: the lease stays at its generation.
  struct Refusal {
    const char* name;
    std::vector<std::string> headers;
    std::string want;
  };
  const std::string base = "X-Vantorel-Session-Host-Client: dashboard-v1";
  const std::vector<std::string> identity = {"-H", base,
                                             "-H", "X-Vantorel-Workspace-Id: local",
                                             "-H", "X-Vantorel-Agent-Id: dashboard-browser",
                                             "-H", "X-Vantorel-Host-Id: opencode"};
  auto plus = [&](std::vector<std::string> h) {
    h.insert(h.end(), identity.begin(), identity.end());
    return h;
  };
  const std::string token = std::string("X-Vantorel-Desktop-Token: ") + kToken;
  const std::string forbidden = "403 {\"code\":\"origin_forbidden\"}\n";
  const std::string no_token = "401 {\"code\":\"desktop_token_required\"}\n";
  const std::vector<Refusal> refusals = {
      {"no token", plus({"-H", "Origin: " + origin, "-H", "Sec-Fetch-Site: same-origin"}),
       no_token},
      {"another token",
       plus({"-H", "X-Vantorel-Desktop-Token: x" + std::string(kToken).substr(1), "-H",
             "Origin: " + origin, "-H", "Sec-Fetch-Site: same-origin"}),
       no_token},
      {"cross-site",
       plus({"-H", token, "-H", "Origin: " + origin, "-H", "Sec-Fetch-Site: cross-site"}),
       forbidden},
      {"same-site",
       plus({"-H", token, "-H", "Origin: " + origin, "-H", "Sec-Fetch-Site: same-site"}),
       forbidden},
      {"another origin",
       plus({"-H", token, "-H", "Origin: http://127.0.0.1:1", "-H", "Sec-Fetch-Site: same-origin"}),
       forbidden},
      {"no origin on a change", plus({"-H", token, "-H", "Sec-Fetch-Site: same-origin"}),
       forbidden},
      {"no fetch metadata", plus({"-H", token, "-H", "Origin: " + origin}), forbidden},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> a = r.headers;
    for (std::string x : {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}"}) {
      a.push_back(x);
    }
    a.push_back(runtime);
    EXPECT_EQ(Curl(a), r.want) << r.name;
  }
  const std::string renewed = with_lease({runtime});
  ASSERT_TRUE(renewed.starts_with("200 ")) << renewed;
  EXPECT_EQ(Member(Body(renewed), {"receipt", "lease_id"}), lease_id) << renewed;
  EXPECT_EQ(Member(Body(renewed), {"receipt", "generation"}), "1") << renewed;

  // The agent, as /proc shows it while it runs, and as it saw its own environment.
  const std::map<int, std::string> agents = ProcessEnvironments(scenario_);
  ASSERT_FALSE(agents.empty());
  for (const auto& [pid, environ] : agents) {
    for (const std::string& secret : kPlantedSecrets) {
      const std::string name = secret.substr(0, secret.find('='));
      EXPECT_EQ(environ.find(name), std::string::npos) << pid << " holds " << name;
    }
    EXPECT_EQ(environ.find("VANTOREL_DESKTOP_TOKEN"), std::string::npos) << pid;
  }
  std::ifstream record(record_);
  const std::string recorded((std::istreambuf_iterator<char>(record)), {});
  EXPECT_NE(recorded.find("\"env\""), std::string::npos) << recorded;
  for (const std::string& secret : kPlantedSecrets) {
    EXPECT_EQ(recorded.find(secret.substr(secret.find('=') + 1)), std::string::npos) << recorded;
  }
  // The session's `darovidiz mcp`, started by the agent from the descriptor the daemon gave it.
  int servers = 0;
  for (const std::string& line : platform::oracle::Lines(recorded)) {
    const canonical::Value v = canonical::Decode(line).value_or(canonical::Value());
    if (Member(v, {"mcpServer"}).empty()) continue;
    const std::string pid = Member(v, {"pid"});
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (!args.starts_with(std::string(DAROVIDIZ_EXECUTABLE) + '\0' + "mcp")) continue;
    std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), {});
    ++servers;
    for (const std::string& secret : kPlantedSecrets) {
      const std::string name = secret.substr(0, secret.find('='));
      EXPECT_EQ(text.find(name), std::string::npos) << pid << " holds " << name;
    }
    EXPECT_EQ(text.find("VANTOREL_DESKTOP_TOKEN"), std::string::npos) << pid;
  }
  EXPECT_GE(servers, 1) << recorded;

  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_TRUE(ProcessEnvironments(scenario_).empty());  // the agent ended with the daemon
}

// A credential in the agent's reply, written as a name's assignment, after export or inside
// quotes, never reaches the turn's public text or its event stream: the credential is replaced,
// and the rest of every chunk is shown.
TEST_F(ServeSessionHostTest, ACredentialInTheAgentsReplyNeverReachesPublicText) {
  std::ifstream in(scenario_);
  std::string scenario((std::istreambuf_iterator<char>(in)), {});
  // The scripted prompt's one chunk becomes four: three with a credential, one without.
  const std::string hello = R"(Hello from the agent"}}}}})";
  ASSERT_NE(scenario.find(hello), std::string::npos) << scenario;
  const auto chunk = [](const std::string& text) {
    return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
           text + R"("}}}}})";
  };
  scenario.replace(scenario.find(hello), hello.size(),
                   R"(Set DB_PASSWORD=hunter2 in the file. "}}}}},)" +
                       chunk("Then export OPENAI_API_KEY=sk-proj-abcdefgh12345678 there. ") + "," +
                       chunk("Or 'ACCESS_TOKEN=tok-9' if you must. ") + "," +
                       chunk("All done with the task-list."));
  std::ofstream(scenario_) << scenario;
  Daemon daemon(AgentArgs(), home_);
  PageSession ps;
  ASSERT_NO_FATAL_FAILURE(OpenPageSession(daemon.Origin(), "serve-credential-session", &ps));
  const std::string turns = ps.Base() + "/turns";
  const std::string posted = ps.Leased(
      {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
       R"({"input":"hello","idempotency_key":"serve-credential-turn","expected_generation":0})",
       turns});
  ASSERT_TRUE(posted.starts_with("202 ")) << posted;
  const std::string stream = testing::TurnEvents([&](int64_t after) {
    const std::string events =
        ps.Leased({"-N", "--max-time", "30",
                   turns + "/serve-credential-turn/events?after=" + std::to_string(after)});
    EXPECT_TRUE(events.starts_with("200 ")) << events;
    return events.substr(4);
  });
  const std::string read = ps.Leased({turns + "/serve-credential-turn"});
  ASSERT_TRUE(read.starts_with("200 ")) << read;
  EXPECT_EQ(Member(Body(read), {"progress", "assistant_text"}),
            "Set [credential redacted] in the file. Then export [credential redacted] there. Or "
            "[credential redacted] if you must. All done with the task-list.")
      << read;
  for (const std::string_view secret : {"hunter2", "sk-proj", "abcdefgh12345678", "tok-9"}) {
    EXPECT_EQ(stream.find(secret), std::string::npos) << secret << " in " << stream;
    EXPECT_EQ(read.find(secret), std::string::npos) << secret << " in " << read;
  }
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// The front-goal scope row is composed: through the gateway it answers a bad query, a missing
// lease and another method with their own faults, and a leased read of a session without a
// bound goal with the scope's own refusal, never the unavailable answer.
TEST_F(ServeSessionHostTest, TheFrontGoalScopeRowIsComposed) {
  Daemon daemon(AgentArgs(), home_, kPlantedSecrets);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string leased = with({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                                   origin + "/session-host-api/v1/runtime"});
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  const std::vector<std::string> lease = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
  const std::string scope =
      origin + "/session-host-api/v2/sessions/serve-fg-session/front-goal-scope";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status, code;
  };
  auto leased_args = [&](std::vector<std::string> a) {
    a.insert(a.begin(), lease.begin(), lease.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"generation 0 without the intent", leased_args({scope + "?goal_id=g-1&generation=0"}), "400",
       "invalid_request"},
      {"no lease", {scope + "?goal_id=g-1&generation=1"}, "409", "runtime_lease_required"},
      {"POST",
       leased_args({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                    scope + "?goal_id=g-1&generation=1"}),
       "405", "method_not_allowed"},
      {"a session the Core does not know",
       leased_args({scope + "?goal_id=g-1&generation=0&intent=explicit_start"}), "404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = with(c.args);
    EXPECT_EQ(got.substr(0, 3), c.status) << got;
    if (!c.code.empty()) {
      EXPECT_EQ(Member(Body(got), {"code"}), c.code) << got;
    }
  }
}

// Under -desktop-interactions an agent's question reaches the desktop through the host's
// question route while its turn runs: the agent's mcp process (played by curl with the
// capabilities the daemon gave it) asks, the dashboard lists and answers, and the repeat of the
// ask carries the answer; a configuration proposal is answered through the owner endpoint.
// Once the turn ended, no new question is taken.
TEST_F(ServeSessionHostTest, AQuestionAndAProposalOfALiveTurnReachTheDesktop) {
  const std::string release = dir_.Join("turn-may-end");
  WriteAskingScenario({release});
  Daemon daemon(InteractionArgs(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  PageSession p;
  ASSERT_NO_FATAL_FAILURE(OpenPageSession(origin, "serve-question-1", &p));
  auto with_lease = [&](std::vector<std::string> a) { return p.Leased(std::move(a)); };
  const std::string base = p.Base();
  const std::string posted = with_lease(
      {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
       R"({"input":"ask me","idempotency_key":"serve-turn-q","expected_generation":0})",
       base + "/turns"});
  ASSERT_TRUE(posted.starts_with("202 ")) << posted;

  // The session's mcp process as the agent started it: its question bridge and capability.
  AgentBridges bridges;
  ASSERT_NO_FATAL_FAILURE(AwaitAgentBridges(&bridges));
  const std::string &bridge = bridges.question, &capability = bridges.question_capability;
  const std::string &config_bridge = bridges.config, &config_capability = bridges.config_capability;
  ASSERT_EQ(capability.size(), 64u);
  const std::string ask = R"({"questions":[{"id":"q1","question":"Which database?","options":[)"
                          R"({"id":"pg","label":"PostgreSQL"}]}],"request_id":"ask-0001"})";
  auto agent_asks = [&](const std::string& body) {
    return Curl({"-X", "POST", "-H", "Authorization: Bearer " + capability, "-H",
                 "Content-Type: application/json", "--data-binary", body, bridge + "/ask"});
  };
  // The turn's live binding appears once the prompt reached the agent.
  std::string asked;
  for (int tries = 0; !(asked = agent_asks(ask)).starts_with("200 "); ++tries) {
    ASSERT_TRUE(asked.starts_with("403 ")) << asked;
    ASSERT_LT(tries, 3000) << "the turn never carried the question bridge";
  }
  EXPECT_EQ(Member(Body(asked), {"status"}), "pending") << asked;
  const std::string id = Member(Body(asked), {"request_id"});

  const std::string listed = with_lease({base + "/questions"});
  ASSERT_TRUE(listed.starts_with("200 ")) << listed;
  EXPECT_NE(listed.find(id), std::string::npos) << listed;
  EXPECT_NE(listed.find("Which database?"), std::string::npos) << listed;
  // The answer is given once the agent's repeat reads it and says the agent was written it.
  std::string answered;
  std::thread answering([&] {
    answered = with_lease(
        {"-X", "POST", "-H", "Content-Type: application/json", "-d",
         R"({"request_id":")" + id + R"(","action":"submit","answers":{"q1":{"option_id":"pg"}}})",
         base + "/questions"});
  });
  std::string again;
  while (Member(Body(again = agent_asks(ask)), {"status"}) == "pending") {
  }
  const std::string receipt = AgentWasWritten(bridge, capability, ask, id);
  EXPECT_EQ(Member(Body(receipt), {"status"}), "submitted") << receipt;
  answering.join();
  ASSERT_TRUE(answered.starts_with("200 ")) << answered;
  EXPECT_EQ(Member(Body(again), {"status"}), "submitted") << again;
  EXPECT_EQ(Member(Body(again), {"answers", "q1", "option_id"}), "pg") << again;
  // A second answer is refused as stale.
  const std::string twice =
      with_lease({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                  R"({"request_id":")" + id + R"(","action":"skip"})", base + "/questions"});
  EXPECT_TRUE(twice.starts_with("409 ")) << twice;
  EXPECT_NE(twice.find("question_stale_or_invalid"), std::string::npos) << twice;

  // A configuration proposal waits for the desktop, which lists and answers it through the
  // owner endpoint; the answer reaches the agent unchanged.
  ASSERT_EQ(config_capability.size(), 64u);
  std::string proposed;
  std::thread agent([&] {
    proposed = Curl({"-X", "POST", "-H", "Authorization: Bearer " + config_capability, "-H",
                     "Content-Type: application/json", "--data-binary",
                     R"({"id":"docs","operation":"remove","request_key":"key-0001","revision":1})",
                     config_bridge + "/configure"});
  });
  const std::string proof = desktopowner::OwnerProof(kToken, desktopowner::kMCPConfigLabel);
  auto owner = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"-H", std::string(desktopowner::kOwnerHeader) + ": " + proof});
    return Curl(a);
  };
  std::string proposal;
  for (int tries = 0; proposal.empty(); ++tries) {
    ASSERT_LT(tries, 3000) << "the proposal never reached the owner endpoint";
    const canonical::Value listing = Body(owner({origin + "/desktop-owner/mcp-config-requests"}));
    const canonical::Value* requests =
        listing.IsObject() ? listing.AsObject().Find("requests") : nullptr;
    if (requests == nullptr || requests->AsArray().empty()) continue;
    const canonical::Value& first = requests->AsArray()[0];
    EXPECT_EQ(Member(first, {"operation"}), "configure");
    EXPECT_EQ(Member(first, {"session_id"}), p.session);
    EXPECT_EQ(Member(first, {"request", "request_key"}), "key-0001");
    proposal = Member(first, {"request_id"});
  }
  const std::string responded =
      owner({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"applied":false})",
             origin + "/desktop-owner/mcp-config-requests/" + proposal + "/respond"});
  EXPECT_TRUE(responded.starts_with("200 ")) << responded;
  agent.join();
  EXPECT_EQ(proposed, "200 {\"applied\":false}");

  std::ofstream(release) << "go";
  const std::string stream = testing::TurnEvents([&](int64_t after) {
    const std::string events =
        with_lease({"-N", "--max-time", "30",
                    base + "/turns/serve-turn-q/events?after=" + std::to_string(after)});
    return events.substr(4);
  });
  EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;
  const std::string late = agent_asks(
      R"({"questions":[{"id":"q1","question":"Still there?"}],"request_id":"ask-0002"})");
  EXPECT_TRUE(late.starts_with("403 ")) << late;

  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// An agent is free to reuse a request id in a later turn of its session ("question-1"): under
// -desktop-interactions each turn's question is listed through the gateway and answered there,
// and the agent reads the answer of its own turn, never an earlier turn's; another question
// under the id in a later turn is asked too. A rename under a reused id is proposed to the
// desktop in each turn the same way. Within one turn the exact retry reads the one answer.
TEST_F(ServeSessionHostTest, ARequestIdReusedInLaterTurnsAsksTheUserEachTime) {
  const std::vector<std::string> releases = {
      dir_.Join("turn-1-may-end"), dir_.Join("turn-2-may-end"), dir_.Join("turn-3-may-end")};
  WriteAskingScenario(releases);
  Daemon daemon(InteractionArgs(), home_, {"VANTOREL_DESKTOP_SESSION_RENAME=1"});
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  PageSession p;
  ASSERT_NO_FATAL_FAILURE(OpenPageSession(origin, "serve-reused-ids", &p));
  auto with_lease = [&](std::vector<std::string> a) { return p.Leased(std::move(a)); };
  const std::string base = p.Base();
  const std::string proof = desktopowner::OwnerProof(kToken, desktopowner::kMCPConfigLabel);
  auto owner = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"-H", std::string(desktopowner::kOwnerHeader) + ": " + proof});
    return Curl(a);
  };

  const std::string which_db = R"({"questions":[{"id":"q1","question":"Which database?",)"
                               R"("options":[{"id":"pg","label":"PostgreSQL"},)"
                               R"({"id":"lite","label":"SQLite"}]}],"request_id":"ask-0001"})";
  const std::string which_port = R"({"questions":[{"id":"q1","question":"Which port?"}],)"
                                 R"("request_id":"ask-0001"})";
  struct Turn {
    std::string ask, shown, answer, answered;
  };
  const std::vector<Turn> turns = {
      {which_db, "Which database?", R"({"option_id":"pg"})", R"("option_id":"pg")"},
      {which_db, "Which database?", R"({"option_id":"lite"})", R"("option_id":"lite")"},
      {which_port, "Which port?", R"({"text":"5432"})", R"("text":"5432")"},
  };
  AgentBridges bridges;
  std::string generation = "0";
  std::set<std::string> asked_ids;
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE("turn " + std::to_string(i + 1));
    const Turn& t = turns[i];
    const std::string key = "reused-" + std::to_string(i + 1);
    const std::string posted = with_lease({"-X", "POST", "-H", "Prefer: respond-async", "-H",
                                           "Content-Type: application/json", "-d",
                                           R"({"input":"ask me","idempotency_key":")" + key +
                                               R"(","expected_generation":)" + generation + "}",
                                           base + "/turns"});
    ASSERT_TRUE(posted.starts_with("202 ")) << posted;
    // The session's mcp process, started once for its conversation.
    if (bridges.question.empty()) {
      ASSERT_NO_FATAL_FAILURE(AwaitAgentBridges(&bridges));
    }
    auto agent_asks = [&](const std::string& body) {
      return Curl({"-X", "POST", "-H", "Authorization: Bearer " + bridges.question_capability, "-H",
                   "Content-Type: application/json", "--data-binary", body,
                   bridges.question + "/ask"});
    };
    // The turn's live binding appears once the prompt reached the agent.
    std::string asked;
    for (int tries = 0; !(asked = agent_asks(t.ask)).starts_with("200 "); ++tries) {
      ASSERT_TRUE(asked.starts_with("403 ")) << asked;
      ASSERT_LT(tries, 3000) << "the turn never carried the question bridge";
    }
    EXPECT_EQ(Member(Body(asked), {"status"}), "pending") << asked;
    EXPECT_EQ(Member(Body(asked), {"turn_key"}), key) << asked;
    const std::string id = Member(Body(asked), {"request_id"});
    EXPECT_TRUE(asked_ids.insert(id).second) << "an earlier turn's question came back: " << asked;
    const std::string listed = with_lease({base + "/questions"});
    ASSERT_TRUE(listed.starts_with("200 ")) << listed;
    EXPECT_NE(listed.find(id), std::string::npos) << listed;
    EXPECT_NE(listed.find(t.shown), std::string::npos) << listed;
    // The answer is given once the agent's repeat reads it and says the agent was written it.
    std::string answered;
    std::thread answering([&] {
      answered = with_lease(
          {"-X", "POST", "-H", "Content-Type: application/json", "-d",
           R"({"request_id":")" + id + R"(","action":"submit","answers":{"q1":)" + t.answer + "}}",
           base + "/questions"});
    });
    std::string again;
    while (Member(Body(again = agent_asks(t.ask)), {"status"}) == "pending") {
    }
    const std::string receipt =
        AgentWasWritten(bridges.question, bridges.question_capability, t.ask, id);
    EXPECT_EQ(Member(Body(receipt), {"status"}), "submitted") << receipt;
    answering.join();
    ASSERT_TRUE(answered.starts_with("200 ")) << answered;
    EXPECT_EQ(Member(Body(again), {"status"}), "submitted") << again;
    EXPECT_EQ(Member(Body(again), {"request_id"}), id) << again;
    EXPECT_NE(again.find(t.answered), std::string::npos) << again;

    // The rename under the same id, answered by the desktop in this turn too.
    std::string renamed;
    std::thread agent([&] {
      renamed = Curl({"-X", "POST", "-H", "Authorization: Bearer " + bridges.config_capability,
                      "-H", "Content-Type: application/json", "--data-binary",
                      R"({"request_id":"ren-0001","title":"Database choice"})",
                      bridges.config + "/rename"});
    });
    std::string proposal;
    for (int tries = 0; proposal.empty() && renamed.empty(); ++tries) {
      ASSERT_LT(tries, 3000) << "the rename never reached the owner endpoint";
      const canonical::Value listing = Body(owner({origin + "/desktop-owner/mcp-config-requests"}));
      const canonical::Value* requests =
          listing.IsObject() ? listing.AsObject().Find("requests") : nullptr;
      if (requests == nullptr || requests->AsArray().empty()) continue;
      proposal = Member(requests->AsArray()[0], {"request_id"});
    }
    if (!proposal.empty()) {
      const std::string responded =
          owner({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"renamed":true})",
                 origin + "/desktop-owner/mcp-config-requests/" + proposal + "/respond"});
      EXPECT_TRUE(responded.starts_with("200 ")) << responded;
    }
    agent.join();
    EXPECT_EQ(renamed, "200 {\"renamed\":true}");

    std::ofstream(releases[i]) << "go";
    const std::string stream = testing::TurnEvents([&](int64_t after) {
      return with_lease({"-N", "--max-time", "30",
                         base + "/turns/" + key + "/events?after=" + std::to_string(after)})
          .substr(4);
    });
    EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;
    const std::string read = with_lease({base + "/turns/" + key});
    generation = Member(Body(read), {"session", "generation"});
    ASSERT_FALSE(generation.empty()) << read;
  }
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// An agent that gives up its question's tool call (its own time-out, or a cancel) leaves the
// user answering nobody no longer: the session's `darovidiz mcp`, told of the cancel, withdraws
// the question, the gateway lists it no more, and an answer to it is refused as stale. The MCP
// server here is a second one started as the agent started its own, spoken to as an agent does.
TEST_F(ServeSessionHostTest, AQuestionWhoseCallTheAgentGaveUpIsNoLongerListed) {
  const std::string release = dir_.Join("turn-may-end");
  WriteAskingScenario({release});
  Daemon daemon(InteractionArgs(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  PageSession p;
  ASSERT_NO_FATAL_FAILURE(OpenPageSession(origin, "serve-given-up", &p));
  const std::string base = p.Base();
  const std::string posted =
      p.Leased({"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json",
                "-d", R"({"input":"ask me","idempotency_key":"given-up","expected_generation":0})",
                base + "/turns"});
  ASSERT_TRUE(posted.starts_with("202 ")) << posted;
  AgentBridges bridges;
  ASSERT_NO_FATAL_FAILURE(AwaitAgentBridges(&bridges));
  AgentMCP mcp;
  ASSERT_NO_FATAL_FAILURE(StartAgentMCP(bridges, &mcp));
  const std::string questions = base + "/questions";
  // The call waits until the turn's live binding carries the question; it is then listed.
  std::string listed;
  for (int attempt = 0; listed.empty(); ++attempt) {
    ASSERT_LT(attempt, 50) << "the question was never listed";
    const int id = 100 + attempt;
    mcp.Ask(id, "ask-0001", "Which database?");
    for (int tries = 0; tries < 400; ++tries) {
      const std::string got = p.Leased({questions});
      if (got.find("Which database?") != std::string::npos) {
        listed = got;
        mcp.GiveUp(id);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A call refused before the turn carried the bridge answers at once, as a tool error.
    if (listed.empty()) mcp.ReadLine();
  }
  const canonical::Value shown = Body(listed);
  const canonical::Value* requests = shown.IsObject() ? shown.AsObject().Find("requests") : nullptr;
  ASSERT_TRUE(requests != nullptr && requests->IsArray() && requests->AsArray().size() == 1)
      << listed;
  const std::string question = Member(requests->AsArray()[0], {"request_id"});
  std::string after = p.Leased({questions});
  for (int tries = 0; tries < 400 && after.find("Which database?") != std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    after = p.Leased({questions});
  }
  EXPECT_TRUE(after.starts_with("200 ")) << after;
  EXPECT_EQ(after.find("Which database?"), std::string::npos) << after;
  const std::string answered = p.Leased(
      {"-X", "POST", "-H", "Content-Type: application/json", "-d",
       R"({"request_id":")" + question + R"(","action":"submit","answers":{"q1":{"text":"pg"}}})",
       questions});
  EXPECT_TRUE(answered.starts_with("409 ")) << answered;
  EXPECT_NE(answered.find("question_stale_or_invalid"), std::string::npos) << answered;
  mcp.child->Stdin().Close();
  EXPECT_TRUE(mcp.child->Wait(platform::sync::Background()));
  std::ofstream(release) << "go";
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// An answer the agent's call never read, because the call ended first, is not reported as
// given: the answer route says it did not reach the agent. The model's exact retry in the same
// turn asks the user again; the answer to that one reaches the agent, a later withdrawal of it
// takes nothing back, and a retry after it reads the answer. A withdrawal names the stored
// question it withdraws: a late one of the first question leaves the second asked. The agent
// asks through a second `darovidiz mcp` of the session; the withdrawal its cancel sends is
// played with the capability it holds, while the process is stopped, so that it cannot read the
// answer first.
TEST_F(ServeSessionHostTest, AnAnswerTheAgentsCallNeverReadIsReportedAndItsRetryAsksAgain) {
  const std::string release = dir_.Join("turn-may-end");
  WriteAskingScenario({release});
  Daemon daemon(InteractionArgs(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  PageSession p;
  AgentBridges bridges;
  AgentMCP mcp;
  ASSERT_NO_FATAL_FAILURE(OpenAskingTurn(origin, "not-received", &p, &bridges, &mcp));
  const std::string base = p.Base(), questions = base + "/questions";
  // The one question listed whose id is not among seen, once there is one.
  auto listed_other = [&](const std::set<std::string>& seen) {
    for (;;) {
      const canonical::Value shown = Body(p.Leased({questions}));
      const canonical::Value* requests =
          shown.IsObject() ? shown.AsObject().Find("requests") : nullptr;
      if (requests != nullptr && requests->IsArray() && requests->AsArray().size() == 1) {
        const std::string id = Member(requests->AsArray()[0], {"request_id"});
        if (!seen.contains(id)) return id;
      }
    }
  };
  auto listed_none = [&] {
    while (p.Leased({questions}).find("Which database?") != std::string::npos) {
    }
  };
  auto answer = [&](const std::string& id, const std::string& option) {
    return p.Leased({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                     R"({"request_id":")" + id + R"(","action":"submit","answers":{"q1":)" +
                         R"({"option_id":")" + option + R"("}}})",
                     questions});
  };
  // The agent's mcp process, as its call's end and repeats reach the bridge.
  const std::string body =
      R"({"request_id":"ask-0001","questions":[{"id":"q1","question":"Which database?",)"
      R"("options":[{"id":"pg","label":"PostgreSQL"},{"id":"lite","label":"SQLite"}]}]})";
  auto agent = [&](const std::vector<std::string>& headers) {
    std::vector<std::string> a = {"-X", "POST", "-H",
                                  "Authorization: Bearer " + bridges.question_capability};
    for (const std::string& h : headers) a.insert(a.end(), {"-H", h});
    a.insert(a.end(), {"--data-binary", body, bridges.question + "/ask"});
    return Curl(a);
  };
  auto withdraw = [&](const std::string& id) {
    return agent({std::string(mcpbridge::kQuestionPollHeader) + ": " + id,
                  std::string(mcpbridge::kQuestionWithdrawHeader) + ": 1"});
  };
  // The reply to call id, read past the others.
  auto reply_of = [&](int id) {
    for (;;) {
      const std::string line = mcp.ReadLine();
      if (line.empty() || line.find(R"("id":)" + std::to_string(id) + ",") != std::string::npos)
        return line;
    }
  };

  ASSERT_NO_FATAL_FAILURE(mcp.Ask(100, "ask-0001", "Which database?"));
  const std::string first = listed_other({});
  ASSERT_EQ(::kill(mcp.child->Pid(), SIGSTOP), 0);
  std::string refused;
  std::thread answering([&] { refused = answer(first, "pg"); });
  listed_none();  // the answer is in, and waits for the call to read it
  const std::string withdrawn = withdraw(first);
  answering.join();
  EXPECT_EQ(Member(Body(withdrawn), {"status"}), "cancelled") << withdrawn;
  EXPECT_TRUE(refused.starts_with("409 ")) << refused;
  EXPECT_EQ(Member(Body(refused), {"code"}), "question_answer_not_received") << refused;
  // The stopped call reads its question cancelled and is given up.
  ASSERT_NO_FATAL_FAILURE(mcp.GiveUp(100));
  ASSERT_EQ(::kill(mcp.child->Pid(), SIGCONT), 0);

  // The model's exact retry asks the user again, under a new id; the first stays gone.
  ASSERT_NO_FATAL_FAILURE(mcp.Ask(101, "ask-0001", "Which database?"));
  const std::string second = listed_other({first});
  EXPECT_TRUE(withdraw(first).starts_with("403 "));
  EXPECT_EQ(listed_other({first}), second);
  const std::string stale = answer(first, "pg");
  EXPECT_EQ(Member(Body(stale), {"code"}), "question_stale_or_invalid") << stale;
  const std::string given = answer(second, "lite");
  EXPECT_TRUE(given.starts_with("200 ")) << given;
  const std::string read = reply_of(101);
  EXPECT_NE(read.find("submitted"), std::string::npos) << read;
  EXPECT_NE(read.find("lite"), std::string::npos) << read;
  // A withdrawal after the call read its answer takes nothing back: the retry reads it.
  EXPECT_EQ(Member(Body(withdraw(second)), {"status"}), "submitted");
  const std::string again = agent({});
  EXPECT_EQ(Member(Body(again), {"status"}), "submitted") << again;
  EXPECT_EQ(Member(Body(again), {"answers", "q1", "option_id"}), "lite") << again;
  ASSERT_NO_FATAL_FAILURE(mcp.Ask(102, "ask-0001", "Which database?"));
  const std::string retried = reply_of(102);
  EXPECT_NE(retried.find("submitted"), std::string::npos) << retried;
  EXPECT_NE(retried.find("lite"), std::string::npos) << retried;

  mcp.child->Stdin().Close();
  EXPECT_TRUE(mcp.child->Wait(platform::sync::Background()));
  std::ofstream(release) << "go";
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// The user's answer and the agent's cancel of the asking call cross, 500 times, at spread
// instants: the answer route says 200 exactly when the agent's call was written the answer, and
// otherwise says the answer did not reach the agent (or, the cancel first, that the question is
// gone). Each race ends with a ping through the same `darovidiz mcp`, whose answer is written
// after whatever the call was written.
TEST_F(ServeSessionHostTest, AnAnswerCrossingTheAgentsCancelIsGivenExactlyWhenTheAgentTookIt) {
  const std::string release = dir_.Join("turn-may-end");
  // The races outlast the turn's quiet bound: the agent tells of its tool call at work.
  WriteAskingScenario({release}, /*calling=*/true);
  Daemon daemon(InteractionArgs(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  PageSession p;
  AgentBridges bridges;
  AgentMCP mcp;
  ASSERT_NO_FATAL_FAILURE(OpenAskingTurn(origin, "answer-race", &p, &bridges, &mcp));
  const std::string base = p.Base(), questions = base + "/questions";
  // The session's waiting route knows only sessions that are there, as its other routes do, and
  // names a missing one as they do.
  const std::string waiting = p.Leased({base + "/waiting"});
  EXPECT_TRUE(waiting.starts_with("200 ")) << waiting;
  std::string upper = p.session;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string sessions = p.origin + "/session-host-api/v2/sessions/";
  for (const std::string& absent : {upper, std::string("made-up-session")}) {
    const std::string asked = p.Leased({sessions + absent + "/waiting"});
    const std::string other = p.Leased({sessions + absent + "/questions"});
    EXPECT_TRUE(asked.starts_with("404 ")) << absent << ": " << asked;
    EXPECT_NE(asked.find(R"("code":"runtime_session_not_found")"), std::string::npos) << asked;
    EXPECT_EQ(asked, other) << absent;
  }
  const std::string runtime = p.origin + "/session-host-api/v1/runtime";
  std::chrono::steady_clock::time_point renewed_at{};
  // Renewed as the page renews it: the races outlast a lease.
  auto renew = [&] {
    if (std::chrono::steady_clock::now() - renewed_at < std::chrono::seconds(10)) return true;
    const std::string renewed = p.Leased({runtime});
    renewed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(renewed.starts_with("200 ")) << renewed;
    return renewed.starts_with("200 ");
  };
  // The one question listed, once there is one; empty when the list is refused, or when it is
  // not the one question within two minutes (the last list said).
  auto listed = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string reply;
    while (std::chrono::steady_clock::now() < deadline && renew()) {
      reply = p.Leased({questions});
      if (!reply.starts_with("200 ")) break;
      const canonical::Value shown = Body(reply);
      const canonical::Value* requests =
          shown.IsObject() ? shown.AsObject().Find("requests") : nullptr;
      if (requests != nullptr && requests->IsArray() && requests->AsArray().size() == 1)
        return Member(requests->AsArray()[0], {"request_id"});
    }
    ADD_FAILURE() << "not one question listed: " << reply;
    return "";
  };
  constexpr int kRaces = 500;
  int given = 0, not_received = 0, gone = 0;
  for (int i = 0; i < kRaces; ++i) {
    SCOPED_TRACE("race " + std::to_string(i));
    ASSERT_TRUE(renew());
    const int call = 1000 + 2 * i, ping = call + 1;
    const std::string request_id = "race-" + std::to_string(10000 + i);
    ASSERT_NO_FATAL_FAILURE(mcp.Ask(call, request_id, "Which database?"));
    const std::string id = listed();
    ASSERT_FALSE(id.empty());
    std::string answered;
    std::thread user([&] {
      answered = p.Leased({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                           R"({"request_id":")" + id +
                               R"(","action":"submit","answers":{"q1":{"option_id":"pg"}}})",
                           questions});
    });
    // The cancel lands anywhere from before the answer arrives to after the call's next ask
    // (every 250 ms) read it.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 350000));
    ASSERT_NO_FATAL_FAILURE(mcp.GiveUp(call));
    user.join();
    ASSERT_NO_FATAL_FAILURE(
        mcp.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(ping) + R"(,"method":"ping"})"));
    bool written = false;
    for (;;) {
      const std::string line = mcp.ReadLine();
      ASSERT_FALSE(line.empty()) << "the mcp process ended";
      if (line.find(R"("id":)" + std::to_string(ping)) != std::string::npos) break;
      if (line.find(R"("id":)" + std::to_string(call) + ",") != std::string::npos) {
        written = true;
        EXPECT_NE(line.find("submitted"), std::string::npos) << line;
      }
    }
    if (answered.starts_with("200 ")) {
      ++given;
      EXPECT_TRUE(written) << "told given, never written: " << answered;
    } else {
      const std::string code = Member(Body(answered), {"code"});
      EXPECT_TRUE(code == "question_answer_not_received" || code == "question_stale_or_invalid")
          << answered;
      ++(code == "question_answer_not_received" ? not_received : gone);
      EXPECT_FALSE(written) << "written, told not given: " << answered;
    }
  }
  std::cerr << "answer races: " << given << " given, " << not_received << " not received, " << gone
            << " after the question went\n";
  mcp.child->Stdin().Close();
  EXPECT_TRUE(mcp.child->Wait(platform::sync::Background()));
  std::ofstream(release) << "go";
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// A question card the page shows goes without an answer from it: its agent gives the call up
// while the turn runs on, or the turn ends first. The page says which in the card's place, with
// the question and what the user had begun to answer (not sent), and the note stays through the
// turn's end. The agent asks and gives up through a second `darovidiz mcp` of the session.
TEST_F(ServeSessionHostTest, TheDashboardSaysWhyAQuestionCardWent) {
  const std::string peer = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/browser";
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      ::access((peer + "/node_modules").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
  }
  // How the card goes: the agent gives its call up, the page's Cancel, or the turn's end.
  enum class Goes { kGivenUp, kCancelled, kTurnEnded };
  struct Case {
    std::string name;
    Goes goes;
    std::string words, outcome;
  };
  const std::vector<Case> cases = {
      {"given-up", Goes::kGivenUp,
       "The agent stopped waiting for this answer (or another tab answered it). Its turn goes on "
       "without an answer from here.",
       "Completed."},
      {"cancelled", Goes::kCancelled,
       "The turn is being cancelled, so the agent no longer waits for this answer.",
       "Cancelled. The session is ready for the next prompt."},
      {"turn-ended", Goes::kTurnEnded, "The agent's turn ended before this question was answered.",
       "Completed."},
  };
  std::vector<std::string> releases;
  for (const Case& c : cases) releases.push_back(dir_.Join(c.name + "-may-end"));
  WriteAskingScenario(releases);
  Daemon daemon(InteractionArgs(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::string shots = std::string(DAROVIDIZ_TEST_ARTIFACTS) + "/dashboard-gone";
  stdfs::create_directories(shots);
  process::SpawnOptions o;
  o.argv = {"node", peer + "/dashboard_gone_flow.mjs", origin, kToken, "opencode", shots};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("browser-home")};
  auto spawned = process::Spawn(platform::sync::Background(), o);
  ASSERT_TRUE(spawned) << spawned.error().Message();
  std::unique_ptr<process::Child> flow = std::move(*spawned);
  auto say = [&](const std::string& line) {
    ASSERT_TRUE(flow->Stdin().WriteAll(platform::sync::Background(), line + "\n"));
  };
  auto step = [&](std::string_view name) {
    const std::string line = testing::ReadLine(flow->Stdout());
    const canonical::Value v = canonical::DecodeLenient(line).value_or(canonical::Value());
    EXPECT_EQ(Member(v, {"step"}), name) << line;
    return v;
  };
  // The one note of a step, as {words, asked, draft}.
  auto note = [](const canonical::Value& v) -> std::vector<std::string> {
    const canonical::Value* notes = v.IsObject() ? v.AsObject().Find("notes") : nullptr;
    if (notes == nullptr || !notes->IsArray() || notes->AsArray().size() != 1) {
      return {"<not one note: " + Member(v, {"notes"}) + ">"};
    }
    const canonical::Value& n = notes->AsArray()[0];
    return {Member(n, {"words"}), Member(n, {"asked"}), Member(n, {"draft"})};
  };
  AgentBridges bridges;
  AgentMCP mcp;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(say(c.name));
    step("sent");
    ASSERT_NO_FATAL_FAILURE(AwaitPrompts(i + 1));
    if (!mcp.child) {
      ASSERT_NO_FATAL_FAILURE(AwaitAgentBridges(&bridges));
      ASSERT_NO_FATAL_FAILURE(StartAgentMCP(bridges, &mcp));
    }
    const int call = 100 + static_cast<int>(i);
    ASSERT_NO_FATAL_FAILURE(mcp.Ask(call, "ask-000" + std::to_string(i + 1), "Which database?"));
    const canonical::Value shown = step("shown");
    EXPECT_EQ(Member(shown, {"question"}), "Which database?");
    EXPECT_EQ(Member(shown, {"waiting"}), "The agent waits for your answer to its question below.");
    if (c.goes == Goes::kGivenUp) {
      ASSERT_NO_FATAL_FAILURE(mcp.GiveUp(call));
    }
    if (c.goes == Goes::kTurnEnded) std::ofstream(releases[i]) << "go";
    ASSERT_NO_FATAL_FAILURE(say(c.goes == Goes::kCancelled ? "cancel" : "go"));
    const std::vector<std::string> expected = {
        c.words, "Question: Which database?",
        "Your answer, not sent: PostgreSQL, the one we run now"};
    const canonical::Value gone = step("gone");
    EXPECT_EQ(note(gone), expected);
    EXPECT_EQ(Member(gone, {"cards"}), "0.0") << "a card of the question stayed";
    EXPECT_NE(Member(gone, {"waiting"}), "The agent waits for your answer to its question below.");
    if (c.goes != Goes::kTurnEnded) std::ofstream(releases[i]) << "go";
    ASSERT_NO_FATAL_FAILURE(say("go"));
    const canonical::Value ended = step("ended");
    EXPECT_EQ(Member(ended, {"outcome"}), c.outcome);
    EXPECT_EQ(note(ended), expected);
  }
  mcp.child->Stdin().Close();
  EXPECT_TRUE(mcp.child->Wait(platform::sync::Background()));
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
  ASSERT_NO_FATAL_FAILURE(say("stopped"));
  const canonical::Value stopped = step("stopped");
  EXPECT_EQ(Member(stopped, {"page_errors"}), "[]");
  EXPECT_EQ(Member(stopped, {"dialogs"}), "[]");
  EXPECT_TRUE(flow->Wait(platform::sync::Background()));
}

// The dashboard page in Chromium reaches the session host with the headers the page sends.
TEST_F(ServeSessionHostTest, TheDashboardPageInChromiumReachesTheSessionHost) {
  const std::string peer = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/browser";
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      ::access((peer + "/node_modules").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
  }
  Daemon daemon(AgentArgs(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  auto out = platform::oracle::RunCommand(
      {"node", peer + "/fetch.mjs", origin, kToken, "POST", "/session-host-api/v1/runtime",
       R"({"X-Vantorel-Session-Host-Client":"dashboard-v1","X-Vantorel-Workspace-Id":"local",)"
       R"("X-Vantorel-Agent-Id":"dashboard-browser","X-Vantorel-Host-Id":"opencode"})",
       "{}"});
  ASSERT_TRUE(out) << "the browser peer did not run";
  const canonical::Value answer =
      canonical::Decode(platform::oracle::Lines(*out).back()).value_or(canonical::Value());
  EXPECT_EQ(Member(answer, {"status"}), "200") << *out;
  const canonical::Value lease =
      canonical::Decode(Member(answer, {"body"})).value_or(canonical::Value());
  EXPECT_EQ(Member(lease, {"receipt", "host_id"}), "opencode") << *out;
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
