// The bridge over fakes of the Core, named as such: the browser guard, the memory route's limit
// and truncation, fault relay and the internal-error line, and the self-checking checkpoint
// reading with every misfit a scripted Core can show.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/fault.h"
#include "core/testing_service.h"
#include "dashboardbridge/bridge.h"
#include "dashboardbridge/bridge_testing.h"

namespace darovidiz::dashboardbridge {
namespace {

using namespace testing;
using platform::time::Instant;

// The bridge tests send this in the session header and script it into receipts. The expected
// bodies spell it out as session-0001, so both must change together.
const std::string kSession = "session-0001";
// Sixty-four lower-case letters form a state hash the bridge accepts. The same length in capitals
// is one of the refused cases below.
const std::string kHash = std::string(64, 'a');

// Stands for a session without a binding. The checkpoint reading answers this fault as the unbound
// state, while an integrity_error from the same call makes it refuse, so the two must stay
// distinguishable.
errors::Error BindingNotFound(std::string session) {
  core::Fault f("not_found", 404, "session binding \"" + session + "\" was not found.");
  f.metadata.Set("resource_type", canonical::Value("session binding"));
  f.metadata.Set("resource_id", canonical::Value(session));
  return core::AsError(std::move(f));
}

// A fake Core: a scripted binding (none: the not-found fault), session, timeline and memories;
// it counts the binding reads and may change the binding after the first.
class FakeCore : public core::fakes::RefusingService, public core::SessionContextReader {
 public:
  // Held while the binding and timeline reads touch their counter and list. The tests set the
  // scripted fields between requests, without taking it.
  std::mutex mu;
  std::optional<core::SessionBindingReceipt> binding;
  std::optional<core::SessionBindingReceipt> binding_after_first;  // from the second read on
  // Wins over both scripted bindings, on every read while it is set.
  std::optional<errors::Error> binding_error;
  // GetSession's answer while sessions_by_id is empty; left unset, it gives a not_found fault.
  std::optional<core::SessionReceipt> session;
  std::vector<core::TimelineItem> timeline;
  std::vector<domain::MemoryRecord> memories;
  std::string context_scope = "own_session";
  int binding_reads = 0;
  // Starts at -1, which no tested query asks for, so a query that never came cannot pass for one
  // with a limit.
  int64_t last_memory_limit = -1;
  // Gets one entry per Timeline call, so its length shows how often the stream was read and its
  // values under which limits.
  std::vector<int64_t> timeline_limits;
  bool timeline_past_limit = false;

  errors::Result<core::SessionBindingReceipt> GetSessionBinding(
      const core::CallContext&, const core::CommandMeta& meta) override {
    std::lock_guard lock(mu);
    // Counted before any outcome is chosen, so failing reads count too: the first read sees 1 and
    // the later script applies from 2.
    ++binding_reads;
    if (binding_error) return errors::Fail(*binding_error);
    // Looked at before the empty-binding check, so a session can start unbound and become bound:
    // the first read fails with not-found, the second returns this receipt.
    if (binding_reads > 1 && binding_after_first) return *binding_after_first;
    if (!binding) return errors::Fail(BindingNotFound(meta.session_id));
    return *binding;
  }
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta&,
                                                  std::string_view id) override {
    // Once the map holds an entry, it alone decides. An id outside it is not found, even if the
    // single session above is set.
    if (!sessions_by_id.empty()) {
      auto it = sessions_by_id.find(std::string(id));
      if (it != sessions_by_id.end()) return it->second;
      return errors::Fail(core::AsError(core::NewFault("not_found", "no session")));
    }
    if (!session) return errors::Fail(core::AsError(core::NewFault("not_found", "no session")));
    return *session;
  }
  errors::Result<std::vector<core::SessionChildRelationReceipt>> ListRSIChildSessions(
      const core::CallContext&, const core::CommandMeta&,
      const core::RSIChildSessionQuery&) override {
    return children;
  }
  std::map<std::string, core::SessionReceipt> sessions_by_id;  // when set, GetSession by id
  std::vector<core::SessionChildRelationReceipt> children;
  errors::Result<core::SessionContextProjection> GetSessionContext(
      const core::CallContext&, const core::CommandMeta&) override {
    core::SessionContextProjection p;
    p.scope = context_scope;
    return p;
  }
  errors::Result<std::vector<core::TimelineItem>> Timeline(const core::CallContext&,
                                                           const core::CommandMeta&,
                                                           const core::HistoryQuery& q) override {
    std::lock_guard lock(mu);
    // Recorded before the answer is cut, so it shows the limit the bridge asked for, not the
    // number of items it got.
    timeline_limits.push_back(q.limit);
    // The stream's latest items under the limit, as the Core keeps them (all of them for a
    // Core scripted to answer past its limit).
    const size_t keep = timeline_past_limit
                            ? timeline.size()
                            : std::min<size_t>(timeline.size(), static_cast<size_t>(q.limit));
    // keep never exceeds the stream's length, so the start of the range stays inside the vector.
    // The items keep their order, with the latest last.
    return std::vector<core::TimelineItem>(timeline.end() - static_cast<ptrdiff_t>(keep),
                                           timeline.end());
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const core::CallContext&, const core::CommandMeta&, const core::MemoryQuery& q) override {
    // Only the limit is noted. The scripted memories go back whole, whatever limit or kind was
    // asked, so a test sets the number of results itself.
    last_memory_limit = q.limit;
    return memories;
  }
};

// Version 3 is the ceiling for the checkpoints below: those at 2 and 3 are accepted, one at 4 is
// refused. The versions, id and status also appear literally in the expected goal JSON.
domain::Goal Root() {
  domain::Goal g;
  g.goal_id = "goal-root";
  g.workspace_id = std::string(kWorkspace);
  g.owner_agent_id = std::string(kAgent);
  g.title = "Root";
  g.description = "D";
  g.status = "active";
  g.goal_version = 3;
  g.stream_version = 5;
  return g;
}

// A binding the checkpoint reading accepts: the workspace is the bridge's own on both the session
// and the root, and no parent session is set. Cases that need a misfit change one field of it.
core::SessionBindingReceipt Bound() {
  core::SessionBindingReceipt b;
  b.session.session_id = kSession;
  b.session.workspace_id = std::string(kWorkspace);
  b.root = Root();
  return b;
}

// Builds an item that agrees with itself: resource_id repeats the payload's checkpoint_id, and
// occurred_at is the instant of created_at. The bridge compares these pairs, so a case spoils one
// side to get a refusal.
core::TimelineItem Checkpoint(std::string id, std::string created_at, int64_t goal_version = 2,
                              std::string goal = "goal-root") {
  core::TimelineItem item;
  item.source_kind = "checkpoint";
  item.resource_id = id;
  // created_at must be text that ParseRFC3339 accepts, as its result is dereferenced at once. The
  // payload gets the text itself, because some cases turn on its number of fraction digits.
  item.occurred_at = *platform::time::ParseRFC3339(created_at);
  item.payload.Set("checkpoint_id", canonical::Value(id));
  item.payload.Set("goal_id", canonical::Value(goal));
  item.payload.Set("goal_version", canonical::Value(canonical::Int::NewInt(goal_version)));
  item.payload.Set("stream_version", canonical::Value(canonical::Int::NewInt(4)));
  item.payload.Set("state_hash", canonical::Value(kHash));
  item.payload.Set("created_at", canonical::Value(created_at));
  return item;
}

// The checkpoint reading passes over an item of this kind, but it still uses up a place under the
// timeline limit.
core::TimelineItem Event(int i) {
  core::TimelineItem item;
  item.source_kind = "event";
  item.resource_id = "event-" + std::to_string(i);
  item.payload.Set("event_id", canonical::Value(item.resource_id));
  return item;
}

// Runs the real handler over a fake Core, without a socket, and collects its log lines. It holds
// the Core only through the caller's pointer, so the tests declare the fake first and it outlives
// the bridge.
class Bridge {
 public:
  explicit Bridge(core::Service* core) {
    Options options;
    // Log lines may arrive from the writer task while the test thread reads them, hence the lock.
    // The callback captures this, so the object must stay where it was built.
    options.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    // Time stands still at this instant, so nothing taken from the clock varies between runs.
    options.clock = std::make_shared<platform::time::FixedClock>(Instant{1714557600, 250000});
    auto made = New(core, std::string(kWorkspace), std::string(kAgent), options);
    EXPECT_TRUE(made) << made.error().Message();
    handler_ = *made;
  }
  http::Response Do(http::Request r) {
    http::Response w;
    handler_->Serve(r, w);
    return w;
  }
  // Sends the headers of the page plus the extra ones, so the guard passes and a test can look at
  // the route alone. The result is the status, a space and the body without its final newline.
  std::string Get(std::string target, std::vector<http::HeaderField> extra = {}) {
    return Line(Do(MakeRequest("GET", std::move(target), PageHeaders(std::move(extra)))));
  }
  // The log lines written so far (the writer task may still hold some: waits for n).
  std::vector<std::string> Lines(size_t n) {
    // Waits through at most 2000 rounds of at least a millisecond each, then returns what has
    // come. A line that never arrives therefore ends in a failed expectation, not a hanging test.
    for (int i = 0; i < 2000; ++i) {
      {
        // The inner block releases the lock before the sleep; otherwise the writer could hardly
        // get in to add the line being waited for.
        std::lock_guard lock(mu_);
        if (lines_.size() >= n) return lines_;
      }
      std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Reset() { handler_.reset(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last and so released first, while the mutex and the lines that the log callback uses
  // still exist.
  std::shared_ptr<http::Handler> handler_;
};

TEST(BridgeNew, RefusesAMissingServiceAndUnsafeIdentities) {
  FakeCore core;
  // Both identities are acceptable here, so the message can only be about the null service.
  EXPECT_EQ(New(nullptr, "ws", "agent").error().Message(), "bridge: Core service is required");
  const std::string identity = "bridge: fixed workspace and agent identity are required";
  // Each pair spoils one identity and leaves the other acceptable: empty, one character too long,
  // a leading space, a slash, a backslash or a line break. One message covers them all.
  for (auto [ws, agent] :
       std::vector<std::pair<std::string, std::string>>{{"", "a"},
                                                        {"w", ""},
                                                        {std::string(256, 'w'), "a"},
                                                        {"w", std::string(161, 'a')},
                                                        {" w", "a"},
                                                        {"w", "a/b"},
                                                        {"w\\", "a"},
                                                        {"w", "a\n"}}) {
    auto made = New(&core, ws, agent);
    ASSERT_FALSE(made) << ws << " " << agent;
    EXPECT_EQ(made.error().Message(), identity);
  }
  // The limits are inclusive: 255 characters for the workspace and 160 for the agent pass, while
  // 256 and 161 were refused above.
  EXPECT_TRUE(New(&core, std::string(255, 'w'), std::string(160, 'a')));
}

TEST(BridgeGuard, OnlyThePageOnTheGatewaysOriginPasses) {
  FakeCore core;
  Bridge bridge(&core);
  // Getting this body is the sign that a request passed the guard. It is compared as text, so the
  // order of the keys matters.
  const std::string caps =
      R"(200 {"agent_id":"dashboard-browser","generic_mcp_tool_execution":false,)"
      R"("operations":["start_goal","update_goal","continue"],"scope":"loopback_browser_only",)"
      R"("shell_execution":false,"workspace_id":"ws-1"})";
  const std::string origin = "http://" + std::string(kHost);
  struct Case {
    std::string name;
    std::string method;
    std::vector<http::HeaderField> headers;  // replacing those of the page by name
    // Names are matched exactly, case included. The lower-case client header would not replace the
    // page's own, so that case must drop the original as well, or both would be sent.
    std::vector<std::string> drop;
    std::string want;
  };
  // The cases pin down the rules. The site value is compared without regard to case, but the
  // client value and the destination are not. Mode and destination may be absent, the site may
  // not. A GET may prove its origin by a Referer with a path after the origin; a POST needs Origin
  // itself.
  const std::vector<Case> cases = {
      {"page", "GET", {}, {}, caps},
      {"client header name in other case",
       "GET",
       {{"x-vantorel-bridge-client", "dashboard-v1"}},
       {"X-Vantorel-Bridge-Client"},
       caps},
      {"no client header", "GET", {}, {"X-Vantorel-Bridge-Client"}, kForbidden},
      {"client value in other case",
       "GET",
       {{"X-Vantorel-Bridge-Client", "Dashboard-v1"}},
       {},
       kForbidden},
      {"site in capitals", "GET", {{"Sec-Fetch-Site", "SAME-ORIGIN"}}, {}, caps},
      {"same site", "GET", {{"Sec-Fetch-Site", "same-site"}}, {}, kForbidden},
      {"no site", "GET", {}, {"Sec-Fetch-Site"}, kForbidden},
      {"mode same-origin", "GET", {{"Sec-Fetch-Mode", "same-origin"}}, {}, caps},
      {"mode absent", "GET", {}, {"Sec-Fetch-Mode"}, caps},
      {"mode navigate", "GET", {{"Sec-Fetch-Mode", "navigate"}}, {}, kForbidden},
      {"dest EMPTY", "GET", {{"Sec-Fetch-Dest", "EMPTY"}}, {}, kForbidden},
      {"dest document", "GET", {{"Sec-Fetch-Dest", "document"}}, {}, kForbidden},
      {"dest absent", "GET", {}, {"Sec-Fetch-Dest"}, caps},
      {"origin other port", "GET", {{"Origin", "http://127.0.0.1:4712"}}, {}, kForbidden},
      {"origin localhost", "GET", {{"Origin", "http://localhost:4711"}}, {}, kForbidden},
      {"origin opaque", "GET", {{"Origin", "null"}}, {}, kForbidden},
      {"origin with slash", "GET", {{"Origin", origin + "/"}}, {}, kForbidden},
      {"GET referer below origin", "GET", {{"Referer", origin + "/index.html"}}, {"Origin"}, caps},
      {"GET referer bare origin", "GET", {{"Referer", origin}}, {"Origin"}, kForbidden},
      {"GET without origin or referer", "GET", {}, {"Origin"}, kForbidden},
      {"POST without origin", "POST", {{"Referer", origin + "/"}}, {"Origin"}, kForbidden},
      // The guard runs before the method is looked at.
      {"POST refused before the method", "POST", {}, {"X-Vantorel-Bridge-Client"}, kForbidden},
      {"POST with origin reaches the route", "POST", {}, {}, kNotFound},
  };
  for (const Case& c : cases) {
    std::vector<http::HeaderField> headers;
    // Starts from the full set of page headers and leaves out those dropped or replaced, so each
    // case differs from an accepted request only in what it names.
    for (const auto& h : PageHeaders()) {
      bool dropped = false;
      for (const auto& d : c.drop) dropped = dropped || d == h.name;
      for (const auto& r : c.headers) dropped = dropped || r.name == h.name;
      if (!dropped) headers.push_back(h);
    }
    for (const auto& h : c.headers) headers.push_back(h);
    EXPECT_EQ(Line(bridge.Do(MakeRequest(c.method, "/v1/capabilities", headers))), c.want)
        << c.name;
  }
  // Health needs no browser header and answers any method; an unknown path is the plain 404.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    // The only header is a Host of x, which shows that health is answered ahead of the guard.
    EXPECT_EQ(Line(bridge.Do(MakeRequest(method, "/health", {{"Host", "x"}}))),
              R"(200 {"status":"ok"})");
  }
  // Sent with the page's headers so that the guard lets it through to the routing. The body is
  // compared directly, which checks its final newline and that it is not a JSON fault.
  http::Response unknown = bridge.Do(MakeRequest("GET", "/v1/nothing", PageHeaders()));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

// One extra record tells a full page from a cut one. For limit 200 the bridge asks for 201: if 201
// come back it shows 200 and sets truncated, if 200 come back it shows them all and does not.
TEST(BridgeMemory, AsksOneMoreThanTheLimitAndShowsTruncation) {
  FakeCore core;
  core.binding = Bound();
  Bridge bridge(&core);
  auto memory = [](int i) {
    domain::MemoryRecord m;
    m.memory_id = "mem-" + std::to_string(i);
    m.visibility = "workspace";
    domain::WorkingMemoryPayload p;
    p.key = "k";
    // The angle brackets are there to show how the body escapes them.
    p.value = canonical::Value("v<1>");
    m.payload = domain::MemoryPayload{p};
    return m;
  };
  const std::vector<http::HeaderField> session = {{"X-Vantorel-Bridge-Session", kSession}};
  // The two counts on either side of the border: one record too many, and exactly the limit.
  for (int returned : {201, 200}) {
    core.memories.clear();
    for (int i = 0; i < returned; ++i) core.memories.push_back(memory(i));
    http::Response w = bridge.Do(
        MakeRequest("GET", "/v1/sessions/current/memory?limit=200", PageHeaders(session)));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(core.last_memory_limit, 201);
    const canonical::Object body = Body(w);
    EXPECT_EQ(body.Find("items")->AsArray().size(), 200u);
    EXPECT_EQ(body.Find("truncated")->AsBool(), returned == 201) << returned;
    EXPECT_EQ(Text(body, "root_goal_title"), "Root");
    // No kind was asked for, so the answer carries a null rather than leaving the key out; the
    // semantic query further down gets its kind echoed.
    EXPECT_TRUE(body.Find("kind")->IsNull());
  }
  EXPECT_NE(bridge.Do(MakeRequest("GET", "/v1/sessions/current/memory", PageHeaders(session)))
                .body.find(R"("text":"k = v\u003c1\u003e")"),
            std::string::npos);
  // Without a limit in the query the bridge uses 100, and again asks for one more.
  EXPECT_EQ(core.last_memory_limit, 101);

  // Semantic payloads: a string object as its text, any other object as its canonical JSON.
  core.memories.clear();
  // The object's keys are given as b, then a, while the expected text has a first: this shows that
  // the canonical form sorts them.
  for (canonical::Value object :
       {canonical::Value("blue"), canonical::Value(canonical::Int::NewInt(7)),
        canonical::Value(
            canonical::Object{{"b", canonical::Value(true)}, {"a", canonical::Value("x")}})}) {
    domain::MemoryRecord m = memory(0);
    domain::SemanticMemoryPayload p;
    p.subject = "sky";
    p.predicate = "is";
    p.object = object;
    // One half has an exact binary form, so the comparison below can ask for equality.
    p.confidence = 0.5;
    m.payload = domain::MemoryPayload{p};
    core.memories.push_back(m);
  }
  http::Response w = bridge.Do(
      MakeRequest("GET", "/v1/sessions/current/memory?kind=semantic", PageHeaders(session)));
  ASSERT_EQ(w.status, 200) << w.body;
  std::vector<std::string> objects;
  const canonical::Object semantic = Body(w);
  for (const canonical::Value& item : semantic.Find("items")->AsArray()) {
    objects.push_back(Text(canonical::Object(item.AsObject()), "object"));
    EXPECT_EQ(item.AsObject().Find("confidence")->AsFloat(), 0.5);
  }
  // The entries come out in the order in which the Core returned the memories.
  EXPECT_EQ(objects, (std::vector<std::string>{"blue", "7", R"({"a":"x","b":true})"}));
  EXPECT_EQ(Text(Body(w), "kind"), "semantic");
}

// The children view lists every relation; a child whose session can still be read shows it with
// its own policy revision, one that cannot is listed without "session".
TEST(BridgeReads, ChildrenWithAndWithoutTheirSessions) {
  FakeCore core;
  // Both relations are listed, but only child-session-a gets a session below, so reading
  // child-session-b fails with not_found.
  for (const char* id : {"child-session-a", "child-session-b"}) {
    core::SessionChildRelationReceipt rel;
    rel.parent_session_id = kSession;
    rel.child_session_id = id;
    rel.workspace_id = std::string(kWorkspace);
    rel.root_goal_id = "goal-root";
    rel.runtime_generation = 2;
    core.children.push_back(rel);
  }
  core::SessionReceipt child;
  child.session.session.session_id = "child-session-a";
  child.session.rsi_policy_revision = 3;
  // This entry also switches the fake to lookup by id, which is what makes the second child
  // unreadable.
  core.sessions_by_id["child-session-a"] = child;
  Bridge bridge(&core);
  const std::string got =
      bridge.Get("/v1/sessions/current/children", {{"X-Vantorel-Bridge-Session", kSession}});
  ASSERT_TRUE(got.starts_with("200 ")) << got;
  // Skips the four characters of the status and its space, leaving the JSON body.
  auto body = canonical::DecodeLenient(got.substr(4));
  ASSERT_TRUE(body) << got;
  const canonical::Value* items = body->AsObject().Find("items");
  ASSERT_NE(items, nullptr) << got;
  ASSERT_EQ(items->AsArray().size(), 2u) << got;
  const canonical::Value* a = items->AsArray()[0].AsObject().Find("session");
  ASSERT_NE(a, nullptr) << got;
  EXPECT_NE(got.find(R"("rsi_policy_revision":3)"), std::string::npos) << got;
  // The key is absent, not null, for a child whose session could not be read.
  EXPECT_EQ(items->AsArray()[1].AsObject().Find("session"), nullptr) << got;
  EXPECT_EQ(items->AsArray()[1].AsObject().Find("child_session_id")->AsString(), "child-session-b");
}

// A view with no JSON form (here a memory whose value is not valid UTF-8) is answered as an
// internal error with one log line, never as a broken body.
TEST(BridgeFaults, AViewWithoutJSONFormIsLoggedOnce) {
  FakeCore core;
  core.binding = Bound();
  domain::MemoryRecord m;
  m.memory_id = "mem-1";
  m.visibility = "workspace";
  domain::WorkingMemoryPayload p;
  p.key = "k";
  // The byte 0xff never occurs in valid UTF-8, so this value cannot be written as JSON text.
  p.value = canonical::Value(std::string("bad\xff"));
  m.payload = domain::MemoryPayload{p};
  core.memories = {m};
  Bridge bridge(&core);
  http::Response w = bridge.Do(MakeRequest("GET", "/v1/sessions/current/memory",
                                           PageHeaders({{"X-Vantorel-Bridge-Session", kSession}})));
  EXPECT_EQ(w.status, 500) << w.body;
  // The caller sees only the general message; nothing of the cause or of the memory appears in it.
  EXPECT_EQ(w.body,
            "{\"code\":\"internal_error\",\"detail\":\"Internal server error.\",\"status\":500}\n");
  EXPECT_EQ(bridge.Lines(1).size(), 1u);
}

TEST(BridgeFaults, CoreFaultsAreRelayedAndOtherErrorsLoggedOnceRedacted) {
  FakeCore core;
  Bridge bridge(&core);
  const std::vector<http::HeaderField> session = {{"X-Vantorel-Bridge-Session", kSession}};
  // An error made from a Fault reaches the caller with its own code, status and detail, with the
  // angle brackets escaped. It leaves no log line, as the count below shows.
  core.binding_error = core::AsError(core::Fault("version_conflict", 409, "changed <now>"));
  EXPECT_EQ(bridge.Get("/v1/sessions/current/binding", session),
            R"(409 {"code":"version_conflict","detail":"changed \u003cnow\u003e","status":409})");
  // A plain error has no code or status to relay, so the caller gets the general 500 and the text
  // goes to the log. It carries a credential and a line break to test what the log does with both.
  core.binding_error =
      errors::Error("disk on fire: Authorization: Bearer s3cr3t-t0ken-value\nnext");
  EXPECT_EQ(bridge.Get("/v1/sessions/current/binding", session),
            R"(500 {"code":"internal_error","detail":"Internal server error.","status":500})");
  const std::vector<std::string> lines = bridge.Lines(1);
  // Two requests failed, yet one line is expected: the one for the plain error, not for the
  // relayed fault.
  ASSERT_EQ(lines.size(), 1u);
  // The whole line must match, and the dot does not match a line break, so the break inside the
  // error's text may not reach the log as it is.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bridge internal_error: disk on fire: .*\n)")))
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];
  // The first line break is also the last character, so one error cannot look like two log
  // entries.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
}

TEST(BridgeCheckpoints, ASelfCheckedReadingOrTheOneRefusal) {
  const std::vector<http::HeaderField> session = {{"X-Vantorel-Bridge-Session", kSession}};
  // The creation time comes back as the very text the Core gave, with its seven digits and
  // trailing zero, rather than being formatted anew.
  const std::string entry1 =
      R"({"checkpointId":"cp-1","createdAt":"2024-05-01T10:00:00.1234560Z","goalId":"goal-root",)"
      R"("goalVersion":2,"stateHash":")" +
      kHash + R"(","streamVersion":4})";
  const std::string entry2 =
      R"({"checkpointId":"cp-2","createdAt":"2024-05-01T11:00:00Z","goalId":"goal-root",)"
      R"("goalVersion":3,"stateHash":")" +
      kHash + R"(","streamVersion":4})";
  const std::string goal =
      R"("goal":{"goalId":"goal-root","goalVersion":3,"status":"active","streamVersion":5})";
  // Wraps the given entries in the full answer for a bound session; an empty string gives an empty
  // list. timelineLimit is the limit of the read, not the number of checkpoints found.
  auto bound = [&](std::string entries) {
    return R"(200 {"checkpoints":[)" + entries + "]," + goal +
           R"(,"sessionId":"session-0001","state":"bound","timelineLimit":100})";
  };
  struct Case {
    std::string name;
    // Changes the standard Core set up in the loop below, before any request is sent.
    std::function<void(FakeCore&)> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two checkpoints, an event and a subgoal's checkpoint passed over", [](FakeCore&) {},
       bound(entry1 + "," + entry2)},
      {"no checkpoints", [](FakeCore& c) { c.timeline = {Event(1)}; }, bound("")},
      {"six digits",
       [](FakeCore& c) { c.timeline = {Checkpoint("cp-1", "2024-05-01T10:00:00.123456Z")}; },
       bound(R"({"checkpointId":"cp-1","createdAt":"2024-05-01T10:00:00.123456Z",)"
             R"("goalId":"goal-root","goalVersion":2,"stateHash":")" +
             kHash + R"(","streamVersion":4})")},
      {"seven digits ending other than zero",
       [](FakeCore& c) { c.timeline = {Checkpoint("cp-1", "2024-05-01T10:00:00.1234567Z")}; },
       kUnavailable},
      {"ten digits",
       [](FakeCore& c) { c.timeline = {Checkpoint("cp-1", "2024-05-01T10:00:00.1234560000Z")}; },
       kUnavailable},
      {"goal version above the root's",
       [](FakeCore& c) { c.timeline = {Checkpoint("cp-1", "2024-05-01T10:00:00Z", 4)}; },
       kUnavailable},
      {"upper-case state hash",
       [](FakeCore& c) {
         // The first item is cp-1 of the standard timeline. Only the case of the letters is wrong;
         // the length still fits.
         c.timeline[0].payload.Set("state_hash", canonical::Value(std::string(64, 'A')));
       },
       kUnavailable},
      {"the same checkpoint twice", [](FakeCore& c) { c.timeline.push_back(c.timeline[0]); },
       kUnavailable},
      {"resource id other than the checkpoint id",
       [](FakeCore& c) { c.timeline[0].resource_id = "cp-9"; }, kUnavailable},
      {"creation instant other than the occurrence",
       [](FakeCore& c) { c.timeline[0].occurred_at.seconds += 1; }, kUnavailable},
      {"a version that is text",
       [](FakeCore& c) { c.timeline[0].payload.Set("goal_version", canonical::Value("2")); },
       kUnavailable},
      {"a version beyond 64 bits",
       [](FakeCore& c) {
         // Twenty nines exceed even an unsigned 64-bit integer, so the number is built from its
         // decimal text.
         c.timeline[0].payload.Set(
             "stream_version",
             canonical::Value(*canonical::Int::FromDecimal("99999999999999999999")));
       },
       kUnavailable},
      {"root goal version 2^53",
       [](FakeCore& c) { c.binding->root.goal_version = 9007199254740992; }, kUnavailable},
      {"root goal version 2^53 - 1",
       [](FakeCore& c) {
         // 2^53 - 1 is the largest version accepted; the case before it shows 2^53 refused. Up to
         // here a reader that keeps numbers as doubles still tells neighbouring integers apart.
         c.binding->root.goal_version = 9007199254740991;
         c.timeline = {};
       },
       R"(200 {"checkpoints":[],"goal":{"goalId":"goal-root","goalVersion":9007199254740991,)"
       R"("status":"active","streamVersion":5},"sessionId":"session-0001","state":"bound",)"
       R"("timelineLimit":100})"},
      {"an update between the two readings",
       [](FakeCore& c) {
         // Copied first, so that the second reading differs from the first only in the field
         // changed next.
         c.binding_after_first = c.binding;
         // The first reading says version 3, the second 4. The checkpoints read in between cannot
         // be tied to one state of the goal, so the answer is refused.
         c.binding_after_first->root.goal_version = 4;
       },
       kUnavailable},
      {"a status change between the two readings",
       [](FakeCore& c) {
         c.binding_after_first = c.binding;
         // The version stays at 3 in both readings, which shows that the status is compared as
         // well.
         c.binding_after_first->root.status = "paused";
       },
       kUnavailable},
      {"a child session", [](FakeCore& c) { c.binding->session.parent_session_id = "p-000001"; },
       kUnavailable},
      {"another workspace's root", [](FakeCore& c) { c.binding->root.workspace_id = "ws-2"; },
       kUnavailable},
      {"a scope other than the own session", [](FakeCore& c) { c.context_scope = "side_session"; },
       kUnavailable},
      {"another binding fault",
       [](FakeCore& c) {
         // Only a missing binding means unbound; this fault must not be shown as a session without
         // a goal.
         c.binding_error = core::AsError(core::Fault("integrity_error", 500, "bad root"));
       },
       kUnavailable},
      {"a Core answering more items than the limit",
       [](FakeCore& c) {
         // Added to the four standard items this makes 104, four more than the bridge asks for.
         for (int i = 0; i < 100; ++i) c.timeline.push_back(Event(i));
         // Without this the fake would cut its answer to 100 items and there would be no excess to
         // refuse.
         c.timeline_past_limit = true;
       },
       kUnavailable},
      {"a newer checkpoint past the first hundred items",
       [](FakeCore& c) {
         c.timeline.clear();
         // With the checkpoint after them there are 141 items. The latest 100 are 99 events and
         // cp-2, so it is found; a read from the start of the stream would miss it.
         for (int i = 0; i < 140; ++i) c.timeline.push_back(Event(i));
         c.timeline.push_back(Checkpoint("cp-2", "2024-05-01T11:00:00Z", 3));
       },
       bound(entry2)},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case sets the count of binding reads back to zero, on which the change
    // after the first read depends.
    FakeCore core;
    core.binding = Bound();
    // Oldest first, as the fake cuts from the front. cp-sub belongs to another goal and is passed
    // over without spoiling the answer.
    core.timeline = {Checkpoint("cp-1", "2024-05-01T10:00:00.1234560Z"), Event(1),
                     Checkpoint("cp-sub", "2024-05-01T10:30:00Z", 2, "goal-sub"),
                     Checkpoint("cp-2", "2024-05-01T11:00:00Z", 3)};
    c.script(core);
    Bridge bridge(&core);
    EXPECT_EQ(bridge.Get("/v1/sessions/current/checkpoints", session), c.want) << c.name;
  }

  // A stream of thousands of items is read once, under the answer's limit, and answered with the
  // checkpoints among the items that read gives: never refused for its length.
  FakeCore long_stream;
  long_stream.binding = Bound();
  long_stream.timeline.push_back(Checkpoint("cp-1", "2024-05-01T10:00:00.1234560Z"));
  // The stream holds 2502 items and the latest 100 are 99 events and cp-2. cp-1 falls outside the
  // read, so only the second entry is expected.
  for (int i = 0; i < 2500; ++i) long_stream.timeline.push_back(Event(i));
  long_stream.timeline.push_back(Checkpoint("cp-2", "2024-05-01T11:00:00Z", 3));
  Bridge bridge(&long_stream);
  EXPECT_EQ(bridge.Get("/v1/sessions/current/checkpoints", session), bound(entry2));
  // A single entry proves a single read: the bridge does not page back through the stream for
  // older checkpoints.
  EXPECT_EQ(long_stream.timeline_limits, (std::vector<int64_t>{100}));
}

TEST(BridgeCheckpoints, UnboundSessionsAreCheckedToo) {
  const std::vector<http::HeaderField> session = {{"X-Vantorel-Bridge-Session", kSession}};
  // Workspace and actor are named both inside the session and beside it, and agree with the
  // bridge's own. No root goal is set, as fits an unbound session, and 1 is a version that passes
  // where 0 is refused.
  auto receipt = [] {
    core::SessionReceipt r;
    r.session.session.session_id = kSession;
    r.session.session.workspace_id = std::string(kWorkspace);
    r.session.session.actor.actor_id = std::string(kAgent);
    r.workspace.workspace_id = std::string(kWorkspace);
    r.actor.actor_id = std::string(kAgent);
    r.version = 1;
    return r;
  };
  // An unbound session is a normal answer with status 200 and a null goal, not a fault.
  const std::string unbound =
      R"(200 {"checkpoints":[],"goal":null,"sessionId":"session-0001","state":"unbound",)"
      R"("timelineLimit":100})";
  struct Case {
    std::string name;
    std::function<void(FakeCore&)> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own unbound session", [](FakeCore&) {}, unbound},
      {"no such session", [](FakeCore& c) { c.session.reset(); }, kUnavailable},
      {"a root goal id on an unbound session",
       [](FakeCore& c) { c.session->root_goal_id = "goal-root"; }, kUnavailable},
      {"another actor's session", [](FakeCore& c) { c.session->actor.actor_id = "other"; },
       kUnavailable},
      {"version 0", [](FakeCore& c) { c.session->version = 0; }, kUnavailable},
      {"bound between the readings", [](FakeCore& c) { c.binding_after_first = Bound(); },
       kUnavailable},
  };
  for (const Case& c : cases) {
    FakeCore core;
    // The binding stays unset, so the first binding read gives the not-found fault and the bridge
    // has to check the session itself.
    core.session = receipt();
    c.script(core);
    Bridge bridge(&core);
    EXPECT_EQ(bridge.Get("/v1/sessions/current/checkpoints", session), c.want) << c.name;
  }

  // The request carries the session header once, no query and no body.
  FakeCore core;
  // This session is the one that got a good answer above, so the refusals below come from the
  // shape of the request alone.
  core.session = receipt();
  Bridge bridge(&core);
  EXPECT_EQ(bridge.Get("/v1/sessions/current/checkpoints?limit=5", session), kInvalid);
  // A repeated session header is refused even though both values are the same.
  EXPECT_EQ(
      bridge.Get("/v1/sessions/current/checkpoints", {{"X-Vantorel-Bridge-Session", kSession},
                                                      {"X-Vantorel-Bridge-Session", kSession}}),
      kInvalid);
  EXPECT_EQ(Line(bridge.Do(MakeRequest("GET", "/v1/sessions/current/checkpoints",
                                       PageHeaders(session), "{}"))),
            kInvalid);
  // The body would make a GET invalid, but another method gets the not-found answer instead, so
  // the route is settled before the request's shape is checked.
  EXPECT_EQ(Line(bridge.Do(MakeRequest("POST", "/v1/sessions/current/checkpoints",
                                       PageHeaders(session), "{}"))),
            kNotFound);
  // The page's headers alone pass the guard, but without a session header the request is invalid.
  EXPECT_EQ(bridge.Get("/v1/sessions/current/checkpoints"), kInvalid);
}

}  // namespace
}  // namespace darovidiz::dashboardbridge
