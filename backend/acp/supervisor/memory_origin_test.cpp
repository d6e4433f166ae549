// The memory origin of a reviewed Codex route against the scripted agent: the runtime's report
// binds once, a different one conflicts once, and malformed or late reports are ignored.
#include <gtest/gtest.h>

#include <future>

#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

// Every test here submits one turn through a supervisor whose memory_origin_artifacts lists
// artifact_, the digest CodexRoute also writes into the route's identity. What a test observes is
// how often the turn's callbacks run while the scripted agent sends its reports.
class MemoryOriginTest : public SupervisorTest {
 protected:
  // Has the shape of a lower-case hex digest, 64 characters. The same value has to reach both the
  // identity and the supervisor option, so the tests take it from this one member.
  const std::string artifact_ = std::string(64, 'c');
  // The text of actions is pasted as it stands into a JSON array, so it must be one or more
  // objects joined by commas, with none trailing.
  Route CodexRoute(const std::string& actions) {
    Route r = RouteOf(Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,
        "agentCapabilities":{},"_meta":{"vantorelMemoryOrigin":{"schemaVersion":1,
        "transport":"vantorel-codex-memory-origin-v1"}}}},
        "session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[)" +
                           actions + R"(],"result":{"stopReason":"end_turn"}}}})"),
                      "codex");
    r.launch.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
    // TestIdentity replaces the whole identity, so the single fields must be set after it.
    r.identity = TestIdentity("codex", "app-server-v1", artifact_);
    r.identity->adapter_family = "codex-acp";
    r.identity->adapter_version = "1.13.1";
    r.identity->adapter_artifact_digest = artifact_;
    r.identity->provider_runtime_family = "codex-app-server";
    r.identity->launch_policy_revision = "codex-acp-launch-v4-direct-session-binding";
    r.identity->auth_policy_revision = "codex-agent-auth-v1";
    return r;
  }
};

// The members follow a comma, so an empty text would leave broken JSON. With "nativeTurnId":"tu-1"
// the result is {"memoryOrigin":{"nativeThreadId":"th-1","nativeTurnId":"tu-1"}}.
std::string Origin(const std::string& members) {
  return R"({"memoryOrigin":{"nativeThreadId":"th-1",)" + members + "}}";
}

TEST_F(MemoryOriginTest, ReportsThatAreIgnored) {
  // The two lengths stand on either side of the limit for a native id: 256 bytes bind, 257 do not.
  const std::string long_id(257, 't'), longest(256, 't');
  struct Case {
    std::string name, report;
    bool bound;  // the report binds the turn's origin
  };
  // Each refused row differs from the first, accepted one in a single point, so its name tells
  // which rule refused it. In the line feed row the raw string hands \n to the JSON decoder as an
  // escape.
  const std::vector<Case> cases = {
      {"a well-formed report", Origin(R"("nativeTurnId":"tu-1")"), true},
      {"six members", Origin(R"("nativeTurnId":"tu-1","extra":"x")"), false},
      {"schemaVersion 2", Origin(R"("nativeTurnId":"tu-1","schemaVersion":2)"), false},
      {"a 63-byte request id",
       Origin(R"("nativeTurnId":"tu-1","requestId":")" + std::string(63, 'a') + "\""), false},
      {"a native id with a leading space", Origin(R"("nativeTurnId":" tu-1")"), false},
      {"a native id with a line feed", Origin(R"("nativeTurnId":"tu\n1")"), false},
      {"a native id of 257 bytes", Origin(R"("nativeTurnId":")" + long_id + "\""), false},
      {"a native id of 256 bytes", Origin(R"("nativeTurnId":")" + longest + "\""), true},
      {"a native id that is no string", Origin(R"("nativeTurnId":7)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorOptions o;
    o.memory_origin_artifacts = std::vector<std::string>{artifact_};
    // A fresh supervisor per case lets every row reuse "turn-1" with no state left from the row
    // before.
    auto sup = Supervisor::New(o);
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req;
    req.turn_key = "turn-1";
    req.route = CodexRoute(c.report);
    req.prompt = "p";
    int started = 0;
    req.on_native_turn_started = [&](const std::string&, const std::string&) { ++started; };
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    // Checked for refused reports too: a bad report is dropped and the turn still ends without an
    // error.
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(started, c.bound ? 1 : 0);
  }
}

TEST_F(MemoryOriginTest, BoundOnceThenOneConflict) {
  SupervisorOptions o;
  o.memory_origin_artifacts = std::vector<std::string>{artifact_};
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  // The first report binds th-1/tu-1, the second repeats it and changes nothing, tu-2 is the
  // conflict, and tu-3 differs as well but is not announced again.
  req.route = CodexRoute(
      Origin(R"("nativeTurnId":"tu-1")") + "," + Origin(R"("nativeTurnId":"tu-1")") + "," +
      Origin(R"("nativeTurnId":"tu-2")") + "," + Origin(R"("nativeTurnId":"tu-3")"));
  req.prompt = "p";
  std::vector<std::string> started;
  int conflicts = 0;
  req.on_native_turn_started = [&](const std::string& thread, const std::string& turn) {
    started.push_back(thread + "/" + turn);
  };
  req.on_native_origin_conflict = [&] { ++conflicts; };
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(started, std::vector<std::string>{"th-1/tu-1"});
  EXPECT_EQ(conflicts, 1);
}

// A report arriving once the turn was cancelled binds nothing.
TEST_F(MemoryOriginTest, ACancelledTurnTakesNoReport) {
  SupervisorOptions o;
  o.memory_origin_artifacts = std::vector<std::string>{artifact_};
  auto sup = Supervisor::New(o);
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  // The agent holds its report back until the cancel reaches it, then sleeps 200 ms, so the report
  // comes ahead of the prompt's result.
  req.route = CodexRoute(R"({"awaitNotification":"session/cancel"},)" +
                         Origin(R"("nativeTurnId":"tu-1")") + R"(,{"sleepMs":200})");
  req.route.launch.supports_cancel = true;
  req.prompt = "p";
  // Atomic because the callback may run on another thread than the one reading the count.
  std::atomic<int> started{0};
  req.on_native_turn_started = [&](const std::string&, const std::string&) { ++started; };
  // Submit blocks until the turn ends, so it needs a thread of its own while this one cancels. The
  // lambda uses sup and req by reference; both are declared before the future and so outlive it.
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  // Waits up to 60 seconds (6000 times 10 ms) for the prompt to reach the agent, so that the
  // cancel meets a running turn.
  for (int i = 0; i < 6000 && RequestParams("session/prompt").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(RequestParams("session/prompt").empty());
  ASSERT_TRUE((*sup)->Cancel(sync::Background(), "turn-1").has_value());
  // The outcome does not matter here, but waiting for it makes the count below final.
  static_cast<void>(running.get());
  EXPECT_EQ(started.load(), 0);
}

}  // namespace
}  // namespace darovidiz::acp
