// Files and directories by path: status queries with and without following links, directory
// creation, exclusive and temporary files, rename, link resolution, and an owned descriptor.
// Every failure is an OpError ("<op> <path>: <system text>"); a path holding a NUL byte is
// refused as EINVAL before it reaches the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fs/fs_error.h"

namespace darovidiz::platform::fs {

using errors::Result;
using errors::Status;

// The status of one file.
struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  int64_t ctime_ns = 0;  // status change time (moved on by every write), likewise

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  // The rwx bits for owner, group and others (no set-id or sticky bits).
  uint32_t Perm() const { return mode & 0777; }
};

// Whether both statuses describe the same file (device and inode).
bool SameFile(const FileInfo& a, const FileInfo& b);
// Whether both statuses describe one file whose content has not changed as far as its status
// tells: the same device and inode, type and permissions, size, and modification and change
// times (every write moves the change time on).
bool SameContent(const FileInfo& a, const FileInfo& b);
// Whether the file's modification and change times lie a second or more before now_ns
// (nanoseconds since the Unix epoch), so that a later write shows in them even where the file
// system stamps times from a coarse clock.
bool Settled(const FileInfo& info, int64_t now_ns);
// The status a stat call filled in.
FileInfo InfoFromStat(const struct stat& st);

// The status of path itself; a symbolic link is described, not followed.
Result<FileInfo> Lstat(std::string_view path);
// The status of the file path leads to, following links.
Result<FileInfo> Stat(std::string_view path);

// The effective user id of the process.
uint32_t EffectiveUID();

// The user's home directory: $HOME, else the password database's entry for the real user.
Result<std::string> UserHomeDir();

// The home directory the password database gives the real user, whatever $HOME says.
Result<std::string> AccountHomeDir();

// The password database's name of the account uid, or "uid N" when it has none.
std::string UserName(uint32_t uid);

// Creates one directory with the given permission bits (less the umask). An existing file of
// any kind is reported as kErrExist.
Status Mkdir(std::string_view path, uint32_t mode);

// Creates path as a directory with the given permission bits (less the umask), creating its
// missing ancestors the same way; directories that exist keep their modes. A directory made by
// someone else between the check and the creation is accepted; something else than a
// directory (following links) on the way is refused with ENOTDIR.
Status MkdirAll(std::string_view path, uint32_t mode);

// Creates path as an empty regular file with the given permission bits (less the umask) when
// nothing is there, never following a link; an existing regular file is kept as it is. Gives
// the status of the file now at path. Anything else there (a symbolic link, dangling or not, a
// directory, a device, a FIFO) is refused with kErrNotRegular.
Result<FileInfo> EnsureRegularFile(std::string_view path, uint32_t mode);

// EnsureRegularFile with mode 0600 (so SQLite never creates a database with the umask's mode;
// its -wal, -shm and -journal files take the database file's mode), then narrows an existing
// regular file to 0600 through a descriptor opened without following a link. Anything but a
// regular file there, or another file found by the descriptor, fails with kErrNotRegular.
Result<FileInfo> EnsurePrivateFile(std::string_view path);

// Renames from over to, atomically replacing to when it exists.
Status Rename(std::string_view from, std::string_view to);

// Removes a file or an empty directory.
Status Remove(std::string_view path);
// Removes path only when it is an empty directory.
Status RemoveDir(std::string_view path);

// Creates a new directory of mode 0700 with a unique name that begins with prefix in the
// system's temporary directory ($TMPDIR when set, else /tmp); gives its path as made (links in
// the temporary directory's own path are not resolved).
Result<std::string> MkdirTemp(std::string_view prefix);

// The absolute path of an existing file with every symbolic link resolved and no "." or ".."
// elements.
Result<std::string> RealPath(std::string_view path);

// An owned open descriptor; closed on destruction when Close was not called.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The path the file was opened by.
  const std::string& Path() const { return path_; }

  // Writes all of data (retrying short writes and interrupts).
  Status WriteAll(std::string_view data);
  // Reads to end of file; more than max_bytes bytes is an error that wraps kErrTooLarge.
  Result<std::string> ReadAll(size_t max_bytes);
  // Reads up to size bytes into buf (retrying interrupts); 0 at end of file.
  Result<size_t> Read(char* buf, size_t size);
  // ReadAll of a regular file expected to hold size bytes: it asks for one byte more than that,
  // so a file that still has that size is read whole by one read (a short read of a regular
  // file ends at its end); a file of any other size is read to its end as ReadAll does.
  Result<std::string> ReadAllRegular(size_t max_bytes, size_t size);
  Result<FileInfo> Stat() const;
  Status Chmod(uint32_t mode);
  Status Sync();
  // Closes the descriptor; a second Close is an error (EBADF).
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens path for reading. With follow_links false a symbolic link in the last element is
// refused (ELOOP). Opening never blocks on a FIFO or device.
Result<File> OpenReadOnly(std::string_view path, bool follow_links = true);

// Opens a directory for reading; the last element must not be a symbolic link.
Result<File> OpenDirectory(std::string_view path);

// Creates path write-only; an existing file of any kind (a dangling link included) is
// reported as kErrExist.
Result<File> CreateExclusive(std::string_view path, uint32_t mode);

// Creates a new file with mode 0600 in dir, named by pattern with its last "*" replaced by a
// random text (appended when there is no "*"). The pattern must not hold a slash.
Result<File> CreateTemp(std::string_view dir, std::string_view pattern);

}  // namespace darovidiz::platform::fs
