/*
 * Supplies the route that an ACP operation runs on, either from a fixed table checked at
 * construction or from a resolver asked on each request. A null resolver_ marks the fixed form,
 * and Route, ReadOnlyRoute and ScopeRoute branch on it. Both forms pass through
 * CompleteBeforeNegotiation and then the framework negotiation; fixed routes do the first step
 * once in New and the second on each request. The remaining methods forward attestation and timing
 * calls, limit how often a host is disconnected for rediscovery, and check explicit Claude model
 * turns.
 */
#include "sessionhost/provider/acp_provider.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/connection/claude_candidates.h"
#include "acp/route/computer_use_intents.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/catalog_projection.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Completes an empty provider and an empty launch from the route's adapter.
void FillFromAdapter(acp::Route& route) {
  // Values the route already carries win over the adapter's, and a route without an adapter is
  // left as it is. Running this twice therefore changes nothing the second time, which matters
  // because New and CompleteBeforeNegotiation both call it.
  if (!route.adapter) return;
  if (route.provider.empty()) route.provider = route.adapter->Provider();
  if (route.launch.argv.empty()) route.launch = route.adapter->Launch();
}

// A route resolution recorded as the "route_resolution" stage of the host's timing; resolve is
// given the traced context. Timing that is off records nothing and traces nothing: no clock is
// read for it.
template <class F>
auto TimedResolution(acp::Timing& timing, const sync::Context& ctx, std::string_view host_id,
                     F&& resolve) {
  if (!timing.On()) return resolve(ctx);
  const sync::Context traced = timing.DebugContext(ctx, host_id);
  const auto start = std::chrono::steady_clock::now();
  auto resolved = resolve(traced);
  // The error is copied out so that a failed resolution is recorded as a stage too; the result
  // itself is returned unchanged.
  std::optional<errors::Error> err;
  if (!resolved) err = resolved.error();
  timing.Stage(traced, "route_resolution", start, err);
  return resolved;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& SupportedHosts() {
  static const std::vector<std::string> hosts = {
      "codex",    "claude_code",    "grok_build", "qwen_code", "opencode",    "kilocode",
      "openclaw", "kimi_code",      "qoder",      "devin",     "cursor",      "cline",
      "gemini",   "github_copilot", "goose",      "auggie",    "mistral_vibe"};
  return hosts;
}

// The match is exact and case-sensitive: "codex" is found, "Codex" is not.
bool SupportedHost(std::string_view host_id) {
  for (const std::string& h : SupportedHosts()) {
    if (h == host_id) return true;
  }
  return false;
}

bool PinnedHost(std::string_view host_id) {
  return host_id == "codex" || host_id == "claude_code" || host_id == "grok_build" ||
         host_id == "qwen_code";
}

// A single bad entry fails the whole construction, and the first one met decides the error. The
// exception is a failure in CompleteBeforeNegotiation, which is stored for its host and leaves the
// other hosts usable.
Result<std::unique_ptr<ACPProvider>> ACPProvider::New(
    acp::Supervisor* supervisor, std::map<std::string, ACPRouteConfig> routes) {
  if (supervisor == nullptr || routes.empty()) {
    return errors::Fail("ACP provider requires a supervisor and routes");
  }
  std::unique_ptr<ACPProvider> p(new ACPProvider());
  for (auto& [host_id, config] : routes) {
    if (!SupportedHost(host_id))
      return errors::Fail("unsupported ACP host " + errors::Quote(host_id));
    // The adapter's values go in first, so that the route check below judges the provider and
    // launch that will be used.
    FillFromAdapter(config.route);
    if (!config.route.identity) {
      return errors::Fail("ACP host " + host_id + " has no schema-v3 durable route identity");
    }
    DZ_TRY(acp::ValidateRoute(config.route));
    if (config.route.identity->host != host_id) {
      return errors::Fail("ACP host and durable route identity differ");
    }
    if (config.models.empty())
      return errors::Fail("ACP host " + host_id + " has no proved model catalog");
    std::set<std::string> ids;
    // A model needs an id of at most 160 bytes that matches the pattern, at least one effort and a
    // default effort. An id of 160 bytes can pass, one of 161 cannot.
    for (const host::ModelCapability& m : config.models) {
      if (m.id.size() > 160 || !Matches(Patterns().model_id, m.id) || m.efforts.empty() ||
          m.default_effort.empty()) {
        return errors::Fail("ACP model catalog is invalid");
      }
      // The id set is created anew for each host, so two hosts may offer the same model id but one
      // host may not list it twice.
      if (!ids.insert(m.id).second) return errors::Fail("ACP model catalog repeats an id");
    }
    if (host_id == "grok_build" &&
        (config.immutable_model.empty() || config.immutable_effort.empty())) {
      return errors::Fail("Grok ACP route must freeze model and effort");
    }
    // routes_ keeps the route as filled from its adapter. The completion below works on a copy, so
    // the authentication methods and ultracode flag it sets do not appear in routes_.
    p->routes_[host_id] = config;
    p->hosts_.insert(host_id);
    ACPRouteConfig completed = config;
    // A failed completion is stored as the map's value and New still succeeds; FixedRoute then
    // returns that same error for every request to the host.
    if (Status done = CompleteBeforeNegotiation(completed, host_id); !done) {
      p->completed_routes_.emplace(host_id, errors::Fail(done.error()));
    } else {
      p->completed_routes_.emplace(host_id,
                                   std::make_shared<const ACPRouteConfig>(std::move(completed)));
    }
  }
  p->supervisor_ = supervisor;
  return p;
}

// Only the host names can be checked here, since routes do not exist until the resolver is asked.
// They are validated later, in CompleteRoute, on each request.
Result<std::unique_ptr<ACPProvider>> ACPProvider::NewDynamic(acp::Supervisor* supervisor,
                                                             const std::vector<std::string>& hosts,
                                                             ACPRouteResolver* resolver) {
  if (supervisor == nullptr || resolver == nullptr || hosts.empty()) {
    return errors::Fail("dynamic ACP provider requires supervisor, hosts, and resolver");
  }
  std::unique_ptr<ACPProvider> p(new ACPProvider());
  for (const std::string& h : hosts) {
    if (!SupportedHost(h)) return errors::Fail(kErrInvalidRequest);
    p->hosts_.insert(h);
  }
  p->supervisor_ = supervisor;
  p->resolver_ = resolver;
  return p;
}

Status ACPProvider::ValidateComputerUseRoute(const sync::Context& ctx, std::string_view host_id,
                                             std::string_view session_id,
                                             const host::TurnRequest& request) {
  // Without intents no route is resolved, so an ordinary turn pays nothing here and cannot fail on
  // a resolution error.
  if (request.computer_use_intents.empty()) return {};
  // Selections absent from the request are passed on as empty strings, and the route is asked for
  // as a turn's, not as a discovery's.
  const ACPRouteConfig config =
      DZ_TRY(Route(ctx, host_id, session_id, request.model.value_or(""),
                   request.effort.value_or(""), request.mode.value_or(""), false));
  std::vector<acp::ComputerUseIntent> intents;
  for (const auto& i : request.computer_use_intents)
    intents.push_back({i.service, i.app_id.value_or(""), i.label.value_or("")});
  if (!acp::ValidateComputerUseRoute(intents, config.route, nullptr)) {
    return errors::Fail(MakeFault("computer_route_unenforceable", 409,
                                  "This harness cannot enforce the selected Vantorel Computer Use "
                                  "route."));
  }
  return {};
}

// The order matters. The adapter fills gaps first, the identity is tested before it is
// dereferenced, and its allowlist is copied into the launch before ValidateRoute so that the check
// covers the launch in its final form. The ultracode flag is only ever raised here: a
// configuration that arrives with it set keeps it.
Status ACPProvider::CompleteBeforeNegotiation(ACPRouteConfig& config, std::string_view host_id) {
  FillFromAdapter(config.route);
  if (!config.route.identity || config.route.identity->host != host_id) {
    return errors::Fail("dynamic ACP route identity is invalid");
  }
  config.route.launch.automatic_auth_method_ids = config.route.identity->auth_policy_allowlist;
  DZ_TRY(acp::ValidateRoute(config.route));
  if (ClaudeUltracodeTransport(config.route)) config.supports_ultracode = true;
  return {};
}

// A resolved route takes both steps on each request, unlike a fixed one, because the resolver may
// return something different each time.
Result<ACPRouteConfig> ACPProvider::CompleteRoute(ACPRouteConfig config, std::string_view host_id) {
  DZ_TRY(CompleteBeforeNegotiation(config, host_id));
  return StandardFrameworkConfig(std::move(config));
}

Result<ACPRouteConfig> ACPProvider::ReadOnlyRoute(const sync::Context& ctx,
                                                  const ACPRouteRequest& request) {
  if (resolver_ == nullptr) {
    return Route(ctx, request.host_id, request.session_id, request.model, request.effort,
                 request.mode, request.discovery);
  }
  // A resolver that lacks the read-only form is refused. Falling back to ResolveACPRoute would
  // break the promise that this call has no side effects.
  auto* read_only = dynamic_cast<ACPReadOnlyRouteResolver*>(resolver_);
  if (read_only == nullptr) return errors::Fail(kErrUnsupported);
  ACPRouteConfig config = DZ_TRY(read_only->ResolveACPRouteReadOnly(ctx, request));
  return CompleteRoute(std::move(config), request.host_id);
}

Result<ACPRouteConfig> ACPProvider::Route(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, std::string_view model,
                                          std::string_view effort, std::string_view mode,
                                          bool discovery) {
  return TimedResolution(
      supervisor_->StageTiming(), ctx, host_id,
      [&](const sync::Context& traced) -> Result<ACPRouteConfig> {
        // The resolver gets the whole request under the traced context. A fixed route depends on
        // the host alone, so session, model, effort, mode and discovery have no influence on it.
        if (resolver_ != nullptr) {
          ACPRouteConfig config = DZ_TRY(resolver_->ResolveACPRoute(
              traced,
              ACPRouteRequest{std::string(host_id), std::string(session_id), std::string(model),
                              std::string(effort), std::string(mode), discovery}));
          return CompleteRoute(std::move(config), host_id);
        }
        // The shared route is copied out, so a caller may change its own configuration without
        // touching the one kept for later requests.
        return *DZ_TRY(FixedRoute(host_id));
      });
}

Result<std::shared_ptr<const ACPRouteConfig>> ACPProvider::FixedRoute(std::string_view host_id) {
  // A fixed route was completed once; only the negotiation is applied afresh.
  auto it = completed_routes_.find(host_id);
  // An unknown host is not found, whereas a known host whose completion failed in New returns the
  // stored error.
  if (it == completed_routes_.end()) return errors::Fail(kErrNotFound);
  const Result<std::shared_ptr<const ACPRouteConfig>>& completed = it->second;
  if (!completed) return errors::Fail(completed.error());
  // A new object is made only when negotiation changes the route; otherwise callers share the
  // stored one, which is const for that reason.
  if (std::optional<ACPRouteConfig> negotiated = NegotiatedFrameworkConfig(**completed))
    return std::make_shared<const ACPRouteConfig>(std::move(*negotiated));
  return *completed;
}

Result<std::shared_ptr<const ACPRouteConfig>> ACPProvider::ScopeRoute(
    const sync::Context& ctx, const ACPRouteRequest& request) {
  // With a resolver the read-only form is used, and this branch records no route_resolution stage.
  // The fixed branch does record one.
  if (resolver_ != nullptr) {
    ACPRouteConfig config = DZ_TRY(ReadOnlyRoute(ctx, request));
    return std::make_shared<const ACPRouteConfig>(std::move(config));
  }
  // Route's fixed form, the completed route shared rather than copied.
  return TimedResolution(supervisor_->StageTiming(), ctx, request.host_id,
                         [&](const sync::Context&) { return FixedRoute(request.host_id); });
}

bool ACPProvider::Configured(std::string_view host_id) const { return hosts_.contains(host_id); }

std::pair<std::string, bool> ACPProvider::AttestationStatus(std::string_view host_id) const {
  if (!Configured(host_id)) return {"", false};
  // The cast yields null both for a resolver without attestation and for the null resolver of
  // fixed routes, so both end in the empty status below.
  if (auto* attesting = dynamic_cast<HostAttestingResolver*>(resolver_)) {
    return attesting->AttestationStatus(host_id);
  }
  return {"", false};
}

void ACPProvider::RetryAttestation(std::string_view host_id) {
  if (!Configured(host_id)) return;
  if (auto* attesting = dynamic_cast<HostAttestingResolver*>(resolver_)) {
    attesting->RetryAttestation(host_id);
  }
}

bool ACPProvider::RecycleLatchedDiscovery(const sync::Context& ctx, std::string_view host_id) {
  {
    // The lock covers the check and the stamp together, so two simultaneous callers cannot both
    // pass. The first stamps the time, and the second finds 0 seconds elapsed and returns false.
    // It is released before the disconnect, so other hosts are not held up. At exactly 30 seconds
    // a new recycle is allowed.
    std::lock_guard lock(recycle_mu_);
    const auto now = recycle_now_();
    auto it = last_recycle_.find(host_id);
    if (it != last_recycle_.end() && now - it->second < std::chrono::seconds(30)) return false;
    // The stamp is set before the disconnect is tried, so a failed attempt uses up the interval as
    // well and is not repeated at once.
    last_recycle_[std::string(host_id)] = now;
  }
  if (Status down = supervisor_->DisconnectHost(ctx, host_id); !down) return false;
  // The negotiated transports belonged to the runtime just disconnected. Keeping them would apply
  // them to later routes before the new runtime has been observed.
  ForgetStandardFramework(host_id);
  return true;
}

namespace {

// The steady time of a wall-clock instant taken a moment ago.
acp::SteadyTime SteadyOf(platform::time::Instant start) {
  // The age is measured on the wall clock and subtracted from steady time: a start 250000
  // microseconds ago becomes steady now minus 250 ms. If the wall clock was set back and the age
  // is negative, 0 is used, so the start never lies in the future.
  const int64_t ago_us = platform::time::SystemClock().Now().MicrosSince(start);
  return std::chrono::steady_clock::now() - std::chrono::microseconds(ago_us > 0 ? ago_us : 0);
}

}  // namespace

bool ACPProvider::DebugTimingsEnabled() {
  // The null test comes first because the timing object is reached through the supervisor. The
  // debug methods below rely on this check before they use the pointer.
  return supervisor_ != nullptr && supervisor_->StageTiming().On();
}

sync::Context ACPProvider::DebugTurnContext(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view turn_id) {
  if (!DebugTimingsEnabled()) return ctx;
  return supervisor_->StageTiming().DebugTurnContext(ctx, host_id, turn_id);
}

void ACPProvider::DebugStage(const sync::Context& ctx, std::string_view stage,
                             platform::time::Instant start,
                             const std::optional<errors::Error>& err) {
  // Returning here also spares the two clock reads that SteadyOf makes.
  if (!DebugTimingsEnabled()) return;
  supervisor_->StageTiming().Stage(ctx, stage, SteadyOf(start), err);
}

void ACPProvider::DebugStageCounts(const sync::Context& ctx, std::string_view stage,
                                   platform::time::Instant start,
                                   const std::map<std::string, int64_t>& counts,
                                   const std::optional<errors::Error>& err) {
  if (!DebugTimingsEnabled()) return;
  supervisor_->StageTiming().StageCounts(ctx, stage, SteadyOf(start), counts, err);
}

Status ValidateClaudeExplicitProviderRequest(const host::ProviderRequest& r) {
  // A request without an explicit model passes untouched, so this can be called for any provider
  // request.
  if (!r.claude_explicit_model) return {};
  const std::string& id = r.claude_explicit_model->model_id;
  if (r.host_id != "claude_code" || !acp::ValidClaudeExplicitModelID(id) || r.model != id ||
      !r.effort.empty() || !r.speed.empty() || r.fast || r.claude_ultracode || r.mode.empty() ||
      r.mode == "auto" || r.prepared_target_session.has_value() ||
      r.session_mcp_role == host::SessionMCPRole::kChild) {
    return errors::Fail(kErrInvalidRequest);
  }
  return {};
}

Result<std::vector<acp::ConfigValue>> ClaudeExplicitConfigSelections(const host::ProviderRequest& r,
                                                                     const ACPRouteConfig& config) {
  // Here a missing explicit model is an error, unlike in the validator, because the selections
  // below dereference it.
  if (!r.claude_explicit_model) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ValidateClaudeExplicitProviderRequest(r));
  // The request being valid is not enough: the route must have the explicit model proved, must not
  // be basic, and must use exactly this prompt transport. A launch with another transport string
  // is refused.
  if (!config.claude_explicit_model_proved || config.basic_acp_only ||
      config.route.provider != "claude" ||
      config.route.launch.framework_prompt_transport != "claude-acp-0.70.0-addendum-v1") {
    return errors::Fail(kErrInvalidRequest);
  }
  std::vector<acp::ConfigValue> out;
  out.push_back({"mode", r.mode});
  // The value can be a constant false because the validator has already refused requests that ask
  // for ultracode. The option is sent only where the route supports it.
  if (config.supports_ultracode) out.push_back({"ultracode", false});
  out.push_back({"_vantorel_claude_explicit_model",
                 acp::ClaudeExplicitModelSelection{r.claude_explicit_model->model_id}});
  return out;
}

}  // namespace darovidiz::sessionhost::provider
