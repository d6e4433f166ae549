// Two sessions of one runtime that wait on the user at once, reached from the one tab that holds
// the runtime: headless Chromium on a real `darovidiz serve` with the packaged Qwen Code against
// the loopback model server, which the test scripts to ask the user through the daemon's
// ask-user tool.
#include <iostream>

#include "cmd/darovidiz/dashboard_session_testing.h"

namespace darovidiz::cmd {
namespace {

// Session one asks in YOLO mode; while its question waits, session two, started in the same
// tab, asks too, and session three's memory tool call asks permission in the Default mode while
// both wait. None holds another back: each card shows while the others wait, the list
// marks the sessions that wait while another is picked, each card shows under its own session
// only, and all are answered, in either order, each turn completing with the model's reply. A
// new session's Send is there while another session's turn waits.
class DashboardSessions : public DashboardSession,
                          public ::testing::WithParamInterface<std::string> {};

TEST_P(DashboardSessions, TwoSessionsWaitOnTheUserAtOnceAndAreAnsweredInEitherOrder) {
  {
    const std::string order = GetParam();
    Script(AskScript("ask-0001"));
    std::unique_ptr<process::Child> flow = Flow("qwen_code", order, "dashboard_sessions_flow.mjs");
    ASSERT_NE(flow, nullptr);
    const canonical::Object one = Member(Step(*flow, "one"), "lines");
    EXPECT_EQ(Text(one, "turn"), "The agent waits for your answer to its question below.");
    EXPECT_EQ(Number(one, "cards"), 1);
    // Session two's question, with a request id of its own.
    Script(AskScript("ask-0002"));
    ASSERT_NO_FATAL_FAILURE(Go(*flow));

    const canonical::Object fresh = Step(*flow, "new");
    {
      const canonical::Object lines = Member(fresh, "lines");
      // Nothing of session one's turn shows under session two.
      EXPECT_EQ(Number(lines, "cards"), 0);
      EXPECT_EQ(Text(lines, "turn"), "");
      EXPECT_FALSE(Bool(Member(fresh, "send"), "disabled"));
      EXPECT_EQ(Text(Member(fresh, "send"), "why"), "");
    }

    const canonical::Object both = Step(*flow, "both");
    {
      EXPECT_EQ(Strings(both, "two_cards"), std::vector<std::string>{"Which database?"});
      EXPECT_EQ(Number(Member(both, "two"), "cards"), 1);
      EXPECT_EQ(Text(Member(both, "two"), "turn"),
                "The agent waits for your answer to its question below.");
      EXPECT_TRUE(Bool(Member(both, "marked"), "one"));
      // Session one picked again: its own card alone, as it waits still.
      EXPECT_EQ(Strings(both, "one_cards"), std::vector<std::string>{"Which database?"});
      EXPECT_EQ(Number(Member(both, "one"), "cards"), 1);
      EXPECT_EQ(Text(Member(both, "one"), "turn"),
                "The agent waits for your answer to its question below.");
      EXPECT_EQ(Strings(Member(both, "one"), "card_notes"),
                std::vector<std::string>{"Qwen Code waits 10 minutes for your answer, whether "
                                         "this page stays open or not; the turn then goes on "
                                         "without it."});
    }

    // Session three's memory tool call on its goal, in the Default mode, asks permission.
    const std::string three = Text(Step(*flow, "three"), "session");
    Script(ToolScript(GoalOf(three), "The release ships on Friday."));
    ASSERT_NO_FATAL_FAILURE(Go(*flow));
    const canonical::Object permission = Step(*flow, "permission");
    {
      EXPECT_TRUE(Text(permission, "tool").starts_with("vantorel_remember"))
          << Text(permission, "tool");
      EXPECT_EQ(Text(Member(permission, "lines"), "turn"),
                "The agent waits for your permission below.");
      EXPECT_EQ(Number(Member(permission, "lines"), "cards"), 1);
      EXPECT_TRUE(Bool(Member(permission, "marked"), "one"));
      EXPECT_TRUE(Bool(Member(permission, "marked"), "two"));
    }

    const canonical::Object answered = Step(*flow, "answered");
    {
      const canonical::Object allowed = Member(answered, "permission");
      EXPECT_EQ(Text(allowed, "session"), three);
      EXPECT_EQ(Text(allowed, "outcome"), "Completed.");
      EXPECT_EQ(Text(allowed, "reply"), "Noted.");
      const canonical::Object names = Member(answered, "names");
      const std::string first = order == "first" ? Text(names, "one") : Text(names, "two");
      const std::string second = order == "first" ? Text(names, "two") : Text(names, "one");
      for (const auto& [step, session] : {std::pair{"first", first}, std::pair{"second", second}}) {
        const canonical::Object a = Member(answered, step);
        EXPECT_EQ(Text(a, "session"), session) << step;
        EXPECT_EQ(Strings(a, "cards"), std::vector<std::string>{"Which database?"}) << step;
        EXPECT_EQ(Text(a, "outcome"), "Completed.") << step;
        EXPECT_EQ(Text(a, "reply"), "Noted.") << step;
      }
      EXPECT_FALSE(Bool(Member(answered, "marked"), "one"));
      EXPECT_FALSE(Bool(Member(answered, "marked"), "two"));
    }
    // Each session's question reached the model as its tool's answer: SQLite, chosen on its card.
    const std::string asked = testing::Py(
        "n=0\n"
        "for l in data.splitlines():\n"
        " m=json.loads(l)['body'].get('messages',[])\n"
        " if m and m[-1].get('role')=='tool' and 'lite' in json.dumps(m[-1]): n+=1\n"
        "print(n)\n",
        model_->Requests());
    EXPECT_EQ(asked, "2\n");
    StopWithTheFlow(*flow);
  }
}

// "first": session one's question answered first; "second": session two's.
INSTANTIATE_TEST_SUITE_P(Order, DashboardSessions, ::testing::Values("first", "second"));

// A question asked while the tab showed another session, reached a minute later: its card says
// how long before it was asked and until when the agent waits, by the clock; when the agent's
// own wait (Qwen Code's 10 minutes from its call) ends, the card goes, saying the agent stopped
// waiting, and the turn goes on to its end. It runs past those 10 minutes, so it is left out of
// the suite's runs (--gtest_also_run_disabled_tests runs it); the times it measured are printed.
class DashboardLateCard : public DashboardSession {};

TEST_F(DashboardLateCard, DISABLED_SaysUntilWhenAndThatTheAgentStoppedWaiting) {
  Script(AskScript());
  std::unique_ptr<process::Child> flow = Flow("qwen_code", "", "dashboard_late_flow.mjs");
  ASSERT_NE(flow, nullptr);
  const canonical::Object late = Step(*flow, "late");
  EXPECT_GE(Number(late, "waited_ms"), 60000);
  bool told = false;
  for (const std::string& until : Strings(late, "until")) {
    told =
        told || Text(late, "note")
                    .starts_with(
                        "Qwen Code waits 10 minutes for your answer, whether this page stays open "
                        "or not; the turn then goes on without it. It asked 1 minute before this "
                        "card showed: it waits until about " +
                        until + ", at least 8 minutes after this card showed.");
  }
  EXPECT_TRUE(told) << Text(late, "note");
  const canonical::Object ended = Step(*flow, "ended");
  EXPECT_EQ(Text(ended, "gone"),
            "The agent stopped waiting for this answer: the 10 minutes it waits from when it "
            "asked were over, and its turn went on without it.");
  EXPECT_EQ(Text(ended, "outcome"), "Completed.");
  EXPECT_EQ(Text(ended, "reply"), "Noted.");
  std::cout << "the card went " << Number(ended, "after_asked_ms") << " ms after the question "
            << "was asked, " << Number(ended, "after_shown_ms") << " ms after its card showed"
            << std::endl;
  StopWithTheFlow(*flow);
}

}  // namespace
}  // namespace darovidiz::cmd
