// Building the controller, and turning a policy intent into a Core policy revision.
#include "runtimepolicy/controller/controller.h"

#include <utility>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "runtimepolicy/budget/types.h"

namespace darovidiz::runtimepolicy::controller {

namespace {

constexpr size_t kMaxIntentBytes = 16384;
constexpr std::string_view kCoreKeyPrefix = "rsi_policy_";
constexpr std::string_view kNoncePrefix = "rsi-guard-";

// Each helper returns what errors::Fail gives, so the same call serves functions with different
// Result types. Refused input, leases and receipts report the capability error, a recorded result
// that cannot be reproduced reports the journal error, and a differing record on the unchanged
// path reports the conflict.
auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }
auto Journal() { return errors::Fail(kErrPolicyIntentJournal); }
auto Conflict() { return errors::Fail(kErrPolicyIntentConflict); }

// The intent as decoded: a schema version of 2, a Base mode and the two caps.
struct PolicyIntent {
  int64_t schema_version = 2;
  // Stays "base" when the intent gives no mode, a null mode or an empty string.
  std::string mode = "base";
  std::optional<int64_t> max_api_cost_micro_usd;
  std::optional<int64_t> max_session_tokens;
};

// Reads an optional signed 64-bit integer member (null or absent: none).
bool OptionalInt(const canonical::Value& v, std::optional<int64_t>& out) {
  // Null succeeds without touching out, so the caller's optional stays empty.
  if (v.IsNull()) return true;
  if (!v.IsInt()) return false;
  auto [n, fits] = v.AsInt().Int64();
  // An integer too large for 64 bits is refused, not truncated, so a huge cap cannot turn into a
  // small one.
  if (!fits) return false;
  out = n;
  return true;
}

// Exactly one JSON value of 1..16384 bytes: an object of the five intent keys at most, or null.
Result<PolicyIntent> DecodePolicyIntent(std::string_view bytes) {
  // The size is checked before decoding, so oversized input never reaches the parser.
  if (bytes.empty() || bytes.size() > kMaxIntentBytes) return Capability();
  Result<canonical::Value> value = canonical::Decode(bytes);
  if (!value) return Capability();
  PolicyIntent intent;
  if (value->IsObject()) {
    std::optional<int64_t> schema;
    for (const auto& [key, v] : value->AsObject()) {
      // Starts false so that a key matching none of the branches below refuses the whole intent.
      bool ok = false;
      if (key == "schema_version") {
        ok = OptionalInt(v, schema);
      } else if (key == "mode") {
        ok = v.IsNull() || v.IsString();
        if (v.IsString() && !v.AsString().empty()) intent.mode = v.AsString();
      } else if (key == "kernel_isolation") {
        // The key is accepted only with a null value; any other value refuses the intent.
        ok = v.IsNull();
      } else if (key == "max_api_cost_micro_usd") {
        ok = OptionalInt(v, intent.max_api_cost_micro_usd);
      } else if (key == "max_session_tokens") {
        ok = OptionalInt(v, intent.max_session_tokens);
      }
      if (!ok) return Capability();
    }
    // Absent, null, 0 and 2 pass, while 1 or 3 is refused. The first test is true only when schema
    // holds a value, which makes the dereference after it valid.
    if (schema.value_or(0) != 0 && *schema != 2) return Capability();
  } else if (!value->IsNull()) {
    return Capability();
  }
  // Built only to check the caps; the intent itself is returned. For example,
  // {"mode":"","max_session_tokens":5000} reaches this point as mode "base", a token cap of 5000
  // and no cost cap. A bare null arrives as "base" with no caps.
  BudgetPolicy budget;
  budget.max_api_cost_micro_usd = intent.max_api_cost_micro_usd;
  budget.max_session_tokens = intent.max_session_tokens;
  if (!BehaviorPolicy{intent.mode}.Validate() || !budget.Validate()) return Capability();
  return intent;
}

// The stream version of the session's root goal when the receipt carries the goal.
std::optional<int64_t> RootStreamVersion(const core::SessionReceipt& current) {
  if (!current.root) return std::nullopt;
  return current.root->stream_version;
}

// Takes workspace and actor from the receipt, not from the request. The key is empty for a plain
// read and the derived Core key for a revision.
core::CommandMeta MetaOf(const core::SessionReceipt& current, std::string_view session_id,
                         std::string key) {
  core::CommandMeta meta;
  meta.workspace = current.workspace;
  meta.actor = current.actor;
  meta.session_id = std::string(session_id);
  meta.idempotency_key = std::move(key);
  return meta;
}

// Compares the session version and the policy's revision and content hash only; other differences
// between the receipts do not count.
bool SameRecorded(const core::SessionReceipt& a, const core::SessionReceipt& b) {
  return a.version == b.version && a.rsi_policy.revision == b.rsi_policy.revision &&
         a.rsi_policy.content_hash == b.rsi_policy.content_hash;
}

bool Equal(const canonical::Object& a, const canonical::Object& b) {
  return canonical::Equal(canonical::Value(a), canonical::Value(b));
}

}  // namespace

// The requested policy's three canonical objects.
struct Controller::Requested {
  std::string mode;
  canonical::Object behavior;
  canonical::Object budget;
  canonical::Object execution;
};

Result<std::unique_ptr<Controller>> NewController(Authority authority,
                                                  BudgetCapabilityResolver* capabilities,
                                                  budget::BudgetLedger* ledger, core::Service* core,
                                                  const GuardIssuer* issuer,
                                                  PolicyIntentStore* intents, ControllerClock clock,
                                                  ReliabilityCeilings reliability) {
  // The capability resolver is not tested here, so a controller can be built with a null one. The
  // issuer must be known non-null before the authority comparison below dereferences it.
  if (!authority || ledger == nullptr || core == nullptr || issuer == nullptr ||
      intents == nullptr) {
    return errors::Fail(
        "runtime budget controller requires Core, authority, guard issuer and durable journals");
  }
  if (!issuer->authority().SameAs(authority)) {
    return errors::Fail("runtime budget controller authorities do not share one owner boundary");
  }
  // Defaults replace all-zero ceilings before validation, so the bounds check runs on the values
  // that will be kept.
  if (reliability.AllZero()) reliability = kDefaultReliabilityCeilings;
  DZ_TRY(reliability.Validate());
  // Uses new because the constructor is private: this function is a friend, but std::make_unique
  // is not.
  std::unique_ptr<Controller> c(new Controller());
  c->authority_ = std::move(authority);
  c->capabilities_ = capabilities;
  c->ledger_ = ledger;
  c->core_ = core;
  c->issuer_ = issuer;
  c->intents_ = intents;
  // An empty std::function throws when called, so a missing clock is replaced here and Now() can
  // call it without a test.
  c->clock_ = clock ? std::move(clock)
                    : ControllerClock([] { return platform::time::SystemClock().Now(); });
  c->reliability_ = reliability;
  return c;
}

Instant Controller::Now() const { return clock_(); }

Result<core::SessionReceipt> Controller::ResolvePolicy(const core::CallContext& ctx,
                                                       const PolicyIntentRequest& request) {
  return ApplyPolicyIntent(ctx, kPolicyIntentFirstTurn, request);
}

Result<core::SessionReceipt> Controller::RevisePolicy(const core::CallContext& ctx,
                                                      const PolicyIntentRequest& request) {
  return ApplyPolicyIntent(ctx, kPolicyIntentRevise, request);
}

// Checks the request and lease, decodes the intent and builds the canonical policy objects, then
// takes one of two paths. An unchanged policy is claimed and completed in the journal without
// calling the Core. A changed one is claimed, given a saved guard, revised in the Core, checked
// against the request and completed. The journal claim comes before the guard and the Core call,
// so a repeated request finds the earlier result or guard.
Result<core::SessionReceipt> Controller::ApplyPolicyIntent(const core::CallContext& ctx,
                                                           std::string_view operation,
                                                           const PolicyIntentRequest& request) {
  const core::SessionReceipt& current = request.current;
  const Lease& lease = request.lease;
  // Request, receipt and lease must name the same session, workspace and host. Generation 0 is
  // valid here; only negative values are refused.
  if (core_ == nullptr || issuer_ == nullptr || intents_ == nullptr || request.host_id.empty() ||
      request.session_id.empty() || request.session_id != current.session.session.session_id ||
      current.workspace.workspace_id != lease.workspace_id || lease.host_id != request.host_id ||
      lease.agent_id.empty() || request.idempotency_key.empty() ||
      !budget::ValidDigest(request.request_fingerprint) || request.runtime_generation < 0) {
    return Capability();
  }
  // Read once so that both lease bounds are tested against the same instant. The lease is valid
  // from its issue time up to but excluding its expiry: issued at 1000 and expiring at 2000, it
  // passes at 1000 and 1999 and fails at 2000.
  const int64_t now_ms = Now().UnixMillis();
  if (!ValidEntity(lease.lease_id) || lease.generation < 1 || lease.issued_at_ms < 0 ||
      lease.issued_at_ms > now_ms || now_ms >= lease.expires_at_ms) {
    return Capability();
  }
  if (operation != kPolicyIntentFirstTurn && operation != kPolicyIntentRevise) return Capability();
  const PolicyIntent intent = DZ_TRY(DecodePolicyIntent(request.intent));
  if (!ValidateReceipt(current.rsi_policy)) return Capability();

  const BehaviorPolicy behavior{intent.mode};
  BudgetPolicy budget;
  budget.max_api_cost_micro_usd = intent.max_api_cost_micro_usd;
  budget.max_session_tokens = intent.max_session_tokens;
  // The execution policy is fixed to the "none" mode here; the intent has no key that could choose
  // another.
  const ExecutionPolicy execution{std::string(kExecutionModeNone), "", ""};
  if (!behavior.Validate() || !budget.Validate() || !execution.ValidateFor(intent.mode)) {
    return Capability();
  }
  Result<canonical::Object> behavior_object = behavior.Canonical();
  Result<canonical::Object> budget_object = budget.Canonical();
  Result<canonical::Object> execution_object = execution.Canonical();
  if (!behavior_object || !budget_object || !execution_object) return Capability();
  const Requested requested{intent.mode, std::move(*behavior_object), std::move(*budget_object),
                            std::move(*execution_object)};

  // The operation is part of the identity, along with the caller's key and request fingerprint.
  // The two optional fields start empty and are read back from the entry that Claim returns.
  const PolicyIntentEntry identity{
      std::string(operation),  current.workspace.workspace_id, lease.agent_id, request.session_id,
      request.idempotency_key, request.request_fingerprint,    std::nullopt,   std::nullopt};

  const core::RSIPolicyReceipt& policy = current.rsi_policy;
  // A receipt without an execution policy counts as changed, even when behavior and budget match.
  if (Equal(requested.behavior, policy.behavior) && Equal(requested.budget, policy.budget) &&
      policy.execution && Equal(requested.execution, *policy.execution)) {
    PolicyIntentEntry claimed = DZ_TRY(intents_->Claim(ctx, identity));
    if (claimed.receipt) {
      // On a replay the recorded receipt must still match the session. If version 7 was recorded
      // and the session is now at 9, the request conflicts although the policy is equal.
      if (!SameRecorded(*claimed.receipt, current)) return Conflict();
      return current;
    }
    DZ_TRY(intents_->Complete(ctx, claimed, current));
    return current;
  }

  // Comes after the unchanged path, so a first-turn intent that changes nothing still passes at
  // generation 3. It also comes before the claim, so a refusal leaves no journal entry.
  if (operation == kPolicyIntentFirstTurn && request.runtime_generation != 0) return Capability();
  PolicyIntentEntry claimed = DZ_TRY(intents_->Claim(ctx, identity));
  // A completed change is replayed by reading the session from the Core, and the fresh receipt is
  // returned only while it still matches the recorded one. A failed read is reported as a journal
  // error too.
  if (claimed.receipt) {
    if (claimed.receipt->session.session.session_id != request.session_id) return Journal();
    Result<core::SessionReceipt> read =
        core_->GetSession(ctx, MetaOf(current, request.session_id, ""), request.session_id);
    if (!read || !SameRecorded(*read, *claimed.receipt)) return Journal();
    return std::move(*read);
  }
  // The guard is saved before the Core sees it, so a retry whose claim returns that guard reuses
  // it instead of issuing one with a new nonce.
  if (!claimed.guard) {
    core::RuntimeGuardEvidence issued = DZ_TRY(IssuePolicyIntentGuard(ctx, intent.mode, request));
    claimed = DZ_TRY(intents_->SaveGuard(ctx, claimed, issued, /*replace=*/false));
  }
  if (!claimed.guard) return Capability();

  Result<core::SessionReceipt> revised = Revise(ctx, requested, request, *claimed.guard);
  // Any failure leads to a second attempt, but only if the guard has expired by the issuer's
  // clock; expiry equal to now counts as expired. With a live guard the first error is returned.
  if (!revised && !(claimed.guard->claims.expires_at > issuer_->Now())) {
    Result<core::RuntimeGuardEvidence> fresh = IssuePolicyIntentGuard(ctx, intent.mode, request);
    // Returns the Core's original error, not the one from issuing the new guard.
    if (!fresh) return revised;
    claimed = DZ_TRY(intents_->SaveGuard(ctx, claimed, *fresh, /*replace=*/true));
    if (!claimed.guard) return Capability();
    revised = Revise(ctx, requested, request, *claimed.guard);
  }
  if (!revised) return revised;

  // The Core's answer must carry exactly the requested policy for this session. A mismatch returns
  // before Complete, so it is not recorded as the result.
  Result<ReceiptPolicies> checked = ValidateReceipt(revised->rsi_policy);
  if (!checked || revised->session.session.session_id != request.session_id ||
      !Equal(revised->rsi_policy.behavior, requested.behavior) ||
      !Equal(revised->rsi_policy.budget, requested.budget) || !revised->rsi_policy.execution ||
      !Equal(*revised->rsi_policy.execution, requested.execution)) {
    return Capability();
  }
  // The Core has already accepted the revision here, so a failure means only that its result was
  // not recorded.
  Result<PolicyIntentEntry> completed = intents_->Complete(ctx, claimed, *revised);
  if (!completed || !completed->receipt) return Journal();
  return revised;
}

Result<core::RuntimeGuardEvidence> Controller::IssuePolicyIntentGuard(
    const core::CallContext& ctx, std::string_view mode, const PolicyIntentRequest& request) {
  Result<std::string> random = platform::crypto::RandomBytes(16);
  if (!random) return Capability();
  const core::SessionReceipt& current = request.current;
  PolicyGuardRequest guard;
  guard.workspace_id = current.workspace.workspace_id;
  guard.session_id = request.session_id;
  guard.actor_id = current.actor.actor_id;
  guard.root_goal_id = current.root_goal_id;
  guard.expected_session_version = current.version;
  guard.expected_stream_version = RootStreamVersion(current);
  guard.behavior = BehaviorPolicy{std::string(mode)};
  guard.execution = ExecutionPolicy{std::string(kExecutionModeNone), "", ""};
  guard.runtime_generation = request.runtime_generation;
  guard.runtime_lease_id = request.lease.lease_id;
  // 16 random bytes become 32 hex digits, so the nonce is 42 characters with its 10-character
  // prefix.
  guard.nonce = std::string(kNoncePrefix) + platform::crypto::HexEncode(*random);
  return issuer_->IssuePolicy(ctx, guard);
}

Result<core::SessionReceipt> Controller::Revise(const core::CallContext& ctx,
                                                const Requested& requested,
                                                const PolicyIntentRequest& request,
                                                const core::RuntimeGuardEvidence& guard) {
  const core::SessionReceipt& current = request.current;
  // NUL separators keep the joined ids apart: "ab" with "c" and "a" with "bc" would otherwise give
  // the same message and the same Core key.
  std::string message = current.workspace.workspace_id;
  message.push_back('\0');
  message += request.session_id;
  message.push_back('\0');
  message += request.idempotency_key;
  Result<std::string> digest = authority_.DeriveOpaqueDigest(kPolicyIntentLabel, message);
  // The length check guarantees a full 48-character slice, giving a Core key of 59 characters with
  // the 11-character prefix. The key depends on workspace, session and idempotency key, not on the
  // guard, so the attempt with a replaced guard uses the same one.
  if (!digest || digest->size() < 48) return Capability();
  const std::string core_key = std::string(kCoreKeyPrefix) + digest->substr(0, 48);

  core::ReviseRSIPolicyCommand cmd;
  cmd.session_id = request.session_id;
  // Taken from the guard's claims so that command and guard agree, even when a guard saved by an
  // earlier call carries an older version than the current receipt.
  cmd.expected_session_version = guard.claims.expected_session_version;
  cmd.expected_stream_version = RootStreamVersion(current);
  cmd.behavior = requested.behavior;
  cmd.budget = requested.budget;
  cmd.execution = requested.execution;
  cmd.runtime_guard = guard;
  core::Outcome<core::SessionReceipt> outcome =
      DZ_TRY(core_->ReviseRSIPolicy(ctx, MetaOf(current, request.session_id, core_key), cmd));
  return std::move(outcome.value);
}

}  // namespace darovidiz::runtimepolicy::controller
