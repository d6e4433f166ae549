// What approving a permission request would let the agent do, for the few tool calls of the
// daemon's own MCP server that the daemon can read exactly: the record listed with the
// interaction, its evidence, and the pure readers of the request (the session's side of the
// decision is the supervisor's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::acp {

struct PermissionActionEvidence {
  std::string variant = "absent";  // "absent", "other", "typed_mcp" or "typed_use_tool"
  bool raw_input_present = false;
  bool exact_binding_target = false;
  bool exact_empty_request = false;
  bool exact_thread_target = false;
  bool valid_thread_request = false;
  bool exact_checkpoint_target = false;
  bool valid_checkpoint_request = false;
  bool empty_memory_writes = false;
  bool empty_criterion_updates = false;
  bool empty_subgoal_completions = false;
  bool exact_question_target = false;
  bool valid_question_request = false;
  bool current_question_grant = false;
  bool exact_memory_query_target = false;
  bool valid_memory_query_request = false;
  bool exact_timeline_target = false;
  bool valid_timeline_request = false;
  bool qualified_route = false;
  bool current_owned_session = false;
  friend bool operator==(const PermissionActionEvidence&,
                         const PermissionActionEvidence&) = default;
  static const domain::Fields<PermissionActionEvidence>& Table();
};

struct PermissionAction {
  int64_t revision = 1;
  std::string klass = "unknown";  // "class" on the wire
  std::string operation;
  std::string caller_goal_identity;  // "unverified" for the classes that act on a goal
  PermissionActionEvidence evidence;
  friend bool operator==(const PermissionAction&, const PermissionAction&) = default;
  static const domain::Fields<PermissionAction>& Table();
};

// The daemon's MCP tools as the agent names them: server "vantorel", two underscores, the tool.
inline constexpr std::string_view kPermissionBindingTool = "vantorel__vantorel_get_session_binding";
inline constexpr std::string_view kPermissionThreadTool = "vantorel__vantorel_get_thread";
inline constexpr std::string_view kPermissionCheckpointTool = "vantorel__vantorel_checkpoint";
inline constexpr std::string_view kPermissionQuestionTool = "vantorel__vantorel_ask_user";
inline constexpr std::string_view kPermissionMemoryQueryTool = "vantorel__vantorel_query_memory";
inline constexpr std::string_view kPermissionTimelineTool = "vantorel__vantorel_get_timeline";

// One JSON value read strictly with numbers exact: nothing deeper than 16 below the outermost
// value, no array or object of more than 128 entries, no repeated member name.
std::optional<canonical::Value> PermissionUniqueValue(std::string_view raw);
// The evidence a permission request's params give, without the grant, route and session flags.
PermissionActionEvidence PermissionActionShape(std::string_view raw_params);
// The qualified operation of the evidence for a request under method ("" for none); the question
// grant must already be in the evidence.
std::string PermissionQualifiedOperation(std::string_view method,
                                         const PermissionActionEvidence& evidence);
// The action of a qualified operation (class and caller goal identity by the operation).
PermissionAction PermissionActionFor(std::string_view operation,
                                     const PermissionActionEvidence& evidence);

// Request checks, each of the tool input's request object.
bool PermissionReadLimit(const canonical::Value& v, int64_t max);
bool PermissionQuestionText(const canonical::Value& v, size_t max, bool blank_allowed);
bool PermissionMemoryQueryRequest(const canonical::Value& request);
bool PermissionTimelineRequest(const canonical::Value& request);
bool PermissionQuestionRequest(const canonical::Value& request);
bool PermissionCheckpointRequest(const canonical::Value& request);

}  // namespace darovidiz::acp
