#include "mcpbridge/clients.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/canonical/canonical.h"

namespace darovidiz::mcpbridge {
namespace {

// A fake configuration bridge, named as such: answers GET /capabilities with a set status and
// body, and POST /rename with the object it was sent; it records each request's method, path
// and bearer.
class FakeConfigBridge : public http::Handler {
 public:
  void Serve(const http::Request& r, http::Response& w) override {
    std::lock_guard lock(mu);
    requests.push_back(r.method + " " + r.path + " " +
                       std::string(r.Header("Authorization").value_or("")) +
                       (r.has_body ? " body" : ""));
    w.SetHeader("Content-Type", "application/json");
    if (r.path == "/capabilities") {
      w.status = status;
      w.body = capabilities;
      return;
    }
    w.body = r.body;
  }
  std::mutex mu;
  int status = 200;
  std::string capabilities = R"({"session_rename":"vantorel-session-rename-v1"})";
  std::vector<std::string> requests;
};

class ConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<FakeConfigBridge>();
    auto server = http::Server::Listen("127.0.0.1", 0, bridge_);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Close();
    serving_.join();
  }
  std::shared_ptr<MCPConfigClient> Client() {
    auto c = MCPConfigClient::New("http://127.0.0.1:" + std::to_string(server_->Port()),
                                  std::string(64, 'c'));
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
      std::lock_guard lock(bridge_->mu);
      bridge_->status = c.status;
      bridge_->capabilities = c.body;
    }
    auto client = Client();
    client->NegotiateSessionRename(ctx);
    EXPECT_EQ(client->SessionRenameEnabled(), c.on) << c.status << " " << c.body;
  }
  std::lock_guard lock(bridge_->mu);
  EXPECT_EQ(bridge_->requests.front(), "GET /capabilities Bearer " + std::string(64, 'c'));
}

TEST_F(ConfigClientTest, RenameSendsOnlyWhenNegotiatedAndTheTitleHolds) {
  const auto ctx = platform::sync::Background();
  const canonical::Object args{{"request_id", "rename-0001"}, {"title", "Ship the docs"}};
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
  const canonical::Object bad{{"request_id", "rename-0001"}, {"title", " padded"}};
  EXPECT_TRUE(errors::Is(on->RenameSession(ctx, {}, bad).error(), kErrSessionRenameUnavailable));
  std::lock_guard lock(bridge_->mu);
  EXPECT_EQ(bridge_->requests.size(), 2u);
  EXPECT_EQ(bridge_->requests.back(), "POST /rename Bearer " + std::string(64, 'c') + " body");

  // A bridge that is not there leaves rename off.
  auto nowhere = MCPConfigClient::New("http://127.0.0.1:1", std::string(64, 'c'));
  ASSERT_TRUE(nowhere);
  (*nowhere)->NegotiateSessionRename(ctx);
  EXPECT_FALSE((*nowhere)->SessionRenameEnabled());
}

}  // namespace
}  // namespace darovidiz::mcpbridge
