#include "cmd/darovidiz/multi_agent_wiring.h"

#include "runtimepolicy/policy.h"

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
    return r.policy.enabled && r.application_state == multiagent::kApplied;
  }

 private:
  multiagent::PolicyStore* policies_;
};

class HostModels final : public multiagent::RuntimeCatalog {
 public:
  explicit HostModels(host::Host* host) : host_(host) {}
  Result<std::vector<host::ModelCapability>> MultiAgentModels(const multiagent::Context& ctx,
                                                              std::string_view host_id) override {
    return host_->MultiAgentModels(ctx, host_id);
  }

 private:
  host::Host* host_;
};

// The live lease of the host the parent's runtime session runs on.
Result<host::Lease> ParentLease(const multiagent::Context& ctx, sessionhost::RuntimeStore* runtime,
                                host::Host* h, std::string_view parent) {
  if (runtime == nullptr || h == nullptr) return errors::Fail(rp::kErrCapabilityUnavailable);
  auto session = runtime->Get(ctx, parent);
  if (!session) return errors::Fail(rp::kErrCapabilityUnavailable);
  const auto& segment = session->active ? session->active : session->latest;
  if (!segment) return errors::Fail(rp::kErrCapabilityUnavailable);
  auto lease = h->CurrentLease(segment->host_id);
  if (!lease || lease->lease_id.empty()) return errors::Fail(rp::kErrCapabilityUnavailable);
  return lease;
}

}  // namespace

void BuildMultiAgent(MultiAgentWiring& wiring, const MultiAgentDeps& deps,
                     host::Host* const* bound_host) {
  wiring.gate = std::make_shared<AppliedPolicyGate>(wiring.policies.get());
  wiring.sink = std::make_unique<rp::delegation::MultiAgentOutcomeSink>(wiring.children.get());
  rp::delegation::AdmissionOptions stop;
  stop.reservations = wiring.children.get();
  wiring.stop_admission = std::make_unique<rp::delegation::MultiAgentAdmission>(stop);
  multiagent::Service::Options o;
  o.policies = wiring.policies.get();
  o.stop_admission = wiring.stop_admission.get();
  rp::childstore::ChildReservationStore* children = wiring.children.get();
  o.admission_factory = [deps, children, bound_host](const multiagent::Context& ctx,
                                                     std::string_view parent,
                                                     const multiagent::PolicyReceipt& receipt)
      -> Result<std::unique_ptr<multiagent::Admission>> {
    core::CommandMeta meta;
    meta.workspace = deps.workspace;
    meta.actor = deps.actor;
    meta.session_id = std::string(parent);
    const core::SessionReceipt session = DZ_TRY(deps.core->GetSession(ctx, meta, parent));
    const host::Lease lease = DZ_TRY(ParentLease(ctx, deps.runtime, *bound_host, parent));
    rp::delegation::AdmissionOptions a;
    a.core = deps.core;
    a.issuer = deps.issuer;
    a.reservations = children;
    a.workspace = deps.workspace;
    a.actor = deps.actor;
    a.parent_policy = session.rsi_policy;
    a.policy_revision = receipt.revision;
    a.policy_content_hash = receipt.content_hash;
    a.runtime_generation = lease.generation;
    a.runtime_lease_id = lease.lease_id;
    return std::unique_ptr<multiagent::Admission>(
        std::make_unique<rp::delegation::MultiAgentAdmission>(std::move(a)));
  };
  wiring.service = std::make_unique<multiagent::Service>(std::move(o));
}

void BindMultiAgentHost(MultiAgentWiring& wiring, host::Host* h) {
  wiring.models = std::make_unique<HostModels>(h);
  wiring.port = std::make_unique<host::HostTrustedPort>(h);
  wiring.executor = std::make_unique<multiagent::SessionHostExecutor>(wiring.port.get());
  wiring.service->SetCatalogRuntime(wiring.models.get());
  wiring.service->SetExecutor(wiring.executor.get());
  wiring.service->SetPolicyHooks(
      [h](const multiagent::Context& ctx, std::string_view session) {
        return h->MultiAgentCanRevise(ctx, session);
      },
      [h](const multiagent::Context& ctx, std::string_view session, std::string_view key) {
        return h->ApplyMultiAgentPolicy(ctx, session, key);
      });
}

}  // namespace darovidiz::cmd
