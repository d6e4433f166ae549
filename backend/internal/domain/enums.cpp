/*
 * Decides whether a text belongs to a named vocabulary, or is a known event type, by exact byte
 * comparison. One table maps each enumeration name to its words; EnumMembers finds the row, and
 * both the validating and the copying function go through it and only differ in what they make of
 * an unknown name. Event types are checked apart from that table, against the constant array in
 * the header, and their refusal carries a field path while an enumeration refusal is a plain
 * error.
 */
#include "internal/domain/enums.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "internal/domain/reader.h"

namespace darovidiz::domain {

namespace {

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// Copies the header's constant words into owned strings in enum order, so the rows built from them
// use the same spellings as Text and ParseWord.
template <size_t N>
std::vector<std::string> Words(const std::array<std::string_view, N>& texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

const Table& Enumerations() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // Since the table is const and never rebuilt, the pointers that EnumMembers hands out stay valid
  // without a lock.
  static const Table table = [] {
    const std::pair<std::string_view, std::vector<std::string>> rows[] = {
        {"GoalStatus", Words(kGoalStateTexts)},
        {"CriterionStatus", {"pending", "satisfied", "waived"}},
        {"EvidenceKind", {"assertion", "observation", "artifact", "event", "external_reference"}},
        {"ConstraintKind", {"hard", "soft"}},
        {"ConstraintOperator",
         {"equals", "not_equals", "in", "not_in", "present", "absent", "less_than_or_equal",
          "greater_than_or_equal"}},
        {"ActorKind", {"human", "agent", "service", "system"}},
        {"MemoryKind", {"working", "episodic", "semantic", "procedural"}},
        {"MemoryVisibility", Words(kVisibilityTexts)},
        {"MemoryStatus", {"active", "disputed", "superseded", "retracted"}},
        {"ProvenanceKind", {"user", "agent", "event", "artifact", "import", "inference"}},
        {"ConflictKind", {"value", "temporal", "procedural", "visibility"}},
        {"ConflictStatus", {"open", "resolved", "dismissed"}},
        {"ResolutionStrategy",
         {"keep_existing", "accept_incoming", "merge", "retract_both", "manual"}},
        {"ActionCheckOutcome", {"allow", "warn", "block"}},
        {"DriftKind", {"hard_rule", "soft_rule", "objective", "scope", "evidence"}},
        {"ManifestResourceKind",
         {"goal", "memory", "conflict", "drift_event", "event", "checkpoint"}},
        {"IntegrityWarningCode",
         {"hash_mismatch", "missing_resource", "unmanifested_resource", "version_gap",
          "stale_reference"}},
        {"CompletionBlockerKind",
         {"criterion_unsatisfied", "evidence_missing", "goal_not_active",
          "hard_constraint_violation", "open_conflict", "open_drift", "subgoal_incomplete"}},
    };
    Table t;
    // emplace keeps the first row of a name: a second row with the same name would be dropped
    // without an error.
    for (const auto& [name, members] : rows) t.emplace(std::string(name), members);
    return t;
  }();
  return table;
}

}  // namespace

const std::vector<std::string>* EnumMembers(std::string_view enumeration) {
  const Table& t = Enumerations();
  // The transparent std::less<> of Table lets find take the string_view as it is, without building
  // a std::string key.
  auto it = t.find(enumeration);
  return it == t.end() ? nullptr : &it->second;
}

platform::errors::Status ValidateEnumMember(std::string_view enumeration, std::string_view value) {
  const std::vector<std::string>* members = EnumMembers(enumeration);
  // The name is settled before the value is looked at, so "Nope" with "active" reports the
  // enumeration, not the word.
  if (members == nullptr) {
    return platform::errors::Fail(
        fmt::format("unregistered enumeration {}", platform::errors::Quote(enumeration)));
  }
  if (std::find(members->begin(), members->end(), value) != members->end()) return {};
  return platform::errors::Fail(
      fmt::format("{} is not a member of {}", platform::errors::Quote(value), enumeration));
}

std::vector<std::string> EnumValues(std::string_view enumeration) {
  const std::vector<std::string>* members = EnumMembers(enumeration);
  // No registered row is without words, so an empty result does mean an unknown name.
  if (members == nullptr) return {};
  return *members;
}

platform::errors::Status AcceptEventType(std::string_view event_type) {
  // The scan relies on neither the sorting of kEventTypes nor the uniqueness of its entries.
  for (std::string_view t : kEventTypes) {
    if (t == event_type) return {};
  }
  return platform::errors::Fail(
      Invalid("event_type", fmt::format("{} is not a known event type; an unreadable stream is "
                                        "refused rather than skipped",
                                        platform::errors::Quote(event_type))));
}

}  // namespace darovidiz::domain
