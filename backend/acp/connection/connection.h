// One agent runtime process and the ACP session layer on it: launch in a process group of its
// own, the initialize handshake with automatic authentication, requests with the pending table
// and the request time-out, the read loop (replies, agent requests, session updates) and the
// close that kills the whole group.
//
//   auto conn = Connection::Start(ctx, spec, {});
//   auto [init_ctx, cancel] = sync::WithTimeout(ctx, spec.StartupTimeout());
//   Status ok = (*conn)->Initialize(init_ctx);
//   Result<std::string> raw = (*conn)->Call(ctx, "session/new", params);
//   Status closed = (*conn)->Close();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "acp/connection/debug.h"
#include "acp/connection/failure_stage.h"
#include "acp/connection/framing.h"
#include "acp/connection/interactions.h"
#include "acp/connection/launch.h"
#include "acp/connection/model_control_proof.h"
#include "acp/connection/session_mcp.h"
#include "acp/connection/session_updates.h"
#include "acp/projection/projector.h"
#include "internal/canonical/value.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/ownedprocess/ownedprocess.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

namespace sync = platform::sync;

inline constexpr int kNonProtocolTolerance = 64;
inline constexpr int64_t kDefaultMaxResponseChars = 200000;
inline constexpr std::chrono::seconds kStopTimeout{2};

// The cause a connection ends with when a daemon session's MCP server on it ended unasked.
inline const Err kErrSessionMCPExited = Err("acp: session MCP server process exited");
// New requests on a connection that is closing or failed fail with this.
inline const Err kErrUnavailable = Err("ACP connection is unavailable");
// A passive request found the write lock held.
inline const Err kErrWriteBusy = Err("acp: connection write is busy");

// One session/update notification, decoded.
struct SessionUpdate {
  std::string session_id;
  std::string kind;         // the update's sessionUpdate
  canonical::Value update;  // params.update when it is an object, else params
  canonical::Value params;
};

// Where a session stands for the owner of the connection.
enum class SessionBinding {
  kUnknown,    // not registered at all
  kElsewhere,  // registered, but on another connection
  kCurrent,    // registered on this connection
};

// The handlers of the agent's notifications that feed optional features. Each gets the raw
// params; what a handler cannot read it drops (it never fails the connection).
struct NotificationHandlers {
  // "<vendor domain>/session_notification", with or without a leading underscore.
  std::function<void(std::string_view params)> vendor_session;
  // "_vantorel/codexTurnStarted".
  std::function<void(std::string_view params)> memory_origin;
};

struct ConnectionOptions {
  int64_t max_frame_bytes = kDefaultMaxFrameBytes;
  // The assistant text budget of a turn's public projection (1 to 200000 bytes, else 200000).
  int64_t max_response_chars = kDefaultMaxResponseChars;
  // Standard error is piped (for a diagnostics capture) instead of dropped.
  bool pipe_stderr = false;
  // The stage timing of the logs the connection reports to (not owned; absent: no timing). Error
  // replies keep the agent's message only for the diagnostics log, and their guard word only
  // while a log is on. With the diagnostics log, standard error is captured until initialize
  // succeeds and reported once when the agent never got that far.
  Timing* timing = nullptr;
  // How long a close waits for the process to end after the kill.
  std::chrono::milliseconds stop_timeout = kStopTimeout;
  // Starts the owned process; ownedprocess::Start when empty.
  std::function<errors::Result<std::unique_ptr<ownedprocess::Process>>(const sync::Context&,
                                                                       ownedprocess::StartRequest)>
      start_process;
  // Session updates of this connection, called from the read loop (never under a lock of the
  // connection). A callback that throws is stopped there; delivery goes on.
  std::function<void(const SessionUpdate&)> on_session_update;
  // Every update of a current session with the public events it gave, after the projection
  // and before the events are delivered (the native subagent observers); from the read loop.
  std::function<void(const std::string& session_id, const canonical::Value& update,
                     const std::vector<PublicEvent>& events)>
      on_projected_update;
  // The params of every session/update of a session not being resumed or loaded, before any
  // other handling (the structured edit routing); called from the read loop outside every lock
  // of the connection.
  std::function<void(const canonical::Value& params)> on_edit_update;
  // Where a session id stands; every session counts as current when empty (a bare connection).
  std::function<SessionBinding(std::string_view session_id)> session_binding;
  // The public events of one update of a current session, in order, called from the read loop
  // outside every lock of the connection; a callback that throws is stopped there.
  std::function<void(const std::string& session_id, const std::vector<PublicEvent>& events)>
      on_public_events;
  // The configuration rows a current session's config_option_update announces (empty when they
  // do not parse), called from the read loop.
  std::function<void(const std::string& session_id, const std::vector<ConfigOption>& rows)>
      on_config_options;
  // The title of a session's tool call that is still pending or in progress ("" when unknown),
  // as the public task projection knows it; empty when the connection has no projection.
  std::function<std::string(std::string_view session_id, std::string_view tool_call_id)>
      pending_tool_title;
  // The connection's route chooses models through a configuration row: its sessions'
  // configuration updates are followed by the model-control proof.
  bool model_config_route = false;
  // Runs observe (the proof's reading of a session's configuration update) under its owner's
  // lock, and only while the session is registered on this connection on a model-configuration
  // route with a current state; a bare connection (empty) observes every update.
  std::function<void(std::string_view session_id, const std::function<void()>& observe)>
      observe_model_controls;
  // The vendor domain prefix of the route ("" when it has none).
  std::string vendor_domain;
  NotificationHandlers notifications;
  // Takes the agent's permission and elicitation requests for the running turns (and their
  // withdrawals by "$/cancel_request"); requests nobody takes get the fixed answers.
  std::shared_ptr<InteractionHost> interactions;
};

class Connection {
 public:
  // Validates the LaunchSpec, verifies a pinned executable, starts the process and the read
  // loop. Failures leave nothing running: the LaunchSpec's error unchanged; permission_denied
  // "verify_executable" (stage executable_verify); process "start" (stage process_start).
  static errors::Result<std::unique_ptr<Connection>> Start(const sync::Context& ctx,
                                                           const LaunchSpec& spec,
                                                           ConnectionOptions options);
  ~Connection();  // closes, then joins the read loop
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The handshake under ctx (the caller sets the start-up time-out): initialize, then
  // authenticate for every automatic method. A failed handshake leaves the process running.
  Status Initialize(const sync::Context& ctx);
  bool Initialized() const { return initialized_.load(); }
  // Valid once Initialized() is true.
  const Capability& Cap() const { return cap_; }

  // One request; the raw result, or an ACP Error by kind and stage. session/prompt waits as
  // long as ctx; every other method at most the request time-out. The hook runs under the write
  // lock right before the frame leaves; an error from it keeps the frame off the wire.
  errors::Result<std::string> Call(const sync::Context& ctx, std::string_view method,
                                   const canonical::Value& params,
                                   const std::function<Status()>& dispatch_hook = nullptr);
  // Call, with the hook given the request's id.
  errors::Result<std::string> CallDispatched(
      const sync::Context& ctx, std::string_view method, const canonical::Value& params,
      const std::function<Status(int64_t request_id)>& dispatch_hook);
  // A request that never waits behind another write: it fails with kErrWriteBusy when the write
  // lock is held at the moment of the call (its id, taken first from the same counter as Call, is
  // then used up), and with ctx's error when ctx has ended. It waits for its reply while ctx lasts
  // (no request time-out of its own); the end of the connection gives kErrUnavailable, a failed
  // write its error, an error reply the ProviderError.
  errors::Result<std::string> CallPassive(const sync::Context& ctx, std::string_view method,
                                          const canonical::Value& params,
                                          const std::function<Status()>& dispatch_hook = nullptr);
  // Whether the agent still reads and answers: one request of "rpc.ping", a method name JSON-RPC
  // keeps for itself, so that no agent implements it and every live one answers it (with a
  // method-not-found error), waited for at most the request time-out. A reply of either kind is
  // an answer; an error reply is not logged and leaves the connection as it is. The end of the
  // connection meanwhile, or no reply in time, is false; ctx's own end is its error.
  errors::Result<bool> Answers(const sync::Context& ctx);
  // A reply and the model-controls revision the connection had observed when it arrived.
  struct ObservedReply {
    std::string raw;
    uint64_t controls_revision = 0;
  };
  // Call, with the controls revision read once the reply is in.
  errors::Result<ObservedReply> CallObserved(const sync::Context& ctx, std::string_view method,
                                             const canonical::Value& params);
  // The model-controls revision: raised by every change of a session's controls that the proof
  // could not show harmless, so a reply observed at an older revision may describe controls that
  // changed since.
  uint64_t ModelControlsRevision() const { return model_proof_.Revision(); }
  // The proof that the model controls the sessions showed still hold.
  ModelControlProof& ModelProof() { return model_proof_; }
  const ModelControlProof& ModelProof() const { return model_proof_; }
  // Stores each row under its id in the connection's configuration map.
  void SetConfig(const std::vector<ConfigOption>& rows);
  // The configuration rows the connection's sessions acknowledged last, by id.
  std::map<std::string, ConfigOption> ConfigMap() const;
  // Forgets what the connection projected publicly of a session.
  void ClearProjection(const std::string& session_id) { projector_->Clear(session_id); }
  // The public task projector of the connection's sessions.
  PublicTaskProjector& Projector() { return *projector_; }
  const PublicTaskProjector& Projector() const { return *projector_; }
  // A notification written under ctx (and the request time-out).
  Status Notify(const sync::Context& ctx, std::string_view method, const canonical::Value& params);
  // One encoded frame written under the write lock with no time limit (answers to the agent).
  Status Write(std::string_view json);
  // One encoded frame written under the write lock while ctx lasts. A write that ctx cuts off
  // fails the connection, closes the agent's input and closes the connection.
  Status WriteContextDispatch(const sync::Context& ctx, std::string_view json,
                              const std::function<Status()>& hook);

  // Writes answers to agent requests one after another in a task of its own, waiting at most
  // kInteractionWriteTimeout: the end of the connection meanwhile gives
  // kErrInteractionNotPending; a write still pending then fails the connection with "interaction
  // response write timed out", closes it and gives kErrInteractionNotPending as well.
  Status WriteInteractionResponses(std::vector<std::string> frames);

  // Ends the connection for good: every waiting request fails, the process group is killed,
  // standard input closed, and the exit awaited at most the stop time-out. A waiter task of its
  // own (started once) finishes the start-up standard-error capture, waits for the process and
  // reports its end to the logs, also when no close waits for it any more. Safe to call
  // concurrently and again: a kill that failed is retried by the next call, a wait that timed
  // out or failed is waited for again on the same waiter.
  Status Close();
  // Fails the connection once with cause; later calls keep the first cause.
  void FailPending(const Err& cause);
  // The params of a permission request to read: an untitled MCP tool approval of a Codex addendum
  // route gets the title of the pending tool call it approves; anything else comes back unchanged.
  std::string CorrelatedMCPPermission(std::string_view method, std::string_view raw_params) const;

  // Pre-bind windows: while one is open, command announcements and configuration changes of
  // sessions that are not bound yet are buffered (at most 16 sessions); the buffers empty when
  // the last window ends.
  void BeginPrebindWindow() { commands_.BeginPrebindWindow(); }
  void EndPrebindWindow() { commands_.EndPrebindWindow(); }
  // Moves what was buffered for a session that is now bound into its catalog; true when a
  // configuration change was announced for it meanwhile.
  bool BindPreboundCommands(const std::string& session_id) { return commands_.Bind(session_id); }
  // The slash commands the session announced last; nullopt when it announced none.
  std::optional<std::vector<SlashCommand>> AvailableCommands(const std::string& session_id) const {
    return commands_.ForSession(session_id);
  }
  // Sessions whose load or resume is in flight: their updates are not delivered (only command
  // announcements are buffered).
  void BeginLoading(const std::string& session_id);
  void EndLoading(const std::string& session_id);

  // A copy of the capability whose provider account state is "account_configured" or
  // "sign_in_required" as the agent's last auth status notification said, while the connection
  // is alive and the agent supports it; "unknown" otherwise.
  acp::Capability AccountCapability() const;

  // Neither closing nor failed.
  bool Usable() const;
  // The close has stopped the process for good.
  bool Stopped() const { return stopped_.load(); }
  // The agent ended, or its output did, before any close asked for it.
  bool Ended() const { return ended_.load(); }
  // The agent process is gone (a zombie counts), whether or not the connection has noticed yet:
  // its end reaches Ended only once its output is read out, which a loaded machine may delay.
  bool ProcessGone() const;
  // Whether agent sessions on this connection use the daemon session's MCP server (see
  // SessionMCPUses).
  bool SessionMCPInUse(std::string_view session) const { return session_mcp_.InUse(session); }
  // The daemon session's runtime went: the agent sessions it was supplied to are left.
  void RetireSessionMCP(std::string_view session) { session_mcp_.Retire(session); }
  // A server of the daemon session on this connection ended. While the connection is usable
  // (neither closing nor failed) and the session is in use on it, the session lost its tools while
  // its agent lives: the connection ends as it does when a process of the agent's tree dies (the
  // requests waiting fail, the group is killed, Ended() holds), and true comes back.
  bool EndOnSessionMCPExit(std::string_view session);
  // Marks the connection as closing: from now on no request is sent (the close follows).
  void MarkClosing() { closing_.store(true); }
  // The host of the route the connection was started for, set once by its owner before it is
  // shared.
  void SetHost(std::string host) { host_ = std::move(host); }
  const std::string& Host() const { return host_; }
  const LaunchSpec& Spec() const { return spec_; }
  // Whether the request of this id still waits for its reply.
  bool RequestPending(int64_t id) const { return pending_.Contains(id); }
  pid_t PID() const;

 private:
  Connection() = default;
  void ReadLoop();
  void EndLoop(const Err& cause);
  void AnswerAgentRequest(std::string_view raw_id, std::string_view method);
  void HandleSessionUpdate(std::string_view raw_params);
  void HandleNotification(std::string_view method, std::string_view raw_params);
  void HandleAccountStatus(std::string_view raw_params);
  Status WriteUnderContext(const sync::Context& ctx, std::string_view json,
                           const std::function<Status()>& hook);  // under the held write lock
  Status EndStalledWrite(const sync::Context& ctx);
  bool Loading(const std::string& session_id) const;
  void CaptureStartupStderr();
  void FinishStartupStderr();
  void ReportExit(const std::optional<Err>& wait_err);
  void AwaitExit();
  sync::Context WithConnectionDebug(const sync::Context& ctx) const;
  // A request; controls_revision (when given) gets the model-controls revision its reply was
  // observed at.
  errors::Result<std::string> CallTimed(const sync::Context& ctx, std::string_view method,
                                        const canonical::Value& params,
                                        const std::function<Status(int64_t)>& dispatch_hook,
                                        uint64_t* controls_revision = nullptr);
  errors::Result<std::string> CallSpanned(const sync::Context& ctx, std::string_view method,
                                          const canonical::Value& params,
                                          const std::function<Status(int64_t)>& dispatch_hook,
                                          uint64_t* controls_revision);
  // Forgets a request whose requester gave up.
  void RemovePending(int64_t id);
  bool TimingOn() const { return options_.timing != nullptr && options_.timing->On(); }
  // The params with the native skill timing marker in their _meta when this request asks for the
  // timing (the debug log on, the reviewed Codex transport, a timed method, object params without
  // a marker of their own); none otherwise.
  std::optional<canonical::Value> NativeSkillTimingParams(std::string_view method,
                                                          const canonical::Value& params) const;
  // The timing a marked request's reply carries, written to the debug log for the caller's turn.
  void DebugNativeSkillTiming(const sync::Context& ctx, std::string_view method,
                              std::string_view raw_result) const;

  LaunchSpec spec_;
  ConnectionOptions options_;
  std::unique_ptr<ownedprocess::Process> process_;
  std::unique_ptr<jsonrpc::FrameReader> reader_;
  std::unique_ptr<jsonrpc::FrameWriter> writer_;
  jsonrpc::PendingTable pending_;
  jsonrpc::WriteLock write_mu_;
  platform::process::Stream::WriteProgress write_progress_;  // of the last write, under write_mu_
  std::atomic<bool> write_waiting_{false};                   // while the holder waits for room
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> exited_{false};  // the process was waited for
  SessionMCPUses session_mcp_;
  std::atomic<bool> initialized_{false};
  Capability cap_;
  std::mutex close_mu_;
  std::atomic<bool> stopped_{false};
  bool terminated_ = false;
  CommandCatalog commands_;
  std::unique_ptr<PublicTaskProjector> projector_;  // set at the start
  mutable std::mutex loading_mu_;
  std::map<std::string, int> loading_;
  ModelControlProof model_proof_;
  mutable std::mutex config_mu_;
  std::map<std::string, ConfigOption> config_;
  // Stage timing: the correlation and host of the context the connection started under, its
  // trace id; the start-up standard error capture.
  std::string debug_correlation_, debug_host_, trace_id_;
  std::string host_;
  // The last auth status: 0 unknown, 1 account configured, 2 sign-in required.
  std::atomic<uint32_t> account_state_{0};
  std::thread stderr_capture_;
  bool stderr_capture_started_ = false;
  std::promise<void> capture_ended_;
  std::shared_future<void> capture_done_;
  std::string startup_stderr_;  // read only after the capture ended
  // The waiter task, started with the process; wait_err_ is what its Wait reported, set before
  // wait_done_ becomes ready.
  std::thread waiter_;
  std::promise<void> wait_ended_;
  std::shared_future<void> wait_done_;
  std::optional<Err> wait_err_;
  std::mutex writers_mu_;
  std::condition_variable writers_cv_;
  int writers_ = 0;  // response writer tasks still running
  // The read loop; read_done_ becomes ready once it returned, every frame before the end of the
  // agent's output handled.
  std::thread read_loop_;
  std::promise<void> read_ended_;
  std::shared_future<void> read_done_;
};

}  // namespace darovidiz::acp
