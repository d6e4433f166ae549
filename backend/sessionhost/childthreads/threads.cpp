// One page of a child task's thread: the child session's journalled turns as events beside the
// parent's follow-up turns, each list paged by cursor, count and encoded size.
#include <algorithm>
#include <map>
#include <set>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "sessionhost/childthreads/childthreads.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::childthreads {
namespace {

using host::ChildThreadEvent;
using host::ChildThreadParentFollowup;
using sessionjournal::Entry;

std::unexpected<errors::Error> Invalid() { return errors::Fail(kErrInvalidRequest); }

// The closed set of journal statuses a thread may show. ReadTurn refuses an entry with another
// status, and that error ends the whole projection rather than skipping the one turn.
bool ThreadStatus(std::string_view status) {
  return status == sessionjournal::kPending || status == sessionjournal::kAccepted ||
         status == sessionjournal::kCompleted || status == sessionjournal::kAmbiguous;
}

// The terminal status of an entry: "ambiguous" for an ambiguous one; for a completed one the
// status of its accepted-turn receipt, which must be the session's and terminal; none while it
// runs.
Result<std::optional<std::string>> TerminalOf(const Entry& entry, std::string_view session_id) {
  // An ambiguous entry is answered before the receipt is looked at, so its receipt need not
  // decode. Pending and accepted entries give an empty optional, which callers read as not yet
  // ended.
  if (entry.status == sessionjournal::kAmbiguous) return std::optional<std::string>("ambiguous");
  if (entry.status != sessionjournal::kCompleted) return std::optional<std::string>();
  auto value = canonical::Decode(entry.receipt);
  if (!value || !value->IsObject()) return Invalid();
  const canonical::ObjectView o = value->AsObject();
  const canonical::Value* session = o.Find("session_id");
  const canonical::Value* status = o.Find("status");
  // A completed entry must carry a receipt for this very session. A missing or non-string field is
  // an error, not an unknown status.
  if (session == nullptr || !session->IsString() || session->AsString() != session_id ||
      status == nullptr || !status->IsString())
    return Invalid();
  const std::string_view s = status->AsString();
  if (s != "completed" && s != "failed" && s != "interrupted") return Invalid();
  return std::optional<std::string>(std::string(s));
}

// What a thread shows of one journalled turn.
struct TurnRead {
  // Already cut to the thread text bound, with the flag telling whether anything was cut off.
  BoundedText text;
  std::vector<publicactivity::Activity> activities;
  std::optional<sessionjournal::ExecutionState> execution;
  // Empty while the entry is pending or accepted.
  std::optional<std::string> terminal;
};

// Reads the journalled progress of one entry and checks it before anything is shown. The
// session_id is that of the session the entry belongs to: the child's for events, the parent's for
// follow-ups. TerminalOf compares it with the receipt.
Result<TurnRead> ReadTurn(const Deps& deps, const sync::Context& ctx, const Entry& entry,
                          std::string_view session_id) {
  if (!ThreadStatus(entry.status)) return Invalid();
  sessionjournal::Progress progress = DZ_TRY(deps.journal->Progress(ctx, entry.identity, 0));
  // The whole text is checked before it is cut, so a bad byte beyond the bound still fails the
  // turn. NUL is valid UTF-8 and therefore needs its own test.
  if (!platform::text::ValidUTF8(progress.assistant_text) ||
      progress.assistant_text.find('\0') != std::string::npos)
    return Invalid();
  TurnRead read;
  // Without an execution the list stays empty. The activities are copied here because the
  // execution itself is moved out further down.
  if (progress.execution) read.activities = progress.execution->activities;
  if (!publicactivity::Valid(read.activities)) return Invalid();
  read.terminal = DZ_TRY(TerminalOf(entry, session_id));
  read.text = BoundedChildThreadText(progress.assistant_text);
  read.execution = std::move(progress.execution);
  return read;
}

// The journal scope of a harness host under the host's workspace and agent.
sessionjournal::Identity ScopeOf(const Deps& deps, std::string_view host_id) {
  // Only the scope is filled in. It names no session, so callers must pick out their own entries
  // by session handle.
  sessionjournal::Identity id;
  id.scope.workspace_id = deps.host->options().workspace.workspace_id;
  id.scope.agent_id = deps.host->ActorAgentID();
  id.scope.host_id = std::string(host_id);
  return id;
}

// Builds the id from the parent session, the task and the entry's identity, with no list position
// or time. PageOf finds a cursor by comparing it with ids built anew on a later call, so changing
// these inputs would break cursors already handed out.
std::string ItemID(std::string_view prefix, std::string_view parent_session_id,
                   std::string_view task_id, const Entry& entry) {
  return Opaque(prefix, {parent_session_id, task_id, entry.identity.session_handle,
                         entry.identity.idempotency_key, entry.identity.request_fingerprint});
}

// An item for paging: the entry's creation time orders it, then its id.
template <class T>
struct Item {
  // Sorting uses this instant itself and not the record's created_at_ms, which is in milliseconds.
  platform::time::Instant created_at;
  T record;
};
// Oldest first. Entries made at the same instant fall back to their id, so the order does not
// depend on how the journal listed them and a cursor keeps its place between calls.
template <class T>
void SortItems(std::vector<Item<T>>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Item<T>& a, const Item<T>& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.record.id < b.record.id;
  });
}

// One list page written as {"<list>":[...],"<cursor>":...}.
template <class T>
struct PageJSON {
  std::string_view list_key, cursor_key;
  // Both pointers are borrowed and must be set before EncodedPageSize, which dereferences them
  // without a test.
  const std::vector<T>* items = nullptr;
  const std::optional<std::string>* cursor = nullptr;
};
// Writes the page in full just to measure it; the text is dropped. PageOf uses this to check its
// own arithmetic.
template <class T>
Result<size_t> EncodedPageSize(const PageJSON<T>& page) {
  std::string out = "{" + DZ_TRY(canonical::Encode(canonical::Value(page.list_key))) + ":[";
  for (size_t i = 0; i < page.items->size(); ++i) {
    if (i > 0) out += ',';
    DZ_TRY(domain::AppendTagged(out, (*page.items)[i]));
  }
  out += "]," + DZ_TRY(canonical::Encode(canonical::Value(page.cursor_key))) + ":";
  // The id goes between plain quotes without escaping, which matches the id length plus 2 that
  // Sized and PageOf reckon with. An absent cursor takes the 4 bytes of null.
  out += *page.cursor ? "\"" + **page.cursor + "\"" : std::string("null");
  out += '}';
  return out.size();
}

// The records in their paging order, each with its encoded size; a record whose page alone
// (with a cursor after it) would exceed the bound is left out and marks the history truncated.
template <class T>
struct Paged {
  // The two vectors run in parallel: sizes[i] is the encoded size of records[i], without the comma
  // between items.
  std::vector<T> records;
  std::vector<size_t> sizes;
};
// The truncated flag is only ever raised here, never cleared, so one flag can gather the result of
// several calls.
template <class T>
Result<Paged<T>> Sized(std::vector<T> sorted, std::string_view list_key,
                       std::string_view cursor_key, bool& truncated) {
  // {"list":[ and ],"cursor": and } around the items.
  const size_t frame = list_key.size() + cursor_key.size() + 11;
  Paged<T> out;
  for (T& record : sorted) {
    std::string text;
    DZ_TRY(domain::AppendTagged(text, record));
    // For "events" and "next_cursor" the frame is 6 + 11 + 11 = 28 bytes. With a 40-byte id, a
    // record is left out once its text exceeds the bound less 70. The cursor is counted even for
    // the last record, so whether a record is kept does not depend on what follows it.
    if (frame + text.size() + record.id.size() + 2 > host::kMaxChildThreadPageBytes) {
      truncated = true;
      continue;
    }
    out.sizes.push_back(text.size());
    out.records.push_back(std::move(record));
  }
  return out;
}

// The page after the cursor (from the first without one): at most limit records and at most
// the page bound of JSON; the cursor is the page's last id when records follow. A cursor that
// names no record is a conflict.
template <class T>
Status PageOf(const Paged<T>& all, std::string_view cursor, int64_t limit,
              std::string_view list_key, std::string_view cursor_key, std::vector<T>& page,
              std::optional<std::string>& next) {
  size_t start = 0;
  if (!cursor.empty()) {
    auto it = std::find_if(all.records.begin(), all.records.end(),
                           [&](const T& r) { return r.id == cursor; });
    // The records are rebuilt on each call, so a cursor may name one that is no longer listed.
    // Starting over from the first record would repeat items, hence the conflict.
    if (it == all.records.end()) return errors::Fail(kErrConflict);
    start = static_cast<size_t>(it - all.records.begin()) + 1;
  }
  // The cast relies on limit being at least 1, which ProjectChildThread checks. With 10 records, a
  // cursor on index 4 and a limit of 3, start is 5 and end is 8. A cursor on the last record gives
  // an empty page and no next cursor.
  size_t end = std::min(all.records.size(), start + static_cast<size_t>(limit));
  const size_t frame = list_key.size() + cursor_key.size() + 11;
  // The size of a page holding records start up to to. With a frame of 28 and two last records of
  // 100 and 200 bytes it is 28 + 100 + 1 + 200 + 4 = 333, the 4 being null; if more records
  // followed, the id length plus 2 would replace the 4.
  auto size_of = [&](size_t to) {
    size_t n = frame;
    for (size_t i = start; i < to; ++i) n += all.sizes[i] + (i > start ? 1 : 0);
    n += to < all.records.size() && to > start ? all.records[to - 1].id.size() + 2 : 4;
    return n;
  };
  // Drops records from the end until the page fits. The size is reckoned anew each time, since
  // shortening the page can turn a null cursor into an id. Sized has left out records too large to
  // stand alone, so the error for a single record guards that agreement.
  while (end > start && size_of(end) > host::kMaxChildThreadPageBytes) {
    if (end - start == 1) return Invalid();
    --end;
  }
  page.assign(all.records.begin() + static_cast<std::ptrdiff_t>(start),
              all.records.begin() + static_cast<std::ptrdiff_t>(end));
  // The test for a non-empty page also keeps back() from being called on an empty vector.
  next = end < all.records.size() && end > start ? std::optional(page.back().id) : std::nullopt;
  // The size reckoned is the size written.
  const size_t written = DZ_TRY(EncodedPageSize(PageJSON<T>{list_key, cursor_key, &page, &next}));
  if (written > host::kMaxChildThreadPageBytes) return Invalid();
  return {};
}

}  // namespace

// Gathers the parent's turns that were delivered to this task. A runtime without the delivery
// check, or a parent session not in the store, yields an empty list and no error; other store
// failures are passed on.
Result<Followups> Threads::ProjectParentFollowupItems(const sync::Context& ctx,
                                                      std::string_view parent_session_id,
                                                      std::string_view task_id) {
  Followups out;
  auto* check =
      dynamic_cast<host::ChildParentDeliveryCheck*>(deps_->host->options().runtime_public);
  if (check == nullptr) return out;
  auto parent = deps_->store->Get(ctx, parent_session_id);
  if (!parent) {
    if (errors::Is(parent.error(), kErrNotFound)) return out;
    return errors::Fail(parent.error());
  }
  // The newest segments within the bound (the history is in ordinal order).
  std::vector<Segment> segments = std::move(parent->history);
  if (segments.size() > kMaxParentSegments) {
    segments.erase(segments.begin(),
                   segments.end() - static_cast<std::ptrdiff_t>(kMaxParentSegments));
    out.history_truncated = true;
  }
  // Keyed by host so that each host's journal is read once, and ordered so that hosts come in
  // ascending order. The sets fold repeated handles together.
  std::map<std::string, std::set<std::string>> handles;
  for (const Segment& s : segments) {
    for (std::string& handle :
         host::RuntimeSegmentJournalKeys(parent_session_id, s.ordinal, s.generation))
      handles[s.host_id].insert(std::move(handle));
  }
  // The parent's entries of those segments, hosts in ascending order and each in the journal's
  // order; the newest within the bound.
  std::vector<Entry> entries;
  for (const auto& [host_id, set] : handles) {
    for (Entry& e : DZ_TRY(deps_->journal->Entries(ctx, ScopeOf(*deps_, host_id)))) {
      if (e.identity.scope.host_id == host_id && set.contains(e.identity.session_handle))
        entries.push_back(std::move(e));
    }
  }
  // The bound applies before the delivery check, which limits how many entries are verified and
  // read. The history is therefore marked truncated even if none of the dropped entries was a
  // follow-up.
  if (entries.size() > kMaxParentEntries) {
    // Positions are sorted instead of entries, so the survivors keep their journal order. With
    // creation times 10, 40, 20, 50, 30 and a bound of 3, positions 3, 1 and 4 are kept, and the
    // result reads 40, 50, 30.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const Entry& x = entries[a];
      const Entry& y = entries[b];
      if (x.created_at != y.created_at) return x.created_at > y.created_at;
      return x.identity.idempotency_key > y.identity.idempotency_key;
    });
    std::vector<bool> kept(entries.size(), false);
    for (size_t i = 0; i < kMaxParentEntries; ++i) kept[order[i]] = true;
    std::vector<Entry> newest;
    for (size_t i = 0; i < entries.size(); ++i)
      if (kept[i]) newest.push_back(std::move(entries[i]));
    entries = std::move(newest);
    out.history_truncated = true;
  }
  std::set<std::string> confirmed, ids;
  std::vector<Item<ChildThreadParentFollowup>> items;
  for (const Entry& e : entries) {
    // Verified before the turn is read, so an ordinary parent turn is skipped without its progress
    // or receipt being able to fail the projection.
    const bool delivered = DZ_TRY(check->VerifyChildParentDelivery(ctx, parent_session_id, task_id,
                                                                   e.identity.idempotency_key));
    if (!delivered) continue;
    // One idempotency key may stand for only one delivered entry. A second one, even from another
    // host or segment, fails the call instead of picking between them.
    if (!confirmed.insert(e.identity.idempotency_key).second) return errors::Fail(kErrConflict);
    TurnRead read = DZ_TRY(ReadTurn(*deps_, ctx, e, parent_session_id));
    ChildThreadParentFollowup f;
    f.id = ItemID("parentfollowup_", parent_session_id, task_id, e);
    if (!ids.insert(f.id).second) continue;
    f.status = e.status;
    f.assistant_text = std::move(read.text.text);
    f.text_truncated = read.text.truncated;
    f.activities = std::move(read.activities);
    f.terminal_status = std::move(read.terminal);
    f.created_at_ms = e.created_at.UnixMillis();
    f.updated_at_ms = e.updated_at.UnixMillis();
    items.push_back({e.created_at, std::move(f)});
  }
  SortItems(items);
  for (auto& item : items) out.items.push_back(std::move(item.record));
  return out;
}

// Resolves the task to its child session, builds and sorts the events, then pages them and the
// follow-ups separately. Each call rebuilds both lists in full; the cursors and the limit only
// choose what is returned.
Result<host::ChildThreadResponse> Threads::ProjectChildThread(
    const sync::Context& ctx, std::string_view parent_session_id, std::string_view task_id,
    std::string_view cursor, std::string_view followup_cursor, int64_t limit) {
  auto* resolver = dynamic_cast<host::ChildThreadResolver*>(deps_->host->options().runtime_public);
  if (resolver == nullptr || limit < 1 || limit > host::kMaxChildThreadLimit) return Invalid();
  // Only the shape of a cursor is checked here, before any lookup; an empty one means the first
  // page. Whether it names a record is settled in PageOf.
  if ((!cursor.empty() && !Matches(Patterns().idempotency_key, cursor)) ||
      (!followup_cursor.empty() && !Matches(Patterns().idempotency_key, followup_cursor)))
    return Invalid();
  const host::ChildThreadBinding binding =
      DZ_TRY(resolver->ResolveChildThread(ctx, parent_session_id, task_id));
  // The resolver's answer must be for the very parent and task asked about, since the child
  // session it names is read next.
  if (binding.parent_session_id != parent_session_id || binding.task_id != task_id ||
      !Matches(Patterns().identifier, binding.child_session_id))
    return Invalid();
  // A one-task projection built only to run the binding's id, name and host through the shared
  // validation. The pending status and the zeros are filler and are not returned.
  host::ChildTasksProjection one;
  one.tasks.push_back({binding.task_id, binding.display_name, binding.source_host_id, "pending", 0,
                       std::nullopt, std::nullopt, 0, std::nullopt});
  DZ_TRY(host::ValidateChildTasks(one));
  const Session child = DZ_TRY(deps_->store->Get(ctx, binding.child_session_id));
  std::set<std::string> handles;
  for (const Segment& s : child.history) {
    // A child session may have segments on other hosts; only those on the binding's source host
    // count, as only that host's journal is read below.
    if (s.host_id != binding.source_host_id) continue;
    for (std::string& handle :
         host::RuntimeSegmentJournalKeys(binding.child_session_id, s.ordinal, child.generation))
      handles.insert(std::move(handle));
  }
  std::vector<Item<ChildThreadEvent>> items;
  for (const Entry& e :
       DZ_TRY(deps_->journal->Entries(ctx, ScopeOf(*deps_, binding.source_host_id)))) {
    if (e.identity.scope.host_id != binding.source_host_id ||
        !handles.contains(e.identity.session_handle))
      continue;
    TurnRead read = DZ_TRY(ReadTurn(*deps_, ctx, e, binding.child_session_id));
    ChildThreadEvent event;
    event.id = ItemID("childthread_", parent_session_id, task_id, e);
    if (auto model = ChildThreadModel(read.execution)) {
      event.model_id = std::move(model->value);
      event.model_provenance = std::move(model->provenance);
    }
    if (auto effort = ChildThreadEffort(read.execution)) {
      event.effort = std::move(effort->value);
      event.effort_provenance = std::move(effort->provenance);
    }
    const Timing timing = ChildThreadTiming(read.execution);
    event.started_at_ms = timing.started_at_ms;
    // An elapsed time needs a settled entry as well as a finished server phase. If the phase is
    // completed with 1200 ms recorded but the entry is still accepted, the event shows its start
    // and no elapsed time. This must run before read.terminal is moved out below.
    if (read.terminal && *read.terminal != "ambiguous") event.elapsed_ms = timing.elapsed_ms;
    event.status = e.status;
    event.assistant_text = std::move(read.text.text);
    event.text_truncated = read.text.truncated;
    event.activities = std::move(read.activities);
    event.terminal_status = std::move(read.terminal);
    event.created_at_ms = e.created_at.UnixMillis();
    event.updated_at_ms = e.updated_at.UnixMillis();
    items.push_back({e.created_at, std::move(event)});
  }
  SortItems(items);
  std::vector<ChildThreadEvent> sorted;
  for (Item<ChildThreadEvent>& item : items) sorted.push_back(std::move(item.record));
  host::ChildThreadResponse answer;
  Followups followups = DZ_TRY(ProjectParentFollowupItems(ctx, parent_session_id, task_id));
  // Assigned before the calls to Sized, which may raise the flag further; assigned after them, it
  // would wipe out what they found.
  answer.history_truncated = followups.history_truncated;
  const Paged<ChildThreadEvent> events =
      DZ_TRY(Sized(std::move(sorted), "events", "next_cursor", answer.history_truncated));
  const Paged<ChildThreadParentFollowup> parent =
      DZ_TRY(Sized(std::move(followups.items), "parent_followups", "parent_followups_next_cursor",
                   answer.history_truncated));
  // Each list has its own cursor, and the limit and byte bound apply to each separately, so the
  // two together can hold up to twice the limit.
  DZ_TRY(PageOf(events, cursor, limit, "events", "next_cursor", answer.events, answer.next_cursor));
  DZ_TRY(PageOf(parent, followup_cursor, limit, "parent_followups", "parent_followups_next_cursor",
                answer.parent_followups, answer.parent_followups_next_cursor));
  answer.parent_session_id = std::string(parent_session_id);
  answer.task = {std::string(task_id), binding.display_name, binding.source_host_id};
  return answer;
}

}  // namespace darovidiz::sessionhost::childthreads
