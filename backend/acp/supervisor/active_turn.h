// The supervisor's record of one registered prompt turn, shared by the turn's sources.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acp/supervisor/supervisor.h"
#include "platform/sync/channel.h"

namespace darovidiz::acp {

// One registered turn: in turns_ under its key from registration to the clean-up, and in
// turn_sinks_ under its session key while its prompt exchange runs.
struct Supervisor::ActiveTurn : std::enable_shared_from_this<Supervisor::ActiveTurn> {
  std::string key;
  std::string session_id;
  std::string session_key;
  std::shared_ptr<Connection> conn;
  bool supports_cancel = false;
  // A cancel was sent, or the turn has ended; never cleared.
  std::atomic<bool> canceled{false};
  std::atomic<bool> cancel_sent{false};  // a session/cancel went out for the turn
  std::atomic<bool> prompt_dispatched{false};
  std::function<void()> on_prompt_dispatch;
  std::function<bool()> cancel_check;
  // The memory origin: the request id the prompt carries (64 hex digits, empty for none) and,
  // under the supervisor lock, the native turn first reported for it.
  std::string memory_request_id;
  std::string edit_request_id;  // 64 hex digits; empty when the turn takes no structured edits
  // The owner's native connection selections the prompt carries, as checked against the
  // session's catalog.
  std::vector<NativeConnectionSelection> native_connections;
  std::function<void(const std::string&, const std::string&)> on_native_turn_started;
  std::function<void()> on_native_origin_conflict;
  bool memory_origin_conflicted = false;
  std::string native_origin_thread, native_origin_turn;
  // The owner's pending questions, under the supervisor lock: by interaction id (at most 8), the
  // request-id keys of every request queued in the turn (at most 128, never shrinking), and
  // whether they were cleared (nothing is queued or listed afterwards).
  std::map<std::string, PendingInteraction> interactions;
  std::set<std::string> interaction_ids;
  bool interactions_closed = false;
  // How long the turn waited for its owner; only with the debug log.
  std::optional<DebugWaitTiming> debug_wait;
  // The runtime scope and the generation the turn's events are gated on.
  std::string runtime_scope;
  uint64_t generation = 0;

  // The caller's event callback: called under sink_mu while the sink is open, so closing it waits
  // for a delivery in progress and nothing is delivered afterwards.
  std::function<void(const PublicEvent&)> on_event;
  std::mutex sink_mu;
  bool sink_closed = false;

  // First events, timed from the instant before the prompt task started (timing on only).
  Timing* timing = nullptr;
  sync::Context timing_ctx = sync::Background();
  SteadyTime prompt_started{};
  std::atomic<bool> first_event{false}, first_assistant{false};

  // The cancel-request signal, raised once by closing it. Once raised, the exchange gets the
  // supervisor's cancel grace to end; after that it is ended for it.
  std::once_flag cancel_once;
  sync::Channel<int> cancel_requested{0};
  std::atomic<bool> cancel_was_requested{false};
  std::atomic<bool> grace_expired{false};
  sync::CancelFunc end_exchange;  // empty for a turn without an exchange
  std::chrono::milliseconds grace{0};
  std::mutex grace_mu;
  std::condition_variable grace_cv;
  bool exchange_ended = false;  // under grace_mu

  // The quiet deadline of a prompt with no deadline of its own (zero: none): when the agent last
  // sent anything for the turn's session (steady-clock ticks), and whether the deadline ended it.
  std::chrono::milliseconds quiet_bound{0};
  std::atomic<int64_t> last_heard{0};
  std::atomic<bool> quiet_expired{false};
  std::set<std::string> running_tools;  // under the supervisor lock: tool calls not yet ended
  void Heard() { last_heard.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  void RequestCancel() {
    std::call_once(cancel_once, [this] {
      cancel_was_requested.store(true);
      cancel_requested.Close();
      if (!end_exchange) return;
      std::thread([self = shared_from_this()] {
        std::unique_lock lock(self->grace_mu);
        if (!self->grace_cv.wait_for(lock, self->grace, [&] { return self->exchange_ended; })) {
          self->grace_expired.store(true);
          lock.unlock();
          self->end_exchange();
        }
      }).detach();
    });
  }
  void EndExchange() {
    {
      std::lock_guard lock(grace_mu);
      exchange_ended = true;
    }
    grace_cv.notify_all();
  }

  void Deliver(const PublicEvent& e) {
    std::lock_guard lock(sink_mu);
    if (sink_closed || !on_event) return;
    if (timing != nullptr && prompt_dispatched.load() && !canceled.load()) {
      if (!first_event.exchange(true)) {
        timing->Stage(timing_ctx, "prompt_first_event", prompt_started, std::nullopt);
      }
      if (e.type == "assistant_text" && !e.text.empty() && !first_assistant.exchange(true)) {
        timing->Stage(timing_ctx, "prompt_first_assistant", prompt_started, std::nullopt);
      }
    }
    on_event(e);
  }
  void CloseSink() {
    std::lock_guard lock(sink_mu);
    sink_closed = true;
  }
};

}  // namespace darovidiz::acp
