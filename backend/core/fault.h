// Core faults: every failure the Core service shows its callers, with a stable snake_case code,
// the HTTP status of that code, a sentence for people and optional structured context. A fault
// travels as the typed detail of an error, and leaves the service as the error envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/error_envelope.h"
#include "internal/domain/manifest.h"
#include "platform/errors/errors.h"

namespace darovidiz::core {

namespace errors = platform::errors;

// Codes outside the Core error table whose builders fix their status.
inline constexpr std::string_view kCodeRSIRetired = "rsi_retired";  // 410
inline constexpr std::string_view kCodeFrontGoalAdmissionStale =
    "front_goal_admission_stale";  // 409
// An old or repeated turn source offered to a working context: the caller's own doing, so it
// answers the conflict status and callers that retry server errors do not loop on it.
inline constexpr std::string_view kCodeStaleContextSource = "stale_context_source";  // 409

// A store that cannot take writes for want of space (a full disk): the code the readiness probe
// gives an unusable database, with a detail that names the failure and no path.
inline constexpr std::string_view kCodeDatabaseUnavailable = "database_unavailable";  // 503
inline constexpr int64_t kDatabaseUnavailableStatus = 503;
inline constexpr std::string_view kStorageFullDetail =
    "The daemon's storage is full: nothing was written. Free disk space, then retry.";
// The Retry-After header (seconds) every "database_unavailable" answer carries: the store may
// take writes again once space is freed, so a client waits before it retries.
inline constexpr std::string_view kDatabaseUnavailableRetryAfter = "5";

// Codes of the Core error table that the service builds most.
inline constexpr std::string_view kCodeIntegrityError = "integrity_error";
inline constexpr std::string_view kCodeAuthorizationDenied = "authorization_denied";
inline constexpr std::string_view kCodeValidationFailed = "domain_validation_failed";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeVersionConflict = "version_conflict";
inline constexpr std::string_view kCodeIdempotencyConflict = "idempotency_conflict";
inline constexpr std::string_view kCodePolicyPreconditionFailed =
    "runtime_policy_precondition_failed";

// Status of a code that the Core error table lacks, when built through the table.
inline constexpr int64_t kUnclassifiedStatus = 500;

class Fault : public errors::Detail {
 public:
  Fault() = default;
  Fault(std::string code, int64_t status, std::string detail)
      : code(std::move(code)), status(status), detail(std::move(detail)) {}

  // "code: detail", nothing else.
  std::string Error() const;

  // The envelope's record, field by field.
  domain::ErrorPayload Payload() const;

  std::string code;
  int64_t status = 0;
  std::string detail;
  domain::VersionMap current_versions;              // empty: none
  std::vector<domain::CompletionBlocker> blockers;  // in the order they were found
  canonical::Object metadata;                       // empty: none
};

// The status of code in the Core error table, or 500 when the table lacks it.
int64_t StatusOf(std::string_view code);

// A fault of code with the table's status for it (500 when the table lacks it), no current
// versions, no blockers and no metadata.
Fault NewFault(std::string code, std::string detail);

// The faults of the codes outside the table: "rsi_retired" (410), "front_goal_admission_stale"
// (409) and "stale_context_source" (409).
Fault RSIRetiredFault(std::string detail);
Fault FrontGoalAdmissionStaleFault(std::string detail);
Fault StaleContextSourceFault(std::string detail);

// The errors of the three commonest faults, each built through the table with detail:
// "integrity_error", "authorization_denied" and "domain_validation_failed".
errors::Error IntegrityError(std::string detail);
errors::Error DeniedError(std::string detail);
errors::Error ValidationError(std::string detail);

// An error carrying fault as its detail; its text is fault.Error().
errors::Error AsError(Fault fault);

// The first fault along the chain of err (causes and joined members, depth first), or nullptr.
const Fault* FindFault(const errors::Error& err);

}  // namespace darovidiz::core
