#include "companion/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
void Enter(Dir& dir, int fd, const std::string& key, DirCache* cache) {
  dir = cache != nullptr ? Dir::Borrow(cache->Keep(key, fd)) : Dir::Own(fd);
}

// The elements of an absolute path, cleaned.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  const std::string clean = fs::Clean(path);
  size_t i = 1;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The directory that holds the path's last element, opened by walking every directory from the
// root by descriptor without following a link. Nothing when a directory on the way is missing
// and create is false; with create, missing directories are made with mode 0700.
Result<std::optional<Dir>> OpenParent(std::string_view path, const std::vector<std::string>& elems,
                                      bool create, DirCache* cache) {
  // The deepest directory on the way that this operation opened already, else the root.
  std::vector<std::string> prefixes(elems.size());
  std::string prefix;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    prefix += "/" + elems[i];
    prefixes[i] = prefix;
  }
  size_t from = 0;
  Dir dir;
  if (cache != nullptr) {
    for (size_t i = elems.size() - 1; i > 0; --i) {
      int fd = cache->Find(prefixes[i - 1]);
      if (fd >= 0) {
        dir = Dir::Borrow(fd);
        from = i;
        break;
      }
    }
    if (dir.get() < 0) dir = Dir::Borrow(cache->Find(""));
  }
  if (dir.get() < 0) {
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return errors::Fail(fs::SysError("open", "/", errno));
    Enter(dir, root, "", cache);
  }
  for (size_t i = from; i + 1 < elems.size(); ++i) {
    const std::string& e = elems[i];
    for (int attempt = 0;; ++attempt) {
      int next = ::openat(dir.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        Enter(dir, next, prefixes[i], cache);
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
Result<std::optional<struct stat>> Look(int dir, const std::string& name, std::string_view path) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return errors::Fail(fs::SysError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return errors::Fail(kErrUnsafe);
  return std::optional<struct stat>(st);
}

Result<std::vector<std::string>> Checked(std::string_view path) {
  if (!fs::IsAbs(path)) return errors::Fail(kErrRelative);
  std::vector<std::string> elems = Elements(path);
  if (elems.empty()) return errors::Fail(kErrUnsafe);
  return elems;
}

}  // namespace

DirCache::~DirCache() {
  for (auto& [path, fd] : fds_) ::close(fd);
}

int DirCache::Find(const std::string& path) const {
  for (const auto& [p, fd] : fds_) {
    if (p == path) return fd;
  }
  return -1;
}

int DirCache::Keep(const std::string& path, int fd) {
  fds_.emplace_back(path, fd);
  return fd;
}

Result<Occupant> SafeConfigTarget(std::string_view path, DirCache* cache) {
  const std::vector<std::string> elems = DZ_TRY(Checked(path));
  std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, false, cache));
  if (!dir) return Occupant::kMissing;
  std::optional<struct stat> st = DZ_TRY(Look(dir->get(), elems.back(), path));
  return st ? Occupant::kRegular : Occupant::kMissing;
}

namespace {

// The file's bytes, read through the open directory dir after the first look found it.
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
bool Unchanged(int dir, const std::string& name, std::string_view path, const FileStamp& stamp) {
  Result<std::optional<struct stat>> st = Look(dir, name, path);
  if (!st) return false;
  return (*st ? StampOf(**st) : FileStamp{}) == stamp;
}

Result<std::string> ReadIn(int dirfd, const std::string& name, const struct stat* first,
                           std::string_view path, FileStamp* stamp) {
  Fd file(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return errors::Fail(kErrUnsafe);
    return errors::Fail(fs::SysError("open", path, errno));
  }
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

}  // namespace

Result<ConfigProbe> ProbeConfig(std::string_view path, DirCache* cache) {
  const std::vector<std::string> elems = DZ_TRY(Checked(path));
  std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, false, cache));
  if (!dir) return ConfigProbe{Occupant::kMissing, std::string(), FileStamp{}};
  std::optional<struct stat> first = DZ_TRY(Look(dir->get(), elems.back(), path));
  if (!first) return ConfigProbe{Occupant::kMissing, std::string(), FileStamp{}};
  ConfigProbe probe{Occupant::kRegular, std::string(), FileStamp{}};
  probe.bytes = ReadIn(dir->get(), elems.back(), &*first, path, &probe.stamp);
  return probe;
}

Result<std::string> ReadConfig(std::string_view path, DirCache* cache) {
  ConfigProbe probe = DZ_TRY(ProbeConfig(path, cache));
  return std::move(probe.bytes);
}

const errors::Error kErrConfigChanged("config changed since it was read");

Status WriteConfig(std::string_view path, std::string_view bytes, DirCache* cache,
                   const WriteExpectation* expect) {
  const std::vector<std::string> elems = DZ_TRY(Checked(path));
  // The walk checks every directory before it creates one below it.
  std::optional<Dir> dir = DZ_TRY(OpenParent(path, elems, true, cache));
  if (!dir) return errors::Fail(fs::SysError("open", path, ENOENT));
  if (expect == nullptr) {
    DZ_TRY(Look(dir->get(), elems.back(), path));
  } else if (!Unchanged(dir->get(), elems.back(), path, expect->stamp)) {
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
    if (!Unchanged(dir->get(), elems.back(), path, expect->stamp))
      return errors::Fail(kErrConfigChanged);
  }
  if (::renameat(dir->get(), temp.c_str(), dir->get(), elems.back().c_str()) != 0)
    return errors::Fail(fs::SysError2("rename", temp, path, errno));
  renamed = true;
  (void)::fsync(dir->get());
  return {};
}

}  // namespace darovidiz::companion
