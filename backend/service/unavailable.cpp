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

errors::Result<core::Outcome<core::SessionContextCaptureReceipt>>
Service::CaptureSessionWorkingContext(const core::CallContext&, const core::CommandMeta&,
                                      const core::CaptureSessionWorkingContextCommand&) {
  return errors::Fail(Unavailable(core::kOpCaptureSessionWorkingContext));
}

errors::Result<core::SessionContextProjection> Service::GetOwnSessionContext(
    const core::CallContext&, const core::CommandMeta&) {
  return errors::Fail(Unavailable(core::kOpGetOwnSessionContext));
}

errors::Result<core::SessionContextProjection> Service::GetSessionContext(
    const core::CallContext&, const core::CommandMeta&) {
  return errors::Fail(Unavailable(core::kOpGetSessionContext));
}

errors::Result<core::Outcome<core::SessionContextCapturePolicy>>
Service::SetSessionContextCapturePolicy(const core::CallContext&, const core::CommandMeta&,
                                        const core::SetSessionContextCapturePolicyCommand&) {
  return errors::Fail(Unavailable(core::kOpSetSessionContextCapturePolicy));
}

errors::Result<core::SessionContextProjection> Service::SearchSessionSharedContext(
    const core::CallContext&, const core::CommandMeta&, std::string_view) {
  return errors::Fail(Unavailable(core::kOpSearchSessionSharedContext));
}

}  // namespace darovidiz::service
