#include "core/fault.h"

#include <memory>
#include <optional>
#include <utility>

namespace darovidiz::core {

std::string Fault::Error() const { return code + ": " + detail; }

domain::ErrorPayload Fault::Payload() const {
  return domain::ErrorPayload{code, status, detail, current_versions, blockers, metadata};
}

int64_t StatusOf(std::string_view code) {
  std::optional<domain::ErrorClass> row = domain::LookupErrorClass(code);
  return row ? row->status : kUnclassifiedStatus;
}

Fault NewFault(std::string code, std::string detail) {
  const int64_t status = StatusOf(code);
  return Fault(std::move(code), status, std::move(detail));
}

errors::Error IntegrityError(std::string detail) {
  return AsError(NewFault(std::string(kCodeIntegrityError), std::move(detail)));
}

errors::Error DeniedError(std::string detail) {
  return AsError(NewFault(std::string(kCodeAuthorizationDenied), std::move(detail)));
}

errors::Error ValidationError(std::string detail) {
  return AsError(NewFault(std::string(kCodeValidationFailed), std::move(detail)));
}

Fault RSIRetiredFault(std::string detail) {
  return Fault(std::string(kCodeRSIRetired), 410, std::move(detail));
}

Fault FrontGoalAdmissionStaleFault(std::string detail) {
  return Fault(std::string(kCodeFrontGoalAdmissionStale), 409, std::move(detail));
}

Fault StaleContextSourceFault(std::string detail) {
  return Fault(std::string(kCodeStaleContextSource), 409, std::move(detail));
}

errors::Error AsError(Fault fault) {
  auto shared = std::make_shared<const Fault>(std::move(fault));
  std::string text = shared->Error();
  return errors::Error::WithDetail(std::move(text), std::move(shared));
}

const Fault* FindFault(const errors::Error& err) { return errors::As<Fault>(err); }

}  // namespace darovidiz::core
