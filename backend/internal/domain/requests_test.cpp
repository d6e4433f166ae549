// The request tables where the two transports read the same input differently: one bad input,
// the continuity API's answer and the MCP server's.
#include "internal/domain/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::domain {
namespace {

// The fault text of reading json through table for t, or "ok".
template <class R>
std::string Outcome(const RequestFields<R>& table, Transport t, const std::string& json) {
  // Text that fails to decode and text that is no object share one answer, which no case below
  // expects. A slip in a case's JSON therefore fails with the input in view and cannot pass for a
  // fault of the table.
  auto v = canonical::Decode(json);
  if (!v || !v->IsObject()) return "not an object: " + json;
  auto r = DecodeRequest(table, t, v->AsObject());
  return r ? "ok" : r.error().Message();
}

// 100 three-byte characters: 100 code points, 300 bytes.
std::string Wide() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "\u20ac";
  // The quotes are part of the result, so a case splices it in as a whole JSON string value, right
  // after the colon.
  return "\"" + s + "\"";
}

// One input with the full text that Outcome must give for each transport. Texts are compared
// whole, so a change of wording in a table fails here too.
struct Case {
  std::string json;
  std::string http;
  std::string mcp;
};

// Runs each case through the one table twice. The checks do not stop at a failure, and all cases
// share these two lines, so the transport and the input are added to the message to tell them
// apart.
template <class R>
void Expect(const RequestFields<R>& table, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(table, Transport::kHTTP, c.json), c.http) << "HTTP " << c.json;
    EXPECT_EQ(Outcome(table, Transport::kMCP, c.json), c.mcp) << "MCP " << c.json;
  }
}

// The HTTP answers name the member and the rule it broke, while the MCP answers give mostly the
// kind of fault. HTTP tells an absent, a null and a wrongly typed root_goal_id apart; MCP answers
// "string" for both null and 7.
TEST(RequestTablesTest, MemoryQueryOnBothTransports) {
  // The two literals join into one array of 9 + 2 = 11 entries, too many for either transport.
  // Every entry is a valid status, so only the count can be at fault.
  const std::string eleven =
      R"(["active","active","active","active","active","active","active","active","active",)"
      R"("active","active"])";
  const std::string date_only = "2024-05-01";
  // A date without a time must fail to parse, or there would be no error to read here. Taking the
  // message from the parser keeps the expected text in step with its wording.
  const std::string parse_error =
      platform::time::ParseRFC3339(date_only).error().Message();  // the parser's own text
  // An empty kind is a length or string fault and an unknown word is an enum fault, so the two
  // checks stay apart. For statuses, MCP answers "statuses" when the list itself is wrong and
  // "enum" when an entry is, whatever is wrong with that entry.
  Expect(
      MemoryQuery::Request(),
      {
          {R"({"root_goal_id":"r"})", "ok", "ok"},
          // Bytes against code points.
          {R"({"root_goal_id":)" + Wide() + "}", "root_goal_id length", "ok"},
          {R"({"root_goal_id":"r","goal_id":)" + Wide() + "}", "goal_id length", "ok"},
          {R"({})", "root_goal_id required", "required"},
          {R"({"root_goal_id":null})", "root_goal_id is null", "string"},
          {R"({"root_goal_id":7})", "root_goal_id string", "string"},
          {R"({"root_goal_id":"r","extra":null})", "unknown field extra", "unknown read field"},
          {R"({"root_goal_id":"r","canonical_identity":""})", "canonical_identity length",
           "string"},
          {R"({"root_goal_id":"r","kind":""})", "kind length", "string"},
          {R"({"root_goal_id":"r","kind":"dream"})", "kind enum", "enum"},
          // The parser's own text against a word of the transport's.
          {R"({"root_goal_id":"r","valid_at":")" + date_only + R"("})", parse_error, "timestamp"},
          {R"({"root_goal_id":"r","statuses":null})", "statuses null", "statuses"},
          {R"({"root_goal_id":"r","statuses":"active"})", "statuses array", "statuses"},
          {R"({"root_goal_id":"r","statuses":)" + eleven + "}", "statuses max", "statuses"},
          {R"({"root_goal_id":"r","statuses":[""]})", "statuses length", "enum"},
          {R"({"root_goal_id":"r","statuses":[3]})", "statuses string", "enum"},
          {R"({"root_goal_id":"r","statuses":["gone"]})", "statuses enum", "enum"},
          // A limit that is no integer is out of range for the continuity API.
          {R"({"root_goal_id":"r","limit":"5"})", "limit range", "integer"},
          {R"({"root_goal_id":"r","limit":1.5})", "limit range", "integer"},
          {R"({"root_goal_id":"r","limit":null})", "limit null", "integer"},
          {R"({"root_goal_id":"r","limit":501})", "limit range", "range"},
      });
}

// The same limit is right on one transport and wrong on the other: "50" passes on HTTP and 50 on
// MCP. On HTTP a JSON number is an "integer" fault, while a text that is no decimal, such as "5x",
// is a "range" fault. The id of 161 ASCII letters is too long on both, since bytes and code points
// agree there.
TEST(RequestTablesTest, ListQueriesOnBothTransports) {
  // The continuity API reads these from query parameters: texts, integers as decimal text.
  Expect(GoalListQuery::Request(),
         {
             {R"({"limit":"50"})", "ok", "integer"},
             {R"({"limit":50})", "limit integer", "ok"},
             {R"({"limit":"5x"})", "limit range", "integer"},
             {R"({"parent_goal_id":)" + Wide() + "}", "parent", "ok"},
             {R"({"parent_goal_id":")" + std::string(161, 'p') + R"("})", "parent", "string"},
             {R"({"status":"archived"})", "status enum", "enum"},
             {R"({"other":1})", "ok", "unknown read field"},
         });
  // The route's path names the goal: the continuity API reads no goal_id.
  Expect(HistoryQuery::Request(), {
                                      {R"({"after_stream_version":"4"})", "ok", "required"},
                                      {R"({"goal_id":"g","after_stream_version":"-1"})",
                                       "after_stream_version range", "integer"},
                                      {R"({"goal_id":)" + Wide() + "}", "ok", "ok"},
                                      {R"({"goal_id":"g","limit":5})", "ok", "unknown read field"},
                                  });
  // This table differs from Request on MCP: it reads a limit, lets an unknown member pass and
  // refuses the 300-byte goal_id that Request takes. The value 2001 is sent as text and as a
  // number because each transport reaches its range check only with the form it reads.
  Expect(HistoryQuery::TimelineRequest(),
         {
             {R"({"goal_id":)" + Wide() + "}", "ok", "string"},
             {R"({"goal_id":"g","limit":"2001"})", "limit range", "integer"},
             {R"({"goal_id":"g","limit":2001})", "limit integer", "range"},
             {R"({"goal_id":"g","extra":true})", "ok", "ok"},
         });
  // HTTP raises no fault for any of these inputs. MCP compares the status exactly, so "Open" with
  // a capital letter is no member of the enum.
  Expect(ConflictQuery::Request(), {
                                       {R"({"goal_id":)" + Wide() + "}", "ok", "ok"},
                                       {R"({"goal_id":"g","status":"Open"})", "ok", "enum"},
                                       {R"({"goal_id":"g","limit":5})", "ok", "unknown read field"},
                                   });
}

// Looks at the decoded values instead of the fault texts. A member that a transport does not read
// still gets a value, and for limit that value differs by transport although the table is the
// same.
TEST(RequestTablesTest, FixedMembersPerTransport) {
  // The goal_id is given on purpose: the HTTP reading must leave it out of the result without
  // calling it a fault.
  auto object = canonical::Decode(R"({"goal_id":"g","after_stream_version":"7"})");
  ASSERT_TRUE(object);
  auto http = DecodeRequest(HistoryQuery::Request(), Transport::kHTTP, object->AsObject());
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ(http->goal_id, "");  // the route's path fills it
  EXPECT_EQ(http->after_version, 7);
  EXPECT_EQ(http->limit, 0);  // every event
  // The version is a JSON number this time, since MCP refuses the decimal text used above.
  auto mcp = canonical::Decode(R"({"goal_id":"g","after_stream_version":7})");
  ASSERT_TRUE(mcp);
  auto q = DecodeRequest(HistoryQuery::Request(), Transport::kMCP, mcp->AsObject());
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->goal_id, "g");
  // This table refuses a limit on MCP as an unknown field, so no input can change the 500.
  EXPECT_EQ(q->limit, 500);
  auto only_goal = canonical::Decode(R"({"goal_id":"g"})");
  ASSERT_TRUE(only_goal);
  auto timeline =
      DecodeRequest(HistoryQuery::TimelineRequest(), Transport::kMCP, only_goal->AsObject());
  ASSERT_TRUE(timeline);
  // Here 500 is only the default for an absent limit, because the timeline table does read one on
  // MCP.
  EXPECT_EQ(timeline->limit, 500);
  EXPECT_EQ(timeline->after_version, 0);
}

// The command tables: the continuity API refuses a member a table does not name, the MCP write
// tools ignore it (their request objects also carry the idempotency key); the MCP tools count
// goal titles of a new goal in code points, take any string as a tag, and name every memory
// write "write".
TEST(RequestTablesTest, CommandsOnBothTransports) {
  // This is a bare member without braces, so each case can splice it in after a comma as the last
  // member of its object.
  const std::string criteria =
      R"("criteria":[{"criterion_id":"c","description":"d","updated_at":"2024-05-01T10:00:00Z"}])";
  // The title has 300 code points in 900 bytes, which separates a bound in code points from one in
  // bytes. The lambda is called at once so that the finished text can be const.
  const std::string title_300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\u20ac";
    return "\"" + s + "\"";
  }();
  Expect(CreateGoalCommand::Request(),
         {
             {R"({"expected_stream_version":0,"title":"t","description":"d",)" + criteria + "}",
              "ok", "ok"},
             {R"({"idempotency_key":"key-0001","expected_stream_version":0,"title":"t",)"
              R"("description":"d",)" +
                  criteria + "}",
              "unknown field idempotency_key", "ok"},
             {R"({"expected_stream_version":0,"title":)" + title_300 + R"(,"description":"d",)" +
                  criteria + "}",
              "title length", "ok"},
             {R"({"expected_stream_version":0,"title":"t","description":"d","tags":[""],)" +
                  criteria + "}",
              "tags length", "ok"},
         });
  // The goal_id rule is reversed between the transports: HTTP refuses the member, MCP requires it.
  // On MCP the first input gets as far as the empty reason, while the second already stops at the
  // missing goal_id.
  Expect(TransitionGoalCommand::Request(),
         {
             {R"({"goal_id":"g","expected_stream_version":0,"expected_goal_version":1,)"
              R"("target_status":"paused","reason":""})",
              "unknown field goal_id", "string"},
             {R"({"expected_stream_version":0,"expected_goal_version":1,"target_status":"paused",)"
              R"("reason":""})",
              "ok", "required"},
         });
  // All missing members are reported at once, one to a line and sorted by name. The memory_id is
  // present and so causes no line.
  Expect(WriteMemoryCommand::Request(),
         {
             {R"({"expected_stream_version":0,"root_goal_id":"g","writes":[{"memory_id":"m"}]})",
              "writes.0.payload: field is required\nwrites.0.provenance: field is required\n"
              "writes.0.temporal: field is required\nwrites.0.visibility: field is required",
              "write.payload: field is required\nwrite.provenance: field is required\n"
              "write.temporal: field is required\nwrite.visibility: field is required"},
         });
}

// The lowest value has a magnitude one above the highest, so a parser that builds the positive
// number first and negates it later would overflow on it.
TEST(ParseDecimalTest, Bounds) {
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseDecimal("+9223372036854775807"), INT64_MAX);
  // One above the highest value: it must be refused, not wrapped or cut to the bound.
  EXPECT_FALSE(ParseDecimal("9223372036854775808"));
  EXPECT_FALSE(ParseDecimal("-"));
  EXPECT_FALSE(ParseDecimal(""));
  // The whole text has to be a sign and digits; blanks are not trimmed and exponents are not read.
  EXPECT_FALSE(ParseDecimal(" 1"));
  EXPECT_FALSE(ParseDecimal("1e2"));
  // Leading zeros do not switch to octal.
  EXPECT_EQ(ParseDecimal("007"), 7);
}

}  // namespace
}  // namespace darovidiz::domain
