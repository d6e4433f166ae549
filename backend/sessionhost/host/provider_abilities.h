// The optional abilities of a provider: each a separate interface the host finds by asking the
// provider value for it (Offers), the absence of each a defined case where it is used.
#pragma once

#include "sessionhost/host/provider_records.h"

namespace darovidiz::sessionhost::host {

// Optional interfaces.
class ConfiguredProvider {
 public:
  virtual ~ConfiguredProvider() = default;
  virtual bool Configured(std::string_view host_id) const = 0;
};
class AttestationProvider {
 public:
  virtual ~AttestationProvider() = default;
  // (status, known)
  virtual std::pair<std::string, bool> AttestationStatus(std::string_view host_id) const = 0;
  virtual void RetryAttestation(std::string_view host_id) = 0;
};
class MCPRequiredProvider {
 public:
  virtual ~MCPRequiredProvider() = default;
  virtual bool RequiresSessionMCP() const = 0;
};
class ProviderCapabilityRefresher {
 public:
  virtual ~ProviderCapabilityRefresher() = default;
  virtual Result<Capability> RefreshCapabilities(const sync::Context& ctx,
                                                 std::string_view host_id) = 0;
};
class ProviderRuntimeReadiness {
 public:
  virtual ~ProviderRuntimeReadiness() = default;
  virtual bool RuntimeReady(const sync::Context& ctx, std::string_view host_id) = 0;
};
class ProviderRuntimeStatus {
 public:
  virtual ~ProviderRuntimeStatus() = default;
  virtual bool RuntimeConnected(std::string_view host_id) = 0;
};
class ProviderRuntimeDisconnector {
 public:
  virtual ~ProviderRuntimeDisconnector() = default;
  virtual Status DisconnectRuntime(const sync::Context& ctx, std::string_view host_id) = 0;
};
class ProviderAccountStateReporter {
 public:
  virtual ~ProviderAccountStateReporter() = default;
  // (state, known)
  virtual std::pair<std::string, bool> ProviderAccountState(std::string_view host_id) = 0;
};
class ProviderRuntimeCommandCatalog {
 public:
  virtual ~ProviderRuntimeCommandCatalog() = default;
  virtual Result<std::vector<CatalogEntry>> ListRuntimeCommands(const sync::Context& ctx,
                                                                std::string_view host_id) = 0;
};
// The runtime commands one canonical session's live runtime session announced: the session's
// retained handle and its last dispatch selection in, the commands in the runtime's order out.
class ProviderSessionCommandCatalog {
 public:
  virtual ~ProviderSessionCommandCatalog() = default;
  virtual Result<std::vector<CatalogEntry>> ListSessionRuntimeCommands(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view model, std::string_view effort,
      std::string_view mode) = 0;
};

// A fresh catalog of a connected host, read again from its live runtime without restarting it:
// the whole catalog, or the controls of one model.
class ProviderModelCatalogRefresher {
 public:
  virtual ~ProviderModelCatalogRefresher() = default;
  virtual Result<Capability> RefreshModelCatalog(const sync::Context& ctx,
                                                 std::string_view host_id) = 0;
};
class ProviderModelCapabilityRefresher {
 public:
  virtual ~ProviderModelCapabilityRefresher() = default;
  virtual Result<Capability> RefreshModelCapability(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view model_id) = 0;
};

// The Grok Build mode a session last asked for, read back from its segments' retained handles;
// empty when there is none. The host shows it in the session records it returns.
class ProviderGrokModeReader {
 public:
  virtual ~ProviderGrokModeReader() = default;
  virtual std::string GrokRequestedMode(const Session& session) = 0;
};

// The provider side of a front goal's scope: "ready" with the fingerprint of everything a turn
// would run on, or "unknown" with one reason.
struct FrontGoalProviderScope {
  std::string state;   // "ready" or "unknown"
  std::string reason;  // empty when ready
  std::string fingerprint;
  std::string route_digest;
  std::string framework_version, framework_sha256, framework_transport;
  friend bool operator==(const FrontGoalProviderScope&, const FrontGoalProviderScope&) = default;
};
class FrontGoalScopeProvider {
 public:
  virtual ~FrontGoalScopeProvider() = default;
  // Never fails: every doubt is an unknown scope.
  virtual FrontGoalProviderScope FrontGoalScope(const sync::Context& ctx, std::string_view host_id,
                                                std::string_view session_id,
                                                std::string_view provider_handle,
                                                int64_t generation) = 0;
};
// Debug timing spans of a turn.
class RuntimeTimingProvider {
 public:
  virtual ~RuntimeTimingProvider() = default;
  virtual bool DebugTimingsEnabled() = 0;
  virtual sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view host_id,
                                         std::string_view turn_id) = 0;
  virtual void DebugStage(const sync::Context& ctx, std::string_view stage,
                          platform::time::Instant start,
                          const std::optional<errors::Error>& err) = 0;
};
class StageCountsProvider {
 public:
  virtual ~StageCountsProvider() = default;
  virtual void DebugStageCounts(const sync::Context& ctx, std::string_view stage,
                                platform::time::Instant start,
                                const std::map<std::string, int64_t>& counts,
                                const std::optional<errors::Error>& err) = 0;
};

// Ends the provider's runtime turn of a force-reset turn.
class ProviderSessionResetter {
 public:
  virtual ~ProviderSessionResetter() = default;
  virtual Status ForceResetSession(const sync::Context& ctx, std::string_view host_id,
                                   std::string_view session_id, std::string_view turn_id) = 0;
};
// Retires the provider's runtime of a session, so that its next turn starts afresh.
class ProviderRuntimeRetirer {
 public:
  virtual ~ProviderRuntimeRetirer() = default;
  virtual Status RetireSessionRuntime(std::string_view host_id, std::string_view session_id,
                                      std::string_view retirement_key) = 0;
};

// Whether the runtime can still resume a session's retained conversation: false exactly when a
// turn on that handle would end failed "acp_resume_unavailable" (the runtime that held the
// conversation was restarted or ended, and its route cannot load it again).
class ProviderConversationResume {
 public:
  virtual ~ProviderConversationResume() = default;
  virtual bool ConversationResumable(const sync::Context& ctx, std::string_view host_id,
                                     std::string_view session_id,
                                     std::string_view provider_handle) = 0;
};

struct TurnRequest;

// Whether a harness route can enforce a turn's computer-use intents; a refusal is the fault
// "computer_route_unenforceable".
class ComputerUseRouteValidator {
 public:
  virtual ~ComputerUseRouteValidator() = default;
  virtual Status ValidateComputerUseRoute(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id,
                                          const TurnRequest& request) = 0;
};

// The owner's side of the questions a running turn's agent asks (permission requests and form
// elicitations), by turn key. Without it a provider has no interactions: lists are empty and
// answers are refused.
class InteractionProvider {
 public:
  virtual ~InteractionProvider() = default;
  // The pending interactions of the turn, sorted by id; empty when the turn is not live.
  virtual std::vector<acp::Interaction> Interactions(std::string_view turn_key) = 0;
  // acp::kErrInvalidInteractionResponse when the answer does not fit (still pending);
  // acp::kErrInteractionNotPending when nothing of that id is pending on the turn.
  virtual Status RespondInteraction(std::string_view turn_key,
                                    const acp::InteractionResponse& response) = 0;
};
// Runs fn only while the turn still has a pending interaction; fn's error, or
// acp::kErrInteractionNotPending without running it.
class InteractionAttachmentProvider {
 public:
  virtual ~InteractionAttachmentProvider() = default;
  virtual Status WithPendingInteraction(std::string_view turn_key,
                                        const std::function<Status()>& fn) = 0;
};

// The interface a provider offers, or nullptr.
template <class I>
I* Offers(Provider* provider) {
  return dynamic_cast<I*>(provider);
}

}  // namespace darovidiz::sessionhost::host
