/*
 * Exercises the ledger through its public calls on a real database file in a temporary directory.
 * Each test starts with a freshly opened ledger whose clock is the fixture's now_, so times can be
 * set and compared exactly. The sqlite3 program reads the file independently of the ledger and
 * also plants altered rows. The usual course is to configure a policy, admit a turn, move it, and
 * then compare both the returned value and the stored row.
 */
#include "runtimepolicy/budget/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/budget/budget_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::budget {
namespace {

using namespace budget_testing;
namespace oracle = platform::oracle;
using platform::time::Instant;

const Context kCtx;

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("rsi/budget.db");
    Open();
  }

  // The old ledger is destroyed before the new one opens the same file. The clock lambda captures
  // the fixture, so assigning now_ moves the ledger's time without reopening. A failed ASSERT here
  // leaves only Open, not the calling test.
  void Open() {
    ledger_.reset();
    auto made = Ledger::New(path_, [this] { return now_; });
    ASSERT_TRUE(made) << made.error().Message();
    ledger_ = std::move(*made);
  }

  // One text of the ledger file read by the sqlite3 program.
  std::string Query(const std::string& statement) {
    // sqlite3 separates columns with a bar and ends each row with a newline, which is why expected
    // texts look like "2\n". Statements that change rows go through here too and print nothing.
    auto out = oracle::RunCommand({"sqlite3", path_, statement});
    EXPECT_TRUE(out) << statement;
    return out.value_or("");
  }

  Result<Admitted> Admit(const Binding& b, std::optional<Usage> reservation = {}) {
    return ledger_->Admit(kCtx, RequestOf(b, std::move(reservation)));
  }

  // Configures the binding's policy and admits it.
  Turn Reserve(const Binding& b, std::optional<Usage> reservation = {}) {
    // Configuring the same policy again is accepted, so this can be called for several turns under
    // one policy. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(ledger_->Configure(kCtx, b.scope, b.policy));
    Result<Admitted> a = Admit(b, std::move(reservation));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? a->turn : Turn{};
  }

  // Members are destroyed in reverse order, so the ledger goes before the directory that holds its
  // file.
  testutil::TempDir dir_;
  std::string path_;
  Instant now_ = Instant::FromUnixMillis(1'714'557'600'000);
  std::unique_ptr<Ledger> ledger_;
};

TEST_F(LedgerTest, OpeningChecksThePathAndKeepsTheFilePrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
  // special bit would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("rsi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Query("SELECT value FROM rsi_budget_metadata WHERE key='schema_version'"), "2\n");

  // The link points to a valid ledger, so its refusal below shows that the link itself is examined
  // and not its target.
  ASSERT_EQ(::symlink(path_.c_str(), dir_.Join("link.db").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  // Nothing here creates the directory "a" in the last path, so that case passes only if the path
  // is simplified to rsi/budget.db before use. "ok" is what TextOf gives for success.
  const std::vector<Case> cases = {
      {"", "runtime budget ledger path must be absolute"},
      {"  ", "runtime budget ledger path must be absolute"},
      {"rsi/budget.db", "runtime budget ledger path must be absolute"},
      {dir_.Join("rsi"), "runtime budget ledger path is not a regular file"},
      {dir_.Join("link.db"), "runtime budget ledger path is not a regular file"},
      {dir_.path() + "/a/../rsi//./budget.db", "ok"},
  };
  for (const Case& c : cases) {
    auto l = Ledger::New(c.path);
    EXPECT_EQ(TextOf(l), c.want) << c.path;
  }

  // An existing file of a wider mode is narrowed.
  ledger_.reset();
  // The ledger is closed first, so the mode seen after Open is the work of the reopening.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Open();
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LedgerTest, SchemaVersions) {
  const Binding b = RootBinding("turn-1", PolicyOf(100));
  Reserve(b);
  ledger_.reset();
  Open();  // version "2" again: nothing changes
  // The surviving turn shows that reopening did not recreate the tables.
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_budget_turn"), "1\n");

  // Closed before the outside edit, so the next open has to read the altered version from the
  // file.
  ledger_.reset();
  Query("UPDATE rsi_budget_metadata SET value='3'");
  EXPECT_EQ(TextOf(Ledger::New(path_)), "unsupported runtime budget ledger schema");

  // The turn table without a metadata row: creating the tables again fails.
  Query("DELETE FROM rsi_budget_metadata");
  EXPECT_FALSE(Ledger::New(path_));
  // Creation fails before the version is inserted, so the file must not look set up afterwards.
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_budget_metadata"), "0\n");
}

TEST_F(LedgerTest, ConfigureIsImmutablePerRevision) {
  const Scope scope = ScopeA();
  ASSERT_TRUE(ledger_->Configure(kCtx, scope, PolicyOf(100)));
  ASSERT_TRUE(ledger_->Configure(kCtx, scope, PolicyOf(100)));
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_budget_policy"), "1\n");
  // Each policy keeps the revision and varies one thing: the cap, the enforcement, or having a cap
  // at all.
  for (const Policy& other : {PolicyOf(101), PolicyOf(100, "metered"), PolicyOf({})}) {
    Status s = ledger_->Configure(kCtx, scope, other);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(kErrIdentityConflict)) << s.error().Message();
  }
  Policy bad = PolicyOf(100);
  // A cap of zero is invalid, whereas an absent cap is a valid policy and is refused above only
  // for differing from the stored one.
  bad.max_total_tokens = 0;
  EXPECT_EQ(TextOf(ledger_->Configure(kCtx, scope, bad)), "invalid max total tokens cap");
  EXPECT_EQ(TextOf(ledger_->Configure(kCtx, Scope{"ws-1", "", "codex"}, PolicyOf(1))),
            "invalid trusted runtime budget scope");
  // Another revision of the same scope is its own row.
  ASSERT_TRUE(ledger_->Configure(kCtx, scope, PolicyOf(5, "hard", "rev-2")));
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_budget_policy"), "2\n");
}

// No turn exists either, yet each call reports the missing policy, so the policy is checked before
// the turn is looked up.
TEST_F(LedgerTest, OperationsBeforeConfigure) {
  const Binding b = RootBinding("turn-1", PolicyOf(100));
  auto admitted = Admit(b);
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(admitted.error().SameAs(kErrPolicyNotConfigured));
  auto settled = ledger_->Settle(kCtx, b, Reported(1, 1, 2));
  ASSERT_FALSE(settled);
  EXPECT_TRUE(settled.error().SameAs(kErrPolicyNotConfigured));
  auto released = ledger_->Release(kCtx, b);
  ASSERT_FALSE(released);
  EXPECT_TRUE(released.error().SameAs(kErrPolicyNotConfigured));
}

TEST_F(LedgerTest, AdmissionReplaysExactlyAndRefusesOtherIdentities) {
  const Binding b = RootBinding("turn-1", PolicyOf(100));
  const Turn first = Reserve(b, Reported({}, {}, 10));
  EXPECT_EQ(first.status, "reserved");
  EXPECT_EQ(first.created_at_ms, now_.UnixMillis());
  EXPECT_EQ(first.updated_at_ms, now_.UnixMillis());
  // Absent metrics are left out of the stored JSON, and the final 1 is SQLite's true for the
  // missing settlement.
  EXPECT_EQ(Query("SELECT binding_id, reservation_json, settlement_json IS NULL FROM "
                  "rsi_budget_turn"),
            b.ID() + R"(|{"provenance":"provider_reported","total_tokens":10}|1)" + "\n");

  // Five seconds pass, so a replay that rewrote the row would show in created_at_ms.
  now_ = now_.AddMicros(5'000'000);
  // Round 0 replays a reserved turn, round 1 settles it and then replays, and round 2 replays the
  // settled turn once more. The decision stays the same while the returned status follows the row.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      ASSERT_TRUE(ledger_->Settle(kCtx, b, Reported(4, 4, 8)));
    }
    auto again = Admit(b, Reported({}, {}, 10));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->decision, (Decision{true, true, "", "exact_replay"}));
    EXPECT_EQ(again->turn.status, round == 0 ? "reserved" : "settled");
    EXPECT_EQ(again->turn.created_at_ms, first.created_at_ms);
  }
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_budget_turn"), "1\n");

  // The same turn id differing only in its lineage is the stored turn.
  Binding lineage = b;
  lineage.lineage_id = "lineage-2";
  auto replayed = Admit(lineage, Reported({}, {}, 10));
  ASSERT_TRUE(replayed) << replayed.error().Message();
  // The stored lineage is returned, not the one in the request.
  EXPECT_EQ(replayed->turn.lineage_id, "session-1");

  struct Case {
    const char* name;
    Binding binding;
    std::optional<Usage> reservation;
  };
  // Built with the same turn id as the root turn, so only the attribution can make the request
  // conflict.
  Binding child = ChildBinding("turn-1", b.policy);
  const std::vector<Case> conflicts = {
      {"another reservation", b, Reported({}, {}, 11)},
      {"no reservation", b, std::nullopt},
      {"another attribution", child, Reported({}, {}, 10)},
  };
  for (const Case& c : conflicts) {
    auto r = Admit(c.binding, c.reservation);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameAs(kErrIdentityConflict)) << c.name << ": " << r.error().Message();
  }
}

TEST_F(LedgerTest, BlockedAdmissionStoresNothing) {
  const Policy policy = PolicyOf(100);
  // With turn-1 settled at 60, turn-2 still fits under the cap of 100. Its own 60 brings the total
  // to 120, which blocks turn-3.
  Reserve(RootBinding("turn-1", policy));
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("turn-1", policy), Reported({}, {}, 60)));
  Reserve(RootBinding("turn-2", policy));
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("turn-2", policy), Reported({}, {}, 60)));
  // A snapshot of every column, so the later comparison catches an altered row as well as an added
  // one.
  const std::string before = Query("SELECT * FROM rsi_budget_turn ORDER BY turn_id");

  auto blocked = Admit(RootBinding("turn-3", policy));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errors::Is(blocked.error(), kErrAdmissionBlocked));
  EXPECT_EQ(blocked.error().Message(), "runtime budget blocks this admission");
  // The error matches the general kErrAdmissionBlocked and also carries the decision, which names
  // the metric and the reason.
  const auto* detail = errors::As<BlockedAdmission>(blocked.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->decision, (Decision{false, false, "total_tokens", "cap_exhausted"}));
  EXPECT_EQ(Query("SELECT * FROM rsi_budget_turn ORDER BY turn_id"), before);

  // Child turns under the same policy, and root turns of an earlier revision, do not count.
  const Policy earlier = PolicyOf(100, "hard", "rev-0");
  Reserve(RootBinding("old-1", earlier));
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("old-1", earlier), Reported({}, {}, 90)));
  const Binding child = ChildBinding("child-1", policy);
  // The root turns have used 120, yet this passes because consumption is summed per role.
  auto child_admitted = Admit(child, Reported({}, {}, 10));
  ASSERT_TRUE(child_admitted) << child_admitted.error().Message();
  const Policy fresh = PolicyOf(100, "hard", "rev-2");
  // This also depends on the blocked attempt having left no row: a stored turn-3 under the first
  // policy would conflict with this one.
  Reserve(RootBinding("turn-3", fresh));
}

TEST_F(LedgerTest, MeteredWaitsForAProvedSettlement) {
  const Policy policy = PolicyOf(100, "metered");
  const Binding first = RootBinding("turn-1", policy);
  // The reservation is an estimate, not a provider report, so the meter has no proved figure until
  // this turn settles.
  Reserve(first, Usage{"estimated", {}, {}, 30, {}});
  // Two different turns are tried, showing that the first refusal does not change the outcome of
  // the next.
  for (const char* turn : {"turn-2", "turn-3"}) {
    auto r = Admit(RootBinding(turn, policy));
    ASSERT_FALSE(r);
    const auto* detail = errors::As<BlockedAdmission>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->decision, (Decision{false, false, "total_tokens", "meter_not_available"}));
  }
  ASSERT_TRUE(ledger_->Settle(kCtx, first, Reported(20, 20, 40)));
  Reserve(RootBinding("turn-2", policy));  // no reservation: counts once settled
  // 40 and 60 make exactly 100, so reaching the cap is enough to exhaust it; it need not be
  // exceeded.
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("turn-2", policy), Reported(30, 30, 60)));
  auto full = Admit(RootBinding("turn-3", policy));
  ASSERT_FALSE(full);
  EXPECT_EQ(errors::As<BlockedAdmission>(full.error())->decision.reason, "cap_exhausted");
}

// The moves of a stored turn: rows are the stored status, columns the target.
TEST_F(LedgerTest, TransitionTable) {
  const Policy policy = PolicyOf(100);
  const Usage usage = Reported(1, 2, 3);
  enum Want { kMoves, kSame, kRefused };
  struct Case {
    std::string stored;
    std::string target;
    Want want;
  };
  // All twelve pairs of four stored statuses and three targets. "reserved" is not a target because
  // only admission produces it.
  const std::vector<Case> cases = {
      {"reserved", "settled", kMoves},     {"reserved", "ambiguous", kMoves},
      {"reserved", "released", kMoves},    {"ambiguous", "settled", kMoves},
      {"ambiguous", "ambiguous", kSame},   {"ambiguous", "released", kRefused},
      {"settled", "settled", kSame},       {"settled", "ambiguous", kRefused},
      {"settled", "released", kRefused},   {"released", "settled", kRefused},
      {"released", "ambiguous", kRefused}, {"released", "released", kSame},
  };
  auto move = [&](const Binding& b, const std::string& target) {
    if (target == "settled") return ledger_->Settle(kCtx, b, usage);
    if (target == "ambiguous") return ledger_->MarkAmbiguous(kCtx, b);
    return ledger_->Release(kCtx, b);
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = c.stored + " -> " + c.target;
    // Each case has its own turn, so no case inherits a status from another. Five of them end
    // settled at 3 tokens each, 15 in all, so the cap of 100 does not block later admissions.
    const Binding b = RootBinding("turn-" + std::to_string(++n), policy);
    now_ = Instant::FromUnixMillis(1'000'000 * n);
    Reserve(b);
    // A reserved turn needs no preparation; the other statuses are reached by a real move instead
    // of an edited row.
    if (c.stored != "reserved") {
      ASSERT_TRUE(move(b, c.stored)) << label;
    }
    const std::string row_before =
        Query("SELECT status, settlement_json, updated_at_ms FROM rsi_budget_turn WHERE turn_id='" +
              b.turn_id + "'");
    // One second later, so a write by the move shows in updated_at_ms. In the first case the time
    // goes from 1'000'000 to 1'001'000.
    now_ = now_.AddMicros(1'000'000);
    Result<Turn> moved = move(b, c.target);
    const std::string row_after =
        Query("SELECT status, settlement_json, updated_at_ms FROM rsi_budget_turn WHERE turn_id='" +
              b.turn_id + "'");
    switch (c.want) {
      case kMoves:
        ASSERT_TRUE(moved) << label << ": " << moved.error().Message();
        EXPECT_EQ(moved->status, c.target) << label;
        EXPECT_EQ(moved->updated_at_ms, now_.UnixMillis()) << label;
        EXPECT_EQ(moved->settlement.has_value(), c.target == "settled") << label;
        // The bar is part of the compared prefix, for example the eight characters "settled|", so
        // the status must match in full.
        EXPECT_EQ(row_after.substr(0, c.target.size() + 1), c.target + "|") << label;
        break;
      case kSame:
        ASSERT_TRUE(moved) << label << ": " << moved.error().Message();
        EXPECT_EQ(moved->status, c.stored) << label;
        // The row includes updated_at_ms, so an idempotent move has to leave even the time
        // untouched.
        EXPECT_EQ(row_after, row_before) << label;
        break;
      case kRefused:
        ASSERT_FALSE(moved) << label;
        EXPECT_TRUE(moved.error().SameAs(kErrIdentityConflict)) << label;
        EXPECT_EQ(row_after, row_before) << label;
        break;
    }
  }
}

TEST_F(LedgerTest, SettleReplaysOnlyTheSameUsage) {
  const Binding b = RootBinding("turn-1", PolicyOf(100));
  Reserve(b);
  now_ = now_.AddMicros(1'000'000);
  auto first = ledger_->Settle(kCtx, b, Reported(3, 4, 7));
  ASSERT_TRUE(first);
  now_ = now_.AddMicros(1'000'000);
  auto second = ledger_->Settle(kCtx, b, Reported(3, 4, 7));
  ASSERT_TRUE(second);
  // The clock advanced between the calls, so equal times prove that the replay did not write.
  EXPECT_EQ(second->updated_at_ms, first->updated_at_ms);
  EXPECT_EQ(second->settlement, first->settlement);
  // Only a cost of 1 is added; the token counts are the same, and that is still a different
  // settlement.
  auto other = ledger_->Settle(kCtx, b, Reported(3, 4, 7, 1));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().SameAs(kErrIdentityConflict));
  // 3 plus 4 is not 8. The usage's own error appears rather than a conflict, so validation comes
  // before the comparison with the stored settlement.
  EXPECT_EQ(TextOf(ledger_->Settle(kCtx, b, Reported(3, 4, 8))),
            "total tokens do not equal input plus output");
  // A turn that was never admitted.
  Binding missing = RootBinding("turn-9", PolicyOf(100));
  // The policy is configured by now, so the missing turn is what gets reported, unlike in
  // OperationsBeforeConfigure.
  auto not_found = ledger_->Release(kCtx, missing);
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().SameAs(kErrTurnNotFound));
}

TEST_F(LedgerTest, AdmissionWithoutReservationStoresTheEmptyText) {
  const Binding b = RootBinding("turn-1", PolicyOf(100));
  Reserve(b);
  // quote() is needed because plain output would print empty text and NULL alike.
  EXPECT_EQ(Query("SELECT quote(reservation_json), quote(settlement_json) FROM rsi_budget_turn"),
            "''|NULL\n");
  auto replay = Admit(b);
  ASSERT_TRUE(replay);
  // The empty text reads back as no reservation, which is what lets a request without one count as
  // an exact replay.
  EXPECT_FALSE(replay->turn.reservation.has_value());
}

TEST_F(LedgerTest, LookupBinding) {
  Policy policy = PolicyOf(100);
  // A second cap makes the policy comparison below cover more than the token limit.
  policy.max_api_cost_micro_usd = 5;
  const Binding b = RootBinding("turn-1", policy);
  Reserve(b);
  // The id is matched as exact text, so the same digest in upper case finds nothing.
  std::string upper = b.ID();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto not_found = ledger_->LookupBinding(kCtx, upper);
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().SameAs(kErrTurnNotFound));
  auto unknown = ledger_->LookupBinding(kCtx, std::string(64, '0'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameAs(kErrTurnNotFound));

  auto found = ledger_->LookupBinding(kCtx, b.ID());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID(), b.ID());
  EXPECT_EQ(found->policy, policy);
  EXPECT_EQ(found->attribution, b.attribution);

  // A row that no longer agrees with its binding id is a conflict, never repaired.
  Query("UPDATE rsi_budget_turn SET lineage_id='tampered'");
  auto tampered = ledger_->LookupBinding(kCtx, b.ID());
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().SameAs(kErrIdentityConflict));
  // Admission refuses the row too. In the replay test it was the request's lineage that differed
  // while the row still matched its id; here the row itself does not.
  auto admitted = Admit(b);
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(admitted.error().SameAs(kErrIdentityConflict));
}

TEST_F(LedgerTest, ProjectSessionCountsRootTurns) {
  // With no caps, the settled amounts cannot block the admissions that follow.
  const Policy policy = PolicyOf({});
  auto project = [&] {
    auto p = ledger_->ProjectSession(kCtx, ScopeA());
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(SessionUsage{});
  };
  SessionUsage empty = project();
  EXPECT_TRUE(empty.statuses.empty());
  EXPECT_TRUE(empty.provenances.empty());
  EXPECT_FALSE(empty.aggregate);

  Reserve(RootBinding("r-1", policy));
  Reserve(RootBinding("r-2", policy));
  Reserve(RootBinding("r-3", policy));
  ASSERT_TRUE(ledger_->Release(kCtx, RootBinding("r-3", policy)));
  SessionUsage reserved = project();
  EXPECT_EQ(reserved.statuses, (std::vector<ProjectionCount>{{"released", 1}, {"reserved", 2}}));
  EXPECT_TRUE(reserved.provenances.empty());
  EXPECT_FALSE(reserved.aggregate);
  // Reserved and released turns are counted but supply no usage, so there is no observation time
  // either.
  EXPECT_FALSE(reserved.observed_at_ms);

  // The two settlements get different times so that the later one can be recognised as the
  // observation time.
  now_ = Instant::FromUnixMillis(2'000'000);
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("r-1", policy), Reported(10, 5, 15, 7)));
  now_ = Instant::FromUnixMillis(3'000'000);
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("r-2", policy), Reported(1, 1, 2)));
  Reserve(RootBinding("r-4", policy));
  ASSERT_TRUE(ledger_->MarkAmbiguous(kCtx, RootBinding("r-4", policy)));
  // Child turns change nothing.
  const Binding child = ChildBinding("c-1", policy);
  Reserve(child);
  // The child's amounts are large enough that counting it by mistake would be plain in every sum.
  ASSERT_TRUE(ledger_->Settle(kCtx, child, Reported(100, 100, 200, 100)));

  SessionUsage settled = project();
  EXPECT_EQ(settled.statuses,
            (std::vector<ProjectionCount>{{"ambiguous", 1}, {"released", 1}, {"settled", 2}}));
  EXPECT_EQ(settled.provenances, (std::vector<ProjectionCount>{{"provider_reported", 2}}));
  ASSERT_TRUE(settled.aggregate);
  // 10+1, 5+1 and 15+2. The cost is absent because r-2 reported none, and a partial cost of 7
  // would pass for the whole.
  EXPECT_EQ(*settled.aggregate, (Aggregate{11, 6, 17, std::nullopt}));
  EXPECT_EQ(settled.observed_at_ms, 3'000'000);

  // One unavailable settlement leaves every sum absent: no aggregate, both provenances.
  Reserve(RootBinding("r-5", policy));
  ASSERT_TRUE(ledger_->Settle(kCtx, RootBinding("r-5", policy), Unavailable()));
  SessionUsage unavailable = project();
  EXPECT_FALSE(unavailable.aggregate);
  EXPECT_FALSE(unavailable.observed_at_ms);
  // The provenance counts remain and show why the sums are gone.
  EXPECT_EQ(unavailable.provenances,
            (std::vector<ProjectionCount>{{"provider_reported", 2}, {"unavailable", 1}}));

  // A provider-reported settlement without any metric spoils the projection.
  Query(
      "UPDATE rsi_budget_turn SET settlement_json='{\"provenance\":\"provider_reported\"}' "
      "WHERE turn_id='r-1'");
  auto spoiled = ledger_->ProjectSession(kCtx, ScopeA());
  ASSERT_FALSE(spoiled);
  EXPECT_TRUE(spoiled.error().SameAs(kErrIdentityConflict));
  // The space makes the scope invalid. The projection answers with the conflict error, while
  // Configure gives an invalid scope its own message.
  auto invalid = ledger_->ProjectSession(kCtx, Scope{"ws 1", "s", "h"});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().SameAs(kErrIdentityConflict));
}

}  // namespace
}  // namespace darovidiz::runtimepolicy::budget
