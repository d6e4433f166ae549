// The public forms of a session's agent policy, child tasks and runtime usage, as the host's
// reads hand them out: the policy projection with its JSON, the child-task and usage records,
// and the checks each projection passes against fixed bounds before it leaves the host. The
// values come from the runtime policy's public projector (RuntimePublic) and, for usage, from
// what the provider saw of the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::host {

inline constexpr std::string_view kInvalidPolicyReceipt =
    "session host: invalid Core policy receipt";
inline constexpr std::string_view kInvalidPolicyProjection =
    "session host: invalid RSI policy projection";

// The multi-agent execution capability a policy shows; only the retired state (schema 1, all
// flags false, no risk notice revision) is accepted anywhere.
struct RetiredExecutionCapability {
  int64_t schema_version = 1;
  bool host_user_execution_available = false;
  bool owner_unlock_active = false;
  bool session_consent_active = false;
  std::optional<std::string> required_risk_notice_revision;
  bool Retired() const {
    return schema_version == 1 && !host_user_execution_available && !owner_unlock_active &&
           !session_consent_active && !required_risk_notice_revision;
  }
};

// A session's public agent policy: made for one session, workspace and actor (not written), its
// policy the canonical text of the public session receipt.
struct PolicyProjection {
  std::string session_id, workspace_id, actor_id;
  std::string policy;
  RetiredExecutionCapability execution_capability;
  // {"policy":<policy>,"rsi_execution_capability":{...}}; kInvalidPolicyProjection without a
  // session id or with a policy that is not JSON, kErrInvalidRequest for a capability other
  // than the retired one.
  Result<std::string> MarshalJSON() const;
};
// The projection of a Core receipt; kInvalidPolicyReceipt for a receipt that is not a current
// open, paused or closed session with a consistent policy, root and times; kErrInvalidRequest
// for a capability other than the retired one; the public value's own errors.
Result<PolicyProjection> NewPolicyProjection(const core::SessionReceipt& receipt,
                                             const RetiredExecutionCapability& capability);

struct ChildMessageProjection {
  std::string direction, kind;
  int64_t sequence = 0;
  std::string delivery_state, body_digest;
  std::optional<std::string> acknowledgement_digest;
  int64_t created_at_ms = 0;
  std::optional<int64_t> acknowledged_at_ms;
  static const domain::Fields<ChildMessageProjection>& Table();
};
struct ChildTaskProjection {
  std::string id, display_name, source_host_id, status;
  int64_t admitted_at_ms = 0;
  std::optional<int64_t> updated_at_ms;
  std::optional<std::string> terminal_receipt_digest;
  int64_t message_count = 0;
  std::optional<ChildMessageProjection> latest_message;
  static const domain::Fields<ChildTaskProjection>& Table();
};
struct ChildTasksProjection {
  int64_t schema_version = 1;
  bool configured = false;
  std::vector<ChildTaskProjection> tasks;
  static const domain::Fields<ChildTasksProjection>& Table();
};

struct CountProjection {
  std::string name;
  int64_t count = 0;
};
struct ReconciliationProjection {
  std::optional<std::vector<CountProjection>> status_counts, usage_counts;
};
struct RuntimeUsageProjection {
  std::optional<ProviderRuntimeUsageProjection> provider_runtime_usage;
  std::vector<ProviderWindowProjection> provider_windows;
  std::optional<ProvedUsageProjection> provider_session_usage;
  std::optional<ProviderTurnUsageProjection> provider_turn_usage;
  std::optional<ContextUsageProjection> context_window;
  int64_t schema_version = 1;
  std::string session_id, host_id;
  std::optional<ProvedUsageProjection> usage;
  std::optional<ProviderWindowProjection> provider_window;
  std::optional<ReconciliationProjection> reconciliation;
};
// The projection's JSON (the optional members first, left out when absent or empty).
Result<std::string> RuntimeUsageJSON(const RuntimeUsageProjection& usage);

// kErrInvalidRequest unless every task and message is within its bounds.
Status ValidateChildTasks(const ChildTasksProjection& projection);
// kErrInvalidRequest unless the projection is of the host and session and every present member
// is within its bounds.
Status ValidateRuntimeUsage(std::string_view host_id, std::string_view session_id,
                            const RuntimeUsageProjection& usage);

struct PolicyProjectionRequest {
  std::string host_id, session_id;
  std::optional<core::SessionReceipt> receipt;
};
// The runtime policy's public projector of a session's agent policy, child tasks and
// reconciled usage.
class RuntimePublic {
 public:
  virtual ~RuntimePublic() = default;
  virtual Result<PolicyProjection> ProjectPolicy(const sync::Context& ctx,
                                                 const PolicyProjectionRequest& request) = 0;
  virtual Result<ChildTasksProjection> ProjectChildTasks(const sync::Context& ctx,
                                                         std::string_view host_id,
                                                         std::string_view session_id) = 0;
  virtual Result<RuntimeUsageProjection> ProjectUsage(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id) = 0;
};

// What a passive read of an existing runtime session gave.
struct PassiveUsage {
  std::optional<ContextUsageProjection> context;
  std::optional<ProviderRuntimeUsageProjection> runtime;
};

}  // namespace darovidiz::sessionhost::host
