// The Qwen model-selection proof: on a reviewed Qwen launch the runtime shows the effort row of
// the selected model only, so discovery selects every model of its session in turn, records the
// efforts each shows and puts the session back exactly as it was. All or nothing: on any failure
// once selecting began the models are withheld and the session is discarded.
#include <algorithm>
#include <set>

#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {
namespace {

// Bounds the whole walk over the models, not one selection. The restore has its own budget.
constexpr std::chrono::seconds kQwenProofTimeout{30};
constexpr std::chrono::seconds kQwenRestoreTimeout{5};
// Inclusive: 128 models are walked, 129 are refused before the first selection.
constexpr size_t kMaxQwenModels = 128;

bool Lists(const ConfigOption& row, const std::string& value) {
  return std::find(row.values.begin(), row.values.end(), value) != row.values.end();
}

// The result points into rows, so it holds only while that vector is neither changed nor
// destroyed.
const ConfigOption* Row(const std::vector<ConfigOption>& rows, const std::string& id) {
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const ConfigOption& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// Reads the rows as the session shows them now, so m must be the model selected in state at the
// time of the call; otherwise it takes another model's efforts.
void Stamp(Model& m, const SessionState& state) {
  m.controls_revision = state.model_controls_revision;
  m.controls_observed = true;
  const EffortRow effort = EffortCapability(state.config_options);
  m.efforts = effort.values;  // empty when the model shows no effort row
  m.default_effort = effort.current;
}

}  // namespace

// Row order does not count: rows are paired by id and compared whole. The size check catches an
// added row: {model} before and {model, effort} after fails there, though the old row has its
// match.
bool QwenConfigRestored(const std::vector<ConfigOption>& before,
                        const std::vector<ConfigOption>& after) {
  if (before.size() != after.size()) return false;
  for (const ConfigOption& row : before) {
    auto it = std::find_if(after.begin(), after.end(),
                           [&](const ConfigOption& r) { return r.id == row.id; });
    if (it == after.end() || !(*it == row)) return false;
  }
  return true;
}

// An error from the lookup under the lock or from the route check leaves the session alone; an
// error after that discards it.
errors::Result<std::vector<Model>> Supervisor::ProveQwenSessionModels(const sync::Context& ctx,
                                                                      const Session& session) {
  auto [work, cancel_work] = sync::WithTimeout(ctx, kQwenProofTimeout);
  OnExit release(cancel_work);
  std::shared_ptr<SessionState> state;
  bool eligible = false;
  {
    // Held for the lookup alone and released before anything is sent. The shared pointer keeps the
    // session state alive afterwards.
    std::lock_guard lock(mu_);
    for (const auto& [key, s] : sessions_) {
      if (s->session.id != session.id || s->session.provider != session.provider ||
          s->session.profile_id != session.profile_id) {
        continue;
      }
      if (state != nullptr) return errors::Fail("acp: Qwen discovery session is ambiguous");
      state = s;
    }
    if (state != nullptr && !session.resumed && !state->session.resumed &&
        state->runtime_scope.empty() &&
        NativeConnectionStateCurrentLocked(state->conn, KeyOf(*state), *state)) {
      eligible = true;
      for (const auto& [key, turn] : turns_) {
        if (turn->conn == state->conn && turn->session_id == state->session.id) eligible = false;
      }
    }
  }
  // With no match state is null and eligible is false, so the short circuit keeps state->route
  // from being read.
  if (!eligible || !QwenConfigControlsQualified(state->route)) {
    return errors::Fail("acp: Qwen discovery controls route is unqualified");
  }

  bool armed = false, changed = false;
  std::string model_id, prior_model;
  EffortRow prior_effort;
  std::vector<ConfigOption> before;
  // A lambda, so that its early returns still reach the restore below.
  auto prove = [&]() -> errors::Result<std::vector<Model>> {
    DZ_TRY(work.Err());
    before = state->config_options;  // a deep copy: rows are values
    // Points into before, not into the live rows, so it stays valid while selections change those.
    const ConfigOption* row = ModelRow(before);
    if (row == nullptr) {
      std::vector<Model> out = session.models;
      for (Model& m : out) {
        m.controls_revision = state->model_controls_revision;
        m.controls_observed = true;
      }
      DZ_TRY(work.Err());
      return out;
    }
    const std::string* current = std::get_if<std::string>(&row->current);
    // The current model must be one the row offers, because the restore has to select it again.
    if (row->id != "model" || row->type != "select" || current == nullptr ||
        !ValidQwenModelID(*current) || !Lists(*row, *current) || session.models.empty() ||
        session.models.size() > kMaxQwenModels) {
      return errors::Fail("acp: Qwen discovery model selector is malformed");
    }
    model_id = row->id;
    prior_model = *current;
    prior_effort = EffortCapability(before);
    armed = true;
    std::vector<Model> out;
    std::set<std::string> seen;
    for (const Model& listed : session.models) {
      // Checked as the walk goes: a duplicate in second place is found after the first model was
      // selected, and the restore then runs.
      if (!ValidQwenModelID(listed.id) || !seen.insert(listed.id).second ||
          !Lists(*row, listed.id)) {
        return errors::Fail("acp: Qwen discovery model catalog is malformed");
      }
      // Set before the call, since a selection that fails may still have reached the runtime.
      changed = true;
      DZ_TRY(SetConfigSelection(work, *state, model_id, listed.id, /*model_selection=*/true));
      const ConfigOption* now = Row(state->config_options, model_id);
      const std::string* shown = now != nullptr ? std::get_if<std::string>(&now->current) : nullptr;
      if (shown == nullptr || *shown != listed.id) {
        return errors::Fail("acp: Qwen model acknowledgement is inconsistent");
      }
      Model m = listed;
      Stamp(m, *state);
      out.push_back(std::move(m));
    }
    DZ_TRY(work.Err());
    return out;
  };
  errors::Result<std::vector<Model>> proved = prove();

  std::optional<Err> restore_err;
  if (armed && changed) {
    // Built on the background context, so a cancelled or expired caller does not stop the restore.
    auto [restore, cancel_restore] = sync::WithTimeout(sync::Background(), kQwenRestoreTimeout);
    // The model goes first because the effort row follows it. An empty effort id means there was
    // no effort to put back.
    Status restored = SetConfigSelection(restore, *state, model_id, prior_model, true);
    if (restored && !prior_effort.id.empty()) {
      const EffortRow now = EffortCapability(state->config_options);
      if (now.id != prior_effort.id || std::find(now.values.begin(), now.values.end(),
                                                 prior_effort.current) == now.values.end()) {
        restored = errors::Fail("acp: Qwen original effort selector was not restored");
      } else {
        restored = SetConfigSelection(restore, *state, prior_effort.id, prior_effort.current,
                                      /*model_selection=*/false);
      }
    }
    if (restored && !QwenConfigRestored(before, state->config_options)) {
      restored = errors::Fail("acp: Qwen discovery configuration was not fully restored");
    }
    cancel_restore();
    if (!restored) restore_err = restored.error();
    std::vector<Err> failures;
    if (!proved) failures.push_back(proved.error());
    // The deadline can pass during the restore, after the walk succeeded; that fails the proof
    // too. If the walk failed, its own error is enough.
    if (Status live = work.Err(); !live && proved) failures.push_back(live.error());
    if (restore_err) failures.push_back(*restore_err);
    if (!failures.empty()) {
      proved = errors::Fail(*errors::Join(std::move(failures)));
    } else {
      // The restore selected this model again, so its stamp is taken anew from the final rows and
      // revision.
      for (Model& m : *proved) {
        if (m.id == prior_model) Stamp(m, *state);
      }
    }
  }
  if (!proved) DiscardSession(state);
  return proved;
}

}  // namespace darovidiz::acp
