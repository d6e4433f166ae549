/*
 * Checks the policy records from their validation to their canonical JSON, their hashes and the
 * receipts that carry them. Most tests are tables that compare the text of a result, with "ok" for
 * success, so the error wording is fixed here too. The hashes are checked against an independent
 * Python calculation and against the Core's constants. ReceiptChecks then starts from a valid
 * receipt and spoils one thing at a time.
 */
#include "runtimepolicy/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/testing_guard.h"

namespace darovidiz::runtimepolicy {
namespace {

namespace oracle = platform::oracle;
using namespace testing_guard;

// The shared answer of ValidateReceipt to a malformed or inconsistent receipt; a readable cap that
// is out of range gets its own text instead.
constexpr char kCapabilityText[] = "runtime capability is unavailable or retired";

TEST(PolicyTest, BehaviourAndExecutionModes) {
  struct Case {
    std::string mode;
    std::string want;
  };
  // Modes match exactly, including case. The message quotes the mode with escapes: in the last
  // case the quote and the line break appear as backslash sequences, so the text stays on one
  // line.
  const std::vector<Case> cases = {
      {"base", "ok"},
      {"", R"(retired or unsupported behavior mode "")"},
      {"Base", R"(retired or unsupported behavior mode "Base")"},
      {"rsi_auto", R"(retired or unsupported behavior mode "rsi_auto")"},
      {"b\"ase\n", R"(retired or unsupported behavior mode "b\"ase\n")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(BehaviorPolicy{c.mode}.Validate()), c.want) << c.mode;
    EXPECT_EQ(TextOf(BehaviorPolicy{c.mode}.Canonical()), c.want) << c.mode;
    // The execution policy itself is acceptable, so the error must come from the mode, with the
    // same text that the behaviour check gives.
    EXPECT_EQ(TextOf(ExecutionPolicy{"none", "", ""}.ValidateFor(c.mode)), c.want) << c.mode;
  }

  // The two calls word the same refusal differently, so each has its own expected text.
  struct ExecCase {
    ExecutionPolicy policy;
    std::string validate;
    std::string canonical;
  };
  // Isolation "none" is accepted only without a notice and without a consent. With either one
  // Canonical refuses as well, and its message still names only the mode, "none".
  const std::vector<ExecCase> exec = {
      {{"none", "", ""}, "ok", "ok"},
      {{"none", "notice-1", ""},
       "only ordinary Base execution-none is supported",
       R"(retired or unsupported execution mode "none")"},
      {{"none", "", "consent-1"},
       "only ordinary Base execution-none is supported",
       R"(retired or unsupported execution mode "none")"},
      {{"mxc_appcontainer_v1", "", ""},
       "only ordinary Base execution-none is supported",
       R"(retired or unsupported execution mode "mxc_appcontainer_v1")"},
      {{"", "", ""},
       "only ordinary Base execution-none is supported",
       R"(retired or unsupported execution mode "")"},
  };
  for (const ExecCase& c : exec) {
    EXPECT_EQ(TextOf(c.policy.ValidateFor("base")), c.validate) << c.policy.kernel_isolation;
    EXPECT_EQ(TextOf(c.policy.Canonical()), c.canonical) << c.policy.kernel_isolation;
  }
}

TEST(PolicyTest, BudgetBounds) {
  using B = BudgetPolicy;
  struct Case {
    const char* name;
    std::function<void(B&)> edit;
    std::string want;
  };
  // An unset cap is allowed, but 0 is refused and does not mean unlimited. Upper bounds are
  // inclusive, shown by pairs such as 16 and 17 children, or 604800 seconds (7 * 86400) and one
  // more.
  const std::vector<Case> cases = {
      {"no caps", [](B&) {}, "ok"},
      {"children 16", [](B& b) { b.max_children = 16; }, "ok"},
      {"children 17", [](B& b) { b.max_children = 17; },
       "max_children is outside the supported bounds"},
      {"children 0", [](B& b) { b.max_children = 0; },
       "max_children is outside the supported bounds"},
      {"depth -1", [](B& b) { b.max_depth = -1; }, "max_depth is outside the supported bounds"},
      {"cost 10^15", [](B& b) { b.max_api_cost_micro_usd = 1'000'000'000'000'000; }, "ok"},
      {"cost 10^15 + 1", [](B& b) { b.max_api_cost_micro_usd = 1'000'000'000'000'001; },
       "max_api_cost_micro_usd is outside the supported bounds"},
      {"tokens 2e9 + 1", [](B& b) { b.max_session_tokens = 2'000'000'001; },
       "max_session_tokens is outside the supported bounds"},
      {"wall a week", [](B& b) { b.max_wall_seconds = 604'800; }, "ok"},
      {"wall a week and a second", [](B& b) { b.max_wall_seconds = 604'801; },
       "max_wall_seconds is outside the supported bounds"},
      {"continuations 1e6 + 1", [](B& b) { b.max_continuations = 1'000'001; },
       "max_continuations is outside the supported bounds"},
      {"concurrency 17", [](B& b) { b.max_concurrency = 17; },
       "max_concurrency is outside the supported bounds"},
  };
  for (const Case& c : cases) {
    // A fresh budget for each case keeps an earlier edit from leaking into the next.
    B b;
    c.edit(b);
    EXPECT_EQ(TextOf(b.Validate()), c.want) << c.name;
    // Canonical applies the same bounds, so an out-of-range budget yields no object that could be
    // hashed.
    EXPECT_EQ(TextOf(b.Canonical()), c.want) << c.name;
  }
}

// The canonical objects and the policy hashes, rebuilt by Python from the documented forms.
TEST(PolicyTest, CanonicalObjectsAndHashesMatchPython) {
  // One cap is set and the others are not, so the expected text covers both a number and the
  // nulls; an unset cap is written as null, not left out.
  BudgetPolicy tokens;
  tokens.max_session_tokens = 5000;
  const canonical::Object budget = *tokens.Canonical();
  // The canonical text has sorted keys and no spaces. A policy hash is SHA-256 over an object of
  // kind and policy, so the kind is part of what is hashed. The content hash covers the three
  // policy objects themselves under a kind of its own, not their three hashes.
  auto out = oracle::RunPython(R"(import hashlib,json
def enc(v): return json.dumps(v,sort_keys=True,separators=(",",":"),ensure_ascii=False)
def dig(v): return hashlib.sha256(enc(v).encode()).hexdigest()
b={"schema_version":1,"policy_revision":"rsi-behavior-v1","mode":"base","rlm_framework":"none",
   "rlm_protocol_revision":"rlm-repl-v3"}
x={"schema_version":1,"policy_revision":"rsi-execution-v1","kernel_isolation":"none",
   "risk_notice_revision":None,"owner_consent_receipt_id":None}
u={"schema_version":1,"policy_revision":"rsi-budget-v1","max_api_cost_micro_usd":None,
   "max_session_tokens":5000,"max_wall_seconds":None,"max_continuations":None,
   "max_children":None,"max_depth":None,"max_concurrency":None}
print(enc(b)); print(enc(x)); print(enc(u))
print(dig({"kind":"vantorel.rsi.behavior-policy.v1","policy":b}))
print(dig({"kind":"vantorel.rsi.budget-policy.v1","policy":u}))
print(dig({"kind":"vantorel.rsi.execution-policy.v1","policy":x}))
print(dig({"kind":"vantorel.session-rsi-policy-revision.v2","behavior":b,"budget":u,"execution":x}))
)");
  ASSERT_TRUE(out);
  const auto lines = oracle::Lines(*out);
  // Must hold before the lines are indexed below.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(*canonical::Encode(canonical::Value(BaseBehavior())), lines[0]);
  EXPECT_EQ(*canonical::Encode(canonical::Value(BaseExecution())), lines[1]);
  EXPECT_EQ(*canonical::Encode(canonical::Value(budget)), lines[2]);
  // Each fingerprint needs the kind that belongs to its policy; another kind would change the
  // digest even for the same object.
  EXPECT_EQ(*PolicyFingerprint(kBehaviorPolicyKind, BaseBehavior()), lines[3]);
  EXPECT_EQ(*PolicyFingerprint(kBudgetPolicyKind, budget), lines[4]);
  EXPECT_EQ(*PolicyFingerprint(kExecutionPolicyKind, BaseExecution()), lines[5]);
  EXPECT_EQ(*PolicyContentHash(BaseBehavior(), budget, BaseExecution()), lines[6]);
}

// The Core's frozen Base documents and digests are exactly what these records produce.
TEST(PolicyTest, BaseObjectsAreTheCoresFrozenDocuments) {
  // Compared as text, so a changed key, revision or null in a record's canonical form fails here
  // before stored hashes stop matching.
  EXPECT_EQ(*canonical::Encode(canonical::Value(BaseBehavior())), rsipolicy::kBaseBehaviorJSON);
  EXPECT_EQ(*canonical::Encode(canonical::Value(BaseBudget())), rsipolicy::kBaseBudgetJSON);
  EXPECT_EQ(*canonical::Encode(canonical::Value(BaseExecution())), rsipolicy::kBaseExecutionJSON);
  const core::RSIPolicyReceipt r = BaseReceipt();
  // The receipt's hashes are compared with the Core's constants, which ties the documents above to
  // their digests.
  EXPECT_EQ(r.behavior_policy_hash, rsipolicy::kBaseBehaviorHash);
  EXPECT_EQ(r.budget_policy_hash, rsipolicy::kBaseBudgetHash);
  EXPECT_EQ(r.execution_policy_hash, rsipolicy::kBaseExecutionHash);
}

TEST(PolicyTest, CanonicalPolicyCheckReadsModeAndExecution) {
  Result<CanonicalPolicies> p =
      ValidateCanonicalPolicies(BaseBehavior(), BaseBudget(), BaseExecution());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, "base");
  // The null notice and consent of the canonical execution object are read back as empty strings.
  EXPECT_EQ(p->execution, (ExecutionPolicy{"none", "", ""}));
}

TEST(PolicyTest, ReceiptChecks) {
  Result<ReceiptPolicies> ok = ValidateReceipt(BaseReceipt());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->mode, "base");
  // A budget whose caps are all null reads back as a default record.
  EXPECT_EQ(ok->budget, BudgetPolicy{});

  // Changes one key in a copy of the Base budget. The result goes through ReceiptOf, which builds
  // a receipt around the changed object, so the cap itself is tested and not a stale hash;
  // "children 16" passing shows this.
  auto budget_with = [](std::string key, canonical::Value v) {
    canonical::Object b = BaseBudget();
    b.Set(std::move(key), std::move(v));
    return b;
  };
  using R = core::RSIPolicyReceipt;
  struct Case {
    const char* name;
    R receipt;
    std::string want;
  };
  // Edits a finished receipt without computing its hashes again, so a changed field no longer
  // agrees with the rest.
  auto edited = [](std::function<void(R&)> f) {
    R r = BaseReceipt();
    f(r);
    return r;
  };
  // The first cases break a field's presence, value or form, the next ones the agreement between
  // fields. The cap cases separate unreadable from out of range: 2^63 is one more than int64_t can
  // hold, and both the text "2" and the float 2.0 are refused despite their whole value, while 17
  // children is readable and gets the bounds message.
  const std::vector<Case> cases = {
      {"schema version 1", edited([](R& r) { r.schema_version = 1; }), kCapabilityText},
      {"revision 0", edited([](R& r) { r.revision = 0; }), kCapabilityText},
      {"no execution", edited([](R& r) { r.execution.reset(); }), kCapabilityText},
      {"no execution hash", edited([](R& r) { r.execution_policy_hash.reset(); }), kCapabilityText},
      {"upper-case content hash", edited([](R& r) {
         // Only the letters change, so the digest has the same value in a form that is not
         // accepted.
         for (char& c : r.content_hash) c = static_cast<char>(std::toupper(c));
       }),
       kCapabilityText},
      {"another behaviour hash",
       edited([](R& r) { r.behavior_policy_hash = r.budget_policy_hash; }), kCapabilityText},
      {"another content hash", edited([](R& r) { r.content_hash = r.budget_policy_hash; }),
       kCapabilityText},
      {"mode differs from the behaviour", edited([](R& r) { r.mode = "rsi_auto"; }),
       kCapabilityText},
      {"cap of 2^63",
       ReceiptOf(BaseBehavior(),
                 budget_with("max_depth", *canonical::Int::FromDecimal("9223372036854775808")),
                 BaseExecution()),
       kCapabilityText},
      {"cap as text", ReceiptOf(BaseBehavior(), budget_with("max_depth", "2"), BaseExecution()),
       kCapabilityText},
      {"cap as float", ReceiptOf(BaseBehavior(), budget_with("max_depth", 2.0), BaseExecution()),
       kCapabilityText},
      {"children 17", ReceiptOf(BaseBehavior(), budget_with("max_children", 17), BaseExecution()),
       "max_children is outside the supported bounds"},
      {"children 16", ReceiptOf(BaseBehavior(), budget_with("max_children", 16), BaseExecution()),
       "ok"},
      {"another budget revision",
       ReceiptOf(BaseBehavior(), budget_with("policy_revision", "rsi-budget-v2"), BaseExecution()),
       kCapabilityText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(ValidateReceipt(c.receipt)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::runtimepolicy
