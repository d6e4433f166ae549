// The routing of structured edit updates: a session/update marked with the edit origin of a
// subscribed turn reaches that turn's edit callback, reduced to the fixed shape, only while the
// turn's prompt request is pending on the very connection, session, route and runtime
// generation the turn was registered with.
#include "acp/projection/edit_update.h"
#include "acp/supervisor/active_turn.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// The request id finds the subscription; the other two must equal the ids already noted on its
// turn.
struct EditOrigin {
  std::string request_id, thread_id, turn_id;
};

// Accepts only the exact shape. The origin has five members and five are required below, so one
// unknown member refuses it, just as a missing one does.
std::optional<EditOrigin> OriginOf(const canonical::ObjectView& params) {
  const Value* meta = params.Find("_meta");
  if (meta == nullptr || !meta->IsObject() || meta->AsObject().size() != 1) return std::nullopt;
  const Value* origin = meta->AsObject().Find("vantorelEditOrigin");
  if (origin == nullptr || !origin->IsObject() || origin->AsObject().size() != 5) {
    return std::nullopt;
  }
  const canonical::ObjectView o = origin->AsObject();
  const Value* version = o.Find("schemaVersion");
  // Takes 1 and 1.0 alike. Int64 also reports whether the number fits, so an oversized integer
  // does not pass.
  const bool one =
      version != nullptr &&
      ((version->IsInt() && version->AsInt().Int64() == std::pair<int64_t, bool>{1, true}) ||
       (version->IsFloat() && version->AsFloat() == 1.0));
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value* v = o.Find(key);
    if (v == nullptr || !v->IsString()) return std::nullopt;
    return std::string(v->AsString());
  };
  const auto transport = text("transport"), request = text("requestId"),
             thread = text("nativeThreadId"), turn = text("nativeTurnId");
  // An absent transport compares unequal to the text and is refused too. The tests for presence
  // stand before the dereferences.
  if (!one || transport != "successful_structured_edit_v1" || !request || !thread || !turn ||
      !platform::text::IsLowerHex(*request, 64) || !MemoryOriginIdentifier(*thread) ||
      !MemoryOriginIdentifier(*turn)) {
    return std::nullopt;
  }
  return EditOrigin{*request, *thread, *turn};
}

}  // namespace

// An update that fails a check is dropped silently; the sender is told nothing.
void Supervisor::DispatchEditUpdate(const Connection* conn, const Value& params) {
  if (conn == nullptr || !conn->Initialized() || !conn->Usable() || !params.IsObject()) return;
  const canonical::ObjectView p = params.AsObject();
  const std::optional<EditOrigin> origin = OriginOf(p);
  if (!origin) return;
  const Value* sid = p.Find("sessionId");
  const Value* update = p.Find("update");
  if (sid == nullptr || !sid->IsString() || update == nullptr || !update->IsObject()) return;
  const std::string session_id(sid->AsString());
  std::optional<Value> delivered;
  std::function<void(const Value&)> callback;
  std::shared_ptr<ActiveTurn> turn;
  sync::Context context = sync::Background();
  {
    // Held over all checks and the reduction, so they see one consistent state. The callback is
    // copied out and runs after the release, so it cannot block others on this lock.
    std::lock_guard lock(mu_);
    auto it = edit_subscriptions_.find(origin->request_id);
    if (it == edit_subscriptions_.end()) return;
    EditSubscription& sub = it->second;
    if (sub.conn.get() != conn || sub.turn == nullptr || sub.state == nullptr ||
        sub.turn->conn.get() != conn || sub.state->conn.get() != conn ||
        sub.turn->session_id != session_id || sub.state->session.id != session_id) {
      return;
    }
    // Compares pointers, not ids: a turn or session that has been replaced under the same key is
    // no longer the registered one.
    auto registered_turn = turns_.find(sub.turn->key);
    const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id);
    auto registered_state = sessions_.find(key);
    if (registered_turn == turns_.end() || registered_turn->second != sub.turn ||
        registered_state == sessions_.end() || registered_state->second != sub.state) {
      return;
    }
    if (closed_ || sub.turn->canceled.load() || sub.turn->memory_origin_conflicted ||
        sub.turn->native_origin_thread != origin->thread_id ||
        sub.turn->native_origin_turn != origin->turn_id) {
      return;
    }
    if (!sub.context || sub.context->Done() || sub.request_rpc_id == 0) return;
    auto g = runtime_generations_.find(sub.state->runtime_scope);
    // An unknown scope counts as generation 0. With a subscription of generation 4 and a scope now
    // at 5, the update is dropped even if the session still says 4.
    const uint64_t current = g == runtime_generations_.end() ? 0 : g->second;
    if (sub.state->runtime_scope != sub.runtime_scope ||
        sub.state->runtime_generation != sub.generation || current != sub.generation) {
      return;
    }
    if (!SuccessfulStructuredEditsQualified(sub.state->route, memory_origin_artifacts_,
                                            structured_edit_artifacts_)) {
      return;
    }
    errors::Result<std::string> digest = sub.state->route.identity->Digest();
    if (!digest || *digest != sub.route_digest) return;
    if (!conn->RequestPending(sub.request_rpc_id)) return;
    // Comes last because it works with the subscription's own calls, which a refused update should
    // not reach.
    delivered = ReduceEditUpdate(*update, sub.calls);
    if (!delivered) return;
    callback = sub.callback;
    turn = sub.turn;
    context = *sub.context;
  }
  // A cancellation may arrive after the lock is released, so it is checked again. The turn's own
  // check is foreign code and runs outside the lock.
  if (!callback || turn->canceled.load() || context.Done() ||
      (turn->cancel_check && turn->cancel_check())) {
    return;
  }
  try {
    callback(*delivered);
  } catch (...) {
    // An escaping exception ends only this delivery.
  }
}

}  // namespace darovidiz::acp
