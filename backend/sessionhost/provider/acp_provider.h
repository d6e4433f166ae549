// The session host's provider over the ACP supervisor: the supported harness hosts, the two
// constructors (a fixed route per host, or a resolver asked per request), the route every
// provider operation starts with, and the answers for the configured hosts: Configured,
// RequiresSessionMCP, the attestation status and retry, and the recycling of a latched
// capability discovery.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/config/patterns.h"
#include "acp/projection/edit_receipt.h"
#include "acp/supervisor/supervisor.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/native/native_subagents.h"
#include "sessionhost/provider/durable_native_reads.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/live_usage.h"
#include "sessionhost/provider/native_readers.h"
#include "sessionhost/provider/release_data.h"
#include "sessionhost/provider/route_resolver.h"
#include "sessionhost/provider/switch_targets.h"

namespace darovidiz::sessionhost::provider {

// The seventeen supported harness hosts, in table order.
const std::vector<std::string>& SupportedHosts();
bool SupportedHost(std::string_view host_id);
// The four pinned hosts: codex, claude_code, grok_build, qwen_code.
bool PinnedHost(std::string_view host_id);

class ACPProvider final : public host::Provider,
                          public host::TargetSessionProvider,
                          public host::TargetSessionPlanner,
                          public host::ConfiguredProvider,
                          public host::ProviderCapabilityRefresher,
                          public host::ProviderRuntimeReadiness,
                          public host::ProviderRuntimeStatus,
                          public host::ProviderAccountStateReporter,
                          public host::ProviderRuntimeDisconnector,
                          public host::AttestationProvider,
                          public host::ProviderCodexAccountReader,
                          public host::MCPRequiredProvider,
                          public host::RuntimeTimingProvider,
                          public host::StageCountsProvider,
                          public host::ProviderSessionResetter,
                          public host::ProviderRuntimeRetirer,
                          public host::ComputerUseRouteValidator,
                          public host::ProviderModelCatalogRefresher,
                          public host::ProviderModelCapabilityRefresher,
                          public host::ProviderRuntimeCommandCatalog,
                          public host::ProviderSessionCommandCatalog,
                          public host::ProviderLegacyReader,
                          public host::NativeImportProvider,
                          public host::FrontGoalScopeProvider,
                          public host::ProviderGrokModeReader,
                          public host::InteractionProvider,
                          public host::InteractionAttachmentProvider,
                          public host::ProviderSessionConnectionCatalog,
                          public host::PassiveSessionUsageReader,
                          public host::ProviderLiveUsageReader,
                          public host::ProviderLiveUsageSnapshotReader,
                          public host::ProviderNativeSubagents,
                          public host::ProviderNativeChildThreads,
                          public host::ProviderConversationResume {
 public:
  // Fixed routes: each completed from its adapter and checked (durable identity of the host, the
  // supervisor's route checks, a proved model catalog, frozen Grok model and effort).
  static Result<std::unique_ptr<ACPProvider>> New(acp::Supervisor* supervisor,
                                                  std::map<std::string, ACPRouteConfig> routes);
  // Routes resolved per request by resolver (not owned); repeated host ids count once.
  static Result<std::unique_ptr<ACPProvider>> NewDynamic(acp::Supervisor* supervisor,
                                                         const std::vector<std::string>& hosts,
                                                         ACPRouteResolver* resolver);

  // The route of one request, resolved and checked afresh.
  Result<ACPRouteConfig> Route(const sync::Context& ctx, std::string_view host_id,
                               std::string_view session_id, std::string_view model,
                               std::string_view effort, std::string_view mode, bool discovery);

  // What the host's runtime can do, proved from the agent; connects it when needed.
  Result<host::Capability> Capabilities(const sync::Context& ctx,
                                        std::string_view host_id) override;
  // The same over an already connected runtime only; never recycles a discovery.
  Result<host::Capability> RefreshCapabilities(const sync::Context& ctx,
                                               std::string_view host_id) override;
  bool RuntimeReady(const sync::Context& ctx, std::string_view host_id) override;
  bool RuntimeConnected(std::string_view host_id) override;
  // False exactly where Submit would refuse the handle "acp_resume_unavailable": a basic or
  // Qwen route whose supervisor no longer holds the handle's session live. A session an earlier
  // turn or check found live on its route is answered from the supervisor alone while that very
  // session stays registered on a usable connection, without resolving the route again (a
  // route whose launch changed meanwhile is met by the turn's own resolution).
  bool ConversationResumable(const sync::Context& ctx, std::string_view host_id,
                             std::string_view session_id,
                             std::string_view provider_handle) override;
  // The runtime's account state ("unknown", "account_configured" or "sign_in_required") and
  // whether it reports one; ("unknown", false) without one live initialised connection.
  std::pair<std::string, bool> ProviderAccountState(std::string_view host_id) override;
  Status DisconnectRuntime(const sync::Context& ctx, std::string_view host_id) override;
  // One prompt turn on the host's runtime; the outcome carries the next retained handle.
  Result<host::ProviderOutcome> Submit(const sync::Context& ctx,
                                       host::ProviderRequest request) override;
  // No record of past turns is kept: always ambiguous.
  Result<host::ProviderOutcome> Observe(const sync::Context& ctx,
                                        std::string_view turn_id) override;
  Result<bool> Cancel(const sync::Context& ctx, std::string_view turn_id) override;
  Status Close(const sync::Context& ctx) override;
  // The pending questions of a turn, handed to the supervisor unchanged.
  std::vector<acp::Interaction> Interactions(std::string_view turn_key) override;
  Status RespondInteraction(std::string_view turn_key,
                            const acp::InteractionResponse& response) override;
  Status WithPendingInteraction(std::string_view turn_key,
                                const std::function<Status()>& fn) override;
  // A turn with computer-use intents on the route of its request (model, effort and mode as
  // requested): a route that cannot exclude the runtime's own computer tools is refused with
  // "computer_route_unenforceable" (409); a route resolution error is returned.
  Status ValidateComputerUseRoute(const sync::Context& ctx, std::string_view host_id,
                                  std::string_view session_id,
                                  const host::TurnRequest& request) override;
  Status ForceResetSession(const sync::Context& ctx, std::string_view host_id,
                           std::string_view session_id, std::string_view turn_id) override;
  Status RetireSessionRuntime(std::string_view host_id, std::string_view session_id,
                              std::string_view retirement_key) override;

  // The whole catalog rediscovered on the live connection (refused for Grok and for routes not
  // marked for dynamic discovery), or one model's controls proved on a probe session (generic
  // hosts and qwen_code only); the unsupported fault "model_catalog_refresh_unsupported" (409)
  // when the runtime cannot refresh without disturbing its sessions.
  Result<host::Capability> RefreshModelCatalog(const sync::Context& ctx,
                                               std::string_view host_id) override;
  Result<host::Capability> RefreshModelCapability(const sync::Context& ctx,
                                                  std::string_view host_id,
                                                  std::string_view model_id) override;

  // A host as a whole has no commands: always an empty list.
  Result<std::vector<host::CatalogEntry>> ListRuntimeCommands(const sync::Context& ctx,
                                                              std::string_view host_id) override;
  // The commands the live runtime session of a handle announced, when the handle belongs to the
  // host and to the route the session would use now (else kErrInvalidRequest); empty without a
  // handle or model, or when that session is not the connection's live one.
  Result<std::vector<host::CatalogEntry>> ListSessionRuntimeCommands(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view model, std::string_view effort,
      std::string_view mode) override;

  // The connections (apps and MCP servers) the live runtime session of a handle offers, read as
  // its commands are: kErrInvalidRequest for a handle of another host or route, empty without a
  // handle or model, or when the runtime's catalogue is unavailable.
  Result<std::vector<host::NativeConnectionEntry>> ListSessionRuntimeConnections(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view model, std::string_view effort,
      std::string_view mode) override;
  // The context window and runtime token usage an existing Grok Build session reports of
  // itself, through the side-effect-free route of its last selection whose identity the handle
  // names; each part absent when it cannot be read, nothing at all for another host.
  host::ExistingSessionUsage ReadExistingSessionUsage(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      std::string_view provider_handle,
                                                      const DispatchSelection& selection) override;

  // The version-1 reads, Codex only, each through a fresh read client of the verified Codex
  // bundle: kErrUnsupported without one, kErrConflict for a thread outside the workspace.
  bool SupportsLegacyRead(std::string_view host_id) override;
  Result<host::LegacySessionPage> ListLegacySessions(const sync::Context& ctx,
                                                     std::string_view host_id, int limit,
                                                     std::string_view cursor) override;
  Result<host::LegacySessionDetail> ReadLegacySession(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      int turn_limit) override;
  Result<std::vector<host::CatalogEntry>> ListLegacySkills(const sync::Context& ctx,
                                                           std::string_view host_id) override;
  Result<CodexRateLimits> ReadCodexRateLimits(const sync::Context& ctx) override;
  Result<CodexAccountIdentity> ReadCodexAccountIdentity(const sync::Context& ctx) override;

  // Import sources of codex, claude_code, grok_build and opencode.
  bool SupportsNativeImport(std::string_view host_id) override;
  Result<host::NativeImportPage> ListNativeImportSessions(const sync::Context& ctx,
                                                          std::string_view host_id, int limit,
                                                          std::string_view cursor) override;
  Result<host::NativeImportHistory> ReadNativeImportSession(
      const sync::Context& ctx, std::string_view host_id, std::string_view native_id,
      std::string_view source_digest) override;
  Result<std::string> NativeImportHandle(const sync::Context& ctx, std::string_view host_id,
                                         std::string_view session_id, std::string_view native_id,
                                         std::string_view source_digest) override;
  // The readers of the harnesses' own stores (not owned; none: no legacy read or Codex, Claude
  // or Grok import is offered).
  void SetNativeReaders(NativeReaderFactory* readers) { readers_ = readers; }
  // The verified runtime bundles the readers are built from, when the route resolver holds none
  // (fixed routes over pinned bundles); not owned.
  void SetReadBundles(ReadBundleResolver* bundles) { read_bundles_ = bundles; }

  // The provider side of a front goal's scope, over the side-effect-free read-only route.
  host::FrontGoalProviderScope FrontGoalScope(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view session_id,
                                              std::string_view provider_handle,
                                              int64_t generation) override;
  std::string GrokRequestedMode(const Session& session) override {
    return GrokRequestedModeForSession(session);
  }

  // The route of a request without side effects: the resolver's read-only form (kErrUnsupported
  // for a resolver without one) completed and checked as a fixed route; with fixed routes, the
  // route itself.
  Result<ACPRouteConfig> ReadOnlyRoute(const sync::Context& ctx, const ACPRouteRequest& request);

  bool Configured(std::string_view host_id) const override;
  bool RequiresSessionMCP() const override { return true; }
  std::pair<std::string, bool> AttestationStatus(std::string_view host_id) const override;
  void RetryAttestation(std::string_view host_id) override;

  // Disconnects the host's runtime for a fresh discovery, at most once per 30 seconds; false
  // when it did not.
  bool RecycleLatchedDiscovery(const sync::Context& ctx, std::string_view host_id);

  // Debug timings, forwarded to the supervisor's stage log when it keeps one.
  bool DebugTimingsEnabled() override;
  sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view host_id,
                                 std::string_view turn_id) override;
  void DebugStage(const sync::Context& ctx, std::string_view stage, platform::time::Instant start,
                  const std::optional<errors::Error>& err) override;
  void DebugStageCounts(const sync::Context& ctx, std::string_view stage,
                        platform::time::Instant start, const std::map<std::string, int64_t>& counts,
                        const std::optional<errors::Error>& err) override;

  const std::set<std::string, std::less<>>& hosts() const { return hosts_; }

  // The reviewed artifact digests of memory-origin routes and of routes whose edits are
  // reported as structured edits; the build's reviewed lists unless set (a seam for tests).
  void SetReviewedEditArtifacts(std::vector<std::string> memory, std::vector<std::string> edit) {
    memory_artifacts_ = std::move(memory);
    edit_artifacts_ = std::move(edit);
  }

  // Harness-switch target sessions, prepared through preparer (not owned; none: every
  // preparation is refused as unavailable).
  void SetSessionPreparer(SessionPreparer* preparer) { preparer_ = preparer; }
  Result<TargetSessionPlan> PlanTargetSession(const sync::Context& ctx,
                                              const TargetSessionRequest& request) override;
  Result<TargetSessionReceipt> CreateTargetSession(
      const sync::Context& ctx, const TargetSessionPlan& plan,
      const std::function<Status()>& dispatched) override;
  Status ValidateLiveTargetSession(const sync::Context& ctx, const TargetSessionPlan& plan,
                                   const TargetSessionReceipt& receipt) override;
  void RetireTargetSession(const TargetSessionPlan& plan,
                           const TargetSessionReceipt& receipt) override;
  Status RetirePreparedTargetSession(const TargetSessionReceipt& receipt) override;

  // The latest usage a session's runtime reported during its current or last turn.
  LiveUsageRead LiveUsage(std::string_view host_id, std::string_view session_id) override {
    return usage_.LiveUsage(host_id, session_id);
  }
  LiveUsageSnapshotRead LiveUsageSnapshot(std::string_view host_id,
                                          std::string_view session_id) override {
    return usage_.Snapshot(host_id, session_id);
  }

  // The framework transport negotiated per host. Observe records, for the route's shape, which
  // of the standard, Devin rules and link forms the runtime's capability allows (and removes the
  // others); Forget removes all three; Config gives a basic route of a recorded shape with its
  // negotiated transport (no longer basic) or in link mode, and any other route as it is.
  void ObserveStandardFramework(const ACPRouteConfig& config, const acp::Capability& cap);
  void ForgetStandardFramework(std::string_view host_id);
  ACPRouteConfig StandardFrameworkConfig(ACPRouteConfig config);
  // The route StandardFrameworkConfig gives when it is not the route given; none when it is.
  std::optional<ACPRouteConfig> NegotiatedFrameworkConfig(const ACPRouteConfig& config);

  // The runtime's own subagents of a retained session: for codex the durable child registry
  // merged with the live children (a refused read is the snapshot's read state); for other hosts
  // the supervisor's live observations of the handle's native session.
  Result<acp::NativeSubagentSnapshot> NativeSubagentSnapshot(const sync::Context& ctx,
                                                             std::string_view host_id,
                                                             std::string_view session_id,
                                                             std::string_view provider_handle,
                                                             int64_t generation) override;
  // The conversation of one child the durable registry lists (DurableNativeReads::Child).
  Result<acp::CodexThreadDetail> ReadNativeChildThread(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view child_id, int64_t generation) override;
  // Where the durable child reads get their reader; the provider's Codex read client unless set
  // (a seam for tests).
  void SetNativeChildReaders(DurableNativeReads::ReaderFn readers) {
    native_child_readers_ = std::move(readers);
  }
  DurableNativeReads& NativeReads();

  // The reviewed release data retained handles are judged by; the build's unless set (a seam
  // for tests).
  void SetReleaseData(ReleaseData data) { release_ = std::move(data); }

  // The clock of the recycle interval; steady time by default (a seam for tests).
  void SetRecycleClock(std::function<std::chrono::steady_clock::time_point()> now) {
    recycle_now_ = std::move(now);
  }

 private:
  ACPProvider() = default;
  Result<ACPRouteConfig> CompleteRoute(ACPRouteConfig config, std::string_view host_id);
  // What CompleteRoute does before the framework negotiation, in place.
  static Status CompleteBeforeNegotiation(ACPRouteConfig& config, std::string_view host_id);
  // The read-only route of a front-goal scope. With fixed routes it is the host's completed
  // route itself, shared, unless the framework negotiation makes another of it.
  // Whether the route can continue the native session: a basic or Qwen route only while its
  // supervisor holds that session live. A session so found is remembered for the host.
  bool ResumableOnRoute(const ACPRouteConfig& config, std::string_view host_id,
                        std::string_view native_session_id);
  // Whether the session last found live for the host under that native id is still the one
  // registered live, on its connection.
  bool KnownLive(std::string_view host_id, std::string_view native_session_id);
  Result<std::shared_ptr<const ACPRouteConfig>> ScopeRoute(const sync::Context& ctx,
                                                           const ACPRouteRequest& request);
  // A fixed route: the host's completed route, or what the framework negotiation makes of it.
  Result<std::shared_ptr<const ACPRouteConfig>> FixedRoute(std::string_view host_id);
  std::optional<acp::LoadedBundle> ReadBundle(std::string_view host_id);
  Result<std::unique_ptr<CodexNativeReader>> CodexReader();
  Result<std::unique_ptr<ClaudeNativeReader>> ClaudeReader();
  struct ImportSource;
  Result<ImportSource> NativeImportSourceOf(const sync::Context& ctx, std::string_view host_id);
  NativeReaderFactory* readers_ = nullptr;
  ReadBundleResolver* read_bundles_ = nullptr;
  Result<host::Capability> CapabilitiesOf(const sync::Context& ctx, std::string_view host_id,
                                          bool refresh);
  // The configuration options last reported for a host.
  void RememberConfig(std::string_view host_id, std::vector<acp::ConfigOption> options);
  std::vector<acp::ConfigOption> RememberedConfig(std::string_view host_id);

  std::mutex config_mu_;
  std::map<std::string, std::vector<acp::ConfigOption>, std::less<>> config_;

  acp::Supervisor* supervisor_ = nullptr;
  std::map<std::string, ACPRouteConfig, std::less<>> routes_;
  // Each fixed route completed once, before the framework negotiation (which may change between
  // requests and is applied to it on each): a function of the fixed route and its host id alone,
  // neither of which changes after New.
  std::map<std::string, Result<std::shared_ptr<const ACPRouteConfig>>, std::less<>>
      completed_routes_;
  ACPRouteResolver* resolver_ = nullptr;
  std::set<std::string, std::less<>> hosts_;
  LiveUsageStore usage_;
  SessionPreparer* preparer_ = nullptr;
  ReleaseData release_ = BuildReleaseData();
  std::vector<std::string> memory_artifacts_ = acp::MemoryOriginArtifacts();
  std::vector<std::string> edit_artifacts_ = acp::StructuredEditArtifacts();
  // The structured edit receipts of the turns this provider runs.
  acp::EditReceiptCollector edits_;
  // Capability keys by host of the negotiated standard, Devin rules and link forms.
  std::shared_mutex framework_mu_;
  std::map<std::string, std::string, std::less<>> standard_frameworks_, devin_frameworks_,
      vantorel_links_;
  std::mutex recycle_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_recycle_;
  std::function<std::chrono::steady_clock::time_point()> recycle_now_ = [] {
    return std::chrono::steady_clock::now();
  };
  // The last front-goal scope of each session with every input it was computed from: a later
  // scope over the very same inputs reuses its digests instead of computing them again.
  struct RememberedScope;
  std::mutex scope_memo_mu_;
  std::map<std::string, std::shared_ptr<const RememberedScope>, std::less<>> scope_memo_;
  // The sessions found live on their routes, by host and native session id: while the very
  // session stays registered live on its connection, whether a turn's conversation resumes is
  // answered without resolving the route again.
  std::mutex live_mu_;
  std::map<std::string, std::weak_ptr<acp::SessionState>, std::less<>> live_;
  DurableNativeReads::ReaderFn native_child_readers_;
  std::once_flag native_reads_once_;
  std::unique_ptr<DurableNativeReads> native_reads_;
};

// The provider side of an explicit Claude model turn: kErrInvalidRequest unless the request is
// a claude_code turn with a valid explicit id equal to its model, no effort, speed, fast or
// ultracode, a mode other than "auto", not on a prepared switch target nor a child session.
Status ValidateClaudeExplicitProviderRequest(const host::ProviderRequest& request);
// The selections of an explicit Claude model turn on its proved route: the mode, "ultracode"
// false on an ultracode route, then the explicit model.
Result<std::vector<acp::ConfigValue>> ClaudeExplicitConfigSelections(
    const host::ProviderRequest& request, const ACPRouteConfig& config);

}  // namespace darovidiz::sessionhost::provider
