// Two processes writing one store file: this test binary runs itself twice as the writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"
#include "testutil/testing_self_spawn.h"

namespace darovidiz::sessionhost {
namespace {

// These variables carry the store path and the writer's name from Spawn to the child. In an
// ordinary run of the binary they are unset, and the Writer test skips itself.
constexpr const char* kPathVariable = "DAROVIDIZ_TWO_WRITERS_PATH";
constexpr const char* kNameVariable = "DAROVIDIZ_TWO_WRITERS_NAME";
constexpr int kRounds = 120;

// One writer: kRounds first turns on sessions of its own, and kRounds turns on the session both
// writers share, each retried while the other writer holds that session.
TEST(TwoWritersChild, Writer) {
  const char* path = std::getenv(kPathVariable);
  const char* name = std::getenv(kNameVariable);
  if (path == nullptr || name == nullptr) GTEST_SKIP() << "runs only as a child of TwoWriters";
  // A loaded machine may keep the other writer off the processor for long: wait for the write
  // lock far longer than the default.
  auto store = OpenRuntimeStore(kCtx, path, {"codex"}, {}, /*busy_timeout_ms=*/120000);
  ASSERT_TRUE(store) << store.error().Message();
  // One complete turn: claim a preparation, transfer it to an admission, mark it dispatching,
  // release it. The first failing step returns its error and the rest are not run. The claim
  // expects generation 0 and the transfer 1, on every round, including those on the shared
  // session.
  auto turn = [&](const std::string& session, const std::string& key) -> errors::Status {
    const std::string owner = std::string("owner-") + name;
    auto claimed = (*store)->BeginTurnPreparation(kCtx, {.session_id = session,
                                                         .host_id = "codex",
                                                         .idempotency_key = key,
                                                         .request_fingerprint = kFingerprintA,
                                                         .expected_generation = 0,
                                                         .owner_id = owner,
                                                         .continuity_fence_id = ""});
    if (!claimed) return errors::Fail(claimed.error());
    auto admitted = (*store)->TransferTurnPreparation(kCtx, *claimed, owner,
                                                      {.continuity_fence_id = "",
                                                       .session_id = session,
                                                       .expected_generation = 1,
                                                       .host_id = "codex",
                                                       .ordinal = 1,
                                                       .idempotency_key = key,
                                                       .bootstrap_transition_id = "",
                                                       .request_fingerprint = kFingerprintA});
    if (!admitted) return errors::Fail(admitted.error());
    DZ_TRY((*store)->MarkTurnDispatching(kCtx, session, admitted->id));
    return (*store)->ReleaseTurn(kCtx, session, admitted->id);
  };
  int shared_turns = 0;
  int waits = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The writer's name keeps keys apart on the shared session, as in "a-0" and "b-0". The key
    // serves both turns of a round, which is possible because they are in different sessions.
    const std::string key = std::string(name) + "-" + std::to_string(i);
    // Nobody else uses this session, so there is no conflict to wait out and any error fails the
    // test.
    auto own = turn(std::string("own-") + name + "-" + std::to_string(i), key);
    ASSERT_TRUE(own) << own.error().Message();
    // Tries again at once and without a limit, but only after a conflict; any other error stops
    // the writer.
    while (true) {
      auto shared = turn("shared", key);
      if (shared) {
        ++shared_turns;
        break;
      }
      // The other writer holds the shared session: its preparation or its admission.
      ASSERT_TRUE(errors::Is(shared.error(), kErrConflict)) << shared.error().Message();
      ++waits;
    }
  }
  // How often a writer had to wait depends on scheduling, so waits is recorded as a property and
  // not checked.
  EXPECT_EQ(shared_turns, kRounds);
  ::testing::Test::RecordProperty("waits", waits);
}

// The first argument must stay equal to the suite and name of the Writer test above; renaming that
// test means changing it here too.
pid_t Spawn(const std::string& path, const std::string& name) {
  return testutil::SpawnSelf("TwoWritersChild.Writer",
                             {{kPathVariable, path}, {kNameVariable, name}});
}

TEST(TwoWriters, WritesSerialiseAndNothingIsLost) {
  testutil::TempDir dir;
  const std::string path = dir.Join("session-runtime.db");
  {
    // The store is opened once and destroyed at the end of this scope, before the children start,
    // so they find an existing file and the parent holds no store on it while they write.
    auto store = OpenRuntimeStore(kCtx, path, {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
  }
  const pid_t a = Spawn(path, "a");
  const pid_t b = Spawn(path, "b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both writers must have finished before the counts are taken, or the rows of an unfinished turn
  // could still be there.
  for (pid_t pid : {a, b}) testutil::WaitSelf(pid);
  // Reads the file with the sqlite3 command instead of the store's own code, so that command must
  // be available where the test runs.
  auto counts = platform::oracle::RunCommand(
      {"sqlite3", path,
       "SELECT (SELECT count(*) FROM runtime_sessions) || ' ' || "
       "(SELECT count(*) FROM runtime_segments WHERE status='preparing' AND ordinal=1) || ' ' || "
       "(SELECT count(*) FROM runtime_turn_preparations) || ' ' || "
       "(SELECT count(*) FROM runtime_turn_admissions) || ' ' || "
       "(SELECT generation FROM runtime_sessions WHERE session_id='shared'); "
       "PRAGMA integrity_check;"});
  ASSERT_TRUE(counts);
  // Each writer has 120 sessions of its own and both use one more, which makes 2 * 120 + 1 = 241.
  // Each session keeps one preparing segment at ordinal 1, no preparation or admission is left,
  // and the shared session stays at generation 1 after 240 turns. The output is therefore "241 241
  // 0 0 1", followed by "ok" from the integrity check.
  const int sessions = 2 * kRounds + 1;
  EXPECT_EQ(*counts, std::to_string(sessions) + " " + std::to_string(sessions) + " 0 0 1\nok\n");
}

}  // namespace
}  // namespace darovidiz::sessionhost
