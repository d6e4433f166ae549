/*
 * Turns the texts fixed at build time into the single JSON line that the version command prints.
 * Settings the build left undefined get fallbacks from the macros here. The settings are gathered
 * once, mapped to the reported record and then rendered, and output starts only after the mapping
 * has succeeded.
 */
#include "cmd/darovidiz/version.h"

#include <ostream>

#include "internal/jsonwriter/jsonwriter.h"

#ifndef DAROVIDIZ_RELEASE_CHANNEL
#define DAROVIDIZ_RELEASE_CHANNEL "prerelease"
#endif
#ifndef DAROVIDIZ_PRODUCT_VERSION
#define DAROVIDIZ_PRODUCT_VERSION "development"
#endif
#ifndef DAROVIDIZ_SOURCE_IDENTITY
#define DAROVIDIZ_SOURCE_IDENTITY "unknown"
#endif
// Without the build's settings: the platform this file is compiled for.
#ifndef DAROVIDIZ_TARGET_OS
#if defined(__APPLE__)
#define DAROVIDIZ_TARGET_OS "darwin"
#elif defined(_WIN32)
#define DAROVIDIZ_TARGET_OS "windows"
#else
#define DAROVIDIZ_TARGET_OS "linux"
#endif
#endif
#ifndef DAROVIDIZ_TARGET_ARCH
#if defined(__aarch64__) || defined(_M_ARM64)
#define DAROVIDIZ_TARGET_ARCH "arm64"
#else
#define DAROVIDIZ_TARGET_ARCH "amd64"
#endif
#endif

namespace darovidiz::cmd {

const BuildSettings& CompiledBuildSettings() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  static const BuildSettings settings{DAROVIDIZ_RELEASE_CHANNEL, DAROVIDIZ_PRODUCT_VERSION,
                                      DAROVIDIZ_SOURCE_IDENTITY, DAROVIDIZ_TARGET_OS,
                                      DAROVIDIZ_TARGET_ARCH};
  return settings;
}

Result<VersionMetadata> CompiledVersionMetadata(std::string_view release_channel,
                                                std::string_view product_version,
                                                std::string_view source, std::string_view os,
                                                std::string_view arch) {
  std::string_view os_part;
  // The match is exact and case-sensitive: "Darwin" or an empty text fails instead of falling back
  // to a default.
  if (os == "darwin") {
    os_part = "macos";
  } else if (os == "linux") {
    os_part = "linux";
  } else if (os == "windows") {
    os_part = "windows";
  } else {
    return errors::Fail("unsupported version target");
  }
  std::string_view arch_part;
  if (arch == "amd64") {
    arch_part = "x64";
  } else if (arch == "arm64") {
    arch_part = "arm64";
  } else {
    return errors::Fail("unsupported version target");
  }
  VersionMetadata m;
  m.product_version =
      std::string(release_channel == "source" ? kSourceProductVersion : product_version);
  m.release_channel = std::string(release_channel);
  m.source = std::string(source);
  // For example, "darwin" and "amd64" give "macos-x64".
  m.target = std::string(os_part) + "-" + std::string(arch_part);
  return m;
}

// The keys are written by hand, which fixes their order; AppendString supplies the quotes around
// each value as well as the escaping.
std::string VersionLine(const VersionMetadata& metadata) {
  std::string out = "{\"product_version\":";
  jsonwriter::AppendString(out, metadata.product_version);
  out += ",\"release_channel\":";
  jsonwriter::AppendString(out, metadata.release_channel);
  out += ",\"source\":";
  jsonwriter::AppendString(out, metadata.source);
  out += ",\"target\":";
  jsonwriter::AppendString(out, metadata.target);
  out += "}\n";
  return out;
}

Status VersionCommand(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty()) return errors::Fail("version accepts no arguments");
  const BuildSettings& b = CompiledBuildSettings();
  const VersionMetadata metadata = DZ_TRY(CompiledVersionMetadata(
      b.release_channel, b.product_version, b.source_identity, b.os, b.arch));
  out << VersionLine(metadata);
  // A buffered stream may report a failed write only when flushed, so the flush must come before
  // the state is tested.
  out.flush();
  if (!out) return errors::Fail("version: write failed");
  return {};
}

}  // namespace darovidiz::cmd
