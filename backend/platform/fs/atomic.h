// Replacing or creating a file's whole content atomically: readers see either the old file (or
// none) or the new one, never a part.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::fs {

using errors::Status;

// Writes data to a new temporary file in path's directory (named by temp_pattern as in
// CreateTemp), gives it the permission bits mode, syncs and closes it, renames it over path and
// syncs the directory. Every failure removes the temporary file, so a failed write leaves the
// old file whole and nothing else behind. The failing step is the op of the OpError returned
// ("write", "chmod", "sync", "close", "rename", ...).
Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode,
                       std::string_view temp_pattern = ".tmp-*");

// Creates path with data as its whole content and exactly the permission bits mode, never
// replacing anything: the data goes to a new temporary file in path's directory (named by
// temp_pattern as in CreateTemp), which is synced and then hard-linked to path, and the
// directory is synced. Readers find no file or the whole file, and of processes racing to
// create path exactly one succeeds: anything already there (of any kind, a dangling link
// too) fails with an error that wraps kErrExist (op "link"). The temporary name is removed
// on every way out.
Status CreateFileAtomic(std::string_view path, std::string_view data, uint32_t mode,
                        std::string_view temp_pattern = ".tmp-*");

}  // namespace darovidiz::platform::fs
