// The server driven by the official MCP TypeScript SDK client over a real stdio pipe, on a Core
// database written through the Core service (the fixture program).
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Value;

const std::string kPeer = std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/mcp-client";

// Runs the SDK client over the fixture server in the given mode; the client's report.
// Further arguments of the fixture program follow the mode.
Value RunPeer(const testutil::TempDir& dir, std::string_view mode, std::string_view steps,
              const std::vector<std::string>& more = {}) {
  const std::string steps_path = dir.Join("steps.json");
  std::ofstream(steps_path) << steps;
  std::vector<std::string> argv = {
      "node",           kPeer + "/client.mjs", steps_path, MCP_FIXTURE_SERVER, dir.Join("core.db"),
      std::string(mode)};
  argv.insert(argv.end(), more.begin(), more.end());
  auto out = platform::oracle::RunCommand(argv);
  EXPECT_TRUE(out) << "the SDK client failed (run scripts/bootstrap.sh to install it)";
  if (!out) return Value(canonical::Null{});
  auto v = canonical::DecodeLenient(*out);
  EXPECT_TRUE(v) << *out;
  return v ? *v : Value(canonical::Null{});
}

const Value& Step(const Value& report, size_t i) {
  const canonical::ArrayView steps = report.AsObject().Find("steps")->AsArray();
  if (i >= steps.size()) throw std::out_of_range("no such step");
  return steps[i];
}

std::string Text(const Value& outcome) {
  return std::string(outcome.AsObject()
                         .Find("result")
                         ->AsObject()
                         .Find("content")
                         ->AsArray()[0]
                         .AsObject()
                         .Find("text")
                         ->AsString());
}

TEST(PeerTest, ToolCountsBySurface) {
  struct Case {
    std::string mode;
    size_t tools;
  };
  for (const Case& c :
       {Case{"catalog", 6}, Case{"full", 23}, Case{"binding-only", 1}, Case{"computer", 25}}) {
    testutil::TempDir dir;
    Value report = RunPeer(dir, c.mode, R"([{"op":"list"}])");
    ASSERT_TRUE(report.IsObject()) << c.mode;
    const Value& server = *report.AsObject().Find("server");
    EXPECT_EQ(server.AsObject().Find("protocolVersion")->AsString(), "2025-03-26");
    EXPECT_EQ(server.AsObject().Find("serverInfo")->AsObject().Find("name")->AsString(),
              "Vantorel");
    EXPECT_EQ(Step(report, 0).AsObject().Find("tools")->AsArray().size(), c.tools) << c.mode;
  }
}

TEST(PeerTest, ReadToolsAnswerCanonicalItemsAndFaults) {
  testutil::TempDir dir;
  // Listing first lets the SDK check every structured answer against the tool's output schema.
  Value report = RunPeer(dir, "full", R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_get_goal","arguments":{"request":{"goal_id":"goal-root"}}},
    {"op":"call","name":"vantorel_list_goals","arguments":{"request":{}}},
    {"op":"call","name":"vantorel_query_memory","arguments":{"request":{"root_goal_id":"goal-root","limit":5}}},
    {"op":"call","name":"vantorel_query_memory","arguments":{"request":{"root_goal_id":"goal-root","statuses":[]}}},
    {"op":"call","name":"vantorel_list_conflicts","arguments":{"request":{"goal_id":"goal-root"}}},
    {"op":"call","name":"vantorel_get_session_binding","arguments":{}},
    {"op":"call","name":"vantorel_get_goal","arguments":{"request":{"goal_id":"missing"}}},
    {"op":"call","name":"vantorel_get_goal","arguments":{"request":{"goal_id":"goal-root","actor_id":null}}},
    {"op":"call","name":"vantorel_rsi_child_task_context","arguments":{}}
  ])");
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 1; i <= 9; ++i) {
    EXPECT_EQ(Step(report, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(report, i).AsObject().Find("error")->AsString();
  }
  auto goal = canonical::Decode(Text(Step(report, 1)));
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->AsObject().Find("goal_id")->AsString(), "goal-root");
  auto goals = canonical::Decode(Text(Step(report, 2)));
  EXPECT_EQ(goals->AsObject().Find("items")->AsArray().size(), 1u);
  auto memories = canonical::Decode(Text(Step(report, 3)));
  EXPECT_EQ(memories->AsObject().Find("items")->AsArray().size(), 2u);
  EXPECT_EQ(Text(Step(report, 4)), R"({"items":[]})");
  EXPECT_EQ(Text(Step(report, 5)), R"({"items":[]})");
  auto binding = canonical::Decode(Text(Step(report, 6)));
  EXPECT_EQ(binding->AsObject().Find("root")->AsObject().Find("goal_id")->AsString(), "goal-root");
  // The text item is the canonical text: it encodes back to itself.
  EXPECT_EQ(*canonical::Encode(*binding), Text(Step(report, 6)));
  for (auto [i, code] : std::vector<std::pair<size_t, std::string>>{
           {7, "not_found"}, {8, "authorization_denied"}, {9, "not_found"}}) {
    const Value& result = *Step(report, i).AsObject().Find("result");
    EXPECT_TRUE(result.AsObject().Find("isError")->AsBool()) << i;
    EXPECT_EQ(result.AsObject().Find("structuredContent")->AsObject().Find("code")->AsString(),
              code)
        << i;
  }
}

// History and timeline of the seeded stream over the real Core: the goal, its memories and its
// checkpoint, each answer checked by the SDK against the tool's output schema.
TEST(PeerTest, HistoryAndTimelineOfTheSeededStream) {
  testutil::TempDir dir;
  Value report = RunPeer(dir, "full", R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_get_history","arguments":{"request":{"goal_id":"goal-root"}}},
    {"op":"call","name":"vantorel_get_history","arguments":{"request":{"goal_id":"goal-root","after_stream_version":2}}},
    {"op":"call","name":"vantorel_get_timeline","arguments":{"request":{"goal_id":"goal-root"}}},
    {"op":"call","name":"vantorel_get_timeline","arguments":{"request":{"goal_id":"goal-root","limit":1}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 1; i <= 4; ++i) {
    ASSERT_EQ(Step(report, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(report, i).AsObject().Find("error")->AsString();
    ASSERT_FALSE(Step(report, i).AsObject().Find("result")->AsObject().Find("isError") &&
                 Step(report, i).AsObject().Find("result")->AsObject().Find("isError")->AsBool())
        << i << ": " << Text(Step(report, i));
  }
  auto items = [&](size_t i) -> canonical::Array {
    auto v = canonical::Decode(Text(Step(report, i)));
    EXPECT_TRUE(v) << Text(Step(report, i));
    if (!v) return {};
    const canonical::ArrayView listed = v->AsObject().Find("items")->AsArray();
    return canonical::Array(listed.begin(), listed.end());
  };
  const canonical::Array all = items(1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].AsObject().Find("event_type")->AsString(), "goal.created");
  EXPECT_EQ(all[1].AsObject().Find("event_type")->AsString(), "memory.written");
  EXPECT_EQ(all[2].AsObject().Find("event_type")->AsString(), "checkpoint.created");
  EXPECT_EQ(items(2).size(), 1u);
  // Three events, two memories and the checkpoint.
  EXPECT_EQ(items(3).size(), 6u);
  EXPECT_EQ(items(4).size(), 1u);
}

// A session of the scope that is bound to no goal yet answers its binding with root null; the SDK
// checks the answer against the announced output schema.
TEST(PeerTest, UnboundSessionAnswersItsBindingWithoutRoot) {
  testutil::TempDir dir;
  Value report = RunPeer(dir, "unbound", R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_get_session_binding","arguments":{"request":{}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  ASSERT_EQ(Step(report, 1).AsObject().Find("error"), nullptr)
      << Step(report, 1).AsObject().Find("error")->AsString();
  const Value& result = *Step(report, 1).AsObject().Find("result");
  EXPECT_FALSE(result.AsObject().Find("isError")->AsBool());
  auto binding = canonical::Decode(Text(Step(report, 1)));
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->AsObject().Find("root")->IsNull());
  EXPECT_EQ(binding->AsObject().Find("schema_version")->AsInt().Int64().first, 1);
  const std::string_view id =
      binding->AsObject().Find("session")->AsObject().Find("session_id")->AsString();
  EXPECT_NE(id, "sess-1");
  EXPECT_FALSE(id.empty());
}

// The memory origin travels in the request's _meta as the SDK sends it; a memory query with an
// origin is reported to the observer, one without turn metadata is not.
TEST(PeerTest, MemoryOriginFromTheRequestMeta) {
  testutil::TempDir dir;
  const std::string log = dir.Join("observer.jsonl");
  Value report = RunPeer(dir, "full", R"([
    {"op":"call","name":"vantorel_query_memory",
     "arguments":{"request":{"root_goal_id":"goal-root"}},
     "meta":{"threadId":"thread-7","callId":"call-7","x-codex-turn-metadata":{"turn_id":"turn-7"}}},
    {"op":"call","name":"vantorel_query_memory",
     "arguments":{"request":{"root_goal_id":"goal-root"}},
     "meta":{"threadId":"thread-8","callId":"call-8"}},
    {"op":"call","name":"vantorel_query_memory",
     "arguments":{"request":{"root_goal_id":"goal-root","limit":0}},
     "meta":{"threadId":"thread-9","callId":"call-9","x-codex-turn-metadata":{"turn_id":"turn-9"}}}
  ])",
                         {log});
  ASSERT_TRUE(report.IsObject());
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"begin":"vantorel_query_memory","origin":["thread-7","turn-7","call-7"]})",
          R"({"complete":"tok-1","memory":{"accepted_count":2,"operation":"read","outcome":"accepted"}})",
          R"({"begin":"vantorel_query_memory","origin":["thread-9","turn-9","call-9"]})",
          R"({"complete":"tok-2","memory":{"accepted_count":null,"operation":"read","outcome":"failed"}})",
      }));
}

// The name and arguments members of a call step of the ask-user tool with one question.
std::string AskCall(std::string_view request_id, std::string_view question) {
  return R"("name":"vantorel_ask_user","arguments":{"request":{"request_id":")" +
         std::string(request_id) + R"(","questions":[{"id":"q1","question":")" +
         std::string(question) + R"("}]}})";
}

// A question that waits for the user is kept alive for a client that sent a progress token:
// the official SDK client, whose time-out its progress resets (as Qwen Code's idle time-out
// is), waits far past that time-out for the answer, and reads progress counting up. A call
// answered at once gets none, and none comes after an answer.
TEST(PeerTest, AWaitingQuestionKeepsAClientWithAProgressTokenWaiting) {
  testutil::TempDir dir;
  const std::string release = dir.Join("answered");
  const std::string ask = AskCall("ask-0001", "Which database?");
  // The answer comes after 40 keep-alives of 25 ms: well past the client's time-out of 500 ms.
  Value report = RunPeer(dir, "question",
                         R"([{"op":"call",)" + ask +
                             R"(,"progress":true,"reset_timeout_on_progress":true,)"
                             R"("timeout_ms":500,"release_after":{"count":40,"file":")" +
                             release + R"("}},{"op":"call",)" + ask + R"(,"progress":true}])",
                         {release, "25"});
  ASSERT_TRUE(report.IsObject());
  const Value& waited = Step(report, 0);
  ASSERT_NE(waited.AsObject().Find("result"), nullptr) << *canonical::Encode(waited);
  EXPECT_NE(Text(waited).find(R"("status":"submitted")"), std::string::npos) << Text(waited);
  const canonical::ArrayView progress = waited.AsObject().Find("progress")->AsArray();
  ASSERT_GE(progress.size(), 40u);
  for (size_t i = 0; i < progress.size(); ++i) {
    const canonical::ObjectView p = progress[i].AsObject();
    EXPECT_EQ(p.Find("progress")->AsFloat(), static_cast<double>(i + 1));
    EXPECT_EQ(p.Find("message")->AsString(), "Waiting for the user's answer");
  }
  const Value& at_once = Step(report, 1);
  ASSERT_NE(at_once.AsObject().Find("result"), nullptr) << *canonical::Encode(at_once);
  EXPECT_TRUE(at_once.AsObject().Find("progress")->AsArray().empty());
  EXPECT_TRUE(report.AsObject().Find("client_errors")->AsArray().empty())
      << *canonical::Encode(report);
}

// A question that waits for the user holds none of the agent's other calls: a read sent after
// it, and a second question, are answered while the first still waits, and the first is answered
// once the user answers (here: once the read's answer came). Were the calls dispatched one after
// another, the read would wait behind the question until its own time-out.
TEST(PeerTest, AWaitingQuestionHoldsNoOtherCallOfTheAgent) {
  testutil::TempDir dir;
  const std::string release = dir.Join("answered");
  const std::string ask = AskCall("ask-0001", "Which database?");
  const std::string other = AskCall("ask-0002", "Which port?");
  Value report =
      RunPeer(dir, "question",
              R"([{"op":"call",)" + ask + R"(,"progress":true,"reset_timeout_on_progress":true,)" +
                  R"("timeout_ms":600000,"background":true},)" + R"({"op":"call",)" + other +
                  R"(,"progress":true,"reset_timeout_on_progress":true,"timeout_ms":600000,)" +
                  R"("background":true},)" +
                  R"({"op":"call","name":"vantorel_get_session_binding","arguments":{},)" +
                  R"("timeout_ms":20000,"release_when_answered":")" + release + R"("}])",
              {release, "25"});
  ASSERT_TRUE(report.IsObject());
  const Value& read = Step(report, 2);
  ASSERT_NE(read.AsObject().Find("result"), nullptr) << *canonical::Encode(read);
  const canonical::ArrayView answered = report.AsObject().Find("answered")->AsArray();
  ASSERT_EQ(answered.size(), 3u) << *canonical::Encode(report);
  EXPECT_EQ(answered[0].AsFloat(), 2.0) << *canonical::Encode(report);
  for (size_t i : {0u, 1u}) {
    const Value& asked = Step(report, i);
    ASSERT_NE(asked.AsObject().Find("result"), nullptr) << *canonical::Encode(asked);
    EXPECT_NE(Text(asked).find(R"("status":"submitted")"), std::string::npos) << Text(asked);
  }
  EXPECT_TRUE(report.AsObject().Find("client_errors")->AsArray().empty())
      << *canonical::Encode(report);
}

// The tool entry of the given name in a list step.
const Value* ListedTool(const Value& list, std::string_view name) {
  for (const Value& t : list.AsObject().Find("tools")->AsArray()) {
    if (t.AsObject().Find("name")->AsString() == name) return &t;
  }
  return nullptr;
}

// A Side session's binding carries its Main session's context under parent_context, which the
// SDK checks against the announced output schema; a Main session's binding has none.
TEST(PeerTest, SideSessionBindingCarriesTheParentContext) {
  struct Case {
    std::string mode;
    bool parent;
  };
  for (const Case& c : {Case{"side", true}, Case{"full", false}}) {
    testutil::TempDir dir;
    Value report = RunPeer(dir, c.mode, R"([
      {"op":"list"},
      {"op":"call","name":"vantorel_get_session_binding","arguments":{}}
    ])");
    ASSERT_TRUE(report.IsObject()) << c.mode;
    ASSERT_EQ(Step(report, 1).AsObject().Find("error"), nullptr)
        << c.mode << ": " << Step(report, 1).AsObject().Find("error")->AsString();
    const Value& result = *Step(report, 1).AsObject().Find("result");
    ASSERT_FALSE(result.AsObject().Find("isError")->AsBool())
        << c.mode << ": " << Text(Step(report, 1));
    const Value& structured = *result.AsObject().Find("structuredContent");
    const Value* parent = structured.AsObject().Find("parent_context");
    EXPECT_EQ(parent != nullptr, c.parent) << c.mode;
    auto binding = canonical::Decode(Text(Step(report, 1)));
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->AsObject().Contains("parent_context"), c.parent) << c.mode;
    const Value* tool = ListedTool(Step(report, 0), "vantorel_get_session_binding");
    ASSERT_NE(tool, nullptr);
    // The schema the SDK checked the answer against is closed and describes the member by the
    // parent context's own definition, whether the session is bound or not.
    const canonical::ObjectView defs =
        tool->AsObject().Find("outputSchema")->AsObject().Find("$defs")->AsObject();
    for (std::string_view def : {"SessionBindingReceipt", "UnboundSessionBindingOutput"}) {
      const canonical::ObjectView d = defs.Find(def)->AsObject();
      EXPECT_FALSE(d.Find("additionalProperties")->AsBool()) << def;
      EXPECT_EQ(d.Find("properties")
                    ->AsObject()
                    .Find("parent_context")
                    ->AsObject()
                    .Find("$ref")
                    ->AsString(),
                "#/$defs/SessionParentContext")
          << def;
    }
    if (parent == nullptr) continue;
    EXPECT_EQ(parent->AsObject().Find("scope")->AsString(), "parent_read_only");
    EXPECT_EQ(parent->AsObject().Find("parent_session_id")->AsString(), "sess-1");
    // The Side session is a session of its own, not its Main.
    const std::string_view id =
        binding->AsObject().Find("session")->AsObject().Find("session_id")->AsString();
    EXPECT_NE(id, "sess-1");
    EXPECT_FALSE(id.empty());
  }
}

// The computer tools through the SDK client over a computer host that completes observations
// and fails actions with an operation error.
TEST(PeerTest, ComputerToolsAnswerASummaryTheFullReplyAndTheBlocks) {
  testutil::TempDir dir;
  const std::string token(64, '4');
  Value report = RunPeer(dir, "computer", R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_computer_observe",
     "arguments":{"request":{"route":"playwright","request_id":"req-0001"}}},
    {"op":"call","name":"vantorel_computer_action",
     "arguments":{"request":{"route":"playwright","request_id":"req-0002","tool":"browser_click",
       "observation_token":")" + token + R"(","arguments":{"ref":"e1"}}}},
    {"op":"call","name":"vantorel_computer_observe",
     "arguments":{"request":{"route":"playwright","request_id":"req-0003","app":"Safari"}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(Step(report, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(report, i).AsObject().Find("error")->AsString();
  }
  // The observation: the summary points to the first block for the catalog's tools.
  const Value& observed = *Step(report, 1).AsObject().Find("result");
  EXPECT_FALSE(observed.AsObject().Find("isError")->AsBool()) << Text(Step(report, 1));
  const canonical::ObjectView summary = observed.AsObject().Find("structuredContent")->AsObject();
  EXPECT_EQ(summary.Find("kind")->AsString(), "observe");
  EXPECT_EQ(summary.Find("tool")->AsString(), "browser_snapshot");
  for (std::string_view hidden : {"content", "claim_token", "arguments"}) {
    EXPECT_EQ(summary.Find(hidden), nullptr) << hidden;
  }
  const canonical::ObjectView catalog = summary.Find("operation_catalog")->AsObject();
  EXPECT_EQ(catalog.Find("tools"), nullptr);
  const canonical::ObjectView ref = catalog.Find("metadata_ref")->AsObject();
  EXPECT_EQ(ref.Find("content_block")->AsFloat(), 0.0);
  EXPECT_EQ(ref.Find("json_pointer")->AsString(), "/operation_catalog");
  const canonical::ArrayView content = observed.AsObject().Find("content")->AsArray();
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1].AsObject().Find("text")->AsString(), "- button \"Save\" [ref=e1]");
  EXPECT_EQ(content[2].AsObject().Find("type")->AsString(), "image");
  EXPECT_EQ(content[2].AsObject().Find("mimeType")->AsString(), "image/png");
  // The first block is the full reply in canonical form (Python's sorted compact JSON), with the
  // tools, and the summary's pointer resolves to the catalog in it.
  auto full = platform::oracle::RunPython(
      "import json, sys\n"
      "text = sys.argv[1]\n"
      "r = json.loads(text)\n"
      "same = json.dumps(r, sort_keys=True, separators=(',', ':'), ensure_ascii=False) == text\n"
      "hidden = [k for k in ('content', 'claim_token', 'arguments') if k in r]\n"
      "print(same, hidden, [t['name'] for t in r['operation_catalog']['tools']], end='')\n",
      {Text(Step(report, 1))});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, "True [] ['browser_click']");
  // The action failed: an error result whose summary points to the operation error's schema.
  const Value& acted = *Step(report, 2).AsObject().Find("result");
  EXPECT_TRUE(acted.AsObject().Find("isError")->AsBool());
  const canonical::ObjectView failed = acted.AsObject().Find("structuredContent")->AsObject();
  EXPECT_EQ(failed.Find("kind")->AsString(), "action");
  EXPECT_EQ(failed.Find("status")->AsString(), "failed");
  const canonical::ObjectView op_error = failed.Find("operation_error")->AsObject();
  EXPECT_EQ(op_error.Find("inputSchema"), nullptr);
  EXPECT_EQ(op_error.Find("metadata_ref")->AsObject().Find("json_pointer")->AsString(),
            "/operation_error");
  EXPECT_NE(Text(Step(report, 2)).find(R"("inputSchema":{"properties")"), std::string::npos);
  // An app on a route without apps is refused before the host.
  const Value& refused = *Step(report, 3).AsObject().Find("result");
  EXPECT_TRUE(refused.AsObject().Find("isError")->AsBool());
  EXPECT_EQ(refused.AsObject().Find("structuredContent")->AsObject().Find("code")->AsString(),
            "invalid_request");
}

// The link-only surface over the SDK client: six tools without output schemas, the skill, the
// plain binding, memory reads, and the checkpoint restriction.
TEST(PeerTest, LinkOnlySurface) {
  testutil::TempDir dir;
  Value report = RunPeer(dir, "link", R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_get_link_skill","arguments":{}},
    {"op":"call","name":"vantorel_get_session_binding","arguments":{"request":{}}},
    {"op":"call","name":"vantorel_query_memory","arguments":{"request":{"root_goal_id":"goal-root"}}},
    {"op":"call","name":"vantorel_checkpoint","arguments":{"request":{"criterion_updates":[{"criterion_id":"crit-1"}]}}},
    {"op":"call","name":"vantorel_get_goal","arguments":{"request":{"goal_id":"goal-root"}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_EQ(Step(report, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(report, i).AsObject().Find("error")->AsString();
  }
  const canonical::ArrayView tools = Step(report, 0).AsObject().Find("tools")->AsArray();
  ASSERT_EQ(tools.size(), 6u);
  for (const Value& t : tools) {
    EXPECT_EQ(t.AsObject().Find("outputSchema"), nullptr) << t.AsObject().Find("name")->AsString();
  }
  auto skill = canonical::Decode(Text(Step(report, 1)));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->AsObject().Find("name")->AsString(), "vantorel-link");
  auto binding = canonical::Decode(Text(Step(report, 2)));
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->AsObject().Find("root")->AsObject().Find("goal_id")->AsString(), "goal-root");
  auto memories = canonical::Decode(Text(Step(report, 3)));
  EXPECT_EQ(memories->AsObject().Find("items")->AsArray().size(), 2u);
  for (auto [i, code] :
       std::vector<std::pair<size_t, std::string>>{{4, "authorization_denied"}, {5, "not_found"}}) {
    const Value& result = *Step(report, i).AsObject().Find("result");
    EXPECT_TRUE(result.AsObject().Find("isError")->AsBool()) << i;
    EXPECT_EQ(result.AsObject().Find("structuredContent")->AsObject().Find("code")->AsString(),
              code)
        << i;
  }
}

// The fault code of a call step, "" for a value.
std::string StepCode(const Value& step) {
  const Value& result = *step.AsObject().Find("result");
  if (!result.AsObject().Find("isError")->AsBool()) return "";
  return std::string(
      result.AsObject().Find("structuredContent")->AsObject().Find("code")->AsString());
}

const char kSubgoal[] =
    R"("title":"Sub","description":"A subgoal","parent_goal_id":"goal-root",)"
    R"("criteria":[{"criterion_id":"sc-1","description":"done","updated_at":"2024-05-01T09:00:00Z"}])";
const char kBranchNote[] =
    R"({"memory_id":"mem-3","goal_id":"goal-root","visibility":"shared",)"
    R"("payload":{"kind":"working","key":"branch","value":"main"},)"
    R"("provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},)"
    R"("temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}})";

// The write tools through the SDK client on the seeded stream (root goal at stream version 3,
// goal version 2): every answer is the Core's canonical result, checked by the SDK against the
// tool's output schema; a repeat answers the same bytes; a stale version is the version fault
// with the current versions; a reused key is an idempotency conflict. The memory write and the
// drift resolution follow in a second session on the same database.
TEST(PeerTest, WriteToolsOverTheRealCore) {
  testutil::TempDir dir;
  const std::string create = std::string(R"({"request":{"idempotency_key":"create-key-1",)") +
                             R"("expected_stream_version":3,)" + kSubgoal + "}}";
  Value report = RunPeer(dir, "full",
                         std::string(R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_create_goal","arguments":{"request":{"idempotency_key":"create-key-0","expected_stream_version":0,)") +
                             kSubgoal + R"(}}},
    {"op":"call","name":"vantorel_create_goal","arguments":)" +
                             create + R"(},
    {"op":"call","name":"vantorel_create_goal","arguments":)" +
                             create + R"(},
    {"op":"call","name":"vantorel_create_goal","arguments":{"request":{"idempotency_key":"create-key-1","expected_stream_version":3,"title":"Other","description":"d","criteria":[{"criterion_id":"sc-1","description":"done","updated_at":"2024-05-01T09:00:00Z"}]}}},
    {"op":"call","name":"vantorel_update_goal","arguments":{"request":{"idempotency_key":"update-key-1","expected_stream_version":4,"goal_id":"goal-root","expected_goal_version":3,"title":"Ship it"}}},
    {"op":"call","name":"vantorel_checkpoint","arguments":{"request":{"idempotency_key":"checkpoint-key-2","expected_stream_version":5,"goal_id":"goal-root","expected_goal_version":4,"progress":{"fraction_complete":0.75,"summary":"most"},"working_state":{"focus":"tests"}}}},
    {"op":"call","name":"vantorel_resume_goal","arguments":{"request":{"idempotency_key":"resume-key-1","expected_stream_version":6,"goal_id":"goal-root"}}},
    {"op":"call","name":"vantorel_check_drift","arguments":{"request":{"idempotency_key":"drift-key-1","expected_stream_version":7,"goal_id":"goal-root","action_id":"act-1","action_type":"edit","requested_at":"2020-01-01T00:00:00Z","target":"README.md"}}}
  ])");
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 1; i <= 8; ++i) {
    ASSERT_EQ(Step(report, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(report, i).AsObject().Find("error")->AsString();
  }
  // A stale stream version: the version fault names the current one.
  EXPECT_EQ(StepCode(Step(report, 1)), "version_conflict");
  auto stale = canonical::Decode(Text(Step(report, 1)));
  ASSERT_TRUE(stale);
  EXPECT_EQ(canonical::Encode(*stale->AsObject().Find("current_versions")).value_or(""),
            R"({"stream_version":3})");
  // The created goal, and its repeat: the same bytes.
  EXPECT_EQ(StepCode(Step(report, 2)), "") << Text(Step(report, 2));
  EXPECT_EQ(Text(Step(report, 3)), Text(Step(report, 2)));
  auto sub = canonical::Decode(Text(Step(report, 2)));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->AsObject().Find("status")->AsString(), "draft");
  EXPECT_TRUE(sub->AsObject().Find("required_for_parent")->AsBool());
  EXPECT_EQ(*canonical::Encode(*sub), Text(Step(report, 2)));
  EXPECT_EQ(StepCode(Step(report, 4)), "idempotency_conflict");
  for (size_t i = 5; i <= 8; ++i) EXPECT_EQ(StepCode(Step(report, i)), "") << Text(Step(report, i));
  auto updated = canonical::Decode(Text(Step(report, 5)));
  EXPECT_EQ(updated->AsObject().Find("title")->AsString(), "Ship it");
  auto drift = canonical::Decode(Text(Step(report, 8)));
  ASSERT_TRUE(drift);
  const canonical::ArrayView events = drift->AsObject().Find("drift_events")->AsArray();
  ASSERT_EQ(events.size(), 1u) << Text(Step(report, 8));
  const std::string drift_id(events[0].AsObject().Find("drift_event_id")->AsString());

  // The memory write and its replay, heard by the observer, then (in a third session) the drift
  // resolution. The session lists the tools first, so the SDK checks each answer against the
  // memory tool's output schema: the written records come as the memory list.
  const std::string log = dir.Join("observer.jsonl");
  const std::string write = std::string(R"({"request":{"idempotency_key":"memory-key-2",)") +
                            R"("expected_stream_version":8,"root_goal_id":"goal-root","write":)" +
                            kBranchNote + "}}";
  const std::string meta =
      R"("meta":{"threadId":"thread-1","callId":"call-1","x-codex-turn-metadata":{"turn_id":"turn-1"}})";
  Value second = RunPeer(dir, "full",
                         R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_write_memory",)" +
                             meta + R"(,"arguments":)" + write + R"(},
    {"op":"call","name":"vantorel_write_memory",)" +
                             meta + R"(,"arguments":)" + write + R"(}
  ])",
                         {log});
  ASSERT_TRUE(second.IsObject());
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(Step(second, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(second, i).AsObject().Find("error")->AsString();
    EXPECT_EQ(StepCode(Step(second, i)), "") << i << ": " << Text(Step(second, i));
  }
  EXPECT_EQ(Text(Step(second, 2)), Text(Step(second, 1)));
  auto written = canonical::Decode(Text(Step(second, 1)));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->AsObject().size(), 1u) << Text(Step(second, 1));
  const canonical::ArrayView memories = written->AsObject().Find("items")->AsArray();
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].AsObject().Find("memory_id")->AsString(), "mem-3");
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"begin":"vantorel_write_memory","origin":["thread-1","turn-1","call-1"]})",
          R"({"complete":"tok-1","memory":{"accepted_count":1,"operation":"write","outcome":"accepted"}})",
          R"({"begin":"vantorel_write_memory","origin":["thread-1","turn-1","call-1"]})",
          R"({"complete":"tok-2","memory":{"accepted_count":null,"operation":"write","outcome":"replayed"}})",
      }));
  Value third = RunPeer(dir, "full",
                        R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_resolve_drift","arguments":{"request":{"idempotency_key":"resolve-key-1","expected_stream_version":9,"drift_event_id":")" +
                            drift_id + R"(","reason":"intended"}}}
  ])");
  ASSERT_TRUE(third.IsObject());
  ASSERT_EQ(Step(third, 1).AsObject().Find("error"), nullptr)
      << Step(third, 1).AsObject().Find("error")->AsString();
  EXPECT_EQ(StepCode(Step(third, 1)), "") << Text(Step(third, 1));
  EXPECT_NE(Text(Step(third, 1)).find(drift_id), std::string::npos);
}

// The link-only writes over the real Core: a memory and a checkpoint on the bound session, a
// goal started on an unbound one; a write whose answer does not fit the link's line is answered
// "result_too_large" although the memory was written.
TEST(PeerTest, LinkOnlyWrites) {
  testutil::TempDir dir;
  auto note = [](std::string_view key, std::string_view id, int64_t version, std::string value) {
    return std::string(R"({"request":{"idempotency_key":")") + std::string(key) +
           R"(","expected_stream_version":)" + std::to_string(version) +
           R"(,"root_goal_id":"goal-root","write":{"memory_id":")" + std::string(id) +
           R"(","goal_id":"goal-root","visibility":"shared",)"
           R"("payload":{"kind":"working","key":"branch","value":")" +
           value +
           R"("},"provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},)"
           R"("temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}}}})";
  };
  Value report = RunPeer(dir, "link",
                         R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_write_memory","arguments":)" +
                             note("link-memory-1", "mem-l1", 3, "main") + R"(},
    {"op":"call","name":"vantorel_checkpoint","arguments":{"request":{"idempotency_key":"link-checkpoint-1","expected_stream_version":4,"goal_id":"goal-root","expected_goal_version":2,"criterion_updates":[],"progress":{"fraction_complete":0.6,"summary":"more"},"working_state":{"focus":"docs"}}}},
    {"op":"call","name":"vantorel_write_memory","arguments":)" +
                             note("link-memory-2", "mem-l2", 5, std::string(9000, 'x')) +
                             R"(}
  ])");
  ASSERT_TRUE(report.IsObject());
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(Step(report, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(report, i).AsObject().Find("error")->AsString();
  }
  EXPECT_EQ(StepCode(Step(report, 1)), "") << Text(Step(report, 1));
  EXPECT_NE(Text(Step(report, 1)).find(R"("memory_id":"mem-l1")"), std::string::npos);
  EXPECT_EQ(StepCode(Step(report, 2)), "") << Text(Step(report, 2));
  EXPECT_NE(Text(Step(report, 2)).find(R"("checkpoint":{)"), std::string::npos);
  EXPECT_EQ(Text(Step(report, 3)),
            R"({"blockers":[],"code":"result_too_large","current_versions":{},)"
            R"("detail":"Result exceeds the VantorelLink size limit. The change may be saved. )"
            R"(Read current state before you retry.","metadata":{},"status":413})");
  auto saved = platform::oracle::RunPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "print(db.execute(\"SELECT COUNT(*) FROM memories WHERE id = 'mem-l2'\").fetchone()[0], "
      "end='')\n",
      {dir.Join("core.db")});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "1");

  // The session that is bound to no goal starts one.
  Value started = RunPeer(dir, "link-unbound", R"([
    {"op":"call","name":"vantorel_start_goal","arguments":{"request":{"title":"Linked task","description":"A task started over the link","criteria":["It is done"]}}}
  ])");
  ASSERT_TRUE(started.IsObject());
  ASSERT_EQ(Step(started, 0).AsObject().Find("error"), nullptr);
  EXPECT_EQ(StepCode(Step(started, 0)), "") << Text(Step(started, 0));
  auto goal = canonical::Decode(Text(Step(started, 0)));
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->AsObject().Find("status")->AsString(), "active");
  EXPECT_EQ(goal->AsObject().Find("title")->AsString(), "Linked task");
}

// The plain-language loop through the SDK client on a session bound to no goal yet, every answer
// checked against the tool's output schema: start, remember (heard by the observer), on track
// without and with an intent, pause, continue, finish (refused, nothing written), complete.
TEST(PeerTest, PlainLanguageLoop) {
  testutil::TempDir dir;
  Value started = RunPeer(dir, "unbound", R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_start_goal","arguments":{"request":{"title":"Ship","description":"Ship the release","criteria":["Tests pass"]}}}
  ])");
  ASSERT_TRUE(started.IsObject());
  ASSERT_EQ(Step(started, 1).AsObject().Find("error"), nullptr)
      << Step(started, 1).AsObject().Find("error")->AsString();
  auto summary = canonical::Decode(Text(Step(started, 1)));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->AsObject().Find("status")->AsString(), "active");
  const std::string goal(summary->AsObject().Find("goal_id")->AsString());
  const std::string g = R"("goal_id":")" + goal + R"(")";

  const std::string log = dir.Join("observer.jsonl");
  Value loop = RunPeer(dir, "unbound",
                       R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_remember","meta":{"threadId":"thread-1","callId":"call-1","x-codex-turn-metadata":{"turn_id":"turn-1"}},"arguments":{"request":{)" +
                           g + R"(,"text":"uses cmake"}}},
    {"op":"call","name":"vantorel_am_i_on_track","arguments":{"request":{)" +
                           g + R"(}}},
    {"op":"call","name":"vantorel_am_i_on_track","arguments":{"request":{)" +
                           g + R"(,"intent":"edit the README"}}},
    {"op":"call","name":"vantorel_pause","arguments":{"request":{)" +
                           g + R"(}}},
    {"op":"call","name":"vantorel_continue","arguments":{"request":{)" +
                           g + R"(}}},
    {"op":"call","name":"vantorel_get_goal","arguments":{"request":{)" +
                           g + R"(}}},
    {"op":"call","name":"vantorel_finish","arguments":{"request":{)" +
                           g + R"(}}},
    {"op":"call","name":"vantorel_get_goal","arguments":{"request":{)" +
                           g + R"(}}}
  ])",
                       {log});
  ASSERT_TRUE(loop.IsObject());
  for (size_t i = 1; i <= 8; ++i) {
    ASSERT_EQ(Step(loop, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(loop, i).AsObject().Find("error")->AsString();
    EXPECT_EQ(StepCode(Step(loop, i)), i == 7 ? "completion_handshake_required" : "")
        << i << ": " << Text(Step(loop, i));
  }
  auto field = [&](size_t i, std::string_view name) {
    auto v = canonical::Decode(Text(Step(loop, i)));
    return v ? *v->AsObject().Find(name) : Value(canonical::Null{});
  };
  EXPECT_EQ(field(1, "visibility").AsString(), "agent_private");
  EXPECT_FALSE(field(2, "checked").AsBool());
  EXPECT_TRUE(field(3, "checked").AsBool());
  EXPECT_EQ(field(4, "status").AsString(), "paused");
  EXPECT_EQ(field(5, "goal").AsObject().Find("status")->AsString(), "active");
  EXPECT_EQ(field(6, "stream_version").AsInt().Int64(), field(8, "stream_version").AsInt().Int64());
  EXPECT_EQ(Text(Step(loop, 8)), Text(Step(loop, 6)));
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"begin":"vantorel_remember","origin":["thread-1","turn-1","call-1"]})",
          R"({"complete":"tok-1","memory":{"accepted_count":1,"operation":"write","outcome":"accepted"}})",
      }));

  const std::string criterion(
      field(6, "criteria").AsArray()[0].AsObject().Find("criterion_id")->AsString());
  Value done = RunPeer(
      dir, "unbound",
      R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_complete","arguments":{"request":{)" +
          g +
          R"(,"attempt_id":"attempt-0001","progress_summary":"done","evidence":[{"criterion_id":")" +
          criterion + R"(","summary":"ctest passed"}]}}}
  ])");
  ASSERT_TRUE(done.IsObject());
  ASSERT_EQ(Step(done, 1).AsObject().Find("error"), nullptr)
      << Step(done, 1).AsObject().Find("error")->AsString();
  EXPECT_EQ(StepCode(Step(done, 1)), "") << Text(Step(done, 1));
  auto completion = canonical::Decode(Text(Step(done, 1)));
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->AsObject().Find("goal")->AsObject().Find("status")->AsString(),
            "completed");
}

// A shared fact that contradicts a seeded one opens a conflict: the write is stored disputed
// (the observer hears "not_accepted" with no active record); the conflict is resolved in the
// flat form, attributed to the bound actor, and the goal moves on; the SDK checks the answers
// against the tools' output schemas.
TEST(PeerTest, ConflictFromAWriteResolvedInTheFlatForm) {
  testutil::TempDir dir;
  const std::string log = dir.Join("observer.jsonl");
  Value written = RunPeer(dir, "full", R"([
    {"op":"call","name":"vantorel_write_memory","meta":{"threadId":"thread-1","callId":"call-1","x-codex-turn-metadata":{"turn_id":"turn-1"}},"arguments":{"request":{"idempotency_key":"memory-key-4","expected_stream_version":3,"root_goal_id":"goal-root","write":{"memory_id":"mem-4","goal_id":"goal-root","visibility":"shared","payload":{"kind":"semantic","subject":"build","predicate":"uses","object":"bazel"},"provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},"temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}}}}},
    {"op":"call","name":"vantorel_list_conflicts","arguments":{"request":{"goal_id":"goal-root"}}}
  ])",
                          {log});
  ASSERT_TRUE(written.IsObject());
  for (size_t i = 0; i <= 1; ++i) {
    ASSERT_EQ(Step(written, i).AsObject().Find("error"), nullptr);
    ASSERT_EQ(StepCode(Step(written, i)), "") << Text(Step(written, i));
  }
  EXPECT_NE(Text(Step(written, 0)).find(R"("status":"disputed")"), std::string::npos);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      R"({"complete":"tok-1","memory":{"accepted_count":0,"operation":"write","outcome":"not_accepted"}})");
  auto conflicts = canonical::Decode(Text(Step(written, 1)));
  ASSERT_TRUE(conflicts);
  const canonical::ArrayView items = conflicts->AsObject().Find("items")->AsArray();
  ASSERT_EQ(items.size(), 1u);
  const std::string conflict(items[0].AsObject().Find("conflict_id")->AsString());

  Value resolved = RunPeer(
      dir, "full",
      R"([
    {"op":"list"},
    {"op":"call","name":"vantorel_resolve_conflict","arguments":{"request":{"idempotency_key":"conflict-key-1","expected_stream_version":4,"conflict_id":")" +
          conflict +
          R"(","strategy":"keep_existing","resolved_at":"2024-05-01T09:30:00Z","rationale":"cmake is the build"}}},
    {"op":"call","name":"vantorel_transition_goal","arguments":{"request":{"idempotency_key":"transition-key-1","expected_stream_version":5,"goal_id":"goal-root","expected_goal_version":2,"target_status":"paused","reason":"waiting"}}}
  ])");
  ASSERT_TRUE(resolved.IsObject());
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(Step(resolved, i).AsObject().Find("error"), nullptr)
        << i << ": " << Step(resolved, i).AsObject().Find("error")->AsString();
    ASSERT_EQ(StepCode(Step(resolved, i)), "") << Text(Step(resolved, i));
  }
  auto conflict_value = canonical::Decode(Text(Step(resolved, 1)));
  ASSERT_TRUE(conflict_value);
  EXPECT_EQ(conflict_value->AsObject().Find("status")->AsString(), "resolved");
  EXPECT_EQ(
      conflict_value->AsObject().Find("resolution")->AsObject().Find("resolved_by")->AsString(),
      "agent-1");
  auto goal = canonical::Decode(Text(Step(resolved, 2)));
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->AsObject().Find("status")->AsString(), "paused");
}

}  // namespace
}  // namespace darovidiz::mcpserver
