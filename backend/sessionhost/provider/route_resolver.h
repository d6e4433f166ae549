// The route resolver contract: the route request, the resolved route configuration, full and
// read-only resolution, the authority interfaces resolvers consult, and the composite that joins
// the per-host resolvers under one value.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/artifacts/bundle.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

struct ACPRouteRequest {
  std::string host_id;
  std::string session_id;
  std::string model = {};
  std::string effort = {};
  std::string mode = {};
  bool discovery = false;
};

struct ACPRouteConfig {
  acp::Route route;
  // Set by the provider when the explicit Claude model gate of a turn passed; never by a
  // resolver.
  bool claude_explicit_model_proved = false;
  std::map<std::string, std::string> predecessor_mcp_digests;
  std::vector<host::ModelCapability> models;
  bool authenticated = false;
  bool supports_ultracode = false;
  std::string immutable_model, immutable_effort;
  bool dynamic_discovery = false;
  bool basic_acp_only = false;
  bool vantorel_link = false;
  std::string model_option_id, effort_option_id, mode_option_id;
};

class ACPRouteResolver {
 public:
  virtual ~ACPRouteResolver() = default;
  // On failure the configuration is to be disregarded.
  virtual Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                                 const ACPRouteRequest& request) = 0;
};
// The same result without side effects (no verification, discovery, process or wait), or a
// refusal.
class ACPReadOnlyRouteResolver {
 public:
  virtual ~ACPReadOnlyRouteResolver() = default;
  virtual Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                         const ACPRouteRequest& request) = 0;
};
// A member that reports the attestation of its packaged runtime.
class AttestingResolver {
 public:
  virtual ~AttestingResolver() = default;
  virtual std::string AttestationStatus() = 0;
  virtual void RetryAttestation() = 0;
};
class ClosableResolver {
 public:
  virtual ~ClosableResolver() = default;
  virtual Status Close(const sync::Context& ctx) = 0;
};
// The attestation of a whole resolver, by host (the composite's form).
class HostAttestingResolver {
 public:
  virtual ~HostAttestingResolver() = default;
  virtual std::pair<std::string, bool> AttestationStatus(std::string_view host_id) = 0;
  virtual void RetryAttestation(std::string_view host_id) = 0;
};

// A resolver that holds the verified runtime bundle of a host, found without waiting for any
// verification; none while it is still checking, failed or closed.
class ReadBundleResolver {
 public:
  virtual ~ReadBundleResolver() = default;
  virtual std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) = 0;
};

// The route authority of a host for a session: workspace, OS principal, provider home and MCP
// authority digests (64 lower-case hex each), an auth method allow-list and an immutable
// configuration map.
struct RouteAuthority {
  std::string workspace_authority_digest;
  std::string os_principal_authority_digest;
  std::string provider_home_authority_digest;
  std::string mcp_authority_digest;
  std::vector<std::string> auth_allowlist;
  canonical::Object immutable;
};

class ACPAuthorityResolver {
 public:
  virtual ~ACPAuthorityResolver() = default;
  virtual Result<RouteAuthority> ResolveACPAuthority(const sync::Context& ctx,
                                                     std::string_view host_id,
                                                     std::string_view session_id) = 0;
};
// The MCP authority digest a session bound to a predecessor adapter artifact would have had.
class ACPPredecessorMCPAuthorityResolver {
 public:
  virtual ~ACPPredecessorMCPAuthorityResolver() = default;
  virtual Result<std::string> ResolveACPPredecessorMCPAuthority(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view current_digest, std::string_view predecessor_digest) = 0;
};

// One member per host id, fixed once built. Members are owned by the caller.
class CompositeRouteResolver final : public ACPRouteResolver,
                                     public ACPReadOnlyRouteResolver,
                                     public HostAttestingResolver,
                                     public ClosableResolver,
                                     public ReadBundleResolver {
 public:
  explicit CompositeRouteResolver(std::map<std::string, ACPRouteResolver*, std::less<>> members)
      : members_(std::move(members)) {}
  // kErrNotFound for a host without a member; else the member's answer unchanged.
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                         const ACPRouteRequest& request) override;
  // kErrUnsupported for a host without a member or a member without the read-only form.
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& request) override;
  std::pair<std::string, bool> AttestationStatus(std::string_view host_id) override;
  void RetryAttestation(std::string_view host_id) override;
  // The member's bundle for the host; none for a host without a member.
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override;
  // Closes every closable member; their errors joined.
  Status Close(const sync::Context& ctx) override;

 private:
  ACPRouteResolver* Member(std::string_view host_id) const;
  std::map<std::string, ACPRouteResolver*, std::less<>> members_;
};

}  // namespace darovidiz::sessionhost::provider
