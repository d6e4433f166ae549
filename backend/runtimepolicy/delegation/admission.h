// The admission of a delegated child: the child reserved durably, the parent's Base policy bound
// to its canonical root, an explicit child guard issued over the parent's Core authority, the
// child session admitted by the Core under that guard and the parent's multi-agent policy, and
// the admission's marker recorded on the reservation, all before any agent runs. Every failed
// step is a phase error offering a public fault (409) with a fixed code and detail. The outcome
// sink applies the session host's dispatch outcomes of trusted child turns to the same
// reservations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/contract.h"
#include "core/fault.h"
#include "multiagent/service.h"
#include "runtimepolicy/child.h"
#include "runtimepolicy/childstore/store.h"
#include "runtimepolicy/guard_issuer.h"
#include "sessionhost/host/multiagent/trusted.h"

namespace darovidiz::runtimepolicy::delegation {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using Context = platform::sync::Context;

// The phase codes of a failed admission.
inline constexpr std::string_view kCodeReservation = "multi_agent_reservation_failed";
inline constexpr std::string_view kCodeCoreAuthority = "multi_agent_core_authority_failed";
inline constexpr std::string_view kCodeMarker = "multi_agent_marker_failed";
inline constexpr std::string_view kCodeRootBinding = "multi_agent_policy_root_binding_failed";
inline constexpr std::string_view kCodeGuard = "multi_agent_guard_failed";
inline constexpr std::string_view kCodeCoreAdmission = "multi_agent_core_admission_failed";

// The phase error of a step: its text "code: detail", its cause reachable, its public fault
// offered to the MCP tools and the private bridge.
Error PhaseError(std::string_view code, std::string_view detail, const Error& cause);

// "multiagent-", the first 32 digits of the policy hash, "-", 32 hex digits of SHA-256(key).
std::string ChildGuardNonce(std::string_view policy_content_hash, std::string_view key);

struct AdmissionOptions {
  core::Service* core = nullptr;
  const GuardIssuer* issuer = nullptr;
  ChildReservationAuthority* reservations = nullptr;
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
  core::RSIPolicyReceipt parent_policy;
  int64_t policy_revision = 0;
  std::string policy_content_hash;  // 64 hex digits
  // The parent host's live lease the guard binds.
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
};

class MultiAgentAdmission final : public multiagent::Admission {
 public:
  explicit MultiAgentAdmission(AdmissionOptions options) : o_(std::move(options)) {}

  Result<Admitted> ReserveAndAdmit(const Context& ctx,
                                   const multiagent::AdmissionRequest& request) override;
  Status MarkDispatching(const Context& ctx, const multiagent::Child& child) override;
  // "accepted" and "terminal" record the child running (a finished turn's own outcome reaches
  // the reservation through the sink, before or after), "rejected" rejected, any other class
  // ambiguous.
  Result<multiagent::Child> ApplyDispatchOutcome(
      const Context& ctx, const multiagent::Child& child,
      const multiagent::DispatchOutcome& outcome) override;
  Result<multiagent::Child> Tombstone(const Context& ctx, std::string_view parent,
                                      std::string_view child) override;

 private:
  ChildRecord RecordOf(const multiagent::Child& child) const;
  core::CommandMeta Meta(std::string_view parent, std::string key) const;

  AdmissionOptions o_;
};

multiagent::Child ChildOf(const ChildRecord& record);

// The host's outcome sink over the child reservations.
class MultiAgentOutcomeSink final : public sessionhost::host::ChildOutcomeSink {
 public:
  explicit MultiAgentOutcomeSink(childstore::ChildOutcomeRecords* records) : records_(records) {}
  Status ApplyChildOutcome(const Context& ctx, std::string_view parent_session_id,
                           std::string_view child_session_id,
                           const sessionhost::host::TrustedDispatchOutcome& outcome) override;

 private:
  childstore::ChildOutcomeRecords* records_;
};

}  // namespace darovidiz::runtimepolicy::delegation
