// serve through faults a user meets: the daemon killed mid-turn and started again on the same
// state home, the agent process killed mid-turn, and an agent that answers a prompt with an
// error. After each, the same session takes its next turn.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/connection/direct_paths.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

// The pids of the live processes (zombies aside) whose command line holds text.
std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> out;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = testing::ProcFile((e.path() / "cmdline").string());
    if (args.find(text) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (process::Alive(pid)) out.push_back(pid);
  }
  return out;
}

// Waits (the test's wait, not a timing) until no live process names text; those left.
std::vector<pid_t> AwaitNoProcessNaming(const std::string& text) {
  std::vector<pid_t> left = ProcessesNaming(text);
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = ProcessesNaming(text);
  }
  return left;
}

// serve as a child process with the scripted ACP agent registered as the generic host
// "opencode"; its prompt waits for the gate file to exist, then answers "Hello from the agent"
// (or, with a prompt error, the error), and the dashboard's requests on its gateway.
class ServeFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_dir_ = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent";
    if (!stdfs::exists(agent_dir_ + "/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    home_ = dir_.Join("home");
    root_ = dir_.Join("ws");
    stdfs::create_directories(root_);
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
    scenario_ = dir_.Join("agent-scenario.json");
    record_ = dir_.Join("agent-record.jsonl");
    gate_ = dir_.Join("gate");
    registrations_ = dir_.Join("generic-acp.json");
  }
  void TearDown() override {
    // Whatever a failed test left: the gate lets a waiting agent go, then serve ends.
    std::ofstream(gate_) << "open\n";
    if (daemon_ && !stopped_) {
      daemon_->child().Stdin().Close();
      (void)daemon_->Wait();
    }
    for (pid_t pid : ProcessesNaming(scenario_)) ::kill(pid, SIGKILL);
  }

  // The scenario: prompt_answer is the session/prompt entry after its gate.
  void WriteScenario(const std::string& prompt_answer) {
    std::ofstream(scenario_) << R"({"record":")" << record_ << R"(",
      "config":{"configOptions":[{"id":"model","name":"model","category":"model","type":"select",
        "currentValue":"m1","options":[{"value":"m1","name":"m1"}]}]},
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},
        "session/prompt":{"actions":[{"awaitFile":")"
                             << gate_ << R"("},{"notify":{"method":"session/update","params":{
          "sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
          "content":{"type":"text","text":"Hello from the agent"}}}}}],)"
                             << prompt_answer << "}}}";
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }
  void WriteScenario() { WriteScenario(R"("result":{"stopReason":"end_turn"})"); }

  void Start(const std::vector<std::string>& env = {}) {
    stopped_ = false;
    daemon_ = std::make_unique<Daemon>(testing::GenericServeArgs(root_, node_, registrations_),
                                       home_, env);
    origin_ = daemon_->Origin();
    ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;
  }
  // serve killed at once, as a crash or kill -9 ends it.
  void Crash() {
    ASSERT_EQ(::kill(daemon_->child().Pid(), SIGKILL), 0);
    (void)daemon_->Wait();
    stopped_ = true;
  }
  // serve ended at the end of its input: exit status 0.
  void Stop() {
    daemon_->child().Stdin().Close();
    EXPECT_EQ(daemon_->Wait(), 0);
    stopped_ = true;
  }

  std::string Host(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> a = testing::SessionHostPageHeaders(origin_, "opencode");
    a.insert(a.end(), {"--max-time", "120", "-X", method});
    if (!lease_.empty()) {
      a.insert(a.end(), {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_, "-H",
                         "X-Vantorel-Runtime-Lease-Generation: " + lease_generation_});
    }
    for (const std::string& h : extra) a.insert(a.end(), {"-H", h});
    if (!body.empty()) {
      a.insert(a.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    a.push_back(origin_ + "/session-host-api" + path);
    return Curl(a);
  }
  static std::string Status(const std::string& reply) { return reply.substr(0, 3); }

  // Takes a lease on the runtime (connecting it when it is not).
  void Lease() {
    lease_.clear();
    const std::string up = Host("POST", "/v1/runtime", "{}");
    ASSERT_EQ(Status(up), "200") << up;
    lease_ = Member(Body(up), {"receipt", "lease_id"});
    lease_generation_ = Member(Body(up), {"receipt", "generation"});
    ASSERT_FALSE(lease_.empty()) << up;
  }
  void LeaseAndSession() {
    ASSERT_NO_FATAL_FAILURE(Lease());
    session_ = testing::NewBridgeSession(origin_, "serve-faults-session");
    ASSERT_FALSE(session_.empty());
  }
  std::string Turns() { return "/v2/sessions/" + session_ + "/turns"; }
  // Posts a turn at the session's generation as last read.
  std::string PostTurn(const std::string& key, const std::string& input = "hello") {
    return Host("POST", Turns(),
                R"({"input":")" + input + R"(","idempotency_key":")" + key +
                    R"(","expected_generation":)" + std::to_string(session_generation_) + "}",
                {"Prefer: respond-async"});
  }
  // The turn as read now; the session's generation is taken for the next turn.
  std::string ReadTurn(const std::string& key) {
    const std::string read = Host("GET", Turns() + "/" + key);
    const std::string generation = Member(Body(read), {"session", "generation"});
    if (Status(read) == "200" && !generation.empty()) session_generation_ = std::stoll(generation);
    return read;
  }
  // Reads the turn's events to their end; then the turn.
  std::string AwaitTurn(const std::string& key) {
    events_ = testing::TurnEvents([&](int64_t after) {
      return Host("GET", Turns() + "/" + key + "/events?after=" + std::to_string(after)).substr(4);
    });
    return ReadTurn(key);
  }
  // Waits (the test's wait) until the agent has read a prompt that holds text.
  void AwaitPromptAtAgent(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      for (const canonical::Value& p : testing::ReceivedParams(record_, "session/prompt")) {
        if (canonical::Encode(p).value_or("").find(text) != std::string::npos) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the agent never read the prompt " << text;
  }
  // A turn posted and read to its end completes with the agent's text.
  void ExpectNextTurnCompletes(const std::string& key) {
    std::ofstream(gate_) << "open\n";
    const std::string posted = PostTurn(key, "again");
    ASSERT_EQ(Status(posted), "202") << posted;
    const std::string turn = AwaitTurn(key);
    EXPECT_EQ(Member(Body(turn), {"status"}), "completed") << turn;
    EXPECT_EQ(Member(Body(turn), {"turn", "status"}), "completed") << turn;
    EXPECT_EQ(Member(Body(turn), {"progress", "assistant_text"}), "Hello from the agent") << turn;
  }

  testutil::TempDir dir_;
  std::string agent_dir_, home_, root_, node_, scenario_, record_, gate_, registrations_;
  std::string origin_, lease_, lease_generation_, session_, events_;
  int64_t session_generation_ = 0;
  std::unique_ptr<Daemon> daemon_;
  bool stopped_ = true;
};

// The prompts the agents of this test read whose text holds text.
int PromptsHolding(const std::string& record, const std::string& text) {
  int n = 0;
  for (const canonical::Value& p : testing::ReceivedParams(record, "session/prompt")) {
    if (canonical::Encode(p).value_or("").find(text) != std::string::npos) ++n;
  }
  return n;
}

// A turn posted as soon as the session's previous turn reads completed, at the generation that
// read named, is admitted: the previous turn may still be letting its admission go (it captures
// its working context after its outcome is recorded), and the new turn waits for it rather than
// being refused at its own generation and recorded failed. The debug build's pause holds the
// first turn in that window; then many turns follow one another as closely as a client can post
// them, and none is refused or ends failed.
TEST_F(ServeFaultsTest, ATurnPostedAsThePreviousOneReadsCompletedIsAdmitted) {
  WriteScenario();
  std::ofstream(gate_) << "open\n";
  const std::string holds = dir_.Join("holds");
  stdfs::create_directories(holds);
  ASSERT_NO_FATAL_FAILURE(Start({"DAROVIDIZ_TEST_HOLD_TURN_END=" + holds}));
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ExpectNextTurnCompletes("first");

  std::ofstream(holds + "/held") << "armed\n";
  ASSERT_EQ(Status(PostTurn("held")), "202");
  for (int i = 0; i < 1200 && !stdfs::exists(holds + "/held.reached"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(stdfs::exists(holds + "/held.reached"));
  const std::string held = ReadTurn("held");
  ASSERT_EQ(Member(Body(held), {"status"}), "completed") << held;
  // The next turn, posted now, waits for the held one to let its admission go. The pause is let
  // go a while later, by when a refusal would have been answered (what the test asserts is the
  // answer, whatever the while).
  std::string posted;
  std::thread post([&] { posted = PostTurn("next"); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stdfs::remove(holds + "/held");
  post.join();
  ASSERT_EQ(Status(posted), "202") << posted;
  const std::string next = AwaitTurn("next");
  EXPECT_EQ(Member(Body(next), {"turn", "status"}), "completed") << next;

  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string key = "tight-" + std::to_string(i);
    const std::string sent = PostTurn(key);
    ASSERT_EQ(Status(sent), "202") << sent;
    const std::string turn = AwaitTurn(key);
    ASSERT_EQ(Member(Body(turn), {"turn", "status"}), "completed") << turn;
  }

  // A turn refused while the session's turn really runs is recorded failed with its reason, and
  // the same request sent again reads that reason.
  stdfs::remove(gate_);
  ASSERT_EQ(Status(PostTurn("busy", "the busy turn")), "202");
  ASSERT_NO_FATAL_FAILURE(AwaitPromptAtAgent("the busy turn"));
  const std::string refused = PostTurn("refused");
  EXPECT_EQ(Status(refused), "409") << refused;
  const std::string again = PostTurn("refused");
  EXPECT_EQ(Status(again), "200") << again;
  const std::string read = ReadTurn("refused");
  EXPECT_EQ(Member(Body(read), {"status"}), "completed") << read;
  EXPECT_EQ(Member(Body(read), {"turn", "status"}), "failed") << read;
  EXPECT_EQ(Member(Body(read), {"turn", "failure_classification"}), "turn_preparation_conflict")
      << read;
  std::ofstream(gate_) << "open\n";
  const std::string busy = AwaitTurn("busy");
  EXPECT_EQ(Member(Body(busy), {"turn", "status"}), "completed") << busy;
}

// serve killed mid-turn and started again on its state home: the killed turn is settled at
// start-up as interrupted (never left running, never run again), the killed daemon's lease is
// refused, and under a new lease the same session's next turn completes.
TEST_F(ServeFaultsTest, AfterTheDaemonIsKilledMidTurnTheSessionTakesItsNextTurn) {
  WriteScenario();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_EQ(Status(PostTurn("k1", "first")), "202");
  ASSERT_NO_FATAL_FAILURE(AwaitPromptAtAgent("first"));
  const std::string old_lease = lease_, old_generation = lease_generation_;
  ASSERT_NO_FATAL_FAILURE(Crash());
  // The agent the killed daemon left waits on its gate: let it go, then close the gate again.
  std::ofstream(gate_) << "open\n";
  ASSERT_TRUE(AwaitNoProcessNaming(scenario_).empty());
  stdfs::remove(gate_);

  ASSERT_NO_FATAL_FAILURE(Start());
  // The killed daemon's lease is refused before and after a new lease is taken.
  const std::string before =
      Host("POST", Turns(), R"({"input":"x","idempotency_key":"k0","expected_generation":0})",
           {"Prefer: respond-async"});
  EXPECT_EQ(before.substr(0, 30), R"(409 {"code":"runtime_not_conne)") << before;
  ASSERT_NO_FATAL_FAILURE(Lease());
  EXPECT_NE(lease_, old_lease);
  const std::string new_lease = lease_, new_generation = lease_generation_;
  lease_ = old_lease;
  lease_generation_ = old_generation;
  const std::string stale =
      Host("POST", Turns(), R"({"input":"x","idempotency_key":"k0","expected_generation":0})",
           {"Prefer: respond-async"});
  EXPECT_EQ(Status(stale), "409") << stale;
  EXPECT_EQ(Member(Body(stale), {"code"}), "runtime_lease_expired") << stale;
  EXPECT_EQ(Member(Body(stale), {"detail"}), "The runtime lease is stale.") << stale;
  EXPECT_EQ(Status(Host("GET", Turns() + "/k1")), "409");
  lease_ = new_lease;
  lease_generation_ = new_generation;

  // The killed turn, settled: interrupted, its progress no longer running.
  const std::string killed = ReadTurn("k1");
  ASSERT_EQ(Status(killed), "200") << killed;
  EXPECT_EQ(Member(Body(killed), {"status"}), "completed") << killed;
  EXPECT_EQ(Member(Body(killed), {"turn", "status"}), "interrupted") << killed;
  EXPECT_EQ(Member(Body(killed), {"progress", "phase"}), "interrupted") << killed;
  EXPECT_EQ(Member(Body(killed), {"progress", "execution", "server_phase"}), "interrupted")
      << killed;
  // Its key sent again answers the settled turn; the prompt never reaches an agent again.
  std::ofstream(gate_) << "open\n";
  const std::string again =
      Host("POST", Turns(), R"({"input":"first","idempotency_key":"k1","expected_generation":0})",
           {"Prefer: respond-async"});
  EXPECT_EQ(Member(Body(again), {"turn", "status"}), "interrupted") << again;
  EXPECT_EQ(PromptsHolding(record_, "first"), 1);

  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("k2"));
  Stop();
  EXPECT_TRUE(AwaitNoProcessNaming(scenario_).empty());
}

// The agent's process killed mid-turn: the turn ends failed as "acp_process", the runtime reads
// as not connected, and a new lease launches the agent again, on which the same session's next
// turn completes; no agent process is left at the end.
TEST_F(ServeFaultsTest, AfterTheAgentIsKilledMidTurnTheSessionTakesItsNextTurn) {
  WriteScenario();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_EQ(Status(PostTurn("k1", "first")), "202");
  ASSERT_NO_FATAL_FAILURE(AwaitPromptAtAgent("first"));
  const std::vector<pid_t> agents = ProcessesNaming(scenario_);
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);

  const std::string killed = AwaitTurn("k1");
  EXPECT_EQ(Member(Body(killed), {"status"}), "completed") << killed;
  EXPECT_EQ(Member(Body(killed), {"turn", "status"}), "failed") << killed;
  EXPECT_EQ(Member(Body(killed), {"turn", "failure_classification"}), "acp_process") << killed;
  EXPECT_EQ(Member(Body(killed), {"progress", "phase"}), "failed") << killed;
  for (pid_t pid : agents) {
    for (int i = 0; i < 100 && process::Alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(process::Alive(pid)) << pid;
  }
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(Status(runtime), "409") << runtime;
  EXPECT_EQ(Member(Body(runtime), {"code"}), "runtime_not_connected") << runtime;

  ASSERT_NO_FATAL_FAILURE(Lease());
  const std::vector<pid_t> relaunched = ProcessesNaming(scenario_);
  ASSERT_FALSE(relaunched.empty());
  for (pid_t pid : relaunched) {
    EXPECT_EQ(std::find(agents.begin(), agents.end(), pid), agents.end()) << pid;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("k2"));
  Stop();
  EXPECT_TRUE(AwaitNoProcessNaming(scenario_).empty());
}

// An agent that answers the prompt with an error (as a model server's 500 reaches it): the turn
// ends failed with a stable classification, its text so far kept, and the same session's next
// turn continues on the same runtime session.
TEST_F(ServeFaultsTest, AfterAPromptErrorTheSessionTakesItsNextTurn) {
  WriteScenario(R"("error":{"code":-32603,"message":"Internal error","data":{"status":500}},)"
                R"("errorCalls":1,"result":{"stopReason":"end_turn"})");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  std::ofstream(gate_) << "open\n";
  ASSERT_EQ(Status(PostTurn("k1", "first")), "202");
  const std::string failed = AwaitTurn("k1");
  EXPECT_EQ(Member(Body(failed), {"status"}), "completed") << failed;
  EXPECT_EQ(Member(Body(failed), {"turn", "status"}), "failed") << failed;
  EXPECT_EQ(Member(Body(failed), {"turn", "failure_classification"}), "acp_protocol") << failed;
  EXPECT_EQ(Member(Body(failed), {"progress", "assistant_text"}), "Hello from the agent") << failed;
  const std::vector<pid_t> agents = ProcessesNaming(scenario_);
  ASSERT_FALSE(agents.empty());
  const size_t opened = testing::ReceivedParams(record_, "session/new").size();

  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("k2"));
  // The same agent ran both prompts, the second on the runtime session of the first.
  EXPECT_EQ(ProcessesNaming(scenario_), agents);
  EXPECT_EQ(testing::ReceivedParams(record_, "session/prompt").size(), 2u);
  EXPECT_EQ(testing::ReceivedParams(record_, "session/new").size(), opened);
  Stop();
  EXPECT_TRUE(AwaitNoProcessNaming(scenario_).empty());
}

// The workspace folder renamed, or removed, while serve serves it: a lease is refused naming the
// folder, with the agent still running and once it has gone; the folder put back, a lease and
// the session's next turn go on.
TEST_F(ServeFaultsTest, ALeaseOnAMovedOrRemovedWorkspaceNamesTheFolder) {
  struct Case {
    const char* name;
    bool remove;      // else renamed
    bool kill_agent;  // the agent gone first, so that the lease must start it
  };
  const Case cases[] = {
      {"renamed", false, false},
      {"removed", true, false},
      {"renamed, agent gone", false, true},
      {"removed, agent gone", true, true},
  };
  WriteScenario();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    if (c.kill_agent) {
      for (pid_t pid : ProcessesNaming(scenario_)) ::kill(pid, SIGKILL);
      ASSERT_TRUE(AwaitNoProcessNaming(scenario_).empty());
    }
    const std::string moved = root_ + "-moved";
    if (c.remove) {
      stdfs::remove_all(root_);
    } else {
      stdfs::rename(root_, moved);
    }
    const std::string refused = Host("POST", "/v1/runtime", "{}");
    EXPECT_EQ(Status(refused), "409") << refused;
    EXPECT_EQ(Member(Body(refused), {"code"}), "workspace_unavailable") << refused;
    EXPECT_EQ(Member(Body(refused), {"detail"}),
              "The workspace folder " + root_ +
                  " is missing or no longer a folder (renamed or removed while the daemon serves "
                  "it). Put it back there, or stop the daemon and start it on the folder where it "
                  "is now.")
        << refused;
    if (c.remove) {
      stdfs::create_directories(root_);
    } else {
      stdfs::rename(moved, root_);
    }
    ASSERT_NO_FATAL_FAILURE(Lease());
    if (c.kill_agent) {
      // The native session went with the agent: a reconnect replaces it.
      const std::string reconnected =
          Host("POST", "/v2/sessions/" + session_ + "/reconnect",
               R"({"expected_generation":)" + std::to_string(session_generation_) +
                   R"(,"idempotency_key":"reconnect-)" + std::to_string(n) +
                   R"(","replace_native_session":true})");
      ASSERT_EQ(Status(reconnected), "200") << reconnected;
      session_generation_ = std::stoll(Member(Body(reconnected), {"generation"}));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("after-" + std::to_string(n)));
  }
  Stop();
  EXPECT_TRUE(AwaitNoProcessNaming(scenario_).empty());
}

}  // namespace
}  // namespace darovidiz::cmd
