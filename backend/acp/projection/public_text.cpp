#include "acp/projection/public_text.h"

#include <re2/re2.h>

#include <limits>

#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::acp {
namespace {

namespace text = platform::text;

bool Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsOpening(char c) { return std::string_view("\"'`([<{").find(c) != std::string_view::npos; }

// Whether a private absolute path starts at w (compared without case).
bool PrivatePathAt(std::string_view w) {
  for (std::string_view root :
       {"/home/", "/users/", "/private/", "/tmp/", "/root/", "~/", "~\\", "file://", "\\\\"}) {
    if (w.size() >= root.size() && text::EqualFoldAscii(w.substr(0, root.size()), root)) {
      return true;
    }
  }
  return w.size() >= 3 && text::IsAsciiLetter(w[0]) && w[1] == ':' && (w[2] == '\\' || w[2] == '/');
}

// Where a private path starts in the word: at its start behind opening quotes or brackets, or
// right after an "=" ("--dir=/home/me"); npos when none does.
size_t PrivatePathStart(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && IsOpening(word[i])) ++i;
  if (PrivatePathAt(word.substr(i))) return i;
  for (size_t eq = word.find('='); eq != std::string_view::npos; eq = word.find('=', eq + 1)) {
    size_t at = eq + 1;
    while (at < word.size() && IsOpening(word[at])) ++at;
    if (PrivatePathAt(word.substr(at))) return at;
  }
  return std::string_view::npos;
}

// The start of an assignment to a secret-looking name, an authorisation scheme or a secret flag
// whose value is still to come, ending the text; a name alone may wait for its "=" too.
const RE2& OpenCredentialPattern() {
  static const RE2 pattern(
      R"((?i)(?:(?:\b(?:Bearer|Basic)\s+)?["']?\b[\w-]{0,64}(?:api[_-]?key|access[_-]?token|token|secret|password|passwd|)"
      R"(authorization|credential)[\w-]{0,64}\b["']?\s*(?:(?:=|:)\s*)"
      R"((?:(?:Bearer|Basic)\s*|"[^"\r\n]*|'[^'\r\n]*)?)?)"
      R"(|\b(?:Bearer|Basic)\s*|--(?:api-key|token|secret|password)\s*)$)");
  return pattern;
}

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPEMEnd = "-----END ";

// The end of the PEM block starting at 0 (after the five hyphens that close its END line), or
// npos while that line has not come.
size_t PEMBlockEnd(std::string_view s) {
  const size_t end = s.find(kPEMEnd);
  if (end == std::string_view::npos) return std::string_view::npos;
  const size_t close = s.find("-----", end + kPEMEnd.size());
  return close == std::string_view::npos ? std::string_view::npos : close + 5;
}

// The length of the longest prefix of s that does not end inside a UTF-8 character whose bytes
// have not all come.
size_t WholeCharacters(std::string_view s) {
  size_t start = s.size();
  for (size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const unsigned char lead = static_cast<unsigned char>(s.empty() ? 0 : s[start]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.size() - start < need ? start : s.size();
}

// Sanitize of the text, then each word that is a private path redacted, appended to out.
void AppendWords(std::string& out, std::string_view in) {
  if (in.empty()) return;
  const std::string clean = publicactivity::Sanitize(in, std::numeric_limits<int64_t>::max());
  size_t i = 0;
  while (i < clean.size()) {
    if (Space(clean[i])) {
      out.push_back(clean[i++]);
      continue;
    }
    size_t j = i;
    while (j < clean.size() && !Space(clean[j])) ++j;
    const std::string_view word = std::string_view(clean).substr(i, j - i);
    const size_t at = PrivatePathStart(word);
    if (at == std::string_view::npos) {
      out.append(word);
    } else {
      out.append(word.substr(0, at));
      out.append(kPublicTextRedacted);
    }
    i = j;
  }
}

}  // namespace

std::string PublicText(std::string_view in, size_t bound) {
  if (bound < 1 || bound > kMaxPublicTextBytes) bound = kMaxPublicTextBytes;
  // A key block is judged apart from the text around it, so only the block gives way.
  std::string out;
  std::string_view rest = in;
  for (size_t begin = rest.find(kPEMBegin); begin != std::string_view::npos;
       begin = rest.find(kPEMBegin)) {
    const size_t end = PEMBlockEnd(rest.substr(begin));
    AppendWords(out, rest.substr(0, begin));
    if (end == std::string_view::npos) {
      rest.remove_prefix(begin);
      break;
    }
    AppendWords(out, rest.substr(begin, end));
    rest.remove_prefix(begin + end);
  }
  AppendWords(out, rest);
  if (out.size() > bound) out.resize(text::CutUTF8(out, bound).size());
  return out;
}

std::string PublicTextStream::Push(std::string_view delta) {
  held_.append(delta);
  return Take(false);
}

std::string PublicTextStream::Finish() { return Take(true); }

std::string PublicTextStream::Take(bool all) {
  std::string out;
  while (!held_.empty()) {
    const std::string_view s(held_);
    size_t commit = 0;
    const size_t key = s.find(kPEMBegin);
    if (all) {
      commit = s.size();
    } else if (key != std::string_view::npos) {
      // A key block is judged whole: the text before it first, then the block to its END line.
      const size_t block = PEMBlockEnd(s.substr(key));
      if (key > 0) {
        commit = key;
      } else if (block != std::string_view::npos) {
        commit = block;
      } else if (s.size() > kMaxHeldKeyBytes) {
        commit = s.size();
      }
    } else {
      size_t last = s.size();
      while (last > 0 && !Space(s[last - 1])) --last;
      commit = last;
      if (s.size() - commit > kMaxHeldBytes) {
        commit = WholeCharacters(s);
      } else if (commit > 0) {
        // An assignment, scheme or flag whose value is still to come waits with it.
        re2::StringPiece open;
        const size_t from = commit > 2 * kMaxHeldBytes ? commit - 2 * kMaxHeldBytes : 0;
        if (OpenCredentialPattern().Match(re2::StringPiece(s.data(), commit), from, commit,
                                          RE2::UNANCHORED, &open, 1)) {
          const size_t lead = static_cast<size_t>(open.data() - s.data());
          if (s.size() - lead <= kMaxHeldBytes) commit = lead;
        }
      }
    }
    if (commit == 0) break;
    out += PublicText(s.substr(0, commit), kMaxPublicTextBytes);
    held_.erase(0, commit);
  }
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
  // A title is short and stands for the task: one that merely looks like a credential (its own
  // wider pattern) or holds one by the daemon's routine gives way to the default whole.
  if (joined.empty() || RE2::PartialMatch(joined, kCredential) ||
      !publicactivity::SanitizeKeeps(joined, static_cast<int64_t>(joined.size())) ||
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
