// The scope projection and the admission checks, case by case, over the real host, Core, files
// and ACP provider; the provider wrapper changes the scope between passes where a case says so.
#include "sessionhost/frontgoal/frontgoal_internal.h"
#include "sessionhost/frontgoal/frontgoal_testing.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionhost::frontgoal {
namespace {

using testing::Code;

class FrontGoalScopeCases : public testing::FrontGoalFixture {
 protected:
  // Session "session-1" bound to its goal, with one completed turn on its first segment.
  void Ran() {
    goal_ = BoundSession("session-1");
    host::SubmitResult first =
        host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
    ASSERT_FALSE(first.error) << first.error->Message();
    source_ = *first.status.turn;
    generation_ = first.status.session.generation;
  }
  Result<host::FrontGoalScopeProjection> Project() {
    return scope_.Project(sync::Background(), "session-1", goal_.goal_id, generation_, lease_,
                          false);
  }
  Session Runtime() { return runtime_store_->Get(sync::Background(), "session-1").value(); }
  // A journal entry of the active segment written directly: pending, or completed with an
  // accepted-turn receipt of that status.
  void Entry(const std::string& key, const std::string& status, int64_t ordinal = 1) {
    const sessionjournal::Identity id =
        host_->JournalIdentityOf("opencode", "session-1", ordinal, key, std::string(64, 'c'));
    ASSERT_TRUE(journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt));
    if (!status.empty()) Finish(key, status, ordinal);
  }
  void Finish(const std::string& key, const std::string& status, int64_t ordinal = 1) {
    const std::string fingerprint(64, 'c');
    const sessionjournal::Identity id =
        host_->JournalIdentityOf("opencode", "session-1", ordinal, key, fingerprint);
    host::AcceptedTurn t;
    t.id = host::CanonicalTurnID("session-1", key);
    t.session_id = "session-1";
    t.segment_ordinal = ordinal;
    t.status = status;
    t.input_fingerprint = fingerprint;
    t.created_at_ms = 1;
    t.continuity.root_goal_id = goal_.goal_id;
    ASSERT_TRUE(journal_->Complete(sync::Background(), id, domain::TaggedJSON(t).value(), status));
  }

  domain::Goal goal_;
  host::AcceptedTurn source_;
  int64_t generation_ = 0;
};

// A fake of the Core, named so: the real Core's authority and context of a session, changed on
// their way back; the binding as it is.
class AlteringAuthorityCore : public core::fakes::RefusingService,
                              public core::SessionContextReader {
 public:
  explicit AlteringAuthorityCore(service::Service* real) : real_(real) {}
  Result<core::SessionAuthorityPolicy> GetSessionAuthority(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    auto got = real_->GetSessionAuthority(ctx, meta);
    if (got && authority) authority(*got);
    return got;
  }
  Result<core::SessionBindingReceipt> GetSessionBinding(const core::CallContext& ctx,
                                                        const core::CommandMeta& meta) override {
    return real_->GetSessionBinding(ctx, meta);
  }
  Result<core::SessionContextProjection> GetSessionContext(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    auto got = real_->GetSessionContext(ctx, meta);
    if (got && context) context(*got);
    return got;
  }
  std::function<void(core::SessionAuthorityPolicy&)> authority;
  std::function<void(core::SessionContextProjection&)> context;

 protected:
  service::Service* real_;
};

// The same alterations of the Core's one-read answer of the four session reads.
class AlteringSnapshotCore : public AlteringAuthorityCore, public core::SessionScopeReader {
 public:
  using AlteringAuthorityCore::AlteringAuthorityCore;
  Result<core::SessionScopeSnapshot> GetSessionScope(const core::CallContext& ctx,
                                                     const core::CommandMeta& meta) override {
    ++snapshots;
    auto got = real_->GetSessionScope(ctx, meta);
    if (got && got->authority && authority) authority(*got->authority);
    if (got && got->context && context) context(*got->context);
    return got;
  }
  int snapshots = 0;
};

// The scope stands only on the owned continuity session: an authority of another workspace,
// actor or session, or of another capability, is no subject; a session reading a parent's
// context grants no pursuit.
TEST_P(FrontGoalScopeCases, OnlyTheOwnedContinuitySessionIsASubject) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  // Once over the four reads, once over the Core's one read of them.
  AlteringAuthorityCore separate(&service());
  AlteringSnapshotCore snapshot(&service());
  std::vector<host::FrontGoalScopeProjection> plains;
  for (AlteringAuthorityCore* core_reads :
       {&separate, static_cast<AlteringAuthorityCore*>(&snapshot)}) {
    SCOPED_TRACE(core_reads == &separate ? "four reads" : "one read");
    AlteringAuthorityCore& altering = *core_reads;
    deps_.core = &altering;
    struct Restore {
      Deps& deps;
      core::Service* real;
      ~Restore() { deps.core = real; }
    } restore{deps_, &service()};
    auto plain = Project();
    ASSERT_TRUE(plain && plain->continue_ready) << (plain ? plain->reason : "");
    plains.push_back(*plain);
    // A malformed session id is refused before any Core read.
    auto malformed =
        scope_.Project(sync::Background(), "bad id!", goal_.goal_id, generation_, lease_, false);
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(errors::Is(malformed.error(), kErrInvalidRequest)) << malformed.error().Message();
    const std::string not_owned =
        "This projection requires the owned canonical continuity session.";
    const std::string parent = "Parent context grants no goal pursuit authority.";
    struct Case {
      const char* name;
      std::function<void(core::SessionAuthorityPolicy&)> authority;
      std::function<void(core::SessionContextProjection&)> context;
      std::string detail;
    };
    const std::vector<Case> cases = {
        {"authority of another workspace", [](auto& a) { a.workspace_id = "ws-other"; }, nullptr,
         not_owned},
        {"authority of another actor", [](auto& a) { a.actor_id = "user-other"; }, nullptr,
         not_owned},
        {"authority of another session", [](auto& a) { a.session_id = "session-other"; }, nullptr,
         not_owned},
        {"an RSI child task's authority",
         [](auto& a) { a.capability = std::string(core::kSessionCapabilityRSIChildTask); }, nullptr,
         not_owned},
        {"a parent's read-only context", nullptr,
         [](auto& c) { c.scope = std::string(core::kContextScopeParentReadOnly); }, parent},
        {"an own context naming a parent", nullptr,
         [](auto& c) { c.parent_session_id = "parent-1"; }, parent},
    };
    for (const Case& c : cases) {
      altering.authority = c.authority;
      altering.context = c.context;
      auto got = Project();
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(Code(got.error()), "front_goal_subject_forbidden 403") << c.name;
      const Fault* f = AsFault(got.error());
      EXPECT_EQ(f ? f->detail : "", c.detail) << c.name;
    }
  }
  EXPECT_GT(snapshot.snapshots, 0);
  // Both answer the same scope.
  ASSERT_EQ(plains.size(), 2u);
  EXPECT_EQ(plains[0], plains[1]);
}

// The lease is checked again after the last read of the start projection and of the source and
// start validations: a lease that expires during them refuses the claim.
TEST_P(FrontGoalScopeCases, TheLeaseIsCheckedAfterTheLastRead) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  auto scope = Project();
  ASSERT_TRUE(scope && scope->continue_ready) << (scope ? scope->reason : "");
  const domain::Goal fresh_goal = BoundSession("session-2");
  AlteringAuthorityCore altering(&service());
  deps_.core = &altering;
  struct Restore {
    Deps& deps;
    core::Service* real;
    ~Restore() { deps.core = real; }
  } restore{deps_, &service()};
  const platform::time::Instant before = now_;
  auto expire = [this] {
    now_ = platform::time::Instant::FromUnixMillis(lease_.expires_at_ms + 1);
  };
  host::TurnRequest check = Request("turn-2", generation_);
  check.front_goal_check = CheckOf(*scope, source_);
  host::TurnRequest start = Request("start-2", generation_);
  start.front_goal_start = StartOf(*scope);
  start.front_goal_start->expected_scope_fingerprint = scope->scope_fingerprint;
  host::TurnRequest fresh_start = Request("start-1", 0);
  auto fresh = scope_.Project(sync::Background(), "session-2", fresh_goal.goal_id, 0, lease_,
                              /*start=*/true);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  fresh_start.front_goal_start = StartOf(*fresh);
  struct Case {
    const char* name;
    std::function<Status()> call;
    int provider_call;   // the provider's scope read after which the lease expires, or 0
    int authority_call;  // the Core's authority read after which it expires, or 0
  };
  const std::vector<Case> cases = {
      {"source validation",
       [&] { return scope_.ValidateSourceScope(sync::Background(), "session-1", lease_, check); },
       1, 0},
      {"start validation on a runtime",
       [&] { return scope_.ValidateSourceScope(sync::Background(), "session-1", lease_, start); },
       1, 0},
      {"start projection without a runtime",
       [&]() -> Status {
         DZ_TRY(scope_.Project(sync::Background(), "session-2", fresh_goal.goal_id, 0, lease_,
                               /*start=*/true));
         return {};
       },
       0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = before;
    shifting_->calls = 0;
    shifting_->on_call = 0;
    shifting_->shift = nullptr;
    altering.authority = nullptr;
    ASSERT_TRUE(c.call()) << "the claim holds under a live lease";
    shifting_->calls = 0;
    if (c.provider_call > 0) {
      shifting_->on_call = c.provider_call;
      shifting_->shift = [&](auto&) { expire(); };
    }
    int authority_reads = 0;
    if (c.authority_call > 0) {
      altering.authority = [&](auto&) {
        if (++authority_reads == c.authority_call) expire();
      };
    }
    Status got = c.call();
    ASSERT_FALSE(got);
    EXPECT_EQ(Code(got.error()), "runtime_lease_expired 409");
  }
  now_ = before;
  shifting_->shift = nullptr;
  altering.authority = nullptr;
}

// The terminal boundary of the active segment: the newest entry pending, only interrupted turns,
// and no entry at all.
TEST_P(FrontGoalScopeCases, TerminalBoundary) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  EXPECT_EQ(scope_.TerminalBoundary(sync::Background(), "opencode", Runtime()).value(), "");
  // Another segment of the same session: no entry, then only an interrupted turn.
  Session later = Runtime();
  later.active->ordinal = 2;
  EXPECT_EQ(scope_.TerminalBoundary(sync::Background(), "opencode", later).value(),
            "no_terminal_receipt");
  ASSERT_NO_FATAL_FAILURE(Entry("interrupted-1", "interrupted", 2));
  EXPECT_EQ(scope_.TerminalBoundary(sync::Background(), "opencode", later).value(), "");
  // A newer pending entry on the first segment, though an older turn completed.
  ASSERT_NO_FATAL_FAILURE(Entry("pending-1", ""));
  EXPECT_EQ(scope_.TerminalBoundary(sync::Background(), "opencode", Runtime()).value(),
            "unresolved_turn");
  auto projected = Project();
  ASSERT_TRUE(projected) << projected.error().Message();
  EXPECT_EQ(projected->reason, "unresolved_turn");
  EXPECT_FALSE(projected->continue_ready);
  // A pause marker comes before the journal.
  auto* pauses = dynamic_cast<ContinuityPauseStore*>(runtime_store_.get());
  ASSERT_TRUE(pauses->SetContinuityPause(sync::Background(), "session-1", true));
  EXPECT_EQ(scope_.TerminalBoundary(sync::Background(), "opencode", Runtime()).value(),
            "continuity_paused");
}

// An entry's receipt read once and then rewritten in place (the same entry, other bytes) is read
// again as it is now, and the original bytes read as before.
TEST_P(FrontGoalScopeCases, AReceiptRewrittenInPlaceIsReadAsItIsNow) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  platform::sql::Db raw = sessionjournal::RawDB(JournalPath());
  const std::string original = sessionjournal::QueryText(
      raw, "SELECT receipt FROM session_turn_journal WHERE status = 'completed'");
  ASSERT_NE(original.find(R"("session_id":"session-1")"), std::string::npos) << original;
  struct Case {
    const char* name;
    std::string from, to;  // the rewrite of the stored receipt
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as stored", "", "", ""},
      {"another session", R"("session_id":"session-1")", R"("session_id":"session-2")",
       "unresolved_turn"},
      {"another segment", R"("segment_ordinal":1)", R"("segment_ordinal":2)", "unresolved_turn"},
      {"not terminal", R"("status":"completed")", R"("status":"running")", "unresolved_turn"},
      {"not a receipt", "{", "[", "unresolved_turn"},
      {"as stored again", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = original;
    if (!c.from.empty()) {
      const size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.from.size(), c.to);
    }
    std::string quoted;
    for (char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    sessionjournal::RawExec(raw, "UPDATE session_turn_journal SET receipt = '" + quoted +
                                     "' WHERE status = 'completed'");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(scope_.TerminalBoundary(sync::Background(), "opencode", Runtime()).value(), c.want);
    }
  }
}

// The walk reads only the active segment's entries of the scope's listing, in its order and under
// its cap: at each step the entries it reads are the whole listing's filtered by the segment's
// handles, and the reason follows from them (past 512 entries, a pending one, the cap).
TEST_P(FrontGoalScopeCases, TheSegmentWalkReadsTheWholeListingsEntriesOfTheSegment) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  const Session runtime = Runtime();
  const std::vector<std::string> keys = host::RuntimeSegmentJournalKeys(
      "session-1", runtime.active->ordinal, runtime.active->generation);
  sessionjournal::Identity identity;
  identity.scope = JournalScope(*host_, "opencode");
  platform::sql::Db raw = sessionjournal::RawDB(JournalPath());
  int next = 0;
  auto completed = [&](int n, int64_t ordinal = 1, const std::string& prefix = "done-") {
    for (int i = 0; i < n; ++i) Entry(prefix + std::to_string(next++), "completed", ordinal);
  };
  // Entries written within one millisecond are ordered by handle and key: the steps that need
  // an entry newer or older than the rest set its time.
  auto updated = [&](const std::string& key_pattern, int64_t at_ms) {
    sessionjournal::RawExec(
        raw, "UPDATE session_turn_journal SET updated_at_ms = " + std::to_string(at_ms) +
                 " WHERE idempotency_key LIKE '" + key_pattern + "'");
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t cap;  // the record cap the walk's journal is opened with (0: the default)
    std::string reason;
  };
  const std::vector<Step> steps = {
      {"one completed turn", [] {}, 0, ""},
      {"512 completed entries", [&] { completed(511); }, 0, ""},
      {"513 completed entries", [&] { completed(1); }, 0, "terminal_receipt_unknown"},
      {"a pending entry the newest",
       [&] {
         Entry("open-1", "");
         updated("open-1", 8'000'000'000'000);
       },
       0, "unresolved_turn"},
      {"the pending entry the oldest, behind 513 completed ones", [&] { updated("open-1", 1); }, 0,
       "terminal_receipt_unknown"},
      {"the pending entry under the cap, behind 513 completed ones", [] {}, 600,
       "terminal_receipt_unknown"},
      {"the pending entry past the cap", [] {}, 512, ""},
      {"the pending entry within the cap of 1024", [] {}, 0, "terminal_receipt_unknown"},
      {"the newest entries of another segment fill the cap",
       [&] {
         completed(40, 2, "later-");
         updated("later-%", 9'000'000'000'000);
       },
       40, "no_terminal_receipt"},
      {"one of the segment's within the cap", [] {}, 41, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_NO_FATAL_FAILURE(step.act());
    std::unique_ptr<sessionjournal::Journal> capped;
    std::unique_ptr<host::JournalAdapter> adapter;
    if (step.cap > 0) {
      auto opened = sessionjournal::Journal::New(JournalPath(), {.max_records = step.cap});
      ASSERT_TRUE(opened) << opened.error().Message();
      capped = std::move(*opened);
      adapter = std::make_unique<host::JournalAdapter>(capped.get());
    }
    host::JournalAdapter& journal = adapter ? *adapter : *journal_;
    auto narrow = journal.EntryOutcomes(sync::Background(), identity, keys);
    ASSERT_TRUE(narrow) << narrow.error().Message();
    auto whole = journal.JournalEntries::EntryOutcomes(sync::Background(), identity, keys);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(*narrow, *whole);
    deps_.journal = &journal;
    auto reason = scope_.TerminalBoundary(sync::Background(), "opencode", runtime);
    deps_.journal = journal_.get();
    ASSERT_TRUE(reason) << reason.error().Message();
    EXPECT_EQ(*reason, step.reason);
    if (capped) {
      ASSERT_TRUE(capped->Close());
    }
  }
  (void)raw.Close();
}

// The walk sees the segment's rows as the journal reads them; when a later row of another segment
// sends the journal back to its general reader, the rows are seen again from the first and each
// counts once (300 of them twice would pass the cap of 512), and a refusal of that reader is the
// answer whatever the rows before it said.
TEST_P(FrontGoalScopeCases, AWalkReadAgainByTheGeneralReaderCountsEachEntryOnce) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  for (int i = 0; i < 299; ++i)
    ASSERT_NO_FATAL_FAILURE(Entry("done-" + std::to_string(i), "completed"));
  ASSERT_NO_FATAL_FAILURE(Entry("other", "completed", 2));
  platform::sql::Db raw = sessionjournal::RawDB(JournalPath());
  sessionjournal::RawExec(
      raw, "UPDATE session_turn_journal SET updated_at_ms = 1 WHERE idempotency_key = 'other'");
  const Session runtime = Runtime();
  const std::vector<std::string> keys = host::RuntimeSegmentJournalKeys(
      "session-1", runtime.active->ordinal, runtime.active->generation);
  sessionjournal::Identity identity;
  identity.scope = JournalScope(*host_, "opencode");
  struct Case {
    const char* name;
    std::string shape;   // raw SQL on the other segment's row
    std::string reason;  // or "" with fails
    bool fails;
  };
  const std::vector<Case> cases = {
      {"as stored", "", "", false},
      {"a receipt the general reader converts", "SET receipt = 5", "", false},
      {"a time the general reader refuses", "SET updated_at_ms = 0.5", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.shape.empty())
      sessionjournal::RawExec(
          raw, "UPDATE session_turn_journal " + c.shape + " WHERE idempotency_key = 'other'");
    auto listed = journal_->EntryOutcomes(sync::Background(), identity, keys);
    auto reason = scope_.TerminalBoundary(sync::Background(), "opencode", runtime);
    ASSERT_EQ(listed.has_value(), !c.fails);
    ASSERT_EQ(reason.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(reason.error().Message(), listed.error().Message());
      continue;
    }
    EXPECT_EQ(listed->size(), 300u);
    EXPECT_EQ(*reason, c.reason);
  }
  (void)raw.Close();
}

// What the provider's scope and the time between the passes do to the answer.
TEST_P(FrontGoalScopeCases, ProviderScopeAndPasses) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  struct Case {
    const char* name;
    int on_call;
    std::function<void(host::FrontGoalProviderScope&)> shift;
    std::string code;  // the fault, or "" for an answer
    std::string reason, state;
  };
  const std::vector<Case> cases = {
      {"a transport with a slash", 0, [](auto& s) { s.framework_transport = "append/system"; }, "",
       "provider_scope_unknown", "unknown"},
      {"an unknown scope with its reason", 0,
       [](auto& s) {
         s.state = "unknown";
         s.reason = "route_mismatch";
       },
       "", "route_mismatch", "unknown"},
      {"the fingerprint moved between passes", 2,
       [](auto& s) { s.fingerprint = std::string(64, 'e'); }, "front_goal_scope_changed 409", "",
       ""},
      {"the lease expiring during the reads", 2,
       [this](auto&) { now_ = platform::time::Instant::FromUnixMillis(lease_.expires_at_ms + 1); },
       "runtime_lease_expired 409", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shifting_->calls = 0;
    shifting_->on_call = c.on_call;
    shifting_->shift = c.shift;
    auto got = Project();
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(Code(got.error()), c.code);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(got->scope_state, c.state);
    EXPECT_FALSE(got->continue_ready);
    EXPECT_TRUE(got->scope_fingerprint.empty() && got->framework_transport.empty());
  }
  // A turn that completes between the passes moves the boundary: no stale answer.
  now_ = platform::time::Instant::FromUnixMillis(lease_.expires_at_ms - 1000);
  ASSERT_NO_FATAL_FAILURE(Entry("between-1", ""));
  shifting_->calls = 0;
  shifting_->on_call = 2;
  shifting_->shift = [this](auto&) { Finish("between-1", "completed"); };
  auto moved = Project();
  ASSERT_FALSE(moved);
  EXPECT_EQ(Code(moved.error()), "front_goal_scope_changed 409");
}

// The admission checks refuse each changed fact with its own fault.
TEST_P(FrontGoalScopeCases, AdmissionRefusals) {
  ASSERT_NO_FATAL_FAILURE(Ran());
  auto scope = Project();
  ASSERT_TRUE(scope && scope->continue_ready) << (scope ? scope->reason : "");
  host::TurnRequest check = Request("turn-2", generation_);
  check.front_goal_check = CheckOf(*scope, source_);
  ASSERT_TRUE(scope_.Preflight(sync::Background(), "session-1", lease_, check));

  // A start at generation 0 on a session that has a runtime, and one with a fingerprint.
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  auto early = scope_.Preflight(sync::Background(), "session-1", lease_, start);
  ASSERT_FALSE(early);
  EXPECT_EQ(Code(early.error()), "front_goal_scope_changed 409");

  // The own entry of the turn is passed over; a newer other turn is not the source.
  ASSERT_NO_FATAL_FAILURE(Entry("turn-2", ""));
  EXPECT_TRUE(scope_.ValidateSourceScope(sync::Background(), "session-1", lease_, check));
  ASSERT_NO_FATAL_FAILURE(Entry("newer-1", "completed"));
  auto newer = scope_.ValidateSourceScope(sync::Background(), "session-1", lease_, check);
  ASSERT_FALSE(newer);
  EXPECT_EQ(Code(newer.error()), "front_goal_source_invalid 409");
  EXPECT_EQ(AsFault(newer.error())->detail,
            "The exact current completed source turn does not match this continuation claim.");
  // A failed newest turn does not match either, although the boundary accepts it.
  ASSERT_NO_FATAL_FAILURE(Entry("failed-1", "failed"));
  host::AcceptedTurn failed;
  failed.id = host::CanonicalTurnID("session-1", "failed-1");
  failed.session_id = "session-1";
  failed.segment_ordinal = 1;
  failed.status = "failed";
  failed.input_fingerprint = std::string(64, 'c');
  failed.created_at_ms = 1;
  host::TurnRequest on_failed = Request("turn-3", generation_);
  on_failed.front_goal_check = CheckOf(*scope, failed);
  auto refused = scope_.ValidateSourceScope(sync::Background(), "session-1", lease_, on_failed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "front_goal_source_invalid 409");

  // The goal paused after the preflight.
  core::TransitionGoalCommand pause;
  pause.goal_id = goal_.goal_id;
  pause.target_status = "paused";
  pause.expected_stream_version = scope->stream_version;
  pause.expected_goal_version = scope->goal_version;
  ASSERT_TRUE(
      service().TransitionGoal(core::CallContext(), Meta("pause-goal-1", "session-1"), pause));
  auto moved = scope_.ValidateSourceScope(sync::Background(), "session-1", lease_, check);
  ASSERT_FALSE(moved);
  EXPECT_EQ(Code(moved.error()), "front_goal_scope_changed 409");
}

// A start on a new session: refused while the session is paused, and with a scope fingerprint
// at generation 0; the scope itself stays "unknown".
TEST_P(FrontGoalScopeCases, StartOnANewSession) {
  goal_ = BoundSession("session-1");
  auto scope =
      scope_.Project(sync::Background(), "session-1", goal_.goal_id, 0, lease_, /*start=*/true);
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_TRUE(scope->continue_ready) << scope->reason;
  EXPECT_EQ(scope->scope_state, "unknown");
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  start.front_goal_start->expected_scope_fingerprint = std::string(64, 'f');
  auto fingerprinted = scope_.Preflight(sync::Background(), "session-1", lease_, start);
  ASSERT_FALSE(fingerprinted);
  EXPECT_EQ(Code(fingerprinted.error()), "front_goal_scope_changed 409");
  start.front_goal_start->expected_scope_fingerprint.reset();
  EXPECT_TRUE(scope_.Preflight(sync::Background(), "session-1", lease_, start));
  auto* pauses = dynamic_cast<ContinuityPauseStore*>(runtime_store_.get());
  ASSERT_TRUE(pauses->SetContinuityPause(sync::Background(), "session-1", true));
  auto paused =
      scope_.Project(sync::Background(), "session-1", goal_.goal_id, 0, lease_, /*start=*/true);
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_EQ(paused->reason, "unresolved_turn");
  auto refused = scope_.Preflight(sync::Background(), "session-1", lease_, start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "front_goal_scope_changed 409");
}

// Only an enabled hard constraint leaves the goal's constraints unknown.
TEST_P(FrontGoalScopeCases, GoalConstraints) {
  auto constraint = [](const char* id, const char* kind, bool enabled) {
    domain::GoalConstraint c;
    c.constraint_id = id;
    c.description = "stay in the parser";
    c.kind = kind;
    c.field = "path";
    c.operator_ = "present";
    c.enabled = enabled;
    return c;
  };
  struct Case {
    const char* session;
    std::vector<domain::GoalConstraint> constraints;
    std::string state, reason;
  };
  const std::vector<Case> cases = {
      {"session-a",
       {constraint("k-1", "hard", false), constraint("k-2", "soft", true)},
       "none",
       ""},
      {"session-b", {constraint("k-1", "hard", true)}, "unknown", "goal_constraints_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const domain::Goal goal = BoundSession(c.session, c.constraints);
    auto scope = scope_.Project(sync::Background(), c.session, goal.goal_id, 0, lease_, true);
    ASSERT_TRUE(scope) << scope.error().Message();
    EXPECT_EQ(scope->goal_constraints_state, c.state);
    EXPECT_EQ(scope->reason, c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, FrontGoalScopeCases, service::CoreDialects(),
                         platform::sql::DialectLabel);

// A host that speaks basic ACP only cannot carry the framework a goal's turns need: its start
// scope names the reason, and a start claimed on it is refused before anything is written.
class BasicACPScope : public testing::FrontGoalFixture {
 protected:
  BasicACPScope() { basic_acp_only_ = true; }
};

TEST_P(BasicACPScope, AStartIsFrameworkUnavailable) {
  ASSERT_TRUE(host_->CapabilityOf("opencode")->basic_acp_only);
  const domain::Goal goal = BoundSession("session-1");
  auto scope =
      scope_.Project(sync::Background(), "session-1", goal.goal_id, 0, lease_, /*start=*/true);
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_FALSE(scope->continue_ready);
  EXPECT_EQ(scope->reason, "framework_unavailable");
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  auto refused = scope_.Preflight(sync::Background(), "session-1", lease_, start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "front_goal_scope_changed 409");
  EXPECT_EQ(runtime_store_->Get(sync::Background(), "session-1").error().Message(),
            runtime_store_->Get(sync::Background(), "no-such-session").error().Message());
}

INSTANTIATE_TEST_SUITE_P(Dialects, BasicACPScope, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::frontgoal
