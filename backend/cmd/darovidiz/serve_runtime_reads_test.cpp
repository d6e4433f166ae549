// The runtime and session reads through serve's gateway, as the dashboard page sends them, on a
// registered generic runtime (the scripted ACP agent): the model catalog refreshed on the live
// runtime under the lease, and the reads of the runtime's diagnostics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

class ServeRuntimeReadsTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    if (!stdfs::exists(DAROVIDIZ_SOURCE_DIR
                       "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    record_ = tmp_.Join("agent-record.jsonl");
    scenario_ = tmp_.Join("agent-scenario.json");
    registrations_ = tmp_.Join("generic-acp.json");
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
    // Discovery at connect lists one model, the next discovery (the refresh) two.
    const std::string one =
        R"({"sessionId":"d-1","configOptions":[{"id":"model","name":"Model","category":"model",
          "type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]})";
    const std::string two =
        R"({"sessionId":"d-2","configOptions":[{"id":"model","name":"Model","category":"model",
          "type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"},
          {"value":"m2","name":"M2"}]}]})";
    // A probe session's selection of m2 is acknowledged with the whole table, m2 current with
    // its own efforts.
    const std::string selected =
        R"({"configOptions":[{"id":"model","name":"Model","category":"model","type":"select",
          "currentValue":"m2","options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]},
          {"id":"effort","name":"Effort","type":"select","currentValue":"max",
          "options":[{"value":"max","name":"Max"},{"value":"xhigh","name":"Extra high"}]}]})";
    // During a turn the runtime reports other efforts for its session: nothing proves that the
    // efforts seen before still hold.
    const std::string update =
        R"({"notify":{"method":"session/update","params":{"sessionId":"d-2","update":{
          "sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model",
          "category":"model","type":"select","currentValue":"m2","options":[
          {"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]},{"id":"effort","name":"Effort",
          "type":"select","currentValue":"max","options":[{"value":"max","name":"Max"},
          {"value":"low","name":"Low"}]}]}}}})";
    std::ofstream(scenario_) << R"({"record":")" << record_ << R"(",
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"close":{}}}}},
        "session/close":{"result":{}},
        "session/prompt":{"actions":[)"
                             << update << R"(],"result":{"stopReason":"end_turn"}},
        "session/set_config_option":{"result":)"
                             << selected << R"(},
        "session/new":{"results":[)"
                             << one << "," << two << R"(]}}})";
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }
  std::vector<std::string> Args() {
    return testing::GenericServeArgs(root_, node_, registrations_);
  }
  // How many requests of the method the agent received: the received lines of its record, each
  // kept as a JSON string.
  int Requests(const std::string& method) {
    std::ifstream in(record_);
    int n = 0;
    const std::string needle = R"(\"method\":\")" + method + R"(\")";
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  // How many times the agent was asked for a session (each discovery opens one).
  int SessionNews() { return Requests("session/new"); }

  // A Core session made through the dashboard's bridge; its id.
  std::string CoreSession(const std::string& origin, const std::string& key) {
    const std::string created =
        Curl({"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken, "-H", "Origin: " + origin,
              "-H", "Sec-Fetch-Site: same-origin", "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
              "-H", "Idempotency-Key: " + key, "-H", "Content-Type: application/json", "-X", "POST",
              origin + "/continuity-api/v1/sessions", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
    EXPECT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
    return Member(Body(created), {"session", "session", "session_id"});
  }

  // The efforts of a model of a runtime reply ("models" of the reply): its "efforts", or "absent"
  // when the reply lists the model without them, "unlisted" when it does not list the model.
  static std::string Efforts(const std::string& reply, const std::string& model) {
    const canonical::Value body = Body(reply);
    const canonical::Value* models = body.IsObject() ? body.AsObject().Find("models") : nullptr;
    if (models == nullptr || !models->IsArray()) return "unlisted";
    for (const canonical::Value& m : models->AsArray()) {
      if (Member(m, {"id"}) != model) continue;
      const canonical::Value* efforts = m.AsObject().Find("efforts");
      return efforts == nullptr ? "absent" : canonical::Encode(*efforts).value();
    }
    return "unlisted";
  }

  std::string record_, scenario_, registrations_, node_;
};

// The dashboard connects, refreshes the model catalog on the live runtime (the second discovery's
// two models, the lease renewed under its id and generation), and a malformed model id or a
// missing generation is refused before the runtime is asked.
TEST_F(ServeRuntimeReadsTest, AModelCatalogRefreshThroughTheGateway) {
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  ASSERT_FALSE(lease_id.empty()) << leased;
  const int discoveries = SessionNews();
  const std::vector<std::string> lease = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
  auto refresh = [&](const std::vector<std::string>& headers, const std::string& body) {
    std::vector<std::string> a = headers;
    for (const std::string& s : {std::string("-X"), std::string("POST"), std::string("-H"),
                                 std::string("Content-Type: application/json"), std::string("-d"),
                                 body, api + "/v1/runtime/models/refresh"})
      a.push_back(s);
    return with(a);
  };
  EXPECT_TRUE(refresh({}, "{}").starts_with("409 ")) << "a refresh without a lease";
  const std::string null_model = refresh(lease, R"({"model_id":null})");
  EXPECT_TRUE(null_model.starts_with("400 ")) << null_model;
  const std::string long_model = refresh(lease, R"({"model_id":")" + std::string(161, 'm') + "\"}");
  EXPECT_TRUE(long_model.starts_with("400 ")) << long_model;
  EXPECT_EQ(SessionNews(), discoveries);

  const std::string refreshed = refresh(lease, "{}");
  ASSERT_TRUE(refreshed.starts_with("200 ")) << refreshed;
  const canonical::Value reply = Body(refreshed);
  EXPECT_EQ(Member(reply, {"receipt", "lease_id"}), lease_id);
  EXPECT_EQ(Member(reply, {"receipt", "generation"}), "1");
  const canonical::Value* models = reply.AsObject().Find("models");
  ASSERT_TRUE(models != nullptr && models->IsArray()) << refreshed;
  EXPECT_EQ(models->AsArray().size(), 2u) << refreshed;
  EXPECT_EQ(SessionNews(), discoveries + 1);
  // The diagnostics show the refresh as the lease's second observation, matching the catalog the
  // host now holds.
  const std::string session = CoreSession(origin, "serve-runtime-reads-1");
  ASSERT_FALSE(session.empty());
  std::vector<std::string> diag = lease;
  diag.push_back(api + "/v2/sessions/" + session + "/runtime-diagnostics");
  const std::string diagnostics = with(diag);
  ASSERT_TRUE(diagnostics.starts_with("200 ")) << diagnostics;
  const canonical::Value d = Body(diagnostics);
  EXPECT_EQ(Member(d, {"catalog", "revision"}), "2") << diagnostics;
  EXPECT_EQ(Member(d, {"catalog", "source"}), "explicit_native_refresh") << diagnostics;
  EXPECT_EQ(Member(d, {"catalog", "model_count"}), "2") << diagnostics;
  EXPECT_EQ(Member(d, {"catalog_matches_cache"}), "true") << diagnostics;
  const std::string unleased = with({api + "/v2/sessions/" + session + "/runtime-diagnostics"});
  EXPECT_TRUE(unleased.starts_with("409 ")) << unleased;
  // The session's reads: its catalog (under the lease) and runtime record answer; usage has no
  // public projection service in this build; a forced switch is never offered.
  const std::string base = api + "/v2/sessions/" + session;
  std::vector<std::string> catalog_read = lease;
  catalog_read.push_back(base + "/catalog");
  const std::string catalog = with(catalog_read);
  ASSERT_TRUE(catalog.starts_with("200 ")) << catalog;
  EXPECT_EQ(Member(Body(catalog), {"connections"}), "[]") << catalog;
  EXPECT_EQ(Member(Body(catalog), {"receipt", "lease_id"}), lease_id) << catalog;
  EXPECT_TRUE(with({base + "/catalog"}).starts_with("409 ")) << "a catalog read without a lease";
  const std::string record = with({base + "/runtime"});
  ASSERT_TRUE(record.starts_with("200 ")) << record;
  EXPECT_EQ(Member(Body(record), {"id"}), session) << record;
  EXPECT_EQ(Member(Body(record), {"generation"}), "0") << record;
  EXPECT_EQ(Member(Body(record), {"history"}), "[]") << record;
  // The usage of a session without settled turns: none, and no reconciliation counts.
  const std::string usage = with({base + "/usage"});
  ASSERT_TRUE(usage.starts_with("200 ")) << usage;
  EXPECT_EQ(Member(Body(usage), {"schema_version"}), "1") << usage;
  EXPECT_EQ(Member(Body(usage), {"usage"}), "null") << usage;
  EXPECT_EQ(Member(Body(usage), {"reconciliation", "status_counts"}), "[]") << usage;
  EXPECT_EQ(Member(Body(usage), {"reconciliation", "usage_counts"}), "[]") << usage;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const std::string forced = with({"-X", method, base + "/harness-switches/t-1/force"});
    EXPECT_TRUE(forced.starts_with("409 ")) << method << " " << forced;
    EXPECT_NE(forced.find("force_not_supported"), std::string::npos) << forced;
  }
  const std::string attestation = with({api + "/v1/runtime/attestation"});
  EXPECT_TRUE(attestation.starts_with("404 ")) << attestation;
  // One model's controls are proved again on a probe session of their own: opened, m2 selected
  // and acknowledged, closed.
  const int closes = Requests("session/close");
  const int news = SessionNews();
  const std::string one_model = refresh(lease, R"({"model_id":"m2"})");
  ASSERT_TRUE(one_model.starts_with("200 ")) << one_model;
  EXPECT_EQ(Efforts(one_model, "m2"), R"(["max","xhigh"])") << one_model;
  EXPECT_EQ(Requests("session/new"), news + 1);
  EXPECT_EQ(Requests("session/set_config_option"), 1);
  EXPECT_EQ(Requests("session/close"), closes + 1);
  // Asked again, the proof answers: the runtime is not asked.
  const std::string again = refresh(lease, R"({"model_id":"m2"})");
  ASSERT_TRUE(again.starts_with("200 ")) << again;
  EXPECT_EQ(Efforts(again, "m2"), R"(["max","xhigh"])") << again;
  EXPECT_EQ(Requests("session/new"), news + 1);
  // While nothing moved, a connect shows them too.
  const std::string connected =
      with({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", api + "/v1/runtime"});
  ASSERT_TRUE(connected.starts_with("200 ")) << connected;
  EXPECT_EQ(Efforts(connected, "m2"), R"(["max","xhigh"])") << connected;
}

// Once a session of the runtime reports other per-model rows than were proved, the efforts
// proved before are withheld: the connect reply no longer shows them.
TEST_F(ServeRuntimeReadsTest, AnUnprovingUpdateWithholdsTheProvedEfforts) {
  // Every session has rows of its own that follow its model: m1 offers low and high, m2 max and
  // xhigh, m3 none. While the probe of m3 waits for its selection's answer, the runtime reports
  // other rows for that session (s-3, after the discovery's and m2's probe sessions).
  auto effort = [](const std::string& current, const std::string& a, const std::string& b) {
    return R"({"id":"effort","name":"Effort","type":"select","currentValue":")" + current +
           R"(","options":[{"value":")" + a + R"(","name":")" + a + R"("},{"value":")" + b +
           R"(","name":")" + b + R"("}]})";
  };
  const std::string model =
      R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
        "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"},
        {"value":"m3","name":"M3"}]})";
  std::ofstream(scenario_) << R"({"record":")" << record_ << R"(",
    "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"close":{}}}}}},
    "configCalls":[{},{"actions":[{"notify":{"method":"session/update","params":{
        "sessionId":"s-3","update":{"sessionUpdate":"config_option_update","configOptions":[)"
                           << model << "," << effort("low", "low", "medium") << R"(]}}}}]}],
    "sessionConfig":{"configOptions":[)"
                           << model << "," << effort("low", "low", "high")
                           << R"(],"byModel":{"m1":[)" << effort("low", "low", "high")
                           << R"(],"m2":[)" << effort("max", "max", "xhigh") << R"(],"m3":[]}}})";
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  const std::string api = origin + "/session-host-api";
  std::vector<std::string> lease;
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.begin(), lease.begin(), lease.end());
    a.insert(a.begin(), page.begin(), page.end());
    return Curl(a);
  };
  // Connects and takes the lease the reply grants.
  auto connect = [&] {
    lease.clear();
    const std::string reply = with(
        {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", api + "/v1/runtime"});
    lease = {
        "-H", "X-Vantorel-Runtime-Lease-Id: " + Member(Body(reply), {"receipt", "lease_id"}), "-H",
        "X-Vantorel-Runtime-Lease-Generation: " + Member(Body(reply), {"receipt", "generation"})};
    return reply;
  };
  auto probe = [&](const std::string& model_id) {
    return with({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                 R"({"model_id":")" + model_id + R"("})", api + "/v1/runtime/models/refresh"});
  };
  const std::string first = connect();
  ASSERT_TRUE(first.starts_with("200 ")) << first;
  EXPECT_EQ(Efforts(first, "m2"), "[]") << first;
  const std::string probed = probe("m2");
  ASSERT_TRUE(probed.starts_with("200 ")) << probed;
  ASSERT_EQ(Efforts(probed, "m2"), R"(["max","xhigh"])") << probed;
  // Until something moves, a connect shows them.
  const std::string shown = connect();
  ASSERT_TRUE(shown.starts_with("200 ")) << shown;
  ASSERT_EQ(Efforts(shown, "m2"), R"(["max","xhigh"])") << shown;

  // The probe of m3 proves nothing: its session reported rows of another model meanwhile.
  const std::string unproved = probe("m3");
  EXPECT_FALSE(unproved.starts_with("200 ")) << unproved;
  EXPECT_EQ(Requests("session/close"), 3);
  const std::string after = connect();
  ASSERT_TRUE(after.starts_with("200 ")) << after;
  EXPECT_EQ(Efforts(after, "m2"), "[]") << after;
}

// A project skill in the trusted workspace root: connect lists it beside the runtime's own, the
// skill route answers it by its digest (computed here by sha256sum) and refuses another digest,
// and the session catalog shows it too.
TEST_F(ServeRuntimeReadsTest, AProjectSkillThroughTheGateway) {
  const std::string file = root_ + "/.agents/skills/review/SKILL.md";
  stdfs::create_directories(stdfs::path(file).parent_path());
  const std::string content =
      "---\nname: 'Code review'\ndescription: Reviews a diff.\n---\nLook.\n";
  std::ofstream(file, std::ios::binary) << content;
  stdfs::create_directories(root_ + "/.agents/skills/Upper");
  std::ofstream(root_ + "/.agents/skills/Upper/SKILL.md") << "Left out.";
  auto sum = platform::oracle::RunCommand({"sha256sum", file});
  ASSERT_TRUE(sum);
  const std::string sha = sum->substr(0, 64);

  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const canonical::Value up = Body(leased);
  const canonical::Value* skills = up.AsObject().Find("skills");
  ASSERT_TRUE(skills != nullptr && skills->IsArray()) << leased;
  ASSERT_EQ(skills->AsArray().size(), 1u) << leased;
  const auto entry = skills->AsArray()[0].AsObject();
  EXPECT_EQ(entry.Find("id")->AsString(), "review");
  EXPECT_EQ(entry.Find("label")->AsString(), "Code review");
  EXPECT_EQ(entry.Find("description")->AsString(), "Reviews a diff.");
  EXPECT_EQ(entry.Find("provenance")->AsString(), "project");
  EXPECT_EQ(entry.Find("content_sha256")->AsString(), sha);

  const std::string lease_id = Member(up, {"receipt", "lease_id"});
  const std::vector<std::string> lease = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
  std::vector<std::string> read = lease;
  read.push_back(api + "/v1/runtime/skills/review?sha256=" + sha);
  const std::string skill = with(read);
  ASSERT_TRUE(skill.starts_with("200 ")) << skill;
  EXPECT_EQ(Member(Body(skill), {"skill", "content"}), content);
  EXPECT_EQ(Member(Body(skill), {"receipt", "lease_id"}), lease_id);
  std::vector<std::string> other = lease;
  other.push_back(api + "/v1/runtime/skills/review?sha256=" + std::string(64, '0'));
  EXPECT_TRUE(with(other).starts_with("404 "));
  EXPECT_TRUE(with({api + "/v1/runtime/skills/review?sha256=" + sha}).starts_with("409 "))
      << "a skill read without the lease";

  const std::string session = CoreSession(origin, "serve-runtime-reads-skill");
  ASSERT_FALSE(session.empty());
  std::vector<std::string> catalog_read = lease;
  catalog_read.push_back(api + "/v2/sessions/" + session + "/catalog");
  const std::string catalog = with(catalog_read);
  ASSERT_TRUE(catalog.starts_with("200 ")) << catalog;
  EXPECT_NE(catalog.find(R"("id":"review")"), std::string::npos) << catalog;
  // The public projector answers the agent policy and the (empty) child tasks.
  const std::string policy = with({api + "/v2/sessions/" + session + "/agent-policy"});
  ASSERT_TRUE(policy.starts_with("200 ")) << policy;
  EXPECT_NE(Member(Body(policy), {"policy"}), "") << policy;
  EXPECT_EQ(Member(Body(policy), {"rsi_execution_capability", "owner_unlock_active"}), "false")
      << policy;
  const std::string tasks = with({api + "/v2/sessions/" + session + "/child-tasks"});
  ASSERT_TRUE(tasks.starts_with("200 ")) << tasks;
  EXPECT_EQ(Body(tasks).AsObject().size(), 3u) << tasks;
  EXPECT_EQ(Member(Body(tasks), {"configured"}), "true") << tasks;
  EXPECT_EQ(Member(Body(tasks), {"tasks"}), "[]") << tasks;
}

}  // namespace
}  // namespace darovidiz::cmd
