// The Grok route checks: a reviewed native Grok launch, the runtime version a route is pinned to,
// and the prompt usage contract and release of a route on its connection's capability.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/launch.h"
#include "acp/route/route.h"

namespace darovidiz::acp {

// Whether the launch is a native Grok launch of a reviewed release: provider "grok", profile id
// "grok:native:" and its executable SHA-256, and that digest with its framework prompt transport
// one of the reviewed pairs.
bool ReviewedGrokNativeLaunch(const LaunchSpec& spec,
                              const std::vector<std::pair<std::string, std::string>>& releases);

// Whether a Grok route pinned to a three-part runtime version runs an agent that reported that
// version; true for every other route.
bool GrokNegotiatedVersionMatches(const Route& route, const acp::Capability& cap);
// The Grok prompt usage contract of a route on a connection's capability: kGrokPromptUsageContract
// for the native Grok Build route whose agent negotiated protocol 1 and reported the route's own
// runtime version (or the release its rules transport names); empty otherwise.
std::string GrokUsageContract(const Route& route, const acp::Capability& cap,
                              std::span<const GrokRelease> releases = GrokReleases());
// The release of the Grok release table whose per-release rules transport the route launches
// with, when the route is a Grok route and the agent reported exactly that release; empty for the
// release-independent rules transport, an unknown transport or another agent version.
std::string GrokPromptUsageVersion(const Route& route, const acp::Capability& cap,
                                   std::span<const GrokRelease> releases = GrokReleases());

}  // namespace darovidiz::acp
