// A running turn after its dispatch: what its agent was last heard from and the quiet watch over
// it, its cancel, the turns a retirement cancels, and the bookkeeping of a turn's start and end.
#include <re2/re2.h>
#include <algorithm>
#include "acp/artifacts/adapters.h"
#include "acp/config/patterns.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/computer_use_intents.h"
#include "acp/route/readonly_context.h"
#include "acp/route/session_title.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/codex_mcp_preflight.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {

// Matches an update to its turn by session key and connection, so a late update from another
// connection cannot renew this turn. It takes mu_, a plain std::mutex, so callers must not hold
// it.
void Supervisor::HeardFrom(const Connection* conn, const std::string& session_key,
                           const canonical::Value& update) {
  std::lock_guard lock(mu_);
  auto it = turn_sinks_.find(session_key);
  if (it == turn_sinks_.end() || it->second->conn.get() != conn) return;
  ActiveTurn& turn = *it->second;
  // Counted before the update's shape is looked at: even one that is no object or names no tool
  // restarts the quiet bound.
  turn.Heard();
  if (!update.IsObject()) return;
  const canonical::ObjectView o = update.AsObject();
  const canonical::Value* kind = o.Find("sessionUpdate");
  const canonical::Value* id = o.Find("toolCallId");
  if (kind == nullptr || !kind->IsString() || id == nullptr || !id->IsString()) return;
  if (kind->AsString() != "tool_call" && kind->AsString() != "tool_call_update") return;
  const canonical::Value* status = o.Find("status");
  const std::string_view s = status != nullptr && status->IsString() ? status->AsString() : "";
  // For example, a tool_call in_progress for call-1 inserts it and a tool_call_update completed
  // erases it. A tool_call without a status counts as running; a tool_call_update without one
  // changes nothing.
  if (s == "completed" || s == "failed") {
    turn.running_tools.erase(std::string(id->AsString()));
  } else if (kind->AsString() == "tool_call" || s == "pending" || s == "in_progress") {
    // Bounded like the turn's questions: a runtime cannot grow the set without end.
    if (turn.running_tools.size() < 256) turn.running_tools.insert(std::string(id->AsString()));
  }
}

// Sleeps until the last sign of life plus the bound, then looks again. With a bound of 2 s and
// updates at 0 s and 1.5 s, it wakes at 2 s, finds the due time moved to 3.5 s and sleeps on.
void Supervisor::WatchQuiet(ActiveTurn& turn) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(turn.grace_mu);
  while (!turn.exchange_ended) {
    const Clock::time_point due =
        Clock::time_point(Clock::duration(turn.last_heard.load())) + turn.quiet_bound;
    if (Clock::now() < due) {
      turn.grace_cv.wait_until(lock, due);
      continue;
    }
    // Given up here so that grace_mu is not held while mu_ is taken or Cancel runs.
    lock.unlock();
    // An owner's cancel has its own grace; a question waiting on the owner, or a tool call at
    // work, is no stall.
    if (turn.cancel_was_requested.load()) return;
    bool waiting = false;
    {
      // HeardFrom changes running_tools under mu_, so it is read under it too.
      std::lock_guard state(mu_);
      waiting = !turn.interactions.empty() || !turn.running_tools.empty();
    }
    if (waiting) {
      // Waiting counts as activity, so the turn gets a whole new bound instead of being polled.
      turn.Heard();
      lock.lock();
      continue;
    }
    // Set before the prompt is ended, so that whatever wakes up because of that already finds the
    // reason.
    turn.quiet_expired.store(true);
    if (turn.supports_cancel) {
      static_cast<void>(Cancel(sync::Background(), turn.key));
    } else if (turn.end_exchange) {
      turn.end_exchange();
    }
    return;
  }
}

// "Delivered" means the notification was written, not that the agent has stopped. Repeated cancels
// of a running turn each write their own.
errors::Result<TurnCancel> Supervisor::Cancel(const sync::Context& caller,
                                              const std::string& turn_key) {
  sync::Context ctx = caller;
  sync::CancelFunc release = [] {};
  // A caller without a deadline gets two seconds, so that the write cannot wait on the agent
  // without end.
  if (!ctx.Deadline()) {
    auto [bounded, cancel] = sync::WithTimeout(ctx, std::chrono::seconds(2));
    ctx = bounded;
    release = cancel;
  }
  struct Release {
    sync::CancelFunc f;
    ~Release() { f(); }
  } released{release};
  // The shared pointer keeps the turn alive should EndTurn drop it from turns_ once the lock is
  // released.
  std::shared_ptr<ActiveTurn> turn;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(turn_key);
    if (it != turns_.end()) turn = it->second;
  }
  if (turn == nullptr) return TurnCancel{turn_key, std::string(kCancelNotRunning)};
  Timing::SpanEnd span =
      timing_.Span(timing_.DebugTurnContext(ctx, turn->conn->Host(), turn_key), "cancel_delivery");
  // Cleared even where the route has no cancel and the agent is told nothing.
  ClearInteractions(*turn);
  ClearTerminals(*turn);
  if (!turn->supports_cancel) {
    span(std::nullopt);
    return TurnCancel{turn_key, std::string(kCancelUnsupported)};
  }
  // Raised before the write, since the agent may react before the write returns.
  turn->canceled.store(true);
  turn->cancel_sent.store(true);
  errors::Result<std::string> frame = jsonrpc::NotificationText(
      "session/cancel", canonical::Object{{"sessionId", turn->session_id}});
  Status written = frame ? turn->conn->WriteContextDispatch(ctx, *frame, nullptr)
                         : Status(std::unexpected(frame.error()));
  span(written ? std::nullopt : std::optional<Err>(written.error()));
  if (!written) return std::unexpected(written.error());
  // Reached only after a successful write; a failed one returns its error above.
  turn->RequestCancel();
  return TurnCancel{turn_key, std::string(kCancelDelivered)};
}

// Walks turns_ without locking, so the caller must hold mu_. The returned pointers keep the turns
// alive for work after its release.
std::vector<std::shared_ptr<Supervisor::ActiveTurn>> Supervisor::MarkTurnsCanceledLocked(
    const SessionState& state) {
  std::vector<std::shared_ptr<ActiveTurn>> out;
  for (const auto& [key, turn] : turns_) {
    if (turn->conn == state.conn && turn->session_id == state.session.id) {
      turn->canceled.store(true);
      // Marked as sent although nothing is written: a retirement does not tell the agent.
      turn->cancel_sent.store(true);
      out.push_back(turn);
    }
  }
  return out;
}

void Supervisor::CancelRetiredTurn(ActiveTurn& turn) {
  ClearTerminals(turn);
  ClearInteractions(turn);
  turn.RequestCancel();
}

Status Supervisor::RequireComputerSuppliedReceipt(const SessionState& state,
                                                  const std::vector<MCPServerStdio>& servers,
                                                  const Route& route) {
  // Deferred so that one scope can hold the lock through the digest comparison for one provider
  // and leave it untaken for the others.
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (state.route.provider == "grok") lock.lock();
  if (state.computer_supplied_uncertain.load()) return errors::Fail(kErrComputerSuppliedUncertain);
  std::string digest = DZ_TRY(ComputerSuppliedDigest(servers, route));
  if (digest != state.session.computer_supplied_digest) {
    return errors::Fail(kErrComputerSuppliedUnavailable);
  }
  return {};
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
    // emplace does not overwrite, so a key in use fails here and the turn that holds it stays
    // untouched.
    if (!turns_.emplace(turn_key, turn).second) return errors::Fail(kErrTurnRunning);
  }
  return {};
}

// An unknown key is ignored, so ending a turn twice does no harm.
void Supervisor::EndTurn(const std::string& turn_key) {
  std::shared_ptr<ActiveTurn> turn;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(turn_key);
    if (it == turns_.end()) return;
    turn = it->second;
  }
  // Also set on a normal end, for those still holding the turn's pointer.
  turn->canceled.store(true);
  ClearInteractions(*turn);
  std::lock_guard lock(mu_);
  // Looked up again because mu_ was released in between: the key may by now belong to a newer
  // turn, which must stay.
  if (auto it = turns_.find(turn_key); it != turns_.end() && it->second == turn) turns_.erase(it);
}

}  // namespace darovidiz::acp
