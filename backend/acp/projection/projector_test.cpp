#include "acp/projection/projector.h"

#include <gtest/gtest.h>

#include "acp/projection/public_text.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

const std::string kHex64(64, 'a');
const std::string kCodexProfile =
    "codex-acp:internal-dev:operational:" + kHex64 + ":semantic:" + kHex64;
const std::string kClaudeProfile =
    "claude-agent-acp:internal-dev:operational:" + kHex64 + ":semantic:" + kHex64;

std::unique_ptr<PublicTaskProjector> New(std::string_view policy, std::string_view profile,
                                         int64_t max_text = 0) {
  return std::move(PublicTaskProjector::New(policy, profile, max_text).value());
}

std::string Chunk(std::string_view text, std::string_view extra = "") {
  return std::string(R"({"sessionUpdate":"agent_message_chunk",)") + std::string(extra) +
         R"("content":{"type":"text","text":")" + std::string(text) + R"("}})";
}

TEST(PublicTaskProjector, PoliciesAndProfiles) {
  struct Case {
    std::string policy, profile;
    std::string want;  // "" accepted
  } cases[] = {
      {"", "anything at all", ""},
      {"codex_subagent_activity_v1", kCodexProfile, ""},
      {"codex_subagent_activity_v1", kCodexProfile + ":vantorel-mcp:" + std::string(24, 'b'), ""},
      {"claude_agent_task_v1", kClaudeProfile, ""},
      {"claude_agent_task_v1", kCodexProfile,
       "acp: public task projection requires its exact pinned sidecar profile"},
      {"codex_subagent_activity_v1", kCodexProfile + "x",
       "acp: public task projection requires its exact pinned sidecar profile"},
      {"grok_v1", "", "acp: unsupported public task projection policy"},
  };
  for (const Case& c : cases) {
    auto p = PublicTaskProjector::New(c.policy, c.profile, 0);
    EXPECT_EQ(p.has_value() ? "" : p.error().Message(), c.want) << c.policy << " " << c.profile;
  }
  for (int64_t budget : {0, -1, 300000}) EXPECT_EQ(New("", "p", budget)->MaxText(), 200000);
  EXPECT_EQ(New("", "p", 17)->MaxText(), 17);
  EXPECT_TRUE(New("", "grok:native:" + kHex64)->GrokNative());
  EXPECT_FALSE(New("", "grok:native:" + kHex64 + "0")->GrokNative());
}

TEST(PublicTaskProjector, AssistantTextParagraphsBudgetAndNumbers) {
  auto p = New("", "p", 30);
  p->BeginTurn("s");
  std::vector<std::string> texts;
  std::vector<uint64_t> numbers;
  auto project = [&](const std::string& update) {
    for (const PublicEvent& e : p->Project("s", JSON(update))) {
      texts.push_back(e.text);
      numbers.push_back(e.sequence);
    }
  };
  project(Chunk("one ", R"("messageId":"a",)"));
  project(Chunk("two ", R"("messageId":"a",)"));
  project(Chunk("in /tmp/x ", R"("messageId":"b",)"));  // redacted word, new paragraph
  project(Chunk("", R"("messageId":"c",)"));            // empty: nothing
  project(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})");
  project(Chunk("0123456789 "));  // cut to the room left (6 bytes)
  project(Chunk("more "));        // the budget is spent
  EXPECT_EQ(texts, (std::vector<std::string>{"one ", "two ", "\n\nin [redacted] ", "012345"}));
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4}));
  // A new turn starts a new budget; numbers go on for the connection.
  p->BeginTurn("s");
  EXPECT_TRUE(p->Project("s", JSON(Chunk("again", R"("messageId":"z",)"))).empty());
  auto next = p->EndTurn("s");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "again");
  EXPECT_EQ(next[0].sequence, 5u);
}

// The turn's text is one stream: its unfinished last word is held back until white space follows
// it, across messages and tool calls, so that a credential streamed in pieces or split by a tool
// call is judged whole; what is held is shown when the prompt's answer has come (FlushText) and
// when the turn ends. Whatever the pieces, the events together are the turn's public text.
TEST(PublicTaskProjector, HeldTextIsShownWhenItsTurnEnds) {
  auto p = New("", "p");
  p->BeginTurn("s");
  auto texts = [](const std::vector<PublicEvent>& events) {
    std::vector<std::string> out;
    for (const PublicEvent& e : events) out.push_back(e.type + ":" + e.text);
    return out;
  };
  auto tool = [&](std::string_view id) {
    return p->Project("s", JSON(R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) +
                                R"(","title":"Read","kind":"read","status":"pending"})"));
  };
  const std::string a = R"("messageId":"a",)", b = R"("messageId":"b",)";
  EXPECT_EQ(texts(p->Project("s", JSON(Chunk("Set DB_PASS", a)))),
            std::vector<std::string>{"assistant_text:Set "});
  EXPECT_EQ(texts(p->Project("s", JSON(Chunk("WORD=hun", a)))), std::vector<std::string>{});
  EXPECT_EQ(texts(p->Project("s", JSON(Chunk("ter2xq9 in", a)))),
            std::vector<std::string>{"assistant_text:[credential redacted] "});
  // Another message: set apart from the first in the same stream.
  const std::vector<std::string> next_message = {"assistant_text:in\n\nNext "};
  EXPECT_EQ(texts(p->Project("s", JSON(Chunk("Next step", b)))), next_message);
  // A tool call shows nothing of what is held: the word may go on after it.
  EXPECT_EQ(texts(tool("c1")), std::vector<std::string>{"tool_activity:"});
  EXPECT_EQ(texts(p->Project("s", JSON(Chunk("s and sk-proj-abcd", b)))),
            std::vector<std::string>{"assistant_text:steps and "});
  EXPECT_EQ(texts(tool("c2")), std::vector<std::string>{"tool_activity:"});
  EXPECT_TRUE(p->Project("s", JSON(Chunk("1234efgh5678", b))).empty());
  // The prompt's answer: what is held is shown, once.
  const std::vector<std::string> flushed = {"assistant_text:[credential redacted]"};
  EXPECT_EQ(texts(p->FlushText("s")), flushed);
  EXPECT_TRUE(p->FlushText("s").empty());
  // The turn's end shows what the text held, before the open tool calls end.
  p->Project("s", JSON(Chunk(" Done", b)));
  const auto closing = p->EndTurn("s");
  ASSERT_EQ(closing.size(), 3u);
  EXPECT_EQ(closing[0].text, "Done");
  EXPECT_EQ(closing[1].type, "tool_activity");
  // A long piece is given in events of at most 4096 bytes, never split inside a character.
  p->BeginTurn("s");
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\xc3\xa9";
  long_text += " ";
  const auto parts = p->Project("s", JSON(Chunk(long_text)));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].text.size(), 4096u);
  EXPECT_EQ(parts[0].text + parts[1].text, long_text);
}

TEST(PublicTaskProjector, CodexPhasesSeparateMessages) {
  auto p = New("codex_subagent_activity_v1", kCodexProfile);
  p->BeginTurn("s");
  auto a = p->Project("s", JSON(Chunk("thinking", R"("_meta":{"codex":{"phase":"commentary"}},)")));
  auto b = p->Project("s", JSON(Chunk("answer", R"("_meta":{"codex":{"phase":"final_answer"}},)")));
  EXPECT_TRUE(a.empty());  // held: the message may go on
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "thinking\n\n");
  ASSERT_EQ(p->FlushText("s").at(0).text, "answer");
  // On another policy the phase is no identity: the texts join.
  auto plain = New("", "p");
  plain->BeginTurn("s");
  plain->Project("s", JSON(Chunk("x", R"("_meta":{"codex":{"phase":"commentary"}},)")));
  plain->Project("s", JSON(Chunk("y", R"("_meta":{"codex":{"phase":"final_answer"}},)")));
  EXPECT_EQ(plain->FlushText("s").at(0).text, "xy");
}

TEST(PublicTaskProjector, CodexSubagentTasks) {
  auto p = New("codex_subagent_activity_v1", kCodexProfile);
  p->BeginTurn("s");
  auto update = [](std::string_view call, std::string_view activity, std::string_view extra = "") {
    return JSON(std::string(R"({"sessionUpdate":"tool_call","toolCallId":")") + std::string(call) +
                R"(","title":"Start subagent Reviewer","_meta":{"codex":{"subagent":{)" +
                R"("threadId":"t-1","path":"/a/b","activity":")" + std::string(activity) + "\"" +
                std::string(extra) + "}}}}");
  };
  auto started = p->Project("s", update("c-1", "started"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].type, "task_started");
  EXPECT_EQ(started[0].title, "Reviewer");
  EXPECT_EQ(started[0].task_id,
            "codex_task_" + platform::crypto::SHA256Hex(
                                std::string("vantorel.codex.child.v1\0", 24) + kCodexProfile +
                                std::string(1, '\0') + "s" + std::string(1, '\0') + "t-1")
                                .substr(0, 48));
  EXPECT_TRUE(p->Project("s", update("c-1", "interacted")).empty());  // the same call id again
  EXPECT_TRUE(p->Project("s", update("c-2", "started", R"(,"x":1)")).empty());  // a fourth member
  auto done = p->Project("s", update("c-3", "completed"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].type, "task_progress");
  EXPECT_EQ(done[0].status, "unknown");
  EXPECT_EQ(done[0].detail, "result_reported");
  // Its completion was reported: the end of the turn reports nothing more.
  EXPECT_TRUE(p->EndTurn("s").empty());
}

TEST(PublicTaskProjector, ClaudeTasksAndTheirCap) {
  auto p = New("claude_agent_task_v1", kClaudeProfile);
  p->BeginTurn("s");
  auto call = [](int n, std::string_view tool = "Agent") {
    return JSON(R"({"sessionUpdate":"tool_call","toolCallId":"c-)" + std::to_string(n) +
                R"(","title":"Review )" + std::to_string(n) +
                R"(","_meta":{"claudeCode":{"toolName":")" + std::string(tool) +
                R"(","subagent":true}}})");
  };
  auto first = p->Project("s", call(1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].task_id, "task-1");
  EXPECT_EQ(first[0].status, "pending");
  EXPECT_TRUE(p->Project("s", call(1)).empty());  // a repeated tool_call
  auto other_tool = p->Project("s", JSON(R"({"sessionUpdate":"tool_call_update","toolCallId":"c-1",
      "_meta":{"claudeCode":{"toolName":"Task"}}})"));
  EXPECT_TRUE(other_tool.empty());
  for (int n = 2; n <= 128; ++n) ASSERT_EQ(p->Project("s", call(n)).size(), 1u) << n;
  EXPECT_TRUE(p->Project("s", call(129)).empty());  // the 129th task
  // The end of the turn reports each open task once.
  auto ended = p->EndTurn("s");
  ASSERT_EQ(ended.size(), 128u);
  EXPECT_EQ(ended[0].detail, "turn_ended");
  EXPECT_EQ(ended[0].status, "unknown");
  EXPECT_TRUE(p->EndTurn("s").empty());
}

// The updates of one Claude agent task, each against the state the earlier rows left.
TEST(PublicTaskProjector, ClaudeTaskUpdates) {
  auto p = New("claude_agent_task_v1", kClaudeProfile);
  p->BeginTurn("s");
  auto update = [](std::string_view kind, std::string_view id, std::string_view claude,
                   std::string_view extra = "") {
    return JSON(std::string(R"({"sessionUpdate":")") + std::string(kind) + R"(","toolCallId":")" +
                std::string(id) + R"(","title":"Review",)" + std::string(extra) +
                R"("_meta":{"claudeCode":)" + std::string(claude) + "}}");
  };
  const std::string agent = R"({"toolName":"Agent","subagent":true})";
  struct Row {
    const char* name;
    canonical::Value update;
    std::string want;  // "" none, else type:status:detail
  };
  const std::vector<Row> rows = {
      {"a tool_call without subagent", update("tool_call", "c-1", R"({"toolName":"Agent"})"), ""},
      {"a foreign claudeCode member",
       update("tool_call", "c-1", R"({"toolName":"Agent","subagent":true,"other":1})"), ""},
      {"subagent false", update("tool_call", "c-1", R"({"toolName":"Agent","subagent":false})"),
       ""},
      {"another tool", update("tool_call", "c-1", R"({"toolName":"Bash","subagent":true})"), ""},
      {"a second _meta member",
       JSON(R"({"sessionUpdate":"tool_call","toolCallId":"c-1","_meta":{"claudeCode":)" + agent +
            R"(,"x":1}})"),
       ""},
      {"the task starts", update("tool_call", "c-1", agent), "task_started:pending:start"},
      {"pending: activity observed",
       update("tool_call_update", "c-1", R"({"toolName":"Agent"})", R"("status":"pending",)"),
       "task_progress:in_progress:activity_observed"},
      {"in progress again: nothing",
       update("tool_call_update", "c-1", R"({"toolName":"Agent"})", R"("status":"in_progress",)"),
       ""},
      {"a status that is not text",
       update("tool_call_update", "c-1", R"({"toolName":"Agent"})", R"("status":3,)"), ""},
      {"completed: result reported",
       update("tool_call_update", "c-1", R"({"toolName":"Agent"})", R"("status":"completed",)"),
       "task_progress:unknown:result_reported"},
      {"failed: reported again",
       update("tool_call_update", "c-1", R"({"toolName":"Agent"})", R"("status":"failed",)"),
       "task_progress:unknown:result_reported"},
      {"an update of an unknown call",
       update("tool_call_update", "c-9", R"({"toolName":"Agent"})", R"("status":"completed",)"),
       ""},
  };
  for (const Row& r : rows) {
    auto events = p->Project("s", r.update);
    std::string got;
    if (!events.empty()) {
      ASSERT_EQ(events.size(), 1u) << r.name;
      got = events[0].type + ":" + events[0].status + ":" + events[0].detail;
      EXPECT_EQ(events[0].task_id, "task-1") << r.name;
      EXPECT_EQ(events[0].title, "Review") << r.name;
    }
    EXPECT_EQ(got, r.want) << r.name;
  }
  // A task already reported as ended is not ended again by the turn's end.
  EXPECT_TRUE(p->EndTurn("s").empty());
}

TEST(PublicTaskProjector, UsageReadings) {
  auto p = New("", "p");
  struct Case {
    std::string update;
    bool event;
  } cases[] = {
      {R"({"sessionUpdate":"usage_update","used":10,"size":100})", true},
      {R"({"sessionUpdate":"usage_update","used":10,"size":0})", false},
      {R"({"sessionUpdate":"usage_update","used":1.5,"size":100})", false},
      {R"({"sessionUpdate":"usage_update","used":-1,"size":100})", false},
      {R"({"sessionUpdate":"usage_update","used":"10","size":100})", false},
      {R"({"sessionUpdate":"usage_update","used":10,"size":2000000001})", false},
      {R"({"sessionUpdate":"usage_update","used":300,"size":100})", true},  // above its window
  };
  for (const Case& c : cases) {
    auto events = p->Project("s", JSON(c.update));
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.update;
    if (c.event) {
      EXPECT_EQ(events[0].type, "context_usage");
    }
  }
  auto codex = New("codex_subagent_activity_v1", kCodexProfile);
  auto turn = codex->ProjectPromptResult(JSON(R"({"stopReason":"end_turn","_meta":{
      "vantorel_prompt_usage_v1":{"input_tokens":3,"output_tokens":4,"total_tokens":7}}})"));
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].provider_turn_usage->total_tokens, 7);
  EXPECT_TRUE(codex
                  ->ProjectPromptResult(JSON(R"({"stopReason":"end_turn","_meta":{
      "vantorel_prompt_usage_v1":{"input_tokens":3,"output_tokens":4,"total_tokens":8}}})"))
                  .empty());
}

TEST(PublicText, APathIsRedactedByWordACredentialByItsValue) {
  struct Case {
    std::string text;
    size_t bound;
    std::string want;
  } cases[] = {
      {"A plain sentence.", 100, "A plain sentence."},
      {"see /Users/alice/notes now", 100, "see [redacted] now"},
      {"Authorization: BEARER abcdefghij", 100, "[credential redacted]"},
      {"key sk-abcdefgh12 here", 100, "key [credential redacted] here"},
      {"the task-abcdefgh12 runs", 100, "the task-abcdefgh12 runs"},  // not a key
      {"api_key=1 and more", 100, "[credential redacted] and more"},
      {"password= hunter2", 100, "[credential redacted]"},
      {"access_token=abc and more", 100, "[credential redacted] and more"},
      {"at /private/etc/hosts", 100, "at [redacted]"},
      {"D:\\work", 100, "[redacted]"},
      {"C:\\work", 100, "[redacted]"},
      {"\\\\server\\share", 100, "[redacted]"},
      {"path=/tmp/x", 100, "path=[redacted]"},
      {"https://example.com/users/1", 100, "https://example.com/users/1"},
      {"see file:///Users/someone/notes.txt", 100, "see [redacted]"},
      {"log=C:\\Users\\me\\x", 100, "log=[redacted]"},
      {"(at src//home/alice/x)", 100, "(at src//home/alice/x)"},  // a relative path
      {std::string("nul\0here", 8), 100, "nulhere"},
      {"abcdef", 3, "abc"},
      {"abc /home/x", 4, "abc "},  // the marker lies beyond the cut
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"a /tmp/x", 8, "a [redac"},  // a redaction never outgrows the bound
      // A key or path the bound cuts short is judged by its whole word.
      {"key sk-abcdefgh12", 10, "key [crede"},
      {"key sk", 5, "key s"},
      {"key s", 5, "key s"},
      {"ok sk-abcdefgh12", 4, "ok ["},
      {"go /home/alice", 6, "go [re"},
      {"the task-abcdefgh12", 12, "the task-abc"},
      {"abc", 0, "abc"},  // out of range: the default bound
  };
  for (const Case& c : cases) EXPECT_EQ(PublicText(c.text, c.bound), c.want) << c.text;
}

TEST(PublicText, NoCredentialReachesPublicTextWhateverStandsAroundIt) {
  const std::pair<std::string, std::string> credentials[] = {
      // An assignment behind a name.
      {"set DB_PASSWORD=hunter2 now", "hunter2"},
      {"OPENAI_API_KEY=sk-proj-abcdefgh12345678", "abcdefgh12345678"},
      {"GITHUB_ACCESS_TOKEN=ghp_abcdef", "ghp_abcdef"},
      {"mypassword=hunter2", "hunter2"},
      // After export, and with the value as the next word.
      {"export API_KEY=abc123", "abc123"},
      {"export DB_PASSWORD= hunter2 done", "hunter2"},
      // Inside quotes, and a quoted value that spans words.
      {"run 'DB_PASSWORD=hunter2' first", "hunter2"},
      {"\"api_key=abc\" ok", "abc"},
      {"password=\"hunter two\" after", "hunter two"},
      {"`access_token=xyz`", "xyz"},
      // A vendor key behind a name's assignment, a quote or a bracket, or alone.
      {"KEY=sk-proj-abcdefgh12345678", "abcdefgh12345678"},
      {"token:sk-abcdefgh12", "abcdefgh12"},
      {"(\"sk-abcdefgh12\")", "abcdefgh12"},
      // A bearer value named as an authorisation, short or long, in any case.
      {"Authorization: Bearer abc", "abc"},
      {"curl -H 'authorization: bearer eyJhbGciOi'", "eyJhbGciOi"},
  };
  for (const auto& [text, secret] : credentials) {
    const std::string shown = PublicText(text, 200);
    EXPECT_EQ(shown.find(secret), std::string::npos) << text << " -> " << shown;
    EXPECT_NE(shown.find("[credential redacted]"), std::string::npos) << text << " -> " << shown;
  }
  // Ordinary words that hold a marker's letters stay.
  for (const std::string text :
       {"the task-list and a risk-free desk-abcdefgh12 plan", "ask-questions-freely",
        "a password is asked", "a bearer-token scheme", "an api key, a token", "the bearer of news",
        "sk-x"}) {
    EXPECT_EQ(PublicText(text, 200), text);
  }
}

TEST(PublicText, SafeTitles) {
  struct Case {
    std::string value;  // JSON
    std::string want;
  } cases[] = {
      {"1", "Subagent task"},
      {R"("  Review\tthe   diff ")", "Review the diff"},
      {R"("")", "Subagent task"},
      {R"("see /Users/alice")", "Subagent task"},
      {R"("a /etc")", "Subagent task"},
      {R"("in C:/x")", "Subagent task"},
      {R"("~/notes")", "Subagent task"},
      {R"("token = abc")", "Subagent task"},
      {R"("use sk-abcdefgh1")", "Subagent task"},
      {R"("Bearer abcdefgh1")", "Subagent task"},
      {R"("the task-abcdefgh1")", "the task-abcdefgh1"},
      {R"("tokens are fine")", "tokens are fine"},
      {R"("secret: hunter2")", "Subagent task"},
      {R"("Authorization: Basic abc")", "Subagent task"},
      // The forms of the daemon's one routine too.
      {R"("sync postgres://admin:hunter2@db")", "Subagent task"},
      {R"("charge sk_live_abcdEFGH1234")", "Subagent task"},
      {R"("post xoxb-1234567890-abcd")", "Subagent task"},
      // C1 controls (neither is Unicode white space) part words like spaces do.
      {R"("a\u009bb\u0090c")", "a b c"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeTitle(JSON(c.value)), c.want) << c.value;
  EXPECT_EQ(SafeTitle(canonical::Value(std::string(600, 'x'))), std::string(256, 'x'));
  // 300 two-byte characters: 256 of them, 512 bytes.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(SafeTitle(canonical::Value(wide)).size(), 512u);
}

}  // namespace
}  // namespace darovidiz::acp
