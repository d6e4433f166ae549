// Helpers shared by the files of this folder; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "companion/manager.h"

namespace darovidiz::companion {

// Where what first occurs in text at or after from, as std::string_view::find answers, in a
// fraction of its time when what's first byte is frequent (as "#" and a line feed are in TOML).
size_t Find(std::string_view text, std::string_view what, size_t from = 0);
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
