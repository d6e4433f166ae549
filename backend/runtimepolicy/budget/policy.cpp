// The consumption fold and the admission decision.
#include <array>
#include <limits>

#include "runtimepolicy/budget/types.h"

namespace darovidiz::runtimepolicy::budget {

namespace {

// Absent when either is absent or the sum would pass the signed 64-bit range; values are never
// negative here.
std::optional<int64_t> GuardedAdd(const std::optional<int64_t>& a,
                                  const std::optional<int64_t>& b) {
  if (!a || !b) return std::nullopt;
  // Room is measured by subtraction because a signed sum that overflows is undefined. With a at 5
  // below the limit, adding 5 still passes and adding 6 gives an absent sum.
  if (*b > std::numeric_limits<int64_t>::max() - *a) return std::nullopt;
  return *a + *b;
}

// Ties a sum to the usage metric that feeds it so that one loop can fold all four. The member
// pointers share their types, so a pair that crosses two metrics would still compile.
struct Sum {
  std::optional<int64_t> Aggregate::*sum;
  std::optional<int64_t> Usage::*metric;
};
constexpr std::array<Sum, 4> kSums = {{
    {&Aggregate::input_tokens, &Usage::input_tokens},
    {&Aggregate::output_tokens, &Usage::output_tokens},
    {&Aggregate::total_tokens, &Usage::total_tokens},
    {&Aggregate::cost_micro_usd, &Usage::cost_micro_usd},
}};

struct CappedMetric {
  std::string_view name;
  std::optional<int64_t> Policy::*cap;
  std::optional<int64_t> Aggregate::*consumed;
  std::optional<int64_t> Usage::*reserved;
};
// The capped metrics in the order they are examined.
constexpr std::array<CappedMetric, 4> kCappedMetrics = {{
    {"total_tokens", &Policy::max_total_tokens, &Aggregate::total_tokens, &Usage::total_tokens},
    {"input_tokens", &Policy::max_input_tokens, &Aggregate::input_tokens, &Usage::input_tokens},
    {"output_tokens", &Policy::max_output_tokens, &Aggregate::output_tokens, &Usage::output_tokens},
    {"api_cost_micro_usd", &Policy::max_api_cost_micro_usd, &Aggregate::cost_micro_usd,
     &Usage::cost_micro_usd},
}};

Decision Refuse(std::string_view metric, std::string_view reason) {
  return Decision{false, false, std::string(metric), std::string(reason)};
}
Decision Admit(std::string_view reason) { return Decision{true, false, "", std::string(reason)}; }

}  // namespace

Aggregate AddProviderUsage(const Aggregate& aggregate, const std::optional<Usage>& usage) {
  if (!usage) return aggregate;
  Aggregate out = aggregate;
  for (const Sum& s : kSums) {
    // With 10 input and 5 output tokens so far, an estimated usage carrying only 3 input tokens
    // makes the input sum absent and keeps output at 5. The same figures reported by the provider
    // would give 13 input and an absent output sum.
    if (usage->provenance == kProvenanceProviderReported) {
      out.*s.sum = GuardedAdd(aggregate.*s.sum, (*usage).*s.metric);
    } else if (usage->provenance == kProvenanceUnavailable || ((*usage).*s.metric).has_value()) {
      out.*s.sum = std::nullopt;
    }
  }
  return out;
}

Decision Evaluate(const Aggregate& aggregate, const std::optional<Usage>& reservation,
                  const Policy& policy, bool autonomous, const Role& role) {
  // Validation comes first because the branches below rely on it: caps are then at least 1 and the
  // enforcement is one of the three known values. A malformed reservation is refused even when the
  // policy has no cap.
  if (!policy.Validate()) return Decision{false, false, "", "invalid_policy"};
  if (reservation && !reservation->Validate()) {
    return Decision{false, false, "", "invalid_reservation"};
  }
  if (!policy.HasCap()) return Admit("uncapped");
  const bool needs_proof = autonomous || role == kRoleChild;
  const Enforcement& enforcement = policy.capability.enforcement;
  // Display-only caps are not compared with consumption, so a root turn that is not autonomous is
  // admitted even past the cap.
  if (enforcement == kEnforcementDisplayOnly) {
    if (needs_proof) return Refuse("enforceability", "cap_not_enforceable");
    return Admit("display_only_cap");
  }
  // An estimated reservation is valid but gives no figure here. A turn that needs proof is then
  // refused at the first capped metric.
  const bool proved_reservation = reservation && reservation->ProviderProved();
  for (const CappedMetric& m : kCappedMetrics) {
    const std::optional<int64_t>& cap = policy.*m.cap;
    if (!cap) continue;
    const std::optional<int64_t>& consumed = aggregate.*m.consumed;
    // The reserved figure counts only from a provider-proved reservation.
    const std::optional<int64_t>* reserved =
        proved_reservation ? &((*reservation).*m.reserved) : nullptr;
    const bool has_reserved = reserved != nullptr && reserved->has_value();
    // Without needs_proof, a missing reservation does not lead in here; an absent consumption sum
    // does.
    if (!consumed || (needs_proof && !has_reserved)) {
      if (needs_proof) return Refuse(m.name, "metric_not_provider_proved");
      if (enforcement == kEnforcementMetered) return Refuse(m.name, "meter_not_available");
      continue;
    }
    // Reaching the cap counts as exhausted: with a cap of 100, consumption of 100 is refused and
    // 99 goes on.
    if (*consumed >= *cap) return Refuse(m.name, "cap_exhausted");
    if (enforcement == kEnforcementHard && has_reserved) {
      const int64_t used = *consumed;
      const int64_t more = **reserved;
      // The overflow test must stay first, since it guards the addition after it. With a cap of
      // 100 and 60 used, a reservation of 40 fits exactly and 41 is refused.
      if (more > std::numeric_limits<int64_t>::max() - used || used + more > *cap) {
        return Refuse(m.name, "reservation_would_exceed_cap");
      }
    }
  }
  // The reason of a plain admission is the enforcement itself, "hard" or "metered".
  return Admit(enforcement);
}

}  // namespace darovidiz::runtimepolicy::budget
