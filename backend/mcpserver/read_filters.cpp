#include "mcpserver/read_filters.h"

#include <limits>
#include <utility>

#include "internal/domain/enums.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Value;
using errors::Fail;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

errors::Status ReadFields(const RequestObject& request,
                          std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : request) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == name;
    if (!known) return Fail("unknown read field");
  }
  return {};
}

errors::Result<std::optional<std::string>> ReadString(const RequestObject& request,
                                                      std::string_view name, int64_t min,
                                                      int64_t max, bool required) {
  const Value* v = request.Find(name);
  if (v == nullptr) {
    if (required) return Fail("required");
    return std::optional<std::string>();
  }
  if (v->IsNull() && !required) return std::optional<std::string>();
  if (!v->IsString()) return Fail("string");
  const auto n = static_cast<int64_t>(platform::text::RuneCount(v->AsString()));
  if (n < min || n > max) return Fail("string");
  return std::optional<std::string>(v->AsString());
}

errors::Result<std::string> StringRequired(const RequestObject& request, std::string_view name) {
  const Value* v = request.Find(name);
  if (v == nullptr) return Fail("required");
  if (!v->IsString() || v->AsString().empty() || v->AsString().size() > 160) return Fail("string");
  return std::string(v->AsString());
}

errors::Result<int64_t> ReadInt(const RequestObject& request, std::string_view name, int64_t def,
                                int64_t min, int64_t max) {
  const Value* v = request.Find(name);
  if (v == nullptr) return def;
  if (!v->IsInt()) return Fail("integer");
  auto [n, ok] = v->AsInt().Int64();
  if (!ok || n < min || n > max) return Fail("range");
  return n;
}

errors::Result<std::optional<platform::time::Instant>> ReadTime(const RequestObject& request,
                                                                std::string_view name) {
  auto text = DZ_TRY(ReadString(request, name, 1, 100, false));
  if (!text) return std::optional<platform::time::Instant>();
  auto t = platform::time::ParseRFC3339(*text);
  if (!t) return Fail("timestamp");
  return std::optional<platform::time::Instant>(*t);
}

errors::Result<std::optional<std::string>> ReadEnum(const RequestObject& request,
                                                    std::string_view name,
                                                    std::string_view enumeration) {
  auto text = DZ_TRY(ReadString(request, name, 1, 160, false));
  if (!text) return text;
  if (!domain::ValidateEnumMember(enumeration, *text)) return Fail("enum");
  return text;
}

errors::Result<core::GoalListQuery> DecodeGoalList(const RequestObject& request) {
  DZ_TRY(ReadFields(request, {"parent_goal_id", "status", "limit"}));
  core::GoalListQuery q;
  q.parent_goal_id = DZ_TRY(ReadString(request, "parent_goal_id", 1, 160, false));
  q.status = DZ_TRY(ReadEnum(request, "status", "GoalStatus"));
  q.limit = DZ_TRY(ReadInt(request, "limit", 100, 1, 500));
  return q;
}

errors::Result<core::HistoryQuery> DecodeHistory(const RequestObject& request) {
  DZ_TRY(ReadFields(request, {"goal_id", "after_stream_version"}));
  core::HistoryQuery q;
  q.goal_id = *DZ_TRY(ReadString(request, "goal_id", 1, 160, true));
  q.after_version = DZ_TRY(ReadInt(request, "after_stream_version", 0, 0, kInt64Max));
  q.limit = 500;
  return q;
}

errors::Result<core::ConflictQuery> DecodeConflicts(const RequestObject& request) {
  DZ_TRY(ReadFields(request, {"goal_id", "status"}));
  core::ConflictQuery q;
  q.goal_id = *DZ_TRY(ReadString(request, "goal_id", 1, 160, true));
  q.status = DZ_TRY(ReadEnum(request, "status", "ConflictStatus"));
  q.limit = 500;
  return q;
}

errors::Result<core::MemoryQuery> DecodeMemoryQuery(const RequestObject& request) {
  DZ_TRY(ReadFields(request,
                    {"root_goal_id", "goal_id", "owner_agent_id", "canonical_identity", "query",
                     "visibility", "kind", "valid_at", "known_at", "statuses", "limit"}));
  core::MemoryQuery q;
  q.root_goal_id = *DZ_TRY(ReadString(request, "root_goal_id", 1, 160, true));
  q.goal_id = DZ_TRY(ReadString(request, "goal_id", 1, 160, false));
  q.owner_agent_id = DZ_TRY(ReadString(request, "owner_agent_id", 1, 160, false));
  q.canonical_identity = DZ_TRY(ReadString(request, "canonical_identity", 1, 2000, false));
  q.query = DZ_TRY(ReadString(request, "query", 0, 10000, false));
  q.visibility = DZ_TRY(ReadEnum(request, "visibility", "MemoryVisibility"));
  q.kind = DZ_TRY(ReadEnum(request, "kind", "MemoryKind"));
  q.valid_at = DZ_TRY(ReadTime(request, "valid_at"));
  q.known_at = DZ_TRY(ReadTime(request, "known_at"));
  if (const Value* statuses = request.Find("statuses"); statuses == nullptr) {
    q.statuses = {"active"};
  } else {
    if (!statuses->IsArray() || statuses->AsArray().size() > 10) return Fail("statuses");
    for (const Value& s : statuses->AsArray()) {
      if (!s.IsString() || !domain::ValidateEnumMember("MemoryStatus", s.AsString())) {
        return Fail("enum");
      }
      q.statuses.emplace_back(s.AsString());
    }
  }
  q.limit = DZ_TRY(ReadInt(request, "limit", 50, 1, 500));
  return q;
}

}  // namespace darovidiz::mcpserver
