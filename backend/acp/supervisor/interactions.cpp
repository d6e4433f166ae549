// The owner's pending questions of running turns, kept on the turns under the supervisor lock:
// queued by the read loop, listed with their permission actions, answered, withdrawn and cleared;
// and the debug summaries of how long a turn waited for its owner.
#include <algorithm>

#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/own_question.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// Truncates towards zero: 1,999 microseconds give 1.
int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The connections reach the supervisor through the gate, which answers for it once it is gone.
std::shared_ptr<InteractionHost> Supervisor::NewInteractionGate(std::shared_ptr<Gate> gate) {
  class Host : public InteractionHost {
   public:
    explicit Host(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    bool QueueInteraction(Connection& conn, std::string_view raw_id, std::string_view method,
                          std::string_view raw_params) override {
      // Held for the whole call, so sup cannot be cleared under the exclusive lock while a call is
      // using it. Being shared, it lets several connections in at once. With sup null, a question
      // is answered with false and a cancellation is dropped.
      std::shared_lock gated(gate_->mu);
      return gate_->sup != nullptr &&
             gate_->sup->QueueInteraction(conn, raw_id, method, raw_params);
    }
    void CancelInteractionRequest(Connection& conn, std::string_view raw_params) override {
      std::shared_lock gated(gate_->mu);
      if (gate_->sup != nullptr) gate_->sup->CancelInteractionRequest(conn, raw_params);
    }

   private:
    std::shared_ptr<Gate> gate_;
  };
  return std::make_shared<Host>(std::move(gate));
}

SteadyTime Supervisor::SteadyNow() const {
  return options_.steady_now ? options_.steady_now() : std::chrono::steady_clock::now();
}

// Overlapping waits of one kind are counted once, from the first begin to the last end.
// Permissions waiting from 0 to 5 s and from 3 to 8 s take active through 1, 2, 1, 0 and add 8 s
// to total, not 10. A kind other than "permission" runs on the input clock.
void Supervisor::DebugWaitTiming::Begin(std::string_view kind, SteadyTime now) {
  if (closed) return;
  DebugWaitClock& c = kind == "permission" ? permission : input;
  if (c.active == 0) c.started = now;
  ++c.active;
}

void Supervisor::DebugWaitTiming::End(std::string_view kind, SteadyTime now) {
  if (closed) return;
  DebugWaitClock& c = kind == "permission" ? permission : input;
  // An end without a begin is ignored, so active cannot drop below zero.
  if (c.active == 0) return;
  if (--c.active == 0) c.total += now - c.started;
}

bool Supervisor::InteractionsLiveLocked(const ActiveTurn& turn) const {
  auto it = turns_.find(turn.key);
  // Comparing the pointer rules out a turn whose key now belongs to another one. The caller holds
  // mu_.
  return it != turns_.end() && it->second.get() == &turn && !turn.interactions_closed &&
         !turn.canceled.load() && turn.conn != nullptr && turn.conn->Usable();
}

// True means the request was dealt with: queued for the owner, answered on the spot, or dropped as
// a repeat. False means it was not taken, and the turn is then unchanged.
bool Supervisor::QueueInteraction(Connection& conn, std::string_view raw_id,
                                  std::string_view method, std::string_view raw_params) {
  // From here on the correlated params are used in place of raw_params, for parsing as well as for
  // the permission's scope.
  const std::string params = conn.CorrelatedMCPPermission(method, raw_params);
  Result<ParsedInteraction> parsed = ParseInteraction(method, params);
  if (!parsed) return false;
  std::string allowed;  // the response to a permission the supervisor answers itself
  std::optional<OwnQuestionPermission> own;
  std::string session_key;
  {
    std::lock_guard lock(mu_);
    ActiveTurn* turn = nullptr;
    for (const auto& [key, t] : turns_) {
      // Both must match, since turns of different sessions can share a connection.
      if (t->conn.get() != &conn || t->session_id != parsed->session_id) continue;
      if (turn != nullptr) return false;  // more than one turn of the session
      turn = t.get();
    }
    if (turn == nullptr || !InteractionsLiveLocked(*turn)) return false;
    const std::string key = InteractionRequestKey(raw_id);
    for (const auto& [k, t] : turns_) {
      // Request ids belong to the connection, so the turns of its other sessions are searched too.
      // Answering or cancelling a question leaves its id in interaction_ids, so a late repeat is
      // also caught.
      if (t->conn.get() == &conn && t->interaction_ids.contains(key)) return true;  // dropped
    }
    // Counts the ids the turn has taken so far, answered ones included; the limit on interactions
    // further down counts just those still waiting.
    if (turn->interaction_ids.size() >= kMaxInteractionRequestIDs) return false;
    own = OwnQuestionPermissionLocked(*turn, method, params, *parsed);
    if (own) {
      Result<canonical::Value> result =
          InteractionResult("select", own->option_id, {}, parsed->interaction);
      if (!result) return false;
      Result<std::string> frame = InteractionResponseFrame(raw_id, *result);
      if (!frame) return false;
      // Recorded only once the frame exists, so a failure above leaves the id unused.
      turn->interaction_ids.insert(key);
      allowed = std::move(*frame);
      session_key = turn->session_key;
    } else {
      if (turn->interactions.size() >= kMaxPendingInteractions) return false;
      // 24 bytes become 48 hex digits, so an id has 60 characters with its prefix. The owner's
      // answer names the question by this id, not by the agent's request id.
      Result<std::string> bytes = platform::crypto::RandomBytes(24);
      if (!bytes || bytes->size() != 24) return false;
      PendingInteraction p{std::move(parsed->interaction), std::string(raw_id), std::nullopt};
      p.record.id = "interaction_" + platform::crypto::HexEncode(*bytes);
      turn->interaction_ids.insert(key);
      if (p.record.kind == "permission") {
        p.scope = PermissionActionScopeLocked(*turn, method, params);
      }
      // Copied because p is moved into the map before Begin needs the kind.
      const std::string kind = p.record.kind;
      DebugPermissionShapeLocked(*turn, p.scope, method, params);
      turn->interactions.emplace(p.record.id, std::move(p));
      if (turn->debug_wait) turn->debug_wait->Begin(kind, SteadyNow());
      return true;
    }
  }
  // The ask-user tool's permission, allowed once here; what the turn shows says why.
  static_cast<void>(conn.WriteInteractionResponses({std::move(allowed)}));
  // This and the write above run after mu_ is released, so a slow connection does not hold up
  // other turns. session_key was copied under the lock because the turn may have ended by now.
  DispatchEvents(
      &conn, session_key,
      conn.Projector().NoteTool(parsed->session_id, own->tool_call_id, kOwnQuestionLetThrough));
  return true;
}

std::optional<OwnQuestionPermission> Supervisor::OwnQuestionPermissionLocked(
    const ActiveTurn& turn, std::string_view method, std::string_view params,
    const ParsedInteraction& parsed) {
  auto it = sessions_.find(turn.session_key);
  // The session under this key may have been replaced since the turn began. Its question_servers
  // then say nothing about this turn, and the permission goes to the owner like any other.
  if (it == sessions_.end() || it->second->conn != turn.conn ||
      it->second->session.id != turn.session_id) {
    return std::nullopt;
  }
  return OwnQuestionPermissionOf(turn.conn->Spec().provider, it->second->question_servers, method,
                                 params, parsed);
}

void Supervisor::CancelInteractionRequest(Connection& conn, std::string_view raw_params) {
  const std::optional<std::string> key = CancelRequestKey(raw_params);
  // A cancellation without a usable id is ignored.
  if (!key) return;
  std::vector<std::string> responses;
  {
    std::lock_guard lock(mu_);
    for (const auto& [turn_key, t] : turns_) {
      if (t->conn.get() != &conn) continue;
      for (auto it = t->interactions.begin(); it != t->interactions.end();) {
        // Both ids are compared as keys, the same form that QueueInteraction uses to find repeats.
        if (InteractionRequestKey(it->second.rpc_id) != *key) {
          ++it;
          continue;
        }
        // Must come before the erase, which destroys the record that the kind is read from.
        if (t->debug_wait) t->debug_wait->End(it->second.record.kind, SteadyNow());
        Result<std::string> frame =
            InteractionResponseFrame(it->second.rpc_id, CancelResult(it->second.record));
        // If no frame can be built the question is still withdrawn, just without a response.
        if (frame) responses.push_back(std::move(*frame));
        it = t->interactions.erase(it);
      }
    }
  }
  // Written after the lock is released, in one call for whatever was withdrawn.
  if (!responses.empty()) static_cast<void>(conn.WriteInteractionResponses(std::move(responses)));
}

std::vector<Interaction> Supervisor::Interactions(const std::string& turn_key) {
  std::lock_guard lock(mu_);
  auto it = turns_.find(turn_key);
  // An unknown or finished turn looks the same to the caller as one with no questions.
  if (it == turns_.end() || !InteractionsLiveLocked(*it->second)) return {};
  ActiveTurn& turn = *it->second;
  // Every action is derived again, against the session as it stands now; one derivation serves
  // the whole listing, which holds mu_ throughout.
  std::optional<PermissionActionState> now;
  bool derived = false;
  std::vector<Interaction> out;
  out.reserve(turn.interactions.size());
  for (const auto& [id, p] : turn.interactions) {  // the map keeps the ids in byte order
    // A copy, so the freshly derived action goes to the caller and the stored record stays as it
    // was queued.
    Interaction record = p.record;
    if (p.scope) {
      // A flag of its own is needed because the derivation may itself give nullopt; testing now
      // alone would repeat it for each scoped question.
      if (!derived) {
        now = PermissionActionStateLocked(turn);
        derived = true;
      }
      record.action = PermissionActionAgainst(now, p.scope);
    }
    out.push_back(std::move(record));
  }
  return out;
}

Status Supervisor::RespondInteraction(const std::string& turn_key, const InteractionResponse& r) {
  std::shared_ptr<Connection> conn;
  std::string frame;
  {
    std::lock_guard lock(mu_);
    auto t = turns_.find(turn_key);
    if (t == turns_.end() || !InteractionsLiveLocked(*t->second)) {
      return errors::Fail(kErrInteractionNotPending);
    }
    ActiveTurn& turn = *t->second;
    auto it = turn.interactions.find(r.request_id);
    if (it == turn.interactions.end()) return errors::Fail(kErrInteractionNotPending);
    // An answer that does not fit the question returns from here, as does a failed frame below.
    // Nothing has been erased yet, so the owner can answer again.
    canonical::Value result =
        DZ_TRY(InteractionResult(r.action, r.option_id, r.content, it->second.record));
    std::string f = DZ_TRY(InteractionResponseFrame(it->second.rpc_id, result));
    frame = std::move(f);
    // Keeps the connection alive for the write after the lock is released, even if the turn ends
    // meanwhile.
    conn = turn.conn;
    if (turn.debug_wait) turn.debug_wait->End(it->second.record.kind, SteadyNow());
    // Erased before the write, so of two answers racing for one question the second finds it no
    // longer pending. A failed write is reported to the caller but does not bring the question
    // back.
    turn.interactions.erase(it);
  }
  return conn->WriteInteractionResponses({frame});
}

Status Supervisor::WithPendingInteraction(const std::string& turn_key,
                                          const std::function<Status()>& fn) {
  if (turn_key.empty() || !fn) return errors::Fail(kErrInteractionNotPending);
  std::lock_guard lock(mu_);
  auto it = turns_.find(turn_key);
  if (it == turns_.end() || !InteractionsLiveLocked(*it->second) ||
      it->second->interactions.empty()) {
    return errors::Fail(kErrInteractionNotPending);
  }
  // Runs with mu_ held, so another thread cannot answer, withdraw or clear the question until fn
  // returns. Anything else that needs mu_ waits as well, so fn should be short.
  return fn();
}

void Supervisor::ClearInteractions(ActiveTurn& turn) {
  std::vector<std::string> responses;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties the map. A question arriving later fails
    // InteractionsLiveLocked and cannot slip in behind the clearing.
    turn.interactions_closed = true;
    for (auto& [id, p] : turn.interactions) {
      if (turn.debug_wait) turn.debug_wait->End(p.record.kind, SteadyNow());
      // Each open question gets a cancel result, so the agent is not left waiting for an owner who
      // can no longer answer.
      Result<std::string> frame = InteractionResponseFrame(p.rpc_id, CancelResult(p.record));
      if (frame) responses.push_back(std::move(*frame));
    }
    turn.interactions.clear();
  }
  if (!responses.empty() && turn.conn != nullptr && turn.conn->Usable()) {
    static_cast<void>(turn.conn->WriteInteractionResponses(std::move(responses)));
  }
}

void Supervisor::DebugWaitCompleteLocked(ActiveTurn& turn) {
  if (!turn.debug_wait || turn.debug_wait->closed || options_.debug == nullptr) return;
  DebugWaitTiming& w = *turn.debug_wait;
  // With a wait still open the totals are incomplete. closed stays false, so a later call can
  // still produce the summary.
  if (w.permission.active > 0 || w.input.active > 0) return;
  // Freezes the clocks, since Begin and End do nothing from now on, and limits the turn to one
  // summary. It is set before the context is checked, so a turn without a correlation or start
  // time is closed without an event.
  w.closed = true;
  const std::optional<DebugContextValue> dc = DebugContextOf(w.ctx);
  if (!dc || dc->correlation.empty() || !dc->turn_started) return;
  DebugEvent e;
  e.event = "stage";
  e.stage = "interaction_wait_summary";
  e.correlation = dc->correlation;
  e.host = dc->host;
  e.outcome = "ok";
  e.duration_ms = 0;
  e.elapsed_ms = Millis(std::chrono::steady_clock::now() - *dc->turn_started);
  // Counters and durations only: nothing of what was asked or answered.
  e.counts = {{"wait_capture_complete", 1},
              {"approval_wait_ms", Millis(w.permission.total)},
              {"user_input_wait_ms", Millis(w.input.total)}};
  options_.debug->Emit(std::move(e));
}

}  // namespace darovidiz::acp
