// The JSON forms of the records that cross the provider contract into replies: a model of the
// catalog and a catalog entry, with the keys that are left out when empty.
#include <gtest/gtest.h>

#include "platform/oracle/oracle.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace oracle = platform::oracle;

// Python's json reads the text and prints each top-level key with the JSON type of its value.
std::vector<std::string> PythonKeys(const std::string& json) {
  auto out = oracle::RunPython(R"(
import json, sys
names = {dict: "object", list: "array", str: "string", bool: "boolean", int: "integer"}
for k, v in json.loads(sys.argv[1]).items():
    print(k + " " + names.get(type(v), "other"))
)",
                               {json});
  EXPECT_TRUE(out) << json;
  return out ? oracle::Lines(*out) : std::vector<std::string>{};
}

TEST(ModelCapabilityJSON, EveryKeyInOrderAndTheEmptyOnesLeftOut) {
  ModelCapability full;
  full.id = "gpt-5";
  full.label = "GPT-5";
  full.efforts = {"low", "high"};
  full.default_effort = "low";
  full.modes = {"plan"};
  full.mode_options = {{"plan", "Plan", "", 0, ""}};
  full.mode_unavailable_reason = "why";
  full.default_mode = "plan";
  full.fast = true;
  full.speeds = {"normal", "fast"};
  full.supports_ultra = true;
  full.context_window_tokens = 200000;
  full.context_window_options = {128000, 256000};
  auto text = domain::TaggedJSON(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(PythonKeys(*text),
            (std::vector<std::string>{
                "id string", "label string", "efforts array", "default_effort string",
                "modes array", "mode_options array", "mode_unavailable_reason string",
                "default_mode string", "fast boolean", "speeds array", "supports_ultracode boolean",
                "context_window_tokens integer", "context_window_options array"}))
      << *text;
  EXPECT_NE(text->find(R"("speeds":["normal","fast"])"), std::string::npos) << *text;

  // Efforts are always a list and the fast flag always written; the rest goes when empty.
  ModelCapability bare;
  bare.id = "m";
  bare.label = "m";
  EXPECT_EQ(*domain::TaggedJSON(bare),
            R"({"id":"m","label":"m","efforts":[],"default_effort":"","fast":false})");
}

TEST(CatalogEntryJSON, OptionalKeysLeftOutWhenEmpty) {
  CatalogEntry bare{"review", "Review", "", "", false, "", ""};
  EXPECT_EQ(*domain::TaggedJSON(bare), R"({"id":"review","label":"Review"})");
  CatalogEntry full{"s", "S", "d", "project", true, "workspace", std::string(64, 'a')};
  EXPECT_EQ(PythonKeys(*domain::TaggedJSON(full)),
            (std::vector<std::string>{"id string", "label string", "description string",
                                      "provenance string", "native_invocation boolean",
                                      "skill_scope string", "content_sha256 string"}));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
