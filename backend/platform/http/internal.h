// Helpers shared by the files of the HTTP folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darovidiz::platform::http {

// Percent escapes decoded (and "+" read as a blank when plus_is_space); none for a malformed
// escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace darovidiz::platform::http
