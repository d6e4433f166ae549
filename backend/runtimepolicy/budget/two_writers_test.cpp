// Two processes writing one ledger file: this test binary runs itself twice as the writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/budget/budget_testing.h"
#include "runtimepolicy/budget/ledger.h"
#include "testutil/testing_self_spawn.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::budget {
namespace {

using namespace budget_testing;

// The parent passes the ledger path and the writer's name to its children through these two
// variables.
constexpr const char* kPathVariable = "DAROVIDIZ_LEDGER_WRITERS_PATH";
constexpr const char* kNameVariable = "DAROVIDIZ_LEDGER_WRITERS_NAME";
constexpr int kRounds = 60;

// One writer: kRounds root turns of its own, each configured, admitted, settled and admitted
// again (a replay), all under one policy revision both writers share.
TEST(LedgerWritersChild, Writer) {
  const char* path = std::getenv(kPathVariable);
  const char* name = std::getenv(kNameVariable);
  // In an ordinary run of the whole test binary the variables are unset, so this case skips
  // instead of failing.
  if (path == nullptr || name == nullptr) GTEST_SKIP() << "runs only as a child of TwoWriters";
  auto ledger = Ledger::New(path);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  const Context ctx;
  const Policy policy = PolicyOf({});
  for (int i = 0; i < kRounds; ++i) {
    // The writer's name keeps the bindings of the two processes apart: "a-0" and "b-0" are
    // different turns under the same policy.
    const Binding b = RootBinding(std::string(name) + "-" + std::to_string(i), policy);
    // Another writer holding the file past the busy time-out shows as a busy error: try again.
    auto retry = [](auto&& op) {
      // Makes up to 51 calls, attempts 0 to 50. Success or an error of another kind returns at
      // once, and the last busy error is returned for the caller's assertion to report.
      for (int attempt = 0;; ++attempt) {
        auto r = op();
        if (r || attempt == 50 || !platform::sql::IsSerializationFailure(r.error())) return r;
      }
    };
    auto configured = retry([&] { return (*ledger)->Configure(ctx, b.scope, b.policy); });
    ASSERT_TRUE(configured) << configured.error().Message();
    auto admitted = retry([&] { return (*ledger)->Admit(ctx, RequestOf(b)); });
    ASSERT_TRUE(admitted) << admitted.error().Message();
    // This must hold after retries too, so an attempt that ended busy may not have recorded the
    // admission.
    ASSERT_FALSE(admitted->decision.replay);
    auto settled = retry([&] { return (*ledger)->Settle(ctx, b, Reported(1, 2, 3)); });
    ASSERT_TRUE(settled) << settled.error().Message();
    auto replayed = retry([&] { return (*ledger)->Admit(ctx, RequestOf(b)); });
    ASSERT_TRUE(replayed) << replayed.error().Message();
    // The same request after settlement has to find the earlier admission rather than start a
    // second turn.
    ASSERT_TRUE(replayed->decision.replay);
  }
}

pid_t Spawn(const std::string& path, const std::string& name) {
  return testutil::SpawnSelf("LedgerWritersChild.Writer",
                             {{kPathVariable, path}, {kNameVariable, name}});
}

TEST(LedgerTwoWriters, WritesSerialiseAndNothingIsLost) {
  testutil::TempDir dir;
  const std::string path = dir.Join("rsi/budget.db");
  {
    // The ledger is opened and destroyed before the writers start, so neither of them is the first
    // to open the path.
    auto ledger = Ledger::New(path);
    ASSERT_TRUE(ledger) << ledger.error().Message();
  }
  const pid_t a = Spawn(path, "a");
  const pid_t b = Spawn(path, "b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) testutil::WaitSelf(pid);
  // The sqlite3 program reads the file, so the result does not depend on the ledger's own reading
  // code.
  auto counts = platform::oracle::RunCommand(
      {"sqlite3", path,
       "SELECT (SELECT count(*) FROM rsi_budget_policy) || ' ' || "
       "(SELECT count(*) FROM rsi_budget_turn WHERE status='settled') || ' ' || "
       "(SELECT count(DISTINCT binding_id) FROM rsi_budget_turn) || ' ' || "
       "(SELECT sum(json_extract(settlement_json, '$.total_tokens')) FROM rsi_budget_turn); "
       "PRAGMA integrity_check;"});
  ASSERT_TRUE(counts);
  // The expected text is "1 120 120 360" and then "ok": one shared policy, 2 * 60 settled turns,
  // as many distinct bindings, and 3 total tokens for each of the 120 turns. A lost write lowers a
  // count, and a replay stored as a new settled row would raise the second figure.
  EXPECT_EQ(*counts, "1 " + std::to_string(2 * kRounds) + " " + std::to_string(2 * kRounds) + " " +
                         std::to_string(6 * kRounds) + "\nok\n");
}

}  // namespace
}  // namespace darovidiz::runtimepolicy::budget
