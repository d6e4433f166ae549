/*
 * Checks the issuer and the verifier against each other: guards are issued from valid requests,
 * then presented with matching or altered evidence, callers and policy objects. The request
 * builders return a valid baseline, and each refusal case starts from a fresh copy with a change
 * of its own, so a wrong result points at one rule. Issuer and verifier share one authority and
 * one hand-moved clock, which makes instants exact. Where the issuer would not sign the claims a
 * test needs, they are signed directly with the raw key. Refusals all carry the same text, so the
 * case name printed on failure is what identifies the rule.
 */
#include "runtimepolicy/guard_issuer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/narrow.h"
#include "platform/crypto/crypto.h"
#include "runtimepolicy/testing_guard.h"

namespace darovidiz::runtimepolicy {
namespace {

using namespace testing_guard;
using namespace std::chrono_literals;

// A request that IssuePolicy accepts as it stands. The ids match PolicyMeta, and the goal and
// stream version are both set because one without the other is refused.
PolicyGuardRequest PolicyRequest() {
  PolicyGuardRequest r;
  r.workspace_id = "ws-1";
  r.session_id = "session-1";
  r.actor_id = "actor-1";
  r.root_goal_id = "goal-1";
  r.expected_session_version = 3;
  r.expected_stream_version = 7;
  r.behavior = BehaviorPolicy{"base"};
  r.execution = ExecutionPolicy{"none", "", ""};
  r.runtime_generation = 2;
  r.runtime_lease_id = "lease-1";
  r.nonce = "nonce-1";
  return r;
}

// The function-local static is hashed once, on first use, and later calls return a reference to
// the same string. The nonce in ChildRequest and the hash given to the verifier both come from
// here, so they agree.
const std::string& MultiAgentHash() {
  static const std::string hash = platform::crypto::SHA256Hex("multi-agent policy");
  return hash;
}

// Copies revision and content hash from the receipt, so the projection and the receipt describe
// the same policy as IssueExplicitChild demands. The schema versions keep their defaults, which
// the accepted case relies on being 1.
ExplicitChildGuardRequest ChildRequest() {
  const core::RSIPolicyReceipt receipt = BaseReceipt();
  ExplicitChildGuardRequest r;
  core::RSIPolicyAuthorityProjection& p = r.parent_authority;
  p.authority.workspace_id = "ws-1";
  p.authority.actor_id = "actor-1";
  p.authority.session_id = "parent-1";
  p.authority.root_goal_id = "goal-1";
  p.authority.capability = "continuity";
  p.session_version = 5;
  p.stream_version = 9;
  p.rsi_policy_revision = receipt.revision;
  p.rsi_policy_content_hash = receipt.content_hash;
  // Any 64 lower-case hex digits will do: the issuer checks the form of this hash and copies it
  // into the claims without comparing it with the receipt.
  p.rsi_policy_admission_hash = std::string(64, 'e');
  r.parent_policy = receipt;
  r.runtime_generation = 1;
  r.runtime_lease_id = "lease-7";
  // 11 characters of "multiagent-", 32 of the hash, a dash and 32 zeros make 76, well within the
  // 160 bytes allowed for an identity text.
  r.nonce = ExplicitChildNoncePrefix(MultiAgentHash()) + std::string(32, '0');
  return r;
}

// Names the parent session, not the child's, because the claims of a child admission are bound to
// the parent that admits it.
core::CommandMeta ParentMeta() {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "actor-1";
  meta.session_id = "parent-1";
  meta.idempotency_key = "admit-1";
  return meta;
}

// Workspace, actor and session must equal those of PolicyRequest; changing one of them is enough
// for VerifyPolicy to refuse the guard.
core::CommandMeta PolicyMeta() {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "actor-1";
  meta.session_id = "session-1";
  meta.idempotency_key = "revise-1";
  return meta;
}

// Members are built in the order of declaration, so authority_ and clock_ must stay above issuer_
// and verifier_, which copy the first and keep a pointer to the second. GoogleTest makes a new
// fixture for each test, so a clock moved in one test is back at kIssued in the next.
class IssuerTest : public ::testing::Test {
 protected:
  Authority authority_ = MustAuthority(KeyA());
  platform::time::FixedClock clock_{kIssued};  // tests move it by hand
  GuardIssuer issuer_{authority_, &clock_};
  GuardVerifier verifier_{authority_, &clock_};
  core::CallContext ctx_;
};

// Follows one guard from request to claims to verifier, then moves the clock around both ends of
// its validity without issuing again.
TEST_F(IssuerTest, PolicyGuardCarriesTheRequestAndVerifies) {
  Result<core::RuntimeGuardEvidence> e = issuer_.IssuePolicy(ctx_, PolicyRequest());
  ASSERT_TRUE(e) << e.error().Message();
  const core::RuntimeGuardClaims& c = e->claims;
  EXPECT_EQ(c.workspace_id, "ws-1");
  EXPECT_EQ(c.session_id, "session-1");
  EXPECT_EQ(c.actor_id, "actor-1");
  EXPECT_EQ(c.root_goal_id, "goal-1");
  EXPECT_EQ(c.expected_session_version, 3);
  EXPECT_EQ(c.expected_stream_version, 7);
  // The first three are set only for a child admission and the other five must be absent from
  // every valid guard. They share one expectation, so a failure does not say which of the eight
  // was present.
  EXPECT_FALSE(c.expected_rsi_policy_revision || c.expected_rsi_policy_content_hash ||
               c.expected_rsi_policy_admission_hash || c.requested_execution_policy_hash ||
               c.owner_consent_receipt_id || c.rollout_revision || c.rollout_policy_digest ||
               c.risk_notice_revision);
  EXPECT_EQ(c.runtime_generation, 2);
  EXPECT_EQ(c.runtime_lease_id, "lease-1");
  EXPECT_EQ(c.runtime_policy_authority_digest, authority_.Digest());
  EXPECT_EQ(c.nonce, "nonce-1");
  EXPECT_EQ(c.issued_at, kIssued);
  // The fixture's issuer is given no ttl, so this is the default of 60 seconds, in microseconds.
  EXPECT_EQ(c.expires_at, kIssued.AddMicros(60'000'000));
  // Checks signature and claims alone; the verifier calls that follow also compare the caller and
  // the policy objects.
  EXPECT_TRUE(authority_.Verify(kIssued, *e));

  EXPECT_EQ(TextOf(verifier_.VerifyPolicy(ctx_, PolicyMeta(), *e, BaseBehavior(), BaseBudget(),
                                          BaseExecution())),
            "ok");
  // Valid up to its last microsecond, refused from 60 seconds on.
  clock_.Set(kIssued.AddMicros(59'999'999));
  EXPECT_TRUE(verifier_.VerifyPolicy(ctx_, PolicyMeta(), *e, BaseBehavior(), BaseBudget(),
                                     BaseExecution()));
  // The start of the interval is inclusive, so one microsecond before issued_at is the nearest
  // instant at which the guard is not valid yet.
  clock_.Set(kIssued.AddMicros(-1));
  EXPECT_EQ(TextOf(verifier_.VerifyPolicy(ctx_, PolicyMeta(), *e, BaseBehavior(), BaseBudget(),
                                          BaseExecution())),
            kGuardText);
  // The end is exclusive: at expires_at itself the guard is already refused, although one
  // microsecond earlier it passed.
  clock_.Set(kIssued.AddMicros(60'000'000));
  EXPECT_EQ(TextOf(verifier_.VerifyPolicy(ctx_, PolicyMeta(), *e, BaseBehavior(), BaseBudget(),
                                          BaseExecution())),
            kGuardText);
}

// Runs the ttl through its default, its cap and values between, and checks that truncating the
// issue instant leaves the lifetime untouched.
TEST_F(IssuerTest, LifetimeAndIssueInstant) {
  struct Case {
    // Held in nanoseconds, the issuer's own unit, so that literals from microseconds to minutes
    // convert without loss.
    std::chrono::nanoseconds ttl;
    int64_t lifetime_micros;
  };
  // Zero and -5 seconds fall back to 60 seconds; 300 seconds is the largest ttl kept as given, and
  // 10 minutes is cut to it. One microsecond is the smallest lifetime the claim rules accept,
  // since they count in whole microseconds and need more than zero.
  const std::vector<Case> cases = {
      {0ns, 60'000'000},   {-5s, 60'000'000},    {30s, 30'000'000},
      {300s, 300'000'000}, {10min, 300'000'000}, {1us, 1},
  };
  // The clock's sub-microsecond part is dropped from the issue instant.
  clock_.Set(kIssued.AddNanos(999));
  // With the clock at kIssued plus 999 nanoseconds, every case must still report kIssued exactly:
  // truncation goes down and never rounds up to the next microsecond.
  for (const Case& c : cases) {
    GuardIssuer issuer(authority_, &clock_, c.ttl);
    Result<core::RuntimeGuardEvidence> e = issuer.IssuePolicy(ctx_, PolicyRequest());
    ASSERT_TRUE(e) << c.ttl.count() << ": " << e.error().Message();
    EXPECT_EQ(e->claims.issued_at, kIssued) << c.ttl.count();
    EXPECT_EQ(e->claims.expires_at.MicrosSince(e->claims.issued_at), c.lifetime_micros)
        << c.ttl.count();
  }
  // Without a clock: the wall clock, in whole microseconds.
  GuardIssuer wall(authority_);
  Result<core::RuntimeGuardEvidence> e = wall.IssuePolicy(ctx_, PolicyRequest());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->claims.issued_at.nanos % 1000, 0);
  // The verifier is built without a clock too, so both sides read the wall clock. It reads
  // slightly later than the issuer did, which the 60-second lifetime easily covers.
  EXPECT_TRUE(
      GuardVerifier(authority_)
          .VerifyPolicy(ctx_, PolicyMeta(), *e, BaseBehavior(), BaseBudget(), BaseExecution()));
}

// Most cases break a rule that IssuePolicy tests itself. The last one passes those tests, as
// "nonce " is not empty, and is refused only when Issue applies the identity text rule, so the
// table covers both layers.
TEST_F(IssuerTest, PolicyRequestsOutsideTheRulesAreRefused) {
  using R = PolicyGuardRequest;
  struct Case {
    const char* name;
    std::function<void(R&)> edit;
  };
  const std::vector<Case> cases = {
      {"no workspace", [](R& r) { r.workspace_id.clear(); }},
      {"no session", [](R& r) { r.session_id.clear(); }},
      {"no actor", [](R& r) { r.actor_id.clear(); }},
      {"root goal without stream version", [](R& r) { r.expected_stream_version.reset(); }},
      {"stream version without root goal", [](R& r) { r.root_goal_id.reset(); }},
      {"session version 0", [](R& r) { r.expected_session_version = 0; }},
      {"negative generation", [](R& r) { r.runtime_generation = -1; }},
      {"no lease", [](R& r) { r.runtime_lease_id.clear(); }},
      {"no nonce", [](R& r) { r.nonce.clear(); }},
      {"retired behaviour", [](R& r) { r.behavior.mode = "rsi_auto"; }},
      {"behaviour in upper case", [](R& r) { r.behavior.mode = "Base"; }},
      {"isolated execution", [](R& r) { r.execution.kernel_isolation = "mxc_appcontainer_v1"; }},
      {"risk notice", [](R& r) { r.execution.risk_notice_revision = "notice-1"; }},
      {"owner consent", [](R& r) { r.execution.owner_consent_receipt_id = "consent-1"; }},
      {"claim text with a trailing space", [](R& r) { r.nonce = "nonce "; }},
  };
  // The request is rebuilt for each case, so an edit cannot carry over and hide or cause a later
  // refusal.
  for (const Case& c : cases) {
    R r = PolicyRequest();
    c.edit(r);
    EXPECT_EQ(TextOf(issuer_.IssuePolicy(ctx_, r)), kGuardText) << c.name;
  }
  // Removing either value alone is refused in the table above; removing both describes a session
  // without a root goal, which is allowed.
  R unbound = PolicyRequest();
  unbound.root_goal_id.reset();
  unbound.expected_stream_version.reset();
  EXPECT_EQ(TextOf(issuer_.IssuePolicy(ctx_, unbound)), "ok");
  // A default-constructed Authority holds no key, so even a valid request is refused.
  EXPECT_EQ(TextOf(GuardIssuer(Authority()).IssuePolicy(ctx_, PolicyRequest())), kGuardText);
}

// The issuer never sees a multi-agent policy revision, so the 3 passed to the verifier is not
// compared with a claim; the policy is tied to the guard by its hash, through the nonce.
TEST_F(IssuerTest, ExplicitChildGuardBindsTheParentAndVerifies) {
  const ExplicitChildGuardRequest request = ChildRequest();
  Result<core::RuntimeGuardEvidence> e = issuer_.IssueExplicitChild(ctx_, request);
  ASSERT_TRUE(e) << e.error().Message();
  const core::RuntimeGuardClaims& c = e->claims;
  const core::RSIPolicyAuthorityProjection& p = request.parent_authority;
  EXPECT_EQ(c.session_id, "parent-1");
  EXPECT_EQ(c.root_goal_id, "goal-1");
  EXPECT_EQ(c.expected_session_version, 5);
  EXPECT_EQ(c.expected_stream_version, 9);
  EXPECT_EQ(c.expected_rsi_policy_revision, p.rsi_policy_revision);
  EXPECT_EQ(c.expected_rsi_policy_content_hash, p.rsi_policy_content_hash);
  EXPECT_EQ(c.expected_rsi_policy_admission_hash, p.rsi_policy_admission_hash);
  EXPECT_EQ(c.runtime_generation, 1);
  EXPECT_EQ(c.runtime_lease_id, "lease-7");
  EXPECT_EQ(c.nonce, request.nonce);
  EXPECT_EQ(c.expires_at, kIssued.AddMicros(60'000'000));
  EXPECT_EQ(TextOf(verifier_.VerifyExplicitChildAdmission(
                ctx_, ParentMeta(), *e, request.parent_policy, 3, MultiAgentHash())),
            "ok");
}

// The edits fall into two groups: fields malformed in themselves, and a well-formed projection
// that disagrees with its receipt or comes with a receipt that fails validation.
TEST_F(IssuerTest, ExplicitChildRequestsOutsideTheRulesAreRefused) {
  using R = ExplicitChildGuardRequest;
  struct Case {
    const char* name;
    std::function<void(R&)> edit;
  };
  // The cases on another revision or content need values that pass the form checks, or they would
  // never reach the comparison with the receipt. Revision 5 is above 0 and 64 times 'b' is a
  // lower-case digest; both must stay different from what BaseReceipt holds. The broken receipt
  // hash leaves revision and content hash matching, so only ValidateReceipt can refuse it.
  const std::vector<Case> cases = {
      {"projection schema 2", [](R& r) { r.parent_authority.schema_version = 2; }},
      {"authority schema 2", [](R& r) { r.parent_authority.authority.schema_version = 2; }},
      {"child-task capability",
       [](R& r) { r.parent_authority.authority.capability = "rsi_child_task"; }},
      {"no workspace", [](R& r) { r.parent_authority.authority.workspace_id.clear(); }},
      {"no actor", [](R& r) { r.parent_authority.authority.actor_id.clear(); }},
      {"no session", [](R& r) { r.parent_authority.authority.session_id.clear(); }},
      {"unbound parent", [](R& r) { r.parent_authority.authority.root_goal_id.reset(); }},
      {"session version 0", [](R& r) { r.parent_authority.session_version = 0; }},
      {"no stream version", [](R& r) { r.parent_authority.stream_version.reset(); }},
      {"policy revision 0", [](R& r) { r.parent_authority.rsi_policy_revision = 0; }},
      {"upper-case content hash",
       [](R& r) { r.parent_authority.rsi_policy_content_hash = std::string(64, 'A'); }},
      {"short admission hash",
       [](R& r) { r.parent_authority.rsi_policy_admission_hash = std::string(63, 'e'); }},
      {"negative generation", [](R& r) { r.runtime_generation = -1; }},
      {"no lease", [](R& r) { r.runtime_lease_id.clear(); }},
      {"no nonce", [](R& r) { r.nonce.clear(); }},
      {"receipt of another revision", [](R& r) { r.parent_authority.rsi_policy_revision = 5; }},
      {"receipt of another content",
       [](R& r) { r.parent_authority.rsi_policy_content_hash = std::string(64, 'b'); }},
      {"receipt hash broken",
       [](R& r) { r.parent_policy.budget_policy_hash = std::string(64, 'b'); }},
      {"receipt without execution", [](R& r) { r.parent_policy.execution.reset(); }},
  };
  for (const Case& c : cases) {
    R r = ChildRequest();
    c.edit(r);
    EXPECT_EQ(TextOf(issuer_.IssueExplicitChild(ctx_, r)), kGuardText) << c.name;
  }
  EXPECT_EQ(TextOf(GuardIssuer(Authority()).IssueExplicitChild(ctx_, ChildRequest())), kGuardText);
}

// The verifier's view of a policy revision: signed evidence bound to the caller, canonical Base
// objects and no consent or rollout claims.
class VerifierTest : public IssuerTest {
 protected:
  // Dereferences the result unchecked, since PolicyRequest is expected to be accepted; the guard
  // is valid as long as the clock stays at kIssued.
  core::RuntimeGuardEvidence Issued() { return *issuer_.IssuePolicy(ctx_, PolicyRequest()); }
};

// One valid guard is reused throughout; each refused case changes the caller, the evidence or one
// policy object and leaves the other arguments acceptable.
TEST_F(VerifierTest, PolicyRevisionRefusals) {
  const core::RuntimeGuardEvidence good = Issued();
  // Takes the object by value, so the baseline stays as it was. Set replaces the value of a
  // present key or adds a new one, which serves both the wrong-value and the extra-key cases.
  auto with = [](canonical::Object o, std::string key, canonical::Value v) {
    o.Set(std::move(key), std::move(v));
    return canonical::Value(o);
  };
  struct Case {
    const char* name;
    core::CommandMeta meta;
    core::RuntimeGuardEvidence evidence;
    canonical::Value behavior;
    canonical::Value budget;
    canonical::Value execution;
    const char* want;
  };
  core::CommandMeta other_session = PolicyMeta();
  other_session.session_id = "session-2";
  core::CommandMeta other_actor = PolicyMeta();
  other_actor.actor.actor_id = "actor-2";
  core::CommandMeta other_workspace = PolicyMeta();
  other_workspace.workspace.workspace_id = "ws-2";
  // Issue refuses claims with consent or rollout fields, so these variants are signed with SignRaw
  // under KeyA. Their signature matches the verifier's authority, and what remains to refuse them
  // is the claim itself.
  core::RuntimeGuardClaims consent = good.claims;
  consent.requested_execution_policy_hash =
      *PolicyFingerprint(kExecutionPolicyKind, BaseExecution());
  core::RuntimeGuardClaims owner = good.claims;
  owner.owner_consent_receipt_id = "consent-1";
  // Changes the claims but keeps the old signature, which covers the original nonce.
  core::RuntimeGuardEvidence tampered = good;
  tampered.claims.nonce = "nonce-2";
  core::RuntimeGuardClaims rollout = good.claims;
  rollout.rollout_revision = 1;
  core::RuntimeGuardClaims rollout_digest = good.claims;
  rollout_digest.rollout_policy_digest = std::string(64, 'a');
  core::RuntimeGuardClaims risk = good.claims;
  risk.risk_notice_revision = "notice-1";
  // Signed by another authority, naming it.
  Authority other = MustAuthority(KeyB());
  core::RuntimeGuardClaims by_other = good.claims;
  // Without this line the claims would still name the first authority, and Issue signs only claims
  // that name its own.
  by_other.runtime_policy_authority_digest = other.Digest();
  const core::RuntimeGuardEvidence other_guard = *other.Issue(by_other);

  const canonical::Value b = BaseBehavior(), u = BaseBudget(), x = BaseExecution();
  // Copies every key but max_depth, turning the nine budget keys into eight. The verifier requires
  // the exact set, so one key too few is refused just like the tenth key added below.
  canonical::Object eight_keys = BaseBudget();
  canonical::Object budget_without;
  for (const auto& [k, v] : eight_keys) {
    if (k != "max_depth") budget_without.Set(k, v);
  }
  // A budget with max_children 999 is accepted because the verifier looks at the keys and leaves
  // the values to the Core. Behaviour and execution are held to exact content: "1" is not the
  // number 1, and an empty consent text is not the same as an absent consent.
  const std::vector<Case> cases = {
      {"accepted", PolicyMeta(), good, b, u, x, "ok"},
      {"budget values are not looked at", PolicyMeta(), good, b,
       with(BaseBudget(), "max_children", canonical::Value(int64_t{999})), x, "ok"},
      {"another session", other_session, good, b, u, x, kGuardText},
      {"another actor", other_actor, good, b, u, x, kGuardText},
      {"another workspace", other_workspace, good, b, u, x, kGuardText},
      {"tampered claims", PolicyMeta(), tampered, b, u, x, kGuardText},
      {"requested execution hash", PolicyMeta(), SignRaw(KeyA(), consent), b, u, x, kGuardText},
      {"owner consent", PolicyMeta(), SignRaw(KeyA(), owner), b, u, x, kGuardText},
      {"rollout revision", PolicyMeta(), SignRaw(KeyA(), rollout), b, u, x, kGuardText},
      {"rollout digest", PolicyMeta(), SignRaw(KeyA(), rollout_digest), b, u, x, kGuardText},
      {"risk notice", PolicyMeta(), SignRaw(KeyA(), risk), b, u, x, kGuardText},
      {"another authority", PolicyMeta(), other_guard, b, u, x, kGuardText},
      {"retired behaviour", PolicyMeta(), good, with(BaseBehavior(), "mode", "rsi_auto"), u, x,
       kGuardText},
      {"behaviour with a sixth key", PolicyMeta(), good, with(BaseBehavior(), "extra", 1), u, x,
       kGuardText},
      {"other protocol revision", PolicyMeta(), good,
       with(BaseBehavior(), "rlm_protocol_revision", "rlm-repl-v2"), u, x, kGuardText},
      {"schema version as text", PolicyMeta(), good, with(BaseBehavior(), "schema_version", "1"), u,
       x, kGuardText},
      {"isolated execution", PolicyMeta(), good, b, u,
       with(BaseExecution(), "kernel_isolation", "mxc_appcontainer_v1"), kGuardText},
      {"execution with a risk notice", PolicyMeta(), good, b, u,
       with(BaseExecution(), "risk_notice_revision", "notice-1"), kGuardText},
      {"execution with an empty consent text", PolicyMeta(), good, b, u,
       with(BaseExecution(), "owner_consent_receipt_id", ""), kGuardText},
      {"no execution", PolicyMeta(), good, b, u, canonical::Value(), kGuardText},
      {"execution null", PolicyMeta(), good, b, u, canonical::Null{}, kGuardText},
      {"budget with eight keys", PolicyMeta(), good, b, budget_without, x, kGuardText},
      {"budget with a tenth key", PolicyMeta(), good, b, with(BaseBudget(), "max_turns", 1), x,
       kGuardText},
      {"budget not an object", PolicyMeta(), good, b, canonical::Value("budget"), x, kGuardText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        TextOf(verifier_.VerifyPolicy(ctx_, c.meta, c.evidence, c.behavior, c.budget, c.execution)),
        c.want)
        << c.name;
  }
}

// Each refusal here concerns evidence that is genuine and within its lifetime, so the cause is the
// verifier's authority or the operation called.
TEST_F(VerifierTest, VerifierWithoutAuthorityOrChildAdmissionRefuses) {
  const core::RuntimeGuardEvidence good = Issued();
  // Uses the fixture's clock, which rules out expiry and leaves the missing authority as the
  // reason for refusal.
  GuardVerifier none(Authority(), &clock_);
  EXPECT_EQ(TextOf(none.VerifyPolicy(ctx_, PolicyMeta(), good, BaseBehavior(), BaseBudget(),
                                     BaseExecution())),
            kGuardText);
  core::RuntimeGuardEvidence child = *issuer_.IssueExplicitChild(ctx_, ChildRequest());
  EXPECT_EQ(TextOf(none.VerifyExplicitChildAdmission(ctx_, ParentMeta(), child, BaseReceipt(), 3,
                                                     MultiAgentHash())),
            kGuardText);
  // The same evidence and caller pass VerifyExplicitChildAdmission; this entry point has no
  // multi-agent policy to check against and refuses every call.
  EXPECT_EQ(TextOf(verifier_.VerifyChildAdmission(ctx_, ParentMeta(), child, BaseReceipt())),
            kGuardText);
  // Another authority's verifier refuses guards that verify here.
  GuardVerifier other(MustAuthority(KeyB()), &clock_);
  // KeyB gives both a different authority digest and a different signature, so guards do not carry
  // over between authorities.
  EXPECT_EQ(TextOf(other.VerifyPolicy(ctx_, PolicyMeta(), good, BaseBehavior(), BaseBudget(),
                                      BaseExecution())),
            kGuardText);
}

// The Core finds the child-admission side of its verifier by a type test.
TEST_F(VerifierTest, CoreFindsTheExplicitChildVerifier) {
  // Held through the policy side of the interface, as the Core holds it. The search for the child
  // side succeeds only because GuardVerifier derives from both interfaces; dropping the second
  // base would make this test fail.
  std::shared_ptr<const core::RuntimeGuardVerifier> held =
      std::make_shared<GuardVerifier>(authority_, &clock_);
  EXPECT_NE(core::Narrow<core::ExplicitChildGuardVerifier>(held.get()), nullptr);
}

// Alters the claims, the receipt, the caller or the multi-agent policy around one valid child
// guard. The verifier must compare them with each other, since each can be well formed alone.
TEST_F(VerifierTest, ExplicitChildAdmissionRefusals) {
  const ExplicitChildGuardRequest request = ChildRequest();
  const core::RuntimeGuardEvidence good = *issuer_.IssueExplicitChild(ctx_, request);
  const core::RSIPolicyReceipt receipt = request.parent_policy;
  const std::string other_hash = platform::crypto::SHA256Hex("another policy");

  // Signs the edited claims again with the key behind authority_, so the signature stays valid and
  // the refusal has to come from the edited claim.
  auto resign = [&](std::function<void(core::RuntimeGuardClaims&)> edit) {
    core::RuntimeGuardClaims c = good.claims;
    edit(c);
    return SignRaw(KeyA(), c);
  };
  // Works on a copy of the receipt while the guard stays as issued, the reverse of resign.
  auto receipt_with = [&](std::function<void(core::RSIPolicyReceipt&)> edit) {
    core::RSIPolicyReceipt r = receipt;
    edit(r);
    return r;
  };
  core::RuntimeGuardEvidence garbage = good;
  garbage.signature = "not a signature";
  core::CommandMeta child_meta = ParentMeta();
  // The claims name "parent-1", so a caller acting as the child's own session does not match them.
  child_meta.session_id = "child-1";

  struct Case {
    const char* name;
    core::CommandMeta meta;
    core::RuntimeGuardEvidence evidence;
    core::RSIPolicyReceipt parent;
    int64_t revision;
    std::string hash;
    const char* want;
  };
  const std::string prefix_other = ExplicitChildNoncePrefix(other_hash);
  canonical::Object isolated = BaseExecution();
  // The trailing space makes a text that differs from "none" by one character, so a verifier that
  // trimmed the value before comparing would fail this case.
  isolated.Set("kernel_isolation", "none ");
  // The nonce without its dash agrees with the expected prefix for 43 characters and has "x" as
  // the 44th, which shows that the dash counts as part of the prefix. Expected revision 5 works as
  // a mismatch only while BaseReceipt holds another revision. The claim without an admission hash
  // shows that the hash must be present even though the receipt's other values match.
  const std::vector<Case> cases = {
      {"accepted", ParentMeta(), good, receipt, 3, MultiAgentHash(), "ok"},
      {"multi-agent revision 0", ParentMeta(), good, receipt, 0, MultiAgentHash(), kGuardText},
      {"revision 0 before the signature", ParentMeta(), garbage, receipt, 0, MultiAgentHash(),
       kGuardText},
      {"upper-case multi-agent hash", ParentMeta(), good, receipt, 3, std::string(64, 'A'),
       kGuardText},
      {"nonce of another multi-agent policy", ParentMeta(),
       resign([&](auto& c) { c.nonce = prefix_other + std::string(32, '0'); }), receipt, 3,
       MultiAgentHash(), kGuardText},
      {"nonce without its prefix", ParentMeta(), resign([](auto& c) { c.nonce = "nonce-1"; }),
       receipt, 3, MultiAgentHash(), kGuardText},
      {"nonce prefix without its dash", ParentMeta(),
       resign([&](auto& c) { c.nonce = "multiagent-" + MultiAgentHash().substr(0, 32) + "x"; }),
       receipt, 3, MultiAgentHash(), kGuardText},
      {"bad signature", ParentMeta(), garbage, receipt, 3, MultiAgentHash(), kGuardText},
      {"the child's meta", child_meta, good, receipt, 3, MultiAgentHash(), kGuardText},
      {"no expected policy revision", ParentMeta(),
       resign([](auto& c) { c.expected_rsi_policy_revision.reset(); }), receipt, 3,
       MultiAgentHash(), kGuardText},
      {"another expected policy revision", ParentMeta(),
       resign([](auto& c) { c.expected_rsi_policy_revision = 5; }), receipt, 3, MultiAgentHash(),
       kGuardText},
      {"another expected content hash", ParentMeta(),
       resign([&](auto& c) { c.expected_rsi_policy_content_hash = other_hash; }), receipt, 3,
       MultiAgentHash(), kGuardText},
      {"no expected admission hash", ParentMeta(),
       resign([](auto& c) { c.expected_rsi_policy_admission_hash.reset(); }), receipt, 3,
       MultiAgentHash(), kGuardText},
      {"rollout claim", ParentMeta(), resign([](auto& c) { c.rollout_revision = 1; }), receipt, 3,
       MultiAgentHash(), kGuardText},
      {"receipt without execution", ParentMeta(), good,
       receipt_with([](auto& r) { r.execution.reset(); }), 3, MultiAgentHash(), kGuardText},
      {"receipt of a retired mode", ParentMeta(), good,
       receipt_with([](auto& r) { r.mode = "rsi_base"; }), 3, MultiAgentHash(), kGuardText},
      {"receipt with another isolation", ParentMeta(), good,
       receipt_with([&](auto& r) { r.execution = isolated; }), 3, MultiAgentHash(), kGuardText},
      {"receipt behaviour with a sixth key", ParentMeta(), good,
       receipt_with([](auto& r) { r.behavior.Set("extra", true); }), 3, MultiAgentHash(),
       kGuardText},
  };
  // Revision and hash of the multi-agent policy come from the case rather than the guard, as they
  // are the caller's statement of the policy the child is to run under.
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(verifier_.VerifyExplicitChildAdmission(ctx_, c.meta, c.evidence, c.parent,
                                                            c.revision, c.hash)),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::runtimepolicy
