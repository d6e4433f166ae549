// Launch routes: a provider with the LaunchSpec of its agent process and, for routes
// whose identity is recorded durably, the parts of that identity the connections depend on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/json_digest.h"
#include "acp/connection/launch.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

class Adapter;

// The durable identity of a route (schema 3): the artifacts, authorities and policies a retained
// provider session may only be taken up again under.
struct DurableRouteIdentity {
  int64_t schema_version = 3;
  std::string host;
  std::string adapter_family, adapter_version, adapter_artifact_digest;
  std::string provider_runtime_family, provider_runtime_version, provider_runtime_artifact_digest;
  std::string workspace_authority_digest, os_principal_authority_digest,
      provider_home_authority_digest, mcp_authority_digest;
  std::string launch_policy_revision, auth_policy_revision;
  std::vector<std::string> auth_policy_allowlist;
  canonical::Object immutable_session_config;

  // The first refusal, in a fixed order: schema, semantic tokens, digests, the authentication
  // allow-list (at most 16 unique method ids), the immutable configuration (at most 32
  // token-named entries whose values are null, booleans, integers within +-2e9, tokens or lists
  // of at most 32 such values, nested at most four lists below the entry).
  errors::Status Validate() const;
  // 64 lower-case hex digits naming the identity; equal identities always give the same text,
  // whatever the order of their allow-list. An empty allow-list is digested as null and an
  // absent configuration as {}.
  errors::Result<std::string> Digest() const;
  // Every field the same, the allow-list in the same order and the configuration the same JSON.
  bool SameAs(const DurableRouteIdentity& other) const;
};

// What stands before the Grok Build runtime's extension methods and notifications.
inline constexpr std::string_view kGrokExtensionPrefix = "_x.ai/";

struct Route {
  std::string provider;  // "codex", "claude", "grok", "qwen" or a generic host id
  LaunchSpec launch;
  // Where an incomplete route is completed from: its provider word when the route has none, its
  // whole LaunchSpec when the route's argv is empty. May be absent.
  std::shared_ptr<const Adapter> adapter;
  std::optional<DurableRouteIdentity> identity;
  // The immutable session configuration sent with every new session; none when absent.
  std::optional<canonical::Object> immutable;
  // Grok and Devin routes: what stands before the path of each of the vendor's ACP extension
  // methods (an underscore, the vendor's namespace and a slash); empty for none.
  std::string vendor_extension_prefix;
};

// The harness host of a provider: codex, claude_code, grok_build, qwen_code, each generic host id
// itself; empty for anything else.
std::string HostForProvider(std::string_view provider);
// The host of a route: its identity's host, else its provider's.
std::string HostForRoute(const Route& route);

// The route completed and checked: an adapter first fills an empty provider and replaces a
// LaunchSpec without argv; an empty launch provider becomes the route's; a provider is
// required and known; the LaunchSpec must validate; an identity's host must be the provider's;
// for grok and qwen a set executable pin must equal the identity's artifact digest, which then
// becomes the pin.
errors::Result<Route> ResolveRoute(Route route);
// The checks of ResolveRoute, the completed route discarded.
errors::Status ValidateRoute(const Route& route);
// Whether ResolveRoute gives the route back as it is when it accepts it (nothing to complete,
// no executable pin to set).
bool ResolvesToItself(const Route& route);

// Provider, profile id, argv, automatic authentication ids and the executable digest, joined by
// NUL bytes: two routes share a connection exactly when their keys are equal.
std::string RouteKey(const Route& resolved);

}  // namespace darovidiz::acp
