#include "acp/supervisor/supervisor_session.h"

#include <gtest/gtest.h>

#include <future>

#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }
canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

const char* kRows =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5",
         "options":[{"value":"gpt-5","name":"GPT-5"},{"value":"o3","name":"o3"}]},
        {"id":"effort","name":"Effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}])";

std::string Rows(const std::string& model, const std::string& effort) {
  std::string rows = kRows;
  rows.replace(rows.find("\"gpt-5\""), 7, "\"" + model + "\"");
  rows.replace(rows.find("\"low\""), 5, "\"" + effort + "\"");
  return rows;
}

class SessionTest : public SupervisorTest {
 protected:
  Supervisor& Sup() {
    if (sup_ == nullptr) sup_ = std::move(Supervisor::New({}).value());
    return *sup_;
  }
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(SessionTest, NewSessionRequestFollowsTheRoute) {
  const std::vector<MCPServerStdio> servers = {
      {"files", "/usr/bin/env", {"--root", "/w"}, {{"TOKEN_FILE", "/run/t"}}, std::string(64, 'a')},
      {"bare", "/usr//bin/./true", {}, {}, ""}};
  struct Case {
    const char* name;
    std::string provider;
    bool omit_empty;
    std::string immutable;  // JSON object text, or empty for none
    bool with_servers;
    std::string want;  // params, with CWD for the launch directory
  } cases[] = {
      {"plain", "opencode", false, "", false, R"({"cwd":"CWD","mcpServers":[]})"},
      {"empty servers omitted", "openclaw", true, "", false, R"({"cwd":"CWD"})"},
      {"immutable configuration", "opencode", false, R"({"model":"m1","n":2})", false,
       R"({"config":{"model":"m1","n":2},"cwd":"CWD","mcpServers":[]})"},
      {"grok sends no configuration", "grok", false, R"({"model":"m1"})", false,
       R"({"cwd":"CWD","mcpServers":[]})"},
      {"servers", "opencode", false, "", true,
       R"({"cwd":"CWD","mcpServers":[
           {"args":[],"command":"/usr/bin/true","env":[],"name":"bare"},
           {"args":["--root","/w"],"command":"/usr/bin/env","env":[{"name":"TOKEN_FILE","value":"/run/t"}],"name":"files"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = RouteOf(Spec(R"({"methods":{}})"), c.provider);
    route.launch.omit_empty_mcp_servers = c.omit_empty;
    if (!c.immutable.empty()) route.immutable = canonical::Object(JSON(c.immutable).AsObject());
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Start(sync::Background(), route, {}, {},
                           c.with_servers ? servers : std::vector<MCPServerStdio>{});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::string want = c.want;
    want.replace(want.find("CWD"), 3, tmp_.path());
    std::vector<canonical::Value> sent = RequestParams("session/new");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Encoded(sent[0]), Encoded(JSON(want)));
    EXPECT_EQ(s->id, "s-1");
    EXPECT_EQ(s->provider, c.provider);
    EXPECT_FALSE(s->resumed);
    EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
    if (!c.with_servers) {
      EXPECT_EQ(s->mcp_digest, "");
      continue;
    }
    // The digest names the servers as sent, "files" by its authority digest, as an independent
    // encoder writes the payload's digest document.
    const canonical::Value* list = sent[0].AsObject().Find("mcpServers");
    ASSERT_NE(list, nullptr);
    auto oracle = platform::oracle::RunPython(R"(
import hashlib, json, sys
v = json.loads(sys.argv[1])
entries = [{"authority_digest": "a" * 64, "name": s["name"]} if s["name"] == "files" else
           {"args": s["args"] or None, "command": s["command"], "env": s["env"] or None,
            "name": s["name"]} for s in v]
doc = {"schema": "vantorel.acp.mcp-stdio.v1", "servers": entries}
print(hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest())
)",
                                              {Encoded(*list)});
    ASSERT_TRUE(oracle.has_value());
    EXPECT_EQ(s->mcp_digest, oracle->substr(0, 64));
  }
}

TEST_F(SessionTest, RegistrationBindsWhatTheAgentAnnouncedBeforeTheReply) {
  // The agent announces the session's commands before it answers session/new: they are kept
  // until the session is registered, then bound to it.
  const Route route = RouteOf(Spec(R"({"methods":{"session/new":{
      "actions":[{"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
          "sessionUpdate":"available_commands_update",
          "availableCommands":[{"name":"review","description":"Review it"}]}}}}],
      "result":{"sessionId":"s-1","configOptions":)" +
                                   std::string(kRows) + "}}}}"));
  Supervisor& sup = Sup();
  EXPECT_FALSE(sup.HasLiveSession(route, ""));
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));
  auto s = sup.Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->models.size(), 2u);
  EXPECT_EQ(s->models[0].id, "gpt-5");
  ASSERT_EQ(s->config_options.size(), 2u);
  std::shared_ptr<SessionState> state = sup.LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  auto commands = state->conn->AvailableCommands("s-1");
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0].id, "review");
  EXPECT_TRUE(sup.HasLiveSession(route, "s-1"));
  EXPECT_FALSE(sup.HasLiveSession(route, "s-2"));
  Route other_profile = route;
  other_profile.launch.profile_id = "p2";
  EXPECT_FALSE(sup.HasLiveSession(other_profile, "s-1"));

  // A second start under the same key replaces the state; discarding the first one then leaves
  // the second registered.
  auto again = sup.Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(again.has_value());
  std::shared_ptr<SessionState> second = sup.LiveSession(route, "s-1");
  ASSERT_NE(second, state);
  sup.DiscardSession(state);
  EXPECT_EQ(sup.LiveSession(route, "s-1"), second);
  sup.DiscardSession(second);
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));

  ASSERT_TRUE(sup.Start(sync::Background(), route, {}, {}, {}).has_value());
  ASSERT_TRUE(sup.DisconnectHost(sync::Background(), "opencode").has_value());
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));
  EXPECT_EQ(sup.LiveSession(route, "s-1"), nullptr);
}

TEST_F(SessionTest, StartFailures) {
  FrameworkInstructionOffer offer{1, "v1", platform::crypto::SHA256Hex("rules"), "rules"};
  FrameworkInstructionOffer bad_offer = offer;
  bad_offer.sha256 = std::string(64, '0');
  std::vector<MCPServerStdio> too_many(33, MCPServerStdio{"s", "/bin/s", {}, {}, ""});
  struct Case {
    const char* name;
    std::string methods;  // the scenario's "methods"
    std::string provider;
    FrameworkInstructionOffer offer;
    std::vector<MCPServerStdio> servers;
    std::string stage;  // the failure stage, or empty
    std::string cause;  // reachable in the chain
    bool sent;          // session/new reached the agent
  } cases[] = {
      {"no session id",
       R"({"session/new":{"result":{}}})",
       "opencode",
       {},
       {},
       "session_new_ack",
       "acp: missing session id",
       true},
      {"empty session id",
       R"({"session/new":{"result":{"sessionId":""}}})",
       "opencode",
       {},
       {},
       "session_new_ack",
       "acp: missing session id",
       true},
      {"session id not a string",
       R"({"session/new":{"result":{"sessionId":7}}})",
       "opencode",
       {},
       {},
       "session_new_ack",
       "",
       true},
      {"malformed rows",
       R"({"session/new":{"result":{"sessionId":"s-1","configOptions":{}}}})",
       "opencode",
       {},
       {},
       "session_new_ack",
       "",
       true},
      {"error reply",
       R"({"session/new":{"error":{"code":-32000,"message":"no"}}})",
       "opencode",
       {},
       {},
       "session_new_rpc",
       "",
       true},
      {"instructions without a transport",
       "{}",
       "opencode",
       offer,
       {},
       "",
       kErrFrameworkUnsupported.Message(),
       false},
      {"an offer that does not validate",
       "{}",
       "opencode",
       bad_offer,
       {},
       "",
       "acp: framework instruction digest mismatch",
       false},
      {"too many servers", "{}", "opencode", {}, too_many, "", "acp: too many MCP servers", false},
      {"servers without stdio MCP",
       "{}",
       "openclaw",
       {},
       {too_many[0]},
       "",
       kErrMCPStdioUnavailable.Message(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = RouteOf(Spec(R"({"methods":)" + c.methods + "}"), c.provider);
    route.launch.omit_empty_mcp_servers = c.provider == "openclaw";
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Start(sync::Background(), route, c.offer, {}, c.servers);
    ASSERT_FALSE(s.has_value());
    if (!c.stage.empty()) {
      EXPECT_EQ(FailureStageOf(s.error()), c.stage) << s.error().Message();
    }
    if (!c.cause.empty()) {
      EXPECT_NE(s.error().Message().find(c.cause), std::string::npos) << s.error().Message();
    }
    EXPECT_EQ(RequestParams("session/new").size(), c.sent ? 1u : 0u);
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
  }
}

TEST_F(SessionTest, ConfigurationIsAcceptedOnlyWhenEveryAcknowledgementShowsIt) {
  struct Case {
    const char* name;
    std::string ack;  // the set_config_option result
    Config config;
    std::string stage;  // empty: accepted
    size_t requests;
  } cases[] = {
      {"both shown",
       R"({"configOptions":)" + Rows("o3", "high") + "}",
       {{"model", "o3"}, {"effort", "high"}},
       "",
       2},
      // "effort" goes first; its acknowledgement does not show the model yet, so "model" is
      // never sent.
      {"model not shown yet",
       R"({"configOptions":)" + Rows("gpt-5", "high") + "}",
       {{"model", "o3"}, {"effort", "high"}},
       "config_ack_value",
       1},
      {"fewer rows",
       R"({"configOptions":[{"id":"effort","type":"select","currentValue":"high",
                          "options":[{"value":"high","name":"High"}]}]})",
       {{"effort", "high"}},
       "config_ack_snapshot",
       1},
      {"not an object", "[1]", {{"effort", "high"}}, "config_ack_parse", 1},
      {"repeated row",
       R"({"configOptions":)" +
           Rows("gpt-5", "high")
               .insert(
                   1,
                   R"({"id":"effort","type":"select","currentValue":"high","options":[{"value":"high","name":"H"}]},)") +
           "}",
       {{"effort", "high"}},
       "config_ack_value",
       1},
      {"nothing to apply", "{}", {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = RouteOf(Spec(R"({"methods":{
        "session/new":{"result":{"sessionId":"s-1","configOptions":)" +
                                     std::string(kRows) + R"(}},
        "session/set_config_option":{"result":)" +
                                     c.ack + "}}}"));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Start(sync::Background(), route, {}, c.config, {});
    std::vector<canonical::Value> sent = RequestParams("session/set_config_option");
    EXPECT_EQ(sent.size(), c.requests);
    if (!sent.empty()) {
      EXPECT_EQ(Encoded(sent[0]),
                Encoded(JSON(R"({"configId":"effort","sessionId":"s-1","value":"high"})")));
    }
    // The session stays registered either way.
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    if (c.stage.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ(s->config_options, state->config_options);
      if (c.requests > 0) {
        EXPECT_EQ(std::get<std::string>(s->config_options[0].current), "o3");
      }
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(FailureStageOf(s.error()), c.stage) << s.error().Message();
    // A refused acknowledgement leaves the rows as they were.
    EXPECT_EQ(std::get<std::string>(state->config_options[1].current), "low");
  }
}

TEST_F(SessionTest, BooleanSelectionsAreTyped) {
  const Route route = RouteOf(Spec(R"({"methods":{
      "session/new":{"result":{"sessionId":"s-1"}},
      "session/set_config_option":{"result":{"configOptions":[
          {"id":"fast","type":"boolean","currentValue":true}]}}}})"));
  auto s = Sup().Start(sync::Background(), route, {}, {{"fast", true}}, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::vector<canonical::Value> sent = RequestParams("session/set_config_option");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      Encoded(sent[0]),
      Encoded(JSON(R"({"configId":"fast","sessionId":"s-1","type":"boolean","value":true})")));
  ASSERT_EQ(s->config_options.size(), 1u);
  EXPECT_EQ(s->config_options[0].current, ConfigScalar(true));
}

TEST_F(SessionTest, ResumeAndLoad) {
  struct Case {
    const char* name;
    std::string provider;
    bool load_capability;
    std::string method;
  } cases[] = {
      {"resume", "opencode", true, "session/resume"},
      {"gemini without load", "gemini", false, "session/resume"},
      {"gemini loads", "gemini", true, "session/load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string init =
        std::string(R"({"protocolVersion":1,"agentCapabilities":{"loadSession":)") +
        (c.load_capability ? "true" : "false") + "}}";
    const Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + init + R"(},
        ")" + c.method + R"(":{"result":{"configOptions":)" +
                                     kRows + "}}}}"),
                                c.provider);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Resume(sync::Background(), route, {}, {}, "h-9", {}, {});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE(s->resumed);
    EXPECT_EQ(s->id, "h-9");
    EXPECT_EQ(s->models.size(), 2u);
    std::vector<canonical::Value> sent = RequestParams(c.method);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Encoded(sent[0]),
              Encoded(JSON(R"({"cwd":")" + tmp_.path() + R"(","sessionId":"h-9"})")));
    EXPECT_TRUE((*sup)->HasLiveSession(route, "h-9"));
  }
}

TEST_F(SessionTest, ResumeRefusals) {
  FrameworkInstructionReceipt standard{1, "v1", std::string(64, 'a'),
                                       "acp-v1-system-prompt-append-ack-v1", true};
  FrameworkInstructionReceipt devin = standard;
  devin.transport = "devin-native-additional-directories-rules-ack-v1";
  FrameworkInstructionReceipt applied = standard;
  applied.transport = "";
  Route linked = RouteOf(Spec(R"({"methods":{}})"), "codex");
  linked.identity = TestIdentity("codex");
  linked.identity->immutable_session_config.Set("vantorel_link_transport", "stdio");
  auto linked_sup = Supervisor::New({});
  ASSERT_TRUE(linked_sup.has_value());
  EXPECT_TRUE(
      errors::Is((*linked_sup)->Resume(sync::Background(), linked, {}, {}, "h", {}, {}).error(),
                 kErrLinkColdResume));
  EXPECT_FALSE((*linked_sup)->HostConnected("codex"));  // refused before any connection
  linked.identity->immutable_session_config.Set("vantorel_link_transport", canonical::Null{});
  EXPECT_TRUE((*linked_sup)->Resume(sync::Background(), linked, {}, {}, "h", {}, {}).has_value());

  struct Case {
    const char* name;
    std::string methods;
    FrameworkInstructionReceipt retained;
    std::string handle;
    std::string stage, cause;
    bool sent;
  } cases[] = {
      {"no handle", "{}", {}, "", "", kErrSessionHandleRequired.Message(), false},
      {"standard prompt cannot be re-supplied", "{}", standard, "h", "framework_receipt",
       "acp: standard system prompt exact retained offer or load capability unavailable", false},
      {"devin rules cannot be re-supplied", "{}", devin, "h", "framework_receipt",
       "acp: Devin native rules require the exact retained offer", false},
      {"instructions the offer no longer carries", "{}", applied, "h", "",
       kErrPriorReceiptIncompatible.Message(), false},
      {"malformed rows",
       R"({"session/resume":{"result":{"configOptions":7}}})",
       {},
       "h",
       "session_resume_ack",
       "",
       true},
      {"error reply",
       R"({"session/resume":{"error":{"code":-32002,"message":"gone"}}})",
       {},
       "h",
       "session_resume_rpc",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = RouteOf(Spec(R"({"methods":)" + c.methods + "}"));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Resume(sync::Background(), route, {}, c.retained, c.handle, {}, {});
    ASSERT_FALSE(s.has_value());
    if (!c.stage.empty()) {
      EXPECT_EQ(FailureStageOf(s.error()), c.stage) << s.error().Message();
    }
    if (!c.cause.empty()) {
      EXPECT_NE(s.error().Message().find(c.cause), std::string::npos) << s.error().Message();
    }
    EXPECT_EQ(RequestParams("session/resume").size(), c.sent ? 1u : 0u);
    EXPECT_FALSE((*sup)->HasLiveSession(route, c.handle));
    // Nothing stays marked as loading: the handle can be resumed again.
    if (!c.handle.empty()) {
      auto retry = (*sup)->Resume(sync::Background(), route, {}, c.retained, c.handle, {}, {});
      EXPECT_FALSE(errors::Is(retry.error(), kErrSessionLoadPending));
    }
  }
}

TEST_F(SessionTest, OneReattachmentPerHandleAtATime) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/resume":{
      "actions":[{"awaitFile":")" + tmp_.Sub("go") +
                                   R"("}],"result":{}}}})"));
  Supervisor& sup = Sup();
  ASSERT_TRUE(sup.Capability(sync::Background(), route).has_value());
  auto first = std::async(std::launch::async, [&] {
    return sup.Resume(sync::Background(), route, {}, {}, "h-1", {}, {});
  });
  // Wait until the agent has the first request, then ask again for the same handle.
  for (int i = 0; i < 6000 && RequestParams("session/resume").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // No assertion may end the test before the agent is let go.
  EXPECT_EQ(RequestParams("session/resume").size(), 1u);
  auto second = sup.Resume(sync::Background(), route, {}, {}, "h-1", {}, {});
  EXPECT_TRUE(!second && errors::Is(second.error(), kErrSessionLoadPending));
  WriteFile(tmp_.Sub("go"), "");  // the agent answers the first one now
  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(sup.HasLiveSession(route, "h-1"));
  EXPECT_EQ(RequestParams("session/resume").size(), 1u);
  // Once the first one is done the handle can be reattached again.
  ASSERT_TRUE(sup.Resume(sync::Background(), route, {}, {}, "h-1", {}, {}).has_value());
}

TEST(SessionHelpers, OfferValidationAndReceipts) {
  const std::string text = "Follow the house rules.";
  const FrameworkInstructionOffer good{1, "v1.2", platform::crypto::SHA256Hex(text), text};
  struct Case {
    const char* name;
    std::function<void(FrameworkInstructionOffer&)> change;
    bool ok;
  } cases[] = {
      {"good", [](FrameworkInstructionOffer&) {}, true},
      {"schema 2", [](FrameworkInstructionOffer& o) { o.schema_version = 2; }, false},
      {"bad version", [](FrameworkInstructionOffer& o) { o.version = "-v"; }, false},
      {"upper-case digest",
       [](FrameworkInstructionOffer& o) {
         for (char& ch : o.sha256) ch = static_cast<char>(std::toupper(ch));
       },
       false},
      {"digest of another text", [](FrameworkInstructionOffer& o) { o.text += "!"; }, false},
      {"empty text",
       [](FrameworkInstructionOffer& o) {
         o.text = "";
         o.sha256 = platform::crypto::SHA256Hex("");
       },
       false},
      {"8192 bytes",
       [](FrameworkInstructionOffer& o) {
         o.text = std::string(8192, 'r');
         o.sha256 = platform::crypto::SHA256Hex(o.text);
       },
       true},
      {"8193 bytes",
       [](FrameworkInstructionOffer& o) {
         o.text = std::string(8193, 'r');
         o.sha256 = platform::crypto::SHA256Hex(o.text);
       },
       false},
  };
  for (const Case& c : cases) {
    FrameworkInstructionOffer o = good;
    c.change(o);
    EXPECT_EQ(ValidateOffer(o).has_value(), c.ok) << c.name;
  }
  const FrameworkInstructionReceipt r{1, "v1.2", good.sha256, "t", true};
  EXPECT_TRUE(ReceiptMatches(r, good, "t"));
  EXPECT_FALSE(ReceiptMatches(r, good, "other"));
  FrameworkInstructionReceipt unapplied = r;
  unapplied.applied = false;
  EXPECT_FALSE(ReceiptMatches(unapplied, good, "t"));
  FrameworkInstructionOffer changed = good;
  changed.version = "v2";
  EXPECT_FALSE(ReceiptMatches(r, changed, "t"));
}

TEST(SessionHelpers, ModelRow) {
  auto row = [](std::string id, std::string category) {
    ConfigOption o;
    o.id = std::move(id);
    o.category = std::move(category);
    return o;
  };
  struct Case {
    std::vector<ConfigOption> rows;
    std::string want;  // empty: none
  } cases[] = {
      {{row("a", "model"), row("model_id", "")}, "model_id"},
      {{row("modelId", ""), row("model", "")}, "modelId"},
      {{row("provider", "model"), row("m", "model")}, "m"},
      {{row("m1", "model"), row("m2", "model")}, ""},
      {{row("provider", "model")}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const ConfigOption* got = ModelRow(c.rows);
    EXPECT_EQ(got == nullptr ? "" : got->id, c.want);
  }
}

}  // namespace
}  // namespace darovidiz::acp
