/*
 * Decodes, checks, repairs, cuts, trims, normalises and re-cases UTF-8 text, and decodes percent
 * escapes. DecodeRune is the centre: it returns a character with its byte length, and a length of
 * 1 for a byte at or above 0x80 marks invalid input, which lets the loops here detect a bad byte
 * and still move on. AppendRune goes the other way, from character to bytes. The normalising
 * functions go through Map, which refuses invalid input, while ToLower and ToUpper put the
 * replacement character in its place.
 */
#include "platform/text/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace darovidiz::platform::text {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bounds of the second byte of a multi-byte sequence, by lead byte; other bytes after the lead
// are plain continuation bytes 0x80..0xBF.
struct Lead {
  size_t len;
  unsigned char lo, hi;
};

// A length of 0 marks a byte that cannot lead: a continuation byte, 0xC0 and 0xC1, which would
// only start overlong forms, and 0xF5 upwards. The narrowed second-byte bounds do the rest: E0 A0
// 80 is U+0800, the first character that needs three bytes, and ED 9F BF is U+D7FF, the last
// before the surrogates.
Lead LeadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// The last character of s (Go's utf8.DecodeLastRuneInString).
Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<char32_t>(s[start]), 1};
  }
  // A character has at most four bytes, so the search for its lead byte goes back no further than
  // that.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The decoded character must end exactly at the end of s. Otherwise the last byte is a stray and
  // counts alone as one invalid byte.
  if (start + r.len != end) return {kReplacement, 1};
  return r;
}

// Runs utf8proc over s with the given options. The length is passed explicitly, so a NUL inside s
// does not end the text.
Result<std::string> Map(std::string_view s, utf8proc_option_t options) {
  if (!ValidUTF8(s)) return errors::Fail("text: invalid UTF-8");
  if (s.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out, options);
  // utf8proc allocates the result with malloc and leaves it to the caller. Taking ownership before
  // the error check frees it on every path; free accepts null.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) {
    if (n == UTF8PROC_ERROR_INVALIDUTF8) return errors::Fail("text: invalid UTF-8");
    return errors::Fail(std::string("text: ") + utf8proc_errmsg(n));
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace

// Empty input gives length 0, so a caller must test for the end itself or it would never advance.
// The length check comes before any later byte is read. Example: E2 82 AC gives 2 << 12 | 2 << 6 |
// 0x2C, which is U+20AC.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  Lead lead = LeadOf(b0);
  if (lead.len == 0 || s.size() < lead.len) return {kReplacement, 1};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lead.lo || b1 > lead.hi) return {kReplacement, 1};
  if (lead.len == 2) return {static_cast<char32_t>(b0 & 0x1F) << 6 | (b1 & 0x3F), 2};
  auto b2 = static_cast<unsigned char>(s[2]);
  if (!IsContinuation(b2)) return {kReplacement, 1};
  if (lead.len == 3) {
    return {static_cast<char32_t>(b0 & 0x0F) << 12 | static_cast<char32_t>(b1 & 0x3F) << 6 |
                (b2 & 0x3F),
            3};
  }
  auto b3 = static_cast<unsigned char>(s[3]);
  if (!IsContinuation(b3)) return {kReplacement, 1};
  return {static_cast<char32_t>(b0 & 0x07) << 18 | static_cast<char32_t>(b1 & 0x3F) << 12 |
              static_cast<char32_t>(b2 & 0x3F) << 6 | (b3 & 0x3F),
          4};
}

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    // The length tells a bad byte from a replacement character really present in the text, which
    // decodes with its full length and is kept.
    const bool invalid = r.cp == kReplacement && r.len == 1;
    const bool control = r.cp < 0x20 || r.cp == 0x7F || (r.cp >= 0x80 && r.cp <= 0x9F);
    if (!invalid && !control) {
      out.append(s.substr(i, r.len));
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\r') {
      out += "\\r";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else {
      // Escapes bytes, not code points: U+0085 is stored as C2 85 and comes out as \xc2\x85.
      for (size_t k = 0; k < r.len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    i += r.len;
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are skipped eight bytes at a time.
    while (s.size() - i >= 8) {
      // memcpy reads the word without needing aligned data. The mask tests the top bit of each
      // byte, so byte order does not matter.
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The skip above may have used up the text, and s[i] must not be read then.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.len == 1) return false;  // a multi-byte lead that decodes to one byte is invalid
    i += r.len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // Each invalid byte gets its own replacement: a cut-off E2 82 at the end becomes two of them.
    if (r.len == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

void AppendRune(std::string& out, char32_t cp) {
  // Surrogates and values past the last code point have no UTF-8 form, so out stays valid UTF-8 if
  // it was before. Example: U+00E4 becomes 0xC0 | 3 and 0x80 | 0x24, the bytes C3 A4.
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An invalid byte counts as one character, so C3 A4 FF counts as two.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).len;
    ++n;
  }
  return n;
}

bool IsFormatChar(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

// Takes code points, not bytes: a lone byte 0x85 decodes to the replacement character and is no
// space. The range at the end stops before the zero-width space U+200B.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The result is a view into the caller's storage and lives no longer than it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Step back over at most three bytes to the start of the character that straddles the cut;
  // keep it only when it ends exactly at the cut.
  size_t cut = max_bytes;
  // s is longer than max_bytes here, so s[cut] exists. With "a" followed by C3 A4 and a limit of
  // 2, start steps back to 1, the character would end at 3, and only "a" is returned.
  size_t start = cut;
  size_t lim = cut >= 3 ? cut - 3 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  if (start == cut) return s.substr(0, cut);
  Rune r = DecodeRune(s.substr(start));
  if (r.len > 1 && start + r.len > cut) return s.substr(0, start);
  return s.substr(0, cut);
}

Result<std::string> NFC(std::string_view s) {
  return Map(s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

Result<std::string> NFKD(std::string_view s) {
  return Map(
      s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
}

// Folding alone neither composes nor decomposes, so two spellings of one accented letter stay
// different unless the caller normalises them too.
Result<std::string> CaseFold(std::string_view s) {
  return Map(s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_CASEFOLD));
}

// Maps one code point to one code point, so no letter expands into several. The result can still
// be longer than s in bytes.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    s.remove_prefix(r.len);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.cp))));
    s.remove_prefix(r.len);
  }
  return out;
}

bool IsLetterOrNumber(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" gives 4 * 16 + 1, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits. The decoded byte is not looked at again, so "%2B" stays a plus sign
      // even when plus_is_space is set, and the output need not be valid UTF-8.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace darovidiz::platform::text
