// The configuration rows and models an agent advertises (at initialize, in session results and
// in config_option_update notifications): the rows of "configOptions" (select and boolean
// options, flat or grouped values), the session-mode row built from "modes", and the models
// derived from the model row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/connection/failure_stage.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxConfigRows = 64;
inline constexpr size_t kMaxConfigValues = 256;
inline constexpr size_t kMaxConfigTextBytes = 4096;
// The id of the row built from a result's "modes".
inline constexpr std::string_view kSessionModeRowID = "acp-session-mode";

// One choice of a configuration row.
struct ModeOption {
  std::string id, label, description;
  int64_t context_window_tokens = 0;
  std::string resolved_model_id = {};
  bool context_metadata_invalid = false;
  friend bool operator==(const ModeOption&, const ModeOption&) = default;
};

// One configuration row.
struct ConfigOption {
  std::string id;
  std::string type;  // "select" or "boolean"
  std::string category;
  std::variant<std::string, bool> current;
  std::vector<std::string> values;  // select: the value ids in order
  std::string transport;            // the method that sets it
  std::vector<ModeOption> choices;
  friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};

// One model of a capability or session.
struct Model {
  std::string id, display_name, description;
  std::vector<std::string> efforts;
  std::string default_effort;
  bool fast = false;
  int64_t context_window_tokens = 0;
  std::vector<int64_t> context_window_options;  // the windows the runtime can switch to
  std::string resolved_model_id;
  bool context_metadata_invalid = false;
  // The model-controls revision its efforts and speeds were observed at, and whether they were.
  uint64_t controls_revision = 0;
  bool controls_observed = false;
  std::vector<std::string> speeds;  // the named speeds a turn may run at, as reported
  friend bool operator==(const Model&, const Model&) = default;
};

// The rows of a "configOptions" value, in order (none when the value is absent or not a list).
// Each row is an object with a non-empty "id" unique in the list and not one of the host's own
// selector ids, a non-empty "name", a "type", "category" and "description" (each empty when not
// a string), a current value ("currentValue", else "current_value") that is a string or a
// boolean, and, when "options" is a list, its choices: flat {value, name, description} objects
// with non-empty values unique in the row, or groups {group, name, options} of them. Values are
// taken as the runtime sends them: the selector rules judge them. The first bad row refuses the
// list with an "acp: " error naming what is wrong.
Result<std::vector<ConfigOption>> ParseConfigMap(const canonical::Value& config_options);
// The rows with the session-mode row built from "modes" ({"currentModeId", "availableModes":
// [{"id", "name", "description"}]}, set with session/set_mode) appended, unless the runtime
// reports its modes as a row of its own (id "mode" or category "mode"). A runtime row with the
// session-mode row's id, a malformed "modes" or one without a usable current mode is refused.
Result<std::vector<ConfigOption>> AppendSessionModes(std::vector<ConfigOption> rows,
                                                     const canonical::Value* modes);
// The rows of a session result: its "configOptions" and, by AppendSessionModes, its "modes". A
// result that is not one JSON object (or null) fails with "acp: malformed config
// acknowledgement"; malformed rows with their error.
Result<std::vector<ConfigOption>> ParseConfigOptions(std::string_view raw_result);

// The mode selector of a snapshot: the first select row whose id or category is "mode" with 1
// to 16 values decides alone. Its values must be unique selector values, its current value a
// string among them; each mode is the value's first choice (its label the value when empty, at
// most 160 bytes, the description at most 2048, neither with a NUL), or {value, value}. All empty
// when there is none.
struct ModeSelector {
  std::string id;
  std::vector<ModeOption> options;
  std::string current;
};
ModeSelector ModeCapability(const std::vector<ConfigOption>& rows);

// The one JSON value of a model catalog result, its integers exact; data after the value fails
// with "acp: trailing model catalog data".
Result<canonical::Value> DecodeModelCatalog(std::string_view raw_result);
// A Qwen model id: 1 to 160 bytes, "qwen-route:v1:" and 16 URL-safe characters when it begins
// with "qwen-route:", else a model name with an optional "$runtime|<name>|" prefix and an
// optional parenthesised suffix ("$runtime|openai|qwen3-coder(openai)").
bool ValidQwenModelID(std::string_view id);
// The models of a Qwen session/new result: its current model ("models"."currentModelId", else
// "current_model_id") first, then the other values of its "model" row in order, each named and
// described by its choice and its one "availableModels" entry; the current model carries the
// efforts of the effort row. Refused with an "acp: Qwen ..." error when the current model is not
// proved, its two spellings disagree, the model row is not a select of 1 to 128 valid unique
// ids holding the current model, or the metadata is ambiguous or over its bound.
Result<std::vector<Model>> QwenSessionModels(std::string_view raw_result,
                                             const std::vector<ConfigOption>& rows);
// Trimmed text of at most 512 bytes without control characters, else empty.
std::string QwenModelText(std::string_view text);

// The model row: the first row with id "model", "model_id" or "modelId", else the only row of
// category "model" whose id is not "provider"; nullptr when there is none (or two such rows).
const ConfigOption* ModelRow(const std::vector<ConfigOption>& rows);

// The effort row of a snapshot: its id, values and current value; an empty id when the rows
// have no well-formed one.
struct EffortRow {
  std::string id;
  std::vector<std::string> values;
  std::string current;
};
// The first row with id "effort", "reasoning_effort", "variant" or "thought_level" or of category
// "effort" or "thought_level", when it is a select of 1 to 16 unique printable values without
// spaces (at most 160 bytes each) under an identifier id, its current value among them.
EffortRow EffortCapability(const std::vector<ConfigOption>& rows);

// The models of the model row, one per value in order, named by the value's choice label (the
// value itself when it has none); the model that is the row's current value carries the effort
// row's values and current value as its efforts and default effort.
std::vector<Model> ModelsFromConfig(const std::vector<ConfigOption>& rows);
// The route's context adjustment: for "devin", a model id ending in a bracketed million-token
// suffix ("[1m]") gives its context window; a model that already reports another window is marked
// invalid. Other providers' models are unchanged.
std::vector<Model> RouteModelContexts(std::string_view provider, std::vector<Model> models);

}  // namespace darovidiz::acp
