/*
 * Maps a running turn's events to the public events its journal may hold, refusing whatever does
 * not fit its kind. Provider events first go through JournalEventOf, which copies without judging;
 * the host's own steps can be built as turn events directly. PublicEventOf then picks a branch by
 * kind, checks the event and fills a fresh public event with that kind's fields alone, so surplus
 * input is either refused or dropped. The functions share no state and can be called in any order.
 */
#include "sessionhost/host/turns/journal_events.h"

#include "platform/text/text.h"
#include "sessionhost/host_errors.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionhost::host {

namespace {

errors::Result<sessionjournal::PublicEvent> Refused() { return errors::Fail(kErrInvalidRequest); }

// The public kind is "execution" for each stage, so a reader tells them apart by stage. The
// execution is engaged here, which lets callers write through it at once.
sessionjournal::PublicEvent ExecutionEvent(std::string_view stage) {
  sessionjournal::PublicEvent out;
  out.kind = "execution";
  out.execution.emplace();
  out.execution->stage = std::string(stage);
  return out;
}

bool ServerPhase(std::string_view phase) {
  return phase == "running" || phase == "completed" || phase == "failed" || phase == "interrupted";
}

// A usage event carries the execution's usage and nothing else of an event.
bool ValidUsageEvent(const TurnJournalEvent& e) {
  // Other execution fields are not looked at: the ones JournalEventOf fills for a "usage" event
  // pass this check and are simply not copied later.
  if (e.turn_generation != 0 || !e.text.empty() || !e.phase.empty() || e.task) return false;
  return e.execution && e.execution->usage && ValidTurnUsage(*e.execution->usage);
}

}  // namespace

bool ValidTurnUsage(const TurnUsage& u) {
  constexpr int64_t kMaxTokens = 2000000000;
  constexpr int64_t kMaxCostTicks = 9000000000000000;
  auto tokens = [](int64_t v) { return v >= 0 && v <= kMaxTokens; };
  // Presence decides, not the amount: a reported cost of 0 still needs its provenance.
  const bool cost_ok = u.cost_usd_ticks
                           ? *u.cost_usd_ticks >= 0 && *u.cost_usd_ticks <= kMaxCostTicks &&
                                 u.cost_provenance == "provider_reported"
                           : u.cost_provenance.empty();
  // The ranges are tested before the sum, so the addition sees only counts of 0 to 2000000000.
  // Input 1 and output 2 pass with total 3 and fail with total 4.
  return tokens(u.input_tokens) && tokens(u.output_tokens) && tokens(u.total_tokens) &&
         u.input_tokens + u.output_tokens == u.total_tokens && cost_ok;
}

bool PublicRecordedModelID(std::string_view model) {
  if (!sessionjournal::ValidRecordedModelID(model)) return false;
  // For "openai/default" only "default" is compared, so a prefix cannot hide a placeholder name.
  // An id ending in a slash leaves an empty part, which is refused below.
  const size_t slash = model.rfind('/');
  const std::string lower =
      platform::text::ToLower(slash == std::string_view::npos ? model : model.substr(slash + 1));
  return !lower.empty() && lower != "unknown" && lower != "default" && lower != "claude-default" &&
         lower != "unavailable";
}

TurnUsage TurnUsageOf(const ProviderUsage& p) {
  TurnUsage u;
  u.input_tokens = p.input_tokens;
  u.output_tokens = p.output_tokens;
  u.total_tokens = p.total_tokens;
  u.cost_usd_ticks = p.cost_usd_ticks;
  u.cost_provenance = p.cost_provenance;
  return u;
}

// The generation stays 0, which a "usage" event must have to be accepted.
TurnJournalEvent JournalEventOf(const ProviderEvent& e) {
  TurnJournalEvent out;
  out.kind = e.kind;
  out.text = e.text;
  out.phase = e.phase;
  if (e.task) {
    ObservedTask task;
    task.id = e.task->id;
    task.title = e.task->title;
    task.status = e.task->status;
    task.detail = e.task->detail;
    task.category = e.task->category;
    task.parent_id = e.task->parent_id;
    out.task = std::move(task);
  }
  // The view is made even when the event has no usage: a "provider" event is valid without it,
  // while a "usage" event is then refused by PublicEventOf.
  if (e.kind == "usage" || e.kind == "provider") {
    TurnExecutionView x;
    if (e.usage) x.usage = TurnUsageOf(*e.usage);
    x.activities = e.activities;
    x.session_title = e.session_title;
    x.files_read = e.files_read;
    x.files_edited = e.files_edited;
    x.usage_observation_revision = e.usage_observation_revision;
    out.execution = std::move(x);
  }
  return out;
}

errors::Result<sessionjournal::PublicEvent> PublicEventOf(const TurnJournalEvent& e) {
  // May be empty, so each branch that reads it tests it first.
  const std::optional<TurnExecutionView>& x = e.execution;
  if (e.kind == "edits") {
    if (!x || !x->edits || !publicedit::Valid(*x->edits)) return Refused();
    auto out = ExecutionEvent("edits");
    out.execution->edits = x->edits;
    return out;
  }
  if (e.kind == "phase") {
    sessionjournal::PublicEvent out;
    out.kind = "phase";
    out.phase = e.phase;
    return out;
  }
  if (e.kind == "usage") {
    if (!ValidUsageEvent(e)) return Refused();
    const TurnUsage& u = *x->usage;
    auto out = ExecutionEvent("usage");
    out.execution->input_tokens = u.input_tokens;
    out.execution->output_tokens = u.output_tokens;
    out.execution->total_tokens = u.total_tokens;
    out.execution->cost_usd_ticks = u.cost_usd_ticks;
    out.execution->cost_provenance = u.cost_provenance;
    return out;
  }
  if (e.kind == "timing") {
    // The completion time is not required and passes through as it is, absent or set.
    if (!x || !x->server_phase || !x->started_at_ms || !x->elapsed_ms ||
        !ServerPhase(*x->server_phase))
      return Refused();
    auto out = ExecutionEvent("timing");
    out.execution->server_phase = *x->server_phase;
    out.execution->started_at_ms = *x->started_at_ms;
    out.execution->elapsed_ms = *x->elapsed_ms;
    out.execution->completed_at_ms = x->completed_at_ms;
    return out;
  }
  if (e.kind == "provider") {
    if (!x) return Refused();
    auto out = ExecutionEvent("provider");
    out.execution->activities = x->activities;
    out.execution->session_title = x->session_title;
    out.execution->files_read = x->files_read;
    out.execution->files_edited = x->files_edited;
    // Revision 1 alone counts as an observation; 0 gives false.
    out.execution->usage_observation = x->usage_observation_revision == 1;
    return out;
  }
  if (e.kind == "admission") {
    if (!x || !x->model_id || !PublicRecordedModelID(*x->model_id)) return Refused();
    // Comparing optionals lets an absent provenance fail like a wrong one, with nothing
    // dereferenced.
    if (x->model_provenance != std::optional<std::string>("request")) return Refused();
    // Effort and its provenance come together or not at all: "high" with "request" passes, either
    // one alone is refused.
    const bool no_effort = !x->effort && !x->effort_provenance;
    const bool requested_effort =
        x->effort && x->effort_provenance == std::optional<std::string>("request");
    if (!no_effort && !requested_effort) return Refused();
    auto out = ExecutionEvent("admission");
    out.execution->model_id = *x->model_id;
    out.execution->model_provenance = "request";
    out.execution->claude_ultracode = x->claude_ultracode;
    if (x->effort) {
      out.execution->effort = *x->effort;
      out.execution->effort_provenance = "request";
    }
    return out;
  }
  if (e.kind == "ownership") {
    // Generation 0 is the default, so an event whose generation was never set is refused.
    if (e.turn_generation <= 0 || x || e.task || !e.text.empty() || !e.phase.empty())
      return Refused();
    auto out = ExecutionEvent("ownership");
    out.execution->generation = e.turn_generation;
    return out;
  }
  if (e.kind == "task_upsert" || e.kind == "task_remove") {
    if (!e.task) return Refused();
    sessionjournal::PublicEvent out;
    out.kind = e.kind;
    out.task.emplace();
    out.task->id = e.task->id;
    // A removal carries the id alone, even if the event's task has more. For an upsert, absent
    // optional fields become empty strings, so the public task does not tell the two apart.
    if (e.kind == "task_upsert") {
      out.task->title = e.task->title;
      out.task->status = e.task->status;
      out.task->detail = e.task->detail.value_or("");
      out.task->category = e.task->category.value_or("");
      out.task->parent_id = e.task->parent_id.value_or("");
    }
    return out;
  }
  if (e.kind == "assistant_delta") {
    sessionjournal::PublicEvent out;
    out.kind = "assistant_delta";
    out.text = e.text;
    return out;
  }
  // Wrapping adds the text while callers can still match the error as kErrInvalidRequest.
  return errors::Fail(errors::WrapText(
      kErrInvalidRequest.Message() + ": public provider event kind", kErrInvalidRequest));
}

}  // namespace darovidiz::sessionhost::host
