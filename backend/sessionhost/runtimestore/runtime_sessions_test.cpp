/*
 * Drives the store's session, transition and interruption methods against a database whose rows
 * are mostly written with raw SQL, so a test can start from a state that would take several calls
 * to reach. Refusal checks take a Snapshot first and compare it afterwards, which shows that a
 * refused call changed nothing. Successful calls are then checked through the returned object,
 * with extra queries where it does not show a column. The clock is set by hand, so times are
 * compared exactly as offsets from kStartMS.
 */
#include <gtest/gtest.h>

#include "internal/domain/fields.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using sql::Param;

// Adds row builders to the shared store fixture. They bypass the store's own checks, so a test
// must itself keep the rows consistent, for example by inserting a session before its segments.
class SessionsTest : public RuntimeStoreTest {
 protected:
  // A transition row of session s targeting ordinal target on host "claude_code".
  void InsertTransition(const std::string& id, const std::string& s, const std::string& stage,
                        int64_t target, int64_t created) {
    // Stage is bound twice, for stage and phase, and created twice, for both times. Version and
    // expected_generation start at 1, so an expected version of 2 means one update. The key is
    // built from the id, which keeps it distinct between transitions.
    Exec(
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, "
        "force_block_reason, created_at_ms, updated_at_ms) "
        "VALUES(?, ?, ?, ?, 1, 'normal', ?, ?, 1, 'codex', ?, 'claude_code', 1, 0, "
        "'adapter_cancellation_unproven', ?, ?)",
        {Param(id), Param(s), Param("key-" + id), Param(kFingerprintA), Param(stage), Param(stage),
         Param(target), Param(created), Param(created)});
  }
  void InsertSegment(const std::string& s, int64_t ordinal, const std::string& status,
                     const std::string& host = "codex") {
    // There is no column list, so the values must follow the table's column order. The segment
    // starts at generation 1 with both times at 1, which makes any later change by the store easy
    // to see.
    Exec("INSERT INTO runtime_segments VALUES(?, ?, 1, ?, ?, NULL, NULL, 1, 1)",
         {Param(s), Param(ordinal), Param(host), Param(status)});
  }
  int64_t Generation(const std::string& s) {
    return CountOf("SELECT generation FROM runtime_sessions WHERE session_id=?", {Param(s)});
  }
};

// The second call differs in host and time, so anything it overwrote would show.
TEST_F(SessionsTest, EnsureCreatesOnceAndKeepsTheFirstHost) {
  auto first = store_->Ensure(kCtx, "sess-1", "codex", "op-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->generation, 1);
  ASSERT_EQ(first->history.size(), 1u);
  const Segment& segment = first->history[0];
  EXPECT_EQ(segment.ordinal, 1);
  EXPECT_EQ(segment.generation, 1);
  EXPECT_EQ(segment.host_id, "codex");
  EXPECT_EQ(segment.status, kSegmentPreparing);
  EXPECT_EQ(segment.created_at_ms, kStartMS);
  EXPECT_FALSE(segment.reason_code);
  // The new segment is preparing, which makes it both pending and latest while active stays empty.
  EXPECT_TRUE(first->pending && !first->active && first->latest);
  // Ordinal 1 went to the first segment, so the next one to hand out is 2.
  EXPECT_EQ(CountOf("SELECT next_ordinal FROM runtime_sessions WHERE session_id='sess-1'"), 2);

  // Had the second call rewritten the segment, updated_at_ms would read kStartMS + 5 and the host
  // would be claude_code.
  clock_.Set(kStartMS + 5);
  auto second = store_->Ensure(kCtx, "sess-1", "claude_code", "op-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->history.size(), 1u);
  EXPECT_EQ(second->history[0].host_id, "codex");
  EXPECT_EQ(second->history[0].updated_at_ms, kStartMS);
}

// Covers the two kinds of refusal: a conflict for a session id that is fenced before it exists,
// and an invalid request for a malformed id or an unknown host.
TEST_F(SessionsTest, EnsureRefusals) {
  // Neither id has a session row. The policy revision and the continuity pause each have to be
  // enough, alone, to make the fence count positive.
  Exec("INSERT INTO runtime_policy_revisions VALUES('fenced', 'policyfence_1', 'k', ?, 0, 1)",
       {Param(kFingerprintA)});
  Exec("INSERT INTO runtime_continuity_pauses VALUES('paused')");
  const std::string before = Snapshot();
  struct Case {
    const char* session;
    const char* host;
    const errors::Error& want;
  };
  const Case cases[] = {
      {"fenced", "codex", kErrConflict},          {"paused", "codex", kErrConflict},
      {"", "codex", kErrInvalidRequest},          {"-lead", "codex", kErrInvalidRequest},
      {"has space", "codex", kErrInvalidRequest}, {"ok", "grok_build", kErrInvalidRequest},
  };
  for (const Case& c : cases) {
    auto got = store_->Ensure(kCtx, c.session, c.host, "op");
    ASSERT_FALSE(got) << c.session;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.session << ": " << got.error().Message();
  }
  // The length limit sits between these two calls: 1 + 159 = 160 characters pass and 161 are
  // refused. They also show that dots are accepted after the first character.
  EXPECT_TRUE(store_->Ensure(kCtx, std::string("a") + std::string(159, '.'), "codex", "op"));
  EXPECT_FALSE(store_->Ensure(kCtx, std::string("a") + std::string(160, '.'), "codex", "op"));
  // The accepted 160-character id left a session and a segment behind. They are removed so that
  // the snapshot compares the effect of the refusals alone.
  Exec("DELETE FROM runtime_segments WHERE session_id LIKE 'a.%'");
  Exec("DELETE FROM runtime_sessions WHERE session_id LIKE 'a.%'");
  EXPECT_EQ(Snapshot(), before);
}

// Reads a session without segments, then one with a full history, and pins the JSON form of both.
TEST_F(SessionsTest, GetReadsSegmentsTransitionAndInterruption) {
  // Ensure always creates a segment along with the session, so a session with an empty history has
  // to be inserted directly.
  Exec("INSERT INTO runtime_sessions VALUES('bare', 4, 1, 1)");
  auto bare = store_->Get(kCtx, "bare");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(bare->history.empty());
  EXPECT_FALSE(bare->latest || bare->active || bare->pending || bare->transition ||
               bare->forced_interruption);
  // The empty fields differ in the JSON: active, pending, latest and transition are written as
  // null, while forced_interruption is left out altogether.
  EXPECT_EQ(*domain::TaggedJSON(*bare),
            R"({"id":"bare","generation":4,"active":null,"pending":null,"latest":null,)"
            R"("history":[],"transition":null})");

  Exec("INSERT INTO runtime_sessions VALUES('done', 3, 4, 1)");
  // The segments go in as 1, 3, 2, so finding ordinal 2 at history[1] and 3 as latest shows
  // ordering by ordinal, not by insertion. None is active or preparing, which leaves both of those
  // fields empty.
  InsertSegment("done", 1, "sealed");
  InsertSegment("done", 3, "failed", "claude_code");
  InsertSegment("done", 2, "suspended");
  // Two interruptions of one session, at 50 and 60. Get carries only the newer one, k2.
  Exec(
      "INSERT INTO runtime_forced_interruptions VALUES('done', 'k1', 1, 2, 50), "
      "('done', 'k2', 2, 3, 60)");
  auto done = store_->Get(kCtx, "done");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->history.size(), 3u);
  EXPECT_EQ(done->history[1].ordinal, 2);
  EXPECT_FALSE(done->active || done->pending);
  ASSERT_TRUE(done->latest);
  EXPECT_EQ(done->latest->ordinal, 3);
  ASSERT_TRUE(done->forced_interruption);
  EXPECT_EQ(done->forced_interruption->turn_key, "k2");
  auto json = domain::TaggedJSON(*done);
  ASSERT_TRUE(json);
  // When present, forced_interruption is the first key, ahead of id. reconciliation_required is
  // true although the insert above gives no value for it.
  EXPECT_TRUE(json->starts_with(
      R"({"forced_interruption":{"turn_key":"k2","previous_generation":2,"generation":3,)"
      R"("interrupted_at_ms":60,"reconciliation_required":true},"id":"done")"))
      << *json;
  EXPECT_NE(json->find(R"("latest":{"ordinal":3,"generation":1,"host_id":"claude_code",)"
                       R"("status":"failed","created_at_ms":1,"updated_at_ms":1,)"
                       R"("reason_code":null})"),
            std::string::npos)
      << *json;
  // Python reads the same object.
  auto keys = platform::oracle::RunPython(
      "import json,sys\nd=json.loads(sys.argv[1])\nprint(','.join(d))\n"
      "print(len(d['history']), d['active'], d['transition'])",
      {*json});
  // Python dictionaries keep the order in which keys were read, so the first printed line pins the
  // field order. The two None values show that active and transition are real nulls.
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys,
            "forced_interruption,id,generation,active,pending,latest,history,transition\n"
            "3 None None\n");

  // A well-formed id without a row and a malformed id give different errors. The second is refused
  // before the database is read.
  auto missing = store_->Get(kCtx, "nobody");
  EXPECT_TRUE(!missing && errors::Is(missing.error(), kErrNotFound));
  auto invalid = store_->Get(kCtx, "bad id");
  EXPECT_TRUE(!invalid && errors::Is(invalid.error(), kErrInvalidRequest));
}

// An empty turn key selects the newest record and a given key selects exactly that turn, in both
// cases within one session.
TEST_F(SessionsTest, ForcedInterruptionNewestOrOfOneTurn) {
  // No rows exist yet, so this pins that absence is a success holding an empty optional. The outer
  // check is on the result, the inner one on the record.
  auto none = store_->ForcedInterruption(kCtx, "s", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The newest record is inserted first, so returning the last inserted row would give the wrong
  // answer. The third row belongs to session t and must not show up in reads of s.
  Exec(
      "INSERT INTO runtime_forced_interruptions VALUES('s', 'late', 4, 5, 90), "
      "('s', 'early', 1, 2, 10), ('t', 'other', 8, 9, 1)");
  auto newest = store_->ForcedInterruption(kCtx, "s", "");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->turn_key, "late");
  EXPECT_EQ((*newest)->generation, 5);
  EXPECT_TRUE((*newest)->reconciliation_required);
  auto early = store_->ForcedInterruption(kCtx, "s", "early");
  ASSERT_TRUE(early && *early);
  EXPECT_EQ((*early)->previous_generation, 1);
  EXPECT_EQ((*early)->interrupted_at_ms, 10);
  EXPECT_TRUE((*early)->reconciliation_required);
  // The key other does exist, but under session t, so this fails if the lookup goes by turn key
  // alone.
  auto absent = store_->ForcedInterruption(kCtx, "s", "other");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A verifying transition with its handoff is acknowledged once, at its version: shown for 1800
// ms more, its delivered handoff acknowledged too.
TEST_F(SessionsTest, AcknowledgeSwitchOfAVerifyingTransition) {
  Exec("INSERT INTO runtime_sessions VALUES('sw', 3, 3, 1)");
  InsertSegment("sw", 1, "sealed");
  InsertSegment("sw", 2, "active", "claude_code");
  InsertTransition("rt_1", "sw", "verifying", 2, 10);
  // The second session holds a verifying transition without a handoff. It is asked for at its
  // current version 1, so the missing handoff is the only ground for refusing it.
  Exec("INSERT INTO runtime_sessions VALUES('sw2', 3, 3, 1)");
  InsertTransition("rt_2", "sw2", "verifying", 2, 5);
  // Raises the version to 2, which makes 1 a stale version for rt_1, and links the handoff
  // inserted next.
  Exec("UPDATE runtime_transitions SET version=2, handoff_id='ho_1' WHERE transition_id='rt_1'");
  Exec(
      "INSERT INTO runtime_handoffs(handoff_id, session_id, idempotency_key, from_segment_id, "
      "to_segment_id, map_revision, map_hash, content_hash, payload_json, status, "
      "created_at_ms, updated_at_ms) VALUES('ho_1', 'sw', 'key-rt_1', 's1', 's2', 1, ?, ?, "
      "'{}', 'delivered', 1, 1)",
      {Param(std::string(64, 'a')), Param(std::string(64, 'b'))});
  const std::string before = Snapshot();
  struct Case {
    const char* name;
    std::string id;
    int64_t version;
    const errors::Error* want;
  };
  // Each case breaks one condition only, so a failure points at the check concerned.
  const std::vector<Case> refusals = {
      {"unknown transition", "rt_9", 2, &kErrNotFound},
      {"stale version", "rt_1", 1, &kErrConflict},
      {"no handoff", "rt_2", 1, &kErrConflict},
  };
  for (const Case& c : refusals) {
    auto refused = store_->AcknowledgeSwitch(kCtx, c.id, c.version);
    EXPECT_TRUE(!refused && errors::Is(refused.error(), *c.want)) << c.name;
  }
  // One comparison covers all the refusals: neither the transitions nor the handoff may have
  // moved.
  EXPECT_EQ(Snapshot(), before);

  // Moving the clock sets the times written by the acknowledgement apart from the small values
  // inserted above.
  clock_.Set(kStartMS + 100);
  auto acknowledged = store_->AcknowledgeSwitch(kCtx, "rt_1", 2);
  ASSERT_TRUE(acknowledged) << acknowledged.error().Message();
  EXPECT_EQ(acknowledged->stage, "acknowledged");
  EXPECT_EQ(acknowledged->phase, "acknowledged");
  // The transition's version goes from 2 to 3, while the session generation stays at 3:
  // acknowledging does not start a new generation.
  EXPECT_EQ(acknowledged->version, 3);
  EXPECT_EQ(acknowledged->session_generation, 3);
  EXPECT_EQ(acknowledged->updated_at_ms, kStartMS + 100);
  // 100 ms from the clock plus the 1800 ms display time gives 1900.
  EXPECT_EQ(acknowledged->display_until_ms, kStartMS + 1900);
  EXPECT_EQ(CountOf("SELECT count(*) FROM runtime_handoffs WHERE handoff_id='ho_1' AND "
                    "status='acknowledged' AND updated_at_ms=?",
                    {Param(kStartMS + 100)}),
            1);
  // Version 3 is the current one, so the refusal comes from the stage, which is no longer
  // verifying.
  auto again = store_->AcknowledgeSwitch(kCtx, "rt_1", 3);
  EXPECT_TRUE(!again && errors::Is(again.error(), kErrConflict));
}

// Takes one switch through its refusals, a successful activation and the handle reads that follow.
// The request is changed step by step, so the order of the blocks matters.
TEST_F(SessionsTest, ActivateSealsQuiescingAndMovesPackagingTransition) {
  Exec("INSERT INTO runtime_sessions VALUES('sw', 2, 3, 1)");
  InsertSegment("sw", 1, "quiescing");
  InsertSegment("sw", 2, "preparing", "claude_code");
  InsertTransition("rt_1", "sw", "packaging", 2, 10);
  const std::string before = Snapshot();

  // Everything fits except expected_generation, which is 1 while the session is at 2.
  ActivateRequest request{.session_id = "sw",
                          .ordinal = 2,
                          .expected_generation = 1,
                          .operation_id = "op-1",
                          .provider_handle = "acph_abc/def:1"};
  auto stale = store_->Activate(kCtx, request);
  EXPECT_TRUE(!stale && errors::Is(stale.error(), kErrConflict));
  request.expected_generation = 2;
  // With the generation corrected, ordinal 1 exists but is quiescing and gives a conflict. Ordinal
  // 9 has no segment and gives kErrNotFound.
  request.ordinal = 1;
  auto not_preparing = store_->Activate(kCtx, request);
  EXPECT_TRUE(!not_preparing && errors::Is(not_preparing.error(), kErrConflict));
  request.ordinal = 9;
  auto no_segment = store_->Activate(kCtx, request);
  EXPECT_TRUE(!no_segment && errors::Is(no_segment.error(), kErrNotFound));
  EXPECT_EQ(Snapshot(), before);

  // Each request has one bad field: generation 0, ordinal 0, a handle with a leading slash, a
  // handle of 513 characters, and an operation id with a dot. The rest is valid for this session,
  // so a missing check would let the activation through.
  for (auto bad : {ActivateRequest{.session_id = "sw",
                  .ordinal = 2,
                  .expected_generation = 0,
                  .operation_id = "op",
                  .provider_handle = "h"},
                   ActivateRequest{.session_id = "sw",
                   .ordinal = 0,
                   .expected_generation = 2,
                   .operation_id = "op",
                   .provider_handle = "h"},
                   ActivateRequest{.session_id = "sw",
                   .ordinal = 2,
                   .expected_generation = 2,
                   .operation_id = "op",
                   .provider_handle = "/h"},
                   ActivateRequest{.session_id = "sw",
                   .ordinal = 2,
                   .expected_generation = 2,
                   .operation_id = "op",
                   .provider_handle = std::string(513, 'h')},
                   ActivateRequest{.session_id = "sw",
                   .ordinal = 2,
                   .expected_generation = 2,
                   .operation_id = "op.1",
                   .provider_handle = "h"}}) {
    auto refused = store_->Activate(kCtx, bad);
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrInvalidRequest))
        << bad.provider_handle << " " << bad.operation_id;
  }

  clock_.Set(kStartMS + 100);
  request.ordinal = 2;
  auto activated = store_->Activate(kCtx, request);
  ASSERT_TRUE(activated) << activated.error().Message();
  // The session goes from generation 2 to 3. The segment was inserted with generation 1 and takes
  // the session's new value, not its own plus one.
  EXPECT_EQ(activated->generation, 3);
  ASSERT_TRUE(activated->active);
  EXPECT_EQ(activated->active->ordinal, 2);
  EXPECT_EQ(activated->active->generation, 3);
  EXPECT_EQ(activated->active->provider_handle, "acph_abc/def:1");
  // The former segment is sealed in the same step and carries the time of the activation.
  EXPECT_EQ(activated->history[0].status, kSegmentSealed);
  EXPECT_EQ(activated->history[0].updated_at_ms, kStartMS + 100);
  ASSERT_TRUE(activated->transition);
  // Activation moves the packaging transition to verifying and its version from 1 to 2.
  // Acknowledging it remains a separate call.
  EXPECT_EQ(activated->transition->stage, "verifying");
  EXPECT_EQ(activated->transition->phase, "verifying");
  EXPECT_EQ(activated->transition->version, 2);
  EXPECT_EQ(activated->transition->session_generation, 3);

  auto handle = store_->ProviderHandle(kCtx, "sw", 3);
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, "acph_abc/def:1");
  // Generation 2 was current before the activation and no longer gives access to the handle.
  auto other_generation = store_->ProviderHandle(kCtx, "sw", 2);
  EXPECT_TRUE(!other_generation && errors::Is(other_generation.error(), kErrConflict));
  // Activate would refuse a handle with a space, so it is written directly. This shows that
  // ProviderHandle checks the stored value too.
  Exec("UPDATE runtime_segments SET provider_handle='bad handle' WHERE ordinal=2");
  auto malformed = store_->ProviderHandle(kCtx, "sw", 3);
  EXPECT_TRUE(!malformed && errors::Is(malformed.error(), kErrConflict));
  // A null handle on an active segment is a conflict, not kErrNotFound, because the active row
  // itself was found.
  Exec("UPDATE runtime_segments SET provider_handle=NULL WHERE ordinal=2");
  auto null_handle = store_->ProviderHandle(kCtx, "sw", 3);
  EXPECT_TRUE(!null_handle && errors::Is(null_handle.error(), kErrConflict));
}

// Segment 1 is active, not quiescing, so sealing passes over it and activating segment 2 would
// leave two active ones. The database refuses that with a unique violation, which reaches the
// caller unchanged, and the unfinished transaction leaves no trace.
TEST_F(SessionsTest, ActivateBesideAnActiveSegmentRollsBack) {
  Exec("INSERT INTO runtime_sessions VALUES('two', 1, 3, 1)");
  InsertSegment("two", 1, "active");
  InsertSegment("two", 2, "preparing");
  const std::string before = Snapshot();
  auto got = store_->Activate(kCtx, {.session_id = "two",
                                     .ordinal = 2,
                                     .expected_generation = 1,
                                     .operation_id = "op",
                                     .provider_handle = "h"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(sql::IsUniqueViolation(got.error())) << got.error().Message();
  EXPECT_EQ(Snapshot(), before);
}

// The failing counterpart of activation: the same kind of starting state, but the old segment
// becomes active again and the switch ends as failed.
TEST_F(SessionsTest, FailPreparingReturnsTheQuiescingSegmentAndFailsTheSwitch) {
  Exec("INSERT INTO runtime_sessions VALUES('sw', 2, 3, 1)");
  InsertSegment("sw", 1, "quiescing");
  InsertSegment("sw", 2, "preparing", "claude_code");
  // Both transitions target ordinal 2. The older one is already acknowledged and is there to show
  // that failing the switch does not touch every transition of that ordinal.
  InsertTransition("rt_old", "sw", "acknowledged", 2, 5);
  InsertTransition("rt_1", "sw", "packaging", 2, 10);
  const std::string before = Snapshot();

  // Ordinal 1 is quiescing, so no preparing segment matches and the changed-row count is not 1.
  FailSegmentRequest request{.session_id = "sw",
                             .ordinal = 1,
                             .expected_generation = 2,
                             .operation_id = "",
                             .reason_code = "target_start_failed"};
  auto not_preparing = store_->FailPreparing(kCtx, request);
  EXPECT_TRUE(!not_preparing && errors::Is(not_preparing.error(), kErrConflict));
  request.ordinal = 2;
  request.expected_generation = 1;
  auto stale = store_->FailPreparing(kCtx, request);
  EXPECT_TRUE(!stale && errors::Is(stale.error(), kErrConflict));
  // The generation is still the stale 1 from the step before, yet the answer is an invalid
  // request: the reason code is checked before any row is read.
  request.reason_code = "Bad";
  auto bad_reason = store_->FailPreparing(kCtx, request);
  EXPECT_TRUE(!bad_reason && errors::Is(bad_reason.error(), kErrInvalidRequest));
  EXPECT_EQ(Snapshot(), before);

  request.reason_code = "target_start_failed";
  request.expected_generation = 2;
  auto failed = store_->FailPreparing(kCtx, request);
  ASSERT_TRUE(failed) << failed.error().Message();
  // A failure also moves the generation, from 2 to 3, just as an activation does.
  EXPECT_EQ(failed->generation, 3);
  ASSERT_TRUE(failed->active);
  // Segment 1 is active again and nothing is pending, so the session can go on with its former
  // host.
  EXPECT_EQ(failed->active->ordinal, 1);
  EXPECT_FALSE(failed->pending);
  EXPECT_EQ(failed->history[1].status, kSegmentFailed);
  EXPECT_EQ(failed->history[1].reason_code, "target_start_failed");
  ASSERT_TRUE(failed->transition);
  // rt_1 was created at 10 and rt_old at 5, so the session shows the failed switch as its newest
  // transition.
  EXPECT_EQ(failed->transition->id, "rt_1");
  EXPECT_EQ(failed->transition->stage, "failed");
  EXPECT_EQ(failed->transition->failure_reason, "target_start_failed");
  EXPECT_EQ(failed->transition->version, 2);
  // The acknowledged transition is left alone.
  EXPECT_EQ(CountOf("SELECT version FROM runtime_transitions WHERE transition_id='rt_old'"), 1);
}

// Checks both edges of the display window, the difference between asking for the newest and for a
// named transition, and the JSON of one row.
TEST_F(SessionsTest, GetTransitionDisplayWindowAndColumns) {
  Exec("INSERT INTO runtime_sessions VALUES('s', 7, 2, 1)");
  InsertTransition("rt_a", "s", "acknowledged", 2, 10);
  // No WHERE clause is needed, as the table holds a single transition here. The 2 in force_allowed
  // checks that any nonzero value reads as true, not just 1.
  Exec("UPDATE runtime_transitions SET display_until_ms=?, force_allowed=2",
       {Param(kStartMS + 1800)});
  // The clock stands exactly on the display limit, where the transition is still shown.
  clock_.Set(kStartMS + 1800);
  auto shown = store_->GetTransition(kCtx, "s", "");
  ASSERT_TRUE(shown && *shown) << (shown ? "" : shown.error().Message());
  EXPECT_TRUE((*shown)->force_allowed);
  // The 7 comes from the session row; the transition itself was inserted with expected_generation
  // 1.
  EXPECT_EQ((*shown)->session_generation, 7);
  EXPECT_EQ((*shown)->target_ordinal, 2);
  EXPECT_FALSE((*shown)->handoff_id);
  EXPECT_FALSE((*shown)->map_revision);
  EXPECT_EQ((*shown)->idempotency_key, "key-rt_a");
  EXPECT_EQ((*shown)->vantorel_session_id, "s");
  // One millisecond past the limit the call still succeeds but holds no transition. Naming the
  // same row returns it, and Get hides it like the unnamed read.
  clock_.Set(kStartMS + 1801);
  auto hidden = store_->GetTransition(kCtx, "s", "");
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  auto named = store_->GetTransition(kCtx, "s", "rt_a");
  ASSERT_TRUE(named && *named);
  auto session = store_->Get(kCtx, "s");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->transition);

  auto json = domain::TaggedJSON(**named);
  ASSERT_TRUE(json);
  // The idempotency key and the session id are set on the object, as checked above, but do not
  // appear in the JSON. The last number is kStartMS + 1800, so kStartMS is 1760000000000.
  EXPECT_EQ(*json,
            R"({"id":"rt_a","version":1,"phase":"acknowledged","stage":"acknowledged",)"
            R"("mode":"normal","from_ordinal":1,"from_host_id":"codex","target_ordinal":2,)"
            R"("target_host_id":"claude_code","session_generation":7,"expected_generation":1,)"
            R"("handoff_id":null,"map_revision":null,"map_hash":null,"risk_code":null,)"
            R"("blocking_reason":null,"failure_reason":null,"consistency_code":null,)"
            R"("force_allowed":true,"force_block_reason":"adapter_cancellation_unproven",)"
            R"("created_at_ms":10,"updated_at_ms":10,"display_until_ms":1760000001800})");

  auto none = store_->GetTransition(kCtx, "s", "rt_missing");
  EXPECT_TRUE(!none && errors::Is(none.error(), kErrNotFound));
  // A dot is refused in a transition id, although session ids may contain one.
  auto bad = store_->GetTransition(kCtx, "s", "rt.a");
  EXPECT_TRUE(!bad && errors::Is(bad.error(), kErrInvalidRequest));
  // With foreign keys enforced, a transition without its session row could not be inserted.
  // Switching them off reaches the case where the transition is found but the session's generation
  // is not.
  Exec("PRAGMA foreign_keys=OFF");
  InsertTransition("rt_orphan", "gone", "preparing", 2, 10);
  auto orphan = store_->GetTransition(kCtx, "gone", "");
  EXPECT_TRUE(!orphan && errors::Is(orphan.error(), kErrNotFound));
}

}  // namespace
}  // namespace darovidiz::sessionhost
