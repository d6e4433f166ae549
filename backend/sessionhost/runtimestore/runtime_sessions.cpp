// Sessions and segments: Ensure, Get, ProviderHandle, Activate and FailPreparing, and the reads
// of transitions and forced interruptions that a session read carries.
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

// The session's generation; kErrNotFound without a session row.
Result<int64_t> SessionGeneration(sql::Querier& q, std::string_view session_id) {
  // Turning an absent row into an error lets callers stop through DZ_TRY. Ensure is the one caller
  // that looks at the error itself, since for it an absent row means there is a session to create.
  const std::optional<int64_t> generation = DZ_TRY(rows::SessionGeneration(q, session_id));
  if (!generation) return errors::Fail(kErrNotFound);
  return *generation;
}

}  // namespace

// Creates the session on the first call and returns the stored one afterwards. host_id counts only
// at creation: a later call with another known host still gets the first host back.
Result<Session> SQLiteRuntimeStore::Ensure(const Context& ctx, std::string_view session_id,
                                           std::string_view host_id, std::string_view) {
  if (!ValidSessionID(session_id) || !KnownHost(host_id)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  auto existing = SessionGeneration(tx, session_id);
  // Only kErrNotFound leads on to the insert. Any other read error is returned, so a failed read
  // is never taken for an absent session.
  if (!existing) {
    if (!errors::Is(existing.error(), kErrNotFound)) return errors::Fail(existing.error());
    // The fence count runs in the transaction that inserts, and only when there is no session row.
    // A fence therefore refuses creation with kErrConflict, while an existing session is still
    // returned.
    const int64_t fenced = DZ_TRY(rows::FenceCount(tx, session_id));
    if (fenced > 0) return errors::Fail(kErrConflict);
    DZ_TRY(rows::InsertSession(tx, session_id, host_id, now));
  }
  // Get opens a transaction of its own, so the insert has to be committed before it reads.
  DZ_TRY(tx.Commit());
  return Get(ctx, session_id);
}

Result<Session> SQLiteRuntimeStore::Get(const Context& ctx, std::string_view session_id) {
  if (!ValidSessionID(session_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  // The session's rows in one read: one snapshot, and one read lock rather than one a row.
  sql::Tx reads = DZ_TRY(db_.Begin(ctx, {.read_only = true}));
  Session session;
  session.id = std::string(session_id);
  std::optional<rows::SessionSegments> found = DZ_TRY(rows::SessionWithSegments(reads, session_id));
  if (!found) return errors::Fail(kErrNotFound);
  session.generation = found->generation;
  session.history = std::move(found->segments);
  // active and pending are copies of entries in history, picked by status. Both stay empty when
  // each segment is in some other state, such as sealed or failed.
  for (const Segment& segment : session.history) {
    if (segment.status == kSegmentActive) session.active = segment;
    if (segment.status == kSegmentPreparing) session.pending = segment;
  }
  // latest is the last entry whatever its status, so it relies on SessionWithSegments returning
  // segments by ascending ordinal. The check is needed because back() on an empty vector is
  // undefined.
  if (!session.history.empty()) session.latest = session.history.back();
  // The newest transition, under the generation just read rather than a second read of it.
  std::optional<Transition> newest = DZ_TRY(rows::TransitionOf(reads, session_id, ""));
  // ShownTransition may return an empty optional for an acknowledged transition past its display
  // time. The session then reads as having no transition, although the row exists.
  if (newest) session.transition = DZ_TRY(ShownTransition(std::move(*newest), session.generation));
  session.forced_interruption = DZ_TRY(rows::ForcedInterruptionOf(reads, session_id, ""));
  if (session.forced_interruption) session.forced_interruption->reconciliation_required = true;
  DZ_TRY(reads.Commit());
  return session;
}

// Returns the handle of the active segment, for the given generation only. No active row is
// kErrNotFound; another generation, or a null or malformed stored handle, is kErrConflict.
Result<std::string> SQLiteRuntimeStore::ProviderHandle(const Context& ctx,
                                                       std::string_view session_id,
                                                       int64_t generation) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const std::optional<rows::ActiveHandleRow> active = DZ_TRY(rows::ActiveHandle(reads, session_id));
  if (!active) return errors::Fail(kErrNotFound);
  const std::optional<std::string>& handle = active->provider_handle;
  // The null test must come before ValidProviderHandle, which dereferences the optional. The
  // stored handle is checked again on reading, not just when Activate writes it.
  if (active->generation != generation || !handle || !ValidProviderHandle(*handle)) {
    return errors::Fail(kErrConflict);
  }
  return *handle;
}

// Moves a preparing segment to active in one transaction: the quiescing segment is sealed, the
// generation goes up by one and the transitions aimed at this ordinal are moved on. An error
// before the commit leaves the rows as they were.
Result<Session> SQLiteRuntimeStore::Activate(const Context& ctx, const ActivateRequest& request) {
  if (request.expected_generation < 1 || request.ordinal < 1 ||
      !ValidProviderHandle(request.provider_handle) || !ValidKey(request.operation_id)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const int64_t generation = DZ_TRY(SessionGeneration(tx, request.session_id));
  // The caller must name the current generation. After an activation from 2 to 3, a second request
  // still expecting 2 stops here.
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);
  const std::optional<std::string> status =
      DZ_TRY(rows::SegmentStatus(tx, request.session_id, request.ordinal));
  if (!status) return errors::Fail(kErrNotFound);
  if (*status != kSegmentPreparing) return errors::Fail(kErrConflict);
  DZ_TRY(rows::SealQuiescing(tx, request.session_id, now));
  // The segment and the session get the same new generation. Change both together, or
  // ProviderHandle and later expected_generation checks will disagree about which one is current.
  DZ_TRY(rows::ActivateSegment(tx, request.session_id, request.ordinal, request.provider_handle,
                               generation + 1, now));
  DZ_TRY(rows::SetSessionGeneration(tx, request.session_id, generation + 1, now));
  DZ_TRY(rows::VerifyTransitions(tx, request.session_id, request.ordinal, now));
  DZ_TRY(tx.Commit());
  return Get(ctx, request.session_id);
}

// Gives up a preparing segment and makes the quiescing one active again. The generation goes up
// here as well, so a request made against the state before the failure is refused.
Result<Session> SQLiteRuntimeStore::FailPreparing(const Context& ctx,
                                                  const FailSegmentRequest& request) {
  if (!ValidReasonCode(request.reason_code)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const int64_t generation = DZ_TRY(SessionGeneration(tx, request.session_id));
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);
  // The count of changed rows doubles as the status check: anything but 1 is kErrConflict. Unlike
  // Activate, this does not tell a missing segment from one that is not preparing.
  const int64_t failed = DZ_TRY(rows::FailPreparingSegment(tx, request.session_id, request.ordinal,
                                                           request.reason_code, now));
  if (failed != 1) return errors::Fail(kErrConflict);
  DZ_TRY(rows::ReactivateQuiescing(tx, request.session_id, now));
  DZ_TRY(rows::SetSessionGeneration(tx, request.session_id, generation + 1, now));
  DZ_TRY(rows::FailTransitions(tx, request.session_id, request.ordinal, request.reason_code, now));
  DZ_TRY(tx.Commit());
  return Get(ctx, request.session_id);
}

Result<Transition> SQLiteRuntimeStore::AcknowledgeSwitch(const Context& ctx,
                                                         std::string_view transition_id,
                                                         int64_t version) {
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::optional<Transition> found = DZ_TRY(rows::TransitionByID(tx, transition_id));
  if (!found) return errors::Fail(kErrNotFound);
  // Three conditions share kErrConflict: the version is current, the stage is verifying and a
  // handoff is recorded. The last one also makes the dereference of handoff_id below valid.
  if (found->version != version || found->stage != "verifying" || !found->handoff_id)
    return errors::Fail(kErrConflict);
  // The display time ends 1800 ms after now; ShownTransition compares against it later. A count
  // other than 1 means the row was not updated, and returning then drops the transaction before
  // the handoff is touched.
  const int64_t changed =
      DZ_TRY(rows::AcknowledgeTransition(tx, transition_id, version, now, now + 1800));
  if (changed != 1) return errors::Fail(kErrConflict);
  DZ_TRY(rows::AcknowledgeHandoff(tx, *found->handoff_id, now));
  DZ_TRY(tx.Commit());
  // Reading by id skips the display window, so the caller gets the acknowledged transition however
  // late this read runs.
  std::optional<Transition> acknowledged =
      DZ_TRY(GetTransition(ctx, found->vantorel_session_id, transition_id));
  if (!acknowledged) return errors::Fail(kErrNotFound);
  return std::move(*acknowledged);
}

// An empty transition_id asks for the newest transition and applies the display window, so success
// can carry an empty optional. A named transition is returned regardless of its age.
Result<std::optional<Transition>> SQLiteRuntimeStore::GetTransition(
    const Context& ctx, std::string_view session_id, std::string_view transition_id) {
  if (!ValidSessionID(session_id) || (!transition_id.empty() && !ValidKey(transition_id))) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::optional<Transition> found = DZ_TRY(rows::TransitionOf(reads, session_id, transition_id));
  if (!found) return errors::Fail(kErrNotFound);
  // The generation comes from the session row, not the transition row, so a transition whose
  // session is gone ends in kErrNotFound.
  const int64_t generation = DZ_TRY(SessionGeneration(reads, session_id));
  if (!transition_id.empty()) {
    found->session_generation = generation;
    return found;
  }
  return ShownTransition(std::move(*found), generation);
}

Result<std::optional<Transition>> SQLiteRuntimeStore::ShownTransition(Transition transition,
                                                                      int64_t generation) const {
  transition.session_generation = generation;
  // Only an acknowledged transition with a display time can be hidden, and only then is the clock
  // read. The bound is inclusive: with display_until_ms at 1800 it is shown at 1800 and hidden at
  // 1801.
  if (transition.stage == "acknowledged" && transition.display_until_ms) {
    const int64_t now = DZ_TRY(NowMS());
    if (*transition.display_until_ms < now) return std::optional<Transition>();
  }
  return std::optional<Transition>(std::move(transition));
}

// An empty turn_key asks for the newest record of the session. Finding none is a success with an
// empty optional, not kErrNotFound as in GetTransition.
Result<std::optional<ForcedInterruption>> SQLiteRuntimeStore::ForcedInterruption(
    const Context& ctx, std::string_view session_id, std::string_view turn_key) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  // The type needs its namespace here because inside this method the plain name finds the method
  // itself.
  std::optional<sessionhost::ForcedInterruption> record =
      DZ_TRY(rows::ForcedInterruptionOf(reads, session_id, turn_key));
  if (record) record->reconciliation_required = true;
  return record;
}

}  // namespace darovidiz::sessionhost
