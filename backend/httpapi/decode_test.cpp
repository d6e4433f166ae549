// The request decoders: the first fault's text, defaults and the commands built.
#include "httpapi/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "httpapi/httpapi_testing.h"
#include "platform/time/time.h"

namespace darovidiz::httpapi {
namespace {

namespace http = platform::http;

// A literal that is not a JSON object is reported without stopping the test, and an empty object
// stands in so that the caller's AsObject() still has an object to work on. Callers use the result
// within one expression, which keeps the temporary alive until the decoder returns.
canonical::Value Obj(std::string_view json) {
  auto v = canonical::Decode(json);
  EXPECT_TRUE(v && v->IsObject()) << json;
  return v && v->IsObject() ? *v : canonical::Value(canonical::Object{});
}

// The error text of decoding json, or "ok".
template <class F>
std::string Outcome(F decode, std::string_view json) {
  // Mapping success to "ok" lets one table hold accepted and refused bodies alike. The decoder
  // takes only the object; those that also need an id from the path are wrapped in lambdas.
  auto r = decode(Obj(json).AsObject());
  return r ? "ok" : r.error().Message();
}

// Macros and not constants, so that the pieces join with the raw strings around them by literal
// concatenation.
#define DZ_CRITERION \
  R"({"criterion_id":"c1","description":"x","updated_at":"2024-05-01T12:00:00Z"})"
// Holds the keys a goal needs without the outer braces, so a case can append more keys before
// closing the object.
#define DZ_GOAL_BASE \
  R"("expected_stream_version":0,"title":"T","description":"D","criteria":[)" DZ_CRITERION "]"

TEST(DecodeTest, CreateGoalDefaultsAndFaults) {
  // Only the needed keys are given, so the values checked below are the defaults. Optional ids
  // stay unset, and goal_id stays empty when the body names none.
  auto cmd = DecodeCreateGoal(Obj("{" DZ_GOAL_BASE "}").AsObject());
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->status, "draft");
  EXPECT_TRUE(cmd->required_for_parent);
  EXPECT_FALSE(cmd->parent_goal_id);
  EXPECT_FALSE(cmd->owner_id);
  EXPECT_TRUE(cmd->tags.empty());
  EXPECT_TRUE(cmd->constraints.empty());
  EXPECT_EQ(cmd->goal_id, "");
  EXPECT_FALSE(cmd->stamp_criteria_at_creation);
  ASSERT_EQ(cmd->criteria.size(), 1u);

  // One hundred and one valid elements, so that the count alone is at fault. The comma goes before
  // each element but the first.
  std::string criteria101 = "[";
  for (int i = 0; i < 101; ++i) criteria101 += std::string(i ? "," : "") + DZ_CRITERION;
  criteria101 += "]";
  const std::string title300(300, 't');
  std::string title150x2;
  // A two-byte UTF-8 character 150 times makes 300 bytes, the same size as title300. Both are
  // accepted, while 301 bytes give "title length".
  for (int i = 0; i < 150; ++i) title150x2 += "\xc3\xa9";
  struct Case {
    std::string body;
    std::string want;
  };
  // The exact text shows which fault is met first. An unknown key wins over a missing one:
  // {"surplus":1} is not answered with "expected_stream_version required". After that the table's
  // order counts, so an overlong title is reported before the empty criteria beside it. 1.0 is no
  // JSON integer, and 9223372036854775808 is one above the largest signed 64-bit value. Null is
  // accepted for parent_goal_id and goal_id, but refused for status, tags and required_for_parent.
  const std::vector<Case> cases = {
      {R"({"expected_stream_version":1.0,"title":"T"})", "expected_stream_version integer"},
      {R"({"expected_stream_version":9223372036854775808})", "expected_stream_version range"},
      {R"({"expected_stream_version":-1})", "expected_stream_version range"},
      {R"({"title":"T"})", "expected_stream_version required"},
      {R"({"expected_stream_version":null})", "expected_stream_version is null"},
      {R"({"expected_stream_version":0,"title":")" + title300 +
           R"(","description":"D","criteria":[)" DZ_CRITERION "]}",
       "ok"},
      {R"({"expected_stream_version":0,"title":")" + title300 +
           R"(t","description":"D","criteria":[]})",
       "title length"},
      {R"({"expected_stream_version":0,"title":")" + title150x2 +
           R"(","description":"D","criteria":[)" DZ_CRITERION "]}",
       "ok"},
      {R"({"expected_stream_version":0,"title":7})", "title string"},
      {R"({"expected_stream_version":0,"title":"T","description":"D","criteria":[]})",
       "criteria min"},
      {R"({"expected_stream_version":0,"title":"T","description":"D","criteria":)" + criteria101 +
           "}",
       "criteria max"},
      {R"({"expected_stream_version":0,"title":"T","description":"D","criteria":{}})",
       "criteria array"},
      {"{" DZ_GOAL_BASE R"(,"tags":[""]})", "tags length"},
      {"{" DZ_GOAL_BASE R"(,"tags":null})", "tags null"},
      {"{" DZ_GOAL_BASE R"(,"tags":[1]})", "tags string"},
      {"{" DZ_GOAL_BASE R"(,"constraints":null})", "constraints null"},
      {"{" DZ_GOAL_BASE R"(,"status":null})", "status null"},
      {"{" DZ_GOAL_BASE R"(,"status":"done"})", "status enum"},
      {"{" DZ_GOAL_BASE R"(,"status":"completed"})", "ok"},
      {"{" DZ_GOAL_BASE R"(,"parent_goal_id":null})", "ok"},
      {"{" DZ_GOAL_BASE R"(,"goal_id":null,"owner_id":")" + std::string(161, 'o') + R"("})",
       "owner_id length"},
      {"{" DZ_GOAL_BASE R"(,"goal_id":null,"required_for_parent":null})",
       "required_for_parent bool"},
      {"{" DZ_GOAL_BASE R"(,"required_for_parent":"true"})", "required_for_parent bool"},
      {"{" DZ_GOAL_BASE R"(,"surplus":1})", "unknown field surplus"},
      {R"({"surplus":1})", "unknown field surplus"},
  };
  for (const Case& tc : cases) {
    // Cut short because the body with 101 criteria runs to thousands of characters.
    SCOPED_TRACE(tc.body.substr(0, 120));
    EXPECT_EQ(Outcome(&DecodeCreateGoal, tc.body), tc.want);
  }
  // Status and required_for_parent are given values other than their defaults, so a decoder that
  // ignored the keys would fail here.
  auto full = DecodeCreateGoal(
      Obj("{" DZ_GOAL_BASE R"(,"goal_id":"g9","parent_goal_id":"p","owner_id":"o",)"
          R"("tags":["a","b"],"status":"active","required_for_parent":false})")
          .AsObject());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->goal_id, "g9");
  EXPECT_EQ(full->parent_goal_id, "p");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->status, "active");
  EXPECT_FALSE(full->required_for_parent);
}

TEST(DecodeTest, UpdateTransitionAndDriftResolution) {
  // The lambdas supply the id that the path would give, leaving the one-argument form that Outcome
  // calls.
  auto upd = [](canonical::ObjectView o) { return DecodeUpdateGoal(o, "g1"); };
  auto tr = [](canonical::ObjectView o) { return DecodeTransition(o, "g1"); };
  auto rd = [](canonical::ObjectView o) { return DecodeResolveDrift(o, "d1"); };
  // The two versions have different lower bounds: a stream version of 0 is accepted, while a goal
  // version starts at 1.
  EXPECT_EQ(Outcome(upd, R"({"expected_stream_version":0,"expected_goal_version":0})"),
            "expected_goal_version range");
  // An update may carry an empty criteria list, which a create refuses with "criteria min".
  EXPECT_EQ(
      Outcome(upd, R"({"expected_stream_version":0,"expected_goal_version":1,"criteria":[]})"),
      "ok");
  // Null and an empty list are different inputs: "criteria":null leaves the member unset, just
  // like the absent constraints, while "tags":[] sets it to an empty list. The command has to keep
  // that difference.
  auto u = upd(Obj(R"({"expected_stream_version":2,"expected_goal_version":3,"title":null,)"
                   R"("tags":[],"criteria":null})")
                   .AsObject());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->goal_id, "g1");
  EXPECT_FALSE(u->title);
  // Must stop the test on failure, as the next line dereferences the optional.
  ASSERT_TRUE(u->tags);
  EXPECT_TRUE(u->tags->empty());
  EXPECT_FALSE(u->criteria);
  EXPECT_FALSE(u->constraints);

  EXPECT_EQ(Outcome(tr, R"({"expected_stream_version":0,"expected_goal_version":1})"),
            "target_status required");
  // An empty reason is accepted for a transition. Resolving a drift event, below, refuses the same
  // value with "reason length".
  auto t = tr(Obj(R"({"expected_stream_version":0,"expected_goal_version":1,)"
                  R"("target_status":"active","reason":""})")
                  .AsObject());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, "");
  EXPECT_EQ(t->goal_id, "g1");
  EXPECT_FALSE(t->required_checkpoint_id);
  EXPECT_TRUE(t->required_criterion_evidence.empty());

  EXPECT_EQ(Outcome(rd, R"({"expected_stream_version":0,"reason":""})"), "reason length");
  auto r = rd(Obj(R"({"expected_stream_version":4,"reason":"fine"})").AsObject());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->drift_event_id, "d1");
  EXPECT_EQ(r->expected_stream_version, 4);
}

TEST(DecodeTest, MemoryWriteForms) {
// One complete write, braces included, so it fits both as the value of "write" and as an element
// of "writes". Being a macro, it is not limited to this function's scope.
#define DZ_WRITE                                                                              \
  R"({"memory_id":"m-1","visibility":"shared","payload":{"kind":"semantic","subject":"api",)" \
  R"("predicate":"port","object":8080},"provenance":{"kind":"user","actor_id":"alice",)"      \
  R"("captured_at":"2024-04-30T09:15:00Z"},"temporal":{"valid_from":"2024-01-01T00:00:00Z",)" \
  R"("transaction_from":"2024-01-02T00:00:00Z"}})"
#define DZ_MW_BASE R"("expected_stream_version":0,"root_goal_id":"g1")"
  std::string writes101 = "[";
  for (int i = 0; i < 101; ++i) writes101 += std::string(i ? "," : "") + DZ_WRITE;
  writes101 += "]";
  struct Case {
    std::string body;
    std::string want;
  };
  // Exactly one form must be used. Both filled, neither given, or only an empty list all give "one
  // form", but an empty list beside a real write is tolerated. "writes":null is refused as a null
  // before the forms are compared, and a missing stream version is reported ahead of the empty
  // write object.
  const std::vector<Case> cases = {
      {"{" DZ_MW_BASE R"(,"write":)" DZ_WRITE R"(,"writes":[)" DZ_WRITE "]}", "one form"},
      {"{" DZ_MW_BASE "}", "one form"},
      {"{" DZ_MW_BASE R"(,"writes":[]})", "one form"},
      {"{" DZ_MW_BASE R"(,"write":null,"writes":[]})", "one form"},
      {"{" DZ_MW_BASE R"(,"write":)" DZ_WRITE R"(,"writes":[]})", "ok"},
      {"{" DZ_MW_BASE R"(,"writes":null})", "writes null"},
      {"{" DZ_MW_BASE R"(,"writes":)" + writes101 + "}", "writes max"},
      {R"({"root_goal_id":"g1","write":{}})", "expected_stream_version required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 100));
    EXPECT_EQ(Outcome(&DecodeMemoryWriteBody, tc.body), tc.want);
  }
  // The single form also arrives as a list, holding one element; only the flag tells it from a
  // list of one.
  auto single = DecodeMemoryWriteBody(Obj("{" DZ_MW_BASE R"(,"write":)" DZ_WRITE "}").AsObject());
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->single);
  EXPECT_EQ(single->writes.size(), 1u);
  auto list = DecodeMemoryWriteBody(
      Obj("{" DZ_MW_BASE R"(,"writes":[)" DZ_WRITE "," DZ_WRITE "]}").AsObject());
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->single);
  EXPECT_EQ(list->writes.size(), 2u);
  // A bad element is refused by the record decoder at its path.
  auto bad =
      DecodeMemoryWriteBody(Obj("{" DZ_MW_BASE R"(,"writes":[)" DZ_WRITE ",{}]}").AsObject());
  ASSERT_FALSE(bad);
  // Only the path is looked for, since the rest of the text is the record decoder's own. Positions
  // count from 0, so the second element is "writes.1".
  EXPECT_NE(bad.error().Message().find("writes.1"), std::string::npos) << bad.error().Message();
}

TEST(DecodeTest, ConflictCheckpointAndSubgoals) {
  auto dc = [](canonical::ObjectView o) { return DecodeConflict(o, "c1"); };
#define DZ_RESOLUTION \
  R"("resolution":{"strategy":"manual","resolved_by":"a","resolved_at":"2024-05-01T12:00:00Z","rationale":"r"})"
  // With expected_conflict_revision left out, the command gets 1.
  auto c = dc(Obj(R"({"expected_stream_version":1,)" DZ_RESOLUTION "}").AsObject());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->expected_conflict_revision, 1);
  EXPECT_EQ(c->conflict_id, "c1");
  EXPECT_EQ(
      Outcome(dc,
              R"({"expected_stream_version":1,"expected_conflict_revision":0,)" DZ_RESOLUTION "}"),
      "expected_conflict_revision range");
  // Null does not fall back to that default. Its text is "revision null", without the full key, so
  // the expected texts can't be derived from the key names alone.
  EXPECT_EQ(
      Outcome(dc, R"({"expected_stream_version":1,"expected_conflict_revision":null,)" DZ_RESOLUTION
                  "}"),
      "revision null");

  auto cp = [](canonical::ObjectView o) { return DecodeCheckpoint(o, "g1"); };
// The smallest body a checkpoint accepts, as the first case shows; an empty working_state is
// enough.
#define DZ_CP_BASE \
  R"("expected_stream_version":1,"expected_goal_version":1,"progress":{"fraction_complete":0.5,"summary":"half"},"working_state":{})"
  struct Case {
    std::string body;
    std::string want;
  };
  // A null list is refused in each of the three list keys. In the subgoal cases the first element
  // is valid, so "x" is reached and reported at position 1. Evidence may be an empty list but must
  // be present, and its absence is reported without the element's path. The command has a
  // criterion_evidence member, yet a body may not name that key.
  const std::vector<Case> cases = {
      {"{" DZ_CP_BASE "}", "ok"},
      {"{" DZ_CP_BASE R"(,"memory_writes":null})", "memory_writes null"},
      {"{" DZ_CP_BASE R"(,"criterion_updates":null})", "criterion_updates null"},
      {"{" DZ_CP_BASE R"(,"subgoal_completions":null})", "subgoal_completions null"},
      {"{" DZ_CP_BASE R"(,"subgoal_completions":[{"goal_id":"s","expected_goal_version":1,)"
       R"("expected_stream_version":0,"evidence":[]},"x"]})",
       "subgoal_completions.1 object"},
      {"{" DZ_CP_BASE R"(,"subgoal_completions":[{"goal_id":"s","expected_goal_version":1,)"
       R"("expected_stream_version":0,"evidence":[]}]})",
       "ok"},
      {"{" DZ_CP_BASE R"(,"subgoal_completions":[{"goal_id":"s","expected_goal_version":1,)"
       R"("expected_stream_version":0}]})",
       "evidence required"},
      {"{" DZ_CP_BASE R"(,"criterion_evidence":[]})", "unknown field criterion_evidence"},
      {R"({"expected_stream_version":1,"expected_goal_version":1,"working_state":{}})",
       "progress required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(Outcome(cp, tc.body), tc.want);
  }
  // The two ids come from different places: checkpoint_id from the body, goal_id from the
  // argument.
  auto ok = cp(Obj("{" DZ_CP_BASE R"(,"checkpoint_id":"k1"})").AsObject());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->goal_id, "g1");
  EXPECT_EQ(ok->checkpoint_id, "k1");
  EXPECT_TRUE(ok->criterion_evidence.empty());
}

TEST(DecodeTest, MemoryQueryDefaultsAndFaults) {
  // Without the optional keys a query asks for active records only, at most 50 of them, and has no
  // valid_at.
  auto q = DecodeMemoryQuery(Obj(R"({"root_goal_id":"g1"})").AsObject());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->statuses, (std::vector<std::string>{"active"}));
  EXPECT_EQ(q->limit, 50);
  EXPECT_FALSE(q->valid_at);

  // Times are compared after conversion to UTC: midnight at +02:00 is 22:00 on the day before. All
  // nine fractional digits must survive. An explicit empty statuses list stays empty instead of
  // becoming the default, and 500 is the largest limit accepted.
  auto t = DecodeMemoryQuery(
      Obj(R"({"root_goal_id":"g1","valid_at":"2024-01-01T00:00:00+02:00","known_at":"2024-01-01T00:00:00.123456789Z","statuses":[],"limit":500})")
          .AsObject());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(platform::time::FormatRFC3339Nano(*t->valid_at), "2023-12-31T22:00:00Z");
  EXPECT_EQ(t->known_at->nanos, 123456789);
  EXPECT_TRUE(t->statuses.empty());
  EXPECT_EQ(t->limit, 500);

  struct Case {
    std::string body;
    std::string want;
  };
  // Unlike expected_stream_version, limit has one text for a wrong type, a fraction, an overflow
  // and a value out of bounds; only null is told apart. The eleven statuses are all the same word,
  // so repeats count towards the maximum. Null is accepted for visibility and kind, and an empty
  // query text is fine, but valid_at and root_goal_id must not be empty.
  const std::vector<Case> cases = {
      {R"({"root_goal_id":"g1","limit":"5"})", "limit range"},
      {R"({"root_goal_id":"g1","limit":0})", "limit range"},
      {R"({"root_goal_id":"g1","limit":501})", "limit range"},
      {R"({"root_goal_id":"g1","limit":1.5})", "limit range"},
      {R"({"root_goal_id":"g1","limit":99999999999999999999})", "limit range"},
      {R"({"root_goal_id":"g1","limit":null})", "limit null"},
      {R"({"root_goal_id":"g1","statuses":null})", "statuses null"},
      {R"({"root_goal_id":"g1","statuses":["gone"]})", "statuses enum"},
      {R"({"root_goal_id":"g1","statuses":[3]})", "statuses string"},
      {R"({"root_goal_id":"g1","statuses":["active","active","active","active","active","active","active","active","active","active","active"]})",
       "statuses max"},
      {R"({"root_goal_id":"g1","kind":"dream"})", "kind enum"},
      {R"({"root_goal_id":"g1","visibility":null,"kind":null,"query":""})", "ok"},
      {R"({"root_goal_id":"g1","valid_at":""})", "valid_at length"},
      {R"({"root_goal_id":""})", "root_goal_id length"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(Outcome(&DecodeMemoryQuery, tc.body), tc.want);
  }
  // RFC 3339 requires an offset or "Z" after the time. Only the refusal is checked here, not its
  // text.
  auto bad_time = DecodeMemoryQuery(
      Obj(R"({"root_goal_id":"g1","valid_at":"2024-01-01T00:00:00"})").AsObject());
  EXPECT_FALSE(bad_time);
}

TEST(DecodeTest, QueryIntAndGoalList) {
  struct Case {
    std::string query;
    std::string want;  // the value, or the error text
  };
  // Called with default 100 and bounds 1 to 500. %2B is an encoded plus sign, so "+50" reads as
  // 50. Of a repeated parameter the first value counts. Leading spaces are not trimmed, and an
  // exponent is not decimal text, so both are refused.
  const std::vector<Case> cases = {
      {"", "100"},
      {"limit=", "100"},
      {"limit=%2B50", "50"},
      {"limit=7&limit=9", "7"},
      {"limit=5x", "limit range"},
      {"limit=501", "limit range"},
      {"limit=-3", "limit range"},
      {"limit=+", "limit range"},
      {"limit=1e2", "limit range"},
      {"limit=%20%201", "limit range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    http::Request r;
    r.raw_query = tc.query;
    auto n = QueryInt(r, "limit", 100, 1, 500);
    // The number is turned into text so that values and errors share one column.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), tc.want);
  }
  http::Request big;
  // The smallest signed 64-bit value must parse without overflowing. The last argument, 0,
  // switches the upper bound off, and a failure would show up as the fallback 0.
  big.raw_query = "after=-9223372036854775808";
  EXPECT_EQ(QueryInt(big, "after", 0, std::numeric_limits<int64_t>::min(), 0).value_or(0),
            std::numeric_limits<int64_t>::min());
  // One above the largest signed 64-bit value. No upper bound applies, so the refusal has to come
  // from parsing, which must not wrap around to a negative number.
  big.raw_query = "after=9223372036854775808";
  EXPECT_FALSE(QueryInt(big, "after", 0, 0, 0));
  big.raw_query = "after=9223372036854775807";
  EXPECT_EQ(QueryInt(big, "after", 0, 0, 0).value_or(0), std::numeric_limits<int64_t>::max());

  http::Request r;
  // Shows that query parameters pass through the same kind of table as bodies, with an enum fault
  // worded alike.
  r.raw_query = "status=bogus";
  auto q = DecodeGoalList(r);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "status enum");
  // An id of 161 bytes is too long. The text is just "parent", neither the key nor the usual
  // "length" wording.
  r.raw_query = "parent_goal_id=" + std::string(161, 'p');
  q = DecodeGoalList(r);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "parent");
}

}  // namespace
}  // namespace darovidiz::httpapi
