// The continuation briefing: the canonical form of a Continuation, built from the resume bundle
// with a memory recall and a fixed order of advice.
#include <map>

#include "agentsession/results.h"
#include "agentsession/values.h"
#include "internal/retrieval/retrieval.h"

namespace darovidiz::agentsession {
namespace {

// The settled memories of the goal and of no goal, as the bundle's actor may read them.
errors::Result<retrieval::RetrievalResult> RecallFor(const core::ResumeBundle& bundle,
                                                     const domain::Goal& goal) {
  // Memories of other goals are dropped. With goal g1 and memories of g1, of g2 and of no goal,
  // the first and the last become candidates.
  std::vector<domain::MemoryRecord> candidates;
  for (const domain::MemoryRecord& m : bundle.memories) {
    if (m.goal_id && *m.goal_id == goal.goal_id) {
      candidates.push_back(m);
    } else if (!m.goal_id) {
      domain::MemoryRecord scoped = m;  // enters the goal's scope; shown with no goal
      scoped.goal_id = goal.goal_id;
      candidates.push_back(std::move(scoped));
    }
  }
  const domain::ActorContext& actor = bundle.context.session.actor;
  retrieval::Request request;
  request.workspace_id = goal.workspace_id;
  request.root_goal_id = goal.goal_id;
  request.goal_ids = {goal.goal_id};
  // An absent or empty agent id falls back to the actor id, so the request carries no empty owner
  // on account of a blank agent id.
  request.owner_id = actor.agent_id && !actor.agent_id->empty() ? *actor.agent_id : actor.actor_id;
  // Validity is judged at the bundle's creation time, not at the moment the briefing is built.
  request.valid_at = bundle.created_at;
  request.limit = kBriefingMemoryLimit;
  return retrieval::Retrieve(request, candidates, bundle.conflicts);
}

}  // namespace

// Gathers the lists first, then derives the focus and the warnings from them, and writes the
// object last. The lists are reused for both, so a filter changed above also changes the advice.
errors::Result<canonical::Value> Continuation::Canonical() const {
  const std::optional<domain::Checkpoint>& checkpoint = bundle.checkpoint;

  std::vector<std::string> open_criteria;
  for (const auto& c : goal.criteria) {
    // Optional criteria and those in any state but "pending" are left out, which also keeps them
    // from becoming the suggested focus.
    if (c.required && c.status == "pending") open_criteria.push_back(c.description);
  }
  std::vector<std::string> constraints;
  for (const auto& c : goal.constraints) {
    if (c.enabled) constraints.push_back(c.description);
  }

  const retrieval::RetrievalResult recall = DZ_TRY(RecallFor(bundle, goal));
  // Rows are mapped back to the bundle's own records, because the recalled copy of a memory
  // without a goal carries this goal's id. Reading the original writes its goal_id as null. The
  // pointers stay valid since the bundle is not changed here.
  std::map<std::string, const domain::MemoryRecord*> stored;
  for (const domain::MemoryRecord& m : bundle.memories) stored.emplace(m.memory_id, &m);
  canonical::Array memories;
  for (const retrieval::Row& row : recall.settled) {
    // at() throws for an unknown id; this relies on recall returning only candidates, whose ids
    // were copied unchanged from the bundle.
    const domain::MemoryRecord& m = *stored.at(row.memory.memory_id);
    canonical::Object o;
    o.Set("memory_id", canonical::Value(m.memory_id));
    o.Set("kind", canonical::Value(m.payload ? m.payload->Kind() : std::string()));
    o.Set("text", canonical::Value(DZ_TRY(MemoryText(m.payload))));
    o.Set("goal_id", TextOrNull(m.goal_id));
    o.Set("status", canonical::Value(m.status));
    o.Set("visibility", canonical::Value(m.visibility));
    memories.emplace_back(std::move(o));
  }
  std::vector<std::string> memory_warnings = recall.warnings;

  canonical::Array open_conflicts;
  bool any_open_conflict = false;
  for (const domain::Conflict& c : bundle.conflicts) {
    // Only open conflicts are listed, whereas the recall above was given conflicts of every
    // status.
    if (c.status != "open") continue;
    any_open_conflict = true;
    canonical::Object o;
    o.Set("conflict_id", canonical::Value(c.conflict_id));
    o.Set("kind", canonical::Value(c.kind));
    o.Set("goal_id", TextOrNull(c.goal_id));
    open_conflicts.emplace_back(std::move(o));
  }
  std::vector<std::string> drift_signals;
  for (const domain::DriftEvent& d : bundle.drift_events) drift_signals.push_back(d.explanation);
  // A named empty list lets both references below bind to an existing vector without a copy, so it
  // must live as long as they do.
  const std::vector<std::string> no_items;
  const std::vector<std::string>& next_actions =
      checkpoint ? checkpoint->working_state.next_actions : no_items;
  const std::vector<std::string>& blockers =
      checkpoint ? checkpoint->working_state.blockers : no_items;

  // The first match wins, from most to least urgent. An unblocked goal with one drift event, an
  // open conflict and two next actions gets the drift explanation. The checkpoint's own focus
  // counts only when it lists neither blockers nor next actions, and the value stays null if
  // nothing applies.
  canonical::Value focus{canonical::Null{}};
  const bool blocked = goal.status == "blocked";
  if (blocked) {
    focus = canonical::Value(kFocusBlocked);
  } else if (!drift_signals.empty()) {
    focus = canonical::Value(std::string(kFocusDriftPrefix) + drift_signals.front());
  } else if (any_open_conflict) {
    focus = canonical::Value(kFocusConflict);
  } else if (!blockers.empty()) {
    focus = canonical::Value(std::string(kFocusBlockerPrefix) + blockers.front());
  } else if (!next_actions.empty()) {
    focus = canonical::Value(next_actions.front());
  } else if (checkpoint && checkpoint->working_state.focus) {
    focus = canonical::Value(*checkpoint->working_state.focus);
  } else if (!open_criteria.empty()) {
    focus = canonical::Value(open_criteria.front());
  }

  canonical::Value hard_warning =
      blocked ? canonical::Value(kHardWarningBlocked) : canonical::Value(canonical::Null{});
  // An integrity warning replaces the blocked one but leaves the focus alone: a blocked goal with
  // a damaged bundle keeps kFocusBlocked beside kHardWarningIntegrity. However many integrity
  // warnings there are, one fixed line is added.
  if (!bundle.integrity_warnings.empty()) {
    memory_warnings.emplace_back(kIntegrityMemoryWarning);
    hard_warning = canonical::Value(kHardWarningIntegrity);
  }

  canonical::Object o;
  o.Set("goal", GoalSummary{goal}.Canonical());
  o.Set("open_criteria", StringArray(open_criteria));
  o.Set("constraints", StringArray(constraints));
  // Without a checkpoint the progress reads 0.0 with a stock summary, so both members are present
  // either way.
  o.Set("progress_fraction",
        canonical::Value(checkpoint ? checkpoint->progress.fraction_complete : 0.0));
  o.Set("progress_summary", canonical::Value(checkpoint ? checkpoint->progress.summary
                                                        : std::string(kNoCheckpointSummary)));
  o.Set("memories", canonical::Value(std::move(memories)));
  o.Set("memory_limit", canonical::Value(kBriefingMemoryLimit));
  // Tells the reader whether recall cut the list, which its length alone would not show.
  o.Set("memories_truncated", canonical::Value(recall.truncated));
  o.Set("memory_warnings", StringArray(memory_warnings));
  o.Set("open_conflicts", canonical::Value(std::move(open_conflicts)));
  o.Set("open_drift_signals", StringArray(drift_signals));
  o.Set("next_actions", StringArray(next_actions));
  o.Set("blockers", StringArray(blockers));
  o.Set("suggested_focus", std::move(focus));
  o.Set("hard_warning", std::move(hard_warning));
  return canonical::Value(std::move(o));
}

}  // namespace darovidiz::agentsession
