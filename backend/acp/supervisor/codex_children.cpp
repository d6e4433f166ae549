// The native Codex children of a live session: the requested selection of each spawn call and
// the lifecycle of each child, observed from the agent's own updates while the session is the
// current one on its route, and the live snapshot of a retained parent.
#include <algorithm>

#include "acp/projection/projector.h"
#include "acp/supervisor/active_turn.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// Applied twice and separately: to sessions holding spawn selections and to sessions holding
// observed children.
constexpr size_t kMaxObservedSessions = 256;
// Bounds the receivers of one spawn call; with 129 the whole update is ignored.
constexpr size_t kMaxSpawnReceivers = 128;

// Gives null for a null parent, a non-object or a missing key, so lookups can be chained without a
// check at each level.
const Value* Member(const Value* v, std::string_view key) {
  return v != nullptr && v->IsObject() ? v->AsObject().Find(key) : nullptr;
}
bool StringIs(const Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}
bool CorrelationText(const Value* v) {
  return v != nullptr && v->IsString() && !v->AsString().empty() && v->AsString().size() <= 512 &&
         v->AsString().find('\0') == std::string_view::npos;
}
// 59 is the 11-character prefix plus 48 hex digits. The length is tested first, which keeps
// substr(11) in range.
bool TaskID(std::string_view id) {
  return id.size() == 59 && id.starts_with("codex_task_") &&
         platform::text::IsLowerHex(id.substr(11), 48);
}

}  // namespace

// Call with mu_ held. A session is current only while its connection is usable and still the one
// registered for its route, its scope has not moved to another generation, and its identity has
// the given digest.
bool Supervisor::CodexObserverCurrentLocked(const std::shared_ptr<SessionState>& state,
                                            std::string_view scope, std::string_view route_digest) {
  if (state == nullptr || state->conn == nullptr || !state->conn->Usable() || closed_) return false;
  // Without the empty test, a session bound to no scope would match an empty argument.
  if (scope.empty() || scope != state->runtime_scope) return false;
  auto g = runtime_generations_.find(std::string(scope));
  // A scope with no entry counts as generation 0, so a session bound at 0 stays current until the
  // scope's generation moves.
  if ((g == runtime_generations_.end() ? 0 : g->second) != state->runtime_generation) return false;
  auto c = connections_.find(RouteKey(state->route));
  if (c == connections_.end() || c->second != state->conn) return false;
  if (!state->route.identity || state->conn->Projector().Policy() != kCodexSubagentPolicy) {
    return false;
  }
  errors::Result<std::string> digest = state->route.identity->Digest();
  return digest && *digest == route_digest;
}

// Call with mu_ held. The session's own scope and digest are passed on, so those comparisons hold
// by themselves; the call is made for the remaining tests, such as generation, registered
// connection and policy.
std::shared_ptr<SessionState> Supervisor::CodexObservedSessionLocked(
    const Connection* conn, const std::string& session_id) {
  auto it = sessions_.find(SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id));
  if (it == sessions_.end() || it->second->conn.get() != conn || !it->second->route.identity) {
    return nullptr;
  }
  errors::Result<std::string> digest = it->second->route.identity->Digest();
  if (!digest || !CodexObserverCurrentLocked(it->second, it->second->runtime_scope, *digest)) {
    return nullptr;
  }
  return it->second;
}

// Remembers the model and effort a completed spawn call asked for, under each receiving thread.
// The update must tell the same story in _meta and in rawInput; any mismatch drops it silently.
// The shape is checked before the lock is taken.
void Supervisor::ObserveCodexSpawnSelection(const Connection* conn, const std::string& session_id,
                                            const Value& update) {
  if (conn == nullptr || conn->Projector().Policy() != kCodexSubagentPolicy) return;
  if (!StringIs(Member(&update, "sessionUpdate"), "tool_call_update") ||
      !StringIs(Member(&update, "status"), "completed") ||
      !CorrelationText(Member(&update, "toolCallId")) ||
      !StringIs(Member(&update, "title"), "spawnAgent")) {
    return;
  }
  // Exact member counts are required: a second member beside "codex" makes the update unusable,
  // even if the rest is right.
  const Value* meta = Member(&update, "_meta");
  const Value* codex = meta != nullptr && meta->IsObject() && meta->AsObject().size() == 1
                           ? meta->AsObject().Find("codex")
                           : nullptr;
  const Value* collab = codex != nullptr && codex->IsObject() && codex->AsObject().size() == 1
                            ? codex->AsObject().Find("collaboration")
                            : nullptr;
  if (collab == nullptr || !collab->IsObject() || collab->AsObject().size() != 3 ||
      !StringIs(Member(collab, "tool"), "spawnAgent") ||
      !StringIs(Member(collab, "senderThreadId"), session_id)) {
    return;
  }
  const Value* raw = Member(&update, "rawInput");
  if (!StringIs(Member(raw, "senderThreadId"), session_id) ||
      !StringIs(Member(raw, "status"), "completed")) {
    return;
  }
  const Value* a = Member(collab, "receiverThreadIds");
  const Value* b = Member(raw, "receiverThreadIds");
  if (a == nullptr || b == nullptr || !a->IsArray() || !b->IsArray()) return;
  const canonical::ArrayView ra = a->AsArray(), rb = b->AsArray();
  if (ra.empty() || ra.size() > kMaxSpawnReceivers || ra.size() != rb.size()) return;
  // Both lists must agree element by element, order included.
  for (size_t i = 0; i < ra.size(); ++i) {
    if (!ra[i].IsString() || !rb[i].IsString() || ra[i].AsString() != rb[i].AsString()) return;
  }
  const CodexSpawnSelection selection = CodexRequestedSpawnSelection(*raw);
  // A call that requested neither leaves any earlier selection of its receivers in place.
  if (selection.model.empty() && selection.effort.empty()) return;
  std::lock_guard lock(mu_);
  std::shared_ptr<SessionState> state = CodexObservedSessionLocked(conn, session_id);
  if (state == nullptr) return;
  // The map is created on first use, after counting the other holders. A session refused here can
  // still have its children observed, just without the requested model and effort.
  if (!state->codex_spawn_selections) {
    size_t holding = 0;
    for (const auto& [key, s] : sessions_) holding += s->codex_spawn_selections ? 1 : 0;
    if (holding >= kMaxObservedSessions) return;
    state->codex_spawn_selections.emplace();
  }
  auto& selections = *state->codex_spawn_selections;
  for (const Value& r : ra) {
    const std::string thread(r.AsString());
    if (!CodexThreadID(thread) || thread == session_id) continue;
    // A full map still accepts a new selection for a thread it already holds.
    if (!selections.contains(thread) && selections.size() >= kMaxCodexChildren) continue;
    selections[thread] = selection;
    // The spawn may complete after the child was reported started, so an existing record is
    // updated here. In the opposite order, the child picks up the stored selection when it is
    // observed.
    if (!state->codex_subagents) continue;
    auto child = state->codex_subagents->find(
        CodexObservedTaskID(conn->Spec().profile_id, session_id, thread));
    if (child != state->codex_subagents->end() && child->second.thread == thread) {
      child->second.observation.requested_model = selection.model;
      child->second.observation.requested_effort = selection.effort;
    }
  }
}

// Folds one subagent update into the child's record, provided the projection turned that update
// into exactly one event with a task id.
void Supervisor::ObserveCodexSubagentAt(const Connection* conn, const std::string& session_id,
                                        const Value& update, const std::vector<PublicEvent>& events,
                                        ObservedTime now) {
  if (conn == nullptr || conn->Projector().Policy() != kCodexSubagentPolicy || events.size() != 1 ||
      !TaskID(events[0].task_id)) {
    return;
  }
  const PublicEvent& event = events[0];
  const Value* sub = Member(Member(Member(&update, "_meta"), "codex"), "subagent");
  if (sub == nullptr || !sub->IsObject()) return;
  const Value* thread_v = Member(sub, "threadId");
  if (!CorrelationText(thread_v) || thread_v->AsString() == session_id ||
      !CodexThreadID(thread_v->AsString())) {
    return;
  }
  const std::string thread(thread_v->AsString());
  const Value* activity_v = Member(sub, "activity");
  const std::string_view activity =
      activity_v != nullptr && activity_v->IsString() ? activity_v->AsString() : "";
  std::lock_guard lock(mu_);
  std::shared_ptr<SessionState> state = CodexObservedSessionLocked(conn, session_id);
  if (state == nullptr) return;
  // Work is done on a copy that is stored only at the end, so an early return leaves the existing
  // record untouched.
  CodexObservedChild child;
  bool known = false;
  if (state->codex_subagents) {
    auto it = state->codex_subagents->find(event.task_id);
    if (it != state->codex_subagents->end()) {
      child = it->second;
      known = true;
    }
  }
  if (!known) {
    // Only "started" creates a record. A first report of "interacted" or "interrupted" leaves
    // nothing behind.
    if (activity != "started") return;
    if (state->codex_subagents && state->codex_subagents->size() >= kMaxCodexChildren) {
      // The child cannot be listed, so the session is flagged and its snapshots fail from then on
      // instead of silently omitting it.
      state->native_observer_unavailable = true;
      return;
    }
    if (!state->codex_subagents) {
      size_t holding = 0;
      for (const auto& [key, s] : sessions_) holding += s->codex_subagents ? 1 : 0;
      if (holding >= kMaxObservedSessions) {
        state->native_observer_unavailable = true;
        return;
      }
      state->codex_subagents.emplace();
    }
    NativeSubagentObservation& o = child.observation;
    o.id = event.task_id;
    o.name = event.title;
    o.reported_lifecycle = "started";
    o.observed_at_ms = now.wall_ms;
    o.thread_available = true;
    o.clock.started = now.steady;
    child.thread = thread;
  }
  if (child.thread != thread) return;
  NativeSubagentObservation& o = child.observation;
  if (state->codex_spawn_selections) {
    if (auto sel = state->codex_spawn_selections->find(thread);
        sel != state->codex_spawn_selections->end()) {
      o.requested_model = sel->second.model;
      o.requested_effort = sel->second.effort;
    }
  }
  // Status follows each event, whatever the activity. A repeated "started" for a known child
  // changes neither its name nor its start time.
  o.status = event.status;
  if (activity == "completed") {
    o.reported_lifecycle = "finished";
    o.clock.Finish(now.steady);
  } else if (activity == "interacted") {
    // Work resumed after a finish no longer fits one start-to-finish interval. Started, completed,
    // interacted therefore ends as "started" with an invalid clock.
    if (o.reported_lifecycle == "finished") o.clock.invalid = true;
    o.reported_lifecycle = "started";
  }
  (*state->codex_subagents)[event.task_id] = std::move(child);
}

// Call with mu_ held. Finds the session by id among those current for the profile's scope and the
// digest; malformed arguments find nothing.
std::shared_ptr<SessionState> Supervisor::RetainedCodexParentLocked(std::string_view profile,
                                                                    std::string_view route_digest,
                                                                    std::string_view session_id) {
  if (profile.empty() || !platform::text::IsLowerHex(route_digest, 64) || session_id.empty()) {
    return nullptr;
  }
  std::string scope = "codex";
  // The NUL separator is appended on its own because a plain literal would end at it.
  scope.push_back('\0');
  scope.append(profile);
  for (const auto& [key, state] : sessions_) {
    if (state->session.id == session_id && CodexObserverCurrentLocked(state, scope, route_digest)) {
      return state;
    }
  }
  return nullptr;
}

// No current parent is not an error: the result is an empty snapshot with live false. A parent
// that ran out of capacity gives an error, never a partial list.
errors::Result<NativeSubagentSnapshot> Supervisor::CodexNativeSnapshot(
    std::string_view profile, std::string_view route_digest, std::string_view session_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<SessionState> parent =
      RetainedCodexParentLocked(profile, route_digest, session_id);
  if (parent == nullptr) return NativeSubagentSnapshot{};
  if (parent->native_observer_unavailable) return errors::Fail(kErrNativeObservationCapacity);
  NativeSubagentSnapshot out;
  out.live = true;
  // One instant serves every child, so the times of running children are comparable within a
  // snapshot.
  const auto now = std::chrono::steady_clock::now();
  if (parent->codex_subagents) {
    for (const auto& [id, child] : *parent->codex_subagents) {
      NativeSubagentObservation o = ObservedNativeTiming(true, now, child.observation);
      o.observation_live = true;
      out.tasks.push_back(std::move(o));
    }
  }
  std::sort(out.tasks.begin(), out.tasks.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Returns the scope's generation, 0 if it has none, and whether reads are possible at all. A
// caller keeps the number to notice later that the runtime was retired in between.
std::pair<uint64_t, bool> Supervisor::PublicReadEpoch(std::string_view scope) {
  std::lock_guard lock(mu_);
  auto g = runtime_generations_.find(std::string(scope));
  return {g == runtime_generations_.end() ? 0 : g->second, !closed_ && !scope.empty()};
}

}  // namespace darovidiz::acp
