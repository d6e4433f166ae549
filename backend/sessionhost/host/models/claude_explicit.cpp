// The host's checks of an explicit Claude model turn and the candidates it offers.
#include <set>

#include "acp/connection/claude_candidates.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

// An empty host_ids skips the host check, so a request can be judged without a host;
// ResolveClaudeExplicitSelection passes the capability's host.
Status ValidateClaudeExplicitModel(const TurnRequest& r, const std::vector<std::string>& host_ids) {
  if (!r.claude_explicit_model) return {};
  const auto invalid = [] { return errors::Fail(kErrInvalidRequest); };
  if (!host_ids.empty() && (host_ids.size() != 1 || host_ids[0] != "claude_code")) return invalid();
  const std::string& id = r.claude_explicit_model->model_id;
  // The turn names its model twice, and both names must agree.
  if (!acp::ValidClaudeExplicitModelID(id) || !r.model || *r.model != id) return invalid();
  // Effort and speed are refused for being present, so an effort of "" fails as well.
  if (r.effort || r.speed || r.fast || r.claude_ultracode) return invalid();
  if (r.mode && *r.mode == "auto") return invalid();
  if (r.front_goal_start || r.front_goal_check || !r.policy_intent.text.empty()) return invalid();
  if (!r.continuity_fence_id.empty() || !r.continuity_frame.empty() || r.verified_checkpoint) {
    return invalid();
  }
  return {};
}

Result<Selection> ResolveClaudeExplicitSelection(const Capability& c, const TurnRequest& r) {
  const auto invalid = [] { return errors::Fail(kErrInvalidRequest); };
  if (!r.claude_explicit_model) return invalid();
  DZ_TRY(ValidateClaudeExplicitModel(r, {c.host_id}));
  if (!c.supports_claude_explicit_model || !c.authenticated || c.basic_acp_only ||
      c.models.empty() || !r.mode) {
    return invalid();
  }
  const ModelCapability& first = c.models.front();
  if (first.modes.empty() || first.modes.size() > 16 || first.default_mode.empty())
    return invalid();
  std::set<std::string> modes;
  for (const std::string& m : first.modes) {
    // insert reports false for a mode already in the set, so duplicates are refused here.
    if (!PrintableToken(m) || !modes.insert(m).second) return invalid();
  }
  if (!modes.contains(first.default_mode) || !modes.contains(*r.mode)) return invalid();
  // The explicit model need not be in the list, so its modes are taken from the first model. That
  // holds only if all listed models agree, order included: {"default", "plan"} against {"plan",
  // "default"} is refused.
  for (size_t i = 1; i < c.models.size(); ++i) {
    const ModelCapability& m = c.models[i];
    if (m.default_mode != first.default_mode ||
        m.mode_unavailable_reason != first.mode_unavailable_reason || m.modes != first.modes ||
        m.mode_options != first.mode_options) {
      return invalid();
    }
  }
  // The effort is empty because the validation above refuses a turn that sets one.
  return Selection{r.claude_explicit_model->model_id, "", *r.mode};
}

std::optional<acp::ClaudeModelCandidates> ProjectClaudeModelCandidatesOf(const Capability& c) {
  if (c.host_id != "claude_code" || !c.supports_claude_explicit_model || !c.authenticated ||
      c.basic_acp_only) {
    return std::nullopt;
  }
  // Carries just what the projection reads. Resolved ids stay empty, so candidates are compared
  // with the listed ids alone.
  acp::Capability acp_cap;
  acp_cap.provider = "claude";
  acp_cap.supports_claude_explicit_model = true;
  for (const ModelCapability& m : c.models) {
    acp::Model model;
    model.id = m.id;
    acp_cap.models.push_back(model);
  }
  return ProjectClaudeModelCandidates(c.claude_model_candidates, acp_cap);
}

}  // namespace darovidiz::sessionhost::host
