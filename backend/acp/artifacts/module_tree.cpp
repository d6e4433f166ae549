#include "acp/artifacts/module_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

int OpenAt(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The digest and size of the regular file name of the directory dirfd, as the walk saw it
// (walked): opened without following a link, proved to be that same file, and read once (or known
// by its content's identity); the size is the count of bytes hashed. path is the file's full path,
// for errors.
errors::Result<FileDigest> HashWalkedFile(int dirfd, const std::string& name,
                                          const std::string& path, const fs::FileInfo& walked) {
  const errors::Error kChanged("acp: module tree changed while it was read");
  const int fd = OpenAt(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errors::Fail(fs::SysError("open", path, errno));
  fs::File file(fd, path);
  const fs::FileInfo opened = DZ_TRY(file.Stat());
  if (!opened.IsRegular() || !fs::SameFile(opened, walked)) return errors::Fail(kChanged);
  const OpenFileDigest d = DZ_TRY(DigestOpenFile(file.Fd(), path));
  return FileDigest{d.sha256, d.size};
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

namespace {

// One entry of a listed directory: its name and its type as the listing gives it (DT_UNKNOWN
// when the file system does not tell).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The walk of ModuleTreeDigest: every directory is opened beneath its parent's descriptor, never
// through a link, and each entry is reached from the directory that listed it.
class TreeWalk {
 public:
  TreeWalk(const std::string& root, std::span<const TreeFileDigest> files)
      : root_(root), files_(files), buffer_(32768) {}

  errors::Status Run() {
    const int fd = OpenAt(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errors::Fail(fs::SysError("open", root_, errno));
    fs::File dir(fd, root_);
    return Walk(dir.Fd(), "");
  }

  std::vector<std::string>& Lines() { return lines_; }

 private:
  // The entries of the open directory dirfd other than "." and "..", by name bytewise.
  errors::Result<std::vector<Listed>> List(int dirfd, const std::string& rel) {
    std::vector<Listed> out;
    for (;;) {
      const ssize_t n = ::getdents64(dirfd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(fs::SysError("readdirent", Shown(rel), errno));
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer_.data() + at);
        at += e->d_reclen;
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
      }
    }
    std::sort(out.begin(), out.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
  }

  std::string Shown(const std::string& rel) const {
    return rel.empty() ? root_ : fs::Join(root_, rel);
  }

  // Walks the directory child of dirfd (the tree's path rel); fails as opening it failed.
  errors::Status Enter(int dirfd, const std::string& name, const std::string& rel) {
    const int fd = OpenAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errors::Fail(fs::SysError("open", Shown(rel), errno));
    fs::File dir(fd, "");
    return Walk(dir.Fd(), rel);
  }

  errors::Status Walk(int dirfd, const std::string& rel) {
    const std::vector<Listed> entries = DZ_TRY(List(dirfd, rel));
    for (const Listed& e : entries) {
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == DT_DIR) {
        // A directory as listed, opened as one without following a link; one replaced since
        // is looked at again below.
        const int fd = OpenAt(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) {
          fs::File dir(fd, "");
          DZ_TRY(Walk(dir.Fd(), child));
          continue;
        }
        if (errno != ENOTDIR && errno != ELOOP)
          return errors::Fail(fs::SysError("open", Shown(child), errno));
      }
      struct stat st;
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errors::Fail(fs::SysError("lstat", Shown(child), errno));
      if (S_ISDIR(st.st_mode)) {
        DZ_TRY(Enter(dirfd, e.name, child));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        lines_.push_back(DZ_TRY(LinkLine(root_, child)));
        continue;
      }
      if (!S_ISREG(st.st_mode)) return errors::Fail("acp: module tree contains a non-regular file");
      // A file whose content is known by its status needs no opening.
      if (std::optional<OpenFileDigest> known = RememberedDigest(st)) {
        for (const TreeFileDigest& f : files_) {
          if (f.rel == child) *f.sha256 = known->sha256;
        }
        lines_.push_back(Line(child, known->sha256, std::to_string(known->size)));
        continue;
      }
      fs::FileInfo walked;
      walked.device = static_cast<uint64_t>(st.st_dev);
      walked.inode = static_cast<uint64_t>(st.st_ino);
      walked.mode = static_cast<uint32_t>(st.st_mode);
      const FileDigest file = DZ_TRY(HashWalkedFile(dirfd, e.name, Shown(child), walked));
      for (const TreeFileDigest& f : files_) {
        if (f.rel == child) *f.sha256 = file.sha256;
      }
      lines_.push_back(Line(child, file.sha256, std::to_string(file.size)));
    }
    return {};
  }

  const std::string& root_;
  std::span<const TreeFileDigest> files_;
  std::vector<char> buffer_;
  std::vector<std::string> lines_;
};

}  // namespace

errors::Result<std::string> ModuleTreeDigest(const std::string& root,
                                             std::span<const TreeFileDigest> files) {
  for (const TreeFileDigest& f : files) f.sha256->clear();
  TreeWalk walk(root, files);
  DZ_TRY(walk.Run());
  std::vector<std::string>& lines = walk.Lines();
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

errors::Result<std::shared_ptr<const PinnedAdapter>> QwenBundle::VerifiedAdapter(
    std::string_view working_dir, const std::vector<std::string>& env) const {
  DZ_TRY(Verify());
  return NewQwenBundleAdapter(Node(), Entry(), working_dir, node_sha256, env);
}

}  // namespace darovidiz::acp
