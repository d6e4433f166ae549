#include "acp/artifacts/module_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "acp/artifacts/file_tree.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/launch.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/fs/path_watch.h"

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

// Appends the digested line of one entry: its path, two fields, each ended by NUL, then newline.
void AppendLine(std::string& out, std::string_view path, std::string_view a, std::string_view b) {
  out += path;
  out += '\0';
  out += a;
  out += '\0';
  out += b;
  out += '\n';
}

std::string Line(std::string_view path, std::string_view a, std::string_view b) {
  std::string line;
  AppendLine(line, path, a, b);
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

// The walk of ModuleTreeDigest. Every directory is opened beneath its parent's descriptor, never
// through a link, and each entry is reached from the directory that listed it. Directories are
// listed in order on the caller's thread; the entries they hold are put in a batch whose statuses
// and lines are read by a few threads at once, since each status is a system call of its own. A
// batch is read before an error of the listing is returned, and its entries are looked at in the
// order the walk met them, so the error returned is the one a walk entry by entry meets first.
class TreeWalk {
 public:
  TreeWalk(const std::string& root, std::span<const TreeFileDigest> files)
      : root_(root), files_(files), buffer_(32768) {}
  ~TreeWalk() {
    for (int fd : listed_) ::close(fd);
  }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  errors::Status Run() {
    const int fd = OpenAt(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errors::Fail(fs::SysError("open", root_, errno));
    errors::Status walked = Walk(fd, 0, 0);
    errors::Status read = Flush();
    if (!read) return read;
    return walked;
  }

  // The lines of every entry, valid while the walk lives.
  std::vector<std::string_view> Lines() const {
    std::vector<std::string_view> out;
    out.reserve(lines_.size());
    for (const LineAt& l : lines_) {
      out.emplace_back(arenas_[l.arena].data() + l.offset, l.size);
    }
    return out;
  }

 private:
  // An entry other than a directory (or one whose listing did not tell): its directory's
  // descriptor and its path relative to the root, a NUL-terminated span of paths_ whose last
  // element is the entry's name.
  struct Entry {
    int dirfd = -1;
    uint32_t rel = 0, rel_size = 0, name = 0;
    bool directory = false;  // a directory when its status was read: entered afterwards
    std::optional<errors::Error> error;
  };
  struct LineAt {
    uint32_t arena = 0;
    size_t offset = 0, size = 0;
  };
  // The status readers of one batch; each writes its lines into an arena of its own.
  static constexpr size_t kReaders = 4;
  static constexpr size_t kPerReader = 128;      // at least this many entries for each reader
  static constexpr size_t kChunk = 32;           // entries a reader takes at a time
  static constexpr size_t kBatchEntries = 8192;  // entries kept before a batch is read
  static constexpr size_t kBatchDirs = 64;       // listed directories kept open before that

  std::string Shown(std::string_view rel) const {
    return rel.empty() ? root_ : fs::Join(root_, rel);
  }
  std::string_view RelOf(const Entry& e) const {
    return std::string_view(paths_).substr(e.rel, e.rel_size);
  }

  // Appends "rel/name" NUL (or "name" NUL at the root) to paths_ and returns its offset.
  uint32_t AddPath(uint32_t rel, uint32_t rel_size, std::string_view name, uint32_t* name_at) {
    const size_t at = paths_.size();
    paths_.reserve(at + rel_size + name.size() + 2);
    if (rel_size > 0) {
      paths_.append(paths_, rel, rel_size);
      paths_ += '/';
    }
    *name_at = static_cast<uint32_t>(paths_.size());
    paths_ += name;
    paths_ += '\0';
    return static_cast<uint32_t>(at);
  }

  // Lists the open directory dirfd (the tree's path at paths_[rel, rel + rel_size)), walks the
  // directories it holds as they come and puts its other entries in the batch. dirfd is closed
  // once the batch that holds its entries has been read; directories still being listed (the
  // callers') stay open until then.
  errors::Status Walk(int dirfd, uint32_t rel, uint32_t rel_size) {
    errors::Status listed = List(dirfd, rel, rel_size);
    listed_.push_back(dirfd);
    DZ_TRY(std::move(listed));
    if (entries_.size() >= kBatchEntries || listed_.size() >= kBatchDirs) DZ_TRY(Flush());
    return {};
  }

  errors::Status List(int dirfd, uint32_t rel, uint32_t rel_size) {
    // The names, each NUL-terminated, in one buffer; sorted bytewise by their offsets.
    std::string names;
    std::vector<std::pair<uint32_t, unsigned char>> at;
    for (;;) {
      const ssize_t n = ::getdents64(dirfd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return errors::Fail(fs::SysError(
            "readdirent", Shown(std::string_view(paths_).substr(rel, rel_size)), errno));
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer_.data() + off);
        off += e->d_reclen;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        at.emplace_back(static_cast<uint32_t>(names.size()), e->d_type);
        names += name;
        names += '\0';
      }
    }
    std::sort(at.begin(), at.end(), [&](const auto& a, const auto& b) {
      return std::strcmp(names.c_str() + a.first, names.c_str() + b.first) < 0;
    });
    for (const auto& [offset, type] : at) {
      const char* name = names.c_str() + offset;
      uint32_t name_at = 0;
      const uint32_t child = AddPath(rel, rel_size, name, &name_at);
      const uint32_t child_size = name_at - child + static_cast<uint32_t>(std::strlen(name));
      if (type == DT_DIR) {
        // A directory as listed, opened as one without following a link; one replaced since
        // is looked at again as an entry of the batch.
        const int fd = OpenAt(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) {
          DZ_TRY(Walk(fd, child, child_size));
          continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) {
          return errors::Fail(fs::SysError(
              "open", Shown(std::string_view(paths_).substr(child, child_size)), errno));
        }
      }
      entries_.push_back(Entry{dirfd, child, child_size, name_at, false, std::nullopt});
    }
    return {};
  }

  // Reads the batch: every entry's status and line, then, in the order the walk met them, the
  // first entry's error or the directories found in place of other entries; closes the
  // directories whose listing ended before.
  errors::Status Flush() {
    std::vector<Entry> batch = std::move(entries_);
    entries_.clear();
    std::vector<int> done;
    done.swap(listed_);
    const auto close_done = [&]() {
      for (int fd : done) ::close(fd);
    };
    ReadBatch(batch);
    for (Entry& e : batch) {
      if (e.error) {
        close_done();
        return errors::Fail(*e.error);
      }
      if (!e.directory) continue;
      const std::string rel(RelOf(e));
      const int fd = OpenAt(e.dirfd, paths_.c_str() + e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (fd < 0) {
        close_done();
        return errors::Fail(fs::SysError("open", Shown(rel), errno));
      }
      errors::Status walked = Walk(fd, e.rel, e.rel_size);
      if (!walked) {
        errors::Status read = Flush();
        close_done();
        return read ? walked : read;
      }
    }
    close_done();
    return {};
  }

  void ReadBatch(std::vector<Entry>& batch) {
    if (batch.empty()) return;
    const size_t readers = std::clamp<size_t>(
        batch.size() / kPerReader, 1,
        std::min<size_t>(kReaders, std::max(1u, std::thread::hardware_concurrency())));
    const size_t first_arena = arenas_.size();
    arenas_.resize(first_arena + readers);
    std::vector<std::vector<LineAt>> lines(readers);
    std::atomic<size_t> next{0};
    auto read = [&](size_t reader) {
      std::string& arena = arenas_[first_arena + reader];
      OpenFileDigest scratch;
      for (;;) {
        const size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
        if (begin >= batch.size()) return;
        const size_t end = std::min(batch.size(), begin + kChunk);
        for (size_t i = begin; i < end; ++i) {
          const size_t offset = arena.size();
          errors::Status got = ReadEntry(batch[i], arena, scratch);
          if (!got) {
            batch[i].error = got.error();
          } else if (arena.size() > offset) {
            lines[reader].push_back(
                LineAt{static_cast<uint32_t>(first_arena + reader), offset, arena.size() - offset});
          }
        }
      }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(readers - 1);
    for (size_t r = 1; r < readers; ++r) {
      // A reader the system cannot start leaves its share to the others.
      try {
        helpers.emplace_back(read, r);
      } catch (const std::system_error&) {
        break;
      }
    }
    read(0);
    for (std::thread& t : helpers) t.join();
    for (const std::vector<LineAt>& of_reader : lines) {
      lines_.insert(lines_.end(), of_reader.begin(), of_reader.end());
    }
  }

  // The status of one entry and its line appended to arena: a link line, a file line, nothing
  // for a directory (marked to be entered); or the entry's error.
  errors::Status ReadEntry(Entry& e, std::string& arena, OpenFileDigest& scratch) const {
    const char* name = paths_.c_str() + e.name;
    const std::string_view rel = RelOf(e);
    struct stat st;
    if (::fstatat(e.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errors::Fail(fs::SysError("lstat", Shown(rel), errno));
    if (S_ISDIR(st.st_mode)) {
      e.directory = true;
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      const std::string line = DZ_TRY(LinkLine(root_, std::string(rel)));
      arena += line;
      return {};
    }
    if (!S_ISREG(st.st_mode)) return errors::Fail("acp: module tree contains a non-regular file");
    // A file whose content is known by its status needs no opening.
    if (!RememberedDigest(st, scratch)) {
      fs::FileInfo walked;
      walked.device = static_cast<uint64_t>(st.st_dev);
      walked.inode = static_cast<uint64_t>(st.st_ino);
      walked.mode = static_cast<uint32_t>(st.st_mode);
      const FileDigest file = DZ_TRY(HashWalkedFile(e.dirfd, name, Shown(rel), walked));
      scratch.sha256 = file.sha256;
      scratch.size = file.size;
    }
    for (const TreeFileDigest& f : files_) {
      if (f.rel == rel) *f.sha256 = scratch.sha256;
    }
    char size[24];
    const auto [end, ec] = std::to_chars(size, size + sizeof size, scratch.size);
    AppendLine(arena, rel, scratch.sha256, std::string_view(size, end - size));
    return {};
  }

  const std::string& root_;
  std::span<const TreeFileDigest> files_;
  std::vector<char> buffer_;
  std::string paths_;               // every entry's relative path, NUL-terminated
  std::vector<Entry> entries_;      // the batch not yet read
  std::vector<int> listed_;         // directories listed (or being listed) since the last batch
  std::deque<std::string> arenas_;  // the readers' lines; a deque keeps them in place
  std::vector<LineAt> lines_;
};

}  // namespace

errors::Result<std::string> ModuleTreeDigest(const std::string& root,
                                             std::span<const TreeFileDigest> files) {
  for (const TreeFileDigest& f : files) f.sha256->clear();
  TreeWalk walk(root, files);
  DZ_TRY(walk.Run());
  std::vector<std::string_view> lines = walk.Lines();
  std::sort(lines.begin(), lines.end());
  platform::crypto::SHA256Stream sum;
  for (std::string_view line : lines) sum.Update(line);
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
    return errors::Fail(errors::WrapText("acp: Qwen bundle root is unavailable or indirect",
                                         kErrQwenBundleUnavailable));
  }
  errors::Result<std::string> archive_digest = HashFile(archive);
  if (!archive_digest) {
    return errors::Fail(errors::WrapText("acp: Qwen archive is unavailable or unreadable",
                                         kErrQwenBundleUnavailable));
  }
  if (*archive_digest != archive_sha256) {
    return errors::Fail(errors::WrapText("acp: Qwen archive digest differs from reviewed release",
                                         kErrQwenBundleChanged));
  }
  // The launch components lie inside the tree: the walk, which never follows a link from the
  // direct root, reads and hashes them once with the rest.
  std::string node, entry;
  const TreeFileDigest components[] = {{"node/node.exe", &node}, {"lib/cli-entry.js", &entry}};
  errors::Result<std::string> tree = ModuleTreeDigest(root, components);
  // A tree without a launch component is one the build laid out only in part (or one that
  // lost a file since), not a different release.
  if (tree && *tree != tree_sha256 && (node.empty() || entry.empty())) {
    return errors::Fail(errors::WrapText("acp: Qwen launch component is unavailable or indirect",
                                         kErrQwenBundleUnavailable));
  }
  if (!tree || *tree != tree_sha256) {
    return errors::Fail(errors::WrapText("acp: Qwen extracted tree differs from reviewed release",
                                         kErrQwenBundleChanged));
  }
  for (const auto& [got, want] : {std::pair{&node, &node_sha256}, {&entry, &entry_sha256}}) {
    if (got->empty())
      return errors::Fail(errors::WrapText("acp: Qwen launch component is unavailable or indirect",
                                           kErrQwenBundleUnavailable));
    if (*got != *want) {
      return errors::Fail(
          errors::WrapText("acp: Qwen launch component digest differs from reviewed release",
                           kErrQwenBundleChanged));
    }
  }
  return {};
}

errors::Result<std::shared_ptr<const PinnedAdapter>> QwenBundle::VerifiedAdapter(
    std::string_view working_dir, const std::vector<std::string>& env) const {
  DZ_TRY(Verify());
  return NewQwenBundleAdapter(Node(), Entry(), working_dir, node_sha256, env);
}

// A change notice over everything a proof of the bundle reads. Armed once; the first change it
// sees, or anything it cannot tell, makes it changed for good.
class TreeWatch {
 public:
  static errors::Result<std::unique_ptr<TreeWatch>> Open(const QwenBundle& bundle) {
    const errors::Error kUnwatchable("acp: module tree cannot be watched");
    std::unique_ptr<TreeWatch> w(new TreeWatch());
    // The path to the root (each directory on the way, and the root itself) and the archive.
    errors::Result<std::unique_ptr<fs::PathWatch>> root = fs::PathWatch::Open(bundle.root);
    errors::Result<std::unique_ptr<fs::PathWatch>> archive = fs::PathWatch::Open(bundle.archive);
    if (!root || !archive) return errors::Fail(kUnwatchable);
    w->root_ = std::move(*root);
    w->archive_ = std::move(*archive);
    // The mount table is watched by both: a mount over any folder of the tree changes it.
    w->notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->notify_fd_ < 0) return errors::Fail(kUnwatchable);
    const int fd = OpenAt(AT_FDCWD, bundle.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errors::Fail(kUnwatchable);
    size_t entries = 0;
    const bool armed = w->ArmDirectory(fd, entries);
    ::close(fd);
    if (!armed) return errors::Fail(kUnwatchable);
    return w;
  }

  ~TreeWatch() {
    if (notify_fd_ >= 0) ::close(notify_fd_);
  }
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Whether anything may have changed since the watch was armed: any event of the tree's
  // watches (a queue overflow among them), a change of the mounts, or of the paths to the root
  // and the archive. Once true, true for good.
  bool Changed() {
    if (changed_) return true;
    // Any event is a change: the tree's watches are armed only for what changes it, and a queue
    // that overflowed reports that as an event of its own. The path watches are asked even
    // then, so that each is asked at least once.
    struct pollfd queue {
      notify_fd_, POLLIN, 0
    };
    int n;
    do {
      n = ::poll(&queue, 1, 0);
    } while (n < 0 && errno == EINTR);
    const bool root = root_->Changed();
    const bool archive = archive_->Changed();
    changed_ = n != 0 || root || archive;
    return changed_;
  }

 private:
  // What each directory of the tree is watched for: anything that adds, removes, renames,
  // writes or changes the status of it or of an entry in it.
  static constexpr uint32_t kDirectoryEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                               IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR;
  // Each other entry itself, however it is reached (another hard link included).
  static constexpr uint32_t kEntryEvents =
      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
  // More entries than this are not followed.
  static constexpr size_t kMaxEntries = 262144;

  TreeWatch() = default;

  // Watches the open directory dirfd (the directory itself, through its descriptor, so the watch
  // is on what was opened), then lists it and watches each entry: directories opened beneath it
  // without following a link and watched the same way, every other entry without following it.
  // The watch is armed before the listing, so an entry added after it is reported.
  bool ArmDirectory(int dirfd, size_t& entries) {
    const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
    if (::inotify_add_watch(notify_fd_, self.c_str(), kDirectoryEvents) < 0) return false;
    const int list_fd = ::dup(dirfd);
    if (list_fd < 0) return false;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
      ::close(list_fd);
      return false;
    }
    bool ok = true;
    while (ok) {
      errno = 0;
      const struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        ok = errno == 0;
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (++entries > kMaxEntries) {
        ok = false;
        break;
      }
      struct stat st;
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        const int child = OpenAt(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (child < 0) {
          ok = false;
          break;
        }
        ok = ArmDirectory(child, entries);
        ::close(child);
        continue;
      }
      const std::string entry = self + "/" + e->d_name;
      if (::inotify_add_watch(notify_fd_, entry.c_str(), kEntryEvents) < 0) ok = false;
    }
    ::closedir(dir);
    return ok;
  }

  std::unique_ptr<fs::PathWatch> root_, archive_;  // each also watches the mount table
  int notify_fd_ = -1;
  bool changed_ = false;
};

KeptBundleProof::KeptBundleProof(QwenBundle bundle) : bundle_(std::move(bundle)) {}
KeptBundleProof::~KeptBundleProof() = default;

errors::Status KeptBundleProof::Verify() {
  std::lock_guard lock(mu_);
  if (kept_ != nullptr && !kept_->Changed()) return {};
  kept_.reset();
  // Armed before the proof reads anything, so whatever changes while it reads is seen.
  errors::Result<std::unique_ptr<TreeWatch>> watch =
      refuse_watches_ ? errors::Fail("acp: module tree cannot be watched")
                      : TreeWatch::Open(bundle_);
  ++proofs_;
  DZ_TRY(bundle_.Verify());
  if (watch && !(*watch)->Changed()) kept_ = std::move(*watch);
  return {};
}

errors::Result<std::shared_ptr<const PinnedAdapter>> KeptBundleProof::VerifiedAdapter(
    std::string_view working_dir, const std::vector<std::string>& env) {
  DZ_TRY(Verify());
  return NewQwenBundleAdapter(bundle_.Node(), bundle_.Entry(), working_dir, bundle_.node_sha256,
                              env);
}

uint64_t KeptBundleProof::ProofsForTesting() const {
  std::lock_guard lock(mu_);
  return proofs_;
}

bool KeptBundleProof::KeptForTesting() const {
  std::lock_guard lock(mu_);
  return kept_ != nullptr;
}

void KeptBundleProof::RefuseWatchesForTesting(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_watches_ = refuse;
}

}  // namespace darovidiz::acp
