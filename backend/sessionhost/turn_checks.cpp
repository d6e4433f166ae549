/*
 * Answers whether a turn may start, using only reads. Each check runs on the querier it is given,
 * so AdmitTurn can pass its open transaction and have the answers hold for the insert that
 * follows. A refusal comes back as a conflict or not-found error, except for the pending
 * reconnect, which is a plain bool that the caller turns into a fault.
 */
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_internal.h"
#include "sessionhost/runtime_records.h"

namespace darovidiz::sessionhost {

using sql::Param;

errors::Result<bool> ReconfigurationPending(sql::Querier& q, const Param& session) {
  const int64_t pending = DZ_TRY(Count(q,
                                       "SELECT COUNT(*) FROM runtime_legacy_operations WHERE "
                                       "session_id=? AND kind='mcp_reconfiguration' AND "
                                       "completed_at_ms=0",
                                       {session}));
  return pending > 0;
}

// The permit is tied to one turn key and fingerprint, so it cannot admit a different turn. The
// join also demands a pending revision with the same fence, so a leftover permit alone is not
// enough.
errors::Status RequireTurnPermit(sql::Querier& q, const Param& session, std::string_view fence_id,
                                 std::string_view turn_key, std::string_view fingerprint) {
  const int64_t permits = DZ_TRY(Count(
      q,
      "SELECT COUNT(*) FROM runtime_continuity_turn_permits p "
      "JOIN runtime_policy_revisions f ON f.session_id=p.session_id AND f.fence_id=p.fence_id "
      "WHERE p.session_id=? AND p.fence_id=? AND p.turn_key=? AND p.turn_fingerprint=?",
      {session, Param(fence_id), Param(turn_key), Param(fingerprint)}));
  if (permits != 1) return errors::Fail(kErrConflict);
  return {};
}

errors::Status CheckTurnTarget(sql::Querier& q, const Param& session, int64_t ordinal,
                               std::string_view host_id, std::string_view bootstrap_transition_id) {
  sql::Row segment = q.QueryRow(
      "SELECT status, host_id, reason_code FROM runtime_segments WHERE session_id=? AND ordinal=?",
      {session, Param(ordinal)});
  std::string status;
  std::string segment_host;
  std::optional<std::string> reason;
  if (errors::Status read = segment.Scan(&status, &segment_host, &reason); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  if (segment_host != host_id) return errors::Fail(kErrConflict);

  // A bootstrap turn belongs to a transition still in progress, so it returns before the
  // open-transition count below, which would otherwise reject it.
  if (!bootstrap_transition_id.empty()) {
    sql::Row transition = q.QueryRow(
        "SELECT stage, target_ordinal, target_host_id FROM runtime_transitions "
        "WHERE transition_id=? AND session_id=?",
        {Param(bootstrap_transition_id), session});
    std::string stage;
    std::optional<int64_t> target_ordinal;
    std::optional<std::string> target_host;
    if (errors::Status read = transition.Scan(&stage, &target_ordinal, &target_host); !read) {
      if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
      return errors::Fail(read.error());
    }
    // An unset target is an empty optional, which never equals a real ordinal or host, so it ends
    // in a conflict.
    if (stage != "packaging" || target_ordinal != ordinal || target_host != host_id ||
        status != kSegmentPreparing) {
      return errors::Fail(kErrConflict);
    }
    return {};
  }
  // Ordinal 1 may start while preparing whatever its reason; ordinal 2 or later also needs a
  // reason that AdmissibleSegmentReason accepts.
  const bool admissible =
      status == kSegmentActive ||
      (status == kSegmentPreparing && (ordinal == 1 || AdmissibleSegmentReason(reason)));
  if (!admissible) return errors::Fail(kErrConflict);
  // Any transition not yet acknowledged or failed blocks an ordinary turn, even on an active
  // segment.
  if (DZ_TRY(Count(q,
                   "SELECT COUNT(*) FROM runtime_transitions WHERE session_id=? "
                   "AND stage NOT IN ('acknowledged','failed')",
                   {session})) > 0) {
    return errors::Fail(kErrConflict);
  }
  return {};
}

}  // namespace darovidiz::sessionhost
