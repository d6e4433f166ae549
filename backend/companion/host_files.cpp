#include "companion/host_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"

namespace darovidiz::companion {

namespace fs = platform::fs;
using errors::Result;
using errors::Status;

namespace {

inline const errors::Error kErrRelative("relative config path");
inline const errors::Error kErrSymlinked("symlinked config path");
inline const errors::Error kErrUnsafe("unsafe config target");
inline const errors::Error kErrTooLarge("config too large");

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A directory descriptor on a walk: the walk's own (closed with it) or borrowed from the
// operation's DirCache.
class Dir {
 public:
  Dir() = default;
  static Dir Own(int fd) { return Dir(fd, true); }
  static Dir Borrow(int fd) { return Dir(fd, false); }
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owned_(o.owned_) {}
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
      owned_ = o.owned_;
    }
    return *this;
  }
  ~Dir() { Reset(); }
  int get() const { return fd_; }

 private:
  Dir(int fd, bool owned) : fd_(fd), owned_(owned) {}
  void Reset() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  bool owned_ = false;
};

// dir now stands for fd, a directory this walk opened: kept by the cache when there is one.
void Enter(Dir& dir, int fd, std::string_view key, DirCache* cache) {
  dir = cache != nullptr ? Dir::Borrow(cache->Keep(std::string(key), fd)) : Dir::Own(fd);
}

// A cleaned absolute path and where each of its elements ends: element i runs from just after
// the slash before it to ends[i].
struct PathElements {
  std::string clean;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  size_t Start(size_t i) const { return i == 0 ? 1 : ends[i - 1] + 1; }
  std::string Element(size_t i) const { return clean.substr(Start(i), ends[i] - Start(i)); }
  // The path of the directory the first n elements name, "" for the root.
  std::string_view Prefix(size_t n) const {
    return std::string_view(clean).substr(0, n == 0 ? 0 : ends[n - 1]);
  }
  // The last element, as a name for the system calls.
  const char* Last() const { return clean.c_str() + Start(size() - 1); }
};

PathElements Elements(std::string_view path) {
  PathElements out{fs::Clean(path), {}};
  const std::string& clean = out.clean;
  size_t i = 1;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    out.ends.push_back(j);
    i = j + 1;
  }
  return out;
}

// How a walk opens a directory: as a place to look up names only (O_PATH, which needs no read
// permission on the directory and opens nothing of it), never through a link.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How a file is opened for reading: never through a link, never as the controlling terminal,
// and without waiting should it be something other than a regular file after all.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Whether walks may ask the kernel to resolve several elements at once (openat2 with links
// refused at every element): cleared for good when the kernel or a filter refuses the call.
std::atomic<bool> kernel_resolution{true};
std::atomic<bool> components_only_for_testing{false};
std::atomic<bool> kernel_resolved{false};
std::function<void()> before_open_for_testing;

// Whether the kernel may resolve elements of this path at once. Not for a path that holds a
// NUL byte, whose elements the system calls would cut short where the walk cuts each one.
bool KernelMayResolve(const PathElements& elems) {
  return kernel_resolution.load(std::memory_order_relaxed) &&
         !components_only_for_testing.load(std::memory_order_relaxed) &&
         elems.clean.find('\0') == std::string::npos;
}

// rel below dir (absolute from the root when dir is AT_FDCWD) opened with flags by one openat2:
// the kernel refuses a link at any element and, from a directory, any way out of it. -1 when
// it answers otherwise; the caller's walk then finds out why.
int OpenResolved(int dir, const char* rel, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (dir != AT_FDCWD) how.resolve |= RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
  if (fd >= 0) {
    kernel_resolved.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
  }
  if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
    kernel_resolution.store(false, std::memory_order_relaxed);
  return -1;
}

// The deepest directory on the way to the path's last element that this operation opened
// already (borrowed) and the number of elements it stands for; none and 0 when there is none.
std::pair<Dir, size_t> Cached(const PathElements& elems, DirCache* cache) {
  if (cache == nullptr) return {Dir(), 0};
  for (size_t i = elems.size() - 1; i > 0; --i) {
    const int fd = cache->Find(elems.Prefix(i));
    if (fd >= 0) return {Dir::Borrow(fd), i};
  }
  return {Dir::Borrow(cache->Find("")), 0};
}

// The directory that holds the path's last element, opened from the root by descriptor
// without following a link at any element. Nothing when a directory on the way is missing and
// create is false; with create, missing directories are made with mode 0700.
Result<std::optional<Dir>> OpenParent(std::string_view path, const PathElements& elems, bool create,
                                      DirCache* cache) {
  // Directories to walk: every element but the last.
  const size_t parent = elems.size() - 1;
  // The deepest directory on the way that this operation opened already, else the root.
  auto [dir, from] = Cached(elems, cache);
  if (from < parent && KernelMayResolve(elems)) {
    // All the elements left at once, from that directory or (none opened yet) from the root.
    const size_t begin = dir.get() >= 0 ? elems.Start(from) : 0;
    const std::string rel = elems.clean.substr(begin, elems.ends[parent - 1] - begin);
    const int next = OpenResolved(dir.get() >= 0 ? dir.get() : AT_FDCWD, rel.c_str(), kDirFlags);
    if (next >= 0) {
      Enter(dir, next, elems.Prefix(parent), cache);
      return std::optional<Dir>(std::move(dir));
    }
  }
  // One element at a time; this walk also tells why the kernel refused.
  if (dir.get() < 0) {
    const int root = ::open("/", kDirFlags);
    if (root < 0) return errors::Fail(fs::SysError("open", "/", errno));
    Enter(dir, root, "", cache);
  }
  for (size_t i = from; i < parent; ++i) {
    const std::string e = elems.Element(i);
    for (int attempt = 0;; ++attempt) {
      int next = ::openat(dir.get(), e.c_str(), kDirFlags);
      if (next >= 0) {
        Enter(dir, next, elems.Prefix(i + 1), cache);
        break;
      }
      const int code = errno;
      if (code == ELOOP || code == ENOTDIR) {
        struct stat st;
        if (::fstatat(dir.get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return errors::Fail(kErrSymlinked);
        return errors::Fail(fs::SysError("open", path, code));
      }
      if (code == ENOENT && !create) return std::optional<Dir>();
      if (code == ENOENT && attempt == 0) {
        if (::mkdirat(dir.get(), e.c_str(), 0700) != 0 && errno != EEXIST)
          return errors::Fail(fs::SysError("mkdir", path, errno));
        continue;
      }
      return errors::Fail(fs::SysError("open", path, code));
    }
  }
  return std::optional<Dir>(std::move(dir));
}

// The status of the last element in dir without following a link; nothing when it is missing.
Result<std::optional<struct stat>> Look(int dir, const char* name, std::string_view path) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return errors::Fail(fs::SysError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return errors::Fail(kErrUnsafe);
  return std::optional<struct stat>(st);
}

Result<PathElements> Checked(std::string_view path) {
  if (!fs::IsAbs(path)) return errors::Fail(kErrRelative);
  PathElements elems = Elements(path);
  if (elems.empty()) return errors::Fail(kErrUnsafe);
  return elems;
}

}  // namespace

void SetWalkByElementsForTesting(bool elements_only) {
  components_only_for_testing.store(elements_only);
}

void SetBeforeOpenForTesting(std::function<void()> hook) {
  before_open_for_testing = std::move(hook);
}

bool KernelResolvedAWalkForTesting() { return kernel_resolved.exchange(false); }

DirCache::~DirCache() {
  for (auto& [path, fd] : fds_) ::close(fd);
}

int DirCache::Find(std::string_view path) const {
  for (const auto& [p, fd] : fds_) {
    if (p == path) return fd;
  }
  return -1;
}

int DirCache::Keep(std::string path, int fd) {
  fds_.emplace_back(std::move(path), fd);
  return fd;
}

Result<Occupant> SafeConfigTarget(std::string_view path, DirCache* cache) {
  const PathElements elems = DZ_TRY(Checked(path));
  std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, false, cache));
  if (!dir) return Occupant::kMissing;
  std::optional<struct stat> st = DZ_TRY(Look(dir->get(), elems.Last(), path));
  return st ? Occupant::kRegular : Occupant::kMissing;
}

namespace {

FileStamp StampOf(const struct stat& st) {
  return FileStamp{true,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   static_cast<long>(st.st_mtim.tv_sec),
                   st.st_mtim.tv_nsec,
                   static_cast<long>(st.st_ctim.tv_sec),
                   st.st_ctim.tv_nsec};
}

// Whether what stands at name in dir now is what stamp saw: the same regular file (not a link)
// with the same length and change times, or still nothing.
bool Unchanged(int dir, const char* name, std::string_view path, const FileStamp& stamp) {
  Result<std::optional<struct stat>> st = Look(dir, name, path);
  if (!st) return false;
  return (*st ? StampOf(**st) : FileStamp{}) == stamp;
}

// The bytes of file, opened after the first look found a regular file there.
Result<std::string> ReadOpened(const Fd& file, const struct stat* first, std::string_view path,
                               FileStamp* stamp) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return errors::Fail(fs::SysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != first->st_dev || st.st_ino != first->st_ino)
    return errors::Fail(kErrUnsafe);
  if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) return errors::Fail(kErrTooLarge);
  *stamp = StampOf(st);
  // One byte more than the file's size, so that a file that grew since is seen to.
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(fs::SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.size() && out.size() <= kMaxConfigBytes)
      out.resize(std::min(out.size() * 2, kMaxConfigBytes + 1));
  }
  if (got > kMaxConfigBytes) return errors::Fail(kErrTooLarge);
  out.resize(got);
  return out;
}

// The file's bytes, read through the open directory dir after the first look found it.
Result<std::string> ReadIn(int dirfd, const char* name, const struct stat* first,
                           std::string_view path, FileStamp* stamp) {
  Fd file(::openat(dirfd, name, kFileFlags));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return errors::Fail(kErrUnsafe);
    return errors::Fail(fs::SysError("open", path, errno));
  }
  return ReadOpened(file, first, path, stamp);
}

}  // namespace

Result<ConfigProbe> ProbeConfig(std::string_view path, DirCache* cache) {
  const PathElements elems = DZ_TRY(Checked(path));
  ConfigProbe probe{Occupant::kRegular, std::string(), FileStamp{}};
  if (KernelMayResolve(elems)) {
    // The file itself at once: a look at what stands at the path, then, for a regular file, an
    // open in which the kernel refuses a link at any element; the opened file is checked
    // against the look.
    auto [base, from] = Cached(elems, cache);
    const int at = base.get() >= 0 ? base.get() : AT_FDCWD;
    const char* rel = elems.clean.c_str() + (base.get() >= 0 ? elems.Start(from) : 0);
    struct stat first;
    if (::fstatat(at, rel, &first, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(first.st_mode)) {
      if (before_open_for_testing) before_open_for_testing();
      const Fd file(OpenResolved(at, rel, kFileFlags));
      if (file.get() >= 0) {
        probe.bytes = ReadOpened(file, &first, path, &probe.stamp);
        return probe;
      }
      // The walk tells a link on the way from a change since the look, which the open through
      // the directory then meets as it would have.
      std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, false, cache));
      if (!dir) return ConfigProbe{Occupant::kMissing, std::string(), FileStamp{}};
      probe.bytes = ReadIn(dir->get(), elems.Last(), &first, path, &probe.stamp);
      return probe;
    }
    // Nothing there, or something other than a regular file: the walk's own look tells which.
  }
  std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, false, cache));
  if (!dir) return ConfigProbe{Occupant::kMissing, std::string(), FileStamp{}};
  std::optional<struct stat> first = DZ_TRY(Look(dir->get(), elems.Last(), path));
  if (!first) return ConfigProbe{Occupant::kMissing, std::string(), FileStamp{}};
  if (before_open_for_testing) before_open_for_testing();
  probe.bytes = ReadIn(dir->get(), elems.Last(), &*first, path, &probe.stamp);
  return probe;
}

Result<std::string> ReadConfig(std::string_view path, DirCache* cache) {
  ConfigProbe probe = DZ_TRY(ProbeConfig(path, cache));
  return std::move(probe.bytes);
}

const errors::Error kErrConfigChanged("config changed since it was read");

Status WriteConfig(std::string_view path, std::string_view bytes, DirCache* cache,
                   const WriteExpectation* expect) {
  const PathElements elems = DZ_TRY(Checked(path));
  // The walk checks every directory before it creates one below it.
  std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, true, cache));
  if (!dir) return errors::Fail(fs::SysError("open", path, ENOENT));
  if (expect == nullptr) {
    DZ_TRY(Look(dir->get(), elems.Last(), path));
  } else if (!Unchanged(dir->get(), elems.Last(), path, expect->stamp)) {
    return errors::Fail(kErrConfigChanged);
  }
  const std::string suffix = DZ_TRY(platform::crypto::RandomBytes(8));
  const std::string temp = ".vantorel-" + platform::crypto::HexEncode(suffix);
  Fd file(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (file.get() < 0) return errors::Fail(fs::SysError("open", temp, errno));
  bool renamed = false;
  struct Cleanup {
    int dir;
    const std::string& name;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) (void)::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir->get(), temp, renamed};
  if (::fchmod(file.get(), 0600) != 0) return errors::Fail(fs::SysError("chmod", temp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(fs::SysError("write", temp, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return errors::Fail(fs::SysError("sync", temp, errno));
  if (::close(file.Release()) != 0) return errors::Fail(fs::SysError("close", temp, errno));
  if (expect != nullptr) {
    if (expect->before_replace) expect->before_replace();
    if (!Unchanged(dir->get(), elems.Last(), path, expect->stamp))
      return errors::Fail(kErrConfigChanged);
  }
  if (::renameat(dir->get(), temp.c_str(), dir->get(), elems.Last()) != 0)
    return errors::Fail(fs::SysError2("rename", temp, path, errno));
  renamed = true;
  // The walk's descriptor only names the directory; the sync needs one opened for reading.
  Fd synced(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced.get() >= 0) (void)::fsync(synced.get());
  return {};
}

}  // namespace darovidiz::companion
