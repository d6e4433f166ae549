/*
 * Checks how tool call updates are classified and turned into public activity records. The
 * metadata tests call the classifying functions directly, while the others send JSON through a
 * whole PublicTaskProjector held by Harness, so limits, hiding, the end of a turn and the daemon's
 * notes are tested as they work together. Each Harness starts with an open turn for session "s"
 * and a clock the test moves by assigning to now. State builds up in it from update to update, so
 * the order of steps within a test matters.
 */
#include "acp/projection/tool_activity.h"

#include <gtest/gtest.h>

#include "acp/projection/projector.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

using publicactivity::Activity;

canonical::Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

// This profile makes the connection a Grok native one, which is needed before canonical metadata
// is accepted. Under the default "p" the same metadata hides the call.
const std::string kGrokProfile = "grok:native:" + std::string(64, 'c');
constexpr std::string_view kGrokKey = "x.ai/tool";
// The smallest valid form: the six required members without the optional input.
const std::string kCanonical =
    R"({"version":1,"name":"read_file","kind":"read","namespace":"grok_build","label":"Read file","read_only":true})";

// The clock is given a pointer to now, and the projector a pointer to the clock, so the three must
// be declared in this order: each then outlives the one that depends on it.
struct Harness {
  platform::time::Instant now = platform::time::Instant::FromUnixMillis(1000000);
  testutil::VariableClock clock{&now};
  std::unique_ptr<PublicTaskProjector> p;
  explicit Harness(std::string_view profile = "p") {
    p = std::move(PublicTaskProjector::New("", profile, 0, &clock, kGrokKey).value());
    p->BeginTurn("s");
  }
  // The activity records the update yields (events of other types are ignored).
  std::vector<Activity> Tools(std::string_view update) {
    std::vector<Activity> out;
    for (const PublicEvent& e : p->Project("s", JSON(update))) {
      if (e.type == "tool_activity") {
        EXPECT_EQ(e.activities.size(), 1u);
        out.insert(out.end(), e.activities.begin(), e.activities.end());
      }
    }
    return out;
  }
};

// The comma depends on rest, so Call("a", "") is still valid JSON and stands for a call with no
// kind and no title.
std::string Call(std::string_view id, std::string_view rest) {
  return R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) + "\"" +
         (rest.empty() ? "" : ",") + std::string(rest) + "}";
}
std::string Update(std::string_view id, std::string_view rest) {
  return R"({"sessionUpdate":"tool_call_update","toolCallId":")" + std::string(id) + "\"" +
         (rest.empty() ? "" : ",") + std::string(rest) + "}";
}

// The same Grok member appears with the connection flag on and off, which alone turns canonical
// into unrecognised. The case with "vendor" and a wrong is_mcp_tool_call beside it shows that
// valid canonical metadata outweighs unknown members.
TEST(ToolMetadata, Classes) {
  const std::string grok_member = "\"x.ai/tool\":" + kCanonical;
  struct Case {
    std::string meta;  // the _meta member's text, empty for none
    bool grok;
    ToolMetadataClass want;
  } cases[] = {
      {"", false, ToolMetadataClass::kPlain},
      {"null", false, ToolMetadataClass::kPlain},
      {"[]", false, ToolMetadataClass::kUnrecognised},
      {R"({"terminal_info":{},"is_mcp_tool_call":false})", false, ToolMetadataClass::kPlain},
      {R"({"terminal_info":"x"})", false, ToolMetadataClass::kUnrecognised},
      {R"({"is_mcp_tool_call":"yes"})", false, ToolMetadataClass::kUnrecognised},
      {R"({"vendor":{}})", false, ToolMetadataClass::kUnrecognised},
      {R"({"codex":{"subagent":{"threadId":"t"}}})", false, ToolMetadataClass::kSubagent},
      {R"({"codex":{"subagent":null}})", false, ToolMetadataClass::kPlain},
      {R"({"codex":"x"})", false, ToolMetadataClass::kUnrecognised},
      {R"({"claudeCode":{"parentToolUseId":"u1"}})", false, ToolMetadataClass::kSubagent},
      {R"({"claudeCode":{"toolName":"Task"}})", false, ToolMetadataClass::kSubagent},
      {R"({"claudeCode":{"toolName":"Read","parentToolUseId":null}})", false,
       ToolMetadataClass::kPlain},
      {"{" + grok_member + "}", true, ToolMetadataClass::kCanonical},
      {"{" + grok_member + R"(,"vendor":1,"is_mcp_tool_call":"x"})", true,
       ToolMetadataClass::kCanonical},
      {"{" + grok_member + "}", false, ToolMetadataClass::kUnrecognised},
      {R"({"x.ai/tool":{"version":2}})", true, ToolMetadataClass::kUnrecognised},
      // Qwen Code's tool metadata: its own members in their shapes; a subagent's calls (its
      // provenance, or the parent call and type Qwen adds) are the subagent's.
      {R"({"toolName":"read_file","provenance":"builtin","timestamp":1,"qwenTranscript":{}})",
       false, ToolMetadataClass::kPlain},
      {R"({"toolName":"mcp__s__t","provenance":"mcp","serverId":"s","phase":"preparing"})", false,
       ToolMetadataClass::kPlain},
      {R"({"toolName":"read_file","provenance":"subagent"})", false, ToolMetadataClass::kSubagent},
      {R"({"parentToolCallId":"call_1","subagentType":"general-purpose"})", false,
       ToolMetadataClass::kSubagent},
      {R"({"parentToolCallId":null})", false, ToolMetadataClass::kPlain},
      {R"({"provenance":"elsewhere"})", false, ToolMetadataClass::kUnrecognised},
      {R"({"toolName":7})", false, ToolMetadataClass::kUnrecognised},
      {R"({"toolName":"t","artifacts":{}})", false, ToolMetadataClass::kUnrecognised},
  };
  for (const Case& c : cases) {
    // An empty meta leaves the member out altogether, which is a different input from "null",
    // though both read as plain.
    const std::string update = c.meta.empty() ? Call("c", "") : Call("c", "\"_meta\":" + c.meta);
    EXPECT_EQ(ToolMetadata(JSON(update), c.grok, kGrokKey), c.want) << c.meta << " " << c.grok;
  }
}

// The last case has six members and so passes the size check, but one of them is input and version
// is missing, so it fails on the version lookup. The label with a control character fails because
// Sanitize would change it. A null input fails because that member may be absent but not null.
TEST(ToolMetadata, CanonicalShape) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {kCanonical, true},
      {R"({"version":1,"name":"a","kind":"b","namespace":"mcp","label":"L","read_only":false,"input":{}})",
       true},
      {R"({"version":1.0,"name":"a","kind":"b","namespace":"codex","label":"L","read_only":false})",
       true},
      {R"({"version":1,"name":"a","kind":"b","namespace":"mcp","label":"L","read_only":false,"input":null})",
       false},
      {R"({"version":1,"name":"-a","kind":"b","namespace":"mcp","label":"L","read_only":false})",
       false},
      {R"({"version":1,"name":"a","kind":"b","namespace":"other","label":"L","read_only":false})",
       false},
      {R"({"version":1,"name":"a","kind":"b","namespace":"mcp","label":"","read_only":false})",
       false},
      {R"({"version":1,"name":"a","kind":"b","namespace":"mcp","label":"a\u0001b","read_only":false})",
       false},
      {R"({"version":1,"name":"a","kind":"b","namespace":"mcp","label":"L","read_only":"no"})",
       false},
      {R"({"version":1,"name":"a","kind":"b","namespace":"mcp","label":"L","read_only":true,"extra":1})",
       false},
      {R"({"name":"a","kind":"b","namespace":"mcp","label":"L","read_only":true,"input":{}})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidCanonicalToolMetadata(JSON(c.text)), c.want) << c.text;
  }
  EXPECT_EQ(GrokToolMetaKey("_x.ai/"), "x.ai/tool");
  EXPECT_EQ(GrokToolMetaKey(""), "");
}

// Follows c1 from its start at 1000000 ms past its end at 1000250, on one record that keeps the id
// activity-1.
TEST(ToolActivity, RecordsFollowTheCall) {
  Harness h;
  // Only values under known keys reach the input, so "other" is left out and cmd and path give
  // "make test\nsrc".
  auto first = h.Tools(Call("c1", R"("kind":"execute","title":"Run tests","status":"pending",)"
                                  R"("rawInput":{"cmd":"make test","path":"src","other":"x"})"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (Activity{.id = "activity-1",
                                .kind = "execute",
                                .title = "Run tests",
                                .status = "pending",
                                .input = "make test\nsrc",
                                .output = "",
                                .elapsed_ms = 0,
                                .memory = std::nullopt}));
  // A repeated status says nothing new; "cancelled" is no runtime status and changes nothing.
  EXPECT_TRUE(h.Tools(Update("c1", R"("status":"pending")")).empty());
  EXPECT_TRUE(h.Tools(Update("c1", R"("status":"cancelled")")).empty());
  EXPECT_TRUE(h.Tools(Update("c1", R"("status":"")")).empty());
  h.now = platform::time::Instant::FromUnixMillis(1000250);
  // The "ok" text and the diffs of a.txt and b.txt are joined by line breaks. b.txt has no oldText
  // and so no "-" lines, c.txt is dropped for its numeric oldText, and the bare 7 is passed over.
  auto done = h.Tools(Update(
      "c1",
      R"("status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}},)"
      R"({"type":"diff","path":"a.txt","oldText":"x\ny","newText":"z"},)"
      R"({"type":"diff","path":"b.txt","newText":"n1\nn2"},)"
      R"({"type":"diff","path":"c.txt","oldText":5,"newText":"dropped"},7])"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, "completed");
  EXPECT_EQ(done[0].elapsed_ms, 250);
  EXPECT_EQ(done[0].output, "ok\na.txt\n-x\n-y\n+z\nb.txt\n+n1\n+n2");
  // A later failure changes the status but not the elapsed time of the first end.
  h.now = platform::time::Instant::FromUnixMillis(1009000);
  // By now 9000 ms have passed since the start, but elapsed_ms was fixed when the call first
  // finished.
  auto failed = h.Tools(Update("c1", R"("status":"failed")"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].elapsed_ms, 250);
  // A repeated tool_call of a known id is shown again.
  EXPECT_EQ(h.Tools(Call("c1", R"("kind":"execute")")).size(), 1u);
  // A failed Windows launch reads as the fixed denial.
  h.Tools(Call("c2", R"("kind":"execute","title":"Build")"));
  // The launch error gives way to the fixed text because the call is of kind execute and has
  // failed; either one alone would leave the output as sent.
  auto denied = h.Tools(Update(
      "c2",
      R"("status":"failed","content":[{"type":"content","content":{"type":"text","text":"CreateProcessWithLogonW failed: 5"}}])"));
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].output, "Windows command launch denied. (tool_execution_denied)");
}

// The tool calls the runtimes send, as recorded from their ACP frames: an MCP server's tool
// called by Qwen Code 0.23.4 (its call, then its permission request, then its result) and by
// OpenCode 1.19.5 (which asks no permission for it).
TEST(ToolActivity, RecordedToolCallsOfQwenCodeAndOpenCode) {
  struct Step {
    std::string update;
    std::vector<Activity> want;
  };
  const Activity pending{.id = "activity-1",
                         .kind = "other",
                         .title = "note (scripted MCP Server): {}",
                         .status = "pending",
                         .input = {},
                         .output = {},
                         .memory = {}};
  // Copied from the pending record, so the output stays empty: the result text "note:hi" must not
  // show, since provenance "mcp" bars the payload.
  Activity qwen_done = pending;
  qwen_done.status = "completed";
  qwen_done.elapsed_ms = 40;
  const Activity oc_pending{.id = "activity-1",
                            .kind = "other",
                            .title = "scripted_note",
                            .status = "pending",
                            .input = {},
                            .output = {},
                            .memory = {}};
  Activity oc_running = oc_pending;
  // OpenCode sends no _meta, so its call reads as plain and its output is shown. Its input stays
  // empty although rawInput holds "text", as that is not one of the keys taken.
  oc_running.status = "in_progress";
  Activity oc_done = oc_running;
  oc_done.status = "completed";
  oc_done.output = "note:hi";
  oc_done.elapsed_ms = 40;
  const struct {
    std::string runtime;
    std::vector<Step> steps;
  } runtimes[] = {
      {"Qwen Code 0.23.4",
       {{R"({"sessionUpdate":"tool_call","toolCallId":"call_scripted_1","status":"pending",)"
         R"("title":"note (scripted MCP Server): {}","content":[],"locations":[],"kind":"other",)"
         R"("rawInput":{},"_meta":{"toolName":"mcp__scripted__note","provenance":"mcp",)"
         R"("serverId":"scripted","phase":"preparing"}})",
         {pending}},
        // An MCP tool's payload is never shown.
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"call_scripted_1",)"
         R"("status":"completed","content":[{"type":"content","content":{"type":"text",)"
         R"("text":"note:hi"}}],"_meta":{"toolName":"mcp__scripted__note","provenance":"mcp",)"
         R"("serverId":"scripted"},"rawOutput":"note:hi"})",
         {qwen_done}}}},
      {"OpenCode 1.19.5",
       {{R"({"sessionUpdate":"tool_call","toolCallId":"call_scripted_3","title":"scripted_note",)"
         R"("kind":"other","status":"pending","locations":[],"rawInput":{}})",
         {oc_pending}},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"call_scripted_3",)"
         R"("status":"in_progress","kind":"other","title":"scripted_note","locations":[],)"
         R"("rawInput":{"text":"hi"}})",
         {oc_running}},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"call_scripted_3",)"
         R"("status":"completed","content":[{"type":"content","content":{"type":"text",)"
         R"("text":"note:hi"}}],"rawOutput":{"output":"note:hi","metadata":{"truncated":false}}})",
         {oc_done}}}},
  };
  for (const auto& r : runtimes) {
    Harness h;
    for (const Step& step : r.steps) {
      EXPECT_EQ(h.Tools(step.update), step.want) << r.runtime << ": " << step.update;
      // Set to the same time after every step, so each call ends 40 ms after its start whether it
      // took two steps or three.
      h.now = platform::time::Instant::FromUnixMillis(1000040);
    }
    // A finished call is not reported again at the turn's end.
    for (const PublicEvent& e : h.p->EndTurn("s")) EXPECT_NE(e.type, "tool_activity") << r.runtime;
  }
}

// The sum runs over all updates of a case, so the repeats after a refusal matter: they show that a
// hidden id stays hidden even when a later tool_call carries no metadata. In the last case the
// first call counts 1; the subagent marker then removes the record, and the failure after it finds
// none to change.
TEST(ToolActivity, WhatIsNeverShown) {
  struct Case {
    std::string name;
    std::vector<std::string> updates;
    size_t want;  // tool activity records over all updates
  } cases[] = {
      {"kind outside the eight",
       {Call("a", R"("kind":"think","title":"T")"), Update("a", R"("status":"completed")")},
       0},
      {"kind not a string", {Call("a", R"("kind":5,"title":"T")")}, 0},
      {"no kind, no title", {Call("a", "")}, 0},
      {"update before any call",
       {Update("a", R"("kind":"read","title":"T","status":"pending")")},
       0},
      {"codex subagent call and its updates",
       {Call("a", R"("kind":"read","title":"T","_meta":{"codex":{"subagent":{"threadId":"t"}}})"),
        Update("a", R"("status":"completed")"), Call("a", R"("kind":"read","title":"T")")},
       0},
      {"claude call inside a subagent",
       {Call("a", R"("kind":"read","title":"T","_meta":{"claudeCode":{"parentToolUseId":"p"}})")},
       0},
      {"grok canonical metadata off a grok connection",
       {Call("a", R"("kind":"read","title":"T","_meta":{"x.ai/tool":)" + kCanonical + "}"),
        Call("a", R"("kind":"read","title":"T")")},
       0},
      {"status of another type", {Call("a", R"("kind":"read","status":3)")}, 0},
      {"a subagent marker later hides a shown call",
       {Call("a", R"("kind":"read")"),
        Update("a", R"("status":"completed","_meta":{"codex":{"subagent":{}}})"),
        Update("a", R"("status":"failed")")},
       1},
  };
  for (const Case& c : cases) {
    Harness h;
    size_t got = 0;
    for (const std::string& u : c.updates) got += h.Tools(u).size();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ToolActivity, TitleWithoutKindMCPAndUnknownMetadata) {
  Harness h;
  auto titled = h.Tools(Call("t", R"("title":"Look around")"));
  ASSERT_EQ(titled.size(), 1u);
  // With no kind given the call falls back to "other", which is allowed because the title has
  // text.
  EXPECT_EQ(titled[0].kind, "other");
  EXPECT_EQ(titled[0].title, "Look around");

  // An MCP call is "other" and never shows its payload, even once the flag is gone.
  auto mcp = h.Tools(Call("m", R"("kind":"read","title":"memory","rawInput":{"query":"q"},)"
                               R"("_meta":{"is_mcp_tool_call":true})"));
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0].kind, "other");
  EXPECT_EQ(mcp[0].input, "");
  auto later = h.Tools(Update(
      "m",
      R"("kind":"read","status":"completed","rawInput":{"query":"q"},"content":[{"type":"content","content":{"type":"text","text":"r"}}])"));
  ASSERT_EQ(later.size(), 1u);
  // This update carries no MCP flag, so its kind is taken again, but the bar on the payload set by
  // the first one remains.
  EXPECT_EQ(later[0].kind, "read");
  EXPECT_EQ(later[0].input, "");
  EXPECT_EQ(later[0].output, "");

  // A shown call whose later update carries unknown metadata changes only its status.
  h.Tools(Call("u", R"("kind":"read","title":"Read a")"));
  // This metadata would hide a new call. Here the call is already shown, so the update gets
  // through, but its kind, title and input are not taken.
  auto unknown = h.Tools(Update("u", R"("kind":"edit","title":"Other","status":"in_progress",)"
                                     R"("rawInput":{"path":"p"},"_meta":{"vendor":1})"));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].kind, "read");
  EXPECT_EQ(unknown[0].title, "Read a");
  EXPECT_EQ(unknown[0].status, "in_progress");
  EXPECT_EQ(unknown[0].input, "");

  // Secrets leave the public record.
  auto secret = h.Tools(Call(
      "k",
      R"("kind":"execute","rawInput":{"command":"curl -H 'Authorization: Bearer abcdefghijklmnop'"})"));
  ASSERT_EQ(secret.size(), 1u);
  // The command of a plain call does reach input, so the token is looked for there: it has to be
  // gone, whatever else of the command is left.
  EXPECT_EQ(secret[0].input.find("abcdefghijklmnop"), std::string::npos) << secret[0].input;
}

// A canonical call shows its kind but no payload. The second update has no _meta and reads as
// plain, yet the input stays empty because the bar holds for the rest of the call.
TEST(ToolActivity, CanonicalCallsOnGrok) {
  Harness h(kGrokProfile);
  auto got = h.Tools(Call("g", R"("kind":"read","title":"Read file","rawInput":{"path":"a"},)"
                               R"("_meta":{"x.ai/tool":)" +
                                   kCanonical + "}"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "read");
  EXPECT_EQ(got[0].input, "");  // no payload for canonical calls
  auto plain_later = h.Tools(Update("g", R"("status":"completed","rawInput":{"path":"a"})"));
  ASSERT_EQ(plain_later.size(), 1u);
  EXPECT_EQ(plain_later[0].input, "");
}

TEST(ToolActivity, CapsAndTheTurnsEnd) {
  Harness h;
  for (int i = 1; i <= 128; ++i) {
    ASSERT_EQ(h.Tools(Call("c" + std::to_string(i), R"("kind":"read")")).size(), 1u) << i;
  }
  // The 129th call is not shown, and its id is not made private: it stays unknown.
  EXPECT_TRUE(h.Tools(Call("c129", R"("kind":"read")")).empty());
  EXPECT_TRUE(h.Tools(Update("c129", R"("status":"completed")")).empty());
  // Finishing c1 here leaves 127 of the 128 calls open for EndTurn to close.
  ASSERT_EQ(h.Tools(Update("c1", R"("status":"completed")")).size(), 1u);
  h.now = platform::time::Instant::FromUnixMillis(1000007);
  std::vector<PublicEvent> closing = h.p->EndTurn("s");
  ASSERT_EQ(closing.size(), 127u);
  // The closing events go by activity number and not by text order, in which activity-10 would
  // come before activity-2. Index 0 holds activity-2 because activity-1 has finished, so index 8
  // holds activity-10.
  EXPECT_EQ(closing[0].activities[0].id, "activity-2");
  EXPECT_EQ(closing[8].activities[0].id, "activity-10");
  EXPECT_EQ(closing[126].activities[0].id, "activity-128");
  for (const PublicEvent& e : closing) {
    EXPECT_EQ(e.type, "tool_activity");
    // "unknown" is not a status accepted from an agent; the turn's end gives it to calls that
    // never finished, with the time from their start at 1000000 to 1000007.
    EXPECT_EQ(e.activities[0].status, "unknown");
    EXPECT_EQ(e.activities[0].elapsed_ms, 7);
  }
  EXPECT_LT(closing[0].sequence, closing[126].sequence);
}

// The title can be had while the call is unfinished, so pending and in_progress both give it and
// completed gives "". A hidden call or another session also gives "", so the title "Secret" does
// not get out this way.
TEST(ToolActivity, PendingTitleForApprovals) {
  Harness h;
  h.Tools(Call("c", R"("kind":"execute","title":"Run the linter","status":"pending")"));
  h.Tools(Call("hidden", R"("kind":"read","title":"Secret","_meta":{"vendor":{}})"));
  EXPECT_EQ(h.p->PendingToolTitle("s", "c"), "Run the linter");
  EXPECT_EQ(h.p->PendingToolTitle("s", "hidden"), "");
  EXPECT_EQ(h.p->PendingToolTitle("other", "c"), "");
  h.Tools(Update("c", R"("status":"in_progress")"));
  EXPECT_EQ(h.p->PendingToolTitle("s", "c"), "Run the linter");
  h.Tools(Update("c", R"("status":"completed")"));
  EXPECT_EQ(h.p->PendingToolTitle("s", "c"), "");
}

// A note of the daemon's on a tool call is its input, whether the call was shown before the note
// or after, and stays through the call's later updates; a hidden call, or one of no turn, takes
// none.
TEST(ToolActivity, ADaemonsNoteIsTheInputOfItsCall) {
  Harness h;
  // There is a toolName but no provenance, so the call reads as plain, and with no rawInput its
  // input is empty. That leaves room for the note, which does not replace an input already there.
  const std::string mcp = R"("kind":"other","title":"{}","_meta":{"toolName":"mcp__s__t"})";
  h.Tools(Call("shown", mcp));
  std::vector<PublicEvent> noted = h.p->NoteTool("s", "shown", "Allowed.");
  ASSERT_EQ(noted.size(), 1u);
  ASSERT_EQ(noted[0].activities.size(), 1u);
  EXPECT_EQ(noted[0].activities[0].input, "Allowed.");
  // No call "later" exists yet, so there is no record to return; the note is kept under the id and
  // goes into the record when the call arrives.
  EXPECT_TRUE(h.p->NoteTool("s", "later", "Allowed too.").empty());
  std::vector<Activity> later = h.Tools(Call("later", mcp));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].input, "Allowed too.");
  std::vector<Activity> done = h.Tools(Update("shown", R"("status":"completed")"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].input, "Allowed.");
  h.Tools(Call("hidden", R"("kind":"read","title":"Secret","_meta":{"vendor":{}})"));
  EXPECT_TRUE(h.p->NoteTool("s", "hidden", "Allowed.").empty());
  EXPECT_TRUE(h.p->NoteTool("other", "shown", "Allowed.").empty());
}

// The paragraph break goes before the first text after a tool call and is used up by it, so "two "
// gets it and "three " comes through unchanged.
TEST(ToolActivity, GrokTextAfterAToolStartsAParagraph) {
  Harness h(kGrokProfile);
  auto text = [&](std::string_view t) {
    auto events = h.p->Project(
        "s", JSON(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                  std::string(t) + "\"}}"));
    return events.empty() ? std::string("<none>") : events[0].text;
  };
  EXPECT_EQ(text("one "), "one ");
  ASSERT_EQ(h.Tools(Call("c", R"("kind":"read")")).size(), 1u);
  EXPECT_EQ(text("two "), "\n\ntwo ");
  EXPECT_EQ(text("three "), "three ");
}

}  // namespace
}  // namespace darovidiz::acp
