// Claude sessions: the SDK model controls a model or effort change goes through, the uncertainty
// a change that may have been accepted unproved leaves behind, and the proof of a discovery
// session's models: the catalogue the adapter reports with each model's controls, or else by
// selecting each model in turn.
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/config/claude_catalog.h"
#include "acp/config/patterns.h"
#include "acp/connection/claude_candidates.h"
#include "acp/supervisor/claude_controls.h"
#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {
namespace {

// These bound the one-by-one proof. A model row of 16 values is probed and one of 17 is refused
// before anything is selected. The five seconds cover the whole clean-up together: both restoring
// selections and the close.
constexpr size_t kMaxProbedClaudeModels = 16;
constexpr std::chrono::seconds kProofCleanupTimeout{5};

// Null when the scalar holds another type, so callers test the pointer before reading the text.
const std::string* StringOf(const ConfigScalar& v) { return std::get_if<std::string>(&v); }

bool HasValue(const ConfigOption& row, std::string_view v) {
  return std::find(row.values.begin(), row.values.end(), v) != row.values.end();
}

// The rows are walked in the outer loop, so the earliest matching row wins whatever the order of
// the ids. The result points into the caller's vector and is only good while that vector is
// unchanged; null means no match.
const ConfigOption* FirstRow(const std::vector<ConfigOption>& rows,
                             std::initializer_list<std::string_view> ids) {
  for (const ConfigOption& r : rows) {
    for (std::string_view id : ids) {
      if (r.id == id) return &r;
    }
  }
  return nullptr;
}

const ConfigOption* RowByID(const std::vector<ConfigOption>& rows, std::string_view id) {
  return FirstRow(rows, {id});
}

}  // namespace

// Both the session's route and the connection's own spec must name Claude. The null test on the
// connection has to stay ahead of the reads of its spec. An effort id gets false here.
bool ClaudeSDK306ModelMutation(const SessionState& state, std::string_view id) {
  return id == "model" && state.route.provider == "claude" && state.conn != nullptr &&
         state.conn->Spec().provider == "claude" &&
         state.conn->Spec().claude_sdk306_controls_proved &&
         FrameworkTransport(state.route) == kClaudeAddendumTransport;
}

// The id must be that of the row ModelRow finds, so a value listed under some other row does not
// help. An empty row, more than 256 values or a value that is no string is refused.
bool ClaudeSDK306ModelOptionAllows(const std::vector<ConfigOption>& rows, std::string_view id,
                                   const ConfigScalar& value) {
  const ConfigOption* model = ModelRow(rows);
  const std::string* v = StringOf(value);
  return model != nullptr && model->id == id && model->type == "select" && !model->values.empty() &&
         model->values.size() <= 256 && v != nullptr && HasValue(*model, *v);
}

bool ClaudeSDK306EffortOptionAllows(const std::vector<ConfigOption>& rows, std::string_view id,
                                    const ConfigScalar& value) {
  const ConfigOption* effort = RowByID(rows, id);
  const std::string* v = StringOf(value);
  // The null test comes first because the rest reads the row. Only the id "effort" itself passes;
  // "reasoning_effort", which the discovery proof below also accepts, is refused here.
  if (effort == nullptr || effort->id != "effort" || effort->type != "select" ||
      effort->values.empty() || effort->values.size() > 16 || v == nullptr ||
      !HasValue(*effort, *v)) {
    return false;
  }
  // The effort belongs to the session's model: an acknowledgement, or a session, without a model
  // row allows no effort change.
  const ConfigOption* model = ModelRow(rows);
  if (model == nullptr || model->id != "model" || model->type != "select") return false;
  const std::string* current = CurrentString(*model);
  return current != nullptr && !current->empty();
}

// Two passes make the verdict independent of the list's order: the first counts and checks the
// explicit models, the second judges what accompanies them. A list without an explicit model
// passes untouched, so mode "auto" is refused only beside one.
errors::Status ValidateClaudeExplicitModelSelections(const std::vector<ConfigValue>& selections) {
  size_t explicit_models = 0;
  bool valid = true;
  for (const ConfigValue& s : selections) {
    if (s.id != "_vantorel_claude_explicit_model") continue;
    ++explicit_models;
    const auto* chosen = std::get_if<ClaudeExplicitModelSelection>(&s.value);
    // A value of the wrong type stops the test before model_id is read, and one bad entry keeps
    // the flag false for the rest of the loop.
    valid = valid && chosen != nullptr && ValidClaudeExplicitModelID(chosen->model_id);
  }
  if (explicit_models == 0) return {};
  if (explicit_models > 1 || !valid) {
    return errors::Fail("acp: invalid or duplicate explicit Claude model selection");
  }
  for (const ConfigValue& s : selections) {
    if (s.id == "_vantorel_claude_explicit_model") continue;
    const auto* text = std::get_if<std::string>(&s.value);
    if (s.id == "mode" || s.id == "acp-session-mode") {
      // Only a string other than "auto" passes; a value that is no string gets the same refusal as
      // "auto".
      if (text != nullptr && *text != "auto") continue;
      return errors::Fail("acp: explicit Claude model has no proved Auto capability");
    }
    if (s.id == "ultracode") {
      const bool* on = std::get_if<bool>(&s.value);
      // Only a boolean false passes; the text "false" is refused like true.
      if (on != nullptr && !*on) continue;
      return errors::Fail("acp: explicit Claude model has no proved Ultracode capability");
    }
    // Refusal is the default, so a new kind of selection needs its own branch above before it can
    // accompany an explicit model.
    return errors::Fail("acp: explicit Claude model has no proved dependent controls");
  }
  return {};
}

// The session's flag is raised whatever follows; the mark that holds the whole runtime scope is
// added under the lock, and only under the conditions below.
void Supervisor::HoldClaudeExplicitModel(SessionState& state) {
  state.claude_explicit_model_uncertain.store(true);
  std::lock_guard lock(mu_);
  if (state.runtime_scope.empty()) return;
  auto current = runtime_generations_.find(state.runtime_scope);
  // A scope without an entry counts as generation 0. If the scope has moved on to generation 1, a
  // late failure in a session of generation 0 leaves no mark, so it cannot hold up the newer
  // runtime.
  if ((current == runtime_generations_.end() ? 0 : current->second) == state.runtime_generation) {
    claude_uncertain_scopes_.insert_or_assign(state.runtime_scope, state.runtime_generation);
  }
}

void Supervisor::ClearClaudeModelUncertainty(SessionState& state) {
  state.claude_explicit_model_uncertain.store(false);
  std::lock_guard lock(mu_);
  auto mark = claude_uncertain_scopes_.find(state.runtime_scope);
  // A mark left for another generation of the scope stays; this session can lift only its own
  // generation's.
  if (mark != claude_uncertain_scopes_.end() && mark->second == state.runtime_generation) {
    claude_uncertain_scopes_.erase(mark);
  }
}

errors::Result<std::vector<Model>> Supervisor::ProveClaudeSessionModels(const sync::Context& ctx,
                                                                        const Session& session) {
  const std::shared_ptr<SessionState> state = DZ_TRY(DiscoverySessionState(session, "Claude"));
  // This refusal and a failed lookup both return before the clean-up, so nothing is selected or
  // closed on a session that was not established as the right one.
  if (state == nullptr || state->route.provider != "claude") {
    return errors::Fail("acp: Claude discovery session is unavailable");
  }

  // What the clean-up restores: the starting model and, when the session has one, its effort.
  bool started = false;
  std::string model_id, start_model;
  std::optional<std::string> effort_id;
  std::string start_effort;
  // The proof runs in a lambda so that each early return in it still reaches the clean-up below.
  auto prove = [&]() -> errors::Result<std::vector<Model>> {
    // A catalogue the adapter reports with each model's controls is taken whole, or refused
    // whole, and nothing is selected.
    errors::Result<std::optional<std::vector<Model>>> reported =
        ClaudeReportedCatalog(state->config_options);
    // There are three outcomes: an error refuses the catalogue, an empty optional leads on to
    // probing, and a value is the answer.
    if (!reported) return errors::Fail(reported.error());
    if (reported->has_value()) {
      if (Status live = ctx.Err(); !live) return errors::Fail(live.error());
      return std::move(**reported);
    }
    // Otherwise each model is proved by selecting it.
    const ConfigOption* model_row =
        FirstRow(state->config_options, {"model", "model_id", "modelId"});
    if (model_row == nullptr || model_row->values.empty() ||
        model_row->values.size() > kMaxProbedClaudeModels) {
      return errors::Fail("acp: Claude model catalog is unavailable or exceeds its probe bound");
    }
    const std::string* current = CurrentString(*model_row);
    if (current == nullptr || !ClaudeCatalogModelID(*current)) {
      return errors::Fail("acp: Claude current model is unproved");
    }
    model_id = model_row->id;
    start_model = *current;
    // A copy, because model_row points into the session's rows, and the selections in the loop
    // work on that same session state.
    const std::vector<std::string> values = model_row->values;
    if (const ConfigOption* effort =
            FirstRow(state->config_options, {"effort", "reasoning_effort"})) {
      const std::string* e = CurrentString(*effort);
      // A session without an effort row is fine, but a current effort that is missing or unlisted
      // could not be restored, so it is refused before anything changes.
      if (e == nullptr || e->empty() || !HasValue(*effort, *e)) {
        return errors::Fail("acp: Claude current effort is unproved");
      }
      effort_id = effort->id;
      start_effort = *e;
    }
    // From here a selection may have been sent, so the clean-up must restore. After any refusal
    // above it only closes the session.
    started = true;
    std::vector<Model> models;
    std::set<std::string> seen;
    for (const std::string& value : values) {
      // Values are checked as the loop reaches them: with claude-m1 and vendor/m2, claude-m1 has
      // already been selected when the second is refused.
      if (!ClaudeCatalogModelID(value) || !seen.insert(value).second) {
        return errors::Fail("acp: Claude model catalog is malformed");
      }
      DZ_TRY(SetConfigSelection(ctx, *state, model_id, value, /*model_selection=*/true));
      Model m;
      m.id = value;
      m.display_name = value;
      // The row is looked up afresh after the selection. If it or the choice is missing, the model
      // keeps its id as its display name.
      if (const ConfigOption* row = RowByID(state->config_options, model_id)) {
        for (const ModeOption& choice : row->choices) {
          if (choice.id != value) continue;
          if (!choice.label.empty()) m.display_name = choice.label;
          m.description = choice.description;
          std::tie(m.context_window_tokens, m.context_metadata_invalid) =
              ClaudeContextMetadata(choice);
          if (ClaudeCatalogModelID(choice.resolved_model_id))
            m.resolved_model_id = choice.resolved_model_id;
          break;
        }
      }
      if (const ConfigOption* effort =
              FirstRow(state->config_options, {"effort", "reasoning_effort"})) {
        const std::string* e = CurrentString(*effort);
        // The set exposes duplicates: low, low leaves one entry against two values and is refused.
        const std::set<std::string> unique(effort->values.begin(), effort->values.end());
        bool ok = !effort->values.empty() && effort->values.size() <= 16 &&
                  unique.size() == effort->values.size() && e != nullptr && !e->empty() &&
                  unique.contains(*e);
        for (const std::string& v : effort->values) {
          ok = ok && Matches(Patterns().model_or_config_value, v);
        }
        if (!ok) return errors::Fail("acp: Claude effort acknowledgement is malformed");
        m.efforts = effort->values;
        // If m1 started at high and the row lists low, high, then m1 gets high and each other
        // model gets low.
        m.default_effort = value == start_model && effort_id ? start_effort : effort->values[0];
      }
      models.push_back(std::move(m));
    }
    return models;
  };
  errors::Result<std::vector<Model>> proved = prove();

  // The clean-up restores what the proof changed and closes the discovery session, under its own
  // time limit whatever became of the caller's context.
  auto [cleanup_ctx, cancel] = sync::WithTimeout(sync::Background(), kProofCleanupTimeout);
  std::vector<Err> failures;
  if (!proved) failures.push_back(proved.error());
  // This is 1 when the proof failed and 0 otherwise, so a larger count at the end means the
  // clean-up itself failed.
  const size_t own = failures.size();
  if (started) {
    // The model goes back before the effort, whose row may differ from model to model. If the
    // model's restore fails, the effort is not tried.
    Status restored = SetConfigSelection(cleanup_ctx, *state, model_id, start_model, true);
    if (restored && effort_id) {
      if (RowByID(state->config_options, *effort_id) == nullptr) {
        restored = errors::Fail("acp: Claude effort selector was not restored");
      } else {
        restored = SetConfigSelection(cleanup_ctx, *state, *effort_id, start_effort, false);
      }
    }
    if (!restored) failures.push_back(restored.error());
  }
  errors::Result<std::string> closed = state->conn->Call(
      cleanup_ctx, "session/close", canonical::Object{{"sessionId", state->session.id}});
  cancel();
  if (!closed) failures.push_back(closed.error());
  DiscardSession(state);
  // A failed clean-up turns even a good proof into an error and drops its models. A proof error is
  // joined with the clean-up's, not replaced by it.
  if (failures.size() > own) return errors::Fail(*errors::Join(std::move(failures)));
  return proved;
}

}  // namespace darovidiz::acp
