// Faults a user meets on the real runtimes (the packaged Qwen Code, and OpenCode, KiloCode and
// Gemini CLI as generic registrations), through `darovidiz serve`: the model server answering
// 500, closing its stream midway or stalling, the daemon restarted, the agent process killed
// mid-turn. After each, the same session takes its next turn, and no agent process is left
// behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/darovidiz/real_runtimes_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "platform/process/presence.h"
#include "platform/process/presence_testing.h"
#include "platform/process/process.h"

namespace darovidiz::cmd {
namespace {

namespace process = platform::process;
namespace sync = platform::sync;
namespace stdfs = std::filesystem;
using testing::AgentProcesses;
using testing::kGeminiEntry;
using testing::kKiloCode;
using testing::kOpenCode;
using testing::ProcessesOfHome;
using testing::Put;
using testing::Py;
using testing::StatusAndText;
using testing::ToolScript;

// What a runtime's fixture tells the shared test bodies.
// A turn's failure classifications that a fault may end in. A runtime that retries a failed
// model request on its own backoff without a word to the daemon, for close to the 90 s after
// which the daemon ends a quiet prompt, ends the turn with its own answer ("acp_protocol") on an
// idle machine and by the quiet deadline ("acp_timeout") on a loaded one: either way failed, and
// the session goes on.
inline constexpr const char* kAnsweredOrQuiet = "acp_protocol|acp_timeout";

struct RuntimeFacts {
  std::string agent_program;  // the command line text of its agent process
  std::string server_error;   // the model server's 500 answer for it
  std::string server_error_classes, cut_stream_classes;  // the turn's failure classification
};

// Qwen Code as its users configure it, and told not to retry a failed model request itself
// (its generation settings' maxRetries). Its own backoff of a 5xx answer is not configurable
// (seven attempts, about 80 s), and after a stream cut midway it waits without a word until the
// daemon's quiet deadline (90 s) ends the prompt.
class QwenFaults : public testing::DiagnosedQwenServe {
 public:
  static constexpr const char* kName = "Qwen";

 protected:
  void Configure(std::vector<std::string>& args) override {
    QwenServe::Configure(args);
    Put(home_ + "/.qwen/settings.json",
        R"({"security":{"auth":{"selectedType":"openai"}},)"
        R"("model":{"name":"stub-model","generationConfig":{"maxRetries":0}},)"
        R"("tools":{"toolSearch":{"enabled":false}}})");
  }
  RuntimeFacts Facts() {
    return {testing::kBundle + "/lib/cli", R"({"status":500})", kAnsweredOrQuiet, "acp_timeout"};
  }
};

// OpenCode waits as long as a failed answer's retry-after-ms header asks before it tries again,
// so its 500 fails at once; a stream cut midway it retries on its own backoff (about a minute).
class OpenCodeFaults : public testing::OpenCodeServe {
 public:
  static constexpr const char* kName = "OpenCode";

 protected:
  RuntimeFacts Facts() {
    return {kOpenCode, R"({"status":500,"headers":{"retry-after-ms":"10"}})", "acp_protocol",
            kAnsweredOrQuiet};
  }
};

// KiloCode and Gemini CLI as their users configure them; only their agent process is named (the
// model server's faults are not run on them).
class KiloCodeFaults : public testing::KiloCodeServe {
 public:
  static constexpr const char* kName = "KiloCode";

 protected:
  RuntimeFacts Facts() { return {kKiloCode, "", "", ""}; }
};

class GeminiFaults : public testing::GeminiServe {
 public:
  static constexpr const char* kName = "Gemini";

 protected:
  RuntimeFacts Facts() { return {kGeminiEntry, "", "", ""}; }
};

// The daemon's MCP server processes (`darovidiz mcp`) the agents started for the session: the
// live processes of the test's HOME whose arguments are the subcommand's and name the session.
std::vector<pid_t> SessionMCPProcesses(const std::string& home, const std::string& session) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcessesOfHome(home)) {
    std::vector<std::string> args;
    std::istringstream in(testing::ProcFile("/proc/" + std::to_string(pid) + "/cmdline"));
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    auto session_flag = std::find(args.begin(), args.end(), "--session");
    if (args.size() > 1 && args[0] == DAROVIDIZ_EXECUTABLE && args[1] == "mcp" &&
        session_flag != args.end() && session_flag + 1 != args.end() &&
        session_flag[1] == session) {
      out.push_back(pid);
    }
  }
  return out;
}

template <class Runtime>
class RealRuntimeFaults : public Runtime {
 protected:
  using Runtime::Body;
  using Runtime::Status;

  std::string TurnPath(const std::string& key) {
    return "/v2/sessions/" + this->session_ + "/turns/" + key;
  }
  // The turn's status, turn status and failure classification.
  static std::string Outcome(const std::string& turn) {
    return Py(
        "d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
        "d['turn'].get('failure_classification', ''))",
        turn);
  }
  // The turn ended failed with one of the classifications (separated by "|").
  static void ExpectFailedAs(const std::string& turn, const std::string& classes) {
    const std::string outcome = Outcome(turn);
    bool listed = false;
    for (size_t at = 0; at <= classes.size();) {
      const size_t bar = std::min(classes.find('|', at), classes.size());
      listed = listed || outcome == "completed failed " + classes.substr(at, bar - at) + "\n";
      at = bar + 1;
    }
    EXPECT_TRUE(listed) << outcome << " is none of " << classes << "\n" << turn;
  }
  static std::string Text(const std::string& turn) { return StatusAndText(turn); }
  // Reads the turn's events to their end, refreshing the lease before each read as the dashboard
  // does while it follows a turn (a turn may outlast a lease); the turn as read afterwards. The
  // session's generation is taken for the next turn.
  std::string Follow(const std::string& key) {
    const auto started = std::chrono::steady_clock::now();
    this->events_ = testing::TurnEvents([&](int64_t after) {
      this->Host("GET", "/v1/runtime");
      return Body(this->Host("GET", TurnPath(key) + "/events?after=" + std::to_string(after)));
    });
    const std::string read = Body(this->Host("GET", TurnPath(key)));
    const std::string generation = Py("print(json.loads(data)['session']['generation'])", read);
    if (!generation.empty()) this->session_generation_ = std::stoll(generation);
    // For the reader of a slow run only; nothing is asserted on it.
    std::cout << "turn " << key << " followed for "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started)
                     .count()
              << " s\n";
    return read;
  }
  std::string Run(const std::string& key, const std::string& input) {
    const std::string posted = this->PostTurn(key, R"("input":")" + input + "\"");
    EXPECT_EQ(Status(posted), "202") << posted;
    return Follow(key);
  }
  // Moves the session onto a fresh native conversation (the runtime cannot resume the old one):
  // a reconnect that replaces the native session, whose generation the next turn names.
  void ReplaceNativeSession(const std::string& key = "reconnect-1") {
    const std::string reconnected =
        this->Host("POST", "/v2/sessions/" + this->session_ + "/reconnect",
                   R"({"expected_generation":)" + std::to_string(this->session_generation_) +
                       R"(,"idempotency_key":")" + key + R"(","replace_native_session":true})");
    ASSERT_EQ(Status(reconnected), "200") << reconnected;
    const std::string generation = Py("print(json.loads(data)['generation'])", Body(reconnected));
    ASSERT_FALSE(generation.empty()) << reconnected;
    this->session_generation_ = std::stoll(generation);
  }
  // A turn of the session runs to its end on a model that answers text.
  void ExpectNextTurnCompletes(const std::string& key, const std::string& text) {
    this->model_->Script(R"({"answers":[],"fallback":{"text":")" + text + R"("}})");
    const std::string turn = this->Run(key, "Say hello.");
    EXPECT_EQ(Text(turn), "completed " + text + "\n") << turn;
  }
  // The session's next turn after its runtime lost the conversation (a restart, an ended
  // runtime): it completes, moved onto a fresh conversation (the turn says so), on a new segment
  // at the next generation, and no turn of the session failed.
  void ExpectFreshConversationTurn(const std::string& key, const std::string& text) {
    const int64_t before = this->session_generation_;
    ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes(key, text));
    const std::string turn = Body(this->Host("GET", TurnPath(key)));
    EXPECT_EQ(Py("print(json.loads(data)['turn']['status'])", turn), "completed\n") << turn;
    ExpectOnAFreshConversation(turn, before);
  }
  // The turn as read ran on a fresh conversation: it says so, on a new segment at a generation
  // past before, and none of its events read the old conversation as not resumable.
  void ExpectOnAFreshConversation(const std::string& turn, int64_t before) {
    EXPECT_EQ(Py("d=json.loads(data)\nt=d['turn']\nprint(t.get('fresh_conversation'), "
                 "d['session']['generation'] > " +
                     std::to_string(before) + ", t['segment_ordinal'] > 1)",
                 turn),
              "True True True\n")
        << turn;
    EXPECT_EQ(this->events_.find("acp_resume_unavailable"), std::string::npos) << this->events_;
  }
  std::vector<pid_t> Agents() {
    return AgentProcesses(this->daemon_->child().Pid(), this->Facts().agent_program);
  }
  // Once serve has ended, no process of this test's HOME is left, below it or orphaned.
  void ExpectNoProcessLeft() {
    const std::string err = this->Stop();
    if (this->HasFailure() && !err.empty()) {
      ADD_FAILURE() << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
    }
    std::vector<pid_t> left = ProcessesOfHome(this->home_);
    for (int i = 0; i < 200 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = ProcessesOfHome(this->home_);
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // Each of the killed processes gone, and the runtime read telling the runtime not connected
  // (the daemon learns of the exit from the agent's closed pipes; until then the lease reads on).
  void AwaitNotConnected(const std::vector<pid_t>& killed) {
    for (pid_t pid : killed) {
      for (int i = 0; i < 200 && process::Alive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_FALSE(process::Alive(pid)) << pid;
    }
    std::string runtime = this->Host("GET", "/v1/runtime");
    for (int i = 0; i < 200 && runtime.substr(0, 35) != R"(409 {"code":"runtime_not_connected")";
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      runtime = this->Host("GET", "/v1/runtime");
    }
    ASSERT_EQ(runtime.substr(0, 35), R"(409 {"code":"runtime_not_connected")") << runtime;
  }
  // A session's three turns, a daemon restart and a killed agent (below).
  void SessionLife();
};

using Runtimes = ::testing::Types<QwenFaults, OpenCodeFaults>;
struct RuntimeNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(RealRuntimeFaults, Runtimes, RuntimeNames);

// The session's life (below) on the other generic registrations too.
template <class Runtime>
class RealRuntimeSessions : public RealRuntimeFaults<Runtime> {};
using MoreRuntimes = ::testing::Types<KiloCodeFaults, GeminiFaults>;
TYPED_TEST_SUITE(RealRuntimeSessions, MoreRuntimes, RuntimeNames);

// A model request that fails (a 500 answer, a stream cut after its first piece): the agent
// answers its prompt with the error, or stays quiet until the quiet deadline ends the prompt, so
// the turn ends failed with the classification of that end, and the session's next turn runs.
TYPED_TEST(RealRuntimeFaults, AModelServerErrorFailsTheTurnAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(this->LeaseAndSession());
  this->model_->Script(R"({"answers":[],"fallback":)" + this->Facts().server_error + "}");
  const std::string turn = this->Run("fault", "Say hello.");
  this->ExpectFailedAs(turn, this->Facts().server_error_classes);
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("after", "Back again."));
  this->ExpectNoProcessLeft();
}

TYPED_TEST(RealRuntimeFaults, AStreamClosedMidwayFailsTheTurnAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(this->LeaseAndSession());
  this->model_->Script(R"({"answers":[],"fallback":{"close":"Half an ans"}})");
  const std::string turn = this->Run("fault", "Say hello.");
  this->ExpectFailedAs(turn, this->Facts().cut_stream_classes);
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("after", "Back again."));
  this->ExpectNoProcessLeft();
}

// A model that stalls: a cancel posted while the model server holds the request ends the turn
// as interrupted without the model ever answering, and the session's next turn runs.
TYPED_TEST(RealRuntimeFaults, ACancelEndsATurnWhoseModelStalls) {
  ASSERT_NO_FATAL_FAILURE(this->LeaseAndSession());
  this->model_->Script(R"({"answers":[],"fallback":{"hold":"stall","then":{"text":"Too late."}}})");
  ASSERT_EQ(this->Status(this->PostTurn("stalled", R"("input":"Say hello.")")), "202");
  ASSERT_TRUE(this->model_->AwaitHeld("stall"));
  const std::string read = this->Body(this->Host("GET", this->TurnPath("stalled")));
  const std::string generation = Py("print(json.loads(data)['session']['generation'])", read);
  ASSERT_FALSE(generation.empty()) << read;
  const std::string cancelled =
      this->Host("POST", this->TurnPath("stalled") + "/cancel",
                 R"({"expected_generation":)" + generation.substr(0, generation.size() - 1) + "}");
  EXPECT_EQ(this->Status(cancelled).substr(0, 1), "2") << cancelled;
  const std::string turn = this->Follow("stalled");
  EXPECT_EQ(this->Outcome(turn), "completed interrupted \n") << turn;
  // The model never answered: the turn ended on the cancel alone.
  this->model_->Release("stall");
  EXPECT_EQ(this->events_.find("Too late."), std::string::npos) << this->events_;
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("after", "Back again."));
  this->ExpectNoProcessLeft();
}

// The history a model request carried: for the first request whose last user message holds
// text, the fruits its user messages name and the answers its assistant messages hold, in order
// (runtimes add their own reminders and instructions around the user's text). A request of the
// OpenAI API holds its messages; one of the Gemini API its contents, the assistant's as "model".
std::string HistoryOf(const std::string& requests, const std::string& text) {
  return Py(
      "def text_of(c):\n"
      "  return c if isinstance(c, str) else ''.join(p.get('text', '') for p in (c or []))\n"
      "def messages_of(b):\n"
      "  if 'contents' not in b: return b.get('messages', [])\n"
      "  return [{'role': 'assistant' if c.get('role') == 'model' else c.get('role'),\n"
      "           'content': c.get('parts')} for c in b['contents']]\n"
      "for line in data.splitlines():\n"
      "  messages = messages_of(json.loads(line)['body'])\n"
      "  users = [text_of(m.get('content')) for m in messages if m.get('role') == 'user']\n"
      "  if not users or '" +
          text +
          "' not in users[-1]: continue\n"
          "  seen = []\n"
          "  for m in messages:\n"
          "    t = text_of(m.get('content'))\n"
          "    for w in ['apples', 'pears', 'plums', 'Noted 1.', 'Noted 2.']:\n"
          "      if w in t and m.get('role') in ('user', 'assistant'): seen.append(w)\n"
          "  print(' '.join(seen))\n"
          "  break",
      requests);
}

// A session as its user lives with it: three turns that each carry the earlier ones, a daemon
// restart and the way on that the README gives, the agent killed mid-turn, and a new lease on
// which the same session's next turn completes.
template <class Runtime>
void RealRuntimeFaults<Runtime>::SessionLife() {
  ASSERT_NO_FATAL_FAILURE(this->LeaseAndSession());
  const char* fruits[] = {"Fruit one: apples.", "Fruit two: pears.", "Fruit three: plums."};
  int n = 0;
  for (const char* fruit : fruits) {
    ++n;
    this->model_->Script(R"({"answers":[],"fallback":{"text":"Noted )" + std::to_string(n) +
                         R"(."}})");
    const std::string turn = this->Run("t" + std::to_string(n), fruit);
    EXPECT_EQ(this->Text(turn), "completed Noted " + std::to_string(n) + ".\n") << turn;
  }
  // The model saw the earlier turns in the second and third requests.
  const std::string requests = this->model_->Requests();
  EXPECT_EQ(HistoryOf(requests, "Fruit two"), "apples Noted 1. pears\n");
  EXPECT_EQ(HistoryOf(requests, "Fruit three"), "apples Noted 1. pears Noted 2. plums\n");

  // A restart: the runtime session went with the daemon, so the session's next turn (Connect
  // and a prompt, as the README's page steps go) moves it onto a fresh conversation first, says
  // so in its events, and runs; no failed turn is recorded. (So on each runtime here: Qwen Code
  // 0.23.4, OpenCode 1.19.5, KiloCode 7.7.7 and Gemini CLI 0.72.0 alike.)
  this->Stop();
  std::string old_lease = this->lease_, old_generation = this->generation_;
  ASSERT_NO_FATAL_FAILURE(this->StartDaemon());
  ASSERT_NO_FATAL_FAILURE(this->Lease());
  // The lease of the daemon before the restart is refused for the reconnect.
  std::swap(this->lease_, old_lease);
  std::swap(this->generation_, old_generation);
  const std::string stale =
      this->Host("POST", "/v2/sessions/" + this->session_ + "/reconnect",
                 R"({"expected_generation":)" + std::to_string(this->session_generation_) +
                     R"(,"idempotency_key":"reconnect-0","replace_native_session":true})");
  EXPECT_EQ(stale.substr(0, 35), R"(409 {"code":"runtime_lease_expired")") << stale;
  std::swap(this->lease_, old_lease);
  std::swap(this->generation_, old_generation);
  ASSERT_NO_FATAL_FAILURE(this->ExpectFreshConversationTurn("t4", "After the restart."));

  // The agent killed while its model request is held: the turn ends failed naming the agent's
  // exit, the runtime reads as disconnected, and a new lease relaunches it.
  this->model_->Script(R"({"answers":[],"fallback":{"hold":"kill","then":{"text":"Never."}}})");
  ASSERT_EQ(this->Status(this->PostTurn("t6", R"("input":"Say hello.")")), "202");
  ASSERT_TRUE(this->model_->AwaitHeld("kill"));
  const std::vector<pid_t> agents = this->Agents();
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  const std::string killed = this->Follow("t6");
  EXPECT_EQ(this->Outcome(killed), "completed failed acp_process\n") << killed;
  for (pid_t pid : agents) {
    for (int i = 0; i < 100 && process::Alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(process::Alive(pid)) << pid;
  }
  const std::string runtime = this->Host("GET", "/v1/runtime");
  EXPECT_EQ(runtime.substr(0, 35), R"(409 {"code":"runtime_not_connected")") << runtime;
  this->model_->Release("kill");
  ASSERT_NO_FATAL_FAILURE(this->Lease());
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("t7", "After the kill."));
  this->ExpectNoProcessLeft();
}

TYPED_TEST(RealRuntimeFaults, ThreeTurnsARestartAndAKilledAgent) { this->SessionLife(); }
TYPED_TEST(RealRuntimeSessions, ThreeTurnsARestartAndAKilledAgent) { this->SessionLife(); }

// The session's MCP server (the daemon's `darovidiz mcp`, which the agent started for it) killed
// between turns while its agent lives: the runtime reads as not connected, as when a process of
// the agent's own tree dies, the next turn is refused so instead of running without the daemon's
// tools, and a new lease and a reconnect let the session go on.
TYPED_TEST(RealRuntimeFaults, AKilledSessionMCPServerReadsAsNotConnected) {
  ASSERT_NO_FATAL_FAILURE(this->LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("before", "Before the kill."));
  const std::vector<pid_t> servers = SessionMCPProcesses(this->home_, this->session_);
  ASSERT_FALSE(servers.empty());
  for (pid_t pid : servers) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(this->AwaitNotConnected(servers));
  const std::string refused = this->PostTurn("dead", R"("input":"Say hello.")");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'])", this->Body(refused)),
            "runtime_not_connected\n")
      << refused;
  ASSERT_NO_FATAL_FAILURE(this->Lease());
  ASSERT_NO_FATAL_FAILURE(this->ReplaceNativeSession());
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("after", "After the kill."));
  this->ExpectNoProcessLeft();
}

// The agent's process group killed between turns: the lease outlives the process it was issued
// for, so a turn posted on it is refused as not connected (not a protocol failure of a turn that
// never reached an agent), nothing of it is journalled, and a new lease lets the session go on.
class QwenKilledBetweenTurns : public RealRuntimeFaults<QwenFaults> {
 protected:
  // The native conversation went with the process, as with a restart: a new lease and a
  // reconnect that replaces the native session let the session go on, and nothing is left.
  void ReconnectAndGoOn() {
    ASSERT_NO_FATAL_FAILURE(Lease());
    ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession());
    ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("after", "After the kill."));
    ExpectNoProcessLeft();
  }
};

TEST_F(QwenKilledBetweenTurns, ATurnOnTheLeaseOfADeadAgentIsRefusedAsNotConnected) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the kill."));
  const std::vector<pid_t> agents = Agents();
  ASSERT_FALSE(agents.empty());
  // Each agent leads a process group of its own; never serve's.
  const pid_t serve_group = ::getpgid(daemon_->child().Pid());
  for (pid_t pid : agents) {
    const pid_t group = ::getpgid(pid);
    ::kill(group > 1 && group != serve_group ? -group : pid, SIGKILL);
  }
  ASSERT_NO_FATAL_FAILURE(AwaitNotConnected(agents));
  model_->Script(R"({"answers":[],"fallback":{"text":"Never."}})");
  const std::string refused = PostTurn("dead", R"("input":"Say hello.")");
  EXPECT_EQ(Status(refused), "409") << refused;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", Body(refused)),
            "runtime_not_connected The selected runtime process is not connected.\n")
      << refused;
  // Nothing of the refused turn was kept: its key reads as unknown.
  EXPECT_EQ(Status(Host("GET", TurnPath("dead"))), "404");
  ASSERT_NO_FATAL_FAILURE(ReconnectAndGoOn());
}

// serve killed (SIGKILL) between a turn's acceptance and its answer (the debug build's preparation
// pause holds the turn there): after a restart the turn is unresolved, and a new turn of the
// session is refused naming it, its id and the generation that cancels it. The turn is settled
// both ways a client can: re-sent with its key (it then runs), or cancelled (it reads
// interrupted). Either way the session's next turn completes, with no force reset.
class QwenLostAnswer : public RealRuntimeFaults<QwenFaults> {
 protected:
  std::vector<std::string> ServeEnvironment() override {
    holds_ = dir_.Join("holds");
    stdfs::create_directories(holds_);
    return {"DAROVIDIZ_TEST_HOLD_PREPARATION=" + holds_};
  }
  // Posts the turn with the pause armed for it, and kills serve (and what it started) once the
  // turn is held; the POST never had its answer. Then serve starts again and takes a lease.
  void LoseTheAnswer(const std::string& key, const std::string& input) {
    LoseTheAnswerOf(key, [&] { return PostTurn(key, R"("input":")" + input + "\""); });
  }
  // The same for the request that post sends, held under key.
  void LoseTheAnswerOf(const std::string& key, const std::function<std::string()>& post) {
    Put(holds_ + "/" + key, "");
    std::string answer;
    std::thread poster([&] { answer = post(); });
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
      reached = stdfs::exists(holds_ + "/" + key + ".reached");
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<pid_t> left = ProcessesOfHome(home_);
    std::erase(left, daemon_->child().Pid());
    ::kill(daemon_->child().Pid(), SIGKILL);
    EXPECT_EQ(daemon_->Wait(), -1);
    stopped_ = true;
    poster.join();
    ASSERT_TRUE(reached) << answer;
    EXPECT_EQ(answer.find("202"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("200"), std::string::npos) << answer;
    // What the killed daemon started goes too, as its process tree would with it.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left)
      for (int i = 0; i < 200 && process::Alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stdfs::remove(holds_ + "/" + key);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_NO_FATAL_FAILURE(Lease());
  }
  // A new turn of the session is refused naming the unresolved turn: "<code> <key> <turn id
  // prefix> <phase> <generation>".
  std::string Refusal(const std::string& key) {
    const std::string refused = PostTurn(key, R"("input":"Say hello.")");
    EXPECT_EQ(Status(refused), "409") << refused;
    return Py(
        "d=json.loads(data)\nu=d.get('unresolved_turn') or {}\n"
        "print(d['code'], u.get('idempotency_key'), u.get('turn_id', '')[:5], u.get('phase'), "
        "u.get('generation'))",
        Body(refused));
  }
  std::string holds_;
};

TEST_F(QwenLostAnswer, ATurnWhoseAnswerACrashLostIsNamedAndSettledAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  // The session's first turn, its answer lost; re-sent with its key, it runs.
  ASSERT_NO_FATAL_FAILURE(LoseTheAnswer("lost-first", "Say hello."));
  const std::string pending = Body(Host("GET", TurnPath("lost-first")));
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['progress']['phase'], "
               "d['session']['generation'])",
               pending),
            "pending preparation_retryable 1\n")
      << pending;
  EXPECT_EQ(Refusal("other-1"),
            "runtime_turn_unresolved lost-first turn_ preparation_retryable 1\n");
  model_->Script(R"({"answers":[],"fallback":{"text":"Re-sent."}})");
  const std::string resent = Run("lost-first", "Say hello.");
  EXPECT_EQ(Text(resent), "completed Re-sent.\n") << resent;
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("other-1", "After the re-send."));

  // A later turn, its answer lost; cancelled at the generation the refusal names, it reads
  // interrupted.
  ASSERT_NO_FATAL_FAILURE(LoseTheAnswer("lost-second", "Say hello."));
  const std::string named = PostTurn("other-2", R"("input":"Say hello.")");
  ASSERT_EQ(Status(named), "409") << named;
  const std::string generation =
      Py("print(json.loads(data)['unresolved_turn']['generation'])", Body(named));
  ASSERT_FALSE(generation.empty()) << named;
  EXPECT_EQ(Py("print(json.loads(data)['unresolved_turn']['idempotency_key'])", Body(named)),
            "lost-second\n")
      << named;
  const std::string cancelled = Host("POST", TurnPath("lost-second") + "/cancel",
                                     R"({"expected_generation":)" + generation + "}");
  ASSERT_EQ(Status(cancelled), "200") << cancelled;
  const std::string settled = Body(Host("GET", TurnPath("lost-second")));
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'])", settled),
            "completed interrupted\n")
      << settled;
  // The restart took the agent's conversation: the next turn moves onto a fresh one and runs.
  session_generation_ = std::stoll(Py("print(json.loads(data)['session']['generation'])", settled));
  ASSERT_NO_FATAL_FAILURE(ExpectFreshConversationTurn("other-2", "After the cancel."));
  ExpectNoProcessLeft();
}

// A later turn of the session (its conversation under way), its answer lost the same way:
// re-sent with its key after the restart, it runs like every other turn after a restart, on a
// fresh conversation, and the session goes on.
TEST_F(QwenLostAnswer, ALaterTurnWhoseAnswerACrashLostRunsOnAFreshConversationWhenReSent) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the crash."));
  ASSERT_NO_FATAL_FAILURE(LoseTheAnswer("lost-later", "Say hello."));
  EXPECT_EQ(Refusal("other-1").substr(0, 35), "runtime_turn_unresolved lost-later ");
  const int64_t before = session_generation_;
  model_->Script(R"({"answers":[],"fallback":{"text":"Re-sent."}})");
  const std::string resent = Run("lost-later", "Say hello.");
  EXPECT_EQ(Text(resent), "completed Re-sent.\n") << resent;
  ExpectOnAFreshConversation(resent, before);
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("other-1", "After the re-send."));
  ExpectNoProcessLeft();
}

// A turn after a restart first moves its session onto a fresh conversation (a new segment, at
// the next generation), then is recorded. serve killed between the two (the debug build's
// reconnect pause holds the move there) leaves the move recorded and the turn unknown: it reads
// 404. After the next restart the client sends what it knows: the exact request again, at the
// generation it last read (it runs, on that fresh conversation), or else a new turn, or the
// README's reconnect, at that generation; each runs, and the session goes on.
struct LostMoveThen {
  const char* name;
  // Where serve is killed: once the move is recorded (before the old runtime's retirement is
  // confirmed), or once it is confirmed.
  bool confirmed;
  // What the client sends after the restart: "resend", "turn" or "reconnect".
  const char* sends;
};

void PrintTo(const LostMoveThen& c, std::ostream* os) { *os << c.name; }

class QwenLostMove : public QwenLostAnswer, public ::testing::WithParamInterface<LostMoveThen> {};

TEST_P(QwenLostMove, ATurnLostAfterItsSessionMovedRunsOrItsSuccessorDoes) {
  const LostMoveThen& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the restart."));
  // The restart takes the agent's conversation: the next turn moves the session first.
  Stop();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Lease());
  const int64_t known = session_generation_;
  const std::string move =
      c.confirmed
          ? std::string("lost-moved-moved")
          : "fresh_" + platform::crypto::SHA256Hex(session_ + std::string(1, '\0') + "lost-moved");
  ASSERT_NO_FATAL_FAILURE(
      LoseTheAnswerOf(move, [&] { return PostTurn("lost-moved", R"("input":"Say hello.")"); }));
  EXPECT_EQ(Status(Host("GET", TurnPath("lost-moved"))), "404");
  ASSERT_EQ(session_generation_, known);
  model_->Script(R"({"answers":[],"fallback":{"text":"Sent again."}})");
  const std::string sends = c.sends;
  if (sends == "resend") {
    const std::string resent = Run("lost-moved", "Say hello.");
    EXPECT_EQ(Text(resent), "completed Sent again.\n") << resent;
    ExpectOnAFreshConversation(resent, known);
  } else if (sends == "turn") {
    const std::string next = Run("next", "Say hello.");
    EXPECT_EQ(Text(next), "completed Sent again.\n") << next;
    ExpectOnAFreshConversation(next, known);
    // The move it took is its own now: its repeat, as first sent, reads the turn.
    const int64_t moved = session_generation_;
    session_generation_ = known;
    const std::string repeated = PostTurn("next", R"("input":"Say hello.")");
    session_generation_ = moved;
    EXPECT_EQ(Status(repeated).front(), '2') << repeated;
  } else {
    ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession());
    EXPECT_GT(session_generation_, known);
    // The move it took is its own now: its repeat replays it.
    const std::string repeated =
        Host("POST", "/v2/sessions/" + session_ + "/reconnect",
             R"({"expected_generation":)" + std::to_string(known) +
                 R"(,"idempotency_key":"reconnect-1","replace_native_session":true})");
    EXPECT_EQ(Status(repeated), "200") << repeated;
    EXPECT_EQ(Py("print(json.loads(data)['generation'])", Body(repeated)),
              std::to_string(session_generation_) + "\n")
        << repeated;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("after", "After the lost move."));
  ExpectNoProcessLeft();
}

INSTANTIATE_TEST_SUITE_P(Ways, QwenLostMove,
                         ::testing::Values(LostMoveThen{"RecordedReSent", false, "resend"},
                                           LostMoveThen{"RecordedNewTurn", false, "turn"},
                                           LostMoveThen{"RecordedReconnect", false, "reconnect"},
                                           LostMoveThen{"ConfirmedReSent", true, "resend"},
                                           LostMoveThen{"ConfirmedNewTurn", true, "turn"},
                                           LostMoveThen{"ConfirmedReconnect", true, "reconnect"}),
                         [](const ::testing::TestParamInfo<LostMoveThen>& info) {
                           return std::string(info.param.name);
                         });

// A later turn that carries more than its input (a budget reservation, a policy intent), its
// answer lost the same way: re-sent with its key after the restart it runs on a fresh
// conversation too, with what it carries kept for the turn it runs as.
struct CarriedWith {
  const char* name;
  // The session policy set before the turn (empty: none).
  const char* policy;
  // The turn request's members besides its key, generation and input.
  const char* members;
  // What the state's database of that name holds of the turn once it has completed, read by
  // sqlite3 with the query.
  const char* database;
  const char* query;
  const char* recorded;
};

void PrintTo(const CarriedWith& c, std::ostream* os) { *os << c.name; }

class QwenLostAnswerCarrying : public QwenLostAnswer,
                               public ::testing::WithParamInterface<CarriedWith> {
 protected:
  std::string Recorded(const std::string& database, const std::string& query) {
    std::string recorded = "no " + database;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_.Join("state"))) {
      if (e.path().filename() != database) continue;
      recorded = platform::oracle::RunCommand({"sqlite3", e.path().string(), query})
                     .value_or("unreadable");
    }
    return recorded;
  }
};

TEST_P(QwenLostAnswerCarrying, ALaterTurnCarryingMoreRunsOnAFreshConversationWhenReSent) {
  const CarriedWith& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  if (*c.policy != '\0') {
    const std::string set =
        Host("PUT", "/v2/sessions/" + session_ + "/agent-policy",
             R"({"schema_version":2,"idempotency_key":"policy-1","expected_generation":)" +
                 std::to_string(session_generation_) + "," + c.policy + "}");
    ASSERT_EQ(Status(set), "200") << set;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the crash."));
  const std::string members = std::string(R"("input":"Say hello.")") + c.members;
  ASSERT_NO_FATAL_FAILURE(
      LoseTheAnswerOf("lost-later", [&] { return PostTurn("lost-later", members); }));
  const int64_t before = session_generation_;
  model_->Script(R"({"answers":[],"fallback":{"text":"Re-sent."}})");
  const std::string posted = PostTurn("lost-later", members);
  ASSERT_EQ(Status(posted), "202") << posted;
  const std::string resent = Follow("lost-later");
  EXPECT_EQ(Text(resent), "completed Re-sent.\n") << resent;
  ExpectOnAFreshConversation(resent, before);
  EXPECT_EQ(Recorded(c.database, c.query), c.recorded);
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("other-1", "After the re-send."));
  ExpectNoProcessLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QwenLostAnswerCarrying,
    ::testing::Values(
        // The reservation the lost attempt made is the one the re-sent turn settles: one
        // reservation a turn, none left open.
        CarriedWith{"Budget",
                    R"("mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000000)",
                    "", "budget.db", "SELECT status FROM rsi_budget_turn ORDER BY created_at_ms;",
                    "settled\nsettled\n"},
        // A policy intent the session's policy already meets: the resolution the lost attempt
        // recorded is the one the re-sent turn replays, completed.
        CarriedWith{"PolicyIntent", "",
                    R"(,"policy_intent":{"schema_version":2,"mode":"base",)"
                    R"("max_api_cost_micro_usd":null,"max_session_tokens":null})",
                    "policy-intents.db",
                    "SELECT operation, idempotency_key, receipt_json IS NOT NULL FROM "
                    "rsi_policy_intent_operations ORDER BY created_at_ms;",
                    "first_turn|lost-later|1\n"}),
    [](const ::testing::TestParamInfo<CarriedWith>& info) { return std::string(info.param.name); });

// A goal's resume whose turn (a later one of the session) lost its answer the same way: the
// resume re-sent after the restart admits its turn under the session's continuity fence, which
// holds the session at its generation, so the turn cannot go onto a fresh conversation. It ends
// failed saying why, the goal stays resumed, and the session's next turn runs on a fresh one.
TEST_F(QwenLostAnswer, AResumeWhoseTurnACrashLostSaysWhyItEndsAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string goal = StartGoal();
  ASSERT_FALSE(goal.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the crash."));
  const std::string route = "/v2/sessions/" + session_ + "/continuity";
  const std::string ready = Host("GET", route);
  ASSERT_EQ(Status(ready), "200") << ready;
  std::istringstream in(
      Py("d=json.loads(data)\nprint(d['stream_version'], d['goal_version'])", Body(ready)));
  int64_t stream = 0, version = 0;
  in >> stream >> version;
  const std::string at = R"(","expected_generation":)" + std::to_string(session_generation_) +
                         R"(,"expected_stream_version":)";
  const std::string paused = Host("POST", route + "/pause",
                                  R"({"idempotency_key":"pause-1","expected_goal_id":")" + goal +
                                      at + std::to_string(stream) + R"(,"expected_goal_version":)" +
                                      std::to_string(version) + "}");
  ASSERT_EQ(Status(paused), "200") << paused;
  // The pause moved the stream on by four and the goal by two.
  const std::string resume =
      R"({"idempotency_key":"resume-1","expected_goal_id":")" + goal + at +
      std::to_string(stream + 4) + R"(,"expected_goal_version":)" + std::to_string(version + 2) +
      R"(,"turn":{"idempotency_key":"lost-resume","input":"Say hello.","expected_generation":)" +
      std::to_string(session_generation_) + "}}";
  ASSERT_NO_FATAL_FAILURE(
      LoseTheAnswerOf("lost-resume", [&] { return Host("POST", route + "/resume", resume); }));
  const std::string pending = Body(Host("GET", TurnPath("lost-resume")));
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['progress']['phase'])", pending),
            "pending preparation_retryable\n")
      << pending;
  model_->Script(R"({"answers":[],"fallback":{"text":"Never."}})");
  const std::string resent = Host("POST", route + "/resume", resume);
  ASSERT_EQ(Status(resent), "200") << resent;
  const std::string ended = Follow("lost-resume");
  EXPECT_EQ(Outcome(ended), "completed failed acp_resume_unavailable\n") << ended;
  EXPECT_EQ(Text(ended),
            "failed The agent's conversation has ended, and a resume's turn admitted under the "
            "session's continuity fence is bound to that conversation, so it cannot continue on "
            "a fresh one. The goal stays resumed: send the turn again under a new key.\n")
      << ended;
  const std::string after = Host("GET", route);
  EXPECT_EQ(Py("print(json.loads(data)['goal_status'])", Body(after)), "active\n") << after;
  ASSERT_NO_FATAL_FAILURE(ExpectFreshConversationTurn("after", "After the resume."));
  ExpectNoProcessLeft();
}

// A front-goal start whose answer a crash lost the same way: its claim names the goal scope of
// the conversation it was sent on, which the restart ended, so re-sent it is refused saying so
// and never runs on a fresh conversation. Cancelled, it reads interrupted, and the session's next
// turn runs on a fresh one.
TEST_F(QwenLostAnswer, AFrontGoalStartACrashLostIsRefusedWhenReSentAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string goal = StartGoal();
  ASSERT_FALSE(goal.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the crash."));
  const std::string scope = Host(
      "GET", "/v2/sessions/" + session_ + "/front-goal-scope?goal_id=" + goal +
                 "&generation=" + std::to_string(session_generation_) + "&intent=explicit_start");
  ASSERT_EQ(Status(scope), "200") << scope;
  const std::string start =
      Py("d=json.loads(data)\nprint(json.dumps({'schema_version':1,'expected_goal_id':d['goal_id'],"
         "'expected_goal_version':d['goal_version'],'expected_stream_version':d['stream_version'],"
         "'expected_policy_revision':d['policy_revision'],"
         "'expected_policy_content_hash':d['policy_content_hash'],"
         "'expected_scope_fingerprint':d['scope_fingerprint']}))",
         Body(scope));
  const std::string members = R"("input":"Say hello.","front_goal_start":)" + start;
  ASSERT_NO_FATAL_FAILURE(
      LoseTheAnswerOf("lost-start", [&] { return PostTurn("lost-start", members); }));
  model_->Script(R"({"answers":[],"fallback":{"text":"Never."}})");
  const std::string resent = PostTurn("lost-start", members);
  EXPECT_EQ(Status(resent), "409") << resent;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", Body(resent)),
            "front_goal_scope_changed The current goal or runtime scope changed. Refresh before "
            "continuing.\n")
      << resent;
  const std::string cancelled =
      Host("POST", TurnPath("lost-start") + "/cancel",
           R"({"expected_generation":)" + std::to_string(session_generation_) + "}");
  ASSERT_EQ(Status(cancelled), "200") << cancelled;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'])",
               Body(Host("GET", TurnPath("lost-start")))),
            "completed interrupted\n");
  ASSERT_NO_FATAL_FAILURE(ExpectFreshConversationTurn("after", "After the cancel."));
  ExpectNoProcessLeft();
}

// serve stopped in order (Ctrl-C, a terminate signal, its terminal closed, the end of its input)
// while a turn streams: the stop ends the turn as the daemon's own interruption, so after a
// restart the turn reads interrupted and the README's steps after a restart (a lease, a
// reconnect onto a fresh conversation, the next turn) run with no force reset.
struct StopWay {
  const char* name;
  int signal;               // 0: the end of serve's standard input
  bool first_turn = false;  // the stopped turn is the session's first
};

class QwenStoppedMidTurn : public RealRuntimeFaults<QwenFaults>,
                           public ::testing::WithParamInterface<StopWay> {
 protected:
  // Stops serve the way of the case; its status is the orderly stop's.
  void StopThatWay() {
    stopped_ = true;
    // Its standard error is read while it stops, so that a full pipe never holds up its end.
    std::string err;
    std::thread reader([&] {
      err = process::ReadAll(sync::Background(), *daemon_->child().Stderr()).value_or("");
    });
    if (GetParam().signal == 0) {
      daemon_->child().Stdin().Close();
    } else {
      EXPECT_EQ(::kill(daemon_->child().Pid(), GetParam().signal), 0);
    }
    EXPECT_EQ(daemon_->Wait(), 0);
    reader.join();
    if (HasFailure()) ADD_FAILURE() << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
  }
};

TEST_P(QwenStoppedMidTurn, AfterARestartTheStoppedTurnReadsInterruptedAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  if (!GetParam().first_turn) {
    ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("hello-01", "Hello."));
  }
  // The model streams half of its answer and holds the rest: the turn is caught streaming.
  model_->Script(
      R"({"answers":[],"fallback":{"text":"First half, then the rest.","hold_midway":"midway"}})");
  ASSERT_EQ(Status(PostTurn("streaming", R"("input":"Say hello.")")), "202");
  ASSERT_TRUE(model_->AwaitHeld("midway"));
  std::string read;
  for (int i = 0; i < 600; ++i) {
    read = Body(Host("GET", TurnPath("streaming")));
    if (Py("print(json.loads(data)['progress']['assistant_text'])", read) != "\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['progress']['assistant_text'][:5])", read),
            "accepted First\n")
      << read;
  const std::vector<pid_t> agents = Agents();
  ASSERT_FALSE(agents.empty());
  ASSERT_NO_FATAL_FAILURE(StopThatWay());
  // The orderly stop took its agent with it.
  for (pid_t pid : agents) EXPECT_FALSE(process::Alive(pid)) << pid;
  model_->Release("midway");

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Lease());
  const std::string stopped = Body(Host("GET", TurnPath("streaming")));
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "d['progress']['phase'])",
               stopped),
            "completed interrupted interrupted\n")
      << stopped;
  const std::string generation = Py("print(json.loads(data)['session']['generation'])", stopped);
  ASSERT_FALSE(generation.empty()) << stopped;
  session_generation_ = std::stoll(generation);
  ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("hello-02", "After the restart."));
  ExpectNoProcessLeft();
}

INSTANTIATE_TEST_SUITE_P(Ways, QwenStoppedMidTurn,
                         ::testing::Values(StopWay{"CtrlC", SIGINT}, StopWay{"Terminate", SIGTERM},
                                           StopWay{"Hangup", SIGHUP}, StopWay{"EndOfInput", 0},
                                           StopWay{"CtrlCOnTheFirstTurn", SIGINT, true}),
                         [](const ::testing::TestParamInfo<StopWay>& info) {
                           return std::string(info.param.name);
                         });

// After a lost answer the README's steps after a restart begin with the reconnect: it too is
// refused naming the unresolved turn, and once that turn is settled the reconnect and the next
// turn run.
TEST_F(QwenLostAnswer, AReconnectAfterALostAnswerNamesTheUnresolvedTurn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("hello-01", "Hello."));
  ASSERT_NO_FATAL_FAILURE(LoseTheAnswer("lost", "Say hello."));
  const std::string refused =
      Host("POST", "/v2/sessions/" + session_ + "/reconnect",
           R"({"expected_generation":)" + std::to_string(session_generation_) +
               R"(,"idempotency_key":"reconnect-1","replace_native_session":true})");
  EXPECT_EQ(Status(refused), "409") << refused;
  const std::string named =
      Py("d=json.loads(data)\nu=d.get('unresolved_turn') or {}\n"
         "print(d['code'], u.get('idempotency_key'), u.get('turn_id', '')[:5], u.get('phase'), "
         "u.get('generation'))",
         Body(refused));
  EXPECT_EQ(named, "runtime_turn_unresolved lost turn_ preparation_retryable " +
                       std::to_string(session_generation_) + "\n");
  const std::string cancelled =
      Host("POST", TurnPath("lost") + "/cancel",
           R"({"expected_generation":)" + std::to_string(session_generation_) + "}");
  ASSERT_EQ(Status(cancelled), "200") << cancelled;
  ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("hello-02", "After the cancel."));
  ExpectNoProcessLeft();
}

// serve killed (SIGKILL) while a reconnect is recorded and its retirement of the old runtime not
// yet confirmed (the debug build's pause holds the reconnect there): after a restart every next
// request of the session is refused naming that reconnect, its key and the generation it named,
// and re-sending it exactly frees the session for its next turn.
TEST_F(QwenLostAnswer, AReconnectACrashCutShortIsNamedAndFinishedByItsReSend) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("hello-01", "Hello."));
  const std::string reconnect =
      R"({"expected_generation":)" + std::to_string(session_generation_) +
      R"(,"idempotency_key":"reconnect-lost","replace_native_session":true})";
  ASSERT_NO_FATAL_FAILURE(LoseTheAnswerOf("reconnect-lost", [&] {
    return Host("POST", "/v2/sessions/" + session_ + "/reconnect", reconnect);
  }));
  auto named = [&](const std::string& reply) {
    EXPECT_EQ(Status(reply), "409") << reply;
    return Py(
        "d=json.loads(data)\nu=d.get('unresolved_reconnect') or {}\n"
        "print(d['code'], u.get('idempotency_key'), u.get('expected_generation'))",
        Body(reply));
  };
  const std::string holder =
      "runtime_teardown_uncertain reconnect-lost " + std::to_string(session_generation_) + "\n";
  // A turn, at the generation it had or the one the lost reconnect moved it to, and another
  // reconnect, are refused naming the lost one.
  EXPECT_EQ(named(PostTurn("hello-02", R"("input":"Say hello.")")), holder);
  ++session_generation_;
  EXPECT_EQ(named(PostTurn("hello-02", R"("input":"Say hello.")")), holder);
  --session_generation_;
  EXPECT_EQ(named(Host("POST", "/v2/sessions/" + session_ + "/reconnect",
                       R"({"expected_generation":)" + std::to_string(session_generation_) +
                           R"(,"idempotency_key":"reconnect-2","replace_native_session":true})")),
            holder);
  const std::string finished = Host("POST", "/v2/sessions/" + session_ + "/reconnect", reconnect);
  ASSERT_EQ(Status(finished), "200") << finished;
  const std::string generation = Py("print(json.loads(data)['generation'])", Body(finished));
  ASSERT_EQ(generation, std::to_string(session_generation_ + 1) + "\n") << finished;
  session_generation_ += 1;
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("hello-02", "After the re-send."));
  ExpectNoProcessLeft();
}

// The parent of a process, or 0 once it has gone.
pid_t ParentOf(pid_t pid) {
  const std::string stat = testing::ProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Only the agent's serving process killed (Qwen Code's CLI below its launcher, the process an
// out-of-memory kill picks), its launcher left to end as it will: the runtime reads as not
// connected, the way the whole tree's death does, a turn on its lease is refused so, and a new
// lease lets the session go on.
TEST_F(QwenKilledBetweenTurns, TheServingProcessGoneBelowItsLauncherReadsAsNotConnected) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the kill."));
  const std::vector<pid_t> agents = Agents();
  auto listed = [](const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  };
  // The processes below a launcher (Qwen Code relaunches its CLI below itself), and of those the
  // one that serves: the deepest, parent of none of them.
  std::vector<pid_t> below, serving;
  for (pid_t pid : agents)
    if (listed(agents, ParentOf(pid))) below.push_back(pid);
  for (pid_t pid : below) {
    bool parent = false;
    for (pid_t other : below) parent = parent || ParentOf(other) == pid;
    if (!parent) serving.push_back(pid);
  }
  ASSERT_FALSE(serving.empty()) << "no agent process below another";
  for (pid_t pid : serving) ::kill(pid, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(AwaitNotConnected(serving));
  model_->Script(R"({"answers":[],"fallback":{"text":"Never."}})");
  const std::string refused = PostTurn("dead", R"("input":"Say hello.")");
  EXPECT_EQ(Status(refused), "409") << refused;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'])", Body(refused)), "runtime_not_connected\n")
      << refused;
  ASSERT_NO_FATAL_FAILURE(ReconnectAndGoOn());
}

// Any one process of the runtime's trees killed, each in turn (Qwen Code runs two, one for the
// runtime's lease and one for the session, each its launcher, the CLI below it and the CLI that
// CLI relaunched below itself, which serves): the runtime reads as not connected, a turn on its
// lease is refused so, and a new lease and a reconnect let the session go on.
TEST_F(QwenKilledBetweenTurns, AnyOneProcessOfTheRuntimeKilledReadsAsNotConnected) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the kill."));
  // The trees of agent processes below serve, each from its launcher down; the session's is the
  // one whose launcher was given the session's system prompt.
  auto trees = [&] {
    const std::vector<pid_t> agents = Agents();
    std::vector<std::vector<pid_t>> out;
    for (pid_t root : agents) {
      if (ParentOf(root) != daemon_->child().Pid()) continue;
      std::vector<pid_t> chain{root};
      for (bool found = true; found;) {
        found = false;
        for (pid_t pid : agents) {
          if (ParentOf(pid) == chain.back()) {
            chain.push_back(pid);
            found = true;
            break;
          }
        }
      }
      const bool session =
          testing::ProcFile("/proc/" + std::to_string(root) + "/cmdline").find("--append-system") !=
          std::string::npos;
      out.insert(session ? out.begin() : out.end(), chain);
    }
    return out;
  };
  struct Case {
    const char* name;
    size_t tree;   // 0: the session's, 1: the other
    size_t depth;  // 0: the launcher; past the chain: its deepest
  };
  const Case cases[] = {
      {"the session's launcher", 0, 0},
      {"the session's CLI below its launcher", 0, 1},
      {"the session's serving CLI", 0, 9},
      {"the other tree's serving CLI", 1, 9},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::vector<std::vector<pid_t>> now = trees();
    ASSERT_EQ(now.size(), 2u);
    ASSERT_EQ(now[0].size(), 3u);
    const std::vector<pid_t>& chain = now[c.tree];
    const pid_t victim = chain[std::min(c.depth, chain.size() - 1)];
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(AwaitNotConnected({victim}));
    model_->Script(R"({"answers":[],"fallback":{"text":"Never."}})");
    const std::string refused = PostTurn("dead-" + std::to_string(n), R"("input":"Say hello.")");
    EXPECT_EQ(Status(refused), "409") << refused;
    EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'])", Body(refused)), "runtime_not_connected\n")
        << refused;
    ASSERT_NO_FATAL_FAILURE(Lease());
    ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession("reconnect-" + std::to_string(n)));
    ASSERT_NO_FATAL_FAILURE(
        ExpectNextTurnCompletes("after-" + std::to_string(n), "After the kill."));
  }
  ExpectNoProcessLeft();
}

// A session's MCP server process ended while its agent and the session live (an out-of-memory
// kill, a crash): the agent would go on without the daemon's tools, its turns reading completed.
// The daemon reads it as the death of a process of the agent's tree: the runtime reads as not
// connected, the next turn is refused so rather than run without the tools, and the README's
// steps (a new lease, a reconnect) bring the tools back: the next turn's memory tool runs.
class QwenSessionMCPKilled : public QwenKilledBetweenTurns {
 protected:
  // A turn whose model calls the daemon's memory tool with text; the turn as read at its end.
  std::string Remember(const std::string& key, const std::string& goal, const std::string& text) {
    model_->Script(ToolScript(goal, text));
    const std::string posted = PostTurn(key, R"("input":"Remember it.","mode":"yolo")");
    if (Status(posted) != "202") return posted;
    return Follow(key);
  }
  void ExpectRemembered(const std::string& turn, const std::string& text) {
    EXPECT_EQ(Text(turn), "completed Noted.\n") << turn;
    const std::string memory = Continuity("GET", "/v1/sessions/current/memory");
    EXPECT_NE(memory.find(text), std::string::npos) << memory;
  }
  // A lease, a session with a goal (goal_), and its first turn, whose memory tool runs.
  void SessionThatRemembers() {
    ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
    goal_ = StartGoal();
    ASSERT_FALSE(goal_.empty());
    ExpectRemembered(Remember("remember-0", goal_, "The release ships on Friday."),
                     "The release ships on Friday.");
  }
  // The session's servers killed: the runtime reads not connected, the next turn is refused as
  // such, and a reconnect onto a fresh conversation (a server of its own) brings the tools back.
  void KillTheServersAndReconnect(int round) {
    const std::string n = std::to_string(round);
    const std::vector<pid_t> servers = SessionMCPProcesses(home_, session_);
    ASSERT_FALSE(servers.empty());
    for (pid_t pid : servers) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(AwaitNotConnected(servers));
    const std::string refused = Remember("refused-" + n, goal_, "Never written.");
    EXPECT_EQ(Status(refused), "409") << refused;
    EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'])", Body(refused)), "runtime_not_connected\n")
        << refused;
    EXPECT_EQ(Status(Host("GET", TurnPath("refused-" + n))), "404");
    ASSERT_NO_FATAL_FAILURE(Lease());
    ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession("reconnect-" + n));
    ExpectRemembered(Remember("remember-" + n, goal_, "Fact " + n + " after the kill."),
                     "Fact " + n + " after the kill.");
  }
  std::string goal_;
};

TEST_F(QwenSessionMCPKilled, TheNextTurnIsRefusedAsNotConnectedAndAReconnectBringsTheToolsBack) {
  ASSERT_NO_FATAL_FAILURE(SessionThatRemembers());
  // Twice: the second time the server is the one of the agent that the first recovery started.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(KillTheServersAndReconnect(round));
  }
  EXPECT_EQ(model_->Requests().find("not found in registry"), std::string::npos);
  ExpectNoProcessLeft();
}

// A process of the user that holds more connections to the daemon's presence socket than it has
// places, saying nothing, keeps no session's server from being watched: the server the agent
// starts for the session after them is still noticed when it is killed, and the next turn is
// refused as not connected.
TEST_F(QwenSessionMCPKilled, StrangersCrowdingThePresenceSocketKeepNoServerUnwatched) {
  std::string socket;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_.Join("state"))) {
    if (e.path().filename() == "alive.sock") socket = e.path().string();
  }
  ASSERT_FALSE(socket.empty());
  // The socket through its folder's descriptor (its path may be too long for an address).
  const int folder = ::open(stdfs::path(socket).parent_path().c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/alive.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::vector<int> strangers;
  for (size_t i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << i;
    strangers.push_back(fd);
  }
  ::close(folder);
  ASSERT_NO_FATAL_FAILURE(SessionThatRemembers());
  const std::vector<pid_t> servers = SessionMCPProcesses(home_, session_);
  ASSERT_FALSE(servers.empty());
  for (pid_t pid : servers) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(AwaitNotConnected(servers));
  const std::string refused = Remember("refused", goal_, "Never written.");
  EXPECT_EQ(Status(refused), "409") << refused;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'])", Body(refused)), "runtime_not_connected\n")
      << refused;
  for (int fd : strangers) ::close(fd);
  ExpectNoProcessLeft();
}

// A process of the user keeping more connections to the presence socket busy than it has places
// (a byte every 300 ms, never a line), beside processes that connect, announce (the session's own
// id and unknown ones) and reconnect without pause, hides no server's end: five times over, the
// session's server (each time a new one, started under the load) is noticed when it is killed,
// and the next turn is refused as not connected. What the daemon spent meanwhile is printed.
TEST_F(QwenSessionMCPKilled, BusyAndChurningConnectionsHideNoServersEnd) {
  std::string socket;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_.Join("state"))) {
    if (e.path().filename() == "alive.sock") socket = e.path().string();
  }
  ASSERT_FALSE(socket.empty());
  // The session id the churn announces, once there is one.
  const std::string named = dir_.Join("announced-session");
  auto load = [](const std::string& script, const std::vector<std::string>& args) {
    process::SpawnOptions o;
    o.argv = {"python3", "-c", "import os,socket,sys,time\n" + script};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (!child) return std::unique_ptr<process::Child>();
    // Each says "up" once its connections are made.
    std::string line;
    char c = 0;
    while (line.size() < 16) {
      auto n = (*child)->Stdout().Read(sync::Background(), &c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    EXPECT_EQ(line, "up");
    return std::move(*child);
  };
  std::vector<std::unique_ptr<process::Child>> loads;
  loads.push_back(load(process::kBusyPresenceConnections, {socket}));
  for (int i = 0; i < 4; ++i) {
    loads.push_back(
        load("os.chdir(os.path.dirname(sys.argv[1]))\n"
             "n=0\n"
             "while True:\n"
             "  own=b'unknown'\n"
             "  try:\n"
             "    own=b'{\"session_id\":\"'+open(sys.argv[2],'rb').read()+b'\"}'\n"
             "  except OSError:\n"
             "    pass\n"
             "  s=socket.socket(socket.AF_UNIX)\n"
             "  s.setblocking(False)\n"
             "  try:\n"
             "    s.connect(os.path.basename(sys.argv[1]))\n"
             "    s.send((own if n % 2 else b'{\"session_id\":\"unknown\"}')+b'\\n')\n"
             "  except OSError:\n"
             "    pass\n"
             "  s.close()\n"
             "  n+=1\n"
             "  if n == 1000: print('up', flush=True)\n",
             {socket, named}));
  }
  for (const auto& l : loads) ASSERT_NE(l, nullptr);
  auto cpu = [&] {
    std::ifstream stat("/proc/" + std::to_string(daemon_->child().Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  const double cpu_before = cpu();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(SessionThatRemembers());
  {
    std::ofstream out(named);
    out << session_;
  }
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(KillTheServersAndReconnect(round));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("daemon: %.1f s of CPU in %.1f s of load\n", cpu() - cpu_before, wall);
  for (auto& l : loads) EXPECT_TRUE(l->KillGroup());
  ExpectNoProcessLeft();
}

// The ends of session MCP servers that are no loss of a live session's tools: the socket of a
// process that is none of the agents' (the test itself) naming the session, closed; the servers
// that the daemon's own Disconnect ends with their agents. Nor is a reconnect, which leaves the
// agent session it replaces, one: the tools run on through each, and the runtime stays connected
// until the Disconnect.
TEST_F(QwenSessionMCPKilled, ServersTheDaemonEndsAndStrangersAreNoLoss) {
  ASSERT_NO_FATAL_FAILURE(SessionThatRemembers());
  std::string socket;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_.Join("state"))) {
    if (e.path().filename() == "alive.sock") socket = e.path().string();
  }
  ASSERT_FALSE(socket.empty());
  auto stranger = process::Announce(stdfs::path(socket).parent_path().string(), "alive.sock",
                                    R"({"session_id":")" + session_ + R"("})");
  ASSERT_TRUE(stranger) << stranger.error().Message();
  ::close(*stranger);
  ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession("reconnect-1"));
  ExpectRemembered(Remember("remember-2", goal_, "The freeze starts on Monday."),
                   "The freeze starts on Monday.");
  EXPECT_EQ(Status(Host("GET", "/v1/runtime")), "200");
  const std::vector<pid_t> servers = SessionMCPProcesses(home_, session_);
  ASSERT_FALSE(servers.empty());
  const std::string down = Host("DELETE", "/v1/runtime");
  ASSERT_EQ(Status(down), "200") << down;
  for (pid_t pid : servers) {
    for (int i = 0; i < 200 && process::Alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(process::Alive(pid)) << pid;
  }
  ASSERT_NO_FATAL_FAILURE(Lease());
  ASSERT_NO_FATAL_FAILURE(ReplaceNativeSession("reconnect-2"));
  ExpectRemembered(Remember("remember-3", goal_, "The tests run nightly."),
                   "The tests run nightly.");
  EXPECT_EQ(Status(Host("GET", "/v1/runtime")), "200");
  EXPECT_EQ(model_->Requests().find("not found in registry"), std::string::npos);
  ExpectNoProcessLeft();
}

// A model that stalls and no cancel: the turn has no deadline of its own, so it ends once the
// agent has sent nothing for the route's request time-out (90 seconds; serve has no setting that
// makes it shorter): the agent is asked to stop, answers, and the turn ends failed as a time-out;
// the session's next turn runs. (About two minutes; one runtime only.)
class QwenStall : public RealRuntimeFaults<QwenFaults> {};

TEST_F(QwenStall, AStalledModelEndsTheTurnByTheRequestTimeout) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  model_->Script(R"({"answers":[],"fallback":{"hold":"stall","then":{"text":"Too late."}}})");
  const std::string turn = Run("stalled", "Say hello.");
  EXPECT_EQ(Outcome(turn), "completed failed acp_timeout\n") << turn;
  // It ended while the model still held the request.
  EXPECT_EQ(events_.find("Too late."), std::string::npos) << events_;
  model_->Release("stall");
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("after", "Back again."));
  ExpectNoProcessLeft();
}

// OpenCode, KiloCode and Gemini CLI serve each session in an agent process of its own, the
// process of its `darovidiz mcp`. A reconnect onto a fresh conversation retires the session's
// old conversation: its process ends with it, and the session's next turn starts a process of
// its own again and runs there, so a session keeps one process however often it reconnects.
template <class Runtime>
class SessionProcesses : public RealRuntimeFaults<Runtime> {
 protected:
  // The processes below serve's direct children that lead a session's tree: those whose tree
  // holds a `darovidiz mcp` naming the session.
  std::vector<pid_t> SessionAgents() {
    const pid_t serve = this->daemon_->child().Pid();
    std::vector<pid_t> out;
    const std::vector<pid_t> all = AgentProcesses(serve, "");
    for (pid_t pid : all) {
      const std::string args = testing::ProcFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (args.find(std::string("\0mcp\0", 5)) == std::string::npos ||
          args.find(this->session_) == std::string::npos) {
        continue;
      }
      pid_t leader = pid;
      while (leader > 1 && ParentOf(leader) != serve) leader = ParentOf(leader);
      if (std::find(out.begin(), out.end(), leader) == out.end()) out.push_back(leader);
    }
    return out;
  }
};
using SessionRuntimes = ::testing::Types<OpenCodeFaults, KiloCodeFaults, GeminiFaults>;
TYPED_TEST_SUITE(SessionProcesses, SessionRuntimes, RuntimeNames);

TYPED_TEST(SessionProcesses, AReconnectEndsTheSessionsOwnProcessAndTheNextTurnRunsOnAnother) {
  ASSERT_NO_FATAL_FAILURE(this->LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("before", "Before the reconnect."));
  const std::vector<pid_t> first = this->SessionAgents();
  ASSERT_EQ(first.size(), 1u);
  const size_t below = AgentProcesses(this->daemon_->child().Pid(), "").size();
  ASSERT_NO_FATAL_FAILURE(this->ReplaceNativeSession());
  for (int i = 0; i < 600 && process::Alive(first[0]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(process::Alive(first[0]));
  ASSERT_NO_FATAL_FAILURE(this->ExpectNextTurnCompletes("after", "After the reconnect."));
  const std::vector<pid_t> second = this->SessionAgents();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(AgentProcesses(this->daemon_->child().Pid(), "").size(), below);
  this->ExpectNoProcessLeft();
}

// A page closed without a Disconnect: nothing renews the runtime's lease, and once the lease
// has stayed expired for the grace with nothing using the runtime, serve ends the runtime as a
// Disconnect would: every agent process and each session's `darovidiz mcp` goes, the page's
// refresh says to connect, and a connect starts the runtime again, on which the session goes on
// as after a restart. (The debug build's test timings shorten serve's 60 s lease to 15 s and its
// 10 minute grace to 1 s.)
class QwenLeaseLapsed : public RealRuntimeFaults<QwenFaults> {
 protected:
  std::vector<std::string> ServeEnvironment() override {
    return {"DAROVIDIZ_TEST_LEASE_TTL_MS=15000", "DAROVIDIZ_TEST_LAPSED_RUNTIME_GRACE_MS=1000"};
  }
  // Every process below serve.
  std::vector<pid_t> Below() { return AgentProcesses(daemon_->child().Pid(), ""); }
};

TEST_F(QwenLeaseLapsed, ARuntimeLeftWithoutItsPageIsEndedAndConnectStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the page went."));
  const int64_t generation = std::stoll(generation_);
  const std::vector<pid_t> started = Below();
  ASSERT_FALSE(Agents().empty());
  // The session's turn started its `darovidiz mcp` below the agent.
  const bool mcp = std::any_of(started.begin(), started.end(), [](pid_t pid) {
    const std::string args = testing::ProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    return args.find(std::string("\0mcp\0", 5)) != std::string::npos;
  });
  EXPECT_TRUE(mcp);
  // From here nothing reads the runtime (a read would renew its lease): only /proc is read.
  for (pid_t pid : started) {
    for (int i = 0; i < 3000 && process::Alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(process::Alive(pid)) << pid;
  }
  EXPECT_TRUE(Below().empty());
  const std::string refreshed = Host("GET", "/v1/runtime");
  EXPECT_EQ(Status(refreshed), "409") << refreshed;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", Body(refreshed)),
            "runtime_not_connected Connect the selected runtime before using this operation.\n")
      << refreshed;
  // A turn on the ended runtime's lease is refused the same way.
  const std::string refused = PostTurn("lapsed", R"("input":"Say hello.")");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'])", Body(refused)), "runtime_not_connected\n")
      << refused;
  // Connect starts a fresh runtime, past the generation the end took.
  ASSERT_NO_FATAL_FAILURE(Lease());
  EXPECT_EQ(std::stoll(generation_), generation + 2);
  EXPECT_FALSE(Agents().empty());
  // Connect and a prompt: the turn moves the session onto a fresh conversation and runs.
  ASSERT_NO_FATAL_FAILURE(ExpectFreshConversationTurn("after", "After the page came back."));
  ExpectNoProcessLeft();
}

// A lease the page stopped renewing for a while (a tab asleep) but whose runtime still runs:
// turns on it answer "runtime_lease_expired", while the session's waiting route still names it
// the runtime's lease and a GET of the runtime renews it (same id and generation), after which
// its turns run again. (The debug build's test timing shortens the lease to 15 s.)
class QwenLeaseRenewedAfterItLapsed : public RealRuntimeFaults<QwenFaults> {
 protected:
  std::vector<std::string> ServeEnvironment() override {
    return {"DAROVIDIZ_TEST_LEASE_TTL_MS=15000"};
  }
};

TEST_F(QwenLeaseRenewedAfterItLapsed, TurnsAreRefusedUntilTheLeaseIsRenewed) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("before", "Before the lease lapsed."));
  // A turn's read checks the lease without renewing it: it tells when the lease has lapsed.
  std::string read;
  for (int i = 0; i < 3000; ++i) {
    read = Host("GET", "/v2/sessions/" + session_ + "/turns/before");
    if (Status(read) == "409") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Py("print(json.loads(data)['code'])", Body(read)), "runtime_lease_expired\n") << read;
  const std::string refused = PostTurn("lapsed", R"("input":"Say hello.")");
  EXPECT_EQ(Py("print(json.loads(data)['code'])", Body(refused)), "runtime_lease_expired\n")
      << refused;
  const std::string waiting = Host("GET", "/v2/sessions/" + session_ + "/waiting");
  EXPECT_EQ(Py("print(json.loads(data)['lease'])", Body(waiting)), "current\n") << waiting;
  const std::string renewed = Host("GET", "/v1/runtime");
  ASSERT_EQ(Status(renewed), "200") << renewed;
  EXPECT_EQ(Py("d=json.loads(data)\nr=d.get('receipt',d)\nprint(r['lease_id'], r['generation'])",
               Body(renewed)),
            lease_ + " " + generation_ + "\n");
  ASSERT_NO_FATAL_FAILURE(ExpectNextTurnCompletes("after", "After the renewal."));
  ExpectNoProcessLeft();
}

}  // namespace
}  // namespace darovidiz::cmd
