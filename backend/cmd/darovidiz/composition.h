// What the composition's step groups share: the parts built so far (Composition) and the
// command's inputs with what the steps pass on to later ones (ComposeRun). Each group of the
// start-up has a file of its own; ComposeBase calls them in the plan's order.
#pragma once

#include <optional>

#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/compose_adapters.h"
#include "cmd/darovidiz/compose_plan.h"

namespace darovidiz::cmd {

struct Composition {
  statepaths::Paths paths;
  std::unique_ptr<mcpregistry::Registry> registry;
  std::unique_ptr<ThirdPartyMCP> third_party_mcp;
  std::shared_ptr<service::Service> core;
  std::function<Status()> core_close;
  std::shared_ptr<const rp::Authority> authority;
  std::unique_ptr<rp::budget::Ledger> ledger;
  std::unique_ptr<rp::PolicyIntentStore> intents;
  std::unique_ptr<rp::GuardIssuer> issuer;
  std::unique_ptr<rp::controller::Controller> controller;
  sync::Context provider_ctx;
  sync::CancelFunc provider_cancel;
  providerconfig::ProviderRuntime provider;
  std::unique_ptr<sessionhost::SQLiteRuntimeStore> runtime;
  std::unique_ptr<sessionjournal::Journal> journal;
  std::unique_ptr<host::JournalAdapter> journal_adapter;
  std::unique_ptr<WorkspaceMap> workspace_map;
  // The multi-agent stores, service and outcome sink; they outlive the host.
  MultiAgentWiring multi_agent;
  std::shared_ptr<mcpdescriptor::HostGrantVerifier> grants;
  std::unique_ptr<mcpbridge::PrivateBridge> bridge;
  std::shared_ptr<mcpdescriptor::PrivateMCPDescriptorFactory> descriptors;
  // Under --desktop-browser: the browser authority, its bridge and the decorator in front of the
  // private factory, and the desktop-owner endpoint's queue over the bridge.
  std::shared_ptr<mcpdescriptor::BrowserAuthority> browser_authority;
  std::unique_ptr<mcpbridge::BrowserBridge> browser_bridge;
  std::unique_ptr<mcpdescriptor::BrowserMCPFactory> browser_descriptors;
  std::shared_ptr<desktopowner::BrowserQueue> browser_queue;
  // Under --desktop-computer: the computer authority, its bridge, the decorator in front of the
  // chain so far and the computer-only factory, the Codex route resolver, and the
  // desktop-owner endpoint's queue over the bridge.
  std::shared_ptr<mcpdescriptor::ComputerAuthority> computer_authority;
  std::unique_ptr<mcpbridge::ComputerBridge> computer_bridge;
  std::unique_ptr<mcpdescriptor::ComputerMCPFactory> computer_descriptors;
  std::unique_ptr<mcpdescriptor::ComputerMCPFactory> computer_only;
  std::unique_ptr<HostDescriptors> host_computer_only;
  std::unique_ptr<ComputerRouteAdapter> computer_routes;
  std::shared_ptr<desktopowner::ComputerQueue> computer_queue;
  // Under --desktop-interactions: the question authorities (the second one verifies renames),
  // both bridges, the decorator and the interaction-only factory, and what the host and the
  // desktop-owner endpoint reach them through.
  std::shared_ptr<mcpdescriptor::QuestionAuthority> question_authority;
  std::shared_ptr<mcpdescriptor::QuestionAuthority> rename_authority;
  std::unique_ptr<mcpbridge::QuestionBridge> question_bridge;
  std::unique_ptr<mcpbridge::MCPConfigBridge> config_bridge;
  std::unique_ptr<mcpdescriptor::InteractionMCPFactory> interaction_descriptors;
  std::unique_ptr<mcpdescriptor::InteractionMCPFactory> interaction_only;
  std::unique_ptr<HostDescriptors> host_interaction_only;
  std::unique_ptr<QuestionRouteAdapter> question_route;
  std::shared_ptr<desktopowner::MCPConfigQueue> config_queue;
  mcpdescriptor::MCPDescriptorFactory* outermost = nullptr;
  std::unique_ptr<HostDescriptors> host_descriptors;
  // The host's front-goal scope checks and the settlement of refused claims, over the Core,
  // the runtime store, the journal adapter and the provider; they reach the host once it is
  // built.
  frontgoal::Deps front_goal;
  std::unique_ptr<frontgoal::Scope> front_goal_scope;
  std::unique_ptr<frontgoal::Settlement> front_goal_settlement;
  // The continuity controls of the continuity route, over the Core, the runtime store, the
  // journal adapter and the front-goal scope.
  continuity::Deps continuity;
  std::unique_ptr<continuity::Controls> continuity_controls;
  // The working-context capture of completed turns and the sessions' contexts, over the Core,
  // the runtime store and the journal adapter; they reach the host once it is built.
  sessioncontext::Deps session_context;
  std::unique_ptr<sessioncontext::Capture> context_capture;
  std::unique_ptr<sessioncontext::Contexts> session_contexts;
  // The threads of child tasks, over the runtime store and the journal adapter; this build
  // composes no resolver of child threads, so every thread read is an invalid request.
  childthreads::Deps child_thread_deps;
  std::unique_ptr<childthreads::Threads> child_threads;
  // The harness switches of the switch routes and the switch targets of the turns; a switch
  // records the workspace's revision through workspace_map.
  harnessswitch::Deps switch_deps;
  std::unique_ptr<harnessswitch::Switches> switches;
  std::unique_ptr<host::Host> host;
  host::Host* host_raw = nullptr;  // the host once built, for the multi-agent admissions
  std::shared_ptr<SessionHostPort> host_port;
  // The parts that have something to close, by name (the parts of kComposePlan), each with its
  // close, in the order they were opened.
  std::vector<std::pair<std::string_view, std::function<Status()>>> opened;
  // Told each part's name as it opens and as it closes; none but in a test.
  std::function<void(std::string_view part)> opening;
  std::function<void(std::string_view part)> closing;

  void Opened(std::string_view part, std::function<Status()> close) {
    if (opening) opening(part);
    opened.emplace_back(part, std::move(close));
  }
  // The part is no longer closed on its own: what was built over it closes it.
  void Forget(std::string_view part) {
    std::erase_if(opened, [&](const auto& p) { return p.first == part; });
  }
  bool IsOpen(std::string_view part) const {
    return std::any_of(opened.begin(), opened.end(),
                       [&](const auto& p) { return p.first == part; });
  }
  // Closes the part when it was opened (again after an earlier close: closing is repeatable).
  Status CloseOpened(std::string_view part) {
    for (auto& [name, close] : opened) {
      if (name != part) continue;
      if (closing) closing(part);
      return close();
    }
    return {};
  }

  ~Composition() {
    host_port.reset();
    // Nothing may reach the host through the grants once it goes.
    if (descriptors != nullptr) descriptors->SetHost(nullptr);
    if (grants != nullptr) grants->SetHost(nullptr);
    if (browser_authority != nullptr) browser_authority->SetHost(nullptr);
    if (computer_authority != nullptr) computer_authority->SetHost(nullptr);
    for (auto* a : {question_authority.get(), rename_authority.get()}) {
      if (a != nullptr) a->SetHost(nullptr);
    }
    // A request already inside a bridge may still hold the host: the bridges end their
    // requests before the host goes (also after a failed shutdown that left them serving).
    CloseBridges();
    host_raw = nullptr;
    host.reset();
    host_descriptors.reset();
    host_interaction_only.reset();
    question_route.reset();
    config_queue.reset();
    interaction_only.reset();
    interaction_descriptors.reset();
    config_bridge.reset();
    question_bridge.reset();
    host_computer_only.reset();
    computer_routes.reset();
    computer_queue.reset();
    computer_only.reset();
    computer_descriptors.reset();
    computer_bridge.reset();
    browser_queue.reset();
    browser_descriptors.reset();
    browser_bridge.reset();
    descriptors.reset();
    bridge.reset();
    provider = {};
    if (provider_cancel) provider_cancel();
  }

  // The bridges' servers in the order of the normal close, each only when started.
  void CloseBridges() {
    if (bridge != nullptr) bridge->Close();
    if (browser_bridge != nullptr) browser_bridge->Close();
    if (question_bridge != nullptr) question_bridge->Close();
    if (config_bridge != nullptr) config_bridge->Close();
    if (computer_bridge != nullptr) computer_bridge->Close();
  }

  // The release of a failed start: what was opened, in the plan's release order, then the
  // provider's context.
  void Release() {
    for (std::string_view part : ReleaseOrder()) (void)CloseOpened(part);
    if (provider_cancel) provider_cancel();
  }

  // The normal close: the session host, then the servers and the databases that were opened,
  // in their lists' orders.
  ShutdownPlan Plan() {
    ShutdownPlan plan;
    plan.host = host_port;
    if (closing && plan.host != nullptr)
      plan.host = std::make_shared<ClosingHost>(host_port, closing);
    for (std::string_view part : CloseOrder(CloseGroup::kServer)) {
      if (IsOpen(part)) plan.servers.push_back([this, part] { return CloseOpened(part); });
    }
    for (std::string_view part : CloseOrder(CloseGroup::kDatabase)) {
      if (IsOpen(part)) plan.databases.push_back([this, part] { return CloseOpened(part); });
    }
    return plan;
  }
};

// The command's inputs, and what a step group leaves for later ones.
struct ComposeRun {
  const core::CallContext& ctx;
  const Getenv& getenv;
  bool force_upgrade = false;
  Config config;
  std::ostream& err;
  acp::DebugLog* debug = nullptr;
  runtimediag::Log* diagnostics = nullptr;
  const ComposeHooks& hooks;
  // The registry's options (its environment pass-through), for the aggregating bridge too.
  mcpregistry::Options registry_options;
  // The runtime policy directory's paths.
  rp::StatePaths rsi;
  // The workspace and actor records the bridges, factories, projections and host share.
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;

  // The failure a test injects at the step, if any.
  Status Step(std::string_view step) const {
    if (!hooks.fail) return {};
    if (std::optional<Error> e = hooks.fail(step)) return errors::Fail(*e);
    return {};
  }
};

// The step groups of the start-up, in their order; each returns the failing step's error
// unchanged and leaves what it opened to the composition's release.
// The state directories, the external MCP registry and the Core (its store, the authority, the
// registry's key and the service).
Status OpenStateAndCore(ComposeRun& run, Composition* c);
// The budget ledger, the policy intent store and the runtime policy controller.
Status OpenRuntimePolicy(ComposeRun& run, Composition* c);
// The provider runtime and its ACP supervisor, under a context of their own.
Status StartProvider(ComposeRun& run, Composition* c);
// The runtime store and the session journal, each with its predecessor's import, and the
// workspace map.
Status OpenSessionStores(ComposeRun& run, Composition* c);
// The multi-agent stores, the private bridge with its descriptor factory, the public
// projections and the multi-agent service.
Status OpenMultiAgent(ComposeRun& run, Composition* c);
// The optional browser, computer-use and interaction bridges, each wrapping the descriptor
// chain so far.
Status StartDesktopBridges(ComposeRun& run, Composition* c);
// The session host, wired to everything above, and everything completed with it.
Status BuildSessionHost(ComposeRun& run, Composition* c);
// The host's recovery of what an earlier run left, reported as the stage "session_recovery".
Status RecoverSessionHost(ComposeRun& run, Composition* c);

// Records a runtime database in the runtime directory's marker once it proves its own.
template <class DB>
void RecordRuntimeOwnership(const sync::Context& ctx, std::string_view name, DB& db,
                            const statepaths::Paths& paths, std::ostream& err) {
  if (!db.VerifyDatabaseOwnership(ctx)) {
    err << kPreservedDatabaseLine;
    err.flush();
    return;
  }
  if (!statepaths::MarkVerifiedRuntimeDatabase(name, paths)) {
    err << kOwnershipWarningLine;
    err.flush();
  }
}

inline std::string FrameworkRulesRoot(const statepaths::Paths& paths) {
  auto dir = statepaths::EnsurePrivateRuntimeDirectory(statepaths::kFrameworkRulesDirName, paths);
  if (!dir) return "";
  if (!acp::InitializeFrameworkRulesBase(*dir)) return "";
  return *dir;
}

}  // namespace darovidiz::cmd
