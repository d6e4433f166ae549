// The working context through serve's gateway, as the dashboard page sends it: a Main turn
// read by its Side session as its recent public turn, the capture policy turned on and the next
// turn captured, the reference context, and the routes' refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

// Fixture for one scripted agent and one registration. SetUp writes both files before the test
// starts its Daemon, since Args() hands the daemon the registration's path.
class ServeSessionContextTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this override
    // has to look for the skip itself before it goes on to write the agent's files.
    if (IsSkipped()) return;
    // One model; every prompt answers one line and ends its turn.
    std::ofstream(scenario_)
        << R"({)"
        << R"("config":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
        << R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]},)"
        << R"("methods":{"initialize":{"result":{"protocolVersion":1}},)"
        << R"("session/prompt":{"actions":[{"notify":{"method":"session/update","params":{)"
        << R"("sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{)"
        << R"("type":"text","text":"The parser is done."}}}}}],)"
        << R"("result":{"stopReason":"end_turn"}}}})";
    // The stream above is a temporary, flushed and closed at the end of its statement, so the
    // scenario is complete on disk before a registration points to it.
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }
  std::vector<std::string> Args() {
    return testing::GenericServeArgs(root_, node_, registrations_);
  }
};

// The steps build on each other: the Main's turn must end before the Side reads it, and the policy
// must be enabled before the turn that is to be captured. The refusals come last, against sessions
// whose state is known by then.
TEST_F(ServeSessionContextTest, ContextThroughTheGateway) {
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  // A flat list of curl arguments, each "-H" followed by its header. The two loops at the end of
  // the test rely on this pairing.
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  // Adds the lease headers to a request. The generation is fixed at 1, that of the test's single
  // connect; a further connect would need its receipt read again. The arguments are taken by
  // value, so the caller's list stays unchanged, and the headers go in front so that the URL stays
  // last.
  auto leased_call = [&](std::vector<std::string> a) {
    const std::vector<std::string> h = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                        "X-Vantorel-Runtime-Lease-Generation: 1"};
    a.insert(a.begin(), h.begin(), h.end());
    return with(a);
  };
  // Posts a turn and returns the reply. The key also names the turn: the reads below fetch /turns/
  // plus the same key. The check is EXPECT because ASSERT returns without a value, which a lambda
  // returning a string can't do.
  auto turn = [&](const std::string& session, const std::string& key, int64_t generation) {
    const std::string posted =
        leased_call({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                     R"({"input":"Finish the parser.","idempotency_key":")" + key +
                         R"(","expected_generation":)" + std::to_string(generation) + "}",
                     api + "/v2/sessions/" + session + "/turns"});
    EXPECT_TRUE(posted.starts_with("200 ")) << posted;
    return posted;
  };
  // Capture is never turned on for this session; the captured turn gets a session of its own
  // below, so neither result affects the other.
  const std::string main = testing::NewBridgeSession(origin, "context-main-1");
  ASSERT_FALSE(main.empty());
  const std::string base = api + "/v2/sessions/" + main;

  // A Main turn before capture was ever set: not captured.
  turn(main, "main-turn-1", 0);
  const std::string read = leased_call({base + "/turns/main-turn-1"});
  ASSERT_TRUE(read.starts_with("200 ")) << read;
  EXPECT_EQ(Member(Body(read), {"context_capture", "status"}), "capture_suppressed") << read;

  // A Side session of the Main reads the Main's turn as its recent public turn.
  const std::string side_made =
      with({"-X", "POST", "-H", "Content-Type: application/json", "-d",
            R"({"expected_parent_version":1,"idempotency_key":"side-1"})", base + "/context-side"});
  ASSERT_TRUE(side_made.starts_with("200 ")) << side_made;
  const canonical::Value made = Body(side_made);
  EXPECT_EQ(Member(made, {"parent_session_id"}), main);
  EXPECT_EQ(Member(made, {"relation_version"}), "1");
  const std::string side = Member(made, {"session", "session", "session_id"});
  ASSERT_FALSE(side.empty()) << side_made;
  // The Side has run no turn itself, so what it reads here can come only from its parent. This
  // read goes without a lease, unlike the read of a turn above.
  const std::string side_context = with({api + "/v2/sessions/" + side + "/context"});
  ASSERT_TRUE(side_context.starts_with("200 ")) << side_context;
  const canonical::Value projected = Body(side_context);
  EXPECT_EQ(Member(projected, {"status"}), "recent_public_turn") << side_context;
  EXPECT_EQ(Member(projected, {"source"}), "session_host_context") << side_context;
  const canonical::Value* observations = projected.AsObject().Find("observations");
  ASSERT_TRUE(observations != nullptr && observations->IsArray());
  // One turn of the Main gives one observation, whose text is the line the scripted agent sent as
  // its message chunk.
  ASSERT_EQ(observations->AsArray().size(), 1u);
  EXPECT_EQ(Member(observations->AsArray()[0], {"text"}), "The parser is done.");
  EXPECT_EQ(Member(observations->AsArray()[0], {"untrusted"}), "true");

  // Another session with capture turned on: its turn is captured; its reference context is its
  // own captured context.
  const std::string captured_session = testing::NewBridgeSession(origin, "context-main-2");
  const std::string other = api + "/v2/sessions/" + captured_session;
  // Revision 0 stands for a policy that was never set. The accepted change moves it to 1, the
  // revision that the cross-origin request at the end has to quote.
  const std::string policy = with({"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                                   R"({"capture_policy":"enabled","expected_policy_revision":0,)"
                                   R"("idempotency_key":"policy-1"})",
                                   other + "/context-capture-policy"});
  ASSERT_TRUE(policy.starts_with("200 ")) << policy;
  EXPECT_EQ(Body(policy).AsObject().Find("enabled")->AsBool(), true) << policy;
  EXPECT_EQ(Member(Body(policy), {"revision"}), "1") << policy;
  // The expected generation is 0 again because it counts per session: the Main's earlier turn does
  // not move this one.
  const std::string first = turn(captured_session, "captured-1", 0);
  const std::string first_read = leased_call({other + "/turns/captured-1"});
  EXPECT_EQ(Member(Body(first_read), {"context_capture", "status"}), "last_captured_turn")
      << first_read;
  EXPECT_EQ(Member(Body(first_read), {"context_capture", "revision"}), "1") << first_read;
  const std::string reference = with({other + "/reference-context"});
  ASSERT_TRUE(reference.starts_with("200 ")) << reference;
  EXPECT_EQ(Member(Body(reference), {"session_id"}), captured_session);
  EXPECT_EQ(Member(Body(reference), {"context", "status"}), "last_captured_turn") << reference;
  EXPECT_EQ(Member(Body(reference), {"imported_history_allowed"}), "false");

  // The refusals, each with its exact reply.
  struct Case {
    // The URL comes last in args, since the loop below uses the last element to name the failing
    // case.
    std::vector<std::string> args;
    std::string status;
    std::string code;
  };
  const std::string unknown = api + "/v2/sessions/no-such-session";
  // The order of the checks shows in the replies. A POST to /context answers 405 for a known
  // session but 404 for an unknown one, so the session is looked up first; /reference-context
  // answers 405 even for an unknown session, so there the method is judged first.
  const std::vector<Case> cases = {
      {{base + "/context?x=1"}, "400", "invalid_request"},
      {{"-X", "POST", "-d", "{}", base + "/context"}, "405", "method_not_allowed"},
      {{base + "/context-side"}, "405", "method_not_allowed"},
      {{"-X", "POST", "-d", "{}", base + "/context-side/adopt/more"}, "405", "method_not_allowed"},
      {{"-X", "POST", "-d", "{}", unknown + "/context"}, "404", "not_found"},
      {{"-X", "POST", "-d", R"({"expected_parent_version":0,"idempotency_key":"side-2"})",
        base + "/context-side"},
       "400",
       "invalid_request"},
      {{"-X", "PUT", "-d",
        R"({"capture_policy":"Enabled","expected_policy_revision":1,"idempotency_key":"p-2"})",
        base + "/context-capture-policy"},
       "400",
       "invalid_request"},
      {{"-X", "POST", unknown + "/reference-context"}, "405", "method_not_allowed"},
      {{base + "/reference-context?x=1"}, "400", "invalid_request"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a = {"-H", "Content-Type: application/json"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const std::string reply = with(a);
    SCOPED_TRACE(c.args.back());
    EXPECT_TRUE(reply.starts_with(c.status + " ")) << reply;
    EXPECT_EQ(Member(Body(reply), {"code"}), c.code) << reply;
  }
  // A child task's thread under the lease: the bounds of its query, then the task id, which
  // names no child task of this session: not found.
  const std::string thread = base + "/child-tasks/rsi_task_1/thread";
  // 0 and 51 lie outside the accepted limits, while 5 gets past this check below. The task does
  // not exist either, yet the answer is 400 and not 404: the query is judged before the task is
  // looked up.
  for (const char* q : {"?limit=0", "?limit=51", "?limit=x", "?after=1"}) {
    const std::string reply = leased_call({thread + q});
    EXPECT_TRUE(reply.starts_with("400 ")) << q << " " << reply;
    EXPECT_EQ(Member(Body(reply), {"code"}), "invalid_request") << q << " " << reply;
  }
  // The empty query shows that the limit may be left out.
  for (const char* q : {"?limit=5", ""}) {
    const std::string reply = leased_call({thread + q});
    EXPECT_TRUE(reply.starts_with("404 ")) << q << " " << reply;
    EXPECT_EQ(Member(Body(reply), {"code"}), "runtime_session_not_found") << q << " " << reply;
  }
  // The same URL without the lease headers is refused for the lease, before the missing task
  // matters.
  EXPECT_EQ(Member(Body(with({thread})), {"code"}), "runtime_lease_required");
  EXPECT_EQ(Member(Body(leased_call({"-X", "POST", "-d", "{}", thread})), {"code"}),
            "method_not_allowed");

  // Without the desktop token the gateway refuses before the host sees the request.
  std::vector<std::string> tokenless;
  // Flag and header are dropped together; a "-H" left alone would take the next argument as its
  // value.
  for (size_t i = 0; i + 1 < page.size(); i += 2) {
    if (page[i + 1].starts_with("X-Vantorel-Desktop-Token")) continue;
    tokenless.push_back(page[i]);
    tokenless.push_back(page[i + 1]);
  }
  tokenless.push_back(base + "/context");
  // Curl is called directly, since with() would put the token header back.
  const std::string refused = Curl(tokenless);
  EXPECT_TRUE(refused.starts_with("401 ")) << refused;
  EXPECT_EQ(Member(Body(refused), {"code"}), "desktop_token_required") << refused;
  // From another origin the gateway refuses too: these routes take no runtime lease and rest on
  // the gateway's token and origin checks alone.
  std::vector<std::string> foreign;
  // Only the Origin value is replaced. The token stays in place, so the 403 is owed to the origin
  // and not to a missing token.
  for (size_t i = 0; i + 1 < page.size(); i += 2) {
    foreign.push_back(page[i]);
    foreign.push_back(page[i + 1].starts_with("Origin: ") ? "Origin: http://evil.example"
                                                          : page[i + 1]);
  }
  // The body is one the route could accept: it quotes the current revision 1 and a key not used
  // before. A stale revision or a repeated key could otherwise hide whether the origin was
  // checked.
  foreign.insert(foreign.end(), {"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                                 R"({"capture_policy":"disabled","expected_policy_revision":1,)"
                                 R"("idempotency_key":"policy-9"})",
                                 other + "/context-capture-policy"});
  const std::string cross = Curl(foreign);
  EXPECT_TRUE(cross.starts_with("403 ")) << cross;
  // The status alone would not show that the change was held back, so the policy is read again
  // from the page's own origin and must still be enabled.
  const std::string unchanged = with({other + "/context"});
  EXPECT_EQ(Body(unchanged).AsObject().Find("capture_policy")->AsObject().Find("enabled")->AsBool(),
            true)
      << unchanged;

  // The end of its standard input tells serve to stop. Closing it has to come before Wait, which
  // then expects an orderly exit with code 0.
  serve.child().Stdin().Close();
  EXPECT_EQ(serve.Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
