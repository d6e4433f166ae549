/*
 * Exercises child admission, its replay and the listing through the service against a real store,
 * once for each SQL dialect. The fixture shares one authority between the issuer of guards and the
 * verifier inside the service, so a test gets valid evidence and then spoils one thing at a time.
 * Failures are compared as whole fault texts, which also pins down which check answers first.
 * Several tests change rows directly to reach states that the service itself would not write.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/testing_guard.h"
#include "service/session.h"
#include "service/session_testing.h"
#include "service/sqlcodec.h"
#include "store/store_testing.h"

namespace darovidiz::service {
namespace {

namespace tg = runtimepolicy::testing_guard;

// 32 and 32 characters make the 64 of a digest. It also serves as a well-formed but wrong hash
// wherever a test needs one that passes the format check.
const std::string kMultiAgentHash = std::string(32, 'c') + std::string(32, 'd');

using canonical::Object;
using canonical::Value;

// The runtime policy's verifier seen through the policy checks alone: it does not admit explicit
// children.
class PolicyOnlyVerifier final : public core::RuntimeGuardVerifier {
 public:
  explicit PolicyOnlyVerifier(std::shared_ptr<const core::RuntimeGuardVerifier> inner)
      : inner_(std::move(inner)) {}
  // Both overrides only forward, so policies and guards are still checked for real. What is left
  // out is the explicit-child interface, which this class doesn't implement, and that is why
  // admission finds no verifier for it.
  errors::Status VerifyChildAdmission(const core::CallContext& ctx, const core::CommandMeta& meta,
                                      const core::RuntimeGuardEvidence& evidence,
                                      const core::RSIPolicyReceipt& parent) const override {
    return inner_->VerifyChildAdmission(ctx, meta, evidence, parent);
  }
  errors::Status VerifyPolicy(const core::CallContext& ctx, const core::CommandMeta& meta,
                              const core::RuntimeGuardEvidence& evidence, const Value& behavior,
                              const Value& budget, const Value& execution) const override {
    return inner_->VerifyPolicy(ctx, meta, evidence, behavior, budget, execution);
  }

 private:
  std::shared_ptr<const core::RuntimeGuardVerifier> inner_;
};

// A transaction on which the read of a policy revision's root finds no row, while every other
// read of the revision still finds it.
class RevisionRootlessTx final : public store::ForwardingTx {
 public:
  using ForwardingTx::ForwardingTx;
  sql::Row QueryRow(std::string_view sql, std::span<const sql::Param> args) override {
    // The blank right after the column and the exact table name limit this to the read that
    // selects the root alone. The wider binding query starts with "SELECT root_goal_id, " and
    // passes through unchanged.
    if (sql.starts_with("SELECT root_goal_id FROM session_rsi_policy_revisions ")) {
      // Adds a condition that is never true, so the statement still runs with the same
      // placeholders and arguments but finds no row. This relies on the query ending in its WHERE
      // clause.
      return ForwardingTx::QueryRow(std::string(sql) + " AND 1 = 0", args);
    }
    return ForwardingTx::QueryRow(sql, args);
  }
};

class ChildSessionTest : public SessionTestBase {
 protected:
  void SetUp() override {
    SessionTestBase::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so it has to
    // be asked for here before the fixture uses the store.
    if (IsSkipped() || HasFatalFailure()) return;
    // The order matters: the verifier is built from the authority, and the service from the
    // verifier. Guard issues with the same authority, which is what makes its evidence acceptable.
    authority_ = tg::MustAuthority(tg::KeyA());
    verifier_ = std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_);
    ASSERT_NO_FATAL_FAILURE(MakeService(verifier_));
    ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1"));
    // Binds session-1 to its root through the service, which makes it the valid parent of most
    // tests.
    ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
  }

  // A session of user-1 bound to goal-1 whose revision 1 holds the behavior and execution
  // policies given and is bound to revision_root.
  void SeedParent(const std::string& id, const Object& behavior, const Object& execution,
                  std::optional<std::string> revision_root) {
    // Writes the session and its revision below the service, because the states wanted here can't
    // be had through its commands. Callers wrap it in ASSERT_NO_FATAL_FAILURE, as the assertion at
    // the end only leaves this helper.
    const core::CommandMeta meta = Meta("", id);
    auto done = InCommand(
        [&](store::Tx& tx) -> errors::Status {
          const core::CallContext c;
          DZ_TRY(InsertSession(c, tx, std::string("goal-1"), std::nullopt, meta, clock_));
          PolicyInsertion in = HostInsertion(DZ_TRY(LoadSession(c, tx, "ws-1", id)));
          // Changes only the copy used for the policy insertion. The session row stays bound to
          // goal-1 while its revision is bound to revision_root, and that split is what the
          // admission has to notice.
          in.session.root_goal_id = std::move(revision_root);
          return InsertPolicy(c, service(), tx, 1, behavior, BaseBudgetPolicy(), execution, in);
        },
        "seed-" + id, meta);
    ASSERT_TRUE(done) << done.error().Message();
  }

  // A guard for admitting a child under session-1 as it stands, issued by the authority.
  core::RuntimeGuardEvidence Guard(std::string nonce = "n-1",
                                   std::string multi_agent_hash = kMultiAgentHash) {
    // Reads the authority and policy as they are now, so a guard has to be made again if the
    // parent changes. Two guards meant to be used one after the other need different nonces.
    const core::CommandMeta meta = Meta("", "session-1");
    auto authority = service().GetRSIPolicyAuthority(core::CallContext{}, meta);
    auto policy = service().GetRSIPolicy(core::CallContext{}, meta);
    EXPECT_TRUE(authority) << FaultText(authority);
    EXPECT_TRUE(policy) << FaultText(policy);
    // EXPECT lets the test go on, so the empty evidence is returned here before either result is
    // dereferenced.
    if (!authority || !policy) return {};
    runtimepolicy::GuardIssuer issuer(authority_, &clock_source_);
    // The nonce begins with a prefix made from the multi-agent hash. That is how the guard is tied
    // to one multi-agent policy, and why a command naming another hash is refused by the verifier.
    runtimepolicy::ExplicitChildGuardRequest request{
        *authority, *policy, 2, "lease-2",
        runtimepolicy::ExplicitChildNoncePrefix(multi_agent_hash) + nonce};
    auto issued = issuer.IssueExplicitChild(core::CallContext{}, request);
    EXPECT_TRUE(issued) << issued.error().Message();
    return issued.value_or(core::RuntimeGuardEvidence{});
  }

  core::AdmitExplicitChildCommand Command(core::RuntimeGuardEvidence guard,
                                          std::optional<std::string> child = std::nullopt) {
    core::AdmitExplicitChildCommand c;
    c.parent_session_id = "session-1";
    // Both versions are read out of the claims before the guard is moved into the command two
    // lines below.
    c.expected_parent_session_version = guard.claims.expected_session_version;
    c.expected_stream_version = guard.claims.expected_stream_version;
    c.runtime_guard = std::move(guard);
    c.child_session_id = std::move(child);
    c.multi_agent_policy_revision = 1;
    c.multi_agent_policy_content_hash = kMultiAgentHash;
    return c;
  }

  auto Admit(const core::AdmitExplicitChildCommand& c, std::string key = "admit-1",
             std::string actor = "user-1") {
    // The key is the idempotency key: the same key with the same command is a retry, a new key is
    // a new command.
    return service().AdmitExplicitChild(core::CallContext{}, Meta(key, "session-1", actor), c);
  }

  auto List(int64_t limit = 0, std::string parent = "session-1") {
    // The meta always names session-1, so passing another parent makes the query disagree with the
    // command's session.
    core::RSIChildSessionQuery q{std::move(parent), limit};
    return service().ListRSIChildSessions(core::CallContext{}, Meta("", "session-1"), q);
  }

  int64_t Count(std::string_view table) {
    // The count is cast to text because QueryText returns a string, whichever dialect runs.
    return std::stoll(QueryText("SELECT CAST(COUNT(*) AS TEXT) FROM " + std::string(table)));
  }

  runtimepolicy::Authority authority_;
  std::shared_ptr<const core::RuntimeGuardVerifier> verifier_;
};

// Compares relations through their canonical text, so one comparison covers all encoded members.
std::string RelationText(const core::SessionChildRelationReceipt& r) {
  auto value = domain::Canonical(r);
  EXPECT_TRUE(value);
  return value ? canonical::Encode(*value).value_or("") : "";
}

// Follows one successful admission through the answer, the stored rows, a retry and the listing,
// and checks that all four tell the same story.
TEST_P(ChildSessionTest, AdmitsAChildUnderTheParentsRootAndPolicy) {
  // Taken before the admission, so the later comparisons are against the policy and stream version
  // the guard was issued for.
  const core::SessionReceipt parent = CurrentReceipt(Meta("", "session-1"));
  const core::AdmitExplicitChildCommand cmd = Command(Guard());
  auto admitted = Admit(cmd);
  ASSERT_TRUE(admitted) << FaultText(admitted);
  EXPECT_EQ(admitted->http_status, 201);
  EXPECT_FALSE(admitted->replayed);
  ASSERT_TRUE(parent.root);
  // The reported stream version is the parent's from before the command: admitting a child does
  // not advance it.
  EXPECT_EQ(admitted->stream_version, parent.root->stream_version);

  const core::SessionChildRelationReceipt& r = admitted->value.relation;
  const core::SessionReceipt& child = admitted->value.child;
  const std::string child_id = child.session.session.session_id;
  EXPECT_FALSE(child_id.empty());
  EXPECT_EQ(r.child_session_id, child_id);
  EXPECT_EQ(r.parent_session_id, "session-1");
  EXPECT_EQ(r.root_goal_id, "goal-1");
  EXPECT_EQ(r.parent_policy_revision, parent.rsi_policy.revision);
  EXPECT_EQ(r.parent_policy_content_hash, parent.rsi_policy.content_hash);
  // The child begins at 1 independently of the parent, while the content hash further down equals
  // the parent's because the policy objects are the same.
  EXPECT_EQ(r.child_policy_revision, 1);
  EXPECT_EQ(r.runtime_lease_id, "lease-2");
  EXPECT_EQ(r.runtime_policy_authority_digest, authority_.Digest());
  // Equal to the fixture's clock and not to the wall clock, so the stored text below can be
  // compared as a constant.
  EXPECT_EQ(r.admitted_at, clock_);
  EXPECT_EQ(child.version, 1);
  EXPECT_EQ(child.rsi_policy.revision, 1);
  EXPECT_EQ(child.rsi_policy.content_hash, parent.rsi_policy.content_hash);
  EXPECT_EQ(child.rsi_policy.mode, "base");
  EXPECT_EQ(child.root_goal_id, "goal-1");
  EXPECT_EQ(child.session.session.parent_session_id, "session-1");

  // The rows: the child session, its first revision admitted by this guard, the relation.
  const auto row = SessionRowText(child_id);
  EXPECT_EQ(row.at("parent_session_id"), "session-1");
  EXPECT_EQ(row.at("root_goal_id"), "goal-1");
  const auto revision = Revision(child_id, 1);
  EXPECT_EQ(revision.at("runtime_guard_source"), "rsi_child_admission");
  // The revision and the relation have to hold the same guard digest, since the listing compares
  // the two.
  EXPECT_EQ(revision.at("runtime_guard_digest"), r.admission_guard_digest);
  EXPECT_EQ(revision.at("admission_hash"), r.child_policy_admission_hash);
  EXPECT_EQ(revision.at("root_goal_id"), "goal-1");
  const auto relation = RowText("SELECT * FROM session_child_admissions");
  EXPECT_EQ(relation.at("child_session_id"), child_id);
  EXPECT_EQ(relation.at("parent_policy_admission_hash"), r.parent_policy_admission_hash);
  // The stored text keeps microseconds: 250 of them appear as .000250.
  EXPECT_EQ(relation.at("admitted_at"), "2024-05-01T10:00:00.000250Z");
  // One admission uses up one guard. The retry below returns its answer without consuming another.
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 1);

  // A retry replays the first answer with the generated id.
  auto again = Admit(cmd);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 201);
  // The child id was generated, so equal text shows that the retry returned the stored answer and
  // did not admit a second child.
  EXPECT_EQ(again->canonical_json, admitted->canonical_json);
  EXPECT_EQ(again->value.relation.child_session_id, child_id);
  EXPECT_EQ(again->stream_version, admitted->stream_version);

  // The child is a child task session, and its parent lists it.
  EXPECT_EQ(
      FaultText(service().BindBasePolicyRoot(core::CallContext{}, Meta("bind-child", child_id))),
      "authorization_denied 403: RSI child task sessions cannot use generic continuity "
      "operations");
  auto listed = List();
  ASSERT_TRUE(listed) << FaultText(listed);
  ASSERT_EQ(listed->size(), 1u);
  // One side was built in memory during the admission and the other was read from its row, so
  // equality shows that no member is lost or swapped between insert and scan.
  EXPECT_EQ(RelationText((*listed)[0]), RelationText(r));
}

// Each case starts from a command that would succeed and changes one thing. After all of them the
// tables must look as before, which shows that a refusal also gives back a guard that had already
// been consumed.
TEST_P(ChildSessionTest, RefusalsLeaveNothingBehind) {
  // Parents that fail further on: unbound, an RSI-mode policy, revisions bound to no root or to
  // another one.
  const std::string unbound = NewSession("create-unbound");
  // An RSI-mode policy needs matching changes in behavior and execution to be stored at all; only
  // its mode matters to the refusal.
  Object rsi_behavior = BaseBehaviorPolicy();
  rsi_behavior.Set("mode", Value("rsi_auto"));
  rsi_behavior.Set("rlm_framework", Value("prime_rlm_v1"));
  Object rsi_execution = BaseExecutionPolicy();
  rsi_execution.Set("kernel_isolation", Value("mxc_appcontainer_v1"));
  ASSERT_NO_FATAL_FAILURE(SeedParent("session-rsi", rsi_behavior, rsi_execution, "goal-1"));
  ASSERT_NO_FATAL_FAILURE(
      SeedParent("session-rootless", BaseBehaviorPolicy(), BaseExecutionPolicy(), std::nullopt));
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-2"));
  ASSERT_NO_FATAL_FAILURE(
      SeedParent("session-elsewhere", BaseBehaviorPolicy(), BaseExecutionPolicy(), "goal-2"));
  // Counted after the parents above were added, so only sessions left behind by the refused
  // commands would change it.
  const int64_t sessions = Count("sessions");
  // Points the command at another parent at version 1. The guard still speaks of session-1, so
  // these cases work only because the checks they aim at come before the guard is validated.
  auto parent = [](std::string id) {
    return [id](core::AdmitExplicitChildCommand& c) {
      c.parent_session_id = id;
      c.expected_parent_session_version = 1;
    };
  };
  auto unchanged = [](core::AdmitExplicitChildCommand&) {};
  // Declared outside the loop because the service made for the case keeps a pointer to it while
  // the command runs.
  store::WrappingRepository rootless(store_.get(), [](store::Tx& tx) -> std::unique_ptr<store::Tx> {
    return std::make_unique<RevisionRootlessTx>(tx);
  });

  struct Case {
    std::string name;
    std::function<void(core::AdmitExplicitChildCommand&)> edit;
    std::string want;
    // The service the case runs on; the service of the fixture when empty.
    std::function<void()> serve = nullptr;
  };
  // The hash cases mark the border between two checks. 63 characters, or 64 times 'g', fail the
  // digest format with a 422, while 64 times 'C' is valid hexadecimal and gets as far as the
  // verifier, which answers 412 because the guard was issued for another hash. The case in which
  // the child is the parent fails after the guard was consumed, so it is the one that tests the
  // rollback.
  const std::vector<Case> cases = {
      {"multi-agent revision 0", [](auto& c) { c.multi_agent_policy_revision = 0; },
       "domain_validation_failed 422: multi-agent policy receipt is invalid"},
      {"multi-agent hash short", [](auto& c) { c.multi_agent_policy_content_hash.pop_back(); },
       "domain_validation_failed 422: multi-agent policy receipt is invalid"},
      {"multi-agent hash not hex",
       [](auto& c) { c.multi_agent_policy_content_hash = std::string(64, 'g'); },
       "domain_validation_failed 422: multi-agent policy receipt is invalid"},
      {"upper-case multi-agent hash",
       [](auto& c) { c.multi_agent_policy_content_hash = std::string(64, 'C'); },
       "runtime_policy_precondition_failed 412: runtime guard is unavailable or untrusted"},
      {"another multi-agent policy",
       [](auto& c) { c.multi_agent_policy_content_hash = std::string(64, 'e'); },
       "runtime_policy_precondition_failed 412: runtime guard is unavailable or untrusted"},
      {"parent version", [](auto& c) { ++c.expected_parent_session_version; },
       "session_version_conflict 409: The session version has changed."},
      {"no stream version", [](auto& c) { c.expected_stream_version.reset(); },
       "runtime_policy_precondition_failed 412: a root-bound session requires "
       "expected_stream_version"},
      {"unbound policy claim",
       [](auto& c) { c.runtime_guard.claims.expected_rsi_policy_admission_hash.reset(); },
       "runtime_policy_precondition_failed 412: Session Host evidence does not bind the current "
       "parent RSI policy."},
      {"stale policy claim",
       [](auto& c) { c.runtime_guard.claims.expected_rsi_policy_content_hash = kMultiAgentHash; },
       "runtime_policy_precondition_failed 412: Session Host evidence does not bind the current "
       "parent RSI policy."},
      {"child is the parent", [](auto& c) { c.child_session_id = "session-1"; },
       "domain_validation_failed 422: child_session_id must differ from the parent session"},
      {"missing parent", [](auto& c) { c.parent_session_id = "session-9"; },
       "not_found 404: session \"session-9\" was not found."},
      {"unbound parent", parent(unbound),
       "runtime_policy_precondition_failed 412: RSI child admission requires a parent session "
       "bound to a root goal."},
      {"parent revision unreadable", unchanged,
       "integrity_error 422: parent session RSI policy pointer has no immutable revision",
       [&] { MakeService(verifier_, &rootless); }},
      {"parent revision without a root", parent("session-rootless"),
       "integrity_error 422: parent RSI policy is not bound to the parent session root"},
      {"parent revision of another root", parent("session-elsewhere"),
       "integrity_error 422: parent RSI policy is not bound to the parent session root"},
      {"parent in an RSI mode", parent("session-rsi"),
       "rsi_retired 410: RSI execution has been removed. Ordinary Base policy and explicit "
       "Multi-Agent Mode remain separate."},
      {"verifier without child admission", unchanged,
       "runtime_policy_precondition_failed 412: explicit child admission verifier is unavailable",
       [&] { MakeService(std::make_shared<PolicyOnlyVerifier>(verifier_)); }},
  };
  for (const Case& tc : cases) {
    // The guard is made before the case swaps the service, since Guard reads the policy through
    // the service in use. Every round can reuse the default nonce because no refused command uses
    // it up.
    core::AdmitExplicitChildCommand c = Command(Guard());
    tc.edit(c);
    if (tc.serve) {
      ASSERT_NO_FATAL_FAILURE(tc.serve()) << tc.name;
    }
    // Each case has its own idempotency key, so no case can be answered from another's record.
    EXPECT_EQ(FaultText(Admit(c, "refused-" + tc.name)), tc.want) << tc.name;
    if (tc.serve) {
      // Puts the normal service back, otherwise the next guard and command would run on the
      // altered one.
      ASSERT_NO_FATAL_FAILURE(MakeService(verifier_)) << tc.name;
    }
  }
  EXPECT_EQ(Count("session_child_admissions"), 0);
  // Zero even though one case got past the consumption of its guard.
  EXPECT_EQ(Count("session_rsi_policy_guard_uses"), 0);
  EXPECT_EQ(Count("sessions"), sessions);
  // The guard refused with the parent's id admits the child under a correct one.
  EXPECT_EQ(FaultText(Admit(Command(Guard(), "child-1"), "right-id")), "ok");

  // Without any verifier the command stops before RunCommand. Guard still works, as it signs with
  // the fixture's authority and needs the service only for reading.
  ASSERT_NO_FATAL_FAILURE(MakeService(nullptr));
  EXPECT_EQ(FaultText(Admit(Command(Guard("n-2")), "no-verifier")),
            "runtime_policy_precondition_failed 412: RSI child admission is unavailable because "
            "no trusted Session Host authority is configured.");
}

// Separates the two ways of being used up: a guard that has admitted a child, and a child id that
// is already a session.
TEST_P(ChildSessionTest, GuardsAndIdsAreUsedOnce) {
  const core::RuntimeGuardEvidence guard = Guard();
  ASSERT_EQ(FaultText(Admit(Command(guard, "child-1"), "k-1")), "ok");
  // A new key with another child id is no retry, so it runs in full and is stopped when the guard
  // is consumed a second time.
  EXPECT_EQ(FaultText(Admit(Command(guard, "child-2"), "k-2")),
            "runtime_policy_precondition_failed 412: Session Host runtime guard evidence was "
            "already consumed.");
  // This guard is fresh, so the command gets as far as inserting the session, where the taken id
  // is refused.
  EXPECT_EQ(FaultText(Admit(Command(Guard("n-3"), "child-1"), "k-3")),
            "domain_validation_failed 422: session_id is already in use");
}

// A retry is not a blind copy of the record: the parent is checked for the caller, the receipt is
// decoded and the relation's row is looked up each time.
TEST_P(ChildSessionTest, ReplayNeedsTheParentTheRelationAndAReadableReceipt) {
  const core::AdmitExplicitChildCommand cmd = Command(Guard(), "child-1");
  auto first = Admit(cmd);
  ASSERT_TRUE(first) << FaultText(first);
  EXPECT_EQ(FaultText(Admit(cmd, "admit-1", "user-2")),
            "not_found 404: session \"session-1\" was not found.");

  // The stored receipt with one member of the whole or of its relation replaced.
  auto receipt = [&](std::string_view key, std::optional<Value> value) {
    // Starts from the good receipt each time, so every case has exactly one member changed.
    auto decoded = canonical::Decode(first->canonical_json);
    EXPECT_TRUE(decoded && decoded->IsObject());
    if (!decoded || !decoded->IsObject()) return std::string();
    Object o(decoded->AsObject());
    if (key.starts_with("relation.")) {
      Object relation(o.Find("relation")->AsObject());
      // "relation." has nine characters, so "relation.admitted_at" sets the member admitted_at of
      // the inner object.
      if (value) relation.Set(std::string(key.substr(9)), *value);
      o.Set("relation", Value(std::move(relation)));
    } else if (value) {
      o.Set(std::string(key), *value);
    }
    return canonical::Encode(Value(std::move(o))).value_or("");
  };
  // Overwrites the response of the record behind the back of the service. "admit-1" is the default
  // key of Admit, so the calls below find this record.
  auto store = [&](const std::string& response) {
    auto done =
        db_.With(platform::sync::Background())
            .Exec(Q("UPDATE idempotency_records SET response = ? WHERE idempotency_key = ?"),
                  {JSONArgument(GetParam(), response), "admit-1"});
    ASSERT_TRUE(done) << done.error().Message();
  };
  struct Case {
    std::string name, response, want;
  };
  // The two admitted_at cases differ on purpose: 5 is not a text and fails in the decoder, while
  // "yesterday" is a text and fails only when parsed as a time, with another message.
  const std::vector<Case> cases = {
      {"not an object", "[1]", "integrity_error 422: stored child admission receipt is invalid"},
      {"relation not an object", receipt("relation", Value("x")),
       "integrity_error 422: stored child relation is invalid"},
      {"admitted_at not a text", receipt("relation.admitted_at", Value(int64_t{5})),
       "integrity_error 422: stored timestamp is invalid"},
      {"admitted_at not a time", receipt("relation.admitted_at", Value("yesterday")),
       "integrity_error 422: persisted timestamp is invalid"},
      {"child not a session receipt", receipt("child", Value(int64_t{1})),
       "integrity_error 422: stored session receipt is invalid"},
      {"another workspace", receipt("relation.workspace_id", Value("ws-2")),
       "not_found 404: child session \"child-1\" was not found."},
  };
  for (const Case& tc : cases) {
    ASSERT_NO_FATAL_FAILURE(store(tc.response)) << tc.name;
    // Command and key are those of the first call, so the answer comes from the replay path and
    // meets the altered response.
    EXPECT_EQ(FaultText(Admit(cmd)), tc.want) << tc.name;
  }
  // Its other members are read leniently.
  auto lenient = [&] {
    store(receipt("relation.runtime_generation", Value("two")));
    return Admit(cmd);
  }();
  ASSERT_TRUE(lenient) << FaultText(lenient);
  // "two" is not an integer and reads as 0, and the replay still succeeds because the generation
  // is not compared on this path.
  EXPECT_EQ(lenient->value.relation.runtime_generation, 0);

  // The good receipt is put back first, so that the deleted row is the only thing wrong in the
  // last step.
  ASSERT_NO_FATAL_FAILURE(store(first->canonical_json));
  ASSERT_NO_FATAL_FAILURE(MustExec("DELETE FROM session_child_admissions"));
  EXPECT_EQ(FaultText(Admit(cmd)), "integrity_error 422: RSI child relation is missing");
}

// The arguments are checked before any row is read, so these three refusals don't depend on what
// is stored.
TEST_P(ChildSessionTest, ListingChecksItsArgumentsAndOrder) {
  EXPECT_EQ(FaultText(List(-1)), "domain_validation_failed 422: limit cannot be negative");
  EXPECT_EQ(FaultText(List(0, "")), "domain_validation_failed 422: parent_session_id is required");
  EXPECT_EQ(FaultText(List(0, "session-2")),
            "domain_validation_failed 422: parent_session_id must match the canonical command "
            "session");
  // A bound parent without children gives an empty list, which takes it through the root and
  // policy checks, unlike the unbound parent tested below.
  auto none = List();
  ASSERT_TRUE(none) << FaultText(none);
  EXPECT_TRUE(none->empty());

  // Two children admitted at one instant are listed by child id.
  ASSERT_EQ(FaultText(Admit(Command(Guard("n-1"), "child-b"), "k-b")), "ok");
  // Admitted as b then a but expected as a then b, so a listing in order of insertion would fail
  // here.
  ASSERT_EQ(FaultText(Admit(Command(Guard("n-2"), "child-a"), "k-a")), "ok");
  auto listed = List();
  ASSERT_TRUE(listed) << FaultText(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].child_session_id, "child-a");
  EXPECT_EQ((*listed)[1].child_session_id, "child-b");
  // With a limit of 1 the result is child-a, which shows that the rows are ordered before they are
  // cut.
  auto one = List(1);
  ASSERT_TRUE(one) << FaultText(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].child_session_id, "child-a");
}

// Covers the early return for a session without a root, which comes before any goal is loaded.
TEST_P(ChildSessionTest, AnUnboundParentHasNoChildren) {
  const std::string id = [&] {
    auto made = service().CreateSession(core::CallContext{}, Meta("create-1", ""), {});
    EXPECT_TRUE(made) << FaultText(made);
    return made ? made->value.session.session.session_id : std::string();
  }();
  // The meta below names the same id, as the query must agree with the command's session.
  core::RSIChildSessionQuery q{id, 0};
  auto listed = service().ListRSIChildSessions(core::CallContext{}, Meta("", id), q);
  ASSERT_TRUE(listed) << FaultText(listed);
  EXPECT_TRUE(listed->empty());
}

// Alters one stored value at a time in the relation, the child session or the child's revision.
// Each change has to fail the listing with the same text, whichever check finds it.
TEST_P(ChildSessionTest, ATamperedRelationFailsTheWholeListing) {
  constexpr std::string_view kMismatch =
      "integrity_error 422: RSI child admission relation does not match its child session";
  struct Tamper {
    std::string table;
    std::string where;
    std::string column;
    std::string value;
  };
  const std::string relation = "session_child_admissions";
  const std::string of_child = "child_session_id = 'child-1'";
  // The changes are spread over the steps of the check: "zz" fails as a digest, parent revision 7
  // can't be loaded, another actor or revision fails on the child's row, and a changed lease,
  // generation or guard digest fails when the relation is compared with the child's first
  // revision.
  const std::vector<Tamper> tampers = {
      {relation, of_child, "runtime_lease_id", "other"},
      {relation, of_child, "runtime_generation", "9"},
      {relation, of_child, "child_policy_content_hash", kMultiAgentHash},
      {relation, of_child, "parent_policy_admission_hash", kMultiAgentHash},
      {relation, of_child, "parent_policy_revision", "7"},
      {relation, of_child, "admission_guard_digest", "zz"},
      {"sessions", "id = 'child-1'", "rsi_policy_revision", "2"},
      {"sessions", "id = 'child-1'", "actor_id", "user-2"},
      {"session_rsi_policy_revisions", "session_id = 'child-1'", "runtime_guard_digest",
       kMultiAgentHash},
  };
  // child-0 is never altered. It comes along so that the listing has a good row too and is still
  // refused as a whole.
  ASSERT_EQ(FaultText(Admit(Command(Guard("n-1"), "child-0"), "k-0")), "ok");
  ASSERT_EQ(FaultText(Admit(Command(Guard("n-2"), "child-1"), "k-1")), "ok");
  auto set = [&](const Tamper& t, const std::string& value) {
    MustExec("UPDATE " + t.table + " SET " + t.column + " = '" + value + "' WHERE " + t.where);
  };
  for (const Tamper& t : tampers) {
    // Read as text whatever the column's type, so the same helper can write it back.
    const std::string before =
        QueryText("SELECT CAST(" + t.column + " AS TEXT) FROM " + t.table + " WHERE " + t.where);
    ASSERT_NO_FATAL_FAILURE(set(t, t.value));
    EXPECT_EQ(FaultText(List()), kMismatch) << t.table << "." << t.column;
    // Restored in each round, so the next failure is due to its own change alone.
    ASSERT_NO_FATAL_FAILURE(set(t, before));
  }
  // Succeeds with both children again, which shows that the failures came from the changes and
  // that the restoring worked.
  auto listed = List();
  ASSERT_TRUE(listed) << FaultText(listed);
  EXPECT_EQ(listed->size(), 2u);
}

// Creates each test above once per dialect; the parameter is also what JSONArgument uses to bind
// the altered response.
INSTANTIATE_TEST_SUITE_P(Dialects, ChildSessionTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
