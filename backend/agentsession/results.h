// What the agent session's operations give back, and the canonical value of each: the forms the
// MCP server's agent tools return and the continuation briefing an agent reads when it picks a
// goal up again. Also the one-line text of a memory, shown in briefings and by the dashboard.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/receipts.h"
#include "internal/canonical/value.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"

namespace darovidiz::agentsession {

namespace errors = platform::errors;

// Most memories a briefing lists.
inline constexpr int64_t kBriefingMemoryLimit = 20;

inline constexpr std::string_view kNoCheckpointSummary = "No checkpoint yet";
inline constexpr std::string_view kFocusBlocked = "Resolve goal blockers before continuing.";
inline constexpr std::string_view kFocusDriftPrefix = "Resolve drift signal: ";
inline constexpr std::string_view kFocusConflict =
    "Resolve open memory conflict before continuing.";
inline constexpr std::string_view kFocusBlockerPrefix = "Address blocker: ";
inline constexpr std::string_view kHardWarningBlocked =
    "Goal is blocked; resolve its blockers before continuing.";
inline constexpr std::string_view kHardWarningIntegrity =
    "Continuity integrity warnings require reconciliation before relying on this briefing.";
inline constexpr std::string_view kIntegrityMemoryWarning =
    "The verified continuation contains integrity warnings.";
inline constexpr std::string_view kNoIntentWarning =
    "No action intent was supplied, so Vantorel did not run a drift check.";

// {"goal_id", "title", "description", "status", "criteria": descriptions, "tags"}.
struct GoalSummary {
  domain::Goal goal;

  canonical::Value Canonical() const;
};

// A goal picked up again: the resume bundle and the goal after the continue (activated when it
// was draft or paused). Its canonical form is the briefing.
struct Continuation {
  core::ResumeBundle bundle;
  domain::Goal goal;

  // Fails on a recall error or a memory whose text cannot be written.
  errors::Result<canonical::Value> Canonical() const;
};

struct Completion {
  GoalSummary goal_summary;
  domain::Checkpoint checkpoint;                         // the completion checkpoint
  std::vector<domain::CriterionEvidenceDraft> evidence;  // as supplied

  canonical::Value Canonical() const;
};

struct Remembered {
  domain::MemoryRecord record;  // as written
  std::string text;             // the note as supplied
  bool auto_checkpointed = false;

  canonical::Value Canonical() const;
};

// An on-track check: whether a drift check ran, and its receipt when it did.
struct Track {
  bool checked = false;
  std::optional<core::DriftCheckReceipt> receipt;

  canonical::Value Canonical() const;
};

// One line for a memory payload: working "key = value"; semantic "subject: predicate → object"
// with qualifiers and a confidence other than 1; procedural "procedure (applicability): 1. step;
// 2. step [when: guard]"; episodic "summary; occurred: instant; participants: ...; details:
// ...". A record without a payload is "unsupported memory payload <nil>".
errors::Result<std::string> MemoryText(const std::optional<domain::MemoryPayload>& payload);

// The shortest decimal that reads back as x, in exponent form ("1e-05", "1.5e+06") when the
// decimal exponent is below -4 or at least 6.
std::string FormatG(double x);

}  // namespace darovidiz::agentsession
