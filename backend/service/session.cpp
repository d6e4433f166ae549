// A session's row, its owner and capability, and the session a continuity command runs in.
#include "service/session.h"

#include <array>
#include <memory>
#include <utility>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "platform/sync/memo.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session_rows.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

errors::Result<SessionRow> LoadSession(const core::CallContext&, store::Tx& tx,
                                       std::string_view workspace_id, std::string_view session_id) {
  std::optional<SessionRow> row = DZ_TRY(FindSessionRow(tx, workspace_id, session_id));
  // The lookup gives an empty optional when there is no row. Turning that into store::kErrNotFound
  // lets callers tell absence from a failed read with errors::Is, as OwnedSession and
  // EnsureSession do.
  if (!row) return errors::Fail(store::kErrNotFound);
  return std::move(*row);
}

errors::Result<SessionRow> OwnedSession(const core::CallContext& ctx, store::Tx& tx,
                                        std::string_view session_id,
                                        const core::CommandMeta& meta) {
  errors::Result<SessionRow> row = LoadSession(ctx, tx, meta.workspace.workspace_id, session_id);
  if (!row) {
    if (errors::Is(row.error(), store::kErrNotFound)) {
      return errors::Fail(core::AsError(NotFound("session", session_id)));
    }
    return row;
  }
  // A row without an actor is refused like another actor's row, with the same fault and id as a
  // missing one, so the answer does not tell a caller that the id exists.
  if (!row->actor_id || *row->actor_id != meta.actor.actor_id) {
    return errors::Fail(core::AsError(NotFound("session", session_id)));
  }
  return row;
}

errors::Result<SessionRow> OwnedContinuitySession(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view session_id,
                                                  const core::CommandMeta& meta) {
  SessionRow row = DZ_TRY(OwnedSession(ctx, tx, session_id, meta));
  // The capability stays on the returned row, so a caller that hands this row to EnsureSession as
  // known spares it a second admission lookup.
  row.capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
  if (row.capability != core::kSessionCapabilityContinuity) {
    return errors::Fail(
        DeniedError("RSI child task sessions cannot use generic continuity operations"));
  }
  return row;
}

errors::Result<core::SessionCapability> SessionCapabilityOf(const core::CallContext&, store::Tx& tx,
                                                            const SessionRow& row) {
  const std::optional<ChildAdmissionRow> admission =
      DZ_TRY(FindChildAdmission(tx, row.workspace, row.id));
  // The admission decides, not the row alone. No admission and no parent gives continuity; no
  // admission but parent "s1" is an integrity fault. An admission for parent "s1" and root "g1"
  // needs a row holding exactly both: a row with root "g2", or with either value unset, is an
  // integrity fault rather than a continuity session.
  if (!admission) {
    if (!row.parent_session_id) return core::SessionCapability(core::kSessionCapabilityContinuity);
    return errors::Fail(IntegrityError("RSI child session has no matching durable admission"));
  }
  const std::string& parent = admission->parent_session_id;
  const std::string& root = admission->root_goal_id;
  if (row.parent_session_id && *row.parent_session_id == parent && row.root_goal_id &&
      *row.root_goal_id == root) {
    return core::SessionCapability(core::kSessionCapabilityRSIChildTask);
  }
  return errors::Fail(
      IntegrityError("RSI child session does not retain its admitted parent lineage"));
}

namespace {

// Stored session contexts decoded so far, by their exact text: the decoding reads the text
// alone (the checks against the row are made on every call). Refusals are never kept.
platform::sync::BoundedMemo<std::shared_ptr<const domain::SessionContext>>& DecodedContexts() {
  // One memo serves the whole process. It is built with 1024 and 4u << 20, which is 4,194,304, and
  // DecodeStoredContext reports the length of the text as an entry's size, so the decoded object's
  // own memory is not counted.
  static platform::sync::BoundedMemo<std::shared_ptr<const domain::SessionContext>> memo(1024,
                                                                                         4u << 20);
  return memo;
}

errors::Result<domain::SessionContext> DecodeStoredContext(std::string_view text) {
  // A hit is copied out of the shared object, because SessionContextOf moves from its result and
  // the kept context must stay whole for the next caller.
  if (auto kept = DecodedContexts().Find(text)) return **kept;
  errors::Result<Value> value = canonical::Decode(text);
  if (!value) return errors::Fail(IntegrityError("persisted session context is invalid"));
  errors::Result<domain::SessionContext> context = domain::DecodeSessionContext("session", *value);
  if (!context) return errors::Fail(IntegrityError("persisted session context is invalid"));
  DecodedContexts().Remember(text, std::make_shared<const domain::SessionContext>(*context),
                             text.size());
  return context;
}

}  // namespace

errors::Result<domain::SessionContext> SessionContextOf(const SessionRow& row) {
  errors::Result<domain::SessionContext> context = DecodeStoredContext(row.context);
  if (!context) return std::unexpected(context.error());
  // Both parents absent match, and so do two equal ones. The equality of has_value comes first, so
  // that once the row has a parent the context is known to have one too and can be dereferenced.
  const bool same_parent =
      row.parent_session_id.has_value() == context->parent_session_id.has_value() &&
      (!row.parent_session_id || *row.parent_session_id == *context->parent_session_id);
  // The test for a missing actor stands before the dereference of actor_id; swapping them would
  // read an empty optional.
  if (context->session_id != row.id || context->workspace_id != row.workspace || !row.actor_id ||
      *row.actor_id != context->actor.actor_id || !same_parent ||
      context->started_at != row.started_at) {
    return errors::Fail(
        IntegrityError("persisted session context does not match its authority record"));
  }
  return std::move(*context);
}

std::optional<int64_t> CanonicalInt(const Value& value) {
  if (value.IsAbsent() || !value.IsInt()) return std::nullopt;
  // An integer outside the 64-bit range, such as 9223372036854775808, gives nothing instead of a
  // wrapped number.
  auto [n, fits] = value.AsInt().Int64();
  if (!fits) return std::nullopt;
  return n;
}

errors::Result<Instant> CanonicalTime(const Value& value) {
  if (value.IsAbsent() || !value.IsString()) {
    return errors::Fail(IntegrityError("stored timestamp is invalid"));
  }
  return ParseTime(value.AsString());
}

errors::Status InsertSession(const core::CallContext&, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id,
                             const std::optional<std::string>& parent_session_id,
                             const core::CommandMeta& meta, Instant now) {
  // Asked before the insert, so that a taken id comes back as a validation fault with a clear
  // text.
  if (DZ_TRY(SessionIDTaken(tx, meta.session_id))) {
    return errors::Fail(ValidationError("session_id is already in use"));
  }
  // The JSON is built from the same id, workspace, actor, parent and start time that go into the
  // columns. SessionContextOf compares the two on later reads, so changing one side alone makes
  // those reads fail with an integrity fault.
  domain::SessionContext context;
  context.session_id = meta.session_id;
  context.workspace_id = meta.workspace.workspace_id;
  context.actor = meta.actor;
  context.started_at = now;
  context.parent_session_id = parent_session_id;
  const Value value = DZ_TRY(domain::Canonical(context));
  const std::string json = DZ_TRY(canonical::Encode(value));
  return InsertSessionRow(tx, meta.session_id, meta.workspace.workspace_id, root_goal_id,
                          parent_session_id, meta.actor.actor_id, json, now);
}

errors::Status EnsureSession(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id, Instant now,
                             const core::CommandMeta& meta) {
  return EnsureSession(ctx, &service, tx, root_goal_id, now, meta);
}

errors::Status EnsureSession(const core::CallContext& ctx, const Service* service, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id, Instant now,
                             const core::CommandMeta& meta, const SessionRow* known) {
  // A known row is copied, so the caller's row stays as it was, and with one given the creation
  // branch below cannot be reached.
  errors::Result<SessionRow> loaded =
      known != nullptr ? errors::Result<SessionRow>(*known)
                       : LoadSession(ctx, tx, meta.workspace.workspace_id, meta.session_id);
  if (!loaded) {
    // Absence alone leads to creation; another read error is passed on, since it does not show
    // that the id is free.
    if (!errors::Is(loaded.error(), store::kErrNotFound)) return errors::Fail(loaded.error());
    if (service == nullptr) {
      return errors::Fail(IntegrityError("service identity generator is unavailable"));
    }
    DZ_TRY(InsertSession(ctx, tx, root_goal_id, std::nullopt, meta, now));
    // Without a root the function ends before any policy revision is made. A later call that finds
    // the row goes on to EnsureInitialPolicy.
    if (!root_goal_id) return {};
    // The row is read back as stored because EnsureInitialPolicy works from a SessionRow. No later
    // binding step is needed here: the insert already wrote the root.
    const SessionRow row =
        DZ_TRY(LoadSession(ctx, tx, meta.workspace.workspace_id, meta.session_id));
    return EnsureInitialPolicy(ctx, service, tx, now, row);
  }
  SessionRow row = std::move(*loaded);
  // Neither LoadSession nor a known row has been checked for its owner here. Unlike OwnedSession,
  // this refusal is a denial, not "not_found".
  if (!row.actor_id || *row.actor_id != meta.actor.actor_id) {
    return errors::Fail(DeniedError("session does not belong to this workspace and actor"));
  }
  if (row.capability.empty()) row.capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
  if (row.capability != core::kSessionCapabilityContinuity) {
    return errors::Fail(DeniedError("RSI child task sessions cannot mutate durable continuity"));
  }
  constexpr std::string_view kOtherRoot =
      "session is already bound to a different root goal; create a new session";
  bool bound_now = false;
  // With no root given nothing is bound, and a root equal to the stored one passes through
  // unchanged.
  if (root_goal_id && row.root_goal_id && *row.root_goal_id != *root_goal_id) {
    return errors::Fail(ValidationError(std::string(kOtherRoot)));
  }
  if (root_goal_id && !row.root_goal_id) {
    const int64_t changed =
        DZ_TRY(BindSessionRootRow(tx, row.workspace, row.id, *root_goal_id, now));
    // Any count but one means the update did not bind this row. The row is read again to pick the
    // fault: another root now stored is the ordinary refusal, and everything else, even the same
    // root, is an integrity fault.
    if (changed != 1) {
      const SessionRow again = DZ_TRY(LoadSession(ctx, tx, row.workspace, row.id));
      if (again.root_goal_id && *again.root_goal_id != *root_goal_id) {
        return errors::Fail(ValidationError(std::string(kOtherRoot)));
      }
      return errors::Fail(IntegrityError("session root binding compare-and-swap failed"));
    }
    // The local copy must follow the update, because both policy steps below work from this row.
    row.root_goal_id = *root_goal_id;
    bound_now = true;
  }
  // Runs before the re-issue, which needs the current revision to exist.
  DZ_TRY(EnsureInitialPolicy(ctx, service, tx, now, row));
  if (bound_now) {
    if (service == nullptr) {
      return errors::Fail(IntegrityError("service identity generator is unavailable"));
    }
    return BindUnboundPolicyToFirstRoot(ctx, *service, tx, *root_goal_id, row, now);
  }
  return {};
}

}  // namespace darovidiz::service
