/*
 * Builds faults, carries them inside errors and turns them into envelope records. The usual path
 * is NewFault, which takes the status from the error table, then AsError, which wraps the fault as
 * an error's detail; FindFault later gets it back from the error chain. Text stays as given until
 * Payload, which cleans it for encoding.
 */
#include "core/fault.h"
#include "core/busy.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/errors/descriptors.h"

#include "platform/text/text.h"

namespace darovidiz::core {

namespace {

using canonical::Value;

// A text that a fault carries often echoes a caller's bytes (an id, a header); the envelope
// shows it with every byte that is not UTF-8 replaced, so that it can always be encoded.
std::string Printable(std::string_view s) {
  return platform::text::ValidUTF8(s) ? std::string(s) : platform::text::ToValidUTF8(s);
}

// Walks arrays and objects recursively and rebuilds them, cleaning object keys as well as values.
// Values that hold no text come back unchanged.
Value PrintableValue(const Value& v) {
  if (v.IsString()) {
    const std::string_view s = v.AsString();
    return platform::text::ValidUTF8(s) ? v : Value(platform::text::ToValidUTF8(s));
  }
  if (v.IsArray()) {
    canonical::Array out;
    for (const Value& e : v.AsArray()) out.push_back(PrintableValue(e));
    return Value(std::move(out));
  }
  if (v.IsObject()) {
    canonical::Object out;
    for (const auto& [key, member] : v.AsObject()) out.Set(Printable(key), PrintableValue(member));
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

// Joins the raw code and detail, so bytes that are not UTF-8 remain in this text.
std::string Fault::Error() const { return code + ": " + detail; }

domain::ErrorPayload Fault::Payload() const {
  // Versions and metadata start empty because their keys must be cleaned one by one below.
  // Blockers are copied whole and then cleaned in place, which leaves the fault itself untouched.
  domain::ErrorPayload p{Printable(code), status, Printable(detail), {}, blockers, {}};
  for (const auto& [name, version] : current_versions)
    p.current_versions[Printable(name)] = version;
  for (domain::CompletionBlocker& b : p.blockers) {
    b.resource_id = Printable(b.resource_id);
    b.detail = Printable(b.detail);
  }
  for (const auto& [key, value] : metadata) p.metadata.Set(Printable(key), PrintableValue(value));
  return p;
}

int64_t StatusOf(std::string_view code) {
  std::optional<domain::ErrorClass> row = domain::LookupErrorClass(code);
  return row ? row->status : kUnclassifiedStatus;
}

Fault NewFault(std::string code, std::string detail) {
  // Looked up in its own statement because the next line moves code away, and argument evaluation
  // order is not fixed.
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
  // The status is given directly: going through NewFault would yield 500 for a code that the table
  // lacks.
  return Fault(std::string(kCodeRSIRetired), 410, std::move(detail));
}

Fault FrontGoalAdmissionStaleFault(std::string detail) {
  return Fault(std::string(kCodeFrontGoalAdmissionStale), 409, std::move(detail));
}

Fault StaleContextSourceFault(std::string detail) {
  return Fault(std::string(kCodeStaleContextSource), 409, std::move(detail));
}

Fault OutOfDescriptorsFault() {
  return Fault(std::string(kCodeDatabaseUnavailable), kDatabaseUnavailableStatus,
               std::string(kOutOfDescriptorsDetail));
}

// A fault already in the chain wins, so its code and status survive even while descriptors are
// short. Otherwise NoDescriptorFree alone is enough for the 503 answer, whatever err says. None
// leaves the error for the caller to classify.
std::optional<Fault> FaultOrBusy(const errors::Error& err) {
  if (const Fault* fault = FindFault(err)) return *fault;
  if (errors::Is(err, errors::kErrOutOfDescriptors) || errors::NoDescriptorFree())
    return OutOfDescriptorsFault();
  return std::nullopt;
}

errors::Error AsError(Fault fault) {
  auto shared = std::make_shared<const Fault>(std::move(fault));
  // The text must be taken before shared is moved into the error.
  std::string text = shared->Error();
  return errors::Error::WithDetail(std::move(text), std::move(shared));
}

// The fault still belongs to err; copy it, as FaultOrBusy does, if it has to outlive the error.
const Fault* FindFault(const errors::Error& err) { return errors::As<Fault>(err); }

}  // namespace darovidiz::core
