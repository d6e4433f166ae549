// The mcp subcommand: its ordered checks in-process (exact texts, nothing read or opened
// early), and as a child started by the official MCP SDK client with a real private bridge.
#include "cmd/darovidiz/mcp_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "mcpbridge/private_bridge.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::cmd {
namespace {

using namespace std::chrono_literals;

// Tests the mcp subcommand at two levels. In-process runs pass a recording variable lookup and
// descriptors of -1, so they can show which check refused and what had been read by then. Child
// runs start the built executable through a Node client that follows a JSON list of steps and
// prints a report, which the tests decode and inspect. The last test also puts a real private
// bridge with a fake host behind the child and coordinates cancellation through a marker file. The
// fixture's home starts without a database, so tests that need an open Core call Upgrade first.
class MCPCommandTest : public testing::CoreOnlyTest {
 protected:
  // Runs the subcommand in-process with the given variables; records every name read.
  Status Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // emplace keeps an entry that is already there, so a case may supply its own VANTOREL_HOME.
    env.emplace("VANTOREL_HOME", home_);
    // Cleared on each run, so the recorded names belong to the latest call alone.
    reads_.clear();
    // Captures env by value and the fixture by pointer; an unset variable reads as an empty
    // string, the form the command tests for.
    Getenv getenv = [this, env](std::string_view name) -> std::string {
      reads_.insert(std::string(name));
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    std::ostringstream err;
    // The descriptors of -1 are enough because the in-process cases are expected to fail before
    // serving starts.
    return ServeMCP(args, -1, -1, err, getenv);
  }
  // A set, so count gives 0 or 1 however often a name was read; 1 means "read at least once".
  std::set<std::string> reads_;
};

TEST_F(MCPCommandTest, RefusalsComeInOrderBeforeAnythingIsOpened) {
  const std::string r = root_;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;  // empty: only that it fails
  };
  // Some cases break several rules to pin the order. "extra" without a root must report the
  // positional argument, and a link start with --host but no private bridge must report the link
  // text, not the incomplete private descriptor. In the last case hosts "a" and "b" pass the
  // per-pair loop, since no other surface is in use, and fail in the comparison that follows it.
  const std::vector<Case> cases = {
      {"help", {"-h"}, {}, ""},
      {"unknown flag", {"--nope"}, {}, ""},
      {"positional",
       {"--runtime-workspace-root", r, "extra"},
       {},
       "MCP stdio does not accept positional arguments"},
      {"positional before the root check",
       {"extra"},
       {},
       "MCP stdio does not accept positional arguments"},
      {"no root", {}, {}, "runtime workspace root must be absolute"},
      {"relative root",
       {"--runtime-workspace-root", "ws"},
       {},
       "runtime workspace root must be absolute"},
      {"blank workspace",
       {"--workspace-root", r, "--workspace", " "},
       {},
       "workspace and agent are required"},
      {"grok model",
       {"--runtime-workspace-root", r, "--acp-grok-model", "x"},
       {},
       "MCP stdio is Base-only and does not accept provider runtime authority"},
      {"runtime manifest",
       {"--runtime-workspace-root", r, "--runtime-manifest", "/m"},
       {},
       "MCP stdio is Base-only and does not accept provider runtime authority"},
      {"binding-only without session",
       {"--runtime-workspace-root", r, "--binding-only"},
       {},
       "binding-only MCP requires an explicit session"},
      {"binding-only with a session of Unicode white space",
       {"--runtime-workspace-root", r, "--binding-only", "--session", "\u00a0\u2003"},
       {},
       "binding-only MCP requires an explicit session"},
      {"link without session",
       {"--runtime-workspace-root", r, "--vantorel-link-only"},
       {},
       "VantorelLink MCP requires an explicit parent session without other surfaces or private "
       "extensions"},
      {"link with a host",
       {"--runtime-workspace-root", r, "--vantorel-link-only", "--session", "s", "--host", "h"},
       {},
       "VantorelLink MCP requires an explicit parent session without other surfaces or private "
       "extensions"},
      {"link with a runtime context",
       {"--runtime-workspace-root", r, "--vantorel-link-only", "--session", "s"},
       {{"VANTOREL_MCP_RUNTIME_CONTEXT", "{}"}},
       "VantorelLink MCP requires an explicit parent session without other surfaces or private "
       "extensions"},
      {"host alone",
       {"--runtime-workspace-root", r, "--session", "s", "--host", "h"},
       {},
       "private MCP descriptor is incomplete"},
      {"host of Unicode white space",
       {"--runtime-workspace-root", r, "--session", "s", "--host", "\u3000", "--private-bridge",
        "http://127.0.0.1:1"},
       {{"VANTOREL_MCP_CAPABILITY", "cap"}},
       "private MCP descriptor is incomplete"},
      {"no capability",
       {"--runtime-workspace-root", r, "--session", "s", "--host", "h", "--private-bridge",
        "http://127.0.0.1:1"},
       {},
       "private MCP descriptor is incomplete"},
      {"computer hosts differ",
       {"--runtime-workspace-root", r, "--session", "s", "--browser-bridge", "http://127.0.0.1:1",
        "--browser-host", "a", "--computer-bridge", "http://127.0.0.1:2", "--computer-host", "b"},
       {},
       "computer MCP descriptor is incomplete"},
      {"computer-only without computer",
       {"--runtime-workspace-root", r, "--session", "s", "--computer-only"},
       {},
       "computer-only MCP descriptor is incomplete"},
      {"interaction-only without bridges",
       {"--runtime-workspace-root", r, "--session", "s", "--interaction-only"},
       {},
       "incomplete interaction descriptor"},
      {"question bridge without host",
       {"--runtime-workspace-root", r, "--session", "s", "--question-bridge", "http://127.0.0.1:1"},
       {},
       "incomplete interaction descriptor"},
      {"interaction hosts differ",
       {"--runtime-workspace-root", r, "--session", "s", "--question-bridge", "http://127.0.0.1:1",
        "--question-host", "a", "--mcp-config-bridge", "http://127.0.0.1:2", "--mcp-config-host",
        "b"},
       {},
       "interaction host mismatch"},
  };
  for (const Case& c : cases) {
    Status st = Run(c.args, c.env);
    ASSERT_FALSE(st.has_value()) << c.name;
    // The help and unknown-flag cases leave the text open: they are refused while parsing, before
    // the ordered checks run.
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
    // Opening the Core is what needs the state home, so an unread variable and a missing directory
    // together show that the refusal came first.
    EXPECT_EQ(reads_.count("VANTOREL_HOME"), 0u) << c.name << ": the state home was read early";
    EXPECT_FALSE(std::filesystem::exists(home_)) << c.name << ": the state home was made";
    // Matches both positional cases. That check precedes every variable lookup, so the set must be
    // empty, not merely lack the home.
    if (c.name.starts_with("positional")) {
      EXPECT_TRUE(reads_.empty()) << c.name;
    }
  }
}

// Combinations the checks accept: the command goes on to the state home (and, without a Core
// database there, fails opening it).
TEST_F(MCPCommandTest, AcceptedCombinationsReachTheCoreOpening) {
  const std::string r = root_;
  // One case for each permissive path: no session at all, a private pair that binding-only leaves
  // unchecked, and two surfaces that share host "a".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"catalog", {"--runtime-workspace-root", r}},
      {"binding-only without a capability",
       {"--runtime-workspace-root", r, "--binding-only", "--session", "s", "--host", "h",
        "--private-bridge", "http://127.0.0.1:1"}},
      {"browser host equal to computer host",
       {"--runtime-workspace-root", r, "--session", "s", "--browser-bridge", "http://127.0.0.1:1",
        "--browser-host", "a", "--computer-bridge", "http://127.0.0.1:2", "--computer-host", "a"}},
  };
  for (const auto& [name, args] : cases) {
    Status st = Run(args);
    // A read of the home is the sign that the checks passed, since the run fails either way and
    // the status alone could not tell the two apart.
    EXPECT_EQ(reads_.count("VANTOREL_HOME"), 1u) << name << ": refused by a check";
    // Holds for the binding-only case too: it names a host and a bridge, yet Check skips the
    // capability lookup in that mode.
    EXPECT_EQ(reads_.count("VANTOREL_MCP_CAPABILITY"), 0u) << name;
    ASSERT_FALSE(st.has_value()) << name;
  }
}

TEST_F(MCPCommandTest, DescriptorFaultsFoundAfterTheCoreOpened) {
  // Creates the database, without which both runs would stop at opening the Core and not reach the
  // descriptor faults.
  ASSERT_TRUE(Upgrade());
  // A browser bridge without its host passes Check, which looks at the browser pair for
  // completeness in no mode, so the refusal comes from the step that builds the clients.
  Status st = Run({"--runtime-workspace-root", root_, "--session", "s", "--browser-bridge",
                   "http://127.0.0.1:1"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "browser MCP descriptor is incomplete");
  // Session, host, bridge and capability are all filled, which satisfies Check. The private
  // client's constructor then rejects the descriptor, and its message is passed on unchanged.
  st = Run({"--runtime-workspace-root", root_, "--session", "s", "--host", "h", "--private-bridge",
            "http://127.0.0.1:1/"},
           {{"VANTOREL_MCP_CAPABILITY", "secret-capability"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mcpserver: invalid private bridge descriptor");
}

// A fake multi-agent grant verifier that accepts every grant.
class FakeVerifier : public mcpbridge::MultiAgentGrantVerifier {
 public:
  // An ok status for whatever it is given, so the outcome of the bridge test does not depend on a
  // stored grant.
  errors::Status VerifyMultiAgentGrant(const mcpserver::CallContext&, const mcpserver::Scope&, bool,
                                       std::string_view, int64_t, std::string_view) override {
    return {};
  }
};

// A fake session host: list answers fixed bytes; delegate writes a marker file and blocks until
// its request ends.
class FakeSessionHost : public mcpserver::MultiAgentHost {
 public:
  explicit FakeSessionHost(std::string marker) : marker_(std::move(marker)) {}
  using R = errors::Result<canonical::Value>;
  R MultiAgentDelegate(const mcpserver::CallContext& ctx, const mcpserver::Scope& s,
                       const canonical::Object&) override {
    {
      // The test thread is waiting for the client process while this runs, so the call arrives on
      // another thread and the scope needs the lock.
      std::lock_guard lock(mu);
      delegated_scope = s;
    }
    // Written after the scope is stored, so whoever sees the marker can rely on the scope being
    // set. The temporary stream closes at the end of the statement, before the wait begins.
    std::ofstream(marker_) << "blocked";
    // Blocks until the request's context ends. A cancellation that did not travel from the client
    // through the child and the bridge would leave the call hanging here.
    ctx.Wait();
    return errors::Fail(ctx.Err().error());
  }
  R MultiAgentFindModels(const mcpserver::CallContext&, const mcpserver::Scope&,
                         const canonical::Object&) override {
    return errors::Fail("fake session host: no models");
  }
  R MultiAgentList(const mcpserver::CallContext&, const mcpserver::Scope&,
                   const canonical::Object&) override {
    // The "configured" member is what the test later looks for, to show that this answer came back
    // through the bridge and the child.
    return canonical::Decode(R"({"configured":true,"schema_version":1,"tasks":[]})");
  }
  R MultiAgentMessage(const mcpserver::CallContext&, const mcpserver::Scope&,
                      const canonical::Object&) override {
    return errors::Fail("fake session host: no message");
  }
  R MultiAgentStop(const mcpserver::CallContext&, const mcpserver::Scope&,
                   const canonical::Object&) override {
    return errors::Fail("fake session host: no stop");
  }
  // Guards delegated_scope, which a delegate call writes and the test reads at the end.
  std::mutex mu;
  // Empty until a delegate call arrives; a later call overwrites the earlier scope.
  std::optional<mcpserver::Scope> delegated_scope;

 private:
  std::string marker_;
};

// A number of the client's report (its reader gives floats), or -1.
double Number(const canonical::Value& v) {
  // The client's report passes through a lenient decoder, so 409 may arrive as 409.0. The fallback
  // of -1 equals none of the expected values, so a value of another type fails the comparison.
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsInt()) return static_cast<double>(v.AsInt().Int64().first);
  return -1;
}

const std::string kPeer =
    std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/mcp-client/client.mjs";

// Runs the client with the executable and its arguments and returns the decoded report. Failures
// are recorded with EXPECT because the ASSERT macros need a void function; the caller gets Null
// and must stop on its own IsObject assertion.
canonical::Value RunPeer(const std::string& dir, const std::string& steps,
                         const std::vector<std::string>& args) {
  const std::string path = dir + "/steps.json";
  // The temporary stream closes at the semicolon, so the file is complete before the client is
  // started.
  std::ofstream(path) << steps;
  std::vector<std::string> argv = {"node", kPeer, path, DAROVIDIZ_EXECUTABLE, "mcp"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::oracle::RunCommand(argv);
  EXPECT_TRUE(out) << "the SDK client failed (run scripts/bootstrap.sh to install it)";
  if (!out) return canonical::Value(canonical::Null{});
  auto v = canonical::DecodeLenient(*out);
  EXPECT_TRUE(v) << *out;
  return v ? *v : canonical::Value(canonical::Null{});
}

TEST_F(MCPCommandTest, ServesTheCatalogAsAChildOfTheSDKClient) {
  ASSERT_TRUE(Upgrade());
  // The path is spliced into JSON as it stands, so the test home must contain no character that
  // JSON would need escaped.
  const std::string steps =
      R"({"env":{"VANTOREL_HOME":")" + home_ + R"("},"wait_exit":true,"steps":[{"op":"list"}]})";
  // No --session is given, so the server takes the catalog path.
  canonical::Value report = RunPeer(tmp_.path(), steps, {"--runtime-workspace-root", root_});
  ASSERT_TRUE(report.IsObject());
  const auto o = report.AsObject();
  ASSERT_TRUE(o.Find("steps") && o.Find("exit")) << canonical::Encode(report).value_or("");
  const auto& first = o.Find("steps")->AsArray()[0];
  ASSERT_TRUE(first.AsObject().Find("tools")) << canonical::Encode(first).value_or("");
  // The exact size pins the catalog: adding or removing a tool there needs a change here as well.
  EXPECT_EQ(first.AsObject().Find("tools")->AsArray().size(), 6u);
  // The client closing the input is an ordinary end, so the child must exit with 0.
  EXPECT_EQ(Number(*o.Find("exit")), 0);
}

TEST_F(MCPCommandTest, FailsAsAChildWithStatusOneAndTheStartupLine) {
  // Standard error is merged into the captured output, and the final echo both records the child's
  // status and lets the shell itself exit with 0. The stray word is refused by the first check, so
  // no state home is needed.
  auto out = platform::oracle::RunCommand(
      {"sh", "-c", std::string(DAROVIDIZ_EXECUTABLE) + " mcp extra 2>&1; echo \"rc=$?\""});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("darovidiz: startup failed\ndarovidiz: ")) << *out;
  EXPECT_TRUE(out->ends_with("; see \"darovidiz help mcp\"\nrc=1\n")) << *out;
}

TEST_F(MCPCommandTest, PrivateBridgeToolsReachTheHostAndATerminateCancelsTheCall) {
  ASSERT_TRUE(Upgrade());
  {
    // A parent session "sess-parent", opened by the creation of its root goal.
    Config c = ConfigFor(root_);
    // Opened and closed within this block, so the test no longer holds the database when the child
    // opens it.
    auto core = OpenCoreOnly(core::CallContext(), getenv_, false, c, err_);
    ASSERT_TRUE(core) << core.error().Message();
    core::CommandMeta m = DashboardMeta("sess-parent", "goal-key-1");
    core::CreateGoalCommand goal;
    goal.goal_id = "goal-root";
    goal.title = "Ship";
    goal.description = "Ship it";
    goal.status = "active";
    domain::CompletionCriterion crit;
    crit.criterion_id = "crit-1";
    crit.description = "Shipped";
    crit.updated_at = platform::time::Instant{1714554000, 0};
    goal.criteria.push_back(crit);
    goal.stamp_criteria_at_creation = true;
    auto created = core->service->CreateGoal(core::CallContext(), m, goal);
    ASSERT_TRUE(created) << created.error().Message();
    // Asserted because the child depends on the session that this block has stored.
    ASSERT_TRUE(core->close());
  }
  const std::string marker = tmp_.Join("blocked");
  auto host = std::make_shared<FakeSessionHost>(marker);
  auto bridge = mcpbridge::PrivateBridge::NewWithVerifier(host, std::make_shared<FakeVerifier>());
  ASSERT_TRUE(bridge);
  // The session and host here must equal the --session and --host values given to the child below,
  // since the grant is issued for this scope.
  mcpserver::Scope scope;
  scope.workspace.workspace_id = "local";
  scope.actor.actor_id = "dashboard-browser";
  scope.session_id = "sess-parent";
  scope.host_id = "codex";
  // The 600 s lifetime leaves room for the whole client run, including the 20 s timeout of one of
  // its steps.
  auto grant = (*bridge)->GrantMultiAgentStable(core::CallContext(), std::string(64, 'a'), false, 1,
                                                "lease-1", scope, 600s);
  ASSERT_TRUE(grant);
  // The outcomes are indexed in this order: 0 lists the tools, 1 calls the host's list, 2
  // delegates and is aborted by the client, 3 lists again, 4 delegates and is interrupted by
  // SIGTERM, 5 lists once more. The capability travels in the environment, where Check looks for
  // it, and the bridge's URL goes in the arguments.
  const std::string steps = R"({"env":{"VANTOREL_HOME":")" + home_ +
                            R"(","VANTOREL_MCP_CAPABILITY":")" + grant->capability +
                            R"("},"wait_exit":true,"steps":[
      {"op":"list"},
      {"op":"call","name":"vantorel_multiagent_list","arguments":{"request":{}}},
      {"op":"call","name":"vantorel_multiagent_delegate","arguments":{"request":{"name":"n"}},
       "abort_when":")" + marker +
                            R"("},
      {"op":"list","timeout_ms":20000},
      {"op":"call","name":"vantorel_multiagent_delegate","arguments":{"request":{"name":"n"}},
       "signal":"SIGTERM","signal_when":")" +
                            marker + R"("},
      {"op":"list"}]})";
  canonical::Value report = RunPeer(tmp_.path(), steps,
                                    {"--runtime-workspace-root", root_, "--session", "sess-parent",
                                     "--host", "codex", "--private-bridge", grant->url});
  ASSERT_TRUE(report.IsObject());
  const auto outcomes = report.AsObject().Find("steps")->AsArray();
  // Must hold before the fixed indexes below are used.
  ASSERT_EQ(outcomes.size(), 6u);
  // The call the client gave up (the SDK's notifications/cancelled) ends without an answer, which
  // the client would read as an error of the connection, and serving goes on.
  EXPECT_TRUE(outcomes[2].AsObject().Find("error")) << canonical::Encode(report).value_or("");
  EXPECT_TRUE(outcomes[3].AsObject().Find("tools")) << canonical::Encode(report).value_or("");
  const std::string client_errors =
      canonical::Encode(*report.AsObject().Find("client_errors")).value_or("");
  // An empty array means that the late or missing answer to the aborted call caused no protocol
  // error. The cut at 400 characters just keeps a failure message short.
  EXPECT_EQ(client_errors.substr(0, 400), "[]");
  // Collected into a set so that the order of the tools does not matter and further tools are
  // allowed.
  std::set<std::string> names;
  for (const auto& t : outcomes[0].AsObject().Find("tools")->AsArray()) {
    names.insert(std::string(t.AsObject().Find("name")->AsString()));
  }
  for (std::string_view n : {"vantorel_multiagent_list", "vantorel_multiagent_delegate",
                             "vantorel_multiagent_stop", "vantorel_multiagent_find_models"}) {
    EXPECT_TRUE(names.contains(std::string(n))) << n;
  }
  const auto list = outcomes[1].AsObject().Find("result")->AsObject();
  // A missing isError counts as success, so the flag is read just when it is present.
  EXPECT_FALSE(list.Find("isError") && list.Find("isError")->AsBool());
  EXPECT_EQ(list.Find("structuredContent")->AsObject().Find("configured")->AsBool(), true);
  // Unlike the call the client gave up, this one is answered: the signal cancels the server's
  // context, the blocked delegate returns, and the client receives a tool error with its code and
  // status.
  const auto del = outcomes[4].AsObject().Find("result")->AsObject();
  ASSERT_TRUE(del.Find("isError")->AsBool());
  const auto fault = del.Find("structuredContent")->AsObject();
  EXPECT_EQ(fault.Find("code")->AsString(), "multi_agent_private_canceled");
  EXPECT_EQ(Number(*fault.Find("status")), 409);
  EXPECT_TRUE(outcomes[5].AsObject().Find("tools")) << "reading goes on after the signal";
  // SIGTERM cancels work in progress but does not decide the exit status; the child ends with 0
  // once its input ends.
  EXPECT_EQ(Number(*report.AsObject().Find("exit")), 0);
  {
    // The scope seen by the host must carry the session and host from the child's command line,
    // which shows that the identity survived the trip through the bridge.
    std::lock_guard lock(host->mu);
    ASSERT_TRUE(host->delegated_scope);
    EXPECT_EQ(host->delegated_scope->session_id, "sess-parent");
    EXPECT_EQ(host->delegated_scope->host_id, "codex");
  }
  (*bridge)->Close();
}

}  // namespace
}  // namespace darovidiz::cmd
