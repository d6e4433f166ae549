/*
 * Feeds hand-built Codex turns to the lineage parser and checks the proofs, the requested
 * selections and the bounds. Spawn and Activity write one record as JSON text, and Turns joins
 * such texts into turns and decodes them, so a case can also use items that are no records.
 * Expected children are listed by thread id, whatever the order of their records.
 */
#include "acp/projection/codex_child_lineage.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

// The receivers and extra texts go in unescaped: receivers must be a whole JSON value, and extra
// must begin with a comma.
std::string Spawn(std::string_view receivers, std::string_view extra = "",
                  std::string_view sender = "parent", std::string_view status = "completed") {
  return R"({"type":"collabAgentToolCall","tool":"spawnAgent","senderThreadId":")" +
         std::string(sender) + R"(","status":")" + std::string(status) +
         R"(","receiverThreadIds":)" + std::string(receivers) + std::string(extra) + "}";
}
std::string Activity(std::string_view thread, std::string_view kind, std::string_view path = "") {
  std::string s = R"({"type":"subAgentActivity","agentThreadId":")" + std::string(thread) +
                  R"(","kind":")" + std::string(kind) + "\"";
  // An empty path leaves the member out, as the completed and interacted records do.
  if (!path.empty()) s += R"(,"agentPath":")" + std::string(path) + "\"";
  return s + "}";
}
std::vector<Value> Turns(const std::vector<std::vector<std::string>>& turns) {
  std::vector<Value> out;
  for (const auto& items : turns) {
    std::string list;
    for (const std::string& i : items) list += (list.empty() ? "" : ",") + i;
    out.push_back(JSON(R"({"items":[)" + list + "]}"));
  }
  return out;
}

TEST(CodexChildLineage, SpawnSelections) {
  struct Case {
    // Model and effort are judged apart: "C:models" loses its model but keeps the effort max.
    // "High" is dropped because efforts are compared with their case, and 161 letters are one over
    // the limit.
    std::string record;
    CodexSpawnSelection want;
  } cases[] = {
      {R"({"model":"vendor/model-a[1m]","reasoningEffort":"xhigh"})",
       {"vendor/model-a[1m]", "xhigh"}},
      {R"({"model":"@scope/Model.B","reasoningEffort":"high"})", {"@scope/Model.B", "high"}},
      {R"({"model":"vendor/Default","reasoningEffort":"High"})", {"", ""}},
      {R"({"model":"C:models","reasoningEffort":"max"})", {"", "max"}},
      {R"({"model":"claude-default"})", {"", ""}},
      {R"({"model":"a b"})", {"", ""}},
      {R"({"model":5,"reasoningEffort":["low"]})", {"", ""}},
      {"{\"model\":\"" + std::string(161, 'm') + "\"}", {"", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CodexRequestedSpawnSelection(JSON(c.record)), c.want) << c.record;
}

TEST(CodexChildLineage, ProofsFromTheParentsOwnRecords) {
  struct Case {
    std::string name;
    // In the first case the parent, the number 7 and "-bad" are dropped from the receivers, and
    // c-1 comes out before c-2 although it is listed later.
    std::vector<std::vector<std::string>> turns;
    std::vector<CodexSpawnProof> want;
  } cases[] = {
      {"a spawn names a default child",
       {{Spawn(R"(["c-2","parent",7,"-bad","c-1"])",
               R"(,"model":"gpt-x","reasoningEffort":"low")")}},
       {{"c-1", "Codex subagent", false, {"gpt-x", "low"}},
        {"c-2", "Codex subagent", false, {"gpt-x", "low"}}}},
      {"foreign sender and unfinished spawns prove nothing",
       {{Spawn(R"(["c-1"])", "", "other"), Spawn(R"(["c-2"])", "", "parent", "inProgress")}},
       {}},
      {"started names by the last path field",
       {{Activity("c-1", "started", "workers/reviewer/")}},
       {{"c-1", "reviewer", false, {}}}},
      {"a path of only a slash is skipped", {{Activity("c-1", "started", "/")}}, {}},
      {"a private path field becomes the default title",
       {{Activity("c-1", "started", "team/Bearer abcdefghijk")}},
       {{"c-1", "Subagent task", false, {}}}},
      {"completed then interacted is not finished",
       {{Activity("c-1", "started", "a"), Activity("c-1", "completed")},
        {Activity("c-1", "interacted")}},
       {{"c-1", "a", false, {}}}},
      {"completed last is finished",
       {{Spawn(R"(["c-1"])"), Activity("c-1", "completed")}},
       {{"c-1", "Codex subagent", true, {}}}},
      {"activity of an unknown child proves nothing", {{Activity("c-9", "completed")}}, {}},
      {"a later spawn replaces the selection",
       {{Spawn(R"(["c-1"])", R"(,"model":"m1","reasoningEffort":"low")")}, {Spawn(R"(["c-1"])")}},
       {{"c-1", "Codex subagent", false, {}}}},
      {"the parent's own activity is ignored", {{Activity("parent", "started", "x")}}, {}},
      {"turns that are no objects are skipped", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Value> turns = Turns(c.turns);
    // Adds a turn that is a bare number to each case; it must change nothing. In the last case it
    // is the only turn.
    turns.push_back(JSON("7"));
    auto got = ParseCodexChildLineage("parent", turns);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CodexChildLineage, Capacity) {
  // Builds a JSON array of distinct ids: 3 and "r" give ["r0","r1","r2"].
  auto ids = [](int n, std::string_view prefix) {
    std::string out = "[";
    for (int i = 0; i < n; ++i)
      out += (i ? ",\"" : "\"") + std::string(prefix) + std::to_string(i) + "\"";
    return out + "]";
  };
  // One child per turn makes 129 turns and 129 items, well below those two bounds, so only the
  // bound on children can fail.
  std::vector<std::vector<std::string>> many_children;
  for (int i = 0; i < 129; ++i)
    many_children.push_back({Activity("c" + std::to_string(i), "started", "w")});
  std::vector<std::vector<std::string>> exactly;
  for (int i = 0; i < 128; ++i)
    exactly.push_back({Activity("c" + std::to_string(i), "started", "w")});
  struct Case {
    std::string name;
    // The 129 receivers fail on the list's own bound before a child is created. The 4097 items are
    // plain numbers, which shows that skipped items count, and the 1025 turns are empty objects,
    // so their number alone fails.
    std::vector<Value> turns;
    bool ok;
  } cases[] = {
      {"128 children", Turns(exactly), true},
      {"129 children", Turns(many_children), false},
      {"a spawn of 129 receivers", Turns({{Spawn(ids(129, "r"))}}), false},
      {"a spawn of 128 receivers", Turns({{Spawn(ids(128, "r"))}}), true},
      {"1025 turns", std::vector<Value>(1025, JSON("{}")), false},
      {"4097 items", Turns({std::vector<std::string>(4097, "1")}), false},
  };
  for (const Case& c : cases) {
    auto got = ParseCodexChildLineage("parent", c.turns);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), kErrNativeObservationCapacity)) << c.name;
    }
  }
}

}  // namespace
}  // namespace darovidiz::acp
