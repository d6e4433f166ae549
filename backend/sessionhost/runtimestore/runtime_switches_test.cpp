/*
 * Drives a runtime store through the switch of a session from one host to another and checks the
 * rows it leaves in a SQLite database. The normal path is begin, prepare and attach a handoff,
 * commit, activate, acknowledge; FailSwitch and CancelSwitch end a switch early. Changes to a
 * transition name the version the caller last saw, and a commit also depends on the session's
 * generation, so a stale caller gets a conflict. The first fixture supplies matching requests, and
 * a second one builds on it to start from a committed switch and test the preparation of the
 * target. Refusals are mostly proved by comparing a Snapshot taken before the call with one taken
 * after it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/oracle/oracle.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

// The helpers' defaults fit together: Switch and HandoffFor name session s1 and share the key sw1,
// and the generation asked for is the one SeedSession stores. A test that changes one default
// therefore breaks one rule at a time.
class SwitchTest : public RuntimeStoreTest {
 protected:
  // Session s1 at generation 3, next ordinal 3: segment 1 sealed on claude_code (handle hc),
  // segment 2 active on codex.
  void SeedSession(bool claude_ran_before = true) {
    // Generation and next ordinal are both 3, so the segment a switch adds gets ordinal 3 and
    // leaves the next ordinal at 4.
    Exec("INSERT INTO runtime_sessions VALUES('s1', 3, 3, 1)");
    // Decides what the target segment inherits. With a sealed claude_code segment, the commit
    // reuses its handle hc; with codex in both segments there is no earlier conversation on the
    // target host to return to.
    if (claude_ran_before) {
      Exec(
          "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'claude_code', 'sealed', 'hc', NULL, "
          "1, 1)");
    } else {
      Exec("INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'sealed', 'h1', NULL, 1, 1)");
    }
    // The active segment carries the session's own generation, 3. It keeps that number after the
    // commit, when the session and the new segment are at 4.
    Exec("INSERT INTO runtime_segments VALUES('s1', 2, 3, 'codex', 'active', 'h2', NULL, 1, 1)");
  }
  // Needs SeedSession first, since the default generation of 3 has to equal the stored one for a
  // new switch to be accepted.
  SwitchRequest Switch(std::string key = "sw1", std::string host = "claude_code",
                       int64_t generation = 3) {
    SwitchRequest r;
    r.session_id = "s1";
    r.target_host_id = std::move(host);
    r.expected_generation = generation;
    r.idempotency_key = std::move(key);
    return r;
  }
  // Leaves the checkpoint unset, which the envelope must show as null. The goal and the workspace
  // map get different hashes, so a mix-up of the two would show in the stored payload.
  HandoffRequest HandoffFor(std::string key = "sw1") {
    HandoffRequest h;
    h.id = "hd_1";
    h.session_id = "s1";
    h.from_segment_id = "seg_2";
    h.to_segment_id = "seg_3";
    h.idempotency_key = std::move(key);
    h.goal = ArtifactReference{"goal_1", kFingerprintA};
    h.workspace_map = WorkspaceMapReference{7, kFingerprintB};
    return h;
  }
  // Joins stage, phase and version of the newest transition, as in "packaging:packaging:3", so one
  // comparison covers all three. Rows created in the same millisecond have no defined order, so
  // use it where one transition exists.
  std::string Stage() {
    sql::Row row = raw_.With(platform::sync::Background())
                       .QueryRow(
                           "SELECT stage || ':' || phase || ':' || version FROM "
                           "runtime_transitions ORDER BY created_at_ms DESC LIMIT 1");
    std::string out;
    EXPECT_TRUE(row.Scan(&out));
    return out;
  }
  // Runs the switch up to packaging; gives the transition id.
  std::string ToPackaging() {
    // The checks here are EXPECT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a string.
    auto begun = store_->BeginSwitch(kCtx, Switch());
    EXPECT_TRUE(begun) << begun.error().Message();
    auto handoff = store_->PrepareHandoff(kCtx, HandoffFor());
    EXPECT_TRUE(handoff) << handoff.error().Message();
    // The expected versions follow the path: begin leaves version 1, attaching expects 1 and
    // leaves 2, and the commit expects 2 and leaves 3.
    auto attached = store_->AttachHandoff(kCtx, begun->id, 1, *handoff);
    EXPECT_TRUE(attached) << attached.error().Message();
    auto committed = store_->CommitSwitch(kCtx, begun->id, 2);
    EXPECT_TRUE(committed) << committed.error().Message();
    return begun->id;
  }
};

// Recomputes the hashes in Python, independently of the C++ code, so a change to the tag, the
// field order or the zero byte between the parts is caught. Such a change would keep stored
// requests from matching their repeats.
TEST_F(SwitchTest, FingerprintsAndTransitionIDAgainstTheOracle) {
  SwitchRequest plain = Switch();
  SwitchRequest selected = Switch();
  // Choosing a model moves the request to the second form, with its own tag and further parts
  // after the generation. A plain request keeps the shorter form.
  selected.target_model = "opus";
  auto want = platform::oracle::RunPython(
      "import hashlib\n"
      "h=lambda *p: hashlib.sha256(b'\\x00'.join(x.encode() for x in p)).hexdigest()\n"
      "print(h('switch','s1','claude_code','3'))\n"
      "print(h('switch-selection-v1','s1','claude_code','3','opus','',''))\n"
      "print('rt_'+h('s1','sw1'))\n");
  ASSERT_TRUE(want);
  // Python's print ends each line with a newline, hence the one after the last value too.
  EXPECT_EQ(SwitchRequestFingerprint(plain) + "\n" + SwitchRequestFingerprint(selected) + "\n" +
                Opaque("rt_", {"s1", "sw1"}) + "\n",
            *want);
  // The key takes no part.
  EXPECT_EQ(SwitchRequestFingerprint(Switch("other")), SwitchRequestFingerprint(plain));
}

// Follows one transition to its end. Its version goes 1 at begin, 2 at attach, 3 at commit and 4
// at activation, while the session's generation goes from 3 to 4 at the commit and to 5 at
// activation.
TEST_F(SwitchTest, AFullSwitchBackToAnEarlierHostResumesItsConversation) {
  SeedSession();
  auto begun = store_->BeginSwitch(kCtx, Switch());
  ASSERT_TRUE(begun) << begun.error().Message();
  // The id is derived from session and key, so a repeated begin can find its transition without
  // any id from the caller.
  EXPECT_EQ(begun->id, Opaque("rt_", {"s1", "sw1"}));
  EXPECT_EQ(begun->stage, "preparing");
  EXPECT_EQ(begun->mode, "normal");
  EXPECT_EQ(begun->version, 1);
  EXPECT_EQ(begun->from_ordinal, 2);
  EXPECT_EQ(begun->from_host_id, "codex");
  EXPECT_EQ(begun->target_ordinal, std::optional<int64_t>(3));
  EXPECT_EQ(begun->force_block_reason, std::optional<std::string>("adapter_cancellation_unproven"));

  // A second key while this one is open, and a switch to the active host, conflict.
  EXPECT_TRUE(errors::Is(store_->BeginSwitch(kCtx, Switch("sw2")).error(), kErrConflict));

  // Preparing takes no transition id or version. The handoff stands by itself until AttachHandoff
  // ties it to the switch.
  auto handoff = store_->PrepareHandoff(kCtx, HandoffFor());
  ASSERT_TRUE(handoff) << handoff.error().Message();
  EXPECT_EQ(handoff->status, "prepared");
  // The stored envelope, read back by Python: its keys in order and its SHA-256.
  auto envelope = platform::oracle::RunCommand(
      {"sqlite3", path_,
       "SELECT CAST(payload_json AS TEXT) || char(10) || content_hash FROM runtime_handoffs"});
  ASSERT_TRUE(envelope);
  auto checked = platform::oracle::RunPython(
      "import hashlib,json,sys\n"
      "payload,digest=sys.argv[1].rstrip('\\n').split('\\n')\n"
      "d=json.loads(payload)\n"
      "print(list(d))\n"
      "print(d['goal'], d['checkpoint'], d['workspace_map'])\n"
      "print(hashlib.sha256(payload.encode()).hexdigest()==digest, ' ' in payload)\n",
      {*envelope});
  ASSERT_TRUE(checked);
  // The absent checkpoint stays in the envelope as null instead of being dropped, the key order is
  // fixed, and there is no space in the payload. The hash covers these exact bytes, so any of
  // these changes would alter it.
  EXPECT_EQ(*checked,
            "['envelope_id', 'session_id', 'from_segment_id', 'to_segment_id', 'goal', "
            "'checkpoint', 'workspace_map']\n"
            "{'artifact_id': 'goal_1', 'content_hash': '" +
                kFingerprintA + "'} None {'revision': 7, 'content_hash': '" + kFingerprintB +
                "'}\n"
                "True False\n");
  // In the table the missing checkpoint is NULL in both columns, not an empty text.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_handoffs WHERE checkpoint_id IS NULL AND "
                    "checkpoint_hash IS NULL AND goal_id='goal_1'"),
            1);

  auto attached = store_->AttachHandoff(kCtx, begun->id, 1, *handoff);
  ASSERT_TRUE(attached) << attached.error().Message();
  EXPECT_EQ(attached->stage, "quiescing");
  // The transition takes over the revision 7 from the handoff's workspace map.
  EXPECT_EQ(attached->map_revision, std::optional<int64_t>(7));
  // Version 2 is the current one, as the commit below shows by accepting it. The refusal is thus
  // about the stage: a switch that already has its handoff takes no second one.
  EXPECT_TRUE(
      errors::Is(store_->AttachHandoff(kCtx, begun->id, 2, *handoff).error(), kErrConflict));

  clock_.Set(kStartMS + 5);
  auto committed = store_->CommitSwitch(kCtx, begun->id, 2);
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_EQ(committed->generation, 4);
  EXPECT_EQ(Stage(), "packaging:packaging:3");
  EXPECT_EQ(CountOf("SELECT next_ordinal FROM runtime_sessions"), 4);
  // The source is not sealed yet. It stays at generation 3 and quiesces, so that it can be made
  // active again if the switch fails.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=2 AND "
                    "status='quiescing' AND generation=3"),
            1);
  // The handle hc comes from sealed segment 1, the earlier run on claude_code, and the reason code
  // records that the segment returns to that conversation.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND generation=4 AND "
                    "host_id='claude_code' AND status='preparing' AND provider_handle='hc' AND "
                    "reason_code='native_session_return'"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_handoffs WHERE status='delivered'"), 1);

  // A repeat of the begin reports the switch as it is now and writes nothing; the same key
  // with another selection conflicts. The delivered handoff replays too.
  const std::string before = Snapshot();
  // This request still names generation 3 although the session is at 4. It passes because a repeat
  // is recognised by key and fingerprint; held to the rule for a new begin, it would be a
  // conflict.
  auto replayed = store_->BeginSwitch(kCtx, Switch());
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(replayed->stage, "packaging");
  EXPECT_EQ(replayed->session_generation, 4);
  SwitchRequest other = Switch();
  // The model is part of the fingerprint and the key is not, so the key sw1 now stands for two
  // different requests.
  other.target_model = "opus";
  EXPECT_TRUE(errors::Is(store_->BeginSwitch(kCtx, other).error(), kErrConflict));
  auto again = store_->PrepareHandoff(kCtx, HandoffFor());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, "delivered");
  EXPECT_EQ(again->content_hash, handoff->content_hash);
  EXPECT_EQ(Snapshot(), before);

  // Version 3 is current, but the switch is still packaging. It can be acknowledged once Activate
  // has moved it to verifying.
  EXPECT_TRUE(errors::Is(store_->AcknowledgeSwitch(kCtx, begun->id, 3).error(), kErrConflict));
  // Activate is given no transition id or version, yet it also moves the open switch from
  // packaging at version 3 to verifying at version 4.
  auto activated = store_->Activate(kCtx, {.session_id = "s1",
                                           .ordinal = 3,
                                           .expected_generation = 4,
                                           .operation_id = "op1",
                                           .provider_handle = "hc"});
  ASSERT_TRUE(activated) << activated.error().Message();
  EXPECT_EQ(activated->generation, 5);
  EXPECT_EQ(Stage(), "verifying:verifying:4");

  clock_.Set(kStartMS + 9);
  auto acknowledged = store_->AcknowledgeSwitch(kCtx, begun->id, 4);
  ASSERT_TRUE(acknowledged) << acknowledged.error().Message();
  EXPECT_EQ(acknowledged->stage, "acknowledged");
  // The display time runs for 1800 ms from the acknowledgement, not from the begin: the clock
  // stands at kStartMS + 9, so the end is kStartMS + 1809.
  EXPECT_EQ(acknowledged->display_until_ms, std::optional<int64_t>(kStartMS + 9 + 1800));
  // Acknowledging leaves the generation where activation put it.
  EXPECT_EQ(acknowledged->session_generation, 5);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_handoffs WHERE status='acknowledged'"), 1);
  // An acknowledged switch is finished and can no longer be failed.
  EXPECT_TRUE(errors::Is(store_->FailSwitch(kCtx, begun->id, 5, "late").error(), kErrConflict));
}

TEST_F(SwitchTest, ASwitchToANewHostStartsWithoutAConversation) {
  SeedSession(false);
  ToPackaging();
  // The codex handles h1 and h2 belong to another host and must not be carried over, so the new
  // segment has neither a handle nor the reason code of a return.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND "
                    "provider_handle IS NULL AND reason_code IS NULL AND status='preparing'"),
            1);
}

// After the commit a failure has to undo work on both segments and the handoff, unlike a failure
// during preparing, which touches the transition alone.
TEST_F(SwitchTest, FailingAfterTheCommitRestoresTheSource) {
  SeedSession();
  const std::string id = ToPackaging();
  clock_.Set(kStartMS + 3);
  auto failed = store_->FailSwitch(kCtx, id, 3, "handoff_ack_failed");
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->stage, "failed");
  EXPECT_EQ(failed->failure_reason, std::optional<std::string>("handoff_ack_failed"));
  EXPECT_EQ(failed->version, 4);
  // Failing keeps the generation the commit set. CancelSwitch differs here, since it moves the
  // session on to a new generation.
  EXPECT_EQ(CountOf("SELECT generation FROM runtime_sessions"), 4);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND status='failed' "
                    "AND reason_code='handoff_ack_failed'"),
            1);
  // The source becomes active again and its time is that of the failure, not that of the seed.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=2 AND status='active' "
                    "AND updated_at_ms=?",
                    {sql::Param(kStartMS + 3)}),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_handoffs WHERE status='failed' AND "
                    "failure_reason='handoff_ack_failed'"),
            1);
  // Version 4 is current, so this conflict comes from the switch having failed already and not
  // from a stale version.
  EXPECT_TRUE(errors::Is(store_->FailSwitch(kCtx, id, 4, "again").error(), kErrConflict));
  // Another switch may begin once this one has failed.
  EXPECT_TRUE(store_->BeginSwitch(kCtx, Switch("sw2", "claude_code", 4)));
}

TEST_F(SwitchTest, FailingWhilePreparingChangesNoSegment) {
  SeedSession();
  auto begun = store_->BeginSwitch(kCtx, Switch());
  ASSERT_TRUE(begun);
  const std::string before = Snapshot();
  // The version is right here and the reason is at fault: the capital letter makes it an invalid
  // request, where the lower-case reasons in these tests are accepted.
  EXPECT_TRUE(
      errors::Is(store_->FailSwitch(kCtx, begun->id, 1, "Bad").error(), kErrInvalidRequest));
  // The transition is still at version 1, so naming 2 is a conflict even though the number is
  // higher.
  EXPECT_TRUE(errors::Is(store_->FailSwitch(kCtx, begun->id, 2, "stale").error(), kErrConflict));
  EXPECT_TRUE(errors::Is(store_->FailSwitch(kCtx, "rt_unknown", 1, "x").error(), kErrNotFound));
  auto failed = store_->FailSwitch(kCtx, begun->id, 1, "workspace_map_unavailable");
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->stage, "failed");
  // Only the transition row changed.
  Exec(
      "UPDATE runtime_transitions SET stage='preparing', phase='preparing', version=1, "
      "failure_reason=NULL");
  // The update above puts back the four columns a failure is expected to change. Anything else it
  // wrote, in this row or another table, would make the snapshots differ.
  EXPECT_EQ(Snapshot(), before);
}

// Separates the three kinds of refusal: a malformed request is invalid, a well-formed one that
// does not fit the stored state is a conflict, and a session that does not exist is not found.
TEST_F(SwitchTest, BeginRefusals) {
  SeedSession();
  struct Case {
    const char* name;
    SwitchRequest request;
    const errors::Error* want;
  };
  SwitchRequest no_session = Switch();
  no_session.session_id = "s2";
  // Each request differs from the accepted default in one respect. Generation 0 can never be valid
  // and is refused as such, while 2 is a possible value that merely differs from the stored 3.
  const Case cases[] = {
      {"the active host", Switch("sw1", "codex"), &kErrConflict},
      {"an unknown host", Switch("sw1", "grok_build"), &kErrInvalidRequest},
      {"generation 0", Switch("sw1", "claude_code", 0), &kErrInvalidRequest},
      {"a moved generation", Switch("sw1", "claude_code", 2), &kErrConflict},
      {"a bad key", Switch("sw 1"), &kErrInvalidRequest},
      {"no session", no_session, &kErrNotFound},
  };
  // One snapshot serves the whole loop, since none of the refused requests may write a row.
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    auto refused = store_->BeginSwitch(kCtx, c.request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), *c.want))
        << c.name << ": " << refused.error().Message();
  }
  EXPECT_EQ(Snapshot(), before);

  // Turn work holds the session.
  Exec(
      "INSERT INTO runtime_turn_admissions VALUES('s1', 'ta_1', 'key', ?, 2, 3, 'codex', NULL, "
      "'dispatching', 1)",
      {sql::Param(kFingerprintA)});
  // The admission is on the active segment, ordinal 2 at generation 3. While it exists the same
  // request that succeeds below is refused.
  EXPECT_TRUE(errors::Is(store_->BeginSwitch(kCtx, Switch()).error(), kErrConflict));
  Exec("DELETE FROM runtime_turn_admissions");

  // A reserved fence refuses a begin, and a repeat of an earlier begin too.
  ASSERT_TRUE(store_->BeginSwitch(kCtx, Switch()));
  // The switch sw1 is open by now, so without this row the next call would be an accepted repeat.
  // The fence is therefore looked at before a repeat is answered.
  Exec("INSERT INTO runtime_policy_revisions VALUES('s1', 'policyfence_x', 'k', ?, 3, 1)",
       {sql::Param(kFingerprintA)});
  EXPECT_TRUE(errors::Is(store_->BeginSwitch(kCtx, Switch()).error(), kErrConflict));
}

TEST_F(SwitchTest, HandoffRules) {
  SeedSession();
  struct Case {
    const char* name;
    void (*edit)(HandoffRequest&);
  };
  // Each edit starts from a valid request and breaks one rule. The upper-case hash has the right
  // length and only hex digits, so its case alone is refused; the goal hash is one digit short of
  // 64.
  const Case invalid[] = {
      {"equal segment ids", [](HandoffRequest& h) { h.to_segment_id = h.from_segment_id; }},
      {"map revision 0", [](HandoffRequest& h) { h.workspace_map.revision = 0; }},
      {"upper-case map hash",
       [](HandoffRequest& h) { h.workspace_map.content_hash = std::string(64, 'A'); }},
      {"goal hash of 63 digits", [](HandoffRequest& h) { h.goal->content_hash.pop_back(); }},
      {"bad checkpoint id",
       [](HandoffRequest& h) {
         h.checkpoint = ArtifactReference{"-x", kFingerprintA};
       }},
      {"bad handoff id", [](HandoffRequest& h) { h.id = "hd 1"; }},
  };
  for (const Case& c : invalid) {
    HandoffRequest h = HandoffFor();
    c.edit(h);
    auto refused = store_->PrepareHandoff(kCtx, h);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrInvalidRequest)) << c.name;
  }
  // Envelopes that differ only in the checkpoint's hash differ.
  HandoffRequest a = HandoffFor(), b = HandoffFor();
  a.checkpoint = ArtifactReference{"cp_1", kFingerprintA};
  b.checkpoint = ArtifactReference{"cp_1", kFingerprintB};
  EXPECT_NE(*HandoffEnvelopeJSON(a), *HandoffEnvelopeJSON(b));

  // Stores hd_1 under the key sw1; the next two requests each collide with one of these two
  // values.
  ASSERT_TRUE(store_->PrepareHandoff(kCtx, HandoffFor()));
  HandoffRequest other_goal = HandoffFor();
  other_goal.goal->content_hash = kFingerprintB;
  // The same key with other content is a conflict, just as with a repeated begin.
  EXPECT_TRUE(errors::Is(store_->PrepareHandoff(kCtx, other_goal).error(), kErrConflict));
  // A new key with a stored id fails in the database.
  auto reused = store_->PrepareHandoff(kCtx, HandoffFor("sw2"));
  ASSERT_FALSE(reused);
  // The id hd_1 is taken, but the key is new, so no earlier request is found to compare with. The
  // error comes from the insert and is not reported as a conflict.
  EXPECT_FALSE(errors::Is(reused.error(), kErrConflict));

  // The handoff of another session cannot be attached.
  auto begun = store_->BeginSwitch(kCtx, Switch());
  ASSERT_TRUE(begun);
  // This value is built in memory and hd_9 was never stored, so the attach cannot rely on the
  // object it is handed.
  Handoff foreign;
  foreign.id = "hd_9";
  foreign.session_id = "s1";
  foreign.workspace_map = WorkspaceMapReference{7, kFingerprintB};
  const std::string before = Snapshot();
  EXPECT_TRUE(errors::Is(store_->AttachHandoff(kCtx, begun->id, 1, foreign).error(), kErrConflict));
  EXPECT_EQ(Snapshot(), before);

  // A stored handoff of another session, or one no longer prepared, cannot be attached either.
  Exec("INSERT INTO runtime_sessions VALUES('s2', 1, 1, 1)");
  HandoffRequest theirs = HandoffFor("sw9");
  theirs.id = "hd_2";
  theirs.session_id = "s2";
  auto stored = store_->PrepareHandoff(kCtx, theirs);
  ASSERT_TRUE(stored) << stored.error().Message();
  // A new snapshot is needed because the second session and its handoff were added on purpose.
  const std::string with_theirs = Snapshot();
  EXPECT_TRUE(errors::Is(store_->AttachHandoff(kCtx, begun->id, 1, *stored).error(), kErrConflict));
  EXPECT_EQ(Snapshot(), with_theirs);
  // This is a repeat of the handoff stored earlier, so it returns hd_1 and adds no row.
  auto own = store_->PrepareHandoff(kCtx, HandoffFor());
  ASSERT_TRUE(own) << own.error().Message();
  for (const char* status : {"delivered", "failed"}) {
    SCOPED_TRACE(status);
    // The object in hand still says prepared while the row changes underneath it. The refusal
    // shows that the stored status decides.
    Exec(std::string("UPDATE runtime_handoffs SET status='") + status +
         "' WHERE handoff_id='hd_1'");
    const std::string held = Snapshot();
    EXPECT_TRUE(errors::Is(store_->AttachHandoff(kCtx, begun->id, 1, *own).error(), kErrConflict));
    EXPECT_EQ(Snapshot(), held);
  }
  Exec("UPDATE runtime_handoffs SET status='prepared' WHERE handoff_id='hd_1'");
  // Version 1 is still accepted, so none of the refused attaches moved the transition on.
  EXPECT_TRUE(store_->AttachHandoff(kCtx, begun->id, 1, *own));
}

TEST_F(SwitchTest, ACommitAfterATurnMovedTheGenerationChangesNothing) {
  SeedSession();
  auto begun = store_->BeginSwitch(kCtx, Switch());
  ASSERT_TRUE(begun);
  auto handoff = store_->PrepareHandoff(kCtx, HandoffFor());
  ASSERT_TRUE(handoff);
  ASSERT_TRUE(store_->AttachHandoff(kCtx, begun->id, 1, *handoff));
  // Moves the session's generation without touching the transition, as turn work may do between
  // attach and commit. The switch was begun at generation 3.
  Exec("UPDATE runtime_sessions SET generation=4");
  const std::string before = Snapshot();
  // The transition's version 2 is correct here, so the moved generation alone causes the conflict.
  // The next call adds a stale version, and the last one names an unknown transition.
  EXPECT_TRUE(errors::Is(store_->CommitSwitch(kCtx, begun->id, 2).error(), kErrConflict));
  EXPECT_TRUE(errors::Is(store_->CommitSwitch(kCtx, begun->id, 1).error(), kErrConflict));
  EXPECT_TRUE(errors::Is(store_->CommitSwitch(kCtx, "rt_none", 2).error(), kErrNotFound));
  EXPECT_EQ(Snapshot(), before);
}

// Switch-target preparations and the switch cancel over a committed switch to a new host:
// session s1 at generation 4, segment 2 quiescing on codex, segment 3 preparing on claude_code,
// the transition at version 3.
class SwitchTargetStoreTest : public SwitchTest {
 protected:
  // The target host must be new to the session. With SeedSession's default the target segment
  // would carry the handle hc, and a cancel is refused once the target has a handle.
  void SetUp() override {
    SwitchTest::SetUp();
    SeedSession(false);
    id_ = ToPackaging();
  }
  // The values repeat what the committed switch left: ordinal 3 at generation 4 on claude_code.
  // The selection digest is A and the plan digest B, so later calls that pass the wrong one of the
  // two are caught.
  TargetPreparationRequest Reservation(std::string owner = "owner-a") {
    TargetPreparationRequest r;
    r.session_id = "s1";
    r.transition_id = id_;
    r.host_id = "claude_code";
    r.generation = 4;
    r.ordinal = 3;
    r.lease_id = "lease-1";
    r.lease_generation = 2;
    r.config_revision = std::string(kTargetPreparationConfigRevision);
    r.owner_id = std::move(owner);
    r.selection_digest = kFingerprintA;
    r.plan_digest = kFingerprintB;
    return r;
  }
  // Gives status, reason and claiming turn in one text, as in "claimed||t-1" for a row without a
  // reason. The query has no filter, so it relies on each test having at most one preparation.
  std::string Row() {
    sql::Row row = raw_.With(platform::sync::Background())
                       .QueryRow(
                           "SELECT status || '|' || reason_code || '|' || claimed_turn_key FROM "
                           "runtime_target_preparations");
    std::string out;
    if (!row.Scan(&out)) return "<none>";
    return out;
  }
  // A prepared (not dispatched) admission of turn t-1 on the target segment.
  void Admit(std::string_view state = "prepared") {
    // The row names the target segment, ordinal 3 at generation 4, and the transition itself. Its
    // key t-1 and fingerprint A are the ones ClaimOf uses, so a claim matches this admission.
    Exec(
        "INSERT INTO runtime_turn_admissions VALUES('s1', 'ta_1', 't-1', ?, 3, 4, "
        "'claude_code', ?, ?, 1)",
        {sql::Param(kFingerprintA), sql::Param(id_), sql::Param(state)});
  }
  // The lease and its generation 2 come from Reservation, the turn and its fingerprint from Admit.
  // A claim has to agree with both.
  TargetPreparationClaim ClaimOf() { return {"s1", id_, 4, 3, "lease-1", 2, "t-1", kFingerprintA}; }
  // The defaults are the state right after the commit, generation 4 and version 3. The host may be
  // the source or the target of the switch; a third one is refused.
  Result<Transition> Cancel(std::string_view host = "codex", int64_t generation = 4,
                            int64_t version = 3, std::string_view owner = "owner-a") {
    return store_->CancelSwitch(kCtx, "s1", id_, host, generation, version, owner);
  }
  // Set by SetUp for each test; the helpers above use it, so they cannot run before the switch is
  // committed.
  std::string id_;
};

// A reservation is made once, only while the switch is exactly packaging; its repeat (by any
// owner) gives the stored row, another selection, plan, lease or host is a conflict; the row
// then goes reserved, dispatched and ready for its owner and plan, is claimed by the admitted
// turn and consumed by it once the switch committed onto the target, each change only from its
// own state.
TEST_F(SwitchTargetStoreTest, APreparationIsReservedOnceAndClaimedByOneTurn) {
  TargetPreparationRequest bad = Reservation();
  bad.config_revision = "switch-target-lifecycle-v2";
  EXPECT_TRUE(errors::Is(store_->ReserveTargetPreparation(kCtx, bad).error(), kErrInvalidRequest));
  bad = Reservation();
  bad.generation = 3;
  // The switch packages at generation 4, so a reservation for 3 is well formed but out of date.
  EXPECT_TRUE(errors::Is(store_->ReserveTargetPreparation(kCtx, bad).error(), kErrConflict));
  auto made = store_->ReserveTargetPreparation(kCtx, Reservation());
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  // The id is derived from session and transition, so a repeated reservation leads to the same
  // row.
  EXPECT_EQ(made->row.id, Opaque("wp_", {"s1", id_}));
  EXPECT_EQ(made->row.status, "reserved");
  auto again = store_->ReserveTargetPreparation(kCtx, Reservation());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->row, made->row);
  auto foreign = store_->ReserveTargetPreparation(kCtx, Reservation("owner-b"));
  ASSERT_TRUE(foreign) << foreign.error().Message();
  EXPECT_FALSE(foreign->created);
  // The equal row shows that a second caller does not take over the preparation: it stays with
  // owner-a, and created tells the caller that somebody else made it.
  EXPECT_EQ(foreign->row, made->row);
  for (const auto& edit : std::vector<std::function<void(TargetPreparationRequest&)>>{
           [](TargetPreparationRequest& r) { r.selection_digest = kFingerprintB; },
           [](TargetPreparationRequest& r) { r.plan_digest = kFingerprintA; },
           [](TargetPreparationRequest& r) { r.lease_generation = 3; },
           [](TargetPreparationRequest& r) { r.host_id = "codex"; }}) {
    TargetPreparationRequest other = Reservation();
    edit(other);
    EXPECT_TRUE(errors::Is(store_->ReserveTargetPreparation(kCtx, other).error(), kErrConflict));
  }
  const std::string wp = made->row.id;

  const std::string b = kFingerprintB;
  // The row is still reserved, and completing needs a dispatched one. The two calls after it fail
  // on the owner and on the plan digest.
  EXPECT_TRUE(errors::Is(store_->CompleteTargetPreparation(kCtx, wp, "owner-a", b, "{}").error(),
                         kErrConflict));
  EXPECT_TRUE(errors::Is(store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-b", b).error(),
                         kErrConflict));
  EXPECT_TRUE(errors::Is(
      store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-a", kFingerprintA).error(),
      kErrConflict));
  EXPECT_EQ(Row(), "reserved||");
  ASSERT_TRUE(store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-a", b));
  // Unlike a repeated completion, a repeated mark is a conflict. Success is given once, so two
  // callers cannot both take it as leave to send the request.
  EXPECT_TRUE(errors::Is(store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-a", b).error(),
                         kErrConflict));
  struct Receipt {
    size_t bytes;
    const errors::Error& want;
  };
  // A receipt must hold from 1 to 16384 bytes; 0 and 16385 lie just outside.
  for (const Receipt& r : {Receipt{0, kErrInvalidRequest}, Receipt{16385, kErrInvalidRequest}}) {
    EXPECT_TRUE(errors::Is(
        store_->CompleteTargetPreparation(kCtx, wp, "owner-a", b, std::string(r.bytes, 'x'))
            .error(),
        r.want))
        << r.bytes;
  }
  EXPECT_EQ(Row(), "dispatched||");
  // Only its owner completes it, with the plan it dispatched.
  struct Completion {
    const char* name;
    std::string owner, plan;
  };
  for (const Completion& c : {Completion{"another owner", "owner-b", b},
                              Completion{"another plan", "owner-a", kFingerprintA}}) {
    // The receipt itself is acceptable here, so the refusal can only come from the owner or the
    // plan.
    Status got =
        store_->CompleteTargetPreparation(kCtx, wp, c.owner, c.plan, R"({"provider_handle":"h"})");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrConflict)) << c.name;
    EXPECT_EQ(Row(), "dispatched||") << c.name;
  }
  ASSERT_TRUE(
      store_->CompleteTargetPreparation(kCtx, wp, "owner-a", b, R"({"provider_handle":"h"})"));
  // The same receipt again passes; another is a conflict.
  ASSERT_TRUE(
      store_->CompleteTargetPreparation(kCtx, wp, "owner-a", b, R"({"provider_handle":"h"})"));
  // At 16384 bytes the receipt is within the limit, so the answer is a conflict with the stored
  // one and not an invalid request.
  EXPECT_TRUE(errors::Is(
      store_->CompleteTargetPreparation(kCtx, wp, "owner-a", b, std::string(16384, 'x')).error(),
      kErrConflict));
  auto ready = store_->LookupTargetPreparation(kCtx, "s1", id_);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->receipt, std::optional<std::string>(R"({"provider_handle":"h"})"));

  // No admission of the turn yet, or another lease: no claim.
  EXPECT_TRUE(errors::Is(store_->ClaimTargetPreparation(kCtx, ClaimOf()).error(), kErrConflict));
  Admit();
  TargetPreparationClaim other = ClaimOf();
  // The preparation was reserved under lease generation 2. A claim made under a later lease must
  // not take over what an earlier one prepared.
  other.lease_generation = 3;
  EXPECT_TRUE(errors::Is(store_->ClaimTargetPreparation(kCtx, other).error(), kErrConflict));
  ASSERT_TRUE(store_->ClaimTargetPreparation(kCtx, ClaimOf()));
  // The same claim again succeeds, so a caller that lost the first answer can repeat it.
  ASSERT_TRUE(store_->ClaimTargetPreparation(kCtx, ClaimOf()));
  EXPECT_EQ(Row(), "claimed||t-1");
  // The row is claimed by t-1, so another turn cannot consume it even with the same fingerprint.
  EXPECT_TRUE(errors::Is(store_->ConsumeTargetPreparation(kCtx, wp, "t-2", kFingerprintA).error(),
                         kErrConflict));
  // Not before the switch committed onto the target.
  EXPECT_TRUE(errors::Is(store_->ConsumeTargetPreparation(kCtx, wp, "t-1", kFingerprintA).error(),
                         kErrConflict));
  // These updates set by hand the state of a finished commit onto the target: session and target
  // segment at generation 5, the target active with the handle h from the receipt, and the source
  // sealed.
  Exec("UPDATE runtime_sessions SET generation=5");
  Exec(
      "UPDATE runtime_segments SET status='active', generation=5, provider_handle='h' "
      "WHERE ordinal=3");
  Exec("UPDATE runtime_segments SET status='sealed' WHERE ordinal=2");
  EXPECT_TRUE(errors::Is(store_->ConsumeTargetPreparation(kCtx, wp, "t-1", kFingerprintA).error(),
                         kErrConflict))
      << "the transition still packaging";
  // The stage was the one thing still missing. With it at verifying the consume goes through, and
  // its repeat passes as well.
  Exec("UPDATE runtime_transitions SET stage='verifying'");
  ASSERT_TRUE(store_->ConsumeTargetPreparation(kCtx, wp, "t-1", kFingerprintA));
  ASSERT_TRUE(store_->ConsumeTargetPreparation(kCtx, wp, "t-1", kFingerprintA));
  EXPECT_EQ(Row(), "consumed||t-1");
  EXPECT_TRUE(
      errors::Is(store_->LookupTargetPreparation(kCtx, "s1", "rt_none").error(), kErrNotFound));
}

// A reservation needs a quiet session: a turn admission refuses it and writes nothing.
TEST_F(SwitchTargetStoreTest, AReservationNeedsAQuietSession) {
  Admit();
  const std::string before = Snapshot();
  EXPECT_TRUE(
      errors::Is(store_->ReserveTargetPreparation(kCtx, Reservation()).error(), kErrConflict));
  EXPECT_EQ(Snapshot(), before);
}

// A reservation needs the switch to package exactly its target: the target segment at the
// row's generation and a source quiescing on the transition's own source host.
TEST_F(SwitchTargetStoreTest, AReservationNeedsTheExactPackaging) {
  // Each statement spoils one part of an otherwise valid packaging, so a refusal can be put down
  // to that part.
  const std::vector<std::pair<std::string, std::string>> breaks = {
      {"target at another generation", "UPDATE runtime_segments SET generation=3 WHERE ordinal=3"},
      {"source on another host",
       "UPDATE runtime_segments SET host_id='claude_code' WHERE ordinal=2"},
      {"an unfinished MCP reconfiguration",
       "INSERT INTO runtime_legacy_operations VALUES('s1', 'op-1', 'mcp_reconfiguration', NULL, "
       "NULL, 'fp', NULL, 2, 4, 0)"},
  };
  for (const auto& [name, statement] : breaks) {
    SCOPED_TRACE(name);
    Exec(statement);
    const std::string before = Snapshot();
    auto refused = store_->ReserveTargetPreparation(kCtx, Reservation());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << refused.error().Message();
    EXPECT_EQ(Snapshot(), before);
    // All three repairs run after each case, whichever part was broken, so no case inherits the
    // damage of the one before.
    Exec("UPDATE runtime_segments SET generation=4 WHERE ordinal=3");
    Exec("UPDATE runtime_segments SET host_id='codex' WHERE ordinal=2");
    Exec("DELETE FROM runtime_legacy_operations");
  }
  // The accepted reservation at the end shows that the refusals came from the broken state and not
  // from the request.
  ASSERT_TRUE(store_->ReserveTargetPreparation(kCtx, Reservation()));
}

// So do a turn preparation, a policy revision and a continuity pause, each on its own; and the
// mark of a reserved row (no turn work may have begun when the request goes to the agent).
TEST_F(SwitchTargetStoreTest, TurnWorkOrAFenceBlocksReservationAndDispatch) {
  // The same rows are used twice, first against a reservation and then against the mark of a
  // reserved row, because the session may become busy between the two steps.
  const std::vector<std::pair<std::string, std::string>> blockers = {
      {"preparation",
       "INSERT INTO runtime_turn_preparations VALUES('s1', 'tp_1', 'claude_code', 't-1', '" +
           std::string(kFingerprintA) + "', 4, 4, 3, 'owner-a', 'running', NULL, 1, 1)"},
      {"policy-revision", "INSERT INTO runtime_policy_revisions VALUES('s1', 'pf_1', 'k-1', '" +
                              std::string(kFingerprintA) + "', 4, 1)"},
      {"pause", "INSERT INTO runtime_continuity_pauses VALUES('s1')"},
  };
  for (const auto& [name, insert] : blockers) {
    SCOPED_TRACE(name);
    Exec(insert);
    const std::string before = Snapshot();
    EXPECT_TRUE(
        errors::Is(store_->ReserveTargetPreparation(kCtx, Reservation()).error(), kErrConflict));
    EXPECT_EQ(Snapshot(), before);
    for (const char* table :
         {"runtime_turn_preparations", "runtime_policy_revisions", "runtime_continuity_pauses"})
      Exec(std::string("DELETE FROM ") + table);
  }
  // Reserved only after the first loop, since every reservation in that loop has to be refused.
  const std::string wp = store_->ReserveTargetPreparation(kCtx, Reservation()).value().row.id;
  for (const auto& [name, insert] : blockers) {
    SCOPED_TRACE(name);
    Exec(insert);
    EXPECT_TRUE(errors::Is(
        store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-a", kFingerprintB).error(),
        kErrConflict));
    // A refused mark leaves the row reserved, so the same owner can still dispatch it once the
    // blocker is gone, as the last line does.
    EXPECT_EQ(Row(), "reserved||");
    for (const char* table :
         {"runtime_turn_preparations", "runtime_policy_revisions", "runtime_continuity_pauses"})
      Exec(std::string("DELETE FROM ") + table);
  }
  ASSERT_TRUE(store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-a", kFingerprintB));
}

// A ready preparation is retired for a turn only while that turn's admission is not yet
// dispatched; a claimed one only by its own turn, once, while the switch packages quietly or
// after it failed; a failure of the owner's row is kept once.
TEST_F(SwitchTargetStoreTest, RetirementsAndFailures) {
  const std::string wp = store_->ReserveTargetPreparation(kCtx, Reservation()).value().row.id;
  EXPECT_TRUE(
      errors::Is(store_->FailTargetPreparation(kCtx, wp, "owner-b", "x").error(), kErrConflict));
  ASSERT_TRUE(store_->MarkTargetPreparationDispatched(kCtx, wp, "owner-a", kFingerprintB));
  ASSERT_TRUE(store_->CompleteTargetPreparation(kCtx, wp, "owner-a", kFingerprintB, "{}"));
  // Once the turn is dispatching it may already use the preparation, so taking it away is refused.
  // Set back to prepared, the same call succeeds.
  Admit("dispatching");
  EXPECT_TRUE(errors::Is(
      store_->RetireTargetPreparationForTurn(kCtx, wp, "t-1", kFingerprintA, "changed").error(),
      kErrConflict));
  Exec("UPDATE runtime_turn_admissions SET dispatch_state='prepared'");
  ASSERT_TRUE(store_->RetireTargetPreparationForTurn(kCtx, wp, "t-1", kFingerprintA,
                                                     "current_selection_changed"));
  EXPECT_EQ(Row(), "retired|current_selection_changed|");

  // The failures of an owner's own rows: reserved fails, dispatched becomes unknown.
  Exec("UPDATE runtime_target_preparations SET status='reserved', reason_code=''");
  ASSERT_TRUE(store_->FailTargetPreparation(kCtx, wp, "owner-a", "native_lifecycle_unproved"));
  // Repeating a failure with the same reason passes and leaves the row as it was.
  ASSERT_TRUE(store_->FailTargetPreparation(kCtx, wp, "owner-a", "native_lifecycle_unproved"));
  EXPECT_EQ(Row(), "failed|native_lifecycle_unproved|");
  Exec("UPDATE runtime_target_preparations SET status='dispatched', reason_code=''");
  // A dispatched request may have reached the agent, so its outcome is not known. The row becomes
  // unknown instead of failed.
  ASSERT_TRUE(store_->FailTargetPreparation(kCtx, wp, "owner-a", "lifecycle_scope_changed"));
  EXPECT_EQ(Row(), "unknown|lifecycle_scope_changed|");

  // A claimed row retired by its turn after a failure before dispatch.
  Exec(
      "UPDATE runtime_target_preparations SET status='claimed', claimed_turn_key='t-1', "
      "claimed_turn_fingerprint=?",
      {sql::Param(kFingerprintA)});
  // The row was put into claimed by hand for t-1, so t-2 has no right to retire it.
  EXPECT_TRUE(errors::Is(
      store_->RetireClaimedTargetPreparation(kCtx, wp, "t-2", kFingerprintA, "known").error(),
      kErrConflict));
  // The turn's admission still stands: the switch is not quiet.
  EXPECT_TRUE(errors::Is(store_
                             ->RetireClaimedTargetPreparation(kCtx, wp, "t-1", kFingerprintA,
                                                              "known_predispatch_failure")
                             .error(),
                         kErrConflict));
  // A claimed row needs the admission gone, whereas the ready row above was retired while its
  // admission still stood as prepared.
  Exec("DELETE FROM runtime_turn_admissions");
  ASSERT_TRUE(store_->RetireClaimedTargetPreparation(kCtx, wp, "t-1", kFingerprintA,
                                                     "known_predispatch_failure"));
  // The row keeps t-1 after retirement, so it still shows which turn had claimed it.
  EXPECT_EQ(Row(), "retired|known_predispatch_failure|t-1");
  EXPECT_TRUE(errors::Is(store_
                             ->RetireClaimedTargetPreparation(kCtx, wp, "t-1", kFingerprintA,
                                                              "known_predispatch_failure")
                             .error(),
                         kErrConflict));

  // After the switch failed with the source active again, a claim is retired too.
  Exec("UPDATE runtime_target_preparations SET status='claimed'");
  // Builds the state of a failed switch by hand: the target failed, the source active again and
  // the transition failed. The switch no longer packages, yet the claim must still be released.
  Exec("UPDATE runtime_sessions SET generation=5");
  Exec("UPDATE runtime_segments SET status='failed', reason_code='acp_timeout' WHERE ordinal=3");
  Exec("UPDATE runtime_segments SET status='active' WHERE ordinal=2");
  Exec("UPDATE runtime_transitions SET stage='failed', failure_reason='acp_timeout'");
  ASSERT_TRUE(store_->RetireClaimedTargetPreparation(kCtx, wp, "t-1", kFingerprintA,
                                                     "known_predispatch_failure"));
  EXPECT_EQ(Row(), "retired|known_predispatch_failure|t-1");
}

// The cancel reactivates the source at the next generation and fails the target, the
// transition and the handoff; its repeat answers the same and writes nothing.
TEST_F(SwitchTargetStoreTest, ACancelRestoresTheSourceAndReplays) {
  // Reserves a row of owner-a, the owner Cancel names, so the cancel has a preparation to retire
  // as well.
  ASSERT_TRUE(store_->ReserveTargetPreparation(kCtx, Reservation()));
  clock_.Set(kStartMS + 9);
  // Names the target host, and the repeat below names the source. Both are accepted and give the
  // same result.
  auto cancelled = Cancel("claude_code");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->stage, "failed");
  EXPECT_EQ(cancelled->phase, "failed");
  EXPECT_EQ(cancelled->failure_reason, std::optional<std::string>("user_cancelled"));
  EXPECT_EQ(cancelled->version, 4);
  // The commit left generation 4 and the cancel moves it to 5, which the reactivated source gets
  // too. Work still holding generation 4 is thereby out of date.
  EXPECT_EQ(cancelled->session_generation, 5);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=2 AND status='active' "
                    "AND generation=5 AND updated_at_ms=?",
                    {sql::Param(kStartMS + 9)}),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND status='failed' "
                    "AND reason_code='user_cancelled'"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_handoffs WHERE status='failed' AND "
                    "failure_reason='user_cancelled'"),
            1);
  EXPECT_EQ(Row(), "retired|user_cancelled|");
  const std::string after = Snapshot();
  // Still passes generation 4 and version 3, though both have moved on to 5 and 4. The finished
  // cancel has to be recognised before these numbers are compared, or a retry would end in a
  // conflict.
  auto replayed = Cancel("codex");
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(replayed->version, 4);
  EXPECT_EQ(Snapshot(), after);
}

// Each refusal of the cancel writes nothing.
TEST_F(SwitchTargetStoreTest, CancelRefusals) {
  const std::string wp = store_->ReserveTargetPreparation(kCtx, Reservation()).value().row.id;
  struct Case {
    const char* name;
    // Puts the database into the state to be refused and runs before the snapshot, so its own
    // writes do not count as changes made by the cancel.
    std::function<void()> arrange;
    std::function<Result<Transition>()> cancel;
    const errors::Error& want;
  };
  auto refuse_with = [&](const char* status, const char* owner) {
    // Copies the two pointers, because the parameters of the outer lambda are gone when the
    // returned one runs from the table.
    return [=, this] {
      Exec("UPDATE runtime_target_preparations SET status=?, owner_id=?",
           {sql::Param(status), sql::Param(owner)});
    };
  };
  // Argument cases leave the rows alone and change the call; state cases change the rows and call
  // Cancel with its defaults. An unknown row of the caller's own is refused here, while one left
  // by another owner is retired at the end.
  const std::vector<Case> cases = {
      {"stale version", [] {}, [&] { return Cancel("codex", 4, 2); }, kErrConflict},
      {"stale generation", [] {}, [&] { return Cancel("codex", 3, 3); }, kErrConflict},
      {"a third host", [] {}, [&] { return Cancel("gemini"); }, kErrConflict},
      {"zero version", [] {}, [&] { return Cancel("codex", 4, 0); }, kErrInvalidRequest},
      {"unknown transition", [] {},
       [&] { return store_->CancelSwitch(kCtx, "s1", "rt_none", "codex", 4, 3, "owner-a"); },
       kErrNotFound},
      {"a handle on the target",
       [&] { Exec("UPDATE runtime_segments SET provider_handle='h3' WHERE ordinal=3"); },
       [&] { return Cancel(); }, kErrConflict},
      {"a turn admitted", [&] { Admit(); }, [&] { return Cancel(); }, kErrConflict},
      {"dispatched", refuse_with("dispatched", "owner-a"), [&] { return Cancel(); }, kErrConflict},
      {"own unknown", refuse_with("unknown", "owner-a"), [&] { return Cancel(); }, kErrConflict},
      {"claimed elsewhere", refuse_with("claimed", "owner-b"), [&] { return Cancel(); },
       kErrConflict},
      {"consumed", refuse_with("consumed", "owner-a"), [&] { return Cancel(); }, kErrConflict},
      {"a continuity pause", [&] { Exec("INSERT INTO runtime_continuity_pauses VALUES('s1')"); },
       [&] { return Cancel(); }, kErrConflict},
      {"retired, with a continuity pause",
       [&] {
         // Called at once, as refuse_with only returns the function. A retired row is also what a
         // finished cancel leaves, but the transition still packages here, so the pause has to be
         // noticed all the same.
         refuse_with("retired", "owner-a")();
         Exec("INSERT INTO runtime_continuity_pauses VALUES('s1')");
       },
       [&] { return Cancel(); }, kErrConflict},
      {"retired, the target at another generation",
       [&] {
         // Again a retired row does not stand for a finished cancel: the target at generation 3 no
         // longer matches the switch at 4.
         refuse_with("retired", "owner-a")();
         Exec("UPDATE runtime_segments SET generation=3 WHERE ordinal=3");
       },
       [&] { return Cancel(); }, kErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores everything any case may change, so each case starts from the same reserved row of
    // owner-a and breaks just its own part.
    Exec("UPDATE runtime_segments SET provider_handle=NULL WHERE ordinal=3");
    Exec("DELETE FROM runtime_turn_admissions");
    Exec("UPDATE runtime_target_preparations SET status='reserved', owner_id='owner-a'");
    Exec("DELETE FROM runtime_continuity_pauses");
    Exec("UPDATE runtime_segments SET generation=4 WHERE ordinal=3");
    c.arrange();
    const std::string before = Snapshot();
    auto r = c.cancel();
    EXPECT_FALSE(r);
    // A cancel that went through has no error to read, so the remaining checks are skipped after
    // the failed expectation.
    if (r) continue;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
  // The unknown row another process left is retired by the cancel.
  Exec("DELETE FROM runtime_turn_admissions");
  Exec("DELETE FROM runtime_continuity_pauses");
  Exec("UPDATE runtime_segments SET generation=4 WHERE ordinal=3");
  Exec("UPDATE runtime_segments SET provider_handle=NULL WHERE ordinal=3");
  Exec(
      "UPDATE runtime_target_preparations SET status='unknown', owner_id='owner-b', "
      "reason_code='owner_restarted'");
  // The caller is owner-a and the row belongs to owner-b with the status unknown. The cancel may
  // retire it, and its own reason replaces owner_restarted.
  ASSERT_TRUE(Cancel());
  EXPECT_EQ(Row(), "retired|user_cancelled|");
  EXPECT_EQ(wp, Opaque("wp_", {"s1", id_}));
}

}  // namespace
}  // namespace darovidiz::sessionhost
