// The configuration rows and models an agent advertises (at initialize, in session results and
// in config_option_update notifications): the rows of "configOptions" (select and boolean
// options, flat or grouped values), the session-mode row built from "modes", and the models
// derived from the model row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using errors::Result;
using errors::Status;
using Err = errors::Error;

inline constexpr size_t kMaxConfigRows = 64;
// A runtime may list hundreds of models in its model row (KiloCode 7.7.7 lists 384).
inline constexpr size_t kMaxConfigValues = 2048;
inline constexpr size_t kMaxConfigTextBytes = 4096;
// The id of the row built from a result's "modes".
inline constexpr std::string_view kSessionModeRowID = "acp-session-mode";
// The id of the row built from a Gemini session's model state.
inline constexpr std::string_view kGeminiModelRowID = "acp-gemini-session-model";

// Whether id is one the host selects under for itself (the native model, effort and Devin
// speed, the Gemini model, the explicit Claude model, the Grok context window and prompt mode):
// a runtime row may not carry one.
bool ReservedHostSelectorID(std::string_view id);

// The per-model effort controls the patched Claude adapter reports in a model choice's "_meta":
// invalid unless well formed as a whole.
struct ClaudeModelControls {
  bool valid = false;
  std::vector<std::string> efforts;
  std::string default_effort;
  friend bool operator==(const ClaudeModelControls&, const ClaudeModelControls&) = default;
};

// One choice of a configuration row.
struct ModeOption {
  std::string id, label, description;
  int64_t context_window_tokens = 0;
  std::string resolved_model_id = {};
  bool context_metadata_invalid = false;
  std::optional<ClaudeModelControls> claude_controls = {};
  friend bool operator==(const ModeOption&, const ModeOption&) = default;
};

// A current value that is neither a string nor a boolean (null, a number, an object, a list),
// kept as the runtime sent it; it never acknowledges a selection.
struct OtherValue {
  canonical::Value value;
  friend bool operator==(const OtherValue& a, const OtherValue& b);
};
using ConfigCurrent = std::variant<std::string, bool, OtherValue>;

// One configuration row.
struct ConfigOption {
  // The row's shape digests (lower-case hex SHA-256; empty for rows the host builds): the
  // availability digest leaves out the current value, the context-independent one also the
  // context capacities and resolved models its choices report.
  std::string availability_sha256;
  std::string context_independent_sha256;
  // A plain effort or speed control: the standard members only, plain choices.
  bool plain_control_row = false;
  std::string transport;  // the method that sets it
  std::vector<ModeOption> choices;
  std::string id;
  std::string display_name;
  std::string type;  // "select", "boolean", ...
  ConfigCurrent current = OtherValue{canonical::Value(canonical::Null{})};
  std::vector<std::string> values;  // select: the value ids in order
  std::string category;
  std::string description;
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

// A configuration selection value: a string or a boolean.
using ConfigScalar = std::variant<std::string, bool>;
// Configuration selections by option id, applied in bytewise order of the ids.
using Config = std::map<std::string, ConfigScalar>;

// The current value of a row as text; nullptr when it is not a string.
inline const std::string* CurrentString(const ConfigOption& row) {
  return std::get_if<std::string>(&row.current);
}
// Whether the row's current value is this selection: a string of the same bytes, a boolean of
// the same truth.
bool CurrentIs(const ConfigOption& row, const ConfigScalar& value);

inline const Err kErrDuplicateConfigOption = Err("acp: duplicate config option");
inline const Err kErrConfigAckMismatch = Err("acp: configuration acknowledgement mismatch");

// No row id repeats (kErrDuplicateConfigOption), and every key of config names a row whose
// current value is the wanted one, strings and booleans compared by type and exactly
// (kErrConfigAckMismatch).
Status AssertConfigAck(const std::vector<ConfigOption>& rows, const Config& config);
// A copy of the rows that shares nothing with them.
std::vector<ConfigOption> CloneConfigOptions(const std::vector<ConfigOption>& rows);

// The two shape digests of a row object: the availability digest of its compact sorted JSON
// (numbers as written, "<", ">", "&", U+2028 and U+2029 escaped) without the current value when
// exactly one of "currentValue" and "current_value" is present; the context-independent digest
// of the same with each choice's reported capacities and resolved model taken out of its
// "_meta". "acp: malformed config availability metadata" when the row cannot be encoded.
Result<std::string> ConfigAvailabilityShape(const canonical::Value& row);
Result<std::string> ConfigContextIndependentShape(const canonical::Value& row);
// Whether a row object has the plain control form: only the standard members with string
// values, exactly one current value member, and "options" a list of 1 to 16 plain
// {value, name, description} string choices.
bool PlainControlConfigRow(const canonical::Value& row);

// The numbers of a decoded catalog as the rows and models read them: a number kept as its text
// becomes a float when it has one (else keeps its text); inside a "_meta" object the context
// capacities ("totalContextTokens", "contextLimit", "contextWindows" and the
// "vantorel_model_context_v1" "context_window_tokens") keep their exact text.
canonical::Value NormalizeCatalogNumbers(const canonical::Value& v);

// The rows of a "configOptions" value, in order (none when the value is absent or not a list;
// at most 64 rows of at most 256 values and 4096-byte texts). Each row is an object with a
// non-empty "id" unique in the list and not one of the host's own selector ids, a non-empty
// "name", a "type", "category" and "description" (each empty when not a string), any current
// value ("currentValue", else "current_value" when that is absent or null; null when neither),
// and, when "options" is a list, its choices: flat {value, name, description, _meta} objects with
// non-empty values unique in the row, or groups {group, name, options} of them. Each row carries
// its shape digests and plain-control mark, each choice its context metadata. Values are taken
// as the runtime sends them: the selector rules judge them. The first bad row refuses the list
// with an "acp: " error naming what is wrong.
Result<std::vector<ConfigOption>> ParseConfigMap(const canonical::Value& config_options);
// The rows with the session-mode row built from "modes" ({"currentModeId", "availableModes":
// [{"id", "name", "description"}]}, set with session/set_mode) appended, unless the runtime
// reports its modes as a row of its own (id "mode" or category "mode"). A runtime row with the
// session-mode row's id, a malformed "modes" or one without a usable current mode is refused.
Result<std::vector<ConfigOption>> AppendSessionModes(std::vector<ConfigOption> rows,
                                                     const canonical::Value* modes);
// The rows of a session result: its "configOptions" and, by AppendSessionModes, its "modes". A
// result that is not one JSON object (or null), repeats a member name or has data after it
// fails with "acp: malformed config acknowledgement"; malformed rows with their error.
Result<std::vector<ConfigOption>> ParseConfigOptions(std::string_view raw_result);
// A session/new result: its "sessionId" (empty when absent or not a string) and its rows, as
// ParseConfigOptions reads them. Decoded as a model catalog result: data after the value fails
// with "acp: trailing model catalog data", anything else the decoder refuses with its own error.
struct SessionResult {
  std::string session_id;
  std::vector<ConfigOption> rows;
};
Result<SessionResult> ParseSessionResult(std::string_view raw_result);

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

// The one JSON value of a model catalog result with every number as written (integers exact,
// other numbers as their text, whatever their magnitude); data after the value fails with "acp:
// trailing model catalog data", a repeated member name or a value other than an object with the
// decoder's error; null reads as an empty object.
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

// A selector id or value: a letter or digit, then up to 159 of letters, digits and "._:@+/-".
bool SelectorValue(std::string_view v);
// 1 to 160 bytes, each from U+0021 to U+007E.
bool SafeConfigValue(std::string_view v);
// Whether the row is an effort candidate: id "effort", "reasoning_effort", "variant" or
// "thought_level", or category "effort" or "thought_level".
bool EffortConfigOption(const ConfigOption& row);
// The first row whose id is one of ids; nullptr when none.
const ConfigOption* ConfigOptionByID(const std::vector<ConfigOption>& rows,
                                     std::initializer_list<std::string_view> ids);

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
// "effort" or "thought_level" that is a select of 1 to 16 unique safe values under a selector id,
// its current value a safe value among them; a candidate that fails is passed over.
EffortRow EffortCapability(const std::vector<ConfigOption>& rows);

// The models of the model row, one per value in order, named by the value's choice label (the
// value itself when it has none); the model that is the row's current value carries the effort
// row's values and current value as its efforts and default effort.
std::vector<Model> ModelsFromConfig(const std::vector<ConfigOption>& rows);

// The Devin speed row: the one row "speed", a "select" of category "model_config" with 1 or 2
// distinct values from "standard" and "fast", "standard" among them, its current value one of
// them; nullptr without such a row. "acp: selected Devin model speed is unavailable" for a
// malformed or repeated one.
Result<const ConfigOption*> DevinSpeedOption(const std::vector<ConfigOption>& rows);
// Whether the rows offer the Devin fast switch: a well-formed speed row with both values.
bool DevinSpeedCapability(const std::vector<ConfigOption>& rows);
// The row selection a Devin fast switch value stands for: (row id, "fast" or "standard"), or
// nothing to select (an off switch without a two-valued row); an on switch the rows cannot serve
// fails with "acp: selected Devin model speed is unavailable".
Result<std::optional<std::pair<std::string, std::string>>> DevinSpeedSelection(
    const std::vector<ConfigOption>& rows, bool fast);
// The values of a Codex "speed-mode" row: a select of 1 to 3 distinct values from "normal",
// "fast" and "ultrafast", "normal" among them, its current value one of them; else "acp: Codex
// speed acknowledgement is malformed".
Result<std::vector<std::string>> CodexSpeedChoices(const ConfigOption& row);

}  // namespace darovidiz::acp
