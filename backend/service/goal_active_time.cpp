// How long a goal has been active, computed from the lifecycle events of its stream and checked
// against its revisions; a history that does not prove consistent gives an unknown reading, not
// an error.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/event.h"
#include "internal/policy/policy.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/meta.h"
#include "service/service.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// The bounds of one reading: rows asked for (the last one is over the bound), bytes of event
// payloads and, separately, of revision snapshots, and the public integer range of figures.
constexpr int64_t kTimingRowLimit = 10001;
// One below the number of rows asked for, so receiving row 10001 proves that the history is too
// long without counting it all.
constexpr int64_t kTimingMaxRows = 10000;
constexpr size_t kTimingMaxBytes = 8388608;
// This is 2^53 - 1: a double holds every integer up to it exactly.
constexpr int64_t kMaxPublicInteger = 9007199254740991;

// Both ends are included. Negative values fail, so an instant before the Unix epoch is out of
// range.
bool PublicInteger(int64_t v) { return v >= 0 && v <= kMaxPublicInteger; }

// One lifecycle event of the goal, as kept by the row walk.
struct LifecycleEvent {
  domain::EventRecord record;
  Instant occurred_at;  // the row's instant, equal to the record's
};

// The goal snapshot in an event's payload, when it decodes.
std::optional<domain::Goal> EventGoal(const domain::EventRecord& record) {
  // The decoding error is dropped on purpose of the result type: callers turn an empty result into
  // an unknown reading, not into a failure.
  const canonical::Value* v = record.payload.Find("goal");
  if (v == nullptr) return std::nullopt;
  errors::Result<domain::Goal> g = domain::DecodeGoal("goal", *v);
  if (!g) return std::nullopt;
  return std::move(*g);
}

// Whether the revisions of the goal agree with its kept lifecycle events: numbered 1, 2, ...
// without gaps, each status change anchored by exactly one event of the same version, status and
// updated_at, no event elsewhere, the last revision the goal's current version and status.
errors::Result<bool> GoalTimingRevisionsComplete(const core::CallContext&, store::Tx& tx,
                                                 const std::vector<LifecycleEvent>& events,
                                                 const domain::Goal& goal) {
  // Event snapshots by goal version, used below to match each revision with the event that should
  // have caused it.
  std::map<int64_t, domain::Goal> by_version;
  for (const LifecycleEvent& e : events) {
    std::optional<domain::Goal> snapshot = EventGoal(e.record);
    if (!snapshot) return false;
    // Two events claiming the same goal version make emplace refuse the second, and the history is
    // rejected.
    if (!by_version.emplace(snapshot->goal_version, std::move(*snapshot)).second) return false;
  }
  // A failing query is passed on as an error; only the content of the rows can lead to false.
  const std::vector<std::pair<int64_t, sql::Value>> revisions =
      DZ_TRY(GoalRevisionRows(tx, goal.workspace_id, goal.goal_id, kTimingRowLimit));
  int64_t previous = 0;
  std::optional<std::string> previous_status;
  size_t total = 0;
  for (const auto& [number, raw] : revisions) {
    errors::Result<std::string> bytes = RawJSON(raw);
    if (!bytes) return false;
    // Rows must come in ascending order from 1. With 1 and 3, the second row fails because 2 was
    // due. The upper limit also catches the extra row that the query may return.
    if (number != previous + 1 || number > kTimingMaxRows) return false;
    // The size is added up before decoding, so text beyond the bound is never decoded.
    total += bytes->size();
    if (total > kTimingMaxBytes) return false;
    errors::Result<domain::Goal> snapshot = DecodeGoal(*bytes);
    if (!snapshot || snapshot->goal_id != goal.goal_id ||
        snapshot->workspace_id != goal.workspace_id || snapshot->goal_version != number) {
      return false;
    }
    // Revision 1 counts as a change because creation has its own event. For active, paused,
    // paused, events are required at versions 1 and 2 and forbidden at 3, where only other fields
    // changed.
    const bool changes_status = number == 1 || snapshot->status != previous_status;
    auto anchored = by_version.find(number);
    if (changes_status) {
      if (anchored == by_version.end() || anchored->second.status != snapshot->status ||
          anchored->second.updated_at != snapshot->updated_at) {
        return false;
      }
    } else if (anchored != by_version.end()) {
      return false;
    }
    previous = number;
    previous_status = snapshot->status;
  }
  if (previous == 0) return false;
  // Events with a version above the last revision are not noticed by the loop, which looks up
  // existing revisions only. GoalActiveIntervals refuses those.
  return previous == goal.goal_version && previous_status == goal.status;
}

// elapsed_ms already includes the running stretch up to the observation. active_since_ms is the
// start of that stretch and is set only while the goal is active.
struct ActiveFigure {
  int64_t elapsed_ms = 0;
  std::optional<int64_t> active_since_ms;
};

// The active milliseconds of the kept events, when they form a valid lifecycle ending in the
// goal's current status at the row's status_changed_at.
std::optional<ActiveFigure> GoalActiveIntervals(Instant status_changed_at,
                                                const std::vector<LifecycleEvent>& events,
                                                Instant observed, const domain::Goal& goal) {
  int64_t total = 0;
  const LifecycleEvent* previous = nullptr;
  std::optional<domain::Goal> previous_goal;
  // Start of the latest active stretch. It is not cleared when the stretch ends, so it may be used
  // only where the previous status is "active", which guarantees that it was set.
  std::optional<int64_t> active_start;
  for (const LifecycleEvent& e : events) {
    std::optional<domain::Goal> snapshot = EventGoal(e.record);
    // The snapshot must belong to this goal and agree with its event on time and stream version,
    // otherwise the interval bounds could come from another state.
    if (!snapshot || snapshot->goal_id != goal.goal_id ||
        snapshot->workspace_id != goal.workspace_id || snapshot->created_at != goal.created_at ||
        snapshot->updated_at != e.occurred_at ||
        snapshot->stream_version != e.record.stream_version ||
        snapshot->goal_version > goal.goal_version) {
      return std::nullopt;
    }
    const int64_t at_ms = e.occurred_at.UnixMillis();
    if (!PublicInteger(at_ms) || e.occurred_at > observed) return std::nullopt;
    // The first event must be the creation at version 1, at the goal's own created_at. Without
    // that start, earlier activity could go uncounted.
    if (previous == nullptr) {
      if (e.record.event_type != domain::kEventGoalCreated || snapshot->goal_version != 1 ||
          e.occurred_at != goal.created_at) {
        return std::nullopt;
      }
    } else {
      // Equal times are allowed, but versions must rise. They may skip numbers, as 1, 2, 4 when an
      // update made version 3 without a lifecycle event.
      if (e.record.event_type != domain::kEventGoalTransitioned ||
          e.occurred_at < previous->occurred_at ||
          snapshot->goal_version <= previous_goal->goal_version ||
          !policy::IsGoalTransitionAllowed(previous_goal->status, snapshot->status)) {
        return std::nullopt;
      }
      // A stretch is closed by the event that follows it. Active at 0, paused at 5000 and active
      // again at 8000 adds 5000 here, and the pause itself adds nothing.
      if (previous_goal->status == "active") {
        total += at_ms - *active_start;
        // Checking after every addition keeps the sum far from overflow: the total so far and the
        // new stretch are each at most 2^53 - 1.
        if (total > kMaxPublicInteger) return std::nullopt;
      }
    }
    if (snapshot->status == "active") active_start = at_ms;
    previous = &e;
    previous_goal = std::move(snapshot);
  }
  // An empty history ends here too. The last event must also explain the row's present status and
  // the moment the row says it began.
  if (previous == nullptr || previous_goal->status != goal.status ||
      previous->occurred_at != status_changed_at) {
    return std::nullopt;
  }
  if (previous_goal->status != "active") return ActiveFigure{total, std::nullopt};
  // The open stretch runs to the observation. Continuing the example, observed at 10000 it adds
  // 2000, which gives 7000 elapsed, active since 8000. No event is later than observed, so the
  // addition is not negative.
  total += observed.UnixMillis() - *active_start;
  if (total > kMaxPublicInteger) return std::nullopt;
  return ActiveFigure{total, active_start};
}

}  // namespace

errors::Result<core::GoalActiveTime> Service::GetGoalActiveTime(const core::CallContext& ctx,
                                                                const core::CommandMeta& meta,
                                                                const core::GoalQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  core::GoalActiveTime reading;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    const domain::Goal& goal = loaded.goal;
    // Read once, after authorization, and used both as the reported observation and as the end of
    // an open stretch, so the two figures fit together.
    const Instant observed = DZ_TRY(Now());
    reading.goal_id = goal.goal_id;
    reading.goal_version = goal.goal_version;
    reading.stream_version = goal.stream_version;
    // From here on, each plain "return {}" before the end is a success that leaves an unknown
    // reading with ids, versions and observation time filled in.
    reading.known = false;
    reading.observed_at_ms = observed.UnixMillis();
    // An observation out of range is an error, whereas an event time out of range only makes the
    // reading unknown.
    if (!PublicInteger(reading.observed_at_ms)) {
      return errors::Fail(core::AsError(
          Fault("integrity_error", "goal timing observation is outside the public integer range")));
    }
    const std::string& workspace = meta.workspace.workspace_id;

    const std::string changed_text = DZ_TRY(GoalStatusChangedAt(tx, workspace, goal.goal_id));
    errors::Result<Instant> status_changed_at = ParseTime(changed_text);
    if (!status_changed_at) return {};

    std::vector<LifecycleEvent> kept;
    {
      // The rows cover the root's whole stream, so events of other goals in the tree are among
      // them. The enclosing block releases these raw rows before the revisions are read.
      const std::vector<StoredEventRow> events =
          DZ_TRY(GoalLifecycleEventRows(tx, workspace, loaded.root_goal_id, kTimingRowLimit));
      int64_t count = 0;
      size_t total = 0;
      for (const StoredEventRow& e : events) {
        if (++count > kTimingMaxRows) return {};
        const int64_t sequence = e.sequence;
        const std::string& type = e.event_type;
        const sql::Value& payload = e.payload;
        const std::string& occurred_text = e.occurred_at;
        errors::Result<std::string> bytes = RawJSON(payload);
        if (!bytes) return {};
        total += bytes->size();
        if (total > kTimingMaxBytes) return {};
        errors::Result<canonical::Object> object = DecodeCanonicalObject(payload);
        if (!object) return {};
        const canonical::Value* event = object->Find("event");
        if (event == nullptr) return {};
        errors::Result<domain::EventRecord> record = domain::DecodeEventRecord("event", *event);
        if (!record) return {};
        errors::Result<Instant> occurred = ParseTime(occurred_text);
        if (!occurred) return {};
        // The row's columns and the stored record must tell the same story, the row's sequence
        // being the record's stream version.
        if (record->workspace_id != workspace || record->stream_id != loaded.root_goal_id ||
            record->stream_version != sequence || record->event_type != type ||
            record->occurred_at != *occurred) {
          return {};
        }
        // An event newer than the loaded stream version means that the row and the events do not
        // belong to the same state.
        if (sequence > goal.stream_version) return {};
        // An event without a goal object cannot be assigned to any goal, so it spoils the reading
        // instead of being passed over.
        const canonical::Value* snapshot = record->payload.Find("goal");
        if (snapshot == nullptr || !snapshot->IsObject()) return {};
        const canonical::Value* id = snapshot->AsObject().Find("goal_id");
        // Other goals' events are dropped only after the checks above, so a damaged event of a
        // sibling also makes this goal's reading unknown.
        if (id == nullptr || !id->IsString() || id->AsString() != goal.goal_id) continue;
        // snapshot and id point into the record's payload and must not be used once the record has
        // been moved.
        kept.push_back(LifecycleEvent{std::move(*record), *occurred});
      }
    }

    const bool complete = DZ_TRY(GoalTimingRevisionsComplete(ctx, tx, kept, goal));
    if (!complete) return {};
    std::optional<ActiveFigure> figure =
        GoalActiveIntervals(*status_changed_at, kept, observed, goal);
    if (!figure) return {};
    // Set last, together with the figures, so a reading that is not known carries none.
    reading.known = true;
    reading.elapsed_active_ms = figure->elapsed_ms;
    reading.active_since_ms = figure->active_since_ms;
    return {};
  }));
  return reading;
}

}  // namespace darovidiz::service
