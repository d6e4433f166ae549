// The closed word sets that records carry (a goal's status, a memory's kind, ...) and the
// catalogue of continuity event types. Records keep enumerated values as plain text; the one
// table here decides which texts are members. The table is built on first use and only read
// afterwards, so any thread may consult it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::domain {

// Text types of the enumerations; the table is keyed by these names.
using GoalStatus = std::string;
using CriterionStatus = std::string;
using EvidenceKind = std::string;
using ConstraintKind = std::string;
using ConstraintOperator = std::string;
using ActorKind = std::string;
using MemoryKind = std::string;
using MemoryVisibility = std::string;
using MemoryStatus = std::string;
using ProvenanceKind = std::string;
using ConflictKind = std::string;
using ConflictStatus = std::string;
using ResolutionStrategy = std::string;
using ActionCheckOutcome = std::string;
using DriftKind = std::string;
using ManifestResourceKind = std::string;
using IntegrityWarningCode = std::string;
using CompletionBlockerKind = std::string;

// The words of the vocabularies that code outside the records tests by name. Each enum's text
// table is the one spelling of its words; the enumeration table above builds its rows for
// "GoalStatus" and "MemoryVisibility" from them.
enum class GoalState : uint8_t { kDraft, kActive, kPaused, kBlocked, kCompleted, kAbandoned };
inline constexpr std::array<std::string_view, 6> kGoalStateTexts = {
    "draft", "active", "paused", "blocked", "completed", "abandoned"};
constexpr std::string_view Text(GoalState s) { return kGoalStateTexts[static_cast<size_t>(s)]; }

enum class Visibility : uint8_t { kShared, kAgentPrivate };
inline constexpr std::array<std::string_view, 2> kVisibilityTexts = {"shared", "agent_private"};
constexpr std::string_view Text(Visibility v) { return kVisibilityTexts[static_cast<size_t>(v)]; }

// The state whose text status is, or nothing for a text that names none.
template <class E, size_t N>
constexpr std::optional<E> ParseWord(const std::array<std::string_view, N>& texts,
                                     std::string_view status) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == status) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Whether a goal status is terminal: "completed" or "abandoned". Every check of a terminal goal
// (a checkpoint, a transition, a child goal, a drift check, a resume) asks here.
constexpr bool IsTerminalGoalStatus(std::string_view status) {
  return status == Text(GoalState::kCompleted) || status == Text(GoalState::kAbandoned);
}

// Whether a memory's visibility keeps it to its owning agent.
constexpr bool IsAgentPrivate(std::string_view visibility) {
  return visibility == Text(Visibility::kAgentPrivate);
}

// No error when value is exactly (bytewise) a member of the named enumeration; otherwise
// "%q is not a member of %s", or "unregistered enumeration %q" for an unknown name.
platform::errors::Status ValidateEnumMember(std::string_view enumeration, std::string_view value);

// A copy of the members in table order; empty for an unknown name.
std::vector<std::string> EnumValues(std::string_view enumeration);

// The members of a registered enumeration, or nullptr (read-only view of the table).
const std::vector<std::string>* EnumMembers(std::string_view enumeration);

// The continuity event types, sorted bytewise.
inline constexpr std::string_view kEventCheckpointCreated = "checkpoint.created";
inline constexpr std::string_view kEventConflictResolved = "conflict.resolved";
inline constexpr std::string_view kEventDriftDetected = "drift.detected";
inline constexpr std::string_view kEventDriftResolved = "drift.resolved";
inline constexpr std::string_view kEventGoalCreated = "goal.created";
inline constexpr std::string_view kEventGoalResumed = "goal.resumed";
inline constexpr std::string_view kEventGoalTransitioned = "goal.transitioned";
inline constexpr std::string_view kEventGoalUpdated = "goal.updated";
inline constexpr std::string_view kEventMemoryWritten = "memory.written";

inline constexpr std::array<std::string_view, 9> kEventTypes = {
    kEventCheckpointCreated, kEventConflictResolved, kEventDriftDetected,
    kEventDriftResolved,     kEventGoalCreated,      kEventGoalResumed,
    kEventGoalTransitioned,  kEventGoalUpdated,      kEventMemoryWritten,
};

// No error for a catalogued type (exact comparison); otherwise a ValidationError at
// "event_type": "%q is not a known event type; an unreadable stream is refused rather than
// skipped".
platform::errors::Status AcceptEventType(std::string_view event_type);

}  // namespace darovidiz::domain
