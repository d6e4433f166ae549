// The history of a goal stream as an actor may see it: which stored events the actor may see at
// all, and the payload each shows. The resume bundle, its replay and the timeline read the
// stream through the same functions.
//
// Every function runs in the caller's transaction and writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/event.h"
#include "platform/errors/errors.h"
#include "service/stream_events.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// A stored continuity event: the whole stored payload object and its decoded "event" member.
struct StoredEvent {
  canonical::Object stored;
  domain::EventRecord event;
};

// One event of a history read as the reader sees it, with what it was decoded as; decoded's
// projection text and digest are the event's when decoded->fixed_projection.
struct HistoryEvent {
  domain::EventRecord event;
  std::shared_ptr<const DecodedStreamEvent> decoded;
};

// The events of the root stream after the sequence (at most limit stored events when a limit
// is given), those the meta's actor may see, projected for it, by sequence. The limit counts
// stored events before the visibility filter. A stored payload that does not read fails the
// whole call ("persisted JSON is invalid", "persisted JSON is not an object", "continuity event
// payload is invalid"). With a cache, rows whose bytes it has decoded before are not decoded
// again, and what the read decodes is kept there.
errors::Result<std::vector<HistoryEvent>> HistoryEventsInTx(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit, const core::CommandMeta& meta,
    StreamEventCache* cache);
// The same events without what they were decoded as.
errors::Result<std::vector<domain::EventRecord>> HistoryInTx(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit, const core::CommandMeta& meta,
    StreamEventCache* cache = nullptr);

// The history projection of an event when it is the same for every reader (every event but a
// detected drift, whose projection depends on the reader and the drift's row), or nothing.
std::optional<domain::EventRecord> FixedHistoryProjection(const domain::EventRecord& event);

// The stored payload read as an event: a canonical object whose "event" decodes strictly.
errors::Result<StoredEvent> DecodeStoredEvent(const platform::sql::Value& payload);

// Whether the meta's actor may see the stored event of the root stream: an owner list decides
// first, then drift visibility for drift events, then the member memories of a resolved
// conflict (through its stored receipt); every other event is visible.
errors::Result<bool> AuditEventVisible(const core::CallContext& ctx, store::Tx& tx,
                                       std::string_view root_goal_id,
                                       const canonical::Object& stored,
                                       const core::CommandMeta& meta,
                                       const domain::EventRecord& event);
// The same test given the stored owner list ("_private_conflict_owner_ids"; null without one).
errors::Result<bool> AuditEventVisible(const core::CallContext& ctx, store::Tx& tx,
                                       std::string_view root_goal_id,
                                       const canonical::Value* private_owners,
                                       const core::CommandMeta& meta,
                                       const domain::EventRecord& event);

// The event as history shows a visible one: no idempotency key, a memory write reduced to its
// write count, a conflict resolution to its outcome, a detected drift to its projection for the
// actor. A drift event that does not load is an error.
errors::Result<domain::EventRecord> HistoryEventProjection(const core::CallContext& ctx,
                                                           store::Tx& tx,
                                                           const core::CommandMeta& meta,
                                                           const domain::EventRecord& event);

}  // namespace darovidiz::service
