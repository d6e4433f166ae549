// What the session host's turn pipeline hands the runtime policy controller and the interfaces
// through which it calls it: resolving a turn's policy intent (PolicyResolver), revising a
// session's policy for an agent (PolicyReviser), and preparing, settling, holding and releasing
// budgeted turns (BudgetPort, whose RequiresPreparation alone is BudgetPreparationPolicy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/meta.h"
#include "core/session.h"
#include "platform/errors/errors.h"

namespace darovidiz::runtimepolicy::controller {

namespace errors = platform::errors;
using errors::Result;
using errors::Status;

// The runtime lease under which the host serves a request.
struct Lease {
  std::string workspace_id;
  std::string agent_id;
  std::string host_id;
  std::string lease_id;
  int64_t generation = 0;
  int64_t issued_at_ms = 0;
  int64_t expires_at_ms = 0;
};

struct PolicyIntentRequest {
  std::string host_id;
  std::string session_id;
  core::SessionReceipt current;  // the session as the host last read it
  std::string intent;            // the policy intent's JSON bytes
  std::string idempotency_key;
  std::string request_fingerprint;  // 64 lower-case hex digits over the request
  int64_t runtime_generation = 0;   // of the session's runtime-store record; 0 without one
  Lease lease;
};

struct BudgetPrepareRequest {
  std::string host_id;
  std::string session_id;
  std::string turn_id;
  std::string request_fingerprint;
  core::SessionReceipt core_session;
  std::string model;
  std::string effort;
};

// The receipt of a prepared turn: all the host keeps, re-proved against the ledger on every use.
struct BudgetPreparedTurn {
  std::string reservation_token;  // the ledger entry's binding id
  std::string runtime_behavior_fingerprint;
  std::string policy_receipt_id;
  int64_t core_policy_revision = 0;
  std::string core_policy_content_hash;

  friend bool operator==(const BudgetPreparedTurn&, const BudgetPreparedTurn&) = default;
};

// The usage the host reports for a turn.
struct HostUsage {
  std::optional<int64_t> cost_usd_ticks;
  std::string cost_provenance;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
};

struct BudgetOutcome {
  std::string status;  // "completed", "failed" or "interrupted"
  std::optional<HostUsage> usage;
};

class BudgetPreparationPolicy {
 public:
  virtual ~BudgetPreparationPolicy() = default;
  // Whether turns of a session under this policy receipt must be prepared.
  virtual bool RequiresPreparation(const core::RSIPolicyReceipt& receipt) const = 0;
};

class BudgetPort : public BudgetPreparationPolicy {
 public:
  virtual Result<BudgetPreparedTurn> Prepare(const core::CallContext& ctx,
                                             const BudgetPrepareRequest& request) = 0;
  virtual Status Settle(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                        const BudgetOutcome& outcome) = 0;
  virtual Status HoldAmbiguous(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                               std::string_view reason) = 0;
  virtual Status Release(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                         std::string_view reason) = 0;
};

// The budget of turns that start-up recovery ends: the process that reserved them is gone with
// its reservation tokens, so each is found by its scope and turn id. A turn without a
// reservation needs nothing.
class RecoveredTurnBudget {
 public:
  virtual ~RecoveredTurnBudget() = default;
  // Releases the reservation of a turn that never ran.
  virtual Status ReleaseRecoveredTurn(const core::CallContext& ctx, std::string_view workspace_id,
                                      std::string_view session_id, std::string_view host_id,
                                      std::string_view turn_id) = 0;
  // Settles the reservation of a turn whose outcome was observed (status "completed", "failed"
  // or "interrupted"), without usage.
  virtual Status SettleRecoveredTurn(const core::CallContext& ctx, std::string_view workspace_id,
                                     std::string_view session_id, std::string_view host_id,
                                     std::string_view turn_id, std::string_view status) = 0;
};

class PolicyResolver {
 public:
  virtual ~PolicyResolver() = default;
  // The session receipt holding the policy in force after a turn's policy intent.
  virtual Result<core::SessionReceipt> ResolvePolicy(const core::CallContext& ctx,
                                                     const PolicyIntentRequest& request) = 0;
};

class PolicyReviser {
 public:
  virtual ~PolicyReviser() = default;
  virtual Result<core::SessionReceipt> RevisePolicy(const core::CallContext& ctx,
                                                    const PolicyIntentRequest& request) = 0;
};

}  // namespace darovidiz::runtimepolicy::controller
