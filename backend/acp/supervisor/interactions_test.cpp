// The owner's questions of a running turn against the scripted agent: listed, answered exactly
// once on the wire, withdrawn, cleared by a cancel, and bounded; and the debug summaries of the
// turn's waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "acp/artifacts/grok_releases.h"
#include "acp/artifacts/json_digest.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

// A raw frame the scripted agent writes on its standard output.
std::string Raw(const std::string& frame) {
  return R"({"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}";
}

// The id is spliced in as raw JSON, so the caller picks its type: 7 is a number, while a string id
// must bring its own quotes, as "p-2" does. Title and session are put between quotes without
// escaping and so must already be valid JSON string content. The option ids are fixed to allow and
// deny, which are the values the tests select.
std::string Permission(const std::string& id, const std::string& title,
                       const std::string& session = "s-1",
                       const std::string& method = "session/request_permission") {
  return Raw(
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
      R"(","params":{"sessionId":")" + session + R"(","toolCall":{"toolCallId":"c","title":")" +
      title +
      R"("},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"deny","name":"Deny","kind":"reject_once"}]}})");
}

// The schema has one required string property and gives it no title, which is why the listed field
// later carries its id, branch, as its label too. The id is raw JSON, as in Permission.
std::string Form(const std::string& id, const std::string& session = "s-1") {
  return Raw(
      R"({"jsonrpc":"2.0","id":)" + id +
      R"(,"method":"elicitation/create","params":{"sessionId":")" + session +
      R"(","mode":"form","message":"Which branch?","requestedSchema":{"type":"object","properties":{"branch":{"type":"string"}},"required":["branch"]}}})");
}

// A notification: it has no id of its own and names the question in params.requestId. That id must
// be spelled as in the request, with quotes for a string id.
std::string Withdraw(const std::string& id) {
  return Raw(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":)" + id + "}}");
}

// The shared pattern of these tests: a scripted turn runs on a second thread and halts at gate
// files, while the test thread polls what the supervisor lists and what the agent received. A gate
// splits the script into steps, so that a state can be checked before the agent goes on.
class InteractionsTest : public SupervisorTest {
 protected:
  // A file the agent waits for before it goes on.
  std::string Gate(const std::string& name) { return tmp_.Sub(name); }
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  static std::string Await(const std::string& path) { return R"({"awaitFile":")" + path + R"("})"; }
  // The temporary stream creates the file and closes it at the end of the statement. A gate stays
  // open once its file exists, so steps that must wait separately need names of their own.
  static void Open(const std::string& path) { std::ofstream(path) << "go"; }

  // A turn whose prompt runs the actions and then ends its turn.
  Route TurnRoute(const std::string& actions, bool cancel = false) {
    // The actions are a comma-joined list of JSON objects placed inside the array, without a
    // leading or trailing comma. An empty string gives an empty array, and the prompt then just
    // returns its result.
    Route r = RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" + actions +
                           R"(],"result":{"stopReason":"end_turn"}}}})"));
    r.launch.supports_cancel = cancel;
    return r;
  }
  // The turn key is the handle by which the tests later list, answer and cancel. No session id is
  // set, so a test that wants to go on with an existing session must fill it in itself.
  SubmitRequest Request(const Route& route, const std::string& key = "turn-1") {
    SubmitRequest r;
    r.turn_key = key;
    r.route = route;
    r.prompt = "Fix the bug";
    return r;
  }
  // The listed interactions once there are n of them.
  std::vector<Interaction> AwaitListed(Supervisor& sup, size_t n,
                                       const std::string& key = "turn-1") {
    // Polls every 10 ms for about a minute at most. It waits for exactly n, not for at least n, so
    // it also serves to wait until the list has shrunk. On a timeout it records a failure but
    // still returns the last listing; callers therefore assert the size before they index into it.
    std::vector<Interaction> listed;
    for (int i = 0; i < 6000; ++i) {
      listed = sup.Interactions(key);
      if (listed.size() == n) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(listed.size(), n);
    return listed;
  }
  // The answers the agent received (lines without a method), once there are n of them.
  std::vector<std::string> Answers(size_t n) {
    // Rebuilt from the whole of Received() on each pass, so the result is cumulative and not just
    // what came since the last call. It stops at n or more and returns all it found, which lets a
    // comparison with the full list expose a surplus answer. The supervisor's own requests and
    // notifications carry a "method" member and are filtered out by it.
    std::vector<std::string> answers;
    for (int i = 0; i < 6000; ++i) {
      answers.clear();
      for (const std::string& r : Received()) {
        if (r.find("\"method\"") == std::string::npos) answers.push_back(r);
      }
      if (answers.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return answers;
  }
};

TEST_F(InteractionsTest, ListedAnsweredOnceWithdrawnAndClearedAtTheEnd) {
  const std::string withdraw = Gate("withdraw"), end = Gate("end");
  // Two permissions and a form are open at the same moment, with a numeric and a string id among
  // them. The agent withdraws "p-2" after the first gate and ends its turn after the second, with
  // the form still unanswered.
  Route route =
      TurnRoute(Permission("7", "Run the tests") + "," + Permission(R"("p-2")", "Push") + "," +
                Form("9") + "," + Await(withdraw) + "," + Withdraw(R"("p-2")") + "," + Await(end));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // Submit returns only when the turn is over, hence the second thread. The future is declared
  // after the supervisor and the route that the lambda refers to, so it is destroyed first, and
  // the destructor of a future from std::async waits for its thread. Declared earlier, the thread
  // could outlive what it uses.
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  std::vector<Interaction> listed = AwaitListed(**sup, 3);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(
      std::is_sorted(listed.begin(), listed.end(),
                     [](const Interaction& a, const Interaction& b) { return a.id < b.id; }));
  // The list is ordered by the supervisor's own ids, which need not follow the order of arrival,
  // so the records are found by message instead. The map also keeps them: listed is assigned again
  // further down, while the references tests and form point into the map and stay valid.
  std::map<std::string, Interaction> by_message;
  for (const Interaction& in : listed) {
    EXPECT_FALSE(in.action);  // no daemon-owned Grok session: no action
    by_message[in.message] = in;
  }
  // Checked before the lookups below, because operator[] on a missing message would quietly insert
  // an empty record.
  ASSERT_EQ(by_message.size(), 3u);
  const Interaction& tests = by_message["Run the tests"];
  // The record as the session host hands it on: members in their table's order.
  EXPECT_EQ(
      domain::TaggedJSON(tests).value(),
      R"({"id":")" + tests.id +
          R"(","kind":"permission","message":"Run the tests","options":[{"id":"allow","label":"Allow","kind":"allow_once"},{"id":"deny","label":"Deny","kind":"reject_once"}],"fields":[]})");
  const Interaction& form = by_message["Which branch?"];
  EXPECT_EQ(
      domain::TaggedJSON(form).value(),
      R"({"id":")" + form.id +
          R"(","kind":"form","message":"Which branch?","options":[],"fields":[{"id":"branch","label":"branch","type":"string","required":true,"options":[]}]})");

  // An answer that does not fit leaves the record; the fitting one is written exactly once.
  Status refused = (*sup)->RespondInteraction("turn-1", {tests.id, "select", "maybe", {}});
  // "maybe" is not among the offered option ids. The refusal is an invalid response and not a
  // missing question, and the count stays at 3, so the owner can still answer properly.
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrInvalidInteractionResponse));
  EXPECT_EQ((*sup)->Interactions("turn-1").size(), 3u);
  Status answered = (*sup)->RespondInteraction("turn-1", {tests.id, "select", "allow", {}});
  ASSERT_TRUE(answered.has_value()) << answered.error().Message();
  // The same answer a second time finds no record, since the first one used it up.
  Status again = (*sup)->RespondInteraction("turn-1", {tests.id, "select", "allow", {}});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), kErrInteractionNotPending));
  // The form is still pending here, but under turn-1. A valid id given with another turn's key is
  // reported as not pending and leaves the form where it is.
  Status elsewhere = (*sup)->RespondInteraction("turn-2", {form.id, "cancel", "", {}});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(errors::Is(elsewhere.error(), kErrInteractionNotPending));
  // Of the four calls above, one reached the wire. Answers(1) returns at the first line it sees,
  // so a late duplicate would only show in the comparison of all three answers at the end of the
  // test.
  EXPECT_EQ(
      Answers(1),
      (std::vector<std::string>{
          R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})"}));

  // The agent withdraws "p-2"; the form stays, and a function runs under it.
  Open(withdraw);
  listed = AwaitListed(**sup, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, form.id);
  int ran = 0;
  // The function is run before WithPendingInteraction returns, because the turn still has a
  // question, and its status is passed back. The counter proves that it ran, and ran once.
  EXPECT_TRUE((*sup)->WithPendingInteraction("turn-1", [&]() -> Status {
    ++ran;
    return {};
  }));
  EXPECT_EQ(ran, 1);

  // The turn's end answers the form with the cancel result.
  Open(end);
  // Waiting for the turn here makes the following checks deterministic: whatever the end of the
  // turn clears or writes has been done by the time they run.
  SubmitOutcome out = running.get();
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_TRUE((*sup)->Interactions("turn-1").empty());
  // With no question left the call fails and the function is not run, so the counter stays at 1.
  Status late = (*sup)->WithPendingInteraction("turn-1", [&]() -> Status {
    ++ran;
    return {};
  });
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(ran, 1);
  // The withdrawn request is answered as well, with the cancelled outcome and its string id
  // intact. Permissions and forms are cancelled in different shapes: a permission gets a nested
  // outcome, a form gets an action.
  EXPECT_EQ(
      Answers(3),
      (std::vector<std::string>{
          R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})",
          R"({"id":"p-2","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
          R"({"id":9,"jsonrpc":"2.0","result":{"action":"cancel"}})"}));
}

// A question waiting on the turn's owner is no stall: the quiet deadline of a prompt without a
// deadline of its own leaves the turn running while it waits, however long the owner takes.
TEST_F(InteractionsTest, AQuestionWaitingOnItsOwnerIsNoStall) {
  const std::string end = Gate("end");
  Route route = TurnRoute(Permission("7", "Run the tests") + "," + Await(end), true);
  // The bound is 2 s and the owner below takes 5 s, so a deadline that kept counting during the
  // question would have ended the turn well before the check.
  route.launch.request_timeout = std::chrono::seconds(2);
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  std::vector<Interaction> listed = AwaitListed(**sup, 1);
  ASSERT_EQ(listed.size(), 1u);
  // The owner takes more than twice the bound.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // A wait of zero seconds only asks for the state. Anything but ready means that Submit has not
  // returned, so the turn outlived its bound.
  EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE((*sup)->RespondInteraction("turn-1", {listed[0].id, "select", "allow", {}}));
  // Opened directly after the answer: from here on no waiting question covers the turn, and it
  // should finish without another quiet stretch.
  Open(end);
  auto r = running.get();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.result.outcome, "completed");
}

TEST_F(InteractionsTest, ACancelAnswersEveryPendingQuestionBeforeSessionCancel) {
  // The agent holds its reply until session/cancel reaches it, so the prompt cannot end before the
  // cancel has been delivered. Both kinds of question are open by then.
  Route route = RouteOf(Spec(
      R"({"methods":{"session/prompt":{"actions":[)" + Permission("1", "One") + "," + Form("2") +
      R"(,{"awaitNotification":"session/cancel"}],"result":{"stopReason":"cancelled"}}}})"));
  route.launch.supports_cancel = true;
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  ASSERT_EQ(AwaitListed(**sup, 2).size(), 2u);
  auto canceled = (*sup)->Cancel(sync::Background(), "turn-1");
  ASSERT_TRUE(canceled.has_value()) << canceled.error().Message();
  EXPECT_EQ(canceled->status, kCancelDelivered);
  // The outcome itself does not matter here, but the turn must be over before Received() is read,
  // or the order could be taken from an unfinished record.
  static_cast<void>(running.get());
  std::vector<std::string> order;
  // Reduces the agent's input to three marks in order of arrival. The permission answer matches
  // the outcome pattern, the form answer matches the action pattern, and session/cancel matches by
  // its method.
  for (const std::string& line : Received()) {
    if (line.find(R"("method":"session/cancel")") != std::string::npos) order.push_back("cancel");
    if (line.find(R"("outcome":"cancelled")") != std::string::npos) order.push_back("1");
    if (line.find(R"("action":"cancel")") != std::string::npos) order.push_back("2");
  }
  ASSERT_EQ(order.size(), 3u);
  // Just the last position is fixed: the two answers may come in either order, but both must be on
  // the wire before the cancel. Sent the other way round, the agent could end its turn with the
  // questions still open.
  EXPECT_EQ(order.back(), "cancel");
}

// The answer to the last request of a scenario, for a session without a turn: once it is in,
// everything sent before it has been read.
const char* kSentinelAnswer =
    R"({"id":999,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})";
// No turn runs in s-none, so the request gets the fixed answer at once and is not listed for any
// turn. The id 999 is set apart for it and must not be used by a scenario's own requests.
std::string Sentinel() { return Permission("999", "end", "s-none"); }

// Requests that are not taken get the fixed answers at once; repeats get none.
TEST_F(InteractionsTest, Bounds) {
  struct Case {
    std::string name;
    std::string actions;               // sent while the turn runs
    size_t listed;                     // pending once they are in
    std::vector<std::string> answers;  // what the agent received meanwhile, in order
  };
  std::string nine;
  // Nine requests with the ids 1 to 9, none of them answered by the test. The first eight fill the
  // turn's limit and the ninth is turned away at once.
  for (int i = 1; i <= 9; ++i) nine += (i > 1 ? "," : "") + Permission(std::to_string(i), "p");
  const std::vector<Case> cases = {
      {"a ninth pending request",
       nine,
       8,
       {R"({"id":9,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}},
      {"a repeated id in the same turn", Permission("7", "a") + "," + Permission("7", "b"), 1, {}},
      {"7 and \"7\" differ", Permission("7", "a") + "," + Permission(R"("7")", "b"), 2, {}},
      {"7 and 7.0 differ", Permission("7", "a") + "," + Permission("7.0", "b"), 2, {}},
      {"no running turn of the session",
       Permission("5", "a", "s-9") + "," + Form("6", "s-9"),
       0,
       {R"({"id":5,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
        R"({"error":{"code":-32602,"message":"Unsupported form or no active interaction scope"},"id":6,"jsonrpc":"2.0"})"}},
      {"a title with a control character",
       Permission("4", "bell\\u0007"),
       0,
       {R"({"id":4,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}},
      {"a title with a bidirectional override",
       Permission("4", "run \\u202etxt.exe"),
       0,
       {R"({"id":4,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}},
      {"the other spelling", Permission("3", "a", "s-1", "session/requestPermission"), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the index of the case, which works because c refers into the
    // vector and is not a copy. The number gives each case a gate of its own; a shared name would
    // already be open from the case before, and the turn could end before it is checked.
    const std::string end = Gate("end-" + std::to_string(&c - cases.data()));
    Route route = TurnRoute(c.actions + "," + Sentinel() + "," + Await(end));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto running = std::async(std::launch::async,
                              [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
    std::vector<std::string> want = c.answers;
    want.push_back(kSentinelAnswer);
    // The comparison is with the whole list, the sentinel's answer last. An answer to a request
    // that should be pending, or to a repeat, would show up ahead of it.
    EXPECT_EQ(Answers(want.size()), want);
    // Read once and not polled: the sentinel's answer is in, so everything sent before it has
    // already been recorded or turned away.
    EXPECT_EQ((*sup)->Interactions("turn-1").size(), c.listed);
    if (c.listed == 0) {
      int ran = 0;
      // Without a pending question the function must not run, even though the turn itself is still
      // going.
      Status none = (*sup)->WithPendingInteraction("turn-1", [&] {
        ++ran;
        return Status();
      });
      ASSERT_FALSE(none.has_value());
      EXPECT_TRUE(errors::Is(none.error(), kErrInteractionNotPending));
      EXPECT_EQ(ran, 0);
    }
    Open(end);
    ASSERT_FALSE(running.get().error);
  }
}

TEST_F(InteractionsTest, A129thRequestIDIsNotTakenThoughNoneIsPending) {
  std::string actions;
  // Sixteen rounds of eight give the ids 0 to 127; round 15 with i at 7 gives 15 * 8 + 7 = 127.
  // The gate after each round keeps the number pending at eight, so the limit on simultaneous
  // questions is not what turns a request away here.
  for (int round = 0; round < 16; ++round) {
    for (int i = 0; i < 8; ++i) actions += Permission(std::to_string(round * 8 + i), "p") + ",";
    actions += Await(Gate("round-" + std::to_string(round))) + ",";
  }
  // Id 128 is the 129th request of the turn. It is sent after the last round's gate, when all
  // earlier questions have been answered, so its refusal can only come from the number of ids the
  // turn has already taken.
  actions += Permission("128", "p") + "," + Sentinel() + "," + Await(Gate("end"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Route route = TurnRoute(actions);
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  for (int round = 0; round < 16; ++round) {
    std::vector<Interaction> listed = AwaitListed(**sup, 8);
    ASSERT_EQ(listed.size(), 8u) << round;
    // All eight are answered before the gate opens; otherwise the next round would run into the
    // limit on pending questions.
    for (const Interaction& in : listed) {
      ASSERT_TRUE((*sup)->RespondInteraction("turn-1", {in.id, "cancel", "", {}}).has_value());
    }
    Open(Gate("round-" + std::to_string(round)));
  }
  // 130 answers are 128 from the rounds, one for id 128 and one for the sentinel. Index 128 is
  // therefore the first answer that the test did not give itself. Its text equals that of an
  // owner's cancel, so it is the missing listing, checked next, that shows the request was not
  // taken.
  const std::vector<std::string> answers = Answers(130);
  ASSERT_EQ(answers.size(), 130u);
  EXPECT_EQ(answers[128],
            R"({"id":128,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_TRUE((*sup)->Interactions("turn-1").empty());
  Open(Gate("end"));
  ASSERT_FALSE(running.get().error);
}

TEST_F(InteractionsTest, AnIDQueuedByAnotherTurnOnTheConnectionIsDropped) {
  const std::string start = Gate("start"), end = Gate("end");
  // Both turns' prompts run this; the first run queues 7 for s-1 and drops it for s-2, the second
  // run drops both.
  Route route = RouteOf(Spec(
      R"({"methods":{"session/new":{"results":[{"sessionId":"s-1"},{"sessionId":"s-2"}]},
          "session/prompt":{"actions":[)" +
      Await(start) + "," + Permission("7", "a", "s-1") + "," + Permission("7", "b", "s-2") + "," +
      Sentinel() + "," + Await(end) + R"(],"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // Both turns use the same route and so share one agent connection. Which of them gets s-1
  // depends on which creates its session first, so the test does not rely on it.
  auto first = std::async(std::launch::async,
                          [&] { return (*sup)->Submit(sync::Background(), Request(route, "a")); });
  auto second = std::async(std::launch::async,
                           [&] { return (*sup)->Submit(sync::Background(), Request(route, "b")); });
  // Both prompts must have reached the agent before the gate opens. If one of the sessions had no
  // running turn yet, the permission sent for it would get the fixed cancelled answer instead of
  // being queued or dropped, and the answers below would differ.
  for (int i = 0; i < 6000 && RequestParams("session/prompt").size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(RequestParams("session/prompt").size(), 2u);
  Open(start);
  // Two sentinels and nothing else: neither the queued 7 nor the dropped repeats were answered.
  // The repeated 999 is answered both times because a request for a session without a turn is not
  // taken, and so its id is not remembered.
  EXPECT_EQ(Answers(2), (std::vector<std::string>{kSentinelAnswer, kSentinelAnswer}));
  const size_t a = (*sup)->Interactions("a").size(), b = (*sup)->Interactions("b").size();
  EXPECT_EQ(a + b, 1u);  // whichever turn has s-1 holds 7; nobody else does
  Open(end);
  ASSERT_FALSE(first.get().error);
  ASSERT_FALSE(second.get().error);
  EXPECT_EQ(Answers(3).size(), 3u);  // the one pending request, cancelled at its turn's end
}

// An answer that cannot be written within 2 s fails the connection.
TEST_F(InteractionsTest, AStuckAnswerWriteEndsTheConnection) {
  std::string properties;
  // Adds the fields f10 to f25. This frame is written straight into a JSON string and not passed
  // through Raw, so its inner quotes are escaped by hand.
  for (int i = 0; i < 16; ++i) {
    properties += (i ? "," : "") + std::string(R"(\"f)") + std::to_string(10 + i) +
                  R"(\":{\"type\":\"string\"})";
  }
  const std::string form =
      R"({"stdout":"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"elicitation/create\",\"params\":{\"sessionId\":\"s-1\",\"mode\":\"form\",\"message\":\"Fill in\",\"requestedSchema\":{\"type\":\"object\",\"properties\":{)" +
      properties + R"(}}}}"})";
  // With noAnswer the prompt gets no reply, so the agent does not end this turn itself; the end
  // has to come from the failed connection.
  Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{"actions":[)" + form +
                             R"(,{"stopReading":true}],"noAnswer":true}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  std::vector<Interaction> listed = AwaitListed(**sup, 1);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0].fields.size(), 16u);
  // The answer must not be sent before the agent reports that it has stopped reading. An agent
  // still reading would drain the pipe, and the write would go through.
  ASSERT_FALSE(WaitFor("stoppedReading").IsAbsent());
  // More than a pipe holds.
  canonical::Object content;
  // Sixteen values of 8192 bytes make 131072 bytes, twice the 65536 a Linux pipe holds by default,
  // so the write has to block.
  for (const InteractionField& f : listed[0].fields) content.Set(f.id, std::string(8192, 'x'));
  Status written = (*sup)->RespondInteraction(
      "turn-1", {listed[0].id, "accept", "", canonical::Value(std::move(content))});
  SubmitOutcome out = running.get();
  ASSERT_FALSE(written.has_value());
  // The caller is told that the question is no longer pending, because it went down with the
  // connection. The cause, the write that timed out, is reported by the turn's own error.
  EXPECT_TRUE(errors::Is(written.error(), kErrInteractionNotPending));
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->Message().find("interaction response write timed out"), std::string::npos)
      << out.error->Message();
}

// The debug log's wait summary: overlapping waits of a kind count once, from the first question
// to the last answer; counters and durations only.
TEST_F(InteractionsTest, TheWaitSummaryOfATurn) {
  const std::string second = Gate("second"), form = Gate("form"), end = Gate("end");
  Route route = TurnRoute(Permission("1", "secret title one") + "," + Await(second) + "," +
                          Permission("2", "secret title two") + "," + Await(form) + "," +
                          Form("3") + "," + Await(end));
  LogLines lines;
  auto debug = DebugLog::New(lines.Writer());
  // Atomic because the test thread moves the clock while the supervisor may read it from other
  // threads.
  std::atomic<int64_t> now_ms{0};
  const SteadyTime origin = std::chrono::steady_clock::now();
  SupervisorOptions o;
  o.debug = debug.get();
  // A clock that moves only when the test sets now_ms makes the measured waits exact, however long
  // the polling really takes.
  o.steady_now = [&] { return origin + std::chrono::milliseconds(now_ms.load()); };
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  // Permission waits 0 to 5 s and 2 to 8 s; a form 8 to 9.5 s.
  std::vector<Interaction> listed = AwaitListed(**sup, 1);
  // The clock moves between two known points: the first question is listed, so its wait began at
  // 0, and the second is not sent before the gate opens, so its wait begins at 2000. Moving the
  // clock after Open could stamp the second question too early.
  now_ms = 2000;
  Open(second);
  listed = AwaitListed(**sup, 2);
  ASSERT_EQ(listed.size(), 2u);
  std::map<std::string, std::string> by_message;
  for (const Interaction& in : listed) by_message[in.message] = in.id;
  now_ms = 5000;
  ASSERT_TRUE(
      (*sup)->RespondInteraction("turn-1", {by_message["secret title one"], "cancel", "", {}}));
  now_ms = 8000;
  ASSERT_TRUE(
      (*sup)->RespondInteraction("turn-1", {by_message["secret title two"], "cancel", "", {}}));
  // The form is sent only now, with the clock at 8000 and both permissions answered, so its wait
  // begins where the permission waits end.
  Open(form);
  listed = AwaitListed(**sup, 1);
  ASSERT_EQ(listed.size(), 1u);
  now_ms = 9500;
  ASSERT_TRUE((*sup)->RespondInteraction("turn-1", {listed[0].id, "decline", "", {}}));
  Open(end);
  ASSERT_FALSE(running.get().error);
  // The supervisor is closed and destroyed before the debug log it points to is closed, and the
  // lines are read only after both, when nothing is being added to them.
  static_cast<void>((*sup)->Close());
  sup->reset();
  debug->Close();

  std::vector<canonical::Value> summaries;
  bool shape = false;
  for (const std::string& l : lines.all) {
    // Both permission titles contain the word, so a title that found its way into any line of the
    // log would be caught here.
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;  // no request text in the log
    // Each line is a fixed prefix followed by a JSON object; the prefix has to be cut off before
    // the rest can be decoded.
    auto v = canonical::Decode(l.substr(kDebugPrefix.size()));
    ASSERT_TRUE(v && v->IsObject()) << l;
    const canonical::Value* stage = v->AsObject().Find("stage");
    if (stage != nullptr && stage->IsString() && stage->AsString() == "interaction_wait_summary") {
      summaries.push_back(*v);
    }
    const canonical::Value* event = v->AsObject().Find("event");
    shape = shape || (event != nullptr && event->AsString() == "native_permission_shape");
  }
  EXPECT_FALSE(shape);  // not a daemon-owned Grok session
  ASSERT_EQ(summaries.size(), 1u);
  const canonical::Value* counts = summaries[0].AsObject().Find("counts");
  ASSERT_NE(counts, nullptr);
  // The permissions waited from 0 to 5000 and from 2000 to 8000. Their union is 8000 ms, where
  // adding them up would give 11000. The form waited from 8000 to 9500, which is 1500 ms and
  // counted separately as user input.
  EXPECT_EQ(canonical::Encode(*counts).value(),
            R"({"approval_wait_ms":8000,"user_input_wait_ms":1500,"wait_capture_complete":1})");
  EXPECT_EQ(summaries[0].AsObject().Find("outcome")->AsString(), "ok");
}

// Without the debug log there is no wait timing at all.
TEST_F(InteractionsTest, NoSummaryWithoutTheDebugLog) {
  Route route = TurnRoute(Permission("1", "p") + "," + Await(Gate("end")));
  LogLines lines;
  auto diagnostics = runtimediag::Log::New(lines.Writer());
  SupervisorOptions o;
  // Only the diagnostics log is attached and o.debug is left unset. The lines collected below
  // therefore show that the wait summary does not move over to the other log.
  o.diagnostics = diagnostics.get();
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  auto running = std::async(std::launch::async,
                            [&] { return (*sup)->Submit(sync::Background(), Request(route)); });
  std::vector<Interaction> listed = AwaitListed(**sup, 1);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE((*sup)->RespondInteraction("turn-1", {listed[0].id, "select", "allow", {}}));
  // Gate only builds the path, so the second call with the same name gives the file the agent is
  // waiting for.
  Open(Gate("end"));
  ASSERT_FALSE(running.get().error);
  static_cast<void>((*sup)->Close());
  diagnostics.reset();
  for (const std::string& l : lines.all) {
    EXPECT_EQ(l.find("interaction_wait_summary"), std::string::npos) << l;
    EXPECT_EQ(l.find("native_permission_shape"), std::string::npos) << l;
  }
}

// A Grok Build session the daemon created on the reviewed native route, at a release of a table
// that pins this test's own runtime.
class GrokActionTest : public InteractionsTest {
 protected:
  // Hashes the runtime that the scripted agent runs on and enters that digest in a one-row release
  // table. The version and digest in this row must agree with those in GrokRoute and GrokIdentity,
  // or the session does not count as the reviewed native route.
  void SetUp() override {
    InteractionsTest::SetUp();
    digest_ = HashFile(NodePath()).value();
    releases_ = {{"9.9.9", "abcdef012345", kGrokSessionRulesTransport, true, false, false, digest_,
                  false, true}};
    SetGrokReleasesForTesting(&releases_);
  }
  // The table is installed as a pointer to a member of the fixture, so it must be taken out before
  // the fixture is destroyed.
  void TearDown() override { SetGrokReleasesForTesting(nullptr); }

  // Puts together what must agree for a native session: the agent reports version 9.9.9, the
  // launch carries the two flags, the executable digest and the prompt transport, and the route
  // carries the matching identity. A test that replaces launch afterwards has to set these launch
  // fields again.
  Route GrokRoute(const std::string& actions) {
    Route r = RouteOf(
        Spec(
            R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},
                 "session/new":{"echoReceipts":true},
                 "session/prompt":{"actions":[)" +
            actions + R"(],"result":{"stopReason":"end_turn"}}}})"),
        "grok");
    r.launch.argv.push_back("--no-subagents");
    r.launch.argv.push_back("--no-leader");
    r.launch.executable_sha256 = digest_;
    r.launch.framework_prompt_transport = std::string(kGrokSessionRulesTransport);
    r.identity = GrokIdentity();
    return r;
  }
  // The reviewed Grok Build native identity at the table's release.
  DurableRouteIdentity GrokIdentity() const { return ReviewedGrokIdentity("9.9.9", digest_); }
  // The value after --session, rt-1, is the same as the second half of the runtime scope in
  // GrokRequest. Extra arguments are appended at the end, which is how a test turns a qualifying
  // server into one that does not qualify.
  MCPServerStdio Daemon(std::vector<std::string> extra = {}) {
    MCPServerStdio s;
    s.name = "vantorel";
    s.command = NodePath();
    s.args = {"mcp",
              "--session",
              "rt-1",
              "--question-bridge",
              "http://127.0.0.1:8080",
              "--question-host",
              "grok_build"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = {{"VANTOREL_QUESTION_CAPABILITY", std::string(32, 'q')}};
    s.authority_digest = std::string(64, 'd');
    return s;
  }
  SubmitRequest GrokRequest(const Route& route, std::vector<MCPServerStdio> servers) {
    SubmitRequest r = Request(route);
    // The length is given because the literal contains a NUL: 10 characters, the NUL and 4 more
    // make 15. Without it the string would end at grok_build and lose the session part.
    r.runtime_scope = std::string("grok_build\0rt-1", 15);
    const std::string text = "House rules.";
    // The framework carries its text together with the SHA-256 of that same text, so both are
    // taken from one variable.
    r.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
    r.mcp_servers = std::move(servers);
    return r;
  }
  std::string digest_;
  std::vector<GrokRelease> releases_;
};

// Builds a permission request whose rawInput names a tool of the daemon's server and passes its
// arguments as raw JSON. The title says nothing about the tool, so what the supervisor finds out
// about the call has to come from rawInput. The only option is allow.
std::string Typed(const std::string& id, const std::string& tool, const std::string& request,
                  const std::string& method = "session/request_permission") {
  return Raw(
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
      R"(","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c","title":"Use a tool","rawInput":{"variant":"UseTool","tool_name":"vantorel__)" +
      tool + R"(","tool_input":{"request":)" + request +
      R"(}}},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]}})");
}

// Grok's native subagent notifications on the reviewed native route: each change a task event of
// the running turn under its "grok_task_" id, and the session's registry in the live snapshot.
TEST_F(GrokActionTest, NativeSubagentsBecomeTasksAndASnapshot) {
  // The extra members are spliced in directly after the parent's closing quote, so a non-empty
  // text must begin with a comma.
  auto note = [](std::string_view kind, std::string_view child, std::string_view more = "",
                 std::string_view parent = "s-1") {
    const std::string frame =
        R"({"jsonrpc":"2.0","method":"_x.ai/session_notification","params":{"sessionId":"s-1","update":{"sessionUpdate":")" +
        std::string(kind) + R"(","child_session_id":")" + std::string(child) +
        R"(","subagent_id":"sub-1","parent_session_id":")" + std::string(parent) + "\"" +
        std::string(more) + "}}}";
    return R"({"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}";
  };
  // The steps share one session, so order matters. A task is known by child, subagent and attempt:
  // a repeated spawn is silent, while attempt a-2 is a new task. A spawn naming the parent as its
  // child, or another parent, is ignored. After "completed" a progress report is silent, but a
  // further finish with "failed" is still reported. That leaves five events in all.
  struct Step {
    std::string action;
    std::string want;  // type:detail of the event, "" for none
  } steps[] = {
      {note("subagent_spawned", "c-1"), "task_started:start"},
      {note("subagent_spawned", "c-1"), ""},  // a known key
      {note("subagent_spawned", "c-1", R"(,"attempt_id":"a-2")"), "task_started:start"},
      {note("subagent_spawned", "s-1"), ""},  // the child is the parent
      {note("subagent_spawned", "c-2", "", "other"), ""},
      {note("subagent_progress", "c-1"), "task_progress:activity_observed"},
      {note("subagent_progress", "c-9"), ""},
      {note("subagent_finished", "c-1", R"(,"status":"stopped")"), ""},
      {note("subagent_finished", "c-1"), ""},  // no status
      {note("subagent_finished", "c-1", R"(,"status":"completed")"),
       "task_progress:result_reported"},
      {note("subagent_progress", "c-1"), ""},  // after the finish
      {note("subagent_finished", "c-1", R"(,"status":"failed")"), "task_progress:result_reported"},
  };
  std::string actions;
  std::vector<std::string> want;
  for (const Step& s : steps) {
    actions += (actions.empty() ? "" : ",") + s.action;
    if (!s.want.empty()) want.push_back(s.want);
  }
  Route route = GrokRoute(actions);
  route.launch.profile_id = "grok:native:" + digest_;
  route.vendor_extension_prefix = "_x.ai/";
  SupervisorOptions o;
  o.grok_native_releases = {{digest_, std::string(kGrokSessionRulesTransport)}};
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = GrokRequest(route, {});
  std::vector<PublicEvent> events;
  req.on_event = [&](const PublicEvent& e) {
    if (e.type == "task_started" || e.type == "task_progress") events.push_back(e);
  };
  // Called directly on the test thread, since no question or gate in this script needs the test to
  // act while the turn runs.
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  const std::string route_digest = route.identity->Digest().value();
  // Recomputes the task id independently in Python: SHA-256 over a fixed label, the route digest,
  // the session and the key parts, with a NUL between them, cut to 48 hex digits. A program
  // argument cannot contain a NUL, so the parts are passed with a bar: c-1|sub-1|a-2 becomes three
  // NUL-separated parts. If Python cannot be run, the placeholder matches no id and the checks
  // fail.
  auto oracle = [&](std::string_view key) {
    return platform::oracle::RunPython(
               "import hashlib,sys\n"
               "d=b'vantorel.grok.observation.v1\\0'+sys.argv[1].encode()+b'\\0s-1\\0'+"
               "sys.argv[2].encode().replace(b'|',b'\\0')\n"
               "print('grok_task_'+hashlib.sha256(d).hexdigest()[:48], end='')",
               {route_digest, std::string(key)})
        .value_or("<no python>");
  };
  std::vector<std::string> got;
  for (const PublicEvent& e : events) {
    got.push_back(e.type + ":" + e.detail);
    EXPECT_EQ(e.title, "Grok subagent");
    EXPECT_EQ(e.sequence, 0u);
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(events.size(), 5u);
  // The order follows the steps: event 0 is the first spawn and event 1 the second attempt. Event
  // 3 is the finish with "completed", and its status is nevertheless unknown: the agent's claim is
  // passed on as a reported result, not as the task's state.
  EXPECT_EQ(events[0].task_id, oracle("c-1|sub-1"));
  EXPECT_EQ(events[1].task_id, oracle("c-1|sub-1|a-2"));
  EXPECT_EQ(events[3].status, "unknown");

  auto snap = (*sup)->NativeSubagentsForRetainedSession("grok_build", "rt-1", route_digest, "s-1");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_TRUE(snap->live);
  // Two tasks remain, one for each attempt. The progress and finish steps named no attempt, so
  // they changed the first task, and the a-2 task is still in progress.
  ASSERT_EQ(snap->tasks.size(), 2u);
  for (const NativeSubagentObservation& t : snap->tasks) {
    EXPECT_EQ(t.name, "Grok subagent");
    if (t.id == oracle("c-1|sub-1")) {
      EXPECT_EQ(t.reported_lifecycle, "finished");
      EXPECT_TRUE(t.observed_elapsed_ms.has_value());
    } else {
      EXPECT_EQ(t.status, "in_progress");
    }
  }
  // A route digest or host that does not fit is no error: the call succeeds and says that nothing
  // is live. Calling value() here depends on that.
  EXPECT_FALSE(
      (*sup)
          ->NativeSubagentsForRetainedSession("grok_build", "rt-1", std::string(64, 'f'), "s-1")
          .value()
          .live);
  EXPECT_FALSE((*sup)
                   ->NativeSubagentsForRetainedSession("qwen_code", "rt-1", route_digest, "s-1")
                   .value()
                   .live);
}

// The 129th spawn of a session is not recorded, and the session's snapshots fail from then on;
// a connection whose profile is not the native one of its executable is not observed at all.
TEST_F(GrokActionTest, NativeSubagentBoundsAndProfiles) {
  std::string spawns;
  // The children c-0 to c-128 are 129 different keys, so none of the spawns is silent as a repeat
  // and the last one exceeds the bound of 128.
  for (int i = 0; i < 129; ++i) {
    const std::string frame =
        R"({"jsonrpc":"2.0","method":"_x.ai/session_notification","params":{"sessionId":"s-1","update":{"sessionUpdate":"subagent_spawned","child_session_id":"c-)" +
        std::to_string(i) + R"(","subagent_id":"sub","parent_session_id":"s-1"}}})";
    spawns += (i ? "," : "") + std::string(R"({"stdout":)") +
              canonical::Encode(canonical::Value(frame)).value() + "}";
  }
  for (bool native_profile : {true, false}) {
    SCOPED_TRACE(native_profile);
    Route route = GrokRoute(spawns);
    route.launch.profile_id = native_profile ? "grok:native:" + digest_ : "grok:other";
    route.vendor_extension_prefix = "_x.ai/";
    SupervisorOptions o;
    o.grok_native_releases = {{digest_, std::string(kGrokSessionRulesTransport)}};
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = GrokRequest(route, {});
    size_t started = 0;
    // The comparison adds 1 or 0, so this counts the spawns that reached the turn as events.
    req.on_event = [&](const PublicEvent& e) { started += e.type == "task_started"; };
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(started, native_profile ? 128u : 0u);
    if (native_profile) {
      auto snap = (*sup)->NativeSubagentsForRetainedSession(
          "grok_build", "rt-1", route.identity->Digest().value(), "s-1");
      // The 128 recorded tasks are not returned as a partial list. Once a spawn could not be
      // recorded, the snapshot fails, so a caller cannot take an incomplete list for the full one.
      ASSERT_FALSE(snap.has_value());
      EXPECT_EQ(snap.error().Message(), "acp: native subagent observation capacity exceeded");
    }
  }
}

// The session is also given as the parent, because a spawn that names another parent is ignored.
std::string GrokSpawn(std::string_view session, std::string_view child) {
  return Raw(R"({"jsonrpc":"2.0","method":"_x.ai/session_notification","params":{"sessionId":")" +
             std::string(session) +
             R"(","update":{"sessionUpdate":"subagent_spawned","child_session_id":")" +
             std::string(child) + R"(","subagent_id":"sub","parent_session_id":")" +
             std::string(session) + R"("}}})");
}

// A notification between two turns is kept in the session's registry but reaches neither turn;
// a session without spawns is live with no tasks, and once its runtime scope moved on to a newer
// generation it is no longer found, without an error.
TEST_F(GrokActionTest, NativeSubagentsBetweenTurnsAreRecordedOnly) {
  const std::string go = tmp_.Sub("go");
  Route route = GrokRoute("");
  // Replaces the launch made by GrokRoute, since this script needs actions that run after the
  // prompt has been answered. The route's identity is kept, but the flags, digest and transport
  // were part of the old launch and are set again below.
  route.launch = Spec(
      R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},
           "session/new":{"echoReceipts":true},
           "session/prompt":{"result":{"stopReason":"end_turn"},"afterActions":[{"awaitFile":")" +
      go + R"("},)" + GrokSpawn("s-1", "c-1") +
      R"(,{"request":{"method":"x/ping","params":{}}}]}}})");
  route.launch.provider = "grok";
  route.launch.argv.push_back("--no-subagents");
  route.launch.argv.push_back("--no-leader");
  route.launch.executable_sha256 = digest_;
  route.launch.framework_prompt_transport = std::string(kGrokSessionRulesTransport);
  route.launch.profile_id = "grok:native:" + digest_;
  route.vendor_extension_prefix = "_x.ai/";
  SupervisorOptions o;
  o.grok_native_releases = {{digest_, std::string(kGrokSessionRulesTransport)}};
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  std::vector<std::string> tasks;
  SubmitRequest req = GrokRequest(route, {});
  // The lambda refers to req itself, so an event is labelled with the turn key that req holds when
  // the event arrives. When the key is changed to turn-2 below, the label follows.
  req.on_event = [&](const PublicEvent& e) {
    if (!e.task_id.empty()) tasks.push_back(req.turn_key + ":" + e.type);
  };
  ASSERT_FALSE((*sup)->Submit(sync::Background(), req).error);
  const std::string route_digest = route.identity->Digest().value();
  auto snapshot = [&] {
    return (*sup)->NativeSubagentsForRetainedSession("grok_build", "rt-1", route_digest, "s-1");
  };
  auto before = snapshot();
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_TRUE(before->live);
  EXPECT_TRUE(before->tasks.empty());

  // The turn is over; the agent now spawns, then asks something, so that its answer shows the
  // spawn was read.
  WriteFile(go, "");
  bool answered = false;
  // Waits until the agent has noted an answer to its x/ping. An error will do as well as a result:
  // the ping was sent after the spawn on the same stream, so either reply shows that the spawn has
  // been read.
  for (int i = 0; i < 6000 && !answered; ++i) {
    for (const canonical::Value& v : Record()) {
      answered =
          answered || v.AsObject().Contains("answer") || v.AsObject().Contains("answerError");
    }
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answered);
  auto between = snapshot();
  ASSERT_TRUE(between.has_value()) << between.error().Message();
  ASSERT_EQ(between->tasks.size(), 1u);
  EXPECT_EQ(between->tasks[0].status, "in_progress");

  // The second turn goes on with the same session. The go file already exists, so after this
  // prompt the agent repeats the spawn of c-1 without waiting; that key is known, and the registry
  // still holds one task whether the repeat has been read or not.
  req.turn_key = "turn-2";
  req.session_id = "s-1";
  ASSERT_FALSE((*sup)->Submit(sync::Background(), req).error);
  // The message is built only if the expectation fails, and the list then has a first element.
  EXPECT_TRUE(tasks.empty()) << tasks[0];
  EXPECT_EQ(snapshot()->tasks.size(), 1u);

  // Taken before the retirement and held to the end of the test, so that the registry can be
  // inspected afterwards and is seen to be emptied, not merely destroyed along with the session.
  std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  (*sup)->RetireRuntime(std::string("grok_build\0rt-1", 15), "reset-1");
  auto retired = snapshot();
  ASSERT_TRUE(retired.has_value()) << retired.error().Message();
  EXPECT_FALSE(retired->live);
  EXPECT_TRUE(retired->tasks.empty());
  // The retired session's registry is gone with it, though its state is still held.
  EXPECT_FALSE(state->grok_subagents.has_value());
}

// At most 256 sessions hold a registry at once: the 257th session's first spawn is not recorded
// and its snapshots fail from then on, while the others stay readable.
TEST_F(GrokActionTest, AtMost256SessionsHoldARegistry) {
  // One more than the bound, so that sessions 1 to 256 fill it and the last one is turned away.
  constexpr int kSessions = 257;
  std::string results, spawns;
  for (int i = 1; i <= kSessions; ++i) {
    const std::string id = "s-" + std::to_string(i);
    results += (i > 1 ? "," : "") + std::string(R"({"sessionId":")") + id + "\"}";
    spawns += (i > 1 ? "," : "") + GrokSpawn(id, "c-" + std::to_string(i));
  }
  Route route = GrokRoute(spawns);
  route.launch = Spec(
      R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},
           "session/new":{"echoReceipts":true,"results":[)" +
      results + R"(]},"session/prompt":{"actions":[)" + spawns +
      R"(],"result":{"stopReason":"end_turn"}}}})");
  route.launch.provider = "grok";
  route.launch.argv.push_back("--no-subagents");
  route.launch.argv.push_back("--no-leader");
  route.launch.executable_sha256 = digest_;
  route.launch.framework_prompt_transport = std::string(kGrokSessionRulesTransport);
  route.launch.profile_id = "grok:native:" + digest_;
  route.vendor_extension_prefix = "_x.ai/";
  SupervisorOptions o;
  o.grok_native_releases = {{digest_, std::string(kGrokSessionRulesTransport)}};
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = GrokRequest(route, {});
  const std::string scope("grok_build\0rt-1", 15);
  // Creates the sessions one by one, without a turn, and checks that the agent's prepared ids are
  // handed out in order. All are bound to the same runtime scope, because the snapshots below look
  // them up under grok_build and rt-1.
  for (int i = 1; i <= kSessions; ++i) {
    auto started = (*sup)->Start(sync::Background(), route, req.framework, {}, {});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    ASSERT_EQ(started->id, "s-" + std::to_string(i));
    ASSERT_TRUE((*sup)->BindRuntimeScope(*(*sup)->LiveSession(route, started->id), scope, 0));
  }
  size_t started = 0;
  // A single prompt on s-1 makes the agent send the spawns of all 257 sessions, in ascending
  // order, so s-257 is the one that finds no room.
  req.session_id = "s-1";
  req.on_event = [&](const PublicEvent& e) { started += e.type == "task_started"; };
  ASSERT_FALSE((*sup)->Submit(sync::Background(), req).error);
  EXPECT_EQ(started, 1u);  // only the turn's own session has a sink
  const std::string route_digest = route.identity->Digest().value();
  // The first and the last session within the bound: the refused spawn of s-257 harms neither of
  // them.
  for (int i : {1, 256}) {
    auto snap = (*sup)->NativeSubagentsForRetainedSession("grok_build", "rt-1", route_digest,
                                                          "s-" + std::to_string(i));
    ASSERT_TRUE(snap.has_value()) << i << ": " << snap.error().Message();
    EXPECT_TRUE(snap->live);
    EXPECT_EQ(snap->tasks.size(), 1u);
  }
  auto full =
      (*sup)->NativeSubagentsForRetainedSession("grok_build", "rt-1", route_digest, "s-257");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "acp: native subagent observation capacity exceeded");
}

// On the native Grok route the turn's usage comes from the prompt reply and from the runtime's
// turn completion update; another negotiated protocol gives none.
TEST_F(GrokActionTest, PromptAndTurnUsage) {
  const std::string completed =
      R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"turn_completed","usage":{"inputTokens":4,"outputTokens":2,"totalTokens":6,"costUsdTicks":99}}}}})";
  // The scripts differ only in the protocol version the agent answers with, so the missing usage
  // in the second round is due to that alone.
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    Route route = GrokRoute(completed);
    // The reply carries the prompt usage under _meta.
    LaunchSpec spec = Spec(
        R"({"methods":{"initialize":{"result":{"protocolVersion":)" + std::to_string(protocol) +
        R"(,"agentInfo":{"name":"grok","version":"9.9.9"}}},
             "session/new":{"echoReceipts":true},
             "session/prompt":{"actions":[)" +
        completed +
        R"(],"result":{"stopReason":"end_turn","_meta":{"modelId":"grok-4","totalTokens":50,"usage":{"inputTokens":30,"outputTokens":20,"totalTokens":50,"costIsPartial":true,"costUsdTicks":7}}}}}})");
    // Takes over the route's arguments from the fourth on, which are the flags GrokRoute appended.
    // The first three belong to the old script's launch and are replaced by those of the new spec.
    spec.argv.insert(spec.argv.end(), route.launch.argv.begin() + 3, route.launch.argv.end());
    spec.provider = "grok";
    spec.executable_sha256 = route.launch.executable_sha256;
    spec.framework_prompt_transport = route.launch.framework_prompt_transport;
    route.launch = spec;
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = GrokRequest(route, {});
    std::vector<ProviderTurnUsage> usage;
    req.on_event = [&](const PublicEvent& e) {
      if (e.type == "provider_usage") usage.push_back(*e.provider_turn_usage);
    };
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    // For this protocol the missing usage is the whole check; whether the turn itself succeeded is
    // left open.
    if (protocol == 2) {
      EXPECT_TRUE(usage.empty());
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->Message();
    // One report for each source: the update sent during the turn comes first, with 6 tokens and
    // its cost of 99, and the one from the prompt reply follows, with 50 tokens. The reply marks
    // its cost as partial, so its 7 ticks are left out.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].total_tokens, 6);
    EXPECT_EQ(usage[0].cost_usd_ticks, 99);
    EXPECT_EQ(usage[1].total_tokens, 50);
    EXPECT_FALSE(usage[1].cost_usd_ticks.has_value());  // the cost is partial
  }
}

TEST_F(GrokActionTest, ListedActionsOfAnOwnedSession) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_args;  // of the daemon server
    bool second_daemon_server;
    bool actions;  // the session qualifies
  };
  const std::vector<Case> cases = {
      {"a qualifying session", {}, false, true},
      // A second "vantorel" server never gets this far: a session's server names are unique.
      {"a computer-only daemon server", {"--computer-only"}, false, false},
      {"a binding-only daemon server", {"--binding-only"}, false, false},
      {"an interaction-only daemon server", {"--interaction-only"}, false, false},
      {"a multi-agent child's daemon server", {"--multiagent-child"}, false, false},
      {"a daemon server on the private bridge", {"--private-bridge"}, false, false},
      {"two --session pairs", {"--session", "rt-1"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string end = Gate("end-" + std::to_string(&c - cases.data()));
    // Four requests from one session: a timeline call, the same call with another limit, the first
    // call under the other method spelling, and the ask-user tool. The first three stay listed in
    // every case; what varies with the server's arguments is whether they carry an action.
    Route route = GrokRoute(
        Typed("1", "vantorel_get_timeline", R"({"goal_id":"g","limit":5})") + "," +
        Typed("2", "vantorel_get_timeline", R"({"goal_id":"g","limit":6})") + "," +
        Typed("3", "vantorel_get_timeline", R"({"goal_id":"g","limit":5})",
              "session/requestPermission") +
        "," +
        Typed("4", "vantorel_ask_user",
              R"({"request_id":"req-0001","questions":[{"id":"q","question":"Which?"}]})") +
        "," + Await(end));
    std::vector<MCPServerStdio> servers = {Daemon(c.extra_args)};
    if (c.second_daemon_server) servers.push_back(Daemon());
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = GrokRequest(route, servers);
    auto running =
        std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
    // The ask-user tool's permission is the daemon's to allow, on every session: never listed.
    std::vector<Interaction> listed = AwaitListed(**sup, 3);
    const std::vector<std::string> answers = Answers(1);
    // The answer is the same in every case, so allowing the ask-user tool does not depend on the
    // session qualifying for actions.
    EXPECT_EQ(answers, std::vector<std::string>{
                           R"({"id":4,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow",)"
                           R"("outcome":"selected"}}})"});
    std::map<std::string, Interaction> by_rpc;  // by the action's operation and limit
    std::vector<std::string> got;
    for (const Interaction& in : listed) {
      if (!in.action) {
        got.push_back("none");
        continue;
      }
      got.push_back(in.action->klass + ":" + in.action->operation + ":" +
                    in.action->caller_goal_identity);
    }
    // The listing is ordered by the supervisor's ids and not by the requests, so the descriptions
    // are sorted before they are compared.
    std::sort(got.begin(), got.end());
    if (c.actions) {
      // In a qualifying session all three have an action, but only one is recognised as a
      // read-only operation. The other two are unknown with an empty operation and identity, which
      // gives the text unknown followed by two colons. The sorted comparison does not tell which
      // request is which.
      EXPECT_EQ(got,
                (std::vector<std::string>{"scoped_root_read_only:vantorel_get_timeline:unverified",
                                          "unknown::", "unknown::"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"none", "none", "none"}));
    }
    Open(end);
    SubmitOutcome out = running.get();
    ASSERT_FALSE(out.error) << out.error->Message();
  }
}

// With the debug log, a qualifying permission request that has an action leaves its shape (and
// no text); the other spelling and a form leave none.
TEST_F(GrokActionTest, ShapeSummaries) {
  const std::string end = Gate("end");
  Route route =
      GrokRoute(Typed("1", "vantorel_get_timeline", R"({"goal_id":"g","limit":5})") + "," +
                Typed("2", "vantorel_get_timeline", R"({"goal_id":"g","limit":5})",
                      "session/requestPermission") +
                "," + Form("3") + "," + Await(end));
  LogLines lines;
  auto debug = DebugLog::New(lines.Writer());
  SupervisorOptions o;
  o.debug = debug.get();
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  // The daemon's server is passed along because without it the session would not qualify, and its
  // permissions would have no action and hence no shape.
  SubmitRequest req = GrokRequest(route, {Daemon()});
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  ASSERT_EQ(AwaitListed(**sup, 3).size(), 3u);
  Open(end);
  ASSERT_FALSE(running.get().error);
  static_cast<void>((*sup)->Close());
  sup->reset();
  debug->Close();
  std::vector<std::string> shapes;
  for (const std::string& l : lines.all) {
    // Every request names goal_id in its input, so the check on every line shows that no input
    // text reached the log.
    EXPECT_EQ(l.find("goal_id"), std::string::npos) << l;
    if (l.find(R"("event":"native_permission_shape")") != std::string::npos) shapes.push_back(l);
  }
  // Three questions were listed but a single one left a shape, so the other spelling and the form
  // added none.
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_NE(shapes[0].find(R"("host":"grok_build")"), std::string::npos) << shapes[0];
  EXPECT_NE(
      shapes[0].find(
          R"("counts":{"permission_discriminator":3,"permission_envelope":1,"permission_input_state":2,"permission_name_state":2,"permission_raw_type":3,"permission_shape_v":1,"permission_wrapper":1})"),
      std::string::npos)
      << shapes[0];
}

// A retired runtime takes its turns' questions with it, action and all.
TEST_F(GrokActionTest, RetirementEndsTheQuestionsAndTheirActions) {
  // The script pauses for 300 ms instead of waiting at a gate, so the agent is not left waiting
  // for a file that this test does not open.
  Route route = GrokRoute(Typed("1", "vantorel_get_timeline", R"({"goal_id":"g","limit":5})") +
                          R"(,{"sleepMs":300})");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req = GrokRequest(route, {Daemon()});
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  std::vector<Interaction> listed = AwaitListed(**sup, 1);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].action);
  (*sup)->RetireRuntime(std::string("grok_build\0rt-1", 15), "retire-1");
  // Read directly and not polled: the questions are gone by the time RetireRuntime returns.
  EXPECT_TRUE((*sup)->Interactions("turn-1").empty());
  Status answered = (*sup)->RespondInteraction("turn-1", {listed[0].id, "select", "allow", {}});
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(errors::Is(answered.error(), kErrInteractionNotPending));
  static_cast<void>(running.get());
}

// The wire digest's input, written directly, is the text JSONDigest hashes.
TEST(PermissionWireDigest, TheSameAsTheJSONDigest) {
  std::vector<MCPServerStdio> servers;
  // Strings on which JSON writers tend to differ: HTML characters, quotes, backslashes and line
  // breaks, the separator U+2028, a byte that is not valid UTF-8, control characters, and letters
  // outside ASCII. Each is put in every text field of a server, so an escaping difference in any
  // of them changes the digest.
  for (const std::string& odd :
       {std::string("plain"), std::string("<a&b>"), std::string("line\nfeed\t\"q\"\\"),
        std::string("\xe2\x80\xa8 sep"), std::string("bad \xff byte"), std::string("\x01\x1f\x7f"),
        std::string("ünï/")}) {
    MCPServerStdio s;
    s.name = "n-" + odd;
    s.command = "/bin/" + odd;
    s.args = {odd, "mcp"};
    s.env = {{"E", odd}};
    s.authority_digest = odd;
    servers.push_back(s);
  }
  // The sizes 0, 1 and 7 cover the empty arrays, a single element without a comma, and a longer
  // list with separators.
  for (size_t n : {size_t{0}, size_t{1}, servers.size()}) {
    std::vector<MCPServerStdio> some(servers.begin(), servers.begin() + n);
    // The expected value is built with the general JSON types. The authority digests do not go
    // into the server objects but into a second array in the same order, so the position is what
    // ties them together.
    canonical::Array json, authorities;
    for (const MCPServerStdio& s : some) {
      canonical::Array args(s.args.begin(), s.args.end());
      canonical::Array env;
      for (const MCPEnvironmentVariable& v : s.env) {
        env.push_back(canonical::Object{{"name", v.name}, {"value", v.value}});
      }
      json.push_back(canonical::Object{{"name", s.name},
                                       {"command", s.command},
                                       {"args", std::move(args)},
                                       {"env", std::move(env)}});
      authorities.push_back(canonical::Value(s.authority_digest));
    }
    EXPECT_EQ(platform::crypto::SHA256Hex(PermissionWireDigestInput(some)),
              JSONDigest(canonical::Object{{"servers", std::move(json)},
                                           {"authorities", std::move(authorities)}})
                  .value())
        << n;
  }
}

}  // namespace
}  // namespace darovidiz::acp
