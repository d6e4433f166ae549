// The forced reset of a stuck turn, on the real runtime store and journal with a provider that
// records its retirements and resets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>

#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"

namespace darovidiz::sessionhost::host {
namespace {

// Offers both optional interfaces that the forced reset looks for, so retirement and session reset
// are called on it instead of the plain Cancel. One mutex guards the records, since the session
// reset arrives from a clean-up thread.
class ResettingProvider : public testing::FullTestProvider,
                          public ProviderRuntimeRetirer,
                          public ProviderSessionResetter {
 public:
  Status RetireSessionRuntime(std::string_view host_id, std::string_view session_id,
                              std::string_view key) override {
    std::lock_guard lock(calls_mu);
    // The call is recorded before the error is returned, so retired counts failed attempts too. A
    // forced reset passes the turn id as key; a reconnect passes an id made from the session and
    // the reconnect request.
    retired.push_back(std::string(host_id) + "/" + std::string(session_id) + "/" +
                      std::string(key));
    if (retire_error) return errors::Fail(*retire_error);
    return {};
  }
  Status ForceResetSession(const sync::Context&, std::string_view host_id,
                           std::string_view session_id, std::string_view turn_id) override {
    std::lock_guard lock(calls_mu);
    resets.push_back(std::string(host_id) + "/" + std::string(session_id) + "/" +
                     std::string(turn_id));
    cv.notify_all();
    return {};
  }
  // The retirement runs inside the reset call and can be checked at once, but the session reset
  // may still be on its way, so tests wait here for at least n of them.
  void WaitResets(size_t n) {
    std::unique_lock lock(calls_mu);
    cv.wait(lock, [&] { return resets.size() >= n; });
  }
  std::mutex calls_mu;
  std::condition_variable cv;
  std::vector<std::string> retired, resets;
  // While set, each retirement fails with this error; tests clear it to let the next attempt
  // succeed.
  std::optional<errors::Error> retire_error;
};

class ForceResets : public testing::HostFixture {
 protected:
  // Session s1 with its first segment on codex and the admitted turn k1, journalled pending.
  void Seed(std::string_view entry_host = "codex") {
    auto ensured = sqlite_store_->Ensure(ctx_, "s1", "codex", "op_1");
    ASSERT_TRUE(ensured) << ensured.error().Message();
    generation_ = ensured->generation;
    // The admission is written straight into the database, so the Host has no live turn for k1 and
    // the reset works from the stored state alone: there is nothing to cancel and no reservation
    // to hold.
    Raw("INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
        "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) VALUES('s1', "
        "'adm1', 'k1', '" +
        std::string(64, 'a') + "', 1, " + std::to_string(generation_) + ", 'codex', 1)");
    id_.scope = {"ws_1", "actor_1", std::string(entry_host)};
    // The identity must agree with the admission: segment ordinal 1, key k1 and the same
    // fingerprint. The host in the scope is what the reset compares with its host_id argument.
    id_.session_handle = RuntimeSegmentJournalKey("s1", 1);
    id_.idempotency_key = "k1";
    id_.request_fingerprint = std::string(64, 'a');
    ASSERT_TRUE(raw_journal_->Begin(ctx_, id_, std::nullopt, std::nullopt));
  }
  void Raw(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Join("runtime/session-runtime.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  void BuildOnStore() {
    Options o = BaseOptions();
    o.runtime_store = sqlite_store_.get();
    Build(std::move(o), &resetting_);
  }
  // A negative generation stands for generation_, the one the session was seeded with. generation_
  // is not moved on after a reset, so calling Reset() again repeats the same request.
  Result<Session> Reset(std::string_view host = "codex", int64_t generation = -1) {
    return host_->Resets().ForceResetCanonicalTurn(ctx_, host, "s1", "k1",
                                                   generation < 0 ? generation_ : generation);
  }
  std::string TurnID() { return CanonicalTurnID("s1", "k1"); }

  ResettingProvider resetting_;
  sessionjournal::Identity id_;
  int64_t generation_ = 0;
};

TEST_F(ForceResets, ResetsTheTurnRetiresTheRuntimeAndResetsTheProviderSession) {
  BuildOnStore();
  Seed();
  auto session = Reset();
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->generation, generation_ + 1);
  ASSERT_TRUE(session->forced_interruption);
  EXPECT_EQ(session->forced_interruption->previous_generation, generation_);
  ASSERT_TRUE(session->pending);
  EXPECT_EQ(session->pending->reason_code, std::optional<std::string>("forced_interruption"));
  const std::string call = "codex/s1/" + TurnID();
  resetting_.WaitResets(1);
  {
    std::lock_guard lock(resetting_.calls_mu);
    EXPECT_EQ(resetting_.retired, std::vector<std::string>{call});
    EXPECT_EQ(resetting_.resets, std::vector<std::string>{call});
  }
  auto entry = raw_journal_->Get(ctx_, id_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, "ambiguous");
  EXPECT_EQ(entry->ambiguity_reason, "forced_interruption");

  // A repeat answers the session and retries the retirement, with no second clean-up.
  auto again = Reset();
  // The repeat finds the earlier record, the same pending segment and no pending work, so it
  // retires again but starts no clean-up; the generation stays one above the seed.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->generation, generation_ + 1);
  // Naming the new generation is a different request from the recorded one, and the store refuses
  // it before any retirement.
  auto moved = Reset("codex", generation_ + 1);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(errors::Is(moved.error(), kErrConflict));
  host_.reset();  // waits for any clean-up task
  std::lock_guard lock(resetting_.calls_mu);
  EXPECT_EQ(resetting_.retired.size(), 2u);
  EXPECT_EQ(resetting_.resets.size(), 1u);
}

// A repeat that comes after the next turn took the reset's fresh segment leaves that turn's
// runtime alone.
TEST_F(ForceResets, ALateRepeatDoesNotRetireTheRuntimeOfALaterTurn) {
  BuildOnStore();
  Seed();
  ASSERT_TRUE(Reset());
  // An admission for k2 at generation_ + 1 is pending work on the fresh segment, which is the
  // condition that turns the repeat's retirement off.
  Raw("INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
      "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) VALUES('s1', "
      "'adm2', 'k2', '" +
      std::string(64, 'b') + "', 2, " + std::to_string(generation_ + 1) + ", 'codex', 2)");
  auto again = Reset();
  ASSERT_TRUE(again) << again.error().Message();
  host_.reset();
  std::lock_guard lock(resetting_.calls_mu);
  EXPECT_EQ(resetting_.retired.size(), 1u);
}

TEST_F(ForceResets, AFailedRetirementIsUncertainUntilARepeatConfirmsIt) {
  BuildOnStore();
  Seed();
  resetting_.retire_error = errors::Error("runtime did not stop");
  auto first = Reset();
  ASSERT_FALSE(first);
  EXPECT_EQ(testing::CodeOf(first), "runtime_teardown_uncertain");
  EXPECT_EQ(testing::DetailOf(first),
            "Runtime interruption is recorded, but local runtime retirement was not confirmed. "
            "Reconnect before continuing.");
  // The reset itself is recorded.
  EXPECT_EQ(sqlite_store_->Get(ctx_, "s1")->generation, generation_ + 1);
  // The journal is marked after the retirement and regardless of its result.
  EXPECT_EQ(raw_journal_->Get(ctx_, id_)->status, "ambiguous");
  // Still failing, the repeat tries the retirement again and gives the same answer; the next one
  // succeeds without raising the generation a second time.
  EXPECT_EQ(testing::CodeOf(Reset()), "runtime_teardown_uncertain");
  resetting_.retire_error.reset();
  auto confirmed = Reset();
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->generation, generation_ + 1);
}

TEST_F(ForceResets, RefusalsLeaveTheStoreAndTheJournalAlone) {
  BuildOnStore();
  Seed();
  struct Case {
    const char* name;
    std::string host, session, key;
    int64_t generation;
    const errors::Error* want;
  };
  // Generation 1 in this table stands for the seeded generation, while 0 and 9 are passed as they
  // are. Those two get through the host and journal checks and are refused by the store's
  // ForceReset; another host is refused earlier, by the comparison with the journal identity.
  const Case cases[] = {
      {"another host", "claude_code", "s1", "k1", 1, &kErrConflict},
      {"unknown turn", "codex", "s1", "k9", 1, &kErrNotFound},
      {"bad session id", "codex", "-s1", "k1", 1, &kErrInvalidRequest},
      {"unknown session", "codex", "s9", "k1", 1, &kErrNotFound},
      {"generation 0", "codex", "s1", "k1", 0, &kErrInvalidRequest},
      {"stale generation", "codex", "s1", "k1", 9, &kErrConflict},
  };
  for (const Case& c : cases) {
    auto got = host_->Resets().ForceResetCanonicalTurn(
        ctx_, c.host, c.session, c.key, c.generation == 1 ? generation_ : c.generation);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(sqlite_store_->Get(ctx_, "s1")->generation, generation_);
  EXPECT_EQ(raw_journal_->Get(ctx_, id_)->status, "pending");
  std::lock_guard lock(resetting_.calls_mu);
  EXPECT_TRUE(resetting_.retired.empty());
}

TEST_F(ForceResets, AStoreWithoutResetsIsUnsupported) {
  Build();  // the fixture's counting store offers no resets
  Seed();
  auto got = Reset();
  ASSERT_FALSE(got);
  // The cast to ForceResetStore gives null, so the call ends before it reads the journal.
  EXPECT_TRUE(errors::Is(got.error(), kErrUnsupported));
}

// A completed turn is reset only when its receipt shows an unresolved outcome of this turn.
TEST_F(ForceResets, ACompletedTurnNeedsAnUnresolvedReceipt) {
  BuildOnStore();
  Seed();
  // Builds a receipt with the members the check reads: status, turn id, session id, segment
  // ordinal and input fingerprint. The fingerprint equals the one in the journal identity.
  auto receipt = [&](std::string status, std::string id, int64_t ordinal) {
    return R"({"id":")" + id + R"(","session_id":"s1","segment_ordinal":)" +
           std::to_string(ordinal) + R"(,"status":")" + status +
           R"(","assistant_text":[],"input_fingerprint":")" + std::string(64, 'a') +
           R"(","created_at_ms":1,"claude_ultracode":false})";
  };
  ASSERT_TRUE(
      raw_journal_->CompleteOutcome(ctx_, id_, receipt("completed", TurnID(), 1), "completed"));
  // The identifiers match but the status is neither ambiguous nor unknown, so the outcome counts
  // as resolved and the store is not asked to reset.
  EXPECT_TRUE(errors::Is(Reset().error(), kErrConflict));
  EXPECT_EQ(sqlite_store_->Get(ctx_, "s1")->generation, generation_);

  // The same turn key under a fresh entry whose receipt is ambiguous.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("runtime/session-journal.db").c_str(), &db), SQLITE_OK);
  // The row stays completed and just its receipt changes. Ordinal 1 on codex at the seeded
  // generation now matches a segment of the session, so the reset goes through.
  const std::string set = "UPDATE session_turn_journal SET receipt = '" +
                          receipt("ambiguous", TurnID(), 1) + "' WHERE idempotency_key = 'k1'";
  ASSERT_EQ(sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto reset = Reset();
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(reset->generation, generation_ + 1);
}

// A reconnect whose retirement fails stays unconfirmed: new turns are refused until the same
// request, repeated, confirms it.
TEST_F(ForceResets, AReconnectIsConfirmedOnlyAfterItsRetirement) {
  BuildOnStore();
  auto ensured = sqlite_store_->Ensure(ctx_, "s1", "codex", "op_1");
  ASSERT_TRUE(ensured) << ensured.error().Message();
  // The same request is sent each time; its generation stays the old one, even after the session
  // has moved on.
  const ReconnectRequest request{ensured->generation, "rc1", true};
  // Without a connection the request is refused before anything is recorded, which is why the same
  // generation still works below.
  auto unleased = host_->Resets().ReconnectCanonicalSession(ctx_, "codex", "s1", request);
  ASSERT_FALSE(unleased);
  EXPECT_EQ(testing::CodeOf(unleased), "runtime_not_connected");
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));

  resetting_.retire_error = errors::Error("runtime did not stop");
  auto first = host_->Resets().ReconnectCanonicalSession(ctx_, "codex", "s1", request);
  ASSERT_FALSE(first);
  EXPECT_EQ(testing::CodeOf(first), "runtime_teardown_uncertain");
  EXPECT_EQ(testing::DetailOf(first),
            "The fresh conversation is recorded, but local runtime retirement was not "
            "confirmed. Reconnect the host before continuing.");
  EXPECT_EQ(sqlite_store_->Get(ctx_, "s1")->generation, ensured->generation + 1);
  auto pending = sqlite_store_->ReconnectRetirementPending(ctx_, "s1", request);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);

  resetting_.retire_error.reset();
  auto confirmed = host_->Resets().ReconnectCanonicalSession(ctx_, "codex", "s1", request);
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->generation, ensured->generation + 1);
  EXPECT_FALSE(*sqlite_store_->ReconnectRetirementPending(ctx_, "s1", request));
  // Confirmed: a repeat retires nothing more.
  ASSERT_TRUE(host_->Resets().ReconnectCanonicalSession(ctx_, "codex", "s1", request));
  std::lock_guard lock(resetting_.calls_mu);
  const std::string call = "codex/s1/" + Opaque("reconnect_", {"s1", "rc1"});
  // Both calls carry the same id: the failed first attempt and the confirming one. The refused
  // request and the repeat after confirmation add none.
  EXPECT_EQ(resetting_.retired, (std::vector<std::string>{call, call}));
}

TEST_F(ForceResets, AStoreWithoutReconnectsIsUnsupported) {
  Build();
  // Connecting first rules out the runtime_not_connected answer, so the refusal comes from the
  // store.
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  auto got = host_->Resets().ReconnectCanonicalSession(ctx_, "codex", "s1",
                                                       ReconnectRequest{1, "rc1", true});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrUnsupported));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
