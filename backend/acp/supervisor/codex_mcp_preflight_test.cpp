// The readiness preflight of the Codex routes that start the session's MCP servers themselves:
// asked before session/prompt, polled while pending, and every malformed or failed answer a
// stable failure code with nothing sent after it.
#include "acp/supervisor/codex_mcp_preflight.h"

#include <gtest/gtest.h>

#include <atomic>

#include "acp/connection/failure_stage.h"
#include "acp/route/computer_binding_alias.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

using namespace std::chrono_literals;

const std::string kArtifact(64, 'c');

MCPServerStdio Server(std::string name) {
  return MCPServerStdio{
      std::move(name), "/usr/bin/env", {"mcp", "--workspace", "/w"}, {}, std::string(64, 'a')};
}

// The code of a preflight failure, or "" when err carries none.
std::string Code(const Err& err) {
  const auto* f = errors::As<MCPPreflightFailure>(err);
  return f != nullptr ? f->FailureCode() : "";
}

class PreflightTest : public SupervisorTest {
 protected:
  // A reviewed Codex route whose agent answers the preflight with the given byServer table.
  Route CodexRoute(const std::string& by_server,
                   std::string_view revision = "codex-acp-launch-v4-direct-session-binding") {
    Route r = RouteOf(Spec(R"({"methods":{"session/new":{"echoReceipts":true},
        "session/vantorel_mcp_preflight":)" +
                           by_server + R"(,
        "session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
                      "codex");
    r = ReviewedCodexRoute(std::move(r), kArtifact);
    r.identity->launch_policy_revision = std::string(revision);
    return r;
  }
  SubmitRequest Request(const Route& route, std::vector<MCPServerStdio> servers) {
    SubmitRequest r;
    r.turn_key = "turn-1";
    r.route = route;
    r.prompt = "Fix the bug";
    r.mcp_servers = std::move(servers);
    return r;
  }
  // The methods the agent received after the session was set up, preflight and prompt only.
  std::vector<std::string> TurnMethods() {
    std::vector<std::string> out;
    for (const std::string& m : ReceivedMethods()) {
      if (m == std::string(kPreflightMethod) || m == "session/prompt") out.push_back(m);
    }
    return out;
  }
};

TEST_F(PreflightTest, PendingPendingReadyThenThePrompt) {
  const Route route = CodexRoute(R"({"byServer":{"vantorel":[
      {"status":"pending","code":"mcp_start_pending"},
      {"status":"pending","code":"mcp_start_pending"},{}]}})");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route, {Server("vantorel")}));
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.result.outcome, "completed");
  EXPECT_EQ(TurnMethods(),
            (std::vector<std::string>{std::string(kPreflightMethod), std::string(kPreflightMethod),
                                      std::string(kPreflightMethod), "session/prompt"}));
  // Without the binding server, the session server must expose the child context tool.
  for (const canonical::Value& p : RequestParams(std::string(kPreflightMethod))) {
    EXPECT_EQ(canonical::Encode(p).value(),
              R"({"expectedTool":"vantorel_rsi_child_task_context","sessionId":"s-1"})");
  }
}

TEST_F(PreflightTest, AnswersThatFailTheTurnBeforeThePrompt) {
  const struct {
    const char* name;
    std::string entry;
    std::string code;
    size_t requests;
  } cases[] = {
      {"a fifth member", R"({"extra":"x"})", "mcp_preflight_invalid", 1},
      {"no code", R"({"drop":"code"})", "mcp_preflight_invalid", 1},
      {"another session", R"({"sessionId":"s-2"})", "mcp_preflight_invalid", 1},
      {"no server for the session server", R"({"drop":"server"})", "mcp_preflight_invalid", 1},
      {"another server", R"({"server":"vantorel_binding"})", "mcp_preflight_invalid", 1},
      {"ready with the pending code", R"({"code":"mcp_start_pending"})", "mcp_preflight_invalid",
       1},
      {"a status that is no text", R"({"status":1})", "mcp_preflight_invalid", 1},
      {"an unknown status", R"({"status":"starting","code":"mcp_start_pending"})",
       "mcp_preflight_invalid", 1},
      {"failed", R"({"status":"failed","code":"mcp_start_failed"})", "mcp_start_failed", 1},
      {"failed with another code", R"({"status":"failed","code":"mcp_start_cancelled"})",
       "mcp_preflight_invalid", 1},
      {"cancelled", R"({"status":"cancelled","code":"mcp_start_cancelled"})", "mcp_start_cancelled",
       1},
      {"an error reply", R"({"error":{"code":-32601,"message":"Method not found"}})",
       "mcp_preflight_unavailable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = CodexRoute(R"({"byServer":{"vantorel":[)" + c.entry + "]}}");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route, {Server("vantorel")}));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(Code(*out.error), c.code) << out.error->Message();
    const auto* d = errors::As<ErrorDetail>(*out.error);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, kKindProtocol);
    EXPECT_EQ(d->op, "before prompt dispatch");
    EXPECT_EQ(FailureStageOf(*out.error), "");
    EXPECT_NE(out.error->Message().find("acp: Vantorel tool host unavailable (" + c.code + ")"),
              std::string::npos)
        << out.error->Message();
    EXPECT_EQ(RequestParams(std::string(kPreflightMethod)).size(), c.requests);
    EXPECT_TRUE(RequestParams("session/prompt").empty());
  }
}

TEST_F(PreflightTest, WhichTurnsAreAsked) {
  const std::string pending_then_ready =
      R"({"byServer":{"vantorel":[{"status":"pending","code":"mcp_start_pending"},{}]}})";
  // No session server at all: refused before any request.
  {
    const Route route = CodexRoute(pending_then_ready, "codex-acp-launch-v3-session-mcp-ready");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route, {Server("user-x")}));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(Code(*out.error), "mcp_descriptor_missing");
    EXPECT_TRUE(TurnMethods().empty());
  }
  // Neither framework text nor servers; another launch revision: nothing is asked.
  {
    const Route route = CodexRoute(pending_then_ready);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route, {}));
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(TurnMethods(), std::vector<std::string>{"session/prompt"});
  }
  {
    const Route route = CodexRoute(pending_then_ready, "codex-acp-launch-v2");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route, {Server("vantorel")}));
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(TurnMethods(), std::vector<std::string>{"session/prompt"});
  }
  // The session-MCP revision asks for the binding tool, without naming it.
  {
    const Route route = CodexRoute(pending_then_ready, "codex-acp-launch-v3-session-mcp-ready");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    SubmitOutcome out = (*sup)->Submit(sync::Background(), Request(route, {Server("vantorel")}));
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(TurnMethods().size(), 3u);
    for (const canonical::Value& p : RequestParams(std::string(kPreflightMethod))) {
      EXPECT_EQ(canonical::Encode(p).value(), R"({"sessionId":"s-1"})");
    }
  }
}

// On the direct-binding route both servers are asked, side by side, each until it is ready.
TEST_F(PreflightTest, TheBindingServerIsAskedBesideTheSessionServer) {
  const std::string binding_answers = R"("vantorel_binding":[
      {"status":"pending","code":"mcp_start_pending"},
      {"status":"pending","code":"mcp_start_pending"},{}])";
  const struct {
    const char* name;
    std::string session_answers;  // of the session server
    int session_requests;
    std::string code;  // of the turn's failure; empty: the prompt is sent
  } cases[] = {
      {"both ready", R"([{"status":"pending","code":"mcp_start_pending"},{}])", 2, ""},
      // The binding check is waited for to its own end, not cut short.
      {"the session server failed", R"([{"status":"failed","code":"mcp_start_failed"}])", 1,
       "mcp_start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = CodexRoute(R"({"byServer":{"vantorel":)" + c.session_answers + "," +
                                   binding_answers + "}}");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    std::atomic<int> checks = 0;
    SubmitRequest req = Request(
        route, {Server("vantorel"), ComputerBindingAliasDescriptor(Server("vantorel")).value()});
    req.cancel_check = [&checks] {
      ++checks;
      return false;
    };
    SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
    int session = 0, binding = 0;
    for (const canonical::Value& p : RequestParams(std::string(kPreflightMethod))) {
      const std::string text = canonical::Encode(p).value();
      if (text == R"({"sessionId":"s-1"})") ++session;
      if (text == R"({"server":"vantorel_binding","sessionId":"s-1"})") ++binding;
    }
    EXPECT_EQ(session, c.session_requests);
    EXPECT_EQ(binding, 3);
    EXPECT_GE(checks.load(), c.session_requests + 3);  // before every request
    if (c.code.empty()) {
      ASSERT_FALSE(out.error) << out.error->Message();
      EXPECT_EQ(TurnMethods().back(), "session/prompt");
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(Code(*out.error), c.code) << out.error->Message();
    EXPECT_TRUE(RequestParams("session/prompt").empty());
  }
}

// A turn cancelled while pending ends before its next request; a runtime that stays pending ends
// with the deadline. The deadline comes second: the request it cuts short may reach the agent
// after the preflight has returned, so no count follows it.
TEST_F(PreflightTest, CancelledWhilePendingAndPendingForEver) {
  const Route route =
      CodexRoute(R"({"byServer":{"vantorel":[{"status":"pending","code":"mcp_start_pending"}]}})");
  auto conn = Ready(route.launch);
  ASSERT_NE(conn, nullptr);
  auto session = conn->Call(sync::Background(), "session/new",
                            canonical::Object{{"cwd", "/"}, {"mcpServers", canonical::Array{}}});
  ASSERT_TRUE(session) << session.error().Message();
  Timing timing(nullptr, nullptr);
  SubmitRequest req = Request(route, {Server("vantorel")});
  MCPPreflightOptions quick;
  quick.poll = 10ms;

  int asked = 0;
  req.cancel_check = [&asked] { return ++asked == 3; };
  quick.budget = 60s;
  Status canceled =
      RequireCodexSessionMCPReady(sync::Background(), *conn, "s-1", route, req, timing, quick);
  ASSERT_FALSE(canceled);
  const auto* d = errors::As<ErrorDetail>(canceled.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, kKindCanceled);
  EXPECT_EQ(d->op, "before prompt dispatch");
  EXPECT_NE(canceled.error().Message().find("turn canceled"), std::string::npos);
  EXPECT_EQ(RequestParams(std::string(kPreflightMethod)).size(), 2u);

  req.cancel_check = nullptr;
  quick.budget = 300ms;
  Status forever =
      RequireCodexSessionMCPReady(sync::Background(), *conn, "s-1", route, req, timing, quick);
  ASSERT_FALSE(forever);
  EXPECT_EQ(Code(forever.error()), "mcp_start_deadline");
  // The deadline ended a wait, not the agent's input: the connection stays.
  EXPECT_TRUE(conn->Usable());
  static_cast<void>(conn->Close());
}

TEST(MCPPreflightFailureTest, AnyOtherCodeReadsAsInvalid) {
  EXPECT_EQ(MCPPreflightFailure("mcp_start_failed").FailureCode(), "mcp_start_failed");
  EXPECT_EQ(MCPPreflightFailure("mcp_other").FailureCode(), "mcp_preflight_invalid");
  EXPECT_EQ(MCPPreflightError("mcp_other").Message(),
            "acp: Vantorel tool host unavailable (mcp_preflight_invalid)");
}

}  // namespace
}  // namespace darovidiz::acp
