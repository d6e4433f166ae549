// The one owner of every agent connection: one connection per route key, started and initialised
// on first use, reused while alive; dead connections of a host are swept before a new one starts,
// and once a sweep found one, another of that host is reused only when its agent answers;
// a host is disconnected only while none of its turns runs; nothing connects after Close.
//
//   auto sup = acp::Supervisor::New({.debug = debug_log.get()});
//   Result<acp::Capability> cap = (*sup)->Capability(ctx, route);   // may start the agent
//   Status down = (*sup)->DisconnectHost(ctx, "codex");
//   Status closed = (*sup)->Close();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/connection.h"
#include "acp/connection/debug.h"
#include "acp/connection/interactions.h"
#include "acp/projection/usage.h"
#include "acp/route/attachments.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "acp/supervisor/catalog_proof.h"
#include "acp/supervisor/devin_rules.h"
#include "acp/supervisor/grok_routes.h"
#include "acp/supervisor/image_staging.h"
#include "acp/supervisor/link_checks.h"
#include "acp/supervisor/mcp_wire_digest.h"
#include "acp/supervisor/memory_origin.h"
#include "acp/supervisor/own_question.h"
#include "acp/supervisor/selections.h"
#include "acp/supervisor/session_reports.h"
#include "acp/supervisor/supervisor_errors.h"
#include "acp/supervisor/supervisor_options.h"
#include "acp/supervisor/supervisor_session.h"
#include "acp/supervisor/turn_request.h"
#include "platform/process/presence.h"

namespace darovidiz::acp {

class Supervisor {
 public:
  // The live native children of a retained Codex parent session: not live when no current
  // session matches; kErrNativeObservationCapacity once the session hit a bound.
  errors::Result<NativeSubagentSnapshot> CodexNativeSnapshot(std::string_view profile,
                                                             std::string_view route_digest,
                                                             std::string_view session_id);
  // The native subagents of a retained session: the Codex snapshot for host "codex"; for
  // "grok_build" the Grok observations of the reviewed native session of the scope and route
  // digest; otherwise, or when none is current, an empty snapshot that is not live.
  errors::Result<NativeSubagentSnapshot> NativeSubagentsForRetainedSession(
      std::string_view host, std::string_view scope, std::string_view route_digest,
      std::string_view session_id);
  // The route's live, initialized connection, never started here: kErrRouteNotConnected
  // without one, kErrGrokIdentityChanged for a Grok runtime of another version, route errors as
  // they are. The connection stays the supervisor's.
  errors::Result<std::shared_ptr<Connection>> LiveConnection(const Route& route) {
    return ConnectedConnection(route);
  }
  // The context-window fill and the token usage a native Grok session reports of itself, read
  // outside any turn without disturbing it: sent only while the connection's write lock is free,
  // bounded to 5 s, and only for the very session that is current under the runtime scope (and
  // the route's exact launch and identity) before, while and after the request. Every refusal
  // is kErrExistingGrokContext; otherwise the context's error, a write error or the runtime's
  // error reply.
  errors::Result<ContextUsage> ReadExistingGrokContext(const sync::Context& ctx,
                                                       std::string_view scope,
                                                       std::string_view session_id,
                                                       const Route& route);
  errors::Result<ProviderTurnUsage> ReadExistingGrokRuntimeUsage(const sync::Context& ctx,
                                                                 std::string_view scope,
                                                                 std::string_view session_id,
                                                                 const Route& route);
  // The capability of a link-scoped route's runtime: its own connection when it has one or a link
  // start was attempted on it, else its process base's. Never starts a runtime.
  errors::Result<acp::Capability> VantorelLinkCapabilityConnected(const sync::Context& ctx,
                                                                  const Route& route);
  // The link delivery receipt of a live session of the link-scoped route, when its connection is
  // live, the route is the session's own and the receipt matches the session's MCP digest and
  // the current offer; false otherwise.
  std::pair<vantorellink::DeliveryReceipt, bool> LiveVantorelLinkReceipt(
      std::string_view session_id, const Route& route);
  // The runtime generation public reads of a scope are judged against; ok only while the
  // supervisor is open and the scope is not empty.
  std::pair<uint64_t, bool> PublicReadEpoch(std::string_view scope);

  // Applies the defaults and checks the options and every route; starts nothing.
  static errors::Result<std::unique_ptr<Supervisor>> New(SupervisorOptions options);
  ~Supervisor();  // closes
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const SupervisorOptions& Options() const { return options_; }
  bool DebugEnabled() const { return options_.debug != nullptr; }
  bool RuntimeDiagnosticsEnabled() const { return timing_.On(); }
  const std::string& FrameworkRulesAuthorityDigest() const { return framework_rules_authority_; }
  Timing& StageTiming() { return timing_; }

  // What the route's agent advertised at initialize; starts and initialises it when needed.
  errors::Result<acp::Capability> Capability(const sync::Context& ctx, const Route& route);
  // The same for a route already connected; never starts anything.
  errors::Result<acp::Capability> CapabilityConnected(const sync::Context& ctx, const Route& route);
  // Closes every connection of a host (one of the sixteen with a disconnect), unless one of its
  // turns runs; close failures are joined.
  Status DisconnectHost(const sync::Context& ctx, std::string_view host);
  // The account state of the host's one live initialised connection and whether its agent
  // reports one; ("unknown", false) when there is none or more than one.
  std::pair<std::string, bool> HostProviderAccountState(std::string_view host);
  // Whether a connection of the host exists that is not stopped yet, and none of the host's
  // connections ended on its own (its agent, or any process of the agent's own tree, died): the
  // host's runtime reads as not connected from then until a new start sweeps the ended one.
  bool HostConnected(std::string_view host);

  // A process announced itself on the session MCP socket (presence id, its pid, its line: the
  // JSON object {"session_id": the daemon session of its descriptor}). A process of the process
  // group of one of the supervisor's agents (or below its agent), with a session id that agent's
  // sessions use, is that session's MCP server on that agent's connection, and is kept (true);
  // anything else is let go (false), so that it holds no place on the socket.
  bool SessionMCPAnnounced(uint64_t id, pid_t pid, std::string_view line);
  // The announced process's socket closed: it ended. A server whose connection is live and whose
  // session is still in use on it ends that connection, as a death in the agent's process tree
  // does: the host reads as not connected, so the session's next turn is refused rather than run
  // without the daemon's tools (Connection::EndOnSessionMCPExit).
  void SessionMCPEnded(uint64_t id);

  // The capability proved on a discovery session of the route's connection (started when
  // needed), cached on the connection under its proof key; a failure is latched there, joined
  // under kErrDiscoveryFailed, until the connection is replaced.
  errors::Result<acp::Capability> DiscoverCapability(const sync::Context& ctx, const Route& route,
                                                     const FrameworkInstructionOffer& offer);
  // The same over a connection that already exists; never starts anything.
  errors::Result<acp::Capability> DiscoverCapabilityConnected(
      const sync::Context& ctx, const Route& route, const FrameworkInstructionOffer& offer);
  // Proves the catalogue again on the connected route (one flight per proof key and connection;
  // callers that join a flight wait for it or for their own context). A failure is latched for
  // refreshes only; an earlier proved capability stays available to discovery. Success raises
  // the connection's model catalog revision.
  errors::Result<acp::Capability> RefreshDiscoveryCapabilityConnected(
      const sync::Context& ctx, const Route& route, const FrameworkInstructionOffer& offer);
  // One model's controls proved on the route's live connection (within 30 seconds): answered
  // from the discovery proof while that model's controls are proved at the current revision,
  // else by selecting the model on a probe session of its own, which is closed (or deleted)
  // before the answer. kErrLiveCatalogUnavailable when the model id is unsafe, unknown to the
  // proof or not offered by the probe session, or when anything on the connection moved the
  // proof meanwhile; kErrFreshDiscoveryUnsupported when the route chooses models otherwise or
  // the runtime can neither close nor delete sessions. A probe session that cannot be opened or
  // closed latches a refresh failure on the proof until the runtime is rediscovered.
  errors::Result<acp::Capability> ProbeModelCapabilityConnected(
      const sync::Context& ctx, std::string_view model_id, const Route& route,
      const FrameworkInstructionOffer& offer);
  // The connections the runtime of a live session offers (a Codex route on the addendum
  // transport whose agent confirmed them at initialize), read anew on every call with a passive
  // request of at most 3 s that fails at once while another write is under way; any failure,
  // and a session retired, replaced or moved to a new generation meanwhile, is
  // kErrNativeConnectionsUnavailable.
  errors::Result<std::vector<NativeConnection>> NativeConnectionsForSession(
      const sync::Context& ctx, const std::string& session_id, const Route& route);
  // The slash commands the agent announced for a live session of the route's connection;
  // kErrCommandCatalogUnavailable unless the session is current there and of the same identity.
  errors::Result<std::vector<SlashCommand>> AvailableCommandsForSession(
      const std::string& session_id, const Route& route);

  // Opens a new provider session on the route's connection (started when needed) with the
  // launch directory, the servers, the framework instructions and the route's immutable
  // configuration, proves every receipt the runtime owes for them, registers the session under its
  // session key and applies config. A failed configuration leaves the session registered. A
  // Computer route policy, when given, asks the runtime for that Computer Use route.
  errors::Result<Session> Start(const sync::Context& ctx, const Route& route,
                                const FrameworkInstructionOffer& offer, const Config& config,
                                const std::vector<MCPServerStdio>& servers,
                                const CodexComputerRoutePolicy* policy = nullptr);
  // Reattaches a retained provider session (session/resume, or session/load where the runtime
  // takes its instructions or replays it) with what the runtime needs supplied again, and
  // registers a fresh state for it; one reattachment per handle and connection at a time. The
  // retained receipt is the one the session accepted when it was created or last reattached.
  errors::Result<Session> Resume(const sync::Context& ctx, const Route& route,
                                 const FrameworkInstructionOffer& offer,
                                 const FrameworkInstructionReceipt& retained,
                                 const std::string& handle, const Config& config,
                                 const std::vector<MCPServerStdio>& servers,
                                 const CodexComputerRoutePolicy* policy = nullptr);
  // Whether the provider session is registered on a live connection (the route's launch
  // provider and profile id name it; the route is not resolved).
  bool HasLiveSession(const Route& route, std::string_view session_id);
  // The same, answering with the registered state when it is live, else nullptr.
  std::shared_ptr<SessionState> UsableSession(const Route& route, std::string_view session_id);
  // Whether state is still the session registered under its key, on a usable connection.
  bool StillLive(const std::shared_ptr<SessionState>& state);
  // The registered state of a provider session, or nullptr.
  std::shared_ptr<SessionState> LiveSession(const Route& route, std::string_view session_id);
  // Forgets the session's state when it is still the one registered under its key (and every
  // discovery entry holding it) and clears its public projection; sends nothing to the agent.
  void DiscardSession(const std::shared_ptr<SessionState>& state);
  // Under mu_, right after a session of a model-configuration route is registered: its rows
  // become its connection's model-control snapshot (sessions no longer registered there lose
  // theirs).
  void BindModelControlSnapshotLocked(const SessionState& state);
  // Under mu_, right after a session is registered on conn under id: its snapshot bound, the
  // slash commands the agent sent before moved into its catalog, and the model-controls
  // revision advanced when a configuration update for it arrived before it was registered.
  void BindPreboundSessionLocked(Connection& conn, const SessionState& state,
                                 const std::string& id);
  // Closes a probe session (session/close, else session/delete) while it is still the idle,
  // registered, unscoped session of the live connection, then forgets it.
  Status CloseModelProbeSession(const std::shared_ptr<Connection>& conn,
                                const std::shared_ptr<SessionState>& probe);
  bool ModelProbeOwnedEmptyLocked(const std::shared_ptr<Connection>& conn,
                                  const std::shared_ptr<SessionState>& probe);
  // Sets each option of config, in bytewise order of the ids, with session/set_config_option;
  // every acknowledgement must be a full snapshot showing every selection of config. Accepted
  // steps stay applied when a later one fails. A session held uncertain is refused at once.
  Status ApplyConfig(const sync::Context& ctx, SessionState& state, const Config& config);

  // Runs one prompt turn: checks and sets up its session, registers the turn, sends
  // session/prompt from a task of its own and waits for the reply under the turn's deadline and,
  // once a cancel was delivered, the cancel grace. A failure before the prompt is written is an
  // ACP Error (before prompt dispatch) with an empty outcome, unless the outcome says otherwise.
  SubmitOutcome Submit(const sync::Context& ctx, SubmitRequest request);
  // Cancels a running turn: its pending interactions are answered as cancelled and, where the
  // route supports cancel, session/cancel is written (within 2 s when ctx has no deadline) and
  // the turn's grace begins. The write's failure is the only error.
  errors::Result<TurnCancel> Cancel(const sync::Context& ctx, const std::string& turn_key);
  // The assistant text collected for a session's running turn.
  std::string CollectedText(const Route& route, std::string_view session_id);

  // Applies a turn's selections in their order: reserved ids rewritten to the rows they stand
  // for, each selection sent and accepted on its own acknowledgement, and the final snapshot
  // checked to show every selection. Accepted steps stay applied when a later one fails. The
  // catalog route, when given, is the route whose proved catalog a retained Codex model change
  // refreshes against.
  Status ApplyConfigSelections(const sync::Context& ctx, SessionState& state,
                               const std::vector<ConfigValue>& selections,
                               const Route* catalog_route = nullptr);

  // The pending questions of a live turn (registered, not cleared, not cancelled, its connection
  // alive), sorted by id, each permission with its current action where one applies; empty for
  // any other turn.
  std::vector<Interaction> Interactions(const std::string& turn_key);
  // Answers one pending interaction on the wire: nothing once the answer was written;
  // kErrInvalidInteractionResponse when it does not fit (the interaction stays pending);
  // kErrInteractionNotPending or the write's error otherwise (the interaction is gone).
  Status RespondInteraction(const std::string& turn_key, const InteractionResponse& response);
  // Runs fn under the supervisor lock while the turn is live and has a pending interaction, so
  // that nothing is queued, answered or cleared meanwhile; fn must not call the supervisor or
  // write to a connection. kErrInteractionNotPending without running it otherwise.
  Status WithPendingInteraction(const std::string& turn_key, const std::function<Status()>& fn);

  // A running turn of a session on the route's live connection (its pending interactions are
  // queued from now on); kErrRouteNotConnected without one.
  Status BeginTurn(const std::string& turn_key, const Route& route, const std::string& session_id);
  // Clears the turn's interactions and forgets it.
  void EndTurn(const std::string& turn_key);

  // The current generation of a runtime scope: 0 until its first retirement, one more for each
  // retirement under a new key.
  uint64_t RuntimeGeneration(std::string_view scope);
  // Binds a provider session to a runtime scope at the generation the caller read before it
  // obtained the session. An empty scope binds nothing. A scope retired since then marks the
  // session retired (kErrRuntimeRetiredWhileStarting); a retired session, or one bound to another
  // scope or generation, is refused (kErrRetiredRuntimeSession).
  Status BindRuntimeScope(SessionState& state, const std::string& scope, uint64_t generation);
  // The session's recorded Computer descriptors are those of the turn's servers (two empty
  // digests are equal) and the session is not uncertain of them. Takes the supervisor lock for a
  // Grok session, whose refresh changes the digest in place.
  Status RequireComputerSuppliedReceipt(const SessionState& state,
                                        const std::vector<MCPServerStdio>& servers,
                                        const Route& route);
  // Retires a runtime scope once per retirement key: its generation advances, its sessions are
  // forgotten for good, their projections cleared and their running turns cancelled (without a
  // word to the agent, whose process and sessions live on). A link process, which serves the
  // one session it started, ends once that session is retired and no turn runs on it, and its
  // held start goes with it, so the session's next link turn starts a process of its own. An
  // empty scope or key does nothing.
  void RetireRuntime(std::string_view scope, std::string_view retirement_key);

  // Whether the launch is a native Grok launch of one of this supervisor's reviewed releases
  // (whose subagents it observes).
  bool ReviewedGrokNativeLaunch(const LaunchSpec& spec) const;

  // Sessions prepared ahead of a harness switch, each under its runtime scope and lifecycle id
  // (its preparation key), which serves one preparation only, also once it is retired. Every
  // refusal is kErrExactPreparedUnavailable.
  //
  // The plan of a Grok route that qualifies for the in-place Computer refresh at
  // kPreparedGrokRelease under the permission mode "dontAsk", with a lifecycle id of the slashed
  // identifier pattern, a runtime scope, a valid offer and at least one server. Reads no session
  // state; route resolution, payload and digest failures pass through.
  errors::Result<SessionPreparationPlan> PlanSessionPreparation(
      const PrepareSessionRequest& request) const;
  // Opens the planned session on the route's connection (started when needed) and binds it to
  // the runtime scope at the generation current when the preparation was recorded. dispatched
  // is the caller's last check, run under the connection's write lock right before session/new
  // is written, and only while the supervisor is open, the preparation not retired, the scope
  // still at that generation and ctx alive; session/new never waits behind another write. A
  // failure leaves the preparation recorded (retired when the session went stale meanwhile).
  errors::Result<PreparedSessionReceipt> PrepareSession(const sync::Context& ctx,
                                                        const std::function<Status()>& dispatched,
                                                        const SessionPreparationPlan& plan);
  // The prepared session of the plan is still the live, current session the receipt names, with
  // the planned framework receipt, MCP payload and servers, and not uncertain of its Computer
  // descriptors.
  Status ValidatePreparedSession(const SessionPreparationPlan& plan,
                                 const PreparedSessionReceipt& receipt);
  // Retires the preparation (when there is one): its session, unless a turn runs on it, is
  // forgotten for good; the record keeps nothing but its key.
  void RetirePreparedSession(std::string_view runtime_scope, std::string_view lifecycle_id);
  // The same for the preparation whose receipt is this one exactly; a preparation under the same
  // key with another receipt is refused and left as it is. None, or one already retired, is no
  // error.
  Status RetirePreparedSessionReceipt(const PreparedSessionReceipt& receipt);

  // Refuses every later connect and closes every connection, joining their errors.
  Status Close();

  // The images staged as files for runtimes without image input and not yet removed.
  int StagedImageCount() { return image_paths_.Count(); }

 private:
  explicit Supervisor(SupervisorOptions options);
  errors::Result<std::shared_ptr<Connection>> ConnectionFor(const sync::Context& ctx,
                                                            const Route& route);
  errors::Result<std::shared_ptr<Connection>> ConnectedConnection(const Route& route);
  Status CloseConnection(const std::shared_ptr<Connection>& conn);
  // Under mu_: forgets the connection and every session registered on it (their native
  // observations dropped); returns those sessions, whose projections the caller clears once mu_ is
  // released.
  std::vector<std::shared_ptr<SessionState>> DiscardLocked(const Connection* conn);
  ConnectionOptions ConnectionOptionsFor(const Route& route,
                                         std::shared_ptr<std::atomic<const Connection*>> self);

  // A start or reattachment: the session, or the error with the session the caller may still
  // keep a record of (the registered session after an uncertain Claude model change, the bare
  // session id of a held Devin route); an all-zero session otherwise.
  struct SessionOutcome {
    Session session;
    std::optional<Err> error;
  };
  static errors::Result<Session> Settled(SessionOutcome outcome);
  SessionOutcome StartAttempt(const sync::Context& ctx, const Route& route,
                              const FrameworkInstructionOffer& offer, const Config& config,
                              const std::vector<MCPServerStdio>& servers,
                              const CodexComputerRoutePolicy* policy);
  // The standard offer is the instruction offer of the standard system-prompt transport; a
  // model-probe start (discovery) refuses a session id that is already live or retired.
  // A prepared session's start gives its dispatch check, run inside the write of session/new
  // (which then never waits for the write lock), and refuses a session id already live or
  // retired as well.
  SessionOutcome StartOnConnectionWithInstructions(
      const sync::Context& ctx, const std::shared_ptr<Connection>& conn, const Route& route,
      const FrameworkInstructionOffer& offer, FrameworkInstructionOffer standard_offer,
      const Config& config, const std::vector<MCPServerStdio>& servers,
      const CodexComputerRoutePolicy* policy, bool model_probe,
      const std::function<Status()>& prepared_dispatch = nullptr);
  // The session/new of a prepared session: written only when the write lock is free at once,
  // with the check run right before the frame leaves; the end of the connection and a busy lock
  // are kErrExactPreparedUnavailable.
  static errors::Result<Connection::ObservedReply> PreparedSessionNew(
      const sync::Context& ctx, Connection& conn, const canonical::Value& params,
      const std::function<Status()>& dispatch);
  // One preparation: its plan, the generation it was recorded at, then its session and receipt,
  // the turn that claimed it. A retired record keeps its flag alone.
  struct PreparedSessionRecord {
    SessionPreparationPlan plan;
    uint64_t epoch = 0;
    std::shared_ptr<SessionState> state;
    std::optional<PreparedSessionReceipt> receipt;
    bool retired = false;
    std::string claim_turn_key;
  };
  // Under mu_: the record the plan and receipt name, still live as ValidatePreparedSession
  // describes; nullptr when not.
  PreparedSessionRecord* ValidPreparedSessionLocked(const SessionPreparationPlan& plan,
                                                    const PreparedSessionReceipt& receipt);
  // Under mu_: marks the record retired and forgets its session unless a turn runs on it;
  // returns the forgotten session, whose projection the caller clears once mu_ is released.
  std::shared_ptr<SessionState> RetirePreparedLocked(PreparedSessionRecord& record);
  // The claim of a turn carrying a prepared session's receipt, on the state Submit found for it.
  Status ValidatePreparedSubmit(const std::shared_ptr<SessionState>& state,
                                const SubmitRequest& request);
  // With refresh, the reattachment re-supplies the servers to a retained Codex session with the
  // MCP refresh addendum and requires its receipt. reserved is the state whose computer refresh
  // holds the session's reservation and loading mark (the caller's), or null.
  SessionOutcome ResumeWithComputerRefresh(const sync::Context& ctx, const Route& route,
                                           const FrameworkInstructionOffer& offer,
                                           const FrameworkInstructionReceipt& retained,
                                           const std::string& handle, const Config& config,
                                           const std::vector<MCPServerStdio>& servers, bool refresh,
                                           const CodexComputerRoutePolicy* policy,
                                           const std::shared_ptr<SessionState>& reserved = nullptr);
  // The Computer descriptors and route of a turn brought to its idle retained session when the
  // session does not carry them: a Codex session is resumed with the refresh (a new state), a
  // Grok session is updated in place. Returns the state to use from now on.
  errors::Result<std::shared_ptr<SessionState>> RefreshComputerSuppliedReceipt(
      const sync::Context& ctx, const std::shared_ptr<SessionState>& state,
      const std::string& payload_digest, const SubmitRequest& request, const Route& route);
  errors::Result<std::shared_ptr<SessionState>> RefreshGrokComputerSuppliedReceipt(
      const sync::Context& ctx, const std::shared_ptr<SessionState>& state,
      const std::string& payload_digest, const SubmitRequest& request, const Route& route);
  // Under mu_: a turn runs on the connection for the provider session.
  bool TurnRunsOnSessionLocked(const Connection* conn, const std::string& session_id) const;
  // Applies config to a registered state and takes its result session.
  SessionOutcome Configure(const sync::Context& ctx, const std::shared_ptr<SessionState>& state,
                           const Config& config);

  Status SetConfigSelection(const sync::Context& ctx, SessionState& state, const std::string& id,
                            const ConfigScalar& value, bool model_selection,
                            const Route* catalog_route = nullptr);
  Status SetNativeMode(const sync::Context& ctx, SessionState& state, const ConfigScalar& value);
  // The Gemini model selector's selection: session/set_model for a model the session's selector
  // lists, accepted on an empty acknowledgement while the session and its selector stay as they
  // were.
  Status SetGeminiSessionModel(const sync::Context& ctx, SessionState& state,
                               const ConfigScalar& value);
  // A Grok prompt mode the route qualifies for, under the permission policy it was launched
  // with, switched with session/set_mode and accepted on an empty acknowledgement.
  Status SetGrokPromptMode(const sync::Context& ctx, SessionState& state,
                           const ConfigScalar& value);
  // A Grok context window for the session's model: session/set_model carrying the window and
  // the effort, accepted on an object acknowledgement; then, once the batch is acknowledged, the
  // session's context read back must report the model and exactly that window.
  Status SetGrokContextWindow(const sync::Context& ctx, SessionState& state,
                              const GrokContextWindowSelection& window);
  Status VerifyGrokContextWindow(const sync::Context& ctx, SessionState& state,
                                 const GrokContextWindowSelection& window);
  Status ApplyClaudeSDK306Config(const sync::Context& ctx, SessionState& state,
                                 const Config& config, const std::string& first);
  Status RetainedCodexModelRefresh(const sync::Context& ctx, SessionState& state,
                                   const ConfigScalar& value, const Route* catalog_route);
  errors::Result<std::string> RetainedCodexRefreshPair(SessionState& state,
                                                       const std::string& model_id,
                                                       const Route* route);
  // The Claude explicit-model uncertainty of a session: set before a Claude model or effort change
  // is sent, with its scope's mark while the scope is still at the session's generation; cleared
  // once a change is proved.
  void HoldClaudeExplicitModel(SessionState& state);
  void ClearClaudeModelUncertainty(SessionState& state);
  // An explicit Claude model on the session's "model" row, asking the adapter to echo it: taken
  // only when the echo, the selections applied before it (applied) and a full snapshot without
  // Auto or Ultracode prove it. The session is held uncertain from before the request leaves
  // until such an acknowledgement clears it; on a refusal its rows, models and revisions stay.
  Status SetClaudeExplicitModel(const sync::Context& ctx, SessionState& state,
                                const std::string& model_id, const std::vector<Config>& applied);
  errors::Result<std::vector<Model>> ProveClaudeSessionModels(const sync::Context& ctx,
                                                              const Session& session);
  // The models of a Codex discovery session (at most 128), each selected in turn: its speeds
  // are the values of its "speed-mode" row (fast when "fast" is one), else it is fast when it
  // shows a well-formed two-state "fast-mode" row. The session stays on the last model.
  errors::Result<std::vector<Model>> ProveCodexFastModels(const sync::Context& ctx,
                                                          const Session& session);
  // The live state of a discovery session (by id, provider and profile; nullptr when none):
  // "acp: <family> discovery session is ambiguous" when two match. Takes mu_.
  errors::Result<std::shared_ptr<SessionState>> DiscoverySessionState(const Session& session,
                                                                      std::string_view family);
  // The models of a qualified Qwen discovery session, each selected in turn with the efforts it
  // shows, the session then restored as it was; on a failure after the first selection the
  // session is discarded.
  errors::Result<std::vector<Model>> ProveQwenSessionModels(const sync::Context& ctx,
                                                            const Session& session);

  // A passive read of a live Grok session (the method's path under the Grok extension prefix):
  // the reply's bytes handed to parse with the models advertised for it and the time observed.
  using GrokReplyParser = std::function<Status(
      std::string_view raw, const std::vector<Model>& models, int64_t observed_at_ms)>;
  Status ReadExistingGrok(const sync::Context& ctx, std::string_view scope,
                          std::string_view session_id, std::string_view path, const Route& route,
                          const GrokReplyParser& parse);
  // Under mu_: the state is still the current session of the read (see ReadExistingGrokContext).
  bool GrokReadCurrentLocked(const std::shared_ptr<SessionState>& state,
                             const std::shared_ptr<Connection>& conn, const std::string& key,
                             std::string_view scope, uint64_t generation, const Route& route,
                             const std::string& identity_digest);
  // A link-mode turn's session: started once per link-scoped route (the attempt is recorded
  // first, whatever the start's outcome, until the host is disconnected) with the turn's one
  // limited descriptor and no instructions, its delivery receipt written into it.
  errors::Result<std::shared_ptr<SessionState>> StartVantorelLink(const sync::Context& ctx,
                                                                  const SubmitRequest& request,
                                                                  const Route& route);
  bool VantorelLinkAttempted(const Route& route);
  // Devin native rules whose acceptance could not be proved hold their route for explicit
  // recovery (by the route identity's digest).
  Err HoldDevinRuleAcceptance(const Route& route, const Err& err);
  bool DevinRuleAcceptanceHeld(const Route& route);
  // The rule placement of a Devin rules route for a session's start (prepared) or resume (only
  // validated): the route set up for rules, an agent of protocol 1 taking additional directories
  // and stdio MCP servers, a rules base, and the route not held.
  errors::Result<DevinRulePlacement> DevinRulesForLifecycle(const Connection& conn,
                                                            const FrameworkInstructionOffer& offer,
                                                            const Route& route, bool resume);
  // The receipt of the rules the agent lists for the session.
  errors::Result<FrameworkInstructionReceipt> AcceptDevinFrameworkRules(
      const sync::Context& ctx, Connection& conn, const std::string& session_id, const Route& route,
      const FrameworkInstructionOffer& offer, const DevinRulePlacement& placement);
  // Under mu_: the state is the one registered under key, on this live connection, which is still
  // its route's, the key is not retired and its scope is still at the state's generation.
  bool NativeConnectionStateCurrentLocked(const std::shared_ptr<Connection>& conn,
                                          const std::string& key, const SessionState& state);
  // A turn's selections are all in its session's catalog (read only when there are any).
  Status ValidateNativeConnectionSelections(const sync::Context& ctx, const SessionState& state,
                                            const std::vector<NativeConnectionSelection>& sel);
  // Under mu_: the session key of the state's connection and session id.
  static std::string KeyOf(const SessionState& state);
  // The claim of the turn's set-up: the discovery session held for the route when it is still
  // registered on a live connection, of the same identity and MCP payload, and (for
  // framework-bearing turns) a qualified Qwen route whose receipt matches the offer.
  errors::Result<std::shared_ptr<SessionState>> TakeDiscoverySession(
      const std::string& mcp_digest, const Route& resolved, const FrameworkInstructionOffer& offer);

  // The session of a turn: the discovery session the route holds when the turn may claim it, else
  // a new one, or the retained one reattached; registered, with the turn's configuration applied.
  struct Ensured {
    std::shared_ptr<SessionState> state;
    std::optional<Err> error;
  };
  Ensured EnsureSession(const sync::Context& ctx, const SubmitRequest& request,
                        const Route& resolved);
  struct ActiveTurn;
  // What a queued permission request's action rests on, captured under mu_.
  struct PermissionActionScope {
    std::shared_ptr<SessionState> state;
    std::string wire_digest, mcp_digest;
    FrameworkInstructionReceipt framework;
    std::string runtime_scope;
    uint64_t runtime_generation = 0;
    PermissionActionEvidence evidence;
    std::string qualified_operation;
  };
  struct PendingInteraction {
    Interaction record;  // with its id; never an action
    std::string rpc_id;  // the agent's id as received
    std::optional<PermissionActionScope> scope;
  };
  // Two wait clocks (permission, other input) of a turn, overlapping waits counted once.
  struct DebugWaitClock {
    int active = 0;
    SteadyTime started{};
    std::chrono::nanoseconds total{0};
  };
  struct DebugWaitTiming {
    sync::Context ctx = sync::Background();
    DebugWaitClock permission, input;
    bool closed = false;
    void Begin(std::string_view kind, SteadyTime now);
    void End(std::string_view kind, SteadyTime now);
  };
  // The read loop's offers, under mu_ (see InteractionHost).
  bool QueueInteraction(Connection& conn, std::string_view raw_id, std::string_view method,
                        std::string_view raw_params);
  void CancelInteractionRequest(Connection& conn, std::string_view raw_params);
  // Under mu_: the permission of the turn's session asking to call the ask-user tool of the
  // daemon's own question server supplied to that session, which the supervisor allows once
  // itself (own_question.h).
  std::optional<OwnQuestionPermission> OwnQuestionPermissionLocked(const ActiveTurn& turn,
                                                                   std::string_view method,
                                                                   std::string_view params,
                                                                   const ParsedInteraction& parsed);
  // Closes the turn's interactions and answers every pending one with the cancel result (while
  // the connection is alive).
  void ClearInteractions(ActiveTurn& turn);
  // Under mu_: registered under its key (when given), not cleared, not cancelled, alive.
  bool InteractionsLiveLocked(const ActiveTurn& turn) const;
  // Under mu_: the wait summary of an ended turn, once.
  void DebugWaitCompleteLocked(ActiveTurn& turn);
  // Under mu_: the shape summary of a Grok permission request that has an action.
  void DebugPermissionShapeLocked(ActiveTurn& turn,
                                  const std::optional<PermissionActionScope>& scope,
                                  std::string_view method, std::string_view raw_params);
  // Under mu_: the session of a Grok turn whose permission requests can carry an action, and its
  // MCP wire digest.
  struct PermissionActionState {
    std::shared_ptr<SessionState> state;
    std::string wire_digest;
  };
  std::optional<PermissionActionState> PermissionActionStateLocked(const ActiveTurn& turn);
  std::optional<PermissionActionScope> PermissionActionScopeLocked(const ActiveTurn& turn,
                                                                   std::string_view method,
                                                                   std::string_view raw_params);
  std::optional<PermissionAction> PermissionActionLocked(
      const ActiveTurn& turn, const std::optional<PermissionActionScope>& scope);
  // The same against the turn's qualification as derived once for a whole listing (under the
  // same hold of mu_, so it is the same for every record).
  static std::optional<PermissionAction> PermissionActionAgainst(
      const std::optional<PermissionActionState>& now,
      const std::optional<PermissionActionScope>& scope);
  SteadyTime SteadyNow() const;
  struct PromptReply {
    TurnResult result;
    std::optional<Err> error;
  };
  // The session/prompt exchange of a registered turn and its reply made a result.
  PromptReply Prompt(const sync::Context& ctx, const std::shared_ptr<ActiveTurn>& turn,
                     const std::shared_ptr<SessionState>& state, const canonical::Array& blocks);
  // The running turn of the session heard from its agent (any update of the session); a tool
  // call the update starts or ends is noted.
  void HeardFrom(const Connection* conn, const std::string& session_key,
                 const canonical::Value& update);
  // Ends the prompt of a turn with no deadline of its own once its agent has sent nothing for
  // the turn's quiet bound while no question of its owner waits and no tool call of the turn
  // runs (a tool may work long without a word): a cancel where the route
  // supports one (the agent's answer then ends the exchange, or the cancel grace does), else
  // the exchange is ended. Returns when the exchange has ended.
  void WatchQuiet(ActiveTurn& turn);
  // Under mu_ for the collected text and the sinks; the sinks are called after it is released.
  void DispatchEvents(const Connection* conn, const std::string& session_key,
                      const std::vector<PublicEvent>& events);
  // Under mu_: the running Codex children that the turn-end events name are set to "unknown"
  // when their session is no longer observed (its connection ended or is closing).
  void EndUnobservableChildrenLocked(const std::shared_ptr<SessionState>& state,
                                     const std::vector<PublicEvent>& events);
  // The structured-edit subscription of a turn, under its edit request id.
  struct EditSubscription {
    std::shared_ptr<ActiveTurn> turn;
    std::shared_ptr<SessionState> state;
    std::shared_ptr<Connection> conn;
    std::string route_digest;
    std::string runtime_scope;
    uint64_t generation = 0;
    int64_t request_rpc_id = 0;  // 0 until the prompt is written
    std::optional<sync::Context> context;
    std::function<void(const canonical::Value&)> callback;
    std::set<std::string> calls;
  };
  // Bound to the prompt request as its frame is written (under the write lock); removed when
  // that request ends.
  void ActivateEditSubscription(const ActiveTurn& turn, int64_t request_id,
                                const sync::Context& ctx);
  void FinishEditSubscription(const ActiveTurn& turn);
  // The native Codex children of a session: a completed spawn call's requested selection, and
  // a child's activity with the one public event it gave, each recorded only while the session
  // is the current one on its route.
  void ObserveCodexSpawnSelection(const Connection* conn, const std::string& session_id,
                                  const canonical::Value& update);
  void ObserveCodexSubagentAt(const Connection* conn, const std::string& session_id,
                              const canonical::Value& update,
                              const std::vector<PublicEvent>& events, ObservedTime now);
  // Under mu_: whether the state is the live, current-generation Codex session of its route
  // with the subagent projection and the given durable route digest.
  bool CodexObserverCurrentLocked(const std::shared_ptr<SessionState>& state,
                                  std::string_view scope, std::string_view route_digest);
  // Under mu_: the current session state of this connection for an update of the session.
  std::shared_ptr<SessionState> CodexObservedSessionLocked(const Connection* conn,
                                                           const std::string& session_id);
  std::shared_ptr<SessionState> RetainedCodexParentLocked(std::string_view profile,
                                                          std::string_view route_digest,
                                                          std::string_view session_id);
  friend class CodexPublicChildRegistry;
  // The supervisor's tests reach the discovery provers on sessions of their own making.
  friend struct SupervisorTestAccess;
  // The turn usage of a Grok "turn_completed" update, under the contract of the session's route.
  void GrokTurnUsage(const Connection* conn, const std::string& session_id,
                     const canonical::Value& update);
  // A Grok vendor session notification (raw params) of a reviewed native connection: subagent
  // spawns, progress and finishes recorded for the session and given to its running turn.
  void GrokSubagentNotification(const Connection* conn, std::string_view raw_params);
  bool ReviewedGrokNative(const Connection& conn) const;
  bool GrokObserverCurrentLocked(const std::shared_ptr<SessionState>& state, const Connection* conn,
                                 std::string_view scope);
  // A session/update of the connection marked with a structured edit origin, reduced and handed
  // to its subscribed turn's edit callback; anything else is ignored.
  void DispatchEditUpdate(const Connection* conn, const canonical::Value& params);
  // A runtime's report of the native turn a prompt started (raw params).
  void MemoryOriginNotification(const Connection* conn, std::string_view raw_params);
  // Terminals: none is ever granted, so the turn's bookkeeping is empty.
  void ClearTerminals(ActiveTurn& turn);

  // A turn of a retired runtime: its interactions closed and its cancellation requested, with no
  // word to the agent.
  void CancelRetiredTurn(ActiveTurn& turn);
  // Under mu_: the running turns of the session, each marked cancelled.
  std::vector<std::shared_ptr<ActiveTurn>> MarkTurnsCanceledLocked(const SessionState& state);
  struct DiscoveryProof {
    acp::Capability capability;
    std::optional<Err> failure;  // latched: the entry is nothing else
    // Per model whose controls were observed (configuration-row routes), their revision.
    std::map<std::string, uint64_t> model_controls;
    uint64_t context_revision = 0;
    bool context_observed = false;
    std::optional<Err> refresh_failure;  // latched for refreshes; the capability stays
  };
  struct RefreshFlight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    acp::Capability capability;
    std::optional<Err> err;
  };
  struct DiscoveryState {
    std::mutex mu;  // one discovery at a time on the connection; before mu_
    std::map<std::string, DiscoveryProof> proofs;  // by proof key
    std::mutex refresh_mu;                         // the flights only, never across a discovery
    std::map<std::string, std::shared_ptr<RefreshFlight>> flights;
    std::atomic<uint64_t> catalog_revision{0};  // raised by each successful refresh
  };
  std::shared_ptr<SessionState> LiveSessionOn(const std::shared_ptr<Connection>& conn,
                                              const std::string& session_id);
  uint64_t ModelCatalogRevision(const Connection* conn);
  std::shared_ptr<DiscoveryState> DiscoveryOf(const Connection* conn);
  static acp::Capability WithAccountState(acp::Capability cap, const Connection& conn);
  // The proof's capability withheld as it stands on the connection now, with the account state.
  static acp::Capability ProvedCapability(const DiscoveryProof& proof, const Connection& conn);
  errors::Result<acp::Capability> Discover(const sync::Context& ctx, bool connected_only,
                                           bool fresh, const std::shared_ptr<Connection>& expected,
                                           const Route& route,
                                           const FrameworkInstructionOffer& offer);
  std::optional<Err> CloseDiscoverySession(const std::shared_ptr<Connection>& conn,
                                           const Route& route, const std::string& session_id,
                                           bool* connection_closed);
  bool TurnRunsOnHost(std::string_view host);  // under mu_
  // Closes the link process of each retired session that serves no other session and runs no
  // turn, and drops its held start once it is closed; takes the lifecycle lock, then mu_.
  void EndRetiredLinkProcesses(const std::vector<std::shared_ptr<SessionState>>& retired);

  // Listens for the sessions' MCP servers when the options name the socket; a listener that
  // cannot start leaves a diagnostic, and their ends go unnoticed.
  void StartSessionMCPWatch();

  // What the connections' callbacks reach the supervisor through; cleared when it is destroyed.
  struct Gate {
    std::shared_mutex mu;  // shared by the callbacks, taken alone when the supervisor goes
    Supervisor* sup = nullptr;
  };
  static std::shared_ptr<InteractionHost> NewInteractionGate(std::shared_ptr<Gate> gate);

  SupervisorOptions options_;
  std::vector<std::string> memory_origin_artifacts_, structured_edit_artifacts_;
  std::vector<std::pair<std::string, std::string>> grok_native_releases_, devin_artifacts_;
  std::vector<GrokRelease> grok_releases_;
  std::map<std::string, EditSubscription> edit_subscriptions_;  // by edit request id
  std::string framework_rules_authority_;
  Timing timing_;
  std::shared_ptr<InteractionHost> interaction_gate_;  // the connections' way to QueueInteraction
  std::shared_ptr<Gate> gate_;
  std::mutex lifecycle_mu_;  // serialises connect, disconnect and close; before mu_
  std::mutex mu_;            // the maps and closed_
  std::map<std::string, std::shared_ptr<Connection>> connections_;  // by route key
  std::map<std::string, std::shared_ptr<ActiveTurn>> turns_;        // by turn key
  std::map<std::string, std::shared_ptr<ActiveTurn>> turn_sinks_;   // by session key
  // The assistant text of each session's running turn, cut to max_response_chars.
  std::map<std::string, std::string> texts_;  // by session key
  std::map<const Connection*, std::shared_ptr<DiscoveryState>> discovery_;
  std::map<std::string, std::shared_ptr<SessionState>> discovery_sessions_;  // by route key
  std::map<std::string, std::shared_ptr<SessionState>> sessions_;            // by session key
  // Provider session handles whose resume or load is in flight, by connection.
  std::set<std::pair<const Connection*, std::string>> loading_;
  // Route keys on which a link-mode start was attempted, with the route's host.
  std::map<std::string, std::string> vantorel_link_attempts_;
  // Route identity digests whose Devin rule acceptance is held.
  std::set<std::string> devin_rules_uncertain_;
  // Session keys with a computer refresh in flight.
  std::set<std::string> computer_refreshes_;
  // Runtime scopes: the current generation and the latest retirement key of each retired scope,
  // the session keys that may never be used again, and the scopes (at a generation) holding an
  // uncertain explicit Claude model.
  std::map<std::string, uint64_t, std::less<>> runtime_generations_;
  std::map<std::string, std::string, std::less<>> retirement_keys_;
  std::set<std::string> retired_sessions_;
  std::map<std::string, uint64_t, std::less<>> claude_uncertain_scopes_;
  // Preparations by preparation key (runtime scope, NUL, lifecycle id); never removed.
  std::map<std::string, PreparedSessionRecord> prepared_sessions_;
  bool closed_ = false;
  ImagePathRegistry image_paths_{options_.diagnostics};  // a leaf lock of its own
  // The announced MCP servers of the sessions, by presence id, under mu_; the listener they
  // announce themselves on, stopped first by Close.
  struct SessionMCPServer {
    std::weak_ptr<Connection> conn;
    std::string session;
    pid_t pid = 0;
  };
  std::map<uint64_t, SessionMCPServer> session_mcp_servers_;
  std::unique_ptr<platform::process::PresenceListener> session_mcp_listener_;
};

}  // namespace darovidiz::acp
