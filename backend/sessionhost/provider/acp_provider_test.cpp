/*
 * Exercises ACPProvider's construction, route resolution and early refusals, and
 * CompositeRouteResolver's dispatch, with scripted resolvers in place of real route sources. A
 * provider is built either from a fixed table of configs or with a resolver that is asked per
 * request, and both kinds share the fixture's supervisor. The resolvers record their calls, so
 * tests can prove that a step was not reached as well as what it returned. No case runs a prompt
 * turn to its end: the one that calls Submit is stopped at the mode check or at the route.
 */
#include "sessionhost/provider/acp_provider.h"

#include <gtest/gtest.h>

#include <tuple>

#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

using testing::TestConfig;
using testing::TestModel;

// Gives each test a fresh supervisor and a background context. Providers are built inside the
// tests, so they are destroyed before the supervisor they point to.
class ProviderTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor because ASSERT macros return from the function, which a
  // constructor does not allow.
  void SetUp() override {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
  }
  // Owned by the fixture; the providers receive the raw pointer.
  std::unique_ptr<acp::Supervisor> supervisor_;
  sync::Context ctx_ = sync::Background();
};

// Each row starts from a valid config and changes one thing, so a refusal can be tied to that
// change.
TEST_F(ProviderTest, FixedConstructionTable) {
  struct Case {
    const char* name;
    std::string host;
    // Applied to the base config just before construction; it may alter a field or replace the
    // whole route.
    std::function<void(ACPRouteConfig&)> edit;
    std::string error;  // "" accepted
  };
  // The list is captured by value, since the returned function runs later, when the argument is
  // gone.
  auto with_models = [](std::vector<host::ModelCapability> models) {
    return [models](ACPRouteConfig& c) { c.models = models; };
  };
  // Otherwise the same model as the accepted rows use, so the missing efforts alone must cause the
  // refusal; the next one lacks only its default effort.
  host::ModelCapability no_effort = TestModel("m");
  no_effort.efforts.clear();
  host::ModelCapability no_default = TestModel("m");
  no_default.default_effort.clear();
  // The rows fix both sides of each limit: an id of 160 bytes passes and 161 fails, brackets pass
  // and a space fails. A catalog with a repeated id has its own message, as has an empty one.
  const std::vector<Case> cases = {
      {"qwen only", "qwen_code",
       [](ACPRouteConfig& c) { c.route = testing::TestRoute("qwen_code", "qwen"); }, ""},
      {"host claude", "claude", [](ACPRouteConfig&) {}, "unsupported ACP host \"claude\""},
      {"model 161 bytes", "codex", with_models({TestModel(std::string(161, 'm'))}),
       "ACP model catalog is invalid"},
      {"model 160 bytes", "codex", with_models({TestModel(std::string(160, 'm'))}), ""},
      {"model with space", "codex", with_models({TestModel("gpt 5")}),
       "ACP model catalog is invalid"},
      {"model [1m]", "codex", with_models({TestModel("opus[1m]")}), ""},
      {"repeated id", "codex", with_models({TestModel("a"), TestModel("a")}),
       "ACP model catalog repeats an id"},
      {"no effort", "codex", with_models({no_effort}), "ACP model catalog is invalid"},
      {"no default effort", "codex", with_models({no_default}), "ACP model catalog is invalid"},
      {"empty catalog", "codex", with_models({}), "ACP host codex has no proved model catalog"},
      {"no identity", "codex", [](ACPRouteConfig& c) { c.route.identity.reset(); },
       "ACP host codex has no schema-v3 durable route identity"},
      {"identity of another host", "codex",
       [](ACPRouteConfig& c) { c.route = testing::TestRoute("claude_code", "claude"); },
       "ACP host and durable route identity differ"},
      {"grok without immutable effort", "grok_build",
       [](ACPRouteConfig& c) {
         // Grok with a frozen model but no frozen effort is refused, while the last row shows
         // codex accepting the same half-set pair.
         c.route = testing::TestRoute("grok_build", "grok");
         c.immutable_model = "grok-4";
       },
       "Grok ACP route must freeze model and effort"},
      {"codex with immutable model only", "codex",
       [](ACPRouteConfig& c) { c.immutable_model = "m"; }, ""},
  };
  for (const Case& c : cases) {
    // The unsupported name "claude" borrows the claude_code config, so that only the host key is
    // wrong in that row.
    ACPRouteConfig config = TestConfig(c.host == "claude" ? "claude_code" : c.host, "codex");
    if (c.host == "codex") config = TestConfig("codex", "codex");
    c.edit(config);
    auto p = ACPProvider::New(supervisor_.get(), {{c.host, config}});
    if (c.error.empty()) {
      // The error is read only when the expectation fails, because gtest evaluates the streamed
      // text only then.
      EXPECT_TRUE(p) << c.name << ": " << p.error().Message();
      continue;
    }
    // An assertion, not an expectation: reading the error of a provider that was built would be
    // invalid.
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.error) << c.name;
  }
  // A null supervisor and an empty route table give the same message.
  EXPECT_EQ(ACPProvider::New(nullptr, {{"codex", TestConfig("codex", "codex")}}).error().Message(),
            "ACP provider requires a supervisor and routes");
  EXPECT_EQ(ACPProvider::New(supervisor_.get(), {}).error().Message(),
            "ACP provider requires a supervisor and routes");
}

// A provider with a fixed table answers for the hosts in it and no others, and fills in part of
// the launch settings when it resolves a route.
TEST_F(ProviderTest, ConfiguredHostsAndRoute) {
  ACPRouteConfig qwen;
  qwen.route = testing::TestRoute("qwen_code", "qwen");
  qwen.models = {TestModel("qwen-max")};
  // Set on the identity only; the check below expects the resolved launch settings to list the
  // same method, so Route has to carry it over.
  qwen.route.identity->auth_policy_allowlist = {"oauth"};
  auto p = ACPProvider::New(supervisor_.get(), {{"qwen_code", qwen}});
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Configured("qwen_code"));
  EXPECT_FALSE((*p)->Configured("codex"));
  EXPECT_TRUE((*p)->RequiresSessionMCP());
  auto route = (*p)->Route(ctx_, "qwen_code", "s1", "", "", "", false);
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->route.launch.automatic_auth_method_ids, std::vector<std::string>{"oauth"});
  // A host outside the table is an error that callers can recognise by kErrNotFound, not just by
  // its text.
  auto missing = (*p)->Route(ctx_, "codex", "s1", "", "", "", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrNotFound));
  // Without a resolver there is no attestation to report: empty status and false.
  EXPECT_EQ((*p)->AttestationStatus("qwen_code"), std::make_pair(std::string(), false));
}

// Computer-use intents on a route that cannot exclude the runtime's own computer tools (a Codex
// route, no route policy) are refused; any other route, and a turn without intents, passes.
TEST_F(ProviderTest, ComputerUseRouteCheck) {
  auto p =
      ACPProvider::New(supervisor_.get(), {{"codex", TestConfig("codex", "codex")},
                                           {"claude_code", TestConfig("claude_code", "claude")}});
  ASSERT_TRUE(p) << p.error().Message();
  host::TurnRequest with;
  // A single intent with both optional fields unset is already enough to trigger the check.
  with.computer_use_intents = {{"computer", std::nullopt, std::nullopt}};
  const host::TurnRequest without;
  struct Case {
    std::string host;
    const host::TurnRequest* request;
    std::string want;  // "" passes
  };
  // The first two rows differ only in the intents and the first and third only in the host, so
  // each condition is shown to matter. The last host has no route, and the lookup's own error
  // comes through.
  const Case cases[] = {
      {"codex", &with,
       "computer_route_unenforceable: This harness cannot enforce the selected Vantorel Computer "
       "Use route."},
      {"codex", &without, ""},
      {"claude_code", &with, ""},
      {"qwen_code", &with, "session host record not found"},  // no route for the host
  };
  for (const Case& c : cases) {
    Status s = (*p)->ValidateComputerUseRoute(ctx_, c.host, "s1", *c.request);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.host;
  }
}

// A Claude route on the ultracode workflow revision offers ultracode; the same route on another
// revision does not.
TEST_F(ProviderTest, RouteOffersUltracodeOnItsWorkflowRevision) {
  for (const auto& [revision, want] : std::vector<std::pair<std::string, bool>>{
           {"claude-dontask-ultracode-workflow-v1", true}, {"claude-dontask-v1", false}}) {
    ACPRouteConfig claude = TestConfig("claude_code", "claude");
    // The only field that differs between the two runs, so the flag must follow from the revision.
    claude.route.identity->launch_policy_revision = revision;
    auto p = ACPProvider::New(supervisor_.get(), {{"claude_code", claude}});
    ASSERT_TRUE(p) << p.error().Message();
    auto route = (*p)->Route(ctx_, "claude_code", "s1", "", "", "", false);
    ASSERT_TRUE(route) << revision << ": " << route.error().Message();
    EXPECT_EQ(route->supports_ultracode, want) << revision;
  }
}

// With a resolver the provider keeps a host list instead of configs, and checks each answer before
// passing it on.
TEST_F(ProviderTest, DynamicConstructionAndResolution) {
  testing::ScriptedResolver resolver(TestConfig("codex", "codex"));
  // The repeated host is accepted and collapses into one, as the size below shows.
  auto p = ACPProvider::NewDynamic(supervisor_.get(), {"codex", "codex"}, &resolver);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->hosts().size(), 1u);
  // One unsupported name makes the whole list invalid, even beside a good one.
  auto bad = ACPProvider::NewDynamic(supervisor_.get(), {"codex", "claude"}, &resolver);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), kErrInvalidRequest));
  EXPECT_EQ(ACPProvider::NewDynamic(supervisor_.get(), {}, &resolver).error().Message(),
            "dynamic ACP provider requires supervisor, hosts, and resolver");
  EXPECT_EQ(ACPProvider::NewDynamic(supervisor_.get(), {"codex"}, nullptr).error().Message(),
            "dynamic ACP provider requires supervisor, hosts, and resolver");

  // The arguments are checked on the resolver's side, which shows that session, effort and the
  // discovery flag arrive unaltered.
  auto route = (*p)->Route(ctx_, "codex", "sess_1", "m", "high", "plan", true);
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(resolver.last.session_id, "sess_1");
  EXPECT_EQ(resolver.last.effort, "high");
  EXPECT_TRUE(resolver.last.discovery);
  // An answer whose identity names another host.
  auto other = (*p)->Route(ctx_, "claude_code", "sess_1", "", "", "", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "dynamic ACP route identity is invalid");
  // Route hands on the resolver's error as it is. Submit is where it gets wrapped as acp_rejected,
  // which the Grok test relies on.
  resolver.error = errors::Wrap(kErrConflict, "resolver");
  auto failed = (*p)->Route(ctx_, "codex", "s", "", "", "", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "resolver: session host conflict");  // unchanged
}

// A Grok mode outside the qualified five is refused before any route is resolved; the five pass
// on to the resolver.
TEST_F(ProviderTest, GrokModeIsCheckedBeforeTheRoute) {
  testing::ScriptedResolver resolver(TestConfig("grok_build", "grok"));
  // Makes the route step fail for the accepted modes too, so no turn starts and the failure code
  // tells how far each mode got.
  resolver.error = errors::Error("no route here");
  auto p = ACPProvider::NewDynamic(supervisor_.get(), {"grok_build"}, &resolver);
  ASSERT_TRUE(p);
  // Five accepted values, the empty one among them, then two refused ones. "Plan" differs from
  // "plan" only in its capital.
  for (const char* mode : {"", "auto", "plan", "default", "always-approve", "Plan", "yolo"}) {
    host::ProviderRequest r;
    r.host_id = "grok_build";
    r.session_id = "ses_1";
    r.turn_id = "turn_g";
    r.mode = mode;
    // The counter runs on across the loop, so each mode is judged by its own increase.
    const int before = resolver.calls;
    auto outcome = (*p)->Submit(ctx_, r);
    ASSERT_FALSE(outcome) << mode;
    const ACPProviderFailure* f = AsACPProviderFailure(outcome.error());
    ASSERT_NE(f, nullptr) << mode;
    const bool qualified = std::string_view(mode) != "Plan" && std::string_view(mode) != "yolo";
    // An accepted mode reaches the resolver exactly once and stops on its error; a refused one
    // leaves the count as it was.
    if (qualified) {
      EXPECT_EQ(f->FailureCode(), "acp_rejected") << mode;
      EXPECT_EQ(resolver.calls, before + 1) << mode;
    } else {
      EXPECT_EQ(f->FailureCode(), "grok_mode_unavailable") << mode;
      EXPECT_EQ(outcome.error().Message(),
                "Grok workflow mode is not qualified for this ACP runtime");
      EXPECT_EQ(resolver.calls, before) << mode;
    }
  }
}

// Counts the plans asked of it; every plan is of its inputs.
class CountingPreparer : public SessionPreparer {
 public:
  errors::Result<SessionPreparationPlan> PlanSessionPreparation(
      const sync::Context&, std::string_view lifecycle_id, std::string_view runtime_scope,
      const acp::Route&, const acp::FrameworkInstructionOffer&,
      const std::vector<acp::MCPServerStdio>&) override {
    ++plans;
    // The two ids are echoed, and the four other fields get different letters, 64 characters each,
    // so they can be told apart.
    return SessionPreparationPlan{std::string(lifecycle_id), std::string(runtime_scope),
                                  std::string(64, 'a'),      std::string(64, 'b'),
                                  std::string(64, 'c'),      std::string(64, 'd')};
  }
  errors::Result<acp::PreparedSessionReceipt> PrepareSession(
      const sync::Context&, const std::function<errors::Status()>&,
      const SessionPreparationPlan&) override {
    // The test below only plans; an attempt to prepare a session would surface as this error.
    return errors::Fail(errors::Error("not used"));
  }
  errors::Status ValidatePreparedSession(const sync::Context&, const SessionPreparationPlan&,
                                         const acp::PreparedSessionReceipt&) override {
    return {};
  }
  void RetirePreparedSession(std::string_view, std::string_view) override {}
  errors::Status RetirePreparedSessionReceipt(const acp::PreparedSessionReceipt&) override {
    return {};
  }
  // Read before and after each request to see whether planning was reached.
  int plans = 0;
};

// A target session is planned only on the route whose frozen model and effort are exactly the
// request's: a model that differs in letter case alone is refused before any plan.
TEST_F(ProviderTest, TargetPlanNeedsTheExactFrozenModel) {
  // The resolver gives this same route for each request, so the frozen pair stays fixed and only
  // the request varies.
  ACPRouteConfig config = TestConfig("grok_build", "grok");
  config.immutable_model = "grok-4";
  config.immutable_effort = "high";
  testing::ScriptedResolver resolver(config);
  auto p = ACPProvider::NewDynamic(supervisor_.get(), {"grok_build"}, &resolver);
  ASSERT_TRUE(p) << p.error().Message();
  CountingPreparer preparer;
  (*p)->SetSessionPreparer(&preparer);
  // The first row differs by the model's capital, the second by the effort's, and the third
  // matches both. Only the third may raise the plan count, from 0 to 1.
  for (const auto& [model, effort, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"Grok-4", "high", false}, {"grok-4", "High", false}, {"grok-4", "high", true}}) {
    TargetSessionRequest r{"life-1", "grok_build", "ses_1", model, effort, "", {}, {}};
    const int before = preparer.plans;
    auto plan = (*p)->PlanTargetSession(ctx_, r);
    EXPECT_EQ(plan.has_value(), ok) << model << " " << effort;
    // Checks where the refusal happens as well as that it happens: the preparer must not have been
    // asked.
    EXPECT_EQ(preparer.plans, before + (ok ? 1 : 0)) << model << " " << effort;
    if (!ok) {
      EXPECT_EQ(plan.error().Message(), "acp: exact prepared session is unavailable")
          << model << " " << effort;
    }
  }
}

// Attestation calls go through the composite to the member for the host. One member supports them,
// one does not, and opencode has no member at all.
TEST_F(ProviderTest, AttestationThroughComposite) {
  testing::AttestingMember codex(TestConfig("codex", "codex"));
  testing::ScriptedResolver qwen(TestConfig("qwen_code", "qwen"));
  CompositeRouteResolver composite({{"codex", &codex}, {"qwen_code", &qwen}});
  auto p = ACPProvider::NewDynamic(supervisor_.get(), {"codex", "qwen_code"}, &composite);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->AttestationStatus("codex"), std::make_pair(std::string("checking"), true));
  // A member without attestation gives the same answer as a host without a member.
  EXPECT_EQ((*p)->AttestationStatus("qwen_code"), std::make_pair(std::string(), false));
  EXPECT_EQ((*p)->AttestationStatus("opencode"), std::make_pair(std::string(), false));
  (*p)->RetryAttestation("codex");
  (*p)->RetryAttestation("opencode");
  // The retry for codex arrived once, and the one for opencode was dropped without touching
  // another member.
  EXPECT_EQ(codex.retries, 1);
}

TEST_F(ProviderTest, DebugTimingsOffWithoutSupervisorLogs) {
  auto p = ACPProvider::New(supervisor_.get(), {{"codex", TestConfig("codex", "codex")}});
  ASSERT_TRUE(p);
  // The fixture's supervisor was made from empty options, and without its logs timings stay off.
  EXPECT_FALSE((*p)->DebugTimingsEnabled());
  const sync::Context same = (*p)->DebugTurnContext(ctx_, "codex", "turn_x");
  EXPECT_EQ(same.Value(&same), nullptr);
  (*p)->DebugStage(ctx_, "host_submit", platform::time::SystemClock().Now(), errors::Error("x"));
}

// The limit is kept for each host on its own and measured from the last recycle that was allowed.
TEST_F(ProviderTest, RecycleAtMostOncePerThirtySeconds) {
  auto p = ACPProvider::New(supervisor_.get(), {{"codex", TestConfig("codex", "codex")}});
  ASSERT_TRUE(p);
  // The clock returns this variable by reference, so the test moves time by adding to it and needs
  // no waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  (*p)->SetRecycleClock([&] { return now; });
  EXPECT_TRUE((*p)->RecycleLatchedDiscovery(ctx_, "codex"));
  now += std::chrono::seconds(29);
  // At 29 seconds the call is refused, and the refusal must not restart the wait: the call at 30
  // seconds below succeeds, which it could not if the count had begun again here.
  EXPECT_FALSE((*p)->RecycleLatchedDiscovery(ctx_, "codex"));
  EXPECT_TRUE((*p)->RecycleLatchedDiscovery(ctx_, "claude_code"));  // per host
  now += std::chrono::seconds(1);
  EXPECT_TRUE((*p)->RecycleLatchedDiscovery(ctx_, "codex"));
}

// Sets the host alone, the one field by which these cases choose a member.
ACPRouteRequest Req(std::string host) {
  ACPRouteRequest r;
  r.host_id = std::move(host);
  return r;
}

// Covers unknown hosts, members without a read-only path, and closing. The composite works on
// pointers to members that live in the test, so one member can serve in two composites.
TEST(CompositeResolver, EdgeCases) {
  testing::AttestingMember deferred(TestConfig("codex", "codex"));
  testing::ScriptedResolver generic(TestConfig("opencode", "opencode"));
  CompositeRouteResolver composite({{"codex", &deferred}, {"opencode", &generic}});
  const sync::Context ctx = sync::Background();
  auto none = composite.ResolveACPRoute(ctx, Req("cursor"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "session host record not found");
  // The same unknown host gives a different error here: not found for a full resolution,
  // unsupported for a read-only one.
  auto none_ro = composite.ResolveACPRouteReadOnly(ctx, Req("cursor"));
  EXPECT_EQ(none_ro.error().Message(), "session host operation is unsupported");
  EXPECT_TRUE(composite.ResolveACPRoute(ctx, Req("opencode")));
  // This member can resolve fully, as the call before showed, but has no read-only way. The count
  // of 1 below stems from that earlier call.
  auto generic_ro = composite.ResolveACPRouteReadOnly(ctx, Req("opencode"));
  ASSERT_FALSE(generic_ro);
  EXPECT_EQ(generic_ro.error().Message(), "session host operation is unsupported");
  EXPECT_EQ(generic.calls, 1);  // never falls back to full resolution
  EXPECT_TRUE(composite.ResolveACPRouteReadOnly(ctx, Req("codex")));
  EXPECT_EQ(deferred.read_only_calls, 1);
  EXPECT_TRUE(composite.Close(ctx));
  testing::AttestingMember second(TestConfig("claude_code", "claude"));
  // Set only after the first composite was closed without error; the same member now fails in the
  // second composite.
  deferred.close_error = errors::Error("first close failed");
  second.close_error = errors::Error("second close failed");
  CompositeRouteResolver failing({{"codex", &deferred}, {"claude_code", &second}});
  // Both messages must appear in the result, so a failed close does not keep the next member from
  // being closed, and neither error hides the other.
  Status closed = failing.Close(ctx);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("first close failed"), std::string::npos);
  EXPECT_NE(closed.error().Message().find("second close failed"), std::string::npos);
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
