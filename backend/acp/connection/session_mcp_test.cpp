#include "acp/connection/session_mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(const std::string& text) { return canonical::Decode(text).value(); }

// The servers of a request for the daemon sessions named (the daemon's descriptor form).
std::string Servers(const std::vector<std::string>& sessions) {
  std::string out = R"("mcpServers":[)";
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"name":"vantorel","command":"/bin/darovidiz","args":["mcp","--workspace","local",)"
           R"("--session",")" +
           sessions[i] + R"("],"env":[]})";
  }
  return out + "]";
}

TEST(SessionsOfMCPServers, TheSessionArgumentOfEachServerOnce) {
  EXPECT_EQ(SessionsOfMCPServers(JSON("{" + Servers({"s1", "s2", "s1"}) + "}")),
            (std::vector<std::string>{"s1", "s2"}));
  // A "--session" last, or followed by no text, names nothing; nor do malformed lists.
  EXPECT_TRUE(SessionsOfMCPServers(
                  JSON(R"({"mcpServers":[{"args":["mcp","--session"]},{"args":["--session",3]},)"
                       R"({"args":"--session s"},7]})"))
                  .empty());
  EXPECT_TRUE(SessionsOfMCPServers(JSON(R"({"mcpServers":{}})")).empty());
}

// Daemon session "s" opened on an agent session "a1"; whether the steps that follow leave it in
// use (a server of it that ends then took a live session's tools) or left by the daemon.
TEST(SessionMCPUses, ASessionIsInUseUntilTheDaemonLeavesEveryAgentSessionOfIt) {
  struct Step {
    std::string method;
    std::string params;
    std::string result = "{}";  // of a session/new
  };
  const std::string s = "{" + Servers({"s"}) + "}";
  struct Case {
    const char* name;
    std::vector<Step> after;
    bool in_use;
    bool retired = false;  // the session's runtime retired after the steps
  };
  const Case cases[] = {
      {"its prompts", {{"session/prompt", R"({"sessionId":"a1"})"}}, true},
      {"another daemon session opened and closed",
       {{"session/new", "{" + Servers({"t"}) + "}", R"({"sessionId":"a2"})"},
        {"session/close", R"({"sessionId":"a2"})"}},
       true},
      {"an agent session without servers closed",
       {{"session/new", R"({"mcpServers":[]})", R"({"sessionId":"a3"})"},
        {"session/close", R"({"sessionId":"a3"})"}},
       true},
      {"its agent session closed", {{"session/close", R"({"sessionId":"a1"})"}}, false},
      {"one of its two agent sessions closed",
       {{"session/load", R"({"sessionId":"a4",)" + Servers({"s"}) + "}"},
        {"session/close", R"({"sessionId":"a1"})"}},
       true},
      {"both of its agent sessions closed",
       {{"session/resume", R"({"sessionId":"a4",)" + Servers({"s"}) + "}"},
        {"session/close", R"({"sessionId":"a1"})"},
        {"session/close", R"({"sessionId":"a4"})"}},
       false},
      {"its runtime retired", {}, false, true},
      // A reconnect: the runtime retired, then a fresh agent session of it (which an agent may
      // serve from the same server process).
      {"opened again after its runtime retired", {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMCPUses uses;
    EXPECT_FALSE(uses.InUse("s"));
    uses.Requested("session/new", JSON(s));
    EXPECT_TRUE(uses.InUse("s"));
    uses.Answered("session/new", JSON(s), R"({"sessionId":"a1"})");
    for (const Step& step : c.after) {
      uses.Requested(step.method, JSON(step.params));
      uses.Answered(step.method, JSON(step.params), step.result);
    }
    if (c.retired) {
      uses.Retire("s");
      if (c.in_use) uses.Requested("session/new", JSON(s));
    }
    EXPECT_EQ(uses.InUse("s"), c.in_use);
  }
}

}  // namespace
}  // namespace darovidiz::acp
