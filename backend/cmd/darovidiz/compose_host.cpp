// The session host, wired to every part before it, and the parts completed once it exists.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

namespace {

// A duration in milliseconds the debug (test) build reads from a variable of the daemon's
// environment, so a test sees a lease lapse and its runtime end without waiting minutes; none
// when unset or not a positive count, and always none in a release build, which reads nothing.
std::optional<std::chrono::milliseconds> TestTiming(const Getenv& getenv, const char* variable) {
#ifdef DAROVIDIZ_TEST_SEAMS
  if (!getenv) return std::nullopt;
  const std::string text = getenv(variable);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long long ms = std::stoll(text);
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
#else
  (void)getenv;
  (void)variable;
  return std::nullopt;
#endif
}

}  // namespace

Status BuildSessionHost(ComposeRun& run, Composition* c) {
  Config& config = run.config;
  runtimediag::Log* diagnostics = run.diagnostics;
  const ComposeHooks& hooks = run.hooks;
  const domain::WorkspaceContext& workspace = run.workspace;
  const domain::ActorContext& actor = run.actor;
  DZ_TRY(run.Step("host"));
  c->journal_adapter = std::make_unique<host::JournalAdapter>(c->journal.get());
  host::Options options;
  options.prepare_switch_target = config.prepare_switch_target;
  options.workspace = workspace;
  options.workspace_root = config.workspace_root;
  options.workspace_map = c->workspace_map.get();
  options.actor = actor;
  options.default_host_id = c->provider.default_host;
  // The gateway's filter checks the token, the origin and the fetch metadata in front of the
  // host's routes; the host's own browser-header checks are for a host served without it.
  options.enforce_browser_headers = false;
  // A runtime whose page went without a Disconnect (closed, or its machine asleep) is ended once
  // its lease has stayed expired for the grace, as a Disconnect would end it.
  options.lapsed_runtime_grace = host::kLapsedRuntimeGrace;
  if (auto grace = TestTiming(run.getenv, "DAROVIDIZ_TEST_LAPSED_RUNTIME_GRACE_MS"))
    options.lapsed_runtime_grace = *grace;
  if (auto ttl = TestTiming(run.getenv, "DAROVIDIZ_TEST_LEASE_TTL_MS"))
    options.lease_ttl = std::min<std::chrono::nanoseconds>(*ttl, host::kMaxLeaseTTL);
  options.budget = c->controller.get();
  options.policy_resolver = c->controller.get();
  options.runtime_store = c->runtime.get();
  options.multi_agent = c->multi_agent.service.get();
  options.child_outcomes = c->multi_agent.sink.get();
  options.runtime_public = c->multi_agent.projector.get();
  c->host_descriptors = std::make_unique<HostDescriptors>(c->outermost);
  options.mcp_descriptor_factory = c->host_descriptors.get();
  options.third_party_mcp = c->third_party_mcp.get();
  options.third_party_mcp_transport = c->third_party_mcp.get();
  c->front_goal.core = c->core.get();
  c->front_goal.store = c->runtime.get();
  c->front_goal.journal = c->journal_adapter.get();
  c->front_goal.provider = dynamic_cast<host::FrontGoalScopeProvider*>(c->provider.provider.get());
  c->front_goal_scope = std::make_unique<frontgoal::Scope>(&c->front_goal);
  c->front_goal_settlement = std::make_unique<frontgoal::Settlement>(&c->front_goal);
  options.front_goal_scope = c->front_goal_scope.get();
  options.front_goal_admission = c->front_goal_settlement.get();
  c->continuity.core = c->core.get();
  c->continuity.store = c->runtime.get();
  c->continuity.reviser = c->controller.get();
  c->continuity.journal = c->journal_adapter.get();
  c->continuity.scope = c->front_goal_scope.get();
  c->continuity_controls = std::make_unique<continuity::Controls>(&c->continuity);
  options.continuity = c->continuity_controls.get();
  c->session_context.core = c->core.get();
  c->session_context.store = c->runtime.get();
  c->session_context.journal = c->journal_adapter.get();
  c->context_capture = std::make_unique<sessioncontext::Capture>(&c->session_context);
  c->session_contexts = std::make_unique<sessioncontext::Contexts>(&c->session_context);
  options.context_capture = c->context_capture.get();
  options.session_contexts = c->session_contexts.get();
  c->child_thread_deps.store = c->runtime.get();
  c->child_thread_deps.journal = c->journal_adapter.get();
  c->child_threads = std::make_unique<childthreads::Threads>(&c->child_thread_deps);
  options.child_threads = c->child_threads.get();
  c->switch_deps.diagnostics = diagnostics;
  c->switches = std::make_unique<harnessswitch::Switches>(&c->switch_deps);
  options.harness_switches = c->switches.get();
  options.switch_targets = c->switches.get();
  if (c->computer_only != nullptr) {
    c->host_computer_only = std::make_unique<HostDescriptors>(c->computer_only.get());
    options.computer_descriptor_factory = c->host_computer_only.get();
    options.computer_route_resolver = c->computer_routes.get();
  }
  if (c->interaction_only != nullptr) {
    c->host_interaction_only = std::make_unique<HostDescriptors>(c->interaction_only.get());
    options.interaction_descriptor_factory = c->host_interaction_only.get();
    options.question_bridge = c->question_route.get();
  }
  c->host = DZ_TRY(host::Host::New(c->core.get(), c->journal_adapter.get(),
                                   c->provider.provider.get(), std::move(options)));
  c->host_raw = c->host.get();
  // The host closes the provider from here on.
  c->Forget("provider");
  c->Opened(kSessionHostPart, [c = c] {
    return c->host_port != nullptr ? c->host_port->Close(sync::Background())
                                   : c->host->Close(sync::Background());
  });
  BindMultiAgentHost(c->multi_agent, c->host.get());
  c->front_goal.host = c->host.get();
  c->continuity.host = c->host.get();
  c->session_context.host = c->host.get();
  c->child_thread_deps.host = c->host.get();
  c->switch_deps.host = c->host.get();
  {
    // The private grants and descriptors check the live runtime through the host from here on.
    auto checks = std::make_shared<HostChecksAdapter>(c->host.get());
    c->descriptors->SetHost(checks);
    c->grants->SetHost(checks);
    c->descriptors->SetMultiAgent(c->multi_agent.gate);
    c->grants->SetMultiAgent(c->multi_agent.gate);
    if (c->browser_authority != nullptr) {
      c->browser_authority->SetHost(
          std::make_shared<BrowserHostAdapter>(c->host.get(), &c->session_context));
    }
    if (c->computer_authority != nullptr) {
      c->computer_authority->SetHost(std::make_shared<ComputerHostAdapter>(c->host.get()));
    }
    // The private bridge was made before the host: its multi-agent tools reach the host now.
    DZ_TRY(c->bridge->BindMultiAgent(std::make_shared<host::HostMultiAgentTools>(c->host.get())));
    auto turns = std::make_shared<QuestionHostAdapter>(c->host.get());
    for (auto* a : {c->question_authority.get(), c->rename_authority.get()}) {
      if (a != nullptr) a->SetHost(turns);
    }
  }
  c->host_port = std::make_shared<HostAdapter>(c->host.get());
  if (hooks.host) c->host_port = hooks.host(c->host_port);
  return {};
}

}  // namespace darovidiz::cmd
