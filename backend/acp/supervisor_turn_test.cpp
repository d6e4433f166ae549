/*
 * Runs whole prompt turns through Supervisor::Submit against a scripted agent and checks both
 * ends: what Submit returns and which requests the agent recorded. Each test describes the agent's
 * replies as JSON, turns them into a route, and submits a request built by the fixture. The
 * expected order within a turn is to open or reattach a session, apply the selections, then send
 * the prompt; a failure at an earlier step must leave no prompt on record. Tests that need a turn
 * in progress run Submit on a second thread and act once the agent has recorded the prompt.
 */
#include <gtest/gtest.h>

#include <future>

#include "acp/acp_testing.h"
#include "acp/failure_stage.h"
#include "acp/supervisor.h"

namespace darovidiz::acp {
namespace {

std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }

// The text is spliced into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string Chunk(const std::string& text) {
  return R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
      "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         text + R"("}}}}})";
}

// Every request starts out with the same key, so two turns in flight at once collide unless a test
// changes it.
class TurnTest : public SupervisorTest {
 protected:
  // The caller's vector must outlive the turn, because the callback keeps a bare pointer to it.
  // With no vector, on_event stays unset.
  TurnRequest Request(const Route& route, std::vector<PublicEvent>* events = nullptr) {
    TurnRequest r;
    r.key = "turn-1";
    r.route = route;
    r.prompt = canonical::Array{canonical::Object{{"type", "text"}, {"text", "Fix the bug"}}};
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
    // Polls for up to about a minute (6000 waits of 10 ms). A fatal assertion here leaves only
    // this helper, so the calling test carries on with its next statement.
    for (int i = 0; i < 6000 && RequestParams(method).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(RequestParams(method).empty()) << method;
  }
  // Guards the vector handed to Request while callbacks append to it; the tests read that vector
  // without the lock, once Submit has returned.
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
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->stop_reason, "end_turn");
  // The chunks are joined in arrival order with nothing added between them, while each one is
  // still reported as an event of its own.
  EXPECT_EQ(r->text, "Hello, world");
  EXPECT_EQ(r->session.id, "s-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "assistant_text");
  EXPECT_EQ(events[0].text, "Hello, ");
  std::vector<canonical::Value> sent = RequestParams("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  // The encoding sorts object keys, so "text" comes before "type" although Request sets them the
  // other way round.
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
  TurnRequest req = Request(route);
  // The handle alone switches the turn from session/new to session/resume; the prompt must then
  // name h-7 as its session.
  req.session_handle = "h-7";
  auto r = (*sup)->Submit(sync::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->session.resumed);
  EXPECT_TRUE(RequestParams("session/new").empty());
  ASSERT_EQ(RequestParams("session/resume").size(), 1u);
  std::vector<canonical::Value> sent = RequestParams("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AsObject().Find("sessionId")->AsString(), "h-7");
}

// One failure comes from the agent's reply to session/new, the other from the instruction offer,
// with no agent method scripted for it. Both must surface as an ErrorDetail with a stage, so a
// caller can tell that no prompt was sent.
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
    TurnRequest req = Request(route);
    req.offer = c.offer;
    auto r = (*sup)->Submit(sync::Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(FailureStageOf(r.error()), c.stage) << r.error().Message();
    const ErrorDetail* detail = errors::As<ErrorDetail>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(RequestParams("session/prompt").size(), 0u);
    // The turn is gone: the same key may run again.
    EXPECT_FALSE(errors::Is((*sup)->Submit(sync::Background(), req).error(), kErrTurnRunning));
  }
}

// The agent reports m1 when the session opens and m2 in its reply to the change, so finding m2 in
// the result shows that the options were taken from the later reply.
TEST_F(TurnTest, SelectionsAreAppliedBeforeThePrompt) {
  const Route route = RouteOf(Spec(R"({"methods":{
      "session/new":{"result":{"sessionId":"s-1","configOptions":[
          {"id":"model","category":"model","type":"select","currentValue":"m1",
           "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}]}},
      "session/set_config_option":{"result":{"configOptions":[
          {"id":"model","category":"model","type":"select","currentValue":"m2",
           "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}]}},
      "session/prompt":{"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  TurnRequest req = Request(route);
  // The selection is addressed by this reserved name, not by the row id "model" that the agent
  // reports.
  req.selections = {{"_vantorel_native_model", "m2"}};
  auto r = (*sup)->Submit(sync::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->session.config_options.size(), 1u);
  EXPECT_EQ(r->session.config_options[0].current, ConfigScalar(std::string("m2")));
  EXPECT_EQ(RequestParams("session/set_config_option").size(), 1u);

  // A refused selection ends the turn before its prompt.
  req.key = "turn-2";
  // The agent lists only m1 and m2, so m9 cannot be chosen.
  req.selections = {{"_vantorel_native_model", "m9"}};
  auto refused = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(FailureStageOf(refused.error()), "config_selection") << refused.error().Message();
  EXPECT_NE(errors::As<ErrorDetail>(refused.error()), nullptr);
  // The record spans both turns: the one prompt belongs to turn-1, and the refused turn added
  // none.
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

TEST_F(TurnTest, ARunningTurnHoldsItsKeyAndItsHost) {
  // The agent holds back its answer until the file exists, which keeps the turn running for as
  // long as the test needs.
  const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
      "actions":[{"awaitFile":")" + tmp_.Sub("go") +
                                   R"("}],"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // The future's destructor waits for the thread, and the thread waits for the agent. Leaving the
  // test before the file is written would therefore block on a turn that nothing lets finish.
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  AwaitRequest("session/prompt");
  // No assertion may end the test before the agent is let go.
  auto second = (*sup)->Submit(sync::Background(), Request(route));
  // Testing for failure first keeps error() from being read on a successful result, and EXPECT
  // lets the test go on to release the agent.
  EXPECT_TRUE(!second && errors::Is(second.error(), kErrTurnRunning));
  Status down = (*sup)->DisconnectHost(sync::Background(), "opencode");
  EXPECT_TRUE(!down && errors::Is(down.error(), kErrHostActiveTurn));
  WriteFile(tmp_.Sub("go"), "");  // the agent ends the prompt now
  auto r = running.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The same disconnect that was refused a moment ago succeeds once the turn has ended.
  EXPECT_TRUE((*sup)->DisconnectHost(sync::Background(), "opencode").has_value());
}

TEST_F(TurnTest, CancelSendsSessionCancelWhereSupportedAndEndsAfterTheGrace) {
  for (bool supports : {true, false}) {
    SCOPED_TRACE(supports ? "supports cancel" : "no cancel");
    // The agent never ends the prompt: the turn ends when its grace runs out.
    Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"noAnswer":true}}})"));
    route.launch.supports_cancel = supports;
    SupervisorOptions o;
    // A short grace keeps the test quick, since nothing but its expiry ends this prompt.
    o.cancel_grace = std::chrono::milliseconds(200);
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    auto running = std::async(std::launch::async,
                              [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
    AwaitRequest("session/prompt");
    (*sup)->Cancel("turn-1");
    (*sup)->Cancel("turn-1");  // twice: one request
    (*sup)->Cancel("no-such-turn");
    auto r = running.get();
    ASSERT_FALSE(r.has_value());
    // The agent saw the cancellation before the prompt was abandoned (or never, without
    // support).
    int cancels = 0;
    // The record mixes requests and notifications; entries without a "notification" member are
    // passed over.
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
        // Recounts the whole record on each pass. That cannot count an entry twice, because the
        // loop runs only while the count is still zero.
        for (const canonical::Value& v : Record()) {
          const canonical::Value* n = v.AsObject().Find("notification");
          if (n != nullptr && n->AsString() == "session/cancel") ++cancels;
        }
      }
    }
    EXPECT_GE(cancels, supports ? 1 : 0);
    // Without support both bounds are 0, so not a single cancel may reach the agent.
    EXPECT_LE(cancels, supports ? 2 : 0);
    // Canceling ends the turn but not its session, and the host is free to disconnect afterwards.
    EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
    EXPECT_TRUE((*sup)->DisconnectHost(sync::Background(), "opencode").has_value());
  }
}

TEST_F(TurnTest, FirstEventsAreTimedOncePerTurn) {
  LogLines lines;
  {
    // Declared before the supervisor, which holds only a raw pointer to it, so the log is
    // destroyed after its user.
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
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->text, "Hithere");
    // The supervisor closes before the log, and the stages are read only after both, when no more
    // lines can arrive.
    ASSERT_TRUE((*sup)->Close().has_value());
    debug->Close();
  }
  const std::vector<std::string> stages = lines.Member(kDebugPrefix, "stage");
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "prompt_first_event"), 1) << stages.size();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "prompt_first_assistant"), 1);
  auto first_event = std::find(stages.begin(), stages.end(), "prompt_first_event");
  auto first_assistant = std::find(stages.begin(), stages.end(), "prompt_first_assistant");
  // The counts above show that both stages are present, so the iterators compare real positions.
  // The empty chunk triggers the first stage, "Hi" the second, and "there" neither.
  EXPECT_LT(first_event, first_assistant);
}

}  // namespace
}  // namespace darovidiz::acp
