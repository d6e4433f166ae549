// The layer's own parameters of a SQLite "file:" URI: _pragma and _txlock.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/sql/sql.h"
#include "platform/text/ascii.h"

namespace darovidiz::platform::sql {

namespace {

// Counts the non-empty parameters of any name, not just the two this layer reads: the 65th fails
// the parse.
constexpr size_t kMaxURIParameters = 64;
constexpr size_t kMaxPragmas = 32;
// Measured on the unescaped text, so "%28" counts as one byte.
constexpr size_t kMaxPragmaBytes = 256;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: %HH gives the byte, a plus sign a space.
Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4", i is 0 and the size 2, so 2 >= 2 fails
      // here before text[i + 2] is read.
      if (i + 2 >= text.size()) {
        return Fail(fmt::format("sql: invalid escape in URI parameter {}", errors::Quote(text)));
      }
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return Fail(fmt::format("sql: invalid escape in URI parameter {}", errors::Quote(text)));
      }
      // For "%2B" hi is 2 and lo 11, which gives 43, the plus sign.
      out += static_cast<char>(hi * 16 + lo);
      // Steps over the digits, and the loop's own increment over the last of the three characters.
      // A decoded byte is not looked at again, so "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool NameChar(char c, bool first) {
  // The cast matters: std::isalpha and std::isdigit are undefined for a negative char, which a
  // byte above 127 can be.
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u) || c == '_') return true;
  return !first && std::isdigit(u);
}

bool ValueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '.' || c == '+' || c == '-';
}

// A pragma text is a name, optionally followed by a value in parentheses; gives the name.
std::optional<std::string_view> PragmaName(std::string_view text) {
  if (text.empty() || text.size() > kMaxPragmaBytes) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && NameChar(text[i], i == 0)) ++i;
  if (i == 0) return std::nullopt;
  const std::string_view name = text.substr(0, i);
  if (i == text.size()) return name;
  if (text[i] != '(' || text.back() != ')') return std::nullopt;
  // Stops short of the last character, already known to be ')'. An empty value such as "name()"
  // passes.
  for (size_t j = i + 1; j + 1 < text.size(); ++j) {
    if (!ValueChar(text[j])) return std::nullopt;
  }
  return name;
}

bool IsBusyTimeout(std::string_view name) {
  return platform::text::EqualFoldAscii(name, "busy_timeout");
}

}  // namespace

// The first bad parameter fails the whole parse; parameters with other names are unescaped and
// counted, then ignored.
Result<SQLiteSetup> ParseSQLiteURI(std::string_view uri) {
  if (!uri.starts_with("file:")) {
    return Fail("sql: a SQLite database opens from a \"file:\" URI");
  }
  SQLiteSetup setup;
  const size_t question = uri.find('?');
  if (question == std::string_view::npos) return setup;
  std::string_view query = uri.substr(question + 1);
  query = query.substr(0, query.find('#'));

  std::vector<std::string> busy;
  std::vector<std::string> others;
  bool have_txlock = false;
  size_t count = 0;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    if (++count > kMaxURIParameters) return Fail("sql: too many URI parameters");
    const size_t eq = part.find('=');
    const std::string name = DZ_TRY(Unescape(part.substr(0, eq)));
    const std::string value =
        eq == std::string_view::npos ? std::string() : DZ_TRY(Unescape(part.substr(eq + 1)));
    if (name == "_pragma") {
      auto pragma = PragmaName(value);
      if (!pragma) return Fail(fmt::format("sql: invalid pragma {}", errors::Quote(value)));
      // Both lists share one limit, so time-outs count towards it too.
      if (busy.size() + others.size() >= kMaxPragmas) return Fail("sql: too many pragmas");
      (IsBusyTimeout(*pragma) ? busy : others).push_back(value);
    } else if (name == "_txlock") {
      if (have_txlock) return Fail("sql: _txlock is given more than once");
      have_txlock = true;
      if (value == "deferred") {
        setup.txlock = SQLiteSetup::TxLock::kDeferred;
      } else if (value == "immediate") {
        setup.txlock = SQLiteSetup::TxLock::kImmediate;
      } else if (value == "exclusive") {
        setup.txlock = SQLiteSetup::TxLock::kExclusive;
      } else {
        return Fail(fmt::format("sql: unknown _txlock {}", errors::Quote(value)));
      }
    }
  }
  // The busy time-out comes first, so that the pragmas after it wait for locks held by other
  // connections; the others run in the bytewise order of their text.
  std::stable_sort(others.begin(), others.end());
  // Several time-outs keep their order from the URI, as only the others are sorted.
  for (const std::string& p : busy) setup.pragmas.push_back("PRAGMA " + p);
  for (const std::string& p : others) setup.pragmas.push_back("PRAGMA " + p);
  return setup;
}

}  // namespace darovidiz::platform::sql
