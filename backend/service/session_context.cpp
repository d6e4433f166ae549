// Side-context sessions and the layer every session-context command runs through: a request
// object of session id, actor and command; on PostgreSQL, advisory locks on the sessions a new
// command names, in ascending key order; the stored result as a compact JSON text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract.h"
#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "service/context_rows.h"
#include "service/faults.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/session_context.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

// The NUL bytes keep the parts apart: without them workspace "ab" with session "c" would hash the
// same input as "a" with "bc". The key holds only 64 bits of the digest, so two sessions could in
// principle share one; they would then merely wait for each other.
int64_t ContextLockKey(std::string_view workspace_id, std::string_view session_id) {
  std::string input = "vantorel.session-context.v1";
  input.push_back('\0');
  input.append(workspace_id);
  input.push_back('\0');
  input.append(session_id);
  const std::array<uint8_t, 32> digest = platform::crypto::SHA256(input);
  uint64_t key = 0;
  // Reads the first eight digest bytes with the first as the most significant: bytes 01 02 give
  // 0x0102 after two rounds. A first byte of 0x80 or more makes the returned key negative, which
  // the sort and the lock take as it is.
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return static_cast<int64_t>(key);
}

// Other dialects succeed here without taking a lock. The session in meta always supplies a key; a
// second one is added only when the request holds a command object with a string SideSessionID, so
// an absent or differently typed field means one lock and no error.
errors::Status LockContextSessions(store::Tx& tx, const core::CommandMeta& meta,
                                   const Value& request) {
  if (tx.Dialect() != sql::Dialect::kPostgreSQL) return {};
  std::vector<int64_t> keys{ContextLockKey(meta.workspace.workspace_id, meta.session_id)};
  if (request.IsObject()) {
    const Value* command = request.AsObject().Find("command");
    if (command != nullptr && command->IsObject()) {
      const Value* side = command->AsObject().Find("SideSessionID");
      if (side != nullptr && side->IsString()) {
        keys.push_back(ContextLockKey(meta.workspace.workspace_id, side->AsString()));
      }
    }
  }
  // Two transactions may name the same pair in opposite roles, one with keys 9 then 5 and the
  // other with 5 then 9. Sorted, both ask for 5 first and one waits; unsorted, each could hold the
  // key the other needs and deadlock.
  std::sort(keys.begin(), keys.end());
  for (int64_t key : keys) DZ_TRY(AdvisoryLock(tx, key));
  return {};
}

// The check runs on first use and its status is kept, failures included, so later callers get the
// same answer without a second check.
const errors::Status& SessionScopeLoads::SessionMeta() {
  if (!session_meta_) session_meta_ = RequireSessionMeta(meta_);
  return *session_meta_;
}

// The ownership read happens once per session id, and a failed read is kept just like a row. The
// capability and context slots start empty and are filled by their own methods when first asked
// for.
SessionScopeLoads::Session& SessionScopeLoads::Entry(std::string_view session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    it = sessions_.emplace(std::string(session_id), Session{}).first;
    it->second.owned = OwnedSession(ctx_, tx_, session_id, meta_);
  }
  return it->second;
}

const errors::Result<SessionRow>& SessionScopeLoads::Owned(std::string_view session_id) {
  return Entry(session_id).owned;
}

// Cached by row.id alone: a second row with the same id gets the answer worked out from the first.
// Going through Entry also means an id not seen before has its ownership read here.
const errors::Result<core::SessionCapability>& SessionScopeLoads::Capability(
    const SessionRow& row) {
  Session& s = Entry(row.id);
  if (!s.capability) s.capability = SessionCapabilityOf(ctx_, tx_, row);
  return *s.capability;
}

// Answers from the cached ownership and capability reads when the session is a continuity one,
// which saves a further query. An error from either read is passed on unchanged, ownership first.
errors::Result<SessionRow> SessionScopeLoads::Continuity(std::string_view session_id) {
  const errors::Result<SessionRow>& owned = Owned(session_id);
  if (!owned) return std::unexpected(owned.error());
  const errors::Result<core::SessionCapability>& capability = Capability(*owned);
  if (!capability) return std::unexpected(capability.error());
  // Any other capability is refused by the continuity read itself, in its own words.
  if (*capability != core::kSessionCapabilityContinuity) {
    return OwnedContinuitySession(ctx_, tx_, session_id, meta_);
  }
  // Works on a copy so that the cached row stays as it was loaded, while the caller's row carries
  // the capability just established.
  SessionRow row = *owned;
  row.capability = *capability;
  return row;
}

// Like the capability, the context is derived from the first row given for an id and then reused,
// so a row reloaded after a change does not refresh it.
const errors::Result<domain::SessionContext>& SessionScopeLoads::Context(const SessionRow& row) {
  Session& s = Entry(row.id);
  if (!s.context) s.context = SessionContextOf(row);
  return *s.context;
}

// Keyed by workspace and goal with a NUL between them, so equal goal ids in two workspaces stay
// separate. A failed load is cached too and is not tried again.
const errors::Result<LoadedGoal>& SessionScopeLoads::Goal(std::string_view workspace_id,
                                                          std::string_view goal_id) {
  std::string key(workspace_id);
  key.push_back('\0');
  key.append(goal_id);
  auto it = goals_.find(key);
  if (it == goals_.end()) {
    it = goals_.emplace(std::move(key), LoadGoal(ctx_, tx_, workspace_id, goal_id)).first;
  }
  return it->second;
}

// Needs two verdicts: that the session may work on the goal's root, and that the actor in meta_ is
// a member. The first is cached by root and session, the second by root alone, because it does not
// depend on session_id. Goals under one root therefore share both, and a session refusal returns
// before membership is looked up.
errors::Status SessionScopeLoads::Authorized(const LoadedGoal& goal, std::string_view session_id) {
  const std::string& root = goal.root_goal_id;
  std::string key = root;
  key.push_back('\0');
  key.append(session_id);
  auto checked = session_goals_.find(key);
  if (checked == session_goals_.end()) {
    // The session check passes on the actor's own continuity session that created the root
    // (the root's row, read with the goal, names it); every other case is the check's own.
    const std::optional<std::optional<std::string>>& created = goal.root_created_session;
    // A default status means success, and it stays so only if every test below fails. With creator
    // "s1", asking for "s1" needs just the continuity read, while "s2" goes to the full check. The
    // order matters: both optionals are tested before the creator is dereferenced.
    errors::Status status;
    if (session_id.empty() || !created || !created->has_value() || **created != session_id ||
        !Continuity(session_id)) {
      // The full check takes its session from the meta it is given, so a copy carries the session
      // being asked about, which may differ from the command's own.
      core::CommandMeta through = meta_;
      through.session_id = std::string(session_id);
      status = AuthorizeSessionGoal(ctx_, tx_, root, through, created);
    }
    checked = session_goals_.emplace(std::move(key), std::move(status)).first;
  }
  if (!checked->second) return checked->second;
  auto member = memberships_.find(root);
  if (member == memberships_.end()) {
    member = memberships_.emplace(root, AuthorizeMembership(ctx_, tx_, root, meta_)).first;
  }
  return member->second;
}

// Continuity comes first, so a session that is not owned or has another capability fails with that
// error, whatever its status.
errors::Result<SessionRow> ContextOrdinarySession(SessionScopeLoads& loads,
                                                  std::string_view session_id) {
  SessionRow row = DZ_TRY(loads.Continuity(session_id));
  if (row.status != core::kSessionStatusOpen) {
    return errors::Fail(DeniedError("session context requires an open canonical session"));
  }
  return row;
}

// Builds a fresh cache for this one call, so every call reads the session again and sees writes
// made earlier in the transaction.
errors::Result<SessionRow> ContextOrdinarySession(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view session_id,
                                                  const core::CommandMeta& meta) {
  SessionScopeLoads loads(ctx, tx, meta);
  return ContextOrdinarySession(loads, session_id);
}

namespace {

using SideValue = CommandValue<core::SideContextSessionReceipt>;

// Compares ids only and touches no storage, so the commands can run it before anything else. It
// also ties the parent to meta.session_id, the id from which LockContextSessions derives its first
// key.
errors::Status OwnerSelectedParent(const core::CommandMeta& meta, std::string_view parent) {
  if (meta.session_id != parent) {
    return errors::Fail(DeniedError(
        "session context owner commands require the exact owner-selected parent session"));
  }
  return {};
}

// The link rules for Main main and Side side.
errors::Status ValidateContextLink(store::Tx& tx, std::string_view main, std::string_view side,
                                   const core::CommandMeta& meta) {
  // A session linked to itself is refused as invalid input before any query; a conflict with
  // existing links is a denial.
  if (main == side) return errors::Fail(ValidationError("Main and Side sessions must differ"));
  if (DZ_TRY(CountConflictingLinks(tx, meta.workspace.workspace_id, main, side)) > 0) {
    return errors::Fail(DeniedError("context relation is immutable and Side cannot be a Main"));
  }
  return {};
}

// The replay's check of a written link.
errors::Status CheckContextLink(const core::CallContext& ctx, store::Tx& tx, std::string_view side,
                                std::string_view main, const core::CommandMeta& meta) {
  DZ_TRY(ContextOrdinarySession(ctx, tx, side, meta));
  // Exactly one active link must match side, main and actor; zero or several are both refused.
  // This count takes side before main, the reverse of CountConflictingLinks, and a swap would
  // still compile because both are string views.
  if (DZ_TRY(CountActiveLinks(tx, meta.workspace.workspace_id, side, main, meta.actor.actor_id)) !=
      1) {
    return errors::Fail(DeniedError("context relation is unavailable"));
  }
  return {};
}

// Builds the stored JSON beside the typed receipt, so both describe the same result. The receipt
// is moved only in the last line, after the envelope has copied what it needs.
errors::Result<SideValue> SideResult(core::SideContextSessionReceipt receipt, int64_t status) {
  core::SideContextSessionEnvelope envelope;
  envelope.session.text = DZ_TRY(EncodeSessionReceipt(receipt.session));
  envelope.parent_session_id = receipt.parent_session_id;
  envelope.relation_version = receipt.relation_version;
  std::string json = DZ_TRY(domain::TaggedJSON(envelope));
  return SideValue{std::move(receipt), std::move(json), status, 0};
}

// Rebuilds the typed receipt from the stored text but returns that text itself, not a new
// encoding, so a repeated command gets the same JSON as the first time.
errors::Result<SideValue> SideReplay(const store::IdempotencyRecord& record) {
  const Value decoded = DZ_TRY(canonical::Decode(record.response));
  if (!decoded.IsObject()) {
    return errors::Fail(IntegrityError("invalid session context receipt"));
  }
  const canonical::ObjectView o = decoded.AsObject();
  const Value* session = o.Find("session");
  // The session decoder takes text, so the nested value is encoded again. A missing session is
  // passed on as an encoded empty Value, leaving the decoder to judge it.
  const std::string session_json =
      DZ_TRY(canonical::Encode(session == nullptr ? Value() : *session));
  core::SideContextSessionReceipt receipt;
  receipt.session = DZ_TRY(DecodeSessionReceipt(session_json));
  receipt.parent_session_id = TextOf(o, "parent_session_id");
  const Value* version = o.Find("relation_version");
  // A missing or non-integer version becomes 0 instead of failing the replay.
  receipt.relation_version = version == nullptr ? 0 : CanonicalInt(*version).value_or(0);
  // A record without a status answers kStatusOK, even for a create, which answers kStatusCreated
  // on its first run.
  const int64_t status = record.response_status.value_or(core::kStatusOK);
  return SideValue{std::move(receipt), record.response, status, 0};
}

// The side receipt of side as it stands.
errors::Result<SideValue> SideAnswer(const core::CallContext& ctx, store::Tx& tx,
                                     std::string_view side, std::string_view main,
                                     const core::CommandMeta& meta, int64_t status) {
  // The session part is read back inside the transaction, so it reflects rows just written. The
  // relation version is the constant 1 and is not read from the link row.
  core::SideContextSessionReceipt receipt;
  receipt.session = DZ_TRY(BuildSessionReceipt(ctx, tx, side, meta));
  receipt.parent_session_id = std::string(main);
  receipt.relation_version = 1;
  return SideResult(std::move(receipt), status);
}

}  // namespace

errors::Result<core::Outcome<core::SideContextSessionReceipt>> Service::CreateSideContextSession(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CreateSideContextSessionCommand& cmd) {
  DZ_TRY(OwnerSelectedParent(meta, cmd.parent_session_id));
  const Value request = DZ_TRY(ContextCommandRequest(cmd, meta));
  // Made after the request and not part of it, so a retry with a new id still presents the same
  // request. On a replay this id goes unused; the stored receipt names the session.
  const std::string side_id = DZ_TRY(NewID());
  // Both lambdas capture locals by reference, so they must finish running before this function
  // returns.
  CommandExecute<core::SideContextSessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<SideValue> {
    const SessionRow main = DZ_TRY(ContextOrdinarySession(c, tx, cmd.parent_session_id, meta));
    // Checked before any write: with 4 expected and the parent at 5, the command fails with both
    // numbers in the fault.
    if (cmd.expected_parent_version != main.version) {
      return errors::Fail(
          core::AsError(SessionVersionFault(cmd.expected_parent_version, main.version)));
    }
    DZ_TRY(ValidateContextLink(tx, main.id, side_id, meta));
    const Instant now = DZ_TRY(Now());
    // InsertSession receives no separate id, so the new one travels in a copy of meta. The
    // original keeps naming the parent.
    core::CommandMeta side_meta = meta;
    side_meta.session_id = side_id;
    DZ_TRY(InsertSession(c, tx, std::nullopt, std::nullopt, side_meta, now));
    const SessionRow side = DZ_TRY(LoadSession(c, tx, meta.workspace.workspace_id, side_id));
    DZ_TRY(EnsureInitialPolicy(c, this, tx, now, side));
    // The link goes in once the side session and its initial policy exist, and all three steps use
    // the same instant.
    DZ_TRY(InsertContextLink(tx, meta.workspace.workspace_id, meta.actor.actor_id, side_id, main.id,
                             FormatRFC3339Micros(now)));
    return SideAnswer(c, tx, side_id, main.id, meta, core::kStatusCreated);
  };
  CommandReplay<core::SideContextSessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<SideValue> {
    // Decoded first because only the stored receipt knows the created session's id. The parent's
    // version is not compared again, so a replay still succeeds after the parent has moved on.
    SideValue stored = DZ_TRY(SideReplay(record));
    DZ_TRY(ContextOrdinarySession(c, tx, cmd.parent_session_id, meta));
    DZ_TRY(CheckContextLink(c, tx, stored.value.session.session.session.session_id,
                            cmd.parent_session_id, meta));
    return stored;
  };
  return RunContextCommand<core::SideContextSessionReceipt>(
      ctx, *this, core::kOpCreateSideContextSession, request, replay, execute, meta);
}

errors::Result<core::Outcome<core::SideContextSessionReceipt>> Service::AdoptSideContextSession(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::AdoptSideContextSessionCommand& cmd) {
  DZ_TRY(OwnerSelectedParent(meta, cmd.parent_session_id));
  const Value request = DZ_TRY(ContextCommandRequest(cmd, meta));
  CommandExecute<core::SideContextSessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<SideValue> {
    const SessionRow main = DZ_TRY(ContextOrdinarySession(c, tx, cmd.parent_session_id, meta));
    // The side already exists here, so it must pass the same open-continuity test as the parent,
    // and no session row or policy is written. If both versions are stale, the parent's fault is
    // the one reported.
    const SessionRow side = DZ_TRY(ContextOrdinarySession(c, tx, cmd.side_session_id, meta));
    if (cmd.expected_parent_version != main.version) {
      return errors::Fail(
          core::AsError(SessionVersionFault(cmd.expected_parent_version, main.version)));
    }
    if (cmd.expected_side_version != side.version) {
      return errors::Fail(
          core::AsError(SessionVersionFault(cmd.expected_side_version, side.version)));
    }
    DZ_TRY(ValidateContextLink(tx, main.id, side.id, meta));
    const Instant now = DZ_TRY(Now());
    DZ_TRY(InsertContextLink(tx, meta.workspace.workspace_id, meta.actor.actor_id, side.id, main.id,
                             FormatRFC3339Micros(now)));
    return SideAnswer(c, tx, side.id, main.id, meta, core::kStatusOK);
  };
  CommandReplay<core::SideContextSessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<SideValue> {
    // The command itself names the side, so both sessions and the link are checked before the
    // stored answer is decoded.
    DZ_TRY(ContextOrdinarySession(c, tx, cmd.parent_session_id, meta));
    DZ_TRY(CheckContextLink(c, tx, cmd.side_session_id, cmd.parent_session_id, meta));
    return SideReplay(record);
  };
  return RunContextCommand<core::SideContextSessionReceipt>(
      ctx, *this, core::kOpAdoptSideContextSession, request, replay, execute, meta);
}

}  // namespace darovidiz::service
