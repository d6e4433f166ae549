// The public record of one tool activity of a prompt turn as the session's owner sees it (a
// file read or edit, a search, a command, a fetch, or one call of the daemon's memory tools),
// and Sanitize, the one routine that makes any text fit to be shown to the owner.
//
// Everything here is a pure function over plain values: arguments are never altered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/fields.h"

namespace darovidiz::publicactivity {

// How a turn ended, as its public terminal record, the journal and the budget settlement name
// it. The text table is the one spelling of these words.
enum class TurnEnd : uint8_t { kCompleted, kFailed, kInterrupted };
inline constexpr std::array<std::string_view, 3> kTurnEndTexts = {"completed", "failed",
                                                                  "interrupted"};
constexpr std::string_view Text(TurnEnd e) { return kTurnEndTexts[static_cast<size_t>(e)]; }

// Whether status names how a turn ended: "completed", "failed" or "interrupted".
constexpr bool IsTurnEnd(std::string_view status) {
  for (std::string_view t : kTurnEndTexts) {
    if (t == status) return true;
  }
  return false;
}

// The most activities one turn holds.
inline constexpr size_t kMaxActivities = 128;
// The fixed title of a memory activity.
inline constexpr std::string_view kMemoryTitle = "Vantorel memory";
// What Sanitize puts in place of a text holding a private key, of a credential, and after a cut.
inline constexpr std::string_view kPrivateKeyRedacted = "[private key redacted]";
inline constexpr std::string_view kCredentialRedacted = "[credential redacted]";
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]";

// The outcome of one call of the memory tools within a turn.
struct Memory {
  std::string operation;                  // "read" or "write"
  std::string outcome;                    // "accepted", "replayed", "empty", "not_accepted",
                                          // "failed" or "unknown"
  std::optional<int64_t> accepted_count;  // 0 to 500; a present zero is written

  static const domain::Fields<Memory>& Table();
  friend bool operator==(const Memory&, const Memory&) = default;
};

// One public tool activity. Ids are "activity-N" (tool activities) or "memory-activity-N"
// (memory tool calls), N from 1 to 128 without leading zeros.
struct Activity {
  std::string id;
  std::string kind;    // "read", "edit", "delete", "move", "search", "execute", "fetch", "other"
  std::string title;   // 1 to 512 bytes, already sanitised
  std::string status;  // "pending", "in_progress", "completed", "failed", "unknown"
  std::string input;   // at most 4096 bytes, already sanitised
  std::string output;  // at most 4096 bytes, already sanitised
  int64_t elapsed_ms = 0;        // 0 to 604800000
  std::optional<Memory> memory;  // present exactly on memory activities

  static const domain::Fields<Activity>& Table();
  friend bool operator==(const Activity&, const Activity&) = default;
};

// The public form of text: a text holding both halves of a PEM private-key block becomes
// kPrivateKeyRedacted whatever the limit; otherwise credentials become kCredentialRedacted and
// the rest stays: assignments to secret-looking names whose value reads as a secret (quoted and
// not empty; bare and not None, null, nil, undefined, true or false, not a reference to where a
// secret is kept (config.api_key, os.environ["TOKEN"], ${{ secrets.DB }}), not a placeholder
// (YOUR_TOKEN_HERE, <your-key>) nor a redaction mark, and when white space parts it from the "="
// or ":", a name in capitals before "=", the single value of its line, or holding a digit, a
// symbol or an inner capital, so "password= and" and "password=None" stay), secret command-line
// flags, API key and token shapes (OpenAI, Stripe, Slack, GitHub, AWS key ids, JSON web tokens,
// Google, GitLab, npm, Hugging Face, Azure account keys) and authorisation schemes with a
// credential that looks random, also when invisible characters (zero-width ones, the soft
// hyphen) stand inside them; the user information of a URL of any scheme becomes
// kCredentialRedacted followed by "@", control characters other than tab and line feed are
// dropped, invalid UTF-8 bytes become U+FFFD, and a result longer than limit bytes is cut on a
// character boundary to at most limit - 12 bytes followed by kTruncatedMarker (the empty text
// when limit is below 12).
std::string Sanitize(std::string_view text, int64_t limit);
// The length of the invisible character at byte i of text (ZERO WIDTH SPACE, NON-JOINER and
// JOINER, WORD JOINER, ZERO WIDTH NO-BREAK SPACE, SOFT HYPHEN), or 0 when none starts there:
// inside a name or key Sanitize sees through them.
size_t InvisibleAt(std::string_view text, size_t i);
// Whether Sanitize(text, limit) == text, found without copying text when nothing in it would
// change.
bool SanitizeKeeps(std::string_view text, int64_t limit);
// text = Sanitize(text, limit), worked on in place: nothing is copied when only control
// characters go (or nothing changes).
void SanitizeInPlace(std::string& text, int64_t limit);

// Whether a memory tool call can end with this operation, outcome and accepted count.
bool ValidMemory(std::string_view operation, std::string_view outcome,
                 std::optional<int64_t> accepted_count);

// Whether the whole list may be stored: at most 128 records, ids well-formed and pairwise
// different, every bound and status met, texts already public.
bool Valid(const std::vector<Activity>& activities);

// The held list with the new records folded in: a held id is replaced in place, a new id is
// appended while fewer than 128 are held (dropped after that). Titles are then cut to 256 bytes
// and the inputs and outputs share a budget of 65536 bytes with the titles, each non-empty text
// keeping room for the truncation marker.
std::vector<Activity> Merge(const std::vector<Activity>& held,
                            const std::vector<Activity>& incoming);

}  // namespace darovidiz::publicactivity
