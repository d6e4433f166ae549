/*
 * Exercises the runtime-guard checks, from the shape of the evidence to the spending of its nonce.
 * The plain tests start from one set of good evidence, a matching session row and matching command
 * metadata, change one thing at a time and compare the whole fault text. The canonical form and
 * digest are compared with what a Python script computes for the same values. The ledger tests run
 * against a store once for each dialect of the suite, and they need a session to exist before a
 * nonce can be consumed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/session.h"
#include "service/session_testing.h"

namespace darovidiz::service {
namespace {

using canonical::Object;
using canonical::Value;

// 2024-05-01T10:00:00.000250Z.
constexpr Instant kIssued{1714557600, 250000};

// Flattens a status into one comparable string: "ok", then code, status and detail for a fault, or
// "plain: " and the message for an error that carries no fault. The prefix keeps a store error
// from passing as a fault with similar text.
std::string FaultOf(const errors::Status& s) {
  if (s) return "ok";
  const core::Fault* f = core::FindFault(s.error());
  if (f == nullptr) return "plain: " + s.error().Message();
  return f->code + " " + std::to_string(f->status) + ": " + f->detail;
}

// The workspace, actor and session here must agree with GoodEvidence and BoundRow, since
// ValidateRuntimeGuard compares the claims with both the metadata and the row.
core::CommandMeta GuardMeta() {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  meta.session_id = "session-1";
  meta.idempotency_key = "key-1";
  return meta;
}

// Evidence that passes ValidateRuntimeGuard as it stands, given BoundRow, GuardMeta, session
// version 3 and stream version 7. The schema versions keep their defaults, and the consent and
// rollout claims stay unset.
core::RuntimeGuardEvidence GoodEvidence() {
  core::RuntimeGuardEvidence e;
  e.signature = std::string(64, '0');
  core::RuntimeGuardClaims& c = e.claims;
  c.workspace_id = "ws-1";
  c.session_id = "session-1";
  c.actor_id = "user-1";
  c.root_goal_id = "goal-1";
  c.expected_session_version = 3;
  c.expected_stream_version = 7;
  c.runtime_generation = 2;
  c.runtime_lease_id = "lease-2";
  c.runtime_policy_authority_digest = std::string(64, 'a');
  c.nonce = "nonce-1";
  c.issued_at = kIssued;
  // 300,000,000 microseconds are exactly the 300 seconds allowed, so the base case already sits on
  // the upper limit and one microsecond more must fail.
  c.expires_at = kIssued.AddMicros(300'000'000);
  return e;
}

// The stored side of the binding: id, root and version equal the claims of GoodEvidence. Changing
// one side alone makes the pair unbound.
SessionRow BoundRow() {
  SessionRow row;
  row.id = "session-1";
  row.workspace = "ws-1";
  row.root_goal_id = "goal-1";
  row.actor_id = "user-1";
  row.version = 3;
  return row;
}

TEST(RuntimeGuard, StructureBindingAndWindow) {
  const std::string malformed =
      "runtime_policy_precondition_failed 412: Session Host runtime guard evidence is malformed.";
  const std::string unbound =
      "runtime_policy_precondition_failed 412: Session Host runtime guard evidence does not bind "
      "this canonical policy mutation.";
  const std::string window =
      "runtime_policy_precondition_failed 412: Session Host runtime guard evidence is untrusted, "
      "expired, or not yet valid.";
  using Edit = std::function<void(core::RuntimeGuardEvidence&, SessionRow&, Instant&)>;
  // The edit may touch the evidence, the row or the clock, so one table covers all three inputs.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // Cases follow the order of the checks in the validator. Since each one breaks a single
  // condition, the wanted message also shows which group of checks refused it. Label and window
  // failures share one message.
  const std::vector<Case> cases = {
      {"as issued, checked at issue", [](auto&, auto&, auto&) {}, "ok"},
      {"evidence schema 2", [](auto& e, auto&, auto&) { e.schema_version = 2; }, malformed},
      {"claims schema 0", [](auto& e, auto&, auto&) { e.claims.schema_version = 0; }, malformed},
      {"no signature", [](auto& e, auto&, auto&) { e.signature.clear(); }, malformed},
      {"no nonce", [](auto& e, auto&, auto&) { e.claims.nonce.clear(); }, malformed},
      {"no lease", [](auto& e, auto&, auto&) { e.claims.runtime_lease_id.clear(); }, malformed},
      {"no authority",
       [](auto& e, auto&, auto&) { e.claims.runtime_policy_authority_digest.clear(); }, malformed},
      {"another workspace", [](auto& e, auto&, auto&) { e.claims.workspace_id = "ws-2"; }, unbound},
      {"another session", [](auto& e, auto&, auto&) { e.claims.session_id = "session-2"; },
       unbound},
      {"another actor", [](auto& e, auto&, auto&) { e.claims.actor_id = "user-2"; }, unbound},
      {"another root", [](auto& e, auto&, auto&) { e.claims.root_goal_id = "goal-2"; }, unbound},
      {"root claimed for an unbound session", [](auto&, auto& r, auto&) { r.root_goal_id.reset(); },
       unbound},
      {"no root claimed for a bound session",
       [](auto& e, auto&, auto&) { e.claims.root_goal_id.reset(); }, unbound},
      {"another session version",
       [](auto& e, auto&, auto&) { e.claims.expected_session_version = 4; }, unbound},
      {"another stream version",
       [](auto& e, auto&, auto&) { e.claims.expected_stream_version = 8; }, unbound},
      {"no stream version claimed",
       [](auto& e, auto&, auto&) { e.claims.expected_stream_version.reset(); }, unbound},
      // The fixed labels of the Core's own revisions are never an authority.
      {"the bootstrap authority label",
       [](auto& e, auto&, auto&) {
         // Everything else in this evidence is good and the clock stands at the time of issue, so
         // just the comparison with the label can refuse it. The literal pins the value: a changed
         // constant would make this case return "ok".
         e.claims.runtime_policy_authority_digest =
             "dc3256f05466fbd6961ca549a4eb814ffebe07a0c91098cb9e231ab2e1e3d098";
       },
       window},
      {"the first-root authority label",
       [](auto& e, auto&, auto&) {
         // The same for the label computed by FirstRootAuthorityDigest. Writing the digest out,
         // rather than calling the function, also detects a change in how it is derived.
         e.claims.runtime_policy_authority_digest =
             "ecf406b000d9ce9033230dd3efbc9bf53c301c371ef6ffda2779d089bd3977b3";
       },
       window},
      {"the last microsecond",
       [](auto&, auto&, auto& now) { now = kIssued.AddMicros(299'999'999); }, "ok"},
      {"at expiry", [](auto&, auto&, auto& now) { now = kIssued.AddMicros(300'000'000); }, window},
      {"before issue", [](auto&, auto&, auto& now) { now = kIssued.AddMicros(-1); }, window},
      {"valid longer than five minutes",
       [](auto& e, auto&, auto&) { e.claims.expires_at = kIssued.AddMicros(300'000'001); }, window},
      {"expiring at issue", [](auto& e, auto&, auto&) { e.claims.expires_at = kIssued; }, window},
      {"expiring before issue",
       [](auto& e, auto&, auto&) { e.claims.expires_at = kIssued.AddMicros(-5); }, window},
  };
  // Evidence, row and clock are built anew in each round, so that an edit cannot leak into the
  // next case.
  for (const Case& c : cases) {
    core::RuntimeGuardEvidence evidence = GoodEvidence();
    SessionRow row = BoundRow();
    Instant now = kIssued;
    c.edit(evidence, row, now);
    // The arguments 3 and 7 are the versions the command expects. They stay fixed, so the version
    // cases fail through the claims alone.
    EXPECT_EQ(FaultOf(ValidateRuntimeGuard(3, 7, now, evidence, GuardMeta(), row)), c.want)
        << c.name;
  }
  // An unbound session binds no root and no stream version.
  core::RuntimeGuardEvidence evidence = GoodEvidence();
  // Root and stream version are cleared on both sides, and the expected stream version is passed
  // as empty. Absent on both sides counts as a match; the table above covers a root missing on one
  // side.
  evidence.claims.root_goal_id.reset();
  evidence.claims.expected_stream_version.reset();
  SessionRow row = BoundRow();
  row.root_goal_id.reset();
  EXPECT_EQ(FaultOf(ValidateRuntimeGuard(3, std::nullopt, kIssued, evidence, GuardMeta(), row)),
            "ok");
}

// Base execution admits an optional matching digest and nothing more. The case with both digest
// and consent shows that a right digest does not excuse a consent claim.
TEST(RuntimeGuard, ConsentAndRolloutClaimsCannotRideOnBase) {
  const Object base = BaseExecutionPolicy();
  // Computed rather than written out, so the case follows the Base document if that changes; what
  // is tested is equality with the policy in hand.
  const std::string digest = *ExecutionPolicyDigest(base);
  const std::string consent =
      "runtime_policy_precondition_failed 412: Session Host evidence declares consent for a "
      "different execution policy.";
  struct Case {
    std::string name;
    std::function<void(core::RuntimeGuardClaims&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no claims", [](auto&) {}, "ok"},
      {"the Base execution digest requested",
       [&](auto& c) { c.requested_execution_policy_hash = digest; }, "ok"},
      {"another execution digest",
       [](auto& c) { c.requested_execution_policy_hash = std::string(64, 'b'); }, consent},
      {"owner consent", [](auto& c) { c.owner_consent_receipt_id = "consent-1"; }, consent},
      {"digest and consent",
       [&](auto& c) {
         c.requested_execution_policy_hash = digest;
         c.owner_consent_receipt_id = "consent-1";
       },
       consent},
      {"rollout revision", [](auto& c) { c.rollout_revision = 1; }, consent},
      {"rollout digest", [](auto& c) { c.rollout_policy_digest = "d"; }, consent},
      {"risk notice", [](auto& c) { c.risk_notice_revision = "rsi-host-user-v1"; }, consent},
  };
  for (const Case& c : cases) {
    core::RuntimeGuardClaims claims = GoodEvidence().claims;
    c.edit(claims);
    EXPECT_EQ(FaultOf(ValidateExecutionGuard(base, claims)), c.want) << c.name;
  }
  // A changed isolation is refused as retired even though the claims request no hash. The refusal
  // thus comes from the policy itself and not from the consent checks.
  Object isolated = base;
  isolated.Set("kernel_isolation", Value("mxc_appcontainer_v1"));
  EXPECT_EQ(FaultOf(ValidateExecutionGuard(isolated, GoodEvidence().claims)),
            "rsi_retired 410: RSI execution has been removed. Ordinary Base policy and explicit "
            "Multi-Agent Mode remain separate.");
}

// Fixes the canonical text byte for byte, not just its meaning, because the digest is taken over
// those bytes. A different key order, spacing or time format would change it.
TEST(RuntimeGuard, ProjectionAndDigestMatchPython) {
  core::RuntimeGuardEvidence e = GoodEvidence();
  // One optional claim is set while others stay empty, so the text shows both forms: a number here
  // and null for the rest.
  e.claims.rollout_revision = 9;
  const Value projected = *ProjectRuntimeGuard(e);
  const std::string text = *canonical::Encode(projected);
  // The script writes the same evidence with sorted keys and no spaces, then prints the text and
  // its SHA-256 on two lines. A claim added to the type has to be added here too if it appears in
  // the canonical form.
  auto want = platform::oracle::RunPython(R"PY(
import hashlib, json
c = {"schema_version": 1, "workspace_id": "ws-1", "session_id": "session-1",
     "actor_id": "user-1", "root_goal_id": "goal-1", "expected_session_version": 3,
     "expected_stream_version": 7, "expected_rsi_policy_revision": None,
     "expected_rsi_policy_content_hash": None, "expected_rsi_policy_admission_hash": None,
     "requested_execution_policy_hash": None, "owner_consent_receipt_id": None,
     "rollout_revision": 9, "rollout_policy_digest": None, "risk_notice_revision": None,
     "runtime_generation": 2, "runtime_lease_id": "lease-2",
     "runtime_policy_authority_digest": "a" * 64, "nonce": "nonce-1",
     "issued_at": "2024-05-01T10:00:00.000250Z", "expires_at": "2024-05-01T10:05:00.000250Z"}
t = json.dumps({"schema_version": 1, "claims": c, "signature": "0" * 64}, sort_keys=True,
               separators=(",", ":"))
print(t)
print(hashlib.sha256(t.encode()).hexdigest())
)PY");
  // These two stop the test at once, since the comparisons below dereference the output and index
  // its lines.
  ASSERT_TRUE(want);
  const auto lines = platform::oracle::Lines(*want);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text, lines[0]);
  EXPECT_EQ(*core::RuntimeGuardDigest(e), lines[1]);
  // The signature is part of what is hashed.
  core::RuntimeGuardEvidence resigned = e;
  resigned.signature = std::string(64, '1');
  EXPECT_NE(*core::RuntimeGuardDigest(resigned), lines[1]);
  // Sub-microsecond instants have no canonical form.
  core::RuntimeGuardEvidence fine = e;
  // One nanosecond past the microsecond has to be an error. Rounding it away would give two
  // different instants the same digest.
  fine.claims.issued_at = kIssued.AddNanos(1);
  EXPECT_FALSE(ProjectRuntimeGuard(fine));
}

class GuardLedgerTest : public SessionTestBase {
 protected:
  // Consumes the given nonce for session-1 in a command of its own. The key parameter goes to
  // InCommand, and the tests pass a new one for each call, so a second use of a nonce is a new
  // command and not a repeat of the first.
  errors::Status Consume(std::string_view nonce, std::string key) {
    core::RuntimeGuardClaims claims = GoodEvidence().claims;
    claims.nonce = std::string(nonce);
    return InCommand(
        [&](store::Tx& tx) {
          return ConsumeGuard(core::CallContext{}, service(), tx, "ws-1", "session-1", claims,
                              std::string(64, 'c'), clock_);
        },
        std::move(key));
  }
};

// Checks both the stored row and the answers. The second use of nonce-1 fails, while nonce-2 under
// the same authority succeeds, which leaves two rows and not three.
TEST_P(GuardLedgerTest, ANonceIsUsedOnceUnderItsAuthority) {
  // The ledger belongs to a session, so session-1 must be there before the first nonce is
  // consumed.
  ASSERT_TRUE(InCommand([&](store::Tx& tx) {
    return EnsureSession(core::CallContext{}, service(), tx, std::nullopt, clock_, Meta());
  }));
  EXPECT_EQ(FaultOf(Consume("nonce-1", "k1")), "ok");
  auto row = RowText("SELECT * FROM session_rsi_policy_guard_uses");
  EXPECT_EQ(row["workspace"], "ws-1");
  EXPECT_EQ(row["session_id"], "session-1");
  EXPECT_EQ(row["nonce"], "nonce-1");
  EXPECT_EQ(row["runtime_policy_authority_digest"], std::string(64, 'a'));
  EXPECT_EQ(row["runtime_guard_digest"], std::string(64, 'c'));
  EXPECT_EQ(row["consumed_at"], "2024-05-01T10:00:00.000250Z");
  // The same nonce under another command key must still be refused: what counts is the pair of
  // authority and nonce, not the command.
  EXPECT_EQ(FaultOf(Consume("nonce-1", "k2")),
            "runtime_policy_precondition_failed 412: Session Host runtime guard evidence was "
            "already consumed.");
  EXPECT_EQ(FaultOf(Consume("nonce-2", "k3")), "ok");
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 2);
}

// Covers both places where ConsumeGuard can meet a store error: the lookup, with the table gone,
// and the insert, with a row the table refuses.
TEST_P(GuardLedgerTest, AStoreFailureIsNotAConsumedNonce) {
  ASSERT_TRUE(InCommand([&](store::Tx& tx) {
    return EnsureSession(core::CallContext{}, service(), tx, std::nullopt, clock_, Meta());
  }));
  // Without its ledger the store fails; that is a store error, never the precondition fault.
  MustExec("DROP TABLE session_rsi_policy_guard_uses");
  // With the table dropped, the lookup before the insert already fails.
  auto done = Consume("nonce-1", "k1");
  ASSERT_FALSE(done);
  // A null result means the error carries no fault, so a caller cannot confuse it with the
  // precondition failure.
  EXPECT_EQ(core::FindFault(done.error()), nullptr) << done.error().Message();
  // An insert refused for another reason (here the session's foreign key) is no "consumed"
  // either.
  MustExec(
      "CREATE TABLE session_rsi_policy_guard_uses (id VARCHAR(160) NOT NULL PRIMARY KEY, "
      "workspace VARCHAR(255) NOT NULL, session_id VARCHAR(160) NOT NULL REFERENCES sessions (id), "
      "runtime_policy_authority_digest VARCHAR(64) NOT NULL, nonce VARCHAR(160) NOT NULL, "
      "runtime_guard_digest VARCHAR(64) NOT NULL, consumed_at VARCHAR(32) NOT NULL, "
      "CONSTRAINT uq_session_rsi_policy_guard_uses_authority_nonce UNIQUE "
      "(runtime_policy_authority_digest, nonce))");
  // This call goes to ConsumeGuard directly because Consume fixes the session id, and here the id
  // must name no stored session.
  core::RuntimeGuardClaims claims = GoodEvidence().claims;
  done = InCommand(
      [&](store::Tx& tx) {
        return ConsumeGuard(core::CallContext{}, service(), tx, "ws-1", "no-such-session", claims,
                            std::string(64, 'c'), clock_);
      },
      "k2");
  ASSERT_FALSE(done);
  EXPECT_EQ(core::FindFault(done.error()), nullptr) << done.error().Message();
  // The refused insert used the same authority and nonce. That this call succeeds shows that the
  // failed command left the nonce unspent.
  EXPECT_EQ(FaultOf(Consume("nonce-1", "k3")), "ok");
}

// The arguments are expected 3 and actual 5. Checking both places they end up in guards against
// swapping them.
TEST(RuntimeGuard, SessionVersionFault) {
  const core::Fault f = SessionVersionFault(3, 5);
  EXPECT_EQ(f.code, "session_version_conflict");
  EXPECT_EQ(f.status, 409);
  EXPECT_EQ(f.detail, "The session version has changed.");
  EXPECT_EQ(f.current_versions.at("session_version"), 5);
  EXPECT_EQ(canonical::Encode(Value(f.metadata)).value_or(""), R"({"expected_session_version":3})");
}

INSTANTIATE_TEST_SUITE_P(Dialects, GuardLedgerTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
