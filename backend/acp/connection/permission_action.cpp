/*
 * Reads the raw params of a permission request and names the one operation that approving it would
 * allow, or none. PermissionActionShape decodes the text under strict limits and records what it
 * finds as flags, running a request check only for the tool that was named.
 * PermissionQualifiedOperation turns the flags and the method into an operation name, and
 * PermissionActionFor gives that name its class. The caller sets current_question_grant between
 * the first two steps. Nothing is reported as an error: a failed step leaves its flags false,
 * which ends in an empty operation and the class "unknown".
 */
#include "acp/connection/permission_action.h"

#include <algorithm>
#include <set>

#include "internal/canonical/canonical.h"
#include "internal/domain/checkpoint.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// Counted in levels below the outermost value, which is level 0 itself.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxEntries = 128;

// Walks the decoded tree and stops at the first breach. An array of 128 items passes and one of
// 129 fails. The count is per container, so it does not bound the whole tree; for permission
// params that is left to the byte cap in PermissionActionShape.
bool WithinBounds(const Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (v.IsArray()) {
    if (v.AsArray().size() > kMaxEntries) return false;
    for (const Value& item : v.AsArray()) {
      if (!WithinBounds(item, depth + 1)) return false;
    }
  } else if (v.IsObject()) {
    if (v.AsObject().size() > kMaxEntries) return false;
    for (const auto& [key, item] : v.AsObject()) {
      if (!WithinBounds(item, depth + 1)) return false;
    }
  }
  return true;
}

// Only the listed members (no _meta).
bool OnlyKeys(const Value& o, std::initializer_list<std::string_view> keys) {
  // Extra members are refused here, but a missing one is not noticed; each caller tests the
  // members it requires.
  if (!o.IsObject()) return false;
  for (const auto& [key, v] : o.AsObject()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

const Value* Member(const Value& o, std::string_view key) {
  // A non-object gives nullptr just like a missing member, so callers can look up without testing
  // the type first. The pointer must not outlive o.
  return o.IsObject() ? o.AsObject().Find(key) : nullptr;
}

// A string of 1 to max bytes, valid UTF-8, without NUL.
bool PlainText(const Value* v, size_t max) {
  if (v == nullptr || !v->IsString()) return false;
  const std::string_view s = v->AsString();
  return !s.empty() && s.size() <= max && platform::text::ValidUTF8(s) &&
         s.find('\0') == std::string_view::npos;
}

std::optional<int64_t> Int64(const Value* v) {
  // A missing value, another type and an integer beyond 64 bits all give nothing, so a huge number
  // is refused and not wrapped.
  if (v == nullptr || !v->IsInt()) return std::nullopt;
  auto [value, fits] = v->AsInt().Int64();
  if (!fits) return std::nullopt;
  return value;
}

// Absent, or an array without items.
bool EmptyArray(const Value& request, std::string_view key) {
  // Null does not count as empty: {"memory_writes":null} fails while {} passes.
  const Value* v = Member(request, key);
  return v == nullptr || (v->IsArray() && v->AsArray().empty());
}

// ids gathers the option ids of one question, so a second option with the same id fails on the
// insert. The insert has to stay behind the text check, which is what allows id to be dereferenced
// there.
bool QuestionOption(const Value& o, std::set<std::string>& ids) {
  if (!OnlyKeys(o, {"id", "label", "description"})) return false;
  const Value* id = Member(o, "id");
  if (!PermissionQuestionText(id ? *id : Value(), 128, false) ||
      !ids.insert(std::string(id->AsString())).second) {
    return false;
  }
  const Value* label = Member(o, "label");
  if (!PermissionQuestionText(label ? *label : Value(), 300, false)) return false;
  // A description may be left out or blank, but a null one fails because it is not a string.
  if (const Value* d = Member(o, "description"); d != nullptr) {
    if (!PermissionQuestionText(*d, 1000, true)) return false;
  }
  return true;
}

// ids is shared by the questions of one request, so a question id may appear once in the whole
// request.
bool Question(const Value& q, std::set<std::string>& ids) {
  if (!OnlyKeys(q, {"id", "header", "question", "options", "allow_free_text"})) return false;
  const Value* id = Member(q, "id");
  if (!PermissionQuestionText(id ? *id : Value(), 128, false) ||
      !ids.insert(std::string(id->AsString())).second) {
    return false;
  }
  const Value* text = Member(q, "question");
  if (!PermissionQuestionText(text ? *text : Value(), 4096, false)) return false;
  if (const Value* h = Member(q, "header"); h != nullptr) {
    if (!PermissionQuestionText(*h, 80, true)) return false;
  }
  bool free_text = true;
  if (const Value* f = Member(q, "allow_free_text"); f != nullptr) {
    if (!f->IsBool()) return false;
    free_text = f->AsBool();
  }
  size_t options = 0;
  if (const Value* os = Member(q, "options"); os != nullptr) {
    if (!os->IsArray() || os->AsArray().size() > 8) return false;
    // A fresh set for each question: two questions may both have an option "o0", but one question
    // may not have it twice.
    std::set<std::string> option_ids;
    for (const Value& o : os->AsArray()) {
      if (!QuestionOption(o, option_ids)) return false;
    }
    options = os->AsArray().size();
  }
  // There must be some way to answer. Leaving out both options and allow_free_text passes, since
  // free text defaults to true, while "allow_free_text":false with no options fails.
  return free_text || options > 0;
}

}  // namespace

const domain::Fields<PermissionActionEvidence>& PermissionActionEvidence::Table() {
  using E = PermissionActionEvidence;
  using domain::Written;
  // The order of the rows is the order of the members in the written record, so moving a row
  // changes the output text. A new flag needs a row here to be written at all.
  static const domain::Fields<E> table{
      Written<&E::variant>("variant"),
      Written<&E::raw_input_present>("raw_input_present"),
      Written<&E::exact_binding_target>("exact_binding_target"),
      Written<&E::exact_empty_request>("exact_empty_request"),
      Written<&E::exact_thread_target>("exact_thread_target"),
      Written<&E::valid_thread_request>("valid_thread_request"),
      Written<&E::exact_checkpoint_target>("exact_checkpoint_target"),
      Written<&E::valid_checkpoint_request>("valid_checkpoint_request"),
      Written<&E::empty_memory_writes>("empty_memory_writes"),
      Written<&E::empty_criterion_updates>("empty_criterion_updates"),
      Written<&E::empty_subgoal_completions>("empty_subgoal_completions"),
      Written<&E::exact_question_target>("exact_question_target"),
      Written<&E::valid_question_request>("valid_question_request"),
      Written<&E::current_question_grant>("current_question_grant"),
      Written<&E::exact_memory_query_target>("exact_memory_query_target"),
      Written<&E::valid_memory_query_request>("valid_memory_query_request"),
      Written<&E::exact_timeline_target>("exact_timeline_target"),
      Written<&E::valid_timeline_request>("valid_timeline_request"),
      Written<&E::qualified_route>("qualified_route"),
      Written<&E::current_owned_session>("current_owned_session"),
  };
  return table;
}

const domain::Fields<PermissionAction>& PermissionAction::Table() {
  using A = PermissionAction;
  using domain::OmitEmpty;
  using domain::Written;
  // An empty operation or caller_goal_identity is left out of the record, so an unqualified
  // request shows neither member.
  static const domain::Fields<A> table{
      Written<&A::revision>("revision"),
      Written<&A::klass>("class"),
      OmitEmpty(Written<&A::operation>("operation")),
      OmitEmpty(Written<&A::caller_goal_identity>("caller_goal_identity")),
      Written<&A::evidence>("evidence"),
  };
  return table;
}

std::optional<Value> PermissionUniqueValue(std::string_view raw) {
  // Later checks rely on these settings: with numbers kept exact, 5.0 is not taken for the integer
  // 5, and a repeated "rawInput" fails the whole text instead of one of the two winning.
  canonical::LenientOptions strict;
  strict.numbers_as_float = false;
  strict.last_duplicate_wins = false;
  strict.max_depth = kMaxDepth + 1;
  auto v = canonical::DecodeLenient(raw, strict);
  // The options set a depth limit but no limit on entries, so the decoded tree is walked as well.
  if (!v || !WithinBounds(*v, 0)) return std::nullopt;
  return std::move(*v);
}

bool PermissionReadLimit(const Value& v, int64_t max) {
  // Zero and negative limits fail for every tool; the upper end is the caller's, 3 for a memory
  // query, 5 for a timeline and 50 for a thread.
  std::optional<int64_t> n = Int64(&v);
  return n && *n >= 1 && *n <= max;
}

// max counts bytes, not characters, so 128 leaves room for 64 two-byte letters. The escape byte
// 0x1b, which starts terminal control sequences, is refused along with NUL even where blank text
// is allowed. With blank_allowed an empty string passes too.
bool PermissionQuestionText(const Value& v, size_t max, bool blank_allowed) {
  if (!v.IsString()) return false;
  const std::string_view s = v.AsString();
  if (s.size() > max || !platform::text::ValidUTF8(s) || s.find('\0') != std::string_view::npos ||
      s.find('\x1b') != std::string_view::npos) {
    return false;
  }
  return blank_allowed || !platform::text::IsBlank(s);
}

bool PermissionMemoryQueryRequest(const Value& r) {
  if (!OnlyKeys(r, {"root_goal_id", "query", "limit", "kind", "visibility"})) return false;
  const Value* root = Member(r, "root_goal_id");
  const Value* query = Member(r, "query");
  const Value* limit = Member(r, "limit");
  if (!PermissionQuestionText(root ? *root : Value(), 160, false) ||
      !PermissionQuestionText(query ? *query : Value(), 256, false) || limit == nullptr ||
      !PermissionReadLimit(*limit, 3)) {
    return false;
  }
  // kind and visibility may be left out, but when present each must hold the single value accepted
  // here.
  if (const Value* k = Member(r, "kind"); k != nullptr) {
    if (!k->IsString() || k->AsString() != "working") return false;
  }
  if (const Value* vis = Member(r, "visibility"); vis != nullptr) {
    if (!vis->IsString() || vis->AsString() != "agent_private") return false;
  }
  return true;
}

bool PermissionTimelineRequest(const Value& r) {
  if (!OnlyKeys(r, {"goal_id", "limit"})) return false;
  const Value* goal = Member(r, "goal_id");
  const Value* limit = Member(r, "limit");
  // limit has no default: a request without it fails, and so does anything outside 1 to 5.
  return PermissionQuestionText(goal ? *goal : Value(), 160, false) && limit != nullptr &&
         PermissionReadLimit(*limit, 5);
}

bool PermissionQuestionRequest(const Value& r) {
  if (!OnlyKeys(r, {"request_id", "questions"})) return false;
  const Value* id = Member(r, "request_id");
  // The text check caps the id at 128 bytes and the second test sets the floor, so "req-0001"
  // passes and "req-001", with 7 bytes, fails.
  if (!PermissionQuestionText(id ? *id : Value(), 128, false) || id->AsString().size() < 8) {
    return false;
  }
  const Value* qs = Member(r, "questions");
  if (qs == nullptr || !qs->IsArray() || qs->AsArray().empty() || qs->AsArray().size() > 3) {
    return false;
  }
  std::set<std::string> ids;
  for (const Value& q : qs->AsArray()) {
    if (!Question(q, ids)) return false;
  }
  // The size is measured on the canonical encoding, not on the text received. The cap matters even
  // when each field fits: one question can hold 128 + 80 + 4096 + 8 × (128 + 300 + 1000) = 15728
  // bytes of text, so three could reach 47184.
  auto encoded = canonical::Encode(r);
  return encoded && canonical::Decode(*encoded) && encoded->size() <= 32768;
}

// memory_writes, criterion_updates and subgoal_completions are accepted as keys but not looked
// into. PermissionActionShape makes sure they are empty before it calls this.
bool PermissionCheckpointRequest(const Value& r) {
  if (!OnlyKeys(r, {"goal_id", "progress", "checkpoint_id", "memory_writes", "working_state",
                    "idempotency_key", "criterion_updates", "subgoal_completions",
                    "expected_goal_version", "expected_stream_version"})) {
    return false;
  }
  if (!PlainText(Member(r, "goal_id"), 160)) return false;
  const Value* key = Member(r, "idempotency_key");
  if (key == nullptr || !key->IsString() || !platform::text::ValidUTF8(key->AsString()) ||
      key->AsString().find('\0') != std::string_view::npos) {
    return false;
  }
  // Unlike the other limits these count characters. The trimmed key must still have 8, so six
  // letters padded with four spaces fail although the whole key has 10.
  const size_t chars = platform::text::RuneCount(key->AsString());
  if (chars < 8 || chars > 256 ||
      platform::text::RuneCount(platform::text::TrimSpace(key->AsString())) < 8) {
    return false;
  }
  constexpr int64_t kMax = INT64_MAX;
  std::optional<int64_t> stream = Int64(Member(r, "expected_stream_version"));
  std::optional<int64_t> goal = Int64(Member(r, "expected_goal_version"));
  // A stream version may start at 0 but a goal version starts at 1. INT64_MAX is refused for both,
  // so adding one to an accepted version cannot overflow.
  if (!stream || !goal || *stream < 0 || *goal < 1 || *stream == kMax || *goal == kMax) {
    return false;
  }
  // A null checkpoint_id is treated as if it were left out.
  if (const Value* id = Member(r, "checkpoint_id"); id != nullptr && !id->IsNull()) {
    if (!PlainText(id, 160)) return false;
  }
  const Value* progress = Member(r, "progress");
  const Value* working = Member(r, "working_state");
  return progress != nullptr && working != nullptr &&
         domain::DecodeProgressSnapshot("progress", *progress) &&
         domain::DecodeWorkingState("working_state", *working);
}

PermissionActionEvidence PermissionActionShape(std::string_view raw) {
  PermissionActionEvidence e;
  // Each return before raw_input_present is set gives the default evidence, so oversized or
  // unreadable params look the same as params without a raw input: "absent".
  if (raw.empty() || raw.size() > 65536) return e;
  std::optional<Value> params = PermissionUniqueValue(raw);
  if (!params || !params->IsObject()) return e;
  const Value* tool = Member(*params, "toolCall");
  if (tool == nullptr || !tool->IsObject()) return e;
  const Value* input = Member(*tool, "rawInput");
  if (input == nullptr) return e;
  e.raw_input_present = true;
  // Member gives nullptr when rawInput is not an object, so a plain string ends as "other" too.
  const Value* variant = Member(*input, "variant");
  if (!input->IsObject() || variant == nullptr || !variant->IsString() ||
      (variant->AsString() != "MCPTool" && variant->AsString() != "UseTool")) {
    e.variant = "other";
    return e;
  }
  e.variant = variant->AsString() == "MCPTool" ? "typed_mcp" : "typed_use_tool";
  // The three are variant, tool_name and tool_input. A fourth member returns before the target
  // flags are set, so they stay false although variant already says typed.
  if (input->AsObject().size() != 3) return e;
  if (const Value* name = Member(*input, "tool_name"); name != nullptr && name->IsString()) {
    const std::string_view n = name->AsString();
    // Whole names are compared, without regard to prefixes, and the names differ, so at most one
    // of these six flags is true.
    e.exact_binding_target = n == kPermissionBindingTool;
    e.exact_thread_target = n == kPermissionThreadTool;
    e.exact_checkpoint_target = n == kPermissionCheckpointTool;
    e.exact_question_target = n == kPermissionQuestionTool;
    e.exact_memory_query_target = n == kPermissionMemoryQueryTool;
    e.exact_timeline_target = n == kPermissionTimelineTool;
  }
  const Value* tool_input = Member(*input, "tool_input");
  if (tool_input == nullptr || !tool_input->IsObject() || tool_input->AsObject().size() != 1) {
    return e;
  }
  const Value* request = Member(*tool_input, "request");
  if (request == nullptr || !request->IsObject()) return e;
  // Set for whichever tool was named: a thread request of {} sets this flag as well as
  // valid_thread_request.
  e.exact_empty_request = request->AsObject().size() == 0;
  if (e.exact_checkpoint_target) {
    // Each list keeps its own flag so that the evidence shows which one was not empty. All three
    // must be empty or absent for the checkpoint to be valid.
    e.empty_memory_writes = EmptyArray(*request, "memory_writes");
    e.empty_criterion_updates = EmptyArray(*request, "criterion_updates");
    e.empty_subgoal_completions = EmptyArray(*request, "subgoal_completions");
    e.valid_checkpoint_request = e.empty_memory_writes && e.empty_criterion_updates &&
                                 e.empty_subgoal_completions &&
                                 PermissionCheckpointRequest(*request);
  }
  if (e.exact_question_target) e.valid_question_request = PermissionQuestionRequest(*request);
  if (e.exact_memory_query_target) {
    e.valid_memory_query_request = PermissionMemoryQueryRequest(*request);
  }
  if (e.exact_timeline_target) e.valid_timeline_request = PermissionTimelineRequest(*request);
  if (e.exact_thread_target) {
    const Value* limit = Member(*request, "limit");
    // limit is optional, but nothing else may stand beside it: {} and {"limit":50} pass,
    // {"limit":51} does not.
    e.valid_thread_request =
        request->AsObject().size() == 0 ||
        (request->AsObject().size() == 1 && limit != nullptr && PermissionReadLimit(*limit, 50));
  }
  return e;
}

std::string PermissionQualifiedOperation(std::string_view method,
                                         const PermissionActionEvidence& e) {
  // Only this spelling of the method and only the "UseTool" variant qualify. Evidence of
  // "typed_mcp" gets no operation even when its target and request flags are true.
  if (method != "session/request_permission" || e.variant != "typed_use_tool" ||
      !e.raw_input_present) {
    return "";
  }
  // The order of these tests does not matter, as at most one target flag is set. qualified_route
  // and current_owned_session play no part in the result.
  if (e.exact_binding_target && e.exact_empty_request) return "vantorel_get_session_binding";
  if (e.exact_thread_target && e.valid_thread_request) return "vantorel_get_thread";
  if (e.exact_checkpoint_target && e.valid_checkpoint_request) return "vantorel_checkpoint";
  if (e.exact_question_target && e.valid_question_request && e.current_question_grant) {
    return "vantorel_ask_user";
  }
  if (e.exact_memory_query_target && e.valid_memory_query_request) {
    return "vantorel_query_memory";
  }
  if (e.exact_timeline_target && e.valid_timeline_request) return "vantorel_get_timeline";
  return "";
}

PermissionAction PermissionActionFor(std::string_view op, const PermissionActionEvidence& e) {
  PermissionAction a;
  a.evidence = e;
  // The evidence is already copied, so a request without an operation still lists what was found.
  if (op.empty()) return a;
  a.operation = std::string(op);
  if (op == "vantorel_get_session_binding" || op == "vantorel_get_thread") {
    a.klass = "read_only_current_session";
  } else if (op == "vantorel_checkpoint") {
    a.klass = "scoped_checkpoint_mutation";
    a.caller_goal_identity = "unverified";
  } else if (op == "vantorel_ask_user") {
    a.klass = "current_session_user_input_request";
  } else {
    // Memory queries and timelines end here, and so would any other non-empty name. An operation
    // of a different class needs its own branch above.
    a.klass = "scoped_root_read_only";
    a.caller_goal_identity = "unverified";
  }
  return a;
}

}  // namespace darovidiz::acp
