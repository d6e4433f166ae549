/*
 * Checks the frozen policy texts and digests from two sides. A Python script rebuilds them from
 * documents spelled out in the script, while the C++ side decodes, re-encodes and hashes the same
 * constants. The remaining tests take the helpers themselves: the exact-key comparison on small
 * objects, and the content hash under a change to each of its three inputs.
 */
#include "internal/rsipolicy/rsipolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::rsipolicy {
namespace {

namespace oracle = platform::oracle;
using canonical::Value;

// An encoding failure becomes "?", which equals no frozen text, so it shows up as an ordinary
// mismatch.
std::string Text(const canonical::Object& o) { return canonical::Encode(Value(o)).value_or("?"); }

// Python rebuilds every frozen text and digest from the documents as written out here, so a
// changed byte in any constant shows.
TEST(FrozenPolicyTest, DocumentsAndDigestsMatchPython) {
  // Sorted keys and compact separators give the canonical form, so the order in which the dicts
  // are filled does not matter. The script prints twelve lines, four texts and then eight digests.
  auto out = oracle::RunPython(R"(import hashlib, json, sys
def enc(v): return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
def dig(v): return hashlib.sha256(enc(v).encode()).hexdigest()
b = {"schema_version": 1, "policy_revision": "rsi-behavior-v1", "mode": "base",
     "rlm_framework": "none", "rlm_protocol_revision": "rlm-repl-v3"}
u = {"schema_version": 1, "policy_revision": "rsi-budget-v1"}
for k in ("max_api_cost_micro_usd", "max_session_tokens", "max_wall_seconds",
          "max_continuations", "max_children", "max_depth", "max_concurrency"):
    u[k] = None
x = {"schema_version": 1, "policy_revision": "rsi-execution-v1", "kernel_isolation": "none",
     "risk_notice_revision": None, "owner_consent_receipt_id": None}
i = dict(x, kernel_isolation="mxc_appcontainer_v1")
for v in (b, u, x, i): print(enc(v))
print(dig({"kind": "vantorel.rsi.behavior-policy.v1", "policy": b}))
print(dig({"kind": "vantorel.rsi.budget-policy.v1", "policy": u}))
print(dig({"kind": "vantorel.session-rsi-policy-revision.v1", "behavior": b, "budget": u}))
print(dig({"kind": "vantorel.rsi.execution-policy.v1", "policy": x}))
print(dig({"kind": "vantorel.rsi.execution-policy.v1", "policy": i}))
print(dig({"kind": "vantorel.session-rsi-policy-bootstrap-guard.v1"}))
print(dig({"kind": "vantorel.core-bootstrap-authority.v1"}))
print(dig({"kind": "vantorel.session-rsi-policy-revision.v2", "behavior": b, "budget": u,
           "execution": x}))
)");
  ASSERT_TRUE(out);
  const std::vector<std::string> want = oracle::Lines(*out);
  // Entries stand in the script's print order, since the comparison goes by position.
  // kBaseContentHash is the digest of two objects under the v1 kind; the three-object v2 hash has
  // no constant, so the last entry is computed by PolicyContentHash.
  const std::vector<std::string> got = {
      std::string(kBaseBehaviorJSON),
      std::string(kBaseBudgetJSON),
      std::string(kBaseExecutionJSON),
      std::string(kIsolatedExecutionJSON),
      std::string(kBaseBehaviorHash),
      std::string(kBaseBudgetHash),
      std::string(kBaseContentHash),
      std::string(kBaseExecutionHash),
      std::string(kIsolatedExecutionHash),
      std::string(kBootstrapGuardDigest),
      std::string(kBootstrapAuthorityDigest),
      PolicyContentHash(BaseBehavior(), BaseBudget(), BaseExecution()).value_or("?"),
  };
  // Comparing whole vectors also fails on a missing or extra output line.
  EXPECT_EQ(got, want);
}

// The decoded documents encode back to their texts, their fingerprints are the precomputed
// hashes, and their keys are exactly the key sets.
TEST(FrozenPolicyTest, DecodedDocumentsAgreeWithTheConstants) {
  // The round trip holds only if the constant is already canonical: keys sorted, no spare blanks.
  EXPECT_EQ(Text(BaseBehavior()), kBaseBehaviorJSON);
  EXPECT_EQ(Text(BaseBudget()), kBaseBudgetJSON);
  EXPECT_EQ(Text(BaseExecution()), kBaseExecutionJSON);
  // A failed fingerprint turns into an empty string, which cannot equal a 64-digit hash.
  EXPECT_EQ(PolicyFingerprint(kBehaviorPolicyKind, BaseBehavior()).value_or(""), kBaseBehaviorHash);
  EXPECT_EQ(PolicyFingerprint(kBudgetPolicyKind, BaseBudget()).value_or(""), kBaseBudgetHash);
  EXPECT_EQ(PolicyFingerprint(kExecutionPolicyKind, BaseExecution()).value_or(""),
            kBaseExecutionHash);
  // The isolated document has no accessor of its own, so it is decoded here.
  EXPECT_EQ(
      PolicyFingerprint(kExecutionPolicyKind, FrozenObject(kIsolatedExecutionJSON)).value_or(""),
      kIsolatedExecutionHash);
  EXPECT_TRUE(HasExactlyKeys(BaseBehavior(), kBehaviorKeys));
  EXPECT_TRUE(HasExactlyKeys(BaseBudget(), kBudgetKeys));
  EXPECT_TRUE(HasExactlyKeys(BaseExecution(), kExecutionKeys));
  // Every cap is a budget key, and the caps with the two labels are all of them.
  for (const BudgetCapBound& cap : kBudgetCapBounds) {
    EXPECT_TRUE(BaseBudget().Contains(cap.key)) << cap.key;
    // Null means no cap, so the Base budget limits nothing.
    EXPECT_TRUE(BaseBudget().Find(cap.key)->IsNull()) << cap.key;
  }
  // Seven caps plus schema_version and policy_revision make the nine budget keys; a cap added to
  // one list alone breaks this sum.
  EXPECT_EQ(kBudgetCapBounds.size() + 2, kBudgetKeys.size());
}

TEST(FrozenPolicyTest, HasExactlyKeysWantsEveryKeyAndNoOther) {
  constexpr std::array<std::string_view, 2> keys = {"a", "b"};
  struct Case {
    const char* json;
    bool want;
  };
  // Member order and null values do not count. {"a":1,"c":2} has the right size but lacks b, and
  // {"a":1,"b":2,"c":3} has both keys but one member too many, so neither the size test nor the
  // key test would do alone.
  const Case cases[] = {
      {R"({"a":1,"b":null})", true}, {R"({"b":2,"a":1})", true},        {R"({"a":1})", false},
      {R"({"a":1,"c":2})", false},   {R"({"a":1,"b":2,"c":3})", false}, {R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasExactlyKeys(FrozenObject(c.json), keys), c.want) << c.json;
  }
}

// A content hash covers each object: changing any one changes the hash.
TEST(FrozenPolicyTest, ContentHashCoversEachObject) {
  const std::string base = *PolicyContentHash(BaseBehavior(), BaseBudget(), BaseExecution());
  canonical::Object budget = BaseBudget();
  // Changes one cap from null to 2, which lies within its bound of 16.
  budget.Set("max_children", Value(2));
  const canonical::Object isolated = FrozenObject(kIsolatedExecutionJSON);
  EXPECT_NE(*PolicyContentHash(BaseBehavior(), budget, BaseExecution()), base);
  EXPECT_NE(*PolicyContentHash(BaseBehavior(), BaseBudget(), isolated), base);
  // The same documents with behavior and budget swapped: the hash ties each object to its name,
  // not just to the set of contents.
  EXPECT_NE(*PolicyContentHash(BaseBudget(), BaseBehavior(), BaseExecution()), base);
}

}  // namespace
}  // namespace darovidiz::rsipolicy
