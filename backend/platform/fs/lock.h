// An exclusive lock on a private file, held for as long as its FileLock lives: the way one
// process claims a folder's state against another. The kernel lets it go when the process ends,
// however it ends (a kill included), so a process started after a crash takes it again.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fs/file.h"

namespace darovidiz::platform::fs {

// What LockPrivateFile returns when another process holds the lock.
inline const Error kErrLocked = Error("file is locked by another process");

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(File file) : file_(std::move(file)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  bool Held() const { return file_.IsOpen(); }

 private:
  File file_;  // the lock goes with its descriptor
};

// Creates path as a private file (EnsurePrivateFile: mode 0600, never through a link) when it is
// missing, opens it without following a link, checks that the descriptor's file is the one
// checked, and takes an exclusive lock on it without waiting. A lock another process holds
// fails with kErrLocked. The descriptor is not inherited by child processes.
Result<FileLock> LockPrivateFile(std::string_view path);

// Opens the directory at path (read-only, following a link to it) and takes an exclusive lock
// on it without waiting, writing nothing into it: the claim goes with the folder itself, however
// it is reached. A lock another process holds fails with kErrLocked. The descriptor is not
// inherited by child processes.
Result<FileLock> LockFolder(std::string_view path);

}  // namespace darovidiz::platform::fs
