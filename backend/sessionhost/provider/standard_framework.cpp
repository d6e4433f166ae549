/*
 * Remembers, per host, which way of taking framework instructions a runtime has shown, and
 * rewrites later basic routes to match. An observation hashes the route into a shape key and
 * stores or erases that key in three host-keyed maps. A lookup computes the key again and acts
 * only on an exact match, so a route of another shape stays basic. The maps are shared state under
 * framework_mu_, held exclusively by writers and shared by the lookup. An adjusted route has to
 * hash to the same key as the basic route it came from, so whatever the adjustment writes must
 * stay out of the key.
 */
#include "sessionhost/provider/standard_framework.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "acp/route/framework_prompt.h"
#include "acp/route/process_scope.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::provider {

namespace {

constexpr std::string_view kTransportKey = "framework_transport";
constexpr std::string_view kRulesRootKey = "framework_rules_root";

canonical::Array Texts(const std::vector<std::string>& items) {
  return canonical::Array(items.begin(), items.end());
}

// Every member of the launch, so that any change of it changes the key.
canonical::Object LaunchJSON(const acp::LaunchSpec& l) {
  // Null marks an absent environment, so it encodes differently from one that is present but
  // empty.
  canonical::Value env = canonical::Null{};
  if (l.env) env = Texts(*l.env);
  canonical::Value registry = canonical::Null{};
  if (l.claude_model_registry) {
    const acp::ClaudeModelCandidates& c = *l.claude_model_registry;
    canonical::Array models;
    for (const acp::ClaudeModelCandidate& m : c.models) {
      models.push_back(
          canonical::Object{{"model_id", m.model_id}, {"display_name", m.display_name}});
    }
    registry = canonical::Object{{"schema_version", c.schema_version},
                                 {"source", c.source},
                                 {"runtime_version", c.runtime_version},
                                 {"source_registry_sha256", c.source_registry_sha256},
                                 {"source_artifact_sha256", c.source_artifact_sha256},
                                 {"models", std::move(models)}};
  }
  return canonical::Object{
      {"provider", l.provider},
      {"profile_id", l.profile_id},
      {"argv", Texts(l.argv)},
      {"dir", l.dir},
      {"env", std::move(env)},
      {"startup_timeout_ms", static_cast<int64_t>(l.startup_timeout.count())},
      {"request_timeout_ms", static_cast<int64_t>(l.request_timeout.count())},
      {"supports_cancel", l.supports_cancel},
      {"omit_empty_mcp_servers", l.omit_empty_mcp_servers},
      {"public_task_projection_policy", l.public_task_projection_policy},
      {"automatic_auth_method_ids", Texts(l.automatic_auth_method_ids)},
      {"executable_sha256", l.executable_sha256},
      {"framework_prompt_transport", l.framework_prompt_transport},
      {"claude_model_registry", std::move(registry)},
      {"claude_sdk306_controls_proved", l.claude_sdk306_controls_proved},
  };
}

// The Grok launch arguments with the session's model named by a placeholder and its effort
// left out.
std::vector<std::string> GrokNeutralArgv(const std::vector<std::string>& argv) {
  // For example {"grok", "--model", "m1", "stdio", "--reasoning-effort", "high"} becomes {"grok",
  // "--model", "<session-model>", "stdio"}.
  std::vector<std::string> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    // A flag in last position has no value to replace, so it falls through to the final branch and
    // is kept as a plain argument.
    if (argv[i] == "--model" && i + 1 < argv.size()) {
      out.push_back("--model");
      // The placeholder keeps the flag's presence and position in the key: two models hash alike,
      // but a launch without the flag does not.
      out.push_back("<session-model>");
      ++i;
    } else if (argv[i] == "--reasoning-effort" && i + 1 < argv.size()) {
      ++i;
    } else {
      out.push_back(argv[i]);
    }
  }
  return out;
}

bool ProtocolOne(const acp::Capability& cap) {
  return acp::ProtocolVersionOne(cap.protocol_version);
}

// These are the two transports the lookup writes into a route, so a route carrying one can be
// observed again although it is no longer basic.
bool Negotiated(std::string_view transport) {
  return transport == acp::kStandardAppendTransport || transport == acp::kDevinRulesTransport;
}

}  // namespace

bool FrameworkRulesConfigured(const acp::Supervisor* supervisor) {
  return supervisor != nullptr && !supervisor->Options().framework_rules_root.empty() &&
         Matches(Patterns().hex_digest, supervisor->FrameworkRulesAuthorityDigest());
}

std::string StandardFrameworkCapabilityKey(const ACPRouteConfig& config) {
  acp::Route route = config.route;
  if (config.vantorel_link) {
    // A link route is mapped back to the route it was scoped from, which gives both the same key.
    auto base = acp::VantorelLinkCapabilityRoute(route, vantorellink::CurrentOffer());
    if (!base) return "";
    route = std::move(*base);
  }
  if (!route.identity || (route.identity->adapter_family != "generic-acp-v1" &&
                          route.identity->adapter_family != "grok-build-native-acp")) {
    return "";
  }
  const bool grok = route.provider == "grok";
  acp::DurableRouteIdentity identity = *route.identity;
  // One fixed value replaces the MCP authority, so routes that differ only in it share a key.
  identity.mcp_authority_digest = std::string(64, '0');
  canonical::Object kept;
  for (const auto& [key, value] : route.identity->immutable_session_config) {
    if (key == kTransportKey || key == kRulesRootKey) continue;
    // Only Grok routes drop these two; for another provider a model entry is part of the shape.
    if (grok && (key == "model" || key == "effort")) continue;
    kept.Set(key, value);
  }
  identity.immutable_session_config = std::move(kept);
  auto identity_digest = identity.Digest();
  if (!identity_digest) return "";

  acp::LaunchSpec launch = route.launch;
  if (acp::DevinNativeRulesArtifactQualified(route)) {
    // Such a route may carry either the generic profile id or the process-scoped one. Both are
    // folded into the generic form, so scoping does not change the key, and any other id yields no
    // key.
    const std::string generic = "generic-acp:devin:" + route.identity->provider_runtime_version +
                                ":" + route.identity->provider_runtime_artifact_digest;
    auto process = acp::DevinNativeRulesProcessProfileID(route);
    if (!process) return "";
    if (launch.profile_id != generic && launch.profile_id != *process) return "";
    launch.profile_id = generic;
  }
  // The adjustment writes the transport into the launch as well as the identity, so it has to be
  // removed here too.
  launch.framework_prompt_transport.clear();
  if (grok) launch.argv = GrokNeutralArgv(launch.argv);
  auto text = canonical::Encode(
      canonical::Object{{"Identity", *identity_digest}, {"Launch", LaunchJSON(launch)}});
  if (!text) return "";
  return platform::crypto::SHA256Hex(*text);
}

// An observation that gets past the early returns rewrites all three entries of the host, so a
// capability that has gone erases its old entry. The early returns leave the maps as they were.
void ACPProvider::ObserveStandardFramework(const ACPRouteConfig& config,
                                           const acp::Capability& cap) {
  const std::string key = StandardFrameworkCapabilityKey(config);
  if (key.empty()) return;
  const acp::LaunchSpec& launch = config.route.launch;
  if (!config.basic_acp_only && !Negotiated(launch.framework_prompt_transport)) return;
  const bool devin_qualified = acp::DevinNativeRulesArtifactQualified(config.route);
  const bool rules = FrameworkRulesConfigured(supervisor_);
  const std::string host = config.route.identity->host;
  // Link and standard exclude each other through the append capability, and link and Devin through
  // the qualification. Standard and Devin can both hold.
  const bool link = config.basic_acp_only && launch.framework_prompt_transport.empty() &&
                    !launch.omit_empty_mcp_servers && ProtocolOne(cap) && cap.supports_mcp_stdio &&
                    !cap.supports_system_prompt_append && !devin_qualified;
  const bool devin = rules && devin_qualified && ProtocolOne(cap) &&
                     cap.supports_additional_directories && cap.supports_mcp_stdio;
  const bool standard =
      ProtocolOne(cap) && cap.supports_system_prompt_append && cap.supports_mcp_stdio;
  // One lock spans the three updates, so a reader cannot see a mix of two observations.
  std::unique_lock lock(framework_mu_);
  auto put = [&](auto& map, bool on) {
    if (on) {
      map[host] = key;
    } else if (auto it = map.find(host); it != map.end()) {
      map.erase(it);
    }
  };
  put(vantorel_links_, link);
  put(devin_frameworks_, devin);
  put(standard_frameworks_, standard);
}

// No key is needed here: the host's entries go whatever shape they were recorded for.
void ACPProvider::ForgetStandardFramework(std::string_view host_id) {
  std::unique_lock lock(framework_mu_);
  for (auto* map : {&standard_frameworks_, &devin_frameworks_, &vantorel_links_}) {
    if (auto it = map->find(host_id); it != map->end()) map->erase(it);
  }
}

std::optional<ACPRouteConfig> ACPProvider::NegotiatedFrameworkConfig(const ACPRouteConfig& config) {
  // Routes that are already negotiated or linked are turned away, so no route is adjusted twice.
  if (!config.basic_acp_only || config.vantorel_link || !config.route.identity) return std::nullopt;
  const std::string key = StandardFrameworkCapabilityKey(config);
  const std::string& host = config.route.identity->host;
  bool standard = false, devin = false, link = false;
  {
    // The lock covers only the three comparisons; copying and scoping the route happen after it is
    // released.
    std::shared_lock lock(framework_mu_);
    auto matches = [&](const auto& map) {
      auto it = map.find(host);
      return !key.empty() && it != map.end() && it->second == key;
    };
    standard = matches(standard_frameworks_);
    devin = matches(devin_frameworks_);
    link = matches(vantorel_links_);
  }
  std::string transport;
  // Standard wins over Devin, and both win over link. The Devin conditions are tested again
  // because the entry shows only what held when it was observed.
  if (standard) {
    transport = std::string(acp::kStandardAppendTransport);
  } else if (devin && FrameworkRulesConfigured(supervisor_) &&
             acp::DevinNativeRulesArtifactQualified(config.route)) {
    transport = std::string(acp::kDevinRulesTransport);
  }
  if (!transport.empty()) {
    ACPRouteConfig out = config;
    acp::DurableRouteIdentity identity = *out.route.identity;
    identity.immutable_session_config.Set(std::string(kTransportKey), transport);
    if (transport == acp::kDevinRulesTransport) {
      // The entry holds the digest of the rules authority, not a path, so the route's identity
      // follows that authority.
      identity.immutable_session_config.Set(std::string(kRulesRootKey),
                                            supervisor_->FrameworkRulesAuthorityDigest());
    }
    out.route.identity = std::move(identity);
    out.route.launch.framework_prompt_transport = transport;
    if (transport == acp::kDevinRulesTransport) {
      // Scoping runs last because it takes the route with the transport already in both identity
      // and launch.
      auto scoped = acp::ScopeDevinNativeRulesProcess(out.route);
      if (!scoped) return std::nullopt;
      out.route = std::move(*scoped);
    }
    out.basic_acp_only = false;
    return out;
  }
  if (link) {
    auto scoped = acp::ScopeVantorelLinkProcess(config.route, vantorellink::CurrentOffer());
    if (!scoped) return std::nullopt;
    ACPRouteConfig out = config;
    out.route = std::move(*scoped);
    // basic_acp_only stays true on a link route; this flag alone marks the mode.
    out.vantorel_link = true;
    return out;
  }
  return std::nullopt;
}

// A failed scoping also ends here with the configuration unchanged, so the caller gets the basic
// route and no error.
ACPRouteConfig ACPProvider::StandardFrameworkConfig(ACPRouteConfig config) {
  if (std::optional<ACPRouteConfig> negotiated = NegotiatedFrameworkConfig(config))
    return std::move(*negotiated);
  return config;
}

}  // namespace darovidiz::sessionhost::provider
