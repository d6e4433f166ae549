#include "httpapi/decode.h"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/domain/checkpoint.h"
#include "internal/domain/conflict.h"
#include "internal/domain/drift.h"
#include "internal/domain/enums.h"
#include "internal/domain/goal.h"
#include "platform/time/time.h"

namespace darovidiz::httpapi {

namespace {

using canonical::ArrayView;
using canonical::ObjectView;
using canonical::Value;
using errors::Status;
using platform::time::Instant;

template <class T>
using Decoder = Result<T> (*)(std::string_view path, const Value& v);

std::unexpected<errors::Error> Fault(std::string_view format, std::string_view key) {
  return errors::Fail(fmt::format(fmt::runtime(format), key));
}

// Any key outside keys fails the whole body.
Status Only(ObjectView obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : obj) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known) return Fault("unknown field {}", key);
  }
  return {};
}

// Present and not null.
Result<const Value*> Req(ObjectView obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr) return Fault("{} required", key);
  if (v->IsNull()) return Fault("{} is null", key);
  return v;
}

// The value under key, or nullptr when absent or null.
const Value* Present(ObjectView obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

Result<std::string> Str(const Value& v, std::string_view key, int64_t min, int64_t max) {
  if (!v.IsString()) return Fault("{} string", key);
  const std::string_view s = v.AsString();
  const auto n = static_cast<int64_t>(s.size());
  if (n < min || (max > 0 && n > max)) return Fault("{} length", key);
  return std::string(s);
}

Result<std::string> RStr(ObjectView obj, std::string_view key, int64_t min, int64_t max) {
  const Value* v = DZ_TRY(Req(obj, key));
  return Str(*v, key, min, max);
}

Result<std::optional<std::string>> NStr(ObjectView obj, std::string_view key, int64_t min,
                                        int64_t max) {
  const Value* v = Present(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(Str(*v, key, min, max)));
}

Result<int64_t> Num(const Value& v, std::string_view key, int64_t min) {
  if (!v.IsInt()) return Fault("{} integer", key);
  const auto [n, fits] = v.AsInt().Int64();
  if (!fits || n < min) return Fault("{} range", key);
  return n;
}

Result<int64_t> RNum(ObjectView obj, std::string_view key, int64_t min) {
  const Value* v = DZ_TRY(Req(obj, key));
  return Num(*v, key, min);
}

Result<ArrayView> List(const Value& v, std::string_view key, int64_t max) {
  if (!v.IsArray()) return Fault("{} array", key);
  const ArrayView a = v.AsArray();
  if (max > 0 && static_cast<int64_t>(a.size()) > max) return Fault("{} max", key);
  return a;
}

Result<std::vector<std::string>> Strs(const Value& v, std::string_view key, int64_t max) {
  const ArrayView a = DZ_TRY(List(v, key, max));
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const Value& item : a) out.push_back(DZ_TRY(Str(item, key, 1, 0)));
  return out;
}

Result<std::string> Enum(const Value& v, std::string_view key, std::string_view enumeration) {
  std::string s = DZ_TRY(Str(v, key, 1, 0));
  if (!domain::ValidateEnumMember(enumeration, s)) return Fault("{} enum", key);
  return s;
}

Result<std::optional<std::string>> OptionalEnum(ObjectView obj, std::string_view key,
                                                std::string_view enumeration) {
  const Value* v = Present(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(Enum(*v, key, enumeration)));
}

template <class T>
Result<std::vector<T>> ModelList(const Value& v, std::string_view key, int64_t max,
                                 Decoder<T> decode) {
  const ArrayView a = DZ_TRY(List(v, key, max));
  std::vector<T> out;
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    out.push_back(DZ_TRY(decode(fmt::format("{}.{}", key, i), a[i])));
  }
  return out;
}

template <class T>
Result<std::vector<T>> RequiredModels(ObjectView obj, std::string_view key, int64_t min,
                                      int64_t max, Decoder<T> decode) {
  const Value* v = DZ_TRY(Req(obj, key));
  std::vector<T> out = DZ_TRY(ModelList(*v, key, max, decode));
  if (static_cast<int64_t>(out.size()) < min) return Fault("{} min", key);
  return out;
}

template <class T>
Result<std::optional<std::vector<T>>> NullableModels(ObjectView obj, std::string_view key,
                                                     int64_t max, Decoder<T> decode) {
  const Value* v = Present(obj, key);
  if (v == nullptr) return std::optional<std::vector<T>>();
  return std::optional<std::vector<T>>(DZ_TRY(ModelList(*v, key, max, decode)));
}

// An optional list whose null is refused with its own text.
template <class T>
Result<std::vector<T>> NonNullModels(ObjectView obj, std::string_view key, int64_t max,
                                     Decoder<T> decode, std::string_view null_text) {
  const Value* v = obj.Find(key);
  if (v == nullptr) return std::vector<T>();
  if (v->IsNull()) return errors::Fail(std::string(null_text));
  return ModelList(*v, key, max, decode);
}

template <class T>
Result<T> Model(ObjectView obj, std::string_view key, Decoder<T> decode) {
  const Value* v = DZ_TRY(Req(obj, key));
  return decode(key, *v);
}

Result<std::optional<Instant>> OptionalTime(ObjectView obj, std::string_view key) {
  const Value* v = Present(obj, key);
  if (v == nullptr) return std::optional<Instant>();
  const std::string text = DZ_TRY(Str(*v, key, 1, 0));
  return std::optional<Instant>(DZ_TRY(platform::time::ParseRFC3339(text)));
}

Result<core::SubgoalCompletion> DecodeSubgoalAt(std::string_view path, const Value& v) {
  return DecodeSubgoal(path, v);
}

}  // namespace

Result<core::CreateGoalCommand> DecodeCreateGoal(ObjectView body) {
  DZ_TRY(Only(body, {"expected_stream_version", "title", "description", "criteria", "goal_id",
                     "parent_goal_id", "owner_id", "constraints", "tags", "status",
                     "required_for_parent"}));
  core::CreateGoalCommand cmd;
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.title = DZ_TRY(RStr(body, "title", 1, 300));
  cmd.description = DZ_TRY(RStr(body, "description", 1, 10000));
  cmd.criteria = DZ_TRY(RequiredModels<domain::CompletionCriterion>(
      body, "criteria", 1, 100, &domain::DecodeCompletionCriterion));
  cmd.goal_id = DZ_TRY(NStr(body, "goal_id", 1, 160)).value_or("");
  cmd.parent_goal_id = DZ_TRY(NStr(body, "parent_goal_id", 1, 160));
  cmd.owner_id = DZ_TRY(NStr(body, "owner_id", 1, 160));
  cmd.constraints = DZ_TRY(NonNullModels<domain::GoalConstraint>(
      body, "constraints", 100, &domain::DecodeGoalConstraint, "constraints null"));
  if (const Value* tags = body.Find("tags")) {
    if (tags->IsNull()) return errors::Fail("tags null");
    cmd.tags = DZ_TRY(Strs(*tags, "tags", 100));
  }
  cmd.status = "draft";
  if (const Value* status = body.Find("status")) {
    if (status->IsNull()) return errors::Fail("status null");
    cmd.status = DZ_TRY(Enum(*status, "status", "GoalStatus"));
  }
  cmd.required_for_parent = true;
  if (const Value* rfp = body.Find("required_for_parent")) {
    if (!rfp->IsBool()) return errors::Fail("required_for_parent bool");
    cmd.required_for_parent = rfp->AsBool();
  }
  cmd.stamp_criteria_at_creation = false;
  return cmd;
}

Result<core::UpdateGoalCommand> DecodeUpdateGoal(ObjectView body, std::string_view goal_id) {
  DZ_TRY(Only(body, {"expected_stream_version", "expected_goal_version", "title", "description",
                     "tags", "constraints", "criteria"}));
  core::UpdateGoalCommand cmd;
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.expected_goal_version = DZ_TRY(RNum(body, "expected_goal_version", 1));
  cmd.title = DZ_TRY(NStr(body, "title", 1, 300));
  cmd.description = DZ_TRY(NStr(body, "description", 1, 10000));
  if (const Value* tags = Present(body, "tags")) cmd.tags = DZ_TRY(Strs(*tags, "tags", 100));
  cmd.constraints = DZ_TRY(NullableModels<domain::GoalConstraint>(body, "constraints", 100,
                                                                  &domain::DecodeGoalConstraint));
  cmd.criteria = DZ_TRY(NullableModels<domain::CompletionCriterion>(
      body, "criteria", 100, &domain::DecodeCompletionCriterion));
  cmd.goal_id = std::string(goal_id);
  return cmd;
}

Result<core::TransitionGoalCommand> DecodeTransition(ObjectView body, std::string_view goal_id) {
  DZ_TRY(
      Only(body, {"expected_stream_version", "expected_goal_version", "target_status", "reason"}));
  core::TransitionGoalCommand cmd;
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.expected_goal_version = DZ_TRY(RNum(body, "expected_goal_version", 1));
  const Value* target = DZ_TRY(Req(body, "target_status"));
  cmd.target_status = DZ_TRY(Enum(*target, "target_status", "GoalStatus"));
  cmd.reason = DZ_TRY(NStr(body, "reason", 0, 5000));
  cmd.goal_id = std::string(goal_id);
  return cmd;
}

Result<MemoryWriteBody> DecodeMemoryWriteBody(ObjectView body) {
  DZ_TRY(Only(body, {"expected_stream_version", "root_goal_id", "write", "writes"}));
  MemoryWriteBody out;
  out.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  out.root_goal_id = DZ_TRY(RStr(body, "root_goal_id", 1, 160));
  const Value* write = Present(body, "write");
  const Value* writes = body.Find("writes");
  if (writes != nullptr && writes->IsNull()) return errors::Fail("writes null");
  if (writes != nullptr) DZ_TRY(List(*writes, "writes", 100));
  const bool list_given = writes != nullptr && !writes->AsArray().empty();
  if ((write != nullptr) == list_given) return errors::Fail("one form");
  if (write != nullptr) {
    out.writes.push_back(DZ_TRY(domain::DecodeMemoryWrite("write", *write)));
    out.single = true;
  } else {
    out.writes =
        DZ_TRY(ModelList<domain::MemoryWrite>(*writes, "writes", 100, &domain::DecodeMemoryWrite));
  }
  return out;
}

Result<core::ResumeGoalCommand> DecodeResume(ObjectView body) {
  DZ_TRY(Only(body, {"goal_id", "expected_stream_version", "checkpoint_id"}));
  core::ResumeGoalCommand cmd;
  cmd.goal_id = DZ_TRY(RStr(body, "goal_id", 1, 160));
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.checkpoint_id = DZ_TRY(NStr(body, "checkpoint_id", 1, 160));
  return cmd;
}

Result<core::ResolveConflictCommand> DecodeConflict(ObjectView body, std::string_view conflict_id) {
  DZ_TRY(Only(body, {"expected_stream_version", "expected_conflict_revision", "resolution"}));
  core::ResolveConflictCommand cmd;
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.expected_conflict_revision = 1;
  if (const Value* rev = body.Find("expected_conflict_revision")) {
    if (rev->IsNull()) return errors::Fail("revision null");
    cmd.expected_conflict_revision = DZ_TRY(Num(*rev, "expected_conflict_revision", 1));
  }
  cmd.resolution = DZ_TRY(
      Model<domain::ConflictResolution>(body, "resolution", &domain::DecodeConflictResolution));
  cmd.conflict_id = std::string(conflict_id);
  return cmd;
}

Result<core::CheckDriftCommand> DecodeDrift(ObjectView body) {
  DZ_TRY(Only(body, {"goal_id", "expected_stream_version", "action"}));
  core::CheckDriftCommand cmd;
  cmd.goal_id = DZ_TRY(RStr(body, "goal_id", 1, 160));
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.action = DZ_TRY(Model<domain::ActionIntent>(body, "action", &domain::DecodeActionIntent));
  return cmd;
}

Result<core::ResolveDriftCommand> DecodeResolveDrift(ObjectView body,
                                                     std::string_view drift_event_id) {
  DZ_TRY(Only(body, {"expected_stream_version", "reason"}));
  core::ResolveDriftCommand cmd;
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.reason = DZ_TRY(RStr(body, "reason", 1, 5000));
  cmd.drift_event_id = std::string(drift_event_id);
  return cmd;
}

Result<core::CheckpointCommand> DecodeCheckpoint(ObjectView body, std::string_view goal_id) {
  DZ_TRY(
      Only(body, {"expected_stream_version", "expected_goal_version", "progress", "working_state",
                  "checkpoint_id", "memory_writes", "criterion_updates", "subgoal_completions"}));
  core::CheckpointCommand cmd;
  cmd.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  cmd.expected_goal_version = DZ_TRY(RNum(body, "expected_goal_version", 1));
  cmd.progress =
      DZ_TRY(Model<domain::ProgressSnapshot>(body, "progress", &domain::DecodeProgressSnapshot));
  cmd.working_state =
      DZ_TRY(Model<domain::WorkingState>(body, "working_state", &domain::DecodeWorkingState));
  cmd.checkpoint_id = DZ_TRY(NStr(body, "checkpoint_id", 1, 160));
  cmd.memory_writes = DZ_TRY(NonNullModels<domain::MemoryWrite>(
      body, "memory_writes", 100, &domain::DecodeMemoryWrite, "memory_writes null"));
  cmd.criterion_updates = DZ_TRY(NonNullModels<domain::CriterionUpdate>(
      body, "criterion_updates", 100, &domain::DecodeCriterionUpdate, "criterion_updates null"));
  cmd.subgoal_completions = DZ_TRY(NonNullModels<core::SubgoalCompletion>(
      body, "subgoal_completions", 100, &DecodeSubgoalAt, "subgoal_completions null"));
  cmd.goal_id = std::string(goal_id);
  return cmd;
}

Result<core::SubgoalCompletion> DecodeSubgoal(std::string_view path, const canonical::Value& v) {
  if (!v.IsObject()) return Fault("{} object", path);
  const ObjectView body = v.AsObject();
  DZ_TRY(Only(body, {"goal_id", "expected_goal_version", "expected_stream_version", "evidence"}));
  core::SubgoalCompletion out;
  out.goal_id = DZ_TRY(RStr(body, "goal_id", 1, 160));
  out.expected_goal_version = DZ_TRY(RNum(body, "expected_goal_version", 1));
  out.expected_stream_version = DZ_TRY(RNum(body, "expected_stream_version", 0));
  out.evidence =
      DZ_TRY(RequiredModels<domain::Evidence>(body, "evidence", 0, 100, &domain::DecodeEvidence));
  return out;
}

Result<core::MemoryQuery> DecodeMemoryQuery(ObjectView body) {
  DZ_TRY(Only(body, {"root_goal_id", "goal_id", "owner_agent_id", "canonical_identity", "query",
                     "visibility", "kind", "valid_at", "known_at", "statuses", "limit"}));
  core::MemoryQuery q;
  q.root_goal_id = DZ_TRY(RStr(body, "root_goal_id", 1, 160));
  q.goal_id = DZ_TRY(NStr(body, "goal_id", 1, 160));
  q.owner_agent_id = DZ_TRY(NStr(body, "owner_agent_id", 1, 160));
  q.canonical_identity = DZ_TRY(NStr(body, "canonical_identity", 1, 2000));
  q.query = DZ_TRY(NStr(body, "query", 0, 10000));
  q.visibility = DZ_TRY(OptionalEnum(body, "visibility", "MemoryVisibility"));
  q.kind = DZ_TRY(OptionalEnum(body, "kind", "MemoryKind"));
  q.valid_at = DZ_TRY(OptionalTime(body, "valid_at"));
  q.known_at = DZ_TRY(OptionalTime(body, "known_at"));
  q.statuses = {"active"};
  if (const Value* statuses = body.Find("statuses")) {
    if (statuses->IsNull()) return errors::Fail("statuses null");
    const ArrayView items = DZ_TRY(List(*statuses, "statuses", 10));
    q.statuses.clear();
    for (const Value& item : items) {
      q.statuses.push_back(DZ_TRY(Enum(item, "statuses", "MemoryStatus")));
    }
  }
  q.limit = 50;
  if (const Value* limit = body.Find("limit")) {
    if (limit->IsNull()) return errors::Fail("limit null");
    Result<int64_t> n = Num(*limit, "limit", 1);
    if (!n || *n > 500) return errors::Fail("limit range");
    q.limit = *n;
  }
  return q;
}

Result<int64_t> QueryInt(const platform::http::Request& request, std::string_view name, int64_t def,
                         int64_t min, int64_t max) {
  const std::optional<std::string> value = request.QueryValue(name);
  if (!value || value->empty()) return def;
  std::string_view text = *value;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Fault("{} range", name);
  for (char c : text) {
    if (c < '0' || c > '9') return Fault("{} range", name);
  }
  // Accumulated negatively so that the smallest 64-bit value fits too.
  int64_t n = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (n < (std::numeric_limits<int64_t>::min() + digit) / 10) return Fault("{} range", name);
    n = n * 10 - digit;
  }
  if (!negative) {
    if (n == std::numeric_limits<int64_t>::min()) return Fault("{} range", name);
    n = -n;
  }
  if (n < min || (max > 0 && n > max)) return Fault("{} range", name);
  return n;
}

Result<core::GoalListQuery> DecodeGoalList(const platform::http::Request& request) {
  core::GoalListQuery q;
  const std::string parent = request.QueryValue("parent_goal_id").value_or("");
  if (!parent.empty()) {
    if (parent.size() > 160) return errors::Fail("parent");
    q.parent_goal_id = parent;
  }
  const std::string status = request.QueryValue("status").value_or("");
  if (!status.empty()) {
    if (!domain::ValidateEnumMember("GoalStatus", status)) return Fault("{} enum", "status");
    q.status = status;
  }
  q.limit = DZ_TRY(QueryInt(request, "limit", 100, 1, 500));
  return q;
}

}  // namespace darovidiz::httpapi
