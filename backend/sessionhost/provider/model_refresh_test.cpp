// A connected host's catalog read again, and a session's runtime commands, against the scripted
// agent through the real supervisor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/provider_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::provider {
namespace {

const char* kOneModel =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
         "options":[{"value":"m1","name":"M1"}]}])";
const char* kTwoModels =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
         "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}])";

std::string Init(int protocol) {
  return R"({"protocolVersion":)" + std::to_string(protocol) +
         R"(,"agentCapabilities":{"sessionCapabilities":{"close":{}}}})";
}

std::string NewSession(const std::string& rows) {
  return R"({"sessionId":"s-1","configOptions":)" + rows + "}";
}

class ModelRefresh : public acp::SupervisorTest {
 protected:
  // A dynamic route whose agent answers successive session/new calls from results.
  void Start(
      const std::string& init, const std::vector<std::string>& results,
      std::function<void(ACPRouteConfig&)> edit = [](ACPRouteConfig&) {},
      const std::string& host = "opencode") {
    std::string list;
    for (const std::string& r : results) list += (list.empty() ? "" : ",") + r;
    ACPRouteConfig config;
    config.route =
        RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + init + R"(},"session/close":)" +
                     close_ + R"(,"session/new":{"results":[)" + list + "]}}}"));
    config.route.identity = acp::TestIdentity(host);
    config.dynamic_discovery = true;
    config.basic_acp_only = true;
    edit(config);
    // Made after the edit, which may set the supervisor's options.
    auto sup = acp::Supervisor::New(options_);
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    resolver_ = std::make_unique<testing::ScriptedResolver>(config);
    auto p = ACPProvider::NewDynamic(supervisor_.get(), {host}, resolver_.get());
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    config_ = config;
  }
  void TearDown() override {
    if (provider_) (void)provider_->Close(sync::Background());
  }
  std::vector<std::string> Models(const host::Capability& cap) {
    std::vector<std::string> out;
    for (const auto& m : cap.models) out.push_back(m.id);
    return out;
  }
  std::string Code(const errors::Error& e) {
    if (const ACPProviderFailure* f = AsACPProviderFailure(e)) return f->FailureCode();
    if (const Fault* f = AsFault(e)) return f->code;
    return "";
  }

  testutil::TempDir dir_;
  std::string close_ = R"({"result":{}})";  // the agent's session/close entry
  acp::SupervisorOptions options_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<testing::ScriptedResolver> resolver_;
  std::unique_ptr<ACPProvider> provider_;
  ACPRouteConfig config_;
  sync::Context ctx_ = sync::Background();
};

TEST_F(ModelRefresh, ACatalogRefreshReadsTheLiveRuntimeAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(Init(1), {NewSession(kOneModel), NewSession(kTwoModels)}));
  auto connected = provider_->Capabilities(ctx_, "opencode");
  ASSERT_TRUE(connected) << connected.error().Message();
  EXPECT_EQ(Models(*connected), std::vector<std::string>{"m1"});
  auto fresh = provider_->RefreshModelCatalog(ctx_, "opencode");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->host_id, "opencode");
  EXPECT_TRUE(fresh->authenticated);
  EXPECT_TRUE(fresh->basic_acp_only);
  EXPECT_FALSE(fresh->supports_claude_explicit_model);
  EXPECT_EQ(Models(*fresh), (std::vector<std::string>{"m1", "m2"}));
  // One agent, no restart; the basic route sends no framework offer.
  EXPECT_EQ(RequestParams("initialize").size(), 1u);
  for (const canonical::Value& p : RequestParams("session/new")) {
    const canonical::Value* meta = p.AsObject().Find("_meta");
    EXPECT_TRUE(meta == nullptr ||
                meta->AsObject().Find("vantorelFrameworkInstructions") == nullptr)
        << canonical::Encode(p).value_or("");
  }
  // A model refresh runs on a probe session: this agent answers the selection without rows,
  // which proves nothing.
  auto probe = provider_->RefreshModelCapability(ctx_, "opencode", "m2");
  ASSERT_FALSE(probe);
  EXPECT_EQ(Code(probe.error()), "acp_capability_unavailable") << probe.error().Message();
  EXPECT_EQ(RequestParams("session/new").size(), 3u);
  EXPECT_EQ(RequestParams("session/close").size(), 3u);
}

TEST_F(ModelRefresh, AModelRefreshProvesThatModelsEfforts) {
  // Sessions of their own whose effort row follows the selected model.
  const std::string effort_m1 =
      R"({"id":"effort","name":"Effort","type":"select","currentValue":"low",
          "options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]})";
  const std::string effort_m2 =
      R"({"id":"effort","name":"Effort","type":"select","currentValue":"max",
          "options":[{"value":"max","name":"Max"}]})";
  ACPRouteConfig config;
  config.route =
      RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(1) +
                   R"(}},"sessionConfig":{"configOptions":[)" +
                   std::string(kTwoModels).substr(1, strlen(kTwoModels) - 2) + "," + effort_m1 +
                   R"(],"byModel":{"m1":[)" + effort_m1 + R"(],"m2":[)" + effort_m2 + "]}}}"));
  config.route.identity = acp::TestIdentity("opencode");
  config.dynamic_discovery = true;
  config.basic_acp_only = true;
  supervisor_ = std::move(acp::Supervisor::New(options_).value());
  resolver_ = std::make_unique<testing::ScriptedResolver>(config);
  provider_ =
      std::move(ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, resolver_.get()).value());
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  auto probe = provider_->RefreshModelCapability(ctx_, "opencode", "m2");
  ASSERT_TRUE(probe) << probe.error().Message();
  std::optional<host::ModelCapability> m2;
  for (const auto& m : probe->models) {
    if (m.id == "m2") m2 = m;
  }
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->efforts, std::vector<std::string>{"max"});
  EXPECT_EQ(m2->default_effort, "max");
  // One agent: the probe session was opened and closed on it.
  EXPECT_EQ(RequestParams("initialize").size(), 1u);
  EXPECT_EQ(RequestParams("session/close").size(), 2u);
}

TEST_F(ModelRefresh, RefusedBeforeAnySupervisorCall) {
  struct Case {
    const char* name;
    std::string host;
    bool dynamic;
    std::string provider;
    std::string model;  // empty: a catalog refresh
  };
  const Case cases[] = {
      {"grok_build", "grok_build", true, "grok", ""},
      {"a route without dynamic discovery", "opencode", false, "opencode", ""},
      {"a model refresh of codex", "codex", true, "codex", "m1"},
      {"a model refresh of claude_code", "claude_code", true, "claude", "m1"},
      {"a model id with a space", "opencode", true, "opencode", "m 1"},
      {"a model id of 161 characters", "opencode", true, "opencode", std::string(161, 'm')},
      {"a model refresh without dynamic discovery", "qwen_code", false, "qwen", "m1"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Start(
        Init(1), {NewSession(kOneModel)},
        [&](ACPRouteConfig& config) {
          config.dynamic_discovery = c.dynamic;
          config.route.provider = c.provider;
          config.route.launch.provider = c.provider;
          if (c.provider == "grok" || c.provider == "qwen")
            config.route.launch.executable_sha256 = std::string(64, 'a');
        },
        c.host));
    auto got = c.model.empty() ? provider_->RefreshModelCatalog(ctx_, c.host)
                               : provider_->RefreshModelCapability(ctx_, c.host, c.model);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Code(got.error()), "model_catalog_refresh_unsupported")
        << c.name << ": " << got.error().Message();
    const Fault* fault = AsFault(got.error());
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_EQ(fault->status, 409);
    EXPECT_EQ(fault->detail,
              "This harness cannot refresh its model catalog while preserving the current "
              "runtime.");
    EXPECT_TRUE(Received().empty()) << c.name;
    provider_.reset();
  }
}

TEST_F(ModelRefresh, AnUnusableFreshCatalog) {
  // The agent now answers protocol 2: connected through the supervisor alone, the refresh finds
  // no protocol 1.
  ASSERT_NO_FATAL_FAILURE(Start(Init(2), {NewSession(kOneModel), NewSession(kTwoModels)}));
  ASSERT_TRUE(supervisor_->DiscoverCapability(ctx_, config_.route, {}));
  auto v2 = provider_->RefreshModelCatalog(ctx_, "opencode");
  ASSERT_FALSE(v2);
  EXPECT_EQ(Code(v2.error()), "acp_capability_unavailable") << v2.error().Message();
  EXPECT_NE(v2.error().Message().find("ACP fresh model catalog is unavailable"), std::string::npos)
      << v2.error().Message();

  // A fresh catalog without models.
  const char* no_models =
      R"([{"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",
           "options":[{"value":"ask","name":"Ask"}]}])";
  ASSERT_NO_FATAL_FAILURE(Start(Init(1), {NewSession(kOneModel), NewSession(no_models)}));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  auto empty = provider_->RefreshModelCatalog(ctx_, "opencode");
  ASSERT_FALSE(empty);
  EXPECT_EQ(Code(empty.error()), "acp_capability_unavailable") << empty.error().Message();

  // Models the runtime lists but the catalog cannot show: a launch whose models need a reported
  // effort, and none is reported (connected through the supervisor alone).
  ASSERT_NO_FATAL_FAILURE(
      Start(Init(1), {NewSession(kOneModel), NewSession(kTwoModels)},
            [](ACPRouteConfig& config) { config.route.launch.provider = "codex"; }));
  ASSERT_TRUE(supervisor_->DiscoverCapability(ctx_, config_.route, {}));
  auto unshown = provider_->RefreshModelCatalog(ctx_, "opencode");
  ASSERT_FALSE(unshown);
  EXPECT_EQ(Code(unshown.error()), "acp_capability_unavailable") << unshown.error().Message();
  EXPECT_NE(unshown.error().Message().find("ACP fresh model catalog is unavailable"),
            std::string::npos)
      << unshown.error().Message();

  // On a link bridge route, a runtime that now advertises a system-prompt append (connected
  // through the supervisor alone) fails before its catalog is read.
  ASSERT_NO_FATAL_FAILURE(
      Start(R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"close":{},)"
            R"("systemPrompt":{}}}})",
            {NewSession(kOneModel), NewSession(kTwoModels)},
            [](ACPRouteConfig& config) { config.vantorel_link = true; }));
  ASSERT_TRUE(supervisor_->DiscoverCapability(ctx_, config_.route, {}));
  auto link = provider_->RefreshModelCatalog(ctx_, "opencode");
  ASSERT_FALSE(link);
  EXPECT_EQ(Code(link.error()), "acp_vantorel_link_unavailable") << link.error().Message();
  EXPECT_NE(link.error().Message().find("VantorelLink native capability changed"),
            std::string::npos)
      << link.error().Message();

  // A cancelled caller gets its context's error.
  ASSERT_NO_FATAL_FAILURE(Start(Init(1), {NewSession(kOneModel), NewSession(kTwoModels)}));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  auto [cancelled, cancel] = sync::WithCancel(ctx_);
  cancel();
  auto gone = provider_->RefreshModelCatalog(cancelled, "opencode");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), sync::kErrCanceled)) << gone.error().Message();
}

// A caller whose context ends once the runtime has answered the fresh catalog (while its
// discovery session is being closed) gets its context's error, and the configuration the host
// remembered is still the one read before.
TEST_F(ModelRefresh, ACancelAfterTheRuntimeAnsweredKeepsTheRememberedOptions) {
  const char* with_mode =
      R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
           "options":[{"value":"m1","name":"M1"}]},
          {"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",
           "options":[{"value":"ask","name":"Ask"}]}])";
  // The refresh's discovery session is closed only once the gate file exists: the runtime has
  // answered the catalog by then.
  const std::string gate = dir_.Join("gate");
  close_ = R"({"actionsByCall":[[],[{"awaitFile":")" + gate + R"("}]],"result":{}})";
  ASSERT_NO_FATAL_FAILURE(Start(Init(1), {NewSession(kOneModel), NewSession(with_mode)}));
  ASSERT_TRUE(provider_->Capabilities(ctx_, "opencode"));
  ASSERT_EQ(RequestParams("session/close").size(), 1u);
  // A turn in a mode is refused while the remembered options offer no mode.
  auto turn_in_mode = [&] {
    host::ProviderRequest r;
    r.host_id = "opencode";
    r.session_id = "ses_1";
    r.turn_id = "turn-1";
    r.model = "m1";
    r.mode = "ask";
    r.prompt = "hello";
    r.on_event = [](const host::ProviderEvent&) {};
    return provider_->Submit(sync::Background(), std::move(r));
  };
  auto before = turn_in_mode();
  ASSERT_FALSE(before);
  ASSERT_TRUE(errors::Is(before.error(), kErrInvalidRequest)) << before.error().Message();

  auto [cancelled, cancel] = sync::WithCancel(ctx_);
  std::optional<Result<host::Capability>> got;
  std::thread refresh([&] { got = provider_->RefreshModelCatalog(cancelled, "opencode"); });
  for (int i = 0; i < 3000 && RequestParams("session/close").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(RequestParams("session/close").size(), 2u);
  cancel();
  std::ofstream(gate) << "";
  refresh.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(errors::Is(got->error(), sync::kErrCanceled)) << got->error().Message();
  auto after = turn_in_mode();
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), kErrInvalidRequest)) << after.error().Message();

  // A refresh that runs to its end remembers the mode row: the turn gets past its selections.
  auto fresh = provider_->RefreshModelCatalog(ctx_, "opencode");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  auto moded = turn_in_mode();
  EXPECT_TRUE(moded || !errors::Is(moded.error(), kErrInvalidRequest)) << moded.error().Message();
}

// Task lifecycle on a refresh is judged as at connect: a native Grok launch counts only as a
// release the supervisor holds as reviewed.
TEST_F(ModelRefresh, TaskLifecycleFollowsTheSupervisorsReviewedGrokLaunches) {
  struct Case {
    const char* name;
    bool listed;  // the supervisor holds the launch's digest and transport as reviewed
    bool lifecycle;
  };
  const Case cases[] = {
      {"a reviewed native launch", true, true},
      {"the same launch unreviewed", false, false},
  };
  // A Grok launch's catalog lists the models with a reasoning effort.
  const std::string rows =
      R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
           "options":[{"value":"m1","name":"M1"}]},
          {"id":"reasoning_effort","name":"Effort","category":"thought_level","type":"select",
           "currentValue":"low","options":[{"value":"low","name":"Low"}]}])";
  for (const Case& c : cases) {
    std::string digest;
    ASSERT_NO_FATAL_FAILURE(
        Start(Init(1), {NewSession(rows), NewSession(rows)}, [&](ACPRouteConfig& config) {
          acp::LaunchSpec& launch = config.route.launch;
          // The pinned executable: a small script that runs the agent's interpreter.
          const std::string script = "#!/bin/sh\nexec " + launch.argv[0] + " \"$@\"\n";
          const std::string path = dir_.Join("grok");
          std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
          std::filesystem::permissions(path, std::filesystem::perms::owner_all);
          digest = platform::crypto::SHA256Hex(script);
          launch.argv[0] = path;
          launch.provider = "grok";
          launch.executable_sha256 = digest;
          launch.profile_id = "grok:native:" + digest;
          launch.framework_prompt_transport = "grok-native-reviewed-rules";
          options_.grok_native_releases = std::vector<std::pair<std::string, std::string>>{};
          if (c.listed)
            options_.grok_native_releases->push_back({digest, "grok-native-reviewed-rules"});
        }));
    auto connected = provider_->Capabilities(ctx_, "opencode");
    ASSERT_TRUE(connected) << c.name << ": " << connected.error().Message();
    EXPECT_EQ(connected->task_lifecycle, c.lifecycle) << c.name;
    auto fresh = provider_->RefreshModelCatalog(ctx_, "opencode");
    ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().Message();
    EXPECT_EQ(fresh->task_lifecycle, c.lifecycle) << c.name;
    EXPECT_EQ(fresh->subagents, c.lifecycle) << c.name;
    provider_.reset();
    options_ = {};
  }
}

// A session's commands come from its live runtime session, only under the handle of the route
// the host would use now.
class SessionCommands : public acp::SupervisorTest {
 protected:
  void Start(const std::string& host) {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    const std::string update =
        R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
        R"("sessionUpdate":"available_commands_update","availableCommands":[)"
        R"({"name":"review","description":"Review   the change"},)"
        R"({"name":"deploy","description":"Ship it","_meta":{"bareName":"deploy","scope":"repo"}}]}}}})";
    config_.route = RouteOf(Spec(std::string(R"({"config":{"configOptions":)") + kOneModel +
                                 R"(},"methods":{"session/prompt":{"actions":[)" + update +
                                 R"(],"result":{"stopReason":"end_turn"}}}})"),
                            host == "grok_build" ? "grok" : "opencode");
    if (host == "grok_build") {
      // The pinned executable: a small script that runs the agent's interpreter.
      const std::string script = "#!/bin/sh\nexec " + config_.route.launch.argv[0] + " \"$@\"\n";
      const std::string path = dir_.Join("grok");
      std::ofstream(path, std::ios::binary) << script;
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      config_.route.launch.argv[0] = path;
      config_.route.launch.executable_sha256 = platform::crypto::SHA256Hex(script);
      config_.immutable_model = "m1";
      config_.immutable_effort = "low";
    }
    config_.route.identity = acp::TestIdentity(
        host, "1.0.0",
        host == "grok_build" ? config_.route.launch.executable_sha256 : std::string(64, 'a'));
    config_.models = {testing::TestModel("m1")};
    config_.authenticated = true;
    config_.basic_acp_only = true;
    auto p = ACPProvider::New(supervisor_.get(), {{host, config_}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
  }
  void TearDown() override {
    if (provider_) (void)provider_->Close(sync::Background());
  }
  std::string Turn(const std::string& host) {
    host::ProviderRequest r;
    r.host_id = host;
    r.session_id = "ses_1";
    r.turn_id = "turn-1";
    r.model = "m1";
    if (host == "grok_build") r.effort = "low";
    r.prompt = "hello";
    r.on_event = [](const host::ProviderEvent&) {};
    auto out = provider_->Submit(sync::Background(), std::move(r));
    EXPECT_TRUE(out) << out.error().Message();
    return out ? out->provider_handle : "";
  }
  testutil::TempDir dir_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  ACPRouteConfig config_;
  std::unique_ptr<ACPProvider> provider_;
  sync::Context ctx_ = sync::Background();
};

TEST_F(SessionCommands, TheLiveSessionsCommandsUnderItsOwnRoute) {
  ASSERT_NO_FATAL_FAILURE(Start("opencode"));
  // A host as a whole has none, connected or not.
  for (const std::string& host : SupportedHosts()) {
    auto none = provider_->ListRuntimeCommands(ctx_, host);
    ASSERT_TRUE(none) << host;
    EXPECT_TRUE(none->empty()) << host;
  }
  const std::string handle = Turn("opencode");
  ASSERT_FALSE(handle.empty());
  auto listed =
      provider_->ListSessionRuntimeCommands(ctx_, "opencode", "ses_1", handle, "m1", "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(domain::TaggedJSON((*listed)[0]).value_or(""),
            R"({"id":"review","label":"review","description":"Review the change",)"
            R"("provenance":"runtime","native_invocation":true})");
  // Outside grok_build the skill scope is not shown.
  EXPECT_TRUE((*listed)[1].skill_scope.empty());

  // Nothing is resolved without a handle or a model.
  EXPECT_TRUE(
      provider_->ListSessionRuntimeCommands(ctx_, "opencode", "ses_1", "", "m1", "", "")->empty());
  EXPECT_TRUE(
      provider_->ListSessionRuntimeCommands(ctx_, "opencode", "ses_1", "garbage", "", "", "")
          ->empty());
  // A handle of another host, of another route, or no handle at all.
  const ACPHandle own = DecodeACPHandle(handle).value();
  ACPHandle foreign = own;
  foreign.host_id = "kilocode";
  ACPHandle moved = own;
  moved.route_digest = std::string(64, '7');
  for (const std::string& bad :
       {EncodeACPHandle(foreign).value(), EncodeACPHandle(moved).value(), std::string("acph_x")}) {
    auto refused =
        provider_->ListSessionRuntimeCommands(ctx_, "opencode", "ses_1", bad, "m1", "", "");
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrInvalidRequest)) << bad;
  }
  // A runtime session that is not the connection's live one has no commands.
  ACPHandle stale = own;
  stale.session_id = "s-gone";
  auto empty = provider_->ListSessionRuntimeCommands(ctx_, "opencode", "ses_1",
                                                     EncodeACPHandle(stale).value(), "m1", "", "");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(SessionCommands, AGrokCommandKeepsItsSkillScope) {
  ASSERT_NO_FATAL_FAILURE(Start("grok_build"));
  const std::string handle = Turn("grok_build");
  ASSERT_FALSE(handle.empty());
  auto listed =
      provider_->ListSessionRuntimeCommands(ctx_, "grok_build", "ses_1", handle, "m1", "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].skill_scope.empty());
  EXPECT_EQ(domain::TaggedJSON((*listed)[1]).value_or(""),
            R"({"id":"deploy","label":"deploy","description":"Ship it","provenance":"runtime",)"
            R"("native_invocation":true,"skill_scope":"repo"})");
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
