// The drift check and the drift resolution through the service, on both dialects: the outcome
// and kind of a check as its goal, action and stream decide them, what each outcome writes, the
// replays, and the closing of a detection once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "service/drift_commands.h"
#include "service/sqlcodec.h"
#include "service/stream_command_testing.h"

namespace darovidiz::service {
namespace {

// Adds to the stream fixture the two steps the tests below share: raising a detection with Warned
// and closing one with Resolve. Both send whole commands through the service, so what they leave
// in the tables is what a real caller would leave, and the tests then look at the rows with plain
// SQL.
class DriftCommandTest : public StreamCommandTest {
 protected:
  // Joins in receipt order, so comparing with one string also pins the order of the signals; no
  // signals give the empty string.
  std::string Signals(const core::DriftCheckReceipt& r) {
    std::string out;
    for (const std::string& s : r.signals) out += (out.empty() ? "" : " | ") + s;
    return out;
  }

  // With no version given, the root's current stream version is read just before the call, so the
  // version check passes. A replay has to pass the first call's version itself: that call moved
  // the stream, and the default would now send a different number. The root serves only to look up
  // that version; the command names the drift alone.
  errors::Result<core::Outcome<core::DriftResolutionReceipt>> Resolve(
      const std::string& drift_id, const core::CommandMeta& meta, std::string reason,
      std::optional<int64_t> expected = std::nullopt, const std::string& root = "g-1") {
    core::ResolveDriftCommand cmd;
    cmd.drift_event_id = drift_id;
    cmd.reason = std::move(reason);
    cmd.expected_stream_version = expected ? *expected : StreamVersion(root);
    return service().ResolveDrift(ctx_, meta, cmd);
  }

  // One warning check on g-1 (a failing soft rule), giving its drift event id.
  std::string Warned() {
    // The counter gives every call its own idempotency key. Two calls in one test therefore raise
    // two detections, where a fixed key would give back the first one as a replay. The goal g-1
    // must already exist with a rule that the default action breaks.
    auto r = Check("g-1", As("warn-" + std::to_string(++keys_), "s-1"), Action());
    EXPECT_TRUE(r) << FaultText(r);
    // A function that returns a value cannot use ASSERT, so a failed check is recorded above and
    // the empty id returned here; callers that need a real id have to test for it.
    if (!r || r->value.drift_events.empty()) return "";
    return r->value.drift_events.front().drift_event_id;
  }
};

// The outcome table: the policy's verdict, a terminal goal, a stale action and an open conflict
// shared by everyone decide the final outcome, the kind and what is written.
TEST_P(DriftCommandTest, OutcomeAndKindFollowGoalActionAndStream) {
  // The kind stays empty for "allow", since no drift event is written that could carry one. The
  // signals are written as the Signals helper joins them.
  struct Case {
    std::string name;
    std::vector<std::string> rules;  // "hard" / "soft" failing rules
    std::string status;              // forced goal status, "" for active
    bool stale = false;
    std::string conflict;  // "", "shared" or "private"
    std::string outcome, kind, signals;
  };
  const std::string terminal = "goal is terminal (abandoned)";
  const std::string stale = "action predates the current goal revision";
  const std::string conflict = "goal stream has an unresolved memory conflict";
  // The rows pin the precedence. A terminal goal gives "objective" even when a hard rule fails
  // too; a failed rule names the kind ahead of staleness or a conflict; those two alone give
  // "evidence" and only warn. A lower cause still shows among the signals: a hard rule with a
  // stale action is "hard_rule" and lists the stale text. Signals come in the order terminal,
  // stale, conflict. A private conflict raises nothing at all, not even a signal.
  const std::vector<Case> cases = {
      {"nothing", {}, "", false, "", "allow", "", ""},
      {"soft rule", {"soft"}, "", false, "", "warn", "soft_rule", ""},
      {"hard rule", {"hard", "soft"}, "", false, "", "block", "hard_rule", ""},
      {"hard rule, stale", {"hard"}, "", true, "", "block", "hard_rule", stale},
      {"soft rule, shared conflict", {"soft"}, "", false, "shared", "warn", "soft_rule", conflict},
      {"abandoned, hard rule", {"hard"}, "abandoned", false, "", "block", "objective", terminal},
      {"completed",
       {},
       "completed",
       false,
       "",
       "block",
       "objective",
       "goal is terminal (completed)"},
      {"abandoned, stale",
       {},
       "abandoned",
       true,
       "",
       "block",
       "objective",
       terminal + " | " + stale},
      {"paused", {}, "paused", false, "", "allow", "", ""},
      {"blocked", {}, "blocked", false, "", "allow", "", ""},
      {"stale", {}, "", true, "", "warn", "evidence", stale},
      {"shared conflict", {}, "", false, "shared", "warn", "evidence", conflict},
      {"stale, shared conflict",
       {},
       "",
       true,
       "shared",
       "warn",
       "evidence",
       stale + " | " + conflict},
      {"private conflict", {}, "", false, "private", "allow", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a root and a session of its own, so the cases can share one database: every
    // count below is filtered by this root and starts from nothing.
    const std::string goal = "g-" + std::to_string(++n);
    const std::string session = "s-" + std::to_string(n);
    std::vector<domain::GoalConstraint> rules;
    for (const std::string& kind : c.rules) {
      rules.push_back(PathRule(kind + "-rule", kind));
    }
    ASSERT_NO_FATAL_FAILURE(NewRoot(goal, session, rules));
    // Two writes by the same session make the conflict in both variants; they differ only in
    // whether the memories are private to agent-1.
    if (c.conflict == "shared") {
      ASSERT_NO_FATAL_FAILURE(
          WriteInto(goal, session, {Write(goal + "-m1", 1), Write(goal + "-m2", 2)}));
    } else if (c.conflict == "private") {
      ASSERT_NO_FATAL_FAILURE(WriteInto(goal, session,
                                        {Private(Write(goal + "-m1", 1), "agent-1"),
                                         Private(Write(goal + "-m2", 2), "agent-1")}));
    }
    // Proves that the setup really opened a conflict. Without this the private case, which expects
    // "allow", would also pass if there were no conflict at all.
    if (!c.conflict.empty()) {
      ASSERT_EQ(Count("conflicts", "root_goal_id = '" + goal + "' AND status = 'open'"), 1);
    }
    if (!c.status.empty())
      MustExec("UPDATE goals SET status = '" + c.status + "' WHERE id = '" + goal + "'");
    // Read after the setup, because the conflict's writes move the stream as well; the difference
    // measured below is then the check's alone.
    const int64_t before = StreamVersion(goal);
    // One whole microsecond earlier, 249000 nanoseconds where kNow has 250000. A smaller step
    // would not do, since a time with a fraction of a microsecond is refused as invalid. The other
    // cases act at kNow exactly and are not stale, so the comparison is strict.
    const Instant at = c.stale ? Instant{kNow.seconds, kNow.nanos - 1000} : kNow;
    auto r = Check(goal, As("check-" + goal, session), Action("docs/readme.md", at));
    ASSERT_TRUE(r) << FaultText(r);
    EXPECT_EQ(r->http_status, 200);
    EXPECT_FALSE(r->replayed);
    EXPECT_EQ(std::string(r->value.result.outcome), c.outcome);
    EXPECT_EQ(Signals(r->value), c.signals);
    // Every rule given is broken by this path, and each must be reported whatever decided the
    // outcome: the hard and soft pair gives two ids, and the abandoned goal still gives its one.
    EXPECT_EQ(r->value.result.violated_constraint_id.size(), c.rules.size());
    // A warning and a block both write exactly one drift row and one stream event, moving the
    // stream by one. An allowed action writes neither, and its receipt reports the version
    // unchanged.
    const bool written = c.outcome != "allow";
    EXPECT_EQ(r->stream_version, before + (written ? 1 : 0));
    EXPECT_EQ(StreamVersion(goal), before + (written ? 1 : 0));
    EXPECT_EQ(Count("drift_events", "root_goal_id = '" + goal + "'"), written ? 1 : 0);
    EXPECT_EQ(Count("continuity_events",
                    "root_goal_id = '" + goal + "' AND event_type = 'drift.detected'"),
              written ? 1 : 0);
    ASSERT_EQ(r->value.drift_events.size(), written ? 1u : 0u);
    // An allowed check has no event, so front() below would read from an empty vector.
    if (!written) continue;
    const domain::DriftEvent& e = r->value.drift_events.front();
    EXPECT_EQ(std::string(e.kind), c.kind);
    EXPECT_EQ(std::string(e.outcome), c.outcome);
    const std::string where = "id = '" + e.drift_event_id + "'";
    EXPECT_EQ(QueryText("SELECT kind FROM drift_events WHERE " + where), c.kind);
    // The severity column holds the outcome, "warn" or "block". The status starts as "open" for
    // both, so a blocked action's detection waits for a resolution too.
    EXPECT_EQ(QueryText("SELECT severity FROM drift_events WHERE " + where), c.outcome);
    EXPECT_EQ(QueryText("SELECT status FROM drift_events WHERE " + where), "open");
    EXPECT_EQ(QueryText("SELECT session_id FROM drift_events WHERE " + where), session);
    // Signals alone explain a detection; the failed checks' reasons only when none was raised.
    if (!c.signals.empty()) {
      std::string joined = c.signals;
      // The stored explanation separates clauses with "; ", the form that DriftStripConflictClause
      // splits again, while the table uses " | ". The loop ends because the replacement never
      // contains the text searched for.
      for (size_t p; (p = joined.find(" | ")) != std::string::npos;) joined.replace(p, 3, "; ");
      EXPECT_EQ(e.explanation, joined);
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
      // reason is left open.
      EXPECT_EQ(e.explanation.rfind("parameters.path equals violated", 0), 0u) << e.explanation;
    }
    // The marker depends on the conflict, not on the kind: the case where a soft rule decides
    // beside a shared conflict must carry it too.
    const std::string payload = QueryText("SELECT payload FROM drift_events WHERE " + where);
    EXPECT_EQ(payload.find("\"_conflict_visibility\":\"shared\"") != std::string::npos,
              c.conflict == "shared")
        << payload;
    const std::string event = QueryText(
        "SELECT payload FROM continuity_events WHERE event_type = 'drift.detected' AND "
        "root_goal_id = '" +
        goal + "'");
    // The marker belongs to the drift row only. The stream event tells of the same detection but
    // must not carry this internal member.
    EXPECT_EQ(event.find("_conflict_visibility"), std::string::npos) << event;
  }
}

TEST_P(DriftCommandTest, AllowStillNeedsTheCurrentVersionAndBindsTheSession) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1"));
  // Creating the root left the stream at 1, so 0 is out of date. The check is refused although an
  // allowed action would write nothing, and the error carries the current version for the caller
  // to retry with.
  auto stale = Check("g-1", As("allow-stale", "s-1"), Action(), 0);
  EXPECT_EQ(FaultText(stale), "version_conflict 409: The stream or aggregate version has changed.");
  EXPECT_EQ(core::FindFault(stale.error())->current_versions.at("stream_version"), 1);
  auto ok = Check("g-1", As("allow-ok", "s-1"), Action(), 1);
  ASSERT_TRUE(ok) << FaultText(ok);
  EXPECT_EQ(ok->stream_version, 1);
  // The exact text fixes the member order and shows that the receipt has no stream version of its
  // own. A replay therefore has to find the version elsewhere, for a detection in its stream
  // event.
  EXPECT_EQ(ok->canonical_json,
            R"({"drift_events":[],"result":{"action_id":"act-1","checks":[],"goal_id":"g-1",)"
            R"("goal_version":1,"outcome":"allow","violated_constraint_ids":[]},"signals":[]})");
  // A subgoal's check writes against the root's stream, naming the subgoal.
  ASSERT_NO_FATAL_FAILURE(NewSub("g-1a", "g-1", "g-1", "s-1"));
  // Creating the subgoal moved the root's stream from 1 to 2. This allowed check leaves it there,
  // which is why the next one can expect 2 again.
  auto sub = Check("g-1a", As("sub-stale", "s-1"), Action("x", kNow), 2);
  ASSERT_TRUE(sub) << FaultText(sub);
  EXPECT_EQ(Signals(sub->value), "");
  MustExec("UPDATE goals SET status = 'completed' WHERE id = 'g-1a'");
  auto done = Check("g-1a", As("sub-done", "s-1"), Action(), 2);
  ASSERT_TRUE(done) << FaultText(done);
  EXPECT_EQ(done->stream_version, 3);
  EXPECT_EQ(StreamVersion("g-1"), 3);
  // The completed subgoal blocks the action while the root is still active, so the status that
  // counts is that of the goal named in the check.
  const std::string id = done->value.drift_events.at(0).drift_event_id;
  EXPECT_EQ(
      QueryText("SELECT goal_id || ' ' || root_goal_id FROM drift_events WHERE id = '" + id + "'"),
      "g-1a g-1");
}

// What is refused before the transaction, and the actor check inside it.
TEST_P(DriftCommandTest, ActionIsNormalisedAndMustBeTheActors) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1"));
  domain::ActionIntent spaced = Action();
  spaced.requested_by = "  user-1 ";
  spaced.action_id = " act-1 ";
  domain::ActionIntent blank = Action();
  blank.action_id = "   ";
  domain::ActionIntent nanos = Action();
  // One nanosecond past a whole microsecond, the finest step that must be refused rather than
  // rounded.
  nanos.requested_at = Instant{kNow.seconds, kNow.nanos + 1};
  domain::ActionIntent foreign = Action();
  foreign.requested_by = "agent-\"7\"";
  struct Case {
    std::string name;
    domain::ActionIntent action;
    std::string want;
  } cases[] = {
      {"spaces trimmed", spaced, "ok"},
      {"blank id", blank, "domain_validation_failed 422"},
      {"nanoseconds", nanos, "domain_validation_failed 422"},
      {"foreign requester", foreign,
       "authorization_denied 403: action requested_by must match the requesting command actor "
       "(action_id=\"act-1\", command_actor_id=\"user-1\")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto r = Check("g-1", As("norm-" + std::to_string(++n), "s-1"), c.action, 1);
    // Only the start is compared, so a case may give just the code and status and leave the detail
    // open.
    const std::string got = FaultText(r);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  // Only the trimmed action left a receipt. The foreign requester is refused inside the
  // transaction, so this also shows that its refusal stored nothing under the key.
  EXPECT_EQ(Count("idempotency_records", "operation = 'DriftCheckResponse'"), 1);
}

TEST_P(DriftCommandTest, ReplayGivesTheStoredBytesAndTheDetectionVersion) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  auto first = Check("g-1", As("replay", "s-1"), Action(), 1);
  ASSERT_TRUE(first) << FaultText(first);
  ASSERT_EQ(first->stream_version, 2);
  // Another write moves the stream; the replay still names the detection's version.
  ASSERT_NO_FATAL_FAILURE(WriteInto("g-1", "s-1", {Write("m-1", 1)}));
  // The expected version 1 is out of date by now, yet the call succeeds: a replay is answered
  // ahead of the version check. The version has to be the one first sent, so that the request is
  // the same.
  auto again = Check("g-1", As("replay", "s-1"), Action(), 1);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  EXPECT_EQ(again->stream_version, 2);
  EXPECT_EQ(Count("drift_events", "root_goal_id = 'g-1'"), 1);
  // The same key with another request is refused.
  EXPECT_EQ(FaultText(Check("g-1", As("replay", "s-1"), Action("other"), 1)),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");
  // A stored receipt that lost its detection event, or reads badly, is refused.
  MustExec(
      "UPDATE continuity_events SET event_type = 'goal.updated' WHERE event_type = "
      "'drift.detected'");
  // The receipt names a drift event, but no "drift.detected" event is left to give its version, so
  // the replay fails instead of reporting some other version.
  EXPECT_EQ(FaultText(Check("g-1", As("replay", "s-1"), Action(), 1)),
            "integrity_error 422: cached drift receipt is missing its detection event");
  // These receipts list no drift events, so they need no detection event. An unknown member is
  // accepted, while a missing list or a signal that is not a text is refused.
  struct Stored {
    std::string name, response, want;
  } stored[] = {
      {"extra key",
       R"({"drift_events":[],"extra":1,"result":{"action_id":"act-1","checks":[],)"
       R"("goal_id":"g-1","goal_version":1,"outcome":"allow",)"
       R"("violated_constraint_ids":[]},"signals":[]})",
       "ok"},
      {"no drift_events",
       R"({"result":{"action_id":"act-1","checks":[],"goal_id":"g-1",)"
       R"("goal_version":1,"outcome":"allow","violated_constraint_ids":[]},)"
       R"("signals":[]})",
       "integrity_error 422: persisted drift receipt is invalid"},
      {"numeric signal",
       R"({"drift_events":[],"result":{"action_id":"act-1","checks":[],)"
       R"("goal_id":"g-1","goal_version":1,"outcome":"allow",)"
       R"("violated_constraint_ids":[]},"signals":[7]})",
       "integrity_error 422: persisted drift receipt is invalid"},
  };
  for (const Stored& s : stored) {
    // This path breaks no rule, so the check is allowed and writes no event. The stream version
    // read for the replay below is then the same number, and the two requests match.
    auto allow =
        Check("g-1", As("stored-" + s.name, "s-1"), Action("src/main.cc"), StreamVersion("g-1"));
    ASSERT_TRUE(allow) << FaultText(allow);
    ASSERT_TRUE(allow->value.drift_events.empty());
    // The response goes into the statement as a quoted literal, which works only while these texts
    // contain no single quote. The key is the one As builds, with its prefix spelled out.
    MustExec("UPDATE idempotency_records SET response = '" + s.response +
             "' WHERE idempotency_key = 'stream-command-stored-" + s.name + "'");
    auto r =
        Check("g-1", As("stored-" + s.name, "s-1"), Action("src/main.cc"), StreamVersion("g-1"));
    EXPECT_EQ(FaultText(r), s.want) << s.name;
    // The replay returns the stored text itself, extra member included, not an encoding of the
    // parsed receipt.
    if (r) {
      EXPECT_EQ(r->canonical_json, s.response) << s.name;
    }
  }
}

// An explanation quoting a long value is cut to the bound before it is stored, so the stream
// stays readable and the detection can still be closed.
TEST_P(DriftCommandTest, LongExplanationIsCutAtTheBound) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("hard-1", "hard")}));
  // 5990 letters, five two-byte characters and five more letters: 6000 characters but 6005 bytes.
  // The failed rule's reason quotes the path, which takes the explanation over the bound.
  const std::string path = std::string(5990, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" +
                           std::string(5, 'b');  // 6000 characters, some of two bytes
  auto r = Check("g-1", As("long", "s-1"), Action(path), 1);
  ASSERT_TRUE(r) << FaultText(r);
  const std::string& text = r->value.drift_events.at(0).explanation;
  EXPECT_EQ(platform::text::RuneCount(text), kDriftExplanationMaxChars);
  EXPECT_TRUE(text.ends_with(kDriftExplanationCut)) << text.substr(text.size() - 40);
  // Bounding a text already cut changes nothing, so it may be applied more than once.
  EXPECT_EQ(DriftBoundExplanation(text), text);
  // Cutting is deterministic and never splits a character.
  const std::string cut = DriftBoundExplanation(std::string(4980, 'x') + std::string(30, '\xE2'));
  EXPECT_EQ(platform::text::RuneCount(cut), kDriftExplanationMaxChars);
  // 3000 single-byte letters and 3000 three-byte characters: 6000 characters in 12000 bytes. A
  // bound counted in bytes would end with fewer characters than expected here.
  const std::string wide = DriftBoundExplanation(std::string(6000 / 2, 'y') + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "\xE2\x82\xAC";
    return s;
  }());
  EXPECT_EQ(platform::text::RuneCount(wide), kDriftExplanationMaxChars);
  EXPECT_TRUE(wide.ends_with(kDriftExplanationCut));
  // Reads back both events, the goal's creation and the detection, to show that the stored
  // explanation still decodes.
  auto history = service().History(ctx_, As("h", "s-1"), core::HistoryQuery{"g-1", 0, 0});
  ASSERT_TRUE(history) << FaultText(history);
  EXPECT_EQ(history->size(), 2u);
  auto resolved =
      Resolve(r->value.drift_events.at(0).drift_event_id, As("close-long", "s-1"), "accepted");
  EXPECT_TRUE(resolved) << FaultText(resolved);
}

TEST_P(DriftCommandTest, ResolutionClosesADetectionOnce) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  const std::string id = Warned();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(StreamVersion("g-1"), 2);
  // The detection moved the stream from 1 to 2, so 1 is refused, and the row must still be open
  // afterwards.
  EXPECT_EQ(FaultText(Resolve(id, As("stale", "s-1"), "fine", 1)),
            "version_conflict 409: The stream or aggregate version has changed.");
  EXPECT_EQ(QueryText("SELECT status FROM drift_events WHERE id = '" + id + "'"), "open");
  auto r = Resolve(id, As("close", "s-1"), "  reviewed and accepted \n");
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->stream_version, 3);
  EXPECT_EQ(r->value.reason, "reviewed and accepted");
  EXPECT_EQ(r->value.resolved_by, "user-1");
  EXPECT_EQ(r->value.status, "resolved");
  EXPECT_EQ(r->value.drift_event.drift_event_id, id);
  EXPECT_EQ(QueryText("SELECT status FROM drift_events WHERE id = '" + id + "'"), "resolved");
  EXPECT_EQ(QueryText("SELECT resolved_at FROM drift_events WHERE id = '" + id + "'"),
            FormatRFC3339Micros(kNow));
  const std::string event = QueryText(
      "SELECT payload FROM continuity_events WHERE event_type = 'drift.resolved' AND "
      "root_goal_id = 'g-1'");
  // The closing brace is part of the text searched for, so the inner payload has exactly these
  // three members; the reason in it is already trimmed.
  EXPECT_NE(event.find(R"("payload":{"drift_event_id":")" + id +
                       R"(","outcome":"resolved","reason":"reviewed and accepted"})"),
            std::string::npos)
      << event;
  EXPECT_NE(r->canonical_json.find("\"resolved_at\":\"2024-05-01T10:00:00.000250Z\""),
            std::string::npos)
      << r->canonical_json;
  // The reason differs only in surrounding white space: the same request, a replay.
  auto again = Resolve(id, As("close", "s-1"), "reviewed and accepted", 2);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, r->canonical_json);
  EXPECT_EQ(again->stream_version, 3);
  // A new key finds it closed.
  EXPECT_EQ(FaultText(Resolve(id, As("close-2", "s-1"), "again")),
            "drift_already_resolved 409: The drift event has already been resolved.");
  // Neither the replay nor the refused second resolution added an event.
  EXPECT_EQ(StreamVersion("g-1"), 3);
}

TEST_P(DriftCommandTest, ResolutionRefusals) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  const std::string id = Warned();
  // Exactly 5000 characters. One more, the two-byte character added below, is refused. The last
  // case has 4999 letters and that character inside spaces: 5000 characters after trimming but
  // 5001 bytes, and it is accepted, so the limit counts characters of the trimmed reason. That
  // case comes last because it closes the detection.
  const std::string max(5000, 'r');
  struct Case {
    std::string name, drift, reason, want;
  } cases[] = {
      {"blank", id, " \t\n", "domain_validation_failed 422: drift resolution reason is required"},
      {"too long", id, max + "\xC3\xA9",
       "domain_validation_failed 422: drift resolution reason cannot exceed 5000 characters"},
      {"unknown", "no-such-drift", "x",
       "not_found 404: drift event \"no-such-drift\" was not found."},
      {"at the bound", id, "  " + std::string(4999, 'r') + "\xC3\xA9  ", "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(FaultText(Resolve(c.drift, As("refuse-" + std::to_string(++n), "s-1"), c.reason)),
              c.want)
        << c.name;
  }
}

// A drift raised by another agent's private conflict cannot be resolved by whoever may not see
// it, neither first nor on a replay; a stored receipt is read back strictly.
TEST_P(DriftCommandTest, PrivateDriftAndStoredResolutionReceipts) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  const std::string hidden = Warned();
  const std::string shown = Warned();
  ASSERT_EQ(StreamVersion("g-1"), 3);
  // Turns a stored detection into one raised by agent-x's private conflict. The payload is decoded
  // and copied first so that its other members stay, the event among them.
  auto mark_private = [&](const std::string& id) {
    const std::string payload =
        QueryText("SELECT payload FROM drift_events WHERE id = '" + id + "'");
    auto decoded = canonical::Decode(payload);
    ASSERT_TRUE(decoded && decoded->IsObject()) << payload;
    canonical::Object o(decoded->AsObject());
    o.Set("_private_conflict_owner_ids",
          canonical::Value(canonical::Array{canonical::Value("agent-x")}));
    auto done =
        db_.With(platform::sync::Background())
            .Exec(Q("UPDATE drift_events SET payload = ? WHERE id = ?"),
                  {JSONArgument(GetParam(), canonical::Encode(canonical::Value(o)).value_or("")),
                   id});
    ASSERT_TRUE(done) << done.error().Message();
  };
  constexpr std::string_view kDenied =
      "authorization_denied 403: actor cannot resolve private conflict drift";
  ASSERT_NO_FATAL_FAILURE(mark_private(hidden));
  EXPECT_EQ(FaultText(Resolve(hidden, As("close-hidden", "s-1"), "fine")), kDenied);
  EXPECT_EQ(QueryText("SELECT status FROM drift_events WHERE id = '" + hidden + "'"), "open");
  EXPECT_EQ(StreamVersion("g-1"), 3);
  // Its owner may.
  auto owned = Resolve(hidden, As("close-owned", "s-1", "user-1", "agent-x"), "fine");
  ASSERT_TRUE(owned) << FaultText(owned);

  // Resolved while everyone could see it, then made private: the replay is refused too.
  auto first = Resolve(shown, As("close-shown", "s-1"), "fine");
  ASSERT_TRUE(first) << FaultText(first);
  ASSERT_NO_FATAL_FAILURE(mark_private(shown));
  EXPECT_EQ(FaultText(Resolve(shown, As("close-shown", "s-1"), "fine", 4)), kDenied);
  // Its owner gets past the visibility check and finds it closed.
  EXPECT_EQ(FaultText(Resolve(shown, As("close-by-owner", "s-1", "user-1", "agent-x"), "fine")),
            "drift_already_resolved 409: The drift event has already been resolved.");

  // The stored receipt of agent-x's resolution with one member replaced, read on its replay.
  const std::string stored = owned->canonical_json;
  // Decodes the untouched receipt on every call, so each case differs from it in one member only.
  // Set replaces a member that exists and adds one that does not, as for "extra".
  auto with = [&](std::string key, canonical::Value v) {
    auto decoded = canonical::Decode(stored);
    EXPECT_TRUE(decoded && decoded->IsObject());
    canonical::Object o(decoded->AsObject());
    o.Set(std::move(key), std::move(v));
    return canonical::Encode(canonical::Value(o)).value_or("");
  };
  constexpr std::string_view kInvalid =
      "integrity_error 422: persisted drift resolution receipt is invalid";
  struct Case {
    std::string name, response, want;
  };
  // Each member read back must have its exact type; a null is no text and 2.5 is no integer.
  // "soon" is a text, so it passes the type test and fails later as a timestamp, with another
  // message.
  const std::vector<Case> cases = {
      {"not an object", "[1]", std::string(kInvalid)},
      {"drift event not a record", with("drift_event", canonical::Value("d")),
       std::string(kInvalid)},
      {"status not a text", with("status", canonical::Value(int64_t{1})), std::string(kInvalid)},
      {"reason not a text", with("reason", canonical::Value(true)), std::string(kInvalid)},
      {"resolved_by not a text", with("resolved_by", canonical::Value(canonical::Null{})),
       std::string(kInvalid)},
      {"resolved_at not a text", with("resolved_at", canonical::Value(int64_t{7})),
       std::string(kInvalid)},
      {"resolved_at not a time", with("resolved_at", canonical::Value("soon")),
       "integrity_error 422: persisted timestamp is invalid"},
      {"stream version not an integer", with("stream_version", canonical::Value("3")),
       std::string(kInvalid)},
      {"stream version a fraction", with("stream_version", canonical::Value(2.5)),
       std::string(kInvalid)},
      {"unknown members are ignored", with("extra", canonical::Value("x")), "ok"},
  };
  // The same key and actor as the owner's first call, so every pass below is a replay, and agent-x
  // may see the drift, so it gets as far as the stored receipt.
  const core::CommandMeta owner = As("close-owned", "s-1", "user-1", "agent-x");
  for (const Case& c : cases) {
    // Overwrites the whole response each time, so nothing has to be restored between cases.
    auto done =
        db_.With(platform::sync::Background())
            .Exec(Q("UPDATE idempotency_records SET response = ? WHERE idempotency_key = ?"),
                  {JSONArgument(GetParam(), c.response), owner.idempotency_key});
    ASSERT_TRUE(done) << done.error().Message();
    // The owner's call was sent at version 3, and the replay must repeat that although the stream
    // has since reached 5.
    EXPECT_EQ(FaultText(Resolve(hidden, owner, "fine", 3)), c.want) << c.name;
  }
}

// Runs every test above once for each dialect; the parameter also tells JSONArgument how to bind a
// JSON value.
INSTANTIATE_TEST_SUITE_P(Dialects, DriftCommandTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
