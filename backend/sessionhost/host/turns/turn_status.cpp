// How a turn is reported to clients: its status and progress by session and key, the status of
// a turn whose journal entry is known, the JSON forms of both, and the canonical cancel of an
// admitted turn.
#include <algorithm>
#include <chrono>

#include "internal/canonical/canonical.h"
#include "sessionhost/editreceipts/edit_verification.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

// Gives the JSON name of the task's fields. The table is a function-local static, built once on
// the first call, so the returned reference stays valid afterwards; the other Table methods here
// work the same way.
const domain::Fields<ObservedTask>& ObservedTask::Table() {
  using T = ObservedTask;
  static const domain::Fields<T> table{
      Written<&T::id>("id"),
      Written<&T::title>("title"),
      Written<&T::status>("status"),
      Written<&T::category>("category"),
      Written<&T::parent_id>("parent_id"),
      Written<&T::detail>("detail"),
  };
  return table;
}

// Only schema_version and claude_ultracode stand outside OmitEmpty, so a client sees them even
// when they are 0 or false.
const domain::Fields<TurnExecutionView>& TurnExecutionView::Table() {
  using E = TurnExecutionView;
  static const domain::Fields<E> table{
      OmitEmpty(Written<&E::edits>("edits")),
      OmitEmpty(Written<&E::activities>("activities")),
      OmitEmpty(Written<&E::session_title>("session_title")),
      OmitEmpty(Written<&E::files_read>("files_read")),
      OmitEmpty(Written<&E::files_edited>("files_edited")),
      Written<&E::schema_version>("schema_version"),
      OmitEmpty(Written<&E::model_id>("model_id")),
      OmitEmpty(Written<&E::model_provenance>("model_provenance")),
      OmitEmpty(Written<&E::effort>("effort")),
      OmitEmpty(Written<&E::effort_provenance>("effort_provenance")),
      Written<&E::claude_ultracode>("claude_ultracode"),
      OmitEmpty(Written<&E::server_phase>("server_phase")),
      OmitEmpty(Written<&E::started_at_ms>("started_at_ms")),
      OmitEmpty(Written<&E::completed_at_ms>("completed_at_ms")),
      OmitEmpty(Written<&E::elapsed_ms>("elapsed_ms")),
      OmitEmpty(Written<&E::usage>("usage")),
      OmitEmpty(Written<&E::usage_observation_revision>("usage_observation_revision")),
  };
  return table;
}

const domain::Fields<ProgressView>& ProgressView::Table() {
  using P = ProgressView;
  static const domain::Fields<P> table{
      OmitEmpty(Written<&P::generation>("generation")),
      OmitEmpty(Written<&P::turn_id>("turn_id")),
      OmitEmpty(Written<&P::timeline>("timeline")),
      Written<&P::cursor>("cursor"),
      Written<&P::assistant_text>("assistant_text"),
      Written<&P::tasks>("tasks"),
      Written<&P::phase>("phase"),
      OmitEmpty(Written<&P::execution>("execution")),
      Written<&P::cancel_requested>("cancel_requested"),
      Written<&P::updated_at_ms>("updated_at_ms"),
  };
  return table;
}

const domain::Fields<ContextCaptureStatus>& ContextCaptureStatus::Table() {
  using C = ContextCaptureStatus;
  static const domain::Fields<C> table{
      Written<&C::status>("status"),
      OmitEmpty(Written<&C::revision>("revision")),
  };
  return table;
}

namespace {

// The status record as written: the stored receipt stands for the turn when there is one.
struct TurnStatusRecord {
  std::optional<ContextCaptureStatus> context_capture;
  // The lease the status was read under, not the turn's stored receipt, which is written as turn.
  Lease receipt;
  std::string status;
  // Stays empty when the status holds neither a stored receipt nor a turn; the member has no
  // OmitEmpty in the table, so it is still named.
  std::optional<jsonwriter::RawJSON> turn;
  Session session;
  std::optional<Transition> transition;
  std::optional<ProgressView> progress;

  static const domain::Fields<TurnStatusRecord>& Table() {
    using T = TurnStatusRecord;
    static const domain::Fields<T> table{
        OmitEmpty(Written<&T::context_capture>("context_capture")),
        Written<&T::receipt>("receipt"),
        Written<&T::status>("status"),
        Written<&T::turn>("turn"),
        Written<&T::session>("session"),
        Written<&T::transition>("transition"),
        OmitEmpty(Written<&T::progress>("progress")),
    };
    return table;
  }
};

// The shorter answer, without status, capture state or progress. Its turn is not optional, so
// TurnResponseJSON has to supply the text null itself.
struct TurnResponseRecord {
  Lease receipt;
  jsonwriter::RawJSON turn;
  Session session;
  std::optional<Transition> transition;

  static const domain::Fields<TurnResponseRecord>& Table() {
    using T = TurnResponseRecord;
    static const domain::Fields<T> table{
        Written<&T::receipt>("receipt"),
        Written<&T::turn>("turn"),
        Written<&T::session>("session"),
        Written<&T::transition>("transition"),
    };
    return table;
  }
};

// A stored receipt wins over the turn in memory and is passed on as its own text, so members this
// code does not know survive. Only without one is the turn encoded; with neither, the result is an
// empty optional, not an error.
Result<std::optional<jsonwriter::RawJSON>> TurnJSON(const TurnStatus& s) {
  if (!s.turn_receipt.empty()) return jsonwriter::RawJSON{s.turn_receipt};
  if (!s.turn) return std::optional<jsonwriter::RawJSON>();
  std::string text = DZ_TRY(domain::TaggedJSON(*s.turn));
  return jsonwriter::RawJSON{std::move(text)};
}

// The JSON kinds a member of a stored receipt may hold (null reads as absent).
enum class Kind { kText, kInteger, kBoolean, kTexts, kObject, kObjects };

// Null passes only as the member itself. Inside a list it fails: null and an empty list both pass
// as kTexts, while a list of "a" and null does not.
bool OfKind(const canonical::Value& v, Kind kind) {
  if (v.IsNull()) return true;
  switch (kind) {
    case Kind::kText:
      return v.IsString();
    case Kind::kInteger:
      return v.IsInt();
    case Kind::kBoolean:
      return v.IsBool();
    case Kind::kObject:
      return v.IsObject();
    case Kind::kTexts:
    case Kind::kObjects:
      if (!v.IsArray()) return false;
      for (const canonical::Value& item : v.AsArray()) {
        if (kind == Kind::kTexts ? !item.IsString() : !item.IsObject()) return false;
      }
      return true;
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return false;
}

// Whether every member of o named in kinds holds its kind; other members are ignored.
bool MembersOfKind(const canonical::ObjectView& o,
                   std::initializer_list<std::pair<std::string_view, Kind>> kinds) {
  // A named member that is absent passes too, so an empty object satisfies any such list. Callers
  // that need a member test for it themselves, as ReceiptReadable does for id and status.
  for (const auto& [key, kind] : kinds) {
    const canonical::Value* v = o.Find(key);
    if (v != nullptr && !OfKind(*v, kind)) return false;
  }
  return true;
}

// Whether the receipt reads as the object of an accepted turn.
bool AcceptedTurnShape(const canonical::ObjectView& o) {
  // Runs before the nested checks, which rely on it: past this point continuity, usage and
  // context_capture_admission are each absent, null or an object, and the blocks below only look
  // into objects.
  if (!MembersOfKind(o, {{"usage", Kind::kObject},
                         {"id", Kind::kText},
                         {"status", Kind::kText},
                         {"generation", Kind::kInteger},
                         {"context_capture_admission", Kind::kObject},
                         {"session_id", Kind::kText},
                         {"segment_ordinal", Kind::kInteger},
                         {"assistant_text", Kind::kTexts},
                         {"input_fingerprint", Kind::kText},
                         {"created_at_ms", Kind::kInteger},
                         {"claude_ultracode", Kind::kBoolean},
                         {"failure_classification", Kind::kText},
                         {"failure_stage", Kind::kText},
                         {"continuity", Kind::kObject},
                         {"fresh_conversation", Kind::kBoolean}}))
    return false;
  if (const canonical::Value* c = o.Find("continuity"); c != nullptr && c->IsObject()) {
    const canonical::ObjectView continuity = c->AsObject();
    if (!MembersOfKind(continuity, {{"schema_version", Kind::kInteger},
                                    {"binding_state", Kind::kText},
                                    {"root_goal_id", Kind::kText},
                                    {"root_title", Kind::kText},
                                    {"root_description", Kind::kText},
                                    {"root_status", Kind::kText},
                                    {"criteria", Kind::kObjects},
                                    {"goal_version", Kind::kInteger},
                                    {"stream_version", Kind::kInteger},
                                    {"observed_at_ms", Kind::kInteger},
                                    {"text_truncated", Kind::kBoolean},
                                    {"criteria_truncated", Kind::kBoolean},
                                    {"content_hash", Kind::kText}}))
      return false;
    if (const canonical::Value* criteria = continuity.Find("criteria");
        criteria != nullptr && criteria->IsArray()) {
      // The items are opened as objects without a test, because the kObjects check on criteria
      // above has already refused a list holding anything else.
      for (const canonical::Value& criterion : criteria->AsArray()) {
        if (!MembersOfKind(criterion.AsObject(),
                           {{"description", Kind::kText}, {"status", Kind::kText}}))
          return false;
      }
    }
  }
  // One member of the wrong kind makes the whole receipt unreadable: input_tokens held as the text
  // "12" fails it, while null or no member at all does not.
  if (const canonical::Value* usage = o.Find("usage"); usage != nullptr && usage->IsObject()) {
    if (!MembersOfKind(usage->AsObject(), {{"cost_usd_ticks", Kind::kInteger},
                                           {"cost_provenance", Kind::kText},
                                           {"input_tokens", Kind::kInteger},
                                           {"output_tokens", Kind::kInteger},
                                           {"total_tokens", Kind::kInteger}}))
      return false;
  }
  if (const canonical::Value* admission = o.Find("context_capture_admission");
      admission != nullptr && admission->IsObject()) {
    const canonical::ObjectView a = admission->AsObject();
    if (!MembersOfKind(a, {{"available", Kind::kBoolean},
                           {"policy", Kind::kObject},
                           {"no_memory_writes", Kind::kBoolean},
                           {"context_revision", Kind::kInteger}}))
      return false;
    // Returns the policy's result directly because it is the last check; a check added after this
    // block would be passed over for receipts with a policy.
    if (const canonical::Value* policy = a.Find("policy"); policy != nullptr && policy->IsObject())
      return MembersOfKind(policy->AsObject(),
                           {{"enabled", Kind::kBoolean}, {"revision", Kind::kInteger}});
  }
  return true;
}

// A stored receipt must read as the accepted turn it was written as and name the turn and its
// outcome.
bool ReceiptReadable(std::string_view receipt) {
  // Text that does not decode gives false, not an error, and the callers choose what that means:
  // StatusFromEntry leaves the receipt out, Host::Progress fails.
  auto value = canonical::Decode(receipt);
  if (!value || !value->IsObject()) return false;
  const canonical::ObjectView o = value->AsObject();
  if (!AcceptedTurnShape(o)) return false;
  const canonical::Value* id = o.Find("id");
  const canonical::Value* status = o.Find("status");
  // Tested again because the shape check accepts id and status when they are absent or null.
  return id != nullptr && id->IsString() && status != nullptr && status->IsString();
}

// The progress of a turn whose readable receipt is stored reads the receipt's outcome as its
// phase when its own phase is not an end: a turn that start-up recovery settled after an earlier
// process left it running holds no phase event of its own, and is never shown as running.
void SettledPhase(std::optional<sessionjournal::Progress>& progress, std::string_view receipt) {
  if (!progress) return;
  const std::string& phase = progress->phase;
  // A phase that is already an end is kept, even where the receipt names another one.
  if (phase == "completed" || phase == "failed" || phase == "interrupted") return;
  // A receipt that cannot be decoded or has no text status leaves the progress as it was.
  auto value = canonical::Decode(receipt);
  if (!value || !value->IsObject()) return;
  const canonical::Value* status = value->AsObject().Find("status");
  if (status == nullptr || !status->IsString()) return;
  // With a phase of "running" and a receipt whose status is "failed", the phase becomes "failed",
  // and a server_phase of "running" follows it. Another server_phase is left alone.
  progress->phase = std::string(status->AsString());
  if (progress->execution && progress->execution->server_phase == "running")
    progress->execution->server_phase = progress->phase;
}

}  // namespace

// Makes the file-local shape check available to other callers. It is weaker than ReceiptReadable:
// a receipt without id or status still passes.
bool AcceptedTurnReadable(const canonical::ObjectView& receipt) {
  return AcceptedTurnShape(receipt);
}

// Turns the journal's progress into the client's view. The turn id is derived from session and
// key, the same derivation the cancel uses, and the task ids in the timeline are replaced by
// public ids bound to this session, host and turn. The changes go into the assembled view, so the
// journal's own progress is untouched.
ProgressView ScopeProgress(const sessionjournal::Progress& p, std::string_view session_id,
                           const sessionjournal::Identity& identity) {
  ProgressView v = AssembleProgress(p, identity.scope.host_id);
  v.turn_id = CanonicalTurnID(session_id, identity.idempotency_key);
  if (v.timeline) {
    for (TimelineBatch& batch : v.timeline->batches) {
      for (ProgressTimelineTask& task : batch.task_events)
        task.id = NativeObservedPublicID(session_id, identity.scope.host_id, task.id, identity);
    }
  }
  return v;
}

Result<std::string> TurnStatusJSON(const TurnStatus& s) {
  TurnStatusRecord r;
  r.context_capture = s.context_capture;
  r.receipt = s.receipt;
  r.status = s.status;
  r.turn = DZ_TRY(TurnJSON(s));
  r.session = s.session;
  r.transition = s.transition;
  // Relies on progress_identity being filled wherever progress is. The host and the key are the
  // parts ScopeProgress reads directly, and Host::Progress sets at least these two for a turn
  // still in preparation.
  if (s.progress) r.progress = ScopeProgress(*s.progress, s.session.id, s.progress_identity);
  return domain::TaggedJSON(r);
}

Result<std::string> TurnResponseJSON(const TurnStatus& s) {
  TurnResponseRecord r;
  r.receipt = s.receipt;
  auto turn = DZ_TRY(TurnJSON(s));
  // A status without a turn is written as null.
  r.turn = turn.value_or(jsonwriter::RawJSON{"null"});
  r.session = s.session;
  r.transition = s.transition;
  return domain::TaggedJSON(r);
}

// Leaves the field as it is when the provider does not offer the reader.
void Host::ShowGrokRequestedMode(Session& session) {
  if (auto* modes = Offers<ProviderGrokModeReader>(provider_))
    session.grok_requested_mode = modes->GrokRequestedMode(session);
}

// Lets a status be answered for a host without a current lease. The fallback names only workspace,
// agent and host; lease_id and generation keep their defaults, so it identifies the host but is no
// lease to validate against.
Lease Host::ReceiptFor(std::string_view host_id) {
  if (auto current = CurrentLease(host_id)) return *current;
  Lease identity_only;
  identity_only.workspace_id = options_.workspace.workspace_id;
  identity_only.agent_id = ActorAgentID();
  identity_only.host_id = std::string(host_id);
  return identity_only;
}

// Builds the status of a turn whose journal identity is already known. It has no error result, so
// failures are folded into the status, whereas Host::Progress reports most of its failures to the
// caller.
TurnStatus Host::StatusFromEntry(const sync::Context& ctx, const Lease& lease,
                                 const PreparedTurn& turn) {
  TurnStatus s;
  s.receipt = lease;
  s.session = turn.session;
  s.transition = turn.transition;
  s.progress_identity = turn.identity;
  auto entry = journal_->Resolve(ctx, turn.identity.scope, turn.identity.session_handle,
                                 turn.identity.idempotency_key);
  // Any failed lookup, a missing entry included, reads as ambiguous: the outcome cannot be told
  // from here. The progress and the kept outcome are not consulted then.
  if (!entry) {
    s.status = "ambiguous";
    return s;
  }
  s.status = entry->status;
  // With an unreadable receipt the status still says completed, but turn_receipt stays empty and
  // neither the capture state nor the settled phase is filled in.
  if (entry->status == "completed" && ReceiptReadable(entry->receipt)) {
    s.turn_receipt = entry->receipt;
    if (auto* reader = dynamic_cast<ContextCaptureStatusReader*>(options_.context_capture)) {
      s.context_capture =
          reader->ContextCaptureStatusOf(ctx, turn.identity.idempotency_key, entry->receipt);
    }
  }
  auto progress = journal_->Progress(ctx, turn.identity, 0);
  // A failed read becomes an empty progress, so the member is set from here on.
  s.progress = progress ? std::move(*progress) : sessionjournal::Progress{};
  if (!s.turn_receipt.empty()) SettledPhase(s.progress, s.turn_receipt);
  // Comes last because it may replace the status, the receipt and the phase set above.
  OverlayUnrecorded(CanonicalTurnID(turn.session.id, turn.request.idempotency_key), s);
  return s;
}

// Lays over the status an outcome that is kept in memory because it could not be written to the
// store yet.
void Host::OverlayUnrecorded(std::string_view turn_id, TurnStatus& s) {
  // Only open entries are overlaid; a completed or ambiguous status stands. An "accepted" turn
  // with a kept outcome reads as "completed", with the kept receipt and that receipt's status as
  // its phase.
  if (s.status != "pending" && s.status != "accepted") return;
  std::optional<UnrecordedOutcome> kept = unrecorded_->Find(turn_id);
  if (!kept) return;
  s.status = "completed";
  s.turn_receipt = kept->receipt;
  SettledPhase(s.progress, s.turn_receipt);
}

// Looks for the turn in the journal first and then among the preparations. For a journal entry the
// status starts as the entry's own, then yields to a forced interruption, and last to a kept
// outcome while it is still open; this order decides which source wins.
Result<TurnStatus> Host::Progress(const sync::Context& ctx, std::string_view session_id,
                                  std::string_view idempotency_key, int64_t cursor) {
  Session session = DZ_TRY(store_->Get(ctx, session_id));
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  // Handed to FindJournal, which may fill it with the progress read along with the entry; it stays
  // empty otherwise and is read separately below.
  std::optional<Result<sessionjournal::Progress>> read;
  auto found = FindJournal(ctx, idempotency_key, session, cursor, &read);
  if (!found) {
    // Only a missing entry leads on to the preparations. Another error says nothing about whether
    // the turn exists, so it is returned.
    if (!errors::Is(found.error(), kErrNotFound)) return errors::Fail(found.error());
    if (preparations != nullptr) {
      auto prep = preparations->TurnPreparation(ctx, session_id, idempotency_key);
      // The turn has a preparation row but no journal entry, so its status is built from the row.
      // The identity gets just host and key, enough for ScopeProgress to derive the turn id.
      if (prep) {
        TurnStatus s;
        s.receipt = ReceiptFor(prep->host_id);
        s.status = "pending";
        s.session = session;
        s.transition = session.transition;
        s.progress_identity.scope.host_id = prep->host_id;
        s.progress_identity.idempotency_key = std::string(idempotency_key);
        sessionjournal::Progress p;
        // The row's state stands for the phase: "cancelled" shows as "stopping" since the
        // settlement is still due, "retryable" as "preparation_retryable", and another state as
        // "preparing".
        p.phase = prep->status == "cancelled"   ? "stopping"
                  : prep->status == "retryable" ? "preparation_retryable"
                                                : "preparing";
        p.cancel_requested = prep->status == "cancelled";
        p.updated_at = platform::time::Instant::FromUnixMillis(prep->updated_at_ms);
        s.progress = std::move(p);
        return s;
      }
      if (!errors::Is(prep.error(), kErrNotFound)) return errors::Fail(prep.error());
    }
    // A failed coverage check returns its own error, so that not found is answered only when the
    // check passes or the store does not offer it.
    if (auto* coverage = dynamic_cast<LegacyIdentityCoverageStore*>(store_))
      DZ_TRY(coverage->CheckLegacyIdentityCoverage(ctx, session_id, session.generation));
    return errors::Fail(kErrNotFound);
  }
  const auto& [entry, identity] = *found;
  TurnStatus s;
  s.receipt = ReceiptFor(identity.scope.host_id);
  // The journal reads the progress with the entry when it can.
  if (!read) read = journal_->Progress(ctx, identity, cursor);
  // A failed read ends the call here. Afterwards the progress is certain to be set, which the
  // phase changes below depend on.
  s.progress = DZ_TRY(std::move(*read));
  s.progress_identity = identity;
  s.status = entry.status;
  // A forced interruption that cannot be read is an error here (the stream reconnects), not a
  // guess that the turn was forced.
  if (auto* forced = dynamic_cast<ForceResetStore*>(store_)) {
    auto interruption = DZ_TRY(forced->ForcedInterruption(ctx, session_id, idempotency_key));
    // Overrides even a completed entry. The status being "ambiguous" then also keeps the receipt
    // block and the overlay below from applying, so no receipt is shown for a forced turn.
    if (interruption) s.status = "ambiguous";
  }
  // A pending entry may still have its preparation row, and the row then tells more than the
  // journal. If the row cannot be read, for whatever reason, the journal's progress stays as it
  // is.
  if (s.status == "pending" && preparations != nullptr) {
    if (auto prep = preparations->TurnPreparation(ctx, session_id, idempotency_key)) {
      s.progress->phase = prep->status == "cancelled"   ? "stopping"
                          : prep->status == "retryable" ? "preparation_retryable"
                                                        : "preparing";
      s.progress->cancel_requested = prep->status == "cancelled";
      s.progress->updated_at = platform::time::Instant::FromUnixMillis(prep->updated_at_ms);
    }
  }
  s.session = session;
  s.transition = session.transition;
  if (s.status == "completed") {
    // A completed entry without a readable receipt is an error here, as the client would otherwise
    // be told of an end without its outcome.
    if (!ReceiptReadable(entry.receipt))
      return errors::Fail(errors::Error("stored turn receipt is invalid"));
    s.turn_receipt = entry.receipt;
    SettledPhase(s.progress, s.turn_receipt);
    if (auto* reader = dynamic_cast<ContextCaptureStatusReader*>(options_.context_capture))
      s.context_capture = reader->ContextCaptureStatusOf(ctx, idempotency_key, entry.receipt);
  }
  // Applies only while the status is still pending or accepted, so it cannot undo the forced or
  // completed results above.
  OverlayUnrecorded(CanonicalTurnID(session_id, idempotency_key), s);
  return s;
}

Result<std::string> Host::ReadFrontGoalRejection(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view session_id,
                                                 std::string_view idempotency_key) {
  // Without a front goal admission there can be no rejection to read, so the answer is not found.
  if (options_.front_goal_admission == nullptr) return errors::Fail(kErrNotFound);
  return options_.front_goal_admission->ReadFrontGoalRejection(ctx, host_id, session_id,
                                                               idempotency_key, "");
}

const domain::Fields<CancelTurnResponse>& CancelTurnResponse::Table() {
  using C = CancelTurnResponse;
  static const domain::Fields<C> table{
      Written<&C::session_id>("session_id"), Written<&C::idempotency_key>("idempotency_key"),
      Written<&C::generation>("generation"), Written<&C::cancel_requested>("cancel_requested"),
      Written<&C::delivered>("delivered"),
  };
  return table;
}

// Gives a cancelled preparation its recorded end: the journal entry is found or begun, completed
// as interrupted, and then the row is finished. It can be repeated after a failure at either step,
// because a completed entry that matches the row leads straight to finishing the row.
Status Host::SettleCancelledPreparation(const sync::Context& ctx,
                                        const TurnPreparation& preparation) {
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  // Only a row already marked cancelled may be settled; one in another state could still go on to
  // be admitted.
  if (preparations == nullptr || preparation.status != "cancelled")
    return errors::Fail(kErrConflict);
  // Built from the row's own fields, so the lookup, the begin and the completion below all address
  // the same entry.
  const sessionjournal::Identity identity =
      JournalIdentityOf(preparation.host_id, preparation.session_id, preparation.ordinal,
                        preparation.idempotency_key, preparation.request_fingerprint);
  // The journal's entry of the turn, begun when there is none yet; an unresolved one counts as
  // empty.
  std::string status;
  std::string receipt;
  auto found =
      journal_->Resolve(ctx, identity.scope, identity.session_handle, identity.idempotency_key);
  // The end can only be recorded on an entry, so one is begun for a turn cancelled before it had
  // any. An unresolved error here or in the lookup leaves status empty, and the completion below
  // is then tried all the same.
  if (!found && errors::Is(found.error(), kErrNotFound)) {
    auto begun = journal_->Begin(ctx, identity, std::nullopt, std::nullopt);
    if (begun) {
      status = begun->entry.status;
      receipt = begun->entry.receipt;
    } else if (!errors::Is(begun.error(), kErrUnresolved)) {
      return errors::Fail(begun.error());
    }
  } else if (found) {
    status = found->status;
    receipt = found->receipt;
  } else if (!errors::Is(found.error(), kErrUnresolved)) {
    return errors::Fail(found.error());
  }
  // Prefers the store's own finisher for cancelled rows and falls back to the general one. Both
  // ends of this method use it.
  auto finish = [&]() -> Status {
    if (auto* finisher = dynamic_cast<CancelledPreparationFinisher*>(store_))
      return finisher->FinishCancelledPreparation(ctx, preparation.id);
    return preparations->FinishTurnPreparation(ctx, preparation.id);
  };
  const std::string turn_id = CanonicalTurnID(preparation.session_id, preparation.idempotency_key);
  if (status == "completed") {
    // Settled before: only the row is left to finish.
    auto decoded = canonical::Decode(receipt);
    bool ours = decoded && decoded->IsObject();
    if (ours) {
      const canonical::ObjectView o = decoded->AsObject();
      auto text = [&](std::string_view key) -> std::string {
        const canonical::Value* v = o.Find(key);
        // A missing or non-text member gives a marker instead of an empty text, so that it cannot
        // equal a field of the row that is itself empty.
        return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string("\x01");
      };
      auto number = [&](std::string_view key) -> std::optional<int64_t> {
        const canonical::Value* v = o.Find(key);
        // Absent reads as 0, while a wrong kind or a number beyond 64 bits gives nullopt, which
        // equals no number. A receipt without segment_ordinal therefore does not match a row of
        // ordinal 1.
        if (v == nullptr) return int64_t{0};
        if (!v->IsInt()) return std::nullopt;
        auto [n, fits] = v->AsInt().Int64();
        if (!fits) return std::nullopt;
        return n;
      };
      // A receipt leaves out generation 0, which then reads as 0.
      const std::optional<int64_t> generation = number("generation");
      // Its end as this preparation's settlement records it, or as the turn's own failed
      // admission did: either way the turn has its one recorded end, and the row only holds the
      // session.
      ours = (text("status") == "interrupted" || text("status") == "failed") &&
             text("input_fingerprint") == preparation.request_fingerprint &&
             text("id") == turn_id && text("session_id") == preparation.session_id &&
             number("segment_ordinal") == preparation.ordinal && generation &&
             *generation == preparation.generation;
    }
    // The entry's end belongs to another request or is another outcome, such as "completed". The
    // row is left unfinished and the recorded end is not touched.
    if (!ours) return errors::Fail(kErrConflict);
    Status finished = finish();
    // A row already gone means an earlier settlement finished it, so a repeat succeeds.
    if (!finished && errors::Is(finished.error(), kErrNotFound)) return {};
    return finished;
  }
  // An accepted entry has gone past preparation and an ambiguous one has an unknown outcome;
  // writing "interrupted" over either could contradict what the turn did. A pending or empty
  // status goes on.
  if (status == "ambiguous" || status == "accepted") return errors::Fail(kErrConflict);
  // Takes its identity, fingerprint and creation time from the row. A repeat compares id, session,
  // ordinal, generation, fingerprint and status with the row again, so changing what is written
  // here can turn repeats into conflicts.
  AcceptedTurn interrupted;
  interrupted.id = turn_id;
  interrupted.session_id = preparation.session_id;
  interrupted.segment_ordinal = preparation.ordinal;
  interrupted.generation = preparation.generation;
  interrupted.status = "interrupted";
  interrupted.input_fingerprint = preparation.request_fingerprint;
  interrupted.created_at_ms = preparation.created_at_ms;
  // The continuity is an extra: when the session or the continuity cannot be had, the receipt goes
  // out without it and the settlement continues.
  if (auto core_session = CoreSession(ctx, preparation.session_id)) {
    if (auto continuity = BuildContinuity(NowMS(), *core_session))
      interrupted.continuity = std::move(*continuity);
  }
  const std::string encoded = DZ_TRY(domain::TaggedJSON(interrupted));
  // The journal comes before the row. If finishing the row fails, the end is recorded and a repeat
  // only has the row left; with the row finished first, a failure here would leave a turn with
  // neither a row nor a recorded end.
  DZ_TRY(journal_->Complete(ctx, identity, encoded, "interrupted"));
  return finish();
}

// Tries the states a turn can be in, in order: ended but not yet written, in preparation, settled
// before it ran (generation 0), and admitted. Only the admitted path asks the provider and sets
// delivered.
Result<CancelTurnResponse> TurnResets::RequestCanonicalCancel(const sync::Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view session_id,
                                                              std::string_view key,
                                                              int64_t expected_generation) {
  if (expected_generation < 0) return errors::Fail(kErrInvalidRequest);
  // The session itself is not used; the call is here so that a session that cannot be read fails
  // before anything is cancelled.
  DZ_TRY(host_.CoreSession(ctx, session_id));
  CancelTurnResponse r;
  r.session_id = std::string(session_id);
  r.idempotency_key = std::string(key);
  r.cancel_requested = true;
  // A turn that already ended while the store was full: its end stands, and the cancel is done.
  // A cancel naming another host or another generation than the turn's is refused as it would
  // be once the end is written.
  if (auto kept = host_.unrecorded_->Find(CanonicalTurnID(session_id, key))) {
    if (kept->identity.scope.host_id != host_id || kept->generation != expected_generation)
      return errors::Fail(kErrConflict);
    r.generation = expected_generation;
    return r;
  }

  // A turn still in preparation: its row is cancelled, its task stopped and the turn settled as
  // interrupted, on a context the caller's leaving cannot end.
  if (auto* preparations = dynamic_cast<TurnPreparationStore*>(host_.store_)) {
    // Read without the reset lock, only to choose the path and check the host. The cancel under
    // the lock decides again, since the row may have gone in between.
    auto preparation = preparations->TurnPreparation(ctx, session_id, key);
    if (preparation) {
      if (preparation->host_id != host_id) return errors::Fail(kErrConflict);
      // Declared before the guard, so the lock object outlives it. The guard ends with this block,
      // which matters when the row was gone: the admitted path below takes the same lock again and
      // would block while this one is held.
      auto lock = host_.ResetLock(session_id);
      std::unique_lock reset(*lock);
      auto cancelled =
          preparations->CancelTurnPreparation(ctx, session_id, host_id, key, expected_generation);
      // A row gone since the read was transferred into an admission meanwhile: the turn is
      // cancelled on the admitted path below.
      if (!cancelled && !errors::Is(cancelled.error(), kErrNotFound))
        return errors::Fail(cancelled.error());
      if (cancelled) {
        // The function is copied under the state mutex and called after its release, so whatever
        // the cancel sets off can take that mutex. It stays empty when no preparation is
        // registered under this id.
        sync::CancelFunc stop;
        {
          std::shared_lock state(host_.state_.mu);
          if (auto it = host_.state_.preparation_cancels.find(cancelled->id);
              it != host_.state_.preparation_cancels.end())
            stop = it->second;
        }
        if (stop) stop();
        // The settling must finish even when the client leaves, within its bound.
        auto bounded = FinishingContext(ctx);
        Status settled = host_.SettleCancelledPreparation(bounded.ctx, *cancelled);
        // Called before the result is checked, because DZ_TRY may return and would skip it.
        bounded.cancel();
        DZ_TRY(settled);
        r.generation = expected_generation;
        return r;
      }
    } else if (!errors::Is(preparation.error(), kErrNotFound)) {
      return errors::Fail(preparation.error());
    }
  }

  auto lock = host_.ResetLock(session_id);
  // Shared here, unlike the preparation path: cancels of a session's admitted turns may overlap,
  // while a holder of the exclusive lock is kept out.
  std::shared_lock reset(*lock);
  if (expected_generation == 0) {
    // A repeated cancel of a turn that was settled as interrupted before it ran.
    Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
    auto found = host_.FindJournal(ctx, key, session);
    // A failed lookup of any kind is a conflict here, as there is then no settled turn whose
    // cancel could be repeated.
    if (!found || found->first.status != "completed") return errors::Fail(kErrConflict);
    auto receipt = canonical::Decode(found->first.receipt);
    if (!receipt || !receipt->IsObject()) return errors::Fail(kErrConflict);
    const canonical::Value* status = receipt->AsObject().Find("status");
    const canonical::Value* ordinal = receipt->AsObject().Find("segment_ordinal");
    // Accepts only an interrupted receipt of segment 1. Int64 gives the number with a flag for
    // whether it fits, and both are compared, so a number too large for 64 bits is refused too.
    if (status == nullptr || !status->IsString() || status->AsString() != "interrupted" ||
        ordinal == nullptr || !ordinal->IsInt() ||
        ordinal->AsInt().Int64() != std::pair<int64_t, bool>{1, true})
      return errors::Fail(kErrConflict);
    return r;
  }
  auto* admissions = dynamic_cast<CancelAdmissionStore*>(host_.store_);
  if (admissions == nullptr) return errors::Fail(kErrUnsupported);
  // Supplies the ordinal, generation and request fingerprint of the admitted turn, against which
  // the journal entry is checked below.
  const TurnAdmission admission =
      DZ_TRY(admissions->CancelAdmission(ctx, session_id, host_id, key, expected_generation));
  Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
  // The session may have moved on since the turn was admitted: a cancel sent for generation 2
  // conflicts once the session stands at 3.
  if (expected_generation != session.generation) return errors::Fail(kErrConflict);
  auto found = DZ_TRY(host_.FindJournal(ctx, key, session));
  const auto& [entry, identity] = found;
  // The journal keys that belong to the admitted segment. The entry found for the key must carry
  // one of them, along with the same host and fingerprint, so that an entry of the same key from
  // another segment is not cancelled in its place.
  const std::vector<std::string> handles =
      RuntimeSegmentJournalKeys(session_id, admission.ordinal, admission.generation);
  if (std::find(handles.begin(), handles.end(), identity.session_handle) == handles.end() ||
      identity.scope.host_id != host_id ||
      identity.request_fingerprint != admission.request_fingerprint ||
      entry.status == "completed" || entry.status == "ambiguous")
    return errors::Fail(kErrConflict);
  const std::string turn_id = CanonicalTurnID(session_id, key);
  // Recorded before the provider is asked: when the journal refuses, the provider is not called,
  // and when the provider fails, the request is already on record.
  DZ_TRY(host_.RequestMemoryFencedCancel(ctx, turn_id, identity));
  r.generation = expected_generation;
  r.delivered = DZ_TRY(host_.provider_->Cancel(ctx, turn_id));
  return r;
}

// Holds the state mutex across the journal write and the flags, so code reading the flags under
// that mutex does not find the cancel recorded with memory or computer activity still on.
Status Host::RequestMemoryFencedCancel(const sync::Context& ctx, const std::string& turn_id,
                                       const sessionjournal::Identity& identity) {
  std::unique_lock state(state_.mu);
  // Comes first, so a failed write leaves the live turn's flags unchanged.
  DZ_TRY(journal_->RequestCancel(ctx, identity));
  // A turn that is not live in this process has no flags to clear; the request is recorded and the
  // call succeeds.
  if (auto it = state_.live_turns.find(turn_id); it != state_.live_turns.end()) {
    it->second->computer_active = false;
    it->second->memory_active = false;
    it->second->memory_canceled = true;
    // Runs with the state mutex held, so End must not lock that mutex itself. A turn may have no
    // verifier.
    if (it->second->edit_verifier) it->second->edit_verifier->End();
  }
  return {};
}

// The caller names no host or generation, so the identity comes from the journal entry found for
// the key. The order is that of the admitted cancel above: status check, record and fence, then
// the provider, whose answer or error is returned as it is.
Result<bool> TurnResets::CancelCanonicalTurn(const sync::Context& ctx, std::string_view session_id,
                                             std::string_view key) {
  const Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
  auto found = DZ_TRY(host_.FindJournal(ctx, key, session));
  const auto& [entry, identity] = found;
  if (entry.status == "completed" || entry.status == "ambiguous") return errors::Fail(kErrConflict);
  const std::string turn_id = CanonicalTurnID(session_id, key);
  DZ_TRY(host_.RequestMemoryFencedCancel(ctx, turn_id, identity));
  return host_.provider_->Cancel(ctx, turn_id);
}

}  // namespace darovidiz::sessionhost::host
