// The Grok runtime's own model catalog, reported in the "_meta"."modelState" of its initialize
// result, and the context-capacity readers it shares with the other catalogs: accepted whole or
// refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/config/model_context.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

// The context windows an entry's "_meta" lists under "contextWindows" (1 to 16 unique
// capacities, in their order), which must include a non-zero reported capacity; none when the
// member is absent.
errors::Result<std::vector<int64_t>> GrokContextWindowOptions(const canonical::Value* meta,
                                                              int64_t capacity);
// One model per entry of "availableModels" (1 to 128 with unique ids), with efforts when the
// entry's "_meta" turns them on, its context window and options; "currentModelId" must name one.
errors::Result<std::vector<Model>> GrokNativeModels(const canonical::Value& model_state);

}  // namespace darovidiz::acp
