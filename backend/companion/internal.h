// Helpers shared by the files of this folder; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "companion/manager.h"

namespace darovidiz::companion {

// How often what occurs in text (overlapping occurrences counted).
size_t Count(std::string_view text, std::string_view what);
// The text without surrounding spaces, tabs, CR and LF.
std::string_view Trim(std::string_view s);
// A JSON string literal of s, also a TOML basic string of the same value.
void AppendQuoted(std::string& out, std::string_view s);
// ownership_conflict "The host configuration is not safe to manage.".
Error NotSafeToManage();
// The user home and working directory of the options, the process's own when empty.
Status ResolveRoots(Options& options);

}  // namespace darovidiz::companion
