// The timeline of a goal stream: its events, memories, conflicts, drift events and checkpoints
// merged into one list in time order, each as the calling actor may see it.
#include <algorithm>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/checkpoint.h"
#include "service/checkpoint_rows.h"
#include "service/drift.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/history.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"
#include "service/resume_goal.h"
#include "service/service.h"

namespace darovidiz::service {

namespace {

// Gives every kind of record the same shape. The whole canonical form becomes the payload, while
// the id, time and version used for sorting are passed in by the caller, since each kind keeps
// them elsewhere.
template <class R>
errors::Result<core::TimelineItem> Item(std::string_view kind, std::string id, Instant at,
                                        std::optional<int64_t> stream, const R& record) {
  canonical::Value form = DZ_TRY(domain::Canonical(record));
  if (!form.IsObject()) return errors::Fail(IntegrityError("timeline record is not an object"));
  core::TimelineItem item;
  item.source_kind = std::string(kind);
  item.resource_id = std::move(id);
  item.occurred_at = at;
  item.stream_version = stream;
  item.payload = canonical::Object(form.AsObject());
  return item;
}

// Earlier first; then the smaller stream version (none counting as 0); then the source kind;
// then the resource id, all bytewise.
bool Before(const core::TimelineItem& a, const core::TimelineItem& b) {
  if (a.occurred_at != b.occurred_at) return a.occurred_at < b.occurred_at;
  // At one and the same instant a checkpoint, which has no version, counts as 0 and comes before
  // an event of version 3.
  const int64_t sa = a.stream_version.value_or(0);
  const int64_t sb = b.stream_version.value_or(0);
  if (sa != sb) return sa < sb;
  if (a.source_kind != b.source_kind) return a.source_kind < b.source_kind;
  return a.resource_id < b.resource_id;
}

}  // namespace

// Gathers all five kinds inside one Read, so they come from the same transaction, and sorts and
// cuts only afterwards. An error in any record fails the whole timeline; a record the actor may
// not see is left out without a word.
errors::Result<std::vector<core::TimelineItem>> Service::Timeline(const core::CallContext& ctx,
                                                                  const core::CommandMeta& meta,
                                                                  const core::HistoryQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  const auto limit = static_cast<size_t>(query.TimelineLimit());
  const std::string& workspace = meta.workspace.workspace_id;
  std::vector<core::TimelineItem> items;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    // Authorization comes before anything is listed. The lists below go by the root goal it
    // returns and not by the goal asked for, so a goal beneath a root gets the timeline of the
    // whole root.
    const LoadedGoal goal = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    const std::string& root = goal.root_goal_id;

    // The actor reaches HistoryInTx through meta; unlike the memory, conflict and drift loops,
    // this one filters nothing itself. Events alone carry a stream version into the sort.
    for (const domain::EventRecord& e :
         DZ_TRY(HistoryInTx(ctx, tx, root, 0, std::nullopt, meta, event_cache_.get()))) {
      items.push_back(
          DZ_TRY(Item(core::kTimelineSourceEvent, e.event_id, e.occurred_at, e.stream_version, e)));
    }
    for (const std::string& id : DZ_TRY(AllMemoryIDs(tx, workspace, root))) {
      const domain::MemoryRecord m = DZ_TRY(MemoryCurrent(tx, id));
      if (!MemoryVisibleTo(m, meta.actor)) continue;
      // A memory is placed at the start of its transaction time.
      items.push_back(DZ_TRY(Item(core::kTimelineSourceMemory, m.memory_id,
                                  m.temporal.transaction_from, std::nullopt, m)));
    }
    for (const ConflictRow& row : DZ_TRY(ListConflictRows(tx, workspace, root, std::nullopt))) {
      ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
      // The members are judged together, so a conflict is shown or skipped as a whole.
      if (!MembersVisibleTo(built.members, meta.actor)) continue;
      items.push_back(DZ_TRY(Item(core::kTimelineSourceConflict, row.id, row.created_at,
                                  std::nullopt, built.conflict)));
    }
    for (const DriftRow& row : DZ_TRY(AllDriftRows(ctx, tx, workspace, root))) {
      if (!DZ_TRY(DriftVisibleToActor(ctx, tx, row, meta.actor))) continue;
      // The payload is the drift event as projected for this actor, while its id and time come
      // from the stored row.
      const domain::DriftEvent projected = DZ_TRY(DriftProjectForActor(ctx, tx, row, meta.actor));
      items.push_back(DZ_TRY(
          Item(core::kTimelineSourceDriftEvent, row.id, row.occurred_at, std::nullopt, projected)));
    }
    for (const std::string& id : DZ_TRY(AllCheckpointIDs(tx, workspace, root))) {
      const CheckpointRow row = DZ_TRY(LoadCheckpoint(ctx, tx, workspace, id));
      // A checkpoint that does not verify ends the read with an error instead of being skipped.
      const domain::Checkpoint checkpoint = DZ_TRY(VerifyCheckpoint(ctx, tx, row));
      items.push_back(DZ_TRY(
          Item(core::kTimelineSourceCheckpoint, row.id, row.created_at, std::nullopt, checkpoint)));
    }
    return {};
  });
  if (!read) return errors::Fail(TranslateStoreError(read.error()));
  std::sort(items.begin(), items.end(), Before);
  // The cut takes from the front, so it must follow the sort: five items with a limit of 3 lose
  // the two earliest, and the newest three stay in ascending order.
  if (items.size() > limit) items.erase(items.begin(), items.end() - static_cast<ptrdiff_t>(limit));
  return items;
}

}  // namespace darovidiz::service
