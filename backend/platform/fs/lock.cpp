#include "platform/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/fs/fs_error.h"
#include "platform/fs/internal.h"

namespace darovidiz::platform::fs {

namespace {

// The opened file locked for this process alone, or kErrLocked when another holds it.
Result<FileLock> LockOpened(File file, std::string_view path) {
  int rc;
  do {
    rc = ::flock(file.Fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return errors::Fail(errors::Wrap(kErrLocked, file.Path()));
    return errors::Fail(SysError("flock", path, errno));
  }
  return FileLock(std::move(file));
}

}  // namespace

Result<FileLock> LockPrivateFile(std::string_view path) {
  const FileInfo checked = DZ_TRY(EnsurePrivateFile(path));
  if (HasNul(path)) return errors::Fail(SysError("open", path, EINVAL));
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(SysError("open", path, errno));
  File file(fd, p);
  const FileInfo opened = DZ_TRY(file.Stat());
  if (!opened.IsRegular() || !SameFile(opened, checked))
    return errors::Fail(OpFailure("open", path, kErrNotRegular));
  return LockOpened(std::move(file), path);
}

Result<FileLock> LockFolder(std::string_view path) {
  if (HasNul(path)) return errors::Fail(SysError("open", path, EINVAL));
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(SysError("open", path, errno));
  File file(fd, p);
  return LockOpened(std::move(file), path);
}

}  // namespace darovidiz::platform::fs
