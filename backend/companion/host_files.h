// Reading and replacing other agent hosts' configuration files without ever following a link:
// every directory from the root down is opened by descriptor (O_NOFOLLOW | O_DIRECTORY), so no
// element can be swapped for a link between the check and the use; the file itself is opened
// without following a link and its descriptor is checked against the first look.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::companion {

namespace errors = platform::errors;

// Host files larger than this are not read.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// The directories one operation opened on its walks, reused by its later walks: each was
// opened by descriptor without following a link, so a later walk that starts from one is as
// safe as one from the root. Closed when the operation ends.
class DirCache {
 public:
  DirCache() = default;
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;
  ~DirCache();
  // A new descriptor of the directory cached under path, or -1.
  int Dup(const std::string& path) const;
  // Keeps a copy of fd under path.
  void Keep(const std::string& path, int fd);

 private:
  std::vector<std::pair<std::string, int>> fds_;
};

// What stands at a configuration path.
enum class Occupant { kMissing, kRegular };

// The checks before any use: an absolute path ("relative config path"), no directory on the
// way that is a link ("symlinked config path"), and the path itself missing or a regular file
// that is not a link ("unsafe config target").
errors::Result<Occupant> SafeConfigTarget(std::string_view path, DirCache* cache = nullptr);

// SafeConfigTarget and, for a regular file, its bytes read through the same walk (a missing
// file reads as empty); the read's own failure is kept in bytes.
struct ConfigProbe {
  Occupant occupant;
  errors::Result<std::string> bytes;
};
errors::Result<ConfigProbe> ProbeConfig(std::string_view path, DirCache* cache = nullptr);

// The file's bytes; a missing file reads as empty. More than kMaxConfigBytes: "config too large".
errors::Result<std::string> ReadConfig(std::string_view path, DirCache* cache = nullptr);

// Replaces the file atomically: missing directories are created with mode 0700, the bytes go to
// a new ".vantorel-*" file of mode 0600 in the file's directory, which is synced, closed and
// renamed over the path. The temporary file is removed on every way out.
errors::Status WriteConfig(std::string_view path, std::string_view bytes,
                           DirCache* cache = nullptr);

}  // namespace darovidiz::companion
