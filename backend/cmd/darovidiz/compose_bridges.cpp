// The optional desktop bridges: browser, computer use, and the interaction pair.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status StartDesktopBridges(ComposeRun& run, Composition* c) {
  const Getenv& getenv = run.getenv;
  Config& config = run.config;
  const ComposeHooks& hooks = run.hooks;
  mcpdescriptor::MCPDescriptorFactory* outermost = c->descriptors.get();
  if (config.desktop_browser) {
    DZ_TRY(run.Step("browser_bridge"));
    c->browser_authority = std::make_shared<mcpdescriptor::BrowserAuthority>(c->core);
    c->browser_bridge = DZ_TRY(mcpbridge::BrowserBridge::New(c->browser_authority));
    c->Opened("browser_bridge", [c = c]() -> Status {
      c->browser_bridge->Close();
      return {};
    });
    c->browser_descriptors =
        std::make_unique<mcpdescriptor::BrowserMCPFactory>(c->descriptors, c->browser_bridge.get());
    c->browser_queue = std::make_shared<BrowserQueueAdapter>(c->browser_bridge.get());
    outermost = c->browser_descriptors.get();
  }
  if (config.desktop_computer) {
    DZ_TRY(run.Step("computer_bridge"));
    if (c->browser_authority == nullptr) {
      c->browser_authority = std::make_shared<mcpdescriptor::BrowserAuthority>(c->core);
    }
    // The profile catalog's grants, bound to its route preferences (a test may put others).
    std::shared_ptr<mcpdescriptor::ComputerGrantResolver> grants = hooks.computer_grants;
    std::shared_ptr<mcpdescriptor::ComputerGrantResolver> descriptor_grants = hooks.computer_grants;
    if (grants == nullptr) {
      grants = std::make_shared<CatalogComputerGrants>(config.mcp_global_catalog, false);
      descriptor_grants = std::make_shared<CatalogComputerGrants>(config.mcp_global_catalog, true);
    }
    c->computer_authority = std::make_shared<mcpdescriptor::ComputerAuthority>(
        c->browser_authority, grants, descriptor_grants);
    c->computer_bridge = DZ_TRY(mcpbridge::ComputerBridge::New(c->computer_authority));
    c->Opened("computer_bridge", [c = c]() -> Status {
      c->computer_bridge->Close();
      return {};
    });
    c->computer_descriptors = mcpdescriptor::ComputerMCPFactory::Decorator(
        std::shared_ptr<mcpdescriptor::MCPDescriptorFactory>(std::shared_ptr<void>(), outermost),
        c->computer_bridge.get(), c->computer_authority);
    c->computer_only = mcpdescriptor::ComputerMCPFactory::ComputerOnly(
        c->descriptors, c->computer_bridge.get(), c->computer_authority);
    c->computer_routes = std::make_unique<ComputerRouteAdapter>(
        std::make_shared<CatalogComputerRoute>(config.mcp_global_catalog));
    c->computer_queue = std::make_shared<ComputerQueueAdapter>(c->computer_bridge.get());
    outermost = c->computer_descriptors.get();
  }
  if (config.desktop_interactions) {
    DZ_TRY(run.Step("interaction_bridges"));
    if (c->browser_authority == nullptr) {
      c->browser_authority = std::make_shared<mcpdescriptor::BrowserAuthority>(c->core);
    }
    c->question_authority =
        std::make_shared<mcpdescriptor::QuestionAuthority>(c->browser_authority);
    c->question_bridge = DZ_TRY(mcpbridge::QuestionBridge::New(c->question_authority));
    c->Opened("question_bridge", [c = c]() -> Status {
      c->question_bridge->Close();
      return {};
    });
    c->config_bridge = DZ_TRY(mcpbridge::MCPConfigBridge::New(c->browser_authority));
    c->Opened("config_bridge", [c = c]() -> Status {
      c->config_bridge->Close();
      return {};
    });
    if (getenv && getenv("VANTOREL_DESKTOP_SESSION_RENAME") == "1") {
      c->rename_authority =
          std::make_shared<mcpdescriptor::QuestionAuthority>(c->browser_authority);
      c->config_bridge->EnableSessionRename(c->rename_authority);
    }
    // The chain so far is owned above; the decorator only refers to it.
    c->interaction_descriptors = mcpdescriptor::InteractionMCPFactory::Decorator(
        std::shared_ptr<mcpdescriptor::MCPDescriptorFactory>(std::shared_ptr<void>(), outermost),
        c->question_bridge.get(), c->config_bridge.get());
    c->interaction_only = mcpdescriptor::InteractionMCPFactory::InteractionOnly(
        c->descriptors, c->question_bridge.get(), c->config_bridge.get());
    c->question_route = std::make_unique<QuestionRouteAdapter>(c->question_bridge.get());
    c->config_queue = std::make_shared<MCPConfigQueueAdapter>(c->config_bridge.get());
    outermost = c->interaction_descriptors.get();
  }
  c->outermost = outermost;
  return {};
}

}  // namespace darovidiz::cmd
