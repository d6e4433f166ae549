// The native subagents of a reviewed Grok Build connection: its vendor session notifications
// of subagent spawns, progress and finishes, kept per session for its whole life on the
// connection and given to the running turn as public task events.
#include <algorithm>

#include "acp/artifacts/grok_releases.h"
#include "acp/projection/codex_child_lineage.h"
#include "acp/projection/public_text.h"
#include "acp/supervisor/active_turn.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"
#include "platform/time/time.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// The first limit bounds the sessions that hold a registry at one time, the second the tasks in
// one registry. Going past either makes the session's snapshot fail, so that a cut list is not
// taken for a full one.
constexpr size_t kMaxGrokRegistries = 256;
constexpr size_t kMaxGrokSubagents = 128;
constexpr std::string_view kGrokSubagentName = "Grok subagent";

// Takes a null or non-object value and answers null, so lookups can be chained without a check
// between them. The result points into v and must not outlive it.
const Value* Member(const Value* v, std::string_view key) {
  return v != nullptr && v->IsObject() ? v->AsObject().Find(key) : nullptr;
}

// Derives the public task id by hashing, so the same subagent on the same route and parent gets
// the same id again and the agent's own ids stay out of it. The NUL bytes keep the parts apart:
// "ab" with "c" would otherwise hash like "a" with "bc". Of the 64 hex digits 48 are kept, which
// is 192 bits.
std::string GrokTaskID(std::string_view route_digest, std::string_view parent,
                       std::string_view key) {
  std::string data = "vantorel.grok.observation.v1";
  data.push_back('\0');
  data.append(route_digest);
  data.push_back('\0');
  data.append(parent);
  data.push_back('\0');
  data.append(key);
  return "grok_task_" + platform::crypto::SHA256Hex(data).substr(0, 48);
}

// One notification applied to the registry: at most one event.
std::vector<PublicEvent> Observe(SessionState::GrokRegistry& registry, std::string_view parent,
                                 std::string_view route_digest, const Value& update,
                                 ObservedTime now) {
  const Correlation child = BoundedCorrelation(Member(&update, "child_session_id") != nullptr
                                                   ? *Member(&update, "child_session_id")
                                                   : Value());
  const Correlation sub = BoundedCorrelation(
      Member(&update, "subagent_id") != nullptr ? *Member(&update, "subagent_id") : Value());
  // Both ids are required, and a session that names itself as its child is dropped.
  if (!child.ok || !sub.ok || child.text == parent) return {};
  std::string key = child.text;
  key.push_back('\0');
  key += sub.text;
  // An attempt is part of the key, so a second attempt of the same subagent is a task of its own.
  // Child "c1" and subagent "s1" with attempt "a2" differ from the same pair without one, and
  // later notifications must repeat the attempt to find their task. A null attempt counts as none.
  if (const Value* attempt = Member(&update, "attempt_id");
      attempt != nullptr && !attempt->IsNull()) {
    const Correlation a = BoundedCorrelation(*attempt);
    if (!a.ok) return {};
    key.push_back('\0');
    key += a.text;
  }
  const Value* kind_v = Member(&update, "sessionUpdate");
  const std::string_view kind = kind_v != nullptr && kind_v->IsString() ? kind_v->AsString() : "";
  // A finish is not held to this: it may leave the parent out and is matched by its key alone.
  if (kind == "subagent_spawned" || kind == "subagent_progress") {
    const Value* p = Member(&update, "parent_session_id");
    if (p == nullptr || !p->IsString() || p->AsString() != parent) return {};
  }
  auto it = registry.tasks.find(key);
  PublicEvent e;
  if (kind == "subagent_spawned") {
    // A repeated spawn changes nothing, even after the finish, so the start time and the finished
    // state stand.
    if (it != registry.tasks.end()) return {};
    if (registry.tasks.size() >= kMaxGrokSubagents) {
      // Nothing in Observe clears this again. Tasks already in the registry still get their
      // progress and finish events, but the session's snapshot fails from here on.
      registry.limited = true;
      return {};
    }
    NativeSubagentObservation o;
    o.id = GrokTaskID(route_digest, parent, key);
    o.name = std::string(kGrokSubagentName);
    o.status = "in_progress";
    o.reported_lifecycle = "started";
    o.clock.started = now.steady;
    it = registry.tasks.emplace(key, std::move(o)).first;
    e.type = "task_started";
    e.detail = "start";
  } else if (kind == "subagent_finished") {
    const Value* status = Member(&update, "status");
    // The reported status is checked but not kept: whichever of the three it is, the task gets
    // status "unknown" and lifecycle "finished". A finish without an earlier spawn is dropped.
    if (status == nullptr || !status->IsString() ||
        (status->AsString() != "completed" && status->AsString() != "failed" &&
         status->AsString() != "cancelled") ||
        it == registry.tasks.end()) {
      return {};
    }
    it->second.status = "unknown";
    it->second.reported_lifecycle = "finished";
    it->second.clock.Finish(now.steady);
    e.type = "task_progress";
    e.detail = "result_reported";
  } else if (kind == "subagent_progress") {
    // "unknown" is set by a finish alone, so this drops progress that arrives after it.
    if (it == registry.tasks.end() || it->second.status == "unknown") return {};
    e.type = "task_progress";
    e.detail = "activity_observed";
  } else {
    return {};
  }
  // Reached just by accepted notifications, with the iterator on a task in all three cases;
  // ignored ones leave the last observation time as it was.
  it->second.observed_at_ms = now.wall_ms;
  e.task_id = it->second.id;
  e.title = it->second.name;
  e.status = it->second.status;
  return {std::move(e)};
}

}  // namespace

bool ReviewedGrokNativeLaunch(const LaunchSpec& spec,
                              const std::vector<std::pair<std::string, std::string>>& releases) {
  // The profile id has to be built from the launch's own digest, so a profile made for one
  // executable cannot be used with another.
  if (spec.provider != "grok" || spec.executable_sha256.empty() ||
      spec.profile_id != "grok:native:" + spec.executable_sha256) {
    return false;
  }
  for (const auto& [digest, transport] : releases) {
    // Digest and transport must match within one pair. A reviewed digest with a different
    // transport does not end the search, as a later pair may hold the same digest.
    if (digest == spec.executable_sha256 && transport == spec.framework_prompt_transport)
      return true;
  }
  return false;
}

bool Supervisor::ReviewedGrokNativeLaunch(const LaunchSpec& spec) const {
  return acp::ReviewedGrokNativeLaunch(spec, grok_native_releases_);
}

bool Supervisor::ReviewedGrokNative(const Connection& conn) const {
  return ReviewedGrokNativeLaunch(conn.Spec());
}

// Tells whether a session still belongs to this live connection, so that reports for a replaced
// one are ignored. It reads the supervisor's maps and closed_, so the caller must hold mu_.
bool Supervisor::GrokObserverCurrentLocked(const std::shared_ptr<SessionState>& state,
                                           const Connection* conn, std::string_view scope) {
  if (state == nullptr || conn == nullptr || state->conn.get() != conn || !conn->Usable() ||
      !ReviewedGrokNative(*conn)) {
    return false;
  }
  if (scope.empty() || state->runtime_scope != scope) return false;
  auto g = runtime_generations_.find(scope);
  // A scope without an entry counts as generation 0, so a session of generation 0 stays current
  // until its scope gets another number.
  if ((g == runtime_generations_.end() ? 0 : g->second) != state->runtime_generation) return false;
  auto c = connections_.find(RouteKey(state->route));
  // The session's route must still lead to this very connection; an equal one that took its place
  // does not count.
  return c != connections_.end() && c->second.get() == conn && !closed_;
}

// Takes one raw vendor notification through three steps: parsing without the lock, updating the
// session's registry under mu_, and handing events to the running turn after the lock is released.
// Whatever does not fit is dropped silently, as there is no caller to report it to.
void Supervisor::GrokSubagentNotification(const Connection* conn, std::string_view raw) {
  if (conn == nullptr || !ReviewedGrokNative(*conn)) return;
  errors::Result<Value> parsed = canonical::DecodeLenient(raw);
  if (!parsed || !parsed->IsObject()) return;
  Value params = *parsed;
  if (const Value* m = Member(&params, "method"); m != nullptr && m->IsString()) {
    const Value* inner = Member(&params, "params");
    // With an envelope, "x/session_notification" is taken, while "_x/session_notification" is
    // dropped for its leading underscore.
    if (!m->AsString().ends_with("/session_notification") || m->AsString().starts_with('_') ||
        inner == nullptr || !inner->IsObject()) {
      return;
    }
    params = *inner;
  }
  const Value* sid = Member(&params, "sessionId");
  const Correlation session = BoundedCorrelation(sid != nullptr ? *sid : Value());
  const Value* update = Member(&params, "update");
  const Value* kind = Member(update, "sessionUpdate");
  if (!session.ok || kind == nullptr || !kind->IsString() ||
      (kind->AsString() != "subagent_spawned" && kind->AsString() != "subagent_progress" &&
       kind->AsString() != "subagent_finished")) {
    return;
  }
  // Both clocks are read once, before waiting for the lock, so a wait does not shift the times.
  // Wall time is for showing when a task was last observed, steady time for measuring durations.
  const ObservedTime now{platform::time::SystemClock().Now().UnixMillis(),
                         std::chrono::steady_clock::now()};
  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session.text);
  std::vector<PublicEvent> events;
  bool sink = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    const std::shared_ptr<SessionState>& state = it->second;
    // Passing the session's own scope makes the scope comparison trivially true; what counts here
    // is that the scope is not empty, and the generation and connection checks.
    if (!GrokObserverCurrentLocked(state, conn, state->runtime_scope) || !state->route.identity) {
      return;
    }
    errors::Result<std::string> digest = state->route.identity->Digest();
    if (!digest) return;
    // A registry is created by a spawn only. Its ids and parent are tested here as well as in
    // Observe, so that a malformed first notification does not take one of the 256 places.
    if (!state->grok_subagents) {
      const Value* parent = Member(update, "parent_session_id");
      const Value* child_v = Member(update, "child_session_id");
      const Value* sub_v = Member(update, "subagent_id");
      const Correlation child = BoundedCorrelation(child_v != nullptr ? *child_v : Value());
      const Correlation sub = BoundedCorrelation(sub_v != nullptr ? *sub_v : Value());
      if (kind->AsString() != "subagent_spawned" || parent == nullptr || !parent->IsString() ||
          parent->AsString() != session.text || !child.ok || !sub.ok ||
          child.text == session.text) {
        return;
      }
      size_t holding = 0;
      for (const auto& [k, s] : sessions_) holding += s->grok_subagents ? 1 : 0;
      if (holding >= kMaxGrokRegistries) {
        // Marks the session so that its snapshot reports a capacity error; without the mark it
        // would look like a session that has no subagents.
        state->native_observer_unavailable = true;
        return;
      }
      state->grok_subagents.emplace();
    }
    events = Observe(*state->grok_subagents, session.text, *digest, *update, now);
    // The registry is updated whether or not a turn is running. Without a sink the events are
    // dropped, and a later snapshot still shows the tasks.
    sink = turn_sinks_.contains(key);
  }
  if (sink) DispatchEvents(conn, key, events);
}

// Finds a session by its id and returns its subagents as they stand now. An unknown host, a
// malformed argument or a session that is no longer current gives an empty snapshot without live
// set; an error is kept for a reached capacity limit.
errors::Result<NativeSubagentSnapshot> Supervisor::NativeSubagentsForRetainedSession(
    std::string_view host, std::string_view scope, std::string_view route_digest,
    std::string_view session_id) {
  if (host == "codex") return CodexNativeSnapshot(scope, route_digest, session_id);
  if (host != "grok_build" || scope.empty() || !platform::text::IsLowerHex(route_digest, 64) ||
      session_id.empty()) {
    return NativeSubagentSnapshot{};
  }
  // Session scopes are compared in the form host, NUL, scope, here "grok_build" followed by the
  // caller's scope.
  std::string runtime_scope(host);
  runtime_scope.push_back('\0');
  runtime_scope.append(scope);
  std::lock_guard lock(mu_);
  std::shared_ptr<SessionState> found;
  // Session keys contain the profile id, which the caller does not give, so each reviewed digest
  // is tried in turn.
  for (const auto& [digest, transport] : grok_native_releases_) {
    auto it = sessions_.find(SessionKey("grok", "grok:native:" + digest, session_id));
    if (it == sessions_.end()) continue;
    const std::shared_ptr<SessionState>& state = it->second;
    if (!GrokObserverCurrentLocked(state, state->conn.get(), runtime_scope) ||
        !state->route.identity) {
      continue;
    }
    errors::Result<std::string> d = state->route.identity->Digest();
    // The same session id under another route identity is not a match, and the search goes on.
    if (d && *d == route_digest) {
      found = state;
      break;
    }
  }
  if (found == nullptr) return NativeSubagentSnapshot{};
  if (found->native_observer_unavailable ||
      (found->grok_subagents && found->grok_subagents->limited)) {
    return errors::Fail(kErrNativeObservationCapacity);
  }
  NativeSubagentSnapshot out;
  // Set even when there is no registry: a current session that has spawned nothing is live with no
  // tasks.
  out.live = true;
  const auto now = std::chrono::steady_clock::now();
  if (found->grok_subagents) {
    for (const auto& [key, o] : found->grok_subagents->tasks) {
      out.tasks.push_back(ObservedNativeTiming(true, now, o));
    }
  }
  // Gives a repeatable order. The ids are hashes, so it says nothing about which task started
  // first.
  std::sort(out.tasks.begin(), out.tasks.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace darovidiz::acp

namespace darovidiz::acp {

// Each condition that fails gives an empty contract, so a route without a valid identity or an
// agent that reported no version has none.
std::string GrokUsageContract(const Route& route, const Capability& cap,
                              std::span<const GrokRelease> releases) {
  if (route.provider != "grok" || !route.identity || !route.identity->Validate()) return "";
  const DurableRouteIdentity& id = *route.identity;
  if (id.host != "grok_build" || id.adapter_family != "grok-build-native-acp" ||
      !ProtocolVersionOne(cap.protocol_version) || cap.agent.version.empty() ||
      !GrokNegotiatedVersionMatches(route, cap)) {
    return "";
  }
  // A runtime version other than the agent's (one that is not three numbers) still qualifies
  // when the route's rules transport names the release the agent reported.
  if (id.provider_runtime_version != cap.agent.version &&
      GrokPromptUsageVersion(route, cap, releases).empty())
    return "";
  return std::string(kGrokPromptUsageContract);
}

std::string GrokPromptUsageVersion(const Route& route, const Capability& cap,
                                   std::span<const GrokRelease> releases) {
  const std::string& transport = route.launch.framework_prompt_transport;
  // This transport is shared between releases and cannot name one, so it is refused before the
  // table is searched.
  if (transport == kGrokSessionRulesTransport) return "";
  for (const GrokRelease& r : releases) {
    if (r.rules_transport != transport) continue;
    // The first row with the transport decides: if it names 1.0.46 and the agent reported 1.0.62,
    // the answer is empty and later rows are not tried.
    if (route.provider != "grok" || r.version != cap.agent.version) return "";
    return std::string(r.version);
  }
  return "";
}

// Passes on the usage of a finished turn. The contract is worked out under mu_, as it reads the
// session's route, while projecting and dispatching wait until the lock is released.
void Supervisor::GrokTurnUsage(const Connection* conn, const std::string& session_id,
                               const Value& update) {
  const Value* kind = Member(&update, "sessionUpdate");
  if (conn == nullptr || kind == nullptr || !kind->IsString() ||
      kind->AsString() != "turn_completed") {
    return;
  }
  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id);
  std::string contract;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    // Drops a completion that arrives from a connection the session no longer uses.
    if (it == sessions_.end() || it->second->conn.get() != conn) return;
    contract = GrokUsageContract(it->second->route, conn->Cap(), grok_releases_);
  }
  DispatchEvents(conn, key, conn->Projector().ProjectGrokTurnUsage(contract, update));
}

}  // namespace darovidiz::acp
