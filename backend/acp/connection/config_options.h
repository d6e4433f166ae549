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

// The rows of a "configOptions" value: an array of at most 64 rows, each with an identifier id
// and a type "select" (a string current value among 1 to 256 unique values, given flat or in
// groups) or "boolean" (a boolean current value). Any other value or row refuses the list.
Result<std::vector<ConfigOption>> ParseConfigMap(const canonical::Value& config_options);
// The rows of a session result: its "configOptions" and the row built from "modes"
// ({"currentModeId", "availableModes": [{"id", "name", "description"}]}, set with
// session/set_mode). A result that is not one JSON object fails with
// "acp: malformed config acknowledgement"; malformed rows with their error.
Result<std::vector<ConfigOption>> ParseConfigOptions(std::string_view raw_result);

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
