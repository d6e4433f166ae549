/*
 * Checks made for a turn against the stored rows, run through the caller's querier. Each function
 * reduces a count or a row to a verdict: a missing segment or transition gives kErrNotFound, one
 * that is present but does not fit gives kErrConflict, and a failed query leaves through DZ_TRY
 * with its own error.
 */
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_records.h"
#include "sessionhost/runtimestore/runtime_rows.h"

namespace darovidiz::sessionhost {

errors::Result<bool> ReconfigurationPending(sql::Querier& q, std::string_view session_id) {
  const int64_t pending = DZ_TRY(rows::PendingReconfigurationCount(q, session_id));
  return pending > 0;
}

errors::Status RequireTurnPermit(sql::Querier& q, std::string_view session_id,
                                 std::string_view fence_id, std::string_view turn_key,
                                 std::string_view fingerprint) {
  const int64_t permits =
      DZ_TRY(rows::TurnPermitCount(q, session_id, fence_id, turn_key, fingerprint));
  // Zero permits and several are refused alike; the four values together must pick out exactly
  // one.
  if (permits != 1) return errors::Fail(kErrConflict);
  return {};
}

errors::Status CheckTurnTarget(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                               std::string_view host_id, std::string_view bootstrap_transition_id) {
  const std::optional<rows::SegmentTargetRow> segment =
      DZ_TRY(rows::SegmentTarget(q, session_id, ordinal));
  if (!segment) return errors::Fail(kErrNotFound);
  if (segment->host_id != host_id) return errors::Fail(kErrConflict);

  // A turn that names a transition needs the target still being prepared, so an active segment is
  // a conflict here. Open transitions are not counted on this path.
  if (!bootstrap_transition_id.empty()) {
    const std::optional<rows::TransitionTargetRow> transition =
        DZ_TRY(rows::TransitionTarget(q, session_id, bootstrap_transition_id));
    if (!transition) return errors::Fail(kErrNotFound);
    if (transition->stage != "packaging" || transition->target_ordinal != ordinal ||
        transition->target_host_id != host_id || segment->status != kSegmentPreparing) {
      return errors::Fail(kErrConflict);
    }
    return {};
  }
  // An active segment passes at any ordinal. A preparing one passes at ordinal 1 whatever its
  // reason, but at ordinal 2 it needs an admissible reason code.
  const bool admissible = segment->status == kSegmentActive ||
                          (segment->status == kSegmentPreparing &&
                           (ordinal == 1 || AdmissibleSegmentReason(segment->reason_code)));
  if (!admissible) return errors::Fail(kErrConflict);
  // Without a transition id, one open transition of the session is enough to refuse the turn, even
  // when the segment itself is admissible.
  if (DZ_TRY(rows::OpenTransitionCount(q, session_id)) > 0) return errors::Fail(kErrConflict);
  return {};
}

}  // namespace darovidiz::sessionhost
