// The Codex runtime's model catalog: the model/effort pairs of a session result, one model per
// base model of the configuration's model row.
#pragma once

#include <string_view>
#include <vector>

#include "acp/config/config_options.h"

namespace darovidiz::acp {

// The Codex models of a session result's catalog ("models": {"currentModelId",
// "availableModels": [{"modelId": "<model>[<effort>]"}]}), one per base model of the model row
// with its efforts in order; the model row's models when the result has no catalog.
Result<std::vector<Model>> CodexSessionModels(std::string_view raw,
                                              const std::vector<ConfigOption>& rows);

}  // namespace darovidiz::acp
