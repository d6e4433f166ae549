// The runtime store's SQL for sessions, segments, transitions, forced interruptions, policy
// revisions and continuity fences, and the counts that the admission checks read: one typed
// function per statement family, each run inside the transaction (or on the scoped connection)
// its caller holds. Turn preparations and admissions are in turn_rows.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost::rows {

namespace errors = platform::errors;
namespace sql = platform::sql;

// The session's generation; none without a session row.
errors::Result<std::optional<int64_t>> SessionGeneration(sql::Querier& q,
                                                         std::string_view session_id);
// Writes a new session at generation 1 with its first segment preparing on host_id.
// The session's generation and next ordinal; none without a session row.
struct SessionCounters {
  int64_t generation = 0;
  int64_t next_ordinal = 0;
};
errors::Result<std::optional<SessionCounters>> Counters(sql::Querier& q,
                                                        std::string_view session_id);
errors::Status InsertSession(sql::Querier& q, std::string_view session_id, std::string_view host_id,
                             int64_t now_ms);
errors::Status SetSessionGeneration(sql::Querier& q, std::string_view session_id,
                                    int64_t generation, int64_t now_ms);

// The session's generation with its segments by ordinal, in one statement; none without a
// session row.
struct SessionSegments {
  int64_t generation = 0;
  std::vector<Segment> segments;
};
errors::Result<std::optional<SessionSegments>> SessionWithSegments(sql::Querier& q,
                                                                   std::string_view session_id);

// The segment a new turn preparation takes: the preparing one, else the newest active one.
struct CurrentSegmentRow {
  int64_t ordinal = 0;
  std::string host_id;
  std::string status;
  std::optional<std::string> reason_code;
};
errors::Result<std::optional<CurrentSegmentRow>> CurrentSegment(sql::Querier& q,
                                                                std::string_view session_id);

// The status, host and reason of the segment at ordinal.
struct SegmentTargetRow {
  std::string status;
  std::string host_id;
  std::optional<std::string> reason_code;
};
errors::Result<std::optional<SegmentTargetRow>> SegmentTarget(sql::Querier& q,
                                                              std::string_view session_id,
                                                              int64_t ordinal);
errors::Result<std::optional<std::string>> SegmentStatus(sql::Querier& q,
                                                         std::string_view session_id,
                                                         int64_t ordinal);

// The session's generation with the provider handle of its active segment.
struct ActiveHandleRow {
  int64_t generation = 0;
  std::optional<std::string> provider_handle;
};
errors::Result<std::optional<ActiveHandleRow>> ActiveHandle(sql::Querier& q,
                                                            std::string_view session_id);

// Clears the reason of a pristine first segment that a finished cancelled preparation marked;
// the number of rows changed.
errors::Result<int64_t> ClearInitialCancellation(sql::Querier& q, std::string_view session_id);
// Marks the first segment with kInitialPreparationCancelled while the session is still
// pristine (nothing admitted, dispatched, switched or fenced).
errors::Status MarkInitialCancellation(sql::Querier& q, std::string_view session_id,
                                       std::string_view host_id);

// Seals the session's quiescing segment.
errors::Status SealQuiescing(sql::Querier& q, std::string_view session_id, int64_t now_ms);
// Returns the session's quiescing segment to active.
errors::Status ReactivateQuiescing(sql::Querier& q, std::string_view session_id, int64_t now_ms);
errors::Status ActivateSegment(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                               std::string_view provider_handle, int64_t generation,
                               int64_t now_ms);
// Fails the preparing segment at ordinal; the number of rows changed.
errors::Result<int64_t> FailPreparingSegment(sql::Querier& q, std::string_view session_id,
                                             int64_t ordinal, std::string_view reason_code,
                                             int64_t now_ms);

// Moves the packaging transition that targets ordinal to verifying.
errors::Status VerifyTransitions(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                                 int64_t now_ms);
// The transition named by id, of whichever session, or none.
errors::Result<std::optional<Transition>> TransitionByID(sql::Querier& q,
                                                         std::string_view transition_id);
// A verifying transition at version acknowledged (version raised, shown until display_until_ms)
// and its delivered handoff acknowledged; the count of transitions changed.
errors::Result<int64_t> AcknowledgeTransition(sql::Querier& q, std::string_view transition_id,
                                              int64_t version, int64_t now_ms,
                                              int64_t display_until_ms);
errors::Status AcknowledgeHandoff(sql::Querier& q, std::string_view handoff_id, int64_t now_ms);
// Fails the open transitions that target ordinal.
errors::Status FailTransitions(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                               std::string_view reason_code, int64_t now_ms);
// The session's newest transition, or with a transition id the newest of that id.
errors::Result<std::optional<Transition>> TransitionOf(sql::Querier& q, std::string_view session_id,
                                                       std::string_view transition_id);
// The stage and target of one transition of the session.
struct TransitionTargetRow {
  std::string stage;
  std::optional<int64_t> target_ordinal;
  std::optional<std::string> target_host_id;
};
errors::Result<std::optional<TransitionTargetRow>> TransitionTarget(sql::Querier& q,
                                                                    std::string_view session_id,
                                                                    std::string_view transition_id);

// The session's newest forced interruption, or with a turn key the newest of that turn; the
// record as stored (reconciliation_required unset).
errors::Result<std::optional<ForcedInterruption>> ForcedInterruptionOf(sql::Querier& q,
                                                                       std::string_view session_id,
                                                                       std::string_view turn_key);

// The generation of the session's legacy identity fence.
errors::Result<std::optional<int64_t>> LegacyIdentityFence(sql::Querier& q,
                                                           std::string_view session_id);

// The counts the admission checks read, each of one session.
errors::Result<int64_t> PolicyRevisionCount(sql::Querier& q, std::string_view session_id);
errors::Result<int64_t> ContinuityPauseCount(sql::Querier& q, std::string_view session_id);
// Policy revisions plus continuity pauses.
errors::Result<int64_t> FenceCount(sql::Querier& q, std::string_view session_id);
// Transitions neither acknowledged nor failed.
errors::Result<int64_t> OpenTransitionCount(sql::Querier& q, std::string_view session_id);
// MCP reconfigurations not yet completed.
errors::Result<int64_t> PendingReconfigurationCount(sql::Querier& q, std::string_view session_id);
// The oldest reconnect of the session not yet completed: its key and the generation it named.
struct PendingReconnectRow {
  std::string idempotency_key;
  int64_t expected_generation = 0;
};
errors::Result<std::optional<PendingReconnectRow>> PendingReconnect(sql::Querier& q,
                                                                    std::string_view session_id);
errors::Result<int64_t> FrontGoalRejectionCount(sql::Querier& q, std::string_view session_id,
                                                std::string_view turn_key);
// The front-goal rejection row of a turn key; none without one.
struct FrontGoalRejectionRow {
  std::string host_id;
  std::string request_fingerprint;
  int64_t settled = 0;
};
errors::Result<std::optional<FrontGoalRejectionRow>> FrontGoalRejection(sql::Querier& q,
                                                                        std::string_view session_id,
                                                                        std::string_view turn_key);
// Turn permits of the fence, under a recorded policy revision, that name the turn's key and
// fingerprint.
errors::Result<int64_t> TurnPermitCount(sql::Querier& q, std::string_view session_id,
                                        std::string_view fence_id, std::string_view turn_key,
                                        std::string_view fingerprint);
// Preparations, admissions, open transitions and policy revisions of the session.
errors::Result<int64_t> PendingSessionWork(sql::Querier& q, std::string_view session_id);
// Admissions, preparations, policy revisions, open transitions and uncompleted legacy
// operations of every session.
errors::Result<int64_t> PendingDesktopWork(sql::Querier& q);

// The turn permit's fence that a cancelled preparation settles: the permit naming the
// preparation's key and fingerprint under a policy revision of its expected generation, while
// the session is at its generation and holds no admission.
errors::Result<std::optional<std::string>> SettlingFence(sql::Querier& q,
                                                         const TurnPreparation& preparation);
// Removes the fence's turn permits, then its policy revision.
errors::Status DeleteFence(sql::Querier& q, std::string_view session_id, std::string_view fence_id);
// Removes every continuity pause, turn permit and policy revision of the session.
errors::Status DeleteContinuityFence(sql::Querier& q, std::string_view session_id);

// The key, fingerprint and generation of the fence's policy revision.
struct PolicyRevisionRow {
  std::string idempotency_key;
  std::string request_fingerprint;
  int64_t generation = 0;
};
errors::Result<std::optional<PolicyRevisionRow>> PolicyRevision(sql::Querier& q,
                                                                std::string_view session_id,
                                                                std::string_view fence_id);
errors::Status InsertRevisionHistory(sql::Querier& q, std::string_view session_id,
                                     const PolicyRevisionRow& revision, int64_t result_generation,
                                     int64_t completed_at_ms);
// Keeps the newest cap entries of the revision history.
errors::Status TrimRevisionHistory(sql::Querier& q, int64_t cap);

// Continuity pauses and turn permits (continuity_rows.cpp).
// Writes the session's pause marker, keeping one already there.
errors::Status InsertContinuityPause(sql::Querier& q, std::string_view session_id);
errors::Status DeleteContinuityPause(sql::Querier& q, std::string_view session_id);
// The session's admissions of that turn key.
errors::Result<int64_t> AdmissionCountOfTurn(sql::Querier& q, std::string_view session_id,
                                             std::string_view turn_key);
// The session's generation (0 without a row) and its open work: quiescing segments, preparing
// ones but an untouched cancelled first preparation, admissions, preparations and open
// transitions; ContinuityBoundary adds its policy revisions to the open work.
struct BoundaryRow {
  int64_t generation = 0;
  int64_t open_work = 0;
};
errors::Result<BoundaryRow> ContinuityBoundary(sql::Querier& q, std::string_view session_id);
struct FenceBoundaryRow {
  int64_t generation = 0;
  int64_t fence_generation = -1;  // -1 without the fence
  int64_t fences = 0;
  int64_t open_work = 0;
};
errors::Result<FenceBoundaryRow> ContinuityFenceBoundary(sql::Querier& q,
                                                         std::string_view session_id,
                                                         std::string_view fence_id);
// Whether the session is exactly as a pause renewal leaves it: generation 2, paused, no fence,
// no revision of the key, no turn work or transition, and its one segment the active first one
// on host_id with provider_handle and no reason.
errors::Result<bool> PauseRenewalBoundary(sql::Querier& q, std::string_view session_id,
                                          std::string_view idempotency_key,
                                          std::string_view host_id,
                                          std::string_view provider_handle);
errors::Result<int64_t> PolicyRevisionCountOfFence(sql::Querier& q, std::string_view session_id,
                                                   std::string_view fence_id);
// Writes the permit unless the session holds one already.
errors::Status InsertTurnPermit(sql::Querier& q, std::string_view session_id,
                                std::string_view fence_id, std::string_view turn_key,
                                std::string_view fingerprint);
// The session's permits naming exactly this fence, key and fingerprint.
errors::Result<int64_t> ExactTurnPermitCount(sql::Querier& q, std::string_view session_id,
                                             std::string_view fence_id, std::string_view turn_key,
                                             std::string_view fingerprint);

// Front-goal rejections (continuity_rows.cpp).
// The admission of a turn key as a rejection checks it.
struct TurnAdmissionKeyRow {
  std::string admission_id;
  std::string dispatch_state;
  std::string request_fingerprint;
  std::string host_id;
};
errors::Result<std::optional<TurnAdmissionKeyRow>> AdmissionOfTurn(sql::Querier& q,
                                                                   std::string_view session_id,
                                                                   std::string_view turn_key);
// The number of the session's admissions of that id removed while still "prepared".
errors::Result<int64_t> DeletePreparedAdmission(sql::Querier& q, std::string_view session_id,
                                                std::string_view admission_id);
// What a runtime session a refused first turn created holds: all its segments, its untouched
// first segments on host_id, and its other rows (preparations, admissions, fences, pauses,
// transitions).
struct FreshSessionCounts {
  int64_t segments = 0;
  int64_t untouched_first = 0;
  int64_t other_rows = 0;
};
errors::Result<FreshSessionCounts> FreshSession(sql::Querier& q, std::string_view session_id,
                                                std::string_view host_id);
// The number of sessions removed at generation 1 and next ordinal 2 (their rows cascade).
errors::Result<int64_t> DeleteFreshSession(sql::Querier& q, std::string_view session_id);
// Writes the reserved row (settled 0); an existing row of the key is the insert's error.
errors::Status InsertFrontGoalRejection(sql::Querier& q, std::string_view session_id,
                                        std::string_view turn_key, std::string_view host_id,
                                        std::string_view fingerprint);
// The number of reserved rows of exactly this request marked settled.
errors::Result<int64_t> SettleFrontGoalRejection(sql::Querier& q, std::string_view session_id,
                                                 std::string_view turn_key,
                                                 std::string_view host_id,
                                                 std::string_view fingerprint);

}  // namespace darovidiz::sessionhost::rows
