#include "acp/artifacts/module_tree.h"

#include <algorithm>
#include <vector>

#include "acp/artifacts/file_tree.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/launch.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

int64_t FileSize(const std::string& path) {
  errors::Result<fs::FileInfo> info = fs::Stat(path);
  return info ? info->size : -1;
}

std::string Line(std::string_view path, std::string_view a, std::string_view b) {
  std::string line(path);
  line += '\0';
  line += a;
  line += '\0';
  line += b;
  line += '\n';
  return line;
}

errors::Result<std::string> LinkLine(const std::string& root, const std::string& rel) {
  const errors::Error kBadLink("acp: module tree contains a link");
  errors::Result<std::string> target = ReadLink(fs::Join(root, rel));
  if (!target || target->empty() || target->size() > 4096 || target->front() == '/' ||
      target->find('\0') != std::string::npos) {
    return errors::Fail(kBadLink);
  }
  const std::string pointed = fs::Join(fs::Dir(fs::Join(root, rel)), *target);
  errors::Result<std::string> inside = fs::Rel(root, pointed);
  if (!inside || *inside == "." || *inside == ".." || inside->starts_with("../") ||
      inside->starts_with("/")) {
    return errors::Fail(kBadLink);
  }
  errors::Result<fs::FileInfo> info = fs::Lstat(pointed);
  if (!info || !info->IsRegular()) return errors::Fail(kBadLink);
  return Line(rel, "link", *inside);
}

}  // namespace

errors::Result<std::string> ModuleTreeDigest(const std::string& root) {
  std::vector<std::string> lines;
  DZ_TRY(WalkTree(root, [&](const std::string& rel, const fs::FileInfo& info) -> errors::Status {
    if (info.IsDir()) return {};
    if (info.IsSymlink()) {
      lines.push_back(DZ_TRY(LinkLine(root, rel)));
      return {};
    }
    if (!info.IsRegular()) return errors::Fail("acp: module tree contains a non-regular file");
    const std::string path = fs::Join(root, rel);
    const std::string digest = DZ_TRY(HashFile(path));
    lines.push_back(Line(rel, digest, std::to_string(FileSize(path))));
    return {};
  }));
  std::sort(lines.begin(), lines.end());
  platform::crypto::SHA256Stream sum;
  for (const std::string& line : lines) sum.Update(line);
  const auto d = sum.Finish();
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string QwenBundle::Node() const { return fs::Join(root, "node", "node.exe"); }
std::string QwenBundle::Entry() const { return fs::Join(root, "lib", "cli-entry.js"); }

errors::Status QwenBundle::Verify() const {
  if (root.empty() || root.front() != '/' || archive.empty() || archive.front() != '/') {
    return errors::Fail("acp: Qwen bundle paths must be absolute");
  }
  for (const std::string* d : {&archive_sha256, &tree_sha256, &node_sha256, &entry_sha256}) {
    if (!ValidSHA256(*d)) return errors::Fail("acp: Qwen bundle digest is invalid");
  }
  if (!RegularDirect(root, true)) {
    return errors::Fail("acp: Qwen bundle root is unavailable or indirect");
  }
  errors::Result<std::string> archive_digest = HashFile(archive);
  if (!archive_digest || *archive_digest != archive_sha256) {
    return errors::Fail("acp: Qwen archive digest differs from reviewed release");
  }
  errors::Result<std::string> tree = ModuleTreeDigest(root);
  if (!tree || *tree != tree_sha256) {
    return errors::Fail("acp: Qwen extracted tree differs from reviewed release");
  }
  for (const auto& [path, want] : {std::pair{Node(), node_sha256}, {Entry(), entry_sha256}}) {
    if (!RegularDirect(path, false)) {
      return errors::Fail("acp: Qwen launch component is unavailable or indirect");
    }
    errors::Result<std::string> got = HashFile(path);
    if (!got || *got != want) {
      return errors::Fail("acp: Qwen launch component digest differs from reviewed release");
    }
  }
  return {};
}

}  // namespace darovidiz::acp
