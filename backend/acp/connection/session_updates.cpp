/*
 * Checks slash-command announcements, keeps them per session and accumulates assistant text up to
 * a bound. A parsed announcement enters the catalog directly through Store, or waits through
 * Buffer until Bind copies it there. Buffering works only while a pre-bind window is open; windows
 * are counted, so overlapping ones share one buffer that is emptied when the last ends. Catalog
 * readers share a lock, while AssistantTexts has a mutex of its own.
 */
#include "acp/connection/session_updates.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

namespace text = platform::text;

const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

// nullopt keeps a missing or non-text member apart from an empty text: an empty description is
// accepted, a missing one is not.
std::optional<std::string_view> StringMember(const canonical::Value& v, std::string_view key) {
  const canonical::Value* m = Member(v, key);
  if (m == nullptr || !m->IsString()) return std::nullopt;
  return m->AsString();
}

// The emptiness test comes first so that part[0] exists. Explicit ranges leave the locale out and
// refuse bytes above ASCII.
bool ValidCommandPart(std::string_view part) {
  if (part.empty() || part.size() > 64 || part[0] < 'a' || part[0] > 'z') return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

bool ValidSlashCommandID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (;;) {
    const size_t colon = id.find(':');
    // Without a colon, substr(0, npos) takes the whole rest. "review:" leaves an empty rest for
    // the next round, which is refused, as is the empty middle part of "a::b".
    if (!ValidCommandPart(id.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    id.remove_prefix(colon + 1);
  }
}

std::string BoundedCommandDescription(std::string_view in) {
  // Fields at white space as Unicode defines it, joined by single spaces.
  std::string out;
  std::string field;
  auto flush = [&] {
    if (field.empty()) return;
    if (!out.empty()) out += ' ';
    out += field;
    field.clear();
  };
  while (!in.empty()) {
    const text::Rune r = text::DecodeRune(in);
    // At least one byte is consumed each round, so the loop always ends.
    const size_t len = std::max<size_t>(r.len, 1);
    // A replacement result of length 1 marks a malformed byte; a real U+FFFD takes three bytes.
    // The malformed byte is kept in its field as it stands.
    const bool invalid = r.cp == text::kReplacement && r.len == 1;
    const bool space = !invalid && text::IsSpace(r.cp);
    if (space) {
      flush();
    } else {
      field.append(in.substr(0, len));
    }
    in.remove_prefix(len);
  }
  flush();
  // The cut may fall inside a character, so bytes are dropped until the text is valid. The check
  // covers the whole text, so an earlier malformed byte pulls the end back to before it.
  if (out.size() > kMaxCommandDescriptionBytes) {
    out.resize(kMaxCommandDescriptionBytes);
    while (!out.empty() && !text::ValidUTF8(out)) out.pop_back();
  }
  return out;
}

std::optional<std::vector<SlashCommand>> ParseAvailableCommands(const canonical::Value& update) {
  const std::optional<std::string_view> kind = StringMember(update, "sessionUpdate");
  if (!kind || *kind != "available_commands_update") return std::nullopt;
  const canonical::Value* list = Member(update, "availableCommands");
  if (list == nullptr || !list->IsArray() || list->AsArray().size() > kMaxAnnouncedCommands) {
    return std::nullopt;
  }
  static const std::set<std::string_view> kScopes = {"repo",   "user",   "local",
                                                     "plugin", "server", "bundled"};
  std::vector<SlashCommand> out;
  std::set<std::string> seen;
  for (const canonical::Value& item : list->AsArray()) {
    const std::optional<std::string_view> name = StringMember(item, "name");
    const std::optional<std::string_view> description = StringMember(item, "description");
    // One failing item discards the commands already parsed. The insert comes last and yields
    // false for a name seen before.
    if (!name || !description || !ValidSlashCommandID(*name) ||
        description->find('\0') != std::string_view::npos ||
        !seen.insert(std::string(*name)).second) {
      return std::nullopt;
    }
    SlashCommand c{std::string(*name), BoundedCommandDescription(*description), ""};
    if (const canonical::Value* meta = Member(item, "_meta"); meta != nullptr && meta->IsObject()) {
      const std::optional<std::string_view> bare = StringMember(*meta, "bareName");
      const std::optional<std::string_view> scope = StringMember(*meta, "scope");
      // Unusable metadata does not refuse the command; it only leaves the scope empty. The bare
      // name is checked but not kept.
      if (bare && ValidSlashCommandID(*bare) && scope && kScopes.contains(*scope)) {
        c.skill_scope = *scope;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

void CommandCatalog::Store(const std::string& session_id, std::vector<SlashCommand> commands) {
  std::unique_lock lock(mu_);
  commands_[session_id] = std::move(commands);
}

void CommandCatalog::Buffer(const std::string& session_id, std::vector<SlashCommand> commands) {
  std::unique_lock lock(mu_);
  if (windows_ == 0) return;
  // The limit applies to new sessions only: one already buffered is replaced even when sixteen are
  // held.
  if (!prebound_.contains(session_id) && prebound_.size() >= kMaxPreboundSessions) return;
  prebound_[session_id] = std::move(commands);
}

void CommandCatalog::BufferControlInvalidation(const std::string& session_id) {
  std::unique_lock lock(mu_);
  if (windows_ == 0) return;
  if (!invalidations_.contains(session_id) && invalidations_.size() >= kMaxPreboundSessions) {
    return;
  }
  invalidations_[session_id] = true;
}

void CommandCatalog::BeginPrebindWindow() {
  std::unique_lock lock(mu_);
  ++windows_;
}

void CommandCatalog::EndPrebindWindow() {
  std::unique_lock lock(mu_);
  // The guard stops a surplus call from making the count negative, after which the next window
  // would open at 0 and buffer nothing.
  if (windows_ > 0) --windows_;
  if (windows_ == 0) {
    prebound_.clear();
    invalidations_.clear();
  }
}

bool CommandCatalog::Bind(const std::string& session_id) {
  std::unique_lock lock(mu_);
  // With nothing buffered, the catalog keeps what it had; otherwise the buffered list replaces it.
  if (auto it = prebound_.find(session_id); it != prebound_.end()) {
    commands_[session_id] = it->second;
  }
  return invalidations_.erase(session_id) > 0;
}

std::optional<std::vector<SlashCommand>> CommandCatalog::ForSession(
    const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = commands_.find(session_id);
  // nullopt means no list is held, unlike an empty list, which is an announcement of no commands.
  if (it == commands_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<SlashCommand>> CommandCatalog::Buffered(
    const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = prebound_.find(session_id);
  if (it == prebound_.end()) return std::nullopt;
  return it->second;
}

void CommandCatalog::Forget(const std::string& session_id) {
  std::unique_lock lock(mu_);
  commands_.erase(session_id);
}

void AssistantTexts::Append(const std::string& session_id, std::string_view more) {
  std::lock_guard lock(mu_);
  Accumulated& a = texts_[session_id];
  if (a.full) return;  // what follows a cut is never appended after it
  std::string& t = a.text;
  // The subtraction cannot wrap, because the text never exceeds max_bytes_ between calls.
  if (more.size() <= max_bytes_ - t.size()) {
    t.append(more);
    return;
  }
  // With a bound of 10 and 8 bytes held, a three-byte character first brings the text to 11 bytes,
  // then the cut takes it back to 8 rather than leave two bytes of it.
  t.append(more.substr(0, max_bytes_ - t.size() + 3));  // enough to finish a character
  t.resize(text::CutUTF8(t, max_bytes_).size());
  a.full = true;
}

std::string AssistantTexts::Text(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = texts_.find(session_id);
  return it == texts_.end() ? std::string() : it->second.text;
}

std::string AssistantTexts::Take(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(session_id);
  if (it == texts_.end()) return "";
  // Erasing the entry also drops its full flag, so a later Append for the session starts afresh.
  std::string out = std::move(it->second.text);
  texts_.erase(it);
  return out;
}

}  // namespace darovidiz::acp
