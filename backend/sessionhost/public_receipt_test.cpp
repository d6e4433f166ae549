/*
 * Runs the conversion on a hand-built receipt and checks what comes out and what is refused. One
 * helper makes a receipt without an execution policy, the other makes a policy the conversion
 * accepts, and the tests combine and alter the two.
 */
#include "sessionhost/public_receipt.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::sessionhost {
namespace {

// Leaves rsi_policy.execution unset, so a test sees the plain form until it assigns a policy.
core::SessionReceipt Receipt() {
  core::SessionReceipt r;
  r.session.session.session_id = "session-1";
  r.session.session.workspace_id = "ws-1";
  r.session.session.actor.actor_id = "agent-1";
  r.session.session.actor.kind = "agent";
  r.session.rsi_policy_revision = 2;
  r.workspace.workspace_id = "ws-1";
  r.actor = r.session.session.actor;
  r.status = "open";
  r.version = 3;
  r.rsi_policy.revision = 2;
  r.rsi_policy.mode = "base";
  return r;
}

// Holds exactly the five accepted keys. The consent value is a parameter because its type alone
// decides the flag.
canonical::Object Execution(canonical::Value consent) {
  return canonical::Object{
      {"schema_version", canonical::Value(canonical::Int::NewInt(1))},
      {"policy_revision", canonical::Value(canonical::Int::NewInt(1))},
      {"kernel_isolation", canonical::Value("required")},
      {"risk_notice_revision", canonical::Value("2024-05")},
      {"owner_consent_receipt_id", consent},
  };
}

TEST(PublicSessionReceiptValue, KeepsThePublicKeysAndHidesTheConsentReceipt) {
  core::SessionReceipt r = Receipt();
  auto plain = PublicSessionReceiptValue(r);
  ASSERT_TRUE(plain) << plain.error().Message();
  const canonical::ObjectView o = plain->AsObject();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  // Vector equality also checks the order, so iteration has to yield the keys sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"actor", "root", "root_goal_id", "rsi_policy",
                                            "schema_version", "session", "started_at", "status",
                                            "updated_at", "version", "workspace"}));
  EXPECT_EQ(o.Find("session")->AsObject().Find("rsi_policy_revision")->AsInt().Int64().first, 2);
  EXPECT_FALSE(o.Find("rsi_policy")->AsObject().Contains("execution"));

  // The empty string counts as present because the flag asks for a string, not for content; null,
  // 7, true and an empty object all count as absent.
  for (auto [consent, present] : std::vector<std::pair<canonical::Value, bool>>{
           {canonical::Value("consent-receipt-secret"), true},
           {canonical::Value(""), true},
           {canonical::Value(canonical::Null{}), false},
           {canonical::Value(canonical::Int::NewInt(7)), false},
           {canonical::Value(true), false},
           {canonical::Value(canonical::Object{}), false}}) {
    r.rsi_policy.execution = Execution(consent);
    r.rsi_policy.execution_policy_hash = std::string(64, 'e');
    auto v = PublicSessionReceiptValue(r);
    ASSERT_TRUE(v) << v.error().Message();
    const canonical::ObjectView execution =
        v->AsObject().Find("rsi_policy")->AsObject().Find("execution")->AsObject();
    EXPECT_EQ(execution.size(), 5u);
    EXPECT_EQ(execution.Find("consent_present")->AsBool(), present);
    EXPECT_FALSE(execution.Contains("owner_consent_receipt_id"));
    // Searches the encoding of the whole receipt, so the id would be found outside the execution
    // object too.
    EXPECT_EQ(canonical::Encode(*v)->find("consent-receipt-secret"), std::string::npos);
  }
}

TEST(PublicSessionReceiptValue, RefusesPrivateOrIncompleteExecutionPolicies) {
  core::SessionReceipt r = Receipt();
  canonical::Object extra = Execution(canonical::Value("c"));
  extra.Set("sandbox_token", canonical::Value("x"));
  // Six keys, five of them valid: the unknown name is met before the count is looked at.
  r.rsi_policy.execution = extra;
  EXPECT_EQ(PublicSessionReceiptValue(r).error().Message(), kPrivateExecutionField);
  canonical::Object four;
  for (const auto& [k, v] : Execution(canonical::Value("c"))) {
    if (k != "owner_consent_receipt_id") four.Set(k, v);
  }
  // The four names left are all permitted, so the key loop passes and the size check refuses the
  // object.
  r.rsi_policy.execution = four;
  EXPECT_EQ(PublicSessionReceiptValue(r).error().Message(), kInvalidExecutionPolicy);
}

}  // namespace
}  // namespace darovidiz::sessionhost
