/*
 * Runs a Supervisor against a scripted agent process and checks what starting or resuming a
 * session sends, returns, registers and logs. A scenario written as JSON goes through Spec and
 * RouteOf into a route; the agent answers from it and records the requests it gets, and
 * RequestParams reads those records back by method name. Spec points the fixture at a fresh
 * record, which is why a case in a loop can expect exactly one request. Tests that need
 * overlapping calls hold the agent on a file it waits for, poll the record until the request has
 * arrived, and then write the file. The last two tests call the validation and row-selection
 * helpers directly, with no agent.
 */
#include "acp/supervisor/supervisor_session.h"

#include <gtest/gtest.h>

#include <future>

#include "acp/artifacts/adapters.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/codex_direct_binding.h"
#include "acp/route/computer_binding_alias.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

// Both sides of a comparison go through this encoding, so an expected text may be spread over
// several lines and still equal the compact form of what was sent.
std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }
canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

// The configuration most scripted agents report: the model row at index 0 and the effort row at
// index 1, each with two options. Tests rely on that order when they index config_options, and on
// the two options when they expect two models.
const char* kRows =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5",
         "options":[{"value":"gpt-5","name":"GPT-5"},{"value":"o3","name":"o3"}]},
        {"id":"effort","name":"Effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}])";

// Gives kRows with other current values and the same options. find stops at the first match, and
// in each row currentValue stands before the options, so only the current value is replaced.
// Rows("o3", "high") therefore has o3 and high selected while gpt-5 and low are still offered.
std::string Rows(const std::string& model, const std::string& effort) {
  std::string rows = kRows;
  // The count 7 covers gpt-5 with its two quotes, as 5 covers the quoted low below; the quotes
  // keep the search from matching part of a longer value.
  rows.replace(rows.find("\"gpt-5\""), 7, "\"" + model + "\"");
  rows.replace(rows.find("\"low\""), 5, "\"" + effort + "\"");
  return rows;
}

// Adds one supervisor, made on demand, to the base fixture. Tests that loop over cases make their
// own instead, so that no session or connection of one case is still there for the next.
class SessionTest : public SupervisorTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so the supervisor is shared by the calls
  // of one test and not between tests.
  Supervisor& Sup() {
    if (sup_ == nullptr) sup_ = std::move(Supervisor::New({}).value());
    return *sup_;
  }
  // As a member of the derived class it is destroyed before the base fixture, so the supervisor
  // goes away while the base's temporary directory still exists.
  std::unique_ptr<Supervisor> sup_;
};

// Checks the exact session/new parameters for a route: how the server list, the immutable
// configuration and the launch directory end up in the request.
TEST_F(SessionTest, NewSessionRequestFollowsTheRoute) {
  // The list is deliberately not in the form that is sent. "files" comes before "bare" here but
  // after it in the request, and the path of "bare" has a doubled slash and a dot segment that the
  // request no longer has: /usr//bin/./true is sent as /usr/bin/true.
  const std::vector<MCPServerStdio> servers = {
      {"files", "/usr/bin/env", {"--root", "/w"}, {{"TOKEN_FILE", "/run/t"}}, std::string(64, 'a')},
      {"bare", "/usr//bin/./true", {}, {}, ""}};
  // One route variant and the parameters expected for it. An empty server list is normally sent as
  // an empty array; only the case with omit_empty leaves the member out.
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
    // An empty text leaves the route's immutable configuration unset, which is different from
    // setting an empty object.
    if (!c.immutable.empty()) route.immutable = canonical::Object(JSON(c.immutable).AsObject());
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Start(sync::Background(), route, {}, {},
                           c.with_servers ? servers : std::vector<MCPServerStdio>{});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Works on a copy because the launch directory is known only at run time. The search is
    // case-sensitive, so it passes over the key "cwd" and hits the placeholder value.
    std::string want = c.want;
    want.replace(want.find("CWD"), 3, tmp_.path());
    std::vector<canonical::Value> sent = RequestParams("session/new");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Encoded(sent[0]), Encoded(JSON(want)));
    // The scenario scripts no reply for session/new, so this id is the agent's default answer.
    EXPECT_EQ(s->id, "s-1");
    EXPECT_EQ(s->provider, c.provider);
    EXPECT_FALSE(s->resumed);
    EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
    // With no servers there is nothing to name, and the digest stays empty rather than being the
    // digest of an empty list.
    if (!c.with_servers) {
      EXPECT_EQ(s->mcp_digest, "");
      continue;
    }
    // The digest names the servers as sent, "files" by its authority digest, as an independent
    // encoder writes the payload's digest document.
    const canonical::Value* list = sent[0].AsObject().Find("mcpServers");
    ASSERT_NE(list, nullptr);
    // Recomputes the digest in Python from the list the agent received, so the check does not lean
    // on the encoder under test. Empty args and env become null in the digest document, although
    // the request carries them as empty arrays; sorted keys and compact separators fix the bytes
    // that are hashed.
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
    // A SHA-256 digest is 64 hex digits; taking just those drops the newline that print adds.
    EXPECT_EQ(s->mcp_digest, oracle->substr(0, 64));
  }
}

// Follows one session key through its life: unknown, registered, replaced by a second start,
// discarded, and dropped with its host.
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
  // Asking before any start must simply answer no, for an empty id as well as for one the agent
  // will later hand out.
  EXPECT_FALSE(sup.HasLiveSession(route, ""));
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));
  auto s = sup.Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->models.size(), 2u);
  EXPECT_EQ(s->models[0].id, "gpt-5");
  ASSERT_EQ(s->config_options.size(), 2u);
  std::shared_ptr<SessionState> state = sup.LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  // The commands are read from the connection by session id, which shows that the early
  // announcement ended up under s-1.
  auto commands = state->conn->AvailableCommands("s-1");
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0].id, "review");
  EXPECT_TRUE(sup.HasLiveSession(route, "s-1"));
  EXPECT_FALSE(sup.HasLiveSession(route, "s-2"));
  // The same id under another profile is a different key. Only profile_id is changed here, so the
  // profile alone is enough to make the session unknown.
  Route other_profile = route;
  other_profile.launch.profile_id = "p2";
  EXPECT_FALSE(sup.HasLiveSession(other_profile, "s-1"));

  // A second start under the same key replaces the state; discarding the first one then leaves
  // the second registered.
  auto again = sup.Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(again.has_value());
  std::shared_ptr<SessionState> second = sup.LiveSession(route, "s-1");
  // The agent answers with s-1 again, so key and id are equal and only the state object tells the
  // two starts apart.
  ASSERT_NE(second, state);
  // Discarding goes by the state object and not just by its key; otherwise a late cleanup of the
  // first start would remove the second one's session.
  sup.DiscardSession(state);
  EXPECT_EQ(sup.LiveSession(route, "s-1"), second);
  sup.DiscardSession(second);
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));

  // Registers the id once more so that the disconnect has a session to drop. Afterwards both ways
  // of asking, HasLiveSession and LiveSession, must agree that it is gone.
  ASSERT_TRUE(sup.Start(sync::Background(), route, {}, {}, {}).has_value());
  ASSERT_TRUE(sup.DisconnectHost(sync::Background(), "opencode").has_value());
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));
  EXPECT_EQ(sup.LiveSession(route, "s-1"), nullptr);
}

TEST_F(SessionTest, AStartThatFailsAfterItsRequestEndsItsPrebindWindow) {
  // The first session/new announces s-1's commands and then names no session; s-1 is later
  // reattached, with nothing announced. Had the failed start left its window open, the buffered
  // announcement would be bound to s-1 on registration.
  const Route route = RouteOf(Spec(R"({"methods":{"session/new":{
      "actions":[{"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
          "sessionUpdate":"available_commands_update",
          "availableCommands":[{"name":"review","description":"Review it"}]}}}}],
      "result":{}}}})"));
  Supervisor& sup = Sup();
  auto failed = sup.Start(sync::Background(), route, {}, {}, {});
  // The reply is an empty object, so the request itself succeeds and the start fails only when the
  // session id is read from it.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), kErrMissingSessionID)) << failed.error().Message();
  // Uses the same supervisor and route as the failed start, so that the reattachment meets
  // whatever that start left behind on the connection.
  auto resumed = sup.Resume(sync::Background(), route, {}, {}, "s-1", {}, {});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  std::shared_ptr<SessionState> state = sup.LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  // No value here means that no commands were bound to s-1, as opposed to an empty list having
  // been bound.
  EXPECT_FALSE(state->conn->AvailableCommands("s-1").has_value());
}

// Covers two kinds of failure: those found before anything is sent, and those found in the agent's
// reply. Neither may leave a session registered.
TEST_F(SessionTest, StartFailures) {
  FrameworkInstructionOffer offer{1, "v1", platform::crypto::SHA256Hex("rules"), "rules"};
  FrameworkInstructionOffer bad_offer = offer;
  // Has the length of a digest but is not the digest of "rules", so the offer is refused for the
  // mismatch and not for its form.
  bad_offer.sha256 = std::string(64, '0');
  // The 33 entries are copies of one server and are refused for their number. The last case takes
  // a single one of them, so that there the route is the only reason for the refusal.
  std::vector<MCPServerStdio> too_many(33, MCPServerStdio{"s", "/bin/s", {}, {}, ""});
  // An empty stage or cause here means that the case does not check it, not that the error must
  // lack one.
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
       R"({"session/new":{"result":{"sessionId":"s-1","configOptions":[1]}}})",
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
    // Only the case whose route has no stdio servers uses this provider, so its launch settings
    // are changed along with it.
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
    // Separates the two kinds of failure: a refusal made beforehand must leave the agent without a
    // request, while a bad reply implies exactly one.
    EXPECT_EQ(RequestParams("session/new").size(), c.sent ? 1u : 0u);
    // Matters most for the malformed rows, where the reply does name s-1: a usable id is not
    // enough to register a session whose rows cannot be read.
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
  }
}

// Selections are sent one at a time, and each acknowledgement is compared with what has been asked
// for before the next is sent. A mismatch stops the sequence, which is why the number of requests
// is part of what is expected.
TEST_F(SessionTest, ConfigurationIsAcceptedOnlyWhenEveryAcknowledgementShowsIt) {
  // The same scripted result answers each set_config_option request of a case. With o3 and high
  // shown from the start, both requests pass. A reply without the model row that the session
  // already has fails as a snapshot, and one that lists the effort row twice fails as unparsable.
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
       R"({"configOptions":[{"id":"effort","name":"effort","type":"select","currentValue":"high",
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
                   R"({"id":"effort","name":"effort","type":"select","currentValue":"high","options":[{"value":"high","name":"H"}]},)") +
           "}",
       {{"effort", "high"}},
       "config_ack_parse",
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
      // Holds for every case that sends anything, including those that list the model first in
      // their configuration: the order of sending is not the order written in the table.
      EXPECT_EQ(Encoded(sent[0]),
                Encoded(JSON(R"({"configId":"effort","sessionId":"s-1","value":"high"})")));
    }
    // The session stays registered either way.
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    // Configuration is applied after registration, so a refused selection fails the start but does
    // not take the session away.
    ASSERT_NE(state, nullptr);
    if (c.stage.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      // The returned session must carry the rows as they are after the last acknowledgement, not
      // those of the session/new reply.
      EXPECT_EQ(s->config_options, state->config_options);
      // With nothing to apply, the rows stay as the agent first reported them, with gpt-5 current,
      // so the o3 check applies only when requests were made.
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

// A boolean selection is sent as a JSON true together with a "type" member, whereas a select row's
// request carries just the string value.
TEST_F(SessionTest, BooleanSelectionsAreTyped) {
  const Route route = RouteOf(Spec(R"({"methods":{
      "session/new":{"result":{"sessionId":"s-1"}},
      "session/set_config_option":{"result":{"configOptions":[
          {"id":"fast","name":"fast","type":"boolean","currentValue":true}]}}}})"));
  auto s = Sup().Start(sync::Background(), route, {}, {{"fast", true}}, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::vector<canonical::Value> sent = RequestParams("session/set_config_option");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      Encoded(sent[0]),
      Encoded(JSON(R"({"configId":"fast","sessionId":"s-1","type":"boolean","value":true})")));
  // The session began without rows, so this row comes from the acknowledgement alone: rows may be
  // added by it, even though losing one is refused.
  ASSERT_EQ(s->config_options.size(), 1u);
  // Compares the whole variant, so the string "true" would not pass for the boolean.
  EXPECT_EQ(s->config_options[0].current, ConfigCurrent(true));
}

// Checks which method reattaches a session. Advertising loadSession is not enough by itself: the
// first case has it and still resumes. Only the last provider, and only with the capability, uses
// session/load.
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
    // Builds the initialize result in pieces because the capability flag varies; with the flag set
    // it ends in "loadSession":true followed by the two closing braces.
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
    // The scripted reply names no session, so the id must be the handle that was passed in.
    EXPECT_EQ(s->id, "h-9");
    EXPECT_EQ(s->models.size(), 2u);
    std::vector<canonical::Value> sent = RequestParams(c.method);
    // The records are filtered by the expected method, so one entry proves that this method was
    // chosen and that it was called once.
    ASSERT_EQ(sent.size(), 1u);
    // With no servers given, the parameters are just the directory and the handle; unlike
    // session/new on the same kind of route, no empty server list is sent.
    EXPECT_EQ(Encoded(sent[0]),
              Encoded(JSON(R"({"cwd":")" + tmp_.path() + R"(","sessionId":"h-9"})")));
    EXPECT_TRUE((*sup)->HasLiveSession(route, "h-9"));
  }
}

// Reattachment is refused when instructions the session was given earlier cannot be supplied
// again, when the route's link rules it out, or when the agent's reply is unusable. In the table,
// an empty stage or cause is not checked.
TEST_F(SessionTest, ResumeRefusals) {
  // Describes instructions that an earlier start has applied. The copies below differ only in
  // transport, and the transport decides which refusal a resume without an offer gets.
  FrameworkInstructionReceipt standard{1, "v1", std::string(64, 'a'),
                                       "acp-v1-system-prompt-append-ack-v1", true};
  FrameworkInstructionReceipt devin = standard;
  devin.transport = "devin-native-additional-directories-rules-ack-v1";
  FrameworkInstructionReceipt applied = standard;
  // With no transport named, neither of the two transport-specific refusals applies and the
  // general one about an incompatible earlier receipt is expected.
  applied.transport = "";
  // The link cases stand outside the table because they turn on the route's identity and not on
  // the handle or the receipt.
  Route linked = RouteOf(Spec(R"({"methods":{}})"), "codex");
  linked.identity = TestIdentity("codex");
  linked.identity->immutable_session_config.Set("vantorel_link_transport", "stdio");
  auto linked_sup = Supervisor::New({});
  ASSERT_TRUE(linked_sup.has_value());
  EXPECT_TRUE(
      errors::Is((*linked_sup)->Resume(sync::Background(), linked, {}, {}, "h", {}, {}).error(),
                 kErrLinkColdResume));
  EXPECT_FALSE((*linked_sup)->HostConnected("codex"));  // refused before any connection
  // A member that is present but null counts as no link transport, so the same route can now be
  // resumed.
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
       R"({"session/resume":{"result":{"configOptions":[7]}}})",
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
      // The cause is searched for inside the message, since the error may be wrapped in text of
      // its own.
      EXPECT_NE(s.error().Message().find(c.cause), std::string::npos) << s.error().Message();
    }
    // Must come before the retry below, which for the reply cases sends a second session/resume to
    // the same record.
    EXPECT_EQ(RequestParams("session/resume").size(), c.sent ? 1u : 0u);
    EXPECT_FALSE((*sup)->HasLiveSession(route, c.handle));
    // Nothing stays marked as loading: the handle can be resumed again.
    if (!c.handle.empty()) {
      // The retry meets the same scenario and fails again for the same reason, so it has an error
      // to read. What counts is that this error is not the one for a load still under way, which
      // would mean the first failure left its mark on the handle.
      auto retry = (*sup)->Resume(sync::Background(), route, {}, c.retained, c.handle, {}, {});
      EXPECT_FALSE(errors::Is(retry.error(), kErrSessionLoadPending));
    }
  }
}

// While a handle is being reattached, a second request for it is refused at once rather than
// queued or sent to the agent.
TEST_F(SessionTest, OneReattachmentPerHandleAtATime) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/resume":{
      "actions":[{"awaitFile":")" + tmp_.Sub("go") +
                                   R"("}],"result":{}}}})"));
  Supervisor& sup = Sup();
  // Connects first, so that the call on the other thread goes straight to session/resume instead
  // of starting with the handshake.
  ASSERT_TRUE(sup.Capability(sync::Background(), route).has_value());
  // The future of std::async waits for its thread when destroyed. If the test returned before the
  // file is written, it would hang there, with the agent waiting for the file and the thread for
  // the agent.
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
  // Tests for failure before touching the error, since a result that holds a value has none to
  // read.
  EXPECT_TRUE(!second && errors::Is(second.error(), kErrSessionLoadPending));
  WriteFile(tmp_.Sub("go"), "");  // the agent answers the first one now
  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(sup.HasLiveSession(route, "h-1"));
  // Still one request: the refused call never reached the agent.
  EXPECT_EQ(RequestParams("session/resume").size(), 1u);
  // Once the first one is done the handle can be reattached again.
  ASSERT_TRUE(sup.Resume(sync::Background(), route, {}, {}, "h-1", {}, {}).has_value());
}

// Computes the digest from the text, so that the offer is valid whatever text is passed and a test
// can fail only for the reason it sets up.
FrameworkInstructionOffer Offer(const std::string& text, const std::string& version = "v1") {
  return {1, version, platform::crypto::SHA256Hex(text), text};
}

// On this transport the instructions go out in the _meta of session/new, and the start counts as
// good only if the agent's reply echoes them. The loop runs the same start with and without the
// echo.
TEST_F(SessionTest, AClaudeAddendumStartCarriesItsInstructionsAndProvesTheEcho) {
  const FrameworkInstructionOffer offer = Offer("Keep the goal in view.");
  // Listed with the session server first; the request has them sorted by name, so "files" comes
  // out ahead of it.
  const std::vector<MCPServerStdio> servers = {
      {"vantorel", "/usr/bin/env", {"mcp"}, {{"VANTOREL_MCP_CAPABILITY", "cap-1"}}, ""},
      {"files", "/usr/bin/env", {"--root", "/w"}, {}, ""}};
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echoed" : "not echoed");
    Route route = ReviewedRoute(RouteOf(Spec(std::string(R"({"config":{"configOptions":)") + kRows +
                                             R"(},"methods":{"session/new":{"echoReceipts":)" +
                                             (echo ? "true" : "false") + "}}}"),
                                        "claude"),
                                "claude_code", "claude-agent-acp", kReviewedClaudeVersion,
                                kClaudeAddendumTransport);
    // The immutable configuration is sent as "config" within session/new. It is separate from the
    // effort selection passed to Start, which needs a request of its own once the session exists.
    route.immutable = canonical::Object{{"permissionMode", "default"}};
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Start(sync::Background(), route, offer, {{"effort", "high"}}, servers);
    std::vector<canonical::Value> sent = RequestParams("session/new");
    // Checked before the outcome, because the request is the same in both runs: the missing echo
    // can only be noticed in the reply.
    ASSERT_EQ(sent.size(), 1u);
    const std::string want = R"({"_meta":{
        "systemPrompt":{"append":"Keep the goal in view.","preset":"claude_code","type":"preset"},
        "vantorelFrameworkInstructions":{"schemaVersion":1,"sha256":")" +
                             offer.sha256 + R"(","text":"Keep the goal in view.",
            "transport":"claude-acp-0.70.0-addendum-v1","version":"v1"}},
      "config":{"permissionMode":"default"},
      "cwd":")" + tmp_.path() +
                             R"(",
      "mcpServers":[
        {"args":["--root","/w"],"command":"/usr/bin/env","env":[],"name":"files"},
        {"args":["mcp"],"command":"/usr/bin/env","env":[{"name":"VANTOREL_MCP_CAPABILITY","value":"cap-1"}],"name":"vantorel"}]})";
    EXPECT_EQ(Encoded(sent[0]), Encoded(JSON(want)));
    if (!echo) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(FailureStageOf(s.error()), "framework_receipt");
      EXPECT_EQ(s.error().Message(),
                "acp: native framework instruction receipt is unavailable; reconnect with the "
                "supported adapter");
      // Unlike a refused configuration, a missing receipt keeps the session from being registered
      // at all.
      EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
      // The receipt is judged before any selection is sent, so a session without proven
      // instructions is not configured either.
      EXPECT_TRUE(RequestParams("session/set_config_option").empty());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // All five fields are compared, the last being the applied flag, which is set here because the
    // echo was seen.
    EXPECT_EQ(s->framework,
              (FrameworkInstructionReceipt{1, "v1", offer.sha256,
                                           std::string(kClaudeAddendumTransport), true}));
    // The digest of the session must equal the one computed for the same servers and route by the
    // payload function, so the two can be compared later.
    EXPECT_EQ(s->mcp_digest, MCPServerPayloadForRoute(servers, route).value().digest);
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->session.framework, s->framework);
    // Index 1 is the effort row. It began as low, so high shows that the selection was applied
    // after the receipt was accepted.
    EXPECT_EQ(std::get<std::string>(state->config_options[1].current), "high");
    EXPECT_EQ(s->config_options, state->config_options);
  }
}

// Runs two kinds of route through one table: one that appends to the system prompt by a negotiated
// capability, and one that announces a binding server and needs the agent to confirm it.
TEST_F(SessionTest, TransportsAndReceiptsOfAStart) {
  const FrameworkInstructionOffer offer = Offer("House rules.");
  // The reviewed Codex direct-binding route with its session server and the server's alias.
  const MCPServerStdio session{"vantorel", "/usr/bin/env", {"mcp"}, {}, std::string(64, 'c')};
  // The alias descriptor is derived from the session server, so the two entries agree; the last
  // case passes the session server alone to show a start without the alias.
  const std::vector<MCPServerStdio> bound = {session,
                                             ComputerBindingAliasDescriptor(session).value()};
  // The capability is an empty object: its presence is what advertises the append, and there is
  // nothing inside to read.
  const std::string standard_init =
      R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{}}}})";
  const std::string binding_meta =
      R"({"vantorelDirectBinding":{"schemaVersion":1,"server":"vantorel_binding","tool":"vantorel_get_session_binding"}})";
  // Every expected member is there and applied is true, yet the extra "x" makes it five members
  // and the receipt is refused. The receipt has to match exactly; containing the right members is
  // not enough.
  const std::string five_members =
      R"({"sessionId":"s-1","_meta":{"vantorelDirectBinding":{"schemaVersion":1,
          "server":"vantorel_binding","tool":"vantorel_get_session_binding","applied":true,"x":1}}})";
  // In this table an empty cause means that the start must succeed. When a cause is given it is
  // the whole message, and the stage is compared even when it is empty.
  struct Case {
    const char* name;
    std::string methods;
    std::string kind;  // "standard" or "binding"
    FrameworkInstructionOffer offer;
    std::vector<MCPServerStdio> servers;
    std::string meta;          // the _meta sent, "" for none
    std::string prompt;        // the systemPrompt sent, "" for none
    std::string stage, cause;  // empty: started
  } cases[] = {
      {"standard append: an implicit receipt",
       R"({"initialize":{"result":)" + standard_init + "}}",
       "standard",
       offer,
       {},
       "",
       R"({"content":[{"text":"House rules.","type":"text"}],"mode":"append"})",
       "",
       ""},
      {"standard append without the capability",
       "{}",
       "standard",
       offer,
       {},
       "",
       "",
       "",
       "acp: negotiated system prompt append transport unavailable"},
      {"direct binding acknowledged",
       R"({"session/new":{"echoReceipts":true}})",
       "binding",
       {},
       bound,
       binding_meta,
       "",
       "",
       ""},
      {"direct binding receipt of five members",
       R"({"session/new":{"result":)" + five_members + "}}",
       "binding",
       {},
       bound,
       binding_meta,
       "",
       "direct_binding_ack",
       "acp: native direct binding config receipt is unavailable"},
      {"direct binding without a receipt",
       "{}",
       "binding",
       {},
       bound,
       binding_meta,
       "",
       "direct_binding_ack",
       "acp: native direct binding config receipt is unavailable"},
      {"direct binding route without a binding server",
       "{}",
       "binding",
       {},
       {session},
       "",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchSpec spec = Spec(R"({"methods":)" + c.methods + "}");
    Route route = c.kind == "standard"
                      ? ReviewedRoute(RouteOf(spec), "opencode", "generic-acp-v1", "1.0.0",
                                      kStandardAppendTransport)
                      : ReviewedRoute(RouteOf(spec, "codex"), "codex", "codex-acp",
                                      kReviewedCodexVersion, kCodexAddendumTransport);
    // The binding is requested only under this launch policy revision. It can be set only after
    // ReviewedRoute, which gives the route the identity that is dereferenced here.
    if (c.kind == "binding") route.identity->launch_policy_revision = kDirectBindingLaunchRevision;
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto s = (*sup)->Start(sync::Background(), route, c.offer, {}, c.servers);
    std::vector<canonical::Value> sent = RequestParams("session/new");
    // Looks into the request only for cases that expect one. The case without the capability is
    // refused with an empty stage and is left out, so sent[0] is not read on the strength of a
    // request that may not exist.
    if (!c.meta.empty() || !c.prompt.empty() || c.stage == "direct_binding_ack") {
      ASSERT_EQ(sent.size(), 1u);
      const canonical::Value* meta = sent[0].AsObject().Find("_meta");
      // A missing member is compared as an empty text, so an empty expectation demands its
      // absence: the standard append must send a systemPrompt and no _meta, the binding the other
      // way round.
      EXPECT_EQ(meta == nullptr ? "" : Encoded(*meta), c.meta.empty() ? "" : Encoded(JSON(c.meta)));
      const canonical::Value* prompt = sent[0].AsObject().Find("systemPrompt");
      EXPECT_EQ(prompt == nullptr ? "" : Encoded(*prompt),
                c.prompt.empty() ? "" : Encoded(JSON(c.prompt)));
    }
    if (!c.cause.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.cause);
      EXPECT_EQ(FailureStageOf(s.error()), c.stage);
      EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // On the standard route the agent echoes nothing, yet a receipt marked applied is expected:
    // the negotiated capability and an accepted request stand in for it. The binding cases offer
    // no instructions and so expect an empty receipt.
    const FrameworkInstructionReceipt want =
        c.offer.text.empty()
            ? FrameworkInstructionReceipt{}
            : FrameworkInstructionReceipt{1, "v1", c.offer.sha256,
                                          std::string(kStandardAppendTransport), true};
    EXPECT_EQ(s->framework, want);
    EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
  }
}

// Here the instructions are launch arguments, so an agent serves only the offer it was started
// with, and a different offer needs another agent process.
TEST_F(SessionTest, AQwenOfferTravelsInTheLaunchAndChoosesTheConnection) {
  Route route = RouteOf(
      Spec(
          R"({"start":[{"recordArgv":true}],"methods":{"session/new":{"result":{"sessionId":"s-1",)"
          R"("models":{"currentModelId":"qwen3-coder-plus"}}}}})"),
      "qwen");
  route.launch.argv.push_back("--acp");
  route = ReviewedRoute(route, "qwen_code", "qwen-code-acp", kReviewedQwenVersion,
                        kQwenAppendTransport);
  // These identity fields have to agree with what is launched, so the digest is taken from the
  // very executable that argv names.
  route.identity->provider_runtime_family = "qwen-code-cli";
  route.identity->provider_runtime_version = std::string(kReviewedQwenVersion);
  route.identity->provider_runtime_artifact_digest = HashFile(route.launch.argv[0]).value();
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // Rules A start the first agent and rules B a second. Going back to A must not start a third:
  // the first connection is still open and is found again by its instructions, so the count stays
  // at 2.
  struct Step {
    FrameworkInstructionOffer offer;
    size_t connections;  // agents started so far
  } steps[] = {{Offer("Rules A."), 1}, {Offer("Rules B.", "v2"), 2}, {Offer("Rules A."), 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.offer.text);
    auto s = (*sup)->Start(sync::Background(), route, step.offer, {}, {});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->framework, (FrameworkInstructionReceipt{1, step.offer.version, step.offer.sha256,
                                                         std::string(kQwenAppendTransport), true}));
    // Each connection begins with one initialize request, so their number is the number of agents
    // started.
    EXPECT_EQ(RequestParams("initialize").size(), step.connections);
  }
  // The instructions went only into the launches; no request carries them.
  std::vector<std::string> argvs;
  // Requests and launches share one record; only the entries written at launch have an argv
  // member, and the others are passed over.
  for (const canonical::Value& v : Record()) {
    if (const canonical::Value* a = v.AsObject().Find("argv")) argvs.push_back(Encoded(*a));
  }
  // The executable is not part of the recorded arguments. Two entries for three starts confirm
  // that the last start reused the first agent.
  EXPECT_EQ(argvs, (std::vector<std::string>{R"(["--acp","--append-system-prompt","Rules A."])",
                                             R"(["--acp","--append-system-prompt","Rules B."])"}));
  for (const canonical::Value& p : RequestParams("session/new")) {
    EXPECT_FALSE(p.AsObject().Contains("_meta"));
    EXPECT_FALSE(p.AsObject().Contains("systemPrompt"));
  }
}

// The order of steps matters: a's request is in flight, b holds the lock, Close marks the
// supervisor closed and waits, a is answered, and only then is b let go. This puts the reply
// between the closing mark and the end of Close.
TEST_F(SessionTest, ASupervisorClosedWhileTheRequestIsInFlightRegistersNothing) {
  // The agent of route a answers session/new only when told; the agent of route b holds the
  // lifecycle lock in its handshake, so that Close marks the supervisor closed and then waits.
  const Route b = RouteOf(Spec(R"({"methods":{"initialize":{"actions":[{"awaitFile":")" +
                               tmp_.Sub("init") + R"("}]}}})"),
                          "kilocode");
  // Keeps the name of b's record, because the next call to Spec points record_ at a's.
  std::string b_record = record_;
  const Route a = RouteOf(Spec(R"({"methods":{"session/new":{"actions":[{"awaitFile":")" +
                               tmp_.Sub("answer") + R"("}],"result":{"sessionId":"s-1"}}}})"));
  Supervisor& sup = Sup();
  // Connects a now; once b is in its handshake with the lock held, a could not get its connection.
  ASSERT_TRUE(sup.Capability(sync::Background(), a).has_value());
  auto start =
      std::async(std::launch::async, [&] { return sup.Start(sync::Background(), a, {}, {}, {}); });
  for (int i = 0; i < 6000 && RequestParams("session/new").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto connecting =
      std::async(std::launch::async, [&] { return sup.Capability(sync::Background(), b); });
  // Lets RequestParams read b's record for the wait that follows; the second swap returns to a's,
  // which the later checks on prompts read.
  std::swap(record_, b_record);
  for (int i = 0; i < 6000 && RequestParams("initialize").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::swap(record_, b_record);
  // Runs on its own thread because it cannot return until b's handshake ends, and that is up to
  // this test.
  auto closing = std::async(std::launch::async, [&] { return sup.Close(); });
  // Uses a query on the open connection as a probe: its error turns into the closed one as soon as
  // Close has set its mark, without waiting for Close to finish.
  auto closed = [&] {
    auto c = sup.CapabilityConnected(sync::Background(), a);
    return !c && errors::Is(c.error(), kErrSupervisorClosed);
  };
  for (int i = 0; i < 6000 && !closed(); ++i) std::this_thread::sleep_for(10ms);
  // A turn submitted while Close still waits for the lifecycle lock is refused at once.
  SubmitRequest turn;
  turn.turn_key = "turn-1";
  turn.route = a;
  turn.prompt = "go";
  SubmitOutcome refused = sup.Submit(sync::Background(), turn);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrSupervisorClosed)) << refused.error->Message();
  EXPECT_TRUE(RequestParams("session/prompt").empty());
  // Releases a's reply only now that the supervisor is known to be closed, so the start finds out
  // after its request has succeeded.
  WriteFile(tmp_.Sub("answer"), "");
  // Waits for the start before b is released. Were b let go first, Close could go on and end a's
  // connection, and the start might fail for that reason instead.
  auto s = start.get();
  WriteFile(tmp_.Sub("init"), "");
  // Only the end of these two threads matters here, so their results are dropped.
  static_cast<void>(connecting.get());
  static_cast<void>(closing.get());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), kErrSupervisorClosed)) << s.error().Message();
  EXPECT_FALSE(sup.HasLiveSession(a, "s-1"));
  EXPECT_EQ(sup.LiveSession(a, "s-1"), nullptr);
}

// Retiring a runtime scope also retires the session keys bound to it. A capability probe may not
// use such a session as evidence, while an ordinary start may.
TEST_F(SessionTest, AProbeSessionUnderARetiredKeyIsRefused) {
  // The agent gives s-1 to every session/new, so the probe's session is bound to collide with the
  // one retired before it.
  Route route = RouteOf(Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1",
      "configOptions":)" + std::string(kRows) +
                             "}}}}"));
  route.identity = TestIdentity("opencode");
  Supervisor& sup = Sup();
  ASSERT_TRUE(sup.Start(sync::Background(), route, {}, {}, {}).has_value());
  // Ties the live session to the scope; without this step, retiring the scope would not concern
  // its key.
  ASSERT_TRUE(sup.BindRuntimeScope(*sup.LiveSession(route, "s-1"), "scope-a", 0).has_value());
  sup.RetireRuntime("scope-a", "reset-1");
  // Discovery's session comes back under the retired id: it proves nothing.
  auto cap = sup.DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  // Both errors are expected in one chain: the outer says that discovery failed, the inner why.
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
  EXPECT_TRUE(errors::Is(cap.error(), kErrExactPreparedUnavailable)) << cap.error().Message();
  EXPECT_FALSE(sup.HasLiveSession(route, "s-1"));
  // A plain start may take the id up again.
  EXPECT_TRUE(sup.Start(sync::Background(), route, {}, {}, {}).has_value());
}

// Plants one marker in a server's environment, which is sent, and one in a configuration value,
// which is both received and sent, and then looks for them in every logged line.
TEST_F(SessionTest, RequestAndReplyBodiesStayOutOfTheLogs) {
  LoggingSupervisor logging;
  LogLines& debug_lines = logging.debug_lines;
  LogLines& diagnostic_lines = logging.diagnostic_lines;
  const Route route = RouteOf(Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1",
      "configOptions":[{"id":"token","name":"token","type":"select","currentValue":"reply-secret-7",
                        "options":[{"value":"reply-secret-7"}]}]}},
      "session/set_config_option":{"error":{"code":-32000,"message":"refused"}}}})"));
  const std::vector<MCPServerStdio> servers = {
      {"vantorel", "/usr/bin/env", {"mcp"}, {{"VANTOREL_MCP_CAPABILITY", "bridge-secret-9"}}, ""}};
  // Selecting the value that the reply offered puts it into a request too, so logging either
  // direction would show it.
  auto s =
      logging.sup->Start(sync::Background(), route, {}, {{"token", "reply-secret-7"}}, servers);
  EXPECT_FALSE(s.has_value());  // the configuration step was refused: a failure is logged too
  // Wait until the logs have the configuration step's span, then close them.
  for (int i = 0; i < 6000; ++i) {
    // The span of the configuration step is the last one awaited, as the start ends with that
    // step. If it never shows up, the loop gives up after about a minute.
    const std::vector<std::string> stages = debug_lines.Member("VANTOREL_DEBUG:", "stage");
    if (std::find(stages.begin(), stages.end(), "session_config") != stages.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Closing first means that all lines are in before they are searched; a line written later would
  // escape the check.
  logging.Close();
  for (LogLines* lines : {&debug_lines, &diagnostic_lines}) {
    std::lock_guard lock(lines->mu);
    for (const std::string& line : lines->all) {
      EXPECT_EQ(line.find("bridge-secret-9"), std::string::npos) << line;
      EXPECT_EQ(line.find("reply-secret-7"), std::string::npos) << line;
    }
  }
  const std::vector<std::string> stages = debug_lines.Member("VANTOREL_DEBUG:", "stage");
  // Proves that the log did record the start, since the searches above would also pass on an empty
  // log.
  EXPECT_NE(std::find(stages.begin(), stages.end(), "session_new"), stages.end());
}

// Each observed model carries the controls revision that held when its reply arrived, so a later
// change can be told from an earlier one.
TEST_F(SessionTest, ModelsObservedByAStartCarryTheControlsRevisionOfItsReply) {
  // Before each start is answered, the agent announces a configuration change of the first
  // session (its effort row offers other values). Before the first reply that session is not yet
  // known: the announcement is held until it is registered, and then moves the revision on once;
  // before the second it is observed as it comes, so the second reply was observed two revisions
  // later.
  std::string changed = kRows;
  const std::string high = R"({"value":"high","name":"High"})";
  // Swaps the option high for max and leaves the current value low, so the announced change
  // concerns what is offered and not what is selected.
  changed.replace(changed.find(high), high.size(), R"({"value":"max","name":"Max"})");
  const std::string update =
      R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{
          "sessionUpdate":"config_option_update","configOptions":)" +
      changed + "}}}}";
  const std::string first = R"({"sessionId":"s-1","configOptions":)" + std::string(kRows) + "}";
  const std::string second = R"({"sessionId":"s-2","configOptions":)" + std::string(kRows) + "}";
  // The flags follow the order of the model options. gpt-5 is first and current, so a route that
  // learns only about the current model expects true, then false.
  struct Case {
    const char* name;
    std::string provider;
    std::vector<bool> observed;  // per model of the second session
  } cases[] = {
      {"a configuration-row route: the current model", "opencode", {true, false}},
      {"gemini: every model", "gemini", {true, true}},
      {"codex: none", "codex", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The results are given out in turn, s-1 to the first start and s-2 to the second, while the
    // same announcement about s-1 precedes both.
    const Route route = RouteOf(Spec(R"({"methods":{"session/new":{"actions":[)" + update +
                                     R"(],"results":[)" + first + "," + second + "]}}}"),
                                c.provider);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    // The first announcement comes before its own session is known: the reply's revision is
    // that of before it, and the session's registration then moves the revision on.
    auto one = (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    auto two = (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(two.has_value()) << two.error().Message();
    EXPECT_EQ(one->model_contexts_revision, 0u);
    // Counted from 0: registering s-1 applies the held announcement and makes it 1, and the
    // announcement before the second reply makes it 2.
    EXPECT_EQ(two->model_contexts_revision, 2u);
    for (const auto& [session, revision] : {std::pair{&*one, 0u}, std::pair{&*two, 2u}}) {
      ASSERT_EQ(session->models.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(session->models[i].controls_observed, c.observed[i]) << session->id << i;
        // A model that was not observed keeps revision 0 even in the second session, so 0 by
        // itself does not say that it was observed at the start.
        EXPECT_EQ(session->models[i].controls_revision, c.observed[i] ? revision : 0u);
      }
    }
  }
}

// Each case changes one thing in a valid offer, so a refusal can be put down to that change.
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
         // Letters a to f change and digits do not, so the digest still has the same value and
         // only its case is wrong.
         for (char& ch : o.sha256) ch = static_cast<char>(std::toupper(ch));
       },
       false},
      {"digest of another text", [](FrameworkInstructionOffer& o) { o.text += "!"; }, false},
      {"empty text",
       [](FrameworkInstructionOffer& o) {
         o.text = "";
         // Recomputed for the empty text, so that the digest matches and the emptiness alone is
         // refused. The two length cases do the same, which shows the limit itself: 8192 bytes
         // pass and 8193 do not.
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
    // Starts from a fresh copy, so the changes of one case do not add up with those of the next.
    FrameworkInstructionOffer o = good;
    c.change(o);
    EXPECT_EQ(ValidateOffer(o).has_value(), c.ok) << c.name;
  }
  // A receipt matches only if transport, offer and applied flag all agree; the checks below break
  // one of them at a time.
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

// Shows how the model row is picked: a known id decides first, then the category, and an ambiguous
// choice gives none.
TEST(SessionHelpers, ModelRow) {
  auto row = [](std::string id, std::string category) {
    ConfigOption o;
    o.id = std::move(id);
    o.category = std::move(category);
    return o;
  };
  // "model_id" wins without a category over a row that has one. "provider" is passed over even in
  // the model category, which leaves "m" as the only candidate. With "m1" and "m2" equally
  // entitled, no row is returned rather than the first.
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
    // A null result is compared as an empty id, so one expectation covers both "none" and a named
    // row.
    EXPECT_EQ(got == nullptr ? "" : got->id, c.want);
  }
}

}  // namespace
}  // namespace darovidiz::acp
