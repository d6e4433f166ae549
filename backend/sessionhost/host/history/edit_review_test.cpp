// The edit review of a session over the real runtime store and journal.
#include "sessionhost/host/history/edit_review.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {
namespace {

// A Core that knows every session as one of the host's workspace and actor.
class ScopedCore : public testing::CountingCore {
 public:
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta&,
                                                  std::string_view session_id) override {
    core::SessionReceipt r;
    r.session.session.session_id = std::string(session_id);
    r.session.session.workspace_id = workspace;
    r.session.session.actor.actor_id = "actor_1";
    r.workspace.workspace_id = workspace;
    r.actor.actor_id = "actor_1";
    return r;
  }
  std::string workspace = "ws_1";
};

class EditReviewTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Options o = BaseOptions();
    o.runtime_store = sqlite_store_.get();
    auto host = Host::New(&scoped_core_, journal_.get(), &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }
  // Session session_ (s1 unless a test names another) on codex at generation 1.
  void Seed() {
    auto ensured = sqlite_store_->Ensure(ctx_, session_, "codex", "op_1");
    ASSERT_TRUE(ensured) << ensured.error().Message();
    ASSERT_TRUE(sqlite_store_->Activate(ctx_, {.session_id = session_,
                                               .ordinal = 1,
                                               .expected_generation = ensured->generation,
                                               .operation_id = "op_2",
                                               .provider_handle = "h1"}));
  }
  publicedit::Receipt Receipt(const std::string& key, int64_t sequence, std::string goal = "g1",
                              std::string host = "codex") {
    publicedit::Receipt r;
    r.id = "edit_" + key + "_" + std::to_string(sequence);
    r.sequence = sequence;
    r.workspace_id = "ws_1";
    r.session_id = session_;
    r.turn_id = CanonicalTurnID(session_, key);
    r.host_id = std::move(host);
    r.generation = 2;
    r.goal_id = std::move(goal);
    r.path = key + "_" + std::to_string(sequence) + ".txt";
    r.kind = "add";
    r.new_exists = true;
    r.new_text = std::string(text_bytes_, 'x') + "\n";
    r.before_sha256 = platform::crypto::SHA256Hex("");
    r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
    r.verification = std::string(publicedit::kVerification);
    r.provenance = std::string(publicedit::kProvenance);
    r.evidence_state = std::string(publicedit::kEvidenceComplete);
    return r;
  }
  // A completed turn key with the given receipts; with_edits false journals none.
  void Turn(const std::string& key, std::vector<publicedit::Receipt> receipts,
            bool with_edits = true, std::optional<std::string> completed = std::nullopt,
            const std::string& ended = "completed") {
    sessionjournal::Identity id;
    id.scope = {"ws_1", "actor_1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session_, 1);
    id.idempotency_key = key;
    id.request_fingerprint = std::string(64, 'a');
    ASSERT_TRUE(raw_journal_->Begin(ctx_, id, std::nullopt, std::nullopt));
    sessionjournal::PublicEvent ownership;
    ownership.kind = "execution";
    ownership.execution = sessionjournal::Execution{};
    ownership.execution->stage = "ownership";
    ownership.execution->generation = 2;
    ASSERT_TRUE(raw_journal_->AppendPublicEvent(ctx_, id, ownership));
    if (with_edits) {
      sessionjournal::PublicEvent edits;
      edits.kind = "execution";
      edits.execution = sessionjournal::Execution{};
      edits.execution->stage = "edits";
      edits.execution->edits = publicedit::Projection{};
      edits.execution->edits->receipts = std::move(receipts);
      Status appended = raw_journal_->AppendPublicEvent(ctx_, id, edits);
      ASSERT_TRUE(appended) << appended.error().Message();
    }
    const std::string receipt = completed ? *completed
                                          : R"({"id":")" + CanonicalTurnID(session_, key) +
                                                R"(","session_id":")" + session_ +
                                                R"(","generation":2,"status":")" + ended + R"("})";
    ASSERT_TRUE(raw_journal_->CompleteOutcome(ctx_, id, receipt, ended));
  }
  std::string JSON(const EditReview& r) { return *domain::TaggedJSON(r); }

  ScopedCore scoped_core_;
  size_t text_bytes_ = 5;
  std::string session_ = "s1";
};

TEST_F(EditReviewTest, ASessionTheStoreDoesNotKnowIsNotStarted) {
  auto review = host_->History().ReviewEdits(ctx_, "s1", "");
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(JSON(*review),
            R"({"version":1,"state":"not_started","session_id":"s1","coverage":"host_not_started",)"
            R"("partial":false,"retention_limited":false,"unknown_turns":0,"turns":[],)"
            R"("edits":{"version":1,"coverage":"qualified_structured_edits_only","partial":false,)"
            R"("receipts":[]}})");
  // Another workspace's session is refused.
  scoped_core_.workspace = "ws_2";
  auto other = host_->History().ReviewEdits(ctx_, "s1", "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrConflict));
}

TEST_F(EditReviewTest, TheNewestFiftyTurnsOldestFirstWithUnknownTurnsCounted) {
  Seed();
  for (int i = 0; i < 60; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    if (i == 55) {
      Turn(key, {}, false);  // no edits journalled
    } else if (i == 56) {
      // A receipt the journal holds under another host (the journal refuses such a receipt
      // now; an older file may hold one).
      Turn(key, {Receipt(key, 1)});
      ASSERT_TRUE(platform::oracle::RunCommand(
          {"sqlite3", dir_.Join("runtime/session-journal.db"),
           "UPDATE session_turn_progress SET execution_json = replace(execution_json, "
           "'\"host_id\":\"codex\"', '\"host_id\":\"claude_code\"') WHERE "
           "idempotency_key = '" +
               key + "'"}));
    } else {
      Turn(key, {Receipt(key, 1, i % 2 == 0 ? "g1" : "g2")});
    }
  }
  auto review = host_->History().ReviewEdits(ctx_, "s1", "");
  ASSERT_TRUE(review) << review.error().Message();
  ASSERT_EQ(review->turns.size(), 50u);
  EXPECT_EQ(review->turns.front().turn_id, CanonicalTurnID("s1", "k110"));
  EXPECT_EQ(review->turns.back().turn_id, CanonicalTurnID("s1", "k159"));
  EXPECT_EQ(review->unknown_turns, 2);
  EXPECT_FALSE(review->turns[45].edits.has_value());       // k155
  EXPECT_TRUE(review->turns[46].edits->receipts.empty());  // k156: its receipt not shown
  EXPECT_EQ(review->edits.receipts.size(), 48u);
  EXPECT_EQ(review->turns[0].generation, 2);

  // Under a goal filter, only turns with a receipt of that goal are shown; unknown turns are
  // still counted.
  auto g1 = host_->History().ReviewEdits(ctx_, "s1", "g1");
  ASSERT_TRUE(g1) << g1.error().Message();
  EXPECT_EQ(g1->goal_id, "g1");
  EXPECT_EQ(g1->unknown_turns, 2);
  for (const EditReviewTurn& t : g1->turns) {
    ASSERT_TRUE(t.edits);
    ASSERT_EQ(t.edits->receipts.size(), 1u);
    EXPECT_EQ(t.edits->receipts[0].goal_id, "g1");
  }
  EXPECT_EQ(g1->turns.size(), 24u);

  // The JSON keys, read back by Python.
  auto keys = platform::oracle::RunPython(
      "import json,sys\nd=json.loads(sys.argv[1])\nprint(list(d))\nprint(list(d['turns'][0]))",
      {JSON(*g1)});
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys,
            "['version', 'state', 'session_id', 'goal_id', 'coverage', 'partial', "
            "'retention_limited', 'unknown_turns', 'turns', 'edits']\n"
            "['generation', 'turn_id', 'created_at_ms', 'status', 'outcome', 'edits']\n");
}

// A settled entry's status is "completed" however its turn ended: the turn's own end, as its
// receipt names it, is listed beside it, with edits journalled or not; a receipt naming no end a
// turn has lists none.
TEST_F(EditReviewTest, EachSettledTurnListsHowItEnded) {
  struct Case {
    const char* ended;
    bool with_edits;
    const char* listed;
  };
  const Case cases[] = {
      {"completed", true, "completed"},      {"failed", true, "failed"},
      {"interrupted", true, "interrupted"},  {"failed", false, "failed"},
      {"interrupted", false, "interrupted"}, {"cancelled", true, ""},
  };
  Seed();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "k" + std::to_string(10 + i);
    const std::string receipt = R"({"id":")" + CanonicalTurnID(session_, key) +
                                R"(","session_id":")" + session_ +
                                R"(","generation":2,"status":")" + cases[i].ended + R"("})";
    // The journal records one of the three ends a turn has; the receipt may name another.
    const std::string journalled = *cases[i].listed ? cases[i].ended : "interrupted";
    Turn(key, {}, cases[i].with_edits, receipt, journalled);
  }
  auto review = host_->History().ReviewEdits(ctx_, "s1", "");
  ASSERT_TRUE(review) << review.error().Message();
  ASSERT_EQ(review->turns.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(review->turns[i].status, "completed") << i;
    EXPECT_EQ(review->turns[i].outcome, cases[i].listed) << i << " " << cases[i].ended;
  }
  EXPECT_EQ(JSON(*review).find(R"("outcome":"")"), std::string::npos);
}

// A review whose JSON would pass its bound ends with the last turn that fit, and its merged
// edits are those of the turns shown.
TEST_F(EditReviewTest, TheReviewBoundCutsAtTheLastTurnThatFits) {
  Seed();
  text_bytes_ = 60000;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(10 + i);
    // Two receipts a turn, so the merged edits reach their own bound before the turns do.
    Turn(key, {Receipt(key, 1), Receipt(key, 2)});
  }
  auto review = host_->History().ReviewEdits(ctx_, "s1", "");
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_LT(review->turns.size(), 12u);
  EXPECT_GT(review->turns.size(), 0u);
  EXPECT_LE(JSON(*review).size(), 524288u);
  size_t shown = 0;
  for (const EditReviewTurn& t : review->turns) shown += t.edits ? t.edits->receipts.size() : 0;
  EXPECT_EQ(review->edits.receipts.size(), shown);
}

// A completed turn's receipt is read as the accepted turn it records: members left out make
// the turn unknown, members of another type make the review a bad request.
TEST_F(EditReviewTest, ReceiptsReadAsAcceptedTurns) {
  struct Case {
    const char* name;
    std::string receipt;
    bool invalid;  // the review fails; otherwise the turn is one unknown turn
  };
  const std::string id = CanonicalTurnID("s1", "k1");
  const Case cases[] = {
      {"no id", R"({"session_id":"s1","generation":2})", false},
      {"no session", R"({"id":")" + id + R"(","generation":2})", false},
      {"no generation", R"({"id":")" + id + R"(","session_id":"s1"})", false},
      {"null members", R"({"id":null,"session_id":null,"generation":null})", false},
      {"generation as text", R"({"id":")" + id + R"(","session_id":"s1","generation":"2"})", true},
      {"generation 1.5", R"({"id":")" + id + R"(","session_id":"s1","generation":1.5})", true},
      {"id a number", R"({"id":7,"session_id":"s1","generation":2})", true},
      {"not an object", R"(["s1"])", true},
      {"status a number", R"({"id":")" + id + R"(","session_id":"s1","generation":2,"status":7})",
       true},
      {"ordinal as text",
       R"({"id":")" + id + R"(","session_id":"s1","generation":2,"segment_ordinal":"x"})", true},
      {"assistant text of numbers",
       R"({"id":")" + id + R"(","session_id":"s1","generation":2,"assistant_text":[1]})", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case in a session of its own.
    session_ = "s" + std::to_string(10 + ++n);
    Seed();
    const std::string key = "k1";
    std::string receipt = c.receipt;
    if (const size_t at = receipt.find(id); at != std::string::npos)
      receipt.replace(at, id.size(), CanonicalTurnID(session_, key));
    for (size_t at; (at = receipt.find(R"("s1")")) != std::string::npos;)
      receipt.replace(at, 4, "\"" + session_ + "\"");
    Turn(key, {Receipt(key, 1)}, true, receipt);
    auto review = host_->History().ReviewEdits(ctx_, session_, "");
    if (c.invalid) {
      ASSERT_FALSE(review) << c.name;
      EXPECT_TRUE(errors::Is(review.error(), kErrInvalidRequest)) << c.name;
      continue;
    }
    ASSERT_TRUE(review) << c.name << ": " << review.error().Message();
    EXPECT_EQ(review->unknown_turns, 1) << c.name;
    EXPECT_TRUE(review->turns.empty()) << c.name;
  }
}

// A turn whose journalled progress no longer decodes (an event row, or the progress row's
// state) fails the review with the journal's error rather than being shown or counted.
TEST_F(EditReviewTest, ProgressThatNoLongerDecodesFailsTheReview) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an event row", "UPDATE session_turn_public_events SET payload_json = '{\"kind\":7}'"},
      {"the progress state", "UPDATE session_turn_progress SET execution_json = '[7]'"},
  };
  int n = 0;
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    session_ = "s" + std::to_string(30 + ++n);
    Seed();
    Turn("k1", {Receipt("k1", 1)});
    ASSERT_TRUE(host_->History().ReviewEdits(ctx_, session_, ""));
    ASSERT_TRUE(platform::oracle::RunCommand({"sqlite3", dir_.Join("runtime/session-journal.db"),
                                              sql + " WHERE idempotency_key = 'k1'"}));
    auto review = host_->History().ReviewEdits(ctx_, session_, "");
    ASSERT_FALSE(review) << JSON(*review);
    EXPECT_FALSE(errors::Is(review.error(), kErrNotFound)) << review.error().Message();
  }
}

// Turns are reviewed by creation time, and turns created in one millisecond by key: a turn made
// later with a lower key still comes after an earlier one, and within one millisecond "ka"
// comes before "kb" whichever was made first.
TEST_F(EditReviewTest, TurnsOfOneMillisecondAreReviewedInKeyOrder) {
  Seed();
  for (const char* key : {"kc", "kb", "ka", "kd"}) Turn(key, {Receipt(key, 1)});
  const std::pair<const char*, int64_t> created[] = {
      {"kc", 1790000000000}, {"kb", 1790000000005}, {"ka", 1790000000005}, {"kd", 1790000000004}};
  for (const auto& [key, ms] : created) {
    ASSERT_TRUE(platform::oracle::RunCommand(
        {"sqlite3", dir_.Join("runtime/session-journal.db"),
         "UPDATE session_turn_journal SET created_at_ms = " + std::to_string(ms) +
             " WHERE idempotency_key = '" + key + "'"}));
  }
  auto review = host_->History().ReviewEdits(ctx_, "s1", "");
  ASSERT_TRUE(review) << review.error().Message();
  std::vector<std::string> order;
  for (const EditReviewTurn& t : review->turns) order.push_back(t.turn_id);
  EXPECT_EQ(order,
            (std::vector<std::string>{CanonicalTurnID("s1", "kc"), CanonicalTurnID("s1", "kd"),
                                      CanonicalTurnID("s1", "ka"), CanonicalTurnID("s1", "kb")}));
}

// One turn within the turn bound can still carry the review past its own bound, its edits being
// written twice (in the turn and merged): that turn is dropped and its edits leave the merge.
TEST_F(EditReviewTest, ATurnThatCarriesTheReviewPastItsBoundIsDroppedWithItsEdits) {
  // One turn of five receipts, the last of `last` text bytes, in its own session.
  auto journal = [&](const std::string& session, size_t last) {
    session_ = session;
    Seed();
    std::vector<publicedit::Receipt> receipts;
    for (int64_t seq = 1; seq <= 5; ++seq) {
      text_bytes_ = seq == 5 ? last : 50000;
      receipts.push_back(Receipt("k1", seq));
    }
    Turn("k1", std::move(receipts));
  };
  // The turn's JSON grows byte for byte with the last text (session ids of one length): measure
  // it once. The ids are long enough that the review's own members, which name the session,
  // outweigh the turn's members besides its edits: a turn at its bound then carries the review
  // past its own.
  const std::string pad(40, 'p');
  ASSERT_NO_FATAL_FAILURE(journal("sm" + pad, 1000));
  auto measured = host_->History().ReviewEdits(ctx_, "sm" + pad, "");
  ASSERT_TRUE(measured) << measured.error().Message();
  ASSERT_EQ(measured->turns.size(), 1u);
  const size_t base = domain::TaggedJSON(measured->turns[0]).value().size() - 1000;
  struct Case {
    const char* name;
    std::string session;
    size_t turn_bytes;
    bool shown;
  };
  const Case cases[] = {
      {"at the turn bound, past the review bound", "sc" + pad, 262144, false},
      {"within both bounds", "sf" + pad, 262144 - 400, true},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(journal(c.session, c.turn_bytes - base));
    auto review = host_->History().ReviewEdits(ctx_, c.session, "");
    ASSERT_TRUE(review) << c.name << ": " << review.error().Message();
    EXPECT_LE(JSON(*review).size(), 524288u) << c.name;

    if (!c.shown) {
      EXPECT_TRUE(review->turns.empty()) << c.name;
      EXPECT_TRUE(review->edits.receipts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(review->turns.size(), 1u) << c.name;
    EXPECT_EQ(domain::TaggedJSON(review->turns[0]).value().size(), c.turn_bytes) << c.name;
    EXPECT_EQ(review->edits.receipts.size(), 5u) << c.name;
  }
}

// A session of more segments than a review reads is refused before any journal read.
TEST_F(EditReviewTest, AtMostTwoHundredFiftySixSegments) {
  const std::pair<int, bool> cases[] = {{256, true}, {257, false}};
  for (const auto& [count, reviewed] : cases) {
    session_ = "s" + std::to_string(count);
    Seed();
    // Sealed segments after the first, written to the store's file directly.
    ASSERT_TRUE(platform::oracle::RunCommand(
        {"sqlite3", dir_.Join("runtime/session-runtime.db"),
         "WITH RECURSIVE n(o) AS (SELECT 2 UNION ALL SELECT o + 1 FROM n WHERE o < " +
             std::to_string(count) +
             ") INSERT INTO runtime_segments (session_id, ordinal, generation, host_id, status, "
             "created_at_ms, updated_at_ms) SELECT '" +
             session_ + "', o, 1, 'codex', 'sealed', 1, 1 FROM n"}));
    auto review = host_->History().ReviewEdits(ctx_, session_, "");
    EXPECT_EQ(review.has_value(), reviewed) << count;
    if (!reviewed && !review) {
      EXPECT_TRUE(errors::Is(review.error(), kErrInvalidRequest)) << review.error().Message();
    } else if (!review) {
      ADD_FAILURE() << count << ": " << review.error().Message();
    }
  }
}

TEST(EditReviewQuery, OneGoalIDOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"goal_id=g1", "g1"},
      {"goal_id=g1&goal_id=g2", "invalid"},
      {"goal_id=g1&x=1", "invalid"},
      {"goal_id=", "invalid"},
      {"x=1", "invalid"},
      {"goal_id=a%20b", "invalid"},
      {"goal_id", "invalid"},
      // Read as a URL query: escapes decoded in names and values, empty pairs skipped.
      {"goal_id=g%5F1", "g_1"},
      {"goal_%69d=g1", "g1"},
      {"goal_id=g1&", "g1"},
      {"&goal_id=g1", "g1"},
      {"&", ""},
      {"goal_id=g%5f1&goal_id=g_1", "invalid"},
      {"goal_id=g+1", "invalid"},
      {"goal_id=g%", "invalid"},
      {"goal_id=g%4", "invalid"},
      {"goal_id=g%zz", "invalid"},
      {"goal_id=g1;x=1", "invalid"},
      {"=g1", "invalid"},
      {"goal_id=%00", "invalid"},
  };
  for (const auto& [query, want] : cases) {
    auto goal = ParseEditReviewQuery(query);
    EXPECT_EQ(goal ? *goal : "invalid", want) << query;
    if (!goal) {
      EXPECT_TRUE(errors::Is(goal.error(), kErrInvalidRequest));
    }
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
