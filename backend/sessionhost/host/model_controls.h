// The model, mode and configuration controls the host reads from a runtime's report: the least
// each reader needs, until the controls of their own are built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/claude_candidates.h"
#include "acp/connection/config_options.h"
#include "acp/connection/launch.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/turn_request.h"

namespace darovidiz::sessionhost::host {

// 1 to 160 characters, each from U+0021 to U+007E.
bool PrintableToken(std::string_view s);

struct ModeRow {
  std::string id;
  std::vector<acp::ModeOption> options;
  std::string current;
};
// The first select row whose id or category is "mode" with 1 to 16 values: its id, its modes
// (ids from the values, labels and descriptions from the choices) and its current mode; all
// empty when there is none, or when its values are not distinct printable tokens or do not hold
// its current value.
ModeRow ModeCapability(const std::vector<acp::ConfigOption>& rows);

// The speed and fast-mode request of a turn against its chosen model: a named speed is one of
// "normal", "fast" and "ultrafast" ("fast" when the fast flag is set too) and only codex takes
// one, passing when the model lists it, or, for a model listing no speeds, when it is "normal"
// or a "fast" the model supports; the fast flag alone needs a fast model. kErrInvalidRequest
// otherwise.
errors::Status ValidateModelSpeed(std::string_view host_id, const ModelCapability& model,
                                  const TurnRequest& request);

// 1 to 160 bytes matching the Qwen model id forms ("qwen-route:v1:" with 16 URL-safe
// characters, or a plain model id with an optional runtime prefix and parenthesised suffix).
bool ValidQwenModelID(std::string_view id);

// For a "claude" capability with explicit-model support and a valid registry: the registry's
// candidates whose base model id the capability's models do not already offer (by id or resolved
// id); none when none remains.
std::optional<acp::ClaudeModelCandidates> ProjectClaudeModelCandidates(
    const std::optional<acp::ClaudeModelCandidates>& registry, const acp::Capability& capability);

}  // namespace darovidiz::sessionhost::host
