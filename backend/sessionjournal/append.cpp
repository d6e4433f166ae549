/*
 * Appends public events to a turn's journal and reads the turn's progress back. An append
 * validates and sanitises the event, then within a transaction loads the progress row, folds the
 * event into its decoded parts, inserts an event row at the next cursor and writes the progress
 * row back; that row therefore still sums up events deleted by the trimming. Readers decode the
 * row and the events after a cursor. Decoded events and execution states are kept in two caches
 * keyed by their stored JSON, both guarded by decoded_mu_. The public append calls signal Changed
 * once their transaction has ended, whether or not it succeeded.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/stored.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "publicedit/publicedit.h"
#include "sessionjournal/journal_rows.h"
#include "sessionjournal/lookup.h"
#include "sessionjournal/sessionjournal.h"
#include "sessionjournal/timeline.h"

namespace darovidiz::sessionjournal {

namespace {

namespace sql = platform::sql;
namespace text = platform::text;
using publicactivity::Sanitize;

// Bounds the assistant text held in the progress row; beyond it the oldest bytes are cut from the
// front.
constexpr size_t kMaxAssistantBytes = 65536;
// How much of the held assistant text is sanitised again together with each delta, so that a
// credential split across deltas is still caught.
constexpr size_t kResanitizedTail = 4096;
// Inclusive: CheckConsistent accepts a stored cost of exactly this many ticks.
constexpr int64_t kMaxCostTicks = 9000000000000000;

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. U+00E9 is C3 A9: C3 masks
// to C0 and starts a character, A9 masks to 80 and continues it.
bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last max bytes of s, starting at a character boundary.
std::string Tail(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // The start moves only forward, so the result may fall short of max but not exceed it. For the
  // four bytes 61 C3 A9 62 and a max of 2, start is 2, inside the character, moves to 3 and leaves
  // only the last byte.
  size_t start = s.size() - max;
  while (start < s.size() && Continuation(s[start])) ++start;
  s.erase(0, start);
  return s;
}

using rows::ProgressRow;

// Turns an absent row into an error, so that callers can use the row without a check. A turn's
// progress row must thus exist before its first event is appended.
Result<ProgressRow> ReadProgressRow(sql::Tx& tx, const Identity& id) {
  std::optional<ProgressRow> row = DZ_TRY(rows::ProgressOf(tx, id));
  if (!row) return errors::Fail("session journal progress row is missing");
  return std::move(*row);
}

// Both forms stand for a turn without a stored execution state, and neither reaches the parser.
bool EmptyState(std::string_view json) { return json.empty() || json == "{}"; }

// A cost and its provenance stand or fall together. A cost of 0 passes if it is provider_reported
// and usage is present; a provenance without a cost fails. The usage stage of FoldExecution keeps
// to this by setting or clearing the two as a pair.
Status CheckConsistent(const ExecutionState& s) {
  const bool ok = s.cost_usd_ticks
                      ? (*s.cost_usd_ticks >= 0 && *s.cost_usd_ticks <= kMaxCostTicks &&
                         s.cost_provenance == "provider_reported" && s.usage_present)
                      : s.cost_provenance.empty();
  if (!ok) return errors::Fail("invalid persisted public usage cost");
  return {};
}

// The decoded parts of a progress row.
struct Decoded {
  std::vector<Task> tasks;
  ExecutionState state;
  // Tells a stored state from the default one: ReadProgress leaves its execution unset when this
  // is false, while AppendEvent folds into the default state either way.
  bool has_state = false;
  std::optional<Terminal> terminal;
};

// The row's parts; state_of decodes and checks a stored execution state that is not empty.
template <class StateOf>
Result<Decoded> DecodeRow(const ProgressRow& row, StateOf&& state_of) {
  Decoded d;
  // A part that does not decode fails the whole row, so AppendEvent returns before it could
  // overwrite a row it did not fully understand.
  std::vector<Task> tasks = DZ_TRY(DecodeTasks(row.tasks_json));
  d.tasks = std::move(tasks);
  if (!EmptyState(row.execution_json)) {
    d.state = DZ_TRY(state_of(row.execution_json));
    d.has_state = true;
  }
  // A null and an empty text both mean that no terminal has been recorded.
  if (row.terminal_json && !row.terminal_json->empty()) {
    Result<Terminal> terminal = domain::ParseStored<Terminal>(*row.terminal_json);
    if (!terminal) return errors::Fail("invalid persisted public projection");
    d.terminal = std::move(*terminal);
  }
  return d;
}

// Applies the fields belonging to the event's stage; a stage not named here changes nothing. On an
// error the state must be discarded, as AppendEvent does by returning before it writes.
Status FoldExecution(ExecutionState& state, const Execution& e) {
  if (e.stage == "ownership") {
    // Generation 0 means not yet owned. The first ownership event sets it, the same one may come
    // again, and another is refused: 0 to 3 and 3 to 3 pass, 3 to 4 fails.
    if (state.generation != 0 && state.generation != e.generation) {
      return errors::Fail("conflicting turn admission generation");
    }
    state.generation = e.generation;
  } else if (e.stage == "edits") {
    // Edits can be checked only against a known generation, so the ownership event has to be
    // folded first.
    if (state.generation < 1) return errors::Fail("edit admission ownership unavailable");
    // All receipts are checked before the merge, so one of another generation refuses the whole
    // set.
    for (const publicedit::Receipt& r : e.edits->receipts) {
      if (r.generation != state.generation) {
        return errors::Fail("public edit admission generation mismatch");
      }
    }
    auto [merged, ok] = publicedit::Merge(state.edits, e.edits);
    if (!ok) return errors::Fail("conflicting public edit receipt");
    state.edits = std::move(merged);
  } else if (e.stage == "provider") {
    // Counts the observations themselves, so the state changes even when an observation repeats
    // the same figures.
    if (e.usage_observation) ++state.usage_observation_revision;
    state.activities = publicactivity::Merge(state.activities, e.activities);
    for (const publicactivity::Activity& a : e.activities) {
      // The anchor is set only if the merged list holds the activity's id; otherwise the timeline
      // would refer to an activity the state does not have.
      const bool kept =
          std::any_of(state.activities.begin(), state.activities.end(),
                      [&](const publicactivity::Activity& h) { return h.id == a.id; });
      if (kept) internal::AnchorTimelineActivity(state, a.id);
    }
    if (!e.session_title.empty()) state.session_title = e.session_title;
    // These counts only grow: after 5, a later event reporting 3 leaves 5.
    state.files_read = std::max(state.files_read, e.files_read);
    state.files_edited = std::max(state.files_edited, e.files_edited);
  } else if (e.stage == "admission") {
    state.model_id = e.model_id;
    state.model_provenance = e.model_provenance;
    // An empty effort keeps the held one, and its provenance moves only together with it. The
    // model fields above are replaced even by empty values.
    if (!e.effort.empty()) {
      state.effort = e.effort;
      state.effort_provenance = e.effort_provenance;
    }
    state.claude_ultracode = e.claude_ultracode;
  } else if (e.stage == "timing") {
    // All four timing fields are replaced, so each timing event must carry the complete set and
    // not just what changed.
    state.server_phase = e.server_phase;
    state.started_at_ms = e.started_at_ms;
    state.elapsed_ms = e.elapsed_ms;
    state.completed_at_ms = e.completed_at_ms;
  } else if (e.stage == "usage") {
    // A reported cost replaces the held one. Without one, the held cost survives only if the token
    // counts are unchanged, since it belongs to those counts. With 10, 5 and 15 tokens held at a
    // cost of 200, the same counts keep 200, while 12, 5 and 17 clear it.
    if (e.cost_usd_ticks) {
      state.cost_usd_ticks = e.cost_usd_ticks;
      state.cost_provenance = e.cost_provenance;
    } else if (!(state.usage_present && state.input_tokens == e.input_tokens &&
                 state.output_tokens == e.output_tokens && state.total_tokens == e.total_tokens)) {
      state.cost_usd_ticks.reset();
      state.cost_provenance.clear();
    }
    // Stored only after the comparison above, which needs the previous counts.
    state.input_tokens = e.input_tokens;
    state.output_tokens = e.output_tokens;
    state.total_tokens = e.total_tokens;
    state.usage_present = true;
  }
  return {};
}

// The event with its owner-visible texts sanitised: task titles and details, terminal
// summaries and session titles (a session title stays on one line).
PublicEvent SanitizeTexts(PublicEvent e) {
  // An assistant delta passes through here unchanged: it can be judged only together with the held
  // text, which AppendEvent does.
  if (e.kind == kTaskUpsert && e.task) {
    e.task->title = Sanitize(e.task->title, 512);
    e.task->detail = Sanitize(e.task->detail, 1024);
  }
  if (e.terminal) e.terminal->summary = Sanitize(e.terminal->summary, 1024);
  if (e.execution && !e.execution->session_title.empty()) {
    std::string title = Sanitize(e.execution->session_title, 512);
    // One space replaces one newline, so the length stays as Sanitize left it.
    std::replace(title.begin(), title.end(), '\n', ' ');
    e.execution->session_title = std::move(title);
  }
  return e;
}

}  // namespace

// Leaves the entry's status alone; a turn of any status but completed or ambiguous takes the
// event.
Status Journal::AppendPublicEvent(const sync::Context& ctx, const Identity& identity,
                                  const PublicEvent& event) {
  return AppendOne(ctx, identity, event, false);
}

// The change to accepted and the event share one transaction, so neither is stored without the
// other. A turn already accepted just gets the event.
Status Journal::AcceptWithEvent(const sync::Context& ctx, const Identity& identity,
                                const PublicEvent& event) {
  return AppendOne(ctx, identity, event, true);
}

Status Journal::AppendOne(const sync::Context& ctx, const Identity& identity,
                          const PublicEvent& event, bool accept) {
  if (Status s = identity.Validate(); !s) return s;
  if (Status s = ValidateEvent(event); !s) return s;
  // Each receipt names its own workspace and host, and both must be those of the turn. This needs
  // no database, so it is settled before the transaction.
  if (event.kind == kExecution && event.execution->edits) {
    for (const publicedit::Receipt& r : event.execution->edits->receipts) {
      if (r.workspace_id != identity.scope.workspace_id || r.host_id != identity.scope.host_id) {
        return errors::Fail("public edit receipt ownership mismatch");
      }
    }
  }
  const PublicEvent clean = SanitizeTexts(event);
  // Checked again because sanitising may have changed the texts, and this form is the one that
  // gets stored.
  if (Status s = ValidateEvent(clean); !s) return s;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    // The status is read in the transaction that appends, so the decision and the write rest on
    // the same state.
    Entry held = DZ_TRY(internal::GetEntry(tx, identity));
    if (accept && held.status != kAccepted) {
      // As MarkAccepted refuses.
      if (held.status == kCompleted) return errors::Fail("completed turn cannot change state");
      if (held.status == kAmbiguous) {
        // The stored reason goes into the message, while kErrTurnAmbiguous is handed on as the
        // wrapped error.
        return errors::Fail(errors::WrapText(
            kErrTurnAmbiguous.Message() + ": " + held.ambiguity_reason, kErrTurnAmbiguous));
      }
      DZ_TRY(rows::AcceptEntry(tx, identity, Now().UnixMillis()));
    }
    // Matters for the plain append: with accept set, both of these statuses have already returned
    // above. held still carries the status from before AcceptEntry.
    if (held.status == kCompleted || held.status == kAmbiguous) {
      return errors::Fail("terminal turn cannot receive progress");
    }
    EventRecord appended = DZ_TRY(AppendEvent(tx, Now(), identity, clean));
    return {};
  });
  Changed(identity);
  if (!s) return std::unexpected(MapError(s.error()));
  return s;
}

// Stores the longest run of leading events that passes, so an error does not mean that nothing was
// stored. If the fourth of five is refused by the checks, the first three are appended and the
// fourth's error is returned. An empty batch succeeds without a transaction.
Status Journal::AppendPublicEvents(const sync::Context& ctx, const Identity& identity,
                                   std::span<const PublicEvent> events) {
  if (Status s = identity.Validate(); !s) return s;
  // The checks each append makes before its transaction; the first event refused by them ends
  // the batch there.
  std::vector<PublicEvent> clean;
  std::optional<Error> refused;
  for (const PublicEvent& event : events) {
    if (Status s = ValidateEvent(event); !s) {
      refused = s.error();
      break;
    }
    if (event.kind == kExecution && event.execution->edits) {
      for (const publicedit::Receipt& r : event.execution->edits->receipts) {
        if (r.workspace_id != identity.scope.workspace_id || r.host_id != identity.scope.host_id)
          refused = Error("public edit receipt ownership mismatch");
      }
      // Leaves the outer loop; the loop over the receipts runs to its end and can only set this
      // same error again.
      if (refused) break;
    }
    PublicEvent sanitized = SanitizeTexts(event);
    if (Status s = ValidateEvent(sanitized); !s) {
      refused = s.error();
      break;
    }
    clean.push_back(std::move(sanitized));
  }
  if (clean.empty()) {
    if (refused) return errors::Fail(*refused);
    return {};
  }
  std::optional<Error> stopped;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    // Cleared at the start, so that a body run anew would not carry over the error of an earlier
    // run.
    stopped.reset();
    Entry held = DZ_TRY(internal::GetEntry(tx, identity));
    // One check serves the whole batch, because AppendEvent writes events and progress but not the
    // entry's status.
    if (held.status == kCompleted || held.status == kAmbiguous) {
      return errors::Fail("terminal turn cannot receive progress");
    }
    for (size_t i = 0; i < clean.size(); ++i) {
      // Each event in a savepoint of its own, so that one failing midway leaves the ones
      // before it as they were appended.
      DZ_TRY(tx.Exec("SAVEPOINT journal_event"));
      if (Result<EventRecord> appended = AppendEvent(tx, Now(), identity, clean[i]); !appended) {
        stopped = appended.error();
        // ROLLBACK TO undoes the event's writes but leaves the savepoint open, so the RELEASE
        // after it is still needed.
        DZ_TRY(tx.Exec("ROLLBACK TO journal_event"));
        DZ_TRY(tx.Exec("RELEASE journal_event"));
        // If the first event fails there is nothing to keep, and the transaction fails. Later on,
        // success is returned so that the earlier events are committed, and stopped carries the
        // error out.
        return i == 0 ? errors::Fail(*stopped) : Status{};
      }
      DZ_TRY(tx.Exec("RELEASE journal_event"));
    }
    return {};
  });
  Changed(identity);
  if (!s) return std::unexpected(MapError(s.error()));
  // Comes before refused because it concerns an earlier event: refused belongs to the one just
  // after the last of clean.
  if (stopped) return std::unexpected(MapError(*stopped));
  if (refused) return errors::Fail(*refused);
  return {};
}

// Works inside the caller's transaction and leaves the check of the turn's status to the caller.
// Everything is computed and serialised in memory before the first write.
Result<EventRecord> Journal::AppendEvent(sql::Tx& tx, Instant now, const Identity& identity,
                                         const PublicEvent& given) {
  DZ_TRY(ValidateEvent(given));
  ProgressRow row = DZ_TRY(ReadProgressRow(tx, identity));
  Decoded decoded =
      DZ_TRY(DecodeRow(row, [this](std::string_view json) { return DecodeExecution(json); }));
  std::vector<Task>& tasks = decoded.tasks;
  ExecutionState& state = decoded.state;
  std::optional<Terminal>& terminal = decoded.terminal;
  std::string phase = row.phase.value_or("");
  // Moved out of the row, so later steps must use assistant and not row.assistant_text.
  std::string assistant = std::move(row.assistant_text);
  bool cancel = row.cancel_requested != 0;

  // Must run before the event is applied, as it is given the state, text and tasks as they were
  // held until now.
  internal::StartOrDisableTimeline(state, assistant, tasks);

  PublicEvent event = given;
  if (event.kind == kPhase) {
    phase = event.phase;
  } else if (event.kind == kTerminal) {
    terminal = event.terminal;
  } else if (event.kind == kExecution) {
    DZ_TRY(FoldExecution(state, *event.execution));
  } else if (event.kind == kTaskRemove) {
    // An id that is not in the list removes nothing, yet the event is still stored and takes a
    // cursor.
    std::erase_if(tasks, [&](const Task& t) { return t.id == event.task->id; });
  } else if (event.kind == kTaskUpsert) {
    internal::AnchorTimelineTask(state, identity.scope.host_id, *event.task);
    tasks = Upsert(std::move(tasks), *event.task);
  } else if (event.kind == kAssistantDelta) {
    // The delta is sanitised together with the end of the held text; what the event carries
    // is what the sanitised text gained past the part it shares with the held one.
    // The combined text is the held text's first start bytes followed by the sanitised rest;
    // both share those bytes, so only the sanitised part is compared and kept apart.
    size_t start = assistant.size() > kResanitizedTail ? assistant.size() - kResanitizedTail : 0;
    while (start < assistant.size() && Continuation(assistant[start])) ++start;
    // Judged from the start of a line where the window holds one, as the whole text is: a
    // value that stands alone on its line is judged so only there.
    if (start > 0) {
      // With 10000 held ASCII bytes start is 5904; a newline at 5950 moves it to 5951. If the
      // newline is the last held byte, only the delta itself is sanitised.
      const size_t feed = assistant.find('\n', start);
      if (feed != std::string::npos) start = feed + 1;
    }
    std::string rest = assistant.substr(start);
    rest += event.text;
    // The limit is in effect none, since cutting here would lose held text. Lengths are bounded
    // later, separately for the event and for the row.
    const std::string sanitized = Sanitize(rest, std::numeric_limits<int64_t>::max());
    const size_t combined_size = start + sanitized.size();
    // Reads the combined text by position without building it, as the unchanged front may be long.
    auto combined_at = [&](size_t i) { return i < start ? assistant[i] : sanitized[i - start]; };
    size_t common = start;
    const size_t bound = std::min(assistant.size(), combined_size);
    while (common < bound && assistant[common] == sanitized[common - start]) ++common;
    while (common > 0 && common < combined_size && Continuation(combined_at(common))) --common;
    // Held "Hello" and delta " you" share 5 bytes, so the gain is " you". If sanitising turned
    // "key=ab" plus "cd" into "key=***", they would share 4 and the gain would be "***". Stepping
    // back to a character start can take common below start, and then the gain also needs bytes
    // from the held front.
    std::string gain = common >= start ? sanitized.substr(common - start)
                                       : assistant.substr(common, start - common) + sanitized;
    // Also reached when the sanitised text is merely a shorter beginning of the held one. No row
    // is written and the cursor does not rise; the record carries the last stored cursor.
    if (gain.empty()) {
      // Nothing left to show (the delta held only dropped characters): nothing changes.
      return EventRecord{row.cursor, given, Instant::FromUnixMillis(row.updated_at_ms)};
    }
    // Limits only what the event carries; the held text below still takes the whole sanitised
    // part.
    if (gain.size() > 4096) gain = Sanitize(gain, 4096);
    event.text = gain;
    // The timeline takes the event's text, after the limit, and not the held text.
    internal::AppendTimelineText(state, event.text);
    // The window is replaced and not just extended, so a credential recognised only with this
    // delta also disappears from the held text.
    assistant.resize(start);
    assistant += sanitized;
    assistant = Tail(std::move(assistant), kMaxAssistantBytes);
  } else if (event.kind == kCancelRequested) {
    // No event kind resets this: once requested, the cancellation stays in the row.
    cancel = true;
  }

  const int64_t cursor = row.cursor + 1;
  // A failure to serialise any of the parts returns before the tables are touched.
  std::string payload = DZ_TRY(domain::TaggedJSON(event));
  std::string execution = DZ_TRY(domain::TaggedJSON(state));
  std::optional<std::string> terminal_json;
  if (terminal) {
    std::string t = DZ_TRY(domain::TaggedJSON(*terminal));
    terminal_json = std::move(t);
  }
  const int64_t ms = now.UnixMillis();

  // The new event counts towards the limit applied below: with a limit of 3, cursor 5 deletes
  // everything through 2 and keeps 3 to 5.
  DZ_TRY(rows::InsertEvent(tx, identity, {cursor, std::move(payload), ms}));
  DZ_TRY(rows::UpdateProgress(
      tx, identity,
      ProgressRow{
          .cursor = cursor,
          .assistant_text = std::move(assistant),
          .tasks_json = EncodeTasks(tasks),
          .phase = phase.empty() ? std::nullopt : std::optional<std::string>(phase),
          .execution_json = std::move(execution),
          .cancel_requested = cancel ? 1 : 0,
          .terminal_json = terminal_json,
          .updated_at_ms = ms,
      }));
  // Cursors of a turn are consecutive from 1, so the newest N are those above cursor - N (and
  // while that is below 1 there is nothing older to delete).
  if (cursor - max_public_events_ >= 1)
    DZ_TRY(rows::DeleteEventsThrough(tx, identity, cursor - max_public_events_));
  // Carries the event as stored, so a delta's text may differ from the given one. The time here is
  // now itself, while the row keeps it in whole milliseconds.
  return EventRecord{cursor, std::move(event), now};
}

// Events enter the cache only after parsing and validation, so a hit skips both. The lock is not
// held while parsing; two threads may therefore decode the same text at once, which costs time but
// gives the same result.
Result<PublicEvent> Journal::DecodeEvent(std::string_view payload_json) {
  {
    std::lock_guard lock(decoded_mu_);
    // The copy is made under the lock, because another thread may clear the map right after.
    if (auto it = decoded_.find(payload_json); it != decoded_.end()) return it->second;
  }
  Result<PublicEvent> event = domain::ParseStored<PublicEvent>(payload_json);
  if (!event) return errors::Fail("invalid persisted public projection");
  if (!ValidateEvent(*event)) return errors::Fail("persisted public event invalid");
  std::lock_guard lock(decoded_mu_);
  // When either limit would be passed, the whole cache is dropped; there is no order of use to
  // evict by. A payload larger than the byte limit still goes into the emptied cache, and the next
  // new one clears it again.
  if (decoded_.size() >= kDecodedEvents || decoded_bytes_ + payload_json.size() > kDecodedBytes) {
    decoded_.clear();
    decoded_bytes_ = 0;
  }
  // If another thread has stored the same text meanwhile, nothing is inserted and nothing counted,
  // so decoded_bytes_ stays the sum of the key lengths.
  if (decoded_.emplace(std::string(payload_json), *event).second) {
    decoded_bytes_ += payload_json.size();
  }
  return event;
}

// Caches as DecodeEvent does, under the same mutex but with a map and limits of its own.
Result<ExecutionState> Journal::DecodeExecution(std::string_view execution_json) {
  {
    std::lock_guard lock(decoded_mu_);
    if (auto it = decoded_states_.find(execution_json); it != decoded_states_.end())
      return it->second;
  }
  Result<ExecutionState> state = domain::ParseStored<ExecutionState>(execution_json);
  if (!state) return errors::Fail("invalid persisted public projection");
  // Comes before the insertion, so a state with an inconsistent cost is not cached and fails on
  // each read.
  DZ_TRY(CheckConsistent(*state));
  std::lock_guard lock(decoded_mu_);
  if (decoded_states_.size() >= kDecodedStates ||
      decoded_state_bytes_ + execution_json.size() > kDecodedStateBytes) {
    decoded_states_.clear();
    decoded_state_bytes_ = 0;
  }
  if (decoded_states_.emplace(std::string(execution_json), *state).second) {
    decoded_state_bytes_ += execution_json.size();
  }
  return state;
}

// Reads the row and the events in the caller's transaction, so both belong to the same moment. On
// an error out may be partly filled and must not be used.
Status Journal::ReadProgress(sql::Tx& tx, const Identity& identity, int64_t cursor,
                             sessionjournal::Progress& out) {
  ProgressRow row = DZ_TRY(ReadProgressRow(tx, identity));
  Decoded decoded =
      DZ_TRY(DecodeRow(row, [this](std::string_view json) { return DecodeExecution(json); }));
  out.cursor = row.cursor;
  out.updated_at = Instant::FromUnixMillis(row.updated_at_ms);
  out.assistant_text = std::move(row.assistant_text);
  out.tasks = std::move(decoded.tasks);
  out.phase = row.phase.value_or("");
  out.cancel_requested = row.cancel_requested != 0;
  out.terminal = std::move(decoded.terminal);
  if (decoded.has_state) out.execution = std::move(decoded.state);

  // Only events still stored can be returned. A reader whose cursor lies before the trimmed ones
  // has to rely on the row's summed-up fields for what is gone.
  const std::vector<rows::EventRow> events = DZ_TRY(rows::EventsAfter(tx, identity, cursor));
  out.events.reserve(events.size());
  for (const rows::EventRow& stored : events) {
    // One stored event that does not decode fails the whole read; it is not skipped.
    PublicEvent event = DZ_TRY(DecodeEvent(stored.payload_json));
    out.events.push_back(EventRecord{stored.cursor, std::move(event),
                                     Instant::FromUnixMillis(stored.created_at_ms)});
  }
  return {};
}

Result<sessionjournal::Progress> Journal::Progress(const sync::Context& ctx,
                                                   const Identity& identity, int64_t cursor) {
  DZ_TRY(identity.Validate());
  // 0 is valid and asks for all events still stored, as cursors begin at 1.
  if (cursor < 0) return errors::Fail("invalid progress cursor");
  sessionjournal::Progress out;
  // Only reads: one snapshot that never waits for (or holds) the write lock.
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    // The entry is not used; the call lets an identity that GetEntry refuses fail with that error
    // before the progress row is looked for.
    DZ_TRY(internal::GetEntry(tx, identity));
    return ReadProgress(tx, identity, cursor, out);
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

// The answer has one list per identity in the order given, repeats included. A single failure
// fails the whole call.
Result<std::vector<std::vector<Task>>> Journal::TaskLists(const sync::Context& ctx,
                                                          std::span<const Identity> identities) {
  for (const Identity& identity : identities) DZ_TRY(identity.Validate());
  std::vector<std::vector<Task>> out;
  out.reserve(identities.size());
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    // Keeps the result aligned with identities should the body run more than once.
    out.clear();
    for (const Identity& identity : identities) {
      // Checked before each turn, so that a cancelled call ends between two reads.
      DZ_TRY(ctx.Err());
      // Only the task list is read of each row.
      const std::optional<std::string> json = DZ_TRY(rows::TasksJSONOf(tx, identity));
      if (!json) return errors::Fail("session journal progress row is missing");
      out.push_back(DZ_TRY(DecodeTasks(*json)));
    }
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

// Answers in the order of identities; an empty optional marks a turn whose row holds no execution
// state.
Result<std::vector<std::optional<ExecutionState>>> Journal::Executions(
    const sync::Context& ctx, std::span<const Identity> identities) {
  for (const Identity& identity : identities) DZ_TRY(identity.Validate());
  std::vector<std::optional<ExecutionState>> out;
  out.reserve(identities.size());
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    out.clear();
    for (const Identity& identity : identities) {
      DZ_TRY(ctx.Err());
      DZ_TRY(internal::GetEntry(tx, identity));
      // The whole progress is read, events included, so that what no longer decodes fails the
      // read here as it fails Progress.
      sessionjournal::Progress progress;
      // Cursor 0 takes in all stored events; they are decoded and then dropped, as only the
      // execution is kept.
      DZ_TRY(ReadProgress(tx, identity, 0, progress));
      out.push_back(std::move(progress.execution));
    }
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

}  // namespace darovidiz::sessionjournal
