#include "service/history.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/enums.h"
#include "service/drift.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"
#include "service/service.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// The string member of an object value, or nothing.
std::optional<std::string> StringMember(const canonical::Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return std::nullopt;
  const std::optional<std::string_view> text = canonical::FindString(v->AsObject(), key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The drift event id a drift event names: under drift_event for a detection, at the top level
// for a resolution.
std::optional<std::string> NamedDriftID(const domain::EventRecord& event) {
  if (event.event_type == domain::kEventDriftDetected) {
    const canonical::Value* drift = event.payload.Find("drift_event");
    return StringMember(drift, "drift_event_id");
  }
  const canonical::Value* id = event.payload.Find("drift_event_id");
  if (id == nullptr || !id->IsString()) return std::nullopt;
  return std::string(id->AsString());
}

// The drift rows that the events of one read of a root stream name. The first one asked for
// loads every drift row of the tree in one query; an id outside it (or every id, where that
// query fails or the loader reads one at a time) is loaded on its own, as DriftLoad gives it.
class DriftRows {
 public:
  DriftRows(std::string_view workspace_id, std::string_view root_goal_id, bool whole_tree)
      : workspace_id_(workspace_id), root_goal_id_(root_goal_id), tried_tree_(!whole_tree) {}

  errors::Result<const DriftRow*> Load(const core::CallContext& ctx, store::Tx& tx,
                                       std::string_view id) {
    if (!tried_tree_) {
      tried_tree_ = true;
      errors::Result<std::vector<DriftRow>> tree =
          DriftLoadTree(ctx, tx, workspace_id_, root_goal_id_);
      if (tree) {
        for (DriftRow& row : *tree) {
          std::string key = row.id;
          rows_.emplace(std::move(key), std::move(row));
        }
      }
    }
    if (auto it = rows_.find(id); it != rows_.end()) return &it->second;
    DriftRow row = DZ_TRY(DriftLoad(ctx, tx, workspace_id_, id));
    return &rows_.emplace(std::string(id), std::move(row)).first->second;
  }

 private:
  std::string_view workspace_id_;
  std::string_view root_goal_id_;
  bool tried_tree_;
  std::map<std::string, DriftRow, std::less<>> rows_;
};

// Whether the actor may see the event (see AuditEventVisible), its drift rows read through drift.
errors::Result<bool> Visible(const core::CallContext& ctx, store::Tx& tx,
                             std::string_view root_goal_id, const canonical::Value* owners,
                             const core::CommandMeta& meta, const domain::EventRecord& event,
                             DriftRows& drift);

// Whether a resolved conflict's members are all visible to the actor, judged through the stored
// receipt of the command that resolved it.
errors::Result<bool> ConflictEventVisible(store::Tx& tx, std::string_view root_goal_id,
                                          const core::CommandMeta& meta,
                                          const domain::EventRecord& event) {
  const bool admin = IsAdmin(meta.actor);
  if (!event.idempotency_key) return admin;
  std::optional<store::IdempotencyRecord> record =
      DZ_TRY(FindStoredReceipt(tx, meta.workspace.workspace_id, *event.idempotency_key));
  if (!record) return admin;
  canonical::Value response = DZ_TRY(canonical::Decode(record->response));
  if (!response.IsObject()) {
    return errors::Fail(IntegrityError("persisted JSON is not an object"));
  }
  const std::optional<std::string> conflict_id = StringMember(&response, "conflict_id");
  if (!conflict_id) return admin;
  // A conflict that does not load (gone, or a damaged row) proves nothing of its members: the
  // event is then for administrators only, and the rest of the history is read as usual.
  errors::Result<ConflictRow> row = ConflictByID(tx, meta.workspace.workspace_id, *conflict_id);
  if (!row || row->root_id != root_goal_id) return admin;
  ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, *row));
  return MembersVisibleTo(built.members, meta.actor);
}

// The projection of a visible event; history tells whether a detected drift is still tested
// for the actor (history) or shown as projected whatever the test (the resume replay).
errors::Result<domain::EventRecord> Project(const core::CallContext& ctx, store::Tx& tx,
                                            const core::CommandMeta& meta,
                                            const domain::EventRecord& event, bool history,
                                            DriftRows& drift) {
  if (std::optional<domain::EventRecord> fixed = FixedHistoryProjection(event)) {
    return std::move(*fixed);
  }
  domain::EventRecord out = event;
  out.idempotency_key.reset();
  const std::optional<std::string> id =
      StringMember(event.payload.Find("drift_event"), "drift_event_id");
  if (!id) return out;
  errors::Result<const DriftRow*> row = drift.Load(ctx, tx, *id);
  if (!row) {
    if (history) return out;
    return errors::Fail(row.error());
  }
  if (history && !DZ_TRY(DriftVisibleToActor(ctx, tx, **row, meta.actor))) return out;
  domain::DriftEvent projected = DZ_TRY(DriftProjectForActor(ctx, tx, **row, meta.actor));
  out.payload = canonical::Object{{"drift_event", DZ_TRY(domain::Canonical(projected))}};
  return out;
}

}  // namespace

std::optional<domain::EventRecord> FixedHistoryProjection(const domain::EventRecord& event) {
  if (event.event_type == domain::kEventDriftDetected) return std::nullopt;
  domain::EventRecord out = event;
  out.idempotency_key.reset();
  if (event.event_type == domain::kEventMemoryWritten) {
    int64_t count = 0;
    if (const canonical::Value* v = event.payload.Find("write_count"); v != nullptr) {
      if (std::optional<int64_t> n = CanonicalInt(*v)) count = *n;
    }
    out.payload = canonical::Object{{"write_count", count}};
  } else if (event.event_type == domain::kEventConflictResolved) {
    out.payload = canonical::Object{{"outcome", "resolved"}};
  }
  return out;
}

errors::Result<StoredEvent> DecodeStoredEvent(const platform::sql::Value& payload) {
  StoredEvent out;
  out.stored = DZ_TRY(DecodeCanonicalObject(payload));
  const canonical::Value* event = out.stored.Find("event");
  if (event == nullptr) return errors::Fail(IntegrityError("continuity event payload is invalid"));
  errors::Result<domain::EventRecord> decoded = domain::DecodeEventRecord("event", *event);
  if (!decoded) return errors::Fail(IntegrityError("continuity event payload is invalid"));
  out.event = std::move(*decoded);
  return out;
}

errors::Result<bool> AuditEventVisible(const core::CallContext& ctx, store::Tx& tx,
                                       std::string_view root_goal_id,
                                       const canonical::Object& stored,
                                       const core::CommandMeta& meta,
                                       const domain::EventRecord& event) {
  return AuditEventVisible(ctx, tx, root_goal_id, stored.Find("_private_conflict_owner_ids"), meta,
                           event);
}

errors::Result<bool> AuditEventVisible(const core::CallContext& ctx, store::Tx& tx,
                                       std::string_view root_goal_id,
                                       const canonical::Value* owners,
                                       const core::CommandMeta& meta,
                                       const domain::EventRecord& event) {
  DriftRows drift(meta.workspace.workspace_id, root_goal_id, false);
  return Visible(ctx, tx, root_goal_id, owners, meta, event, drift);
}

namespace {

errors::Result<bool> Visible(const core::CallContext& ctx, store::Tx& tx,
                             std::string_view root_goal_id, const canonical::Value* owners,
                             const core::CommandMeta& meta, const domain::EventRecord& event,
                             DriftRows& drift) {
  const bool admin = IsAdmin(meta.actor);
  if (owners != nullptr) {
    if (admin) return true;
    if (!owners->IsArray() || owners->AsArray().empty()) return false;
    for (const canonical::Value& owner : owners->AsArray()) {
      if (!owner.IsString()) return false;
      const std::string_view id = owner.AsString();
      const bool own =
          id == meta.actor.actor_id || (meta.actor.agent_id && id == *meta.actor.agent_id);
      if (!own) return false;
    }
    return true;
  }
  if (event.event_type == domain::kEventDriftDetected ||
      event.event_type == domain::kEventDriftResolved) {
    const std::optional<std::string> id = NamedDriftID(event);
    if (!id) return admin;
    const DriftRow* row = DZ_TRY(drift.Load(ctx, tx, *id));
    return DriftVisibleToActor(ctx, tx, *row, meta.actor);
  }
  if (event.event_type == domain::kEventConflictResolved) {
    return ConflictEventVisible(tx, root_goal_id, meta, event);
  }
  return true;
}

}  // namespace

errors::Result<domain::EventRecord> HistoryEventProjection(const core::CallContext& ctx,
                                                           store::Tx& tx,
                                                           const core::CommandMeta& meta,
                                                           const domain::EventRecord& event) {
  DriftRows drift(meta.workspace.workspace_id, std::string_view(), false);
  return Project(ctx, tx, meta, event, false, drift);
}

namespace {

// The stored events of the root stream after the sequence (at most limit), taken from the cache
// where it holds the row's bytes and decoded otherwise; what the read decoded is kept there.
errors::Result<std::vector<std::shared_ptr<const DecodedStreamEvent>>> ReadStreamEvents(
    store::Tx& tx, std::string_view workspace, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit, StreamEventCache* cache) {
  std::vector<std::shared_ptr<const DecodedStreamEvent>> decoded;
  std::vector<size_t> fresh;  // the positions of the events decoded here
  const bool whole = after_sequence == 0 && !limit;
  // A read of the whole stream meets its rows where the last one did, as a rule.
  const std::shared_ptr<const StreamEventCache::Order> last =
      cache != nullptr && whole ? cache->LastOrder(workspace, root_goal_id) : nullptr;
  if (last) decoded.reserve(last->size() + 1);
  DZ_TRY(EachStreamEventRow(
      tx, workspace, root_goal_id, after_sequence, limit,
      [&](std::string_view id, const sql::ValueView& payload) -> errors::Status {
        const size_t at = decoded.size();
        if (last) PrefetchAhead(*last, at, StreamEventPart::kRow);
        if (last && at < last->size() && (*last)[at]->Holds(id, payload)) {
          decoded.push_back((*last)[at]);
          return {};
        }
        std::shared_ptr<const DecodedStreamEvent> kept =
            cache != nullptr
                ? cache->Find(workspace, root_goal_id, id, payload, StreamEventCache::kNoPosition)
                : nullptr;
        if (!kept) {
          kept = DZ_TRY(DecodeStreamEvent(id, payload.Copy()));
          fresh.push_back(at);
        }
        decoded.push_back(std::move(kept));
        return {};
      }));
  if (cache != nullptr && (!fresh.empty() || whole)) {
    cache->Put(workspace, root_goal_id, decoded, fresh, whole);
  }
  return decoded;
}

// Calls each with every event of the read that the meta's actor may see, by sequence: the
// decoded event and its projection for the actor (null where it is the fixed one).
template <class Each>
errors::Status EachVisibleEvent(const core::CallContext& ctx, store::Tx& tx,
                                std::string_view root_goal_id, const core::CommandMeta& meta,
                                std::vector<std::shared_ptr<const DecodedStreamEvent>>& decoded,
                                Each&& each) {
  DriftRows drift(meta.workspace.workspace_id, root_goal_id, true);
  for (size_t i = 0; i < decoded.size(); ++i) {
    PrefetchAhead(decoded, i, StreamEventPart::kProjection);
    std::shared_ptr<const DecodedStreamEvent>& d = decoded[i];
    const canonical::Value* owners = d->private_owners ? &*d->private_owners : nullptr;
    if (!DZ_TRY(Visible(ctx, tx, root_goal_id, owners, meta, d->event, drift))) continue;
    if (d->fixed_projection) {
      each(std::move(d), nullptr);
      continue;
    }
    domain::EventRecord projected = DZ_TRY(Project(ctx, tx, meta, d->event, true, drift));
    each(std::move(d), &projected);
  }
  return {};
}

}  // namespace

errors::Result<std::vector<HistoryEvent>> HistoryEventsInTx(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit, const core::CommandMeta& meta,
    StreamEventCache* cache) {
  std::vector<std::shared_ptr<const DecodedStreamEvent>> decoded = DZ_TRY(ReadStreamEvents(
      tx, meta.workspace.workspace_id, root_goal_id, after_sequence, limit, cache));
  std::vector<HistoryEvent> out;
  out.reserve(decoded.size());
  DZ_TRY(EachVisibleEvent(
      ctx, tx, root_goal_id, meta, decoded,
      [&](std::shared_ptr<const DecodedStreamEvent> d, domain::EventRecord* projected) {
        domain::EventRecord event =
            projected != nullptr ? std::move(*projected) : *d->fixed_projection;
        out.push_back(HistoryEvent{std::move(event), std::move(d)});
      }));
  return out;
}

errors::Result<std::vector<domain::EventRecord>> HistoryInTx(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit, const core::CommandMeta& meta,
    StreamEventCache* cache) {
  std::vector<std::shared_ptr<const DecodedStreamEvent>> decoded = DZ_TRY(ReadStreamEvents(
      tx, meta.workspace.workspace_id, root_goal_id, after_sequence, limit, cache));
  std::vector<domain::EventRecord> out;
  out.reserve(decoded.size());
  DZ_TRY(EachVisibleEvent(
      ctx, tx, root_goal_id, meta, decoded,
      [&](std::shared_ptr<const DecodedStreamEvent> d, domain::EventRecord* projected) {
        if (projected != nullptr) {
          out.push_back(std::move(*projected));
        } else {
          out.push_back(*d->fixed_projection);
        }
      }));
  return out;
}

errors::Result<std::vector<domain::EventRecord>> Service::History(const core::CallContext& ctx,
                                                                  const core::CommandMeta& meta,
                                                                  const core::HistoryQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  std::vector<domain::EventRecord> out;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const LoadedGoal goal = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    out = DZ_TRY(HistoryInTx(ctx, tx, goal.root_goal_id, query.after_version, query.HistoryLimit(),
                             meta, event_cache_.get()));
    return {};
  });
  if (!read) return errors::Fail(TranslateStoreError(read.error()));
  return out;
}

}  // namespace darovidiz::service
