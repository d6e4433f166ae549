// `darovidiz version`: the build's identity as one JSON line.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/entry.h"

namespace darovidiz::cmd {

// The product version that a build from the "source" release channel reports.
inline constexpr std::string_view kSourceProductVersion = "0.3.8.5";

// The texts fixed when the executable is built (CMake cache variables, see CMakeLists.txt).
struct BuildSettings {
  std::string release_channel;  // default "prerelease"
  std::string product_version;  // default "development"
  std::string source_identity;  // default "unknown"
  std::string os;               // the target operating system, Go's spelling: default "darwin"
  std::string arch;             // the target architecture, Go's spelling: default "amd64"
};

// This executable's build settings.
const BuildSettings& CompiledBuildSettings();

struct VersionMetadata {
  std::string product_version;
  std::string release_channel;
  std::string source;
  std::string target;
};

// The metadata of a build: target "macos", "linux" or "windows" for the operating systems
// "darwin", "linux" and "windows", then "-" and "x64" or "arm64" for "amd64" and "arm64" (any
// other fails with "unsupported version target"); the release channel "source" reports the
// product version "0.3.8.5".
Result<VersionMetadata> CompiledVersionMetadata(std::string_view release_channel,
                                                std::string_view product_version,
                                                std::string_view source, std::string_view os,
                                                std::string_view arch);

// The record as one JSON object, keys in the order product_version, release_channel, source,
// target, and a line feed.
std::string VersionLine(const VersionMetadata& metadata);

// Writes this build's version line to out. Any argument fails with "version accepts no
// arguments".
Status VersionCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace darovidiz::cmd
