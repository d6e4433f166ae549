// The Grok selections of a turn: the prompt mode (session/set_mode) and the context window
// (session/set_model, proved again by a read-back of the session's context).
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/grok_controls.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// Inclusive limit on the context acknowledgement: a reply of 65536 bytes is still parsed, one of
// 65537 is refused.
constexpr size_t kMaxGrokAckBytes = 65536;

// The one JSON object of a reply without repeated member names.
errors::Result<canonical::Value> AckObject(std::string_view raw) {
  // With this off, a reply such as {"a":1,"a":2} is refused instead of being read as a = 2.
  canonical::LenientOptions strict;
  strict.last_duplicate_wins = false;
  canonical::Value v = DZ_TRY(canonical::DecodeLenient(raw, strict));
  if (!v.IsObject()) return errors::Fail("not an object");
  return v;
}

}  // namespace

// Checks the selection against the route before anything is sent, then requires an empty object as
// the reply. A value that holds no string is refused like an unlisted mode.
Status Supervisor::SetGrokPromptMode(const sync::Context& ctx, SessionState& state,
                                     const ConfigScalar& value) {
  const std::string* mode = std::get_if<std::string>(&value);
  const std::vector<ModeOption> modes = GrokPromptModes(state.route);
  // The null test comes first because the lambda dereferences mode; past the next check mode is
  // known to be non-null.
  const bool listed =
      mode != nullptr &&
      std::any_of(modes.begin(), modes.end(), [&](const ModeOption& m) { return m.id == *mode; });
  if (!listed || state.conn == nullptr ||
      state.conn->Cap().agent.version != state.route.identity->provider_runtime_version) {
    return errors::Fail(kErrGrokModeUnqualified);
  }
  // Compares the mode as selected, not as sent: "auto" and "always-approve" both go out as
  // "default", which would hide a permission that differs from the route's.
  if (GrokModePermission(*mode) != GrokRoutePermissionMode(state.route)) {
    return errors::Fail(kErrGrokPermissionChanged);
  }
  // The permission policies are in force through the launch: in the session they run the
  // normal workflow.
  const std::string sent = *mode == "auto" || *mode == "always-approve" ? "default" : *mode;
  std::string raw = DZ_TRY(
      state.conn->Call(ctx, "session/set_mode",
                       canonical::Object{{"sessionId", state.session.id}, {"modeId", sent}}));
  errors::Result<canonical::Value> ack = AckObject(raw);
  // Only {} passes; [] or {"ok":true} is a protocol error. The request has already gone out by
  // then, so this error does not prove that the mode is unchanged.
  if (!ack || !ack->AsObject().empty()) {
    return errors::Fail(MakeError(kKindProtocol, "session/set_mode",
                                  "acp: malformed Grok mode acknowledgement", ""));
  }
  return {};
}

// Success means only that the reply was a JSON object of acceptable size; its members are not
// looked at. VerifyGrokContextWindow has to follow to prove the window.
Status Supervisor::SetGrokContextWindow(const sync::Context& ctx, SessionState& state,
                                        const GrokContextWindowSelection& w) {
  constexpr std::string_view kOp = "session/set_model";
  // The null test must stay first, since Cap() is called through conn. Only the model has to be
  // acknowledged already, because the effort travels with this request.
  if (state.conn == nullptr ||
      !GrokContextSelectionAllowed(w.model, w.effort, w.tokens, state.route, state.conn->Cap()) ||
      !AssertConfigAck(state.config_options, Config{{"model", w.model}})) {
    return errors::Fail(kErrGrokContextUnavailable);
  }
  canonical::Object meta{{"contextWindow", w.tokens}, {"reasoningEffort", w.effort}};
  std::string raw = DZ_TRY(state.conn->Call(
      ctx, kOp,
      canonical::Object{
          {"sessionId", state.session.id}, {"modelId", w.model}, {"_meta", std::move(meta)}}));
  // The size is tested first, so an oversized reply is never parsed.
  if (raw.size() > kMaxGrokAckBytes || !AckObject(raw)) {
    return errors::Fail(MakeError(kKindProtocol, kOp, "acp: malformed Grok context acknowledgement",
                                  "config_selection_ack"));
  }
  return {};
}

// Sends no selection; it asks the session for its context and compares the answer with w.
Status Supervisor::VerifyGrokContextWindow(const sync::Context& ctx, SessionState& state,
                                           const GrokContextWindowSelection& w) {
  // Stricter than the check before setting: the effort must now be acknowledged too. The read-back
  // below compares only model and window, so this is where the effort is checked.
  if (state.conn == nullptr ||
      !GrokContextSelectionAllowed(w.model, w.effort, w.tokens, state.route, state.conn->Cap()) ||
      !AssertConfigAck(state.config_options,
                       Config{{"model", w.model}, {"reasoning_effort", w.effort}})) {
    return errors::Fail(kErrGrokContextChanged);
  }
  const std::string method = state.route.vendor_extension_prefix + "session/info";
  std::string raw =
      DZ_TRY(state.conn->Call(ctx, method, canonical::Object{{"sessionId", state.session.id}}));
  // The raw reply is wrapped as text before parsing: {"a":1} becomes {"result":{"a":1}}.
  errors::Result<ContextUsage> read =
      ParseGrokSessionContext("{\"result\":" + raw + "}", state.session.id, state.route.launch.dir,
                              platform::time::SystemClock().Now().UnixMillis());
  // The limit must match exactly: with 200000 selected, a read-back of 128000 fails, and so does
  // the right limit under another model.
  if (!read || read->model_id != w.model || read->limit != w.tokens) {
    return errors::Fail(MakeError(kKindProtocol, method,
                                  "acp: Grok context readback did not match the selected window",
                                  "config_selection_ack"));
  }
  return {};
}

}  // namespace darovidiz::acp
