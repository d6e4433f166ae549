/*
 * Takes a prepared target session through planning, creation, validation and retirement. Planning
 * resolves a route, has the preparer plan the session, and keeps copies of the plan's digests
 * beside it; later steps that take a plan first check that the copies still agree. Creation pairs
 * the runtime's receipt with an encoded handle, and validation and retirement by receipt decode
 * that handle and compare the two. Without a preparer, planning, creation and live validation are
 * refused, while the retirements have nothing to pass on.
 */
#include "sessionhost/provider/switch_targets.h"

#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"

namespace darovidiz::sessionhost::provider {

namespace {

errors::Error Unavailable() { return errors::Error(std::string(kPreparedSessionUnavailable)); }

// The NUL separator keeps pairs apart: without it ("ab", "c") and ("a", "bc") would both give
// "abc".
std::string Scope(std::string_view host_id, std::string_view session_id) {
  std::string s(host_id);
  s.push_back('\0');
  s.append(session_id);
  return s;
}

// The outer fields repeat what the inner plan holds. A difference means the two do not belong
// together, so acting on the inner plan could reach another session.
bool Consistent(const TargetSessionPlan& p) {
  return p.host_id == "grok_build" && p.lifecycle_id == p.plan.lifecycle_id &&
         Scope(p.host_id, p.session_id) == p.plan.runtime_scope &&
         p.route_digest == p.plan.route_digest && p.framework_digest == p.plan.framework_digest &&
         p.mcp_digest == p.plan.mcp_digest && p.wire_digest == p.plan.wire_digest;
}

}  // namespace

// The context goes no further, and the string views are copied into the request, which owns its
// strings.
errors::Result<SessionPreparationPlan> SupervisorSessionPreparer::PlanSessionPreparation(
    const sync::Context&, std::string_view lifecycle_id, std::string_view runtime_scope,
    const acp::Route& route, const acp::FrameworkInstructionOffer& framework,
    const std::vector<acp::MCPServerStdio>& mcp_servers) {
  return supervisor_->PlanSessionPreparation(
      {std::string(lifecycle_id), std::string(runtime_scope), route, framework, mcp_servers});
}

errors::Result<acp::PreparedSessionReceipt> SupervisorSessionPreparer::PrepareSession(
    const sync::Context& ctx, const std::function<errors::Status()>& dispatched,
    const SessionPreparationPlan& plan) {
  return supervisor_->PrepareSession(ctx, dispatched, plan);
}

errors::Status SupervisorSessionPreparer::ValidatePreparedSession(
    const sync::Context&, const SessionPreparationPlan& plan,
    const acp::PreparedSessionReceipt& receipt) {
  return supervisor_->ValidatePreparedSession(plan, receipt);
}

void SupervisorSessionPreparer::RetirePreparedSession(std::string_view runtime_scope,
                                                      std::string_view lifecycle_id) {
  supervisor_->RetirePreparedSession(runtime_scope, lifecycle_id);
}

errors::Status SupervisorSessionPreparer::RetirePreparedSessionReceipt(
    const acp::PreparedSessionReceipt& receipt) {
  return supervisor_->RetirePreparedSessionReceipt(receipt);
}

// An undecodable handle and a handle for another session give the same error, so a caller cannot
// tell them apart by it.
errors::Status ValidateTargetSessionHandle(const TargetSessionReceipt& receipt) {
  auto handle = DecodeACPHandle(receipt.provider_handle);
  if (!handle || handle->host_id != "grok_build" ||
      handle->session_id != receipt.prepared.session_id ||
      handle->route_digest != receipt.prepared.route_digest)
    return errors::Fail(std::string(kPreparedHandleMismatch));
  // The framework the handle carries forward must be the one the session was prepared with.
  const acp::FrameworkInstructionReceipt implied{
      1, handle->framework_version, handle->framework_sha256, handle->framework_transport,
      handle->framework_applied};
  // The whole receipt is compared, including its first member, which has to be 1 because the
  // handle does not carry it.
  if (implied != receipt.prepared.framework)
    return errors::Fail(std::string(kPreparedHandleMismatch));
  return {};
}

Result<TargetSessionPlan> ACPProvider::PlanTargetSession(const sync::Context& ctx,
                                                         const TargetSessionRequest& request) {
  // A session id of 160 bytes passes and one of 161 is refused.
  if (request.host_id != "grok_build" || request.session_id.size() > 160 ||
      !Matches(Patterns().identifier, request.session_id))
    return errors::Fail(Unavailable());
  // Model and effort must be named, since the resolved route is compared with them below; an empty
  // mode is accepted.
  if (request.model.empty() || request.effort.empty() ||
      (!request.mode.empty() && request.mode != "default" && request.mode != "plan"))
    return errors::Fail(Unavailable());
  ACPRouteConfig config = DZ_TRY(Route(ctx, request.host_id, request.session_id, request.model,
                                       request.effort, request.mode, false));
  // The resolved route must pin exactly what was asked for. A route that is still basic is refused
  // even if model and effort agree.
  if (config.basic_acp_only || config.immutable_model != request.model ||
      config.immutable_effort != request.effort)
    return errors::Fail(Unavailable());
  if (preparer_ == nullptr) return errors::Fail(Unavailable());
  SessionPreparationPlan plan = DZ_TRY(preparer_->PlanSessionPreparation(
      ctx, request.lifecycle_id, Scope(request.host_id, request.session_id), config.route,
      request.framework, request.mcp_servers));
  TargetSessionPlan out;
  out.lifecycle_id = request.lifecycle_id;
  out.host_id = request.host_id;
  out.session_id = request.session_id;
  // The digests are copied before the plan is moved into the result, as a moved-from plan can no
  // longer be relied on for them.
  out.route_digest = plan.route_digest;
  out.framework_digest = plan.framework_digest;
  out.mcp_digest = plan.mcp_digest;
  out.wire_digest = plan.wire_digest;
  out.plan = std::move(plan);
  return out;
}

Result<TargetSessionReceipt> ACPProvider::CreateTargetSession(
    const sync::Context& ctx, const TargetSessionPlan& plan,
    const std::function<Status()>& dispatched) {
  if (!Consistent(plan) || preparer_ == nullptr) return errors::Fail(Unavailable());
  acp::PreparedSessionReceipt prepared =
      DZ_TRY(preparer_->PrepareSession(ctx, dispatched, plan.plan));
  ACPHandle h;
  h.schema_version = 2;
  h.host_id = plan.host_id;
  // The session id comes from the runtime's receipt, not from the plan, whose id is the one the
  // session was requested under.
  h.session_id = prepared.session_id;
  // This digest comes from the plan, so the later handle check also compares the planned route
  // with the one the receipt reports.
  h.route_digest = plan.route_digest;
  h.framework_version = prepared.framework.version;
  h.framework_sha256 = prepared.framework.sha256;
  h.framework_transport = prepared.framework.transport;
  h.framework_applied = prepared.framework.applied;
  auto handle = EncodeACPHandle(h);
  if (!handle) {
    // The session already exists at this point. Without a handle the caller gets no receipt to
    // retire it by, so it is retired here before the error is returned.
    preparer_->RetirePreparedSession(plan.plan.runtime_scope, plan.lifecycle_id);
    return errors::Fail(handle.error());
  }
  return TargetSessionReceipt{*handle, std::move(prepared)};
}

Status ACPProvider::ValidateLiveTargetSession(const sync::Context& ctx,
                                              const TargetSessionPlan& plan,
                                              const TargetSessionReceipt& receipt) {
  // A finished context is reported as its own error, ahead of any refusal. The local comparisons
  // then run before the preparer is asked.
  if (ctx.Done()) return ctx.Err();
  if (!Consistent(plan) || preparer_ == nullptr) return errors::Fail(Unavailable());
  DZ_TRY(ValidateTargetSessionHandle(receipt));
  return preparer_->ValidatePreparedSession(ctx, plan.plan, receipt.prepared);
}

void ACPProvider::RetireTargetSession(const TargetSessionPlan& plan, const TargetSessionReceipt&) {
  // There is no status to return, so an inconsistent plan is ignored and nothing is retired on its
  // word.
  if (!Consistent(plan) || preparer_ == nullptr) return;
  preparer_->RetirePreparedSession(plan.plan.runtime_scope, plan.lifecycle_id);
}

// Works from the receipt alone, for a caller without the plan. The handle is checked first, so a
// mismatch is reported even when there is no preparer; with a matching handle and no preparer the
// call succeeds.
Status ACPProvider::RetirePreparedTargetSession(const TargetSessionReceipt& receipt) {
  DZ_TRY(ValidateTargetSessionHandle(receipt));
  if (preparer_ == nullptr) return {};
  return preparer_->RetirePreparedSessionReceipt(receipt.prepared);
}

}  // namespace darovidiz::sessionhost::provider
