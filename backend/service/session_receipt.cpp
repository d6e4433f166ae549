// The session receipt codec: its canonical value, stored bytes and strict decoding.
#include "service/session.h"

#include <array>
#include <utility>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session_rows.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

// Turns a session receipt into its canonical value and stored JSON, and reads that JSON back.
// Encoding passes through the canonical value, so both forms share one layout. Decoding splits the
// stored session object into the policy revision number and the session context, then hands each
// remaining part to its own decoder and stops at the first failure.
errors::Result<canonical::Value> SessionReceiptValue(const core::SessionReceipt& receipt) {
  return domain::Canonical(receipt);
}

errors::Result<std::string> EncodeSessionReceipt(const core::SessionReceipt& receipt) {
  const Value value = DZ_TRY(SessionReceiptValue(receipt));
  return EncodeCanonical(value);
}

errors::Result<core::SessionReceipt> DecodeSessionReceipt(std::string_view json) {
  constexpr std::string_view kInvalid = "stored session receipt is invalid";
  errors::Result<Value> decoded = canonical::Decode(json);
  if (!decoded || !decoded->IsObject()) return errors::Fail(IntegrityError(std::string(kInvalid)));
  const canonical::ObjectView o = decoded->AsObject();
  const Value* session = o.Find("session");
  if (session == nullptr || !session->IsObject()) {
    return errors::Fail(IntegrityError(std::string(kInvalid)));
  }
  const Value* revision = session->AsObject().Find("rsi_policy_revision");
  std::optional<int64_t> pointer = revision == nullptr ? std::nullopt : CanonicalInt(*revision);
  if (!pointer) return errors::Fail(IntegrityError(std::string(kInvalid)));
  // The revision is stored among the context's keys but lives beside the context in the receipt,
  // so DecodeSessionContext gets a copy without it.
  Object context;
  for (const auto& [key, value] : session->AsObject()) {
    if (key != "rsi_policy_revision") context.Set(std::string(key), value);
  }
  // A missing key becomes a default Value, leaving each use below to decide whether absence
  // matters.
  auto member = [&](std::string_view key) -> Value {
    const Value* v = o.Find(key);
    return v == nullptr ? Value() : *v;
  };
  core::SessionReceipt r;
  r.session.session = DZ_TRY(domain::DecodeSessionContext("session", Value(std::move(context))));
  r.session.rsi_policy_revision = *pointer;
  r.workspace = DZ_TRY(domain::DecodeWorkspaceContext("workspace", member("workspace")));
  r.actor = DZ_TRY(domain::DecodeActorContext("actor", member("actor")));
  r.rsi_policy = DZ_TRY(DecodeRSIPolicyValue(member("rsi_policy")));
  r.started_at = DZ_TRY(CanonicalTime(member("started_at")));
  r.updated_at = DZ_TRY(CanonicalTime(member("updated_at")));
  // No integer here gives 0 instead of an error, so a caller that needs a real version must check
  // for it. Status likewise falls back to an empty string.
  r.schema_version = CanonicalInt(member("schema_version")).value_or(0);
  r.version = CanonicalInt(member("version")).value_or(0);
  const Value status = member("status");
  r.status = !status.IsAbsent() && status.IsString() ? status.AsString() : std::string();
  const Value root_id = member("root_goal_id");
  if (!root_id.IsAbsent() && root_id.IsString()) r.root_goal_id = root_id.AsString();
  const Value root = member("root");
  // Only an explicit null skips the goal. A missing key still goes to DecodeGoal, so "no root" has
  // to be stored as null, not left out.
  if (root.IsAbsent() || !root.IsNull()) r.root = DZ_TRY(domain::DecodeGoal("root", root));
  return r;
}

}  // namespace darovidiz::service
