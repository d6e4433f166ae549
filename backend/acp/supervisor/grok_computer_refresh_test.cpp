// The in-place Computer refresh of a retained Grok Build session against the scripted agent: a
// rotated capability is sent with the update request and the listing is asked again until the
// runtime's computer server shows the new marker; anything but a rotation is refused before a
// request, and an update that went out without proof leaves the session uncertain.
#include "acp/supervisor/grok_computer_refresh.h"

#include <gtest/gtest.h>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor_testing.h"
#include "internal/computerreadiness/computerreadiness.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// Markers are digests over these exact address strings, so a descriptor that names another address
// no longer matches what Marker and QuestionMarker compute.
const std::string kComputerBridge = "http://127.0.0.1:4100";
const std::string kQuestionBridge = "http://127.0.0.1:4200";

// Argument and variable order matters to the tests: the first seven arguments are the base command
// and the computer bridge, the last four belong to the question bridge, and the computer
// capability is env[0] with the question capability after it. Tests cut off or index these
// positions directly.
MCPServerStdio Daemon(const std::string& computer, const std::string& question,
                      const std::string& bridge = kComputerBridge) {
  return MCPServerStdio{
      "vantorel",
      "/usr/bin/env",
      {"mcp", "--session", "rt-1", "--computer-bridge", bridge, "--computer-host", "grok_build",
       "--question-bridge", kQuestionBridge, "--question-host", "grok_build"},
      {{"VANTOREL_COMPUTER_CAPABILITY", computer}, {"VANTOREL_QUESTION_CAPABILITY", question}},
      std::string(64, 'd')};
}

// Computes the expected digest from the label, address and capability without going through a
// descriptor, so it checks how GrokComputerMarker picks its inputs. It is bound to kComputerBridge
// and dereferences the result unchecked, so pass only a capability that BridgeDigest accepts.
std::string Marker(const std::string& capability) {
  return *computerreadiness::BridgeDigest(computerreadiness::kComputerLabel, kComputerBridge,
                                          capability);
}
std::string QuestionMarker(const std::string& capability) {
  return *computerreadiness::BridgeDigest(computerreadiness::kQuestionLabel, kQuestionBridge,
                                          capability);
}

// The daemon's server in a listing, with its observe tool at the markers.
std::string ServerEntry(const std::string& marker, const std::string& question,
                        const std::string& status = "ready") {
  // The unrelated tool comes first, so the observe tool has to be found by its name and not by its
  // position. The arguments are spliced into the JSON unescaped and must not contain quotes.
  return R"({"name":"vantorel","session":{"enabled":true,"status":")" + status +
         R"(","authRequired":false,"setupRequired":false,"tools":[
        {"name":"vantorel_get_timeline","enabled":true},
        {"name":"vantorel_computer_observe","enabled":true,"_meta":{
          "vantorelComputerBridgeReadiness":{"schemaVersion":1,"sha256":")" +
         marker + R"(","questionBridgeSha256":")" + question + R"("}}}]}})";
}

std::string Listing(const std::string& marker, const std::string& question,
                    const std::string& status = "ready") {
  // The first server has an empty session with no status or tools. A listing is still ready
  // despite it, because only the server with the requested name counts.
  return R"({"result":{"sessionMcpResolved":true,"servers":[{"name":"user-x","session":{}},)" +
         ServerEntry(marker, question, status) + "]}}";
}

TEST(GrokComputerRefresh, MarkersAndRotations) {
  const MCPServerStdio first = Daemon("cap-1", "q-1");
  EXPECT_EQ(GrokComputerMarker(first).value(), Marker("cap-1"));
  EXPECT_EQ(GrokQuestionMarker(first).value(), QuestionMarker("q-1"));
  MCPServerStdio no_question = first;
  // Keeping seven arguments ends the list after the value of "--computer-host". The question
  // capability is popped as well, since the empty marker is valid only when address and capability
  // are both absent.
  no_question.args.resize(7);
  no_question.env.pop_back();
  EXPECT_EQ(GrokQuestionMarker(no_question).value(), "");
  MCPServerStdio other_case = first;
  // Variable names are compared with their case, so this spelling counts as a missing capability
  // and yields no marker.
  other_case.env[0].name = "vantorel_computer_capability";
  EXPECT_FALSE(GrokComputerMarker(other_case).has_value());
  // Flag and capability are well formed here; the address outside the loopback range is what
  // leaves the descriptor without a marker.
  MCPServerStdio remote = Daemon("cap-1", "q-1", "http://10.0.0.1:4100");
  EXPECT_FALSE(GrokComputerMarker(remote).has_value());

  const MCPServerStdio user{"user-x", "/usr/bin/env", {"node", "x.mjs"}, {}, std::string(64, 'b')};
  // An unchanged list counts as a rotation too, because the comparison only rules out differences
  // outside the capability values. Not sending an update for identical descriptors is settled
  // elsewhere, as the end of the in-place test shows.
  const struct {
    const char* name;
    std::vector<MCPServerStdio> requested;
    bool rotation;
  } cases[] = {
      {"both capabilities rotated", {Daemon("cap-2", "q-2"), user}, true},
      {"nothing changed", {Daemon("cap-1", "q-1"), user}, true},
      {"a new bridge address", {Daemon("cap-2", "q-1", "http://127.0.0.1:4101"), user}, false},
      {"servers in another order", {user, Daemon("cap-2", "q-1")}, false},
      {"one more server", {Daemon("cap-2", "q-1"), user, user}, false},
      {"a question bridge the retained one lacked", {Daemon("cap-2", "q-1"), user}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MCPServerStdio> retained = {Daemon("cap-1", "q-1"), user};
    // The table holds only the requested side, so this case changes the retained one: seven
    // arguments against eleven is no rotation. The text must stay identical to the name in the
    // table, or the case would run against the ordinary retained list.
    if (std::string(c.name) == "a question bridge the retained one lacked") {
      retained[0] = no_question;
    }
    auto got = GrokComputerRotation(retained, c.requested);
    ASSERT_EQ(got.has_value(), c.rotation);
    if (got) {
      EXPECT_EQ(got->first, "vantorel");
      // The marker returned belongs to the requested descriptor, since that is the one the listing
      // has to show before the refresh counts as accepted.
      EXPECT_EQ(got->second, *GrokComputerMarker(c.requested[0]));
    }
  }
}

TEST(GrokComputerRefresh, WhenAListingIsReady) {
  const std::string m = Marker("cap-2"), q = QuestionMarker("q-2");
  EXPECT_TRUE(GrokComputerReady(Listing(m, q), "vantorel", m, q));
  // The first entries each change one thing in the listing accepted above. The duplicate cases
  // repeat an entry that would be ready alone, so they fail on the count: two matches are
  // ambiguous, and the first is not simply taken.
  const struct {
    const char* name;
    std::string raw;
  } not_ready[] = {
      {"the old marker", Listing(Marker("cap-1"), q)},
      {"the old question marker", Listing(m, QuestionMarker("q-1"))},
      {"starting", Listing(m, q, "starting")},
      {"an error", R"({"error":{"code":1},"result":{}})"},
      {"no result", R"({"result":null})"},
      {"the server twice",
       R"({"result":{"servers":[)" + ServerEntry(m, q) + "," + ServerEntry(m, q) + "]}}"},
      {"two observe tools",
       R"({"result":{"servers":[{"name":"vantorel","session":{"enabled":true,"status":"ready",
           "authRequired":false,"setupRequired":false,"tools":[
           {"name":"vantorel_computer_observe","enabled":true,"_meta":{"vantorelComputerBridgeReadiness":{"schemaVersion":1,"sha256":")" +
           m + R"(","questionBridgeSha256":")" + q + R"("}}},
           {"name":"vantorel_computer_observe","enabled":true,"_meta":{"vantorelComputerBridgeReadiness":{"schemaVersion":1,"sha256":")" +
           m + R"(","questionBridgeSha256":")" + q + R"("}}}]}}]}})"},
      {"empty", ""},
  };
  for (const auto& c : not_ready) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(GrokComputerReady(c.raw, "vantorel", m, q));
  }
}

// Of the reviewed releases only 1.0.62 and 1.0.70 refresh Computer descriptors in place; 1.0.52,
// though pinned, does not.
TEST(GrokComputerRefresh, TheReviewedRefreshReleases) {
  std::vector<std::string> refreshing;
  for (const GrokRelease& r : GrokReleases()) {
    if (r.computer_refresh) refreshing.emplace_back(r.version);
  }
  // The comparison includes the order of the release table, so moving the two rows fails here just
  // as adding or dropping a refreshing release does.
  EXPECT_EQ(refreshing, (std::vector<std::string>{"1.0.62", "1.0.70"}));
}

// Runs whole turns through a supervisor whose release table has one row, 9.9.9. Route and row
// carry the same version and the same runtime digest, so a refusal in these tests comes from the
// refresh rules and not from an unknown release.
class GrokRefreshTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    // Hashed at run time because the runtime binary differs between machines; a fixed digest would
    // match on one of them only.
    digest_ = HashFile(NodePath()).value();
  }
  // The reviewed Grok Build native route at a release of the supervisor's own table that pins
  // this test's runtime, with the listing results given in order.
  Route GrokRoute(const std::string& update, const std::vector<std::string>& listings) {
    // Joins the listings with commas in the order given: none gives an empty array, and three give
    // three successive answers to the list method.
    std::string results;
    for (const std::string& l : listings) results += (results.empty() ? "" : ",") + l;
    Route r = RouteOf(Spec(R"({"methods":{
        "initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},
        "session/new":{"echoReceipts":true},
        "_x.ai/session/update_mcp_servers":)" +
                           update + R"(,
        "_x.ai/mcp/list":{"results":[)" +
                           results + R"(]},
        "session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
                      "grok");
    return ReviewedGrokRoute(std::move(r), "9.9.9", digest_);
  }
  std::unique_ptr<Supervisor> New(bool refresh_release = true) {
    SupervisorOptions o;
    // The row is filled by position, with the refresh flag last. A field added to GrokRelease
    // before it would shift the values here.
    o.grok_releases =
        std::vector<GrokRelease>{{"9.9.9", "abcdef012345", kGrokSessionRulesTransport, true, false,
                                  false, digest_, false, refresh_release}};
    return std::move(Supervisor::New(o).value());
  }
  SubmitRequest Request(const Route& route, std::vector<MCPServerStdio> servers, bool retained) {
    SubmitRequest r;
    // The counter gives every request its own turn key, so submitting the same servers again is
    // still a new turn.
    r.turn_key = "turn-" + std::to_string(++turns_);
    r.route = route;
    r.runtime_scope = "grok-scope";
    // A retained turn names the session through both fields. Without them the request opens a new
    // session, which is how the tests obtain "s-1" first.
    if (retained) r.session_id = r.provider_session_handle = "s-1";
    r.prompt = "Fix the bug";
    const std::string text = "House rules.";
    // The digest is computed from the text beside it, so the two cannot drift apart when the rules
    // text is edited.
    r.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
    r.mcp_servers = std::move(servers);
    return r;
  }
  // Keeps the received order and drops the handshake and session creation, so a test can compare
  // the exact sequence of refresh calls and prompts.
  std::vector<std::string> Vendor() {
    std::vector<std::string> out;
    for (const std::string& m : ReceivedMethods()) {
      if (m.starts_with("_x.ai/") || m == "session/prompt") out.push_back(m);
    }
    return out;
  }
  std::string digest_;
  int turns_ = 0;
};

// Carries neither a computer bridge nor a capability, and the same object goes into both turns, so
// it never adds a difference of its own.
const MCPServerStdio kUser{"user-x", "/usr/bin/env", {"node", "x.mjs"}, {}, std::string(64, 'b')};

// The rotated capabilities reach the live session in place: one update, listings until the new
// marker shows, then the prompt, on the same session state with its new digest.
TEST_F(GrokRefreshTest, ARotationUpdatesTheSessionInPlace) {
  const std::string m = Marker("cap-2"), q = QuestionMarker("q-2");
  // The first listing has the old markers, the second the new ones while still starting, the third
  // is ready. The refresh must therefore ask exactly three times; stopping at the second would
  // accept a server that is not up.
  const Route route = GrokRoute(
      R"({"result":{"result":{"ok":true}}})",
      {Listing(Marker("cap-1"), QuestionMarker("q-1")), Listing(m, q, "starting"), Listing(m, q)});
  std::unique_ptr<Supervisor> sup = New();
  SubmitOutcome first =
      sup->Submit(sync::Background(), Request(route, {Daemon("cap-1", "q-1"), kUser}, false));
  ASSERT_FALSE(first.error) << first.error->Message();
  // Holding the pointer lets the test tell later whether the session was updated or replaced by a
  // new state object.
  const std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
  ASSERT_TRUE(state->grok_owned_native_created);
  // Copied by value, because the update changes this same state object and a reference would show
  // the new digest.
  const std::string old_digest = state->session.computer_supplied_digest;

  SubmitOutcome out =
      sup->Submit(sync::Background(), Request(route, {Daemon("cap-2", "q-2"), kUser}, true));
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(Vendor(), (std::vector<std::string>{
                          "session/prompt", "_x.ai/session/update_mcp_servers", "_x.ai/mcp/list",
                          "_x.ai/mcp/list", "_x.ai/mcp/list", "session/prompt"}));
  const canonical::Value update = RequestParams("_x.ai/session/update_mcp_servers").at(0);
  EXPECT_EQ(update.AsObject().Find("sessionId")->AsString(), "s-1");
  EXPECT_NE(canonical::Encode(update).value().find("cap-2"), std::string::npos);
  for (const canonical::Value& p : RequestParams("_x.ai/mcp/list")) {
    EXPECT_EQ(canonical::Encode(p).value(), R"({"cache":true,"sessionId":"s-1"})");
  }
  EXPECT_EQ(sup->LiveSession(route, "s-1"), state);
  EXPECT_NE(state->session.computer_supplied_digest, old_digest);
  EXPECT_FALSE(state->computer_supplied_uncertain.load());
  // The stored descriptors must move to the new values along with the digest. The next turn is
  // compared with them, and with "cap-1" left here the repeated request below would look like
  // another rotation.
  EXPECT_EQ(state->supplied_mcp_servers[0].env[0].value, "cap-2");
  // The same descriptors again: nothing more is sent before the prompt.
  ASSERT_FALSE(
      sup->Submit(sync::Background(), Request(route, {Daemon("cap-2", "q-2"), kUser}, true)).error);
  // The count covers the whole test: one update from the second turn and none from the third.
  EXPECT_EQ(RequestParams("_x.ai/session/update_mcp_servers").size(), 1u);
}

// Refused before any request, the session staying certain: a new bridge address, one more
// server, a release that does not refresh. An update answered with "true" as text went out:
// the session stays uncertain.
TEST_F(GrokRefreshTest, RefreshesThatAreRefused) {
  // The updates column also states the expected certainty: 0 means refused before sending, with
  // the session still certain, and 1 means the update left and the session became uncertain.
  const struct {
    const char* name;
    std::vector<MCPServerStdio> requested;
    bool refresh_release;
    std::string update;
    size_t updates;
  } cases[] = {
      {"a new bridge address",
       {Daemon("cap-2", "q-1", "http://127.0.0.1:4101"), kUser},
       true,
       R"({"result":{"result":{"ok":true}}})",
       0},
      {"one more server",
       {Daemon("cap-2", "q-1"), kUser,
        MCPServerStdio{"user-y", "/usr/bin/env", {}, {}, std::string(64, 'b')}},
       true,
       R"({"result":{"result":{"ok":true}}})",
       0},
      {"a release that does not refresh",
       {Daemon("cap-2", "q-1"), kUser},
       false,
       R"({"result":{"result":{"ok":true}}})",
       0},
      {"ok written as text",
       {Daemon("cap-2", "q-1"), kUser},
       true,
       R"({"result":{"result":{"ok":"true"}}})",
       1},
      {"a second member",
       {Daemon("cap-2", "q-1"), kUser},
       true,
       R"({"result":{"result":{"ok":true},"extra":1}})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted listing would show the rotated server as ready. For cases that keep the bridge
    // address, the refusal thus cannot come from a listing that failed to catch up.
    const Route route = GrokRoute(c.update, {Listing(Marker("cap-2"), QuestionMarker("q-1"))});
    // A new supervisor per case keeps an uncertain session from affecting the cases after it.
    std::unique_ptr<Supervisor> sup = New(c.refresh_release);
    ASSERT_FALSE(
        sup->Submit(sync::Background(), Request(route, {Daemon("cap-1", "q-1"), kUser}, false))
            .error);
    SubmitOutcome out = sup->Submit(sync::Background(), Request(route, c.requested, true));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errors::Is(*out.error, kErrGrokComputerAcceptanceUnavailable))
        << out.error->Message();
    EXPECT_EQ(FailureStageOf(*out.error), "retained_session_mcp");
    EXPECT_EQ(RequestParams("_x.ai/session/update_mcp_servers").size(), c.updates);
    // An update answer that is not accepted ends the refresh before any polling, so even the two
    // cases that sent an update never ask for a listing.
    EXPECT_TRUE(RequestParams("_x.ai/mcp/list").empty());
    // The one prompt is the first turn's; the refused turn must not reach the runtime with
    // descriptors it may not hold.
    EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
    const std::shared_ptr<SessionState> state = sup->LiveSession(route, "s-1");
    // Once the update is out, the runtime may or may not have applied the new servers, so neither
    // the old nor the new descriptors can be assumed.
    EXPECT_EQ(state->computer_supplied_uncertain.load(), c.updates == 1);
  }
}

}  // namespace
}  // namespace darovidiz::acp
