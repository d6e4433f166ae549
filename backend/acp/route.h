// Launch routes: a provider with the LaunchSpec of its agent process and, for routes
// whose identity is recorded durably, the parts of that identity the connections depend on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acp/launch.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

// What the connections read of a route's durable identity.
struct DurableRouteIdentity {
  std::string host;
  std::string provider_runtime_version;
  std::string provider_runtime_artifact_digest;
};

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
