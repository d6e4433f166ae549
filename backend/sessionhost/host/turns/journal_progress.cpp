// The host's progress of a turn, assembled from the journal's progress: tasks, the timeline with
// its subagent lifecycles, and the execution facts the turn may show.
#include "platform/text/ascii.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

// The order of the entries is the order of the JSON keys. A task with an empty
// `reported_lifecycle` is written with `id`, `title` and `status` alone.
const domain::Fields<ProgressTimelineTask>& ProgressTimelineTask::Table() {
  using T = ProgressTimelineTask;
  static const domain::Fields<T> table{
      Written<&T::id>("id"),
      Written<&T::title>("title"),
      Written<&T::status>("status"),
      OmitEmpty(Written<&T::reported_lifecycle>("reported_lifecycle")),
  };
  return table;
}

const domain::Fields<TimelineBatch>& TimelineBatch::Table() {
  using B = TimelineBatch;
  // An empty `activity_ids` is still written, as `[]`, while an empty `task_events` drops its key,
  // so a reader must take a missing `task_events` as none.
  static const domain::Fields<B> table{
      Written<&B::offset>("offset"),
      Written<&B::activity_ids>("activity_ids"),
      OmitEmpty(Written<&B::task_events>("task_events")),
  };
  return table;
}

const domain::Fields<ProgressTimeline>& ProgressTimeline::Table() {
  using T = ProgressTimeline;
  static const domain::Fields<T> table{
      Written<&T::version>("version"),
      Written<&T::text>("text"),
      Written<&T::batches>("batches"),
  };
  return table;
}

namespace {

std::optional<std::string> Present(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// `starts_with` has to come first, because `substr` throws when the id is shorter than the prefix.
// Exactly 48 lower-case hex digits must follow the prefix: 47 digits, or an `A` among them, make
// the id an ordinary one.
bool NativeTaskID(std::string_view id, std::string_view prefix) {
  return id.starts_with(prefix) && platform::text::IsLowerHex(id.substr(prefix.size()), 48);
}

ProgressTimeline TimelineOf(const sessionjournal::Timeline& t, std::string_view host_id) {
  ProgressTimeline out;
  out.version = t.version;
  out.text = t.text;
  for (const sessionjournal::TimelineBatch& b : t.batches) {
    TimelineBatch batch;
    batch.offset = b.offset;
    batch.activity_ids = b.activity_ids;
    for (const sessionjournal::Task& task : b.task_events) {
      ProgressTimelineTask shown;
      shown.id = task.id;
      shown.title = task.title;
      shown.status =
          task.status == "pending" || task.status == "in_progress" ? task.status : "unknown";
      // Judged on the journal's own status, not on `shown.status`: a `completed` task with the
      // detail `result_reported` is shown as `unknown`, and passing that on would turn its empty
      // lifecycle into `finished`.
      shown.reported_lifecycle =
          RecordedNativeLifecycle(host_id, task.id, task.title, task.status, Present(task.category),
                                  std::nullopt, Present(task.detail));
      // `RecordedNativeLifecycle` answers `started` from the detail `start` whatever the status
      // is, so a task that has left `in_progress` would still look as if it had just begun.
      if (shown.reported_lifecycle == "started" && task.status != "in_progress")
        shown.reported_lifecycle.clear();
      batch.task_events.push_back(std::move(shown));
    }
    out.batches.push_back(std::move(batch));
  }
  return out;
}

TurnExecutionView ExecutionViewOf(const sessionjournal::ExecutionState& e) {
  TurnExecutionView v;
  // Edits are shown only once the turn's ownership generation is known.
  if (e.generation > 0) v.edits = e.edits;
  v.activities = e.activities;
  v.session_title = e.session_title;
  v.files_read = e.files_read;
  v.files_edited = e.files_edited;
  v.schema_version = 1;
  // An empty model id hides its provenance too, while a model id without a provenance is shown
  // with the provenance unset. The effort below follows the same rule.
  if (!e.model_id.empty()) {
    v.model_id = e.model_id;
    v.model_provenance = Present(e.model_provenance);
  }
  if (!e.effort.empty()) {
    v.effort = e.effort;
    v.effort_provenance = Present(e.effort_provenance);
  }
  v.claude_ultracode = e.claude_ultracode;
  // Without a phase the three times stay unset, even when the journal holds numbers for them.
  if (!e.server_phase.empty()) {
    v.server_phase = e.server_phase;
    v.started_at_ms = e.started_at_ms;
    v.elapsed_ms = e.elapsed_ms;
    v.completed_at_ms = e.completed_at_ms;
  }
  if (e.usage_present) {
    TurnUsage u;
    u.cost_usd_ticks = e.cost_usd_ticks;
    u.cost_provenance = e.cost_provenance;
    u.input_tokens = e.input_tokens;
    u.output_tokens = e.output_tokens;
    u.total_tokens = e.total_tokens;
    v.usage = u;
  }
  // Copied outside the usage block, so a revision can be shown while `usage` is unset.
  v.usage_observation_revision = e.usage_observation_revision;
  return v;
}

}  // namespace

// A plain `task-3` recorded in two turns gets two public ids, because the session handle and the
// idempotency key go into the second form. An id such as `grok_task_` with its 48 digits leaves
// both out and so stays the same for one session and host.
std::string NativeObservedPublicID(std::string_view session_id, std::string_view host_id,
                                   std::string_view native_id,
                                   const sessionjournal::Identity& identity) {
  // A runtime's own public task id names the same subagent in every turn; any other id only
  // within the turn that recorded it.
  if (NativeTaskID(native_id, "codex_task_") || NativeTaskID(native_id, "grok_task_"))
    return Opaque("native_task_", {session_id, host_id, native_id});
  return Opaque("native_task_", {session_id, host_id, identity.session_handle,
                                 identity.idempotency_key, native_id});
}

std::string RecordedNativeLifecycle(std::string_view host_id, std::string_view task_id,
                                    std::string_view title, std::string_view status,
                                    const std::optional<std::string>& category,
                                    const std::optional<std::string>& /*parent_id*/,
                                    const std::optional<std::string>& detail) {
  const bool grok =
      host_id == "grok_build" && NativeTaskID(task_id, "grok_task_") && title == "Grok subagent";
  const bool codex = host_id == "codex" && NativeTaskID(task_id, "codex_task_") && !title.empty();
  // The check of `detail` here is what allows `*detail` below. A task that is no native subagent
  // gets an empty string, not an error.
  if (!(grok || codex) || category != std::optional<std::string>("subagent") || !detail) return "";
  if (*detail == "start") return "started";
  if (*detail == "result_reported" && status == "unknown") return "finished";
  return "";
}

// Leaves `turn_id` unset and keeps the task ids as the journal has them, in the task list and in
// the timeline alike.
ProgressView AssembleProgress(const sessionjournal::Progress& p, std::string_view host_id) {
  ProgressView v;
  v.cursor = p.cursor;
  v.assistant_text = p.assistant_text;
  for (const sessionjournal::Task& t : p.tasks) {
    v.tasks.push_back(ObservedTask{t.id, t.title, t.status, Present(t.category),
                                   Present(t.parent_id), Present(t.detail)});
  }
  v.phase = Present(p.phase);
  if (p.execution) {
    v.generation = p.execution->generation;
    // A disabled timeline is left out whole even if one is still stored; the other execution facts
    // are shown all the same.
    if (p.execution->timeline && !p.execution->timeline_disabled)
      v.timeline = TimelineOf(*p.execution->timeline, host_id);
    v.execution = ExecutionViewOf(*p.execution);
  }
  v.cancel_requested = p.cancel_requested;
  v.updated_at_ms = p.updated_at.UnixMillis();
  return v;
}

}  // namespace darovidiz::sessionhost::host
