// The journal's side of a turn event: which event kinds the host records and what each one
// carries into the turn's public events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "sessionhost/host/turn.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionhost::host {

// One event of a running turn as the journal records it: a provider event ("phase", "usage",
// "provider", "task_upsert", "task_remove", "assistant_delta") or one of the host's own turn
// steps ("ownership", "admission", "timing", "edits").
struct TurnJournalEvent {
  int64_t turn_generation = 0;
  std::string kind;
  std::string text;
  std::optional<ObservedTask> task;
  std::string phase;
  std::optional<TurnExecutionView> execution;
};

// The public event of a turn event; kErrInvalidRequest (also for an unknown kind, with the text
// "...: public provider event kind") when the kind's condition fails. Reads no journal.
errors::Result<sessionjournal::PublicEvent> PublicEventOf(const TurnJournalEvent& event);

// Whether a recorded model id may be shown: a valid recorded model id whose last path part is
// none of "unknown", "default", "claude-default" and "unavailable" (in any case).
bool PublicRecordedModelID(std::string_view model);

}  // namespace darovidiz::sessionhost::host
