// The Core service composed with the runtime policy's own verifier, as the daemon wires them:
// evidence signed by the authority is admitted once; evidence changed after signing, signed by
// another key or naming one of the Core's fixed labels is refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/rsipolicy/rsipolicy.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/testing_guard.h"
#include "service/session.h"
#include "service/session_testing.h"

namespace darovidiz::cmd {
namespace {

using service::BaseBehaviorPolicy;
using service::BaseBudgetPolicy;
using service::CoreDialects;

namespace tg = runtimepolicy::testing_guard;
using canonical::Value;

// Each test runs against its own service and one newly created session, with a verifier built on
// key A's authority. Claims describes a guard for that session, Issued has the authority sign it,
// and Command wraps the result in a policy revision that the tests submit. The claims and the
// verifier share the fixture's clock, so moving clock_ ages evidence that is already signed.
// Session version 1 is written into both the claims and the command, so a test can land only one
// real policy change before those helpers go stale.
class GuardVerifierTest : public service::SessionTestBase {
 protected:
  void SetUp() override {
    service::SessionTestBase::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the service is built.
    if (IsSkipped() || HasFatalFailure()) return;
    authority_ = tg::MustAuthority(tg::KeyA());
    // The authority must be assigned before this point, because the verifier is constructed from
    // it here. The macro stops SetUp if MakeService fails fatally inside its own body.
    ASSERT_NO_FATAL_FAILURE(
        MakeService(std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_)));
    auto made = service().CreateSession(core::CallContext{}, Meta("create-1", ""), {});
    ASSERT_TRUE(made) << FaultText(made);
    id_ = made->value.session.session.session_id;
  }

  core::RuntimeGuardClaims Claims(std::string nonce) const {
    core::RuntimeGuardClaims c;
    c.workspace_id = "ws-1";
    c.session_id = id_;
    c.actor_id = "user-1";
    c.expected_session_version = 1;
    c.runtime_generation = 2;
    c.runtime_lease_id = "lease-2";
    c.runtime_policy_authority_digest = authority_.Digest();
    c.nonce = std::move(nonce);
    c.issued_at = clock_;
    // The window is 60 seconds, in microseconds, counted from the fixture's current time.
    c.expires_at = clock_.AddMicros(60'000'000);
    return c;
  }

  core::RuntimeGuardEvidence Issued(std::string nonce) const {
    // A failed issue is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The caller then gets empty evidence and the test goes on, already marked as
    // failed.
    auto e = authority_.Issue(Claims(std::move(nonce)));
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return e.value_or(core::RuntimeGuardEvidence{});
  }

  core::ReviseRSIPolicyCommand Command(core::RuntimeGuardEvidence evidence,
                                       bool change_budget = true) const {
    core::ReviseRSIPolicyCommand cmd;
    cmd.session_id = id_;
    cmd.expected_session_version = 1;
    cmd.behavior = BaseBehaviorPolicy();
    cmd.budget = BaseBudgetPolicy();
    // This makes the budget differ from the base policy, so an admitted command creates a new
    // revision. With false the policy stays equal to the current one and the session version does
    // not move.
    if (change_budget) cmd.budget.Set("max_children", Value(2));
    cmd.runtime_guard = std::move(evidence);
    return cmd;
  }

  runtimepolicy::Authority authority_;
  std::string id_;
};

TEST_P(GuardVerifierTest, EvidenceChangedAfterSigningIsRefused) {
  const std::string untrusted =
      "runtime_policy_precondition_failed 412: runtime guard is unavailable or untrusted";
  const std::string label =
      "runtime_policy_precondition_failed 412: Session Host runtime guard evidence is untrusted, "
      "expired, or not yet valid.";
  using Edit = std::function<void(core::RuntimeGuardEvidence&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // Most edits alter a claim but keep the old signature, down to one microsecond of expiry. The
  // label cases are signed again with key A, so the signature is not what refuses them. The
  // session case also breaks the signature yet expects the binding message, which pins that check
  // as the one reported first.
  const std::vector<Case> cases = {
      {"signature", [](auto& e) { e.signature[0] = e.signature[0] == '0' ? '1' : '0'; }, untrusted},
      {"nonce", [](auto& e) { e.claims.nonce += "x"; }, untrusted},
      {"lease", [](auto& e) { e.claims.runtime_lease_id = "lease-9"; }, untrusted},
      {"generation", [](auto& e) { e.claims.runtime_generation = 3; }, untrusted},
      {"expiry, still within five minutes",
       [](auto& e) { e.claims.expires_at = e.claims.expires_at.AddMicros(1); }, untrusted},
      {"expected policy revision", [](auto& e) { e.claims.expected_rsi_policy_revision = 1; },
       untrusted},
      {"signed by another key", [](auto& e) { e = tg::SignRaw(tg::KeyB(), e.claims); }, untrusted},
      {"another authority's own guard",
       [](auto& e) {
         // This guard is consistent in itself, with key B's digest and signature, so only the
         // verifier's own authority can tell it apart.
         auto other = tg::MustAuthority(tg::KeyB());
         auto claims = e.claims;
         claims.runtime_policy_authority_digest = other.Digest();
         e = *other.Issue(claims);
       },
       untrusted},
      {"the bootstrap label, signed by the key",
       [](auto& e) {
         auto claims = e.claims;
         claims.runtime_policy_authority_digest = std::string(rsipolicy::kBootstrapAuthorityDigest);
         e = tg::SignRaw(tg::KeyA(), claims);
       },
       label},
      {"the first-root label, signed by the key",
       [](auto& e) {
         auto claims = e.claims;
         claims.runtime_policy_authority_digest =
             "ecf406b000d9ce9033230dd3efbc9bf53c301c371ef6ffda2779d089bd3977b3";
         e = tg::SignRaw(tg::KeyA(), claims);
       },
       label},
      {"another session", [](auto& e) { e.claims.session_id = "session-9"; },
       "runtime_policy_precondition_failed 412: Session Host runtime guard evidence does not "
       "bind this canonical policy mutation."},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    // Every case gets a new nonce, so no refusal can come from reuse.
    core::RuntimeGuardEvidence evidence = Issued("nonce-" + std::to_string(n));
    c.edit(evidence);
    EXPECT_EQ(FaultText(service().ReviseRSIPolicy(
                  core::CallContext{}, Meta("k-" + std::to_string(n), id_), Command(evidence))),
              c.want)
        << c.name;
  }
  // Refusals must leave nothing behind: no nonce is recorded as used, and the single revision is
  // the one the session started with. The admitted command below still relies on version 1.
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 0);
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);

  // The evidence as issued is admitted.
  auto done = service().ReviseRSIPolicy(core::CallContext{}, Meta("k-ok", id_),
                                        Command(Issued("nonce-ok")));
  ASSERT_TRUE(done) << FaultText(done);
  EXPECT_EQ(done->value.version, 2);
  EXPECT_EQ(done->value.rsi_policy.revision, 2);
  // The stored revision keeps the digest and lease taken from the guard's claims.
  EXPECT_EQ(Revision(id_, 2)["runtime_policy_authority_digest"], authority_.Digest());
  EXPECT_EQ(Revision(id_, 2)["runtime_lease_id"], "lease-2");
}

TEST_P(GuardVerifierTest, SignedEvidenceIsUsedOnce) {
  // The budget stays unchanged so that the first call leaves the version at 1. Otherwise the
  // second call could be refused for a stale version instead of the consumed nonce.
  const core::RuntimeGuardEvidence evidence = Issued("nonce-1");
  auto first =
      service().ReviseRSIPolicy(core::CallContext{}, Meta("k-1", id_), Command(evidence, false));
  ASSERT_TRUE(first) << FaultText(first);
  EXPECT_EQ(first->value.version, 1) << "no change, no new revision";
  EXPECT_EQ(FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("k-2", id_),
                                                Command(evidence, false))),
            "runtime_policy_precondition_failed 412: Session Host runtime guard evidence was "
            "already consumed.");
  // Expired evidence, even correctly signed, is refused by the window check.
  const core::RuntimeGuardEvidence late = Issued("nonce-2");
  // The clock moves by exactly the evidence's lifetime, so now equals expires_at. The refusal
  // shows that the end of the window is exclusive.
  clock_ = clock_.AddMicros(60'000'000);
  EXPECT_EQ(
      FaultText(service().ReviseRSIPolicy(core::CallContext{}, Meta("k-3", id_), Command(late))),
      "runtime_policy_precondition_failed 412: Session Host runtime guard evidence is "
      "untrusted, expired, or not yet valid.");
}

// Each test above runs once for every dialect that CoreDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, GuardVerifierTest, CoreDialects(), platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::cmd
