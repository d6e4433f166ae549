// What serve composes for multi-agent delegation: the policy, child reservation and message
// stores, the service behind the host's routes and tools with its message delivery, the
// outcome sink the host reports child dispatches to, the public projector of agent policy,
// usage and child tasks, and, once the host exists, the service's catalog runtime, executor and
// policy hooks over it.
#pragma once

#include <memory>
#include <string>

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
#include "sessionhost/runtime_store.h"

namespace darovidiz::cmd {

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

// The service, the sink and the projector over the opened stores; the host comes later
// (BindMultiAgentHost). The admission of a delegation binds the guard to the parent host's live
// lease, and a message is delivered through the host's trusted port, once the host is bound.
platform::errors::Status BuildMultiAgent(MultiAgentWiring& wiring, const MultiAgentDeps& deps,
                                         sessionhost::host::Host* const* host);

// The service's catalog runtime, executor and policy hooks over the host.
void BindMultiAgentHost(MultiAgentWiring& wiring, sessionhost::host::Host* host);

}  // namespace darovidiz::cmd
