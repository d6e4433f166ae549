// Helpers shared by the files of this folder; not part of its interface.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "platform/fs/file.h"

namespace darovidiz::platform::fs {

bool HasNul(std::string_view path);

// path opened with flags (and O_CLOEXEC), retried on EINTR.
Result<File> OpenWith(std::string_view path, int flags, mode_t mode = 0);

}  // namespace darovidiz::platform::fs
