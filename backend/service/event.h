// Continuity events: the one record every write of a goal stream leaves behind, appended in the
// same transaction as the change it records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/event.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

// Appends one event to the stream of root_goal_id at sequence (the stream version the command
// produced, also the event's aggregate version) and gives the record written. The type must be
// a catalogued event type (checked before an id is drawn); the stored payload is
// {"event": the record's canonical object after request normalisation} plus
// "_private_conflict_owner_ids" when private_owner_ids is not empty. The aggregate is named by
// the type's part before its first "." and by the payload's top-level "goal_id", else
// "memory_id" (non-empty strings), else the root goal id. A second event at the same sequence of
// a stream fails with the database's error.
errors::Result<domain::EventRecord> AppendEvent(const core::CallContext& ctx,
                                                const Service& service, store::Tx& tx,
                                                std::string_view root_goal_id, int64_t sequence,
                                                const canonical::Object& payload,
                                                const core::CommandMeta& meta,
                                                std::string_view event_type, Instant occurred_at,
                                                const std::vector<std::string>& private_owner_ids);

// The aggregate type of an event type: its part before the first ".", or the whole type.
std::string_view EventAggregateType(std::string_view event_type);

// The aggregate id of an event: the payload's top-level "goal_id" when it is a non-empty string,
// else its "memory_id" likewise, else the root goal id.
std::string EventAggregateID(const canonical::Object& payload, std::string_view root_goal_id);

}  // namespace darovidiz::service
