// The session-context routes' commands (Side sessions, the capture policy) and the reference
// context of a session.
#include <mutex>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/public_receipt.h"
#include "sessionhost/sessioncontext/sessioncontext_internal.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

// Carries out the session-context commands (create or adopt a Side session, set the capture
// policy) and builds a session's reference context. Each command checks its body, finds the Core's
// service by a cast and passes the caller's key and expected versions on to the Core. The
// reference context starts from the Core's own projection; if that has no observations, the host
// may add the latest public turn or allow imported history. The result is then cut down to a byte
// limit. Adoption and the reference read work under a reset lock held until they return.
core::SessionContextService* ContextService(const Deps& deps) {
  return dynamic_cast<core::SessionContextService*>(deps.core);
}

// The reply of both Side-session commands: the Side session's public receipt as a nested
// canonical object, its parent and the relation's version.
Result<std::string> SideReceiptJSON(const core::SideContextSessionReceipt& receipt) {
  const canonical::Value session = DZ_TRY(PublicSessionReceiptValue(receipt.session));
  const std::string encoded = DZ_TRY(canonical::Encode(session));
  std::string out = "{\"session\":";
  // The session is already encoded JSON and goes in as it is; AppendString would turn the object
  // into a quoted string.
  out += encoded;
  out += ",\"parent_session_id\":";
  jsonwriter::AppendString(out, receipt.parent_session_id);
  out += ",\"relation_version\":";
  jsonwriter::AppendInt(out, receipt.relation_version);
  out += '}';
  return out;
}

bool ValidKey(std::string_view key) { return Matches(Patterns().idempotency_key, key); }

}  // namespace

Status Contexts::CheckRouteSession(const sync::Context& ctx, std::string_view session_id) {
  // Support is tested before the session is looked up, so a Core without the service answers
  // unsupported for an unknown session too.
  if (ContextService(*deps_) == nullptr) return errors::Fail(kErrUnsupported);
  DZ_TRY(deps_->host->CoreSession(ctx, session_id));
  return {};
}

Result<std::string> Contexts::CreateSide(const sync::Context& ctx, std::string_view session_id,
                                         const host::CreateSideContextBody& body) {
  // Versions start at 1 here, so 0 is refused before the Core is called. Whether the version is
  // current is left to the Core, which gets it in the command.
  if (!ValidKey(body.idempotency_key) || body.expected_parent_version < 1)
    return errors::Fail(kErrInvalidRequest);
  core::SessionContextService* service = ContextService(*deps_);
  if (service == nullptr) return errors::Fail(kErrUnsupported);
  core::CreateSideContextSessionCommand cmd{std::string(session_id), body.expected_parent_version};
  auto made = DZ_TRY(service->CreateSideContextSession(
      ctx, MetaOf(*deps_, session_id, body.idempotency_key), cmd));
  return SideReceiptJSON(made.value);
}

Result<std::string> Contexts::AdoptSide(const sync::Context& ctx, std::string_view session_id,
                                        const host::AdoptSideContextBody& body) {
  if (!Matches(Patterns().identifier, body.side_session_id) || !ValidKey(body.idempotency_key) ||
      body.expected_parent_version < 1 || body.expected_side_version < 1)
    return errors::Fail(kErrInvalidRequest);
  core::SessionContextService* service = ContextService(*deps_);
  if (service == nullptr) return errors::Fail(kErrUnsupported);
  // Nothing that works on the Side session runs between the pending-work check and the link.
  std::shared_ptr<std::shared_mutex> lock = deps_->host->ResetLock(body.side_session_id);
  // Taken exclusively on the Side session, not the parent, and held until the return, so it also
  // covers the Core's adoption call.
  std::unique_lock<std::shared_mutex> held(*lock);
  auto* pending = dynamic_cast<SessionPendingWorkStore*>(deps_->store);
  if (pending == nullptr) return errors::Fail(kErrUnsupported);
  const core::SessionContextProjection side =
      DZ_TRY(service->GetSessionContext(ctx, MetaOf(*deps_, body.side_session_id)));
  // The Side session is already linked to this very parent, so this is a repeat. It skips the
  // pending-work check and goes to the Core under its key; new work on the Side session must not
  // turn that repeat into a conflict.
  const bool repeated =
      side.scope == core::kContextScopeParentReadOnly && side.parent_session_id == session_id;
  if (!repeated && DZ_TRY(pending->HasPendingSessionWork(ctx, body.side_session_id)))
    return errors::Fail(kErrConflict);
  core::AdoptSideContextSessionCommand cmd{std::string(session_id), body.side_session_id,
                                           body.expected_parent_version,
                                           body.expected_side_version};
  auto adopted = DZ_TRY(
      service->AdoptSideContextSession(ctx, MetaOf(*deps_, session_id, body.idempotency_key), cmd));
  return SideReceiptJSON(adopted.value);
}

Result<core::SessionContextCapturePolicy> Contexts::SetCapturePolicy(
    const sync::Context& ctx, std::string_view session_id, const host::CapturePolicyBody& body) {
  if ((body.capture_policy != "enabled" && body.capture_policy != "disabled") ||
      body.expected_policy_revision < 0 || !ValidKey(body.idempotency_key))
    return errors::Fail(kErrInvalidRequest);
  core::SessionContextService* service = ContextService(*deps_);
  if (service == nullptr) return errors::Fail(kErrUnsupported);
  core::SetSessionContextCapturePolicyCommand cmd{body.capture_policy == "enabled",
                                                  body.expected_policy_revision};
  auto set = DZ_TRY(service->SetSessionContextCapturePolicy(
      ctx, MetaOf(*deps_, session_id, body.idempotency_key), cmd));
  return set.value;
}

// True only for a session still in its first generation and first segment, with no transition, no
// forced interruption and no journal history. A failed read or a missing journal gives false, so
// doubt never allows the import.
bool ImportedReferenceHistoryAllowed(const Deps& deps, const sync::Context& ctx,
                                     const Session& session) {
  if (session.generation != 1 || session.history.size() != 1 || session.transition) return false;
  const Segment& only = session.history.front();
  if (only.ordinal != 1 || only.generation != 1) return false;
  if (auto* forced = dynamic_cast<ForceResetStore*>(deps.store)) {
    // The empty key asks about the session as a whole, not about one turn.
    auto found = forced->ForcedInterruption(ctx, session.id, "");
    if (!found || found->has_value()) return false;
  }
  if (deps.journal == nullptr) return false;
  auto held = deps.journal->HasSessionHistory(ctx, SegmentIdentity(deps, session.id, only));
  return held && !*held;
}

Result<host::ReferenceContextReply> Contexts::ReadReferenceContext(const sync::Context& ctx,
                                                                   std::string_view session_id,
                                                                   size_t limit) {
  DZ_TRY(deps_->host->CoreSession(ctx, session_id));
  auto* reader = dynamic_cast<core::SessionReferenceContextReader*>(deps_->core);
  if (reader == nullptr) return errors::Fail(kErrUnsupported);
  // Held until the return, so the Core's context and the runtime session are read under the same
  // hold.
  const ResetHold held = ReadResetLock(*deps_, session_id);
  host::ReferenceContextReply reply;
  reply.session_id = std::string(session_id);
  reply.context = DZ_TRY(reader->GetOwnSessionContext(ctx, MetaOf(*deps_, session_id)));
  core::SessionContextProjection& p = reply.context;
  // Only a session that owns its context is served here; a Side session, which reads its parent's,
  // is refused.
  if (p.scope != core::kContextScopeOwnSession || !p.parent_session_id.empty())
    return errors::Fail(kErrInvalidRequest);
  if (p.status == core::kContextStatusCaptureSuppressed) p.observations.clear();
  // Revision 0 means the policy was never set, which still lets the host fill the gap. {disabled,
  // 0} goes on, while {disabled, 2} was turned off by a command and stays empty.
  if (p.status != core::kContextStatusUnavailable &&
      (p.capture_policy.enabled || p.capture_policy.revision == 0) && p.observations.empty()) {
    if (auto runtime = deps_->store->Get(ctx, session_id)) {
      if (p.capture_policy.revision == 0 && p.context_revision == 0)
        reply.imported_history_allowed = ImportedReferenceHistoryAllowed(*deps_, ctx, *runtime);
      // Imported history and the recent turn exclude each other: the journal is searched for a
      // turn only when the import is not allowed.
      if (!reply.imported_history_allowed) {
        auto recent = LatestSessionContextObservation(*deps_, ctx, *runtime);
        // A failed read is dropped here and the Core's context goes out without the extra turn,
        // whereas Projection passes the same error on.
        if (recent && *recent) {
          // The flag has to be read before the next line moves the observation out.
          p.truncated = p.truncated || (*recent)->truncated;
          p.observations = {std::move(**recent)};
          p.status = "recent_public_turn";
          p.source = "session_host_context";
        }
      }
    }
  }
  // Measures, drops one part and measures again, as setting the flag changes the size too. Shared
  // memories go first, from the back, then the checkpoint, then the root. With two memories, a
  // checkpoint and a root, at most four parts go; if the fifth measurement is still too large, the
  // request fails. Observations are never dropped.
  for (;;) {
    auto json = domain::TaggedJSON(p);
    if (!json) return errors::Fail(kErrInvalidRequest);
    if (json->size() <= limit) return reply;
    p.truncated = true;
    if (!p.shared_memories.empty()) {
      p.shared_memories.pop_back();
    } else if (p.checkpoint) {
      p.checkpoint.reset();
    } else if (p.root) {
      p.root.reset();
    } else {
      return errors::Fail(kErrInvalidRequest);
    }
  }
}

Result<host::ReferenceContextReply> Contexts::ReferenceContext(const sync::Context& ctx,
                                                               std::string_view session_id) {
  return ReadReferenceContext(ctx, session_id, kContextJSONBytes);
}

Result<std::string> Contexts::FramedReferenceContext(const sync::Context& ctx,
                                                     std::string_view session_id) {
  // The limit is measured on the context's JSON alone, and that is exactly what is returned; the
  // reply's other fields are left out.
  const host::ReferenceContextReply reply =
      DZ_TRY(ReadReferenceContext(ctx, session_id, kReferenceContextBytes));
  return domain::TaggedJSON(reply.context);
}

}  // namespace darovidiz::sessionhost::sessioncontext
