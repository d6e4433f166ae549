/*
 * Builds "file:" URIs for opening SQLite databases, together with the parameter sets for the Core
 * database. File escapes the path and the query by different rules: a path keeps separators such
 * as '/' and ';', while query text keeps letters, digits and four marks. CoreWriteParams and
 * CoreReadParams share CorePragmas, and their result is meant to be passed to File. The functions
 * keep no state between calls.
 */
#include "internal/sqliteuri/sqliteuri.h"

namespace darovidiz::sqliteuri {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool PathSafe(unsigned char c) {
  if (Unreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The unsigned argument keeps both table indexes within 0 to 15. Byte 0xC3 gives c >> 4 = 12 and c
// & 0xF = 3, so "%C3" is appended.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xF];
}

void AppendPath(std::string& out, std::string_view path) {
  // A path that is exactly "*" stays raw, whereas "**" goes through the loop and becomes "%2A%2A".
  if (path == "*") {
    out += path;
    return;
  }
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (PathSafe(c)) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
}

void AppendQueryEscaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A literal '+' is not unreserved and becomes "%2B", which keeps it distinct from the '+'
    // written for a space.
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
}

}  // namespace

std::string File(std::string_view path, const Params& params) {
  std::string out = "file:";
  AppendPath(out, path);
  std::string query;
  // std::map orders its keys bytewise (char_traits<char> compares as unsigned char).
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      if (!query.empty()) query += '&';
      AppendQueryEscaped(query, name);
      query += '=';
      AppendQueryEscaped(query, value);
    }
  }
  // Testing the built query rather than params avoids a lone '?' when a name has an empty value
  // list.
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

std::vector<std::string> CorePragmas(int64_t busy_timeout_ms) {
  if (busy_timeout_ms <= 0) busy_timeout_ms = kDefaultBusyTimeoutMillis;
  return {"foreign_keys(1)", "journal_mode(WAL)",
          "busy_timeout(" + std::to_string(busy_timeout_ms) + ")"};
}

Params CoreWriteParams(int64_t busy_timeout_ms) {
  return {{"_pragma", CorePragmas(busy_timeout_ms)}, {"_txlock", {"immediate"}}};
}

Params CoreReadParams(int64_t busy_timeout_ms) {
  return {{"_pragma", CorePragmas(busy_timeout_ms)}};
}

}  // namespace darovidiz::sqliteuri
