/*
 * Decides whether a path is a usable installed executable for a platform, first from its file name
 * and then from the folders around it. The name check comes first, so a name for another platform
 * is refused before the disk is touched. The disk check then goes from the file to the launcher
 * link beside its folder and back again, and both directions must agree.
 */
#include "acp/artifacts/grok_installer.h"

#include "acp/artifacts/file_tree.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

std::string_view InstallerOS(std::string_view os) {
  if (os == "darwin") return "macos";
  if (os == "linux") return "linux";
  return "";
}

std::string_view InstallerArch(std::string_view arch) {
  if (arch == "arm64") return "aarch64";
  if (arch == "amd64") return "x86_64";
  return "";
}

}  // namespace

GrokInstallerName GrokInstallerNameForPlatform(std::string_view name, std::string_view os,
                                               std::string_view arch) {
  std::string version, name_os, name_arch;
  if (!RE2::FullMatch(name, Patterns().grok_installer, &version, &name_os, &name_arch)) {
    return {};
  }
  const std::string_view want_os = InstallerOS(os), want_arch = InstallerArch(arch);
  // An unsupported platform maps to an empty string, and the two empty tests keep for_platform
  // false then, whatever the name captured. The version is returned either way.
  return {version,
          !want_os.empty() && !want_arch.empty() && name_os == want_os && name_arch == want_arch};
}

bool ValidGrokInstallerArtifactForPlatform(std::string_view path, std::string_view os,
                                           std::string_view arch) {
  const std::string name = fs::Base(path);
  // The empty test must stay ahead of front(), which is undefined on an empty view.
  if (!GrokInstallerNameForPlatform(name, os, arch).for_platform || path.empty() ||
      path.front() != '/') {
    return false;
  }
  const std::string downloads = fs::Dir(path);
  if (fs::Base(downloads) != "downloads") return false;
  const std::string bin = fs::Join(fs::Dir(downloads), "bin");
  const std::string launcher = fs::Join(bin, "grok");
  if (!RegularDirect(bin, true)) return false;
  errors::Result<fs::FileInfo> link = fs::Lstat(launcher);
  if (!link || !link->IsSymlink()) return false;
  errors::Result<std::string> target = ReadLink(launcher);
  if (!target || target->empty() || target->front() == '/') return false;
  // The link text itself is compared, so another route to the same file is refused. For
  // /p/downloads/grok-linux-x86_64 the link must read ../downloads/grok-linux-x86_64.
  if (*target != fs::Join("..", "downloads", name)) return false;
  if (!SameFilesystemPath(fs::Join(bin, *target), path) || !RegularDirect(path, false)) {
    return false;
  }
  // RealPath follows every link on the way, so a path that runs through a linked parent folder
  // differs from the result and fails here.
  errors::Result<std::string> resolved = fs::RealPath(launcher);
  return resolved && *resolved == path;
}

bool ValidGrokInstallerArtifact(std::string_view path) {
  return ValidGrokInstallerArtifactForPlatform(path, "darwin", "amd64");
}

}  // namespace darovidiz::acp
