// A disk that fills while a real runtime's turn streams (the packaged Qwen Code through
// `darovidiz serve`, its state home on a small tmpfs): the turn ends failed and says why, a Core
// write answers the storage error, a cancel of the ended turn changes nothing, and once space is
// back the failed turn's budget reservation is ended, the same session's next turn completes and
// every database checks clean.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/darovidiz/real_runtimes_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
using testing::Put;
using testing::Py;
using testing::StatusAndText;

// Qwen Code told not to retry a failed model request itself, its daemon's state home on a tmpfs
// of its own (skipped where this process may not mount one).
class FullDiskServe : public testing::DiagnosedQwenServe {
 protected:
  void SetUp() override {
    state_ = dir_.Join("state");
    stdfs::create_directories(state_);
    if (::mount("tmpfs", state_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") !=
        0) {
      const int e = errno;
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(e);
    }
    mounted_ = true;
    DiagnosedQwenServe::SetUp();
  }
  void TearDown() override {
    DiagnosedQwenServe::TearDown();
    if (mounted_) ::umount2(state_.c_str(), MNT_DETACH);
  }
  void Configure(std::vector<std::string>& args) override {
    QwenServe::Configure(args);
    Put(home_ + "/.qwen/settings.json",
        R"({"security":{"auth":{"selectedType":"openai"}},)"
        R"("model":{"name":"stub-model","generationConfig":{"maxRetries":0}},)"
        R"("tools":{"toolSearch":{"enabled":false}}})");
  }
  // Fills the state home's file system to its last block.
  void Fill() {
    filler_ = state_ + "/filler";
    std::FILE* f = std::fopen(filler_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string mib(1 << 20, '\0');
    while (std::fwrite(mib.data(), 1, mib.size(), f) == mib.size()) {
    }
    const std::string page(512, '\0');
    while (std::fwrite(page.data(), 1, page.size(), f) == page.size()) {
    }
    std::fclose(f);
    // The last blocks, down to what a small file takes.
    for (int i = 0; i < 64; ++i) {
      std::FILE* g = std::fopen((filler_ + std::to_string(i)).c_str(), "wb");
      if (g == nullptr) break;
      const bool wrote = std::fwrite(page.data(), 1, 1, g) == 1;
      std::fclose(g);
      if (!wrote) break;
    }
  }
  void Free() {
    for (const auto& e : stdfs::directory_iterator(state_))
      if (e.path().filename().string().starts_with("filler")) stdfs::remove(e.path());
  }
  std::string TurnPath(const std::string& key) {
    return "/v2/sessions/" + session_ + "/turns/" + key;
  }
  // The turn's status, its turn's status and failure classification.
  static std::string Outcome(const std::string& turn) {
    return Py(
        "d=json.loads(data)\nt=d.get('turn') or {}\nprint(d.get('status'), t.get('status'), "
        "t.get('failure_classification', ''))",
        turn);
  }

  std::string state_, filler_;
  bool mounted_ = false;
};

TEST_F(FullDiskServe, ATurnWhoseJournalCannotBeWrittenEndsFailedAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  // A session budget, so that each turn holds a reservation in the budget ledger.
  const std::string budgeted =
      Host("PUT", "/v2/sessions/" + session_ + "/agent-policy",
           R"({"schema_version":2,"idempotency_key":"budget-1","expected_generation":)" +
               std::to_string(session_generation_) +
               R"(,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000000})");
  ASSERT_EQ(Status(budgeted), "200") << budgeted;
  model_->Script(R"({"answers":[],"fallback":{"hold":"fill","then":{"text":"Too full."}}})");
  const std::string posted = PostTurn("full", R"("input":"Say hello.")");
  ASSERT_EQ(Status(posted), "202") << posted;
  ASSERT_TRUE(model_->AwaitHeld("fill"));
  ASSERT_NO_FATAL_FAILURE(Fill());
  model_->Release("fill");
  // The turn ends, failed with the storage failure's classification.
  const std::string turn = ReadTurn("full");
  EXPECT_EQ(Outcome(turn), "completed failed progress_persistence_failed\n") << turn;
  // A Core write on the full disk says what stopped it.
  const std::string goal =
      Continuity("POST", "/v1/commands/start_goal",
                 R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
                 R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
                 R"("constraints":[],"tags":[]})",
                 "full-goal-1", state_ + "-goal-head");
  EXPECT_EQ(Status(goal), "503") << goal;
  // It says when to try again.
  std::ifstream head_in(state_ + "-goal-head");
  const std::string head((std::istreambuf_iterator<char>(head_in)), {});
  EXPECT_NE(head.find("Retry-After: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(Py("print(json.loads(data)['code'])", Body(goal)), "database_unavailable\n") << goal;
  EXPECT_EQ(Body(goal).find(state_), std::string::npos) << goal;
  // A cancel naming a generation the turn never had is refused, as it is once the end is
  // written; one at the turn's generation ends nothing more.
  const std::string stale =
      Host("POST", TurnPath("full") + "/cancel",
           R"({"expected_generation":)" + std::to_string(session_generation_ + 1) + "}");
  EXPECT_EQ(Status(stale), "409") << stale;
  const std::string cancelled =
      Host("POST", TurnPath("full") + "/cancel",
           R"({"expected_generation":)" + std::to_string(session_generation_) + "}");
  EXPECT_EQ(Status(cancelled).substr(0, 1), "2") << cancelled;
  EXPECT_EQ(Outcome(Body(Host("GET", TurnPath("full")))),
            "completed failed progress_persistence_failed\n");

  Free();
  model_->Script(R"({"answers":[],"fallback":{"text":"Back again."}})");
  const std::string again = PostTurn("after", R"("input":"Say hello.")");
  ASSERT_EQ(Status(again), "202") << again;
  const std::string next = ReadTurn("after");
  EXPECT_EQ(StatusAndText(next), "completed Back again.\n") << next;
  // The failed turn's end was written once space came back: a new daemon reads it so.
  Stop();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Lease());
  EXPECT_EQ(Outcome(Body(Host("GET", TurnPath("full")))),
            "completed failed progress_persistence_failed\n");
  Stop();
  auto checked = platform::oracle::RunCommand({"/usr/bin/env", "VANTOREL_HOME=" + state_,
                                               "HOME=" + home_, DAROVIDIZ_EXECUTABLE, "db", "check",
                                               "-workspace-root", workspace_});
  ASSERT_TRUE(checked.has_value()) << "db check failed";
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['status'], d['integrity_ok'], d['foreign_keys_ok'])",
               *checked),
            "current True True\n")
      << *checked;
  // Both turns' reservations were ended in the ledger: none is left reserved or held.
  std::string ledger;
  for (const auto& e : stdfs::recursive_directory_iterator(state_)) {
    if (e.path().filename() != "budget.db") continue;
    ledger =
        platform::oracle::RunCommand({"sqlite3", e.path().string(),
                                      "SELECT status FROM rsi_budget_turn ORDER BY created_at_ms;"})
            .value_or("unreadable");
  }
  EXPECT_TRUE(ledger == "released\nsettled\n" || ledger == "settled\nsettled\n") << ledger;
  for (const auto& e : stdfs::recursive_directory_iterator(state_)) {
    if (e.path().extension() != ".db") continue;
    auto integrity =
        platform::oracle::RunCommand({"sqlite3", e.path().string(), "PRAGMA integrity_check;"});
    EXPECT_EQ(integrity.value_or("unreadable"), "ok\n") << e.path();
  }
}

// A permission answered while the disk is full is not relayed: the answer cannot be recorded in
// the turn's journal, so it is refused with the store's 503 (no path in it), the agent gets no
// approval (the tool's file is not written) and the permission still waits. Once space is back
// the same answer is recorded and relayed, the tool runs and the turn completes, its events
// holding the answer.
TEST_F(FullDiskServe, APermissionAnsweredOnAFullDiskIsNotRelayed) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string note = workspace_ + "/note.txt";
  // Qwen's own file writer, offered on every turn; in its "default" mode Qwen asks first.
  model_->Script(
      R"({"answers":[],"fallback":{"after_tool":{"text":"Written."},"before":{"offered":)"
      R"("write_file","then":{"tool":"write_file","arguments":{"file_path":")" +
      note + R"(","content":"approved"}},"else":{"text":"Not offered."}}}})");
  const std::string posted = PostTurn("ask", R"("input":"Write the note.","mode":"default")");
  ASSERT_EQ(Status(posted), "202") << posted;
  const std::string pending = PendingInteraction("ask");
  ASSERT_FALSE(pending.empty()) << Body(Host("GET", TurnPath("ask")));
  const std::string id = Py("print(json.loads(data)['requests'][0]['id'])", pending);
  ASSERT_FALSE(id.empty()) << pending;
  const std::string answer = R"({"request_id":")" + id.substr(0, id.size() - 1) +
                             R"(","action":"select","option_id":"proceed_once"})";
  ASSERT_NO_FATAL_FAILURE(Fill());
  const std::string refused = Answer("ask", answer);
  EXPECT_EQ(Status(refused), "503") << refused;
  EXPECT_EQ(Py("d=json.loads(data)\nprint(d['code'], d['detail'])", Body(refused)),
            "database_unavailable The daemon's storage is full: nothing was written. Free disk "
            "space, then retry.\n")
      << refused;
  EXPECT_EQ(Body(refused).find(state_), std::string::npos) << refused;
  // The agent had no approval: the permission still waits, and nothing was written.
  const std::string listed = Host("GET", TurnPath("ask") + "/interactions");
  EXPECT_EQ(Py("print([r['id'] for r in json.loads(data)['requests']])", Body(listed)),
            "['" + id.substr(0, id.size() - 1) + "']\n")
      << listed;
  EXPECT_FALSE(stdfs::exists(note));

  Free();
  const std::string answered = Answer("ask", answer);
  EXPECT_EQ(Status(answered), "200") << answered;
  const std::string turn = ReadTurn("ask");
  EXPECT_EQ(StatusAndText(turn), "completed Written.\n") << turn;
  EXPECT_EQ(testutil::ReadFile(note), "approved");
  // The answer is in the turn's record, read by sqlite3 from the journal once serve has ended.
  Stop();
  std::string recorded;
  for (const auto& e : stdfs::recursive_directory_iterator(state_)) {
    if (e.path().extension() != ".db") continue;
    recorded += platform::oracle::RunCommand(
                    {"sqlite3", e.path().string(),
                     "SELECT json_extract(payload_json, '$.phase') FROM session_turn_public_events "
                     "WHERE idempotency_key = 'ask' AND "
                     "json_extract(payload_json, '$.phase') = 'interaction_answered';"})
                    .value_or("");
  }
  EXPECT_EQ(recorded, "interaction_answered\n");
}

}  // namespace
}  // namespace darovidiz::cmd
