// Replacing a file's whole content atomically: readers see either the old file or the new one,
// never a part.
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

}  // namespace darovidiz::platform::fs
