/*
 * Decides goal status moves, checks a planned action against a goal's constraints and lists what
 * keeps a goal from completing. For the drift check, CheckHardRuleDrift turns the intent into a
 * canonical object, ReadPath fetches the field of a constraint, and EvaluateConstraint compares it
 * with the expected value through ValueEqual, ValueContains or Ordering. These comparisons first
 * try to turn both sides into exact rationals, so numbers of different types meet without
 * rounding.
 */
#include "internal/policy/policy.h"

#include <fmt/format.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <map>
#include <utility>

#include "internal/canonical/canonical.h"

namespace darovidiz::policy {

namespace {

namespace mp = boost::multiprecision;

using TransitionTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// A status with an empty list is known but final. For the caller it gives the same answer as a
// status that is not in the table.
const TransitionTable& GoalTransitions() {
  static const TransitionTable table{
      {"draft", {"active", "abandoned"}},
      {"active", {"paused", "blocked", "completed", "abandoned"}},
      {"paused", {"active", "abandoned"}},
      {"blocked", {"active", "abandoned"}},
      {"completed", {}},
      {"abandoned", {}},
  };
  return table;
}

// The exact value of a finite binary64: its significand scaled by a power of two.
mp::cpp_rational ExactFloat(double d) {
  // Example: 6.0 splits into 0.75 * 2^3, the significand becomes 0.75 * 2^53 and the exponent 3 -
  // 53 = -50, which gives 6 again. Zero of either sign gives 0. The argument must be finite, which
  // NumericOf checks.
  int exponent = 0;
  const double fraction = std::frexp(d, &exponent);  // d = fraction * 2^exponent
  // 53 bits hold every significand exactly.
  const auto significand = static_cast<int64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const mp::cpp_int numerator(significand);
  // Shift counts must not be negative, so the power of two goes into the numerator for magnitudes
  // from 2^52 up and into the denominator below that.
  if (exponent >= 0) return mp::cpp_rational(numerator * (mp::cpp_int(1) << exponent));
  return mp::cpp_rational(numerator, mp::cpp_int(1) << -exponent);
}

// The exact rational value of an integer, a finite float or a boolean; none for anything else.
std::optional<mp::cpp_rational> NumericOf(const canonical::Value& v) {
  if (v.IsAbsent()) return std::nullopt;
  if (v.IsBool()) return mp::cpp_rational(v.AsBool() ? 1 : 0);
  if (v.IsFloat()) {
    // NaN and the infinities have no rational value. Without one they count as non-numbers, match
    // no later case in ValueEqual and so are unequal even to themselves.
    if (!std::isfinite(v.AsFloat())) return std::nullopt;
    return ExactFloat(v.AsFloat());
  }
  if (v.IsInt()) {
    // Most integers take this short way; larger ones go through their decimal text, which keeps
    // every digit.
    auto [small, fits] = v.AsInt().Int64();
    if (fits) return mp::cpp_rational(small);
    try {
      return mp::cpp_rational(mp::cpp_int(v.AsInt().String()));
    } catch (const std::exception&) {
      return std::nullopt;  // unreachable: the text of an Int is always decimal
    }
  }
  return std::nullopt;
}

int Compare(const mp::cpp_rational& a, const mp::cpp_rational& b) {
  if (a < b) return -1;
  return a > b ? 1 : 0;
}

int CompareBytes(std::string_view a, std::string_view b) {
  // The library promises only the sign of the result, so it is reduced to -1, 0 or 1.
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool IsGoalTransitionAllowed(std::string_view from, std::string_view to) {
  const TransitionTable& table = GoalTransitions();
  auto it = table.find(from);
  if (it == table.end()) return false;
  for (const std::string& next : it->second) {
    if (next == to) return true;
  }
  return false;
}

bool ValueEqual(const canonical::Value& a, const canonical::Value& b) {
  std::optional<mp::cpp_rational> na = NumericOf(a);
  std::optional<mp::cpp_rational> nb = NumericOf(b);
  if (na && nb) return *na == *nb;
  // Just one side is a number here, so 1 and the string "1" are unequal.
  if (na || nb) return false;
  // Two absent values are unequal as well; absent is not null.
  if (a.IsAbsent() || b.IsAbsent()) return false;
  if (a.IsString() && b.IsString()) return a.AsString() == b.AsString();
  if (a.IsNull() && b.IsNull()) return true;
  if (a.IsArray() && b.IsArray()) {
    const canonical::ArrayView x = a.AsArray();
    const canonical::ArrayView y = b.AsArray();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!ValueEqual(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.IsObject() && b.IsObject()) {
    const canonical::ObjectView x = a.AsObject();
    const canonical::ObjectView y = b.AsObject();
    // With equal sizes and unique keys, finding each key of x in y is enough: an extra member in y
    // would mean that one of x is missing there.
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const canonical::Value* other = y.Find(key);
      if (other == nullptr || !ValueEqual(value, *other)) return false;
    }
    return true;
  }
  return false;
}

bool ValueContains(const canonical::Value& container, const canonical::Value& item) {
  if (container.IsAbsent() || !container.IsArray()) return false;
  for (const canonical::Value& element : container.AsArray()) {
    if (ValueEqual(element, item)) return true;
  }
  return false;
}

std::optional<int> Ordering(const canonical::Value& a, const canonical::Value& b) {
  std::optional<mp::cpp_rational> na = NumericOf(a);
  std::optional<mp::cpp_rational> nb = NumericOf(b);
  if (na && nb) return Compare(*na, *nb);
  if (na || nb) return std::nullopt;
  if (a.IsAbsent() || b.IsAbsent()) return std::nullopt;
  if (a.IsString() && b.IsString()) return CompareBytes(a.AsString(), b.AsString());
  if (a.IsArray() && b.IsArray()) {
    const canonical::ArrayView x = a.AsArray();
    const canonical::ArrayView y = b.AsArray();
    const size_t shared = std::min(x.size(), y.size());
    for (size_t i = 0; i < shared; ++i) {
      // Testing equality first lets elements that have no order be skipped when they match:
      // [null,1] against [null,2] gives -1. The first difference decides, even if it has no order:
      // [1,"a"] against [1,2] gives none.
      if (!ValueEqual(x[i], y[i])) return Ordering(x[i], y[i]);
    }
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
  }
  return std::nullopt;
}

std::optional<canonical::Value> ReadPath(const canonical::Value& root, std::string_view path) {
  const canonical::Value* current = &root;
  size_t start = 0;
  while (true) {
    // For "a.b" the first round takes "a" and moves start to 2, the second finds no further dot
    // and takes "b". After a trailing dot start equals the length, which substr still accepts, and
    // the segment is empty.
    const size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Reached before each lookup, so a path that goes on below a string, number or array ends as
    // not found.
    if (current->IsAbsent() || !current->IsObject()) return std::nullopt;
    current = current->AsObject().Find(segment);
    if (current == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return *current;
    start = dot + 1;
  }
}

errors::Result<Evaluation> EvaluateConstraint(const domain::GoalConstraint& constraint,
                                              const std::optional<canonical::Value>& actual) {
  // A constraint without a value expects null, so equals then passes for a field that is present
  // and null.
  const canonical::Value expected =
      constraint.value.IsAbsent() ? canonical::Value(canonical::Null{}) : constraint.value;
  const bool found = actual.has_value();
  const std::string& op = constraint.operator_;
  bool passed = false;
  // These two look only at presence. For the other operators a missing field leaves passed false,
  // so not_equals and not_in are violated by it too.
  if (op == "present") {
    passed = found;
  } else if (op == "absent") {
    passed = !found;
  } else if (found) {
    if (op == "equals") {
      passed = ValueEqual(*actual, expected);
    } else if (op == "not_equals") {
      passed = !ValueEqual(*actual, expected);
    } else if (op == "in") {
      // An expected value that is not an array contains nothing: in then fails and not_in passes.
      passed = ValueContains(expected, *actual);
    } else if (op == "not_in") {
      passed = !ValueContains(expected, *actual);
    } else if (op == "less_than_or_equal") {
      std::optional<int> o = Ordering(*actual, expected);
      // Values without an order fail this operator and greater_than_or_equal alike.
      passed = o && *o <= 0;
    } else if (op == "greater_than_or_equal") {
      std::optional<int> o = Ordering(*actual, expected);
      passed = o && *o >= 0;
    }
  }
  std::string shown = "missing";
  // An encoding failure makes the whole evaluation fail, even though the verdict is already known.
  if (found) shown = DZ_TRY(canonical::Encode(*actual));
  return Evaluation{passed, fmt::format("{} {} {}; actual={}", constraint.field, op,
                                        passed ? "satisfied" : "violated", shown)};
}

errors::Result<domain::ActionCheckResult> CheckHardRuleDrift(const domain::Goal& goal,
                                                             const domain::ActionIntent& intent,
                                                             bool include_soft) {
  const canonical::Value object = DZ_TRY(domain::Canonical(intent));
  // ReadPath finds nothing in a non-object, so without this test the fields would merely look
  // missing and the absent constraints would pass.
  if (object.IsAbsent() || !object.IsObject()) {
    return errors::Fail("action intent must project to an object");
  }
  domain::ActionCheckResult result;
  bool block = false;
  bool warn = false;
  for (const domain::GoalConstraint& c : goal.constraints) {
    if (!c.enabled) continue;
    if (c.kind == "soft" && !include_soft) continue;
    std::optional<canonical::Value> actual = ReadPath(object, c.field);
    const Evaluation e = DZ_TRY(EvaluateConstraint(c, actual));
    // A missing field is recorded as null; the reason text still tells the two apart, with
    // actual=missing for the one and the encoded null for the other.
    result.checks.push_back(
        domain::ConstraintCheck{c.constraint_id, c.kind, e.passed,
                                actual ? *actual : canonical::Value(canonical::Null{}), e.reason});
    if (!e.passed) {
      // Any kind other than "hard" leads to a warning. The loop goes on after a failure, so the
      // result lists the later violations too.
      result.violated_constraint_id.push_back(c.constraint_id);
      (c.kind == "hard" ? block : warn) = true;
    }
  }
  result.action_id = intent.action_id;
  result.goal_id = goal.goal_id;
  result.goal_version = goal.goal_version;
  result.outcome = block ? "block" : (warn ? "warn" : "allow");
  return result;
}

std::vector<domain::CompletionBlocker> CompletionBlockers(const domain::Goal& goal) {
  std::vector<domain::CompletionBlocker> out;
  for (const domain::CompletionCriterion& c : goal.criteria) {
    if (!c.required) continue;
    // Status is looked at before evidence, so a criterion that is unsatisfied and also lacks
    // evidence is reported once, as unsatisfied.
    if (c.status != "satisfied") {
      out.push_back(
          {"criterion_unsatisfied", c.criterion_id, "required criterion is not satisfied"});
    } else if (c.evidence_required && c.evidence.empty()) {
      out.push_back({"evidence_missing", c.criterion_id, "required criterion has no evidence"});
    }
  }
  for (const domain::SubgoalLink& s : goal.subgoals) {
    if (s.required && s.status != "completed") {
      out.push_back({"subgoal_incomplete", s.goal_id, "required subgoal is not completed"});
    }
  }
  return out;
}

}  // namespace darovidiz::policy
