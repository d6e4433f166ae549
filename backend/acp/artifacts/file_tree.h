// Reading link targets and walking a directory tree without ever following a link.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fs/file.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The target of the symbolic link at path, as stored.
errors::Result<std::string> ReadLink(std::string_view path);

// Visits every entry below root (root itself excluded), depth first with the names of each
// directory in bytewise order, never following a link: visit gets the path relative to root
// ("a/b") and the entry's own status. Only real directories are entered. An error of visit or
// of reading a directory ends the walk and is returned.
using TreeVisit =
    std::function<errors::Status(const std::string& rel, const platform::fs::FileInfo& info)>;
errors::Status WalkTree(std::string_view root, const TreeVisit& visit);

}  // namespace darovidiz::acp
