// The bridge-backed tools: the argument checks (shared with the bridges) and what reaches the
// browser host.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/bridge_input.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/read_tools.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;

// Turns a row's JSON text into the Object that the checks take. Text that doesn't decode to an
// object is reported through EXPECT with the text itself, and an empty Object comes back, so the
// calling table continues with its next row instead of dereferencing a failed result.
Object Obj(std::string_view json) {
  auto v = canonical::Decode(json);
  EXPECT_TRUE(v && v->IsObject()) << json;
  return v && v->IsObject() ? Object(v->AsObject()) : Object();
}

// A fake browser host that records the queries it is asked and answers a sized thread.
class FakeBrowser : public BrowserHost, public ThreadHost, public MainContextHost {
 public:
  // Records the arguments as they arrive, so a test can tell a call that reached the host from one
  // refused by the server's own check: after a refusal the vector has not grown.
  errors::Result<canonical::Value> OpenBrowser(const CallContext&, const Scope&,
                                               const Object& args) override {
    opened.push_back(args);
    return canonical::Decode(R"({"request_id":"r","status":"queued"})");
  }
  errors::Result<canonical::Value> ReadThread(const CallContext&, const Scope&,
                                              const ThreadQuery& q) override {
    // Only the limit is kept from the thread query; a test reads it back to see that the number in
    // the request reached the host.
    limits.push_back(q.limit);
    // {"t":"xxx"}: 8 bytes of frame.
    return canonical::Value(Object{{"t", std::string(thread_bytes - 8, 'x')}});
  }
  errors::Result<canonical::Value> SearchMainContext(const CallContext&, const Scope&,
                                                     const MainContextQuery& q) override {
    // The whole query is stored, not just its text, because a test also looks at the limit the
    // host receives when the request names none.
    queries.push_back(q);
    return canonical::Decode(R"({"results":[]})");
  }
  std::vector<Object> opened;
  std::vector<int64_t> limits;
  std::vector<MainContextQuery> queries;
  // Size in bytes of the thread answer once encoded, frame included. It has to be at least 8,
  // since ReadThread subtracts the frame from this unsigned value: 64 gives 56 filler characters.
  // It is public so that a test can change it between two calls to the same server.
  size_t thread_bytes = 64;
};

// Exercises the URL check alone first, then the whole browser request, where the idempotency key
// and the set of members count as well. No server or host is involved, so a failure here points at
// the input checks themselves.
TEST(BridgeInputTest, BrowserURLAndRequestChecks) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> urls = {
      {"https://example.com/a?b#c", true},
      {"HTTP://Example.com", true},
      {"http://example.com:8080/", true},
      {"ftp://example.com", false},
      {"http://user@example.com", false},
      {"http://@example.com", false},
      {"http://example.com\\a", false},
      {"http://exa mple.com", false},
      {" http://example.com", false},
      {"http://example.com\t", false},
      {"http:///path", false},
      {"http:opaque", false},
      {"https://example.com/\xc2\x85", false},  // U+0085, a control character
      {"https://example.com/" + std::string(4096 - 20, 'a'), true},
      {"https://example.com/" + std::string(4097 - 20, 'a'), false},
      {"", false},
  };
  for (const Case& c : urls) EXPECT_EQ(ValidateBrowserURL(c.url).has_value(), c.ok) << c.url;

  struct Req {
    std::string json;
    std::string message;  // empty: accepted
  };
  // Keys of 8 and 128 characters are accepted, while 7 and 129 are refused. The tab in the third
  // row is a JSON escape, so the check sees a real control character after decoding. A request
  // without a key has its own message; a wrong type or an unknown member name gets the general
  // one.
  const std::vector<Req> reqs = {
      {R"({"url":"https://example.com","idempotency_key":"12345678"})", ""},
      {R"({"url":"https://example.com","idempotency_key":"1234567"})", "invalid browser request"},
      {R"({"url":"https://example.com","idempotency_key":"1234\t5678"})",
       "invalid browser request"},
      {R"({"url":"https://example.com","idempotency_key":")" + std::string(128, 'k') + R"("})", ""},
      {R"({"url":"https://example.com","idempotency_key":")" + std::string(129, 'k') + R"("})",
       "invalid browser request"},
      {R"({"url":"https://example.com"})", "browser request requires URL and idempotency key"},
      {R"({"url":1,"idempotency_key":"12345678"})", "invalid browser request"},
      {R"({"link":"https://example.com","idempotency_key":"12345678"})", "invalid browser request"},
  };
  for (const Req& r : reqs) {
    auto got = BrowserRequest(Obj(r.json));
    if (r.message.empty()) {
      EXPECT_TRUE(got.has_value()) << r.json;
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful result
      // does not have. The price is that a wrongly accepted row ends the whole test and the rows
      // after it don't run.
      ASSERT_FALSE(got.has_value()) << r.json;
      EXPECT_EQ(got.error().Message(), r.message) << r.json;
    }
  }
}

// Covers the two decoders side by side with one Case type. They treat a missing limit differently:
// the search query reports 0, whereas the thread query fills in 3.
TEST(BridgeInputTest, MainContextAndThreadQueries) {
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
    // Expected limit after decoding; it is compared only for accepted rows, so refused rows leave
    // it at 0.
    int64_t limit = 0;
  };
  // A limit of 0 in the result means that none was given, which is why an explicit 0 is refused,
  // and with a message of its own; 6 is over the maximum of 5 and gets the general message. Member
  // names match in any letter case, so "query" together with "Query" counts as a duplicate and is
  // refused. The text may hold 512 bytes but not 513, and blanks alone don't count as a query.
  const std::vector<Case> search = {
      {R"({"query":"release"})", "", 0},
      {R"({"query":"release","limit":5})", "", 5},
      {R"({"QUERY":"release","Limit":2})", "", 2},
      {R"({"query":"release","limit":0})", "invalid result limit"},
      {R"({"query":"release","limit":6})", "invalid Main context query"},
      {R"({"query":"   "})", "invalid Main context query"},
      {R"({"query":"a\u0007b"})", "invalid Main context query"},
      {R"({"query":")" + std::string(512, 'q') + R"("})", "", 0},
      {R"({"query":")" + std::string(513, 'q') + R"("})", "invalid Main context query"},
      {R"({"query":"x","other":1})", "invalid Main context query"},
      {R"({"query":"x","limit":"2"})", "invalid Main context query"},
      {R"({"query":"x","Query":"y"})", "invalid Main context query"},
  };
  for (const Case& c : search) {
    auto q = DecodeMainContextQuery(Obj(c.json));
    if (c.message.empty()) {
      ASSERT_TRUE(q.has_value()) << c.json;
      EXPECT_EQ(q->limit, c.limit) << c.json;
    } else {
      ASSERT_FALSE(q.has_value()) << c.json;
      EXPECT_EQ(q.error().Message(), c.message) << c.json;
    }
  }
  // Limits from 1 to 50 are accepted. A number too large for 64 bits must be refused with the same
  // message as 51, not wrapped or clamped into range. The last two rows show that the message
  // depends on the shape: a single member with the wrong name is reported as a bad limit, a second
  // member as a bad request.
  const std::vector<Case> thread = {
      {"{}", "", 3},
      {R"({"limit":1})", "", 1},
      {R"({"limit":50})", "", 50},
      {R"({"limit":0})", "invalid Vantorel Thread turn limit"},
      {R"({"limit":51})", "invalid Vantorel Thread turn limit"},
      {R"({"limit":99999999999999999999})", "invalid Vantorel Thread turn limit"},
      {R"({"turns":3})", "invalid Vantorel Thread turn limit"},
      {R"({"limit":3,"more":1})", "invalid Vantorel Thread request"},
  };
  for (const Case& c : thread) {
    auto n = DecodeThreadQuery(Obj(c.json));
    if (c.message.empty()) {
      ASSERT_TRUE(n.has_value()) << c.json;
      // Here the decoder's result is the number itself, not a query struct, so it is compared
      // directly.
      EXPECT_EQ(*n, c.limit) << c.json;
    } else {
      ASSERT_FALSE(n.has_value()) << c.json;
      EXPECT_EQ(n.error().Message(), c.message) << c.json;
    }
  }
}

TEST(BridgeInputTest, MCPChangeAndSessionTitle) {
  // A bare member without enclosing braces, spliced into the request texts below; the surrounding
  // pieces have to supply the commas.
  const std::string server = R"("server":{"id":"x"})";
  // A remove needs an id and may not carry a server; an upsert needs a server and may name an
  // existing_id. The revision runs from 0 to 9007199254740991, which is 2^53 - 1, the largest
  // integer that a JavaScript number holds along with all smaller ones; the next value and -1 are
  // refused. "key-0001" has the minimum 8 characters, "key-001" only 7.
  const std::vector<std::pair<std::string, bool>> changes = {
      {R"({"operation":"remove","id":"a","request_key":"key-0001","revision":0})", true},
      {R"({"operation":"remove","request_key":"key-0001","revision":0})", false},
      {R"({"operation":"remove","id":"a",)" + server + R"(,"request_key":"key-0001","revision":0})",
       false},
      {R"({"operation":"upsert",)" + server + R"(,"request_key":"key-0001","revision":1})", true},
      {R"({"operation":"upsert",)" + server +
           R"(,"existing_id":"e","request_key":"key-0001","revision":1})",
       true},
      {R"({"operation":"upsert","id":"a","request_key":"key-0001","revision":1})", false},
      {R"({"operation":"upsert",)" + server +
           R"(,"request_key":"key-0001","revision":9007199254740991})",
       true},
      {R"({"operation":"upsert",)" + server +
           R"(,"request_key":"key-0001","revision":9007199254740992})",
       false},
      {R"({"operation":"upsert",)" + server + R"(,"request_key":"key-0001","revision":-1})", false},
      {R"({"operation":"upsert",)" + server + R"(,"request_key":"key-001","revision":1})", false},
      {R"({"operation":"rename",)" + server + R"(,"request_key":"key-0001","revision":1})", false},
  };
  for (const auto& [json, ok] : changes) {
    auto st = MCPChangeInput(Obj(json));
    EXPECT_EQ(st.has_value(), ok) << json;
    // The error is read only when there is one. If a bad row was accepted, the EXPECT above has
    // already reported it, and the loop can go on to the next row.
    if (!ok && !st) {
      EXPECT_EQ(st.error().Message(), "invalid MCP change");
    }
  }
  // Puts the title into the JSON text without escaping it. A backslash in the argument therefore
  // becomes a JSON escape: "tab\\there" reaches the decoder as \t and the check as a real tab.
  auto title = [](std::string t) { return R"({"request_id":"req-0001","title":")" + t + R"("})"; };
  // 120 characters that take two bytes each in UTF-8, 240 bytes in all. That this title passes
  // while one more "e" makes it fail shows that the limit counts characters and not bytes.
  std::string t120;
  for (int i = 0; i < 120; ++i) t120 += "\u00e9";
  // Blanks at either end are refused, not trimmed away, and Unicode spaces such as U+00A0, U+2003
  // and U+3000 count as blanks. The separators U+2028 and U+2029 are refused inside a title
  // because they break lines just as a newline does. The last two rows keep the title valid, so
  // only the short request_id or the extra member can be the cause.
  const std::vector<std::pair<std::string, bool>> titles = {
      {title("Release notes"), true},
      {title(t120), true},
      {title(t120 + "e"), false},
      {title(" padded"), false},
      {title("line\u2028break"), false},
      {title("para\u2029break"), false},
      {title("tab\\there"), false},
      {title("   "), false},
      {title("\u00a0Release"), false},
      {title("\u3000"), false},
      {title("Release\u2003"), false},
      {R"({"request_id":"short","title":"ok"})", false},
      {R"({"request_id":"req-0001","title":"ok","more":1})", false},
  };
  for (const auto& [json, ok] : titles) {
    auto st = SessionTitleInput(Obj(json));
    EXPECT_EQ(st.has_value(), ok) << json;
    if (!ok && !st) {
      EXPECT_EQ(st.error().Message(), "invalid session title");
    }
  }
}

// A fake configuration host that can rename the session while renames are on.
class FakeConfig : public MCPConfigHost, public SessionRenameHost {
 public:
  errors::Result<canonical::Value> ConfigureMCP(const CallContext&, const Scope&,
                                                const Object&) override {
    return canonical::Decode(R"({"status":"proposed"})");
  }
  errors::Result<canonical::Value> ListMCPServers(const CallContext&, const Scope&,
                                                  const Object&) override {
    return canonical::Decode(R"({"servers":[]})");
  }
  errors::Result<canonical::Value> RenameSession(const CallContext&, const Scope&,
                                                 const Object&) override {
    return canonical::Decode(R"({"status":"renamed"})");
  }
  // Reads the public flag at each call, so a test can turn renames off after the server has been
  // built.
  bool SessionRenameEnabled() override { return enabled; }
  bool enabled = true;
};

// Runs the configuration tools through CallTool, with the request wrapped in a "request" member as
// an agent sends it. Only mcp_config is set in the options, yet the rename tool works too: the
// server reaches the rename side through that same host object.
TEST(BridgeToolsConfigTest, ConfigurationAndRenameTools) {
  auto svc = std::make_shared<mcpserver_testing::RecordingService>();
  auto config = std::make_shared<FakeConfig>();
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  o.mcp_config = config;
  auto server = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(server, nullptr);
  const CallContext ctx;
  EXPECT_FALSE(server->CallTool(ctx, "vantorel_list_mcp_servers", R"({"request":{}})").is_error);
  // A remove without an id is refused by the shape check. The agent sees a fixed sentence here,
  // not the "invalid MCP change" text that the check itself returns.
  ToolResult bad = server->CallTool(
      ctx, "vantorel_configure_mcp",
      R"({"request":{"operation":"remove","request_key":"key-0001","revision":0}})");
  ASSERT_TRUE(bad.is_error);
  EXPECT_EQ(bad.structured.AsObject().Find("detail")->AsString(),
            "A valid MCP change is required.");
  EXPECT_FALSE(
      server
          ->CallTool(
              ctx, "vantorel_configure_mcp",
              R"({"request":{"operation":"remove","id":"a","request_key":"key-0001","revision":0}})")
          .is_error);
  // Kept in a variable because the identical request is sent again once renames are off; the flag
  // is then the only difference between success and refusal.
  const std::string rename = R"({"request":{"request_id":"req-0001","title":"Release"}})";
  EXPECT_FALSE(server->CallTool(ctx, "vantorel_rename_session", rename).is_error);
  ToolResult bad_title = server->CallTool(ctx, "vantorel_rename_session",
                                          R"({"request":{"request_id":"req-0001","title":" x"}})");
  ASSERT_TRUE(bad_title.is_error);
  EXPECT_EQ(bad_title.structured.AsObject().Find("detail")->AsString(),
            "A concise chat title and request_id are required.");
  // The test still shares ownership of the host, so this change is seen by the running server
  // without building a new one.
  config->enabled = false;
  ToolResult off = server->CallTool(ctx, "vantorel_rename_session", rename);
  ASSERT_TRUE(off.is_error);
  // Off at this moment: the tool is not listed, so the call names no tool of the surface.
  EXPECT_EQ(off.structured.AsObject().Find("detail")->AsString(),
            "Unknown or unavailable Vantorel tool.");
}

// Fixture with a server whose only host is a FakeBrowser. The test keeps its own pointer to the
// fake to read what was recorded and to set the thread size.
class BridgeToolsTest : public mcpserver_testing::ServerTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, so that the server built below is the one left in server_
    // for the test.
    ServerTest::SetUp();
    browser_ = std::make_shared<FakeBrowser>();
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.browser = browser_;
    server_ = mcpserver_testing::MustNew(svc_, o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
    // without checking it again.
    ASSERT_NE(server_, nullptr);
  }
  std::string Detail(const ToolResult& r) {
    return std::string(r.structured.AsObject().Find("detail")->AsString());
  }
  std::shared_ptr<FakeBrowser> browser_;
};

// Follows each browser-backed tool from the raw request to the host. All three tools are served by
// the one object given as the browser option.
TEST_F(BridgeToolsTest, ToolsCheckThenAskTheHost) {
  const CallContext ctx;
  ToolResult bad = server_->CallTool(
      ctx, "vantorel_open_browser",
      R"({"request":{"url":"HTTP://u@example.com","idempotency_key":"12345678"}})");
  ASSERT_TRUE(bad.is_error);
  EXPECT_EQ(Detail(bad), "A valid HTTP(S) URL and idempotency key are required.");
  // The refused URL must not have reached the host; checking the error alone would not show that.
  EXPECT_TRUE(browser_->opened.empty());
  ToolResult ok = server_->CallTool(
      ctx, "vantorel_open_browser",
      R"({"request":{"url":"HTTPS://example.com","idempotency_key":"12345678"}})");
  ASSERT_FALSE(ok.is_error);
  ASSERT_EQ(browser_->opened.size(), 1u);

  ToolResult s =
      server_->CallTool(ctx, "vantorel_search_main_context", R"({"request":{"query":"release"}})");
  ASSERT_FALSE(s.is_error);
  ASSERT_EQ(browser_->queries.size(), 1u);
  // The host gets 0 when the request has no limit, so picking a default is left to the host. The
  // call below sends that same 0 explicitly and is refused.
  EXPECT_EQ(browser_->queries[0].limit, 0);
  ToolResult s0 = server_->CallTool(ctx, "vantorel_search_main_context",
                                    R"({"request":{"query":"release","limit":0}})");
  ASSERT_TRUE(s0.is_error);
  EXPECT_EQ(mcpserver_testing::CodeOf(s0), "domain_validation_failed");

  // The bound is on the encoded thread as a whole: 65528 filler characters plus the 8 bytes of
  // frame make 65536, which still passes, and one more byte turns the answer into an error. The
  // size is checked after the host has answered, so both calls reach it.
  for (size_t bytes : {size_t{65536}, size_t{65537}}) {
    browser_->thread_bytes = bytes;
    ToolResult t = server_->CallTool(ctx, "vantorel_get_thread", R"({"request":{"limit":50}})");
    if (bytes == 65536) {
      EXPECT_FALSE(t.is_error) << bytes;
    } else {
      ASSERT_TRUE(t.is_error);
      EXPECT_EQ(Detail(t), "Vantorel Thread exceeded its public result bounds.");
    }
  }
  EXPECT_EQ(browser_->limits.back(), 50);
  ToolResult t51 = server_->CallTool(ctx, "vantorel_get_thread", R"({"request":{"limit":51}})");
  ASSERT_TRUE(t51.is_error);
  EXPECT_EQ(Detail(t51), "Provide an optional recent turn limit from 1 to 50.");
}

// Hosts that fail every call with a text an agent must never see.
class FailingHosts : public BrowserHost,
                     public MainContextHost,
                     public ThreadHost,
                     public QuestionHost,
                     public MCPConfigHost,
                     public SessionRenameHost {
 public:
  using R = errors::Result<canonical::Value>;
  // The text holds an address and a capability on purpose: the failure table searches the written
  // result for the address, so passing a host's message through to the agent would be noticed.
  static R Fail() { return errors::Fail("bridge at 127.0.0.1:4711 refused capability abc"); }
  R OpenBrowser(const CallContext&, const Scope&, const Object&) override { return Fail(); }
  R SearchMainContext(const CallContext&, const Scope&, const MainContextQuery&) override {
    return Fail();
  }
  R ReadThread(const CallContext&, const Scope&, const ThreadQuery&) override { return Fail(); }
  R AskUser(const CallContext&, const Scope&, const Object&) override { return Fail(); }
  R ConfigureMCP(const CallContext&, const Scope&, const Object&) override { return Fail(); }
  R ListMCPServers(const CallContext&, const Scope&, const Object&) override { return Fail(); }
  R RenameSession(const CallContext&, const Scope&, const Object&) override { return Fail(); }
  // Has to be true, or the rename row could be turned away as switched off before the host's
  // failure is reached.
  bool SessionRenameEnabled() override { return true; }
};

// Every failure of the bridge-backed tools, by handler: the check's refusal, no host, and a host
// error, each with its fixed code, status and detail.
TEST(BridgeToolsFailureTable, EachFailureCarriesItsFixedFault) {
  auto svc = std::make_shared<mcpserver_testing::RecordingService>();
  ServerOptions bare_options;
  bare_options.scope = mcpserver_testing::SampleScope();
  auto bare = mcpserver_testing::MustNew(svc, bare_options);
  auto hosts = std::make_shared<FailingHosts>();
  // Copied from the bare options, so the two servers differ in their hosts and nothing else.
  ServerOptions failing_options = bare_options;
  failing_options.browser = hosts;
  failing_options.questions = hosts;
  failing_options.mcp_config = hosts;
  auto failing = mcpserver_testing::MustNew(svc, failing_options);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(failing, nullptr);

  using Handler = std::function<ToolResult(const Server&, const Object&)>;
  // The lambdas below give handlers with different parameters one common signature, so a row can
  // name any of them. They call the handlers directly and not through CallTool, which would answer
  // for an unlisted tool before its handler could give the fault being tested.
  const CallContext ctx;
  const Handler open = [&](const Server& s, const Object& r) {
    return Handlers::OpenBrowser(ctx, s, r);
  };
  const Handler search = [&](const Server& s, const Object& r) {
    return Handlers::SearchMainContext(ctx, s, r);
  };
  const Handler thread = [&](const Server& s, const Object& r) {
    return Handlers::ReadThread(ctx, s, r);
  };
  const Handler ask = [&](const Server& s, const Object& r) {
    return Handlers::AskUser(ctx, s, r);
  };
  // Listing and configuring share one handler, which tells them apart by the tool name passed in.
  const Handler list = [&](const Server& s, const Object& r) {
    return Handlers::CallMCPConfig(ctx, s, "vantorel_list_mcp_servers", r);
  };
  const Handler configure = [&](const Server& s, const Object& r) {
    return Handlers::CallMCPConfig(ctx, s, "vantorel_configure_mcp", r);
  };
  const Handler rename = [&](const Server& s, const Object& r) {
    return Handlers::RenameSession(ctx, s, r);
  };
  // The requests from here to the title are valid, so in the rows that use them only the host can
  // cause the failure.
  const std::string url = R"({"url":"https://example.com/","idempotency_key":"key-0001"})";
  const std::string question =
      R"({"request_id":"req-0001","questions":[{"id":"q1","question":"Go?"}]})";
  const std::string change =
      R"({"operation":"remove","id":"srv","request_key":"key-0001","revision":0})";
  const std::string title = R"({"request_id":"req-0001","title":"Release"})";
  // The server and handler are borrowed pointers to locals of this test, which outlive the rows.
  struct Row {
    std::string name;
    const Server* server;
    const Handler* handler;
    std::string request;
    std::string code;
    int status;
    std::string detail;
  };
  const std::string validation = "domain_validation_failed";
  const std::string unavailable = "not_available";
  // Refused input is always 422 and a missing or failing host 503. The bad URL runs on the server
  // without hosts and still expects 422, which pins the order: input is checked before the host is
  // looked for. Search is the one tool here whose detail differs between no host and a failing
  // host; thread, ask, list, configure and rename use the same text for both.
  const std::vector<Row> rows = {
      {"open: bad url", bare.get(), &open, R"({"url":"ftp://x","idempotency_key":"key-0001"})",
       validation, 422, "A valid HTTP(S) URL and idempotency key are required."},
      {"open: host error", failing.get(), &open, url, unavailable, 503,
       "Desktop browser request is unavailable."},
      {"search: bad query", failing.get(), &search, R"({"query":" "})", validation, 422,
       "Provide a nonempty query of at most 512 bytes and an optional limit from 1 to 5."},
      {"search: no host", bare.get(), &search, R"({"query":"release"})", unavailable, 503,
       "Main context retrieval is unavailable."},
      {"search: host error", failing.get(), &search, R"({"query":"release"})", unavailable, 503,
       "Main context retrieval is unavailable for this session."},
      {"thread: bad limit", failing.get(), &thread, R"({"limit":0})", validation, 422,
       "Provide an optional recent turn limit from 1 to 50."},
      {"thread: no host", bare.get(), &thread, "{}", unavailable, 503,
       "Vantorel Thread is unavailable for this session."},
      {"thread: host error", failing.get(), &thread, "{}", unavailable, 503,
       "Vantorel Thread is unavailable for this session."},
      {"ask: bad question", failing.get(), &ask, R"({"request_id":"req-0001","questions":[]})",
       validation, 422, "Request validation failed."},
      {"ask: no host", bare.get(), &ask, question, unavailable, 503,
       "Question request is unavailable or its scope changed."},
      {"ask: host error", failing.get(), &ask, question, unavailable, 503,
       "Question request is unavailable or its scope changed."},
      {"list: not empty", failing.get(), &list, R"({"x":1})", validation, 422,
       "An empty request is required."},
      {"list: no host", bare.get(), &list, "{}", unavailable, 503,
       "MCP configuration is unavailable."},
      {"list: host error", failing.get(), &list, "{}", unavailable, 503,
       "MCP configuration is unavailable."},
      {"configure: bad shape", failing.get(), &configure,
       R"({"operation":"remove","request_key":"key-0001","revision":0})", validation, 422,
       "A valid MCP change is required."},
      {"configure: no host", bare.get(), &configure, change, unavailable, 503,
       "MCP configuration is unavailable."},
      {"configure: host error", failing.get(), &configure, change, unavailable, 503,
       "MCP configuration is unavailable."},
      {"rename: bad title", failing.get(), &rename,
       R"({"request_id":"req-0001","title":"a\u2028b"})", validation, 422,
       "A concise chat title and request_id are required."},
      {"rename: no host", bare.get(), &rename, title, unavailable, 503,
       "Chat title request is unavailable or its scope changed."},
      {"rename: host error", failing.get(), &rename, title, unavailable, 503,
       "Chat title request is unavailable or its scope changed."},
  };
  for (const Row& row : rows) {
    ToolResult r = (*row.handler)(*row.server, Obj(row.request));
    ASSERT_TRUE(r.is_error) << row.name;
    const canonical::ObjectView fault = r.structured.AsObject();
    EXPECT_EQ(fault.Find("code")->AsString(), row.code) << row.name;
    EXPECT_EQ(fault.Find("status")->AsInt().Int64().first, row.status) << row.name;
    EXPECT_EQ(fault.Find("detail")->AsString(), row.detail) << row.name;
    // Searches the complete written result, not just the detail, so the host's text can't slip out
    // through another member.
    EXPECT_EQ(mcpserver_testing::Written(r).find("127.0.0.1"), std::string::npos) << row.name;
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
