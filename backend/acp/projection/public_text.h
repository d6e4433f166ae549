// The bounds every public text and id of an agent report passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxPublicTextBytes = 200000;
inline constexpr std::string_view kPublicTextRedacted = "[redacted]";
inline constexpr std::string_view kDefaultTaskTitle = "Subagent task";

// The public form of a text of an agent as the owner reads it: publicactivity::Sanitize (the
// daemon's one routine: credentials become "[credential redacted]", the rest is kept) with no cut
// of its own, then every absolute path: one inside the workspace (its root given, without a
// trailing slash) is shown relative to it ("src/app.py", the root itself "."); any other private
// one (/home/, /Users/, /private/, /tmp/, /root/, ~/, file://, a drive prefix such as C:\ or C:/,
// or two backslashes) is replaced by kPublicTextRedacted. A path starts at a word, behind opening
// quotes or brackets, behind "=", ":" or "," or behind a character outside ASCII; it ends at
// white space, at a closing quote or bracket, a comma or semicolon, or a character outside
// ASCII, and the sentence's punctuation after it (".", ":", "!", "?") stays. A relative path
// that holds such a folder name ("src/home/page.js") stays. The result is cut to the bound (1 to
// 200000 bytes, else 200000; never inside a UTF-8 character).
std::string PublicText(std::string_view text, size_t bound, std::string_view workspace = {});

// The text of an agent's turn as it streams, across its messages and tool calls, judged as the
// owner will read it: what is given out, in order, is PublicText of the whole text so far, byte
// for byte, and never changes after. A run that may be part of a credential (visible ASCII:
// letters, digits, a key's symbols) is held until it ends (at white space or at a character
// outside ASCII, so text in a script without white space flows as it comes), and so is the start
// of an assignment, an authorisation scheme or a secret flag whose value has not ended yet
// ("PASSWORD = ", "Authorization: Bearer "), a config line's value until its line ends, a URL
// until its user information is settled, and a PEM block until its END line. What cannot be
// judged within kMaxHeldKeyBytes is never shown: it becomes "[credential redacted]" (a PEM block
// "[private key redacted]") and the rest of it is dropped as it comes.
class PublicTextStream {
 public:
  static constexpr size_t kMaxHeldKeyBytes = 16384;
  explicit PublicTextStream(std::string workspace = {}) : workspace_(std::move(workspace)) {}
  // The public text of what the delta makes whole.
  std::string Push(std::string_view delta);
  // The public text of everything still held: the turn ended.
  std::string Finish();
  bool Holding() const { return !held_.empty(); }

 private:
  enum class Dropping : uint8_t { kNone, kToBreak, kToLineEnd, kToKeyEnd };
  std::string Take(bool all);
  std::string Judge(std::string_view chunk);
  void Committed(std::string_view raw);
  bool DropMarked();
  std::string workspace_;
  std::string held_;
  size_t scanned_ = 0;  // held bytes known to hold no place to cut and no PEM block
  Dropping dropping_ = Dropping::kNone;
  // The line so far as judging needs it: the committed text since the last line feed while it
  // is only blanks, list dashes and "export"; otherwise "x" and the last committed character.
  std::string line_;
  bool line_blank_ = true;
};

// The value as an id: a JSON string of 1 to 512 bytes without NUL; the text is empty otherwise.
struct Correlation {
  std::string text;
  bool ok = false;
};
Correlation BoundedCorrelation(const canonical::Value& v);
// A JSON string of 1 to 1024 bytes without NUL.
bool BoundedPrivatePath(const canonical::Value& v);
// A public title, never empty: control characters made spaces, white space runs collapsed; a
// title that looks like a credential (a pattern of its own, or one publicactivity::Sanitize
// would replace) or a private path, or a value that is no string, is
// kDefaultTaskTitle; at most 256 characters and 512 bytes.
std::string SafeTitle(const canonical::Value& v);

}  // namespace darovidiz::acp
