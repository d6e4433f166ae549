/*
 * Keeps the timeline of an execution state within fixed bounds. Text is appended at the end, and
 * activities and task events are anchored in the batch whose offset is the text's present UTF-16
 * length, so a caller has to append text before it anchors what followed that text. Once a piece
 * of text does not fit, timeline_anchors_closed is set and both appending and anchoring do nothing
 * from then on.
 */
#include "sessionjournal/timeline.h"

#include <string>
#include <string_view>

#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::sessionjournal::internal {

namespace {

namespace text = platform::text;

bool IsGrokTaskID(std::string_view id) {
  constexpr std::string_view prefix = "grok_task_";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 48) return false;
  return text::IsLowerHex(id.substr(prefix.size()), 48);
}

// task-N with N from 1 to 128 without leading zeros, or a Grok task id.
bool IsAnchoredTaskID(std::string_view id) {
  constexpr std::string_view prefix = "task-";
  // An id with this prefix is decided here and is not tried as a Grok id. At most three digits
  // keep v below 1000, so it cannot overflow: "128" passes, "129", "0" and "007" do not.
  if (id.starts_with(prefix)) {
    std::string_view n = id.substr(prefix.size());
    if (n.empty() || n.size() > 3 || n.front() == '0') return false;
    int v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 128;
  }
  return IsGrokTaskID(id);
}

// Callers dereference state.timeline right after this returns true.
bool Usable(const ExecutionState& state) {
  return state.timeline.has_value() && !state.timeline_anchors_closed;
}

size_t AnchoredActivities(const Timeline& t) {
  size_t n = 0;
  for (const TimelineBatch& b : t.batches) n += b.activity_ids.size();
  return n;
}

// The batch at offset: the last one when it has that offset, else a new one when there is room;
// nullptr when there is none.
TimelineBatch* BatchAt(Timeline& t, int64_t offset) {
  // Comparing the last batch is enough: text only grows, so offsets never fall. With all 128
  // batches in use, the last one still takes entries at its own offset. The pointer holds only
  // until the next batch is added.
  if (!t.batches.empty() && t.batches.back().offset == offset) return &t.batches.back();
  if (t.batches.size() >= kTimelineBatches) return nullptr;
  t.batches.push_back(TimelineBatch{.offset = offset});
  return &t.batches.back();
}

}  // namespace

int64_t UTF16Length(std::string_view s) {
  int64_t units = 0;
  while (!s.empty()) {
    // A run of ASCII is one unit a byte.
    size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    units += static_cast<int64_t>(ascii);
    s.remove_prefix(ascii);
    if (s.empty()) break;
    // Code points from 0x10000 up need a surrogate pair. "a", "é" and an emoji beyond that limit
    // make 1 + 1 + 2 = 4 units.
    const text::Rune r = text::DecodeRune(s);
    units += r.cp >= 0x10000 ? 2 : 1;
    s.remove_prefix(r.len);
  }
  return units;
}

void StartOrDisableTimeline(ExecutionState& state, std::string_view assistant_text,
                            const std::vector<Task>& tasks) {
  // An existing timeline is kept. timeline_disabled is never cleared here, so a turn that had
  // shown progress before its timeline began stays without one, since offsets would not cover the
  // earlier text.
  if (state.timeline) return;
  if (!assistant_text.empty() || !state.activities.empty() || !tasks.empty()) {
    state.timeline_disabled = true;
  }
  if (!state.timeline_disabled) state.timeline = Timeline{};
}

void AppendTimelineText(ExecutionState& state, std::string_view add) {
  if (!Usable(state)) return;
  Timeline& t = *state.timeline;
  int64_t room = kTimelineTextUnits - UTF16Length(t.text);
  size_t taken = 0;
  std::string_view rest = add;
  while (!rest.empty()) {
    const text::Rune r = text::DecodeRune(rest);
    const int64_t cost = r.cp >= 0x10000 ? 2 : 1;
    // room counts UTF-16 units and taken counts bytes. With one unit left, a two-unit character is
    // left out whole, and closing stops later, shorter text from being joined on after the gap.
    if (cost > room) {
      t.text.append(add.substr(0, taken));
      state.timeline_anchors_closed = true;
      return;
    }
    room -= cost;
    taken += r.len;
    rest.remove_prefix(r.len);
  }
  t.text.append(add);
}

void AnchorTimelineActivity(ExecutionState& state, std::string_view id) {
  if (!Usable(state)) return;
  Timeline& t = *state.timeline;
  if (AnchoredActivities(t) >= kTimelineAnchors) return;
  // An activity keeps the place where it first appeared; a repeated id is ignored.
  for (const TimelineBatch& b : t.batches) {
    for (const std::string& held : b.activity_ids) {
      if (held == id) return;
    }
  }
  if (TimelineBatch* b = BatchAt(t, UTF16Length(t.text))) b->activity_ids.emplace_back(id);
}

std::string_view TimelineTaskEventKey(std::string_view host_id, const Task& task) {
  // A Grok task must match on host, id, title and category together. Its finish is tested before
  // the general rules, and a detail of "start" counts as started whatever the status.
  const bool grok = host_id == "grok_build" && IsGrokTaskID(task.id) &&
                    task.title == "Grok subagent" && task.category == "subagent";
  if (grok && task.status == "unknown" && task.detail == "result_reported") return "finished";
  if (task.status == "pending" || task.status == "in_progress" ||
      (grok && task.detail == "start")) {
    return "started";
  }
  return "observed";
}

void AnchorTimelineTask(ExecutionState& state, std::string_view host_id, const Task& task) {
  if (!Usable(state) || task.category != "subagent" || !IsAnchoredTaskID(task.id)) return;
  // Copies only chosen fields, and a detail other than the two known ones is dropped. The key is
  // taken from this copy, after the title is sanitized, so it agrees with the key worked out later
  // from the held event.
  Task anchored;
  anchored.id = task.id;
  anchored.status = task.status;
  anchored.category = task.category;
  anchored.title = publicactivity::Sanitize(task.title, 512);
  if (anchored.title.empty()) return;
  if (task.detail == "start" || task.detail == "result_reported") anchored.detail = task.detail;
  const std::string_view key = TimelineTaskEventKey(host_id, anchored);

  Timeline& t = *state.timeline;
  size_t count = 0;
  bool seen = false;
  for (const TimelineBatch& b : t.batches) {
    for (const Task& held : b.task_events) {
      ++count;
      if (held.id != anchored.id) continue;
      seen = true;
      const std::string_view held_key = TimelineTaskEventKey(host_id, held);
      if (held_key == "finished" || held_key == key) return;
    }
  }
  // After a task's first event only "finished" is added, and only once: started then finished
  // gives two events, while observed after started is dropped. The limit counts task events over
  // all batches, apart from activities.
  if (count >= kTimelineAnchors || (seen && key != "finished")) return;
  if (TimelineBatch* b = BatchAt(t, UTF16Length(t.text))) b->task_events.push_back(anchored);
}

}  // namespace darovidiz::sessionjournal::internal
