// The journal's side of a turn event: which event kinds the host records and what each one
// carries into the turn's public events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "sessionhost/host/turns/turn.h"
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

// Usage a turn may record: each count 0 to 2000000000, input and output adding up to the total,
// a cost of 0 to 9000000000000000 ticks reported by the provider, no provenance without a cost.
bool ValidTurnUsage(const TurnUsage& usage);

// The provider's usage as a turn records it.
TurnUsage TurnUsageOf(const ProviderUsage& usage);

// The journal's form of a provider event, field for field; PublicEventOf then checks it.
TurnJournalEvent JournalEventOf(const ProviderEvent& event);

// The public event of a turn event; kErrInvalidRequest (also for an unknown kind, with the text
// "...: public provider event kind") when the kind's condition fails. Reads no journal.
errors::Result<sessionjournal::PublicEvent> PublicEventOf(const TurnJournalEvent& event);

// Whether a recorded model id may be shown: a valid recorded model id whose last path part is
// none of "unknown", "default", "claude-default" and "unavailable" (in any case).
bool PublicRecordedModelID(std::string_view model);

// The lifecycle a recorded native subagent task reports: "started" or "finished" for a Grok
// Build subagent task or a Codex child task of category "subagent" with detail "start" or
// "result_reported" (the latter only with status "unknown"); empty for anything else. The parent
// id takes no part.
std::string RecordedNativeLifecycle(std::string_view host_id, std::string_view task_id,
                                    std::string_view title, std::string_view status,
                                    const std::optional<std::string>& category,
                                    const std::optional<std::string>& parent_id,
                                    const std::optional<std::string>& detail);

// The host's progress of a turn of the host from the journal's progress (the turn key left
// empty): tasks in order, the timeline with each task event's shown status ("pending",
// "in_progress", else "unknown") and reported lifecycle, and the execution facts, where edits
// show only at a positive generation and timing only with a server phase.
ProgressView AssembleProgress(const sessionjournal::Progress& progress, std::string_view host_id);

}  // namespace darovidiz::sessionhost::host
