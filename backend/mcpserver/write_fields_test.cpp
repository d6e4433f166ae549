// The flat or nested form of a record inside a write tool's request.
#include "mcpserver/write_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "internal/canonical/canonical.h"

namespace darovidiz::mcpserver {
namespace {

constexpr std::array<std::string_view, 4> kOther = {
    "conflict_id", "idempotency_key", "expected_stream_version", "expected_conflict_revision"};
constexpr std::array<std::string_view, 5> kFlat = {"strategy", "resolved_at", "rationale",
                                                   "selected_memory_ids", "merged_memory_id"};
const FlatOrNested kResolution{"resolution", "resolved_by", kOther, kFlat};

TEST(FlatOrNestedModelTest, TakesOneFormAndBindsTheActor) {
  struct Case {
    std::string request;
    std::string want;  // the record's canonical text, or the error
  };
  const Case cases[] = {
      // Flat: the actor is the bound one; the request's own keys stay out of the record.
      {R"({"conflict_id":"c","expected_stream_version":2,"strategy":"manual","rationale":"r"})",
       R"({"rationale":"r","resolved_by":"agent-1","strategy":"manual"})"},
      {R"({"conflict_id":"c"})", R"({"resolved_by":"agent-1"})"},
      // Values are copied as they are, whatever their kind.
      {R"({"strategy":5,"selected_memory_ids":null})",
       R"({"resolved_by":"agent-1","selected_memory_ids":null,"strategy":5})"},
      // Nested: the record itself, which must name the bound actor.
      {R"({"conflict_id":"c","resolution":{"resolved_by":"agent-1","strategy":"manual","x":1}})",
       R"({"resolved_by":"agent-1","strategy":"manual","x":1})"},
      {R"({"resolution":{"resolved_by":"agent-2","strategy":"manual"}})", "bound actor required"},
      {R"({"resolution":{"strategy":"manual"}})", "bound actor required"},
      {R"({"resolution":{"resolved_by":1}})", "bound actor required"},
      {R"({"resolution":[]})", "nested object required"},
      {R"({"resolution":null})", "nested object required"},
      {R"({"resolution":{"resolved_by":"agent-1"},"strategy":"manual"})", "mixed request forms"},
      // There is no flat actor member, and nothing outside the three sets.
      {R"({"strategy":"manual","resolved_by":"agent-1"})", "unknown request field"},
      {R"({"strategy":"manual","note":"n"})", "unknown request field"},
      {R"({"resolution":{"resolved_by":"agent-1"},"note":"n"})", "unknown request field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto request = canonical::Decode(c.request);
    ASSERT_TRUE(request && request->IsObject());
    auto got = FlatOrNestedModel(canonical::Object(request->AsObject()), kResolution, "agent-1");
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(canonical::Encode(canonical::Value(*got)).value_or("?"), c.want);
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
