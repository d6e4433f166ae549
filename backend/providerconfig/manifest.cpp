/*
 * Proves a packaged runtime's files against one another and turns its runtime manifest into daemon
 * settings. The two verifiers share one proof of the release manifest and the runtime manifest's
 * digest, then look for three strings from the proved release in the executable, either held in
 * memory or read from disk. ApplyRuntimeManifest is a separate call: it checks the format, paths
 * and routes but compares no digest, and it copies values out only after the paths have been
 * resolved against the manifest's directory. Failures come back as the fixed errors of the header,
 * which keep an unreadable file apart from one that was read and refused.
 */
#include "providerconfig/manifest.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "providerconfig/records.h"

namespace darovidiz::providerconfig {

namespace fs = platform::fs;
namespace crypto = platform::crypto;

namespace {

// Only the path's last element is lowered, so name must already be lower case: "/opt/Node" matches
// "node", but nothing with letters could match "Node".
bool NamedCaseless(std::string_view path, std::string_view name) {
  const std::string base = fs::Base(path);
  if (base.size() != name.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (platform::text::AsciiLower(base[i]) != name[i]) return false;
  }
  return true;
}

// The file's bytes, read without following a final link; at most limit bytes (more fails with
// kErrTooLarge).
errors::Result<std::string> ReadDirect(const std::string& path, size_t limit) {
  fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  return file.ReadAll(limit);
}

// A manifest path member: empty stays empty; absolute is refused; cleaned, it must stay inside.
errors::Status Resolve(const std::string& dir, std::string& member) {
  if (member.empty()) return {};
  if (member[0] == '/') return errors::Fail(kErrPathsRelative);
  // Cleaning comes before the check so that inner steps count: "a/../b" becomes "b" and passes,
  // while "a/../../b" becomes "../b" and is refused.
  const std::string clean = fs::Clean(member);
  // The directory itself (".") is refused too. Only ".." as a whole element is caught, so a file
  // named "..data" still passes.
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return errors::Fail(kErrPathEscapes);
  }
  // The member is rewritten in place and now starts with dir, so resolving it a second time would
  // fail as not relative.
  member = fs::Join(dir, clean);
  return {};
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

errors::Status RegularFile(std::string_view path) {
  if (path.empty() || path[0] != '/') return errors::Fail("not absolute");
  // Lstat describes a symbolic link itself, so a link to a regular file fails just as a directory
  // or a missing file does.
  auto info = fs::Lstat(path);
  if (!info || !info->IsRegular()) return errors::Fail("unavailable");
  return {};
}

// Works on the path text alone and opens nothing. "/opt/app/node/bin/node" loses its file name,
// then "bin", and the remaining "/opt/app/node" gives "/opt/app/manifest.json";
// "/opt/app/node/node" gives the same. The executable's own name is not checked.
errors::Result<std::string> PackagedManifestPath(std::string_view node) {
  if (node.empty() || !fs::IsAbs(node)) return errors::Fail(kErrNodeUnavailable);
  std::string dir = fs::Dir(node);
  if (NamedCaseless(dir, "bin")) dir = fs::Dir(dir);
  if (!NamedCaseless(dir, "node")) return errors::Fail(kErrOutsideLayout);
  return fs::Join(fs::Dir(dir), kRuntimeManifestName);
}

namespace {

// The release manifest beside the runtime manifest at path, proved against the runtime
// manifest's digest and the embedded one.
errors::Result<ReleaseManifest> VerifiedRelease(const std::string& path,
                                                const ReleaseIdentity& identity) {
  const std::string release_path = fs::Join(fs::Dir(path), kReleaseManifestName);
  if (!RegularFile(path) || !RegularFile(release_path)) {
    return errors::Fail(kErrAuthorityUnavailable);
  }
  errors::Result<std::string> release_text = ReadDirect(release_path, kManifestLimit);
  // A file that is there but over the limit counts as invalid; every other read failure counts as
  // unavailable.
  if (!release_text) {
    if (errors::Is(release_text.error(), fs::kErrTooLarge)) {
      return errors::Fail(kErrAuthorityInvalid);
    }
    return errors::Fail(kErrAuthorityUnavailable);
  }
  const ReleaseManifest release =
      DZ_TRY(DecodeStrict<ReleaseManifest>(*release_text, kErrAuthorityInvalid));
  // A SHA-256 digest in hex is 64 characters. The version and revision must not be empty because
  // they become search strings later, and an empty string is found in any executable.
  if (release.schema_version != 1 || release.format != kReleaseFormat ||
      release.product_version.empty() || release.target != identity.target ||
      release.source_revision.empty() || release.runtime_manifest.path != kRuntimeManifestName ||
      release.runtime_manifest.sha256.size() != 64) {
    return errors::Fail(kErrAuthorityInvalid);
  }
  // The runtime manifest is hashed whatever its size; only its digest matters here.
  errors::Result<std::string> manifest = ReadDirect(path, kExecutableStampLimit);
  if (!manifest) return errors::Fail(kErrAuthorityUnavailable);
  const std::string digest = crypto::SHA256Hex(*manifest);
  if (!crypto::ConstantTimeEqual(digest, release.runtime_manifest.sha256)) {
    return errors::Fail(kErrAuthorityInvalid);
  }
  // The embedded digest is a second, independent test: the release manifest's own digest has
  // already matched, and both must.
  if (!identity.runtime_manifest_sha256.empty() &&
      !crypto::ConstantTimeEqual(digest, identity.runtime_manifest_sha256)) {
    return errors::Fail(kErrAuthorityInvalid);
  }
  return release;
}

// The strings an executable's stamp must hold.
std::array<std::string_view, 3> StampNeedles(const ReleaseManifest& release) {
  // The views point into release, so it must outlive the array.
  return {release.product_version, release.source_revision, release.target};
}

}  // namespace

errors::Status VerifyPackagedRuntimeManifestBytes(const std::string& path,
                                                  std::string_view executable,
                                                  const ReleaseIdentity& identity) {
  const ReleaseManifest release = DZ_TRY(VerifiedRelease(path, identity));
  // Tested before the search, so an oversized executable is refused without being scanned.
  if (executable.size() > identity.executable_limit) return errors::Fail(kErrStampInvalid);
  for (std::string_view needle : StampNeedles(release)) {
    if (!Contains(executable, needle)) return errors::Fail(kErrStampInvalid);
  }
  return {};
}

errors::Status VerifyPackagedRuntimeManifest(const std::string& path,
                                             const std::string& executable_path,
                                             const ReleaseIdentity& identity) {
  if (executable_path.empty()) return errors::Fail(kErrAuthorityUnavailable);
  errors::Result<fs::File> file = fs::OpenReadOnly(executable_path);
  if (!file) return errors::Fail(kErrAuthorityUnavailable);
  // The size is taken from the open file, so it belongs to the same file that is scanned below.
  errors::Result<fs::FileInfo> info = file->Stat();
  if (!info) return errors::Fail(kErrAuthorityUnavailable);
  if (info->size < 0 || static_cast<uint64_t>(info->size) > identity.executable_limit) {
    return errors::Fail(kErrStampInvalid);
  }
  const ReleaseManifest release = DZ_TRY(VerifiedRelease(path, identity));
  const std::array<std::string_view, 3> needles = StampNeedles(release);
  // Becomes the length of the longest string sought, which sets how much of each block must be
  // carried over.
  size_t overlap = 0;
  for (std::string_view needle : needles) overlap = std::max(overlap, needle.size());
  // The executable is scanned a block at a time, never held whole (a sanitizer build's is
  // larger than a gigabyte): each block is searched after the last overlap - 1 bytes of the one
  // before, so a string that spans two blocks is still found.
  constexpr size_t kBlock = size_t{1} << 20;
  std::string window;
  // Room for one block and the carried bytes, so appending does not reallocate.
  window.reserve(kBlock + overlap);
  std::string block(kBlock, '\0');
  std::array<bool, 3> found{};
  size_t total = 0;
  while (true) {
    errors::Result<size_t> n = file->Read(block.data(), block.size());
    if (!n) return errors::Fail(kErrAuthorityUnavailable);
    if (*n == 0) break;
    total += *n;
    // Counted again while reading, because the file may have grown since its size was taken.
    if (total > identity.executable_limit) return errors::Fail(kErrStampInvalid);
    window.append(block.data(), *n);
    for (size_t i = 0; i < needles.size(); ++i) {
      // A string found once stays found, even after its bytes have left the window.
      if (!found[i]) found[i] = Contains(window, needles[i]);
    }
    // With strings of 5, 40 and 12 bytes, overlap is 40 and 39 bytes stay: enough to complete a
    // 40-byte string of which only the last byte is in the next block. After short reads the
    // window may hold less than that, and then all of it stays.
    const size_t keep = overlap > 0 ? std::min(window.size(), overlap - 1) : 0;
    window.erase(0, window.size() - keep);
  }
  for (bool f : found) {
    if (!f) return errors::Fail(kErrStampInvalid);
  }
  return {};
}

// Works on its own copy of the settings, so a failure part of the way through hands back no
// half-filled result.
errors::Result<RuntimeSettings> ApplyRuntimeManifest(RuntimeSettings settings) {
  const std::string path = settings.runtime_manifest;
  if (!RegularFile(path)) return errors::Fail(kErrManifestUnavailable);
  errors::Result<std::string> text = ReadDirect(path, kManifestLimit);
  if (!text) {
    if (errors::Is(text.error(), fs::kErrTooLarge)) return errors::Fail(kErrManifestTooLarge);
    return errors::Fail(text.error());
  }
  RuntimeManifestRecord m = DZ_TRY(DecodeStrict<RuntimeManifestRecord>(*text, kErrManifestInvalid));
  // Schemas 1 and 2 are read alike from here on.
  if ((m.schema_version != 1 && m.schema_version != 2) || m.format != kRuntimeManifestFormat ||
      m.routes.size() > 4 || m.acp_descriptors.size() > 4) {
    return errors::Fail(kErrManifestInvalid);
  }
  if (m.rsi_retired) return errors::Fail(kErrRSIRetired);
  const std::string dir = fs::Dir(path);
  // An empty member passes Resolve unchanged; whether a route may leave it empty is decided in the
  // route loop below.
  DZ_TRY(Resolve(dir, m.node_executable));
  for (ManifestRef& d : m.acp_descriptors) DZ_TRY(Resolve(dir, d.path));
  for (RuntimeRoute& r : m.routes) {
    DZ_TRY(Resolve(dir, r.manifest));
    DZ_TRY(Resolve(dir, r.artifact_root));
    DZ_TRY(Resolve(dir, r.working_directory));
    DZ_TRY(Resolve(dir, r.model_catalog));
    DZ_TRY(Resolve(dir, r.executable));
  }
  // Must run before the copies below, which write the manifest's values into these same flags.
  if (HasDirectProviderSettings(settings.providers)) return errors::Fail(kErrMixed);
  ProviderFlags& p = settings.providers;
  p.workspace_digest = m.authority.workspace_digest;
  p.os_digest = m.authority.os_principal_digest;
  p.provider_home_digest = m.authority.provider_home_digest;
  p.mcp_digest = m.authority.mcp_digest;
  p.auth_methods = m.authority.auth_methods;
  settings.runtime_root = dir;
  settings.descriptors.clear();
  for (const ManifestRef& d : m.acp_descriptors) {
    settings.descriptors.push_back({d.path, d.sha256});
  }
  // A Node path the caller already set wins over the manifest's.
  if (settings.node.empty()) settings.node = m.node_executable;
  std::set<std::string> seen;
  for (const RuntimeRoute& r : m.routes) {
    // The insert reports false for a host already seen, so a second route cannot overwrite the
    // first one's flags.
    if (!seen.insert(r.host).second) return errors::Fail(kErrRepeatsRoute);
    if (r.host == "codex" || r.host == "claude_code") {
      if (r.manifest.empty() || r.manifest_sha256.empty() || r.artifact_root.empty() ||
          r.working_directory.empty() || r.model_catalog.empty() || !r.authenticated) {
        return errors::Fail(kErrRouteProof);
      }
      PinnedProviderFlags& f = r.host == "codex" ? p.codex : p.claude;
      f = {r.manifest,          r.manifest_sha256, r.artifact_root,
           r.working_directory, r.model_catalog,   true};
    } else if (r.host == "grok_build") {
      if (r.executable.empty() || r.artifact_sha256.empty() || r.working_directory.empty() ||
          r.model.empty() || r.effort.empty() || r.model_catalog.empty() || !r.authenticated) {
        return errors::Fail(kErrRouteProof);
      }
      // Filled by position, in an order that differs from the check above: the working directory
      // comes before the digest.
      p.grok = {
          r.executable, r.working_directory, r.artifact_sha256, r.model, r.effort, r.model_catalog,
          true};
    } else {
      return errors::Fail(kErrUnsupportedRoute);
    }
  }
  return settings;
}

}  // namespace darovidiz::providerconfig
