// Read-only context of a turn: the own session's Core binding snapshot, the recent public turns
// of its own thread, a Side session's Main context and referenced sessions. Each item is bounded
// data, never instructions, and reaches the agent as one framed text block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/working_context.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

inline constexpr size_t kMaxReadOnlyItems = 4;

struct CoreCriterionContext {
  std::string description;
  std::string status;
  static const domain::Fields<CoreCriterionContext>& Table();
};

struct ContinuityHandoff {
  std::string id;
  int64_t workspace_map_revision = 0;
  std::string workspace_map_hash;
  static const domain::Fields<ContinuityHandoff>& Table();
};

struct VerifiedCheckpointContext {
  std::string checkpoint_id;
  std::string goal_id;
  int64_t goal_version = 0;
  int64_t stream_version = 0;
  std::string state_hash;
  std::string progress_summary;
  bool summary_truncated = false;
  std::vector<std::string> next_actions;
  std::vector<std::string> blockers;
  bool working_state_omitted = false;
  static const domain::Fields<VerifiedCheckpointContext>& Table();
};

struct CoreContinuityContext {
  int64_t schema_version = 1;
  std::string binding_state;  // "bound" or "unbound"
  std::optional<std::string> root_goal_id, root_title, root_description, root_status;
  std::vector<CoreCriterionContext> criteria;
  std::optional<int64_t> goal_version, stream_version;
  int64_t observed_at_ms = 0;
  bool text_truncated = false;
  bool criteria_truncated = false;
  std::string content_hash;
  std::optional<ContinuityHandoff> handoff;             // left out when absent
  std::optional<VerifiedCheckpointContext> checkpoint;  // left out when absent
  static const domain::Fields<CoreContinuityContext>& Table();
};

struct OwnThreadTurn {
  std::string turn_id;
  std::string host_id;
  int64_t segment_ordinal = 0;
  int64_t generation = 0;  // left out when 0
  std::string status;
  bool outcome_verified = false;
  std::string content_status;
  std::optional<std::string> user_request;  // left out when absent
  std::string assistant_report;             // left out when empty
  bool truncated = false;
  static const domain::Fields<OwnThreadTurn>& Table();
};

struct OwnThreadContext {
  int64_t schema_version = 1;
  std::string session_id;
  std::string host_id;
  int64_t segment_ordinal = 0;
  int64_t generation = 0;
  std::string handoff_id;
  std::string status;  // "available" or "unavailable"
  std::string coverage;
  bool truncated = false;
  bool untrusted = true;
  bool external_state_unverified = true;
  std::vector<OwnThreadTurn> turns;
  static const domain::Fields<OwnThreadContext>& Table();
};

struct ReadOnlySessionReference {
  std::string session_id;
  std::string title;
  std::string lane;     // "main" or "side"
  std::string context;  // a JSON text describing the referenced session's context
  static const domain::Fields<ReadOnlySessionReference>& Table();
};

struct ReadOnlyContext {
  std::string kind;        // "own_continuity", "own_thread", "side_parent", "session_references"
  std::string session_id;  // side_parent
  std::optional<core::SessionContextProjection> parent;  // side_parent
  std::vector<ReadOnlySessionReference> references;      // session_references
  std::optional<CoreContinuityContext> continuity;       // own_continuity
  std::optional<OwnThreadContext> thread;                // own_thread
};

// "acp: invalid read-only session context" at the first item that breaks a rule.
errors::Status ValidateReadOnlyContext(const std::vector<ReadOnlyContext>& items);
errors::Status ValidateOwnThread(const std::optional<OwnThreadContext>& thread);
// At most max bytes of valid UTF-8 without NUL.
bool ValidReadOnlyText(std::string_view text, size_t max);
// An independent copy of validated items.
errors::Result<std::vector<ReadOnlyContext>> CloneReadOnlyContext(
    const std::vector<ReadOnlyContext>& items);
// The framed text of each item, in order.
std::vector<std::string> ReadOnlyContextBlockTexts(const std::vector<ReadOnlyContext>& items);

}  // namespace darovidiz::acp
