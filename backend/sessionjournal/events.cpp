/*
 * Binds the public event records to their stored keys, decides which events are acceptable, and
 * reads and writes task lists. Validation works from the outside in: the event's kind picks the
 * one payload it may carry, and for executions the stage picks the members that are checked.
 * DecodeTasks first tries a strict scan of the compact text that EncodeTasks writes, and hands
 * everything that scan declines to the general decoder. Both paths put each task through
 * ValidateTask before a list is returned.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/stored.h"
#include "platform/text/ascii.h"
#include "publicactivity/publicactivity.h"
#include "sessionjournal/patterns.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionjournal {

namespace {

using namespace domain;

// Every integer up to this bound is exact in a double. Times and generations are held to it.
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr int64_t kMaxCostTicks = 9000000000000000;
// Inclusive limit for each token count. Two counts at the limit add up to 4000000000, far inside
// int64_t, so the sum in ValidateExecution cannot overflow.
constexpr int64_t kMaxTokens = 2000000000;
// Inclusive limit for files read and files edited alike: 512 passes and 513 is refused.
constexpr int64_t kMaxFileCount = 512;

using platform::text::OneOf;

Status Refuse(const char* message) { return errors::Fail(message); }

bool Between(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

// A second argument of false keeps a key in the output even when its value is empty or zero; other
// keys are left out then. Row order is the order in which keys are written. kWrittenTaskKeys has
// to list the same keys in the same order, or the direct reader turns itself off.
const Fields<Task>& Task::Table() {
  static const Fields<Task> table{
      StoredText<&Task::id>("id", false),      StoredText<&Task::title>("title"),
      StoredText<&Task::status>("status"),     StoredText<&Task::detail>("detail"),
      StoredText<&Task::category>("category"), StoredText<&Task::parent_id>("parent_id"),
  };
  return table;
}

const Fields<Terminal>& Terminal::Table() {
  static const Fields<Terminal> table{
      StoredText<&Terminal::status>("status", false),
      StoredText<&Terminal::summary>("summary"),
  };
  return table;
}

// Optional integers tell an absent value from a zero: a reported cost of 0 is written as 0, while
// a plain integer such as output_tokens disappears from the text when it is 0.
const Fields<Execution>& Execution::Table() {
  static const Fields<Execution> table{
      StoredOptionalInteger<&Execution::cost_usd_ticks>("cost_usd_ticks"),
      StoredText<&Execution::cost_provenance>("cost_provenance"),
      StoredInteger<&Execution::generation>("generation"),
      StoredModel<&Execution::edits>("edits"),
      StoredList<&Execution::activities>("activities"),
      StoredText<&Execution::session_title>("session_title"),
      StoredInteger<&Execution::files_read>("files_read"),
      StoredInteger<&Execution::files_edited>("files_edited"),
      StoredText<&Execution::stage>("stage", false),
      StoredText<&Execution::model_id>("model_id"),
      StoredText<&Execution::model_provenance>("model_provenance"),
      StoredText<&Execution::effort>("effort"),
      StoredText<&Execution::effort_provenance>("effort_provenance"),
      StoredBool<&Execution::claude_ultracode>("claude_ultracode"),
      StoredText<&Execution::server_phase>("server_phase"),
      StoredInteger<&Execution::started_at_ms>("started_at_ms"),
      StoredInteger<&Execution::elapsed_ms>("elapsed_ms"),
      StoredOptionalInteger<&Execution::completed_at_ms>("completed_at_ms"),
      StoredInteger<&Execution::input_tokens>("input_tokens"),
      StoredInteger<&Execution::output_tokens>("output_tokens"),
      StoredInteger<&Execution::total_tokens>("total_tokens"),
      StoredBool<&Execution::usage_observation>("usage_observation"),
  };
  return table;
}

// A batch without activities still writes its list, as in {"offset":3,"activity_ids":[]}, whereas
// an empty task_events is dropped.
const Fields<TimelineBatch>& TimelineBatch::Table() {
  static const Fields<TimelineBatch> table{
      StoredInteger<&TimelineBatch::offset>("offset", false),
      StoredTextList<&TimelineBatch::activity_ids>("activity_ids", false),
      StoredList<&TimelineBatch::task_events>("task_events"),
  };
  return table;
}

// All three keys are written whatever they hold, so an empty text still shows up as "text":"".
const Fields<Timeline>& Timeline::Table() {
  static const Fields<Timeline> table{
      StoredInteger<&Timeline::version>("version", false),
      StoredText<&Timeline::text>("text", false),
      StoredList<&Timeline::batches>("batches", false),
  };
  return table;
}

// No key is forced here, so a default state is written as {}. There is no stage key either, since
// this record holds members that events deliver under different stages.
const Fields<ExecutionState>& ExecutionState::Table() {
  static const Fields<ExecutionState> table{
      StoredOptionalInteger<&ExecutionState::cost_usd_ticks>("cost_usd_ticks"),
      StoredText<&ExecutionState::cost_provenance>("cost_provenance"),
      StoredInteger<&ExecutionState::generation>("generation"),
      StoredModel<&ExecutionState::edits>("edits"),
      StoredModel<&ExecutionState::timeline>("timeline"),
      StoredBool<&ExecutionState::timeline_anchors_closed>("timeline_anchors_closed"),
      StoredBool<&ExecutionState::timeline_disabled>("timeline_disabled"),
      StoredList<&ExecutionState::activities>("activities"),
      StoredText<&ExecutionState::session_title>("session_title"),
      StoredInteger<&ExecutionState::files_read>("files_read"),
      StoredInteger<&ExecutionState::files_edited>("files_edited"),
      StoredText<&ExecutionState::model_id>("model_id"),
      StoredText<&ExecutionState::model_provenance>("model_provenance"),
      StoredText<&ExecutionState::effort>("effort"),
      StoredText<&ExecutionState::effort_provenance>("effort_provenance"),
      StoredBool<&ExecutionState::claude_ultracode>("claude_ultracode"),
      StoredText<&ExecutionState::server_phase>("server_phase"),
      StoredInteger<&ExecutionState::started_at_ms>("started_at_ms"),
      StoredInteger<&ExecutionState::elapsed_ms>("elapsed_ms"),
      StoredOptionalInteger<&ExecutionState::completed_at_ms>("completed_at_ms"),
      StoredInteger<&ExecutionState::input_tokens>("input_tokens"),
      StoredInteger<&ExecutionState::output_tokens>("output_tokens"),
      StoredInteger<&ExecutionState::total_tokens>("total_tokens"),
      StoredBool<&ExecutionState::usage_present>("usage_present"),
      StoredInteger<&ExecutionState::usage_observation_revision>("usage_observation_revision"),
  };
  return table;
}

// Only kind is forced. Payloads that are not set leave no key behind, so a stored event shows its
// kind and what it carries.
const Fields<PublicEvent>& PublicEvent::Table() {
  static const Fields<PublicEvent> table{
      StoredText<&PublicEvent::kind>("kind", false),
      StoredText<&PublicEvent::text>("text"),
      StoredModel<&PublicEvent::task>("task"),
      StoredText<&PublicEvent::phase>("phase"),
      StoredModel<&PublicEvent::execution>("execution"),
      StoredModel<&PublicEvent::terminal>("terminal"),
  };
  return table;
}

// Accepts segments separated by slashes. Each starts with a letter or digit, after an optional @,
// and only the last may contain a colon or end in a suffix such as [1m]. The match covers the
// whole string, so "model/" fails on its empty last segment.
bool ValidRecordedModelID(std::string_view id) {
  static const RE2 pattern(
      R"((?:@?[A-Za-z0-9][A-Za-z0-9._@+-]*/)*@?[A-Za-z0-9][A-Za-z0-9._:@+-]*(?:\[[0-9]+[mM]\])?)");
  // The limit counts bytes and is tested first, which bounds the text handed to the pattern.
  if (id.size() > 160) return false;
  if (!RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern)) return false;
  // The pattern alone would let a drive letter through. A single letter followed at once by a
  // colon is therefore refused: "c:model" fails, while "1:model" passes because it starts with a
  // digit.
  const bool letter =
      id.size() >= 2 && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
  return !(letter && id[1] == ':');
}

// The summary may be empty. Its limit counts bytes: 1024 passes and 1025 does not.
Status ValidateTerminal(const Terminal& t) {
  if (!publicactivity::IsTurnEnd(t.status)) {
    return Refuse("invalid public terminal status");
  }
  if (t.summary.size() > 1024) return Refuse("invalid public terminal summary");
  return {};
}

// Checks run in a fixed order and the first failure names the error. The id, title and status are
// required; detail, category and parent_id may be empty. Lengths are in bytes.
Status ValidateTask(const Task& t) {
  if (!internal::IsHandle(t.id) || t.title.empty() || t.title.size() > 512 ||
      t.detail.size() > 1024) {
    return Refuse("invalid public task");
  }
  if (!OneOf(t.status,
             {"pending", "in_progress", "completed", "failed", "interrupted", "unknown"})) {
    return Refuse("invalid public task status");
  }
  if (!OneOf(t.category, {"", "subagent", "delegated_task", "collaboration"})) {
    return Refuse("invalid public task category");
  }
  // Only the shape of the parent id is checked, not whether a task with that id exists.
  if (!t.parent_id.empty() && !internal::IsHandle(t.parent_id)) {
    return Refuse("invalid public task parent");
  }
  return {};
}

// Works in two passes. The first ties certain members to the single stage that may carry them; the
// second checks the values of the stage at hand. The order decides the message: a generation of 1
// in stage "usage" is reported as a generation error before any token count is looked at.
Status ValidateExecution(const Execution& e) {
  // Cost and provenance come together or not at all. Presence is read from the optional, not from
  // its value, so a cost of 0 still needs its provenance.
  const bool cost_ok = (!e.cost_usd_ticks && e.cost_provenance.empty()) ||
                       (e.cost_usd_ticks && Between(*e.cost_usd_ticks, 0, kMaxCostTicks) &&
                        e.cost_provenance == "provider_reported");
  const bool has_cost = e.cost_usd_ticks || !e.cost_provenance.empty();
  if (!cost_ok || (has_cost && e.stage != "usage")) {
    return Refuse("invalid public display usage cost");
  }
  if (e.completed_at_ms && e.stage != "timing") {
    return Refuse("completion timing outside timing stage");
  }
  if (e.generation != 0 && e.stage != "ownership") {
    return Refuse("invalid turn admission generation stage");
  }
  if (e.edits && e.stage != "edits") return Refuse("invalid public edit stage");
  // Even the provider stage carries at most one activity per event.
  if (e.activities.size() > 1 || (!e.activities.empty() && e.stage != "provider")) {
    return Refuse("invalid public activity stage");
  }
  if (e.usage_observation && e.stage != "provider") {
    return Refuse("invalid public usage observation stage");
  }
  // The flag gathers the members that the checks above have not already refused for this stage.
  // Cost, completion time, generation, activities and usage observation are tied to other stages
  // there. A new Execution member needs a place in one of the two, or it would pass unnoticed
  // beside edits.
  if (e.stage == "edits") {
    const bool others = !e.activities.empty() || !e.session_title.empty() || e.files_read != 0 ||
                        e.files_edited != 0 || !e.model_id.empty() || !e.model_provenance.empty() ||
                        !e.effort.empty() || !e.effort_provenance.empty() || e.claude_ultracode ||
                        !e.server_phase.empty() || e.started_at_ms != 0 || e.elapsed_ms != 0 ||
                        e.input_tokens != 0 || e.output_tokens != 0 || e.total_tokens != 0;
    if (!e.edits || !publicedit::Valid(*e.edits) || others) return Refuse("invalid public edits");
    return {};
  }
  // The range checks stand before the sum, so the addition only ever sees bounded values. 3 + 4
  // against a total of 7 passes; 3 + 0 against 4 is refused.
  if (e.stage == "usage") {
    if (!Between(e.input_tokens, 0, kMaxTokens) || !Between(e.output_tokens, 0, kMaxTokens) ||
        !Between(e.total_tokens, 0, kMaxTokens) ||
        e.input_tokens + e.output_tokens != e.total_tokens) {
      return Refuse("invalid public execution usage");
    }
    return {};
  }
  // The end of the interval is tested by subtraction, because adding two large values could
  // overflow. With started_at_ms at the limit there is 0 room left, so an elapsed_ms of 1 is
  // refused. The range check on started_at_ms has to come first to keep that subtraction in range.
  if (e.stage == "timing") {
    if (!internal::IsPhase(e.server_phase) || !Between(e.started_at_ms, 0, kMaxSafeInteger) ||
        e.elapsed_ms < 0 || e.elapsed_ms > kMaxSafeInteger - e.started_at_ms) {
      return Refuse("invalid public execution timing");
    }
    // A completion time is accepted only in a phase that ends a turn, and must be at least 1. It
    // stays optional even in such a phase.
    if (e.completed_at_ms && (!Between(*e.completed_at_ms, 1, kMaxSafeInteger) ||
                              !publicactivity::IsTurnEnd(e.server_phase))) {
      return Refuse("invalid public execution completion timing");
    }
    return {};
  }
  if (e.stage == "provider") {
    if (!publicactivity::Valid(e.activities)) return Refuse("invalid public tool activity");
    // The explicit length of 3 is needed: built from the literal alone, the view would end at its
    // leading NUL and the search would find nothing.
    if (e.session_title.size() > 512 ||
        e.session_title.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
        !Between(e.files_read, 0, kMaxFileCount) || !Between(e.files_edited, 0, kMaxFileCount)) {
      return Refuse("invalid public provider activity");
    }
    return {};
  }
  // The model and its provenance are mandatory. Effort may be missing, but only if its provenance
  // is missing too.
  if (e.stage == "admission") {
    const bool model_ok = ValidRecordedModelID(e.model_id) &&
                          OneOf(e.model_provenance, {"request", "runtime_default"});
    const bool effort_ok =
        (e.effort.empty() && e.effort_provenance.empty()) ||
        (internal::IsPhase(e.effort) && OneOf(e.effort_provenance, {"request", "model_default"}));
    if (!model_ok || !effort_ok) return Refuse("invalid public execution admission");
    return {};
  }
  // Compares the event with a default one that holds just the stage and generation, so another
  // member that differs from its default makes the two unequal and is refused.
  if (e.stage == "ownership") {
    Execution only;
    only.stage = e.stage;
    only.generation = e.generation;
    if (!Between(e.generation, 1, kMaxSafeInteger) || !(e == only)) {
      return Refuse("invalid turn admission ownership");
    }
    return {};
  }
  return Refuse("unsupported public execution stage");
}

// Each kind admits its own payload and requires the others to be absent. Text and phase count as
// present when they are not empty, the rest when their optional is set. Payloads are dereferenced
// only after their flag has been tested.
Status ValidateEvent(const PublicEvent& e) {
  const bool text = !e.text.empty(), task = e.task.has_value(), phase = !e.phase.empty(),
             execution = e.execution.has_value(), terminal = e.terminal.has_value();
  if (e.kind == kPhase) {
    if (text || task || execution || terminal || !internal::IsPhase(e.phase)) {
      return Refuse("invalid public phase event");
    }
    return {};
  }
  if (e.kind == kTerminal) {
    if (text || task || phase || execution || !terminal) {
      return Refuse("invalid public terminal event");
    }
    return ValidateTerminal(*e.terminal);
  }
  if (e.kind == kExecution) {
    if (text || task || phase || terminal || !execution) {
      return Refuse("invalid public execution event");
    }
    return ValidateExecution(*e.execution);
  }
  // A removal has no title, which ValidateTask would refuse, so the id is checked here directly.
  // Detail, category and parent_id are not looked at.
  if (e.kind == kTaskRemove) {
    if (text || phase || execution || terminal || !task || !e.task->title.empty() ||
        !e.task->status.empty() || !internal::IsHandle(e.task->id)) {
      return Refuse("invalid public task removal");
    }
    return {};
  }
  if (e.kind == kTaskUpsert) {
    if (text || phase || execution || terminal || !task) {
      return Refuse("invalid public task event");
    }
    return ValidateTask(*e.task);
  }
  if (e.kind == kAssistantDelta) {
    if (e.text.empty() || e.text.size() > 4096 || task || phase || execution || terminal) {
      return Refuse("invalid public assistant event");
    }
    return {};
  }
  if (e.kind == kCancelRequested) {
    if (text || task || phase || execution || terminal) {
      return Refuse("invalid public cancellation event");
    }
    return {};
  }
  return Refuse("unsupported public event");
}

namespace {

// The members of a stored task in the order its table writes their keys.
struct WrittenKey {
  std::string_view key;
  // A member pointer lets the reader store a value without a branch for each key.
  std::string Task::*member;
};
// The reader walks this list forwards only, so its order matters as much as its names.
constexpr WrittenKey kWrittenTaskKeys[] = {
    {"id", &Task::id},         {"title", &Task::title},       {"status", &Task::status},
    {"detail", &Task::detail}, {"category", &Task::category}, {"parent_id", &Task::parent_id},
};

// Whether kWrittenTaskKeys names Task's table, key for key: only then is the direct read below
// the general one's equal.
bool WrittenKeysAreTheTable() {
  // Compared once, on the first call, and remembered, as neither list changes afterwards.
  static const bool same = [] {
    const Fields<Task>& table = Task::Table();
    // Equal sizes are needed before the loop may index both lists with the same i.
    if (table.size() != std::size(kWrittenTaskKeys)) return false;
    for (size_t i = 0; i < table.size(); ++i) {
      if (table.begin()[i].key != kWrittenTaskKeys[i].key) return false;
    }
    return true;
  }();
  return same;
}

// Reads a quoted text of printable ASCII without escapes at json[at...], moving at past it.
bool PlainText(std::string_view json, size_t& at, std::string_view& text) {
  // On failure the position may already have moved and text is left unset, so a caller has to give
  // up the whole read rather than try something else from there.
  if (at >= json.size() || json[at] != '"') return false;
  const size_t start = ++at;
  while (at < json.size()) {
    const unsigned char c = static_cast<unsigned char>(json[at]);
    if (c == '"') {
      text = json.substr(start, at - start);
      ++at;
      return true;
    }
    // An escape, a control character or a byte outside ASCII needs real decoding, so the text is
    // left to the general decoder.
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
    ++at;
  }
  return false;
}

}  // namespace

// An empty result means "not read here", not "invalid". The scan checks form alone: [{}] yields
// one task with all its members empty, and refusing that task is left to DecodeTasks.
std::optional<std::vector<Task>> ReadWrittenTasks(std::string_view json) {
  if (!WrittenKeysAreTheTable()) return std::nullopt;
  size_t at = 0;
  // Consumes the character only if it matches; otherwise the position stays put, so alternatives
  // can be tried in turn.
  const auto next = [&](char c) {
    if (at < json.size() && json[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  std::vector<Task> tasks;
  if (!next('[')) return std::nullopt;
  // The empty list is settled here because the loop below expects at least one object.
  if (next(']')) return at == json.size() ? std::optional(std::move(tasks)) : std::nullopt;
  do {
    if (!next('{')) return std::nullopt;
    Task& task = tasks.emplace_back();
    size_t key_at = 0;  // the first key the object may still hold
    if (!next('}')) {
      do {
        std::string_view key, value;
        if (!PlainText(json, at, key) || !next(':') || !PlainText(json, at, value)) {
          return std::nullopt;
        }
        // Steps over keys the object left out: after "id" the index is 1, and a "status" key moves
        // it on to 2. A repeated or earlier key is no longer ahead, so the search runs off the end
        // and the text goes to the general decoder.
        while (key_at < std::size(kWrittenTaskKeys) && kWrittenTaskKeys[key_at].key != key) {
          ++key_at;
        }
        if (key_at == std::size(kWrittenTaskKeys)) return std::nullopt;  // unknown, or out of order
        // Moving the index past the key just read is what makes a second use of it fail. The value
        // is copied because it only points into json.
        task.*(kWrittenTaskKeys[key_at++].member) = std::string(value);
      } while (next(','));
      if (!next('}')) return std::nullopt;
    }
  } while (next(','));
  // Nothing may follow the closing bracket, not even a space.
  if (!next(']') || at != json.size()) return std::nullopt;
  return tasks;
}

Result<std::vector<Task>> DecodeTasks(std::string_view json) {
  // The form the journal writes is read straight from its text.
  if (std::optional<std::vector<Task>> written = ReadWrittenTasks(json)) {
    // The scan has not looked at content, so the tasks are validated here, with the same message
    // the general path gives.
    for (const Task& task : *written) {
      if (!ValidateTask(task)) return errors::Fail("invalid persisted public task");
    }
    return std::move(*written);
  }
  return DecodeStoredTasks(json);
}

// Decodes the whole text into a value tree first. A null reads as an empty list. One unusable task
// refuses the entire list, and the message tells a task that cannot be decoded from one that
// decodes but breaks a rule.
Result<std::vector<Task>> DecodeStoredTasks(std::string_view json) {
  canonical::LenientOptions options;
  options.numbers_as_float = false;
  Result<canonical::Value> value = canonical::DecodeLenient(json, options);
  if (!value || !(value->IsArray() || value->IsNull())) {
    return errors::Fail("invalid persisted public projection");
  }
  std::vector<Task> tasks;
  if (value->IsNull()) return tasks;
  for (const canonical::Value& item : value->AsArray()) {
    Result<Task> task = DecodeStored<Task>("", item);
    if (!task) return errors::Fail("invalid persisted public projection");
    if (!ValidateTask(*task)) return errors::Fail("invalid persisted public task");
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

// Writes no spaces, which is the form ReadWrittenTasks expects. A text that needs escapes is
// written too, but comes back through the general decoder.
std::string EncodeTasks(const std::vector<Task>& tasks) {
  std::string out = "[";
  for (const Task& t : tasks) {
    // More than the opening bracket means a task has already been written.
    if (out.size() > 1) out += ',';
    (void)AppendTagged(out, t);  // a task holds only texts: writing cannot fail
  }
  out += ']';
  return out;
}

// Replaces a task with the same id as a whole, so members left empty in the new one clear the old
// values. Its position stays, as the id that decides the order is unchanged.
std::vector<Task> Upsert(std::vector<Task> tasks, const Task& task) {
  for (Task& held : tasks) {
    if (held.id == task.id) {
      held = task;
      return tasks;
    }
  }
  tasks.push_back(task);
  // Ids compare as text, so "t10" comes before "t2".
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.id < b.id; });
  return tasks;
}

}  // namespace darovidiz::sessionjournal
