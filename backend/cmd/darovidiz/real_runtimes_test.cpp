// The packaged Qwen Code 0.23.4 run through `darovidiz serve` as a user runs it: the bundle the
// build laid out from the pinned packages, Qwen configured in a temporary HOME the way its users
// configure it (~/.qwen/settings.json and ~/.qwen/.env) against our loopback model server, and
// curl on the gateway with the dashboard's headers. Skipped when the bootstrap has not fetched
// the pinned packages (the build then packages no Qwen bundle).
#include <gtest/gtest.h>

#include <signal.h>
#include <filesystem>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "acp/artifacts/module_tree.h"
#include "cmd/darovidiz/real_runtimes_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "sessionhost/provider/release_data.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace oracle = platform::oracle;
namespace process = platform::process;
namespace sync = platform::sync;
using testing::AgentProcesses;
using testing::AskingQwenServe;
using testing::Curl;
using testing::Daemon;
using testing::DiagnosedQwenServe;
using testing::EnvironmentOf;
using testing::GeminiServe;
using testing::kArchive;
using testing::kBundle;
using testing::kGeminiEntry;
using testing::KiloCodeServe;
using testing::kOpenCode;
using testing::kRuntime;
using testing::kToken;
using testing::OpenCodeServe;
using testing::ProcessesOfHome;
using testing::Put;
using testing::Py;
using testing::QwenServe;
using testing::RuntimeServe;
using testing::Sha256sum;
using testing::StatusAndText;
using testing::ToolScript;

TEST(PackagedQwen, TheReviewedDigestsAreTheBundlesOwn) {
  if (!stdfs::exists(kBundle + "/lib/cli-entry.js")) GTEST_SKIP() << "no packaged Qwen bundle";
  const sessionhost::provider::QwenDigests& reviewed =
      sessionhost::provider::BuildReleaseData().qwen;
  EXPECT_EQ(reviewed.archive, Sha256sum(kArchive));
  EXPECT_EQ(reviewed.node, Sha256sum(kBundle + "/node/node.exe"));
  EXPECT_EQ(reviewed.entry, Sha256sum(kBundle + "/lib/cli-entry.js"));
  auto tree = acp::ModuleTreeDigest(kBundle);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(reviewed.tree, *tree);
  // The release archive is the one the bootstrap pinned.
  EXPECT_EQ(reviewed.archive, "d590c8e27fdd112cac4b0ce5ee98febdb91cf660c01db86ae431870f8ee41a9d");
}

TEST(PackagedQwen, TheBootstrapRefusesATamperedArchive) {
  const std::string cache = DAROVIDIZ_RUNTIME_CACHE;
  if (!stdfs::exists(cache + "/qwen-code-qwen-code-0.23.4.tgz")) {
    GTEST_SKIP() << "no fetched runtime packages";
  }
  testutil::TempDir dir;
  for (const auto& e : stdfs::directory_iterator(cache)) {
    stdfs::copy_file(e.path(), dir.Join(e.path().filename().string()));
  }
  std::ofstream(dir.Join("qwen-code-qwen-code-0.23.4.tgz"), std::ios::app) << "x";
  auto out =
      oracle::RunCommand({"bash", "-c",
                          "DAROVIDIZ_RUNTIME_CACHE='" + dir.path() + "' bash '" +
                              DAROVIDIZ_SOURCE_DIR "/scripts/bootstrap.sh' 2>&1; echo rc=$?"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("qwen-code-qwen-code-0.23.4.tgz has SHA-256"), std::string::npos) << *out;
  EXPECT_NE(out->find("refused"), std::string::npos) << *out;
  EXPECT_NE(out->find("rc=1"), std::string::npos) << *out;
}

TEST_F(QwenServe, ATurnRunsOnTheRealRuntimeAgainstTheModelServer) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  // The lease connected the packaged runtime: the host reports it with Qwen's own models and
  // modes.
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['receipt']['host_id'], d['state'], "
               "[m['id'] for m in d['models']], d['models'][0]['modes'])",
               Body(runtime)),
            "qwen_code connected ['$runtime|openai|stub-model(openai)'] "
            "['plan', 'default', 'auto-edit', 'auto', 'yolo']\n")
      << runtime;
  const std::string turn = RunTurn("k1", "Say hello.");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "''.join(d['turn']['assistant_text']), d['progress']['phase'], "
               "d['progress']['execution']['server_phase'])",
               turn),
            "completed completed Hello from the model server. completed completed\n")
      << turn;
  EXPECT_NE(events_.find("event: reconcile\ndata: {\"cursor\":"), std::string::npos) << events_;
  EXPECT_NE(events_.find("\"status\":\"completed\"}"), std::string::npos) << events_;
  // The model server saw the user's request and the daemon's framework text, which reached Qwen
  // through --append-system-prompt.
  const std::string requests = model_->Requests();
  EXPECT_NE(requests.find("Say hello."), std::string::npos);
  EXPECT_NE(requests.find("You work inside Vantorel, whose Core owns durable continuity"),
            std::string::npos);
}

// A goal paused on the session host resumes with one turn on the real runtime: the pause records
// and verifies its checkpoint, the resume activates the goal and the permitted turn runs to its
// end with its input trimmed and the verified checkpoint in its context.
TEST_F(QwenServe, APausedGoalResumesWithOneTurn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string goal = StartGoal();
  ASSERT_FALSE(goal.empty());
  const std::string route = "/v2/sessions/" + session_ + "/continuity";
  const std::string ready = Host("GET", route);
  ASSERT_EQ(Status(ready), "200") << ready;
  const std::string versions =
      Py("d=json.loads(data)\nprint(d['stream_version'], d['goal_version'], d['pause_ready'])",
         Body(ready));
  std::istringstream in(versions);
  std::string stream, version, pause_ready;
  in >> stream >> version >> pause_ready;
  ASSERT_EQ(pause_ready, "True") << ready;
  const std::string at = R"(","expected_generation":0,"expected_stream_version":)";
  const std::string paused = Host("POST", route + "/pause",
                                  R"({"idempotency_key":"pause-1","expected_goal_id":")" + goal +
                                      at + stream + R"(,"expected_goal_version":)" + version + "}");
  ASSERT_EQ(Status(paused), "200") << paused;
  const int64_t s = std::stoll(stream) + 4, v = std::stoll(version) + 2;
  const std::string resumed = Host(
      "POST", route + "/resume",
      R"({"idempotency_key":"resume-1","expected_goal_id":")" + goal + at + std::to_string(s) +
          R"(,"expected_goal_version":)" + std::to_string(v) +
          R"(,"turn":{"idempotency_key":"k-resume","input":"  Say hello.  ","expected_generation":0}})");
  ASSERT_EQ(Status(resumed), "200") << resumed;
  const std::string turn = ReadTurn("k-resume");
  EXPECT_EQ(
      Py("d=json.loads(data)\nprint(d['status'], ''.join(d['turn']['assistant_text']))", turn),
      "completed Hello from the model server.\n")
      << turn;
  const std::string after = Host("GET", route);
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['goal_status'], d['stream_version'] - " +
                   std::to_string(s) + ", d['reason'] == '')",
               Body(after)),
            "active 2 True\n")
      << after;
  const std::string requests = model_->Requests();
  EXPECT_NE(requests.find("Say hello."), std::string::npos);
  EXPECT_EQ(requests.find("  Say hello."), std::string::npos);
  // The model read the verified pause checkpoint in the turn's own-continuity context.
  EXPECT_NE(requests.find("vantorel_own_continuity"), std::string::npos);
  EXPECT_NE(requests.find("pausecp_"), std::string::npos);
}

TEST_F(QwenServe, TheAgentWritesAMemoryThroughTheDaemonsToolOnceThePermissionIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string goal = StartGoal();
  ASSERT_FALSE(goal.empty());
  model_->Script(ToolScript(goal, "The release ships on Friday."));
  // In its "default" mode Qwen asks before it runs a tool; the turn selects that mode (a
  // set_config_option acknowledged by Qwen's full snapshot).
  ASSERT_FALSE(ToolShownWhileItsPermissionWaits(R"(,"mode":"default")", "proceed_once",
                                                "vantorel_remember (vantorel MCP Server)")
                   .empty());
  // The note is the session's memory now, read back through the continuity bridge.
  const std::string memory = Continuity("GET", "/v1/sessions/current/memory");
  EXPECT_EQ(Status(memory), "200") << memory;
  EXPECT_NE(memory.find("The release ships on Friday."), std::string::npos) << memory;
}

// Qwen Code connects to a session's MCP servers in the background after session/new; a prompt
// sent before they are listed goes to the model without them. serve starts Qwen so that a new
// session is answered only once its MCP servers are connected and listed (or have failed): on
// each fresh start of serve and Qwen, the first model request of the session's first turn offers
// the daemon's tools. (DAROVIDIZ_FRESH_STARTS sets how many starts; 3 by default.)
TEST_F(QwenServe, TheFirstTurnOfEveryFreshStartIsOfferedTheDaemonsTools) {
  int starts = 3;
  if (const char* n = std::getenv("DAROVIDIZ_FRESH_STARTS"); n != nullptr && std::atoi(n) > 0)
    starts = std::atoi(n);
  int offered = 0;
  for (int start = 1; start <= starts; ++start) {
    SCOPED_TRACE(start);
    if (start > 1) {
      Stop();
      ASSERT_NO_FATAL_FAILURE(StartDaemon());
    }
    session_generation_ = 0;
    ASSERT_NO_FATAL_FAILURE(LeaseAndSession("fresh-session-" + std::to_string(start)));
    const std::string before = model_->Requests();
    const size_t seen = std::count(before.begin(), before.end(), '\n');
    const std::string turn = RunTurn("first-" + std::to_string(start), "Say hello.");
    EXPECT_EQ(Py("print(json.loads(data)['turn']['status'])", turn), "completed\n") << turn;
    // The first request the model server recorded for this turn, and the daemon's tools in it.
    const std::string tools =
        Py("lines=data.splitlines()[" + std::to_string(seen) +
               ":]\nb=json.loads(lines[0])['body'] if lines else {}\n"
               "print(len([t for t in b.get('tools', []) "
               "if t.get('function', {}).get('name', '').startswith('mcp__vantorel__')]) > 0)",
           model_->Requests());
    EXPECT_EQ(tools, "True\n") << Py(
        "lines=data.splitlines()[" + std::to_string(seen) +
            ":]\nb=json.loads(lines[0])['body'] if lines else {}\n"
            "print([t.get('function', {}).get('name') for t in b.get('tools', [])])",
        model_->Requests());
    offered += tools == "True\n";
  }
  // For the reader of a run under load only.
  std::cout << "first turns offered the daemon's tools: " << offered << " of " << starts << "\n";
}

TEST_F(QwenServe, ACancelledTurnWaitingOnAPermissionLeavesTheSessionUsable) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string goal = StartGoal();
  model_->Script(ToolScript(goal, "never"));
  std::string key;
  bool asked = false;
  for (int attempt = 1; attempt <= 5 && !asked; ++attempt) {
    key = "c" + std::to_string(attempt);
    ASSERT_EQ(Status(PostTurn(key, R"("input":"Remember.","mode":"default")")), "202");
    asked = !PendingInteraction(key).empty();
    if (!asked) ReadTurn(key);
  }
  ASSERT_TRUE(asked);
  // The cancel names the session's generation as the turn left it.
  const std::string generation =
      Py("print(json.loads(data)['session']['generation'])",
         Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + key)));
  ASSERT_FALSE(generation.empty());
  const std::string cancelled =
      Host("POST", "/v2/sessions/" + session_ + "/turns/" + key + "/cancel",
           R"({"expected_generation":)" + generation.substr(0, generation.size() - 1) + "}");
  EXPECT_EQ(Status(cancelled).substr(0, 1), "2") << cancelled;
  const std::string turn = ReadTurn(key);
  EXPECT_EQ(Py("print(json.loads(data)['turn']['status'])", turn), "interrupted\n") << turn;
  EXPECT_EQ(Continuity("GET", "/v1/sessions/current/memory").find("never"), std::string::npos);
  model_->Script(R"({"answers":[],"fallback":{"text":"Hello again."}})");
  const std::string next = RunTurn("after", "Say hello.");
  EXPECT_EQ(StatusAndText(next), "completed Hello again.\n") << next;
}

// The agent asks the user in a turn after the session's first, when Qwen still runs the mcp
// process it started for the session's conversation (whose activation moved the session to a
// new generation): the question is listed on the session's questions route with the page's
// headers, answered there, and the answer is the tool's result that the model reads.
TEST_F(AskingQwenServe, TheAgentsQuestionIsAnsweredOnTheSessionsQuestionsRoute) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_EQ(Py("print(json.loads(data)['turn']['status'])", RunTurn("first", "Say hello.")),
            "completed\n");
  const std::string ask =
      R"({"request":{"request_id":"ask-0001","questions":[{"id":"db","header":"Storage",)"
      R"("question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"},)"
      R"({"id":"lite","label":"SQLite","description":"One file"}]}]}})";
  model_->Script(ToolScript("", "", "mcp__vantorel__vantorel_ask_user", ask));
  const std::string route = "/v2/sessions/" + session_ + "/questions";
  std::string key;
  const std::string listed = AskedInATurn("ask", R"(,"mode":"yolo")", "Which database?", &key);
  ASSERT_FALSE(listed.empty()) << model_->Requests().substr(0, 4000);
  EXPECT_EQ(Py("r=json.loads(data)['requests']\nq=r[0]['questions'][0]\n"
               "print(len(r), r[0]['status'], r[0]['turn_key'], q['header'], q['question'], "
               "[(o['id'], o['label'], o.get('description', '')) for o in q['options']])",
               listed),
            "1 pending " + key +
                " Storage Which database? [('pg', 'PostgreSQL', ''), ('lite', 'SQLite', 'One "
                "file')]\n")
      << listed;
  const std::string id = Py("print(json.loads(data)['requests'][0]['request_id'])", listed);
  const std::string answered =
      Host("POST", route,
           R"({"request_id":")" + id.substr(0, id.size() - 1) +
               R"(","action":"submit","answers":{"db":{"option_id":"lite","text":"for now"}}})");
  ASSERT_EQ(Status(answered), "200") << answered;
  EXPECT_EQ(Py("print(json.loads(data)['requests'])", Body(answered)), "[]\n") << answered;
  const std::string turn = ReadTurn(key);
  EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
  // The tool's result, as the model read it: the answer, submitted.
  EXPECT_EQ(Py("import re\nlast=[json.loads(l) for l in data.splitlines()][-1]\n"
               "t=[m for m in last['body']['messages'] if m['role']=='tool'][-1]\n"
               "c=t['content'] if isinstance(t['content'], str) else "
               "''.join(p.get('text', '') for p in t['content'])\n"
               "print(all(w in c for w in ['submitted', 'lite', 'for now']), "
               "'not_available' in c)",
               model_->Requests()),
            "True False\n");
}

// Qwen Code gives up an MCP tool call that sends nothing for its idle time-out (5 minutes unless
// its users set mcp.toolIdleTimeoutMs, here 20 s); its progress notifications reset that wait.
// A question left unanswered for half as long again is still listed, and the answer given then
// is the tool's result the model reads: the daemon's MCP server kept the call alive.
class PatientQwenServe : public AskingQwenServe {
 protected:
  static constexpr int kIdleTimeoutMs = 20000;
  void Configure(std::vector<std::string>& args) override {
    AskingQwenServe::Configure(args);
    testing::Put(home_ + "/.qwen/settings.json",
                 R"({"security":{"auth":{"selectedType":"openai"}},"model":{"name":"stub-model"},)"
                 R"("tools":{"toolSearch":{"enabled":false}},"mcp":{"toolIdleTimeoutMs":)" +
                     std::to_string(kIdleTimeoutMs) + "}}");
  }
};

TEST_F(PatientQwenServe, AQuestionOutwaitsTheAgentsIdleTimeOut) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string ask =
      R"({"request":{"request_id":"ask-0001","questions":[{"id":"db","header":"Storage",)"
      R"("question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"}]}]}})";
  model_->Script(ToolScript("", "", "mcp__vantorel__vantorel_ask_user", ask));
  std::string key;
  const std::string listed = AskedInATurn("patient", R"(,"mode":"yolo")", "Which database?", &key);
  ASSERT_FALSE(listed.empty()) << model_->Requests().substr(0, 4000);
  // The user takes one and a half idle time-outs; the question stays listed all along (the
  // agent's giving up would end it at once).
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleTimeoutMs * 3 / 2);
  while (std::chrono::steady_clock::now() < until) {
    const std::string got = Host("GET", "/v2/sessions/" + session_ + "/questions");
    ASSERT_NE(Body(got).find("Which database?"), std::string::npos) << got << "\n" << ReadTurn(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string id = Py("print(json.loads(data)['requests'][0]['request_id'], end='')", listed);
  const std::string answered = AnswerPostgreSQL(id);
  ASSERT_EQ(Status(answered), "200") << answered;
  const std::string turn = ReadTurn(key);
  EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
  const std::string result = LastToolResult();
  EXPECT_NE(result.find("submitted"), std::string::npos) << result;
  EXPECT_NE(result.find("pg"), std::string::npos) << result;
  EXPECT_EQ(result.find("idle timeout"), std::string::npos) << result;
}

// A turn cancelled while the agent's question waits on the session's questions route: the agent
// gives up the tool call, and the daemon's MCP server never answers the call the agent forgot
// (Qwen reads such an answer as a broken server and drops every tool of it). The session's next
// turns call the daemon's memory tool and ask again, and both tools run.
TEST_F(AskingQwenServe, ACancelAtAPendingQuestionLeavesTheSessionTheDaemonsTools) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string goal = StartGoal();
  ASSERT_FALSE(goal.empty());
  const std::string ask =
      R"({"request":{"request_id":"ask-0001","questions":[{"id":"db","header":"Storage",)"
      R"("question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"}]}]}})";
  model_->Script(ToolScript("", "", "mcp__vantorel__vantorel_ask_user", ask));
  // In Qwen's default mode the ask-user call asks its permission first, which the daemon allows.
  std::string key;
  ASSERT_FALSE(AskedInATurn("asked", R"(,"mode":"default")", "Which database?", &key).empty())
      << model_->Requests().substr(0, 4000);
  const std::string generation =
      Py("print(json.loads(data)['session']['generation'], end='')",
         Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + key)));
  const std::string cancelled =
      Host("POST", "/v2/sessions/" + session_ + "/turns/" + key + "/cancel",
           R"({"expected_generation":)" + generation + "}");
  EXPECT_EQ(Status(cancelled).substr(0, 1), "2") << cancelled;
  const std::string ended = ReadTurn(key);
  EXPECT_EQ(Py("print(json.loads(data)['turn']['status'])", ended), "interrupted\n") << ended;

  // The next turn calls the memory tool, which runs: the note is the session's memory.
  model_->Script(ToolScript(goal, "The release ships on Friday."));
  const std::string remembered =
      RunTurn("remember", "Remember the release day.", R"(,"mode":"yolo")");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['turn']['status'], "
               "''.join(d['turn']['assistant_text']))",
               remembered),
            "completed Noted.\n")
      << remembered;
  EXPECT_EQ(model_->Requests().find("not found in registry"), std::string::npos);
  const std::string memory = Continuity("GET", "/v1/sessions/current/memory");
  EXPECT_NE(memory.find("The release ships on Friday."), std::string::npos) << memory;

  // And the one after asks the user again (a question of its own), who answers.
  const std::string ask_again = std::string(ask).replace(ask.find("ask-0001"), 8, "ask-0002");
  model_->Script(ToolScript("", "", "mcp__vantorel__vantorel_ask_user", ask_again));
  const std::string again = "asked-again";
  ASSERT_EQ(Status(PostTurn(again, R"("input":"Ask me.","mode":"yolo")")), "202");
  const std::string listed = ListedQuestion(again, "Which database?");
  ASSERT_FALSE(listed.empty()) << model_->Requests().substr(0, 4000);
  const std::string id = Py("print(json.loads(data)['requests'][0]['request_id'], end='')", listed);
  const std::string answered = AnswerPostgreSQL(id);
  ASSERT_EQ(Status(answered), "200") << answered;
  const std::string turn = ReadTurn(again);
  EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
  EXPECT_EQ(model_->Requests().find("not found in registry"), std::string::npos);
}

// The agent's question is its turn's, as a permission request is: while it waits, the page
// stops renewing its lease well past the lease's end and the lapsed-runtime grace, takes a new
// lease, and a second page takes the runtime; each time the question stays listed on the
// session's questions route, and the page holding the current lease answers it, the agent
// reading that answer. An answer to a question whose turn was cancelled is refused in words.
// (The debug build's test timings shorten the 60 s lease to 15 s and the grace to 1 s.)
class AskingQwenLeases : public AskingQwenServe {
 protected:
  std::vector<std::string> ServeEnvironment() override {
    return {"DAROVIDIZ_TEST_LEASE_TTL_MS=15000", "DAROVIDIZ_TEST_LAPSED_RUNTIME_GRACE_MS=1000"};
  }
  // The pending questions as the page holding lease_ lists them.
  std::string Questions() {
    const std::string got = Host("GET", "/v2/sessions/" + session_ + "/questions");
    EXPECT_EQ(Status(got), "200") << got;
    return Py("print([(r['request_id'], r['status']) for r in json.loads(data)['requests']])",
              Body(got));
  }
};

TEST_F(AskingQwenLeases, TheAgentsQuestionOutlivesTheLeasesThatSawIt) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_EQ(Py("print(json.loads(data)['turn']['status'])", RunTurn("first", "Say hello.")),
            "completed\n");
  const std::string ask =
      R"({"request":{"request_id":"ask-0001","questions":[{"id":"db","header":"Storage",)"
      R"("question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"}]}]}})";
  model_->Script(ToolScript("", "", "mcp__vantorel__vantorel_ask_user", ask));
  std::string key;
  const std::string listed = AskedInATurn("ask", R"(,"mode":"yolo")", "Which database?", &key);
  ASSERT_FALSE(listed.empty()) << model_->Requests().substr(0, 4000);
  std::string id = Py("print(json.loads(data)['requests'][0]['request_id'])", listed);
  id.pop_back();
  const std::string pending = "[('" + id + "', 'pending')]\n";
  ASSERT_EQ(Questions(), pending);

  // (a) No renewal past the lease's end and several sweeps of the grace: the page comes back
  // and renews (the turn that runs kept its runtime), and the question is still there.
  const std::string runtime = Body(Host("GET", "/v1/runtime"));
  const int64_t expires =
      std::stoll(Py("d=json.loads(data)\nprint(d.get('receipt',d)['expires_at_ms'])", runtime));
  while (std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() < expires + 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string renewed = Host("GET", "/v1/runtime");
  if (Status(renewed) != "200") {
    ASSERT_NO_FATAL_FAILURE(Lease());
  }
  EXPECT_EQ(Questions(), pending) << renewed;

  // (b) A new lease, as a reload takes one.
  const std::string before = lease_;
  ASSERT_NO_FATAL_FAILURE(Lease());
  EXPECT_NE(lease_, before);
  EXPECT_EQ(Questions(), pending);

  // (c) A second page's connect takes the runtime: the first page's lease is replaced, and the
  // second page lists and answers the question.
  const std::string first_page = lease_;
  ASSERT_NO_FATAL_FAILURE(Lease());
  EXPECT_NE(lease_, first_page);
  EXPECT_EQ(Questions(), pending);
  const std::string answered = AnswerPostgreSQL(id);
  ASSERT_EQ(Status(answered), "200") << answered;
  const std::string turn = ReadTurn(key);
  EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
  EXPECT_EQ(Py("last=[json.loads(l) for l in data.splitlines()][-1]\n"
               "t=[m for m in last['body']['messages'] if m['role']=='tool'][-1]\n"
               "c=t['content'] if isinstance(t['content'], str) else "
               "''.join(p.get('text', '') for p in t['content'])\n"
               "print('submitted' in c and 'pg' in c, 'cancelled' in c, 'not_available' in c)",
               model_->Requests()),
            "True False False\n");

  // A question whose turn was cancelled: its answer is refused in words, and nothing is listed.
  const std::string ask_again = std::string(ask).replace(ask.find("ask-0001"), 8, "ask-0002");
  model_->Script(ToolScript("", "", "mcp__vantorel__vantorel_ask_user", ask_again));
  std::string cancelled_key;
  const std::string again =
      AskedInATurn("cancelled", R"(,"mode":"yolo")", "Which database?", &cancelled_key);
  ASSERT_FALSE(again.empty());
  std::string again_id = Py("print(json.loads(data)['requests'][0]['request_id'])", again);
  again_id.pop_back();
  const std::string generation =
      Py("print(json.loads(data)['session']['generation'], end='')",
         Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + cancelled_key)));
  const std::string stop =
      Host("POST", "/v2/sessions/" + session_ + "/turns/" + cancelled_key + "/cancel",
           R"({"expected_generation":)" + generation + "}");
  EXPECT_EQ(Status(stop).substr(0, 1), "2") << stop;
  ReadTurn(cancelled_key);
  const std::string late = AnswerPostgreSQL(again_id);
  EXPECT_EQ(Status(late), "409") << late;
  EXPECT_EQ(Py("e=json.loads(data)\ne=e.get('error',e)\nprint(e['code'], e.get('detail') or "
               "e.get('message'))",
               Body(late)),
            "question_stale_or_invalid This question is no longer pending or the answer is "
            "invalid.\n")
      << late;
  EXPECT_EQ(Questions(), "[]\n");
}

TEST_F(DiagnosedQwenServe, KillingTheAgentMidTurnEndsTheTurnAndTheNextLeaseReconnects) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  model_->Script(R"({"answers":[],"fallback":{"stall":true}})");
  ASSERT_EQ(Status(PostTurn("k1", R"("input":"Say hello.")")), "202");
  // The agent is mid-turn once the model server has its prompt (the test's wait).
  for (int i = 0; i < 600 && model_->Requests().find("Say hello.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<pid_t> agents = AgentProcesses(daemon_->child().Pid());
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  // The prompt went unanswered and the agent is gone: nothing runs the turn any more, so it
  // ends failed naming the agent's exit, and the runtime reads as not connected.
  const std::string turn = ReadTurn("k1");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "d['turn']['failure_classification'])",
               turn),
            "completed failed acp_process\n")
      << turn;
  for (pid_t pid : agents) {
    for (int i = 0; i < 100 && process::Alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(process::Alive(pid)) << pid;
  }
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(runtime.substr(0, 35), R"(409 {"code":"runtime_not_connected")") << runtime;
  // The next lease starts the runtime again; the same session's next turn runs on it, and so
  // does a turn of a new session.
  model_->Script(R"({"answers":[],"fallback":{"text":"Back again."}})");
  ASSERT_NO_FATAL_FAILURE(Lease());
  const std::string same = RunTurn("k1b", "Say hello.");
  EXPECT_EQ(StatusAndText(same), "completed Back again.\n") << same;
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("qwen-session-2"));
  session_generation_ = 0;
  const std::string next = RunTurn("k2", "Say hello.");
  EXPECT_EQ(StatusAndText(next), "completed Back again.\n") << next;
}

// A model server that refuses the request: Qwen does not retry a refused key, and its prompt
// answers the error at once. The agent answered, so it is done with the prompt: the turn ends
// failed with a stable classification, and the session's next turn runs.
TEST_F(DiagnosedQwenServe, AModelServerThatRefusesTheRequestFailsTheTurn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  model_->Script(R"({"answers":[],"fallback":{"status":401,)"
                 R"("body":"{\"error\":{\"message\":\"invalid api key\"}}"}})");
  ASSERT_FALSE(AgentProcesses(daemon_->child().Pid()).empty());
  const std::string turn = RunTurn("k1", "Say hello.");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "d['turn']['failure_classification'])",
               turn),
            "completed failed acp_protocol\n")
      << turn;
  EXPECT_NE(events_.find(R"("status":"completed")"), std::string::npos) << events_;
  EXPECT_NE(model_->Requests().find("Say hello."), std::string::npos);
  model_->Script(R"({"answers":[],"fallback":{"text":"Hello again."}})");
  const std::string next = RunTurn("k2", "Say hello.");
  EXPECT_EQ(StatusAndText(next), "completed Hello again.\n") << next;
  // Once serve has ended, no process of this test's HOME is left, below it or orphaned.
  const std::string err = Stop();
  EXPECT_NE(err.find(R"("code":"acp_host_execute")"), std::string::npos);
  std::vector<pid_t> left = ProcessesOfHome(home_);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = ProcessesOfHome(home_);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// serve on a copy of the packaged bundle, which the test may change.
class ChangedQwenBundle : public QwenServe {
 protected:
  std::string Bundle() override {
    copy_ = dir_.Join("bundle");
    stdfs::copy(kBundle, copy_, stdfs::copy_options::recursive);
    return copy_;
  }
  bool Diagnostics() override { return true; }
  std::string copy_;
};

TEST_F(ChangedQwenBundle, AChangedFileRefusesTheNextRoute) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  ASSERT_EQ(Py("print(json.loads(data)['turn']['status'])", RunTurn("k1", "Say hello.")),
            "completed\n");
  std::ofstream(copy_ + "/lib/README.md", std::ios::app) << "changed\n";
  // The agent ends; the next lease resolves the route anew and proves the bundle again.
  const std::vector<pid_t> agents = AgentProcesses(daemon_->child().Pid(), copy_ + "/lib/cli");
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  for (pid_t pid : agents) {
    for (int i = 0; i < 100 && process::Alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string reply = Host("POST", "/v1/runtime", "{}");
  if (Status(reply) == "200") {
    ASSERT_NO_FATAL_FAILURE(LeaseAndSession("qwen-session-2"));
    session_generation_ = 0;
    reply = PostTurn("k2", R"("input":"Say hello.")");
    if (Status(reply) == "202") reply = ReadTurn("k2");
  }
  // The daemon says what changed and what to do; its diagnostics name the failed stage and why.
  EXPECT_EQ(reply.substr(0, 36), R"(502 {"code":"runtime_bundle_changed")") << reply;
  EXPECT_NE(reply.find("build again"), std::string::npos) << reply;
  EXPECT_TRUE(AgentProcesses(daemon_->child().Pid(), copy_ + "/lib/cli").empty());
  const std::string err = Stop();
  EXPECT_NE(
      err.find(R"("code":"acp_route_resolution","phase":"route_resolution","outcome":"error")"),
      std::string::npos)
      << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
  EXPECT_NE(err.find(R"("error_type":"runtime_bundle_changed")"), std::string::npos)
      << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
}

TEST_F(OpenCodeServe, ATurnRunsOnOpenCodeAsAGenericRegistration) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("opencode-session-1"));
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['receipt']['host_id'], d['state'], "
               "[m['id'] for m in d['models']])",
               Body(runtime)),
            "opencode connected ['local/stub-model']\n")
      << runtime;
  // The agent inherited the daemon's home and path, and none of its secrets.
  const std::vector<pid_t> agents = AgentProcesses(daemon_->child().Pid(), kOpenCode);
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) {
    const std::vector<std::string> env = EnvironmentOf(pid);
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + home_), env.end()) << pid;
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin:/bin"), env.end()) << pid;
    for (const std::string& e : env) {
      EXPECT_FALSE(e.starts_with("OPENAI_API_KEY=") || e.starts_with("DATABASE_URL=") ||
                   e.starts_with("VANTOREL_"))
          << e;
    }
  }
  const std::string turn = RunTurn("k1", "Say hello.");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "''.join(d['turn']['assistant_text']), d['progress']['phase'])",
               turn),
            "completed completed Hello from the model server. completed\n")
      << turn;
  EXPECT_NE(events_.find("event: reconcile\ndata: {\"cursor\":"), std::string::npos) << events_;
  EXPECT_NE(model_->Requests().find("Say hello."), std::string::npos);
}

// OpenCode asks before it runs a tool its user's permission rules mark "ask"; it names an MCP
// server's tool after the server and the tool.
class AskingOpenCodeServe : public OpenCodeServe {
 protected:
  std::string Permission() override {
    return R"(,"permission":{"vantorel_vantorel_get_session_binding":"ask"})";
  }
};

// In link mode OpenCode is offered the link server's tools; the model reads the session's
// binding.
TEST_F(AskingOpenCodeServe, TheToolCallShowsWhileItsPermissionWaits) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("opencode-session-3"));
  model_->Script(ToolScript("", "", "vantorel_vantorel_get_session_binding", "{}"));
  EXPECT_FALSE(ToolShownWhileItsPermissionWaits("", "once", "vantorel_vantorel_get_session_binding")
                   .empty());
}

// OpenCode configured exactly as the README prints it: its opencode.json with a custom provider
// and "model":"local/my-model" (the model server in place of the README's endpoint), nothing else
// in its home. OpenCode then lists its hosted free models before the configured one, and reports
// the configured one as its current model.
class ReadmeOpenCodeServe : public OpenCodeServe {
 protected:
  void Configure(std::vector<std::string>& args) override {
    Put(home_ + "/.config/opencode/opencode.json",
        R"({"$schema":"https://opencode.ai/config.json","provider":{"local":{)"
        R"("npm":"@ai-sdk/openai-compatible","name":"My endpoint","options":{"baseURL":")" +
            model_->BaseURL() +
            R"(","apiKey":"my-key"},"models":{"my-model":{"name":"My model"}}}},)"
            R"("model":"local/my-model"})");
    // The README's store: at the path it names, with the members it writes.
    for (std::string& a : testing::RegistrationStore(home_, "opencode", "1.19.5", kOpenCode))
      args.push_back(std::move(a));
  }
};

TEST_F(ReadmeOpenCodeServe, ATurnNamingNoModelRunsOnTheConfiguredModel) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("opencode-session-01"));
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(Py("d=json.loads(data)\nm=[m['id'] for m in d['models']]\n"
               "print(m[0], 'opencode/beam-free' in m)",
               Body(runtime)),
            "local/my-model True\n")
      << runtime;
  const std::string turn = RunTurn("hello-01", "Say hello.");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['turn']['status'], "
               "''.join(d['turn']['assistant_text']))",
               turn),
            "completed Hello from the model server.\n")
      << turn;
  // The model server had the prompt, for the configured model.
  EXPECT_EQ(
      Py("r=[json.loads(l)['body'] for l in data.splitlines()]\n"
         "print(sorted({b['model'] for b in r}), any('Say hello.' in json.dumps(b) for b in r))",
         model_->Requests()),
      "['my-model'] True\n");
}

// OpenCode offers no system prompt, so it runs in link mode: its session's second turn continues
// the same OpenCode session on the handle the first turn left.
TEST_F(OpenCodeServe, ASecondTurnContinuesTheLinkSession) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("opencode-session-2"));
  const std::string first = RunTurn("k1", "Say hello.");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['turn']['status'])", first), "completed\n") << first;
  const std::string second = RunTurn("k2", "Say hello again.");
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['turn']['status'], "
               "''.join(d['turn']['assistant_text']))",
               second),
            "completed Hello from the model server.\n")
      << second;
  EXPECT_NE(model_->Requests().find("Say hello again."), std::string::npos);
  // The second turn reused the first turn's runtime session.
  const std::string err = Stop();
  EXPECT_NE(err.find("session_reuse"), std::string::npos)
      << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
}

// A turn naming no model on the runtime: the loopback model's text, and the model server had the
// prompt for the configured model.
void ExpectATurnOnTheModelServer(const std::string& turn, const std::string& requests,
                                 const std::string& model) {
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['turn']['status'], "
               "''.join(d['turn']['assistant_text']))",
               turn),
            "completed completed Hello from the model server.\n")
      << turn;
  EXPECT_NE(requests.find("Say hello."), std::string::npos) << requests;
  EXPECT_NE(requests.find(model), std::string::npos) << requests;
}

TEST_F(KiloCodeServe, ATurnRunsOnKiloCodeAsAGenericRegistration) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("kilocode-session-01"));
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(
      Py("d=json.loads(data)\nprint(d['receipt']['host_id'], d['state'], d['models'][0]['id'])",
         Body(runtime)),
      "kilocode connected local/my-model\n")
      << runtime;
  const std::string turn = RunTurn("hello-01", "Say hello.");
  ExpectATurnOnTheModelServer(turn, model_->Requests(), R"("model":"my-model")");
}

// The README's reading of a package's module-tree digest (for the registration store's
// module_tree_sha256) is the daemon's.
TEST(PackagedGemini, TheReadmesModuleTreeDigestIsTheDaemons) {
  if (kGeminiEntry.empty() || !stdfs::exists(kGeminiEntry))
    GTEST_SKIP() << "no unpacked Gemini CLI";
  const std::string root = stdfs::path(kGeminiEntry).parent_path().parent_path().string();
  auto readme = oracle::RunPython(
      "import hashlib,os,sys;r=sys.argv[1];L=[]\n"
      "for d,_,fs in os.walk(r):\n"
      " for f in fs:\n"
      "  p=os.path.join(d,f);q=os.path.relpath(p,r).encode()\n"
      "  "
      "L.append(q+b\"\\0link\\0\"+os.path.relpath(os.path.normpath(os.path.join(d,os.readlink(p))),"
      "r).encode()+b\"\\n\" if os.path.islink(p) else "
      "q+b\"\\0\"+hashlib.sha256(open(p,\"rb\").read())"
      ".hexdigest().encode()+b\"\\0\"+str(os.path.getsize(p)).encode()+b\"\\n\")\n"
      "print(hashlib.sha256(b\"\".join(sorted(L))).hexdigest())\n",
      {root});
  ASSERT_TRUE(readme);
  auto tree = acp::ModuleTreeDigest(root);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(*readme, *tree + "\n");
}

TEST_F(GeminiServe, ATurnRunsOnGeminiCliAsAGenericRegistration) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession("gemini-session-01"));
  const std::string runtime = Host("GET", "/v1/runtime");
  EXPECT_EQ(
      Py("d=json.loads(data)\nprint(d['receipt']['host_id'], d['state'], d['models'][0]['id'])",
         Body(runtime)),
      "gemini connected gemini-2.5-pro\n")
      << runtime;
  const std::string turn = RunTurn("hello-01", "Say hello.");
  ExpectATurnOnTheModelServer(turn, model_->Requests(),
                              "/v1beta/models/gemini-2.5-pro:streamGenerateContent");
}

}  // namespace
}  // namespace darovidiz::cmd
