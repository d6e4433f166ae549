#include "acp/projection/public_text.h"

#include <re2/re2.h>

#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

namespace text = platform::text;

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool KeyChar(char c) {
  return text::IsAsciiLetter(c) || text::IsAsciiDigit(c) || c == '_' || c == '-';
}
bool BearerChar(char c) { return KeyChar(c) || c == '.' || c == '~'; }
bool AlnumChar(char c) { return text::IsAsciiLetter(c) || text::IsAsciiDigit(c); }
bool Quote(char c) { return c == '"' || c == '\'' || c == '`'; }
std::string_view StripOpening(std::string_view w) {
  while (!w.empty() && (w[0] == '"' || w[0] == '\'' || w[0] == '`' || w[0] == '(' || w[0] == '[' ||
                        w[0] == '<' || w[0] == '{')) {
    w.remove_prefix(1);
  }
  return w;
}

size_t RunOf(std::string_view s, bool (*pred)(char)) {
  size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  return n;
}

// Whether the (lower-cased) word is a bearer scheme word whose value is the next word.
bool BearerWord(std::string_view lower) { return StripOpening(lower) == "bearer"; }

// What an assignment found in a word leaves for the words after it.
struct Carry {
  bool value_next = false;  // the value is the next word ("password= hunter2")
  char open_quote = 0;      // the value opened a quote the word does not close
};

// Whether the (lower-cased) word holds a vendor key: the prefix not behind a letter or digit
// (so "task-list" and "risk-free" stay ordinary words), followed by a key's characters.
bool VendorKey(std::string_view lower) {
  for (size_t p = lower.find("sk-"); p != std::string_view::npos; p = lower.find("sk-", p + 1)) {
    if (p > 0 && AlnumChar(lower[p - 1])) continue;
    if (RunOf(lower.substr(p + 3), KeyChar) >= 8) return true;
  }
  return false;
}

// Whether the (lower-cased) word carries a credential or a private path; *carry says how far an
// assignment's value reaches past the word. A name may stand before the assignment
// ("db_password=", "openai_api_key=", "export api_key=").
bool SecretWord(std::string_view lower, Carry* carry) {
  const std::string_view w = StripOpening(lower);
  if (VendorKey(lower)) return true;
  for (std::string_view name : {"api_key=", "access_token=", "password="}) {
    const size_t p = lower.find(name);
    if (p == std::string_view::npos) continue;
    const std::string_view value = lower.substr(p + name.size());
    if (value.empty()) {
      carry->value_next = true;
    } else if (Quote(value[0]) && value.find(value[0], 1) == std::string_view::npos) {
      carry->open_quote = value[0];
    }
    return true;
  }
  if (lower.find("\\\\") != std::string_view::npos) return true;
  for (std::string_view path : {"/users/", "/home/", "/private/", "/tmp/", "c:\\", "d:\\"}) {
    // Anywhere in the word (behind a scheme, "file:///Users/...", a quote, a bracket or
    // another path alike), but for the path of a web address, which names no file here
    // ("https://example.com/users/1").
    const bool web = w.starts_with("http://") || w.starts_with("https://");
    if (!web && lower.find(path) != std::string_view::npos) return true;
  }
  return false;
}

// Whether any marker may be present at all (most chunks hold none).
bool MayCarryMarker(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-' || c == '=' || c == '\\' || c == '/') return true;
    if ((c == 'b' || c == 'B') && i + 6 <= s.size() &&
        text::EqualFoldAscii(s.substr(i, 6), "bearer")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string SanitizePublicText(std::string_view in, size_t bound) {
  if (in.find('\0') != std::string_view::npos) return "";
  if (bound < 1 || bound > kMaxPublicTextBytes) bound = kMaxPublicTextBytes;
  const std::string_view cut = text::CutUTF8(in, bound);
  if (!MayCarryMarker(cut)) return std::string(cut);
  std::string out;
  out.reserve(cut.size());
  Carry carry;
  bool bearer_next = false;
  size_t i = 0;
  while (i < cut.size()) {
    if (Space(cut[i])) {
      out.push_back(cut[i++]);
      continue;
    }
    size_t j = i;
    while (j < cut.size() && !Space(cut[j])) ++j;
    const std::string_view word = cut.substr(i, j - i);
    // A word the bound cuts is judged whole: a key cut short is still a key.
    size_t whole = j;
    if (j == cut.size()) {
      while (whole < in.size() && !Space(in[whole])) ++whole;
    }
    const std::string lower = text::AsciiLower(in.substr(i, whole - i));
    // A value that is the next word, or the rest of a quoted value that spans words.
    bool secret_value = carry.value_next || carry.open_quote != 0 ||
                        (bearer_next && RunOf(StripOpening(word), BearerChar) >= 8);
    if (carry.value_next && !lower.empty() && Quote(lower[0]) &&
        lower.find(lower[0], 1) == std::string::npos) {
      carry.open_quote = lower[0];
    } else if (carry.open_quote != 0 && lower.find(carry.open_quote) != std::string::npos) {
      carry.open_quote = 0;
    }
    carry.value_next = false;
    if (SecretWord(lower, &carry) || secret_value) {
      out.append(kPublicTextRedacted);
    } else {
      out.append(word);
    }
    bearer_next = BearerWord(lower);
    i = j;
  }
  // A redaction may be longer than what it replaced.
  if (out.size() > bound) out.resize(text::CutUTF8(out, bound).size());
  return out;
}

Correlation BoundedCorrelation(const canonical::Value& v) {
  if (!v.IsString()) return {};
  const std::string_view s = v.AsString();
  return {std::string(s), !s.empty() && s.size() <= 512 && s.find('\0') == std::string_view::npos};
}

bool BoundedPrivatePath(const canonical::Value& v) {
  if (!v.IsString()) return false;
  const std::string_view s = v.AsString();
  return !s.empty() && s.size() <= 1024 && s.find('\0') == std::string_view::npos;
}

std::string SafeTitle(const canonical::Value& v) {
  if (!v.IsString()) return std::string(kDefaultTaskTitle);
  const std::string valid = text::ToValidUTF8(v.AsString());
  std::string joined;
  joined.reserve(valid.size());
  bool pending_space = false;
  for (size_t i = 0; i < valid.size();) {
    const text::Rune r = text::DecodeRune(std::string_view(valid).substr(i));
    const std::string_view bytes = std::string_view(valid).substr(i, r.len);
    i += r.len;
    const bool control = r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F);
    if (control || text::IsSpace(r.cp)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !joined.empty()) joined.push_back(' ');
    pending_space = false;
    joined.append(bytes);
  }
  static const RE2 kCredential(
      R"((?i)\b(?:api[_-]?key|access[_-]?token|token|secret|password|authorization)\s*[=:]\s*\S)"
      R"(|\bsk-[A-Za-z0-9_-]{8,}|\bbearer\s+[A-Za-z0-9._~-]{8,})");
  static const RE2 kPrivatePath(
      R"((?i)[A-Za-z]:[/\\]|\\\\|(?:^|[\s"'`])~[/\\])"
      R"(|(?:^|[\s"'`])/(?:users|home|etc|var|tmp|private|opt|mnt|workspace)(?:[/\\]|$))");
  if (joined.empty() || RE2::PartialMatch(joined, kCredential) ||
      RE2::PartialMatch(joined, kPrivatePath)) {
    return std::string(kDefaultTaskTitle);
  }
  size_t kept = 0, bytes = 0;
  for (size_t i = 0; i < joined.size() && kept < 256;) {
    const size_t len = text::DecodeRune(std::string_view(joined).substr(i)).len;
    if (bytes + len > 512) break;
    bytes += len;
    i += len;
    ++kept;
  }
  joined.resize(bytes);
  return joined;
}

}  // namespace darovidiz::acp
