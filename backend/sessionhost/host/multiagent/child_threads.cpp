// The field tables of the child-thread records: members in their written order, the optional
// ones left out when absent, the terminal status and the cursors written null when absent.
#include "sessionhost/host/multiagent/child_threads.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

// Each Table() builds its list in a function-local static on the first call, an initialisation C++
// makes safe across threads, and afterwards returns the same object by reference. A struct member
// without an entry here is not part of the record's table, so a new field needs a line in it as
// well as a declaration.
const domain::Fields<ChildThreadPublicMessage>& ChildThreadPublicMessage::Table() {
  using M = ChildThreadPublicMessage;
  static const domain::Fields<M> table{
      Written<&M::phase>("phase"),
      Written<&M::text>("text"),
      Written<&M::truncated>("truncated"),
  };
  return table;
}

const domain::Fields<ChildThreadEvent>& ChildThreadEvent::Table() {
  using E = ChildThreadEvent;
  // An event without public messages has no public_messages key, while activities and
  // assistant_text keep their keys even when empty. terminal_status is optional like model_id but
  // is not wrapped in OmitEmpty, which is what keeps its key present for a turn that has no end
  // yet.
  static const domain::Fields<E> table{
      Written<&E::id>("id"),
      OmitEmpty(Written<&E::model_id>("model_id")),
      OmitEmpty(Written<&E::model_provenance>("model_provenance")),
      Written<&E::status>("status"),
      OmitEmpty(Written<&E::reported_native_status>("reported_native_status")),
      Written<&E::assistant_text>("assistant_text"),
      OmitEmpty(Written<&E::public_messages>("public_messages")),
      OmitEmpty(Written<&E::started_at_ms>("started_at_ms")),
      OmitEmpty(Written<&E::elapsed_ms>("elapsed_ms")),
      OmitEmpty(Written<&E::effort>("effort")),
      OmitEmpty(Written<&E::effort_provenance>("effort_provenance")),
      Written<&E::text_truncated>("text_truncated"),
      Written<&E::activities>("activities"),
      Written<&E::terminal_status>("terminal_status"),
      Written<&E::created_at_ms>("created_at_ms"),
      Written<&E::updated_at_ms>("updated_at_ms"),
  };
  return table;
}

// These eight keys also stand in ChildThreadEvent, in the same relative order; the model, effort,
// timing and public message members have no counterpart for a parent turn.
const domain::Fields<ChildThreadParentFollowup>& ChildThreadParentFollowup::Table() {
  using F = ChildThreadParentFollowup;
  static const domain::Fields<F> table{
      Written<&F::id>("id"),
      Written<&F::status>("status"),
      Written<&F::assistant_text>("assistant_text"),
      Written<&F::text_truncated>("text_truncated"),
      Written<&F::activities>("activities"),
      Written<&F::terminal_status>("terminal_status"),
      Written<&F::created_at_ms>("created_at_ms"),
      Written<&F::updated_at_ms>("updated_at_ms"),
  };
  return table;
}

// The child_session_id that ChildThreadBinding holds has no member here, so the task part of an
// answer does not carry it.
const domain::Fields<ChildThreadTask>& ChildThreadTask::Table() {
  using T = ChildThreadTask;
  static const domain::Fields<T> table{
      Written<&T::id>("id"),
      Written<&T::display_name>("display_name"),
      Written<&T::source_host_id>("source_host_id"),
  };
  return table;
}

const domain::Fields<ChildThreadResponse>& ChildThreadResponse::Table() {
  using R = ChildThreadResponse;
  // A missing history_truncated key means false. events and parent_followups are paged separately,
  // each with a cursor of its own. ProjectChildThread returns the record without its receipt, yet
  // that key is written unconditionally, so the receipt has to be filled in before encoding.
  static const domain::Fields<R> table{
      OmitEmpty(Written<&R::history_truncated>("history_truncated")),
      Written<&R::schema_version>("schema_version"),
      Written<&R::receipt>("receipt"),
      Written<&R::parent_session_id>("parent_session_id"),
      Written<&R::task>("task"),
      Written<&R::events>("events"),
      Written<&R::next_cursor>("next_cursor"),
      Written<&R::parent_followups>("parent_followups"),
      Written<&R::parent_followups_next_cursor>("parent_followups_next_cursor"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost::host
