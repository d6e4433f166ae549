// A connected host's model catalog read again from its live runtime, without restarting it: the
// whole catalog over a fresh discovery on the live connection, or one model's controls over a
// probe session. A runtime that cannot refresh without disturbing its sessions is refused.
#include "acp/route/framework_prompt.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/catalog_projection.h"
#include "sessionhost/provider/failures.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Shared by refusals decided here and by the supervisor's own kErrFreshDiscoveryUnsupported, so a
// caller sees the same 409 whichever side refused.
errors::Error RefreshUnsupported() {
  return MakeFault("model_catalog_refresh_unsupported", 409,
                   "This harness cannot refresh its model catalog while preserving the current "
                   "runtime.");
}

errors::Error Failure(std::string cause, std::string code) {
  return MakeProviderFailure(errors::Error(std::move(cause)), false, std::move(code), "");
}

// Judged by host id alone, before a route is resolved. For example opencode passes, codex does
// not, and qwen_code is let through by name although other pinned hosts are turned down.
bool GenericOrQwen(std::string_view host_id) {
  return SupportedHost(host_id) && (!PinnedHost(host_id) || host_id == "qwen_code");
}

// The framework offer of a refresh: none on a basic route, else the standard offer the route
// must be able to carry.
Result<acp::FrameworkInstructionOffer> RefreshOffer(const ACPRouteConfig& config) {
  // Returns before the validation below, so a basic route cannot fail over how it would carry
  // framework instructions.
  if (config.basic_acp_only) return acp::FrameworkInstructionOffer{};
  acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  // Checked before the runtime is asked for anything: a route that cannot carry the offer fails
  // without a discovery session being opened.
  if (Status framed = acp::ValidateFrameworkRoute(offer, config.route); !framed)
    return errors::Fail(
        MakeProviderFailure(framed.error(), false, "acp_framework_unsupported", ""));
  return offer;
}

// The capability fields both refreshes fill the same way. Task lifecycle needs a public task
// projection policy on the launch, or a native Grok launch the supervisor holds as a reviewed
// release: the same judgement as at connect.
host::Capability Common(std::string_view host_id, const ACPRouteConfig& config,
                        const acp::Capability& cap, const acp::Supervisor& supervisor,
                        const std::vector<std::string>& memory,
                        const std::vector<std::string>& edit) {
  host::Capability out;
  out.host_id = std::string(host_id);
  // A constant, not a copy of cap.authenticated: both callers must have rejected an
  // unauthenticated capability before calling this.
  out.authenticated = true;
  out.basic_acp_only = config.basic_acp_only;
  out.mcp_stdio = cap.supports_mcp_stdio;
  out.can_cancel = cap.supports_cancel;
  out.computer_route_control = cap.supports_computer_route_control;
  out.task_lifecycle = !config.route.launch.public_task_projection_policy.empty() ||
                       supervisor.ReviewedGrokNativeLaunch(config.route.launch);
  // Follows the line above, so task_lifecycle has to be settled first.
  out.subagents = out.task_lifecycle;
  out.structured_edits = acp::SuccessfulStructuredEditsQualified(config.route, memory, edit);
  return out;
}

}  // namespace

// Nothing the provider holds changes until the fresh capability has passed each check; a failed
// refresh leaves the remembered options as they were.
Result<host::Capability> ACPProvider::RefreshModelCatalog(const sync::Context& parent,
                                                          std::string_view host_id) {
  const sync::Context ctx = supervisor_->StageTiming().DebugContext(parent, host_id);
  auto routed = Route(ctx, host_id, "", "", "", "", true);
  if (!routed) return errors::Fail(WrapACPDiscoveryFailure(routed.error()));
  const ACPRouteConfig& config = *routed;
  const acp::Route& route = config.route;
  // Reads the route's provider, not the host id or the launch's provider: a launch marked grok on
  // a route with another provider still goes on to the supervisor.
  if (!config.dynamic_discovery || route.provider == "grok")
    return errors::Fail(RefreshUnsupported());
  const acp::FrameworkInstructionOffer offer = DZ_TRY(RefreshOffer(config));
  auto read = supervisor_->RefreshDiscoveryCapabilityConnected(ctx, route, offer);
  if (!read) {
    if (errors::Is(read.error(), acp::kErrFreshDiscoveryUnsupported))
      return errors::Fail(RefreshUnsupported());
    return errors::Fail(WrapACPFailure(read.error()));
  }
  const acp::Capability& cap = *read;
  // Comes before the general check so that a link route fails under its own code: protocol 2 here
  // gives acp_vantorel_link_unavailable, not acp_capability_unavailable.
  if (config.vantorel_link && (!acp::ProtocolVersionOne(cap.protocol_version) ||
                               !cap.supports_mcp_stdio || cap.supports_system_prompt_append))
    return errors::Fail(
        Failure("VantorelLink native capability changed", "acp_vantorel_link_unavailable"));
  std::vector<host::ModelCapability> models = ProjectACPModels(cap);
  // Emptiness is tested after projection, because the runtime may list models that the projection
  // drops, such as m1 and m2 without a reported effort on a codex launch.
  if (!acp::ProtocolVersionOne(cap.protocol_version) || !cap.authenticated || models.empty())
    return errors::Fail(
        Failure("ACP fresh model catalog is unavailable", "acp_capability_unavailable"));
  // The read can succeed although the caller's context ended meanwhile. This has to stay ahead of
  // RememberConfig, or a cancelled refresh would still replace the options.
  if (ctx.Done()) return errors::Fail(ctx.Err().error());
  // Later turns are checked against these rows: a turn in mode "ask" is refused until a catalog
  // with a mode row has been remembered.
  RememberConfig(host_id, cap.config_options);
  host::Capability out =
      Common(host_id, config, cap, *supervisor_, memory_artifacts_, edit_artifacts_);
  out.models =
      ProjectContextWindowSupport(ProjectUltracodeSupport(std::move(models), route, cap), route);
  out.vantorel_link = config.vantorel_link;
  // The runtime's own claim is not enough: the route must also be a non-basic claude one with
  // exactly this transport string, so a launch with a different string reports false.
  out.supports_claude_explicit_model =
      !config.basic_acp_only && route.provider == "claude" &&
      route.launch.framework_prompt_transport == "claude-acp-0.70.0-addendum-v1" &&
      cap.provider == "claude" && cap.supports_claude_explicit_model;
  out.claude_model_candidates =
      host::ProjectClaudeModelCandidates(cap.claude_model_candidates, cap);
  return out;
}

// Unlike the catalog refresh, this does not call RememberConfig, so probing a model leaves the
// options that turns are checked against untouched.
Result<host::Capability> ACPProvider::RefreshModelCapability(const sync::Context& parent,
                                                             std::string_view host_id,
                                                             std::string_view model_id) {
  // A malformed model id, such as "m 1" or one of 161 characters, gets the same 409 as an
  // unsupported host, before any route is resolved.
  if (!GenericOrQwen(host_id) || !host::PrintableToken(model_id))
    return errors::Fail(RefreshUnsupported());
  const sync::Context ctx = supervisor_->StageTiming().DebugContext(parent, host_id);
  auto routed = Route(ctx, host_id, "", "", "", "", true);
  if (!routed) return errors::Fail(WrapACPDiscoveryFailure(routed.error()));
  const ACPRouteConfig& config = *routed;
  if (!config.dynamic_discovery) return errors::Fail(RefreshUnsupported());
  const acp::FrameworkInstructionOffer offer = DZ_TRY(RefreshOffer(config));
  // Controls can depend on the selected model: if m1 offers low and high but m2 only max, probing
  // m2 yields max as its efforts and default.
  auto read = supervisor_->ProbeModelCapabilityConnected(ctx, model_id, config.route, offer);
  if (!read) {
    if (errors::Is(read.error(), acp::kErrFreshDiscoveryUnsupported))
      return errors::Fail(RefreshUnsupported());
    return errors::Fail(WrapACPFailure(read.error()));
  }
  const acp::Capability& cap = *read;
  std::vector<host::ModelCapability> models = ProjectACPModels(cap);
  // An agent that accepts the selection but returns no option rows ends here, as there is no
  // fallback to the earlier catalog.
  if (!acp::ProtocolVersionOne(cap.protocol_version) || !cap.authenticated || models.empty())
    return errors::Fail(
        Failure("ACP selected model controls are unavailable", "acp_capability_unavailable"));
  if (ctx.Done()) return errors::Fail(ctx.Err().error());
  host::Capability out =
      Common(host_id, config, cap, *supervisor_, memory_artifacts_, edit_artifacts_);
  // The list is not narrowed to model_id, so callers pick their entry by id. It also skips the
  // ultracode and context window projections that the catalog refresh applies.
  out.models = std::move(models);
  return out;
}

}  // namespace darovidiz::sessionhost::provider
