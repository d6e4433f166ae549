// Prompt turns on the supervisor's sessions: the session is ensured (started, or a retained one
// reattached), the prompt sent, the session's public events handed to the turn's callback while
// it runs, and a cancelled turn given its grace before its prompt is abandoned.
#include <condition_variable>
#include <future>

#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

// One running turn, held in turns_ under its key and, while its prompt runs, in turn_sinks_
// under its session key.
struct Supervisor::ActiveTurn {
  std::string key;
  std::string session_id;
  std::shared_ptr<Connection> conn;  // null until the session exists
  bool supports_cancel = false;
  std::atomic<bool> canceled{false};
  std::atomic<bool> prompt_dispatched{false};

  // The public events of the turn's session: delivered while the sink is open; Close waits for a
  // delivery in progress, so the callback never runs after the turn ended.
  std::function<void(const PublicEvent&)> on_event;
  std::mutex sink_mu;
  bool sink_closed = false;

  // First events, timed from the instant before the prompt task started (timing on only).
  Timing* timing = nullptr;
  sync::Context timing_ctx = sync::Background();
  SteadyTime prompt_started{};
  std::atomic<bool> first_event{false}, first_assistant{false};

  // Cancellation: requested once, however often Cancel runs.
  std::once_flag cancel_once;
  std::mutex cancel_mu;
  std::condition_variable cancel_cv;
  bool cancel_requested = false;
  bool prompt_done = false;

  void RequestCancel() {
    std::call_once(cancel_once, [this] {
      {
        std::lock_guard lock(cancel_mu);
        cancel_requested = true;
      }
      cancel_cv.notify_all();
    });
  }

  void Deliver(const PublicEvent& e) {
    std::lock_guard lock(sink_mu);
    if (sink_closed) return;
    if (timing != nullptr && prompt_dispatched.load() && !canceled.load()) {
      if (!first_event.exchange(true)) {
        timing->Stage(timing_ctx, "prompt_first_event", prompt_started, std::nullopt);
      }
      if (e.type == "assistant_text" && !e.text.empty() && !first_assistant.exchange(true)) {
        timing->Stage(timing_ctx, "prompt_first_assistant", prompt_started, std::nullopt);
      }
    }
    if (on_event) on_event(e);
  }

  void CloseSink() {
    std::lock_guard lock(sink_mu);
    sink_closed = true;
  }
};

void Supervisor::DeliverEvent(const std::string& session_key, const PublicEvent& e) {
  std::shared_ptr<ActiveTurn> turn;
  {
    std::lock_guard lock(mu_);
    auto it = turn_sinks_.find(session_key);
    if (it == turn_sinks_.end()) return;
    turn = it->second;
  }
  turn->Deliver(e);
}

bool Supervisor::TurnRunsOnHost(std::string_view host) {
  for (const auto& [key, t] : turns_) {
    if (t->conn != nullptr && t->conn->Host() == host) return true;
  }
  return false;
}

errors::Result<std::shared_ptr<SessionState>> Supervisor::EnsureTurnSession(
    const sync::Context& ctx, const TurnRequest& request) {
  const CodexComputerRoutePolicy* policy =
      request.computer_route_policy ? &*request.computer_route_policy : nullptr;
  if (request.session_handle.empty()) {
    // A discovery session left open on a configuration-row route serves the first turn that has
    // exactly its identity, MCP servers, runtime scope and instructions.
    Route route = DZ_TRY(ResolveRoute(request.route));
    route = DZ_TRY(QwenLaunchWithFramework(request.offer, route));
    if (ModelConfigRoute(route)) {
      MCPPayload payload = DZ_TRY(MCPServerPayloadForRoute(request.servers, route));
      std::shared_ptr<SessionState> claimed =
          DZ_TRY(TakeDiscoverySession(request.runtime_scope, payload.digest, route, request.offer));
      if (claimed != nullptr) {
        DZ_TRY(ApplyConfig(ctx, *claimed, request.config));
        claimed->session.config_options = claimed->config_options;
        claimed->session.model_contexts_revision = claimed->model_controls_revision;
        return claimed;
      }
    }
  }
  errors::Result<Session> session =
      request.session_handle.empty()
          ? Start(ctx, request.route, request.offer, request.config, request.servers, policy)
          : Resume(ctx, request.route, request.offer, request.retained, request.session_handle,
                   request.config, request.servers, policy);
  if (!session) return std::unexpected(session.error());
  std::shared_ptr<SessionState> state = LiveSession(request.route, session->id);
  // The connection ended between the registration and now.
  if (state == nullptr) return errors::Fail(kErrRouteNotConnected);
  return state;
}

errors::Result<TurnResult> Supervisor::Submit(const sync::Context& ctx, TurnRequest request) {
  auto turn = std::make_shared<ActiveTurn>();
  turn->key = request.key;
  turn->on_event = std::move(request.on_event);
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(kErrSupervisorClosed);
    if (!turns_.emplace(request.key, turn).second) return errors::Fail(kErrTurnRunning);
  }
  // The generation the session is bound at is the one current before the session is obtained:
  // a retirement meanwhile makes the binding fail.
  const uint64_t generation = RuntimeGeneration(request.runtime_scope);
  std::string session_key;
  auto end_turn = [&] {
    turn->canceled.store(true);
    turn->CloseSink();
    interactions_.CancelTurn(turn->key);
    interactions_.Clear(turn->key);
    interactions_.EndTurn(turn->key);
    std::lock_guard lock(mu_);
    if (auto it = turns_.find(turn->key); it != turns_.end() && it->second == turn) {
      turns_.erase(it);
    }
    if (auto it = turn_sinks_.find(session_key); it != turn_sinks_.end() && it->second == turn) {
      turn_sinks_.erase(it);
    }
  };

  errors::Result<std::shared_ptr<SessionState>> ensured = EnsureTurnSession(ctx, request);
  if (!ensured) {
    end_turn();
    return errors::Fail(BeforePromptDispatchError(ensured.error()));
  }
  std::shared_ptr<SessionState> state = *ensured;
  std::optional<Session> session = state->session;
  if (Status bound = BindRuntimeScope(*state, request.runtime_scope, generation); !bound) {
    end_turn();
    return errors::Fail(
        BeforePromptDispatchError(*WithFailureStage(bound.error(), "runtime_scope")));
  }
  if (!request.selections.empty()) {
    Timing::SpanEnd span = timing_.Span(ctx, "config_selections");
    Status applied = ApplyConfigSelections(ctx, *state, request.selections);
    span(applied ? std::nullopt : std::optional<Err>(applied.error()));
    if (!applied) {
      end_turn();
      return errors::Fail(BeforePromptDispatchError(applied.error()));
    }
    session->config_options = state->config_options;
    session->models = state->session.models;
  }
  const std::shared_ptr<Connection> conn = state->conn;
  session_key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session->id);
  {
    std::lock_guard lock(mu_);
    turn->conn = conn;
    turn->session_id = session->id;
    turn->supports_cancel = state->route.launch.supports_cancel;
    turn_sinks_[session_key] = turn;
  }
  interactions_.RegisterTurn(turn->key, conn.get(), session->id);
  static_cast<void>(conn->TakeAssistantText(session->id));  // nothing of an earlier turn
  if (turn->canceled.load()) {
    end_turn();
    return errors::Fail(BeforePromptDispatchError(kErrTurnCanceled));
  }

  if (timing_.On()) {
    turn->timing = &timing_;
    turn->timing_ctx = timing_.DebugTurnContext(ctx, conn->Host(), turn->key);
  }
  const canonical::Value params(
      canonical::Object{{"sessionId", session->id}, {"prompt", request.prompt}});
  auto [prompt_ctx, cancel_prompt] = sync::WithCancel(ctx);
  turn->prompt_started = std::chrono::steady_clock::now();
  std::future<errors::Result<std::string>> reply =
      std::async(std::launch::async, [&, turn, prompt_ctx = prompt_ctx] {
        errors::Result<std::string> r =
            conn->Call(prompt_ctx, "session/prompt", params, [turn]() -> Status {
              turn->prompt_dispatched.store(true);
              return {};
            });
        {
          std::lock_guard lock(turn->cancel_mu);
          turn->prompt_done = true;
        }
        turn->cancel_cv.notify_all();
        return r;
      });
  {
    // A cancelled turn waits its grace for the agent to end the prompt, then gives it up.
    std::unique_lock lock(turn->cancel_mu);
    turn->cancel_cv.wait(lock, [&] { return turn->prompt_done || turn->cancel_requested; });
    if (!turn->prompt_done &&
        !turn->cancel_cv.wait_for(lock, options_.cancel_grace, [&] { return turn->prompt_done; })) {
      lock.unlock();
      cancel_prompt();
    }
  }
  errors::Result<std::string> raw = reply.get();
  cancel_prompt();
  TurnResult result;
  result.text = conn->TakeAssistantText(session->id);
  end_turn();
  if (!raw) return std::unexpected(raw.error());
  errors::Result<canonical::Value> v = canonical::DecodeLenient(*raw);
  if (v && v->IsObject()) {
    if (const canonical::Value* stop = v->AsObject().Find("stopReason");
        stop != nullptr && stop->IsString()) {
      result.stop_reason = stop->AsString();
    }
  }
  result.session = std::move(*session);
  return result;
}

void Supervisor::Cancel(const std::string& turn_key) {
  std::shared_ptr<ActiveTurn> turn;
  std::shared_ptr<Connection> conn;
  std::string session_id;
  bool supports_cancel = false;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(turn_key);
    if (it == turns_.end()) return;
    turn = it->second;
    turn->canceled.store(true);
    conn = turn->conn;
    session_id = turn->session_id;
    supports_cancel = turn->supports_cancel;
  }
  interactions_.CancelTurn(turn_key);
  interactions_.Clear(turn_key);
  if (supports_cancel && conn != nullptr && !session_id.empty()) {
    // A notification the agent may act on; the turn's grace bounds the wait for its effect.
    static_cast<void>(conn->Notify(sync::Background(), "session/cancel",
                                   canonical::Object{{"sessionId", session_id}}));
  }
  turn->RequestCancel();
}

std::vector<std::shared_ptr<Supervisor::ActiveTurn>> Supervisor::MarkTurnsCanceledLocked(
    const SessionState& state) {
  std::vector<std::shared_ptr<ActiveTurn>> out;
  for (const auto& [key, turn] : turns_) {
    if (turn->conn == state.conn && turn->session_id == state.session.id) {
      turn->canceled.store(true);
      out.push_back(turn);
    }
  }
  return out;
}

void Supervisor::CancelRetiredTurn(ActiveTurn& turn) {
  interactions_.CancelTurn(turn.key);
  interactions_.Clear(turn.key);
  turn.RequestCancel();
}

Status Supervisor::BeginTurn(const std::string& turn_key, const Route& route,
                             const std::string& session_id) {
  std::shared_ptr<Connection> conn = DZ_TRY(ConnectedConnection(route));
  auto turn = std::make_shared<ActiveTurn>();
  turn->key = turn_key;
  turn->session_id = session_id;
  turn->conn = conn;
  turn->supports_cancel = route.launch.supports_cancel;
  {
    std::lock_guard lock(mu_);
    if (!turns_.emplace(turn_key, turn).second) return errors::Fail(kErrTurnRunning);
  }
  interactions_.RegisterTurn(turn_key, conn.get(), session_id);
  return {};
}

void Supervisor::EndTurn(const std::string& turn_key) {
  interactions_.CancelTurn(turn_key);
  interactions_.Clear(turn_key);
  interactions_.EndTurn(turn_key);
  std::lock_guard lock(mu_);
  turns_.erase(turn_key);
}

}  // namespace darovidiz::acp
