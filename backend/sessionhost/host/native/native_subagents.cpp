// The native subagent task list: the journal's recorded subagent tasks of the session's segments
// on the host, then the provider's snapshot of the retained session, each task checked, bounded
// and published under its public id; the session is read again after the provider answered and
// a change in between is a conflict.
#include "sessionhost/host/native/native_subagents.h"

#include <algorithm>
#include <map>
#include <set>

#include <re2/re2.h>

#include "internal/jsonwriter/jsonwriter.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/native/native_subagent_reads.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::OmitEmpty;
using domain::Written;

// Builds one task list from two sources and measures it before it is returned.
// ProjectNativeSubagents first lays down the journal's tasks and indexes them by public id; an
// observation with the same id then takes over that slot, and others are appended.
// TaskOfObservation decides what an observation may claim, and for Codex NativeParentReadReady
// must pass both before the provider is asked and after it has answered. Exceeding a limit fails
// the request instead of shortening the list. The size count relies on key arrays that have to
// match the Table() functions.
bool CodexTaskID(std::string_view id) {
  static const RE2 kCodex("^codex_task_[0-9a-f]{48}$");
  return RE2::FullMatch(id, kCodex);
}
bool GrokTaskID(std::string_view id) {
  static const RE2 kGrok("^grok_task_[0-9a-f]{48}$");
  return RE2::FullMatch(id, kGrok);
}
// Ids of these forms may recur in several journal entries of a session; the list builder treats a
// repeat of any other id as a conflict.
bool RuntimePublicTaskID(std::string_view id) { return CodexTaskID(id) || GrokTaskID(id); }

// This is 2^53 - 1: up to here a reader that keeps JSON numbers as doubles holds every integer
// exactly.
constexpr int64_t kMaxSafeInteger = 9007199254740991;

// An unlisted effort is no error for the caller; the task is published without one.
bool KnownEffort(std::string_view effort) {
  for (std::string_view e : {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"})
    if (effort == e) return true;
  return false;
}

// The segments of the session whose turns the journal may hold: its history, and the active and
// pending segments when the history does not hold them yet.
std::vector<Segment> JournalSegments(const Session& session) {
  // Segments are matched by ordinal, so none is added twice: a history of 1 and 2 with active 2
  // and pending 3 gives 1, 2, 3.
  std::vector<Segment> segments = session.history;
  for (const auto& extra : {session.active, session.pending}) {
    if (extra && std::none_of(segments.begin(), segments.end(),
                              [&](const Segment& s) { return s.ordinal == extra->ordinal; }))
      segments.push_back(*extra);
  }
  return segments;
}

// One observation checked for a task list; the task built from it, or kErrInvalidRequest.
Result<NativeSubagentTask> TaskOfObservation(const acp::NativeSubagentObservation& o,
                                             const acp::NativeSubagentSnapshot& snapshot,
                                             std::string_view session_id,
                                             std::string_view host_id) {
  const bool codex = host_id == "codex";
  // A Codex task is live only when both the snapshot and its own observation say so; for other
  // hosts the snapshot alone decides.
  const bool live = snapshot.live && (codex ? o.observation_live : true);
  bool valid = false;
  // Any other host id leaves valid false, so its observations are refused.
  if (host_id == "grok_build")
    valid = GrokTaskID(o.id) && o.name == "Grok subagent" && !o.thread_available;
  else if (codex)
    valid = CodexTaskID(o.id) && !o.name.empty() && o.name.size() <= kMaxNativeTaskNameBytes;
  // A finished lifecycle must come with status "unknown", because the end of the run was seen but
  // not its result; "finished" with "in_progress" is refused as a contradiction.
  valid = valid && (o.status == "in_progress" || o.status == "unknown") &&
          (o.reported_lifecycle.empty() || o.reported_lifecycle == "started" ||
           o.reported_lifecycle == "finished") &&
          (o.reported_lifecycle != "finished" || o.status == "unknown") && o.observed_at_ms >= 0;
  if (!valid) return errors::Fail(kErrInvalidRequest);
  // Without a live snapshot, only a Codex child from a ready registry passes, and then only with a
  // readable thread and status "unknown", so nothing is shown as in progress from stored data
  // alone.
  const bool admitted = snapshot.live || (codex && snapshot.read_state == "ready" &&
                                          o.thread_available && o.status == "unknown");
  if (!admitted) return errors::Fail(kErrInvalidRequest);
  NativeSubagentTask task;
  // An observation belongs to no journal entry, hence the empty identity. It replaces a recorded
  // task only where both yield the same public id.
  task.id = NativeObservedPublicID(session_id, host_id, o.id, {});
  task.name = o.name;
  task.host_id = std::string(host_id);
  task.status = o.status;
  task.reported_lifecycle = o.reported_lifecycle;
  task.observed_at_ms = o.observed_at_ms;
  task.live = live;
  task.thread_available = o.thread_available;
  // An elapsed time is accepted for a live running task or a finished one, and 0 is valid. A value
  // of 1200 on a task with no reported lifecycle fails the observation instead of being dropped.
  if (o.observed_elapsed_ms) {
    const int64_t elapsed = *o.observed_elapsed_ms;
    const bool running = live && o.status == "in_progress" && o.reported_lifecycle == "started";
    if (elapsed < 0 || elapsed > kMaxSafeInteger ||
        !(running || o.reported_lifecycle == "finished"))
      return errors::Fail(kErrInvalidRequest);
    task.observed_elapsed_ms = elapsed;
    task.timing_provenance = "host_observed";
  }
  // Model and effort are what was requested, not what was seen to run, and the provenance says so.
  // A value that fails its check is left out together with its provenance, so neither appears
  // alone.
  if (codex) {
    if (PublicRecordedModelID(o.requested_model)) {
      task.model_id = o.requested_model;
      task.model_provenance = "requested";
    }
    if (KnownEffort(o.requested_effort)) {
      task.effort = o.requested_effort;
      task.effort_provenance = "requested";
    }
  }
  return task;
}

// The journal entries of the scope under the given session handles, newest first, at most the
// newest kMaxNativeJournalEntries of them, each with its current tasks: in one read where the
// journal offers it, else the entries and then their tasks (in one read, or each through its
// progress).
Result<std::vector<sessionjournal::EntryTasks>> EntriesWithTasks(
    const sync::Context& ctx, Journal* journal, const sessionjournal::Scope& scope,
    const std::set<std::string>& handles) {
  // The cast also yields null for a null journal, so both cases answer kErrUnsupported.
  auto* scoped = dynamic_cast<JournalEntries*>(journal);
  if (scoped == nullptr) return errors::Fail(kErrUnsupported);
  sessionjournal::Identity of;
  of.scope = scope;
  const std::vector<std::string> wanted(handles.begin(), handles.end());
  // An empty optional means the journal has no combined read and the slower path below is taken; a
  // failed read returns its error at once.
  std::optional<std::vector<sessionjournal::EntryTasks>> both =
      DZ_TRY(scoped->EntriesWithTasks(ctx, of, wanted, kMaxNativeJournalEntries));
  if (both) return std::move(*both);
  std::vector<sessionjournal::EntryTasks> out;
  std::vector<sessionjournal::Identity> identities;
  for (sessionjournal::Entry& e :
       DZ_TRY(scoped->EntriesOf(ctx, of, wanted, kMaxNativeJournalEntries))) {
    // The identity is copied before the entry is moved from on the next line. Both vectors grow
    // together, so index n names the same entry in each.
    identities.push_back(e.identity);
    out.push_back({std::move(e), {}});
  }
  // The lists are matched to entries by position, so the batch must answer in the order of the
  // identities.
  std::optional<std::vector<std::vector<sessionjournal::Task>>> batch =
      DZ_TRY(scoped->TaskLists(ctx, identities));
  for (size_t n = 0; n < out.size(); ++n) {
    if (batch) {
      out[n].tasks = std::move((*batch)[n]);
    } else {
      // Costs one journal read per entry, which is why it is the last resort.
      out[n].tasks = DZ_TRY(journal->Progress(ctx, identities[n], 0)).tasks;
    }
  }
  return out;
}

// Segments on other hosts are skipped, so their turns cannot enter this host's list. The set
// merges keys that several segments share.
std::set<std::string> SegmentHandles(std::string_view session_id, const Session& session,
                                     const std::vector<Segment>& segments,
                                     std::string_view host_id) {
  std::set<std::string> handles;
  for (const Segment& s : segments)
    if (s.host_id == host_id)
      for (std::string& h : RuntimeSegmentJournalKeys(session_id, s.ordinal, session.generation))
        handles.insert(std::move(h));
  return handles;
}

}  // namespace

// Keys and their order must match kTaskKeys. If they drift apart, NativeTaskListSize gives no
// count and each list is encoded just to measure it.
const domain::Fields<NativeSubagentTask>& NativeSubagentTask::Table() {
  using T = NativeSubagentTask;
  static const domain::Fields<T> table{
      Written<&T::id>("id"),
      Written<&T::name>("name"),
      Written<&T::host_id>("host_id"),
      Written<&T::status>("status"),
      OmitEmpty(Written<&T::reported_lifecycle>("reported_lifecycle")),
      Written<&T::observed_at_ms>("observed_at_ms"),
      Written<&T::live>("live"),
      Written<&T::thread_available>("thread_available"),
      OmitEmpty(Written<&T::model_id>("model_id")),
      OmitEmpty(Written<&T::model_provenance>("model_provenance")),
      OmitEmpty(Written<&T::effort>("effort")),
      OmitEmpty(Written<&T::effort_provenance>("effort_provenance")),
      OmitEmpty(Written<&T::observed_elapsed_ms>("observed_elapsed_ms")),
      OmitEmpty(Written<&T::timing_provenance>("timing_provenance")),
  };
  return table;
}

// The same rule binds this table to kListKeys. An empty read_state is omitted, while tasks is
// written even when the list is empty.
const domain::Fields<NativeSubagentTasks>& NativeSubagentTasks::Table() {
  using T = NativeSubagentTasks;
  static const domain::Fields<T> table{
      Written<&T::schema_version>("schema_version"),
      Written<&T::available>("available"),
      Written<&T::live>("live"),
      OmitEmpty(Written<&T::read_state>("read_state")),
      Written<&T::tasks>("tasks"),
  };
  return table;
}

namespace {

// The keys of the two tagged forms, in their tables' order.
constexpr std::string_view kTaskKeys[] = {"id",
                                          "name",
                                          "host_id",
                                          "status",
                                          "reported_lifecycle",
                                          "observed_at_ms",
                                          "live",
                                          "thread_available",
                                          "model_id",
                                          "model_provenance",
                                          "effort",
                                          "effort_provenance",
                                          "observed_elapsed_ms",
                                          "timing_provenance"};
constexpr std::string_view kListKeys[] = {"schema_version", "available", "live", "read_state",
                                          "tasks"};

// The length is compared first, which keeps keys[i++] inside the array. Only keys are compared: a
// change in which members are omitted when empty has to be carried into the size functions by
// hand.
template <class R, size_t N>
bool TableKeysAre(const std::string_view (&keys)[N]) {
  const domain::Fields<R>& table = R::Table();
  if (table.size() != N) return false;
  size_t i = 0;
  for (const auto& f : table)
    if (f.key != keys[i++]) return false;
  return true;
}

// The size of a tagged object of the keys with their values' sizes; a member without a value is
// left out.
template <size_t N>
size_t ObjectSize(const std::string_view (&keys)[N], const std::optional<size_t> (&values)[N]) {
  size_t n = 2;  // {}
  bool first = true;
  for (size_t i = 0; i < N; ++i) {
    if (!values[i]) continue;
    // Adds a comma for all but the first member, then the quoted key, the colon and the value. For
    // {"live":true} that is 2 + 0 + 6 + 1 + 4 = 13.
    n += (first ? 0 : 1) + jsonwriter::StringSize(keys[i]) + 1 + *values[i];
    first = false;
  }
  return n;
}

size_t Text(const std::string& s) { return jsonwriter::StringSize(s); }
// The lengths of the words true and false.
size_t Bool(bool b) { return b ? 4 : 5; }
// A text left out when empty.
std::optional<size_t> Omitted(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<size_t>(Text(s));
}
// An optional member left out when absent.
std::optional<size_t> Omitted(const std::optional<std::string>& s) {
  return s ? std::optional<size_t>(Text(*s)) : std::nullopt;
}
// Absence decides, not the value: an elapsed time of 0 is present and counts one digit.
std::optional<size_t> Omitted(const std::optional<int64_t>& v) {
  return v ? std::optional<size_t>(jsonwriter::IntSize(*v)) : std::nullopt;
}

// Values stand in the order of kTaskKeys, since ObjectSize pairs them by index. Both arrays share
// the template's N, so a missing or extra value does not compile, but two swapped values would.
size_t TaskSize(const NativeSubagentTask& t) {
  const std::optional<size_t> values[] = {Text(t.id),
                                          Text(t.name),
                                          Text(t.host_id),
                                          Text(t.status),
                                          Omitted(t.reported_lifecycle),
                                          jsonwriter::IntSize(t.observed_at_ms),
                                          Bool(t.live),
                                          Bool(t.thread_available),
                                          Omitted(t.model_id),
                                          Omitted(t.model_provenance),
                                          Omitted(t.effort),
                                          Omitted(t.effort_provenance),
                                          Omitted(t.observed_elapsed_ms),
                                          Omitted(t.timing_provenance)};
  return ObjectSize(kTaskKeys, values);
}

}  // namespace

std::optional<size_t> NativeTaskListSize(const NativeSubagentTasks& list) {
  // The tables do not change at run time, so they are compared once, on the first call.
  static const bool known =
      TableKeysAre<NativeSubagentTask>(kTaskKeys) && TableKeysAre<NativeSubagentTasks>(kListKeys);
  if (!known) return std::nullopt;
  // Brackets, plus a comma before each task but the first: tasks of 100 and 120 bytes give 2 + 100
  // + 1 + 120 = 223.
  size_t tasks = 2;  // []
  for (size_t i = 0; i < list.tasks.size(); ++i)
    tasks += (i == 0 ? 0 : 1) + TaskSize(list.tasks[i]);
  const std::optional<size_t> values[] = {jsonwriter::IntSize(list.schema_version),
                                          Bool(list.available), Bool(list.live),
                                          Omitted(list.read_state), tasks};
  return ObjectSize(kListKeys, values);
}

// The empty state counts as known, so a provider that reports none is accepted; the caller refuses
// any state not listed here.
bool KnownNativeReadState(std::string_view state) {
  for (std::string_view s : {"", "ready", "unavailable", "route_mismatch", "framework_mismatch",
                             "read_unavailable", "context_changed"})
    if (state == s) return true;
  return false;
}

Status NativeSubagents::NativeParentReadReady(const sync::Context& ctx, std::string_view host_id,
                                              const Session& session) {
  // A pending segment means the session is about to move, so the active one is no longer a stable
  // parent to read from.
  if (!session.active || session.active->host_id != host_id || session.active->status != "active" ||
      session.pending)
    return errors::Fail(kErrConflict);
  std::set<std::string> handles;
  // Only the active segment's keys are used; turns under earlier segments do not affect readiness.
  for (std::string& h :
       RuntimeSegmentJournalKeys(session.id, session.active->ordinal, session.generation))
    handles.insert(std::move(h));
  const sessionjournal::Scope scope{host_.options_.workspace.workspace_id, host_.ActorAgentID(),
                                    std::string(host_id)};
  auto* scoped = dynamic_cast<JournalEntries*>(host_.journal_);
  if (scoped == nullptr) return errors::Fail(kErrUnsupported);
  sessionjournal::Identity of;
  of.scope = scope;
  bool settled = false;
  const std::vector<std::string> wanted(handles.begin(), handles.end());
  // Past the bound the newest entries decide; the check still fails closed below.
  for (const sessionjournal::Entry& e :
       DZ_TRY(scoped->EntriesOf(ctx, of, wanted, kMaxNativeJournalEntries))) {
    if (e.status == sessionjournal::kPending) continue;
    if (e.status == sessionjournal::kAccepted) {
      settled = true;
      continue;
    }
    if (e.status != sessionjournal::kCompleted) return errors::Fail(kErrConflict);
    // A completed entry is not enough by itself: its receipt must decode, name this session and
    // carry a final status, otherwise the parent is refused.
    const std::optional<AcceptedTurn> turn = DecodeAcceptedTurnReceipt(e.receipt);
    if (!turn || turn->session_id != session.id ||
        (turn->status != "completed" && turn->status != "failed" && turn->status != "interrupted"))
      return errors::Fail(kErrConflict);
    settled = true;
  }
  // An empty journal ends here as well, so a parent without any turn is not readable.
  if (!settled) return errors::Fail(kErrConflict);
  return {};
}

Result<NativeSubagentTasks> NativeSubagents::ProjectNativeSubagents(const sync::Context& ctx,
                                                                    std::string_view session_id,
                                                                    std::string_view host_id) {
  NativeSubagentTasks out;
  const bool codex = host_id == "codex";
  // Stays in place when the provider is not asked, so a Codex list says that the registry was not
  // read; other hosts begin with no state.
  if (codex) out.read_state = "unavailable";
  {
    // The lock covers the capability lookup only and is released before the store, journal and
    // provider are called.
    std::shared_lock lock(host_.state_.mu);
    if (auto it = host_.state_.capabilities.find(host_id); it != host_.state_.capabilities.end())
      out.available = it->second.subagents;
  }
  auto stored = host_.store_->Get(ctx, session_id);
  if (!stored) {
    // The availability found above is still reported for an unknown session.
    if (errors::Is(stored.error(), kErrNotFound)) return out;
    return errors::Fail(stored.error());
  }
  const Session session = std::move(*stored);
  if (session.history.size() > kMaxNativeHistorySegments) return errors::Fail(kErrInvalidRequest);
  const std::set<std::string> handles =
      SegmentHandles(session_id, session, JournalSegments(session), host_id);
  const sessionjournal::Scope scope{host_.options_.workspace.workspace_id, host_.ActorAgentID(),
                                    std::string(host_id)};

  // The recorded tasks, by public id.
  std::map<std::string, size_t, std::less<>> position;
  // Public ids of recorded Codex children, kept apart so that a ready registry can displace just
  // these rows later.
  std::set<std::string> recorded_codex;
  const std::vector<sessionjournal::EntryTasks> entries =
      DZ_TRY(EntriesWithTasks(ctx, host_.journal_, scope, handles));
  for (const sessionjournal::EntryTasks& recorded : entries) {
    const sessionjournal::Entry& entry = recorded.entry;
    for (const sessionjournal::Task& t : recorded.tasks) {
      if (t.category != "subagent") continue;
      // The entry's identity is passed along so that an id with meaning only inside one turn can
      // be told apart from the same id in another.
      const std::string id = NativeObservedPublicID(session_id, host_id, t.id, entry.identity);
      if (codex && CodexTaskID(t.id)) recorded_codex.insert(id);
      // Entries come newest first, so the first record of a runtime id is the latest and older
      // ones are skipped. For any other id a repeat means that two tasks would share one public
      // id, so the request fails.
      if (position.contains(id)) {
        if (RuntimePublicTaskID(t.id)) continue;
        return errors::Fail(kErrConflict);
      }
      // Tested only when a row is to be added, so skipped repeats do not count towards the limit.
      if (out.tasks.size() == kMaxNativeTasks) return errors::Fail(kErrInvalidRequest);
      if ((t.status != "pending" && t.status != "in_progress" && t.status != "unknown") ||
          t.id.empty() || t.title.size() > kMaxNativeTaskNameBytes)
        return errors::Fail(kErrInvalidRequest);
      // Stored before the push, when the current size equals the index the task will get.
      position[id] = out.tasks.size();
      NativeSubagentTask task;
      task.id = id;
      task.name = t.title;
      task.host_id = std::string(host_id);
      task.status = t.status;
      // The lifecycle helper takes absent fields as empty optionals, while the journal keeps them
      // as empty strings.
      const auto present = [](const std::string& s) {
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
      };
      task.reported_lifecycle =
          RecordedNativeLifecycle(host_id, t.id, t.title, t.status, present(t.category),
                                  present(t.parent_id), present(t.detail));
      // This is the entry's creation time, so tasks of one turn share it and are ordered by id in
      // the sort.
      task.observed_at_ms = entry.created_at.UnixMillis();
      out.tasks.push_back(std::move(task));
    }
  }

  auto* native = Offers<ProviderNativeSubagents>(host_.provider_);
  // When the session is not active on this host, the list consists of the recorded tasks alone.
  if (native != nullptr && session.active && session.active->host_id == host_id) {
    // Any failure of the check, not only a conflict, is answered with the recorded tasks and this
    // state; the provider is not asked.
    if (codex && !NativeParentReadReady(ctx, host_id, session)) {
      out.read_state = "context_changed";
      return out;
    }
    // Kept so that the handle can be compared after the provider has answered.
    const std::string handle =
        DZ_TRY(host_.store_->ProviderHandle(ctx, session_id, session.generation));
    const acp::NativeSubagentSnapshot snapshot = DZ_TRY(
        native->NativeSubagentSnapshot(ctx, host_id, session_id, handle, session.generation));
    if (snapshot.tasks.size() > kMaxNativeObservations ||
        !KnownNativeReadState(snapshot.read_state))
      return errors::Fail(kErrInvalidRequest);
    out.live = snapshot.live;
    out.read_state = snapshot.read_state;
    // A ready durable registry is the authority on the Codex children the turns recorded.
    if (codex && snapshot.read_state == "ready" && !snapshot.tasks.empty()) {
      // Other recorded rows stay. An empty snapshot does not get here, so a registry that lists
      // nothing does not wipe what the turns recorded.
      std::erase_if(out.tasks,
                    [&](const NativeSubagentTask& t) { return recorded_codex.contains(t.id); });
      // Erasing shifts the remaining rows, so every stored index has to be rebuilt before the loop
      // below uses it.
      position.clear();
      for (size_t i = 0; i < out.tasks.size(); ++i) position[out.tasks[i].id] = i;
    }
    for (const acp::NativeSubagentObservation& o : snapshot.tasks) {
      NativeSubagentTask task = DZ_TRY(TaskOfObservation(o, snapshot, session_id, host_id));
      if (auto it = position.find(task.id); it != position.end()) {
        // The observation replaces the whole row, name and time included; nothing of the recorded
        // task is merged in.
        out.tasks[it->second] = std::move(task);
        continue;
      }
      if (out.tasks.size() == kMaxNativeTasks) return errors::Fail(kErrInvalidRequest);
      position[task.id] = out.tasks.size();
      out.tasks.push_back(std::move(task));
    }
    const Session now = DZ_TRY(host_.store_->Get(ctx, session_id));
    // The snapshot describes the session as it was when asked. If segment 3 was active then and
    // segment 4 is now, the tasks belong to the wrong segment and the request fails.
    const bool same = now.generation == session.generation && now.active &&
                      now.active->ordinal == session.active->ordinal &&
                      now.active->host_id == host_id;
    if (!same) return errors::Fail(kErrConflict);
    const std::string handle_now =
        DZ_TRY(host_.store_->ProviderHandle(ctx, session_id, now.generation));
    // The handle can change while generation and segment stay the same, so it is compared too. A
    // Codex parent that is no longer ready is an error here, unlike before the snapshot, because
    // the rows already depend on it.
    if (handle_now != handle || (codex && !NativeParentReadReady(ctx, host_id, now)))
      return errors::Fail(kErrConflict);
  }

  // Oldest first. Public ids are unique in the list, so the tie-break gives one fixed order even
  // though std::sort is not stable.
  std::sort(out.tasks.begin(), out.tasks.end(), [](const auto& a, const auto& b) {
    if (a.observed_at_ms != b.observed_at_ms) return a.observed_at_ms < b.observed_at_ms;
    return a.id < b.id;
  });
  // The answer's size is counted, not written; written only where the count does not apply.
  std::optional<size_t> size = NativeTaskListSize(out);
  if (!size) {
    // Reached only when the key arrays and the tables disagree; the encoded text is used for its
    // length and then dropped.
    auto encoded = domain::TaggedJSON(out);
    if (!encoded) return errors::Fail(kErrInvalidRequest);
    size = encoded->size();
  }
  // A list of exactly the maximum size still passes.
  if (*size > kMaxNativeTaskListBytes) return errors::Fail(kErrInvalidRequest);
  return out;
}

}  // namespace darovidiz::sessionhost::host
