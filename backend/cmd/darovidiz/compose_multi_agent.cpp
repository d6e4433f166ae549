// The multi-agent stores, the private bridge and its descriptor factory, the public projections and
// the multi-agent service.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status OpenMultiAgent(ComposeRun& run, Composition* c) {
  Config& config = run.config;
  runtimediag::Log* diagnostics = run.diagnostics;
  const ComposeHooks& hooks = run.hooks;
  mcpregistry::Options& registry_options = run.registry_options;
  const rp::StatePaths& rsi = run.rsi;
  const domain::WorkspaceContext& workspace = run.workspace;
  const domain::ActorContext& actor = run.actor;
  DZ_TRY(run.Step("multiagent_policy"));
  c->multi_agent.policies = DZ_TRY(
      multiagent::PolicyStore::New(fs::Join(rsi.dir, std::string(multiagent::kPolicyFileName))));
  c->Opened("multiagent_policies", [c = c] { return c->multi_agent.policies->Close(); });
  DZ_TRY(run.Step("child_reservations"));
  c->multi_agent.children = DZ_TRY(rp::childstore::ChildReservationStore::New(
      fs::Join(rsi.dir, std::string(rp::childstore::kChildReservationFileName))));
  c->Opened("child_reservations", [c = c] { return c->multi_agent.children->Close(); });
  DZ_TRY(run.Step("messages"));
  c->multi_agent.messages = DZ_TRY(rp::delegation::MessageStore::New(
      fs::Join(rsi.dir, std::string(rp::delegation::kMessageFileName)), nullptr,
      [diagnostics](std::string_view code, const Error& cause) {
        runtimediag::Event e{.component = "gateway", .level = "error", .code = std::string(code)};
        e.phase = "rsi_message_store";
        e.outcome = "error";
        runtimediag::ApplyError(e, cause);
        runtimediag::Emit(diagnostics, std::move(e));
      }));
  c->Opened("messages", [c = c] { return c->multi_agent.messages->Close(); });
  DZ_TRY(run.Step("bridge"));
  c->grants = std::make_shared<mcpdescriptor::HostGrantVerifier>(c->core);
  c->bridge = DZ_TRY(mcpbridge::PrivateBridge::NewWithVerifier(nullptr, c->grants));
  c->Opened("private_bridge", [c = c]() -> Status {
    c->bridge->Close();
    return {};
  });
  if (hooks.bridge_started) hooks.bridge_started(c->bridge->URL());
  {
    std::string executable = DZ_TRY(CurrentExecutable());
    // The session's external servers, resolved every turn: the catalog's direct servers, its
    // cross-provider ones behind one vantbridge, then the registry's.
    acp::SetSelfExecutablePath(executable);
    c->third_party_mcp = std::make_unique<ThirdPartyMCP>(mcpregistry::VantbridgeResolver(
        config.mcp_global_catalog, c->registry.get(), executable, registry_options));
    c->descriptors = DZ_TRY(mcpdescriptor::PrivateMCPDescriptorFactory::New(
        c->bridge.get(), *c->authority, config.workspace_root, c->paths.home, workspace, actor,
        std::move(executable)));
  }
  // The public projections and the multi-agent service, before any desktop bridge: its
  // admissions bind the parent's canonical runtime and its messages go through the host's
  // trusted port once the host is there.
  DZ_TRY(run.Step("multi_agent"));
  DZ_TRY(BuildMultiAgent(c->multi_agent,
                         MultiAgentDeps{c->core.get(), c->issuer.get(), c->runtime.get(),
                                        c->ledger.get(), workspace, actor, c->provider.hosts},
                         &c->host_raw));
  return {};
}

}  // namespace darovidiz::cmd
