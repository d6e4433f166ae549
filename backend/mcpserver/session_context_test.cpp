/*
 * Tests the widening of the binding tool's output schema against the frozen schemas and against
 * small hand-written texts. The first test checks the additions and then removes them again to
 * show that nothing else changed; Def looks up single definitions for it. The second pins limits
 * and required names of the parent context, and the third covers inputs that take the early
 * returns.
 */
#include "mcpserver/session_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/schema.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;

// Nothing is checked on the way down, so schema must have a $defs object that holds name. The
// reference points into schema, which has to outlive it.
const Value& Def(const Value& schema, std::string_view name) {
  return *schema.AsObject().Find("$defs")->AsObject().Find(name);
}

TEST(SessionContextBindingSchemaTest, WidensBothBindingDefinitionsAndNothingElse) {
  auto frozen = FrozenSchemas();
  ASSERT_TRUE(frozen);
  const FrozenTool& binding = frozen->at("vantorel_get_session_binding");
  auto widened = canonical::Decode(SessionContextBindingSchema(binding.output));
  ASSERT_TRUE(widened);
  EXPECT_TRUE(
      canonical::Equal(Def(*widened, "SessionParentContext"), SessionParentContextSchema()));
  const Value ref = Object{{"$ref", "#/$defs/SessionParentContext"}};
  for (std::string_view name : {"SessionBindingReceipt", "UnboundSessionBindingOutput"}) {
    const canonical::ObjectView before = Def(binding.output_value, name).AsObject();
    const canonical::ObjectView after = Def(*widened, name).AsObject();
    ASSERT_NE(after.Find("properties")->AsObject().Find("parent_context"), nullptr) << name;
    EXPECT_TRUE(
        canonical::Equal(*after.Find("properties")->AsObject().Find("parent_context"), ref));
    // If the frozen definition already had the member, the checks above could pass without any
    // widening, and the removal below would take out a frozen property.
    EXPECT_FALSE(before.Find("properties")->AsObject().Contains("parent_context")) << name;
    // Still optional: the required list is the frozen one.
    const Value* required_before = before.Find("required");
    const Value* required_after = after.Find("required");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(required_after, nullptr) << name;
    EXPECT_TRUE(canonical::Equal(*required_before, *required_after)) << name;
  }
  // Taking the additions out again gives back exactly the frozen schema.
  Object defs(widened->AsObject().Find("$defs")->AsObject());
  Object restored_defs;
  for (const auto& [k, v] : defs) {
    if (k == "SessionParentContext") continue;
    if (k == "SessionBindingReceipt" || k == "UnboundSessionBindingOutput") {
      Object props;
      for (const auto& [pk, pv] : v.AsObject().Find("properties")->AsObject()) {
        if (pk != "parent_context") props.Set(std::string(pk), pv);
      }
      // The rest of the definition is copied as widened, so a stray change outside properties
      // stays in place and makes the final comparison fail.
      Object def(v.AsObject());
      def.Set("properties", std::move(props));
      restored_defs.Set(k, std::move(def));
      continue;
    }
    restored_defs.Set(k, v);
  }
  Object restored(widened->AsObject());
  restored.Set("$defs", std::move(restored_defs));
  EXPECT_TRUE(canonical::Equal(Value(restored), binding.output_value));
}

TEST(SessionContextBindingSchemaTest, ParentContextShape) {
  const Value schema = SessionParentContextSchema();
  const canonical::ObjectView s = schema.AsObject();
  EXPECT_FALSE(s.Find("additionalProperties")->AsBool());
  std::vector<std::string> required;
  // The vector comparison depends on order, so the names must stay in the order in which the
  // schema lists them.
  for (const Value& r : s.Find("required")->AsArray()) required.emplace_back(r.AsString());
  EXPECT_EQ(required, (std::vector<std::string>{
                          "capture_policy", "context_revision", "external_state_unverified",
                          "observations", "observed_at", "schema_version", "scope",
                          "shared_memories", "source", "status", "truncated", "untrusted"}));
  const canonical::ObjectView props = s.Find("properties")->AsObject();
  EXPECT_EQ(*canonical::Encode(*props.Find("scope")),
            R"({"const":"parent_read_only","type":"string"})");
  // 9007199254740992 is 2 to the 53rd, the inclusive upper bound; a bound one lower would fail
  // here.
  EXPECT_EQ(*canonical::Encode(*props.Find("relation_version")),
            R"({"maximum":9007199254740992,"minimum":1,"type":"integer"})");
  EXPECT_EQ(props.Find("observations")->AsObject().Find("maxItems")->AsInt().Int64().first, 3);
  EXPECT_EQ(props.Find("shared_memories")->AsObject().Find("maxItems")->AsInt().Int64().first, 5);
  // The shared memory payload is the one open object.
  const canonical::ObjectView memory =
      props.Find("shared_memories")->AsObject().Find("items")->AsObject();
  EXPECT_EQ(*canonical::Encode(*memory.Find("properties")->AsObject().Find("payload")),
            R"({"type":"object"})");
  // The source object is written out in place, in the latest source and in each observation.
  const Value* latest = props.Find("latest_source");
  const Value* observed = props.Find("observations")
                              ->AsObject()
                              .Find("items")
                              ->AsObject()
                              .Find("properties")
                              ->AsObject()
                              .Find("source");
  EXPECT_TRUE(canonical::Equal(*latest, *observed));
  // Equality alone would also hold if both places used the same $ref, so its absence is checked
  // separately.
  EXPECT_EQ(latest->AsObject().Find("$ref"), nullptr);
}

TEST(SessionContextBindingSchemaTest, TextsItCannotWidenComeBackUnchanged) {
  // The four texts stop at different checks: one does not decode, one is an array, one has no
  // $defs and one has $defs as an array.
  for (std::string text :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"type":"object"})"),
        std::string(R"({"$defs":[],"type":"object"})")}) {
    EXPECT_EQ(SessionContextBindingSchema(text), text) << text;
  }
  // A $defs object without the binding definitions only gains SessionParentContext.
  auto out = canonical::Decode(SessionContextBindingSchema(R"({"$defs":{"X":{}}})"));
  ASSERT_TRUE(out);
  // X counts as one and the added definition as the other; the two binding names are skipped, not
  // created.
  EXPECT_EQ(out->AsObject().Find("$defs")->AsObject().size(), 2u);
}

}  // namespace
}  // namespace darovidiz::mcpserver
