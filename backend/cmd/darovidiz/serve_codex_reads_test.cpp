// The version-1 reads of a harness's own sessions and skills through the gateway, as the
// dashboard page sends them: the composed daemon with a Codex bundle (its entry the scripted ACP
// agent, its native codex the fake Codex app server) answers them from that app server after a
// connect; serve, whose runtime has no Codex bundle, answers them unavailable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "acp/readers/codex_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_testing.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

class ServeCodexReadsTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    if (!stdfs::exists(DAROVIDIZ_SOURCE_DIR
                       "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
    agent_scenario_ = tmp_.Join("agent-scenario.json");
    std::ofstream(agent_scenario_) << R"({"methods":{"session/new":{"result":{"sessionId":"d-1",
      "configOptions":[{"id":"model","name":"Model","category":"model","type":"select",
      "currentValue":"m0","options":[{"value":"m0","name":"M"}]}]}}}})";
  }

  std::vector<std::string> Args() {
    return {"-host",
            "127.0.0.1",
            "-port",
            "0",
            "-runtime-workspace-root",
            root_,
            "-node-executable",
            node_,
            "-dashboard-dist",
            DAROVIDIZ_SOURCE_DIR "/dashboard"};
  }

  std::string node_, agent_scenario_;
};

TEST_F(ServeCodexReadsTest, WithoutACodexBundleTheReadsAreUnavailable) {
  // A daemon with a registered runtime (the scripted agent as opencode) but no Codex bundle:
  // connected and leased, the version-1 reads are unavailable.
  const std::string registrations = tmp_.Join("generic-acp.json");
  testing::WriteAgentRegistration(registrations, node_, agent_scenario_);
  std::vector<std::string> args = Args();
  for (const std::string& s :
       {std::string("-generic-acp-registrations"), registrations,
        std::string("-generic-acp-registrations-sha256"), acp::HashFile(registrations).value()})
    args.push_back(s);
  Daemon serve(args, home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  for (const char* path : {"/v1/sessions", "/v1/skills", "/v1/sessions/th-1"}) {
    const std::string got = with({"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                  "X-Vantorel-Runtime-Lease-Generation: 1", api + path});
    EXPECT_TRUE(got.starts_with("503 ")) << path << " " << got;
    EXPECT_NE(got.find("runtime_unavailable"), std::string::npos) << got;
  }
  // Without a reader of the host's own sessions nothing is listed ("unsupported"), so no token
  // exists to import; this link-scoped host refuses any import but a history continuation.
  const std::string lease = "X-Vantorel-Runtime-Lease-Id: " + lease_id;
  const std::string listed = with(
      {"-H", lease, "-H", "X-Vantorel-Runtime-Lease-Generation: 1", api + "/v2/native-sessions"});
  EXPECT_TRUE(listed.starts_with("200 ")) << listed;
  EXPECT_EQ(Member(Body(listed), {"capability"}), "unsupported");
  EXPECT_EQ(Member(Body(listed), {"sessions"}), "[]");
  auto import = [&](const std::string& body) {
    return with({"-H", lease, "-H", "X-Vantorel-Runtime-Lease-Generation: 1", "-H",
                 "Content-Type: application/json", "--data-binary", body,
                 api + "/v2/native-session-import"});
  };
  const std::string resumed = import(R"({"selection_token":"native_00","idempotency_key":"k1"})");
  EXPECT_TRUE(resumed.starts_with("409 ")) << resumed;
  EXPECT_EQ(Member(Body(resumed), {"code"}), "vantorel_link_scope_unsupported");
  const std::string continued = import(
      R"({"selection_token":"native_00","idempotency_key":"k1","continuation_mode":"history_continuation"})");
  EXPECT_TRUE(continued.starts_with("409 ")) << continued;
  EXPECT_EQ(Member(Body(continued), {"code"}), "native_import_selection_expired");
}

// A pinned Codex bundle under root: the entry runs the scripted ACP agent on agent_scenario, the
// native codex is the wrapper that runs the fake Codex app server on codex_scenario. Returns the
// manifest's path.
std::string WriteCodexBundle(const std::string& root, const std::string& node,
                             const std::string& agent_scenario, const std::string& codex_scenario) {
  const std::string entry = "node_modules/@agentclientprotocol/codex-acp/dist/index.js";
  const std::string agent = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent/agent.mjs";
  const std::string entry_text =
      "process.argv.push(" + canonical::Encode(canonical::Value(agent_scenario)).value() +
      ");\nimport(" + canonical::Encode(canonical::Value("file://" + agent)).value() + ");\n";
  const std::string wrapper = acp::testing::FakeCodexWrapper(node, codex_scenario);
  canonical::Array files;
  int64_t total = 0;
  for (const auto& [rel, body] : {std::pair<std::string, std::string>{entry, entry_text},
                                  {acp::testing::kFakeCodexPath, wrapper}}) {
    stdfs::create_directories(stdfs::path(root + "/" + rel).parent_path());
    acp::testing::WriteText(root + "/" + rel, body);
    stdfs::permissions(root + "/" + rel, stdfs::perms::owner_all);
    files.push_back(canonical::Value(
        canonical::Object{{"path", canonical::Value(rel)},
                          {"sha256", canonical::Value(platform::crypto::SHA256Hex(body))},
                          {"size", canonical::Value(static_cast<int64_t>(body.size()))}}));
    total += static_cast<int64_t>(body.size());
  }
  canonical::Object m;
  m.Set("schema_version", canonical::Value(2));
  m.Set("format", canonical::Value("vantorel-acp-wheel-bundle-v2"));
  m.Set("target", canonical::Value("linux-x64-gnu"));
  m.Set("host_id", canonical::Value("codex"));
  m.Set("family", canonical::Value("codex-acp"));
  m.Set("package_name", canonical::Value("@agentclientprotocol/codex-acp"));
  m.Set("package_version", canonical::Value("1.13.1"));
  m.Set("entry", canonical::Value(entry));
  m.Set("supported_platforms",
        canonical::Value(canonical::Array{canonical::Value("linux-x64-gnu")}));
  m.Set("minimum_node_major", canonical::Value(22));
  m.Set("asset_tree_sha256", canonical::Value(std::string(64, '6')));
  m.Set("semantic_tree_sha256", canonical::Value(std::string(64, '5')));
  m.Set("packages", canonical::Value(canonical::Object{}));
  m.Set("file_count", canonical::Value(2));
  m.Set("total_bytes", canonical::Value(total));
  m.Set("files", canonical::Value(std::move(files)));
  const std::string version = acp::BuildCodexNativeVersion().empty()
                                  ? std::string(acp::testing::kFakeCodexVersion)
                                  : acp::BuildCodexNativeVersion();
  m.Set("native_package",
        acp::testing::NativePackage(
            canonical::Array{acp::testing::ExecutableRecord(acp::testing::kFakeCodexPath,
                                                            platform::crypto::SHA256Hex(wrapper),
                                                            static_cast<int64_t>(wrapper.size()))},
            version));
  const std::string manifest = root + "/manifest.json";
  acp::testing::WriteText(manifest,
                          canonical::Encode(canonical::Value(std::move(m))).value() + "\n");
  return manifest;
}

// The composed daemon over a runtime root holding a Codex runtime descriptor and its bundle, with
// its gateway on loopback as serve mounts it (serve itself runs only the runtime packaged with
// the build, whose manifest the build pins): after a connect over the gateway, the version-1
// reads answer from the bundle's app server.
TEST_F(ServeCodexReadsTest, TheComposedDaemonReadsCodexThroughTheGateway) {
  // The Codex adapter acknowledges the framework instructions on the session it opens.
  std::ofstream(agent_scenario_)
      << R"({"record":")" << tmp_.Join("agent-record.jsonl")
      << R"(","methods":{"session/new":{"echoReceipts":true}},"config":{"configOptions":[
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":"m0",
      "options":[{"value":"m0","name":"M"}]},
      {"id":"reasoning_effort","name":"Effort","category":"thought_level","type":"select",
      "currentValue":"low","options":[{"value":"low","name":"Low"}]}]}})";
  const std::string codex_scenario = tmp_.Join("codex-scenario.json");
  const std::string turns =
      R"([{"id":"turn-1","status":"completed","items":[{"type":"userMessage","content":[{"type":"text","text":"hello"}]},{"type":"agentMessage","text":"hi there"}]}])";
  const std::string thread =
      R"({"id":"th-1","cwd":")" + root_ +
      R"(","name":"Fix the build","createdAt":1700000000,"updatedAt":1700000050})";
  acp::testing::WriteText(
      codex_scenario,
      R"({"answers":{"thread/list":[{"result":{"data":[)" + thread +
          R"(],"nextCursor":"n2"}}],)"
          R"("thread/read":[{"result":{"thread":)" +
          thread +
          R"(}}],)"
          R"("thread/turns/list":[{"result":{"data":)" +
          turns +
          R"(,"nextCursor":null}}],)"
          R"("skills/list":[{"result":{"data":[{"cwd":")" +
          root_ +
          R"(","skills":[{"name":"review","path":"/s/r","enabled":true,"interface":{"displayName":"Review"}}]}]}}]}})");
  // The packaged runtime's form: a runtime descriptor naming the bundle under the runtime root.
  const std::string runtime = tmp_.Join("rt");
  const std::string manifest =
      WriteCodexBundle(runtime + "/bundle", node_, agent_scenario_, codex_scenario);
  canonical::Object d;
  d.Set("schema_version", canonical::Value(int64_t{1}));
  d.Set("format", canonical::Value("vantorel-acp-runtime-descriptor-v1"));
  d.Set("host_id", canonical::Value("codex"));
  d.Set("family", canonical::Value("codex-acp"));
  d.Set("package_name", canonical::Value("@agentclientprotocol/codex-acp"));
  d.Set("version", canonical::Value("1.13.1"));
  d.Set("runtime_kind", canonical::Value("bundled_node_acp"));
  d.Set("manifest_relative_path", canonical::Value("bundle/manifest.json"));
  d.Set("manifest_sha256", canonical::Value(acp::HashFile(manifest).value()));
  d.Set("artifact_root_relative_path", canonical::Value("bundle"));
  d.Set("entry_relative_path",
        canonical::Value("bundle/node_modules/@agentclientprotocol/codex-acp/dist/index.js"));
  d.Set("semantic_digest", canonical::Value(std::string(64, '5')));
  d.Set("minimum_runtime_major", canonical::Value(int64_t{22}));
  d.Set("launch_policy_revision", canonical::Value("codex-acp-launch-v1"));
  d.Set("auth_policy_revision", canonical::Value("codex-agent-auth-v1"));
  d.Set("public_task_projection_policy", canonical::Value("codex_subagent_activity_v1"));
  d.Set("framework_prompt_transport", canonical::Value("codex-acp-1.13.1-addendum-v1"));
  acp::testing::WriteText(runtime + "/codex.json",
                          canonical::Encode(canonical::Value(std::move(d))).value());
  // The pinned bundle asks for Node 22; this machine's Node answers its version probe as that and
  // runs everything else.
  const std::string node = tmp_.Join("node/bin/node");
  stdfs::create_directories(tmp_.Join("node/bin"));
  acp::testing::WriteText(
      node, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.11.0; exit 0; fi\nexec '" + node_ +
                "' \"$@\"\n");
  stdfs::permissions(node, stdfs::perms::owner_all);
  Config config = ConfigFor(root_);
  config.node = node;
  config.dashboard = DAROVIDIZ_SOURCE_DIR "/dashboard";
  config.runtime_root = runtime;
  config.descriptors = {{runtime + "/codex.json", acp::HashFile(runtime + "/codex.json").value()}};
  std::ostringstream err;
  auto composed = ComposeBase(platform::sync::Background(), getenv_, false, config, err);
  ASSERT_TRUE(composed) << composed.error().Message() << err.str();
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
  auto server = platform::http::Server::Listen("127.0.0.1", 0, *handler, gateway::ServerOptions());
  ASSERT_TRUE(server) << server.error().Message();
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string((*server)->Port());
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "codex");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  EXPECT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  const std::string generation = Member(Body(leased), {"receipt", "generation"});
  auto read = [&](const std::string& path) {
    return with({"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                 "X-Vantorel-Runtime-Lease-Generation: " + generation, api + path});
  };
  if (acp::BuildCodexNativeVersion().empty()) {
    // A build without a reviewed native Codex version reads nothing of Codex's own.
    for (const char* path : {"/v1/sessions", "/v1/skills", "/v1/sessions/th-1"})
      EXPECT_TRUE(read(path).starts_with("503 ")) << path;
  } else if (leased.starts_with("200 ")) {
    const std::string sessions = read("/v1/sessions?limit=2");
    EXPECT_TRUE(sessions.starts_with("200 ")) << sessions;
    EXPECT_EQ(Member(Body(sessions), {"sessions"}),
              R"([{"id":"th-1","title":"Fix the build","updated_at_ms":1700000050000}])");
    EXPECT_EQ(Member(Body(sessions), {"next_cursor"}), "n2");
    EXPECT_EQ(Member(Body(sessions), {"receipt", "lease_id"}), lease_id);
    const std::string detail = read("/v1/sessions/th-1");
    EXPECT_TRUE(detail.starts_with("200 ")) << detail;
    const canonical::Value messages =
        canonical::Decode(Member(Body(detail), {"session", "messages"}))
            .value_or(canonical::Value());
    ASSERT_TRUE(messages.IsArray()) << detail;
    ASSERT_EQ(messages.AsArray().size(), 2u) << detail;
    EXPECT_EQ(messages.AsArray()[0].AsObject().Find("content")->AsString(), "hello");
    EXPECT_EQ(messages.AsArray()[1].AsObject().Find("content")->AsString(), "hi there");
    const std::string skills = read("/v1/skills");
    EXPECT_TRUE(skills.starts_with("200 ")) << skills;
    EXPECT_EQ(
        Member(Body(skills), {"skills"}),
        R"([{"id":"review","label":"Review","native_invocation":true,"provenance":"runtime"}])");

    // The same thread through the native import under /v2/: listed with a selection token,
    // imported to continue natively, and its outcome ready.
    const std::string native = read("/v2/native-sessions?limit=5");
    ASSERT_TRUE(native.starts_with("200 ")) << native;
    EXPECT_EQ(Member(Body(native), {"capability"}), "available");
    const canonical::Value page = Body(native);
    const canonical::Value* listed = page.IsObject() ? page.AsObject().Find("sessions") : nullptr;
    ASSERT_TRUE(listed != nullptr && listed->IsArray() && listed->AsArray().size() == 1) << native;
    const canonical::ObjectView th1 = listed->AsArray()[0].AsObject();
    EXPECT_EQ(th1.Find("title")->AsString(), "Fix the build");
    const std::string token(th1.Find("selection_token")->AsString());
    EXPECT_TRUE(token.starts_with("native_")) << token;
    const std::string outcome = "/v2/native-session-import/outcome?selection_token=" + token +
                                "&continuation_mode=native_resume";
    EXPECT_EQ(Member(Body(read(outcome)), {"state"}), "not_found");
    const std::string imported =
        with({"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
              "X-Vantorel-Runtime-Lease-Generation: " + generation, "-H",
              "Content-Type: application/json", "--data-binary",
              R"({"selection_token":")" + token + R"(","idempotency_key":"import-1"})",
              api + "/v2/native-session-import"});
    ASSERT_TRUE(imported.starts_with("200 ")) << imported;
    EXPECT_EQ(Member(Body(imported), {"continuation_mode"}), "native_resume");
    EXPECT_EQ(Member(Body(imported), {"session", "generation"}), "1");
    const std::string ready = read(outcome);
    EXPECT_TRUE(ready.starts_with("200 ")) << ready;
    EXPECT_EQ(Member(Body(ready), {"state"}), "ready");
    EXPECT_EQ(Member(Body(ready), {"result", "session_id"}),
              Member(Body(imported), {"session_id"}));
  }
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  serving.join();
  server->reset();
  EXPECT_TRUE(daemon.Close());
}

}  // namespace
}  // namespace darovidiz::cmd
