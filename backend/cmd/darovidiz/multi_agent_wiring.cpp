/*
 * Builds the multi-agent service with its policy, admission and messaging parts, and joins it to
 * the session host in two steps. BuildMultiAgent comes first and relies on the stores already held
 * by the wiring; BindMultiAgentHost then needs the service that it created. The service's
 * callbacks look up the host at call time through a pointer to a slot, and fail while that slot is
 * null. Most links are raw pointers into the wiring, so it must stay at one address and outlive
 * the calls made through the service.
 */
#include "cmd/darovidiz/multi_agent_wiring.h"

#include "cmd/darovidiz/compose.h"
#include "runtimepolicy/policy.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/host/multiagent/trusted_work.h"

namespace darovidiz::cmd {

namespace {

namespace host = sessionhost::host;
namespace rp = runtimepolicy;
namespace errors = platform::errors;
using platform::errors::Result;
using platform::errors::Status;

// Whether a session has the mode in force: its applied policy is enabled.
class AppliedPolicyGate final : public mcpdescriptor::MultiAgentPolicies {
 public:
  explicit AppliedPolicyGate(multiagent::PolicyStore* policies) : policies_(policies) {}
  Result<bool> Enabled(const core::CallContext& ctx, std::string_view session_id) override {
    const multiagent::PolicyReceipt r = DZ_TRY(policies_->Current(ctx, session_id));
    // Both conditions are needed: a policy that is enabled but not yet applied gives false. A
    // failed policy lookup is returned as an error, not as false.
    return r.policy.enabled && r.application_state == multiagent::kApplied;
  }

 private:
  multiagent::PolicyStore* policies_;
};

// Lets the service ask for a host's models through its own catalog interface. The host is borrowed
// and must outlive this object.
class HostModels final : public multiagent::RuntimeCatalog {
 public:
  explicit HostModels(host::Host* host) : host_(host) {}
  Result<std::vector<host::ModelCapability>> MultiAgentModels(const multiagent::Context& ctx,
                                                              std::string_view host_id) override {
    return host_->Agents().MultiAgentModels(ctx, host_id);
  }

 private:
  host::Host* host_;
};

}  // namespace

// Children and messages are handed over as borrowed pointers, so both stores must be in the wiring
// before this is called if the projector is to see them.
rp::projection::BasePublicOptions ProjectorOptions(const MultiAgentWiring& wiring,
                                                   const MultiAgentDeps& deps) {
  rp::projection::BasePublicOptions o;
  o.core = deps.core;
  o.budget = deps.ledger;
  o.workspace = deps.workspace;
  o.actor = deps.actor;
  o.host_ids = PinnedHostIDs(deps.hosts);
  o.provider_host_ids = ProviderHostIDs(deps.hosts);
  o.children = wiring.children.get();
  o.messages = wiring.messages.get();
  return o;
}

namespace {

// A message between a parent and its child: the host, model and effort of the child's
// reservation and the sender's policy for a message to a child; the parent's host and policy
// for a child's report. The deciding policy must be applied and allow the host.
Result<canonical::Value> DeliverMessage(const multiagent::Context& ctx,
                                        const host::MultiAgentMessageRequest& request,
                                        MultiAgentWiring& wiring, const MultiAgentDeps& deps,
                                        host::Host* h) {
  // The port is set only by BindMultiAgentHost, so a message that arrives before the binding is
  // refused here.
  if (h == nullptr || wiring.port == nullptr) return errors::Fail(rp::kErrCapabilityUnavailable);
  std::string host_id, model, effort, deciding;
  bool check_host = false;
  // The recipient is tried first. If parent P writes to child C, C's record supplies host, model
  // and effort, and P's policy decides. If C writes to P and P is not itself a recorded child, the
  // second branch finds C as the source: P's runtime gives the host, P's policy decides again, and
  // model and effort stay empty.
  if (auto child = wiring.children->RecordByChildID(ctx, request.recipient_session_id)) {
    host_id = child->host_id;
    model = child->model_id;
    effort = child->effort;
    deciding = request.source_session_id;
    check_host = true;
  } else if (auto self = wiring.children->RecordByChildID(ctx, request.source_session_id)) {
    const host::CanonicalRuntimeInfo parent =
        DZ_TRY(h->Trusted().CanonicalRuntime(ctx, self->parent_session_id));
    host_id = parent.host_id;
    deciding = self->parent_session_id;
  } else {
    return errors::Fail(rp::kErrCapabilityUnavailable);
  }
  auto policy = wiring.policies->Current(ctx, deciding);
  // A failed lookup, an unapplied policy and a disallowed host all give the same error, so the
  // caller cannot tell them apart by it.
  if (!policy || policy->application_state != multiagent::kApplied ||
      !policy->policy.AllowsMessageHost(host_id, check_host)) {
    return errors::Fail(rp::kErrCapabilityUnavailable);
  }
  // The members are filled by position. Host, model and effort are neighbouring strings, so
  // exchanging two of them would still compile.
  const rp::delegation::SessionHostMessageBridge bridge{
      wiring.port.get(), deps.core,  wiring.messages.get(),
      deps.workspace,    deps.actor, request.source_session_id,
      host_id,           model,      effort};
  // Passes the content hash of the receipt just checked, which ties the message to the policy that
  // allowed it.
  const canonical::Value answer =
      DZ_TRY(bridge.Send(ctx, request.source_session_id, policy->content_hash, request.message_id,
                         request.recipient_session_id, request.kind, request.content));
  // The answer as the tools hand it on: written as JSON and read back.
  const std::string text = DZ_TRY(canonical::Encode(answer));
  return canonical::Decode(text);
}

}  // namespace

// Collects what one admission is bound to: the policy recorded on the parent's session, the
// revision and hash of the given receipt, and the parent's current runtime generation. Session and
// runtime are read again on each call, so the options belong to one admission and should not be
// kept for a later one.
Result<rp::delegation::AdmissionOptions> ExplicitAdmissionOptions(
    const multiagent::Context& ctx, const MultiAgentDeps& deps,
    rp::childstore::ChildReservationStore* children, host::Host* h, std::string_view parent,
    const multiagent::PolicyReceipt& receipt) {
  core::CommandMeta meta;
  meta.workspace = deps.workspace;
  meta.actor = deps.actor;
  meta.session_id = std::string(parent);
  const core::SessionReceipt session = DZ_TRY(deps.core->GetSession(ctx, meta, parent));
  // Must come before the runtime lookup, which goes through the host.
  if (h == nullptr) return errors::Fail(rp::kErrCapabilityUnavailable);
  // The guard binds the parent's canonical runtime generation and the explicit delegation's own
  // lease id, not a live lease of the parent's host: a parent whose host holds no lease now may
  // still delegate.
  const host::CanonicalRuntimeInfo runtime = DZ_TRY(h->Trusted().CanonicalRuntime(ctx, parent));
  rp::delegation::AdmissionOptions a;
  a.core = deps.core;
  a.issuer = deps.issuer;
  a.reservations = children;
  a.workspace = deps.workspace;
  a.actor = deps.actor;
  a.parent_policy = session.rsi_policy;
  a.policy_revision = receipt.revision;
  a.policy_content_hash = receipt.content_hash;
  a.runtime_generation = runtime.generation;
  a.runtime_lease_id = std::string(kMultiAgentExplicitLeaseID);
  return a;
}

Status BuildMultiAgent(MultiAgentWiring& wiring, const MultiAgentDeps& deps,
                       host::Host* const* bound_host) {
  wiring.projector = DZ_TRY(rp::projection::BasePublic::New(ProjectorOptions(wiring, deps)));
  wiring.gate = std::make_shared<AppliedPolicyGate>(wiring.policies.get());
  wiring.sink = std::make_unique<rp::delegation::MultiAgentOutcomeSink>(wiring.children.get());
  // Only the reservations are set, so this admission carries no issuer, policy or parent runtime.
  // The service receives it as its stop admission, apart from the full ones that the factory makes
  // for a given parent.
  rp::delegation::AdmissionOptions stop;
  stop.reservations = wiring.children.get();
  wiring.stop_admission = std::make_unique<rp::delegation::MultiAgentAdmission>(stop);
  multiagent::Service::Options o;
  o.policies = wiring.policies.get();
  o.stop_admission = wiring.stop_admission.get();
  rp::childstore::ChildReservationStore* children = wiring.children.get();
  // Captures the address of the host slot, not the host, because the host may be filled in after
  // this function returns. The slot must therefore live as long as the service can call the
  // factory. The deps are copied, but what they point to is still borrowed.
  o.admission_factory = [deps, children, bound_host](const multiagent::Context& ctx,
                                                     std::string_view parent,
                                                     const multiagent::PolicyReceipt& receipt)
      -> Result<std::unique_ptr<multiagent::Admission>> {
    rp::delegation::AdmissionOptions a =
        DZ_TRY(ExplicitAdmissionOptions(ctx, deps, children, *bound_host, parent, receipt));
    return std::unique_ptr<multiagent::Admission>(
        std::make_unique<rp::delegation::MultiAgentAdmission>(std::move(a)));
  };
  // Delivery needs the wiring itself, since its port does not have to exist yet when the callback
  // is made. Moving the wiring afterwards would leave this pointer behind.
  MultiAgentWiring* w = &wiring;
  o.message_delivery = [w, deps, bound_host](const multiagent::Context& ctx,
                                             const host::MultiAgentMessageRequest& request) {
    return DeliverMessage(ctx, request, *w, deps, *bound_host);
  };
  wiring.service = std::make_unique<multiagent::Service>(std::move(o));
  return {};
}

// Creates the parts that need a live host and hands them to the existing service. The port must
// come before the executor, which keeps a pointer to it.
void BindMultiAgentHost(MultiAgentWiring& wiring, host::Host* h) {
  wiring.models = std::make_unique<HostModels>(h);
  wiring.port = std::make_unique<host::HostTrustedPort>(h);
  wiring.executor = std::make_unique<multiagent::SessionHostExecutor>(wiring.port.get());
  wiring.service->SetCatalogRuntime(wiring.models.get());
  wiring.service->SetExecutor(wiring.executor.get());
  // Both hooks hold the host pointer directly, not the slot, so they stay with the host given here
  // even if the slot later changes.
  wiring.service->SetPolicyHooks(
      [h](const multiagent::Context& ctx, std::string_view session) {
        return h->Agents().MultiAgentCanRevise(ctx, session);
      },
      [h](const multiagent::Context& ctx, std::string_view session, std::string_view key) {
        return h->Agents().ApplyMultiAgentPolicy(ctx, session, key);
      });
}

}  // namespace darovidiz::cmd
