#include "runtimepolicy/delegation/admission.h"

#include "mcpserver/results.h"
#include "platform/crypto/crypto.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy::delegation {

namespace host = sessionhost::host;

namespace {

class PhaseFault final : public mcpserver::PublicFaultSource {
 public:
  explicit PhaseFault(core::Fault f) : fault_(std::move(f)) {}
  std::optional<core::Fault> PublicFault() const override { return fault_; }

 private:
  core::Fault fault_;
};

auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }

constexpr std::string_view kDetailReservation = "The child reservation could not be persisted.";
constexpr std::string_view kDetailReconcile =
    "The existing child relation could not be reconciled.";
constexpr std::string_view kDetailAmbiguous = "The existing child relation is ambiguous.";
constexpr std::string_view kDetailMarker =
    "The admitted child could not be reconciled with its reservation.";
constexpr std::string_view kDetailBinding =
    "The parent Base policy could not be bound to its canonical root.";
constexpr std::string_view kDetailRepaired = "The repaired parent policy could not be read.";
constexpr std::string_view kDetailAuthority = "The parent Core authority could not be verified.";
constexpr std::string_view kDetailGuard = "The explicit child admission guard could not be issued.";
constexpr std::string_view kDetailAdmission = "Core did not admit the explicit child session.";

}  // namespace

Error PhaseError(std::string_view code, std::string_view detail, const Error& cause) {
  core::Fault fault(std::string(code), 409, std::string(detail));
  std::string text = std::string(code) + ": " + std::string(detail);
  return Error::WithDetail(std::move(text), std::make_shared<PhaseFault>(std::move(fault)), cause);
}

std::string ChildGuardNonce(std::string_view policy_content_hash, std::string_view key) {
  return ExplicitChildNoncePrefix(policy_content_hash) +
         platform::crypto::SHA256Hex(key).substr(0, 32);
}

multiagent::Child ChildOf(const ChildRecord& r) {
  return multiagent::Child{r.parent_session_id, r.child_id, r.name,   r.host_id,       r.model_id,
                           r.selector,          r.effort,   r.status, r.prompt_digest, r.depth};
}

ChildRecord MultiAgentAdmission::RecordOf(const multiagent::Child& c) const {
  return ChildRecord{c.child_id,
                     c.parent_session_id,
                     o_.policy_content_hash,
                     c.host_id,
                     c.model_id,
                     c.selector,
                     c.name,
                     c.prompt_digest,
                     c.effort,
                     c.depth,
                     c.status};
}

core::CommandMeta MultiAgentAdmission::Meta(std::string_view parent, std::string key) const {
  core::CommandMeta m;
  m.workspace = o_.workspace;
  m.actor = o_.actor;
  m.session_id = std::string(parent);
  m.idempotency_key = std::move(key);
  return m;
}

Result<multiagent::Admission::Admitted> MultiAgentAdmission::ReserveAndAdmit(
    const Context& ctx, const multiagent::AdmissionRequest& request) {
  if (o_.core == nullptr || o_.issuer == nullptr || o_.reservations == nullptr) {
    return Capability();
  }
  const ChildRecord wanted{request.child_id,
                           request.parent_session_id,
                           o_.policy_content_hash,
                           request.host_id,
                           request.model_id,
                           request.selector,
                           request.name,
                           request.prompt_digest,
                           request.effort,
                           1,
                           std::string(kChildReserved)};
  auto reserved = o_.reservations->Reserve(ctx, wanted, request.idempotency_key);
  if (!reserved)
    return errors::Fail(PhaseError(kCodeReservation, kDetailReservation, reserved.error()));
  ChildRecord record = reserved->record;
  if (reserved->replayed && record.status != kChildReserved) {
    return Admitted{ChildOf(record), true};
  }
  auto admitted_as = [&](ChildRecord r) {
    r.status = std::string(kChildCoreAdmitted);
    return Admitted{ChildOf(r), false};
  };
  if (reserved->replayed) {
    // An earlier attempt ended between the reservation and the marking: the Core may hold the
    // relation already.
    auto relations = o_.core->ListRSIChildSessions(
        ctx, Meta(request.parent_session_id, ""),
        core::RSIChildSessionQuery{request.parent_session_id, core::kRSIChildSessionDefaultLimit});
    if (!relations) {
      return errors::Fail(PhaseError(kCodeCoreAuthority, kDetailReconcile, relations.error()));
    }
    std::vector<const core::SessionChildRelationReceipt*> mine;
    for (const auto& r : *relations) {
      if (r.child_session_id == request.child_id) mine.push_back(&r);
    }
    if (mine.size() > 1) {
      return errors::Fail(PhaseError(kCodeMarker, kDetailAmbiguous, kErrCapabilityUnavailable));
    }
    if (mine.size() == 1) {
      core::SessionChildAdmissionReceipt receipt;
      receipt.schema_version = 1;
      receipt.relation = *mine[0];
      auto marked = o_.reservations->MarkCoreAdmitted(ctx, record, receipt);
      if (!marked) return errors::Fail(PhaseError(kCodeMarker, kDetailMarker, marked.error()));
      return admitted_as(record);
    }
  }
  const core::CommandMeta meta =
      Meta(request.parent_session_id, "multiagent-" + request.idempotency_key);
  if (auto* binder = dynamic_cast<core::BasePolicyRootBinder*>(o_.core);
      binder != nullptr && o_.parent_policy.mode == kBehaviorModeBase) {
    core::CommandMeta bind = meta;
    bind.idempotency_key = "multiagent-bind-" + request.idempotency_key;
    auto bound = binder->BindBasePolicyRoot(ctx, bind);
    if (!bound) return errors::Fail(PhaseError(kCodeRootBinding, kDetailBinding, bound.error()));
    auto session = o_.core->GetSession(ctx, meta, request.parent_session_id);
    if (!session) {
      return errors::Fail(PhaseError(kCodeCoreAuthority, kDetailRepaired, session.error()));
    }
    o_.parent_policy = session->rsi_policy;
  }
  auto authority = o_.core->GetRSIPolicyAuthority(ctx, meta);
  if (!authority) {
    return errors::Fail(PhaseError(kCodeCoreAuthority, kDetailAuthority, authority.error()));
  }
  auto guard = o_.issuer->IssueExplicitChild(
      ctx, ExplicitChildGuardRequest{
               *authority, o_.parent_policy, o_.runtime_generation, o_.runtime_lease_id,
               ChildGuardNonce(o_.policy_content_hash, request.idempotency_key)});
  if (!guard) return errors::Fail(PhaseError(kCodeGuard, kDetailGuard, guard.error()));
  auto* admitter = dynamic_cast<core::ExplicitChildAdmitter*>(o_.core);
  if (admitter == nullptr) return Capability();
  core::AdmitExplicitChildCommand command;
  command.parent_session_id = request.parent_session_id;
  command.expected_parent_session_version = authority->session_version;
  command.expected_stream_version = authority->stream_version;
  command.runtime_guard = std::move(*guard);
  command.child_session_id = request.child_id;
  command.multi_agent_policy_revision = o_.policy_revision;
  command.multi_agent_policy_content_hash = o_.policy_content_hash;
  auto admitted = admitter->AdmitExplicitChild(ctx, meta, command);
  if (!admitted) {
    return errors::Fail(PhaseError(kCodeCoreAdmission, kDetailAdmission, admitted.error()));
  }
  auto marked = o_.reservations->MarkCoreAdmitted(ctx, record, admitted->value);
  if (!marked) return errors::Fail(PhaseError(kCodeMarker, kDetailMarker, marked.error()));
  return admitted_as(record);
}

Status MultiAgentAdmission::MarkDispatching(const Context& ctx, const multiagent::Child& child) {
  if (o_.reservations == nullptr) return Capability();
  return o_.reservations->MarkDispatching(ctx, RecordOf(child));
}

Result<multiagent::Child> MultiAgentAdmission::ApplyDispatchOutcome(
    const Context& ctx, const multiagent::Child& child,
    const multiagent::DispatchOutcome& outcome) {
  if (o_.reservations == nullptr) return Capability();
  const ChildRecord record = RecordOf(child);
  multiagent::Child out = child;
  Status marked;
  const std::string& cls = outcome.dispatch_class;
  if (cls == multiagent::kDispatchAccepted || cls == multiagent::kDispatchTerminal) {
    marked = o_.reservations->MarkRunning(ctx, record);
    out.status = std::string(kChildRunning);
  } else if (cls == multiagent::kDispatchRejected) {
    marked = o_.reservations->MarkRejected(ctx, record);
    out.status = std::string(kChildRejected);
  } else {
    marked = o_.reservations->MarkAmbiguous(ctx, record);
    out.status = std::string(kChildAmbiguous);
  }
  if (!marked) return errors::Fail(marked.error());
  return out;
}

Result<multiagent::Child> MultiAgentAdmission::Tombstone(const Context& ctx,
                                                         std::string_view parent,
                                                         std::string_view child) {
  if (o_.reservations == nullptr) return Capability();
  return ChildOf(DZ_TRY(o_.reservations->Tombstone(ctx, parent, child)));
}

Status MultiAgentOutcomeSink::ApplyChildOutcome(const Context& ctx,
                                                std::string_view parent_session_id,
                                                std::string_view child_session_id,
                                                const host::TrustedDispatchOutcome& outcome) {
  if (records_ == nullptr) return Capability();
  const ChildRecord record = DZ_TRY(records_->RecordByChildID(ctx, child_session_id));
  if (record.parent_session_id != parent_session_id) return Capability();
  DZ_TRY(records_->ApplyDispatchOutcome(ctx, record, outcome));
  return {};
}

}  // namespace darovidiz::runtimepolicy::delegation
