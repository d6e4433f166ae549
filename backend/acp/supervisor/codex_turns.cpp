/*
 * Turns the loosely typed JSON of Codex turns into bounded records. The text helpers clean and cut
 * single values, and the two parsers build on them: ParseCodexTurn checks the turn and gathers its
 * texts, and ParsePublicChildTurn runs it first, then discards those texts and gathers the
 * assistant's messages again under stricter rules. Missing or oddly typed members are mostly
 * skipped or replaced by a default; only a turn that is no object or has a bad id is an error.
 */
#include "acp/supervisor/codex_turns.h"

#include <algorithm>
#include <cmath>

#include "acp/projection/codex_child_lineage.h"
#include "acp/projection/public_text.h"
#include "platform/text/text.h"

namespace darovidiz::acp {

namespace {

constexpr size_t kMaxAppText = 8192;
constexpr size_t kMaxToken = 80;
constexpr size_t kMaxUserTexts = 24;
constexpr size_t kMaxPublicMessages = 24;
// Shared by all messages of one turn. Four messages of 8192 bytes use it up, so it can run out
// well before the limit of 24 messages.
constexpr size_t kPublicTextBudget = 32768;

// Gives null for a non-object as well as for a missing key, so callers need only one null check.
const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

bool IsString(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

bool NonEmptyString(const canonical::Value* v) {
  return v != nullptr && v->IsString() && !v->AsString().empty();
}

}  // namespace

std::string CutAppText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Walk whole characters (an invalid byte is one) while they fit.
  size_t at = 0;
  while (at < text.size()) {
    const platform::text::Rune r = platform::text::DecodeRune(text.substr(at));
    // An undecodable byte still advances by one, otherwise the loop would never end.
    const size_t width = r.len == 0 ? 1 : r.len;
    // Stops before a character that would cross the limit: "aé" is three bytes, so a limit of 2
    // gives "a".
    if (at + width > max) break;
    at += width;
  }
  return std::string(text.substr(0, at));
}

std::string BoundedAppText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // NUL bytes go first, so white space hidden behind one is still trimmed, and the cut comes last
  // so that removed bytes do not use up the limit.
  for (char c : text)
    if (c != '\0') clean.push_back(c);
  return CutAppText(platform::text::TrimSpace(clean), kMaxAppText);
}

std::string SafeAppToken(const canonical::Value* value) {
  if (value == nullptr || !value->IsString()) return "unknown";
  const std::string bounded = BoundedAppText(value->AsString());
  std::string collapsed;
  bool in_space = false;
  for (size_t at = 0; at < bounded.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(std::string_view(bounded).substr(at));
    const size_t width = r.len == 0 ? 1 : r.len;
    // The length check keeps an undecodable byte from being judged as white space; it is copied
    // through unchanged.
    if (r.len != 0 && platform::text::IsSpace(r.cp)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      collapsed.append(bounded, at, width);
      in_space = false;
    }
    at += width;
  }
  std::string out = CutAppText(collapsed, kMaxToken);
  return out.empty() ? "unknown" : out;
}

std::string StatusAppToken(const canonical::Value* value) {
  // Accepts both shapes of a status: {"type":"completed"} and plain "completed" give the same
  // token.
  if (value != nullptr && value->IsObject()) return SafeAppToken(value->AsObject().Find("type"));
  return SafeAppToken(value);
}

int64_t AppInt(const canonical::Value* value) {
  if (value == nullptr) return 0;
  if (value->IsInt()) {
    const auto [v, fits] = value->AsInt().Int64();
    return fits ? v : 0;
  }
  if (!value->IsFloat()) return 0;
  const double d = value->AsFloat();
  // The upper bound is exclusive because 2^63 is exact as a double but one above the largest
  // int64_t, and converting it would be undefined behaviour. The lower bound, -2^63, does fit.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0)
    return 0;
  return static_cast<int64_t>(d);
}

errors::Result<CodexTurnRecord> ParseCodexTurn(const canonical::Value& turn) {
  if (!turn.IsObject()) return errors::Fail("acp: malformed turn");
  const canonical::Value* id = Member(turn, "id");
  // A turn id is held to the same form as a thread id.
  if (id == nullptr || !id->IsString() || !CodexThreadID(id->AsString()))
    return errors::Fail("acp: invalid turn id");
  CodexTurnRecord out;
  out.turn_id = std::string(id->AsString());
  out.status = StatusAppToken(Member(turn, "status"));
  static constexpr std::string_view kKnown[] = {"completed", "interrupted", "failed", "inProgress"};
  if (std::find(std::begin(kKnown), std::end(kKnown), out.status) == std::end(kKnown))
    out.status = "unknown";
  const canonical::Value* items = Member(turn, "items");
  // A turn without an items array is still valid and keeps its id and status.
  if (items == nullptr || !items->IsArray()) return out;
  for (const canonical::Value& item : items->AsArray()) {
    if (!item.IsObject()) continue;
    const canonical::Value* type = Member(item, "type");
    if (IsString(type, "userMessage")) {
      const canonical::Value* content = Member(item, "content");
      if (content == nullptr || !content->IsArray()) continue;
      for (const canonical::Value& block : content->AsArray()) {
        // Leaves only this message's blocks. The walk over the items goes on, so the last
        // assistant text is still found after 24 user texts.
        if (out.user_text.size() >= kMaxUserTexts) break;
        if (!block.IsObject() || !IsString(Member(block, "type"), "text")) continue;
        const canonical::Value* text = Member(block, "text");
        if (!NonEmptyString(text)) continue;
        out.user_text.push_back(BoundedAppText(text->AsString()));
      }
    } else if (IsString(type, "agentMessage")) {
      const canonical::Value* text = Member(item, "text");
      // Replaces the whole list, so a later agent message wins over an earlier one.
      if (NonEmptyString(text)) out.assistant_text = {BoundedAppText(text->AsString())};
    }
  }
  return out;
}

errors::Result<CodexTurnRecord> ParsePublicChildTurn(const canonical::Value& turn) {
  // Validates the turn and fills in its id and status; a failure is returned as it is.
  CodexTurnRecord out = DZ_TRY(ParseCodexTurn(turn));
  out.user_text.clear();
  out.assistant_text.clear();
  const canonical::Value* items = Member(turn, "items");
  if (items == nullptr || !items->IsArray()) return out;
  size_t budget = kPublicTextBudget;
  const canonical::ArrayView list = items->AsArray();
  // Walks from the newest item back, so that when a limit is reached it is the oldest messages
  // that are lost.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const canonical::Value& item = *it;
    if (!item.IsObject() || !IsString(Member(item, "type"), "agentMessage")) continue;
    std::string phase;
    const canonical::Value* p = Member(item, "phase");
    // A null phase counts as absent and leaves the phase empty, while an unrecognised one drops
    // the message.
    if (p != nullptr && !p->IsNull()) {
      if (IsString(p, "commentary")) {
        phase = "commentary";
      } else if (IsString(p, "final_answer")) {
        phase = "final";
      } else {
        continue;
      }
    }
    // A channel that is present must be one of the two known values, so null drops the message
    // here. Phase "final_answer" and channel "final" both map to "final" and agree; "commentary"
    // with "final" is a contradiction and the message is skipped.
    if (const canonical::Value* channel = Member(item, "channel"); channel != nullptr) {
      std::string from_channel;
      if (IsString(channel, "commentary")) {
        from_channel = "commentary";
      } else if (IsString(channel, "final")) {
        from_channel = "final";
      } else {
        continue;
      }
      if (!phase.empty() && phase != from_channel) continue;
      phase = from_channel;
    }
    const canonical::Value* role = Member(item, "role");
    if (role != nullptr && !IsString(role, "assistant")) continue;
    const canonical::Value* text = Member(item, "text");
    if (!NonEmptyString(text)) continue;
    // Checked after the filters, so the flag is raised only when a message that would have been
    // shown is left out; exactly 24 short messages do not raise it.
    if (out.public_messages.size() >= kMaxPublicMessages || budget == 0) {
      out.public_text_truncated = true;
      continue;
    }
    CodexPublicMessage message;
    message.phase = phase;
    const std::string_view raw = text->AsString();
    if (raw.size() > kMaxAppText) {
      out.public_text_truncated = true;
      message.truncated = true;
    }
    // The child's message is shown by the rule of every agent text the owner reads.
    message.text = PublicText(BoundedAppText(raw), kMaxAppText);
    // With 2,000 bytes left, a 5,000-byte message keeps at most its first 2,000 and is marked
    // truncated.
    if (message.text.size() > budget) {
      message.text = CutAppText(message.text, budget);
      message.truncated = true;
      out.public_text_truncated = true;
    }
    // Cannot wrap below zero, because the text was just cut to fit the budget.
    budget -= message.text.size();
    out.assistant_text.push_back(message.text);
    out.public_messages.push_back(std::move(message));
  }
  // Both lists were filled newest first and in step; reversing both restores the turn's order and
  // keeps their entries paired.
  std::reverse(out.assistant_text.begin(), out.assistant_text.end());
  std::reverse(out.public_messages.begin(), out.public_messages.end());
  return out;
}

}  // namespace darovidiz::acp
