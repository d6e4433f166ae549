// The Core operations on sessions and the root-bound checks they share.
#include "service/session.h"

#include <array>
#include <utility>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/read_trace.h"
#include "service/runner.h"
#include "service/session_context.h"
#include "service/session_rows.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"
#include "service/working_context.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

// Root-bound checks and session reads.

namespace {

// The stream version fault of a stale expected stream version.
core::Fault StreamVersionFault(int64_t expected, int64_t stream_version, int64_t goal_version) {
  // The fault carries both actual versions and the expected one. With 4 expected, the stream at 6
  // and the goal at 3, the client gets stream_version 6, goal_version 3 and
  // expected_stream_version 4.
  core::Fault f("version_conflict", 409, "The stream or aggregate version has changed.");
  f.current_versions["stream_version"] = stream_version;
  f.current_versions["goal_version"] = goal_version;
  f.metadata.Set("expected_stream_version", Value(expected));
  return f;
}

// The bound root goal of a session, which must be a root goal of its own tree.
errors::Result<const LoadedGoal*> LoadBoundRoot(SessionScopeLoads& loads,
                                                std::string_view workspace, std::string_view root) {
  // The pointer returned at the end points into the result held by loads, so it must not be used
  // after loads is gone.
  const errors::Result<LoadedGoal>& loaded = loads.Goal(workspace, root);
  if (!loaded) return std::unexpected(loaded.error());
  // A root names itself as its root and has no parent. A session pointing at goal "g2" whose root
  // is "g1" is refused here, even though "g2" loads without error.
  if (loaded->root_goal_id != root || loaded->goal.parent_goal_id) {
    return errors::Fail(IntegrityError("session binding references an invalid root goal"));
  }
  return &*loaded;
}

// BuildSessionReceipt from what loads has read.
errors::Result<core::SessionReceipt> SessionReceiptOf(SessionScopeLoads& loads,
                                                      std::string_view session_id,
                                                      const core::CommandMeta& meta) {
  const core::CallContext& ctx = loads.ctx();
  // The row is held by reference and belongs to loads, so an error is copied out and the shared
  // result stays usable for the other parts of a session-scope read.
  const errors::Result<SessionRow>& owned = loads.Owned(session_id);
  if (!owned) return std::unexpected(owned.error());
  const SessionRow& row = *owned;
  core::SessionReceipt r;
  r.session.session = DZ_TRY(loads.Context(row));
  r.session.rsi_policy_revision = row.policy_revision;
  // The policy is loaded and verified through the transaction of loads, so with a tracing
  // transaction its statements are recorded like the rest.
  r.rsi_policy = DZ_TRY(LoadRSIPolicy(ctx, loads.tx(), row));
  if (row.root_goal_id)
    r.root = DZ_TRY(LoadBoundRoot(loads, row.workspace, *row.root_goal_id))->goal;
  // The row holds just the ids of workspace and actor, so the full values come from the meta.
  r.workspace = meta.workspace;
  r.actor = meta.actor;
  r.status = row.status;
  r.version = row.version;
  r.root_goal_id = row.root_goal_id;
  r.started_at = row.started_at;
  r.updated_at = row.updated_at;
  return r;
}

}  // namespace

errors::Result<int64_t> ValidateSessionStream(const core::CallContext& ctx, store::Tx& tx,
                                              std::optional<int64_t> expected_stream_version,
                                              const core::CommandMeta& meta,
                                              const SessionRow& row) {
  // An unbound session has no stream to compare. A declared version is refused instead of ignored,
  // since the caller then believes in a binding that the row does not have; with none declared the
  // checked version is 0.
  if (!row.root_goal_id) {
    if (expected_stream_version) {
      return errors::Fail(
          PreconditionError("an unbound session cannot declare expected_stream_version"));
    }
    return int64_t{0};
  }
  // The opposite rule for a bound session: leaving the version out is an error and does not mean
  // "whatever is current".
  if (!expected_stream_version) {
    return errors::Fail(PreconditionError("a root-bound session requires expected_stream_version"));
  }
  const LoadedGoal root = DZ_TRY(LoadGoal(ctx, tx, row.workspace, *row.root_goal_id));
  // Authorization comes before the comparison, because the version fault tells the caller the
  // current stream and goal versions.
  DZ_TRY(Authorize(ctx, tx, *row.root_goal_id, meta));
  // The versions must be equal; a higher one is refused like a lower one. With the stream at 8,
  // expecting 7 or 9 both give the 409 fault.
  if (root.goal.stream_version != *expected_stream_version) {
    return errors::Fail(core::AsError(StreamVersionFault(
        *expected_stream_version, root.goal.stream_version, root.goal.goal_version)));
  }
  return root.goal.stream_version;
}

errors::Result<core::SessionReceipt> BuildSessionReceipt(const core::CallContext& ctx,
                                                         store::Tx& tx, std::string_view session_id,
                                                         const core::CommandMeta& meta) {
  // These loads live for this one call, so a receipt built after a write reads the session afresh
  // and does not reuse rows loaded before it.
  SessionScopeLoads loads(ctx, tx, meta);
  return SessionReceiptOf(loads, session_id, meta);
}

// The Core operations on sessions.

namespace {

using ReceiptValue = CommandValue<core::SessionReceipt>;

// The answer of a session command: the receipt of the session as it stands.
errors::Result<ReceiptValue> ReceiptAnswer(const core::CallContext& ctx, store::Tx& tx,
                                           std::string_view session_id,
                                           const core::CommandMeta& meta, int64_t status,
                                           int64_t stream) {
  // Called after the command's writes and in the same transaction, so the receipt shows the new
  // versions. An error while building or encoding it fails the whole command.
  core::SessionReceipt receipt = DZ_TRY(BuildSessionReceipt(ctx, tx, session_id, meta));
  std::string json = DZ_TRY(EncodeSessionReceipt(receipt));
  // The JSON was encoded above, before the receipt is moved into the answer; it is the form that
  // the replay functions decode again.
  return ReceiptValue{std::move(receipt), std::move(json), status, stream};
}

errors::Result<Value> CreateSessionRequest(const core::CommandMeta& meta) {
  // The actor is the whole request. The session id is left out because CreateSession draws a new
  // one on each call, and including it would give a repeat of the same command a different hash.
  const Value actor = DZ_TRY(domain::Canonical(meta.actor));
  Object request;
  request.Set("actor", actor);
  return Value(std::move(request));
}

constexpr std::string_view kCreateSessionModel = "SessionReceipt";

}  // namespace

errors::Result<core::Outcome<core::SessionReceipt>> Service::CreateSession(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CreateSessionCommand&) {
  // The session id is not asked for, since it is generated below. The checks stand before NewID
  // and before any transaction.
  if (meta.workspace.workspace_id.empty() || meta.actor.actor_id.empty() ||
      meta.idempotency_key.empty()) {
    return errors::Fail(ValidationError("workspace, actor, and idempotency_key are required"));
  }
  const Value request = DZ_TRY(CreateSessionRequest(meta));
  // The meta is const, so the new id goes into a copy. Execute works with the copy; replay must
  // not, because on a repeat the id just drawn belongs to no stored session.
  core::CommandMeta scoped = meta;
  scoped.session_id = DZ_TRY(NewID());
  CommandExecute<core::SessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<ReceiptValue> {
    const Instant now = DZ_TRY(Now());
    // Neither a root nor a parent is given, which makes this a continuity session by the rule in
    // SessionCapabilityOf.
    DZ_TRY(InsertSession(c, tx, std::nullopt, std::nullopt, scoped, now));
    const SessionRow row =
        DZ_TRY(LoadSession(c, tx, scoped.workspace.workspace_id, scoped.session_id));
    // InsertSession leaves the row pointing at a policy revision that does not exist yet. It must
    // be made before the receipt is built, because the receipt loads and verifies that revision.
    DZ_TRY(EnsureInitialPolicy(c, this, tx, now, row));
    return ReceiptAnswer(c, tx, scoped.session_id, scoped, core::kStatusCreated, 0);
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<ReceiptValue> {
    // The session id comes from the stored receipt. Ownership is checked against the present row,
    // but the answer is the stored one, so it shows the session as it was created, even if its
    // version has moved on since.
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(record.response));
    DZ_TRY(OwnedSession(c, tx, receipt.session.session.session_id, meta));
    return ReceiptValue{std::move(receipt), record.response, core::kStatusCreated, 0};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::kOpCreateSession, request, replay,
                                          execute, scoped);
}

errors::Result<std::optional<core::SessionReceipt>> Service::FindCreatedSession(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(ValidateMeta(meta, true));
  // Must be built by the same function and hashed with the same operation as in CreateSession;
  // otherwise a matching record would be reported as a conflict.
  const Value request = DZ_TRY(CreateSessionRequest(meta));
  const std::string hash = DZ_TRY(RequestHash(core::kOpCreateSession, request));
  std::optional<core::SessionReceipt> found;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const std::optional<store::IdempotencyRecord> stored =
        DZ_TRY(FindStoredReceipt(tx, meta.workspace.workspace_id, meta.idempotency_key));
    // No record for the key is a success with an empty optional: nothing was created under it,
    // which is not an error.
    if (!stored) return {};
    // The stored operation is compared with the model name "SessionReceipt", not with
    // core::kOpCreateSession, which enters through the hash. A key used by a different actor in
    // the same workspace ends here, because the actor is part of the hashed request.
    if (stored->operation != kCreateSessionModel || stored->request_hash != hash) {
      return errors::Fail(
          core::AsError(Fault("idempotency_conflict",
                              "The idempotency key was already used for a different command.")));
    }
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(stored->response));
    // The hash has already matched, so a receipt naming another workspace or actor means the
    // stored data disagrees with itself. That is an integrity fault, not a refusal of the caller.
    if (receipt.workspace.workspace_id != meta.workspace.workspace_id ||
        receipt.actor.actor_id != meta.actor.actor_id) {
      return errors::Fail(IntegrityError("stored session receipt has an invalid identity"));
    }
    // The record alone is not enough: the session row must still exist and belong to the actor.
    DZ_TRY(OwnedSession(ctx, tx, receipt.session.session.session_id, meta));
    found = std::move(receipt);
    return {};
  }));
  return found;
}

errors::Result<core::Outcome<core::SessionReceipt>> Service::BindBasePolicyRoot(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  constexpr std::string_view kNotOpen =
      "Base policy root binding requires an open canonical session.";
  Object request;
  request.Set("session_id", Value(meta.session_id));
  CommandExecute<core::SessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<ReceiptValue> {
    const Instant now = DZ_TRY(Now());
    // Child task sessions are refused here, before any policy is read.
    const SessionRow row = DZ_TRY(OwnedContinuitySession(c, tx, meta.session_id, meta));
    if (!row.root_goal_id) {
      return errors::Fail(
          PreconditionError("Base policy root binding requires a bound canonical root."));
    }
    if (row.status != core::kSessionStatusOpen)
      return errors::Fail(PreconditionError(std::string(kNotOpen)));
    // The current revision is verified whole before it is used, so a damaged revision stops the
    // command instead of being issued again for the root.
    const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(c, tx, row));
    if (policy.mode != "base") {
      return errors::Fail(PreconditionError("Only a Base bootstrap policy may use this repair."));
    }
    // There are three cases. With the session bound to "g1", a policy without a root is issued
    // again for "g1", a policy already on "g1" is left alone and the command still succeeds, and a
    // policy on "g2" is refused.
    const std::optional<std::string> bound =
        DZ_TRY(PolicyRoot(tx, row.workspace, row.id, row.policy_revision));
    if (bound && *bound != *row.root_goal_id) {
      return errors::Fail(PreconditionError("Base policy is bound to a different root."));
    }
    // The row passed is the one read above. From session version 3 and policy revision 1, the
    // re-issue leads to version 4 and revision 2, which the answer shows because it reads the row
    // again.
    if (!bound) DZ_TRY(BindUnboundPolicyToFirstRoot(c, *this, tx, *row.root_goal_id, row, now));
    return ReceiptAnswer(c, tx, meta.session_id, meta, core::kStatusOK, 0);
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<ReceiptValue> {
    // The state is checked again before the stored answer is given: a repeat sent after the
    // session has left the open status is refused, although the first call succeeded.
    const SessionRow row = DZ_TRY(OwnedContinuitySession(c, tx, meta.session_id, meta));
    if (row.status != core::kSessionStatusOpen)
      return errors::Fail(PreconditionError(std::string(kNotOpen)));
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(record.response));
    return ReceiptValue{std::move(receipt), record.response, core::kStatusOK, 0};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::kOpBindBasePolicyRoot,
                                          Value(std::move(request)), replay, execute, meta);
}

errors::Result<core::Outcome<core::SessionReceipt>> Service::BindSessionRoot(
    const core::CallContext&, const core::CommandMeta&, const core::BindSessionRootCommand&) {
  // Refused before any transaction starts. The binding itself is done by EnsureSession when it is
  // given a root.
  return errors::Fail(ValidationError(
      "bind_session_root is not offered; a session is bound to its root goal by the first "
      "command that names both"));
}

errors::Result<core::SessionReceipt> Service::GetSession(const core::CallContext& ctx,
                                                         const core::CommandMeta& meta,
                                                         std::string_view session_id) {
  // This asks for less than RequireSessionMeta because the session is named by the argument, and
  // the meta may leave its own session id empty.
  if (meta.workspace.workspace_id.empty() || meta.actor.actor_id.empty()) {
    return errors::Fail(ValidationError("workspace and actor are required"));
  }
  // A meta that does carry a session id is limited to that session. Meta "s1" asking for "s2" is
  // denied before the database is read, whether or not "s2" exists.
  if (!meta.session_id.empty() && meta.session_id != session_id) {
    return errors::Fail(DeniedError("a scoped session read cannot select another session"));
  }
  core::SessionReceipt receipt;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    receipt = DZ_TRY(BuildSessionReceipt(ctx, tx, session_id, meta));
    return {};
  }));
  return receipt;
}

namespace {

// GetSessionBinding's read from what loads has read in the caller's transaction.
errors::Result<core::SessionBindingReceipt> ReadSessionBinding(SessionScopeLoads& loads,
                                                               const core::CommandMeta& meta) {
  core::SessionBindingReceipt binding;
  // Reading through Continuity keeps child task sessions out, unlike the receipt and the
  // authority, which start from Owned.
  const SessionRow row = DZ_TRY(loads.Continuity(meta.session_id));
  // An unbound session exists but has no binding, so the fault names the resource "session
  // binding" and not "session".
  if (!row.root_goal_id) {
    return errors::Fail(core::AsError(NotFound("session binding", meta.session_id)));
  }
  const LoadedGoal* root =
      DZ_TRY(LoadBoundRoot(loads, meta.workspace.workspace_id, *row.root_goal_id));
  binding.root = root->goal;
  // The check comes after the root is filled in, but a refusal returns the error in place of the
  // binding, so the partly filled value does not leave the function.
  DZ_TRY(loads.Authorized(*root, meta.session_id));
  binding.session = DZ_TRY(loads.Context(row));
  binding.workspace = meta.workspace;
  binding.actor = meta.actor;
  binding.started_at = row.started_at;
  return binding;
}

}  // namespace

errors::Result<core::SessionBindingReceipt> Service::GetSessionBinding(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::SessionBindingReceipt binding;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    // The loads are tied to this transaction and are made inside the closure, so another run of it
    // starts with nothing loaded.
    SessionScopeLoads loads(ctx, tx, meta);
    binding = DZ_TRY(ReadSessionBinding(loads, meta));
    return {};
  }));
  return binding;
}

namespace {

core::SessionAuthorityPolicy AuthorityOf(const SessionRow& row, const core::CommandMeta& meta,
                                         core::SessionCapability capability) {
  // The capability is a parameter because a row that was merely loaded has it empty; callers work
  // it out first and hand it in.
  core::SessionAuthorityPolicy a;
  a.workspace_id = row.workspace;
  a.actor_id = meta.actor.actor_id;
  a.session_id = row.id;
  a.root_goal_id = row.root_goal_id;
  a.capability = std::move(capability);
  return a;
}

// GetSessionAuthority's read from what loads has read in the caller's transaction.
errors::Result<core::SessionAuthorityPolicy> ReadSessionAuthority(SessionScopeLoads& loads,
                                                                  const core::CommandMeta& meta) {
  const errors::Result<SessionRow>& owned = loads.Owned(meta.session_id);
  if (!owned) return std::unexpected(owned.error());
  // Any capability is accepted and reported, so a child task session gets its authority here while
  // ReadSessionBinding refuses it.
  return AuthorityOf(*owned, meta, DZ_TRY(loads.Capability(*owned)));
}

}  // namespace

errors::Result<core::SessionAuthorityPolicy> Service::GetSessionAuthority(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::SessionAuthorityPolicy authority;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    SessionScopeLoads loads(ctx, tx, meta);
    authority = DZ_TRY(ReadSessionAuthority(loads, meta));
    return {};
  }));
  return authority;
}

namespace {

// The session-scope read in tx: each part refuses the meta as its own read does, so nothing is
// refused before the read; the parts share what they load (the row, its capability and context,
// the root and its checks), each in its own order of checks. time_dependent tells whether the
// answer depends on the time of the read beyond the time it carries.
core::SessionScopeSnapshot ReadSessionScope(const core::CallContext& ctx, const Service& service,
                                            store::Tx& tx, const core::CommandMeta& meta,
                                            bool& time_dependent) {
  core::SessionScopeSnapshot snapshot;
  SessionScopeLoads loads(ctx, tx, meta);
  // A failure is stored in its own part and not returned, so one refused part does not hide the
  // others. An unbound session, for example, yields a receipt and an authority next to a
  // "not_found" binding.
  if (meta.workspace.workspace_id.empty() || meta.actor.actor_id.empty()) {
    snapshot.session = errors::Fail(ValidationError("workspace and actor are required"));
  } else {
    snapshot.session = SessionReceiptOf(loads, meta.session_id, meta);
  }
  // The authority and the binding require the stricter session meta, the receipt just a workspace
  // and an actor. The two tests stay apart so that each part gives the same error as its own read.
  if (const errors::Status& valid = loads.SessionMeta(); !valid) {
    snapshot.authority = errors::Fail(valid.error());
    snapshot.binding = errors::Fail(valid.error());
  } else {
    snapshot.authority = ReadSessionAuthority(loads, meta);
    snapshot.binding = ReadSessionBinding(loads, meta);
  }
  snapshot.context = ReadSessionContextIn(ctx, service, loads, true, meta);
  // Taken after all four parts have run, since any of them may have loaded something that depends
  // on the time.
  time_dependent = loads.time_dependent();
  return snapshot;
}

// The NUL between the parts keeps neighbours apart: session "ab" with workspace "c" and session
// "a" with workspace "bc" give different keys. The idempotency key is not part of it, so metas
// that differ just there share one slot, and Find compares the members to tell them apart.
std::string ScopeKey(const core::CommandMeta& meta) {
  std::string key = meta.session_id;
  key.push_back('\0');
  key.append(meta.workspace.workspace_id);
  key.push_back('\0');
  key.append(meta.actor.actor_id);
  return key;
}

}  // namespace

// A session-scope answer with the meta it was read for and the statements and rows it was built
// from. Only answers whose four parts are values are kept.
struct SessionScopeMemo::Remembered {
  core::CommandMeta meta;
  ReadTrace trace;
  core::SessionScopeSnapshot snapshot;
};

SessionScopeMemo::SessionScopeMemo(size_t entries) : memo_(entries, kSessionScopeMemoBytes) {}

// The entry is handed out as a shared pointer, so it stays alive for a running read even when Keep
// replaces it in the meantime.
std::shared_ptr<const SessionScopeMemo::Remembered> SessionScopeMemo::Find(
    const core::CommandMeta& meta) const {
  std::optional<std::shared_ptr<const Remembered>> found = memo_.Find(ScopeKey(meta));
  if (!found) return nullptr;
  const Remembered& r = **found;
  // Every member of the meta, the key's and those the key leaves out alike.
  if (r.meta.workspace != meta.workspace || r.meta.actor != meta.actor ||
      r.meta.session_id != meta.session_id || r.meta.idempotency_key != meta.idempotency_key)
    return nullptr;
  return *found;
}

void SessionScopeMemo::Keep(std::shared_ptr<const Remembered> r) {
  // An estimate, not a measurement: twice the trace plus a flat 4096. A trace of 10,000 bytes
  // counts as 24,096, and an empty one still counts as 4096.
  const size_t bytes = 2 * r->trace.bytes() + 4096;
  // The key is built before r is moved away, because ScopeKey reads the meta inside it.
  const std::string key = ScopeKey(r->meta);
  memo_.Replace(key, std::move(r), bytes);
}

errors::Result<core::SessionScopeSnapshot> Service::GetSessionScope(const core::CallContext& ctx,
                                                                    const core::CommandMeta& meta) {
  // The answer kept for this meta is given again when every statement it was built from gives
  // the same rows in this read's snapshot: the read would run those very statements and build
  // that answer, save the time it carries, which is this read's own.
  const std::shared_ptr<const SessionScopeMemo::Remembered> remembered =
      scope_memo_ ? scope_memo_->Find(meta) : nullptr;
  core::SessionScopeSnapshot snapshot;
  std::shared_ptr<SessionScopeMemo::Remembered> fresh;
  // Both flags are captured by reference and steer the closure: compare permits the use of the
  // kept answer, and failed reports that a statement broke during the comparison.
  bool compare = remembered != nullptr;
  bool failed = false;
  const auto read = [&](store::Tx& tx) -> errors::Status {
    // The closure may run twice. An answer recorded by an earlier run must not be kept for a run
    // that did not produce it.
    fresh.reset();
    // Rows that differ without a failed statement fall through to the full read below, in the same
    // transaction.
    if (compare && remembered->trace.SameRows(tx, &failed)) {
      // If the clock fails, the kept answer is passed over and the normal read decides what to
      // report.
      if (errors::Result<Instant> now = Now(); now) {
        snapshot = remembered->snapshot;
        // The context can be dereferenced here because an answer is kept only when all four of its
        // parts are values. The time is set on this call's copy; the shared entry stays unchanged.
        snapshot.context->observed_at = *now;
        return {};
      }
    }
    // A statement that failed in the comparison leaves this transaction to end as it may; the
    // read is made again without the kept answer, in a transaction of its own.
    if (failed) return {};
    bool time_dependent = false;
    if (!scope_memo_) {
      snapshot = ReadSessionScope(ctx, *this, tx, meta, time_dependent);
      return {};
    }
    auto kept = std::make_shared<SessionScopeMemo::Remembered>();
    // The read must go through recording and not tx. A statement that bypassed it would be missing
    // from the trace, and a later comparison could then accept an answer whose rows have changed.
    TracingTx recording(tx, kept->trace);
    snapshot = ReadSessionScope(ctx, *this, recording, meta, time_dependent);
    // One refused part is enough to keep nothing. An unbound session has no binding and a child
    // task session is refused one, so their scope is read in full on every call. An answer that
    // depends on the time is left out because equal rows would not prove it still holds.
    if (!time_dependent && kept->trace.complete() && snapshot.session && snapshot.authority &&
        snapshot.binding && snapshot.context) {
      kept->meta = meta;
      kept->snapshot = snapshot;
      fresh = std::move(kept);
    }
    return {};
  };
  // The status is not tested yet: after a failed comparison it belongs to a transaction whose
  // outcome does not matter.
  errors::Status first = repository().Read(ctx, read);
  if (failed) {
    // With compare off, the second run cannot reach the comparison, so failed stays false and
    // there are at most two reads.
    compare = false;
    failed = false;
    first = repository().Read(ctx, read);
  }
  DZ_TRY(first);
  // The answer is kept once the read has succeeded. A fresh answer is made only when the memo
  // exists, so the pointer needs no test of its own here.
  if (fresh) scope_memo_->Keep(std::move(fresh));
  return snapshot;
}

errors::Result<core::RSIPolicyAuthorityProjection> Service::GetRSIPolicyAuthority(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::RSIPolicyAuthorityProjection p;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    // OwnedSession and not the continuity variant, so a child task session can read its own policy
    // authority.
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    core::SessionCapability capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
    // The policy is verified before its admission hash is fetched, because
    // SessionPolicyAdmissionHash returns the stored hash without checking it.
    const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
    p.rsi_policy_admission_hash = DZ_TRY(SessionPolicyAdmissionHash(ctx, tx, row));
    // Without a root there is no stream, and stream_version keeps the value the projection starts
    // with.
    if (row.root_goal_id) {
      const LoadedGoal root = DZ_TRY(LoadGoal(ctx, tx, row.workspace, *row.root_goal_id));
      p.stream_version = root.goal.stream_version;
    }
    p.authority = AuthorityOf(row, meta, std::move(capability));
    p.session_version = row.version;
    p.rsi_policy_revision = row.policy_revision;
    p.rsi_policy_content_hash = policy.content_hash;
    return {};
  }));
  return p;
}

errors::Result<core::RSIChildTaskContext> Service::GetRSIChildTaskContext(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::RSIChildTaskContext task;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    const core::SessionCapability capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
    // The reverse of OwnedContinuitySession: here continuity sessions are the ones turned away.
    if (capability != core::kSessionCapabilityRSIChildTask) {
      return errors::Fail(DeniedError("session has no RSI child task capability"));
    }
    // SessionCapabilityOf grants the child capability only to a row with a root, so this test
    // chiefly keeps the dereferences below valid should that rule change.
    if (!row.root_goal_id) {
      return errors::Fail(core::AsError(NotFound("RSI child task context", meta.session_id)));
    }
    const LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, row.workspace, *row.root_goal_id));
    // Membership is checked with AuthorizeMembership, not with the Authorize used in
    // ValidateSessionStream. It runs before anything of the goal is copied into the answer.
    DZ_TRY(AuthorizeMembership(ctx, tx, *row.root_goal_id, meta));
    const domain::Goal& g = loaded.goal;
    task.capability = capability;
    task.root.goal_id = g.goal_id;
    task.root.title = g.title;
    task.root.description = g.description;
    task.root.status = g.status;
    task.root.constraints = g.constraints;
    // The task receives a chosen part of the goal: of each criterion just the id, description and
    // status are passed on. A new goal field does not reach child tasks until it is copied here.
    for (const domain::CompletionCriterion& c : g.criteria) {
      task.root.criteria.push_back({c.criterion_id, c.description, c.status});
    }
    task.root.subgoals = g.subgoals;
    task.root.goal_version = g.goal_version;
    task.root.stream_version = g.stream_version;
    task.root.tags = g.tags;
    return {};
  }));
  return task;
}

errors::Result<core::RSIPolicyReceipt> Service::GetRSIPolicy(const core::CallContext& ctx,
                                                             const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::RSIPolicyReceipt policy;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
    return {};
  }));
  return policy;
}

errors::Result<core::Outcome<core::SessionReceipt>> Service::ReviseRSIPolicy(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::ReviseRSIPolicyCommand& cmd) {
  const std::string mode = TextOf(cmd.behavior, "mode");
  // The retired modes are refused first, so they get the retirement fault even where no guard is
  // configured.
  if (mode == "rsi_base" || mode == "rsi_auto") return errors::Fail(RetiredError());
  if (guard() == nullptr) {
    return errors::Fail(PreconditionError(
        "RSI policy mutation is unavailable because no trusted Session Host authority is "
        "configured."));
  }
  // Normalised once, outside the transaction; the guard checks, the digests and the stored
  // revision then all use this same object.
  const Object execution = DZ_TRY(NormalizeExecution(cmd.behavior, cmd.execution));
  const std::string guard_digest = DZ_TRY(core::RuntimeGuardDigest(cmd.runtime_guard));
  Object request;
  request.Set("session_id", Value(cmd.session_id));
  request.Set("expected_session_version", Value(cmd.expected_session_version));
  request.Set("expected_stream_version", OptionalInteger(cmd.expected_stream_version));
  request.Set("behavior", Value(cmd.behavior));
  request.Set("budget", Value(cmd.budget));
  // The digest ties the request to its evidence, so the same command with other evidence is a
  // different request.
  request.Set("runtime_guard_digest", Value(guard_digest));
  // The request holds the execution as the caller gave it, not the normalised one. Leaving it out
  // and spelling out the Base object therefore form different requests, although both lead to the
  // same policy.
  if (cmd.execution) request.Set("execution", Value(*cmd.execution));

  CommandExecute<core::SessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<ReceiptValue> {
    const Instant now = DZ_TRY(Now());
    const SessionRow row = DZ_TRY(OwnedContinuitySession(c, tx, cmd.session_id, meta));
    // Tested before the stream and the evidence, so a stale caller learns the actual session
    // version first.
    if (row.version != cmd.expected_session_version) {
      return errors::Fail(
          core::AsError(SessionVersionFault(cmd.expected_session_version, row.version)));
    }
    const int64_t checked =
        DZ_TRY(ValidateSessionStream(c, tx, cmd.expected_stream_version, meta, row));
    // The checks of the evidence come before ConsumeGuard, so a nonce is recorded only for
    // evidence that has passed them all.
    DZ_TRY(ValidateRuntimeGuard(cmd.expected_session_version, cmd.expected_stream_version, now,
                                cmd.runtime_guard, meta, row));
    DZ_TRY(ValidateExecutionGuard(execution, cmd.runtime_guard.claims));
    // The guard is given the normalised execution, the one that will be stored. Its message is
    // kept, but the fault becomes a precondition error whatever its own kind was.
    if (auto ok = guard()->VerifyPolicy(c, meta, cmd.runtime_guard, Value(cmd.behavior),
                                        Value(cmd.budget), Value(execution));
        !ok) {
      return errors::Fail(PreconditionError(ok.error().Message()));
    }
    // The nonce is used up even when the policy turns out unchanged below, so the same evidence
    // cannot serve a second command.
    DZ_TRY(ConsumeGuard(c, *this, tx, meta.workspace.workspace_id, row.id, cmd.runtime_guard.claims,
                        guard_digest, now));
    const core::RSIPolicyReceipt current = DZ_TRY(LoadRSIPolicy(c, tx, row));
    const PolicyDigests next = DZ_TRY(ComputePolicyDigests(cmd.behavior, cmd.budget, execution));
    // A current revision without an execution hash counts as changed, and that test stands before
    // the dereference.
    const bool unchanged = next.behavior == current.behavior_policy_hash &&
                           next.budget == current.budget_policy_hash &&
                           current.execution_policy_hash &&
                           next.execution == *current.execution_policy_hash;
    // From session version 5 and policy revision 2, a change appends revision 3, moves the session
    // to version 6 and points it at revision 3. The same objects again write none of this, and the
    // answer shows 5 and 2. The row is a constant copy, so all three steps count from the values
    // that were checked.
    if (!unchanged) {
      DZ_TRY(AppendPolicyRevision(c, *this, tx, cmd.behavior, cmd.budget, execution, checked, row,
                                  cmd.runtime_guard, guard_digest, now));
      DZ_TRY(tx.CASVersion(store::kVersionTargetSession, meta.workspace.workspace_id, row.id,
                           row.version, row.version + 1, now));
      DZ_TRY(SetSessionPolicyRevision(tx, meta.workspace.workspace_id, row.id,
                                      row.policy_revision + 1));
    }
    // The stream version checked above is returned as it is, since a policy revision changes the
    // session and not the goal's stream.
    return ReceiptAnswer(c, tx, row.id, meta, core::kStatusOK, checked);
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<ReceiptValue> {
    // Ownership and capability alone are checked on a repeat. The first run may have moved the
    // session version and has used the nonce, so the checks of execute would refuse a rightful
    // repeat.
    DZ_TRY(OwnedContinuitySession(c, tx, cmd.session_id, meta));
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(record.response));
    // The stream version is taken from the stored receipt, whose root was read in the same
    // transaction as the original check. An unbound session has no root and gives 0, as in
    // execute.
    const int64_t stream = receipt.root ? receipt.root->stream_version : 0;
    return ReceiptValue{std::move(receipt), record.response, core::kStatusOK, stream};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::kOpReviseRSIPolicy,
                                          Value(std::move(request)), replay, execute, meta);
}

}  // namespace darovidiz::service
