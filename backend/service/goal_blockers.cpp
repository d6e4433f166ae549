// What still blocks a goal's completion: policy, criteria, open conflicts and open drift.
#include <set>

#include "internal/policy/policy.h"
#include "service/drift.h"
#include "service/drift_rows.h"
#include "service/goal.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"

namespace darovidiz::service {

// Loads the stored row first and judges visibility on it, so a failed load comes back as its error
// and never as a plain false. CompletionBlockers asks this for each open drift id.
errors::Result<bool> DriftVisible(const core::CallContext& ctx, store::Tx& tx,
                                  std::string_view drift_event_id, const core::CommandMeta& meta) {
  DriftRow row = DZ_TRY(DriftLoad(ctx, tx, meta.workspace.workspace_id, drift_event_id));
  return DriftVisibleToActor(ctx, tx, row, meta.actor);
}

namespace {

domain::CompletionBlocker Blocker(std::string kind, std::string id, std::string detail) {
  domain::CompletionBlocker b;
  b.kind = std::move(kind);
  b.resource_id = std::move(id);
  b.detail = std::move(detail);
  return b;
}

}  // namespace

// Builds one list in a fixed order: policy's blockers, criteria, conflicts, drift. If a lookup
// fails, its error replaces the whole list, so a partial result cannot pass for a goal with little
// or nothing in its way.
errors::Result<std::vector<domain::CompletionBlocker>> CompletionBlockers(
    const core::CallContext& ctx, store::Tx& tx, const core::CommandMeta& meta,
    const LoadedGoal& loaded) {
  const domain::Goal& goal = loaded.goal;
  std::vector<domain::CompletionBlocker> blockers = policy::CompletionBlockers(goal);
  std::set<std::string> seen;
  // The NUL byte marks where the kind ends. Without it, kind "ab" with id "c" and kind "a" with id
  // "bc" would give the same key.
  auto pair = [](std::string_view kind, std::string_view id) {
    std::string key(kind);
    key += '\0';
    key += id;
    return key;
  };
  // Seeding with policy's entries keeps the loop below from reporting a criterion again under the
  // same kind; policy's entry and its detail stand.
  for (const domain::CompletionBlocker& b : blockers) seen.insert(pair(b.kind, b.resource_id));
  for (const domain::CompletionCriterion& c : goal.criteria) {
    if (c.status != "satisfied") {
      if (seen.insert(pair("criterion_unsatisfied", c.criterion_id)).second) {
        blockers.push_back(
            Blocker("criterion_unsatisfied", c.criterion_id,
                    "every completion criterion must be explicitly satisfied at the required "
                    "checkpoint"));
      }
    } else if (c.evidence.empty()) {
      // Evidence is looked at only once the criterion is satisfied, so an unsatisfied criterion
      // without evidence adds criterion_unsatisfied alone.
      if (seen.insert(pair("evidence_missing", c.criterion_id)).second) {
        blockers.push_back(Blocker(
            "evidence_missing", c.criterion_id,
            "every completion criterion must have explicit current evidence at the required "
            "checkpoint"));
      }
    }
  }
  const std::string& workspace = meta.workspace.workspace_id;
  const std::vector<std::string> conflicts =
      DZ_TRY(OpenConflictIDs(tx, workspace, loaded.root_goal_id));
  for (const std::string& id : conflicts) {
    // A hidden conflict is dropped without a trace, so two callers can get different lists for the
    // same goal.
    if (DZ_TRY(ConflictVisible(tx, id, meta))) {
      blockers.push_back(Blocker("open_conflict", id, "an unresolved memory conflict is open"));
    }
  }
  const std::vector<std::string> drift =
      DZ_TRY(OpenDriftIDs(tx, workspace, loaded.root_goal_id, goal.goal_id));
  for (const std::string& id : drift) {
    if (DZ_TRY(DriftVisible(ctx, tx, id, meta))) {
      blockers.push_back(Blocker("open_drift", id, "an unresolved drift signal is open"));
    }
  }
  return blockers;
}

}  // namespace darovidiz::service
