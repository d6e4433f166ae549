#include "acp/projection/session_activity.h"

#include "acp/projection/json_members.h"
#include "acp/projection/public_text.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

namespace text = platform::text;
using canonical::Value;
using json::Member;

constexpr size_t kMaxEntryText = 256;
constexpr size_t kMaxTitleBytes = 512;

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The paths of a locations array: the objects whose path is a bounded private path, in order.
std::optional<std::vector<std::string>> Locations(const Value* v) {
  if (v == nullptr || !v->IsArray() || v->AsArray().size() > kMaxCountedFiles) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : v->AsArray()) {
    const Value* path = Member(item, "path");
    if (path != nullptr && BoundedPrivatePath(*path)) out.emplace_back(path->AsString());
  }
  return out;
}

}  // namespace

bool ContaminatedSessionTitle(std::string_view title) {
  const std::string lower = text::AsciiLower(title);
  const std::string_view trimmed = Trim(lower);
  for (std::string_view request : {"vantorel chat title request", "vantorel chat title request.",
                                   "vantorel chat title request!"}) {
    if (trimmed == request) return true;
  }
  for (std::string_view frame :
       {"vantorel core binding snapshot", "vantorel continuity bootstrap",
        "<vantorel_core_binding>", "vantorel://turn/application-context"}) {
    if (Contains(lower, frame)) return true;
  }
  if (!Contains(lower, "vantorel_get_session_binding")) return false;
  for (std::string_view failure :
       {"unavailable", "not available", "missing", "not found", "absent"}) {
    if (Contains(lower, failure)) return true;
  }
  return false;
}

std::optional<std::string> SessionInfoTitle(const Value& update) {
  const Value* title = Member(update, "title");
  if (title == nullptr || !title->IsString() || title->AsString().empty() ||
      title->AsString().size() > kMaxTitleBytes || ContaminatedSessionTitle(title->AsString())) {
    return std::nullopt;
  }
  std::string t = SafeTitle(*title);
  if (t == kDefaultTaskTitle) return std::nullopt;
  return t;
}

std::optional<SessionActivityEvent> ProjectToolSessionActivity(
    SessionActivityState& s, std::string_view kind, const Value& update, ToolMetadataClass cls,
    const std::set<std::string>& private_tools) {
  if (kind != "tool_call" && kind != "tool_call_update") return std::nullopt;
  const Value* call = Member(update, "toolCallId");
  const Correlation id = call != nullptr ? BoundedCorrelation(*call) : Correlation{};
  if (cls == ToolMetadataClass::kSubagent) {
    if (id.ok) s.tools.erase(id.text);
    return std::nullopt;
  }
  if (!id.ok || private_tools.contains(id.text)) return std::nullopt;
  auto it = s.tools.find(id.text);
  if (it == s.tools.end()) {
    if (cls == ToolMetadataClass::kUnrecognised || kind != "tool_call" ||
        s.tools.size() >= kMaxActivityEntries) {
      return std::nullopt;
    }
    it = s.tools.emplace(id.text, ActivityEntry{}).first;
  }
  ActivityEntry& e = it->second;
  if (cls == ToolMetadataClass::kCanonical) e.lifecycle_only = true;
  if (e.counted) return std::nullopt;
  auto copy = [&](std::string_view key, std::optional<std::string>& into) {
    const Value* v = Member(update, key);
    if (v != nullptr && v->IsString() && v->AsString().size() <= kMaxEntryText) {
      into = std::string(v->AsString());
    }
  };
  if (cls != ToolMetadataClass::kUnrecognised) {
    copy("kind", e.kind);
    copy("title", e.title);
  }
  copy("status", e.status);
  if (cls == ToolMetadataClass::kPlain && !e.lifecycle_only) {
    if (std::optional<std::vector<std::string>> paths = Locations(Member(update, "locations"))) {
      e.locations = std::move(*paths);
    }
  }
  const std::string_view status = e.status ? std::string_view(*e.status) : std::string_view();
  if (e.kind == "other" && e.title == "Compacting context") {
    std::string phase;
    if (status == "in_progress") {
      phase = "compacting_context";
    } else if (status == "completed" || status == "failed") {
      e.counted = true;
      phase = "running";
    }
    if (!phase.empty()) return SessionActivityEvent{.type = "session_phase", .phase = phase};
  }
  if (status != "completed") return std::nullopt;
  e.counted = true;
  std::set<std::string>* files = nullptr;
  if (e.kind == "read") files = &s.read_files;
  if (e.kind == "edit") files = &s.edited_files;
  if (files == nullptr) return std::nullopt;
  const size_t held = files->size();
  if (e.locations) {
    for (const std::string& path : *e.locations) {
      if (files->size() >= kMaxCountedFiles) break;
      files->insert(path);
    }
  }
  if (files->size() == held) return std::nullopt;
  SessionActivityEvent event;
  event.type = "session_activity";
  event.files_read = static_cast<int64_t>(s.read_files.size());
  event.files_edited = static_cast<int64_t>(s.edited_files.size());
  return event;
}

}  // namespace darovidiz::acp
