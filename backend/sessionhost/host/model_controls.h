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

// 1 to 160 bytes matching the Qwen model id forms ("qwen-route:v1:" with 16 URL-safe
// characters, or a plain model id with an optional runtime prefix and parenthesised suffix).
bool ValidQwenModelID(std::string_view id);

// For a "claude" capability with explicit-model support and a valid registry: the registry's
// candidates whose base model id the capability's models do not already offer (by id or resolved
// id); none when none remains.
std::optional<acp::ClaudeModelCandidates> ProjectClaudeModelCandidates(
    const std::optional<acp::ClaudeModelCandidates>& registry, const acp::Capability& capability);

}  // namespace darovidiz::sessionhost::host
