/*
 * Fixes the two contracts of the error envelope: which codes exist with which status, and the
 * exact text a payload encodes to. The table is compared as a whole and then row by row through
 * the lookup. Payloads are turned into canonical text, so member order, empty containers and
 * number form are all part of what is checked.
 */
#include "internal/domain/error_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::domain {
namespace {

// Both steps can fail, and a failure is returned as text, so it shows up in the comparison as a
// readable mismatch instead of ending the test on an empty result.
std::string EnvelopeText(const ErrorPayload& p) {
  Result<canonical::Value> v = Canonical(p);
  if (!v) return "canonical failed: " + v.error().Message();
  Result<std::string> text = canonical::Encode(*v);
  if (!text) return "encode failed: " + text.error().Message();
  return *text;
}

// The expected rows are written out again rather than taken from the code, so a changed status or
// a new code has to be changed in both places.
TEST(ErrorClass, TableRowsInOrder) {
  const std::vector<ErrorClass> want = {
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
  };
  // A span has no equality operator of its own, so the rows are copied into a vector to compare
  // length, order and content at once.
  const auto rows = ErrorClasses();
  EXPECT_EQ(std::vector<ErrorClass>(rows.begin(), rows.end()), want);
  // Each code must lead back to its own row; a duplicate code with another status would return the
  // first one and fail here.
  for (const ErrorClass& row : want) {
    EXPECT_EQ(LookupErrorClass(row.code), row) << row.code;
  }
}

// Variants in case or with stray blanks find nothing, and neither do the last three, which are
// well formed but have no row. A caller must handle the empty result for them.
TEST(ErrorClass, LookupIsExact) {
  for (std::string_view code :
       {"Not_Found", "NOT_FOUND", "not_found ", " not_found", "", "stale_context_source",
        "rsi_retired", "front_goal_admission_stale"}) {
    EXPECT_FALSE(LookupErrorClass(code).has_value()) << code;
  }
}

// Object members come out sorted by name whatever order they were set in: stream_version is given
// before goal_version but written after it, and resource_type likewise follows expected_version.
// Arrays keep their order, so the blocker for g-2 stays ahead of the one for c-1.
TEST(ErrorPayload, EnvelopeText) {
  const std::string detail = "The requested domain object was not found.";
  struct {
    const char* name;
    ErrorPayload payload;
    std::string want;
  } cases[] = {
      {"nothing optional: every member still written",
       {"not_found", 404, detail, {}, {}, {}},
       R"({"blockers":[],"code":"not_found","current_versions":{},)"
       R"("detail":"The requested domain object was not found.","metadata":{},"status":404})"},
      {"current versions as integers",
       {"version_conflict",
        409,
        "The stream or aggregate version has changed.",
        {{"stream_version", 7}, {"goal_version", 3}},
        {},
        {}},
       R"({"blockers":[],"code":"version_conflict",)"
       R"("current_versions":{"goal_version":3,"stream_version":7},)"
       R"("detail":"The stream or aggregate version has changed.","metadata":{},"status":409})"},
      {"blockers in the fault's order, metadata as given",
       {"completion_blocked",
        409,
        "blocked",
        {},
        {{"subgoal_incomplete", "g-2", "required subgoal is not completed"},
         {"criterion_unsatisfied", "c-1", "required criterion is not satisfied"}},
        canonical::Object{{"resource_type", canonical::Value("goal")},
                          {"expected_version", canonical::Value(int64_t{3})}}},
       R"({"blockers":[)"
       R"({"detail":"required subgoal is not completed","kind":"subgoal_incomplete",)"
       R"("resource_id":"g-2"},)"
       R"({"detail":"required criterion is not satisfied","kind":"criterion_unsatisfied",)"
       R"("resource_id":"c-1"}],)"
       R"("code":"completion_blocked","current_versions":{},"detail":"blocked",)"
       R"("metadata":{"expected_version":3,"resource_type":"goal"},"status":409})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvelopeText(c.payload), c.want) << c.name;
}

}  // namespace
}  // namespace darovidiz::domain
