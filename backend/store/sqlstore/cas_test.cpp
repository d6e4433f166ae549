// Version compare-and-swap of every target on both engines.
#include <gtest/gtest.h>

#include <limits>

#include "store/sqlstore/store_fixture.h"

namespace darovidiz::store::sqlstore {
namespace {

using sql::Dialect;

using CASTest = StoreTest;

// Runs fn inside a command with a fresh key; gives the command's error, if any.
Status InCommand(Store& store, const std::function<Status(store::Tx&)>& fn) {
  // The counter is shared by all calls in the process, so no two of them use the same key. A
  // repeated key with the same hash would be replayed and fn would not run.
  static int next_key = 0;
  CommandCallbacks cb;
  cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  cb.execute = [&](store::Tx& tx) -> Result<IdempotencyRecord> {
    // An error from fn leaves execute here, so the command fails and the caller gets that error,
    // still with its type.
    DZ_TRY(fn(tx));
    IdempotencyRecord r;
    r.operation = "Receipt";
    r.response = "{}";
    r.created_at = kT1;
    return r;
  };
  auto got =
      store.Command(sync::Background(), {"ws", "Op", "key-" + std::to_string(++next_key), "h"}, cb);
  if (!got) return errors::Fail(got.error());
  return {};
}

// Runs one swap from 1 to 2 per target, repeats it to play the loser of a race, and then aims at
// rows that do not exist. All three outcomes must be the same for every table.
TEST_P(CASTest, EveryTargetSwapsOnceAndReportsTheCurrentVersionToTheLoser) {
  struct Case {
    VersionTarget target;
    const char* table;
    const char* column;
    bool updated_at;
  };
  const Case cases[] = {
      {kVersionTargetRootStream, "goals", "stream_version", true},
      {kVersionTargetGoal, "goals", "goal_version", true},
      {kVersionTargetMemory, "memories", "revision", true},
      {kVersionTargetConflict, "conflicts", "version", false},  // conflicts has no updated_at
      {kVersionTargetSession, "sessions", "version", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target.text()));
    const std::string table = c.table;
    // Two targets live in the goals table, so the row left by the case before has to go before
    // "a1" is inserted again at version 1.
    ASSERT_NO_FATAL_FAILURE(MustExec("DELETE FROM " + table));
    if (table == "goals") {
      ASSERT_NO_FATAL_FAILURE(InsertGoal("a1"));
    } else if (c.updated_at) {
      ASSERT_NO_FATAL_FAILURE(MustExec("INSERT INTO " + table + " (id, workspace, " + c.column +
                                       ", updated_at) VALUES ('a1', 'ws', 1, 'before')"));
    } else {
      ASSERT_NO_FATAL_FAILURE(MustExec("INSERT INTO " + table + " (id, workspace, " + c.column +
                                       ") VALUES ('a1', 'ws', 1)"));
    }
    ASSERT_TRUE(InCommand(
        *store_, [&](store::Tx& tx) { return tx.CASVersion(c.target, "ws", "a1", 1, 2, kT1); }));
    auto row = db_.With(platform::sync::Background())
                   .QueryRow(std::string("SELECT ") + c.column + " FROM " + table);
    // Read through the raw handle after the commit, so it shows the stored value and not what the
    // transaction believed.
    EXPECT_EQ(row.Int64(0).value_or(-1), 2);
    if (c.updated_at) {
      auto stamp = db_.With(platform::sync::Background())
                       .QueryRow("SELECT updated_at FROM " + table)
                       .Text(0);
      EXPECT_EQ(stamp.value_or("?"), "2025-01-31T09:05:07.123456Z");
    }

    // The same swap again finds version 2.
    Status lost = InCommand(
        *store_, [&](store::Tx& tx) { return tx.CASVersion(c.target, "ws", "a1", 1, 2, kT1); });
    ASSERT_FALSE(lost);
    EXPECT_TRUE(errors::Is(lost.error(), kErrVersionConflict));
    const auto* conflict = errors::As<VersionConflictError>(lost.error());
    ASSERT_NE(conflict, nullptr) << lost.error().Message();
    EXPECT_EQ(conflict->target, c.target);
    EXPECT_EQ(conflict->id, "a1");
    EXPECT_EQ(conflict->expected, 1);
    EXPECT_EQ(conflict->current, 2);
    EXPECT_EQ(lost.error().Message(), std::string(c.target.text()) + " \"a1\" expected version 1");

    // No row under that workspace and id.
    for (auto [workspace, id] : {std::pair{"ws", "missing"}, std::pair{"ws-2", "a1"}}) {
      Status missing = InCommand(*store_, [&](store::Tx& tx) {
        return tx.CASVersion(c.target, workspace, id, 2, 3, kT1);
      });
      ASSERT_FALSE(missing);
      EXPECT_TRUE(missing.error().SameAs(kErrNotFound)) << missing.error().Message();
    }
  }
}

TEST_P(CASTest, InvalidArgumentsRunNoSQL) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g1"));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    VersionTarget target;
    std::string workspace;
    std::string id;
    int64_t expected;
    int64_t next;
    Instant at;
    std::string want;
  };
  // A swap must go from a version to the one right after it, so 1 to 3 and 1 to 1 are both
  // refused. The message names the target but not which argument was wrong.
  const Case cases[] = {
      {"skips a version", kVersionTargetGoal, "ws", "g1", 1, 3, kT1,
       "invalid compare-and-swap for \"goal\""},
      {"same version", kVersionTargetGoal, "ws", "g1", 1, 1, kT1,
       "invalid compare-and-swap for \"goal\""},
      {"empty id", kVersionTargetGoal, "ws", "", 1, 2, kT1,
       "invalid compare-and-swap for \"goal\""},
      {"empty workspace", kVersionTargetGoal, "", "g1", 1, 2, kT1,
       "invalid compare-and-swap for \"goal\""},
      {"zero instant", kVersionTargetGoal, "ws", "g1", 1, 2, Instant::Zero(),
       "invalid compare-and-swap for \"goal\""},
      {"unknown target", VersionTarget("session_root"), "ws", "g1", 1, 2, kT1,
       "invalid compare-and-swap for \"session_root\""},
      {"no version after the last", kVersionTargetGoal, "ws", "g1", kMax,
       std::numeric_limits<int64_t>::min(), kT1, "invalid compare-and-swap for \"goal\""},
  };
  for (const Case& c : cases) {
    // Inside a read-only transaction any UPDATE would fail with the engine's refusal instead.
    Status got = store_->Read(sync::Background(), [&](store::Tx& tx) {
      return tx.CASVersion(c.target, c.workspace, c.id, c.expected, c.next, c.at);
    });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The row still has the version and stamp it was inserted with, so none of the refused swaps
  // reached it.
  auto row =
      db_.With(platform::sync::Background()).QueryRow("SELECT goal_version, updated_at FROM goals");
  EXPECT_EQ(row.Int64(0).value_or(-1), 1);
  EXPECT_EQ(row.Text(1).value_or("?"), "before");
}

TEST_P(CASTest, TimeTextIsUTCCutToTheMicrosecond) {
  struct Case {
    Instant at;
    std::string want;
  };
  // The stamp has six digits of fraction in every case, even when it is zero. 999999999
  // nanoseconds stay within the second as .999999, where rounding would move on to 09:05:08. The
  // last two rows are the first microsecond after the start of year 1 and the last one of year
  // 9999, so years keep four digits.
  const Case cases[] = {
      {kT1, "2025-01-31T09:05:07.123456Z"},
      {Instant{1738314307, 999999999}, "2025-01-31T09:05:07.999999Z"},  // cut, not rounded
      {Instant{1, 0}, "1970-01-01T00:00:01.000000Z"},
      {Instant{-62135596800, 1000}, "0001-01-01T00:00:00.000001Z"},
      {Instant{253402300799, 999999000}, "9999-12-31T23:59:59.999999Z"},
  };
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g1"));
  // All cases update the same row, so the expected version has to follow it: five cases take it
  // from 1 to 6.
  int64_t version = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(InCommand(*store_, [&](store::Tx& tx) {
      return tx.CASVersion(kVersionTargetGoal, "ws", "g1", version, version + 1, c.at);
    }));
    ++version;
    auto stamp =
        db_.With(platform::sync::Background()).QueryRow("SELECT updated_at FROM goals").Text(0);
    EXPECT_EQ(stamp.value_or("?"), c.want);
  }
}

// Runs each test above once per engine; the fixture gets the dialect as its parameter and the
// label names the run.
INSTANTIATE_TEST_SUITE_P(Dialects, CASTest, testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::store::sqlstore
