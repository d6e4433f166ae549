/*
 * Drives a live MCPConfigBridge over HTTP and checks what the agent receives against what the
 * desktop is shown. In most tests a helper thread posts a proposal and blocks, the test thread
 * finds it with Pending and answers it with Respond, and the join delivers the reply for checking.
 * Two fake verifiers stand between them: their flags and strings, changed while a proposal waits,
 * play a runtime that has moved on or a turn that has ended. Each proposal has to be listed before
 * the test changes that state, or the post itself would be refused instead of the later step under
 * test.
 */
#include "mcpbridge/mcp_config_bridge.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpbridge {
namespace {

namespace oracle = platform::oracle;

// A fake browser verifier: every grant and delivery stands until told otherwise.
class FakeVerifier : public BrowserVerifier {
 public:
  // Settles its answer first, then runs the one-shot hook, then returns. A hook can therefore
  // change the world right after a check that still passes, which is how the tests reach the gap
  // between the desktop's answer and its relay.
  errors::Status VerifyBrowserGrant(const CallContext&, const Scope& scope, int64_t generation,
                                    std::string_view) override {
    // The hook is moved out under the lock but called after the lock is released, because hooks
    // come back here: one grants again, which runs this very check, and another locks mu to arm a
    // second hook.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      // The exchange leaves the member empty, so the hook runs once, and a hook may store a
      // successor in the member without destroying the function that is running.
      hook = std::exchange(after_next_grant, nullptr);
    }
    // With live_from at 42, "ended-41" yields 41 and is refused, while "ended-42" still stands.
    // The text after "ended-" has to start with a number, since std::stoi throws otherwise.
    // Sessions without that prefix depend on refuse and the generation alone.
    const bool stale = refuse || generation < live_generation ||
                       (scope.session_id.starts_with("ended-") &&
                        std::stoi(scope.session_id.substr(6)) < live_from);
    if (hook) hook();
    if (stale) return errors::Fail("fake: stale");
    return {};
  }
  // Reads only moved, so a test can fail the delivery check while the grant check still passes,
  // and the other way round.
  errors::Status VerifyBrowserDelivery(const CallContext&, const Scope&, int64_t) override {
    if (moved) return errors::Fail("fake: moved");
    return {};
  }
  // The flags are atomic because the test thread flips them while the bridge may be checking a
  // waiting request on another thread.
  std::atomic<bool> refuse{false};
  std::atomic<bool> moved{false};
  std::atomic<int> live_from{0};            // "ended-N" refused below this N
  std::atomic<int64_t> live_generation{0};  // grants of a lower generation refused
  // Run once by the next grant check, after it has decided its answer.
  std::mutex mu;
  // Guarded by mu. The next grant check takes it whoever causes it, so a test arms it only after
  // its proposal is listed; otherwise the check made for the post or for Pending would use it up.
  std::function<void()> after_next_grant;
};

// A fake rename verifier: one live turn until it ends; its binding and key as the test sets
// them.
class FakeTurns : public QuestionVerifier {
 public:
  // Depends on unbound alone: a turn can be live, with a binding and a key, and still have a
  // binding that does not verify.
  errors::Status VerifyQuestionBinding(const CallContext&, const Scope&, int64_t,
                                       std::string_view) override {
    if (unbound) return errors::Fail("fake: binding refused");
    return {};
  }
  // Once ended is set this fails, as does QuestionTurnKey. An empty binding is returned as a
  // success, so refusing it is left to the bridge.
  errors::Result<std::string> QuestionTurnBinding(const CallContext&, const Scope&, int64_t,
                                                  std::string_view) override {
    if (ended) return errors::Fail("fake: no live turn");
    std::lock_guard lock(mu);
    return binding;
  }
  errors::Result<std::string> QuestionTurnKey(const CallContext&, const Scope&, int64_t,
                                              std::string_view) override {
    if (ended) return errors::Fail("fake: no live turn");
    std::lock_guard lock(mu);
    return key;
  }
  // The lock keeps a reader from seeing a half-written string. Binding and key are still fetched
  // by separate calls, so a reader may get one from before a Set and the other from after it.
  void Set(std::string b, std::string k) {
    std::lock_guard lock(mu);
    binding = std::move(b);
    key = std::move(k);
  }
  std::atomic<bool> ended{false};
  std::atomic<bool> unbound{false};
  std::mutex mu;
  std::string binding = "binding-1";
  std::string key = "turn_1";
};

// Only the session varies, so two scopes differ in identity exactly when their session ids do. The
// host is filled in because a grant without one is refused.
Scope SessionScope(std::string session) {
  Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.session_id = std::move(session);
  s.host_id = "codex";
  return s;
}

// Status 0 means the exchange failed. Tests that expect this start from -1, so that a reply never
// assigned is not mistaken for a failed exchange.
struct Reply {
  int status = 0;
  std::string body;
};

// Holds one bridge, its fake verifier and a capability for "sess-1". Curl is for requests the
// client frame would not form, such as a foreign Host or a missing bearer; Post is for well-formed
// proposals.
class MCPConfigBridgeTest : public ::testing::Test {
 protected:
  // May be called again within a test to get a bridge with another wait. Verifier, bridge and
  // capability are replaced together, so a client made before the call still points at the old
  // bridge.
  void Start(std::chrono::nanoseconds wait = std::chrono::seconds(25)) {
    verifier_ = std::make_shared<FakeVerifier>();
    MCPConfigOptions o;
    o.wait = wait;
    auto b = MCPConfigBridge::New(verifier_, o);
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    cap_ = Grant("sess-1");
  }
  void SetUp() override { Start(); }
  // The authority is the same on each call and the lease follows the generation ("lease-2" for 2),
  // so a second call for a session differs only in its runtime and should return the same
  // capability. A refusal is recorded as a failure and gives an empty string.
  std::string Grant(const std::string& session, int64_t generation = 1) {
    auto c = bridge_->GrantStable(platform::sync::Background(), std::string(64, 'a'), generation,
                                  "lease-" + std::to_string(generation), SessionScope(session));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : "";
  }
  Reply Curl(const std::string& method, const std::string& path,
             const std::vector<std::string>& extra) {
    // The -w format puts the status on a line of its own after the body.
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "20",
                                     "-X",   method, "-w",         "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(bridge_->URL() + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out);
    if (!out) return {};
    // Splitting at the last newline keeps a newline that belongs to the body: "404 page not
    // found\n" arrives followed by "\n404", and only the newline before the status is dropped.
    const size_t nl = out->rfind('\n');
    return Reply{std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
  }
  // A POST through the client frame in this process.
  // A POST through the client frame in this process; status 0 when the exchange failed.
  Reply Post(const std::string& path, const std::string& body,
             const platform::sync::Context& ctx = platform::sync::Background()) {
    // The frame is built anew for each post from the current bridge_ and cap_, so a test that
    // replaces either needs no other change.
    auto frame = ClientFrame::Parse(bridge_->URL(), cap_);
    EXPECT_TRUE(frame);
    auto res = frame->Send(ctx, "POST", path, body, 262144);
    return res ? Reply{res->status, res->body} : Reply{};
  }
  // Waits until count proposals are listed.
  std::vector<MCPConfigRecord> Listed(size_t count) {
    // Polls because a post on another thread becomes visible only once the bridge has taken it in.
    // It returns at count or more, and Pending leaves out proposals that cannot be delivered, so
    // call it while the verifiers still accept them.
    std::vector<MCPConfigRecord> out;
    while ((out = bridge_->Pending(platform::sync::Background())).size() < count) {
      std::this_thread::yield();
    }
    return out;
  }
  std::shared_ptr<FakeVerifier> verifier_;
  std::unique_ptr<MCPConfigBridge> bridge_;
  std::string cap_;
};

// Covers what is turned away before anything is proposed. A wrong route, method, Origin or Host
// gets the plain 404; a refused capability gets 403 and a bad body 400, both with the same JSON
// code. The count of zero at the end shows that no refusal left an entry behind.
TEST_F(MCPConfigBridgeTest, CapabilitiesAndFrameRefusals) {
  const std::string bearer = "Authorization: Bearer " + cap_;
  struct Case {
    std::string name, method, path;
    std::vector<std::string> extra;
    int status;
    std::string body;
  };
  const std::string refusal = R"({"code":"not_available"})";
  const std::vector<Case> cases = {
      {"without rename", "GET", "/capabilities", {"-H", bearer}, 200, "{}"},
      {"one body byte", "GET", "/capabilities", {"-H", bearer, "--data-binary", "x"}, 400, refusal},
      {"bare question mark", "GET", "/capabilities?", {"-H", bearer}, 404, "404 page not found\n"},
      {"POST capabilities", "POST", "/capabilities", {"-H", bearer}, 404, "404 page not found\n"},
      {"GET list", "GET", "/list", {"-H", bearer}, 404, "404 page not found\n"},
      {"Origin",
       "GET",
       "/capabilities",
       {"-H", bearer, "-H", "Origin: http://x"},
       404,
       "404 page not found\n"},
      {"another Host",
       "GET",
       "/capabilities",
       {"-H", bearer, "-H", "Host: localhost"},
       404,
       "404 page not found\n"},
      {"no bearer", "GET", "/capabilities", {}, 403, refusal},
      {"unknown",
       "GET",
       "/capabilities",
       {"-H", "Authorization: Bearer " + std::string(64, 'f')},
       403,
       refusal},
      {"unknown on a proposal",
       "POST",
       "/list",
       {"-H", "Authorization: Bearer " + std::string(64, 'f'), "--data-binary", "{}"},
       403,
       refusal},
      {"list with a member",
       "POST",
       "/list",
       {"-H", bearer, "--data-binary", R"({"a":1})"},
       400,
       refusal},
      {"not an object", "POST", "/configure", {"-H", bearer, "--data-binary", "[]"}, 400, refusal},
      {"rename while off",
       "POST",
       "/rename",
       {"-H", bearer, "--data-binary", R"({"request_id":"ren-0001","title":"A title"})"},
       403,
       refusal},
  };
  // The name is attached to each expectation because the cases share one loop, and a bare status
  // mismatch would not tell which request failed.
  for (const Case& c : cases) {
    Reply r = Curl(c.method, c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The capability is known here but its grant no longer verifies; the reply is the same 403 that
  // an unknown one gets.
  verifier_->refuse = true;
  EXPECT_EQ(Curl("GET", "/capabilities", {"-H", bearer}).status, 403);
  verifier_->refuse = false;

  // The capability granted before rename was turned on is used again: the feature shows up without
  // a new grant.
  bridge_->EnableSessionRename(std::make_shared<FakeTurns>());
  EXPECT_EQ(Curl("GET", "/capabilities", {"-H", bearer}).body,
            R"({"session_rename":"vantorel-session-rename-v1"})");
  auto client = MCPConfigClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  (*client)->NegotiateSessionRename(platform::sync::Background());
  EXPECT_TRUE((*client)->SessionRenameEnabled());
  EXPECT_EQ(bridge_->ProposalCount(), 0u);
}

// Follows one configure proposal through its first post, a concurrent retry, a conflicting body,
// the answer and a late retry, then contrasts it with list, which has no key to join on.
TEST_F(MCPConfigBridgeTest, AProposalIsRelayedUnchangedAndARetryGetsTheOneAnswer) {
  auto client = MCPConfigClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const auto ctx = platform::sync::Background();
  const canonical::Value args = *canonical::Decode(
      R"({"request_key":"key-0001","revision":2,"operation":"remove","id":"docs"})");
  // Each optional is written by its own thread and read only after that thread is joined, so no
  // lock is needed.
  std::optional<errors::Result<canonical::Value>> first, retry;
  std::thread a([&] {
    first =
        (*client)->ConfigureMCP(ctx, SessionScope("sess-1"), canonical::Object(args.AsObject()));
  });
  // The first post has to be listed before the retry starts, so that it is known which one
  // proposes and which one joins.
  std::vector<MCPConfigRecord> listed = Listed(1);
  // Nothing makes this retry arrive before the answer. If it comes early it joins the waiting
  // proposal, if late it gets the kept answer; the checks below hold either way.
  std::thread b([&] {
    retry =
        (*client)->ConfigureMCP(ctx, SessionScope("sess-1"), canonical::Object(args.AsObject()));
  });
  // Another body under the key is refused; the retry joined the one proposal.
  Reply other = Post("/configure",
                     R"({"id":"web","operation":"remove","request_key":"key-0001","revision":2})");
  // Same key but "web" in place of "docs": neither joined nor proposed, so the listing still has
  // exactly one entry.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"code":"request_conflict"})");
  ASSERT_EQ(bridge_->Pending(ctx).size(), 1u);
  EXPECT_EQ(listed[0].operation, "configure");
  EXPECT_EQ(listed[0].session_id, "sess-1");
  EXPECT_EQ(listed[0].workspace_id, "local");
  EXPECT_EQ(listed[0].host_id, "codex");
  EXPECT_EQ(listed[0].generation, 1);
  // The members were sent with request_key first; the desktop sees the canonical encoding, with
  // the names in sorted order.
  EXPECT_EQ(listed[0].request,
            R"({"id":"docs","operation":"remove","request_key":"key-0001","revision":2})");

  const canonical::Value answer = *canonical::Decode(R"({"status":"declined","reason":"no"})");
  ASSERT_TRUE(bridge_->Respond(ctx, listed[0].request_id, answer));
  // A second answer is a conflict even though it equals the first, and whether or not the first
  // has been relayed yet.
  auto twice = bridge_->Respond(ctx, listed[0].request_id, answer);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "MCP response conflict");
  a.join();
  b.join();
  ASSERT_TRUE(first && *first) << first->error().Message();
  // The content is unchanged but the encoding is canonical, so "reason" now stands before
  // "status".
  EXPECT_EQ(*canonical::Encode(**first), R"({"reason":"no","status":"declined"})");
  ASSERT_TRUE(retry && *retry);
  EXPECT_EQ(*canonical::Encode(**retry), *canonical::Encode(**first));
  // A retry after the relay gets the same answer at once; nothing new is proposed.
  auto later =
      (*client)->ConfigureMCP(ctx, SessionScope("sess-1"), canonical::Object(args.AsObject()));
  ASSERT_TRUE(later);
  EXPECT_EQ(*canonical::Encode(*later), *canonical::Encode(**first));
  EXPECT_TRUE(bridge_->Pending(ctx).empty());

  // A list has no key: two posts are two proposals.
  std::thread l1([&] { (void)(*client)->ListMCPServers(ctx, SessionScope("sess-1"), {}); });
  std::thread l2([&] { (void)(*client)->ListMCPServers(ctx, SessionScope("sess-1"), {}); });
  // Both posts have the same empty body and the same grant, so two listed entries prove that
  // identical lists are not merged.
  std::vector<MCPConfigRecord> lists = Listed(2);
  EXPECT_NE(lists[0].request_id, lists[1].request_id);
  for (const MCPConfigRecord& r : lists) {
    EXPECT_EQ(r.operation, "list");
    EXPECT_EQ(r.request, "{}");
    ASSERT_TRUE(bridge_->Respond(ctx, r.request_id, canonical::Value(canonical::Object{})));
  }
  l1.join();
  l2.join();
}

// Fills the table to kMCPConfigProposalCap and checks that the next proposal is turned away at
// once, while those already waiting are all still answered.
TEST_F(MCPConfigBridgeTest, SixtyFourProposalsWaitAndTheNextIsRefused) {
  std::vector<std::thread> waiting;
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<Reply> replies(64);
  for (int i = 0; i < 64; ++i) {
    waiting.emplace_back([&, i] {
      // The keys run from key-1000 to key-1063. They must differ, since equal keys with equal
      // bodies would join one proposal and the table would never fill.
      replies[i] = Post("/configure", R"({"request_key":"key-)" + std::to_string(1000 + i) +
                                          R"(","operation":"remove","id":"a","revision":1})");
    });
  }
  std::vector<MCPConfigRecord> listed = Listed(64);
  Reply full = Post("/list", "{}");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, R"({"code":"not_available"})");
  for (const MCPConfigRecord& r : listed) {
    ASSERT_TRUE(
        bridge_->Respond(platform::sync::Background(), r.request_id,
                         canonical::Value(canonical::Object{{"ok", canonical::Value(true)}})));
  }
  for (std::thread& t : waiting) t.join();
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
}

// The session's runtime moves on between the desktop's answer and its relay, and the capability
// is granted again for the new runtime: the answer to the proposal made under the old grant is
// not relayed.
TEST_F(MCPConfigBridgeTest, AnAnswerIsNotRelayedAfterTheRuntimeWasRebound) {
  auto client = MCPConfigClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const auto ctx = platform::sync::Background();
  std::optional<errors::Result<canonical::Value>> result;
  std::thread t([&] { result = (*client)->ListMCPServers(ctx, SessionScope("sess-1"), {}); });
  // Waiting for the listing also makes sure that the checks made for the post itself are over
  // before the hook is armed.
  const std::string id = Listed(1)[0].request_id;
  {
    // The check Respond makes passes; right after it the runtime is rebound.
    std::lock_guard lock(verifier_->mu);
    verifier_->after_next_grant = [&] {
      // The old generation has to be outdated before the new grant is made. With the limit at 2,
      // generation 1 fails (1 < 2) and generation 2 passes, so the same capability now stands for
      // a different grant.
      verifier_->live_generation = 2;
      EXPECT_EQ(Grant("sess-1", 2), cap_);
    };
  }
  // Succeeds because its check had decided before the hook ran. The refusal the agent sees below
  // comes from the later check at the relay.
  ASSERT_TRUE(bridge_->Respond(ctx, id, canonical::Value(canonical::Object{})));
  t.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(), "MCP configuration unavailable");
  // Under the new grant a proposal is relayed again.
  std::thread u([&] { result = (*client)->ListMCPServers(ctx, SessionScope("sess-1"), {}); });
  std::vector<MCPConfigRecord> again = Listed(1);
  // The listed generation is the new one, so this proposal was made under the replaced grant.
  EXPECT_EQ(again[0].generation, 2);
  ASSERT_TRUE(bridge_->Respond(ctx, again[0].request_id, canonical::Value(canonical::Object{})));
  u.join();
  ASSERT_TRUE(*result) << result->error().Message();
}

// While the session's runtime has moved or its grant no longer verifies, the waiting proposal is
// neither listed nor answerable; once both stand again it is both.
TEST_F(MCPConfigBridgeTest, AProposalOfAMovedOrRefusedRuntimeIsNeitherListedNorAnswered) {
  auto client = MCPConfigClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const auto ctx = platform::sync::Background();
  std::optional<errors::Result<canonical::Value>> result;
  std::thread t([&] { result = (*client)->ListMCPServers(ctx, SessionScope("sess-1"), {}); });
  const std::string id = Listed(1)[0].request_id;
  struct Case {
    std::string name;
    std::atomic<bool>* flag;
  };
  const std::vector<Case> cases = {
      {"runtime moved", &verifier_->moved},
      {"grant refused", &verifier_->refuse},
  };
  for (const Case& c : cases) {
    *c.flag = true;
    // The proposal is hidden, not dropped: the same id is used in both cases and answered after
    // the loop.
    EXPECT_TRUE(bridge_->Pending(ctx).empty()) << c.name;
    auto answered = bridge_->Respond(ctx, id, canonical::Value(canonical::Object{}));
    EXPECT_FALSE(answered) << c.name;
    if (!answered) {
      EXPECT_EQ(answered.error().Message(), "stale MCP response") << c.name;
    }
    *c.flag = false;
  }
  EXPECT_EQ(bridge_->Pending(ctx).size(), 1u);
  EXPECT_TRUE(bridge_->Respond(ctx, id, canonical::Value(canonical::Object{})));
  t.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Message();
}

TEST_F(MCPConfigBridgeTest, AnUnansweredProposalEndsUnavailableAndItsAnswerIsStale) {
  // The wait is short enough to run out within the test, yet has to leave time for the proposal to
  // be listed first.
  Start(std::chrono::milliseconds(300));
  auto client = MCPConfigClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const auto ctx = platform::sync::Background();
  std::optional<errors::Result<canonical::Value>> result;
  std::thread t([&] { result = (*client)->ListMCPServers(ctx, SessionScope("sess-1"), {}); });
  const std::string id = Listed(1)[0].request_id;
  // The join returns when the wait has run out, so the answer below is late for certain.
  t.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(), "MCP configuration unavailable");
  auto late = bridge_->Respond(ctx, id, canonical::Value(canonical::Object{}));
  ASSERT_FALSE(late);
  // Stale and not a conflict: an unanswered proposal leaves no entry behind, unlike an answered
  // one, which is kept for its retries.
  EXPECT_EQ(late.error().Message(), "stale MCP response");
  EXPECT_EQ(bridge_->ProposalCount(), 0u);
}

// Takes one rename through to its answer, then ends the turn under a second one and refuses a
// third.
TEST_F(MCPConfigBridgeTest, ARenameStandsOnlyWithinItsTurn) {
  auto turns = std::make_shared<FakeTurns>();
  bridge_->EnableSessionRename(turns);
  const auto ctx = platform::sync::Background();
  const std::string title = R"({"request_id":"ren-0001","title":"Database choice"})";
  // A title of blanks is a bad body. Its request_id can be used again right after, so the refusal
  // did not claim the id.
  EXPECT_EQ(Post("/rename", R"({"request_id":"ren-0001","title":"  "})").status, 400);
  Reply answered;
  std::thread t([&] { answered = Post("/rename", title); });
  std::vector<MCPConfigRecord> listed = Listed(1);
  EXPECT_EQ(listed[0].operation, "rename_session");
  EXPECT_EQ(listed[0].turn_key, "turn_1");
  ASSERT_TRUE(
      bridge_->Respond(ctx, listed[0].request_id, *canonical::Decode(R"({"renamed":true})")));
  t.join();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, R"({"renamed":true})");

  // The turn ends while a second rename waits: hidden from the desktop, its answer stale.
  Reply refused{-1, ""};
  // A context the test can cancel, so that the second post need not sit out the full 25 s wait.
  auto [agent, give_up] = platform::sync::WithCancel(ctx);
  std::thread u(
      [&] { refused = Post("/rename", R"({"request_id":"ren-0002","title":"Other"})", agent); });
  const std::string id = Listed(1)[0].request_id;
  // From here on neither binding nor key can be read, so the waiting rename no longer matches any
  // live turn.
  turns->ended = true;
  EXPECT_TRUE(bridge_->Pending(ctx).empty());
  auto stale = bridge_->Respond(ctx, id, *canonical::Decode(R"({"renamed":true})"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "stale MCP response");
  EXPECT_EQ(Post("/rename", R"({"request_id":"ren-0003","title":"Third"})").status, 403);
  // The agent gives up; the bridge's close ends the proposal still waiting.
  give_up();
  u.join();
  EXPECT_EQ(refused.status, 0);
  bridge_->Close();
  // Of the two renames that were proposed, the first was relayed and stays; the second was still
  // waiting and goes with the close. The third never became an entry.
  EXPECT_EQ(bridge_->ProposalCount(), 1u) << "only the relayed answer is kept for its retries";
}

// A rename's request id names a retry within the turn that proposed it: the retry there gets
// the one answer, while the same id and title in a later turn is a new proposal, shown to the
// desktop and answered anew.
TEST_F(MCPConfigBridgeTest, TheSameRenameIdInALaterTurnIsANewProposal) {
  auto turns = std::make_shared<FakeTurns>();
  bridge_->EnableSessionRename(turns);
  const auto ctx = platform::sync::Background();
  const std::string title = R"({"request_id":"ren-0001","title":"Database choice"})";
  std::set<std::string> proposed;
  for (const std::string turn : {"1", "2", "3"}) {
    SCOPED_TRACE(turn);
    turns->Set("binding-" + turn, "turn_" + turn);
    Reply answered;
    // Lets the polling below stop when the post is answered without a proposal, as would happen if
    // an answer from an earlier turn were reused; the test then fails with that reply instead of
    // polling on.
    std::atomic<bool> replied{false};
    std::thread t([&] {
      answered = Post("/rename", title);
      replied = true;
    });
    std::vector<MCPConfigRecord> listed;
    while ((listed = bridge_->Pending(ctx)).empty() && !replied) std::this_thread::yield();
    if (listed.empty()) {
      t.join();
      FAIL() << "answered without a proposal: " << answered.status << " " << answered.body;
    }
    EXPECT_EQ(listed[0].turn_key, "turn_" + turn);
    // The insert fails on an id already seen, so each turn must have made a proposal of its own
    // although the agent's request_id stayed the same.
    EXPECT_TRUE(proposed.insert(listed[0].request_id).second);
    // The turn number is part of the answer, for example {"renamed":true,"turn":2}, so an answer
    // kept from another turn would show in the comparison.
    const std::string reply = R"({"renamed":true,"turn":)" + turn + "}";
    ASSERT_TRUE(bridge_->Respond(ctx, listed[0].request_id, *canonical::Decode(reply)));
    t.join();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, reply);
    // Posted from the test thread with nobody left to answer, so it can only succeed from the kept
    // answer.
    const Reply retried = Post("/rename", title);
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(retried.body, reply);
  }
}

// Goes through the life of the grant table: the same identity granted again, bad input, a table
// full of dead grants and a table full of live ones.
TEST_F(MCPConfigBridgeTest, GrantsFollowTheLatestRuntimeAndRefuseBadInput) {
  const auto ctx = platform::sync::Background();
  EXPECT_EQ(Grant("sess-1", 2), cap_) << "one capability per session identity";
  Scope no_host = SessionScope("sess-1");
  no_host.host_id.clear();
  struct Case {
    std::string name, authority;
    int64_t generation;
    std::string lease;
    Scope scope;
  };
  for (const Case& c : {Case{"short authority", std::string(63, 'a'), 1, "l", SessionScope("s")},
                        Case{"generation 0", std::string(64, 'a'), 0, "l", SessionScope("s")},
                        Case{"no lease", std::string(64, 'a'), 1, "", SessionScope("s")},
                        Case{"no host", std::string(64, 'a'), 1, "l", no_host}}) {
    auto g = bridge_->GrantStable(ctx, c.authority, c.generation, c.lease, c.scope);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Message(), "invalid MCP config grant") << c.name;
  }
  verifier_->refuse = true;
  auto refused = bridge_->GrantStable(ctx, std::string(64, 'a'), 1, "l", SessionScope("s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid MCP config grant");
  verifier_->refuse = false;
  // 300 sessions, each ending before the next: a full table forgets the grants that no longer
  // verify, so every one of them gets its capability.
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(Grant("ended-" + std::to_string(i)).empty()) << i;
    // Ends session i just after its grant: once the limit is 1, "ended-0" no longer verifies,
    // while "ended-1" will.
    verifier_->live_from = i + 1;
  }
  EXPECT_LE(bridge_->GrantCount(), kMCPConfigGrantCap);
  // Still full after the pruning: the capacity refusal.
  errors::Result<std::string> full;
  // The assignment inside the condition stops the loop at the first refusal and leaves it in full.
  // With a cap of 256 the loop makes up to 257 attempts, enough for even an empty table to refuse
  // one.
  for (int i = 0; i <= static_cast<int>(kMCPConfigGrantCap) &&
                  (full = bridge_->GrantStable(ctx, std::string(64, 'b'), 1, "l",
                                               SessionScope("live-" + std::to_string(i))));
       ++i) {
  }
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "MCP config capacity");
  // An identity already in the table is granted again even when the table is full, since it takes
  // no new place.
  EXPECT_EQ(Grant("sess-1", 3), cap_);
}

// A proposal's body over the bound is refused before anything is proposed.
TEST_F(MCPConfigBridgeTest, AProposalOverTheBodyBoundIsRefused) {
  std::string body = R"({"request_key":"key-0001","operation":"remove","id":")";
  // The padding leaves room for the two closing characters, so the total comes to exactly 262145,
  // one byte over the bound, and the body is still valid JSON.
  body += std::string(kMCPConfigBodyBound + 1 - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMCPConfigBodyBound + 1);
  EXPECT_EQ(Post("/configure", body).status, 400);
  EXPECT_EQ(bridge_->ProposalCount(), 0u);
  // Chunked, the bound cuts the body after an object and blanks that would decode alone.
  const testutil::TempDir files;
  const std::string file = files.Join("chunked-body");
  {
    std::ofstream out(file, std::ios::binary);
    // 262146 bytes in all. Cut at 262144 they would read as "{}" followed by blanks, a perfectly
    // good list request, so the reader has to notice the excess instead of decoding what fits.
    // Chunked encoding announces no length to check beforehand.
    out << "{}" << std::string(kMCPConfigBodyBound, ' ');
  }
  Reply chunked = Curl("POST", "/list",
                       {"-H", "Authorization: Bearer " + cap_, "-H", "Transfer-Encoding: chunked",
                        "--data-binary", "@" + file});
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, R"({"code":"not_available"})");
  EXPECT_EQ(bridge_->ProposalCount(), 0u);
  ::unlink(file.c_str());
}

// The desktop's answer over the body bound is refused and leaves the proposal waiting for one
// within it.
TEST_F(MCPConfigBridgeTest, AnAnswerOverTheBodyBoundIsRefused) {
  const auto ctx = platform::sync::Background();
  Reply answered;
  std::thread t([&] { answered = Post("/list", "{}"); });
  const std::string id = Listed(1)[0].request_id;
  // The bound applies to the encoded answer: 262144 letters plus the two quotes make 262146 bytes.
  auto big = bridge_->Respond(ctx, id, canonical::Value(std::string(kMCPConfigBodyBound, 'a')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "invalid MCP response");
  // The refused answer did not count as the one answer allowed, so a second one is accepted.
  ASSERT_TRUE(bridge_->Respond(ctx, id, canonical::Value(canonical::Object{})));
  t.join();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "{}");
}

// A rename stands only for the turn it was proposed in: a turn with no binding or key, or whose
// binding no longer verifies, proposes nothing; a binding or key that changes after the proposal
// hides it from the desktop, refuses the desktop's answer and, after the answer, its relay.
TEST_F(MCPConfigBridgeTest, ARenameOfAnotherTurnIsNeitherProposedNorRelayed) {
  auto turns = std::make_shared<FakeTurns>();
  bridge_->EnableSessionRename(turns);
  const auto ctx = platform::sync::Background();
  int n = 0;
  // Gives a fresh id on each call, starting with ren-1001, so that no post is served from an
  // answer kept for an earlier one.
  auto title = [&] {
    return R"({"request_id":"ren-)" + std::to_string(1000 + ++n) + R"(","title":"A title"})";
  };
  struct Refused {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Refused> refused = {
      {"an empty binding", [&] { turns->Set("", "turn_1"); }},
      {"an empty key", [&] { turns->Set("binding-1", ""); }},
      {"a binding that does not verify", [&] { turns->unbound = true; }},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    c.change();
    Reply r = Post("/rename", title());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(bridge_->ProposalCount(), 0u);
    // Puts the turn back for the next case, so that each case fails for its own reason only.
    turns->Set("binding-1", "turn_1");
    turns->unbound = false;
  }

  struct Moved {
    std::string name, binding, key;
  };
  // Each case changes one half and keeps the other, which shows that binding and key are both
  // compared.
  for (const Moved& c : {Moved{"another binding", "binding-2", "turn_1"},
                         Moved{"another key", "binding-1", "turn_2"}}) {
    SCOPED_TRACE(c.name);
    Reply answered;
    std::thread t([&] { answered = Post("/rename", title()); });
    const std::string id = Listed(1)[0].request_id;
    turns->Set(c.binding, c.key);
    EXPECT_TRUE(bridge_->Pending(ctx).empty());
    auto stale = bridge_->Respond(ctx, id, *canonical::Decode(R"({"renamed":true})"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().Message(), "stale MCP response");
    // The turn is back as it was: the proposal stands again and is answered.
    turns->Set("binding-1", "turn_1");
    ASSERT_EQ(bridge_->Pending(ctx).size(), 1u);
    ASSERT_TRUE(bridge_->Respond(ctx, id, *canonical::Decode(R"({"renamed":true})")));
    t.join();
    EXPECT_EQ(answered.status, 200);

    // Answered under the turn, which changes before the answer is relayed.
    std::thread u([&] { answered = Post("/rename", title()); });
    const std::string next = Listed(1)[0].request_id;
    {
      // The grant check of Respond passes; the one of the relay is followed by the change.
      std::lock_guard lock(verifier_->mu);
      // Counts two grant checks: Respond's own uses up the first hook, which arms the second, and
      // the relay's check then runs that one. The turn thus changes after the relay's grant check
      // has passed, and the 403 below requires the turn to be looked at after it.
      verifier_->after_next_grant = [&] {
        std::lock_guard again(verifier_->mu);
        verifier_->after_next_grant = [&] { turns->Set(c.binding, c.key); };
      };
    }
    ASSERT_TRUE(bridge_->Respond(ctx, next, *canonical::Decode(R"({"renamed":true})")));
    u.join();
    EXPECT_EQ(answered.status, 403);
    EXPECT_EQ(answered.body, R"({"code":"not_available"})");
    turns->Set("binding-1", "turn_1");
  }
}

// The desktop's answer after the proposal's wait has ended (by the bridge's clock) is stale,
// even while the agent's request is still open.
TEST_F(MCPConfigBridgeTest, AnAnswerAfterTheWaitIsStaleWhileTheAgentStillWaits) {
  // The bridge gets a pointer to this clock, not a copy, so Advance moves the time it sees while a
  // request is open.
  platform::time::FixedClock clock(
      platform::time::Instant::FromUnixNanos(1'700'000'000'000'000'000));
  MCPConfigOptions o;
  o.clock = &clock;
  // Measured on the fixed clock, which stands still until advanced, while the agent's request
  // lives in real time; that lets the proposal expire with its request still open.
  o.wait = std::chrono::seconds(60);
  auto b = MCPConfigBridge::New(verifier_, o);
  ASSERT_TRUE(b);
  bridge_ = std::move(*b);
  cap_ = Grant("sess-1");
  const auto ctx = platform::sync::Background();
  Reply waited{-1, ""};
  auto [agent, give_up] = platform::sync::WithCancel(ctx);
  std::thread t([&] { waited = Post("/list", "{}", agent); });
  const std::string id = Listed(1)[0].request_id;
  // 61 s, passed as 61,000,000,000 ns, is one second beyond the wait.
  clock.Advance(std::chrono::nanoseconds(std::chrono::seconds(61)).count());
  EXPECT_TRUE(bridge_->Pending(ctx).empty());
  auto late = bridge_->Respond(ctx, id, canonical::Value(canonical::Object{}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "stale MCP response");
  give_up();
  t.join();
  // The change from -1 to 0 shows that the post ended through the cancel and that no reply reached
  // the agent.
  EXPECT_EQ(waited.status, 0);
  bridge_->Close();
}

}  // namespace
}  // namespace darovidiz::mcpbridge
