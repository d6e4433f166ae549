// The runtime diagnostic log's text rules: how any text that may come from an agent runtime or
// its environment is redacted and bounded before it goes anywhere a person may read it. (The
// log writer itself lives beside these rules once it exists.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace darovidiz::runtimediag {

// Texts longer than this are not read at all.
inline constexpr size_t kMaxSanitizeInput = 65536;
inline constexpr std::string_view kInputLimitText = "[diagnostic text exceeded input limit]";

// The text with credentials redacted and cut to at most max_bytes (clamped to 0..65536) bytes,
// never inside a UTF-8 character: invalid UTF-8 runs become one U+FFFD each, then authorization
// headers, bearer and basic credentials, user information in URLs, credential assignments and
// options, signing query parameters, JSON Web Tokens, vendor tokens with published prefixes and
// AWS access key ids are replaced by "[REDACTED]" (keeping the key or header name in front).
// A text over kMaxSanitizeInput bytes becomes kInputLimitText (cut to the maximum).
std::string SanitizeText(std::string_view text, size_t max_bytes);

}  // namespace darovidiz::runtimediag
