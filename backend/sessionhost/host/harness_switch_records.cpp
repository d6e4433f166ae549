// The field tables of the harness-switch bodies and answers.
#include <limits>

#include "sessionhost/host/harness_switch.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::OmitEmpty;
using domain::Written;

// A string member read as sent (no trimming); absent or null leaves it empty.
void ReadRawText(domain::Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsAbsent() || v->IsNull()) return;
  // A value of another type fails the reader under its key and leaves out as it was: 7 for
  // target_model fails, while null has already returned above.
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

// The bound given to the integer members below. As the lowest int64_t it turns no number away, so
// a generation of -1 decodes and is left to the code that uses the body.
constexpr int64_t kAny = std::numeric_limits<int64_t>::min();

}  // namespace

const domain::Fields<SwitchRequestBody>& SwitchRequestBody::Table() {
  using S = SwitchRequestBody;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ runs this initialisation once even when threads race to it.
  static const domain::Fields<S> table{
      domain::Custom<&S::target_model>("target_model", &ReadRawText),
      domain::Custom<&S::target_effort>("target_effort", &ReadRawText),
      domain::Custom<&S::target_mode>("target_mode", &ReadRawText),
      domain::Custom<&S::target_host_id>("target_host_id", &ReadRawText),
      domain::IntegerDefault<&S::expected_generation>("expected_generation", kAny, 0),
      domain::Custom<&S::idempotency_key>("idempotency_key", &ReadRawText),
  };
  return table;
}

// Copies the strings, so the request depends on neither the body nor the view of session_id
// afterwards.
SwitchRequest SwitchRequestBody::For(std::string_view session_id) const {
  SwitchRequest r;
  r.target_model = target_model;
  r.target_effort = target_effort;
  r.target_mode = target_mode;
  r.target_host_id = target_host_id;
  r.expected_generation = expected_generation;
  r.idempotency_key = idempotency_key;
  r.session_id = std::string(session_id);
  return r;
}

const domain::Fields<CancelSwitchRequest>& CancelSwitchRequest::Table() {
  using C = CancelSwitchRequest;
  static const domain::Fields<C> table{
      domain::IntegerDefault<&C::expected_generation>("expected_generation", kAny, 0),
      domain::IntegerDefault<&C::expected_version>("expected_version", kAny, 0),
  };
  return table;
}

const domain::Fields<TargetPreparationStatus>& TargetPreparationStatus::Table() {
  using T = TargetPreparationStatus;
  static const domain::Fields<T> table{
      Written<&T::revision>("revision"),
      Written<&T::status>("status"),
  };
  return table;
}

const domain::Fields<SwitchResponse>& SwitchResponse::Table() {
  using S = SwitchResponse;
  // target_preparation is the one member left out when it has no value; the other optional ones
  // are plain Written entries and keep their key.
  static const domain::Fields<S> table{
      OmitEmpty(Written<&S::target_preparation>("target_preparation")),
      Written<&S::operation_id>("operation_id"),
      Written<&S::session>("session"),
      Written<&S::transition>("transition"),
      Written<&S::handoff>("handoff"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost::host
