// An exclusive lock on a private file, held for as long as its FileLock lives: the way one
// process claims a folder's state against another. The kernel lets it go when the process ends,
// however it ends (a kill included), so a process started after a crash takes it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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
  // The locked file's status (the folder's, for a folder lock).
  Result<FileInfo> Stat() const { return file_.Stat(); }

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

// Takes an exclusive lock, without waiting, on the private file at path only when it is there
// already (a regular file, never through a link): nullopt when nothing is there, kErrLocked
// when another process holds it. Creates nothing.
Result<std::optional<FileLock>> LockPrivateFileIfPresent(std::string_view path);

// A process holding a whole-file lock (flock) on a file, as the kernel lists it: its id, and
// its owner where the process can still be seen (nullopt when it has gone or is hidden).
struct LockHolder {
  int pid = 0;
  std::optional<uint32_t> uid;
};

// The processes holding a flock on the file that info describes, from the kernel's lock table
// (/proc/locks); empty where the table cannot be read. A holder listed is the process that took
// the lock: a child that inherited the descriptor is not.
std::vector<LockHolder> FlockHolders(const FileInfo& info);

}  // namespace darovidiz::platform::fs
