// Configuration selections of a turn on a live session: reserved selections rewritten to the
// rows they stand for, each selection sent on its own and accepted only when the agent's
// acknowledgement proves it, and the whole list checked against the final snapshot.
#include <algorithm>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/config/gemini_models.h"
#include "acp/config/model_context.h"
#include "acp/config/patterns.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/claude_controls.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kSetConfigOp = "session/set_config_option";

// Marks a refusal of the selection itself, as opposed to a bad reply, which gets one of the "ack"
// stages.
Err Staged(std::string_view text) {
  return *WithFailureStage(Err(std::string(text)), "config_selection");
}

// The result points into rows, so it is valid only until that vector is reassigned or grows.
// Callers must finish with it before Accept replaces the snapshot.
const ConfigOption* RowByID(const std::vector<ConfigOption>& rows, std::string_view id) {
  for (const ConfigOption& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool HasValue(const ConfigOption& row, std::string_view v) {
  return std::find(row.values.begin(), row.values.end(), v) != row.values.end();
}

// Returns null for a boolean, which callers use to refuse a value of the wrong type.
const std::string* StringOf(const ConfigScalar& v) { return std::get_if<std::string>(&v); }

// A value that is not a boolean is read as a string; std::get would throw on any other
// alternative.
canonical::Value ScalarValue(const ConfigScalar& v) {
  if (const bool* b = std::get_if<bool>(&v)) return canonical::Value(*b);
  return canonical::Value(std::get<std::string>(v));
}

// A session held uncertain refuses every configuration step until it is recovered.
Status UncertainFailure() {
  return errors::Fail(*WithFailureStage(kErrClaudeModelUncertain, "config_selection"));
}

// An accepted acknowledgement becomes the session's snapshot and the connection's rows.
void Accept(SessionState& state, std::vector<ConfigOption> ack, std::string_view raw) {
  state.config_options = std::move(ack);
  state.session.config_options = state.config_options;
  state.session.models = RouteModelContexts(
      state.route.provider,
      SessionModelContexts(raw, state.config_options, std::move(state.session.models)));
  state.conn->SetConfig(state.config_options);
}

// Rows a model change may take out of the snapshot.
bool ModelDependent(const ConfigOption& row, const Route& route) {
  static const std::set<std::string_view> kIDs = {
      "effort", "reasoning_effort", "variant", "thought_level", "fast", "fast-mode"};
  if (kIDs.contains(row.id) || row.category == "effort" || row.category == "thought_level") {
    return true;
  }
  if (route.provider == "codex" && row.id == "speed-mode") return true;
  // The row may vanish only while it is off. If it was on, its disappearance would leave the
  // session unable to show what became of the setting.
  if (route.provider == "claude" && row.id == "ultracode" && CurrentIs(row, ConfigScalar(false))) {
    return true;
  }
  return ModelConfigRoute(route) && row.category == "model_config";
}

}  // namespace

// The reply brings no rows that are read here, so the new mode is written into the existing row by
// hand and then copied to the session and the connection.
Status Supervisor::SetNativeMode(const sync::Context& ctx, SessionState& state,
                                 const ConfigScalar& value) {
  const std::string* mode = StringOf(value);
  // The id alone is not enough: the row must also name "session/set_mode" as its transport, or the
  // call below would address a mode the agent changes by other means.
  auto row = std::find_if(state.config_options.begin(), state.config_options.end(),
                          [](const ConfigOption& r) {
                            return r.id == kSessionModeRowID && r.transport == "session/set_mode";
                          });
  if (row == state.config_options.end() || mode == nullptr || !HasValue(*row, *mode)) {
    return errors::Fail(
        *WithFailureStage(Err("acp: native mode was not advertised"), "native_mode_selection"));
  }
  errors::Result<std::string> raw =
      state.conn->Call(ctx, "session/set_mode",
                       canonical::Object{{"sessionId", state.session.id}, {"modeId", *mode}});
  if (!raw) return std::unexpected(raw.error());
  // A repeated member name is refused, as in every acknowledgement read here.
  canonical::LenientOptions strict;
  strict.last_duplicate_wins = false;
  errors::Result<canonical::Value> v = canonical::DecodeLenient(*raw, strict);
  // Any JSON object is accepted and its members are not inspected, whereas SetGeminiSessionModel
  // insists on an empty one.
  if (!v || !v->IsObject()) {
    return errors::Fail(MakeError(kKindProtocol, "session/set_mode",
                                  "acp: malformed mode acknowledgement", "native_mode_ack"));
  }
  // Written only after the reply has been decoded, so a failed call leaves the previous mode in
  // the snapshot.
  row->current = *mode;
  state.session.config_options = state.config_options;
  state.conn->SetConfig(state.config_options);
  return {};
}

// Works in three steps: check and copy the state under mu_, call the agent without the lock, then
// take the lock again and write only if nothing changed meanwhile.
Status Supervisor::SetGeminiSessionModel(const sync::Context& ctx, SessionState& state,
                                         const ConfigScalar& value) {
  constexpr std::string_view kOp = "session/set_model";
  const std::string* model = StringOf(value);
  if (state.conn == nullptr || state.route.provider != "gemini" ||
      state.session.provider != "gemini" || model == nullptr || !GeminiModelID(*model)) {
    return errors::Fail(Staged("acp: Gemini model selection is unavailable"));
  }
  const std::string key = KeyOf(state);
  // Used before and after the call, so both looks at the snapshot apply the same conditions to the
  // row.
  auto selector = [](const std::vector<ConfigOption>& rows) -> const ConfigOption* {
    const ConfigOption* row = ModelRow(rows);
    if (row == nullptr || row->id != kGeminiModelRowID || row->transport != "session/set_model" ||
        row->type != "select") {
      return nullptr;
    }
    return row;
  };
  // These copies outlive the lock and are what the state is compared with after the call.
  ConfigOption kept;
  std::string scope;
  uint64_t generation = 0;
  {
    // The braces end the lock before the call, so other users of mu_ do not wait for the agent's
    // reply.
    std::lock_guard lock(mu_);
    const ConfigOption* row = selector(state.config_options);
    if (!NativeConnectionStateCurrentLocked(state.conn, key, state) || row == nullptr ||
        !HasValue(*row, *model)) {
      return errors::Fail(Staged("acp: Gemini model was not advertised for this session"));
    }
    // A copy is needed because the row pointer may not survive changes made while the lock is
    // released.
    kept = CloneConfigOptions({*row}).front();
    scope = state.runtime_scope;
    generation = state.runtime_generation;
  }
  errors::Result<Connection::ObservedReply> reply = state.conn->CallObserved(
      ctx, kOp, canonical::Object{{"sessionId", state.session.id}, {"modelId", *model}});
  if (!reply) return std::unexpected(reply.error());
  canonical::LenientOptions strict;
  strict.last_duplicate_wins = false;
  errors::Result<canonical::Value> ack = canonical::DecodeLenient(reply->raw, strict);
  // Only {} counts as success; a reply such as {"modelId": "x"} is refused.
  if (!ack || !ack->IsObject() || !ack->AsObject().empty()) {
    return errors::Fail(MakeError(kKindProtocol, kOp, "acp: malformed Gemini model acknowledgement",
                                  "model_refresh_ack"));
  }
  std::lock_guard lock(mu_);
  // The row is looked up afresh, then compared as a whole with the copy. A change of connection
  // state, scope, generation or row during the call fails the selection and leaves the snapshot
  // alone, even though the agent has answered.
  const ConfigOption* row = selector(state.config_options);
  if (!NativeConnectionStateCurrentLocked(state.conn, key, state) || state.runtime_scope != scope ||
      state.runtime_generation != generation || row == nullptr || !(*row == kept)) {
    return errors::Fail(MakeError(kKindProtocol, kOp,
                                  "acp: Gemini session changed during model selection",
                                  "config_selection_ack"));
  }
  // The selector yields a const pointer, so its distance from the start gives the index for
  // writing: a row at data() + 2 is element 2.
  state.config_options[static_cast<size_t>(row - state.config_options.data())].current = *model;
  state.model_controls_revision = reply->controls_revision;
  state.session.config_options = CloneConfigOptions(state.config_options);
  state.conn->SetConfig(state.config_options);
  return {};
}

// Sends the map entry by entry and accepts each reply before the next request, so an error on a
// later entry leaves the earlier ones in the snapshot. An uncertain session is refused even for an
// empty map.
Status Supervisor::ApplyConfig(const sync::Context& ctx, SessionState& state,
                               const Config& config) {
  if (state.claude_explicit_model_uncertain.load()) return UncertainFailure();
  if (config.empty()) return {};
  // On such a session a model or effort change needs the guarded path, and the model goes first
  // when both are present. A map with neither falls through to the plain loop.
  if (ClaudeSDK306ModelMutation(state, "model")) {
    if (config.contains("model")) return ApplyClaudeSDK306Config(ctx, state, config, "model");
    if (config.contains("effort")) return ApplyClaudeSDK306Config(ctx, state, config, "effort");
  }
  for (const auto& [id, value] : config) {
    canonical::Object params{
        {"sessionId", state.session.id}, {"configId", id}, {"value", ScalarValue(value)}};
    // Booleans carry an explicit type member; strings are sent without one.
    if (std::holds_alternative<bool>(value)) params.Set("type", "boolean");
    std::string raw = DZ_TRY(state.conn->Call(ctx, kSetConfigOp, canonical::Value(params)));
    errors::Result<std::vector<ConfigOption>> ack = ParseConfigOptions(raw);
    if (!ack) {
      return errors::Fail(MakeError(kKindProtocol, kSetConfigOp, ack.error(), "config_ack_parse"));
    }
    // The comparison is with the snapshot last accepted, which the previous round may have
    // replaced: five rows against a snapshot of six are refused.
    if (ack->size() < state.config_options.size()) {
      return errors::Fail(
          MakeError(kKindProtocol, kSetConfigOp, kErrConfigNotFullSnapshot, "config_ack_snapshot"));
    }
    // Every acknowledgement shows every selection of the map, not only the one just sent.
    if (Status checked = AssertConfigAck(*ack, config); !checked) {
      return errors::Fail(
          MakeError(kKindProtocol, kSetConfigOp, checked.error(), "config_ack_value"));
    }
    Accept(state, std::move(*ack), raw);
  }
  return {};
}

// The entry named by first must exist in config, as at() throws otherwise; ApplyConfig checks this
// before calling. It is sent ahead of the others because a model change can alter the rows they
// depend on.
Status Supervisor::ApplyClaudeSDK306Config(const sync::Context& ctx, SessionState& state,
                                           const Config& config, const std::string& first) {
  // A failure here needs no extra handling, because SetConfigSelection itself keeps the session
  // held if its request may have reached the agent.
  DZ_TRY(SetConfigSelection(ctx, state, first, config.at(first), first == "model"));
  // The first change is accepted: a failure from here on may leave the agent on a model the
  // session cannot prove.
  auto uncertain = [&](const Err& err) -> Status {
    HoldClaudeExplicitModel(state);
    return errors::Fail(*errors::Join({err, kErrClaudeModelUncertain}));
  };
  for (const auto& [id, value] : config) {
    if (id == first) continue;
    if (Status s = SetConfigSelection(ctx, state, id, value, false); !s)
      return uncertain(s.error());
  }
  // Each step proved only its own value, so the full map is compared once more with the last
  // snapshot; a later change may have moved an earlier one.
  if (Status checked = AssertConfigAck(state.config_options, config); !checked) {
    return uncertain(
        MakeError(kKindProtocol, kSetConfigOp, checked.error(), "config_selection_ack"));
  }
  return {};
}

// Sends one selection and replaces the snapshot only after the whole reply is proved. Checks
// before the request refuse without side effects on the rows; checks after it also leave the old
// rows in place. With model_selection true, rows that depend on the model may disappear.
// catalog_route is used only by the Codex catalog refresh.
Status Supervisor::SetConfigSelection(const sync::Context& ctx, SessionState& state,
                                      const std::string& id, const ConfigScalar& value,
                                      bool model_selection, const Route* catalog_route) {
  if (state.claude_explicit_model_uncertain.load()) return UncertainFailure();
  Timing::SpanEnd span = timing_.Span(ctx, ConfigStage(id));
  // Closes the timing span with the outcome. Returns below must pass through it, directly or by
  // way of failed and protocol, or the span stays open.
  auto done = [&](Status s) {
    span(s ? std::nullopt : std::optional<Err>(s.error()));
    return s;
  };
  // These two rows are changed by other requests with their own acknowledgements, so they leave
  // before the generic path.
  if (id == kSessionModeRowID) return done(SetNativeMode(ctx, state, value));
  if (id == kGeminiModelRowID) return done(SetGeminiSessionModel(ctx, state, value));
  // On these routes the value must be a string listed in a select row, so a boolean is refused
  // here before it is sent.
  if (ModelConfigRoute(state.route)) {
    const ConfigOption* row = RowByID(state.config_options, id);
    const std::string* v = StringOf(value);
    if (row == nullptr || row->type != "select" || v == nullptr || !HasValue(*row, *v)) {
      return done(errors::Fail(Staged("acp: configuration selection is not advertised")));
    }
  }
  // Read before any request, and stored at the end. If the stored revision is 4, this reads 5 and
  // the catalog moves to 6 during the call, then 5 is stored and the next Codex model selection
  // refreshes again.
  const uint64_t catalog_revision = ModelCatalogRevision(state.conn.get());
  // The refresh must succeed before the model is requested. A session already at the current
  // revision skips it.
  if (id == "model" && state.route.provider == "codex" &&
      FrameworkTransport(state.route) == kCodexAddendumTransport &&
      state.model_catalog_revision < catalog_revision) {
    if (Status refreshed = RetainedCodexModelRefresh(ctx, state, value, catalog_route);
        !refreshed) {
      return done(refreshed);
    }
  }
  const bool claude_model = ClaudeSDK306ModelMutation(state, id);
  // Effort is guarded on the same terms as the model, hence the question about "model" rather than
  // "effort".
  const bool claude_effort = id == "effort" && ClaudeSDK306ModelMutation(state, "model");
  if (claude_model && !ClaudeSDK306ModelOptionAllows(state.config_options, id, value)) {
    return done(errors::Fail(Staged("acp: Claude model selector is unavailable")));
  }
  if (claude_effort && !ClaudeSDK306EffortOptionAllows(state.config_options, id, value)) {
    return done(errors::Fail(Staged("acp: Claude effort selector is unavailable")));
  }
  // The hold is set before the request and lifted only after Accept, so each failing return in
  // between leaves the session held. The refusals above come earlier and leave it usable.
  if (claude_model || claude_effort) HoldClaudeExplicitModel(state);
  // From here on a Claude change that fails may have been accepted by the agent.
  auto failed = [&](const Err& err) {
    // The original error stays first in the join, so the cause remains visible beside the
    // uncertainty marker.
    if (!claude_model && !claude_effort) return done(errors::Fail(err));
    return done(errors::Fail(*errors::Join({err, kErrClaudeModelUncertain})));
  };
  auto protocol = [&](const Err& cause, std::string_view stage) {
    return failed(MakeError(kKindProtocol, kSetConfigOp, cause, stage));
  };

  canonical::Object params{
      {"sessionId", state.session.id}, {"configId", id}, {"value", ScalarValue(value)}};
  if (std::holds_alternative<bool>(value)) params.Set("type", "boolean");
  // A selection of the session's model row is followed by the connection's model-control proof.
  sync::Context call_ctx = ctx;
  // Only a string value on the row that ModelRow finds gets the marked context; other selections
  // use the caller's context unchanged.
  if (const ConfigOption* model = ModelRow(state.config_options);
      model != nullptr && model->id == id && std::holds_alternative<std::string>(value)) {
    call_ctx = WithOwnedModelControlCall(
        ctx, {state.session.id, std::string(id), std::get<std::string>(value)});
  }
  errors::Result<Connection::ObservedReply> reply =
      state.conn->CallObserved(call_ctx, kSetConfigOp, canonical::Value(params));
  if (!reply) return failed(reply.error());
  errors::Result<std::vector<ConfigOption>> ack = ParseConfigOptions(reply->raw);
  if (!ack) return protocol(ack.error(), "config_ack_parse");
  // The synthetic mode row stays unless the acknowledgement speaks of modes itself.
  const ConfigOption* mode_row = RowByID(state.config_options, kSessionModeRowID);
  if (mode_row != nullptr && mode_row->transport == "session/set_mode" &&
      std::none_of(ack->begin(), ack->end(), [](const ConfigOption& r) {
        return r.id == kSessionModeRowID || r.id == "mode" || r.category == "mode";
      })) {
    // Added before the size and row checks below, which would otherwise count the locally kept row
    // as missing from the reply.
    ack->push_back(*mode_row);
  }
  // Other selections must return at least as many rows as before. A model change may shrink the
  // list, so it relies on the row-by-row check further down.
  if (!model_selection && ack->size() < state.config_options.size()) {
    return protocol(kErrConfigNotFullSnapshot, "config_ack_snapshot");
  }
  // Proves only the pair just sent; the callers that apply several selections compare their full
  // list afterwards.
  if (Status checked = AssertConfigAck(*ack, Config{{id, value}}); !checked) {
    return protocol(checked.error(), "config_ack_value");
  }
  // The row is dereferenced without a test, which relies on AssertConfigAck having found it just
  // above. The choices are parsed only to prove that the new row is well formed.
  if (state.route.provider == "codex" && id == "speed-mode") {
    errors::Result<std::vector<std::string>> choices = CodexSpeedChoices(*RowByID(*ack, id));
    if (!choices) return protocol(choices.error(), "config_ack_snapshot");
  }
  // The same test ran on the old rows before the request. Repeating it on the reply keeps a
  // selector that could not be used next time out of the snapshot.
  if (claude_model && !ClaudeSDK306ModelOptionAllows(*ack, id, value)) {
    return protocol(Err("acp: Claude model selector acknowledgement is malformed"),
                    "config_ack_snapshot");
  }
  if (claude_effort) {
    if (!ClaudeSDK306EffortOptionAllows(*ack, id, value)) {
      return protocol(Err("acp: Claude effort selector acknowledgement is malformed"),
                      "config_ack_snapshot");
    }
    // An effort change leaves the model as it was.
    const ConfigOption* model = ModelRow(state.config_options);
    // The expected model comes from the old snapshot, not from the reply: if it was m1 and the
    // reply shows m2, the effort change fails. Without a current model there is nothing to
    // compare, so that fails too.
    const std::string* model_current = model != nullptr ? CurrentString(*model) : nullptr;
    if (model_current == nullptr) {
      return protocol(kErrConfigAckMismatch, "config_ack_value");
    }
    if (Status same = AssertConfigAck(*ack, Config{{model->id, *model_current}}); !same) {
      return protocol(same.error(), "config_ack_value");
    }
  }
  // Matching by id catches what a count misses: if row b is replaced by a new row c, the totals
  // agree but b is absent and the reply is refused.
  for (const ConfigOption& row : state.config_options) {
    if (model_selection && ModelDependent(row, state.route)) continue;
    if (RowByID(*ack, row.id) == nullptr) {
      return protocol(Err("acp: model acknowledgement is a partial snapshot"),
                      "config_ack_snapshot");
    }
  }
  // From here nothing can fail. Pointers taken into the old rows, such as mode_row, must not be
  // used after this call.
  Accept(state, std::move(*ack), reply->raw);
  state.model_controls_revision = reply->controls_revision;
  if (id == "model") state.model_catalog_revision = catalog_revision;
  if (claude_model || claude_effort) ClearClaudeModelUncertainty(state);
  return done({});
}

// Accepts exactly one shape under "_meta": an object of two members, with version 1 and the
// requested id. A missing, extra or mistyped member, or an undecodable reply, yields false rather
// than an error.
bool ClaudeExplicitModelAcknowledged(std::string_view raw, std::string_view id) {
  // A repeated member name is refused: no reader may see another echo than this one.
  canonical::LenientOptions exact;
  // The version test below needs an integer, so numbers must not be turned into floats.
  exact.numbers_as_float = false;
  exact.keep_number_text = true;
  exact.last_duplicate_wins = false;
  errors::Result<canonical::Value> top = canonical::DecodeLenient(raw, exact);
  // Tolerates null and non-objects, so lookups can be chained: without "_meta" the inner call
  // gives null and so does the outer one.
  auto member = [](const canonical::Value* v, std::string_view key) -> const canonical::Value* {
    return v != nullptr && v->IsObject() ? v->AsObject().Find(key) : nullptr;
  };
  if (!top) return false;
  const canonical::Value* echo =
      member(member(&*top, "_meta"), "vantorel_claude_explicit_model_v1");
  if (echo == nullptr || !echo->IsObject() || echo->AsObject().size() != 2) return false;
  const canonical::Value* version = member(echo, "schema_version");
  const canonical::Value* model = member(echo, "model_id");
  if (version == nullptr || !version->IsInt() || model == nullptr || !model->IsString()) {
    return false;
  }
  // A version too large for 64 bits clears ok and is refused instead of being truncated.
  auto [n, ok] = version->AsInt().Int64();
  return ok && n == 1 && model->AsString() == id;
}

// Selects a model by id even when the selector does not list it; the agent's echo of the id is the
// proof. The configs in applied are earlier selections that the reply must still show, because the
// model change could have undone them.
Status Supervisor::SetClaudeExplicitModel(const sync::Context& ctx, SessionState& state,
                                          const std::string& model_id,
                                          const std::vector<Config>& applied) {
  // Once the request may have reached the agent, every failure says the session is uncertain.
  auto failed = [&](const Err& err) -> Status {
    if (!state.claude_explicit_model_uncertain.load()) return errors::Fail(err);
    return errors::Fail(*errors::Join({err, kErrClaudeModelUncertain}));
  };
  auto protocol = [&](const Err& cause, std::string_view stage) {
    return failed(MakeError(kKindProtocol, kSetConfigOp, cause, stage));
  };
  // The flag is already set here, so failed adds the uncertainty marker to the error.
  if (state.claude_explicit_model_uncertain.load()) {
    return failed(*WithFailureStage(kErrClaudeModelUncertain, "config_selection"));
  }
  // Both the route and the live connection must qualify. The hold is not yet set, so these
  // refusals leave the session usable.
  if (state.route.provider != "claude" ||
      FrameworkTransport(state.route) != kClaudeAddendumTransport || state.conn == nullptr ||
      state.conn->Cap().provider != "claude" || !state.conn->Cap().supports_claude_explicit_model ||
      !ValidClaudeExplicitModelID(model_id)) {
    return errors::Fail(Staged("acp: explicit Claude model selection is unavailable"));
  }
  const ConfigOption* selector = ModelRow(state.config_options);
  // The row's values are deliberately not searched for model_id; only its id and type matter here.
  if (selector == nullptr || selector->id != "model" || selector->type != "select") {
    return errors::Fail(Staged("acp: explicit Claude model selector is unavailable"));
  }
  // The id travels twice, as the ordinary value and inside "_meta", where the reply must repeat
  // it.
  canonical::Object params{
      {"sessionId", state.session.id},
      {"configId", "model"},
      {"value", model_id},
      {"_meta",
       canonical::Object{{"vantorel_claude_explicit_model_v1",
                          canonical::Object{{"schema_version", 1}, {"model_id", model_id}}}}}};
  HoldClaudeExplicitModel(state);
  const sync::Context call_ctx =
      WithOwnedModelControlCall(ctx, {state.session.id, "model", model_id});
  errors::Result<Connection::ObservedReply> reply =
      state.conn->CallObserved(call_ctx, kSetConfigOp, canonical::Value(params));
  if (!reply) return failed(reply.error());
  // The echo is read from the raw reply before the rows are parsed, since a matching row alone
  // would not prove the explicit request was honoured.
  if (!ClaudeExplicitModelAcknowledged(reply->raw, model_id)) {
    return protocol(Err("acp: explicit Claude model native readback differs"), "config_ack_value");
  }
  errors::Result<std::vector<ConfigOption>> ack = ParseConfigOptions(reply->raw);
  if (!ack) return protocol(ack.error(), "config_ack_parse");
  const ConfigOption* mode_row = RowByID(state.config_options, kSessionModeRowID);
  if (mode_row != nullptr && mode_row->transport == "session/set_mode" &&
      std::none_of(ack->begin(), ack->end(), [](const ConfigOption& r) {
        return r.id == kSessionModeRowID || r.id == "mode" || r.category == "mode";
      })) {
    ack->push_back(*mode_row);
  }
  if (Status checked = AssertConfigAck(*ack, Config{{"model", model_id}}); !checked) {
    return protocol(checked.error(), "config_ack_value");
  }
  // Each config is copied because an entry may be erased. Ultracode set to false holds when its
  // row is gone, whereas true with no row stays in the copy and is checked.
  for (Config earlier : applied) {
    if (auto it = earlier.find("ultracode"); it != earlier.end() &&
                                             it->second == ConfigScalar(false) &&
                                             RowByID(*ack, "ultracode") == nullptr) {
      earlier.erase(it);
    }
    if (Status checked = AssertConfigAck(*ack, earlier); !checked) {
      return protocol(checked.error(), "config_ack_value");
    }
  }
  // Any other mode, or no such row, passes; "auto" is refused even when no earlier selection
  // mentioned a mode.
  if (const ConfigOption* mode = RowByID(*ack, "mode");
      mode != nullptr && CurrentIs(*mode, ConfigScalar(std::string("auto")))) {
    return protocol(Err("acp: explicit Claude model retained unproved Auto state"),
                    "config_ack_value");
  }
  // A present row must read false. A value of another type fails as well, while an absent row
  // passes.
  if (const ConfigOption* ultra = RowByID(*ack, "ultracode");
      ultra != nullptr && !CurrentIs(*ultra, ConfigScalar(false))) {
    return protocol(Err("acp: explicit Claude model retained unproved Ultracode state"),
                    "config_ack_value");
  }
  if (const ConfigOption* acked = ModelRow(*ack);
      acked == nullptr || acked->id != "model" || acked->type != "select") {
    return protocol(Err("acp: explicit Claude model selector acknowledgement is malformed"),
                    "config_ack_snapshot");
  }
  // Rows a model change may take away: its efforts, its fast switch, and Ultracode while off.
  static const std::set<std::string_view> kEffortIDs = {"effort", "reasoning_effort", "variant",
                                                        "thought_level"};
  // Rows outside the exemptions must survive by id. An old Ultracode row that was on is not
  // exempt, so losing it makes the reply partial.
  for (const ConfigOption& row : state.config_options) {
    const bool exempt = kEffortIDs.contains(row.id) || row.category == "effort" ||
                        row.category == "thought_level" || row.id == "fast" ||
                        row.id == "fast-mode" ||
                        (row.id == "ultracode" && CurrentIs(row, ConfigScalar(false)));
    if (!exempt && RowByID(*ack, row.id) == nullptr) {
      return protocol(Err("acp: explicit Claude model acknowledgement is a partial snapshot"),
                      "config_ack_snapshot");
    }
  }
  Accept(state, std::move(*ack), reply->raw);
  state.model_controls_revision = reply->controls_revision;
  // Lifting the hold comes last, so each failing return after the request leaves it in place.
  ClearClaudeModelUncertainty(state);
  return {};
}

// Makes the agent take a proved model and effort pair before the normal selection is sent. It
// changes neither the rows nor the stored revision; SetConfigSelection goes on to do both.
Status Supervisor::RetainedCodexModelRefresh(const sync::Context& ctx, SessionState& state,
                                             const ConfigScalar& value,
                                             const Route* catalog_route) {
  constexpr std::string_view kOp = "session/set_model";
  auto request_error = [&](const Err& cause) {
    return errors::Fail(MakeError(kKindProtocol, kOp, cause, "model_refresh_request"));
  };
  const std::string* model = StringOf(value);
  if (model == nullptr || !Matches(Patterns().model_id_with_context, *model)) {
    return request_error(Err("acp: invalid retained Codex model selection"));
  }
  // The session's own route is the default. A caller's route replaces it only after it resolves,
  // and must then pass the connection and authority checks below.
  Route proof = state.route;
  if (catalog_route != nullptr) {
    errors::Result<Route> resolved = ResolveRoute(*catalog_route);
    if (!resolved) return request_error(resolved.error());
    proof = std::move(*resolved);
  }
  errors::Result<std::shared_ptr<Connection>> conn = ConnectedConnection(proof);
  // The connection found for the route must be the very object this session holds; an equal
  // connection elsewhere is no proof about this one.
  if (!conn || *conn != state.conn || !SameCatalogRuntimeAuthority(state.route, proof)) {
    return request_error(Err("acp: retained Codex catalog provenance connection differs"));
  }
  errors::Result<std::string> pair = RetainedCodexRefreshPair(state, *model, &proof);
  if (!pair) return request_error(pair.error());
  std::string raw = DZ_TRY(state.conn->Call(
      ctx, kOp, canonical::Object{{"sessionId", state.session.id}, {"modelId", *pair}}));
  errors::Result<canonical::Value> ack = canonical::DecodeLenient(raw);
  // Success is an empty object. Anything else stops the selection before the model request goes
  // out.
  if (!ack || !ack->IsObject() || !ack->AsObject().empty()) {
    return errors::Fail(MakeError(kKindProtocol, kOp,
                                  "acp: retained Codex model refresh acknowledgement is malformed",
                                  "model_refresh_ack"));
  }
  return {};
}

// Builds the "model[effort]" text from a stored discovery proof rather than from the session's
// rows. The proof is found by a key made of the session's framework receipt and the given route,
// or its own route when null.
errors::Result<std::string> Supervisor::RetainedCodexRefreshPair(SessionState& state,
                                                                 const std::string& model_id,
                                                                 const Route* route) {
  const FrameworkInstructionReceipt& receipt = state.session.framework;
  const FrameworkInstructionOffer offer{receipt.schema_version, receipt.version, receipt.sha256,
                                        ""};
  std::string key = DZ_TRY(DiscoveryProofKey(offer, route != nullptr ? *route : state.route));
  const std::shared_ptr<DiscoveryState> discovery = DiscoveryOf(state.conn.get());
  // The lock covers the search and the building of the result, which is a new string and does not
  // point into the proofs.
  std::lock_guard lock(discovery->mu);
  auto it = discovery->proofs.find(key);
  // A proof that recorded a failure, at first or on a later refresh, counts as no proof, whatever
  // models it still lists.
  if (it == discovery->proofs.end() || it->second.failure || it->second.refresh_failure) {
    return errors::Fail("acp: retained Codex refresh catalog proof is unavailable");
  }
  for (const Model& m : it->second.capability.models) {
    // The default effort must also be one of the model's listed efforts. With default "high" and
    // efforts {"low", "high"}, model m1 gives "m1[high]"; with only {"low"} it is skipped and the
    // search goes on.
    if (m.id != model_id || !Matches(Patterns().model_or_config_value, m.default_effort) ||
        std::find(m.efforts.begin(), m.efforts.end(), m.default_effort) == m.efforts.end()) {
      continue;
    }
    return m.id + "[" + m.default_effort + "]";
  }
  return errors::Fail("acp: retained Codex refresh model/effort pair is unproved");
}

// Tells whether a proof obtained for one route may serve the other: provider, launch, immutable
// data and identity must agree. A route without an identity never matches, not even itself.
bool SameCatalogRuntimeAuthority(const Route& a, const Route& b) {
  if (!a.identity || !b.identity || a.provider != b.provider || !(a.launch == b.launch)) {
    return false;
  }
  auto encoded = [](const std::optional<canonical::Object>& m) -> std::optional<std::string> {
    // Absence is kept distinct from an object, so a route without immutable data matches only
    // another without it.
    if (!m) return std::nullopt;
    errors::Result<std::string> text = canonical::Encode(canonical::Value(*m));
    return text ? std::optional<std::string>(*text) : std::optional<std::string>("!");
  };
  if (encoded(a.immutable) != encoded(b.immutable)) return false;
  // Everything of the identities but the MCP authority.
  DurableRouteIdentity x = *a.identity, y = *b.identity;
  // Both copies get the same filler, so two routes that differ only in this field produce equal
  // digests. The routes themselves are untouched.
  x.mcp_authority_digest = y.mcp_authority_digest = std::string(64, '0');
  errors::Result<std::string> dx = x.Digest(), dy = y.Digest();
  // A digest that cannot be computed on either side counts as a difference.
  return dx && dy && *dx == *dy;
}

// Applies the selections in the order given, and that order matters: an effort, a Devin speed or a
// Grok context window is refused unless its model came earlier. It stops at the first failure
// without undoing what the agent already accepted.
Status Supervisor::ApplyConfigSelections(const sync::Context& ctx, SessionState& state,
                                         const std::vector<ConfigValue>& selections,
                                         const Route* catalog_route) {
  if (state.claude_explicit_model_uncertain.load()) return UncertainFailure();
  if (selections.empty()) return {};
  if (Status valid = ValidateClaudeExplicitModelSelections(selections); !valid) {
    return errors::Fail(*WithFailureStage(valid.error(), "config_selection"));
  }
  bool claude_changed = false;
  // Every failing return after a Claude change was applied holds the session uncertain.
  auto fail = [&](const Err& err) -> Status {
    if (!claude_changed) return errors::Fail(err);
    HoldClaudeExplicitModel(state);
    // An error that already carries the marker is returned as it is, so the marker is not joined
    // twice.
    return errors::Fail(errors::Is(err, kErrClaudeModelUncertain)
                            ? err
                            : *errors::Join({err, kErrClaudeModelUncertain}));
  };
  // Holds what the final snapshot must show, whereas taken records the ids already used. A
  // selection that needs no request may be in taken but not here, so the final check does not look
  // for its row.
  Config selected;
  std::set<std::string> taken;
  bool model_selected = false;
  // A Claude model change may take the Ultracode row away; "off" then holds without it.
  auto drop_absent_ultracode_off = [&] {
    // While the row exists the entry stays, and the final check still proves it is off.
    if (state.route.provider != "claude" || RowByID(state.config_options, "ultracode") != nullptr) {
      return;
    }
    if (auto it = selected.find("ultracode");
        it != selected.end() && it->second == ConfigScalar(false)) {
      selected.erase(it);
    }
  };
  std::optional<GrokContextWindowSelection> grok_context;
  for (const ConfigValue& sel : selections) {
    // A reference to the live snapshot, so each round sees the rows left by the previous reply.
    // model_row is found anew each time because accepting a reply invalidates it.
    const std::vector<ConfigOption>& rows = state.config_options;
    const ConfigOption* model_row = ModelRow(rows);
    std::string id = sel.id;
    if (id == "grok-context-window") {
      const auto* window = std::get_if<GrokContextWindowSelection>(&sel.value);
      auto model = selected.find("model");
      const std::string* chosen = model == selected.end() ? nullptr : StringOf(model->second);
      // The window must name the model already selected under "model", and only one window is
      // allowed per list.
      if (window == nullptr || grok_context || chosen == nullptr || *chosen != window->model) {
        return fail(Staged("acp: invalid Grok context selection"));
      }
      if (Status set = SetGrokContextWindow(ctx, state, *window); !set) return fail(set.error());
      grok_context = *window;
      continue;
    }
    if (id == "_vantorel_claude_explicit_model") {
      const auto* chosen = std::get_if<ClaudeExplicitModelSelection>(&sel.value);
      if (chosen == nullptr || taken.contains("model")) {
        return fail(Staged("acp: invalid explicit Claude model selection"));
      }
      // Everything selected so far is handed over as one config, so the reply must prove that it
      // survived the model change.
      if (Status set = SetClaudeExplicitModel(ctx, state, chosen->model_id, {selected}); !set) {
        return fail(set.error());
      }
      // The model may now run unproved should a later step of the pass fail.
      claude_changed = true;
      taken.insert("model");
      selected["model"] = chosen->model_id;
      model_selected = true;
      drop_absent_ultracode_off();
      continue;
    }
    // From here a selection is a plain string or boolean; any other alternative is refused.
    ConfigScalar value;
    if (const std::string* s = std::get_if<std::string>(&sel.value)) {
      value = *s;
    } else if (const bool* b = std::get_if<bool>(&sel.value)) {
      value = *b;
    } else {
      return fail(Staged("acp: invalid configuration identifier"));
    }
    if (id == "_vantorel_devin_speed") {
      const bool* fast = std::get_if<bool>(&value);
      if (state.route.provider != "devin" || fast == nullptr || !model_selected) {
        return fail(Staged("acp: Devin speed selection is unavailable"));
      }
      auto speed = DevinSpeedSelection(rows, *fast);
      if (!speed) return fail(*WithFailureStage(speed.error(), "config_selection"));
      // Nothing needs to change, so nothing is sent and no id is marked as taken.
      if (!*speed) continue;
      id = (*speed)->first;
      value = (*speed)->second;
    } else if (id == "_vantorel_native_model") {
      const std::string* v = StringOf(value);
      // With no selector to change, the request holds only if the session lists exactly one model
      // and it is the one asked for. No call is made.
      if (model_row == nullptr && v != nullptr && QwenConfigControlsQualified(state.route) &&
          state.session.models.size() == 1 && state.session.models[0].id == *v) {
        model_selected = true;  // the one model the session runs
        continue;
      }
      if (!ModelConfigRoute(state.route) || model_row == nullptr || model_row->type != "select" ||
          v == nullptr || !HasValue(*model_row, *v)) {
        return fail(Staged("acp: model selection is not advertised"));
      }
      // Rewriting to the real row id here lets the duplicate check below see both spellings as one
      // selection.
      id = model_row->id;
    } else if (id == "_vantorel_native_effort") {
      // Read from the current rows, so the efforts are those of the model selected earlier in this
      // list.
      const EffortRow effort = EffortCapability(rows);
      const std::string* v = StringOf(value);
      if (!ModelConfigRoute(state.route) || v == nullptr || effort.id.empty() ||
          std::find(effort.values.begin(), effort.values.end(), *v) == effort.values.end() ||
          !model_selected) {
        return fail(Staged("acp: selected model effort is unavailable"));
      }
      id = effort.id;
    }
    // Runs after the rewriting, so ids that came from the agent's rows are checked like those from
    // the caller.
    if (!Matches(Patterns().model_or_config_value, id)) {
      return fail(Staged("acp: invalid configuration identifier"));
    }
    // If the native model row is "model", a list with both "_vantorel_native_model" and "model"
    // fails at the second of them.
    if (!taken.insert(id).second) return fail(Staged("acp: duplicate configuration selection"));
    // Handled by its own method and not added to selected, so the closing comparison does not
    // cover it.
    if (id == "grok-prompt-mode") {
      if (Status set = SetGrokPromptMode(ctx, state, value); !set) return fail(set.error());
      continue;
    }
    // Without the row, "off" already holds and needs no request; "on" goes on and has to be
    // proved.
    if (state.route.provider == "codex" && id == "fast-mode" &&
        value == ConfigScalar(std::string("off")) && RowByID(rows, "fast-mode") == nullptr) {
      continue;
    }
    if (state.route.provider == "codex" && id == "speed-mode") {
      const std::string* v = StringOf(value);
      const ConfigOption* speed = RowByID(rows, "speed-mode");
      const ConfigOption* fast_row = RowByID(rows, "fast-mode");
      // A speed row decides alone. With only a fast row, "normal" becomes "off" and "fast" becomes
      // "on". With neither, "normal" already holds and other values are refused.
      if (speed != nullptr) {
        auto choices = CodexSpeedChoices(*speed);
        if (!choices || v == nullptr ||
            std::find(choices->begin(), choices->end(), *v) == choices->end()) {
          return fail(Staged("acp: Codex speed selection is not advertised"));
        }
      } else if (fast_row == nullptr) {
        if (v != nullptr && *v == "normal") continue;
        return fail(Staged("acp: Codex speed selection is not advertised"));
      } else {
        const std::string* current = std::get_if<std::string>(&fast_row->current);
        const bool shaped = fast_row->type == "select" && fast_row->values.size() == 2 &&
                            HasValue(*fast_row, "on") && HasValue(*fast_row, "off") &&
                            current != nullptr && (*current == "on" || *current == "off");
        if (!shaped || v == nullptr || (*v != "normal" && *v != "fast")) {
          return fail(Staged("acp: Codex speed selection is not advertised"));
        }
        // The rewritten selection claims the second id too, so a list that sets both "fast-mode"
        // and "speed-mode" cannot send two values to one row.
        if (!taken.insert("fast-mode").second) {
          return fail(Staged("acp: duplicate configuration selection"));
        }
        id = "fast-mode";
        value = std::string(*v == "fast" ? "on" : "off");
      }
    }
    if (state.route.provider == "claude" && id == "ultracode") {
      const ConfigOption* row = RowByID(rows, "ultracode");
      // Without the row, false already holds and true is refused.
      if (row == nullptr) {
        if (value == ConfigScalar(false)) continue;
        return fail(Staged("acp: Ultracode selection is not advertised"));
      }
      if (row->type != "boolean" || !std::holds_alternative<bool>(value)) {
        return fail(Staged("acp: Ultracode selection is not advertised"));
      }
      if (!std::holds_alternative<bool>(row->current)) {
        return fail(Staged("acp: Ultracode state is malformed"));
      }
    }
    selected[id] = value;
    // Worked out before the request, because model_row points into rows that the accepted reply
    // replaces.
    const bool model_selection = model_row != nullptr && id == model_row->id &&
                                 (state.route.provider == "claude" ||
                                  state.route.provider == "codex" || ModelConfigRoute(state.route));
    const bool claude_change = ClaudeSDK306ModelMutation(state, id) ||
                               (id == "effort" && ClaudeSDK306ModelMutation(state, "model"));
    if (Status s = SetConfigSelection(ctx, state, id, value, model_selection, catalog_route); !s) {
      return fail(s.error());
    }
    // Set only on success: a Claude change that fails after its request has already left the
    // session held by SetConfigSelection.
    if (claude_change) claude_changed = true;
    if (model_selection) {
      model_selected = true;
      drop_absent_ultracode_off();
    }
  }
  // A later reply may have changed an earlier value, so all recorded selections are compared with
  // the last snapshot.
  if (Status checked = AssertConfigAck(state.config_options, selected); !checked) {
    return fail(MakeError(kKindProtocol, kSetConfigOp, checked.error(), "config_selection_ack"));
  }
  // Read back last, so that it reflects the state after the other selections, any of which could
  // have changed the window.
  if (grok_context) {
    if (Status read = VerifyGrokContextWindow(ctx, state, *grok_context); !read) {
      return fail(read.error());
    }
  }
  return {};
}

}  // namespace darovidiz::acp
