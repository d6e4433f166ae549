#include "acp/artifacts/module_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

struct FileDigest {
  std::string sha256;
  uint64_t size = 0;
};

// The digest and size of the regular file the walk saw at path: opened without following a
// link, proved to be that same file, and read once; the size is the count of bytes hashed.
errors::Result<FileDigest> HashWalkedFile(const std::string& path, const fs::FileInfo& walked) {
  const errors::Error kChanged("acp: module tree changed while it was read");
  fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  const fs::FileInfo opened = DZ_TRY(file.Stat());
  if (!opened.IsRegular() || !fs::SameFile(opened, walked)) return errors::Fail(kChanged);
  platform::crypto::SHA256Stream sum;
  FileDigest out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(fs::SysError("read", path, errno));
    if (n == 0) break;
    sum.Update(std::string_view(buf, static_cast<size_t>(n)));
    out.size += static_cast<uint64_t>(n);
  }
  const auto d = sum.Finish();
  out.sha256 = platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return out;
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
  return ModuleTreeDigest(root, {});
}

errors::Result<std::string> ModuleTreeDigest(const std::string& root,
                                             std::span<const TreeFileDigest> files) {
  for (const TreeFileDigest& f : files) f.sha256->clear();
  std::vector<std::string> lines;
  DZ_TRY(WalkTree(root, [&](const std::string& rel, const fs::FileInfo& info) -> errors::Status {
    if (info.IsDir()) return {};
    if (info.IsSymlink()) {
      lines.push_back(DZ_TRY(LinkLine(root, rel)));
      return {};
    }
    if (!info.IsRegular()) return errors::Fail("acp: module tree contains a non-regular file");
    const FileDigest file = DZ_TRY(HashWalkedFile(fs::Join(root, rel), info));
    for (const TreeFileDigest& f : files) {
      if (f.rel == rel) *f.sha256 = file.sha256;
    }
    lines.push_back(Line(rel, file.sha256, std::to_string(file.size)));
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
  // The launch components lie inside the tree: the walk, which never follows a link from the
  // direct root, reads and hashes them once with the rest.
  std::string node, entry;
  const TreeFileDigest components[] = {{"node/node.exe", &node}, {"lib/cli-entry.js", &entry}};
  errors::Result<std::string> tree = ModuleTreeDigest(root, components);
  if (!tree || *tree != tree_sha256) {
    return errors::Fail("acp: Qwen extracted tree differs from reviewed release");
  }
  for (const auto& [got, want] : {std::pair{&node, &node_sha256}, {&entry, &entry_sha256}}) {
    if (got->empty()) return errors::Fail("acp: Qwen launch component is unavailable or indirect");
    if (*got != *want) {
      return errors::Fail("acp: Qwen launch component digest differs from reviewed release");
    }
  }
  return {};
}

}  // namespace darovidiz::acp
