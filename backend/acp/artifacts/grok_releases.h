// The reviewed Grok Build releases and the gates built on them: which releases may be run, and
// which of them may be started under a permission mode other than "dontAsk".
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace darovidiz::acp {

struct GrokRelease {
  std::string_view version;          // three dot-separated decimal numbers
  std::string_view commit;           // 12 lower-case hex digits: the reviewed build's revision
  std::string_view rules_transport;  // how framework rules reach a new session; empty for none
  bool hardening_known = false;      // accepts the no-memory option though its help hides it
  bool exact_initial_model = false;
  bool session_load = false;
  std::string_view expected_digest;  // the reviewed executable SHA-256, empty when not pinned
  bool discovery_unlisted = false;   // discovery handles it like an unknown release
  // A reviewed release whose live sessions may take new Computer descriptors in place.
  bool computer_refresh = false;
};

// The nine reviewed releases, oldest first.
std::span<const GrokRelease> GrokReleases();
// Tests only: a table of their own (a release pinning the test's own runtime) in place of the
// reviewed one until called again with null; it must outlive its use.
void SetGrokReleasesForTesting(const std::vector<GrokRelease>* releases);

// The one version a Grok runtime descriptor may pin, and the interim release accepted besides
// the table.
inline constexpr std::string_view kGrokBaselineVersion = "1.0.20";
inline constexpr std::string_view kGrokInterimVersion = "1.0.22";
inline constexpr std::string_view kGrokInterimCommit = "4c1d9e0a22b7";

// Whether a Grok executable of this version, build revision and digest is a reviewed build: a
// table row of that version whose pinned digest equals digest or, for a row without a pinned
// digest, whose revision equals commit; the baseline without a revision; the interim release.
// Every other release is refused.
bool GrokArtifactCompatible(std::string_view version, std::string_view commit,
                            std::string_view digest);
// The same judged against a table of its own in place of the reviewed one.
bool GrokArtifactCompatible(std::span<const GrokRelease> releases, std::string_view version,
                            std::string_view commit, std::string_view digest);
// Whether an executable of this digest may run under the permission mode: "auto" and
// "bypassPermissions" only, and only for a digest-pinned release that supports the mode.
bool GrokPermissionModeArtifactCompatible(std::string_view digest, std::string_view mode);

// The first row that discovery may match (never an unlisted one) with this version and revision,
// or with this version alone; nullptr when there is none.
const GrokRelease* GrokDiscoveryRelease(std::string_view version, std::string_view commit);
const GrokRelease* GrokDiscoveryReleaseOfVersion(std::string_view version);

}  // namespace darovidiz::acp
