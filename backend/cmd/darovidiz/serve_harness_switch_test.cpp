// The harness-switch routes through serve's gateway, as the dashboard page sends them: the
// scripted agent registered as the generic "opencode" harness runs the session's first turn,
// and the packaged Qwen Code (when the bootstrap fetched it) is the switch's full target. The
// switch records the workspace's revision in the workspace map beside the Core database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/workspacemap/workspacemap_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using sessionhost::workspacemap::maptest::Git;
using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

const std::string kRuntime = DAROVIDIZ_PACKAGED_RUNTIME;
const std::string kQwenBundle = kRuntime + "/qwen_code";

class ServeHarnessSwitchTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    Register(testing::kOneModelScenario);
  }
  std::vector<std::string> Args(bool qwen) {
    std::vector<std::string> a = testing::GenericServeArgs(root_, node_, registrations_);
    if (qwen) {
      // Qwen Code configured as its users configure it; no turn runs on it here, so its model
      // endpoint is never called.
      stdfs::create_directories(home_ + "/.qwen");
      std::ofstream(home_ + "/.qwen/settings.json")
          << R"({"security":{"auth":{"selectedType":"openai"}},"model":{"name":"stub-model"}})";
      std::ofstream(home_ + "/.qwen/.env") << "OPENAI_BASE_URL=http://127.0.0.1:9/v1\n"
                                              "OPENAI_API_KEY=sk-local-test\n"
                                              "OPENAI_MODEL=stub-model\n";
      a.insert(a.end(), {"-qwen-bundle-root", kQwenBundle, "-qwen-bundle-archive",
                         kRuntime + "/qwen-code-qwen-code-0.23.4.tgz"});
    }
    return a;
  }
  // The session host through the gateway with the page's headers for host_id, and the lease
  // headers once taken.
  std::string Host(const std::string& origin, const std::string& host_id,
                   std::vector<std::string> args, bool leased = true) {
    std::vector<std::string> a = testing::SessionHostPageHeaders(origin, host_id);
    if (leased && leases_.contains(host_id)) {
      a.insert(a.end(), {"-H", "X-Vantorel-Runtime-Lease-Id: " + leases_[host_id], "-H",
                         "X-Vantorel-Runtime-Lease-Generation: 1"});
    }
    a.insert(a.end(), args.begin(), args.end());
    return Curl(a);
  }
  void Lease(const std::string& origin, const std::string& host_id) {
    const std::string up =
        Host(origin, host_id,
             {"--max-time", "600", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
              origin + "/session-host-api/v1/runtime"},
             false);
    ASSERT_TRUE(up.starts_with("200 ")) << up;
    leases_[host_id] = Member(Body(up), {"receipt", "lease_id"});
  }
  std::string CoreSession(const std::string& origin) {
    std::vector<std::string> a = testing::BridgePageHeaders(origin);
    a.insert(a.end(),
             {"-H", "Idempotency-Key: switch-session-1", "-X", "POST",
              origin + "/continuity-api/v1/sessions", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
    const std::string created = Curl(a);
    EXPECT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
    return Member(Body(created), {"session", "session", "session_id"});
  }

  std::map<std::string, std::string> leases_;
};

// The routes' refusals: a switch without a lease, the status of a session the runtime store does
// not know, a force takeover, a cancel read.
TEST_F(ServeHarnessSwitchTest, TheSwitchRoutesRefuseThroughTheGateway) {
  Daemon serve(Args(false), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  ASSERT_NO_FATAL_FAILURE(Lease(origin, "opencode"));
  const std::string session = CoreSession(origin);
  ASSERT_FALSE(session.empty());
  const std::string route =
      origin + "/session-host-api/v2/sessions/" + session + "/harness-switches";
  const std::string body =
      R"({"target_host_id":"qwen_code","expected_generation":1,"idempotency_key":"sw-1"})";
  const std::string unleased =
      Host(origin, "opencode",
           {"-X", "POST", "-H", "Content-Type: application/json", "-d", body, route}, false);
  EXPECT_TRUE(unleased.starts_with("409 ")) << unleased;
  EXPECT_NE(unleased.find("runtime_lease_required"), std::string::npos) << unleased;
  const std::string unknown = Host(origin, "opencode",
                                   {origin + "/session-host-api/v2/sessions/unknown-1/"
                                             "harness-switches"});
  EXPECT_TRUE(unknown.starts_with("404 ")) << unknown;
  EXPECT_NE(unknown.find("runtime_session_not_found"), std::string::npos) << unknown;
  const std::string forced = Host(origin, "opencode", {"-X", "POST", route + "/force"});
  EXPECT_TRUE(forced.starts_with("409 ")) << forced;
  EXPECT_NE(forced.find("force_not_supported"), std::string::npos) << forced;
  EXPECT_TRUE(Host(origin, "opencode", {route + "/rt_1/cancel"}).starts_with("405 "));
  const std::string queried = Host(origin, "opencode", {route + "?x=1"});
  EXPECT_TRUE(queried.starts_with("405 ")) << queried;
}

// A session whose first turn ran on the generic harness switches to Qwen Code in a git
// workspace: the switch commits (packaging) with a handoff that names workspace revision 1,
// whose content hash is the one the map file holds (read by the sqlite3 CLI and recomputed by
// Python's json and hashlib); the map file is private to the user.
TEST_F(ServeHarnessSwitchTest, ASwitchRecordsTheWorkspaceRevision) {
  if (!stdfs::exists(kQwenBundle + "/lib/cli-entry.js")) GTEST_SKIP() << "no packaged Qwen bundle";
  Git(root_, {"init", "-q", "-b", "main"});
  std::ofstream(root_ + "/package.json") << R"({"name":"switched"})";
  Git(root_, {"add", "package.json"});
  Git(root_, {"commit", "-q", "-m", "first"});
  ASSERT_FALSE(HasFailure()) << "the workspace repository could not be made";
  Daemon serve(Args(true), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  ASSERT_NO_FATAL_FAILURE(Lease(origin, "opencode"));
  ASSERT_NO_FATAL_FAILURE(Lease(origin, "qwen_code"));
  const std::string session = CoreSession(origin);
  ASSERT_FALSE(session.empty());
  const std::string base = origin + "/session-host-api/v2/sessions/" + session;
  const std::string turn = Host(
      origin, "opencode",
      {"-X", "POST", "-H", "Content-Type: application/json", "-d",
       R"({"input":"hello","idempotency_key":"first","expected_generation":0})", base + "/turns"});
  ASSERT_TRUE(turn.starts_with("200 ")) << turn;
  const std::string generation = Member(Body(turn), {"session", "generation"});
  const std::string switched = Host(origin, "opencode",
                                    {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                     R"({"target_host_id":"qwen_code","expected_generation":)" +
                                         generation + R"(,"idempotency_key":"sw-1"})",
                                     base + "/harness-switches"});
  ASSERT_TRUE(switched.starts_with("200 ")) << switched;
  const canonical::Value answer = Body(switched);
  EXPECT_EQ(Member(answer, {"transition", "stage"}), "packaging") << switched;
  EXPECT_EQ(Member(answer, {"handoff", "workspace_map_revision"}), "1") << switched;
  EXPECT_EQ(Member(answer, {"session", "pending", "host_id"}), "qwen_code") << switched;

  const std::string map = paths_.workspace_dir + "/workspace-map.sqlite3";
  EXPECT_EQ(stdfs::status(map).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  const std::optional<std::string> oracle = platform::oracle::RunPython(
      "import hashlib,json,subprocess,sys\n"
      "row=json.loads(subprocess.run(['sqlite3','-json',sys.argv[1],'SELECT sequence,"
      "content_hash,snapshot_json FROM workspace_map_revision'],capture_output=True,"
      "check=True).stdout)\n"
      "assert len(row)==1 and row[0]['sequence']==1\n"
      "snap=json.loads(row[0]['snapshot_json'])\n"
      "content={k:snap[k] for k in ('facts','fingerprint','workspace_root')}\n"
      "print(hashlib.sha256(json.dumps(content,ensure_ascii=True,sort_keys=True,"
      "separators=(',',':')).encode()).hexdigest())\n"
      "print(snap['fingerprint']['is_git_repository'], snap['fingerprint']['branch'],"
      " snap['workspace_root'])\n",
      {map});
  ASSERT_TRUE(oracle.has_value());
  const std::vector<std::string> lines = platform::oracle::Lines(*oracle);
  ASSERT_EQ(lines.size(), 2u) << *oracle;
  EXPECT_EQ(Member(answer, {"handoff", "workspace_map_hash"}), lines[0]) << switched;
  EXPECT_EQ(lines[1], "True main " + root_);

  const std::string status = Host(origin, "opencode", {base + "/harness-switches"});
  ASSERT_TRUE(status.starts_with("200 ")) << status;
  const canonical::Value s = Body(status);
  EXPECT_EQ(Member(s, {"operation_id"}), "sw-1") << status;
  EXPECT_EQ(Member(s, {"transition", "stage"}), "packaging") << status;
}

}  // namespace
}  // namespace darovidiz::cmd
