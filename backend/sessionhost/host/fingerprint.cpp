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

// The offset just past the first JSON value of text (strings and nesting followed, nothing
// checked), or npos when the text ends inside it.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return std::string_view::npos;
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
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' ||
                              c == '[' || c == '{' || c == '"')) {
      return i;
    }
  }
  return depth == 0 && !in_string ? text.size() : std::string_view::npos;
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
