// The plain-language agent tools: the request checks with the facade never reached, and the
// loop of a goal from start to completion over a real Core database (SQLite, and PostgreSQL
// when a test database is configured), with the memory observer hearing the note.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "service/service_fixture.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Value;
using mcpserver_testing::CodeOf;
using mcpserver_testing::Written;

// Drives the tools through Server::CallTool in two layers. The table test sets a server over a
// counting fake and tells a request refused by its checks from one passed on by whether the count
// moved. The fixture test sets the same server over a real Core service and carries one goal id
// through every step, so each step depends on the state the last one left. Results are read in two
// ways: errors by code and detail, successes by decoding the canonical text item. A missing or
// non-string detail reads as "", so it shows up as a failed comparison.
std::string DetailOf(const ToolResult& r) {
  if (!r.structured.IsObject()) return "";
  const Value* d = r.structured.AsObject().Find("detail");
  return d != nullptr && d->IsString() ? std::string(d->AsString()) : "";
}

// A fake Core that counts every call the facade makes (goal reads and goal creation) and refuses
// the rest.
class FacadeCounter : public mcpserver_testing::RecordingService {
 public:
  // Goal creation has a counter of its own because the override below replaces the base method;
  // the start case would otherwise have to rely on calls alone.
  int creates = 0;
  errors::Result<core::Outcome<domain::Goal>> CreateGoal(const core::CallContext&,
                                                         const core::CommandMeta&,
                                                         const core::CreateGoalCommand&) override {
    ++creates;
    // The refusal ends the tool call at once, so even a request that passed its checks comes back
    // as an error and nothing is created.
    return errors::Fail(Refusal("CreateGoal"));
  }
  // The sum grows over the whole test, so a caller compares it with a value taken just before its
  // own call.
  int Reached() const { return calls + creates; }
};

std::string Times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One server and one fake serve every case. That works because the fake refuses what reaches it,
// so no case leaves a goal behind for the next.
TEST(AgentToolsChecksTest, RefusedBeforeTheFacadeAndPassedOn) {
  auto svc = std::make_shared<FacadeCounter>();
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  auto server = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(server, nullptr);
  const std::string general = "Request validation failed.";
  // The progress summary is the one member in this table with a message of its own; the other
  // refusals carry the general text. The escape is an en dash, so the comparison is byte for byte
  // with its UTF-8 form.
  const std::string summary_fault =
      "request.progress_summary must be a string containing 1\u20135000 characters.";
  std::string evidence = "[";
  // Builds 101 well-formed items, with a comma before each but the first (i = 0 adds ""). As every
  // item is valid in itself, the count is what gets the request refused.
  for (int i = 0; i < 101; ++i) {
    evidence += std::string(i ? "," : "") + R"({"criterion_id":"c-1","summary":"s"})";
  }
  evidence += "]";
  // The members of a valid completion without the outer braces, so a case can append one more
  // member, such as ,"reason":"", and differ from the accepted request in that alone.
  const std::string complete = R"("goal_id":"g-1","attempt_id":"attempt-1","progress_summary":"p",)"
                               R"("evidence":[{"criterion_id":"c-1","summary":"s"}])";
  struct Case {
    std::string name;
    std::string tool;
    std::string request;
    std::string detail;  // "" when the facade is reached
  };
  // The pairs of near-equal requests mark the edges. A reason of "" is refused while null passes
  // for pause and complete, yet null tags or null parameters are refused. An unknown member passes
  // for continue and finish but is refused for remember, start, am_i_on_track and complete. The
  // kind "episodic" passes the request check and is left to the facade, while "dream" stops here.
  const std::vector<Case> cases = {
      {"pause, reason empty", "vantorel_pause", R"("goal_id":"g-1","reason":"")", general},
      {"pause, reason null", "vantorel_pause", R"("goal_id":"g-1","reason":null)", ""},
      {"pause without goal", "vantorel_pause", R"("reason":"r")", general},
      {"continue with another member", "vantorel_continue", R"("goal_id":"g-1","other":1)", ""},
      {"finish with a reason", "vantorel_finish", R"("goal_id":"g-1","reason":"r")", ""},
      {"remember with another member", "vantorel_remember",
       R"("goal_id":"g-1","text":"t","other":1)", general},
      {"remember, visibility Shared", "vantorel_remember",
       R"("goal_id":"g-1","text":"t","visibility":"Shared")", general},
      {"remember, kind episodic", "vantorel_remember",
       R"("goal_id":"g-1","text":"t","kind":"episodic")", ""},
      {"remember, kind unknown", "vantorel_remember",
       R"("goal_id":"g-1","text":"t","kind":"dream")", general},
      {"remember, text of 5001", "vantorel_remember",
       R"("goal_id":"g-1","text":")" + std::string(5001, 't') + R"(")", general},
      {"start, criteria empty", "vantorel_start_goal",
       R"("title":"t","description":"d","criteria":[])", general},
      {"start, a criterion empty", "vantorel_start_goal",
       R"("title":"t","description":"d","criteria":[""])", general},
      {"start, tags null", "vantorel_start_goal",
       R"("title":"t","description":"d","criteria":["c"],"tags":null)", general},
      {"start, another member", "vantorel_start_goal",
       R"("title":"t","description":"d","criteria":["c"],"goal_id":"g")", general},
      {"start", "vantorel_start_goal", R"("title":"t","description":"d","criteria":["c"])", ""},
      {"on track, intent and type", "vantorel_am_i_on_track",
       R"("goal_id":"g-1","intent":"i","action_type":"edit")", general},
      {"on track, target without type", "vantorel_am_i_on_track",
       R"("goal_id":"g-1","target":"README.md")", general},
      {"on track, parameters null", "vantorel_am_i_on_track",
       R"("goal_id":"g-1","parameters":null)", general},
      {"on track, another member", "vantorel_am_i_on_track", R"("goal_id":"g-1","note":1)",
       general},
      {"on track, intent with empty parameters", "vantorel_am_i_on_track",
       R"("goal_id":"g-1","intent":"run tests","parameters":{})", ""},
      {"complete", "vantorel_complete", complete, ""},
      {"complete, attempt of 7 bytes", "vantorel_complete",
       R"("goal_id":"g-1","attempt_id":"attempt","progress_summary":"p",)"
       R"("evidence":[{"criterion_id":"c-1","summary":"s"}])",
       general},
      {"complete, summary of 5001 code points", "vantorel_complete",
       R"("goal_id":"g-1","attempt_id":"attempt-1","progress_summary":")" + Times("\u00e9", 5001) +
           R"(","evidence":[{"criterion_id":"c-1","summary":"s"}])",
       summary_fault},
      {"complete, summary absent", "vantorel_complete",
       R"("goal_id":"g-1","attempt_id":"attempt-1","evidence":[])", summary_fault},
      {"complete, 101 evidence items", "vantorel_complete",
       R"("goal_id":"g-1","attempt_id":"attempt-1","progress_summary":"p","evidence":)" + evidence,
       general},
      {"complete, reason empty", "vantorel_complete", complete + R"(,"reason":"")", general},
      {"complete, reason null", "vantorel_complete", complete + R"(,"reason":null)", ""},
      {"complete, another member", "vantorel_complete", complete + R"(,"note":"n")", general},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since earlier accepted requests have already raised the count.
    const int before = svc->Reached();
    ToolResult r = server->CallTool(CallContext(), c.tool, R"({"request":{)" + c.request + "}}");
    // Holds for both kinds of case, because the fake refuses accepted requests too. The error flag
    // therefore can't tell them apart; the count below does.
    EXPECT_TRUE(r.is_error) << c.name;
    if (c.detail.empty()) {
      // Greater, not one more: a tool may make several calls before it gives up, and one is enough
      // to show that the request passed.
      EXPECT_GT(svc->Reached(), before) << c.name << ": " << Written(r);
      continue;
    }
    // An unchanged count shows that the refusal came from the request checks and not from the
    // fake.
    EXPECT_EQ(svc->Reached(), before) << c.name;
    EXPECT_EQ(CodeOf(r), "domain_validation_failed") << c.name;
    EXPECT_EQ(DetailOf(r), c.detail) << c.name;
  }
}

// Runs the server over the service of the Core fixture, with a recording observer attached, once
// for each dialect the suite is instantiated with.
class AgentToolsCoreTest : public service::CoreTest {
 protected:
  void SetUp() override {
    service::CoreTest::SetUp();
    // GTEST_SKIP or a fatal failure in the base SetUp returns only from that function. Without
    // this line the code below would go on to use a service that may not have been built.
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture and the server share the observer, so a test can read what was heard while the
    // server is still alive.
    observer_ = std::make_shared<mcpserver_testing::RecordingObserver>();
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.memory_observer = observer_;
    // A plain pointer to the fixture's clock, so the server must be gone before the fixture is.
    o.clock = &clock_source_;
    // The server does not own the Core service of the fixture.
    std::shared_ptr<core::Service> core(&*service_, [](core::Service*) {});
    // The pointer's deleter does nothing, so dropping the server leaves the service to the
    // fixture. It also means the server can't keep the service alive.
    server_ = mcpserver_testing::MustNew(core, o);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // The server goes first because it refers to the service and the clock of the base fixture.
    // After a skipped SetUp the pointer is null and reset does nothing.
    server_.reset();
    service::CoreTest::TearDown();
  }

  ToolResult Call(std::string_view tool, const std::string& request) {
    // Attaches the thread, turn and call ids that memory activity is reported under. Every call of
    // the test carries the same three.
    const CallContext ctx = WithMemoryOrigin(CallContext(), {"thread-1", "turn-1", "call-1"});
    return server_->CallTool(ctx, tool, R"({"request":{)" + request + "}}");
  }

  // The canonical value of a successful call.
  Value Ok(const ToolResult& r) {
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. A
    // failed call is therefore reported here and the code goes on to the decoding.
    EXPECT_FALSE(r.is_error) << Written(r);
    // Reads the text item and not the structured value, so each successful step also checks that
    // the text is decodable canonical JSON.
    auto v = canonical::Decode(std::string(r.content[0].AsObject().Find("text")->AsString()));
    EXPECT_TRUE(v);
    return v ? *v : Value(canonical::Null{});
  }

  // Reads the goal through the public tool. Two equal versions around a call are the test's
  // evidence that the call wrote nothing to the goal.
  int64_t StreamVersion(const std::string& goal_id) {
    Value goal = Ok(Call("vantorel_get_goal", R"("goal_id":")" + goal_id + R"(")"));
    return goal.AsObject().Find("stream_version")->AsInt().Int64().first;
  }

  std::shared_ptr<mcpserver_testing::RecordingObserver> observer_;
  std::unique_ptr<Server> server_;
};

TEST_P(AgentToolsCoreTest, StartRememberCheckPauseContinueFinishComplete) {
  Value started =
      Ok(Call("vantorel_start_goal", R"("title":"Ship","description":"Ship the release",)"
                                     R"("criteria":["Tests pass"],"tags":["release"])"));
  // Copied into a string of its own, as every later request is built from this id.
  const std::string goal(started.AsObject().Find("goal_id")->AsString());
  EXPECT_EQ(started.AsObject().Find("status")->AsString(), "active");
  EXPECT_EQ(canonical::Encode(*started.AsObject().Find("criteria")).value_or(""),
            R"(["Tests pass"])");

  // The note goes through the recording wrapper: the observer hears the write.
  Value note = Ok(Call("vantorel_remember", R"("goal_id":")" + goal + R"(","text":"uses cmake")"));
  // The request gave no visibility, so this is the default.
  EXPECT_EQ(note.AsObject().Find("visibility")->AsString(), "agent_private");
  // Exactly one, although a goal was started before: creating the goal wasn't reported as memory
  // activity.
  ASSERT_EQ(observer_->begun.size(), 1u);
  EXPECT_EQ(observer_->begun[0].tool, "vantorel_remember");
  ASSERT_EQ(observer_->completed.size(), 1u);
  EXPECT_EQ(observer_->completed[0].memory.operation, "write");
  EXPECT_EQ(observer_->completed[0].memory.outcome, "accepted");
  EXPECT_EQ(observer_->completed[0].memory.accepted_count, 1);
  // A note the facade refuses before any write is heard as failed, with no count.
  ToolResult refused =
      Call("vantorel_remember", R"("goal_id":")" + goal + R"(","text":"x","kind":"episodic")");
  EXPECT_TRUE(refused.is_error) << Written(refused);
  // The refused note still opened and closed an activity, so both lists grow to two. An activity
  // left open would show here as a missing completion.
  ASSERT_EQ(observer_->completed.size(), 2u);
  EXPECT_EQ(observer_->begun[1].tool, "vantorel_remember");
  EXPECT_EQ(observer_->completed[1].memory.outcome, "failed");
  EXPECT_EQ(observer_->completed[1].memory.accepted_count, std::nullopt);

  // Without an intent (or with a blank one) nothing is checked or written.
  const int64_t before = StreamVersion(goal);
  // A missing intent and one of three spaces must behave alike: both calls succeed and answer
  // checked = false.
  for (const std::string& request :
       {R"("goal_id":")" + goal + R"(")", R"("goal_id":")" + goal + R"(","intent":"   ")"}) {
    Value track = Ok(Call("vantorel_am_i_on_track", request));
    EXPECT_FALSE(track.AsObject().Find("checked")->AsBool());
  }
  // One comparison covers both calls, since a write by either would have moved the version.
  EXPECT_EQ(StreamVersion(goal), before);
  // Two checks of the same intent are two checks: each has an action id of its own.
  for (int i = 0; i < 2; ++i) {
    // The second round repeats the request exactly. Were the action id derived from the intent,
    // the repeat would collide with the first check.
    Value track = Ok(Call("vantorel_am_i_on_track",
                          R"("goal_id":")" + goal + R"(","intent":"edit the README")"));
    EXPECT_TRUE(track.AsObject().Find("checked")->AsBool());
  }

  Value paused = Ok(Call("vantorel_pause", R"("goal_id":")" + goal + R"(","reason":null)"));
  // Pause answers with the goal itself, while continue below wraps it in a "goal" member, hence
  // the different lookups.
  EXPECT_EQ(paused.AsObject().Find("status")->AsString(), "paused");
  Value continued = Ok(Call("vantorel_continue", R"("goal_id":")" + goal + R"(")"));
  EXPECT_EQ(continued.AsObject().Find("goal")->AsObject().Find("status")->AsString(), "active");

  // Finish never completes: it points to the handshake and writes nothing.
  const int64_t at_finish = StreamVersion(goal);
  ToolResult finish = Call("vantorel_finish", R"("goal_id":")" + goal + R"(")");
  // The goal is active again at this point, so the refusal comes from the tool and not from a
  // paused goal.
  EXPECT_EQ(CodeOf(finish), "completion_handshake_required");
  // The error JSON sits inside a JSON string, so its quotes appear escaped; the raw literal
  // matches the backslashes as written. The closing brace pins status as the last member.
  EXPECT_NE(Written(finish).find(R"(\"status\":422})"), std::string::npos) << Written(finish);
  EXPECT_EQ(StreamVersion(goal), at_finish);

  Value read = Ok(Call("vantorel_get_goal", R"("goal_id":")" + goal + R"(")"));
  // Criterion ids are assigned when the goal is created, so the evidence can't name one until the
  // goal is read back.
  const std::string criterion(
      read.AsObject().Find("criteria")->AsArray()[0].AsObject().Find("criterion_id")->AsString());
  Value completed =
      Ok(Call("vantorel_complete", R"("goal_id":")" + goal +
                                       R"(","attempt_id":"attempt-0001","progress_summary":"done",)"
                                       R"("evidence":[{"criterion_id":")" +
                                       criterion + R"(","summary":"ctest passed"}])"));
  EXPECT_EQ(completed.AsObject().Find("goal")->AsObject().Find("status")->AsString(), "completed");
  // The single criterion had evidence, so the encoded array must hold exactly its id, for example
  // ["c-1"] if that were the id.
  EXPECT_EQ(canonical::Encode(*completed.AsObject().Find("satisfied_criterion_ids")).value_or(""),
            "[\"" + criterion + "\"]");
  // A completed goal can no longer be continued.
  EXPECT_EQ(CodeOf(Call("vantorel_continue", R"("goal_id":")" + goal + R"(")")),
            "domain_validation_failed");
}

// The label function names each instance after its dialect, so a failure shows which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Dialects, AgentToolsCoreTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::mcpserver
