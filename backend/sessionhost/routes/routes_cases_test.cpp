// The router's case tables over a real loopback server, driven by curl: browser and identity
// checks, routing and leases, strict bodies and cursors; and the fault replies byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "acp/artifacts/grok_discovery.h"
#include "acp/readers/native_catalog.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/continuity.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/routes/routes.h"

namespace darovidiz::sessionhost::routes {
namespace {

namespace oracle = platform::oracle;
namespace sync = platform::sync;

struct Reply {
  int status = 0;
  std::string code;
  std::string detail;
  std::string body;
};

int64_t Count(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

class RouterCases : public host::testing::HostFixture {
 protected:
  void Start(bool enforce, host::Provider* provider = nullptr) {
    host::Options o = BaseOptions();
    o.enforce_browser_headers = enforce;
    o.allowed_origins = {"http://127.0.0.1:4000"};
    if (edit_options_) edit_options_(o);
    if (core_service_ != nullptr) {
      auto built = host::Host::New(core_service_, journal_.get(), provider ? provider : &provider_,
                                   std::move(o));
      ASSERT_TRUE(built) << built.error().Message();
      host_ = std::move(*built);
    } else {
      Build(o, provider);
    }
    auto server = http::Server::Listen("127.0.0.1", 0, NewHandler(host_.get()));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    HostFixture::TearDown();
  }
  std::vector<std::string> Identity() {
    return {"X-Vantorel-Session-Host-Client: dashboard-v1", "X-Vantorel-Workspace-Id: ws_1",
            "X-Vantorel-Agent-Id: actor_1"};
  }
  // The lease headers with the generation header's text replaced.
  std::vector<std::string> WithGeneration(const std::string& generation) {
    std::vector<std::string> h = Identity();
    h.push_back("X-Vantorel-Host-Id: codex");
    h.push_back("X-Vantorel-Runtime-Lease-Id: " + lease_.lease_id);
    h.push_back("X-Vantorel-Runtime-Lease-Generation: " + generation);
    return h;
  }
  std::vector<std::string> Leased() { return WithGeneration(std::to_string(lease_.generation)); }
  // curl with exactly these headers; the body from a file, so that its bytes are exact.
  Reply Curl(const std::string& method, const std::string& path,
             const std::vector<std::string>& headers, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "20",
                                     "-X",   method, "-w",         "\n%{http_code}"};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    if (!body.empty()) {
      const std::string file = dir_.Join("body-" + std::to_string(++files_));
      FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
      argv.push_back("--data-binary");
      argv.push_back("@" + file);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out);
    Reply r;
    if (!out) return r;
    const size_t nl = out->rfind('\n');
    r.status = std::stoi(out->substr(nl + 1));
    r.body = out->substr(0, nl);
    auto v = canonical::Decode(r.body);
    if (v && v->IsObject()) {
      if (auto* c = v->AsObject().Find("code"); c && c->IsString()) r.code = c->AsString();
      if (auto* d = v->AsObject().Find("detail"); d && d->IsString()) r.detail = d->AsString();
    }
    return r;
  }
  void Connect() {
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    lease_ = up->receipt;
  }

  // Applied to the host's options by Start, when set.
  std::function<void(host::Options&)> edit_options_;
  // The Core the host is built over, when not the fixture's.
  core::Service* core_service_ = nullptr;
  // A provider that records each turn, for the tests that run one; it outlives the host.
  host::testing::RecordingTestProvider recording_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  host::Lease lease_;
  int files_ = 0;
};

struct Case {
  std::string name, method, path;
  std::vector<std::string> headers;
  int status;
  std::string code, detail;
  std::string body = "";  // the reply's exact body, when set
  std::string send = "";  // the request's body
};

TEST_F(RouterCases, BrowserHeadersWhenEnforced) {
  Start(true);
  const std::vector<std::string> ok = {"X-Vantorel-Session-Host-Client: dashboard-v1",
                                       "X-Vantorel-Workspace-Id: ws_1",
                                       "X-Vantorel-Agent-Id: actor_1",
                                       "X-Vantorel-Host-Id: codex",
                                       "Sec-Fetch-Site: same-origin",
                                       "Origin: http://127.0.0.1:4000"};
  auto with = [&](std::vector<std::string> drop, std::vector<std::string> add) {
    std::vector<std::string> h;
    for (const auto& x : ok) {
      bool dropped = false;
      for (const auto& d : drop) dropped |= x.starts_with(d + ":");
      if (!dropped) h.push_back(x);
    }
    h.insert(h.end(), add.begin(), add.end());
    return h;
  };
  // A request that passes every check reaches the context route of another build (503).
  const std::string usage = "/v2/sessions/s1/context";
  const std::string passes = "runtime_unavailable";
  const std::vector<Case> cases = {
      {"all set", "GET", usage, ok, 503, passes, "The runtime operation is unavailable."},
      {"no client header", "GET", usage, with({"X-Vantorel-Session-Host-Client"}, {}), 403,
       "origin_forbidden", "This Session Host only accepts the local dashboard browser client."},
      {"another workspace", "GET", usage,
       with({"X-Vantorel-Workspace-Id"}, {"X-Vantorel-Workspace-Id: ws_2"}), 409,
       "runtime_identity_mismatch", "This Session Host belongs to a different Vantorel identity."},
      {"another agent", "GET", usage,
       with({"X-Vantorel-Agent-Id"}, {"X-Vantorel-Agent-Id: actor_2"}), 409,
       "runtime_identity_mismatch", "This Session Host belongs to a different Vantorel identity."},
      {"no agent", "GET", usage, with({"X-Vantorel-Agent-Id"}, {}), 409,
       "runtime_identity_mismatch", "This Session Host belongs to a different Vantorel identity."},
      {"site in another case", "GET", usage,
       with({"Sec-Fetch-Site"}, {"Sec-Fetch-Site: Same-Origin"}), 503, passes, ""},
      {"no site", "GET", usage, with({"Sec-Fetch-Site"}, {}), 403, "origin_forbidden",
       "Same-origin browser fetch metadata is required."},
      {"cross site", "GET", usage, with({"Sec-Fetch-Site"}, {"Sec-Fetch-Site: cross-site"}), 403,
       "origin_forbidden", "Same-origin browser fetch metadata is required."},
      {"mode navigate", "GET", usage, with({}, {"Sec-Fetch-Mode: navigate"}), 403,
       "origin_forbidden", "Browser fetch requests are required."},
      {"mode CORS", "GET", usage, with({}, {"Sec-Fetch-Mode: CORS"}), 503, passes, ""},
      {"dest exact", "GET", usage, with({}, {"Sec-Fetch-Dest: empty"}), 503, passes, ""},
      {"dest in another case", "GET", usage, with({}, {"Sec-Fetch-Dest: Empty"}), 403,
       "origin_forbidden", "Browser fetch requests are required."},
      {"GET by referer", "GET", usage,
       with({"Origin"}, {"Referer: http://127.0.0.1:4000/dashboard/index.html"}), 503, passes, ""},
      {"GET by another referer", "GET", usage,
       with({"Origin"}, {"Referer: http://127.0.0.1:4001/dashboard"}), 403, "origin_forbidden",
       "The dashboard origin is not allow-listed."},
      {"POST by referer", "POST", usage,
       with({"Origin"}, {"Referer: http://127.0.0.1:4000/dashboard"}), 403, "origin_forbidden",
       "State changes require an explicit dashboard Origin."},
      {"origin not listed", "GET", usage, with({"Origin"}, {"Origin: http://127.0.0.1:4000/"}), 403,
       "origin_forbidden", "The dashboard origin is not allow-listed."},
      // Past the browser checks, the review refuses the test Core's session (not of this
      // workspace).
      {"edit history without host id", "GET", "/v2/sessions/s1/edits",
       with({"X-Vantorel-Host-Id"}, {}), 409, "runtime_generation_stale", ""},
      {"edit history with a slash", "GET", "/v2/sessions/s1/edits/",
       with({"X-Vantorel-Host-Id"}, {}), 409, "runtime_identity_mismatch", ""},
      {"edit history, bad host id", "GET", "/v2/sessions/s1/edits",
       with({"X-Vantorel-Host-Id"}, {"X-Vantorel-Host-Id: Codex"}), 409,
       "runtime_identity_mismatch", ""},
      {"other path without host id", "GET", usage, with({"X-Vantorel-Host-Id"}, {}), 409,
       "runtime_identity_mismatch", ""},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code, c.code) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
  }
}

TEST_F(RouterCases, RoutingLeasesBodiesAndCursors) {
  Start(false);
  Connect();
  const std::vector<std::string> id = [&] {
    auto h = Identity();
    h.push_back("X-Vantorel-Host-Id: codex");
    return h;
  }();
  auto lease_gen = [&](const std::string& g) {
    auto h = id;
    h.push_back("X-Vantorel-Runtime-Lease-Id: " + lease_.lease_id);
    h.push_back("X-Vantorel-Runtime-Lease-Generation: " + g);
    return h;
  };
  const std::string turns = "/v2/sessions/s1/turns";
  const std::string long_session(161, 'a');
  const std::string lease_required = "A current bounded host runtime lease is required.";
  std::string exact(1048576, ' ');
  const std::string valid = R"({"input":"hi","idempotency_key":"b1","expected_generation":0})";
  exact.replace(0, valid.size(), valid);
  std::string small(1024, ' ');
  small.replace(0, 25, R"({"expected_generation":1})");
  const std::vector<Case> cases = {
      {"health needs nothing", "GET", "/health", {}, 200, "", ""},
      {"POST health", "POST", "/health", id, 404, "runtime_session_not_found", ""},
      {"161-character session", "GET", "/v2/sessions/" + long_session + "/turns/k", id, 400,
       "invalid_request", "The request is invalid."},
      {"160-character session", "GET", "/v2/sessions/" + long_session.substr(1) + "/nothing", id,
       404, "runtime_session_not_found", ""},
      {"unknown kind", "GET", "/v2/sessions/s1/nothing", id, 404, "runtime_session_not_found",
       "The requested runtime record does not exist."},
      {"version-1 sessions", "GET", "/v1/sessions/x/y", id, 503, "runtime_unavailable",
       "Provider-native session discovery is unavailable."},
      // A version-1 session or turn read checks the current lease before its service.
      {"version-1 session without a lease", "GET", "/v1/sessions/x", id, 409,
       "runtime_lease_required", lease_required},
      {"version-1 session", "GET", "/v1/sessions/x", Leased(), 503, "runtime_unavailable",
       "The runtime operation is unavailable."},
      {"version-1 turn without a lease", "GET", "/v1/sessions/x/turns/t", id, 409,
       "runtime_lease_required", lease_required},
      {"version-1 turn", "GET", "/v1/sessions/x/turns/t", Leased(), 404,
       "runtime_session_not_found", "The requested runtime record does not exist."},
      {"version-1 session with a query", "GET", "/v1/sessions/x?limit=1", id, 503,
       "runtime_unavailable", "Provider-native session discovery is unavailable."},
      {"version-1 session by POST", "POST", "/v1/sessions/x", Leased(), 503, "runtime_unavailable",
       "Provider-native session discovery is unavailable."},
      // The session list and the skills: the lease, then the query, then the reader.
      {"version-1 session list without a lease", "GET", "/v1/sessions", id, 409,
       "runtime_lease_required", lease_required},
      {"version-1 session list", "GET", "/v1/sessions?limit=2&cursor=c1", Leased(), 503,
       "runtime_unavailable", "The runtime operation is unavailable."},
      {"version-1 session list of 51", "GET", "/v1/sessions?limit=51", Leased(), 400,
       "invalid_request", "The request is invalid."},
      {"version-1 session list of a signed limit", "GET", "/v1/sessions?limit=+2", Leased(), 400,
       "invalid_request", "The request is invalid."},
      {"version-1 session list with another key", "GET", "/v1/sessions?order=asc", Leased(), 400,
       "invalid_request", "The request is invalid."},
      {"version-1 session list by POST", "POST", "/v1/sessions", Leased(), 405,
       "method_not_allowed", "The method is not allowed for this route."},
      {"version-1 skills without a lease", "GET", "/v1/skills", id, 409, "runtime_lease_required",
       lease_required},
      {"version-1 skills", "GET", "/v1/skills", Leased(), 503, "runtime_unavailable",
       "The runtime operation is unavailable."},
      {"version-1 skills with a query", "GET", "/v1/skills?x=1", Leased(), 405,
       "method_not_allowed", "The method is not allowed for this route."},
      {"version-1 turn interactions without a lease", "POST", "/v1/sessions/x/turns/t/interactions",
       id, 409, "runtime_lease_required",
       "An exact host runtime lease is required for this pending interaction."},
      {"generation 0", "GET", turns + "/k1", lease_gen("0"), 409, "runtime_lease_required",
       lease_required},
      {"generation -1", "GET", turns + "/k1", lease_gen("-1"), 409, "runtime_lease_required",
       lease_required},
      {"generation letters", "GET", turns + "/k1", lease_gen("one"), 409, "runtime_lease_required",
       lease_required},
      {"stale generation", "GET", turns + "/k1", lease_gen("2"), 409, "runtime_lease_expired", ""},
      {"GET of the turn list", "GET", turns, Leased(), 405, "method_not_allowed",
       "The method is not allowed for this route."},
      {"key with a dot", "GET", turns + "/k.1", Leased(), 400, "invalid_request", ""},
      {"edits by POST", "POST", "/v2/sessions/s1/edits", id, 405, "method_not_allowed",
       "The method is not allowed for this route."},
      {"edits with a further segment", "GET", "/v2/sessions/s1/edits/x", id, 405,
       "method_not_allowed", ""},
      {"edits with goal_id twice", "GET", "/v2/sessions/s1/edits?goal_id=a&goal_id=b", id, 400,
       "invalid_request", ""},
      {"edits with an empty goal_id", "GET", "/v2/sessions/s1/edits?goal_id=", id, 400,
       "invalid_request", ""},
      {"unknown turn", "GET", turns + "/k1", Leased(), 404, "runtime_session_not_found", ""},
      {"three segments", "GET", turns + "/k1/events/x", Leased(), 404, "runtime_session_not_found",
       ""},
      {"turn body one byte over", "POST", turns, Leased(), 400, "invalid_request", "", exact + " "},
      {"two values", "POST", turns, Leased(), 400, "invalid_request", "",
       R"({"input":"a","idempotency_key":"t1"} {"input":"b"})"},
      {"undeclared member", "POST", turns, Leased(), 400, "invalid_request", "",
       R"({"input":"a","idempotency_key":"t1","nope":1})"},
      {"model and model_id", "POST", turns, Leased(), 400, "invalid_request", "",
       R"({"input":"a","idempotency_key":"t1","model":"m","model_id":"m"})"},
      {"fast with normal speed", "POST", turns, Leased(), 400, "invalid_request", "",
       R"({"input":"a","idempotency_key":"t1","fast":true,"speed":"normal"})"},
      {"speed unknown", "POST", turns, Leased(), 400, "invalid_request", "",
       R"({"input":"a","idempotency_key":"t1","speed":"warp"})"},
      {"not UTF-8", "POST", turns, Leased(), 400, "invalid_request", "",
       "{\"input\":\"\xff\",\"idempotency_key\":\"t1\"}"},
      {"explicit model without the owner", "POST", turns, Leased(), 403,
       "native_owner_intent_required",
       "Choose this model through the desktop composer before sending.",
       R"({"input":"a","idempotency_key":"t1","claude_explicit_model":{"model_id":"x"}})"},
      {"after -1", "GET", turns + "/k1/events?after=-1", Leased(), 400, "invalid_request", ""},
      {"after 1.5", "GET", turns + "/k1/events?after=1.5", Leased(), 400, "invalid_request", ""},
      {"another query key", "GET", turns + "/k1/events?from=1", Leased(), 400, "invalid_request",
       ""},
      {"after twice, unknown turn", "GET", turns + "/k1/events?after=5&after=x", Leased(), 404,
       "runtime_session_not_found", ""},
      {"force reset at the limit", "POST", turns + "/k1/force-reset", Leased(), 503,
       "runtime_unavailable", "", small},
      {"force reset one byte over", "POST", turns + "/k1/force-reset", Leased(), 400,
       "invalid_request", "", small + " "},
      {"force reset, other member", "POST", turns + "/k1/force-reset", Leased(), 400,
       "invalid_request", "", R"({"expected_generation":1,"x":1})"},
      {"cancel without generation", "POST", turns + "/k1/cancel", Leased(), 400, "invalid_request",
       "", "{}"},
      {"cancel, replaced lease", "POST", turns + "/k1/cancel",
       [&] {
         auto h = id;
         h.push_back("X-Vantorel-Runtime-Lease-Id: other");
         h.push_back("X-Vantorel-Runtime-Lease-Generation: 1");
         return h;
       }(),
       409, "runtime_lease_mismatch", "The retained runtime lease was replaced.",
       R"({"expected_generation":1})"},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code, c.code) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
  }
  // Nothing refused above reached the stores.
  EXPECT_EQ(Count(dir_.Join("runtime/session-journal.db"), "session_turn_journal"), 0);
  EXPECT_EQ(Count(dir_.Join("runtime/session-runtime.db"), "runtime_turn_preparations"), 0);
  // A turn body of exactly the limit passes the size check.
  Reply at_limit = Curl("POST", turns, Leased(), exact);
  EXPECT_NE(at_limit.code, "invalid_request") << at_limit.body;
  EXPECT_NE(at_limit.status, 0);
}

TEST_F(RouterCases, VersionOneTurnAndItsStatus) {
  host::testing::RecordingTestProvider& provider = recording_;
  provider.capabilities["codex"] = host::testing::ModelsCapability("codex");
  Start(false, &provider);
  Connect();
  const std::string body =
      R"({"session_id":"s1","input":" go ","command_id":"review","idempotency_key":"k1"})";
  std::string over(131073, ' ');
  over.replace(0, body.size(), body);
  const std::vector<Case> refused = {
      {"a query", "POST", "/v1/turns?x=1", Leased(), 405, "method_not_allowed",
       "The method is not allowed for this route.", body},
      {"GET", "GET", "/v1/turns", Leased(), 405, "method_not_allowed", ""},
      {"no lease", "POST", "/v1/turns",
       [&] {
         auto h = Identity();
         h.push_back("X-Vantorel-Host-Id: codex");
         return h;
       }(),
       409, "runtime_lease_required", "A current bounded host runtime lease is required.", body},
      {"one byte over", "POST", "/v1/turns", Leased(), 400, "invalid_request", "", over},
      {"undeclared member", "POST", "/v1/turns", Leased(), 400, "invalid_request", "",
       R"({"session_id":"s1","input":"go","idempotency_key":"k2","speed":"fast"})"},
      {"blank input", "POST", "/v1/turns", Leased(), 400, "invalid_request", "",
       R"({"session_id":"s1","input":"  ","idempotency_key":"k2"})"},
      {"no entry", "GET", "/v1/sessions/s1/turns/k1", Leased(), 404, "runtime_session_not_found",
       ""},
  };
  for (const Case& c : refused) {
    Reply r = Curl(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code, c.code) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
  }
  EXPECT_TRUE(provider.Requests().empty());

  Reply ran = Curl("POST", "/v1/turns", Leased(), body);
  ASSERT_EQ(ran.status, 200) << ran.body;
  ASSERT_EQ(provider.Requests().size(), 1u);
  EXPECT_EQ(provider.Requests()[0].input, "/review go");
  Reply again = Curl("POST", "/v1/turns", Leased(), body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, ran.body);
  EXPECT_EQ(provider.Requests().size(), 1u);
  Reply status = Curl("GET", "/v1/sessions/s1/turns/k1", Leased());
  ASSERT_EQ(status.status, 200) << status.body;
  // Python reads both replies: the members in their order, the status read's turn the same.
  auto checked = oracle::RunPython(
      "import json, sys\n"
      "ran, status = json.loads(sys.argv[1]), json.loads(sys.argv[2])\n"
      "print(list(ran), list(ran['turn']), list(status), status['status'],\n"
      "      status['turn'] == ran['turn'], ran['turn']['status'],\n"
      "      ran['turn']['assistant_text'], ran['turn']['id'].startswith('legacyturn_'),\n"
      "      len(ran['turn']['id']), ran['receipt']['lease_id'] == sys.argv[3], end='')\n",
      {ran.body, status.body, lease_.lease_id});
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked,
            "['receipt', 'turn'] ['id', 'session_id', 'runtime_session_id', 'status', "
            "'assistant_text', 'created_at_ms', 'claude_ultracode'] ['receipt', 'status', 'turn'] "
            "completed True completed ['done'] True 75 True");
}

// A provider failure with a stage.
class StagedFailure : public host::ProviderFailure, public host::ProviderFailureStage {
 public:
  StagedFailure(std::string code, std::string stage)
      : code_(std::move(code)), stage_(std::move(stage)) {}
  std::string FailureCode() const override { return code_; }
  bool OutcomeAmbiguous() const override { return false; }
  std::string FailureStage() const override { return stage_; }

 private:
  std::string code_, stage_;
};

// A catalogue failure at stage around cause, and a rejection by the runtime whose decoded
// error member is the JSON text.
errors::Error CatalogStaged(std::string_view stage, errors::Error cause) {
  return *acp::NewNativeCatalogFailure(stage, std::move(cause));
}
errors::Error Rejected(std::string_view error_object, std::string text) {
  return *acp::NativeCatalogRejected(canonical::DecodeLenient(error_object).value(),
                                     errors::Error(std::move(text)));
}
errors::Error Staged(std::string code, std::string stage) {
  return errors::Error::WithDetail("provider failed", std::make_shared<StagedFailure>(code, stage));
}

TEST(FaultReplies, BodiesByteForByte) {
  core::Fault core_fault("not_found", 404, "The goal does not exist.");
  const std::vector<std::pair<errors::Error, std::string>> cases = {
      {errors::Error("boom"),
       R"({"code":"runtime_error","status":502,"detail":"The local Session Host could not satisfy this operation."})"},
      {Staged("acp_timeout", "prompt_transport"),
       R"({"code":"acp_timeout","status":502,"detail":"The harness ACP operation timed out.","failure_stage":"prompt_transport"})"},
      {Staged("acp_timeout", "initialize"),
       R"({"code":"acp_timeout","status":502,"detail":"The harness ACP operation timed out."})"},
      {Staged("computer_route_changed", "prompt_transport"),
       R"({"code":"runtime_error","status":502,"detail":"The local Session Host could not satisfy this operation."})"},
      {*errors::Join(
           {Staged("acp_timeout", "prompt_transport"),
            errors::Error::WithDetail("core", std::make_shared<core::Fault>(core_fault))}),
       R"({"code":"not_found","status":404,"detail":"The goal does not exist."})"},
      {errors::Wrap(MakeFault("runtime_busy", 409, "Busy."), "outer"),
       R"({"code":"runtime_busy","status":409,"detail":"Busy."})"},
      {kErrUnsupported,
       R"({"code":"runtime_unavailable","status":503,"detail":"The runtime operation is unavailable."})"},
      {Staged("mcp_start_cancelled", "retained_session_mcp"),
       R"({"code":"mcp_start_cancelled","status":502,"detail":"Vantorel session tools did not become ready before provider dispatch.","failure_stage":"retained_session_mcp"})"},
      // Catalogue failures: the stage's code; the JSON-RPC code only with a provider rejection
      // that carried one; a wrapped sentinel, a host fault or a Core fault wins.
      {Rejected(R"({"code":-32602})", "rejected"),
       R"({"code":"native_catalog_rpc_provider_rejected","status":502,"detail":"The native session catalogue could not be read.","rpc_error_code":-32602})"},
      {errors::Wrap(Rejected(R"({"message":"no code"})", "rejected"), "list"),
       R"({"code":"native_catalog_rpc_provider_rejected","status":502,"detail":"The native session catalogue could not be read."})"},
      {CatalogStaged("parse", errors::Error("bad page")),
       R"({"code":"native_catalog_parse","status":502,"detail":"The native session catalogue could not be read."})"},
      {CatalogStaged("rpc_deadline", Staged("acp_timeout", "prompt_transport")),
       R"({"code":"native_catalog_rpc_deadline","status":502,"detail":"The native session catalogue could not be read."})"},
      {CatalogStaged("unheard_of", errors::Error("odd")),
       R"({"code":"runtime_error","status":502,"detail":"The local Session Host could not satisfy this operation."})"},
      {CatalogStaged("rpc", kErrNotFound),
       R"({"code":"runtime_session_not_found","status":404,"detail":"The requested runtime record does not exist."})"},
      {*errors::Join(
           {Rejected(R"({"code":7})", "rejected"),
            errors::Error::WithDetail("core", std::make_shared<core::Fault>(core_fault))}),
       R"({"code":"not_found","status":404,"detail":"The goal does not exist."})"},
      {*errors::Join({Rejected(R"({"code":7})", "rejected"),
                      MakeFault("native_catalog_rpc_provider_rejected", 502, "Held.")}),
       R"({"code":"native_catalog_rpc_provider_rejected","status":502,"detail":"Held."})"},
      // The Grok version mismatch, bare and as a provider failure of another code.
      {acp::kErrGrokVersionMismatch,
       R"({"code":"acp_runtime_unsupported","status":502,"detail":"This Grok Build version is not supported by this Vantorel build. Update Vantorel to a build that supports the installed Grok runtime."})"},
      {*errors::Join({Staged("computer_route_changed", "version_probe"),
                      errors::Wrap(acp::kErrGrokVersionMismatch, "discover")}),
       R"({"code":"acp_runtime_unsupported","status":502,"detail":"This Grok Build version is not supported by this Vantorel build. Update Vantorel to a build that supports the installed Grok runtime."})"},
  };
  for (const auto& [err, want] : cases) {
    http::Response response;
    WriteError(response, err);
    EXPECT_EQ(response.body, want + "\n") << err.Message();
    EXPECT_EQ(response.Header("Content-Type").value_or(""), "application/json");
    // Only a store that cannot take writes tells the caller when to try again.
    EXPECT_EQ(response.Header("Retry-After").has_value(),
              want.find(R"("code":"database_unavailable")") != std::string::npos)
        << want;
  }
  // A full disk under a turn's write, as the session host meets it.
  http::Response full;
  WriteError(full, errors::Wrap(errors::WithErrno("write", ENOSPC), "journal append"));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.Header("Retry-After").value_or(""), "5") << full.body;
}

// A fake Codex account reader beside the full test provider: each read answers or fails as set.
class FakeCodexAccountProvider : public host::testing::FullTestProvider,
                                 public host::ProviderCodexAccountReader {
 public:
  Result<host::CodexAccountIdentity> ReadCodexAccountIdentity(const sync::Context&) override {
    ++reads;
    if (fail) return errors::Fail(errors::Error("codex: no bundle"));
    return host::CodexAccountIdentity{std::string(64, 'a'), ""};
  }
  Result<host::CodexRateLimits> ReadCodexRateLimits(const sync::Context&) override {
    ++reads;
    if (fail) return errors::Fail(errors::Error("codex: no bundle"));
    host::CodexRateLimits r;
    r.account_key = std::string(64, 'b');
    r.windows.push_back({"percent", 12.5, 100, 5, 9, 300});
    r.observed_at_ms = 5;
    return r;
  }
  std::atomic<int> reads{0};
  bool fail = false;
};

// The runtime and session reads that need no projection service: attestation, the Codex
// account, the runtime record, the public kinds without their service, the switch paths.
TEST_F(RouterCases, RuntimeAndSessionReads) {
  FakeCodexAccountProvider provider;
  ASSERT_NO_FATAL_FAILURE(Start(false, &provider));
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<std::string> h = Identity();
  h.push_back("X-Vantorel-Host-Id: codex");
  std::vector<std::string> claude = Identity();
  claude.push_back("X-Vantorel-Host-Id: claude_code");
  const std::string force =
      "The active adapter cannot prove cancellation, so force takeover is unavailable.";
  const Case cases[] = {
      {"attestation unknown", "GET", "/v1/runtime/attestation", h, 404, "runtime_session_not_found",
       ""},
      {"attestation query", "GET", "/v1/runtime/attestation?x=1", h, 400, "invalid_request", ""},
      {"attestation post", "POST", "/v1/runtime/attestation", h, 405, "method_not_allowed", ""},
      {"served query", "GET", "/v1/runtime/served?x=1", h, 400, "invalid_request", ""},
      {"served post", "POST", "/v1/runtime/served", h, 405, "method_not_allowed", ""},
      {"identity of claude", "GET", "/v1/account/identity", claude, 400, "invalid_request", ""},
      {"identity query", "GET", "/v1/account/identity?a=1", h, 400, "invalid_request", ""},
      {"identity", "GET", "/v1/account/identity", h, 200, "", "",
       R"({"account_key":")" + std::string(64, 'a') + R"("})"},
      {"limits", "GET", "/v1/account/rate-limits", h, 200, "", "",
       R"({"account_key":")" + std::string(64, 'b') +
           R"(","windows":[{"window_duration_mins":300,"unit":"percent","used":12.5,"limit":100,"observed_at_ms":5,"reset_at_ms":9}],"observed_at_ms":5})"},
      {"record unknown to the store", "GET", "/v2/sessions/s-1/runtime", h, 200, "", "",
       R"({"id":"s-1","generation":0,"active":null,"pending":null,"latest":null,"history":[],"transition":null})"},
      {"record query", "GET", "/v2/sessions/s-1/runtime?a=1", h, 400, "invalid_request", ""},
      {"record post", "POST", "/v2/sessions/s-1/runtime", h, 405, "method_not_allowed", ""},
      {"usage", "GET", "/v2/sessions/s-1/usage", h, 503, "rsi_budget_reconciliation_unavailable",
       "The durable usage reconciliation projection is unavailable."},
      {"usage put", "PUT", "/v2/sessions/s-1/usage", h, 405, "method_not_allowed", ""},
      {"usage rest", "GET", "/v2/sessions/s-1/usage/x", h, 400, "invalid_request", ""},
      {"policy", "GET", "/v2/sessions/s-1/agent-policy", h, 503, "rsi_policy_boundary_unavailable",
       "The durable RSI policy projection is unavailable."},
      {"tasks", "GET", "/v2/sessions/s-1/child-tasks", h, 503, "rsi_unavailable",
       "The durable RSI public projection is unavailable."},
      {"force get", "GET", "/v2/sessions/s-1/harness-switches/t-1/force", h, 409,
       "force_not_supported", force},
      {"force post", "POST", "/v2/sessions/s-1/harness-switches/force", h, 409,
       "force_not_supported", force},
      {"force delete", "DELETE", "/v2/sessions/s-1/harness-switches/a/b/force", h, 409,
       "force_not_supported", force},
      {"switch read too deep", "GET", "/v2/sessions/s-1/harness-switches/a/b", h, 404,
       "runtime_session_not_found", ""},
      {"switch put", "PUT", "/v2/sessions/s-1/harness-switches", h, 405, "method_not_allowed", ""},
      {"switch without a lease", "POST", "/v2/sessions/s-1/harness-switches", h, 409,
       "runtime_lease_required", ""},
      {"switch with a query", "POST", "/v2/sessions/s-1/harness-switches?x=1", h, 400,
       "invalid_request", ""},
      {"switch status without the switches", "GET", "/v2/sessions/s-1/harness-switches", h, 503,
       "runtime_unavailable", ""},
      {"cancel read", "GET", "/v2/sessions/s-1/harness-switches/t-1/cancel", h, 405,
       "method_not_allowed", ""},
      {"cancel without a lease", "POST", "/v2/sessions/s-1/harness-switches/t-1/cancel", h, 409,
       "runtime_lease_required", ""},
      {"switch post below a transition", "POST", "/v2/sessions/s-1/harness-switches/t-1", h, 405,
       "method_not_allowed", ""},
      {"refresh read", "GET", "/v1/runtime/models/refresh", Leased(), 405, "method_not_allowed",
       ""},
      {"refresh with a query", "POST", "/v1/runtime/models/refresh?a=1", Leased(), 400,
       "invalid_request", "", "", "{}"},
      {"refresh of an empty model", "POST", "/v1/runtime/models/refresh", Leased(), 400,
       "invalid_request", "", "", R"({"model_id":""})"},
      {"refresh of a null model", "POST", "/v1/runtime/models/refresh", Leased(), 400,
       "invalid_request", "", "", R"({"model_id":null})"},
      {"refresh of a numbered model", "POST", "/v1/runtime/models/refresh", Leased(), 400,
       "invalid_request", "", "", R"({"model_id":7})"},
      {"refresh without a generation", "POST", "/v1/runtime/models/refresh", h, 409,
       "runtime_lease_required", "A current bounded host runtime lease is required.", "", "{}"},
      {"diagnostics post", "POST", "/v2/sessions/s-1/runtime-diagnostics", Leased(), 405,
       "method_not_allowed", ""},
      {"diagnostics below", "GET", "/v2/sessions/s-1/runtime-diagnostics/x", Leased(), 405,
       "method_not_allowed", ""},
      {"diagnostics query", "GET", "/v2/sessions/s-1/runtime-diagnostics?a=1", Leased(), 400,
       "invalid_request", ""},
      {"diagnostics generation 0", "GET", "/v2/sessions/s-1/runtime-diagnostics",
       WithGeneration("0"), 409, "runtime_lease_required",
       "A current runtime receipt is required."},
      {"diagnostics generation abc", "GET", "/v2/sessions/s-1/runtime-diagnostics",
       WithGeneration("abc"), 409, "runtime_lease_required",
       "A current runtime receipt is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.method, c.path, c.headers, c.send);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n");
    }
  }
  EXPECT_EQ(provider.reads, 2);
  provider.fail = true;
  Reply failed = Curl("GET", "/v1/account/identity", h);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.code, "account_identity_unavailable");
  EXPECT_EQ(Curl("GET", "/v1/account/rate-limits", h).code, "rate_limits_unavailable");
  provider.attestation = {"ready", true};
  EXPECT_EQ(Curl("GET", "/v1/runtime/attestation", h).body, "{\"status\":\"ready\"}\n");
  provider.attestation = {"other", true};
  EXPECT_EQ(Curl("GET", "/v1/runtime/attestation", h).status, 404);
  // Whether a host is served is the provider's configuration of it, connected or not.
  provider.configured = {"codex"};
  EXPECT_EQ(Curl("GET", "/v1/runtime/served", h).body, "{\"host_id\":\"codex\",\"served\":true}\n");
  EXPECT_EQ(Curl("GET", "/v1/runtime/served", claude).body,
            "{\"host_id\":\"claude_code\",\"served\":false}\n");
}

// Without a Codex account read the account routes are unsupported.
TEST_F(RouterCases, AccountReadsWithoutTheCodexReader) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::vector<std::string> h = Identity();
  h.push_back("X-Vantorel-Host-Id: codex");
  for (const char* path : {"/v1/account/identity", "/v1/account/rate-limits"}) {
    Reply r = Curl("GET", path, h);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.code, "runtime_unavailable") << r.body;
  }
}

// The runtime policy's public projector, scripted: each read answers what the test set.
class FakeRuntimePublic : public host::RuntimePublic {
 public:
  Result<host::PolicyProjection> ProjectPolicy(const sync::Context&,
                                               const host::PolicyProjectionRequest& r) override {
    last_policy_request = r;
    return policy;
  }
  Result<host::ChildTasksProjection> ProjectChildTasks(const sync::Context&, std::string_view,
                                                       std::string_view) override {
    return tasks;
  }
  Result<host::RuntimeUsageProjection> ProjectUsage(const sync::Context&, std::string_view,
                                                    std::string_view) override {
    return usage;
  }
  Result<host::PolicyProjection> policy = errors::Fail(errors::Error("projector: no policy"));
  Result<host::ChildTasksProjection> tasks = host::ChildTasksProjection{};
  Result<host::RuntimeUsageProjection> usage = errors::Fail(
      MakeFault("rsi_budget_reconciliation_unavailable", 503, "The ledger is unreadable."));
  std::optional<host::PolicyProjectionRequest> last_policy_request;
};

// A provider whose live usage snapshot is scripted.
class FakeLiveUsageProvider : public host::testing::FullTestProvider,
                              public host::ProviderLiveUsageSnapshotReader {
 public:
  host::LiveUsageSnapshotRead LiveUsageSnapshot(std::string_view, std::string_view) override {
    return live;
  }
  host::LiveUsageSnapshotRead live;
};

core::SessionReceipt PolicyReceipt(std::string session_id) {
  core::SessionReceipt r;
  r.schema_version = 3;
  r.session.session.session_id = session_id;
  r.session.session.workspace_id = "ws_1";
  r.session.session.actor.actor_id = "actor_1";
  r.session.session.actor.kind = "agent";
  r.session.session.started_at = platform::time::Instant::FromUnixMillis(1000);
  r.session.rsi_policy_revision = 1;
  r.workspace.workspace_id = "ws_1";
  r.actor = r.session.session.actor;
  r.status = "open";
  r.version = 1;
  r.rsi_policy.schema_version = 1;
  r.rsi_policy.revision = 1;
  r.rsi_policy.mode = "base";
  r.rsi_policy.behavior_policy_hash = std::string(64, 'a');
  r.rsi_policy.budget_policy_hash = std::string(64, 'b');
  r.rsi_policy.content_hash = std::string(64, 'c');
  r.started_at = r.session.session.started_at;
  r.updated_at = r.started_at;
  return r;
}

// The public reads with the projector: usage assembled from the provider's live usage when the
// projector fails, the projector's own failure when nothing else is known, refusals out of
// bounds; a policy of another session is a conflict; child tasks absent list none.
TEST_F(RouterCases, PublicReadsWithTheProjector) {
  FakeRuntimePublic projector;
  FakeLiveUsageProvider provider;
  edit_options_ = [&](host::Options& o) { o.runtime_public = &projector; };
  ASSERT_NO_FATAL_FAILURE(Start(false, &provider));
  std::vector<std::string> h = Identity();
  h.push_back("X-Vantorel-Host-Id: codex");

  Reply failed = Curl("GET", "/v2/sessions/s-1/usage", h);
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_EQ(failed.detail, "The ledger is unreadable.");

  provider.live.context =
      host::ContextUsageProjection{"provider_reported", 10, 100, 5, "", std::nullopt};
  Reply live = Curl("GET", "/v2/sessions/s-1/usage", h);
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.body,
            R"({"context_window":{"provenance":"provider_reported","used":10,"limit":100,)"
            R"("observed_at_ms":5},"schema_version":1,"session_id":"s-1","host_id":"codex",)"
            R"("usage":null,"provider_window":null,"reconciliation":null})"
            "\n");
  // Out of bounds: the projector's failure while it failed, else invalid.
  provider.live.context->limit = 0;
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/usage", h).detail, "The ledger is unreadable.");
  host::RuntimeUsageProjection projected;
  projected.session_id = "s-1";
  projected.host_id = "codex";
  projected.reconciliation = host::ReconciliationProjection{};
  projector.usage = projected;
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/usage", h).code, "invalid_request");
  provider.live.context->limit = 100;
  Reply reconciled = Curl("GET", "/v2/sessions/s-1/usage", h);
  EXPECT_EQ(reconciled.status, 200) << reconciled.body;
  EXPECT_NE(reconciled.body.find(R"("reconciliation":{"status_counts":[],"usage_counts":[]})"),
            std::string::npos)
      << reconciled.body;
  projected.host_id = "claude_code";
  projector.usage = projected;
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/usage", h).code, "invalid_request");

  // Agent policy: the projection must be of the session, workspace and actor.
  auto policy = host::NewPolicyProjection(PolicyReceipt("s-1"), {});
  ASSERT_TRUE(policy) << policy.error().Message();
  projector.policy = *policy;
  Reply read = Curl("GET", "/v2/sessions/s-1/agent-policy", h);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, policy->MarshalJSON().value() + "\n");
  ASSERT_TRUE(projector.last_policy_request);
  EXPECT_EQ(projector.last_policy_request->host_id, "codex");
  EXPECT_TRUE(projector.last_policy_request->receipt.has_value());
  projector.policy = host::NewPolicyProjection(PolicyReceipt("s-2"), {}).value();
  Reply other = Curl("GET", "/v2/sessions/s-1/agent-policy", h);
  EXPECT_EQ(other.status, 409) << other.body;
  host::PolicyProjection foreign = *policy;
  foreign.actor_id = "actor_2";
  projector.policy = foreign;
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/agent-policy", h).status, 409);
  projector.policy = errors::Fail(MakeFault("rsi_policy_unreadable", 503, "Unreadable."));
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/agent-policy", h).code, "rsi_policy_unreadable");

  // Child tasks.
  Reply none = Curl("GET", "/v2/sessions/s-1/child-tasks", h);
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "{\"schema_version\":1,\"configured\":false,\"tasks\":[]}\n");
  host::ChildTasksProjection tasks;
  tasks.configured = true;
  tasks.tasks.push_back({"rsi_task_" + std::string(48, 'a'), "Reviewer", "codex", "completed", 5, 6,
                         std::string(64, 'f'), 1, std::nullopt});
  projector.tasks = tasks;
  Reply listed = Curl("GET", "/v2/sessions/s-1/child-tasks", h);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body,
            R"({"schema_version":1,"configured":true,"tasks":[{"id":"rsi_task_)" +
                std::string(48, 'a') +
                R"(","display_name":"Reviewer","source_host_id":"codex","status":"completed",)"
                R"("admitted_at_ms":5,"updated_at_ms":6,"terminal_receipt_digest":")" +
                std::string(64, 'f') + R"(","message_count":1,"latest_message":null}]})" + "\n");
  tasks.tasks[0].source_host_id.clear();
  projector.tasks = tasks;
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/child-tasks", h).code, "invalid_request");

  // A child task's thread: only GET, only its three query keys, then the current lease.
  EXPECT_EQ(Curl("POST", "/v2/sessions/s-1/child-tasks/c-1/thread", h, "{}").code,
            "method_not_allowed");
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/child-tasks/c-1/thread?after=1", h).code,
            "invalid_request");
  EXPECT_EQ(Curl("GET", "/v2/sessions/s-1/child-tasks/c-1/thread?limit=5", h).code,
            "runtime_lease_required");
  // What another issue builds answers unsupported.
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(Curl("PUT", "/v2/sessions/s-1/agent-policy", Leased(), "{}").code,
            "runtime_unavailable");
  EXPECT_EQ(Curl("PUT", "/v2/sessions/s-1/agent-policy", h, "{}").code, "runtime_lease_required");
}

// The project skill route: the path, the query key, the lease, then the skill by digest.
TEST_F(RouterCases, ProjectSkillRoute) {
  const std::string content = "---\nname: Plan\ndescription: Plans.\n---\nPlan well.\n";
  const std::string root = dir_.Join("ws");
  ASSERT_TRUE(platform::oracle::RunCommand({"mkdir", "-p", root + "/.agents/skills/plan"}));
  FILE* f = std::fopen((root + "/.agents/skills/plan/SKILL.md").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  edit_options_ = [&](host::Options& o) { o.workspace_root = root; };
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::vector<std::string> h = Identity();
  h.push_back("X-Vantorel-Host-Id: codex");
  auto digest = oracle::RunCommand({"sha256sum", root + "/.agents/skills/plan/SKILL.md"});
  ASSERT_TRUE(digest);
  const std::string sha = digest->substr(0, 64);
  EXPECT_EQ(Curl("GET", "/v1/runtime/skills/plan?sha256=" + sha, h).code, "runtime_lease_required");
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Case cases[] = {
      {"fifth segment", "GET", "/v1/runtime/skills/plan/x?sha256=" + sha, Leased(), 404,
       "runtime_session_not_found", ""},
      {"another key", "GET", "/v1/runtime/skills/plan?hash=" + sha, Leased(), 400,
       "invalid_request", ""},
      {"post", "POST", "/v1/runtime/skills/plan?sha256=" + sha, Leased(), 405, "method_not_allowed",
       ""},
      {"no digest", "GET", "/v1/runtime/skills/plan", Leased(), 400, "invalid_request", ""},
      {"other digest", "GET", "/v1/runtime/skills/plan?sha256=" + std::string(64, 'a'), Leased(),
       404, "runtime_session_not_found", ""},
      {"without the lease", "GET", "/v1/runtime/skills/plan?sha256=" + sha, h, 409,
       "runtime_lease_required", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code, c.code) << r.body;
  }
  Reply read = Curl("GET", "/v1/runtime/skills/plan?sha256=" + sha + "&sha256=x", Leased());
  EXPECT_EQ(read.status, 200) << read.body;
  auto v = canonical::Decode(read.body);
  ASSERT_TRUE(v) << read.body;
  const auto skill = v->AsObject().Find("skill")->AsObject();
  EXPECT_EQ(skill.Find("content")->AsString(), content);
  EXPECT_EQ(skill.Find("label")->AsString(), "Plan");
  EXPECT_EQ(skill.Find("description")->AsString(), "Plans.");
  EXPECT_EQ(skill.Find("content_sha256")->AsString(), sha);
  EXPECT_EQ(v->AsObject().Find("receipt")->AsObject().Find("lease_id")->AsString(),
            lease_.lease_id);
}

// The multi-agent service as the routes hand it requests: fixed answers, each request recorded.
class RecordingMultiAgent : public host::MultiAgentService {
 public:
  Result<host::MultiAgentChildResponse> Delegate(
      const sync::Context&, const host::MultiAgentDelegateRequest& r) override {
    calls.push_back("delegate " + r.parent_session_id + " " + r.name + " " + r.idempotency_key);
    return host::MultiAgentChildResponse{1, "child-1", r.name, r.selector, r.effort, "running"};
  }
  Result<std::vector<host::MultiAgentModel>> FindModels(const sync::Context&, std::string_view,
                                                        std::string_view, int64_t) override {
    return std::vector<host::MultiAgentModel>{};
  }
  Result<canonical::Value> Message(const sync::Context&,
                                   const host::MultiAgentMessageRequest&) override {
    return canonical::Value(canonical::Null{});
  }
  Result<host::MultiAgentPolicyResponse> Policy(const sync::Context&,
                                                std::string_view session) override {
    calls.push_back("policy " + std::string(session));
    host::MultiAgentPolicyResponse p;
    p.session_id = std::string(session);
    p.revision = 3;
    p.allowed_hosts = {"claude_code"};
    p.application_state = "applied";
    return p;
  }
  Result<host::MultiAgentPolicyResponse> RevisePolicy(
      const sync::Context& ctx, const host::MultiAgentPolicyRequest& r) override {
    calls.push_back("revise " + r.session_id + " " + std::to_string(r.expected_revision) + " " +
                    (r.enabled ? "on" : "off") + " " + r.idempotency_key);
    return Policy(ctx, r.session_id);
  }
  Result<host::MultiAgentStopResponse> Stop(const sync::Context&, std::string_view parent,
                                            std::string_view child) override {
    calls.push_back("stop " + std::string(parent) + " " + std::string(child));
    return host::MultiAgentStopResponse{1, std::string(child), false, "cancellation_requested"};
  }
  std::vector<std::string> calls;
};

// The policy and delegation routes: 503 without the service or with a query; the policy read
// without a lease; every change under the current lease, with a strict body; the shapes that
// are no route 405, a further policy segment 400. The service hears only the admitted requests.
TEST_F(RouterCases, MultiAgentPolicyAndDelegations) {
  RecordingMultiAgent service;
  bool with_service = false;
  edit_options_ = [&](host::Options& o) {
    if (with_service) o.multi_agent = &service;
  };
  Start(false);
  Connect();
  auto id = Identity();
  id.push_back("X-Vantorel-Host-Id: codex");
  const std::string policy = "/v2/sessions/s1/multi-agent-policy";
  const std::string delegations = "/v2/sessions/s1/multi-agent-delegations";
  const std::string interactions = "/v2/sessions/s1/multi-agent-interactions";
  Reply none = Curl("GET", policy, id);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.code, "multi_agent_unavailable");
  EXPECT_EQ(none.detail, "Multi-Agent Mode is unavailable.");

  with_service = true;
  (void)server_->Shutdown(std::chrono::seconds(5));
  serving_.join();
  server_.reset();
  Start(false);
  Connect();
  const std::string revision =
      R"({"expected_revision":2,"enabled":true,"allowed_hosts":["claude_code"],)"
      R"("idempotency_key":"revise-1"})";
  const std::string delegation =
      R"({"selector":"claude_code:opus","effort":"high","name":"tests","prompt":"Write tests",)"
      R"("idempotency_key":"delegate-1"})";
  const std::string unavailable = "multi_agent_unavailable";
  const std::vector<Case> cases = {
      {"policy read", "GET", policy, id, 200, "", ""},
      {"policy read with a query", "GET", policy + "?x=1", id, 503, unavailable, ""},
      {"delegation with a query", "POST", delegations + "?x", Leased(), 503, unavailable, "", "",
       delegation},
      {"policy with a further segment", "GET", policy + "/more", id, 400, "invalid_request", ""},
      {"policy by DELETE", "DELETE", policy, Leased(), 405, "method_not_allowed", ""},
      {"revision without a lease", "PUT", policy, id, 409, "runtime_lease_required", "", "",
       revision},
      {"revision under a stale lease", "PUT", policy, WithGeneration("99"), 409,
       "runtime_lease_expired", "", "", revision},
      {"revision with an undeclared member", "PUT", policy, Leased(), 400, "invalid_request", "",
       "", R"({"enabled":true,"force":true})"},
      {"revision", "PUT", policy, Leased(), 200, "", "", "", revision},
      {"delegation without a lease", "POST", delegations, id, 409, "runtime_lease_required", "", "",
       delegation},
      {"delegation", "POST", delegations, Leased(), 202, "", "", "", delegation},
      {"delegation read", "GET", delegations, Leased(), 405, "method_not_allowed", ""},
      {"a child alone", "POST", delegations + "/child-1", Leased(), 405, "method_not_allowed", ""},
      {"a child's other action", "POST", delegations + "/child-1/pause", Leased(), 405,
       "method_not_allowed", ""},
      {"stop without a lease", "POST", delegations + "/child-1/stop", id, 409,
       "runtime_lease_required", ""},
      {"stop", "POST", delegations + "/child-1/stop", Leased(), 200, "", ""},
      // The parent's child interactions: the retained lease first, then the rest.
      {"interactions of nothing pending", "GET", interactions, Leased(), 200, "", ""},
      {"interactions without a lease", "GET", interactions, id, 409, "runtime_lease_required", ""},
      {"interactions of a replaced lease", "GET", interactions, WithGeneration("99"), 409,
       "runtime_lease_mismatch", ""},
      {"interactions with a query", "GET", interactions + "?x=1", Leased(), 405,
       "method_not_allowed", ""},
      {"interactions by PUT", "PUT", interactions, Leased(), 405, "method_not_allowed", ""},
      {"interactions with another segment", "GET", interactions + "/more", Leased(), 400,
       "invalid_request", ""},
      {"an answer while nothing is pending", "POST", interactions, Leased(), 409,
       "interaction_stale", "", "",
       R"({"request_id":"interaction_1","action":"select","option_id":"allow"})"},
      {"attach by GET", "GET", interactions + "/attach", Leased(), 405, "method_not_allowed", ""},
      {"attach without a lease", "POST", interactions + "/attach", id, 409,
       "runtime_lease_required", "", "",
       R"({"task_id":"rsi_task_)" + std::string(48, 'a') + R"("})"},
      {"attach of an interaction task id", "POST", interactions + "/attach", Leased(), 400,
       "invalid_request", "", "",
       R"({"task_id":"multiagent_task_)" + std::string(48, 'a') + R"("})"},
      {"attach without a resolver", "POST", interactions + "/attach", Leased(), 503,
       "runtime_unavailable", "", "", R"({"task_id":"rsi_task_)" + std::string(48, 'a') + R"("})"},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.method, c.path, c.headers, c.send);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code, c.code) << c.name;
  }
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{"policy s1", "revise s1 2 on revise-1", "policy s1",
                                      "delegate s1 tests delegate-1", "stop s1 child-1"}));
  Reply read = Curl("GET", policy, id);
  EXPECT_EQ(read.body, R"({"schema_version":1,"session_id":"s1","revision":3,"enabled":false,)"
                       R"("requested_enabled":false,"allowed_hosts":["claude_code"],)"
                       R"("application_state":"applied"})"
                       "\n");

  // The same lease, expired: the policy is still read, nothing changes, and with nothing
  // pending the interactions are not read either.
  AdvanceMS(
      std::chrono::duration_cast<std::chrono::milliseconds>(host_->options().lease_ttl).count() +
      1);
  const std::vector<Case> expired = {
      {"policy read", "GET", policy, id, 200, "", ""},
      {"revision", "PUT", policy, Leased(), 409, "runtime_lease_expired", "", "", revision},
      {"delegation", "POST", delegations, Leased(), 409, "runtime_lease_expired", "", "",
       delegation},
      {"stop", "POST", delegations + "/child-1/stop", Leased(), 409, "runtime_lease_expired", ""},
      {"interactions of nothing pending", "GET", interactions, Leased(), 409,
       "runtime_lease_expired", ""},
      {"attach", "POST", interactions + "/attach", Leased(), 409, "runtime_lease_expired", "", "",
       R"({"task_id":"rsi_task_)" + std::string(48, 'a') + R"("})"},
  };
  service.calls.clear();
  for (const Case& c : expired) {
    Reply r = Curl(c.method, c.path, c.headers, c.send);
    EXPECT_EQ(r.status, c.status) << c.name << ", expired: " << r.body;
    EXPECT_EQ(r.code, c.code) << c.name << ", expired";
  }
  EXPECT_EQ(service.calls, (std::vector<std::string>{"policy s1"}));
}

// The runtime policy's projector with the child thread resolver: the binding the test sets.
class FakeChildResolver : public FakeRuntimePublic, public host::ChildThreadResolver {
 public:
  Result<host::ChildThreadBinding> ResolveChildThread(const sync::Context&, std::string_view,
                                                      std::string_view) override {
    return binding;
  }
  host::ChildThreadBinding binding;
};

// An attach is for a child of this parent, of the task asked, with a session identifier and a
// known harness: the resolver's binding is checked before any interaction is looked for, and a
// binding that breaks any of these is a conflict. A binding that holds reaches the interaction
// lookup, which finds nothing pending here.
TEST_F(RouterCases, MultiAgentAttachNeedsTheChildOfThisParent) {
  FakeChildResolver resolver;
  edit_options_ = [&](host::Options& o) { o.runtime_public = &resolver; };
  Start(false);
  Connect();
  const std::string task = "rsi_task_" + std::string(48, 'a');
  const std::string route = "/v2/sessions/s1/multi-agent-interactions/attach";
  const std::string body = R"({"task_id":")" + task + R"("})";
  const host::ChildThreadBinding good{"s1", "child-1", task, "tests", "claude_code"};
  struct AttachCase {
    const char* name;
    std::function<void(host::ChildThreadBinding&)> change;
    std::string code;
  };
  const std::vector<AttachCase> cases = {
      {"the child of this parent", [](host::ChildThreadBinding&) {}, "interaction_stale"},
      {"a child of another parent", [](host::ChildThreadBinding& b) { b.parent_session_id = "s2"; },
       "runtime_generation_stale"},
      {"a child of another task",
       [](host::ChildThreadBinding& b) { b.task_id = "rsi_task_" + std::string(48, 'b'); },
       "runtime_generation_stale"},
      {"a child session that is no identifier",
       [](host::ChildThreadBinding& b) { b.child_session_id = "child 1/.."; },
       "runtime_generation_stale"},
      {"a child of an unknown harness",
       [](host::ChildThreadBinding& b) { b.source_host_id = "elsewhere"; },
       "runtime_generation_stale"},
  };
  for (const AttachCase& c : cases) {
    SCOPED_TRACE(c.name);
    resolver.binding = good;
    c.change(resolver.binding);
    Reply r = Curl("POST", route, Leased(), body);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.code, c.code) << r.body;
  }
}

// The provider of the parent's interaction routes: on each turn it is told of, one pending
// permission of the id it is told; an answer is recorded with its turn and leaves the turn with
// nothing pending.
class AskingProvider : public host::testing::FullTestProvider, public host::InteractionProvider {
 public:
  std::vector<acp::Interaction> Interactions(std::string_view turn_key) override {
    std::lock_guard lock(asking_mu);
    auto it = asking.find(std::string(turn_key));
    if (it == asking.end()) return {};
    acp::Interaction i;
    i.id = it->second;
    i.kind = "permission";
    i.message = "Run ls";
    i.options = {acp::InteractionOption{"allow", "Allow", "allow_once", ""}};
    return {i};
  }
  Status RespondInteraction(std::string_view turn_key,
                            const acp::InteractionResponse& response) override {
    std::lock_guard lock(asking_mu);
    answered.push_back(std::string(turn_key) + " " + response.request_id);
    asking.erase(std::string(turn_key));
    return {};
  }
  std::vector<std::string> Answered() {
    std::lock_guard lock(asking_mu);
    return answered;
  }
  std::mutex asking_mu;
  std::map<std::string, std::string> asking;  // turn key -> interaction id
  std::vector<std::string> answered;          // "turn key interaction id"
};

// A Core that lists the children the test names under any parent.
class ParentCore : public host::testing::CountingCore {
 public:
  errors::Result<std::vector<core::SessionChildRelationReceipt>> ListRSIChildSessions(
      const core::CallContext&, const core::CommandMeta&,
      const core::RSIChildSessionQuery& query) override {
    std::vector<core::SessionChildRelationReceipt> out;
    for (const std::string& child : children) {
      core::SessionChildRelationReceipt r;
      r.parent_session_id = query.parent_session_id;
      r.child_session_id = child;
      r.workspace_id = "ws_1";
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> children;
};

// The parent's interaction routes over sessions whose turn waits on a permission.
class MultiAgentInteractionCases : public RouterCases {
 protected:
  void StartAsking() {
    core_service_ = &parent_core_;
    Start(false, &asking_);
    Connect();
  }
  // The session's first segment on codex with the turn of key journalled pending, the provider
  // holding a permission of the id on it; the turn's key.
  std::string PendingTurn(const std::string& session, const std::string& key,
                          const std::string& interaction) {
    auto ensured = sqlite_store_->Ensure(ctx_, session, "codex", "op-" + session);
    EXPECT_TRUE(ensured) << ensured.error().Message();
    if (!ensured || !(ensured->pending || ensured->active)) return "";
    sessionjournal::Identity id;
    id.scope = {"ws_1", "actor_1", "codex"};
    id.session_handle = host::RuntimeSegmentJournalKey(
        session, ensured->active ? ensured->active->ordinal : ensured->pending->ordinal);
    id.idempotency_key = key;
    id.request_fingerprint = std::string(64, 'a');
    auto begun = raw_journal_->Begin(ctx_, id, std::nullopt, std::nullopt);
    EXPECT_TRUE(begun) << begun.error().Message();
    const std::string turn_key = host::CanonicalTurnID(session, key);
    std::lock_guard lock(asking_.asking_mu);
    asking_.asking[turn_key] = interaction;
    return turn_key;
  }
  static std::string Answer(const std::string& id) {
    return R"({"request_id":")" + id + R"(","action":"select","option_id":"allow"})";
  }
  // The listed requests' ids, in order, as Python reads the reply.
  std::string ListedIDs(const Reply& r) {
    auto ids = oracle::RunPython(
        "import json,sys\nprint([x['request']['id'] for x in json.loads(sys.argv[1])['requests']])",
        {r.body});
    return ids.value_or("unreadable: " + r.body);
  }

  AskingProvider asking_;
  ParentCore parent_core_;
  const std::string route_ = "/v2/sessions/s1/multi-agent-interactions";
};

// An answer acts under the lease of its interaction: an expired lease, which the retained check
// still names, is refused as expired while no live turn owns it, and the agent hears nothing;
// once the lease is renewed the same answer reaches the parent's turn.
TEST_F(MultiAgentInteractionCases, AnAnswerNeedsTheLeaseOfItsInteraction) {
  ASSERT_NO_FATAL_FAILURE(StartAsking());
  const std::string id = "interaction_" + std::string(48, 'a');
  const std::string turn = PendingTurn("s1", "k1", id);
  ASSERT_FALSE(turn.empty());
  AdvanceMS(
      std::chrono::duration_cast<std::chrono::milliseconds>(host_->options().lease_ttl).count() +
      1);
  const std::vector<Case> expired = {
      {"a list", "GET", route_, Leased(), 409, "runtime_lease_expired", ""},
      {"an answer", "POST", route_, Leased(), 409, "runtime_lease_expired", "", "", Answer(id)},
      {"an answer under another generation", "POST", route_, WithGeneration("99"), 409,
       "runtime_lease_mismatch", "", "", Answer(id)},
  };
  for (const Case& c : expired) {
    Reply r = Curl(c.method, c.path, c.headers, c.send);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(asking_.Answered().empty()) << ::testing::PrintToString(asking_.Answered());

  auto renewed = host_->RefreshRuntimeLease(ctx_, "codex", "", 0);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  lease_ = renewed->receipt;
  Reply answered = Curl("POST", route_, Leased(), Answer(id));
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(ListedIDs(answered), "[]\n");
  EXPECT_EQ(asking_.Answered(), (std::vector<std::string>{turn + " " + id}));
}

// One request id held by two scopes (the parent's own turn and a child's) names no one request:
// the answer is a conflict and neither turn hears it; an id that one scope alone holds is
// answered on that scope's turn, and the others stay listed.
TEST_F(MultiAgentInteractionCases, AnIdTwoScopesHoldIsAConflict) {
  parent_core_.children = {"child-1", "child-2"};
  ASSERT_NO_FATAL_FAILURE(StartAsking());
  const std::string shared = "interaction_" + std::string(48, 'a');
  const std::string own = "interaction_" + std::string(48, 'b');
  ASSERT_FALSE(PendingTurn("s1", "k1", shared).empty());
  ASSERT_FALSE(PendingTurn("child-1", "c1", shared).empty());
  const std::string second = PendingTurn("child-2", "c2", own);
  ASSERT_FALSE(second.empty());
  Reply listed = Curl("GET", route_, Leased());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(ListedIDs(listed), "['" + shared + "', '" + shared + "', '" + own + "']\n");

  Reply twice = Curl("POST", route_, Leased(), Answer(shared));
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(twice.code, "runtime_generation_stale") << twice.body;
  EXPECT_TRUE(asking_.Answered().empty()) << ::testing::PrintToString(asking_.Answered());

  Reply once = Curl("POST", route_, Leased(), Answer(own));
  ASSERT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(ListedIDs(once), "['" + shared + "', '" + shared + "']\n");
  EXPECT_EQ(asking_.Answered(), (std::vector<std::string>{second + " " + own}));
}

// A fake of the continuity controls, named so: each call is recorded and answered with null; a
// resume answers a conflict.
class RecordingContinuity : public host::ContinuityControls {
 public:
  Result<canonical::Value> Readiness(const sync::Context&, std::string_view) override {
    calls.push_back("readiness");
    return canonical::Value(canonical::Null{});
  }
  Result<canonical::Value> Pause(const sync::Context&, std::string_view, std::string_view,
                                 const host::ContinuityControl&) override {
    calls.push_back("pause");
    return canonical::Value(canonical::Null{});
  }
  Result<host::TurnStatus> Resume(const sync::Context&, std::string_view, std::string_view,
                                  const host::ContinuityControl&) override {
    calls.push_back("resume");
    return errors::Fail(kErrConflict);
  }
  Result<canonical::Value> PauseRenewal(const sync::Context&, std::string_view, std::string_view,
                                        const host::PauseRenewalRequest&) override {
    calls.push_back("pause-renewal");
    return canonical::Value(canonical::Null{});
  }
  Result<host::PolicyProjection> ReviseAgentPolicy(const sync::Context&, std::string_view,
                                                   std::string_view, const host::Lease&,
                                                   const host::AgentPolicyRevision&) override {
    calls.push_back("revise");
    return errors::Fail(kErrConflict);
  }
  Result<canonical::Value> Clear(const sync::Context&, std::string_view,
                                 const host::GoalClearControl&) override {
    calls.push_back("clear");
    return canonical::Value(canonical::Null{});
  }
  std::vector<std::string> calls;
};

// The lease class of each continuity control: the readiness read and the pause-renewal check keep
// working under the retained lease after it expired; pause, resume and clear change the goal and
// need the current one. A replaced lease serves none.
TEST_F(RouterCases, ContinuityControlsByLeaseClass) {
  RecordingContinuity controls;
  edit_options_ = [&](host::Options& o) { o.continuity = &controls; };
  Start(false);
  Connect();
  const std::string base = "/v2/sessions/s1/continuity";
  const std::string control = R"({"idempotency_key":"control-1","expected_generation":1})";
  const std::string clear =
      R"({"idempotency_key":"clear-1","expected_goal_id":"g-1","expected_generation":1,)"
      R"("expected_goal_version":1,"expected_stream_version":1,"expected_rsi_policy_revision":1})";
  const std::string renewal =
      R"({"request":{"idempotency_key":"control-1","expected_generation":1},)"
      R"("expected_policy_revision":1})";
  struct Case {
    const char* name;
    std::string method, op, body;
    std::string want;  // the reply's code, or the control that was called
  };
  auto run = [&](const std::vector<Case>& cases, const std::vector<std::string>& headers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      controls.calls.clear();
      Reply r = Curl(c.method, c.op.empty() ? base : base + "/" + c.op, headers, c.body);
      if (c.want.starts_with("runtime_")) {
        EXPECT_EQ(r.code, c.want) << r.body;
        EXPECT_TRUE(controls.calls.empty());
      } else {
        EXPECT_EQ(controls.calls, (std::vector<std::string>{c.want})) << r.body;
      }
    }
  };
  // Under the current lease every control is heard.
  run({{"readiness", "GET", "", "", "readiness"},
       {"pause", "POST", "pause", control, "pause"},
       {"resume", "POST", "resume", control, "resume"},
       {"clear", "POST", "clear", clear, "clear"},
       {"pause-renewal", "POST", "pause-renewal", renewal, "pause-renewal"}},
      Leased());
  // A replaced lease: nothing.
  run({{"readiness of a replaced lease", "GET", "", "", "runtime_lease_mismatch"},
       {"pause-renewal of a replaced lease", "POST", "pause-renewal", renewal,
        "runtime_lease_mismatch"},
       {"clear of a replaced lease", "POST", "clear", clear, "runtime_lease_expired"}},
      WithGeneration("99"));
  // The same lease, expired.
  AdvanceMS(
      std::chrono::duration_cast<std::chrono::milliseconds>(host_->options().lease_ttl).count() +
      1);
  run({{"readiness, expired", "GET", "", "", "readiness"},
       {"pause-renewal, expired", "POST", "pause-renewal", renewal, "pause-renewal"},
       {"pause, expired", "POST", "pause", control, "runtime_lease_expired"},
       {"resume, expired", "POST", "resume", control, "runtime_lease_expired"},
       {"clear, expired", "POST", "clear", clear, "runtime_lease_expired"}},
      Leased());
}

}  // namespace
}  // namespace darovidiz::sessionhost::routes
