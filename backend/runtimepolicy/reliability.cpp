/*
 * Checks a set of reliability ceilings and lowers it to a session's budget. Both operations walk
 * one table that pairs each ceiling with a budget cap through member pointers, so a pair added
 * there is picked up by both. Neither changes the object it is called on.
 */
#include "runtimepolicy/reliability.h"

namespace darovidiz::runtimepolicy {

namespace {

struct Ceiling {
  int64_t ReliabilityCeilings::*field;
  std::optional<int64_t> BudgetPolicy::*cap;
};

// The ceilings in order, each beside the budget cap of the same name.
constexpr std::array<Ceiling, 6> kCeilings = {{
    {&ReliabilityCeilings::max_session_tokens, &BudgetPolicy::max_session_tokens},
    {&ReliabilityCeilings::max_wall_seconds, &BudgetPolicy::max_wall_seconds},
    {&ReliabilityCeilings::max_continuations, &BudgetPolicy::max_continuations},
    {&ReliabilityCeilings::max_children, &BudgetPolicy::max_children},
    {&ReliabilityCeilings::max_depth, &BudgetPolicy::max_depth},
    {&ReliabilityCeilings::max_concurrency, &BudgetPolicy::max_concurrency},
}};

// The bound of the budget cap held in the given member.
int64_t BoundOf(std::optional<int64_t> BudgetPolicy::*cap) {
  for (const BudgetCap& c : BudgetCaps()) {
    if (c.field == cap) return c.bound;
  }
  // No cap uses this member. A bound of 0 makes Validate refuse, since no value is both at least 1
  // and at most 0.
  return 0;
}

}  // namespace

Status ReliabilityCeilings::Validate() const {
  for (const Ceiling& c : kCeilings) {
    const int64_t value = this->*c.field;
    if (value < 1 || value > BoundOf(c.cap)) return errors::Fail(kErrReliabilityCeilingsInvalid);
  }
  return {};
}

ReliabilityCeilings ReliabilityCeilings::Effective(const BudgetPolicy& budget) const {
  ReliabilityCeilings out = *this;
  for (const Ceiling& c : kCeilings) {
    const std::optional<int64_t>& cap = budget.*c.cap;
    // An absent cap means no change. A ceiling of 2 stays 2 under a cap of 8 and becomes 1 under a
    // cap of 1.
    if (cap && *cap < out.*c.field) out.*c.field = *cap;
  }
  return out;
}

}  // namespace darovidiz::runtimepolicy
