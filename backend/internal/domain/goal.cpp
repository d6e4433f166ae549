/*
 * Ties the goal records to field tables that drive both decoding and writing, and adds the rules
 * that no single field can express. Decode reads a record through its table, then Check, where the
 * record has one, examines the result and reports through the same Reader, so both sorts of error
 * come out together. List entries lead from a goal into its constraints, criteria and subgoals,
 * and from a criterion into its evidence. The functions at the end only choose the record type and
 * pass on the path that prefixes errors.
 */
#include "internal/domain/goal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/canonical/canonical.h"

namespace darovidiz::domain {

namespace {

// Operators that compare the action's value with the constraint's and so need one.
constexpr std::array<std::string_view, 6> kValueOperators = {
    "equals", "not_equals", "in", "not_in", "less_than_or_equal", "greater_than_or_equal"};

// Collects ids for Duplicated, keeping order and repeats. The id is fetched through a callable
// because each record names its id member differently.
template <class T, class F>
std::vector<std::string> IDs(const std::vector<T>& items, F id) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(id(item));
  return out;
}

}  // namespace

// kind has no default and must be present. The bounds on summary count code points after trimming,
// so a summary of spaces alone is refused as too short.
const Fields<Evidence>& Evidence::Table() {
  static const Fields<Evidence> table{
      EntityID<&Evidence::evidence_id>("evidence_id"),
      Enum<&Evidence::kind>("kind", "EvidenceKind"),
      Text<&Evidence::summary>("summary", 1, 2000),
      Timestamp<&Evidence::captured_at>("captured_at"),
      OptionalText<&Evidence::source_uri>("source_uri"),
      OptionalEntityID<&Evidence::source_id>("source_id"),
      OptionalSHA256<&Evidence::content_hash>("content_hash"),
      JSONObject<&Evidence::data>("data"),
  };
  return table;
}

// data is compared through canonical::Equal, after the plain members. A new member has to be added
// here as well as to the table, or two records differing only in it would compare equal.
bool operator==(const Evidence& a, const Evidence& b) {
  return a.evidence_id == b.evidence_id && a.kind == b.kind && a.summary == b.summary &&
         a.captured_at == b.captured_at && a.source_uri == b.source_uri &&
         a.source_id == b.source_id && a.content_hash == b.content_hash &&
         canonical::Equal(canonical::Value(a.data), canonical::Value(b.data));
}

// value is AnyValue and not RequiredAnyValue, so the table lets it be missing; whether it is
// needed depends on the operator, which Check decides.
const Fields<GoalConstraint>& GoalConstraint::Table() {
  static const Fields<GoalConstraint> table{
      EntityID<&GoalConstraint::constraint_id>("constraint_id"),
      Text<&GoalConstraint::description>("description", 1, 2000),
      Enum<&GoalConstraint::kind>("kind", "ConstraintKind", "hard", /*optional=*/true),
      Text<&GoalConstraint::field>("field", 1, 256),
      Enum<&GoalConstraint::operator_>("operator", "ConstraintOperator"),
      AnyValue<&GoalConstraint::value>("value"),
      Boolean<&GoalConstraint::enabled>("enabled", true),
  };
  return table;
}

void GoalConstraint::Check(Reader& r, const GoalConstraint& c) {
  // A missing value and an explicit null are treated alike, so "equals" with "value":null fails
  // with "equals requires value".
  const bool no_value = c.value.IsAbsent() || c.value.IsNull();
  if (no_value && std::find(kValueOperators.begin(), kValueOperators.end(), c.operator_) !=
                      kValueOperators.end()) {
    r.Fail("value", fmt::format("{} requires value", c.operator_));
  }
  // Testing no_value keeps this from adding a second message: "in" with null gives only "in
  // requires value", while "in" with "x" gives "in requires an array value". An empty array is
  // accepted.
  if ((c.operator_ == "in" || c.operator_ == "not_in") && !no_value && !c.value.IsArray()) {
    r.Fail("value", fmt::format("{} requires an array value", c.operator_));
  }
}

bool operator==(const GoalConstraint& a, const GoalConstraint& b) {
  return a.constraint_id == b.constraint_id && a.description == b.description && a.kind == b.kind &&
         a.field == b.field && a.operator_ == b.operator_ && a.enabled == b.enabled &&
         canonical::Equal(a.value, b.value);
}

const Fields<CompletionCriterion>& CompletionCriterion::Table() {
  static const Fields<CompletionCriterion> table{
      EntityID<&CompletionCriterion::criterion_id>("criterion_id"),
      Text<&CompletionCriterion::description>("description", 1, 2000),
      Boolean<&CompletionCriterion::required>("required", true),
      Boolean<&CompletionCriterion::evidence_required>("evidence_required", true),
      Enum<&CompletionCriterion::status>("status", "CriterionStatus", "pending",
                                         /*optional=*/true),
      List<&CompletionCriterion::evidence>("evidence"),
      Timestamp<&CompletionCriterion::updated_at>("updated_at"),
  };
  return table;
}

// Uniqueness holds within one criterion only; two criteria of a goal may carry the same
// evidence_id.
void CompletionCriterion::Check(Reader& r, const CompletionCriterion& c) {
  if (Duplicated(IDs(c.evidence, [](const Evidence& e) { return e.evidence_id; }))) {
    r.Fail("evidence", "criterion evidence_id values must be unique");
  }
}

// status and both versions are required here, whereas Goal gives the same three fields defaults.
const Fields<SubgoalLink>& SubgoalLink::Table() {
  static const Fields<SubgoalLink> table{
      EntityID<&SubgoalLink::goal_id>("goal_id"),
      Boolean<&SubgoalLink::required>("required", true),
      Enum<&SubgoalLink::status>("status", "GoalStatus"),
      Integer<&SubgoalLink::goal_version>("goal_version", 1),
      Integer<&SubgoalLink::stream_version>("stream_version", 0),
  };
  return table;
}

// A goal that omits status and versions reads as draft, goal_version 1 and stream_version 0.
// criteria needs at least one item, so a missing key is refused just like an empty list.
const Fields<Goal>& Goal::Table() {
  static const Fields<Goal> table{
      EntityID<&Goal::goal_id>("goal_id"),
      EntityID<&Goal::workspace_id>("workspace_id"),
      OptionalEntityID<&Goal::parent_goal_id>("parent_goal_id"),
      EntityID<&Goal::owner_agent_id>("owner_agent_id"),
      OptionalEntityID<&Goal::origin_session_id>("origin_session_id"),
      Boolean<&Goal::required_for_parent>("required_for_parent", true),
      Text<&Goal::title>("title", 1, 300),
      Text<&Goal::description>("description", 1, 10000),
      Enum<&Goal::status>("status", "GoalStatus", "draft", /*optional=*/true),
      List<&Goal::constraints>("constraints", 0, nullptr, kMaxListItems),
      List<&Goal::criteria>("criteria", 1, nullptr, kMaxListItems),
      List<&Goal::subgoals>("subgoals"),
      IntegerDefault<&Goal::goal_version>("goal_version", 1, 1),
      IntegerDefault<&Goal::stream_version>("stream_version", 0, 0),
      Timestamp<&Goal::created_at>("created_at"),
      Timestamp<&Goal::updated_at>("updated_at"),
      StringList<&Goal::tags>("tags", 0, 0, kMaxListItems),
  };
  return table;
}

void Goal::Check(Reader& r, const Goal& g) {
  if (g.parent_goal_id && *g.parent_goal_id == g.goal_id) {
    r.Fail("parent_goal_id", "a goal cannot be its own parent");
  }
  // Equal timestamps pass. The Failed guards skip the comparison when either one could not be
  // read, so a malformed date does not also cause an ordering error.
  if (!r.Failed("created_at") && !r.Failed("updated_at") && g.updated_at < g.created_at) {
    r.Fail("updated_at", "updated_at cannot precede created_at");
  }
  // Ids are compared within each list separately, so a constraint and a criterion may share one.
  if (Duplicated(IDs(g.constraints, [](const GoalConstraint& c) { return c.constraint_id; }))) {
    r.Fail("constraints", "constraint_id values must be unique");
  }
  if (Duplicated(IDs(g.criteria, [](const CompletionCriterion& c) { return c.criterion_id; }))) {
    r.Fail("criteria", "criterion_id values must be unique");
  }
  const std::vector<std::string> subgoal_ids =
      IDs(g.subgoals, [](const SubgoalLink& s) { return s.goal_id; });
  if (Duplicated(subgoal_ids)) r.Fail("subgoals", "subgoal goal_id values must be unique");
  // Independent of the check above: a goal that lists itself twice gets both errors at subgoals.
  if (std::find(subgoal_ids.begin(), subgoal_ids.end(), g.goal_id) != subgoal_ids.end()) {
    r.Fail("subgoals", "a goal cannot contain itself as a subgoal");
  }
}

// path prefixes each error, so a bad summary decoded at "evidence.0" is reported at
// evidence.0.summary; an empty path leaves just the field name.
Result<Evidence> DecodeEvidence(std::string_view path, const canonical::Value& v) {
  return Decode<Evidence>(path, v);
}

Result<GoalConstraint> DecodeGoalConstraint(std::string_view path, const canonical::Value& v) {
  return Decode<GoalConstraint>(path, v);
}

Result<CompletionCriterion> DecodeCompletionCriterion(std::string_view path,
                                                      const canonical::Value& v) {
  return Decode<CompletionCriterion>(path, v);
}

Result<SubgoalLink> DecodeSubgoalLink(std::string_view path, const canonical::Value& v) {
  return Decode<SubgoalLink>(path, v);
}

Result<Goal> DecodeGoal(std::string_view path, const canonical::Value& v) {
  return Decode<Goal>(path, v);
}

}  // namespace darovidiz::domain
