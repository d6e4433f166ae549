/*
 * Drives Resume against a scripted agent that records the requests it gets, and checks both what
 * was sent and what the supervisor registered. A table of routes covers the choice between
 * session/resume and session/load, the parameters supplied again and the refusals made before a
 * request. A second test uses gate files to hold replies back, so that a close begins while a
 * reattachment is still waiting. The helpers build routes whose agent script, identity and
 * transport agree with one another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// Expected and sent parameters both pass through this encoding before they are compared, so the
// line breaks and spaces in the raw strings do not matter.
std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }
canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

const std::string kText = "House rules.";
// The hash is computed from kText, so offer and text cannot drift apart. kText must stay defined
// above it, as both are initialized at run time in the order they stand.
const FrameworkInstructionOffer kOffer{1, "v1", platform::crypto::SHA256Hex(kText), kText};

// Takes version and hash from kOffer, so that the receipt matches the offer and only the transport
// varies between cases.
FrameworkInstructionReceipt Accepted(std::string_view transport) {
  return {1, kOffer.version, kOffer.sha256, std::string(transport), true};
}

class ResumeTest : public SupervisorTest {
 protected:
  // The agent answers every reattachment with no rows.
  LaunchSpec Agent(const std::string& init) {
    // The caller's text becomes the initialize result, so a case chooses its capabilities there;
    // both reattachment methods are scripted, and a wrong choice shows up in the records rather
    // than as an unknown method.
    return Spec(R"({"methods":{"initialize":{"result":)" + init +
                R"(},"session/resume":{"result":{}},"session/load":{"result":{}}}})");
  }
  Route Standard(const std::string& init) {
    Route r = RouteOf(Agent(init));
    r.identity = TestIdentity("opencode");
    r.identity->adapter_family = "generic-acp-v1";
    r.launch.framework_prompt_transport = std::string(kStandardAppendTransport);
    return r;
  }
  // The reviewed Grok Build native route at a release of the table; the agent reports it.
  Route Grok(const std::string& version) {
    // The version goes into the agent's report, the identity and the transport name. All three
    // must agree, or the route is refused or takes another method.
    Route r = RouteOf(Agent(R"({"protocolVersion":1,"agentInfo":{"name":"grok","version":")" +
                            version + R"("}})"),
                      "grok");
    // Hashes the executable that the route will launch, so the identity describes that very file.
    r.identity = TestIdentity("grok_build", version, HashFile(r.launch.argv[0]).value());
    r.identity->adapter_family = "grok-build-native-acp";
    r.launch.framework_prompt_transport = "grok-native-" + version + "-session-rules-v1";
    return r;
  }
};

// Each case checks one of two results: a session with exactly one request of the expected method,
// or a refusal with its exact text and stage and no request at all.
TEST_F(ResumeTest, TheMethodAndWhatIsSuppliedAgainFollowTheRoute) {
  const std::string load = R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})";
  const std::string standard_load =
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,
          "sessionCapabilities":{"systemPrompt":{}}}})";
  const std::string resume_only =
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"resumeSession":true,
          "sessionCapabilities":{"systemPrompt":{}}}})";
  struct Case {
    const char* name;
    std::function<Route()> route;  // built when its case runs (its agent records apart)
    FrameworkInstructionOffer offer;
    FrameworkInstructionReceipt retained;
    std::string method;  // the request sent; empty: refused before any request
    std::string params;  // with CWD for the launch directory; or the refusal's text
    std::string stage;   // the refusal's stage
  } cases[] = {
      {"plain",
       [&] { return RouteOf(Agent(load)); },
       {},
       {},
       "session/resume",
       R"({"cwd":"CWD","sessionId":"h-1"})",
       ""},
      {"gemini with load",
       [&] { return RouteOf(Agent(load), "gemini"); },
       {},
       {},
       "session/load",
       R"({"cwd":"CWD","sessionId":"h-1"})",
       ""},
      {"gemini without load",
       [&] { return RouteOf(Agent(R"({"protocolVersion":1})"), "gemini"); },
       {},
       {},
       "session/resume",
       R"({"cwd":"CWD","sessionId":"h-1"})",
       ""},
      {"standard system prompt", [&] { return Standard(standard_load); }, kOffer,
       Accepted(kStandardAppendTransport), "session/load",
       R"({"cwd":"CWD","mcpServers":[],"sessionId":"h-1",
           "systemPrompt":{"content":[{"text":"House rules.","type":"text"}],"mode":"append"}})",
       ""},
      // The Grok session holds its rules already: nothing of them is sent again.
      {"grok release that resumes by load", [&] { return Grok("1.0.30"); }, kOffer,
       Accepted("grok-native-1.0.30-session-rules-v1"), "session/load",
       R"({"cwd":"CWD","mcpServers":[],"sessionId":"h-1"})", ""},
      {"grok release that resumes by load, reattached without an offer",
       [&] { return Grok("1.0.30"); },
       {},
       {},
       "session/load",
       R"({"cwd":"CWD","mcpServers":[],"sessionId":"h-1"})",
       ""},
      {"grok release that resumes", [&] { return Grok("1.0.25"); }, kOffer,
       Accepted("grok-native-1.0.25-session-rules-v1"), "session/resume",
       R"({"cwd":"CWD","sessionId":"h-1"})", ""},
      {"standard route that cannot load", [&] { return Standard(resume_only); }, kOffer,
       Accepted(kStandardAppendTransport), "",
       "acp: standard system prompt exact retained offer or load capability unavailable",
       "framework_receipt"},
      {"standard route without the session's receipt",
       [&] { return Standard(standard_load); },
       kOffer,
       {},
       "",
       "acp: standard system prompt exact retained offer or load capability unavailable",
       "framework_receipt"},
      {"grok rules of another offer", [&] { return Grok("1.0.30"); }, kOffer,
       FrameworkInstructionReceipt{1, "v0", std::string(64, 'a'),
                                   "grok-native-1.0.30-session-rules-v1", false},
       "",
       "acp: Grok native rules require the original session instruction receipt; create an "
       "explicit provider handoff for a legacy session",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = c.route();
    // A new supervisor for each case, since all of them reattach the same handle and a session
    // left registered would affect the next one.
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Resume(sync::Background(), route, c.offer, c.retained, "h-1", {}, {});
    // Both lists are read, so that the method that should not be used can be shown to be absent.
    const std::vector<canonical::Value> resumed = RequestParams("session/resume");
    const std::vector<canonical::Value> loaded = RequestParams("session/load");
    if (c.method.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.params);
      EXPECT_EQ(FailureStageOf(s.error()), c.stage);
      EXPECT_TRUE(resumed.empty());
      EXPECT_TRUE(loaded.empty());
      // A refusal must also leave nothing registered under the handle.
      EXPECT_FALSE((*sup)->HasLiveSession(route, "h-1"));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE(s->resumed);
    // The retained receipt stands for runtimes that echo none on reattachment.
    EXPECT_EQ(s->framework, c.retained);
    const std::vector<canonical::Value>& sent = c.method == "session/load" ? loaded : resumed;
    EXPECT_TRUE((c.method == "session/load" ? resumed : loaded).empty());
    ASSERT_EQ(sent.size(), 1u);
    std::string want = c.params;
    // Replaces the three letters of the placeholder once. Each case that sends a request must
    // contain it, because replace throws when find returns npos.
    want.replace(want.find("CWD"), 3, tmp_.path());
    EXPECT_EQ(Encoded(sent[0]), Encoded(JSON(want)));
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "h-1");
    ASSERT_NE(state, nullptr);
    // A freshly reattached state begins its model catalog at revision 0.
    EXPECT_EQ(state->model_catalog_revision, 0u);
  }
}

// A session whose reattachment answers after the supervisor began to close is not registered:
// the close, held behind another route's launch, has already refused new work.
TEST_F(ResumeTest, AReattachmentAnsweredAfterCloseBeganIsNotRegistered) {
  // The scripted agent holds its answer until the named file exists, so the test decides when each
  // reply arrives.
  const std::string resume_gate = tmp_.Sub("resume-gate");
  const std::string launch_gate = tmp_.Sub("launch-gate");
  const Route resumed = RouteOf(Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,
      "agentCapabilities":{"loadSession":true}}},"session/resume":{"actions":[{"awaitFile":")" +
                                     resume_gate + R"("}],"result":{}}}})"));
  // Kept aside because the next Spec gives record_ a new value, and both records are needed below.
  const std::string resumed_record = record_;
  const Route launching = RouteOf(Spec(R"({"methods":{"initialize":{"actions":[{"awaitFile":")" +
                                       launch_gate + R"("}],"result":{"protocolVersion":1}}}})"));
  auto seen = [](const std::string& record, const std::string& method) {
    // Polls for at most 6000 rounds of 10 ms, about a minute, and then reports failure.
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(record);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The record holds each request as a JSON string inside JSON, so its quotes carry
      // backslashes: the text looked for is \"method\":\"session/resume\".
      if (all.find("\\\"method\\\":\\\"" + method + "\\\"") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Declared before the futures: those from std::async wait in their destructors, so the threads
  // that use the supervisor end before it is destroyed.
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  Supervisor& s = **sup;
  auto resume = std::async(std::launch::async, [&] {
    return s.Resume(sync::Background(), resumed, {}, {}, "h-1", {}, {});
  });
  // Once the request is on record, the reattachment has passed its early checks and is waiting for
  // the reply.
  ASSERT_TRUE(seen(resumed_record, "session/resume"));
  // Another route's launch holds the connection lifecycle, so the close stops behind it.
  auto launch =
      std::async(std::launch::async, [&] { return s.Capability(sync::Background(), launching); });
  ASSERT_TRUE(seen(record_, "initialize"));
  // Runs on its own thread, because it does not return while the other launch is held.
  auto close = std::async(std::launch::async, [&] { return s.Close(); });
  bool closing = false;
  for (int i = 0; i < 6000 && !closing; ++i) {
    // The closed error proves that new work is already refused. Opening the gate sooner would let
    // the reattachment register before the close began.
    auto connected = s.CapabilityConnected(sync::Background(), resumed);
    closing = !connected && errors::Is(connected.error(), kErrSupervisorClosed);
    if (!closing) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(closing);
  // The temporary stream creates, writes and closes the file within this statement, which lets the
  // agent answer.
  std::ofstream(resume_gate) << "go";
  auto session = resume.get();
  ASSERT_FALSE(session.has_value());
  // This is the error of the check made under the lock just before registration, so the reply
  // itself had been accepted.
  EXPECT_TRUE(errors::Is(session.error(), kErrConnectionUnavailable)) << session.error().Message();
  EXPECT_FALSE(s.HasLiveSession(resumed, "h-1"));
  // Opened only after the reattachment has been judged, so the close was still under way at that
  // time.
  std::ofstream(launch_gate) << "go";
  EXPECT_FALSE(launch.get().has_value());
  EXPECT_TRUE(close.get());
  EXPECT_FALSE(s.HasLiveSession(resumed, "h-1"));
}

}  // namespace
}  // namespace darovidiz::acp
