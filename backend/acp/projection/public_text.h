// The bounds every public text and id of an agent report passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxPublicTextBytes = 200000;
inline constexpr std::string_view kPublicTextRedacted = "[redacted]";
inline constexpr std::string_view kDefaultTaskTitle = "Subagent task";

// The public form of a text of an agent as the owner reads it: publicactivity::Sanitize (the
// daemon's one routine: credentials become "[credential redacted]", the rest is kept) with no cut
// of its own, then every word that is an absolute private path (starting, behind opening quotes
// or brackets or an "=", with /home/, /Users/, /private/, /tmp/, /root/, ~/, file://, a drive
// prefix such as C:\ or C:/, or two backslashes) replaced by kPublicTextRedacted from where the
// path starts; a relative path that holds such a folder name ("src/home/page.js") stays. The
// result is cut to the bound (1 to 200000 bytes, else 200000; never inside a UTF-8 character).
std::string PublicText(std::string_view text, size_t bound);

// One message of an agent as it streams, judged as the owner will read it: the unfinished last
// word of the text so far is held back until white space follows it, so that a credential split
// across deltas is judged whole, and so is the start of an assignment, an authorisation scheme or
// a secret flag whose value has not come yet ("PASSWORD = ", "Authorization: Bearer "), and a
// PEM block until its closing line. What is held stays at most kMaxHeldBytes (a run without
// white space still flows; kMaxHeldKeyBytes for a PEM block). Each piece given out is PublicText
// of a run that starts at a word, and what Push and Finish give, in order, is the message's
// public text.
class PublicTextStream {
 public:
  static constexpr size_t kMaxHeldBytes = 256;
  static constexpr size_t kMaxHeldKeyBytes = 16384;
  // The public text of what the delta makes whole.
  std::string Push(std::string_view delta);
  // The public text of everything still held: the message (or the turn) ended.
  std::string Finish();
  bool Holding() const { return !held_.empty(); }

 private:
  std::string Take(bool all);
  std::string held_;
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
