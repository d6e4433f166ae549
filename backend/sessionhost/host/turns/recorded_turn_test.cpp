// The recorded status of a turn request, read from the journal or the turn preparation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {
namespace {

// Each test starts with session s1 ensured on host codex in the SQLite store and a request under
// key k1, with nothing recorded for it yet. The tests then write a journal entry or a preparation
// row and read the status back through the host.
class RecordedTurns : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Options o = BaseOptions();
    o.runtime_store = sqlite_store_.get();
    Build(std::move(o));
    auto ensured = sqlite_store_->Ensure(ctx_, "s1", "codex", "op_1");
    ASSERT_TRUE(ensured) << ensured.error().Message();
    request_.input = "hi";
    request_.idempotency_key = "k1";
    request_.expected_generation = ensured->generation;
    // Taken once input, key and generation are set; a field changed later would leave it unequal
    // to the one the host computes.
    fingerprint_ = *RequestFingerprint(request_);
  }
  // Scope, segment key and k1 stay fixed, so the entry is found for the request and only the
  // fingerprint decides whether it matches.
  sessionjournal::Identity Identity(std::string fingerprint) {
    return sessionjournal::Identity{{"ws_1", "actor_1", "codex"},
                                    RuntimeSegmentJournalKey("s1", 1),
                                    "k1",
                                    std::move(fingerprint)};
  }
  // Writes through a second connection to the store's database file. A failed ASSERT here leaves
  // only this helper, and the test goes on.
  void Raw(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Join("runtime/session-runtime.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  // The values go in by position, so a change to the table's columns must be followed here.
  void Preparation(const std::string& host, int64_t expected) {
    Raw("INSERT INTO runtime_turn_preparations VALUES('s1','p1','" + host + "','k1','" +
        fingerprint_ + "'," + std::to_string(expected) + ",1,1,'o1','running',NULL,1,1)");
  }
  Result<TurnStatus> Recorded(std::string_view host = "codex") {
    return host_->RecordedTurnStatus(ctx_, host, "s1", request_);
  }

  TurnRequest request_;
  std::string fingerprint_;
};

TEST_F(RecordedTurns, NothingRecordedAndRefusals) {
  // The capital letter fails the host id pattern; the zero core calls below show that the refusal
  // came before the session lookup.
  EXPECT_TRUE(errors::Is(Recorded("Codex").error(), kErrInvalidRequest));
  EXPECT_EQ(core_.calls.load(), 0);
  EXPECT_TRUE(errors::Is(Recorded().error(), kErrNotFound));
}

TEST_F(RecordedTurns, AJournalEntryOfThisRequestGivesItsStatus) {
  ASSERT_TRUE(raw_journal_->Begin(ctx_, Identity(fingerprint_), std::nullopt, std::nullopt));
  ASSERT_TRUE(raw_journal_->MarkAccepted(ctx_, Identity(fingerprint_)));
  auto got = Recorded();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, "accepted");
  // A well-formed host with the same key and fingerprint: only the host in the entry's scope,
  // codex, differs.
  EXPECT_TRUE(errors::Is(Recorded("claude_code").error(), kErrConflict));

  // A completed turn must carry the accepted turn of this session and input fingerprint.
  ASSERT_TRUE(raw_journal_->CompleteOutcome(
      ctx_, Identity(fingerprint_),
      R"({"id":"t","session_id":"s1","segment_ordinal":1,"status":"completed",)"
      R"("assistant_text":[],"input_fingerprint":")" +
          std::string(64, 'b') + R"(","created_at_ms":1,"claude_ultracode":false})",
      "completed"));
  // The entry's own fingerprint still matches; the receipt names s1 but an input fingerprint of 64
  // b's, so the completed status is refused.
  EXPECT_TRUE(errors::Is(Recorded().error(), kErrConflict));
}

TEST_F(RecordedTurns, AnEntryOfAnotherFingerprintConflicts) {
  ASSERT_TRUE(
      raw_journal_->Begin(ctx_, Identity(std::string(64, 'c')), std::nullopt, std::nullopt));
  // Found under k1, but refused on the fingerprint before its progress is read.
  EXPECT_TRUE(errors::Is(Recorded().error(), kErrConflict));
}

TEST_F(RecordedTurns, APreparationMustMatchInHostFingerprintAndGeneration) {
  // Host and fingerprint match, so the generation, one too high, is the only cause of the
  // conflict.
  Preparation("codex", request_.expected_generation + 1);
  EXPECT_TRUE(errors::Is(Recorded().error(), kErrConflict));
  // Both rows carry the same session, id and key, so the first goes before the second is inserted.
  Raw("DELETE FROM runtime_turn_preparations");
  Preparation("codex", request_.expected_generation);
  auto got = Recorded();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, "pending");
  ASSERT_TRUE(got->progress);
  EXPECT_EQ(got->progress->phase, "preparing");
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
