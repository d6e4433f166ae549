// Model catalogs of registered runtimes through serve's gateway, as the dashboard page sends
// them: a Gemini CLI package (the scripted agent laid out as its npm package, run by the packaged
// Node) whose session reports its models as a model state, selected with session/set_model; a
// Devin executable of a reviewed release whose model ids carry their context window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acp/artifacts/module_tree.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

// Source directory of the scripted agent. SetUp looks in it for the installed dependencies,
// WriteGeminiPackage copies its files into a temporary package, and the Devin test registers the
// launcher below it in place.
const std::string kAgentDir = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent";

// Each test writes a scenario for the scripted agent and a registrations file, then starts the
// daemon with Args() and takes a lease to see how the agent's models are listed. The scenario
// names record_ as the agent's log, and Received() reads from it what the agent was sent. The
// files must be complete before the daemon starts, because the registration carries digests of the
// executable and, for Gemini, of its package.
class ServeModelCatalogsTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    // The SDK directory stands for the whole dependency install. A skip in SetUp also keeps the
    // test body from running, so no test meets the paths that are set below while they are still
    // empty.
    if (!stdfs::exists(kAgentDir + "/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    record_ = dir_.Join("agent-record.jsonl");
    registrations_ = dir_.Join("generic-acp.json");
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
  }

  // The scripted agent as the Gemini CLI's npm package: its manifest, the agent with its
  // dependencies, and an entry that runs the agent on the scenario written beside it.
  void WriteGeminiPackage(const std::string& scenario) {
    const std::string root = dir_.Join("gemini-cli");
    stdfs::create_directories(root);
    // Without the recursive option only plain files directly inside node_modules would be copied,
    // and the packages in its subdirectories would be left out.
    stdfs::copy(kAgentDir + "/node_modules", root + "/node_modules",
                stdfs::copy_options::recursive);
    stdfs::copy_file(kAgentDir + "/agent.mjs", root + "/agent.mjs");
    std::ofstream(root + "/package.json")
        << R"({"name":"@google/gemini-cli","version":"1.0.0","type":"module",)"
        << R"("bin":{"gemini":"gemini.mjs"},)"
        << R"("dependencies":{"@agentclientprotocol/sdk":"2.12.1"}})";
    // The registration passes no arguments, so the entry itself appends the scenario's path to the
    // command line before it loads the agent. The import has to be dynamic: a static one would be
    // evaluated before the push. Resolving against import.meta.url finds the scenario beside the
    // entry, whatever the working directory is.
    std::ofstream(root + "/gemini.mjs")
        << "import { fileURLToPath } from \"node:url\";\n"
        << "process.argv.push(fileURLToPath(new URL(\"./scenario.json\", import.meta.url)));\n"
        << "await import(\"./agent.mjs\");\n";
    std::ofstream(root + "/scenario.json") << scenario;
    const std::string entry = root + "/gemini.mjs";
    // Written last because it hashes the entry and the module tree, which must have their final
    // contents by now. Each stream above is a temporary that is flushed and closed at the end of
    // its own statement. The executable is Node and the entry is the script it runs, so each has
    // its own digest.
    std::ofstream(registrations_)
        << R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1","registrations":[)"
        << R"({"host_id":"gemini","version":"1.0.0","executable":")" << node_
        << R"(","artifact_sha256":")" << acp::HashFile(node_).value() << R"(","entry":")" << entry
        << R"(","entry_sha256":")" << acp::HashFile(entry).value() << R"(","module_root":")" << root
        << R"(","module_tree_sha256":")" << acp::ModuleTreeDigest(root).value()
        << R"(","configured_at":1}]})";
  }

  // Passes paths only; the test writes the file at registrations_ before it starts the daemon with
  // these arguments.
  std::vector<std::string> Args() {
    return testing::GenericServeArgs(root_, node_, registrations_);
  }
  // The models of a runtime lease taken on host: (lease id, the models as listed).
  std::pair<std::string, canonical::Array> Lease(const std::string& origin,
                                                 const std::string& host) {
    std::vector<std::string> a = testing::SessionHostPageHeaders(origin, host);
    for (const char* s : {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}"}) {
      a.push_back(s);
    }
    a.push_back(origin + "/session-host-api/v1/runtime");
    const std::string leased = Curl(a);
    // EXPECT is used because ASSERT can't return from a function that has a result. After a
    // failure the caller gets an empty or short list, and its own ASSERT on the size stops the
    // test.
    EXPECT_TRUE(leased.starts_with("200 ")) << leased;
    const canonical::Value reply = Body(leased);
    if (!reply.IsObject()) return {};
    const canonical::Value* models = reply.AsObject().Find("models");
    EXPECT_TRUE(models != nullptr && models->IsArray()) << leased;
    canonical::Array listed;
    if (models != nullptr && models->IsArray()) {
      listed.assign(models->AsArray().begin(), models->AsArray().end());
    }
    return {Member(reply, {"receipt", "lease_id"}), listed};
  }
  // The params of each request of method the agent received, in order.
  std::vector<canonical::Value> Received(std::string_view method) {
    // Each record line is decoded twice: the line is an object whose "received" member is a
    // string, and that string is itself the JSON frame, as in
    // {"received":"{\"method\":\"session/prompt\",\"params\":{}}"}. Lines of another shape are
    // passed over, and so is a request without params. A missing record file gives an empty
    // result.
    std::vector<canonical::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto v = canonical::DecodeLenient(line);
      if (!v || !v->IsObject()) continue;
      const canonical::Value* r = v->AsObject().Find("received");
      if (r == nullptr || !r->IsString()) continue;
      auto frame = canonical::DecodeLenient(r->AsString());
      if (!frame || !frame->IsObject()) continue;
      const canonical::Value* m = frame->AsObject().Find("method");
      const canonical::Value* p = frame->AsObject().Find("params");
      if (m != nullptr && m->IsString() && m->AsString() == method && p != nullptr) {
        out.push_back(*p);
      }
    }
    return out;
  }
  // Returns an empty string when the value is not an object, the key is absent or its value is not
  // a string, so a comparison with an expected text fails instead of reading a wrong type.
  static std::string Text(const canonical::Value& object, const char* key) {
    const canonical::Value* v = object.IsObject() ? object.AsObject().Find(key) : nullptr;
    return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
  }

  testutil::TempDir dir_;
  std::string record_, registrations_, node_;
};

// Gemini lists its model state current first; a turn that selects another model sends
// session/set_model with exactly the session and model, then its prompt.
TEST_F(ServeModelCatalogsTest, GeminiListsItsModelStateCurrentFirstAndATurnSetsTheModel) {
  // The current model is deliberately second and one name is padded with spaces, so the listing
  // has to reorder and trim: b, a, c becomes a, b, c. The third model has no name and must still
  // be listed. The text is a bare member without outer braces, since it is spliced into the result
  // of session/new.
  const std::string state =
      R"("models":{"currentModelId":"gemini-a","availableModels":[
        {"modelId":"gemini-b","name":"  Gemini B  "},{"modelId":"gemini-a","name":"Gemini A"},
        {"modelId":"gemini-c","description":"third"}]})";
  WriteGeminiPackage(R"({"record":")" + record_ + R"(",
    "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{}}},
      "session/new":{"result":{"sessionId":"g-1",)" +
                     state + R"(}},
      "session/set_model":{"result":{}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}}})");
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  auto [lease_id, models] = Lease(origin, "gemini");
  // Guards the indexing below.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(Text(models[0], "id"), "gemini-a");
  EXPECT_EQ(Text(models[1], "id"), "gemini-b");
  EXPECT_EQ(Text(models[1], "label"), "Gemini B");
  EXPECT_EQ(Text(models[2], "id"), "gemini-c");

  const std::string created =
      Curl({"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken, "-H", "Origin: " + origin,
            "-H", "Sec-Fetch-Site: same-origin", "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
            "-H", "Idempotency-Key: gemini-session", "-H", "Content-Type: application/json", "-X",
            "POST", origin + "/continuity-api/v1/sessions", "-d",
            R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
  // This session id belongs to the bridge and goes into the turn's URL; the agent's own id for the
  // conversation is "g-1", which session/set_model must carry.
  ASSERT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
  const std::string session = Member(Body(created), {"session", "session", "session_id"});
  std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "gemini");
  for (const std::string& h : {"X-Vantorel-Runtime-Lease-Id: " + lease_id,
                               std::string("X-Vantorel-Runtime-Lease-Generation: 1")}) {
    page.push_back("-H");
    page.push_back(h);
  }
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string turns = origin + "/session-host-api/v2/sessions/" + session + "/turns";
  // The turn asks for gemini-c while the agent reports gemini-a as current, so a change of model
  // is needed. With respond-async the answer is 202 and the outcome is read from the event stream.
  const std::string posted = with(
      {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
       R"({"input":"Say hello.","idempotency_key":"gemini-turn","expected_generation":0,)"
       R"("model_id":"gemini-c"})",
       turns});
  ASSERT_TRUE(posted.starts_with("202 ")) << posted;
  const std::string stream = testing::TurnEvents([&](int64_t after) {
    const std::string events = with(
        {"-N", "--max-time", "60", turns + "/gemini-turn/events?after=" + std::to_string(after)});
    EXPECT_TRUE(events.starts_with("200 ")) << events;
    // Drops the status and its space, "200 ", leaving the events.
    return events.substr(4);
  });
  EXPECT_NE(stream.find("completed"), std::string::npos) << stream;
  // Closing its standard input makes the daemon exit; the record is read only after it has ended.
  serve.child().Stdin().Close();
  EXPECT_EQ(serve.Wait(), 0);

  const std::vector<canonical::Value> set = Received("session/set_model");
  // back() on an empty vector would be undefined, hence the ASSERT.
  ASSERT_FALSE(set.empty());
  // Comparing the whole params makes an extra member fail too. Both sides go through the same
  // encoder, so spacing in the literal doesn't matter.
  EXPECT_EQ(canonical::Encode(set.back()).value(),
            canonical::Encode(
                canonical::DecodeLenient(R"({"sessionId":"g-1","modelId":"gemini-c"})").value())
                .value());
  EXPECT_FALSE(Received("session/prompt").empty());
}

// A Devin model id ending in "-1000m" is listed with a window of 1,000,000,000 tokens; "-0m" is
// marked invalid and shows none, "-5k" is left as it is.
TEST_F(ServeModelCatalogsTest, DevinModelIdsCarryTheirContextWindow) {
  const std::string launcher = kAgentDir + "/devin/devin";
  // The same digest serves the lookup among the reviewed artifacts and the registration, and the
  // version in both is "1.0.0".
  const std::string digest = acp::HashFile(launcher).value();
  const auto& reviewed = acp::ReviewedDevinArtifacts();
  if (std::find(reviewed.begin(), reviewed.end(), std::pair{digest, std::string("1.0.0")}) ==
      reviewed.end()) {
    GTEST_SKIP() << "this build reviews no Devin launcher (scripts/test.sh names it)";
  }
  // Here the models come from a config option of category "model", not from a model state as with
  // Gemini.
  std::ofstream(home_ + "/devin-scenario.json") << R"({"record":")" << record_ << R"(",
    "config":{"configOptions":[{"id":"model","name":"model","category":"model","type":"select",
      "currentValue":"swe-1000m","options":[{"value":"swe-1000m","name":"SWE"},
        {"value":"swe-0m","name":"Zero"},{"value":"swe-5k","name":"Kilo"}]}]},
    "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{}}},
      "_cognition.ai/rules/list":{"rulesFromDirectories":{}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}}})";
  std::ofstream(registrations_)
      << R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1","registrations":[)"
      << R"({"host_id":"devin","version":"1.0.0","executable":")" << launcher
      << R"(","artifact_sha256":")" << digest << R"(","configured_at":1}]})";
  Daemon serve(Args(), home_);
  auto [lease_id, models] = Lease(serve.Origin(), "devin");
  ASSERT_EQ(models.size(), 3u);
  // Tells a missing member ("absent") from one that is present but null ("null").
  auto window = [](const canonical::Value& m) -> std::string {
    const canonical::Value* v = m.AsObject().Find("context_window_tokens");
    return v == nullptr ? "absent" : canonical::Encode(*v).value();
  };
  EXPECT_EQ(Text(models[0], "id"), "swe-1000m");
  // 1000 times 1,000,000 tokens.
  EXPECT_EQ(window(models[0]), "1000000000");
  EXPECT_EQ(Text(models[1], "id"), "swe-0m");
  // An absent member, null and zero all count as showing no window.
  EXPECT_TRUE(window(models[1]) == "absent" || window(models[1]) == "null" ||
              window(models[1]) == "0")
      << window(models[1]);
  // Only the id is compared for this model.
  EXPECT_EQ(Text(models[2], "id"), "swe-5k");
  serve.child().Stdin().Close();
  EXPECT_EQ(serve.Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
