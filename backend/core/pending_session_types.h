// PLACEHOLDERS, TO BE DELETED: empty stand-ins for the session, multi-agent policy and
// working-context records, so that the Service interface can name them before their own
// headers (core/session.h, core/working_context.h) exist. When those land, delete this file and
// include them from contract.h instead. Nothing may read a member of these structs.
#pragma once

namespace darovidiz::core {

// Session and multi-agent policy: commands and queries.
struct CreateSessionCommand {};
struct BindSessionRootCommand {};
struct ReviseRSIPolicyCommand {};
struct AdmitChildCommand {};
struct AdmitExplicitChildCommand {};
struct RSIChildSessionQuery {};
struct FrontGoalAdmissionCommand {};

// Session and multi-agent policy: receipts and projections.
struct SessionReceipt {};
struct RSIPolicyReceipt {};
struct SessionChildRelationReceipt {};
struct SessionChildAdmissionReceipt {};
struct SessionBindingReceipt {};
struct SessionAuthorityPolicy {};
struct RSIPolicyAuthorityProjection {};
struct RSIChildTaskContext {};

// Working context: commands, receipts and the projection.
struct CreateSideContextSessionCommand {};
struct AdoptSideContextSessionCommand {};
struct SetSessionContextCapturePolicyCommand {};
struct CaptureSessionWorkingContextCommand {};
struct SessionContextCapturePolicy {};
struct SideContextSessionReceipt {};
struct SessionContextCaptureReceipt {};
struct SessionContextProjection {};

}  // namespace darovidiz::core
