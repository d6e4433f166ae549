#include "companion/companion.h"

#include <gtest/gtest.h>

#include "companion/companion_testing.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::companion {
namespace {

namespace http = platform::http;

constexpr std::string_view kHost = "127.0.0.1:4100";
constexpr std::string_view kOrigin = "http://127.0.0.1:4100";

class FailingManager final : public LifecycleManager {
 public:
  Result<Connection> Connect(const sync::Context&, const Mutation&) override {
    return errors::Fail("disk on fire");
  }
  Result<std::vector<Connection>> Connections(const sync::Context&) override {
    return errors::Fail("disk on fire");
  }
  Result<Connection> Disconnect(const sync::Context&, const Mutation&) override {
    return errors::Fail("disk on fire");
  }
  Result<Connection> SetEnabled(const sync::Context&, const Mutation&) override {
    return errors::Fail("disk on fire");
  }
};

class CompanionAPITest : public testing::CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    Options o;
    o.workspace = "local";
    o.agent = "dashboard-browser";
    o.home = home_;
    o.working_directory = cwd_;
    o.launch = testing::TestLaunch();
    o.revision_key = testing::kKey;
    auto h = New(o);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = *h;
  }

  // A request as the dashboard page sends it.
  static http::Request Page(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.headers = {{"Host", std::string(kHost)},      {"X-Vantorel-Companion-Client", "dashboard-v1"},
                 {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"},
                 {"Sec-Fetch-Dest", "empty"},       {"Origin", std::string(kOrigin)}};
    return r;
  }
  http::Request Mutating(std::string method, std::string path, std::string body,
                         std::string revision) {
    http::Request r = Page(std::move(method), std::move(path));
    r.headers.push_back({"If-Match", "\"" + revision + "\""});
    r.headers.push_back({"Idempotency-Key", "idem-0001"});
    r.headers.push_back({"Content-Type", "application/json"});
    r.has_body = true;
    r.body = std::move(body);
    return r;
  }
  static void Drop(http::Request& r, std::string_view name) {
    std::erase_if(r.headers, [&](const http::HeaderField& f) { return f.name == name; });
  }
  static void Set(http::Request& r, std::string name, std::string value) {
    Drop(r, name);
    r.headers.push_back({std::move(name), std::move(value)});
  }

  std::string Serve(const http::Request& r, http::Handler* h = nullptr) {
    http::Response res;
    (h ? h : handler_.get())->Serve(r, res);
    std::string out = std::to_string(res.status) + " " + res.body;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static constexpr std::string_view kIdentity =
      R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})";

  std::shared_ptr<http::Handler> handler_;
};

TEST_F(CompanionAPITest, ListsConnectionsAndConnectsCodex) {
  const std::string list = Serve(Page("GET", "/v1/connections"));
  ASSERT_TRUE(list.starts_with("200 ")) << list;
  auto doc = canonical::Decode(list.substr(4));
  ASSERT_TRUE(doc.has_value());
  const auto o = doc->AsObject();
  EXPECT_EQ(canonical::StringMember(o, "scope"), "local_host_configuration");
  EXPECT_FALSE(o.Find("exposes_paths")->AsBool());
  auto hosts = o.Find("hosts")->AsArray();
  ASSERT_EQ(hosts.size(), 6u);
  EXPECT_EQ(hosts[0].AsObject().size(), 13u);
  EXPECT_EQ(canonical::StringMember(hosts[5].AsObject(), "host_id"), "grok_build");
  const std::string revision(canonical::StringMember(hosts[0].AsObject(), "revision"));
  const std::string body(kIdentity);
  const std::string done = Serve(Mutating("POST", "/v1/connections/codex/connect", body, revision));
  ASSERT_TRUE(done.starts_with("200 ")) << done;
  EXPECT_NE(done.find(R"("registration_state":"enabled")"), std::string::npos);
  EXPECT_NE(
      done.find(
          R"("capabilities":{"can_connect":true,"can_disconnect":true,"can_toggle":false,"toggle_semantics":"unavailable"})"),
      std::string::npos);
  EXPECT_NE(TOMLEntry(".codex/config.toml").find(R"("enabled":true)"), std::string::npos);
  EXPECT_EQ(
      Serve(Mutating("POST", "/v1/connections/codex/connect", body, revision)),
      R"(409 {"code":"revision_conflict","detail":"Host configuration changed; refresh before retrying.","status":409})");
  // enabled null reaches SetEnabled without a wanted state.
  const std::string current = View("grok_build").revision;
  EXPECT_EQ(
      Serve(Mutating(
          "PUT", "/v1/connections/grok_build/enabled",
          R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser","enabled":null})",
          current)),
      R"(409 {"code":"management_unavailable","detail":"This host has no verified native enable operation.","status":409})");
  // A DELETE to the connect path connects; a POST to the host path disconnects.
  EXPECT_TRUE(Serve(Mutating("DELETE", "/v1/connections/grok_build/connect", body, current))
                  .starts_with("200 "));
  EXPECT_NE(Read(".grok/config.toml").find("enabled = true"), std::string::npos);
  EXPECT_TRUE(
      Serve(Mutating("POST", "/v1/connections/grok_build", body, View("grok_build").revision))
          .starts_with("200 "));
  EXPECT_EQ(Read(".grok/config.toml"), "\n");
}

TEST_F(CompanionAPITest, GuardRefusesEveryOtherCaller) {
  const std::string refused =
      R"(403 {"code":"origin_forbidden","detail":"This companion only accepts the local dashboard browser client.","status":403})";
  struct Case {
    std::string name;
    std::function<void(http::Request&)> change;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"as sent", [](http::Request&) {}, true},
      {"no client header", [](http::Request& r) { Drop(r, "X-Vantorel-Companion-Client"); }, false},
      {"other client", [](http::Request& r) { Set(r, "X-Vantorel-Companion-Client", "cli"); },
       false},
      {"cross-site", [](http::Request& r) { Set(r, "Sec-Fetch-Site", "cross-site"); }, false},
      {"upper-case site", [](http::Request& r) { Set(r, "Sec-Fetch-Site", "Same-Origin"); }, true},
      {"navigate", [](http::Request& r) { Set(r, "Sec-Fetch-Mode", "navigate"); }, false},
      {"no mode", [](http::Request& r) { Drop(r, "Sec-Fetch-Mode"); }, true},
      {"document", [](http::Request& r) { Set(r, "Sec-Fetch-Dest", "document"); }, false},
      {"other origin", [](http::Request& r) { Set(r, "Origin", "http://127.0.0.1:9"); }, false},
      {"no origin, referer",
       [](http::Request& r) {
         Drop(r, "Origin");
         Set(r, "Referer", std::string(kOrigin) + "/index.html");
       },
       true},
      {"no origin, foreign referer",
       [](http::Request& r) {
         Drop(r, "Origin");
         Set(r, "Referer", std::string(kOrigin) + ".evil/");
       },
       false},
  };
  for (const Case& c : cases) {
    http::Request r = Page("GET", "/v1/connections");
    c.change(r);
    const std::string got = Serve(r);
    if (c.passes) {
      EXPECT_TRUE(got.starts_with("200 ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, refused) << c.name;
    }
  }
  // A POST without Origin never passes, whatever its Referer.
  http::Request post =
      Mutating("POST", "/v1/connections/codex", std::string(kIdentity), View("codex").revision);
  Drop(post, "Origin");
  Set(post, "Referer", std::string(kOrigin) + "/");
  EXPECT_EQ(Serve(post), refused);
  // The health check needs no client header.
  http::Request health;
  health.method = "GET";
  health.path = "/health";
  EXPECT_EQ(Serve(health), R"(200 {"status":"ok"})");
  health.method = "POST";
  EXPECT_EQ(Serve(health), R"(404 {"code":"not_found","status":404})");
}

TEST_F(CompanionAPITest, PathsMethodsAndMetadata) {
  const std::string rev = View("codex").revision;
  const std::string id(kIdentity);
  const std::string invalid =
      R"(400 {"code":"invalid_revision","detail":"The companion request metadata is invalid.","status":400})";
  const std::string not_found = R"(404 {"code":"not_found","status":404})";
  const std::string unknown =
      R"(404 {"code":"unknown_host","detail":"The requested local host is not allow-listed.","status":404})";
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto with = [&](std::string method, std::string path, std::string body,
                  std::function<void(http::Request&)> change = nullptr) {
    http::Request r = Mutating(std::move(method), std::move(path), std::move(body), rev);
    if (change) change(r);
    return Serve(r);
  };
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"retired discovery", Serve(Page("GET", "/v1/hosts")),
       R"(410 {"code":"legacy_discovery_retired","detail":"Use the identity-bound /v1/connections endpoint.","status":410})"},
      {"POST on the list", Serve(Page("POST", "/v1/connections")), not_found},
      {"outside the routes", Serve(Page("GET", "/v2/x")), "404 404 page not found"},
      {"empty second segment", with("POST", "/v1/connections/codex/", id), not_found},
      {"three segments", with("POST", "/v1/connections/codex/connect/x", id), not_found},
      {"empty host", with("POST", "/v1/connections/", id), unknown},
      {"host before method", with("GET", "/v1/connections/nope", id), unknown},
      {"GET on a host", with("GET", "/v1/connections/codex", id), invalid},
      {"upper-case revision",
       with("POST", "/v1/connections/codex", id,
            [&](http::Request& r) { Set(r, "If-Match", upper); }),
       invalid},
      {"seven-byte key",
       with("POST", "/v1/connections/codex", id,
            [](http::Request& r) { Set(r, "Idempotency-Key", "1234567"); }),
       invalid},
      {"charset on Content-Type",
       with("POST", "/v1/connections/codex", id,
            [](http::Request& r) { Set(r, "Content-Type", "application/json; charset=utf-8"); }),
       invalid},
      {"extra member",
       with("POST", "/v1/connections/codex",
            R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser","x":1})"),
       invalid},
      {"second value", with("POST", "/v1/connections/codex", id + " {}"), invalid},
      {"empty body", with("POST", "/v1/connections/codex", ""), invalid},
      {"case-insensitive members",
       with("POST", "/v1/connections/codex",
            R"({"Expected_Workspace_ID":"local","EXPECTED_AGENT_ID":"dashboard-browser"})"),
       "200"},
      {"other identity",
       with("POST", "/v1/connections/codex",
            R"({"expected_workspace_id":"other","expected_agent_id":"dashboard-browser"})"),
       R"(409 {"code":"companion_identity_mismatch","detail":"This request belongs to a different local companion identity.","status":409})"},
      {"another agent of the same workspace",
       with("POST", "/v1/connections/codex",
            R"({"expected_workspace_id":"local","expected_agent_id":"other-agent"})"),
       R"(409 {"code":"companion_identity_mismatch","detail":"This request belongs to a different local companion identity.","status":409})"},
  };
  for (const Case& c : cases) {
    if (c.want == "200") {
      EXPECT_TRUE(c.got.starts_with("200 ")) << c.name << ": " << c.got;
    } else {
      EXPECT_EQ(c.got, c.want) << c.name;
    }
  }
  // A body of exactly 1 MiB is read (white space after the object); one byte more is refused.
  std::string big = id;
  big.resize(1 << 20, ' ');
  EXPECT_TRUE(with("POST", "/v1/connections/claude_code/connect", big).starts_with("409 "));
  EXPECT_EQ(with("POST", "/v1/connections/claude_code/connect", big + " "), invalid);
  EXPECT_EQ(with("POST", "/v1/connections/claude_code/connect", id,
                 [](http::Request& r) { r.body_too_large = true; }),
            invalid);
}

TEST_F(CompanionAPITest, ManagerErrorsAndConstruction) {
  FailingManager failing;
  Options o;
  o.workspace = "local";
  o.agent = "dashboard-browser";
  o.home = home_;
  o.working_directory = cwd_;
  o.manager = &failing;
  auto h = New(o);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(
      Serve(Page("GET", "/v1/connections"), h->get()),
      R"(500 {"code":"connection_lifecycle_error","detail":"The local companion could not reconcile this host configuration.","status":500})");
  // Another companion's identity (another workspace, or another agent of this one) is refused by
  // the handler itself, before any manager.
  for (const char* body :
       {R"({"expected_workspace_id":"other","expected_agent_id":"dashboard-browser"})",
        R"({"expected_workspace_id":"local","expected_agent_id":"other-agent"})"}) {
    EXPECT_EQ(
        Serve(Mutating("POST", "/v1/connections/codex", body, std::string(64, 'a')), h->get()),
        R"(409 {"code":"companion_identity_mismatch","detail":"This request belongs to a different local companion identity.","status":409})")
        << body;
  }
  o.home = "relative";
  EXPECT_EQ(New(o).error().Message(), "companion: local roots must be absolute");
  o.workspace = "";
  EXPECT_EQ(New(o).error().Message(), "companion: fixed identity is required");
}

}  // namespace
}  // namespace darovidiz::companion
