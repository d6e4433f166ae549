// A goal and what it carries: the constraints on the actions taken for it, the completion
// criteria with the evidence gathered for each, and the links to its subgoals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// One piece of evidence for a completion criterion. Data is the object as read.
struct Evidence {
  std::string evidence_id;
  EvidenceKind kind;
  std::string summary;
  Instant captured_at;
  std::optional<std::string> source_uri;
  std::optional<std::string> source_id;
  std::optional<std::string> content_hash;
  canonical::Object data;

  static const Fields<Evidence>& Table();
  // Data compares by its canonical text.
  friend bool operator==(const Evidence& a, const Evidence& b);
};

// A rule on the actions taken for a goal: the action's value at the dotted path `field`
// compared with `value` by `operator_`. Value is the canonical value as read (null when absent).
struct GoalConstraint {
  std::string constraint_id;
  std::string description;
  ConstraintKind kind = "hard";
  std::string field;
  ConstraintOperator operator_;
  canonical::Value value = canonical::Value(canonical::Null{});
  bool enabled = true;

  static const Fields<GoalConstraint>& Table();
  static void Check(Reader& r, const GoalConstraint& c);
  // Value compares by its canonical text.
  friend bool operator==(const GoalConstraint& a, const GoalConstraint& b);
};

// A condition of completion with the evidence gathered for it; evidence ids are unique.
struct CompletionCriterion {
  std::string criterion_id;
  std::string description;
  bool required = true;
  bool evidence_required = true;
  CriterionStatus status = "pending";
  std::vector<Evidence> evidence;
  Instant updated_at;

  static const Fields<CompletionCriterion>& Table();
  static void Check(Reader& r, const CompletionCriterion& c);
  friend bool operator==(const CompletionCriterion&, const CompletionCriterion&) = default;
};

// The parent's copy of one subgoal: its id, whether the parent needs it, its status and its
// versions.
struct SubgoalLink {
  std::string goal_id;
  bool required = true;
  GoalStatus status;
  int64_t goal_version = 0;
  int64_t stream_version = 0;

  static const Fields<SubgoalLink>& Table();
  friend bool operator==(const SubgoalLink&, const SubgoalLink&) = default;
};

// A unit of work in one workspace, owned by one agent. goal_version counts the goal's
// revisions from 1; stream_version is the version of the continuity stream of its tree.
struct Goal {
  std::string goal_id;
  std::string workspace_id;
  std::optional<std::string> parent_goal_id;
  std::string owner_agent_id;
  std::optional<std::string> origin_session_id;
  bool required_for_parent = true;
  std::string title;
  std::string description;
  GoalStatus status = "draft";
  std::vector<GoalConstraint> constraints;
  std::vector<CompletionCriterion> criteria;
  std::vector<SubgoalLink> subgoals;
  int64_t goal_version = 1;
  int64_t stream_version = 0;
  Instant created_at;
  Instant updated_at;
  std::vector<std::string> tags;

  static const Fields<Goal>& Table();
  static void Check(Reader& r, const Goal& g);
  friend bool operator==(const Goal&, const Goal&) = default;
};

Result<Evidence> DecodeEvidence(std::string_view path, const canonical::Value& v);
Result<GoalConstraint> DecodeGoalConstraint(std::string_view path, const canonical::Value& v);
Result<CompletionCriterion> DecodeCompletionCriterion(std::string_view path,
                                                      const canonical::Value& v);
Result<SubgoalLink> DecodeSubgoalLink(std::string_view path, const canonical::Value& v);
Result<Goal> DecodeGoal(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
