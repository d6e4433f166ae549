// The route resolver of grok_build, built from the runtime descriptor and a live discovery of the
// installed executable. Each route is pinned to that executable and fixes the chosen model,
// effort and permission mode into its durable identity. A reviewed release gets a native route
// (with its session-rules transport and prompt modes where the release has them); any other
// compatible release gets a basic route, which refuses every requested mode.
#pragma once

#include <string>
#include <vector>

#include "acp/artifacts/descriptor.h"
#include "acp/artifacts/grok_discovery.h"
#include "acp/route/route.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

// The permission mode a requested Grok mode launches with: "dontAsk" for "", "default" and
// "plan", "auto" for "auto", "bypassPermissions" for "always-approve"; "acp: unqualified Grok
// mode" for any other.
Result<std::string> GrokPermissionForMode(std::string_view mode);
// The session-rules transport of the reviewed release of this version and build revision; empty
// for none.
std::string GrokRulesTransport(std::string_view version, std::string_view build_revision);
// The prompt modes of a native Grok route whose reviewed release carries them through its rules
// transport: "default" and "plan", then "auto" and "always-approve" where the artifact may run
// those permission modes; none for any other route.
std::vector<host::ModeOption> GrokPromptModes(const acp::Route& route);

class GrokRouteResolver final : public ACPRouteResolver, public ACPReadOnlyRouteResolver {
 public:
  // "Grok route resolver requires descriptor and live catalog proof" unless the descriptor is
  // grok_build's, the discovered release is compatible (and, when reviewed, its artifact), the
  // catalog holds a model and an authority (not owned) is given; the 409 fault
  // "runtime_authentication_required" when the discovery is not signed in.
  static Result<std::unique_ptr<GrokRouteResolver>> New(std::string workspace_root,
                                                        ACPAuthorityResolver* authority,
                                                        acp::RuntimeDescriptor descriptor,
                                                        acp::GrokDiscovery discovery);

  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                         const ACPRouteRequest& request) override;
  // The same: it builds an adapter and asks the authority; no process, no discovery.
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& request) override {
    return ResolveACPRoute(ctx, request);
  }

 private:
  GrokRouteResolver() = default;
  acp::RuntimeDescriptor descriptor_;
  acp::GrokDiscovery discovery_;
  ACPAuthorityResolver* authority_ = nullptr;
  std::string workspace_root_;
};

}  // namespace darovidiz::sessionhost::provider
