// What the read loop keeps of an agent's session updates: the slash commands each session
// announces (with the buffers that hold announcements for sessions not yet bound), the public
// events an update gives, and the assistant text accumulated per session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxAnnouncedCommands = 256;
inline constexpr size_t kMaxCommandDescriptionBytes = 240;
inline constexpr size_t kMaxPreboundSessions = 16;

// One slash command of an agent session.
struct SlashCommand {
  std::string id;
  std::string description;  // at most 240 bytes, white space runs collapsed
  std::string skill_scope;  // "repo", "user", "local", "plugin", "server", "bundled" or empty
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// 1 to 128 bytes of ":"-separated parts, each 1 to 64 bytes of a-z, 0-9, "_" and "-" beginning
// with a letter a-z.
bool ValidSlashCommandID(std::string_view id);
// The text's white-space fields joined by single spaces, cut to the longest valid UTF-8 prefix of
// at most 240 bytes.
std::string BoundedCommandDescription(std::string_view text);
// The commands of an "available_commands_update" update object. nullopt when the update is no
// such announcement or breaks a rule (then nothing of it is used); an empty list announces none.
std::optional<std::vector<SlashCommand>> ParseAvailableCommands(const canonical::Value& update);

// The slash-command catalogs of one connection: per bound session, and announcements buffered
// for sessions that are not bound yet while a pre-bind window is open (at most 16 sessions).
class CommandCatalog {
 public:
  void Store(const std::string& session_id, std::vector<SlashCommand> commands);
  void Buffer(const std::string& session_id, std::vector<SlashCommand> commands);
  void BufferControlInvalidation(const std::string& session_id);
  void BeginPrebindWindow();
  void EndPrebindWindow();
  // Copies the session's buffered announcement into its catalog (the buffer stays until the last
  // window ends); true when a configuration invalidation was flagged for it (now cleared).
  bool Bind(const std::string& session_id);
  std::optional<std::vector<SlashCommand>> ForSession(const std::string& session_id) const;
  std::optional<std::vector<SlashCommand>> Buffered(const std::string& session_id) const;
  void Forget(const std::string& session_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<SlashCommand>> commands_;
  std::map<std::string, std::vector<SlashCommand>> prebound_;
  std::map<std::string, bool> invalidations_;
  int64_t windows_ = 0;
};

// Assistant text by session, each kept to at most max_bytes bytes (cut at a character boundary).
class AssistantTexts {
 public:
  explicit AssistantTexts(size_t max_bytes) : max_bytes_(max_bytes) {}
  void Append(const std::string& session_id, std::string_view text);
  std::string Text(const std::string& session_id) const;
  // The session's text, forgotten.
  std::string Take(const std::string& session_id);

 private:
  mutable std::mutex mu_;
  struct Accumulated {
    std::string text;
    bool full = false;  // cut once: later text is dropped
  };
  size_t max_bytes_;
  std::map<std::string, Accumulated> texts_;
};

}  // namespace darovidiz::acp
