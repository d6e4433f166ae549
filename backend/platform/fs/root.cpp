/*
 * Carries out file operations beneath an already opened directory by walking names one descriptor
 * at a time. The Root methods hand a relative name to Descend, which refuses escaping names, opens
 * the intermediate directories and returns a Parent; one *at system call then acts on the last
 * element. LstatIn and OpenReadOnlyIn skip the walk, since OneElement admits a single entry name.
 * ReadDirNames lists an open directory, whose names can then be passed to those two.
 */
#include "platform/fs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/internal.h"
#include "platform/fs/path.h"

namespace darovidiz::platform::fs {

namespace {

// The directory that holds the last element of a name, and that element ("." for the root).
struct Parent {
  File held;  // an intermediate directory opened on the way, when there was one
  // Not owned: it is either the root's descriptor or the one in held, so the Parent and the root
  // must both outlive the system call that uses it.
  int fd = -1;
  std::string last;
};

// Text for error messages and for the path a File carries; lookups beneath the directory go by
// descriptor and element instead.
std::string Display(const std::string& root, std::string_view name) { return Join(root, name); }

// Starts again when a signal interrupts the open, and adds O_CLOEXEC so the descriptor does not
// pass to an executed program.
int OpenAt(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<Parent> Descend(const File& root, std::string_view op, std::string_view name) {
  const std::string shown = Display(root.Path(), name);
  // Checked first because c_str() would end at the NUL and name a different entry.
  if (HasNul(name)) return errors::Fail(SysError(op, shown, EINVAL));
  if (name.empty()) return errors::Fail(SysError(op, shown, ENOENT));
  if (name.front() == '/') return errors::Fail(OpFailure(op, shown, kErrPathEscapes));
  std::vector<std::string> elems;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view e = name.substr(start, end - start);
    // Refused even where the result would stay inside, as in "a/../b", because the name is never
    // simplified before the walk.
    if (e == "..") return errors::Fail(OpFailure(op, shown, kErrPathEscapes));
    // Empty and "." elements drop out, so "a//./b/" yields "a" and "b".
    if (!e.empty() && e != ".") elems.emplace_back(e);
    start = end + 1;
  }
  Parent p;
  p.fd = root.Fd();
  if (elems.empty()) {
    p.last = ".";
    return p;
  }
  // Stops before the last element, which is left unopened for the caller to act on.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const int fd = OpenAt(p.fd, elems[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errors::Fail(SysError(op, shown, errno));
    // The new directory was opened relative to the old descriptor, so held can now be replaced;
    // just the deepest directory is kept.
    p.held = File(fd, shown);
    p.fd = fd;
  }
  p.last = std::move(elems.back());
  return p;
}

Result<File> OpenIn(const File& root, std::string_view name, int flags, mode_t mode) {
  Parent p = DZ_TRY(Descend(root, "open", name));
  const int fd = OpenAt(p.fd, p.last, flags, mode);
  if (fd < 0) return errors::Fail(SysError("open", Display(root.Path(), name), errno));
  return File(fd, Display(root.Path(), name));
}

}  // namespace

Result<Root> Root::Open(std::string_view dir) {
  // The qualifier picks the namespace function; a bare name would find the member OpenDirectory.
  File f = DZ_TRY(fs::OpenDirectory(dir));
  return Root(std::move(f));
}

Result<FileInfo> Root::Lstat(std::string_view name) const {
  Parent p = DZ_TRY(Descend(dir_, "lstat", name));
  struct stat st;
  const int rc = p.last == "." ? ::fstat(p.fd, &st)
                               : ::fstatat(p.fd, p.last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return errors::Fail(SysError("lstat", Display(dir_.Path(), name), errno));
  return InfoFromStat(st);
}

Status Root::Mkdir(std::string_view name, uint32_t mode) const {
  Parent p = DZ_TRY(Descend(dir_, "mkdir", name));
  if (::mkdirat(p.fd, p.last.c_str(), static_cast<mode_t>(mode)) != 0) {
    return errors::Fail(SysError("mkdir", Display(dir_.Path(), name), errno));
  }
  return {};
}

Result<File> Root::OpenDirectory(std::string_view name) const {
  return OpenIn(dir_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

Result<File> Root::OpenReadOnly(std::string_view name) const {
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer.
  return OpenIn(dir_, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
}

Result<File> Root::CreateExclusive(std::string_view name, uint32_t mode) const {
  // O_EXCL with O_CREAT also fails on a symbolic link, even a dangling one, so O_NOFOLLOW is not
  // needed.
  return OpenIn(dir_, name, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
}

Status Root::Remove(std::string_view name) const {
  Parent p = DZ_TRY(Descend(dir_, "remove", name));
  // Here "." stands for the root itself, which is not an entry beneath it.
  if (p.last == ".") {
    return errors::Fail(OpFailure("remove", Display(dir_.Path(), name), kErrPathEscapes));
  }
  // With flags 0 unlinkat refuses directories; removing one would take AT_REMOVEDIR.
  if (::unlinkat(p.fd, p.last.c_str(), 0) != 0) {
    return errors::Fail(SysError("remove", Display(dir_.Path(), name), errno));
  }
  return {};
}

namespace {

// One element of a directory: no slash, NUL, "." or "..". The shown path is made only for a
// failure.
Status OneElement(const File& dir, std::string_view op, std::string_view name) {
  if (HasNul(name)) return errors::Fail(SysError(op, Display(dir.Path(), name), EINVAL));
  if (name.empty()) return errors::Fail(SysError(op, Display(dir.Path(), name), ENOENT));
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return errors::Fail(OpFailure(op, Display(dir.Path(), name), kErrPathEscapes));
  // Reports a closed handle before its descriptor reaches a system call.
  if (!dir.IsOpen()) return errors::Fail(SysError(op, Display(dir.Path(), name), EBADF));
  return {};
}

}  // namespace

Result<FileInfo> LstatIn(const File& dir, std::string_view name) {
  DZ_TRY(OneElement(dir, "lstat", name));
  struct stat st;
  // A string_view need not end in a NUL, so the name is copied for the call.
  if (::fstatat(dir.Fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Building the shown path may change errno, so it is saved first.
    const int err = errno;
    return errors::Fail(SysError("lstat", Display(dir.Path(), name), err));
  }
  return InfoFromStat(st);
}

Result<File> OpenReadOnlyIn(const File& dir, std::string_view name) {
  DZ_TRY(OneElement(dir, "open", name));
  const int fd = OpenAt(dir.Fd(), std::string(name), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    return errors::Fail(SysError("open", Display(dir.Path(), name), err));
  }
  return File(fd, Display(dir.Path(), name));
}

Result<std::vector<std::string>> ReadDirNames(const File& dir, size_t max_names) {
  if (!dir.IsOpen()) return errors::Fail(SysError("readdir", dir.Path(), EBADF));
  // A duplicate of the descriptor shares its position; fdopendir takes the duplicate over.
  const int fd = ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysError("readdir", dir.Path(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // The descriptor is still ours when fdopendir fails, and closing it could overwrite errno.
    const int err = errno;
    ::close(fd);
    return errors::Fail(SysError("readdir", dir.Path(), err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  int err = 0;
  while (names.size() < max_names) {
    // readdir returns null both at the end and on an error; errno tells them apart only if cleared
    // before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Copied because the entry's storage may be reused by the next readdir.
    names.emplace_back(name);
  }
  ::closedir(d);
  // A read error discards the names gathered so far, so a partial list is not mistaken for a full
  // one.
  if (err != 0) return errors::Fail(SysError("readdir", dir.Path(), err));
  return names;
}

}  // namespace darovidiz::platform::fs
