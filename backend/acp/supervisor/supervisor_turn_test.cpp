#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <functional>
#include <future>

#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }

std::string Chunk(const std::string& text) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
      "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         text + R"("}}}}})";
}

std::string Tool(const std::string& kind, const std::string& status) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
      "sessionUpdate":")" +
         kind + R"(","toolCallId":"call-1","title":"Build","kind":"execute","status":")" + status +
         R"("}}}})";
}

class TurnTest : public SupervisorTest {
 protected:
  SubmitRequest Request(const Route& route, std::vector<PublicEvent>* events = nullptr) {
    SubmitRequest r;
    r.turn_key = "turn-1";
    r.route = route;
    r.prompt = "Fix the bug";
    if (events != nullptr) {
      r.on_event = [this, events](const PublicEvent& e) {
        std::lock_guard lock(events_mu_);
        events->push_back(e);
      };
    }
    return r;
  }
  // Waits until the agent has received a request of the method.
  void AwaitRequest(const std::string& method) {
    for (int i = 0; i < 6000 && RequestParams(method).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(RequestParams(method).empty()) << method;
  }
  std::mutex events_mu_;
};

TEST_F(TurnTest, APromptTurnOnANewSession) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
      "actions":[)" + Chunk("Hello, ") +
                                   "," + Chunk("world") + R"(],
      "result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  std::vector<PublicEvent> events;
  auto r = (*sup)->Submit(sync::Background(), Request(route, &events));
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.result.stop_reason, "end_turn");
  EXPECT_EQ(r.result.text, "Hello, world");
  EXPECT_EQ(r.result.session_id, "s-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "assistant_text");
  EXPECT_EQ(events[0].text, "Hello, ");
  std::vector<canonical::Value> sent = RequestParams("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Encoded(sent[0]),
            R"({"prompt":[{"text":"Fix the bug","type":"text"}],"sessionId":"s-1"})");
  // The session outlives the turn; the turn is gone, so the host may be disconnected.
  EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
  EXPECT_TRUE((*sup)->DisconnectHost(sync::Background(), "opencode").has_value());
}

TEST_F(TurnTest, ARetainedSessionIsReattachedFirst) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
      "result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = Request(route);
  req.provider_session_handle = "h-7";
  auto r = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.result.provider_session_handle, "h-7");
  EXPECT_TRUE(RequestParams("session/new").empty());
  ASSERT_EQ(RequestParams("session/resume").size(), 1u);
  std::vector<canonical::Value> sent = RequestParams("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AsObject().Find("sessionId")->AsString(), "h-7");
}

TEST_F(TurnTest, FailuresBeforeThePromptAreReportedAsSuch) {
  struct Case {
    const char* name;
    std::string methods;
    FrameworkInstructionOffer offer;
    std::string stage;
  } cases[] = {
      // An ACP Error keeps its own stage.
      {"session/new refused",
       R"({"session/new":{"error":{"code":-32000,"message":"no"}}})",
       {},
       "session_new_rpc"},
      // Anything else becomes a protocol Error before the prompt.
      {"instructions refused",
       "{}",
       {1, "v1", std::string(64, '0'), "rules"},
       "before_prompt_validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = RouteOf(Spec(R"({"methods":)" + c.methods + "}"));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = Request(route);
    req.framework = c.offer;
    auto r = (*sup)->Submit(sync::Background(), req);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.result.outcome, "");
    EXPECT_EQ(FailureStageOf(*r.error), c.stage) << r.error->Message();
    const ErrorDetail* detail = errors::As<ErrorDetail>(*r.error);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(RequestParams("session/prompt").size(), 0u);
    // The turn is gone: the same key may run again.
    auto again = (*sup)->Submit(sync::Background(), req);
    EXPECT_FALSE(again.error && errors::Is(*again.error, kErrDuplicateTurnKey));
  }
}

TEST_F(TurnTest, SelectionsAreAppliedBeforeThePrompt) {
  const Route route = RouteOf(Spec(R"({"methods":{
      "session/new":{"result":{"sessionId":"s-1","configOptions":[
          {"id":"model","name":"model","category":"model","type":"select","currentValue":"m1",
           "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}]}},
      "session/set_config_option":{"result":{"configOptions":[
          {"id":"model","name":"model","category":"model","type":"select","currentValue":"m2",
           "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}]}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = Request(route);
  req.config_selections = {{"_vantorel_native_model", "m2"}};
  auto r = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(r.error) << r.error->Message();
  std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->config_options.size(), 1u);
  EXPECT_EQ(state->config_options[0].current, ConfigCurrent(std::string("m2")));
  EXPECT_EQ(RequestParams("session/set_config_option").size(), 1u);

  // A refused selection ends the turn before its prompt.
  req.turn_key = "turn-2";
  req.session_id = "s-1";
  req.config_selections = {{"_vantorel_native_model", "m9"}};
  auto refused = (*sup)->Submit(sync::Background(), req);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(FailureStageOf(*refused.error), "config_selection") << refused.error->Message();
  EXPECT_NE(errors::As<ErrorDetail>(*refused.error), nullptr);
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

// A selection is sent on every turn, also one the session's last acknowledged snapshot already
// shows: the agent may have changed the row since without telling, and the owner's selection is
// what the turn runs with.
TEST_F(TurnTest, SelectionsAreSentOnEveryTurn) {
  const std::string rows = R"([
      {"id":"model","name":"model","category":"model","type":"select","currentValue":"m1",
       "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]},
      {"id":"effort","name":"effort","category":"thought_level","type":"select",
       "currentValue":"low","options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}])";
  const Route route = RouteOf(Spec(R"({"config":{"configOptions":)" + rows +
                                   R"(},"methods":{"session/prompt":{)"
                                   R"("result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = Request(route);
  req.runtime_scope = "scope-a";
  req.config_selections = {{"_vantorel_native_model", "m1"}, {"_vantorel_native_effort", "low"}};
  for (int turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE(turn);
    req.turn_key = "turn-" + std::to_string(turn);
    if (turn > 1) req.session_id = "s-1";
    const size_t sent_before = Selections().size();
    auto r = (*sup)->Submit(sync::Background(), req);
    ASSERT_FALSE(r.error) << r.error->Message();
    const std::vector<std::string> all = Selections();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(sent_before), all.end()),
        (std::vector<std::string>{"model=m1", "effort=low"}));
  }
  EXPECT_EQ(RequestParams("session/prompt").size(), 3u);
}

// The same for a native mode: set on every turn that selects it, whatever the session showed.
TEST_F(TurnTest, ASelectedModeIsSetOnEveryTurn) {
  const std::string modes =
      R"("modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]})";
  const std::string mode_update =
      R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"current_mode_update","currentModeId":"ask"}}}})";
  const Route route = RouteOf(
      Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1",)" + modes +
           R"(}},"session/set_mode":{"result":{}},"session/prompt":{"actionsByCall":[[],[],[)" +
           mode_update + R"(],[]],"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = Request(route);
  req.runtime_scope = "scope-a";
  req.config_selections = {{"acp-session-mode", "code"}};
  const size_t want[] = {1, 2, 3, 4, 5};
  for (int turn = 1; turn <= 5; ++turn) {
    SCOPED_TRACE(turn);
    req.turn_key = "turn-" + std::to_string(turn);
    if (turn > 1) req.session_id = "s-1";
    auto r = (*sup)->Submit(sync::Background(), req);
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(RequestParams("session/set_mode").size(), want[turn - 1]);
  }
}

TEST_F(TurnTest, ARunningTurnHoldsItsKeyAndItsHost) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
      "actions":[{"awaitFile":")" + tmp_.Sub("go") +
                                   R"("}],"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  AwaitRequest("session/prompt");
  // No assertion may end the test before the agent is let go.
  auto second = (*sup)->Submit(sync::Background(), Request(route));
  // Unwrapped: the running turn's key is not a failure of the prompt's preparation.
  EXPECT_TRUE(second.error && second.error->Message() == "acp: duplicate active turn key");
  Status down = (*sup)->DisconnectHost(sync::Background(), "opencode");
  EXPECT_TRUE(!down && errors::Is(down.error(), kErrHostActiveTurn));
  WriteFile(tmp_.Sub("go"), "");  // the agent ends the prompt now
  auto r = running.get();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE((*sup)->DisconnectHost(sync::Background(), "opencode").has_value());
}

TEST_F(TurnTest, CancelSendsSessionCancelWhereSupportedAndEndsAfterTheGrace) {
  for (bool supports : {true, false}) {
    SCOPED_TRACE(supports ? "supports cancel" : "no cancel");
    // The agent never ends the prompt: the turn ends when its grace runs out.
    Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"noAnswer":true}}})"));
    route.launch.supports_cancel = supports;
    SupervisorOptions o;
    o.cancel_grace = std::chrono::milliseconds(200);
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = Request(route);
    // Without cancel support only the deadline ends the wait (long enough for the cancels
    // below to find the turn running).
    if (!supports) req.timeout = std::chrono::seconds(5);
    auto running =
        std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
    AwaitRequest("session/prompt");
    const std::string want = supports ? "delivered" : "unsupported";
    EXPECT_EQ((*sup)->Cancel(sync::Background(), "turn-1")->status, want);
    EXPECT_EQ((*sup)->Cancel(sync::Background(), "turn-1")->status, want);
    EXPECT_EQ((*sup)->Cancel(sync::Background(), "no-such-turn")->status, "not_running");
    auto r = running.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.result.outcome, "unknown");
    EXPECT_EQ(r.result.session_id, "s-1");
    EXPECT_EQ(r.error->Message(),
              supports ? "canceled: session/prompt: acp: provider did not settle the canceled "
                         "turn within the cancel grace"
                       : "timeout: session/prompt: context deadline exceeded");
    EXPECT_EQ((*sup)->Cancel(sync::Background(), "turn-1")->status, "not_running");
    // The agent saw the cancellation before the prompt was abandoned (or never, without
    // support).
    int cancels = 0;
    for (const canonical::Value& v : Record()) {
      const canonical::Value* n = v.AsObject().Find("notification");
      if (n != nullptr && n->AsString() == "session/cancel") {
        ++cancels;
        EXPECT_EQ(Encoded(*v.AsObject().Find("params")), R"({"sessionId":"s-1"})");
      }
    }
    if (supports) {
      // The notification may still be on its way when the turn ends.
      for (int i = 0; i < 6000 && cancels == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        for (const canonical::Value& v : Record()) {
          const canonical::Value* n = v.AsObject().Find("notification");
          if (n != nullptr && n->AsString() == "session/cancel") ++cancels;
        }
      }
    }
    EXPECT_GE(cancels, supports ? 1 : 0);
    EXPECT_LE(cancels, supports ? 2 : 0);
    EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
    EXPECT_TRUE((*sup)->DisconnectHost(sync::Background(), "opencode").has_value());
  }
}

// A prompt without a deadline of its own whose agent goes quiet ends once it has sent nothing for
// the route's request time-out: the agent is asked to stop, and the turn's error tells whether
// it answered (then it is done with the prompt) or not; an agent that keeps sending is never
// ended by it.
TEST_F(TurnTest, APromptThatGoesQuietEndsAfterTheRequestTimeout) {
  struct Case {
    const char* name;
    std::string prompt;
    bool supports_cancel;
    bool ends;      // the quiet deadline ends the prompt
    bool answered;  // the agent answered its cancel
  } cases[] = {
      {"the agent answers the deadline's cancel",
       R"({"actions":[{"awaitNotification":"session/cancel"}],"result":{"stopReason":"cancelled"}})",
       true, true, true},
      {"the agent ignores the cancel", R"({"noAnswer":true})", true, true, false},
      {"a route without cancel", R"({"noAnswer":true})", false, true, false},
      // Sixteen updates a quarter of a second apart outlast the bound twice, never quiet for an
      // eighth of it.
      {"the agent keeps sending", "", true, false, false},
      // A tool call at work for twice the bound without a word, then its end and the answer.
      {"a tool works past the bound",
       R"({"actions":[)" + Tool("tool_call", "in_progress") + R"(,{"sleepMs":4000},)" +
           Tool("tool_call_update", "completed") + "," + Chunk("x") +
           R"(],"result":{"stopReason":"end_turn"}})",
       true, false, false},
  };
  std::string chatty;
  for (int i = 0; i < 16; ++i) chatty += (i ? "," : "") + Chunk("x") + R"(,{"sleepMs":250})";
  chatty = R"({"actions":[)" + chatty + R"(],"result":{"stopReason":"end_turn"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& prompt = c.prompt.empty() ? chatty : c.prompt;
    Route route = RouteOf(Spec(R"({"methods":{"session/prompt":)" + prompt + "}}"));
    route.launch.supports_cancel = c.supports_cancel;
    route.launch.request_timeout = std::chrono::seconds(2);
    SupervisorOptions o;
    o.cancel_grace = std::chrono::seconds(2);
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    auto r = (*sup)->Submit(sync::Background(), Request(route));
    if (!c.ends) {
      ASSERT_FALSE(r.error) << r.error->Message();
      EXPECT_EQ(r.result.outcome, "completed");
      EXPECT_EQ(r.result.text, std::string(c.prompt.empty() ? 16 : 1, 'x'));
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(errors::Is(*r.error, kErrPromptQuiet)) << r.error->Message();
    const auto* acp_error = errors::As<ErrorDetail>(*r.error);
    ASSERT_NE(acp_error, nullptr);
    EXPECT_EQ(acp_error->kind, kKindTimeout);
    EXPECT_EQ(acp_error->op, "session/prompt");
    EXPECT_EQ(errors::As<QuietPromptAnswered>(*r.error) != nullptr, c.answered);
    EXPECT_EQ(r.result.outcome, "unknown");
    EXPECT_EQ(r.result.session_id, "s-1");
  }
}

// Cancels of one running turn released together: each writes its own session/cancel and is
// "delivered", and the turn still ends once, by its grace.
TEST_F(TurnTest, ConcurrentCancelsAreEachDelivered) {
  constexpr int kCancels = 8;
  Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"noAnswer":true}}})"));
  route.launch.supports_cancel = true;
  SupervisorOptions o;
  // Long enough for all of the cancels to find the turn running.
  o.cancel_grace = std::chrono::seconds(3);
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = Request(route);
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  AwaitRequest("session/prompt");
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::vector<std::future<std::string>> cancels;
  for (int i = 0; i < kCancels; ++i) {
    cancels.push_back(std::async(std::launch::async, [&, released] {
      released.wait();
      auto r = (*sup)->Cancel(sync::Background(), "turn-1");
      return r ? r->status : "error: " + r.error().Message();
    }));
  }
  go.set_value();
  for (auto& c : cancels) EXPECT_EQ(c.get(), "delivered");
  auto r = running.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.result.outcome, "unknown");
  EXPECT_EQ(r.error->Message(),
            "canceled: session/prompt: acp: provider did not settle the canceled turn within the "
            "cancel grace");
  auto count = [this] {
    int n = 0;
    for (const canonical::Value& v : Record()) {
      const canonical::Value* m = v.AsObject().Find("notification");
      if (m != nullptr && m->AsString() == "session/cancel") ++n;
    }
    return n;
  };
  for (int i = 0; i < 6000 && count() < kCancels; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), kCancels);
  EXPECT_EQ((*sup)->Cancel(sync::Background(), "turn-1")->status, "not_running");
}

TEST_F(TurnTest, FirstEventsAreTimedOncePerTurn) {
  LogLines lines;
  {
    auto debug = DebugLog::New(lines.Writer());
    SupervisorOptions o;
    o.debug = debug.get();
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    // An empty chunk is the first event, the first text is the first assistant text.
    const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
        "actions":[)" + Chunk("") + "," +
                                     Chunk("Hi") + "," + Chunk("there") + R"(],
        "result":{"stopReason":"end_turn"}}}})"));
    std::vector<PublicEvent> events;
    auto r = (*sup)->Submit(sync::Background(), Request(route, &events));
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.result.text, "Hithere");
    ASSERT_TRUE((*sup)->Close().has_value());
    debug->Close();
  }
  const std::vector<std::string> stages = lines.Member(kDebugPrefix, "stage");
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "prompt_first_event"), 1) << stages.size();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "prompt_first_assistant"), 1);
  auto first_event = std::find(stages.begin(), stages.end(), "prompt_first_event");
  auto first_assistant = std::find(stages.begin(), stages.end(), "prompt_first_assistant");
  EXPECT_LT(first_event, first_assistant);
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

class RuntimeScopeTest : public TurnTest {
 protected:
  // A turn of scope-a running on a supervisor whose cancelled turns wait grace for the agent.
  struct Running {
    std::unique_ptr<Supervisor> sup;
    SubmitRequest request;
    std::future<SubmitOutcome> turn;
  };
  Running RunScopedTurn(Route route, std::chrono::milliseconds grace) {
    route.launch.supports_cancel = true;
    SupervisorOptions o;
    o.cancel_grace = grace;
    Running r{std::move(Supervisor::New(std::move(o)).value()), Request(route), {}};
    r.request.runtime_scope = "scope-a";
    r.turn = std::async(std::launch::async, [sup = r.sup.get(), request = r.request] {
      return sup->Submit(sync::Background(), request);
    });
    AwaitRequest("session/prompt");
    return r;
  }
};

TEST_F(RuntimeScopeTest, GenerationsAdvanceOncePerRetirementKey) {
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Supervisor& s = **sup;
  const struct {
    std::string scope, key;
    uint64_t want;  // the generation of "codex\x00thread-1" afterwards
  } steps[] = {
      {"", "reset-1", 0},
      {std::string("codex\0thread-1", 14), "", 0},
      {std::string("codex\0thread-1", 14), "reset-1", 1},
      {std::string("codex\0thread-1", 14), "reset-1", 1},
      {std::string("codex\0thread-1", 14), "reconnect-2", 2},
      {"codex", "reset-1", 2},  // another scope
  };
  for (const auto& step : steps) {
    s.RetireRuntime(step.scope, step.key);
    EXPECT_EQ(s.RuntimeGeneration(std::string("codex\0thread-1", 14)), step.want) << step.key;
  }
  EXPECT_EQ(s.RuntimeGeneration("codex"), 1u);
  EXPECT_EQ(s.RuntimeGeneration("never"), 0u);
}

TEST_F(RuntimeScopeTest, BindingFollowsTheGenerationReadBeforeTheSession) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/new":{"results":[
      {"sessionId":"s-1"},{"sessionId":"s-2"},{"sessionId":"s-3"}]}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Supervisor& s = **sup;
  auto start = [&](const std::string& id) {
    auto session = s.Start(sync::Background(), route, {}, {}, {});
    EXPECT_TRUE(session.has_value() && session->id == id);
    return s.LiveSession(route, id);
  };
  std::shared_ptr<SessionState> one = start("s-1");
  ASSERT_NE(one, nullptr);
  // An empty scope binds nothing; the same scope and generation twice is one binding.
  EXPECT_TRUE(s.BindRuntimeScope(*one, "", 7).has_value());
  EXPECT_TRUE(s.BindRuntimeScope(*one, "scope-a", 0).has_value());
  EXPECT_TRUE(s.BindRuntimeScope(*one, "scope-a", 0).has_value());
  Status other = s.BindRuntimeScope(*one, "scope-b", 0);
  EXPECT_TRUE(!other && errors::Is(other.error(), kErrRetiredRuntimeSession));
  EXPECT_EQ(one->runtime_scope, "scope-a");

  // A session obtained while its scope was retired is retired with it, and stays so.
  const uint64_t before = s.RuntimeGeneration("scope-b");
  std::shared_ptr<SessionState> two = start("s-2");
  ASSERT_NE(two, nullptr);
  s.RetireRuntime("scope-b", "reset-1");
  Status late = s.BindRuntimeScope(*two, "scope-b", before);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "acp: runtime retired while provider session was starting");
  EXPECT_FALSE(s.HasLiveSession(route, "s-2"));
  Status again = s.BindRuntimeScope(*two, "scope-b", s.RuntimeGeneration("scope-b"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "acp: provider session belongs to another or retired runtime");

  // Retiring scope-b left scope-a's session and the unbound one alone.
  std::shared_ptr<SessionState> three = start("s-3");
  ASSERT_NE(three, nullptr);
  EXPECT_TRUE(s.HasLiveSession(route, "s-1"));
  s.RetireRuntime("scope-a", "reset-1");
  EXPECT_FALSE(s.HasLiveSession(route, "s-1"));
  EXPECT_TRUE(s.HasLiveSession(route, "s-3"));
  EXPECT_TRUE(s.HostConnected("opencode"));
}

TEST_F(RuntimeScopeTest, RetirementCancelsTheRunningTurnWithoutTellingTheAgent) {
  // The agent never ends the prompt by itself.
  const Route route =
      RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[{"awaitFile":")" + tmp_.Sub("go") +
                   R"("}],"result":{"stopReason":"end_turn"}}}})"));
  Running running = RunScopedTurn(route, std::chrono::milliseconds(100));
  std::unique_ptr<Supervisor>& sup = running.sup;
  SubmitRequest& request = running.request;
  sup->RetireRuntime("scope-a", "reset-1");
  auto r = running.turn.get();
  WriteFile(tmp_.Sub("go"), "");
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(sup->HasLiveSession(route, "s-1"));
  EXPECT_TRUE(sup->HostConnected("opencode"));
  for (const canonical::Value& v : Record()) {
    const canonical::Value* n = v.AsObject().Find("notification");
    EXPECT_FALSE(n != nullptr && n->AsString() == "session/cancel");
  }
  // The next turn of the scope binds a new session under the new generation; the agent answers
  // session/new with the same id again, which stays retired.
  WriteFile(tmp_.Sub("go"), "");
  request.turn_key = "turn-2";
  auto next = sup->Submit(sync::Background(), request);
  ASSERT_TRUE(next.error);
  EXPECT_EQ(FailureStageOf(*next.error), "runtime_scope");
  EXPECT_TRUE(errors::Is(*next.error, kErrRetiredRuntimeSession));
}

TEST_F(RuntimeScopeTest, RetirementClearsTheProjectionOfTheRunningTurn) {
  // The agent streams part of an answer, then waits.
  const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" +
                                   Chunk("partial ") + R"(,{"awaitFile":")" + tmp_.Sub("go") +
                                   R"("}],"result":{"stopReason":"end_turn"}}}})"));
  // The turn ends only when the agent answers.
  Running running = RunScopedTurn(route, std::chrono::seconds(60));
  std::unique_ptr<Supervisor>& sup = running.sup;
  std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  for (int i = 0; i < 6000 && sup->CollectedText(route, "s-1").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sup->CollectedText(route, "s-1"), "partial ");
  sup->RetireRuntime("scope-a", "reset-1");
  // Still running: what it projected is gone already.
  EXPECT_EQ(sup->CollectedText(route, "s-1"), "");
  EXPECT_FALSE(sup->HasLiveSession(route, "s-1"));
  WriteFile(tmp_.Sub("go"), "");
  static_cast<void>(running.turn.get());
  for (const canonical::Value& v : Record()) {
    const canonical::Value* n = v.AsObject().Find("notification");
    EXPECT_FALSE(n != nullptr && n->AsString() == "session/cancel");
  }
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

std::string Update(const std::string& update) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":)" + update +
         "}}}";
}
std::string MessageChunk(const std::string& id, const std::string& text) {
  return Update(R"({"sessionUpdate":"agent_message_chunk","messageId":")" + id +
                R"(","content":{"type":"text","text":")" + text + R"("}})");
}

TEST_F(TurnTest, TwoTurnsEndToEndThenClose) {
  // The prompt streams two messages and a usage reading before it answers.
  Route route =
      RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" + MessageChunk("m1", "Hello") +
                   "," + MessageChunk("m1", ", world") + "," + MessageChunk("m2", "Second") + "," +
                   Update(R"({"sessionUpdate":"usage_update","used":1200,"size":200000})") +
                   R"(],"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  std::vector<PublicEvent> events;
  SubmitRequest req = Request(route, &events);
  int dispatched = 0;
  req.on_prompt_dispatch = [&] { ++dispatched; };
  auto r = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(r.result.outcome, "completed");
  EXPECT_EQ(r.result.turn_key, "turn-1");
  EXPECT_EQ(r.result.session_id, "s-1");
  EXPECT_EQ(r.result.provider_session_handle, "s-1");
  EXPECT_EQ(r.result.text, "Hello, world\n\nSecond");
  {
    std::lock_guard lock(events_mu_);
    // Each word is shown once it is whole: the first message's last one when the second sets
    // itself apart from it, the second's when the prompt's answer has come.
    ASSERT_EQ(events.size(), 4u);
    const std::vector<std::string> texts{"Hello, ", "world\n\n", "", "Second"};
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].sequence, i + 1);
      EXPECT_EQ(events[i].type, i != 2 ? "assistant_text" : "context_usage");
      EXPECT_EQ(events[i].text, texts[i]);
    }
    ASSERT_TRUE(events[2].context_usage);
    EXPECT_EQ(events[2].context_usage->used, 1200);
    EXPECT_EQ(events[2].context_usage->limit, 200000);
  }
  ASSERT_EQ(RequestParams("session/new").size(), 1u);
  std::vector<canonical::Value> sent = RequestParams("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Encoded(sent[0]),
            R"({"prompt":[{"text":"Fix the bug","type":"text"}],"sessionId":"s-1"})");
}

TEST_F(TurnTest, ACancelledTurnThenClose) {
  // The agent holds its answer until it is told to cancel.
  Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
      "actions":[{"awaitNotification":"session/cancel"}],"result":{"stopReason":"cancelled"}}}})"));
  route.launch.supports_cancel = true;
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  AwaitRequest("session/prompt");
  auto canceled = (*sup)->Cancel(sync::Background(), "turn-1");
  ASSERT_TRUE(canceled.has_value()) << canceled.error().Message();
  EXPECT_EQ(canceled->status, "delivered");
  SubmitOutcome r = running.get();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.result.outcome, "canceled");
  EXPECT_EQ(r.result.stop_reason, "cancelled");

  const pid_t pid = (*sup)->LiveSession(route, "s-1")->conn->PID();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE((*sup)->Close().has_value());
  // The whole process group is gone.
  EXPECT_EQ(kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  SubmitRequest later = Request(route);
  later.turn_key = "turn-2";
  auto refused = (*sup)->Submit(sync::Background(), later);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrSupervisorClosed)) << refused.error->Message();
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

}  // namespace
}  // namespace darovidiz::acp
