/*
 * Sends JSON requests through the server's CallTool and checks whether they are refused, what
 * query the recording service saw, and what text or fault comes back. The tests seed fields of
 * svc_, make a call and read the recorded query from the same object, so checks on a query belong
 * before the next call to that tool. The tests at the end use the list and canonical-result
 * templates directly, without a server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/read_filters.h"
#include "mcpserver/typed_lists.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;
using mcpserver_testing::CodeOf;
using mcpserver_testing::RecordingService;
using mcpserver_testing::SampleScope;
using mcpserver_testing::Written;

class ReadToolsTest : public mcpserver_testing::ServerTest {
 protected:
  // Joins the request into the arguments as raw text instead of building a JSON value, so
  // spellings such as 10.0, 1e2 or 9223372036854775808 reach the server's parser exactly as the
  // test wrote them.
  ToolResult Call(std::string_view name, std::string_view request) {
    return server_->CallTool(CallContext(), name,
                             std::string(R"({"request":)") + std::string(request) + "}");
  }
};

// 100 three-byte characters: 100 code points, 300 bytes.
std::string Wide() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "\u20ac";
  return s;
}

TEST_F(ReadToolsTest, RequestChecks) {
  // The quotes belong to these strings because they are spliced into raw JSON. b160 and b161 lie
  // on either side of the byte limit on a goal id. wide exceeds that limit in bytes but not in
  // code points, so it tells tools that count bytes from tools that count code points.
  const std::string wide = "\"" + Wide() + "\"";
  const std::string b160 = "\"" + std::string(160, 'g') + "\"";
  const std::string b161 = "\"" + std::string(161, 'g') + "\"";
  struct Case {
    std::string tool;
    std::string request;
    bool valid;
  };
  // 9223372036854775807 is the largest int64_t; the next number no longer fits. Null is judged
  // member by member: it passes for status in the goal list and in conflicts, but not for limit or
  // statuses. The long statuses array holds eleven entries and is refused although each entry is a
  // valid status.
  const std::vector<Case> cases = {
      // get goal: bytes, other members ignored
      {"vantorel_get_goal", R"({"goal_id":)" + b160 + "}", true},
      {"vantorel_get_goal", R"({"goal_id":)" + b161 + "}", false},
      {"vantorel_get_goal", R"({"goal_id":)" + wide + "}", false},
      {"vantorel_get_goal", R"({"goal_id":""})", false},
      {"vantorel_get_goal", R"({"goal_id":7})", false},
      {"vantorel_get_goal", R"({"goal_id":null})", false},
      {"vantorel_get_goal", R"({"goal_id":"g","whatever":1})", true},
      // timeline: bytes, other members ignored, limit 1..2000
      {"vantorel_get_timeline", R"({"goal_id":)" + wide + "}", false},
      {"vantorel_get_timeline", R"({"goal_id":"g","limit":2000,"extra":true})", true},
      {"vantorel_get_timeline", R"({"goal_id":"g","limit":2001})", false},
      {"vantorel_get_timeline", R"({"goal_id":"g","limit":null})", false},
      // history: code points, closed, after version not negative
      {"vantorel_get_history", R"({"goal_id":)" + wide + "}", true},
      {"vantorel_get_history", R"({"goal_id":"g","after_stream_version":-1})", false},
      {"vantorel_get_history", R"({"goal_id":"g","after_stream_version":9223372036854775807})",
       true},
      {"vantorel_get_history", R"({"goal_id":"g","after_stream_version":9223372036854775808})",
       false},
      {"vantorel_get_history", R"({"goal_id":"g","limit":5})", false},
      {"vantorel_get_history", R"({"goal_id":null})", false},
      // conflicts: code points, closed, status enumeration
      {"vantorel_list_conflicts", R"({"goal_id":)" + wide + "}", true},
      {"vantorel_list_conflicts", R"({"goal_id":"g","status":null})", true},
      {"vantorel_list_conflicts", R"({"goal_id":"g","status":"resolved"})", true},
      {"vantorel_list_conflicts", R"({"goal_id":"g","status":""})", false},
      {"vantorel_list_conflicts", R"({"goal_id":"g","status":"Open"})", false},
      {"vantorel_list_conflicts", R"({"goal_id":"g","limit":5})", false},
      // list goals
      {"vantorel_list_goals", R"({})", true},
      {"vantorel_list_goals", R"({"limit":500,"status":null,"parent_goal_id":null})", true},
      {"vantorel_list_goals", R"({"limit":0})", false},
      {"vantorel_list_goals", R"({"limit":501})", false},
      {"vantorel_list_goals", R"({"limit":10.5})", false},
      {"vantorel_list_goals", R"({"limit":10.0})", false},
      {"vantorel_list_goals", R"({"limit":1e2})", false},
      {"vantorel_list_goals", R"({"limit":null})", false},
      {"vantorel_list_goals", R"({"status":"archived"})", false},
      {"vantorel_list_goals", R"({"parent_goal_id":""})", false},
      {"vantorel_list_goals", R"({"unknown":1})", false},
      // memory query
      {"vantorel_query_memory", R"({"root_goal_id":"r"})", true},
      {"vantorel_query_memory", R"({"root_goal_id":"r","query":""})", true},
      {"vantorel_query_memory", R"({"root_goal_id":"r","canonical_identity":""})", false},
      {"vantorel_query_memory", R"({"root_goal_id":"r","statuses":null})", false},
      {"vantorel_query_memory", R"({"root_goal_id":"r","statuses":"active"})", false},
      {"vantorel_query_memory",
       R"({"root_goal_id":"r","statuses":["active","active","active","active","active","active","active","active","active","active","active"]})",
       false},
      {"vantorel_query_memory", R"({"root_goal_id":"r","statuses":["gone"]})", false},
      {"vantorel_query_memory", R"({"root_goal_id":"r","valid_at":"2024-05-01"})", false},
      {"vantorel_query_memory",
       R"({"root_goal_id":"r","valid_at":"2024-05-01T10:00:00.123456789+02:00"})", true},
      {"vantorel_query_memory", R"({"root_goal_id":"r","kind":"semantic","visibility":"shared"})",
       true},
      {"vantorel_query_memory", R"({"root_goal_id":"r","visibility":"private"})", false},
      {"vantorel_query_memory", R"({"root_goal_id":"r","limit":500})", true},
      {"vantorel_query_memory", R"({"root_goal_id":"r","limit":501})", false},
      {"vantorel_query_memory", R"({"root_goal_id":"r","extra":null})", false},
      {"vantorel_query_memory", R"({})", false},
      // binding: nothing at all
      {"vantorel_get_session_binding", R"({"schema_version":1})", false},
  };
  for (const Case& c : cases) {
    const int before = svc_->calls;
    ToolResult r = Call(c.tool, c.request);
    const bool refused = CodeOf(r) == "domain_validation_failed";
    EXPECT_EQ(refused, !c.valid) << c.tool << " " << c.request << ": " << Written(r);
    // A refused request must leave the count unchanged, which shows that validation runs before
    // the service is called; an accepted one must raise it, by however many calls the tool makes.
    EXPECT_EQ(svc_->calls > before, c.valid) << c.tool << " " << c.request;
  }
}

TEST_F(ReadToolsTest, QueriesBuiltFromTheRequest) {
  ASSERT_FALSE(Call("vantorel_list_goals", "{}").is_error);
  EXPECT_EQ(svc_->goal_list_query->limit, 100);
  EXPECT_FALSE(svc_->goal_list_query->status);
  EXPECT_FALSE(svc_->goal_list_query->parent_goal_id);
  Call("vantorel_list_goals", R"({"status":"paused","parent_goal_id":"p"})");
  EXPECT_EQ(*svc_->goal_list_query->status, "paused");
  EXPECT_EQ(*svc_->goal_list_query->parent_goal_id, "p");

  Call("vantorel_get_history", R"({"goal_id":"g","after_stream_version":4})");
  EXPECT_EQ(svc_->history_query->after_version, 4);
  EXPECT_EQ(svc_->history_query->limit, 500);

  Call("vantorel_get_timeline", R"({"goal_id":"g"})");
  EXPECT_EQ(svc_->timeline_query->limit, 500);
  EXPECT_EQ(svc_->timeline_query->after_version, 0);

  Call("vantorel_list_conflicts", R"({"goal_id":"g","status":"open"})");
  EXPECT_EQ(*svc_->conflict_query->status, "open");
  EXPECT_EQ(svc_->conflict_query->limit, 500);

  Call("vantorel_query_memory",
       R"({"root_goal_id":"r","valid_at":"2024-05-01T10:00:00+02:00",)"
       R"("known_at":"2024-05-01T07:30:00.5Z","statuses":["active","disputed","active"],)"
       R"("query":"","owner_agent_id":null})");
  // q refers to the query held in svc_, which the next vantorel_query_memory call replaces, so
  // everything read through q has to be checked before that call.
  const core::MemoryQuery& q = *svc_->memory_query;
  EXPECT_EQ(q.root_goal_id, "r");
  // Times are compared in UTC with six decimals: 10:00 at +02:00 is 08:00Z, and the half second of
  // known_at becomes .500000.
  EXPECT_EQ(platform::time::FormatRFC3339Micros(*q.valid_at), "2024-05-01T08:00:00.000000Z");
  EXPECT_EQ(platform::time::FormatRFC3339Micros(*q.known_at), "2024-05-01T07:30:00.500000Z");
  EXPECT_EQ(q.statuses, (std::vector<std::string>{"active", "disputed", "active"}));
  // An empty query stays a present, empty string, while a null owner_agent_id counts as absent;
  // the two must not be merged.
  EXPECT_EQ(*q.query, "");
  EXPECT_FALSE(q.owner_agent_id);
  EXPECT_EQ(q.limit, 50);
  Call("vantorel_query_memory", R"({"root_goal_id":"r"})");
  EXPECT_EQ(svc_->memory_query->statuses, std::vector<std::string>{"active"});

  // Every read is made under the server's scope without an idempotency key.
  EXPECT_EQ(svc_->last_meta->session_id, "sess-1");
  EXPECT_EQ(svc_->last_meta->actor.actor_id, "agent-1");
  EXPECT_EQ(svc_->last_meta->idempotency_key, "");
}

// The seeded memory stays in svc_ for both calls, so the second answer is empty because of the
// request and not for lack of data. A missing statuses member falls back to active, whereas []
// selects no status and so answers no items, without an error.
TEST_F(ReadToolsTest, EmptyStatusListAnswersNoMemories) {
  svc_->memories = {mcpserver_testing::SampleMemory()};
  ToolResult all = Call("vantorel_query_memory", R"({"root_goal_id":"r"})");
  ASSERT_FALSE(all.is_error) << Written(all);
  EXPECT_EQ(all.structured.AsObject().Find("items")->AsArray().size(), 1u);
  ToolResult none = Call("vantorel_query_memory", R"({"root_goal_id":"r","statuses":[]})");
  ASSERT_FALSE(none.is_error);
  EXPECT_EQ(none.content[0].AsObject().Find("text")->AsString(), R"({"items":[]})");
}

TEST_F(ReadToolsTest, TimelineItems) {
  // The second part of an Instant is nanoseconds: 123000 ns are 123 microseconds, written as
  // .000123 in the expected text.
  core::TimelineItem event{"event", "e-1", platform::time::Instant{1714554000, 123000}, 3,
                           Object{{"k", 1}}};
  core::TimelineItem memory{"memory", "m-1", platform::time::Instant{1714554001, 0}, std::nullopt,
                            Object{}};
  svc_->timeline = {event, memory};
  ToolResult r = Call("vantorel_get_timeline", R"({"goal_id":"g"})");
  ASSERT_FALSE(r.is_error) << Written(r);
  EXPECT_EQ(r.content[0].AsObject().Find("text")->AsString(),
            R"({"items":[{"occurred_at":"2024-05-01T09:00:00.000123Z","payload":{"k":1},)"
            R"("resource_id":"e-1","source_kind":"event","stream_version":3},)"
            R"({"occurred_at":"2024-05-01T09:00:01.000000Z","payload":{},"resource_id":"m-1",)"
            R"("source_kind":"memory","stream_version":null}]})");
  // One nanosecond is not a whole microsecond and cannot be written with six decimals. The tool
  // answers internal_error rather than round the time or leave the item out.
  svc_->timeline = {
      core::TimelineItem{"event", "e-2", platform::time::Instant{1714554000, 1}, 1, Object{}}};
  EXPECT_EQ(CodeOf(Call("vantorel_get_timeline", R"({"goal_id":"g"})")), "internal_error");
}

// Leaves root_goal_id unset, which the rooted case below changes. Actor, workspace id and start
// time appear both in the session and in the receipt around it, and are kept equal here.
core::SessionReceipt UnboundSession(std::string id) {
  core::SessionReceipt r;
  r.session.session.session_id = std::move(id);
  r.session.session.workspace_id = "ws-1";
  r.session.session.actor.actor_id = "agent-1";
  r.session.session.actor.kind = "agent";
  r.session.session.started_at = platform::time::Instant{1714554000, 0};
  r.workspace.workspace_id = "ws-1";
  r.actor = r.session.session.actor;
  r.started_at = platform::time::Instant{1714554000, 0};
  return r;
}

// The resource_type entry is what marks the fault as a missing binding. A plain not_found without
// it is handed back at once, as the first refused case shows.
errors::Error BindingNotFound() {
  core::Fault f = core::NewFault("not_found", "session is not bound");
  f.metadata.Set("resource_type", "session binding");
  return core::AsError(f);
}

// A missing binding is no failure for a session without a root goal: the tool then reads the
// session itself and answers with it and a null root. This holds only when the session read has
// the server's own id, sess-1, and no root goal.
TEST_F(ReadToolsTest, BindingOfASessionWithoutRoot) {
  svc_->binding_error = BindingNotFound();
  svc_->session = UnboundSession("sess-1");
  ToolResult r = Call("vantorel_get_session_binding", "{}");
  ASSERT_FALSE(r.is_error) << Written(r);
  EXPECT_EQ(
      r.content[0].AsObject().Find("text")->AsString(),
      R"({"actor":{"actor_id":"agent-1","agent_id":null,"display_name":null,"kind":"agent",)"
      R"("roles":[]},"root":null,"schema_version":1,"session":{"actor":{"actor_id":"agent-1",)"
      R"("agent_id":null,"display_name":null,"kind":"agent","roles":[]},"correlation_id":null,)"
      R"("parent_session_id":null,"session_id":"sess-1","started_at":"2024-05-01T09:00:00.000000Z",)"
      R"("workspace_id":"ws-1"},"started_at":"2024-05-01T09:00:00.000000Z","workspace":{"name":null,)"
      R"("policy_version":null,"timezone":"UTC","workspace_id":"ws-1"}})");

  // session_reads is the number of session lookups expected: 0 where the binding fault alone
  // settles the answer, 1 where the session is read and then turned down.
  struct Case {
    std::string name;
    std::optional<errors::Error> binding_error;
    std::optional<core::SessionReceipt> session;
    int session_reads;
  };
  core::SessionReceipt rooted = UnboundSession("sess-1");
  rooted.root_goal_id = "g-1";
  const std::vector<Case> refused = {
      {"not found without the binding resource", core::AsError(core::NewFault("not_found", "x")),
       UnboundSession("sess-1"), 0},
      {"another fault", core::AsError(core::NewFault("authorization_denied", "x")),
       UnboundSession("sess-1"), 0},
      {"session of another id", BindingNotFound(), UnboundSession("sess-2"), 1},
      {"session with a root", BindingNotFound(), rooted, 1},
  };
  for (const Case& c : refused) {
    svc_->binding_error = c.binding_error;
    svc_->session = c.session;
    svc_->session_reads = 0;
    ToolResult got = Call("vantorel_get_session_binding", "{}");
    EXPECT_TRUE(got.is_error) << c.name;
    // The answer keeps the code of the binding fault even after the session was read: the last two
    // cases still report not_found.
    EXPECT_EQ(CodeOf(got), core::FindFault(*c.binding_error)->code) << c.name;
    EXPECT_EQ(svc_->session_reads, c.session_reads) << c.name;
  }
  // The second read's own failure is answered.
  svc_->binding_error = BindingNotFound();
  // Here the session read itself fails, and its code replaces the not_found of the binding.
  svc_->session_error = core::AsError(core::NewFault("authorization_denied", "not yours"));
  EXPECT_EQ(CodeOf(Call("vantorel_get_session_binding", "{}")), "authorization_denied");
}

TEST(OptionalModelsTest, Cases) {
  auto decode = [](std::string_view path, const Value& v) -> errors::Result<std::string> {
    if (!v.IsString()) return errors::Fail(std::string(path) + ": not a tag");
    return std::string(v.AsString());
  };
  // The result has two layers: the outer one holds an error or a value, the inner one tells a
  // missing list from a present one.
  auto read = [&](std::string_view json, bool null_is_absent) {
    return OptionalModels<std::string>(canonical::Object(canonical::Decode(json)->AsObject()),
                                       "tags", null_is_absent, +decode);
  };
  // The array is left open so that each use can close it. Closed at once it has 100 elements and
  // is accepted. With ",7" added it has 101, and the message names the array rather than
  // tags[100], so the size is checked before that element is decoded.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? ",\"t\"" : "\"t\"");
  EXPECT_EQ(read(R"({"tags":)" + hundred + "]}", false)->value().size(), 100u);
  EXPECT_EQ(read(R"({"tags":)" + hundred + ",7]}", false).error().Message(), "tags array");
  EXPECT_FALSE(read(R"({})", false)->has_value());
  // null_is_absent decides what a null member means: with true it reads like a missing one, with
  // false it is an error.
  EXPECT_FALSE(read(R"({"tags":null})", true)->has_value());
  EXPECT_EQ(read(R"({"tags":null})", false).error().Message(), "tags array");
  EXPECT_TRUE(read(R"({"tags":[]})", false)->has_value());
  EXPECT_TRUE(read(R"({"tags":[]})", false)->value().empty());
  EXPECT_FALSE(read(R"({"tags":"a"})", false));
  EXPECT_FALSE(read(R"({"tags":{}})", false));
  EXPECT_EQ(read(R"({"tags":["a","b",3,"d"]})", false).error().Message(), "tags[2]: not a tag");
}

TEST(CanonicalResultTest, StoredTextFirstThenOwnFormOnlyForGoalsAndConflicts) {
  core::Outcome<domain::Goal> goal;
  goal.value.goal_id = "g-1";
  auto own = CanonicalResult(goal);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->AsObject().Find("goal_id")->AsString(), "g-1");
  // Stored text wins over the form built from the fields: goal_id is still set but does not show
  // up in the result.
  goal.canonical_json = R"({"stored":true})";
  EXPECT_EQ(*canonical::Encode(*CanonicalResult(goal)), R"({"stored":true})");
  core::Outcome<core::ResumeBundle> bundle;
  // A resume bundle is not built from its fields, so without stored text the result is an error.
  EXPECT_EQ(CanonicalResult(bundle).error().Message(), "missing canonical Core result");
  bundle.canonical_json = R"({"bundle_id":"b"})";
  EXPECT_TRUE(CanonicalResult(bundle));
}

TEST(CanonicalItemsTest, EmptyIsAnEmptyArray) {
  auto items = CanonicalItems(std::vector<domain::Goal>{});
  ASSERT_TRUE(items);
  EXPECT_EQ(*canonical::Encode(*items), R"({"items":[]})");
}

}  // namespace
}  // namespace darovidiz::mcpserver
