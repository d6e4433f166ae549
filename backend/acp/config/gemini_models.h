// The Gemini runtime's models: a "model" row like the other generic runtimes, or a model state in
// its session result, which becomes one synthetic row (the Gemini model selector) set with
// session/set_model.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/config/config_options.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

// A Gemini model id: 1 to 160 bytes of printable ASCII without the space.
bool GeminiModelID(std::string_view id);

// A display text of a model entry: empty when the key is absent; a string of at most max bytes
// ("acp: invalid Gemini model display metadata") without control characters ("acp: unsafe Gemini
// model display metadata"), trimmed.
Result<std::string> GeminiModelText(const canonical::Value& entry, std::string_view key,
                                    size_t max);

struct GeminiSession {
  std::vector<ConfigOption> rows;
  std::vector<Model> models;
};
// The rows and models of a session result. Other providers, and a Gemini session with a valid
// "model" row, keep their rows with the models of the row; a Gemini model state of 1 to 512
// advertised models becomes the Gemini model selector appended to a copy of the rows, the
// current model first among the models. Refused with an "acp: ... Gemini ..." error when the
// selector id is taken, the row or the state is malformed, or the current model is not listed.
Result<GeminiSession> GeminiSessionModels(std::string_view raw_result,
                                          const std::vector<ConfigOption>& rows,
                                          std::string_view provider);

}  // namespace darovidiz::acp
