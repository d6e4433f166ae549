/*
 * Checks that the passive context and usage reads return a reading for the exact live session and
 * refuse everything else. Live scripts the agent's answers, submits one turn to create session s-1
 * in kScope, and keeps the resolved route that the reads are given. The tests then vary either the
 * reply or the request, and count the requests the agent received to show which refusals happen
 * before sending. The release table is shared through a global pointer, set before each test and
 * cleared after it.
 */
#include <gtest/gtest.h>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

// The explicit length keeps what follows the embedded NUL: 10 characters, the NUL and 4 more make
// 15. Without it the string would end at the tenth character.
const std::string kScope("grok_build\0rt-1", 15);

// A live native Grok session made by one turn; the scripted agent answers the reads with
// info and usage in turn.
class GrokReadsTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    digest_ = HashFile(NodePath()).value();
    releases_ = {
        {"9.9.9", "abcdef012345", kGrokSessionRulesTransport, true, false, false, digest_, false}};
    // Only the address is handed over, so the table is a member that lives as long as the test.
    SetGrokReleasesForTesting(&releases_);
  }
  // Withdraws the table before the member behind it is destroyed.
  void TearDown() override { SetGrokReleasesForTesting(nullptr); }

  // Starts the session; info and usage are how the agent answers the reads (a method's entry of
  // the scenario).
  void Live(const std::string& info, const std::string& usage) {
    // The version in the initialize answer has to equal the one in the release row and in the
    // identity set below, since the read compares the agent's reported version with the route's.
    route_ = RouteOf(Spec(R"({"methods":{
        "initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},
        "session/new":{"echoReceipts":true,"result":{"sessionId":"s-1","configOptions":)" +
                          ModelRows({"grok-4"}, "grok-4", false) + R"(}},
        "session/prompt":{"result":{"stopReason":"end_turn"}},
        "_x.ai/session/info":)" +
                          info + R"(,
        "_x.ai/session/usage":)" +
                          usage + "}}"),
                     "grok");
    route_.launch.argv.push_back("--no-subagents");
    route_.launch.argv.push_back("--no-leader");
    // The launch pin, the identity's artifact digest and the release row all take the same digest;
    // ReadExistingGrok refuses a route whose first two disagree.
    route_.launch.executable_sha256 = digest_;
    route_.launch.framework_prompt_transport = std::string(kGrokSessionRulesTransport);
    route_.identity = TestIdentity("grok_build", "9.9.9", digest_);
    // The adapter family and the extension prefix make this a route the reads accept; the prefix
    // also forms the method names scripted above.
    route_.identity->adapter_family = "grok-build-native-acp";
    route_.vendor_extension_prefix = "_x.ai/";
    sup_ = std::move(Supervisor::New({}).value());
    SubmitRequest r;
    r.turn_key = "turn-1";
    r.route = route_;
    r.prompt = "Hello";
    // The session must be created in this scope, because the reads compare the scope they are
    // given with the one the session holds.
    r.runtime_scope = kScope;
    const std::string text = "House rules.";
    r.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
    SubmitOutcome out = sup_->Submit(sync::Background(), r);
    ASSERT_FALSE(out.error) << out.error->Message();
    ASSERT_EQ(out.result.session_id, "s-1");
    // The reads compare the launch and the route key with those of the live session, so they are
    // given the resolved form of the route.
    resolved_ = ResolveRoute(route_).value();
  }
  errors::Result<ContextUsage> Context(const Route& route) {
    return sup_->ReadExistingGrokContext(sync::Background(), kScope, "s-1", route);
  }

  // The text in more lands after the result object is closed, so it adds a sibling of result and
  // must begin with a comma.
  std::string Info(const std::string& context, const std::string& more = "",
                   const std::string& model = "grok-4") {
    return R"({"result":{"sessionId":"s-1","cwd":")" + tmp_.path() + R"(","model":")" + model +
           R"(","context":)" + context + "}" + more + "}";
  }

  std::string digest_;
  std::vector<GrokRelease> releases_;
  Route route_, resolved_;
  std::unique_ptr<Supervisor> sup_;
};

// Sends one read per scripted reply. It covers the numeric limits, the identity of session and
// directory, the advertised models, and an error member that is null or not.
TEST_F(GrokReadsTest, TheSessionReportsItsWindowAndUsageOnlyInItsOwnShape) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"a reading", Info(R"({"used":1200,"total":200000})"), true},
      {"total 0", Info(R"({"used":0,"total":0})"), false},
      {"used above total", Info(R"({"used":7,"total":6})"), false},
      {"a fraction", Info(R"({"used":1.5,"total":6})"), false},
      {"another cwd",
       R"({"result":{"sessionId":"s-1","cwd":"/elsewhere","model":"grok-4","context":{"used":1,"total":6}}})",
       false},
      {"another session",
       R"({"result":{"sessionId":"s-2","cwd":")" + tmp_.path() +
           R"(","model":"grok-4","context":{"used":1,"total":6}}})",
       false},
      {"a model never advertised", Info(R"({"used":1,"total":6})", "", "grok-9"), false},
      {"an error beside it", Info(R"({"used":1,"total":6})", R"(,"error":{"code":1})"), false},
      {"a null error", Info(R"({"used":1,"total":6})", R"(,"error":null)"), true},
  };
  // The replies are joined in table order and the agent gives them out one per read, so the loop
  // over the cases has to run in the same order. A size above 1 means something already follows
  // the bracket and a comma is needed.
  std::string info = "[";
  for (const Case& c : cases) info += (info.size() > 1 ? "," : "") + c.reply;
  Live(R"({"results":)" + info + "]}",
       R"({"results":[{"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15}},
           {"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":16}},
           {"usage":{"inputTokens":1,"outputTokens":1,"totalTokens":2},"result":{}}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Context(resolved_);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), kErrExistingGrokContext)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->model_id, "grok-4");
    EXPECT_EQ(got->provenance, "provider_reported");
    EXPECT_GT(got->limit, 0);
  }
  // Takes the first usage answer, where 10 and 5 add up to 15.
  auto usage = sup_->ReadExistingGrokRuntimeUsage(sync::Background(), kScope, "s-1", resolved_);
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  EXPECT_EQ(usage->input_tokens, 10);
  EXPECT_EQ(usage->output_tokens, 5);
  EXPECT_EQ(usage->total_tokens, 15);
  // The names only label the two remaining answers, which are consumed in order: first 10 and 5
  // with a total of 16, then a sound usage with a result member next to it.
  for (const char* name : {"totals that do not add up", "a result member beside it"}) {
    auto bad = sup_->ReadExistingGrokRuntimeUsage(sync::Background(), kScope, "s-1", resolved_);
    ASSERT_FALSE(bad.has_value()) << name;
    EXPECT_TRUE(errors::Is(bad.error(), kErrExistingGrokContext)) << name;
  }
}

// Changes one part of an otherwise valid request at a time and expects each to be refused without
// a message to the agent.
TEST_F(GrokReadsTest, OnlyTheVerySessionOfTheScopeAndRouteIsRead) {
  // Info is already a full reply with its own result, so the outer result belongs to the scenario
  // and the inner one is what the parser unwraps.
  Live(R"({"result":)" + Info(R"({"used":1,"total":6})") + "}", "{}");
  const size_t before = RequestParams("_x.ai/session/info").size();
  struct Case {
    const char* name;
    std::function<void(Route&, std::string& scope, std::string& session)> change;
  } cases[] = {
      {"another scope", [](Route&, std::string& scope, std::string&) { scope += "x"; }},
      {"another session", [](Route&, std::string&, std::string& s) { s = "s-2"; }},
      {"a session id with a space", [](Route&, std::string&, std::string& s) { s = "s 1"; }},
      {"an upper-case launch digest",
       [](Route& r, std::string&, std::string&) {
         // The digest comparisons ignore case, yet the read as a whole still refuses an upper-case
         // spelling in the launch.
         r.launch.executable_sha256 = platform::text::AsciiUpper(r.launch.executable_sha256);
       }},
      {"another launch", [](Route& r, std::string&, std::string&) { r.launch.argv.pop_back(); }},
      {"another identity",
       [](Route& r, std::string&, std::string&) {
         // Changes nothing but the identity, so its digest no longer equals that of the session's
         // own identity.
         r.identity->mcp_authority_digest = std::string(64, '9');
       }},
      {"not a Grok Build route",
       [](Route& r, std::string&, std::string&) { r.identity->adapter_family = "other"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies keep one case's change from leaking into the next.
    Route r = resolved_;
    std::string scope = kScope, session = "s-1";
    c.change(r, scope, session);
    auto got = sup_->ReadExistingGrokContext(sync::Background(), scope, session, r);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), kErrExistingGrokContext)) << got.error().Message();
  }
  EXPECT_EQ(RequestParams("_x.ai/session/info").size(), before) << "nothing was sent";
  // Repeats the read with nothing changed. Its success shows that the refusals came from the
  // changes and that they did not disturb the session.
  auto got = Context(resolved_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->used, 1);
  EXPECT_EQ(got->limit, 6);
}

TEST_F(GrokReadsTest, ASilentRuntimeEndsTheReadAtItsTimeOut) {
  // The agent receives the request and never answers, so the read lasts until kGrokReadTimeout.
  Live(R"({"noAnswer":true})", "{}");
  auto got = Context(resolved_);
  ASSERT_FALSE(got.has_value());
  // The deadline error arrives as it is, because ReadExistingGrok rewrites only the busy and
  // unavailable errors.
  EXPECT_TRUE(errors::Is(got.error(), sync::kErrDeadlineExceeded)) << got.error().Message();
  // The session goes on serving reads once its runtime answers.
  auto usage = sup_->ReadExistingGrokRuntimeUsage(sync::Background(), kScope, "s-1", resolved_);
  ASSERT_FALSE(usage.has_value());
  EXPECT_TRUE(errors::Is(usage.error(), kErrExistingGrokContext)) << "{} holds no usage";
}

}  // namespace
}  // namespace darovidiz::acp
