/*
 * Exercises the freeze of a front goal against a seeded store in the dialects CoreDialects lists.
 * Claim reads the current receipt and builds a matching command, a test then spoils the command or
 * moves the stored state, and Freeze sends it. Refusals are compared as fault text. Counts of
 * idempotency records show whether a call left anything behind, which matters because a refused
 * key must remain usable.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/contract.h"
#include "service/goal_testing.h"
#include "service/session.h"
#include "service/session_testing.h"

namespace darovidiz::service {
namespace {

// Two well-formed digests that differ, so that swapping one for the other breaks equality without
// breaking the shape.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

class FrontGoalTest : public SessionTestBase {
 protected:
  void SetUp() override {
    SessionTestBase::SetUp();
    // A skipped or failed base setup leaves nothing to seed, so this one returns before it uses
    // the store.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1"));
    ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
  }

  // The claim that matches session-1 as it stands: a continuation unless start.
  core::FrontGoalAdmissionCommand Claim(bool start = false) {
    // The receipt is read anew at each call. A test that changes stored state must call Claim
    // afterwards to get a matching claim, or keep an older claim to get a stale one.
    const core::SessionReceipt r = CurrentReceipt(Meta("", "session-1"));
    core::FrontGoalAdmissionCommand c;
    c.user_start = start;
    c.expected_goal_id = "goal-1";
    // Without a root the version becomes 0, which the service refuses as a malformed claim rather
    // than a stale one.
    c.expected_goal_version = r.root ? r.root->goal_version : 0;
    c.expected_stream_version = r.root ? r.root->stream_version : 0;
    c.expected_session_version = r.version;
    c.expected_policy_revision = r.rsi_policy.revision;
    c.expected_policy_content_hash = r.rsi_policy.content_hash;
    c.turn_request_fingerprint = kHexA;
    c.runtime_generation = 2;
    c.runtime_lease_id = "lease-2";
    c.scope_fingerprint = kHexB;
    // The source fields belong to a continuation. A start that carried one of them would be
    // refused, so they stay empty; the scope fingerprint set above is valid for both kinds.
    if (!start) {
      c.source_completed_turn_id = "turn-1";
      c.source_input_fingerprint = kHexA;
      c.source_receipt_digest = kHexB;
    }
    return c;
  }

  // The default key is the same for each call, so a second call with an equal claim is a replay.
  // Tests that need a new command pass a key of their own.
  auto Freeze(const core::FrontGoalAdmissionCommand& c, std::string key = "freeze-1",
              std::string session = "session-1") {
    return service().FreezeFrontGoalAdmission(core::CallContext{}, Meta(key, session), c);
  }

  // Moves goal-1 to another status and goal version, with the revision snapshot to match.
  void MoveRoot(std::string status, int64_t goal_version) {
    domain::Goal g = goal_testing::SampleGoal("goal-1");
    g.status = std::move(status);
    g.goal_version = goal_version;
    goal_testing::GoalSeeder seeder(db_);
    // The revision has to exist for the new version, because loading a goal reads the snapshot
    // whose revision equals goal_version and reports an integrity fault when there is none.
    ASSERT_NO_FATAL_FAILURE(seeder.Revision(g, goal_version));
    ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE goals SET status = '" + g.status +
                                     "', goal_version = " + std::to_string(goal_version) +
                                     " WHERE id = 'goal-1'"));
  }

  // The count is cast to text in SQL because QueryText delivers text in both dialects; it is
  // turned back into a number here.
  int64_t StoredReceipts(std::string_view operation) {
    return std::stoll(
        QueryText("SELECT CAST(COUNT(*) AS TEXT) FROM idempotency_records WHERE "
                  "operation = '" +
                  std::string(operation) + "'"));
  }
};

TEST_P(FrontGoalTest, ClaimShapeIsCheckedBeforeAnyState) {
  constexpr std::string_view kSource =
      "domain_validation_failed 422: an exact current goal, policy and runtime source is required";
  constexpr std::string_view kDigest = "domain_validation_failed 422: admission digest is invalid";
  struct Case {
    std::string name;
    bool start;
    std::function<void(core::FrontGoalAdmissionCommand&)> edit;
    std::string_view want;
  };
  // Each edit spoils one property of a claim that is otherwise valid, so the expected message can
  // be traced to that property. The 63 and 65 character cases enclose the accepted length of 64.
  const std::vector<Case> cases = {
      {"goal id empty", false, [](auto& c) { c.expected_goal_id.clear(); }, kSource},
      {"goal version 0", false, [](auto& c) { c.expected_goal_version = 0; }, kSource},
      {"stream version negative", false, [](auto& c) { c.expected_stream_version = -1; }, kSource},
      {"session version 0", false, [](auto& c) { c.expected_session_version = 0; }, kSource},
      {"policy revision 0", false, [](auto& c) { c.expected_policy_revision = 0; }, kSource},
      {"generation 0", false, [](auto& c) { c.runtime_generation = 0; }, kSource},
      {"lease empty", false, [](auto& c) { c.runtime_lease_id.clear(); }, kSource},
      {"continuation without source turn", false,
       [](auto& c) { c.source_completed_turn_id.clear(); }, kSource},
      {"start with source turn", true, [](auto& c) { c.source_completed_turn_id = "t"; }, kSource},
      {"start with source input", true, [](auto& c) { c.source_input_fingerprint = kHexA; },
       kSource},
      {"start with source receipt", true, [](auto& c) { c.source_receipt_digest = kHexA; },
       kSource},
      {"upper-case policy hash", false,
       [](auto& c) { c.expected_policy_content_hash = std::string(64, 'A'); }, kDigest},
      {"63 characters", false, [](auto& c) { c.turn_request_fingerprint.pop_back(); }, kDigest},
      {"65 characters", false, [](auto& c) { c.turn_request_fingerprint += "a"; }, kDigest},
      {"start with malformed scope", true, [](auto& c) { c.scope_fingerprint = "abc"; }, kDigest},
      {"continuation with empty scope", false, [](auto& c) { c.scope_fingerprint.clear(); },
       kDigest},
      {"source input not hex", false,
       [](auto& c) { c.source_input_fingerprint = std::string(64, 'g'); }, kDigest},
      {"source receipt empty", false, [](auto& c) { c.source_receipt_digest.clear(); }, kDigest},
  };
  for (const Case& tc : cases) {
    core::FrontGoalAdmissionCommand c = Claim(tc.start);
    tc.edit(c);
    // The cases share one idempotency key. That works because a malformed claim is refused before
    // a record is written, so no case meets a conflict left by an earlier one.
    EXPECT_EQ(FaultText(Freeze(c)), tc.want) << tc.name;
  }
  // An empty session id is refused by the metadata check, which runs before the claim is looked
  // at.
  EXPECT_EQ(FaultText(Freeze(Claim(), "key", "")),
            "domain_validation_failed 422: session identity is required");
  EXPECT_EQ(StoredReceipts(core::kOpFreezeFrontGoalAdmission), 0);
}

TEST_P(FrontGoalTest, FreezeAnswersTheCurrentReceiptAndReplaysIt) {
  const core::FrontGoalAdmissionCommand c = Claim();
  auto first = Freeze(c);
  ASSERT_TRUE(first) << FaultText(first);
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->http_status, 200);
  // The stream version equals the claimed one: freezing does not advance the goal's stream.
  EXPECT_EQ(first->stream_version, c.expected_stream_version);
  EXPECT_EQ(first->value.root_goal_id, "goal-1");
  // The receipt is read again after the freeze and still encodes to the same text, so the freeze
  // changed nothing that the receipt shows.
  auto encoded = EncodeSessionReceipt(CurrentReceipt(Meta("", "session-1")));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(first->canonical_json, *encoded);

  auto again = Freeze(c);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, first->canonical_json);

  // Another turn fingerprint under the same key is a conflict, not a new freeze.
  core::FrontGoalAdmissionCommand other = c;
  other.turn_request_fingerprint = kHexB;
  // The code "idempotency_conflict" is 20 characters long, so the cut compares the code alone and
  // leaves out status and detail.
  EXPECT_EQ(FaultText(Freeze(other)).substr(0, 20), "idempotency_conflict");
  // A user start with equal fields is another operation: a conflict under the same key, a
  // fresh freeze under its own.
  core::FrontGoalAdmissionCommand start = Claim(true);
  // An empty scope is valid for a start; the same edit on a continuation would end in a digest
  // fault and not reach the key comparison.
  start.scope_fingerprint.clear();
  EXPECT_EQ(FaultText(Freeze(start)).substr(0, 20), "idempotency_conflict");
  EXPECT_EQ(FaultText(Freeze(start, "start-1")), "ok");
  // One record for each operation: the replay and the two conflicts added none.
  EXPECT_EQ(StoredReceipts(core::kOpFreezeFrontGoalAdmission), 1);
  EXPECT_EQ(StoredReceipts(core::kOpFreezeFrontGoalStart), 1);
}

TEST_P(FrontGoalTest, ReplayReprovesCurrency) {
  const core::FrontGoalAdmissionCommand c = Claim();
  ASSERT_EQ(FaultText(Freeze(c)), "ok");
  // The goal stays active and moves from version 1 to 2, while the claim still names 1. The
  // repeated key finds its stored record, yet the replay must be refused because the current state
  // is compared first.
  ASSERT_NO_FATAL_FAILURE(MoveRoot("active", 2));
  EXPECT_EQ(FaultText(Freeze(c)),
            "front_goal_admission_stale 409: Current goal or effective policy differs from this "
            "continuation claim.");
}

TEST_P(FrontGoalTest, StaleClaimsAreRefusedAndStoreNothing) {
  constexpr std::string_view kGoal =
      "front_goal_admission_stale 409: Current goal or effective policy differs from this "
      "continuation claim.";
  constexpr std::string_view kSession =
      "front_goal_admission_stale 409: Current session or root differs from this continuation "
      "claim.";
  struct Case {
    std::string name;
    std::function<void(core::FrontGoalAdmissionCommand&)> edit;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"session version", [](auto& c) { ++c.expected_session_version; }, kSession},
      {"other goal", [](auto& c) { c.expected_goal_id = "goal-2"; }, kSession},
      {"goal version", [](auto& c) { ++c.expected_goal_version; }, kGoal},
      {"stream version", [](auto& c) { ++c.expected_stream_version; }, kGoal},
      {"policy revision", [](auto& c) { ++c.expected_policy_revision; }, kGoal},
      {"policy hash", [](auto& c) { c.expected_policy_content_hash = kHexA; }, kGoal},
  };
  for (const Case& tc : cases) {
    core::FrontGoalAdmissionCommand c = Claim();
    tc.edit(c);
    // The case name goes into the key, so a case cannot collide with another one's record.
    auto r = Freeze(c, "stale-" + tc.name);
    if (tc.name == "other goal" && GetParam() == sql::Dialect::kPostgreSQL) {
      // The goal row is locked first, and there is none.
      EXPECT_EQ(FaultText(r), "not_found 404: goal \"goal-2\" was not found.") << tc.name;
      continue;
    }
    EXPECT_EQ(FaultText(r), tc.want) << tc.name;
  }
  // The version rises with each move: paused gets 2, blocked 3, completed 4, and the return to
  // active 5. Because Claim is read again after each move the versions match, and the status alone
  // makes the claim stale.
  int64_t goal_version = 1;
  for (std::string status : {"paused", "blocked", "completed"}) {
    ASSERT_NO_FATAL_FAILURE(MoveRoot(status, ++goal_version));
    core::FrontGoalAdmissionCommand c = Claim();
    EXPECT_EQ(FaultText(Freeze(c, "status-" + status)), kGoal) << status;
  }
  ASSERT_NO_FATAL_FAILURE(MoveRoot("active", ++goal_version));
  // The status is changed by plain SQL, which leaves the session version as it was. The refusal
  // therefore comes from the session not being open.
  ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE sessions SET status = 'closed'"));
  EXPECT_EQ(FaultText(Freeze(Claim(), "closed")), kSession);
  EXPECT_EQ(StoredReceipts(core::kOpFreezeFrontGoalAdmission), 0);
  // Once the claim is current again the same key may be used.
  ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE sessions SET status = 'open'"));
  // The key "closed" was refused a moment ago. It succeeds now because the refusal stored no
  // record under it.
  EXPECT_EQ(FaultText(Freeze(Claim(), "closed")), "ok");
}

TEST_P(FrontGoalTest, SideChildAndForeignSessionsAreRefused) {
  const core::FrontGoalAdmissionCommand claim = Claim();
  // Another actor's session reads as missing.
  EXPECT_EQ(FaultText(service().FreezeFrontGoalAdmission(
                core::CallContext{}, Meta("k-other", "session-1", "user-2"), claim)),
            "not_found 404: session \"session-1\" was not found.");
  // A side-context session never pursues a goal, even when every field matches.
  goal_testing::GoalSeeder seeder(db_);
  ASSERT_NO_FATAL_FAILURE(seeder.Session("main-1", "user-1"));
  ASSERT_NO_FATAL_FAILURE(
      MustExec("INSERT INTO session_context_links (workspace,owner_actor_id,side_session_id,"
               "parent_session_id,version,status,created_at) VALUES ('ws-1','user-1','session-1',"
               "'main-1',1,'active','2024-05-01T10:00:00.000000Z')"));
  // The claim itself still matches, so this refusal comes from the link count alone.
  EXPECT_EQ(FaultText(Freeze(claim)),
            "authorization_denied 403: Parent context grants no goal pursuit authority.");
  // The link is removed so that the next refusal can only come from the session being a child.
  ASSERT_NO_FATAL_FAILURE(MustExec("DELETE FROM session_context_links"));
  // A child task session is refused as a continuity session.
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission("main-1", "session-1", "goal-1"));
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE sessions SET parent_session_id = 'main-1' WHERE id = 'session-1'"));
  // The text is that of the continuity check, not the stale-session text: the child is turned away
  // while its row is loaded, before the claim's fields are compared.
  EXPECT_EQ(FaultText(Freeze(claim, "child")),
            "authorization_denied 403: RSI child task sessions cannot use generic continuity "
            "operations");
}

INSTANTIATE_TEST_SUITE_P(Dialects, FrontGoalTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
