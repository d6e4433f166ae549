// The connection test against real MCP servers: the reference server of the MCP project and a
// scripted server on the official SDK playing one scenario per test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "acp/artifacts/record_json.h"
#include "mcpregistry/probe.h"
#include "mcpregistry/registry.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

using testutil::TempDir;

#ifdef DAROVIDIZ_NODE
constexpr const char* kNode = DAROVIDIZ_NODE;
#else
constexpr const char* kNode = "";
#endif

std::string Peer(std::string_view rel) {
  return std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/" + std::string(rel);
}
std::string ScriptedServer() { return Peer("mcp-server/server.mjs"); }
std::string EverythingServer() {
  return Peer(
      "mcp-server-everything/node_modules/@modelcontextprotocol/server-everything/dist/"
      "index.js");
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all, so no test goes on to register a
    // server with an empty command, which Validate refuses.
    if (std::string(kNode).empty()) GTEST_SKIP() << "no node";
  }

  // A registry with one server "s" running the scripted server on scenario.
  std::unique_ptr<Registry> With(const std::string& scenario,
                                 std::map<std::string, std::string> refs = {},
                                 Options options = {}) {
    // The unnamed stream is closed at the end of this statement, so the scenario is on disk before
    // a server can read it. Every call writes the same scenario.json: a registry from an earlier
    // call would play the newest scenario, so use one registry before asking for the next.
    std::ofstream(dir_.Join("scenario.json")) << scenario;
    // The counter gives each registry a file name of its own ("mcp-servers-1.json", then 2). Open
    // therefore finds no file and starts at revision 0, the revision the Replace below has to
    // name.
    auto r = *Registry::Open(dir_.Join("mcp-servers-" + std::to_string(++opened_) + ".json"),
                             std::move(options));
    Server s;
    s.id = "s";
    s.name = "scripted";
    s.command = kNode;
    s.args = std::vector<std::string>{ScriptedServer(), dir_.Join("scenario.json")};
    // Without references env_refs stays absent, which the registry keeps apart from an empty map.
    if (!refs.empty()) s.env_refs = refs;
    s.enabled = false;  // a disabled record is tested all the same
    s.harness = "codex";
    s.scope = "session";
    s.scope_id = "x";
    EXPECT_TRUE(r->Replace({0, std::vector<Server>{s}}));
    return r;
  }

  TempDir dir_;
  int opened_ = 0;
};

// Builds a page list of one tool each: Pages(2, false) gives [["t0"],["t1"]], and with last_cursor
// an empty page follows, [["t0"],["t1"],[]]. The comma before that last page is written
// unconditionally, so last_cursor needs n of at least 1.
std::string Pages(int n, bool last_cursor) {
  std::string pages = "[";
  for (int i = 0; i < n; ++i)
    pages += (i ? "," : "") + std::string("[\"t") + std::to_string(i) + "\"]";
  if (last_cursor) pages += ",[]";
  return pages + "]";
}

TEST_F(ProbeTest, ScenariosGiveTheirStatus) {
  struct Case {
    std::string scenario;
    std::string status;
    std::vector<std::string> tools;
  };
  // A scenario without "pages" offers the single tool "echo". The failing rows expect no tools
  // even where some were listed before the fault, as with "a" repeated on a second page. The last
  // two rows mark the page limit from both sides: eight pages connect, while a ninth fails
  // although it is empty.
  const std::vector<Case> cases{
      {R"({"pages":[["a","b"],["c"]]})", "connected", {"a", "b", "c"}},
      {R"({"pages":[[]]})", "connected", {}},
      {R"({"pages":[["a"],["a"]]})", "failed", {}},
      {R"({"protocolVersion":"2025-06-18"})", "connected", {"echo"}},
      {R"({"protocolVersion":"2025-03-26"})", "connected", {"echo"}},
      {R"({"protocolVersion":"2099-01-01"})", "failed", {}},
      {R"({"noTools":true})", "failed", {}},
      {R"({"before":["{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}"]})",
       "connected",
       {"echo"}},
      {R"({"before":["{\"jsonrpc\":\"2.0\",\"id\":1.5,\"result\":{}}"]})", "failed", {}},
      {R"({"before":["starting up"]})", "failed", {}},
      {R"({"pages":)" + Pages(8, false) + "}",
       "connected",
       {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {R"({"pages":)" + Pages(8, true) + "}", "failed", {}},
  };
  for (const Case& c : cases) {
    auto r = With(c.scenario);
    // Test returns only when the exchange is over, so the next turn of the loop may overwrite the
    // scenario file.
    const TestResult got = r->Test(sync::Background(), "s");
    EXPECT_EQ(got.status, c.status) << c.scenario;
    EXPECT_EQ(got.tools, c.tools) << c.scenario;
    EXPECT_EQ(got.agent_exposure, "unverified");
  }
}

TEST_F(ProbeTest, TheReferenceServerConnectsWithItsTools) {
  auto r = *Registry::Open(dir_.Join("mcp-servers.json"));
  Server s;
  s.id = "everything";
  s.name = "everything";
  s.command = kNode;
  s.args = std::vector<std::string>{EverythingServer(), "stdio"};
  s.harness = "codex";
  s.scope = "project";
  s.scope_id = "p";
  ASSERT_TRUE(r->Replace({0, std::vector<Server>{s}}));
  const TestResult got = r->Test(sync::Background(), "everything");
  ASSERT_EQ(got.status, "connected");
  // Two known tools are looked up instead of comparing the whole list, so the test holds when the
  // reference server gains others.
  EXPECT_NE(std::find(got.tools.begin(), got.tools.end(), "echo"), got.tools.end());
  EXPECT_NE(std::find(got.tools.begin(), got.tools.end(), "get-sum"), got.tools.end());
  const std::string json = EncodeTestResult(got);
  EXPECT_TRUE(json.starts_with(R"({"status":"connected","tools":[{"name":)")) << json;
  // An unknown id gives an ordinary "failed" result, not an error of another kind. The encoded
  // form shows that its tool list is written as [] and not as null.
  EXPECT_EQ(r->Test(sync::Background(), "missing").status, "failed");
  EXPECT_EQ(EncodeTestResult(r->Test(sync::Background(), "missing")),
            R"({"status":"failed","tools":[],"agentExposure":"unverified"})");
}

TEST_F(ProbeTest, TheChildSeesOnlyTheFixedVariablesAndItsReferences) {
  Options o;
  const std::string planted = "planted-secret-77e1";
  // Stands in for the process environment, so the result does not depend on the machine. HIDDEN is
  // set here but is neither a fixed variable nor referenced, so it must not reach the child.
  o.lookup_env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return "/usr/bin:/bin";
    if (name == "HOME") return "/home/someone";
    if (name == "GITHUB_TOKEN") return "gh-value";
    if (name == "HIDDEN") return "hidden";
    return std::nullopt;
  };
  // The list governs references only: PATH reaches the child without being named here.
  o.env_passthrough = {"GITHUB_TOKEN"};
  // The path goes into the JSON text unescaped, so the temporary directory's name must hold no
  // quote or backslash.
  auto r =
      With(R"({"envFile":")" + dir_.Join("env.json") + R"("})",
           {{"TOKEN", "GITHUB_TOKEN"}, {"API_KEY", "secret:api"}, {"HOME", "GITHUB_TOKEN"}}, o);
  // LookupReference finds no secret until a key is installed, so "secret:api" needs this step as
  // well as the stored value.
  ASSERT_TRUE(r->ConfigureSecretKey(std::string(32, 'k')));
  ASSERT_TRUE(r->PutSecret("api", planted));
  ASSERT_EQ(r->Test(sync::Background(), "s").status, "connected");
  canonical::Value env = *acp::DecodeOneJSON(testutil::ReadFile(dir_.Join("env.json")));
  // Comparing the complete map also proves what is missing: HIDDEN, and the six fixed variables
  // for which the lookup gives no value. Copying into a std::map takes the order of the variables
  // out of the comparison.
  std::map<std::string, std::string> seen;
  for (const auto& [k, v] : env.AsObject()) seen[std::string(k)] = v.AsString();
  // A reference named like a fixed variable replaces it.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                      {"HOME", "gh-value"},
                                                      {"TOKEN", "gh-value"},
                                                      {"API_KEY", planted}}));
}

// Covers both ways a reference can fail: a variable that is not in env_passthrough, here empty,
// and a secret in a registry without a key.
TEST_F(ProbeTest, AnUnsetReferenceNeedsAuthenticationAndStartsNothing) {
  auto r = With(R"({"pidFile":")" + dir_.Join("pid") + R"("})", {{"TOKEN", "NOT_PASSED"}});
  const TestResult got = r->Test(sync::Background(), "s");
  EXPECT_EQ(got.status, "needs_authentication");
  EXPECT_TRUE(got.tools.empty());
  // The scripted server writes its process id to this file when it runs, so the missing file shows
  // that no process was started.
  EXPECT_NE(::access(dir_.Join("pid").c_str(), F_OK), 0);
  auto secret = With(R"({"pidFile":")" + dir_.Join("pid") + R"("})", {{"TOKEN", "secret:none"}});
  EXPECT_EQ(secret->Test(sync::Background(), "s").status, "needs_authentication");
}

// Empty text gives -1, which AwaitPid takes as not written yet. Text that does not start with a
// number makes std::stol throw.
pid_t ReadPid(const std::string& path) {
  const std::string text = testutil::ReadFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Waits (without a bound of its own: the test's own time limit ends a hang) until path holds a
// process id.
pid_t AwaitPid(const std::string& path) {
  pid_t pid = -1;
  while ((pid = ReadPid(path)) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

TEST_F(ProbeTest, ASilentServerTimesOutWithItsGroupKilledAndASecondTestIsBusy) {
  auto r = With(R"({"silent":true,"grandchild":true,"pidFile":")" + dir_.Join("pid") + R"("})");
  TestResult first;
  // Test blocks until its time limit, 8 s with the default options, so it needs a thread of its
  // own while the second call is made.
  std::thread running([&] { first = r->Test(sync::Background(), "s"); });
  // The process ids appear only once the first test has started its server, so the second call
  // below is sure to find the slot taken. Without this wait it could win the slot itself.
  const pid_t pid = AwaitPid(dir_.Join("pid"));
  const pid_t grandchild = AwaitPid(dir_.Join("pid.child"));
  const TestResult second = r->Test(sync::Background(), "s");
  EXPECT_EQ(second.status, "busy");
  EXPECT_TRUE(second.tools.empty());
  // The join must come before first is read, because the other thread writes it.
  running.join();
  EXPECT_EQ(first.status, "timeout");
  // Checked once without waiting: the server itself must be gone by the time Test returns. Only
  // the grandchild is polled for.
  EXPECT_FALSE(platform::process::Alive(pid));
  // The grandchild was in the group; once its parent died it is reaped by the system.
  while (platform::process::Alive(grandchild)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The slot is free again.
  EXPECT_EQ(r->Test(sync::Background(), "missing").status, "failed");
}

TEST_F(ProbeTest, AnEndedCallerContextAnswersTimeout) {
  auto r = With(R"({"silent":true})");
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  // Cancelled before the call, so the status comes from the caller's context and not from the
  // test's own limit. Both ends are reported as "timeout".
  cancel();
  EXPECT_EQ(r->Test(ctx, "s").status, "timeout");
}

}  // namespace
}  // namespace darovidiz::mcpregistry
