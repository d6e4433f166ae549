#include "service/normalize.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::service {
namespace {

std::string Normalized(std::string_view json) {
  auto v = canonical::Decode(json);
  if (!v) return "decode failed: " + v.error().Message();
  auto out = canonical::Encode(NormalizeRequestJSON(*v));
  return out ? *out : "encode failed";
}

TEST(NormalizeTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Only the value under a timestamp key loses its zero fraction.
      {R"({"note":"2024-05-01T10:00:00.000000Z","valid_from":"2024-05-01T10:00:00.000000Z"})",
       R"({"note":"2024-05-01T10:00:00.000000Z","valid_from":"2024-05-01T10:00:00Z"})"},
      // A non-zero fraction keeps six digits; a comma becomes a point.
      {R"({"created_at":"2024-05-01T10:00:00.250000Z","updated_at":"2024-05-01T10:00:00,000100Z"})",
       R"({"created_at":"2024-05-01T10:00:00.250000Z","updated_at":"2024-05-01T10:00:00.000100Z"})"},
      {R"({"updated_at":"2024-05-01T10:00:00,000000Z"})",
       R"({"updated_at":"2024-05-01T10:00:00Z"})"},
      // Arrays under a timestamp key are not timestamps.
      {R"({"created_at":["2024-05-01T10:00:00.000000Z"]})",
       R"({"created_at":["2024-05-01T10:00:00.000000Z"]})"},
      // Not canonical timestamps: fewer digits, no timestamp, February 30, hour 24, offset.
      {R"({"updated_at":"2024-05-01T10:00:00.000Z"})",
       R"({"updated_at":"2024-05-01T10:00:00.000Z"})"},
      {R"({"updated_at":"yesterday"})", R"({"updated_at":"yesterday"})"},
      {R"({"updated_at":"2024-02-30T10:00:00.000000Z"})",
       R"({"updated_at":"2024-02-30T10:00:00.000000Z"})"},
      {R"({"updated_at":"2023-02-29T10:00:00.000000Z"})",
       R"({"updated_at":"2023-02-29T10:00:00.000000Z"})"},
      {R"({"updated_at":"2024-02-29T10:00:00.000000Z"})",
       R"({"updated_at":"2024-02-29T10:00:00Z"})"},
      {R"({"updated_at":"2024-05-01T24:00:00.000000Z"})",
       R"({"updated_at":"2024-05-01T24:00:00.000000Z"})"},
      {R"({"updated_at":"2024-05-01T10:00:60.000000Z"})",
       R"({"updated_at":"2024-05-01T10:00:60.000000Z"})"},
      {R"({"updated_at":"2024-05-01 10:00:00.000000Z"})",
       R"({"updated_at":"2024-05-01 10:00:00.000000Z"})"},
      {R"({"updated_at":"2024-05-01T10:00:00.00000aZ"})",
       R"({"updated_at":"2024-05-01T10:00:00.00000aZ"})"},
      // Non-strings under timestamp keys; an object under one is walked like any object.
      {R"({"created_at":{"valid_to":"2024-05-01T10:00:00.000000Z","x":"2024-05-01T10:00:00.000000Z"}})",
       R"({"created_at":{"valid_to":"2024-05-01T10:00:00Z","x":"2024-05-01T10:00:00.000000Z"}})"},
      {R"({"created_at":null,"valid_to":5,"terminal_at":true})",
       R"({"created_at":null,"terminal_at":true,"valid_to":5})"},
      // Deep: objects inside arrays are walked.
      {R"({"items":[{"occurred_at":"2024-05-01T10:00:00.000000Z"}],"transaction_to":"2024-05-01T10:00:00.000000Z"})",
       R"({"items":[{"occurred_at":"2024-05-01T10:00:00Z"}],"transaction_to":"2024-05-01T10:00:00Z"})"},
      {R"("2024-05-01T10:00:00.000000Z")", R"("2024-05-01T10:00:00.000000Z")"},
      // One change deep inside: the members and elements before and after it stay.
      {R"({"a":{"b":[1]},"items":[1,{"x":"2024-05-01T10:00:00.000000Z"},{"y":2,"valid_from":"2024-05-01T10:00:00.000000Z"},"z"],"z":[true,{}]})",
       R"({"a":{"b":[1]},"items":[1,{"x":"2024-05-01T10:00:00.000000Z"},{"valid_from":"2024-05-01T10:00:00Z","y":2},"z"],"z":[true,{}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalized(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace darovidiz::service
