/*
 * Describes how a failure is written to and read from its wire form, and holds the table that
 * gives each failure code its HTTP status. The field table drives both directions; the version map
 * has its own reader and writer because its keys are data rather than fixed names. The code table
 * is independent of the payload: nothing here checks that a payload's status agrees with the row
 * of its code.
 */
#include "internal/domain/error_envelope.h"

#include <array>
#include <utility>

namespace darovidiz::domain {

namespace {

// An object of integers under their names; absent reads as none.
void ReadVersions(Reader& r, std::string_view key, VersionMap& versions) {
  // The names are not known beforehand, so each entry is read as an integer and a bad one is
  // reported below key under its own name.
  const canonical::Object object = r.JSONObject(key);
  for (const auto& [name, value] : object) {
    versions.emplace(name, r.IntegerValue(Child(key, name), value, 0));
  }
}

// Sets the member even when versions is empty, which is what writes {} instead of leaving the key
// out.
Status WriteVersions(canonical::Object& out, std::string_view key, const VersionMap& versions) {
  canonical::Object object;
  for (const auto& [name, version] : versions) object.Set(name, canonical::Value(version));
  out.Set(std::string(key), canonical::Value(std::move(object)));
  return {};
}

// Rows are kept in order of code for readers; the lookup does not depend on it.
const std::array<ErrorClass, 15>& Rows() {
  static const std::array<ErrorClass, 15> rows{{
      {"authorization_denied", 403},
      {"completion_blocked", 409},
      {"completion_handshake_required", 422},
      {"conflict_already_resolved", 409},
      {"domain_validation_failed", 422},
      {"drift_already_resolved", 409},
      {"hard_rule_drift", 422},
      {"idempotency_conflict", 409},
      {"integrity_error", 422},
      {"invalid_goal_transition", 409},
      {"memory_conflict", 409},
      {"not_found", 404},
      {"runtime_policy_precondition_failed", 412},
      {"session_version_conflict", 409},
      {"version_conflict", 409},
  }};
  return rows;
}

}  // namespace

const Fields<ErrorPayload>& ErrorPayload::Table() {
  static const Fields<ErrorPayload> table{
      Text<&ErrorPayload::code>("code", 1, 0),
      Integer<&ErrorPayload::status>("status", 0),
      Text<&ErrorPayload::detail>("detail", 0, 0),
      Custom<&ErrorPayload::current_versions>("current_versions", &ReadVersions, &WriteVersions),
      List<&ErrorPayload::blockers>("blockers"),
      JSONObject<&ErrorPayload::metadata>("metadata"),
  };
  return table;
}

// The span views static storage, so callers may keep it without copying the rows.
std::span<const ErrorClass> ErrorClasses() { return Rows(); }

std::optional<ErrorClass> LookupErrorClass(std::string_view code) {
  for (const ErrorClass& row : Rows()) {
    if (row.code == code) return row;
  }
  return std::nullopt;
}

}  // namespace darovidiz::domain
