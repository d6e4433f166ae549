// PostgreSQL connection strings with keywords set or replaced.
#include <libpq-fe.h>

#include <algorithm>

#include "platform/sql/driver.h"

namespace darovidiz::platform::sql {

namespace detail {

// Works on its own copy, from the back: "bad option \n" becomes "bad option". Text made only of
// these characters ends up empty, which stops the loop.
std::string TrimNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Status CheckConnInfo(std::string_view conninfo) {
  char* errmsg = nullptr;
  // PQconninfoParse needs a terminating NUL, which a string_view does not promise, so the text is
  // copied first.
  const std::string text(conninfo);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &errmsg);
  if (options == nullptr) {
    // libpq leaves errmsg null when it could not allocate the message. The text is copied into
    // message before PQfreemem releases it.
    std::string message = errmsg != nullptr ? TrimNewlines(errmsg) : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Fail("sql: invalid PostgreSQL connection string: " + message);
  }
  PQconninfoFree(options);
  return {};
}

}  // namespace detail

namespace {

// A keyword=value value in single quotes, with backslash and quote escaped.
std::string QuoteValue(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    // The backslash goes in front of the character it protects, so it's becomes 'it\'s'. The outer
    // quotes also keep empty values and values with spaces in one piece.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

// Kept settings come first, then the entries of set in their order. "host=a port=1" with port set
// to 2 gives "host='a' port='2'".
Result<std::string> ConnInfoWith(std::string_view conninfo,
                                 const std::vector<std::pair<std::string, std::string>>& set) {
  DZ_TRY(detail::CheckConnInfo(conninfo));
  const std::string text(conninfo);
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &errmsg);
  if (options == nullptr) {
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Fail("sql: invalid PostgreSQL connection string");
  }
  std::string out;
  auto append = [&out](std::string_view keyword, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += keyword;
    out += '=';
    out += QuoteValue(value);
  };
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // The array lists the keywords libpq knows, with a null val for those the string does not
    // mention. Skipping them keeps the result to what was given.
    if (o->val == nullptr) continue;
    const std::string_view keyword(o->keyword);
    const bool replaced =
        std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == keyword; });
    if (!replaced) append(keyword, o->val);
  }
  PQconninfoFree(options);
  for (const auto& [keyword, value] : set) append(keyword, value);
  // QuoteValue covers values only. Keywords from set are written as they are, so an unknown one is
  // refused here.
  DZ_TRY(detail::CheckConnInfo(out));
  return out;
}

Result<std::string> ConnInfoValue(std::string_view conninfo, std::string_view keyword) {
  DZ_TRY(detail::CheckConnInfo(conninfo));
  const std::string text(conninfo);
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &errmsg);
  if (options == nullptr) {
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Fail("sql: invalid PostgreSQL connection string");
  }
  // Stays empty when the keyword is absent or unknown, so callers cannot tell that from a value
  // set to nothing.
  std::string value;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && keyword == o->keyword) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

}  // namespace darovidiz::platform::sql
