// Grok installer artifacts: a release kept as a plain executable in prefix/downloads, with the
// launcher link prefix/bin/grok pointing at it as "../downloads/<name>".
#pragma once

#include <string>
#include <string_view>

namespace darovidiz::acp {

struct GrokInstallerName {
  std::string version;  // named in the file name; may be empty
  bool for_platform = false;
};

// Whether name is an installer artifact name ("grok-[<version>-]<os>-<arch>") for the platform
// (os "darwin" or "linux", arch "arm64" or "amd64"), with the version it names either way.
GrokInstallerName GrokInstallerNameForPlatform(std::string_view name, std::string_view os,
                                               std::string_view arch);
// Whether path is an intact installer artifact for the platform: a direct regular file in a
// "downloads" folder whose sibling bin/grok is a link to exactly "../downloads/<name>".
bool ValidGrokInstallerArtifactForPlatform(std::string_view path, std::string_view os,
                                           std::string_view arch);
// The check above for the platform the daemon runs on, darwin on amd64.
bool ValidGrokInstallerArtifact(std::string_view path);

}  // namespace darovidiz::acp
