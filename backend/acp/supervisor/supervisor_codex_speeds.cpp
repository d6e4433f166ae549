// The Codex fast and speed proof on a discovery session: each model selected in turn, its
// "speed-mode" or "fast-mode" row read from the acknowledgement.
#include <algorithm>

#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {

// The limit is inclusive and is tested before any model is selected: a session with 128 models is
// probed, one with 129 fails without a single request.
inline constexpr size_t kMaxCodexProbedModels = 128;

errors::Result<std::vector<Model>> Supervisor::ProveCodexFastModels(const sync::Context& ctx,
                                                                    const Session& session) {
  // A null result means no session matched, which the next test turns into an error; an ambiguous
  // match has already returned here.
  const std::shared_ptr<SessionState> state = DZ_TRY(DiscoverySessionState(session, "Codex"));
  if (state == nullptr || state->route.provider != "codex" ||
      session.models.size() > kMaxCodexProbedModels) {
    return errors::Fail("acp: Codex discovery session is unavailable or exceeds its probe bound");
  }
  std::vector<Model> models = session.models;
  for (Model& m : models) {
    // Passing true lets the acknowledgement drop rows that belonged to the previous model. One
    // failed selection ends the whole proof, so no partly probed list is returned.
    DZ_TRY(SetConfigSelection(ctx, *state, "model", ConfigScalar(m.id), true));
    // Both rows are looked up after the selection, because an accepted acknowledgement replaces
    // config_options and would leave earlier pointers dangling.
    const ConfigOption* fast = ConfigOptionByID(state->config_options, {"fast-mode"});
    const ConfigOption* speed = ConfigOptionByID(state->config_options, {"speed-mode"});
    m.fast = false;
    m.speeds.clear();
    if (speed != nullptr) {
      m.speeds = DZ_TRY(CodexSpeedChoices(*speed));
      m.fast = std::find(m.speeds.begin(), m.speeds.end(), "fast") != m.speeds.end();
    } else if (fast != nullptr) {
      const std::string* current = CurrentString(*fast);
      std::vector<std::string> values = fast->values;
      // Sorting a copy makes the agent's order irrelevant: {"on", "off"} passes, while a third or
      // repeated value fails.
      std::sort(values.begin(), values.end());
      if (fast->type != "select" || values != std::vector<std::string>{"off", "on"} ||
          current == nullptr || (*current != "on" && *current != "off")) {
        return errors::Fail("acp: Codex Fast mode acknowledgement is malformed");
      }
      m.fast = true;
    }
  }
  return models;
}

errors::Result<std::shared_ptr<SessionState>> Supervisor::DiscoverySessionState(
    const Session& session, std::string_view family) {
  std::shared_ptr<SessionState> state;
  std::lock_guard lock(mu_);
  for (const auto& [key, s] : sessions_) {
    if (s->session.id != session.id || s->session.provider != session.provider ||
        s->session.profile_id != session.profile_id) {
      continue;
    }
    // Two entries with the same id, provider and profile are refused, since neither could be
    // preferred.
    if (state != nullptr) {
      return errors::Fail("acp: " + std::string(family) + " discovery session is ambiguous");
    }
    state = s;
  }
  return state;
}

}  // namespace darovidiz::acp
