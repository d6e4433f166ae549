#include "sessionhost/routes/routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::routes {
namespace {

namespace oracle = platform::oracle;

struct Reply {
  int status = 0;
  std::string body;
};

// A real loopback server over the host's handler, driven by curl.
class RuntimeRoute : public host::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Build();
    Serve(NewHandler(host_.get()));
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    HostFixture::TearDown();
  }
  void Serve(std::shared_ptr<http::Handler> handler) {
    auto server = http::Server::Listen("127.0.0.1", 0, std::move(handler));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  Reply Curl(const std::string& method, const std::string& path,
             const std::vector<std::string>& headers = {}, const std::string& body = "") {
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
    if (!body.empty()) {
      argv.push_back("--data-binary");
      argv.push_back(body);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "curl did not run";
    if (!out) return {};
    const size_t nl = out->rfind('\n');
    Reply r;
    r.status = std::stoi(out->substr(nl + 1));
    r.body = out->substr(0, nl);
    return r;
  }
  static canonical::Value JSON(const Reply& r) {
    auto v = canonical::Decode(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : canonical::Value(canonical::Null{});
  }
  static int64_t Int(const canonical::Value& v, std::string_view a, std::string_view b = "") {
    canonical::Value cur = v;
    for (std::string_view k : {a, b}) {
      if (k.empty()) break;
      for (const auto& m : cur.AsObject()) {
        if (m.first == k) {
          canonical::Value next = m.second;
          cur = next;
          break;
        }
      }
    }
    return cur.AsInt().Int64().first;
  }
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
  std::thread serving_;
  const std::string host_header_ = "X-Vantorel-Host-Id: codex";
};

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

TEST_F(RuntimeRoute, ConnectDisconnectConnect) {
  Reply up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200) << up.body;
  canonical::Value v = JSON(up);
  EXPECT_EQ(Int(v, "receipt", "generation"), 1);
  EXPECT_EQ(Str(v, "state"), "connected");
  EXPECT_NE(up.body.find(R"("models":null)"), std::string::npos) << up.body;
  EXPECT_NE(up.body.find(R"("commands":[],"skills":[])"), std::string::npos) << up.body;
  const std::string lease_id = Str(v, "receipt", "lease_id");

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
  EXPECT_EQ(Int(JSON(down), "receipt", "generation"), 2);

  Reply again = Curl("POST", "/v1/runtime", {host_header_}, R"({"idempotency_key":"k1"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Int(JSON(again), "receipt", "generation"), 3);
  // Idempotent, with a live ready lease: the same lease.
  Reply same = Curl("POST", "/v1/runtime", {host_header_}, R"({"idempotency_key":"k2"})");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(Str(JSON(same), "receipt", "lease_id"), Str(JSON(again), "receipt", "lease_id"));
  EXPECT_EQ(Int(JSON(same), "receipt", "generation"), 3);
}

TEST_F(RuntimeRoute, RefreshAndRequestChecks) {
  Reply up = Curl("POST", "/v1/runtime", {host_header_}, "{}");
  ASSERT_EQ(up.status, 200);
  const std::string lease_id = Str(JSON(up), "receipt", "lease_id");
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
  for (const Case& c : cases) {
    Reply r = Curl(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Str(JSON(r), "code"), c.code) << c.method << " " << c.path << " " << c.body;
  }
}

TEST(FaultFor, Table) {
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

// Records what the wrapped handler sees.
class Recorder : public http::Handler {
 public:
  void Serve(const http::Request& request, http::Response& response) override {
    owner = ClaudeExplicitModelOwner(request.context);
    saw_header = request.Header(kOwnerHeader).has_value();
    response.body = owner ? "owner" : "other";
  }
  bool owner = false;
  bool saw_header = true;
};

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
  ASSERT_EQ(good.size(), 64u);
  EXPECT_EQ(ClaudeExplicitModelOwnerValue(token), good);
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
    for (const auto& v : c.values) request.headers.push_back({"x-vantorel-claude-model-owner", v});
    request.context = platform::sync::Background();
    http::Response response;
    wrapped->Serve(request, response);
    EXPECT_EQ(recorder->owner, c.owner) << c.name;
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
  request.headers.push_back({"X-Vantorel-Claude-Model-Owner", PythonHMAC(token)});
  http::Response response;
  outer->Serve(request, response);
  EXPECT_FALSE(recorder->owner);
}

TEST_F(RuntimeRoute, OwnerHeaderOverHTTP) {
  (void)server_->Shutdown(std::chrono::seconds(5));
  serving_.join();
  const std::string token = std::string(40, 'Z') + "_-9";
  auto recorder = std::make_shared<Recorder>();
  Serve(ClaudeExplicitModelOwnerHandler(recorder, token));
  Reply owner = Curl("GET", "/x", {"X-Vantorel-Claude-Model-Owner: " + PythonHMAC(token)});
  EXPECT_EQ(owner.body, "owner");
  Reply other = Curl("GET", "/x");
  EXPECT_EQ(other.body, "other");
  EXPECT_FALSE(recorder->saw_header);
}

}  // namespace
}  // namespace darovidiz::sessionhost::routes
