/*
 * Turns a Qwen bundle proved on disk into a route that can be launched and recognised again later.
 * New proves the bundle first, then checks the descriptor and the authority, and hands out a
 * resolver only when an adapter could be made. ResolveACPRoute then takes a verified adapter from
 * the kept proof, asks the authority for the session's digests, and joins both with the
 * descriptor's policy revisions into the durable identity. A failure at any of these steps ends
 * the call with an error and no route.
 */
#include "sessionhost/provider/qwen_resolver.h"

#include "acp/artifacts/adapters.h"
#include "acp/route/authority.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Exact matches, with no version ranges. The version is also written out in the identity built by
// ResolveACPRoute, so moving to another one means changing both places together.
bool Reviewed(const acp::RuntimeDescriptor& d) {
  return d.host_id == "qwen_code" && d.runtime_kind == "external_cli_acp" &&
         d.family == "qwen-code-acp" && d.package_name == "@qwen-code/qwen-code" &&
         d.version == "0.23.4" && d.launch_policy_revision == "qwen-code-acp-launch-v1" &&
         d.auth_policy_revision == "qwen-code-external-auth-v1" &&
         d.framework_prompt_transport == "qwen-code-0.23.4-append-system-prompt-v1";
}

}  // namespace

Result<std::unique_ptr<QwenRouteResolver>> QwenRouteResolver::New(
    std::string workspace_root, std::vector<std::string> environment,
    ACPAuthorityResolver* authority, acp::RuntimeDescriptor descriptor, acp::QwenBundle bundle) {
  // The bundle is moved from here on, so later code reads it through kept; proved refers into that
  // object.
  auto kept = std::make_unique<acp::KeptBundleProof>(std::move(bundle));
  DZ_TRY(kept->Verify());
  const acp::QwenBundle& proved = kept->Bundle();
  std::unique_ptr<QwenRouteResolver> r(new QwenRouteResolver());
  r->entry_ = proved.Entry();
  r->executable_ = proved.Node();
  if (!Reviewed(descriptor) || authority == nullptr) {
    return errors::Fail("Qwen bundle route requires the reviewed Qwen 0.23.4 descriptor");
  }
  // The adapter is thrown away: making it once lets bad launch components fail here instead of at
  // the first session. It must run before the moves below, which empty workspace_root and
  // environment.
  DZ_TRY(acp::NewQwenAdapter(r->executable_, r->entry_, workspace_root, proved.node_sha256,
                             environment));
  r->descriptor_ = std::move(descriptor);
  r->executable_sha_ = proved.node_sha256;
  r->workspace_root_ = std::move(workspace_root);
  r->environment_ = std::move(environment);
  // A borrowed pointer, so the authority has to outlive the resolver.
  r->authority_ = authority;
  r->bundle_ = std::move(kept);
  return r;
}

Result<ACPRouteConfig> QwenRouteResolver::ResolveACPRoute(const sync::Context& ctx,
                                                          const ACPRouteRequest& request) {
  // Comes before any work on the bundle or the authority, so a request for another host costs
  // nothing.
  if (request.host_id != "qwen_code") return errors::Fail(kErrNotFound);
  // With a bundle, its proof on disk also proves the launch components direct.
  std::shared_ptr<const acp::PinnedAdapter> adapter =
      bundle_ ? DZ_TRY(bundle_->VerifiedAdapter(workspace_root_, environment_))
              : DZ_TRY(acp::NewQwenAdapter(executable_, entry_, workspace_root_, executable_sha_,
                                           environment_));
  RouteAuthority authority =
      DZ_TRY(authority_->ResolveACPAuthority(ctx, request.host_id, request.session_id));
  // Replaces whatever list the authority returned: the allowed methods come from the descriptor.
  authority.auth_allowlist = descriptor_.automatic_auth_method_ids;
  // Mixes the Node digest into the authority's MCP digest, so a change in either gives the route
  // another identity.
  const std::string mcp = DZ_TRY(acp::AuthorityDigest(
      "mcp-route", {{"base", authority.mcp_authority_digest}, {"descriptor", executable_sha_}}));
  canonical::Object pins;
  // Without a bundle the executable's digest serves as adapter artifact too, and pins stays empty.
  std::string adapter_artifact = executable_sha_;
  if (bundle_) {
    const acp::QwenBundle& b = bundle_->Bundle();
    pins.Set("archive_sha256", b.archive_sha256);
    pins.Set("tree_sha256", b.tree_sha256);
    pins.Set("entry_sha256", b.entry_sha256);
    adapter_artifact = b.archive_sha256;
  }
  acp::DurableRouteIdentity id;
  id.schema_version = 3;
  id.host = "qwen_code";
  id.adapter_family = "qwen-code-acp";
  id.adapter_version = "0.23.4";
  id.adapter_artifact_digest = adapter_artifact;
  id.provider_runtime_family = "qwen-code-cli";
  id.provider_runtime_version = "0.23.4";
  id.provider_runtime_artifact_digest = executable_sha_;
  id.workspace_authority_digest = authority.workspace_authority_digest;
  id.os_principal_authority_digest = authority.os_principal_authority_digest;
  id.provider_home_authority_digest = authority.provider_home_authority_digest;
  id.mcp_authority_digest = mcp;
  id.launch_policy_revision = descriptor_.launch_policy_revision;
  id.auth_policy_revision = descriptor_.auth_policy_revision;
  id.auth_policy_allowlist = authority.auth_allowlist;
  id.immutable_session_config = std::move(pins);
  ACPRouteConfig config;
  config.route.provider = "qwen";
  config.route.launch = adapter->Launch();
  // Must follow the assignment of the whole launch, which would overwrite it.
  config.route.launch.framework_prompt_transport = descriptor_.framework_prompt_transport;
  config.route.adapter = adapter;
  config.route.identity = std::move(id);
  config.dynamic_discovery = true;
  // Runs last because it judges the finished route.
  DZ_TRY(acp::ValidateRoute(config.route));
  return config;
}

}  // namespace darovidiz::sessionhost::provider
