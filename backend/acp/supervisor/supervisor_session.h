// Provider sessions of the supervisor: what a start, resume or load gives its caller, the
// supervisor's record of a live session, the configuration a caller applies, and the inputs a
// session is opened with (framework instruction offers and receipts, stdio MCP servers, the Codex
// Computer route policy).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/connection/claude_candidates.h"
#include "acp/projection/codex_child_lineage.h"
#include "acp/projection/native_observation.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"
#include "platform/sync/context.h"
#include "vantorellink/offer.h"

namespace darovidiz::acp {

class Connection;

// The Computer Use route a Codex session is asked to take ("vantorel" or "harness_native"),
// with the revision and source digest of the user's preference it was built from; passed on to
// the runtime.
struct CodexComputerRoutePolicy {
  std::string provider;
  std::string revision;
  std::string source_sha256;
  // Asked right before the prompt is dispatched whether the preference is still the one the
  // policy was built from; may be empty.
  std::function<errors::Status(const platform::sync::Context&)> validate_current;
};

// What a Codex runtime acknowledged of its Computer Use route.
struct CodexComputerRouteReceipt {
  int64_t schema_version = 0;
  std::string provider;
  std::string session_id;
  std::string config_sha256;
  bool applied = false;
  std::string native_computer;
  friend bool operator==(const CodexComputerRouteReceipt&,
                         const CodexComputerRouteReceipt&) = default;
};

// The public result of a start, resume or load.
struct Session {
  // The state's model-controls revision when the result was taken (after its configuration).
  uint64_t model_contexts_revision = 0;
  std::string id;
  std::string provider;
  std::string profile_id;
  bool resumed = false;
  std::vector<ConfigOption> config_options;
  std::vector<Model> models;
  std::optional<ClaudeModelCandidates> claude_model_candidates;
  // The accepted instruction receipt; all zero when no instructions were given.
  FrameworkInstructionReceipt framework;
  // Filled only by a link-mode start.
  vantorellink::DeliveryReceipt vantorel_link;
  // The digest of the MCP payload sent; empty when no server was sent.
  std::string mcp_digest;
  // The digest of the Computer-capable descriptors supplied; empty when none.
  std::string computer_supplied_digest;
  std::optional<CodexComputerRouteReceipt> computer_route_receipt;
};

// The supervisor's record of one live provider session. Filled completely before it is
// registered; afterwards only the configuration steps of its own caller change it (the flags are
// atomic because other tasks read them).
struct SessionState {
  // A refresh of the supplied Computer descriptors is in flight or unproved.
  std::atomic<bool> computer_supplied_uncertain{false};
  // An explicit Claude model change may have been accepted without proof.
  std::atomic<bool> claude_explicit_model_uncertain{false};
  // Set while capability discovery proves the catalog on this session: no turn may use it then.
  std::atomic<bool> model_probe{false};
  bool grok_owned_native_created = false;
  // The servers supplied at creation, kept for routes that must supply them again.
  std::vector<MCPServerStdio> supplied_mcp_servers;
  // The names of the daemon's own question servers among the servers supplied at creation
  // (own_question.h); every route keeps them.
  std::vector<std::string> question_servers;
  std::string runtime_scope;  // empty until bound
  uint64_t runtime_generation = 0;
  Session session;
  std::shared_ptr<Connection> conn;
  Route route;                               // resolved
  std::vector<ConfigOption> config_options;  // the last verified snapshot
  uint64_t model_catalog_revision = 0;       // the connection's, at start or last model change
  uint64_t model_controls_revision = 0;      // observed with the last accepted reply
  // The native Codex children the session started, under the supervisor lock: by public task
  // id, the spawn selections by child thread, and whether a bound was hit (for good).
  std::optional<std::map<std::string, CodexObservedChild>> codex_subagents;
  std::optional<std::map<std::string, CodexSpawnSelection>> codex_spawn_selections;
  bool native_observer_unavailable = false;
  // The Grok native subagents of the session, under the supervisor lock: by observation key
  // (child session, NUL, subagent id, and NUL and the attempt when given), and whether a spawn
  // found the registry full.
  struct GrokRegistry {
    std::map<std::string, NativeSubagentObservation> tasks;
    bool limited = false;
  };
  std::optional<GrokRegistry> grok_subagents;
  // Under the supervisor lock, when the state leaves the registry for good (discarded, retired,
  // bound too late or its connection closed): its native children are forgotten. A bound that was
  // hit stays hit.
  void DropNativeObservations() {
    codex_subagents.reset();
    codex_spawn_selections.reset();
    grok_subagents.reset();
  }
};

// What the reply of a start or reattachment proved of its session.
struct ProvedSession {
  std::string id;
  std::vector<ConfigOption> rows;
  std::vector<Model> models;
  FrameworkInstructionReceipt framework;
  std::string mcp_digest, computer_supplied_digest;
  std::optional<CodexComputerRouteReceipt> computer_route_receipt;
  uint64_t controls_revision = 0;  // observed with the reply
};
// The state of the session on the connection under the resolved route.
std::shared_ptr<SessionState> NewSessionState(std::shared_ptr<Connection> conn, const Route& route,
                                              ProvedSession proved, bool resumed);

// Provider, NUL, profile id, NUL, provider session id.
std::string SessionKey(std::string_view provider, std::string_view profile_id,
                       std::string_view session_id);

}  // namespace darovidiz::acp
