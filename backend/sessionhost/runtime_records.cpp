/*
 * Pairs members of the session, segment, transition and forced interruption records with the names
 * they are written under. A Session holds the other three kinds of record among its fields. The
 * tables are function-local statics, built on the first call and handed out by reference
 * afterwards, so callers share one copy that must stay constant.
 */
#include "sessionhost/runtime_records.h"

namespace darovidiz::sessionhost {

using domain::OmitEmpty;
using domain::Written;

// Segment also has provider_handle, which ScanSegment fills but this table leaves out. Adding it
// here would put the handle among the written fields.
const domain::Fields<Segment>& Segment::Table() {
  using S = Segment;
  static const domain::Fields<S> table{
      Written<&S::ordinal>("ordinal"),
      Written<&S::generation>("generation"),
      Written<&S::host_id>("host_id"),
      Written<&S::status>("status"),
      Written<&S::created_at_ms>("created_at_ms"),
      Written<&S::updated_at_ms>("updated_at_ms"),
      Written<&S::reason_code>("reason_code"),
  };
  return table;
}

// All five fields are listed, though reconciliation_required has no column behind it: the store
// sets it on the records it reads.
const domain::Fields<ForcedInterruption>& ForcedInterruption::Table() {
  using F = ForcedInterruption;
  static const domain::Fields<F> table{
      Written<&F::turn_key>("turn_key"),
      Written<&F::previous_generation>("previous_generation"),
      Written<&F::generation>("generation"),
      Written<&F::interrupted_at_ms>("interrupted_at_ms"),
      Written<&F::reconciliation_required>("reconciliation_required"),
  };
  return table;
}

// Leaves out vantorel_session_id, idempotency_key and request_fingerprint, which ScanTransition
// does load. In turn, session_generation is listed but is no column of the transition row;
// GetTransition fills it from the session.
const domain::Fields<Transition>& Transition::Table() {
  using T = Transition;
  static const domain::Fields<T> table{
      Written<&T::id>("id"),
      Written<&T::version>("version"),
      Written<&T::phase>("phase"),
      Written<&T::stage>("stage"),
      Written<&T::mode>("mode"),
      Written<&T::from_ordinal>("from_ordinal"),
      Written<&T::from_host_id>("from_host_id"),
      Written<&T::target_ordinal>("target_ordinal"),
      Written<&T::target_host_id>("target_host_id"),
      Written<&T::session_generation>("session_generation"),
      Written<&T::expected_generation>("expected_generation"),
      Written<&T::handoff_id>("handoff_id"),
      Written<&T::map_revision>("map_revision"),
      Written<&T::map_hash>("map_hash"),
      Written<&T::risk_code>("risk_code"),
      Written<&T::blocking_reason>("blocking_reason"),
      Written<&T::failure_reason>("failure_reason"),
      Written<&T::consistency_code>("consistency_code"),
      Written<&T::force_allowed>("force_allowed"),
      Written<&T::force_block_reason>("force_block_reason"),
      Written<&T::created_at_ms>("created_at_ms"),
      Written<&T::updated_at_ms>("updated_at_ms"),
      Written<&T::display_until_ms>("display_until_ms"),
  };
  return table;
}

const domain::Fields<Session>& Session::Table() {
  using S = Session;
  // Only the first two fields are wrapped in OmitEmpty; the optional segments and the transition
  // are plain Written fields.
  static const domain::Fields<S> table{
      OmitEmpty(Written<&S::grok_requested_mode>("grok_requested_mode")),
      OmitEmpty(Written<&S::forced_interruption>("forced_interruption")),
      Written<&S::id>("id"),
      Written<&S::generation>("generation"),
      Written<&S::active>("active"),
      Written<&S::pending>("pending"),
      Written<&S::latest>("latest"),
      Written<&S::history>("history"),
      Written<&S::transition>("transition"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost
