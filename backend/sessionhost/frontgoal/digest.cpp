// The source receipt digest of a continuation claim and the budget state of a policy.
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "sessionhost/frontgoal/frontgoal.h"

namespace darovidiz::sessionhost::frontgoal {

namespace {

// A JSON string as the standard form writes it: quotes, backslashes and control characters
// escaped, every other byte as it is.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string FrontGoalSourceReceiptDigest(const host::AcceptedTurn& turn) {
  std::string preimage = "[";
  AppendQuoted(preimage, turn.id);
  preimage += ',';
  AppendQuoted(preimage, turn.session_id);
  preimage += ',' + std::to_string(turn.segment_ordinal) + ',';
  AppendQuoted(preimage, turn.status);
  preimage += ',';
  AppendQuoted(preimage, turn.input_fingerprint);
  preimage += ',' + std::to_string(turn.created_at_ms) + ']';
  return platform::crypto::SHA256Hex(preimage);
}

std::string FrontGoalBudgetState(const canonical::Object& budget) {
  const canonical::Value* schema = budget.Find("schema_version");
  const canonical::Value* revision = budget.Find("policy_revision");
  bool uncapped = schema != nullptr && schema->IsInt() && schema->AsInt().String() == "1" &&
                  revision != nullptr && revision->IsString() &&
                  revision->AsString() == "rsi-budget-v1" && budget.size() == 9;
  for (std::string_view cap :
       {"max_api_cost_micro_usd", "max_session_tokens", "max_wall_seconds", "max_continuations",
        "max_children", "max_depth", "max_concurrency"}) {
    const canonical::Value* v = budget.Find(cap);
    uncapped = uncapped && v != nullptr && v->IsNull();
  }
  return uncapped ? "uncapped" : "unknown";
}

}  // namespace darovidiz::sessionhost::frontgoal
