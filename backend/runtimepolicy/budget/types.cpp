/*
 * Checks the budget records, converts usage figures to and from their stored JSON, and derives the
 * id of a turn. Validation nests: an admission request or a turn checks its binding first, which
 * in turn checks scope, ids, policy and attribution, and the first failure is returned. Decoding
 * checks the form of a usage but not its ranges or provenance, so Usage::Validate has to follow
 * it. The id is a digest of text built from the binding's fields, so a change to a single byte of
 * that layout changes the ids. Nothing here keeps state between calls.
 */
#include "runtimepolicy/budget/types.h"

#include <fmt/format.h>

#include <array>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::runtimepolicy::budget {

namespace {

using platform::text::IsAsciiAlnum;

// Both bounds are inclusive, and an absent value passes because a missing cap or metric is
// legitimate.
bool InRange(const std::optional<int64_t>& v, int64_t min, int64_t max) {
  return !v || (*v >= min && *v <= max);
}

// One JSON string: the quote, the backslash and control characters escaped, and "<", ">" and
// "&" as \u escapes. No valid binding holds any of them; the escaping only keeps the text JSON
// for a binding that is not valid.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Encoding and decoding share this table. Its order fixes the stored text, and a renamed key would
// make text already stored under the old one fail to decode.
struct Metric {
  std::string_view key;
  std::optional<int64_t> Usage::*field;
};
// The metrics of the stored usage form, in order.
constexpr std::array<Metric, 4> kUsageMetrics = {{
    {"input_tokens", &Usage::input_tokens},
    {"output_tokens", &Usage::output_tokens},
    {"total_tokens", &Usage::total_tokens},
    {"cost_micro_usd", &Usage::cost_micro_usd},
}};

}  // namespace

bool ValidIdentifier(std::string_view text) {
  // The first character has a narrower rule than the rest: "s-1" passes and "-s1" does not.
  return platform::text::IsShaped(text, 160, IsAsciiAlnum, [](char c) {
    return IsAsciiAlnum(c) || c == '.' || c == '_' || c == ':' || c == '@' || c == '-';
  });
}

bool ValidDigest(std::string_view text) { return platform::text::IsLowerHexDigest(text); }

Status Scope::Validate() const {
  if (!ValidIdentifier(workspace_id) || !ValidIdentifier(session_id) || !ValidIdentifier(host_id)) {
    return errors::Fail("invalid trusted runtime budget scope");
  }
  return {};
}

Status Attribution::Validate(std::string_view turn_id) const {
  if (!ValidIdentifier(turn_id) || !ValidIdentifier(root_turn_id)) {
    return errors::Fail("invalid runtime turn attribution");
  }
  if (role == kRoleRoot) {
    // Turn "t1" as a root must carry "t1" as its root id and an empty parent. A parent id is
    // refused here even if it is well formed.
    if (root_turn_id != turn_id || !parent_turn_id.empty()) {
      return errors::Fail("root attribution must name itself and no parent");
    }
    return {};
  }
  if (role == kRoleChild) {
    if (!ValidIdentifier(parent_turn_id) || parent_turn_id == turn_id) {
      return errors::Fail("child attribution requires a distinct direct parent");
    }
    return {};
  }
  return errors::Fail("unsupported runtime turn role");
}

Status Capability::Validate() const {
  // Either ability is enough for a hard cap: the provider stops the turn itself, or live usage
  // allows it to be cancelled in time.
  const bool enforceable = provider_native_enforcement || live_usage_with_cancellation;
  if (enforcement == kEnforcementHard) {
    if (!enforceable) {
      return errors::Fail("hard budget capability lacks enforceable provider boundary");
    }
    return {};
  }
  if (enforcement == kEnforcementMetered) {
    if (!terminal_usage_reporting) {
      return errors::Fail("metered budget capability lacks terminal usage reporting");
    }
    return {};
  }
  if (enforcement == kEnforcementDisplayOnly) {
    // The claim has to match in this direction too: a runtime able to enforce may not be declared
    // display-only, though it may be declared metered if it reports terminal usage.
    if (enforceable) return errors::Fail("display-only capability cannot claim hard enforcement");
    return {};
  }
  return errors::Fail("unsupported budget enforcement capability");
}

Status Policy::Validate() const {
  if (!ValidIdentifier(revision) || !ValidDigest(hash)) {
    return errors::Fail("invalid immutable runtime budget policy identity");
  }
  // The rows hold references to the members, so no optional is copied. With several bad caps, the
  // row order decides which one the error names.
  const struct {
    const std::optional<int64_t>& cap;
    int64_t bound;
    std::string_view name;
  } caps[] = {
      {max_total_tokens, kMaxTokens, "max total tokens"},
      {max_input_tokens, kMaxTokens, "max input tokens"},
      {max_output_tokens, kMaxTokens, "max output tokens"},
      {max_api_cost_micro_usd, kMaxMicroUSD, "max API cost"},
  };
  for (const auto& c : caps) {
    // A cap of 0 is invalid, since an absent cap is how a metric is left unlimited. Usage figures,
    // in contrast, may be 0.
    if (!InRange(c.cap, 1, c.bound)) return errors::Fail(fmt::format("invalid {} cap", c.name));
  }
  return capability.Validate();
}

bool Policy::HasCap() const {
  return max_total_tokens || max_input_tokens || max_output_tokens || max_api_cost_micro_usd;
}

Status Usage::Validate() const {
  // Text without a "provenance" key decodes to an empty provenance, which is rejected here.
  if (provenance != kProvenanceProviderReported && provenance != kProvenanceEstimated &&
      provenance != kProvenanceValidatedAggregate && provenance != kProvenanceUnavailable) {
    return errors::Fail("unsupported usage provenance");
  }
  const struct {
    const std::optional<int64_t>& metric;
    int64_t bound;
    std::string_view name;
  } metrics[] = {
      {input_tokens, kMaxTokens, "input tokens"},
      {output_tokens, kMaxTokens, "output tokens"},
      {total_tokens, kMaxTokens, "total tokens"},
      {cost_micro_usd, kMaxMicroUSD, "API cost"},
  };
  for (const auto& m : metrics) {
    if (!InRange(m.metric, 0, m.bound)) return errors::Fail(fmt::format("invalid {}", m.name));
  }
  if (provenance == kProvenanceUnavailable &&
      (input_tokens || output_tokens || total_tokens || cost_micro_usd)) {
    return errors::Fail("unavailable usage cannot contain metrics");
  }
  // The equation can be tested only when all three figures are present: 10 and 5 require 15. The
  // range checks above keep the sum at 4,000,000,000 or less, so it cannot overflow.
  if (input_tokens && output_tokens && total_tokens &&
      *input_tokens + *output_tokens != *total_tokens) {
    return errors::Fail("total tokens do not equal input plus output");
  }
  return {};
}

// An absent metric gets no key while a zero is written, which keeps the two apart in storage.
// Input 0 and total 3 give {"provenance":"provider_reported","input_tokens":0,"total_tokens":3}.
std::string EncodeUsage(const Usage& usage) {
  std::string out = "{\"provenance\":";
  AppendJSONString(out, usage.provenance);
  for (const Metric& m : kUsageMetrics) {
    const std::optional<int64_t>& v = usage.*m.field;
    if (v) out += fmt::format(",\"{}\":{}", m.key, *v);
  }
  out.push_back('}');
  return out;
}

Result<Usage> DecodeUsage(std::string_view text) {
  const Error invalid("invalid runtime budget usage");
  Result<canonical::Value> value = canonical::Decode(text);
  if (!value) return errors::Fail(errors::Wrap(value.error(), invalid.Message()));
  if (!value->IsObject()) return errors::Fail(invalid);
  Usage usage;
  for (const auto& [key, v] : value->AsObject()) {
    if (key == "provenance") {
      if (!v.IsString()) return errors::Fail(invalid);
      usage.provenance = v.AsString();
      continue;
    }
    // The key is looked up before its value is examined, so an unknown key fails even when its
    // value is null.
    const Metric* metric = nullptr;
    for (const Metric& m : kUsageMetrics) {
      if (m.key == key) metric = &m;
    }
    if (metric == nullptr) return errors::Fail(invalid);
    // A null is read as an absent metric, although EncodeUsage leaves such a key out.
    if (v.IsNull()) continue;
    if (!v.IsInt()) return errors::Fail(invalid);
    // An integer too large for 64 bits is an error here rather than a truncated figure.
    auto [n, fits] = v.AsInt().Int64();
    if (!fits) return errors::Fail(invalid);
    usage.*metric->field = n;
  }
  return usage;
}

Status Binding::Validate() const {
  DZ_TRY(scope.Validate());
  if (!ValidIdentifier(turn_id)) return errors::Fail("invalid runtime budget turn id");
  if (!ValidIdentifier(lineage_id)) return errors::Fail("invalid runtime budget lineage id");
  DZ_TRY(policy.Validate());
  // The attribution is checked against this binding's own turn id, because the rules for root and
  // child both compare with it.
  return attribution.Validate(turn_id);
}

std::string Binding::IdentityJSON() const {
  std::string out;
  // Passing first leaves out the comma at the start of an object. The field after a closed inner
  // object does need one, as in },"TurnID":.
  auto field = [&](std::string_view key, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    AppendJSONString(out, key);
    out.push_back(':');
    AppendJSONString(out, value);
  };
  out += "{\"Scope\":{";
  field("WorkspaceID", scope.workspace_id, true);
  field("SessionID", scope.session_id);
  field("HostID", scope.host_id);
  out.push_back('}');
  field("TurnID", turn_id);
  field("LineageID", lineage_id);
  field("Revision", policy.revision);
  field("Hash", policy.hash);
  out += ",\"Attribution\":{";
  field("Role", attribution.role, true);
  field("RootTurnID", attribution.root_turn_id);
  // A root turn's empty parent is still written, as "ParentTurnID":"". Leaving it out would change
  // the digest of root turns.
  field("ParentTurnID", attribution.parent_turn_id);
  out += "}}";
  return out;
}

std::string Binding::ID() const { return platform::crypto::SHA256Hex(IdentityJSON()); }

Status AdmissionRequest::Validate() const {
  // The base class is named because a bare Validate() would call this same method again without
  // end.
  DZ_TRY(Binding::Validate());
  if (reservation) DZ_TRY(reservation->Validate());
  return {};
}

Status Turn::Validate() const {
  DZ_TRY(Binding::Validate());
  if (reservation) DZ_TRY(reservation->Validate());
  if (settlement) DZ_TRY(settlement->Validate());
  // The status and the receipt must agree: a settled turn needs a settlement, and a reserved,
  // ambiguous or released one must have none. A reservation may be present or absent under any of
  // the four.
  if (status == kStatusSettled) {
    if (!settlement) return errors::Fail("settled runtime budget turn requires usage receipt");
    return {};
  }
  if (status == kStatusReserved || status == kStatusAmbiguous || status == kStatusReleased) {
    if (settlement) {
      return errors::Fail("non-terminal runtime budget turn cannot carry settlement");
    }
    return {};
  }
  return errors::Fail("invalid runtime budget turn status");
}

}  // namespace darovidiz::runtimepolicy::budget
