/*
 * Runs the bridge clients against small HTTP servers on the loopback address and checks what they
 * send, what they accept and which error they give. The fakes answer on a server thread while the
 * test thread changes their settings, so both sides take the fake's mutex, and a test must let go
 * of it before it makes a call. The configuration tests cover negotiating rename and then using
 * it. A table drives several clients through a reply at the bound, one byte over it, and a 503.
 * The last test makes no bridge call and compares readiness digests with ones computed in Python.
 */
#include "mcpbridge/clients.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/narrow.h"
#include "internal/canonical/canonical.h"
#include "mcpbridge/private_bridge.h"
#include "mcpserver/readiness.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpbridge {
namespace {

// A fake configuration bridge, named as such: answers GET /capabilities with a set status and
// body, and POST /rename with the object it was sent; it records each request's method, path
// and bearer.
class FakeConfigBridge : public http::Handler {
 public:
  void Serve(const http::Request& r, http::Response& w) override {
    std::lock_guard lock(mu);
    // Recorded before the path is looked at, so a request answered with an error status is listed
    // too. An entry reads like "POST /rename Bearer ccc body", where the last word appears only if
    // the request had a body.
    requests.push_back(r.method + " " + r.path + " " +
                       std::string(r.Header("Authorization").value_or("")) +
                       (r.has_body ? " body" : ""));
    w.SetHeader("Content-Type", "application/json");
    if (r.path == "/capabilities") {
      w.status = status;
      w.body = capabilities;
      return;
    }
    // Other paths echo the body, so a test can read from the client's result exactly what was
    // sent.
    w.body = r.body;
  }
  // Guards the three members below, which the server thread and the test thread share.
  std::mutex mu;
  int status = 200;
  std::string capabilities = R"({"session_rename":"vantorel-session-rename-v1"})";
  std::vector<std::string> requests;
};

class ConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<FakeConfigBridge>();
    // Port 0 lets the system choose a free port, which Client() reads back from the server.
    auto server = http::Server::Listen("127.0.0.1", 0, bridge_);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    // Serve blocks while the server is open, so it needs a thread of its own.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Closing comes first: it lets Serve return, and the join would otherwise wait forever.
    server_->Close();
    serving_.join();
  }
  std::shared_ptr<MCPConfigClient> Client() {
    auto c = MCPConfigClient::New("http://127.0.0.1:" + std::to_string(server_->Port()),
                                  std::string(64, 'c'));
    // An ASSERT macro returns without a value, so it cannot stand in a function that returns the
    // client.
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::shared_ptr<FakeConfigBridge> bridge_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(ConfigClientTest, RenameIsOnOnlyForTheExactCapability) {
  const auto ctx = platform::sync::Background();
  struct Case {
    int status;
    std::string body;
    bool on;
  };
  // Each refused body breaks one condition: an extra member, another version, no member, not an
  // object, not JSON. The last row has the right body under a 503, so there the status alone
  // decides.
  const std::vector<Case> cases = {
      {200, R"({"session_rename":"vantorel-session-rename-v1"})", true},
      {200, R"({"session_rename":"vantorel-session-rename-v1","x":1})", false},
      {200, R"({"session_rename":"vantorel-session-rename-v2"})", false},
      {200, "{}", false},
      {200, "[]", false},
      {200, "not json", false},
      {503, R"({"session_rename":"vantorel-session-rename-v1"})", false},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the mutex before the negotiation; Serve takes the same one and
      // would block if it were still held.
      std::lock_guard lock(bridge_->mu);
      bridge_->status = c.status;
      bridge_->capabilities = c.body;
    }
    // A new client for each case, so no flag is carried over from the row before.
    auto client = Client();
    client->NegotiateSessionRename(ctx);
    EXPECT_EQ(client->SessionRenameEnabled(), c.on) << c.status << " " << c.body;
  }
  std::lock_guard lock(bridge_->mu);
  // The full match also shows that the GET had no body, since " body" would follow the bearer.
  EXPECT_EQ(bridge_->requests.front(), "GET /capabilities Bearer " + std::string(64, 'c'));
}

TEST_F(ConfigClientTest, RenameSendsOnlyWhenNegotiatedAndTheTitleHolds) {
  const auto ctx = platform::sync::Background();
  const canonical::Object args{{"request_id", "rename-0001"}, {"title", "Ship the docs"}};
  // This client never negotiates, so its flag still has the initial false and a good title is
  // refused.
  auto off = Client();
  EXPECT_TRUE(errors::Is(off->RenameSession(ctx, {}, args).error(), kErrSessionRenameUnavailable));
  {
    std::lock_guard lock(bridge_->mu);
    EXPECT_TRUE(bridge_->requests.empty()) << "nothing sent before negotiation";
  }
  auto on = Client();
  on->NegotiateSessionRename(ctx);
  ASSERT_TRUE(on->SessionRenameEnabled());
  auto renamed = on->RenameSession(ctx, {}, args);
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*canonical::Encode(*renamed),
            R"({"request_id":"rename-0001","title":"Ship the docs"})");
  // The leading space makes the title fail its check although rename is on.
  const canonical::Object bad{{"request_id", "rename-0001"}, {"title", " padded"}};
  EXPECT_TRUE(errors::Is(on->RenameSession(ctx, {}, bad).error(), kErrSessionRenameUnavailable));
  std::lock_guard lock(bridge_->mu);
  // One GET from the negotiation and one POST from the good rename: the padded title added no
  // request.
  EXPECT_EQ(bridge_->requests.size(), 2u);
  EXPECT_EQ(bridge_->requests.back(), "POST /rename Bearer " + std::string(64, 'c') + " body");

  // A bridge that is not there leaves rename off.
  auto nowhere = MCPConfigClient::New("http://127.0.0.1:1", std::string(64, 'c'));
  // Building a client succeeds without a bridge, because New only parses the URL and the
  // capability; the negotiation is the first to connect.
  ASSERT_TRUE(nowhere);
  (*nowhere)->NegotiateSessionRename(ctx);
  EXPECT_FALSE((*nowhere)->SessionRenameEnabled());
}

// A fake bridge, named as such: every request is answered with the set status and a JSON
// string whose encoding is exactly the set number of bytes.
class FakeSizedBridge : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& w) override {
    std::lock_guard lock(mu);
    w.status = status;
    w.SetHeader("Content-Type", "application/json");
    // The two quotes count towards the size: 8192 bytes are 8190 letters and the quotes. The size
    // must be at least 2, or the unsigned subtraction would wrap.
    w.body = "\"" + std::string(bytes - 2, 'r') + "\"";
  }
  std::mutex mu;
  int status = 200;
  size_t bytes = 2;
};

// Each client reads its reply up to its bound and refuses one byte more, and turns another
// status into its unavailable error.
TEST(ClientReplyBounds, EachClientReadsUpToItsBound) {
  auto fake = std::make_shared<FakeSizedBridge>();
  auto server = http::Server::Listen("127.0.0.1", 0, fake);
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port());
  const auto ctx = platform::sync::Background();
  const Scope scope;
  auto browser = BrowserClient::New(url, std::string(64, 'b'));
  auto multi = PrivateClient::New(url, "private-capability");
  ASSERT_TRUE(browser && multi);
  const canonical::Object open_args{{"url", "https://example.com/"},
                                    {"idempotency_key", "key-0001"}};
  using Call = std::function<errors::Result<canonical::Value>()>;
  // One client call with the largest reply it accepts, the error for one byte more, and the error
  // for a status other than 200.
  struct Row {
    std::string name;
    Call call;
    size_t bound;
    errors::Error too_long;
    errors::Error unavailable;
  };
  // The lambdas hold the clients and arguments by reference, which works because they run inside
  // this test.
  const std::vector<Row> rows = {
      {"open", [&] { return (*browser)->OpenBrowser(ctx, scope, open_args); }, 8192,
       kErrInvalidBrowserResponse, kErrBrowserUnavailable},
      {"search",
       [&] {
         return (*browser)->SearchMainContext(ctx, scope, {"deploy", 0});
       },
       8192, kErrInvalidMainContextResponse, kErrMainContextUnavailable},
      {"thread", [&] { return (*browser)->ReadThread(ctx, scope, {0}); }, 65536,
       kErrInvalidThreadResponse, kErrThreadUnavailable},
      {"multi-agent list", [&] { return (*multi)->MultiAgentList(ctx, scope, {}); }, 1 << 20,
       kErrPrivateResponseInvalid, kErrPrivateUnavailable},
  };
  for (const Row& row : rows) {
    {
      std::lock_guard lock(fake->mu);
      fake->status = 200;
      fake->bytes = row.bound;
    }
    auto at = row.call();
    ASSERT_TRUE(at) << row.name << ": " << at.error().Message();
    // The decoded text lacks the two quotes, so a full-length match shows that nothing was cut off
    // at the bound.
    EXPECT_EQ(at->AsString().size(), row.bound - 2) << row.name;
    {
      std::lock_guard lock(fake->mu);
      // The status is still 200 from the round before, so the extra byte is the sole reason for
      // the refusal.
      fake->bytes = row.bound + 1;
    }
    auto over = row.call();
    ASSERT_FALSE(over) << row.name;
    EXPECT_TRUE(errors::Is(over.error(), row.too_long))
        << row.name << ": " << over.error().Message();
    {
      std::lock_guard lock(fake->mu);
      fake->status = 503;
      // A tiny valid body, so that the error can come from the status alone.
      fake->bytes = 2;
    }
    auto refused = row.call();
    ASSERT_FALSE(refused) << row.name;
    EXPECT_TRUE(errors::Is(refused.error(), row.unavailable))
        << row.name << ": " << refused.error().Message();
  }
  // The memory routes refuse a reply over 8192 bytes, and any reply that is not their object.
  {
    std::lock_guard lock(fake->mu);
    fake->status = 200;
    fake->bytes = 8193;
  }
  // A valid origin and a listed tool, so BeginMemory gets past its own checks and the error comes
  // from the reply.
  const mcpserver::MemoryOrigin origin{"th-1", "tu-1", "ca-1"};
  EXPECT_TRUE(errors::Is((*browser)->BeginMemory(ctx, "vantorel_remember", origin).error(),
                         kErrInvalidMemoryObservationResponse));
  {
    std::lock_guard lock(fake->mu);
    // Ten bytes are well within the bound and decode, but to a string where an object is needed.
    fake->bytes = 10;
  }
  EXPECT_TRUE(errors::Is((*browser)->BeginMemory(ctx, "vantorel_remember", origin).error(),
                         kErrInvalidMemoryObservationResponse));
  (*server)->Close();
  serving.join();
}

// The computer and question clients name their bridge, so the tool list carries the readiness
// digests the daemon recomputes: SHA-256 of label, NUL, base URL, NUL, capability.
TEST(BridgeClients, ComputerAndQuestionClientsGiveTheReadinessDigests) {
  // Nothing has to listen on these ports: the clients are built and asked for their endpoint, and
  // no request is sent.
  const std::string computer_url = "http://127.0.0.1:43117";
  const std::string question_url = "http://127.0.0.1:43118";
  // The two clients differ in port and capability, so a record that swapped them would not match.
  auto computer = ComputerClient::New(computer_url, std::string(64, 'c'));
  auto questions = QuestionClient::New(question_url, std::string(64, 'q'));
  ASSERT_TRUE(computer && questions);
  // The readiness record is made from the endpoint interface; a null here would mean the client
  // does not offer it.
  const auto* c = core::Narrow<mcpserver::BridgeEndpoint>(computer->get());
  const auto* q = core::Narrow<mcpserver::BridgeEndpoint>(questions->get());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(q, nullptr);
  auto record = mcpserver::ComputerBridgeReadiness(c, q);
  ASSERT_TRUE(record);
  // Python computes the digests independently of the C++ code and prints one a line, the
  // computer's first and then the question's.
  auto oracle = platform::oracle::RunPython(
      "import hashlib, sys\n"
      "for label, url, cap in [(sys.argv[1], sys.argv[2], sys.argv[3]),"
      " (sys.argv[4], sys.argv[5], sys.argv[6])]:\n"
      "    print(hashlib.sha256(b'\\0'.join(x.encode() for x in (label, url, cap))).hexdigest())\n",
      {std::string(mcpserver::kComputerReadinessLabel), computer_url, std::string(64, 'c'),
       std::string(mcpserver::kQuestionReadinessLabel), question_url, std::string(64, 'q')});
  ASSERT_TRUE(oracle);
  const std::vector<std::string> want = platform::oracle::Lines(*oracle);
  // Checked before the lines are indexed below.
  ASSERT_EQ(want.size(), 2u);
  const canonical::ObjectView o = record->AsObject();
  EXPECT_EQ(o.Find("sha256")->AsString(), want[0]);
  EXPECT_EQ(o.Find("questionBridgeSha256")->AsString(), want[1]);
}

}  // namespace
}  // namespace darovidiz::mcpbridge
