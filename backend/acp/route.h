// Launch routes: a provider with the LaunchSpec of its agent process and, for routes
// whose identity is recorded durably, the parts of that identity the connections depend on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/launch.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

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
  // identifier-named entries, values nested at most 4 deep).
  errors::Status Validate() const;
  // 64 lower-case hex digits naming the identity; equal identities always give the same text,
  // whatever the order of their allow-list.
  errors::Result<std::string> Digest() const;
};

// The lower-case hex SHA-256 of the value's compact JSON text with object members in bytewise
// order of their names, and "<", ">", "&", U+2028 and U+2029 written as \u escapes.
errors::Result<std::string> JSONDigest(const canonical::Value& v);

struct Route {
  std::string provider;  // "codex", "claude", "grok", "qwen" or a generic host id
  LaunchSpec launch;
  std::optional<DurableRouteIdentity> identity;
  // The immutable session configuration sent with every new session; none when absent.
  std::optional<canonical::Object> immutable;
};

// The harness host of a provider: codex, claude_code, grok_build, qwen_code, each generic host id
// itself; empty for anything else.
std::string HostForProvider(std::string_view provider);
// The host of a route: its identity's host, else its provider's.
std::string HostForRoute(const Route& route);

// The route completed and checked: an empty launch provider becomes the route's; a provider is
// required and known; the LaunchSpec must validate; an identity's host must be the provider's;
// for grok and qwen a set executable pin must equal the identity's artifact digest, which then
// becomes the pin.
errors::Result<Route> ResolveRoute(Route route);

// Provider, profile id, argv, automatic authentication ids and the executable digest, joined by
// NUL bytes: two routes share a connection exactly when their keys are equal.
std::string RouteKey(const Route& resolved);

}  // namespace darovidiz::acp
