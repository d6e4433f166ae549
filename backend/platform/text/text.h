// UTF-8 text helpers with Go's semantics (unicode/utf8, strings.TrimSpace, unicode.IsSpace) and
// Unicode normalization and case folding through utf8proc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::text {

using errors::Result;

// The replacement character U+FFFD.
inline constexpr char32_t kReplacement = 0xFFFD;
// The largest valid code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Whether s is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF.
bool ValidUTF8(std::string_view s);

// s with every byte that does not start a valid sequence replaced by U+FFFD (one U+FFFD per
// invalid byte).
std::string ToValidUTF8(std::string_view s);

// One decoded character and the number of bytes it took.
struct Rune {
  char32_t cp;
  size_t len;
};

// The first character of s. An invalid sequence gives {U+FFFD, 1}; an empty s gives
// {U+FFFD, 0}.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of cp to out. Surrogates and values above U+10FFFF are written as
// U+FFFD.
void AppendRune(std::string& out, char32_t cp);

// s made safe to write to a terminal as one line: every control character (C0, DEL and C1) and
// every byte that does not start a valid sequence written as an escape (\n, \r, \t, else \xNN
// per byte); everything else as it is.
std::string EscapeControls(std::string_view s);

// The number of characters in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Go's unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the White_Space property.
bool IsSpace(char32_t cp);

// Whether the character is of Unicode general category Cf (format characters such as U+00AD,
// U+200B and U+FEFF).
bool IsFormatChar(char32_t cp);

// s without leading and trailing white space characters.
std::string_view TrimSpace(std::string_view s);

// Whether s is empty or only white space characters.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The longest prefix of s of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Canonical composition (NFC). Invalid UTF-8 is an error "text: invalid UTF-8".
Result<std::string> NFC(std::string_view s);

// Compatibility decomposition (NFKD). Invalid UTF-8 is an error "text: invalid UTF-8".
Result<std::string> NFKD(std::string_view s);

// Full Unicode case folding. Invalid UTF-8 is an error "text: invalid UTF-8".
Result<std::string> CaseFold(std::string_view s);

// s with every character mapped to its simple Unicode lower case (Go's strings.ToLower); each
// invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
// s with every character mapped to its simple Unicode upper case; each invalid byte becomes
// U+FFFD.
std::string ToUpper(std::string_view s);

// Whether cp is a letter or a number (Unicode general categories L and N).
bool IsLetterOrNumber(char32_t cp);

// Percent escapes decoded (and "+" read as a blank when plus_is_space); none for a malformed
// escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace darovidiz::platform::text
