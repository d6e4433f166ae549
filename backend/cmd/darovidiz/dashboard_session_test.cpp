// The dashboard page as the front end of an agent session: headless Chromium (the browser peer)
// on the page of a real `darovidiz serve` that runs the packaged Qwen Code against our loopback
// model server, which the test scripts to call the daemon's memory tool. Everything the browser
// does goes through the page alone; the test only scripts the model and stops the daemon.
#include "cmd/darovidiz/dashboard_session_testing.h"

namespace darovidiz::cmd {
namespace {

TEST_F(DashboardSession, AQwenTurnRunsFromThePageAlone) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code");
  ASSERT_NE(flow, nullptr);

  // Connected: the runtime's models and modes are the prompt's choices; a session and its goal.
  const canonical::Object session = Step(*flow, "session");
  ASSERT_NO_FATAL_FAILURE(ExpectASessionOf(session, {{"qwen_code", "Qwen Code"}}));
  EXPECT_EQ(Strings(session, "models"),
            std::vector<std::string>{"$runtime|openai|stub-model(openai)"});
  EXPECT_EQ(Text(session, "model_picked"), "$runtime|openai|stub-model(openai)");
  EXPECT_EQ(Strings(session, "modes"),
            (std::vector<std::string>{"", "plan", "default", "auto-edit", "auto", "yolo"}));
  EXPECT_TRUE(Text(session, "runtime").starts_with("Qwen Code: connected"))
      << Text(session, "runtime");
  const std::string id = Text(session, "session");
  EXPECT_EQ(Strings(session, "sessions"), std::vector<std::string>{id});
  const std::string goal = GoalOf(id);
  ASSERT_FALSE(goal.empty()) << id;
  Script(ToolScript(goal, "The release ships on Friday."));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  // The permission, readable with its tool, answered from the page; the reply and the memory.
  const canonical::Object remembered = Step(*flow, "remembered");
  const canonical::Object asked = Member(remembered, "permission");
  EXPECT_EQ(Text(asked, "kind"), "permission");
  EXPECT_EQ(Text(asked, "tool"), "vantorel_remember");
  EXPECT_NE(Text(asked, "message").find("\"text\": \"The release ships on Friday.\""),
            std::string::npos)
      << Text(asked, "message");
  EXPECT_TRUE(Contains(Strings(asked, "options"), "proceed_once"));
  EXPECT_EQ(Text(remembered, "outcome"), "Completed.");
  EXPECT_EQ(Text(remembered, "reply"), "Noted.");
  EXPECT_TRUE(Contains(Strings(remembered, "memories"), "The release ships on Friday."));
  // The tool call among the turn's activity, with the answer it had.
  const std::vector<std::string> tasks = Strings(remembered, "tasks");
  EXPECT_TRUE(Contains(tasks, "vantorel_remember")) << tasks.size();
  Script(AskScript());
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  // The agent's question, readable with its options, answered once from the page: no card of
  // its own for the tool's permission; the answer is what the model read.
  const canonical::Object asked_user = Step(*flow, "asked");
  const canonical::Object cards = Member(asked_user, "cards");
  EXPECT_EQ(Number(cards, "permission"), 0.0);
  EXPECT_EQ(Number(cards, "question"), 1.0);
  EXPECT_EQ(Number(cards, "ahead"), 0.0);
  const canonical::Object question = Member(asked_user, "question");
  EXPECT_EQ(Text(question, "title"), "The agent asks you");
  EXPECT_EQ(Text(question, "header"), "Storage");
  EXPECT_EQ(Text(question, "question"), "Which database?");
  EXPECT_EQ(Strings(question, "options"),
            (std::vector<std::string>{" PostgreSQL", " SQLite — One file"}));
  EXPECT_EQ(Strings(question, "buttons"), (std::vector<std::string>{"Submit", "Skip"}));
  // Submit only with an answer: a choice, or words that are not blank.
  EXPECT_TRUE(Bool(question, "submit_without_answer"));
  EXPECT_TRUE(Bool(question, "submit_with_blank"));
  const canonical::Value* with_choice = question.Find("submit_with_choice");
  EXPECT_TRUE(with_choice != nullptr && with_choice->IsBool() && !with_choice->AsBool());
  EXPECT_EQ(Text(asked_user, "outcome"), "Completed.");
  EXPECT_EQ(Text(asked_user, "reply"), "Noted.");
  const canonical::Value* left = asked_user.Find("left");
  ASSERT_TRUE(left != nullptr && left->IsFloat());
  EXPECT_EQ(left->AsFloat(), 0.0);
  EXPECT_TRUE(Contains(Strings(asked_user, "tasks"),
                       "Question: Which database? answered: SQLite, for now"));
  // The ask-user call's row, whose permission the daemon gave without a card, says so in words
  // (never the daemon's note as the tool's input, nor the tool's inner name).
  EXPECT_TRUE(Contains(Strings(asked_user, "tasks"),
                       "The agent's question to you completed · allowed without a card: it only "
                       "asks you a question, answered on the question's own card"))
      << ::testing::PrintToString(Strings(asked_user, "tasks"));
  EXPECT_EQ(testing::Py("last=[json.loads(l) for l in data.splitlines()][-1]\n"
                        "t=[m for m in last['body']['messages'] if m['role']=='tool'][-1]\n"
                        "c=t['content'] if isinstance(t['content'], str) else "
                        "''.join(p.get('text', '') for p in t['content'])\n"
                        "print(all(w in c for w in ['submitted', 'lite', 'for now']))",
                        model_->Requests()),
            "True\n");
  Script(ToolScript(goal, "The tests run every night."));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  // Reloaded while the turn waited on its permission: picked up, answered and finished.
  const canonical::Object reloaded = Step(*flow, "reloaded");
  EXPECT_EQ(Text(Member(reloaded, "permission"), "tool"), "vantorel_remember");
  EXPECT_NE(Text(Member(reloaded, "permission"), "message").find("The tests run every night."),
            std::string::npos);
  EXPECT_TRUE(Text(reloaded, "runtime").starts_with("Qwen Code: connected"));
  EXPECT_EQ(Text(reloaded, "outcome"), "Completed.");
  EXPECT_EQ(Text(reloaded, "reply"), "Noted.");
  const std::vector<std::string> memories = Strings(reloaded, "memories");
  EXPECT_TRUE(Contains(memories, "The tests run every night.")) << memories.size();
  EXPECT_TRUE(Contains(memories, "The release ships on Friday.")) << memories.size();

  // A model answer that holds markup is its text on the page, and nothing ran.
  const std::string hostile = R"(<img src=x onerror="window.__ran=true">)";
  Script(R"({"answers":[],"fallback":{"text":"<img src=x onerror=\"window.__ran=true\">"}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object shown = Step(*flow, "hostile");
  EXPECT_EQ(Text(shown, "outcome"), "Completed.");
  EXPECT_EQ(Text(shown, "reply"), hostile);
  const canonical::Value* images = shown.Find("images");
  ASSERT_TRUE(images != nullptr && images->IsFloat());
  EXPECT_EQ(images->AsFloat(), 0.0);
  const canonical::Value* ran = shown.Find("ran");
  ASSERT_TRUE(ran != nullptr && ran->IsBool());
  EXPECT_FALSE(ran->AsBool());
  // Reloaded: the session's turns, in order, each with its prompt, reply and outcome (the
  // first memory turn may have taken attempts, the runtime offering its tools late).
  const std::vector<std::string> turns = Strings(shown, "turns");
  ASSERT_GE(turns.size(), 4u);
  EXPECT_TRUE(turns[turns.size() - 4].starts_with("Remember the release day. => Noted."))
      << turns[turns.size() - 4];
  EXPECT_EQ(std::vector<std::string>(turns.end() - 3, turns.end()),
            (std::vector<std::string>{"Ask me which database. => Noted. [Completed.]",
                                      "Remember when the tests run. => Noted. [Completed.]",
                                      "Say something odd. => " + hostile + " [Completed.]"}));
  EXPECT_EQ(Number(shown, "images_after"), 0.0);
  EXPECT_FALSE(Bool(shown, "ran_after"));
  const std::vector<std::string> sessions = Strings(shown, "sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].starts_with("Ship it | Qwen Code · started ")) << sessions[0];

  // A turn cancelled from the page while the agent waits on a model that never answers.
  Script(R"({"answers":[],"fallback":{"stall":true}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object cancelled = Step(*flow, "cancelled");
  // The agent answers the cancel, so the turn ends interrupted (the turn's own cancel, not a
  // failure).
  EXPECT_EQ(Text(cancelled, "outcome"), "Cancelled. The session is ready for the next prompt.");
  // Meanwhile Send was disabled and neither it nor Ctrl+Enter posted a turn.
  EXPECT_TRUE(Bool(cancelled, "send_disabled"));
  EXPECT_EQ(Number(cancelled, "posted_meanwhile"), 0.0);

  // The agent killed: the page sees the runtime gone, connects it again, and the next prompt
  // runs in a fresh conversation the daemon moved the session onto.
  const std::vector<pid_t> agents = AgentProcesses(daemon_->child().Pid());
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  Script(R"({"answers":[],"fallback":{"text":"Hello afresh."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object fresh = Step(*flow, "fresh");
  EXPECT_EQ(Text(fresh, "gone"), "Qwen Code: not connected. Connect it again.");
  ExpectRunsInAFreshConversation(fresh, "Hello afresh.");

  // The page's network gone a while: it says so by itself, and once it is back it keeps its lease
  // and runs the next turn on the same link.
  Script(R"({"answers":[],"fallback":{"text":"Hello again."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object back = Step(*flow, "back");
  const canonical::Object away = Member(back, "away");
  EXPECT_EQ(Text(away, "daemon"), kNotAnswering);
  EXPECT_EQ(Text(away, "runtime"), "Qwen Code: unknown while the daemon is away.");
  EXPECT_TRUE(away.Find("prompt_disabled") != nullptr && away.Find("prompt_disabled")->IsBool() &&
              away.Find("prompt_disabled")->AsBool());
  EXPECT_EQ(Text(Member(back, "returned"), "daemon"), "The daemon is back.");
  EXPECT_TRUE(Text(Member(back, "returned"), "runtime").starts_with("Qwen Code: connected"));
  EXPECT_EQ(Text(back, "outcome"), "Completed.");
  EXPECT_EQ(Text(back, "reply"), "Hello again.");

  // The daemon stops: the page says so by itself.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "stopped"));
  const canonical::Object stopped = Step(*flow, "stopped");
  EXPECT_EQ(Text(stopped, "daemon"), kNotAnswering);
  EXPECT_EQ(Text(stopped, "runtime"), "Qwen Code: unknown while the daemon is away.");
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "failed_requests"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "dialogs"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

// The agent's cards as a user meets them. A permission lists the choices for this call alone
// first, each saying what it does, and names the file a kept rule goes to: pressing the first
// writes nothing into the workspace. The agent's question is one card in every mode the page
// offers (in the runtime's own default mode too, where Qwen Code asks a permission for the tool
// first, with a choice that would also switch its mode), and the status line says the agent
// waits on it, after a reload too.
TEST_F(DashboardSession, APermissionSaysWhereItWritesAndAQuestionIsOneCardInEveryMode) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_card_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  const std::string goal = GoalOf(Text(session, "session"));
  ASSERT_FALSE(goal.empty()) << Text(session, "session");
  Script(ToolScript(goal, "The release ships on Friday."));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object permission = Step(*flow, "permission");
  const canonical::Value* choices = permission.Find("choices");
  ASSERT_TRUE(choices != nullptr && choices->IsArray());
  std::vector<std::string> order;
  std::map<std::string, std::string> words;
  for (const canonical::Value& c : choices->AsArray()) {
    const canonical::Object o(c.AsObject());
    order.push_back(Text(o, "kind"));
    words[Text(o, "option")] = Text(o, "words");
    EXPECT_FALSE(Text(o, "words").empty()) << Text(o, "label");
  }
  // Once before always: the first (green) choice lets this call alone run.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "allow_once");
  EXPECT_EQ(order[1], "reject_once");
  for (size_t i = 2; i < order.size(); ++i) EXPECT_TRUE(order[i].ends_with("_always")) << order[i];
  EXPECT_NE(words["proceed_always_project"].find("this workspace's .qwen/settings.json"),
            std::string::npos)
      << words["proceed_always_project"];
  EXPECT_NE(words["proceed_always_user"].find("~/.qwen/settings.json"), std::string::npos)
      << words["proceed_always_user"];
  // A rule kept in a file lives on in the running agent: each such choice says so, and how to
  // take it back.
  for (const std::string option : {"proceed_always_project", "proceed_always_user"}) {
    EXPECT_TRUE(words[option].ends_with(
        "The running agent keeps the rule until it starts again: deleting it from that file "
        "takes it back only after Disconnect and Connect, which start the runtime again."))
        << words[option];
  }
  EXPECT_EQ(Strings(permission, "later"),
            std::vector<std::string>{"Kept for later calls (the runtime remembers these):"});
  EXPECT_EQ(Text(permission, "waiting"), "The agent waits for your permission below.");
  EXPECT_EQ(Text(permission, "outcome"), "Completed.");
  EXPECT_FALSE(stdfs::exists(workspace_ + "/.qwen"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  // Each mode's question under a request id of its own.
  for (int i = 0; i < 6; ++i) {
    const canonical::Object ask = Step(*flow, "ask");
    Script(AskScript("ask-mode-" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(Go(*flow));
  }

  const canonical::Object modes = Step(*flow, "modes");
  const canonical::Value* asked = modes.Find("asked");
  ASSERT_TRUE(asked != nullptr && asked->IsArray());
  ASSERT_EQ(asked->AsArray().size(), 6u);
  for (const canonical::Value& v : asked->AsArray()) {
    const canonical::Object row(v.AsObject());
    const std::string mode = Text(row, "mode");
    SCOPED_TRACE("mode \"" + mode + "\"");
    EXPECT_EQ(Strings(row, "generic"), std::vector<std::string>{});
    const canonical::Object cards = Member(row, "cards");
    EXPECT_EQ(Number(cards, "permission"), 0.0);
    EXPECT_EQ(Number(cards, "ahead"), 0.0);
    EXPECT_EQ(Text(row, "outcome"), "Completed.");
    // Plan mode runs no tool: the agent plans, and asks nothing.
    if (mode == "plan" && !Bool(row, "question")) continue;
    EXPECT_TRUE(Bool(row, "question"));
    EXPECT_EQ(Number(cards, "question"), 1.0);
    EXPECT_EQ(Text(row, "waiting"), "The agent waits for your answer to its question below.");
    EXPECT_EQ(Text(row, "reply"), "Noted.");
    if (mode == "yolo") {
      // The daemon kept the answer for the agent: the card's place says so, with the answer,
      // and the turn's activity lists it as kept, not as answered.
      EXPECT_EQ(Strings(row, "kept"),
                (std::vector<std::string>{
                    "Your answer is kept for the agent: it has not read it yet (its process may "
                    "be paused or busy), and it gets it when it goes on. Nothing more to do "
                    "here; if its turn ends first, the answer is not given.",
                    "Question: Which database?", "Your answer, kept for the agent: SQLite"}));
      EXPECT_TRUE(Contains(Strings(row, "kept_row"),
                           "Question: Which database?answer kept for the agent: SQLite"))
          << ::testing::PrintToString(Strings(row, "kept_row"));
      // The ask-user call's row names it in words, never with its arguments' JSON (the title
      // Qwen Code gives a call in YOLO).
      EXPECT_TRUE(Contains(Strings(row, "kept_row"), "The agent's question to you"))
          << ::testing::PrintToString(Strings(row, "kept_row"));
      for (const std::string& r : Strings(row, "kept_row")) {
        EXPECT_EQ(r.find('{'), std::string::npos) << r;
      }
    }
    if (mode.empty()) {
      EXPECT_EQ(Text(row, "waiting_after_reload"),
                "The agent waits for your answer to its question below.");
      EXPECT_EQ(Text(row, "note_after_reload"),
                "This tab's turn runs on: it is followed here again, with its permissions and "
                "questions.");
    }
  }
  EXPECT_FALSE(stdfs::exists(workspace_ + "/.qwen"));
  StopWithTheFlow(*flow);
}

// Three turns of one session, the daemon stopped and started again on another port, the same tab
// opened on the new link: the session's turns read back in order once the runtime is connected,
// then a fourth through a fresh conversation (the runtime cannot resume the old agent's), a tool
// call answered in Default mode as one activity row, and a goal started from the Goals panel
// taking the Turn panel with it.
TEST_F(DashboardSession, ATranscriptOutlivesARestartOnAnotherPort) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "restart");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  ASSERT_NO_FATAL_FAILURE(ExpectASessionOf(session, {{"qwen_code", "Qwen Code"}}));
  const std::string id = Text(session, "session");
  ASSERT_NO_FATAL_FAILURE(ThreeTurnsComplete(*flow));

  const std::string before = origin_;
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;
  ASSERT_NE(origin_, before);
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "go " + origin_));
  const canonical::Object restarted = Step(*flow, "restarted");
  // The tab on the new link picks the session and lists its turns before any lease...
  EXPECT_EQ(Text(restarted, "picked"), id);
  EXPECT_EQ(Strings(restarted, "before_connect").size(), 3u);
  // ...and reads each back from the daemon once the runtime is connected: in order, with its
  // reply and outcome. The prompts are the page's own text, kept on the link they were typed on.
  const std::string elsewhere = "(your prompt is kept on the link it was typed on)";
  EXPECT_EQ(Strings(restarted, "after_connect"),
            (std::vector<std::string>{elsewhere + " => One. [Completed.]",
                                      elsewhere + " => Two. [Completed.]",
                                      elsewhere + " => Three. [Completed.]"}));
  const std::vector<std::string> sessions = Strings(restarted, "sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].starts_with("Ship it | Qwen Code · started ")) << sessions[0];

  Script(R"({"answers":[],"fallback":{"text":"Four."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object fourth = Step(*flow, "fourth");
  ExpectRunsInAFreshConversation(fourth, "Four.");
  // Below the three (after a reload, the turn on screen listed too), the fourth turn, and no
  // failed one.
  const std::vector<std::string> reloaded = Strings(fourth, "reloaded");
  ASSERT_EQ(reloaded.size(), 4u) << ::testing::PrintToString(reloaded);
  EXPECT_EQ(std::vector<std::string>(reloaded.begin(), reloaded.begin() + 3),
            std::vector<std::string>(Strings(restarted, "after_connect")));
  EXPECT_EQ(reloaded[3], "Say four. => Four. [Completed.]");

  const std::string goal = GoalOf(id);
  ASSERT_FALSE(goal.empty()) << id;
  Script(ToolScript(goal, "The release ships on Friday."));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object tool = Step(*flow, "tool");
  EXPECT_TRUE(Text(Member(tool, "permission"), "tool").starts_with("vantorel_remember"))
      << Text(Member(tool, "permission"), "tool");
  EXPECT_EQ(Text(tool, "outcome"), "Completed.");
  // One row for the call, with the answer it had.
  const std::vector<std::string> rows = Strings(tool, "tasks");
  ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[0].find("vantorel_remember"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("completed · allowed ("), std::string::npos) << rows[0];
  // The memory by its title and text, with a readable time; not its key.
  const canonical::Value* memories = tool.Find("memories");
  ASSERT_TRUE(memories != nullptr && memories->IsArray() && memories->AsArray().size() == 1);
  const canonical::Object memory(memories->AsArray()[0].AsObject());
  EXPECT_EQ(Text(memory, "title"), "Note");
  EXPECT_EQ(Text(memory, "text"), "The release ships on Friday.");
  EXPECT_EQ(Text(memory, "when").find('T'), std::string::npos) << Text(memory, "when");
  EXPECT_FALSE(Text(memory, "when").empty());
  // The Mode chosen on the old link is not picked on the new one (no state another loopback page
  // can write picks a Mode); chosen there, it stays across a reload.
  EXPECT_EQ(Text(tool, "mode_on_new_link"), "");
  EXPECT_EQ(Text(tool, "mode_after_reload"), "default");
  Script(R"({"answers":[],"fallback":{"hold":"five","then":{"text":"Five."}}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object resent = Step(*flow, "resent");
  EXPECT_FALSE(Text(resent, "resending").empty());
  ASSERT_TRUE(model_->AwaitHeld("five"));
  EXPECT_GE(model_->Release("five"), 1);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  // The turn's 202 lost on its way to the page: after a reload the page sends the same request
  // under the same key, which the daemon replays, and the turn ends as it ran, once.
  const canonical::Object pending = Step(*flow, "pending");
  EXPECT_EQ(Text(pending, "unanswered"), kNotAnswering);
  EXPECT_EQ(Text(pending, "outcome"), "Completed.");
  EXPECT_EQ(Text(pending, "reply"), "Five.");
  const canonical::Value* sent = pending.Find("sent");
  ASSERT_TRUE(sent != nullptr && sent->IsArray());
  ASSERT_EQ(sent->AsArray().size(), 2u);
  // The same request: its key and body.
  const auto first = canonical::Encode(sent->AsArray()[0]);
  const auto again = canonical::Encode(sent->AsArray()[1]);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  // The agent ran it once: the conversation holds the prompt once.
  EXPECT_EQ(testing::Py("bodies=[json.loads(l)['body'] for l in data.splitlines()]\n"
                        "last=[b for b in bodies if 'Say five.' in json.dumps(b)][-1]\n"
                        "print(sum(1 for m in last['messages'] if m['role']=='user' and "
                        "'Say five.' in json.dumps(m)))",
                        model_->Requests()),
            "1\n");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object goals = Step(*flow, "goals");
  EXPECT_EQ(Text(goals, "turn_before"), id);
  EXPECT_NE(Text(goals, "turn_after"), id);
  EXPECT_EQ(Text(goals, "picked_in_list"), Text(goals, "turn_after"));
  EXPECT_EQ(Text(goals, "status"), "Started: Second goal");
  EXPECT_EQ(Text(goals, "goal"), "Goal: Second goal (active)");
  EXPECT_EQ(Strings(goals, "transcript"), std::vector<std::string>{});
  // Five goals: the newest three listed, the others behind "Show all".
  EXPECT_EQ(Strings(Member(goals, "folded"), "titles"),
            (std::vector<std::string>{"Fifth goal", "Fourth goal", "Third goal"}));
  EXPECT_EQ(Text(Member(goals, "folded"), "more"), "Show all 5 goals");
  // A refused form's message is an error's (the page's red), and the next message is not.
  const canonical::Object refused_form = Member(goals, "refused_form");
  EXPECT_EQ(Text(refused_form, "text"), std::string(kNoCriteria));
  EXPECT_TRUE(Bool(refused_form, "error"));
  EXPECT_EQ(Text(refused_form, "color"), "rgb(179, 38, 30)");
  EXPECT_FALSE(Bool(Member(goals, "after_refusal"), "error"));
  EXPECT_NE(Text(Member(goals, "after_refusal"), "color"), "rgb(179, 38, 30)");
  EXPECT_EQ(Strings(Member(goals, "unfolded"), "titles"),
            (std::vector<std::string>{"Fifth goal", "Fourth goal", "Third goal", "Second goal",
                                      "Ship it"}));
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "stopped"));
  const canonical::Object stopped = Step(*flow, "stopped");
  EXPECT_EQ(Text(stopped, "daemon"), kNotAnswering);
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "dialogs"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

// A turn posted from the page, serve killed (SIGKILL) after it took the turn in and before it
// answered (the debug build's preparation pause holds the turn there), and started again on
// another port: the same tab, on the new link and connected, shows the turn it left without an
// answer as running (that link's page has not the request to send again, and a cookie is no
// order to cancel anything: another page may have written it back), the user cancels it from the
// page, and the session's next turn runs.
TEST_F(DashboardSession, ATurnWhoseAnswerACrashLostIsSettledFromTheNewLink) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "crash");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  ASSERT_NO_FATAL_FAILURE(ExpectASessionOf(session, {{"qwen_code", "Qwen Code"}}));
  Script(R"({"answers":[],"fallback":{"text":"One."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object first = Step(*flow, "turn");
  EXPECT_EQ(Text(first, "outcome"), "Completed.");
  EXPECT_EQ(Text(first, "reply"), "One.");

  Script(R"({"answers":[],"fallback":{"text":"Never."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const std::string key = Text(Step(*flow, "posting"), "key");
  ASSERT_TRUE(key.starts_with("turn-")) << key;
  std::ofstream(holds_ + "/" + key).flush();
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  bool reached = false;
  for (int i = 0; i < 3000 && !reached; ++i) {
    reached = stdfs::exists(holds_ + "/" + key + ".reached");
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reached);
  const std::string before = origin_;
  KillDaemon();
  stdfs::remove(holds_ + "/" + key);
  StartDaemonAgain();
  ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;
  ASSERT_NE(origin_, before);
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "go " + origin_));
  const canonical::Object settled = Step(*flow, "settled");
  EXPECT_EQ(Text(settled, "unanswered"), kNotAnswering);
  EXPECT_EQ(Text(settled, "settled"),
            "A turn posted from an earlier link of the daemon, left without its answer there, runs "
            "in this session: it is followed here (Cancel stops it).");
  EXPECT_TRUE(Bool(settled, "cancellable"));
  // Cancelled from the page, or interrupted first by the daemon's own recovery of its stop.
  const std::string ended = Text(Member(settled, "cancelled"), "outcome");
  EXPECT_TRUE(ended == "Cancelled. The session is ready for the next prompt." ||
              ended ==
                  "Interrupted: the daemon stopped while the turn ran (what the agent wrote until "
                  "then is kept). The session is ready for the next prompt.")
      << ended;
  EXPECT_FALSE(Bool(settled, "pending_cookie"));

  Script(R"({"answers":[],"fallback":{"text":"Three."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object next = Step(*flow, "next");
  EXPECT_EQ(Text(next, "outcome"), "Completed.");
  EXPECT_EQ(Text(next, "reply"), "Three.");
  // The model never got the lost turn's prompt to answer: it shows only in the fresh
  // conversation's own thread, as a turn that was interrupted.
  EXPECT_EQ(testing::Py("import re\n"
                        "own=r'<vantorel_own_thread>(.*?)</vantorel_own_thread>'\n"
                        "texts=[json.dumps(json.loads(l)['body']) for l in data.splitlines()]\n"
                        "print(any('Say two.' in re.sub(own,'',t) for t in texts))\n"
                        "print(sorted({turn['status'] for t in texts for m in re.findall(own,t)\n"
                        "  for turn in json.loads(json.loads('\"'+m+'\"'))['turns']\n"
                        "  if turn.get('user_request')=='Say two.'}))",
                        model_->Requests()),
            "False\n['interrupted']\n");
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "stopped"));
  const canonical::Object stopped = Step(*flow, "stopped");
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "dialogs"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

// Another page on a loopback port plants cookies of the host (the browser shares them with every
// port) before the dashboard opens: ten thousand names, about 80 KB, script text, malformed
// percent-encoding, hundreds of session ids and a pending turn naming the user's running turn,
// under the page's own names too. The dashboard loads on its own (no 431), asks the daemon for
// no more than it does without them, lists none of the planted sessions, runs nothing; it
// connects the runtime and starts a goal while the user's turn runs, and that turn is neither
// cancelled nor sent again. The user's tab, whose lease the second took, says so; its Connect
// follows the turn to "Completed." without a reload.
TEST_F(DashboardSession, CookiesOfAnotherLoopbackPageSteerNothing) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_cookie_flow.mjs");
  ASSERT_NE(flow, nullptr);
  Script(R"({"answers":[],"fallback":{"hold":"user-turn","then":{"text":"Done waiting."}}})");
  const canonical::Object running = Step(*flow, "running");
  const std::string session = Text(running, "session");
  ASSERT_FALSE(session.starts_with("<missing")) << session;
  EXPECT_FALSE(Strings(running, "cookies").empty());
  ASSERT_TRUE(model_->AwaitHeld("user-turn"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object planted = Step(*flow, "planted");
  const canonical::Object jar = Member(planted, "planted");
  EXPECT_GE(Number(jar, "bytes"), 80000.0);
  EXPECT_GE(Number(jar, "cookies"), 100.0);
  // The planting page read the page's own cookie names, and wrote over them.
  EXPECT_GE(Number(jar, "ours_seen"), 1.0);
  const std::vector<std::string> before = Strings(planted, "before");
  const std::vector<std::string> after = Strings(planted, "after");
  EXPECT_FALSE(before.empty());
  EXPECT_LE(after.size(), before.size()) << ::testing::PrintToString(after);
  EXPECT_EQ(Strings(planted, "refused"), std::vector<std::string>{});
  EXPECT_EQ(Strings(planted, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(planted, "dialogs"), std::vector<std::string>{});
  EXPECT_FALSE(Bool(planted, "ran"));
  for (const std::string& id : Strings(planted, "sessions")) {
    EXPECT_FALSE(id.starts_with("planted-s-")) << id;
  }
  EXPECT_EQ(Text(planted, "status"), "Started: Second goal");
  EXPECT_TRUE(Text(planted, "runtime").starts_with("Qwen Code: connected"))
      << Text(planted, "runtime");
  EXPECT_EQ(model_->Release("user-turn"), 1);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object finished = Step(*flow, "finished");
  const canonical::Object lost = Member(finished, "lost");
  EXPECT_EQ(Text(lost, "runtime"),
            "Qwen Code: another tab of this browser connected it, so this tab no longer holds it. "
            "Connect it again.");
  EXPECT_EQ(Text(lost, "outcome"), "");
  EXPECT_EQ(Text(finished, "outcome"), "Completed.");
  EXPECT_EQ(Text(finished, "reply"), "Done waiting.");
  EXPECT_EQ(Number(finished, "reloads"), 1.0);
  EXPECT_EQ(Strings(finished, "cancels"), std::vector<std::string>{});
  EXPECT_EQ(Strings(finished, "posted_turns").size(), 1u);
  EXPECT_EQ(Strings(finished, "refused"), std::vector<std::string>{});
  EXPECT_EQ(Strings(finished, "page_errors"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

// Coming back to the page while another loopback page replays every value it read of the page's
// cookies (read every 2 ms from the start): the Mode chosen last ("default", after "yolo") is the
// next tab's, whose tool turn asks permission; the pending value written back while the user's
// turn runs cancels nothing, and a second tab of the browser asks before it takes the runtime,
// then shows that turn and its question and answers it; an early session list written back
// hides no session started since. Each Connect that takes the runtime from the other browser
// asks first. A prompt sent while another browser's turn runs in the session is refused in
// words, and stays in the prompt box.
TEST_F(DashboardSession, ReplayedCookiesAndTwoTabsLeaveTheUserInCharge) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_return_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object connected = Step(*flow, "connected");
  const std::string session = Text(connected, "session");
  ASSERT_FALSE(session.starts_with("<missing")) << session;
  EXPECT_TRUE(Contains(Strings(connected, "modes"), "yolo"));
  const std::string goal = GoalOf(session);
  Script(AskScript());
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object asking = Step(*flow, "asking");
  EXPECT_NE(Text(asking, "asked").find("Which database?"), std::string::npos)
      << Text(asking, "asked");
  // The latest turn shows its prompt above its reply.
  EXPECT_EQ(Text(asking, "prompt"), "You: Ask me which database.");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object taken = Step(*flow, "taken");
  EXPECT_TRUE(Bool(taken, "pending_written_back"));
  const canonical::Object ask_first = Member(taken, "ask_first");
  EXPECT_EQ(Text(ask_first, "said"),
            "Another tab of this browser holds Qwen Code's runtime. Connecting here takes it from "
            "that tab: a turn it runs goes on, and this tab shows it and its questions; that tab "
            "stops following it.");
  EXPECT_EQ(Text(ask_first, "take"), "Connect Qwen Code here");
  const canonical::Object running = Member(taken, "running");
  EXPECT_EQ(Text(running, "note"),
            "A turn of this session sent from another tab or link runs: it is followed here, "
            "with its permissions and questions.");
  EXPECT_EQ(Text(running, "prompt"), "You: Ask me which database.");
  EXPECT_NE(Text(running, "question").find("Which database?"), std::string::npos)
      << Text(running, "question");
  EXPECT_TRUE(Bool(running, "send_disabled"));
  EXPECT_EQ(Text(taken, "outcome"), "Completed.");
  EXPECT_EQ(Text(taken, "reply"), "Noted.");
  // The question reached the agent from the tab that answered it: its call completed, with the
  // answer among the turn's activity.
  const std::vector<std::string> rows = Strings(taken, "tasks");
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const std::string& r) {
                            return r.starts_with("Question: Which database?") &&
                                   r.find("answered: SQLite") != std::string::npos;
                          }))
      << ::testing::PrintToString(rows) << "\n"
      << ::testing::PrintToString(Strings(taken, "answers"));
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
    return r.find("failed") != std::string::npos;
  })) << ::testing::PrintToString(rows);
  // The tab that lost the runtime heard it from the browser (its requests to the daemon held
  // meanwhile): it says who took it, and keeps no card of the question answered elsewhere.
  EXPECT_EQ(Text(Member(taken, "user_said"), "runtime"),
            "Qwen Code: another tab of this browser connected it, so this tab no longer holds it. "
            "Connect it again.");
  const canonical::Object user_said = Member(taken, "user_said");
  const canonical::Value* cards = user_said.Find("cards");
  ASSERT_NE(cards, nullptr);
  EXPECT_TRUE(cards->IsFloat() && cards->AsFloat() == 0) << canonical::Encode(*cards).value_or("");
  Script(ToolScript(goal, "The release ships on Friday."));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object mode = Step(*flow, "mode");
  EXPECT_EQ(Text(mode, "mode"), "default");
  EXPECT_TRUE(Bool(mode, "permission"));
  EXPECT_EQ(Text(mode, "outcome"), "Completed.");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object listed = Step(*flow, "listed");
  EXPECT_TRUE(Bool(listed, "sessions_written_back"));
  const std::string later = Text(listed, "later");
  EXPECT_EQ(Strings(listed, "listed"), (std::vector<std::string>{later, session}));
  EXPECT_EQ(Text(listed, "picked"), later);
  Script(R"({"answers":[],"fallback":{"hold":"elsewhere","then":{"text":"Done waiting."}}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  Step(*flow, "elsewhere");
  ASSERT_TRUE(model_->AwaitHeld("elsewhere"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object refused = Step(*flow, "refused");
  EXPECT_EQ(Text(refused, "outcome"),
            "Not sent: another turn of this session is running, sent from another browser or "
            "client (this page does not hold its key, so it cannot show it). Wait for it to end, "
            "or cancel it where it was sent. Your prompt stays in the prompt box: send it again "
            "once that turn has ended.");
  EXPECT_EQ(Text(refused, "prompt_kept"), "Say hi.");
  EXPECT_EQ(model_->Release("elsewhere"), 1);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object stopped = Step(*flow, "stopped");
  EXPECT_EQ(Text(Member(stopped, "elsewhere"), "outcome"), "Completed.");
  // Each Connect that took the runtime from the other browser asked first.
  EXPECT_EQ(Strings(stopped, "asked"),
            std::vector<std::string>(3, std::string(kAnotherBrowserHolds)));
  EXPECT_EQ(Strings(stopped, "cancels"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "dialogs"), std::vector<std::string>{});
  EXPECT_TRUE(flow->Wait(sync::Background()));
}

// The agent killed (SIGKILL) while it streams its reply: the turn's end keeps the text streamed
// before, on screen and in the session's transcript, gives the prompt back to the prompt box, and
// the Runtime panel says the runtime is not connected.
TEST_F(DashboardSession, AnAgentKilledMidTurnKeepsItsTextAndThePrompt) {
  Script(R"({"answers":[],"fallback":{"stall":"Once upon a time, "}})");
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_kill_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object streaming = Step(*flow, "streaming");
  EXPECT_EQ(Text(streaming, "streamed"), "Once upon a time, ");
  EXPECT_EQ(Text(streaming, "prompt"), "");
  const std::vector<pid_t> agents = AgentProcesses(daemon_->child().Pid());
  ASSERT_FALSE(agents.empty());
  for (pid_t pid : agents) ::kill(pid, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object cut = Step(*flow, "cut");
  EXPECT_TRUE(Text(cut, "outcome").starts_with("Failed: the agent's process ended."))
      << Text(cut, "outcome");
  EXPECT_EQ(Text(cut, "reply"), "Once upon a time, ");
  EXPECT_EQ(Text(cut, "prompt"), "Tell me the whole story.");
  EXPECT_EQ(Text(cut, "runtime"), "Qwen Code: not connected. Connect it again.");
  // Sent again once connected again, the prompt's turn runs with the failed one's line gone.
  const canonical::Object resent = Member(cut, "resent");
  EXPECT_TRUE(Text(resent, "before").starts_with("Failed: the agent's process ended."))
      << Text(resent, "before");
  EXPECT_EQ(Text(resent, "outcome"), "");
  // After a reload both turns are the session's transcript, in order: the failed one with its
  // prompt and what was streamed, then the one sent again.
  const std::vector<std::string> turns = Strings(cut, "transcript");
  ASSERT_EQ(turns.size(), 2u) << ::testing::PrintToString(turns);
  EXPECT_TRUE(turns[0].starts_with("Tell me the whole story. => Once upon a time,  [Failed"))
      << turns[0];
  EXPECT_TRUE(turns[1].starts_with("Tell me the whole story. =>")) << turns[1];
  EXPECT_EQ(Strings(cut, "page_errors"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

// darovidiz db COMMAND with args on the daemon's workspace and state home, as the README runs it;
// its exit status, with what it wrote.
std::pair<int, std::string> Db(const std::string& state, const std::string& home,
                               std::vector<std::string> args) {
  process::SpawnOptions o;
  o.argv = {DAROVIDIZ_EXECUTABLE, "db"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "VANTOREL_HOME=" + state};
  o.stderr_mode = process::StderrMode::kMerge;
  auto child = process::Spawn(sync::Background(), o);
  if (!child) return {-1, child.error().Message()};
  std::string said = process::ReadAll(sync::Background(), (*child)->Stdout()).value_or("");
  auto st = (*child)->Wait(sync::Background());
  return {st && st->signal == 0 ? st->code : -1, said};
}

// A session the page started after the backup that was put back into use: the page lists both
// sessions (no "Show all" for two), and says in words what became of the one the restored
// database lacks, when it is picked and when a prompt is sent in it; the kept session reads as
// before, and a new session starts.
TEST_F(DashboardSession, ASessionNewerThanARestoredDatabaseIsToldInWords) {
  Script(R"({"answers":[],"fallback":{"text":"Noted."}})");
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_restore_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const std::string state = dir_.Join("state");
  const canonical::Object kept = Step(*flow, "kept");
  EXPECT_EQ(Text(kept, "outcome"), "Completed.");
  const std::string backup = dir_.Join("core.zip");
  const auto [backed, backup_said] =
      Db(state, home_, {"backup", "-workspace-root", workspace_, "-output", backup});
  ASSERT_EQ(backed, 0) << backup_said;
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object lost = Step(*flow, "lost");
  EXPECT_EQ(Text(lost, "outcome"), "Completed.");
  EXPECT_EQ(Strings(Member(lost, "list"), "sessions"),
            (std::vector<std::string>{"Lost goal | Qwen Code", "Kept goal | Qwen Code"}));
  const std::string port = origin_.substr(origin_.rfind(':') + 1);
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "down"));
  EXPECT_EQ(Text(Step(*flow, "down"), "daemon"),
            "The daemon is not answering: it stopped or its link changed. The page waits for it "
            "on this link.");
  // The README's restore: the backup's database written aside, the one in use kept apart, and
  // the restored one moved into its place.
  std::string db;
  for (const auto& e : stdfs::directory_iterator(state + "/workspaces")) {
    if (stdfs::exists(e.path() / "vantorel.db")) db = (e.path() / "vantorel.db").string();
  }
  ASSERT_FALSE(db.empty());
  const std::string restored_db = dir_.Join("restored.db");
  const auto [put, restore_said] =
      Db(state, home_, {"restore", "-backup", backup, "-destination", restored_db});
  ASSERT_EQ(put, 0) << restore_said;
  stdfs::create_directories(dir_.Join("replaced"));
  for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
    if (stdfs::exists(f))
      stdfs::rename(f, dir_.Join("replaced") + "/" + stdfs::path(f).filename().string());
  }
  stdfs::rename(restored_db, db);
  const auto [checked, check_said] = Db(state, home_, {"check", "-workspace-root", workspace_});
  ASSERT_EQ(checked, 0) << check_said;
  ASSERT_NO_FATAL_FAILURE(StartDaemonAgainOnItsPort(port));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object restored = Step(*flow, "restored");
  const std::string kept_id = Text(kept, "session"), lost_id = Text(lost, "session");
  const std::string kept_row = "Kept goal | Qwen Code",
                    lost_row =
                        "No goal yet | not in the daemon's database (it may have been "
                        "restored)";
  const std::string gone =
      "The daemon keeps no record of this session: its database may have been restored from a "
      "backup older than the session. Start a new session (New session, or a goal) to go on.";
  // The tab open through the restore, and that tab reloaded: the session the backup lacks stays
  // picked and listed, in words, beside the kept one; two sessions, all shown.
  for (const std::string at : {"back", "reloaded"}) {
    SCOPED_TRACE(at);
    const canonical::Object seen = Member(restored, at);
    EXPECT_EQ(Text(seen, "picked"), lost_id);
    EXPECT_EQ(Strings(Member(seen, "list"), "sessions"),
              (std::vector<std::string>{lost_row, kept_row}));
    EXPECT_EQ(Text(Member(seen, "list"), "more"), "");
    EXPECT_EQ(Text(seen, "goal"), gone);
    EXPECT_EQ(Strings(seen, "memories"), std::vector<std::string>{});
    // No line of the daemon before the restore stays: the session started then, a turn's state.
    const canonical::Object every = Member(seen, "every");
    EXPECT_EQ(Text(every, "daemon"), at == "back" ? "The daemon is back." : "Daemon ready.");
    EXPECT_EQ(Text(every, "session"), "");
    EXPECT_EQ(Text(every, "turn"), "");
    EXPECT_EQ(Text(every, "waiting"), "");
    EXPECT_EQ(Strings(every, "tasks"), std::vector<std::string>{});
    EXPECT_EQ(Number(every, "cards"), 0);
    EXPECT_EQ(Text(every, "title"), "darovidiz");
  }
  // A prompt sent there is refused in those words, and kept.
  const canonical::Object sent = Member(restored, "sent");
  EXPECT_EQ(Text(sent, "outcome"),
            "Not sent: the daemon keeps no record of this session: its database may have been "
            "restored from a backup older than the session. Start a new session (New session, or "
            "a goal) to go on. Your prompt stays in the prompt box.");
  EXPECT_EQ(Text(sent, "prompt_kept"), "Say three.");
  // No line anywhere names a code or a status number.
  const std::regex kCodeOrStatus(R"(HTTP|\b[45][0-9]{2}\b|\b[a-z]+(_[a-z0-9]+)+\b)");
  for (const std::string at : {"back", "reloaded", "sent", "opened"}) {
    const std::vector<std::string> lines = Strings(Member(restored, at), "lines");
    EXPECT_FALSE(lines.empty()) << at;
    for (const std::string& line : lines) {
      EXPECT_FALSE(std::regex_search(line, kCodeOrStatus)) << at << ": " << line;
    }
  }
  // A new tab picks the kept session, as it was; a session started there makes two listed.
  const canonical::Object opened = Member(restored, "opened");
  EXPECT_EQ(Text(opened, "picked"), kept_id);
  EXPECT_EQ(Text(opened, "goal"), "Goal: Kept goal (active)");
  EXPECT_EQ(Strings(Member(opened, "list"), "sessions"), std::vector<std::string>{kept_row});
  EXPECT_EQ(Text(restored, "fresh_said"), "Started a session.");
  EXPECT_EQ(Strings(Member(restored, "after_new"), "sessions"),
            (std::vector<std::string>{"No goal yet | no turn yet", kept_row}));
  EXPECT_EQ(Text(Member(restored, "after_new"), "more"), "");
  StopWithTheFlow(*flow);
}

// Two browsers on the page: the second's Connect asks before it takes the runtime the first
// holds, in words that do not claim to know whether that page is still open; "Leave it there"
// leaves the first holding it; taken, the first hears it on its next read, and asks in turn. A
// tab of the second browser whose tab holding the runtime went connects it without asking.
TEST_F(DashboardSession, AnotherBrowsersConnectAsksFirst) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_browsers_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const std::string elsewhere(kAnotherBrowserHolds);
  const canonical::Object left = Step(*flow, "left");
  // Nobody held it: the first Connect asks nothing.
  EXPECT_FALSE(Bool(Member(left, "a_first"), "asked"));
  EXPECT_TRUE(Text(Member(left, "a_first"), "said").starts_with("Qwen Code: connected"))
      << Text(Member(left, "a_first"), "said");
  const canonical::Object b_first = Member(left, "b_first");
  EXPECT_TRUE(Bool(b_first, "asked"));
  EXPECT_EQ(Text(b_first, "said"), elsewhere);
  EXPECT_EQ(Text(b_first, "take"), "Connect Qwen Code here");
  EXPECT_EQ(Text(b_first, "leave"), "Leave it there");
  EXPECT_EQ(Text(left, "b_left"),
            "Qwen Code: left to the browser or page that holds it; this tab does not.");
  EXPECT_FALSE(Bool(left, "b_holds"));
  EXPECT_EQ(Text(left, "a_after_leave"),
            "Qwen Code: connected; this tab holds it (its turns run from here).");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object taken = Step(*flow, "taken");
  EXPECT_TRUE(Bool(Member(taken, "b_again"), "asked"));
  EXPECT_TRUE(Text(taken, "b_taken").starts_with("Qwen Code: connected")) << Text(taken, "b_taken");
  EXPECT_EQ(Text(taken, "a_after_take"),
            "Qwen Code: another tab, browser or client connected the runtime since, so this tab "
            "no longer holds it.");
  EXPECT_TRUE(Bool(Member(taken, "a_again"), "asked"));
  EXPECT_EQ(Text(Member(taken, "a_again"), "said"), elsewhere);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object closed = Step(*flow, "closed");
  EXPECT_FALSE(Bool(Member(closed, "b_new_tab"), "asked"));
  EXPECT_TRUE(Text(closed, "b_holds").starts_with("Qwen Code: connected"))
      << Text(closed, "b_holds");
  EXPECT_TRUE(Bool(closed, "a_asked"));
  StopWithTheFlow(*flow);
}

// A turn that waits on the user, seen from every tab: the mode it runs in is named (the runtime's
// default by the name the runtime gives it); a copy of the tab (its session storage copied, as
// the browser's Duplicate does) holds none of its lease, and its close leaves the tab it copied
// holding the runtime, so a new tab's Connect still asks; the copy and another browser say,
// without a lease, that the turn waits for an answer and what brings it there; another browser
// that takes the runtime is heard of by the tab that held it with nothing pressed there.
TEST_F(DashboardSession, EveryTabSeesATurnWaitOnTheUser) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_waiting_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  const canonical::Value* modes = session.Find("modes");
  ASSERT_TRUE(modes != nullptr && modes->IsArray() && !modes->AsArray().empty())
      << canonical::Encode(canonical::Value(session)).value_or("");
  // The first choice names the mode Qwen Code reports its sessions start in, by its label among
  // the others.
  const canonical::Object first(modes->AsArray()[0].AsObject());
  EXPECT_EQ(Text(first, "id"), "");
  const std::string named = Text(first, "label");
  ASSERT_TRUE(named.starts_with("Qwen Code's default: ")) << named;
  const std::string label = named.substr(std::string_view("Qwen Code's default: ").size());
  bool listed = false;
  for (size_t i = 1; i < modes->AsArray().size(); ++i) {
    const canonical::Object o(modes->AsArray()[i].AsObject());
    if (Text(o, "label") == label) listed = true;
  }
  EXPECT_TRUE(listed) << label;
  EXPECT_EQ(Text(session, "mode_note"), DefaultModeNote("Qwen Code", label));
  Script(AskScript());
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object asked = Step(*flow, "asked");
  EXPECT_EQ(Text(asked, "a_state"), "The agent waits for your answer to its question below.");
  EXPECT_EQ(Text(asked, "a_title"), "Waiting for you · darovidiz");
  EXPECT_TRUE(Bool(asked, "b_copied"));
  EXPECT_FALSE(Bool(asked, "b_holds"));
  EXPECT_EQ(Text(asked, "b_line"),
            "A turn of this session runs in another tab of this browser, and the agent waits for "
            "your answer to a question. Press Connect (it asks before it takes Qwen Code from "
            "there) to answer it here.");
  EXPECT_EQ(Text(asked, "b_title"), "Waiting for you · darovidiz");
  EXPECT_EQ(Text(asked, "c_line"),
            "A turn of this session runs in another tab or browser, and the agent waits for your "
            "answer to a question. Press Connect (it asks before it takes Qwen Code from there) to "
            "answer it here.");
  EXPECT_EQ(Text(asked, "c_title"), "Waiting for you · darovidiz");
  // The copy's close left the tab it copied holding the runtime: a new tab asks first.
  EXPECT_TRUE(Bool(asked, "d_asked"));
  EXPECT_TRUE(Bool(asked, "a_holds"));
  EXPECT_TRUE(Bool(asked, "a_question"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object taken = Step(*flow, "taken");
  EXPECT_TRUE(Bool(taken, "c_asked"));
  const std::string lost =
      "Qwen Code: another tab, browser or client connected the runtime since, so this tab no "
      "longer holds it. Connect it again.";
  EXPECT_EQ(Text(taken, "a_runtime"), lost);
  EXPECT_EQ(Number(taken, "a_cards"), 0);
  EXPECT_EQ(Text(taken, "a_line"),
            "A turn of this session runs in another tab or browser, and the agent waits for your "
            "answer to a question. Press Connect (it asks before it takes Qwen Code from there) to "
            "answer it here.");
  EXPECT_TRUE(Bool(taken, "a_asked"));
  EXPECT_EQ(Text(taken, "c_runtime"), lost);
  EXPECT_EQ(Text(taken, "a_state_again"), "The agent waits for your answer to its question below.");
  EXPECT_EQ(Text(taken, "a_outcome"), "Completed.");
  EXPECT_EQ(Text(taken, "c_title"), "darovidiz");
  EXPECT_EQ(Text(taken, "a_title"), "darovidiz");
  StopWithTheFlow(*flow);
}

// How long Qwen Code waits for the answer to a question with the page open, and with it closed
// (a measurement for the README and the question's card, run by hand with
// --gtest_also_run_disabled_tests; each takes up to 16 minutes): the times are printed. Qwen Code
// is the one runtime the daemon offers its ask-user tool; the generic runtimes get the link's
// tools, none of which asks the user.
class DashboardQuestionWait : public DashboardSession,
                              public ::testing::WithParamInterface<std::string> {};

TEST_P(DashboardQuestionWait, DISABLED_Measured) {
  Script(AskScript());
  std::unique_ptr<process::Child> flow =
      Flow("qwen_code", GetParam() + ":900", "dashboard_patience_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object measured = Step(*flow, "measured");
  std::cout << "question wait, page " << GetParam() << ": "
            << canonical::Encode(canonical::Value(measured)).value_or("") << std::endl;
  StopWithTheFlow(*flow);
}

INSTANTIATE_TEST_SUITE_P(Page, DashboardQuestionWait, ::testing::Values("open", "closed"));

// The model's answers of a memory tool turn (ToolScript's) where Qwen Code's own check of a
// tool call in Auto (a request offering only "respond_in_schema") is answered as a model lets
// the call run: at once, or once the test releases the hold named check (when given).
std::string CheckedToolScript(const std::string& goal, const std::string& check = "") {
  const std::string script = ToolScript(goal, "The release ships on Friday.");
  const std::string head = R"({"answers":[],"fallback":)";
  const std::string allow = R"({"tool":"respond_in_schema","arguments":{"shouldBlock":false}})";
  const std::string answer =
      check.empty() ? allow : R"({"hold":")" + check + R"(","then":)" + allow + "}";
  return head + R"({"offered":"respond_in_schema","then":)" + answer + R"(,"else":)" +
         script.substr(head.size(), script.size() - head.size() - 1) + "}}";
}

// A tool turn in Qwen Code's default mode, Auto: before the call runs, Qwen Code asks its model
// whether it may (a request of its own, held here); while it waits, the turn's line says that is
// what the turn waits on. Once the model lets it, the call runs without a card.
TEST_F(DashboardSession, ATurnInAutoSaysItWaitsOnQwenCodesCheck) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_firstsign_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  Script(CheckedToolScript(GoalOf(Text(session, "session")), "check"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  ASSERT_TRUE(model_->AwaitHeld("check")) << model_->Requests().substr(0, 4000);
  const canonical::Object working = Step(*flow, "working");
  EXPECT_EQ(Text(working, "line"),
            "The agent is working… In Auto, Qwen Code asks its model whether each tool call may "
            "run before it runs the call or asks you: a request of its own, which can take as "
            "long as a reply.");
  EXPECT_EQ(model_->Release("check"), 1);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object ended = Step(*flow, "turns");
  const canonical::Value* turns = ended.Find("turns");
  ASSERT_TRUE(turns != nullptr && turns->IsArray() && turns->AsArray().size() == 1);
  const canonical::Object turn(turns->AsArray()[0].AsObject());
  EXPECT_FALSE(Bool(turn, "carded"));
  EXPECT_EQ(Text(turn, "outcome"), "Completed.");
  StopWithTheFlow(*flow);
}

// Where a tool turn's time goes before its first sign on the page, in each of Qwen Code's modes
// newly chosen (a measurement, run by hand with --gtest_also_run_disabled_tests): for each turn,
// the page's lines before its first sign and every request the model server had meanwhile, in
// milliseconds since the epoch, each with what it asked (the agent's own check of a tool call
// among them).
TEST_F(DashboardSession, DISABLED_MeasuredFirstSign) {
  constexpr int kModes = 5;  // the runtime's default (Auto), then four chosen
  std::unique_ptr<process::Child> flow =
      Flow("qwen_code", ",default,auto-edit,yolo,plan", "dashboard_firstsign_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  Script(CheckedToolScript(GoalOf(Text(session, "session"))));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  for (int i = 0; i < kModes; ++i) {
    Step(*flow, "working");
    ASSERT_NO_FATAL_FAILURE(Go(*flow));
  }
  const canonical::Object turns = Step(*flow, "turns");
  std::cout << "turns: " << canonical::Encode(canonical::Value(turns)).value_or("") << std::endl;
  std::cout << testing::Py(
                   "for l in data.splitlines():\n"
                   " r=json.loads(l);b=r['body'];m=b.get('messages',[])\n"
                   " c=lambda x:x if isinstance(x,str) else ' '.join(p.get('text','') for p in x)\n"
                   " last=m[-1] if m else {}\n"
                   " print(r['at_ms'], r['answer'], len(b.get('tools',[])), b.get('stream'),"
                   " last.get('role'), repr(c(last.get('content') or '')[:120]))\n",
                   model_->Requests())
            << std::endl;
  StopWithTheFlow(*flow);
}

// Every line of two browsers' pages holds through a daemon's stop and its start again on the
// same port, with the link pasted into the open tab, and through a takeover of the runtime while
// the agent waits: while the daemon is away nothing says the agent works or waits; once it is
// back the lease of before is let go in words, the turn the stop interrupted is not shown
// running, no line of the daemon before stays; Connect reads that turn's outcome. A browser that
// opened the session before its first turn lists the runtime the turn runs on; the tab another
// browser took the runtime from hears of it with nothing pressed, keeps no card, says where the
// agent waits, and once the answer given there ended the turn says so, its list naming the turn's
// runtime.
TEST_F(DashboardSession, EveryLineHoldsThroughARestartAPastedLinkAndATakeover) {
  Script(AskScript());
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_lines_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const std::string waits_elsewhere =
      "A turn of this session runs in another tab or browser, and the agent waits for your "
      "answer to a question. Press Connect (it asks before it takes Qwen Code from there) to "
      "answer it here.";
  const std::vector<std::string> listed{"No goal yet | Qwen Code"};
  const canonical::Object asking = Step(*flow, "asking");
  {
    const canonical::Object a = Member(asking, "lines"), c = Member(asking, "other");
    EXPECT_EQ(Text(a, "turn"), "The agent waits for your answer to its question below.");
    EXPECT_EQ(Text(a, "waiting"), "");
    EXPECT_EQ(Number(a, "cards"), 1);
    // The card says how long Qwen Code waits for the answer, as measured.
    EXPECT_EQ(Strings(a, "card_notes"),
              std::vector<std::string>{"Qwen Code waits 10 minutes for your answer, whether this "
                                       "page stays open or not; the turn then goes on without "
                                       "it."});
    EXPECT_EQ(Text(a, "title"), "Waiting for you · darovidiz");
    EXPECT_EQ(Text(c, "waiting"), waits_elsewhere);
    EXPECT_EQ(Text(c, "title"), "Waiting for you · darovidiz");
    EXPECT_EQ(Number(c, "cards"), 0);
    EXPECT_EQ(Strings(c, "sessions"), listed);
    // The running turn's key, which lets a page follow and cancel the turn, is named to the
    // holder of the runtime's lease alone.
    EXPECT_TRUE(Bool(Member(asking, "named"), "holder"));
    EXPECT_FALSE(Bool(Member(asking, "named"), "other"));
  }
  const std::string port = origin_.substr(origin_.rfind(':') + 1);
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object down = Step(*flow, "down");
  {
    const canonical::Object a = Member(down, "lines"), c = Member(down, "other");
    EXPECT_EQ(Text(a, "daemon"), kNotAnswering);
    EXPECT_EQ(Text(a, "runtime"), "Qwen Code: unknown while the daemon is away.");
    EXPECT_EQ(Text(a, "turn"),
              "The turn's state is unknown while the daemon is away: it is read again once the "
              "daemon answers.");
    EXPECT_EQ(Text(a, "waiting"), "");
    // The question's card stays (the daemon may only have moved to another link), saying it
    // cannot be answered while the daemon is away.
    EXPECT_EQ(Strings(a, "card_notes"),
              (std::vector<std::string>{
                  "The daemon is not answering, so these cannot be answered now; once it answers "
                  "again, what the agent still waits for is shown here.",
                  "Qwen Code waits 10 minutes for your answer, whether this page stays open or "
                  "not; the turn then goes on without it."}));
    EXPECT_EQ(Text(a, "title"), "darovidiz");
    EXPECT_EQ(Text(c, "daemon"), kNotAnswering);
    EXPECT_EQ(Text(c, "waiting"), "");
    EXPECT_EQ(Text(c, "title"), "darovidiz");
  }

  // Started again on the same port, so the pasted link is the tab's own address.
  ASSERT_NO_FATAL_FAILURE(StartDaemonAgainOnItsPort(port));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object back = Step(*flow, "back");
  {
    const canonical::Object a = Member(back, "lines"), c = Member(back, "other");
    EXPECT_EQ(Text(a, "daemon"), "The daemon is back.");
    // The lease of before let go in words, or (read again since) the runtime not connected.
    EXPECT_TRUE(Text(a, "runtime").ends_with(" Connect it again.") ||
                Text(a, "runtime") == "Qwen Code: not connected.")
        << Text(a, "runtime");
    // The turn the stop interrupted, as the daemon's list of the session's turns names it.
    EXPECT_EQ(Text(a, "turn"),
              "The daemon runs no turn of this session now: the turn this tab stopped following "
              "has ended (it was interrupted). Connect the runtime to read its reply and tool "
              "calls here.");
    EXPECT_EQ(Strings(a, "tasks"), std::vector<std::string>{});
    EXPECT_EQ(Number(a, "cards"), 0);
    EXPECT_EQ(Text(a, "session"), "");
    // The question the stop left unanswered is noted in both tabs, with what to do.
    for (const canonical::Object* tab : {&a, &c}) {
      const std::string said = Text(*tab, "waiting");
      EXPECT_TRUE(
          said.starts_with("This session's last turn ended while it waited for your "
                           "answer to a question (the agent or the daemon stopped): it "
                           "went unanswered, and the agent did not go on with it. Connect "
                           "the runtime, then send the prompt again"))
          << said;
      EXPECT_TRUE(said.ends_with(" to be asked anew.")) << said;
    }
    EXPECT_EQ(Text(a, "title"), "darovidiz");
    EXPECT_EQ(Text(c, "title"), "darovidiz");
    EXPECT_EQ(Strings(c, "sessions"), listed);
  }

  const canonical::Object connected = Member(Step(*flow, "connected"), "lines");
  EXPECT_TRUE(Text(connected, "runtime").starts_with("Qwen Code: connected"))
      << Text(connected, "runtime");
  EXPECT_TRUE(Text(connected, "outcome").starts_with("Interrupted: the daemon stopped"))
      << Text(connected, "outcome");
  EXPECT_EQ(Text(connected, "waiting"), "");
  EXPECT_EQ(Text(connected, "title"), "darovidiz");
  for (const std::string& row : Strings(connected, "tasks"))
    EXPECT_EQ(row.find("running"), std::string::npos) << row;
  Script(AskScript("ask-0002"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object taken = Step(*flow, "taken");
  {
    const canonical::Object a = Member(taken, "lines"), c = Member(taken, "other");
    EXPECT_EQ(Text(a, "runtime"),
              "Qwen Code: another tab, browser or client connected the runtime since, so this tab "
              "no longer holds it. Connect it again.");
    EXPECT_EQ(Text(a, "turn"),
              "This tab no longer holds the runtime's lease (the Runtime line says why), so it "
              "stopped following the turn; its permissions and questions are answered where the "
              "runtime is held now. Connect the runtime to follow it again and read its outcome.");
    EXPECT_EQ(Number(a, "cards"), 0);
    EXPECT_EQ(Text(a, "waiting"), waits_elsewhere);
    EXPECT_EQ(Text(a, "title"), "Waiting for you · darovidiz");
    EXPECT_TRUE(Text(c, "runtime").starts_with("Qwen Code: connected")) << Text(c, "runtime");
    EXPECT_EQ(Text(c, "waiting"), "");
  }

  const canonical::Object answered = Step(*flow, "answered");
  {
    const canonical::Object a = Member(answered, "lines"), c = Member(answered, "other");
    EXPECT_EQ(Text(c, "outcome"), "Completed.");
    // The tab that sent the prompt tells how the turn answered elsewhere ended.
    EXPECT_EQ(Text(a, "turn"),
              "The daemon runs no turn of this session now: the turn this tab stopped following "
              "has ended (it completed). Connect the runtime to read its reply and tool calls "
              "here.");
    EXPECT_EQ(Text(c, "title"), "darovidiz");
    EXPECT_EQ(Strings(a, "tasks"), std::vector<std::string>{});
    EXPECT_EQ(Number(a, "cards"), 0);
    EXPECT_EQ(Strings(a, "sessions"), listed);
    EXPECT_EQ(Strings(c, "sessions"), listed);
  }
  StopWithTheFlow(*flow);
}

// Fourteen sessions of two turns each, then the first picked again: its turns are listed as the
// page sent them (the daemon's list of the session's turns matched to the keys the page holds);
// opened by its id in a second browser context, which holds none of the first's cookies or
// storage, the session is listed with its runtime and its two turns, each saying in words that
// its prompt and reply are read only on the page that sent it, never "no turn yet".
TEST_F(DashboardSession, ASessionsTurnsAreListedWhateverThePageKeeps) {
  Script(R"({"answers":[],"fallback":{"text":"Noted."}})");
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "14", "dashboard_history_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object ran = Step(*flow, "ran");
  const std::vector<std::string> ids = Strings(ran, "sessions");
  ASSERT_EQ(ids.size(), 14u) << ::testing::PrintToString(ids);
  EXPECT_EQ(Strings(ran, "outcomes"), std::vector<std::string>(28, "Completed."));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  const canonical::Object first = Step(*flow, "first");
  EXPECT_EQ(Strings(first, "transcript"),
            (std::vector<std::string>{"Session 1, turn 1. => Noted. [Completed.]",
                                      "Session 1, turn 2. => Noted. [Completed.]"}));
  const std::vector<std::string> listed = Strings(first, "sessions");
  ASSERT_EQ(listed.size(), 14u);
  for (const std::string& line : listed) {
    EXPECT_NE(line.find("No goal yet | Qwen Code · started "), std::string::npos) << line;
  }

  // Said once, in words, above the turns; each turn then by its time and outcome.
  const std::string unnamed = "(unnamed) (sent from another browser or page) [Completed.]";
  const canonical::Object elsewhere = Step(*flow, "elsewhere");
  EXPECT_EQ(Text(elsewhere, "said"), "Opened the session " + ids[0] + ".");
  EXPECT_EQ(Strings(elsewhere, "before_open"), std::vector<std::string>{});
  EXPECT_EQ(Strings(elsewhere, "transcript"), (std::vector<std::string>{unnamed, unnamed}));
  EXPECT_EQ(Strings(elsewhere, "notes"),
            std::vector<std::string>{
                "2 of this session's turns were sent from another browser or page, or are older "
                "than this page keeps: the daemon lists them, but keeps their prompts and replies "
                "for the page that sent them, so this page shows their times and outcomes only."});
  EXPECT_EQ(Strings(elsewhere, "sessions").size(), 1u);
  EXPECT_TRUE(
      Contains(Strings(elsewhere, "sessions"), ids[0] + " No goal yet | Qwen Code · started "))
      << ::testing::PrintToString(Strings(elsewhere, "sessions"));
  StopWithTheFlow(*flow);
}

// Three turns, then the daemon stopped and started again on the port it served before (as
// scripts/run.sh does, through DAROVIDIZ_PREFERRED_PORT): the same link shows the three prompts
// and replies. The agent cannot resume the old daemon's conversation; the page continues in a
// fresh one, and that conversation's first prompt carries the session's own earlier thread (its
// recent prompts and replies, as a switch target's first turn does).
TEST_F(DashboardSession, AFreshConversationKnowsTheSessionsEarlierTurns) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_fresh_flow.mjs");
  ASSERT_NE(flow, nullptr);
  ASSERT_NO_FATAL_FAILURE(ThreeTurnsComplete(*flow));
  const std::string before = origin_;
  const std::string port = before.substr(before.rfind(':') + 1);
  StopDaemon();
  env_.push_back("DAROVIDIZ_PREFERRED_PORT=" + port);
  StartDaemonAgain();
  ASSERT_EQ(origin_, before);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object restarted = Step(*flow, "restarted");
  EXPECT_EQ(Text(restarted, "picked"), Text(restarted, "session"));
  EXPECT_EQ(
      Strings(restarted, "transcript"),
      (std::vector<std::string>{"Say one. => One. [Completed.]", "Say two. => Two. [Completed.]",
                                "Say three. => Three. [Completed.]"}));

  Script(R"({"answers":[],"fallback":{"text":"Four."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object fresh = Step(*flow, "fresh");
  ExpectRunsInAFreshConversation(fresh, "Four.");
  // The fresh conversation's first request to the model: the session's recent turns as the
  // read-only own thread, beside the prompt.
  const std::string last = testing::Py(
      "bodies=[json.loads(l)['body'] for l in data.splitlines()]\n"
      "print(json.dumps([b for b in bodies if 'Say four.' in json.dumps(b)][-1]))",
      model_->Requests());
  const size_t open = last.find("<vantorel_own_thread>");
  const size_t close = last.find("</vantorel_own_thread>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << last;
  const std::string thread = last.substr(open, close - open);
  for (const std::string_view part :
       {R"(\"user_request\":\"Say two.\",\"assistant_report\":\"Two.\")",
        R"(\"user_request\":\"Say three.\",\"assistant_report\":\"Three.\")"}) {
    EXPECT_NE(thread.find(part), std::string::npos) << part << " in " << thread;
  }
  StopWithTheFlow(*flow);
}

// A turn caught streaming when serve is stopped by Ctrl-C: after serve is back on the port it
// served before, the same tab reads the turn to its end (interrupted, its streamed text kept),
// and the session's next turn from the page runs in a fresh conversation with no forced reset.
TEST_F(DashboardSession, AfterACtrlCMidTurnThePagesSessionGoesOn) {
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "stop", "dashboard_fresh_flow.mjs");
  ASSERT_NE(flow, nullptr);
  Script(R"({"answers":[],"fallback":{"text":"One."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  EXPECT_EQ(Text(Step(*flow, "turn"), "outcome"), "Completed.");
  // The model streams half of its answer and holds the rest.
  Script(
      R"({"answers":[],"fallback":{"text":"First half, then the rest.","hold_midway":"midway"}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  ASSERT_TRUE(model_->AwaitHeld("midway"));
  const canonical::Object streaming = Step(*flow, "streaming");
  EXPECT_TRUE(Text(streaming, "reply").starts_with("First")) << Text(streaming, "reply");
  const std::string before = origin_;
  stopped_ = true;
  ASSERT_EQ(::kill(daemon_->child().Pid(), SIGINT), 0);
  EXPECT_EQ(daemon_->Wait(), 0);
  model_->Release("midway");
  env_.push_back("DAROVIDIZ_PREFERRED_PORT=" + before.substr(before.rfind(':') + 1));
  StartDaemonAgain();
  ASSERT_EQ(origin_, before);
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object restarted = Step(*flow, "restarted");
  const std::vector<std::string> turns = Strings(restarted, "transcript");
  ASSERT_EQ(turns.size(), 2u) << ::testing::PrintToString(turns);
  EXPECT_EQ(turns[0], "Say one. => One. [Completed.]");
  // Its streamed text kept, and its end told as the daemon's stop, not a cancel.
  EXPECT_TRUE(turns[1].starts_with("Tell the story. => First")) << turns[1];
  EXPECT_TRUE(turns[1].ends_with(
      "[Interrupted: the daemon stopped while the turn ran (what the agent wrote until then is "
      "kept). The session is ready for the next prompt.]"))
      << turns[1];

  Script(R"({"answers":[],"fallback":{"text":"Four."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object fresh = Step(*flow, "fresh");
  ExpectRunsInAFreshConversation(fresh, "Four.");
  // The page asked for no forced reset on the way.
  EXPECT_EQ(Number(StopWithTheFlow(*flow), "force_resets"), 0.0);
}

// OpenCode 1.19.5 (the native executable of the pinned package) as the generic host "opencode",
// configured in the temporary HOME with a custom provider at the model server.
using testing::kOpenCode;

class DashboardOpenCodeSession : public DashboardSession {
 protected:
  // The model's answers of a memory turn in link mode: the link server's memory tool, as
  // OpenCode names it, writing key = value under the session's root goal at the stream version
  // the goal has now; then a text once its result is back.
  std::string LinkMemoryScript(const std::string& session, const std::string& memory,
                               const std::string& key, const std::string& value) {
    std::vector<std::string> a = testing::BridgePageHeaders(origin_, session);
    a.push_back(origin_ + "/continuity-api/v1/goals");
    const std::string listed = Curl(a);
    const std::string read =
        testing::Py("g=json.loads(data)['items'][0]\nprint(g['goal_id'], g['stream_version'])",
                    listed.substr(4));
    const size_t sp = read.find(' ');
    EXPECT_NE(sp, std::string::npos) << listed;
    const std::string goal = read.substr(0, sp),
                      version = read.substr(sp + 1, read.size() - sp - 2);
    const std::string at = "2026-01-01T09:00:00Z";
    const std::string args = R"({"request":{"idempotency_key":")" + memory +
                             R"(","expected_stream_version":)" + version + R"(,"root_goal_id":")" +
                             goal + R"(","write":{"memory_id":")" + memory + R"(","goal_id":")" +
                             goal +
                             R"(","visibility":"shared","payload":{"kind":"working",)"
                             R"("key":")" +
                             key + R"(","value":")" + value +
                             R"("},"provenance":{"kind":"agent",)"
                             R"("actor_id":"dashboard-browser","captured_at":")" +
                             at +
                             R"("},"temporal":{)"
                             R"("valid_from":")" +
                             at + R"(","transaction_from":")" + at + R"("}}}})";
    const std::string tool = "vantorel_vantorel_write_memory";
    return R"({"answers":[],"fallback":{"after_tool":{"text":"Noted."},"before":{"offered":")" +
           tool + R"(","then":{"tool":")" + tool + R"(","arguments":)" + args +
           R"(},"else":{"text":"Not yet."}}}})";
  }
  std::string Unavailable() override {
    return !kOpenCode.empty() && stdfs::exists(kOpenCode) ? "" : "no unpacked OpenCode";
  }
  void Configure(std::vector<std::string>& args) override {
    // OpenCode asks before the memory tool of the link server, by its users' rule.
    testing::ConfigureOpenCode(home_, model_->BaseURL(),
                               R"(,"permission":{"vantorel_vantorel_write_memory":"ask"})", args);
  }
};

TEST_F(DashboardOpenCodeSession, AnOpenCodeTurnRunsFromThePageAlone) {
  std::unique_ptr<process::Child> flow = Flow("opencode", "plain");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  ASSERT_NO_FATAL_FAILURE(ExpectASessionOf(session, WithQwen({"opencode", "OpenCode"})));
  EXPECT_EQ(Strings(session, "models"), std::vector<std::string>{"local/stub-model"});
  EXPECT_TRUE(Text(session, "runtime").starts_with("OpenCode: connected"))
      << Text(session, "runtime");
  EXPECT_EQ(Text(session, "goal"), "Goal: Ship it (active)");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  // The session's goal updated and continued from the goal list.
  const canonical::Object goal = Step(*flow, "goal");
  EXPECT_EQ(Text(goal, "updated"), "Updated: Ship it now");
  EXPECT_EQ(Strings(goal, "goals"),
            std::vector<std::string>{"Ship it now [active] Tests pass (pending); Docs written "
                                     "(pending)"});
  EXPECT_EQ(Text(goal, "continued"), "Continued: Ship it now");

  // The link server's memory tool, asked for and allowed once from the page; the memory listed.
  const std::string id = Text(session, "session");
  Script(LinkMemoryScript(id, "release-day", "release", "Friday"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object remembered = Step(*flow, "remembered");
  const canonical::Object asked = Member(remembered, "permission");
  EXPECT_EQ(Text(asked, "kind"), "permission");
  EXPECT_EQ(Text(asked, "tool"), "vantorel_vantorel_write_memory");
  EXPECT_TRUE(Contains(Strings(asked, "options"), "once"));
  EXPECT_EQ(Text(remembered, "outcome"), "Completed.");
  EXPECT_EQ(Text(remembered, "reply"), "Noted.");
  EXPECT_EQ(Strings(remembered, "memories"), std::vector<std::string>{"release = Friday"});
  EXPECT_TRUE(Contains(Strings(remembered, "tasks"), "vantorel_vantorel_write_memory"));

  // Reloaded while the next write waited on its permission: picked up, answered and finished.
  Script(LinkMemoryScript(id, "tests-nightly", "tests", "nightly"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object reloaded = Step(*flow, "reloaded");
  // OpenCode titles the call with the tool's name alone: the card shows it once, as the tool.
  EXPECT_EQ(Text(Member(reloaded, "permission"), "tool"), "vantorel_vantorel_write_memory");
  EXPECT_EQ(Text(Member(reloaded, "permission"), "message"), "");
  EXPECT_TRUE(Text(reloaded, "runtime").starts_with("OpenCode: connected"))
      << Text(reloaded, "runtime");
  EXPECT_EQ(Text(reloaded, "outcome"), "Completed.");
  EXPECT_EQ(Text(reloaded, "reply"), "Noted.");
  const std::vector<std::string> memories = Strings(reloaded, "memories");
  EXPECT_TRUE(Contains(memories, "tests = nightly")) << memories.size();
  EXPECT_TRUE(Contains(memories, "release = Friday")) << memories.size();

  Script(R"({"answers":[],"fallback":{"text":"Hello <b>from</b> OpenCode."}})");
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object replied = Step(*flow, "replied");
  EXPECT_EQ(Text(replied, "outcome"), "Completed.");
  EXPECT_EQ(Text(replied, "reply"), "Hello <b>from</b> OpenCode.");
  const canonical::Value* bold = replied.Find("markup");
  ASSERT_TRUE(bold != nullptr && bold->IsFloat());
  EXPECT_EQ(bold->AsFloat(), 0.0);
  EXPECT_EQ(Text(replied, "disconnected"), "OpenCode: disconnected.");
  const canonical::Value* sendable = replied.Find("sendable");
  EXPECT_TRUE(sendable != nullptr && sendable->IsBool() && !sendable->AsBool());
  EXPECT_EQ(Text(replied, "checked"), "OpenCode: not connected.");
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "stopped"));
  const canonical::Object stopped = Step(*flow, "stopped");
  EXPECT_EQ(Text(stopped, "daemon"), kNotAnswering);
  EXPECT_EQ(Text(stopped, "runtime"), "OpenCode: not connected.");
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "failed_requests"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

// A runtime switch: while Qwen Code's connect is on its way (held by the flow until the page has
// renewed OpenCode's lease meanwhile) the page shows Qwen Code connecting, never OpenCode, and
// neither Send nor Ctrl+Enter posts. Chosen for a session whose turns ran on OpenCode, Qwen Code
// gets a new session of its own once connected, with the session's goal, which the page says (a
// second tab of the browser lists it by that goal); the prompt typed during the switch runs
// there, and OpenCode's session stays listed on OpenCode. Picked again, OpenCode's
// session says so and offers to connect OpenCode, which runs its next turn there; no runtime is
// connected that the user did not ask for.
class DashboardSwitchSession : public DashboardOpenCodeSession {
 protected:
  std::string Unavailable() override {
    if (std::string why = DashboardOpenCodeSession::Unavailable(); !why.empty()) return why;
    return DashboardSession::Unavailable();
  }
  // Qwen Code and OpenCode in one home, both at the model server.
  void Configure(std::vector<std::string>& args) override {
    DashboardOpenCodeSession::Configure(args);
    testing::ConfigureQwen(home_, model_->BaseURL(), kBundle, args);
  }
};

// The runtime switch of the comment above, from a session of host (shown as label) to Qwen Code.
void DashboardSession::ExpectARuntimeSwitch(const std::string& host, const std::string& label) {
  Script(R"({"answers":[],"fallback":{"text":"Fine."}})");
  std::unique_ptr<process::Child> flow = Flow(host, "", "dashboard_switch_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object first = Step(*flow, "first");
  EXPECT_EQ(Text(first, "outcome"), "Completed.");
  EXPECT_EQ(Strings(first, "posted"), std::vector<std::string>{host});

  const canonical::Object switching = Step(*flow, "switching");
  // Qwen Code chosen for the session: the page says what Connect does, and a renewal of the
  // session runtime's lease leaves the choice (Connect then connects what the list shows).
  const canonical::Object chosen = Member(switching, "chosen");
  EXPECT_EQ(Text(chosen, "choice"),
            "The picked session's turns ran on " + label +
                ". Connect connects Qwen Code and starts a new session on it with the same goal, "
                "“Ship it”; the picked session stays listed, on " +
                label + ".");
  EXPECT_EQ(Text(chosen, "host_after_renewal"), "qwen_code");
  EXPECT_TRUE(Text(chosen, "runtime").starts_with(label + ": connected"))
      << Text(chosen, "runtime");
  const canonical::Object during = Member(switching, "during");
  EXPECT_TRUE(Text(during, "runtime").starts_with("Connecting Qwen Code"))
      << Text(during, "runtime");
  EXPECT_EQ(Text(during, "host"), "qwen_code");
  EXPECT_TRUE(Bool(during, "send_disabled"));
  EXPECT_EQ(Number(switching, "posted_during"), 0.0);
  // Connected: a new session, picked, says it is Qwen Code's and that the other stays listed.
  const canonical::Object after = Member(switching, "after");
  const std::string old_session = Text(first, "session"), new_session = Text(after, "session");
  EXPECT_NE(new_session, old_session);
  EXPECT_TRUE(Text(after, "runtime").starts_with("Qwen Code: connected")) << Text(after, "runtime");
  EXPECT_EQ(Text(after, "said"),
            "Started a new session on Qwen Code, with the goal “Ship it”. The session picked "
            "before ran its turns on " +
                label + ": it stays listed, on " + label + " (pick it and connect " + label +
                " to go on there).");
  EXPECT_EQ(Text(after, "notice"), "");
  EXPECT_EQ(Text(after, "choice"), "");
  EXPECT_FALSE(Bool(after, "send_disabled"));
  EXPECT_EQ(Text(after, "prompt"), "Say two.");
  EXPECT_TRUE(Text(after, "goal").starts_with("Goal: Ship it (")) << Text(after, "goal");
  const std::vector<std::string> listed{new_session + " Ship it | no turn yet",
                                        old_session + " Ship it | " + label};
  EXPECT_EQ(Strings(after, "sessions"), listed);
  EXPECT_EQ(Strings(after, "other_sessions"), listed);

  // The prompt typed during the switch ran on Qwen Code; each session is listed with its own.
  const canonical::Object sent = Step(*flow, "sent");
  EXPECT_EQ(Text(sent, "outcome"), "Completed.");
  EXPECT_EQ(Strings(sent, "posted"), (std::vector<std::string>{host, "qwen_code"}));
  EXPECT_EQ(Strings(sent, "sessions"),
            (std::vector<std::string>{new_session + " Ship it | Qwen Code",
                                      old_session + " Ship it | " + label}));

  const canonical::Object picked = Step(*flow, "picked");
  EXPECT_EQ(Text(Member(picked, "picked"), "notice"), "This session's turns ran on " + label +
                                                          ", and Qwen Code is connected: connect " +
                                                          label + " to send its next turn.");
  EXPECT_EQ(Text(Member(picked, "picked"), "button"), "Connect " + label);
  EXPECT_TRUE(Bool(Member(picked, "picked"), "send_disabled"));
  // Its own runtime connected for it: the session stays picked, no session is started.
  EXPECT_EQ(Text(Member(picked, "connected"), "notice"), "");
  EXPECT_EQ(Text(Member(picked, "connected"), "session"), old_session);
  EXPECT_FALSE(Bool(Member(picked, "connected"), "send_disabled"));
  EXPECT_EQ(Text(picked, "outcome"), "Completed.");
  EXPECT_EQ(Strings(picked, "posted"), (std::vector<std::string>{host, "qwen_code", host}));
  EXPECT_EQ(Strings(picked, "connects"), (std::vector<std::string>{host, "qwen_code", host}));
  EXPECT_EQ(Strings(picked, "sessions").size(), 2u);
  EXPECT_EQ(Strings(picked, "page_errors"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

TEST_F(DashboardSwitchSession, ATurnRunsOnTheRuntimeThePageShows) {
  ExpectARuntimeSwitch("opencode", "OpenCode");
}

// The same switch from a session of Gemini CLI.
class DashboardGeminiSwitchSession : public DashboardSession {
 protected:
  std::string Unavailable() override {
    if (std::string why = testing::GeminiUnavailable(); !why.empty()) return why;
    return DashboardSession::Unavailable();
  }
  void Configure(std::vector<std::string>& args) override {
    testing::ConfigureGemini(home_, model_->Origin(), workspace_, args);
    testing::ConfigureQwen(home_, model_->BaseURL(), kBundle, args);
  }
};

TEST_F(DashboardGeminiSwitchSession, ASessionOfGeminiCLIStaysThereWhenQwenCodeIsConnected) {
  ExpectARuntimeSwitch("gemini", "Gemini CLI");
}

// KiloCode 7.7.7 as the generic host "kilocode", configured as the README prints it (its own
// gateway's models listed beside the configured one), asking before the link server's memory
// tool by its users' rule.
using testing::kKiloCode;

class DashboardKiloCodeSession : public DashboardOpenCodeSession {
 protected:
  std::string Unavailable() override {
    return !kKiloCode.empty() && stdfs::exists(kKiloCode) ? "" : "no unpacked KiloCode";
  }
  void Configure(std::vector<std::string>& args) override {
    testing::Put(
        home_ + "/.config/kilo/kilo.json",
        R"({"$schema":"https://app.kilo.ai/config.json","provider":{"local":{)"
        R"("npm":"@ai-sdk/openai-compatible","name":"My endpoint","options":{"baseURL":")" +
            model_->BaseURL() +
            R"(","apiKey":"my-key"},"models":{"my-model":{"name":"My model"}}}},)"
            R"("model":"local/my-model",)"
            R"("permission":{"vantorel_vantorel_write_memory":"ask"}})");
    for (const std::string& a : testing::RegistrationStore(home_, "kilocode", "7.7.7", kKiloCode)) {
      args.push_back(a);
    }
  }
};

TEST_F(DashboardKiloCodeSession, AKiloCodePageStaysShortAndKeepsItsTurns) {
  std::unique_ptr<process::Child> flow = Flow("kilocode", "kilo");
  ASSERT_NE(flow, nullptr);
  const canonical::Object session = Step(*flow, "session");
  ASSERT_NO_FATAL_FAILURE(ExpectASessionOf(session, WithQwen({"kilocode", "KiloCode"})));
  // Its configured model first and picked; its gateway's models behind the filter, a few listed.
  const std::vector<std::string> models = Strings(session, "models");
  ASSERT_GT(models.size(), 100u);
  EXPECT_EQ(models[0], "local/my-model");
  EXPECT_EQ(Text(session, "model_picked"), "local/my-model");
  const std::vector<std::string> listed = Strings(session, "listed");
  ASSERT_EQ(listed.size(), 6u) << ::testing::PrintToString(listed);
  EXPECT_EQ(listed[0], "My endpoint/My model (the runtime's current model)");
  EXPECT_TRUE(Text(session, "modes_line").starts_with("Modes (every model): "))
      << Text(session, "modes_line");
  EXPECT_EQ(Text(session, "more"),
            "Show all " + std::to_string(models.size() - 1) + " matching models");
  // No taller than two screens.
  const double height = Number(session, "height"), screen = Number(session, "screen");
  EXPECT_GT(screen, 0);
  EXPECT_LE(height, 2 * screen) << height;
  const canonical::Object filtered = Member(session, "filtered");
  const std::vector<std::string> gpt = Strings(filtered, "gpt");
  ASSERT_GE(gpt.size(), 2u);
  EXPECT_EQ(gpt[0], "local/my-model");
  for (size_t i = 1; i < gpt.size(); ++i) {
    std::string folded = gpt[i];
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(folded.find("gpt"), std::string::npos) << gpt[i];
  }
  EXPECT_EQ(Strings(filtered, "none"),
            (std::vector<std::string>{"My endpoint/My model (the runtime's current model)",
                                      "No other model matches “no such model at all”."}));
  EXPECT_EQ(Text(filtered, "picked"), "local/my-model");
  const std::string id = Text(session, "session");
  Script(LinkMemoryScript(id, "release-day", "release", "Friday"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  // The permission card names the daemon's memory tool; allowed once, the memory listed.
  const canonical::Object remembered = Step(*flow, "remembered");
  const canonical::Object asked = Member(remembered, "permission");
  EXPECT_EQ(Text(asked, "kind"), "permission");
  EXPECT_EQ(Text(asked, "tool"), "vantorel_vantorel_write_memory");
  EXPECT_EQ(Text(remembered, "outcome"), "Completed.");
  EXPECT_EQ(Strings(remembered, "memories"), std::vector<std::string>{"release = Friday"});
  EXPECT_TRUE(Contains(Strings(remembered, "tasks"), "vantorel_vantorel_write_memory"));
  Script(LinkMemoryScript(id, "tests-nightly", "tests", "nightly"));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));

  // The next call refused from its card: the activity names it, says it was refused and shows
  // the call failed with the runtime's reason.
  const canonical::Object refused = Step(*flow, "refused");
  // One row for the call: its status, the answer that refused it and what it answered.
  const std::vector<std::string> refused_tasks = Strings(refused, "tasks");
  ASSERT_EQ(refused_tasks.size(), 1u) << ::testing::PrintToString(refused_tasks);
  EXPECT_TRUE(refused_tasks[0].starts_with(
      "vantorel_vantorel_write_memory failed · refused (Reject): The user rejected"))
      << refused_tasks[0];

  // Three turns, then a reload: every turn of the session in order, the session named by its goal.
  ASSERT_NO_FATAL_FAILURE(ThreeTurnsComplete(*flow));
  ASSERT_NO_FATAL_FAILURE(Go(*flow));
  const canonical::Object kept = Step(*flow, "transcript");
  const std::vector<std::string> turns = Strings(kept, "turns");
  ASSERT_GE(turns.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(turns.end() - 3, turns.end()),
      (std::vector<std::string>{"Say one. => One. [Completed.]", "Say two. => Two. [Completed.]",
                                "Say three. => Three. [Completed.]"}));
  EXPECT_TRUE(turns[turns.size() - 5].starts_with("Remember the release day. => Noted."))
      << turns[turns.size() - 5];
  const std::vector<std::string> sessions = Strings(kept, "sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].starts_with("Ship it | KiloCode · started ")) << sessions[0];
  EXPECT_EQ(Strings(kept, "console_errors"), std::vector<std::string>{});
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Go(*flow, "stopped"));
  const canonical::Object stopped = Step(*flow, "stopped");
  EXPECT_EQ(Text(stopped, "daemon"), kNotAnswering);
  EXPECT_EQ(Strings(stopped, "page_errors"), std::vector<std::string>{});
  EXPECT_EQ(Strings(stopped, "failed_requests"), std::vector<std::string>{});
  EXPECT_TRUE((*flow).Wait(sync::Background()));
}

}  // namespace
// All four runtimes served by one daemon: Qwen Code packaged, OpenCode, KiloCode and Gemini CLI
// from one registration store, each configured as the README prints it.
class DashboardFourRuntimes : public DashboardSession {
 protected:
  std::string Unavailable() override {
    if (kOpenCode.empty() || !stdfs::exists(kOpenCode)) return "no unpacked OpenCode";
    if (testing::kKiloCode.empty() || !stdfs::exists(testing::kKiloCode))
      return "no unpacked KiloCode";
    if (std::string why = testing::GeminiUnavailable(); !why.empty()) return why;
    return DashboardSession::Unavailable();
  }
  void Configure(std::vector<std::string>& args) override {
    testing::ConfigureQwen(home_, model_->BaseURL(), kBundle, args);
    // Each writes its own configuration (and a store of its own, replaced by the one below).
    std::vector<std::string> single;
    testing::ConfigureOpenCode(home_, model_->BaseURL(), "", single);
    testing::ConfigureKiloCode(home_, model_->BaseURL(), single);
    testing::ConfigureGemini(home_, model_->Origin(), workspace_, single);
    const std::string root =
        stdfs::path(testing::kGeminiEntry).parent_path().parent_path().string();
    for (std::string& a : testing::RegistrationsStore(
             home_, {testing::Registration("opencode", "1.19.5", kOpenCode),
                     testing::Registration("kilocode", "7.7.7", testing::kKiloCode),
                     testing::Registration("gemini", "0.72.0", testing::kRuntime + "/node/bin/node",
                                           testing::kGeminiEntry, root)})) {
      args.push_back(std::move(a));
    }
  }
};

// Each runtime's modes as the page names them: the first choice is the runtime's default, named
// by the mode the runtime reports its sessions start in (one of its modes, by its label), and
// the line under the prompt says the next turn runs in it.
TEST_F(DashboardFourRuntimes, ThePageNamesTheModeEachRuntimeStartsIn) {
  std::unique_ptr<process::Child> flow =
      Flow("qwen_code,opencode,kilocode,gemini", "", "dashboard_modes_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object step = Step(*flow, "modes");
  const canonical::Object runtimes = Member(step, "runtimes");
  for (const auto& [id, label] :
       std::vector<std::pair<std::string, std::string>>{{"qwen_code", "Qwen Code"},
                                                        {"opencode", "OpenCode"},
                                                        {"kilocode", "KiloCode"},
                                                        {"gemini", "Gemini CLI"}}) {
    SCOPED_TRACE(id);
    const canonical::Object r = Member(runtimes, id);
    EXPECT_TRUE(Text(r, "runtime").starts_with(label + ": connected")) << Text(r, "runtime");
    const canonical::Value* modes = r.Find("modes");
    ASSERT_TRUE(modes != nullptr && modes->IsArray() && modes->AsArray().size() > 1);
    const canonical::Object first(modes->AsArray()[0].AsObject());
    const std::string prefix = label + "'s default: ";
    ASSERT_TRUE(Text(first, "label").starts_with(prefix)) << Text(first, "label");
    const std::string named = Text(first, "label").substr(prefix.size());
    bool listed = false;
    for (size_t i = 1; i < modes->AsArray().size(); ++i) {
      if (Text(canonical::Object(modes->AsArray()[i].AsObject()), "label") == named) listed = true;
    }
    EXPECT_TRUE(listed) << named;
    EXPECT_EQ(Text(r, "note"), DefaultModeNote(label, named));
  }
  StopWithTheFlow(*flow);
}

}  // namespace darovidiz::cmd
