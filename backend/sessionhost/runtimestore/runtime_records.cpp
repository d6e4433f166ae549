/*
 * Lists, for the runtime's record types, which members are written and under what names, and
 * derives the public view of a handoff from the full one. A Table() builds its list on the first
 * call, in a function-local static whose initialization C++ guards against concurrent callers, and
 * afterwards returns a reference to that same list. Records nest: a session's table has entries
 * for its segments, its transition and a forced interruption, whose own tables are defined here
 * too. The written names equal the member names, so renaming a member means deciding whether the
 * written name should follow.
 */
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost {

using domain::OmitEmpty;
using domain::Written;

// There is no entry for a provider handle, although the runtime_segments rows store one.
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

// Stage and phase are written separately, next to the failure reason; a reconnect that cuts a
// transition off sets all three. The idempotency key and request fingerprint kept in the
// transition's row have no entry.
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

const domain::Fields<ArtifactReference>& ArtifactReference::Table() {
  using A = ArtifactReference;
  static const domain::Fields<A> table{
      Written<&A::artifact_id>("artifact_id"),
      Written<&A::content_hash>("content_hash"),
  };
  return table;
}

const domain::Fields<WorkspaceMapReference>& WorkspaceMapReference::Table() {
  using W = WorkspaceMapReference;
  static const domain::Fields<W> table{
      Written<&W::revision>("revision"),
      Written<&W::content_hash>("content_hash"),
  };
  return table;
}

// Flattens the handoff: the nested workspace map is reduced to its revision and hash, placed
// beside the handoff's own fields. The initializer is positional, so its values must stay in the
// order in which PublicHandoff declares its members.
PublicHandoff PublicHandoff::Of(const Handoff& h) {
  return PublicHandoff{h.id,
                       h.content_hash,
                       h.status,
                       h.failure_reason,
                       h.workspace_map.revision,
                       h.workspace_map.content_hash};
}

// The map's hash needs the longer name here, because "content_hash" is already taken by the
// handoff's own.
const domain::Fields<PublicHandoff>& PublicHandoff::Table() {
  using P = PublicHandoff;
  static const domain::Fields<P> table{
      Written<&P::id>("id"),
      Written<&P::content_hash>("content_hash"),
      Written<&P::status>("status"),
      Written<&P::failure_reason>("failure_reason"),
      Written<&P::workspace_map_revision>("workspace_map_revision"),
      Written<&P::workspace_map_hash>("workspace_map_hash"),
  };
  return table;
}

// Keeps the workspace map as a nested entry, where PublicHandoff spreads it over two.
const domain::Fields<HandoffEnvelope>& HandoffEnvelope::Table() {
  using E = HandoffEnvelope;
  static const domain::Fields<E> table{
      Written<&E::envelope_id>("envelope_id"),
      Written<&E::session_id>("session_id"),
      Written<&E::from_segment_id>("from_segment_id"),
      Written<&E::to_segment_id>("to_segment_id"),
      Written<&E::goal>("goal"),
      Written<&E::checkpoint>("checkpoint"),
      Written<&E::workspace_map>("workspace_map"),
  };
  return table;
}

// Only the first two entries are wrapped in OmitEmpty, which leaves them out when they hold
// nothing. The others, `pending` and `transition` among them, are not wrapped, so wrapping one
// would change what readers find for a session that lacks it.
const domain::Fields<Session>& Session::Table() {
  using S = Session;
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
