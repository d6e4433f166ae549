// The records of the session turn journal: a turn's address and entry, and its public events
// with the folded execution state and timeline. Events and states are stored as compact JSON
// (empty members left out) and read back leniently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "publicactivity/publicactivity.h"
#include "publicedit/publicedit.h"

namespace darovidiz::sessionjournal {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using platform::time::Instant;

// The trusted owner of a turn: workspace, agent and harness host.
struct Scope {
  std::string workspace_id;  // ^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$
  std::string agent_id;      // same pattern
  std::string host_id;       // ^[a-z][a-z0-9_]{0,63}$

  // "invalid trusted session journal scope".
  Status Validate() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// One turn's address: the scope, the session handle and the idempotency key (the turn key),
// with the request fingerprint every later call for the turn repeats.
struct Identity {
  Scope scope;
  std::string session_handle;       // ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$
  std::string idempotency_key;      // same pattern
  std::string request_fingerprint;  // 64 lower-case hex digits

  // The scope's error, else "invalid session journal identity".
  Status Validate() const;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The runtime behaviour a turn was admitted under; all four or none.
struct BehaviorReceipt {
  std::string runtime_behavior_fingerprint;  // 64 lower-case hex digits
  std::string rsi_policy_receipt_id;         // ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$
  int64_t core_policy_revision = 0;          // above 0
  std::string core_policy_content_hash;      // 64 lower-case hex digits

  // "invalid runtime behavior receipt".
  Status Validate() const;
  // Whether the four values make a receipt Validate accepts.
  static bool Valid(std::string_view runtime_behavior_fingerprint,
                    std::string_view rsi_policy_receipt_id, int64_t core_policy_revision,
                    std::string_view core_policy_content_hash);
  friend bool operator==(const BehaviorReceipt&, const BehaviorReceipt&) = default;
};

// Entry statuses; "completed" and "ambiguous" are terminal.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kAmbiguous = "ambiguous";

// One journal turn as read back.
struct Entry {
  Identity identity;
  std::optional<std::string> public_input;  // NULL is absent, an empty text is present
  std::optional<BehaviorReceipt> behavior_receipt;
  std::string status;
  std::string receipt;  // the redacted terminal receipt; empty when none
  std::string ambiguity_reason;
  Instant created_at;
  Instant updated_at;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A task or subagent of the turn as the agent reports it.
struct Task {
  std::string id;
  std::string title;
  std::string status;  // "pending", "in_progress", "completed", "failed", "interrupted", "unknown"
  std::string detail;
  std::string category;  // "", "subagent", "delegated_task", "collaboration"
  std::string parent_id;

  static const domain::Fields<Task>& Table();
  friend bool operator==(const Task&, const Task&) = default;
};

// An entry with its current tasks.
struct EntryTasks {
  Entry entry;
  std::vector<Task> tasks;
};

// The members of an entry a walk over a session's settled turns reads.
struct EntryOutcome {
  std::string session_handle;
  std::string idempotency_key;
  std::string request_fingerprint;
  std::string status;
  std::string receipt;  // empty when none

  friend bool operator==(const EntryOutcome&, const EntryOutcome&) = default;
};

// EntryOutcome's members as views into the row being read: they live until the visit returns.
struct EntryOutcomeView {
  std::string_view session_handle;
  std::string_view idempotency_key;
  std::string_view request_fingerprint;
  std::string_view status;
  std::string_view receipt;  // empty when none
};

// What a walk over a listing's outcomes sees, row by row in the listing's order. A walk may
// start over (when the rows seen so far turn out to be read otherwise): Restart comes before the
// first row of every attempt, and what the rows before it told no longer counts.
class OutcomeWalk {
 public:
  virtual ~OutcomeWalk() = default;
  virtual void Restart() = 0;
  virtual void Visit(const EntryOutcomeView& row) = 0;
};

// The outcome of a turn.
struct Terminal {
  std::string status;  // "completed", "failed", "interrupted"
  std::string summary;

  static const domain::Fields<Terminal>& Table();
  friend bool operator==(const Terminal&, const Terminal&) = default;
};

// The payload of an "execution" event; stage says which facts it carries.
struct Execution {
  std::optional<int64_t> cost_usd_ticks;
  std::string cost_provenance;
  int64_t generation = 0;
  std::optional<publicedit::Projection> edits;
  std::vector<publicactivity::Activity> activities;
  std::string session_title;
  int64_t files_read = 0;
  int64_t files_edited = 0;
  std::string stage;  // "ownership", "admission", "timing", "usage", "provider", "edits"
  std::string model_id;
  std::string model_provenance;
  std::string effort;
  std::string effort_provenance;
  bool claude_ultracode = false;
  std::string server_phase;
  int64_t started_at_ms = 0;
  int64_t elapsed_ms = 0;
  std::optional<int64_t> completed_at_ms;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  bool usage_observation = false;

  static const domain::Fields<Execution>& Table();
  friend bool operator==(const Execution&, const Execution&) = default;
};

// One group of anchors at an offset (UTF-16 units) of the timeline text.
struct TimelineBatch {
  int64_t offset = 0;
  std::vector<std::string> activity_ids{};
  std::vector<Task> task_events{};

  static const domain::Fields<TimelineBatch>& Table();
  friend bool operator==(const TimelineBatch&, const TimelineBatch&) = default;
};

// The assistant text followed so far (at most 32000 UTF-16 units) and its anchors.
struct Timeline {
  int64_t version = 1;
  std::string text;
  std::vector<TimelineBatch> batches;

  static const domain::Fields<Timeline>& Table();
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

// The folded execution facts of a turn.
struct ExecutionState {
  std::optional<int64_t> cost_usd_ticks;
  std::string cost_provenance;
  int64_t generation = 0;
  std::optional<publicedit::Projection> edits;
  std::optional<Timeline> timeline;
  bool timeline_anchors_closed = false;
  bool timeline_disabled = false;
  std::vector<publicactivity::Activity> activities;
  std::string session_title;
  int64_t files_read = 0;
  int64_t files_edited = 0;
  std::string model_id;
  std::string model_provenance;
  std::string effort;
  std::string effort_provenance;
  bool claude_ultracode = false;
  std::string server_phase;
  int64_t started_at_ms = 0;
  int64_t elapsed_ms = 0;
  std::optional<int64_t> completed_at_ms;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  bool usage_present = false;
  int64_t usage_observation_revision = 0;

  static const domain::Fields<ExecutionState>& Table();
  friend bool operator==(const ExecutionState&, const ExecutionState&) = default;
};

// The kinds of public events.
inline constexpr std::string_view kPhase = "phase";
inline constexpr std::string_view kTerminal = "terminal";
inline constexpr std::string_view kExecution = "execution";
inline constexpr std::string_view kTaskUpsert = "task_upsert";
inline constexpr std::string_view kTaskRemove = "task_remove";
inline constexpr std::string_view kAssistantDelta = "assistant_delta";
inline constexpr std::string_view kCancelRequested = "cancel_requested";

// One public event of a turn; each kind carries only its own member.
struct PublicEvent {
  std::string kind;
  std::string text;          // assistant_delta
  std::optional<Task> task;  // task_upsert (whole task), task_remove (its id)
  std::string phase;         // phase
  std::optional<Execution> execution;
  std::optional<Terminal> terminal;

  static const domain::Fields<PublicEvent>& Table();
  friend bool operator==(const PublicEvent&, const PublicEvent&) = default;
};

// One stored event as read back.
struct EventRecord {
  int64_t cursor = 0;
  PublicEvent event;
  Instant created_at;
};

// A turn's snapshot and its kept events after the asked cursor.
struct Progress {
  int64_t cursor = 0;  // the newest event ever appended; 0 before the first
  Instant updated_at;
  std::string assistant_text;
  std::vector<Task> tasks;
  std::string phase;
  bool cancel_requested = false;
  std::optional<Terminal> terminal;
  std::optional<ExecutionState> execution;  // absent while the state is empty
  std::vector<EventRecord> events;
};

// Where a turn key may be journalled: a scope and a session handle.
struct Address {
  Scope scope;
  std::string session_handle;
};

// What Journal::ResolveEach found: one answer per address looked at, in their order, and the
// progress of the one entry when it was asked for and read.
struct Lookup {
  std::vector<Result<Entry>> entries;
  std::optional<Result<Progress>> progress;
};

// Event validation; each returns the first broken rule's error.
Status ValidateEvent(const PublicEvent& event);
Status ValidateExecution(const Execution& execution);
Status ValidateTask(const Task& task);
Status ValidateTerminal(const Terminal& terminal);

// Whether a recorded model id may be shown: at most 160 bytes of slash-separated segments, an
// optional context-size suffix, never a drive-letter shape.
bool ValidRecordedModelID(std::string_view id);

// A stored JSON list of tasks, each of them valid.
Result<std::vector<Task>> DecodeTasks(std::string_view json);
// The same through the general lenient reader (a value tree, then each task from it): what
// DecodeTasks answers for every text.
Result<std::vector<Task>> DecodeStoredTasks(std::string_view json);
// The tasks of a text in exactly the form EncodeTasks writes when every text is printable ASCII
// without escapes (keys in table order, no white space), read without a value tree; nullopt
// for any other text. Unchecked: the tasks are as the general reader would read them.
std::optional<std::vector<Task>> ReadWrittenTasks(std::string_view json);
// tasks with task folded in: a held id replaced in place, a new one appended and the list
// sorted by id.
std::vector<Task> Upsert(std::vector<Task> tasks, const Task& task);

// The compact JSON of a task list.
std::string EncodeTasks(const std::vector<Task>& tasks);

}  // namespace darovidiz::sessionjournal
