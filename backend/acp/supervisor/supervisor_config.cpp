// Configuration selections of a turn on a live session: reserved selections rewritten to the
// rows they stand for, each selection sent on its own and accepted only when the agent's
// acknowledgement proves it, and the whole list checked against the final snapshot.
#include <algorithm>
#include <set>

#include "acp/connection/failure_stage.h"
#include "acp/connection/patterns.h"
#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kSetConfigOp = "session/set_config_option";

Err Staged(std::string_view text) {
  return *WithFailureStage(Err(std::string(text)), "config_selection");
}

const ConfigOption* RowByID(const std::vector<ConfigOption>& rows, std::string_view id) {
  for (const ConfigOption& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool HasValue(const ConfigOption& row, std::string_view v) {
  return std::find(row.values.begin(), row.values.end(), v) != row.values.end();
}

bool UniqueValues(const std::vector<std::string>& values) {
  return std::set<std::string>(values.begin(), values.end()).size() == values.size();
}

const std::string* StringOf(const ConfigScalar& v) { return std::get_if<std::string>(&v); }

// Rows a model change may take out of the snapshot.
bool ModelDependent(const ConfigOption& row, const Route& route) {
  static const std::set<std::string_view> kIDs = {
      "effort", "reasoning_effort", "variant", "thought_level", "fast", "fast-mode"};
  if (kIDs.contains(row.id) || row.category == "effort" || row.category == "thought_level") {
    return true;
  }
  if (route.provider == "codex" && row.id == "speed-mode") return true;
  if (route.provider == "claude" && row.id == "ultracode" && row.current == ConfigScalar(false)) {
    return true;
  }
  return ModelConfigRoute(route) && row.category == "model_config";
}

}  // namespace

EffortRow EffortCapability(const std::vector<ConfigOption>& rows) {
  static const std::set<std::string_view> kIDs = {"effort", "reasoning_effort", "variant",
                                                  "thought_level"};
  for (const ConfigOption& r : rows) {
    if (!kIDs.contains(r.id) && r.category != "effort" && r.category != "thought_level") continue;
    const std::string* current = std::get_if<std::string>(&r.current);
    bool ok = Matches(Patterns().model_or_config_value, r.id) && r.type == "select" &&
              !r.values.empty() && r.values.size() <= 16 && UniqueValues(r.values) &&
              current != nullptr && HasValue(r, *current);
    for (const std::string& v : r.values) {
      ok = ok && !v.empty() && v.size() <= 160 &&
           std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c != 0x7f; });
    }
    if (ok) return {r.id, r.values, *current};
    return {};
  }
  return {};
}

errors::Result<std::optional<std::pair<std::string, std::string>>> DevinSpeedSelection(
    const std::vector<ConfigOption>& rows, bool fast) {
  const Err unavailable("acp: selected Devin model speed is unavailable");
  const ConfigOption* row = nullptr;
  for (const ConfigOption& r : rows) {
    if (r.id != "speed") continue;
    if (row != nullptr) return errors::Fail(unavailable);
    row = &r;
  }
  if (row != nullptr) {
    const std::string* current = std::get_if<std::string>(&row->current);
    const bool shaped =
        row->type == "select" && row->category == "model_config" && !row->values.empty() &&
        row->values.size() <= 2 && UniqueValues(row->values) && HasValue(*row, "standard") &&
        std::all_of(row->values.begin(), row->values.end(),
                    [](const std::string& v) { return v == "standard" || v == "fast"; }) &&
        current != nullptr && HasValue(*row, *current);
    if (!shaped) return errors::Fail(unavailable);
    if (row->values.size() == 2) {
      return std::optional<std::pair<std::string, std::string>>(
          std::pair<std::string, std::string>{row->id, fast ? "fast" : "standard"});
    }
  }
  if (fast) return errors::Fail(unavailable);
  return std::optional<std::pair<std::string, std::string>>();
}

errors::Result<std::vector<std::string>> CodexSpeedChoices(const ConfigOption& row) {
  const std::string* current = std::get_if<std::string>(&row.current);
  const bool ok = row.type == "select" && !row.values.empty() && row.values.size() <= 3 &&
                  UniqueValues(row.values) && HasValue(row, "normal") &&
                  std::all_of(row.values.begin(), row.values.end(),
                              [](const std::string& v) {
                                return v == "normal" || v == "fast" || v == "ultrafast";
                              }) &&
                  current != nullptr && HasValue(row, *current);
  if (!ok) return errors::Fail("acp: Codex speed acknowledgement is malformed");
  return row.values;
}

Status Supervisor::SetNativeMode(const sync::Context& ctx, SessionState& state,
                                 const ConfigScalar& value) {
  const std::string* mode = StringOf(value);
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
  errors::Result<canonical::Value> v = canonical::DecodeLenient(*raw);
  if (!v || !v->IsObject()) {
    return errors::Fail(MakeError(kKindProtocol, "session/set_mode",
                                  "acp: malformed mode acknowledgement", "native_mode_ack"));
  }
  row->current = *mode;
  state.session.config_options = state.config_options;
  return {};
}

Status Supervisor::SetConfigSelection(const sync::Context& ctx, SessionState& state,
                                      const std::string& id, const ConfigScalar& value,
                                      bool model_selection) {
  Timing::SpanEnd span = timing_.Span(ctx, ConfigStage(id));
  auto done = [&](Status s) {
    span(s ? std::nullopt : std::optional<Err>(s.error()));
    return s;
  };
  if (id == kSessionModeRowID) return done(SetNativeMode(ctx, state, value));
  if (ModelConfigRoute(state.route)) {
    const ConfigOption* row = RowByID(state.config_options, id);
    const std::string* v = StringOf(value);
    if (row == nullptr || row->type != "select" || v == nullptr || !HasValue(*row, *v)) {
      return done(errors::Fail(Staged("acp: configuration selection is not advertised")));
    }
  }
  canonical::Object params{{"sessionId", state.session.id},
                           {"configId", id},
                           {"value", std::holds_alternative<bool>(value)
                                         ? canonical::Value(std::get<bool>(value))
                                         : canonical::Value(std::get<std::string>(value))}};
  if (std::holds_alternative<bool>(value)) params.Set("type", "boolean");
  errors::Result<std::string> raw = state.conn->Call(ctx, kSetConfigOp, canonical::Value(params));
  if (!raw) return done(std::unexpected(raw.error()));
  errors::Result<std::vector<ConfigOption>> ack = ParseConfigOptions(*raw);
  if (!ack) {
    return done(
        errors::Fail(MakeError(kKindProtocol, kSetConfigOp, ack.error(), "config_ack_parse")));
  }
  // The synthetic mode row stays unless the acknowledgement speaks of modes itself.
  const ConfigOption* mode_row = RowByID(state.config_options, kSessionModeRowID);
  if (mode_row != nullptr && mode_row->transport == "session/set_mode" &&
      std::none_of(ack->begin(), ack->end(), [](const ConfigOption& r) {
        return r.id == kSessionModeRowID || r.id == "mode" || r.category == "mode";
      })) {
    ack->push_back(*mode_row);
  }
  auto snapshot_error = [&](const Err& cause) {
    return done(errors::Fail(MakeError(kKindProtocol, kSetConfigOp, cause, "config_ack_snapshot")));
  };
  if (!model_selection && ack->size() < state.config_options.size()) {
    return snapshot_error(kErrConfigNotFullSnapshot);
  }
  if (Status checked = AssertConfigAck(*ack, Config{{id, value}}); !checked) {
    return done(
        errors::Fail(MakeError(kKindProtocol, kSetConfigOp, checked.error(), "config_ack_value")));
  }
  if (state.route.provider == "codex" && id == "speed-mode") {
    errors::Result<std::vector<std::string>> choices = CodexSpeedChoices(*RowByID(*ack, id));
    if (!choices) return snapshot_error(choices.error());
  }
  for (const ConfigOption& row : state.config_options) {
    if (model_selection && ModelDependent(row, state.route)) continue;
    if (RowByID(*ack, row.id) == nullptr) {
      return snapshot_error(Err("acp: model acknowledgement is a partial snapshot"));
    }
  }
  state.config_options = std::move(*ack);
  state.session.config_options = state.config_options;
  state.session.models = RouteModelContexts(state.route.provider, state.session.models);
  return done({});
}

Status Supervisor::ApplyConfigSelections(const sync::Context& ctx, SessionState& state,
                                         const std::vector<ConfigValue>& selections) {
  Config selected;
  std::set<std::string> taken;
  bool model_selected = false;
  for (const ConfigValue& sel : selections) {
    std::string id = sel.id;
    ConfigScalar value = sel.value;
    const std::vector<ConfigOption>& rows = state.config_options;
    const ConfigOption* model_row = ModelRow(rows);
    // Reserved selections whose controls this runtime has no proof for.
    if (id == "grok-context-window")
      return errors::Fail(Staged("acp: invalid Grok context selection"));
    if (id == "_vantorel_claude_explicit_model") {
      return errors::Fail(Staged("acp: invalid explicit Claude model selection"));
    }
    if (id == "_vantorel_devin_speed") {
      const bool* fast = std::get_if<bool>(&value);
      if (state.route.provider != "devin" || fast == nullptr || !model_selected) {
        return errors::Fail(Staged("acp: Devin speed selection is unavailable"));
      }
      auto speed = DevinSpeedSelection(rows, *fast);
      if (!speed) return errors::Fail(*WithFailureStage(speed.error(), "config_selection"));
      if (!*speed) continue;
      id = (*speed)->first;
      value = (*speed)->second;
    } else if (id == "_vantorel_native_model") {
      const std::string* v = StringOf(value);
      if (!ModelConfigRoute(state.route) || model_row == nullptr || model_row->type != "select" ||
          v == nullptr || !HasValue(*model_row, *v)) {
        return errors::Fail(Staged("acp: model selection is not advertised"));
      }
      id = model_row->id;
    } else if (id == "_vantorel_native_effort") {
      const EffortRow effort = EffortCapability(rows);
      const std::string* v = StringOf(value);
      if (!ModelConfigRoute(state.route) || v == nullptr || effort.id.empty() ||
          std::find(effort.values.begin(), effort.values.end(), *v) == effort.values.end() ||
          !model_selected) {
        return errors::Fail(Staged("acp: selected model effort is unavailable"));
      }
      id = effort.id;
    }
    if (!Matches(Patterns().model_or_config_value, id)) {
      return errors::Fail(Staged("acp: invalid configuration identifier"));
    }
    if (!taken.insert(id).second)
      return errors::Fail(Staged("acp: duplicate configuration selection"));
    if (id == "grok-prompt-mode") {
      return errors::Fail(Staged("acp: Grok workflow mode is not qualified for this runtime"));
    }
    if (state.route.provider == "codex" && id == "fast-mode" &&
        value == ConfigScalar(std::string("off")) && RowByID(rows, "fast-mode") == nullptr) {
      continue;
    }
    if (state.route.provider == "codex" && id == "speed-mode") {
      const std::string* v = StringOf(value);
      const ConfigOption* speed = RowByID(rows, "speed-mode");
      const ConfigOption* fast_row = RowByID(rows, "fast-mode");
      if (speed != nullptr) {
        auto choices = CodexSpeedChoices(*speed);
        if (!choices || v == nullptr ||
            std::find(choices->begin(), choices->end(), *v) == choices->end()) {
          return errors::Fail(Staged("acp: Codex speed selection is not advertised"));
        }
      } else if (fast_row == nullptr) {
        if (v != nullptr && *v == "normal") continue;
        return errors::Fail(Staged("acp: Codex speed selection is not advertised"));
      } else {
        const std::string* current = std::get_if<std::string>(&fast_row->current);
        const bool shaped = fast_row->type == "select" && fast_row->values.size() == 2 &&
                            HasValue(*fast_row, "on") && HasValue(*fast_row, "off") &&
                            current != nullptr && (*current == "on" || *current == "off");
        if (!shaped || v == nullptr || (*v != "normal" && *v != "fast")) {
          return errors::Fail(Staged("acp: Codex speed selection is not advertised"));
        }
        if (!taken.insert("fast-mode").second) {
          return errors::Fail(Staged("acp: duplicate configuration selection"));
        }
        id = "fast-mode";
        value = std::string(*v == "fast" ? "on" : "off");
      }
    }
    if (state.route.provider == "claude" && id == "ultracode") {
      const ConfigOption* row = RowByID(rows, "ultracode");
      if (row == nullptr) {
        if (value == ConfigScalar(false)) continue;
        return errors::Fail(Staged("acp: Ultracode selection is not advertised"));
      }
      if (row->type != "boolean" || !std::holds_alternative<bool>(value)) {
        return errors::Fail(Staged("acp: Ultracode selection is not advertised"));
      }
      if (!std::holds_alternative<bool>(row->current)) {
        return errors::Fail(Staged("acp: Ultracode state is malformed"));
      }
    }
    selected[id] = value;
    const bool model_selection = model_row != nullptr && id == model_row->id &&
                                 (state.route.provider == "claude" ||
                                  state.route.provider == "codex" || ModelConfigRoute(state.route));
    if (Status s = SetConfigSelection(ctx, state, id, value, model_selection); !s) return s;
    if (model_selection) {
      model_selected = true;
      if (state.route.provider == "claude" &&
          RowByID(state.config_options, "ultracode") == nullptr) {
        if (auto it = selected.find("ultracode");
            it != selected.end() && it->second == ConfigScalar(false)) {
          selected.erase(it);
        }
      }
    }
  }
  if (Status checked = AssertConfigAck(state.config_options, selected); !checked) {
    return errors::Fail(
        MakeError(kKindProtocol, kSetConfigOp, checked.error(), "config_selection_ack"));
  }
  return {};
}

}  // namespace darovidiz::acp
