// Two objects the dynamic provider hands to the session host: the local ACP authority (the four
// digests that enter each route's durable identity, and the MCP digest a retained session of a
// predecessor artifact carried) and the lazy Grok route resolver, which discovers the user's
// installed Grok on the first route request and keeps the resolver built from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acp/artifacts/descriptor.h"
#include "acp/artifacts/grok_discovery.h"
#include "runtimepolicy/guard.h"
#include "sessionhost/provider/release_data.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::providerconfig {

namespace errors = platform::errors;
namespace sync = platform::sync;
namespace provider = sessionhost::provider;

inline const errors::Error kErrLocalAuthority("local ACP authority unavailable");
inline const errors::Error kErrPredecessorAuthority("ACP predecessor MCP authority unavailable");
inline const errors::Error kErrLazyGrok(
    "lazy Grok route resolver requires a valid external descriptor and authority");

class LocalACPAuthority final : public provider::ACPAuthorityResolver,
                                public provider::ACPPredecessorMCPAuthorityResolver {
 public:
  // authority may be null (every answer is then refused); environment is the process's;
  // claude holds the reviewed Claude Code predecessors (the build's unless a test gives others).
  LocalACPAuthority(std::shared_ptr<const runtimepolicy::Authority> authority,
                    std::string workspace, std::string agent, std::string root,
                    std::map<std::string, std::string> host_artifacts,
                    std::vector<std::string> environment,
                    provider::ClaudePredecessors claude = provider::BuildReleaseData().claude);

  errors::Result<provider::RouteAuthority> ResolveACPAuthority(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id) override;
  errors::Result<std::string> ResolveACPPredecessorMCPAuthority(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view current_digest, std::string_view predecessor_digest) override;

 private:
  std::shared_ptr<const runtimepolicy::Authority> authority_;
  std::string workspace_, agent_, root_;
  std::map<std::string, std::string> host_artifacts_;
  std::vector<std::string> environment_;
  provider::ClaudePredecessors claude_;
};

using GrokDiscoverer = std::function<errors::Result<acp::GrokDiscovery>(
    const sync::Context&, const acp::RuntimeDescriptor&, const std::string& workspace_root,
    const std::vector<std::string>& environment)>;
// The authority resolver bound to a discovered Grok executable's digest.
using GrokAuthorityFactory =
    std::function<std::shared_ptr<provider::ACPAuthorityResolver>(const std::string& digest)>;
// Builds the session host's Grok route resolver from a discovery.
using GrokResolverFactory =
    std::function<errors::Result<std::shared_ptr<provider::ACPRouteResolver>>(
        const std::string& workspace_root,
        std::shared_ptr<provider::ACPAuthorityResolver> authority,
        const acp::RuntimeDescriptor& descriptor, const acp::GrokDiscovery& discovery)>;

// Whether the discovered executable on disk still has its recorded digest: a regular file of at
// least one byte reached without any link, whose SHA-256 equals the record (constant time).
bool GrokExecutableMatchesDiscovery(const acp::GrokDiscovery& discovery);

class LazyGrokRouteResolver final : public provider::ACPRouteResolver,
                                    public provider::ACPReadOnlyRouteResolver {
 public:
  static errors::Result<std::unique_ptr<LazyGrokRouteResolver>> New(
      std::string workspace_root, std::vector<std::string> environment, GrokDiscoverer discover,
      GrokAuthorityFactory authority, GrokResolverFactory build, acp::RuntimeDescriptor descriptor);

  errors::Result<provider::ACPRouteConfig> ResolveACPRoute(
      const sync::Context& ctx, const provider::ACPRouteRequest& request) override;
  errors::Result<provider::ACPRouteConfig> ResolveACPRouteReadOnly(
      const sync::Context& ctx, const provider::ACPRouteRequest& request) override;

 private:
  LazyGrokRouteResolver() = default;

  std::mutex mu_;
  acp::RuntimeDescriptor descriptor_;
  std::string workspace_root_;
  std::vector<std::string> environment_;
  GrokDiscoverer discover_;
  GrokAuthorityFactory authority_;
  GrokResolverFactory build_;
  std::shared_ptr<provider::ACPRouteResolver> resolved_;  // guarded by mu_
  acp::GrokDiscovery discovery_;                          // guarded by mu_
};

}  // namespace darovidiz::providerconfig
