// Submit against the scripted agent: the checks before the prompt is dispatched, the wait and
// cancel paths, the reply made a result, and the agent's terminal requests.
#include <gtest/gtest.h>

#include <future>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/process_scope.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// The canonical text has its object members in sorted order, as the expected strings of the edit
// tests show, so a test that compares against it must write its members sorted too. The result is
// taken without a check, so pass only values that encode.
std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }

std::string Chunk(const std::string& text) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
      "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         text + R"("}}}}})";
}

// Fixture for turns run against a scripted agent. Events arrive through a callback while Submit
// may be running on another thread, so they are kept under a mutex; what the agent received or
// recorded is read by polling, because it can lag behind the call that caused it.
class SubmitTest : public SupervisorTest {
 protected:
  // A minimal valid turn with no session id, so by itself it sets up a new session. A test that
  // continues a session must set session_id and pick another turn key. The event callback captures
  // the fixture, which therefore has to outlive the turn.
  SubmitRequest Request(const Route& route) {
    SubmitRequest r;
    r.turn_key = "turn-1";
    r.route = route;
    r.prompt = "Fix the bug";
    r.on_event = [this](const PublicEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    return r;
  }
  // Hands out a copy made under the lock, so a caller can loop over it while the running turn
  // still adds events.
  std::vector<PublicEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Polls for up to a minute (6000 rounds of 10 ms) until the agent has recorded the request. The
  // fatal assertion leaves only this helper, not the test that called it, so after a timeout the
  // caller carries on with a failure already recorded.
  void AwaitRequest(const std::string& method) {
    for (int i = 0; i < 6000 && RequestParams(method).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(RequestParams(method).empty()) << method;
  }
  // The number of notifications of a method the agent recorded, waiting a while for the first.
  int Notifications(const std::string& method, bool wait) {
    // Without waiting there is exactly one look, which suits a check that nothing was sent; with
    // waiting the limit is about a minute. The count is returned as soon as it is above zero, so
    // more notifications may still follow: compare it with zero rather than with an exact number.
    for (int i = 0; i < (wait ? 6000 : 1); ++i) {
      int n = 0;
      for (const canonical::Value& v : Record()) {
        const canonical::Value* m = v.AsObject().Find("notification");
        if (m != nullptr && m->AsString() == method) ++n;
      }
      if (n > 0 || !wait) return n;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  std::mutex mu_;
  std::vector<PublicEvent> events_;
};

// Reads the operation from the ErrorDetail found in the error. An error without such a detail
// gives an empty string, so a comparison with an expected operation fails instead of dereferencing
// null.
std::string Operation(const Err& err) {
  const ErrorDetail* d = errors::As<ErrorDetail>(err);
  return d != nullptr ? d->op : "";
}

// A well-formed authority digest of 64 characters for the MCP server descriptors. The case with
// the four-character digest "ab12" is its counterpart and is refused.
const std::string kAuthority(64, 'a');

// The table records how far each turn got. A session_news of 0 means it was stopped before
// session/new, 1 that the session was set up first; in both situations a refused turn must leave
// the agent without any session/prompt. Moving a check to the other side of the set-up therefore
// changes the expected count.
TEST_F(SubmitTest, ChecksBeforeThePromptIsDispatched) {
  struct Case {
    const char* name;
    // Edits the request just before it is submitted. The supervisor and the route are passed too,
    // for the case that discards the session while its own turn is being checked.
    std::function<void(SubmitRequest&, Supervisor&, const Route&)> change;
    std::optional<Err> want;  // nullopt: the turn runs
    // The failure stage read from the error. It stays empty for a turn cancelled at the first or
    // second check, which is reported through its outcome instead.
    std::string stage;
    std::string outcome;
    std::string session_id;  // of the result
    // How many session/new requests the agent must have seen: 1 unless the turn is stopped before
    // the set-up.
    size_t session_news = 1;
    // The operation named by the error. Only the cancel during the prompt write differs, because
    // by then the failure belongs to session/prompt itself.
    std::string op = "before prompt dispatch";
  };
  const Err any("any");
  // Shared by reference with the cancel checks below. Each case that counts resets it in its
  // change function, which runs right before its Submit; otherwise the count left by an earlier
  // case would move the check at which the next one acts.
  int calls = 0;
  std::vector<Case> cases = {
      {"cancelled at the first check",
       [&](SubmitRequest& r, Supervisor&, const Route&) { r.cancel_check = [] { return true; }; },
       kErrTurnCanceledCause, "", "canceled", "", 0},
      {"cancelled at the second check",
       [&](SubmitRequest& r, Supervisor&, const Route&) {
         calls = 0;
         // False on the first call and true on the second. The second check comes after the
         // set-up, so the result already carries session s-1 and one session/new was sent, yet the
         // turn still counts as plainly canceled.
         r.cancel_check = [&] { return ++calls == 2; };
       },
       kErrTurnCanceledCause, "", "canceled", "s-1"},
      {"cancelled as the prompt is written",
       [&](SubmitRequest& r, Supervisor&, const Route&) {
         calls = 0;
         // Calls one and two pass and the third cancels. At this point the prompt is being
         // written, so the outcome is unknown rather than canceled and the error carries a
         // transport stage, even though the agent records no prompt.
         r.cancel_check = [&] { return ++calls == 3; };
       },
       sync::kErrCanceled, "prompt_transport", "unknown", "s-1", 1, "session/prompt"},
      {"a prepared session claimed",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // Claiming a prepared session that this supervisor does not have is refused outright. The
         // turn does not fall back to setting up a session of its own, hence no session/new.
         r.prepared_session.emplace();
         r.prepared_session->lifecycle_id = "switch-1";
       },
       kErrExactPreparedUnavailable, "before_prompt_validation", "", "", 0},
      {"a blank prompt", [](SubmitRequest& r, Supervisor&, const Route&) { r.prompt = " \n\t"; },
       kErrPromptRequired, "before_prompt_validation", "", "", 0},
      {"a blank prompt with an attachment",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // A blank prompt is acceptable here because the attachment gives the turn content; the
         // case before it, without one, is refused.
         r.prompt = " ";
         r.attachments = {Attachment{"text", "notes.txt", "", "", "the notes"}};
       },
       std::nullopt, "", "completed", "s-1"},
      {"a turn key with a slash",
       [](SubmitRequest& r, Supervisor&, const Route&) { r.turn_key = "session-1/turn-2"; },
       std::nullopt, "", "completed", "s-1"},
      {"a turn key of 161 characters",
       [](SubmitRequest& r, Supervisor&, const Route&) { r.turn_key = std::string(161, 'k'); },
       kErrInvalidTurnKey, "before_prompt_validation", "", "", 0},
      {"a negative timeout, refused after the set-up",
       [](SubmitRequest& r, Supervisor&, const Route&) { r.timeout = std::chrono::seconds(-1); },
       kErrNegativeTimeout, "before_prompt_validation", "", "", 1},
      {"selections with an empty configuration",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // The configuration is present but empty, and the selections are accepted beside it.
         // Together with the next case this shows that the conflict depends on the configuration
         // having entries, not on the optional being set.
         r.config = Config{};
         // The scripted agent offers the option "effort" with the values low and high and
         // currently has low, so this selection names a real option and a real change.
         r.config_selections = {{"effort", std::string("high")}};
       },
       std::nullopt, "", "completed", "s-1"},
      {"selections with a configuration",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // Both forms now say the same thing, and the turn is still refused: the rule is one form
         // per turn, not that the two must agree. The refusal comes after session/new.
         r.config = Config{{"effort", std::string("high")}};
         r.config_selections = {{"effort", std::string("high")}};
       },
       kErrOneSelectionForm, "before_prompt_validation", "", "", 1},
      {"intents on a Codex route without a route policy",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // Changes only the request's copy of the route; the scripted agent behind it stays as it
         // was. The intents are refused before a session is made, since no route policy is given
         // to enforce them.
         r.route.provider = "codex";
         r.context.emplace();
         r.context->computer_use_intents = {ComputerUseIntent{"browser", "", ""}};
       },
       kErrComputerRouteUnenforceable, "before_prompt_validation", "", "", 0},
      {"intents without a Computer descriptor",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         r.context.emplace();
         r.context->computer_use_intents = {ComputerUseIntent{"browser", "", ""}};
         // The server has a full-length authority digest, but neither the name nor the bridge
         // argument that the neighbouring cases use, so it does not count as the descriptor the
         // intents need.
         r.mcp_servers = {MCPServerStdio{"vantorel", "/usr/bin/env", {}, {}, kAuthority}};
       },
       kErrComputerDescriptorRequired, "before_prompt_validation", "", "", 0},
      {"intents with a Computer descriptor of a short authority digest",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         r.context.emplace();
         r.context->computer_use_intents = {ComputerUseIntent{"browser", "", ""}};
         // Here the name fits and the digest is too short. The error is the same as for a missing
         // descriptor, so a descriptor with a bad digest is treated as none.
         r.mcp_servers = {MCPServerStdio{"vantorel_computer", "/usr/bin/env", {}, {}, "ab12"}};
       },
       kErrComputerDescriptorRequired, "before_prompt_validation", "", "", 0},
      {"intents with a Computer descriptor",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         r.context.emplace();
         r.context->computer_use_intents = {ComputerUseIntent{"browser", "", ""}};
         // The plain server name is enough once the arguments contain --computer-bridge and the
         // digest has its 64 characters; the turn then runs to completion.
         r.mcp_servers = {MCPServerStdio{
             "vantorel", "/usr/bin/env", {"--computer-bridge", "x"}, {}, kAuthority}};
       },
       std::nullopt, "", "completed", "s-1"},
      {"an image for an agent that takes no image input, staged as a file",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         r.attachments = {
             Attachment{"image", "shot.png", "image/png", "iVBORw0KGgoAAAANSUhEUg==", ""}};
       },
       std::nullopt, "", "completed", "s-1"},
      {"native connections on a turn that sets up its session",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // The selection is well formed by the rules of the next test. It is refused because this
         // turn has no session yet, and the refusal comes before one is set up.
         r.native_connections = {NativeConnectionSelection{"github", "app"}};
       },
       kErrNativeConnectionsUnavailable, "before_prompt_validation", "", "", 0},
      {"a read-only context without a framework offer",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // The read-only item has its kind, binding state and a 64-character hash filled in, while
         // the request offers no framework, which is the condition this case is about.
         r.context.emplace();
         ReadOnlyContext item;
         item.kind = "own_continuity";
         item.continuity.emplace();
         item.continuity->binding_state = "unbound";
         item.continuity->content_hash = std::string(64, 'a');
         r.context->read_only = {item};
       },
       kErrInvalidReadOnlyContext, "before_prompt_validation", "", "", 0},
      {"a link-mode offer on a route not scoped for it",
       [](SubmitRequest& r, Supervisor&, const Route&) {
         // Removing the identity from the request's route takes away the scope the link needs. The
         // offer itself is the current one, so the refusal is about the route's authority.
         r.route.identity.reset();
         r.vantorel_link = vantorellink::CurrentOffer();
       },
       kErrLinkAuthority, "before_prompt_validation", "", "", 0},
      {"a reattestation without a retained session",
       [](SubmitRequest& r, Supervisor&, const Route&) { r.reattest_framework = true; },
       kErrReattestRequiresSession, "framework_request", "", "", 0},
      {"a refresh without a retained session",
       [](SubmitRequest& r, Supervisor&, const Route&) { r.refresh_framework = true; },
       kErrRefreshRequiresSession, "framework_request", "", "", 0},
      {"the session replaced between the checks",
       [&](SubmitRequest& r, Supervisor& sup, const Route& route) {
         calls = 0;
         // The route is captured by value and the supervisor by reference; the supervisor outlives
         // the call because the loop owns it. The callback runs inside Submit and acts on the
         // supervisor that is running the turn.
         r.cancel_check = [&calls, &sup, route] {
           // At the second check the new session is discarded, but the callback still returns
           // false. The turn is thus not cancelled: it has to notice by itself that its session is
           // gone, and fails at the runtime_session stage.
           if (++calls == 2) sup.DiscardSession(sup.LiveSession(route, "s-1"));
           return false;
         };
       },
       kErrConnectionUnavailable, "runtime_session", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a script and a supervisor of its own, so the request counts below start from
    // nothing and no live session carries over from the case before.
    const Route route = RouteOf(Spec(R"({"config":{"configOptions":[{"id":"effort","name":"Effort",
        "type":"select","currentValue":"low","options":[{"value":"low"},{"value":"high"}]}]},
        "methods":{"session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = Request(route);
    // Applied after the request is built, so a case overrides the defaults of Request, including
    // its copy of the route. The local route keeps its original value.
    c.change(req, **sup, route);
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    EXPECT_EQ(out.result.outcome, c.outcome);
    EXPECT_EQ(out.result.session_id, c.session_id);
    EXPECT_EQ(RequestParams("session/new").size(), c.session_news);
    // A case without an expected error must have reached the agent with exactly one prompt; the
    // error checks below do not apply to it.
    if (!c.want) {
      EXPECT_FALSE(out.error) << out.error->Message();
      EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
      continue;
    }
    // Fatal, because the lines after it dereference the error.
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errors::Is(*out.error, *c.want)) << out.error->Message();
    EXPECT_EQ(FailureStageOf(*out.error), c.stage);
    EXPECT_EQ(Operation(*out.error), c.op);
    // The rule all the refused cases share: whatever stopped the turn, and at whichever stage, the
    // agent saw no prompt.
    EXPECT_EQ(RequestParams("session/prompt").size(), 0u);
  }
}

// The native connection selections are checked first of all the inputs: a bad list is refused
// before the prompt, and before any agent is started.
TEST_F(SubmitTest, NativeConnectionSelectionsAreCheckedFirst) {
  using Sel = NativeConnectionSelection;
  // Nine selections, conn-0 to conn-8, and from them the first eight. The pair sits on either side
  // of the limit: eight pass the check and nine are refused.
  std::vector<Sel> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(Sel{"conn-" + std::to_string(i), "app"});
  std::vector<Sel> eight(nine.begin(), nine.end() - 1);
  // One letter and 127 more make the longest id accepted, 128 characters. The case that appends a
  // "c" has 129 and is refused.
  const std::string id128 = "a" + std::string(127, 'b');
  // Each case is refused, so the error tells which check was reached. kErrPromptRequired means the
  // selections passed and the blank prompt stopped the turn; kErrNativeConnectionsUnavailable
  // means the list itself was bad. The same id with two kinds passes, while the same id and kind
  // twice is a repeat.
  struct Case {
    const char* name;
    std::vector<Sel> selections;
    Err want;
  } cases[] = {
      {"none", {}, kErrPromptRequired},
      {"eight", eight, kErrPromptRequired},
      {"an id of 128 characters, both kinds",
       {Sel{id128, "app"}, Sel{id128, "mcp"}},
       kErrPromptRequired},
      {"nine", nine, kErrNativeConnectionsUnavailable},
      {"an id of 129 characters", {Sel{id128 + "c", "app"}}, kErrNativeConnectionsUnavailable},
      {"an id that starts with a dot", {Sel{".github", "app"}}, kErrNativeConnectionsUnavailable},
      {"an id with a slash", {Sel{"git/hub", "app"}}, kErrNativeConnectionsUnavailable},
      {"an empty id", {Sel{"", "app"}}, kErrNativeConnectionsUnavailable},
      {"another kind", {Sel{"github", "tool"}}, kErrNativeConnectionsUnavailable},
      {"a kind in capitals", {Sel{"github", "App"}}, kErrNativeConnectionsUnavailable},
      {"a repeat", {Sel{"github", "app"}, Sel{"github", "app"}}, kErrNativeConnectionsUnavailable},
  };
  const Route route =
      RouteOf(Spec(R"({"methods":{"session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  // One supervisor serves the whole table, since no case gets as far as starting an agent. The
  // check after the loop relies on this: a single case that started one would show there.
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitRequest req = Request(route);
    req.prompt = " ";  // refused at the prompt unless the selections are refused first
    req.native_connections = c.selections;
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errors::Is(*out.error, c.want)) << out.error->Message();
    EXPECT_EQ(FailureStageOf(*out.error), "before_prompt_validation");
  }
  EXPECT_FALSE((*sup)->HostConnected("opencode"));
}

// A live session continued by a later turn must still carry what that turn needs; nothing is
// sent for a turn it cannot serve, and it keeps serving the turns it can.
TEST_F(SubmitTest, ALiveSessionMustStillCarryWhatTheTurnNeeds) {
  const Route route =
      RouteOf(Spec(R"({"methods":{"session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // The first turn sets up session s-1 with no MCP servers and no framework text. The cases below
  // ask for exactly those things, which the session does not have.
  SubmitOutcome first = (*sup)->Submit(sync::Background(), Request(route));
  ASSERT_FALSE(first.error) << first.error->Message();
  const std::string text = "Follow the house rules.";
  // The order of the table matters: the turn that needs nothing new comes last, so it also proves
  // that the three refusals before it left the session usable.
  struct Case {
    const char* name;
    std::function<void(SubmitRequest&)> change;
    std::optional<Err> want;
    std::string stage;
  } cases[] = {
      {"native connections",
       [](SubmitRequest& r) {
         r.native_connections = {NativeConnectionSelection{"github", "app"}};
       },
       kErrNativeConnectionsUnavailable, "before_prompt_validation"},
      {"other MCP servers",
       [](SubmitRequest& r) {
         // The session was set up without servers, and this turn names one. The set is not changed
         // on the live session; the turn fails at the stage of the retained session.
         r.mcp_servers = {MCPServerStdio{"vantorel", "/usr/bin/env", {}, {}, kAuthority}};
       },
       kErrSessionMCPChanged, "retained_session_mcp"},
      {"instructions the session never acknowledged",
       [&](SubmitRequest& r) {
         // The hash is computed from the text itself, so the offer is consistent. What is missing
         // is the session's receipt for it, because no earlier turn delivered these instructions.
         r.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
       },
       kErrFrameworkReceiptMissing, "framework_receipt"},
      {"nothing new", [](SubmitRequest&) {}, std::nullopt, ""},
  };
  // The prompts the agent should have seen so far, starting at 1 for the turn above. It rises only
  // when a case is expected to run, so a refused turn that leaked its prompt would break the
  // count.
  size_t prompts = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitRequest req = Request(route);
    // The first turn used turn-1, so the cases take turn-2, turn-3 and so on: n becomes 1 in the
    // first round and the key gets n + 1.
    req.turn_key = "turn-" + std::to_string(++n + 1);
    req.session_id = "s-1";
    c.change(req);
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    // Still the single session/new of the first turn. A turn the session cannot serve must not be
    // answered by quietly opening another one.
    EXPECT_EQ(RequestParams("session/new").size(), 1u);
    if (!c.want) {
      ASSERT_FALSE(out.error) << out.error->Message();
      EXPECT_EQ(out.result.session_id, "s-1");
      EXPECT_EQ(RequestParams("session/prompt").size(), ++prompts);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errors::Is(*out.error, *c.want)) << out.error->Message();
    EXPECT_EQ(FailureStageOf(*out.error), c.stage);
    // A turn refused before dispatch has no outcome at all, which differs from "unknown", the
    // outcome used once the prompt may have reached the agent.
    EXPECT_EQ(out.result.outcome, "");
    EXPECT_EQ(RequestParams("session/prompt").size(), prompts);
  }
}

// A live session asked for a Computer Use route it never took: the refresh that would give it
// the route is not available here, so the turn fails before its prompt, joined after the route
// failure, at the retained session's stage.
TEST_F(SubmitTest, ALiveSessionWithoutTheComputerRouteAskedFor) {
  const Route route =
      RouteOf(Spec(R"({"methods":{"session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitOutcome first = (*sup)->Submit(sync::Background(), Request(route));
  ASSERT_FALSE(first.error) << first.error->Message();
  SubmitRequest again = Request(route);
  again.turn_key = "turn-2";
  // The id returned by the first turn makes this a continuation; the session was set up without
  // any route policy.
  again.session_id = first.result.session_id;
  again.codex_computer_route = CodexComputerRoutePolicy{"vantorel", "rev-1", std::string(64, 'b')};
  SubmitOutcome out = (*sup)->Submit(sync::Background(), again);
  ASSERT_TRUE(out.error);
  // Both causes must be found in the one joined error: that the route is unavailable, and that the
  // refresh which could have supplied it does not qualify. Dropping either from the join would
  // hide half of the reason from a caller that tests for it.
  EXPECT_TRUE(errors::Is(*out.error, kErrComputerRouteUnavailable)) << out.error->Message();
  EXPECT_TRUE(errors::Is(*out.error, kErrComputerRefreshUnqualified)) << out.error->Message();
  EXPECT_EQ(FailureStageOf(*out.error), "retained_session_mcp");
  // Both counts are those of the first turn, so the failed one neither replaced the session nor
  // sent a prompt.
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
  // Without the policy the same session serves the next turn.
  again.turn_key = "turn-3";
  // The refusal belonged to that one turn's request. With the policy removed and a new turn key,
  // the retained session is used again.
  again.codex_computer_route.reset();
  out = (*sup)->Submit(sync::Background(), again);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.result.session_id, first.result.session_id);
}

TEST_F(SubmitTest, RoutesFoundBySessionIDAndRetiredHandles) {
  // Two routes (two profiles) whose agents both named their session s-1.
  Route a = RouteOf(Spec("{}")), b = RouteOf(Spec("{}"));
  // Both scripts are empty, so the agents behave alike; the differing profile ids are what keep
  // the two routes apart in the supervisor, each with its own live s-1.
  a.launch.profile_id = "profile-a";
  b.launch.profile_id = "profile-b";
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  ASSERT_TRUE((*sup)->Start(sync::Background(), a, {}, {}, {}).has_value());
  ASSERT_TRUE((*sup)->Start(sync::Background(), b, {}, {}, {}).has_value());
  // An empty route with only a session id makes Submit look for the route among the live sessions.
  // Two sessions are called s-1, so it refuses to choose between them.
  SubmitRequest req = Request(Route{});
  req.session_id = "s-1";
  SubmitOutcome ambiguous = (*sup)->Submit(sync::Background(), req);
  ASSERT_TRUE(ambiguous.error);
  EXPECT_TRUE(errors::Is(*ambiguous.error, kErrAmbiguousSessionID)) << ambiguous.error->Message();
  // No live session has this id, so no route is found, the empty one is kept, and the turn fails
  // on the missing provider. The message is searched rather than compared because it is wrapped in
  // further context.
  req.session_id = "s-9";
  SubmitOutcome unknown = (*sup)->Submit(sync::Background(), req);
  ASSERT_TRUE(unknown.error);
  EXPECT_NE(unknown.error->Message().find("acp: route provider is required"), std::string::npos)
      << unknown.error->Message();

  // A session of a retired scope: its handle is refused even while a session of that id lives.
  Route c = RouteOf(Spec("{}"));
  SubmitRequest scoped = Request(c);
  // The scope ties the session this turn sets up to scope-a, so that the reset below retires it.
  scoped.runtime_scope = "scope-a";
  ASSERT_FALSE((*sup)->Submit(sync::Background(), scoped).error);
  (*sup)->RetireRuntime("scope-a", "reset-1");
  // Starts a fresh session on the same route, outside the retired scope. Its agent again calls it
  // s-1, so the id alone would match a live session.
  ASSERT_TRUE((*sup)->Start(sync::Background(), c, {}, {}, {}).has_value());
  SubmitRequest resumed = Request(c);
  // Resumes by the provider's handle, not by session_id. The handle is remembered as retired, and
  // that takes precedence over the live session of the same name; otherwise the turn would
  // continue a conversation the reset had ended.
  resumed.provider_session_handle = "s-1";
  SubmitOutcome retired = (*sup)->Submit(sync::Background(), resumed);
  ASSERT_TRUE(retired.error);
  EXPECT_TRUE(errors::Is(*retired.error, kErrNativeSessionRetired)) << retired.error->Message();
  EXPECT_EQ(FailureStageOf(*retired.error), "runtime_session");
}

// Every case runs one turn on another thread, tries to submit the same key again, optionally
// cancels, and then checks how the turn ended. A turn ends unknown when its agent never settled
// it, and canceled only when the agent replied within the grace after a cancel.
TEST_F(SubmitTest, WaitAndCancel) {
  // Makes the agent hold its reply until the cancel notification arrives, so its end_turn can come
  // only after the cancel. The outcome is then canceled, although the stop reason reads like a
  // normal end.
  const std::string hold = R"({"awaitNotification":"session/cancel"})";
  // A permission question from the agent, left open by the test. It checks that a cancel answers
  // pending questions even when the agent cannot be told about the cancel.
  const std::string permission =
      R"({"request":{"method":"session/request_permission","params":{"sessionId":"s-1",
      "toolCall":{"toolCallId":"c-1","title":"Run ls"},"options":[{"optionId":"allow","name":"Allow",
      "kind":"allow_once"}]}}})";
  struct Case {
    const char* name;
    std::string prompt;  // the session/prompt method of the scenario
    bool supports_cancel;
    // The turn's own deadline. It is zero in the two cases that a delivered cancel brings to an
    // end; the case without cancel support needs one, since its agent never replies and its turn
    // ends by running out of time.
    std::chrono::milliseconds timeout;
    bool cancel;  // Cancel from outside once the prompt is out
    // What Cancel returns: "delivered" when the agent supports cancelling, "unsupported" when it
    // does not. Unsupported is not an error; the turn keeps running until its deadline.
    std::string cancel_status;
    std::string outcome;
    std::string error;  // "" none
    // Whether the agent must be told. It is true for the deadline case as well, where nobody calls
    // Cancel: running out of time also sends session/cancel.
    bool session_cancel_sent;
    // How long a cancelled turn waits for the agent: short where the case waits it out, long
    // where the agent settles (so that a slow agent still settles within it).
    std::chrono::milliseconds grace = 300ms;
  } cases[] = {
      {"no answer within the deadline", R"({"noAnswer":true})", true, 3000ms, false, "", "unknown",
       "timeout: session/prompt: context deadline exceeded", true},
      {"a cancel the agent never settles", R"({"noAnswer":true})", true, 0ms, true, "delivered",
       "unknown",
       "canceled: session/prompt: acp: provider did not settle the canceled turn within the "
       "cancel grace",
       true},
      {"end_turn within the grace",
       R"({"actions":[)" + hold + R"(],"result":{"stopReason":"end_turn"}})", true, 0ms, true,
       "delivered", "canceled", "", true, 60s},
      {"no cancel support: questions are still answered",
       R"({"actions":[)" + permission + R"(],"noAnswer":true})", false, 5000ms, true, "unsupported",
       "unknown", "timeout: session/prompt: context deadline exceeded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = RouteOf(Spec(R"({"methods":{"session/prompt":)" + c.prompt + "}}"));
    route.launch.supports_cancel = c.supports_cancel;
    SupervisorOptions o;
    o.cancel_grace = c.grace;
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = Request(route);
    req.timeout = c.timeout;
    // Submit blocks until the turn ends, so it runs on its own thread. The lambda refers to sup
    // and req, which are declared earlier and so destroyed later than the future; the future's
    // destructor waits for the thread, so an early return from a failed assertion leaves nothing
    // dangling.
    auto running =
        std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
    // Once the prompt is recorded, the turn key is in use and the turn is waiting for its reply.
    // Without this wait, the second submission and the cancel below could come before there is a
    // running turn.
    AwaitRequest("session/prompt");
    {
      // A second submission of the running key is refused unwrapped, with nothing sent.
      SubmitRequest again = req;
      // Names the live session, so the refusal is about the key and not about setting up a second
      // session.
      again.session_id = "s-1";
      SubmitOutcome refused = (*sup)->Submit(sync::Background(), again);
      ASSERT_TRUE(refused.error);
      EXPECT_EQ(refused.error->Message(), "acp: duplicate active turn key");
      EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
    }
    if (c.cancel) {
      // Only the case without cancel support asks a permission question. A cancel sent before the
      // question arrived would find nothing to answer, and the check for the cancelled answer
      // would fail.
      if (!c.supports_cancel) {
        // The permission request is pending before the cancel answers it.
        for (int i = 0; i < 6000 && (*sup)->Interactions("turn-1").empty(); ++i) {
          std::this_thread::sleep_for(10ms);
        }
      }
      auto canceled = (*sup)->Cancel(sync::Background(), "turn-1");
      ASSERT_TRUE(canceled.has_value()) << canceled.error().Message();
      EXPECT_EQ(canceled->status, c.cancel_status);
    }
    // Waits for the turn to finish. From here on its key is free, which the last check of the loop
    // depends on.
    SubmitOutcome out = running.get();
    EXPECT_EQ(out.result.outcome, c.outcome);
    EXPECT_EQ(out.result.turn_key, "turn-1");
    EXPECT_EQ(out.result.session_id, "s-1");
    EXPECT_EQ(out.error ? out.error->Message() : "", c.error);
    // The expectation also decides whether to wait: an expected notification gets up to a minute
    // to show up in the record, an unexpected one is looked for once.
    EXPECT_EQ(Notifications("session/cancel", c.session_cancel_sent) > 0, c.session_cancel_sent);
    if (!c.supports_cancel) {
      bool answered = false;
      // The answer may reach the agent's record after the turn has ended, so the whole record is
      // read again each round until the cancelled outcome is found or the time is up.
      for (int i = 0; i < 6000 && !answered; ++i) {
        for (const canonical::Value& v : Record()) {
          const canonical::Value* a = v.AsObject().Find("answer");
          answered =
              answered || (a != nullptr && Encoded(*a) == R"({"outcome":{"outcome":"cancelled"}})");
        }
        if (!answered) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(answered);
    }
    // Cancelling a finished turn succeeds and reports not_running, so a cancel that loses the race
    // with the turn's end is not an error for its caller.
    auto after = (*sup)->Cancel(sync::Background(), "turn-1");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, "not_running");
  }
}

TEST_F(SubmitTest, EventsStopAtARuntimeReset) {
  // The agent sends one chunk, waits for a file the test creates, and then sends another. The file
  // gives the test control over which side of the reset the second chunk falls on.
  const Route route = RouteOf(Spec(
      R"({"methods":{"session/prompt":{"actions":[)" + Chunk("before ") + R"(,{"awaitFile":")" +
      tmp_.Sub("go") + R"("},)" + Chunk("after") + R"(],"result":{"stopReason":"end_turn"}}}})"));
  SupervisorOptions o;
  // Long enough for the agent's reply to arrive within the grace. With a short one, a slow agent
  // could leave the turn unsettled and its outcome unknown instead of canceled.
  o.cancel_grace = 60s;
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = Request(route);
  req.runtime_scope = "scope-a";
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  // The first chunk must have been delivered before the reset; otherwise the test could not tell
  // an event stopped by the reset from one that was merely late.
  for (int i = 0; i < 6000 && Events().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Events().size(), 1u);
  (*sup)->RetireRuntime("scope-a", "reset-1");
  // Written only after the runtime was retired, so the second chunk is certain to be sent after
  // the reset.
  WriteFile(tmp_.Sub("go"), "");
  SubmitOutcome out = running.get();
  // The runtime's reset cancelled the turn; what its agent said afterwards reached no one.
  EXPECT_EQ(out.result.outcome, "canceled");
  // The turn has ended by now, so a count of one is final: the second chunk was dropped, not
  // delayed.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].text, "before ");
}

TEST_F(SubmitTest, RepliesMadeResults) {
  // A member without its enclosing braces, so a case can use it alone or next to a stopReason.
  const std::string failure = R"("_meta":{"vantorelVendor":{"desktop":{"version":1,
      "sessionFailure":{"id":"f-1","revision":1,"category":"access","severity":"error",
      "title":"Sign in","actions":["retry","login"]}}}})";
  // Returns a changed copy of the report, replacing the first match only. For "version":1 that is
  // the version of the desktop object, since the match includes the opening quote and so skips
  // "revision". The searched text must occur: otherwise replace gets npos as its position and
  // throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = failure;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Shows how the reply becomes an outcome. On the claude provider the failure report decides:
  // access gives auth_required, limit gives provider_failure, and a malformed report makes the
  // outcome unknown with a protocol error. On opencode the same report is ignored. Eight retries
  // and a login make nine actions, which is malformed although each action is a known one.
  struct Case {
    const char* name;
    std::string provider;
    std::string result;
    std::string outcome, stop_reason, error;
  } cases[] = {
      {"stop_reason beats stopReason", "opencode",
       R"({"stopReason":"end_turn","stop_reason":"cancelled"})", "canceled", "cancelled", ""},
      {"a reason that is no text", "opencode", R"({"stopReason":5})", "completed", "", ""},
      {"sign-in required", "claude", "{" + failure + "}", "failed", "auth_required", ""},
      {"a limit", "claude", "{" + with(R"("access")", R"("limit")") + "}", "failed",
       "provider_failure", ""},
      {"a foreign action", "claude", "{" + with(R"("login")", R"("reboot")") + "}", "unknown", "",
       "protocol: session/prompt: acp: malformed negotiated session failure"},
      {"nine actions", "claude",
       "{" + with(R"(["retry","login"])", R"(["retry","retry","retry","retry","retry","retry",
       "retry","retry","login"])") +
           "}",
       "unknown", "", "protocol: session/prompt: acp: malformed negotiated session failure"},
      {"version 2", "claude", "{" + with(R"("version":1)", R"("version":2)") + "}", "unknown", "",
       "protocol: session/prompt: acp: malformed negotiated session failure"},
      {"the same report on another runtime", "opencode",
       R"({"stopReason":"end_turn",)" + failure + "}", "completed", "end_turn", ""},
      {"a result that is no object", "opencode", "[]", "unknown", "",
       "protocol: session/prompt: acp: malformed prompt result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" +
                                     Chunk("Hello, world") + R"(],"result":)" + c.result + "}}}"),
                                c.provider);
    SupervisorOptions o;
    // The agent says "Hello, world", and the bound of 5 leaves "Hello".
    o.max_response_chars = 5;
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route));
    EXPECT_EQ(out.result.outcome, c.outcome);
    EXPECT_EQ(out.result.stop_reason, c.stop_reason);
    EXPECT_EQ(out.error ? out.error->Message() : "", c.error);
    // The handle is withheld only when the reply is not an object. A malformed failure report also
    // gives an unknown outcome, but the handle s-1 is still returned with it.
    EXPECT_EQ(out.result.provider_session_handle,
              c.error.find("malformed prompt") == std::string::npos ? "s-1" : "");
    // The text is cut at the response bound.
    if (c.outcome == "completed" || c.outcome == "failed") {
      EXPECT_EQ(out.result.text, "Hello");
    }
  }
}

// The collected text is cut at the response bound on a character boundary: a bound inside a
// two-byte character keeps the text before it, and nothing of a later chunk follows the gap the
// cut left.
TEST_F(SubmitTest, TheTextIsCutOnACharacterBoundary) {
  struct Case {
    int bound;
    std::string chunks;
    std::string want;
  } cases[] = {
      {2, Chunk("h\\u00e9llo"), "h"},
      {3, Chunk("h\\u00e9llo"), "h\u00e9"},
      {4, Chunk("h\\u00e9llo"), "h\u00e9l"},
      {2, Chunk("h\\u00e9") + "," + Chunk("x"), "h"},
      {3, Chunk("h\\u00e9") + "," + Chunk("x"), "h\u00e9"},
  };
  for (const auto& [bound, chunks, want] : cases) {
    const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" + chunks +
                                     R"(],"result":{"stopReason":"end_turn"}}}})"));
    SupervisorOptions o;
    o.max_response_chars = bound;
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route));
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(out.result.text, want) << bound;
  }
}

TEST_F(SubmitTest, TerminalRequestsAreDeclined) {
  const char* methods[] = {"terminal/create", "terminal/output", "terminal/wait_for_exit",
                           "terminal/kill", "terminal/release"};
  std::string actions;
  for (const char* m : methods) {
    // The comma goes in front of each action but the first. All five requests carry the same
    // parameters, so only the method differs between them.
    actions += std::string(actions.empty() ? "" : ",") + R"({"request":{"method":")" + m +
               R"(","params":{"sessionId":"s-1","command":"ls","terminalId":"t-1"}}})";
  }
  Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" + actions +
                             R"(,{"sleepMs":50}],"result":{"stopReason":"end_turn"}}}})"));
  // Set on the launch before the turn, as for an agent that supports cancelling; the test itself
  // never cancels.
  route.launch.supports_cancel = true;
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route));
  ASSERT_FALSE(out.error) << out.error->Message();
  // Each request, answered under its own id (0 to 4, the agent's), with the declined error.
  std::map<int64_t, std::string> answers;
  for (int i = 0; i < 6000 && answers.size() < 5; ++i) {
    // Received lines are read from the start in every round, so the map is emptied first and
    // rebuilt. Keying it by id keeps one answer per request.
    answers.clear();
    for (const std::string& line : Received()) {
      auto v = canonical::Decode(line);
      // Skips lines that do not decode, are not objects or have no error member, which leaves out
      // the client's own requests and its successful answers.
      if (!v || !v->IsObject() || !v->AsObject().Contains("error")) continue;
      answers[v->AsObject().Find("id")->AsInt().Int64().first] =
          Encoded(*v->AsObject().Find("error"));
    }
    if (answers.size() < 5) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(answers.size(), 5u);
  // The code -32601 is JSON-RPC's "method not found". The requests are declined one by one with an
  // ordinary error answer, so the agent can go on with its turn, which ended normally above.
  for (int64_t id = 0; id < 5; ++id) {
    EXPECT_EQ(answers[id], R"({"code":-32601,"message":"Method not available"})") << id;
  }
  // The connection stays open: the next turn runs on it.
  SubmitRequest next = Request(route);
  next.turn_key = "turn-2";
  next.session_id = "s-1";
  EXPECT_FALSE((*sup)->Submit(sync::Background(), next).error);
  // Still one session/new, so the second turn used the session and the connection on which the
  // requests were declined.
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
}

// A memory origin ties the turn to the agent's own thread and turn ids. The test checks when the
// prompt offers such an origin, and what happens to the origins the agent then reports: the first
// valid one binds, a differing one is a conflict.
TEST_F(SubmitTest, MemoryOriginsOfAReviewedCodexRoute) {
  const std::string artifact(64, 'c');
  // Every origin names thread th-1; the callers vary the turn id or break the shape by adding,
  // dropping or overriding members.
  auto origin = [](const std::string& members) {
    return R"({"memoryOrigin":{"nativeThreadId":"th-1",)" + members + "}}";
  };
  // The order carries the test. Four malformed origins come first and must not bind anything. Then
  // tu-1 binds, its repetition changes nothing, tu-2 conflicts, and tu-3 comes after the conflict
  // and is ignored. Two native turns differ from the bound one, yet only one conflict is reported.
  const std::string actions =
      origin(R"("nativeTurnId":"tu-1","extra":"x")") + "," +         // a sixth member
      origin(R"("nativeTurnId":"tu-1","schemaVersion":2)") + "," +   // another schema
      origin(R"("nativeTurnId":" tu-1")") + "," +                    // surrounding space
      origin(R"("nativeTurnId":"tu-1","drop":"requestId")") + "," +  // no request id
      origin(R"("nativeTurnId":"tu-1")") + "," + origin(R"("nativeTurnId":"tu-1")") + "," +
      origin(R"("nativeTurnId":"tu-2")") + "," + origin(R"("nativeTurnId":"tu-3")");
  // Built anew for each case, so each has its own record and its count of one prompt holds. The
  // agent announces the memory origin transport in its initialize reply, and the route is tied to
  // the artifact the supervisor may or may not have on its lists.
  auto codex_route = [&] {
    Route r = RouteOf(Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,
        "agentCapabilities":{},"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,
        "transport":"vantorel-codex-memory-origin-v1"}}}},
        "session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[)" +
                           actions + R"(],"result":{"stopReason":"end_turn"}}}})"),
                      "codex");
    return ReviewedCodexRoute(std::move(r), artifact);
  };
  // The first four flags are the input, the last two what the prompt must offer. An origin needs
  // both a reviewed artifact and someone to use it. An edit callback is enough for the memory
  // origin too, because edits are matched through it.
  struct Case {
    const char* name;
    bool memory_reviewed, edits_reviewed, started_callback, edit_callback;
    bool memory_origin, edit_origin;
  } cases[] = {
      {"a reviewed artifact", true, false, true, false, true, false},
      {"an artifact nobody reviewed", false, false, true, false, false, false},
      {"structured edits without a started callback", true, true, false, true, true, true},
      {"no callback at all", true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = codex_route();
    SupervisorOptions o;
    // Left unset, the supervisor's own list applies, and this made-up artifact is not accepted
    // from it.
    if (c.memory_reviewed) o.memory_origin_artifacts = std::vector<std::string>{artifact};
    if (c.edits_reviewed) o.structured_edit_artifacts = std::vector<std::string>{artifact};
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    std::vector<std::pair<std::string, std::string>> started;
    int conflicts = 0, edits = 0;
    SubmitRequest req = Request(route);
    if (c.started_callback) {
      req.on_native_turn_started = [&](const std::string& thread, const std::string& turn) {
        started.emplace_back(thread, turn);
      };
    }
    req.on_native_origin_conflict = [&] { ++conflicts; };
    // The callback is left empty where a case has none, since its presence is itself part of what
    // the prompt offers.
    if (c.edit_callback) req.on_edit_update = [&](const canonical::Value&) { ++edits; };
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    ASSERT_FALSE(out.error) << out.error->Message();
    std::vector<canonical::Value> prompts = RequestParams("session/prompt");
    ASSERT_EQ(prompts.size(), 1u);
    const canonical::Value* meta = prompts[0].AsObject().Find("_meta");
    // Gives an empty string when any part on the way to the request id is missing or is not text,
    // so an origin that was not offered shows up below as length 0.
    auto request_id = [&](std::string_view member) -> std::string {
      if (meta == nullptr) return "";
      const canonical::Value* origin = meta->AsObject().Find(member);
      if (origin == nullptr) return "";
      const canonical::Value* id = origin->AsObject().Find("requestId");
      return id != nullptr && id->IsString() ? std::string(id->AsString()) : "";
    };
    const std::string memory = request_id("vantorelMemoryOrigin");
    const std::string edit = request_id("vantorelEditOrigin");
    // A request id has 64 characters when its origin is offered.
    EXPECT_EQ(memory.size(), c.memory_origin ? 64u : 0u);
    EXPECT_EQ(edit.size(), c.edit_origin ? 64u : 0u);
    if (c.edit_origin) {
      EXPECT_EQ(edit, memory);  // one id for both origins
    }
    // With neither origin to offer, the prompt has no _meta member at all, not an empty one.
    EXPECT_EQ(meta == nullptr, !c.memory_origin && !c.edit_origin);
    EXPECT_EQ(edits, 0);  // the agent marks no update with the edit origin
    if (!c.memory_origin || !c.started_callback) {
      EXPECT_TRUE(started.empty());
      // Without a callback of the caller the origin is still bound, so a second one conflicts.
      EXPECT_EQ(conflicts, c.memory_origin ? 1 : 0);
      continue;
    }
    // Bound once, then one conflict; everything malformed and everything later is ignored.
    EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"th-1", "tu-1"}}));
    EXPECT_EQ(conflicts, 1);
  }
}

// The agent sends twelve marked updates and seven reach the callback. Four are dropped for their
// origin and one because a read call is not an edit; of the seven, four come as rejected markers
// in place of their content.
TEST_F(SubmitTest, StructuredEditUpdatesReachTheTurnInTheirFixedShape) {
  const std::string artifact(64, 'e');
  // The defaults give a valid origin on the turn tu-1, so a case names only what it breaks. The
  // last argument is added beside the origin, not inside it, and is used to mark the start of the
  // native turn.
  auto edit = [](std::string_view update,
                 std::string_view origin = R"("nativeThreadId":"th-1","nativeTurnId":"tu-1")",
                 std::string_view extra = "") {
    return R"({"editUpdate":{"update":)" + std::string(update) + R"(,"origin":{)" +
           std::string(origin) + "}" + std::string(extra) + "}}";
  };
  // The rename below carries this path as its oldPath and is delivered as rejected.
  const std::string long_path(1025, 'p');
  // The sequence matters. The first action starts the native turn tu-1 and introduces e1 as an
  // edit; later updates of e1 carry no kind and are accepted only because the call is already
  // known. The same holds for e2, whose failed status is still delivered after its content was
  // rejected.
  const std::vector<std::string> actions = {
      edit(
          R"({"sessionUpdate":"tool_call","toolCallId":"e1","kind":"edit","title":"Edit a","content":[{"type":"diff","path":"a.txt","oldText":"x","newText":"y","_meta":{"kind":"update","vantorelVendor":{"desktop":{"version":1,"diffStats":{"version":1,"added":1,"removed":1}}}}}]})",
          R"("nativeThreadId":"th-1","nativeTurnId":"tu-1")", R"(,"turnStarted":true)"),
      // Refused origins: a second _meta member, four and six origin members, another native turn.
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"in_progress"})",
           R"("nativeThreadId":"th-1","nativeTurnId":"tu-1","meta":{"other":1})"),
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"in_progress"})",
           R"("nativeThreadId":"th-1","nativeTurnId":"tu-1","drop":"transport")"),
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"in_progress"})",
           R"("nativeThreadId":"th-1","nativeTurnId":"tu-1","extra":"x")"),
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"in_progress"})",
           R"("nativeThreadId":"th-1","nativeTurnId":"tu-9")"),
      // A read call is no edit.
      edit(R"({"sessionUpdate":"tool_call","toolCallId":"r1","kind":"read"})"),
      // A later update of an edit call is delivered without its kind.
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"completed"})"),
      // No valid diff: rejected once, then delivered normally.
      edit(
          R"({"sessionUpdate":"tool_call","toolCallId":"e2","kind":"edit","content":[{"type":"content"}]})"),
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e2","status":"failed"})"),
      edit(
          R"({"sessionUpdate":"tool_call","toolCallId":"e3","kind":"move","content":[{"type":"diff","path":"b","newText":"","_meta":{"vantorelEdit":{"schemaVersion":1,"kind":"rename","oldPath":")" +
          long_path + R"(","newPath":"b"}}}]})"),
      edit(
          R"({"sessionUpdate":"tool_call","toolCallId":"e4","kind":"edit","content":[{"type":"diff","path":"c","newText":"n","_meta":{"vantorelVendor":{"desktop":{"version":1,"diffStats":{"version":1,"added":1073741825,"removed":0}}}}}]})"),
      edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","channel":"private"})"),
  };
  std::string joined;
  for (const std::string& a : actions) joined += (joined.empty() ? "" : ",") + a;
  Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,
      "agentCapabilities":{},"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,
      "transport":"vantorel-codex-memory-origin-v1"}}}},
      "session/new":{"echoReceipts":true},
      "session/prompt":{"actions":[)" +
                             joined + R"(],"result":{"stopReason":"end_turn"}}}})"),
                        "codex");
  // Ties the route to the artifact that both lists below name. The edits need the two lists
  // together, as the memory origin is what they are matched against.
  route = ReviewedCodexRoute(std::move(route), artifact);
  SupervisorOptions o;
  o.memory_origin_artifacts = std::vector<std::string>{artifact};
  o.structured_edit_artifacts = std::vector<std::string>{artifact};
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  std::vector<std::string> delivered;
  SubmitRequest req = Request(route);
  // Fills the vector without a lock; the test reads it only after Submit has returned.
  req.on_edit_update = [&](const canonical::Value& v) {
    delivered.push_back(canonical::Encode(v).value());
  };
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  // Stands in for the content of an update that is an edit but whose details are not accepted. The
  // caller still learns of the call, its id and its kind where the update had one.
  const std::string rejected = R"("_meta":{"vantorelEditRejected":true})";
  // Delivery uses a fixed set of members. The first update loses its title, and the vendor part of
  // its diff's _meta is gone while the kind stays. The last update, with its extra "channel"
  // member, is rejected rather than passed on without it.
  EXPECT_EQ(
      delivered,
      (std::vector<std::string>{
          R"({"content":[{"_meta":{"kind":"update"},"newText":"y","oldText":"x","path":"a.txt","type":"diff"}],"kind":"edit","sessionUpdate":"tool_call","toolCallId":"e1"})",
          R"({"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"e1"})",
          "{" + rejected + R"(,"kind":"edit","sessionUpdate":"tool_call","toolCallId":"e2"})",
          R"({"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"e2"})",
          "{" + rejected + R"(,"kind":"move","sessionUpdate":"tool_call","toolCallId":"e3"})",
          "{" + rejected + R"(,"kind":"edit","sessionUpdate":"tool_call","toolCallId":"e4"})",
          "{" + rejected + R"(,"sessionUpdate":"tool_call_update","toolCallId":"e1"})",
      }));
  // Nothing the agent sent made the client answer or ask anything back.
  EXPECT_EQ(ReceivedMethods(),
            (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
}

// A marked edit update reaches the turn only while its prompt is pending on the session and
// runtime generation the turn registered with: one the agent sends after its reply, or after the
// session was discarded or its runtime retired by the first delivery, reaches nothing. The
// agent's request after the update, once answered, shows that the update was read.
TEST_F(SubmitTest, StructuredEditUpdatesOutsideTheirTurnReachNothing) {
  const std::string artifact(64, 'e');
  // A valid edit call that differs only in its id. The first one also marks the start of the
  // native turn, so the second would be accepted if the turn were still in place.
  auto edit = [](std::string_view call, bool turn_started) {
    return R"({"editUpdate":{"update":{"sessionUpdate":"tool_call","toolCallId":")" +
           std::string(call) +
           R"(","kind":"edit","content":[{"type":"diff","path":"a.txt","oldText":"x","newText":"y"}]},"origin":{"nativeThreadId":"th-1","nativeTurnId":"tu-1"})" +
           (turn_started ? R"(,"turnStarted":true)" : "") + "}}";
  };
  // A harmless request placed after the last update. Messages are read in order, so once it is
  // answered the update before it has been read too, and a missing delivery means refused, not
  // late.
  const std::string ping = R"({"request":{"method":"x/ping","params":{}}})";
  // What the callback does on a delivery: nothing, discard the session, or retire the runtime the
  // turn runs in.
  enum class Change { kNone, kDiscard, kRetire };
  struct Case {
    const char* name;
    // The first list is played before the prompt's reply and the second after it. Only the first
    // case uses the second list; the other two need both updates while the prompt is pending, so
    // that the change alone explains the missing e2.
    std::string actions, after_actions;
    Change change;
  } cases[] = {
      {"an update after the reply", edit("e1", true), edit("e2", false) + "," + ping,
       Change::kNone},
      {"an update on a discarded session", edit("e1", true) + "," + edit("e2", false) + "," + ping,
       "", Change::kDiscard},
      {"an update after the runtime's generation advanced",
       edit("e1", true) + "," + edit("e2", false) + "," + ping, "", Change::kRetire},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prompt = R"({"actions":[)" + c.actions + "]";
    if (!c.after_actions.empty()) prompt += R"(,"afterActions":[)" + c.after_actions + "]";
    prompt += R"(,"result":{"stopReason":"end_turn"}})";
    Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,
        "agentCapabilities":{},"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,
        "transport":"vantorel-codex-memory-origin-v1"}}}},
        "session/new":{"echoReceipts":true},"session/prompt":)" +
                               prompt + "}}"),
                          "codex");
    route = ReviewedCodexRoute(std::move(route), artifact);
    SupervisorOptions o;
    o.memory_origin_artifacts = std::vector<std::string>{artifact};
    o.structured_edit_artifacts = std::vector<std::string>{artifact};
    o.cancel_grace = 100ms;
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    // The agent's late update is read after Submit has returned, so a wrong delivery could touch
    // the vector while the test reads it.
    std::mutex mu;
    std::vector<std::string> delivered;
    SubmitRequest req = Request(route);
    req.runtime_scope = "scope-a";
    req.on_edit_update = [&](const canonical::Value& v) {
      {
        // The lock covers only the push and is released before the supervisor is called, so the
        // callback never holds it while discarding or retiring.
        std::lock_guard lock(mu);
        delivered.push_back(std::string(v.AsObject().Find("toolCallId")->AsString()));
      }
      // The change is made from inside the delivery of e1, before the supervisor goes on to e2.
      // This puts the change between the two updates without any timing in the test.
      if (c.change == Change::kDiscard) (*sup)->DiscardSession((*sup)->LiveSession(route, "s-1"));
      if (c.change == Change::kRetire) (*sup)->RetireRuntime("scope-a", "reset-1");
    };
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    // Only the undisturbed turn has to succeed. How the other two end is not what this test is
    // about, so their outcome is left open.
    if (c.change == Change::kNone) {
      ASSERT_FALSE(out.error) << out.error->Message();
    }
    // The agent's answered request, in this case's own record.
    const size_t pings = 1;
    size_t answers = 0;
    for (int i = 0; i < 6000 && answers < pings; ++i) {
      answers = 0;
      for (const canonical::Value& v : Record()) {
        // Either kind of answer will do, since it only has to show that the request was handled.
        // The sum is rebuilt in each round from the whole record.
        answers += v.AsObject().Contains("answer") || v.AsObject().Contains("answerError");
      }
      if (answers < pings) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(answers, pings);
    std::lock_guard lock(mu);
    // The e1 in the list shows that the route does deliver edits, so the absence of e2 is due to
    // its timing or to the change and not to a set-up that delivers nothing.
    EXPECT_EQ(delivered, std::vector<std::string>{"e1"});
  }
}

// Which Grok routes read usage from their prompt replies and turn completions: the native Grok
// Build route on protocol 1 whose agent reported the route's runtime version, or, for a runtime
// version that is not three numbers, the release the route's per-release rules transport names.
TEST(GrokUsage, ContractByRouteAndAgent) {
  // A route that meets the fixed conditions: provider, host and adapter family. The cases vary the
  // runtime version and the rules transport, or take one of the conditions away.
  auto grok = [](const std::string& runtime_version, const std::string& transport) {
    Route r;
    r.provider = "grok";
    r.launch.provider = "grok";
    r.launch.framework_prompt_transport = transport;
    r.identity = TestIdentity("grok_build", runtime_version);
    r.identity->adapter_family = "grok-build-native-acp";
    return r;
  };
  // The protocol is a canonical value and not a plain number, because it is kept as the agent sent
  // it; it is 1 unless a case says otherwise.
  auto agent = [](const std::string& version, canonical::Value protocol = canonical::Value(1)) {
    Capability cap;
    cap.protocol_version = std::move(protocol);
    cap.agent.version = version;
    return cap;
  };
  const std::string release_rules = "grok-native-1.0.30-session-rules-v1";
  // An empty contract means that usage is not read. The release is filled only when it had to be
  // taken from the transport's name: with runtime version 1.0.70 the contract holds and the
  // release stays empty, with build-30 and the rules for 1.0.30 the release is 1.0.30.
  struct Case {
    const char* name;
    Route route;
    Capability cap;
    std::string contract, release;
  } cases[] = {
      {"the agent reports the route's release", grok("1.0.70", ""), agent("1.0.70"),
       "grok-prompt-usage-v1", ""},
      {"another agent release", grok("1.0.70", ""), agent("1.0.62"), "", ""},
      {"no agent version", grok("1.0.70", ""), agent(""), "", ""},
      {"protocol 2", grok("1.0.70", ""), agent("1.0.70", canonical::Value(2)), "", ""},
      {"a build name, its release named by the rules transport", grok("build-30", release_rules),
       agent("1.0.30"), "grok-prompt-usage-v1", "1.0.30"},
      {"a build name whose rules transport names another release", grok("build-30", release_rules),
       agent("1.0.34"), "", ""},
      {"a build name with the release-independent rules",
       grok("build-30", "grok-native-session-rules-v1"), agent("1.0.30"), "", ""},
      {"a build name without rules", grok("build-30", ""), agent("1.0.30"), "", ""},
      {"another adapter",
       [&] {
         Route r = grok("1.0.70", "");
         r.identity->adapter_family = "generic-acp-v1";
         return r;
       }(),
       agent("1.0.70"), "", ""},
      {"another host",
       [&] {
         Route r = grok("1.0.70", "");
         r.identity->host = "opencode";
         return r;
       }(),
       agent("1.0.70"), "", ""},
      {"no identity",
       [&] {
         Route r = grok("1.0.70", "");
         r.identity.reset();
         return r;
       }(),
       agent("1.0.70"), "", ""},
      {"not a Grok route",
       [&] {
         // Starts from the route that qualifies through its transport, so a matching release does
         // not help once the provider is a different one.
         Route r = grok("build-30", release_rules);
         r.provider = r.launch.provider = "opencode";
         return r;
       }(),
       agent("1.0.30"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are checked for the same pair, as they have to agree: a route that does not
    // qualify must give neither a contract nor a release.
    EXPECT_EQ(GrokUsageContract(c.route, c.cap), c.contract);
    EXPECT_EQ(GrokPromptUsageVersion(c.route, c.cap), c.release);
  }
}

// A Grok Build turn whose route qualifies by the release its rules transport names: the usage of
// the prompt's reply and of the agent's turn completion reach the turn.
TEST_F(SubmitTest, AGrokTurnReportsItsUsage) {
  // One fragment used in two places of the script, the turn completion update and the _meta of the
  // prompt's reply, so both sources report the same numbers.
  const std::string usage = R"("usage":{"inputTokens":7,"outputTokens":3,"totalTokens":10})";
  Route route = RouteOf(
      Spec(
          R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"1.0.30"}}},
          "session/prompt":{"actions":[{"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"turn_completed",)" +
          usage + R"(}}}}],"result":{"stopReason":"end_turn","_meta":{)" + usage + "}}}}}"),
      "grok");
  // The hash of the executable at NodePath(), computed at run time because it differs between
  // machines. The launch and the identity get the same value.
  const std::string digest = HashFile(NodePath()).value();
  route.launch.executable_sha256 = digest;
  route.launch.framework_prompt_transport = "grok-native-1.0.30-session-rules-v1";
  // The runtime version build-30 is not three numbers, so the route can qualify only through the
  // release in its transport name, which must equal the 1.0.30 the agent reports.
  route.identity = TestIdentity("grok_build", "build-30", digest);
  route.identity->adapter_family = "grok-build-native-acp";
  for (bool qualified : {true, false}) {
    SCOPED_TRACE(qualified ? "the release the agent reports" : "another release's rules");
    // Changes the route itself. This works because the unqualified round is the last one; with the
    // order turned round, the change would carry over.
    if (!qualified) route.launch.framework_prompt_transport = "grok-native-1.0.34-session-rules-v1";
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    {
      // The events belong to the fixture and would otherwise add up over the two rounds.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route));
    ASSERT_FALSE(out.error) << out.error->Message();
    std::vector<std::string> types;
    for (const PublicEvent& e : Events()) {
      types.push_back(e.type);
      if (e.type == "provider_usage") {
        ASSERT_TRUE(e.provider_turn_usage);
      }
    }
    // Two events, one for the turn completion and one for the reply; equal numbers are not merged
    // into one. Without the qualification there are none, but the turn itself still succeeds.
    const std::vector<std::string> want =
        qualified ? std::vector<std::string>{"provider_usage", "provider_usage"}
                  : std::vector<std::string>{};
    EXPECT_EQ(types, want);
  }
}

// The Grok release table is the supervisor's: a route of a release the reviewed table does not
// know takes its rules only on a supervisor given a table that pins that release's executable.
TEST_F(SubmitTest, TheGrokReleaseTableIsTheSupervisors) {
  const std::string digest = HashFile(NodePath()).value();
  Route route = RouteOf(
      Spec(
          R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},
          "session/new":{"echoReceipts":true},"session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
      "grok");
  // These two flags, the executable's digest, the transport and the identity together describe a
  // route that may take session rules. All of it stays the same in both rounds, so the table is
  // the only difference.
  route.launch.argv.push_back("--no-subagents");
  route.launch.argv.push_back("--no-leader");
  route.launch.executable_sha256 = digest;
  route.launch.framework_prompt_transport = std::string(kGrokSessionRulesTransport);
  route.identity = TestIdentity("grok_build", "9.9.9", digest);
  route.identity->adapter_family = "grok-build-native-acp";
  // One row for release 9.9.9, pinned to the digest of the executable the route launches.
  const std::vector<GrokRelease> pinned = {
      {"9.9.9", "abcdef012345", kGrokSessionRulesTransport, true, false, false, digest, false}};
  const std::string text = "House rules.";
  // The refused round has to come first. Both rounds share one script and its record, so the
  // session/new of the accepted round would break the check that none was sent.
  for (bool own_table : {false, true}) {
    SCOPED_TRACE(own_table ? "a table pinning the release" : "the reviewed table");
    SupervisorOptions o;
    // Without this the supervisor keeps its built-in table, which does not know the release.
    if (own_table) o.grok_releases = pinned;
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = Request(route);
    // The framework text is what forces the question: the route needs a way to deliver it, and the
    // hash matches the text.
    req.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    std::vector<canonical::Value> news = RequestParams("session/new");
    if (!own_table) {
      ASSERT_TRUE(out.error);
      // The whole message is compared, so the test also fixes the kind and the operation put in
      // front of the cause. The refusal comes before session/new, so no session exists without its
      // rules.
      EXPECT_EQ(out.error->Message(),
                "protocol: before prompt dispatch: " + kErrFrameworkUnsupported.Message());
      EXPECT_TRUE(news.empty());
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(out.result.outcome, "completed");
    // The receipt in the result must say that the text was applied, and by which transport.
    EXPECT_TRUE(out.result.framework.applied);
    EXPECT_EQ(out.result.framework.transport, kGrokSessionRulesTransport);
    ASSERT_EQ(news.size(), 1u);
    const canonical::Value* meta = news[0].AsObject().Find("_meta");
    ASSERT_NE(meta, nullptr);
    ASSERT_TRUE(meta->IsObject());
    // The rules travel in the _meta of session/new, so they are in place before the first prompt.
    // The assertions before this line keep a missing or malformed _meta from being dereferenced.
    const canonical::Value* rules = meta->AsObject().Find("rules");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->AsString(), text);
  }
}

}  // namespace
}  // namespace darovidiz::acp
