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
bool AlnumChar(char c) { return text::IsAsciiLetter(c) || text::IsAsciiDigit(c); }
std::string_view StripOpening(std::string_view w) {
  while (!w.empty() && (w[0] == '"' || w[0] == '\'' || w[0] == '`' || w[0] == '(' || w[0] == '[' ||
                        w[0] == '<' || w[0] == '{')) {
    w.remove_prefix(1);
  }
  return w;
}

// Whether the (lower-cased) text holds a credential: an api_key=, access_token= or password=
// assignment (with whatever name before it: "db_password=", "export openai_api_key="), a bearer
// value, or a vendor key's prefix not behind a letter or digit (so "task-list" and "risk-free"
// stay ordinary words, while "=sk-...", "'sk-..." and "sk-..." are keys).
bool HoldsCredential(std::string_view lower) {
  for (std::string_view marker : {"api_key=", "access_token=", "password=", "bearer "}) {
    if (lower.find(marker) != std::string_view::npos) return true;
  }
  for (size_t p = lower.find("sk-"); p != std::string_view::npos; p = lower.find("sk-", p + 1)) {
    if (p == 0 || !AlnumChar(lower[p - 1])) return true;
  }
  return false;
}

// Whether the (lower-cased) word carries a private path.
bool PrivatePathWord(std::string_view lower) {
  const std::string_view w = StripOpening(lower);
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
  // A word the bound cuts is judged whole: a key cut short is still a key.
  size_t whole = cut.size();
  while (whole < in.size() && !Space(in[whole])) ++whole;
  if (!MayCarryMarker(in.substr(0, whole))) return std::string(cut);
  const std::string judged = text::AsciiLower(in.substr(0, whole));
  // A credential anywhere blanks the whole text: what belongs to its value cannot be told.
  if (HoldsCredential(judged)) return "";
  std::string out;
  out.reserve(cut.size());
  size_t i = 0;
  while (i < cut.size()) {
    if (Space(cut[i])) {
      out.push_back(cut[i++]);
      continue;
    }
    size_t j = i;
    while (j < cut.size() && !Space(cut[j])) ++j;
    const size_t end = j == cut.size() ? whole : j;
    if (PrivatePathWord(std::string_view(judged).substr(i, end - i))) {
      out.append(kPublicTextRedacted);
    } else {
      out.append(cut.substr(i, j - i));
    }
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
