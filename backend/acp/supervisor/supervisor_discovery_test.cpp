/*
 * Drives the supervisor's capability discovery against a scripted agent and checks what it proves,
 * caches, latches and keeps. A typical test builds a route from a JSON scenario of agent answers,
 * calls the supervisor and then reads back the requests the agent received, so the number of
 * session/new requests tells a fresh proof from a reused one. Discovery opens a session, takes the
 * models from its configuration rows and closes it; a runtime that cannot close leaves a session
 * behind that later turns may claim. That state lives with the connection and carries over between
 * calls, so the order of calls within a test matters. The proof key and the withholding of stale
 * claims are checked as plain functions, with no agent involved.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// Two models with m1 selected. The value is spliced unchanged into the scenarios as a complete
// configOptions array, so it has to remain valid JSON on its own, brackets included.
const char* kModelRows =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
         "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}])";
// A well-formed catalogue whose one row has the category "mode". Discovery gets a valid answer
// from it and still finds no models, which separates that failure from a refused request.
const char* kNoModelRows =
    R"([{"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",
         "options":[{"value":"ask","name":"Ask"}]}])";

// Support for closing is told by the presence of the "close" key, not by a boolean: Init(true)
// yields "sessionCapabilities":{"close":{}} and Init(false) yields "sessionCapabilities":{}. The
// result is a bare initialize result, so callers wrap it in their own "result" member.
std::string Init(bool can_close) {
  return std::string(R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":)") +
         (can_close ? R"({"close":{}})" : "{}") + "}}";
}

// Fixture for the discovery tests. It adds a route builder for the common scenario and a short way
// to get a new supervisor; scenario files, request logs and identities come from the base fixture.
class DiscoveryTest : public SupervisorTest {
 protected:
  // A generic route with an identity whose agent answers session/new with rows and
  // session/close as given.
  Route Generic(bool can_close, const std::string& rows, const std::string& close = "{}",
                const std::string& provider = "opencode") {
    // The arguments are pasted in as raw JSON. rows becomes the configOptions array, while close
    // becomes the whole session/close entry, so a caller passes {"result":{}} or {"error":{...}}
    // and not just the bare result.
    Route r = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(can_close) +
                           R"(},"session/new":{"result":{"sessionId":"s-1","configOptions":)" +
                           rows + R"(}},"session/close":)" + close + "}}"),
                      provider);
    // A Grok identity pins the executable it launches (here node) and a version the agent
    // does not negotiate.
    r.identity = provider == "grok"
                     ? TestIdentity("grok_build", "nightly", HashFile(r.launch.argv[0]).value())
                     : TestIdentity(provider);
    return r;
  }
  // Each call gives a supervisor of its own, so a test that loops over cases starts every case
  // without the connections, caches, latches or kept sessions of the case before.
  std::unique_ptr<Supervisor> New() { return std::move(Supervisor::New({}).value()); }
};

TEST_F(DiscoveryTest, ProvedOnceThenCached) {
  const Route route = Generic(true, kModelRows, R"({"result":{}})");
  auto sup = New();
  // The Connected variant refuses a route that has no connection instead of opening one. The
  // HostConnected check that follows proves the refused call did not connect as a side effect;
  // only the plain DiscoverCapability call after it does.
  EXPECT_TRUE(errors::Is(sup->DiscoverCapabilityConnected(sync::Background(), route, {}).error(),
                         kErrRouteNotConnected));
  EXPECT_FALSE(sup->HostConnected("opencode"));
  auto cap = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  // Both models come from the options of the single "model" row, in the row's order, so index 1 is
  // m2. The row itself is also passed on, which gives one config option.
  ASSERT_EQ(cap->models.size(), 2u);
  EXPECT_EQ(cap->models[1].id, "m2");
  EXPECT_EQ(cap->config_options.size(), 1u);
  EXPECT_TRUE(cap->authenticated);
  EXPECT_EQ(cap->provider_account_state, "unknown");
  // The discovery session was closed and forgotten.
  std::vector<canonical::Value> closes = RequestParams("session/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(canonical::Encode(closes[0]).value(), R"({"sessionId":"s-1"})");
  EXPECT_FALSE(sup->HasLiveSession(route, "s-1"));

  // The call that was refused above now succeeds, because the plain discovery connected the route
  // and left its proof on that connection.
  auto again = sup->DiscoverCapabilityConnected(sync::Background(), route, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->models.size(), 2u);
  EXPECT_EQ(RequestParams("session/new").size(), 1u);  // no second session

  // The cache belongs to the connection: a new connection proves again.
  ASSERT_TRUE(sup->DisconnectHost(sync::Background(), "opencode").has_value());
  // Plain discovery reconnects by itself after the disconnect. The second session/new shows that
  // the earlier proof was not carried over to the new connection.
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  EXPECT_EQ(RequestParams("session/new").size(), 2u);
}

// A failed proof is remembered like a successful one: a repeated call on the same connection gets
// the same error without asking the agent again. The cases fail at different points, one in the
// session/new request and two after it was answered.
TEST_F(DiscoveryTest, FailuresAreLatchedOnTheConnection) {
  struct Case {
    const char* name;
    // An empty new_answer means session/new succeeds with the given rows; otherwise rows goes
    // unused for that case.
    std::string provider, rows, new_answer;  // new_answer replaces the session/new answer
    // Left empty where no cause text is checked, as for the refused session/new, which is
    // recognised by its stage instead.
    std::string cause;                       // reachable in the latched error
    std::string stage;
  } cases[] = {
      {"session/new refused", "opencode", kModelRows,
       R"({"error":{"code":-32000,"message":"quota"}})", "", "session_new_rpc"},
      {"no models", "opencode", kNoModelRows, "", "acp: model catalog is unavailable", ""},
      {"a bridge without models", "openclaw", kNoModelRows, "", kErrBridgeNoModels.Message(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the methods by hand because Generic can only script a successful session/new, while
    // the first case needs an error in its place.
    std::string methods =
        R"({"initialize":{"result":)" + Init(true) +
        R"(},"session/close":{"result":{}},"session/new":)" +
        (c.new_answer.empty() ? R"({"result":{"sessionId":"s-1","configOptions":)" + c.rows + "}}"
                              : c.new_answer) +
        "}";
    Route route = RouteOf(Spec(R"({"methods":)" + methods + "}"), c.provider);
    route.identity = TestIdentity(c.provider);
    auto sup = New();
    auto first = sup->DiscoverCapability(sync::Background(), route, {});
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(errors::Is(first.error(), kErrDiscoveryFailed)) << first.error().Message();
    if (!c.cause.empty()) {
      EXPECT_NE(first.error().Message().find(c.cause), std::string::npos);
    }
    // The message search above would pass on matching text alone. This also requires the sentinel
    // itself to be in the error chain, so that callers can test for it with errors::Is.
    if (c.cause == kErrBridgeNoModels.Message()) {
      EXPECT_TRUE(errors::Is(first.error(), kErrBridgeNoModels));
    }
    if (!c.stage.empty()) {
      EXPECT_EQ(FailureStageOf(first.error()), c.stage);
    }
    auto second = sup->DiscoverCapability(sync::Background(), route, {});
    ASSERT_FALSE(second.has_value());
    // Equal messages show that the latched error is returned with its cause and not replaced by a
    // general one.
    EXPECT_EQ(second.error().Message(), first.error().Message());
    // The expected count is one in every case although the test loops, so it relies on
    // RequestParams reporting only the requests of the current case's scenario.
    EXPECT_EQ(RequestParams("session/new").size(), 1u);  // the latch opened no second session
    // The latch belongs to the connection: a new connection proves again.
    ASSERT_TRUE(sup->DisconnectHost(sync::Background(), c.provider).has_value());
    // The agent still gives the same answer, so the new connection fails too. The evidence for a
    // fresh attempt is the second session/new, not the outcome.
    EXPECT_FALSE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
    EXPECT_EQ(RequestParams("session/new").size(), 2u);
  }
}

// Two inputs are refused by checks on the arguments: a route without an identity, which leaves
// nothing durable to key a proof by, and an instruction offer whose digest does not belong to its
// text.
TEST_F(DiscoveryTest, RoutesTheCacheCannotKey) {
  Route route = Generic(true, kModelRows);
  route.identity.reset();
  auto sup = New();
  auto got = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "acp: discovery route has no durable identity");
  EXPECT_FALSE(sup->HostConnected("opencode"));  // refused before connecting

  const Route keyed = Generic(true, kModelRows);
  // The digest has the length of a SHA-256 in hex but is not the hash of "rules". The route is a
  // valid one, so the error can come only from the offer.
  FrameworkInstructionOffer bad{1, "v1", std::string(64, '0'), "rules"};
  EXPECT_EQ(sup->DiscoverCapability(sync::Background(), keyed, bad).error().Message(),
            "acp: framework instruction digest mismatch");
}

// Fixes the byte layout of the key: identity digest, provider, prompt transport, offer version
// number, offer version name and offer digest, separated by NUL bytes. A changed layout would stop
// equal proofs from matching, and a dropped separator could let different fields run together into
// the same key.
TEST_F(DiscoveryTest, ProofKeys) {
  // The key needs just the provider, the prompt transport and the identity, so a route without a
  // command line or an agent is enough here.
  Route r;
  r.provider = "opencode";
  r.launch.framework_prompt_transport = "t1";
  r.identity = TestIdentity("opencode");
  const std::string digest = r.identity->Digest().value();
  auto empty = DiscoveryProofKey({}, r);
  ASSERT_TRUE(empty.has_value());
  // The length is passed because the string contains NUL bytes, at which the one-argument
  // constructor would stop. It counts 1 + 8 + 1 + 2 + 1 for the shared start and 3 for "0", NUL,
  // NUL, which makes 16. The literal is split before the digit since "\00" would be read as a
  // single octal escape, losing the character 0. An empty offer thus still writes its number and
  // leaves its name and digest empty.
  EXPECT_EQ(*empty, digest + std::string("\0opencode\0t1\0"
                                         "0\0\0",
                                         16));
  const std::string text = "rules";
  FrameworkInstructionOffer offer{1, "v2", platform::crypto::SHA256Hex(text), text};
  // The shared start again takes 13 bytes, and "1", NUL, "v2", NUL takes 5, which makes 18. The
  // offer's digest follows as the last field, with no separator after it.
  EXPECT_EQ(DiscoveryProofKey(offer, r).value(), digest +
                                                     std::string("\0opencode\0t1\0"
                                                                 "1\0v2\0",
                                                                 18) +
                                                     offer.sha256);
  // The text is not keyed, only proved.
  FrameworkInstructionOffer no_text = offer;
  no_text.text.clear();
  EXPECT_EQ(DiscoveryProofKey(no_text, r).value(), DiscoveryProofKey(offer, r).value());
}

// A runtime may lack session/close in two ways, by not announcing it or by announcing it and then
// answering that the method is unknown. Both count as unable to close: discovery succeeds and the
// session stays registered.
TEST_F(DiscoveryTest, RuntimesThatCannotCloseSessions) {
  const std::string text = "rules";
  // A valid offer that differs from the empty one used first, so its proof key differs and the
  // cached result cannot answer for it.
  const FrameworkInstructionOffer other{1, "v2", platform::crypto::SHA256Hex(text), text};
  struct Case {
    const char* name;
    bool can_close;
    std::string close;
  } cases[] = {
      {"no close capability", false, "{}"},
      {"close answered as unknown", true,
       R"({"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = Generic(c.can_close, kModelRows, c.close);
    auto sup = New();
    ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
    EXPECT_TRUE(sup->HasLiveSession(route, "s-1"));  // kept for the first turn that fits it
    // Another proof on the same route key waits for the kept session to be claimed.
    auto blocked = sup->DiscoverCapability(sync::Background(), route, other);
    // Opening another session here would leave a second one that cannot be closed. The refusal is
    // therefore the live catalogue error, which clears once the kept session is claimed, and not a
    // failed discovery.
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(errors::Is(blocked.error(), kErrLiveCatalogUnavailable));
  }

  // Without models there is nothing to keep: the connection goes and nothing is cached.
  const Route empty = Generic(false, kNoModelRows);
  auto sup = New();
  auto got = sup->DiscoverCapability(sync::Background(), empty, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrLiveCatalogUnavailable));
  // kErrDiscoveryFailed is the error that the latched failures carry. Its absence, together with
  // the dropped connection, sets this outcome apart from a failure remembered on a live
  // connection.
  EXPECT_FALSE(errors::Is(got.error(), kErrDiscoveryFailed));
  EXPECT_FALSE(sup->HostConnected("opencode"));
}

TEST_F(DiscoveryTest, AKeptSessionServesOnlyATurnOfItsOwnServersAndScope) {
  // The agent cannot close sessions: discovery keeps s-1. Later sessions get new ids.
  std::string results;
  // Five numbered answers, one for each session/new the test expects. As the agent hands them out
  // in order, the id a turn ran on tells whether it claimed the kept session or opened the next
  // one.
  for (int i = 1; i <= 5; ++i) {
    results += (i > 1 ? "," : "") + std::string(R"({"sessionId":"s-)") + std::to_string(i) +
               R"(","configOptions":)" + kModelRows + "}";
  }
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(false) +
                             R"(},"session/new":{"results":[)" + results + R"(]},
                             "session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  route.identity = TestIdentity("opencode");
  auto sup = New();
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  ASSERT_TRUE(sup->HasLiveSession(route, "s-1"));
  // Submits one turn on the shared route. Only the key, the runtime scope and the MCP servers
  // vary, so any difference in the session chosen comes from those.
  auto turn = [&](const std::string& key, const std::string& scope,
                  std::vector<MCPServerStdio> servers) {
    SubmitRequest r;
    r.turn_key = key;
    r.route = route;
    r.runtime_scope = scope;
    r.mcp_servers = std::move(servers);
    r.prompt = "go";
    return sup->Submit(sync::Background(), r);
  };
  // Returns the session id in the latest prompt the agent received, or an empty string if there
  // was none. Comparing it with the turn's result checks that the reported session is also the one
  // the prompt was sent to.
  auto prompted = [&] {
    std::vector<canonical::Value> prompts = RequestParams("session/prompt");
    return prompts.empty() ? std::string()
                           : std::string(prompts.back().AsObject().Find("sessionId")->AsString());
  };

  // A plain start never takes the kept session: it is not a turn and may need its own servers.
  auto started = sup->Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(started->id, "s-2");
  // A turn with MCP servers gets a session of its own; one with the same servers claims the
  // kept session, whatever its runtime scope (the turn binds it to its scope).
  const MCPServerStdio files{"files", "/usr/bin/env", {}, {}, ""};
  // The rows depend on each other and must run in this order. The first opens s-3 and leaves s-1
  // held, the second claims s-1, and the last two find nothing to claim and open s-4 and s-5.
  struct Case {
    const char* name;
    std::string scope;
    std::vector<MCPServerStdio> servers;
    std::string ran_on;
  } cases[] = {
      {"with servers", "", {files}, "s-3"},
      {"the same servers, in a runtime scope", "scope-a", {}, "s-1"},
      {"the session is claimed once", "", {}, "s-4"},
      {"again in the scope: a session of its own", "scope-a", {}, "s-5"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = turn("turn-" + std::to_string(++n), c.scope, c.servers);
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.result.session_id, c.ran_on);
    EXPECT_EQ(prompted(), c.ran_on);
  }
  // One for discovery, one for the plain start and three for the turns that opened their own
  // session. The turn that claimed s-1 adds none.
  EXPECT_EQ(RequestParams("session/new").size(), 5u);
  // Claimed: discovery with another offer may open a session again.
  const std::string text = "rules";
  auto after = sup->DiscoverCapability(sync::Background(), route,
                                       {1, "v2", platform::crypto::SHA256Hex(text), text});
  EXPECT_FALSE(errors::Is(after.error(), kErrLiveCatalogUnavailable));
}

// While discovery proves the catalog on a session, a turn naming that session (by id or by
// handle) is refused before anything is sent, and so is a start the agent answers with that
// session; once the proof ends the refusal goes with it.
TEST_F(DiscoveryTest, AProbeSessionServesNoTurn) {
  const std::string gate = tmp_.Sub("close-gate");
  // The agent holds its answer to session/close until the gate file exists. This stops discovery
  // at a known point, with the models already read and the session still in use by the proof.
  const Route route =
      Generic(true, kModelRows, R"({"actions":[{"awaitFile":")" + gate + R"("}],"result":{}})");
  auto sup = New();
  // Discovery has to run on another thread because it blocks until the gate file is written, which
  // this thread does further down. The future is declared after the supervisor, so it is destroyed
  // first and its destructor waits for the task before the supervisor goes.
  auto discovering = std::async(
      std::launch::async, [&] { return sup->DiscoverCapability(sync::Background(), route, {}); });
  // Waits up to 6000 times 10 ms, one minute, for the close request to show up. Calls made before
  // that could arrive before the probe session exists and would not test the refusal.
  for (int i = 0; i < 6000 && RequestParams("session/close").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(RequestParams("session/close").empty());
  for (bool by_handle : {false, true}) {
    SubmitRequest r;
    r.turn_key = by_handle ? "turn-h" : "turn-id";
    r.route = route;
    r.prompt = "go";
    (by_handle ? r.provider_session_handle : r.session_id) = "s-1";
    SubmitOutcome out = sup->Submit(sync::Background(), r);
    ASSERT_TRUE(out.error) << by_handle;
    EXPECT_TRUE(errors::Is(*out.error, kErrLiveCatalogUnavailable))
        << by_handle << ": " << out.error->Message();
  }
  EXPECT_TRUE(RequestParams("session/prompt").empty());
  // A plain start whose agent hands out the probe's session id again does not take it over.
  auto started = sup->Start(sync::Background(), route, {}, {}, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(errors::Is(started.error(), kErrLiveCatalogUnavailable)) << started.error().Message();
  // Lets the agent answer the close. This must come before get(), which waits for a discovery that
  // cannot finish without it.
  WriteFile(gate, "");
  auto cap = discovering.get();
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  // Once the proof has ended the same start binds.
  auto later = sup->Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_EQ(later->id, "s-1");
}

TEST_F(DiscoveryTest, TheKeptSessionIsClaimedOnceAndOnlyWhileItsHolderLives) {
  std::string results;
  // More answers than discovery and the losing turn need, so a turn that does not get the kept
  // session receives an id other than s-1 and the two can be told apart.
  for (int i = 1; i <= 4; ++i) {
    results += (i > 1 ? "," : "") + std::string(R"({"sessionId":"s-)") + std::to_string(i) +
               R"(","configOptions":)" + kModelRows + "}";
  }
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(false) +
                             R"(},"session/new":{"results":[)" + results + R"(]},
                             "session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  route.identity = TestIdentity("opencode");
  auto sup = New();
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  auto request = [&](const std::string& key) {
    SubmitRequest r;
    r.turn_key = key;
    r.route = route;
    r.prompt = "go";
    return r;
  };
  // A turn with instructions never claims it (this route takes none, so the turn fails in its
  // own start); the session stays held.
  SubmitRequest framed = request("turn-framed");
  const std::string text = "rules";
  framed.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
  SubmitOutcome refused = sup->Submit(sync::Background(), framed);
  ASSERT_TRUE(refused.error);
  // The framed turn fails either way, so the error alone proves little. What matters is that it
  // did not take s-1, as the race below needs the session to be still held.
  EXPECT_NE(refused.result.session_id, "s-1");

  // Two turns race for it: exactly one runs on it, the other on a session of its own.
  auto one = std::async(std::launch::async,
                        [&] { return sup->Submit(sync::Background(), request("turn-a")); });
  auto two = std::async(std::launch::async,
                        [&] { return sup->Submit(sync::Background(), request("turn-b")); });
  SubmitOutcome a = one.get(), b = two.get();
  ASSERT_FALSE(a.error) << a.error->Message();
  ASSERT_FALSE(b.error) << b.error->Message();
  // Adds the two comparisons as integers: 1 means one winner, 2 that both turns ran on the kept
  // session and 0 that neither claimed it.
  EXPECT_EQ((a.result.session_id == "s-1") + (b.result.session_id == "s-1"), 1)
      << a.result.session_id << " " << b.result.session_id;
}

// A turn on a configuration-row route without a durable identity, with no session held for it,
// is refused before dispatch: no session is started for it.
TEST_F(DiscoveryTest, ARouteWithoutIdentityIsRefusedBeforeDispatchWithNothingHeld) {
  // The agent is able to answer both session/new and session/prompt, so nothing but the
  // supervisor's own check can make this turn fail. No discovery runs first, which is why no
  // session is held.
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(false) +
                             R"(},"session/new":{"result":{"sessionId":"s-1","configOptions":)" +
                             kModelRows + R"(}},
                             "session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  route.identity.reset();
  auto sup = New();
  SubmitRequest r;
  r.turn_key = "turn-1";
  r.route = route;
  r.prompt = "go";
  SubmitOutcome out = sup->Submit(sync::Background(), r);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->Message().find("acp: generic bootstrap has no route identity"),
            std::string::npos)
      << out.error->Message();
  EXPECT_EQ(FailureStageOf(*out.error), "before_prompt_validation");
  EXPECT_NE(out.result.session_id, "s-1");
  // The stage alone would not show that the agent was left alone; the empty request list does.
  EXPECT_TRUE(RequestParams("session/new").empty());
}

// A kept session does not outlive its agent process. The turn that would have claimed it fails
// before its prompt instead of quietly starting over on a new connection.
TEST_F(DiscoveryTest, AKeptSessionWhoseProcessEndedFailsTheTurn) {
  Route route = Generic(false, kModelRows);
  auto sup = New();
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  // The shared pointer keeps the session's state alive after the process is gone, so its
  // connection can still be asked whether it is usable.
  std::shared_ptr<SessionState> held = sup->LiveSession(route, "s-1");
  ASSERT_NE(held, nullptr);
  // A negative process id addresses the whole process group, so children started by the agent end
  // as well. The call relies on the agent leading a group of its own; the zero result confirms
  // that the group was found.
  ASSERT_EQ(kill(-held->conn->PID(), SIGKILL), 0);
  // The connection notices the death a little later than the signal is sent. Without this wait the
  // turn could still see a usable connection and fail at another stage.
  for (int i = 0; i < 6000 && held->conn->Usable(); ++i) std::this_thread::sleep_for(10ms);
  SubmitRequest r;
  r.turn_key = "turn-1";
  r.route = route;
  r.prompt = "go";
  SubmitOutcome out = sup->Submit(sync::Background(), r);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->Message().find("acp: discovery bootstrap is unavailable"), std::string::npos)
      << out.error->Message();
  EXPECT_EQ(FailureStageOf(*out.error), "before_prompt_validation");
}

// The same -32601 answer to session/close lets a generic route keep its session and succeed. A
// codex route has no such fallback, so the failed close becomes a failed discovery.
TEST_F(DiscoveryTest, ACodexRouteThatCannotCloseItsSessionFails) {
  // Only routes whose controls go through configuration rows may keep a discovery session.
  Route route = RouteOf(
      Spec(
          R"({"config":{"configOptions":)" + std::string(kModelRows) +
          R"(},"methods":{"session/close":{"error":{"code":-32601,"message":"Method not found"}}}})"),
      "codex");
  route.identity = TestIdentity("codex");
  auto sup = New();
  auto got = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrDiscoveryFailed));
  // Both models were selected in turn before the close was tried, so the proof itself had run and
  // the close is what failed.
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=m1", "model=m2"}));  // its speeds
  // Reaches through the wrapping discovery error to the agent's own reply, which shows that its
  // code is still available to callers.
  const ProviderError* reply = errors::As<ProviderError>(got.error());
  ASSERT_NE(reply, nullptr) << got.error().Message();
  EXPECT_EQ(reply->code, -32601);
  EXPECT_TRUE(sup->HasLiveSession(route, "s-1"));  // its close failed: still registered
}

TEST_F(DiscoveryTest, CodexSpeedsAreProvedModelByModel) {
  // Builds one select row as JSON from its id, its current value and its allowed values. For
  // example, row("fast-mode", "off", {"on", "off"}) offers two options with "off" selected. The
  // current value is not checked against the options.
  auto row = [](const std::string& id, const std::string& current,
                std::initializer_list<const char*> values) {
    std::string opts;
    for (const char* v : values) {
      opts += std::string(opts.empty() ? "" : ",") + R"({"value":")" + v + R"(","name":"x"})";
    }
    return R"({"id":")" + id + R"(","name":"N","type":"select","currentValue":")" + current +
           R"(","options":[)" + opts + "]}";
  };
  // Scripts an agent whose further rows depend on the selected model: m1 has the speeds normal and
  // fast, m2 has what the test passes in, and m3 has none. Speeds can therefore be learned only by
  // selecting the models one after another. The models argument changes the length of the list,
  // not these entries.
  auto route_with = [&](const std::string& m2_rows, int models = 3) {
    std::string options;
    for (int i = 1; i <= models; ++i) {
      options +=
          std::string(i > 1 ? "," : "") + R"({"value":"m)" + std::to_string(i) + R"(","name":"M"})";
    }
    const std::string model =
        R"({"id":"model","name":"Model","type":"select","currentValue":"m1","options":[)" +
        options + "]}";
    Route r =
        RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(true) +
                     R"(}},"sessionConfig":{"configOptions":[)" + model + R"(],"byModel":{"m1":[)" +
                     row("speed-mode", "normal", {"normal", "fast"}) + R"(],"m2":[)" + m2_rows +
                     R"(],"m3":[]}}})"),
                "codex");
    r.identity = TestIdentity("codex");
    return r;
  };
  {
    SCOPED_TRACE("speeds, a fast switch, neither");
    const Route route = route_with(row("fast-mode", "off", {"on", "off"}) + "," +
                                   row("speed-mode", "normal", {"normal"}));
    auto sup = New();
    auto cap = sup->DiscoverCapability(sync::Background(), route, {});
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    ASSERT_EQ(cap->models.size(), 3u);
    EXPECT_TRUE(cap->models[0].fast);
    EXPECT_EQ(cap->models[0].speeds, (std::vector<std::string>{"normal", "fast"}));
    EXPECT_FALSE(cap->models[1].fast);  // only the speed row counts
    EXPECT_EQ(cap->models[1].speeds, (std::vector<std::string>{"normal"}));
    EXPECT_FALSE(cap->models[2].fast);
    EXPECT_TRUE(cap->models[2].speeds.empty());
    // Each model is selected once, in catalogue order, even though m1 is already the current one.
    EXPECT_EQ(Selections(), (std::vector<std::string>{"model=m1", "model=m2", "model=m3"}));
  }
  struct Refusal {
    const char* name;
    std::string m2_rows;
    // A null error marks the case that must be accepted.
    const char* error;
  } refusals[] = {
      {"a fast switch of yes and no", row("fast-mode", "yes", {"yes", "no"}),
       "acp: Codex Fast mode acknowledgement is malformed"},
      {"a fourth speed", row("speed-mode", "normal", {"normal", "fast", "ultrafast", "turbo"}),
       "acp: Codex speed acknowledgement is malformed"},
      {"speeds without normal", row("speed-mode", "fast", {"fast"}),
       "acp: Codex speed acknowledgement is malformed"},
      {"a fast switch on", row("fast-mode", "on", {"on", "off"}), nullptr},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    auto sup = New();
    auto cap = sup->DiscoverCapability(sync::Background(), route_with(c.m2_rows), {});
    if (c.error == nullptr) {
      ASSERT_TRUE(cap.has_value()) << cap.error().Message();
      // Here m2 has no speed row, so its on/off switch decides and the model counts as fast. In
      // the block above a speed row was present and outweighed the switch.
      EXPECT_TRUE(cap->models[1].fast);
      continue;
    }
    ASSERT_FALSE(cap.has_value());
    EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
    EXPECT_NE(cap.error().Message().find(c.error), std::string::npos) << cap.error().Message();
  }
  // 129 models are refused before any selection.
  auto sup = New();
  // Each model would cost one selection, so the number is checked against the bound first. The
  // empty list of selections below shows that the refusal came before the probing and not partway
  // through it.
  auto many = sup->DiscoverCapability(sync::Background(), route_with("", 129), {});
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().Message().find(
                "acp: Codex discovery session is unavailable or exceeds its probe bound"),
            std::string::npos)
      << many.error().Message();
  EXPECT_TRUE(Selections().empty());
}

// Another connection of the same profile whose launch names another provider registered a
// session s-1 of the "codex" route provider: the proof cannot tell which session it holds, so it
// selects nothing.
TEST_F(DiscoveryTest, TwoCodexSessionsOfTheSameIdProviderAndProfileAreAmbiguous) {
  const std::string model =
      R"({"id":"model","name":"Model","type":"select","currentValue":"m1","options":[)"
      R"({"value":"m1","name":"M"},{"value":"m2","name":"M"}]})";
  // Each route its own scenario, so its own connection; the twin's first.
  auto codex = [&](const std::string& launch_provider) {
    Route r = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(true) +
                           R"(}},"config":{"configOptions":[)" + model + "]}}"),
                      "codex");
    // The route provider stays "codex" for both; only the provider in the launch differs. The two
    // sessions thus share id, route provider and profile while they belong to separate
    // connections.
    r.launch.provider = launch_provider;
    r.identity = TestIdentity("codex");
    return r;
  };
  const Route twin = codex("codex-twin");
  const Route route = codex("codex");
  auto sup = New();
  // The twin has to be started first and stays open, so that its s-1 is registered when discovery
  // opens a session with the same id.
  ASSERT_TRUE(sup->Start(sync::Background(), twin, {}, {}, {}).has_value());
  auto cap = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
  EXPECT_NE(cap.error().Message().find("acp: Codex discovery session is ambiguous"),
            std::string::npos)
      << cap.error().Message();
  EXPECT_TRUE(Selections().empty());
}

// Plain discovery may answer from its cache, whereas a refresh has to prove again each time until
// one fails. After that the two differ: refreshes repeat the failure and discovery goes on serving
// the last good catalogue.
TEST_F(DiscoveryTest, RefreshProvesAgainAndLatchesOnlyForRefreshes) {
  // A complete session/new result with both models. The scenario uses it twice, for the first
  // discovery and the first refresh; the third answer has no configOptions, which makes the second
  // refresh fail.
  const std::string ok = R"({"sessionId":"s-1","configOptions":)" + std::string(kModelRows) + "}";
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(true) +
                             R"(},"session/close":{"result":{}},"session/new":{"results":[)" + ok +
                             "," + ok + R"(,{"sessionId":"s-1"}]}}})"));
  route.identity = TestIdentity("opencode");
  auto sup = New();
  // Like the Connected form of discovery, a refresh needs an existing connection and will not open
  // one.
  EXPECT_TRUE(
      errors::Is(sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {}).error(),
                 kErrRouteNotConnected));
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  auto fresh = sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(fresh->models.size(), 2u);
  EXPECT_EQ(RequestParams("session/new").size(), 2u);
  // The refresh closed its session as well, so repeated refreshes do not pile up sessions on the
  // agent.
  EXPECT_EQ(RequestParams("session/close").size(), 2u);
  EXPECT_FALSE(sup->HasLiveSession(route, "s-1"));

  // The third proof finds no models: refreshes keep failing with it, discovery keeps the
  // earlier catalogue, and no further session is opened for either.
  auto failed = sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), kErrDiscoveryFailed));
  EXPECT_EQ(RequestParams("session/new").size(), 3u);
  auto again = sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), failed.error().Message());
  auto cached = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->models.size(), 2u);
  EXPECT_EQ(RequestParams("session/new").size(), 3u);

  // Every successful refresh raised the connection's catalogue revision, which sessions record.
  ASSERT_TRUE(sup->Start(sync::Background(), route, {}, {}, {}).has_value());
  std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  // The one successful refresh accounts for this value. The first discovery and the failed refresh
  // did not raise the revision.
  EXPECT_EQ(state->model_catalog_revision, 1u);
}

// The counterpart to the test above: with no good catalogue to fall back on, the failed refresh is
// also what discovery reports.
TEST_F(DiscoveryTest, ARefreshFailureWithoutAnEarlierCatalogue) {
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(true) +
                             R"(},"session/new":{"error":{"code":-32000,"message":"busy"}}}})"));
  route.identity = TestIdentity("opencode");
  auto sup = New();
  // Connects the route without opening a session. The refresh needs that connection, and the count
  // of one at the end belongs to the refresh alone.
  ASSERT_TRUE(sup->Capability(sync::Background(), route).has_value());
  auto failed = sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
  ASSERT_FALSE(failed.has_value());
  auto discovered = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(discovered.has_value());
  EXPECT_EQ(discovered.error().Message(), failed.error().Message());
  // Discovery took over the latched failure without trying for itself; an attempt of its own would
  // have made this two.
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
}

// A refresh is refused up front where a fresh proof is not supported. For the generic runtime the
// missing close decides; the grok route is refused although its agent can close sessions.
TEST_F(DiscoveryTest, RefreshesThatCannotBeProved) {
  struct Case {
    const char* name;
    std::string provider;
    bool can_close;
  } cases[] = {{"grok", "grok", true},
               {"generic runtime without session close", "opencode", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = Generic(c.can_close, kModelRows, R"({"result":{}})", c.provider);
    auto sup = New();
    ASSERT_TRUE(sup->Capability(sync::Background(), route).has_value());
    auto got = sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), kErrFreshDiscoveryUnsupported)) << got.error().Message();
    // The refusal comes before any session is opened, so a runtime that cannot close is not left
    // with an extra one.
    EXPECT_TRUE(RequestParams("session/new").empty());
  }
}

// Two refreshes that overlap share a single proof and both receive its result. The agent holds its
// session/new answer until a file appears, which keeps the first refresh in flight while the
// second one joins.
TEST_F(DiscoveryTest, ConcurrentRefreshesShareOneFlight) {
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + Init(true) +
                             R"(},"session/close":{"result":{}},"session/new":{
                             "actions":[{"awaitFile":")" +
                             tmp_.Sub("go") + R"("}],"result":{"sessionId":"s-1",
                             "configOptions":)" +
                             std::string(kModelRows) + "}}}}"));
  route.identity = TestIdentity("opencode");
  auto sup = New();
  ASSERT_TRUE(sup->Capability(sync::Background(), route).has_value());
  auto first = std::async(std::launch::async, [&] {
    return sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
  });
  // The first refresh must have reached the agent before the second begins, so that it is clear
  // which call owns the flight.
  for (int i = 0; i < 6000 && RequestParams("session/new").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The second caller finds the flight the agent still holds (it reaches the flight table
  // without any request of its own); the agent answers only afterwards. The hold is long enough
  // for a loaded machine to start the second call: one that came after the flight ended would
  // open a second session.
  auto second = std::async(std::launch::async, [&] {
    return sup->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
  });
  std::this_thread::sleep_for(2s);
  // Releases the agent. Both futures are read only after this, since neither call can return while
  // the answer is held.
  WriteFile(tmp_.Sub("go"), "");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(a->models, b->models);
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
}

// Commands are looked up by session, connection and identity together, and only while the
// session's runtime is not retired. The scripted agent sends its command list before it answers
// session/new, so the supervisor has to hold on to a list for a session whose id it has not been
// given yet.
TEST_F(DiscoveryTest, CommandsOfALiveSession) {
  Route route = RouteOf(Spec(R"({"methods":{"session/new":{
      "actions":[{"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
          "sessionUpdate":"available_commands_update",
          "availableCommands":[{"name":"review","description":"Review it"}]}}}}],
      "result":{"sessionId":"s-1"}}}})"));
  route.identity = TestIdentity("opencode");
  auto sup = New();
  EXPECT_TRUE(
      errors::Is(sup->AvailableCommandsForSession("s-1", route).error(), kErrRouteNotConnected));
  ASSERT_TRUE(sup->Start(sync::Background(), route, {}, {}, {}).has_value());
  auto commands = sup->AvailableCommandsForSession("s-1", route);
  ASSERT_TRUE(commands.has_value()) << commands.error().Message();
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0].id, "review");
  // The connection exists by now, so an unknown session gives the missing catalogue error and not
  // the error for an unconnected route seen at the start.
  EXPECT_TRUE(errors::Is(sup->AvailableCommandsForSession("s-2", route).error(),
                         kErrCommandCatalogUnavailable));
  // Same connection, another identity: not the same catalogue.
  Route other = route;
  other.identity->mcp_authority_digest = std::string(64, '9');
  EXPECT_TRUE(errors::Is(sup->AvailableCommandsForSession("s-1", other).error(),
                         kErrCommandCatalogUnavailable));
  // A session of a retired runtime has no catalogue any more, though its agent lives on.
  ASSERT_TRUE(sup->BindRuntimeScope(*sup->LiveSession(route, "s-1"), "scope-a", 0).has_value());
  // Binding to a scope does not hide the commands. This check makes the retirement that follows
  // the sole reason for the later refusal.
  ASSERT_TRUE(sup->AvailableCommandsForSession("s-1", route).has_value());
  sup->RetireRuntime("scope-a", "reset-1");
  EXPECT_TRUE(errors::Is(sup->AvailableCommandsForSession("s-1", route).error(),
                         kErrCommandCatalogUnavailable));
  EXPECT_TRUE(sup->HostConnected("opencode"));
}

// What a cached proof still claims once the connection's controls revision moved on.
TEST(WithheldUnprovedTest, ControlsAndContextStandOnlyAtTheRevisionTheyWereObservedAt) {
  // Builds a select row whose only value is its current one. Choices are given just for the model
  // row, the one that carries context data.
  auto row = [](std::string id, std::string category, std::string current,
                std::vector<ModeOption> choices = {}) {
    ConfigOption r;
    r.id = std::move(id);
    r.type = "select";
    r.category = std::move(category);
    r.current = current;
    r.values = {current};
    r.choices = std::move(choices);
    return r;
  };
  // Builds the same full catalogue for each case, with m1 selected. "effort" is known by its id
  // and "level" by its category thought_level, so both ways of recognising an effort row are
  // covered.
  auto capability = [&](const std::string& provider) {
    acp::Capability cap;
    cap.provider = provider;
    ModeOption m1{"m1", "M1", "", 200000, "m1-resolved", false};
    cap.config_options = {row("model", "model", "m1", {m1}), row("effort", "", "high"),
                          row("level", "thought_level", "deep"), row("speed", "", "fast"),
                          row("mode", "mode", "ask")};
    Model a{"m1", "M1", "", {"low", "high"}, "high", true, 200000, {}, "m1-resolved", false,
            3,    true, {}};
    Model b{"m2", "M2", "", {"low"}, "low", true, 100000, {}, "", false, 3, true, {}};
    cap.models = {a, b};
    return cap;
  };
  // Joins the ids of the remaining rows in order, each followed by a comma, so one comparison
  // catches a missing, extra or moved row.
  auto ids = [](const acp::Capability& cap) {
    std::string out;
    for (const ConfigOption& r : cap.config_options) out += r.id + ",";
    return out;
  };
  struct Case {
    const char* name;
    std::string provider;
    // The revision at which each model's controls were proved. A model is withheld when its
    // revision is not the current one or when it is missing from a map that has entries, as m2 is
    // in the devin case. An empty map means no controls were proved model by model, and nothing of
    // them is withheld.
    std::map<std::string, uint64_t> controls;
    // Context is withheld only if it was observed and the revision has moved since. With false it
    // stays even at revision 9.
    bool context_observed;
    // The current controls revision. At 3 everything still stands; at 4, controls proved at 3 are
    // stale while those proved at 4 remain.
    uint64_t now;
    std::string rows;       // the row ids left
    bool m1_controls;       // m1 keeps its efforts and speed
    bool m2_controls;       // m2 keeps its efforts and speed
    bool context_withheld;  // windows and resolved ids cleared and marked invalid
  } cases[] = {
      {"nothing moved",
       "opencode",
       {{"m1", 3}, {"m2", 3}},
       true,
       3,
       "model,effort,level,speed,mode,",
       true,
       true,
       false},
      {"the revision moved: the selected model's rows go",
       "opencode",
       {{"m1", 3}, {"m2", 3}},
       true,
       4,
       "model,speed,mode,",
       false,
       false,
       true},
      {"only the other model is unproved",
       "opencode",
       {{"m1", 4}, {"m2", 3}},
       false,
       4,
       "model,effort,level,speed,mode,",
       true,
       false,
       false},
      {"devin also loses its speed row",
       "devin",
       {{"m1", 3}},
       true,
       4,
       "model,mode,",
       false,
       false,
       true},
      {"no controls proved: only the context is withheld",
       "claude",
       {},
       true,
       4,
       "model,effort,level,speed,mode,",
       true,
       true,
       true},
      {"context not observed stays",
       "claude",
       {},
       false,
       9,
       "model,effort,level,speed,mode,",
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 3 is the revision at which the context was observed. It is compared with c.now
    // separately from the controls, which is why one case can lose its controls and keep its
    // context, or the reverse.
    const acp::Capability got =
        WithheldUnproved(capability(c.provider), c.controls, c.context_observed, 3, c.now);
    EXPECT_EQ(ids(got), c.rows);
    ASSERT_EQ(got.models.size(), 2u);
    EXPECT_EQ(!got.models[0].efforts.empty() && got.models[0].fast &&
                  got.models[0].default_effort == "high",
              c.m1_controls);
    EXPECT_EQ(!got.models[1].efforts.empty() && got.models[1].fast, c.m2_controls);
    for (const Model& m : got.models) {
      // Controls are judged model by model, but context is judged for the whole capability, so
      // both models are expected to have the same flag.
      EXPECT_EQ(m.context_metadata_invalid, c.context_withheld);
      if (c.context_withheld) {
        EXPECT_EQ(m.context_window_tokens, 0);
        EXPECT_TRUE(m.resolved_model_id.empty());
      }
    }
    // The model row comes first and survives in every case, so index 0 is valid. Its choice
    // repeats the context data of m1 and has to be cleared along with the model, or the two would
    // disagree.
    const ModeOption& choice = got.config_options[0].choices[0];
    EXPECT_EQ(choice.context_metadata_invalid, c.context_withheld);
    EXPECT_EQ(choice.context_window_tokens, c.context_withheld ? 0 : 200000);
  }
}

}  // namespace
}  // namespace darovidiz::acp
