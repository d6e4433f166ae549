// The turns of a Codex thread as the app server records them, reduced to what the daemon shows:
// a turn's status, its user texts and last assistant text, and in the public form of a child
// thread only the assistant's commentary and final messages within a byte budget. Also the text
// helpers every Codex read cleans the runtime's values with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// One assistant message of a child turn in public form; phase "commentary", "final" or empty.
struct CodexPublicMessage {
  std::string phase;
  std::string text;
  bool truncated = false;
  friend bool operator==(const CodexPublicMessage&, const CodexPublicMessage&) = default;
};

struct CodexTurnRecord {
  std::string turn_id;
  std::string status;  // "completed", "interrupted", "failed", "inProgress" or "unknown"
  std::vector<std::string> user_text;       // at most 24
  std::vector<std::string> assistant_text;  // the last assistant message; in public form, all kept
  bool public_text_truncated = false;       // public form only
  std::vector<CodexPublicMessage> public_messages;  // public form only
};

// NUL bytes removed, Unicode white space trimmed, cut to 8192 bytes at a character boundary.
std::string BoundedAppText(std::string_view text);
// A string's bounded text with white-space runs collapsed to one space, cut to 80 bytes;
// "unknown" when empty or not a string.
std::string SafeAppToken(const canonical::Value* value);
// The token of an object's "type", or of the value itself.
std::string StatusAppToken(const canonical::Value* value);
// An integer, or a finite integral number within the signed 64-bit range; 0 otherwise.
int64_t AppInt(const canonical::Value* value);
// text cut to at most max bytes at the last character boundary (an invalid byte counting as one
// character).
std::string CutAppText(std::string_view text, size_t max);

// A turn object reduced: "acp: malformed turn", "acp: invalid turn id".
errors::Result<CodexTurnRecord> ParseCodexTurn(const canonical::Value& turn);
// A child turn in public form: the assistant's commentary and final messages, newest kept first
// within 24 messages and 32,768 bytes, in the turn's order.
errors::Result<CodexTurnRecord> ParsePublicChildTurn(const canonical::Value& turn);

}  // namespace darovidiz::acp
