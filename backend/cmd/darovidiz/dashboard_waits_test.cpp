// Sessions that wait on the user, as every tab of one browser lists them: headless Chromium on
// a real `darovidiz serve` with the packaged Qwen Code against the loopback model server, in the
// runtime's own mode (Auto), which the test scripts to ask the user through the daemon's ask-user
// tool and its memory tool.
#include "cmd/darovidiz/dashboard_session_testing.h"

namespace darovidiz::cmd {
namespace {

// What the list of a tab says of a session whose turn waits on the user.
constexpr std::string_view kWaits = "waits for your answer";

// Four sessions in Auto, each with a goal: two ask a question, two call the memory tool, whose
// permission asks the user; Qwen Code asks one permission at a time, so the second memory
// permission waits in the runtime behind the first one's card, and its session says so, naming
// that session's goal and where to answer it. Every waiting session is marked in the tab that
// holds the runtime and in a second tab open from the start that picked none (its title says it
// waits, "Show all" counts the one it folds away), each listed by its goal; all are answered from
// the holding tab in either order, each turn completing, and every mark then goes.
class DashboardWaits : public DashboardSession,
                       public ::testing::WithParamInterface<std::string> {};

TEST_P(DashboardWaits, EverySessionThatWaitsIsMarkedInEveryTabAndAnsweredInEitherOrder) {
  const std::string order = GetParam();
  std::unique_ptr<process::Child> flow = Flow("qwen_code", order, "dashboard_waits_flow.mjs");
  ASSERT_NE(flow, nullptr);
  // Each session's turn as the model is scripted for it, before its prompt is sent.
  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"ask", ""},
      {"port", ""},
      {"note", "The release ships on Friday."},
      {"freeze", "The freeze starts on Monday."}};
  int asks = 0;
  for (const auto& [name, remember] : sessions) {
    const canonical::Object started = Step(*flow, "session");
    EXPECT_EQ(Text(started, "name"), name);
    Script(remember.empty() ? AskScript("ask-000" + std::to_string(++asks))
                            : ToolScript(GoalOf(Text(started, "session")), remember));
    ASSERT_NO_FATAL_FAILURE(Go(*flow));
  }
  const canonical::Object asked = Step(*flow, "asked");
  const std::string behind = std::string(kWaits) + ", behind the card of “Note the release”";
  {
    // The holding tab shows the session whose permission waits behind another's card.
    const canonical::Object a = Member(asked, "a");
    const canonical::Object marks = Member(a, "marks");
    for (const std::string goal : {"Pick the database", "Pick the port", "Note the release"})
      EXPECT_EQ(Text(marks, goal), kWaits) << goal;
    EXPECT_EQ(Text(marks, "Note the freeze"), behind);
    EXPECT_EQ(Text(Member(a, "lines"), "title"), "Waiting for you · darovidiz");
    EXPECT_EQ(Text(Member(a, "lines"), "turn"),
              "The agent is working… Any permission it asks waits behind another session's card "
              "(the line above says which).");
    EXPECT_EQ(Text(asked, "freeze"),
              "Any permission this session's turn asks waits behind the permission card of the "
              "session “Note the release”: Qwen Code asks one permission at a time, so this "
              "session's shows only once that card is answered. Pick “Note the release” in the "
              "Sessions list to answer it here.");
  }
  {
    // The second tab, which picked none, lists each session by its goal and marks each.
    const canonical::Object b = Member(asked, "b");
    EXPECT_EQ(Text(b, "picked"), "");
    EXPECT_EQ(Text(b, "title"), "Waiting for you · darovidiz");
    EXPECT_EQ(Text(Member(b, "folded"), "more"),
              "Show all 4 sessions (1 of those not shown waits for you)");
    const canonical::Object marks = Member(b, "marks");
    for (const std::string goal : {"Pick the database", "Pick the port", "Note the release"})
      EXPECT_EQ(Text(marks, goal), kWaits) << goal;
    EXPECT_EQ(Text(marks, "Note the freeze"), behind);
    std::vector<std::string> listed = Strings(b, "sessions");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "Note the freeze | Qwen Code", "Note the release | Qwen Code",
                          "Pick the database | Qwen Code", "Pick the port | Qwen Code"}));
  }
  const canonical::Object answered = Step(*flow, "answered");
  {
    const std::vector<std::string> names =
        order == "first" ? std::vector<std::string>{"ask", "port", "note", "freeze"}
                         : std::vector<std::string>{"note", "freeze", "port", "ask"};
    const canonical::Value* answers = answered.Find("answers");
    ASSERT_TRUE(answers != nullptr && answers->IsArray());
    ASSERT_EQ(answers->AsArray().size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const canonical::Object one(answers->AsArray()[i].AsObject());
      EXPECT_EQ(Text(one, "name"), names[i]);
      EXPECT_EQ(Text(one, "kind"),
                names[i] == "note" || names[i] == "freeze" ? "permission" : "question")
          << names[i];
      EXPECT_EQ(Text(one, "outcome"), "Completed.") << names[i];
      EXPECT_EQ(Text(one, "reply"), "Noted.") << names[i];
    }
    for (const std::string tab : {"a", "b"}) {
      const canonical::Object t = Member(answered, tab);
      EXPECT_EQ(Text(t, "title"), "darovidiz") << tab;
      const canonical::Object marks = Member(t, "marks");
      EXPECT_EQ(marks.size(), 4u) << tab;
      for (const auto& [goal, mark] : marks)
        EXPECT_EQ(Text(marks, goal), "") << tab << ": " << goal;
    }
  }
  StopWithTheFlow(*flow);
}

// "first": answered in the order asked; "second": the memory tools' permissions first, then the
// questions the other way round.
INSTANTIATE_TEST_SUITE_P(Order, DashboardWaits, ::testing::Values("first", "second"));

// The agent killed (SIGKILL) while two sessions wait on the user, a third session's prompt typed
// and not sent: each waiting session keeps a note of what went unanswered and what to do, in
// both tabs of the browser and in a second browser that opened the two sessions by their ids
// (which holds no lease and none of the first's notes: the daemon's list of the sessions' turns
// says they failed), its prompt back in its own prompt box and no tool row of it running;
// the typed prompt stays with its own session, and shows under no other. A note planted in the
// origin's storage in a shape the page does not write marks nothing.
class DashboardUnanswered : public DashboardSession {};

TEST_F(DashboardUnanswered, AKilledAgentsQuestionsStayNotedWithTheirSessions) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_unanswered_flow.mjs");
  ASSERT_NE(flow, nullptr);
  for (const std::string name : {"ask", "port"}) {
    EXPECT_EQ(Text(Step(*flow, "session"), "name"), name);
    Script(AskScript(name == "ask" ? "ask-0001" : "ask-0002"));
    ASSERT_NO_FATAL_FAILURE(Go(*flow));
  }
  const canonical::Object waiting = Step(*flow, "waiting");
  const canonical::Object boxes = Member(waiting, "boxes");
  EXPECT_EQ(Text(boxes, "ask"), "");
  EXPECT_EQ(Text(boxes, "port"), "");
  EXPECT_EQ(Text(boxes, "draft"), "A draft for the third session.");
  for (const std::string goal : {"Pick the database", "Pick the port"}) {
    EXPECT_EQ(Text(Member(waiting, "c"), goal), kWaits) << goal;
  }
  const std::vector<pid_t> agents = AgentProcesses(daemon_->child().Pid());
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object ended = Step(*flow, "ended");
  for (const std::string tab : {"a", "b", "c"}) {
    const canonical::Object marks = Member(ended, tab);
    EXPECT_EQ(Text(marks, "Pick the database"), "its question went unanswered") << tab;
    EXPECT_EQ(Text(marks, "Pick the port"), "its question went unanswered") << tab;
    // (The second browser did not open the third session.)
    if (tab != "c") {
      EXPECT_EQ(Text(marks, "Write it down"), "") << tab;
    }
  }
  const canonical::Object picked = Member(ended, "picked");
  for (const auto& [name, prompt] :
       {std::pair{"ask", "Ask me which database."}, std::pair{"port", "Ask me which port."}}) {
    const canonical::Object one = Member(picked, name);
    const std::string said = Text(one, "waiting");
    EXPECT_TRUE(
        said.starts_with("This session's last turn ended while it waited for your answer "
                         "to a question (the agent or the daemon stopped): it went "
                         "unanswered, and the agent did not go on with it. "))
        << name << ": " << said;
    EXPECT_TRUE(said.ends_with("send the prompt again (it is back in the prompt box) to be asked "
                               "anew.") ||
                said.ends_with("Send the prompt again (it is back in the prompt box) to be asked "
                               "anew."))
        << name << ": " << said;
    EXPECT_EQ(Text(one, "prompt"), prompt) << name;
    for (const std::string& status : Strings(one, "tasks")) EXPECT_NE(status, "running") << name;
    for (const std::string& status : Strings(one, "tools")) EXPECT_NE(status, "running") << name;
  }
  EXPECT_EQ(Text(Member(picked, "draft"), "waiting"), "");
  EXPECT_EQ(Text(Member(picked, "draft"), "prompt"), "A draft for the third session.");
  StopWithTheFlow(*flow);
}

// The agent's process groups stopped (SIGSTOP) while its question waits, as on a suspended
// machine, the card answered (the daemon keeps the answer for the agent, and the card's place
// says so), then the agent killed (SIGKILL) before it read it: the session's line says the kept
// answer did not reach the agent, with the answer and what to do, its prompt back in its box,
// and the session is marked so in both tabs of the browser. A note planted in the origin's
// storage in its place, of a shape the page does not write, marks nothing.
TEST_F(DashboardUnanswered, AnAnswerKeptForAKilledAgentIsToldAsNotReachingIt) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_kept_flow.mjs");
  ASSERT_NE(flow, nullptr);
  Step(*flow, "session");
  Script(AskScript("ask-0001"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  Step(*flow, "asked");
  const std::set<pid_t> groups = AgentGroups(daemon_->child().Pid());
  ASSERT_FALSE(groups.empty());
  for (pid_t group : groups) ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object kept = Step(*flow, "kept");
  const std::vector<std::string> words = Strings(kept, "words");
  ASSERT_FALSE(words.empty());
  EXPECT_TRUE(words[0].starts_with("Your answer is kept for the agent: it has not read it yet"))
      << words[0];
  for (pid_t group : groups) ASSERT_EQ(::kill(-group, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object ended = Step(*flow, "ended");
  const std::string said = Text(ended, "waiting");
  EXPECT_TRUE(
      said.starts_with("The answer kept for the agent did not reach it: this session's "
                       "last turn ended (the agent or the daemon stopped) before the "
                       "agent read it, and the agent did not go on with it. Your "
                       "answer: “PostgreSQL”. "))
      << said;
  EXPECT_TRUE(said.ends_with("send the prompt again (it is back in the prompt box) to be asked "
                             "anew.") ||
              said.ends_with("Send the prompt again (it is back in the prompt box) to be asked "
                             "anew."))
      << said;
  EXPECT_EQ(Text(ended, "prompt"), "Ask me which database.");
  for (const std::string tab : {"a", "b"}) {
    EXPECT_EQ(Text(Member(Member(ended, "marks"), tab), "Pick the database"),
              "your answer did not reach the agent")
        << tab;
  }
  // A note of another shape, planted in its place, marks nothing.
  EXPECT_EQ(Text(Member(Step(*flow, "planted"), "marks"), "Pick the database"), "");
  StopWithTheFlow(*flow);
}

}  // namespace
}  // namespace darovidiz::cmd
