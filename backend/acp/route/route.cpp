/*
 * Completes, checks and names launch routes, and checks and digests the durable identities some
 * routes carry. ResolveRoute fills a route's gaps from its adapter, runs CheckCompleted, and only
 * then sets the executable pin for grok and qwen. ValidateRoute runs the same checks but copies
 * the route only when NeedsCompletion says something is to be filled. RouteKey reads a route as it
 * stands, so a route has to be resolved first for its key to include the filled fields.
 */
#include "acp/route/route.h"

#include <algorithm>
#include <array>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/config/patterns.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

constexpr std::array<std::string_view, 13> kGenericHosts = {
    "opencode", "kilocode", "openclaw",       "kimi_code", "qoder",  "devin",       "cursor",
    "cline",    "gemini",   "github_copilot", "goose",     "auggie", "mistral_vibe"};

// The NUL follows even an empty part, so an empty profile id still holds its place in a key. It is
// added as a char; as a string literal it would add nothing.
void Join(std::string& out, std::string_view part) {
  out += part;
  out += '\0';
}

constexpr size_t kMaxAllowlist = 16;
constexpr size_t kMaxImmutableEntries = 32;
constexpr int kMaxImmutableDepth = 4;

bool Identifier(std::string_view s) { return Matches(Patterns().identifier, s); }
bool Digest64(std::string_view s) { return Matches(Patterns().sha256, s); }

constexpr size_t kMaxImmutableList = 32;
constexpr int64_t kMaxImmutableInteger = 2'000'000'000;

// One immutable configuration value at a depth (the entry itself at 0).
errors::Status CheckImmutableValue(const canonical::Value& v, int depth) {
  // Checked before the type, so lists and scalars count alike. In [[[[1]]]] the four lists are at
  // depths 0 to 3 and the 1 at depth 4, which passes; one more list puts it at 5, which fails.
  // This also bounds the recursion.
  if (depth > kMaxImmutableDepth) {
    return errors::Fail("acp: durable authority value is too deeply nested");
  }
  if (v.IsAbsent() || v.IsNull() || v.IsBool()) return {};
  if (v.IsInt()) {
    // The fits flag is tested first because n stands for the value only when it fits 64 bits; a
    // longer integer is refused with the same message as 2000000001.
    const auto [n, fits] = v.AsInt().Int64();
    if (!fits || n < -kMaxImmutableInteger || n > kMaxImmutableInteger) {
      return errors::Fail("acp: durable authority integer is out of range");
    }
    return {};
  }
  if (v.IsArray()) {
    if (v.AsArray().size() > kMaxImmutableList) {
      return errors::Fail("acp: durable authority array is too large");
    }
    for (const canonical::Value& item : v.AsArray()) {
      if (errors::Status s = CheckImmutableValue(item, depth + 1); !s) return s;
    }
    return {};
  }
  if (v.IsString()) {
    if (!Identifier(v.AsString())) return errors::Fail("acp: durable authority string is invalid");
    return {};
  }
  // Objects and floats end here, including a float with an integral value such as 2.0.
  return errors::Fail("acp: durable authority value type is unsupported");
}

}  // namespace

errors::Status DurableRouteIdentity::Validate() const {
  if (schema_version != 3) {
    return errors::Fail("acp: durable route identity must use schema version 3");
  }
  for (const std::string* t :
       {&host, &adapter_family, &provider_runtime_family, &adapter_version,
        &provider_runtime_version, &launch_policy_revision, &auth_policy_revision}) {
    if (!Identifier(*t))
      return errors::Fail("acp: durable route contains an invalid semantic token");
  }
  for (const std::string* d :
       {&adapter_artifact_digest, &provider_runtime_artifact_digest, &workspace_authority_digest,
        &os_principal_authority_digest, &provider_home_authority_digest, &mcp_authority_digest}) {
    if (!Digest64(*d))
      return errors::Fail("acp: durable route contains an invalid authority digest");
  }
  if (auth_policy_allowlist.size() > kMaxAllowlist) {
    return errors::Fail("acp: durable route authentication allowlist is too large");
  }
  // The views point into the allow-list's own strings, which stay unchanged while the set lives.
  // For {a, b, a} the third insert reports false and the list is refused.
  std::set<std::string_view> seen;
  for (const std::string& id : auth_policy_allowlist) {
    if (!Identifier(id)) return errors::Fail("acp: durable route authentication method is invalid");
    if (!seen.insert(id).second) {
      return errors::Fail("acp: durable route authentication method repeats");
    }
  }
  if (immutable_session_config.size() > kMaxImmutableEntries) {
    return errors::Fail("acp: durable route immutable configuration is too large");
  }
  for (const auto& [name, value] : immutable_session_config) {
    if (!Identifier(name)) {
      return errors::Fail("acp: durable route immutable configuration key is invalid");
    }
    if (errors::Status s = CheckImmutableValue(value, 0); !s) return s;
  }
  return {};
}

// Stricter than comparing digests: {a, b} and {b, a} digest alike but are not the same here.
// Nothing is validated, so invalid identities can be compared too. A new field has to be added
// both here and in Digest, or a difference in it goes unnoticed.
bool DurableRouteIdentity::SameAs(const DurableRouteIdentity& b) const {
  const DurableRouteIdentity& a = *this;
  return a.schema_version == b.schema_version && a.host == b.host &&
         a.adapter_family == b.adapter_family && a.adapter_version == b.adapter_version &&
         a.adapter_artifact_digest == b.adapter_artifact_digest &&
         a.provider_runtime_family == b.provider_runtime_family &&
         a.provider_runtime_version == b.provider_runtime_version &&
         a.provider_runtime_artifact_digest == b.provider_runtime_artifact_digest &&
         a.workspace_authority_digest == b.workspace_authority_digest &&
         a.os_principal_authority_digest == b.os_principal_authority_digest &&
         a.provider_home_authority_digest == b.provider_home_authority_digest &&
         a.mcp_authority_digest == b.mcp_authority_digest &&
         a.launch_policy_revision == b.launch_policy_revision &&
         a.auth_policy_revision == b.auth_policy_revision &&
         a.auth_policy_allowlist == b.auth_policy_allowlist &&
         canonical::Equal(canonical::Value(a.immutable_session_config),
                          canonical::Value(b.immutable_session_config));
}

errors::Result<std::string> DurableRouteIdentity::Digest() const {
  DZ_TRY(Validate());
  // Sorting a copy keeps the allow-list's order out of the digest and leaves the identity itself
  // unchanged.
  std::vector<std::string> allowlist = auth_policy_allowlist;
  std::sort(allowlist.begin(), allowlist.end());
  // An empty allow-list is absent and encodes as null.
  canonical::Value allowed = canonical::Null{};
  if (!allowlist.empty()) allowed = canonical::Array(allowlist.begin(), allowlist.end());
  // Key names and nesting are part of the digested text, so renaming or moving one changes the
  // digest of every identity. The order written here has no effect, since keys are sorted when
  // encoded.
  const canonical::Object doc{
      {"schema_version", schema_version},
      {"host", host},
      {"adapter", canonical::Object{{"family", adapter_family},
                                    {"version", adapter_version},
                                    {"artifact_digest", adapter_artifact_digest}}},
      {"provider_runtime",
       canonical::Object{{"family", provider_runtime_family},
                         {"version", provider_runtime_version},
                         {"artifact_digest", provider_runtime_artifact_digest}}},
      {"authority", canonical::Object{{"workspace_digest", workspace_authority_digest},
                                      {"os_principal_digest", os_principal_authority_digest},
                                      {"provider_home_digest", provider_home_authority_digest},
                                      {"mcp_digest", mcp_authority_digest}}},
      {"policy", canonical::Object{{"launch_revision", launch_policy_revision},
                                   {"auth_revision", auth_policy_revision},
                                   {"auth_allowlist", allowed}}},
      {"immutable_session_config", immutable_session_config},
  };
  return JSONDigest(canonical::Value(doc));
}

std::string HostForProvider(std::string_view provider) {
  if (provider == "codex") return "codex";
  if (provider == "claude") return "claude_code";
  if (provider == "grok") return "grok_build";
  if (provider == "qwen") return "qwen_code";
  for (std::string_view h : kGenericHosts) {
    if (h == provider) return std::string(h);
  }
  return "";
}

std::string HostForRoute(const Route& route) {
  return route.identity ? route.identity->host : HostForProvider(route.provider);
}

namespace {

// Whether ResolveRoute would complete the route before checking it: an adapter fills an empty
// provider or a LaunchSpec without argv, or the launch provider is empty.
bool NeedsCompletion(const Route& route) {
  // The launch provider matters even without an adapter, as ResolveRoute then copies the route's
  // own provider into it.
  return (route.adapter != nullptr && (route.provider.empty() || route.launch.argv.empty())) ||
         route.launch.provider.empty();
}

// Whether ResolveRoute would set the executable pin of a route it need not complete.
bool PinsExecutable(const Route& route) {
  // A pin that already equals the digest needs no write. One set to something else also counts,
  // though ResolveRoute refuses such a route instead of replacing the pin.
  return route.identity && (route.provider == "grok" || route.provider == "qwen") &&
         route.launch.executable_sha256 != route.identity->provider_runtime_artifact_digest;
}

// The checks of ResolveRoute on a completed route, in its order.
errors::Status CheckCompleted(const Route& route) {
  if (route.provider.empty()) return errors::Fail("acp: route provider is required");
  // Runs ahead of the identity checks, so with faults in both the launch error is the one
  // reported.
  DZ_TRY(route.launch.Validate());
  if (route.identity) {
    // Precedes the host comparison, so an empty identity host is reported as an invalid token, not
    // as a mismatch.
    DZ_TRY(route.identity->Validate());
    const std::string host = HostForProvider(route.provider);
    if (host.empty()) return errors::Fail("acp: route provider is unsupported");
    if (route.identity->host != host) {
      return errors::Fail("acp: durable route host does not match provider");
    }
    if (route.provider == "grok" || route.provider == "qwen") {
      const std::string& pinned = route.identity->provider_runtime_artifact_digest;
      // An empty pin passes, since ResolveRoute fills it in afterwards.
      if (!route.launch.executable_sha256.empty() && route.launch.executable_sha256 != pinned) {
        return errors::Fail("acp: external executable pin differs from route identity");
      }
    }
  }
  return {};
}

}  // namespace

errors::Result<Route> ResolveRoute(Route route) {
  if (route.adapter != nullptr) {
    if (route.provider.empty()) route.provider = route.adapter->Provider();
    if (route.launch.argv.empty()) route.launch = route.adapter->Launch();
  }
  // Has to follow the adapter step, which may replace the whole LaunchSpec with one whose provider
  // is empty.
  if (route.launch.provider.empty()) route.launch.provider = route.provider;
  DZ_TRY(CheckCompleted(route));
  if (route.identity && (route.provider == "grok" || route.provider == "qwen")) {
    // Set only after the checks; earlier, it would overwrite a differing pin and hide the
    // mismatch.
    route.launch.executable_sha256 = route.identity->provider_runtime_artifact_digest;
  }
  return route;
}

errors::Status ValidateRoute(const Route& route) {
  // A complete route is checked where it is, without a completed copy.
  if (!NeedsCompletion(route)) return CheckCompleted(route);
  Route resolved = DZ_TRY(ResolveRoute(route));
  return {};
}

bool ResolvesToItself(const Route& route) {
  return !NeedsCompletion(route) && !PinsExecutable(route);
}

std::string RouteKey(const Route& r) {
  std::string key;
  Join(key, r.provider);
  Join(key, r.launch.profile_id);
  std::string argv;
  for (size_t i = 0; i < r.launch.argv.size(); ++i) {
    // Separators go between arguments, and Join adds the closing one. For provider codex, an empty
    // profile id, argv {/bin/agent, acp} and no authentication ids, the key is codex NUL NUL
    // /bin/agent NUL acp NUL NUL, then the executable digest.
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
