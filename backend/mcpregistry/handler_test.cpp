/*
 * Drives the registry's HTTP handler directly, without a socket, against a real registry stored in
 * a temporary directory. A fixture opens the registry with a secret key, builds requests from a
 * method, a target and headers, and checks on each response what must hold for all of them. The
 * tests then cover the status and body of each route, the revision and size rules for saving the
 * list, and the sealing of secrets. Calls within one test share the registry, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "acp/artifacts/record_json.h"
#include "mcpregistry/registry.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

namespace http = platform::http;
using testutil::TempDir;

// Call searches each response body for this text, so a test that stores it also proves that no
// later answer repeats it.
constexpr std::string_view kPlanted = "planted-secret-c0ffee";

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dereferences the result at once, so a failed open is not reported as an ordinary test
    // failure.
    registry_ = *Registry::Open(dir_.Join("mcp-servers.json"));
    ASSERT_TRUE(registry_->ConfigureSecretKey(std::string(32, 'k')));
    handler_ = registry_->Handler();
  }

  // The default headers hold just the client header. A caller that passes its own list replaces it
  // and must add that header again, unless its absence is the point of the test.
  http::Response Call(std::string method, std::string target, std::string body = "",
                      std::vector<http::HeaderField> headers = {
                          {"X-Vantorel-MCP-Client", "dashboard-v1"}}) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    // Without a "?" the position is npos and substr takes the whole target. For
    // "/mcp-api/v1/servers/test?id=a" the path ends before the "?" and the raw query is "id=a".
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.headers = std::move(headers);
    // Fixed for all calls, which is why an Origin on port 4000 passes and one on port 4001 is
    // refused.
    r.headers.push_back({"Host", "127.0.0.1:4000"});
    r.has_body = !body.empty();
    r.body = std::move(body);
    http::Response response;
    handler_->Serve(r, response);
    EXPECT_EQ(response.Header("Content-Type"), "application/json");
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(response.body.ends_with("\n"));
    EXPECT_EQ(response.body.find(kPlanted), std::string::npos) << response.body;
    return response;
  }

  // The extra text lands just before the closing brace and so must bring its own leading comma, as
  // in ,"x":1 for an unknown member. The record refers to secret:gh, yet a save does not need that
  // secret to be stored.
  static std::string ServerJSON(std::string_view id, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) +
           R"(","name":"n","command":"/usr/bin/env","args":null,"envRefs":{"T":"secret:gh"},)"
           R"("enabled":true,"harness":"codex","scope":"session","scopeId":"s")" +
           std::string(extra) + "}";
  }

  // Members are destroyed in reverse order: the handler goes before the registry it points to, and
  // the directory goes last.
  TempDir dir_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<http::Handler> handler_;
};

// The rows run in order against one registry. Those expecting revision 0 stand before the one PUT
// that succeeds, and the row after it repeats the same body to provoke the conflict.
TEST_F(HandlerTest, StatusTable) {
  // Stores the planted value first, so every row below also checks that it does not leak into an
  // answer.
  ASSERT_EQ(Call("POST", "/mcp-api/v1/servers/secrets",
                 R"({"id":"gh","value":")" + std::string(kPlanted) + R"("})")
                .status,
            200);
  const std::string error = R"({"error":")";
  struct Case {
    std::string method, target, body;
    std::vector<http::HeaderField> headers;
    int status;
    std::string answer;
  };
  const std::vector<http::HeaderField> client{{"X-Vantorel-MCP-Client", "dashboard-v1"}};
  // Appends to a copy of the client header, so a row with an Origin gets past the client check and
  // reaches the origin check.
  auto with = [&](std::vector<http::HeaderField> more) {
    std::vector<http::HeaderField> h = client;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // Used by three rows: with " {}" appended it is refused as trailing data, alone it saves and
  // moves revision 0 to 1, and sent again it still names revision 0 and gets 409.
  const std::string put_ok = R"({"revision":0,"servers":[)" + ServerJSON("a") + "]}";
  // The two kinds of 400 for a PUT tell the stages apart: "invalid configuration" comes from
  // decoding, "could not be saved" from the registry refusing a list that decoded well, such as
  // records "a" and "A" together. The secret value of 16400 bytes exceeds the 16384 allowed for
  // the whole body. Deleting a name that was never stored still answers "saved".
  const std::vector<Case> cases{
      {"GET", "/mcp-api/v1/servers", "", {}, 403, error + "client required\"}\n"},
      {"GET", "/mcp-api/nowhere", "", {}, 403, error + "client required\"}\n"},
      {"GET",
       "/mcp-api/v1/servers",
       "",
       {{"X-Vantorel-MCP-Client", "dashboard-v2"}},
       403,
       error + "client required\"}\n"},
      {"GET", "/mcp-api/v1/servers", "", with({{"Origin", "null"}}), 403,
       error + "origin rejected\"}\n"},
      {"GET", "/mcp-api/v1/servers", "", with({{"Origin", "http://127.0.0.1:4001"}}), 403,
       error + "origin rejected\"}\n"},
      {"GET", "/mcp-api/v1/servers", "", with({{"Origin", "ftp://127.0.0.1:4000"}}), 403,
       error + "origin rejected\"}\n"},
      {"GET", "/mcp-api/v1/servers", "", with({{"Origin", "http://127.0.0.1:4000"}}), 200,
       R"({"revision":0,"servers":[]})"
       "\n"},
      {"GET", "/mcp-api/v1/servers/test", "", client, 404, error + "not found\"}\n"},
      {"GET", "/mcp-api/v2/servers", "", client, 404, error + "not found\"}\n"},
      {"PATCH", "/mcp-api/v1/servers", "", client, 405, error + "method not allowed\"}\n"},
      {"GET", "/mcp-api/v1/servers/secrets", "", client, 405, error + "method not allowed\"}\n"},
      {"PUT", "/mcp-api/v1/servers",
       R"({"revision":0,"servers":[)" + ServerJSON("a", R"(,"x":1)") + "]}", client, 400,
       error + "invalid configuration\"}\n"},
      {"PUT", "/mcp-api/v1/servers", put_ok + " {}", client, 400,
       error + "invalid configuration\"}\n"},
      // A save must carry its list: a body without one, or with null there, is refused.
      {"PUT", "/mcp-api/v1/servers", R"({"revision":0})", client, 400,
       error + "invalid configuration\"}\n"},
      {"PUT", "/mcp-api/v1/servers", R"({"revision":0,"servers":null})", client, 400,
       error + "invalid configuration\"}\n"},
      {"PUT", "/mcp-api/v1/servers", R"({"revision":0,"servers":{}})", client, 400,
       error + "invalid configuration\"}\n"},
      // ... and the revision it was read at: none, or null, is not revision 0.
      {"PUT", "/mcp-api/v1/servers", R"({"servers":[]})", client, 400,
       error + "invalid configuration\"}\n"},
      {"PUT", "/mcp-api/v1/servers", R"({"revision":null,"servers":[]})", client, 400,
       error + "invalid configuration\"}\n"},
      {"GET", "/mcp-api/v1/servers", "", client, 200,
       R"({"revision":0,"servers":[]})"
       "\n"},
      {"POST", "/mcp-api/v1/servers/test?id=a", "", client, 200,
       R"({"status":"failed","tools":[],"agentExposure":"unverified"})"
       "\n"},
      {"PUT", "/mcp-api/v1/servers",
       R"({"revision":0,"servers":[)" + ServerJSON("a") + "," + ServerJSON("A") + "]}", client, 400,
       error + "configuration could not be saved; verify scope, command and environment "
               "references\"}\n"},
      {"PUT", "/mcp-api/v1/servers", put_ok, client, 200, ""},
      {"PUT", "/mcp-api/v1/servers", put_ok, client, 409,
       error + "configuration changed; refresh and retry\"}\n"},
      {"POST", "/mcp-api/v1/servers/secrets", R"({"id":"gh","value":""})", client, 400,
       error + "local secret storage unavailable; verify the name and try again\"}\n"},
      {"POST", "/mcp-api/v1/servers/secrets", R"({"id":"gh","value":"v","more":1})", client, 400,
       error + "invalid secret request\"}\n"},
      {"POST", "/mcp-api/v1/servers/secrets", R"({"id":"gh","value":"v"}x)", client, 400,
       error + "invalid secret request\"}\n"},
      {"POST", "/mcp-api/v1/servers/secrets",
       R"({"id":"gh","value":")" + std::string(16400, 'v') + "\"}", client, 400,
       error + "invalid secret request\"}\n"},
      {"DELETE", "/mcp-api/v1/servers/secrets", R"({"id":"never"})", client, 200,
       R"({"status":"saved"})"
       "\n"},
      {"POST", "/mcp-api/v1/servers/test?id=missing", "", client, 200,
       R"({"status":"failed","tools":[],"agentExposure":"unverified"})"
       "\n"},
  };
  for (const Case& c : cases) {
    http::Response r = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 80);
    // An empty expected answer leaves the body unchecked; the row for the successful PUT uses
    // this.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
    if (c.method == "PATCH") {
      EXPECT_EQ(r.Header("Allow"), "GET, PUT");
    }
    if (c.target.ends_with("secrets") && c.method == "GET") {
      EXPECT_EQ(r.Header("Allow"), std::nullopt);
    }
  }
  // Exactly one PUT took effect, so neither the refused saves nor the secret writes raised the
  // revision.
  EXPECT_EQ(registry_->Snapshot().revision, 1u);
}

TEST_F(HandlerTest, PutAnswersTheNewRevisionAndABodyOverTheBoundIsRefused) {
  http::Response got = Call("GET", "/mcp-api/v1/servers");
  ASSERT_EQ(got.status, 200);
  // The member is spelled "Revision" here, and strict decoding still takes it as the revision.
  http::Response put =
      Call("PUT", "/mcp-api/v1/servers", R"({"Revision":0,"servers":[)" + ServerJSON("a") + "]}");
  ASSERT_EQ(put.status, 200) << put.body;
  canonical::Value v = *acp::DecodeOneJSON(put.body);
  EXPECT_EQ(v.AsObject().Find("revision")->AsInt().Int64().first, 1);
  EXPECT_EQ(v.AsObject().Find("servers")->AsArray().size(), 1u);
  std::string big = R"({"revision":1,"servers":[]})";
  // Trailing spaces are valid JSON whitespace, so the padded body differs from an acceptable one
  // in length alone: 262145 bytes, one over the bound.
  big += std::string(kMaxRegistryBytes + 1 - big.size(), ' ');
  ASSERT_EQ(big.size(), 262145u);
  EXPECT_EQ(Call("PUT", "/mcp-api/v1/servers", big).status, 400);
  // At 262144 bytes the same body is accepted. It names revision 1, which is still current because
  // the oversized attempt changed nothing.
  big.pop_back();
  EXPECT_EQ(Call("PUT", "/mcp-api/v1/servers", big).status, 200);
}

TEST_F(HandlerTest, SecretWritesSaveWithAFreshNonceAndNoAnswerHoldsAValue) {
  const std::string body = R"({"id":"gh","value":")" + std::string(kPlanted) + R"("})";
  http::Response first = Call("POST", "/mcp-api/v1/servers/secrets", body);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"status\":\"saved\"}\n");
  // Kept to compare with the file after the same value is stored again: the first 12 bytes are the
  // nonce and must differ although the plaintext does not.
  const std::string sealed = testutil::ReadFile(registry_->SecretsPath());
  ASSERT_EQ(Call("POST", "/mcp-api/v1/servers/secrets", body).status, 200);
  EXPECT_NE(testutil::ReadFile(registry_->SecretsPath()).substr(0, 12), sealed.substr(0, 12));
  EXPECT_EQ(registry_->LookupReference("secret:gh"), std::string(kPlanted));
  // GET after a PUT that references it shows the reference, never the value.
  ASSERT_EQ(
      Call("PUT", "/mcp-api/v1/servers", R"({"revision":0,"servers":[)" + ServerJSON("a") + "]}")
          .status,
      200);
  EXPECT_NE(Call("GET", "/mcp-api/v1/servers").body.find("secret:gh"), std::string::npos);
  // Without a key, storage is unavailable.
  auto unkeyed = *Registry::Open(dir_.Join("other.json"));
  // This handler points to a registry local to the test, so nothing may be sent through it once
  // the test body ends.
  handler_ = unkeyed->Handler();
  EXPECT_EQ(Call("POST", "/mcp-api/v1/servers/secrets", body).status, 400);
}

}  // namespace
}  // namespace darovidiz::mcpregistry
