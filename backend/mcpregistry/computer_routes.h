// Computer-use routes: which of the profile catalog's managed computer-use servers a session's
// harness may reach through the daemon's computer-use bridge, bound by a digest to the catalog
// and the route preferences; and the Codex computer route choice of the preference file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::mcpregistry {

namespace errors = platform::errors;

inline constexpr std::string_view kComputerPreferencesFileName = "computer-route-preferences.json";
inline constexpr size_t kMaxComputerPreferencesBytes = 65536;
inline constexpr std::string_view kMissingPreferencesText =
    "vantorel.computer-route-preferences.missing.v1";

struct ComputerGrant {
  std::string digest;               // empty when no route is granted
  std::vector<std::string> routes;  // sorted
};

struct ComputerRouteSelection {
  std::string desktop;  // "vantorel" or "harness_native"
  std::string browser;
};

struct ComputerRoutePreferences {
  int64_t schema_version = 0;
  uint64_t revision = 0;
  std::map<std::string, ComputerRouteSelection> routes;
  std::string source_sha256;

  // No entry for the harness, or its entry says "vantorel" for kind ("desktop" or "browser").
  bool PermitsVantorel(std::string_view harness, std::string_view kind) const;
  // The harness's entry when it is not "vantorel" for both kinds.
  std::optional<ComputerRouteSelection> RestrictiveSelection(std::string_view harness) const;
};

struct ComputerRoutePreferenceSnapshot {
  std::string provider;
  uint64_t revision = 0;
  std::string content_sha256;
};

// Hooks run between the steps of a preference read; each is skipped when empty (the product
// sets none: tests change the file there).
struct ComputerPreferenceReadSteps {
  std::function<void()> between_reads;  // after the first of the two reads of the open file
  std::function<void()> after_reads;    // after both reads, before the last identity checks
};

// The preferences beside the catalog: none without a catalog path or a file. The file is read
// twice through one open descriptor; a file replaced or changed meanwhile is unavailable.
errors::Result<std::optional<ComputerRoutePreferences>> ReadComputerRoutePreferences(
    std::string_view catalog_path, const ComputerPreferenceReadSteps& steps = {});

errors::Result<ComputerGrant> ResolveComputerGrant(std::string_view catalog_path,
                                                   std::string_view harness,
                                                   std::string_view session_id,
                                                   std::string_view project_id);
// As ResolveComputerGrant, without the preferences for Codex (its route policy carries them).
errors::Result<ComputerGrant> ResolveComputerDescriptorGrant(std::string_view catalog_path,
                                                             std::string_view harness,
                                                             std::string_view session_id,
                                                             std::string_view project_id);

errors::Result<ComputerRoutePreferenceSnapshot> ResolveComputerRoutePreferenceSnapshot(
    std::string_view catalog_path, std::string_view harness);

}  // namespace darovidiz::mcpregistry
