// What serve composes for multi-agent delegation: the policy, child reservation and message
// stores, the service behind the host's routes and tools with its message delivery, the
// outcome sink the host reports child dispatches to, the public projector of agent policy,
// usage and child tasks, and, once the host exists, the service's catalog runtime, executor and
// policy hooks over it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/contract.h"
#include "mcpdescriptor/descriptor.h"
#include "multiagent/executor.h"
#include "multiagent/policy.h"
#include "multiagent/service.h"
#include "runtimepolicy/budget/ledger.h"
#include "runtimepolicy/childstore/store.h"
#include "runtimepolicy/delegation/admission.h"
#include "runtimepolicy/delegation/message.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/projection/base_public.h"
#include "sessionhost/host/host.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::cmd {

// The runtime lease id every explicit delegation's guard carries.
inline constexpr std::string_view kMultiAgentExplicitLeaseID = "multiagent-explicit-v1";

struct MultiAgentWiring {
  std::unique_ptr<multiagent::PolicyStore> policies;
  std::unique_ptr<runtimepolicy::childstore::ChildReservationStore> children;
  std::unique_ptr<runtimepolicy::delegation::MessageStore> messages;
  std::unique_ptr<runtimepolicy::projection::BasePublic> projector;
  std::unique_ptr<runtimepolicy::delegation::MultiAgentAdmission> stop_admission;
  std::unique_ptr<runtimepolicy::delegation::MultiAgentOutcomeSink> sink;
  std::unique_ptr<multiagent::Service> service;
  std::unique_ptr<multiagent::RuntimeCatalog> models;
  std::unique_ptr<sessionhost::host::HostTrustedPort> port;
  std::unique_ptr<multiagent::SessionHostExecutor> executor;
  std::shared_ptr<mcpdescriptor::MultiAgentPolicies> gate;
};

struct MultiAgentDeps {
  core::Service* core = nullptr;
  const runtimepolicy::GuardIssuer* issuer = nullptr;
  sessionhost::RuntimeStore* runtime = nullptr;
  runtimepolicy::budget::Ledger* ledger = nullptr;
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
  // The provider runtime's configured hosts.
  std::vector<std::string> hosts;
};

// The public projector's options: the hosts the public views support are the provider's distinct
// hosts without empty ids, and of them the pinned ones (codex alone when none is).
runtimepolicy::projection::BasePublicOptions ProjectorOptions(const MultiAgentWiring& wiring,
                                                              const MultiAgentDeps& deps);

// The service, the sink and the projector over the opened stores; the host comes later
// (BindMultiAgentHost). The admission of a delegation binds the guard to the parent's canonical
// runtime generation under kMultiAgentExplicitLeaseID, and a message is delivered through the
// host's trusted port, once the host is bound.
platform::errors::Status BuildMultiAgent(MultiAgentWiring& wiring, const MultiAgentDeps& deps,
                                         sessionhost::host::Host* const* host);

// The admission of one explicit delegation by parent under the policy receipt: the parent's Core
// session and policy, its canonical runtime generation on host h and kMultiAgentExplicitLeaseID.
platform::errors::Result<runtimepolicy::delegation::AdmissionOptions> ExplicitAdmissionOptions(
    const multiagent::Context& ctx, const MultiAgentDeps& deps,
    runtimepolicy::childstore::ChildReservationStore* children, sessionhost::host::Host* h,
    std::string_view parent, const multiagent::PolicyReceipt& receipt);

// The service's catalog runtime, executor and policy hooks over the host.
void BindMultiAgentHost(MultiAgentWiring& wiring, sessionhost::host::Host* host);

}  // namespace darovidiz::cmd
