/*
 * Runs a real PrivateBridge on its listener and talks to it in two ways: with curl, where exact
 * headers, bodies and status codes matter, and with PrivateClient, where the returned errors
 * matter. The fixture supplies a fixed clock, a verifier that can be told to refuse and a session
 * host that can answer, fail or block. The bridge starts with no host, so a test that expects
 * answers binds one first. Grants come from the fixture's helper with a 600 second lifetime, and
 * expiry is reached by moving the clock, not by waiting.
 */
#include "mcpbridge/private_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpbridge {
namespace {

namespace oracle = platform::oracle;
using namespace std::chrono_literals;

// 64 hex digits, the form the bridge demands of an authority digest.
const std::string kDigest(64, 'a');

// The session id is the part tests vary to get a separate identity, and so a separate capability.
Scope ParentScope(std::string session = "sess-parent") {
  Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.actor.agent_id = "dashboard-browser";
  s.session_id = std::move(session);
  s.host_id = "codex";
  return s;
}

// A fake verifier: accepts until told to refuse, and counts its calls.
class FakeVerifier : public MultiAgentGrantVerifier {
 public:
  errors::Status VerifyMultiAgentGrant(const CallContext&, const Scope&, bool, std::string_view,
                                       int64_t, std::string_view) override {
    ++calls;
    if (refuse) return errors::Fail("fake verifier: refused");
    return {};
  }
  // Atomic because the test flips it while the bridge may be serving on another thread. It affects
  // both granting and serving, since the bridge asks the verifier in both.
  std::atomic<bool> refuse{false};
  std::atomic<int> calls{0};
};

// A fake session host for multi-agent operations: answers fixed values, records what reached
// it, and can fail with a given error or block until the call's context ends.
class FakeSessionHost : public mcpserver::MultiAgentHost {
 public:
  // All five operations end here. The call is recorded before blocking or failing, so a test can
  // see that it arrived even when the answer is an error.
  errors::Result<canonical::Value> Answer(const CallContext& ctx, std::string_view op,
                                          const Scope& scope, const canonical::Object& args) {
    {
      std::lock_guard lock(mu);
      ops.push_back(std::string(op));
      scopes.push_back(scope);
      last_args = args;
    }
    if (block) {
      // Runs once the operation has reached the host, which lets a test cancel at a known point
      // instead of after a guessed delay.
      if (on_blocked) on_blocked();
      ctx.Wait();
      // Hands back the context's own error, which is not a table fault, so a result the client
      // reports as canceled or timed out comes from the client's side.
      return errors::Fail(ctx.Err().error());
    }
    if (fail) return errors::Fail(*fail);
    // Names the operation in the answer, so a test can tell which route was dispatched.
    return canonical::Value(canonical::Object{{"op", std::string(op)}, {"schema_version", 1}});
  }
  errors::Result<canonical::Value> MultiAgentDelegate(const CallContext& c, const Scope& s,
                                                      const canonical::Object& a) override {
    return Answer(c, "delegate", s, a);
  }
  errors::Result<canonical::Value> MultiAgentFindModels(const CallContext& c, const Scope& s,
                                                        const canonical::Object& a) override {
    return Answer(c, "find-models", s, a);
  }
  errors::Result<canonical::Value> MultiAgentList(const CallContext& c, const Scope& s,
                                                  const canonical::Object& a) override {
    return Answer(c, "list", s, a);
  }
  errors::Result<canonical::Value> MultiAgentMessage(const CallContext& c, const Scope& s,
                                                     const canonical::Object& a) override {
    return Answer(c, "message", s, a);
  }
  errors::Result<canonical::Value> MultiAgentStop(const CallContext& c, const Scope& s,
                                                  const canonical::Object& a) override {
    return Answer(c, "stop", s, a);
  }
  // Guards the recorded calls, which the bridge's side writes and the test reads.
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<Scope> scopes;
  canonical::Object last_args;
  // While set, each call that does not block fails with this error; otherwise the fixed value is
  // returned.
  std::optional<errors::Error> fail;
  std::atomic<bool> block{false};
  std::function<void()> on_blocked;
};

// Status 0 means that curl did not run.
struct Reply {
  int status = 0;
  std::string body;
};

class PrivateBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier_ = std::make_shared<FakeVerifier>();
    host_ = std::make_shared<FakeSessionHost>();
    // Starts without a host, so that the unbound state and BindMultiAgent can be tested.
    auto b = PrivateBridge::NewWithVerifier(nullptr, verifier_, &clock_);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    bridge_ = std::move(*b);
  }
  // Generation 3 and lease "lease-1" are fixed, so identities differ only by child flag, digest
  // and scope.
  std::string Grant(bool child = false, std::string digest = kDigest, Scope scope = ParentScope()) {
    auto g = bridge_->GrantMultiAgentStable(platform::sync::Background(), digest, child, 3,
                                            "lease-1", scope, 600s);
    // EXPECT rather than ASSERT, since a gtest ASSERT can't be used in a function that returns a
    // value. A failed grant gives an empty capability.
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
    return g ? g->capability : "";
  }
  // curl with raw headers; -H "Host:" style values replace curl's own.
  Reply Curl(const std::string& method, const std::string& path,
             const std::vector<std::string>& headers, const std::string& body = "{}") {
    // The -w format puts a newline and the status code after the body, which the end of this
    // function splits off again.
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "20",
                                     "-X",   method, "-w",         "\n%{http_code}"};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    // Large bodies go through a file of this call's own: one argument may not hold them.
    testutil::TempDir files;
    if (!body.empty()) {
      argv.push_back("--data-binary");
      // The stream is a temporary, closed at the end of its statement, so the file is complete
      // before curl reads it. The directory object is declared outside this block to last until
      // curl has finished.
      if (body.size() > 4096) {
        const std::string file = files.Join("body");
        std::ofstream(file, std::ios::binary) << body;
        argv.push_back("@" + file);
      } else {
        argv.push_back(body);
      }
    }
    argv.push_back(bridge_->URL() + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "curl did not run";
    if (!out) return {};
    // Splits at the last newline, because a body may end in one of its own: "404 page not
    // found\n\n404" gives status 404 and the body with its newline kept.
    const size_t nl = out->rfind('\n');
    return Reply{std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
  }
  // Time stands still unless a test advances it, so grants do not expire during a slow run.
  platform::time::FixedClock clock_{platform::time::Instant::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<FakeVerifier> verifier_;
  std::shared_ptr<FakeSessionHost> host_;
  std::unique_ptr<PrivateBridge> bridge_;
};

constexpr std::string_view kRefusal = R"({"code":"not_available"})";

TEST_F(PrivateBridgeTest, FrameRefusalsAnswerLikeAnUnknownRouteOrWithTheJSONRefusal) {
  ASSERT_TRUE(bridge_->BindMultiAgent(host_));
  const std::string cap = Grant();
  const std::string bearer = "Authorization: Bearer " + cap;
  // The text after the last colon of the URL. The "Host by name" case uses the right port, so only
  // the name can be the cause of its 404.
  const std::string port = bridge_->URL().substr(bridge_->URL().rfind(':') + 1);
  // An empty body means that only the status is compared.
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string nf = "404 page not found\n";
  // The order of the bridge's checks shows in the answers: the unknown route is sent without a
  // capability and still gets 404, not 401. "Origin;" is curl's way of sending a header with an
  // empty value, which passes.
  const std::vector<Case> cases = {
      {"accepted",
       "POST",
       "/multiagent/list",
       {bearer},
       200,
       R"({"op":"list","schema_version":1})"},
      {"bare capability", "POST", "/multiagent/list", {"Authorization: " + cap}, 200, ""},
      {"query not looked at", "POST", "/multiagent/list?x=1", {bearer}, 200, ""},
      {"empty Origin", "POST", "/multiagent/list", {bearer, "Origin;"}, 200, ""},
      {"Referer is not looked at",
       "POST",
       "/multiagent/list",
       {bearer, "Referer: http://x"},
       200,
       ""},
      {"GET", "GET", "/multiagent/list", {bearer}, 404, nf},
      {"Host by name", "POST", "/multiagent/list", {bearer, "Host: localhost:" + port}, 404, nf},
      {"valued Origin", "POST", "/multiagent/list", {bearer, "Origin: http://127.0.0.1"}, 404, nf},
      {"unknown route before the capability", "POST", "/multiagent/other", {}, 404, nf},
      {"route with a tail", "POST", "/multiagent/list/x", {bearer}, 404, nf},
      {"no Authorization", "POST", "/multiagent/list", {}, 401, std::string(kRefusal)},
      // The first Authorization value is the capability.
      {"two Authorization headers, the first one the grant's",
       "POST",
       "/multiagent/list",
       {bearer, "Authorization: Bearer nope"},
       200,
       ""},
      {"two Authorization headers, the first one unknown",
       "POST",
       "/multiagent/list",
       {"Authorization: Bearer nope", bearer},
       401,
       std::string(kRefusal)},
      {"space in the capability",
       "POST",
       "/multiagent/list",
       {bearer + " x"},
       401,
       std::string(kRefusal)},
      {"unknown capability",
       "POST",
       "/multiagent/list",
       {"Authorization: Bearer nope"},
       401,
       std::string(kRefusal)},
      {"array body", "POST", "/multiagent/list", {bearer}, 400, std::string(kRefusal)},
      {"trailing data", "POST", "/multiagent/list", {bearer}, 400, std::string(kRefusal)},
      {"duplicate key", "POST", "/multiagent/list", {bearer}, 400, std::string(kRefusal)},
  };
  // Bodies by case name; a case not listed here sends "{}". Renaming one of these three cases
  // without its key would send a valid body and get 200.
  const std::map<std::string, std::string> bodies = {
      {"array body", "[]"}, {"trailing data", "{} {}"}, {"duplicate key", R"({"a":1,"a":2})"}};
  for (const Case& c : cases) {
    auto b = bodies.find(c.name);
    Reply r = Curl(c.method, c.path, c.headers, b == bodies.end() ? "{}" : b->second);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(PrivateBridgeTest, BodyAtTheBoundIsAcceptedAndOneMoreByteRefused) {
  ASSERT_TRUE(bridge_->BindMultiAgent(host_));
  const std::string bearer = "Authorization: Bearer " + Grant();
  // The empty frame is 8 bytes long, so 1048568 filler characters reach the bound of 1048576
  // exactly, and one more goes over it.
  const std::string frame = R"({"a":""})";
  std::string at = R"({"a":")" + std::string(kPrivateBodyBound - frame.size(), 'x') + R"("})";
  ASSERT_EQ(at.size(), kPrivateBodyBound);
  EXPECT_EQ(Curl("POST", "/multiagent/list", {bearer}, at).status, 200);
  std::string over = R"({"a":")" + std::string(kPrivateBodyBound + 1 - frame.size(), 'x') + R"("})";
  Reply r = Curl("POST", "/multiagent/list", {bearer}, over);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kRefusal);
}

// Four identities are made first: the parent, its child role, another digest and another session.
// The repeated grant adds none, so the key count taken below is 4.
TEST_F(PrivateBridgeTest, GrantsAreStablePerIdentityAndRefuseBadInput) {
  const auto ctx = platform::sync::Background();
  const std::string a = Grant();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(Grant(), a);
  EXPECT_NE(Grant(true), a);
  EXPECT_NE(Grant(false, std::string(64, 'b')), a);
  EXPECT_NE(Grant(false, kDigest, ParentScope("other")), a);
  struct Case {
    std::string name;
    std::string digest;
    int64_t generation;
    std::string lease;
    Scope scope;
    std::chrono::nanoseconds lifetime;
  };
  // A single space, to show that a blank host id is refused like an empty one.
  Scope no_host = ParentScope();
  no_host.host_id = " ";
  Scope no_session = ParentScope("");
  // Each row spoils one argument and keeps the rest valid. The verifier accepts here, so the error
  // has to come from the bridge's own argument checks.
  const std::vector<Case> bad = {
      {"lifetime 0", kDigest, 3, "l", ParentScope(), 0s},
      {"lifetime 601", kDigest, 3, "l", ParentScope(), 601s},
      {"short digest", std::string(63, 'a'), 3, "l", ParentScope(), 600s},
      {"digest not hex", std::string(64, 'g'), 3, "l", ParentScope(), 600s},
      {"generation 0", kDigest, 0, "l", ParentScope(), 600s},
      {"no lease", kDigest, 3, "", ParentScope(), 600s},
      {"blank host", kDigest, 3, "l", no_host, 600s},
      {"no session", kDigest, 3, "l", no_session, 600s},
  };
  const size_t keys = bridge_->KeyCount();
  for (const Case& c : bad) {
    auto g = bridge_->GrantMultiAgentStable(ctx, c.digest, false, c.generation, c.lease, c.scope,
                                            c.lifetime);
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_EQ(g.error().Message(), "mcpserver: invalid private multi-agent grant") << c.name;
  }
  // A refused grant leaves no key behind.
  EXPECT_EQ(bridge_->KeyCount(), keys);
  // Lease "l" in place of "lease-1" is still the first identity, because the lease is not part of
  // the key. The count is therefore unchanged at the end of the test as well.
  auto ok = bridge_->GrantMultiAgentStable(ctx, kDigest, false, 3, "l", ParentScope(), 600s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->url, bridge_->URL());
  // A new session with valid arguments, so the refusal can only come from the verifier, and it
  // must not create a key.
  verifier_->refuse = true;
  auto refused =
      bridge_->GrantMultiAgentStable(ctx, kDigest, false, 3, "l", ParentScope("new"), 600s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "mcpserver: private multi-agent grant is not current");
  EXPECT_EQ(bridge_->KeyCount(), keys);
}

TEST_F(PrivateBridgeTest, HostBindingExpiryVerificationAndTheChildRoute) {
  const std::string cap = Grant();
  const std::string bearer = "Authorization: Bearer " + cap;
  // The capability is good and the body valid, but no host is bound yet.
  EXPECT_EQ(Curl("POST", "/multiagent/list", {bearer}).status, 503);
  ASSERT_TRUE(bridge_->BindMultiAgent(host_));
  // The second bind fails even with the very same host, and null gets its own message although a
  // host is bound.
  EXPECT_EQ(bridge_->BindMultiAgent(host_).error().Message(),
            "mcpserver: multi-agent host is already bound");
  EXPECT_EQ(bridge_->BindMultiAgent(nullptr).error().Message(),
            "mcpserver: multi-agent host is unavailable");

  Reply d = Curl("POST", "/multiagent/delegate", {bearer}, R"({"name":"n"})");
  EXPECT_EQ(d.status, 200);
  {
    std::lock_guard lock(host_->mu);
    // The scope comes from the grant, as the request carries only a name.
    ASSERT_FALSE(host_->scopes.empty());
    EXPECT_EQ(host_->scopes.back().session_id, "sess-parent");
    EXPECT_EQ(host_->scopes.back().host_id, "codex");
  }

  // The child's capability works for message alone. The 401 on delegate is about the role, since
  // the same header was accepted one line earlier.
  const std::string child = "Authorization: " + Grant(true);
  EXPECT_EQ(Curl("POST", "/multiagent/message", {child}).status, 200);
  EXPECT_EQ(Curl("POST", "/multiagent/delegate", {child}).status, 401);

  // A refusal by the verifier does not remove the grant. The flag is reset so that the next 401
  // can only come from expiry.
  verifier_->refuse = true;
  EXPECT_EQ(Curl("POST", "/multiagent/list", {bearer}).status, 401);
  verifier_->refuse = false;

  // One second past the 600 second lifetime. At exactly 600 seconds the grant would still be
  // accepted.
  clock_.Advance(int64_t{601} * 1'000'000'000);
  EXPECT_EQ(Curl("POST", "/multiagent/list", {bearer}).status, 401);
  // The expired request erased the grant but not the identity's key, so granting again revives the
  // header built at the start.
  EXPECT_EQ(Grant(), cap) << "an expired grant's identity keeps its capability";
  EXPECT_EQ(Curl("POST", "/multiagent/list", {bearer}).status, 200);
}

TEST_F(PrivateBridgeTest, TableFaultsCrossTheBridgeAndOtherErrorsDoNot) {
  ASSERT_TRUE(bridge_->BindMultiAgent(host_));
  const std::string cap = Grant();
  // The same failure is looked at twice: as raw bytes through curl, then as the error the client
  // rebuilds from them.
  host_->fail = PrivateOperationFault(kCodePrivateTimeout);
  Reply r = Curl("POST", "/multiagent/delegate", {"Authorization: Bearer " + cap});
  EXPECT_EQ(r.status, 409);
  // The HTTP status is 409 while the body says 504. The members come in the encoder's order, with
  // detail before status, not in the order Serve lists them.
  EXPECT_EQ(r.body,
            R"({"code":"multi_agent_private_timeout","detail":"The private multi-agent operation )"
            R"(timed out before its outcome could be confirmed.","status":504})"
            "\n");
  auto client = PrivateClient::New(bridge_->URL(), cap);
  ASSERT_TRUE(client.has_value());
  auto v = (*client)->MultiAgentDelegate(platform::sync::Background(), ParentScope(), {});
  ASSERT_FALSE(v.has_value());
  const auto* src = errors::As<mcpserver::PublicFaultSource>(v.error());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->PublicFault()->code, "multi_agent_private_timeout");
  // The client restores the row's 504 from the body, not the 409 of the HTTP answer.
  EXPECT_EQ(src->PublicFault()->status, 504);

  // A plain core::Fault as detail, which the bridge finds by its second lookup. The outer text
  // "admission" is not sent.
  host_->fail = errors::Error::WithDetail(
      "admission", std::make_shared<core::Fault>("multi_agent_core_admission_failed", 409,
                                                 "Core did not admit the explicit child session."));
  v = (*client)->MultiAgentDelegate(platform::sync::Background(), ParentScope(), {});
  ASSERT_FALSE(v.has_value());
  src = errors::As<mcpserver::PublicFaultSource>(v.error());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->PublicFault()->code, "multi_agent_core_admission_failed");

  // An error with no public fault becomes a bare 503, which the client reports as unavailable,
  // with none of the host's text.
  host_->fail = errors::Error("fake session host: secret internal text");
  v = (*client)->MultiAgentList(platform::sync::Background(), ParentScope(), {});
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(errors::Is(v.error(), kErrPrivateUnavailable));
  EXPECT_EQ(v.error().Message().find("secret"), std::string::npos);
}

TEST_F(PrivateBridgeTest, ClientCancellationAndDeadlineBecomeTheirFaults) {
  ASSERT_TRUE(bridge_->BindMultiAgent(host_));
  auto client = PrivateClient::New(bridge_->URL(), Grant());
  ASSERT_TRUE(client.has_value());
  host_->block = true;
  {
    auto [ctx, cancel] = platform::sync::WithCancel(platform::sync::Background());
    // The host itself cancels the caller's context once the operation has arrived, so the
    // cancellation always falls in the middle of a call.
    host_->on_blocked = cancel;
    auto v = (*client)->MultiAgentDelegate(ctx, ParentScope(), {});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(),
              "multi_agent_private_canceled: The private multi-agent operation was canceled "
              "before its outcome could be confirmed.");
  }
  {
    // Cleared so that only the deadline ends this call. The 100ms are real time; the fixture's
    // fixed clock has no part in it.
    host_->on_blocked = nullptr;
    auto [ctx, cancel] = platform::sync::WithTimeout(platform::sync::Background(), 100ms);
    auto v = (*client)->MultiAgentDelegate(ctx, ParentScope(), {});
    cancel();
    ASSERT_FALSE(v.has_value());
    const auto* src = errors::As<mcpserver::PublicFaultSource>(v.error());
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->PublicFault()->code, "multi_agent_private_timeout");
  }
  // With the listener closed the request fails in transport. That is neither a timeout nor a
  // cancellation, so the client passes the error on without a public fault.
  host_->block = false;
  bridge_->Close();
  auto after = (*client)->MultiAgentList(platform::sync::Background(), ParentScope(), {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(errors::As<mcpserver::PublicFaultSource>(after.error()), nullptr);
}

TEST(PrivateClientTest, RefusesAnInvalidDescriptor) {
  // Each row breaks one rule: no path, query, fragment or user part, plain http, the numeric
  // loopback address, an explicit port, and a capability of 1 to 256 characters.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://127.0.0.1:5000/", "cap"},
      {"http://127.0.0.1:5000?x", "cap"},
      {"http://127.0.0.1:5000#f", "cap"},
      {"https://127.0.0.1:5000", "cap"},
      {"http://localhost:5000", "cap"},
      {"http://u@127.0.0.1:5000", "cap"},
      {"http://127.0.0.1", "cap"},
      {"http://127.0.0.1:5000", ""},
      {"http://127.0.0.1:5000", std::string(257, 'c')},
  };
  for (const auto& [url, cap] : bad) {
    auto c = PrivateClient::New(url, cap);
    ASSERT_FALSE(c.has_value()) << url;
    EXPECT_EQ(c.error().Message(), "mcpserver: invalid private bridge descriptor");
    // The message must not repeat the capability. Searching for an empty string would always
    // succeed, so the empty case looks for a character the message does not contain.
    EXPECT_EQ(c.error().Message().find(cap.empty() ? "\x01" : cap), std::string::npos);
  }
  // The scheme is matched without regard to case, and 256 characters is the longest capability
  // accepted.
  EXPECT_TRUE(PrivateClient::New("HTTP://127.0.0.1:5000", std::string(256, 'c')).has_value());
}

// Grants of many identities (more than any cap a table might have had) leave every earlier
// identity's capability working: a parent session's descriptor is never dropped for others'.
TEST_F(PrivateBridgeTest, EveryIdentityKeepsItsCapabilityHoweverManyThereAre) {
  const std::string first = Grant(false, kDigest, ParentScope("s-0"));
  const std::string second = Grant(false, kDigest, ParentScope("s-1"));
  // 4105 identities in all. The loop starts at 2 because "s-0" and "s-1" were granted above.
  constexpr size_t kIdentities = 4097 + 8;
  for (size_t i = 2; i < kIdentities; ++i)
    Grant(false, kDigest, ParentScope("s-" + std::to_string(i)));
  EXPECT_EQ(bridge_->KeyCount(), kIdentities);
  ASSERT_TRUE(bridge_->BindMultiAgent(host_));
  // The two oldest identities are the ones a bounded table would have dropped first.
  EXPECT_EQ(Curl("POST", "/multiagent/list", {"Authorization: " + first}).status, 200);
  EXPECT_EQ(Curl("POST", "/multiagent/list", {"Authorization: " + second}).status, 200);
  // The same identity is handed the same capability again.
  EXPECT_EQ(Grant(false, kDigest, ParentScope("s-1")), second);
  // The repeated grant for "s-1" added no key.
  EXPECT_EQ(bridge_->KeyCount(), kIdentities);
}

}  // namespace
}  // namespace darovidiz::mcpbridge
