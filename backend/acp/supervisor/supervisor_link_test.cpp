#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "acp/route/mcp.h"
#include "acp/route/process_scope.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_session.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"
#include "vantorellink/offer.h"

namespace darovidiz::acp {
namespace {

MCPServerStdio LinkServer(std::vector<std::string> args = {"mcp", "--vantorel-link-only",
                                                           "--session", "rt-1"},
                          std::vector<MCPEnvironmentVariable> env = {}) {
  MCPServerStdio s;
  s.name = "vantorel";
  s.command = "/usr/bin/env";
  s.args = std::move(args);
  s.env = std::move(env);
  s.authority_digest = std::string(64, 'd');
  return s;
}

class LinkTest : public SupervisorTest {
 protected:
  // A generic route without instruction transport, scoped for the current offer.
  Route Scoped(const std::string& scenario,
               const std::function<void(LaunchSpec&)>& wrap = nullptr) {
    LaunchSpec spec = Spec(scenario);
    if (wrap) wrap(spec);
    Route r = RouteOf(spec);
    r.launch.profile_id = "generic-acp:opencode:1.0.0:" + std::string(64, 'a');
    r.identity = TestIdentity("opencode");
    r.identity->adapter_family = "generic-acp-v1";
    return ScopeVantorelLinkProcess(r, vantorellink::CurrentOffer()).value();
  }
  SubmitRequest Turn(const Route& route, const std::string& key) {
    SubmitRequest r;
    r.turn_key = key;
    r.route = route;
    r.prompt = "Link up";
    r.vantorel_link = vantorellink::CurrentOffer();
    r.mcp_servers = {LinkServer()};
    return r;
  }
  const std::string kAgent = R"({"methods":{
      "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{}}},
      "session/new":{"result":{"sessionId":"link-1"}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}}})";
  // An agent that refuses every session (and records its process id).
  const std::string kRefusingAgent = R"({"start":[{"recordPid":true}],"methods":{
      "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{}}},
      "session/new":{"error":{"code":-32000,"message":"no"}}}})";

  // A link start on the route that failed after its session was asked for holds the route: the
  // next start is held without asking.
  void HoldTheRoute(Supervisor& sup, const Route& route) {
    SubmitOutcome first = sup.Submit(sync::Background(), Turn(route, "turn-1"));
    ASSERT_TRUE(first.error);
    SubmitOutcome held = sup.Submit(sync::Background(), Turn(route, "turn-2"));
    ASSERT_TRUE(held.error);
    EXPECT_TRUE(errors::Is(*held.error, kErrVantorelLinkAcceptanceHeld));
    EXPECT_EQ(RequestParams("session/new").size(), 1u);
  }
  // Once the route runs on a new process, the next start asks there (and is held in turn), and
  // the one after it is held without asking.
  void ExpectHeldAgainOnTheNewProcess(Supervisor& sup, const Route& route) {
    SubmitOutcome again = sup.Submit(sync::Background(), Turn(route, "turn-3"));
    EXPECT_EQ(RequestParams("session/new").size(), 2u) << "the start ran on the new process";
    ASSERT_TRUE(again.error);
    EXPECT_TRUE(errors::Is(*again.error, kErrVantorelLinkAcceptanceHeld));
    SubmitOutcome still = sup.Submit(sync::Background(), Turn(route, "turn-4"));
    ASSERT_TRUE(still.error);
    EXPECT_TRUE(errors::Is(*still.error, kErrVantorelLinkAcceptanceHeld));
    EXPECT_EQ(RequestParams("session/new").size(), 2u);
  }
};

TEST_F(LinkTest, ALinkTurnRunsOnceInItsOwnProcessWithALiveReceipt) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kAgent);
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Turn(route, "turn-1"));
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.result.outcome, kOutcomeCompleted);
  const vantorellink::Offer offer = vantorellink::CurrentOffer();
  const vantorellink::DeliveryReceipt& receipt = out.result.vantorel_link;
  EXPECT_EQ(receipt.schema_version, 1);
  EXPECT_TRUE(receipt.Matches(offer, receipt.mcp_digest));
  std::vector<canonical::Value> sent = RequestParams("session/new");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AsObject().Find("_meta"), nullptr) << "no instructions in link mode";
  ASSERT_EQ(sent[0].AsObject().Find("mcpServers")->AsArray().size(), 1u);

  const Route resolved = ResolveRoute(route).value();
  auto [live, ok] = (*sup)->LiveVantorelLinkReceipt("link-1", resolved);
  EXPECT_TRUE(ok);
  EXPECT_EQ(live, receipt);

  // The same session takes another link turn; a turn without the offer cannot use it.
  SubmitRequest next = Turn(route, "turn-2");
  next.session_id = "link-1";
  SubmitOutcome again = (*sup)->Submit(sync::Background(), next);
  ASSERT_FALSE(again.error) << again.error->Message();
  SubmitRequest plain = Turn(route, "turn-3");
  plain.session_id = "link-1";
  plain.vantorel_link = {};
  SubmitOutcome refused = (*sup)->Submit(sync::Background(), plain);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrLinkInheritsFramework)) << refused.error->Message();

  // A second start on the route is held, and so is an ordinary start, until the host is
  // disconnected.
  SubmitOutcome second = (*sup)->Submit(sync::Background(), Turn(route, "turn-4"));
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(errors::Is(*second.error, kErrVantorelLinkAcceptanceHeld)) << second.error->Message();
  auto ordinary = (*sup)->Start(sync::Background(), route, {}, {}, {});
  ASSERT_FALSE(ordinary.has_value());
  EXPECT_TRUE(errors::Is(ordinary.error(), kErrVantorelLinkAcceptanceHeld));
  EXPECT_EQ(RequestParams("session/new").size(), 1u) << "nothing more was started";
  ASSERT_TRUE((*sup)->DisconnectHost(sync::Background(), "opencode").has_value());
  auto [gone, still] = (*sup)->LiveVantorelLinkReceipt("link-1", resolved);
  EXPECT_FALSE(still) << "the receipt of an ended connection is not live";
  SubmitOutcome after = (*sup)->Submit(sync::Background(), Turn(route, "turn-5"));
  ASSERT_FALSE(after.error) << after.error->Message();
}

// The process of a link session serves that session only: a discovery session on its
// connection is refused before it is asked for.
TEST_F(LinkTest, ALinkProcessOpensNoOtherSession) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kAgent);
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Turn(route, "turn-1"));
  ASSERT_FALSE(out.error) << out.error->Message();
  auto probe = (*sup)->DiscoverCapabilityConnected(sync::Background(), route, {});
  ASSERT_FALSE(probe.has_value());
  EXPECT_NE(probe.error().Message().find(
                "VantorelLink native process already owns its exact MCP session"),
            std::string::npos)
      << probe.error().Message();
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
}

TEST_F(LinkTest, AFailedStartHoldsTheRouteToo) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kRefusingAgent);
  SubmitOutcome first = (*sup)->Submit(sync::Background(), Turn(route, "turn-1"));
  ASSERT_TRUE(first.error);
  EXPECT_TRUE(errors::Is(*first.error, kErrVantorelLinkAcceptanceHeld)) << first.error->Message();
  SubmitOutcome second = (*sup)->Submit(sync::Background(), Turn(route, "turn-2"));
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(errors::Is(*second.error, kErrVantorelLinkAcceptanceHeld));
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
}

// The live agent processes whose command line holds text.
std::vector<pid_t> AgentsNaming(const std::string& text) {
  std::vector<pid_t> out;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read plainly: a process that ends while its file is read makes a stream's read throw.
    const std::string args = testutil::ReadFile((e.path() / "cmdline").string());
    if (args.find(text) != std::string::npos && ::kill(std::stoi(name), 0) == 0) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// A held start is held on the process it may have reached: once that process is gone, the
// route's next start runs on a new process (and is held there in turn), while a start on the
// live process stays held.
TEST_F(LinkTest, AHeldStartEndsWithItsProcess) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kRefusingAgent);
  ASSERT_NO_FATAL_FAILURE(HoldTheRoute(**sup, route));
  const std::string scenario = route.launch.argv.back();
  const std::vector<pid_t> agents = AgentsNaming(scenario);
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(::kill(agents[0], SIGKILL), 0);
  for (int i = 0; i < 1000 && !AgentsNaming(scenario).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A new lease connects the route again (once the connection has noticed its end), on a new
  // process; the next start runs there.
  std::vector<pid_t> relaunched;
  for (int i = 0; i < 1000; ++i) {
    static_cast<void>((*sup)->Capability(sync::Background(), route));
    relaunched = AgentsNaming(scenario);
    if (!relaunched.empty() && relaunched != agents) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_NE(relaunched, agents);
  ASSERT_NO_FATAL_FAILURE(ExpectHeldAgainOnTheNewProcess(**sup, route));
}

// The same below a launcher that outlives its agent (holding its pipes, as Qwen Code's launcher
// does), found once another connection of the host died: the connect asks the standing
// connection, the launcher never answers, and the route's connection goes as a dead one does,
// its held start with it. The next start runs on the new process.
TEST_F(LinkTest, AHeldStartEndsWithItsProcessBelowALauncherThatNeverAnswers) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route other = RouteOf(Spec(R"({"methods":{}})"));
  ASSERT_TRUE((*sup)->Capability(sync::Background(), other).has_value());
  // The launcher runs the agent, then reads one line (the next request) and exits. The agent's
  // scenario is written last, so that the requests read are the link agent's.
  const Route route = Scoped(kRefusingAgent, [](LaunchSpec& spec) {
    std::vector<std::string> argv{"/bin/sh", "-c", R"("$@"; exec </dev/stdin; read -r q; exit 1)",
                                  "launcher"};
    argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
    spec.argv = std::move(argv);
  });
  ASSERT_NO_FATAL_FAILURE(HoldTheRoute(**sup, route));

  auto old = (*sup)->LiveConnection(route);
  ASSERT_TRUE(old) << old.error().Message();
  const pid_t agent = static_cast<pid_t>(WaitFor("pid").AsFloat());
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  while (platform::process::Alive(agent)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE((*old)->ProcessGone()) << "the launcher stands";
  auto other_conn = (*sup)->LiveConnection(other);
  ASSERT_TRUE(other_conn) << other_conn.error().Message();
  const pid_t other_agent = (*other_conn)->PID();
  ASSERT_EQ(::kill(other_agent, SIGKILL), 0);
  while (platform::process::Alive(other_agent))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  ASSERT_TRUE((*sup)->Capability(sync::Background(), route).has_value());
  auto now = (*sup)->LiveConnection(route);
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_NE((*now)->PID(), (*old)->PID()) << "the agent was started again";
  ASSERT_NO_FATAL_FAILURE(ExpectHeldAgainOnTheNewProcess(**sup, route));
}

// The session's runtime retired (a reconnect onto a fresh conversation, a forced reset): its link
// process ends, and the session's next link turn starts a process of its own, whose start is
// held in turn. A retired scope that bound no link session ends no process.
TEST_F(LinkTest, ARetiredSessionsLinkProcessEndsAndItsNextTurnStartsAnother) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kAgent);
  const std::string scenario = route.launch.argv.back();
  SubmitRequest first = Turn(route, "turn-1");
  first.runtime_scope = "scope-a";
  SubmitOutcome out = (*sup)->Submit(sync::Background(), first);
  ASSERT_FALSE(out.error) << out.error->Message();
  const std::vector<pid_t> agents = AgentsNaming(scenario);
  ASSERT_EQ(agents.size(), 1u);
  (*sup)->RetireRuntime("scope-b", "reconnect-0");
  EXPECT_EQ(AgentsNaming(scenario), agents);
  (*sup)->RetireRuntime("scope-a", "reconnect-1");
  for (int i = 0; i < 1000 && !AgentsNaming(scenario).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(AgentsNaming(scenario).empty());
  // The next process names its session afresh, as a runtime does.
  std::ifstream written(scenario);
  std::string text((std::istreambuf_iterator<char>(written)), {});
  ASSERT_NE(text.find("link-1"), std::string::npos);
  text.replace(text.find("link-1"), 6, "link-2");
  std::ofstream(scenario) << text;
  SubmitRequest next = Turn(route, "turn-2");
  next.runtime_scope = "scope-a";
  SubmitOutcome again = (*sup)->Submit(sync::Background(), next);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.result.outcome, kOutcomeCompleted);
  EXPECT_EQ(RequestParams("session/new").size(), 2u);
  const std::vector<pid_t> relaunched = AgentsNaming(scenario);
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_NE(relaunched, agents);
  SubmitOutcome held = (*sup)->Submit(sync::Background(), Turn(route, "turn-3"));
  ASSERT_TRUE(held.error);
  EXPECT_TRUE(errors::Is(*held.error, kErrVantorelLinkAcceptanceHeld)) << held.error->Message();
}

TEST_F(LinkTest, ARuntimeThatTakesInstructionsIsNoLinkRuntime) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(R"({"methods":{
      "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}}}})");
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Turn(route, "turn-1"));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(errors::Is(*out.error, kErrLinkCapabilitiesChanged)) << out.error->Message();
  EXPECT_TRUE(RequestParams("session/new").empty());
}

TEST_F(LinkTest, TurnsAndDescriptorsOutsideLinkModeAreRefusedBeforeAnySessionWork) {
  const Route route = ResolveRoute(Scoped(kAgent)).value();
  struct Case {
    const char* name;
    std::function<void(SubmitRequest&)> change;
    std::string want;
  } cases[] = {
      {"instructions beside it",
       [](SubmitRequest& r) {
         r.framework = {1, "v", std::string(64, 'a'), "x"};
       },
       "acp: VantorelLink cannot inherit native framework authority"},
      {"a reattestation", [](SubmitRequest& r) { r.reattest_framework = true; },
       "acp: VantorelLink cannot inherit native framework authority"},
      {"native connections",
       [](SubmitRequest& r) { r.native_connections = {NativeConnectionSelection{}}; },
       "acp: VantorelLink cannot carry advanced native context"},
      {"a prepared session", [](SubmitRequest& r) { r.prepared_session.emplace(); },
       "acp: VantorelLink cannot carry advanced native context"},
      {"an older offer", [](SubmitRequest& r) { r.vantorel_link.version += "x"; },
       "acp: invalid VantorelLink authority"},
      {"two servers", [](SubmitRequest& r) { r.mcp_servers.push_back(LinkServer()); },
       "acp: VantorelLink requires exactly one owned limited MCP descriptor"},
      {"mcp in second place",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"--vantorel-link-only", "mcp", "--session", "rt-1"})};
       },
       "acp: VantorelLink descriptor contains an unowned argument"},
      {"a joined value",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"mcp", "--vantorel-link-only", "--session=rt-1"})};
       },
       "acp: VantorelLink requires canonical paired identity arguments"},
      {"both workspace root spellings",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"mcp", "--vantorel-link-only", "--session", "rt-1",
                                      "--workspace-root", "/w", "--runtime-workspace-root", "/w"})};
       },
       "acp: VantorelLink descriptor repeats identity arguments"},
      {"no role",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"mcp", "--session", "rt-1"})};
       },
       "acp: VantorelLink descriptor role is missing or duplicated"},
      {"no session",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"mcp", "--vantorel-link-only", "--agent", "a"})};
       },
       "acp: VantorelLink descriptor requires an exact canonical session"},
      {"a lower-case broader variable",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"mcp", "--vantorel-link-only", "--session", "rt-1"},
                                     {{"vantorel_browser_token", "x"}})};
       },
       "acp: VantorelLink descriptor contains broader capability environment"},
      {"a runtime context variable",
       [](SubmitRequest& r) {
         r.mcp_servers = {LinkServer({"mcp", "--vantorel-link-only", "--session", "rt-1"},
                                     {{"MY_RUNTIME_CONTEXT", "x"}})};
       },
       "acp: VantorelLink descriptor contains broader capability environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitRequest r = Turn(route, "t");
    c.change(r);
    Status got = ValidateVantorelLinkRequest(r, route);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  SubmitRequest good = Turn(route, "t");
  EXPECT_TRUE(ValidateVantorelLinkRequest(good, route).has_value());
  good.vantorel_link = {};
  good.mcp_servers = {};
  Status inherit = ValidateVantorelLinkRequest(good, route);
  ASSERT_FALSE(inherit.has_value());
  EXPECT_TRUE(errors::Is(inherit.error(), kErrLinkInheritsFramework));
}

// A link session's later turn under a descriptor of another authority has no exact live receipt
// and reaches no prompt.
TEST_F(LinkTest, ALaterTurnNeedsTheSessionsExactLiveReceipt) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kAgent);
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Turn(route, "turn-1"));
  ASSERT_FALSE(out.error) << out.error->Message();
  SubmitRequest moved = Turn(route, "turn-2");
  moved.session_id = "link-1";
  // A descriptor of another authority: another payload digest than the receipt's.
  moved.mcp_servers[0].authority_digest = std::string(64, 'f');
  SubmitOutcome refused = (*sup)->Submit(sync::Background(), moved);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrLinkLiveReceipt)) << refused.error->Message();
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u) << "the refused turn reached the agent";
}

// A link session's receipt serves only while its connection does: once the host is
// disconnected, the session it leaves behind proves no live receipt for the next link turn.
TEST_F(LinkTest, TheReceiptOfASessionWhoseConnectionClosedIsNotLive) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  const Route route = Scoped(kAgent);
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Turn(route, "turn-1"));
  ASSERT_FALSE(out.error) << out.error->Message();
  const std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "link-1");
  ASSERT_NE(state, nullptr);
  const Route resolved = ResolveRoute(route).value();
  const SubmitRequest next = Turn(route, "turn-2");
  const Status live = RequireVantorelLinkReceipt(*state, state->session.mcp_digest, next, resolved);
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  ASSERT_TRUE((*sup)->DisconnectHost(sync::Background(), state->conn->Host()).has_value());
  const Status closed =
      RequireVantorelLinkReceipt(*state, state->session.mcp_digest, next, resolved);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), kErrLinkLiveReceipt)) << closed.error().Message();
}

// The receipt check at an established session, on states the supervisor's own paths do not
// leave behind: a turn without the offer on a session holding a receipt, and a turn with it on
// a session without a connection.
TEST_F(LinkTest, TheReceiptCheckOfAnEstablishedSession) {
  const Route route = ResolveRoute(Scoped(kAgent)).value();
  const vantorellink::Offer offer = vantorellink::CurrentOffer();
  const std::string digest(64, 'e');
  const vantorellink::DeliveryReceipt held{
      1, offer.version, offer.sha256, offer.invocation_sha256, offer.transport, digest, true, true};
  SubmitRequest linked = Turn(route, "t");
  SubmitRequest plain = Turn(route, "t");
  plain.vantorel_link = {};
  struct Case {
    const char* name;
    bool holds_receipt;
    const SubmitRequest* request;
    std::optional<Err> want;
  };
  const Case cases[] = {
      {"a plain turn on a session without a receipt", false, &plain, std::nullopt},
      {"a plain turn on a session holding a receipt", true, &plain, kErrLinkReceiptAuthority},
      {"a link turn on a session without a connection", true, &linked, kErrLinkLiveReceipt},
      {"a link turn on a session without a receipt", false, &linked, kErrLinkLiveReceipt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState state;
    state.route = route;
    if (c.holds_receipt) state.session.vantorel_link = held;
    const Status got = RequireVantorelLinkReceipt(state, digest, *c.request, route);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    }
  }
}

TEST_F(LinkTest, TheScopeIsUndoneOnlyAsItWasMade) {
  Route base = RouteOf(Spec(kAgent));
  base.launch.profile_id = "base-profile";
  base.identity = TestIdentity("opencode");
  base.identity->immutable_session_config.Set("model", std::string("m1"));
  const vantorellink::Offer offer = vantorellink::CurrentOffer();
  const Route scoped = ScopeVantorelLinkProcess(base, offer).value();
  auto twice = ScopeVantorelLinkProcess(scoped, offer);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(errors::Is(twice.error(), kErrLinkScoped));
  Route undone = VantorelLinkCapabilityRoute(scoped, offer).value();
  EXPECT_EQ(undone.launch.profile_id, "base-profile");
  EXPECT_EQ(undone.identity->Digest().value(), base.identity->Digest().value());

  struct Case {
    const char* name;
    std::function<void(Route&)> change;
    Err want;
  } cases[] = {
      {"a changed entry",
       [](Route& r) {
         r.identity->immutable_session_config.Set("vantorel_link_version", std::string("0"));
       },
       kErrLinkScopeChanged},
      {"a changed entry with the profile id following it",
       [](Route& r) {
         r.identity->immutable_session_config.Set("vantorel_link_role", std::string("other"));
         r.launch.profile_id = "vantorel-link:" + r.identity->Digest().value();
       },
       kErrLinkScopeChanged},
      {"another profile id", [](Route& r) { r.launch.profile_id = "vantorel-link:x"; },
       kErrLinkScopeChanged},
      {"an unknown link entry",
       [](Route& r) {
         r.identity->immutable_session_config.Set("vantorel_link_extra", std::string("x"));
         r.launch.profile_id = "vantorel-link:" + r.identity->Digest().value();
       },
       kErrLinkUnknownField},
      {"instructions on the launch",
       [](Route& r) { r.launch.framework_prompt_transport = "acp-v1-system-prompt-append-ack-v1"; },
       kErrLinkScopeChanged},
      {"no identity", [](Route& r) { r.identity.reset(); }, kErrLinkAuthority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = scoped;
    c.change(r);
    auto got = VantorelLinkCapabilityRoute(r, offer);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Message();
  }
  vantorellink::Offer older = offer;
  older.version += "-old";
  auto stale = VantorelLinkCapabilityRoute(scoped, older);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(errors::Is(stale.error(), kErrLinkAuthority));
  Route omits = base;
  omits.launch.omit_empty_mcp_servers = true;
  auto refused = ScopeVantorelLinkProcess(omits, offer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrLinkRouteShape));
}

}  // namespace
}  // namespace darovidiz::acp
