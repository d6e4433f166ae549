// Session-level activity of a turn: the session title the agent names, the phase of a context
// compaction, and how many distinct files the turn read and edited.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/tool_activity.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxActivityEntries = 512;
inline constexpr size_t kMaxCountedFiles = 512;

// Whether a title only echoes the daemon's own prompt framing: the title request, the
// continuity context blocks, or a failure report about the session-binding tool.
bool ContaminatedSessionTitle(std::string_view title);

// What one tool call has told about itself so far.
struct ActivityEntry {
  std::optional<std::string> kind, status, title;
  std::optional<std::vector<std::string>> locations;  // paths
  bool lifecycle_only = false;
  bool counted = false;
};

// The files of one session's turn.
struct SessionActivityState {
  std::map<std::string, ActivityEntry> tools;  // by tool call id
  std::set<std::string> read_files, edited_files;
};

// What one update says of the session: its kind picks the event ("session_phase" with the
// phase in activity, or "session_activity" with the file counts); the caller numbers it.
struct SessionActivityEvent {
  std::string type;
  std::string phase;
  int64_t files_read = 0;
  int64_t files_edited = 0;
};

// The file and phase step for a "tool_call" or "tool_call_update"; private_tools are the ids
// the tool activity step keeps private.
std::optional<SessionActivityEvent> ProjectToolSessionActivity(
    SessionActivityState& s, std::string_view kind, const canonical::Value& update,
    ToolMetadataClass cls, const std::set<std::string>& private_tools);

// The public title of a "session_info_update", when it names an acceptable one.
std::optional<std::string> SessionInfoTitle(const canonical::Value& update);

}  // namespace darovidiz::acp
