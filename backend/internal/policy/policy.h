// Goal policy: which status a goal may move to, whether a planned action keeps to the goal's
// constraints, and what in the goal itself stops it from completing. Pure functions of the
// records; the transition table is built on first use and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/drift.h"
#include "internal/domain/goal.h"
#include "internal/domain/manifest.h"
#include "platform/errors/errors.h"

namespace darovidiz::policy {

namespace errors = platform::errors;

// Whether a goal in status from may move to status to. No status moves to itself; completed and
// abandoned goals move nowhere; an unknown from-status moves nowhere.
bool IsGoalTransitionAllowed(std::string_view from, std::string_view to);

// Evaluates the goal's enabled constraints, in their order, against the intent's canonical
// object; soft constraints only when include_soft. The outcome is "block" when a hard constraint
// failed, else "warn" when any other failed, else "allow". Fails when the intent cannot be
// written canonically.
errors::Result<domain::ActionCheckResult> CheckHardRuleDrift(const domain::Goal& goal,
                                                             const domain::ActionIntent& intent,
                                                             bool include_soft);

// What in the goal record blocks completion: its criteria in order, then its subgoal links in
// order; at most one blocker per criterion. Open conflicts and drift are not looked at here.
std::vector<domain::CompletionBlocker> CompletionBlockers(const domain::Goal& goal);

// The comparison rules of the drift check. Integers, finite floats and booleans compare by their
// exact rational values (true is 1, a float is its exact binary fraction), so 1, 1.0 and true
// are equal while 0.1 equals no integer; a number never equals or orders against another kind.

// Equality: numbers by value, strings bytewise, null to null, arrays element by element, objects
// member by member; anything else (other kinds, an absent value, a non-finite float) is unequal.
bool ValueEqual(const canonical::Value& a, const canonical::Value& b);

// True only when container is an array holding an element equal to item.
bool ValueContains(const canonical::Value& container, const canonical::Value& item);

// -1, 0 or 1, or none when a and b are not comparable: numbers by value, strings bytewise,
// arrays by their first unequal shared position (then the shorter is smaller).
std::optional<int> Ordering(const canonical::Value& a, const canonical::Value& b);

// The value at the dotted path below root, or none when not found. Every "." splits, so empty
// segments are keys too; each segment names a member of an object; there is no list indexing.
std::optional<canonical::Value> ReadPath(const canonical::Value& root, std::string_view path);

struct Evaluation {
  bool passed = false;
  std::string reason;  // "<field> <operator> satisfied|violated; actual=<canonical text|missing>"
};

// One constraint against the value its field read (none: not found). An unknown operator never
// passes. Fails only when the actual value cannot be encoded.
errors::Result<Evaluation> EvaluateConstraint(const domain::GoalConstraint& constraint,
                                              const std::optional<canonical::Value>& actual);

}  // namespace darovidiz::policy
