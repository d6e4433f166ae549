// Importing a Claude Code session through the gateway, as the dashboard page sends it: the
// composed daemon over a runtime root holding a Claude runtime descriptor and its pinned bundle
// (its entry the scripted ACP agent, its Claude agent SDK the fake of the test peers) lists the
// SDK's sessions, imports one to resume it natively (the mode a Claude session offers) and
// reports the import ready.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "acp/connection/direct_paths.h"
#include "acp/readers/claude_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_testing.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Member;

// Fixture for one end-to-end test. The temporary directory, workspace root, home and environment
// it uses come from the base fixture, so the base SetUp has to run before anything here touches
// them.
class ServeClaudeImportTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    // A skip raised in SetUp also keeps the test body from running, so node_ may stay empty on
    // that path. Only the presence of the SDK directory is checked, not its contents.
    if (!stdfs::exists(DAROVIDIZ_SOURCE_DIR
                       "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
  }
  std::string node_;
};

TEST_F(ServeClaudeImportTest, TheComposedDaemonImportsAClaudeSessionThroughTheGateway) {
  const std::string agent_scenario = tmp_.Join("agent-scenario.json");
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete before the agent is started on it.
  std::ofstream(agent_scenario)
      << R"({"record":")" << tmp_.Join("agent-record.jsonl")
      << R"(","methods":{"session/new":{"echoReceipts":true}},"config":{"configOptions":[
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":"m0",
      "options":[{"value":"m0","name":"M"}]}]}})";
  const std::string agent = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent/agent.mjs";
  // Builds a two-line script that appends the scenario path to argv and then loads the agent. The
  // dynamic import matters: a static import would be hoisted and run the agent before the push.
  // Encoding both strings as JSON gives quoted, escaped literals that are also valid JavaScript.
  const std::string entry =
      "process.argv.push(" + canonical::Encode(canonical::Value(agent_scenario)).value() +
      ");\nimport(" + canonical::Encode(canonical::Value("file://" + agent)).value() + ");\n";
  // Claude Code's own sessions, as the fake SDK gives them: one of this workspace.
  const std::string sdk_scenario =
      R"({"sessions":[{"sessionId":"claude-1","cwd":")" + root_ +
      R"(","customTitle":"Port the parser","gitBranch":"main","createdAt":1700000000000,"lastModified":1700000050000}],
      "messages":{"claude-1":[{"type":"user","uuid":"u1","session_id":"claude-1","message":{"content":"port the parser"}},
      {"type":"assistant","uuid":"a1","session_id":"claude-1","message":{"model":"claude-x","content":"ported"}}]}})";
  const std::string runtime = tmp_.Join("rt");
  // The bundle goes first, because the descriptor below records the hash of the manifest this call
  // leaves on disk.
  const std::string manifest =
      acp::testing::WriteClaudeBundle(runtime + "/bundle", entry, "0.3.232", "", 22, sdk_scenario);
  canonical::Object d;
  d.Set("schema_version", canonical::Value(int64_t{1}));
  d.Set("format", canonical::Value("vantorel-acp-runtime-descriptor-v1"));
  d.Set("host_id", canonical::Value("claude_code"));
  d.Set("family", canonical::Value("claude-agent-acp"));
  d.Set("package_name", canonical::Value("@agentclientprotocol/claude-agent-acp"));
  d.Set("version", canonical::Value("0.70.0"));
  d.Set("runtime_kind", canonical::Value("bundled_node_acp"));
  d.Set("manifest_relative_path", canonical::Value("bundle/manifest.json"));
  d.Set("manifest_sha256", canonical::Value(acp::HashFile(manifest).value()));
  d.Set("artifact_root_relative_path", canonical::Value("bundle"));
  // Relative to the runtime root, not to the artifact root, hence the "bundle/" prefix, as in the
  // manifest path above.
  d.Set("entry_relative_path",
        canonical::Value("bundle/" + std::string(acp::testing::kClaudeEntry)));
  d.Set("semantic_digest", canonical::Value(std::string(64, '7')));
  d.Set("minimum_runtime_major", canonical::Value(int64_t{22}));
  d.Set("launch_policy_revision", canonical::Value("claude-dontask-ultracode-workflow-v1"));
  d.Set("auth_policy_revision", canonical::Value("claude-agent-auth-v1"));
  d.Set("public_task_projection_policy", canonical::Value("claude_agent_task_v1"));
  d.Set("framework_prompt_transport", canonical::Value("claude-acp-0.70.0-addendum-v1"));
  std::ofstream(runtime + "/claude.json")
      << canonical::Encode(canonical::Value(std::move(d))).value();
  // The pinned bundle asks for Node 22; the wrapper answers the version probe as that and runs
  // everything else on the packaged Node.
  const std::string node = tmp_.Join("node/bin/node");
  stdfs::create_directories(tmp_.Join("node/bin"));
  // Only the first argument is examined: "node --version" prints v22.11.0 and exits 0, while "node
  // x.js" falls through to exec. The exec replaces the shell, so the packaged Node keeps the same
  // process id and standard streams, and "$@" passes arguments with spaces intact.
  std::ofstream(node)
      << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.11.0; exit 0; fi\nexec '" << node_
      << "' \"$@\"\n";
  // A newly written file has no execute bit, so without this the wrapper could not be launched as
  // the configured Node.
  stdfs::permissions(node, stdfs::perms::owner_all);
  Config config = ConfigFor(root_);
  config.node = node;
  config.dashboard = DAROVIDIZ_SOURCE_DIR "/dashboard";
  config.runtime_root = runtime;
  // The descriptor is pinned by the hash of its bytes, so it must be fully written before this
  // line and left unchanged afterwards.
  config.descriptors = {
      {runtime + "/claude.json", acp::HashFile(runtime + "/claude.json").value()}};
  std::ostringstream err;
  auto composed = ComposeBase(platform::sync::Background(), getenv_, false, config, err);
  ASSERT_TRUE(composed) << composed.error().Message() << err.str();
  // Borrowed from composed, which keeps ownership; the handlers built below work on this daemon,
  // so it has to outlive the server.
  Composed& daemon = **composed;
  gateway::Options options;
  options.dashboard_dir = config.dashboard;
  options.workspace_root = root_;
  options.token = testing::kToken;
  options.workspace_id = config.workspace_id;
  options.agent_id = config.agent_id;
  options.core = ContinuityBridge(daemon.Core(), config.workspace_id, config.agent_id).value();
  options.session_host = SessionHostHandler(daemon, testing::kToken);
  auto handler = gateway::New(std::move(options));
  ASSERT_TRUE(handler) << handler.error().Message();
  // Port 0 lets the system choose a free port, which is read back for the origin below.
  auto server = platform::http::Server::Listen("127.0.0.1", 0, *handler, gateway::ServerOptions());
  ASSERT_TRUE(server) << server.error().Message();
  // Serve blocks, so it gets its own thread. From here to the join the test body must not return
  // early: destroying a joinable std::thread terminates the process.
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string((*server)->Port());
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "claude_code");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  // A non-fatal check on purpose, since an ASSERT would return past the shutdown and join. Without
  // a lease the steps below are skipped instead.
  EXPECT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease =
      "X-Vantorel-Runtime-Lease-Id: " + Member(Body(leased), {"receipt", "lease_id"});
  const std::string generation =
      "X-Vantorel-Runtime-Lease-Generation: " + Member(Body(leased), {"receipt", "generation"});
  auto read = [&](const std::string& path) {
    return with({"-H", lease, "-H", generation, api + path});
  };
  // The steps run in a lambda, so that a failed assertion still shuts the server down.
  if (leased.starts_with("200 "))
    [&] {
      const std::string native = read("/v2/native-sessions?limit=5");
      ASSERT_TRUE(native.starts_with("200 ")) << native;
      EXPECT_EQ(Member(Body(native), {"capability"}), "available") << native;
      // Held in a named value because listed and claude1 point into it; a temporary would leave
      // them dangling.
      const canonical::Value listed_page = Body(native);
      const canonical::Value* listed =
          listed_page.IsObject() ? listed_page.AsObject().Find("sessions") : nullptr;
      // The fake SDK holds one session, so exactly one is expected. The fatal check also guards
      // the index that follows.
      ASSERT_TRUE(listed != nullptr && listed->IsArray() && listed->AsArray().size() == 1)
          << native;
      const canonical::ObjectView claude1 = listed->AsArray()[0].AsObject();
      EXPECT_EQ(claude1.Find("title")->AsString(), "Port the parser");
      const std::string token(claude1.Find("selection_token")->AsString());
      EXPECT_TRUE(token.starts_with("native_")) << token;
      const std::string outcome = "/v2/native-session-import/outcome?selection_token=" + token +
                                  "&continuation_mode=native_resume";
      // Asked before the import, so that "ready" from the same path later can only be the import's
      // doing.
      EXPECT_EQ(Member(Body(read(outcome)), {"state"}), "not_found");
      // No continuation_mode is sent; the answer checked below shows that native_resume is what
      // the import falls back to.
      const std::string imported = with(
          {"-H", lease, "-H", generation, "-H", "Content-Type: application/json", "--data-binary",
           R"({"selection_token":")" + token + R"(","idempotency_key":"import-1"})",
           api + "/v2/native-session-import"});
      ASSERT_TRUE(imported.starts_with("200 ")) << imported;
      EXPECT_EQ(Member(Body(imported), {"continuation_mode"}), "native_resume");
      // Member gives the value as text, so the number 1 is compared with "1".
      EXPECT_EQ(Member(Body(imported), {"session", "generation"}), "1");
      // Read once without polling: the outcome must already be ready when the import has answered.
      const std::string ready = read(outcome);
      EXPECT_TRUE(ready.starts_with("200 ")) << ready;
      EXPECT_EQ(Member(Body(ready), {"state"}), "ready");
      EXPECT_EQ(Member(Body(ready), {"result", "session_id"}),
                Member(Body(imported), {"session_id"}));
      // A history continuation is not what a Claude session offers: the other mode is unavailable.
      const std::string other = with(
          {"-H", lease, "-H", generation, "-H", "Content-Type: application/json", "--data-binary",
           R"({"selection_token":")" + token +
               R"(","idempotency_key":"import-2","continuation_mode":"history_continuation"})",
           api + "/v2/native-session-import"});
      EXPECT_TRUE(other.starts_with("503 ")) << other;
      EXPECT_EQ(Member(Body(other), {"code"}), "runtime_unavailable") << other;
    }();
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  serving.join();
  server->reset();
  EXPECT_TRUE(daemon.Close());
}

}  // namespace
}  // namespace darovidiz::cmd
