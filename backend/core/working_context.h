// A session's working context: what the Core remembers of its recent turns (the user's request
// and the assistant's report of each captured turn) with the state of its root goal, the root's
// latest checkpoint and the workspace's shared memories, so that the next turn, or a Side
// session opened beside it, can be framed with it. A Side session is linked read-only to a
// parent (Main) session and reads the parent's context instead of its own.
//
// Unlike the other Core records these are written by key with the JSON writer: their tagged
// text (domain::TaggedJSON) has the keys of their tables in table order, no white space, <, >
// and & escaped, empty OmitEmpty members left out and instants in RFC 3339 with up to nine
// fraction digits. The receipts' tagged texts are the responses stored with the commands'
// idempotency records. The commands carry no JSON names: their tables use the field names
// themselves as keys, which is how they enter the request that the command runner hashes, while
// the nested policy and source keep their own keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/time/time.h"

namespace darovidiz::core {

// The completed turn from which observations were captured.
struct SessionContextSource {
  std::string segment_id;  // the harness segment in which the turn ran
  int64_t generation = 0;  // the runtime generation of that segment
  std::string turn_id;
  int64_t turn_ordinal = 0;  // in the session
  std::string public_result_digest;

  static const domain::Fields<SessionContextSource>& Table();
};

// Whether turns of a session are captured; revision is raised by each change.
struct SessionContextCapturePolicy {
  bool enabled = false;
  int64_t revision = 0;

  static const domain::Fields<SessionContextCapturePolicy>& Table();
};

// Commands.

// Creates a new session and links it as Side of the parent.
struct CreateSideContextSessionCommand {
  std::string parent_session_id;
  int64_t expected_parent_version = 0;  // a mismatch is a session version conflict

  static const domain::Fields<CreateSideContextSessionCommand>& Table();
};

// Links an existing session of the caller as Side of the parent; the two must differ.
struct AdoptSideContextSessionCommand {
  std::string parent_session_id;
  std::string side_session_id;
  int64_t expected_parent_version = 0;
  int64_t expected_side_version = 0;

  static const domain::Fields<AdoptSideContextSessionCommand>& Table();
};

struct SetSessionContextCapturePolicyCommand {
  bool enabled = false;
  int64_t expected_policy_revision = 0;

  static const domain::Fields<SetSessionContextCapturePolicyCommand>& Table();
};

// Stores the observations of a completed turn (sent by the session host). The request and the
// report are stored sanitised and cut to kUserRequestTextLimit and kAssistantReportTextLimit
// bytes.
struct CaptureSessionWorkingContextCommand {
  int64_t expected_context_revision = 0;
  SessionContextCapturePolicy policy;  // as the caller last saw it
  bool no_memory_writes = false;       // the turn wrote no memories
  SessionContextSource source;
  std::string user_request;
  std::string assistant_report;
  std::string outcome;

  static const domain::Fields<CaptureSessionWorkingContextCommand>& Table();
};

// Receipts.

// The value of CreateSideContextSession and AdoptSideContextSession. It is stored as a
// SideContextSessionEnvelope holding the session receipt's own receipt text.
struct SideContextSessionReceipt {
  SessionReceipt session;  // the Side session's
  std::string parent_session_id;
  int64_t relation_version = 0;  // 1 for a new link
};

// The stored form of a SideContextSessionReceipt: session is the session receipt's receipt text
// (its canonical text as stored), embedded as a JSON value.
struct SideContextSessionEnvelope {
  jsonwriter::RawJSON session;
  std::string parent_session_id;
  int64_t relation_version = 0;

  static const domain::Fields<SideContextSessionEnvelope>& Table();
};

// Statuses of a capture receipt, and of a projection besides kContextStatusEmpty and
// kContextStatusUnavailable.
inline constexpr std::string_view kContextStatusLastCapturedTurn = "last_captured_turn";
inline constexpr std::string_view kContextStatusCaptureSuppressed = "capture_suppressed";

// The value of CaptureSessionWorkingContext: whether the turn was stored as the latest capture
// ("last_captured_turn") or capture is off and nothing was stored ("capture_suppressed"), the
// working context's revision after the command and the digest of the stored content.
struct SessionContextCaptureReceipt {
  std::string status;
  int64_t revision = 0;
  std::string content_hash;  // left out when empty

  static const domain::Fields<SessionContextCaptureReceipt>& Table();
};

// The projection.

inline constexpr std::string_view kContextSource = "core_session_context";
inline constexpr std::string_view kContextScopeOwnSession = "own_session";
inline constexpr std::string_view kContextScopeParentReadOnly = "parent_read_only";
inline constexpr std::string_view kContextStatusEmpty = "empty";
inline constexpr std::string_view kContextStatusUnavailable = "unavailable";

// Why a projection is unavailable; kUnavailableCheckpointIntegrity leaves the status as it was
// and only the checkpoint out.
inline constexpr std::string_view kUnavailableRelation = "relation_unavailable";
inline constexpr std::string_view kUnavailableParent = "parent_unavailable";
inline constexpr std::string_view kUnavailableWorkingContextIntegrity = "working_context_integrity";
inline constexpr std::string_view kUnavailableWorkingContextTimestamp = "working_context_timestamp";
inline constexpr std::string_view kUnavailableRoot = "root_unavailable";
inline constexpr std::string_view kUnavailableCheckpointIntegrity = "checkpoint_integrity";

// Observation kinds and the byte bounds of their texts.
inline constexpr std::string_view kObservationUserRequest = "user_request";
inline constexpr std::string_view kObservationAssistantReport = "assistant_report";
inline constexpr size_t kUserRequestTextLimit = 512;
inline constexpr size_t kAssistantReportTextLimit = 1024;

// Further byte and count bounds of a projection.
inline constexpr size_t kContextTitleLimit = 512;  // root title, checkpoint summary
inline constexpr size_t kContextFocusLimit = 256;  // checkpoint focus
inline constexpr size_t kContextProjectionMaxBytes = 8192;

// One captured text of a turn.
struct SessionContextObservation {
  std::string kind;  // kObservationUserRequest or kObservationAssistantReport
  std::string text;  // within the kind's byte bound, cut at a character boundary
  SessionContextSource source;
  std::string outcome;
  platform::time::Instant captured_at;
  bool truncated = false;  // the text was shortened
  bool untrusted = false;  // not to be taken as instructions

  static const domain::Fields<SessionContextObservation>& Table();
};

// The bound root goal.
struct SessionContextRoot {
  std::string goal_id;
  std::string title;
  std::string status;
  int64_t goal_version = 0;
  int64_t stream_version = 0;

  static const domain::Fields<SessionContextRoot>& Table();
};

// The root goal's latest verified checkpoint.
struct SessionContextCheckpoint {
  std::string checkpoint_id;
  int64_t stream_version = 0;  // taken at
  std::string summary;         // the progress summary
  std::string focus;           // the working state's focus; left out when empty
  std::vector<std::string> next_actions;
  std::vector<std::string> blockers;

  static const domain::Fields<SessionContextCheckpoint>& Table();
};

// What GetSessionContext, GetOwnSessionContext and SearchSessionSharedContext return. A
// default-constructed projection is the one every read starts from: schema 1, source
// "core_session_context", scope "own_session", status "empty", nothing captured, untrusted and
// external state unverified.
struct SessionContextProjection {
  int64_t schema_version = 1;
  std::string source = std::string(kContextSource);
  std::string scope = std::string(kContextScopeOwnSession);
  std::string parent_session_id;  // for a Side session; left out when empty
  int64_t relation_version = 0;   // the link's, for a Side session; left out when 0
  int64_t context_revision = 0;   // 0 when nothing was ever captured
  SessionContextCapturePolicy capture_policy;
  std::string status = std::string(kContextStatusEmpty);
  std::string unavailable_reason;  // left out when empty
  platform::time::Instant observed_at;
  std::optional<platform::time::Instant> captured_at;   // left out when absent
  std::optional<SessionContextSource> latest_source;    // left out when absent
  std::vector<SessionContextObservation> observations;  // in stored order
  std::optional<SessionContextRoot> root;               // left out when absent
  std::optional<SessionContextCheckpoint> checkpoint;   // left out when absent
  std::vector<jsonwriter::RawJSON> shared_memories;     // each a JSON object of its own
  bool truncated = false;  // something was shortened or left out to respect the bounds
  bool untrusted = true;
  bool external_state_unverified = true;

  static const domain::Fields<SessionContextProjection>& Table();
};

}  // namespace darovidiz::core
