/*
 * Turns a host registration into a route whose identity is built from digests, so a change in a
 * pinned input gives a different identity. The registry looks up the host's profile and builds a
 * resolver, which keeps the profile, the options and a pointer to the caller's authority.
 * Resolution remakes the adapter, takes the authority's digests, extends the executable digest
 * with entry, module tree and arguments, and mixes the result into the MCP digest before the route
 * is validated. The authority must outlive the resolvers.
 */
#include "sessionhost/provider/generic_resolver.h"

#include "acp/route/authority.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::provider {

namespace {

// The Cursor account profile cannot authorize a route; without one the authority stands.
Result<RouteAuthority> GenericProfileAuthority(const acp::GenericOptions& options,
                                               const acp::LaunchSpec& launch,
                                               RouteAuthority authority) {
  // With no profile home the authority passes through unchanged. With one, both paths below end in
  // an error, the first for a host or launch that does not match.
  if (options.cursor_profile_home.empty()) return authority;
  if (options.profile.host_id != "cursor" || launch.provider != "cursor") {
    return errors::Fail("Cursor profile cannot authorize another provider");
  }
  return errors::Fail(acp::kErrCursorAccountProfile);
}

}  // namespace

Result<std::unique_ptr<GenericACPRouteResolver>> GenericACPRouteResolver::New(
    ACPAuthorityResolver* authority, acp::GenericProfile profile, acp::GenericOptions options) {
  if (authority == nullptr) return errors::Fail("generic ACP route requires authority");
  // Overwrites whatever profile the options carried, so the adapter is checked against the same
  // profile that request hosts are later compared with.
  options.profile = profile;
  DZ_TRY(acp::NewGenericAdapter(options));
  std::unique_ptr<GenericACPRouteResolver> r(new GenericACPRouteResolver());
  r->profile_ = std::move(profile);
  r->options_ = std::move(options);
  r->authority_ = authority;
  return r;
}

Result<ACPRouteConfig> GenericACPRouteResolver::ResolveACPRoute(const sync::Context& ctx,
                                                                const ACPRouteRequest& request) {
  if (request.host_id != profile_.host_id) return errors::Fail(kErrNotFound);
  // Made anew rather than kept from New, so a file changed since registration fails here, before
  // the authority is asked.
  std::shared_ptr<const acp::GenericAdapter> adapter = DZ_TRY(acp::NewGenericAdapter(options_));
  RouteAuthority authority =
      DZ_TRY(authority_->ResolveACPAuthority(ctx, request.host_id, request.session_id));
  const acp::LaunchSpec launch = adapter->Launch();
  authority = DZ_TRY(GenericProfileAuthority(options_, launch, std::move(authority)));
  // The digest starts as the executable's. With an entry and arguments it ends as
  // launch(runtime(executable, entry, tree), arguments); with neither it stays as it is. The entry
  // step must run first, because the arguments step wraps its result.
  std::string digest = options_.artifact_digest;
  canonical::Object settings;
  if (!options_.entry.empty()) {
    digest = DZ_TRY(
        acp::AuthorityDigest("generic-acp-runtime", {{"runtime", options_.artifact_digest},
                                                     {"entry", options_.entry_digest},
                                                     {"tree", options_.module_tree_digest}}));
    settings.Set("entry_sha256", options_.entry_digest);
    settings.Set("module_tree_sha256", options_.module_tree_digest);
  }
  // Goes into the settings alone, so it moves neither the adapter digest nor the MCP digest.
  if (profile_.host_id == "auggie") settings.Set("augment_disable_auto_update", "1");
  if (!options_.additional_arguments.empty()) {
    // A JSON array keeps the argument boundaries: {"a b"} and {"a", "b"} encode differently and so
    // get different digests.
    const std::vector<std::string>& args = options_.additional_arguments;
    const std::string argv =
        DZ_TRY(canonical::Encode(canonical::Value(canonical::Array(args.begin(), args.end()))));
    const std::string arguments = DZ_TRY(acp::AuthorityDigest(
        "generic-acp-arguments", {{"argv", platform::crypto::SHA256Hex(argv)}}));
    digest = DZ_TRY(acp::AuthorityDigest("generic-acp-launch",
                                         {{"runtime", digest}, {"arguments", arguments}}));
    settings.Set("additional_arguments_sha256", arguments);
  }
  // Needs the finished digest: a changed entry, tree or argument then moves the MCP digest too.
  const std::string mcp = DZ_TRY(acp::AuthorityDigest(
      "mcp-route", {{"base", authority.mcp_authority_digest}, {"descriptor", digest}}));
  acp::DurableRouteIdentity id;
  id.schema_version = 3;
  id.host = profile_.host_id;
  id.adapter_family = "generic-acp-v1";
  id.adapter_version = "1";
  id.adapter_artifact_digest = digest;
  id.provider_runtime_family = profile_.host_id + "-cli";
  id.provider_runtime_version = options_.version;
  // Stays the bare executable digest, even where the adapter digest above also covers entry, tree
  // or arguments.
  id.provider_runtime_artifact_digest = options_.artifact_digest;
  id.workspace_authority_digest = authority.workspace_authority_digest;
  id.os_principal_authority_digest = authority.os_principal_authority_digest;
  id.provider_home_authority_digest = authority.provider_home_authority_digest;
  id.mcp_authority_digest = mcp;
  id.launch_policy_revision = acp::GenericLaunchPolicyRevision(profile_.host_id);
  id.auth_policy_revision = "external-owned-auth-v1";
  id.immutable_session_config = std::move(settings);
  ACPRouteConfig config;
  config.route.provider = profile_.provider;
  config.route.adapter = adapter;
  config.route.identity = std::move(id);
  DZ_TRY(acp::ValidateRoute(config.route));
  config.dynamic_discovery = true;
  config.basic_acp_only = true;
  config.model_option_id = profile_.model_option_id;
  return config;
}

Result<std::map<std::string, std::shared_ptr<GenericACPRouteResolver>, std::less<>>>
NewGenericACPRouteRegistry(const std::vector<GenericACPRouteRegistration>& registrations,
                           ACPAuthorityResolver* authority) {
  if (authority == nullptr) return errors::Fail("generic ACP registry requires authority");
  std::map<std::string, std::shared_ptr<GenericACPRouteResolver>, std::less<>> out;
  for (const GenericACPRouteRegistration& r : registrations) {
    std::optional<acp::GenericProfile> profile = acp::GenericProfileForHost(r.host_id);
    if (!profile) return errors::Fail("generic ACP registration names an unsupported host");
    // Without this check the assignment below would silently replace the first resolver of the
    // host.
    if (out.contains(r.host_id)) return errors::Fail("generic ACP registration repeats a host");
    out[r.host_id] = DZ_TRY(GenericACPRouteResolver::New(authority, *profile, r.options));
  }
  return out;
}

}  // namespace darovidiz::sessionhost::provider
