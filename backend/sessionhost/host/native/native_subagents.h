// The subagents a harness runs inside one agent session, as public tasks of the canonical
// session: the tasks earlier turns recorded in the journal, merged with the runtime's own live
// and durable observations, every one under a "native_task_" id so no raw native id leaves the
// host. The provider offers its part through ProviderNativeSubagents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/native_observation.h"
#include "acp/supervisor/codex_thread_reader.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::sessionhost::host {

// The bounds of one task list.
inline constexpr size_t kMaxNativeHistorySegments = 256;
inline constexpr size_t kMaxNativeJournalEntries = 512;
inline constexpr size_t kMaxNativeTasks = 256;
inline constexpr size_t kMaxNativeObservations = 128;
inline constexpr size_t kMaxNativeTaskListBytes = 245760;
inline constexpr size_t kMaxNativeTaskNameBytes = 512;

struct NativeSubagentTask {
  std::string id;
  std::string name;
  std::string host_id;
  std::string status;              // "pending", "in_progress" or "unknown"
  std::string reported_lifecycle;  // "started", "finished" or empty
  int64_t observed_at_ms = 0;
  bool live = false;
  bool thread_available = false;
  std::optional<std::string> model_id;
  std::optional<std::string> model_provenance;
  std::optional<std::string> effort;
  std::optional<std::string> effort_provenance;
  std::optional<int64_t> observed_elapsed_ms;
  std::optional<std::string> timing_provenance;
  static const domain::Fields<NativeSubagentTask>& Table();
};

struct NativeSubagentTasks {
  int64_t schema_version = 1;
  bool available = false;
  bool live = false;
  std::string read_state;  // left out when empty
  std::vector<NativeSubagentTask> tasks;
  static const domain::Fields<NativeSubagentTasks>& Table();
};

// Offered by a provider that sees a runtime's own subagents: the snapshot of the retained
// session of (host, session) under its provider handle and generation. A failed native read
// arrives as the snapshot's read state; an error only when the observations cannot be read.
class ProviderNativeSubagents {
 public:
  virtual ~ProviderNativeSubagents() = default;
  virtual platform::errors::Result<acp::NativeSubagentSnapshot> NativeSubagentSnapshot(
      const platform::sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, int64_t generation) = 0;
};

// Offered beside ProviderNativeSubagents by a provider that reads a Codex child's own
// conversation: the thread of the listed native child of (host, session) under the retained
// handle and generation.
class ProviderNativeChildThreads {
 public:
  virtual ~ProviderNativeChildThreads() = default;
  virtual platform::errors::Result<acp::CodexThreadDetail> ReadNativeChildThread(
      const platform::sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view provider_handle, std::string_view child_id, int64_t generation) = 0;
};

// The bounds of a native child's thread: its turns, the event text of the answer, the answer
// before and with its receipt.
inline constexpr size_t kMaxNativeChildTurns = 32;
inline constexpr size_t kNativeChildTextBudget = 204800;
inline constexpr size_t kMaxNativeChildAnswerBytes = 241664;
inline constexpr size_t kMaxNativeChildReplyBytes = 245760;

// The public messages of one Codex turn shown in a child thread: none unless there are 1 to 24
// and each equals the assistant text at its position (at most 8192 bytes, valid UTF-8, no NUL,
// phase empty, "commentary" or "final"); then the newest within 32768 bytes (2 per separator),
// the oldest kept cut and marked. The messages in thread order and whether any was cut.
std::pair<std::vector<acp::CodexPublicMessage>, bool> NativeChildPublicMessages(
    const acp::CodexTurnRecord& turn);

// The length of the task list's tagged JSON (domain::TaggedJSON), counted without writing it;
// nullopt when the records' tables name other keys than the ones it counts.
std::optional<size_t> NativeTaskListSize(const NativeSubagentTasks& list);

// Whether a read state is one a task list may carry: empty, "ready", "unavailable",
// "route_mismatch", "framework_mismatch", "read_unavailable" or "context_changed".
bool KnownNativeReadState(std::string_view state);

}  // namespace darovidiz::sessionhost::host
