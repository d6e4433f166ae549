// History, resume (with its replay and recovery) and the timeline through the service, on both
// dialects. The hashes a resume stores are recomputed by Python from the stored bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/resume.h"
#include "service/resume_goal.h"
#include "service/sqlcodec.h"
#include "service/stream_command_testing.h"

namespace darovidiz::service {
namespace {

namespace oracle = platform::oracle;

// Runs resume, recovery, history and timeline calls against a real database and compares whole
// lists, fault texts and stored bytes. Each test builds a goal stream through the service, then
// either reads it back or damages rows with direct SQL and checks what the next call answers.
// Stream versions carry the tests: a write is made with the version the stream stands at and moves
// it on by one event, so the helpers read the current version at the moment a command is built.
// The helpers that join ids and event types keep the order they are given, which makes each string
// comparison an order check too.
class ResumeCommandTest : public StreamCommandTest {
 protected:
  // g-1 in s-1 with the subgoal g-1a and two memories: the stream stands at 3.
  void Stream() {
    // Each of these three writes appends one event, so the two memories of the last one share
    // sequence 3 and the stream ends at 3, not 4. The tests below count on that number.
    ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
    ASSERT_NO_FATAL_FAILURE(NewSub("g-1a", "g-1", "g-1", "s-1"));
    ASSERT_NO_FATAL_FAILURE(WriteInto("g-1", "s-1", {Write("m-1", 1), About("m-2", "db", 5432)}));
    ASSERT_EQ(StreamVersion("g-1"), 3);
  }

  // When no expected version is given, it is read from g-1's stream as the command is built,
  // whatever goal is named. A command built after a resume therefore differs from the one built
  // before it. To repeat a request under the same key, pass the original version, such as 3 after
  // Stream().
  core::ResumeGoalCommand Command(std::optional<std::string> scope = std::nullopt,
                                  std::optional<int64_t> expected = std::nullopt,
                                  std::string goal = "g-1") {
    core::ResumeGoalCommand cmd;
    cmd.goal_id = std::move(goal);
    cmd.replay_scope = std::move(scope);
    cmd.expected_stream_version = expected ? *expected : StreamVersion("g-1");
    return cmd;
  }

  // Sends the command as given, so the caller decides through the metadata's key whether this is a
  // new resume or a replay of an earlier one.
  errors::Result<core::Outcome<core::ResumeBundle>> Resume(const core::CommandMeta& meta,
                                                           const core::ResumeGoalCommand& cmd) {
    return service().ResumeGoal(ctx_, meta, cmd);
  }

  // With the defaults the whole stream is read: after is exclusive, so 0 starts at event 1, and a
  // limit of 0 sets no bound in the streams used here.
  errors::Result<std::vector<domain::EventRecord>> History(const core::CommandMeta& meta,
                                                           int64_t after = 0, int64_t limit = 0,
                                                           std::string goal = "g-1") {
    return service().History(ctx_, meta, core::HistoryQuery{std::move(goal), after, limit});
  }

  // Joins the events as version:type with single spaces, for example "1:goal.created
  // 3:memory.written". A hidden event then shows as a gap in the numbers.
  static std::string Types(const std::vector<domain::EventRecord>& events) {
    std::string out;
    for (const auto& e : events) {
      out += (out.empty() ? "" : " ") + std::to_string(e.stream_version) + ":" + e.event_type;
    }
    return out;
  }

  // The JSON column with one text replaced, in the dialect's form.
  std::string JsonReplace(const std::string& column, const std::string& from,
                          const std::string& to) const {
    // PostgreSQL's REPLACE works on text, so the column is cast to text and the result back to
    // JSON. Neither search text nor replacement is escaped, so they must not hold a single quote.
    // A search text that isn't found changes nothing and raises no error, so it has to match the
    // stored spelling exactly.
    if (sqlite()) return "REPLACE(" + column + ", '" + from + "', '" + to + "')";
    return "CAST(REPLACE(CAST(" + column + " AS TEXT), '" + from + "', '" + to + "') AS JSON)";
  }

  // A shared write about the subject, valid and recorded from the clock's instant (until
  // `to` seconds after kNow when given).
  domain::MemoryWrite Now(std::string id, std::string subject, int64_t port,
                          std::optional<int64_t> from = std::nullopt,
                          std::optional<int64_t> to = std::nullopt) const {
    // The times that About set are replaced one by one. Now("m-expired", "old", 3, -100, -10), for
    // instance, is valid from 100 to 10 seconds before kNow, yet still recorded at the current
    // clock.
    domain::MemoryWrite w = About(std::move(id), std::move(subject), port);
    w.temporal.valid_from = from ? At(*from) : clock_;
    if (to) w.temporal.valid_to = At(*to);
    w.temporal.transaction_from = clock_;
    return w;
  }

  // Keeps the order of the list, so comparing the result with a literal also checks how the goals
  // were sorted.
  static std::string Ids(const std::vector<domain::Goal>& goals) {
    std::string out;
    for (const auto& g : goals) out += (out.empty() ? "" : " ") + g.goal_id;
    return out;
  }
};

// Follows one resume from the returned bundle to the rows it leaves behind: the goal.resumed event
// takes sequence 4, and the answer is stored under the idempotency key. An independent
// implementation then recomputes the three hashes that tie the two rows together.
TEST_P(ResumeCommandTest, ResumeAdvancesTheStreamAndAnchorsTheBundle) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  const core::CommandMeta meta = As("resume-1", "s-1");
  // The scope is part of the hashed request, so the script below has to name the same one. The
  // expected version defaults to 3 here.
  auto r = Resume(meta, Command("mcp_continue_v1"));
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->http_status, 200);
  EXPECT_EQ(r->stream_version, 4);
  EXPECT_FALSE(r->replayed);
  const core::ResumeBundle& b = r->value;
  EXPECT_EQ(b.goal.goal_id, "g-1");
  // The goal in the bundle already carries the version the resume's own event produced, 3 + 1 = 4,
  // not the one the command expected.
  EXPECT_EQ(b.goal.stream_version, 4);
  EXPECT_TRUE(b.ancestor_goals.empty());
  EXPECT_EQ(Ids(b.subgoals), "g-1a");
  ASSERT_EQ(b.memories.size(), 2u);
  EXPECT_EQ(Types(b.events), "1:goal.created 2:goal.created 3:memory.written 4:goal.resumed");
  // The carried event shows only the goal and the session. The stored payload, read by SQL further
  // down, also has the _resume_ fields. One of them is a hash over the whole response, so it
  // couldn't be part of that response without having to contain itself.
  const domain::EventRecord& resumed = b.events.back();
  EXPECT_EQ(canonical::Encode(canonical::Value(resumed.payload)).value_or("?"),
            R"({"goal_id":"g-1","session_id":"s-1"})");
  // Idempotency keys are withheld from every event in the bundle, including the one this very
  // command appended.
  for (const auto& e : b.events) EXPECT_FALSE(e.idempotency_key) << e.event_type;
  EXPECT_EQ(b.memories.front().memory_id, "m-1");
  EXPECT_FALSE(b.checkpoint);
  EXPECT_TRUE(b.integrity_warnings.empty());
  EXPECT_EQ(b.context.session.session_id, "s-1");
  // One entry per carried record: 2 goals, 2 memories, 4 events, no checkpoint.
  EXPECT_EQ(b.manifest.entries.size(), 8u);
  // The returned text must equal the stored one byte for byte, since a replay returns it again and
  // the anchor is a hash over it.
  EXPECT_EQ(r->canonical_json,
            QueryText("SELECT response FROM idempotency_records WHERE idempotency_key = "
                      "'stream-command-resume-1'"));
  EXPECT_EQ(QueryText("SELECT operation FROM idempotency_records WHERE idempotency_key = "
                      "'stream-command-resume-1'"),
            "ResumeBundle");

  // Python recomputes, from the stored bytes alone, the request hash, the manifest hash and the
  // cache anchor written into the goal.resumed event.
  const std::string response = r->canonical_json;
  // The request hash is read from the row instead of being taken from C++ code, so the script's
  // own result has something independent to agree with.
  const std::string stored_hash = QueryText(
      "SELECT request_hash FROM idempotency_records WHERE idempotency_key = "
      "'stream-command-resume-1'");
  const std::string event_payload = QueryText(
      "SELECT payload FROM continuity_events WHERE root_goal_id = 'g-1' AND sequence = 4");
  // The canonical form is JSON with sorted keys, no spaces and unescaped UTF-8, hashed with
  // SHA-256. Absent values count: checkpoint_id and display_name are hashed as null and roles as
  // an empty list, so leaving one out gives another hash. The request uses version 3, the one
  // expected, while the anchor uses 4, the sequence of the event that was written.
  const std::string script = R"PY(
import hashlib, json, sys
def canon(v):
    return json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode()
def digest(v):
    return hashlib.sha256(canon(v)).hexdigest()
response = json.loads(sys.argv[1])
event = json.loads(sys.argv[2])
actor = {"actor_id": "user-1", "agent_id": "agent-1", "display_name": None, "kind": "human",
         "roles": []}
request = {"goal_id": "g-1", "checkpoint_id": None, "actor": actor, "session": "s-1",
           "expected_stream_version": 3, "replay_scope": "mcp_continue_v1"}
request_hash = digest({"operation": "resume_goal", "request": request})
print(request_hash)
print(digest(response["manifest"]["entries"]) == response["manifest"]["manifest_hash"])
anchor = digest({"schema": 1, "operation": "resume_goal", "request_hash": request_hash,
                 "workspace_id": "ws-1", "root_goal_id": "g-1", "goal_id": "g-1",
                 "resume_sequence": 4, "response": response})
print(anchor == event["_resume_cache_anchor"])
print(event["_resume_manifest_hash"] == response["manifest"]["manifest_hash"])
print(event["_resume_goal_id"], event["_resume_actor_id"], event["_resume_session_id"])
)PY";
  std::optional<std::string> out = oracle::RunPython(script, {response, event_payload});
  // GTEST_SKIP returns from the test, so without Python the checks above have still run and only
  // the recomputation is left out.
  if (!out) GTEST_SKIP() << "python3 is not available";
  const std::vector<std::string> lines = oracle::Lines(*out);
  // The script prints five lines: the request hash, three comparisons and the identity fields. The
  // count is asserted first because the lines are then read by index.
  ASSERT_EQ(lines.size(), 5u) << *out;
  EXPECT_EQ(lines[0], stored_hash);
  EXPECT_EQ(lines[1], "True");
  EXPECT_EQ(lines[2], "True");
  EXPECT_EQ(lines[3], "True");
  EXPECT_EQ(lines[4], "g-1 user-1 s-1");
}

// A second call with the same key and the same request must give the first answer and write
// nothing. Recovery reads that answer without appending, and a request that differs in any hashed
// part is refused.
TEST_P(ResumeCommandTest, ReplayAndRecoveryGiveTheStoredBundleAgain) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  const core::CommandMeta meta = As("resume-1", "s-1");
  auto first = Resume(meta, Command("mcp_continue_v1"));
  ASSERT_TRUE(first) << FaultText(first);
  // The stream now stands at 4, so the original expected version 3 has to be passed by hand. Left
  // to its default the command would carry 4, which is a different request and the first refused
  // case below.
  auto again = Resume(meta, Command("mcp_continue_v1", 3));
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->stream_version, 4);
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  // The replay added no second event, and the stream stays where the first resume left it.
  EXPECT_EQ(Count("continuity_events", "event_type = 'goal.resumed'"), 1);
  EXPECT_EQ(StreamVersion("g-1"), 4);

  // Recovery needs no expected version: it takes it from the anchored event.
  core::RecoverResumeQuery query{"g-1", std::nullopt, "mcp_continue_v1"};
  // Recovery is a lookup by the key in the metadata, checked against the goal, checkpoint and
  // scope in the query. Its result is an optional inside a result, hence the two dereferences
  // below.
  auto recovered = service().RecoverResume(ctx_, meta, query);
  ASSERT_TRUE(recovered) << FaultText(recovered);
  ASSERT_TRUE(*recovered);
  // Recovery returns the decoded bundle and not its text, so it is encoded again. Equal bytes show
  // that decoding and encoding lose nothing.
  EXPECT_EQ(EncodeResumeBundle(**recovered).value_or("?"), first->canonical_json);
  // Nothing under a key: no bundle, no error.
  auto none = service().RecoverResume(ctx_, As("never-used", "s-1"), query);
  ASSERT_TRUE(none) << FaultText(none);
  EXPECT_FALSE(*none);

  const std::string reused =
      "idempotency_conflict 409: The idempotency key was already used for a different command.";
  // The calls are kept as closures and run in the loop below, all against the same stored answer.
  // The actor is hashed with the request, so another agent under the same key conflicts too. An
  // empty scope gets its own validation fault although the key is in use, which means it is
  // refused before the key's request is compared.
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"resume, another expected version",
       [&] { return FaultText(Resume(meta, Command("mcp_continue_v1", 4))); }, reused},
      {"resume, no scope", [&] { return FaultText(Resume(meta, Command(std::nullopt, 3))); },
       reused},
      {"resume, another agent",
       [&] {
         return FaultText(
             Resume(As("resume-1", "s-1", "user-1", "agent-2"), Command("mcp_continue_v1", 3)));
       },
       reused},
      {"recover, another scope",
       [&] {
         return FaultText(service().RecoverResume(ctx_, meta, {"g-1", std::nullopt, "other"}));
       },
       reused},
      {"recover, a checkpoint",
       [&] {
         return FaultText(service().RecoverResume(ctx_, meta, {"g-1", "cp-1", "mcp_continue_v1"}));
       },
       reused},
      {"recover, empty scope",
       [&] {
         return FaultText(service().RecoverResume(ctx_, meta, {"g-1", std::nullopt, ""}));
       },
       "domain_validation_failed 422: resume replay scope is required"},
      {"recover, another command's key",
       [&] { return FaultText(service().RecoverResume(ctx_, As("create-g-1", "s-1"), query)); },
       reused},
  };
  // None of these refusals alters the stored record, so the cases don't depend on their order.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;

  // A second goal.resumed event under the key leaves no one authoritative answer.
  MustExec(
      "UPDATE continuity_events SET idempotency_key = 'stream-command-resume-1' WHERE "
      "root_goal_id = 'g-1' AND sequence = 3");
  // With both updates made, sequences 3 and 4 are each a goal.resumed event under the same key.
  // Recovery then refuses instead of choosing one of them.
  MustExec(
      "UPDATE continuity_events SET event_type = 'goal.resumed' WHERE root_goal_id = 'g-1' "
      "AND sequence = 3");
  EXPECT_EQ(FaultText(service().RecoverResume(ctx_, meta, query)),
            "integrity_error 422: cached resume receipt does not have one authoritative event "
            "anchor");
}

// What the replay re-decides against the current rows: an anchor that no longer matches is
// refused, a memory that became hidden is dropped from the list and the manifest.
TEST_P(ResumeCommandTest, ReplayRechecksTheStoredBundle) {
  // The goal carries a soft path rule, so the check that follows is expected to raise a drift
  // event for the resume to carry.
  ASSERT_NO_FATAL_FAILURE(Stream());
  // The check appends drift.detected as event 4, so the resume below expects 4 and writes event 5.
  auto warned = Check("g-1", As("warn", "s-1"), Action());
  ASSERT_TRUE(warned) << FaultText(warned);
  ASSERT_EQ(StreamVersion("g-1"), 4);
  const core::CommandMeta meta = As("resume-1", "s-1");
  auto first = Resume(meta, Command("scope-a"));
  ASSERT_TRUE(first) << FaultText(first);
  ASSERT_EQ(first->value.drift_events.size(), 1u);
  EXPECT_EQ(Types(first->value.events),
            "1:goal.created 2:goal.created 3:memory.written 4:drift.detected 5:goal.resumed");

  // The drift has since been marked as raised by another agent's private conflict: the replay
  // leaves it and its event out, and its manifest no longer lists them.
  MustExec("UPDATE drift_events SET payload = " +
           JsonReplace("payload", R"({"drift_event":)",
                       R"({"_private_conflict_owner_ids":["agent-x"],"drift_event":)"));
  // The stored response was not touched, only the drift row. The replay therefore has to filter
  // the stored bundle by what the row says now.
  auto again = Resume(meta, Command("scope-a", 4));
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_TRUE(again->value.drift_events.empty());
  // Event 4 is gone but the others keep their numbers, so a reader sees the gap and not a
  // renumbered stream.
  EXPECT_EQ(Types(again->value.events),
            "1:goal.created 2:goal.created 3:memory.written 5:goal.resumed");
  // The first manifest lists 2 goals, 2 memories, 1 drift event and 5 events, 10 entries in all.
  // Without the drift event and its drift.detected event, 8 are left.
  EXPECT_EQ(again->value.manifest.entries.size(), first->value.manifest.entries.size() - 2);
  EXPECT_NE(again->value.manifest.manifest_hash, first->value.manifest.manifest_hash);
  // Filtering doesn't make a new bundle: the id and the stream version are those of the first
  // answer, while the manifest hash follows the entries that remain.
  EXPECT_EQ(again->value.bundle_id, first->value.bundle_id);
  EXPECT_EQ(again->stream_version, 5);
  // An administrator of the same session would see them again, but another actor is another
  // request: the key refuses it.
  EXPECT_EQ(FaultText(Resume(As("resume-1", "s-1", "user-1", "agent-x"), Command("scope-a", 4))),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");

  // Only the goal named in the anchor event is changed; its hash is left as it was. The replay is
  // still refused, so these identity fields are checked as well as the hash.
  MustExec("UPDATE continuity_events SET payload = " +
           JsonReplace("payload", R"("_resume_goal_id":"g-1")", R"("_resume_goal_id":"g-2")") +
           " WHERE root_goal_id = 'g-1' AND sequence = 5");
  EXPECT_EQ(FaultText(Resume(meta, Command("scope-a", 4))),
            "integrity_error 422: cached resume bundle is missing its authoritative manifest "
            "anchor");
}

// Every check the replay and the recovery make of a stored bundle against the current rows,
// one tampered row or rewritten bundle at a time; each case is undone before the next, and the
// stored answer is then accepted again. A rewritten bundle gets a cache anchor of its own, so
// that the anchor check lets it through to the check under test.
TEST_P(ResumeCommandTest, ReplayAndRecoveryRefuseAStoredBundleThatNoLongerMatches) {
  // The setup gives the bundle one record of each kind that the cases tamper with. The stream runs
  // from 3 to 4 with the contradicting memory, to 5 with the drift event and to 6 with the
  // checkpoint, so the resume is event 7.
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-2", "s-2"));  // another stream to move rows into
  // m-2 gives port 5432 for the db and this memory gives 5433. The two shared claims contradict
  // each other and open the conflict that the bundle has to carry.
  ASSERT_NO_FATAL_FAILURE(WriteInto("g-1", "s-1", {About("m-shared", "db", 5433)}));
  const std::string conflict = ConflictOf("m-2", "m-shared");
  ASSERT_FALSE(conflict.empty());
  auto warned = Check("g-1", As("warn", "s-1"), Action());
  ASSERT_TRUE(warned) << FaultText(warned);
  ASSERT_EQ(warned->value.drift_events.size(), 1u);
  const std::string drift = warned->value.drift_events[0].drift_event_id;
  core::CheckpointCommand cp;
  cp.goal_id = "g-1";
  cp.progress = {0.5, "half", {}};
  cp.expected_stream_version = StreamVersion("g-1");
  // A checkpoint is guarded by two versions, the stream's and the goal's own. Both are read just
  // before the call so that neither is stale.
  cp.expected_goal_version = Int("SELECT goal_version FROM goals WHERE id = 'g-1'");
  auto checkpointed = service().Checkpoint(ctx_, As("checkpoint-1", "s-1"), cp);
  ASSERT_TRUE(checkpointed) << FaultText(checkpointed);
  const std::string checkpoint = checkpointed->value.checkpoint.checkpoint_id;

  const core::CommandMeta meta = As("resume-1", "s-1");
  // Kept from before the resume, because every replay below has to repeat the version that the
  // first request was hashed with.
  const int64_t expected = StreamVersion("g-1");
  // The checkpoint is named explicitly and not left to the default. Only then can the case of a
  // bundle that omits a requested checkpoint arise.
  core::ResumeGoalCommand cmd = Command("scope-a", expected);
  cmd.checkpoint_id = checkpoint;
  auto first = Resume(meta, cmd);
  ASSERT_TRUE(first) << FaultText(first);
  // The cases below change these records, so a bundle lacking one of them would leave its case
  // with nothing to check.
  ASSERT_EQ(first->value.conflicts.size(), 1u);
  ASSERT_EQ(first->value.drift_events.size(), 1u);
  ASSERT_TRUE(first->value.checkpoint);
  const core::RecoverResumeQuery query{"g-1", checkpoint, "scope-a"};
  // Both closures turn the outcome into text, "ok" on success, so a case can compare the replay
  // and the recovery with plain strings.
  auto replay = [&] { return FaultText(Resume(meta, cmd)); };
  auto recover = [&] { return FaultText(service().RecoverResume(ctx_, meta, query)); };
  ASSERT_EQ(replay(), "ok");
  ASSERT_EQ(recover(), "ok");

  const std::string key = meta.idempotency_key;
  // This text and the next one serve twice: whole after SELECT ... FROM, and cut apart for UPDATE.
  // "idempotency_records" has 19 characters and "continuity_events" 17, and " WHERE " adds 7, so
  // the condition of the second starts at 24. Changing a table name or the start of the condition
  // means changing those offsets.
  const std::string record = "idempotency_records WHERE idempotency_key = '" + key + "'";
  const std::string resumed =
      "continuity_events WHERE event_type = 'goal.resumed' AND "
      "idempotency_key = '" +
      key + "'";
  // The original response is kept as text. It is the starting point of each rewritten bundle and
  // also what the undo steps put back.
  const std::string stored = QueryText("SELECT CAST(response AS TEXT) FROM " + record);
  const std::string request_hash = QueryText("SELECT request_hash FROM " + record);
  const int64_t sequence = Int("SELECT sequence FROM " + resumed);
  // Computes the anchor a given response would need, with the request hash, workspace, goals and
  // sequence of the real resume held fixed. Only the response varies between calls.
  auto anchor_of = [&](const std::string& response) {
    auto a = ResumeCacheAnchor(
        {request_hash, meta.workspace.workspace_id, "g-1", "g-1", sequence, response});
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or("");
  };
  const std::string anchor = anchor_of(stored);
  // The anchor computed here must really occur in the event's payload. Otherwise the later text
  // replacements would find nothing, and each rewritten bundle would fail at the anchor check
  // instead of the intended one.
  ASSERT_NE(QueryText("SELECT CAST(payload AS TEXT) FROM " + resumed).find(anchor),
            std::string::npos);
  // Makes an SQL literal by doubling each single quote, so it's becomes it''s. PostgreSQL also
  // gets a cast, since the text goes into a JSON value.
  auto literal = [&](const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    return sqlite() ? quoted : "CAST(" + quoted + " AS JSON)";
  };
  const std::string integrity = "integrity_error 422: ";
  const std::string reused =
      "idempotency_conflict 409: The idempotency key was already used for a different command.";
  // Each case holds the statements that do the damage and those that reverse it, because all cases
  // share one database and one stored resume.
  struct Case {
    std::string name;
    std::vector<std::string> apply;
    std::vector<std::string> undo;
    std::string replayed;   // the replay's answer
    std::string recovered;  // the recovery's answer ("" when the same)
  };
  // The stored bundle rewritten by change (its manifest rebuilt over what it then carries when
  // remanifest), stored with an anchor of its own; undone by storing the original again.
  auto rewritten = [&](std::string name, const std::function<void(core::ResumeBundle&)>& change,
                       bool remanifest, std::string want) {
    // Each case decodes its own copy from the original text, so changes don't add up from one case
    // to the next.
    auto bundle = DecodeResumeBundle(stored);
    EXPECT_TRUE(bundle) << bundle.error().Message();
    if (!bundle) return Case{};
    change(*bundle);
    // Rebuilding the manifest lets a changed bundle pass the manifest check and reach a later one.
    // The original generation time is kept, so only the carried records make a difference. Cases
    // that are meant to fail earlier, or at the manifest itself, leave it as it was.
    if (remanifest) {
      auto manifest =
          BuildResumeManifest(bundle->ancestor_goals, bundle->subgoals, bundle->memories,
                              bundle->goal, bundle->conflicts, bundle->drift_events, bundle->events,
                              bundle->checkpoint, bundle->manifest.generated_at);
      EXPECT_TRUE(manifest) << manifest.error().Message();
      if (manifest) bundle->manifest = *manifest;
    }
    // Encoding must also work for a bundle that the decoder will refuse, since one of the cases
    // stores exactly that.
    const std::string text = EncodeResumeBundle(*bundle).value_or("");
    const std::string moved = anchor_of(text);
    // The response and the anchor in the event have to move together: after the first statement
    // alone, the stored pair no longer matches. Undoing is the same step with the original text
    // and the two anchors swapped.
    auto store = [&](const std::string& response, const std::string& from, const std::string& to) {
      return std::vector<std::string>{
          "UPDATE " + record.substr(0, 19) + " SET response = " + literal(response) +
              record.substr(19),
          "UPDATE continuity_events SET payload = " + JsonReplace("payload", from, to) +
              resumed.substr(17)};
    };
    return Case{std::move(name), store(text, anchor, moved), store(stored, moved, anchor),
                std::move(want), ""};
  };
  // Rows are moved out of reach instead of deleted, by adding 100 to a revision or renaming an id,
  // so that undoing is exact. The appended "-x" is cut off again as two characters. In the first
  // case the two answers differ: recovery takes the expected version from the anchor event, so a
  // moved sequence makes it a different request, and the key conflicts.
  std::vector<Case> cases = {
      {"the anchor event moved on the stream",
       {"UPDATE " + resumed.substr(0, 17) + " SET sequence = sequence + 10 WHERE " +
        resumed.substr(24)},
       {"UPDATE continuity_events SET sequence = sequence - 10 WHERE " + resumed.substr(24)},
       integrity + "cached resume bundle does not have one authoritative manifest anchor",
       reused},
      {"a carried goal's revision is gone",
       {"UPDATE goal_revisions SET revision = revision + 100 WHERE goal_id = 'g-1a'"},
       {"UPDATE goal_revisions SET revision = revision - 100 WHERE goal_id = 'g-1a'"},
       integrity + "cached resume goal references a missing immutable revision",
       ""},
      {"a carried goal's revision differs",
       {"UPDATE goal_revisions SET snapshot = " +
        JsonReplace("snapshot", "\"title\":\"Part g-1a\"", "\"title\":\"Part g-1b\"") +
        " WHERE goal_id = 'g-1a'"},
       {"UPDATE goal_revisions SET snapshot = " +
        JsonReplace("snapshot", "\"title\":\"Part g-1b\"", "\"title\":\"Part g-1a\"") +
        " WHERE goal_id = 'g-1a'"},
       integrity + "cached resume goal does not match its immutable revision",
       ""},
      {"a carried memory's revision is gone",
       {"UPDATE memory_revisions SET revision = revision + 100 WHERE memory_id = 'm-1'"},
       {"UPDATE memory_revisions SET revision = revision - 100 WHERE memory_id = 'm-1'"},
       integrity + "cached resume memory is missing or outside the goal stream",
       ""},
      {"a carried memory's revision differs",
       {"UPDATE memory_revisions SET snapshot = " +
        JsonReplace("snapshot", "\"subject\":\"service\"", "\"subject\":\"servicex\"") +
        " WHERE memory_id = 'm-1'"},
       {"UPDATE memory_revisions SET snapshot = " +
        JsonReplace("snapshot", "\"subject\":\"servicex\"", "\"subject\":\"service\"") +
        " WHERE memory_id = 'm-1'"},
       integrity + "cached resume memory does not match its immutable revision",
       ""},
      {"a carried conflict moved to another stream",
       {"UPDATE conflicts SET root_goal_id = 'g-2' WHERE id = '" + conflict + "'"},
       {"UPDATE conflicts SET root_goal_id = 'g-1' WHERE id = '" + conflict + "'"},
       integrity + "cached resume conflict is outside the goal stream",
       ""},
      {"a carried conflict is gone",
       {"UPDATE conflicts SET id = 'moved-conflict' WHERE id = '" + conflict + "'"},
       {"UPDATE conflicts SET id = '" + conflict + "' WHERE id = 'moved-conflict'"},
       integrity + "cached resume conflict is missing or outside the goal stream",
       ""},
      {"a carried conflict's claim changed",
       {"UPDATE conflicts SET canonical_key = canonical_key || '-x' WHERE id = '" + conflict + "'"},
       {"UPDATE conflicts SET canonical_key = SUBSTR(canonical_key, 1, LENGTH(canonical_key) - "
        "2) WHERE id = '" +
        conflict + "'"},
       integrity + "cached resume conflict does not match immutable revisions",
       ""},
      {"a carried drift event moved to another stream",
       {"UPDATE drift_events SET root_goal_id = 'g-2' WHERE id = '" + drift + "'"},
       {"UPDATE drift_events SET root_goal_id = 'g-1' WHERE id = '" + drift + "'"},
       integrity + "cached resume drift event is outside the goal stream",
       ""},
      {"a carried drift event is gone",
       {"UPDATE drift_events SET id = 'moved-drift' WHERE id = '" + drift + "'"},
       {"UPDATE drift_events SET id = '" + drift + "' WHERE id = 'moved-drift'"},
       integrity + "cached resume drift event is missing or outside the goal stream",
       ""},
      {"a carried event is gone",
       {"UPDATE continuity_events SET id = 'moved-event' WHERE root_goal_id = 'g-1' AND "
        "sequence = 1"},
       {"UPDATE continuity_events SET id = '" +
        QueryText("SELECT id FROM continuity_events WHERE root_goal_id = 'g-1' AND sequence = 1") +
        "' WHERE id = 'moved-event'"},
       integrity + "cached resume event is missing or outside the goal stream",
       ""},
      {"the carried checkpoint moved to another stream",
       {"UPDATE checkpoints SET root_goal_id = 'g-2' WHERE id = '" + checkpoint + "'"},
       {"UPDATE checkpoints SET root_goal_id = 'g-1' WHERE id = '" + checkpoint + "'"},
       integrity + "cached resume checkpoint is outside the goal stream",
       ""},
  };
  // Both workspace ids are changed together. If they disagreed, the decoder would refuse the
  // bundle first, as the undecodable case below shows, and the comparison with the command would
  // not be reached.
  cases.push_back(rewritten(
      "another workspace's context",
      [](core::ResumeBundle& b) {
        b.context.workspace.workspace_id = "elsewhere";
        b.context.session.workspace_id = "elsewhere";
      },
      false, integrity + "cached resume bundle does not match its command context"));
  // Here the bundle is consistent enough to decode, but it names a goal other than the one the
  // command asked for.
  cases.push_back(rewritten(
      "another goal", [](core::ResumeBundle& b) { b.goal.goal_id = "g-2"; }, false,
      integrity + "cached resume bundle does not match its command context"));
  // The correlation id is compared with what is stored for the session, so a context that decodes
  // well and names the right session can still be refused.
  cases.push_back(rewritten(
      "a session context the session never had",
      [](core::ResumeBundle& b) { b.context.session.correlation_id = "corr-x"; }, false,
      integrity + "cached resume session context does not match its durable identity"));
  // The manifest built here is valid in itself, with a matching hash, but it covers one event
  // fewer than the bundle carries.
  cases.push_back(rewritten(
      "a manifest of other resources",
      [](core::ResumeBundle& b) {
        // The last event is removed from a copy, so b.events stays complete and only the manifest
        // is short.
        std::vector<domain::EventRecord> fewer = b.events;
        fewer.pop_back();
        auto manifest =
            BuildResumeManifest(b.ancestor_goals, b.subgoals, b.memories, b.goal, b.conflicts,
                                b.drift_events, fewer, b.checkpoint, b.manifest.generated_at);
        if (manifest) b.manifest = *manifest;
      },
      false, integrity + "cached resume manifest does not match its carried resources"));
  // A record of the bundle that its own decoder refuses: the replay gives the decoder's
  // failure, the recovery its own text for a receipt it cannot read.
  Case undecodable = rewritten(
      "a record that does not decode",
      [](core::ResumeBundle& b) { b.context.session.workspace_id = "elsewhere"; }, false,
      "plain: context.session: workspace and session workspace_id values must match");
  // The replay passes the decoder's message on, while recovery reports one general text, so this
  // case needs a separate expectation for it.
  undecodable.recovered = integrity + "cached resume receipt is invalid";
  cases.push_back(undecodable);
  // The rebuilt manifest agrees with a bundle that has no checkpoint, so nothing inside the bundle
  // is inconsistent. What gives it away is the checkpoint id in the request.
  cases.push_back(rewritten(
      "the requested checkpoint left out", [](core::ResumeBundle& b) { b.checkpoint.reset(); },
      true, integrity + "cached resume bundle omitted its explicitly requested checkpoint"));
  // The manifest is rebuilt over the altered memory, so the difference only shows when the memory
  // is compared with its stored revision.
  cases.push_back(rewritten(
      "a carried memory other than its revision",
      [](core::ResumeBundle& b) { b.memories[0].goal_id = "g-1a"; }, true,
      integrity + "cached resume memory does not match its immutable revision"));
  // The checkpoint keeps its id and is found; its summary differs from the stored row, "other"
  // against "half".
  cases.push_back(rewritten(
      "a carried checkpoint other than the stored one",
      [](core::ResumeBundle& b) { b.checkpoint->progress.summary = "other"; }, true,
      integrity + "cached resume checkpoint does not match persisted checkpoint"));

  // The two answers are checked with EXPECT, so the undo statements run even after a mismatch. The
  // checks after the undo are ASSERT, because a row that was not restored would falsify each case
  // that follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& statement : c.apply) MustExec(statement);
    EXPECT_EQ(replay(), c.replayed);
    EXPECT_EQ(recover(), c.recovered.empty() ? c.replayed : c.recovered);
    for (const std::string& statement : c.undo) MustExec(statement);
    ASSERT_EQ(replay(), "ok");
    ASSERT_EQ(recover(), "ok");
  }
}

// Each refusal must leave the stream, the events and the idempotency records as they were, also
// when the fault comes only after the goal.resumed row was inserted.
TEST_P(ResumeCommandTest, ResumeRefusesAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-2", "s-2"));
  // A checkpoint of the subgoal, then one of the root goal: the stream stands at 5.
  auto checkpoint = [&](const std::string& goal, const std::string& key) {
    // The subgoal's checkpoint is an event of the root's stream, so the stream version is g-1's
    // for both goals, while the goal version is read from the goal being checkpointed.
    core::CheckpointCommand cp;
    cp.goal_id = goal;
    cp.progress = {0.5, "half", {}};
    cp.expected_stream_version = StreamVersion("g-1");
    cp.expected_goal_version = Int("SELECT goal_version FROM goals WHERE id = '" + goal + "'");
    auto r = service().Checkpoint(ctx_, As(key, "s-1"), cp);
    // This is EXPECT because gtest's ASSERT macros return without a value and can't be used in a
    // lambda that returns a string. On failure the empty id is returned.
    EXPECT_TRUE(r) << FaultText(r);
    return r ? r->value.checkpoint.checkpoint_id : std::string();
  };
  const std::string of_sub = checkpoint("g-1a", "checkpoint-sub");
  const std::string of_root = checkpoint("g-1", "checkpoint-root");
  // Three events from Stream() and one for each checkpoint; g-2 has a stream of its own and
  // doesn't count here.
  ASSERT_EQ(StreamVersion("g-1"), 5);
  // Saved before any damage, since the verification case overwrites this hash and has to put the
  // same value back.
  const std::string state_hash =
      QueryText("SELECT state_hash FROM checkpoints WHERE id = '" + of_root + "'");
  // Returns an edit that names the given checkpoint. The id is captured by value because the edit
  // runs later, in the loop, when this call's argument is gone.
  auto named = [](std::string id) {
    return [id](core::ResumeGoalCommand& c) { c.checkpoint_id = id; };
  };
  auto none = [](core::ResumeGoalCommand&) {};
  // An insert trigger that moves the new goal.resumed row to another id: the stream stays
  // whole, but the row is not found again under the id the append gave it.
  const std::vector<std::string> move_resumed =
      sqlite() ? std::vector<std::string>{"CREATE TRIGGER move_resumed AFTER INSERT ON "
                                          "continuity_events WHEN NEW.event_type = 'goal.resumed' "
                                          "BEGIN UPDATE continuity_events SET id = NEW.id || "
                                          "'-moved' WHERE id = NEW.id; END"}
               : std::vector<std::string>{
                     "CREATE FUNCTION move_resumed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "UPDATE continuity_events SET id = NEW.id || '-moved' WHERE id = NEW.id; "
                     "RETURN NULL; END $$",
                     "CREATE TRIGGER move_resumed AFTER INSERT ON continuity_events FOR EACH ROW "
                     "WHEN (NEW.event_type = 'goal.resumed') EXECUTE FUNCTION move_resumed()"};
  // On PostgreSQL the trigger goes first, because a function can't be dropped while a trigger
  // still depends on it. SQLite keeps the body within the trigger, so there is one statement.
  const std::vector<std::string> unmove =
      sqlite() ? std::vector<std::string>{"DROP TRIGGER move_resumed"}
               : std::vector<std::string>{"DROP TRIGGER move_resumed ON continuity_events",
                                          "DROP FUNCTION move_resumed()"};
  // The session comes last and defaults to s-1, so a case that sets it also has to spell out empty
  // arrange and undo lists, as the one for s-2 does.
  struct Case {
    std::string name;
    std::function<void(core::ResumeGoalCommand&)> edit;
    std::string want;
    std::vector<std::string> arrange = {}, undo = {};
    std::string session = "s-1";
  };
  // A checkpoint that doesn't exist, one of a subgoal and one of another stream get the same
  // not_found answer, so the caller can't tell them apart. The verification case names no
  // checkpoint: the latest one is picked by default, and its damaged hash still stops the resume.
  // A gap case leaves the sequences 1, 2, 4, 5 and 9.
  const std::vector<Case> cases = {
      {"stale expected version", [](auto& c) { --c.expected_stream_version; },
       "version_conflict 409: The stream or aggregate version has changed."},
      {"unknown goal", [](auto& c) { c.goal_id = "g-9"; },
       "not_found 404: goal \"g-9\" was not found."},
      {"session of another stream",
       none,
       "authorization_denied 403: this goal belongs to another session",
       {},
       {},
       "s-2"},
      {"unknown checkpoint", named("cp-none"),
       "not_found 404: checkpoint \"cp-none\" was not found."},
      {"checkpoint of a subgoal", named(of_sub),
       "not_found 404: checkpoint \"" + of_sub + "\" was not found."},
      {"checkpoint of another stream",
       named(of_root),
       "not_found 404: checkpoint \"" + of_root + "\" was not found.",
       {"UPDATE checkpoints SET root_goal_id = 'g-2' WHERE id = '" + of_root + "'"},
       {"UPDATE checkpoints SET root_goal_id = 'g-1' WHERE id = '" + of_root + "'"}},
      {"latest checkpoint fails verification",
       none,
       "integrity_error 422: checkpoint state hash does not match its exact revisions",
       {"UPDATE checkpoints SET state_hash = '" + std::string(64, 'f') + "' WHERE id = '" +
        of_root + "'"},
       {"UPDATE checkpoints SET state_hash = '" + state_hash + "' WHERE id = '" + of_root + "'"}},
      {"event not read back", none, "integrity_error 422: resume event was not persisted",
       move_resumed, unmove},
      // A gap in the stored sequences is a contiguity fault before anything is written.
      {"gap in the stream",
       none,
       "integrity_error 422: continuity event stream is not contiguous",
       {"UPDATE continuity_events SET sequence = 9 WHERE root_goal_id = 'g-1' AND sequence = 3"},
       {"UPDATE continuity_events SET sequence = 3 WHERE root_goal_id = 'g-1' AND sequence = 9"}},
      // The damage is told before a stale expected version: the stream cannot be resumed at all.
      {"gap in the stream and a stale expected version",
       [](auto& c) { --c.expected_stream_version; },
       "integrity_error 422: continuity event stream is not contiguous",
       {"UPDATE continuity_events SET sequence = 9 WHERE root_goal_id = 'g-1' AND sequence = 3"},
       {"UPDATE continuity_events SET sequence = 3 WHERE root_goal_id = 'g-1' AND sequence = 9"}},
  };
  // Each case gets a key of its own from its name, so none of them is taken for a repeat of
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& statement : c.arrange) ASSERT_NO_FATAL_FAILURE(MustExec(statement));
    // The command is built after the arrangement and starts out as an ordinary resume of g-1. The
    // edit then changes just the part under test, for example lowering the expected version by
    // one.
    core::ResumeGoalCommand cmd = Command();
    c.edit(cmd);
    EXPECT_EQ(FaultText(Resume(As("refused-" + c.name, c.session), cmd)), c.want);
    for (const std::string& statement : c.undo) ASSERT_NO_FATAL_FAILURE(MustExec(statement));
    // Counted after the undo, since an arrangement may itself move a row to another sequence. Five
    // events and no goal.resumed among them show that the trigger case was rolled back as well.
    EXPECT_EQ(StreamVersion("g-1"), 5);
    EXPECT_EQ(Count("continuity_events", "root_goal_id = 'g-1'"), 5);
    EXPECT_EQ(Count("continuity_events", "event_type = 'goal.resumed'"), 0);
    EXPECT_EQ(Count("idempotency_records", "operation = 'ResumeBundle'"), 0);
  }
  // A clock that gives no instant.
  clock_ = Instant{};
  EXPECT_EQ(FaultText(Resume(As("no-clock", "s-1"), Command())),
            "domain_validation_failed 422: clock returned a zero timestamp");
  // The clock has to be put back before the last resume, which needs a real instant to succeed.
  clock_ = kNow;
  // Undone, each arrangement leaves a stream that resumes, with the latest checkpoint.
  auto r = Resume(As("after", "s-1"), Command());
  ASSERT_TRUE(r) << FaultText(r);
  ASSERT_TRUE(r->value.checkpoint);
  // The subgoal's checkpoint is in the same stream, but the bundle carries the one that belongs to
  // the resumed goal.
  EXPECT_EQ(r->value.checkpoint->checkpoint_id, of_root);
}

// Covers what a bundle leaves out and how its subgoals are sorted, first for an ordinary agent and
// then for an administrator.
TEST_P(ResumeCommandTest, BundleListsFollowTheirOrderAndVisibility) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1"));
  // Created in an order that is neither alphabetical nor the expected one, so the result can't
  // come out right by insertion order alone.
  for (const char* id : {"g-c", "g-a", "g-b", "g-d"}) {
    ASSERT_NO_FATAL_FAILURE(NewSub(id, "g-1", "g-1", "s-1"));
  }
  // Only the status column is set, which adds no events. The listing below differs from both
  // creation and id order, so it must follow this column.
  MustExec("UPDATE goals SET status = 'completed' WHERE id = 'g-c'");
  MustExec("UPDATE goals SET status = 'abandoned' WHERE id = 'g-b'");
  MustExec("UPDATE goals SET status = 'paused' WHERE id = 'g-d'");
  // agent-9's private memory, a memory of a subgoal, one expired and one of the whole stream.
  core::CommandMeta agent9 = As("write-private", "s-1", "user-1", "agent-9");
  core::WriteMemoryCommand priv;
  priv.root_goal_id = "g-1";
  // The write is made by agent-9 itself, who is also the owner of the memory. Its event is the one
  // that has to stay hidden from agent-1 below.
  priv.writes = {Private(About("m-private", "secret", 1), "agent-9")};
  priv.expected_stream_version = StreamVersion("g-1");
  ASSERT_TRUE(service().WriteMemory(ctx_, agent9, priv));
  // This memory is tied to the subgoal g-a, so a resume of g-1 doesn't carry it, although both
  // belong to the same stream.
  domain::MemoryWrite of_sub = About("m-sub", "sub", 2);
  of_sub.goal_id = "g-a";
  domain::MemoryWrite expired = Now("m-expired", "old", 3, -100, -10);
  ASSERT_NO_FATAL_FAILURE(
      WriteInto("g-1", "s-1", {of_sub, expired, About("m-stream", "stream", 4)}));
  auto r = Resume(As("resume-order", "s-1"), Command());
  ASSERT_TRUE(r) << FaultText(r);
  // The goals still open, g-a and the paused g-d, come before the abandoned g-b and the completed
  // g-c, and each pair is in id order.
  EXPECT_EQ(Ids(r->value.subgoals), "g-a g-d g-b g-c");
  std::string memories;
  for (const auto& m : r->value.memories) memories += m.memory_id + " ";
  // Of four stored memories one is left: m-private belongs to another agent, m-sub to a subgoal,
  // and m-expired is no longer valid.
  EXPECT_EQ(memories, "m-stream ");
  // The private memory.written event is hidden from agent-1 as well.
  EXPECT_EQ(Count("continuity_events", "root_goal_id = 'g-1' AND event_type = 'memory.written'"),
            2);
  // Two memory.written events are stored, one for each write call. The comparison adds 1 for a
  // match and 0 otherwise, so the carried ones are counted.
  size_t written = 0;
  for (const auto& e : r->value.events) written += e.event_type == "memory.written";
  EXPECT_EQ(written, 1u);

  core::CommandMeta admin = As("resume-admin", "s-1");
  // The role lifts the privacy filter and nothing else: m-private appears, but the subgoal's
  // memory and the expired one are still left out.
  admin.actor.roles = {"vantorel:admin"};
  // The first resume moved the stream, so the command is built anew to pick up the current
  // version.
  auto a = Resume(admin, Command());
  ASSERT_TRUE(a) << FaultText(a);
  memories.clear();
  for (const auto& m : a->value.memories) memories += m.memory_id + " ";
  EXPECT_EQ(memories, "m-private m-stream ");
}

// Open conflicts are carried only when the actor may see their members; the checkpoint carried
// is the goal's latest.
TEST_P(ResumeCommandTest, BundleCarriesVisibleOpenConflictsAndTheLatestCheckpoint) {
  // Nothing is in conflict yet, since m-1 and m-2 are about different subjects. The two writes
  // below create one hidden and one shared conflict.
  ASSERT_NO_FATAL_FAILURE(Stream());
  // Two private writes of agent-9 contradict each other (conflicts stay within one visibility
  // and owner), and a shared write contradicts m-2's port of the db.
  core::WriteMemoryCommand priv;
  priv.root_goal_id = "g-1";
  // Same subject with ports 3 and 4, both owned by agent-9. The pair conflicts, and only its owner
  // may learn of it.
  priv.writes = {Private(About("m-private-a", "cache", 3), "agent-9"),
                 Private(About("m-private-b", "cache", 4), "agent-9")};
  priv.expected_stream_version = StreamVersion("g-1");
  ASSERT_TRUE(service().WriteMemory(ctx_, As("write-private", "s-1", "user-1", "agent-9"), priv));
  ASSERT_NO_FATAL_FAILURE(WriteInto("g-1", "s-1", {About("m-shared", "db", 5433)}));
  const std::string shared = ConflictOf("m-2", "m-shared");
  const std::string hidden = ConflictOf("m-private-a", "m-private-b");
  // Empty ids would make the comparisons below pass without showing anything, so both conflicts
  // must exist first.
  ASSERT_FALSE(shared.empty());
  ASSERT_FALSE(hidden.empty());
  auto checkpoint = [&](const std::string& key) {
    core::CheckpointCommand cp;
    cp.goal_id = "g-1";
    // The key doubles as the progress summary, so the two checkpoints differ in content as well as
    // in id.
    cp.progress = {0.5, key, {}};
    cp.expected_stream_version = StreamVersion("g-1");
    cp.expected_goal_version = Int("SELECT goal_version FROM goals WHERE id = 'g-1'");
    auto r = service().Checkpoint(ctx_, As(key, "s-1"), cp);
    EXPECT_TRUE(r) << FaultText(r);
    return r ? r->value.checkpoint.checkpoint_id : std::string();
  };
  // Each checkpoint moves the stream, and the helper reads the version again on every call, so the
  // second one isn't refused as stale.
  const std::string earlier = checkpoint("checkpoint-1");
  const std::string latest = checkpoint("checkpoint-2");
  ASSERT_NE(earlier, latest);

  auto conflicts = [](const core::ResumeBundle& b) {
    std::string out;
    for (const auto& c : b.conflicts) out += (out.empty() ? "" : " ") + c.conflict_id;
    return out;
  };
  auto r = Resume(As("resume-agent-1", "s-1"), Command());
  ASSERT_TRUE(r) << FaultText(r);
  // agent-1 sees the shared conflict alone, while the count and the id of the private one stay out
  // of its bundle.
  EXPECT_EQ(conflicts(r->value), shared);
  ASSERT_TRUE(r->value.checkpoint);
  EXPECT_EQ(r->value.checkpoint->checkpoint_id, latest);
  auto owner = Resume(As("resume-agent-9", "s-1", "user-1", "agent-9"), Command());
  ASSERT_TRUE(owner) << FaultText(owner);
  // Conflicts are listed in id order. The ids are made during the run, so the expected text has to
  // be put in order here as well.
  EXPECT_EQ(conflicts(owner->value),
            shared < hidden ? shared + " " + hidden : hidden + " " + shared);
  // A resolved conflict is left out.
  MustExec("UPDATE conflicts SET status = 'resolved' WHERE id = '" + shared + "'");
  // A new key makes this a fresh resume that looks at the current status, not a repeat of the
  // earlier answer.
  auto after = Resume(As("resume-after", "s-1", "user-1", "agent-9"), Command());
  ASSERT_TRUE(after) << FaultText(after);
  EXPECT_EQ(conflicts(after->value), hidden);
}

TEST_P(ResumeCommandTest, AncestryCycleIsRefused) {
  // The rows keep their parent keys valid; the snapshots the goals load from link in a loop.
  goal_testing::GoalSeeder seed(db_);
  // The root has no parent, which is where a sound chain ends. It also gives both looping rows a
  // valid root key.
  ASSERT_NO_FATAL_FAILURE(
      seed.Goal(goal_testing::SampleGoal("cy-root"), std::nullopt, 1, std::nullopt));
  // The row of cy-a says its parent is cy-root, while the revision stored next says cy-b. The row
  // comes first so that cy-b can then name cy-a as its parent.
  ASSERT_NO_FATAL_FAILURE(
      seed.Row(goal_testing::SampleGoal("cy-a", "cy-root"), "cy-root", 1, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.Revision(goal_testing::SampleGoal("cy-a", "cy-b"), 1));
  ASSERT_NO_FATAL_FAILURE(
      seed.Goal(goal_testing::SampleGoal("cy-b", "cy-a"), "cy-root", 1, std::nullopt));
  // The walk starts at cy-a, loads cy-b and finds cy-a named as its parent, which is where it
  // started. Without the cycle check this lookup would go round forever. A goal that is its own
  // parent is the shortest such loop.
  InRead([&](store::Tx& tx) {
    domain::Goal start = goal_testing::SampleGoal("cy-a", "cy-b");
    EXPECT_EQ(FaultText(ResumeAncestors(ctx_, tx, start)),
              "integrity_error 422: goal ancestry contains a cycle");
    domain::Goal self = goal_testing::SampleGoal("cy-a", "cy-a");
    EXPECT_EQ(FaultText(ResumeAncestors(ctx_, tx, self)),
              "integrity_error 422: goal ancestry contains a cycle");
    // The start goal x is not stored at all: the walk uses its parent link and returns the
    // ancestors without x itself.
    auto chain = ResumeAncestors(ctx_, tx, goal_testing::SampleGoal("x", "cy-root"));
    ASSERT_TRUE(chain) << FaultText(chain);
    EXPECT_EQ(Ids(*chain), "cy-root");
  });
}

TEST_P(ResumeCommandTest, HistoryShowsWhatTheActorMaySee) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  core::CommandMeta agent9 = As("write-private", "s-1", "user-1", "agent-9");
  core::WriteMemoryCommand priv;
  priv.root_goal_id = "g-1";
  priv.writes = {Private(About("m-private", "secret", 1), "agent-9")};
  // The stream stands at 3 after Stream(), so this private write becomes event 4, the one that the
  // reader's cases must not show.
  priv.expected_stream_version = 3;
  ASSERT_TRUE(service().WriteMemory(ctx_, agent9, priv));
  const core::CommandMeta reader = As("read", "s-1");
  core::CommandMeta admin = reader;
  // The plain role name is used here and the prefixed one in other tests; both open private
  // records.
  admin.actor.roles = {"admin"};
  // The cases show that after is exclusive and a negative value counts as 0. Reading the subgoal
  // g-1a gives the stream of its root, so after 1 with limit 1 yields event 2 there.
  struct Case {
    std::string name;
    core::CommandMeta meta;
    int64_t after, limit;
    std::string goal, want;
  } cases[] = {
      {"all, agent-1", reader, 0, 0, "g-1", "1:goal.created 2:goal.created 3:memory.written"},
      {"all, owner", agent9, 0, 0, "g-1",
       "1:goal.created 2:goal.created 3:memory.written 4:memory.written"},
      {"all, admin", admin, 0, 0, "g-1",
       "1:goal.created 2:goal.created 3:memory.written 4:memory.written"},
      {"negative after", reader, -5, 0, "g-1", "1:goal.created 2:goal.created 3:memory.written"},
      {"after 2", reader, 2, 0, "g-1", "3:memory.written"},
      // The limit counts stored events before the filter: the page holds only the hidden one.
      {"after 3, limit 1", reader, 3, 1, "g-1", ""},
      {"subgoal lists the root stream", reader, 1, 1, "g-1a", "2:goal.created"},
  };
  for (const Case& c : cases) {
    auto r = History(c.meta, c.after, c.limit, c.goal);
    ASSERT_TRUE(r) << c.name << ": " << FaultText(r);
    EXPECT_EQ(Types(*r), c.want) << c.name;
    for (const auto& e : *r) {
      EXPECT_FALSE(e.idempotency_key) << c.name;
      if (e.event_type == "memory.written") {
        // The first 14 characters are the brace and the quoted name write_count. Canonical JSON
        // sorts its keys, so a field sorting earlier, such as one that starts with an underscore,
        // would show up here.
        EXPECT_EQ(canonical::Encode(canonical::Value(e.payload)).value_or("?").substr(0, 14),
                  R"({"write_count")")
            << c.name;
      }
    }
  }
  // A conflict.resolved event without a key is for administrators only.
  MustExec("UPDATE continuity_events SET payload = " +
           JsonReplace("payload", R"("event_type":"goal.created")",
                       R"("event_type":"conflict.resolved")") +
           " WHERE root_goal_id = 'g-1' AND sequence = 2");
  // This edits the event record inside the payload, not the table's own column, since the visible
  // event is decoded from there. The key must become null, because its absence is part of what
  // hides the event from ordinary readers.
  MustExec("UPDATE continuity_events SET payload = " +
           JsonReplace("payload", R"("idempotency_key":"stream-command-create-g-1a")",
                       R"("idempotency_key":null)") +
           " WHERE root_goal_id = 'g-1' AND sequence = 2");
  auto hidden = History(reader);
  ASSERT_TRUE(hidden) << FaultText(hidden);
  // The reader misses event 2 for its new type and event 4 because it is agent-9's. The
  // administrator below gets all four.
  EXPECT_EQ(Types(*hidden), "1:goal.created 3:memory.written");
  auto shown = History(admin);
  ASSERT_TRUE(shown) << FaultText(shown);
  EXPECT_EQ(Types(*shown), "1:goal.created 2:conflict.resolved 3:memory.written 4:memory.written");
  // The stored payload is still that of a created goal under another type. The reader gets only an
  // outcome, so what is shown depends on the type and is not the stored payload passed through.
  EXPECT_EQ(canonical::Encode(canonical::Value(shown->at(1).payload)).value_or("?"),
            R"({"outcome":"resolved"})");
}

TEST_P(ResumeCommandTest, DamagedStreamFailsTheWholeRead) {
  // Three events give the read something to resolve: the goal's creation, a drift detection that
  // refers to a row in drift_events, and its resolution.
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  auto warned = Check("g-1", As("warn", "s-1"), Action());
  ASSERT_TRUE(warned) << FaultText(warned);
  const std::string id = warned->value.drift_events.at(0).drift_event_id;
  // The 2 is the version the stream has after drift.detected, and the resolution becomes event 3.
  core::ResolveDriftCommand close{id, "accepted", 2};
  ASSERT_TRUE(service().ResolveDrift(ctx_, As("close", "s-1"), close));
  auto all = History(As("read", "s-1"));
  ASSERT_TRUE(all) << FaultText(all);
  EXPECT_EQ(Types(*all), "1:goal.created 2:drift.detected 3:drift.resolved");
  // The damage is not undone between cases. The drift row stays missing in the second and third,
  // where the fault of event 1 is the one reported. '[1]' is valid JSON of the wrong kind, while
  // '{"x":1}' is an object that lacks the event.
  struct Case {
    std::string name, statement, want;
  } cases[] = {
      {"drift row gone", "DELETE FROM drift_events",
       "not_found 404: drift event \"" + id + "\" was not found."},
      {"payload not an object", "UPDATE continuity_events SET payload = '[1]' WHERE sequence = 1",
       "integrity_error 422: persisted JSON is not an object"},
      {"payload without its event",
       "UPDATE continuity_events SET payload = '{\"x\":1}' WHERE sequence = 1",
       "integrity_error 422: continuity event payload is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(c.statement);
    EXPECT_EQ(FaultText(History(As("read", "s-1"))), c.want);
    // The timeline includes the events, so it has to stop with the same fault as the history
    // instead of showing the items that can still be read.
    EXPECT_EQ(FaultText(service().Timeline(ctx_, As("read", "s-1"), {"g-1", 0, 0})), c.want);
  }
}

// The service keeps the events it decoded between reads; a write it did not make is seen by the
// next read all the same: an event edited in place by another process (the sqlite3 or psql
// program) and an event appended through another store on the same database.
TEST_P(ResumeCommandTest, ReadsSeeWhatOtherWritersCommitted) {
  // The order matters: the first read lets the service keep its decoded events, and only then do
  // the outside writes come.
  ASSERT_NO_FATAL_FAILURE(Stream());
  const core::CommandMeta reader = As("read", "s-1");
  // Gives the public payload of the first memory.written event, or "none" if there is none, so
  // that a changed count shows in a plain comparison.
  const auto write_count = [](const std::vector<domain::EventRecord>& events) {
    for (const auto& e : events) {
      if (e.event_type == "memory.written") {
        return canonical::Encode(canonical::Value(e.payload)).value_or("?");
      }
    }
    return std::string("none");
  };
  auto first = History(reader);
  ASSERT_TRUE(first) << FaultText(first);
  EXPECT_EQ(write_count(*first), R"({"write_count":2})");
  // The service's own write comes before the outside ones, so what it keeps may reflect both a
  // read and a resume of its own.
  auto resumed = Resume(As("resume-1", "s-1"), Command());
  ASSERT_TRUE(resumed) << FaultText(resumed);
  ASSERT_EQ(resumed->stream_version, 4);

  // The edit adds no event and leaves the sequence alone. Comparing the stream version or the
  // number of events would not reveal it.
  const std::string edit = "UPDATE continuity_events SET payload = " +
                           JsonReplace("payload", R"("write_count":2)", R"("write_count":7)") +
                           " WHERE root_goal_id = 'g-1' AND sequence = 3";
  // A separate program makes the change, so nothing in this process can take note of it. For psql,
  // -X skips the user's startup file, and ON_ERROR_STOP turns a failed statement into a failed
  // command.
  const std::optional<std::string> ran =
      sqlite() ? platform::oracle::RunCommand({"sqlite3", path_, edit})
               : platform::oracle::RunCommand(
                     {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn_, "-c", edit});
  ASSERT_TRUE(ran) << "the other process could not edit the event";

  // A second connection and a second store share the database but none of the first service's
  // memory.
  auto other_db = sql::Db::Open(GetParam(), dsn_);
  ASSERT_TRUE(other_db) << other_db.error().Message();
  auto other_store = store::sqlstore::New(*other_db, sql::DialectName(GetParam()));
  ASSERT_TRUE(other_store) << other_store.error().Message();
  // The second service uses the same clock, but its ids start with "other-" so that they can't
  // collide with those of the first.
  Options options;
  options.clock = &clock_source_;
  int64_t other_ids = 0;
  options.new_id = [&]() -> errors::Result<std::string> {
    return "other-" + std::to_string(++other_ids);
  };
  auto other = NewWithOptions(other_store->get(), options);
  ASSERT_TRUE(other) << other.error().Message();
  // It resumes at version 4 and appends event 5, which the first service has not seen when it is
  // asked next.
  auto moved = other->ResumeGoal(ctx_, As("resume-2", "s-1"), Command(std::nullopt, 4));
  ASSERT_TRUE(moved) << FaultText(moved);
  ASSERT_EQ(moved->stream_version, 5);

  auto seen = History(reader);
  ASSERT_TRUE(seen) << FaultText(seen);
  EXPECT_EQ(Types(*seen),
            "1:goal.created 2:goal.created 3:memory.written 4:goal.resumed 5:goal.resumed");
  EXPECT_EQ(write_count(*seen), R"({"write_count":7})");
  // What a service that keeps nothing reads.
  Options bare = options;
  // With 0 streams kept, this service has to read everything from the database, which makes it the
  // reference for the comparison below.
  bare.history_streams = 0;
  auto fresh = NewWithOptions(other_store->get(), bare);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  auto unkept = fresh->History(ctx_, reader, core::HistoryQuery{"g-1", 0, 0});
  ASSERT_TRUE(unkept) << FaultText(unkept);
  // Whole records are compared, so a stale field would show even where the version and type agree.
  EXPECT_EQ(*seen, *unkept);

  // The first service must also write on top of what others committed: it expects 5, appends event
  // 6 and carries the edited count in its bundle.
  auto again = Resume(As("resume-3", "s-1"), Command(std::nullopt, 5));
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_EQ(Types(again->value.events),
            "1:goal.created 2:goal.created 3:memory.written 4:goal.resumed 5:goal.resumed "
            "6:goal.resumed");
  EXPECT_EQ(write_count(again->value.events), R"({"write_count":7})");
  (void)(*other_store)->Close();
  (void)other_db->Close();
}

// The clock is moved by hand before each step, so that the sources fall on known instants and the
// order within one instant can be tested apart from the order between them.
TEST_P(ResumeCommandTest, TimelineMergesTheFiveSources) {
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  clock_ = Instant{kNow.seconds + 1, kNow.nanos};
  // Both memories are about the same subject with different ports, so this single write gives two
  // memories, one conflict and one event, all at kNow+1.
  ASSERT_NO_FATAL_FAILURE(
      WriteInto("g-1", "s-1", {Now("m-1", "service", 1), Now("m-2", "service", 2)}));
  clock_ = Instant{kNow.seconds + 2, kNow.nanos};
  // The action is given the moved clock as well, so the drift event and its stream event land
  // together at kNow+2.
  auto warned = Check("g-1", As("warn", "s-1"), Action("docs", clock_));
  ASSERT_TRUE(warned) << FaultText(warned);
  clock_ = Instant{kNow.seconds + 3, kNow.nanos};
  core::CheckpointCommand cp;
  cp.goal_id = "g-1";
  cp.progress = {0.5, "half", {}};
  cp.expected_stream_version = StreamVersion("g-1");
  cp.expected_goal_version = 1;
  auto checkpoint = service().Checkpoint(ctx_, As("checkpoint", "s-1"), cp);
  ASSERT_TRUE(checkpoint) << FaultText(checkpoint);
  const core::CommandMeta reader = As("read", "s-1");
  auto items = service().Timeline(ctx_, reader, {"g-1", 0, 0});
  ASSERT_TRUE(items) << FaultText(items);
  std::string got;
  // Adds @version only where an item has a stream version. In the expected text the events have
  // one and the records of the other sources don't.
  for (const auto& i : *items) {
    got += (got.empty() ? "" : " ") + i.source_kind +
           (i.stream_version ? "@" + std::to_string(*i.stream_version) : "");
  }
  // At kNow+1: the memories' event (stream 2) comes after the conflict and the two memories
  // (no stream version, counted as 0); at kNow+3 the checkpoint comes before its event.
  EXPECT_EQ(got, "event@1 conflict memory memory event@2 drift_event event@3 checkpoint event@4");
  // AfterVersion is not applied; the limit keeps the newest items, in ascending order.
  struct Case {
    int64_t after, limit;
    size_t size;
    std::string first;
  } cases[] = {
      {40, 0, 9, "event"}, {0, -1, 9, "event"},     {0, 5000, 9, "event"},
      {0, 1, 1, "event"},  {0, 2, 2, "checkpoint"},
  };
  for (const Case& c : cases) {
    auto r = service().Timeline(ctx_, reader, {"g-1", c.after, c.limit});
    ASSERT_TRUE(r) << FaultText(r);
    ASSERT_EQ(r->size(), c.size) << c.limit;
    EXPECT_EQ(r->front().source_kind, c.first) << c.limit;
    // The last item is event 4 whatever the limit, which shows that the cut is made at the old
    // end.
    EXPECT_EQ(r->back().stream_version.value_or(0), 4) << c.limit;
  }
  // A corrupt checkpoint fails the whole timeline, though the limit would have dropped it.
  MustExec("UPDATE checkpoints SET state_hash = 'broken'");
  auto broken = service().Timeline(ctx_, reader, {"g-1", 0, 1});
  ASSERT_FALSE(broken);
  // The code alone is compared here; the fault must be one that carries a code for the lookup to
  // give something to read.
  EXPECT_EQ(core::FindFault(broken.error())->code, "integrity_error");
}

// The timeline keeps another agent's private records out: agent-9's private memories, their
// conflict and a drift event marked private to agent-9 show to agent-9 and to an admin only;
// the shared memory and the other drift event show to everyone.
TEST_P(ResumeCommandTest, TimelineShowsWhatTheActorMaySee) {
  // Two private memories, their conflict and one of two drift events belong to agent-9. Each
  // source needs its own hidden record, since a filter missing from one of them would not show in
  // the others.
  ASSERT_NO_FATAL_FAILURE(NewRoot("g-1", "s-1", {PathRule("soft-1", "soft")}));
  const core::CommandMeta agent9 = As("write-private", "s-1", "user-1", "agent-9");
  core::WriteMemoryCommand priv;
  priv.root_goal_id = "g-1";
  priv.writes = {Private(About("m-private-a", "cache", 3), "agent-9"),
                 Private(About("m-private-b", "cache", 4), "agent-9")};
  priv.expected_stream_version = StreamVersion("g-1");
  ASSERT_TRUE(service().WriteMemory(ctx_, agent9, priv));
  ASSERT_NO_FATAL_FAILURE(WriteInto("g-1", "s-1", {About("m-shared", "db", 5432)}));
  const std::string conflict = ConflictOf("m-private-a", "m-private-b");
  ASSERT_FALSE(conflict.empty());
  std::vector<std::string> drifts;
  // Each key makes a separate check with one drift event. The first id is marked private below,
  // and the second stays open as the counterpart.
  for (const char* key : {"warn-hidden", "warn-shown"}) {
    auto warned = Check("g-1", As(key, "s-1"), Action("docs", clock_));
    ASSERT_TRUE(warned) << FaultText(warned);
    ASSERT_EQ(warned->value.drift_events.size(), 1u);
    drifts.push_back(warned->value.drift_events.front().drift_event_id);
  }
  {
    // The payload is decoded, given the owner list and encoded again, so the other fields stay as
    // the service wrote them. Creating the marker here lets the read be tested without a check
    // that raises a private drift event.
    auto decoded = canonical::Decode(
        QueryText("SELECT payload FROM drift_events WHERE id = '" + drifts[0] + "'"));
    ASSERT_TRUE(decoded && decoded->IsObject());
    canonical::Object o(decoded->AsObject());
    o.Set("_private_conflict_owner_ids",
          canonical::Value(canonical::Array{canonical::Value("agent-9")}));
    // The values are bound as arguments, so no quoting is needed. Rebind puts the question marks
    // in the form the dialect expects.
    auto done =
        db_.With(platform::sync::Background())
            .Exec(sql::Rebind(db_.dialect(), "UPDATE drift_events SET payload = ? WHERE id = ?"),
                  {JSONArgument(GetParam(), canonical::Encode(canonical::Value(o)).value_or("")),
                   drifts[0]});
    ASSERT_TRUE(done) << done.error().Message();
  }
  core::CommandMeta admin = As("read-admin", "s-1");
  admin.actor.roles = {"vantorel:admin"};
  // The items other than events, sorted by kind and id.
  auto records = [&](const core::CommandMeta& reader) {
    // Stream events are left out because this test is about the records themselves. Sorting makes
    // the result independent of times and generated ids.
    auto items = service().Timeline(ctx_, reader, {"g-1", 0, 0});
    EXPECT_TRUE(items) << FaultText(items);
    std::vector<std::string> out;
    for (const auto& i : items.value_or(std::vector<core::TimelineItem>{})) {
      if (i.source_kind != core::kTimelineSourceEvent)
        out.push_back(i.source_kind + " " + i.resource_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // This list is in sorted order as written, since "drift_event" comes before "memory" whatever
  // the generated id is.
  const std::vector<std::string> everyone = {"drift_event " + drifts[1], "memory m-shared"};
  std::vector<std::string> all = {"conflict " + conflict,     "drift_event " + drifts[0],
                                  "drift_event " + drifts[1], "memory m-private-a",
                                  "memory m-private-b",       "memory m-shared"};
  // The two drift ids are made during the run, so their order isn't known in the source, and the
  // list has to be sorted like the one it is compared with.
  std::sort(all.begin(), all.end());
  struct Case {
    std::string name;
    core::CommandMeta reader;
    std::vector<std::string> want;
  } cases[] = {
      {"another agent", As("read", "s-1"), everyone},
      {"the owner", As("read-owner", "s-1", "user-1", "agent-9"), all},
      {"an admin", admin, all},
  };
  // The owner and the administrator get the same full list by different routes, one by the agent
  // id and one by the role.
  for (const Case& c : cases) EXPECT_EQ(records(c.reader), c.want) << c.name;
}

// Runs every test above once for each dialect, with the dialect's label in the test name, so a
// failure tells which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, ResumeCommandTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
