// The provider's answers about a host's runtime: its proved capability, readiness, connection,
// disconnect, observation, cancel, forced reset, retirement and close.
#include <chrono>

#include "acp/connection/claude_candidates.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/link_capability.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/catalog_projection.h"
#include "sessionhost/provider/failures.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Shared shape for the failures this file raises itself: cause becomes the underlying error and
// code the machine-readable part. Errors that come from the supervisor go through the WrapACP
// functions instead, so they do not pass here.
errors::Error Failure(std::string cause, std::string code) {
  return MakeProviderFailure(errors::Error(std::move(cause)), false, std::move(code), "");
}

// Joins the two ids with a NUL byte so that different pairs cannot run together: host "ab" with
// session "c" and host "a" with session "bc" would both give "abc" without it. The byte is added
// with push_back because appending the literal "\0" as a C string would add nothing.
std::string RuntimeScope(std::string_view host_id, std::string_view session_id) {
  std::string scope(host_id);
  scope.push_back('\0');
  scope.append(session_id);
  return scope;
}

}  // namespace

// Replaces the host's whole remembered list rather than merging into it. config_mu_ guards config_
// here and in RememberedConfig.
void ACPProvider::RememberConfig(std::string_view host_id, std::vector<acp::ConfigOption> options) {
  std::lock_guard lock(config_mu_);
  config_[std::string(host_id)] = std::move(options);
}

// Returns a copy made under the lock, so the caller's list stays valid when a later probe replaces
// the stored one. An unknown host and a host remembered with no options both give an empty list.
std::vector<acp::ConfigOption> ACPProvider::RememberedConfig(std::string_view host_id) {
  std::lock_guard lock(config_mu_);
  auto it = config_.find(host_id);
  return it == config_.end() ? std::vector<acp::ConfigOption>{} : it->second;
}

Result<host::Capability> ACPProvider::Capabilities(const sync::Context& ctx,
                                                   std::string_view host_id) {
  return CapabilitiesOf(ctx, host_id, false);
}

Result<host::Capability> ACPProvider::RefreshCapabilities(const sync::Context& ctx,
                                                          std::string_view host_id) {
  return CapabilitiesOf(ctx, host_id, true);
}

// Shared body of Capabilities and RefreshCapabilities. It resolves the route, reads the
// capability, checks it against what the route needs, fills gaps by discovery and projects the
// result for the host. With refresh set, it uses the supervisor's Connected calls for both the
// read and the discovery.
Result<host::Capability> ACPProvider::CapabilitiesOf(const sync::Context& ctx,
                                                     std::string_view host_id, bool refresh) {
  // A runtime that is gone took its sessions' live usage with it; the read below may start a new
  // one, so the clearing comes first.
  if (!supervisor_->HostConnected(host_id)) {
    usage_.ClearHost(host_id);
    ForgetStandardFramework(host_id);
  }
  auto routed = Route(ctx, host_id, "", "", "", "", true);
  if (!routed) return errors::Fail(WrapACPDiscoveryFailure(routed.error()));
  ACPRouteConfig config = std::move(*routed);
  const acp::Route& route = config.route;
  // A basic ACP route carries no framework, so the offer is neither validated here nor sent with
  // discovery below.
  if (!config.basic_acp_only) {
    if (Status framed = acp::ValidateFrameworkRoute(host::VantorelFrameworkOffer(), route);
        !framed) {
      return errors::Fail(
          MakeProviderFailure(framed.error(), false, "acp_framework_unsupported", ""));
    }
  }
  // The link-specific read applies only to a refresh; a plain read uses Capability for linked and
  // unlinked routes alike.
  auto read = !refresh ? supervisor_->Capability(ctx, route)
              : config.vantorel_link
                  ? acp::VantorelLinkCapabilityConnected(*supervisor_, ctx, route)
                  : supervisor_->CapabilityConnected(ctx, route);
  // The connection can drop during the read, so it is checked again. This comes before the error
  // return so that a failed read also clears the usage of a host that is gone.
  if (!supervisor_->HostConnected(host_id)) usage_.ClearHost(host_id);
  if (!read) return errors::Fail(WrapACPFailure(read.error()));
  acp::Capability cap = std::move(*read);

  acp::Timing& timing = supervisor_->StageTiming();
  const auto start = std::chrono::steady_clock::now();
  // The checks run inside a lambda so that each early return still reaches the single timing.Stage
  // call below, which records the stage with its error, if there is one. The clock starts after
  // the capability read, so the read's time is not part of this stage.
  auto proved = [&]() -> Result<host::Capability> {
    if (!acp::ProtocolVersionOne(cap.protocol_version)) {
      return errors::Fail(Failure("ACP protocol version is not 1", "acp_protocol_unsupported"));
    }
    ObserveStandardFramework(config, cap);
    // A linked route needs MCP over stdio and must not advertise system prompt append; either
    // mismatch ends the probe.
    if (config.vantorel_link && (!cap.supports_mcp_stdio || cap.supports_system_prompt_append)) {
      return errors::Fail(
          Failure("VantorelLink native capability changed", "acp_vantorel_link_unavailable"));
    }
    const std::string& transport = route.launch.framework_prompt_transport;
    if (transport == "acp-v1-system-prompt-append-ack-v1" &&
        (!cap.supports_system_prompt_append || !cap.supports_mcp_stdio)) {
      return errors::Fail(Failure("ACP standard append or MCP capability is no longer advertised",
                                  "acp_framework_unsupported"));
    }
    if (transport == "devin-native-additional-directories-rules-ack-v1" &&
        (!cap.supports_additional_directories || !cap.supports_mcp_stdio ||
         supervisor_->Options().framework_rules_root.empty())) {
      return errors::Fail(Failure(
          "Devin native additional directory or private rule transport is no longer available",
          "acp_framework_unsupported"));
    }
    // route and transport are references into config, so after this assignment they read the
    // updated values. Keep config itself alive and assigned in place, or the later uses of both
    // would dangle.
    config = StandardFrameworkConfig(std::move(config));
    // Discovery runs only to fill a gap. A route already authenticated with two models skips it,
    // while one authenticated with no models runs it.
    if (config.dynamic_discovery && (!config.authenticated || config.models.empty())) {
      acp::FrameworkInstructionOffer offer;
      if (!config.basic_acp_only) offer = host::VantorelFrameworkOffer();
      auto discovered = refresh ? supervisor_->DiscoverCapabilityConnected(ctx, route, offer)
                                : supervisor_->DiscoverCapability(ctx, route, offer);
      // One retry at most, and only for a plain read that failed as kErrDiscoveryFailed without
      // the held-acceptance error. RecycleLatchedDiscovery stands last in the condition so that it
      // acts only when the other tests have passed; if it returns false, the first failure is
      // reported.
      if (!refresh && !discovered && errors::Is(discovered.error(), acp::kErrDiscoveryFailed) &&
          !errors::Is(discovered.error(), acp::kErrDevinAcceptanceHeld) &&
          RecycleLatchedDiscovery(ctx, host_id)) {
        discovered = supervisor_->DiscoverCapability(ctx, route, offer);
      }
      if (!discovered) return errors::Fail(WrapACPFailure(discovered.error()));
      cap = std::move(*discovered);
      // The discovered authentication state replaces the configured one, but configured models
      // win: the catalog is projected from the discovery only when the list is empty.
      config.authenticated = cap.authenticated;
      if (config.models.empty()) config.models = ProjectACPModels(cap);
    }
    // Also catches routes without dynamic discovery, which arrive here with whatever their
    // configuration held.
    if (!config.authenticated || config.models.empty()) {
      return errors::Fail(Failure("ACP live authentication/model catalog is unavailable",
                                  "acp_capability_unavailable"));
    }
    // Stored only once the checks have passed, so a failed probe leaves the host's earlier options
    // in place.
    RememberConfig(host_id, cap.config_options);
    config.models =
        ProjectContextWindowSupport(ProjectUltracodeSupport(config.models, route, cap), route);
    host::Capability out;
    out.authenticated = true;
    out.host_id = std::string(host_id);
    out.models = config.models;
    out.basic_acp_only = config.basic_acp_only;
    out.vantorel_link = config.vantorel_link;
    out.mcp_stdio = cap.supports_mcp_stdio;
    out.computer_route_control = cap.supports_computer_route_control;
    out.can_cancel = cap.supports_cancel;
    // Task lifecycle needs a public task projection policy on the launch, or a native Grok
    // launch of a reviewed release (whose subagents the supervisor observes).
    out.task_lifecycle =
        !route.launch.public_task_projection_policy.empty() ||
        (supervisor_ != nullptr && supervisor_->ReviewedGrokNativeLaunch(route.launch));
    out.subagents = out.task_lifecycle;
    out.structured_edits =
        acp::SuccessfulStructuredEditsQualified(route, memory_artifacts_, edit_artifacts_);
    out.supports_claude_explicit_model = !config.basic_acp_only && route.provider == "claude" &&
                                         transport == "claude-acp-0.70.0-addendum-v1" &&
                                         cap.provider == "claude" &&
                                         cap.supports_claude_explicit_model;
    out.claude_model_candidates =
        host::ProjectClaudeModelCandidates(cap.claude_model_candidates, cap);
    return out;
  }();
  std::optional<errors::Error> err;
  if (!proved) err = proved.error();
  timing.Stage(ctx, "model_probe", start, err);
  return proved;
}

// A yes-or-no probe through the Connected calls: a routing error and a capability error both read
// as not ready, and the reason is dropped. It does not run the framework, authentication or model
// checks of CapabilitiesOf.
bool ACPProvider::RuntimeReady(const sync::Context& ctx, std::string_view host_id) {
  auto routed = Route(ctx, host_id, "", "", "", "", true);
  if (!routed) return false;
  if (routed->vantorel_link)
    return acp::VantorelLinkCapabilityConnected(*supervisor_, ctx, routed->route).has_value();
  return supervisor_->CapabilityConnected(ctx, routed->route).has_value();
}

std::pair<std::string, bool> ACPProvider::ProviderAccountState(std::string_view host_id) {
  return supervisor_->HostProviderAccountState(host_id);
}

bool ACPProvider::RuntimeConnected(std::string_view host_id) {
  return Configured(host_id) && supervisor_->HostConnected(host_id);
}

// The runtime is disconnected first; usage and framework state are dropped only after that
// succeeds, so a failed disconnect keeps them.
Status ACPProvider::DisconnectRuntime(const sync::Context& ctx, std::string_view host_id) {
  if (!Configured(host_id)) return errors::Fail(kErrNotFound);
  DZ_TRY(supervisor_->DisconnectHost(ctx, host_id));
  usage_.ClearHost(host_id);
  ForgetStandardFramework(host_id);
  return {};
}

// Consults nothing and answers with a successful result marked ambiguous, so callers must read the
// outcome's fields and not take success as proof of how the turn ended.
Result<host::ProviderOutcome> ACPProvider::Observe(const sync::Context&, std::string_view) {
  host::ProviderOutcome out;
  out.ambiguous = true;
  out.reason_code = "acp_observation_unavailable";
  return out;
}

// Returns true only when the supervisor reports the cancel as delivered. Any other status is
// false, not an error, so callers need to tell false from a failure.
Result<bool> ACPProvider::Cancel(const sync::Context& ctx, std::string_view turn_id) {
  sync::Context bounded = ctx;
  std::function<void()> release = [] {};
  // The two-second limit applies only when the caller set no deadline; a caller's own deadline is
  // kept, even a longer one. release starts as a no-op so that it can be called on both paths.
  if (!ctx.Deadline()) {
    auto timed = sync::WithTimeout(ctx, std::chrono::seconds(2));
    bounded = timed.ctx;
    release = timed.cancel;
  }
  auto answer = supervisor_->Cancel(bounded, std::string(turn_id));
  release();
  if (!answer) return errors::Fail(WrapACPFailure(answer.error()));
  return answer->status == acp::kCancelDelivered;
}

std::vector<acp::Interaction> ACPProvider::Interactions(std::string_view turn_key) {
  return supervisor_->Interactions(std::string(turn_key));
}

// The supervisor's status is returned as it is, without the wrapping that Cancel applies to its
// errors.
Status ACPProvider::RespondInteraction(std::string_view turn_key,
                                       const acp::InteractionResponse& response) {
  return supervisor_->RespondInteraction(std::string(turn_key), response);
}

Status ACPProvider::WithPendingInteraction(std::string_view turn_key,
                                           const std::function<Status()>& fn) {
  return supervisor_->WithPendingInteraction(std::string(turn_key), fn);
}

// Works by cancelling the turn. Only an error from Cancel fails the call; a cancel that was not
// delivered still returns success.
Status ACPProvider::ForceResetSession(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, std::string_view turn_id) {
  if (!Configured(host_id)) return errors::Fail(kErrNotFound);
  if (session_id.empty() || turn_id.empty()) return errors::Fail(kErrInvalidRequest);
  auto cancelled = Cancel(ctx, turn_id);
  if (!cancelled) return errors::Fail(cancelled.error());
  return {};
}

Status ACPProvider::RetireSessionRuntime(std::string_view host_id, std::string_view session_id,
                                         std::string_view retirement_key) {
  if (!Configured(host_id)) return errors::Fail(kErrNotFound);
  if (session_id.empty() || retirement_key.empty()) return errors::Fail(kErrInvalidRequest);
  // The scope must be built by RuntimeScope from the same host and session ids. Only this
  // session's usage is cleared afterwards, unlike DisconnectRuntime, which clears the whole host.
  supervisor_->RetireRuntime(RuntimeScope(host_id, session_id), retirement_key);
  usage_.Clear(host_id, session_id);
  return {};
}

// Closes the resolver, if it is closable, and then the supervisor. A resolver failure is collected
// rather than returned at once, so the supervisor is still closed, and two failures come back
// joined as one error.
Status ACPProvider::Close(const sync::Context& ctx) {
  std::vector<errors::Error> failures;
  if (auto* closable = dynamic_cast<ClosableResolver*>(resolver_)) {
    if (Status closed = closable->Close(ctx); !closed) failures.push_back(closed.error());
  }
  if (Status closed = supervisor_->Close(); !closed) failures.push_back(closed.error());
  if (auto joined = errors::Join(std::move(failures))) return errors::Fail(*joined);
  return {};
}

}  // namespace darovidiz::sessionhost::provider
