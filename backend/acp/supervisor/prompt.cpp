// The session/prompt exchange of a registered turn: the session's projection is begun, the
// turn's sink opened, the prompt written only once the turn's bookkeeping has seen it leave, and
// the reply made a result (stop reason, a Claude runtime's negotiated session failure, the
// collected text).
#include <cmath>

#include "acp/connection/failure_stage.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// Takes null and gives null for anything but an object, so lookups can be nested without a check
// at each step: one missing level makes the whole chain null.
const Value* ObjectMember(const Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return nullptr;
  const Value* m = v->AsObject().Find(key);
  return m != nullptr && m->IsObject() ? m : nullptr;
}

// The bounds are inclusive and count bytes, not characters. Text holding a NUL or an escape byte
// is refused whole rather than stripped.
bool ReportText(const Value* v, size_t min, size_t max) {
  if (v == nullptr || !v->IsString()) return false;
  const std::string_view s = v->AsString();
  return s.size() >= min && s.size() <= max && s.find('\0') == std::string_view::npos &&
         s.find('\x1b') == std::string_view::npos;
}

// Accepts a whole number in either JSON form: with min 1, both 2 and 2.0 pass, while 0, 2.5 and a
// numeric string fail.
bool WholeNumber(const Value* v, double min) {
  if (v == nullptr) return false;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    return !ok || static_cast<double>(n) >= min;
  }
  if (!v->IsFloat()) return false;
  const double d = v->AsFloat();
  // The finite test is needed because infinity equals its own floor and would otherwise pass as
  // whole.
  return std::isfinite(d) && d == std::floor(d) && d >= min;
}

bool OneOf(const Value* v, std::initializer_list<std::string_view> words) {
  if (v == nullptr || !v->IsString()) return false;
  for (std::string_view w : words) {
    if (v->AsString() == w) return true;
  }
  return false;
}

}  // namespace

// Three outcomes: no report gives a default value with reported false, a valid one gives its
// category with reported true, and a broken one gives an error.
errors::Result<SessionFailure> ParseClaudeSessionFailure(const Value& reply) {
  const Value* desktop =
      ObjectMember(ObjectMember(ObjectMember(&reply, "_meta"), "vantorelVendor"), "desktop");
  // Presence decides, not value: the version is judged only once a sessionFailure member exists,
  // and a member that is not an object is malformed rather than absent.
  if (desktop == nullptr || !desktop->AsObject().Contains("sessionFailure")) {
    return SessionFailure{};
  }
  const Value* version = desktop->AsObject().Find("version");
  const Value* f = desktop->AsObject().Find("sessionFailure");
  auto malformed = [] { return errors::Fail(kErrMalformedSessionFailure); };
  const bool version_one =
      version != nullptr && ((version->IsInt() && version->AsInt() == canonical::Int::NewInt(1)) ||
                             (version->IsFloat() && version->AsFloat() == 1.0));
  if (!version_one || !f->IsObject()) return malformed();
  const canonical::ObjectView o = f->AsObject();
  // All five members are required. The category check also proves it a string, which the unguarded
  // read at the end relies on.
  if (!ReportText(o.Find("id"), 1, 256) || !WholeNumber(o.Find("revision"), 1) ||
      !OneOf(o.Find("category"),
             {"connection", "access", "limit", "request", "service", "unknown"}) ||
      !OneOf(o.Find("severity"), {"warning", "error"}) || !ReportText(o.Find("title"), 1, 4096)) {
    return malformed();
  }
  // Details may be left out or empty, but a present value of another type spoils the report.
  if (const Value* details = o.Find("details");
      details != nullptr && !ReportText(details, 0, 8192)) {
    return malformed();
  }
  // The list is required yet may be empty; nine entries are too many.
  const Value* actions = o.Find("actions");
  if (actions == nullptr || !actions->IsArray() || actions->AsArray().size() > 8) {
    return malformed();
  }
  bool login = false;
  for (const Value& a : actions->AsArray()) {
    // Every action is checked even after a login was found, so one unknown word refuses the whole
    // report.
    if (!OneOf(&a, {"retry", "login", "new_session"})) return malformed();
    login = login || a.AsString() == "login";
  }
  // Both conditions must hold: access with retry and login gives auth_required, while access with
  // retry alone, or limit with login, gives provider_failure.
  const bool auth = o.Find("category")->AsString() == "access" && login;
  return SessionFailure{auth ? "auth_required" : "provider_failure", true};
}

Supervisor::PromptReply Supervisor::Prompt(const sync::Context& ctx,
                                           const std::shared_ptr<ActiveTurn>& turn,
                                           const std::shared_ptr<SessionState>& state,
                                           const canonical::Array& blocks) {
  const std::string& key = turn->session_key;
  Connection& conn = *state->conn;
  PublicTaskProjector& projector = conn.Projector();
  projector.BeginTurn(state->session.id, state->route.launch.dir);
  {
    // The state is compared by identity, since another state may stand under the same key. Check
    // and registration share one lock hold, so a retirement is either seen here or comes later and
    // removes these entries itself.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second != state) {
      return {TurnResult{}, BeforePromptDispatchError(
                                *WithFailureStage(kErrRuntimeSessionRetired, "runtime_session"))};
    }
    texts_[key].clear();
    turn_sinks_[key] = turn;
  }
  // From here every way out ends the projection, then closes the sink.
  struct EndProjection {
    Supervisor* sup;
    const std::shared_ptr<ActiveTurn>& turn;
    const std::shared_ptr<SessionState>& state;
    ~EndProjection() {
      // The closing events go out while the sink is still registered, and before mu_ is taken.
      sup->DispatchEvents(state->conn.get(), turn->session_key,
                          state->conn->Projector().EndTurn(state->session.id));
      std::lock_guard lock(sup->mu_);
      // Only this turn's own sink is removed; one that another turn has since put under the key
      // stays.
      if (auto it = sup->turn_sinks_.find(turn->session_key);
          it != sup->turn_sinks_.end() && it->second == turn) {
        sup->turn_sinks_.erase(it);
      }
    }
  } end_projection{this, turn, state};
  // A title the agent gave the session in an earlier turn reaches this one too.
  DispatchEvents(&conn, key, projector.SessionTitle(state->session.id));

  canonical::Object members{{"sessionId", state->session.id}, {"prompt", blocks}};
  canonical::Object meta;
  if (!turn->native_connections.empty()) {
    canonical::Array items;
    for (const NativeConnectionSelection& c : turn->native_connections) {
      items.push_back(canonical::Object{{"id", c.id}, {"kind", c.kind}});
    }
    meta.Set("vantorelConnections",
             canonical::Object{{"schemaVersion", 1}, {"items", std::move(items)}});
  }
  if (!turn->memory_request_id.empty()) {
    meta.Set("vantorelMemoryOrigin",
             canonical::Object{{"schemaVersion", 1}, {"requestId", turn->memory_request_id}});
  }
  if (!turn->edit_request_id.empty()) {
    meta.Set("vantorelEditOrigin", canonical::Object{{"schemaVersion", 1},
                                                     {"transport", "successful_structured_edit_v1"},
                                                     {"requestId", turn->edit_request_id}});
  }
  // With nothing to carry, the _meta member is left out rather than sent empty.
  if (meta.size() > 0) members.Set("_meta", std::move(meta));
  const canonical::Value params(std::move(members));
  // Runs under the connection's write lock right before the frame leaves: a turn cancelled by
  // now keeps its prompt off the wire.
  auto hook = [this, &turn, &ctx](int64_t request_id) -> Status {
    // A refusal here leaves the subscription inactive, the dispatched flag unset and the callback
    // uncalled.
    if (turn->canceled.load() || (turn->cancel_check && turn->cancel_check())) {
      return errors::Fail(sync::kErrCanceled);
    }
    // The request id is first known here. Activating before the frame leaves means the
    // subscription is in place before the agent can answer, and the flag is already set when the
    // callback runs.
    ActivateEditSubscription(*turn, request_id, ctx);
    turn->prompt_dispatched.store(true);
    if (turn->on_prompt_dispatch) turn->on_prompt_dispatch();
    return {};
  };
  errors::Result<std::string> raw = conn.CallDispatched(ctx, "session/prompt", params, hook);
  // Runs whatever the call's outcome, also when the hook refused and nothing was activated.
  FinishEditSubscription(*turn);
  // The agent's messages have ended: the text they held back is shown before the turn's text is
  // taken, so the turn records what its events showed.
  DispatchEvents(&conn, key, projector.FlushText(state->session.id));
  TurnResult r;
  r.session_id = state->session.id;
  r.framework = state->session.framework;
  r.vantorel_link = state->session.vantorel_link;
  // Stays unknown on the error returns below: a failed call or unreadable reply does not tell how
  // the agent's work ended.
  r.outcome = kOutcomeUnknown;
  if (!raw) return {std::move(r), raw.error()};
  errors::Result<Value> reply = canonical::DecodeLenient(*raw);
  if (!reply || !reply->IsObject()) {
    return {std::move(r),
            MakeError(kKindProtocol, "session/prompt", kErrMalformedPromptResult, "")};
  }
  const std::string& provider = state->route.provider;
  if (provider == "codex") {
    DispatchEvents(&conn, key, projector.ProjectPromptResult(*reply));
  }
  if (const std::string contract = GrokUsageContract(state->route, conn.Cap(), grok_releases_);
      !contract.empty()) {
    std::vector<AdvertisedModel> models;
    for (const Model& m : conn.Cap().models) models.push_back({m.id, m.context_window_tokens});
    DispatchEvents(&conn, key, projector.ProjectGrokPromptUsageContract(contract, *reply, models));
  }
  // Moves the text out and drops its entry. The entry may be gone if the session was retired or
  // its connection closed meanwhile; the text is then empty.
  auto take_text = [&] {
    std::lock_guard lock(mu_);
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::string();
    std::string text = std::move(it->second);
    texts_.erase(it);
    return text;
  };
  // Comes before the stop reason is read, so a reply reporting a failure is never recorded as
  // completed.
  if (provider == "claude") {
    errors::Result<SessionFailure> failure = ParseClaudeSessionFailure(*reply);
    if (!failure) {
      r.provider_session_handle = state->session.id;
      return {std::move(r), MakeError(kKindProtocol, "session/prompt", failure.error(), "")};
    }
    if (failure->reported) {
      r.provider_session_handle = state->session.id;
      r.text = take_text();
      // A reported failure is a finished result, not an error: its category stands in for the stop
      // reason.
      r.stop_reason = failure->category;
      r.outcome = kOutcomeFailed;
      return {std::move(r), std::nullopt};
    }
  }
  r.provider_session_handle = state->session.id;
  r.text = take_text();
  r.outcome = kOutcomeCompleted;
  const canonical::ObjectView o = reply->AsObject();
  if (const Value* v = o.Find("stopReason"); v != nullptr && v->IsString()) {
    r.stop_reason = std::string(v->AsString());
  }
  // Read second, so this spelling wins when both are present: stopReason "end_turn" with
  // stop_reason "cancelled" ends as canceled.
  if (const Value* v = o.Find("stop_reason"); v != nullptr && v->IsString()) {
    r.stop_reason = std::string(v->AsString());
  }
  // Any other reason, or none, leaves the outcome completed.
  if (r.stop_reason == "cancelled" || r.stop_reason == "canceled") r.outcome = kOutcomeCanceled;
  return {std::move(r), std::nullopt};
}

}  // namespace darovidiz::acp
