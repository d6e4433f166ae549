#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/server_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::platform::http {
namespace {

using namespace std::chrono_literals;

using testing::EchoHandler;
using testing::GateHandler;
using testing::RawClient;
using testing::Running;

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto handler = std::make_shared<EchoHandler>();
  Running run(handler);
  EXPECT_EQ(run.server->Address(), "127.0.0.1");
  EXPECT_NE(run.port(), 0);
  RawClient c(run.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("GET /a%2Fb/c?q=x+y%21&q=second HTTP/1.1\r\nHost: h\r\nX-Probe: one\r\n\r\n"
             "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
             "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a/b/c|x y!|0|nobody|fits|one");
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "POST /p|-|3|body|fits|-");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 404);
  EXPECT_EQ(r3->body, "404 page not found\n");
  EXPECT_EQ(handler->calls.load(), 3);
}

TEST(ServerTest, HeadAnswersWithoutBodyAndHttp10Closes) {
  Running run(std::make_shared<EchoHandler>());
  RawClient c(run.port());
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.0\r\n\r\n"));
  auto head = c.Read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length of the body a GET would get is announced, yet no body follows: the next bytes
  // are the second answer, after which the HTTP/1.0 client is let go.
  EXPECT_NE(head->head.find("Content-Length: 25"), std::string::npos) << head->head;
  EXPECT_EQ(head->body.substr(0, 5), "HTTP/");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(ServerTest, BodyBoundsAreReportedToTheHandler) {
  Options options;
  options.max_body_bytes = 1000;
  Running run(std::make_shared<EchoHandler>(), options);
  struct Case {
    std::string name;
    std::string request;
    std::string body;  // of the answer
    bool closes;
  };
  const std::string fits(1000, 'a');
  const std::string over(1001, 'a');
  const std::vector<Case> cases = {
      {"exact length", "POST /b HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + fits,
       "POST /b|-|1000|body|fits|-", false},
      {"one byte over, declared", "POST /b HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + over,
       "POST /b|-|0|body|large|-", true},
      {"chunked within",
       "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + fits + "\r\n0\r\n\r\n",
       "POST /b|-|1000|body|fits|-", false},
      {"chunked over",
       "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + fits +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "POST /b|-|0|body|large|-", true},
      {"empty declared body", "POST /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "POST /b|-|0|body|fits|-", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
    if (tc.closes) {
      EXPECT_TRUE(c.ClosedByServer());
    } else {
      ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\n\r\n"));
      auto again = c.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "GET /again|-|0|nobody|fits|-");
    }
  }
}

TEST(ServerTest, MalformedOrOversizeRequestsAreRefusedBeforeTheHandler) {
  auto handler = std::make_shared<EchoHandler>();
  Options options;
  options.max_header_bytes = 2048;
  options.max_target_bytes = 256;
  Running run(handler, options);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header block", "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'x') + "\r\n\r\n", 431},
      {"many fields",
       [] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 300; ++i) r += "X-F" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       431},
      {"request line", "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n", 414},
      {"malformed", "GET / NOT-HTTP\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400},
      // A coding before chunked would have to be undone; the body is never read as chunked.
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
      {"codings over two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       501},
      {"chunked not last",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"only an unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"length beside chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"folded header line", "GET / HTTP/1.1\r\nX-Probe: one\r\n two\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-Probe: one\r\n\ttwo\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two equal Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"two Host fields over HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(handler->calls.load(), 0);
  // Just within the bounds still passes.
  RawClient c(run.port());
  ASSERT_TRUE(c.Send("GET /" + std::string(255, 'p') + " HTTP/1.1\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A server that reads no cookie counts Cookie lines apart and drops them: a browser's cookies of
// the host never make its answer a 431, and the handler sees none; the other lines keep to their
// bound, and so do the cookies to theirs.
TEST(ServerTest, CookiesCountApartAndNeverReachTheHandler) {
  auto handler = std::make_shared<EchoHandler>();
  Options options;
  options.max_header_bytes = 2048;
  options.max_cookie_bytes = 100000;
  Running run(handler, options);
  auto cookies = [](int lines, size_t each) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
      out += (i % 2 ? "cookie: c" : "Cookie: c") + std::to_string(i) + "=" +
             std::string(each, 'v') + "\r\n";
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"80 KB of cookies, a body after them",
       "POST /p?q=1 HTTP/1.1\r\nX-Probe: seen\r\n" + cookies(20, 4000) +
           "Content-Length: 3\r\n\r\nabc",
       200, "POST /p|1|3|body|fits|seen"},
      {"one cookie line of 90 KB", "GET / HTTP/1.1\r\n" + cookies(1, 90000) + "\r\n", 200,
       "GET /|-|0|nobody|fits|-"},
      {"a cookie named in the value only", "GET / HTTP/1.1\r\nX-Probe: Cookie: a=b\r\n\r\n", 200,
       "GET /|-|0|nobody|fits|Cookie: a=b"},
      {"cookies past their bound", "GET / HTTP/1.1\r\n" + cookies(26, 4000) + "\r\n", 431, ""},
      {"other fields past theirs beside few cookies",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'x') + "\r\n" + cookies(1, 10) + "\r\n", 431,
       ""},
      {"a folded cookie line", "GET / HTTP/1.1\r\nCookie: a=b\r\n c=d\r\n\r\n", 400, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.body);
    }
  }
  EXPECT_EQ(handler->calls.load(), 3);
}

// A request no parser could read is answered 400 as soon as its bad line is in, not left to
// the header deadline to close in silence; most of these never end their header block at all.
TEST(ServerTest, UnreadableRequestsAreAnswered400AtOnce) {
  auto handler = std::make_shared<EchoHandler>();
  Running run(handler);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"target without its slash", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"line feeds alone", "GET / HTTP/1.1\nHost: a\n\n"},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"no version", "GET /\r\n"},
      {"no request line", "hello world\r\n"},
      {"two spaces", "GET  / HTTP/1.1\r\n"},
      {"words after the version", "GET / HTTP/1.1 extra\r\n"},
      {"a method that is no token", "G@T / HTTP/1.1\r\n"},
      {"a field without a colon", "GET / HTTP/1.1\r\nno colon here\r\n"},
      {"a space in a field name", "GET / HTTP/1.1\r\nBad Name: v\r\n"},
      {"a carriage return inside a line", "GET / HTTP/1.1\r\nHost: a\rb\r\n"},
      {"a NUL in a field", std::string("GET / HTTP/1.1\r\nX: a\0b", 22)},
      // A chunk-size line is a line like the others: the first, or one after a chunk.
      {"a chunk-size line ended by a line feed alone",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n"},
      {"a later chunk-size line ended by a line feed alone",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "2;x=y\nab\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(handler->calls.load(), 0);
  // The forms a client may send still pass: absolute form, OPTIONS *, a field value with a tab.
  for (const std::string request :
       {"GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /z HTTP/1.1\r\nX-T: a\tb\r\n\r\n",
        // Chunks whose data hold line feeds, with an extension, and a trailer.
        "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;x=y\r\na\nb\r\nA\r\n\n\n\n\n\n\n\n\n\n\n\r\n0\r\nX-T: t\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 400);
  }
}

TEST(ServerTest, SlowClientsAreDroppedWhileOthersAreServed) {
  Options options;
  options.read_header_timeout = 1s;
  options.idle_timeout = 1s;
  // Zero asks for no bound and gets the default; the stalled body is dropped once the rate's
  // grace has passed with nothing more come.
  options.body_read_timeout = Duration::zero();
  options.body_rate_grace = 1s;
  auto listened = Server::Listen("127.0.0.1", 0, std::make_shared<EchoHandler>(), options);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  // Every client connects and sends what it will send before serving begins, so the server
  // finds the whole requests of the well-behaved ones at once and no time-out can race a
  // busy machine: only the slow clients wait for more.
  RawClient good(server->Port());
  ASSERT_TRUE(good.Send("GET /ok HTTP/1.1\r\n\r\n"));
  RawClient idle(server->Port());
  ASSERT_TRUE(idle.Send("GET /once HTTP/1.1\r\n\r\n"));
  RawClient silent(server->Port());  // sends nothing
  RawClient trickle(server->Port());
  ASSERT_TRUE(trickle.Send("GET /slow HTTP/1.1\r\nX-Pa"));  // never finishes its header
  RawClient stalled_body(server->Port());
  ASSERT_TRUE(stalled_body.Send("POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  auto r = good.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /ok|-|0|nobody|fits|-");
  ASSERT_TRUE(idle.Read());  // then it says nothing more

  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(trickle.ClosedByServer());
  EXPECT_TRUE(stalled_body.ClosedByServer());
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(server->Shutdown(30s).has_value());
  serving.wait();
}

TEST(ServerTest, ManyConcurrentClientsAreAllAnswered) {
  auto handler = std::make_shared<EchoHandler>();
  Options options;
  options.max_connections = 16;
  Running run(handler, options);
  constexpr int kClients = 48;
  constexpr int kRequests = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // At the bound an idle connection may be closed to make room; like any keep-alive
      // client, this one then sends its request again on a new connection. A connection taken
      // on before its request came may give way too, told busy: the client asks again once the
      // Retry-After has passed, as it says.
      auto c = std::make_unique<RawClient>(run.port());
      for (int i = 0; i < kRequests; ++i) {
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        const std::string request = "GET /m?q=" + q + " HTTP/1.1\r\n\r\n";
        std::optional<RawClient::Reply> r;
        if (c->Send(request)) r = c->Read();
        for (int again = 0; again < 3 && (!r || r->status == 503); ++again) {
          if (r && r->head.find("Retry-After: 1\r\n") == std::string::npos) break;
          if (r) std::this_thread::sleep_for(1s);
          r.reset();
          c = std::make_unique<RawClient>(run.port());
          if (c->Send(request)) r = c->Read();
        }
        if (r && r->body == "GET /m|" + q + "|0|nobody|fits|-") ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

TEST(ServerTest, ConnectionsBeyondTheBoundWaitWhileEveryOneRunsARequest) {
  auto gate = std::make_shared<GateHandler>();
  Options options;
  options.max_connections = 2;
  Running run(gate, options);
  RawClient a(run.port());
  RawClient b(run.port());
  ASSERT_TRUE(a.Send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(2);
  // No running request gives way: the third connection is not refused, it waits, and is
  // served once a ends.
  RawClient c(run.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /c HTTP/1.1\r\n\r\n"));
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->entered, 2);
  }
  a.Close();
  gate->WaitEntered(3);
  gate->Release();
  for (RawClient* client : {&b, &c}) {
    auto r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "finished");
  }
  EXPECT_EQ(gate->cancelled.load(), 1);
}

// With a bounded wait, a client past the bound while every connection runs a request is
// answered 503 once its wait is over (and one that comes while another waits, at once); with
// room again the next client is served.
TEST(ServerTest, ConnectionsBeyondTheBoundAreAnswered503AfterTheirWait) {
  auto gate = std::make_shared<GateHandler>();
  Options options;
  options.max_connections = 2;
  options.at_bound_wait = 50ms;
  Running run(gate, options);
  RawClient a(run.port());
  RawClient b(run.port());
  ASSERT_TRUE(a.Send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(2);
  for (const char* name : {"c", "d"}) {
    SCOPED_TRACE(name);
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(std::string("GET /") + name + " HTTP/1.1\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->entered, 2);
  }
  gate->Release();
  for (RawClient* client : {&a, &b}) {
    auto r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "finished");
  }
  // With room again, the next client is served: once the ends of a and b have reached the
  // server's thread (a client before that is told 503, and asks again).
  a.Close();
  b.Close();
  std::optional<RawClient::Reply> served;
  for (int tries = 0; tries < 1000 && !served; ++tries) {
    RawClient e(run.port());
    ASSERT_TRUE(e.Send("GET /e HTTP/1.1\r\n\r\n"));
    auto r = e.Read();
    ASSERT_TRUE(r);
    if (r->status != 503) served = std::move(r);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "finished");
}

// A server given a busy answer of its own tells every client it has no room for with it, the
// one that waited for room at the server and the one parked by the accept loop alike: its
// status, type and body, with "Retry-After: 1" and "Connection: close".
TEST(ServerTest, TheBusyAnswerIsTheOneConfigured) {
  auto gate = std::make_shared<GateHandler>();
  Options options;
  options.max_connections = 1;
  options.at_bound_wait = 300ms;
  options.busy.status = 503;
  options.busy.headers.clear();
  options.busy.SetHeader("Content-Type", "application/json");
  options.busy.body = R"({"code":"busy"})";
  Running run(gate, options);
  RawClient holder(run.port());
  ASSERT_TRUE(holder.Send("GET /a HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(1);
  RawClient waiting(run.port());
  ASSERT_TRUE(waiting.Send("GET /w HTTP/1.1\r\n\r\n"));
  RawClient parked(run.port());
  ASSERT_TRUE(parked.Send("GET /p HTTP/1.1\r\n\r\n"));
  for (RawClient* c : {&waiting, &parked}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->head;
    EXPECT_EQ(r->body, R"({"code":"busy"})");
    EXPECT_NE(r->head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r->head;
    EXPECT_NE(r->head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << r->head;
    EXPECT_NE(r->head.find("\r\nConnection: close\r\n"), std::string::npos) << r->head;
  }
  gate->Release();
  auto h = holder.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "finished");
}

// While every connection the bound allows is open, a request that waited longer than
// at_bound_queue_wait for the one handler thread is answered 503 and its connection closed;
// below the bound, or without the option, it waits its turn and is handled.
// A client parked by the accept loop while another waits for room is handed on when that wait
// ends, and its own wait counts from when it was taken: it is told busy once one wait has passed
// in all, not after a second one at the server. The bounds are wide (a wait of 2 s, the client
// parked told busy within 3 s, where a second wait would take 4 s), so that a busy machine
// does not change the outcome.
TEST(ServerTest, AClientParkedForRoomWaitsOneWaitInAll) {
  auto gate = std::make_shared<GateHandler>();
  Options options;
  options.max_connections = 1;
  options.at_bound_wait = 2s;
  Running run(gate, options);
  RawClient holder(run.port());
  ASSERT_TRUE(holder.Send("GET /a HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(1);
  // The first past the bound waits at the server; once it does, the next is parked.
  RawClient waiting(run.port());
  ASSERT_TRUE(waiting.Send("GET /w HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  const auto began = std::chrono::steady_clock::now();
  RawClient parked(run.port());
  ASSERT_TRUE(parked.Send("GET /p HTTP/1.1\r\n\r\n"));
  auto w = waiting.Read();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 503);
  auto p = parked.Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 503) << p->head;
  EXPECT_NE(p->head.find("Retry-After: 1\r\n"), std::string::npos) << p->head;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s)
      << "the parked client waited a second wait at the server";
  gate->Release();
  auto h = holder.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "finished");
}

TEST(ServerTest, ARequestThatWaitedTooLongAtTheBoundIsAnswered503) {
  struct Case {
    const char* name;
    size_t max_connections;
    Duration queue_wait;
    int status;
  };
  const Case cases[] = {
      {"at the bound", 2, 50ms, 503},
      {"below the bound", 3, 50ms, 200},
      {"no queue bound", 2, Duration::zero(), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<GateHandler>();
    Options options;
    options.max_connections = c.max_connections;
    options.handler_threads = 1;
    options.at_bound_queue_wait = c.queue_wait;
    Running run(gate, options);
    RawClient a(run.port());
    ASSERT_TRUE(a.Send("GET /a HTTP/1.1\r\n\r\n"));
    gate->WaitEntered(1);
    RawClient b(run.port());
    ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\n\r\n"));
    // b waits behind a for longer than the queue bound.
    std::this_thread::sleep_for(100ms);
    gate->Release();
    auto first = a.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "finished");
    auto second = b.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, c.status);
    if (c.status == 503) {
      EXPECT_TRUE(b.ClosedByServer());
    } else {
      EXPECT_EQ(second->body, "finished");
    }
  }
}

TEST(ServerTest, ANewClientAtTheBoundTakesTheLongestIdleConnectionsPlace) {
  Options options;
  options.max_connections = 3;
  Running run(std::make_shared<EchoHandler>(), options);
  // Three kept-alive connections, each idle after one answer, oldest first.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(run.port()));
    ASSERT_TRUE(idle.back()->Send("GET /once HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read());
  }
  RawClient next(run.port());
  ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\n\r\n"));
  auto r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /next|-|0|nobody|fits|-");
  EXPECT_TRUE(idle[0]->ClosedByServer());
  // The others keep their connections.
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(idle[i]->Send("GET /again HTTP/1.1\r\n\r\n"));
    auto again = idle[i]->Read();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "GET /again|-|0|nobody|fits|-");
  }
}

// At the bound with no idle connection, a new client takes the place of the connection longest
// in a reading phase that holds its share (2 of 4 here), and never of one whose phase is
// within its share.
TEST(ServerTest, AtTheBoundAPhasePastItsShareGivesWay) {
  struct Case {
    std::string name;
    int bodies;  // connections in their body phase, then silent ones in their header phase
    int silent;
    bool body_gives_way;  // else the first silent one does
  };
  const std::vector<Case> cases = {
      {"bodies past their share", 3, 1, true},
      {"headers past their share", 1, 3, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options options;
    options.max_connections = 4;
    options.max_body_phase = 2;
    options.max_header_phase = 2;
    auto handler = std::make_shared<EchoHandler>();
    Running run(handler, options);
    // The silent ones connect first: the server accepts in order, so by the time the last body
    // has its go-ahead every silent one is in its header phase, the oldest first.
    std::vector<std::unique_ptr<RawClient>> silent, bodies;
    for (int i = 0; i < tc.silent; ++i) silent.push_back(std::make_unique<RawClient>(run.port()));
    for (int i = 0; i < tc.bodies; ++i) {
      bodies.push_back(std::make_unique<RawClient>(run.port()));
      ASSERT_TRUE(bodies.back()->Send(
          "POST /b HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
      auto cont = bodies.back()->Read();
      ASSERT_TRUE(cont) << i;
      EXPECT_EQ(cont->status, 100);
    }
    RawClient probe(run.port());
    ASSERT_TRUE(probe.Send("GET /p HTTP/1.1\r\n\r\n"));
    auto r = probe.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /p|-|0|nobody|fits|-");
    // It is told busy, not closed without a word: its request may have come unread.
    RawClient& gone = tc.body_gives_way ? *bodies[0] : *silent[0];
    auto told = gone.Read();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->status, 503) << told->head;
    EXPECT_NE(told->head.find("Retry-After: 1\r\n"), std::string::npos) << told->head;
    EXPECT_TRUE(gone.ClosedByServer());
    for (int i = tc.body_gives_way ? 1 : 0; i < tc.bodies; ++i) {
      ASSERT_TRUE(bodies[i]->Send("abcd"));
      auto done = bodies[i]->Read();
      ASSERT_TRUE(done) << i;
      EXPECT_EQ(done->body, "POST /b|-|4|body|fits|-");
    }
    for (int i = tc.body_gives_way ? 0 : 1; i < tc.silent; ++i) {
      ASSERT_TRUE(silent[i]->Send("GET /s HTTP/1.1\r\n\r\n"));
      auto done = silent[i]->Read();
      ASSERT_TRUE(done) << i;
      EXPECT_EQ(done->body, "GET /s|-|0|nobody|fits|-");
    }
  }
}

// At the bound, with the client's wait bounded, the places of connections that would give way
// (kept-alive ones idle long enough, or those of a reading phase past its share, such as clients
// that trickle a header block and never finish it) count as room: a burst of new clients arriving
// together is handed on and served, each in the place of one of them, rather than all but the
// first told busy at once.
TEST(ServerTest, NewClientsAtTheBoundTakeThePlacesOfThoseThatWouldGiveWay) {
  struct Case {
    const char* name;
    int idle;        // kept-alive connections idle after an answer
    int unfinished;  // connections that sent part of a header block and nothing since
    int newcomers;
  };
  const Case cases[] = {
      {"idle connections give way", 8, 0, 8},
      {"unfinished headers past their share give way", 1, 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.max_connections = 8;
    options.at_bound_wait = 1h;  // no client here is refused for its wait
    // The idle case: an answered connection gives way at once; the other case keeps the default,
    // so that only the unfinished headers give way.
    if (c.unfinished == 0) options.eviction_min_idle = std::chrono::nanoseconds(1);
    Running run(std::make_shared<EchoHandler>(), options);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.unfinished; ++i) {
      held.push_back(std::make_unique<RawClient>(run.port()));
      ASSERT_TRUE(held.back()->Send("GET /slow HTTP/1.1\r\nX-Slow: a"));
    }
    // Taken on in the order they came: once the last of these is answered, every connection
    // before it has its place.
    for (int i = 0; i < c.idle; ++i) {
      held.push_back(std::make_unique<RawClient>(run.port()));
      ASSERT_TRUE(held.back()->Send("GET /once HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(held.back()->Read());
    }
    // The newcomers connect and ask together.
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; i < c.newcomers; ++i)
      newcomers.push_back(std::make_unique<RawClient>(run.port()));
    for (auto& n : newcomers) ASSERT_TRUE(n->Send("GET /new HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < c.newcomers; ++i) {
      auto r = newcomers[i]->Read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200) << i << " " << r->head;
      EXPECT_EQ(r->body, "GET /new|-|0|nobody|fits|-") << i;
    }
    // The oldest of those that gave way are gone: an idle one closed with nothing said, an
    // unfinished one told busy.
    if (c.unfinished == 0) {
      EXPECT_FALSE(held[0]->Read()) << "an idle connection that gave way was sent something";
    } else {
      auto told = held[0]->Read();
      ASSERT_TRUE(told);
      EXPECT_EQ(told->status, 503) << told->head;
    }
    EXPECT_TRUE(held[0]->EndedByServer());
  }
}

// At the bound, with every place held by a client that trickles its header block and more such
// clients than the server gives room for at once, a client whose request has come whole is not
// told busy behind them: the room goes to it first, in the place of the oldest unfinished one.
// Everyone connects and sends before serving begins, so the accept loop finds them all at once,
// in the order they came, and the newcomer last.
TEST(ServerTest, ANewcomerAmongClientsTricklingTheirHeadersIsServed) {
  Options options;
  options.max_connections = 4;
  options.at_bound_wait = 1h;  // no client here is told busy for its wait
  auto listened = Server::Listen("127.0.0.1", 0, std::make_shared<EchoHandler>(), options);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  // Twice the places: the first four take them, one more waits for room, the rest are past the
  // room the server gives.
  std::vector<std::unique_ptr<RawClient>> unfinished;
  for (int i = 0; i < 8; ++i) {
    unfinished.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(unfinished.back()->Send("GET /slow HTTP/1.1\r\nX-Slow: a"));
  }
  RawClient newcomer(server->Port());
  ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\n\r\n"));
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  auto r = newcomer.Read();
  EXPECT_TRUE(r);
  if (r) {
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_EQ(r->body, "GET /new|-|0|nobody|fits|-");
  }
  // The oldest unfinished one gave its place, told busy (no assertion returns before the server
  // is closed: the serving thread would be waited for without end).
  auto told = unfinished[0]->Read();
  EXPECT_TRUE(told);
  if (told) {
    EXPECT_EQ(told->status, 503) << told->head;
  }
  EXPECT_TRUE(unfinished[0]->EndedByServer());
  server->Close();
  serving.wait();
}

// At the bound, with every place held by a client that asked for an answer larger than the
// system takes at once and never reads it, a newcomer is served in the place of the one whose
// answer has waited longest: it gives way once its answer has waited a few seconds, long before
// its write deadline (the longest there is, 10 s) or the newcomer's wait for room (7 s: told busy
// then) would end.
TEST(ServerTest, ClientsThatNeverTakeTheirAnswersGiveWayToANewcomer) {
  Options options;
  options.max_connections = 2;
  options.at_bound_wait = 7s;
  options.write_timeout = 10s;
  Running run(std::make_shared<EchoHandler>(), options);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawClient>(run.port()));
    ASSERT_TRUE(stalled.back()->Send("GET /big HTTP/1.1\r\n\r\n"));
  }
  RawClient newcomer(run.port());
  ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\n\r\n"));
  auto r = newcomer.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, "GET /new|-|0|nobody|fits|-");
  // One of them gave its place (the one whose answer began to wait first): it gets less than
  // its whole answer; the other, reading now, gets all of its own.
  int cut = 0;
  for (auto& c : stalled) cut += c->Read() ? 0 : 1;
  EXPECT_EQ(cut, 1);
}

TEST(ServerTest, AClientThatStopsReadingIsDroppedByTheWriteDeadline) {
  Options options;
  options.max_connections = 1;
  options.write_timeout = 1s;
  Running run(std::make_shared<EchoHandler>(), options);
  RawClient reader_that_stops(run.port());
  ASSERT_TRUE(reader_that_stops.Send("GET /big HTTP/1.1\r\n\r\n"));
  // The only slot is busy writing, which no client may take; the next one is served only once
  // the write gives up.
  RawClient next(run.port());
  ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\n\r\n"));
  auto r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /next|-|0|nobody|fits|-");
  EXPECT_FALSE(reader_that_stops.Read());  // less than the whole answer came
}

// Hostile clients hold many connections at once: stalled bodies, bodies trickling one byte
// every 3 s, and idle kept-alive connections. Throughout, a normal request on a new connection
// is answered within a second, and every hostile connection is closed in the end.
TEST(ServerTest, StalledTricklingAndIdleClientsCannotStallTheServer) {
  Options options;
  options.read_header_timeout = 1s;
  options.body_read_timeout = 2s;
  options.body_rate_grace = 1s;
  options.idle_timeout = 5s;  // longer than the probe may wait: only eviction makes room
  options.write_timeout = 1s;
  auto handler = std::make_shared<EchoHandler>();
  Running run(handler, options);
  constexpr int kIdle = 256;
  constexpr int kStalled = 300;
  constexpr int kTrickling = 300;
  std::vector<std::unique_ptr<RawClient>> idle, stalled, trickling;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(run.port()));
    ASSERT_TRUE(idle.back()->Send("GET /once HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read()) << i;
  }
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawClient>(run.port()));
    (void)stalled.back()->Send("POST /stalled HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  }
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<RawClient>(run.port()));
    (void)trickling.back()->Send("POST /trickle HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop.load()) {
      for (auto& c : trickling) (void)c->Send("t");
      for (int i = 0; i < 30 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } joined{stop, trickler};
  // Held past every deadline: the trickle's first byte after the start, and more.
  const auto until = std::chrono::steady_clock::now() + 7s;
  int probes = 0;
  while (std::chrono::steady_clock::now() < until) {
    RawClient probe(run.port());
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(probe.Send("GET /health?q=" + std::to_string(probes) +
                           " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // The first probe's connection queues behind the hostile ones still waiting to be
    // accepted; from then on each is answered within a second.
    auto r = probe.Read(probes == 0 ? 20000 : 1000);
    ASSERT_TRUE(r) << "probe " << probes << " not answered within a second";
    EXPECT_EQ(r->body, "GET /health|" + std::to_string(probes) + "|0|nobody|fits|-");
    ++probes;
    std::this_thread::sleep_for(100ms);
  }
  stop.store(true);
  trickler.join();
  EXPECT_GT(probes, 5);
  for (auto* group : {&idle, &stalled, &trickling}) {
    for (size_t i = 0; i < group->size(); ++i) {
      EXPECT_TRUE((*group)[i]->EndedByServer()) << i;
    }
  }
  // None of the stalled or trickling requests reached the handler.
  EXPECT_EQ(handler->calls.load(), kIdle + probes);
}

TEST(ServerTest, ShutdownLetsARunningRequestFinishAndClosesIdleConnections) {
  auto gate = std::make_shared<GateHandler>();
  auto listened = Server::Listen("127.0.0.1", 0, gate);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  RawClient idle(server->Port());
  RawClient busy(server->Port());
  ASSERT_TRUE(busy.Send("GET /work HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(1);

  auto stopping = std::async(std::launch::async, [&] { return server->Shutdown(30s); });
  // Serving ends at once, and no new connection is accepted.
  Status served = serving.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(errors::Is(served.error(), kErrServerClosed));
  EXPECT_TRUE(idle.ClosedByServer());

  gate->Release();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  EXPECT_NE(r->head.find("Connection: close"), std::string::npos) << r->head;
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(stopping.get().has_value());
  EXPECT_EQ(gate->cancelled.load(), 0);
}

// Every request sent before the stop is answered: on a new connection the server has not yet
// taken from the kernel's queue, on one taken but not read yet, and on a kept-alive connection
// whose next request has come but is not read yet. A connection that sent nothing is closed.
TEST(ServerTest, ShutdownAnswersEveryRequestSentBeforeIt) {
  auto handler = std::make_shared<EchoHandler>();
  auto listened = Server::Listen("127.0.0.1", 0, handler);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  constexpr int kKept = 25, kNew = 25;
  const std::string request = "GET /r HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> kept, fresh;
  for (int i = 0; i < kKept; ++i) {
    kept.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(kept.back()->Send(request));
    auto first = kept.back()->Read();
    ASSERT_TRUE(first) << i;
    EXPECT_EQ(first->status, 200);
  }
  RawClient silent(server->Port());
  for (int i = 0; i < kNew; ++i) {
    fresh.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(fresh.back()->connected());
    ASSERT_TRUE(fresh.back()->Send(request));
  }
  for (auto& c : kept) ASSERT_TRUE(c->Send(request));
  const Status stopped = server->Shutdown(30s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  for (auto* clients : {&kept, &fresh}) {
    int answered = 0;
    for (auto& c : *clients) {
      auto r = c->Read();
      if (r && r->status == 200) ++answered;
    }
    EXPECT_EQ(answered, static_cast<int>(clients->size())) << (clients == &kept ? "kept" : "new");
  }
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_FALSE(serving.get());
}

TEST(ServerTest, ShutdownDeadlineCancelsRequestsThatDoNotFinish) {
  auto gate = std::make_shared<GateHandler>();
  auto listened = Server::Listen("127.0.0.1", 0, gate);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  RawClient busy(server->Port());
  ASSERT_TRUE(busy.Send("GET /stuck HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(1);
  Status stopped = server->Shutdown(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), kErrShutdownDeadline));
  EXPECT_TRUE(busy.ClosedByServer());
  serving.wait();
  server.reset();  // waits for the handler, whose context has ended
  EXPECT_EQ(gate->cancelled.load(), 1);
}

TEST(ServerTest, AClientThatGoesAwayCancelsItsRunningRequest) {
  struct Case {
    std::string name;
    void (*leave)(RawClient&);
  };
  const std::vector<Case> cases = {
      {"orderly close", [](RawClient& c) { c.Close(); }},
      {"reset", [](RawClient& c) { c.Reset(); }},
      {"half close", [](RawClient& c) { c.CloseWrite(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto gate = std::make_shared<GateHandler>();
    Options options;
    options.max_connections = 1;
    Running run(gate, options);
    RawClient leaving(run.port());
    ASSERT_TRUE(leaving.Send("GET /wait HTTP/1.1\r\n\r\n"));
    gate->WaitEntered(1);
    tc.leave(leaving);
    // Never released: only the cancelled context lets the handler return.
    ASSERT_TRUE(gate->WaitFinished(1));
    EXPECT_EQ(gate->cancelled.load(), 1);
    leaving.Close();
    // The connection is let go: the only slot serves the next client.
    gate->Release();
    RawClient next(run.port());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\n\r\n"));
    auto r = next.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "finished");
    EXPECT_EQ(gate->cancelled.load(), 1);
  }
}

TEST(ServerTest, ANextRequestWhileOneRunsDoesNotCancelIt) {
  auto gate = std::make_shared<GateHandler>();
  Running run(gate);
  RawClient c(run.port());
  ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\n\r\n"));
  gate->WaitEntered(1);
  ASSERT_TRUE(c.Send("GET /second HTTP/1.1\r\n\r\n"));
  gate->Release();
  for (int i = 0; i < 2; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "finished");
  }
  EXPECT_EQ(gate->cancelled.load(), 0);
}

TEST(ServerTest, ShutdownBeforeServeAndListenFailures) {
  auto listened = Server::Listen("127.0.0.1", 0, std::make_shared<EchoHandler>());
  ASSERT_TRUE(listened);
  EXPECT_TRUE((*listened)->Shutdown(1s).has_value());
  Status served = (*listened)->Serve();
  ASSERT_FALSE(served);
  EXPECT_TRUE(errors::Is(served.error(), kErrServerClosed));

  // The port is taken while the first server holds it.
  auto first = Server::Listen("127.0.0.1", 0, std::make_shared<EchoHandler>());
  ASSERT_TRUE(first);
  EXPECT_FALSE(Server::Listen("127.0.0.1", (*first)->Port(), std::make_shared<EchoHandler>()));
  EXPECT_FALSE(Server::Listen("localhost", 0, std::make_shared<EchoHandler>()));
  EXPECT_FALSE(Server::Listen("::1", 0, std::make_shared<EchoHandler>()));
  EXPECT_FALSE(Server::Listen("127.0.0.1", -1, std::make_shared<EchoHandler>()));
  EXPECT_FALSE(Server::Listen("127.0.0.1", 0, nullptr));
}

TEST(ServerTest, CurlSendsALargeBodyWithExpectContinue) {
  Running run(std::make_shared<EchoHandler>());
  // curl asks "Expect: 100-continue" before a body this large; the server must say go on.
  auto out = oracle::RunPython(R"(
import subprocess, sys
body = "z" * 200000
r = subprocess.run(["curl", "-s", "--max-time", "20", "-H", "X-Probe: curl",
                    "--data-binary", "@-", sys.argv[1]], input=body.encode(),
                   capture_output=True)
sys.stdout.write(r.stdout.decode())
)",
                               {"http://127.0.0.1:" + std::to_string(run.port()) + "/up"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "POST /up|-|200000|body|fits|curl");
}

// Streams "one", then waits for the test to say go before "two" and the end; records how its
// writes fared.
class StreamHandler : public Handler {
 public:
  void Serve(const Request& req, Response& res) override {
    if (res.stream == nullptr) {
      res.body = "unstreamed";
      return;
    }
    res.SetHeader("Content-Type", "text/event-stream");
    res.SetHeader("X-Split", "bad\r\nInjected: yes");
    Status begun = res.stream->Begin(res);
    Status first = res.stream->Write("one\n");
    {
      std::unique_lock lock(mu);
      wrote_first = begun.has_value() && first.has_value();
      cv.notify_all();
    }
    auto reg = req.context.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go || req.context.Done(); });
    lock.unlock();
    Status second = res.stream->Write("two\n");
    lock.lock();
    second_failed = !second.has_value() && errors::Is(second.error(), kErrStreamClosed);
    ended = true;
    cv.notify_all();
  }
  void WaitFirst() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return wrote_first; });
  }
  void Go() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  bool WaitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return ended; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool wrote_first = false, go = false, ended = false, second_failed = false;
};

TEST(ServerTest, AStreamedReplyReachesTheClientWriteByWrite) {
  auto handler = std::make_shared<StreamHandler>();
  Running run(handler);
  RawClient c(run.port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\n\r\n"));
  handler->WaitFirst();
  // The first write is on the wire before the handler goes on.
  auto head = c.Read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head->head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(head->head.find("Injected"), std::string::npos);
  EXPECT_EQ(c.ReadThrough("one\n\r\n"), "4\r\none\n\r\n");
  handler->Go();
  ASSERT_TRUE(handler->WaitEnded());
  EXPECT_FALSE(handler->second_failed);
  EXPECT_EQ(c.ReadThrough("0\r\n\r\n"), "4\r\ntwo\n\r\n0\r\n\r\n");
  // The same connection serves the next request after the last chunk.
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\n\r\n"));
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(c.ReadThrough("0\r\n\r\n"), "4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n");

  // curl reads the chunks as one body.
  auto second = std::make_shared<StreamHandler>();
  second->Go();
  Running run2(second);
  auto out = oracle::RunPython(R"(
import subprocess, sys
r = subprocess.run(["curl", "-sN", "--max-time", "20", sys.argv[1]], capture_output=True)
sys.stdout.write(r.stdout.decode())
)",
                               {"http://127.0.0.1:" + std::to_string(run2.port()) + "/events"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "one\ntwo\n");
}

TEST(ServerTest, AClientLeavingAStreamEndsItsContextAndItsWrites) {
  auto handler = std::make_shared<StreamHandler>();
  Running run(handler);
  RawClient c(run.port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.0\r\n\r\n"));
  handler->WaitFirst();
  auto head = c.Read();
  ASSERT_TRUE(head);
  // HTTP/1.0: no chunks, the close ends the body.
  EXPECT_NE(head->head.find("Connection: close"), std::string::npos);
  c.Close();
  // Never told to go on: only the ended context lets the handler write again, and fail.
  ASSERT_TRUE(handler->WaitEnded());
  EXPECT_TRUE(handler->second_failed);
}

// The trailer section of a chunked body is held to the header block's bound, and a field the
// parser cannot hold (65,534 bytes and more) is refused, never thrown past the connection. Each
// refusal closes its connection; a kept-alive connection opened before is still answered.
TEST(ServerTest, TrailersOverTheBoundAreRefusedAndTheServerGoesOn) {
  const std::string kHead =
      "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  auto many = [](size_t fields) {
    std::string t;
    for (size_t i = 0; i < fields; ++i) t += "X-T" + std::to_string(i % 10) + ": 1\r\n";
    return t;
  };
  struct Case {
    std::string name;
    size_t max_header_bytes;  // 0: the default
    std::string rest;         // after the first chunk
    int status;
  };
  const std::vector<Case> cases = {
      {"name of 65,533 bytes", 0, "0\r\n" + std::string(65533, 'n') + ": v\r\n\r\n", 431},
      {"name of 65,534 bytes", 0, "0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", 431},
      {"value of 65,533 bytes", 0, "0\r\nX-T: " + std::string(65533, 'v') + "\r\n\r\n", 431},
      {"value of 65,534 bytes", 0, "0\r\nX-T: " + std::string(65534, 'v') + "\r\n\r\n", 431},
      {"one field just over the bound", 0, "0\r\nX-T: " + std::string(32768, 'v') + "\r\n\r\n",
       431},
      {"many small fields", 0, "0\r\n" + many(8000) + "\r\n", 431},
      {"a chunk line over the bound", 0, "1;x=" + std::string(40000, 'e') + "\r\nz\r\n0\r\n\r\n",
       431},
      // A bound wider than the parser can hold: the field the parser throws on is refused.
      {"name of 65,534 bytes under a wide bound", 200000,
       "0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", 400},
      {"value of 65,534 bytes under a wide bound", 200000,
       "0\r\nX-T: " + std::string(65534, 'v') + "\r\n\r\n", 400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options options;
    if (tc.max_header_bytes != 0) options.max_header_bytes = tc.max_header_bytes;
    auto handler = std::make_shared<EchoHandler>();
    Running run(handler, options);
    RawClient other(run.port());
    ASSERT_TRUE(other.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(other.Read());
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(kHead + tc.rest));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.ClosedByServer());
    ASSERT_TRUE(other.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto after = other.Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after|-|0|nobody|fits|-");
    EXPECT_EQ(handler->calls.load(), 2);  // the refused request never reached it
  }
  // Within the bound, trailers pass and the connection goes on.
  Running run(std::make_shared<EchoHandler>());
  RawClient c(run.port());
  ASSERT_TRUE(c.Send(kHead + "0\r\n" + many(100) + "X-Last: " + std::string(20000, 'v') +
                     "\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /t|-|3|body|fits|-");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next|-|0|nobody|fits|-");
}

// A header a handler sets that the library cannot send is a 500, not the end of the server.
TEST(ServerTest, AnAnswerTheLibraryCannotHoldIsAServerError) {
  class HugeHeader : public Handler {
   public:
    void Serve(const Request& req, Response& res) override {
      if (req.path == "/huge") res.SetHeader("X-Huge", std::string(70000, 'h'));
      res.body = "body";
    }
  };
  Running run(std::make_shared<HugeHeader>());
  RawClient c(run.port());
  ASSERT_TRUE(c.Send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->head.find("X-Huge"), std::string::npos);
  ASSERT_TRUE(c.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto fine = c.Read();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "body");
}

// With refuse_oversized_bodies, a body over the bound is answered 413 by the server, before any
// handler runs, and the connection is closed once the answer is out.
TEST(ServerTest, OversizedBodiesCanBeRefusedBeforeAnyHandler) {
  Options options;
  options.max_body_bytes = 1000;
  options.refuse_oversized_bodies = true;
  auto handler = std::make_shared<EchoHandler>();
  Running run(handler, options);
  const std::string fits(1000, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"declared over", "POST /b HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + fits + "a", 413},
      {"declared over, asking to go on",
       "POST /b HTTP/1.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 413},
      {"chunked over",
       "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + fits +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"exact", "POST /b HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + fits, 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = handler->calls.load();
    RawClient c(run.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);  // never a 100 first
    EXPECT_EQ(handler->calls.load(), before + (tc.status == 200 ? 1 : 0));
    if (tc.status == 413) {
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
}

// Raises the soft limit on open files to what a test with many connections needs.
bool EnoughDescriptors(rlim_t want) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= want) return true;
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max < want) return false;
  l.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// A flood without a token holds the connection bound: 600 connections stall their bodies and
// 600 send a header they never finish. The desktop's kept-alive connection, asking every 100 ms,
// is never closed to make room for them without its answer (while clients wait for room it may
// give its place up after an answer, saying so, and then asks on a new connection, as a client
// does), every request of it is answered, and a new client is still answered.
TEST(ServerTest, AWorkingKeepAliveConnectionOutlastsAFloodAtTheBound) {
  ASSERT_TRUE(EnoughDescriptors(4096));
  auto handler = std::make_shared<EchoHandler>();
  Running run(handler);  // the served bounds: 256 connections, 1 s before an idle one gives way
  auto desktop = std::make_unique<RawClient>(run.port());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<bool> lost{false};
  std::thread working([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string q = std::to_string(i);
      std::optional<RawClient::Reply> r;
      if (desktop->Send("GET /desk?q=" + q + " HTTP/1.1\r\nHost: h\r\n\r\n")) r = desktop->Read();
      if (!r || r->body != "GET /desk|" + q + "|0|nobody|fits|-") {
        lost.store(true);
        return;
      }
      answered.fetch_add(1);
      if (r->head.find("Connection: close\r\n") != std::string::npos)
        desktop = std::make_unique<RawClient>(run.port());
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } joined{stop, working};
  while (answered.load() < 3 && !lost.load()) std::this_thread::sleep_for(10ms);

  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(std::make_unique<RawClient>(run.port()));
    (void)flood.back()->Send("POST /stall HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab");
    flood.push_back(std::make_unique<RawClient>(run.port()));
    (void)flood.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: a");
  }
  RawClient probe(run.port());
  ASSERT_TRUE(probe.Send("GET /probe HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = probe.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /probe|-|0|nobody|fits|-");
  // The desktop goes on through the flood's own time-outs.
  const int seen = answered.load();
  while (answered.load() < seen + 10 && !lost.load()) std::this_thread::sleep_for(10ms);
  stop.store(true);
  working.join();
  EXPECT_FALSE(lost.load()) << "the desktop's connection was closed after " << answered.load()
                            << " answers";
  // Only the desktop and the probe reached the handler.
  EXPECT_EQ(handler->calls.load(), answered.load() + 1);
}

// The listener's queue is as long as the system lets it be (ss, as the system reads it, beside the
// system's bound).
TEST(ServerTest, TheListenQueueIsAsLongAsTheSystemAllows) {
  long bound = 0;
  if (!(std::ifstream("/proc/sys/net/core/somaxconn") >> bound)) {
    GTEST_SKIP() << "no /proc/sys/net/core/somaxconn";
  }
  Running run(std::make_shared<EchoHandler>());
  auto listed = oracle::RunCommand({"ss", "-ltnH", "sport = :" + std::to_string(run.port())});
  if (!listed) GTEST_SKIP() << "no ss";
  // State, Recv-Q (connections waiting), Send-Q (the queue's length), local address, peer.
  std::istringstream fields(*listed);
  std::string state, waiting, length;
  fields >> state >> waiting >> length;
  EXPECT_EQ(state, "LISTEN") << *listed;
  EXPECT_EQ(length, std::to_string(std::min<long>(bound, 65535))) << *listed;
}

// Out of descriptors, the server still takes each new client, with the descriptor it keeps aside
// for that, and tells it busy at once rather than leave it in the kernel's queue (where it and the
// clients behind it would wait until a descriptor is free); with descriptors again, the next
// client is served.
TEST(ServerTest, OutOfDescriptorsANewClientIsToldBusyAtOnce) {
  auto handler = std::make_shared<EchoHandler>();
  Running run(handler);
  RawClient warm(run.port());
  ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(warm.Read());
  constexpr int kClients = 3;
  // The clients' sockets come first: connecting them takes no descriptor.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>());
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  std::vector<int> fillers;
  struct Restore {
    rlimit limit;
    std::vector<int>& fillers;
    ~Restore() {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{was, fillers};
  {
    // Every descriptor below a bound just above the highest one open is taken.
    const int highest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(highest) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->Connect(run.port()));
    ASSERT_TRUE(c->Send("GET /c HTTP/1.1\r\n\r\n"));
  }
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << r->head;
    EXPECT_TRUE(c->EndedByServer());
  }
  EXPECT_EQ(handler->calls.load(), 1);
  for (int fd : fillers) ::close(fd);
  fillers.clear();
  RawClient after(run.port());
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\n\r\n"));
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /after|-|0|nobody|fits|-");
}

// Holds each request that asks for it until released: "/stream" begins a streamed reply first,
// "/wait" says it waits (Stream::Waits); anything else is answered at once.
class HoldingHandler : public Handler {
 public:
  void Serve(const Request& req, Response& res) override {
    if (req.path != "/stream" && req.path != "/wait") {
      res.body = "plain";
      return;
    }
    if (req.path == "/stream") {
      res.SetHeader("Content-Type", "text/event-stream");
      if (!res.stream->Begin(res) || !res.stream->Write("held\n")) return;
    } else {
      res.stream->Waits();
    }
    auto reg = req.context.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return released || req.context.Done(); });
    if (req.context.Done()) ++cancelled;
    if (req.path == "/wait") res.body = "waited";
  }
  // The bound only keeps a broken server from hanging the test; no assertion depends on it.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return held >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  int cancelled = 0;
  bool released = false;
};

size_t ProcessThreads() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Requests that stream or wait do not hold the handler threads: with many times the pool's size
// held, plain requests are answered before any is released, and once they end the threads they
// took are given back.
TEST(ServerTest, StreamsAndWaitingRequestsLeaveThePoolToOtherRequests) {
  auto handler = std::make_shared<HoldingHandler>();
  Options options;
  options.handler_threads = 2;
  Running run(handler, options);
  const size_t before = ProcessThreads();
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 2 * kEach; ++i) {
    holders.push_back(std::make_unique<RawClient>(run.port()));
    ASSERT_TRUE(holders.back()->Send(i % 2 == 0 ? "GET /stream HTTP/1.1\r\n\r\n"
                                                : "GET /wait HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(handler->WaitHeld(2 * kEach));
  for (int i = 0; i < 20; ++i) {
    RawClient plain(run.port());
    ASSERT_TRUE(plain.Send("GET /plain HTTP/1.1\r\n\r\n"));
    auto r = plain.Read();
    ASSERT_TRUE(r) << "plain request " << i << " was not answered while others were held";
    EXPECT_EQ(r->body, "plain");
  }
  {
    std::lock_guard lock(handler->mu);
    EXPECT_FALSE(handler->released);
  }
  handler->Release();
  for (int i = 0; i < 2 * kEach; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(holders[i]->ReadThrough("0\r\n\r\n")) << i;
    } else {
      auto r = holders[i]->Read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, "waited");
    }
  }
  // The threads that took the held requests' places end; the bound only keeps a broken pool
  // from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ProcessThreads() > before + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(ProcessThreads(), before + 2);
}

// An orderly stop ends open streams first, however many there are, and still lets a request
// that waits finish: nothing runs past the stop's bound.
TEST(ServerTest, ShutdownEndsOpenStreamsWithinItsBound) {
  auto handler = std::make_shared<HoldingHandler>();
  Options options;
  options.handler_threads = 2;
  auto listened = Server::Listen("127.0.0.1", 0, handler, options);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  constexpr int kStreams = 40;
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(streams.back()->Send("GET /stream HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(handler->WaitHeld(kStreams));
  EXPECT_TRUE(server->Shutdown(5s));
  {
    std::lock_guard lock(handler->mu);
    EXPECT_EQ(handler->cancelled, kStreams);
  }
  serving.wait();
}

TEST(RequestTest, QueryValuesAndHeadersFollowFormRules) {
  Request r;
  r.raw_query = "a=1&b=&c&a=2&d=%zz&e=%41%20b+c&;x=1";
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_EQ(r.QueryValue("b"), "");
  EXPECT_EQ(r.QueryValue("c"), "");
  EXPECT_EQ(r.QueryValue("d"), std::nullopt);
  EXPECT_EQ(r.QueryValue("e"), "A b c");
  EXPECT_EQ(r.QueryValue("z"), std::nullopt);
  r.headers = {{"X-One", "first"}, {"x-one", "second"}};
  EXPECT_EQ(r.Header("X-ONE"), "first");
  EXPECT_EQ(r.Header("X-Two"), std::nullopt);
  Response res;
  res.SetHeader("ETag", "\"1\"");
  res.SetHeader("etag", "\"2\"");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.Header("ETAG"), "\"2\"");
}

}  // namespace
}  // namespace darovidiz::platform::http
