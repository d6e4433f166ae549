// The private files of the runtime policy stores: regular files of mode 0600.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"

namespace darovidiz::runtimepolicy::budget {

namespace errors = platform::errors;

// Creates path as an empty file of mode 0600 when nothing is there (so SQLite never creates it
// with the umask's mode; its -wal, -shm and -journal files take the database file's mode), and
// narrows an existing regular file to 0600 through a descriptor opened without following a
// link. Anything but a regular file there fails with platform::fs::kErrNotRegular.
errors::Result<platform::fs::FileInfo> EnsurePrivateFile(const std::string& path);

}  // namespace darovidiz::runtimepolicy::budget
