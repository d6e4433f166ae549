// The bridge over the real Core service on a fresh database (SQLite; PostgreSQL when a test
// database is configured): in process for the tables, and mounted in the desktop gateway, served
// by Run on a loopback port and driven by curl, for the page's own path through the filter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "core/fault.h"
#include "dashboardbridge/bridge.h"
#include "dashboardbridge/bridge_testing.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "platform/oracle/oracle.h"
#include "platform/sync/channel.h"
#include "service/service_fixture.h"

namespace darovidiz::dashboardbridge {
namespace {

using namespace testing;
namespace oracle = platform::oracle;
namespace sync = platform::sync;

// The fixture is parameterised by SQL dialect, so each TEST_P below runs once for every database
// that service::CoreDialects() yields. It puts its own Core over the store of the base fixture and
// a bridge over that Core. Tests reach the same state by two ways: through bridge_ as the page
// does, and through core() for what they set up directly.
class CoreBridgeTest : public service::CoreTest {
 protected:
  // Builds from the bottom up: the base's store, then the Core on it, then the bridge that points
  // at the Core. Each ASSERT ends SetUp early, and gtest then skips the test body, so a body can
  // rely on core_ and bridge_ being set.
  void SetUp() override {
    service::CoreTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function only. Without
    // this check the lines below would go on with a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Session ids as long as real ones (the fixture's own service draws short ones).
    service::Options core_options;
    // The Core gets the base fixture's clock, which a test can move on, while the bridge below
    // gets one fixed at kNow. Only a pointer is handed over, so the clock must live as long as the
    // Core.
    core_options.clock = &clock_source_;
    // Each draw gives a new, predictable id: the first is "session-id-1", 12 bytes long. The
    // length matters because the bridge refuses short session headers, as the 7-byte case in the
    // refusal table shows. The lambda captures the fixture, so the Core must not draw ids after
    // the fixture is gone.
    core_options.new_id = [this]() -> errors::Result<std::string> {
      return "session-id-" + std::to_string(++drawn_);
    };
    auto core = service::NewWithOptions(store_.get(), core_options);
    ASSERT_TRUE(core) << core.error().Message();
    // The optional lets SetUp build the Core late and TearDown end it early. It must not be
    // emplaced again during a test, because the bridge holds the address of the object inside it.
    core_.emplace(std::move(*core));
    Options options;
    options.clock = std::make_shared<platform::time::FixedClock>(kNow);
    // The bridge is bound to one workspace and one agent for its whole life. Requests do not
    // choose them: they can only echo the expected values, and a wrong echo is refused.
    auto made = New(&*core_, std::string(kWorkspace), std::string(kAgent), options);
    ASSERT_TRUE(made) << made.error().Message();
    bridge_ = *made;
  }
  // Takes things down in the reverse order of SetUp, since the bridge points at the Core and the
  // Core at the base's store. It also runs after a skipped or failed SetUp, where resetting an
  // empty pointer or optional does nothing.
  void TearDown() override {
    bridge_.reset();
    core_.reset();
    service::CoreTest::TearDown();
  }

  // Sends one request straight to the bridge, with no socket and no gateway in between. A body of
  // nullopt means that the request has none, and extra adds to the headers that every page request
  // carries, such as the session or the idempotency key.
  http::Response Do(std::string method, std::string target, std::optional<std::string> body,
                    std::vector<http::HeaderField> extra = {}) {
    http::Response w;
    bridge_->Serve(MakeRequest(std::move(method), std::move(target), PageHeaders(std::move(extra)),
                               std::move(body)),
                   w);
    return w;
  }
  // A command of the page: its session and key headers.
  http::Response Command(std::string target, std::string body, std::string session,
                         std::string key) {
    // Start, update and continue all need both headers. Tests that leave one out or spoil it call
    // Do directly.
    return Do(
        "POST", std::move(target), std::move(body),
        {{"X-Vantorel-Bridge-Session", std::move(session)}, {"Idempotency-Key", std::move(key)}});
  }
  // Creates a session and returns its id. The reply nests two members of the same name,
  // {"session":{"session":{"session_id":...}}}, hence the two lookups. EXPECT is used because
  // ASSERT cannot return from a function that has a result.
  std::string NewSession(std::string key) {
    // kEcho holds the members that repeat the expected workspace and agent, without braces. This
    // lets callers put more members after it, as in "{" + kEcho + ",\"title\":...}".
    http::Response w = Do("POST", "/v1/sessions", "{" + kEcho + "}", {{"Idempotency-Key", key}});
    EXPECT_EQ(w.status, 201) << w.body;
    const canonical::Object session(Body(w).Find("session")->AsObject());
    return Text(canonical::Object(session.Find("session")->AsObject()), "session_id");
  }
  // The number of stored idempotency records, as text. Comparing it before and after a group of
  // requests shows whether any of them left a record in the Core.
  std::string Receipts() { return QueryText("SELECT COUNT(*) FROM idempotency_records"); }
  // The identity for direct calls to the Core: the same workspace and agent as the bridge, so what
  // a test writes this way belongs to the page's own session and shows up in the bridge's answers.
  core::CommandMeta BridgeMeta(std::string session, std::string key) {
    core::CommandMeta meta;
    meta.workspace.workspace_id = std::string(kWorkspace);
    meta.actor.actor_id = std::string(kAgent);
    meta.actor.kind = "agent";
    meta.actor.agent_id = std::string(kAgent);
    meta.session_id = std::move(session);
    meta.idempotency_key = std::move(key);
    return meta;
  }

  // The accessor shares its name with the namespace core. Inside the tests core::CheckpointCommand
  // still means the namespace, because a name before :: is never looked up as a function, while
  // core() calls this.
  service::Service& core() { return *core_; }

  // Counts the ids drawn in one test. gtest builds a new fixture for each test, so numbering
  // starts again at 1.
  int drawn_ = 0;
  // Declared before bridge_, so that plain member destruction also ends the bridge first.
  std::optional<service::Service> core_;
  std::shared_ptr<http::Handler> bridge_;
};

// Runs a script and returns what it printed, as an independent source for expected hashes. Should
// the run fail, the test is marked as failed and the caller gets an empty string.
std::string Python(std::string_view script, std::vector<std::string> args = {}) {
  auto out = oracle::RunPython(script, args);
  EXPECT_TRUE(out);
  // print ends its output with a line feed, which has to go before the text can equal an id.
  std::string s = out.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One long story over three sessions, where the steps depend on their order: the goals, versions
// and bindings made early are used further down. Inserting a successful update anywhere shifts the
// version arithmetic of the steps after it.
TEST_P(CoreBridgeTest, SessionsGoalsUpdatesContinueAndCheckpoints) {
  // Session creation replays under the same key and draws a new session under another.
  const std::string s1 = NewSession("create-key-1");
  // A replay has to return the stored answer. If the command ran again, the id would differ, since
  // the id source never gives the same one twice.
  EXPECT_EQ(NewSession("create-key-1"), s1);
  const std::string s2 = NewSession("create-key-2");
  EXPECT_NE(s2, s1);
  const std::vector<http::HeaderField> h1 = {{"X-Vantorel-Bridge-Session", s1}};

  // Listing goals needs no session header. Without one, and with a session that has no goal yet,
  // the answer is an empty list and not an error.
  EXPECT_EQ(Line(Do("GET", "/v1/goals", std::nullopt)),
            R"(200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"ws-1"})");
  EXPECT_EQ(Line(Do("GET", "/v1/goals", std::nullopt, h1)),
            R"(200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"ws-1"})");
  // A session without a root goal is treated differently by two routes: the binding is not found,
  // while the checkpoint metadata answers 200 with the state "unbound" and a null goal.
  http::Response unbound = Do("GET", "/v1/sessions/current/binding", std::nullopt, h1);
  EXPECT_EQ(unbound.status, 404) << unbound.body;
  EXPECT_EQ(Text(Body(unbound), "code"), "not_found");
  EXPECT_EQ(Line(Do("GET", "/v1/sessions/current/checkpoints", std::nullopt, h1)),
            R"(200 {"checkpoints":[],"goal":null,"sessionId":")" + s1 +
                R"(","state":"unbound","timelineLimit":100})");
  // This id is well formed but names no session, so it passes the header check and is refused with
  // 409. A malformed header gets kInvalid instead, as the refusal table shows.
  EXPECT_EQ(Do("GET", "/v1/sessions/current/checkpoints", std::nullopt,
               {{"X-Vantorel-Bridge-Session", "no-such-session"}})
                .status,
            409);

  // Start a goal; the same session and key replay it, another session starts another goal.
  const std::string start = "{" + kEcho +
                            R"(,"title":"Ship\tit","description":"All of it",)"
                            R"("criteria":["tests pass","docs written"],)"
                            R"("constraints":["only docs"],"tags":["t1"]})";
  http::Response started = Command("/v1/commands/start_goal", start, s1, "start-key-1");
  ASSERT_EQ(started.status, 201) << started.body;
  const canonical::Object summary(Body(started).Find("result")->AsObject());
  const std::string g1 = Text(summary, "goal_id");
  // The whole body is compared, so this pins the sorted member order, the closing line feed and
  // the tab that stays escaped as \t. The summary carries no constraints, which is why they are
  // looked up through the goal listing below.
  EXPECT_EQ(started.body,
            R"({"operation":"start_goal","result":{"criteria":["tests pass","docs written"],)"
            R"("description":"All of it","goal_id":")" +
                g1 +
                R"(","status":"active","tags":["t1"],"title":"Ship\tit"}})"
                "\n");
  // A replay gives back the same bytes, not just the same goal id.
  EXPECT_EQ(Command("/v1/commands/start_goal", start, s1, "start-key-1").body, started.body);
  http::Response other = Command("/v1/commands/start_goal", start, s2, "start-key-1");
  ASSERT_EQ(other.status, 201) << other.body;
  const std::string g2 = Text(canonical::Object(Body(other).Find("result")->AsObject()), "goal_id");
  // The session is part of the derivation, which is why one page key gives two goals. The bridge's
  // key is "browser-bridge-" plus the SHA-256 of start_goal, the session and the page's key, each
  // closed by a zero byte. The goal id is then the first 32 hex digits of the SHA-256 of that key
  // followed by a zero byte and "goal".
  EXPECT_NE(g2, g1);
  // The goal id is the facade's derivation from the bridge's key (checked with hashlib).
  EXPECT_EQ(g1, Python(R"(
import hashlib, sys
s, k = sys.argv[1], sys.argv[2]
key = "browser-bridge-" + hashlib.sha256(b"start_goal\0" + s.encode() + b"\0" + k.encode() + b"\0").hexdigest()
print(hashlib.sha256(key.encode() + b"\0goal").hexdigest()[:32])
)",
                       {s1, "start-key-1"}));

  // Both goals carry the one constraint id of the text.
  const std::string constraint_id = Python(R"(
import hashlib
print("browser-constraint-" + hashlib.sha256(b"only docs\0").hexdigest())
)");
  http::Response goals = Do("GET", "/v1/goals", std::nullopt, h1);
  ASSERT_EQ(goals.status, 200) << goals.body;
  const canonical::Object listing = Body(goals);
  const canonical::ArrayView items = listing.Find("items")->AsArray();
  // Two goals exist by now, but the listing for s1 holds just its own.
  ASSERT_EQ(items.size(), 1u);
  const canonical::Object view(items[0].AsObject());
  EXPECT_EQ(Text(view, "goal_id"), g1);
  // Pins the number of members in a listed goal. A field added to the view must be counted here,
  // and the same holds for the 17 members of the full root goal below.
  EXPECT_EQ(view.size(), 12u);
  EXPECT_EQ(
      Text(canonical::Object(view.Find("constraints")->AsArray()[0].AsObject()), "constraint_id"),
      constraint_id);
  // The second goal came from another session and has another goal id, yet it carries this same
  // constraint id: the hash covers only the constraint's text and a zero byte.
  EXPECT_NE(Do("GET", "/v1/goals", std::nullopt, {{"X-Vantorel-Bridge-Session", s2}})
                .body.find(constraint_id),
            std::string::npos);
  const canonical::ArrayView criteria = view.Find("criteria")->AsArray();
  ASSERT_EQ(criteria.size(), 2u);
  const std::string kept_id = Text(canonical::Object(criteria[0].AsObject()), "criterion_id");
  // Both versions are the base for the updates that follow. Each accepted update raises both by
  // one, so the later steps expect these values plus 1, 2 and 3.
  const int64_t goal_version = view.Find("goal_version")->AsInt().Int64().first;
  const int64_t stream_version = view.Find("stream_version")->AsInt().Int64().first;

  // The binding shows the full root goal and revision 0.
  http::Response binding = Do("GET", "/v1/sessions/current/binding", std::nullopt, h1);
  ASSERT_EQ(binding.status, 200) << binding.body;
  const canonical::Object b(Body(binding).Find("binding")->AsObject());
  EXPECT_EQ(canonical::Object(b.Find("root")->AsObject()).size(), 17u);
  EXPECT_EQ(canonical::Object(b.Find("session")->AsObject())
                .Find("rsi_policy_revision")
                ->AsInt()
                .Int64()
                .first,
            0);
  EXPECT_EQ(Text(canonical::Object(b.Find("root")->AsObject()), "goal_id"), g1);

  // Criterion merge: the named one kept, an unknown id replaced by a new pending one, the
  // unnamed one dropped.
  const std::string update_key = "update-key-1";
  const std::string update =
      "{" + kEcho + R"(,"goal_id":")" + g1 + R"(","criteria":[{"criterion_id":")" + kept_id +
      R"(","description":"tests pass twice"},{"criterion_id":"no-such","description":"new one"}],)" +
      R"("expected_goal_version":)" + std::to_string(goal_version) +
      R"(,"expected_stream_version":)" + std::to_string(stream_version) + "}";
  http::Response updated = Command("/v1/commands/update_goal", update, s1, update_key);
  ASSERT_EQ(updated.status, 200) << updated.body;
  const canonical::Object result(Body(updated).Find("result")->AsObject());
  const canonical::ArrayView merged = result.Find("criteria")->AsArray();
  // Two criteria went in and two come out, but they are not the same two: "docs written" was not
  // named in the update and is gone, and "new one" has taken its place.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(Text(canonical::Object(merged[0].AsObject()), "criterion_id"), kept_id);
  EXPECT_EQ(Text(canonical::Object(merged[0].AsObject()), "description"), "tests pass twice");
  // The new id is the first 32 hex digits of a SHA-256 over the key, "criterion:1" and the
  // description, with zero bytes between them. The 1 is the entry's place in the request, counted
  // from 0. The key is the page's own, unlike the goal id above, which is built from the hashed
  // bridge key. The unknown id "no-such" plays no part.
  EXPECT_EQ(Text(canonical::Object(merged[1].AsObject()), "criterion_id"), Python(R"(
import hashlib, sys
print(hashlib.sha256(sys.argv[1].encode() + b"\0criterion:1\0new one").hexdigest()[:32])
)",
                                                                                  {update_key}));
  EXPECT_EQ(Text(canonical::Object(merged[1].AsObject()), "status"), "pending");
  EXPECT_EQ(Text(Body(updated), "operation"), "update_goal");

  // The versions read before the update are stale now.
  http::Response stale =
      Command("/v1/commands/update_goal",
              "{" + kEcho + R"(,"goal_id":")" + g1 + R"(","title":"New",)" +
                  R"("expected_goal_version":)" + std::to_string(goal_version) +
                  R"(,"expected_stream_version":)" + std::to_string(stream_version) + "}",
              s1, "update-key-2");
  // The request still names the versions from before the criterion update, so it conflicts. It
  // changes nothing, and the next update therefore expects the first versions plus 1, not plus 2.
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Text(Body(stale), "code"), "version_conflict");

  // Tags cleared by an empty list.
  http::Response cleared =
      Command("/v1/commands/update_goal",
              "{" + kEcho + R"(,"goal_id":")" + g1 + R"(","tags":[],)" +
                  R"("expected_goal_version":)" + std::to_string(goal_version + 1) +
                  R"(,"expected_stream_version":)" + std::to_string(stream_version + 1) + "}",
              s1, "update-key-3");
  // An empty list is a real value here and clears the tags. Criteria behave differently: an update
  // with an empty criteria list is refused in the table below.
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(
      canonical::Object(Body(cleared).Find("result")->AsObject()).Find("tags")->AsArray().empty());

  // Tags of any content pass the bridge (only the Core's rules apply); an empty constraint list
  // clears the constraints.
  http::Response tagged =
      Command("/v1/commands/update_goal",
              "{" + kEcho + R"(,"goal_id":")" + g1 + R"(","tags":["line\nfeed"],)" +
                  R"("expected_goal_version":)" + std::to_string(goal_version + 2) +
                  R"(,"expected_stream_version":)" + std::to_string(stream_version + 2) + "}",
              s1, "update-key-4");
  // Starting a goal with a line feed in a tag is refused by the bridge, as the table below shows,
  // but an update lets it through. The two commands do not share one rule for tags.
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  EXPECT_EQ(canonical::Object(Body(tagged).Find("result")->AsObject())
                .Find("tags")
                ->AsArray()[0]
                .AsString(),
            "line\nfeed");
  http::Response unconstrained =
      Command("/v1/commands/update_goal",
              "{" + kEcho + R"(,"goal_id":")" + g1 + R"(","constraints":[],)" +
                  R"("expected_goal_version":)" + std::to_string(goal_version + 3) +
                  R"(,"expected_stream_version":)" + std::to_string(stream_version + 3) + "}",
              s1, "update-key-5");
  ASSERT_EQ(unconstrained.status, 200) << unconstrained.body;
  // The listing is read again to see the effect, because it is where a goal's constraints are
  // shown.
  http::Response after = Do("GET", "/v1/goals", std::nullopt, h1);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(canonical::Object(Body(after).Find("items")->AsArray()[0].AsObject())
                  .Find("constraints")
                  ->AsArray()
                  .empty())
      << after.body;

  // Continue the bound root; a goal that is not the root, or an unbound session, is refused.
  http::Response continued = Command(
      "/v1/commands/continue", "{" + kEcho + R"(,"goal_id":")" + g1 + "\"}", s1, "continue-key-1");
  ASSERT_EQ(continued.status, 200) << continued.body;
  EXPECT_EQ(Text(Body(continued), "operation"), "continue");
  EXPECT_TRUE(canonical::Object(Body(continued).Find("result")->AsObject()).Contains("goal"));
  // The goal g2 exists, but it is the root of s2 and not of s1. The answer is the plain invalid
  // request, which does not tell the page whether such a goal exists.
  EXPECT_EQ(Line(Command("/v1/commands/continue", "{" + kEcho + R"(,"goal_id":")" + g2 + "\"}", s1,
                         "continue-key-2")),
            kInvalid);
  // A subgoal of the bound root cannot be continued from the dashboard.
  {
    // The goal is listed again because the Core checks the expected stream version when a subgoal
    // is added, and the updates above have moved it on.
    http::Response listed = Do("GET", "/v1/goals", std::nullopt, h1);
    const canonical::Object root(Body(listed).Find("items")->AsArray()[0].AsObject());
    core::CreateGoalCommand sub;
    sub.goal_id = "subgoal-1";
    sub.parent_goal_id = g1;
    sub.title = "Sub";
    sub.description = "A part";
    sub.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "sub-c1";
    c.description = "done";
    c.updated_at = kNow;
    sub.criteria = {c};
    sub.expected_stream_version = root.Find("stream_version")->AsInt().Int64().first;
    // The subgoal is made in the Core directly, under the bridge's identity and in session s1. It
    // therefore belongs to the same session and the same goal tree, and its not being the root is
    // what is left to explain the refusal.
    auto made_sub = core().CreateGoal(core::CallContext{}, BridgeMeta(s1, "subgoal-key-1"), sub);
    ASSERT_TRUE(made_sub) << FaultText(made_sub);
    EXPECT_EQ(Line(Command("/v1/commands/continue", "{" + kEcho + R"(,"goal_id":"subgoal-1"})", s1,
                           "continue-key-4")),
              kInvalid);
  }
  const std::string s3 = NewSession("create-key-3");
  http::Response unbound_continue = Command(
      "/v1/commands/continue", "{" + kEcho + R"(,"goal_id":")" + g1 + "\"}", s3, "continue-key-3");
  // With no goal bound there is nothing to compare the id with, and the answer is 404. In a bound
  // session a wrong id gives kInvalid.
  EXPECT_EQ(unbound_continue.status, 404) << unbound_continue.body;

  // A checkpoint of the root shows in the metadata, its creation text unchanged.
  http::Response before = Do("GET", "/v1/goals", std::nullopt, h1);
  // The versions are read afresh and not counted on from the start, since the continue and the
  // subgoal came after the last update whose effect on them is known here.
  const canonical::Object now(Body(before).Find("items")->AsArray()[0].AsObject());
  core::CheckpointCommand cp;
  cp.goal_id = g1;
  cp.progress = {0.5, "half way", {}};
  cp.working_state.focus = "ship";
  cp.expected_goal_version = now.Find("goal_version")->AsInt().Int64().first;
  cp.expected_stream_version = now.Find("stream_version")->AsInt().Int64().first;
  // A checkpoint goes in through the Core and is then read through the bridge, so its id and hash
  // can be compared with what the Core itself returned.
  auto made = core().Checkpoint(core::CallContext{}, BridgeMeta(s1, "checkpoint-key-1"), cp);
  ASSERT_TRUE(made) << FaultText(made);
  http::Response meta = Do("GET", "/v1/sessions/current/checkpoints", std::nullopt, h1);
  ASSERT_EQ(meta.status, 200) << meta.body;
  const canonical::Object m = Body(meta);
  EXPECT_EQ(Text(m, "state"), "bound");
  const canonical::ArrayView listed = m.Find("checkpoints")->AsArray();
  ASSERT_EQ(listed.size(), 1u);
  const canonical::Object entry(listed[0].AsObject());
  EXPECT_EQ(Text(entry, "checkpointId"), made->value.checkpoint.checkpoint_id);
  EXPECT_EQ(Text(entry, "stateHash"), made->value.checkpoint.state_hash);
  // The text keeps six fractional digits: 250 microseconds are written as .000250. Cutting the
  // time to milliseconds on the way would turn this into .000 and fail here.
  EXPECT_EQ(Text(entry, "createdAt"), "2024-05-01T10:00:00.000250Z");

  // Memory, children and one session.
  EXPECT_EQ(Line(Do("GET", "/v1/sessions/current/memory", std::nullopt, h1)),
            R"(200 {"agent_id":"dashboard-browser","items":[],"kind":null,"root_goal_id":")" + g1 +
                R"(","root_goal_title":"Ship\tit","session_id":")" + s1 +
                R"(","truncated":false,"workspace_id":"ws-1"})");
  EXPECT_EQ(Line(Do("GET", "/v1/sessions/current/children", std::nullopt, h1)),
            R"(200 {"agent_id":"dashboard-browser","items":[],"session_id":")" + s1 +
                R"(","workspace_id":"ws-1"})");
  http::Response one = Do("GET", "/v1/sessions/" + s1, std::nullopt);
  ASSERT_EQ(one.status, 200) << one.body;
  const canonical::Object session(Body(one).Find("session")->AsObject());
  EXPECT_EQ(Text(session, "root_goal_id"), g1);
  EXPECT_TRUE(session.Contains("rsi_policy"));
  // No session header is sent, and the bare path answers not found, although longer paths such as
  // /v1/sessions/current/binding are routes.
  EXPECT_EQ(Line(Do("GET", "/v1/sessions/current", std::nullopt)), kNotFound);
  // An encoded slash keeps the id in one segment of the target, but the decoded path has one
  // segment more. The path is set by hand because this request does not pass through a server, and
  // the bridge must not take abcd/efghij as a session id.
  http::Request slashed = MakeRequest("GET", "/v1/sessions/abcd%2Fefghij", PageHeaders());
  slashed.path = "/v1/sessions/abcd/efghij";  // as the server decodes it
  http::Response w;
  bridge_->Serve(slashed, w);
  EXPECT_EQ(Line(w), kNotFound);
}

// A table of single requests, most of them refused, each checked against its full status and body.
// The count of idempotency records has to stay the same over the whole table, so a refusal that
// first reached a write in the Core would be noticed even if its answer were right.
TEST_P(CoreBridgeTest, RefusalsLeaveTheCoreUnchanged) {
  const std::string s1 = NewSession("create-key-1");
  // Taken after the session is made, because that command leaves a record of its own.
  const std::string receipts = Receipts();
  // The members of a JSON array without its brackets: "c0" to "c100", with a comma before each but
  // the first. That makes 101 criteria, one more than a start accepts.
  const std::string many = [] {
    std::string out;
    for (int i = 0; i < 101; ++i) out += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return out;
  }();
  // name appears only in failure messages. An empty body means that none is sent, and want is the
  // status and the body in one line.
  struct Case {
    std::string name;
    std::string method, target, body;
    std::vector<http::HeaderField> headers;
    std::string want;
  };
  const http::HeaderField sess{"X-Vantorel-Bridge-Session", s1};
  const http::HeaderField key{"Idempotency-Key", "refusal-key-1"};
  // A valid start. The rows that use it spoil or leave out a header, so the header is the one
  // reason left for the refusal.
  const std::string start = "{" + kEcho + R"(,"title":"T","description":"D","criteria":["c"]})";
  // Limits are tested just past their edge: keys of 7 and 129 bytes, session headers of 7 and 161,
  // 101 criteria, a criterion of 2001 bytes. The version 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer holds. Some goals rows are accepted on purpose: goals reads
  // limit=7abc as 7, whereas the memory route refuses limit=5x.
  const std::vector<Case> cases = {
      {"session: no body", "POST", "/v1/sessions", "", {key}, kInvalid},
      {"session: no echo", "POST", "/v1/sessions", "{}", {key}, kInvalid},
      {"session: null", "POST", "/v1/sessions", "null", {key}, kInvalid},
      {"session: wrong workspace",
       "POST",
       "/v1/sessions",
       R"({"expected_workspace_id":"ws-2","expected_agent_id":"dashboard-browser"})",
       {key},
       kInvalid},
      {"session: unknown key",
       "POST",
       "/v1/sessions",
       "{" + kEcho + R"(,"extra":1})",
       {key},
       kInvalid},
      {"session: member name in other case",
       "POST",
       "/v1/sessions",
       R"({"Expected_Workspace_Id":"ws-1","expected_agent_id":"dashboard-browser"})",
       {key},
       kInvalid},
      {"session: repeated member",
       "POST",
       "/v1/sessions",
       "{" + kEcho + R"(,"expected_agent_id":"dashboard-browser"})",
       {key},
       kInvalid},
      {"session: trailing value", "POST", "/v1/sessions", "{" + kEcho + "} {}", {key}, kInvalid},
      {"session: key of 7 bytes",
       "POST",
       "/v1/sessions",
       "{" + kEcho + "}",
       {{"Idempotency-Key", "1234567"}},
       kInvalid},
      {"session: key of 129 bytes",
       "POST",
       "/v1/sessions",
       "{" + kEcho + "}",
       {{"Idempotency-Key", std::string(129, 'k')}},
       kInvalid},
      {"session: GET", "GET", "/v1/sessions", "", {key}, kNotFound},
      {"start: GET", "GET", "/v1/commands/start_goal", "", {sess, key}, kNotFound},
      {"update: GET", "GET", "/v1/commands/update_goal", "", {sess, key}, kNotFound},
      {"continue: GET", "GET", "/v1/commands/continue", "", {sess, key}, kNotFound},
      {"start: no criteria",
       "POST",
       "/v1/commands/start_goal",
       "{" + kEcho + R"(,"title":"T","description":"D","criteria":[]})",
       {sess, key},
       kInvalid},
      {"start: 101 criteria",
       "POST",
       "/v1/commands/start_goal",
       "{" + kEcho + R"(,"title":"T","description":"D","criteria":[)" + many + "]}",
       {sess, key},
       kInvalid},
      {"start: title with a trailing space",
       "POST",
       "/v1/commands/start_goal",
       "{" + kEcho + R"(,"title":"T ","description":"D","criteria":["c"]})",
       {sess, key},
       kInvalid},
      {"start: description with a line feed",
       "POST",
       "/v1/commands/start_goal",
       "{" + kEcho + R"(,"title":"T","description":"D\nE","criteria":["c"]})",
       {sess, key},
       kInvalid},
      {"start: a criterion text of 2001 bytes",
       "POST",
       "/v1/commands/start_goal",
       "{" + kEcho + R"(,"title":"T","description":"D","criteria":[")" + std::string(2001, 'c') +
           "\"]}",
       {sess, key},
       kInvalid},
      {"start: a tag with a line feed",
       "POST",
       "/v1/commands/start_goal",
       "{" + kEcho + R"(,"title":"T","description":"D","criteria":["c"],"tags":["a\nb"]})",
       {sess, key},
       kInvalid},
      {"start: session header of 7 bytes",
       "POST",
       "/v1/commands/start_goal",
       start,
       {{"X-Vantorel-Bridge-Session", "1234567"}, key},
       kInvalid},
      {"start: session header of 161 bytes",
       "POST",
       "/v1/commands/start_goal",
       start,
       {{"X-Vantorel-Bridge-Session", std::string(161, 's')}, key},
       kInvalid},
      {"start: session header with a slash",
       "POST",
       "/v1/commands/start_goal",
       start,
       {{"X-Vantorel-Bridge-Session", "session/0001"}, key},
       kInvalid},
      {"start: no key", "POST", "/v1/commands/start_goal", start, {sess}, kInvalid},
      {"update: only a version",
       "POST",
       "/v1/commands/update_goal",
       "{" + kEcho + R"(,"goal_id":"g-1","expected_goal_version":1})",
       {sess, key},
       kInvalid},
      {"update: empty criteria",
       "POST",
       "/v1/commands/update_goal",
       "{" + kEcho + R"(,"goal_id":"g-1","criteria":[]})",
       {sess, key},
       kInvalid},
      {"update: a version beyond 64 bits",
       "POST",
       "/v1/commands/update_goal",
       "{" + kEcho + R"(,"goal_id":"g-1","title":"T","expected_goal_version":9223372036854775808})",
       {sess, key},
       kInvalid},
      {"continue: bad goal id",
       "POST",
       "/v1/commands/continue",
       "{" + kEcho + R"(,"goal_id":"a/b"})",
       {sess, key},
       kInvalid},
      {"goals: limit 0 without a session", "GET", "/v1/goals?limit=0", "", {}, kInvalid},
      {"goals: limit 501", "GET", "/v1/goals?limit=501", "", {sess}, kInvalid},
      {"goals: limit not a number", "GET", "/v1/goals?limit=x", "", {sess}, kInvalid},
      {"goals: empty limit",
       "GET",
       "/v1/goals?limit=",
       "",
       {},
       R"(200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"ws-1"})"},
      {"goals: leading blank and trailing text",
       "GET",
       "/v1/goals?limit=%207abc",
       "",
       {},
       R"(200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"ws-1"})"},
      // The limit is read from the value's start: a sign is allowed, what follows the digits is
      // not looked at.
      {"goals: a sign",
       "GET",
       "/v1/goals?limit=%2B7",
       "",
       {},
       R"(200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"ws-1"})"},
      {"goals: trailing text",
       "GET",
       "/v1/goals?limit=7abc",
       "",
       {},
       R"(200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"ws-1"})"},
      {"goals: a negative limit", "GET", "/v1/goals?limit=-7", "", {}, kInvalid},
      {"goals: a sign alone", "GET", "/v1/goals?limit=%2B", "", {}, kInvalid},
      {"goals: a bad session header",
       "GET",
       "/v1/goals",
       "",
       {{"X-Vantorel-Bridge-Session", " session-1"}},
       kInvalid},
      {"memory: repeated limit",
       "GET",
       "/v1/sessions/current/memory?limit=1&limit=2",
       "",
       {sess},
       kInvalid},
      {"memory: empty kind", "GET", "/v1/sessions/current/memory?kind=", "", {sess}, kInvalid},
      {"memory: other kind", "GET", "/v1/sessions/current/memory?kind=dream", "", {sess}, kInvalid},
      {"memory: a cursor", "GET", "/v1/sessions/current/memory?cursor=x", "", {sess}, kInvalid},
      {"memory: limit 201", "GET", "/v1/sessions/current/memory?limit=201", "", {sess}, kInvalid},
      {"memory: limit with text",
       "GET",
       "/v1/sessions/current/memory?limit=5x",
       "",
       {sess},
       kInvalid},
      {"binding: no session", "GET", "/v1/sessions/current/binding", "", {}, kInvalid},
      {"children: no session", "GET", "/v1/sessions/current/children", "", {}, kInvalid},
  };
  for (const Case& c : cases) {
    std::optional<std::string> body;
    // The net effect is that a body is sent exactly where the table gives one. "session: no body"
    // is thus a POST without a body, not one with an empty text.
    if (!c.body.empty() || c.method == "POST") body = c.body;
    if (c.body.empty() && c.method == "POST") body = std::nullopt;
    EXPECT_EQ(Line(Do(c.method, c.target, body, c.headers)), c.want) << c.name;
  }
  // One comparison for the whole table. If it fails, the names printed above do not tell which row
  // left the record.
  EXPECT_EQ(Receipts(), receipts);

  // An update whose criterion edit is invalid still reads the goal first: a missing goal is
  // the Core's fault for that read.
  http::Response missing =
      Command("/v1/commands/update_goal",
              "{" + kEcho + R"(,"goal_id":"no-such-goal","criteria":[{"description":"bad\n"}]})",
              s1, "update-key-9");
  // The description "bad\n" would be refused as invalid on its own, so a 404 shows that the goal
  // was read before the criteria were checked. Checking the criteria first would change this
  // answer to kInvalid.
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(Receipts(), receipts);

  // The largest accepted start: 100 criteria of 2000 bytes, a tab inside the title.
  std::string hundred;
  // Each text starts with a number from 1000 to 1099, which makes it unique, and 4 digits plus
  // 1996 letters give exactly 2000 bytes. Together with the 101 criteria and the 2001 bytes
  // refused above, this fixes both limits from either side.
  for (int i = 0; i < 100; ++i) {
    hundred += (i ? ",\"" : "\"") + std::to_string(1000 + i) + std::string(1996, 'c') + "\"";
  }
  http::Response big =
      Command("/v1/commands/start_goal",
              "{" + kEcho + R"(,"title":"A\tB","description":"D","criteria":[)" + hundred + "]}",
              s1, "start-key-big");
  // Only the first 300 bytes are printed on failure, since the reply may repeat some 200,000 bytes
  // of criteria.
  EXPECT_EQ(big.status, 201) << big.body.substr(0, 300);
}

// A root stream of over two thousand timeline items (a thousand and one checkpoints, each a
// second after the one before, with their events): the checkpoint metadata is read once and lists
// the checkpoints among the stream's latest hundred items, oldest first; it is never refused for
// the stream's length.
TEST_P(CoreBridgeTest, ALongStreamsCheckpointsAreReadOnce) {
  const std::string s1 = NewSession("create-key-long");
  const std::vector<http::HeaderField> h1 = {{"X-Vantorel-Bridge-Session", s1}};
  http::Response started =
      Command("/v1/commands/start_goal",
              "{" + kEcho + R"(,"title":"Long","description":"A long stream","criteria":["done"]})",
              s1, "start-key-long");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string g1 =
      Text(canonical::Object(Body(started).Find("result")->AsObject()), "goal_id");
  http::Response listed = Do("GET", "/v1/goals", std::nullopt, h1);
  const canonical::Object goal(Body(listed).Find("items")->AsArray()[0].AsObject());
  // The loop below carries both versions from one checkpoint to the next, so the goal is listed
  // only once and not a thousand times.
  int64_t goal_version = goal.Find("goal_version")->AsInt().Int64().first;
  int64_t stream_version = goal.Find("stream_version")->AsInt().Int64().first;
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    // Moving the clock on gives each checkpoint a later creation time than the one before, so the
    // order of ids is also the order in time.
    clock_.seconds += 1;
    core::CheckpointCommand cp;
    cp.goal_id = g1;
    cp.progress = {0.5, "step " + std::to_string(i), {}};
    cp.working_state.focus = "ship";
    cp.expected_goal_version = goal_version;
    cp.expected_stream_version = stream_version;
    // The number in the key makes each call a new command. With a repeated key the Core would see
    // a replay and the stream would not grow as planned.
    auto made =
        core().Checkpoint(core::CallContext{}, BridgeMeta(s1, "long-cp-" + std::to_string(i)), cp);
    // It stops at the first failure, because the next round needs the versions from this answer.
    ASSERT_TRUE(made) << i << " " << FaultText(made);
    ids.push_back(made->value.checkpoint.checkpoint_id);
    goal_version = made->value.checkpoint.goal_version;
    stream_version = made->value.checkpoint.stream_version;
  }
  core::HistoryQuery all;
  all.goal_id = g1;
  all.limit = 2000;
  // The idempotency key is left empty because this is a read. The call proves the premise of the
  // test: 1001 checkpoints with one event each are 2002 items, more than the 2000 asked for.
  auto timeline = core().Timeline(core::CallContext{}, BridgeMeta(s1, ""), all);
  ASSERT_TRUE(timeline) << timeline.error().Message();
  ASSERT_EQ(timeline->size(), 2000u);  // the most the Core answers: the stream holds more
  // Counted in the table itself, since the capped timeline cannot show that all 1001 were stored.
  EXPECT_EQ(QueryText("SELECT COUNT(*) FROM checkpoints"), "1001");

  // The latest hundred items are the last fifty checkpoints with their events.
  http::Response meta = Do("GET", "/v1/sessions/current/checkpoints", std::nullopt, h1);
  ASSERT_EQ(meta.status, 200) << meta.body.substr(0, 300);
  const canonical::Object m = Body(meta);
  EXPECT_EQ(Text(m, "state"), "bound");
  std::vector<std::string> shown;
  for (const canonical::Value& e : m.Find("checkpoints")->AsArray()) {
    shown.push_back(Text(canonical::Object(e.AsObject()), "checkpointId"));
  }
  // A hundred items at two for each checkpoint are 50 checkpoints, here those at positions 951 to
  // 1000 of ids. Comparing whole vectors checks the oldest-first order as well as the choice.
  EXPECT_EQ(shown, std::vector<std::string>(ids.end() - 50, ids.end()));
}

// The label function names each run after its dialect, so a failure shows which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Dialects, CoreBridgeTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

// Turns the text that the gateway writes to a stream into messages that another thread can wait
// for. Every flush sends what was written since the last one, so a line becomes visible to the
// test once its writer flushes it.
class LineBuf : public std::stringbuf {
 public:
  // sync before :: means the namespace, although the class has a method of that name.
  sync::Channel<std::string> lines{4};

 protected:
  // The stream calls this on a flush, on the thread that writes.
  int sync() override {
    (void)lines.Send(str());
    // Empties the buffer, or the next message would begin with this one again.
    str("");
    // Zero reports success. With -1 the stream would set its bad bit and drop later output.
    return 0;
  }
};

// The one token shared by the gateway under test and its clients: Served passes it to the gateway,
// the curl script puts it in place of TOKEN in headers, and the browser peer gets it as an
// argument.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// Each request: method, path, headers (PORT and TOKEN filled in), and a body (or a body of
// "repeat" copies of a text appended to "body"); prints "STATUS FIRST-BODY-LINE" per request.
const char* kCurl = R"(
import json, subprocess, sys, tempfile, os
port, token, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
for c in cases:
    args = ["curl", "-s", "-i", "--max-time", "20", "-H", "Expect:", "-X", c["method"]]
    for h in c.get("headers", []):
        args += ["-H", h.replace("PORT", port).replace("TOKEN", token)]
    path = None
    if "body" in c:
        body = c["body"] + c.get("pad", "") * c.get("repeat", 0) + c.get("tail", "")
        fd, path = tempfile.mkstemp()
        os.write(fd, body.encode())
        os.close(fd)
        args += ["-H", "Content-Type: application/json", "--data-binary", "@" + path]
    args.append("http://127.0.0.1:" + port + c["path"])
    r = subprocess.run(args, capture_output=True)
    if path:
        os.unlink(path)
    head, _, body = r.stdout.decode(errors="replace").partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = lines[0].split(" ")[1] if lines and " " in lines[0] else "none"
    print(status, body.split("\n")[0])
)";

// Every answer of a handler, as "METHOD PATH STATUS BODY" (the body's first line).
class Recorder : public http::Handler {
 public:
  explicit Recorder(std::shared_ptr<http::Handler> inner) : inner_(std::move(inner)) {}
  // The inner handler answers first and is called without the lock, so requests that arrive
  // together are not held up by one another here. The list is therefore in the order in which
  // answers were finished.
  void Serve(const http::Request& request, http::Response& response) override {
    inner_->Serve(request, response);
    // A body without a line feed is kept whole: find then returns npos, and substr takes that as
    // the rest of the text.
    const std::string line = request.method + " " + request.path + " " +
                             std::to_string(response.status) + " " +
                             response.body.substr(0, response.body.find('\n'));
    // Answers are recorded on the threads that serve them, while the test reads the list from its
    // own.
    std::lock_guard lock(mu_);
    seen_.push_back(line);
  }
  // Returns a copy made under the lock, so the caller can walk through it while more requests come
  // in.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<http::Handler> inner_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The gateway over the bridge and a dashboard folder, served by Run until it goes.
class Served {
 public:
  // Returns only when the gateway has reported that it is ready, so a test can send requests at
  // once. The order inside matters: the handler, then the stream, then the thread that uses both,
  // and last the wait for its first line.
  Served(std::shared_ptr<http::Handler> bridge, std::string dashboard_dir) {
    gateway::Options options;
    options.dashboard_dir = std::move(dashboard_dir);
    options.workspace_root = dir_.path();
    options.token = kToken;
    options.workspace_id = std::string(kWorkspace);
    options.agent_id = std::string(kAgent);
    options.core = std::move(bridge);
    auto handler = gateway::New(options);
    EXPECT_TRUE(handler) << handler.error().Message();
    // A constructor cannot use ASSERT, so it gives up by hand. cancel_ stays empty, no thread is
    // started and recorder_ stays null, and the destructor and Seen() both check for that.
    if (!handler) return;
    recorder_ = std::make_shared<Recorder>(*handler);
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    cancel_ = cancel;
    // Must exist before the thread starts, because the thread reads out_ through this.
    out_ = std::make_unique<std::ostream>(&buf_);
    // The context and the handler are captured by value, so the thread has its own hold on them.
    // The stream belongs to this object, which is why the destructor has to join before the
    // members go.
    serving_ =
        std::thread([this, ctx = ctx, h = recorder_] { (void)gateway::Run(ctx, h, out_.get()); });
    // Blocks until Run flushes its first text, the ready line that names the port it listens on.
    const std::string line = buf_.lines.Recv().value_or("");
    const std::string prefix = R"({"status":"ready","origin":"http://127.0.0.1:)";
    // What follows the port is a quote, a brace and a line feed, the 3 characters taken off. From
    // ...127.0.0.1:49152"} and its line feed, "49152" is left.
    port_ = line.substr(prefix.size(), line.size() - prefix.size() - 3);
  }
  // Cancelling makes Run return and the join waits for that, so nothing uses the stream or the
  // folder after this point. A std::thread destroyed while still joinable would end the whole
  // process.
  ~Served() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
  }
  const std::string& port() const { return port_; }
  // The gateway's answers so far.
  std::vector<std::string> Seen() const {
    return recorder_ ? recorder_->Seen() : std::vector<std::string>{};
  }

 private:
  std::shared_ptr<Recorder> recorder_;
  testutil::TempDir dir_;
  // Declared before out_, which writes into it, so it is destroyed after it.
  LineBuf buf_;
  std::unique_ptr<std::ostream> out_;
  sync::CancelFunc cancel_;
  std::thread serving_;
  std::string port_;
};

// The same Core and bridge as in the other tests, now reached over a real socket and through the
// gateway's filter. The gateway offers the bridge's routes under /continuity-api. The object that
// serves is local to the body, so its thread has ended before TearDown drops the bridge.
TEST_P(CoreBridgeTest, ThePagesRequestsThroughTheGatewayWithCurl) {
  Served served(bridge_, std::string(DAROVIDIZ_SOURCE_DIR) + "/dashboard");
  const std::string& port = served.port();

  // A piece of a JSON array, to be pasted into the cases. The line breaks inside it are plain
  // white space to the JSON reader. PORT and TOKEN are filled in by the script, because the port
  // is known only at run time.
  const std::string bare = R"("X-Vantorel-Desktop-Token: TOKEN", "Sec-Fetch-Site: same-origin",
      "Sec-Fetch-Mode: cors", "Origin: http://127.0.0.1:PORT",
      "x-vantorel-bridge-client: dashboard-v1")";
  // The fetch destination is kept apart so that one case can send it as EMPTY. That is refused
  // with kForbidden, which shows that the value is compared with its case.
  const std::string page = bare + R"(, "Sec-Fetch-Dest: empty")";
  // The quotes are escaped because this text sits inside a JSON string of the cases, where each \"
  // becomes one byte of the body.
  const std::string echo =
      R"({\"expected_workspace_id\":\"ws-1\",\"expected_agent_id\":\"dashboard-browser\"})";
  // Exactly 1 MiB: the echo and blanks after it; one byte more is refused.
  const size_t pad = (1 << 20) - (echo.size() - 8);  // the escaped quotes count once each
  // Seven requests in a fixed order, checked by position below. echo has 8 escaped quotes, so 8 of
  // its characters are not sent. With pad blanks the second body is 1048576 bytes long and
  // accepted, and with one blank more the third is refused.
  const std::string cases =
      R"([{"method":"POST","path":"/continuity-api/v1/sessions","headers":[)" + page +
      R"(,"Idempotency-Key: create-key-1"],"body":")" + echo + R"("},)" +
      R"({"method":"POST","path":"/continuity-api/v1/sessions","headers":[)" + page +
      R"(,"Idempotency-Key: create-key-2"],"body":")" + echo + R"(","pad":" ","repeat":)" +
      std::to_string(pad) + "}," +
      R"({"method":"POST","path":"/continuity-api/v1/sessions","headers":[)" + page +
      R"(,"Idempotency-Key: create-key-3"],"body":")" + echo + R"(","pad":" ","repeat":)" +
      std::to_string(pad + 1) + "}," +
      R"({"method":"GET","path":"/continuity-api/v1/capabilities","headers":[)" + page + "]}," +
      R"({"method":"GET","path":"/continuity-api/v1/capabilities","headers":[)" + bare +
      R"(,"Sec-Fetch-Dest: EMPTY"]},)" +
      R"({"method":"GET","path":"/continuity-api/health","headers":["X-Vantorel-Desktop-Token: TOKEN","Sec-Fetch-Site: same-origin","Referer: http://127.0.0.1:PORT/"]},)" +
      R"({"method":"OPTIONS","path":"/continuity-api/v1/sessions","headers":["Origin: http://127.0.0.1:1"]}])";
  auto result = oracle::RunPython(kCurl, {port, kToken, cases});
  ASSERT_TRUE(result);
  const std::vector<std::string> got = oracle::Lines(*result);
  // The script prints one line for each request. This has to be an ASSERT, since the lines below
  // index into the list.
  ASSERT_EQ(got.size(), 7u) << *result;
  EXPECT_EQ(got[0].substr(0, 4), "201 ") << got[0];
  EXPECT_EQ(got[1].substr(0, 4), "201 ") << got[1].substr(0, 200);
  EXPECT_EQ(got[2], kInvalid);
  EXPECT_EQ(got[3].substr(0, 4), "200 ") << got[3];
  EXPECT_EQ(got[4], kForbidden);
  // The health request carries neither an Origin nor the bridge client header. The token, the
  // same-origin site value and a Referer from the gateway's own address are enough for it.
  EXPECT_EQ(got[5], R"(200 {"status":"ok"})");
  // A preflight is refused for its method, with no token asked for.
  EXPECT_EQ(got[6], R"(405 {"code":"cors_forbidden"})");

  // The session made through the gateway reads back in process.
  const canonical::Value made = *canonical::Decode(got[0].substr(4));
  // The first four characters of the line, "201 ", were cut off to leave the reply, which has the
  // same double nesting that NewSession reads.
  const std::string session(made.AsObject()
                                .Find("session")
                                ->AsObject()
                                .Find("session")
                                ->AsObject()
                                .Find("session_id")
                                ->AsString());
  // This request goes around the gateway to the same bridge object, which proves that the curl
  // request reached this Core and its database.
  EXPECT_EQ(Do("GET", "/v1/sessions/" + session, std::nullopt).status, 200);
}

// Binary mode keeps the bytes as they are. Both files are closed when the function returns, so the
// copy is complete before anyone serves it.
void Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// The dashboard page in headless Chromium (the browser peer): it reads /ready, opens its
// session and starts a goal with the fetch metadata Chromium sends, and the goal reads back; a
// page on another loopback port that knows the token cannot fetch; an inline script in another
// dashboard page is blocked by the content security policy.
TEST_P(CoreBridgeTest, TheDashboardPageInChromium) {
  const std::string peer = std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/browser";
  // This needs a Chromium that can be run and the installed node modules of the peer. It is
  // checked before anything is started, so a machine without them skips the test and does not fail
  // it.
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      ::access((peer + "/node_modules").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
  }
  testutil::TempDir dash;
  // Every file of the page (its modules import one another).
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(DAROVIDIZ_SOURCE_DIR) + "/dashboard")) {
    // Only files directly in the folder are copied, under their own names. Working on a copy lets
    // the test add a page of its own without touching the source tree.
    if (e.is_regular_file()) Copy(e.path().string(), dash.Join(e.path().filename().string()));
  }
  {
    // The block ends the stream's life, and so writes the file out, before the gateway starts to
    // serve the folder.
    std::ofstream other(dash.Join("other.html"));
    other << "<!doctype html><title>other</title><script>document.title = 'inline ran';</script>\n";
  }
  Served served(bridge_, dash.path());
  // Waits until the browser run has ended. All that it caused at the gateway is recorded by the
  // time the checks below read it.
  auto out = oracle::RunCommand(
      {"node", peer + "/dashboard.mjs", "http://127.0.0.1:" + served.port(), kToken});
  ASSERT_TRUE(out);
  // The result is the last line of the output, so the peer may print other lines before it.
  auto parsed = canonical::Decode(oracle::Lines(*out).back());
  ASSERT_TRUE(parsed && parsed->IsObject()) << *out;
  const canonical::Object r(parsed->AsObject());
  EXPECT_EQ(Text(r, "ready_status"), "Ready: ws-1") << *out;
  EXPECT_EQ(Text(r, "hash_after_bootstrap"), "");
  EXPECT_TRUE(r.Find("token_stored")->AsBool());
  EXPECT_EQ(Text(r, "start_status"), "Started: Browser goal") << *out;
  ASSERT_EQ(r.Find("goals")->AsArray().size(), 1u) << *out;
  EXPECT_EQ(r.Find("goals")->AsArray()[0].AsString(), "Browser goal (active)");
  std::vector<std::string> responses;
  for (const canonical::Value& v : r.Find("responses")->AsArray())
    responses.emplace_back(v.AsString());
  // Each answer only has to appear somewhere in the list. Their order is left open, and so are
  // further requests by the page.
  for (std::string want :
       {"GET /ready 200", "POST /continuity-api/v1/sessions 201",
        "GET /continuity-api/v1/goals 200", "POST /continuity-api/v1/commands/start_goal 201"}) {
    EXPECT_NE(std::find(responses.begin(), responses.end(), want), responses.end()) << want << "\n"
                                                                                    << *out;
  }
  EXPECT_EQ(Text(r, "foreign_title"), "fetch failed");
  // The foreign page's preflight reached the gateway and was refused; its fetch never came.
  const std::vector<std::string> seen = served.Seen();
  // Looking at the gateway's own record tells a refusal by the gateway from a fetch that failed
  // before it got there. To the foreign page both look the same.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      R"(OPTIONS /continuity-api/v1/capabilities 405 {"code":"cors_forbidden"})"),
            seen.end())
      << *out;
  // After a refused preflight a browser does not send the real request, so no GET for this path
  // may be on record, whatever its status.
  for (const std::string& line : seen) {
    EXPECT_FALSE(line.starts_with("GET /continuity-api/v1/capabilities")) << line;
  }
  // The title is still the one from the markup. Had the inline script run, it would read "inline
  // ran".
  EXPECT_EQ(Text(r, "inline_title"), "other");
  // At least one violation was reported, so the script was stopped by the policy and did not
  // merely fail to load. The exact number is left to the browser.
  EXPECT_GE(r.Find("csp_violations")->AsInt().Int64().first, 1);
}

}  // namespace
}  // namespace darovidiz::dashboardbridge
