// The Core write tools: goals, memories, conflicts, drift and checkpoints. Each reads the
// caller's idempotency key and expected stream version first, then its own members, builds one
// Core command and runs it once under the server's scope and that key. The Core replays a
// repeated key with the same request, and refuses a moved stream or record version and a key
// reused for another request; its faults reach the agent as they are. A refused request object
// never reaches the Core.
#include <array>
#include <string_view>
#include <utility>

#include "core/contract.h"
#include "internal/domain/conflict.h"
#include "internal/domain/drift.h"
#include "internal/domain/request_fields.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"
#include "mcpserver/typed_lists.h"
#include "mcpserver/write_fields.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Object;
using canonical::Value;

constexpr std::string_view kValidation = "Request validation failed.";
constexpr std::string_view kConflictValidation =
    "Request validation failed. Supply flat strategy, resolved_at (RFC 3339 with UTC offset) and "
    "rationale, with optional selected_memory_ids and merged_memory_id, or one typed resolution "
    "object attributed to the bound actor. Merge requires merged_memory_id. Do not mix forms or "
    "add unknown fields.";
constexpr std::string_view kDriftValidation =
    "Request validation failed. Supply flat action_id, action_type and requested_at (RFC 3339 "
    "with UTC offset), with optional target and object parameters, or one typed action object "
    "attributed to the bound actor. Do not mix forms or add unknown fields.";

constexpr std::array<std::string_view, 4> kConflictOwn = {
    "conflict_id", "idempotency_key", "expected_stream_version", "expected_conflict_revision"};
constexpr std::array<std::string_view, 5> kConflictFlat = {
    "strategy", "resolved_at", "rationale", "selected_memory_ids", "merged_memory_id"};
constexpr FlatOrNested kResolutionForm{"resolution", "resolved_by", kConflictOwn, kConflictFlat};

constexpr std::array<std::string_view, 3> kDriftOwn = {"goal_id", "idempotency_key",
                                                       "expected_stream_version"};
constexpr std::array<std::string_view, 5> kDriftFlat = {"action_id", "action_type", "requested_at",
                                                        "target", "parameters"};
constexpr FlatOrNested kActionForm{"action", "requested_by", kDriftOwn, kDriftFlat};

ToolResult Invalid(std::string_view detail = kValidation) {
  return ToolError("domain_validation_failed", 422, detail);
}

// The tool value of a command's outcome: its canonical result, or the fault of the Core's
// error.
template <class T>
ToolResult Answer(const errors::Result<core::Outcome<T>>& outcome) {
  if (!outcome) return Fault(outcome.error());
  auto value = CanonicalResult(*outcome);
  if (!value) return Fault(value.error());
  return ToolValue(*value);
}

// The Core stores a memory write's result as {"memories": [...]}; the tool's declared output is
// the memory list {"items": [...]}, which clients check the answer against. The same records go
// out under the list's name (a replay answers the same bytes).
Value WrittenMemoriesAsItems(Value result) {
  if (!result.IsObject()) return result;
  const canonical::ObjectView object = result.AsObject();
  const Value* memories = object.Find("memories");
  if (object.size() != 1 || memories == nullptr || !memories->IsArray()) return result;
  return Value(Object{{"items", *memories}});
}

// The command of a tool whose members its request table reads as the MCP server reads them.
template <class C>
errors::Result<C> ByTable(const Object& request) {
  const canonical::Value object(request);
  return domain::DecodeRequest<C>(domain::Transport::kMCP, object.AsObject());
}

}  // namespace

ToolResult Handlers::CreateGoal(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto cmd = ByTable<core::CreateGoalCommand>(request);
  if (!cmd) return Invalid();
  return Answer(Service(ctx, s).CreateGoal(ctx, s.scope().Meta(key->idempotency_key), *cmd));
}

ToolResult Handlers::UpdateGoal(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto cmd = ByTable<core::UpdateGoalCommand>(request);
  if (!cmd) return Invalid();
  // A present empty list is a change; nothing at all is not.
  if (!cmd->title && !cmd->description && !cmd->tags && !cmd->constraints && !cmd->criteria) {
    return Invalid();
  }
  return Answer(Service(ctx, s).UpdateGoal(ctx, s.scope().Meta(key->idempotency_key), *cmd));
}

ToolResult Handlers::TransitionGoal(const CallContext& ctx, const Server& s,
                                    const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto cmd = ByTable<core::TransitionGoalCommand>(request);
  if (!cmd) return Invalid();
  return Answer(Service(ctx, s).TransitionGoal(ctx, s.scope().Meta(key->idempotency_key), *cmd));
}

ToolResult Handlers::ResumeGoal(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto cmd = ByTable<core::ResumeGoalCommand>(request);
  if (!cmd) return Invalid();
  return Answer(Service(ctx, s).ResumeGoal(ctx, s.scope().Meta(key->idempotency_key), *cmd));
}

ToolResult Handlers::WriteMemory(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto cmd = ByTable<core::WriteMemoryCommand>(request);
  // A refusal of the request's own members names no memory write path, so its detail is the
  // opening sentence alone.
  if (!cmd) return Invalid(MemoryWriteValidationDetail(cmd.error()));
  auto outcome = Service(ctx, s).WriteMemory(ctx, s.scope().Meta(key->idempotency_key), *cmd);
  if (!outcome) return Fault(outcome.error());
  auto value = CanonicalResult(*outcome);
  if (!value) return Fault(value.error());
  return ToolValue(WrittenMemoriesAsItems(std::move(*value)));
}

ToolResult Handlers::ResolveConflict(const CallContext& ctx, const Server& s,
                                     const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto conflict_id = StringRequired(request, "conflict_id", 1, 160);
  if (!conflict_id) return Invalid();
  core::ResolveConflictCommand cmd;
  cmd.conflict_id = std::move(*conflict_id);
  cmd.expected_stream_version = key->expected_stream_version;
  cmd.expected_conflict_revision = 1;
  if (request.Contains("expected_conflict_revision")) {
    auto revision = RequiredInt(request, "expected_conflict_revision", 1);
    if (!revision) return Invalid(kConflictValidation);
    cmd.expected_conflict_revision = *revision;
  }
  auto model = FlatOrNestedModel(request, kResolutionForm, s.scope().actor.actor_id);
  if (!model) return Invalid(kConflictValidation);
  auto resolution = domain::DecodeConflictResolution("resolution", canonical::Value(*model));
  if (!resolution) return Invalid(kConflictValidation);
  cmd.resolution = std::move(*resolution);
  return Answer(Service(ctx, s).ResolveConflict(ctx, s.scope().Meta(key->idempotency_key), cmd));
}

ToolResult Handlers::CheckDrift(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto goal_id = StringRequired(request, "goal_id", 1, 160);
  if (!goal_id) return Invalid();
  auto model = FlatOrNestedModel(request, kActionForm, s.scope().actor.actor_id);
  if (!model) return Invalid(kDriftValidation);
  auto action = domain::DecodeActionIntent("action", canonical::Value(*model));
  if (!action) return Invalid(kDriftValidation);
  core::CheckDriftCommand cmd;
  cmd.goal_id = std::move(*goal_id);
  cmd.action = std::move(*action);
  cmd.expected_stream_version = key->expected_stream_version;
  return Answer(Service(ctx, s).CheckDrift(ctx, s.scope().Meta(key->idempotency_key), cmd));
}

ToolResult Handlers::ResolveDrift(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  auto cmd = ByTable<core::ResolveDriftCommand>(request);
  if (!cmd) return Invalid();
  return Answer(Service(ctx, s).ResolveDrift(ctx, s.scope().Meta(key->idempotency_key), *cmd));
}

ToolResult Handlers::Checkpoint(const CallContext& ctx, const Server& s, const Object& request) {
  auto key = RequiredKey(request);
  if (!key) return Invalid();
  // Memory writes refused inside a checkpoint keep the short detail.
  auto cmd = ByTable<core::CheckpointCommand>(request);
  if (!cmd) return Invalid();
  return Answer(Service(ctx, s).Checkpoint(ctx, s.scope().Meta(key->idempotency_key), *cmd));
}

}  // namespace darovidiz::mcpserver
