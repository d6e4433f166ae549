/*
 * Pins what a caller can observe of a Fault: its code, its HTTP status, its error text and the
 * canonical JSON of its payload. The tests build faults either with NewFault, where the status
 * follows from the code, or with builders that bring their own status. They read them back
 * directly, through AsError and FindFault, or through Payload, domain::Canonical and
 * canonical::Encode. The last test sends malformed and random bytes down that encoding path. No
 * state is shared, so the tests can run in any order.
 */
#include "core/fault.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::core {
namespace {

// The detail is the same in every row, so the code alone decides the status. A code without an
// exact match falls to 500 and is kept as given: "not_found" gives 404, "Not_Found" gives 500, and
// the empty code is accepted too.
TEST(Fault, StatusThroughTheTable) {
  struct {
    std::string code;
    int64_t want;
  } cases[] = {
      {"not_found", 404},
      {"authorization_denied", 403},
      {"runtime_policy_precondition_failed", 412},
      {"version_conflict", 409},
      {"domain_validation_failed", 422},
      {"Not_Found", 500},             // codes are case-sensitive
      {"stale_context_source", 500},  // not in the table
      {"rsi_retired", 500},           // fixed only by its own builder
      {"front_goal_admission_stale", 500},
      {"", 500},
  };
  for (const auto& c : cases) {
    Fault f = NewFault(c.code, "d");
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.status, c.want) << c.code;
    EXPECT_TRUE(f.current_versions.empty() && f.blockers.empty() && f.metadata.empty());
  }
}

// The same codes give 500 through NewFault, as the test above shows, so 410 and 409 come from the
// builders themselves. Raising one of these faults with NewFault instead would turn its answer
// into a 500.
TEST(Fault, FixedStatusBuilders) {
  Fault retired = RSIRetiredFault("gone");
  EXPECT_EQ(retired.code, "rsi_retired");
  EXPECT_EQ(retired.status, 410);
  Fault stale = FrontGoalAdmissionStaleFault("stale");
  EXPECT_EQ(stale.code, "front_goal_admission_stale");
  EXPECT_EQ(stale.status, 409);
  Fault source = StaleContextSourceFault("old");
  EXPECT_EQ(source.code, "stale_context_source");
  EXPECT_EQ(source.status, 409);
}

// All rows carry the same detail, so only the builder decides code and status. Integrity and
// validation errors share 422 and are told apart by their code alone.
TEST(Fault, CommonErrorBuilders) {
  struct {
    errors::Error err;
    std::string code;
    int64_t status;
  } cases[] = {
      {IntegrityError("stored row is invalid"), "integrity_error", 422},
      {DeniedError("stored row is invalid"), "authorization_denied", 403},
      {ValidationError("stored row is invalid"), "domain_validation_failed", 422},
  };
  for (const auto& c : cases) {
    const Fault* f = FindFault(c.err);
    // Must stop the test here on null, because the checks below dereference the pointer.
    ASSERT_NE(f, nullptr) << c.code;
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->status, c.status) << c.code;
    EXPECT_EQ(f->detail, "stored row is invalid");
    EXPECT_EQ(c.err.Message(), c.code + ": stored row is invalid");
    EXPECT_TRUE(f->current_versions.empty() && f->blockers.empty() && f->metadata.empty());
  }
}

TEST(Fault, ErrorTextIsCodeAndDetail) {
  Fault f = NewFault("not_found", "The requested domain object was not found.");
  // Versions and metadata are filled in to show that neither finds its way into the error text.
  f.current_versions = {{"goal_version", 2}};
  f.metadata.Set("resource_type", canonical::Value("goal"));
  EXPECT_EQ(f.Error(), "not_found: The requested domain object was not found.");
  EXPECT_EQ(AsError(f).Message(), "not_found: The requested domain object was not found.");
}

TEST(Fault, FoundThroughWrapsAndJoins) {
  errors::Error plain("plain");
  EXPECT_EQ(FindFault(plain), nullptr);

  errors::Error raised = AsError(NewFault("integrity_error", "persisted JSON is invalid"));
  errors::Error wrapped = errors::Wrap(errors::Wrap(raised, "load goal"), "transition");
  // The plain error comes first, so the search has to get past a branch without a fault and then
  // go down through two wraps to reach the one that was raised.
  std::optional<errors::Error> joined = errors::Join({plain, wrapped});
  ASSERT_TRUE(joined.has_value());
  for (const errors::Error* e : {&raised, &wrapped, &*joined}) {
    const Fault* f = FindFault(*e);
    ASSERT_NE(f, nullptr) << e->Message();
    EXPECT_EQ(f->code, "integrity_error");
    EXPECT_EQ(f->status, 422);
  }
}

TEST(Fault, PayloadEnvelopeFieldByField) {
  Fault f = NewFault("completion_blocked", "Goal cannot be completed.");
  // Set with stream_version first, while the expected text has goal_version first: object keys
  // come out sorted. The blockers form an array and keep their order, so open_drift stays ahead of
  // criterion_unsatisfied.
  f.current_versions = {{"stream_version", 7}, {"goal_version", 3}};
  f.blockers = {{"open_drift", "d-1", "drift is open"},
                {"criterion_unsatisfied", "c-1", "required criterion is not satisfied"}};
  f.metadata.Set("goal_id", canonical::Value("g-1"));
  errors::Result<canonical::Value> v = domain::Canonical(f.Payload());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(canonical::Encode(*v).value(),
            R"({"blockers":[{"detail":"drift is open","kind":"open_drift","resource_id":"d-1"},)"
            R"({"detail":"required criterion is not satisfied","kind":"criterion_unsatisfied",)"
            R"("resource_id":"c-1"}],"code":"completion_blocked",)"
            R"("current_versions":{"goal_version":3,"stream_version":7},)"
            R"("detail":"Goal cannot be completed.","metadata":{"goal_id":"g-1"},"status":409})");

  // Empty collections are still written, as [] and {}, so a bare fault has the same six keys as a
  // full one.
  errors::Result<canonical::Value> bare = domain::Canonical(RSIRetiredFault("retired").Payload());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(canonical::Encode(*bare).value(),
            R"({"blockers":[],"code":"rsi_retired","current_versions":{},"detail":"retired",)"
            R"("metadata":{},"status":410})");
}

// Faults echo what callers sent (ids, header values); whatever the bytes, the envelope encodes,
// and text that is already UTF-8 is shown unchanged.
TEST(Fault, EnvelopeEncodesWhateverBytesItEchoes) {
  // The last two entries are valid UTF-8 and take the unchanged branch at the end of the test. The
  // explicit length of 8 keeps the bytes after the NUL, which construction from a plain literal
  // would drop.
  std::vector<std::string> texts = {
      "\xff\xfe",
      "g-\x80",
      "\xc0\xaf" /* overlong */,
      "\xed\xa0\x80" /* surrogate */,
      "\xe2\x82" /* cut */,
      "caf\xc3\xa9 \xe2\x9c\x93",
      std::string("nul\0byte", 8),
  };
  // The fixed seed yields the same 200 strings on each run, so a failure can be repeated. Lengths
  // run from 0 to 23 bytes.
  std::mt19937 random(37);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(static_cast<size_t>(random() % 24), '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    texts.push_back(bytes);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Fault f = NewFault("not_found", "goal " + text + " not found");
    f.current_versions = {{text, 1}};
    f.blockers = {{"open_drift", text, text}};
    // The text serves as a key and as a value, inside an array and inside a nested object, so
    // making it encodable has to reach keys and inner containers as well as top-level strings.
    f.metadata.Set(text, canonical::Value(canonical::Array{canonical::Value(text)}));
    f.metadata.Set("nested", canonical::Value(canonical::Object{{text, canonical::Value(text)}}));
    errors::Result<canonical::Value> v = domain::Canonical(f.Payload());
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    errors::Result<std::string> encoded = canonical::Encode(*v);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
    EXPECT_TRUE(platform::text::ValidUTF8(*encoded));
    const std::string shown = f.Payload().detail;
    // Repairing the text alone gives the same result as repairing the whole detail, because the
    // ASCII characters around it can neither complete a broken sequence nor become part of one.
    if (platform::text::ValidUTF8(text)) {
      EXPECT_EQ(shown, "goal " + text + " not found");
    } else {
      EXPECT_EQ(shown, "goal " + platform::text::ToValidUTF8(text) + " not found");
    }
  }
}

}  // namespace
}  // namespace darovidiz::core
