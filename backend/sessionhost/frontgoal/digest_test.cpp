/*
 * Checks the source-receipt digest and the budget state against expectations built apart from the
 * code under test. The digest test starts from one fixed turn, changes a single field per case,
 * and compares each moved digest with the one Python's hashlib gives for the same values. The
 * budget test starts from a complete uncapped budget and shows that each single departure from it
 * reads as "unknown".
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/oracle/oracle.h"
#include "sessionhost/frontgoal/frontgoal.h"

namespace darovidiz::sessionhost::frontgoal {
namespace {

// hashlib over Python's compact JSON of the six values.
std::string Oracle(const host::AcceptedTurn& t) {
  // Arguments reach the script as strings, so int() turns the ordinal and the time back into JSON
  // numbers. Quoted, they would give other bytes and another hash.
  auto out = platform::oracle::RunPython(
      "import hashlib, json, sys\n"
      "a = sys.argv[1:]\n"
      "v = [a[0], a[1], int(a[2]), a[3], a[4], int(a[5])]\n"
      "print(hashlib.sha256(json.dumps(v, separators=(',', ':')).encode()).hexdigest())\n",
      {t.id, t.session_id, std::to_string(t.segment_ordinal), t.status, t.input_fingerprint,
       std::to_string(t.created_at_ms)});
  EXPECT_TRUE(out.has_value());
  // The cut drops the newline that print adds after the 64 hex digits. A failed run yields an
  // empty string, so the comparison fails as well and an empty result is never dereferenced.
  return out ? out->substr(0, 64) : "";
}

host::AcceptedTurn Turn() {
  host::AcceptedTurn t;
  t.id = "turn_" + std::string(64, '1');
  t.session_id = "ses:main@1";
  t.segment_ordinal = 3;
  t.status = "completed";
  t.input_fingerprint = std::string(64, 'a');
  // The value needs more than 32 bits, so a digest that narrowed the time would disagree with
  // hashlib.
  t.created_at_ms = 1760000000123;
  return t;
}

// Each of the six values moves the digest (which hashlib agrees with); usage, assistant text,
// generation and continuity do not.
TEST(SourceReceiptDigest, SixValuesAgainstHashlib) {
  const std::string base = FrontGoalSourceReceiptDigest(Turn());
  EXPECT_EQ(base, Oracle(Turn()));
  struct Case {
    const char* name;
    std::function<void(host::AcceptedTurn&)> change;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"id", [](auto& t) { t.id = "turn_" + std::string(64, '2'); }, true},
      {"session", [](auto& t) { t.session_id = "ses:main@2"; }, true},
      {"ordinal", [](auto& t) { t.segment_ordinal = 4; }, true},
      {"status", [](auto& t) { t.status = "failed"; }, true},
      {"input", [](auto& t) { t.input_fingerprint = std::string(64, 'b'); }, true},
      {"created", [](auto& t) { t.created_at_ms += 1; }, true},
      {"usage", [](auto& t) { t.usage = host::TurnUsage{.input_tokens = 5}; }, false},
      {"assistant", [](auto& t) { t.assistant = {"done"}; }, false},
      {"generation", [](auto& t) { t.generation = 9; }, false},
      {"continuity", [](auto& t) { t.continuity.root_goal_id = "goal-1"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::AcceptedTurn t = Turn();
    c.change(t);
    const std::string digest = FrontGoalSourceReceiptDigest(t);
    // The comparison works both ways: a listed value that leaves the digest alone fails, and so
    // does an unlisted one that moves it.
    EXPECT_EQ(digest != base, c.moves);
    // An unmoved digest equals base, which was already compared with hashlib, so Python runs only
    // for the moved ones.
    if (c.moves) {
      EXPECT_EQ(digest, Oracle(t));
    }
  }
}

// A budget is uncapped only with exactly the nine members of schema 1 and every cap null.
TEST(BudgetState, OnlyTheExactUncappedBudget) {
  // The change runs after the defaults are set, so it can replace a member or add one. Only a cap
  // can be skipped; the schema version and revision are set regardless.
  auto budget = [](std::function<void(canonical::Object&)> change, std::string_view skip = "") {
    canonical::Object o;
    o.Set("schema_version", canonical::Value(1));
    o.Set("policy_revision", canonical::Value("rsi-budget-v1"));
    for (const char* cap : {"max_api_cost_micro_usd", "max_session_tokens", "max_wall_seconds",
                            "max_continuations", "max_children", "max_depth", "max_concurrency"})
      if (cap != skip) o.Set(cap, canonical::Value(canonical::Null{}));
    change(o);
    return o;
  };
  EXPECT_EQ(FrontGoalBudgetState(budget([](auto&) {})), "uncapped");
  struct Case {
    const char* name;
    std::function<void(canonical::Object&)> change;
  };
  const std::vector<Case> cases = {
      {"max_depth 3", [](auto& o) { o.Set("max_depth", canonical::Value(3)); }},
      {"schema 1.0", [](auto& o) { o.Set("schema_version", canonical::Value(1.0)); }},
      {"schema 2", [](auto& o) { o.Set("schema_version", canonical::Value(2)); }},
      {"another revision", [](auto& o) { o.Set("policy_revision", canonical::Value("v2")); }},
      {"a tenth member", [](auto& o) { o.Set("note", canonical::Value("x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrontGoalBudgetState(budget(c.change)), "unknown");
  }
  // Leaving out one cap gives eight members instead of nine: an absent cap does not count as a
  // null one.
  EXPECT_EQ(FrontGoalBudgetState(budget([](auto&) {}, "max_concurrency")), "unknown");
}

}  // namespace
}  // namespace darovidiz::sessionhost::frontgoal
