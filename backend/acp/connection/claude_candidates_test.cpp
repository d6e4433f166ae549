#include "acp/connection/claude_candidates.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

TEST(ClaudeCandidates, ExplicitIDsAndBaseIDs) {
  const struct {
    std::string id;
    bool valid;
    std::string base;
  } cases[] = {
      {"claude-opus-4-5", true, "claude-opus-4-5"},
      {"claude-opus-4-5[1m]", true, "claude-opus-4-5"},
      {"claude-sonnet[2M]", true, "claude-sonnet"},
      {"claude-opus[01m]", false, "claude-opus[01m]"},
      {"claude-opus[0m]", false, "claude-opus[0m]"},
      {"claude-", false, "claude-"},
      {"gpt-5[1m]", false, "gpt-5[1m]"},
      {"claude-" + std::string(153, 'a'), true, "claude-" + std::string(153, 'a')},
      {"claude-" + std::string(154, 'a'), false, "claude-" + std::string(154, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidClaudeExplicitModelID(c.id), c.valid) << c.id;
    EXPECT_EQ(ClaudeCandidateBaseID(c.id), c.base) << c.id;
  }
}

TEST(ClaudeCandidates, LabelTable) {
  const struct {
    std::string label;
    bool safe;
  } cases[] = {
      {"", true},
      {"Opus 4.5 (1M)", true},
      {"Ünïcode label", true},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {" Opus", false},
      {"Opus ", false},
      {"Op\tus", false},
      {"Op\x7fus", false},
      {"Op\u0085us", false},
      {"Op\u200bus", false},
      {"Op\u00adus", false},
      {"Op\u202eus", false},
      {"Op\ufeffus", false},
      {"Op\xffus", false},
      {"\u00a0Opus", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeClaudeCandidateLabel(c.label), c.safe) << c.label;
}

TEST(ClaudeCandidates, Validation) {
  ClaudeModelCandidates good{1,
                             "qualified_native_registry",
                             "2.1.232",
                             std::string(64, 'a'),
                             std::string(64, 'b'),
                             {{"claude-opus-4-5", "Opus"}, {"claude-haiku-4", ""}}};
  EXPECT_TRUE(ValidateClaudeModelCandidates(good));
  EXPECT_FALSE(ValidateClaudeModelCandidates(std::nullopt));
  const std::vector<std::pair<std::string, std::function<void(ClaudeModelCandidates&)>>> broken = {
      {"schema 2", [](auto& c) { c.schema_version = 2; }},
      {"source", [](auto& c) { c.source = "registry"; }},
      {"runtime", [](auto& c) { c.runtime_version = "-2.1"; }},
      {"registry digest", [](auto& c) { c.source_registry_sha256 = std::string(64, 'A'); }},
      {"artifact digest", [](auto& c) { c.source_artifact_sha256 = "ab"; }},
      {"no models", [](auto& c) { c.models.clear(); }},
      {"257 models",
       [](auto& c) {
         c.models.clear();
         for (int i = 0; i < 257; ++i) c.models.push_back({"claude-m" + std::to_string(i), ""});
       }},
      {"repeated id",
       [](auto& c) {
         c.models.push_back({"claude-opus-4-5", ""});
       }},
      {"invalid id", [](auto& c) { c.models[1].model_id = "haiku"; }},
      {"unsafe label", [](auto& c) { c.models[0].display_name = "Opus\n"; }},
  };
  for (const auto& [name, mutate] : broken) {
    ClaudeModelCandidates c = good;
    mutate(c);
    EXPECT_FALSE(ValidateClaudeModelCandidates(c)) << name;
  }
  ClaudeModelCandidates many = good;
  many.models.clear();
  for (int i = 0; i < 256; ++i) many.models.push_back({"claude-m" + std::to_string(i), ""});
  EXPECT_TRUE(ValidateClaudeModelCandidates(many));
}

TEST(ClaudeCandidates, BoundedReader) {
  auto list = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",1" : "1");
    return s + "]";
  };
  auto object = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return s + "}";
  };
  const struct {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"scalar", "1", true},
      {"depth 3 scalar", "[[[1]]]", true},
      {"depth 3 empty list", "[[[[]]]]", true},
      {"depth 4 scalar", "[[[[1]]]]", false},
      {"256 elements", list(256), true},
      {"257 elements", list(257), false},
      {"6 members", object(6), true},
      {"7 members", object(7), false},
      {"repeated key", R"({"a":1,"a":1})", false},
      {"second value", "{} {}", false},
      {"trailing white space", "{} \n", true},
      {"invalid UTF-8", "\"\xff\"", false},
      {"closing where a value starts", "]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadBoundedUniqueJSON(c.text, kClaudeCandidateBounds).has_value(), c.ok) << c.name;
  }
  std::optional<canonical::Value> v = ReadBoundedUniqueJSON("12345678901234567890123", {0, 0, 0});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->IsInt());
}

}  // namespace
}  // namespace darovidiz::acp
