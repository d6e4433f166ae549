/*
 * Checks the readers and outcome rules in process against tables, and the whole command as a child
 * process talking to a scripted agent. SetUp registers the script, Args builds the command line,
 * and Run starts the executable, feeds it a prompt, reads its output line by line and writes the
 * permission answer when asked. Statuses reduces those lines to short strings for comparison. Test
 * and child share three files: the response file carries the answer, the gate file lets the agent
 * end its turn, and the record file is the agent's log, used to count starts and to look for
 * answers it received.
 */
#include "cmd/darovidiz/prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "acp/artifacts/module_tree.h"
#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"

namespace darovidiz::cmd {
namespace {

namespace process = platform::process;
using testing::Member;

// Covers the limit from both sides, 32000 bytes accepted and 32001 refused, and the order of the
// file checks: a file that cannot be opened and one that is not regular give different errors.
TEST(PromptInput, Table) {
  testutil::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a case reads it.
  std::ofstream(dir.Join("prompt.txt")) << "from a file";
  struct Case {
    std::string name;
    std::string stdin_text;
    std::string file;
    std::string want;  // the text, or "error: <message>"
  };
  const std::string refused = "error: prompt input must contain 1 to 32000 bytes of text";
  // The NUL case passes its length of 3, because a string built from the plain literal would end
  // at the NUL and hold just "a". The file case also supplies standard input, to show that the
  // file wins.
  const std::vector<Case> cases = {
      {"32000 bytes", std::string(32000, 'a'), "", std::string(32000, 'a')},
      {"32001 bytes", std::string(32001, 'a'), "", refused},
      {"blank", "  \n\t\n", "", refused},
      {"empty", "", "", refused},
      {"NUL", std::string("a\0b", 3), "", refused},
      {"invalid UTF-8", "\xff\xfe", "", refused},
      {"kept as read", "  hi \n", "", "  hi \n"},
      {"a file", "ignored", dir.Join("prompt.txt"), "from a file"},
      {"a missing file", "", dir.Join("missing.txt"), "error: prompt file is unavailable"},
      {"a directory", "", dir.path(), "error: prompt file must be regular"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.stdin_text);
    auto got = ReadPromptInput(in, c.file);
    // Text and error are folded into one string, so a single comparison also catches a success
    // where an error was expected.
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.name;
  }
}

// Covers the three kinds of result: no answer yet, a usable answer and an invalid file. Each
// invalid file breaks one rule, so a rule that is dropped shows up as its own failing case.
TEST(PromptInteractionFile, Table) {
  testutil::TempDir dir;
  // Returns the path, so that a case can create its file inside the table.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.Join(name)) << text;
    return dir.Join(name);
  };
  // The space after the object is deliberate: trailing whitespace is accepted, while the second
  // object in the trailing data case is not.
  const std::string good = write("good.json", R"({"request_id":"r-1","option_id":"allow"} )");
  // Points at the valid file, so the refusal can only come from its being a link.
  ASSERT_EQ(::symlink(good.c_str(), dir.Join("link.json").c_str()), 0);
  struct Case {
    std::string name, path, want;
  };
  const std::string invalid = "error: interaction response file is invalid";
  // The sizes sit just past their limits. An option id of 257 bytes is one over 256, and the big
  // file is a valid 34-byte object followed by 4096 spaces, 4130 bytes in all, so only its size is
  // wrong.
  const std::vector<Case> cases = {
      {"missing", dir.Join("none.json"), "none"},
      {"exact", good, "r-1 select allow"},
      {"a link", dir.Join("link.json"), invalid},
      {"a directory", dir.path(), invalid},
      {"extra member", write("x.json", R"({"request_id":"r","option_id":"o","x":1})"), invalid},
      {"missing member", write("m.json", R"({"request_id":"r"})"), invalid},
      {"empty id", write("e.json", R"({"request_id":"","option_id":"o"})"), invalid},
      {"long option",
       write("l.json", R"({"request_id":"r","option_id":")" + std::string(257, 'o') + "\"}"),
       invalid},
      {"trailing data", write("t.json", R"({"request_id":"r","option_id":"o"} {})"), invalid},
      {"over 4096 bytes",
       write("big.json", R"({"request_id":"r","option_id":"o"})" + std::string(4096, ' ')),
       invalid},
  };
  for (const Case& c : cases) {
    // The result is nested: the outer level holds an error, the inner one is empty while no file
    // exists. The branches below must test them in that order.
    auto got = ReadPromptInteractionResponse(c.path);
    std::string text;
    if (!got) {
      text = "error: " + got.error().Message();
    } else if (!*got) {
      text = "none";
    } else {
      text = (*got)->request_id + " " + (*got)->action + " " + (*got)->option_id;
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// Feeds each status to both PromptOutcome and WritePromptStatus, since the error and the two flags
// in the record have to agree about the same turn.
TEST(PromptOutcome, Table) {
  struct Case {
    std::string status;
    std::optional<std::string> turn_status;
    std::string want;  // "" for success
    std::string receipt, reconcile;
  };
  // The third row is a settled failure: the receipt is there, so nothing needs reconciling, yet
  // the outcome is an error. The second has the status "completed" but no turn to prove it, and
  // needs reconciling.
  const std::vector<Case> cases = {
      {"completed", "completed", "", "true", "false"},
      {"completed", std::nullopt, "prompt terminal receipt is unavailable", "false", "true"},
      {"completed", "failed", "prompt did not complete", "true", "false"},
      {"failed", std::nullopt, "prompt did not complete", "false", "false"},
      {"cancelled", "cancelled", "prompt did not complete", "false", "false"},
      {"ambiguous", std::nullopt, "prompt outcome is ambiguous; use the exact key to reconcile",
       "false", "true"},
  };
  for (const Case& c : cases) {
    sessionhost::host::TurnStatus s;
    s.status = c.status;
    s.session.generation = 3;
    // A row without a turn status leaves both the turn and the raw receipt unset, which is the
    // missing receipt case.
    if (c.turn_status) {
      s.turn.emplace();
      s.turn->status = *c.turn_status;
      s.turn->assistant = {"one", "two"};
    }
    Status outcome = PromptOutcome(s);
    EXPECT_EQ(outcome ? "" : outcome.error().Message(), c.want) << c.status;
    std::ostringstream out;
    // The values are positional and follow the field order of PromptChoice: host, model, effort,
    // mode, key, session key, session, input, interaction file, generation. Reordering those
    // fields, all strings but the last, would compile and silently shift the values.
    PromptChoice choice{"opencode", "m1", "low", "", "k", "", "sess", "", "", 0};
    ASSERT_TRUE(WritePromptStatus(out, choice, s).has_value());
    const canonical::Value v = canonical::Decode(out.str()).value_or(canonical::Value());
    EXPECT_EQ(Member(v, {"terminal_receipt"}), c.receipt) << c.status;
    EXPECT_EQ(Member(v, {"reconcile_required"}), c.reconcile) << c.status;
    EXPECT_EQ(Member(v, {"generation"}), "3");
    // The two parts come back joined by a newline. A row without a turn has no progress text
    // either, so the member is left out and reads as empty.
    EXPECT_EQ(Member(v, {"assistant_text"}), c.turn_status ? "one\ntwo" : "") << c.status;
    EXPECT_EQ(out.str().back(), '\n');
  }
}

// Each test gets a registered agent that asks one permission per prompt, along with the paths it
// shares with the command under test.
class PromptTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so it has to be checked here
    // before its members are used.
    if (IsSkipped()) return;
    record_ = tmp_.Join("agent-record.jsonl");
    response_ = tmp_.Join("response.json");
    // The prompt asks a permission with three choices, then ends the turn once it is answered and
    // the gate is open (it is, unless a test closes it to hold the turn running).
    gate_ = tmp_.Join("gate");
    std::ofstream(gate_) << "open";
    // The agent offers one model, "m1", with one effort, "low", and no mode option; the preflight
    // cases depend on that. The three permission choices include "allow_always", which the command
    // refuses to pass on. The record path at the front is where the agent logs what the tests read
    // back.
    Register(std::string(R"({"record":")") + record_ + R"(",)" +
             R"("config":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
             R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]},)"
             R"({"id":"effort","name":"Effort","category":"thought_level","type":"select",)"
             R"("currentValue":"low","options":[{"value":"low","name":"Low"}]}]},)"
             R"("methods":{"initialize":{"result":{"protocolVersion":1}},)"
             R"("session/prompt":{"actions":[{"request":{"method":"session/request_permission",)"
             R"("params":{"sessionId":"s-1","toolCall":{"toolCallId":"c-1","title":"Run ls"},)"
             R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
             R"({"optionId":"always","name":"Always","kind":"allow_always"},)"
             R"({"optionId":"deny","name":"Deny","kind":"reject_once"}]}}},)"
             R"({"awaitAnswers":1},{"awaitFile":")" +
             gate_ + R"("}],"result":{"stopReason":"end_turn"}}}})");
  }
  // The extra arguments go last, so a flag repeated there, such as a second -model, overrides the
  // default given here. The registrations file is hashed on each call, so the digest matches its
  // present content.
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"prompt",
                                  "-runtime-workspace-root",
                                  root_,
                                  "-node-executable",
                                  node_,
                                  "-runtime-manifest",
                                  std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/manifest.json",
                                  "-generic-acp-registrations",
                                  registrations_,
                                  "-generic-acp-registrations-sha256",
                                  acp::HashFile(registrations_).value(),
                                  "-host",
                                  "opencode",
                                  "-model",
                                  "m1",
                                  "-effort",
                                  "low"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Returns null when the process cannot be started, after recording a test failure, so callers
  // must check the pointer.
  std::unique_ptr<process::Child> Start(const std::vector<std::string>& args) {
    process::SpawnOptions o;
    o.argv = {DAROVIDIZ_EXECUTABLE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // A fixed environment in place of the test's own, with both home variables pointing at the
    // fixture's directory, so runs within one test find each other's sessions.
    o.env =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "VANTOREL_HOME=" + home_};
    o.stderr_mode = process::StderrMode::kPipe;
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    return child ? std::move(*child) : nullptr;
  }
  // Reads one byte at a time, so nothing after the newline is consumed and lost, and a line is
  // returned as soon as it is complete. An empty result means the end of the output, a read error
  // or a blank line. The loop gives up growing a line at 1 MiB.
  static std::string Line(process::Child& c) {
    std::string line;
    char ch = 0;
    while (line.size() < (1 << 20)) {
      auto n = c.Stdout().Read(sync::Background(), &ch, 1);
      if (!n || *n == 0 || ch == '\n') break;
      line.push_back(ch);
    }
    return line;
  }
  // Runs prompt with text on its input; its lines, answering the permission with option when
  // it is asked (empty: no answer is written), and its exit status.
  std::pair<std::vector<std::string>, int> Run(const std::vector<std::string>& args,
                                               const std::string& option = "") {
    std::unique_ptr<process::Child> c = Start(args);
    if (!c) return {{}, -1};
    EXPECT_TRUE(c->Stdin().WriteAll(sync::Background(), "List the files."));
    // The command reads its input until the end or its limit, so without this close it would wait
    // forever for more of this short prompt.
    c->Stdin().Close();
    std::vector<std::string> lines;
    // Lines are handled while the child is still running, because the permission answer has to be
    // written before the turn can go on.
    for (std::string l = Line(*c); !l.empty(); l = Line(*c)) {
      lines.push_back(l);
      const canonical::Value v = canonical::Decode(l).value_or(canonical::Value());
      if (Member(v, {"status"}) == "interaction_required" && !option.empty()) {
        // Written under another name and then renamed, so the command, which polls for the file,
        // sees either no file or a whole one. A half-written file would stop the turn as invalid.
        std::ofstream(response_ + ".tmp")
            << R"({"request_id":")" << Member(v, {"interaction", "id"}) << R"(","option_id":")"
            << option << R"("})";
        std::filesystem::rename(response_ + ".tmp", response_);
      }
    }
    // Waited for only after standard output has ended, so the child cannot block on a full output
    // pipe.
    auto st = c->Wait(sync::Background());
    stderr_ = process::ReadAll(sync::Background(), *c->Stderr()).value_or("");
    // An exit through a signal and a failed wait both give -1, which cannot be mistaken for the
    // command's own 0 or 1.
    return {lines, st && st->signal == 0 ? st->code : -1};
  }
  // One string for each line: the status, then whichever detail tells its cases apart. Examples
  // are "interaction_required:permission", "interaction_answered:allow_once" and
  // "unknown:interaction_option_invalid"; a plain progress line stays a bare status.
  static std::vector<std::string> Statuses(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      const canonical::Value v = canonical::Decode(l).value_or(canonical::Value());
      std::string s = Member(v, {"status"});
      if (!Member(v, {"reason"}).empty()) s += ":" + Member(v, {"reason"});
      if (!Member(v, {"option_kind"}).empty()) s += ":" + Member(v, {"option_kind"});
      if (s == "interaction_required") s += ":" + Member(v, {"interaction", "kind"});
      out.push_back(s);
    }
    return out;
  }
  // How many times the agent started.
  size_t Initializes() {
    // Counts the log lines that hold the ready marker. If the agent was never started the file
    // does not exist, the loop does not run and the count is 0.
    std::ifstream in(record_);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) {
      if (l.find(R"("ready":true)") != std::string::npos) ++n;
    }
    return n;
  }

  std::string record_, response_, gate_, stderr_;
};

// Runs in process, since every case must fail before a daemon is composed. The arguments leave out
// the leading "prompt", which only the executable takes.
TEST_F(PromptTest, FlagsAndPackagedRuntimeAreCheckedFirst) {
  const std::string flags =
      "prompt requires host, model, effort, key, and exactly one of session-key or session";
  const std::string manifest = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/manifest.json";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The rows follow the order of the checks: each later one satisfies the earlier checks and fails
  // the next. For example, the row with generation 5 and an existing session gets past the flag
  // check and stops at the missing manifest.
  const std::vector<Case> cases = {
      {{"-host", "opencode", "-model", "m1", "-effort", "low", "-key", "k"}, flags},
      {{"-host", "opencode", "-model", "m1", "-effort", "low", "-key", "k", "-session", "s",
        "-session-key", "sk"},
       flags},
      {{"-model", "m1", "-effort", "low", "-key", "k", "-session", "s"}, flags},
      {{"-host", "opencode", "-model", "m1", "-effort", "low", "-key", "k", "-session-key", "sk",
        "-expected-generation", "5"},
       flags},
      {{"-host", "opencode", "-model", "m1", "-effort", "low", "-key", "k", "-session", "s",
        "-expected-generation", "-1"},
       flags},
      {{"-host", "opencode", "-model", "m1", "-effort", "low", "-key", "k", "-session", "s",
        "extra"},
       flags},
      {{"-host", "opencode", "-model", "m1", "-effort", "low", "-key", "k", "-session", "s"},
       "runtime workspace root must be absolute"},
      {{"-runtime-workspace-root", "/w", "-host", "opencode", "-model", "m1", "-effort", "low",
        "-key", "k", "-session", "s", "-expected-generation", "5"},
       "prompt requires a packaged runtime manifest without direct provider flags"},
      {{"-runtime-workspace-root", "/w", "-runtime-manifest", manifest, "-host", "opencode",
        "-model", "m1", "-effort", "low", "-key", "k", "-session", "s"},
       "packaged Node executable is unavailable"},
      {{"-runtime-workspace-root", "/w", "-runtime-manifest", "/elsewhere/manifest.json",
        "-node-executable", node_, "-host", "opencode", "-model", "m1", "-effort", "low", "-key",
        "k", "-session", "s"},
       "packaged prompt requires its pinned runtime manifest"},
      {{"-help"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    std::istringstream in("text");
    std::ostringstream out, err;
    Status s = PromptCommand(c.args, in, out, err, getenv_);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
    // These refusals go only into the returned error; no JSON record is written for them.
    EXPECT_EQ(out.str(), "");
  }
  // Not one of the refused runs got as far as creating a workspace.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/workspaces"));
}

// Four stages on one session: a full turn, a replay of it under the same key, an unknown model,
// and further preflight failures. The later stages need the session id taken from the first.
TEST_F(PromptTest, AnswersThePermissionFromTheFileAndReplaysUnderTheSameKey) {
  const std::vector<std::string> args =
      Args({"-key", "turn-0001", "-session-key", "session-0001", "-interaction-file", response_});
  auto [lines, code] = Run(args, "allow");
  EXPECT_EQ(code, 0) << stderr_;
  const std::vector<std::string> statuses = Statuses(lines);
  ASSERT_FALSE(statuses.empty());
  // Searched for rather than compared by position, because the number of progress lines between
  // the records depends on timing.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "interaction_required:permission"),
            statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "interaction_answered:allow_once"),
            statuses.end());
  EXPECT_EQ(statuses.back(), "completed");
  const canonical::Value last = canonical::Decode(lines.back()).value_or(canonical::Value());
  EXPECT_EQ(Member(last, {"terminal_receipt"}), "true") << lines.back();
  EXPECT_EQ(Member(last, {"reconcile_required"}), "false");
  EXPECT_EQ(Member(last, {"schema_version"}), "1");
  EXPECT_EQ(Member(last, {"turn_status"}), "completed");
  const std::string session = Member(last, {"session_id"});
  EXPECT_FALSE(session.empty());
  // The number of agent starts after the first run, kept to show that the replay adds none.
  const size_t connected = Initializes();
  EXPECT_GE(connected, 1u);

  // The same key again reports the recorded turn without connecting anything.
  auto [again, again_code] = Run(args);
  EXPECT_EQ(again_code, 0) << stderr_;
  // One line only: the recorded turn is reported before the command connects, submits or polls.
  ASSERT_EQ(again.size(), 1u);
  const canonical::Value replay = canonical::Decode(again[0]).value_or(canonical::Value());
  EXPECT_EQ(Member(replay, {"status"}), "completed");
  EXPECT_EQ(Member(replay, {"terminal_receipt"}), "true");
  EXPECT_EQ(Member(replay, {"session_id"}), session);
  // The count is unchanged, so the agent was not started for the replay.
  EXPECT_EQ(Initializes(), connected);

  // The found session by its id, a model the runtime does not prove: a preflight failure.
  auto [unknown, unknown_code] =
      Run(Args({"-key", "turn-0002", "-session", session, "-model", "nope"}));
  // The key is new, so no recorded turn is found and the run reaches the model check.
  EXPECT_EQ(unknown_code, 1);
  EXPECT_EQ(Statuses(unknown), std::vector<std::string>{"preflight_failed"});
  EXPECT_EQ(Member(canonical::Decode(unknown.at(0)).value_or(canonical::Value()), {"code"}),
            "model_unavailable");
  struct Preflight {
    std::vector<std::string> extra;
    std::string code;
  };
  // Incremented before use, so these runs take the keys turn-0003 to turn-0005. A key already used
  // by a finished turn would be answered from the record and skip the preflight.
  int n = 2;
  // Each entry changes one flag from a working command line, so the code in the record names the
  // check that refused it.
  for (const Preflight& p : {Preflight{{"-mode", "plan"}, "mode_unavailable"},
                             Preflight{{"-effort", "high"}, "effort_unavailable"},
                             Preflight{{"-host", "codex"}, "runtime_unavailable"}}) {
    std::vector<std::string> extra = {"-key", "turn-000" + std::to_string(++n), "-session",
                                      session};
    extra.insert(extra.end(), p.extra.begin(), p.extra.end());
    auto [lines, exit_code] = Run(Args(extra));
    EXPECT_EQ(exit_code, 1) << p.code;
    // A preflight failure writes a single record and submits nothing.
    ASSERT_EQ(lines.size(), 1u) << p.code;
    const canonical::Value v = canonical::Decode(lines[0]).value_or(canonical::Value());
    EXPECT_EQ(Member(v, {"status"}), "preflight_failed");
    EXPECT_EQ(Member(v, {"code"}), p.code);
    EXPECT_EQ(Member(v, {"terminal_receipt"}), "false");
  }
}

// Three ways in which a permission cannot be answered, all of which must end in a requested
// cancel, an unsettled last record and exit code 1.
TEST_F(PromptTest, RefusedAnswersStopTheTurn) {
  // The turn goes on after the stop answered its permission, as a real agent's may, so that the
  // stop's own read finds it still running however fast the cancel is answered.
  std::filesystem::remove(gate_);
  struct Case {
    std::string name, option;
    bool link, file;
    std::string reason;
  };
  // Each row reaches a different stop: an option that is offered but not allowed, a response file
  // that is a link, and no response file named at all.
  const std::vector<Case> cases = {
      {"allow_always", "always", false, true, "interaction_option_invalid"},
      {"a linked response file", "allow", true, true, "interaction_response_invalid"},
      {"no response file", "", false, false, "interaction_requires_operator_response"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // An answer left by the case before would be read at once, and it also names another request.
    std::filesystem::remove(response_);
    const std::string target = tmp_.Join("real-response.json");
    // A fresh turn key and session key for each case, so no case is answered from the turn of an
    // earlier one.
    std::vector<std::string> extra = {"-key", "stop-turn-" + std::to_string(++n), "-session-key",
                                      "stop-session-" + std::to_string(n)};
    if (c.file) extra.insert(extra.end(), {"-interaction-file", response_});
    std::string option = c.option;
    if (c.link) {
      // The operator's file is a link to a valid answer: refused without being read.
      ASSERT_EQ(::symlink(target.c_str(), response_.c_str()), 0);
      // Run must not write an answer here: its rename would replace the link with a regular file,
      // and the case would no longer test a link.
      option = "";
    }
    auto [lines, code] = Run(Args(extra), option);
    EXPECT_EQ(code, 1) << c.name << stderr_;
    const std::vector<std::string> statuses = Statuses(lines);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "interaction_required:permission"),
              statuses.end())
        << c.name;
    // No answer may be reported as given, not even one followed by a stop.
    for (const std::string& s : statuses)
      EXPECT_FALSE(s.starts_with("interaction_answered")) << c.name;
    ASSERT_FALSE(statuses.empty());
    // The cancel was recorded while the turn was still running: its status, then the unsettled
    // record with the stop's reason.
    EXPECT_EQ(statuses.back(), "unknown:" + c.reason) << ::testing::PrintToString(statuses);
    const canonical::Value last = canonical::Decode(lines.back()).value_or(canonical::Value());
    EXPECT_EQ(Member(last, {"cancel_requested"}), "true") << lines.back();
    EXPECT_EQ(Member(last, {"reconcile_required"}), "true") << lines.back();
    // Present because the second read after the cancel succeeded and found the turn not yet ended.
    // When that read fails, the record has no last_status.
    EXPECT_FALSE(Member(last, {"last_status"}).empty()) << lines.back();
    // The agent never got the refused choice.
    std::ifstream in(record_);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string record((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The closing brace right after the id matters. In the offered options "always" is followed by
    // a comma and its name, so only an answer that chose it would match this text.
    EXPECT_EQ(record.find(R"("optionId":"always")"
                          R"(})"),
              std::string::npos)
        << c.name;
    std::filesystem::remove(response_);
  }
}

}  // namespace
}  // namespace darovidiz::cmd
