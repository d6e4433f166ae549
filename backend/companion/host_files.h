// Reading and replacing other agent hosts' configuration files without ever following a link:
// every directory from the root down is opened by descriptor (O_NOFOLLOW | O_DIRECTORY), so no
// element can be swapped for a link between the check and the use; the file itself is opened
// without following a link and its descriptor is checked against the first look.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::companion {

namespace errors = platform::errors;

// Host files larger than this are not read.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// What stands at a configuration path.
enum class Occupant { kMissing, kRegular };

// The checks before any use: an absolute path ("relative config path"), no directory on the
// way that is a link ("symlinked config path"), and the path itself missing or a regular file
// that is not a link ("unsafe config target").
errors::Result<Occupant> SafeConfigTarget(std::string_view path);

// The file's bytes; a missing file reads as empty. More than kMaxConfigBytes: "config too large".
errors::Result<std::string> ReadConfig(std::string_view path);

// Replaces the file atomically: missing directories are created with mode 0700, the bytes go to
// a new ".vantorel-*" file of mode 0600 in the file's directory, which is synced, closed and
// renamed over the path. The temporary file is removed on every way out.
errors::Status WriteConfig(std::string_view path, std::string_view bytes);

}  // namespace darovidiz::companion
