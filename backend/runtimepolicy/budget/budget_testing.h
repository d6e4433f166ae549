// Test support for the budget records and the ledger: a valid root binding, policies with
// caps, usages and the text of an error.
#pragma once

#include <optional>
#include <string>

#include "runtimepolicy/budget/types.h"

namespace darovidiz::runtimepolicy::budget::budget_testing {

inline const std::string kHashA(64, 'a');
inline const std::string kHashB(64, 'b');

inline Capability CapabilityOf(std::string_view enforcement) {
  Capability c;
  c.enforcement = std::string(enforcement);
  if (enforcement == kEnforcementHard) c.live_usage_with_cancellation = true;
  if (enforcement == kEnforcementMetered) c.terminal_usage_reporting = true;
  return c;
}

// Revision "rev-1" with hash kHashA, the given total cap, under the enforcement.
inline Policy PolicyOf(std::optional<int64_t> total, std::string_view enforcement = "hard",
                       std::string revision = "rev-1") {
  Policy p;
  p.revision = std::move(revision);
  p.hash = kHashA;
  p.max_total_tokens = total;
  p.capability = CapabilityOf(enforcement);
  return p;
}

inline Scope ScopeA() { return Scope{"ws-1", "session-1", "codex"}; }

// A root turn of ScopeA under the policy.
inline Binding RootBinding(std::string turn_id, const Policy& policy) {
  Binding b;
  b.scope = ScopeA();
  b.turn_id = turn_id;
  b.lineage_id = "session-1";
  b.policy = policy;
  b.attribution = Attribution{"root", turn_id, ""};
  return b;
}

// A child turn of ScopeA under the policy, with parent "parent-1".
inline Binding ChildBinding(std::string turn_id, const Policy& policy) {
  Binding b = RootBinding(turn_id, policy);
  b.attribution = Attribution{"child", "root-1", "parent-1"};
  return b;
}

inline AdmissionRequest RequestOf(const Binding& b, std::optional<Usage> reservation = {},
                                  bool autonomous = false) {
  AdmissionRequest r;
  static_cast<Binding&>(r) = b;
  r.reservation = std::move(reservation);
  r.autonomous = autonomous;
  return r;
}

inline Usage Reported(std::optional<int64_t> input, std::optional<int64_t> output,
                      std::optional<int64_t> total, std::optional<int64_t> cost = {}) {
  return Usage{"provider_reported", input, output, total, cost};
}

inline Usage Unavailable() { return Usage{"unavailable", {}, {}, {}, {}}; }

inline std::string TextOf(const Status& s) { return s ? "ok" : s.error().Message(); }
template <class T>
std::string TextOf(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace darovidiz::runtimepolicy::budget::budget_testing
