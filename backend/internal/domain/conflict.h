// Memory conflicts: two or more memories that make different claims about the same thing at
// overlapping times, and the resolution that decides which of them stay current.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// How a conflict was resolved, by whom and why. A merge names the memory that takes the
// members' place; a manual resolution lists the members that stay current.
struct ConflictResolution {
  ResolutionStrategy strategy;
  std::string resolved_by;
  Instant resolved_at;
  std::string rationale;
  std::vector<std::string> selected_memory_ids;
  std::optional<std::string> merged_memory_id;

  static const Fields<ConflictResolution>& Table();
  static void Check(Reader& r, const ConflictResolution& c);
  friend bool operator==(const ConflictResolution&, const ConflictResolution&) = default;
};

// A conflict between distinct memories sharing one claim identity: the memory current when it
// was detected first, the incoming one second. It carries a resolution exactly when resolved.
struct Conflict {
  std::string conflict_id;
  std::string workspace_id;
  std::optional<std::string> goal_id;
  ConflictKind kind;
  std::string claim_identity;
  std::vector<std::string> memory_ids;
  Instant detected_at;
  ConflictStatus status = "open";
  std::optional<ConflictResolution> resolution;
  int64_t revision = 1;

  static const Fields<Conflict>& Table();
  static void Check(Reader& r, const Conflict& c);
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

Result<ConflictResolution> DecodeConflictResolution(std::string_view path,
                                                    const canonical::Value& v);
Result<Conflict> DecodeConflict(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
