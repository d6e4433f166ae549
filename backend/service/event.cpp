/*
 * Appends one event to the stream of a root goal: it builds the record, renders it, proves that
 * the rendering can be decoded, and inserts it as a row in the caller's transaction. The sequence
 * comes from the caller and is not checked here against the stream. Private owner ids are stored
 * beside the event, not in it, so the returned record does not show them.
 */
#include "service/event.h"

#include <memory>
#include <optional>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "internal/domain/context.h"
#include "internal/domain/enums.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/normalize.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Missing, of another type and empty all count as absent. The view points into the object, so it
// must not outlive it.
std::optional<std::string_view> NonEmptyString(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  if (v == nullptr || !v->IsString() || v->AsString().empty()) return std::nullopt;
  return v->AsString();
}

}  // namespace

// "memory.written" gives "memory"; a type without a dot is its own aggregate type.
std::string_view EventAggregateType(std::string_view event_type) {
  const size_t dot = event_type.find('.');
  return dot == std::string_view::npos ? event_type : event_type.substr(0, dot);
}

// The goal id wins when the payload names both a goal and a memory. A blank or non-string id falls
// through to the next choice.
std::string EventAggregateID(const canonical::Object& payload, std::string_view root_goal_id) {
  if (const auto id = NonEmptyString(payload, "goal_id")) return std::string(*id);
  if (const auto id = NonEmptyString(payload, "memory_id")) return std::string(*id);
  return std::string(root_goal_id);
}

errors::Result<domain::EventRecord> AppendEvent(const core::CallContext&, const Service& service,
                                                store::Tx& tx, std::string_view root_goal_id,
                                                int64_t sequence, const canonical::Object& payload,
                                                const core::CommandMeta& meta,
                                                std::string_view event_type, Instant occurred_at,
                                                const std::vector<std::string>& private_owner_ids) {
  // The type is checked first, so a refused one uses up no new id.
  DZ_TRY(domain::AcceptEventType(event_type));
  std::string event_id = DZ_TRY(service.NewID());
  const canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));

  domain::EventRecord record;
  record.event_id = std::move(event_id);
  record.stream_id = std::string(root_goal_id);
  record.stream_version = sequence;
  record.event_type = std::string(event_type);
  record.schema_version = 1;
  record.occurred_at = occurred_at;
  record.recorded_at = occurred_at;
  record.actor = meta.actor;
  record.workspace_id = meta.workspace.workspace_id;
  record.payload = payload;
  record.idempotency_key = meta.idempotency_key;

  const canonical::Value rendered = DZ_TRY(domain::Canonical(record));
  // The stream's readers decode every event strictly and refuse a stream with one they cannot
  // read (an idempotency key of under 8 characters, for one): such an event is never written.
  // Its refusal is the caller's invalid input (422), as the goal decoder's is; the decoder's
  // error stays its cause.
  if (auto decoded = domain::DecodeEventRecord("event", rendered); !decoded) {
    auto fault = std::make_shared<const core::Fault>(ValidationFault(decoded.error().Message()));
    // The text is copied out before the fault is moved into the error below.
    std::string text = fault->Error();
    return errors::Fail(
        errors::Error::WithDetail(std::move(text), std::move(fault), decoded.error()));
  }
  canonical::Object stored;
  stored.Set("event", NormalizeRequestJSON(rendered));
  // Without owners the member is left out, not stored as an empty list.
  if (!private_owner_ids.empty()) {
    canonical::Array owners;
    owners.reserve(private_owner_ids.size());
    for (const std::string& owner : private_owner_ids) owners.emplace_back(owner);
    stored.Set("_private_conflict_owner_ids", canonical::Value(std::move(owners)));
  }
  const std::string json = DZ_TRY(canonical::Encode(canonical::Value(std::move(stored))));

  // The column takes the id from the actor's canonical form when that holds a string, and
  // otherwise keeps the id as given.
  std::string actor_id = meta.actor.actor_id;
  if (const canonical::Value* id = actor.AsObject().Find("actor_id"); id && id->IsString()) {
    actor_id = id->AsString();
  }
  EventInsertRow row;
  row.id = record.event_id;
  row.workspace_id = meta.workspace.workspace_id;
  row.root_goal_id = std::string(root_goal_id);
  row.sequence = sequence;
  row.event_type = std::string(event_type);
  row.aggregate_type = std::string(EventAggregateType(event_type));
  row.aggregate_id = EventAggregateID(payload, root_goal_id);
  // This is the stream's sequence even when the aggregate is a memory, not a count of that
  // memory's own events.
  row.aggregate_version = sequence;
  row.payload_json = json;
  row.actor_id = std::move(actor_id);
  row.idempotency_key = meta.idempotency_key;
  row.session_id = meta.session_id;
  row.occurred_at = occurred_at;
  DZ_TRY(InsertEventRow(tx, row));
  return record;
}

}  // namespace darovidiz::service
