#include "sessionhost/host/fingerprint.h"

#include "internal/canonical/canonical.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

namespace errors = platform::errors;

namespace {

// Whether the value holds only nulls, booleans, strings, signed 64-bit integers, and arrays and
// objects of them.
bool Representable(const canonical::Value& v) {
  switch (v.kind()) {
    case canonical::Kind::Null:
      return !v.IsAbsent();
    case canonical::Kind::Bool:
    case canonical::Kind::String:
      return true;
    case canonical::Kind::Int:
      return v.AsInt().Int64().second;
    case canonical::Kind::Float:
    case canonical::Kind::NumberText:
      return false;
    case canonical::Kind::Array:
      for (const canonical::Value& item : v.AsArray()) {
        if (!Representable(item)) return false;
      }
      return true;
    case canonical::Kind::Object:
      for (const auto& member : v.AsObject()) {
        if (!Representable(member.second)) return false;
      }
      return true;
  }
  return false;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The end of the number at i, or npos when the text stops being one before it is complete. A
// number ends at the first byte that cannot continue it ("01" is the number 0 and then 1).
size_t NumberEnd(std::string_view t, size_t i) {
  constexpr size_t npos = std::string_view::npos;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !Digit(t[i])) return npos;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && Digit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    if (++i >= t.size() || !Digit(t[i])) return npos;
    while (i < t.size() && Digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !Digit(t[i])) return npos;
    while (i < t.size() && Digit(t[i])) ++i;
  }
  return i;
}

// The offset just past the first JSON value of text, the way a streaming JSON reader delimits
// it: a container at its closing bracket, a string at its closing quote, a literal after its
// word, a number at the first byte that cannot continue it. npos when the text ends inside the
// value or the value is malformed before its end (no syntax is checked inside containers).
size_t FirstValueEnd(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = 0;
  while (i < text.size() && Space(text[i])) ++i;
  if (i == text.size()) return npos;
  const char first = text[i];
  if (first == '-' || Digit(first)) return NumberEnd(text, i);
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(i, word.size()) == word) return i + word.size();
  }
  if (first != '"' && first != '[' && first != '{') return npos;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return npos;
}

}  // namespace

errors::Result<canonical::Value> CanonicalAny(const canonical::Value& decoded) {
  if (!Representable(decoded)) return errors::Fail(kErrInvalidRequest);
  return decoded;  // the canonical model holds it as it is
}

errors::Result<canonical::Value> CanonicalRawJSON(std::string_view raw) {
  canonical::LenientOptions options;
  options.numbers_as_float = false;  // numbers keep their literal value
  options.last_duplicate_wins = true;
  auto value = canonical::DecodeLenient(raw, options);
  if (!value) {
    // A complete first value followed by anything but white space is a second value, refused
    // as such; any other fault is the reader's own.
    const size_t end = FirstValueEnd(raw);
    if (end != std::string_view::npos && end < raw.size() &&
        canonical::DecodeLenient(raw.substr(0, end), options)) {
      return errors::Fail(kErrInvalidRequest);
    }
    return errors::Fail(value.error());
  }
  return CanonicalAny(*value);
}

}  // namespace darovidiz::sessionhost::host
