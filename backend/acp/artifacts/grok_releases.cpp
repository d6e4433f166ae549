/*
 * Keeps the table of releases and answers questions about it by scanning the rows in order. The
 * lookups reach the table through GrokReleases(), so a table set by a test changes them together;
 * the overload that takes a span judges by its caller's rows instead. The compatibility gates
 * ignore discovery_unlisted, while the two discovery lookups skip rows that set it.
 */
#include "acp/artifacts/grok_releases.h"

#include <array>
#include <atomic>
#include <vector>

namespace darovidiz::acp {
namespace {

constexpr std::string_view kUnversioned = "grok-native-session-rules-v1";

// Values are positional, in the field order of GrokRelease, so a bool inserted in the middle of
// the struct would shift the later ones without a compile error. Rows with eight values leave
// computer_refresh false.
constexpr std::array<GrokRelease, 9> kReleases = {{
    {"1.0.25", "8e1f0c2a9d31", "grok-native-1.0.25-session-rules-v1", true, false, false, "",
     false},
    {"1.0.30", "b73a5e90c4d2", "grok-native-1.0.30-session-rules-v1", true, false, true, "", false},
    {"1.0.34", "2f6c81d0e9a7", "grok-native-1.0.34-session-rules-v1", true, true, true, "", false},
    {"1.0.41", "c05d7b13a8e4", "grok-native-1.0.41-session-rules-v1", true, true, true, "", false},
    {"1.0.44", "91e4a6f2b0c8", "grok-native-1.0.44-session-rules-v1", true, true, true, "", false},
    {"1.0.46", "5a08d3c7e1f9", "grok-native-1.0.46-session-rules-v1", true, true, true, "", false},
    {"1.0.52", "e2b9c4015d6a", kUnversioned, true, true, true,
     "3b7e1d5a9c0f24e86b1a7d3c5e9f0b2a4c6e8d1f3a5b7c9e0d2f4a6b8c1e3d5f", false},
    {"1.0.62", "7d3f0a8e6b12", kUnversioned, true, true, true,
     "a4c2e6f8b0d1357924685ace0bdf13579bdf02468ace13579bdf02468ace1357", false, true},
    {"1.0.70", "0c9e5b27f4a3", kUnversioned, true, true, true,
     "f0e1d2c3b4a5968778695a4b3c2d1e0f0f1e2d3c4b5a69788796a5b4c3d2e1f0", true, true},
}};

// A table a test put in place of the reviewed one; null for the reviewed one.
std::atomic<const std::vector<GrokRelease>*> test_releases{nullptr};

// The first pinned row of the version decides. A version without one gives false, and an empty
// digest never matches because rows without a pin are passed over.
bool PinnedDigestIs(std::string_view version, std::string_view digest) {
  for (const GrokRelease& r : GrokReleases()) {
    if (r.version == version && !r.expected_digest.empty()) return r.expected_digest == digest;
  }
  return false;
}

}  // namespace

std::span<const GrokRelease> GrokReleases() {
  // The pointer is loaded once, so the table tested for null is the one returned. The span refers
  // to the vector's own storage.
  if (const std::vector<GrokRelease>* t = test_releases.load()) return *t;
  return kReleases;
}

void SetGrokReleasesForTesting(const std::vector<GrokRelease>* releases) {
  test_releases.store(releases);
}

bool GrokArtifactCompatible(std::string_view version, std::string_view commit,
                            std::string_view digest) {
  return GrokArtifactCompatible(GrokReleases(), version, commit, digest);
}

bool GrokArtifactCompatible(std::span<const GrokRelease> releases, std::string_view version,
                            std::string_view commit, std::string_view digest) {
  for (const GrokRelease& r : releases) {
    if (r.version != version) continue;
    // A pinned digest settles the answer and commit is not looked at: 1.0.62 with its digest
    // passes under any commit. Version 1.0.34 has no pin, so only commit 2f6c81d0e9a7 passes,
    // whatever the digest.
    if (!r.expected_digest.empty()) return r.expected_digest == digest;
    return r.commit == commit;
  }
  // Reached only when no row has this version. 1.0.20 passes with an empty commit and is refused
  // with any other.
  if (version == kGrokBaselineVersion) return commit.empty();
  return version == kGrokInterimVersion && commit == kGrokInterimCommit;
}

bool GrokPermissionModeArtifactCompatible(std::string_view digest, std::string_view mode) {
  if (mode != "auto" && mode != "bypassPermissions") return false;
  if (PinnedDigestIs("1.0.62", digest) || PinnedDigestIs("1.0.70", digest)) return true;
  // The digest pinned for 1.0.52 gets bypassPermissions but not auto.
  return mode == "bypassPermissions" && PinnedDigestIs("1.0.52", digest);
}

const GrokRelease* GrokDiscoveryRelease(std::string_view version, std::string_view commit) {
  for (const GrokRelease& r : GrokReleases()) {
    // In the built-in table 1.0.70 is unlisted, so it gives nullptr here even though
    // GrokArtifactCompatible accepts its digest.
    if (r.discovery_unlisted || r.version != version) continue;
    if (r.commit == commit) return &r;
  }
  return nullptr;
}

const GrokRelease* GrokDiscoveryReleaseOfVersion(std::string_view version) {
  for (const GrokRelease& r : GrokReleases()) {
    if (!r.discovery_unlisted && r.version == version) return &r;
  }
  return nullptr;
}

}  // namespace darovidiz::acp
