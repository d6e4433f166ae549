/*
 * Turns a runtime descriptor and a live discovery of the Grok executable into the route and model
 * catalog that a session runs with. New checks the pair once and stores it, so later resolve calls
 * work from that same snapshot and ask the authority just for the session's digests. A request is
 * settled first (model, effort, permission); then the adapter, the settings and the identity are
 * built, and the modes and context windows are read off the finished route. The settings are part
 * of the durable identity, so a key added or dropped there changes its digest.
 */
#include "sessionhost/provider/grok_resolver.h"

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/route/authority.h"
#include "acp/supervisor/grok_controls.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/catalog_projection.h"

namespace darovidiz::sessionhost::provider {

namespace {

// New refuses a version-compatible release whose artifact does not match, so for a stored
// discovery a false answer means that the version check failed and the route is basic.
bool NativeRelease(const acp::RuntimeDescriptor& d, const acp::GrokDiscovery& g) {
  return acp::GrokVersionCompatible(d.version, g.version, g.build_revision) &&
         acp::GrokArtifactCompatible(g.version, g.build_revision, g.artifact_digest);
}

}  // namespace

Result<std::string> GrokPermissionForMode(std::string_view mode) {
  // Matching is exact, so "Auto" ends in the error below.
  if (mode.empty() || mode == "default" || mode == "plan") return std::string("dontAsk");
  if (mode == "auto") return std::string("auto");
  if (mode == "always-approve") return std::string("bypassPermissions");
  return errors::Fail("acp: unqualified Grok mode");
}

std::string GrokRulesTransport(std::string_view version, std::string_view build_revision) {
  for (const acp::GrokRelease& r : acp::GrokReleases()) {
    // An unlisted release gives the same empty answer as one missing from the table.
    if (!r.discovery_unlisted && r.version == version && r.commit == build_revision) {
      return std::string(r.rules_transport);
    }
  }
  return "";
}

std::vector<host::ModeOption> GrokPromptModes(const acp::Route& route) {
  std::vector<host::ModeOption> out;
  for (const acp::ModeOption& m : acp::GrokPromptModes(route)) {
    out.push_back(host::ModeOption::From(m));
  }
  return out;
}

Result<std::unique_ptr<GrokRouteResolver>> GrokRouteResolver::New(std::string workspace_root,
                                                                  ACPAuthorityResolver* authority,
                                                                  acp::RuntimeDescriptor descriptor,
                                                                  acp::GrokDiscovery discovery) {
  // g aliases the parameter, so it must not be read once discovery has been moved from below.
  const acp::GrokDiscovery& g = discovery;
  // The first version check admits a release at all; the second picks out those whose artifact
  // must also match. A release that passes just the first needs no artifact match and later gets a
  // basic route.
  const bool proved =
      descriptor.host_id == "grok_build" &&
      acp::GrokDiscoveryVersionCompatible(descriptor.version, g.version, g.build_revision) &&
      (!acp::GrokVersionCompatible(descriptor.version, g.version, g.build_revision) ||
       acp::GrokArtifactCompatible(g.version, g.build_revision, g.artifact_digest)) &&
      !g.models.empty() && authority != nullptr;
  if (!proved)
    return errors::Fail("Grok route resolver requires descriptor and live catalog proof");
  if (!g.authenticated) {
    return errors::Fail(MakeFault("runtime_authentication_required", 409,
                                  "The selected runtime is not authenticated."));
  }
  // std::make_unique cannot reach the private constructor.
  std::unique_ptr<GrokRouteResolver> r(new GrokRouteResolver());
  r->descriptor_ = std::move(descriptor);
  r->discovery_ = std::move(discovery);
  r->authority_ = authority;
  r->workspace_root_ = std::move(workspace_root);
  return r;
}

Result<ACPRouteConfig> GrokRouteResolver::ResolveACPRoute(const sync::Context& ctx,
                                                          const ACPRouteRequest& request) {
  if (request.host_id != "grok_build") return errors::Fail(kErrNotFound);
  const acp::GrokDiscovery& g = discovery_;
  // The default model is looked up like a requested one, so a default missing from the catalog is
  // refused too.
  const std::string model = request.model.empty() ? g.default_model : request.model;
  std::vector<host::ModelCapability> catalog;
  const acp::GrokDiscoveredModel* chosen = nullptr;
  for (const acp::GrokDiscoveredModel& m : g.models) {
    host::ModelCapability c;
    c.id = m.id;
    c.label = m.display_name.empty() ? m.id : m.display_name;
    c.efforts = m.efforts;
    c.default_effort = m.default_effort;
    // A window out of range becomes 0 and is not clamped: 3,000,000,000 gives 0, 256,000 stays.
    c.context_window_tokens =
        m.context_window_tokens >= 1 && m.context_window_tokens <= 2'000'000'000
            ? m.context_window_tokens
            : 0;
    c.mode_unavailable_reason = "grok_mode_unverified";
    catalog.push_back(std::move(c));
    if (m.id == model) chosen = &m;
  }
  if (chosen == nullptr) return errors::Fail(kErrInvalidRequest);
  const std::string effort = request.effort.empty() ? chosen->default_effort : request.effort;
  // The effort has to be one of the chosen model's own; another model's effort, or a default
  // effort missing from the list, is refused.
  if (std::find(chosen->efforts.begin(), chosen->efforts.end(), effort) == chosen->efforts.end()) {
    return errors::Fail(kErrInvalidRequest);
  }
  // Settled before the basic-route check, so an unknown mode gets its own error on a basic route
  // as well. A basic route then refuses even "default".
  const std::string permission = DZ_TRY(GrokPermissionForMode(request.mode));
  const bool native = NativeRelease(descriptor_, g);
  if (!native && !request.mode.empty()) {
    return errors::Fail("Grok native workflow mode is unavailable on this basic ACP route");
  }
  std::shared_ptr<const acp::PinnedAdapter> adapter = DZ_TRY(acp::NewGrokAdapter(
      g.executable, workspace_root_, model, effort, g.artifact_digest, permission, g.environment));
  RouteAuthority authority =
      DZ_TRY(authority_->ResolveACPAuthority(ctx, request.host_id, request.session_id));
  const std::string mcp = DZ_TRY(acp::AuthorityDigest(
      "mcp-route", {{"base", authority.mcp_authority_digest}, {"descriptor", g.artifact_digest}}));
  canonical::Object settings{{"model", model}, {"effort", effort}};
  acp::DurableRouteIdentity id;
  id.schema_version = 3;
  id.host = "grok_build";
  id.adapter_family = "grok-build-native-acp";
  id.adapter_version = "native-v1";
  id.adapter_artifact_digest = g.artifact_digest;
  id.provider_runtime_family = "grok-build-cli";
  id.provider_runtime_version = g.version;
  id.provider_runtime_artifact_digest = g.artifact_digest;
  id.workspace_authority_digest = authority.workspace_authority_digest;
  id.os_principal_authority_digest = authority.os_principal_authority_digest;
  id.provider_home_authority_digest = authority.provider_home_authority_digest;
  id.mcp_authority_digest = mcp;
  id.launch_policy_revision = descriptor_.launch_policy_revision;
  id.auth_policy_revision = descriptor_.auth_policy_revision;
  id.auth_policy_allowlist = descriptor_.automatic_auth_method_ids;
  acp::Route route;
  route.provider = "grok";
  route.vendor_extension_prefix = std::string(acp::kGrokExtensionPrefix);
  route.adapter = adapter;
  std::string transport;
  if (native) {
    transport = GrokRulesTransport(g.version, g.build_revision);
    // A native release without a transport records this fixed label in place of its version; the
    // artifact digest still tells such releases apart.
    if (transport.empty()) id.provider_runtime_version = "native-cli-v1";
  } else if (!g.build_revision.empty()) {
    // Two builds of one version would otherwise share these settings.
    settings.Set("runtime_build_revision", g.build_revision);
  }
  if (permission != "dontAsk") settings.Set("permission_mode", permission);
  if (!transport.empty()) {
    settings.Set("framework_transport", transport);
    // The adapter's launch is copied here so that the transport can be added to it; without a
    // transport route.launch stays unset.
    route.launch = adapter->Launch();
    route.launch.framework_prompt_transport = transport;
  }
  id.immutable_session_config = settings;
  route.immutable = settings;
  route.identity = std::move(id);
  // The provider:: is needed, since argument-dependent lookup on the route would also find
  // acp::GrokPromptModes.
  if (std::vector<host::ModeOption> modes = provider::GrokPromptModes(route); !modes.empty()) {
    std::vector<std::string> ids;
    for (const host::ModeOption& m : modes) ids.push_back(m.id);
    for (host::ModelCapability& c : catalog) {
      c.mode_unavailable_reason.clear();
      c.default_mode = "default";
      c.mode_options = modes;
      c.modes = ids;
    }
  }
  if (GrokContextWindowRouteQualified(route)) {
    // catalog was filled one for one from g.models, so index i is the same model in both; skipping
    // a model in that loop would break the pairing.
    for (size_t i = 0; i < catalog.size(); ++i) {
      catalog[i].context_window_options = g.models[i].context_window_options;
    }
  }
  DZ_TRY(acp::ValidateRoute(route));
  ACPRouteConfig config;
  config.route = std::move(route);
  config.models = std::move(catalog);
  // New has already refused a discovery that is not signed in.
  config.authenticated = true;
  config.immutable_model = model;
  config.immutable_effort = effort;
  config.basic_acp_only = !native;
  return config;
}

}  // namespace darovidiz::sessionhost::provider
