// The threads of a parent session's multi-agent child tasks as the host's HTTP handler reaches
// them: the public records of a thread (its turns as events, the parent's follow-ups), the
// answer of the thread route, the two questions the runtime policy's public projector answers
// (which child session a task runs as, and whether a parent turn took up the task's result),
// and the interface that builds one page of a thread. The projection lives beside the host and
// is handed to it through its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

// The bounds of a thread read: the page size (the default and the most), the JSON of one page
// with its cursor, and the JSON of the whole answer.
inline constexpr int64_t kDefaultChildThreadLimit = 20;
inline constexpr int64_t kMaxChildThreadLimit = 50;
inline constexpr size_t kMaxChildThreadPageBytes = 245760;
inline constexpr size_t kMaxChildThreadAnswerBytes = 524288;

// The child session a parent's task runs as, and where it runs.
struct ChildThreadBinding {
  std::string parent_session_id;
  std::string child_session_id;
  std::string task_id;
  std::string display_name;
  std::string source_host_id;
};

// Offered by the runtime policy's public projector (the host's runtime_public option) when the
// runtime holds multi-agent child tasks: the binding of (parent session, task), or an error when
// the capability is unavailable or the task is no child of that parent.
class ChildThreadResolver {
 public:
  virtual ~ChildThreadResolver() = default;
  virtual platform::errors::Result<ChildThreadBinding> ResolveChildThread(
      const platform::sync::Context& ctx, std::string_view parent_session_id,
      std::string_view task_id) = 0;
};

// Offered by the same projector beside its message store: true when the parent turn journalled
// under idempotency_key delivered the task's result to the parent, false without a message
// store; the resolution's errors.
class ChildParentDeliveryCheck {
 public:
  virtual ~ChildParentDeliveryCheck() = default;
  virtual platform::errors::Result<bool> VerifyChildParentDelivery(
      const platform::sync::Context& ctx, std::string_view parent_session_id,
      std::string_view task_id, std::string_view idempotency_key) = 0;
};

// A message of a native child turn (only native child threads carry them).
struct ChildThreadPublicMessage {
  std::string phase;
  std::string text;
  bool truncated = false;
  static const domain::Fields<ChildThreadPublicMessage>& Table();
  friend bool operator==(const ChildThreadPublicMessage&,
                         const ChildThreadPublicMessage&) = default;
};

// One turn of a child thread as clients see it.
struct ChildThreadEvent {
  std::string id;
  std::optional<std::string> model_id;
  std::optional<std::string> model_provenance;  // "requested" or "provider_reported"
  // The journal status: "pending", "accepted", "completed" or "ambiguous" ("unknown" in native
  // child threads).
  std::string status;
  std::optional<std::string> reported_native_status;
  std::string assistant_text;
  std::vector<ChildThreadPublicMessage> public_messages;
  std::optional<int64_t> started_at_ms;
  std::optional<int64_t> elapsed_ms;
  std::optional<std::string> effort;
  std::optional<std::string> effort_provenance;
  bool text_truncated = false;
  std::vector<publicactivity::Activity> activities;
  // "completed", "failed", "interrupted" or "ambiguous"; written null when absent.
  std::optional<std::string> terminal_status;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  static const domain::Fields<ChildThreadEvent>& Table();
  friend bool operator==(const ChildThreadEvent&, const ChildThreadEvent&) = default;
};

// A parent turn that took up a child task's result.
struct ChildThreadParentFollowup {
  std::string id;
  std::string status;
  std::string assistant_text;
  bool text_truncated = false;
  std::vector<publicactivity::Activity> activities;
  std::optional<std::string> terminal_status;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  static const domain::Fields<ChildThreadParentFollowup>& Table();
  friend bool operator==(const ChildThreadParentFollowup&,
                         const ChildThreadParentFollowup&) = default;
};

struct ChildThreadTask {
  std::string id;
  std::string display_name;
  std::string source_host_id;
  static const domain::Fields<ChildThreadTask>& Table();
};

// The answer of GET /v2/sessions/{parent}/child-tasks/{task}/thread.
struct ChildThreadResponse {
  // Some of the history was left out for a bound (the newest within it is shown).
  bool history_truncated = false;
  int64_t schema_version = 1;
  Lease receipt;
  std::string parent_session_id;
  ChildThreadTask task;
  std::vector<ChildThreadEvent> events;
  std::optional<std::string> next_cursor;
  std::vector<ChildThreadParentFollowup> parent_followups;
  std::optional<std::string> parent_followups_next_cursor;
  static const domain::Fields<ChildThreadResponse>& Table();
};

// The threads of child tasks.
class ChildThreads {
 public:
  virtual ~ChildThreads() = default;
  // One page of the task's thread and one of the parent's follow-ups after the cursors (empty:
  // from the first), at most limit items each, without the receipt. kErrInvalidRequest without
  // a resolver of child threads, for a limit outside 1 to 50, a cursor out of its pattern, a
  // binding of another parent or task, or a journal record that breaks the thread's rules;
  // kErrConflict for a cursor naming no item; the resolver's, the store's and the journal's
  // errors.
  virtual platform::errors::Result<ChildThreadResponse> ProjectChildThread(
      const platform::sync::Context& ctx, std::string_view parent_session_id,
      std::string_view task_id, std::string_view cursor, std::string_view followup_cursor,
      int64_t limit) = 0;
};

}  // namespace darovidiz::sessionhost::host
