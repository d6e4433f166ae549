#include "platform/fs/atomic.h"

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
  ~TempGuard() {
    if (!path_.empty()) (void)Remove(path_);
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode,
                       std::string_view temp_pattern) {
  const std::string dir = Dir(path);
  File tmp = DZ_TRY(CreateTemp(dir, temp_pattern));
  const std::string tmp_path = tmp.Path();
  TempGuard guard(tmp_path);
  DZ_TRY(tmp.Chmod(mode));
  DZ_TRY(tmp.WriteAll(data));
  DZ_TRY(tmp.Sync());
  DZ_TRY(tmp.Close());
  DZ_TRY(Rename(tmp_path, path));
  guard.Release();
  // Make the rename itself durable. A file system that cannot sync a directory (EINVAL) has
  // nothing more to offer.
  File d = DZ_TRY(OpenReadOnly(dir));
  if (Status synced = d.Sync(); !synced && ErrnoOf(synced.error()) != EINVAL) return synced;
  return d.Close();
}

}  // namespace darovidiz::platform::fs
