// ASCII and identifier helpers: byte classes, ASCII case mapping and comparison, lower-case hex
// digests and the small checks the record and launch validators share. Everything here looks
// at bytes, never at the locale: a byte outside ASCII is never a letter, a digit or a space.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace darovidiz::platform::text {

// The length of a SHA-256 digest written as hex.
inline constexpr size_t kDigestHexSize = 64;

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLetter(char c) { return IsAsciiLower(c) || IsAsciiUpper(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
// The C locale's white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsLowerHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool IsHexDigit(char c) { return IsLowerHexDigit(c) || (c >= 'A' && c <= 'F'); }

constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// s with A-Z mapped to a-z; every other byte unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// s with a-z mapped to A-Z; every other byte unchanged.
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Whether a and b are equal when A-Z and a-z are not told apart.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether s is exactly size lower-case hex digits.
constexpr bool IsLowerHex(std::string_view s, size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

// Whether s is a SHA-256 digest as 64 lower-case hex digits.
constexpr bool IsLowerHexDigest(std::string_view s) { return IsLowerHex(s, kDigestHexSize); }

// Whether s is 64 hex digits of either letter case.
constexpr bool IsHexDigest(std::string_view s) {
  if (s.size() != kDigestHexSize) return false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

constexpr bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether every byte of s is ASCII white space (an empty s is blank).
constexpr bool IsAsciiBlank(std::string_view s) {
  for (char c : s) {
    if (!IsAsciiSpace(c)) return false;
  }
  return true;
}

// Whether s equals one of the texts of set.
constexpr bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (x == s) return true;
  }
  return false;
}

// Whether s is 1 to max bytes, its first byte passes first and every other byte passes rest:
// the shape of the identifiers the records use, such as ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$.
template <class First, class Rest>
constexpr bool IsShaped(std::string_view s, size_t max, First first, Rest rest) {
  if (s.empty() || s.size() > max || !first(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!rest(s[i])) return false;
  }
  return true;
}

}  // namespace darovidiz::platform::text
