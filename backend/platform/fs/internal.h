// Helpers shared by the files of this folder; not part of its interface.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "platform/fs/file.h"

namespace darovidiz::platform::fs {

bool HasNul(std::string_view path);

}  // namespace darovidiz::platform::fs
