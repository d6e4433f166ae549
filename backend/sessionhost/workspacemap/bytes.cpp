/*
 * Writes canonical values as compact ASCII JSON, hashes that text with SHA-256 and formats UTC
 * timestamps. WritePythonJSON walks a value recursively and appends to one string owned by the
 * caller; PythonCanonicalJSON gives it a fresh string, and DigestJSON hashes the result. Digests
 * are taken over these exact bytes, so a change to escaping, separators or number format changes
 * the hashes.
 */
#include <charconv>
#include <cstdio>

#include "platform/crypto/crypto.h"
#include "sessionhost/workspacemap/internal.h"

namespace darovidiz::sessionhost::workspacemap {

namespace {

// Callers pass at most 0xFFFF, so the text is six characters and fits buf with its terminator.
void AppendU(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// The next character of s at i (advancing i): an invalid UTF-8 sequence reads as U+FFFD and
// moves one byte on.
uint32_t NextChar(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The sequence runs past the end of s. For the two bytes E2 82, n is 2 and 0 + 2 >= 2, so each
  // byte reads as its own U+FFFD.
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range, and
  // surrogates (ED A0 80 gives 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case canonical::Kind::Float:
      return "float64";
    case canonical::Kind::NumberText:
      return "json.Number";
    default:
      return "unknown";
  }
}

}  // namespace

void WriteJSONStringASCII(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = NextChar(s, i);
    switch (c) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c <= 0xFFFF) {
      AppendU(out, c);
    } else {
      AppendU(out, 0xD800 + ((c - 0x10000) >> 10));
      AppendU(out, 0xDC00 + (c & 0x3FF));
    }
  }
  out += '"';
}

// Number text must be consumed whole and fit int64: "1.0" stops at the point and gives nullopt, as
// does an overflowing number.
std::optional<int64_t> IntegerJSON(const Value& v) {
  if (v.IsInt()) {
    auto [n, ok] = v.AsInt().Int64();
    if (ok) return n;
    return std::nullopt;
  }
  if (v.IsNumberText()) {
    const std::string_view t = v.AsNumberText();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 10);
    if (ec == std::errc() && end == t.data() + t.size()) return n;
  }
  return std::nullopt;
}

// On an error, out keeps the part written so far, so the caller must discard it.
Status WritePythonJSON(std::string& out, const Value& v) {
  if (v.IsAbsent()) {
    return errors::Fail(Error("unsupported workspace-map JSON type <nil>"));
  }
  switch (v.kind()) {
    case canonical::Kind::Null:
      out += "null";
      return {};
    case canonical::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case canonical::Kind::String:
      WriteJSONStringASCII(out, v.AsString());
      return {};
    case canonical::Kind::Int:
    case canonical::Kind::NumberText: {
      const std::optional<int64_t> n = IntegerJSON(v);
      if (!n) return errors::Fail(kErrNotInteger);
      out += std::to_string(*n);
      return {};
    }
    case canonical::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        DZ_TRY(WritePythonJSON(out, e));
      }
      out += ']';
      return {};
    }
    case canonical::Kind::Object: {
      // Members come in ascending bytewise order of their keys.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        WriteJSONStringASCII(out, key);
        out += ':';
        DZ_TRY(WritePythonJSON(out, value));
      }
      out += '}';
      return {};
    }
    default:
      break;
  }
  return errors::Fail(Error("unsupported workspace-map JSON type " + std::string(KindName(v))));
}

Result<std::string> PythonCanonicalJSON(const Value& v) {
  std::string out;
  DZ_TRY(WritePythonJSON(out, v));
  return out;
}

// A value that cannot be written gives an empty string instead of an error; a caller that needs
// the error runs PythonCanonicalJSON first, as Capture does.
std::string DigestJSON(const Value& v) {
  Result<std::string> bytes = PythonCanonicalJSON(v);
  if (!bytes) return {};
  return platform::crypto::SHA256Hex(*bytes);
}

// Nanoseconds are cut to microseconds, not rounded: 999999600 prints as .999999, so no carry into
// the seconds is needed.
std::string PythonTimestamp(platform::time::Instant t) {
  const platform::time::CivilTime c = platform::time::ToCivilUTC(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<int>(c.nanos / 1000));
  return buf;
}

}  // namespace darovidiz::sessionhost::workspacemap
