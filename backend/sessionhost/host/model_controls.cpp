/*
 * Judges whether a turn's speed request fits its model, tests tokens for printable ASCII, and
 * filters the explicit Claude candidates against the models already on offer. The functions keep
 * no state and do not call each other; each works from its arguments alone. A refused speed comes
 * back as an error, while a projection with nothing to offer comes back as an empty optional.
 */
#include "sessionhost/host/model_controls.h"

#include <algorithm>
#include <set>

#include "acp/config/patterns.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

errors::Status ValidateModelSpeed(std::string_view host_id, const ModelCapability& model,
                                  const TurnRequest& request) {
  const auto refuse = [] { return errors::Fail(kErrInvalidRequest); };
  if (!request.speed) {
    if (request.fast && !model.fast) return refuse();
    return {};
  }
  const std::string& speed = *request.speed;
  if (speed != "normal" && speed != "fast" && speed != "ultrafast") return refuse();
  if (request.fast && speed != "fast") return refuse();
  if (host_id != "codex") return refuse();
  if (std::find(model.speeds.begin(), model.speeds.end(), speed) != model.speeds.end()) return {};
  // A model that lists speeds is held to its list: with only "normal" listed, "fast" is refused
  // here even if model.fast is set.
  if (!model.speeds.empty()) return refuse();
  if (speed == "normal" || (speed == "fast" && model.fast)) return {};
  return refuse();
}

bool PrintableToken(std::string_view s) {
  if (s.empty() || s.size() > 160) return false;
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed (below '!') or unsigned (above '~').
    if (c < '!' || c > '~') return false;
  }
  return true;
}

std::optional<acp::ClaudeModelCandidates> ProjectClaudeModelCandidates(
    const std::optional<acp::ClaudeModelCandidates>& registry, const acp::Capability& capability) {
  if (capability.provider != "claude" || !capability.supports_claude_explicit_model ||
      !acp::ValidateClaudeModelCandidates(registry)) {
    return std::nullopt;
  }
  std::set<std::string> offered;
  for (const acp::Model& m : capability.models) {
    offered.insert(acp::ClaudeCandidateBaseID(m.id));
    if (!m.resolved_model_id.empty())
      offered.insert(acp::ClaudeCandidateBaseID(m.resolved_model_id));
  }
  acp::ClaudeModelCandidates out = *registry;
  out.models.clear();
  for (const acp::ClaudeModelCandidate& c : registry->models) {
    // Base ids are compared, so a variant of an offered model is dropped too.
    if (!offered.contains(acp::ClaudeCandidateBaseID(c.model_id))) out.models.push_back(c);
  }
  if (out.models.empty()) return std::nullopt;
  return out;
}

}  // namespace darovidiz::sessionhost::host
