/*
 * Checks how faults are built and how store errors become faults. The first two tests read the
 * faults from Fault, ValidationFault and NotFound directly. The table test wraps store errors to
 * different depths, sends them through TranslateStoreError and compares code, status, detail,
 * versions and metadata with the expected fault. Its last lines prove that an error with no
 * translation comes back as the same error.
 */
#include "service/faults.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "store/store.h"

namespace darovidiz::service {
namespace {

// The metadata is compared as canonical text, so one string covers both keys and value types: 3
// and "3" would differ. A failed encoding gives a text that equals none of the expected JSON
// objects, so the comparison fails instead of passing by accident.
std::string MetadataText(const core::Fault& f) {
  auto text = canonical::Encode(canonical::Value(f.metadata));
  return text ? *text : "encode failed";
}

TEST(FaultsTest, StatusComesFromTheTable) {
  EXPECT_EQ(Fault("not_found", "x").status, 404);
  EXPECT_EQ(Fault("idempotency_conflict", "x").status, 409);
  EXPECT_EQ(Fault("integrity_error", "x").status, 422);
  EXPECT_EQ(Fault("no_such_code_anywhere", "x").status, 500);
  const core::Fault v = ValidationFault("bad");
  EXPECT_EQ(v.code, "domain_validation_failed");
  EXPECT_EQ(v.status, 422);
  EXPECT_EQ(v.detail, "bad");
}

TEST(FaultsTest, NotFoundQuotesTheID) {
  const core::Fault f = NotFound("goal", "g-1");
  EXPECT_EQ(f.code, "not_found");
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.detail, "goal \"g-1\" was not found.");
  EXPECT_TRUE(f.current_versions.empty());
  EXPECT_EQ(MetadataText(f), R"({"resource_id":"g-1","resource_type":"goal"})");
  // The id holds a double quote, a backslash and a line feed. All three must arrive escaped, which
  // keeps the detail on one line and the end of the id recognizable.
  EXPECT_EQ(NotFound("memory revision", "a\"b\\c\n").detail,
            "memory revision \"a\\\"b\\\\c\\n\" was not found.");
}

TEST(FaultsTest, TranslateStoreError) {
  struct Case {
    const char* name;
    errors::Error err;
    std::string code;  // "" = returned unchanged
    int64_t status;
    std::string detail;
    domain::VersionMap current;
    std::string metadata;
  } cases[] = {
      {"idempotency conflict",
       errors::Wrap(store::kErrIdempotencyConflict, "command"),
       "idempotency_conflict",
       409,
       "The idempotency key was already used for a different command.",
       {},
       "{}"},
      {"not found",
       errors::Wrap(errors::Wrap(store::kErrNotFound, "cas"), "goal"),
       "not_found",
       404,
       "The requested domain object was not found.",
       {},
       "{}"},
      {"memory conflict",
       store::AsError(store::VersionConflictError(store::kVersionTargetMemory, "m-1", 3, 4)),
       "version_conflict",
       409,
       "The stream or aggregate version has changed.",
       {{"memory", 4}},
       R"({"expected_version":3})"},
      {"root stream conflict, wrapped",
       errors::Wrap(store::AsError(
                        store::VersionConflictError(store::kVersionTargetRootStream, "g-1", 7, 9)),
                    "update goal"),
       "version_conflict",
       409,
       "The stream or aggregate version has changed.",
       {{"stream_version", 9}},
       R"({"expected_version":7})"},
      {"goal conflict",
       store::AsError(store::VersionConflictError(store::kVersionTargetGoal, "g-1", 1, 2)),
       "version_conflict",
       409,
       "The stream or aggregate version has changed.",
       {{"goal_version", 2}},
       R"({"expected_version":1})"},
      {"session conflict",
       store::AsError(store::VersionConflictError(store::kVersionTargetSession, "s", 5, 6)),
       "version_conflict",
       409,
       "The stream or aggregate version has changed.",
       {{"session_version", 6}},
       R"({"expected_version":5})"},
      {"conflict without current",
       store::AsError(
           store::VersionConflictError(store::kVersionTargetConflict, "c", 2, std::nullopt)),
       "version_conflict",
       409,
       "The stream or aggregate version has changed.",
       {},
       R"({"expected_version":2})"},
  };
  for (const Case& c : cases) {
    const errors::Error got = TranslateStoreError(c.err);
    // FindFault gives a null pointer when the error carries no fault, so the assertion has to stop
    // the test before the fields are read.
    const core::Fault* f = core::FindFault(got);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->code, c.code) << c.name;
    EXPECT_EQ(f->status, c.status) << c.name;
    EXPECT_EQ(f->detail, c.detail) << c.name;
    EXPECT_EQ(f->current_versions, c.current) << c.name;
    EXPECT_EQ(MetadataText(*f), c.metadata) << c.name;
  }

  // Neither a store error nor a fault: the result must be the same error, not a copy wrapped in
  // something new.
  const errors::Error plain("database is locked");
  EXPECT_TRUE(TranslateStoreError(plain).SameAs(plain));
  // This error is already a fault with the code "not_found". It must keep its own detail naming
  // g-2 and not be replaced by the general text used for kErrNotFound.
  const errors::Error own = core::AsError(NotFound("goal", "g-2"));
  const errors::Error back = TranslateStoreError(own);
  EXPECT_TRUE(back.SameAs(own));
}

}  // namespace
}  // namespace darovidiz::service
