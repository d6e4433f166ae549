// The packaged runtime's two control files. The release manifest ("release-manifest.json")
// names the release's product version, target and source revision and pins the SHA-256 of the
// runtime manifest ("manifest.json"), which carries the Node executable, the route authority
// digests with the proved authentication methods, up to four provider routes and up to four
// runtime descriptor references, every path relative to the runtime directory. The build embeds
// the digest of the runtime manifest it packages, so an edited manifest is refused even when the
// release manifest beside it was rewritten to match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "providerconfig/flags.h"

namespace darovidiz::providerconfig {

namespace errors = platform::errors;

inline constexpr std::string_view kRuntimeManifestName = "manifest.json";
inline constexpr std::string_view kReleaseManifestName = "release-manifest.json";
inline constexpr std::string_view kReleaseFormat = "darovidiz-runtime-release-v1";
inline constexpr std::string_view kRuntimeManifestFormat = "darovidiz-runtime-manifest-v1";
inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kExecutableStampLimit = size_t{128} << 20;

inline const errors::Error kErrNodeUnavailable("node executable is unavailable");
inline const errors::Error kErrOutsideLayout("node executable is outside packaged runtime layout");
inline const errors::Error kErrAuthorityUnavailable("packaged runtime authority is unavailable");
inline const errors::Error kErrAuthorityInvalid("packaged runtime authority is invalid");
inline const errors::Error kErrStampInvalid("packaged runtime binary stamp is invalid");
inline const errors::Error kErrManifestUnavailable("runtime manifest is unavailable");
inline const errors::Error kErrManifestTooLarge("runtime manifest exceeds limit");
inline const errors::Error kErrManifestInvalid("invalid runtime manifest");
inline const errors::Error kErrRSIRetired("rsi_retired");
inline const errors::Error kErrPathsRelative("runtime manifest paths must be relative");
inline const errors::Error kErrPathEscapes("runtime manifest path escapes package");
inline const errors::Error kErrMixed("runtime manifest and direct provider flags cannot be mixed");
inline const errors::Error kErrRepeatsRoute("runtime manifest repeats route");
inline const errors::Error kErrRouteProof("runtime manifest route lacks provider proof");
inline const errors::Error kErrUnsupportedRoute("runtime manifest has unsupported route");

// What the runtime manifest fills of the daemon's configuration.
struct RuntimeSettings {
  std::string node;
  ProviderFlags providers;
  std::string runtime_manifest;  // the manifest to apply
  std::string runtime_root;      // set once applied
  std::vector<RuntimeDescriptorRef> descriptors;
};

// What a packaged release is checked against: this build's target text and the digest of the
// runtime manifest the build packaged (empty: no embedded digest, only the release manifest's).
struct ReleaseIdentity {
  std::string target;
  std::string runtime_manifest_sha256;
  // The largest executable whose stamp is read; kExecutableStampLimit for every release build
  // (sanitizer builds, which are never released, raise it for their much larger executables).
  size_t executable_limit = kExecutableStampLimit;
};

// The runtime manifest beside a Node executable in "node/" or "node/bin/" of the runtime
// directory (both names compared case-insensitively).
errors::Result<std::string> PackagedManifestPath(std::string_view node);

// Proves the runtime manifest at path against the release manifest beside it, the embedded
// digest and the executable's bytes (its stamp: product version, source revision and target).
errors::Status VerifyPackagedRuntimeManifestBytes(const std::string& path,
                                                  std::string_view executable,
                                                  const ReleaseIdentity& identity);
// The same over the executable file at executable_path, scanned in blocks (at most the
// identity's limit).
errors::Status VerifyPackagedRuntimeManifest(const std::string& path,
                                             const std::string& executable_path,
                                             const ReleaseIdentity& identity);

// Reads settings.runtime_manifest and returns the settings it fills.
errors::Result<RuntimeSettings> ApplyRuntimeManifest(RuntimeSettings settings);

// Succeeds for an absolute path naming a regular file, the final element not followed.
errors::Status RegularFile(std::string_view path);

}  // namespace darovidiz::providerconfig
