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

// An agent-supplied text fit to show publicly: empty when it holds NUL or a credential anywhere
// (case aside: "api_key=", "access_token=", "password=" whatever name stands before them, "bearer
// ", or a vendor key's "sk-" not behind a letter or digit, so that "task-list" stays an ordinary
// word); otherwise cut to the bound (1 to 200000 bytes, else 200000; never inside a UTF-8
// character), with every word that carries a private path (a drive prefix, two backslashes,
// /users/, /home/, /private/ or /tmp/ within a word, but for a web address's path) replaced by
// kPublicTextRedacted. A word the bound cuts is judged whole. White space is kept as it is.
std::string SanitizePublicText(std::string_view text, size_t bound);

// The value as an id: a JSON string of 1 to 512 bytes without NUL; the text is empty otherwise.
struct Correlation {
  std::string text;
  bool ok = false;
};
Correlation BoundedCorrelation(const canonical::Value& v);
// A JSON string of 1 to 1024 bytes without NUL.
bool BoundedPrivatePath(const canonical::Value& v);
// A public title, never empty: control characters made spaces, white space runs collapsed; a
// title that looks like a credential or a private path, or a value that is no string, is
// kDefaultTaskTitle; at most 256 characters and 512 bytes.
std::string SafeTitle(const canonical::Value& v);

}  // namespace darovidiz::acp
