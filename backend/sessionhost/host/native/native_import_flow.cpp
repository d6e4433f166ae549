// The import of a selected harness session into a canonical session, and the read of its
// outcome. An import writes nothing before the Core creates its session; the store saves the
// runtime session, the snapshot and the request in one transaction.
#include "internal/canonical/canonical.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/patterns.h"
#include "sessionhost/public_receipt.h"
#include "sessionhost/runtimestore/native_imports.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

// Turns a selected harness session into a canonical session, and later answers whether that import
// took place. The import resolves the selection token, reads and bounds the history, has the Core
// create a session and saves the result; the outcome read looks up the saved row and checks that
// the session is still untouched. Both derive the same source key from workspace, actor, host,
// source digest and native id, which is how the second finds what the first saved. Both hold a
// runtime operation until they return, and a found or new import is answered through
// NativeImportResponseWithLease.
errors::Error LinkScopeUnsupported();

namespace {

// Closes the runtime operation opened by BeginRuntimeOperation on every way out.
struct RuntimeOperation {
  Host* host;
  // An own copy, so the destructor does not depend on the view the caller passed in.
  std::string host_id;
  ~RuntimeOperation() { host->EndRuntimeOperation(host_id); }
};

// Applies no default: the import replaces an empty mode before asking, while the outcome read
// passes on the mode it was given.
bool KnownMode(std::string_view mode) {
  return mode == kNativeResume || mode == kHistoryContinuation;
}

// The modes were fixed when the token was made, so a selection without modes offers nothing.
bool ModeOffered(const NativeSelection& selection, std::string_view mode) {
  for (const std::string& m : selection.continuation_modes) {
    if (m == mode) return true;
  }
  return false;
}

// The segment a session goes on from (the pending one, else the active one), as an untouched
// import leaves it: of the host, at the session's generation, preparing or active, with a
// handle for a native resume.
const Segment* ImportedSegment(const Session& session, std::string_view host_id,
                               std::string_view mode) {
  // Bound by reference, so the pointer returned below points into the session; it is valid only
  // while that session object lives unchanged.
  const std::optional<Segment>& s = session.pending ? session.pending : session.active;
  // A session at generation 2 whose segment still has generation 1 gives null, as does a native
  // resume whose handle is empty.
  if (!s || s->host_id != host_id || s->generation != session.generation ||
      (s->status != kSegmentPreparing && s->status != kSegmentActive) ||
      (mode == kNativeResume && s->provider_handle.empty()))
    return nullptr;
  return &*s;
}

// A stored snapshot that cannot be decoded fails with the decoder's error; it is not taken for an
// empty history.
Result<NativeImportRecord> RecordOf(const NativeImportRow& row) {
  NativeImportRecord out{row.source_key, row.session_id, row.host_id, {}};
  out.history = DZ_TRY(DecodeNativeImportHistory(row.snapshot_json));
  return out;
}

// The outcome read compares two of these texts byte for byte, so equal receipts have to give equal
// text.
Result<std::string> CoreSessionJSON(const core::SessionReceipt& receipt) {
  const canonical::Value value = DZ_TRY(PublicSessionReceiptValue(receipt));
  return canonical::Encode(value);
}

}  // namespace

// Adds to the catalogue rules that the session's folder must be the one this host runs in. The
// title may be changed on the way, so a caller that keeps the metadata must keep the returned
// copy.
Result<NativeImportMetadata> NativeImports::ValidateImportMetadata(
    const NativeImportMetadata& metadata) {
  if (!metadata.workspace || !SamePath(*metadata.workspace, host_.options_.workspace_root))
    return errors::Fail(kErrConflict);
  return ValidateImportCatalogMetadata(metadata);
}

// Reads the Core receipt and the stored session anew instead of trusting the record. With renew
// the lease is extended, as the import wants; without it the lease is merely checked, as the
// outcome read wants.
Result<NativeSessionImportResponse> NativeImports::NativeImportResponseWithLease(
    const sync::Context& ctx, bool renew, const Lease& lease, const NativeImportRecord& record) {
  const core::SessionReceipt receipt = DZ_TRY(host_.CoreSession(ctx, record.session_id));
  // Stops a record from being answered with another session's receipt, under another workspace or
  // actor, or under a lease of a different host.
  if (receipt.session.session.session_id != record.session_id ||
      receipt.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      receipt.actor.actor_id != host_.options_.actor.actor_id || record.host_id != lease.host_id)
    return errors::Fail(kErrConflict);
  NativeSessionImportResponse out;
  out.core_session.text = DZ_TRY(CoreSessionJSON(receipt));
  out.session = DZ_TRY(host_.store_->Get(ctx, record.session_id));
  // Done after both reads, so the receipt handed out describes a lease that still held once they
  // were finished.
  out.receipt = renew
                    ? DZ_TRY(host_.legacy_api_->RenewLegacyLease(record.host_id, lease))
                    : DZ_TRY(host_.ValidateLease(record.host_id, lease.lease_id, lease.generation));
  out.harness = NativeImportHarness(record.host_id);
  out.session_id = record.session_id;
  out.imported = record.history;
  out.continuation_mode = record.history.continuation_mode;
  // The two flags follow from the mode: a native resume gives true and false, a history
  // continuation false and true, and a snapshot with neither mode gives false twice.
  out.resume_available = out.continuation_mode == kNativeResume;
  out.context_available = out.continuation_mode == kHistoryContinuation;
  return out;
}

// Ends in one of three ways: a recorded request is replayed, a source already imported gets this
// request recorded against it, or a new import goes through the provider, the Core and the store.
// If a new import fails after the Core session was created but before the save, a retry for the
// same source reaches the Core with the same idempotency key.
Result<NativeSessionImportResponse> NativeImports::ImportNativeSession(
    const sync::Context& ctx, std::string_view host_id, const NativeSessionImportRequest& request) {
  // 1. A link-scoped host imports only OpenCode history continuations; when the capability
  // cannot be read, the later steps decide.
  if (auto capability = host_.CapabilityOf(host_id);
      capability && capability->vantorel_link &&
      !(host_id == "opencode" && request.continuation_mode == kHistoryContinuation))
    return errors::Fail(LinkScopeUnsupported());
  // 2-3. The request's forms; an empty mode is a native resume.
  if (NativeImportHarness(host_id).empty() ||
      !Matches(Patterns().idempotency_key, request.selection_token) ||
      !Matches(Patterns().idempotency_key, request.idempotency_key))
    return errors::Fail(kErrInvalidRequest);
  // Resolved before the token hash is made, so a request with an empty mode and one naming the
  // native resume hash alike and replay each other.
  const std::string mode =
      request.continuation_mode.empty() ? std::string(kNativeResume) : request.continuation_mode;
  if (!KnownMode(mode)) return errors::Fail(kErrInvalidRequest);
  // 4-5. The runtime operation, the store and the provider.
  const Lease lease = DZ_TRY(host_.BeginRuntimeOperation(host_id));
  // Made only once the operation has begun: a failed begin returns above, and no unmatched end is
  // sent. The lock taken further down is declared later, so it is released before the operation
  // ends.
  RuntimeOperation operation{&host_, std::string(host_id)};
  // Import support is an optional interface of the store; the cast gives null for a store without
  // it, and the import is then unsupported.
  auto* imports = dynamic_cast<NativeImportStore*>(host_.store_);
  auto* provider = Offers<NativeImportProvider>(host_.provider_);
  if (imports == nullptr || provider == nullptr || !provider->SupportsNativeImport(host_id))
    return errors::Fail(kErrUnsupported);
  // 6. A recorded request replays.
  const std::string token_hash =
      NativeImportTokenHash(request.selection_token + std::string(1, '\0') + mode);
  // Asked before the selection is resolved, so a recorded request can be answered even after its
  // token has expired. The hash covers token, NUL and mode; the NUL keeps the two apart, as "ab"
  // with "c" would otherwise equal "a" with "bc".
  if (auto replay =
          imports->ReadNativeImportRequest(ctx, host_id, request.idempotency_key, token_hash)) {
    return NativeImportResponseWithLease(ctx, true, lease, DZ_TRY(RecordOf(*replay)));
  } else if (!errors::Is(replay.error(), kErrNotFound)) {
    // A failed read is not a missing record: going on could import a request that was already
    // recorded.
    return errors::Fail(replay.error());
  }
  // 7-9. The selection, in this workspace, offering the mode.
  const NativeSelection selection =
      DZ_TRY(NativeSelectionOf(request.selection_token, host_id, false, lease));
  // Tested early to give the user a message that says what to do; the metadata check after the
  // provider's read would answer with a bare conflict.
  if (!SamePath(selection.workspace, host_.options_.workspace_root)) {
    return errors::Fail(MakeFault("native_import_workspace_mismatch", 409,
                                  "Open the source folder before importing this session."));
  }
  if (!ModeOffered(selection, mode)) return errors::Fail(kErrUnsupported);
  // 10. Imports of one harness session run one at a time.
  const std::string source_key = Opaque(
      "native_source_", {host_.options_.workspace.workspace_id, host_.options_.actor.actor_id,
                         host_id, selection.source_digest, selection.native_id});
  // The lock's name leaves out the source digest that the source key contains. Two selections of
  // one native session with different digests thus have different source keys, yet wait for each
  // other here.
  const std::shared_ptr<std::shared_mutex> owner =
      host_.ResetLock(Opaque("native_import_owner_", {host_id, selection.native_id}));
  // Held until the function returns, so the look-up below and the later save act as one step; a
  // second import that waited here then finds the first one's row. The shared pointer above keeps
  // the mutex alive meanwhile.
  std::unique_lock owned(*owner);
  // 11. An import of this source already exists: record the request against it.
  if (auto existing = imports->ReadNativeImport(ctx, source_key)) {
    const NativeImportRecord record = DZ_TRY(RecordOf(*existing));
    const Session session = DZ_TRY(host_.store_->Get(ctx, record.session_id));
    // A source keeps the mode of its first import; asking for the other one later is a conflict,
    // not a second import.
    if (record.history.continuation_mode != mode) return errors::Fail(kErrConflict);
    // Looser than ImportedSegment: generation and status are not looked at, so a session used
    // since its import is still accepted while its current segment stays on this host.
    const std::optional<Segment>& current = session.pending ? session.pending : session.active;
    if (!current || current->host_id != host_id ||
        (mode == kNativeResume && current->provider_handle.empty()))
      return errors::Fail(kErrConflict);
    // The stored row goes back unchanged; what is new is the request's key and hash. The handle is
    // the current segment's.
    NativeImportSave save{*existing, mode,
                          mode == kNativeResume ? current->provider_handle : std::string(),
                          request.idempotency_key, token_hash};
    DZ_TRY(imports->SaveNativeImport(ctx, save));
    return NativeImportResponseWithLease(ctx, true, lease, record);
  } else if (!errors::Is(existing.error(), kErrNotFound)) {
    return errors::Fail(existing.error());
  }
  // 12-17. The history, checked, bounded and validated.
  NativeImportHistory history = DZ_TRY(provider->ReadNativeImportSession(
      ctx, host_id, selection.native_id, selection.source_digest));
  history.metadata = DZ_TRY(ValidateImportMetadata(history.metadata));
  history.continuation_mode = mode;
  // An absent status compares unequal to both words, so a session whose provider reports none is
  // let through.
  if (history.metadata.status == "active" || history.metadata.status == "inProgress") {
    return errors::Fail(MakeFault("native_import_session_busy", 409,
                                  "Finish the native session's current turn before importing it."));
  }
  // Comes after the metadata and the mode are set, because their length counts towards the bound.
  // The encodings hold messages alone, so changing other members later does not make them stale.
  const std::vector<std::string> encoded = BoundNativeImportHistory(history);
  if (mode == kHistoryContinuation)
    history.context_truncated = BuildNativeImportContext(history).truncated;
  // Follows the bounding on purpose: a history of 600 messages has been cut to 512 by now and
  // passes, where checking first would refuse it.
  DZ_TRY(ValidateNativeImportHistory(history));
  // Reading a history may take long, so the lease is renewed before anything is created; if that
  // fails, the Core is not asked for a session.
  DZ_TRY(host_.legacy_api_->RenewLegacyLease(host_id, lease));
  // 18. A harness session another canonical session continues natively stays with it.
  if (mode == kNativeResume) {
    auto* handles = dynamic_cast<NativeImportHandleIndex*>(host_.store_);
    if (handles == nullptr) return errors::Fail(kErrUnsupported);
    // Looked up by native id without the digest: a session that changed since its import has a new
    // source key, which the look-up by source above would miss.
    if (DZ_TRY(handles->NativeImportHandleExists(ctx, host_id, selection.native_id))) {
      return errors::Fail(
          MakeFault("native_import_existing_owner", 409,
                    "This native session already belongs to a Vantorel chat. Reopen that chat."));
    }
  }
  // 19. The Core session, replayed for the same source.
  core::CommandMeta meta;
  meta.workspace = host_.options_.workspace;
  meta.actor = host_.options_.actor;
  // Derived from the source, not from the request's own key, so retries under different request
  // keys still name the same Core command.
  meta.idempotency_key = Opaque("native_import_", {source_key});
  const core::SessionReceipt created =
      DZ_TRY(host_.core_->CreateSession(ctx, meta, core::CreateSessionCommand{})).value;
  const std::string& session_id = created.session.session.session_id;
  // The Core may return a session created earlier for this source, so it must still be open,
  // without parent or goal, and belong to this workspace and actor.
  if (!Matches(Patterns().identifier, session_id) ||
      created.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      created.actor.actor_id != host_.options_.actor.actor_id || created.status != "open" ||
      created.session.session.parent_session_id || created.root_goal_id)
    return errors::Fail(kErrConflict);
  // 20. The handle of a native resume, then the save.
  std::string handle;
  // Needs the session id, so it cannot run before the Core has answered. For a history
  // continuation the handle stays empty.
  if (mode == kNativeResume) {
    handle = DZ_TRY(provider->NativeImportHandle(ctx, host_id, session_id, selection.native_id,
                                                 selection.source_digest));
  }
  DZ_TRY(host_.legacy_api_->RenewLegacyLease(host_id, lease));
  // The history is moved from here on and must be read through the record. Its messages have not
  // changed since they were bounded, so the encodings still match them.
  NativeImportRecord record{source_key, session_id, std::string(host_id), std::move(history)};
  NativeImportSave save{{source_key, session_id, std::string(host_id),
                         EncodeNativeImportHistory(record.history, encoded)},
                        mode,
                        handle,
                        request.idempotency_key,
                        token_hash};
  // Measures the final text, including the context_truncated member that was set after the
  // bounding.
  if (save.row.snapshot_json.size() > kMaxNativeImportSnapshotBytes)
    return errors::Fail(kErrInvalidRequest);
  DZ_TRY(imports->SaveNativeImport(ctx, save));
  // 21. The response, with the lease renewed.
  return NativeImportResponseWithLease(ctx, true, lease, record);
}

// Takes no per-session lock and does not call the provider, so an import still under way reads as
// "not_found" until its row is saved. Unlike an import request, an empty mode is refused.
Result<NativeSessionImportOutcome> NativeImports::ReadNativeImportOutcome(
    const sync::Context& ctx, std::string_view host_id, std::string_view selection_token,
    std::string_view mode) {
  NativeSessionImportOutcome out;
  out.harness = NativeImportHarness(host_id);
  if (out.harness.empty() || !Matches(Patterns().idempotency_key, selection_token) ||
      !KnownMode(mode))
    return errors::Fail(kErrInvalidRequest);
  const Lease lease = DZ_TRY(host_.BeginRuntimeOperation(host_id));
  RuntimeOperation operation{&host_, std::string(host_id)};
  out.receipt = lease;
  // The selection has to resolve here, since the source key is built from its digest and native
  // id.
  const NativeSelection selection =
      DZ_TRY(NativeSelectionOf(selection_token, host_id, false, lease));
  auto* imports = dynamic_cast<NativeImportStore*>(host_.store_);
  if (!ModeOffered(selection, mode) || imports == nullptr) return errors::Fail(kErrUnsupported);
  const std::string source_key = Opaque(
      "native_source_", {host_.options_.workspace.workspace_id, host_.options_.actor.actor_id,
                         host_id, selection.source_digest, selection.native_id});
  auto row = imports->ReadNativeImport(ctx, source_key);
  if (!row && errors::Is(row.error(), kErrNotFound)) {
    // The state keeps its default "not_found" and the result stays absent; the lease is checked
    // again so that the receipt reflects the time after the look-up.
    out.receipt = DZ_TRY(host_.ValidateLease(host_id, lease.lease_id, lease.generation));
    return out;
  }
  if (!row) return errors::Fail(row.error());
  const NativeImportRecord record = DZ_TRY(RecordOf(*row));
  // A source imported in the other mode is a conflict rather than "not_found", because an import
  // of it does exist.
  if (record.source_key != source_key || record.host_id != host_id ||
      record.history.continuation_mode != mode)
    return errors::Fail(kErrConflict);
  // The Core session as an untouched import leaves it.
  const core::SessionReceipt receipt = DZ_TRY(host_.CoreSession(ctx, record.session_id));
  const domain::SessionContext& context = receipt.session.session;
  const std::string agent = host_.ActorAgentID();
  // Workspace, actor and agent are compared on the receipt and on the session's own context, so a
  // disagreement between the two also counts as a conflict.
  if (receipt.status != "open" || receipt.root_goal_id || receipt.root ||
      context.parent_session_id || context.session_id != record.session_id ||
      receipt.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      receipt.actor.actor_id != host_.options_.actor.actor_id ||
      context.workspace_id != host_.options_.workspace.workspace_id ||
      context.actor.actor_id != host_.options_.actor.actor_id ||
      receipt.actor.kind != host_.options_.actor.kind ||
      context.actor.kind != host_.options_.actor.kind || receipt.actor.agent_id != agent ||
      context.actor.agent_id != agent)
    return errors::Fail(kErrConflict);
  // This text and the session read next are kept to be compared with the second reading made for
  // the response.
  const std::string core_json = DZ_TRY(CoreSessionJSON(receipt));
  const Session session = DZ_TRY(host_.store_->Get(ctx, record.session_id));
  // A transition that was acknowledged or failed is over and does not matter; one at another stage
  // means the session is on the move.
  if (session.generation < 1 ||
      (session.transition && session.transition->stage != "acknowledged" &&
       session.transition->stage != "failed") ||
      ImportedSegment(session, host_id, mode) == nullptr)
    return errors::Fail(kErrConflict);
  // Used as a check alone: the returned copy is dropped, and the response carries the title as it
  // was stored.
  DZ_TRY(ValidateImportMetadata(record.history.metadata));
  DZ_TRY(ValidateNativeImportHistory(record.history));
  NativeSessionImportResponse response =
      DZ_TRY(NativeImportResponseWithLease(ctx, false, lease, record));
  // The response was built from a second reading, and no lock kept the session still in between.
  // Generation 3 at first and 4 now, or a changed Core text, means the two readings do not
  // describe one state.
  if (response.session.id != record.session_id ||
      response.session.generation != session.generation ||
      ImportedSegment(response.session, host_id, mode) == nullptr ||
      response.core_session.text != core_json)
    return errors::Fail(kErrConflict);
  out.state = "ready";
  // Copied before the response is moved into the result on the next line.
  out.receipt = response.receipt;
  out.result = std::move(response);
  return out;
}

}  // namespace darovidiz::sessionhost::host
