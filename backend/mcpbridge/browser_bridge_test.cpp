/*
 * Exercises BrowserBridge over real loopback HTTP, with fakes for the verifier and session host
 * and a clock that moves only when a test advances it. A test grants a capability for a session,
 * sends it as a bearer token through curl, a Python script or BrowserClient, and checks the reply.
 * One fixture covers the open route with its pending requests and acknowledgements; the other
 * covers the memory, search and thread routes, where the bridge calls on into the host fake. That
 * fake can refuse, block or run a hook in mid-call, which lets tests change a grant or close the
 * bridge under a running request.
 */
#include "mcpbridge/browser_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
  // Two ways to fail: refuse_grants turns down each session at once, while revoked lets a single
  // session lapse and leaves the others verifying, which the pruning test relies on.
  errors::Status VerifyBrowserGrant(const CallContext&, const Scope& scope, int64_t,
                                    std::string_view) override {
    if (refuse_grants || revoked.contains(scope.session_id)) return errors::Fail("fake: stale");
    return {};
  }
  // Kept apart from the grant check so that an open request can be accepted first and its runtime
  // be found gone later, when Pending or Ack looks at it.
  errors::Status VerifyBrowserDelivery(const CallContext&, const Scope&, int64_t) override {
    if (refuse_delivery) return errors::Fail("fake: moved");
    return {};
  }
  // Atomic because these flags are read on the bridge's handler threads while a test sets them;
  // one search hook even sets refuse_grants from inside a request.
  std::atomic<bool> refuse_grants{false};
  std::atomic<bool> refuse_delivery{false};
  std::set<std::string> revoked;
};

// Only the session varies, so two grants made with the same authority, generation and lease differ
// by session alone. The workspace and session values reappear in the open reply that
// OpenPendingAckAndRepeats compares byte for byte.
Scope SessionScope(std::string session) {
  Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.session_id = std::move(session);
  s.host_id = "codex";
  return s;
}

// A status of 0 is no HTTP status: it is what Curl returns when the command itself could not be
// run.
struct Reply {
  int status = 0;
  std::string body;
};

class BrowserBridgeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use bridge_ without
  // checking it for null.
  void SetUp() override {
    verifier_ = std::make_shared<FakeBrowserVerifier>();
    auto b = BrowserBridge::New(verifier_, &clock_);
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    cap_ = Grant("sess-1");
  }
  // Returns an empty string on failure after recording it, so the calling test goes on. Repeating
  // a call with the same arguments gives back the same capability, which lets tests call this
  // again without using up another grant place.
  std::string Grant(const std::string& session, std::string authority = std::string(64, 'a')) {
    auto c = bridge_->GrantStable(platform::sync::Background(), authority, 1, "lease-1",
                                  SessionScope(session));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : "";
  }
  // The -w option makes curl print a line feed and the status code after the body. Splitting at
  // the last line feed keeps those belonging to the body: the output "Forbidden\n\n403" gives
  // status 403 and body "Forbidden\n". A body must not begin with "@", which curl would take as a
  // file name.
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
  // The key and URL are pasted into the JSON text without escaping, so callers must pass values
  // free of quotes and backslashes.
  Reply Open(const std::string& cap, const std::string& url, const std::string& key) {
    return Curl("/open", {"Authorization: Bearer " + cap},
                R"({"idempotency_key":")" + key + R"(","url":")" + url + R"("})");
  }
  // An empty result covers a body that is not a JSON object, a missing member and a member that is
  // not a string.
  static std::string Field(const Reply& r, std::string_view name) {
    auto v = canonical::DecodeLenient(r.body);
    if (!v || !v->IsObject()) return "";
    const auto* f = v->AsObject().Find(name);
    return f && f->IsString() ? std::string(f->AsString()) : "";
  }
  // Declared before bridge_, which holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the bridge.
  platform::time::FixedClock clock_{platform::time::Instant::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<FakeBrowserVerifier> verifier_;
  std::unique_ptr<BrowserBridge> bridge_;
  std::string cap_;
};

// The body is valid throughout the table, so each refusal comes from the request line or the
// headers. A wrong frame answers 404 and a wrong credential 403, and the two must stay distinct.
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
  // "Origin;" is curl's way of sending a header with an empty value, so the header's presence
  // alone is refused. The length cases cut or add one character around the 64 of a real
  // capability, and the unknown one has the right length but was not granted.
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
    // The accepted case leaves reply empty because its body holds a generated request id; only its
    // status is compared.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply + "\n") << c.name;
    }
  }
  // The same request was accepted a moment ago, so the 403 shows that the grant is verified again
  // on each request, even for a repeated key.
  verifier_->refuse_grants = true;
  EXPECT_EQ(Curl("/open", {bearer}, body).status, 403);
  verifier_->refuse_grants = false;
  // In turn: the idempotency key is missing, the JSON is not an object, and the URL scheme is not
  // accepted.
  for (const std::string& bad :
       {std::string(R"({"url":"https://example.com"})"), std::string("[]"),
        std::string(R"({"idempotency_key":"key-0001","url":"ftp://x"})")}) {
    Reply r = Curl("/open", {bearer}, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Invalid request\n");
  }
  // A body past the bound is refused like any bad body (no valid request reaches the bound
  // through its values: the URL and key bounds come first).
  const std::string over = R"({"idempotency_key":"key-0002","url":"https://example.com/)" +
                           std::string(kBrowserOpenBound, 'p') + "\"}";
  EXPECT_EQ(Curl("/open", {bearer}, over).status, 400);
  // White space between the members reaches it: a body of exactly the bound is read, one byte
  // more is refused.
  const std::string small = R"({"idempotency_key":"key-0003","url":"https://example.com"})";
  // Replaces the closing brace by n - small.size() spaces and a brace, giving (small.size() - 1) +
  // (n - small.size()) + 1 = n bytes. n must not be below small.size(), or the unsigned
  // subtraction wraps.
  auto padded = [&](size_t n) {
    return small.substr(0, small.size() - 1) + std::string(n - small.size(), ' ') + "}";
  };
  EXPECT_EQ(Curl("/open", {bearer}, padded(kBrowserOpenBound)).status, 200);
  // Both padded bodies carry the same key and URL, so without the size check this one would count
  // as a repeat and answer 200.
  Reply past = Curl("/open", {bearer}, padded(kBrowserOpenBound + 1));
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, "Invalid request\n");
}

// A chunked body whose trailer field is longer than the parser can hold, sent without a
// capability, is refused by the bridge's listener; the bridge goes on answering.
TEST_F(BrowserBridgeTest, ATrailerPastTheBoundIsRefusedAndTheBridgeGoesOn) {
  const std::string port = bridge_->URL().substr(bridge_->URL().rfind(':') + 1);
  // Each request has a one-byte chunk, the final chunk and then a trailer: a field name of 65534
  // bytes, a value of 65534 bytes, or 3000 short fields of 8 bytes, 24000 in total. So both a
  // single long field and many small ones are tried. The script prints the status line, or "none"
  // when the connection ends without any data.
  constexpr std::string_view kRaw = R"PY(
import socket, sys
port = int(sys.argv[1])
for trailer in ("n" * 65534 + ": v", "X-T: " + "v" * 65534, "X-T: 1\r\n" * 3000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /open HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n"
               "1\r\n{\r\n0\r\n%s\r\n\r\n" % (port, trailer)).encode())
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    print(data.split(b"\r\n")[0].decode() if data else "none")
    s.close()
)PY";
  auto out = oracle::RunPython(kRaw, {port});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "HTTP/1.1 431 Request Header Fields Too Large\n"
            "HTTP/1.1 431 Request Header Fields Too Large\n"
            "HTTP/1.1 431 Request Header Fields Too Large\n");
  EXPECT_EQ(Open(cap_, "https://example.com", "key-0001").status, 200);
}

// Follows one request through its life: queued, listed by Pending, acknowledged, repeated, expired
// and queued anew.
TEST_F(BrowserBridgeTest, OpenPendingAckAndRepeats) {
  const auto ctx = platform::sync::Background();
  Reply first = Open(cap_, "https://example.com", "key-0001");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Field(first, "status"), "queued");
  const std::string id = Field(first, "request_id");
  EXPECT_EQ(id.size(), 64u);
  // The whole body is compared, so the order of the members and the closing line feed are part of
  // what is fixed here.
  EXPECT_EQ(first.body, R"({"request_id":")" + id +
                            R"(","session_id":"sess-1","workspace_id":"local",)"
                            R"("url":"https://example.com","status":"queued"})"
                            "\n");
  auto pending = bridge_->Pending(ctx);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, id);
  ASSERT_TRUE(bridge_->Ack(ctx, id, "opened"));
  // Repeating the same outcome succeeds, so a caller that lost the first answer can send it again;
  // a different outcome conflicts. "queued" is turned down as a status before any comparison with
  // the stored one, and an unknown id counts as stale.
  EXPECT_TRUE(bridge_->Ack(ctx, id, "opened"));
  EXPECT_EQ(bridge_->Ack(ctx, id, "failed").error().Message(), "browser acknowledgement conflict");
  EXPECT_EQ(bridge_->Ack(ctx, id, "queued").error().Message(), "invalid browser status");
  EXPECT_EQ(bridge_->Ack(ctx, std::string(64, '0'), "opened").error().Message(),
            "stale browser request");
  EXPECT_TRUE(bridge_->Pending(ctx).empty());

  // An acknowledged entry leaves Pending but still answers repeats: the same key and URL return
  // the first id with its present status. The same key with another URL is a conflict and creates
  // nothing new.
  Reply again = Open(cap_, "https://example.com", "key-0001");
  EXPECT_EQ(Field(again, "request_id"), id);
  EXPECT_EQ(Field(again, "status"), "opened");
  Reply other = Open(cap_, "https://example.org", "key-0001");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "Conflicting request\n");
  // The same key under another session is another request.
  Reply elsewhere = Open(Grant("sess-2"), "https://example.com", "key-0001");
  EXPECT_NE(Field(elsewhere, "request_id"), id);

  // Advance takes nanoseconds, and int64_t{301} makes the product 64 bits wide, since 301 *
  // 1'000'000'000 overflows a 32-bit int. After 301 s the entry is gone while the capability still
  // works, so the same key and URL are queued under a new id.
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
  // The stored status is "failed" by now, so this acknowledgement would match it. It is refused as
  // stale all the same, which shows that Ack verifies the delivery before it compares statuses.
  verifier_->refuse_delivery = true;
  EXPECT_EQ(bridge_->Ack(ctx, Field(later, "request_id"), "failed").error().Message(),
            "stale browser request");
}

TEST_F(BrowserBridgeTest, TheEntryCapCountsOnlyLiveEntries) {
  clock_.Advance(int64_t{301} * 1'000'000'000);  // the earlier tests' entries: none here
  // Each key is new, so each request takes one entry. The clock stands still throughout, so none
  // of them expires while the table fills.
  for (size_t i = 0; i < kBrowserEntryCap; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key-%04zu", i);
    ASSERT_EQ(Open(cap_, "https://example.com", key).status, 200) << i;
  }
  // "key-full" matches none of the numbered keys, so it needs an entry of its own and is refused.
  // A repeat of key-0000 needs none, and still answers at full capacity.
  Reply full = Open(cap_, "https://example.com", "key-full");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Browser capacity reached\n");
  EXPECT_EQ(Open(cap_, "https://example.com", "key-0000").status, 200) << "a repeat still answers";
  // All the numbered entries pass their lifetime together, which frees room for the key that was
  // refused above.
  clock_.Advance(int64_t{301} * 1'000'000'000);
  EXPECT_EQ(Open(cap_, "https://example.com", "key-full").status, 200);
}

TEST_F(BrowserBridgeTest, GrantsAreStableBoundedAndPrunedWhenRevoked) {
  EXPECT_EQ(Grant("sess-1"), cap_);
  // The authority is part of a grant's identity: the same session under another one gets a second
  // capability and takes a second place.
  EXPECT_NE(Grant("sess-1", std::string(64, 'b')), cap_);
  auto bad = bridge_->GrantStable(platform::sync::Background(), std::string(63, 'a'), 1, "l",
                                  SessionScope("s"));
  EXPECT_EQ(bad.error().Message(), "invalid browser grant");
  // SetUp and the line with authority 'b' already hold two grants, so starting at 2 adds exactly
  // kBrowserGrantCap - 2 more and fills the table. The refused 63-character authority must not
  // have taken a place, or the last of these would fail.
  for (size_t i = 2; i < kBrowserGrantCap; ++i) Grant("s-" + std::to_string(i));
  auto full = bridge_->GrantStable(platform::sync::Background(), std::string(64, 'a'), 1, "l",
                                   SessionScope("s-new"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "browser capacity reached");
  EXPECT_TRUE(Grant("s-2").size() == 64) << "a repeated identity still succeeds";
  // An expired grant that no longer verifies makes room.
  clock_.Advance(int64_t{601} * 1'000'000'000);
  // Only s-3 stops verifying, so just one place can be freed; the other grants are as old but
  // still verify.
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
  // The client reports the missing key with a message of its own, different from the bridge's
  // "Invalid request".
  auto bad = (*client)->OpenBrowser(platform::sync::Background(), SessionScope("sess-1"),
                                    canonical::Object{{"url", "https://example.com"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "browser request requires URL and idempotency key");
  // The capability has the right form but was not granted; the bridge's 403 reaches the caller as
  // kErrBrowserUnavailable.
  auto stranger = BrowserClient::New(bridge_->URL(), std::string(64, 'f'));
  ASSERT_TRUE(stranger);
  auto refused = (*stranger)->OpenBrowser(platform::sync::Background(), SessionScope("s"), args);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrBrowserUnavailable));
}

// A fake session host behind the verifier, named as such: memory activities, a main-context
// search and a thread read that answer canned values (or fail when told), counting calls.
class FakeHostVerifier : public FakeBrowserVerifier,
                         public MemoryActivityReceiver,
                         public mcpserver::MainContextHost,
                         public mcpserver::ThreadHost {
 public:
  // While the gate is closed, the call counts itself in waiting and sleeps; the wait releases mu,
  // so the test and other calls can go on. A refusal returns before begins is raised, so begins
  // counts only the tokens handed out.
  errors::Result<std::string> BeginMemoryActivity(const CallContext&, const Scope& scope, int64_t,
                                                  std::string_view, std::string_view operation,
                                                  const mcpserver::MemoryOrigin& origin) override {
    std::unique_lock lock(mu);
    if (!gate_open) {
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [this] { return gate_open; });
    }
    if (refuse_host) return errors::Fail("fake: host refused");
    ++begins;
    last_operation = std::string(operation);
    last_origin = origin;
    char token[64];
    // The token is 44 letters and a four-digit counter, 48 characters in all: the first is 44
    // times 't' and then 0001. The counter is raised under mu, so parallel begins get different
    // tokens.
    std::snprintf(token, sizeof token, "%s%04d", std::string(44, 't').c_str(), begins);
    (void)scope;
    return std::string(token, 48);
  }
  errors::Status CompleteMemoryActivity(const CallContext&, const Scope&, int64_t, std::string_view,
                                        std::string_view token,
                                        const publicactivity::Memory& memory) override {
    std::lock_guard lock(mu);
    if (refuse_host) return errors::Fail("fake: host refused");
    // Each completion is recorded, even a second one for the same token, so a test can see just
    // what the bridge passed on and in which order.
    completions.push_back(std::string(token) + " " + memory.operation + " " + memory.outcome);
    return {};
  }
  errors::Result<canonical::Value> SearchMainContext(
      const CallContext&, const Scope&, const mcpserver::MainContextQuery& q) override {
    std::function<void()> hook;
    size_t bytes = 0;
    {
      std::lock_guard lock(mu);
      last_search = q;
      // The hook is copied under the lock and run after it is released. A hook may block or call
      // back into the bridge, and holding mu meanwhile would stop every other host call.
      hook = during_search;
      bytes = search_text_bytes;
    }
    if (hook) hook();
    if (bytes > 0) return canonical::Value(std::string(bytes, 's'));
    return canonical::Value(canonical::Object{{"hits", canonical::Value(canonical::Array{})}});
  }
  errors::Result<canonical::Value> ReadThread(const CallContext&, const Scope&,
                                              const mcpserver::ThreadQuery& q) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      last_thread_limit = q.limit;
      // Copied here and run outside the lock as in SearchMainContext.
      // ManyWaitingCallsAllReachTheHost depends on this: its hook blocks, and with mu held the
      // second call could not even enter.
      hook = during_read;
    }
    if (hook) hook();
    return canonical::Value(std::string(thread_text_bytes, 'a'));
  }

  std::mutex mu;
  // Used in both directions: a begin signals that waiting has grown, and the test signals that the
  // gate is open. Each side waits with its own predicate, so a wake-up meant for the other does no
  // harm.
  std::condition_variable changed;
  bool gate_open = true;  // closed: begin calls wait, counted in waiting
  int waiting = 0;
  bool refuse_host = false;
  int begins = 0;
  std::string last_operation;
  mcpserver::MemoryOrigin last_origin;
  std::vector<std::string> completions;
  mcpserver::MainContextQuery last_search;
  // -1 until a read arrives, which keeps "no read yet" apart from a limit of 0.
  int64_t last_thread_limit = -1;
  size_t thread_text_bytes = 10;
  std::function<void()> during_read;
  size_t search_text_bytes = 0;  // 0: {"hits":[]}; else a string of that many bytes
  std::function<void()> during_search;
};

class BrowserSideChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHostVerifier>();
    auto b = BrowserBridge::New(host_, &clock_);
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    cap_ = Grant("sess-1", 1);
  }
  // The generation is a parameter because a grant for the same session and authority with a higher
  // one moves that grant on. The capability string keeps working after the move, while memory
  // tokens from the earlier generation do not.
  std::string Grant(const std::string& session, int64_t generation,
                    std::string authority = std::string(64, 'a')) {
    auto c = bridge_->GrantStable(platform::sync::Background(), authority, generation, "lease-1",
                                  SessionScope(session));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : "";
  }
  // One POST per case through curl: "STATUS BODY" (body without its last line feed).
  // parallel: all at once, printed in the given order.
  std::vector<std::string> Posts(const std::vector<std::vector<std::string>>& cases,
                                 bool parallel = false) {
    // Each case is path, capability, content type and body. The body goes to curl on standard
    // input, so its content is not read as an option or file name. The empty Expect header keeps
    // curl from asking for a 100-continue on large bodies. In parallel mode each case has its own
    // thread, and pool.map still yields the results in the order of the cases.
    const char* script = R"(
import json, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
url, cases, parallel = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3] == "1"
def post(case):
    path, cap, ctype, body = case
    args = ["curl", "-s", "--max-time", "20", "-X", "POST", "-w", "\n%{http_code}",
            "-H", "Authorization: Bearer " + cap, "-H", "Content-Type: " + ctype,
            "-H", "Expect:", "--data-binary", "@-", url + path]
    r = subprocess.run(args, input=body.encode(), capture_output=True)
    text, _, code = r.stdout.decode().rpartition("\n")
    return code + " " + text.rstrip("\n")
if parallel:
    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        lines = list(pool.map(post, cases))
else:
    lines = [post(c) for c in cases]
for line in lines:
    print(line)
)";
    std::string json = "[";
    for (const auto& c : cases) {
      // The text holds only the opening bracket, size 1, before the first case, so a comma is
      // written from the second case on.
      json += json.size() > 1 ? "," : "";
      json += "[";
      for (size_t i = 0; i < c.size(); ++i) {
        json += (i ? "," : "") + *canonical::Encode(canonical::Value(c[i]));
      }
      json += "]";
    }
    auto out = oracle::RunPython(script, {bridge_->URL(), json + "]", parallel ? "1" : "0"});
    EXPECT_TRUE(out);
    return out ? oracle::Lines(*out) : std::vector<std::string>{};
  }
  platform::time::FixedClock clock_{platform::time::Instant::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<FakeHostVerifier> host_;
  std::unique_ptr<BrowserBridge> bridge_;
  std::string cap_;
};

const std::string kJSON = "application/json";
// A bare JSON member without braces, meant to be joined into a larger object.
const std::string kOrigin = R"("origin":{"thread_id":"th-1","turn_id":"tu-1","call_id":"ca-1"})";

TEST_F(BrowserSideChannelTest, MemoryBeginAndCompleteTables) {
  const std::string begin = R"({"operation":"vantorel_remember",)" + kOrigin + "}";
  const std::string other = Grant("sess-1", 1, std::string(64, 'b'));  // same session, other cap
  // The cases before the last one each break one rule: a content type with a parameter, an unknown
  // origin member, an empty id, an id with a trailing space, an operation that is not a memory
  // one, a second JSON value after the body, and a body above 1024 bytes. The last is valid.
  std::vector<std::vector<std::string>> cases = {
      {"/memory/begin", cap_, "application/json; charset=utf-8", begin},
      {"/memory/begin", cap_, kJSON,
       R"({"operation":"vantorel_remember","origin":{"thread_id":"th-1","turn_id":"tu-1","call_id":"ca-1","x":"y"}})"},
      {"/memory/begin", cap_, kJSON,
       R"({"operation":"vantorel_remember","origin":{"thread_id":"","turn_id":"tu-1","call_id":"ca-1"}})"},
      {"/memory/begin", cap_, kJSON,
       R"({"operation":"vantorel_remember","origin":{"thread_id":"th-1 ","turn_id":"tu-1","call_id":"ca-1"}})"},
      {"/memory/begin", cap_, kJSON, R"({"operation":"vantorel_open_browser",)" + kOrigin + "}"},
      {"/memory/begin", cap_, kJSON, begin + " {}"},
      {"/memory/begin", cap_, kJSON,
       R"({"operation":"vantorel_remember",)" + kOrigin + std::string(1024, ' ') + "}"},
      {"/memory/begin", cap_, kJSON, begin},
  };
  std::vector<std::string> got = Posts(cases);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i + 1 < cases.size(); ++i) EXPECT_EQ(got[i], "400 Invalid request") << i;
  // The fake numbers its tokens from 1, so 0001 shows that none of the refused begins reached the
  // host.
  const std::string token = std::string(44, 't') + "0001";
  EXPECT_EQ(got.back(), R"(200 {"token":")" + token + "\"}");
  {
    std::lock_guard lock(host_->mu);
    EXPECT_EQ(host_->begins, 1);
    EXPECT_EQ(host_->last_operation, "vantorel_remember");
    EXPECT_EQ(host_->last_origin.call_id, "ca-1");
  }

  auto complete = [&](std::string memory) {
    return R"({"token":")" + token + R"(","memory":)" + memory + "}";
  };
  cases = {
      {"/memory/complete", cap_, kJSON,
       complete(R"({"operation":"write","outcome":"accepted","accepted_count":501})")},
      {"/memory/complete", cap_, kJSON,
       complete(R"({"operation":"write","outcome":"accepted","accepted_count":-1})")},
      {"/memory/complete", cap_, kJSON,
       complete(R"({"operation":"write","outcome":"accepted","accepted_count":"1"})")},
      {"/memory/complete", cap_, kJSON,
       complete(R"({"operation":"write","outcome":"accepted","count":1})")},
      {"/memory/complete", cap_, kJSON,
       R"({"token":"short","memory":{"operation":"read","outcome":"replayed"}})"},
      {"/memory/complete", other, kJSON, complete(R"({"operation":"read","outcome":"replayed"})")},
      {"/memory/complete", cap_, kJSON,
       R"({"token":")" + std::string(48, 'z') +
           R"(","memory":{"operation":"read","outcome":"replayed"}})"},
      {"/memory/complete", cap_, kJSON,
       complete(R"({"operation":"write","outcome":"accepted","accepted_count":2})")},
      {"/memory/complete", cap_, kJSON, complete(R"({"operation":"read","outcome":"replayed"})")},
  };
  got = Posts(cases);
  ASSERT_EQ(got.size(), cases.size());
  // A malformed request, including a token of the wrong length, answers 400. A well-formed token
  // that this capability does not hold answers 403, whether another capability holds it or none
  // does.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], "400 Invalid request") << i;
  EXPECT_EQ(got[5], "403 Forbidden") << "another capability of the same session";
  EXPECT_EQ(got[6], "403 Forbidden") << "a token not held";
  EXPECT_EQ(got[7], "200 {}");
  EXPECT_EQ(got[8], "200 {}") << "a second completion reaches the host too";
  {
    std::lock_guard lock(host_->mu);
    EXPECT_EQ(host_->completions,
              (std::vector<std::string>{token + " write accepted", token + " read replayed"}));
  }

  // The host refusing, then a grant moved to another generation.
  host_->refuse_host = true;
  got = Posts({{"/memory/begin", cap_, kJSON, begin}});
  EXPECT_EQ(got, std::vector<std::string>{"503 Unavailable"});
  host_->refuse_host = false;
  // Moves the grant to generation 2 under the same capability, so the 403 below comes from the
  // token and not from the bearer check.
  Grant("sess-1", 2);
  got = Posts({{"/memory/complete", cap_, kJSON,
                complete(R"({"operation":"read","outcome":"replayed"})")}});
  EXPECT_EQ(got, std::vector<std::string>{"403 Forbidden"}) << "token of the generation before";
}

TEST_F(BrowserSideChannelTest, AtMost128TokensUntilTheyExpire) {
  const std::string begin = R"({"operation":"vantorel_query_memory",)" + kOrigin + "}";
  // One case more than the cap, posted one after another, so the last is certain to be the one
  // refused.
  std::vector<std::vector<std::string>> cases(kMemoryTokenCap + 1,
                                              {"/memory/begin", cap_, kJSON, begin});
  std::vector<std::string> got = Posts(cases);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < kMemoryTokenCap; ++i) EXPECT_EQ(got[i].substr(0, 4), "200 ") << i;
  EXPECT_EQ(got.back(), "503 Unavailable");
  // Exactly 300 s, not a second more: a token is already expired when its age equals the limit.
  clock_.Advance(int64_t{300} * 1'000'000'000);
  got = Posts({{"/memory/begin", cap_, kJSON, begin}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 4), "200 ") << "tokens of 300 s are gone at the next request";
}

TEST_F(BrowserSideChannelTest, SearchAndThreadReads) {
  // Two quotes around 65534 letters make 65536 encoded bytes, the largest thread reply accepted.
  // One letter more, further down, gives 65537 and answers 503.
  host_->thread_text_bytes = 65534;  // encoded with its quotes: 65536 bytes
  std::vector<std::vector<std::string>> cases = {
      {"/context/search", cap_, kJSON, R"({"query":"deploy","limit":0})"},
      {"/context/search", cap_, kJSON, R"({"query":"deploy","limit":6})"},
      {"/context/search", cap_, kJSON, R"({"query":"  "})"},
      {"/context/search", cap_, kJSON, R"({"query":"deploy","cursor":1})"},
      {"/context/search", cap_, kJSON, R"({"query":"deploy"})"},
      {"/thread/read", cap_, kJSON, R"({"limit":0})"},
      {"/thread/read", cap_, kJSON, R"({"limit":51})"},
      {"/thread/read", cap_, kJSON, R"({"limit":2,"x":1})"},
      {"/thread/read", cap_, kJSON, "{}"},
  };
  std::vector<std::string> got = Posts(cases);
  ASSERT_EQ(got.size(), cases.size());
  // Entries 4 and 8 are the accepted ones. An explicit limit of 0 is refused on both routes, while
  // leaving the limit out is allowed.
  for (size_t i : {0, 1, 2, 3, 5, 6, 7}) EXPECT_EQ(got[i], "400 Invalid request") << i;
  EXPECT_EQ(got[4], R"(200 {"hits":[]})");
  // The 4 is the length of the "200 " that Posts puts before the body.
  EXPECT_EQ(got[8].size(), 4 + 65536u);
  {
    std::lock_guard lock(host_->mu);
    EXPECT_EQ(host_->last_search.query, "deploy");
    // With no limit in the request, a search reaches the host with 0, but a thread read reaches it
    // with 3 filled in by the bridge.
    EXPECT_EQ(host_->last_search.limit, 0);
    EXPECT_EQ(host_->last_thread_limit, 3);
  }
  host_->thread_text_bytes = 65535;
  EXPECT_EQ(Posts({{"/thread/read", cap_, kJSON, R"({"limit":50})"}}),
            std::vector<std::string>{"503 Unavailable"});
  // A new runtime generation during the read: the result is dropped.
  host_->thread_text_bytes = 10;
  // The hook calls GrantStable from within a host call, so this would hang if the bridge held a
  // lock over that call which GrantStable also needs.
  host_->during_read = [this] { Grant("sess-1", 2); };
  EXPECT_EQ(Posts({{"/thread/read", cap_, kJSON, "{}"}}),
            std::vector<std::string>{"403 Forbidden"});
  host_->during_read = nullptr;
  EXPECT_EQ(Posts({{"/thread/read", cap_, kJSON, "{}"}}),
            std::vector<std::string>{"200 \"" + std::string(10, 'a') + "\""});
  // A verifier without the host operations answers 503 on every side route.
  auto plain = BrowserBridge::New(std::make_shared<FakeBrowserVerifier>(), &clock_);
  ASSERT_TRUE(plain);
  auto cap = (*plain)->GrantStable(platform::sync::Background(), std::string(64, 'a'), 1, "l",
                                   SessionScope("sess-1"));
  ASSERT_TRUE(cap);
  // Posts sends to bridge_, so the plain bridge takes its place for these requests and is swapped
  // back afterwards. The capability in use is the one the plain bridge granted.
  std::swap(bridge_, *plain);
  got = Posts(
      {{"/thread/read", *cap, kJSON, "{}"},
       {"/context/search", *cap, kJSON, R"({"query":"x"})"},
       {"/memory/begin", *cap, kJSON, R"({"operation":"vantorel_remember",)" + kOrigin + "}"}});
  EXPECT_EQ(got,
            (std::vector<std::string>{"503 Unavailable", "503 Unavailable", "503 Unavailable"}));
  std::swap(bridge_, *plain);
}

TEST_F(BrowserSideChannelTest, BeginsWaitingForTheHostHoldTheirPlaces) {
  const std::string begin = R"({"operation":"vantorel_remember",)" + kOrigin + "}";
  // 125 tokens held and three begins waiting make 128, which leaves no place for a further one.
  const size_t held = kMemoryTokenCap - 3;
  std::vector<std::string> got =
      Posts(std::vector<std::vector<std::string>>(held, {"/memory/begin", cap_, kJSON, begin}));
  ASSERT_EQ(got.size(), held);
  {
    std::lock_guard lock(host_->mu);
    host_->gate_open = false;
  }
  // Three begins wait in the host: with the tokens held they fill the 128 places.
  std::vector<std::string> waited;
  // Runs on its own thread because Posts returns only when its requests have ended, and these
  // cannot end before the gate opens.
  std::thread three([&] {
    waited = Posts(std::vector<std::vector<std::string>>(3, {"/memory/begin", cap_, kJSON, begin}),
                   true);
  });
  {
    std::unique_lock lock(host_->mu);
    host_->changed.wait(lock, [this] { return host_->waiting == 3; });
  }
  // The immediate 503 shows that a place is taken before the host is called. If this begin reached
  // the closed gate, it would wait there until curl gave up.
  EXPECT_EQ(Posts({{"/memory/begin", cap_, kJSON, begin}}),
            std::vector<std::string>{"503 Unavailable"});
  {
    std::lock_guard lock(host_->mu);
    host_->gate_open = true;
    host_->changed.notify_all();
  }
  three.join();
  ASSERT_EQ(waited.size(), 3u);
  for (const std::string& line : waited) EXPECT_EQ(line.substr(0, 4), "200 ") << line;
  EXPECT_EQ(Posts({{"/memory/begin", cap_, kJSON, begin}}),
            std::vector<std::string>{"503 Unavailable"})
      << "128 tokens held now";
}

TEST_F(BrowserSideChannelTest, TheClientCarriesMemorySearchAndThread) {
  auto client = BrowserClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const auto ctx = platform::sync::Background();
  const mcpserver::MemoryOrigin origin{"th-1", "tu-1", "ca-1"};
  auto token = (*client)->BeginMemory(ctx, "vantorel_write_memory", origin);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->size(), 48u);
  EXPECT_TRUE((*client)->CompleteMemory(ctx, *token, {"write", "accepted", 3}));
  // The client tells three failures apart: an operation that is not a memory one, an observation
  // without a token, and a well-formed token the bridge does not hold.
  EXPECT_TRUE(errors::Is((*client)->BeginMemory(ctx, "vantorel_open_browser", origin).error(),
                         kErrInvalidMemoryOperation));
  EXPECT_TRUE(errors::Is((*client)->CompleteMemory(ctx, "", {"read", "replayed", {}}).error(),
                         kErrInvalidMemoryObservation));
  EXPECT_TRUE(errors::Is(
      (*client)->CompleteMemory(ctx, std::string(48, 'z'), {"read", "replayed", {}}).error(),
      kErrMemoryObservationUnavailable));

  auto hits = (*client)->SearchMainContext(ctx, SessionScope("sess-1"), {"deploy", 2});
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_TRUE(hits->AsObject().Contains("hits"));
  EXPECT_EQ(host_->last_search.limit, 2);
  EXPECT_FALSE((*client)->SearchMainContext(ctx, SessionScope("sess-1"), {"", 0}));

  auto thread = (*client)->ReadThread(ctx, SessionScope("sess-1"), {0});
  ASSERT_TRUE(thread) << thread.error().Message();
  // The route refuses an explicit limit of 0, so the client must not send its 0 through as it
  // stands.
  EXPECT_EQ(host_->last_thread_limit, 3) << "0 asks for 3";
  EXPECT_TRUE(errors::Is((*client)->ReadThread(ctx, SessionScope("sess-1"), {51}).error(),
                         kErrInvalidThreadLimit));
  host_->thread_text_bytes = 65535;
  EXPECT_TRUE(errors::Is((*client)->ReadThread(ctx, SessionScope("sess-1"), {5}).error(),
                         kErrThreadUnavailable));
}

// The request bounds of the side routes (memory 1024 bytes, search and thread 2048), the search
// reply bound of 8192 encoded bytes, and the second grant check after the search.
TEST_F(BrowserSideChannelTest, SideRouteBoundsAndTheSearchReverification) {
  // body padded with white space before its closing brace to exactly n bytes.
  auto padded = [](std::string body, size_t n) {
    body.pop_back();
    body.append(n - body.size() - 1, ' ');
    return body + "}";
  };
  const std::string begin = R"({"operation":"vantorel_remember",)" + kOrigin + "}";
  const std::string search = R"({"query":"deploy"})";
  struct Case {
    std::string path, body, want_prefix;
  };
  // Each route is tried at its bound and one byte above it, with bodies that differ only in white
  // space.
  const std::vector<Case> cases = {
      {"/memory/begin", padded(begin, 1024), "200 "},
      {"/memory/begin", padded(begin, 1025), "400 Invalid request"},
      {"/context/search", padded(search, 2048), "200 "},
      {"/context/search", padded(search, 2049), "400 Invalid request"},
      {"/thread/read", padded("{}", 2048), "200 "},
      {"/thread/read", padded("{}", 2049), "400 Invalid request"},
  };
  std::vector<std::vector<std::string>> posts;
  for (const Case& c : cases) posts.push_back({c.path, cap_, kJSON, c.body});
  std::vector<std::string> got = Posts(posts);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(got[i].starts_with(cases[i].want_prefix))
        << cases[i].path << " " << cases[i].body.size() << ": " << got[i].substr(0, 40);
  }

  // 8190 bytes of text encode to exactly 8192 with their quotes.
  for (auto [bytes, want] : std::vector<std::pair<size_t, std::string>>{
           {8190, "200 \"" + std::string(8190, 's') + "\""}, {8191, "503 Unavailable"}}) {
    host_->search_text_bytes = bytes;
    EXPECT_EQ(Posts({{"/context/search", cap_, kJSON, search}}), std::vector<std::string>{want})
        << bytes;
  }
  host_->search_text_bytes = 0;

  // The grant stops verifying while the search runs: its result is dropped.
  host_->during_search = [this] { host_->refuse_grants = true; };
  EXPECT_EQ(Posts({{"/context/search", cap_, kJSON, search}}),
            std::vector<std::string>{"403 Forbidden"});
  host_->during_search = nullptr;
  host_->refuse_grants = false;
  EXPECT_EQ(Posts({{"/context/search", cap_, kJSON, search}}),
            std::vector<std::string>{R"(200 {"hits":[]})"});
}

// Close ends a request whose host call is still running: the client's call fails at once with a
// transport error (not its time-out), and later calls fail too. Close itself returns only once
// that handler has ended, so whatever the handler reaches may be freed after it.
TEST_F(BrowserSideChannelTest, CloseEndsRequestsInFlight) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::string> order;
  // The hook ignores the closing and waits for release, so the test decides when the handler ends.
  // The order vector is written under m by both the handler and the closer.
  host_->during_read = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    order.push_back("handler left the host");
  };
  auto client = BrowserClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const auto ctx = platform::sync::Background();
  std::optional<errors::Result<canonical::Value>> got;
  std::thread reader([&] { got = (*client)->ReadThread(ctx, SessionScope("sess-1"), {0}); });
  {
    // Waits until the handler is inside the host, so that Close meets a request already running.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread closer([&] {
    bridge_->Close();
    // Taken only after Close has returned: holding m during Close would keep the handler from
    // waking, and Close waits for that handler.
    std::lock_guard lock(m);
    order.push_back("close returned");
  });
  // Joined before release is set, so the client's call must end while the handler is still blocked
  // in the host.
  reader.join();
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"handler left the host", "close returned"}));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_FALSE(errors::Is(got->error(), http::kErrClientTimeout)) << got->error().Message();
  EXPECT_FALSE((*client)->ReadThread(ctx, SessionScope("sess-1"), {0}));
}

// Calls waiting on the host do not hold up others: more calls than the default eight handler
// threads of a server all reach the host at once.
TEST_F(BrowserSideChannelTest, ManyWaitingCallsAllReachTheHost) {
  constexpr int kCalls = 12;
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  // No call may leave before release is set, so entered reaches kCalls only if all twelve are in
  // the host at the same time.
  host_->during_read = [&] {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto client = BrowserClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  std::vector<std::thread> readers;
  for (int i = 0; i < kCalls; ++i) {
    readers.emplace_back([&] {
      (void)(*client)->ReadThread(platform::sync::Background(), SessionScope("sess-1"), {0});
    });
  }
  bool all = false;
  {
    std::unique_lock lock(m);
    // A guard against a hang, not a measure: the calls either all arrive or never do.
    all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered == kCalls; });
    // Set even when the wait ran out, so blocked handlers can finish and the joins below return.
    // The check on all comes after the joins, because destroying a thread that is still joinable
    // ends the program.
    release = true;
    cv.notify_all();
  }
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(all) << entered << " of " << kCalls << " calls reached the host";
}

}  // namespace
}  // namespace darovidiz::mcpbridge
