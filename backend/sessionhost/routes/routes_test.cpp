/*
 * Exercises the session host's HTTP routes end to end: a fixture puts the host's handler behind a
 * loopback server, and the tests send curl requests and compare statuses, fault codes and bodies.
 * Most route tests first connect the host "codex", take the lease id and generation from the
 * reply's receipt and send both back as headers. A fake question bridge stands in for the daemon's
 * and records what the routes pass to it. The remaining tests call the fault mapping, the owner
 * header wrapper and the stream timings directly, with Python as a second reader or calculator
 * where text or a digest has to be confirmed independently.
 */
#include "sessionhost/routes/routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {
namespace {

namespace oracle = platform::oracle;

// What curl brought back. The status stays 0 when curl could not be run, which matches no status
// expected here.
struct Reply {
  int status = 0;
  std::string body;
};

// A real loopback server over the host's handler, driven by curl.
class RuntimeRoute : public host::testing::HostFixture {
 protected:
  // Build comes before Serve because the handler is given the raw pointer of the host that Build
  // leaves in host_.
  void SetUp() override {
    HostFixture::SetUp();
    Build();
    Serve(NewHandler(host_.get()));
  }
  // Shutdown makes the server's Serve call return, so the join can finish. The server object is
  // destroyed only after the join, since the thread calls through server_, and the base fixture's
  // teardown runs once no request can reach the host any more. Without a server, as after a failed
  // Listen, there is no thread to join.
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    HostFixture::TearDown();
  }
  void Serve(std::shared_ptr<http::Handler> handler) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; Curl asks the
    // server which one it got.
    auto server = http::Server::Listen("127.0.0.1", 0, std::move(handler));
    ASSERT_TRUE(server) << server.error().Message();
    // server_ is set before the thread starts, because the thread's lambda reads it. A test that
    // serves a second handler must join serving_ first: assigning to a thread that is still
    // joinable ends the process.
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Sends one request and splits curl's output into body and status. It uses EXPECT rather than
  // ASSERT because a fatal assertion cannot be used in a function that returns a value.
  Reply Curl(const std::string& method, const std::string& path,
             const std::vector<std::string>& headers = {}, const std::string& body = "") {
    // The -w format prints a line feed and the status code after the body. The time limit of 20
    // seconds keeps a stalled route from hanging the whole run.
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "20",
                                     "-X",   method, "-w",         "\n%{http_code}"};
    // The dashboard client and the host's identity, unless a case names its own.
    std::vector<std::string> all = {"X-Vantorel-Session-Host-Client: dashboard-v1",
                                    "X-Vantorel-Workspace-Id: ws_1",
                                    "X-Vantorel-Agent-Id: actor_1"};
    all.insert(all.end(), headers.begin(), headers.end());
    for (const auto& h : all) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    // An empty body sends no data at all, while "{}" sends an empty object. The option
    // --data-binary leaves line feeds as they are, but curl reads a body starting with @ as a file
    // name, so bodies here must not begin with one.
    if (!body.empty()) {
      argv.push_back("--data-binary");
      argv.push_back(body);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "curl did not run";
    if (!out) return {};
    // The last line feed is the one from -w, so a body keeps its own: "{...}\n" followed by
    // "\n200" gives the body "{...}\n" and the status 200.
    const size_t nl = out->rfind('\n');
    Reply r;
    r.status = std::stoi(out->substr(nl + 1));
    r.body = out->substr(0, nl);
    return r;
  }
  // Decodes the body with the canonical decoder. A body that does not decode fails the test with
  // its text shown and yields a null value.
  static canonical::Value JSON(const Reply& r) {
    auto v = canonical::Decode(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : canonical::Value(canonical::Null{});
  }
  // Walks one or two keys down and reads the integer found there: Int(v, "receipt", "generation")
  // goes from the reply to its receipt and then to the generation. A key that is not found leaves
  // the walk where it was, so only name members the reply is known to have.
  static int64_t Int(const canonical::Value& v, std::string_view a, std::string_view b = "") {
    canonical::Value cur = v;
    for (std::string_view k : {a, b}) {
      if (k.empty()) break;
      for (const auto& m : cur.AsObject()) {
        if (m.first == k) {
          // The member is copied out before cur is overwritten, as it may live inside cur; the
          // break then leaves the loop, whose range belonged to the old value.
          canonical::Value next = m.second;
          cur = next;
          break;
        }
      }
    }
    return cur.AsInt().Int64().first;
  }
  // The string at one or two keys, or an empty string when a key is absent, so a comparison with
  // an expected code fails with a readable message.
  static std::string Str(const canonical::Value& v, std::string_view a, std::string_view b = "") {
    for (const auto& m : v.AsObject()) {
      if (m.first != a) continue;
      if (b.empty()) return std::string(m.second.AsString());
      for (const auto& n : m.second.AsObject()) {
        if (n.first == b) return std::string(n.second.AsString());
      }
    }
    return "";
  }

  std::unique_ptr<http::Server> server_;
  // Runs the server's blocking Serve call. It has to be joined before it is assigned again or
  // destroyed.
  std::thread serving_;
  const std::string host_header_ = "X-Vantorel-Host-Id: codex";
};

// No host header is sent here, yet both routes answer 200. The bodies are compared whole, which
// also fixes the member order and the closing line feed.
TEST_F(RuntimeRoute, HealthAndReadyBeforeAnyCheck) {
  Reply health = Curl("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  Reply ready = Curl("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(
      ready.body,
      R"({"status":"ready","ready":true,"rsi_base_available":false,"rsi_auto_available":false})"
      "\n");
}

// Follows the lease generation through its changes: 1 after the first connect, 2 after the
// disconnect, 3 after the next connect, and still 3 when a connect finds a live lease.
TEST_F(RuntimeRoute, ConnectDisconnectConnect) {
  Reply up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200) << up.body;
  canonical::Value v = JSON(up);
  EXPECT_EQ(Int(v, "receipt", "generation"), 1);
  EXPECT_EQ(Str(v, "state"), "connected");
  // Checked on the raw text because the shapes matter: the models are null, while commands and
  // skills are empty arrays.
  EXPECT_NE(up.body.find(R"("models":null)"), std::string::npos) << up.body;
  EXPECT_NE(up.body.find(R"("commands":[],"skills":[])"), std::string::npos) << up.body;
  const std::string lease_id = Str(v, "receipt", "lease_id");

  // The lease id alone is not enough; without the generation header the disconnect is refused and
  // the lease stays, as the next request shows.
  Reply refused =
      Curl("DELETE", "/v1/runtime", {host_header_, "X-Vantorel-Runtime-Lease-Id: " + lease_id});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Str(JSON(refused), "code"), "runtime_lease_required");
  EXPECT_EQ(Str(JSON(refused), "detail"), "A bounded host runtime lease is required.");

  Reply down = Curl("DELETE", "/v1/runtime",
                    {host_header_, "X-Vantorel-Runtime-Lease-Id: " + lease_id,
                     "X-Vantorel-Runtime-Lease-Generation: 1"});
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(Str(JSON(down), "state"), "disconnected");
  // Disconnecting raises the generation too, so a client still holding generation 1 no longer
  // matches.
  EXPECT_EQ(Int(JSON(down), "receipt", "generation"), 2);

  Reply again = Curl("POST", "/v1/runtime", {host_header_}, R"({"idempotency_key":"k1"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Int(JSON(again), "receipt", "generation"), 3);
  // Idempotent, with a live ready lease: the same lease.
  Reply same = Curl("POST", "/v1/runtime", {host_header_}, R"({"idempotency_key":"k2"})");
  ASSERT_EQ(same.status, 200);
  // The two keys differ (k1 and k2), so the shared lease comes from its still being live, not from
  // a repeated key.
  EXPECT_EQ(Str(JSON(same), "receipt", "lease_id"), Str(JSON(again), "receipt", "lease_id"));
  EXPECT_EQ(Int(JSON(same), "receipt", "generation"), 3);
}

// The native task list is answered only under the lease it began with: a lease that changed
// while the list was read (here a reconnect during the Core read) is a conflict.
TEST_F(RuntimeRoute, ANativeTaskListWhoseLeaseChangedMeanwhileIsAConflict) {
  Reply up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::vector<std::string> leased = {
      host_header_, "X-Vantorel-Runtime-Lease-Id: " + Str(JSON(up), "receipt", "lease_id"),
      "X-Vantorel-Runtime-Lease-Generation: " +
          std::to_string(Int(JSON(up), "receipt", "generation"))};
  const std::string route = "/v2/sessions/s1/native-subagent-tasks";
  // The same request under the same headers succeeds first, so the later 409 can only come from
  // the lease change in between.
  Reply listed = Curl("GET", route, leased);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The hook runs inside the Core read, after the route has accepted the lease headers and before
  // it answers. That is the window in which the reconnect has to happen for this case.
  core_.during_get = [&] { ASSERT_TRUE(host_->Connect(ctx_, "codex", false)); };
  Reply changed = Curl("GET", route, leased);
  // Cleared right after the request, so that no later Core read reconnects the host again.
  core_.during_get = nullptr;
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_EQ(Str(JSON(changed), "code"), "runtime_generation_stale") << changed.body;
}

TEST_F(RuntimeRoute, RefreshAndRequestChecks) {
  Reply up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200);
  const std::string lease_id = Str(JSON(up), "receipt", "lease_id");
  // Reading the runtime without lease headers is allowed and gives the current state. Naming the
  // exact lease works as well, but half of the pair, the id without its generation, is refused
  // below.
  Reply current = Curl("GET", "/v1/runtime", {host_header_});
  EXPECT_EQ(current.status, 200) << current.body;
  Reply exact = Curl("GET", "/v1/runtime",
                     {host_header_, "X-Vantorel-Runtime-Lease-Id: " + lease_id,
                      "X-Vantorel-Runtime-Lease-Generation: 1"});
  EXPECT_EQ(exact.status, 200) << exact.body;
  Reply only_id =
      Curl("GET", "/v1/runtime", {host_header_, "X-Vantorel-Runtime-Lease-Id: " + lease_id});
  EXPECT_EQ(only_id.status, 409);
  EXPECT_EQ(Str(JSON(only_id), "detail"), "An exact retained runtime lease is required.");
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string code;
  };
  // Each row breaks one rule: a query string, a method the route lacks, a key with a space, an
  // undeclared member, a member given twice even with equal values, a host id in the wrong letter
  // case, and generation 2 while the lease is at 1. The last two rows show the order of checks: an
  // unknown path is a 404 with the host header but a 409 without it, since the identity is checked
  // first.
  const std::vector<Case> cases = {
      {"GET", "/v1/runtime?x=1", {host_header_}, "", 400, "invalid_request"},
      {"PUT", "/v1/runtime", {host_header_}, "{}", 405, "method_not_allowed"},
      {"POST",
       "/v1/runtime",
       {host_header_},
       R"({"idempotency_key":"a b"})",
       400,
       "invalid_request"},
      {"POST", "/v1/runtime", {host_header_}, R"({"other":1})", 400, "invalid_request"},
      {"POST",
       "/v1/runtime",
       {host_header_},
       R"({"idempotency_key":"a","idempotency_key":"a"})",
       400,
       "invalid_request"},
      {"POST",
       "/v1/runtime",
       {"X-Vantorel-Host-Id: Codex"},
       "{}",
       409,
       "runtime_identity_mismatch"},
      {"DELETE",
       "/v1/runtime",
       {host_header_, "X-Vantorel-Runtime-Lease-Id: " + lease_id,
        "X-Vantorel-Runtime-Lease-Generation: 2"},
       "",
       409,
       "runtime_lease_mismatch"},
      {"GET", "/v1/elsewhere", {host_header_}, "", 404, "runtime_session_not_found"},
      {"GET", "/v1/elsewhere", {}, "", 409, "runtime_identity_mismatch"},
  };
  // The rows share one connected host. All of them expect a refusal, so the lease stays at
  // generation 1 throughout; a row that connected or disconnected would change what later rows
  // meet.
  for (const Case& c : cases) {
    Reply r = Curl(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Str(JSON(r), "code"), c.code) << c.method << " " << c.path << " " << c.body;
  }
}

// A fake of the daemon's question bridge, named so: it holds the requests a test gives it,
// refuses an answer to any other, and records each answer it takes.
class FakeQuestionBridge : public host::QuestionBridge {
 public:
  // Returns the whole pending list whatever the scope, and records the scope so that a test can
  // check what the route built.
  Result<std::vector<host::QuestionRequest>> Pending(const platform::sync::Context&,
                                                     const host::QuestionScope& scope) override {
    scopes.push_back(scope);
    return pending;
  }
  // Takes an answer only for a request still in pending, and removes it then, so a second answer
  // to the same request fails and the next listing no longer shows it.
  Status Respond(const platform::sync::Context&, std::string_view request_id,
                 std::string_view action,
                 const std::map<std::string, host::QuestionAnswer>& answers,
                 const host::QuestionScope& scope) override {
    scopes.push_back(scope);
    auto it = std::find_if(pending.begin(), pending.end(), [&](const host::QuestionRequest& r) {
      return r.request_id == request_id;
    });
    // A plain error without a fault code: the route itself has to turn it into
    // "question_stale_or_invalid".
    if (it == pending.end()) return errors::Fail(errors::Error("stale question"));
    // Flattens the answer into one comparable line, with "-" for a missing option or text. Option
    // "main" with no text for "branch" gives "q-2 submit branch=main/-".
    std::string told = std::string(request_id) + " " + std::string(action);
    for (const auto& [id, a] : answers)
      told += " " + id + "=" + a.option_id.value_or("-") + "/" + a.text.value_or("-");
    answered.push_back(told);
    pending.erase(it);
    return {};
  }
  // Reached after an answer was taken. The test sets receipt to choose the outcome; this call does
  // not record its scope.
  Status AwaitReceipt(const platform::sync::Context&, std::string_view,
                      const host::QuestionScope&) override {
    if (receipt) return errors::Fail(*receipt);
    return {};
  }
  std::optional<errors::Error> receipt;  // what AwaitReceipt answers (none: the call read it)
  std::vector<host::QuestionRequest> pending;
  std::vector<std::string> answered;
  // The scopes of the Pending and Respond calls in call order, the latest last.
  std::vector<host::QuestionScope> scopes;
};

// The questions route: without a bridge GET lists nothing and POST is refused; with one, an
// answer reaches the bridge with the session's scope and a stale one is refused.
TEST_F(RuntimeRoute, QuestionsOfASession) {
  Reply up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string lease_id = Str(JSON(up), "receipt", "lease_id");
  const std::vector<std::string> leased = {host_header_, "X-Vantorel-Runtime-Lease-Id: " + lease_id,
                                           "X-Vantorel-Runtime-Lease-Generation: 1"};
  const std::string path = "/v2/sessions/s1/questions";
  const std::string skip = R"({"request_id":"q-1","action":"skip"})";

  Reply none = Curl("GET", path, leased);
  ASSERT_EQ(none.status, 200) << none.body;
  auto receipt = host_->CurrentLease("codex");
  ASSERT_TRUE(receipt);
  // The expected body is built from the host's own current lease, so the reply must carry exactly
  // that receipt, then the session and an empty list.
  EXPECT_EQ(none.body, R"({"receipt":)" + domain::TaggedJSON(*receipt).value() +
                           R"(,"session_id":"s1","requests":[]})"
                           "\n");
  Reply refused = Curl("POST", path, leased, skip);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Str(JSON(refused), "code"), "runtime_generation_stale");
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    std::string code;
  } refusals[] = {
      {"a query, GET", "GET", path + "?x=1", leased, 400, "invalid_request"},
      {"PUT", "PUT", path, leased, 405, "method_not_allowed"},
      {"no lease", "GET", path, {host_header_}, 409, "runtime_lease_required"},
      {"a further segment", "GET", path + "/x", leased, 400, "invalid_request"},
  };
  // These run while the host has no bridge, so the refusals do not depend on one being there.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Str(JSON(r), "code"), c.code);
  }

  // With a bridge.
  FakeQuestionBridge bridge;
  host::QuestionRequest q;
  q.request_id = "q-1";
  q.turn_key = "k1";
  q.status = "pending";
  host::Question question;
  question.id = "branch";
  question.question = "Which branch?";
  question.options = std::vector<host::QuestionOption>{{"main", "Main", ""}};
  q.questions = {question};
  bridge.pending = {q};
  (void)server_->Shutdown(std::chrono::seconds(5));
  // The old server is stopped and joined before the host is built anew, because its handler holds
  // the raw pointer of the earlier host.
  serving_.join();
  server_.reset();
  host::Options o = BaseOptions();
  // The host gets a pointer to the test's own bridge, so later changes to pending and receipt take
  // effect without another rebuild.
  o.question_bridge = &bridge;
  Build(o);
  Serve(NewHandler(host_.get()));
  // The rebuilt host needs its own connect. The lease headers from before belong to the earlier
  // host, hence the new set in relet.
  up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::vector<std::string> relet = {
      host_header_, "X-Vantorel-Runtime-Lease-Id: " + Str(JSON(up), "receipt", "lease_id"),
      "X-Vantorel-Runtime-Lease-Generation: 1"};
  Reply listed = Curl("GET", path, relet);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(
                R"("requests":[{"request_id":"q-1","turn_key":"k1","questions":[{"id":"branch",)"
                R"("question":"Which branch?","options":[{"id":"main","label":"Main",)"
                R"("description":""}]}],"status":"pending"}]})"),
            std::string::npos)
      << listed.body;
  // The body is well formed but names q-0, which is not pending, so the refusal comes from the
  // bridge and is a 409, unlike the 400 of the malformed bodies below.
  Reply stale = Curl("POST", path, relet, R"({"request_id":"q-0","action":"skip"})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Str(JSON(stale), "code"), "question_stale_or_invalid");
  EXPECT_EQ(Str(JSON(stale), "detail"),
            "This question is no longer pending or the answer is invalid.");
  // All three name the pending q-1, so only their form can be at fault: an undeclared member
  // inside an answer, a bare string where an answer object belongs, and an undeclared member at
  // the top.
  const std::string undeclared[] = {
      R"({"request_id":"q-1","action":"submit","answers":{"branch":{"option_id":"main","x":1}}})",
      R"({"request_id":"q-1","action":"submit","answers":{"branch":"main"}})",
      R"({"request_id":"q-1","action":"submit","extra":true})",
  };
  for (const std::string& body : undeclared) {
    SCOPED_TRACE(body);
    Reply r = Curl("POST", path, relet, body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Neither the stale answer nor the malformed ones were taken, and q-1 is still pending for the
  // proper answer that follows.
  EXPECT_TRUE(bridge.answered.empty());
  Reply answered = Curl("POST", path, relet,
                        R"({"request_id":"q-1","action":"submit","answers":{"branch":)"
                        R"({"option_id":"main","text":"the main one"}}})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  // The reply to an answer lists the questions again, now empty because the fake removed q-1.
  EXPECT_NE(answered.body.find(R"("requests":[]})"), std::string::npos) << answered.body;
  EXPECT_EQ(bridge.answered, std::vector<std::string>{"q-1 submit branch=main/the main one"});
  ASSERT_FALSE(bridge.scopes.empty());
  // Workspace and actor come from the default headers, the session from the path and the host from
  // its header.
  EXPECT_EQ(bridge.scopes.back(), (host::QuestionScope{"ws_1", "actor_1", "s1", "codex"}));

  // An answer the agent has not taken yet, its turn running on (a paused agent): kept for it,
  // and the reply says which; one whose call ended first was not given, and the reply says so.
  q.request_id = "q-2";
  bridge.pending = {q};
  // This particular error means the answer is kept, so the route replies 202 and names q-2 in
  // "answer_kept" instead of reporting a fault.
  bridge.receipt = host::kErrAnswerKept;
  const std::string answer = R"({"request_id":"q-2","action":"submit","answers":{"branch":)"
                             R"({"option_id":"main"}}})";
  Reply kept = Curl("POST", path, relet, answer);
  EXPECT_EQ(kept.status, 202) << kept.body;
  EXPECT_NE(kept.body.find(R"("requests":[],"answer_kept":"q-2"})"), std::string::npos)
      << kept.body;
  q.request_id = "q-3";
  bridge.pending = {q};
  // Any error other than the kept one will do here; it becomes the 409
  // "question_answer_not_received".
  bridge.receipt = errors::Error("answer not received");
  // A copy of the q-2 body with the id swapped; both ids have three characters, so the rest of the
  // text stays in place.
  Reply lost = Curl("POST", path, relet, std::string(answer).replace(answer.find("q-2"), 3, "q-3"));
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_EQ(Str(JSON(lost), "code"), "question_answer_not_received");
}

TEST(FaultFor, Table) {
  // The second row wraps its error, so the mapping must look through the wrap. The last is an
  // error the mapping has no entry for, which falls back to "runtime_error" with 502.
  const std::vector<std::tuple<errors::Error, std::string, int>> cases = {
      {MakeFault("runtime_busy", 409, "x"), "runtime_busy", 409},
      {errors::Wrap(kErrNotFound, "x"), "runtime_session_not_found", 404},
      {kErrAmbiguous, "runtime_turn_ambiguous", 409},
      {kErrAdmissionCollision, "runtime_generation_stale", 409},
      {kErrInvalidRequest, "invalid_request", 400},
      {errors::Error("boom"), "runtime_error", 502},
  };
  for (const auto& [err, code, status] : cases) {
    Fault f = FaultFor(err);
    EXPECT_EQ(f.code, code);
    EXPECT_EQ(f.status, status);
  }
}

// The refusal naming the turn that holds the session carries it in the reply, read back by an
// independent JSON reader; other faults carry no such member.
TEST(FaultBodyOf, NamesTheUnresolvedTurn) {
  // The error is wrapped once more before it is written, so the turn's details must survive
  // wrapping.
  const std::string named = FaultBodyOf(
      errors::Wrap(UnresolvedTurn("lost-1", "turn_abc", 3, "preparation_retryable"), "prepare"));
  // Python's print joins the values with spaces, which gives one line to compare. A failed run
  // gives an empty string and so fails the comparison.
  EXPECT_EQ(oracle::RunPython("import json,sys\nd=json.loads(sys.argv[1])\nu=d['unresolved_turn']\n"
                              "print(d['code'], d['status'], u['idempotency_key'], u['turn_id'], "
                              "u['generation'], u['phase'])",
                              {named})
                .value_or(""),
            "runtime_turn_unresolved 409 lost-1 turn_abc 3 preparation_retryable\n")
      << named;
  EXPECT_EQ(FaultBodyOf(kErrConflict).find("unresolved_turn"), std::string::npos);
}

// Records what the wrapped handler sees.
class Recorder : public http::Handler {
 public:
  // Reads the owner flag from the request's context, where the wrapper puts it, and notes whether
  // the header itself still reached the inner handler.
  void Serve(const http::Request& request, http::Response& response) override {
    owner = ClaudeExplicitModelOwner(request.context);
    saw_header = request.Header(kOwnerHeader).has_value();
    response.body = owner ? "owner" : "other";
  }
  bool owner = false;
  // Starts true, so a wrapper that never called the inner handler would fail the check even in the
  // rows that expect no owner.
  bool saw_header = true;
};

// Computes the expected header value apart from the C++ code: an HMAC-SHA256 with the token as key
// over a fixed label, in lower-case hex. It is written without a line feed so that it can be used
// as a header value directly.
std::string PythonHMAC(const std::string& token) {
  auto out = oracle::RunPython(
      "import hmac,hashlib,sys\n"
      "sys.stdout.write(hmac.new(sys.argv[1].encode(), b'vantorel-claude-explicit-model-owner-v1',"
      " hashlib.sha256).hexdigest())\n",
      {token});
  EXPECT_TRUE(out);
  return out.value_or("");
}

TEST(OwnerHeader, Table) {
  const std::string token(43, 'A');
  const std::string good = PythonHMAC(token);
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  ASSERT_EQ(good.size(), 64u);
  EXPECT_EQ(ClaudeExplicitModelOwnerValue(token), good);
  // One digit is changed to another valid one, so the value keeps its length and alphabet and only
  // the comparison can refuse it.
  std::string last_digit = good;
  last_digit.back() = last_digit.back() == '0' ? '1' : '0';
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> values;
    bool owner;
  };
  // For the tokens of 42 or 44 characters and those with a plus or slash, the header carries the
  // correct HMAC of that very token, so the refusal comes from the token's form. The url-safe row
  // has 41 + 2 = 43 characters, with a dash and an underscore, and passes. Sending the right value
  // twice is refused as well.
  const std::vector<Case> cases = {
      {"right value", token, {good}, true},
      {"no header", token, {}, false},
      {"two headers", token, {good, good}, false},
      {"last digit", token, {last_digit}, false},
      {"upper case", token, {upper}, false},
      {"token 42", std::string(42, 'A'), {PythonHMAC(std::string(42, 'A'))}, false},
      {"token 44", std::string(44, 'A'), {PythonHMAC(std::string(44, 'A'))}, false},
      {"token plus", std::string(42, 'A') + "+", {PythonHMAC(std::string(42, 'A') + "+")}, false},
      {"token slash", std::string(42, 'A') + "/", {PythonHMAC(std::string(42, 'A') + "/")}, false},
      {"url-safe token",
       std::string(41, 'a') + "-_",
       {PythonHMAC(std::string(41, 'a') + "-_")},
       true},
  };
  for (const Case& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    auto wrapped = ClaudeExplicitModelOwnerHandler(recorder, c.token);
    http::Request request;
    request.method = "POST";
    request.path = "/v2/sessions/s/turns";
    // The header name is in lower case here and in mixed case in the tests below; both must be
    // recognised.
    for (const auto& v : c.values) request.headers.push_back({"x-vantorel-claude-model-owner", v});
    request.context = platform::sync::Background();
    http::Response response;
    wrapped->Serve(request, response);
    EXPECT_EQ(recorder->owner, c.owner) << c.name;
    // The header is removed in every row, whether or not its value was accepted.
    EXPECT_FALSE(recorder->saw_header) << c.name;
  }
}

// The flag is set anew on every clone: an inner wrapper with another token does not inherit
// the outer one's true.
TEST(OwnerHeader, FlagAlwaysSetAnew) {
  const std::string token(43, 'A');
  auto recorder = std::make_shared<Recorder>();
  auto inner = ClaudeExplicitModelOwnerHandler(recorder, std::string(43, 'B'));
  auto outer = ClaudeExplicitModelOwnerHandler(inner, token);
  http::Request request;
  // The value is right for the outer token only. The outer wrapper accepts it and the inner one,
  // holding another token, must set the flag back to false.
  request.headers.push_back({"X-Vantorel-Claude-Model-Owner", PythonHMAC(token)});
  http::Response response;
  outer->Serve(request, response);
  EXPECT_FALSE(recorder->owner);
}

TEST_F(RuntimeRoute, OwnerHeaderOverHTTP) {
  (void)server_->Shutdown(std::chrono::seconds(5));
  // The thread is joined before Serve assigns a new one; Serve also replaces the stopped server.
  serving_.join();
  // 40 + 3 = 43 characters, using both url-safe signs.
  const std::string token = std::string(40, 'Z') + "_-9";
  auto recorder = std::make_shared<Recorder>();
  Serve(ClaudeExplicitModelOwnerHandler(recorder, token));
  Reply owner = Curl("GET", "/x", {"X-Vantorel-Claude-Model-Owner: " + PythonHMAC(token)});
  EXPECT_EQ(owner.body, "owner");
  Reply other = Curl("GET", "/x");
  EXPECT_EQ(other.body, "other");
  EXPECT_FALSE(recorder->saw_header);
}

// The event stream's timings are its options, with the stream's own defaults for any left
// unset: a poll every 50 ms, a keep-alive after 5 s without one, a reconnect after 25 s.
TEST(StreamTimings, DefaultsAndOptions) {
  using std::chrono::milliseconds, std::chrono::seconds;
  const StreamTimings defaults = StreamTimingsOf(HandlerOptions{});
  EXPECT_EQ(defaults.poll, milliseconds(50));
  EXPECT_EQ(defaults.keep_alive, seconds(5));
  EXPECT_EQ(defaults.reconnect, seconds(25));
  // Zero and negative values count as unset, each on its own: here all three fall back to their
  // defaults.
  const StreamTimings negative =
      StreamTimingsOf(HandlerOptions{milliseconds(-1), seconds(-1), seconds(0)});
  EXPECT_EQ(negative.poll, milliseconds(50));
  EXPECT_EQ(negative.keep_alive, seconds(5));
  EXPECT_EQ(negative.reconnect, seconds(25));
  // Three different positive values, so that a mix-up between the fields would show.
  const StreamTimings given =
      StreamTimingsOf(HandlerOptions{milliseconds(5), milliseconds(20), milliseconds(200)});
  EXPECT_EQ(given.poll, milliseconds(5));
  EXPECT_EQ(given.keep_alive, milliseconds(20));
  EXPECT_EQ(given.reconnect, milliseconds(200));
}

}  // namespace
}  // namespace darovidiz::sessionhost::routes
