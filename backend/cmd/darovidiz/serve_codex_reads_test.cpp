// The version-1 reads of a harness's own sessions and skills through the gateway, as the
// dashboard page sends them: the composed daemon with a Codex bundle (its entry the scripted ACP
// agent, its native codex the fake Codex app server) answers them from that app server after a
// connect; serve, whose runtime has no Codex bundle, answers them unavailable. The same daemon
// lists the children a Codex parent's own thread spawned and reads a child's thread. And the
// import of a harness's own session from a composed daemon with a Claude bundle, whose Claude
// agent SDK is the fake of the test peers.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "acp/config/patterns.h"
#include "acp/readers/bundle_testing.h"
#include "acp/readers/claude_testing.h"
#include "acp/readers/codex_testing.h"
#include "cmd/darovidiz/composed_gateway_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_testing.h"
#include "core/contract.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "platform/time/time.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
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

  // The composed daemon over the runtime root rt holding the pinned bundle already written to
  // rt/bundle and its descriptor rt/<name>.json.
  std::unique_ptr<testing::ComposedGateway> Compose(const std::string& name,
                                                    const testing::BundleDescriptor& about) {
    const std::string runtime = tmp_.Join("rt");
    const std::string descriptor = runtime + "/" + name + ".json";
    const std::string digest = testing::WriteBundleDescriptor(descriptor, runtime, about);
    // The pinned bundle asks for Node 22; this machine's Node answers its version probe as that
    // and runs everything else.
    return std::make_unique<testing::ComposedGateway>(
        getenv_, testing::WithDescriptor(ConfigFor(root_), tmp_.Join("node"), node_, runtime,
                                         descriptor, digest));
  }

  struct Imported {
    std::string token, session_id;
  };
  // Lists the runtime's own sessions (one, with this title), imports it to resume it natively
  // and reads the outcome ready; the selection token and the canonical session, empty on a
  // failure.
  Imported ImportTheOneListed(const testing::LeasedRuntime& runtime_api, const std::string& title) {
    const std::string native = runtime_api.Get("/v2/native-sessions?limit=5");
    EXPECT_TRUE(native.starts_with("200 ")) << native;
    EXPECT_EQ(Member(Body(native), {"capability"}), "available") << native;
    const canonical::Value page = Body(native);
    const canonical::Value* listed = page.IsObject() ? page.AsObject().Find("sessions") : nullptr;
    if (listed == nullptr || !listed->IsArray() || listed->AsArray().size() != 1) {
      ADD_FAILURE() << native;
      return {};
    }
    const canonical::ObjectView only = listed->AsArray()[0].AsObject();
    EXPECT_EQ(only.Find("title")->AsString(), title);
    const std::string token(only.Find("selection_token")->AsString());
    EXPECT_TRUE(token.starts_with("native_")) << token;
    return {token, Member(ImportReady(runtime_api, token, "native_resume"), {"session_id"})};
  }

  // Imports the selection in mode, its outcome "not_found" before and "ready" after; the
  // import's answer (null on a failure).
  canonical::Value ImportReady(const testing::LeasedRuntime& runtime_api, const std::string& token,
                               const std::string& mode) {
    const std::string outcome =
        "/v2/native-session-import/outcome?selection_token=" + token + "&continuation_mode=" + mode;
    EXPECT_EQ(Member(Body(runtime_api.Get(outcome)), {"state"}), "not_found");
    const std::string imported = runtime_api.Post(
        "/v2/native-session-import", R"({"selection_token":")" + token +
                                         R"(","idempotency_key":"import-1","continuation_mode":")" +
                                         mode + "\"}");
    EXPECT_TRUE(imported.starts_with("200 ")) << imported;
    const canonical::Value answer = Body(imported);
    EXPECT_EQ(Member(answer, {"continuation_mode"}), mode);
    EXPECT_EQ(Member(answer, {"session", "generation"}), "1");
    EXPECT_EQ(Member(answer, {"session", "pending", "status"}), "preparing");
    const std::string ready = runtime_api.Get(outcome);
    EXPECT_TRUE(ready.starts_with("200 ")) << ready;
    EXPECT_EQ(Member(Body(ready), {"state"}), "ready");
    EXPECT_EQ(Member(Body(ready), {"result", "session_id"}), Member(answer, {"session_id"}));
    return answer;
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
  const std::string entry_text = testing::ScriptedAgentEntry(agent_scenario);
  const std::string wrapper = acp::testing::FakeCodexWrapper(node, codex_scenario);
  const std::string version = acp::BuildCodexNativeVersion().empty()
                                  ? std::string(acp::testing::kFakeCodexVersion)
                                  : acp::BuildCodexNativeVersion();
  acp::testing::PinnedBundleManifest about{"codex",  "codex-acp", "@agentclientprotocol/codex-acp",
                                           "1.13.1", entry,       std::string(64, '5')};
  about.native_package = acp::testing::NativePackage(
      canonical::Array{acp::testing::ExecutableRecord(acp::testing::kFakeCodexPath,
                                                      platform::crypto::SHA256Hex(wrapper),
                                                      static_cast<int64_t>(wrapper.size()))},
      version);
  return acp::testing::WritePinnedBundle(
      root, about, {{entry, entry_text}, {std::string(acp::testing::kFakeCodexPath), wrapper}});
}

// The scripted Codex adapter's configuration table: one model, one effort.
constexpr const char* kCodexConfig =
    R"("config":{"configOptions":[)"
    R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"m0",)"
    R"("options":[{"value":"m0","name":"M"}]},{"id":"reasoning_effort","name":"Effort",)"
    R"("category":"thought_level","type":"select","currentValue":"low","options":[)"
    R"({"value":"low","name":"Low"}]}]})";

// The descriptor members of the pinned Codex bundle.
testing::BundleDescriptor CodexDescriptor() {
  return {"codex",
          "codex-acp",
          "@agentclientprotocol/codex-acp",
          "1.13.1",
          "node_modules/@agentclientprotocol/codex-acp/dist/index.js",
          std::string(64, '5'),
          "codex-acp-launch-v1",
          "codex-agent-auth-v1",
          "codex_subagent_activity_v1",
          "codex-acp-1.13.1-addendum-v1"};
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
  WriteCodexBundle(runtime + "/bundle", node_, agent_scenario_, codex_scenario);
  auto gateway = Compose("codex", CodexDescriptor());
  ASSERT_TRUE(gateway->Started()) << gateway->Failure();
  const testing::LeasedRuntime runtime_api(gateway->Origin(), "codex");
  EXPECT_TRUE(runtime_api.Connected()) << runtime_api.leased;
  const std::string& leased = runtime_api.leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  auto read = [&](const std::string& path) { return runtime_api.Get(path); };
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
    EXPECT_FALSE(ImportTheOneListed(runtime_api, "Fix the build").token.empty());
  }
}

// An archived Codex thread offers only a history continuation: the composed daemon lists it on
// the catalogue's second page (the archived threads after the live ones), imports it with no
// retained handle, reports the import ready, and the continued session's first turn opens a
// fresh native session whose prompt carries the frozen history once; its second turn does not.
TEST_F(ServeCodexReadsTest, AnArchivedCodexThreadContinuesFromItsFrozenHistory) {
  if (acp::BuildCodexNativeVersion().empty()) {
    GTEST_SKIP() << "this build reviews no native Codex version";
  }
  const std::string record = tmp_.Join("agent-record.jsonl");
  std::ofstream(agent_scenario_)
      << R"({"record":")" << record << R"(",)" << kCodexConfig << R"(,"methods":{)"
      << R"("session/vantorel_mcp_preflight":{"byServer":{}},"session/new":{"echoReceipts":true},)"
      << R"("session/prompt":{"result":{"stopReason":"end_turn"}}}})";
  const std::string codex_scenario = tmp_.Join("codex-scenario.json");
  const std::string thread =
      R"({"id":"th-9","cwd":")" + root_ +
      R"(","name":"Old parser work","createdAt":1700000000,"updatedAt":1700000050})";
  const std::string turns =
      R"([{"id":"turn-1","status":"completed","items":[{"type":"userMessage","content":[{"type":"text","text":"port the lexer"}]},{"type":"agentMessage","text":"the lexer is ported"}]}])";
  // The live threads (none), then the archived ones.
  acp::testing::WriteText(
      codex_scenario, R"({"answers":{"thread/list":[{"result":{"data":[],"nextCursor":null}},)"
                      R"({"result":{"data":[)" +
                          thread +
                          R"(],"nextCursor":null}}],)"
                          R"("thread/read":[{"result":{"thread":)" +
                          thread + R"(}}],"thread/turns/list":[{"result":{"data":)" + turns +
                          R"(,"nextCursor":null}}],"skills/list":[{"result":{"data":[{"cwd":")" +
                          root_ + R"(","skills":[]}]}}]}})");
  const std::string runtime = tmp_.Join("rt");
  WriteCodexBundle(runtime + "/bundle", node_, agent_scenario_, codex_scenario);
  auto gateway = Compose("codex", CodexDescriptor());
  ASSERT_TRUE(gateway->Started()) << gateway->Failure();
  const testing::LeasedRuntime runtime_api(gateway->Origin(), "codex");
  ASSERT_TRUE(runtime_api.Connected()) << runtime_api.leased;

  const std::string live = runtime_api.Get("/v2/native-sessions?limit=5");
  ASSERT_TRUE(live.starts_with("200 ")) << live;
  EXPECT_EQ(Member(Body(live), {"sessions"}), "[]");
  const std::string cursor = Member(Body(live), {"next_cursor"});
  ASSERT_TRUE(cursor.starts_with("native_")) << live;
  const std::string archived = runtime_api.Get("/v2/native-sessions?limit=5&cursor=" + cursor);
  ASSERT_TRUE(archived.starts_with("200 ")) << archived;
  const canonical::Value page = Body(archived);
  const canonical::Value* listed = page.IsObject() ? page.AsObject().Find("sessions") : nullptr;
  ASSERT_TRUE(listed != nullptr && listed->IsArray() && listed->AsArray().size() == 1) << archived;
  const canonical::Value& only = listed->AsArray()[0];
  EXPECT_EQ(Member(only, {"status"}), "archived");
  EXPECT_EQ(Member(only, {"resume_available"}), "false");
  EXPECT_EQ(Member(only, {"continuation_modes"}), R"(["history_continuation"])");
  const std::string token = Member(only, {"selection_token"});

  // Without a mode the import is a native resume, which this thread does not offer.
  const std::string resumed =
      runtime_api.Post("/v2/native-session-import",
                       R"({"selection_token":")" + token + R"(","idempotency_key":"import-0"})");
  EXPECT_TRUE(resumed.starts_with("503 ")) << resumed;
  const canonical::Value answer = ImportReady(runtime_api, token, "history_continuation");
  EXPECT_EQ(Member(answer, {"context_available"}), "true");
  EXPECT_EQ(Member(answer, {"session", "pending", "reason_code"}), "history_session_import");
  const std::string session = Member(answer, {"session_id"});
  ASSERT_FALSE(session.empty());

  const std::string path = "/v2/sessions/" + session + "/turns";
  const std::string first = runtime_api.Post(
      path, R"({"input":"carry on","idempotency_key":"t-1","expected_generation":1})");
  ASSERT_TRUE(first.starts_with("200 ")) << first;
  const std::string second = runtime_api.Post(
      path, R"({"input":"and then?","idempotency_key":"t-2","expected_generation":)" +
                Member(Body(first), {"session", "generation"}) + "}");
  ASSERT_TRUE(second.starts_with("200 ")) << second;
  // A fresh native session, never the archived thread resumed.
  EXPECT_TRUE(testing::ReceivedParams(record, "session/resume").empty());
  const std::vector<canonical::Value> prompts = testing::ReceivedParams(record, "session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  auto history_blocks = [](const canonical::Value& prompt) {
    int n = 0;
    const canonical::Value* blocks = prompt.IsObject() ? prompt.AsObject().Find("prompt") : nullptr;
    if (blocks == nullptr || !blocks->IsArray()) return -1;
    for (const canonical::Value& b : blocks->AsArray()) {
      if (Member(b, {"text"})
              .starts_with("User-selected attachment: Imported native session history\n"))
        ++n;
    }
    return n;
  };
  EXPECT_EQ(history_blocks(prompts[0]), 1) << Member(prompts[0], {"prompt"});
  EXPECT_EQ(history_blocks(prompts[1]), 0) << Member(prompts[1], {"prompt"});
  // The frozen history holds the archived thread's texts.
  EXPECT_NE(Member(prompts[0], {"prompt"}).find("the lexer is ported"), std::string::npos);
}

// A Codex parent whose own thread spawned two children, through the composed daemon's gateway as
// the dashboard page calls it: after a turn on the parent, the task list shows both children
// (read from the parent's thread in the fake Codex app server) under "native_task_" ids with
// their threads, and a child's thread route gives the child's turns as events, oldest first,
// leaving out a turn without text; "limit=50" changes nothing. The other child's turns exceed
// what one answer carries: the newest are kept and the history is marked truncated.
TEST_F(ServeCodexReadsTest, ACodexChildOfTheParentThreadIsListedAndItsThreadRead) {
  if (acp::BuildCodexNativeVersion().empty()) {
    GTEST_SKIP() << "this build reviews no native Codex version";
  }
  std::ofstream(agent_scenario_) << R"({"record":")" << tmp_.Join("agent-record.jsonl")
                                 << R"(","methods":{"session/new":{"echoReceipts":true},
      "session/vantorel_mcp_preflight":{"byServer":{}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}},"config":{"configOptions":[
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":"m0",
      "options":[{"value":"m0","name":"M"}]},
      {"id":"reasoning_effort","name":"Effort","category":"thought_level","type":"select",
      "currentValue":"low","options":[{"value":"low","name":"Low"}]}]}})";
  // The parent is the agent's session "s-1"; its thread spawned th-review and th-write.
  auto thread = [&](const std::string& id, const std::string& turns) {
    return R"({"thread/read":[{"result":{"thread":{"id":")" + id + R"(","cwd":")" + root_ +
           R"(","name":"T","createdAt":1700000000,"updatedAt":1700000050,)"
           R"("historyMode":"legacy","turns":)" +
           turns + "}}}]}";
  };
  // An agent message, of no phase when phase is empty.
  auto message = [](const std::string& phase, const std::string& text) {
    const std::string of = phase.empty() ? "" : R"("phase":")" + phase + R"(",)";
    return R"({"type":"agentMessage",)" + of + R"("text":")" + text + R"("})";
  };
  std::string spawned;
  for (const char* child : {"th-review", "th-write"}) {
    if (!spawned.empty()) spawned += ",";
    spawned += R"({"type":"collabAgentToolCall","tool":"spawnAgent","senderThreadId":"s-1",)"
               R"("status":"completed","receiverThreadIds":[")" +
               std::string(child) +
               R"("],"model":"gpt-5","reasoningEffort":"high"},)"
               R"({"type":"subAgentActivity","agentThreadId":")" +
               child + R"(","kind":"started","agentPath":"workers/)" +
               std::string(child).substr(3) + R"("})";
  }
  const std::string parent_turns =
      R"([{"id":"pt-1","status":"completed","items":[)" + spawned + "]}]";
  const std::string review_turns = R"([{"id":"ct-1","status":"completed","items":[)" +
                                   message("final_answer", "Found two issues.") +
                                   R"(]},{"id":"ct-2","status":"completed","items":[]},)"
                                   R"({"id":"ct-3","status":"inProgress","items":[)" +
                                   message("commentary", "Looking at the lexer") + "," +
                                   message("final_answer", "The lexer is fine.") + "]}]";
  // Twelve turns of three 8,000-byte messages each: more than one answer holds.
  std::string write_turns = "[";
  for (int t = 0; t < 12; ++t) {
    if (t > 0) write_turns += ",";
    write_turns += R"({"id":"wt-)" + std::to_string(t) + R"(","status":"completed","items":[)";
    for (int m = 0; m < 3; ++m)
      write_turns += (m > 0 ? "," : "") + message("", std::string(8000, 'a' + t));
    write_turns += "]}";
  }
  write_turns += "]";
  const std::string codex_scenario = tmp_.Join("codex-scenario.json");
  acp::testing::WriteText(
      codex_scenario, R"({"answers":{"skills/list":[{"result":{"data":[{"cwd":")" + root_ +
                          R"(","skills":[]}]}}]},"threads":{"s-1":)" + thread("s-1", parent_turns) +
                          R"(,"th-review":)" + thread("th-review", review_turns) +
                          R"(,"th-write":)" + thread("th-write", write_turns) + "}}");
  const std::string runtime = tmp_.Join("rt");
  WriteCodexBundle(runtime + "/bundle", node_, agent_scenario_, codex_scenario);
  auto gateway =
      Compose("codex", {"codex", "codex-acp", "@agentclientprotocol/codex-acp", "1.13.1",
                        "node_modules/@agentclientprotocol/codex-acp/dist/index.js",
                        std::string(64, '5'), "codex-acp-launch-v1", "codex-agent-auth-v1",
                        "codex_subagent_activity_v1", "codex-acp-1.13.1-addendum-v1"});
  ASSERT_TRUE(gateway->Started()) << gateway->Failure();
  const testing::LeasedRuntime runtime_api(gateway->Origin(), "codex");
  ASSERT_TRUE(runtime_api.Connected()) << runtime_api.leased;
  const std::string session = testing::NewBridgeSession(gateway->Origin(), "codex-children-1");
  ASSERT_FALSE(session.empty());
  const std::string base = "/v2/sessions/" + session;
  const std::string turn = runtime_api.Post(
      base + "/turns",
      R"({"input":"Review the parser.","idempotency_key":"parent-1","expected_generation":0})");
  ASSERT_TRUE(turn.starts_with("200 ")) << turn;
  ASSERT_NE(turn.find(R"("status":"completed")"), std::string::npos) << turn;

  const std::string listed = runtime_api.Get(base + "/native-subagent-tasks");
  ASSERT_TRUE(listed.starts_with("200 ")) << listed;
  auto tasks = platform::oracle::RunPython(
      "import json,sys\n"
      "d=json.loads(sys.argv[1])\n"
      "print(d['schema_version'], d['read_state'])\n"
      "for t in d['tasks']:\n"
      "  print(t['id'], t['name'], t['host_id'], t['status'], t['reported_lifecycle'],\n"
      "        t['thread_available'], t['live'], t.get('model_id'), t.get('effort'))",
      {*canonical::Encode(Body(listed))});
  ASSERT_TRUE(tasks) << listed;
  std::istringstream lines(*tasks);
  std::string head;
  std::getline(lines, head);
  EXPECT_EQ(head, "1 ready") << listed;
  std::map<std::string, std::string> ids;  // by name
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, name, rest;
    fields >> id >> name;
    std::getline(fields, rest);
    EXPECT_TRUE(RE2::FullMatch(id, "native_task_[0-9a-f]{64}")) << line;
    EXPECT_EQ(rest, " codex unknown started True False gpt-5 high") << line;
    ids[name] = id;
  }
  ASSERT_EQ(ids.size(), 2u) << listed;
  ASSERT_TRUE(ids.contains("review") && ids.contains("write")) << listed;

  // The reviewer's thread: its turns with text, oldest first; the same with "limit=50".
  const std::string review = base + "/native-subagent-tasks/" + ids["review"] + "/thread";
  const std::string read = runtime_api.Get(review);
  ASSERT_TRUE(read.starts_with("200 ")) << read;
  const std::string limited = runtime_api.Get(review + "?limit=50");
  ASSERT_TRUE(limited.starts_with("200 ")) << limited;
  EXPECT_EQ(canonical::Encode(Body(limited)).value(), canonical::Encode(Body(read)).value());
  auto events = platform::oracle::RunPython(
      "import hashlib,json,sys\n"
      "d=json.loads(sys.argv[1])\n"
      "t=d['task']\n"
      "print(d['parent_session_id']==sys.argv[2], t['id'], t['display_name'], "
      "t['source_host_id'],\n"
      "      d.get('history_truncated', False),\n"
      "      d['next_cursor'], d['parent_followups'], d['receipt']['lease_id']!='')\n"
      "for e, turn in zip(d['events'], ['ct-1', 'ct-3']):\n"
      "  want='nativechild_'+hashlib.sha256('\\0'.join([sys.argv[2], d['task']['id'], turn])"
      ".encode()).hexdigest()\n"
      "  print(e['id']==want, e['status'], e['reported_native_status'], "
      "repr(e['assistant_text']),\n"
      "        [(m['phase'], m['text'], m['truncated']) for m in e['public_messages']],\n"
      "        e['text_truncated'], e['activities'], e['terminal_status'], e['created_at_ms'])\n"
      "print(len(d['events']))",
      {*canonical::Encode(Body(read)), session});
  ASSERT_TRUE(events) << read;
  EXPECT_EQ(*events,
            "True " + ids["review"] +
                " review codex False None [] True\n"
                "True unknown completed 'Found two issues.' [('final', 'Found two issues.', "
                "False)] False [] None 0\n"
                "True unknown in_progress 'Looking at the lexer\\n\\nThe lexer is fine.' "
                "[('commentary', 'Looking at the lexer', False), ('final', 'The lexer is "
                "fine.', False)] False [] None 0\n"
                "2\n")
      << read;

  // The writer's thread: the newest turns within the answer's bound, the history truncated.
  const std::string written =
      runtime_api.Get(base + "/native-subagent-tasks/" + ids["write"] + "/thread");
  ASSERT_TRUE(written.starts_with("200 ")) << written.substr(0, 400);
  EXPECT_LE(written.size() - 4, 245760u);  // "200 " and the answer
  // Larger than one argument may be: Python reads it from a file.
  const std::string answer = tmp_.Join("writer-thread.json");
  acp::testing::WriteText(answer, written.substr(4));
  auto kept = platform::oracle::RunPython(
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "print(d.get('history_truncated', False), len(d['events']) < 12,\n"
      "      ''.join(e['assistant_text'][0] for e in d['events']))",
      {answer});
  ASSERT_TRUE(kept) << written.substr(0, 2000);
  std::istringstream got(*kept);
  std::string truncated, fewer, firsts;
  got >> truncated >> fewer >> firsts;
  EXPECT_EQ(truncated, "True");
  EXPECT_EQ(fewer, "True");
  // The newest turns, in thread order, ending with the newest.
  EXPECT_FALSE(firsts.empty());
  EXPECT_EQ(firsts, std::string("abcdefghijkl").substr(12 - firsts.size()));
}

// The composed daemon over a runtime root holding a Claude runtime descriptor and its pinned
// bundle (its entry the scripted ACP agent, its Claude agent SDK the fake of the test peers)
// lists the SDK's sessions, imports one to resume it natively (the mode a Claude session offers)
// and reports the import ready.
TEST_F(ServeCodexReadsTest, TheComposedDaemonImportsAClaudeSessionThroughTheGateway) {
  const std::string agent_scenario = agent_scenario_;
  const std::string record = tmp_.Join("agent-record.jsonl");
  std::ofstream(agent_scenario)
      << R"({"record":")" << record
      << R"(","methods":{"session/new":{"echoReceipts":true},"session/resume":{"echoReceipts":true},
      "session/prompt":{"result":{"stopReason":"end_turn"}}},"config":{"configOptions":[
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":"m0",
      "options":[{"value":"m0","name":"M"}]},
      {"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"dontAsk",
      "options":[{"value":"dontAsk","name":"Don't ask"}]}]}})";
  const std::string entry = testing::ScriptedAgentEntry(agent_scenario);
  // Claude Code's own sessions, as the fake SDK gives them: one of this workspace.
  const std::string sdk_scenario =
      R"({"sessions":[{"sessionId":"claude-1","cwd":")" + root_ +
      R"(","customTitle":"Port the parser","gitBranch":"main","createdAt":1700000000000,"lastModified":1700000050000}],
      "messages":{"claude-1":[{"type":"user","uuid":"u1","session_id":"claude-1","message":{"content":"port the parser"}},
      {"type":"assistant","uuid":"a1","session_id":"claude-1","message":{"model":"claude-x","content":"ported"}}]}})";
  const std::string runtime = tmp_.Join("rt");
  acp::testing::WriteClaudeBundle(runtime + "/bundle", entry, "0.3.232", "", 22, sdk_scenario);
  auto gateway =
      Compose("claude", {"claude_code", "claude-agent-acp", "@agentclientprotocol/claude-agent-acp",
                         "0.70.0", std::string(acp::testing::kClaudeEntry), std::string(64, '7'),
                         "claude-dontask-ultracode-workflow-v1", "claude-agent-auth-v1",
                         "claude_agent_task_v1", "claude-acp-0.70.0-addendum-v1"});
  ASSERT_TRUE(gateway->Started()) << gateway->Failure();
  const testing::LeasedRuntime runtime_api(gateway->Origin(), "claude_code");
  ASSERT_TRUE(runtime_api.Connected()) << runtime_api.leased;
  const Imported imported = ImportTheOneListed(runtime_api, "Port the parser");
  ASSERT_FALSE(imported.token.empty());
  // A history continuation is not what a Claude session offers: the other mode is unavailable.
  const std::string other = runtime_api.Post(
      "/v2/native-session-import",
      R"({"selection_token":")" + imported.token +
          R"(","idempotency_key":"import-2","continuation_mode":"history_continuation"})");
  EXPECT_TRUE(other.starts_with("503 ")) << other;
  EXPECT_EQ(Member(Body(other), {"code"}), "runtime_unavailable") << other;

  // The imported session's first turn resumes Claude Code's own session through the retained
  // handle, and its prompt carries no frozen history: the native session holds it.
  const std::string turns = "/v2/sessions/" + imported.session_id + "/turns";
  const std::string first = runtime_api.Post(
      turns, R"({"input":"carry on","idempotency_key":"t-1","expected_generation":1})");
  ASSERT_TRUE(first.starts_with("200 ")) << first;
  const std::vector<canonical::Value> resumed = testing::ReceivedParams(record, "session/resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(Member(resumed[0], {"sessionId"}), "claude-1");
  const std::vector<canonical::Value> prompts = testing::ReceivedParams(record, "session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(Member(prompts[0], {"sessionId"}), "claude-1");
  EXPECT_EQ(Member(prompts[0], {"prompt"}).find("Imported native session history"),
            std::string::npos)
      << Member(prompts[0], {"prompt"});
}

// The memory of a live turn, from end to end, in the daemon as composed under -desktop-browser
// over a Codex bundle whose adapter this test build reviews for memory origins: the agent
// reports its native origin when the prompt starts and holds the turn; the official MCP SDK
// client starts `darovidiz mcp` from the stdio descriptor the turn's session/new carried and
// calls "vantorel_remember" with that origin in its _meta; the turn's progress, read over the
// gateway as the dashboard page reads it, shows the memory write as "memory-activity-1"
// completed with the count accepted.
TEST_F(ServeCodexReadsTest, AMemoryWriteOfTheLiveTurnShowsInItsProgress) {
  if (acp::BuildCodexNativeVersion().empty() ||
      acp::MemoryOriginArtifacts() != std::vector<std::string>{std::string(64, '5')}) {
    GTEST_SKIP() << "this build reviews no Codex bundle for memory origins";
  }
  const std::string record = tmp_.Join("agent-record.jsonl");
  const std::string gate = tmp_.Join("gate");
  std::ofstream(agent_scenario_)
      << R"({"record":")" << record << R"(",)" << kCodexConfig
      << R"(,"methods":{"initialize":{"result":{)"
      << R"("protocolVersion":1,"agentCapabilities":{"loadSession":false},"agentInfo":{)"
      << R"("name":"scripted-agent","version":"1.0.0"},"authMethods":[],"_meta":{)"
      << R"("vantorelMemoryOrigin":{"schemaVersion":1,"transport":"vantorel-codex-memory-origin-v1"}}}},)"
      << R"("session/vantorel_mcp_preflight":{"byServer":{}},"session/new":{"echoReceipts":true},)"
      << R"("session/prompt":{"actions":[{"memoryOrigin":{"nativeThreadId":"th-1",)"
      << R"("nativeTurnId":"tu-1"}},{"awaitFile":")" << gate << R"("}],)"
      << R"("result":{"stopReason":"end_turn"}}}})";
  const std::string codex_scenario = tmp_.Join("codex-scenario.json");
  // The app server the connection reads Codex's skills from: none here.
  acp::testing::WriteText(codex_scenario,
                          R"({"answers":{"skills/list":[{"result":{"data":[{"cwd":")" + root_ +
                              R"(","skills":[]}]}}]}})");
  const std::string runtime = tmp_.Join("rt");
  WriteCodexBundle(runtime + "/bundle", node_, agent_scenario_, codex_scenario);
  const std::string descriptor = runtime + "/codex.json";
  const std::string digest = testing::WriteBundleDescriptor(descriptor, runtime, CodexDescriptor());
  Config config = testing::WithDescriptor(ConfigFor(root_), tmp_.Join("node"), node_, runtime,
                                          descriptor, digest);
  config.desktop_browser = true;
  testing::ComposedGateway gateway(getenv_, config);
  ASSERT_TRUE(gateway.Started()) << gateway.Failure();
  const testing::LeasedRuntime runtime_api(gateway.Origin(), "codex");
  ASSERT_TRUE(runtime_api.Connected()) << runtime_api.leased;

  // A session with its root goal, whose memory the agent writes.
  Composed* daemon = gateway.Daemon();
  sessionhost::host::Host* h = daemon->SessionHost();
  ASSERT_NE(h, nullptr);
  core::CommandMeta meta;
  meta.workspace = h->options().workspace;
  meta.actor = h->options().actor;
  meta.idempotency_key = "make-session";
  auto made =
      daemon->Core()->CreateSession(core::CallContext(), meta, core::CreateSessionCommand{});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string session = made->value.session.session.session_id;
  core::CreateGoalCommand goal;
  goal.title = "Ship the parser";
  goal.description = "Make the parser fast";
  goal.status = "active";
  domain::CompletionCriterion criterion;
  criterion.criterion_id = "c-1";
  criterion.description = "benchmarks pass";
  criterion.updated_at = *platform::time::ParseRFC3339("2026-01-02T03:04:05Z");
  goal.criteria = {criterion};
  core::CommandMeta goal_meta = meta;
  goal_meta.idempotency_key = "make-goal";
  goal_meta.session_id = session;
  auto rooted = daemon->Core()->CreateGoal(core::CallContext(), goal_meta, goal);
  ASSERT_TRUE(rooted) << rooted.error().Message();
  const std::string goal_id = rooted->value.goal_id;

  sessionhost::host::SubmitResult done;
  std::thread turn([&] {
    sessionhost::host::TurnRequest r;
    r.idempotency_key = "m-1";
    r.input = "Remember the release day";
    done = h->Submit(platform::sync::Background(), "codex", session, r, false);
  });
  struct Ending {
    std::thread& turn;
    std::string gate;
    ~Ending() {
      std::ofstream(gate) << "go";
      turn.join();
    }
  } ending{turn, gate};
  const std::string key = sessionhost::host::CanonicalTurnID(session, "m-1");
  bool bound = false;
  for (int i = 0; i < 6000 && !bound; ++i) {
    auto origin = h->LiveTurnMemoryOrigin(key);
    bound = origin && origin->ready;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(bound) << "the agent's origin was never bound";

  // The stdio server the turn's session/new handed the agent (the newest session/new: the
  // connection's probe opened one before it). The descriptor names the program that composed the
  // daemon, here this test: the daemon's own executable stands in for it.
  const std::optional<canonical::Value> server = testing::NewestSessionServer(record, "vantorel");
  ASSERT_TRUE(server) << "no vantorel server in session/new";
  auto out = testing::RunMCPClient(
      node_, *server, tmp_.Join("steps.json"),
      R"([{"op":"call","name":"vantorel_remember","arguments":{"request":{"goal_id":")" + goal_id +
          R"(","text":"The release ships on Friday."}},"meta":{"threadId":"th-1",)"
          R"("callId":"call-1","x-codex-turn-metadata":{"turn_id":"tu-1"}}}])",
      true, DAROVIDIZ_EXECUTABLE);
  ASSERT_TRUE(out) << "the MCP SDK client failed";
  EXPECT_EQ(out->find("\"isError\":true"), std::string::npos) << *out;

  const std::string progress = runtime_api.Get("/v2/sessions/" + session + "/turns/m-1");
  ASSERT_TRUE(progress.starts_with("200 ")) << progress;
  auto activities = platform::oracle::RunPython(
      "import json,sys\n"
      "d=json.loads(sys.argv[1])\n"
      "for a in d['progress']['execution']['activities']:\n"
      "  m=a['memory']\n"
      "  print(a['id'], a['status'], a['title'], m['operation'], m['outcome'],\n"
      "        m.get('accepted_count'))",
      {*canonical::Encode(Body(progress))});
  ASSERT_TRUE(activities) << progress;
  EXPECT_EQ(*activities, "memory-activity-1 completed Vantorel memory write accepted 1\n")
      << progress;
}

}  // namespace
}  // namespace darovidiz::cmd
