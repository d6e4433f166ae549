/*
 * Runs a Supervisor against an agent whose replies are scripted as JSON and checks how
 * configuration selections turn into requests, how the replies are proved, and which stage a
 * failure carries. Most tests loop over a table: Spec and RouteOf build the script and route,
 * Start or Resume opens a session, LiveSession gives its shared state, and ApplyConfigSelections
 * is called on that state. RequestParams or Received then show what reached the agent, so a
 * refusal before sending can be told from one after it. A session has to be open before its state
 * can be fetched, and requests are read back only after the call under test. The helper tests near
 * the middle call the row-reading functions directly, with no agent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "acp/artifacts/adapters.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

// Gives a JSON value one fixed text, so that whole request parameters can be compared with a
// string literal. The result of Encode is unwrapped without a check, so pass only values that
// encode.
std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }

// Builds one configuration row as JSON text by joining strings. Nothing is escaped, so a quote or
// backslash in an argument would break the script. The current value is not checked against the
// values, which lets a test build a row with an empty current value.
std::string Select(const std::string& id, const std::string& category,
                   const std::vector<std::string>& values, const std::string& current) {
  std::string options;
  for (const std::string& v : values) {
    // The comma goes in front of each option but the first, so {"low", "high"} gives two objects
    // with one comma between them and an empty list gives an empty array.
    options += (options.empty() ? "" : ",") + std::string(R"({"value":")") + v + R"(","name":")" +
               v + R"("})";
  }
  return R"({"id":")" + id + R"(","name":")" + id + R"(","category":")" + category +
         R"(","type":"select","currentValue":")" + current + R"(","options":[)" + options + "]}";
}
// The category "model" marks the row that the other model-dependent rows hang on. Both m1 and m2
// are offered, so a selection of m3 is one the row does not advertise.
std::string Model(const std::string& current) {
  return Select("model", "model", {"m1", "m2"}, current);
}
// The row is recognised as an effort row through its category as well as its id. In these tests it
// counts as dependent on the model, so a model acknowledgement may leave it out.
std::string Effort(const std::string& current) {
  return Select("effort", "thought_level", {"low", "high"}, current);
}
// Wraps rows in the object that serves both as a session/new result and as a set_config_option
// result. The text ends in exactly one closing brace of the outer object, which the first test
// relies on when it adds a session id.
std::string Ack(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += (out.empty() ? "" : ",") + r;
  return R"({"configOptions":[)" + out + "]}";
}

class SelectionTest : public SupervisorTest {};

// Applies a list of selections in one call and compares the requests, the error and the stage. A
// case with no acks must send nothing: its selections are either refused beforehand or skipped
// because the wanted state needs no row, as with an "off" or "normal" speed that Codex does not
// show.
TEST_F(SelectionTest, SelectionsAreRewrittenSentAndProved) {
  const std::string start = Ack({Model("m1"), Effort("low")});
  // The speed row offers "fast", yet the Devin speed control works only after a model selection in
  // the same list. The two Devin cases differ in just that.
  const std::string devin_start =
      Ack({Model("m1"), Select("speed", "model_config", {"standard", "fast"}, "standard")});
  const std::string claude_start = Ack({Model("m1")});
  // Codex speed is shown here as an on/off row. "fast" can be expressed through it and is sent as
  // fast-mode=on; "ultrafast" has no counterpart in on/off and is refused.
  const std::string codex_start =
      Ack({Model("m1"), Select("fast-mode", "speed", {"on", "off"}, "off")});
  // Selections are worked through one at a time, not checked as a batch first. In "the same id
  // twice", model=m2 is sent and acknowledged before the alias _vantorel_native_model resolves to
  // the same row and is refused as a duplicate, so one request is expected along with the error.
  // An alias for effort also needs a model selection earlier in the list: alone it is refused
  // although the session's effort row offers "high".
  struct Case {
    const char* name;
    std::string provider, start;    // the session/new result's rows
    std::vector<std::string> acks;  // the set_config_option results, in order
    std::vector<ConfigValue> selections;
    std::vector<std::string> sent;  // configId=value of each request
    std::string error;              // empty: accepted
    std::string stage;
  } cases[] = {
      {"native model then effort",
       "opencode",
       start,
       {Ack({Model("m2"), Effort("low")}), Ack({Model("m2"), Effort("high")})},
       {{"_vantorel_native_model", "m2"}, {"_vantorel_native_effort", "high"}},
       {"model=m2", "effort=high"},
       "",
       ""},
      {"effort before any model",
       "opencode",
       start,
       {},
       {{"_vantorel_native_effort", "high"}},
       {},
       "acp: selected model effort is unavailable",
       "config_selection"},
      {"a model the row does not offer",
       "opencode",
       start,
       {},
       {{"_vantorel_native_model", "m3"}},
       {},
       "acp: model selection is not advertised",
       "config_selection"},
      {"a value the row does not offer",
       "opencode",
       start,
       {},
       {{"effort", "max"}},
       {},
       "acp: configuration selection is not advertised",
       "config_selection"},
      {"an id that is not one",
       "opencode",
       start,
       {},
       {{"_private", "x"}},
       {},
       "acp: invalid configuration identifier",
       "config_selection"},
      {"an id of 161 characters",
       "opencode",
       start,
       {},
       {{std::string(161, 'e'), "x"}},
       {},
       "acp: invalid configuration identifier",
       "config_selection"},
      // An id of 160 characters is an id; this one is not a row of the snapshot.
      {"an id of 160 characters",
       "opencode",
       start,
       {},
       {{std::string(160, 'e'), "x"}},
       {},
       "acp: configuration selection is not advertised",
       "config_selection"},
      {"the same id twice",
       "opencode",
       start,
       {Ack({Model("m2"), Effort("low")})},
       {{"model", "m2"}, {"_vantorel_native_model", "m2"}},
       {"model=m2"},
       "acp: duplicate configuration selection",
       "config_selection"},
      // A model change may drop the rows that depend on the model; any other change may not.
      {"model acknowledged without effort",
       "opencode",
       start,
       {Ack({Model("m2")})},
       {{"model", "m2"}},
       {"model=m2"},
       "",
       ""},
      {"effort acknowledged without model",
       "opencode",
       start,
       {Ack({Effort("high")})},
       {{"effort", "high"}},
       {"effort=high"},
       kErrConfigNotFullSnapshot.Message(),
       "config_ack_snapshot"},
      // A row that no model owns must stay in every acknowledgement.
      {"model acknowledged without an independent row",
       "opencode",
       Ack({Model("m1"), Effort("low"), Select("tone", "style", {"plain", "warm"}, "plain")}),
       {Ack({Model("m2"), Effort("low")})},
       {{"model", "m2"}},
       {"model=m2"},
       "acp: model acknowledgement is a partial snapshot",
       "config_ack_snapshot"},
      {"effort acknowledged with a row swapped for another",
       "opencode",
       start,
       {Ack({Effort("high"), Select("tone", "style", {"plain"}, "plain")})},
       {{"effort", "high"}},
       {"effort=high"},
       "acp: model acknowledgement is a partial snapshot",
       "config_ack_snapshot"},
      {"an acknowledgement that does not apply",
       "opencode",
       start,
       {Ack({Model("m1"), Effort("low")})},
       {{"model", "m2"}},
       {"model=m2"},
       kErrConfigAckMismatch.Message(),
       "config_ack_value"},
      // Each acknowledgement shows its own selection; the last one reverts the model.
      {"a later step undoes an earlier one",
       "opencode",
       start,
       {Ack({Model("m2"), Effort("low")}), Ack({Model("m1"), Effort("high")})},
       {{"_vantorel_native_model", "m2"}, {"_vantorel_native_effort", "high"}},
       {"model=m2", "effort=high"},
       kErrConfigAckMismatch.Message(),
       "config_selection_ack"},
      {"devin speed after a model",
       "devin",
       devin_start,
       {Ack({Model("m2"), Select("speed", "model_config", {"standard", "fast"}, "standard")}),
        Ack({Model("m2"), Select("speed", "model_config", {"standard", "fast"}, "fast")})},
       {{"_vantorel_native_model", "m2"}, {"_vantorel_devin_speed", true}},
       {"model=m2", "speed=fast"},
       "",
       ""},
      {"devin speed before a model",
       "devin",
       devin_start,
       {},
       {{"_vantorel_devin_speed", true}},
       {},
       "acp: Devin speed selection is unavailable",
       "config_selection"},
      {"codex speeds without rows are skipped",
       "codex",
       claude_start,
       {},
       {{"fast-mode", "off"}, {"speed-mode", "normal"}},
       {},
       "",
       ""},
      {"codex speed through the fast-mode row",
       "codex",
       codex_start,
       {Ack({Model("m1"), Select("fast-mode", "speed", {"on", "off"}, "on")})},
       {{"speed-mode", "fast"}},
       {"fast-mode=on"},
       "",
       ""},
      {"codex ultrafast without a speed row",
       "codex",
       codex_start,
       {},
       {{"speed-mode", "ultrafast"}},
       {},
       "acp: Codex speed selection is not advertised",
       "config_selection"},
      {"claude ultracode off without the row",
       "claude",
       claude_start,
       {},
       {{"ultracode", false}},
       {},
       "",
       ""},
      {"claude ultracode on without the row",
       "claude",
       claude_start,
       {},
       {{"ultracode", true}},
       {},
       "acp: Ultracode selection is not advertised",
       "config_selection"},
      {"reserved controls this runtime has no proof for",
       "grok",
       claude_start,
       {},
       {{"grok-context-window", "m1"}},
       {},
       "acp: invalid Grok context selection",
       "config_selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string acks;
    for (const std::string& a : c.acks) acks += (acks.empty() ? "" : ",") + a;
    // Cuts the final brace and puts the session id in its place: {"configOptions":[...]} becomes
    // {"configOptions":[...],"sessionId":"s-1"}. The case tables can then use Ack for both kinds
    // of result.
    const std::string start_result =
        c.start.substr(0, c.start.size() - 1) + R"(,"sessionId":"s-1"})";
    // The "results" list answers successive set_config_option requests in order, so acks[0]
    // belongs to the first selection that is sent, not to the first in the list; a skipped
    // selection uses none.
    const Route route =
        RouteOf(Spec(R"({"methods":{"session/new":{"result":)" + start_result +
                     R"(},"session/set_config_option":{"results":[)" + acks + "]}}}"),
                c.provider);
    // A new Supervisor for each case keeps sessions and their flags from carrying over to the next
    // one.
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    // The whole list goes through one call because some rules span steps: duplicates, a model
    // before its effort, and the closing check that an earlier selection still holds after the
    // later ones.
    Status got = (*sup)->ApplyConfigSelections(sync::Background(), *state, c.selections);
    // The requests are compared before the outcome is looked at, so a failing case also proves how
    // far it got. "A later step undoes an earlier one" must have sent both model=m2 and
    // effort=high before it fails.
    std::vector<std::string> sent;
    for (const canonical::Value& p : RequestParams("session/set_config_option")) {
      const canonical::Value& v = *p.AsObject().Find("value");
      // String values are shown bare, as in model=m2, and other values in their encoded form. A
      // boolean alias such as _vantorel_devin_speed must have been rewritten by now: speed=fast is
      // expected, not a boolean.
      sent.push_back(std::string(p.AsObject().Find("configId")->AsString()) + "=" +
                     (v.IsString() ? std::string(v.AsString()) : Encoded(v)));
    }
    EXPECT_EQ(sent, c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Matched as a part of the message, since an error may carry a prefix that names the protocol
    // step or the method.
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    // The stage tells where a case stopped. In this table config_selection is a refusal of the
    // selection itself, config_ack_snapshot a reply whose rows do not fit, config_ack_value a
    // reply that does not show the new value, and config_selection_ack the closing check over all
    // selections.
    EXPECT_EQ(FailureStageOf(got.error()), c.stage);
  }
}

// The agent reports its modes outside the configuration rows, but a mode is selected like a row,
// under the id acp-session-mode. The change travels as session/set_mode and holds only if the
// reply is a well-formed object.
TEST_F(SelectionTest, NativeModes) {
  const std::string modes =
      R"("modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]})";
  // The request count separates the two kinds of failure: "plan" is not among the advertised modes
  // and sends nothing, while a bad acknowledgement is noticed only after one request.
  struct Case {
    const char* name;
    // A rawResult carries the reply as text, which makes it possible to send an object with the
    // same member twice; a value that was parsed first could not show that.
    std::string set_mode;  // the session/set_mode answer
    std::string mode;
    std::string stage;  // empty: accepted
    size_t requests;
  } cases[] = {
      {"advertised", R"({"result":{}})", "code", "", 1},
      {"not advertised", R"({"result":{}})", "plan", "native_mode_selection", 0},
      {"null acknowledgement", R"({"rawResult":"null"})", "code", "native_mode_ack", 1},
      {"repeated member in the acknowledgement", R"({"rawResult":"{\"a\":1,\"a\":2}"})", "code",
       "native_mode_ack", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = RouteOf(Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1",)" +
                                     modes + R"(}},"session/set_mode":)" + c.set_mode + "}}"));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    Status got =
        (*sup)->ApplyConfigSelections(sync::Background(), *state, {{"acp-session-mode", c.mode}});
    // Checked before the outcome so that sent[0] exists whenever it is read, and so that failing
    // cases have their count checked too.
    std::vector<canonical::Value> sent = RequestParams("session/set_mode");
    ASSERT_EQ(sent.size(), c.requests);
    if (!sent.empty()) {
      // One literal is enough because the cases that send a request all choose "code".
      EXPECT_EQ(Encoded(sent[0]), R"({"modeId":"code","sessionId":"s-1"})");
    }
    if (c.stage.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // Looks the row up by id instead of position, and the pointer is checked before use. It
      // points into state->config_options, so the vector must not change while the row is being
      // read.
      const ConfigOption* row = nullptr;
      for (const ConfigOption& r : state->config_options) {
        if (r.id == "acp-session-mode") row = &r;
      }
      ASSERT_NE(row, nullptr);
      // The empty reply {} names no mode, so the new current value can only come from the
      // selection that was acknowledged, not from the agent's answer.
      EXPECT_EQ(row->current, ConfigCurrent(std::string("code")));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(FailureStageOf(got.error()), c.stage) << got.error().Message();
  }
}

// A resumed session starts at catalog revision 0, behind the catalogue that discovery proved. Its
// first model change must therefore send session/set_model with an id from that catalogue before
// the usual set_config_option. A session started afresh needs only the second request.
TEST_F(SelectionTest, ARetainedCodexModelChangeRefreshesAgainstTheProvedCatalog) {
  // The catalogue proved on this connection: m1 with low (current) and high, m2 with medium.
  const std::string proved = R"({"sessionId":"d-1","configOptions":[)" + Model("m1") +
                             R"(],"models":{"currentModelId":"m1[low]","availableModels":[
      {"modelId":"m1[low]"},{"modelId":"m1[high]"},{"modelId":"m2[medium]"}]}})";
  // In the catalogue an id joins a model and an effort, as in m2[medium]. A selection of plain m2
  // is refreshed with m2[medium], the one entry the catalogue has for m2. The refresh is accepted
  // only for an empty object; null or an object with a member stops the change before
  // set_config_option is sent.
  struct Case {
    const char* name;
    std::string set_model;  // the session/set_model answer
    bool resumed;           // a retained session; else one started after the refresh
    std::string stage;      // empty: accepted
    std::vector<std::string> sent;
  } cases[] = {
      {"acknowledged with {}",
       R"({"result":{}})",
       true,
       "",
       {"session/set_model m2[medium]", "session/set_config_option model=m2"}},
      {"acknowledged with null",
       R"({"rawResult":"null"})",
       true,
       "model_refresh_ack",
       {"session/set_model m2[medium]"}},
      {"acknowledged with a member",
       R"({"result":{"a":1}})",
       true,
       "model_refresh_ack",
       {"session/set_model m2[medium]"}},
      {"a session of the current catalog",
       R"({"result":{}})",
       false,
       "",
       {"session/set_config_option model=m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script answers session/new three times: twice with the catalogue, then once with s-1,
    // which has the model row but no catalogue. Resume has its own scripted answer, also without a
    // catalogue, so neither session can learn the model and effort pairs from its own reply.
    const Route route = ReviewedRoute(
        RouteOf(Spec(R"({"config":{"configOptions":[)" + Model("m1") +
                     R"(]},"methods":{"session/new":{"results":[)" + proved + "," + proved +
                     R"(,{"sessionId":"s-1","configOptions":[)" + Model("m1") + R"(]}]},
            "session/close":{"result":{}},
            "session/resume":{"result":{"configOptions":[)" +
                     Model("m1") + R"(]}},
            "session/set_model":)" +
                     c.set_model + "}}"),
                "codex"),
        "codex", "codex-acp", kReviewedCodexVersion, kCodexAddendumTransport);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    // Discovery and then the refresh on the live connection come before the session is opened.
    // They give the connection the proved catalogue that the later model change is measured
    // against.
    ASSERT_TRUE((*sup)->DiscoverCapability(sync::Background(), route, {}).has_value());
    auto fresh = (*sup)->RefreshDiscoveryCapabilityConnected(sync::Background(), route, {});
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    // What discovery sent (each model selected for its speeds) is left out below.
    const size_t discovered = Received().size();
    // The id comes from the returned session because the two paths differ: a resumed session is
    // asked for as h-1, while Start takes the id the agent gives.
    auto session = c.resumed ? (*sup)->Resume(sync::Background(), route, {}, {}, "h-1", {}, {})
                             : (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, session->id);
    ASSERT_NE(state, nullptr);
    Status got = (*sup)->ApplyConfigSelections(sync::Background(), *state, {{"model", "m2"}});
    std::vector<std::string> sent;
    const std::vector<std::string> received = Received();
    // Received keeps requests of different methods in one sequence, which RequestParams, asked for
    // one method at a time, would not show. The order matters: set_model has to come before
    // set_config_option.
    for (size_t i = discovered; i < received.size(); ++i) {
      auto v = canonical::DecodeLenient(received[i]).value();
      const canonical::Value* m = v.AsObject().Find("method");
      // Traffic from the client can include messages with no method, such as JSON-RPC replies to
      // the agent, and these are not requests.
      if (m == nullptr) continue;
      const canonical::ObjectView p = v.AsObject().Find("params")->AsObject();
      if (m->AsString() == "session/set_model") {
        sent.push_back("session/set_model " + std::string(p.Find("modelId")->AsString()));
        // The refresh must name the session being changed and not the d-1 session that appears in
        // the catalogue replies.
        EXPECT_EQ(p.Find("sessionId")->AsString(), session->id);
      } else if (m->AsString() == "session/set_config_option") {
        sent.push_back("session/set_config_option " + std::string(p.Find("configId")->AsString()) +
                       "=" + std::string(p.Find("value")->AsString()));
      }
    }
    EXPECT_EQ(sent, c.sent);
    if (!c.stage.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(FailureStageOf(got.error()), c.stage) << got.error().Message();
      // The full text is compared here: the failure is reported with the method that was answered
      // badly, in front of the reason.
      EXPECT_EQ(got.error().Message(),
                "protocol: session/set_model: acp: retained Codex model refresh acknowledgement "
                "is malformed");
      // A refused refresh must not count as done. With the revision still at 0, the session
      // remains marked as older than the proved catalogue.
      EXPECT_EQ(state->model_catalog_revision, 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The accepted change records the catalog it was made against: no second refresh.
    EXPECT_EQ(state->model_catalog_revision, 1u);
  }
}

// If the agent answers a model change with the old model, it is unknown which model the session
// now runs. The session is then held: the change fails and later configuration steps are refused
// without asking the agent.
TEST_F(SelectionTest, AClaudeModelChangeThatFailsPastItsRequestHoldsTheSession) {
  struct Case {
    const char* name;
    std::string ack;  // the set_config_option answer of the model change
    bool held;
  } cases[] = {
      {"the agent shows the new model", Ack({Model("m2"), Effort("low")}), false},
      {"the agent shows the old model", Ack({Model("m1"), Effort("low")}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = ReviewedRoute(
        RouteOf(Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1","configOptions":[)" +
                     Model("m1") + "," + Effort("low") + R"(]}},
            "session/set_config_option":{"results":[)" +
                     c.ack + "," + Ack({Model("m2"), Effort("high")}) + "]}}}"),
                "claude"),
        "claude_code", "claude-agent-acp", kReviewedClaudeVersion, kClaudeAddendumTransport);
    // Set on the route before Start, because the session is opened from that route and looked up
    // with it afterwards.
    route.launch.claude_sdk306_controls_proved = true;
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    Status changed = (*sup)->ApplyConfigSelections(sync::Background(), *state, {{"model", "m2"}});
    EXPECT_EQ(changed.has_value(), !c.held);
    // The flag belongs to the session state and outlives the failed call; this is how the two
    // calls below can fail without a request of their own.
    EXPECT_EQ(state->claude_explicit_model_uncertain.load(), c.held);
    Status next = (*sup)->ApplyConfigSelections(sync::Background(), *state, {{"effort", "high"}});
    // Tries the second way in as well: a held session must refuse ApplyConfig just as it refuses
    // ApplyConfigSelections.
    Status applied = (*sup)->ApplyConfig(sync::Background(), *state, {{"effort", "high"}});
    if (!c.held) {
      EXPECT_TRUE(next.has_value()) << next.error().Message();
      // One request for the model, one for the effort selection and one for ApplyConfig make
      // three. The last is sent although effort is already "high": ApplyConfig does not leave out
      // a value that is already current.
      EXPECT_EQ(RequestParams("session/set_config_option").size(), 3u);
      continue;
    }
    // The error answers to the uncertainty sentinel and still keeps the stage at which the
    // acknowledgement failed, so a caller can ask for either.
    EXPECT_TRUE(errors::Is(changed.error(), kErrClaudeModelUncertain)) << changed.error().Message();
    EXPECT_EQ(FailureStageOf(changed.error()), "config_ack_value");
    // Every later step fails at once, before any request.
    for (const Status* s : {&next, &applied}) {
      ASSERT_FALSE(s->has_value());
      EXPECT_EQ(s->error().Message(),
                "acp: explicit Claude model acceptance is uncertain; recover the session before "
                "continuing");
      // The stage is now config_selection and not config_ack_value, since these calls fail before
      // there is anything to acknowledge.
      EXPECT_EQ(FailureStageOf(s->error()), "config_selection");
    }
    // Only the model change itself reached the agent; neither effort call added a request.
    EXPECT_EQ(RequestParams("session/set_config_option").size(), 1u);
  }
}

// An effort change belongs to the session's model: without a model row, among the session's rows
// or in the agent's acknowledgement, it is refused rather than read through a missing row.
TEST_F(SelectionTest, AClaudeEffortChangeWithoutAModelRowIsRefused) {
  // A row that is neither model nor effort. In the second case it stands in the reply where the
  // model row should be, so the reply still has two rows and a check of the count alone would not
  // notice the loss.
  const std::string mode = Select("mode", "mode", {"default"}, "default");
  // Whether the session is held follows from whether the request went out. With no model row at
  // the start nothing is sent and nothing is in doubt. A reply that lacks a usable model row comes
  // after the request, so it leaves the model uncertain, even when the row is present but its
  // current value is empty.
  struct Case {
    const char* name;
    std::vector<std::string> start;  // the session/new rows
    std::string ack;                 // the set_config_option answer of the effort change
    std::string error, stage;
    size_t requests;
    bool held;
  } cases[] = {
      {"the session has no model row",
       {Effort("low"), mode},
       Ack({Effort("high"), mode}),
       "acp: Claude effort selector is unavailable",
       "config_selection",
       0,
       false},
      {"the acknowledgement has no model row",
       {Model("m1"), Effort("low")},
       Ack({Effort("high"), mode}),
       "acp: Claude effort selector acknowledgement is malformed",
       "config_ack_snapshot",
       1,
       true},
      {"the acknowledgement's model row has no current value",
       {Model("m1"), Effort("low")},
       Ack({Select("model", "model", {"m1", "m2"}, ""), Effort("high")}),
       "acp: Claude effort selector acknowledgement is malformed",
       "config_ack_snapshot",
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows;
    for (const std::string& r : c.start) rows += (rows.empty() ? "" : ",") + r;
    Route route = ReviewedRoute(
        RouteOf(Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1","configOptions":[)" +
                     rows + R"(]}},"session/set_config_option":{"result":)" + c.ack + "}}}"),
                "claude"),
        "claude_code", "claude-agent-acp", kReviewedClaudeVersion, kClaudeAddendumTransport);
    route.launch.claude_sdk306_controls_proved = true;
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    // A copy, not a reference, so that it still holds the rows from before the call.
    const std::vector<ConfigOption> before = state->config_options;
    Status got = (*sup)->ApplyConfigSelections(sync::Background(), *state, {{"effort", "high"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    EXPECT_EQ(FailureStageOf(got.error()), c.stage);
    EXPECT_EQ(RequestParams("session/set_config_option").size(), c.requests);
    // The error and the session flag must agree: an error that says the model is uncertain goes
    // with a held session, and a plain refusal leaves the flag clear.
    EXPECT_EQ(errors::Is(got.error(), kErrClaudeModelUncertain), c.held);
    EXPECT_EQ(state->claude_explicit_model_uncertain.load(), c.held);
    // The replies show effort "high", but nothing from a refused reply may be taken over; the
    // session keeps its old rows.
    EXPECT_EQ(state->config_options, before);
  }
}

// A configuration update the agent sends for a session before that session is registered is
// taken into account once it is: the connection's model controls move on, so what the session/new
// reply showed no longer counts as proved.
TEST_F(SelectionTest, AnUpdateBeforeTheSessionIsRegisteredMakesItsControlsStale) {
  // Builds a script action that makes the agent send a session/update notification. It shows
  // effort "high" where the session/new reply shows "low", so the two really disagree.
  auto update = [](const std::string& session) {
    return R"({"notify":{"method":"session/update","params":{"sessionId":")" + session +
           R"(","update":{"sessionUpdate":"config_option_update","configOptions":[)" + Model("m1") +
           "," + Effort("high") + "]}}}}";
  };
  // The session id in the notification decides the outcome. Only an update for s-1, the id the
  // reply then gives, counts against the new session; one for s-9 must leave its controls proved.
  struct Case {
    const char* name;
    std::string actions;  // run by the agent before its session/new reply
    bool stale;
  } cases[] = {
      {"no update", "", false},
      {"an update of the new session", update("s-1"), true},
      {"an update of another session", update("s-9"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The actions run before the result is sent, so the notification arrives while the client does
    // not yet know the id s-1. An empty action list gives the plain case.
    Route route = RouteOf(Spec(R"({"methods":{"session/new":{"actions":[)" + c.actions +
                               R"(],"result":{"sessionId":"s-1","configOptions":[)" + Model("m1") +
                               "," + Effort("low") + "]}}}}"));
    route.identity = TestIdentity("opencode");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto started = (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    const auto m1 = std::find_if(state->session.models.begin(), state->session.models.end(),
                                 [](const auto& m) { return m.id == "m1"; });
    ASSERT_NE(m1, state->session.models.end());
    // The recorded revision means something only if the controls were observed, so this is
    // required before the revisions are compared.
    ASSERT_TRUE(m1->controls_observed);
    // Staleness is a difference between two counters: the connection's revision now and the one
    // stored with the model when its controls were read. The update moves the first and leaves the
    // second behind.
    EXPECT_EQ(state->conn->ModelControlsRevision() != m1->controls_revision, c.stale);
  }
}

// Checks the functions that read rows, using hand-made rows. EffortCapability reports "no usable
// row" as a row with an empty id, while the speed functions report it as a failed result.
TEST(SelectionHelpers, EffortDevinAndCodexRows) {
  // Makes a row with the fields these functions look at. The type defaults to "select", the kind
  // used in all the calls below.
  auto row = [](std::string id, std::string category, std::vector<std::string> values,
                ConfigCurrent current, std::string type = "select") {
    ConfigOption o;
    o.id = std::move(id);
    o.category = std::move(category);
    o.values = std::move(values);
    o.current = std::move(current);
    o.type = std::move(type);
    return o;
  };
  const std::string low = "low";
  // An effort row can be known by its id with no category, or by its category with an id that says
  // nothing, as with "x" below.
  EXPECT_EQ(EffortCapability({row("reasoning_effort", "", {"low", "high"}, low)}).id,
            "reasoning_effort");
  EXPECT_EQ(EffortCapability({row("x", "effort", {"low"}, low)}).id, "x");
  EXPECT_EQ(EffortCapability({row("effort", "", {"low", "low"}, low)}).id, "");  // repeated
  // A value with a space in it makes the row unusable, even though the current value is among the
  // values.
  EXPECT_EQ(EffortCapability({row("effort", "", {"lo w"}, std::string("lo w"))}).id, "");
  // The current value has to be one of the offered values; a row that contradicts itself is
  // ignored and not repaired.
  EXPECT_EQ(EffortCapability({row("effort", "", {"low"}, std::string("high"))}).id, "");
  // Builds e0 to e16: all different, free of spaces and with a listed current value. The number of
  // values is therefore the only thing left that can make the row unusable.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("e" + std::to_string(i));
  EXPECT_EQ(EffortCapability({row("effort", "", seventeen, std::string("e0"))}).id, "");

  const std::string standard = "standard";
  // The result has two layers: the outer one says whether the request can be met, the inner one
  // whether there is anything to send. Asking for fast with both values on offer yields a
  // selection of "fast".
  auto two =
      DevinSpeedSelection({row("speed", "model_config", {"standard", "fast"}, standard)}, true);
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ((*two)->second, "fast");
  // Asking for normal speed when the row offers only "standard" succeeds with an empty inner
  // value: the session already runs that way and no request is needed.
  auto one = DevinSpeedSelection({row("speed", "model_config", {"standard"}, standard)}, false);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
  // The same row cannot give the fast speed, so the outer result fails. Returning an empty success
  // here would hide that the wish was not met.
  EXPECT_FALSE(DevinSpeedSelection({row("speed", "model_config", {"standard"}, standard)}, true));
  EXPECT_FALSE(DevinSpeedSelection({}, true));
  // Turning fast off needs a "standard" value to go to. A row with only "fast" has none, so even
  // the false request fails.
  EXPECT_FALSE(
      DevinSpeedSelection({row("speed", "model_config", {"fast"}, std::string("fast"))}, false));
  // The values are right but the category is "speed" and not "model_config", so the row is not
  // taken as Devin's speed row.
  EXPECT_FALSE(DevinSpeedSelection({row("speed", "speed", {"standard", "fast"}, standard)}, false));

  const std::string normal = "normal";
  // A usable Codex row offers "normal", contains no unknown speed and has a listed current value.
  // Each of the three refusals below breaks one of these rules and keeps the others.
  EXPECT_TRUE(CodexSpeedChoices(row("speed-mode", "", {"normal", "fast", "ultrafast"}, normal)));
  EXPECT_FALSE(CodexSpeedChoices(row("speed-mode", "", {"fast"}, std::string("fast"))));
  EXPECT_FALSE(CodexSpeedChoices(row("speed-mode", "", {"normal", "turbo"}, normal)));
  EXPECT_FALSE(CodexSpeedChoices(row("speed-mode", "", {"normal"}, std::string("fast"))));
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

// Follows the uncertain model change up to whole turns. The doubt is kept for the runtime scope,
// so a later turn with no selections at all is refused too, and only retiring the runtime clears
// it.
TEST_F(SelectionTest, ATurnWhoseClaudeModelChangeIsUnprovedHoldsItsScope) {
  // The agent acknowledges the model change with the old model: the change may or may not have
  // been taken.
  Route route = ReviewedRoute(
      RouteOf(Spec(R"({"methods":{"session/new":{"results":[{"sessionId":"s-1","configOptions":[)" +
                   Model("m1") + "," + Effort("low") + R"(]},{"sessionId":"s-2"}]},
          "session/set_config_option":{"result":)" +
                   Ack({Model("m1"), Effort("low")}) + R"(},
          "session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
              "claude"),
      "claude_code", "claude-agent-acp", kReviewedClaudeVersion, kClaudeAddendumTransport);
  route.launch.claude_sdk306_controls_proved = true;
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // The three turns share one route and one scope and differ in their key and selections. A
  // refusal of the second turn can therefore come only from what the first one left behind.
  auto submit = [&](const std::string& key, std::vector<ConfigValue> selections) {
    SubmitRequest r;
    r.turn_key = key;
    r.route = route;
    r.runtime_scope = "scope-a";
    r.prompt = "go";
    r.config_selections = std::move(selections);
    return (*sup)->Submit(sync::Background(), r);
  };
  // The agent answers the change to m2 with m1 still current, so the turn stops before its prompt
  // is sent.
  SubmitOutcome held = submit("turn-1", {{"model", std::string("m2")}});
  ASSERT_TRUE(held.error);
  EXPECT_TRUE(errors::Is(*held.error, kErrClaudeModelUncertain)) << held.error->Message();
  // The caller learns which session needs recovery.
  EXPECT_EQ(held.result.turn_key, "turn-1");
  // The result is filled in even though the turn failed: it names the session, while the outcome
  // stays empty because no prompt ran.
  EXPECT_EQ(held.result.session_id, "s-1");
  EXPECT_EQ(held.result.outcome, "");
  // Every later turn of the scope is refused before anything is sent, until the runtime is reset.
  const size_t news = RequestParams("session/new").size();
  SubmitOutcome refused = submit("turn-2", {});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrClaudeModelUncertain));
  EXPECT_EQ(FailureStageOf(*refused.error), "config_selection");
  // The count was taken just before the second turn, so an unchanged count shows that the turn did
  // not open a new session to get round the held one.
  EXPECT_EQ(RequestParams("session/new").size(), news);
  (*sup)->RetireRuntime("scope-a", "reset-1");
  SubmitOutcome after = submit("turn-3", {});
  // A new session: the reset runtime's ids are never used again.
  ASSERT_FALSE(after.error) << after.error->Message();
  // s-2 is the second scripted session/new result. It is still there to be used because the
  // refused turn took none.
  EXPECT_EQ(after.result.session_id, "s-2");
  EXPECT_EQ(after.result.outcome, "completed");
  // Three turns produced one prompt: the first stopped at its selection, the second was refused at
  // once, and only the third reached the agent.
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

class GeminiSelectionTest : public SupervisorTest {
 protected:
  // A Gemini route whose session/new reports models b, a and c (a current) and whose
  // session/set_model answers as given.
  Route GeminiRoute(const std::string& set_model) {
    // The models are listed as b, a, c although a is current, so that the tests can tell the
    // agent's order from a reordered one. Only b has a name, and the limit of c is written as 1e6
    // to check that a number in exponent form is read as a whole number.
    return RouteOf(Spec(R"({"methods":{"session/new":{"result":{"sessionId":"s-1","models":{)"
                        R"("currentModelId":"a","availableModels":[{"modelId":"b","name":"Bee"},)"
                        R"({"modelId":"a"},{"modelId":"c","_meta":{"contextLimit":1e6}}]}}},)"
                        R"("session/set_model":)" +
                        set_model + "}}"),
                   "gemini");
  }
};

// The model state becomes the Gemini selector; a selection of one of its models is sent as
// session/set_model and holds only on an empty acknowledgement.
TEST_F(GeminiSelectionTest, ModelSelection) {
  // Cases that expect a request all choose c. An answer that repeats the chosen model is refused
  // as well: the acknowledgement must be an empty object, and null does not count as one.
  struct Case {
    const char* name;
    std::string set_model;  // the session/set_model answer
    std::string model;
    std::string error, stage;  // empty: accepted
    size_t requests;
  } cases[] = {
      {"advertised", R"({"result":{}})", "c", "", "", 1},
      {"not advertised", R"({"result":{}})", "z", "acp: model selection is not advertised",
       "config_selection", 0},
      {"acknowledgement with a member", R"({"result":{"modelId":"c"}})", "c",
       "acp: malformed Gemini model acknowledgement", "model_refresh_ack", 1},
      {"null acknowledgement", R"({"rawResult":"null"})", "c",
       "acp: malformed Gemini model acknowledgement", "model_refresh_ack", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = GeminiRoute(c.set_model);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto started = (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->session.models.size(), 3u);
    // The session's model list puts the current model first, giving a, b, c. The row's values,
    // checked further down, keep the agent's order b, a, c, so an index into one must not be used
    // for the other.
    EXPECT_EQ(state->session.models[0].id, "a");
    EXPECT_EQ(state->session.models[1].display_name, "Bee");
    EXPECT_EQ(state->session.models[2].context_window_tokens, 1'000'000);
    const std::vector<ConfigOption> before = state->config_options;
    // The agent sent no configuration rows; the one row here was made from its model state.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].id, "acp-gemini-session-model");
    EXPECT_EQ(before[0].values, (std::vector<std::string>{"b", "a", "c"}));

    Status got = (*sup)->ApplyConfigSelections(sync::Background(), *state,
                                               {{"_vantorel_native_model", c.model}});
    const std::vector<canonical::Value> sent = RequestParams("session/set_model");
    ASSERT_EQ(sent.size(), c.requests);
    if (!sent.empty()) {
      EXPECT_EQ(Encoded(sent[0]), R"({"modelId":"c","sessionId":"s-1"})");
    }
    // The selector looks like any other row but has its own method, and it must not also be sent
    // as a configuration option.
    EXPECT_TRUE(RequestParams("session/set_config_option").empty());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(state->config_options[0].current, ConfigCurrent(std::string("c")));
      // The rows are kept twice, in the state and in the session it holds. An accepted change has
      // to update both, or a reader of the session would still see a.
      EXPECT_EQ(state->session.config_options, state->config_options);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    EXPECT_EQ(FailureStageOf(got.error()), c.stage) << got.error().Message();
    // After a bad acknowledgement the selector still shows a; the new model is not recorded until
    // it has been proved.
    EXPECT_EQ(state->config_options, before);
  }
}

// A session that changes while session/set_model waits for its answer takes no selection.
TEST_F(GeminiSelectionTest, ASessionChangedDuringTheRequest) {
  // A path for a file that does not exist yet. The scripted agent waits for it before answering,
  // which lets the test decide when the reply comes.
  const std::string gate = tmp_.Sub("answer");
  const Route route = GeminiRoute(R"({"actions":[{"awaitFile":")" + gate + R"("}],"result":{}})");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
  std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  const std::vector<ConfigOption> before = state->config_options;
  Status got;
  // ApplyConfigSelections blocks until the agent answers, so it needs a thread of its own while
  // this one drops the session and then releases the reply.
  std::thread selecting([&] {
    got = (*sup)->ApplyConfigSelections(sync::Background(), *state,
                                        {{"acp-gemini-session-model", "b"}});
  });
  // Once the request is out, the session is dropped; then the agent answers.
  while (RequestParams("session/set_model").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*sup)->DiscardSession(state);
  // Creating the file lets the agent answer. This has to follow the discard: released earlier, the
  // selection could finish before the session changed.
  WriteFile(gate, "");
  // The other thread writes got, so it is read only after the join.
  selecting.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("acp: Gemini session changed during model selection"),
            std::string::npos)
      << got.error().Message();
  // The agent's answer {} is a good acknowledgement in itself, so the stage is not
  // model_refresh_ack: it is the session that no longer fits. The shared pointer keeps the state
  // readable after the discard, and its rows must be as before.
  EXPECT_EQ(FailureStageOf(got.error()), "config_selection_ack");
  EXPECT_EQ(state->config_options, before);
}

// A reattached Gemini session's model state is read as at session/new: the selector is rebuilt
// from the resume or load answer, or the reattachment fails at its acknowledgement.
TEST_F(GeminiSelectionTest, AReattachedSessionRebuildsItsSelector) {
  const std::string models =
      R"("models":{"currentModelId":"a","availableModels":[{"modelId":"b","name":"Bee"},)"
      R"({"modelId":"a"}]})";
  // Whether the agent announces loadSession decides the method: session/load if it does,
  // session/resume if not. The bad catalogues are split over the two methods, so both are shown to
  // check what they receive.
  const struct {
    const char* name;
    bool load;
    std::string result;
    const char* error;  // nullptr: reattached
  } cases[] = {
      {"resumed", false, "{" + models + "}", nullptr},
      {"loaded", true, "{" + models + "}", nullptr},
      {"a current model it does not list", false,
       R"({"models":{"currentModelId":"z","availableModels":[{"modelId":"a"}]}})",
       "acp: Gemini current model is absent from its advertised catalog"},
      {"a model listed twice", true,
       R"({"models":{"currentModelId":"a","availableModels":[{"modelId":"a"},{"modelId":"a"}]}})",
       "acp: invalid or duplicate Gemini model ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string method = c.load ? "session/load" : "session/resume";
    // Only the method expected for the case is given a scripted result, next to the initialize
    // reply that announces or denies loading.
    const Route route = RouteOf(
        Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":)"
             R"({"loadSession":)" +
             std::string(c.load ? "true" : "false") + R"(}}},")" + method + R"(":{"result":)" +
             c.result + "}}}"),
        "gemini");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto session = (*sup)->Resume(sync::Background(), route, {}, {}, "h-1", {}, {});
    // Counted before the outcome, so a bad catalogue also has to cause exactly one request, with
    // no second attempt.
    EXPECT_EQ(RequestParams(method).size(), 1u);
    if (c.error != nullptr) {
      ASSERT_FALSE(session.has_value());
      EXPECT_NE(session.error().Message().find(c.error), std::string::npos)
          << session.error().Message();
      // The stage is session_resume_ack for both methods, so it does not show whether the session
      // was loaded or resumed.
      EXPECT_EQ(FailureStageOf(session.error()), "session_resume_ack");
      // A failed reattachment must leave no session behind that later calls could find under h-1.
      EXPECT_FALSE((*sup)->HasLiveSession(route, "h-1"));
      continue;
    }
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    ASSERT_EQ(session->config_options.size(), 1u);
    EXPECT_EQ(session->config_options[0].id, "acp-gemini-session-model");
    // The row records its own method, which is how the selector differs from rows changed through
    // set_config_option.
    EXPECT_EQ(session->config_options[0].transport, "session/set_model");
    EXPECT_EQ(session->config_options[0].values, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(session->config_options[0].current, ConfigCurrent(std::string("a")));
    ASSERT_EQ(session->models.size(), 2u);
    EXPECT_EQ(session->models[0].id, "a");
    EXPECT_EQ(session->models[1].display_name, "Bee");
    // The rebuilt selector takes a selection as at session/new.
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "h-1");
    ASSERT_NE(state, nullptr);
    Status got = (*sup)->ApplyConfigSelections(sync::Background(), *state,
                                               {{"_vantorel_native_model", std::string("b")}});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(RequestParams("session/set_model").size(), 1u);
    EXPECT_EQ(Encoded(RequestParams("session/set_model")[0]),
              R"({"modelId":"b","sessionId":"h-1"})");
  }
}

// Only a Gemini route's sessions take the Gemini selector.
TEST_F(GeminiSelectionTest, OtherRoutesRefuse) {
  // With no methods scripted the agent still opens a session as s-1, but it reports no Gemini
  // models and the route names another provider.
  const Route route = RouteOf(Spec(R"({"methods":{}})"), "opencode");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  ASSERT_TRUE((*sup)->Start(sync::Background(), route, {}, {}, {}).has_value());
  std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
  ASSERT_NE(state, nullptr);
  Status got = (*sup)->ApplyConfigSelections(sync::Background(), *state,
                                             {{"acp-gemini-session-model", "a"}});
  ASSERT_FALSE(got.has_value());
  // Naming the selector's id directly does not get past the provider check; the selection is
  // refused as unavailable, and no session/set_model is sent.
  EXPECT_EQ(got.error().Message(), "acp: Gemini model selection is unavailable");
  EXPECT_EQ(FailureStageOf(got.error()), "config_selection");
  EXPECT_TRUE(RequestParams("session/set_model").empty());
}

}  // namespace
}  // namespace darovidiz::acp
