// Sessions of one packaged Qwen Code runtime that ask the user at once, through `darovidiz serve`
// with the page's headers. Qwen Code asks the permission of its ask-user call first in its Auto
// and Default modes, one permission at a time across all the sessions of the runtime: the daemon
// allows the permission of its own ask-user tool itself, so each session's question is asked and
// listed while the others wait on the user, and the user answers them in any order.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/darovidiz/real_runtimes_testing.h"

namespace darovidiz::cmd {
namespace {

using testing::AgentGroups;
using testing::AgentProcesses;
using testing::AskingQwenServe;
using testing::Py;
using testing::StatusAndText;
using testing::ToolScript;

// The page's start mode ("auto") and Qwen Code's "default".
class AskingQwenSessions : public AskingQwenServe,
                           public ::testing::WithParamInterface<std::string> {
 protected:
  struct Asking {
    std::string session, bridge_session, key, request_id;
    int64_t generation = 0;
  };
  // Makes s the session the fixture's requests name, or keeps the current one's state in s.
  void Use(const Asking& s) {
    session_ = s.session;
    bridge_session_ = s.bridge_session;
    session_generation_ = s.generation;
  }
  void Keep(Asking& s) {
    s.session = session_;
    s.bridge_session = bridge_session_;
    s.generation = session_generation_;
  }
  // Posts turns of the current session until one's question is listed (Qwen offers an MCP
  // server's tools once it has started it, which a session's first turn may not wait for); the
  // listing, and the turn's key in *key. Empty when a turn still runs but its question is not
  // listed within the listing's wait: it waits behind another's permission.
  std::string AskedBesideTheOthers(const std::string& prefix, const std::string& members,
                                   std::string* key) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
      *key = prefix + std::to_string(attempt);
      const std::string posted = PostTurn(*key, R"("input":"Ask me.")" + members);
      EXPECT_EQ(Status(posted), "202") << posted;
      const std::string listed = ListedQuestion(*key, "Which database?");
      if (!listed.empty()) return listed;
      const std::string read = Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + *key));
      if (read.find("\"status\":\"completed\",\"turn\"") == std::string::npos) {
        ADD_FAILURE() << "the turn runs, its question not asked: " << read;
        return "";
      }
      ReadTurn(*key);
    }
    return "";
  }
};

TEST_P(AskingQwenSessions, ThreeSessionsAskAtOnceAndAreAnsweredInAnyOrder) {
  const std::string mode = GetParam();
  ASSERT_NO_FATAL_FAILURE(Lease());
  model_->Script(ToolScript(
      "", "", "mcp__vantorel__vantorel_ask_user",
      R"({"request":{"request_id":"ask-0001","questions":[{"id":"db","header":"Storage",)"
      R"("question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"}]}]}})"));
  std::vector<Asking> sessions(3);
  for (size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i + 1));
    const std::string created =
        Continuity("POST", "/v1/sessions",
                   R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})",
                   "asking-session-" + std::to_string(i + 1));
    ASSERT_TRUE(Status(created) == "200" || Status(created) == "201") << created;
    std::string id =
        Py("print(json.loads(data)['session']['session']['session_id'], end='')", Body(created));
    Asking s;
    s.session = s.bridge_session = id;
    Use(s);
    // Each session's question is listed while the sessions before it still wait on the user,
    // none of whose questions has been answered.
    const std::string listed = AskedBesideTheOthers("ask-" + std::to_string(i + 1) + "-",
                                                    R"(,"mode":")" + mode + "\"", &s.key);
    ASSERT_FALSE(listed.empty()) << model_->Requests().substr(0, 4000);
    EXPECT_EQ(Py("r=json.loads(data)['requests']\nprint(len(r), r[0]['status'], r[0]['turn_key'])",
                 listed),
              "1 pending " + s.key + "\n");
    s.request_id = Py("print(json.loads(data)['requests'][0]['request_id'], end='')", listed);
    Keep(s);
    sessions[i] = s;
  }
  // Every question still waits, each listed on its own session's route.
  for (const Asking& s : sessions) {
    Use(s);
    const std::string got = Host("GET", "/v2/sessions/" + s.session + "/questions");
    EXPECT_EQ(Py("print([r['request_id'] for r in json.loads(data)['requests']])", Body(got)),
              "['" + s.request_id + "']\n")
        << got;
  }
  // Answered in another order than asked: each turn goes on with its own answer.
  for (size_t i : {size_t{1}, size_t{2}, size_t{0}}) {
    SCOPED_TRACE("answering session " + std::to_string(i + 1));
    Asking& s = sessions[i];
    Use(s);
    const std::string answered = AnswerPostgreSQL(s.request_id);
    ASSERT_EQ(Status(answered), "200") << answered;
    const std::string turn = ReadTurn(s.key);
    EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
    // The turn's activity says why its ask-user call was let through without asking.
    EXPECT_EQ(Py("a=json.loads(data)['progress']['execution']['activities']\n"
                 "print(any(x.get('input','').startswith('Allowed without asking you') "
                 "for x in a))",
                 turn),
              "True\n")
        << turn;
    Keep(s);
  }
  // The model read three answers, each the user's choice.
  EXPECT_EQ(Py("n=0\n"
               "for l in data.splitlines():\n"
               " m=json.loads(l)['body'].get('messages',[])\n"
               " if m and m[-1].get('role')=='tool' and 'submitted' in json.dumps(m[-1]) "
               "and 'pg' in json.dumps(m[-1]): n+=1\n"
               "print(n)\n",
               model_->Requests()),
            "3\n");
}

INSTANTIATE_TEST_SUITE_P(Mode, AskingQwenSessions, ::testing::Values("auto", "default"));

// The agent is paused (its process group stopped, as a suspended machine stops it) while its
// question waits; the user answers. The daemon waits for the agent to take the answer, then says
// it is kept for it (202) rather than lost, and never reads the question as cancelled: once the
// agent goes on, its call takes the answer and its turn ends with it. On the resume the session's
// MCP server writes its overdue waiting progress as the answer comes; Qwen Code's MCP client
// hands that progress to its handler after the answer read with it, and closes the server as
// broken when the answer came first (the daemon then ends the agent, as one whose session lost
// its tools): the server answers only once Qwen Code has answered its ping.
TEST_F(AskingQwenServe, AnAnswerGivenWhileTheAgentIsPausedReachesItWhenItGoesOn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  model_->Script(ToolScript(
      "", "", "mcp__vantorel__vantorel_ask_user",
      R"({"request":{"request_id":"ask-0001","questions":[{"id":"db","header":"Storage",)"
      R"("question":"Which database?","options":[{"id":"pg","label":"PostgreSQL"}]}]}})"));
  std::string key;
  const std::string listed = AskedInATurn("paused", R"(,"mode":"yolo")", "Which database?", &key);
  ASSERT_FALSE(listed.empty()) << model_->Requests().substr(0, 4000);
  const std::string id = Py("print(json.loads(data)['requests'][0]['request_id'], end='')", listed);
  // Every agent process group of the daemon stops, as on a suspended machine: the runtime's holds
  // the daemon's mcp process it started.
  const std::set<pid_t> groups = AgentGroups(daemon_->child().Pid());
  ASSERT_FALSE(groups.empty());
  for (pid_t group : groups) ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  const std::string answered = AnswerPostgreSQL(id);
  for (pid_t group : groups) ASSERT_EQ(::kill(-group, SIGCONT), 0);
  EXPECT_EQ(Status(answered), "202") << answered;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['answer_kept'], d['requests'])", Body(answered)),
            id + " []\n")
      << answered;
  const std::string turn = ReadTurn(key);
  EXPECT_EQ(StatusAndText(turn), "completed Noted.\n") << turn;
  const std::string result = LastToolResult();
  EXPECT_NE(result.find("submitted"), std::string::npos) << result;
  EXPECT_NE(result.find("pg"), std::string::npos) << result;
  EXPECT_EQ(result.find("cancelled"), std::string::npos) << result;
}

}  // namespace
}  // namespace darovidiz::cmd
