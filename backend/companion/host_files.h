// Reading and replacing other agent hosts' configuration files without ever following a link:
// the directories down to the file are opened by descriptor with a link refused at every
// element (by the kernel in one openat2 where it offers that, else one O_NOFOLLOW | O_DIRECTORY
// open per element), so no element can be swapped for a link between the check and the use.
// The file is looked at before it is opened, opened without following a link (a read with the
// kernel refusing links on the whole way where it can), and its descriptor is checked against
// the look.
#pragma once

#include <sys/types.h>

#include <functional>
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
// safe as one from the root. The cache owns them and closes them when the operation ends; walks
// borrow them.
class DirCache {
 public:
  DirCache() = default;
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;
  ~DirCache();
  // The descriptor of the directory cached under path, or -1; it stays the cache's.
  int Find(std::string_view path) const;
  // Takes fd over under path and returns it.
  int Keep(std::string path, int fd);

 private:
  std::vector<std::pair<std::string, int>> fds_;
};

// How walks open the directories below the one they start from. Where the kernel offers it, all
// the elements at once (openat2, a link at any element refused by the kernel); where it does
// not, or a call refused, one element at a time, which also gives the refusal its reason.
// For tests: with elements_only, every walk goes one element at a time.
void SetWalkByElementsForTesting(bool elements_only);
// For tests: hook runs in a read after the look at the file and before its open (none: nothing).
void SetBeforeOpenForTesting(std::function<void()> hook);
// For tests: whether a walk has opened a directory through the kernel's resolution since the
// last call.
bool KernelResolvedAWalkForTesting();

// What a read saw of the file it read: enough to tell, at a later look, that the name still
// stands for the same file with the same length and change times.
struct FileStamp {
  bool present = false;  // false: nothing stood at the path
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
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
  FileStamp stamp;  // of the file read (not present when it is missing)
};
errors::Result<ConfigProbe> ProbeConfig(std::string_view path, DirCache* cache = nullptr);

// The file's bytes; a missing file reads as empty. More than kMaxConfigBytes: "config too large".
errors::Result<std::string> ReadConfig(std::string_view path, DirCache* cache = nullptr);

// WriteConfig's refusal when the file no longer is the one expected.
extern const errors::Error kErrConfigChanged;

// What a write expects to replace: the stamp of an earlier read, looked at once before the new
// bytes are written and again just before they replace the file. before_replace, when set, runs
// between the two (a seam for tests).
struct WriteExpectation {
  FileStamp stamp;
  std::function<void()> before_replace;
};

// Replaces the file atomically: missing directories are created with mode 0700, the bytes go to
// a new ".vantorel-*" file of mode 0600 in the file's directory, which is synced, closed and
// renamed over the path. The temporary file is removed on every way out. With expect, a file
// that is not the one it names (another file, another length or change time, a file where none
// was, none where one was) fails with kErrConfigChanged and is left as it is.
errors::Status WriteConfig(std::string_view path, std::string_view bytes, DirCache* cache = nullptr,
                           const WriteExpectation* expect = nullptr);

}  // namespace darovidiz::companion
