// The runtime budget of agent turns: per session and harness host an immutable budget policy
// with optional caps on total, input and output tokens and on API cost (micro-US-dollars), and
// for every budgeted turn a record that is reserved at admission and later settled with a usage
// receipt, held as ambiguous or released. This header holds the plain records, their
// validation, a turn's binding id, the admission decision (Evaluate) and the consumption fold
// (AddProviderUsage); none of them does any input or output. The ledger that stores them is
// ledger.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::runtimepolicy::budget {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

// "^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$": the ids of the runtime policy stores.
bool ValidIdentifier(std::string_view text);
// "^[0-9a-f]{64}$".
bool ValidDigest(std::string_view text);

using Enforcement = std::string;
inline constexpr std::string_view kEnforcementHard = "hard";
inline constexpr std::string_view kEnforcementMetered = "metered";
inline constexpr std::string_view kEnforcementDisplayOnly = "display_only";

using Provenance = std::string;
inline constexpr std::string_view kProvenanceProviderReported = "provider_reported";
inline constexpr std::string_view kProvenanceEstimated = "estimated";
inline constexpr std::string_view kProvenanceValidatedAggregate = "validated_aggregate";
inline constexpr std::string_view kProvenanceUnavailable = "unavailable";

using Role = std::string;
inline constexpr std::string_view kRoleRoot = "root";
inline constexpr std::string_view kRoleChild = "child";

using TurnStatus = std::string;
inline constexpr std::string_view kStatusReserved = "reserved";
inline constexpr std::string_view kStatusSettled = "settled";
inline constexpr std::string_view kStatusAmbiguous = "ambiguous";
inline constexpr std::string_view kStatusReleased = "released";

// The largest token figure and cap, and the largest micro-USD figure and cap.
inline constexpr int64_t kMaxTokens = 2'000'000'000;
inline constexpr int64_t kMaxMicroUSD = 1'000'000'000'000'000;

// One ledger entry belongs to one workspace, session and harness host.
struct Scope {
  std::string workspace_id;
  std::string session_id;
  std::string host_id;

  // "invalid trusted runtime budget scope" unless all three are identifiers.
  Status Validate() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct Attribution {
  Role role;
  std::string root_turn_id;
  std::string parent_turn_id;  // empty for a root turn

  // The attribution of the given turn: a root names itself and no parent, a child a distinct
  // direct parent.
  Status Validate(std::string_view turn_id) const;
  friend bool operator==(const Attribution&, const Attribution&) = default;
};

// What the runtime behind a session can do about a budget: enforce caps itself, report live
// usage and be cancelled, report usage at the end of a turn.
struct Capability {
  Enforcement enforcement;
  bool provider_native_enforcement = false;
  bool live_usage_with_cancellation = false;
  bool terminal_usage_reporting = false;

  Status Validate() const;
  friend bool operator==(const Capability&, const Capability&) = default;
};

// An immutable budget policy revision; an absent cap means no cap on that metric.
struct Policy {
  std::string revision;
  std::string hash;
  std::optional<int64_t> max_total_tokens;
  std::optional<int64_t> max_input_tokens;
  std::optional<int64_t> max_output_tokens;
  std::optional<int64_t> max_api_cost_micro_usd;
  Capability capability;

  Status Validate() const;
  // At least one cap is present.
  bool HasCap() const;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// Absent and zero are different figures.
struct Usage {
  Provenance provenance;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> total_tokens;
  std::optional<int64_t> cost_micro_usd;

  Status Validate() const;
  bool ProviderProved() const { return provenance == kProvenanceProviderReported; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// The stored form of a usage: compact JSON, "provenance" first, then the metrics that are
// present in the order input, output, total, cost, as plain decimal integers.
std::string EncodeUsage(const Usage& usage);
// Reads that form (the same keys, in any order; nothing else). The caller validates.
Result<Usage> DecodeUsage(std::string_view text);

// Names one budgeted turn completely.
struct Binding {
  Scope scope;
  std::string turn_id;
  std::string lineage_id;
  Policy policy;
  Attribution attribution;

  Status Validate() const;
  // The binding id: 64 lower-case hex digits of SHA-256 over the compact JSON text
  // {"Scope":{"WorkspaceID":..,"SessionID":..,"HostID":..},"TurnID":..,"LineageID":..,
  // "Revision":..,"Hash":..,"Attribution":{"Role":..,"RootTurnID":..,"ParentTurnID":..}}.
  // The caps and the capability take no part. It is the durable key of a turn and the
  // reservation token the session host holds: the text is fixed for all time.
  std::string ID() const;
  // The text the id digests.
  std::string IdentityJSON() const;
};

struct AdmissionRequest : Binding {
  std::optional<Usage> reservation;  // what the turn is expected to consume
  bool autonomous = false;           // needs proof as a child turn does

  Status Validate() const;
};

struct Turn : Binding {
  TurnStatus status;
  std::optional<Usage> reservation;
  std::optional<Usage> settlement;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  Status Validate() const;
};

struct Decision {
  bool admit = false;
  bool replay = false;         // an earlier identical admission was returned
  std::string blocked_metric;  // empty unless a metric or the enforceability blocked the turn
  std::string reason;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The provider-reported consumption of a set of turns; an absent sum means that no proved
// figure exists for that metric.
struct Aggregate {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> total_tokens;
  std::optional<int64_t> cost_micro_usd;

  // Four present sums of zero: where every fold starts.
  static Aggregate Zero() { return Aggregate{0, 0, 0, 0}; }
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

struct ProjectionCount {
  std::string name;
  int64_t count = 0;

  friend bool operator==(const ProjectionCount&, const ProjectionCount&) = default;
};

// The aggregate with one more usage folded in: a provider-reported usage adds its metrics (a
// metric it lacks, or a sum past the signed 64-bit range, leaves that sum absent), an
// unavailable one makes every sum absent, any other provenance makes absent the sums of the
// metrics it carries. An absent sum stays absent.
Aggregate AddProviderUsage(const Aggregate& aggregate, const std::optional<Usage>& usage);

// Whether a turn of the role, with the reservation, may start under the policy after the
// consumption in the aggregate. Never sets replay.
Decision Evaluate(const Aggregate& aggregate, const std::optional<Usage>& reservation,
                  const Policy& policy, bool autonomous, const Role& role);

}  // namespace darovidiz::runtimepolicy::budget
