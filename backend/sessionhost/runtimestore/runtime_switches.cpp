// Harness switches: one versioned transition per switch (preparing, quiescing, packaging,
// verifying, acknowledged, or failed) and the hashed handoff the target harness is given.
#include <string>

#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

using sql::Param;

namespace {

// An absent reference passes, since goal and checkpoint are both optional. A present one needs
// both halves: its artifact id is held to the same rule as a session id, and its hash to the
// fingerprint rule.
bool ValidReference(const std::optional<ArtifactReference>& r) {
  return !r || (ValidSessionID(r->artifact_id) && ValidFingerprint(r->content_hash));
}

// PrepareHandoff relies on this before it hashes or stores anything. The two segment ids must
// differ, so a handoff from a segment to itself is refused, and a workspace map revision of 0
// counts as unset and is refused too.
bool ValidHandoffRequest(const HandoffRequest& r) {
  return ValidKey(r.id) && ValidKey(r.idempotency_key) && ValidKey(r.from_segment_id) &&
         ValidKey(r.to_segment_id) && ValidSessionID(r.session_id) &&
         r.from_segment_id != r.to_segment_id && r.workspace_map.revision > 0 &&
         ValidFingerprint(r.workspace_map.content_hash) && ValidReference(r.goal) &&
         ValidReference(r.checkpoint);
}

// The stored handoff columns, in the order HandoffOf scans them.
constexpr std::string_view kHandoffColumns =
    "handoff_id, session_id, from_segment_id, to_segment_id, goal_id, goal_hash, "
    "checkpoint_id, checkpoint_hash, map_revision, map_hash, content_hash, status, "
    "failure_reason, created_at_ms, updated_at_ms";

// Looks a handoff up by session and idempotency key, not by handoff id, so that PrepareHandoff can
// recognise a retry. No matching row yields an empty optional rather than an error.
Result<std::optional<Handoff>> HandoffOf(sql::Querier& q, std::string_view session_id,
                                         std::string_view key) {
  // Built once, on first use. The scan below is positional, so a column added to or moved in the
  // list must change in the scan at the same place.
  static const std::string kQuery = "SELECT " + std::string(kHandoffColumns) +
                                    " FROM runtime_handoffs WHERE session_id=? AND "
                                    "idempotency_key=?";
  sql::Row row = q.QueryRow(kQuery, {Param(session_id), Param(key)});
  Handoff h;
  std::optional<std::string> goal_id, goal_hash, checkpoint_id, checkpoint_hash;
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&h.id, &h.session_id, &h.from_segment_id, &h.to_segment_id, &goal_id,
                        &goal_hash, &checkpoint_id, &checkpoint_hash, &h.workspace_map.revision,
                        &h.workspace_map.content_hash, &h.content_hash, &h.status,
                        &h.failure_reason, &h.created_at_ms, &h.updated_at_ms);
      })))
    return std::optional<Handoff>();
  // The id column alone decides whether a reference exists. A row with an id but a NULL hash still
  // gives a reference, with an empty hash.
  if (goal_id) h.goal = ArtifactReference{*goal_id, goal_hash.value_or("")};
  if (checkpoint_id) h.checkpoint = ArtifactReference{*checkpoint_id, checkpoint_hash.value_or("")};
  return std::optional<Handoff>(std::move(h));
}

// The stored state of a transition that the later switch steps check.
struct TransitionState {
  std::string session_id;
  int64_t version = 0;
  std::string stage;
  // NULL from BeginSwitch, whose insert leaves the column out, until AttachHandoff fills it.
  // CommitSwitch refuses a transition without it, while FailSwitch merely skips the handoff
  // update.
  std::optional<std::string> handoff_id;
  std::optional<int64_t> target_ordinal;
  std::optional<std::string> target_host_id;
  // The session generation the switch was requested against. CommitSwitch compares it with the
  // current one, so a session that moved on in between is not switched.
  int64_t expected_generation = 0;
  int64_t from_ordinal = 0;
};

// Takes only the transition id; callers learn the session from the row and use that for their
// later statements. They pass their open transaction as the querier, so the version and stage they
// check cannot change before they write.
Result<std::optional<TransitionState>> StateOf(sql::Querier& q, std::string_view transition_id) {
  sql::Row row = q.QueryRow(
      "SELECT session_id, version, stage, handoff_id, target_ordinal, target_host_id, "
      "expected_generation, from_ordinal FROM runtime_transitions WHERE transition_id=?",
      {Param(transition_id)});
  TransitionState t;
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&t.session_id, &t.version, &t.stage, &t.handoff_id, &t.target_ordinal,
                        &t.target_host_id, &t.expected_generation, &t.from_ordinal);
      })))
    return std::optional<TransitionState>();
  return std::optional<TransitionState>(std::move(t));
}

}  // namespace

// Digest of what a switch asks for, stored so that a reused idempotency key with different content
// is told apart from a retry. With no selection it covers the tag, session, host and generation.
// Setting just the effort moves to the seven-part form, where model and mode stay as empty parts
// in their own positions. Altering either form would make retries of transitions already stored
// come back as conflicts.
std::string SwitchRequestFingerprint(const SwitchRequest& r) {
  const std::string generation = std::to_string(r.expected_generation);
  if (!r.target_model.empty() || !r.target_effort.empty() || !r.target_mode.empty()) {
    return Opaque("", {"switch-selection-v1", r.session_id, r.target_host_id, generation,
                       r.target_model, r.target_effort, r.target_mode});
  }
  return Opaque("", {"switch", r.session_id, r.target_host_id, generation});
}

// The envelope is filled by position, so the order must follow the fields of HandoffEnvelope. The
// idempotency key is left out, hence the content hash depends only on what is handed over.
// PrepareHandoff hashes this exact text, so a change in its layout changes the hash of an
// otherwise equal request.
Result<std::string> HandoffEnvelopeJSON(const HandoffRequest& r) {
  const HandoffEnvelope envelope{r.id,   r.session_id, r.from_segment_id, r.to_segment_id,
                                 r.goal, r.checkpoint, r.workspace_map};
  return domain::TaggedJSON(envelope);
}

// Opens a switch by recording a transition at version 1; segments and the session's counters stay
// untouched until CommitSwitch. The replay lookup comes before the generation check, because a
// retry may arrive after the switch has already advanced the generation and must still find its
// transition.
Result<Transition> SQLiteRuntimeStore::BeginSwitch(const Context& ctx,
                                                   const SwitchRequest& request) {
  if (!ValidSessionID(request.session_id) || !KnownHost(request.target_host_id) ||
      request.expected_generation < 1 || !ValidKey(request.idempotency_key))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  const std::string_view session = request.session_id;
  // Derived from session and idempotency key, so a repeated request computes the same id and finds
  // the row of the first one without a separate key lookup.
  const std::string id = Opaque("rt_", {session, request.idempotency_key});
  const std::string fingerprint = SwitchRequestFingerprint(request);
  {
    sql::Tx tx = DZ_TRY(Begin(ctx));
    // A reserved fence refuses even a replay.
    if (DZ_TRY(rows::PolicyRevisionCount(tx, session)) > 0) return errors::Fail(kErrConflict);
    {
      sql::Row row = tx.QueryRow(
          "SELECT session_id, idempotency_key, expected_generation, target_host_id, "
          "request_fingerprint FROM runtime_transitions WHERE transition_id=?",
          {Param(id)});
      std::string stored_session, stored_key, stored_fingerprint;
      int64_t stored_generation = 0;
      std::optional<std::string> stored_host;
      if (DZ_TRY(ScanFound(row, [&] {
            return row.Scan(&stored_session, &stored_key, &stored_generation, &stored_host,
                            &stored_fingerprint);
          }))) {
        // The id matched, but each stored input must match as well. The host is compared as an
        // optional, so a NULL column differs from every requested host and gives a conflict.
        if (stored_session != session || stored_key != request.idempotency_key ||
            stored_generation != request.expected_generation ||
            stored_host != std::optional<std::string>(request.target_host_id) ||
            stored_fingerprint != fingerprint)
          return errors::Fail(kErrConflict);
        // Ends this transaction before GetTransition reads through the store; nothing has been
        // written that could be lost.
        DZ_TRY(tx.Rollback());
        auto replayed = DZ_TRY(GetTransition(ctx, session, id));
        if (!replayed) return errors::Fail(kErrNotFound);
        return *replayed;
      }
    }
    const auto counters = DZ_TRY(rows::Counters(tx, session));
    if (!counters) return errors::Fail(kErrNotFound);
    const int64_t generation = counters->generation, next_ordinal = counters->next_ordinal;
    // A caller holding an outdated view of the session is refused: if it expects generation 3 and
    // the session is at 4, another change got in first.
    if (generation != request.expected_generation) return errors::Fail(kErrConflict);
    int64_t from_ordinal = 0;
    std::string from_host;
    {
      // The switch leaves from the active segment with the highest ordinal. Its host is copied
      // into the transition, where CancelSwitch later checks it against the segment.
      sql::Row row = tx.QueryRow(
          "SELECT ordinal, host_id FROM runtime_segments WHERE session_id=? AND status='active' "
          "ORDER BY ordinal DESC LIMIT 1",
          {Param(session)});
      if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&from_ordinal, &from_host); })))
        return errors::Fail(kErrNotFound);
    }
    if (from_host == request.target_host_id) return errors::Fail(kErrConflict);
    // A switch may not start while a turn is admitted or being prepared for the session. The
    // numbered parameter ?1 lets one bound value serve both subqueries.
    if (DZ_TRY(Count(tx,
                     "SELECT (SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?1) + "
                     "(SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?1)",
                     {Param(session)})) > 0)
      return errors::Fail(kErrConflict);
    // The unique index on open transitions would refuse the insert; inside this immediate
    // transaction the same check is made first, so the refusal is the store's own conflict.
    if (DZ_TRY(rows::OpenTransitionCount(tx, session)) > 0) return errors::Fail(kErrConflict);
    // The target ordinal is the session's next ordinal, noted here but not yet used up;
    // CommitSwitch checks that it is still next before creating the segment. The handoff and map
    // columns are left for AttachHandoff.
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, "
        "force_block_reason, created_at_ms, updated_at_ms) "
        "VALUES(?,?,?,?,1,'normal','preparing','preparing',?,?,?,?,?,0,"
        "'adapter_cancellation_unproven',?,?)",
        {Param(id), Param(session), Param(request.idempotency_key), Param(fingerprint),
         Param(from_ordinal), Param(from_host), Param(next_ordinal), Param(request.target_host_id),
         Param(request.expected_generation), Param(now), Param(now)}));
    DZ_TRY(tx.Commit());
  }
  auto begun = DZ_TRY(GetTransition(ctx, session, id));
  if (!begun) return errors::Fail(kErrNotFound);
  return *begun;
}

// Stores a handoff in status prepared, or returns the stored one on a retry. It does not look at
// any transition: the link, and the check that both belong to the same session, are made in
// AttachHandoff.
Result<Handoff> SQLiteRuntimeStore::PrepareHandoff(const Context& ctx,
                                                   const HandoffRequest& request) {
  if (!ValidHandoffRequest(request)) return errors::Fail(kErrInvalidRequest);
  const std::string envelope = DZ_TRY(HandoffEnvelopeJSON(request));
  const std::string content_hash = platform::crypto::SHA256Hex(envelope);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  // Comparing id and content hash is enough, because the hash covers the segments, references and
  // workspace map. The stored row is returned as it stands, so a late retry can see a status
  // beyond prepared, such as delivered or failed.
  if (auto stored = DZ_TRY(HandoffOf(tx, request.session_id, request.idempotency_key))) {
    if (stored->id != request.id || stored->content_hash != content_hash)
      return errors::Fail(kErrConflict);
    return *stored;
  }
  const auto& goal = request.goal;
  const auto& checkpoint = request.checkpoint;
  // Absent references are bound as NULL, which HandoffOf reads back as no reference. The payload
  // is the same byte sequence that was hashed, so the stored hash can be checked against it.
  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_handoffs(handoff_id, session_id, idempotency_key, from_segment_id, "
      "to_segment_id, goal_id, goal_hash, checkpoint_id, checkpoint_hash, map_revision, "
      "map_hash, content_hash, payload_json, status, created_at_ms, updated_at_ms) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'prepared',?,?)",
      {Param(request.id), Param(request.session_id), Param(request.idempotency_key),
       Param(request.from_segment_id), Param(request.to_segment_id),
       goal ? Param(goal->artifact_id) : Param(), goal ? Param(goal->content_hash) : Param(),
       checkpoint ? Param(checkpoint->artifact_id) : Param(),
       checkpoint ? Param(checkpoint->content_hash) : Param(),
       Param(request.workspace_map.revision), Param(request.workspace_map.content_hash),
       Param(content_hash), Param::Blob(envelope), Param(now), Param(now)}));
  DZ_TRY(tx.Commit());
  // Assembled from the values just written instead of read back, so it has to stay in step with
  // the insert: the same status, the same time in both timestamps, and no failure reason.
  return Handoff{.id = request.id,
                 .session_id = request.session_id,
                 .from_segment_id = request.from_segment_id,
                 .to_segment_id = request.to_segment_id,
                 .goal = request.goal,
                 .checkpoint = request.checkpoint,
                 .workspace_map = request.workspace_map,
                 .content_hash = content_hash,
                 .status = std::string(kHandoffPrepared),
                 .failure_reason = std::nullopt,
                 .created_at_ms = now,
                 .updated_at_ms = now};
}

// Moves a transition from preparing to quiescing and ties the handoff to it. Of the handoff
// argument only the id and the workspace map are used; its session and status fields are ignored
// in favour of the stored row.
Result<Transition> SQLiteRuntimeStore::AttachHandoff(const Context& ctx,
                                                     std::string_view transition_id,
                                                     int64_t expected_version,
                                                     const Handoff& handoff) {
  if (expected_version < 1 || !ValidKey(transition_id) || !ValidKey(handoff.id))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  std::string session;
  {
    // One transaction that also proves the handoff is still prepared and of the transition's
    // own session, so an attachment never names another session's handoff.
    sql::Tx tx = DZ_TRY(Begin(ctx));
    const auto found = DZ_TRY(StateOf(tx, transition_id));
    if (!found) return errors::Fail(kErrConflict);
    session = found->session_id;
    // The map revision and hash must equal the stored ones, so the values copied into the
    // transition below are those the handoff was prepared with.
    if (DZ_TRY(Count(tx,
                     "SELECT COUNT(*) FROM runtime_handoffs WHERE handoff_id=? AND "
                     "session_id=? AND status='prepared' AND map_revision=? AND map_hash=?",
                     {Param(handoff.id), Param(session), Param(handoff.workspace_map.revision),
                      Param(handoff.workspace_map.content_hash)})) != 1)
      return errors::Fail(kErrConflict);
    // Version and stage are tested in the WHERE clause, and the changed-row count tells the
    // outcome. With expected version 1, the first call moves the row to version 2 and changes one
    // row; a second call changes none and gets a conflict.
    const int64_t changed =
        DZ_TRY(tx.Exec("UPDATE runtime_transitions SET handoff_id=?, map_revision=?, map_hash=?, "
                       "stage='quiescing', phase='quiescing', version=version+1, updated_at_ms=? "
                       "WHERE transition_id=? AND version=? AND stage='preparing'",
                       {Param(handoff.id), Param(handoff.workspace_map.revision),
                        Param(handoff.workspace_map.content_hash), Param(now), Param(transition_id),
                        Param(expected_version)}));
    if (changed != 1) return errors::Fail(kErrConflict);
    DZ_TRY(tx.Commit());
  }
  auto attached = DZ_TRY(GetTransition(ctx, session, transition_id));
  if (!attached) return errors::Fail(kErrNotFound);
  return *attached;
}

// Makes the switch effective in one transaction. For example, a session at generation 5 with next
// ordinal 2 goes to generation 6 and next ordinal 3, segment 2 appears as preparing, and the
// transition goes from version 2 to 3. A failure part way must leave none of this behind, since
// FailSwitch and CancelSwitch rely on these rows agreeing.
Result<Session> SQLiteRuntimeStore::CommitSwitch(const Context& ctx, std::string_view transition_id,
                                                 int64_t expected_version) {
  const int64_t now = DZ_TRY(NowMS());
  std::string session;
  {
    sql::Tx tx = DZ_TRY(Begin(ctx));
    const auto found = DZ_TRY(StateOf(tx, transition_id));
    if (!found) return errors::Fail(kErrNotFound);
    const TransitionState& t = *found;
    if (t.version != expected_version || t.stage != "quiescing" || !t.handoff_id ||
        !t.target_ordinal || !t.target_host_id)
      return errors::Fail(kErrConflict);
    session = t.session_id;
    const auto counters = DZ_TRY(rows::Counters(tx, session));
    if (!counters) return errors::Fail(kErrNotFound);
    const int64_t generation = counters->generation, next_ordinal = counters->next_ordinal;
    // Both counters must still be what BeginSwitch recorded. A changed next ordinal means another
    // segment took the number meant for the target.
    if (generation != t.expected_generation || next_ordinal != *t.target_ordinal)
      return errors::Fail(kErrConflict);
    // The source segment is kept as quiescing rather than closed, so that FailSwitch or
    // CancelSwitch can make it active again.
    DZ_TRY(
        tx.Exec("UPDATE runtime_segments SET status='quiescing', updated_at_ms=? "
                "WHERE session_id=? AND ordinal=? AND status='active'",
                {Param(now), Param(session), Param(t.from_ordinal)}));
    // A host that ran an earlier segment resumes its native conversation.
    std::optional<std::string> handle, reason;
    {
      // Takes the newest segment of the target host, whatever its status. If the host has none,
      // handle and reason both stay NULL; if it has one without a handle, the reason is still set.
      sql::Row row = tx.QueryRow(
          "SELECT provider_handle FROM runtime_segments WHERE session_id=? AND host_id=? "
          "ORDER BY ordinal DESC LIMIT 1",
          {Param(session), Param(*t.target_host_id)});
      if (DZ_TRY(ScanFound(row, [&] { return row.Scan(&handle); })))
        reason = "native_session_return";
    }
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, status, "
                "provider_handle, reason_code, created_at_ms, updated_at_ms) "
                "VALUES(?,?,?,?,'preparing',?,?,?,?)",
                {Param(session), Param(*t.target_ordinal), Param(generation + 1),
                 Param(*t.target_host_id), Param(handle), Param(reason), Param(now), Param(now)}));
    // Raises the generation to the value the new segment was just given, and uses up the ordinal.
    // Both steps belong with the insert above.
    DZ_TRY(
        tx.Exec("UPDATE runtime_sessions SET generation=generation+1, "
                "next_ordinal=next_ordinal+1, updated_at_ms=? WHERE session_id=?",
                {Param(now), Param(session)}));
    DZ_TRY(
        tx.Exec("UPDATE runtime_transitions SET stage='packaging', phase='packaging', "
                "version=version+1, updated_at_ms=? WHERE transition_id=?",
                {Param(now), Param(transition_id)}));
    DZ_TRY(
        tx.Exec("UPDATE runtime_handoffs SET status='delivered', updated_at_ms=? "
                "WHERE handoff_id=? AND status='prepared'",
                {Param(now), Param(*t.handoff_id)}));
    DZ_TRY(tx.Commit());
  }
  return Get(ctx, session);
}

// Ends a switch from any stage except acknowledged and failed, and undoes what was done so far.
// Unlike CancelSwitch it takes no generation or owner and leaves the session's counters alone.
Result<Transition> SQLiteRuntimeStore::FailSwitch(const Context& ctx,
                                                  std::string_view transition_id,
                                                  int64_t expected_version,
                                                  std::string_view reason_code) {
  if (!ValidReasonCode(reason_code)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  std::string session;
  {
    sql::Tx tx = DZ_TRY(Begin(ctx));
    const auto found = DZ_TRY(StateOf(tx, transition_id));
    if (!found) return errors::Fail(kErrNotFound);
    const TransitionState& t = *found;
    if (t.version != expected_version || t.stage == "acknowledged" || t.stage == "failed")
      return errors::Fail(kErrConflict);
    session = t.session_id;
    if (t.target_ordinal) {
      // The target segment exists only after CommitSwitch, so for a switch that fails earlier this
      // matches no row, which is not an error.
      DZ_TRY(
          tx.Exec("UPDATE runtime_segments SET status='failed', reason_code=?, updated_at_ms=? "
                  "WHERE session_id=? AND ordinal=? AND status='preparing'",
                  {Param(reason_code), Param(now), Param(session), Param(*t.target_ordinal)}));
    }
    // Returns the source segment to service. Before CommitSwitch it is still active, and the
    // statement then changes nothing.
    DZ_TRY(
        tx.Exec("UPDATE runtime_segments SET status='active', updated_at_ms=? "
                "WHERE session_id=? AND status='quiescing'",
                {Param(now), Param(session)}));
    DZ_TRY(
        tx.Exec("UPDATE runtime_transitions SET stage='failed', phase='failed', "
                "failure_reason=?, version=version+1, updated_at_ms=? WHERE transition_id=?",
                {Param(reason_code), Param(now), Param(transition_id)}));
    if (t.handoff_id) {
      DZ_TRY(
          tx.Exec("UPDATE runtime_handoffs SET status='failed', failure_reason=?, "
                  "updated_at_ms=? WHERE handoff_id=? AND status<>'acknowledged'",
                  {Param(reason_code), Param(now), Param(*t.handoff_id)}));
    }
    DZ_TRY(tx.Commit());
  }
  auto failed = DZ_TRY(GetTransition(ctx, session, transition_id));
  if (!failed) return errors::Fail(kErrNotFound);
  return *failed;
}

// Cancels a switch in the packaging stage, on behalf of either its source or its target host.
// Unlike FailSwitch it also raises the session generation, so callers still holding the generation
// of the cancelled switch no longer match, and it accepts an exact repeat of itself.
Result<Transition> SQLiteRuntimeStore::CancelSwitch(const Context& ctx, std::string_view session_id,
                                                    std::string_view transition_id,
                                                    std::string_view host_id,
                                                    int64_t expected_generation,
                                                    int64_t expected_version,
                                                    std::string_view owner_id) {
  if (!ValidSessionID(session_id) || !ValidKey(transition_id) || expected_generation < 1 ||
      expected_version < 1 || !ValidKey(owner_id))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  {
    sql::Tx tx = DZ_TRY(Begin(ctx));
    std::string stored_session, stage, from_host;
    std::optional<std::string> failure_reason, target_host, handoff_id;
    std::optional<int64_t> target_ordinal;
    int64_t version = 0, from_ordinal = 0;
    {
      sql::Row row = tx.QueryRow(
          "SELECT session_id, stage, failure_reason, version, from_ordinal, from_host_id, "
          "target_ordinal, target_host_id, handoff_id FROM runtime_transitions "
          "WHERE transition_id=?",
          {Param(transition_id)});
      if (!DZ_TRY(ScanFound(row, [&] {
            return row.Scan(&stored_session, &stage, &failure_reason, &version, &from_ordinal,
                            &from_host, &target_ordinal, &target_host, &handoff_id);
          })))
        return errors::Fail(kErrNotFound);
    }
    if (stored_session != session_id || !target_host || !target_ordinal ||
        (host_id != from_host && host_id != *target_host))
      return errors::Fail(kErrConflict);
    const auto counters = DZ_TRY(rows::Counters(tx, session_id));
    if (!counters) return errors::Fail(kErrNotFound);
    const int64_t generation = counters->generation;
    // A repeat of the cancel that committed: nothing more to write.
    const bool replay = stage == "failed" &&
                        failure_reason == std::optional<std::string>("user_cancelled") &&
                        version == expected_version + 1 && generation == expected_generation + 1;
    // The caller repeats its original numbers. A cancel sent with version 3 and generation 6
    // leaves version 4 and generation 7, so a repeat is known by both being one higher. It skips
    // all writes and just reads the transition below.
    if (!replay) {
      if (stage != "packaging" || version != expected_version || generation != expected_generation)
        return errors::Fail(kErrConflict);
      // Turn preparations, turn admissions and policy revisions must all be absent; one row in any
      // of the three tables refuses the cancel.
      if (DZ_TRY(Count(tx,
                       "SELECT (SELECT COUNT(*) FROM runtime_turn_preparations WHERE "
                       "session_id=?1) + (SELECT COUNT(*) FROM runtime_turn_admissions WHERE "
                       "session_id=?1) + (SELECT COUNT(*) FROM runtime_policy_revisions WHERE "
                       "session_id=?1)",
                       {Param(session_id)})) != 0)
        return errors::Fail(kErrConflict);
      // One count for the source and one for the target must add up to 2, proving the segments are
      // still as CommitSwitch left them. The target must also have no provider handle, so a host
      // resuming its earlier conversation, whose handle CommitSwitch copied, cannot be cancelled
      // this way.
      if (DZ_TRY(Count(tx,
                       "SELECT (SELECT COUNT(*) FROM runtime_segments WHERE session_id=?1 AND "
                       "ordinal=?2 AND status='quiescing' AND host_id=?3) + "
                       "(SELECT COUNT(*) FROM runtime_segments WHERE session_id=?1 AND "
                       "ordinal=?4 AND status='preparing' AND host_id=?5 AND "
                       "provider_handle IS NULL)",
                       {Param(session_id), Param(from_ordinal), Param(from_host),
                        Param(*target_ordinal), Param(*target_host)})) != 2)
        return errors::Fail(kErrConflict);
      // Runs on the same transaction, so an error here leaves the segments, the session and the
      // transition as they were.
      DZ_TRY(RetireTargetPreparationForSwitchCancel(tx, session_id, transition_id, owner_id, now));
      DZ_TRY(
          tx.Exec("UPDATE runtime_segments SET status='failed', reason_code='user_cancelled', "
                  "updated_at_ms=? WHERE session_id=? AND ordinal=?",
                  {Param(now), Param(session_id), Param(*target_ordinal)}));
      // The source segment gets the generation the session receives in the next statement, so the
      // two agree again. The next ordinal is not lowered: the failed target keeps its number, and
      // a later switch takes a new one.
      DZ_TRY(
          tx.Exec("UPDATE runtime_segments SET status='active', generation=?, updated_at_ms=? "
                  "WHERE session_id=? AND ordinal=?",
                  {Param(generation + 1), Param(now), Param(session_id), Param(from_ordinal)}));
      DZ_TRY(
          tx.Exec("UPDATE runtime_sessions SET generation=generation+1, updated_at_ms=? "
                  "WHERE session_id=?",
                  {Param(now), Param(session_id)}));
      DZ_TRY(
          tx.Exec("UPDATE runtime_transitions SET stage='failed', phase='failed', "
                  "failure_reason='user_cancelled', version=version+1, updated_at_ms=? "
                  "WHERE transition_id=?",
                  {Param(now), Param(transition_id)}));
      if (handoff_id) {
        DZ_TRY(
            tx.Exec("UPDATE runtime_handoffs SET status='failed', failure_reason='user_cancelled', "
                    "updated_at_ms=? WHERE handoff_id=? AND status<>'acknowledged'",
                    {Param(now), Param(*handoff_id)}));
      }
      DZ_TRY(tx.Commit());
    }
  }
  auto cancelled = DZ_TRY(GetTransition(ctx, session_id, transition_id));
  if (!cancelled) return errors::Fail(kErrNotFound);
  return *cancelled;
}

}  // namespace darovidiz::sessionhost
