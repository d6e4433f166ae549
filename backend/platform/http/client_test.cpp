#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/http.h"

namespace darovidiz::platform::http {
namespace {

using namespace std::chrono_literals;

// Answers a body of the size given in the target, or waits for release on "/block" (and then
// calls the hook set for the request).
class SizedHandler : public Handler {
 public:
  void Serve(const Request& request, Response& response) override {
    if (request.path == "/block") {
      if (on_block) on_block();
      released.get_future().wait();
      response.body = "late";
      return;
    }
    if (request.path == "/echo") {
      response.body = request.method + " " + request.body;
      if (auto a = request.Header("authorization")) response.SetHeader("X-Auth", std::string(*a));
      return;
    }
    response.status = 200;
    response.body.assign(std::stoul(request.path.substr(1)), 'x');
  }
  std::promise<void> released;
  std::function<void()> on_block;
};

struct Served {
  Served() {
    handler = std::make_shared<SizedHandler>();
    auto s = Server::Listen("127.0.0.1", 0, handler);
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Served() {
    try {
      handler->released.set_value();
    } catch (...) {
    }
    server->Close();
    thread.join();
  }
  ClientRequest Req(std::string target) const {
    ClientRequest r;
    r.host = "127.0.0.1";
    r.port = server->Port();
    r.target = std::move(target);
    r.body = "";
    return r;
  }
  std::shared_ptr<SizedHandler> handler;
  std::unique_ptr<Server> server;
  std::thread thread;
};

TEST(ClientTest, SendsHeadersAndBodyAndReadsTheReply) {
  Served s;
  Client c;
  ClientRequest r = s.Req("/echo");
  r.body = "{\"a\":1}";
  r.headers.push_back({"Authorization", "Bearer abc"});
  auto res = c.Do(sync::Background(), r, 1024);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST {\"a\":1}");
  EXPECT_EQ(res->Header("x-auth").value_or(""), "Bearer abc");
}

TEST(ClientTest, ReplyBodyAtTheBoundIsReadAndOneMoreIsMarked) {
  Served s;
  Client c;
  for (size_t bound : {size_t{0}, size_t{1}, size_t{65536}, size_t{524288}}) {
    auto at = c.Do(sync::Background(), s.Req("/" + std::to_string(bound)), bound);
    ASSERT_TRUE(at.has_value());
    EXPECT_FALSE(at->body_too_large);
    EXPECT_EQ(at->body.size(), bound);
    auto over = c.Do(sync::Background(), s.Req("/" + std::to_string(bound + 1)), bound);
    ASSERT_TRUE(over.has_value());
    EXPECT_TRUE(over->body_too_large) << bound;
    EXPECT_TRUE(over->body.empty());
  }
}

TEST(ClientTest, OwnTimeOutCancellationAndDeadlineAreToldApart) {
  {
    Served s;
    Client c(ClientOptions{.timeout = 50ms});
    auto res = c.Do(sync::Background(), s.Req("/block"), 10);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), kErrClientTimeout)) << res.error().Message();
  }
  {
    Served s;
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    s.handler->on_block = cancel;  // cancelled once the request is in the handler
    Client c;
    auto res = c.Do(ctx, s.Req("/block"), 10);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), sync::kErrCanceled)) << res.error().Message();
  }
  {
    Served s;
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 50ms);
    Client c;
    auto res = c.Do(ctx, s.Req("/block"), 10);
    cancel();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), sync::kErrDeadlineExceeded)) << res.error().Message();
  }
}

TEST(ClientTest, ConnectionRefusedIsATransportError) {
  uint16_t port;
  {
    Served s;
    port = s.server->Port();
  }
  Client c;
  ClientRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  auto res = c.Do(sync::Background(), r, 10);
  ASSERT_FALSE(res.has_value());
  EXPECT_FALSE(errors::Is(res.error(), kErrClientTimeout));
}

// A reply the parser cannot hold fails the exchange; the caller goes on.
TEST(ClientTest, AReplyTheParserCannotHoldIsAFailedExchange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a header field of 65,534 bytes",
       "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(65534, 'v') + "\r\nContent-Length: 0\r\n\r\n"},
      {"a trailer name of 65,534 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
           std::string(65534, 'n') + ": v\r\n\r\n"},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Answers once the request is in, whatever it is.
    std::thread peer([listener, reply = reply] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      std::string_view rest = reply;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fd);
    });
    ClientRequest r;
    r.host = "127.0.0.1";
    r.port = ntohs(addr.sin_port);
    r.target = "/";
    auto res = Client().Do(sync::Background(), r, 1024);
    peer.join();
    ::close(listener);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Message().starts_with("http: exchange failed: "))
        << res.error().Message();
  }
}

TEST(URLTest, SplitsTheParts) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, user, host, port, path, query;
    bool has_user = false, has_query = false;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, "http", "", "127.0.0.1", "8080", "", "", false, false},
      {"HTTPS://Example.com/a/b?x=1", true, "https", "", "Example.com", "", "/a/b", "x=1", false,
       true},
      {"http://u:p@h/", true, "http", "u:p", "h", "", "/", "", true, false},
      {"http://@h", true, "http", "", "h", "", "", "", true, false},
      {"http://h/?", true, "http", "", "h", "", "/", "", false, true},
      {"http://[::1]:9/x", true, "http", "", "[::1]", "9", "/x", "", false, false},
      {"mailto:a@b", true, "mailto", "", "", "", "", "", false, false},
      {"http://h\\x", false, "", "", "", "", "", ""},
      {"http://h x", false, "", "", "", "", "", ""},
      {"http://h:8a", false, "", "", "", "", "", ""},
      {"://h", false, "", "", "", "", "", ""},
      {"1http://h", false, "", "", "", "", "", ""},
      {"nocolon", false, "", "", "", "", "", ""},
      {std::string("http://h\x01"), false, "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->has_user, c.has_user) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
    EXPECT_EQ(u->has_query, c.has_query) << c.text;
  }
  EXPECT_EQ(ParseURL("mailto:a@b")->opaque, "a@b");
}

}  // namespace
}  // namespace darovidiz::platform::http
