// Framework transports negotiated for basic routes: the capability key, the observation table,
// the adjusted route, and the negotiation against the scripted agent through the supervisor.
#include "sessionhost/provider/standard_framework.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

// A basic route whose adapter family is one of the two that have a capability key. Tests edit a
// fresh copy each time, so no edit leaks into another case.
ACPRouteConfig GenericConfig() {
  ACPRouteConfig c = testing::TestConfig("opencode", "opencode");
  c.route.launch.profile_id = "generic-acp:opencode:1.0.0:" + std::string(64, 'a');
  c.route.identity->adapter_family = "generic-acp-v1";
  c.basic_acp_only = true;
  c.authenticated = true;
  return c;
}

// Model and effort appear twice, in the arguments and in the immutable session configuration,
// because the key has to ignore both places. The cases below edit arguments by index: 3 is the
// model value, 4 is stdio, 5 the effort flag and 6 its value.
ACPRouteConfig GrokConfig() {
  ACPRouteConfig c = testing::TestConfig("grok_build", "grok");
  c.route.launch.argv = {"/opt/grok/bin/grok", "agent", "--model", "grok-4", "stdio",
                         "--reasoning-effort", "high"};
  c.route.identity->adapter_family = "grok-build-native-acp";
  c.route.identity->immutable_session_config.Set("model", "grok-4");
  c.route.identity->immutable_session_config.Set("effort", "high");
  c.basic_acp_only = true;
  return c;
}

// Builds the part of an initialize answer that the observation reads; the booleans are append,
// stdio and additional directories, in that order.
acp::Capability Cap(int protocol, bool append, bool stdio, bool dirs = false) {
  acp::Capability cap;
  cap.protocol_version = protocol;
  cap.supports_system_prompt_append = append;
  cap.supports_mcp_stdio = stdio;
  cap.supports_additional_directories = dirs;
  return cap;
}

// The supervisor has default options. The provider works on a raw pointer to it, so supervisor_ is
// declared first: members are destroyed in reverse order and the provider goes before what it
// points to.
class StandardFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor_ = std::move(acp::Supervisor::New({}).value());
    provider_ =
        std::move(ACPProvider::New(supervisor_.get(), {{"opencode", GenericConfig()}}).value());
  }
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
};

// Each case edits a fresh route and compares its key with that of the unedited one, so both
// directions are covered: what must not change the key, and what must.
TEST(StandardFrameworkKeyTest, WhatTheKeyCoversAndWhatItIgnores) {
  const std::string generic = StandardFrameworkCapabilityKey(GenericConfig());
  const std::string grok = StandardFrameworkCapabilityKey(GrokConfig());
  ASSERT_EQ(generic.size(), 64u);
  ASSERT_EQ(grok.size(), 64u);
  struct Case {
    const char* name;
    std::function<ACPRouteConfig()> config;
    bool same;  // the key equals the unchanged route's
  };
  // The edit is captured by value because the returned factory runs after this call has ended.
  auto generic_with = [](std::function<void(ACPRouteConfig&)> edit) {
    return [edit] {
      ACPRouteConfig c = GenericConfig();
      edit(c);
      return c;
    };
  };
  auto grok_with = [](std::function<void(ACPRouteConfig&)> edit) {
    return [edit] {
      ACPRouteConfig c = GrokConfig();
      edit(c);
      return c;
    };
  };
  const std::vector<Case> generic_cases = {
      {"another MCP authority",
       generic_with([](auto& c) { c.route.identity->mcp_authority_digest = std::string(64, '9'); }),
       true},
      {"a negotiated transport written", generic_with([](auto& c) {
         // The transport is set in both places the negotiation writes it. The key skips the
         // session entry and clears the launch field, so neither may show.
         c.route.identity->immutable_session_config.Set("framework_transport",
                                                        "acp-v1-system-prompt-append-ack-v1");
         c.route.launch.framework_prompt_transport = "acp-v1-system-prompt-append-ack-v1";
       }),
       true},
      {"another artifact", generic_with([](auto& c) {
         // Only the MCP authority digest is neutralised; other identity digests still separate
         // routes.
         c.route.identity->adapter_artifact_digest = std::string(64, '7');
       }),
       false},
      {"one extra argument", generic_with([](auto& c) { c.route.launch.argv.push_back("--x"); }),
       false},
      {"an environment entry",
       generic_with([](auto& c) { c.route.launch.env = std::vector<std::string>{"A=1"}; }), false},
      {"model entry of a generic route",
       generic_with([](auto& c) { c.route.identity->immutable_session_config.Set("model", "m"); }),
       false},
  };
  for (const Case& c : generic_cases) {
    EXPECT_EQ(StandardFrameworkCapabilityKey(c.config()) == generic, c.same) << c.name;
  }
  // The argument list is compared after neutralising. Cutting it to five entries leaves everything
  // up to stdio, which is also what remains of the full list once the effort pair is dropped, so
  // the keys agree.
  const std::vector<Case> grok_cases = {
      {"another model value", grok_with([](auto& c) { c.route.launch.argv[3] = "grok-5"; }), true},
      {"another effort value", grok_with([](auto& c) { c.route.launch.argv[6] = "low"; }), true},
      {"effort flag dropped", grok_with([](auto& c) { c.route.launch.argv.resize(5); }), true},
      {"immutable model and effort", grok_with([](auto& c) {
         c.route.identity->immutable_session_config.Set("model", "grok-5");
         c.route.identity->immutable_session_config.Set("effort", "low");
       }),
       true},
      {"another argument", grok_with([](auto& c) { c.route.launch.argv[4] = "pipe"; }), false},
      {"model flag last", grok_with([](auto& c) {
         // Nothing follows the flag, so no placeholder is put in and the arguments differ from the
         // neutral form of the full launch.
         c.route.launch.argv = {"/opt/grok/bin/grok", "agent", "--model"};
       }),
       false},
  };
  for (const Case& c : grok_cases) {
    EXPECT_EQ(StandardFrameworkCapabilityKey(c.config()) == grok, c.same) << c.name;
  }
  // An adapter family outside the accepted two and a missing identity both give the empty key,
  // which stands for a route that cannot be observed.
  ACPRouteConfig other = GenericConfig();
  other.route.identity->adapter_family = "adapter";
  EXPECT_EQ(StandardFrameworkCapabilityKey(other), "");
  other.route.identity.reset();
  EXPECT_EQ(StandardFrameworkCapabilityKey(other), "");
}

// Runs one observation and one lookup per row and checks the whole effect on the route: untouched,
// switched to the appended prompt, or scoped for link mode.
TEST_F(StandardFrameworkTest, ObservationTable) {
  enum class Want { kBasic, kStandard, kLink };
  struct Case {
    const char* name;
    acp::Capability cap;
    std::function<void(ACPRouteConfig&)> edit;
    Want want;
  };
  const auto none = [](ACPRouteConfig&) {};
  // A runtime with stdio MCP servers and no append makes a link route once link-mode turns run.
  const Want link = acp::kSubmitRunsLinkMode ? Want::kLink : Want::kBasic;
  // Most rows change one input from the plain case, so a failing name points at the condition
  // behind it. Append alone is not enough, for example: without stdio MCP servers the route stays
  // basic.
  const std::vector<Case> cases = {
      {"append and stdio", Cap(1, true, true), none, Want::kStandard},
      {"stdio without append", Cap(1, false, true), none, link},
      {"stdio without append, empty MCP lists omitted", Cap(1, false, true),
       [](ACPRouteConfig& c) { c.route.launch.omit_empty_mcp_servers = true; }, Want::kBasic},
      {"append without stdio", Cap(1, true, false), none, Want::kBasic},
      {"protocol 2", Cap(2, true, true), none, Want::kBasic},
      {"another adapter family", Cap(1, true, true),
       [](ACPRouteConfig& c) { c.route.identity->adapter_family = "adapter"; }, Want::kBasic},
      // No Devin artifact is reviewed here: the rules transport is never negotiated.
      {"additional directories without append", Cap(1, false, true, true), none, link},
  };
  for (const Case& c : cases) {
    ACPRouteConfig config = GenericConfig();
    c.edit(config);
    // The rows share one provider and one host, so what the previous row recorded is dropped
    // first.
    provider_->ForgetStandardFramework("opencode");
    provider_->ObserveStandardFramework(config, c.cap);
    const ACPRouteConfig out = provider_->StandardFrameworkConfig(config);
    switch (c.want) {
      case Want::kBasic:
        EXPECT_TRUE(out.basic_acp_only) << c.name;
        EXPECT_FALSE(out.vantorel_link) << c.name;
        // A basic outcome means the route came back as it went in, so launch and identity digest
        // are compared as well as the flags.
        EXPECT_EQ(out.route.launch, config.route.launch) << c.name;
        EXPECT_EQ(out.route.identity->Digest().value(), config.route.identity->Digest().value())
            << c.name;
        break;
      case Want::kStandard: {
        EXPECT_FALSE(out.basic_acp_only) << c.name;
        EXPECT_FALSE(out.vantorel_link) << c.name;
        EXPECT_EQ(out.route.launch.framework_prompt_transport, acp::kStandardAppendTransport);
        const canonical::Value* t =
            out.route.identity->immutable_session_config.Find("framework_transport");
        // This check is fatal because the next one dereferences the pointer.
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->AsString(), acp::kStandardAppendTransport);
        // The appended prompt needs no process scoping, so the profile id stays as it was, unlike
        // in the link case.
        EXPECT_EQ(out.route.launch.profile_id, config.route.launch.profile_id);
        // The given configuration is not changed.
        EXPECT_TRUE(config.route.launch.framework_prompt_transport.empty());
        break;
      }
      case Want::kLink:
        EXPECT_TRUE(out.basic_acp_only) << c.name;
        EXPECT_TRUE(out.vantorel_link) << c.name;
        // The prefix shows that the route was scoped to a process of its own for link mode.
        EXPECT_TRUE(out.route.launch.profile_id.starts_with("vantorel-link:")) << c.name;
        EXPECT_TRUE(out.route.launch.framework_prompt_transport.empty()) << c.name;
        // The link route keeps its key: observing it again keeps link mode.
        provider_->ObserveStandardFramework(out, c.cap);
        // The lookup uses the original basic configuration, so it succeeds only if the scoped
        // route was recorded under the same key.
        EXPECT_TRUE(provider_->StandardFrameworkConfig(config).vantorel_link) << c.name;
        break;
    }
  }
}

// Follows one host through a series of observations. A host has at most one key per map, so the
// latest observation decides, while a lookup for another shape misses without removing the entry.
TEST_F(StandardFrameworkTest, EntriesFollowTheLatestObservationAndTheRouteShape) {
  const ACPRouteConfig config = GenericConfig();
  provider_->ObserveStandardFramework(config, Cap(1, true, true));
  const ACPRouteConfig negotiated = provider_->StandardFrameworkConfig(config);
  ASSERT_FALSE(negotiated.basic_acp_only);
  // A negotiated route is observed again under the same key.
  provider_->ObserveStandardFramework(negotiated, Cap(1, true, true));
  // Had the negotiated route hashed differently, the second observation would have replaced the
  // key and this lookup would return a basic route.
  EXPECT_FALSE(provider_->StandardFrameworkConfig(config).basic_acp_only);
  // Negotiated routes are not adjusted twice.
  EXPECT_EQ(provider_->StandardFrameworkConfig(negotiated).route.launch, negotiated.route.launch);

  ACPRouteConfig moved = config;
  // Same host, different runtime artifact: the host's entry is found but its key does not match.
  moved.route.identity->provider_runtime_artifact_digest = std::string(64, 'b');
  EXPECT_TRUE(provider_->StandardFrameworkConfig(moved).basic_acp_only);
  // The entry stays for the shape it was recorded for.
  EXPECT_FALSE(provider_->StandardFrameworkConfig(config).basic_acp_only);

  // The route is no longer basic, but its negotiated transport still lets it be observed, so a
  // runtime that now answers with protocol 2 withdraws the entry.
  provider_->ObserveStandardFramework(negotiated, Cap(2, true, true));
  EXPECT_TRUE(provider_->StandardFrameworkConfig(config).basic_acp_only);

  provider_->ObserveStandardFramework(config, Cap(1, false, true));
  // This confirms the starting state for the next step; where link mode is not run, it expects no
  // link.
  ASSERT_EQ(provider_->StandardFrameworkConfig(config).vantorel_link, acp::kSubmitRunsLinkMode);
  // Protocol 2 clears the link entry as it clears the standard one.
  provider_->ObserveStandardFramework(config, Cap(2, false, true));
  const ACPRouteConfig after_two = provider_->StandardFrameworkConfig(config);
  EXPECT_TRUE(after_two.basic_acp_only);
  EXPECT_FALSE(after_two.vantorel_link);
  // Comparing the launch shows that no link scoping is left behind once the entry is gone.
  EXPECT_EQ(after_two.route.launch, config.route.launch);

  // The entry is recorded again so that forgetting the host has something to remove.
  provider_->ObserveStandardFramework(config, Cap(1, false, true));
  ASSERT_EQ(provider_->StandardFrameworkConfig(config).vantorel_link, acp::kSubmitRunsLinkMode);
  provider_->ForgetStandardFramework("opencode");
  const ACPRouteConfig forgotten = provider_->StandardFrameworkConfig(config);
  EXPECT_TRUE(forgotten.basic_acp_only);
  EXPECT_FALSE(forgotten.vantorel_link);

  // A route that is neither basic nor negotiated is never observed.
  ACPRouteConfig pinned = config;
  // With basic off and no transport set, the route meets neither condition for being observed. The
  // lookup below uses the basic configuration, which would reveal an entry if one had been made.
  pinned.basic_acp_only = false;
  provider_->ObserveStandardFramework(pinned, Cap(1, true, true));
  EXPECT_TRUE(provider_->StandardFrameworkConfig(config).basic_acp_only);
}

// Covers two refusals: no supervisor at all, and a supervisor with default options.
TEST(FrameworkRulesConfiguredTest, NeedsARootAndItsAuthority) {
  EXPECT_FALSE(FrameworkRulesConfigured(nullptr));
  auto plain = acp::Supervisor::New({});
  // A failed construction has to stop the test here, since the next line reads the result.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(FrameworkRulesConfigured(plain->get()));
}

// The negotiation through the supervisor: the agent's initialize answer decides, and the route
// of the next request carries what it allowed.
class NegotiationTest : public acp::SupervisorTest {
 protected:
  // Builds a fresh supervisor and provider around an agent that answers initialize with the given
  // JSON. A provider from an earlier call must be gone by then, because it points to the
  // supervisor being replaced.
  void Start(const std::string& initialize) {
    // The answer is spliced in as the result: {"protocolVersion":2} gives
    // {"methods":{"initialize":{"result":{"protocolVersion":2}}}}.
    const std::string scenario = R"({"methods":{"initialize":{"result":)" + initialize + R"(}}})";
    supervisor_ = std::move(acp::Supervisor::New({}).value());
    ACPRouteConfig config = GenericConfig();
    acp::LaunchSpec launch = Spec(scenario);
    // The scripted launch replaces the whole launch of the configuration, so the profile id and
    // provider are put back by hand.
    launch.profile_id = config.route.launch.profile_id;
    launch.provider = "opencode";
    config.route.launch = launch;
    provider_ = std::move(ACPProvider::New(supervisor_.get(), {{"opencode", config}}).value());
  }
  void TearDown() override {
    // The test loop resets the provider after each case, so this closes one only when a fatal
    // check left the loop early.
    if (provider_) (void)provider_->Close(sync::Background());
  }
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
  sync::Context ctx_ = sync::Background();
};

// Each case goes through connect, next route, a second connect and disconnect, so the recorded
// entry is checked from its creation to its removal.
TEST_F(NegotiationTest, TheRuntimesAnswerDecidesTheNextRoute) {
  struct Case {
    const char* name;
    std::string initialize;
    bool connects;
    std::string transport;  // of the next route
    bool link;
  };
  const std::vector<Case> cases = {
      {"protocol 1 with append and stdio",
       R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{}}}})",
       true, std::string(acp::kStandardAppendTransport), false},
      {"protocol 1 without append", R"({"protocolVersion":1,"agentCapabilities":{}})", true, "",
       acp::kSubmitRunsLinkMode},
      {"protocol 2",
       R"({"protocolVersion":2,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{}}}})",
       false, "", false},
  };
  for (const Case& c : cases) {
    Start(c.initialize);
    auto cap = provider_->Capabilities(ctx_, "opencode");
    // Protocol 2 is expected to fail the connection itself, not just the negotiation.
    ASSERT_EQ(cap.has_value(), c.connects) << c.name;
    if (cap) {
      // An empty transport means the route is still basic, and that includes link mode.
      EXPECT_EQ(cap->basic_acp_only, c.transport.empty()) << c.name;
      EXPECT_EQ(cap->vantorel_link, c.link) << c.name;
    }
    // The route is requested even after a failed connection: the host must still resolve, only
    // without anything negotiated.
    auto next = provider_->Route(ctx_, "opencode", "ses_1", "", "", "", false);
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(next->route.launch.framework_prompt_transport, c.transport) << c.name;
    EXPECT_EQ(next->vantorel_link, c.link) << c.name;
    if (c.connects) {
      // The negotiated route proves its capability again on the same runtime.
      auto again = provider_->Capabilities(ctx_, "opencode");
      ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
      EXPECT_EQ(again->basic_acp_only, c.transport.empty()) << c.name;
      EXPECT_EQ(again->vantorel_link, c.link) << c.name;
    }
    // A disconnect forgets the negotiation.
    ASSERT_TRUE(provider_->DisconnectRuntime(ctx_, "opencode")) << c.name;
    // The request is the same as before the disconnect, so any difference comes from the forgotten
    // entries.
    auto after = provider_->Route(ctx_, "opencode", "ses_1", "", "", "", false);
    ASSERT_TRUE(after) << c.name;
    EXPECT_TRUE(after->basic_acp_only) << c.name;
    EXPECT_FALSE(after->vantorel_link) << c.name;
    (void)provider_->Close(ctx_);
    // The provider is destroyed before the next case replaces its supervisor, and TearDown then
    // finds nothing to close.
    provider_.reset();
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
