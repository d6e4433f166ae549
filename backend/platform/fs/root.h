// A confined directory handle: a directory opened once, beneath which every operation names a
// relative path. No operation leaves it: absolute names and ".." elements are refused with
// kErrPathEscapes, and no symbolic link is followed anywhere on the way (intermediate elements
// are opened O_NOFOLLOW | O_DIRECTORY, the last element is never followed). Renaming or
// replacing the directory's path after Open does not move the handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fs/file.h"

namespace darovidiz::platform::fs {

class Root {
 public:
  // Opens dir, which must be a directory and not a symbolic link itself (links in its parent
  // elements are followed as the system does).
  static Result<Root> Open(std::string_view dir);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  // The path the root was opened by.
  const std::string& Name() const { return dir_.Path(); }

  // The status of name without following a link; "." is the root itself.
  Result<FileInfo> Lstat(std::string_view name) const;
  // Creates the directory name with the permission bits (less the umask); an existing file is
  // kErrExist.
  Status Mkdir(std::string_view name, uint32_t mode) const;
  // Opens the directory name for reading.
  Result<File> OpenDirectory(std::string_view name) const;
  // Opens the file name for reading (never blocking on a FIFO or device).
  Result<File> OpenReadOnly(std::string_view name) const;
  // Creates name write-only; an existing file of any kind is kErrExist.
  Result<File> CreateExclusive(std::string_view name, uint32_t mode) const;
  // Removes the entry name (a file or a link, never a directory, never "."); a missing entry is
  // the system's ENOENT.
  Status Remove(std::string_view name) const;

  Status Close() { return dir_.Close(); }

 private:
  explicit Root(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

// The status of the entry name of the open directory dir without following a link; name is one
// element (no slash, not "." or ".."), else kErrPathEscapes.
Result<FileInfo> LstatIn(const File& dir, std::string_view name);
// Opens the entry name of the open directory dir for reading, never following a link and never
// blocking on a FIFO or device; name as for LstatIn.
Result<File> OpenReadOnlyIn(const File& dir, std::string_view name);

// The names in the open directory dir other than "." and "..", in the order the system gives
// them, at most max_names of them (reading stops there). Reads from the start of the directory
// whatever was read before; dir itself stays open and unmoved for later status calls.
Result<std::vector<std::string>> ReadDirNames(const File& dir, size_t max_names);

}  // namespace darovidiz::platform::fs
