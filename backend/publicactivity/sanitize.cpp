#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::publicactivity {

namespace {

namespace text = platform::text;

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPrivateKeyEnd = "PRIVATE KEY-----";

// The credential shapes, tried in this order at each position: an assignment to a secret-looking
// name (the name goes too; group 1 is the white space after its "=" or ":", group 2 its value),
// a secret command-line flag with its value, an OpenAI-style secret key (group 3 its body), a
// Stripe or Slack key, an HTTP authorisation scheme with its credential (group 4), a GitHub
// token, an AWS access key id, then the shapes the well-known detectors know: a JSON web token,
// a Google API key, a fine-grained GitHub token, GitLab, npm and Hugging Face tokens and an Azure
// storage account key. A bare value ends at a character outside ASCII unless it begins with one
// (then it runs to white space), so a value written in running text of a script without white
// space takes none of the text after it. A match whose value reads as a word of prose or code
// rather than a secret (AssignmentIsSecret) is no credential.
const RE2& CredentialPattern() {
  static const RE2 pattern(
      R"((?i)(?:)"
      R"(["']?\b[\w-]{0,64}(?:api[_-]?key|access[_-]?token|token|secret|password|passwd|)"
      R"(authorization|credential)[\w-]{0,64}\b["']?\s*(?:=|:)(\s*))"
      R"(("[^"\r\n]*"|'[^'\r\n]*'|(?:Bearer|Basic)\s+(?:(?-i:[^\s,;}\x{80}-\x{10FFFF}]+)|[^\s,;}]+))"
      R"(|(?-i:[^\s,;}&\x{80}-\x{10FFFF}]+)|[^\s,;}&]+))"
      R"(|--(?:api-key|token|secret|password)\s+(?:"[^"\r\n]*"|'[^'\r\n]*')"
      R"(|(?-i:[^\s\x{80}-\x{10FFFF}]+)|\S+))"
      R"(|\bsk-([A-Za-z0-9_-]{8,})\b)"
      R"(|\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}\b)"
      R"(|\bxox[abpr]-[A-Za-z0-9-]{8,}\b)"
      R"(|\b(?:Bearer|Basic)\s+([A-Za-z0-9._~+/=-]{8,})\b)"
      R"(|\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b)"
      R"(|\bAKIA[A-Z0-9]{16}\b)"
      R"(|\beyJ[A-Za-z0-9_-]{4,}\.eyJ[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*)"
      R"(|\bAIza[A-Za-z0-9_-]{30,})"
      R"(|\bgithub_pat_[A-Za-z0-9_]{20,})"
      R"(|\bglpat-[A-Za-z0-9_-]{20,})"
      R"(|\bnpm_[A-Za-z0-9]{30,})"
      R"(|\bhf_[A-Za-z0-9]{30,})"
      R"(|\b(?:Account|SharedAccess)Key=[A-Za-z0-9+/]{16,}={0,2})"
      R"())");
  return pattern;
}

bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Whether a run reads as random rather than as a word: it holds a digit, or an upper-case letter
// after its first character, or (with symbols) any character that is not a letter.
bool LooksRandom(std::string_view v, bool symbols) {
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (AsciiDigit(c) || (i > 0 && AsciiUpper(c))) return true;
    if (symbols && !AsciiLetter(c)) return true;
  }
  return false;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Whether a value is a reference to where a secret is kept rather than the secret: a variable or
// template expression ($TOKEN, ${TOKEN}, ${{ secrets.DB }}, {{ .Token }}, %TOKEN%, <%= x %>), a
// path of identifiers (config.api_key, process.env.SECRET), or a call or a lookup of one
// (get_token(), os.environ["TOKEN"], ENV['KEY']). The first name holds no digit, so a value
// such as "hunter2.x" stays a secret.
bool IsCodeReference(std::string_view v) {
  if (v.empty()) return false;
  if (v[0] == '$' && v.size() > 1 &&
      (v[1] == '{' || v[1] == '(' || v[1] == '_' || AsciiLetter(v[1])))
    return true;
  if (v.starts_with("{{") || v.starts_with("<%") ||
      (v.size() > 2 && v[0] == '%' && v.back() == '%'))
    return true;
  static const RE2 kPath(R"([A-Za-z_][A-Za-z_]*(?:\.[A-Za-z_$][\w$]*)+(?:[(\[].*)?)");
  static const RE2 kCall(R"([A-Za-z_][A-Za-z_]*[(\[].*)");
  return RE2::FullMatch(v, kPath) || RE2::FullMatch(v, kCall);
}

// Whether a value is a placeholder to fill in: in angle brackets (<your-token>), made of one
// repeated mask character (xxxx, ****), beginning with "your" (your_api_key), or capitals and
// underscores only with at least one underscore (YOUR_TOKEN_HERE).
bool IsPlaceholder(std::string_view v) {
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') return true;
  if (v.size() >= 3 && v.find_first_not_of(v[0]) == std::string_view::npos &&
      (v[0] == 'x' || v[0] == 'X' || v[0] == '*' || v[0] == '.'))
    return true;
  if (v.size() > 4 && text::EqualFoldAscii(v.substr(0, 4), "your")) return true;
  bool underscore = false;
  for (char c : v) {
    if (c == '_') {
      underscore = true;
    } else if (!AsciiUpper(c)) {
      return false;
    }
  }
  return underscore;
}

// Whether a value is a mark this routine puts in place of what it redacts, so that a redacted
// text judged again stays as it is.
bool IsMark(std::string_view v) {
  return v.starts_with("[credential") || v.starts_with("[private") || v.starts_with("[redacted]");
}

// Whether the value of an assignment is a secret. name is the assignment's name (as matched,
// quotes included), sign its "=" or ":", ws the white space after the sign, value the value;
// before is the text of the line before the name, after the text after the value. A quoted value
// is a secret when it is not empty; after Bearer or Basic the credential that follows the scheme
// is; a bare value is not when it is a code literal of no value (None, null, nil, undefined,
// true, false), a reference (IsCodeReference), a placeholder or a mark. Otherwise it is a
// secret when nothing parts it from the sign, when the name is in capitals and the sign is "="
// (PASSWORD = hunter), when it is the single value of a line that holds only the assignment
// ("password: letmein"), or when it holds a digit, a symbol or an inner capital; so
// "password= and username=" and "api_key: from the page" stay prose.
bool AssignmentIsSecret(std::string_view name, char sign, std::string_view ws,
                        std::string_view value, std::string_view before, std::string_view after) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
    const std::string_view inner = value.substr(1, value.size() - 2);
    return !inner.empty() && !IsCodeReference(inner) && !IsPlaceholder(inner) && !IsMark(inner);
  }
  bool scheme_given = false;
  for (std::string_view scheme : {"bearer", "basic"}) {
    const char after_scheme = value.size() > scheme.size() ? value[scheme.size()] : 'x';
    if (text::EqualFoldAscii(value.substr(0, scheme.size()), scheme) &&
        (after_scheme == ' ' || (after_scheme >= '\t' && after_scheme <= '\r'))) {
      // Named as an authorisation (the name says what it is): any credential after the scheme.
      std::string_view credential = value.substr(scheme.size());
      while (!credential.empty() &&
             (credential[0] == ' ' || (credential[0] >= '\t' && credential[0] <= '\r'))) {
        credential.remove_prefix(1);
      }
      value = credential;
      ws = {};
      scheme_given = true;
      break;
    }
  }
  // Closing punctuation of the sentence or the call around it is not part of the value.
  std::string_view v = value;
  while (!v.empty() && std::string_view(").,:!?'\"]>").find(v.back()) != std::string_view::npos) {
    v.remove_suffix(1);
  }
  if (v.empty()) return false;
  for (std::string_view literal : {"none", "null", "nil", "undefined", "true", "false"}) {
    if (text::EqualFoldAscii(v, literal)) return false;
  }
  if (IsCodeReference(v) || IsPlaceholder(v) || IsPlaceholder(value) || IsMark(v)) return false;
  if (ws.empty() || scheme_given) return true;
  std::string_view bare = name;
  while (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
  while (!bare.empty() && (Blank(bare.back()) || bare.back() == '"' || bare.back() == '\''))
    bare.remove_suffix(1);
  bool capitals = !bare.empty();
  for (char c : bare) capitals = capitals && !(c >= 'a' && c <= 'z');
  if (capitals && sign == '=') return true;
  // The line holds the assignment alone: white space, a list dash or "export" before it, and
  // only white space after its value.
  std::string_view lead = before;
  while (!lead.empty() && (Blank(lead.back()) || lead.back() == '-')) lead.remove_suffix(1);
  if (lead.ends_with("export")) lead.remove_suffix(6);
  bool alone = true;
  for (char c : lead) alone = alone && (Blank(c) || c == '-');
  size_t end = 0;
  while (end < after.size() && Blank(after[end])) ++end;
  alone = alone && (end == after.size() || after[end] == '\n' || after[end] == '\r');
  return alone || LooksRandom(v, true);
}

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Every credential of s replaced by the redaction text. A match that turns out to be no
// credential is left as it is and the search goes on from its next byte, so a shape that starts
// later within it is still found.
void RedactCredentials(std::string& s) {
  const RE2& pattern = CredentialPattern();
  re2::StringPiece groups[5];
  const std::string_view whole(s);
  std::string out;
  size_t copied = 0, at = 0;
  bool changed = false;
  while (at <= whole.size() && pattern.Match(re2::StringPiece(whole.data(), whole.size()), at,
                                             whole.size(), RE2::UNANCHORED, groups, 5)) {
    const size_t start = static_cast<size_t>(groups[0].data() - whole.data());
    bool secret = true;
    if (groups[2].data() != nullptr) {
      const size_t sign = static_cast<size_t>(groups[1].data() - whole.data()) - 1;
      const size_t line = whole.rfind('\n', start);
      const size_t line_start = line == std::string_view::npos ? 0 : line + 1;
      const size_t value_end =
          static_cast<size_t>(groups[2].data() - whole.data()) + groups[2].size();
      secret = AssignmentIsSecret(whole.substr(start, sign - start), whole[sign], View(groups[1]),
                                  View(groups[2]), whole.substr(line_start, start - line_start),
                                  whole.substr(value_end));
    } else if (groups[3].data() != nullptr) {
      secret = LooksRandom(View(groups[3]), false);
    } else if (groups[4].data() != nullptr) {
      secret = LooksRandom(View(groups[4]), true) && !IsPlaceholder(View(groups[4]));
    }
    if (!secret) {
      at = start + 1;
      continue;
    }
    out.append(whole.substr(copied, start - copied));
    out.append(kCredentialRedacted);
    copied = start + groups[0].size();
    at = groups[0].empty() ? copied + 1 : copied;
    changed = true;
  }
  if (!changed) return;
  out.append(whole.substr(copied));
  s = std::move(out);
}

// Whether s holds a credential RedactCredentials would replace.
bool HoldsCredential(std::string_view s) {
  std::string copy(s);
  RedactCredentials(copy);
  return copy != s;
}

// The user name and password of a URL of any scheme, in ASCII; the scheme is group 1.
const RE2& URLUserInfoPattern() {
  static const RE2 pattern(
      R"((?i)\b([a-z][a-z0-9+.-]*://)(?-i:[^\s/@:\x{80}-\x{10FFFF}]+:[^\s/@\x{80}-\x{10FFFF}]+)@)");
  return pattern;
}

// Whether text may hold a credential: every shape of the pattern holds one of the words "key",
// "token", "secret", "passw", "authorization", "credential", "sk-", "sk_", "rk_", "xox", "bearer",
// "basic", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "akia", "eyj", "aiza", "glpat-", "npm_" or
// "hf_" or "github_pat_", compared without case. RE2's case
// folding also matches KELVIN SIGN for k and LATIN SMALL LETTER LONG S for s; a text holding either
// is always given to the pattern.
//
// One pass over the text for the few bytes each word must hold at a known place (its anchor:
// "k" of key, token, sk-, sk_, rk_ and akia, "x" of xox, "c" of secret, credential and basic, "w"
// of passw, "z" of authorization and aiza, "b" of bearer, "_" of the GitHub, npm and Hugging
// Face prefixes, "j" of eyj, "g" of glpat- and github_pat_, the first byte of KELVIN SIGN); only
// at an anchor are the words that hold it compared. LONG S is searched for on its own.
enum class Anchor : uint8_t { kNone, kK, kC, kW, kZ, kB, kX, kJ, kG, kUnderscore, kE2 };
constexpr std::array<Anchor, 256> kAnchors = [] {
  std::array<Anchor, 256> t{};
  for (const auto& [c, a] :
       {std::pair{'k', Anchor::kK}, std::pair{'c', Anchor::kC}, std::pair{'w', Anchor::kW},
        std::pair{'z', Anchor::kZ}, std::pair{'b', Anchor::kB}, std::pair{'x', Anchor::kX},
        std::pair{'j', Anchor::kJ}, std::pair{'g', Anchor::kG}}) {
    t[static_cast<unsigned char>(c)] = a;
    t[static_cast<unsigned char>(c - 'a' + 'A')] = a;
  }
  t['_'] = Anchor::kUnderscore;
  t[0xE2] = Anchor::kE2;
  return t;
}();

bool MayHoldCredential(std::string_view text) {
  const size_t n = text.size();
  if (text.find("\xc5\xbf") != std::string_view::npos) return true;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Whether the word (lower case) stands at j - back.
  const auto at = [&](size_t j, size_t back, std::string_view word) {
    if (j < back) return false;
    const size_t i = j - back;
    if (n - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (lower(text[i + k]) != word[k]) return false;
    }
    return true;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t j = 0;
  for (;;) {
    while (j + 4 <= n && kAnchors[bytes[j]] == Anchor::kNone &&
           kAnchors[bytes[j + 1]] == Anchor::kNone && kAnchors[bytes[j + 2]] == Anchor::kNone &&
           kAnchors[bytes[j + 3]] == Anchor::kNone) {
      j += 4;
    }
    while (j < n && kAnchors[bytes[j]] == Anchor::kNone) ++j;
    if (j == n) return false;
    switch (kAnchors[bytes[j]]) {
      case Anchor::kK:
        if (at(j, 0, "key") || at(j, 2, "token") || at(j, 1, "sk-") || at(j, 1, "sk_") ||
            at(j, 1, "rk_") || at(j, 1, "akia"))
          return true;
        break;
      case Anchor::kC:
        if (at(j, 2, "secret") || at(j, 0, "credential") || at(j, 4, "basic")) return true;
        break;
      case Anchor::kW:
        if (at(j, 4, "passw")) return true;
        break;
      case Anchor::kZ:
        if (at(j, 7, "authorization") || at(j, 2, "aiza")) return true;
        break;
      case Anchor::kB:
        if (at(j, 0, "bearer")) return true;
        break;
      case Anchor::kX:
        if (at(j, 0, "xox")) return true;
        break;
      case Anchor::kJ:
        if (at(j, 2, "eyj")) return true;
        break;
      case Anchor::kG:
        if (at(j, 0, "glpat-") || at(j, 0, "github_pat_")) return true;
        break;
      case Anchor::kUnderscore:
        if (j >= 3 && lower(text[j - 3]) == 'g' && lower(text[j - 2]) == 'h') {
          const char c = lower(text[j - 1]);
          if (c == 'p' || c == 'o' || c == 'u' || c == 's' || c == 'r') return true;
        }
        if (at(j, 3, "npm_") || at(j, 2, "hf_")) return true;
        break;
      case Anchor::kE2:
        if (n - j >= 3 && text[j + 1] == '\x84' && text[j + 2] == '\xaa') return true;
        break;
      case Anchor::kNone:
        break;
    }
    ++j;
  }
}

// What the control-character pass does with each byte of valid UTF-8: keep it, drop it (a
// control character of one byte: below 0x20 but tab and line feed, and DEL), or look at the
// next byte (0xC2 begins U+0080 to U+009F, the two-byte controls, when the next byte is 0x80 to
// 0x9F). No other byte of valid UTF-8 is part of a dropped control character.
enum class ByteClass : uint8_t { kKeep, kDrop, kC2 };
constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F ? ByteClass::kDrop
           : b == 0xC2                                       ? ByteClass::kC2
                                                             : ByteClass::kKeep;
  }
  return t;
}();

// The length of the dropped control character at i of valid UTF-8 text, or 0 when none is.
size_t DroppedAt(const unsigned char* bytes, size_t n, size_t i) {
  switch (kByteClass[bytes[i]]) {
    case ByteClass::kKeep:
      return 0;
    case ByteClass::kDrop:
      return 1;
    case ByteClass::kC2:
      return i + 1 < n && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F ? 2 : 0;
  }
  return 0;
}

// Whether all eight bytes of x (in any order) are printable ASCII, 0x20 to 0x7E, so that the
// control-character pass keeps them: a byte below 0x20 borrows, DEL carries into bit 7 and
// any other byte has bit 7 set. A neighbour's borrow or carry can only mark a byte that stays
// (it is then looked at on its own).
bool AllPrintable(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  return ((x | (x - 0x20 * kOnes) | (x + kOnes)) & (0x80 * kOnes)) == 0;
}

// The end of the run of kept bytes of valid UTF-8 text from i.
size_t KeptRunEnd(const unsigned char* bytes, size_t n, size_t i) {
  for (;;) {
    for (uint64_t x; i + 8 <= n && (std::memcpy(&x, bytes + i, 8), AllPrintable(x));) i += 8;
    while (i < n && kByteClass[bytes[i]] == ByteClass::kKeep) ++i;
    if (i == n || DroppedAt(bytes, n, i) > 0) return i;
    ++i;  // 0xC2 of a character that stays
  }
}

// Whether valid UTF-8 text holds a control character that Sanitize drops.
bool HoldsDroppedControl(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return KeptRunEnd(bytes, text.size(), 0) < text.size();
}

bool HoldsInvisible(std::string_view s) {
  for (size_t i = s.find_first_of("\xe2\xef\xc2"); i != std::string_view::npos;
       i = s.find_first_of("\xe2\xef\xc2", i + 1)) {
    if (InvisibleAt(s, i) > 0) return true;
  }
  return false;
}

bool AsciiGraphic(char c) { return c > ' ' && c < 0x7F; }

// The text without the invisible characters that stand inside a run of visible ASCII (between
// two of its characters), where they hide a name or a key from the patterns ("pass\u200bword").
std::string WithoutInvisibleInWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = InvisibleAt(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && (n = InvisibleAt(s, j)) > 0) j += n;
    const bool inside =
        !out.empty() && AsciiGraphic(out.back()) && j < s.size() && AsciiGraphic(s[j]);
    if (!inside) out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Sanitize of text, worked on in place, whose validity as UTF-8 the caller may already know.
std::string SanitizeOwned(std::string s, int64_t limit, std::optional<bool> valid) {
  if (s.find(kPEMBegin) != std::string::npos && s.find(kPrivateKeyEnd) != std::string::npos) {
    return std::string(kPrivateKeyRedacted);
  }
  // Invalid bytes become U+FFFD first, so that the patterns see one character per invalid byte
  // (as the control-character pass would leave them anyway).
  if (!valid.value_or(text::ValidUTF8(s))) s = text::ToValidUTF8(s);
  static const std::string url_rewrite = "\\1" + std::string(kCredentialRedacted) + "@";
  // An invisible character inside a name or key does not hide it: when the text without them
  // holds a credential, that text is the one judged.
  if (HoldsInvisible(s)) {
    std::string seen = WithoutInvisibleInWords(s);
    if (seen.size() != s.size() &&
        ((MayHoldCredential(seen) && HoldsCredential(seen)) ||
         (seen.find('@') != std::string::npos && RE2::PartialMatch(seen, URLUserInfoPattern())))) {
      s = std::move(seen);
    }
  }
  if (MayHoldCredential(s)) RedactCredentials(s);
  if (s.find('@') != std::string::npos) RE2::GlobalReplace(&s, URLUserInfoPattern(), url_rewrite);

  // Control characters go; the text after them moves up over them, eight bytes at a time where
  // all eight stay.
  auto* bytes = reinterpret_cast<unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = KeptRunEnd(bytes, n, 0);
  if (i < n) {
    size_t kept = i;
    while (i < n) {
      uint64_t x;
      if (i + 8 <= n && (std::memcpy(&x, bytes + i, 8), AllPrintable(x))) {
        std::memcpy(bytes + kept, &x, 8);
        kept += 8;
        i += 8;
      } else if (const size_t dropped = DroppedAt(bytes, n, i); dropped > 0) {
        i += dropped;
      } else {
        bytes[kept++] = bytes[i++];
      }
    }
    s.resize(kept);
    // A control character inside a credential ("API_KEY\x7f=abc123") hid it from the patterns,
    // and dropping it has just put the credential back together: the patterns run again over
    // the text without them.
    if (kept < n) {
      if (MayHoldCredential(s)) RedactCredentials(s);
      if (s.find('@') != std::string::npos)
        RE2::GlobalReplace(&s, URLUserInfoPattern(), url_rewrite);
    }
  }

  if (static_cast<int64_t>(s.size()) <= limit) return s;
  if (limit < static_cast<int64_t>(kTruncatedMarker.size())) return {};
  s.resize(text::CutUTF8(s, static_cast<size_t>(limit) - kTruncatedMarker.size()).size());
  s.append(kTruncatedMarker);
  return s;
}

}  // namespace

size_t InvisibleAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (s.size() - i >= 3 && b(0) == 0xE2 &&
      ((b(1) == 0x80 && b(2) >= 0x8B && b(2) <= 0x8D) || (b(1) == 0x81 && b(2) == 0xA0)))
    return 3;
  if (s.size() - i >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;
  if (s.size() - i >= 2 && b(0) == 0xC2 && b(1) == 0xAD) return 2;
  return 0;
}

std::string Sanitize(std::string_view input, int64_t limit) {
  return SanitizeOwned(std::string(input), limit, std::nullopt);
}

namespace {

// Whether the cheap checks alone prove that Sanitize leaves input as it is: within the limit,
// valid UTF-8, no dropped control character, not a private-key block, no credential or URL user
// information the patterns find (the cheap checks first). Anything else is decided by Sanitize
// itself.
bool PlainlyKept(std::string_view input, int64_t limit, std::optional<bool>& valid) {
  if (static_cast<int64_t>(input.size()) > limit) return false;
  valid = text::ValidUTF8(input);
  return *valid && !HoldsDroppedControl(input) && !HoldsInvisible(input) &&
         !(input.find(kPEMBegin) != std::string_view::npos &&
           input.find(kPrivateKeyEnd) != std::string_view::npos) &&
         !(MayHoldCredential(input) && HoldsCredential(input)) &&
         !(input.find('@') != std::string_view::npos &&
           RE2::PartialMatch(input, URLUserInfoPattern()));
}

}  // namespace

bool SanitizeKeeps(std::string_view input, int64_t limit) {
  std::optional<bool> valid;
  return PlainlyKept(input, limit, valid) ||
         SanitizeOwned(std::string(input), limit, valid) == input;
}

void SanitizeInPlace(std::string& text, int64_t limit) {
  std::optional<bool> valid;
  if (!PlainlyKept(text, limit, valid)) text = SanitizeOwned(std::move(text), limit, valid);
}

}  // namespace darovidiz::publicactivity
