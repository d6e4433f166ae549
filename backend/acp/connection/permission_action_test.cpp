/*
 * Runs raw JSON params through the same three steps a caller uses: PermissionActionShape, then
 * PermissionQualifiedOperation, then PermissionActionFor. Small builders produce the params text,
 * so a case differs from a valid request in one detail, mostly a value just inside or just outside
 * a limit. The grant is set by hand between the first two steps, because the shape never sets it.
 * A second test compares the written record as exact text, which fixes the order and presence of
 * its members.
 */
#include "acp/connection/permission_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/fields.h"

namespace darovidiz::acp {
namespace {

// Permission params whose tool call carries a typed raw input for a tool and a request object.
std::string Params(const std::string& tool, const std::string& request,
                   const std::string& variant = "UseTool", const std::string& extra = "") {
  // request and extra are spliced in as raw JSON. extra lands inside rawInput after tool_input, so
  // it must begin with a comma; left empty, it gives exactly the three members the shape accepts.
  return R"({"sessionId":"s-1","toolCall":{"toolCallId":"c","title":"t","rawInput":{"variant":")" +
         variant + R"(","tool_name":")" + tool + R"(","tool_input":{"request":)" + request + "}" +
         extra + R"(}},"options":[]})";
}

std::string Nested(int depth) {  // a value at that depth below the params object
  std::string v = "1";
  // x sits at level 2 already, so depth - 2 arrays are wrapped around the number. Nested(16) makes
  // 14 of them and puts the 1 at level 16, the last one allowed. rawInput is a string, so accepted
  // params read as "other" and refused ones as "absent".
  for (int i = 2; i < depth; ++i) v = "[" + v + "]";
  return R"({"sessionId":"s-1","toolCall":{"rawInput":"r","x":)" + v + "}}";
}

// The names are written out here instead of taken from the header, so a changed constant there
// fails these tests.
const std::string kTimeline = "vantorel__vantorel_get_timeline";
const std::string kThread = "vantorel__vantorel_get_thread";
const std::string kBinding = "vantorel__vantorel_get_session_binding";
const std::string kCheckpoint = "vantorel__vantorel_checkpoint";
const std::string kQuestion = "vantorel__vantorel_ask_user";
const std::string kMemory = "vantorel__vantorel_query_memory";

std::string Checkpoint(const std::string& goal_version) {
  // memory_writes is an empty array while criterion_updates and subgoal_completions are left out,
  // so both forms of an empty list are covered. goal_version goes in unquoted and must be JSON
  // number text.
  return R"({"goal_id":"g-1","progress":{"fraction_complete":0.5,"summary":"half","milestones_completed":[]},"working_state":{"state":{}},"idempotency_key":"key-12345","expected_goal_version":)" +
         goal_version + R"(,"expected_stream_version":0,"memory_writes":[]})";
}

// The default request_id has 8 bytes, the shortest accepted. Question ids count up across the
// request, while option ids start again at "o0" in each question, as the checks allow.
std::string Questions(int n, int options, const std::string& request_id = "req-0001") {
  std::string qs;
  for (int i = 0; i < n; ++i) {
    std::string os;
    for (int j = 0; j < options; ++j) {
      os += (j ? "," : "") + std::string(R"({"id":"o)") + std::to_string(j) +
            R"(","label":"Option"})";
    }
    qs += (i ? "," : "") + std::string(R"({"id":"q)") + std::to_string(i) +
          R"(","question":"Which?","options":[)" + os + "]}";
  }
  return R"({"request_id":")" + request_id + R"(","questions":[)" + qs + "]}";
}

TEST(PermissionAction, RequestsTheirClassOperationAndEvidence) {
  struct Case {
    std::string name, method, params;
    bool grant;  // the session's question grant
    std::string klass, operation, variant;
    bool valid;  // the target's request check
  };
  const std::string perm = "session/request_permission";
  std::string items;
  // Gives 128 ones, the largest array accepted; the case after it appends ",1" to reach 129.
  for (int i = 0; i < 128; ++i) items += (i ? "," : "") + std::string("1");
  // valid says only whether the request check of the target passed, so it can be true where
  // operation is empty: with the other method spelling, with MCPTool, and for a question without
  // the grant.
  const std::vector<Case> cases = {
      {"timeline limit 5", perm, Params(kTimeline, R"({"goal_id":"g","limit":5})"), false,
       "scoped_root_read_only", "vantorel_get_timeline", "typed_use_tool", true},
      {"timeline limit 6", perm, Params(kTimeline, R"({"goal_id":"g","limit":6})"), false,
       "unknown", "", "typed_use_tool", false},
      {"timeline limit 5.0", perm, Params(kTimeline, R"({"goal_id":"g","limit":5.0})"), false,
       "unknown", "", "typed_use_tool", false},
      {"the other method spelling", "session/requestPermission",
       Params(kTimeline, R"({"goal_id":"g","limit":5})"), false, "unknown", "", "typed_use_tool",
       true},
      {"variant MCPTool", perm, Params(kTimeline, R"({"goal_id":"g","limit":5})", "MCPTool"), false,
       "unknown", "", "typed_mcp", true},
      {"a binding request", perm, Params(kBinding, "{}"), false, "read_only_current_session",
       "vantorel_get_session_binding", "typed_use_tool", true},
      {"a binding request with a member", perm, Params(kBinding, R"({"x":1})"), false, "unknown",
       "", "typed_use_tool", false},
      {"thread limit 50", perm, Params(kThread, R"({"limit":50})"), false,
       "read_only_current_session", "vantorel_get_thread", "typed_use_tool", true},
      {"thread limit 51", perm, Params(kThread, R"({"limit":51})"), false, "unknown", "",
       "typed_use_tool", false},
      {"four raw-input members", perm,
       Params(kTimeline, R"({"goal_id":"g","limit":5})", "UseTool", R"(,"extra":1)"), false,
       "unknown", "", "typed_use_tool", false},
      {"depth 16", perm, Nested(16), false, "unknown", "", "other", false},
      {"depth 17", perm, Nested(17), false, "unknown", "", "absent", false},
      {"128 items", perm,
       R"({"sessionId":"s-1","toolCall":{"rawInput":"x","items":[)" + items + "]}}", false,
       "unknown", "", "other", false},
      {"129 items", perm,
       R"({"sessionId":"s-1","toolCall":{"rawInput":"x","items":[)" + items + ",1]}}", false,
       "unknown", "", "absent", false},
      {"a repeated name", perm, R"({"sessionId":"s-1","toolCall":{"rawInput":"x","rawInput":"y"}})",
       false, "unknown", "", "absent", false},
      {"a raw input that is a string", perm, R"({"sessionId":"s-1","toolCall":{"rawInput":"x"}})",
       false, "unknown", "", "other", false},
      {"a checkpoint", perm, Params(kCheckpoint, Checkpoint("1")), false,
       "scoped_checkpoint_mutation", "vantorel_checkpoint", "typed_use_tool", true},
      {"checkpoint expected_goal_version 0", perm, Params(kCheckpoint, Checkpoint("0")), false,
       "unknown", "", "typed_use_tool", false},
      {"a question with the grant", perm, Params(kQuestion, Questions(1, 2)), true,
       "current_session_user_input_request", "vantorel_ask_user", "typed_use_tool", true},
      {"a question without the grant", perm, Params(kQuestion, Questions(1, 2)), false, "unknown",
       "", "typed_use_tool", true},
      {"4 questions", perm, Params(kQuestion, Questions(4, 2)), true, "unknown", "",
       "typed_use_tool", false},
      {"9 options", perm, Params(kQuestion, Questions(1, 9)), true, "unknown", "", "typed_use_tool",
       false},
      {"a 7-byte request_id", perm, Params(kQuestion, Questions(1, 2, "req-001")), true, "unknown",
       "", "typed_use_tool", false},
      {"a memory query", perm,
       Params(kMemory, R"({"root_goal_id":"g","query":"tests","limit":3,"kind":"working"})"), false,
       "scoped_root_read_only", "vantorel_query_memory", "typed_use_tool", true},
      {"a memory query of limit 4", perm,
       Params(kMemory, R"({"root_goal_id":"g","query":"tests","limit":4})"), false, "unknown", "",
       "typed_use_tool", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionActionEvidence e = PermissionActionShape(c.params);
    // Only a question can carry the grant, so a case cannot set it for another tool by mistake.
    // This must come before the operation is worked out, which reads the flag from e.
    e.current_question_grant = e.exact_question_target && c.grant;
    const PermissionAction a = PermissionActionFor(PermissionQualifiedOperation(c.method, e), e);
    EXPECT_EQ(a.klass, c.klass);
    EXPECT_EQ(a.operation, c.operation);
    // The expected identity follows from the class: the two scoped classes act on a goal named in
    // the request and say "unverified", the others leave it empty.
    EXPECT_EQ(a.caller_goal_identity,
              c.klass == "scoped_root_read_only" || c.klass == "scoped_checkpoint_mutation"
                  ? "unverified"
                  : "");
    EXPECT_EQ(e.variant, c.variant);
    // One test over all the flags is enough, because a request check runs only for its own target.
    // exact_empty_request is the exception, being set for any tool, but the binding case is the
    // only one here with an empty request.
    EXPECT_EQ(e.valid_timeline_request || e.valid_thread_request || e.exact_empty_request ||
                  e.valid_checkpoint_request || e.valid_question_request ||
                  e.valid_memory_query_request,
              c.valid);
  }
}

TEST(PermissionAction, TheListedRecordKeepsItsTableOrder) {
  // An empty thread request sets both exact_empty_request and valid_thread_request, which is why
  // both are true in the text below.
  PermissionActionEvidence e = PermissionActionShape(Params(kThread, "{}"));
  // The shape leaves these two false. They are set here to show that they reach the record; they
  // do not change the class or the operation.
  e.qualified_route = e.current_owned_session = true;
  const PermissionAction a =
      PermissionActionFor(PermissionQualifiedOperation("session/request_permission", e), e);
  // False flags are written out and caller_goal_identity is missing, since it is empty for this
  // class. Moving, adding or dropping a row in either table changes this text.
  EXPECT_EQ(
      domain::TaggedJSON(a).value(),
      R"({"revision":1,"class":"read_only_current_session","operation":"vantorel_get_thread","evidence":{"variant":"typed_use_tool","raw_input_present":true,"exact_binding_target":false,"exact_empty_request":true,"exact_thread_target":true,"valid_thread_request":true,"exact_checkpoint_target":false,"valid_checkpoint_request":false,"empty_memory_writes":false,"empty_criterion_updates":false,"empty_subgoal_completions":false,"exact_question_target":false,"valid_question_request":false,"current_question_grant":false,"exact_memory_query_target":false,"valid_memory_query_request":false,"exact_timeline_target":false,"valid_timeline_request":false,"qualified_route":true,"current_owned_session":true}})");
}

}  // namespace
}  // namespace darovidiz::acp
