/*
 * Exercises the rules for session policies in two layers. The plain tests build behavior, budget
 * and execution objects in memory and compare the resulting fault text or encoded value with an
 * exact string. The parameterised tests first store a chain of three linked revisions through the
 * service calls, then alter stored columns or in-memory copies of the rows and check which
 * integrity fault is answered. The last test also asks every such question with the remembered
 * check turned off and on, since both must give the same answer. The chain tests depend on the
 * order of steps in SetUp and on each change being undone before the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "platform/time/time.h"
#include "service/session.h"
#include "service/session_rows.h"
#include "service/session_testing.h"

namespace darovidiz::service {
namespace {

using canonical::Null;
using canonical::Object;
using canonical::Value;

// Takes the object by value and returns the changed copy, so a shared base object stays untouched
// and calls can be nested. With(With(b, "mode", x), "rlm_framework", y) changes two fields and
// leaves b as it was. A key that is already present gets the new value, while a new key such as
// "extra" makes the object one field larger, which the cases for unknown fields rely on.
Object With(Object o, std::string key, Value v) {
  o.Set(std::move(key), std::move(v));
  return o;
}

// The text must be a valid JSON object, because the decoded result is dereferenced without a test.
// Fit for literals written in the cases.
Object Parse(std::string_view json) { return Object(canonical::Decode(json)->AsObject()); }

// Turns a status into one comparable string. A fault with code domain_validation_failed, status
// 422 and detail "x" becomes "domain_validation_failed 422: x", so a case pins all three parts at
// once. An error that carries no core fault gets the prefix "plain: ", which keeps it from
// matching an expected fault by accident.
std::string FaultOf(const errors::Status& s) {
  if (s) return "ok";
  const core::Fault* f = core::FindFault(s.error());
  if (f == nullptr) return "plain: " + s.error().Message();
  return f->code + " " + std::to_string(f->status) + ": " + f->detail;
}

// Python serves as an independent source for the two digest constants: it hashes the compact JSON
// with sorted keys, so a wrong constant cannot be confirmed by the same C++ code that uses it.
TEST(PolicyObjects, TheFrozenBaseDocumentsAndTheirFixedDigests) {
  // The fixed digests are what Python computes from their definitions.
  auto out = platform::oracle::RunPython(R"PY(
import hashlib, json
def d(o):
    return hashlib.sha256(json.dumps(o, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
print(d({"kind": "vantorel.session-rsi-policy-bootstrap-guard.v1"}))
print(d({"kind": "vantorel.core-bootstrap-authority.v1"}))
)PY");
  ASSERT_TRUE(out);
  // The script prints one digest per line, in the order the two are compared below. The count is
  // asserted before indexing, since a shorter list would make lines[1] an out-of-range access.
  const auto lines = platform::oracle::Lines(*out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], rsipolicy::kBootstrapGuardDigest);
  EXPECT_EQ(lines[1], rsipolicy::kBootstrapAuthorityDigest);
  const Object b = BaseBehaviorPolicy(), u = BaseBudgetPolicy(), e = BaseExecutionPolicy();
  // Compares the encoded text and not just the parsed value, so a change of key order, spacing or
  // number form in the base behavior document also fails.
  EXPECT_EQ(canonical::Encode(Value(b)).value_or(""), rsipolicy::kBaseBehaviorJSON);
  EXPECT_TRUE(ValidatePolicyObjects(&b, &u, &e));
}

// Each row starts from the three valid base objects and breaks one thing, so the expected text
// tells which rule answered. Two rows leave an object out: a missing budget is accepted, a missing
// execution policy is a fault.
TEST(PolicyObjects, RulesInOrder) {
  const Object b = BaseBehaviorPolicy();
  const Object u = BaseBudgetPolicy();
  const Object e = BaseExecutionPolicy();
  // Both fields have to change together. With the mode alone set to an RSI value and the framework
  // left at "none", the behavior policy is already rejected as invalid, and the later rules on
  // execution backends would not be reached.
  const Object rsi_b =
      With(With(b, "mode", Value("rsi_base")), "rlm_framework", Value("prime_rlm_v1"));
  // Host-user isolation is accepted with this exact notice revision and a non-empty consent
  // receipt. Emptying the receipt, as one case does, gives the consent binding fault.
  const Object host = With(With(With(e, "kernel_isolation", Value("host_user_uncontained_v1")),
                                "risk_notice_revision", Value("rsi-host-user-v1")),
                           "owner_consent_receipt_id", Value("consent-1"));
  struct Case {
    std::string name;
    // An empty optional is passed on as a null pointer, which is how a caller says that the object
    // was not supplied.
    std::optional<Object> behavior, budget, execution;
    std::string want;
  };
  const std::string bounds =
      "domain_validation_failed 422: max_children is outside the supported bounds";
  // Numbers are checked by type as well as by value: schema_version 1.0 and max_children 16.0 fail
  // although 1 and 16 pass. The bounds are probed at their edges: max_children accepts 16 and
  // refuses 0 and 17, max_wall_seconds accepts 604800 (7 * 24 * 3600) and refuses 604801, and
  // max_api_cost_micro_usd accepts 10^15 and refuses one more. The twenty-digit integer is larger
  // than int64_t can hold, so it is built from decimal text and must end in the ordinary bounds
  // fault.
  const std::vector<Case> cases = {
      {"base", b, u, e, "ok"},
      {"no budget checked", b, std::nullopt, e, "ok"},
      {"no execution", b, u, std::nullopt,
       "domain_validation_failed 422: behavior and execution policies are required"},
      {"sixth behavior key", With(b, "extra", Value(1)), u, e,
       "domain_validation_failed 422: behavior policy contains unknown or missing fields"},
      {"behavior schema 2", With(b, "schema_version", Value(2)), u, e,
       "domain_validation_failed 422: behavior policy schema_version is unsupported"},
      {"behavior schema 1.0", With(b, "schema_version", Value(1.0)), u, e,
       "domain_validation_failed 422: behavior policy schema_version is unsupported"},
      {"unknown mode", With(b, "mode", Value("turbo")), u, e,
       "domain_validation_failed 422: behavior policy is invalid"},
      {"mode not text", With(b, "mode", Value(1)), u, e,
       "domain_validation_failed 422: behavior policy is invalid"},
      {"rsi mode with framework none", With(b, "mode", Value("rsi_auto")), u, e,
       "domain_validation_failed 422: behavior policy is invalid"},
      {"missing execution key", Parse(R"({"schema_version":1})"), u, e,
       "domain_validation_failed 422: behavior policy contains unknown or missing fields"},
      {"execution sixth key", b, u, With(e, "x", Value(Null{})),
       "domain_validation_failed 422: execution policy contains unknown or missing fields"},
      {"execution schema", b, u, With(e, "schema_version", Value("1")),
       "domain_validation_failed 422: execution policy schema_version is unsupported"},
      {"unknown isolation", b, u, With(e, "kernel_isolation", Value("vm")),
       "domain_validation_failed 422: execution policy is invalid"},
      {"base with isolation", b, u, With(e, "kernel_isolation", Value("mxc_appcontainer_v1")),
       "domain_validation_failed 422: Base mode requires execution isolation none"},
      {"rsi without backend", rsi_b, u, e,
       "domain_validation_failed 422: RSI modes require an explicit execution backend"},
      {"stored rsi with host user", rsi_b, u, host, "ok"},
      {"host user without consent", rsi_b, u, With(host, "owner_consent_receipt_id", Value("")),
       "domain_validation_failed 422: host-user execution requires exact risk notice and consent "
       "binding"},
      {"contained with consent", rsi_b, u,
       With(With(e, "kernel_isolation", Value("mxc_appcontainer_v1")), "owner_consent_receipt_id",
            Value("c")),
       "domain_validation_failed 422: contained execution policies must not declare unsafe "
       "consent"},
      {"contained with a number as notice", rsi_b, u,
       With(With(e, "kernel_isolation", Value("mxc_appcontainer_v1")), "risk_notice_revision",
            Value(3)),
       "ok"},
      {"budget missing key", b, Parse(R"({"schema_version":1})"), e,
       "domain_validation_failed 422: budget policy contains unknown or missing fields"},
      {"budget schema", b, With(u, "schema_version", Value(0)), e,
       "domain_validation_failed 422: budget policy schema_version is unsupported"},
      {"budget revision", b, With(u, "policy_revision", Value("rsi-budget-v2")), e,
       "domain_validation_failed 422: budget policy is invalid"},
      {"max_children 16", b, With(u, "max_children", Value(16)), e, "ok"},
      {"max_children 0", b, With(u, "max_children", Value(0)), e, bounds},
      {"max_children -1", b, With(u, "max_children", Value(-1)), e, bounds},
      {"max_children 16.0", b, With(u, "max_children", Value(16.0)), e, bounds},
      {"max_children 17", b, With(u, "max_children", Value(17)), e, bounds},
      {"max_children text", b, With(u, "max_children", Value("4")), e, bounds},
      {"max_api_cost at 10^15", b,
       With(u, "max_api_cost_micro_usd", Value(int64_t{1'000'000'000'000'000})), e, "ok"},
      {"max_api_cost above", b,
       With(u, "max_api_cost_micro_usd", Value(int64_t{1'000'000'000'000'001})), e,
       "domain_validation_failed 422: max_api_cost_micro_usd is outside the supported bounds"},
      {"max_wall_seconds a week", b, With(u, "max_wall_seconds", Value(604800)), e, "ok"},
      {"max_wall_seconds above", b, With(u, "max_wall_seconds", Value(604801)), e,
       "domain_validation_failed 422: max_wall_seconds is outside the supported bounds"},
      {"max_depth 9", b, With(u, "max_depth", Value(9)), e,
       "domain_validation_failed 422: max_depth is outside the supported bounds"},
      {"huge integer", b,
       With(u, "max_session_tokens", Value(*canonical::Int::FromDecimal("99999999999999999999"))),
       e, "domain_validation_failed 422: max_session_tokens is outside the supported bounds"},
  };
  // The loop uses EXPECT, not ASSERT, so one failing row does not hide the rows after it. The
  // pointers refer into the case itself, which outlives the call.
  for (const Case& c : cases) {
    EXPECT_EQ(FaultOf(ValidatePolicyObjects(c.behavior ? &*c.behavior : nullptr,
                                            c.budget ? &*c.budget : nullptr,
                                            c.execution ? &*c.execution : nullptr)),
              c.want)
        << c.name;
  }
}

// Covers the step that picks the execution policy for a behavior. With none given, the base
// execution policy is filled in. RSI modes and isolation backends end in a 410 here, whereas
// ValidatePolicyObjects still accepts a stored RSI policy with host-user isolation, so old rows
// stay readable while new use is refused.
TEST(PolicyObjects, ExecutionNormalisation) {
  const Object b = BaseBehaviorPolicy();
  const std::string retired =
      "rsi_retired 410: RSI execution has been removed. Ordinary Base policy and explicit "
      "Multi-Agent Mode remain separate.";
  struct Case {
    std::string name;
    Object behavior;
    std::optional<Object> execution;
    std::string want;  // the encoded result or the fault
  };
  // The rows also fix the order of the checks. "rsi_base" is set here without changing the
  // framework, a pair that plain validation calls invalid, yet the answer is the retired fault, so
  // the mode is judged first. Likewise an object holding just policy_revision is told that its
  // mode is missing, not that its fields are incomplete.
  const std::vector<Case> cases = {
      {"none given", b, std::nullopt, std::string(rsipolicy::kBaseExecutionJSON)},
      {"given", b, BaseExecutionPolicy(), std::string(rsipolicy::kBaseExecutionJSON)},
      {"no mode", Parse(R"({"policy_revision":"rsi-behavior-v1"})"), std::nullopt,
       "domain_validation_failed 422: behavior mode is required"},
      {"rsi_base", With(b, "mode", Value("rsi_base")), std::nullopt, retired},
      {"rsi_auto", With(b, "mode", Value("rsi_auto")), BaseExecutionPolicy(), retired},
      {"other mode", With(b, "mode", Value("auto")), std::nullopt,
       "domain_validation_failed 422: unsupported RSI behavior mode"},
      {"host user isolation", b,
       With(BaseExecutionPolicy(), "kernel_isolation", Value("host_user_uncontained_v1")), retired},
      {"appcontainer isolation", b,
       With(BaseExecutionPolicy(), "kernel_isolation", Value("mxc_appcontainer_v1")), retired},
      {"bad execution", b, With(BaseExecutionPolicy(), "policy_revision", Value("v9")),
       "domain_validation_failed 422: execution policy is invalid"},
      {"bad behavior", With(b, "rlm_framework", Value("prime_rlm_v1")), std::nullopt,
       "domain_validation_failed 422: behavior policy is invalid"},
  };
  for (const Case& c : cases) {
    // The result is either an object or an error, so both are flattened into one string for the
    // comparison. An object that cannot be encoded becomes "?", which matches no expected text.
    auto got = NormalizeExecution(c.behavior, c.execution);
    std::string text;
    if (got) {
      text = canonical::Encode(Value(*got)).value_or("?");
    } else {
      const core::Fault* f = core::FindFault(got.error());
      text =
          f ? f->code + " " + std::to_string(f->status) + ": " + f->detail : got.error().Message();
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// A stored revision chain of three, tampered column by column.
class PolicyChainTest : public SessionTestBase {
 protected:
  void SetUp() override {
    SessionTestBase::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone. Without this
    // test the code below would go on with a store that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
    // Revision 1 unbound, 2 bound by the first root, 3 appended with a budget limit.
    ASSERT_TRUE(InCommand([&](store::Tx& tx) -> errors::Status {
      // The steps inside this command depend on each other: the session row must exist before the
      // initial policy, and the initial policy before the root goal is bound. DZ_TRY leaves the
      // lambda at the first error, and the surrounding ASSERT then stops the set-up.
      DZ_TRY(InsertSession(core::CallContext{}, tx, std::nullopt, std::nullopt, Meta(), clock_));
      SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "session-1"));
      DZ_TRY(EnsureInitialPolicy(core::CallContext{}, &service(), tx, clock_, row));
      // Binding the root goal adds revision 2. The row loaded earlier no longer describes the
      // session after this, which is why it is read again before revision 3 is appended.
      DZ_TRY(
          EnsureSession(core::CallContext{}, service(), tx, std::string("goal-1"), clock_, Meta()));
      row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "session-1"));
      // The evidence values are arbitrary but distinct, so a test can tell where each stored
      // column came from: 'd' repeated marks the authority digest, while 'e' repeated, passed
      // below, marks the guard digest. Both are 64 characters, the length of a SHA-256 digest in
      // hex.
      core::RuntimeGuardEvidence evidence;
      evidence.claims.runtime_generation = 4;
      evidence.claims.runtime_lease_id = "lease-4";
      evidence.claims.runtime_policy_authority_digest = std::string(64, 'd');
      evidence.claims.issued_at = clock_;
      // The budget differs from the base in max_children alone, which gives revision 3 a content
      // of its own. The literal 1 is the stream version expected at admission and is later read
      // back from expected_stream_version.
      DZ_TRY(AppendPolicyRevision(core::CallContext{}, service(), tx, BaseBehaviorPolicy(),
                                  With(BaseBudgetPolicy(), "max_children", Value(3)),
                                  BaseExecutionPolicy(), 1, row, evidence, std::string(64, 'e'),
                                  clock_));
      // Moves the session from version 2 to 3 after the append, so the revision keeps 2 as its
      // expected session version. The next statement moves the session's pointer to revision 3;
      // until that is done, a load through the session would not reach the appended row.
      DZ_TRY(tx.CASVersion(store::kVersionTargetSession, "ws-1", "session-1", 2, 3, clock_));
      return tx.Exec("UPDATE sessions SET rsi_policy_revision = 3").has_value()
                 ? errors::Status()
                 : errors::Fail("pointer");
    }));
  }

  // Loads the policy the session points at and gives "ok 3" for a valid revision 3, or the fault
  // text. The policy error is captured as text and the lambda still returns success, so the EXPECT
  // on the read reports trouble with the transaction or the session row, not the integrity fault
  // under test.
  std::string Load() {
    std::string text;
    auto read = InRead([&](store::Tx& tx) -> errors::Status {
      SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "session-1"));
      auto policy = LoadRSIPolicy(core::CallContext{}, tx, row);
      text = FaultText(policy);
      if (policy) text += " " + std::to_string(policy->revision);
      return {};
    });
    EXPECT_TRUE(read);
    return text;
  }
};

// Checks the appended row against the inputs of SetUp. The link has two halves, the predecessor's
// number and its content hash, and both must agree with revision 2 as stored.
TEST_P(PolicyChainTest, AppendedRevisionLinksToItsPredecessor) {
  auto third = Revision("session-1", 3);
  auto second = Revision("session-1", 2);
  EXPECT_EQ(third["previous_revision"], "2");
  EXPECT_EQ(third["previous_content_hash"], second["content_hash"]);
  EXPECT_EQ(third["runtime_guard_source"], "session_host");
  EXPECT_EQ(third["expected_stream_version"], "1");
  EXPECT_EQ(third["expected_session_version"], "2");
  // The JSON restates the inputs of the append: session version 2, stream version 1, generation 4,
  // lease "lease-4" and the two repeated-letter digests. Its predecessor hash is taken from the
  // stored second row, since that value is not known when the test is written.
  ExpectBaseRevision(third,
                     R"({"source":"session_host","workspace":"ws-1","session":"session-1",)"
                     R"("root":"goal-1","expected_session_version":2,"expected_stream_version":1,)"
                     R"("previous_revision":2,"previous_content_hash":")" +
                         second["content_hash"] + R"(","guard":")" + std::string(64, 'e') +
                         R"(","authority":")" + std::string(64, 'd') +
                         R"(","runtime_generation":4,"runtime_lease_id":"lease-4",)"
                         R"("budget":{"max_children":3}})");
  EXPECT_EQ(Load(), "ok 3");
}

// Every case edits the stored rows directly, bypassing the service, then loads the policy through
// the normal path. The expected text names the rule that must catch the edit, so a case fails if a
// different check answers first.
TEST_P(PolicyChainTest, AnyChangeToAStoredRevisionIsAnIntegrityError) {
  const std::string where = " WHERE session_id = 'session-1' AND revision = 3";
  const std::string where2 = " WHERE session_id = 'session-1' AND revision = 2";
  const std::string hash_fault =
      "integrity_error 422: stored RSI policy hash does not match its immutable value";
  const std::string admission_fault =
      "integrity_error 422: stored policy admission hash does not match";
  // A well-formed digest with the wrong value. It has the right length, so what is tested is the
  // comparison of hashes and not a check of their form.
  const std::string h = "'" + std::string(64, 'f') + "'";
  // Both rows are read before any edit and serve as the source for the restore after each case.
  const auto third = Revision("session-1", 3);
  const auto second = Revision("session-1", 2);
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  // The second case shows that the hashes cover the value and not its stored text: the same five
  // behavior fields with other spacing and key order still load. The two cases on predecessor
  // hashes reach the same fault from both ends of the link, once by changing the column in
  // revision 3 and once by changing the content hash of revision 2. The pointer cases edit the
  // sessions table, since the fault lies in which revision the session names.
  const std::vector<Case> cases = {
      {"untouched", "", "ok 3"},
      {"re-encoded with spaces and another key order",
       "UPDATE session_rsi_policy_revisions SET behavior = '{ \"schema_version\" : 1, \"mode\": "
       "\"base\", \"rlm_protocol_revision\": \"rlm-repl-v3\", \"rlm_framework\": \"none\", "
       "\"policy_revision\": \"rsi-behavior-v1\" }'" +
           where,
       "ok 3"},
      {"a budget value",
       "UPDATE session_rsi_policy_revisions SET budget = '" +
           std::string(rsipolicy::kBaseBudgetJSON) + "'" + where,
       hash_fault},
      {"an invalid object",
       "UPDATE session_rsi_policy_revisions SET execution = '{\"schema_version\":1}'" + where,
       "integrity_error 422: stored RSI policy value is invalid"},
      {"not JSON", "UPDATE session_rsi_policy_revisions SET behavior = '[]'" + where,
       "integrity_error 422: persisted JSON is not an object"},
      {"behavior digest",
       "UPDATE session_rsi_policy_revisions SET behavior_policy_hash = " + h + where, hash_fault},
      {"budget digest", "UPDATE session_rsi_policy_revisions SET budget_policy_hash = " + h + where,
       hash_fault},
      {"execution digest",
       "UPDATE session_rsi_policy_revisions SET execution_policy_hash = " + h + where, hash_fault},
      {"content digest", "UPDATE session_rsi_policy_revisions SET content_hash = " + h + where,
       hash_fault},
      {"admission digest", "UPDATE session_rsi_policy_revisions SET admission_hash = " + h + where,
       admission_fault},
      {"guard digest",
       "UPDATE session_rsi_policy_revisions SET runtime_guard_digest = " + h + where,
       admission_fault},
      {"lease", "UPDATE session_rsi_policy_revisions SET runtime_lease_id = 'x'" + where,
       admission_fault},
      {"expected stream version",
       "UPDATE session_rsi_policy_revisions SET expected_stream_version = NULL" + where,
       admission_fault},
      {"mode column", "UPDATE session_rsi_policy_revisions SET mode = 'rsi_auto'" + where,
       "integrity_error 422: stored policy mode does not match behavior"},
      {"schema 1", "UPDATE session_rsi_policy_revisions SET receipt_schema_version = 1" + where,
       "integrity_error 422: stored policy receipt schema or revision is unsupported"},
      {"predecessor number",
       "UPDATE session_rsi_policy_revisions SET previous_revision = 1" + where,
       "integrity_error 422: RSI policy revision chain is broken"},
      {"no predecessor hash",
       "UPDATE session_rsi_policy_revisions SET previous_content_hash = NULL" + where,
       "integrity_error 422: RSI policy revision chain is broken"},
      {"predecessor hash column",
       "UPDATE session_rsi_policy_revisions SET previous_content_hash = " + h + where,
       "integrity_error 422: RSI policy predecessor hash is missing or changed"},
      {"the predecessor's content hash",
       "UPDATE session_rsi_policy_revisions SET content_hash = " + h + where2,
       "integrity_error 422: RSI policy predecessor hash is missing or changed"},
      {"pointer past the chain", "UPDATE sessions SET rsi_policy_revision = 4",
       "integrity_error 422: session RSI policy pointer has no immutable revision"},
      {"revision 1 naming a predecessor",
       "UPDATE sessions SET rsi_policy_revision = 1; UPDATE session_rsi_policy_revisions SET "
       "previous_revision = 0 WHERE revision = 1",
       "integrity_error 422: initial RSI policy unexpectedly names a predecessor"},
      {"bad created_at", "UPDATE session_rsi_policy_revisions SET created_at = 'yesterday'" + where,
       "integrity_error 422: persisted timestamp is invalid"},
  };
  for (const Case& c : cases) {
    // The first case has no SQL and loads the chain as SetUp left it, which proves that the later
    // faults come from the edits.
    if (!c.sql.empty()) {
      ASSERT_NO_FATAL_FAILURE(MustExec(c.sql)) << c.name;
    }
    EXPECT_EQ(Load(), c.want) << c.name;
    // Restore the chain.
    MustExec("UPDATE sessions SET rsi_policy_revision = 3");
    // Undoes the case that gives revision 1 a predecessor. The first revision must hold NULL here,
    // as even 0 counts as naming one.
    MustExec("UPDATE session_rsi_policy_revisions SET previous_revision = NULL WHERE revision = 1");
    // The text columns of revision 3 are written back from the copy taken at the start. All are
    // restored after every case, whether touched or not, so a new case on one of them needs no
    // clean-up of its own. A case that edits a column outside this list and the statements around
    // it must add that column here.
    for (const char* column :
         {"behavior", "budget", "execution", "behavior_policy_hash", "budget_policy_hash",
          "execution_policy_hash", "content_hash", "admission_hash", "runtime_guard_digest",
          "runtime_lease_id", "mode", "previous_content_hash", "created_at"}) {
      MustExec(Q("UPDATE session_rsi_policy_revisions SET " + std::string(column) + " = '" +
                 third.at(column) + "'" + where));
    }
    // The numeric columns are restored with literals instead of quoted text. The values repeat
    // what SetUp produced, so a change to the chain there has to be carried over to this
    // statement.
    MustExec(
        "UPDATE session_rsi_policy_revisions SET expected_stream_version = 1, "
        "receipt_schema_version = 2, previous_revision = 2" +
        where);
    MustExec("UPDATE session_rsi_policy_revisions SET content_hash = '" +
             second.at("content_hash") + "'" + where2);
    // Confirms that the restore was complete. Without it, a column left altered would show up as a
    // puzzling fault in the following case.
    EXPECT_EQ(Load(), "ok 3") << "restored after " << c.name;
  }
}

// The remembered check of a stored revision must answer exactly what a fresh check of the same
// values answers, for every value the check reads.
TEST_P(PolicyChainTest, RememberedCheckAnswersLikeAFreshOneForEveryStoredValue) {
  // The session and revision rows are copied out of the read, so the cases below can change
  // private copies in memory while the stored chain stays intact.
  SessionRow session;
  PolicyRevisionRow valid;
  ASSERT_TRUE(InRead([&](store::Tx& tx) -> errors::Status {
    session = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "session-1"));
    std::optional<PolicyRevisionRow> stored =
        DZ_TRY(FindPolicyRevision(tx, "ws-1", "session-1", session.policy_revision));
    if (!stored) return errors::Fail("no revision");
    valid = *stored;
    return {};
  }));
  ASSERT_EQ(valid.revision, 3);
  // The changes below dereference these optionals, for example with ++*s.previous_revision, so
  // they must be known to hold values first.
  ASSERT_TRUE(valid.previous_revision && valid.previous_content_hash && valid.root_goal_id &&
              valid.expected_stream_version);

  // Reduces a result to text that covers the whole receipt. The creation time is appended to the
  // encoded value, so two receipts that differ just in that time give different answers, as the
  // last case of the list needs.
  auto answer = [&](const errors::Result<core::RSIPolicyReceipt>& r) -> std::string {
    if (!r) return FaultText(r);
    errors::Result<Value> value = RSIPolicyValue(*r);
    if (!value) return "unencodable";
    return "ok " + canonical::Encode(*value).value_or("unencodable") + " " +
           platform::time::FormatRFC3339Nano(r->created_at);
  };
  // Fresh, then remembered twice (the first may fill the memo, the second may be answered from
  // it), all in one read.
  struct Answers {
    std::string fresh, first, second;
  };
  // Puts the same question three times. The rows come from memory and can be altered freely, but
  // the predecessor is looked up through the transaction, so the stored chain still has a say in
  // the answer.
  auto ask = [&](const SessionRow& row, const PolicyRevisionRow& stored) {
    Answers a;
    EXPECT_TRUE(InRead([&](store::Tx& tx) -> errors::Status {
      a.fresh = answer(VerifyPolicyRevision(tx, row, stored, false));
      a.first = answer(VerifyPolicyRevision(tx, row, stored, true));
      a.second = answer(VerifyPolicyRevision(tx, row, stored, true));
      return {};
    }));
    return a;
  };
  // Changes the last character and keeps the length: "goal-1" becomes "goal-0", and a digest
  // ending in 'd' ends in '0'. The result always differs from the input, which must not be empty.
  auto flip = [](std::string s) {
    s.back() = s.back() == '0' ? '1' : '0';
    return s;
  };

  const Answers base = ask(session, valid);
  // If the untouched row did not pass, every comparison below would compare faults with faults and
  // show nothing.
  ASSERT_EQ(base.fresh.rfind("ok ", 0), 0u) << base.fresh;
  EXPECT_EQ(base.first, base.fresh);
  EXPECT_EQ(base.second, base.fresh);

  const std::string hash_fault =
      "integrity_error 422: stored RSI policy hash does not match its immutable value";
  const std::string admission_fault =
      "integrity_error 422: stored policy admission hash does not match";
  const std::string chain_fault = "integrity_error 422: RSI policy revision chain is broken";
  const std::string predecessor_fault =
      "integrity_error 422: RSI policy predecessor hash is missing or changed";
  const std::string schema_fault =
      "integrity_error 422: stored policy receipt schema or revision is unsupported";
  struct Case {
    std::string name;
    std::function<void(SessionRow&, PolicyRevisionRow&)> change;
    std::string want;  // the fresh answer's start; "ok" for a row that still passes
  };
  // A seconds digit of created_at, changed: still a valid time, another receipt.
  auto later = [](std::string t) {
    const size_t colon = t.rfind(':');
    t[colon + 2] = t[colon + 2] == '0' ? '1' : '0';
    return t;
  };
  // The cases go through the fields of both rows one by one, because a field left out of the
  // memo's comparison would let an altered row get the remembered answer. Some changes reach a
  // less obvious check: another workspace or session id finds no predecessor, so the link fault
  // comes before the admission hash is compared.
  const std::vector<Case> cases = {
      {"session workspace", [](SessionRow& r, PolicyRevisionRow&) { r.workspace = "ws-2"; },
       predecessor_fault},
      {"session id", [](SessionRow& r, PolicyRevisionRow&) { r.id = "session-2"; },
       predecessor_fault},
      {"session pointer", [](SessionRow& r, PolicyRevisionRow&) { r.policy_revision = 4; },
       schema_fault},
      {"receipt schema", [](SessionRow&, PolicyRevisionRow& s) { s.receipt_schema_version = 1; },
       schema_fault},
      {"revision number",
       [](SessionRow& r, PolicyRevisionRow& s) {
         // Row and pointer move together, as a mismatch between them would already stop at the
         // schema fault. Revision 4 then names predecessor 2 where 3 is needed, which breaks the
         // chain.
         s.revision = 4;
         r.policy_revision = 4;
       },
       chain_fault},
      {"root goal",
       [&](SessionRow&, PolicyRevisionRow& s) { s.root_goal_id = flip(*s.root_goal_id); },
       admission_fault},
      {"no root goal", [](SessionRow&, PolicyRevisionRow& s) { s.root_goal_id.reset(); },
       admission_fault},
      {"expected session version",
       [](SessionRow&, PolicyRevisionRow& s) { ++s.expected_session_version; }, admission_fault},
      {"expected stream version",
       [](SessionRow&, PolicyRevisionRow& s) { ++*s.expected_stream_version; }, admission_fault},
      {"no expected stream version",
       [](SessionRow&, PolicyRevisionRow& s) { s.expected_stream_version.reset(); },
       admission_fault},
      {"mode", [](SessionRow&, PolicyRevisionRow& s) { s.mode = "basf"; },
       "integrity_error 422: stored policy mode does not match behavior"},
      {"behavior text", [](SessionRow&, PolicyRevisionRow& s) { s.behavior.bytes.back() = ' '; },
       "integrity_error 422: persisted JSON is invalid"},
      {"budget text",
       [](SessionRow&, PolicyRevisionRow& s) {
         // SetUp stored max_children as 3, so the digit is sure to be found. The edited text is
         // still a valid budget, so the fault must come from the hash and not from parsing or
         // validation.
         const size_t at = s.budget.bytes.find('3');
         s.budget.bytes[at] = '4';
       },
       hash_fault},
      {"execution text", [](SessionRow&, PolicyRevisionRow& s) { s.execution.bytes[0] = '['; },
       "integrity_error 422: persisted JSON is invalid"},
      {"behavior kind",
       [](SessionRow&, PolicyRevisionRow& s) { s.behavior.kind = sql::Kind::kNull; },
       "integrity_error 422: persisted JSON is not an object"},
      {"behavior digest",
       [&](SessionRow&, PolicyRevisionRow& s) {
         s.behavior_policy_hash = flip(s.behavior_policy_hash);
       },
       hash_fault},
      {"budget digest",
       [&](SessionRow&, PolicyRevisionRow& s) {
         s.budget_policy_hash = flip(s.budget_policy_hash);
       },
       hash_fault},
      {"execution digest",
       [&](SessionRow&, PolicyRevisionRow& s) {
         s.execution_policy_hash = flip(s.execution_policy_hash);
       },
       hash_fault},
      {"content digest",
       [&](SessionRow&, PolicyRevisionRow& s) { s.content_hash = flip(s.content_hash); },
       hash_fault},
      {"predecessor number", [](SessionRow&, PolicyRevisionRow& s) { ++*s.previous_revision; },
       chain_fault},
      {"predecessor hash",
       [&](SessionRow&, PolicyRevisionRow& s) {
         s.previous_content_hash = flip(*s.previous_content_hash);
       },
       "integrity_error 422: RSI policy predecessor hash is missing or changed"},
      {"guard digest",
       [&](SessionRow&, PolicyRevisionRow& s) {
         s.runtime_guard_digest = flip(s.runtime_guard_digest);
       },
       admission_fault},
      {"runtime generation", [](SessionRow&, PolicyRevisionRow& s) { ++s.runtime_generation; },
       admission_fault},
      {"lease",
       [&](SessionRow&, PolicyRevisionRow& s) { s.runtime_lease_id = flip(s.runtime_lease_id); },
       admission_fault},
      {"authority digest",
       [&](SessionRow&, PolicyRevisionRow& s) {
         s.runtime_policy_authority_digest = flip(s.runtime_policy_authority_digest);
       },
       admission_fault},
      {"admission digest",
       [&](SessionRow&, PolicyRevisionRow& s) { s.admission_hash = flip(s.admission_hash); },
       admission_fault},
      {"created_at unreadable",
       [](SessionRow&, PolicyRevisionRow& s) { s.created_at.back() = '@'; },
       "integrity_error 422: persisted timestamp is invalid"},
      // A changed row under the same session and revision number that still passes.
      {"created_at another valid time",
       [&](SessionRow&, PolicyRevisionRow& s) { s.created_at = later(s.created_at); }, "ok"},
  };
  // Runs one change against a starting row and its known answer. The fresh answer must begin with
  // the expected text and differ from the untouched one; both remembered answers must then equal
  // the fresh one in full. A memo keyed on session and revision number alone would fail here, as
  // it would return the untouched row's answer.
  auto check = [&](const Case& c, const SessionRow& from_session, const PolicyRevisionRow& from,
                   const std::string& from_answer) {
    SessionRow row = from_session;
    PolicyRevisionRow stored = from;
    c.change(row, stored);
    // The untouched row's answer is in the memo right before the changed one is asked.
    const Answers again = ask(from_session, from);
    EXPECT_EQ(again.second, from_answer) << c.name;
    const Answers changed = ask(row, stored);
    // A prefix match, because a row that still passes answers "ok " followed by its whole encoded
    // receipt, while the case lists just "ok".
    EXPECT_EQ(changed.fresh.rfind(c.want, 0), 0u) << c.name << ": " << changed.fresh;
    EXPECT_NE(changed.fresh, from_answer) << c.name;
    EXPECT_EQ(changed.first, changed.fresh) << c.name;
    EXPECT_EQ(changed.second, changed.fresh) << c.name;
  };
  for (const Case& c : cases) check(c, session, valid, base.fresh);

  // The first revision reads no predecessor: the session's own names reach the admission hash.
  SessionRow first_session = session;
  // The pointer has to equal the number of the row being checked. Left at 3, it would give the
  // schema fault before the rules for a first revision are reached.
  first_session.policy_revision = 1;
  PolicyRevisionRow first;
  ASSERT_TRUE(InRead([&](store::Tx& tx) -> errors::Status {
    std::optional<PolicyRevisionRow> stored =
        DZ_TRY(FindPolicyRevision(tx, "ws-1", "session-1", 1));
    if (!stored) return errors::Fail("no revision");
    first = *stored;
    return {};
  }));
  const Answers first_base = ask(first_session, first);
  ASSERT_EQ(first_base.fresh.rfind("ok ", 0), 0u) << first_base.fresh;
  EXPECT_EQ(first_base.second, first_base.fresh);
  // The same change of workspace that gave a predecessor fault for revision 3 gives an admission
  // fault here, since no predecessor lookup comes first.
  const std::vector<Case> first_cases = {
      {"first: session workspace", [](SessionRow& r, PolicyRevisionRow&) { r.workspace = "ws-2"; },
       admission_fault},
      {"first: session id", [](SessionRow& r, PolicyRevisionRow&) { r.id = "session-2"; },
       admission_fault},
      {"first: names a predecessor",
       [](SessionRow&, PolicyRevisionRow& s) { s.previous_revision = 0; },
       "integrity_error 422: initial RSI policy unexpectedly names a predecessor"},
  };
  for (const Case& c : first_cases) check(c, first_session, first, first_base.fresh);

  // A remembered row still has its predecessor read afresh.
  ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE session_rsi_policy_revisions SET content_hash = '" +
                                   std::string(64, 'f') +
                                   "' WHERE session_id = 'session-1' AND revision = 2"));
  // The row passed in is unchanged and was accepted before, yet the answer must now be the
  // predecessor fault. A memo that also remembered the outcome of the predecessor lookup would
  // still say "ok".
  const Answers cut = ask(session, valid);
  EXPECT_EQ(cut.fresh, "integrity_error 422: RSI policy predecessor hash is missing or changed");
  EXPECT_EQ(cut.first, cut.fresh);
  EXPECT_EQ(cut.second, cut.fresh);
  // The predecessor and this row's link to it changed together: the link holds, the admission
  // hash (which covers the link) does not.
  PolicyRevisionRow relinked = valid;
  relinked.previous_content_hash = std::string(64, 'f');
  // Asks for the unaltered row once more, so that the relinked row is checked right after it and
  // cannot profit from what was remembered.
  ASSERT_EQ(ask(session, valid).second, cut.fresh);
  const Answers moved = ask(session, relinked);
  EXPECT_EQ(moved.fresh, admission_fault);
  EXPECT_EQ(moved.first, moved.fresh);
  EXPECT_EQ(moved.second, moved.fresh);
  // Puts back the content hash of revision 2 from the link stored in revision 3, which holds the
  // same value.
  ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE session_rsi_policy_revisions SET content_hash = '" +
                                   *valid.previous_content_hash +
                                   "' WHERE session_id = 'session-1' AND revision = 2"));
  // With the predecessor restored, the remembered check must pass again: the faults answered in
  // between must not stick to the row.
  EXPECT_EQ(ask(session, valid).second, base.fresh);
}

// Runs each TEST_P above once per dialect. The fixture is built anew for every test, so each one
// starts from its own run of SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, PolicyChainTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
