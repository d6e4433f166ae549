// The model, mode and configuration controls the host reads from a runtime's report: the least
// each reader needs, until the controls of their own are built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/connection/claude_candidates.h"
#include "acp/connection/launch.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/turns/turn_request.h"

namespace darovidiz::sessionhost::host {

// 1 to 160 characters, each from U+0021 to U+007E.
bool PrintableToken(std::string_view s);

// The mode selector of a snapshot (the connection's rule).
using ModeRow = acp::ModeSelector;
using acp::ModeCapability;

// The speed and fast-mode request of a turn against its chosen model: a named speed is one of
// "normal", "fast" and "ultrafast" ("fast" when the fast flag is set too) and only codex takes
// one, passing when the model lists it, or, for a model listing no speeds, when it is "normal"
// or a "fast" the model supports; the fast flag alone needs a fast model. kErrInvalidRequest
// otherwise.
errors::Status ValidateModelSpeed(std::string_view host_id, const ModelCapability& model,
                                  const TurnRequest& request);

// The Qwen model id forms (the connection's rule).
using acp::ValidQwenModelID;

// The host narrows candidates by the agent connection's own projection.
using acp::ProjectClaudeModelCandidates;

}  // namespace darovidiz::sessionhost::host
