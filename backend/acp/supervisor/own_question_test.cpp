// Which permission requests ask to call the daemon's own ask-user tool, as each runtime names it:
// only the question server the daemon supplied to the session, by the name it gave it, in the
// runtime's own fields; never another server's tool of the same name, nor a title.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "acp/supervisor/own_question.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

// Builds a server that meets each condition of OwnQuestionServers: an accepted name, "mcp" as
// first argument, both question flags with values, and a non-empty capability. Cases change one
// aspect of it at a time, so a refusal can be traced to that aspect.
MCPServerStdio QuestionServer(const std::string& name = "vantorel") {
  MCPServerStdio s;
  s.name = name;
  s.command = "/opt/darovidiz/darovidiz";
  s.args = {"mcp",
            "--session",
            "rt-1",
            "--question-bridge",
            "http://127.0.0.1:8080",
            "--question-host",
            "qwen_code"};
  s.env = {{"VANTOREL_QUESTION_CAPABILITY", std::string(32, 'q')}};
  s.authority_digest = std::string(64, 'd');
  return s;
}

// Has neither arguments nor environment, so it is not a question server whatever name it is given.
MCPServerStdio External(const std::string& name) {
  MCPServerStdio s;
  s.name = name;
  s.command = "/usr/bin/other-mcp";
  s.authority_digest = std::string(64, 'e');
  return s;
}

// The ids differ from the kinds on purpose for the checks below: the expected option_id
// "proceed_once" can only be found through the kind "allow_once".
constexpr std::string_view kOptions =
    R"([{"optionId":"proceed_once","name":"Allow","kind":"allow_once"},)"
    R"({"optionId":"cancel","name":"Reject","kind":"reject_once"}])";

// A permission request whose toolCall holds call (the members after toolCallId and title).
std::string Params(const std::string& call, std::string_view options = kOptions,
                   const std::string& title = R"({\"request\":{}})") {
  // The pieces are spliced in as raw JSON text. A title must already have its quotes escaped, as
  // the default does, and a non-empty call must start with a comma because it follows the title's
  // closing quote.
  return R"({"sessionId":"s-1","toolCall":{"toolCallId":"call-1","title":")" + title + "\"" + call +
         R"(},"options":)" + std::string(options) + "}";
}

std::string QwenMeta(const std::string& tool) {
  return R"(,"kind":"other","_meta":{"toolName":")" + tool + R"("})";
}

TEST(OwnQuestionPermission, OnlyTheDaemonsOwnServerAsTheRuntimeNamesIt) {
  const std::vector<MCPServerStdio> supplied = {QuestionServer(), External("user-tools")};
  MCPServerStdio no_bridge = QuestionServer();
  // Keeps "mcp", "--session" and "rt-1", so name and subcommand still match while both question
  // flags and, with the next line, the capability are gone.
  no_bridge.args.resize(3);
  no_bridge.env.clear();
  MCPServerStdio not_ours = QuestionServer();
  // Only the subcommand changes; the bridge, host and capability stay, so the case depends on the
  // check of the first argument.
  not_ours.args[0] = "serve";
  // Each row gives the launch provider, the servers supplied to the session, the request, and
  // whether it must be recognised. The rows that expect false mostly differ from an accepted one
  // in a single detail, such as the server's name or the field that carries it.
  struct Case {
    std::string name, provider;
    std::vector<MCPServerStdio> servers;
    std::string params;
    bool allowed;
  } cases[] = {
      {"Qwen Code's name for the daemon's tool", "qwen", supplied,
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user")), true},
      {"another server's tool of the same name", "qwen", supplied,
       Params(QwenMeta("mcp__user-tools__vantorel_ask_user")), false},
      {"a server the session was not given", "qwen", supplied,
       Params(QwenMeta("mcp__vantorel_interaction__vantorel_ask_user")), false},
      {"the bare tool name", "qwen", supplied, Params(QwenMeta("vantorel_ask_user")), false},
      {"another of the daemon's tools", "qwen", supplied,
       Params(QwenMeta("mcp__vantorel__vantorel_remember")), false},
      {"the name only in the title", "qwen", supplied,
       Params(R"(,"kind":"other")", kOptions, "mcp__vantorel__vantorel_ask_user"), false},
      {"the name in the tool's own arguments", "qwen", supplied,
       Params(R"(,"rawInput":{"toolName":"mcp__vantorel__vantorel_ask_user"})"), false},
      {"the interaction-only server",
       "qwen",
       {QuestionServer("vantorel_interaction")},
       Params(QwenMeta("mcp__vantorel_interaction__vantorel_ask_user")),
       true},
      {"two servers of the daemon's name",
       "qwen",
       {QuestionServer(), QuestionServer()},
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user")),
       false},
      {"another server carrying a question bridge",
       "qwen",
       {QuestionServer("user-tools")},
       Params(QwenMeta("mcp__user-tools__vantorel_ask_user")),
       false},
      {"the daemon's server without its question bridge",
       "qwen",
       {no_bridge},
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user")),
       false},
      {"a server of the daemon's name that is no mcp process",
       "qwen",
       {not_ours},
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user")),
       false},
      {"no server at all", "qwen", {}, Params(QwenMeta("mcp__vantorel__vantorel_ask_user")), false},
      {"no option to allow once", "qwen", supplied,
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user"),
              R"([{"optionId":"always","name":"Always","kind":"allow_always"}])"),
       false},
      {"Gemini CLI's server and tool", "gemini", supplied,
       Params(R"(,"_meta":{"gemini-cli":{"mcp":{"server_name":"vantorel",)"
              R"("tool_name":"vantorel_ask_user"}}})"),
       true},
      {"Gemini CLI: another server", "gemini", supplied,
       Params(R"(,"_meta":{"gemini-cli":{"mcp":{"server_name":"user-tools",)"
              R"("tool_name":"vantorel_ask_user"}}})"),
       false},
      {"Qwen Code's form on Gemini CLI", "gemini", supplied,
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user")), false},
      {"Grok's typed tool input", "grok", supplied,
       Params(R"(,"rawInput":{"variant":"UseTool","tool_name":"vantorel__vantorel_ask_user",)"
              R"("tool_input":{"request":{}}})"),
       true},
      {"Grok: another server", "grok", supplied,
       Params(R"(,"rawInput":{"variant":"UseTool","tool_name":"user-tools__vantorel_ask_user",)"
              R"("tool_input":{"request":{}}})"),
       false},
      {"Grok's form on Qwen Code, whose raw input is the model's", "qwen", supplied,
       Params(R"(,"rawInput":{"variant":"UseTool","tool_name":"vantorel__vantorel_ask_user",)"
              R"("tool_input":{"request":{}}})"),
       false},
      {"a runtime whose names are ambiguous", "opencode", supplied,
       Params(QwenMeta("mcp__vantorel__vantorel_ask_user")), false},
      {"Grok's form on a runtime whose names are ambiguous", "opencode", supplied,
       Params(R"(,"rawInput":{"variant":"UseTool","tool_name":"vantorel__vantorel_ask_user",)"
              R"("tool_input":{"request":{}}})"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedInteraction> parsed = ParseInteraction("session/request_permission", c.params);
    // Refused cases must parse as well; otherwise an empty result could come from a malformed
    // request instead of the recogniser's decision.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message() << "\n" << c.params;
    // The server names are derived from the row's own list, so each row exercises both functions
    // together, as the duplicate-name row needs.
    std::optional<OwnQuestionPermission> own = OwnQuestionPermissionOf(
        c.provider, OwnQuestionServers(c.servers), "session/request_permission", c.params, *parsed);
    EXPECT_EQ(own.has_value(), c.allowed);
    if (own) {
      EXPECT_EQ(own->option_id, "proceed_once");
      EXPECT_EQ(own->tool_call_id, "call-1");
    }
  }
  // A form is never one; nor is a permission under another method.
  const std::string qwen = Params(QwenMeta("mcp__vantorel__vantorel_ask_user"));
  Result<ParsedInteraction> parsed = ParseInteraction("session/request_permission", qwen);
  ASSERT_TRUE(parsed.has_value());
  const std::vector<std::string> own = OwnQuestionServers(supplied);
  // The parsed permission is reused unchanged, so the method name alone causes the refusal here
  // and the acceptance of the other spelling below.
  EXPECT_FALSE(OwnQuestionPermissionOf("qwen", own, "elicitation/create", qwen, *parsed));
  EXPECT_TRUE(OwnQuestionPermissionOf("qwen", own, "session/requestPermission", qwen, *parsed));
}

// A raw frame the scripted agent writes on its standard output.
std::string Raw(const std::string& frame) {
  // Encoding the frame as a JSON string escapes its quotes, which lets a whole JSON-RPC message
  // sit as the value of "stdout" inside the scripted action.
  return R"({"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}";
}

// Qwen Code's report of a tool call and its permission request for it, naming the tool as Qwen
// names an MCP server's tools.
std::string QwenCall(const std::string& call, const std::string& tool) {
  // The four closing braces end _meta, update, params and the frame, in that order. The call id
  // must be the one given to QwenPermission, so that the permission refers to a tool call already
  // reported.
  return Raw(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1",)"
             R"("update":{"sessionUpdate":"tool_call","toolCallId":")" +
             call + R"(","status":"pending","title":"{}","kind":"other","_meta":{"toolName":")" +
             tool + R"("}}}})");
}
std::string QwenPermission(const std::string& id, const std::string& call,
                           const std::string& tool) {
  // The id is inserted without quotes, so "7" becomes the JSON number 7, and the answer expected
  // later carries it as a number too.
  return Raw(R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"method":"session/request_permission","params":{"sessionId":"s-1",)"
             R"("toolCall":{"toolCallId":")" +
             call +
             R"(","status":"pending","title":"{}","kind":"other","rawInput":{},)"
             R"("_meta":{"toolName":")" +
             tool + R"("}},"options":)" + std::string(kOptions) + "}}");
}

class OwnQuestionTurnTest : public SupervisorTest {};

// On a Qwen Code turn whose session was given the daemon's question server, the permission for
// its ask-user tool is answered at once, allow once, and never listed; the tool call's activity
// says why. A tool of the same name on another server asks the owner as any permission does.
TEST_F(OwnQuestionTurnTest, TheDaemonsAskUserIsAllowedOnceAndAnotherServersIsTheOwners) {
  // The script's last action waits for this file, which keeps the prompt open while the test looks
  // at the pending permission. Until the test writes it, the turn cannot reach its "end_turn"
  // result.
  const std::string end = tmp_.Sub("end");
  // The order matters: each call is reported before its permission, and the daemon's pair comes
  // before the other server's. Once permission 8 is listed, permission 7 has already been sent, so
  // its absence from the list means something.
  const std::string actions = QwenCall("call-1", "mcp__vantorel__vantorel_ask_user") + "," +
                              QwenPermission("7", "call-1", "mcp__vantorel__vantorel_ask_user") +
                              "," + QwenCall("call-2", "mcp__user-tools__vantorel_ask_user") + "," +
                              QwenPermission("8", "call-2", "mcp__user-tools__vantorel_ask_user") +
                              "," + R"({"awaitFile":")" + end + R"("})";
  // The same rows serve the agent's configuration and the session/new result, so both describe the
  // one model "qwen3-coder".
  const std::string rows = ModelRows({"qwen3-coder"}, "qwen3-coder", false);
  Route route = RouteOf(Spec(R"({"config":{"configOptions":)" + rows +
                             R"(},"methods":{"session/new":{"result":{"sessionId":"s-1","models":{)"
                             R"("currentModelId":"qwen3-coder"},"configOptions":)" +
                             rows + R"(}},"session/prompt":{"actions":[)" + actions +
                             R"(],"result":{"stopReason":"end_turn"}}}})"),
                        "qwen");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "Ask me.";
  // Servers that run: the agent is given them.
  req.mcp_servers = {QuestionServer(), External("user-tools")};
  // Replacing the command does not affect recognition, which looks at name, arguments and
  // environment only.
  for (MCPServerStdio& s : req.mcp_servers) s.command = NodePath();
  // Guards activities, which the event callback fills while the turn runs on another thread and
  // the test reads at the end.
  std::mutex mu;
  std::vector<publicactivity::Activity> activities;
  req.on_event = [&](const PublicEvent& e) {
    std::lock_guard lock(mu);
    for (const publicactivity::Activity& a : e.activities) activities.push_back(a);
  };
  // Submit runs on its own thread because the turn cannot finish until this thread has answered
  // the permission and written the end file. The lambda captures by reference, so sup and req have
  // to outlive the future.
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  // The other server's permission waits on the owner; the daemon's was answered before it.
  std::vector<Interaction> listed;
  // Polls for up to 6000 waits of 10 ms, about a minute. Waiting on the future doubles as the
  // pause and ends the loop early if the turn finishes without listing anything.
  for (int i = 0; i < 6000 && listed.empty(); ++i) {
    listed = (*sup)->Interactions("turn-1");
    if (!listed.empty() ||
        running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      break;
    }
  }
  // Releases the agent before calling get, which would otherwise block on a script still waiting
  // for the file. The turn's own error is then reported ahead of the less telling size check.
  if (listed.empty()) {
    std::ofstream(end) << "go";
    SubmitOutcome out = running.get();
    ASSERT_FALSE(out.error) << out.error->Message();
  }
  // Exactly one entry shows that the other server's permission reached the owner and the daemon's
  // did not.
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> answers;
  for (int i = 0; i < 6000 && answers.empty(); ++i) {
    for (const std::string& r : Received()) {
      // A JSON-RPC response has no "method" member, while requests and notifications do, so this
      // keeps just the answers sent to the agent.
      if (r.find("\"method\"") == std::string::npos) answers.push_back(r);
    }
    if (answers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Compared before the test responds to the listed permission, so the single answer, to id 7,
  // must be the supervisor's own.
  EXPECT_EQ(answers,
            std::vector<std::string>{R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":)"
                                     R"("proceed_once","outcome":"selected"}}})"});
  // The owner picks the rejecting option, which differs from the automatic choice and lets the
  // turn go on to the awaited file.
  ASSERT_TRUE((*sup)->RespondInteraction("turn-1", {listed[0].id, "select", "cancel", {}}));
  std::ofstream(end) << "go";
  SubmitOutcome out = running.get();
  ASSERT_FALSE(out.error) << out.error->Message();
  // The daemon's ask-user call reads why no one was asked; the other call reads nothing of it.
  std::lock_guard lock(mu);
  std::map<std::string, std::string> inputs;
  // Later activities overwrite earlier ones with the same id, so the map holds the last input
  // reported for each call.
  for (const publicactivity::Activity& a : activities) inputs[a.id] = a.input;
  EXPECT_EQ(inputs["activity-1"], kOwnQuestionLetThrough);
  EXPECT_EQ(inputs["activity-2"], "");
}

}  // namespace
}  // namespace darovidiz::acp
