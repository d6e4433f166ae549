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

bool Ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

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

// Whether a path may start after c: white space, an opening quote or bracket, "=", ":" or ",",
// or the last byte of a character outside ASCII.
bool PathMayFollow(char c) {
  return Space(c) || IsOpening(c) || c == '=' || c == ':' || c == ',' || !Ascii(c);
}

// Whether a path ends at c.
bool PathEndsAt(char c) {
  return Space(c) || !Ascii(c) || std::string_view("\"'`)]}>,;").find(c) != std::string_view::npos;
}

// Sanitize of the text, then each absolute path made relative to the workspace or redacted,
// appended to out.
void AppendWords(std::string& out, std::string_view in, std::string_view workspace) {
  if (in.empty()) return;
  const std::string clean = publicactivity::Sanitize(in, std::numeric_limits<int64_t>::max());
  const std::string_view c(clean);
  size_t copied = 0;
  for (size_t i = 0; i < c.size();) {
    const char first = c[i];
    const bool may_start = first == '/' || first == '~' || first == '\\' || first == 'f' ||
                           first == 'F' || text::IsAsciiLetter(first);
    if (!may_start || (i > 0 && !PathMayFollow(c[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < c.size() && !PathEndsAt(c[end])) ++end;
    // The sentence's punctuation after a path is not part of it.
    while (end > i && std::string_view(".:!?").find(c[end - 1]) != std::string_view::npos) --end;
    const std::string_view path = c.substr(i, end - i);
    if (!workspace.empty() && path.starts_with(workspace) &&
        (path.size() == workspace.size() || path[workspace.size()] == '/')) {
      out.append(c.substr(copied, i - copied));
      const std::string_view inside = path.substr(std::min(path.size(), workspace.size() + 1));
      out.append(inside.empty() ? std::string_view(".") : inside);
      copied = i = end;
    } else if (PrivatePathAt(path)) {
      out.append(c.substr(copied, i - copied));
      out.append(kPublicTextRedacted);
      copied = i = end;
    } else {
      ++i;
    }
  }
  out.append(c.substr(copied));
}

// The start of an assignment to a secret-looking name, an authorisation scheme or a secret flag
// whose value has not ended, ending the text; a name alone may wait for its "=" too. A bare value
// that begins outside ASCII runs on to white space, so it stays open across such characters.
const RE2& OpenCredentialPattern() {
  static const RE2 pattern(
      R"((?i)(?:(?:\b(?:Bearer|Basic)\s+)?["']?\b[\w-]{0,64}(?:api[_-]?key|access[_-]?token|token|secret|password|passwd|)"
      R"(authorization|credential)[\w-]{0,64}\b["']?\s*(?:(?:=|:)\s*)"
      R"((?:(?:Bearer|Basic)\s*|(?:Bearer|Basic)\s+[^\x00-\x7f][^\s,;}]*|"[^"\r\n]*|'[^'\r\n]*)"
      R"(|[^\x00-\x7f][^\s,;}&]*)?)?)"
      R"(|\b(?:Bearer|Basic)\s*|--(?:api-key|token|secret|password)\s*)"
      R"(|--(?:api-key|token|secret|password)\s+(?:[^\x00-\x7f]\S*|"[^"\r\n]*|'[^'\r\n]*))$)");
  return pattern;
}

// A line that so far holds only an assignment to a secret-looking name and its value, which is
// a secret when nothing else follows it on the line.
const RE2& OpenConfigLinePattern() {
  static const RE2 pattern(
      R"((?i)[ \t]*(?:-[ \t]*)?(?:export[ \t]+)?["']?[\w-]{0,64}(?:api[_-]?key|access[_-]?token|)"
      R"(token|secret|password|passwd|authorization|credential)[\w-]{0,64}["']?[ \t]*[=:][ \t]*)"
      R"(\S+[ \t]*)");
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

// The length of the UTF-8 character whose lead byte is b (1 for a stray continuation byte).
size_t CharLength(unsigned char b) { return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

// Whether the character at i is an invisible one, which stands inside the runs it would hide a
// name in.
bool Invisible(std::string_view s, size_t i) { return publicactivity::InvisibleAt(s, i) > 0; }

// The last place in s[from, size) after which the text may be cut: after white space, or after
// a whole character outside ASCII (not an invisible one); 0 when there is none. A run of visible
// ASCII (where every credential lies) is never cut.
size_t LastCut(std::string_view s, size_t from) {
  for (size_t p = s.size(); p > from; --p) {
    const char c = s[p - 1];
    if (Space(c)) return p;
    if (Ascii(c)) continue;
    // The start of the character that holds byte p - 1.
    size_t start = p - 1;
    while (start > 0 && p - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const size_t len = CharLength(static_cast<unsigned char>(s[start]));
    if (start + len == p && !Invisible(s, start)) return p;
  }
  return 0;
}

}  // namespace

std::string PublicText(std::string_view in, size_t bound, std::string_view workspace) {
  if (bound < 1 || bound > kMaxPublicTextBytes) bound = kMaxPublicTextBytes;
  while (workspace.size() > 1 && workspace.back() == '/') workspace.remove_suffix(1);
  if (workspace.size() < 2 || workspace[0] != '/') workspace = {};
  // A key block is judged apart from the text around it, so only the block gives way.
  std::string out;
  std::string_view rest = in;
  for (size_t begin = rest.find(kPEMBegin); begin != std::string_view::npos;
       begin = rest.find(kPEMBegin)) {
    const size_t end = PEMBlockEnd(rest.substr(begin));
    AppendWords(out, rest.substr(0, begin), workspace);
    if (end == std::string_view::npos) {
      rest.remove_prefix(begin);
      break;
    }
    AppendWords(out, rest.substr(begin, end), workspace);
    rest.remove_prefix(begin + end);
  }
  AppendWords(out, rest, workspace);
  if (out.size() > bound) out.resize(text::CutUTF8(out, bound).size());
  return out;
}

std::string PublicTextStream::Push(std::string_view delta) {
  held_.append(delta);
  return Take(false);
}

std::string PublicTextStream::Finish() {
  std::string out = Take(true);
  held_.clear();
  scanned_ = 0;
  dropping_ = Dropping::kNone;
  return out;
}

// Drops what belongs to a text already marked: up to its end (white space or a character outside
// ASCII for a run, a line feed for a value, the END line for a key block). Whether it has ended.
bool PublicTextStream::DropMarked() {
  size_t end = std::string::npos;
  switch (dropping_) {
    case Dropping::kNone:
      return true;
    case Dropping::kToBreak:
      for (size_t i = 0; i < held_.size() && end == std::string::npos; ++i) {
        if (Space(held_[i]) || (!Ascii(held_[i]) && !Invisible(held_, i))) end = i;
      }
      break;
    case Dropping::kToLineEnd:
      end = held_.find('\n');
      break;
    case Dropping::kToKeyEnd:
      end = PEMBlockEnd(held_);
      break;
  }
  if (end == std::string::npos) {
    // The END line may be coming in pieces: its start is kept.
    const size_t keep = dropping_ == Dropping::kToKeyEnd ? 128 : 0;
    if (held_.size() > keep) held_.erase(0, held_.size() - keep);
    scanned_ = 0;
    return false;
  }
  held_.erase(0, end);
  dropping_ = Dropping::kNone;
  scanned_ = 0;
  return true;
}

// The public text of a chunk that starts where the committed text ends, judged with the line it
// continues (so an assignment in the middle of a line is not taken for a config line's).
std::string PublicTextStream::Judge(std::string_view chunk) {
  if (line_.empty()) return PublicText(chunk, kMaxPublicTextBytes, workspace_);
  const std::string judged =
      PublicText(line_ + std::string(chunk), kMaxPublicTextBytes, workspace_);
  if (judged.starts_with(line_)) return judged.substr(line_.size());
  return PublicText(chunk, kMaxPublicTextBytes, workspace_);
}

void PublicTextStream::Committed(std::string_view raw) {
  if (raw.empty()) return;
  const size_t feed = raw.rfind('\n');
  if (feed != std::string_view::npos) {
    line_.clear();
    line_blank_ = true;
    raw.remove_prefix(feed + 1);
  }
  if (line_blank_) {
    std::string candidate = line_ + std::string(raw);
    std::string_view lead(candidate);
    while (!lead.empty() && (lead.back() == ' ' || lead.back() == '\t' || lead.back() == '-'))
      lead.remove_suffix(1);
    if (lead.ends_with("export")) lead.remove_suffix(6);
    bool blank = candidate.size() <= 64;
    for (char c : lead) blank = blank && (c == ' ' || c == '\t' || c == '-');
    if (blank) {
      line_ = std::move(candidate);
      return;
    }
    line_blank_ = false;
  }
  if (raw.empty()) return;
  // The last committed character, behind a letter that starts no credential.
  size_t start = raw.size() - 1;
  while (start > 0 && raw.size() - start < 4 &&
         (static_cast<unsigned char>(raw[start]) & 0xC0) == 0x80)
    --start;
  line_ = "x" + std::string(raw.substr(start));
}

std::string PublicTextStream::Take(bool all) {
  std::string out;
  while (!held_.empty()) {
    if (!DropMarked()) break;
    if (held_.empty()) break;
    const std::string_view s(held_);
    size_t commit = 0;
    const size_t key =
        s.find(kPEMBegin, scanned_ > kPEMBegin.size() ? scanned_ - kPEMBegin.size() : 0);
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
        out += publicactivity::kPrivateKeyRedacted;
        Committed("]");
        dropping_ = Dropping::kToKeyEnd;
        continue;
      }
    } else {
      commit = LastCut(s, scanned_);
      if (commit == 0) scanned_ = s.size();
      bool open = false;
      if (commit > 0) {
        // An assignment, scheme, flag or URL whose value is still to come waits with it.
        re2::StringPiece found;
        const size_t from = commit > kMaxHeldKeyBytes + 1024 ? commit - kMaxHeldKeyBytes - 1024 : 0;
        if (OpenCredentialPattern().Match(re2::StringPiece(s.data(), commit), from, commit,
                                          RE2::UNANCHORED, &found, 1)) {
          commit = static_cast<size_t>(found.data() - s.data());
          open = true;
        }
        // So does a config line's value until the line ends.
        const size_t feed = commit == 0 ? std::string_view::npos : s.rfind('\n', commit - 1);
        const bool continues = feed == std::string_view::npos;
        const size_t line = continues ? 0 : feed + 1;
        const std::string_view tail = s.substr(line, commit - line);
        if (!tail.empty() && tail.size() <= 1024 && (!continues || line_blank_) &&
            RE2::FullMatch(continues ? line_ + std::string(tail) : std::string(tail),
                           OpenConfigLinePattern())) {
          commit = line;
          open = true;
        }
      }
      if (commit == 0) {
        if (s.size() <= kMaxHeldKeyBytes) break;
        // Too long to judge: marked, never shown.
        out += publicactivity::kCredentialRedacted;
        Committed("]");
        dropping_ = open ? Dropping::kToLineEnd : Dropping::kToBreak;
        continue;
      }
    }
    if (commit == 0) break;
    const std::string_view chunk = s.substr(0, commit);
    out += Judge(chunk);
    Committed(chunk);
    held_.erase(0, commit);
    scanned_ = 0;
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
