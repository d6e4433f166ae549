// The operations this build of the Core service does not offer yet: each answers the fault of
// core::OperationUnavailableFault under its operation name, before looking at its arguments.
#include "core/operations.h"
#include "service/service.h"

namespace darovidiz::service {
namespace {

errors::Error Unavailable(std::string_view operation) {
  return core::AsError(core::OperationUnavailableFault(operation));
}

}  // namespace

errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> Service::AdmitChild(
    const core::CallContext&, const core::CommandMeta&, const core::AdmitChildCommand&) {
  return errors::Fail(Unavailable(core::kOpAdmitRSIChildSession));
}

}  // namespace darovidiz::service
