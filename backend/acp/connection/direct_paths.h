// Direct paths and file digests: a file the daemon launches, verifies or trusts as a root must be
// reached with no symbolic link anywhere on its path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fs/file.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The status (not following a final link) of path when it is direct: not a link itself, of the
// wanted type (a directory, or else a regular file; "indirect or unexpected file type"), and
// equal to its fully resolved form ("path contains indirection"). Status and resolution errors
// pass through unchanged.
errors::Result<platform::fs::FileInfo> RegularDirect(std::string_view path, bool want_dir);
// Equal byte for byte after lexical cleaning; never touches the file system.
bool SameFilesystemPath(std::string_view a, std::string_view b);
// The path unchanged when it is a clean relative path that cannot leave its root; otherwise
// "unsafe relative path".
errors::Result<std::string> SafeRelative(std::string_view path);
// 64 lower-case hex digits of the SHA-256 of the file's contents, streamed; or the open or read
// error.
errors::Result<std::string> HashFile(std::string_view path);

// The digest of an open file's bytes (read from its current offset) and how many there were.
struct OpenFileDigest {
  std::string sha256;  // 64 lower-case hex digits
  uint64_t size = 0;
};
// A regular file's digest is remembered by what identifies its content without reading it (the
// device, inode, size, and modification and change times, which every write moves on), and a
// later read of a file of the same identity from offset 0 answers from memory. A file changed
// within the last second is never remembered, so a change the clock cannot yet tell apart from
// the one before is always read. path names the file in errors. Thread-safe.
errors::Result<OpenFileDigest> DigestOpenFile(int fd, std::string_view path);
// The digest remembered for a regular file of this status (from stat or fstatat), if any.
std::optional<OpenFileDigest> RememberedDigest(const struct stat& st);
// The same, put in out (whose storage is reused); false, out unchanged, when none is remembered.
bool RememberedDigest(const struct stat& st, OpenFileDigest& out);

}  // namespace darovidiz::acp
