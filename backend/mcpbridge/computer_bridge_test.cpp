#include "mcpbridge/computer_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "mcpserver/computer_metadata.h"
#include "platform/crypto/crypto.h"
#include "platform/image/image.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpbridge {
namespace {

namespace oracle = platform::oracle;
using platform::time::Instant;

// A fake computer verifier: each session runs the turn named in turns at the generation in
// generations (1 unless set); sessions in revoked fail every check, routes in denied are not
// granted.
class FakeComputerVerifier : public ComputerVerifier {
 public:
  errors::Result<std::string> ComputerTurnBinding(const CallContext&, const Scope& scope,
                                                  int64_t generation, std::string_view lease,
                                                  std::string_view route) override {
    std::lock_guard lock(mu);
    auto it = turns.find(scope.session_id);
    if (it == turns.end() || !CurrentLocked(scope, generation)) {
      return errors::Fail("fake: no live turn");
    }
    if (empty_binding) return std::string();
    return it->second + "/" + std::string(lease) + "/" + std::string(route);
  }
  errors::Status VerifyComputerBinding(const CallContext&, const Scope& scope, int64_t generation,
                                       std::string_view) override {
    std::lock_guard lock(mu);
    if (!CurrentLocked(scope, generation)) return errors::Fail("fake: runtime_lease_expired");
    return {};
  }
  errors::Status VerifyComputerGrant(const CallContext&, const Scope& scope, int64_t generation,
                                     std::string_view, std::string_view route) override {
    std::lock_guard lock(mu);
    if (!CurrentLocked(scope, generation) || denied.contains(std::string(route))) {
      return errors::Fail("fake: route not granted");
    }
    return {};
  }
  bool CurrentLocked(const Scope& scope, int64_t generation) {
    auto g = generations.find(scope.session_id);
    return !revoked.contains(scope.session_id) &&
           generation == (g == generations.end() ? 1 : g->second);
  }
  void Set(const std::string& session, std::string turn, int64_t generation = 1) {
    std::lock_guard lock(mu);
    turns[session] = std::move(turn);
    generations[session] = generation;
  }
  void Revoke(const std::string& session) {
    std::lock_guard lock(mu);
    revoked.insert(session);
  }
  std::mutex mu;
  std::map<std::string, std::string> turns;
  std::map<std::string, int64_t> generations;
  std::set<std::string> revoked, denied;
  bool empty_binding = false;  // every live turn's binding is the empty text
};

Scope SessionScope(std::string session) {
  Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.session_id = std::move(session);
  s.host_id = "codex";
  return s;
}

struct Reply {
  int status = 0;
  std::string body;
  std::string Field(std::string_view name) const {
    auto v = canonical::DecodeLenient(body);
    if (!v || !v->IsObject()) return "";
    const auto* f = v->AsObject().Find(name);
    return f && f->IsString() ? std::string(f->AsString()) : "";
  }
};

std::string Observe(const std::string& id, const std::string& route = "playwright",
                    const std::string& app = "") {
  std::string out = R"({"kind":"observe","route":")" + route + R"(","request_id":")" + id + "\"";
  if (!app.empty()) out += R"(,"app":")" + app + "\"";
  return out + "}";
}
std::string Act(const std::string& id, const std::string& token,
                const std::string& tool = "browser_click",
                const std::string& args = R"({"ref":"e1"})",
                const std::string& route = "playwright") {
  return R"({"kind":"action","route":")" + route + R"(","request_id":")" + id + R"(","tool":")" +
         tool + R"(","observation_token":")" + token + R"(","arguments":)" + args + "}";
}

ComputerContentBlock PNG(uint32_t w = 4, uint32_t h = 3) {
  auto png = platform::image::EncodePNG(w, h, std::string(size_t{w} * h * 3, '\x40'));
  return {"image", "", "image/png", platform::crypto::Base64Encode(*png)};
}

const std::string kApp = "ocu1:" + std::string(64, 'b');
const std::string kLaunch = "oculaunch1:" + std::string(64, 'c');

class ComputerBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier_ = std::make_shared<FakeComputerVerifier>();
    verifier_->Set("sess-1", "t1");
    auto b = ComputerBridge::New(verifier_, {.clock = &clock_});
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    cap_ = Grant("sess-1");
  }
  std::string Grant(const std::string& session, std::string lease = "lease-1",
                    int64_t generation = 1) {
    auto c =
        bridge_->GrantStable(ctx_, std::string(64, 'a'), generation, lease, SessionScope(session));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : "";
  }
  Reply Curl(const std::vector<std::string>& headers, const std::string& body,
             const std::string& path = "/execute") {
    std::vector<std::string> argv = {
        "curl",          "-s", "--max-time", "20", "-X", "POST", "-w", "\n%{http_code}",
        "--data-binary", body};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back(bridge_->URL() + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out);
    if (!out) return {};
    const size_t nl = out->rfind('\n');
    return Reply{std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
  }
  Reply Post(const std::string& body, const std::string& cap = "") {
    return Curl({"Authorization: Bearer " + (cap.empty() ? cap_ : cap)}, body);
  }
  // In this process, for the long runs.
  Reply PostInProcess(const std::string& body, const std::string& cap = "") {
    auto frame = ClientFrame::Parse(bridge_->URL(), cap.empty() ? cap_ : cap);
    EXPECT_TRUE(frame);
    auto res = frame->Send(ctx_, "POST", "/execute", body, kComputerRecordBound);
    EXPECT_TRUE(res);
    if (!res) return {};
    return Reply{res->status, res->body};
  }
  ComputerRequestRecord Claim(const std::string& id) {
    auto c = bridge_->Claim(ctx_, id);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : ComputerRequestRecord{};
  }
  errors::Result<ComputerRequestRecord> Ack(const std::string& id, const std::string& token,
                                            std::string status,
                                            std::vector<ComputerContentBlock> content = {PNG()},
                                            std::string app = "") {
    ComputerAckRecord a;
    a.app = std::move(app);
    a.claim_token = token;
    a.status = std::move(status);
    a.content = std::move(content);
    return bridge_->Ack(ctx_, id, a);
  }
  // A "playwright" observation posted, claimed and completed: its observation token.
  std::string Observed(const std::string& id, const std::string& cap = "") {
    const Reply r = Post(Observe(id), cap);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string rid = r.Field("request_id");
    const ComputerRequestRecord c = Claim(rid);
    auto done = Ack(rid, c.claim_token, "completed");
    EXPECT_TRUE(done) << (done ? "" : done.error().Message());
    return done ? done->observation_token : "";
  }
  static std::string Message(const errors::Status& s) { return s ? "" : s.error().Message(); }
  template <class T>
  static std::string Message(const errors::Result<T>& r) {
    return r ? "" : r.error().Message();
  }

  CallContext ctx_ = platform::sync::Background();
  platform::time::FixedClock clock_{Instant::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<FakeComputerVerifier> verifier_;
  std::unique_ptr<ComputerBridge> bridge_;
  std::string cap_;
};

TEST_F(ComputerBridgeTest, ExecuteRefusalsStoreNothing) {
  const std::string body = Observe("req-0001");
  const std::string bearer = "Authorization: Bearer " + cap_;
  const std::string port = bridge_->URL().substr(bridge_->URL().rfind(':') + 1);
  verifier_->Set("sess-2", "t1");
  const std::string other = Grant("sess-2");
  verifier_->Revoke("sess-2");
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body, path;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"Host by name",
       {bearer, "Host: localhost:" + port},
       body,
       "/execute",
       404,
       "404 page not found"},
      {"Origin", {bearer, "Origin: http://x"}, body, "/execute", 404, "404 page not found"},
      {"Referer", {bearer, "Referer: http://x/"}, body, "/execute", 404, "404 page not found"},
      {"Sec-Fetch", {bearer, "Sec-Fetch-Mode: cors"}, body, "/execute", 404, "404 page not found"},
      {"bare question mark", {bearer}, body, "/execute?", 404, "404 page not found"},
      {"other route", {bearer}, body, "/open", 404, "404 page not found"},
      {"no bearer", {}, body, "/execute", 403, "Forbidden"},
      {"63 characters",
       {"Authorization: Bearer " + cap_.substr(1)},
       body,
       "/execute",
       403,
       "Forbidden"},
      {"two values", {bearer, bearer}, body, "/execute", 403, "Forbidden"},
      {"never granted",
       {"Authorization: Bearer " + std::string(64, 'f')},
       body,
       "/execute",
       403,
       "Forbidden"},
      {"grant no longer verifies",
       {"Authorization: Bearer " + other},
       body,
       "/execute",
       403,
       "Forbidden"},
      {"malformed body under an unknown capability",
       {"Authorization: Bearer " + std::string(64, 'f')},
       "[]",
       "/execute",
       400,
       "Invalid request"},
      {"not an object", {bearer}, "[]", "/execute", 400, "Invalid request"},
      {"tool on an observation",
       {bearer},
       R"({"kind":"observe","route":"playwright","request_id":"req-0001","tool":"x"})",
       "/execute",
       400,
       "Invalid request"},
      {"app on playwright",
       {bearer},
       Observe("req-0001", "playwright", "Notes"),
       "/execute",
       400,
       "Invalid request"},
      {"short request id", {bearer}, Observe("req1"), "/execute", 400, "Invalid request"},
      {"Click on playwright",
       {bearer},
       Act("req-0002", std::string(64, 'd'), "Click", "{}"),
       "/execute",
       400,
       "Invalid request"},
      {"launch_app with an app target",
       {bearer},
       Act("req-0002", std::string(64, 'd'), "launch_app", R"({"app":")" + kApp + "\"}",
           "open-computer-use"),
       "/execute",
       400,
       "Invalid request"},
      {"action without an observation",
       {bearer},
       Act("req-0003", std::string(64, 'd')),
       "/execute",
       409,
       "Fresh observation required"},
  };
  for (const Case& c : cases) {
    const Reply r = Curl(c.headers, c.body, c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.name;
  }
  EXPECT_EQ(bridge_->EntryCount(), 0u);
  verifier_->denied.insert("playwright");
  EXPECT_EQ(Post(body).status, 403);
  verifier_->denied.clear();
  EXPECT_EQ(bridge_->EntryCount(), 0u);

  // The grant and its route still verify, but the session's turn binding is refused or empty.
  struct TurnCase {
    std::string name;
    bool live_turn, empty_binding;
  };
  const std::vector<TurnCase> turn_cases = {
      {"no live turn", false, false},
      {"empty turn binding", true, true},
  };
  for (const TurnCase& c : turn_cases) {
    {
      std::lock_guard lock(verifier_->mu);
      if (!c.live_turn) verifier_->turns.erase("sess-1");
      verifier_->empty_binding = c.empty_binding;
    }
    const Reply r = Post(body);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "Forbidden\n") << c.name;
    EXPECT_EQ(bridge_->EntryCount(), 0u) << c.name;
    verifier_->Set("sess-1", "t1");
    verifier_->empty_binding = false;
  }
  // The same request is taken once the turn runs again.
  EXPECT_EQ(Post(body).status, 200);
}

TEST_F(ComputerBridgeTest, RepostsJoinTheRequestAndConflictsAreRefused) {
  const Reply first = Post(Observe("req-0001"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Field("status"), "queued");
  EXPECT_EQ(first.Field("tool"), "browser_snapshot");
  EXPECT_EQ(first.Field("session_id"), "sess-1");
  EXPECT_EQ(first.Field("host_id"), "codex");
  // Member order does not matter: the fingerprint is canonical.
  const Reply again = Post(R"({"request_id":"req-0001","route":"playwright","kind":"observe"})");
  EXPECT_EQ(again.body, first.body);
  const std::string id = first.Field("request_id");
  const ComputerRequestRecord claimed = Claim(id);
  const Reply later = Post(Observe("req-0001"));
  EXPECT_EQ(later.Field("status"), "claimed");
  // The agent's own re-post sees its claim; the desktop's list never does.
  EXPECT_EQ(later.Field("claim_token"), claimed.claim_token);
  EXPECT_EQ(Post(Observe("req-0001", "windows-mcp")).status, 409);
  verifier_->Set("sess-1", "t2");
  const Reply moved = Post(Observe("req-0001"));
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.body, "Conflicting request\n");
  EXPECT_EQ(bridge_->EntryCount(), 1u);
}

TEST_F(ComputerBridgeTest, AnActionCitesAFreshObservationAndConsumesEveryObservation) {
  const std::string token = Observed("obs-0001");
  ASSERT_EQ(token.size(), 64u);
  const std::string second = Observed("obs-0002");
  const Reply a = Post(Act("act-0001", token));
  ASSERT_EQ(a.status, 200) << a.body;
  const Reply b = Post(Act("act-0002", second, "browser_type", R"({"text":"hi"})"));
  ASSERT_EQ(b.status, 200) << b.body;
  auto pending = bridge_->Pending(ctx_);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].request_id, a.Field("request_id"));
  EXPECT_EQ(pending[0].observation_request_id.size(), 64u);
  EXPECT_NE(pending[0].observation_request_id, pending[1].observation_request_id);
  const ComputerRequestRecord claimed = Claim(pending[0].request_id);
  auto done =
      Ack(claimed.request_id, claimed.claim_token, "completed", {{"text", "clicked", "", ""}});
  ASSERT_TRUE(done) << Message(done);
  EXPECT_EQ(done->observation_token, token);  // an action keeps the observation it cited
  // Claiming the first consumed the second action's observation too.
  EXPECT_EQ(Message(bridge_->Claim(ctx_, b.Field("request_id"))), "stale observation");
  EXPECT_TRUE(bridge_->Pending(ctx_).empty());
  EXPECT_EQ(Post(Act("act-0002", second, "browser_type", R"({"text":"hi"})")).Field("status"),
            "failed");
  EXPECT_EQ(Post(Act("act-0003", token)).status, 409);
}

TEST_F(ComputerBridgeTest, ObservationAgeThirtyAndThirtyOneSeconds) {
  struct Case {
    int64_t post_after, list_after;
    int post_status;
    size_t listed;
  };
  const std::vector<Case> cases = {{30, 30, 200, 1}, {31, 31, 409, 0}, {20, 31, 200, 0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string token = Observed("obs-000" + std::to_string(++n));
    clock_.Advance(c.post_after * 1'000'000'000);
    const Reply r = Post(Act("act-000" + std::to_string(n), token));
    EXPECT_EQ(r.status, c.post_status) << c.post_after << ": " << r.body;
    clock_.Advance((c.list_after - c.post_after) * 1'000'000'000);
    EXPECT_EQ(bridge_->Pending(ctx_).size(), c.listed) << c.post_after << "/" << c.list_after;
    if (c.post_status == 200 && c.listed == 0) {
      EXPECT_EQ(Post(Act("act-000" + std::to_string(n), token)).Field("status"), "failed");
    }
    for (auto& p : bridge_->Pending(ctx_)) {
      auto claimed = Claim(p.request_id);
      ASSERT_TRUE(Ack(p.request_id, claimed.claim_token, "failed", {}));
    }
  }
}

TEST_F(ComputerBridgeTest, OneClaimHoldsTheComputerUntilSettledOrQuiesced) {
  verifier_->Set("sess-2", "t9");
  const std::string other = Grant("sess-2");
  const std::string a = Post(Observe("obs-0001")).Field("request_id");
  const std::string b = Post(Observe("obs-0002"), other).Field("request_id");
  const ComputerRequestRecord claimed = Claim(a);
  EXPECT_EQ(Claim(a).claim_token, claimed.claim_token);  // a repeated claim is the same one
  // One screen, one claimant: another session's request waits as well.
  EXPECT_EQ(Message(bridge_->Claim(ctx_, b)), "stale or busy computer request");
  auto unknown = Ack(a, claimed.claim_token, "unknown", {});
  ASSERT_TRUE(unknown) << Message(unknown);
  EXPECT_EQ(unknown->status, "unknown");
  EXPECT_EQ(Message(bridge_->Claim(ctx_, b)), "stale or busy computer request");
  EXPECT_EQ(Message(bridge_->Quiesce(ctx_, a, "")), "stale computer claim");
  EXPECT_EQ(Message(bridge_->Quiesce(ctx_, a, std::string(64, '0'))), "stale computer claim");
  EXPECT_EQ(Message(bridge_->Validate(ctx_, a, claimed.claim_token)), "stale computer scope");
  auto released = bridge_->Quiesce(ctx_, a, claimed.claim_token);
  ASSERT_TRUE(released) << Message(released);
  EXPECT_EQ(released->status, "unknown");
  const ComputerRequestRecord next = Claim(b);
  EXPECT_EQ(next.status, "claimed");
  EXPECT_TRUE(bridge_->Validate(ctx_, b, next.claim_token));
  EXPECT_EQ(Message(Ack(a, claimed.claim_token, "completed")), "stale claim");
  EXPECT_EQ(Message(Ack(b, next.claim_token, "done")), "invalid status");
  EXPECT_EQ(Message(Ack(b, claimed.claim_token, "completed")), "stale claim");
  EXPECT_EQ(Message(Ack(b, next.claim_token, "completed", {})),
            "computer observation requires a validated image");
  EXPECT_EQ(Message(Ack(b, next.claim_token, "completed", {{"video", "", "", ""}})),
            "invalid content");
  ComputerContentBlock mislabelled = PNG();
  mislabelled.mime_type = "image/jpeg";
  EXPECT_EQ(Message(Ack(b, next.claim_token, "completed", {mislabelled})), "invalid image");
  // None of the refusals changed the claim.
  EXPECT_TRUE(bridge_->Validate(ctx_, b, next.claim_token));
  EXPECT_TRUE(Ack(b, next.claim_token, "completed"));
}

TEST_F(ComputerBridgeTest, AScopeThatMovesOnIsNeitherListedNorClaimable) {
  const std::string a = Post(Observe("obs-0001")).Field("request_id");
  const std::string b = Post(Observe("obs-0002")).Field("request_id");
  const ComputerRequestRecord claimed = Claim(a);
  verifier_->Set("sess-1", "t1", 2);  // a new runtime generation
  auto recovered = bridge_->Recover(ctx_, a);
  ASSERT_TRUE(recovered) << Message(recovered);
  EXPECT_EQ(recovered->status, "unknown");
  EXPECT_EQ(recovered->claim_token, claimed.claim_token);
  EXPECT_EQ(Message(bridge_->Validate(ctx_, a, claimed.claim_token)), "stale computer scope");
  EXPECT_EQ(Message(bridge_->Recover(ctx_, b)), "computer claim unavailable");
  EXPECT_TRUE(bridge_->Pending(ctx_).empty());
  EXPECT_EQ(Message(Ack(a, claimed.claim_token, "completed")), "stale computer scope");
  EXPECT_EQ(bridge_->Recover(ctx_, a)->status, "unknown");
  // The stale request still holds the screen until it is released.
  verifier_->Set("sess-1", "t1", 1);
  EXPECT_EQ(Message(bridge_->Claim(ctx_, b)), "stale or busy computer request");
  ASSERT_TRUE(bridge_->Quiesce(ctx_, a, claimed.claim_token));
  EXPECT_EQ(Claim(b).status, "claimed");
}

TEST_F(ComputerBridgeTest, PendingListsSixtyFourOldestFirstWithoutClaimTokens) {
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    const Reply r = PostInProcess(Observe("obs-" + std::to_string(1000 + i)));
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.Field("request_id"));
  }
  auto pending = bridge_->Pending(ctx_);
  ASSERT_EQ(pending.size(), 64u);
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].request_id, ids[i]);
    EXPECT_TRUE(pending[i].claim_token.empty());
  }
  Claim(ids[0]);
  pending = bridge_->Pending(ctx_);
  EXPECT_EQ(pending.front().request_id, ids[1]);
}

TEST_F(ComputerBridgeTest, OpenComputerUseAppTargets) {
  auto observe = [&](const std::string& id, const std::string& app, const std::string& target) {
    const Reply r = Post(Observe(id, "open-computer-use", app));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Field("tool"), app.empty() ? "list_apps" : "get_app_state");
    const std::string rid = r.Field("request_id");
    const ComputerRequestRecord c = Claim(rid);
    if (!app.empty()) {
      EXPECT_EQ(Message(Ack(rid, c.claim_token, "completed", {PNG()}, "Notes")),
                "invalid canonical computer app target");
      EXPECT_EQ(Message(Ack(rid, c.claim_token, "completed", {}, target)),
                "computer observation requires a validated image");
    } else {
      EXPECT_EQ(Message(Ack(rid, c.claim_token, "completed", {}, kApp)),
                "invalid canonical computer app target");
    }
    auto done = Ack(rid, c.claim_token, "completed",
                    app.empty() ? std::vector<ComputerContentBlock>{} : std::vector{PNG()}, target);
    EXPECT_TRUE(done) << Message(done);
    if (done && !app.empty()) {
      EXPECT_EQ(done->app, target);
    }
    return done ? done->observation_token : "";
  };
  const std::string list = observe("obs-0001", "", "");
  const std::string launch_args = R"({"app":")" + kLaunch + "\"}";
  const std::string click_args = R"({"app":")" + kApp + R"(","x":1})";
  // A launch needs the list's observation; any other operation the app's own.
  EXPECT_EQ(Post(Act("act-0001", list, "click", click_args, "open-computer-use")).status, 409);
  const Reply launch = Post(Act("act-0002", list, "launch_app", launch_args, "open-computer-use"));
  ASSERT_EQ(launch.status, 200) << launch.body;
  EXPECT_EQ(launch.Field("app"), kLaunch);
  const std::string app = observe("obs-0002", "Notes", kApp);
  EXPECT_EQ(Post(Act("act-0003", app, "launch_app", launch_args, "open-computer-use")).status, 409);
  const std::string other = R"({"app":"ocu1:)" + std::string(64, 'e') + "\"}";
  EXPECT_EQ(Post(Act("act-0004", app, "click", other, "open-computer-use")).status, 409);
  EXPECT_EQ(Post(Act("act-0005", app, "click", click_args, "open-computer-use")).status, 200);
}

TEST_F(ComputerBridgeTest, GrantsAreStablePerGenerationAndLeaseAndPruneWhenFull) {
  EXPECT_EQ(Grant("sess-1"), cap_);
  EXPECT_NE(Grant("sess-1", "lease-2"), cap_);
  EXPECT_EQ(Message(bridge_->GrantStable(ctx_, std::string(63, 'a'), 1, "lease-1",
                                         SessionScope("sess-1"))),
            "invalid computer grant");
  EXPECT_EQ(Message(bridge_->GrantStable(ctx_, std::string(64, 'a'), 0, "lease-1",
                                         SessionScope("sess-1"))),
            "invalid computer grant");
  Scope no_host = SessionScope("sess-1");
  no_host.host_id.clear();
  EXPECT_EQ(Message(bridge_->GrantStable(ctx_, std::string(64, 'a'), 1, "lease-1", no_host)),
            "invalid computer grant");
  EXPECT_EQ(Message(bridge_->GrantStable(ctx_, std::string(64, 'a'), 2, "lease-1",
                                         SessionScope("sess-1"))),
            "fake: runtime_lease_expired");
  for (int i = 0; bridge_->GrantCount() < kComputerGrantCap; ++i) {
    verifier_->Set("s-" + std::to_string(i), "t");
    Grant("s-" + std::to_string(i));
  }
  verifier_->Set("s-new", "t");
  EXPECT_EQ(Message(bridge_->GrantStable(ctx_, std::string(64, 'a'), 1, "lease-1",
                                         SessionScope("s-new"))),
            "computer capacity");
  // Grants that no longer verify make room; the live one is kept.
  verifier_->Revoke("s-0");
  verifier_->Revoke("s-1");
  EXPECT_FALSE(Grant("s-new").empty());
  EXPECT_EQ(bridge_->GrantCount(), kComputerGrantCap - 1);
  EXPECT_EQ(Post(Observe("obs-0001")).status, 200);
}

TEST_F(ComputerBridgeTest, SettledRequestsAndObservationsAreForgotten) {
  for (int i = 0; i < 50; ++i) Observed("obs-" + std::to_string(1000 + i));
  EXPECT_EQ(bridge_->EntryCount(), 50u);
  EXPECT_GT(bridge_->RetainedBytes(), 0u);
  clock_.Advance(int64_t{31} * 1'000'000'000);
  bridge_->Pending(ctx_);
  EXPECT_EQ(bridge_->ObservationCount(), 0u);
  clock_.Advance(int64_t{300} * 1'000'000'000);
  bridge_->Pending(ctx_);
  EXPECT_EQ(bridge_->EntryCount(), 0u);
  EXPECT_EQ(bridge_->RetainedBytes(), 0u);
}

TEST_F(ComputerBridgeTest, FiveThousandRequestsLeaveRoomWhenTheirSessionsMoveOn) {
  for (int i = 0; i < 5000; ++i) {
    if (i % 1000 == 0) verifier_->Set("sess-1", "t" + std::to_string(i));
    const Reply r = PostInProcess(Observe("req-" + std::to_string(10000 + i)));
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  EXPECT_LE(bridge_->EntryCount(), kComputerEntryCap);
}

// Requests of a live turn stay: once they fill the table, the next is refused 503 until their
// session moves on.
TEST_F(ComputerBridgeTest, RequestsOfALiveTurnFillTheTableAndRefuseMore) {
  verifier_->Set("sess-1", "t-live");
  for (size_t i = 0; i < kComputerEntryCap; ++i) {
    const Reply r = PostInProcess(Observe("req-" + std::to_string(10000 + i)));
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  ASSERT_EQ(bridge_->EntryCount(), kComputerEntryCap);
  const Reply full = PostInProcess(Observe("req-99999"));
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.body, "Computer capacity reached\n");
  EXPECT_EQ(bridge_->EntryCount(), kComputerEntryCap);
  verifier_->Set("sess-1", "t-next");
  EXPECT_EQ(PostInProcess(Observe("req-99999")).status, 200);
  EXPECT_LE(bridge_->EntryCount(), kComputerEntryCap);
}

TEST_F(ComputerBridgeTest, TheClientPostsUntilTheDesktopSettles) {
  auto client = ComputerClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client) << Message(client);
  canonical::Object args(canonical::Decode(Observe("obs-0001"))->AsObject());
  errors::Result<canonical::Value> reply = errors::Fail("not run");
  std::thread agent(
      [&] { reply = (*client)->ExecuteComputer(ctx_, SessionScope("sess-1"), args); });
  std::vector<ComputerRequestRecord> pending;
  while ((pending = bridge_->Pending(ctx_)).empty()) std::this_thread::yield();
  const ComputerRequestRecord c = Claim(pending[0].request_id);
  ASSERT_TRUE(Ack(c.request_id, c.claim_token, "completed"));
  agent.join();
  ASSERT_TRUE(reply) << Message(reply);
  const canonical::ObjectView o = reply->AsObject();
  EXPECT_EQ(o.Find("status")->AsString(), "completed");
  EXPECT_EQ(o.Find("content")->AsArray().size(), 1u);
  EXPECT_EQ(o.Find("observation_token")->AsString().size(), 64u);

  canonical::Object bad(canonical::Decode(Observe("x"))->AsObject());
  EXPECT_EQ(Message((*client)->ExecuteComputer(ctx_, SessionScope("sess-1"), bad)),
            "invalid computer request");
  auto refused = ComputerClient::New(bridge_->URL(), std::string(64, 'f'));
  EXPECT_EQ(Message((*refused)->ExecuteComputer(ctx_, SessionScope("sess-1"), args)),
            "computer bridge unavailable");
}

}  // namespace
}  // namespace darovidiz::mcpbridge

namespace darovidiz::mcpbridge {
namespace {

// The scripted desktop of one request: waits for it to be listed, claims it and acknowledges it.
void Desktop(ComputerBridge& bridge, const ComputerAckRecord& proto,
             std::function<void(ComputerAckRecord&, const ComputerRequestRecord&)> fill) {
  const CallContext ctx = platform::sync::Background();
  std::vector<ComputerRequestRecord> pending;
  while ((pending = bridge.Pending(ctx)).empty()) std::this_thread::yield();
  auto claimed = bridge.Claim(ctx, pending[0].request_id);
  ASSERT_TRUE(claimed);
  ComputerAckRecord ack = proto;
  ack.claim_token = claimed->claim_token;
  fill(ack, *claimed);
  auto done = bridge.Ack(ctx, claimed->request_id, ack);
  ASSERT_TRUE(done) << done.error().Message();
}

TEST_F(ComputerBridgeTest, ACatalogTravelsToTheAgentAndAnErrorCitesItsSchema) {
  const std::string tools =
      R"([{"inputSchema":{"properties":{"ref":{"type":"string"}},"type":"object"},)"
      R"("name":"browser_click"}])";
  auto client = ComputerClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  auto call = [&](const std::string& body, const ComputerAckRecord& proto, auto fill) {
    canonical::Object args(canonical::Decode(body)->AsObject());
    errors::Result<canonical::Value> reply = errors::Fail("not run");
    std::thread agent(
        [&] { reply = (*client)->ExecuteComputer(ctx_, SessionScope("sess-1"), args); });
    Desktop(*bridge_, proto, fill);
    agent.join();
    EXPECT_TRUE(reply) << Message(reply);
    return reply ? *reply : canonical::Value();
  };
  ComputerAckRecord observed;
  observed.status = "completed";
  observed.content = {PNG()};
  const canonical::Value obs = call(
      Observe("obs-0001"), observed, [&](ComputerAckRecord& a, const ComputerRequestRecord& r) {
        a.operation_catalog =
            ComputerCatalogRecord{1, platform::crypto::SHA256Hex(tools), std::string(64, '7'),
                                  r.scope_token, *canonical::Decode(tools)};
      });
  ASSERT_TRUE(obs.IsObject());
  EXPECT_EQ(obs.AsObject().Find("status")->AsString(), "completed");
  const mcpserver::ToolResult result = mcpserver::ComputerToolValue(obs);
  const std::string first(result.content[0].AsObject().Find("text")->AsString());
  EXPECT_NE(first.find(R"("tools":[{"inputSchema")"), std::string::npos) << first;
  const canonical::ObjectView summary =
      result.structured.AsObject().Find("operation_catalog")->AsObject();
  EXPECT_EQ(summary.Find("tools"), nullptr);
  const canonical::ObjectView ref = summary.Find("metadata_ref")->AsObject();
  EXPECT_EQ(ref.size(), 2u);
  EXPECT_EQ(ref.Find("json_pointer")->AsString(), "/operation_catalog");
  EXPECT_TRUE(canonical::Equal(*ref.Find("content_block"), canonical::Value(0.0)));

  // The action cites the observation; its failure cites the acknowledged schema, reordered.
  const std::string token(obs.AsObject().Find("observation_token")->AsString());
  ComputerAckRecord failed;
  failed.status = "failed";
  failed.operation_error = ComputerErrorRecord{
      "computer_driver_arguments_invalid", "browser_click",
      *canonical::Decode(R"({"type":"object","properties":{"ref":{"type":"string"}}})")};
  const canonical::Value act =
      call(Act("act-0001", token), failed, [](ComputerAckRecord&, const ComputerRequestRecord&) {});
  ASSERT_TRUE(act.IsObject());
  EXPECT_EQ(act.AsObject().Find("status")->AsString(), "failed");
  EXPECT_EQ(*canonical::Encode(*act.AsObject().Find("operation_error")),
            R"({"code":"computer_driver_arguments_invalid","inputSchema":{"properties":{"ref":)"
            R"({"type":"string"}},"type":"object"},"tool":"browser_click"})");
  EXPECT_EQ(bridge_->ObservationCount(), 0u);  // claiming the action consumed it
}

}  // namespace
}  // namespace darovidiz::mcpbridge
