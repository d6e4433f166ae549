/*
 * Tests how a policy intent becomes a Core policy revision, using a real Core and a journal of
 * intents and reading both databases back. A test opens a session, wraps it with an intent in
 * IntentRequest and passes it to ResolvePolicy or RevisePolicy. The call counters of the wrapped
 * Core show whether a result came from a new revision, a read or the journal alone. The request
 * carries the session as the caller last saw it, so successive changes must hand on the newest
 * receipt and a new idempotency key. The clocks of the Core and the runtime side can be moved
 * apart, which the guard expiry test relies on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtimepolicy/controller/controller_testing.h"

namespace darovidiz::runtimepolicy::controller {
namespace {

using namespace controller_testing;
using testing_guard::TextOf;

const core::CallContext kCtx;
constexpr char kCapabilityText[] = "runtime capability is unavailable or retired";

class IntentTest : public ControllerTest {};

TEST_F(IntentTest, NewControllerRequirements) {
  // The ledger is the part left out here and the authority is an empty one in the next call; both
  // get the same message.
  auto missing = NewController(authority_, nullptr, nullptr, counting_.get(), &*issuer_,
                               intents_.get(), nullptr, {});
  EXPECT_EQ(TextOf(missing),
            "runtime budget controller requires Core, authority, guard issuer and durable "
            "journals");
  EXPECT_EQ(TextOf(NewController(Authority(), nullptr, ledger_.get(), counting_.get(), &*issuer_,
                                 intents_.get(), nullptr, {})),
            "runtime budget controller requires Core, authority, guard issuer and durable "
            "journals");
  // An issuer over another authority, even one of the same key, is another owner boundary.
  const GuardIssuer other(testing_guard::MustAuthority(testing_guard::KeyA()));
  EXPECT_EQ(TextOf(NewController(authority_, nullptr, ledger_.get(), counting_.get(), &other,
                                 intents_.get(), nullptr, {})),
            "runtime budget controller authorities do not share one owner boundary");
  // One zero among otherwise default ceilings is enough to refuse construction.
  ReliabilityCeilings half = kDefaultReliabilityCeilings;
  half.max_depth = 0;
  EXPECT_EQ(TextOf(NewController(authority_, nullptr, ledger_.get(), counting_.get(), &*issuer_,
                                 intents_.get(), nullptr, half)),
            "runtime budget reliability ceilings are invalid");
}

// The intent through a real Core: one completed journal row, one Core revision written under
// the session host's guard, and a repeat answered without a Core revision.
TEST_F(IntentTest, ResolvePolicyRevisesTheCoreOnce) {
  const core::SessionReceipt current = OpenSession();
  ASSERT_EQ(current.rsi_policy.revision, 1);
  const PolicyIntentRequest request = IntentRequest(current, R"({"max_session_tokens":1000})");
  auto resolved = controller_->ResolvePolicy(kCtx, request);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->rsi_policy.revision, 2);
  // The session version moves by one together with the policy revision, so a caller holding the
  // old receipt can be told apart.
  EXPECT_EQ(resolved->version, current.version + 1);
  const canonical::Value* cap = resolved->rsi_policy.budget.Find("max_session_tokens");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(*canonical::Encode(*cap), "1000");
  EXPECT_EQ(counting_->revise_calls, 1);

  const std::string session = current.session.session.session_id;
  // The row holds both the guard sent to the Core and the receipt that came back, whose policy
  // revision is 2. A change made with runtime generation 0 is filed as "first_turn".
  EXPECT_EQ(Sqlite(IntentsPath(),
                   "SELECT operation, workspace_id, agent_id, session_id, idempotency_key, "
                   "guard_json IS NOT NULL, json_extract(receipt_json, '$.policy_revision') "
                   "FROM rsi_policy_intent_operations"),
            "first_turn|ws-1|agent-1|" + session + "|intent-1|1|2\n");
  // Revision 1 came with the session itself; the second is marked as written under the session
  // host's guard.
  EXPECT_EQ(Sqlite(CorePath(),
                   "SELECT revision, runtime_guard_source FROM session_rsi_policy_revisions "
                   "WHERE session_id='" +
                       session + "' ORDER BY revision"),
            "1|core_bootstrap\n2|session_host\n");
  // The Core key is "rsi_policy_" and 48 hex digits of the keyed digest.
  const std::string core_key = Sqlite(
      CorePath(),
      "SELECT idempotency_key FROM idempotency_records WHERE substr(idempotency_key, 1, 11) = "
      "'rsi_policy_'");
  // Workspace, session and key are joined with zero bytes, so "a" plus "bc" cannot produce the
  // same input as "ab" plus "c". The bytes are built as one-character strings because appending
  // the literal "\0" would add nothing.
  auto digest =
      authority_.DeriveOpaqueDigest(kPolicyIntentLabel, "ws-1" + std::string(1, '\0') + session +
                                                            std::string(1, '\0') + "intent-1");
  ASSERT_TRUE(digest);
  EXPECT_EQ(core_key, "rsi_policy_" + digest->substr(0, 48) + "\n");

  // The repeat reads the Core's session and revises nothing.
  auto again = controller_->ResolvePolicy(kCtx, request);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->version, resolved->version);
  EXPECT_EQ(again->rsi_policy.content_hash, resolved->rsi_policy.content_hash);
  EXPECT_EQ(counting_->revise_calls, 1);
  // The single read is how the repeat gets its answer: the journal knows that the intent
  // completed, and the Core supplies the session as it stands.
  EXPECT_EQ(counting_->get_session_calls, 1);

  // Once the session is revised again, the completed intent no longer matches it.
  auto revised = controller_->RevisePolicy(
      kCtx, IntentRequest(*resolved, R"({"max_session_tokens":2000})", "intent-2"));
  ASSERT_TRUE(revised) << revised.error().Message();
  // The journal recorded revision 2 while the session is now at 3. Returning either would misstate
  // the outcome of the first intent, so the repeat fails with the journal error and no further
  // revision.
  auto stale = controller_->ResolvePolicy(kCtx, request);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(kErrPolicyIntentJournal));
  EXPECT_EQ(counting_->revise_calls, 2);
}

TEST_F(IntentTest, UnchangedPolicyIsOnlyRecorded) {
  const core::SessionReceipt current = OpenSession();
  // An empty intent leaves the policy as it is. The first pass records it and the second replays
  // it, and neither calls the Core.
  const PolicyIntentRequest request = IntentRequest(current, "{}");
  for (int i = 0; i < 2; ++i) {
    auto r = controller_->ResolvePolicy(kCtx, request);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->version, current.version);
  }
  EXPECT_EQ(counting_->revise_calls, 0);
  EXPECT_EQ(counting_->get_session_calls, 0);
  // No guard was needed as nothing was sent to the Core, yet the receipt is stored, which marks
  // the intent as completed.
  EXPECT_EQ(Sqlite(IntentsPath(),
                   "SELECT guard_json IS NULL, receipt_json IS NOT NULL FROM "
                   "rsi_policy_intent_operations"),
            "1|1\n");
  // The same key and fingerprint with a session that has moved on.
  PolicyIntentRequest moved = request;
  // Key and fingerprint still match the row, but the session version does not, so this is a
  // conflict and not a replay.
  moved.current.version += 1;
  auto conflict = controller_->ResolvePolicy(kCtx, moved);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().SameAs(kErrPolicyIntentConflict));
}

TEST_F(IntentTest, IntentDecoding) {
  const core::SessionReceipt current = OpenSession();
  auto padded = [](std::string body, size_t size) {
    // The size must not be smaller than the body, since the unsigned subtraction would wrap.
    // Trailing spaces are valid JSON whitespace, so "{}" with 16382 of them tests the length limit
    // and nothing else.
    body.append(size - body.size(), ' ');
    return body;
  };
  struct Case {
    const char* name;
    std::string intent;
    bool ok;
  };
  // The accepted intents all leave the policy unchanged, which is why no Core revision is expected
  // at the end. The two large numbers lie one above their limits, 10^15 for cost and 2,000,000,000
  // for tokens.
  const std::vector<Case> cases = {
      {"16384 bytes", padded("{}", 16384), true},
      {"16385 bytes", padded("{}", 16385), false},
      {"empty", "", false},
      {"null", "null", true},
      {"schema 2 and base", R"({"schema_version":2,"mode":"base","kernel_isolation":null})", true},
      {"schema 0, null mode", R"({"schema_version":0,"mode":null})", true},
      {"schema 1", R"({"schema_version":1})", false},
      {"kernel isolation none", R"({"kernel_isolation":"none"})", false},
      {"rsi_auto", R"({"mode":"rsi_auto"})", false},
      {"extra key", R"({"max_children":2})", false},
      {"cap 0", R"({"max_session_tokens":0})", false},
      {"negative cap", R"({"max_api_cost_micro_usd":-5})", false},
      {"cost 10^15 + 1", R"({"max_api_cost_micro_usd":1000000000000001})", false},
      {"tokens 2e9 + 1", R"({"max_session_tokens":2000000001})", false},
      {"cap as text", R"({"max_session_tokens":"5"})", false},
      {"second value", R"({} {})", false},
      {"an array", "[]", false},
      {"duplicate key", R"({"mode":"base","mode":"base"})", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto r = controller_->ResolvePolicy(
        kCtx, IntentRequest(current, c.intent, "decode-" + std::to_string(++n)));
    EXPECT_EQ(bool(r), c.ok) << c.name << ": " << TextOf(r);
    // Reads the error only if there is one, so a wrongly accepted intent is reported by the check
    // above and the loop goes on.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().Message(), kCapabilityText) << c.name;
    }
  }
  EXPECT_EQ(counting_->revise_calls, 0);
}

TEST_F(IntentTest, RequestAndLeaseChecks) {
  const core::SessionReceipt current = OpenSession();
  using R = PolicyIntentRequest;
  struct Case {
    const char* name;
    std::function<void(R&)> edit;
    std::string want;  // "ok", the capability text or the journal text
  };
  const int64_t now = now_.UnixMillis();
  const std::string journal = kErrPolicyIntentJournal.Message();
  // The unedited request comes first to show that the base is valid. The lease window includes its
  // start and excludes its end: issued at now passes, expiring at now does not. The last two cases
  // pass the request checks and are refused by the journal, hence the other text.
  const std::vector<Case> cases = {
      {"as built", [](R&) {}, "ok"},
      {"lease expiring now", [&](R& r) { r.lease.expires_at_ms = now; }, kCapabilityText},
      {"lease expiring a millisecond later", [&](R& r) { r.lease.expires_at_ms = now + 1; }, "ok"},
      {"lease issued now", [&](R& r) { r.lease.issued_at_ms = now; }, "ok"},
      {"lease issued in the future", [&](R& r) { r.lease.issued_at_ms = now + 1; },
       kCapabilityText},
      {"lease issued before 1970", [](R& r) { r.lease.issued_at_ms = -1; }, kCapabilityText},
      {"lease generation 0", [](R& r) { r.lease.generation = 0; }, kCapabilityText},
      {"lease id with a trailing space", [](R& r) { r.lease.lease_id = "lease-1 "; },
       kCapabilityText},
      {"lease of another host", [](R& r) { r.lease.host_id = "claude_code"; }, kCapabilityText},
      {"lease of another workspace", [](R& r) { r.lease.workspace_id = "ws-2"; }, kCapabilityText},
      {"no agent", [](R& r) { r.lease.agent_id = ""; }, kCapabilityText},
      {"no host",
       [](R& r) {
         // Both host ids are emptied so that they still agree; otherwise the refusal could come
         // from the mismatch instead of the missing host.
         r.host_id = "";
         r.lease.host_id = "";
       },
       kCapabilityText},
      {"another session", [](R& r) { r.session_id = "session-2"; }, kCapabilityText},
      {"no key", [](R& r) { r.idempotency_key = ""; }, kCapabilityText},
      {"upper-case fingerprint", [](R& r) { r.request_fingerprint = std::string(64, 'F'); },
       kCapabilityText},
      {"negative generation", [](R& r) { r.runtime_generation = -1; }, kCapabilityText},
      {"current receipt tampered", [](R& r) { r.current.rsi_policy.content_hash[0] ^= 1; },
       kCapabilityText},
      {"key with a space", [](R& r) { r.idempotency_key = "key 1"; }, journal},
      {"agent with a space", [](R& r) { r.lease.agent_id = "agent 1"; }, journal},
  };
  int n = 0;
  for (const Case& c : cases) {
    R r = IntentRequest(current, "{}", "checks-" + std::to_string(++n));
    c.edit(r);
    EXPECT_EQ(TextOf(controller_->ResolvePolicy(kCtx, r)), c.want) << c.name;
  }
}

TEST_F(IntentTest, FirstTurnChangeNeedsNoRuntimeRecord) {
  const core::SessionReceipt current = OpenSession();
  PolicyIntentRequest request = IntentRequest(current, R"({"max_session_tokens":1000})");
  // With a generation other than 0 this is no longer a first-turn change, so ResolvePolicy refuses
  // it and writes no journal row, while RevisePolicy accepts the same request.
  request.runtime_generation = 1;
  EXPECT_EQ(TextOf(controller_->ResolvePolicy(kCtx, request)), kCapabilityText);
  EXPECT_EQ(Sqlite(IntentsPath(), "SELECT count(*) FROM rsi_policy_intent_operations"), "0\n");
  auto revised = controller_->RevisePolicy(kCtx, request);
  ASSERT_TRUE(revised) << revised.error().Message();
  request.runtime_generation = 0;
  // The first key now belongs to the completed revision, so the next change needs its own key and
  // the receipt that revision returned. The policy then goes from revision 2 to 3.
  request.idempotency_key = "intent-2";
  request.current = *revised;
  request.intent = R"({"max_session_tokens":500})";
  auto first_turn = controller_->ResolvePolicy(kCtx, request);
  ASSERT_TRUE(first_turn) << first_turn.error().Message();
  EXPECT_EQ(first_turn->rsi_policy.revision, 3);
}

// A Core refusal with a valid guard keeps the guard; after the guard's expiry the same refusal
// leads to exactly one fresh guard and one more Core call.
TEST_F(IntentTest, ExpiredGuardIsReissuedOnce) {
  const core::SessionReceipt current = OpenSession();
  const PolicyIntentRequest request = IntentRequest(current, R"({"max_session_tokens":1000})");
  // The nonce identifies the stored guard: the same value means that the guard was kept, a
  // different one that it was issued again.
  auto stored_nonce = [&] {
    return Sqlite(IntentsPath(),
                  "SELECT json_extract(guard_json, '$.Claims.Nonce') FROM "
                  "rsi_policy_intent_operations");
  };
  // The Core's clock is past the guard's lifetime; the runtime side's is not.
  core_now_ = kStart.AddMicros(120'000'000);
  auto refused = controller_->ResolvePolicy(kCtx, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(counting_->revise_calls, 1);
  const std::string first_nonce = stored_nonce();
  // A missing nonce would print as an empty line, and the comparisons below would then prove
  // nothing.
  ASSERT_NE(first_nonce, "\n");

  // Still within the guard's life on the runtime side: the Core's error, the same guard.
  now_ = kStart.AddMicros(59'000'000);
  auto kept = controller_->ResolvePolicy(kCtx, request);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), refused.error().Message());
  EXPECT_EQ(counting_->revise_calls, 2);
  EXPECT_EQ(stored_nonce(), first_nonce);

  // Past the expiry on both sides: one fresh guard, accepted by the Core.
  now_ = kStart.AddMicros(121'000'000);
  core_now_ = now_;
  // The lease is checked against the runtime clock, so its window has to move along with it. The
  // key and the intent stay the same, which keeps this the same journal operation.
  PolicyIntentRequest later = request;
  later.lease.issued_at_ms = now_.UnixMillis() - 1000;
  later.lease.expires_at_ms = now_.UnixMillis() + 60'000;
  auto revised = controller_->ResolvePolicy(kCtx, later);
  ASSERT_TRUE(revised) << revised.error().Message();
  // Two calls were made earlier. This attempt adds one with the old guard, which the Core refuses,
  // and one with the fresh guard, which it accepts.
  EXPECT_EQ(counting_->revise_calls, 4);
  EXPECT_NE(stored_nonce(), first_nonce);
  EXPECT_EQ(Sqlite(CorePath(),
                   "SELECT count(*) FROM session_rsi_policy_revisions WHERE "
                   "runtime_guard_source='session_host'"),
            "1\n");
}

TEST_F(IntentTest, SessionsGetTheirOwnCoreKeys) {
  const core::SessionReceipt one = OpenSession("create-1");
  const core::SessionReceipt two = OpenSession("create-2");
  // Both sessions use the same caller key. The Core key is derived from the session id too, so the
  // second change is not mistaken for a repeat of the first and two distinct keys are stored.
  for (const auto* current : {&one, &two}) {
    auto r = controller_->RevisePolicy(
        kCtx, IntentRequest(*current, R"({"max_api_cost_micro_usd":7})", "same-key"));
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(Sqlite(CorePath(),
                   "SELECT count(DISTINCT idempotency_key) FROM idempotency_records "
                   "WHERE substr(idempotency_key, 1, 11) = 'rsi_policy_'"),
            "2\n");
}

}  // namespace
}  // namespace darovidiz::runtimepolicy::controller
