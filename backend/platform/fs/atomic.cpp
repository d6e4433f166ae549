#include "platform/fs/atomic.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::platform::fs {

namespace {

// Removes the temporary name on every way out unless the rename consumed it.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    // Nothing to do with a failure: the name is a temporary one of ours either way.
    if (!path_.empty()) (void)Remove(path_);
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Syncs the directory so that a new name in it is durable. A file system that cannot sync a
// directory (EINVAL) has nothing more to offer.
Status SyncDirectory(const std::string& dir) {
  File d = DZ_TRY(OpenReadOnly(dir));
  if (Status synced = d.Sync(); !synced && ErrnoOf(synced.error()) != EINVAL) return synced;
  return d.Close();
}

// A new temporary file in dir holding data with the permission bits mode, synced and closed;
// its path. A failure leaves no temporary file.
Result<std::string> WriteTemporary(const std::string& dir, std::string_view data, uint32_t mode,
                                   std::string_view temp_pattern) {
  File tmp = DZ_TRY(CreateTemp(dir, temp_pattern));
  std::string tmp_path = tmp.Path();
  TempGuard guard(tmp_path);
  DZ_TRY(tmp.Chmod(mode));
  DZ_TRY(tmp.WriteAll(data));
  DZ_TRY(tmp.Sync());
  DZ_TRY(tmp.Close());
  guard.Release();
  return tmp_path;
}

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode,
                       std::string_view temp_pattern) {
  const std::string dir = Dir(path);
  const std::string tmp_path = DZ_TRY(WriteTemporary(dir, data, mode, temp_pattern));
  TempGuard guard(tmp_path);
  DZ_TRY(Rename(tmp_path, path));
  guard.Release();
  return SyncDirectory(dir);
}

Status CreateFileAtomic(std::string_view path, std::string_view data, uint32_t mode,
                        std::string_view temp_pattern) {
  const std::string dir = Dir(path);
  const std::string tmp_path = DZ_TRY(WriteTemporary(dir, data, mode, temp_pattern));
  TempGuard guard(tmp_path);
  const std::string target(path);
  if (target.find('\0') != std::string::npos) {
    return errors::Fail(SysError2("link", tmp_path, target, EINVAL));
  }
  // link never follows or replaces what is at the new name.
  if (::link(tmp_path.c_str(), target.c_str()) != 0) {
    return errors::Fail(SysError2("link", tmp_path, target, errno));
  }
  return SyncDirectory(dir);  // the guard removes the temporary name; the file stays at path
}

}  // namespace darovidiz::platform::fs
