#include "mcpbridge/browser_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpbridge {
namespace {

namespace oracle = platform::oracle;

// A fake browser verifier: grants and deliveries accepted until told otherwise.
class FakeBrowserVerifier : public BrowserVerifier {
 public:
  errors::Status VerifyBrowserGrant(const CallContext&, const Scope& scope, int64_t,
                                    std::string_view) override {
    if (refuse_grants || revoked.contains(scope.session_id)) return errors::Fail("fake: stale");
    return {};
  }
  errors::Status VerifyBrowserDelivery(const CallContext&, const Scope&, int64_t) override {
    if (refuse_delivery) return errors::Fail("fake: moved");
    return {};
  }
  std::atomic<bool> refuse_grants{false};
  std::atomic<bool> refuse_delivery{false};
  std::set<std::string> revoked;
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
};

class BrowserBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier_ = std::make_shared<FakeBrowserVerifier>();
    auto b = BrowserBridge::New(verifier_, &clock_);
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    cap_ = Grant("sess-1");
  }
  std::string Grant(const std::string& session, std::string authority = std::string(64, 'a')) {
    auto c = bridge_->GrantStable(platform::sync::Background(), authority, 1, "lease-1",
                                  SessionScope(session));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : "";
  }
  Reply Curl(const std::string& path, const std::vector<std::string>& headers,
             const std::string& body) {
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
  Reply Open(const std::string& cap, const std::string& url, const std::string& key) {
    return Curl("/open", {"Authorization: Bearer " + cap},
                R"({"idempotency_key":")" + key + R"(","url":")" + url + R"("})");
  }
  static std::string Field(const Reply& r, std::string_view name) {
    auto v = canonical::DecodeLenient(r.body);
    if (!v || !v->IsObject()) return "";
    const auto* f = v->AsObject().Find(name);
    return f && f->IsString() ? std::string(f->AsString()) : "";
  }
  platform::time::FixedClock clock_{platform::time::Instant::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<FakeBrowserVerifier> verifier_;
  std::unique_ptr<BrowserBridge> bridge_;
  std::string cap_;
};

TEST_F(BrowserBridgeTest, FrameRefusalsComeBeforeAnyLookup) {
  const std::string body = R"({"idempotency_key":"key-0001","url":"https://example.com"})";
  const std::string bearer = "Authorization: Bearer " + cap_;
  const std::string port = bridge_->URL().substr(bridge_->URL().rfind(':') + 1);
  struct Case {
    std::string name, path;
    std::vector<std::string> headers;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"Host by name", "/open", {bearer, "Host: localhost:" + port}, 404, "404 page not found"},
      {"Referer", "/open", {bearer, "Referer: http://x"}, 404, "404 page not found"},
      {"empty Origin", "/open", {bearer, "Origin;"}, 404, "404 page not found"},
      {"Sec-Fetch", "/open", {bearer, "Sec-Fetch-Mode: cors"}, 404, "404 page not found"},
      {"query", "/open?x=1", {bearer}, 404, "404 page not found"},
      {"bare question mark", "/open?", {bearer}, 404, "404 page not found"},
      {"other route", "/close", {bearer}, 404, "404 page not found"},
      {"63 characters", "/open", {"Authorization: Bearer " + cap_.substr(1)}, 403, "Forbidden"},
      {"65 characters", "/open", {bearer + "0"}, 403, "Forbidden"},
      {"lower-case bearer", "/open", {"Authorization: bearer " + cap_}, 403, "Forbidden"},
      {"two values", "/open", {bearer, bearer}, 403, "Forbidden"},
      {"unknown", "/open", {"Authorization: Bearer " + std::string(64, 'f')}, 403, "Forbidden"},
      {"accepted", "/open", {bearer}, 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.path, c.headers, body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply + "\n") << c.name;
    }
  }
  verifier_->refuse_grants = true;
  EXPECT_EQ(Curl("/open", {bearer}, body).status, 403);
  verifier_->refuse_grants = false;
  for (const std::string& bad :
       {std::string(R"({"url":"https://example.com"})"), std::string("[]"),
        std::string(R"({"idempotency_key":"key-0001","url":"ftp://x"})")}) {
    Reply r = Curl("/open", {bearer}, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Invalid request\n");
  }
  // A body past the bound is refused like any bad body (no valid request reaches the bound:
  // the URL and key bounds come first).
  const std::string over = R"({"idempotency_key":"key-0002","url":"https://example.com/)" +
                           std::string(kBrowserOpenBound, 'p') + "\"}";
  EXPECT_EQ(Curl("/open", {bearer}, over).status, 400);
}

TEST_F(BrowserBridgeTest, OpenPendingAckAndRepeats) {
  const auto ctx = platform::sync::Background();
  Reply first = Open(cap_, "https://example.com", "key-0001");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Field(first, "status"), "queued");
  const std::string id = Field(first, "request_id");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(first.body, R"({"request_id":")" + id +
                            R"(","session_id":"sess-1","workspace_id":"local",)"
                            R"("url":"https://example.com","status":"queued"})"
                            "\n");
  auto pending = bridge_->Pending(ctx);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, id);
  ASSERT_TRUE(bridge_->Ack(ctx, id, "opened"));
  EXPECT_TRUE(bridge_->Ack(ctx, id, "opened"));
  EXPECT_EQ(bridge_->Ack(ctx, id, "failed").error().Message(), "browser acknowledgement conflict");
  EXPECT_EQ(bridge_->Ack(ctx, id, "queued").error().Message(), "invalid browser status");
  EXPECT_EQ(bridge_->Ack(ctx, std::string(64, '0'), "opened").error().Message(),
            "stale browser request");
  EXPECT_TRUE(bridge_->Pending(ctx).empty());

  Reply again = Open(cap_, "https://example.com", "key-0001");
  EXPECT_EQ(Field(again, "request_id"), id);
  EXPECT_EQ(Field(again, "status"), "opened");
  Reply other = Open(cap_, "https://example.org", "key-0001");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "Conflicting request\n");
  // The same key under another session is another request.
  Reply elsewhere = Open(Grant("sess-2"), "https://example.com", "key-0001");
  EXPECT_NE(Field(elsewhere, "request_id"), id);

  clock_.Advance(int64_t{301} * 1'000'000'000);
  Reply later = Open(cap_, "https://example.com", "key-0001");
  EXPECT_NE(Field(later, "request_id"), id);
  EXPECT_EQ(Field(later, "status"), "queued");

  // A runtime that moved on: Pending marks the request failed and Ack then conflicts.
  verifier_->refuse_delivery = true;
  EXPECT_TRUE(bridge_->Pending(ctx).empty());
  verifier_->refuse_delivery = false;
  EXPECT_EQ(bridge_->Ack(ctx, Field(later, "request_id"), "opened").error().Message(),
            "browser acknowledgement conflict");
  verifier_->refuse_delivery = true;
  EXPECT_EQ(bridge_->Ack(ctx, Field(later, "request_id"), "failed").error().Message(),
            "stale browser request");
}

TEST_F(BrowserBridgeTest, TheEntryCapCountsOnlyLiveEntries) {
  clock_.Advance(int64_t{301} * 1'000'000'000);  // the earlier tests' entries: none here
  for (size_t i = 0; i < kBrowserEntryCap; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key-%04zu", i);
    ASSERT_EQ(Open(cap_, "https://example.com", key).status, 200) << i;
  }
  Reply full = Open(cap_, "https://example.com", "key-full");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Browser capacity reached\n");
  EXPECT_EQ(Open(cap_, "https://example.com", "key-0000").status, 200) << "a repeat still answers";
  clock_.Advance(int64_t{301} * 1'000'000'000);
  EXPECT_EQ(Open(cap_, "https://example.com", "key-full").status, 200);
}

TEST_F(BrowserBridgeTest, GrantsAreStableBoundedAndPrunedWhenRevoked) {
  EXPECT_EQ(Grant("sess-1"), cap_);
  EXPECT_NE(Grant("sess-1", std::string(64, 'b')), cap_);
  auto bad = bridge_->GrantStable(platform::sync::Background(), std::string(63, 'a'), 1, "l",
                                  SessionScope("s"));
  EXPECT_EQ(bad.error().Message(), "invalid browser grant");
  for (size_t i = 2; i < kBrowserGrantCap; ++i) Grant("s-" + std::to_string(i));
  auto full = bridge_->GrantStable(platform::sync::Background(), std::string(64, 'a'), 1, "l",
                                   SessionScope("s-new"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "browser capacity reached");
  EXPECT_TRUE(Grant("s-2").size() == 64) << "a repeated identity still succeeds";
  // An expired grant that no longer verifies makes room.
  clock_.Advance(int64_t{601} * 1'000'000'000);
  verifier_->revoked.insert("s-3");
  EXPECT_EQ(Grant("s-new").size(), 64u);
}

TEST_F(BrowserBridgeTest, ClientOpensThroughTheBridge) {
  auto client = BrowserClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const canonical::Object args{{"idempotency_key", "key-0009"}, {"url", "https://example.com"}};
  auto v = (*client)->OpenBrowser(platform::sync::Background(), SessionScope("sess-1"), args);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AsObject().Find("status")->AsString(), "queued");
  auto bad = (*client)->OpenBrowser(platform::sync::Background(), SessionScope("sess-1"),
                                    canonical::Object{{"url", "https://example.com"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "browser request requires URL and idempotency key");
  auto stranger = BrowserClient::New(bridge_->URL(), std::string(64, 'f'));
  ASSERT_TRUE(stranger);
  auto refused = (*stranger)->OpenBrowser(platform::sync::Background(), SessionScope("s"), args);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrBrowserUnavailable));
}

}  // namespace
}  // namespace darovidiz::mcpbridge
