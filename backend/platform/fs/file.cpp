/*
 * Wraps the POSIX file calls so that a failed call comes back as an error naming the operation and
 * the path, and an open descriptor belongs to a File that closes it. Most opens go through
 * OpenWith, and every stat result goes through InfoFromStat. Opens, reads, writes and syncs are
 * repeated when a signal interrupts them, but close is not. The error code is read from errno
 * right after the failing call, since a later call may overwrite it.
 */
#include "platform/fs/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fs/internal.h"

namespace darovidiz::platform::fs {

// The system reads a path up to its first NUL, so "a\0b" would silently act on "a". Callers test
// for this before they use c_str().
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.uid = static_cast<uint32_t>(st.st_uid);
  info.gid = static_cast<uint32_t>(st.st_gid);
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds are widened to 64 bits before the multiplication: 1 s and 500000000 ns give
  // 1500000000.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                  static_cast<int64_t>(st.st_mtim.tv_nsec);
  info.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                  static_cast<int64_t>(st.st_ctim.tv_nsec);
  return info;
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

// An inode number is unique within one device, so both must match. A freed number can be used
// again, so a match is conclusive just for files that exist at the same time.
bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Owner and group are not compared, but changing them moves the change time, which is.
bool SameContent(const FileInfo& a, const FileInfo& b) {
  return SameFile(a, b) && a.mode == b.mode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

bool Settled(const FileInfo& info, int64_t now_ns) {
  constexpr int64_t kSecond = 1'000'000'000;
  // The bound is inclusive: with now at 5000000000 a time of 4000000000 is settled and 4000000001
  // is not. A time in the future is not settled either.
  return info.mtime_ns + kSecond <= now_ns && info.ctime_ns + kSecond <= now_ns;
}

namespace {

// op merely labels the error, while follow picks the system call, so callers must pass two that
// agree.
Result<FileInfo> StatWith(std::string_view op, std::string_view path, bool follow) {
  if (HasNul(path)) return errors::Fail(SysError(op, path, EINVAL));
  const std::string p(path);
  struct stat st;
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return errors::Fail(SysError(op, path, errno));
  return InfoFromStat(st);
}

// Eight random bytes become 16 hex digits, high half first: 0xA3 gives "a3". getentropy fills the
// whole buffer or fails, so no loop is needed.
Result<std::string> RandomText() {
  unsigned char bytes[8];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    return errors::Fail(SysError("getentropy", "", errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

// O_CLOEXEC is added to whatever flags the caller gives, so programs started later do not inherit
// the descriptor. mode matters just when the flags create a file, so openers of existing files
// pass 0.
Result<File> OpenWith(std::string_view path, int flags, mode_t mode) {
  if (HasNul(path)) return errors::Fail(SysError("open", path, EINVAL));
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(SysError("open", path, errno));
  return File(fd, p);
}

Result<FileInfo> Lstat(std::string_view path) { return StatWith("lstat", path, false); }
Result<FileInfo> Stat(std::string_view path) { return StatWith("stat", path, true); }

uint32_t EffectiveUID() { return static_cast<uint32_t>(::geteuid()); }

Result<std::string> UserHomeDir() {
  // An empty HOME counts as unset and falls back to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  Result<std::string> account = AccountHomeDir();
  if (!account) return errors::Fail("$HOME is not defined");
  return account;
}

Result<std::string> AccountHomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit. That, or a value above 1048576, is replaced by 16384
  // bytes.
  if (size <= 0 || size > (1 << 20)) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw;
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A user without an entry gives rc 0 and a null found, so both are tested. The strings of pw
  // point into buf, hence the copy before buf goes away.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return errors::Fail("no home directory in the password database");
}

// Never reports an error: a failed lookup or an empty name also ends in the numeric form, such as
// "uid 1234".
std::string UserName(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0 || size > (1 << 20)) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw;
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
    return std::string(found->pw_name);
  }
  return "uid " + std::to_string(uid);
}

Status Mkdir(std::string_view path, uint32_t mode) {
  if (HasNul(path)) return errors::Fail(SysError("mkdir", path, EINVAL));
  if (::mkdir(std::string(path).c_str(), static_cast<mode_t>(mode)) != 0) {
    return errors::Fail(SysError("mkdir", path, errno));
  }
  return {};
}

// Makes the parent by recursion, then its own element. For "a/b/c" with just "a" present, the
// inner calls find "a" and make "a/b", and the outer one then makes "a/b/c".
Status MkdirAll(std::string_view path, uint32_t mode) {
  if (HasNul(path)) return errors::Fail(SysError("mkdir", path, EINVAL));
  // A failed Stat is not reported here, whatever its cause; the creation below then succeeds or
  // gives the error.
  if (auto info = Stat(path); info) {
    if (info->IsDir()) return {};
    return errors::Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes do not make another element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::string_view trimmed = path.substr(0, end);
  // This ends the recursion: "x" has no slash, and the parent of "/x" is the root, which needs no
  // creating.
  if (const size_t slash = trimmed.rfind('/'); slash != std::string_view::npos && slash > 0) {
    DZ_TRY(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (Status made = Mkdir(trimmed, mode); !made) {
    // Another process may have made it in between: a directory there now is what was asked.
    if (auto info = Stat(trimmed); info && info->IsDir()) return {};
    return made;
  }
  return {};
}

Result<FileInfo> EnsureRegularFile(std::string_view path, uint32_t mode) {
  if (HasNul(path)) return errors::Fail(SysError("open", path, EINVAL));
  const std::string p(path);
  int fd;
  do {
    // O_EXCL makes checking and creating one step: either this call made the file or it fails with
    // EEXIST, and no other process can slip in between.
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    File created(fd, p);
    // Read while the descriptor is open, as fstat needs it. A failure here is returned after the
    // file is closed.
    auto info = created.Stat();
    DZ_TRY(created.Close());
    return info;
  }
  if (errno != EEXIST) return errors::Fail(SysError("open", path, errno));
  // Lstat judges a link as a link, so one that leads to a regular file is refused too. If the file
  // has vanished since the open, the lstat error is returned.
  FileInfo info = DZ_TRY(Lstat(path));
  if (!info.IsRegular()) return errors::Fail(OpFailure("open", path, kErrNotRegular));
  return info;
}

Result<FileInfo> EnsurePrivateFile(std::string_view path) {
  FileInfo info = DZ_TRY(EnsureRegularFile(path, 0600));
  // The mask takes in the set-id and sticky bits, so 04600 is corrected as well. So is a new file
  // that an unusual umask left with fewer bits than 0600.
  if ((info.mode & 07777) != 0600) {
    File file = DZ_TRY(OpenReadOnly(path, /*follow_links=*/false));
    const FileInfo opened = DZ_TRY(file.Stat());
    // The name may lead to another file by now. Comparing device and inode ties the descriptor to
    // the file examined above before its mode is changed.
    if (!opened.IsRegular() || !SameFile(opened, info)) return errors::Fail(kErrNotRegular);
    DZ_TRY(file.Chmod(0600));
    // Keeps the file type bits and swaps the rest. The other fields, ctime_ns included, still date
    // from before the chmod.
    info.mode = (info.mode & ~07777u) | 0600;
  }
  return info;
}

Status Rename(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return errors::Fail(SysError2("rename", from, to, EINVAL));
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return errors::Fail(SysError2("rename", from, to, errno));
  }
  return {};
}

Status RemoveDir(std::string_view path) {
  if (HasNul(path)) return errors::Fail(SysError("rmdir", path, EINVAL));
  if (::rmdir(std::string(path).c_str()) != 0) return errors::Fail(SysError("rmdir", path, errno));
  return {};
}

Result<std::string> MkdirTemp(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  if (HasNul(pattern)) return errors::Fail(SysError("mkdtemp", pattern, EINVAL));
  // mkdtemp overwrites the six X characters in place, so pattern holds the finished path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errors::Fail(SysError("mkdtemp", pattern, errno));
  }
  return pattern;
}

Status Remove(std::string_view path) {
  if (HasNul(path)) return errors::Fail(SysError("remove", path, EINVAL));
  const std::string p(path);
  if (::unlink(p.c_str()) == 0) return {};
  // Saved because rmdir sets errno anew. For a non-empty directory the ENOTEMPTY of rmdir is
  // reported; when rmdir answers ENOTDIR, this earlier error is.
  const int unlink_errno = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // Report the directory's answer only when path is a directory.
  const int code = errno == ENOTDIR ? unlink_errno : errno;
  return errors::Fail(SysError("remove", path, code));
}

Result<std::string> RealPath(std::string_view path) {
  if (HasNul(path)) return errors::Fail(SysError("realpath", path, EINVAL));
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (resolved == nullptr) return errors::Fail(SysError("realpath", path, errno));
  return std::string(resolved.get());
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Without this the destructor of other would close the descriptor that now belongs to this
  // object.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // A move onto itself would otherwise close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// A close error is lost here, so callers that need to know about it call Close themselves.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take fewer bytes than offered: if it takes 4 of 10, the view shrinks to the other 6
// and the loop goes on. Empty data makes no system call.
Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> File::ReadAll(size_t max_bytes) {
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("read", path_, errno));
    }
    if (n == 0) return out;
    // out never grows past max_bytes, so the subtraction cannot wrap. With a limit of 10000 and
    // 8192 bytes held, up to 1808 more are accepted; a file of exactly the limit passes, as the
    // next read gives 0.
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      return errors::Fail(OpFailure("read", path_, kErrTooLarge));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<size_t> File::Read(char* buf, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Fail(SysError("read", path_, errno));
  }
}

Result<std::string> File::ReadAllRegular(size_t max_bytes, size_t size) {
  // The extra byte shows whether the file has grown, or exceeds the limit: a size of 100 under a
  // limit of 1000 gives a buffer of 101.
  std::string out(std::min(size, max_bytes) + 1, '\0');
  size_t got = 0;
  while (true) {
    // Doubles a full buffer up to one byte past the limit. That last byte cannot be filled without
    // the check below failing, so read is never asked for zero bytes.
    if (got == out.size()) out.resize(std::min(out.size() * 2, max_bytes + 1));
    const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("read", path_, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - got) {
      return errors::Fail(OpFailure("read", path_, kErrTooLarge));
    }
    got += static_cast<size_t>(n);
    // The expected size has arrived and the read left room unused, so the file ended there and a
    // second read is saved.
    if (got == size && got < out.size()) break;
  }
  out.resize(got);
  return out;
}

// Describes the open file itself, even when its path has since been renamed or replaced.
Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errors::Fail(SysError("fstat", path_, errno));
  return InfoFromStat(st);
}

Status File::Chmod(uint32_t mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    return errors::Fail(SysError("chmod", path_, errno));
  }
  return {};
}

Status File::Sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(SysError("sync", path_, errno));
  return {};
}

Status File::Close() {
  if (fd_ < 0) return errors::Fail(SysError("close", path_, EBADF));
  const int fd = fd_;
  // Cleared first, so neither a second Close nor the destructor touches a number the system may
  // already have given to another file.
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return errors::Fail(SysError("close", path_, errno));
  return {};
}

Result<File> OpenReadOnly(std::string_view path, bool follow_links) {
  return OpenWith(path, O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW), 0);
}

Result<File> OpenDirectory(std::string_view path) {
  return OpenWith(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

Result<File> CreateExclusive(std::string_view path, uint32_t mode) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
}

Result<File> CreateTemp(std::string_view dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return errors::Fail("pattern contains path separator");
  }
  std::string_view prefix = pattern;
  std::string_view suffix;
  // ".t-*.tmp" splits into ".t-" and ".tmp", with the random digits going between them. Without a
  // star the whole pattern is the prefix and the suffix stays empty.
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  // An empty dir means the current directory, which also keeps back() on the next line from
  // reading an empty string.
  std::string base(dir.empty() ? std::string_view(".") : dir);
  if (base.back() != '/') base.push_back('/');
  constexpr int kAttempts = 100;
  for (int attempt = 0;; ++attempt) {
    const std::string random = DZ_TRY(RandomText());
    std::string name = base;
    name += prefix;
    name += random;
    name += suffix;
    Result<File> f = CreateExclusive(name, 0600);
    // A name that is already taken is the one failure worth another try with new random text.
    // Other errors return at once, and the hundredth attempt returns whatever it got.
    if (f || !IsExist(f.error()) || attempt + 1 == kAttempts) return f;
  }
}

}  // namespace darovidiz::platform::fs
