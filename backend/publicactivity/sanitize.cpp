#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::publicactivity {

namespace {

namespace text = platform::text;

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPrivateKeyEnd = "PRIVATE KEY-----";

// The credential shapes, tried in this order at each position: an assignment to a secret-looking
// name (the name goes too), a secret command-line flag with its value, an OpenAI-style secret
// key, an HTTP authorisation scheme with its credential, a GitHub token, an AWS access key id.
const RE2& CredentialPattern() {
  static const RE2 pattern(
      R"((?i)(?:)"
      R"(["']?\b[\w-]{0,64}(?:api[_-]?key|access[_-]?token|token|secret|password|passwd|)"
      R"(authorization|credential)[\w-]{0,64}\b["']?\s*(?:=|:)\s*)"
      R"((?:"[^"\r\n]*"|'[^'\r\n]*'|(?:Bearer|Basic)\s+[^\s,;}]+|[^\s,;}&]+))"
      R"(|--(?:api-key|token|secret|password)\s+(?:"[^"\r\n]*"|'[^'\r\n]*'|\S+))"
      R"(|\bsk-[A-Za-z0-9_-]{8,}\b)"
      R"(|\b(?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{8,}\b)"
      R"(|\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b)"
      R"(|\bAKIA[A-Z0-9]{16}\b)"
      R"())");
  return pattern;
}

// The user name and password of an http or https URL; the scheme is group 1.
const RE2& URLUserInfoPattern() {
  static const RE2 pattern(R"((?i)(https?://)[^\s/@:]+:[^\s/@]+@)");
  return pattern;
}

// Whether text may hold a credential: every shape of the pattern holds one of the words "key",
// "token", "secret", "passw", "authorization", "credential", "sk-", "bearer", "basic", "ghp_",
// "gho_", "ghu_", "ghs_", "ghr_" or "akia", compared without case. RE2's case folding also
// matches KELVIN SIGN for k and LATIN SMALL LETTER LONG S for s; a text holding either is always
// given to the pattern. One pass: where a pair of bytes can begin a word, the words it begins
// are compared.
// The pairs of bytes that can begin a word of MayHoldCredential, each byte with bit 0x20 set (so
// a letter in either case gives the same pair): a filter the byte pairs of a text pass through
// before the words are compared.
class WordStarts {
 public:
  WordStarts() {
    for (std::string_view pair : {"ke", "to", "se", "sk", "pa", "au", "ak", "cr", "be", "ba", "gh",
                                  "\xe2\x84", "\xc5\xbf"}) {
      const unsigned key = Key(pair[0], pair[1]);
      bits_[key >> 6] |= uint64_t{1} << (key & 63);
    }
  }
  static unsigned Key(char a, char b) {
    return (static_cast<unsigned>(static_cast<unsigned char>(a) | 0x20) << 8) |
           (static_cast<unsigned char>(b) | 0x20);
  }
  bool Has(char a, char b) const {
    const unsigned key = Key(a, b);
    return (bits_[key >> 6] >> (key & 63)) & 1;
  }

 private:
  uint64_t bits_[1024] = {};
};

bool MayHoldCredential(std::string_view text) {
  static const WordStarts starts;
  const size_t n = text.size();
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Whether the word (lower case) stands at i.
  const auto at = [&](size_t i, std::string_view word) {
    if (n - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (lower(text[i + k]) != word[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i + 1 < n; ++i) {
    if (!starts.Has(text[i], text[i + 1])) [[likely]]
      continue;
    switch (lower(text[i])) {
      case 'k':
        if (at(i, "key")) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      case 's':
        if (at(i, "secret") || at(i, "sk-")) return true;
        break;
      case 'p':
        if (at(i, "passw")) return true;
        break;
      case 'a':
        if (at(i, "authorization") || at(i, "akia")) return true;
        break;
      case 'c':
        if (at(i, "credential")) return true;
        break;
      case 'b':
        if (at(i, "bearer") || at(i, "basic")) return true;
        break;
      case 'g':
        if (n - i >= 4 && lower(text[i + 1]) == 'h' && text[i + 3] == '_') {
          const char c = lower(text[i + 2]);
          if (c == 'p' || c == 'o' || c == 'u' || c == 's' || c == 'r') return true;
        }
        break;
      case '\xe2':
        if (n - i >= 3 && text[i + 1] == '\x84' && text[i + 2] == '\xaa') return true;
        break;
      case '\xc5':
        if (text[i + 1] == '\xbf') return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool IsDroppedControl(char32_t cp) {
  if (cp == '\t' || cp == '\n') return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Whether valid UTF-8 text holds a control character that Sanitize drops.
bool HoldsDroppedControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (IsDroppedControl(b)) return true;
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(text.substr(i));
    if (IsDroppedControl(r.cp)) return true;
    i += r.len;
  }
  return false;
}

}  // namespace

std::string Sanitize(std::string_view input, int64_t limit) {
  if (input.find(kPEMBegin) != std::string_view::npos &&
      input.find(kPrivateKeyEnd) != std::string_view::npos) {
    return std::string(kPrivateKeyRedacted);
  }
  // Invalid bytes become U+FFFD first, so that the patterns see one character per invalid byte
  // (as the control-character pass would leave them anyway).
  std::string out = text::ValidUTF8(input) ? std::string(input) : text::ToValidUTF8(input);
  static const std::string credential_rewrite(kCredentialRedacted);
  static const std::string url_rewrite = "\\1" + std::string(kCredentialRedacted) + "@";
  if (MayHoldCredential(out)) RE2::GlobalReplace(&out, CredentialPattern(), credential_rewrite);
  if (out.find('@') != std::string::npos) {
    RE2::GlobalReplace(&out, URLUserInfoPattern(), url_rewrite);
  }

  // Control characters go; the runs of text between them are copied whole.
  std::string clean;
  const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < out.size()) {
    const unsigned char b = bytes[i];
    size_t len = 1;
    if (b >= 0x80) {
      const text::Rune r = text::DecodeRune(std::string_view(out).substr(i));
      len = r.len;
      if (!IsDroppedControl(r.cp)) {
        i += len;
        continue;
      }
    } else if (!IsDroppedControl(b)) {
      ++i;
      continue;
    }
    if (clean.empty()) clean.reserve(out.size());
    clean.append(out, start, i - start);
    i += len;
    start = i;
  }
  if (start == 0) {
    clean = std::move(out);
  } else {
    clean.append(out, start);
  }

  if (static_cast<int64_t>(clean.size()) <= limit) return clean;
  if (limit < static_cast<int64_t>(kTruncatedMarker.size())) return {};
  std::string cut(text::CutUTF8(clean, static_cast<size_t>(limit) - kTruncatedMarker.size()));
  cut.append(kTruncatedMarker);
  return cut;
}

bool SanitizeKeeps(std::string_view input, int64_t limit) {
  // Each step of Sanitize leaves such a text as it is: within the limit, valid UTF-8, no dropped
  // control character, not a private-key block, no credential or URL user information the
  // patterns find (the cheap checks first). Anything else is decided by Sanitize itself.
  const bool kept = static_cast<int64_t>(input.size()) <= limit && text::ValidUTF8(input) &&
                    !HoldsDroppedControl(input) &&
                    !(input.find(kPEMBegin) != std::string_view::npos &&
                      input.find(kPrivateKeyEnd) != std::string_view::npos) &&
                    !(MayHoldCredential(input) && RE2::PartialMatch(input, CredentialPattern())) &&
                    !(input.find('@') != std::string_view::npos &&
                      RE2::PartialMatch(input, URLUserInfoPattern()));
  return kept || Sanitize(input, limit) == input;
}

}  // namespace darovidiz::publicactivity
