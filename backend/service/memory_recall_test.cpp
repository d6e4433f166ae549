#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/memory_recall.h"
#include "service/memory_write_stream_testing.h"
#include "service/sqlcodec.h"
#include "testutil/testing_self_spawn.h"

namespace darovidiz::service {
namespace {

constexpr const char* kChildDSN = "DAROVIDIZ_RECALL_CHILD_DSN";
constexpr const char* kChildDialect = "DAROVIDIZ_RECALL_CHILD_DIALECT";

// The command that writes the memories into root-1 at its current stream version.
core::WriteMemoryCommand WriteCommand(std::vector<domain::MemoryWrite> writes, int64_t version) {
  core::WriteMemoryCommand cmd;
  cmd.root_goal_id = "root-1";
  cmd.writes = std::move(writes);
  cmd.expected_stream_version = version;
  return cmd;
}

// Recall over root-1 (user-1 and the agent-1 it acts for are members of root-1).
class MemoryRecallTest : public MemoryStreamTest {
 protected:
  void Commit(std::vector<domain::MemoryWrite> writes) {
    auto done = service().WriteMemory(ctx_, Writer("k" + std::to_string(++keys_)),
                                      WriteCommand(std::move(writes), StreamVersion("root-1")));
    ASSERT_TRUE(done) << FaultText(done);
  }

  static core::MemoryQuery Query(std::optional<std::string> text) {
    core::MemoryQuery q;
    q.root_goal_id = "root-1";
    q.query = std::move(text);
    return q;
  }

  static core::CommandMeta Reader() {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = "user-1";
    meta.actor.kind = "human";
    meta.actor.agent_id = "agent-1";
    return meta;
  }

  // The recalled records as their stored snapshot texts, one a line; or the fault.
  static std::string Recall(Service& s, const core::MemoryQuery& q,
                            const core::CommandMeta& meta = Reader()) {
    auto got = s.QueryMemories(core::CallContext(), meta, q);
    if (!got) return FaultText(got);
    std::string out;
    for (const domain::MemoryRecord& r : *got) {
      auto text = EncodeProjector(r);
      out += (text ? *text : "<unencodable " + r.memory_id + ">") + "\n";
    }
    return out;
  }

  // The ids of the recalled records, or the fault.
  std::string Ids(const core::MemoryQuery& q) {
    auto got = service().QueryMemories(ctx_, Reader(), q);
    if (!got) return FaultText(got);
    std::string out;
    for (const domain::MemoryRecord& r : *got) {
      out += (out.empty() ? "" : " ") + r.memory_id;
      if (r.revision != 1) out += "@" + std::to_string(r.revision);
    }
    return out;
  }

  // A service over the same store and clock that keeps no index.
  std::optional<Service> Uncached() {
    Options options;
    options.clock = &clock_source_;
    options.memory_recall_streams = 0;
    auto made = NewWithOptions(store_.get(), options);
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return std::nullopt;
    return std::move(*made);
  }
};

TEST_P(MemoryRecallTest, AWriteMakesTheNextQueryReadTheStreamAgain) {
  ASSERT_NO_FATAL_FAILURE(Commit({About("m-1", "alpha release", 1)}));
  EXPECT_EQ(Ids(Query("alpha")), "m-1");
  // A row put in by SQL leaves the stream version alone: the index built above still answers.
  domain::MemoryRecord quiet = Record("m-quiet");
  std::get<domain::SemanticMemoryPayload>(quiet.payload->value).subject = "alpha quiet";
  ASSERT_NO_FATAL_FAILURE(AddMemoryWithRevision(quiet, "root-1", AtText(-10)));
  EXPECT_EQ(Ids(Query("alpha")), "m-1");
  // A write advances it, and the next query sees both.
  ASSERT_NO_FATAL_FAILURE(Commit({About("m-2", "alpha beta", 2)}));
  EXPECT_EQ(Ids(Query("alpha")), "m-1 m-2 m-quiet");
  EXPECT_EQ(Ids(Query("beta")), "m-2");
  // A supersession changes the record the query gives.
  domain::MemoryWrite next = About("m-3", "alpha beta", 3);
  next.supersedes_memory_id = "m-2";
  next.expected_prior_revision = 1;
  ASSERT_NO_FATAL_FAILURE(Commit({next}));
  EXPECT_EQ(Ids(Query("beta")), "m-3");
  core::MemoryQuery superseded = Query("beta");
  superseded.statuses = {"superseded"};
  EXPECT_EQ(Ids(superseded), "m-2@2");
}

// A shared semantic write of "alpha from a child", as the fixture's writes are made.
domain::MemoryWrite ChildWrite() {
  domain::MemoryRecord r = MemoryRowsTest::Record("m-child");
  domain::SemanticMemoryPayload p = *r.payload->As<domain::SemanticMemoryPayload>();
  p.subject = "alpha from a child";
  p.object = canonical::Value(int64_t{9});
  domain::MemoryWrite w;
  w.memory_id = r.memory_id;
  w.visibility = "shared";
  w.payload = domain::MemoryPayload{p};
  w.provenance = r.provenance;
  w.temporal.valid_from = MemoryRowsTest::kNow;
  w.temporal.transaction_from = MemoryRowsTest::kNow;
  return w;
}

// A copy of this binary: one memory written into root-1 of the database at the DSN through a
// service of its own, at the fixture's clock.
TEST(MemoryRecallChild, WritesOneMemory) {
  const char* dsn = std::getenv(kChildDSN);
  if (dsn == nullptr) GTEST_SKIP() << "run as a copy by MemoryRecallTest";
  const std::string dialect_name = std::getenv(kChildDialect);
  const sql::Dialect dialect =
      dialect_name == "postgresql" ? sql::Dialect::kPostgreSQL : sql::Dialect::kSQLite;
  auto db = sql::Db::Open(dialect, dsn);
  ASSERT_TRUE(db) << db.error().Message();
  auto store = store::sqlstore::New(std::move(*db), dialect_name);
  ASSERT_TRUE(store) << store.error().Message();
  Instant now = MemoryRowsTest::kNow;
  testutil::VariableClock clock(&now);
  Options options;
  options.clock = &clock;
  auto made = NewWithOptions(store->get(), options);
  ASSERT_TRUE(made) << made.error().Message();
  int64_t version = 0;
  {
    auto row = (*store)->Read(core::CallContext(), [&](store::Tx& tx) -> errors::Status {
      std::optional<sql::Row> r =
          DZ_TRY(tx.QueryOptional(sql::Statement("SELECT stream_version FROM goals WHERE id = ?"),
                                  {std::string("root-1")}));
      if (r) version = DZ_TRY(r->Int64(0));
      return {};
    });
    ASSERT_TRUE(row) << row.error().Message();
  }
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  meta.actor.agent_id = "agent-1";
  meta.session_id = "session-1";
  meta.idempotency_key = "memory-write-from-another-process";
  auto done = made->WriteMemory(core::CallContext(), meta, WriteCommand({ChildWrite()}, version));
  EXPECT_TRUE(done) << (done ? "" : done.error().Message());
  (void)(*store)->Close();
}

TEST_P(MemoryRecallTest, AWriteByAnotherProcessMakesTheNextQueryReadTheStreamAgain) {
  ASSERT_NO_FATAL_FAILURE(Commit({About("m-1", "alpha release", 1)}));
  EXPECT_EQ(Ids(Query("alpha")), "m-1");
  const int64_t before = StreamVersion("root-1");
  const pid_t child = testutil::SpawnSelf(
      "MemoryRecallChild.WritesOneMemory",
      {{kChildDSN, dsn_}, {kChildDialect, std::string(sql::DialectName(GetParam()))}});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testutil::WaitSelf(child));
  EXPECT_EQ(StreamVersion("root-1"), before + 1);
  EXPECT_EQ(Ids(Query("alpha")), "m-1 m-child");
}

// The same records in the same order, whether a query reads every record or the index does,
// over supersessions, open conflicts, private memories, near-duplicates and knowledge times
// between the writes.
TEST_P(MemoryRecallTest, TheIndexGivesWhatReadingEveryRecordGives) {
  clock_ = At(0);
  ASSERT_NO_FATAL_FAILURE(Commit({
      About("dup-1", "deploy staging blue green rollout canary fleet", 1),
      About("dup-2", "deploy staging blue green rollout canary fleet now", 2),
      About("db-1", "staging database migration", 3),
      Private(About("own-1", "deploy notes of agent one", 4), "agent-1"),
      About("plain", "unrelated words", 6),
  }));
  clock_ = At(100);
  domain::MemoryWrite replacement = About("db-2", "staging database migration", 7);
  replacement.supersedes_memory_id = "db-1";
  replacement.expected_prior_revision = 1;
  // The same claim as dup-1 with another value: an open conflict disputes both.
  ASSERT_NO_FATAL_FAILURE(
      Commit({replacement, About("dup-3", "deploy staging blue green rollout canary fleet", 8)}));
  clock_ = At(200);
  ASSERT_NO_FATAL_FAILURE(
      Commit({Write("w-1", 9000, -50, 150), About("m-accent", "Déploy ÉTAPE staging", 10)}));
  clock_ = At(300);

  std::optional<Service> uncached = Uncached();
  ASSERT_TRUE(uncached);
  struct Case {
    std::optional<std::string> text;
    std::vector<domain::MemoryStatus> statuses;
    std::optional<Instant> known_at;
    std::optional<Instant> valid_at;
    std::optional<std::string> visibility;
    std::optional<int64_t> limit;
  };
  std::vector<Case> cases;
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("deploy staging"),
        std::optional<std::string>("Staging database"), std::optional<std::string>("déploy"),
        std::optional<std::string>("nothing matches"), std::optional<std::string>("")}) {
    cases.push_back({text, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    cases.push_back({text, {"disputed"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    cases.push_back({text,
                     {"active", "superseded", "disputed"},
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt});
    cases.push_back({text, {}, At(50), std::nullopt, std::nullopt, std::nullopt});
    cases.push_back(
        {text, {"active", "superseded"}, At(150), std::nullopt, std::nullopt, std::nullopt});
    cases.push_back({text, {}, std::nullopt, At(160), std::nullopt, std::nullopt});
    cases.push_back({text, {}, std::nullopt, std::nullopt, "agent_private", std::nullopt});
    cases.push_back({text, {}, std::nullopt, std::nullopt, std::nullopt, 1});
  }
  size_t nonempty = 0;
  for (const Case& c : cases) {
    core::MemoryQuery q = Query(c.text);
    q.statuses = c.statuses;
    q.known_at = c.known_at;
    q.valid_at = c.valid_at;
    q.visibility = c.visibility;
    if (c.limit) q.limit = *c.limit;
    const std::string want = Recall(*uncached, q);
    // Twice: the first query may build the index, the second reads the kept one.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Recall(service(), q), want)
          << c.text.value_or("<none>") << " " << ::testing::PrintToString(c.statuses) << " "
          << (c.known_at ? FormatRFC3339Micros(*c.known_at) : "") << " round " << round;
    }
    if (!want.empty()) ++nonempty;
  }
  // The cases see records, not only empty answers.
  EXPECT_GT(nonempty, cases.size() / 2);
}

// Many equal scores, equal validity starts and near-duplicates: the index's partial ordering
// must give the records, in the order, that ordering every scored record gives, at every limit.
TEST_P(MemoryRecallTest, TiesAndNearDuplicatesRankAsReadingEveryRecord) {
  clock_ = At(0);
  const std::vector<std::string> words = {
      "deploy", "staging", "database", "migration", "canary",  "rollout", "fleet",
      "blue",   "green",   "cache",    "proxy",     "gateway", "backup",  "restore",
      "region", "schema",  "index",    "replica",   "shard",   "pool",    "queue",
      "worker", "cron",    "ledger",   "tracing",   "metrics", "alert",   "pager"};
  // Five overlapping windows of twenty words; one tag per memory keeps the claims apart while
  // leaving the memories of one window near-duplicates of each other.
  constexpr int kMemories = 60;
  for (int batch = 0; batch < kMemories / 10; ++batch) {
    std::vector<domain::MemoryWrite> writes;
    for (int i = batch * 10; i < batch * 10 + 10; ++i) {
      const int window = i % 5;
      std::string subject;
      for (int w = 0; w < 20; ++w) subject += words[window * 2 + w] + " ";
      subject += "tag" + std::to_string(i);
      char id[16];
      std::snprintf(id, sizeof id, "t-%02d", (i * 37) % kMemories);
      domain::MemoryWrite write = About(id, subject, 1000 + i);
      write.temporal.valid_from = At(-(i % 3));
      writes.push_back(std::move(write));
    }
    ASSERT_NO_FATAL_FAILURE(Commit(std::move(writes)));
  }
  clock_ = At(10);
  std::optional<Service> uncached = Uncached();
  ASSERT_TRUE(uncached);
  for (const char* text :
       {"deploy staging", "pager alert", "canary fleet cache", "tag7 tag8", "nothing here"}) {
    for (int64_t limit : {1, 2, 4, 9, 50}) {
      core::MemoryQuery q = Query(std::string(text));
      q.limit = limit;
      const std::string want = Recall(*uncached, q);
      EXPECT_FALSE(want.empty()) << text;
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Recall(service(), q), want) << text << " limit " << limit << " round " << round;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryRecallTest, CoreDialects(), sql::DialectLabel);

TEST(MemoryRecallCache, KeepsTheCurrentVersionOfTheMostRecentlyUsedStreams) {
  MemoryRecallCache cache(2);
  const auto index = [] { return std::make_shared<const MemoryRecallIndex>(); };
  auto a = index(), b = index(), c = index();
  cache.Put("ws", "a", 1, a);
  cache.Put("ws", "b", 1, b);
  EXPECT_EQ(cache.Find("ws", "a", 1), a);
  // c drops b, the least recently used.
  cache.Put("ws", "c", 4, c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Find("ws", "b", 1), nullptr);
  EXPECT_EQ(cache.Find("ws", "c", 4), c);
  // Another workspace is another stream.
  EXPECT_EQ(cache.Find("other", "a", 1), nullptr);
  // Another version drops the kept index.
  EXPECT_EQ(cache.Find("ws", "a", 2), nullptr);
  EXPECT_EQ(cache.Find("ws", "a", 1), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  // Keeping a stream again replaces its index.
  cache.Put("ws", "c", 5, a);
  EXPECT_EQ(cache.Find("ws", "c", 4), nullptr);
  cache.Put("ws", "c", 5, a);
  EXPECT_EQ(cache.Find("ws", "c", 5), a);
  EXPECT_EQ(cache.size(), 1u);

  MemoryRecallCache none(0);
  none.Put("ws", "a", 1, a);
  EXPECT_EQ(none.Find("ws", "a", 1), nullptr);
}

}  // namespace
}  // namespace darovidiz::service
