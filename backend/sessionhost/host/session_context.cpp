// The field tables of the session-context route bodies and of the reference-context reply.
#include "sessionhost/host/session_context.h"

#include <limits>
#include <optional>

namespace darovidiz::sessionhost::host {
namespace {

using domain::Written;

constexpr int64_t kAnyInteger = std::numeric_limits<int64_t>::min();

// A required string member read as sent (no trimming).
void ReadSentString(domain::Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsAbsent() || v->IsNull()) return r.Fail(key, "field is required");
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

}  // namespace

const domain::Fields<CreateSideContextBody>& CreateSideContextBody::Table() {
  using B = CreateSideContextBody;
  static const domain::Fields<B> table{
      domain::Integer<&B::expected_parent_version>("expected_parent_version", kAnyInteger),
      domain::Custom<&B::idempotency_key>("idempotency_key", &ReadSentString),
  };
  return table;
}

const domain::Fields<AdoptSideContextBody>& AdoptSideContextBody::Table() {
  using B = AdoptSideContextBody;
  static const domain::Fields<B> table{
      domain::Custom<&B::side_session_id>("side_session_id", &ReadSentString),
      domain::Integer<&B::expected_parent_version>("expected_parent_version", kAnyInteger),
      domain::Integer<&B::expected_side_version>("expected_side_version", kAnyInteger),
      domain::Custom<&B::idempotency_key>("idempotency_key", &ReadSentString),
  };
  return table;
}

const domain::Fields<CapturePolicyBody>& CapturePolicyBody::Table() {
  using B = CapturePolicyBody;
  static const domain::Fields<B> table{
      domain::Custom<&B::capture_policy>("capture_policy", &ReadSentString),
      domain::Integer<&B::expected_policy_revision>("expected_policy_revision", kAnyInteger),
      domain::Custom<&B::idempotency_key>("idempotency_key", &ReadSentString),
  };
  return table;
}

const domain::Fields<ReferenceContextReply>& ReferenceContextReply::Table() {
  using R = ReferenceContextReply;
  static const domain::Fields<R> table{
      Written<&R::session_id>("session_id"),
      Written<&R::context>("context"),
      Written<&R::imported_history_allowed>("imported_history_allowed"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost::host
