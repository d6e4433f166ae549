/*
 * Checks the policy functions: which goal status moves are allowed, how values compare, how dotted
 * paths are read, how constraints judge an action intent, and what keeps a goal from completion.
 * The larger tests walk a table of cases, parse the JSON text in them and stream the inputs or a
 * case name into the failure message. The constraint tests build their goal and intent through
 * small helpers with fixed ids and a fixed time, so the expected texts can be written out in full.
 * Comparison and path rules tested on their own in the first half show up again in the constraint
 * cases, so a change to equality or ordering usually has to be made in both places.
 */
#include "internal/policy/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::policy {
namespace {

// Decodes the JSON text of a table case. EXPECT_TRUE records a failure without leaving the
// function, so a fallback is needed: a text that does not decode comes back as null, and the test
// goes on with that value after the message has named the text.
canonical::Value Parse(std::string_view text) {
  errors::Result<canonical::Value> v = canonical::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : canonical::Value(canonical::Null{});
}

// All 36 ordered pairs of the six statuses are tried, so the ten listed below are the whole rule
// and the other 26 must be refused. Among those are the moves from a status to itself, such as
// draft to draft, and every move out of completed or abandoned.
TEST(GoalTransitions, EveryPair) {
  const std::vector<std::string> statuses = {"draft",   "active",    "paused",
                                             "blocked", "completed", "abandoned"};
  // Completed is reached from active alone: a paused or blocked goal has to become active again
  // first. A move added to the policy must be added here too, or the loop reports it.
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"draft", "active"},      {"draft", "abandoned"},  {"active", "paused"},
      {"active", "blocked"},    {"active", "completed"}, {"active", "abandoned"},
      {"paused", "active"},     {"paused", "abandoned"}, {"blocked", "active"},
      {"blocked", "abandoned"},
  };
  for (const std::string& from : statuses) {
    for (const std::string& to : statuses) {
      const bool want =
          std::find(allowed.begin(), allowed.end(), std::pair(from, to)) != allowed.end();
      EXPECT_EQ(IsGoalTransitionAllowed(from, to), want) << from << " -> " << to;
    }
  }
  // Unknown statuses, and known ones in another spelling, move nowhere and are no target.
  EXPECT_FALSE(IsGoalTransitionAllowed("Active", "paused"));
  EXPECT_FALSE(IsGoalTransitionAllowed("", "active"));
  EXPECT_FALSE(IsGoalTransitionAllowed("draft", "Active"));
  // A leading space is enough to make a status unknown, so the names are matched without trimming.
  EXPECT_FALSE(IsGoalTransitionAllowed("draft", " active"));
}

// Equality and ordering are separate answers: null equals null and equal objects are equal, yet
// neither pair has an order. Booleans compare as the numbers 1 and 0, also inside arrays and
// objects, while a string never equals or orders against a number, even when its text looks like
// one.
TEST(Compare, EqualityAndOrdering) {
  // Lies outside the -1, 0 and 1 used in the table, so an empty result cannot be mistaken for a
  // real order.
  constexpr int kNone = 99;  // not comparable
  // The big numbers sit where doubles run out: 9007199254740993 is 2^53 + 1, which a double would
  // round to 2^53 and so wrongly call equal. 18446744073709551616 is 2^64, too wide for a 64-bit
  // integer. Arrays order like words: the first unequal pair of elements decides, and a prefix
  // comes before the longer array. If the deciding pair has no order, as "a" against 2 in [1,"a"]
  // and [1,2], the arrays have none either.
  struct {
    std::string a, b;
    bool equal;
    int order;
  } cases[] = {
      {"1", "1.0", true, 0},
      {"1", "true", true, 0},
      {"1.0", "true", true, 0},
      {"0", "false", true, 0},
      {"0.0", "-0.0", true, 0},
      {"-0.0", "false", true, 0},
      {"0.1", "0", false, 1},
      {"0.1", "0.1", true, 0},
      {"0.5", "1", false, -1},
      // Exact values: a float is its binary fraction, an integer is never rounded.
      {"9007199254740993", "9007199254740992.0", false, 1},
      {"9007199254740992", "9007199254740992.0", true, 0},
      {"18446744073709551616", "1.8446744073709552e19", true, 0},
      {"18446744073709551617", "1.8446744073709552e19", false, 1},
      {"-18446744073709551617", "-18446744073709551616", false, -1},
      {"10", "10", true, 0},
      {"9.5", "10", false, -1},
      {"false", "10", false, -1},
      {"10.5", "10", false, 1},
      {"\"9\"", "10", false, kNone},
      {"\"1\"", "1", false, kNone},
      {"null", "0", false, kNone},
      {"\"a\"", "\"a\"", true, 0},
      {"\"a\"", "\"A\"", false, 1},
      {"\"ab\"", "\"b\"", false, -1},
      {"\"\\u00e9\"", "\"z\"", false, 1},  // bytewise: 0xC3 above 'z'
      {"null", "null", true, kNone},
      {"[1,2]", "[1,3]", false, -1},
      {"[1,2]", "[1,2,0]", false, -1},
      {"[1,2,0]", "[1,2]", false, 1},
      {"[1,2]", "[1.0,2.0]", true, 0},
      {"[true,2]", "[1,2.0]", true, 0},
      {"[1,\"a\"]", "[1,2]", false, kNone},
      {"[1,\"x\"]", "[1.0,\"x\"]", true, 0},
      {"[]", "[]", true, 0},
      {"[]", "{}", false, kNone},
      {"{\"a\":1}", "{\"a\":true}", true, kNone},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", false, kNone},
      {"{\"a\":1}", "{\"b\":1}", false, kNone},
      {"{}", "{}", true, kNone},
  };
  for (const auto& c : cases) {
    const canonical::Value a = Parse(c.a);
    const canonical::Value b = Parse(c.b);
    EXPECT_EQ(ValueEqual(a, b), c.equal) << c.a << " == " << c.b;
    // Equality must not depend on which side a value stands, so an implementation that branches on
    // the type of its first argument is tested both ways.
    EXPECT_EQ(ValueEqual(b, a), c.equal) << c.b << " == " << c.a;
    std::optional<int> got = Ordering(a, b);
    EXPECT_EQ(got.value_or(kNone), c.order) << c.a << " <=> " << c.b;
    std::optional<int> back = Ordering(b, a);
    // Swapping the sides flips the sign, but a pair without an order has none in either direction,
    // so 99 must stay 99 and not become -99.
    EXPECT_EQ(back.value_or(kNone), c.order == kNone ? kNone : -c.order) << c.b << " <=> " << c.a;
  }
}

// These values are built directly because JSON has no way to write them. Infinity does not equal
// itself here, though it does in plain floating point, and none of the pairs tried is equal or
// ordered.
TEST(Compare, NonFiniteAndAbsentValues) {
  const canonical::Value nan(std::nan(""));
  const canonical::Value inf(INFINITY);
  // A default-built value is absent, which differs from null: null equals null in the table above,
  // while absent equals neither itself nor null.
  const canonical::Value absent;
  EXPECT_FALSE(ValueEqual(nan, nan));
  EXPECT_FALSE(ValueEqual(inf, inf));
  EXPECT_FALSE(ValueEqual(inf, canonical::Value(int64_t{1})));
  EXPECT_FALSE(Ordering(inf, canonical::Value(int64_t{1})).has_value());
  EXPECT_FALSE(Ordering(inf, inf).has_value());
  EXPECT_FALSE(ValueEqual(absent, absent));
  EXPECT_FALSE(ValueEqual(absent, canonical::Value(canonical::Null{})));
  EXPECT_FALSE(Ordering(absent, absent).has_value());
}

// Membership goes by the same loose equality as comparison, so [1,2] holds 2.0 and [[1],null]
// holds [true]. Arrays alone hold items here: a string is not searched for a substring, nor an
// object for a key, and a container of the wrong type gives false, not an error.
TEST(Compare, Contains) {
  struct {
    std::string container, item;
    bool want;
  } cases[] = {
      {R"(["main","develop"])", R"("main")", true},
      {R"(["main","develop"])", R"("mai")", false},
      {R"("main")", R"("main")", false},
      {R"({"main":1})", R"("main")", false},
      {R"([1,2])", "2.0", true},
      {R"([[1],null])", "null", true},
      {R"([[1],null])", "[true]", true},
      {"[]", "null", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueContains(Parse(c.container), Parse(c.item)), c.want)
        << c.container << " holds " << c.item;
  }
}

// A path is cut at each dot, and each piece is looked up as an object key, the empty piece
// included. So "a..c" reads a, then "", then c and gives 2; "." is two empty pieces and gives 5;
// ".." is three, and the third finds a number where it needs an object.
TEST(ReadPath, Segments) {
  // Two members are here to stay out of reach: "d.e" is split into d and e, so that key is never
  // looked up whole, and the array under x is not indexed by the piece 0.
  const canonical::Value root =
      Parse(R"({"a":{"b":1,"":{"c":2}},"t":null,"":{"":5},"x":[{"y":1}],"d.e":3})");
  struct {
    std::string path;
    std::string want;  // canonical text, or "missing"
  } cases[] = {
      {"a.b", "1"},
      {"a", R"({"":{"c":2},"b":1})"},
      {"t", "null"},
      {"t.x", "missing"},
      {"a..c", "2"},
      {"", R"({"":5})"},
      {".", "5"},
      {"..", "missing"},
      {"x.0.y", "missing"},
      {"x", R"([{"y":1}])"},
      {"a.b.c", "missing"},
      {"d.e", "missing"},
      {"missing", "missing"},
      {"a.", R"({"c":2})"},
  };
  for (const auto& c : cases) {
    std::optional<canonical::Value> got = ReadPath(root, c.path);
    // Canonical text has its keys sorted, which is why "a" is expected with "" before "b" although
    // the root is written the other way round. A null that is present encodes as null and so stays
    // distinct from missing, and a string would carry quotes, so the marker cannot clash with a
    // value.
    EXPECT_EQ(got ? canonical::Encode(*got).value() : "missing", c.want) << '"' << c.path << '"';
  }
  // The empty path means the key "", not the root itself, so a root that is an array has nothing
  // to give.
  EXPECT_FALSE(ReadPath(Parse("[1]"), "").has_value());
}

// The expected value is JSON text, so a string needs its own quotes inside the argument:
// R"("main")" and not "main".
domain::GoalConstraint Constraint(std::string id, std::string kind, std::string field,
                                  std::string op, std::string expected, bool enabled = true) {
  domain::GoalConstraint c;
  c.constraint_id = std::move(id);
  c.kind = std::move(kind);
  c.field = std::move(field);
  c.operator_ = std::move(op);
  // Empty text marks a constraint without an expected value and skips Parse. It becomes an
  // explicit null, which is why equals with no expected value passes on {"z":null} below.
  c.value = expected.empty() ? canonical::Value(canonical::Null{}) : Parse(expected);
  c.enabled = enabled;
  return c;
}

// The parameters must be the text of a JSON object, because the parsed value is read with
// AsObject. The id, type and time are fixed, and later tests expect them word for word.
domain::ActionIntent Intent(std::string parameters, std::optional<std::string> target) {
  domain::ActionIntent intent;
  intent.action_id = "a-1";
  intent.action_type = "git.push";
  intent.target = std::move(target);
  intent.parameters = canonical::Object(Parse(parameters).AsObject());
  intent.requested_by = "agent-7";
  // This is 2024-05-01T10:00:00 UTC, the text that the requested_at case expects; change both
  // together.
  intent.requested_at = platform::time::Instant{1714557600, 0};
  return intent;
}

// The id g-1 and version 4 are expected back in the results by the tests below.
domain::Goal GoalWith(std::vector<domain::GoalConstraint> constraints) {
  domain::Goal goal;
  goal.goal_id = "g-1";
  goal.goal_version = 4;
  goal.constraints = std::move(constraints);
  return goal;
}

// With a single hard constraint the outcome follows from the one check: allow if it passes, block
// if not. The reason is built from the field, the operator, satisfied or violated, and the actual
// value as canonical text, so a parameter 3 that equals 3.0 is still shown as 3.
TEST(CheckHardRuleDrift, OneConstraint) {
  // A target that is not set still exists as null, so present passes on it, while a parameter that
  // is not there shows as missing. An expected value that is not an array holds nothing, so in
  // fails and not_in passes against the plain string "main". Values without an order, such as "9"
  // against 10, violate less_than_or_equal, and an operator the policy does not know fails even
  // when both values are 1.
  struct {
    std::string parameters;
    std::optional<std::string> target;
    std::string field, op, expected;
    bool passed;
    std::string reason;
  } cases[] = {
      {R"({"branch":"main"})", std::nullopt, "parameters.branch", "equals", R"("main")", true,
       R"(parameters.branch equals satisfied; actual="main")"},
      {R"({"retries":3})", std::nullopt, "parameters.retries", "equals", "3.0", true,
       "parameters.retries equals satisfied; actual=3"},
      {R"({"retries":3})", std::nullopt, "parameters.retries", "equals", "true", false,
       "parameters.retries equals violated; actual=3"},
      {R"({"force":true})", std::nullopt, "parameters.force", "equals", "1", true,
       "parameters.force equals satisfied; actual=true"},
      {R"({"b":"main"})", std::nullopt, "parameters.b", "in", R"(["main","develop"])", true,
       R"(parameters.b in satisfied; actual="main")"},
      {R"({"b":"mai"})", std::nullopt, "parameters.b", "in", R"(["main","develop"])", false,
       R"(parameters.b in violated; actual="mai")"},
      {R"({"b":"main"})", std::nullopt, "parameters.b", "in", R"("main")", false,
       R"(parameters.b in violated; actual="main")"},
      {R"({"b":"main"})", std::nullopt, "parameters.b", "not_in", R"("main")", true,
       R"(parameters.b not_in satisfied; actual="main")"},
      {R"({"b":"main"})", std::nullopt, "parameters.b", "not_in", R"(["main"])", false,
       R"(parameters.b not_in violated; actual="main")"},
      {R"({"b":"x"})", std::nullopt, "parameters.b", "not_equals", R"("main")", true,
       R"(parameters.b not_equals satisfied; actual="x")"},
      {R"({"n":10})", std::nullopt, "parameters.n", "less_than_or_equal", "10", true,
       "parameters.n less_than_or_equal satisfied; actual=10"},
      {R"({"n":9.5})", std::nullopt, "parameters.n", "less_than_or_equal", "10", true,
       "parameters.n less_than_or_equal satisfied; actual=9.5"},
      {R"({"n":false})", std::nullopt, "parameters.n", "less_than_or_equal", "10", true,
       "parameters.n less_than_or_equal satisfied; actual=false"},
      {R"({"n":10.5})", std::nullopt, "parameters.n", "less_than_or_equal", "10", false,
       "parameters.n less_than_or_equal violated; actual=10.5"},
      {R"({"n":"9"})", std::nullopt, "parameters.n", "less_than_or_equal", "10", false,
       R"(parameters.n less_than_or_equal violated; actual="9")"},
      {R"({"n":[1,2]})", std::nullopt, "parameters.n", "less_than_or_equal", "[1,3]", true,
       "parameters.n less_than_or_equal satisfied; actual=[1,2]"},
      {R"({"n":[1,2]})", std::nullopt, "parameters.n", "less_than_or_equal", "[1,2,0]", true,
       "parameters.n less_than_or_equal satisfied; actual=[1,2]"},
      {R"({"n":[1,"a"]})", std::nullopt, "parameters.n", "less_than_or_equal", "[1,2]", false,
       R"(parameters.n less_than_or_equal violated; actual=[1,"a"])"},
      {R"({"n":10})", std::nullopt, "parameters.n", "greater_than_or_equal", "10.0", true,
       "parameters.n greater_than_or_equal satisfied; actual=10"},
      {R"({"n":"b"})", std::nullopt, "parameters.n", "greater_than_or_equal", R"("a")", true,
       R"(parameters.n greater_than_or_equal satisfied; actual="b")"},
      {"{}", std::nullopt, "target", "present", "", true, "target present satisfied; actual=null"},
      {"{}", "main", "target", "equals", R"("main")", true,
       R"(target equals satisfied; actual="main")"},
      {"{}", std::nullopt, "parameters.missing", "absent", "", true,
       "parameters.missing absent satisfied; actual=missing"},
      {R"({"m":1})", std::nullopt, "parameters.m", "absent", "", false,
       "parameters.m absent violated; actual=1"},
      {"{}", std::nullopt, "parameters.missing", "present", "", false,
       "parameters.missing present violated; actual=missing"},
      // Every operator but absent fails on a field that is not there.
      {"{}", std::nullopt, "parameters.missing", "not_equals", R"("x")", false,
       "parameters.missing not_equals violated; actual=missing"},
      {"{}", std::nullopt, "parameters.missing", "not_in", R"(["x"])", false,
       "parameters.missing not_in violated; actual=missing"},
      {"{}", std::nullopt, "parameters.missing", "equals", "", false,
       "parameters.missing equals violated; actual=missing"},
      // No expected value compares as null.
      {R"({"z":null})", std::nullopt, "parameters.z", "equals", "", true,
       "parameters.z equals satisfied; actual=null"},
      {R"({"n":1})", std::nullopt, "parameters.n", "matches", "1", false,
       "parameters.n matches violated; actual=1"},
      {"{}", std::nullopt, "action_type", "equals", R"("git.push")", true,
       R"(action_type equals satisfied; actual="git.push")"},
      {"{}", std::nullopt, "requested_at", "equals", R"("2024-05-01T10:00:00.000000Z")", true,
       R"(requested_at equals satisfied; actual="2024-05-01T10:00:00.000000Z")"},
  };
  for (const auto& c : cases) {
    const std::string label = c.field + " " + c.op + " " + c.expected + " on " + c.parameters;
    domain::Goal goal = GoalWith({Constraint("c-1", "hard", c.field, c.op, c.expected)});
    errors::Result<domain::ActionCheckResult> r =
        CheckHardRuleDrift(goal, Intent(c.parameters, c.target), false);
    // ASSERT ends the whole test here because the lines below read the result, and the next one
    // guards checks[0] in the same way. The EXPECT lines after them let the remaining cases run.
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().Message();
    ASSERT_EQ(r->checks.size(), 1u) << label;
    EXPECT_EQ(r->checks[0].passed, c.passed) << label;
    EXPECT_EQ(r->checks[0].reason, c.reason) << label;
    EXPECT_EQ(r->outcome, c.passed ? "allow" : "block") << label;
    EXPECT_EQ(r->violated_constraint_id,
              c.passed ? std::vector<std::string>{} : std::vector<std::string>{"c-1"})
        << label;
  }
}

// Writes a result as canonical JSON, so a single comparison covers each name, value and position.
// A failed conversion is returned as text as well, so that the mismatch shows its message.
std::string ResultText(const domain::ActionCheckResult& r) {
  errors::Result<canonical::Value> v = domain::Canonical(r);
  return v ? canonical::Encode(*v).value() : "canonical failed: " + v.error().Message();
}

// The outcome is the worst failure among the checks made: block if a hard one fails, else warn if
// a soft one fails, else allow. Checks and violated ids both keep the order of the goal's
// constraints, so a soft failure listed first stays first even when a hard one decides the
// outcome.
TEST(CheckHardRuleDrift, Outcomes) {
  // Each case runs against the parameters {"force":true} and no target. So s-1 fails because true
  // is not false, h-1 because null is not "main", and h-2 passes on the fixed action type.
  const auto soft_fail = Constraint("s-1", "soft", "parameters.force", "equals", "false");
  const auto hard_fail = Constraint("h-1", "hard", "target", "equals", R"("main")");
  const auto hard_pass = Constraint("h-2", "hard", "action_type", "equals", R"("git.push")");
  // This constraint would fail if it were checked, since force is there, so an allow outcome
  // proves that it was skipped.
  const auto disabled = Constraint("d-1", "hard", "parameters.force", "absent", "", false);
  struct {
    const char* name;
    std::vector<domain::GoalConstraint> constraints;
    // When false, soft constraints are left out of the checks altogether instead of being run and
    // ignored, so s-1 is missing from both lists.
    bool include_soft;
    std::string outcome;
    std::vector<std::string> checked;
    std::vector<std::string> violated;
  } cases[] = {
      {"no constraints", {}, true, "allow", {}, {}},
      {"soft failure with soft asked",
       {hard_pass, soft_fail},
       true,
       "warn",
       {"h-2", "s-1"},
       {"s-1"}},
      {"soft failure without soft", {hard_pass, soft_fail}, false, "allow", {"h-2"}, {}},
      {"hard and soft both fail",
       {soft_fail, hard_pass, hard_fail},
       true,
       "block",
       {"s-1", "h-2", "h-1"},
       {"s-1", "h-1"}},
      {"disabled never checked", {disabled, hard_pass}, true, "allow", {"h-2"}, {}},
      {"only disabled", {disabled}, false, "allow", {}, {}},
  };
  for (const auto& c : cases) {
    domain::Goal goal = GoalWith(c.constraints);
    errors::Result<domain::ActionCheckResult> r =
        CheckHardRuleDrift(goal, Intent(R"({"force":true})", std::nullopt), c.include_soft);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->outcome, c.outcome) << c.name;
    std::vector<std::string> checked;
    for (const auto& check : r->checks) checked.push_back(check.constraint_id);
    EXPECT_EQ(checked, c.checked) << c.name;
    EXPECT_EQ(r->violated_constraint_id, c.violated) << c.name;
    EXPECT_EQ(r->action_id, "a-1");
    EXPECT_EQ(r->goal_id, "g-1");
    EXPECT_EQ(r->goal_version, 4);
  }
}

// Fixes the written form of a result. A missing field and an unset target both get actual_value
// null, and the reason alone tells them apart: actual=missing against actual=null. The member
// violated_constraint_id is written under the name violated_constraint_ids.
TEST(CheckHardRuleDrift, ResultRecord) {
  domain::Goal goal = GoalWith({
      Constraint("h-1", "hard", "parameters.branch", "not_in", R"(["main"])"),
      Constraint("s-1", "soft", "parameters.missing", "absent", ""),
      Constraint("h-2", "hard", "target", "present", ""),
  });
  errors::Result<domain::ActionCheckResult> r =
      CheckHardRuleDrift(goal, Intent(R"({"branch":"main"})", std::nullopt), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      ResultText(*r),
      R"({"action_id":"a-1","checks":[)"
      R"({"actual_value":"main","constraint_id":"h-1","kind":"hard","passed":false,)"
      R"("reason":"parameters.branch not_in violated; actual=\"main\""},)"
      R"({"actual_value":null,"constraint_id":"s-1","kind":"soft","passed":true,)"
      R"("reason":"parameters.missing absent satisfied; actual=missing"},)"
      R"({"actual_value":null,"constraint_id":"h-2","kind":"hard","passed":true,)"
      R"("reason":"target present satisfied; actual=null"}],)"
      R"("goal_id":"g-1","goal_version":4,"outcome":"block","violated_constraint_ids":["h-1"]})");
}

// The constraint reads only target, yet the call must fail on the time: an intent is refused as a
// whole, whichever fields the constraints ask for.
TEST(CheckHardRuleDrift, IntentThatCannotBeWrittenFails) {
  domain::Goal goal = GoalWith({Constraint("h-1", "hard", "target", "present", "")});
  domain::ActionIntent intent = Intent("{}", std::nullopt);
  // Same second as in Intent, with 1 instead of 0 in the fraction; that alone makes the intent
  // unwritable.
  intent.requested_at = platform::time::Instant{1714557600, 1};
  EXPECT_FALSE(CheckHardRuleDrift(goal, intent, true).has_value());
}

// Blockers of criteria come first, then those of subgoals, each group in the goal's own order. A
// criterion gives one blocker at most: its status is judged first, so a pending criterion that
// also lacks evidence is reported as unsatisfied only. Waived does not count as satisfied, nor
// abandoned as completed.
TEST(CompletionBlockers, CriteriaThenSubgoals) {
  auto criterion = [](std::string id, bool required, std::string status, bool evidence_required,
                      size_t evidence) {
    domain::CompletionCriterion c;
    c.criterion_id = std::move(id);
    c.required = required;
    c.status = std::move(status);
    c.evidence_required = evidence_required;
    // The items stay default-built, since these cases depend on how many there are and not on what
    // they hold.
    c.evidence.resize(evidence);
    return c;
  };
  auto subgoal = [](std::string id, bool required, std::string status) {
    domain::SubgoalLink s;
    s.goal_id = std::move(id);
    s.required = required;
    s.status = std::move(status);
    return s;
  };
  // The middle text is the id of the criterion or subgoal at fault, which ties a blocker to its
  // cause.
  const domain::CompletionBlocker unsatisfied_w{"criterion_unsatisfied", "c-w",
                                                "required criterion is not satisfied"};
  const domain::CompletionBlocker incomplete_a{"subgoal_incomplete", "g-a",
                                               "required subgoal is not completed"};
  struct {
    const char* name;
    std::vector<domain::CompletionCriterion> criteria;
    std::vector<domain::SubgoalLink> subgoals;
    std::vector<domain::CompletionBlocker> want;
  } cases[] = {
      {"nothing blocks an empty goal", {}, {}, {}},
      {"waived criterion and active subgoal",
       {criterion("c-w", true, "waived", true, 1)},
       {subgoal("g-a", true, "active")},
       {unsatisfied_w, incomplete_a}},
      {"subgoals come after criteria whatever the order given",
       {criterion("c-p", true, "pending", false, 0), criterion("c-w", true, "waived", false, 0)},
       {subgoal("g-a", true, "active"), subgoal("g-b", true, "blocked")},
       {{"criterion_unsatisfied", "c-p", "required criterion is not satisfied"},
        unsatisfied_w,
        incomplete_a,
        {"subgoal_incomplete", "g-b", "required subgoal is not completed"}}},
      {"satisfied without evidence, evidence required",
       {criterion("c-s", true, "satisfied", true, 0)},
       {},
       {{"evidence_missing", "c-s", "required criterion has no evidence"}}},
      {"satisfied without evidence, evidence not required",
       {criterion("c-s", true, "satisfied", false, 0)},
       {},
       {}},
      {"satisfied with evidence", {criterion("c-s", true, "satisfied", true, 2)}, {}, {}},
      {"pending without evidence gives one blocker",
       {criterion("c-p", true, "pending", true, 0)},
       {},
       {{"criterion_unsatisfied", "c-p", "required criterion is not satisfied"}}},
      {"optional criterion and subgoal never block",
       {criterion("c-o", false, "pending", true, 0)},
       {subgoal("g-o", false, "draft")},
       {}},
      {"completed subgoals pass, abandoned do not",
       {},
       {subgoal("g-c", true, "completed"), subgoal("g-x", true, "abandoned")},
       {{"subgoal_incomplete", "g-x", "required subgoal is not completed"}}},
  };
  for (const auto& c : cases) {
    domain::Goal goal;
    goal.criteria = c.criteria;
    goal.subgoals = c.subgoals;
    // The lists are compared whole, so a blocker too many or out of order fails as surely as a
    // missing one.
    EXPECT_EQ(CompletionBlockers(goal), c.want) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::policy
