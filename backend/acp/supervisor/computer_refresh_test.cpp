// The Computer Use route and descriptors of a Codex session through Submit, against the scripted
// agent: the route request and its receipt, the user's route preference checked right before the
// prompt, and the refresh that re-supplies a retained session's rotated Computer descriptors
// with the MCP refresh addendum; every refusal stops the turn before its prompt.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "acp/connection/failure_stage.h"
#include "acp/route/computer_binding_alias.h"
#include "acp/supervisor/codex_mcp_preflight.h"
#include "acp/supervisor/native_connections.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

const std::string kArtifact(64, 'c');

// Whether the error's text holds the message (the refresh's own refusals are not shared values).
bool Says(const Err& err, std::string_view message) {
  return err.Message().find(message) != std::string::npos;
}

// An object of exactly the number 1 under "schemaVersion" and the text members given.
void ExpectEntry(const canonical::Value* v, const std::map<std::string, std::string>& texts) {
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->IsObject());
  EXPECT_EQ(v->AsObject().size(), texts.size() + 1);
  const canonical::Value* schema = v->AsObject().Find("schemaVersion");
  ASSERT_NE(schema, nullptr);
  EXPECT_TRUE((schema->IsFloat() && schema->AsFloat() == 1.0) || (schema->IsInt()));
  for (const auto& [key, text] : texts) {
    const canonical::Value* m = v->AsObject().Find(key);
    ASSERT_NE(m, nullptr) << key;
    EXPECT_EQ(m->AsString(), text);
  }
}
const std::string kHouseRules = "House rules.";

// The user's Computer Use route preference as the policy resolver reads it: a route, a revision
// and a source digest that the test may change while a turn is admitted.
class FakeComputerRoutePreference {
 public:
  void Set(std::string route, std::string revision) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
    revision_ = std::move(revision);
  }
  // The policy built from the preference now, with the fake current-validation hook.
  CodexComputerRoutePolicy Policy() {
    std::lock_guard lock(mu_);
    CodexComputerRoutePolicy p{route_, revision_, std::string(64, 'e'), nullptr};
    p.validate_current = [this, route = route_,
                          revision = revision_](const sync::Context& ctx) -> Status {
      ++checks;
      if (Status s = ctx.Err(); !s) return s;
      std::lock_guard lock(mu_);
      if (route != route_ || revision != revision_) return errors::Fail(kErrComputerRouteChanged);
      return {};
    };
    return p;
  }
  std::atomic<int> checks = 0;

 private:
  std::mutex mu_;
  std::string route_ = "vantorel", revision_ = "1";
};

MCPServerStdio SessionServer(const std::string& capability) {
  return MCPServerStdio{"vantorel",
                        "/usr/bin/env",
                        {"mcp", "--session", "s-1", "--computer-bridge", "http://127.0.0.1:4100",
                         "--computer-host", "codex"},
                        {{"VANTOREL_COMPUTER_CAPABILITY", capability}},
                        std::string(64, 'a')};
}

// The session server of the capability and its binding alias.
std::vector<MCPServerStdio> Servers(const std::string& capability) {
  MCPServerStdio session = SessionServer(capability);
  return {session, ComputerBindingAliasDescriptor(session).value()};
}

class ComputerRouteTest : public SupervisorTest {
 protected:
  // A reviewed Codex direct-binding route whose agent confirms the addenda of the initialize
  // meta, acknowledges what session/new and session/resume ask for (with the receipt changes
  // given) and answers the preflight of both servers.
  Route CodexRoute(const std::string& resume_receipts = "{}",
                   const std::string& new_receipts = "{}",
                   const std::string& initialize_meta =
                       R"({"vantorelConnections":{"schemaVersion":1},
                           "vantorelCodexComputerRoute":{"schemaVersion":1},
                           "vantorelMcpRefresh":{"schemaVersion":1,
                             "transport":"vantorel-codex-mcp-refresh-v1"}})") {
    Route r = RouteOf(Spec(R"({"methods":{
        "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},
          "agentInfo":{"name":"codex-acp","version":"1.13.1"},"_meta":)" +
                           initialize_meta + R"(}},
        "session/new":{"echoReceipts":true,"receipts":)" +
                           new_receipts + R"(},
        "session/resume":{"echoReceipts":true,"receipts":)" +
                           resume_receipts + R"(},
        "session/vantorel_mcp_preflight":{"byServer":{
          "vantorel":[{"status":"pending","code":"mcp_start_pending"},
                      {"status":"pending","code":"mcp_start_pending"},{}],
          "vantorel_binding":[{}]}},
        "session/vantorel_connections":{"withSessionId":true,"result":{"items":[
          {"id":"github","label":"GitHub","kind":"app"}]}},
        "session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
                      "codex");
    return ReviewedCodexRoute(std::move(r), kArtifact);
  }
  SubmitRequest Request(const Route& route, const std::string& capability) {
    SubmitRequest r;
    r.turn_key = "turn-" + std::to_string(++turns_);
    r.route = route;
    r.runtime_scope = "codex-scope";
    r.session_id = "s-1";
    r.provider_session_handle = "s-1";
    r.prompt = "Fix the bug";
    r.framework = Offer();
    r.mcp_servers = Servers(capability);
    return r;
  }
  static FrameworkInstructionOffer Offer() {
    return {1, "v1", platform::crypto::SHA256Hex(kHouseRules), kHouseRules};
  }
  // A live session started with the capability, and the policy when given.
  std::unique_ptr<Supervisor> Started(const Route& route, const CodexComputerRoutePolicy* policy) {
    auto sup = Supervisor::New({});
    EXPECT_TRUE(sup.has_value());
    auto session = (*sup)->Start(sync::Background(), route, Offer(), {}, Servers("cap-1"), policy);
    EXPECT_TRUE(session.has_value()) << session.error().Message();
    return std::move(*sup);
  }
  // The methods the agent received, without responses.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const std::string& m : ReceivedMethods()) {
      if (!m.empty()) out.push_back(m);
    }
    return out;
  }
  static const canonical::Value* Meta(const canonical::Value& params, std::string_view key) {
    const canonical::Value* meta = params.AsObject().Find("_meta");
    return meta == nullptr ? nullptr : meta->AsObject().Find(key);
  }
  int turns_ = 0;
};

// A turn of the reviewed route with the user's route: the route request and its receipt on
// session/new, the preflight of both servers (pending, pending, ready beside the binding
// server), the connection catalog, then the prompt, in that order.
TEST_F(ComputerRouteTest, AnAddendumTurnInOrder) {
  const Route route = CodexRoute();
  FakeComputerRoutePreference preference;
  const CodexComputerRoutePolicy policy = preference.Policy();
  std::unique_ptr<Supervisor> sup = Started(route, &policy);
  SubmitRequest req = Request(route, "cap-1");
  req.codex_computer_route = preference.Policy();
  req.native_connections = {{"github", "app"}};
  SubmitOutcome out = sup->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(preference.checks.load(), 1);

  std::vector<std::string> methods = Methods();
  std::vector<std::string> session_turn;
  for (const std::string& m : methods) {
    if (m != "session/vantorel_mcp_preflight") session_turn.push_back(m);
  }
  EXPECT_EQ(session_turn,
            (std::vector<std::string>{"initialize", "session/new", "session/vantorel_connections",
                                      "session/prompt"}));
  // Every preflight request lies between session/new and the catalog read.
  const auto first_catalog =
      std::find(methods.begin(), methods.end(), "session/vantorel_connections");
  EXPECT_EQ(std::count(methods.begin(), first_catalog, "session/vantorel_mcp_preflight"), 4);
  int session = 0, binding = 0;
  for (const canonical::Value& p : RequestParams("session/vantorel_mcp_preflight")) {
    (p.AsObject().Find("server") == nullptr ? session : binding)++;
  }
  EXPECT_EQ(session, 3);
  EXPECT_EQ(binding, 1);
  const canonical::Value news = RequestParams("session/new").at(0);
  ExpectEntry(Meta(news, "vantorelCodexComputerRoute"), {{"provider", "vantorel"}});
  const std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
  ASSERT_TRUE(state->session.computer_route_receipt.has_value());
  EXPECT_EQ(state->session.computer_route_receipt->provider, "vantorel");
  EXPECT_EQ(state->session.computer_route_receipt->session_id, "s-1");
}

// The preference changed while the turn was admitted: the turn stops before its prompt with the
// shared error, and nothing is sent after the checks.
TEST_F(ComputerRouteTest, APreferenceChangedDuringAdmission) {
  const Route route = CodexRoute();
  FakeComputerRoutePreference preference;
  const CodexComputerRoutePolicy policy = preference.Policy();
  std::unique_ptr<Supervisor> sup = Started(route, &policy);
  SubmitRequest req = Request(route, "cap-1");
  req.codex_computer_route = preference.Policy();
  preference.Set("vantorel", "2");
  SubmitOutcome out = sup->Submit(sync::Background(), req);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(errors::Is(*out.error, kErrComputerRouteChanged)) << out.error->Message();
  EXPECT_EQ(preference.checks.load(), 1);
  EXPECT_TRUE(RequestParams("session/prompt").empty());
  EXPECT_EQ(Methods().back(), "session/vantorel_mcp_preflight");
  EXPECT_EQ(sup->StagedImageCount(), 0);
}

// What a policy's route request needs: a valid policy, both confirmations and the qualified
// route; what its receipt must prove.
TEST_F(ComputerRouteTest, TheRouteRequestAndItsReceipt) {
  const CodexComputerRoutePolicy vantorel{"vantorel", "1", std::string(64, 'e'), nullptr};
  EXPECT_TRUE(ValidateCodexComputerRoutePolicy(&vantorel));
  const CodexComputerRoutePolicy other{"Vantorel", "1", "", nullptr};
  EXPECT_EQ(ValidateCodexComputerRoutePolicy(&other).error().Message(),
            "acp: invalid Codex Computer route policy");
  EXPECT_FALSE(ValidateCodexComputerRoutePolicy(nullptr));

  const struct {
    const char* name;
    std::string initialize_meta;
    std::string new_receipts;
    std::function<void(Route&)> change;
    std::optional<Err> want;
  } cases[] = {
      {"no refresh confirmation", R"({"vantorelCodexComputerRoute":{"schemaVersion":1}})", "{}",
       [](Route&) {}, kErrComputerRouteUnavailable},
      {"a route confirmation of schema \"1\"",
       R"({"vantorelCodexComputerRoute":{"schemaVersion":"1"},"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1"}})",
       "{}", [](Route&) {}, kErrComputerRouteUnavailable},
      {"the session-MCP revision",
       R"({"vantorelCodexComputerRoute":{"schemaVersion":1},"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1"}})",
       "{}",
       [](Route& r) {
         r.identity->launch_policy_revision = "codex-acp-launch-v3-session-mcp-ready";
       },
       kErrComputerRouteUnavailable},
      {"a receipt not applied",
       R"({"vantorelCodexComputerRoute":{"schemaVersion":1},"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1"}})",
       R"({"vantorelCodexComputerRoute":{"applied":false}})", [](Route&) {},
       kErrComputerRouteAcceptanceUncertain},
      {"no receipt",
       R"({"vantorelCodexComputerRoute":{"schemaVersion":1},"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1"}})",
       R"({"vantorelCodexComputerRoute":{"omit":true}})", [](Route&) {},
       kErrComputerRouteAcceptanceUncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = CodexRoute("{}", c.new_receipts, c.initialize_meta);
    c.change(route);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitRequest req = Request(route, "cap-1");
    req.session_id.clear();
    req.provider_session_handle.clear();
    req.codex_computer_route = vantorel;
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errors::Is(*out.error, *c.want)) << out.error->Message();
    // A receipt that does not prove the route is not also reported as an unavailable route.
    EXPECT_EQ(errors::Is(*out.error, kErrComputerRouteUnavailable),
              errors::Is(*c.want, kErrComputerRouteUnavailable))
        << out.error->Message();
    EXPECT_EQ(RequestParams("session/new").size(),
              errors::Is(*c.want, kErrComputerRouteUnavailable) ? 0u : 1u);
    EXPECT_TRUE(RequestParams("session/prompt").empty());
  }
}

TEST(ComputerRouteReceipt, WhatAReceiptMustProve) {
  const CodexComputerRoutePolicy vantorel{"vantorel", "1", "", nullptr};
  const CodexComputerRoutePolicy native{"harness_native", "1", "", nullptr};
  const std::string sha(64, 'f');
  auto receipt = [&](const std::string& members) {
    return R"({"sessionId":"s-1","_meta":{"vantorelCodexComputerRoute":{)" + members + "}}}";
  };
  const std::string base = R"("schemaVersion":1,"sessionId":"s-1","configSha256":")" + sha +
                           R"(","applied":true,"provider":)";
  const struct {
    const char* name;
    std::string raw;
    const CodexComputerRoutePolicy* policy;
    bool ok;
  } cases[] = {
      {"five members", receipt(base + R"("vantorel")"), &vantorel, true},
      {"member names in other letters",
       receipt(R"("SCHEMAVERSION":1,"sessionid":"s-1","configsha256":")" + sha +
               R"(","Applied":true,"Provider":"vantorel")"),
       &vantorel, true},
      {"applied false",
       receipt(R"("schemaVersion":1,"sessionId":"s-1","configSha256":")" + sha +
               R"(","applied":false,"provider":"vantorel")"),
       &vantorel, false},
      {"an upper-case digest",
       receipt(R"("schemaVersion":1,"sessionId":"s-1","configSha256":")" + std::string(64, 'F') +
               R"(","applied":true,"provider":"vantorel")"),
       &vantorel, false},
      {"another session",
       receipt(R"("schemaVersion":1,"sessionId":"s-2","configSha256":")" + sha +
               R"(","applied":true,"provider":"vantorel")"),
       &vantorel, false},
      {"another provider", receipt(base + R"("vantorel")"), &native, false},
      {"schema 2",
       receipt(R"("schemaVersion":2,"sessionId":"s-1","configSha256":")" + sha +
               R"(","applied":true,"provider":"vantorel")"),
       &vantorel, false},
      {"withheld native tools under vantorel",
       receipt(base + R"("vantorel","nativeComputer":"withheld_unreviewed")"), &vantorel, true},
      {"withheld native tools under harness_native",
       receipt(base + R"("harness_native","nativeComputer":"withheld_unreviewed")"), &native,
       false},
      {"a sixth member of another name", receipt(base + R"("vantorel","extra":"x")"), &vantorel,
       false},
      {"another nativeComputer", receipt(base + R"("vantorel","nativeComputer":"allowed")"),
       &vantorel, false},
      {"four members",
       receipt(R"("schemaVersion":1,"sessionId":"s-1","applied":true,"provider":"vantorel")"),
       &vantorel, false},
      {"no _meta", R"({"sessionId":"s-1"})", &vantorel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCodexComputerRouteReceipt(c.raw, "s-1", c.policy);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(got.error(), kErrComputerRouteAcceptanceUncertain));
    } else {
      EXPECT_TRUE(got->has_value());
    }
  }
  // Without a policy nothing is read, whatever the result carries.
  auto none = ParseCodexComputerRouteReceipt(R"({"sessionId":"s-1"})", "s-1", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A turn whose Computer descriptors were rotated (a new capability) on an idle retained session:
// the session is resumed with the refresh addendum, its receipt proved, and the new state serves
// the prompt; with and without a route policy.
TEST_F(ComputerRouteTest, ARotationResumesTheRetainedSession) {
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy ? "with a route policy" : "Computer descriptors only");
    const Route route = CodexRoute();
    const CodexComputerRoutePolicy policy{"vantorel", "1", std::string(64, 'e'), nullptr};
    std::unique_ptr<Supervisor> sup = Started(route, with_policy ? &policy : nullptr);
    SubmitRequest first = Request(route, "cap-1");
    if (with_policy) first.codex_computer_route = policy;
    ASSERT_FALSE(sup->Submit(sync::Background(), first).error);
    const std::shared_ptr<SessionState> before = sup->LiveSession(route, "s-1");
    const std::string old_digest = before->session.computer_supplied_digest;
    ASSERT_FALSE(old_digest.empty());

    SubmitRequest rotated = Request(route, "cap-2");
    if (with_policy) rotated.codex_computer_route = policy;
    SubmitOutcome out = sup->Submit(sync::Background(), rotated);
    ASSERT_FALSE(out.error) << out.error->Message();
    const std::vector<canonical::Value> resumes = RequestParams("session/resume");
    ASSERT_EQ(resumes.size(), 1u);
    ExpectEntry(Meta(resumes[0], "vantorelMcpRefresh"),
                {{"transport", "vantorel-codex-mcp-refresh-v1"}});
    EXPECT_NE(Meta(resumes[0], "vantorelDirectBinding"), nullptr);
    EXPECT_EQ(Meta(resumes[0], "vantorelCodexComputerRoute") != nullptr, with_policy);
    // The resume carries the rotated capability, and the prompt follows it.
    EXPECT_NE(canonical::Encode(resumes[0]).value().find("cap-2"), std::string::npos);
    const std::vector<std::string> methods = Methods();
    EXPECT_EQ(methods.back(), "session/prompt");
    const std::shared_ptr<SessionState> after = sup->LiveSession(route, "s-1");
    EXPECT_NE(after, before);
    EXPECT_NE(after->session.computer_supplied_digest, old_digest);
    EXPECT_EQ(after->runtime_scope, "codex-scope");
    EXPECT_FALSE(after->computer_supplied_uncertain.load());
    EXPECT_TRUE(before->computer_supplied_uncertain.load());
    // Servers in another order are the same descriptors: nothing more is resumed.
    SubmitRequest reordered = Request(route, "cap-2");
    if (with_policy) reordered.codex_computer_route = policy;
    std::reverse(reordered.mcp_servers.begin(), reordered.mcp_servers.end());
    ASSERT_FALSE(sup->Submit(sync::Background(), reordered).error);
    EXPECT_EQ(RequestParams("session/resume").size(), 1u);
  }
}

// The refreshes that are refused before anything is sent, and the one whose resume went out
// without proof, which leaves the session uncertain for every later turn.
// The session's receipt proves the route it was opened for only: a turn asking for another route
// is not run on it as it stands.
TEST_F(ComputerRouteTest, ATurnForAnotherRouteIsNotServedByTheSessionsReceipt) {
  const Route route = CodexRoute();
  const CodexComputerRoutePolicy vantorel{"vantorel", "1", std::string(64, 'e'), nullptr};
  std::unique_ptr<Supervisor> sup = Started(route, &vantorel);
  SubmitRequest first = Request(route, "cap-1");
  first.codex_computer_route = vantorel;
  ASSERT_FALSE(sup->Submit(sync::Background(), first).error);
  ASSERT_EQ(RequestParams("session/prompt").size(), 1u);
  EXPECT_TRUE(RequestParams("session/resume").empty());

  SubmitRequest other = Request(route, "cap-1");
  other.codex_computer_route = CodexComputerRoutePolicy{"harness_native", "1", "", nullptr};
  SubmitOutcome out = sup->Submit(sync::Background(), other);
  const std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
  // The route asked for is proved afresh on the session before the prompt goes out.
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(RequestParams("session/resume").size(), 1u);
  const std::vector<std::string> methods = Methods();
  const auto resumed = std::find(methods.begin(), methods.end(), "session/resume");
  EXPECT_EQ(std::count(resumed, methods.end(), "session/prompt"), 1);
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->session.computer_route_receipt.has_value());
  EXPECT_EQ(state->session.computer_route_receipt->provider, "harness_native");
}

TEST_F(ComputerRouteTest, RefreshesThatAreRefused) {
  const std::string not_idle = "acp: retained Computer session is not idle and current";
  const std::string authority = "acp: Computer authority changed";
  const std::string rebuild = "acp: native Computer rebuild acknowledgement unavailable";
  {
    SCOPED_TRACE("Computer descriptors removed without a route policy");
    const Route route = CodexRoute();
    std::unique_ptr<Supervisor> sup = Started(route, nullptr);
    ASSERT_FALSE(sup->Submit(sync::Background(), Request(route, "cap-1")).error);
    SubmitRequest removed = Request(route, "cap-1");
    MCPServerStdio plain = SessionServer("cap-1");
    plain.args = {"mcp", "--session", "s-1"};
    plain.env.clear();
    removed.mcp_servers = {plain, ComputerBindingAliasDescriptor(plain).value()};
    SubmitOutcome out = sup->Submit(sync::Background(), removed);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(Says(*out.error, authority)) << out.error->Message();
    EXPECT_EQ(FailureStageOf(*out.error), "retained_session_mcp");
    EXPECT_TRUE(RequestParams("session/resume").empty());
    EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
  }
  {
    SCOPED_TRACE("another active turn on the session");
    const Route route = CodexRoute();
    std::unique_ptr<Supervisor> sup = Started(route, nullptr);
    ASSERT_FALSE(sup->Submit(sync::Background(), Request(route, "cap-1")).error);
    ASSERT_TRUE(sup->BeginTurn("other-turn", route, "s-1"));
    SubmitOutcome out = sup->Submit(sync::Background(), Request(route, "cap-2"));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(Says(*out.error, not_idle)) << out.error->Message();
    EXPECT_TRUE(RequestParams("session/resume").empty());
    sup->EndTurn("other-turn");
    // No reservation was left behind: the next turn refreshes.
    ASSERT_FALSE(sup->Submit(sync::Background(), Request(route, "cap-2")).error);
    EXPECT_EQ(RequestParams("session/resume").size(), 1u);
  }
  {
    SCOPED_TRACE("a resume whose refresh receipt is not applied");
    const Route route = CodexRoute(R"({"vantorelMcpRefresh":{"applied":"true"}})");
    std::unique_ptr<Supervisor> sup = Started(route, nullptr);
    ASSERT_FALSE(sup->Submit(sync::Background(), Request(route, "cap-1")).error);
    SubmitOutcome out = sup->Submit(sync::Background(), Request(route, "cap-2"));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(Says(*out.error, rebuild)) << out.error->Message();
    EXPECT_EQ(RequestParams("session/resume").size(), 1u);
    EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
    const std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
    EXPECT_TRUE(state->computer_supplied_uncertain.load());
    EXPECT_EQ(sup->RequireComputerSuppliedReceipt(*state, Servers("cap-1"), state->route)
                  .error()
                  .Message(),
              "acp: retained Computer descriptor acceptance is uncertain");
    // From now on even the first descriptors are refused, and nothing more is resumed; with a
    // route policy the refusal is joined after the uncertain route acceptance.
    for (const bool with_policy : {false, true}) {
      SubmitRequest again = Request(route, "cap-1");
      if (with_policy)
        again.codex_computer_route = {"vantorel", "1", std::string(64, 'e'), nullptr};
      SubmitOutcome held = sup->Submit(sync::Background(), again);
      ASSERT_TRUE(held.error);
      EXPECT_TRUE(errors::Is(*held.error, kErrComputerRecoveryRequired)) << held.error->Message();
      EXPECT_EQ(errors::Is(*held.error, kErrComputerRouteAcceptanceUncertain), with_policy);
      EXPECT_EQ(RequestParams("session/resume").size(), 1u);
      EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace darovidiz::acp
