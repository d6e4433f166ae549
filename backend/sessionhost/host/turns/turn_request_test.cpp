// The JSON form of a turn request: its keys in order, what is left out, what is always written,
// and the internal members that never reach the wire; the body's members carried over.
#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/turns/turn_request.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace oracle = platform::oracle;

// Python's json reads the text and prints its top-level keys in order, one per line, then the
// keys of every nested object as "outer.inner".
std::vector<std::string> PythonKeys(const std::string& json) {
  auto out = oracle::RunPython(R"(
import json, sys
doc = json.loads(sys.argv[1])
for k, v in doc.items():
    print(k)
    items = v if isinstance(v, list) else [v]
    for item in items:
        if isinstance(item, dict):
            for n in item:
                print(k + "." + n)
)",
                               {json});
  EXPECT_TRUE(out) << json;
  return out ? oracle::Lines(*out) : std::vector<std::string>{};
}

TurnRequest Full() {
  TurnRequest r;
  r.native_connections = {{"conn_1", "mcp"}};
  r.import_context = "history";
  r.import_context_digest = std::string(64, 'a');
  FrontGoalStart start;
  start.schema_version = 1;
  start.expected_goal_id = "g1";
  r.front_goal_start = start;
  r.no_memory_writes = true;
  r.session_title_request = SessionTitleRequest{"tok"};
  r.attachments = {{"text", "a.txt", std::nullopt, "", "body"}};
  r.continuity_fence_id = "fence_1";
  r.continuity_frame = "frame";
  r.verified_checkpoint = true;
  r.input = "hi";
  r.model = "m1";
  r.claude_explicit_model = ClaudeExplicitModel{"claude-x"};
  r.effort = "low";
  r.context_window_tokens = 1000;
  r.mode = "plan";
  r.fast = true;
  r.speed = "fast";
  r.claude_ultracode = true;
  r.command = "review";
  r.skill = "my-skill";
  r.skill_context = SkillContext{"my-skill", "", "", "project", std::string(64, 'b'), "text"};
  r.computer_use_intents = {{"browser", std::nullopt, std::string("Web")}};
  r.session_references = {{"s2", "Other", "main", "ctx"}};
  r.idempotency_key = "k1";
  r.expected_generation = 3;
  r.policy_intent.text = R"({"mode": "base", "schema_version": 2})";
  return r;
}

TEST(TurnRequestJSON, KeysInOrderAndOmissions) {
  auto full = domain::TaggedJSON(Full());
  ASSERT_TRUE(full) << full.error().Message();
  // Internal members have no key; absent or empty nested members that may be left out are (the
  // attachment's mime_type, the skill context's label and description, the intent's app id, the
  // start's scope fingerprint); the front-goal check is absent.
  const std::vector<std::string> want = {
      "native_connections",
      "native_connections.id",
      "native_connections.kind",
      "front_goal_start",
      "front_goal_start.schema_version",
      "front_goal_start.expected_goal_id",
      "front_goal_start.expected_goal_version",
      "front_goal_start.expected_stream_version",
      "front_goal_start.expected_policy_revision",
      "front_goal_start.expected_policy_content_hash",
      "no_memory_writes",
      "session_title_request",
      "session_title_request.token",
      "attachments",
      "attachments.type",
      "attachments.name",
      "attachments.data",
      "attachments.text",
      "input",
      "model",
      "claude_explicit_model",
      "claude_explicit_model.model_id",
      "effort",
      "context_window_tokens",
      "mode",
      "fast",
      "speed",
      "claude_ultracode",
      "command",
      "skill",
      "skill_context",
      "skill_context.id",
      "skill_context.provenance",
      "skill_context.content_sha256",
      "skill_context.content",
      "computer_use_intents",
      "computer_use_intents.service",
      "computer_use_intents.label",
      "session_references",
      "session_references.session_id",
      "session_references.title",
      "session_references.lane",
      "session_references.context",
      "idempotency_key",
      "expected_generation",
      "policy_intent",
      "policy_intent.mode",
      "policy_intent.schema_version",
  };
  EXPECT_EQ(PythonKeys(*full), want) << *full;
  EXPECT_EQ(full->find("fence_1"), std::string::npos);
  EXPECT_EQ(full->find("history"), std::string::npos);
  EXPECT_NE(full->find(R"("policy_intent":{"mode":"base","schema_version":2})"), std::string::npos)
      << *full;

  // Nothing set: the five members that are always written, and nothing else.
  TurnRequest bare;
  auto minimal = domain::TaggedJSON(bare);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, R"({"input":"","fast":false,"claude_ultracode":false,"idempotency_key":"",)"
                      R"("expected_generation":0})");
  // A present but empty optional text is written; absence is what leaves a key out.
  bare.effort = "";
  EXPECT_NE(domain::TaggedJSON(bare)->find(R"("effort":"")"), std::string::npos);
}

TEST(TurnRequestJSON, DecodesItsOwnFormAndRefusesInternalKeys) {
  auto text = domain::TaggedJSON(Full());
  ASSERT_TRUE(text);
  auto value = canonical::Decode(*text);
  ASSERT_TRUE(value);
  auto back = domain::Decode<TurnRequest>("", *value);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*domain::TaggedJSON(*back), *text);
  EXPECT_TRUE(back->continuity_fence_id.empty());
  EXPECT_FALSE(back->import_context);
  EXPECT_FALSE(back->verified_checkpoint);

  for (std::string_view internal :
       {R"({"input":"hi","idempotency_key":"k1","continuity_fence_id":"f"})",
        R"({"input":"hi","idempotency_key":"k1","import_context":"x"})",
        R"({"input":"hi","idempotency_key":"k1","session_title_token":"t"})"}) {
    auto v = canonical::Decode(internal);
    ASSERT_TRUE(v);
    EXPECT_FALSE(domain::Decode<TurnRequest>("", *v)) << internal;
  }
}

// The body of a turn route carries native connections and the title request into the request.
TEST(TurnRequestJSON, BodyCarriesConnectionsAndTitle) {
  auto value = canonical::Decode(
      R"({"input":"hi","idempotency_key":"k1","native_connections":[{"id":"c1","kind":"app"}],)"
      R"("session_title_request":{"token":"t1"}})");
  ASSERT_TRUE(value);
  auto body = domain::Decode<TurnRequestBody>("", *value);
  ASSERT_TRUE(body) << body.error().Message();
  auto request = TurnRequestOf(std::move(*body));
  ASSERT_TRUE(request);
  ASSERT_EQ(request->native_connections.size(), 1u);
  EXPECT_EQ(request->native_connections[0].id, "c1");
  EXPECT_EQ(request->native_connections[0].kind, "app");
  ASSERT_TRUE(request->session_title_request);
  EXPECT_EQ(request->session_title_request->token, "t1");
  auto bad = canonical::Decode(
      R"({"input":"hi","idempotency_key":"k1","native_connections":[{"id":"c1","kind":"app","x":1}]})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(domain::Decode<TurnRequestBody>("", *bad));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
