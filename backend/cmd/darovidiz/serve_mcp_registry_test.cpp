// The external MCP registry through serve's gateway, as the dashboard page sends its requests:
// the server list under its revision, sealed secrets, connection tests of the MCP reference
// server, a restart, a secrets file sealed under another key; and a turn whose session gets the
// profile catalog's servers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/entry.h"
#include "cmd/darovidiz/mcp_registry.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "runtimepolicy/state.h"
#include "statepaths/paths.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;
namespace sync = platform::sync;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

// Distinctive texts that occur nowhere by chance, so a plain substring search of answers, logs and
// files proves whether either value leaked.
constexpr std::string_view kPlantedSecret = "planted-secret-5e7a1c";
constexpr std::string_view kPlantedVariable = "planted-variable-9b2d44";

// DAROVIDIZ_SOURCE_DIR has to expand to a string literal, because the path is joined to it by
// literal concatenation. The target sits under node_modules, so it exists only once the packages
// are installed; the fixtures check for it and skip otherwise.
const std::string kEverything = DAROVIDIZ_SOURCE_DIR
    "/backend/testutil/peers/mcp-server-everything/node_modules/@modelcontextprotocol/"
    "server-everything/dist/index.js";
const std::string kScripted = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/mcp-server/server.mjs";

// Every byte of every file under dir, searched for text.
std::vector<std::string> FilesHolding(const std::string& dir, std::string_view text) {
  // Returns the paths rather than a bool, so that a failed comparison with an empty vector prints
  // which files hold the text.
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    // Directories and other entries that are not regular files have no content to read and are
    // passed over.
    if (!entry.is_regular_file()) continue;
    if (testutil::ReadFile(entry.path()).find(text) != std::string::npos) {
      out.push_back(entry.path());
    }
  }
  return out;
}

// One turn of a new session of host opencode through the gateway, as the page sends it; the
// turn's event stream.
std::string OneTurnThroughThePage(const std::string& origin, const std::string& title,
                                  const std::string& key, std::string* session = nullptr) {
  // The order of calls matters: the runtime lease comes first, then the session, then the turn,
  // whose requests carry the lease's id in their headers. A failure on the way is recorded with
  // EXPECT and yields an empty stream, which the caller's check for a completed turn then reports
  // as well.
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  const std::string leased = testing::ConnectRuntime(page, origin);
  EXPECT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  const std::string id = testing::NewBridgeSession(origin, title);
  EXPECT_FALSE(id.empty());
  // Set before the empty check, so the caller can tell a session that was not created (empty id)
  // from a turn that was refused (id set, empty stream).
  if (session != nullptr) *session = id;
  if (id.empty()) return "";
  const std::vector<std::string> lease = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
  // Puts the two lease headers before the request's own arguments. Both the POST and the event
  // reads go through it, so they run under the same lease.
  auto with_lease = [&](std::vector<std::string> a) {
    a.insert(a.begin(), lease.begin(), lease.end());
    return testing::CurlWith(page, std::move(a));
  };
  const std::string turns = origin + "/session-host-api/v2/sessions/" + id + "/turns";
  // With respond-async the POST is answered 202 at once and the outcome is read from the turn's
  // event stream instead. The key serves twice: as the idempotency key in the body and as the
  // turn's path segment in the events URL.
  const std::string posted = with_lease(
      {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
       R"({"input":"Say hello.","idempotency_key":")" + key + R"(","expected_generation":0})",
       turns});
  EXPECT_TRUE(posted.starts_with("202 ")) << posted;
  if (!posted.starts_with("202 ")) return "";
  // TurnEvents supplies the position to read after, and each call fetches the stream from there.
  // The four characters cut off are the status and space that precede the body, as in "200 ".
  return testing::TurnEvents([&](int64_t after) {
    return with_lease({"-N", "--max-time", "30",
                       turns + "/" + key + "/events?after=" + std::to_string(after)})
        .substr(4);
  });
}

// Runs the daemon against one home and state root per test, and gathers all gateway answers and
// diagnostics so that a test can search them for planted values at its end.
class ServeMCPRegistryTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    // A skip or return inside the base SetUp leaves only that function, so it has to be checked
    // again here before anything is registered.
    if (IsSkipped()) return;
    if (!stdfs::exists(kEverything)) GTEST_SKIP() << "no MCP reference server (bootstrap)";
    Register(testing::kOneModelScenario);
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = testing::GenericServeArgs(root_, node_, registrations_);
    // The space after the comma is deliberate: names in the list are trimmed. PLANTED_ENV is
    // passed through and NOT_PASSED is left out, which the connection tests rely on. The debug and
    // diagnostics flags make the daemon's log output part of the leak search.
    a.insert(a.end(),
             {"-mcp-env-passthrough", "PLANTED_ENV, HOME", "-debug-runtime", "-diagnostics"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // curl through the gateway with the token and, unless client is empty, the client header.
  std::string Call(const std::string& origin, std::vector<std::string> args,
                   const std::string& client = "dashboard-v1") {
    std::vector<std::string> h = {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
                                  "-H", "Origin: " + origin,
                                  "-H", "Sec-Fetch-Site: same-origin",
                                  "-H", "Content-Type: application/json"};
    // An empty client leaves the header out entirely rather than sending it with an empty value,
    // which is how the refusal for a missing client is reached.
    if (!client.empty()) h.insert(h.end(), {"-H", "X-Vantorel-MCP-Client: " + client});
    h.insert(h.end(), args.begin(), args.end());
    const std::string answer = Curl(h);
    // Only requests made through Call are kept here, so a request whose answer should be covered
    // by the leak search has to use it instead of Curl.
    answers_ += answer + "\n";
    return answer;
  }

  // refs is JSON text and goes in without quotes, for example {"T":"NOT_PASSED"}. The id varies
  // while name and command stay the same, so two entries can differ only in id and in what they
  // reference.
  std::string Server(std::string_view id, std::string_view refs) {
    return R"({"id":")" + std::string(id) + R"(","name":"everything","command":")" + node_ +
           R"(","args":[")" + kEverything + R"(","stdio"],"envRefs":)" + std::string(refs) +
           R"(,"enabled":true,"harness":"codex","scope":"session","scopeId":"s-1"})";
  }

  // Reads the daemon's standard error as it runs, so that its diagnostics never fill the pipe.
  struct Drain {
    explicit Drain(Daemon& d)
        : daemon(d), reader([this, &d] {
            text = process::ReadAll(sync::Background(), *d.child().Stderr()).value_or("");
          }) {}
    // A test that stopped early kills the daemon first.
    ~Drain() {
      // After Stop the thread has been joined and there is nothing left to do. Otherwise a failed
      // ASSERT left the test early with the daemon still running.
      if (!reader.joinable()) return;
      (void)daemon.child().KillGroup();
      // The read ends only when the write end of the pipe is closed, hence the kill before it.
      // Without the join, destroying a joinable std::thread would terminate the whole test
      // program.
      reader.join();
    }
    Daemon& daemon;
    std::thread reader;
    std::string text;
  };

  std::string Stop(Daemon& serve, Drain& drain) {
    // End of input is what tells the daemon to finish. The reader thread keeps emptying standard
    // error during the wait, so the daemon cannot block on a full pipe while it shuts down, and
    // the text is used only after the join.
    serve.child().Stdin().Close();
    EXPECT_EQ(serve.Wait(), 0);
    drain.reader.join();
    logs_ += drain.text;
    return drain.text;
  }

  std::string answers_, logs_;
};

// Three daemons run one after another on the same home and root, so what one stores the next one
// reads. The first saves a secret and two servers, the second runs with the same arguments, the
// third under another agent.
TEST_F(ServeMCPRegistryTest, TheDashboardEditsTestsAndKeepsTheRegistry) {
  // NOT_PASSED contains the same planted text behind a prefix, so the substring search at the end
  // would also catch a leak of the variable that is not passed through.
  const std::vector<std::string> env = {"PLANTED_ENV=" + std::string(kPlantedVariable),
                                        "NOT_PASSED=also-" + std::string(kPlantedVariable)};
  std::string restarted_err;
  {
    Daemon serve(Args(), home_, env);
    Drain drain(serve);
    const std::string origin = serve.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    const std::string servers = origin + "/mcp-api/v1/servers";
    // The token is sent here, so the 403 comes from the missing client header alone. The next
    // request turns this round: client header without token.
    EXPECT_EQ(Call(origin, {servers}, ""), "403 {\"error\":\"client required\"}\n");
    // The gateway's token comes first.
    EXPECT_FALSE(Curl({"-H", "X-Vantorel-MCP-Client: dashboard-v1", servers}).starts_with("200"));
    EXPECT_EQ(Call(origin, {servers}), "200 {\"revision\":0,\"servers\":[]}\n");
    EXPECT_EQ(Call(origin, {"-X", "POST", "-d",
                            R"({"id":"api","value":")" + std::string(kPlantedSecret) + R"("})",
                            servers + "/secrets"}),
              "200 {\"status\":\"saved\"}\n");
    // Both saves below send this body with revision 0, the revision the writer believes is
    // current. The first entry references a stored secret and a passed variable, the second a
    // variable outside the list.
    const std::string put =
        R"({"revision":0,"servers":[)" +
        Server("everything", R"({"API_KEY":"secret:api","ENVV":"PLANTED_ENV"})") + "," +
        Server("unset", R"({"T":"NOT_PASSED"})") + "]}";
    const std::string saved = Call(origin, {"-X", "PUT", "-d", put, servers});
    ASSERT_TRUE(saved.starts_with("200 ")) << saved;
    EXPECT_EQ(Member(Body(saved), {"revision"}), "1");
    // The first save moved the registry from revision 0 to 1, so the same body now names an
    // outdated revision and gets a 409 instead of overwriting the list.
    EXPECT_EQ(Call(origin, {"-X", "PUT", "-d", put, servers}),
              "409 {\"error\":\"configuration changed; refresh and retry\"}\n");
    // The test names the server by its id and runs the stored entry, so both its references have
    // to resolve before the process can connect and list its tools.
    const std::string tested = Call(origin, {"-X", "POST", servers + "/test?id=everything"});
    ASSERT_TRUE(tested.starts_with("200 ")) << tested;
    EXPECT_EQ(Member(Body(tested), {"status"}), "connected") << tested;
    EXPECT_NE(tested.find(R"({"name":"echo"})"), std::string::npos) << tested;
    // A variable outside the pass-through list is not found: nothing is started.
    EXPECT_EQ(Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=unset"})), {"status"}),
              "needs_authentication");
    // Stopping with a wait ensures the first daemon has exited before the next opens the same
    // files.
    Stop(serve, drain);
  }
  {
    // A restart reads the registry and its secrets.
    Daemon serve(Args(), home_, env);
    Drain drain(serve);
    const std::string origin = serve.Origin();
    ASSERT_FALSE(origin.empty());
    const std::string servers = origin + "/mcp-api/v1/servers";
    // Revision 1 instead of 0 shows that the saved list was read back and not started afresh.
    EXPECT_EQ(Member(Body(Call(origin, {servers})), {"revision"}), "1");
    // "connected" also proves that the secret was unsealed: a reference that does not resolve
    // gives "needs_authentication", as the third daemon shows.
    EXPECT_EQ(
        Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=everything"})), {"status"}),
        "connected");
    restarted_err = Stop(serve, drain);
    // The same actor derives the same key, so there must be no notice about a file sealed
    // elsewhere.
    EXPECT_EQ(restarted_err.find(kSecretsSealedElsewhereLine), std::string::npos);
  }
  {
    // Another actor derives another key: the daemon starts with one notice, the secret is gone,
    // and a new save works.
    Daemon serve(Args({"-agent", "another-agent"}), home_, env);
    Drain drain(serve);
    const std::string origin = serve.Origin();
    ASSERT_FALSE(origin.empty());
    const std::string servers = origin + "/mcp-api/v1/servers";
    // The entry is still in the registry, since an unknown id would give "failed". Only its
    // reference to secret:api no longer resolves.
    EXPECT_EQ(
        Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=everything"})), {"status"}),
        "needs_authentication");
    // Saving the value again seals it under the new actor's key. The server entry needs no edit,
    // because it holds only the reference.
    EXPECT_EQ(Call(origin, {"-X", "POST", "-d",
                            R"({"id":"api","value":")" + std::string(kPlantedSecret) + R"("})",
                            servers + "/secrets"}),
              "200 {\"status\":\"saved\"}\n");
    EXPECT_EQ(
        Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=everything"})), {"status"}),
        "connected");
    const std::string err = Stop(serve, drain);
    const std::string line(kSecretsSealedElsewhereLine);
    ASSERT_NE(err.find(line), std::string::npos) << err;
    // The first and the last occurrence are at the same position, so the notice was written
    // exactly once.
    EXPECT_EQ(err.find(line), err.rfind(line));
  }
  // No answer, log line or stored file holds either planted value in clear.
  for (std::string_view planted : {kPlantedSecret, kPlantedVariable}) {
    // The search comes after all three daemons have stopped, so logs_ is complete and the files
    // are no longer being written.
    EXPECT_EQ(answers_.find(planted), std::string::npos) << planted;
    EXPECT_EQ(logs_.find(planted), std::string::npos) << planted;
    EXPECT_EQ(FilesHolding(home_, planted), std::vector<std::string>{}) << planted;
    EXPECT_EQ(FilesHolding(root_, planted), std::vector<std::string>{}) << planted;
  }
}

// A save without its server list, or with null there, is refused and leaves the registry as it
// was: the turns and connection tests after it answer as before.
TEST_F(ServeMCPRegistryTest, ASaveWithoutItsListIsRefusedAndLaterTurnsAndTestsAnswer) {
  Daemon serve(Args(), home_);
  Drain drain(serve);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::string servers = origin + "/mcp-api/v1/servers";
  // Revision 0 is the current one here, so a refusal can only be due to the missing or null list
  // and not to a revision conflict.
  for (const std::string body : {R"({"revision":0})", R"({"revision":0,"servers":null})"}) {
    EXPECT_EQ(Call(origin, {"-X", "PUT", "-d", body, servers}),
              "400 {\"error\":\"invalid configuration\"}\n")
        << body;
  }
  EXPECT_EQ(Call(origin, {servers}), "200 {\"revision\":0,\"servers\":[]}\n");
  const std::string stream = OneTurnThroughThePage(origin, "after-refused-save", "after-save");
  EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;
  // The registry is empty, so the id is unknown: the test answers 200 with "failed" and an empty
  // tool list, not with an HTTP error.
  EXPECT_EQ(Call(origin, {"-X", "POST", servers + "/test?id=everything"}),
            "200 {\"status\":\"failed\",\"tools\":[],\"agentExposure\":\"unverified\"}\n");
  // An empty list is a list: it saves.
  const std::string saved =
      Call(origin, {"-X", "PUT", "-d", R"({"revision":0,"servers":[]})", servers});
  // Going from 0 to 1 also confirms that neither refused save used up a revision.
  EXPECT_EQ(saved, "200 {\"revision\":1,\"servers\":[]}\n");
  Stop(serve, drain);
}

const std::string kClient = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/mcp-client/client.mjs";

// The SDK client peer running steps against command with args; its report.
canonical::Value DriveWithClient(const std::string& node, const std::string& steps_path,
                                 const std::string& steps,
                                 const std::vector<std::string>& command) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(steps_path) << steps;
  process::SpawnOptions o;
  o.argv = {node, kClient, steps_path};
  // Everything after the steps path is the command line of the server that the client drives, so
  // the server under test runs as the client's child.
  o.argv.insert(o.argv.end(), command.begin(), command.end());
  // Only PATH is passed, so nothing in the test runner's own environment can influence the result.
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto child = process::Spawn(sync::Background(), o);
  EXPECT_TRUE(child);
  if (!child) return canonical::Value();
  (*child)->Stdin().Close();
  // Output is read to its end before the wait. The other way round, a report larger than the
  // pipe's buffer would leave the child blocked on writing and the test blocked on waiting.
  const std::string out = process::ReadAll(sync::Background(), (*child)->Stdout()).value_or("");
  (void)(*child)->Wait(sync::Background());
  // Output that is not JSON becomes a default value, the same as when the child did not start.
  return canonical::DecodeLenient(out).value_or(canonical::Value());
}

// Uses a scripted agent that records the frames it receives. Tests write the catalog, run one
// turn, then read from that record which MCP servers the session was given.
class ServeCatalogTurnTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    if (!stdfs::exists(kEverything)) GTEST_SKIP() << "no MCP reference server (bootstrap)";
    record_ = tmp_.Join("agent-record.jsonl");
    catalog_ = tmp_.Join("profile/catalog.json");
    stdfs::create_directories(tmp_.Join("profile"));
    // The scripted agent answers the handshake with a single model and ends each prompt at once
    // with end_turn, so a turn completes without a real model. The record path in the scenario is
    // the file SessionServers reads.
    Register(R"({"record":")" + record_ + R"(",
      "config":{"configOptions":[{"id":"model","name":"Model","category":"model","type":"select",
        "currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]},
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},
        "session/new":{"echoReceipts":true},
        "session/prompt":{"result":{"stopReason":"end_turn"}}}})");
  }

  // Writes the server's scenario file and returns its catalog entry. tools is one page as a JSON
  // array: ["greet"] gives {"pages":[["greet"]]}.
  std::string Scripted(const std::string& id, const std::string& tools) {
    const std::string file = tmp_.Join(id + ".scenario.json");
    std::ofstream(file) << R"({"pages":[)" << tools << "]}";
    return R"({"id":")" + id + R"(","name":")" + id + R"(","command":")" + node_ +
           R"(","args":[")" + kScripted + R"(",")" + file +
           R"("],"enabled":true,"harnesses":["opencode"],"allowCrossProvider":true})";
  }

  // One turn of a new session of host opencode through the gateway, as the page sends it.
  void OneTurn() {
    Daemon serve(Args(), home_);
    const std::string origin = serve.Origin();
    // A failed ASSERT returns only from OneTurn, so the calling test has to check for fatal
    // failures itself before it goes on.
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    const std::string stream =
        OneTurnThroughThePage(origin, "mcp-catalog-turn", "catalog-turn", &session_);
    ASSERT_FALSE(session_.empty());
    EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;
    serve.child().Stdin().Close();
    // Waiting for the exit means the turn's processes have had their end before the record is
    // read.
    EXPECT_EQ(serve.Wait(), 0);
  }

  std::vector<std::string> Args() {
    std::vector<std::string> a = testing::GenericServeArgs(root_, node_, registrations_);
    a.insert(a.end(), {"-mcp-global-catalog", catalog_});
    return a;
  }

  // The mcpServers of the agent's session/new requests that carry any.
  std::vector<canonical::Value> SessionServers() {
    // Servers of several session/new requests are put into one flat list in the order recorded.
    // Lines of another form or method are skipped, so an empty result means that no such request
    // carried a server.
    std::vector<canonical::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto v = canonical::DecodeLenient(line);
      if (!v || !v->IsObject()) continue;
      const canonical::Value* r = v->AsObject().Find("received");
      if (r == nullptr || !r->IsString()) continue;
      // JSON inside JSON: each record line is an object whose "received" is the raw frame as a
      // string, so the frame needs a second decoding.
      auto frame = canonical::DecodeLenient(r->AsString());
      if (!frame || !frame->IsObject()) continue;
      const canonical::Value* m = frame->AsObject().Find("method");
      const canonical::Value* p = frame->AsObject().Find("params");
      if (m == nullptr || !m->IsString() || m->AsString() != "session/new" || p == nullptr)
        continue;
      const canonical::Value* servers = p->AsObject().Find("mcpServers");
      if (servers == nullptr || !servers->IsArray()) continue;
      for (const canonical::Value& s : servers->AsArray()) out.push_back(s);
    }
    return out;
  }

  std::string record_, catalog_, session_;
};

TEST_F(ServeCatalogTurnTest, TheSessionGetsTheCatalogsServersAndItsBridgeServesThem) {
  // Four entries, each for one case: "everything" has a disabled tool and goes behind the proxy,
  // "other" is meant for another harness and must not appear, while alpha and beta allow
  // cross-provider use and are reached through the bridge.
  std::ofstream(catalog_) << R"({"revision":3,"servers":[)"
                          << R"({"id":"everything","name":"everything","command":")" << node_
                          << R"(","args":[")" << kEverything
                          << R"(","stdio"],"enabled":true,"harnesses":["opencode"],)"
                          << R"("disabledTools":["echo"]},)"
                          << R"({"id":"other","name":"other","command":")" << node_
                          << R"(","enabled":true,"harnesses":["codex"]},)"
                          << Scripted("alpha", R"(["greet"])") << ","
                          << Scripted("beta", R"(["sum"])") << "]}";
  ASSERT_NO_FATAL_FAILURE(OneTurn());
  const std::vector<canonical::Value> servers = SessionServers();
  // Keyed by name, so the checks don't depend on the order of the descriptors. Names from the
  // catalog carry the prefix "user-".
  std::map<std::string, canonical::Value> by_name;
  for (const canonical::Value& s : servers)
    by_name[std::string(s.AsObject().Find("name")->AsString())] = s;
  ASSERT_TRUE(by_name.contains("user-everything")) << servers.size();
  ASSERT_TRUE(by_name.contains("user-vantbridge"));
  EXPECT_FALSE(by_name.contains("user-other"));
  auto args = [](const canonical::Value& s) {
    std::vector<std::string> out;
    for (const canonical::Value& a : s.AsObject().Find("args")->AsArray())
      out.emplace_back(a.AsString());
    return out;
  };
  const std::string self(by_name["user-vantbridge"].AsObject().Find("command")->AsString());
  // The catalog server with a disabled tool runs behind the proxy; the agent's SDK client sees
  // its other tools and gets the refusal for the disabled one.
  const std::vector<std::string> proxied = args(by_name["user-everything"]);
  // An ASSERT, because the arguments are indexed next and a shorter list would be read out of
  // range.
  ASSERT_GE(proxied.size(), 8u);
  EXPECT_EQ(proxied[0], "mcp-tool-proxy");
  std::vector<std::string> command{
      std::string(by_name["user-everything"].AsObject().Find("command")->AsString())};
  command.insert(command.end(), proxied.begin(), proxied.end());
  // One run covers both sides of the policy: the list must lack echo, calling it regardless must
  // be refused, and get-sum must still get through with 1 + 2.
  const canonical::Value listed = DriveWithClient(
      node_, tmp_.Join("proxy-steps.json"),
      R"({"steps":[{"op":"list"},{"op":"call","name":"echo","arguments":{"message":"x"}},)"
      R"({"op":"call","name":"get-sum","arguments":{"a":1,"b":2}}]})",
      command);
  const std::string report = canonical::Encode(listed).value_or("");
  EXPECT_EQ(report.find(R"("name":"echo")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("name":"get-sum")"), std::string::npos) << report;
  EXPECT_NE(report.find("Tool disabled by Vantorel policy"), std::string::npos) << report;
  EXPECT_NE(report.find("3"), std::string::npos);
  // The bridge, started from its descriptor as the runtime would, serves both scripted servers.
  std::vector<std::string> bridge{self};
  const std::vector<std::string> bridge_args = args(by_name["user-vantbridge"]);
  bridge.insert(bridge.end(), bridge_args.begin(), bridge_args.end());
  EXPECT_EQ(bridge_args[0], "vantbridge");
  EXPECT_NE(std::find(bridge_args.begin(), bridge_args.end(), "--session"), bridge_args.end());
  std::string steps = R"({"steps":[{"op":"list"}]})";
  // The bridge publishes tools under aliases of its own, so a first run only lists them and a
  // second run calls them by the names learned.
  const canonical::Value first =
      DriveWithClient(node_, tmp_.Join("bridge-steps.json"), steps, bridge);
  std::vector<std::string> aliases;
  for (const canonical::Value& t :
       first.AsObject().Find("steps")->AsArray()[0].AsObject().Find("tools")->AsArray()) {
    aliases.emplace_back(t.AsObject().Find("name")->AsString());
  }
  // One tool from each scripted server, greet and sum. The size is asserted before both entries
  // are used.
  ASSERT_EQ(aliases.size(), 2u) << canonical::Encode(first).value_or("");
  steps = R"({"steps":[{"op":"list"},{"op":"call","name":")" + aliases[0] +
          R"(","arguments":{"text":"a"}},{"op":"call","name":")" + aliases[1] +
          R"(","arguments":{"text":"b"}}]})";
  // This starts a new bridge process from the same descriptor, so the aliases have to be the same
  // from one start to the next. Matching greet with "a" and sum with "b" also needs the list to
  // keep alpha's tool before beta's.
  const std::string calls =
      canonical::Encode(DriveWithClient(node_, tmp_.Join("bridge-steps.json"), steps, bridge))
          .value_or("");
  EXPECT_NE(calls.find("greet:a"), std::string::npos) << calls;
  EXPECT_NE(calls.find("sum:b"), std::string::npos) << calls;
  // A catalog edit: the bridge of that descriptor no longer starts.
  std::string edited = testutil::ReadFile(catalog_);
  // The 12 characters are the length of "revision":3 with its quotes. Only the number changes, so
  // a refusal to start follows from the edit alone and not from different servers.
  edited.replace(edited.find("\"revision\":3"), 12, "\"revision\":4");
  std::ofstream(catalog_, std::ios::trunc) << edited;
  process::SpawnOptions o;
  o.argv = bridge;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.stderr_mode = process::StderrMode::kPipe;
  auto stale = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(stale);
  const std::string err = process::ReadAll(sync::Background(), *(*stale)->Stderr()).value_or("");
  // The descriptor's arguments are unchanged and still belong to revision 3, so the bridge exits
  // with 1 instead of serving a catalog it wasn't described for.
  EXPECT_EQ((*stale)->Wait(sync::Background())->code, 1) << err;
}

// The mcp-tool-proxy subcommand driven with raw JSON lines, as an agent runtime would.
TEST(MCPToolProxyCommand, RefusesADisabledCallItselfAndEndsWithItsInput) {
  testutil::TempDir dir;
  // The child shell appends each line it receives to seen and writes its process id to pid, so the
  // test can check what reached it and whether it outlived the proxy.
  const std::string seen = dir.Join("seen"), pid = dir.Join("pid");
  process::SpawnOptions o;
  // The "--" ends the proxy's own options; what follows, starting with -c, goes to /bin/sh. The
  // shell answers each line with id 8, so an answer with id 7 can only come from the proxy.
  o.argv = {DAROVIDIZ_EXECUTABLE,
            "mcp-tool-proxy",
            "-disabled-tool",
            "secret_tool",
            "-command",
            "/bin/sh",
            "--",
            "-c",
            "echo $$ > " + pid + "; while IFS= read -r l; do printf '%s\\n' \"$l\" >> " + seen +
                "; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{}}'; done"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VANTOREL_HOME=/nowhere"};
  auto proxy = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(proxy);
  // Both calls are sent in one write, so the proxy has to split them at the newline and decide on
  // each line separately.
  ASSERT_TRUE((*proxy)->Stdin().WriteAll(
      sync::Background(),
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"secret_tool"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"open"}})"
      "\n"));
  std::string out;
  // A read may return part of a line or both lines at once, so reading goes on until two newlines
  // have arrived. An early end of output gives 0 bytes and fails the test instead of looping
  // forever.
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    char buf[4096];
    auto n = (*proxy)->Stdout().Read(sync::Background(), buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    out.append(buf, *n);
  }
  (*proxy)->Stdin().Close();
  // Input is closed only after both answers are in; the proxy then has to finish by itself with
  // code 0.
  EXPECT_EQ((*proxy)->Wait(sync::Background())->code, 0);
  EXPECT_EQ(
      out,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Tool disabled by Vantorel policy"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"result":{}})"
      "\n");
  // The forwarded line arrives byte for byte as it was sent, and the disabled call left no trace
  // at the child.
  EXPECT_EQ(testutil::ReadFile(seen),
            R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"open"}})"
            "\n");
  // The file ends with the newline from echo, where stoi stops. By the time the proxy has exited,
  // its child must be gone too.
  EXPECT_FALSE(process::Alive(std::stoi(testutil::ReadFile(pid))));
}

TEST(MCPToolProxyCommand, APolicyFileOfAnotherDigestStartsNoChild) {
  testutil::TempDir dir;
  const std::string policy = dir.Join("policy.json"), marker = dir.Join("started");
  // The policy names a digest of 64 "a" while the command line asks for 64 "b". Both have the same
  // form, so the mismatch itself is what is refused.
  std::ofstream(policy) << R"({"provenance":")" << std::string(64, 'a')
                        << R"(","disabledTools":["x"]})";
  process::SpawnOptions o;
  o.argv = {DAROVIDIZ_EXECUTABLE, "mcp-tool-proxy", "--config-file", policy, "--config-digest",
            std::string(64, 'b'), "--command",      "/bin/sh",       "--",   "-c",
            "touch " + marker};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.stderr_mode = process::StderrMode::kPipe;
  auto proxy = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(proxy);
  (*proxy)->Stdin().Close();
  const std::string err = process::ReadAll(sync::Background(), *(*proxy)->Stderr()).value_or("");
  EXPECT_EQ((*proxy)->Wait(sync::Background())->code, 1);
  // The failure line, then the refusal's own, pointing at the command's help; nothing of the
  // policy's text.
  EXPECT_TRUE(err.starts_with(kStartupFailedLine)) << err;
  EXPECT_TRUE(err.ends_with("; see \"darovidiz help mcp-tool-proxy\"\n")) << err;
  EXPECT_EQ(err.find("disabledTools"), std::string::npos) << err;
  // The child's only act would be to create this file, so its absence proves that the command
  // never ran.
  EXPECT_FALSE(stdfs::exists(marker));
}

// The start-up step of the registry's key: a store that does not open leaves one notice and the
// daemon starts; a file sealed under another key leaves the store keyed for a new save.
class ConfigureMCPRegistryTest : public testing::CoreOnlyTest {};

TEST_F(ConfigureMCPRegistryTest, AStoreThatDoesNotOpenLeavesOneNoticeAndTheStartGoesOn) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  // All three blocks share this authority and vary only the actor, "a" or "b", so a different key
  // comes from the actor alone.
  const runtimepolicy::Authority authority = *runtimepolicy::LoadOrCreateAuthority(paths_);
  const std::string path = paths_.workspace_dir + "/mcp-servers.json";
  {
    auto registry = *mcpregistry::Registry::Open(path);
    std::ostringstream err;
    // Returns true in all three cases, including those where secrets are lost or unavailable: the
    // notice goes to err and does not stop the start.
    ASSERT_TRUE(ConfigureMCPRegistryAtStartup(*registry, authority, "local", "a", err));
    EXPECT_EQ(err.str(), "");
    // Leaves a secrets file sealed under actor "a", which the next block opens as "b".
    ASSERT_TRUE(registry->PutSecret("gh", "value"));
  }
  {
    // Another actor's key: keyed with no secrets, one notice, and a new save works.
    auto registry = *mcpregistry::Registry::Open(path);
    std::ostringstream err;
    ASSERT_TRUE(ConfigureMCPRegistryAtStartup(*registry, authority, "local", "b", err));
    EXPECT_EQ(err.str(), kSecretsSealedElsewhereLine);
    EXPECT_EQ(registry->LookupReference("secret:gh"), std::nullopt);
    // This save writes the secrets file anew, and the last block depends on that file being there
    // to unlink.
    EXPECT_TRUE(registry->PutSecret("gh", "again"));
  }
  {
    // A secrets file that is not a regular file: the store stays unavailable, one notice.
    ASSERT_EQ(::unlink((path + ".secrets").c_str()), 0);
    // A directory now stands where the file is expected, so the store cannot be opened even with
    // the right actor. That gives a different notice from a foreign key, and saving fails instead
    // of replacing what is there.
    stdfs::create_directories(path + ".secrets");
    auto registry = *mcpregistry::Registry::Open(path);
    std::ostringstream err;
    ASSERT_TRUE(ConfigureMCPRegistryAtStartup(*registry, authority, "local", "a", err));
    EXPECT_EQ(err.str(), kSecretsUnavailableLine);
    EXPECT_FALSE(registry->PutSecret("gh", "value"));
  }
  // Split at the commas, the text gives " A ", "", "B" and "A". Blanks are trimmed, the empty item
  // is dropped, and the set merges the repeated A.
  EXPECT_EQ(MCPEnvPassthrough(" A ,,B,A"), (std::set<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace darovidiz::cmd
