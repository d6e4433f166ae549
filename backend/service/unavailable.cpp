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

errors::Result<core::Outcome<core::DriftCheckReceipt>> Service::CheckDrift(
    const core::CallContext&, const core::CommandMeta&, const core::CheckDriftCommand&) {
  return errors::Fail(Unavailable(core::kOpCheckDrift));
}

errors::Result<core::Outcome<core::DriftResolutionReceipt>> Service::ResolveDrift(
    const core::CallContext&, const core::CommandMeta&, const core::ResolveDriftCommand&) {
  return errors::Fail(Unavailable(core::kOpResolveDrift));
}

errors::Result<core::Outcome<core::ResumeBundle>> Service::ResumeGoal(
    const core::CallContext&, const core::CommandMeta&, const core::ResumeGoalCommand&) {
  return errors::Fail(Unavailable(core::kOpResumeGoal));
}

errors::Result<std::optional<core::ResumeBundle>> Service::RecoverResume(
    const core::CallContext&, const core::CommandMeta&, const core::RecoverResumeQuery&) {
  return errors::Fail(Unavailable(core::kOpRecoverResume));
}

errors::Result<std::vector<domain::EventRecord>> Service::History(const core::CallContext&,
                                                                  const core::CommandMeta&,
                                                                  const core::HistoryQuery&) {
  return errors::Fail(Unavailable(core::kOpHistory));
}

errors::Result<std::vector<core::TimelineItem>> Service::Timeline(const core::CallContext&,
                                                                  const core::CommandMeta&,
                                                                  const core::HistoryQuery&) {
  return errors::Fail(Unavailable(core::kOpTimeline));
}

}  // namespace darovidiz::service
