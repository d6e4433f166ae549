// The front-goal freeze: before a turn pursues a session's root goal, the host proves in one
// command transaction that the session, its root and its effective policy are still the ones
// its claim names. The frozen admission is the idempotency record of the command alone.
#include <string>
#include <string_view>

#include "core/contract.h"
#include "platform/text/ascii.h"
#include "service/faults.h"
#include "service/front_goal_rows.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/session_values.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

namespace {

// The two details tell the caller which half of the claim failed: this one covers the session row
// and its root binding, the next one the goal's state and the policy.
constexpr std::string_view kStaleSession =
    "Current session or root differs from this continuation claim.";
constexpr std::string_view kStaleGoal =
    "Current goal or effective policy differs from this continuation claim.";

// Both stale cases share one code and status 409, given here directly instead of through the error
// table, so callers tell them apart by the detail.
errors::Error StaleError(std::string_view detail) {
  return core::AsError(core::Fault("front_goal_admission_stale", 409, std::string(detail)));
}

using platform::text::IsLowerHexDigest;

// Checks the shape of the claim without touching the store. Presence and ranges come first,
// digests second, so a claim wrong in both ways gets the presence message. A stream version of 0
// passes here, while goal, session and policy versions and the generation must be at least 1.
errors::Status CheckClaim(const core::FrontGoalAdmissionCommand& c) {
  bool present = !c.expected_goal_id.empty() && c.expected_goal_version > 0 &&
                 c.expected_stream_version >= 0 && c.expected_session_version > 0 &&
                 c.expected_policy_revision > 0 && c.runtime_generation > 0 &&
                 !c.runtime_lease_id.empty();
  if (present) {
    // A user start has no earlier turn, so the three source fields must be empty. A continuation
    // needs its source turn here; its other two source fields are left to the digest check, so an
    // empty receipt digest gives "admission digest is invalid".
    present = c.user_start
                  ? c.source_completed_turn_id.empty() && c.source_input_fingerprint.empty() &&
                        c.source_receipt_digest.empty()
                  : !c.source_completed_turn_id.empty();
  }
  if (!present) {
    return errors::Fail(
        ValidationError("an exact current goal, policy and runtime source is required"));
  }
  // An empty scope fingerprint is accepted for a user start alone. A scope that is present must be
  // a well-formed digest in both cases.
  bool digests =
      IsLowerHexDigest(c.expected_policy_content_hash) &&
      IsLowerHexDigest(c.turn_request_fingerprint) &&
      ((c.user_start && c.scope_fingerprint.empty()) || IsLowerHexDigest(c.scope_fingerprint));
  if (digests && !c.user_start) {
    digests =
        IsLowerHexDigest(c.source_input_fingerprint) && IsLowerHexDigest(c.source_receipt_digest);
  }
  if (!digests) return errors::Fail(ValidationError("admission digest is invalid"));
  return {};
}

// The request that is compared when an idempotency key comes back: a changed field here turns a
// retry into a conflict. user_start is not among the fields, because FrontGoalAdmissionOperation
// already gives the two kinds different operation names.
Value AdmissionRequest(const core::CommandMeta& meta, const core::FrontGoalAdmissionCommand& c) {
  Object o;
  o.Set("session_id", Value(meta.session_id));
  o.Set("goal_id", Value(c.expected_goal_id));
  o.Set("goal_version", Value(c.expected_goal_version));
  o.Set("stream_version", Value(c.expected_stream_version));
  o.Set("session_version", Value(c.expected_session_version));
  o.Set("policy_revision", Value(c.expected_policy_revision));
  o.Set("policy_content_hash", Value(c.expected_policy_content_hash));
  o.Set("turn_request_fingerprint", Value(c.turn_request_fingerprint));
  o.Set("runtime_generation", Value(c.runtime_generation));
  o.Set("runtime_lease_id", Value(c.runtime_lease_id));
  o.Set("scope_fingerprint", Value(c.scope_fingerprint));
  o.Set("source_completed_turn_id", Value(c.source_completed_turn_id));
  o.Set("source_input_fingerprint", Value(c.source_input_fingerprint));
  o.Set("source_receipt_digest", Value(c.source_receipt_digest));
  return Value(std::move(o));
}

// The claim against the present state; the session's current receipt when it holds.
errors::Result<core::SessionReceipt> CheckCurrent(const core::CallContext& ctx, store::Tx& tx,
                                                  const core::CommandMeta& meta,
                                                  const core::FrontGoalAdmissionCommand& c) {
  const std::string& ws = meta.workspace.workspace_id;
  // PostgreSQL needs explicit row locks, or another transaction could change the goal or session
  // between these checks and the commit. The goal is locked before the session; keep that order,
  // since transactions taking the two in opposite orders can deadlock. A missing goal is reported
  // here as not found, while on SQLite the same claim goes on to the session comparison.
  if (tx.Dialect() == sql::Dialect::kPostgreSQL) {
    if (!DZ_TRY(LockGoalRow(tx, ws, c.expected_goal_id))) {
      return errors::Fail(core::AsError(NotFound("goal", c.expected_goal_id)));
    }
    if (!DZ_TRY(LockSessionRow(tx, ws, meta.session_id))) {
      return errors::Fail(core::AsError(NotFound("session", meta.session_id)));
    }
  }
  const SessionRow row = DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
  // The test for a missing root comes before the dereference and must stay there. A session with a
  // parent is refused even when its versions match.
  if (row.parent_session_id || !row.root_goal_id || *row.root_goal_id != c.expected_goal_id ||
      row.version != c.expected_session_version || row.status != core::kSessionStatusOpen) {
    return errors::Fail(StaleError(kStaleSession));
  }
  DZ_TRY(Authorize(ctx, tx, *row.root_goal_id, meta));
  // Links of whatever status count, so one link naming this session as the side session is enough
  // for a refusal.
  if (DZ_TRY(CountSideLinks(tx, row.workspace, row.id)) != 0) {
    return errors::Fail(DeniedError("Parent context grants no goal pursuit authority."));
  }
  core::SessionReceipt receipt = DZ_TRY(BuildSessionReceipt(ctx, tx, meta.session_id, meta));
  // The receipt is built in the same transaction and compared field by field with the claim.
  // Matching versions are not enough: the goal must also be active and the policy mode "base".
  const bool current = receipt.root && receipt.root->goal_id == c.expected_goal_id &&
                       receipt.root->status == "active" &&
                       receipt.root->goal_version == c.expected_goal_version &&
                       receipt.root->stream_version == c.expected_stream_version &&
                       receipt.rsi_policy.revision == c.expected_policy_revision &&
                       receipt.rsi_policy.content_hash == c.expected_policy_content_hash &&
                       receipt.rsi_policy.mode == "base";
  if (!current) return errors::Fail(StaleError(kStaleGoal));
  return receipt;
}

}  // namespace

// Validates the claim, then lets RunCommand choose between a first freeze and a replay. Both
// callbacks hold references to meta and cmd, so they must not outlive this call.
errors::Result<core::Outcome<core::SessionReceipt>> Service::FreezeFrontGoalAdmission(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::FrontGoalAdmissionCommand& cmd) {
  DZ_TRY(RequireSessionMeta(meta));
  DZ_TRY(CheckClaim(cmd));
  using Answer = CommandValue<core::SessionReceipt>;
  // The freeze advances no stream. CheckCurrent has proved that the root stands at this version by
  // the time an answer carries it.
  const int64_t stream = cmd.expected_stream_version;
  CommandExecute<core::SessionReceipt> execute = [&](const core::CallContext& c,
                                                     store::Tx& tx) -> errors::Result<Answer> {
    core::SessionReceipt receipt = DZ_TRY(CheckCurrent(c, tx, meta, cmd));
    std::string json = DZ_TRY(EncodeSessionReceipt(receipt));
    return Answer{std::move(receipt), std::move(json), core::kStatusOK, stream};
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<Answer> {
    // A replay proves the claim again and drops the fresh receipt. Without this step a stored
    // admission would still be answered after the goal had moved on, for example from version 1 to
    // 2.
    DZ_TRY(CheckCurrent(c, tx, meta, cmd));
    // The answer carries the stored text unchanged, so a replay returns the same bytes as the
    // first freeze.
    core::SessionReceipt stored = DZ_TRY(DecodeSessionReceipt(record.response));
    return Answer{std::move(stored), record.response, core::kStatusOK, stream};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::FrontGoalAdmissionOperation(cmd),
                                          AdmissionRequest(meta, cmd), replay, execute, meta);
}

}  // namespace darovidiz::service
