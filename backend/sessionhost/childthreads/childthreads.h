// The threads of multi-agent child tasks on the host's side: each journalled turn of a child
// session as a public event (its bounded text, the model and effort it may show, its timing),
// the parent session's turns that took up the task's result as follow-ups, and one page of
// both for the thread route.
//
//   childthreads::Deps deps{store, journal_adapter};
//   childthreads::Threads threads(&deps);      // the host's ChildThreads
//   options.child_threads = &threads;
//   auto host = host::Host::New(...); deps.host = host.get();   // before the first read
//
// The child task is resolved to its child session by the runtime policy's public projector
// (host::ChildThreadResolver on the host's runtime_public option) and the follow-ups are
// confirmed by its delivery check (host::ChildParentDeliveryCheck); without the resolver every
// read is an invalid request, without the check there are no follow-ups. Nothing is written.
//
// Bounds keep the newest history rather than refusing every later read: of a parent with more
// than 256 segments only the newest 256 are read, of more than 512 parent entries only the
// newest 512, and an event or follow-up whose page alone would exceed 245760 bytes is left out;
// each sets history_truncated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionhost::childthreads {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

// What the threads work over. None is owned; the host is set once it is built and before its
// first read.
struct Deps {
  RuntimeStore* store = nullptr;
  host::JournalAdapter* journal = nullptr;
  host::Host* host = nullptr;
};

// The bound of a thread turn's text.
inline constexpr size_t kChildThreadTextBytes = 32768;
// The largest time a thread shows: 2^53 - 1, the largest integer every JSON reader keeps.
inline constexpr int64_t kMaxThreadTime = 9007199254740991;
// How much parent history the follow-ups read: the newest segments and entries within these.
inline constexpr size_t kMaxParentSegments = 256;
inline constexpr size_t kMaxParentEntries = 512;

// A text cut to its longest whole-character prefix of at most 32768 bytes, and whether it was
// cut.
struct BoundedText {
  std::string text;
  bool truncated = false;
};
BoundedText BoundedChildThreadText(std::string_view text);

// Whether a recorded model id may be shown: the journal accepts it as a recorded model id and
// its part after the last "/", lower-cased, is none of "unknown", "default", "claude-default",
// "unavailable".
bool PublicRecordedModelID(std::string_view id);

// A value a turn shows with its provenance ("requested" or "provider_reported").
struct Provenanced {
  std::string value;
  std::string provenance;
  friend bool operator==(const Provenanced&, const Provenanced&) = default;
};
// The model of the turn's execution record, when it may be shown with a mapped provenance.
std::optional<Provenanced> ChildThreadModel(
    const std::optional<sessionjournal::ExecutionState>& execution);
// The effort of the turn's execution record, when it is one of "none", "minimal", "low",
// "medium", "high", "xhigh", "max", "ultra" (exactly) with a mapped provenance.
std::optional<Provenanced> ChildThreadEffort(
    const std::optional<sessionjournal::ExecutionState>& execution);
// The start of a turn in a known server phase within 1 to 2^53 - 1 milliseconds, and its
// elapsed time unless it is running (not negative, the end within the same bound).
struct Timing {
  std::optional<int64_t> started_at_ms;
  std::optional<int64_t> elapsed_ms;
};
Timing ChildThreadTiming(const std::optional<sessionjournal::ExecutionState>& execution);

// The parent's follow-ups of a task sorted for paging (creation time, then id), and whether a
// bound left parent history out.
struct Followups {
  std::vector<host::ChildThreadParentFollowup> items;
  bool history_truncated = false;
};

class Threads final : public host::ChildThreads {
 public:
  explicit Threads(const Deps* deps) : deps_(deps) {}
  Result<host::ChildThreadResponse> ProjectChildThread(
      const sync::Context& ctx, std::string_view parent_session_id, std::string_view task_id,
      std::string_view cursor, std::string_view followup_cursor, int64_t limit) override;
  // The follow-ups of the task: none without the delivery check or without a runtime record of
  // the parent; kErrInvalidRequest for a confirmed record that breaks the thread's rules,
  // kErrConflict for a turn key confirmed twice; the store's, the journal's and the check's
  // errors.
  Result<Followups> ProjectParentFollowupItems(const sync::Context& ctx,
                                               std::string_view parent_session_id,
                                               std::string_view task_id);

 private:
  const Deps* deps_;
};

}  // namespace darovidiz::sessionhost::childthreads
