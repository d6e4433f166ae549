/*
 * Maps providers to host names, completes and checks a Route, and builds the text key by which
 * routes are compared. ResolveRoute takes its route by value and returns the changed copy.
 * RouteKey is meant for that result, since resolving can set the executable digest that ends the
 * key.
 */
#include "acp/route.h"

#include <array>

namespace darovidiz::acp {
namespace {

constexpr std::array<std::string_view, 13> kGenericHosts = {
    "opencode", "kilocode", "openclaw",       "kimi_code", "qoder",  "devin",       "cursor",
    "cline",    "gemini",   "github_copilot", "goose",     "auggie", "mistral_vibe"};

void Join(std::string& out, std::string_view part) {
  out += part;
  out += '\0';
}

}  // namespace

std::string HostForProvider(std::string_view provider) {
  if (provider == "codex") return "codex";
  if (provider == "claude") return "claude_code";
  if (provider == "grok") return "grok_build";
  if (provider == "qwen") return "qwen_code";
  for (std::string_view h : kGenericHosts) {
    if (h == provider) return std::string(h);
  }
  // Empty marks an unknown provider, and ResolveRoute relies on that.
  return "";
}

std::string HostForRoute(const Route& route) {
  return route.identity ? route.identity->host : HostForProvider(route.provider);
}

errors::Result<Route> ResolveRoute(Route route) {
  // Filled in before Validate runs, so that the spec is checked with its final provider.
  if (route.launch.provider.empty()) route.launch.provider = route.provider;
  if (route.provider.empty()) return errors::Fail("acp: route provider is required");
  if (errors::Status s = route.launch.Validate(); !s) return std::unexpected(s.error());
  if (route.identity) {
    // Without this test an unknown provider and an identity with an empty host would compare as
    // equal below.
    if (HostForProvider(route.provider).empty()) {
      return errors::Fail("acp: route provider is unsupported");
    }
    if (route.identity->host != HostForProvider(route.provider)) {
      return errors::Fail("acp: durable route host does not match provider");
    }
    if (route.provider == "grok" || route.provider == "qwen") {
      const std::string& pinned = route.identity->provider_runtime_artifact_digest;
      // An empty pin is no conflict, as it is filled from the identity afterwards; a pin that is
      // set must match exactly.
      if (!route.launch.executable_sha256.empty() && route.launch.executable_sha256 != pinned) {
        return errors::Fail("acp: external executable pin differs from route identity");
      }
      route.launch.executable_sha256 = pinned;
    }
  }
  return route;
}

std::string RouteKey(const Route& r) {
  std::string key;
  Join(key, r.provider);
  Join(key, r.launch.profile_id);
  std::string argv;
  // A NUL between the arguments keeps their borders in the key: {"a", "b"} and {"ab"} give
  // different text.
  for (size_t i = 0; i < r.launch.argv.size(); ++i) {
    if (i > 0) argv += '\0';
    argv += r.launch.argv[i];
  }
  Join(key, argv);
  std::string auth;
  for (size_t i = 0; i < r.launch.automatic_auth_method_ids.size(); ++i) {
    if (i > 0) auth += '\0';
    auth += r.launch.automatic_auth_method_ids[i];
  }
  Join(key, auth);
  key += r.launch.executable_sha256;
  return key;
}

}  // namespace darovidiz::acp
