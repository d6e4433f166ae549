#include "platform/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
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
  File file = DZ_TRY(OpenWith(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
  const FileInfo opened = DZ_TRY(file.Stat());
  if (!opened.IsRegular() || !SameFile(opened, checked))
    return errors::Fail(OpFailure("open", path, kErrNotRegular));
  return LockOpened(std::move(file), path);
}

Result<FileLock> LockFolder(std::string_view path) {
  File file = DZ_TRY(OpenWith(path, O_RDONLY | O_DIRECTORY));
  return LockOpened(std::move(file), path);
}

Result<std::optional<FileLock>> LockPrivateFileIfPresent(std::string_view path) {
  Result<File> file = OpenWith(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (errors::Is(file.error(), kErrNotExist)) return std::optional<FileLock>();
    return errors::Fail(file.error());
  }
  const FileInfo opened = DZ_TRY(file->Stat());
  if (!opened.IsRegular()) return errors::Fail(OpFailure("open", path, kErrNotRegular));
  return std::optional<FileLock>(DZ_TRY(LockOpened(std::move(*file), path)));
}

std::vector<LockHolder> FlockHolders(const FileInfo& info) {
  std::vector<LockHolder> out;
  std::ifstream table("/proc/locks");
  if (!table) return out;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after its number.
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(info.device), ::minor(info.device),
                static_cast<unsigned long long>(info.inode));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file) || file != wanted) continue;
    LockHolder holder;
    try {
      holder.pid = std::stoi(pid);
    } catch (...) {
      continue;
    }
    struct stat st;
    if (::stat(("/proc/" + pid).c_str(), &st) == 0) holder.uid = st.st_uid;
    out.push_back(holder);
  }
  return out;
}

}  // namespace darovidiz::platform::fs
