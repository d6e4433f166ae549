/*
 * Works out which prompt modes, permission mode and context window a Grok route may use. The
 * answers come from the route's durable identity, checked against the release table and the
 * artifact digests, and no state is kept between calls. A route that fails a check gets an empty
 * list or false, while a missing permission setting falls back to "dontAsk". The context selection
 * check runs the route check first and relies on the identity that check has proved present.
 */
#include "acp/supervisor/grok_controls.h"

#include <algorithm>
#include <array>

#include "acp/artifacts/grok_releases.h"
#include "acp/config/model_context.h"
#include "acp/route/framework_prompt.h"

namespace darovidiz::acp {
namespace {

// A release whose rules transport is not listed here offers no modes at all. The array size is
// written out, so adding a transport means raising the count too.
constexpr std::array<std::string_view, 4> kModeTransports = {
    "grok-native-session-rules-v1", "grok-native-1.0.41-session-rules-v1",
    "grok-native-1.0.44-session-rules-v1", "grok-native-1.0.46-session-rules-v1"};

constexpr std::string_view kContextWindowVersion = "1.0.62";

// A missing key, a value that is not a string and a different text all count as no match, so an
// unrecorded setting is refused.
bool ImmutableIs(const DurableRouteIdentity& id, std::string_view key, std::string_view want) {
  const canonical::Value* v = id.immutable_session_config.Find(key);
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

std::vector<ModeOption> GrokPromptModes(const Route& route) {
  if (route.provider != "grok" || !route.identity) return {};
  const DurableRouteIdentity& id = *route.identity;
  for (const GrokRelease& r : GrokReleases()) {
    // Rows that do not fit are skipped and the search goes on, whereas a fitting row that fails
    // the next check ends it with no modes.
    if (r.version != id.provider_runtime_version ||
        std::find(kModeTransports.begin(), kModeTransports.end(), r.rules_transport) ==
            kModeTransports.end()) {
      continue;
    }
    // The route's qualified framework transport must be its release's, on a reviewed pair.
    if (FrameworkTransport(route) != r.rules_transport ||
        !GrokArtifactCompatible(r.version, r.commit, id.provider_runtime_artifact_digest)) {
      return {};
    }
    auto mode = [](std::string id, std::string label, std::string description) {
      ModeOption m;
      m.id = std::move(id);
      m.label = std::move(label);
      m.description = std::move(description);
      return m;
    };
    // Both of these map to "dontAsk" in GrokModePermission, so switching between them leaves the
    // permission policy unchanged.
    std::vector<ModeOption> modes = {
        mode("default", "Normal", "Grok's normal workflow. Tool permissions remain in effect."),
        mode("plan", "Plan",
             "Grok's native planning workflow. Tool permissions remain in effect.")};
    const std::string& digest = id.provider_runtime_artifact_digest;
    // The two permission modes are tested separately, so an artifact may offer one without the
    // other. The check takes the permission value, such as "bypassPermissions", not the mode id
    // "always-approve".
    if (GrokPermissionModeArtifactCompatible(digest, "auto")) {
      modes.push_back(mode("auto", "Auto",
                           "Request Grok's native automatic permission classifier. Provider "
                           "feature gates and approval policy still apply; effective state is not "
                           "reported. Changing permission policy starts a confirmed new context."));
    }
    if (GrokPermissionModeArtifactCompatible(digest, "bypassPermissions")) {
      // Only the label depends on the version; the id stays the same, so GrokModePermission needs
      // no version.
      const bool early = r.version == "1.0.44" || r.version == "1.0.46";
      modes.push_back(mode("always-approve", early ? "Always-Approve" : "Always Allow",
                           "Request Grok's native always-approve policy. Provider restrictions "
                           "still apply; effective state is not reported. Changing permission "
                           "policy starts a confirmed new context."));
    }
    return modes;
  }
  return {};
}

// A recorded string is returned as it stands, even an empty or unknown one; the fallback covers
// only a missing identity, a missing key or a value of another type.
std::string GrokRoutePermissionMode(const Route& route) {
  if (!route.identity) return "dontAsk";
  const canonical::Value* v = route.identity->immutable_session_config.Find("permission_mode");
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : "dontAsk";
}

// An empty result means the mode is unknown. Passing "bypassPermissions" gives an empty string,
// because it is a permission and not a mode id.
std::string GrokModePermission(std::string_view mode) {
  if (mode == "default" || mode == "plan") return "dontAsk";
  if (mode == "auto") return "auto";
  if (mode == "always-approve") return "bypassPermissions";
  return "";
}

bool GrokContextWindowRouteQualified(const Route& route) {
  if (route.provider != "grok" || route.launch.provider != "grok" || !route.identity ||
      !route.identity->Validate()) {
    return false;
  }
  const DurableRouteIdentity& id = *route.identity;
  if (id.host != "grok_build" || id.adapter_family != "grok-build-native-acp" ||
      id.adapter_version != "native-v1" || id.provider_runtime_family != "grok-build-cli" ||
      id.provider_runtime_version != kContextWindowVersion) {
    return false;
  }
  const auto releases = GrokReleases();
  auto row = std::find_if(releases.begin(), releases.end(),
                          [](const GrokRelease& r) { return r.version == kContextWindowVersion; });
  // The empty check matters because an unset digest in the row would otherwise equal an unset
  // digest in the route and let it qualify.
  if (row == releases.end() || row->expected_digest.empty() ||
      id.adapter_artifact_digest != row->expected_digest ||
      route.launch.executable_sha256 != row->expected_digest) {
    return false;
  }
  return GrokArtifactCompatible(row->version, row->commit, id.provider_runtime_artifact_digest) &&
         GrokRulesRouteQualified(route);
}

bool GrokContextSelectionAllowed(std::string_view model, std::string_view effort, int64_t tokens,
                                 const Route& route, const Capability& cap) {
  // The order is needed: the route check ensures that identity is set before it is dereferenced
  // here and below.
  if (!GrokContextWindowRouteQualified(route) ||
      cap.agent.version != route.identity->provider_runtime_version) {
    return false;
  }
  if (tokens < 1 || tokens > kMaxContextCapacity) return false;
  const DurableRouteIdentity& id = *route.identity;
  // Model and effort must equal those fixed in the route, so a selection can change only the token
  // count.
  if (!ImmutableIs(id, "model", model) || !ImmutableIs(id, "effort", effort)) return false;
  // One model entry has to satisfy all three conditions; an effort from one entry and a window
  // size from another do not combine.
  return std::any_of(cap.models.begin(), cap.models.end(), [&](const Model& m) {
    return m.id == model &&
           std::find(m.efforts.begin(), m.efforts.end(), effort) != m.efforts.end() &&
           std::find(m.context_window_options.begin(), m.context_window_options.end(), tokens) !=
               m.context_window_options.end();
  });
}

}  // namespace darovidiz::acp
