// The body of a base agent policy revision, its cap checks and its fingerprint.
#include <set>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/fingerprint.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

// An absent member, a non-integer and an integer that does not fit int64 all give nullopt, so
// callers can pass the result of Find straight in and make one check.
std::optional<int64_t> Int64Of(const canonical::Value* v) {
  if (v == nullptr || !v->IsInt()) return std::nullopt;
  auto [n, ok] = v->AsInt().Int64();
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

// Null passes, and the bound is inclusive: with a bound of 100, null, 1 and 100 pass while 0, -1
// and 101 fail. It takes a reference, so the caller must first establish that the member is
// present.
bool ValidNullablePositive(const canonical::Value& value, int64_t bound) {
  if (value.IsNull()) return true;
  const std::optional<int64_t> n = Int64Of(&value);
  return n && *n > 0 && *n <= bound;
}

Result<AgentPolicyRevision> DecodeAgentPolicyRevision(std::string_view body, bool too_large) {
  if (too_large || body.size() > kMaxAgentPolicyBodyBytes || !platform::text::ValidUTF8(body))
    return errors::Fail(kErrInvalidRequest);
  // The strict reader refuses a repeated member, so every reader sees the same caps.
  auto value = canonical::Decode(body);
  if (!value || !value->IsObject()) return errors::Fail(kErrInvalidRequest);
  const canonical::ObjectView o = value->AsObject();
  const std::optional<int64_t> schema = Int64Of(o.Find("schema_version"));
  if (!schema) return errors::Fail(kErrInvalidRequest);
  // Tested before the member set, so a schema 3 body gets the 410 fault even when its other
  // members differ from those listed below.
  if (*schema == 3)
    return errors::Fail(
        MakeFault("rsi_retired", 410, "RSI behavior and kernel execution were retired."));
  if (*schema != 2) return errors::Fail(kErrInvalidRequest);
  static const std::set<std::string, std::less<>> kMembers = {
      "schema_version", "idempotency_key",        "expected_generation",
      "mode",           "max_api_cost_micro_usd", "max_session_tokens"};
  // Six members, no repeats and every name in the set together prove that all six are present. The
  // dereferences of key, mode, cost and tokens below rely on this; making a member optional would
  // need null checks there.
  if (o.size() != kMembers.size()) return errors::Fail(kErrInvalidRequest);
  for (const auto& [key, v] : o)
    if (!kMembers.contains(key)) return errors::Fail(kErrInvalidRequest);
  const canonical::Value* key = o.Find("idempotency_key");
  const std::optional<int64_t> generation = Int64Of(o.Find("expected_generation"));
  const canonical::Value* mode = o.Find("mode");
  const canonical::Value* cost = o.Find("max_api_cost_micro_usd");
  const canonical::Value* tokens = o.Find("max_session_tokens");
  if (!key->IsString() || !Matches(Patterns().idempotency_key, key->AsString()) || !generation ||
      *generation < 0 || !mode->IsString() || mode->AsString() != "base" ||
      !ValidNullablePositive(*cost, kMaxAPICostMicroUSD) ||
      !ValidNullablePositive(*tokens, kMaxSessionTokens))
    return errors::Fail(kErrInvalidRequest);
  // The intent keeps only these four members, the exact set ValidateBasePolicyIntent demands. The
  // idempotency key and expected generation travel beside it in the result.
  canonical::Object intent;
  intent.Set("schema_version", *o.Find("schema_version"));
  intent.Set("mode", *mode);
  intent.Set("max_api_cost_micro_usd", *cost);
  intent.Set("max_session_tokens", *tokens);
  AgentPolicyRevision out;
  out.intent = DZ_TRY(canonical::Encode(canonical::Value(std::move(intent))));
  out.idempotency_key = std::string(key->AsString());
  out.expected_generation = *generation;
  return out;
}

Status ValidateBasePolicyIntent(std::string_view raw) {
  // Invalid UTF-8 is refused before the reader, which would replace it, so the bytes the resolver
  // reads are the fingerprint's; the strict reader refuses a repeated member.
  if (!platform::text::ValidUTF8(raw)) return errors::Fail(kErrInvalidRequest);
  if (!CanonicalRawJSON(raw)) return errors::Fail(kErrInvalidRequest);
  auto value = canonical::Decode(raw);
  if (!value || !value->IsObject()) return errors::Fail(kErrInvalidRequest);
  const canonical::ObjectView o = value->AsObject();
  const std::optional<int64_t> schema = Int64Of(o.Find("schema_version"));
  if (!schema) return errors::Fail(kErrInvalidRequest);
  const canonical::Value* mode = o.Find("mode");
  // A missing or non-string mode becomes empty text, which matches no mode and ends as an invalid
  // request below.
  const std::string_view mode_text =
      mode != nullptr && mode->IsString() ? mode->AsString() : std::string_view();
  // Either sign is enough: schema 2 with mode "rsi_auto" gets the 410 fault, but a body without an
  // integer schema_version was already refused as invalid, whatever its mode.
  if (*schema == 3 || mode_text == "rsi_base" || mode_text == "rsi_auto")
    return errors::Fail(
        MakeFault("rsi_retired", 410, "RSI behavior and kernel execution were retired."));
  const canonical::Value* cost = o.Find("max_api_cost_micro_usd");
  const canonical::Value* tokens = o.Find("max_session_tokens");
  // With all four names found, a size of 4 rules out any extra member. The null tests must stay
  // ahead of the dereferences in this chain.
  if (*schema != 2 || mode_text != "base" || o.size() != 4 || cost == nullptr ||
      tokens == nullptr || !ValidNullablePositive(*cost, kMaxAPICostMicroUSD) ||
      !ValidNullablePositive(*tokens, kMaxSessionTokens))
    return errors::Fail(kErrInvalidRequest);
  return {};
}

// The idempotency key is not an input, so the same session, intent and expected generation give
// the same fingerprint under different keys.
Result<std::string> PolicyRevisionFingerprint(std::string_view session_id, std::string_view intent,
                                              int64_t expected_generation) {
  canonical::Object whole;
  whole.Set("operation", canonical::Value(std::string("revise")));
  whole.Set("session_id", canonical::Value(std::string(session_id)));
  // The intent is nested as parsed JSON, not as a string; if it cannot be read, that failure is
  // returned and no fingerprint is made.
  whole.Set("intent", DZ_TRY(CanonicalRawJSON(intent)));
  whole.Set("expected_generation", canonical::Value(expected_generation));
  return canonical::Sum(canonical::Value(std::move(whole)));
}

}  // namespace darovidiz::sessionhost::host
