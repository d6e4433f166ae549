// The options of a session host: its identity, its limits and the collaborators it is composed
// with.
#pragma once

#include "sessionhost/host/context_ports.h"
#include "sessionhost/host/descriptor_port.h"
#include "sessionhost/host/front_goal_ports.h"
#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/switch_ports.h"

namespace darovidiz::sessionhost::host {

struct Options {
  bool prepare_switch_target = false;
  domain::WorkspaceContext workspace;
  std::string workspace_root;
  domain::ActorContext actor;
  std::vector<std::string> allowed_origins;
  std::string default_host_id;
  // 0 or less: 60 s; above 60 s refused.
  std::chrono::nanoseconds lease_ttl{0};
  // The wall clock; the system clock when absent. Not owned.
  const platform::time::Clock* clock = nullptr;
  // Lease and receipt ids; RandomID when empty.
  std::function<Result<std::string>()> new_id;
  // The browser fetch metadata and origin checks of the HTTP handler; on unless turned off.
  bool enforce_browser_headers = true;
  runtimepolicy::controller::BudgetPort* budget = nullptr;  // may be absent; not owned
  MCPDescriptorFactory* mcp_descriptor_factory = nullptr;   // not owned
  // Resolves first-turn policy intents; turns with an intent are refused without it. Not owned.
  runtimepolicy::controller::PolicyResolver* policy_resolver = nullptr;
  ThirdPartyMCPResolver* third_party_mcp = nullptr;  // not owned
  // The external servers of basic harnesses, in place of third_party_mcp there. Not owned.
  ThirdPartyMCPTransportResolver* third_party_mcp_transport = nullptr;
  // The computer-only and interaction-only servers of basic harnesses; an empty descriptor
  // adds nothing. Not owned.
  MCPDescriptorFactory* computer_descriptor_factory = nullptr;
  MCPDescriptorFactory* interaction_descriptor_factory = nullptr;
  ComputerRouteResolver* computer_route_resolver = nullptr;  // not owned
  // The time limit of one provider model refresh; zero or less: 90 s.
  std::chrono::nanoseconds model_refresh_timeout{0};
  // Above zero: an asynchronous turn's context ends after it.
  std::chrono::nanoseconds async_turn_timeout{0};
  // Zero or less: 2 s.
  std::chrono::nanoseconds async_cleanup_grace{0};
  // Above zero: a sweeper of the host's own ends the runtime of a harness host whose lease has
  // stayed expired this long while nothing uses it (its client went without a disconnect), the
  // way Disconnect ends it; zero or less: a runtime runs until Disconnect or Close. serve gives
  // kLapsedRuntimeGrace.
  std::chrono::nanoseconds lapsed_runtime_grace{0};
  // The pause between tries of the writes of turns that ended while the store was full; zero or
  // less: 1 s.
  std::chrono::milliseconds unrecorded_retry_interval{0};
  // How long Close waits for its shutdown attempt, asked at each call; 5 s when empty or not
  // above zero.
  std::function<std::chrono::nanoseconds()> shutdown_wait;
  // How long the shutdown lets runtime operations and clean-up watchers drain before the provider
  // is closed; zero or less: 100 ms.
  std::chrono::nanoseconds shutdown_drain_wait{0};
  // Told (without blocking) when an asynchronous turn's watcher starts its clean-up.
  std::function<void()> async_cleanup_started;
  RuntimeStore* runtime_store = nullptr;  // required; not owned
  // Switch-target preparations; without them a turn claims none. Not owned.
  SwitchTargets* switch_targets = nullptr;
  // Working-context capture of completed turns; without it nothing is captured. Not owned.
  ContextCapture* context_capture = nullptr;
  // Settles refused front-goal claims; without it a refusal is answered as it is. Not owned.
  FrontGoalAdmission* front_goal_admission = nullptr;
  // The desktop's pending questions; without it none are listed and answers are refused. Not
  // owned.
  QuestionBridge* question_bridge = nullptr;
  // The front-goal scope checks; without them every front-goal turn is refused
  // "front_goal_scope_changed". Not owned.
  FrontGoalScope* front_goal_scope = nullptr;
  // The continuity controls of the continuity route; without them it answers
  // "session host operation is unsupported". Not owned.
  ContinuityControls* continuity = nullptr;
  // The harness switches of the switch routes; without them those routes answer
  // "session host operation is unsupported". Not owned.
  HarnessSwitches* harness_switches = nullptr;
  // Records the workspace fingerprint a switch hands its target; without it every switch ends
  // failed "workspace_map_unavailable". Not owned.
  WorkspaceMapCapture* workspace_map = nullptr;
  // The sessions' working contexts: the session-context and reference-context routes, and the
  // supplemented Side projection and host-read reference contexts a turn frames; without them
  // the routes answer "session host operation is unsupported" and a turn frames the Core's
  // projection and the client's reference contexts as they are. Not owned.
  SessionContexts* session_contexts = nullptr;
  // The runtime policy's public projector of agent policy, child tasks and usage; without it
  // those reads answer their own unavailable faults. Not owned.
  RuntimePublic* runtime_public = nullptr;
  // The threads of child tasks; without them every thread read is an invalid request (as a
  // read without a resolver of child threads). Not owned.
  ChildThreads* child_threads = nullptr;
  // Told the outcome of every child dispatch; may be absent. Not owned.
  ChildOutcomeSink* child_outcomes = nullptr;
  // The multi-agent service behind the multi-agent routes and tools; without it they answer
  // their unavailable faults. Not owned.
  MultiAgentService* multi_agent = nullptr;
};

}  // namespace darovidiz::sessionhost::host
