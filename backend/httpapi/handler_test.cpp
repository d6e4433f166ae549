// The continuity API's routing, pipelines and answers over a recording Core fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fault.h"
#include "core/session_testing.h"
#include "httpapi/httpapi.h"
#include "httpapi/httpapi_testing.h"
#include "httpapi/project.h"
#include "internal/domain/memory.h"

namespace darovidiz::httpapi {
namespace {

using namespace httpapi_testing;

// A macro and not a constant, because the tests paste it between neighbouring string literals and
// the compiler joins adjacent literals only. It is one write object with no workspace_id, unlike
// the full record that Memory builds.
#define DZ_MEMORY_WRITE                                                                       \
  R"({"memory_id":"m-1","visibility":"shared","payload":{"kind":"semantic","subject":"api",)" \
  R"("predicate":"port","object":8080},"provenance":{"kind":"user","actor_id":"alice",)"      \
  R"("captured_at":"2024-04-30T09:15:00Z"},"temporal":{"valid_from":"2024-01-01T00:00:00Z",)" \
  R"("transaction_from":"2024-01-02T00:00:00Z"}})"

// A complete create command, so a test that sends it and gets a 422 can blame what it changed and
// not the body. The version of 0 goes with a stream that has no events yet.
constexpr std::string_view kCreateGoal =
    R"({"expected_stream_version":0,"title":"T","description":"D","criteria":[{"criterion_id":)"
    R"("c1","description":"x","updated_at":"2024-05-01T12:00:00Z"}]})";
constexpr std::string_view kCheckpoint =
    R"({"expected_stream_version":1,"expected_goal_version":1,"progress":{"fraction_complete":)"
    R"(0.5,"summary":"half"},"working_state":{}})";
constexpr std::string_view kResolveConflict =
    R"({"expected_stream_version":1,"resolution":{"strategy":"manual","resolved_by":"a",)"
    R"("resolved_at":"2024-05-01T12:00:00Z","rationale":"r"}})";
constexpr std::string_view kCheckDrift =
    R"({"goal_id":"g1","expected_stream_version":1,"action":{"action_id":"a1","action_type":)"
    R"("edit","requested_by":"x","requested_at":"2024-05-01T12:00:00Z"}})";

// Builds a record by decoding JSON, so it passes the same domain checks as a decoded one. The id
// is pasted in without escaping and must hold no quotes or backslashes.
domain::MemoryRecord Memory(std::string id) {
  auto v = canonical::Decode(
      R"({"memory_id":")" + id +
      R"(","workspace_id":"ws-1","visibility":"shared","payload":{"kind":"semantic","subject":)"
      R"("api","predicate":"port","object":8080},"provenance":{"kind":"user","actor_id":)"
      R"("alice","captured_at":"2024-04-30T09:15:00Z"},"temporal":{"valid_from":)"
      R"("2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"}})");
  auto m = domain::DecodeMemoryRecord("m", *v);
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a good result.
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  // ASSERT macros need a void function, so a failed decode is reported above and the test goes on
  // with a default record.
  return m.value_or(domain::MemoryRecord{});
}

std::string GoalText() { return core::session_testing::GoalCanonicalText(); }

class ApiTest : public ::testing::Test {
 protected:
  // Seeds the answers that many tests share: empty lists for the list routes, and a goal outcome
  // of status 201 at stream version 3. A test replaces just the answer it is about.
  ApiTest() {
    svc.goal = core::session_testing::RootGoal();
    svc.goals = std::vector<domain::Goal>{};
    svc.events = std::vector<domain::EventRecord>{};
    svc.timeline = std::vector<core::TimelineItem>{};
    svc.conflicts = std::vector<domain::Conflict>{};
    svc.memories = std::vector<domain::MemoryRecord>{};
    // canonical_json is left unset here, so commands answer with the goal value's own canonical
    // form unless a test supplies stored text.
    Outcome<domain::Goal> g;
    g.value = core::session_testing::RootGoal();
    g.http_status = 201;
    g.stream_version = 3;
    svc.goal_outcome = g;
    handler = New(svc);
  }
  // Sends one request through the fixture's handler. With no headers given it carries the full
  // identity set, idempotency key included, even on reads; pass an empty list to send none.
  http::Response Do(std::string method, std::string target,
                    std::optional<std::string> body = std::nullopt,
                    std::vector<http::HeaderField> headers = IdentityHeaders()) {
    return Send(*handler, MakeRequest(std::move(method), std::move(target), std::move(body),
                                      std::move(headers)));
  }
  // The handler works on this very object, which is why tests can change its answers after New has
  // run. It is declared before the handler so that it is destroyed after it.
  RecordingService svc;
  std::shared_ptr<http::Handler> handler;
};

// A known path with the wrong method gets the same plain 404 as an unknown path, and neither
// reaches the Core. Methods match by case, so "get" is not GET, and HEAD is not served by the GET
// route.
TEST_F(ApiTest, RoutesReachTheirOperationAndEverythingElseIs404) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;  // empty: none
    std::string op;    // empty: 404
  };
  // The raw literal stops right after "write": and the macro supplies the object, then the last
  // literal closes the outer brace.
  const std::string mem =
      R"({"expected_stream_version":0,"root_goal_id":"g1","write":)" DZ_MEMORY_WRITE "}";
  // Each row with an operation carries a body its route accepts, since a refused body would stop
  // the request before the Core call that the row looks for. Rows without one cover empty path
  // segments, extra segments, wrong methods and wrong prefixes.
  const std::vector<Case> cases = {
      {"POST", "/v1/goals", std::string(kCreateGoal), "CreateGoal"},
      {"GET", "/v1/goals", "", "ListGoals"},
      {"GET", "/v1/sessions/current/binding", "", "GetSessionBinding"},
      {"POST", "/v1/memories", mem, "WriteMemory"},
      {"POST", "/v1/memories/query", R"({"root_goal_id":"g1"})", "QueryMemories"},
      {"POST", "/v1/resume", R"({"goal_id":"g1","expected_stream_version":1})", "ResumeGoal"},
      {"POST", "/v1/drift/checks", std::string(kCheckDrift), "CheckDrift"},
      {"GET", "/v1/goals/g1", "", "GetGoal"},
      {"PATCH", "/v1/goals/g1", R"({"expected_stream_version":1,"expected_goal_version":1})",
       "UpdateGoal"},
      {"POST", "/v1/goals/g1/transitions",
       R"({"expected_stream_version":1,"expected_goal_version":1,"target_status":"active"})",
       "TransitionGoal"},
      {"GET", "/v1/goals/g1/history", "", "History"},
      {"GET", "/v1/goals/g1/timeline", "", "Timeline"},
      {"POST", "/v1/goals/g1/checkpoints", std::string(kCheckpoint), "Checkpoint"},
      {"GET", "/v1/goals/g1/conflicts", "", "ListConflicts"},
      {"POST", "/v1/conflicts/c1/resolve", std::string(kResolveConflict), "ResolveConflict"},
      {"POST", "/v1/drift/d1/resolve", R"({"expected_stream_version":1,"reason":"ok"})",
       "ResolveDrift"},
      {"GET", "/v1/goals/", "", ""},
      {"GET", "/v1/goals/g1/history/more", "", ""},
      {"GET", "/v1/goals//history", "", ""},
      {"DELETE", "/v1/goals/g1", "", ""},
      {"PUT", "/v1/goals/g1", "{}", ""},
      {"GET", "/v1/resume", "", ""},
      {"HEAD", "/v1/goals", "", ""},
      {"get", "/v1/goals", "", ""},
      {"GET", "/v1/drift/checks", "", ""},
      {"GET", "/v2/goals", "", ""},
      {"GET", "/goals", "", ""},
      {"POST", "/health", "{}", ""},
      {"GET", "/v1/", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // Calls pile up in the recorder across requests, so without this the count of one below would
    // hold for the first row alone.
    svc.calls.clear();
    http::Response res =
        Do(tc.method, tc.target, tc.body.empty() ? std::nullopt : std::optional(tc.body));
    if (tc.op.empty()) {
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_TRUE(svc.calls.empty());
    } else {
      // The status is not checked for matched rows, because the fixture sets up no outcome for
      // several of these operations; the recorded call is proof enough of the route. The assertion
      // also keeps Last() from running on an empty list.
      ASSERT_EQ(svc.calls.size(), 1u);
      EXPECT_EQ(svc.Last().op, tc.op);
    }
  }
}

TEST_F(ApiTest, HealthAndReadinessNeedNoHeaders) {
  // The empty header list matters: the default would send the identity set and hide a route that
  // wrongly asked for it.
  http::Response health = Do("GET", "/health", std::nullopt, {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  http::Response ready = Do("GET", "/ready", std::nullopt, {});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"schema_initialized":true,"status":"ready"})");

  // With default options the service reports ready, as shown above. A callback that returns false
  // turns the same route into a 503 with a Retry-After of 5 seconds.
  Options options;
  options.ready = [](const platform::sync::Context&) { return false; };
  auto not_ready = New(svc, options);
  http::Response r = Send(*not_ready, MakeRequest("GET", "/ready", std::nullopt, {}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"code":"database_unavailable","status":"not_ready"})");
  EXPECT_EQ(r.Header("Retry-After").value_or(""), "5");
  // HEAD is not routed at all, so it gives 404 and not the 503 that a GET gets from this same
  // handler.
  EXPECT_EQ(Send(*not_ready, MakeRequest("HEAD", "/ready", std::nullopt, {})).status, 404);
}

TEST_F(ApiTest, IdentityHeadersAreBoundedTrimmedAndRequiredPerPipeline) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<http::HeaderField> headers;
    bool passes;
  };
  // Swaps one header of the full set: the old one is erased before the new one is added, so it is
  // never sent twice. The marker "<absent>" erases without adding, while a blank value still sends
  // the header.
  auto with = [](std::string name, std::string value) {
    std::vector<http::HeaderField> h = IdentityHeaders();
    // The comparison is exact, so a name must be spelled as in IdentityHeaders. Otherwise the
    // original stays in the list and the row tests something else.
    std::erase_if(h, [&](const http::HeaderField& f) { return f.name == name; });
    if (value != "<absent>") h.push_back({name, value});
    return h;
  };
  const std::string kPost = "POST";
  // Each bound is tried on both sides: 8 to 256 for the key, 255 for the workspace, 160 for agent
  // and session. What is required depends on the route, not the method: the memory query is a POST
  // that needs no key, and the binding is a GET that needs a session. An optional session is still
  // checked when sent. In the 12-byte key the literal is split before "abcd", because those
  // letters are hex digits and would run on into the \xa9 escape.
  const std::vector<Case> cases = {
      {"all present", kPost, "/v1/goals", IdentityHeaders(), true},
      {"no key", kPost, "/v1/goals", with("Idempotency-Key", "<absent>"), false},
      {"key of 7", kPost, "/v1/goals", with("Idempotency-Key", std::string(7, 'k')), false},
      {"key of 8", kPost, "/v1/goals", with("Idempotency-Key", std::string(8, 'k')), true},
      {"key of 256", kPost, "/v1/goals", with("Idempotency-Key", std::string(256, 'k')), true},
      {"key of 257", kPost, "/v1/goals", with("Idempotency-Key", std::string(257, 'k')), false},
      {"blank key", kPost, "/v1/goals", with("Idempotency-Key", "   "), false},
      // Eight bytes of four characters: every event of the command carries the key, and the
      // event's bound counts characters.
      {"key of 4 characters in 8 bytes", kPost, "/v1/goals",
       with("Idempotency-Key", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), false},
      {"key of 8 characters in 12 bytes", kPost, "/v1/goals",
       with("Idempotency-Key",
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
            "abcd"),
       true},
      {"no session on a write", kPost, "/v1/goals", with("X-Vantorel-Session", "<absent>"), false},
      {"workspace of 255", "GET", "/v1/goals", with("X-Vantorel-Workspace", std::string(255, 'w')),
       true},
      {"workspace of 256", "GET", "/v1/goals", with("X-Vantorel-Workspace", std::string(256, 'w')),
       false},
      {"no workspace", "GET", "/v1/goals", with("X-Vantorel-Workspace", "<absent>"), false},
      {"agent of 160", "GET", "/v1/goals", with("X-Vantorel-Agent", std::string(160, 'a')), true},
      {"agent of 161", "GET", "/v1/goals", with("X-Vantorel-Agent", std::string(161, 'a')), false},
      {"session of 160", "GET", "/v1/goals", with("X-Vantorel-Session", std::string(160, 's')),
       true},
      {"optional session of 161", "GET", "/v1/goals",
       with("X-Vantorel-Session", std::string(161, 's')), false},
      {"read without session", "GET", "/v1/goals", with("X-Vantorel-Session", "<absent>"), true},
      {"binding without session", "GET", "/v1/sessions/current/binding",
       with("X-Vantorel-Session", "<absent>"), false},
      {"query without key", kPost, "/v1/memories/query", with("Idempotency-Key", "<absent>"), true},
  };
  // With a binding ready to be returned, the refusal of the binding row can be put down to its
  // missing session header.
  svc.binding = core::SessionBindingReceipt{};
  svc.binding->root = core::session_testing::RootGoal();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc.calls.clear();
    const bool has_body = tc.method == "POST";
    // The table posts to two targets, goals and the memory query, so one alternative body is
    // enough. GET rows send none.
    const std::string body =
        tc.target == "/v1/goals" ? std::string(kCreateGoal) : R"({"root_goal_id":"g1"})";
    http::Response res =
        Do(tc.method, tc.target, has_body ? std::optional(body) : std::nullopt, tc.headers);
    if (tc.passes) {
      EXPECT_EQ(svc.calls.size(), 1u);
      // Passing rows mix creates and reads, whose success statuses differ, so the check is just
      // that validation did not refuse them.
      EXPECT_NE(res.status, 422);
    } else {
      EXPECT_EQ(res.status, 422);
      EXPECT_EQ(res.body, kValidationBody);
      EXPECT_TRUE(svc.calls.empty());
    }
  }
}

// Surrounding spaces and tabs are cut before the values reach the Core. With no resolver set, the
// agent header alone makes the actor: it becomes both actor_id and agent_id, with the kind
// "agent".
TEST_F(ApiTest, MetadataCarriesTheTrimmedHeadersAndTheDefaultActor) {
  std::vector<http::HeaderField> h = {{"X-Vantorel-Workspace", "  local\t"},
                                      {"X-Vantorel-Agent", " dashboard-browser "},
                                      {"X-Vantorel-Session", " s-9 "},
                                      {"Idempotency-Key", " key-00000009 "}};
  ASSERT_EQ(Do("POST", "/v1/goals", std::string(kCreateGoal), h).status, 201);
  // These checks come before the next request, which would make another call the last one.
  const core::CommandMeta& meta = svc.Last().meta;
  EXPECT_EQ(meta.workspace.workspace_id, "local");
  EXPECT_EQ(meta.workspace.timezone, "UTC");
  EXPECT_FALSE(meta.workspace.name);
  EXPECT_FALSE(meta.workspace.policy_version);
  EXPECT_EQ(meta.session_id, "s-9");
  EXPECT_EQ(meta.idempotency_key, "key-00000009");
  EXPECT_EQ(meta.actor.actor_id, "dashboard-browser");
  EXPECT_EQ(meta.actor.kind, "agent");
  EXPECT_EQ(meta.actor.agent_id, "dashboard-browser");
  EXPECT_FALSE(meta.actor.display_name);
  EXPECT_TRUE(meta.actor.roles.empty());

  // Reads carry no key even when one is sent.
  ASSERT_EQ(Do("GET", "/v1/goals").status, 200);
  EXPECT_EQ(svc.Last().meta.idempotency_key, "");

  // A resolver's fault is answered as that fault; its other errors as validation failures.
  Options options;
  // The resolver takes the place of the default actor. Its fault keeps its own status, so the
  // answer below is 404 and not the 422 of a bad header.
  options.identity_resolver = [](std::string_view, std::string_view) {
    return errors::Result<domain::ActorContext>(
        errors::Fail(core::AsError(core::NewFault("not_found", "no such agent"))));
  };
  auto refusing = New(svc, options);
  http::Response res = Send(*refusing, MakeRequest("GET", "/v1/goals"));
  EXPECT_EQ(res.status, 404);
}

TEST_F(ApiTest, BodiesAreBoundedAndMustBeOneObject) {
  const std::string small = R"({"root_goal_id":"g1"})";
  struct Case {
    std::string name;
    std::optional<std::string> body;
    bool passes;
  };
  // The limit is 1 MiB inclusive and counts padding: the object is 21 bytes, so 1048555 spaces
  // reach exactly 1048576 bytes and one more is refused. Trailing spaces are fine, but a second
  // value after the object is not. Duplicate and unknown keys are refused too, not dropped.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", small + std::string((1 << 20) - small.size(), ' '), true},
      {"1 MiB and one byte", small + std::string((1 << 20) - small.size() + 1, ' '), false},
      {"no body", std::nullopt, false},
      {"empty body", "", false},
      {"array", "[]", false},
      {"string", R"("x")", false},
      {"duplicate key", R"({"root_goal_id":"g1","root_goal_id":"g2"})", false},
      {"trailing data", small + "{}", false},
      {"wrong type", R"({"root_goal_id":5})", false},
      {"unknown key", R"({"root_goal_id":"g1","extra":1})", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc.calls.clear();
    // The memory query suits this test because it needs a body but no idempotency key.
    http::Response res = Do("POST", "/v1/memories/query", tc.body);
    if (tc.passes) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(svc.calls.size(), 1u);
    } else {
      EXPECT_EQ(res.status, 422);
      EXPECT_EQ(res.body, kValidationBody);
      EXPECT_TRUE(svc.calls.empty());
    }
  }
  // The server's own flag of an oversized body is refused the same way.
  http::Request r = MakeRequest("POST", "/v1/memories/query", small);
  // The body itself is small and valid, so the flag is the sole reason for the refusal.
  r.body_too_large = true;
  EXPECT_EQ(Send(*handler, r).status, 422);
}

TEST_F(ApiTest, FaultsAnswerWithTheirEnvelopeAndOtherErrorsAsInternal) {
  core::Fault fault("version_conflict", 409, "stream moved");
  // The versions are given with stream_version first, yet the expected body has goal_version
  // first, since canonical JSON sorts its keys.
  fault.current_versions = {{"stream_version", 7}, {"goal_version", 2}};
  domain::CompletionBlocker blocker;
  blocker.kind = "criterion";
  blocker.resource_id = "c1";
  blocker.detail = "pending";
  fault.blockers.push_back(blocker);
  fault.metadata.Set("goal_id", canonical::Value("g1"));
  // The fault is wrapped to show that the handler finds it inside an error chain. The wrapper's
  // own text does not appear in the answer; the detail is the fault's "stream moved".
  svc.fail = errors::Wrap(core::AsError(fault), "service: create goal");
  http::Response res = Do("POST", "/v1/goals", std::string(kCreateGoal));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"blockers":[{"detail":"pending","kind":"criterion","resource_id":"c1"}],)"
                      R"("code":"version_conflict","current_versions":{"goal_version":2,)"
                      R"("stream_version":7},"detail":"stream moved","metadata":{"goal_id":"g1"},)"
                      R"("status":409})");

  // A fault with no blockers, versions or metadata still sends all three keys, as an empty list
  // and empty objects, so clients can rely on the shape.
  svc.fail = core::AsError(core::NewFault("not_found", "goal not found"));
  res = Do("GET", "/v1/goals/g9");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"blockers":[],"code":"not_found","current_versions":{},)"
                      R"("detail":"goal not found","metadata":{},"status":404})");

  // An error that carries no fault becomes a fixed 500 body. Its text holds a file path, which
  // must not reach the client, so the whole body is compared.
  svc.fail = errors::Error("sqlite: disk I/O error at /secret/path");
  res = Do("GET", "/v1/goals");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"blockers":[],"code":"internal_error","current_versions":{},)"
                      R"("detail":"Internal server error.","metadata":{},"status":500})");
}

TEST_F(ApiTest, CommandsAnswerTheStoredTextTheirStatusAndStreamVersion) {
  // The stored text wins over the value, even when they differ.
  Outcome<domain::Goal> replay;
  // The value is a real goal while the stored text below is something else entirely, so the body
  // shows which of the two was used.
  replay.value = core::session_testing::RootGoal();
  replay.http_status = 201;
  replay.stream_version = 4;
  replay.canonical_json = R"({"stored":"text","z":[1,2]})";
  replay.replayed = true;
  svc.goal_outcome = replay;
  http::Response res = Do("POST", "/v1/goals", std::string(kCreateGoal));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"stored":"text","z":[1,2]})");
  // The ETag is the stream version in double quotes; the other header carries the same number
  // bare.
  EXPECT_EQ(res.Header("ETag"), "\"4\"");
  EXPECT_EQ(res.Header("X-Vantorel-Stream-Version"), "4");

  // No usable stored text: the value's canonical form. A status of 0 falls back to the route's.
  for (std::string stored : {"", "{not json"}) {
    SCOPED_TRACE(stored);
    Outcome<domain::Goal> fresh;
    fresh.value = core::session_testing::RootGoal();
    // Status 0 is tried on two routes with the same outcome: the create answers 201 and the patch
    // 200, so the fallback belongs to the route and not to the outcome.
    fresh.http_status = 0;
    // A stream version of 0 stands for none, and both version headers are then left out and not
    // sent as "0".
    fresh.stream_version = 0;
    fresh.canonical_json = stored;
    svc.goal_outcome = fresh;
    res = Do("POST", "/v1/goals", std::string(kCreateGoal));
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, GoalText());
    EXPECT_FALSE(res.Header("ETag"));
    EXPECT_FALSE(res.Header("X-Vantorel-Stream-Version"));
    res = Do("PATCH", "/v1/goals/g1", R"({"expected_stream_version":1,"expected_goal_version":1})");
    EXPECT_EQ(res.status, 200);
  }
  // The Core's own status is kept.
  Outcome<domain::Goal> odd;
  odd.value = core::session_testing::RootGoal();
  // 202 is used because it differs from the 200 and 201 that the routes fall back to, so it can
  // come from the outcome alone.
  odd.http_status = 202;
  odd.stream_version = 1;
  svc.goal_outcome = odd;
  res = Do("POST", "/v1/goals/g1/transitions",
           R"({"expected_stream_version":1,"expected_goal_version":1,"target_status":"paused"})");
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.Header("ETag"), "\"1\"");
}

TEST_F(ApiTest, GoalReadsAndTheirVersions) {
  domain::Goal goal = core::session_testing::RootGoal();
  // On reads the version headers come from the goal itself: none at 0, and 12 once the goal
  // carries 12. The body repeats the number.
  goal.stream_version = 0;
  svc.goal = goal;
  http::Response res = Do("GET", "/v1/goals/g-1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(svc.LastArg<core::GoalQuery>().goal_id, "g-1");
  EXPECT_FALSE(res.Header("ETag"));
  goal.stream_version = 12;
  svc.goal = goal;
  res = Do("GET", "/v1/goals/g-1");
  EXPECT_EQ(res.Header("ETag"), "\"12\"");
  EXPECT_EQ(res.Header("X-Vantorel-Stream-Version"), "12");
  auto v = canonical::Decode(res.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsObject().Find("stream_version")->AsInt().Int64().first, 12);

  // An empty list, then one of one goal.
  res = Do("GET", "/v1/goals");
  EXPECT_EQ(res.body, R"({"items":[]})");
  svc.goals = std::vector<domain::Goal>{core::session_testing::RootGoal()};
  // %2B is an encoded plus sign, so the limit arrives as "+50" and is read as 50. A bare plus in a
  // query string would commonly mean a space.
  res = Do("GET", "/v1/goals?parent_goal_id=p1&status=active&limit=%2B50");
  EXPECT_EQ(res.body, "{\"items\":[" + GoalText() + "]}");
  const auto& q = svc.LastArg<core::GoalListQuery>();
  EXPECT_EQ(q.parent_goal_id, "p1");
  EXPECT_EQ(q.status, "active");
  EXPECT_EQ(q.limit, 50);
}

TEST_F(ApiTest, QueryParametersOfTheListRoutes) {
  struct Case {
    std::string target;
    bool passes;
  };
  // An empty limit or status counts as not sent, while 0 is out of range. The goal list allows up
  // to 500 and the timeline up to 2000. The version 99999999999 needs more than 32 bits and
  // passes; twenty nines overflow 64 bits and are refused, not clamped. Unknown parameters are
  // ignored, unlike unknown body keys.
  const std::vector<Case> cases = {
      {"/v1/goals?limit=5x", false},
      {"/v1/goals?limit=501", false},
      {"/v1/goals?limit=0", false},
      {"/v1/goals?limit=500", true},
      {"/v1/goals?limit=", true},
      {"/v1/goals?parent_goal_id=" + std::string(161, 'p'), false},
      {"/v1/goals?parent_goal_id=" + std::string(160, 'p'), true},
      {"/v1/goals?status=finished", false},
      {"/v1/goals?status=", true},
      {"/v1/goals/g1/history?after_stream_version=-1", false},
      {"/v1/goals/g1/history?after_stream_version=99999999999", true},
      {"/v1/goals/g1/history?after_stream_version=99999999999999999999", false},
      {"/v1/goals/g1/timeline?limit=0", false},
      {"/v1/goals/g1/timeline?limit=2001", false},
      {"/v1/goals/g1/timeline?limit=2000", true},
      {"/v1/goals/g1/timeline?unknown=1", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    svc.calls.clear();
    http::Response res = Do("GET", tc.target);
    EXPECT_EQ(res.status, tc.passes ? 200 : 422);
    EXPECT_EQ(svc.calls.size(), tc.passes ? 1u : 0u);
  }
  // With nothing sent, the route's default reaches the Core: 100 for goals and 500 for the
  // timeline.
  Do("GET", "/v1/goals");
  EXPECT_EQ(svc.LastArg<core::GoalListQuery>().limit, 100);
  EXPECT_FALSE(svc.LastArg<core::GoalListQuery>().parent_goal_id);
  Do("GET", "/v1/goals/g1/timeline");
  EXPECT_EQ(svc.LastArg<core::HistoryQuery>().limit, 500);
  EXPECT_EQ(svc.LastArg<core::HistoryQuery>().after_version, 0);
  Do("GET", "/v1/goals/g1/history?after_stream_version=4");
  EXPECT_EQ(svc.LastArg<core::HistoryQuery>().after_version, 4);
  // History and conflicts pass on a limit of 0 when none is sent, so the Core sees 0 from these
  // routes though a client may not send it to the timeline.
  EXPECT_EQ(svc.LastArg<core::HistoryQuery>().limit, 0);
  Do("GET", "/v1/goals/g1/conflicts");
  EXPECT_EQ(svc.LastArg<core::ConflictQuery>().goal_id, "g1");
  EXPECT_FALSE(svc.LastArg<core::ConflictQuery>().status);
  EXPECT_EQ(svc.LastArg<core::ConflictQuery>().limit, 0);
}

TEST_F(ApiTest, HistorySendsTheLastEventsVersion) {
  // With no events there is no version to report, so the header is absent.
  http::Response res = Do("GET", "/v1/goals/g1/history");
  EXPECT_EQ(res.body, R"({"items":[]})");
  EXPECT_FALSE(res.Header("ETag"));
  domain::EventRecord e;
  e.event_id = "e1";
  e.stream_id = "g1";
  e.stream_version = 5;
  e.event_type = "goal.created";
  e.actor.actor_id = "a";
  e.actor.kind = "agent";
  e.workspace_id = "w";
  // The copy differs in its id and version alone. With versions 5 and 6 in order, the header must
  // be 6, which rules out the first event as its source.
  domain::EventRecord later = e;
  later.event_id = "e2";
  later.stream_version = 6;
  svc.events = std::vector<domain::EventRecord>{e, later};
  res = Do("GET", "/v1/goals/g1/history");
  EXPECT_EQ(res.Header("X-Vantorel-Stream-Version"), "6");
  auto v = canonical::Decode(res.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsObject().Find("items")->AsArray().size(), 2u);
}

TEST_F(ApiTest, MemoryWritesAnswerByTheirForm) {
  Outcome<std::vector<domain::MemoryRecord>> two;
  two.value = {Memory("m-1"), Memory("m-2")};
  two.http_status = 201;
  two.stream_version = 9;
  // This text matches neither form's projection, so each answer below tells whether it came from
  // the records or from the stored text.
  two.canonical_json = R"({"memories":[]})";
  svc.memory_outcome = two;
  const std::string one_form =
      R"({"expected_stream_version":8,"root_goal_id":"g1","write":)" DZ_MEMORY_WRITE "}";
  // The same write appears twice on purpose: both must reach the Core, as the count of two below
  // shows.
  const std::string list_form =
      R"({"expected_stream_version":8,"root_goal_id":"g1","writes":[)" DZ_MEMORY_WRITE
      "," DZ_MEMORY_WRITE "]}";

  // The list form answers with an items object built from the records, even though stored text is
  // present.
  http::Response res = Do("POST", "/v1/memories", list_form);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("ETag"), "\"9\"");
  auto v = canonical::Decode(res.body);
  ASSERT_TRUE(v);
  const auto& items = v->AsObject().Find("items")->AsArray();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].AsObject().Find("memory_id")->AsString(), "m-2");
  const auto& cmd = svc.LastArg<core::WriteMemoryCommand>();
  EXPECT_EQ(cmd.root_goal_id, "g1");
  EXPECT_EQ(cmd.writes.size(), 2u);
  EXPECT_EQ(cmd.expected_stream_version, 8);

  // The single form with two records written falls back to the stored text.
  res = Do("POST", "/v1/memories", one_form);
  EXPECT_EQ(res.body, R"({"memories":[]})");

  // The copy keeps the stored text and changes just the records. With exactly one record the
  // single form answers that bare record, with no items around it, and again prefers it to the
  // text.
  Outcome<std::vector<domain::MemoryRecord>> one = two;
  one.value = {Memory("m-1")};
  svc.memory_outcome = one;
  res = Do("POST", "/v1/memories", one_form);
  EXPECT_EQ(res.status, 201);
  v = canonical::Decode(res.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsObject().Find("memory_id")->AsString(), "m-1");
  EXPECT_EQ(svc.LastArg<core::WriteMemoryCommand>().writes.size(), 1u);
}

TEST_F(ApiTest, ReceiptsWithoutStoredTextAreProjected) {
  // Just the ids, actor and goal are filled in, so every collection and the checkpoint stay empty
  // for the checks below.
  core::ResumeBundle bundle;
  bundle.bundle_id = "b1";
  bundle.goal = core::session_testing::RootGoal();
  bundle.context.workspace.workspace_id = "w";
  bundle.context.session.session_id = "s";
  bundle.context.session.workspace_id = "w";
  bundle.context.session.actor.actor_id = "a";
  bundle.context.session.actor.kind = "agent";
  Outcome<core::ResumeBundle> resume;
  resume.value = bundle;
  resume.http_status = 200;
  resume.stream_version = 2;
  svc.resume_outcome = resume;
  http::Response res = Do("POST", "/v1/resume", R"({"goal_id":"g1","expected_stream_version":1})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = canonical::Decode(res.body);
  ASSERT_TRUE(v);
  const canonical::ObjectView o = v->AsObject();
  // A missing checkpoint is written as null, while missing lists are written as empty arrays. The
  // keys themselves are present in both cases.
  EXPECT_TRUE(o.Find("checkpoint")->IsNull());
  for (std::string_view key : {"ancestor_goals", "subgoals", "memories", "conflicts",
                               "drift_events", "events", "integrity_warnings"}) {
    SCOPED_TRACE(key);
    // Find gives null for a missing key, so this must stop the test before the next line
    // dereferences it.
    ASSERT_NE(o.Find(key), nullptr);
    EXPECT_TRUE(o.Find(key)->IsArray() && o.Find(key)->AsArray().empty());
  }
  const auto& cmd = svc.LastArg<core::ResumeGoalCommand>();
  EXPECT_FALSE(cmd.replay_scope);
  EXPECT_FALSE(cmd.checkpoint_id);
  // An unknown replay_scope is refused, whereas leaving it out, as above, reaches the Core as an
  // unset value.
  EXPECT_EQ(
      Do("POST", "/v1/resume", R"({"goal_id":"g1","expected_stream_version":1,"replay_scope":"x"})")
          .status,
      422);
}

// Every Core call runs under the request's own context, so that the server's cancellation (a
// client gone, a shutdown past its deadline) reaches it.
TEST(ApiContextTest, CoreCallsRunUnderTheRequestsContext) {
  // Notes the state of the context handed to the Core, then passes the call on to the recorder.
  // One read and one write are overridden, to cover both kinds of request.
  class ContextProbe : public RecordingService {
   public:
    errors::Result<domain::Goal> GetGoal(const core::CallContext& ctx,
                                         const core::CommandMeta& meta,
                                         const core::GoalQuery& q) override {
      seen.push_back(ctx.Err());
      return RecordingService::GetGoal(ctx, meta, q);
    }
    errors::Result<Outcome<domain::Goal>> CreateGoal(const core::CallContext& ctx,
                                                     const core::CommandMeta& meta,
                                                     const core::CreateGoalCommand& cmd) override {
      seen.push_back(ctx.Err());
      return RecordingService::CreateGoal(ctx, meta, cmd);
    }
    std::vector<errors::Status> seen;
  };
  ContextProbe svc;
  auto handler = New(svc);
  auto cancel = platform::sync::WithCancel(platform::sync::Background());
  // Cancelling before either request is sent avoids any race. If the handler ran the Core under a
  // fresh context, the probe would see no error.
  cancel.cancel();
  http::Request read = MakeRequest("GET", "/v1/goals/g-1");
  read.context = cancel.ctx;
  http::Request write = MakeRequest("POST", "/v1/goals", std::string(kCreateGoal));
  write.context = cancel.ctx;
  (void)Send(*handler, read);
  (void)Send(*handler, write);
  // Both calls must still arrive: the handler passes the cancelled context on and does not refuse
  // the request itself.
  ASSERT_EQ(svc.seen.size(), 2u);
  for (const auto& err : svc.seen) {
    // A status that has a value means no error, thus a live context. The assertion also guards the
    // error() call that follows.
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(errors::Is(err.error(), platform::sync::kErrCanceled));
  }
}

TEST(ProjectTest, TimelineSessionAndBindingForms) {
  core::TimelineItem item;
  item.source_kind = "memory";
  item.resource_id = "m1";
  // 1714564800 seconds is 2024-05-01T12:00:00Z and the last digit adds one microsecond, which must
  // survive as .000001 in the text.
  item.occurred_at = platform::time::Instant::FromUnixMicros(1714564800000001);
  auto t = ProjectTimeline(item);
  ASSERT_TRUE(t);
  // The unset stream version becomes null and the unset payload an empty object. Should encoding
  // fail, value_or gives an empty string and the comparison reports it.
  EXPECT_EQ(canonical::Encode(*t).value_or(""),
            R"({"occurred_at":"2024-05-01T12:00:00.000001Z","payload":{},"resource_id":"m1",)"
            R"("source_kind":"memory","stream_version":null})");

  core::SessionRecord s;
  s.session_id = "s1";
  s.workspace_id = "w";
  s.status = "open";
  s.version = 2;
  // The epoch has no fraction, yet the text keeps six digits, so every instant has the same width.
  s.started_at = platform::time::Instant::FromUnixMicros(0);
  auto sv = ProjectSession(s);
  ASSERT_TRUE(sv);
  EXPECT_EQ(canonical::Encode(*sv).value_or(""),
            R"({"actor_id":null,"context":{},"ended_at":null,"parent_session_id":null,)"
            R"("root_goal_id":null,"rsi_policy_revision":0,"session_id":"s1",)"
            R"("started_at":"1970-01-01T00:00:00.000000Z","status":"open","version":2,)"
            R"("workspace_id":"w"})");

  core::SessionBindingReceipt b;
  b.session.session_id = "s1";
  b.session.workspace_id = "w";
  b.session.actor.actor_id = "a";
  b.session.actor.kind = "agent";
  b.workspace.workspace_id = "w";
  b.actor = b.session.actor;
  b.root = core::session_testing::RootGoal();
  auto bv = ProjectBinding(b);
  ASSERT_TRUE(bv);
  const canonical::Value& ws = *bv->AsObject().Find("workspace");
  // The test sets no name, policy version or timezone: the first two come out as null and the
  // timezone as its default, UTC.
  EXPECT_EQ(canonical::Encode(ws).value_or(""),
            R"({"name":null,"policy_version":null,"timezone":"UTC","workspace_id":"w"})");
  // A goal nested in a binding has the same text as a goal answered alone.
  EXPECT_EQ(canonical::Encode(*bv->AsObject().Find("root")).value_or(""), GoalText());
  EXPECT_EQ(bv->AsObject().Find("schema_version")->AsInt().Int64().first, 1);

  // An instant finer than the canonical form holds is refused, not brought down.
  item.occurred_at = platform::time::Instant{1714564800, 1};
  EXPECT_FALSE(ProjectTimeline(item));
}

}  // namespace
}  // namespace darovidiz::httpapi
