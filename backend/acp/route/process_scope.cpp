#include "acp/route/process_scope.h"

#include <algorithm>

#include "acp/route/framework_prompt.h"

namespace darovidiz::acp {

namespace {

constexpr std::string_view kLinkRole = "vantorel_link";

bool HasLinkKey(const canonical::Object& immutable) {
  for (const auto& [key, value] : immutable) {
    if (key.starts_with("vantorel_link_")) return true;
  }
  return false;
}

bool TextEntry(const canonical::Object& o, std::string_view key, std::string_view want) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

errors::Result<Route> ScopeVantorelLinkProcess(const Route& route,
                                               const vantorellink::Offer& offer) {
  // A stale offer is refused as any other route that cannot carry the link.
  if (offer != vantorellink::CurrentOffer() || !route.identity ||
      !route.launch.framework_prompt_transport.empty() || route.launch.profile_id.empty() ||
      route.launch.omit_empty_mcp_servers) {
    return errors::Fail(kErrLinkRouteShape);
  }
  if (HasLinkKey(route.identity->immutable_session_config)) return errors::Fail(kErrLinkScoped);
  Route scoped = route;
  canonical::Object& immutable = scoped.identity->immutable_session_config;
  immutable.Set(std::string(kLinkTransportKey), offer.transport);
  immutable.Set(std::string(kLinkVersionKey), offer.version);
  immutable.Set(std::string(kLinkSHA256Key), offer.sha256);
  immutable.Set(std::string(kLinkInvocationSHA256Key), offer.invocation_sha256);
  immutable.Set(std::string(kLinkRoleKey), std::string(kLinkRole));
  immutable.Set(std::string(kLinkProcessBaseKey), route.launch.profile_id);
  const std::string digest = DZ_TRY(scoped.identity->Digest());
  scoped.launch.profile_id = std::string(kLinkProfilePrefix) + digest;
  return scoped;
}

errors::Result<Route> VantorelLinkCapabilityRoute(const Route& route,
                                                  const vantorellink::Offer& offer) {
  if (!route.identity || offer != vantorellink::CurrentOffer()) {
    return errors::Fail(kErrLinkAuthority);
  }
  const canonical::Object& immutable = route.identity->immutable_session_config;
  const canonical::Value* base = immutable.Find(kLinkProcessBaseKey);
  auto digest = route.identity->Digest();
  if (base == nullptr || !base->IsString() || base->AsString().empty() || !digest ||
      route.launch.profile_id != std::string(kLinkProfilePrefix) + *digest ||
      !TextEntry(immutable, kLinkTransportKey, offer.transport) ||
      !TextEntry(immutable, kLinkVersionKey, offer.version) ||
      !TextEntry(immutable, kLinkSHA256Key, offer.sha256) ||
      !TextEntry(immutable, kLinkInvocationSHA256Key, offer.invocation_sha256) ||
      !TextEntry(immutable, kLinkRoleKey, kLinkRole) ||
      !route.launch.framework_prompt_transport.empty() || route.launch.omit_empty_mcp_servers) {
    return errors::Fail(kErrLinkScopeChanged);
  }
  Route out = route;
  canonical::Object kept;
  for (const auto& [key, value] : immutable) {
    if (key == kLinkTransportKey || key == kLinkVersionKey || key == kLinkSHA256Key ||
        key == kLinkInvocationSHA256Key || key == kLinkRoleKey || key == kLinkProcessBaseKey) {
      continue;
    }
    if (key.starts_with("vantorel_link_")) return errors::Fail(kErrLinkUnknownField);
    kept.Set(key, value);
  }
  out.identity->immutable_session_config = std::move(kept);
  out.launch.profile_id = std::string(base->AsString());
  return out;
}

bool DevinNativeRulesArtifactQualified(const Route& route, ReviewedArtifacts reviewed) {
  if (!route.identity) return false;
  const std::vector<std::string>& argv = route.launch.argv;
  if (argv.size() != 2 || !argv[0].starts_with('/') || argv[1] != "acp") return false;
  const DurableRouteIdentity& id = *route.identity;
  if (id.immutable_session_config.Find("additional_arguments_sha256") != nullptr) return false;
  errors::Result<std::string> scoped = DevinNativeRulesProcessProfileID(route);
  if (!scoped) return false;
  const std::string generic = "generic-acp:devin:" + id.provider_runtime_version + ":" +
                              id.provider_runtime_artifact_digest;
  if (route.launch.profile_id != generic && route.launch.profile_id != *scoped) return false;
  return std::any_of(reviewed.begin(), reviewed.end(), [&](const auto& artifact) {
    return artifact.first == id.provider_runtime_artifact_digest &&
           artifact.second == id.provider_runtime_version;
  });
}

errors::Result<std::string> DevinNativeRulesProcessProfileID(const Route& route) {
  if (!route.identity) {
    return errors::Fail("acp: Devin process scope requires durable authority");
  }
  return "devin-framework:" + DZ_TRY(route.identity->Digest());
}

errors::Result<Route> ScopeDevinNativeRulesProcess(const Route& route, ReviewedArtifacts reviewed) {
  if (!DevinNativeRulesArtifactQualified(route, reviewed)) {
    return errors::Fail("acp: Devin native process scope requires the reviewed route");
  }
  Route scoped = route;
  scoped.launch.profile_id = DZ_TRY(DevinNativeRulesProcessProfileID(route));
  return scoped;
}

}  // namespace darovidiz::acp
