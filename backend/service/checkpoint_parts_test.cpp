// The pieces of the checkpoint command that stand on their own: input normalisation, the
// canonical request (hashed against Python), the criterion changes, and the receipt's stored
// form and equality.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/checkpoint.h"
#include "service/checkpoint_testing.h"
#include "service/resume.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

using namespace checkpoint_testing;

// Lies later than the 1714550000 and 1714556000 stamps used for older criteria and supplied
// evidence, so a field equal to kT can only have been stamped by the change under test. The
// non-zero second part also shows that the fraction is carried through.
constexpr Instant kT{1714557600, 250000};

// Each case reduces to one string, either the canonical text on success or the full fault on
// refusal, so a single comparison covers both outcomes and a wrong success prints readably.
TEST(CheckpointInput, ProgressAndWorkingStateAreDecodedBack) {
  struct Case {
    std::string name;
    domain::ProgressSnapshot progress;
    std::string want;  // canonical text of the normalised progress, or the refusal
  };
  // The range is closed: 0.0 and 1.0 pass and keep their decimal point in the text, while
  // 1.0000001 and -0.1 are refused. For the blank and the 5001-character summary the expected
  // message is taken from the decoder itself, which ties NormalizeProgress to the same wording as
  // decoding the equivalent JSON directly.
  const std::vector<Case> cases = {
      {"trimmed",
       {0.5, "  half way \n", {" a ", "b"}},
       R"({"fraction_complete":0.5,"milestones_completed":["a","b"],"summary":"half way"})"},
      {"whole",
       {1.0, "done", {}},
       R"({"fraction_complete":1.0,"milestones_completed":[],"summary":"done"})"},
      {"none yet",
       {0.0, "start", {}},
       R"({"fraction_complete":0.0,"milestones_completed":[],"summary":"start"})"},
      {"beyond one",
       {1.0000001, "done", {}},
       "domain_validation_failed 422: progress.fraction_complete: value must fall within 0.0 and "
       "1.0 inclusive"},
      {"below zero",
       {-0.1, "done", {}},
       "domain_validation_failed 422: progress.fraction_complete: value must fall within 0.0 and "
       "1.0 inclusive"},
      {"blank summary",
       {0.5, " \t ", {}},
       "domain_validation_failed 422: " +
           domain::DecodeProgressSnapshot(
               "progress", ParseJSON(R"({"fraction_complete":0.5,"summary":" \t "})"))
               .error()
               .Message()},
      {"long summary",
       {0.5, std::string(5001, 'x'), {}},
       "domain_validation_failed 422: " +
           domain::DecodeProgressSnapshot("progress",
                                          ParseJSON(R"({"fraction_complete":0.5,"summary":")" +
                                                    std::string(5001, 'x') + "\"}"))
               .error()
               .Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<domain::ProgressSnapshot> got = NormalizeProgress(c.progress);
    EXPECT_EQ(got ? RawText(*got) : FullFault(got), c.want);
  }

  // Trimming reaches the focus and the entries of both lists, not just the top-level text. The
  // untouched state still comes out as an empty object rather than being dropped.
  domain::WorkingState w;
  w.focus = "  ship  ";
  w.next_actions = {" test ", "deploy"};
  w.blockers = {" none"};
  errors::Result<domain::WorkingState> state = NormalizeWorkingState(w);
  ASSERT_TRUE(state);
  EXPECT_EQ(RawText(*state),
            R"({"blockers":["none"],"focus":"ship","next_actions":["test","deploy"],"state":{}})");
}

// A semantic memory write and a criterion update with whole-second timestamps.
constexpr std::string_view kWrite =
    R"({"memory_id":"mem-1","visibility":"shared","payload":{"kind":"semantic",)"
    R"("subject":"api","predicate":"port","object":8080,"confidence":0.5,"qualifiers":{}},)"
    R"("provenance":{"kind":"user","actor_id":"u","captured_at":"2024-04-30T09:15:00Z"},)"
    R"("temporal":{"valid_from":"2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"}})";
constexpr std::string_view kUpdate =
    R"({"criterion_id":"crit-3","status":"waived","evidence":[{"evidence_id":"e-9",)"
    R"("kind":"assertion","summary":"not needed","captured_at":"2024-05-01T10:00:00Z"}]})";

// Hashes the checkpoint request in Python from the command's raw fields (the memory write and
// the update as their canonical texts).
constexpr std::string_view kRequestScript = R"py(
write, update, with_drafts = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3] == "1"
request = {
    "goal_id": "goal-1",
    "checkpoint_id": None,
    "progress": {"fraction_complete": 0.75, "summary": "most", "milestones_completed": ["a"]},
    "working_state": {"focus": None, "next_actions": [], "blockers": [], "state": {"k": [1]}},
    "memory_writes": [write],
    "criterion_updates": [update],
    "subgoal_completions": [],
    "actor": {"actor_id": "user-1", "kind": "human", "display_name": None, "agent_id": None,
              "roles": []},
    "session_id": "session-1",
    "expected_stream_version": 3,
    "expected_goal_version": 2,
}
if with_drafts:
    request["criterion_evidence"] = [
        {"criterion_id": "crit-1", "kind": "observation", "summary": "tests pass",
         "source_uri": "file:///ci.log", "content_hash": None}]
text = json.dumps({"operation": "checkpoint", "request": norm(request)}, sort_keys=True,
                  separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)py";

// Builds the same request twice, once as a C++ command and once as the dictionary in
// kRequestScript, and compares digests. The script repeats the literal values set below, so a
// changed field here needs the same change there or the hashes part.
TEST(CheckpointRequest, HashIsPythons) {
  core::CheckpointCommand cmd;
  cmd.goal_id = "goal-1";
  cmd.progress = {0.75, "most", {"a"}};
  cmd.working_state.state.Set("k", canonical::Value(canonical::Array{canonical::Value(1)}));
  // Both fragments are decoded from JSON and later handed to Python as RawText of the decoded
  // values, so the two sides hash the same normalised content rather than the original spelling.
  auto write = domain::DecodeMemoryWrite("write", ParseJSON(kWrite));
  auto update = domain::DecodeCriterionUpdate("update", ParseJSON(kUpdate));
  // Must come before the dereferences below, since a failed decode leaves no value to read.
  ASSERT_TRUE(write && update);
  cmd.memory_writes = {*write};
  cmd.criterion_updates = {*update};
  cmd.expected_stream_version = 3;
  cmd.expected_goal_version = 2;
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  meta.session_id = "session-1";
  // Neither this key nor the workspace id appears in the Python request, so a matching hash also
  // shows that the two stay out of the hashed content.
  meta.idempotency_key = "key-1";

  // The order matters: cmd is shared between the passes and the draft is never removed, so the
  // pass without drafts has to run first.
  for (bool drafts : {false, true}) {
    SCOPED_TRACE(drafts);
    if (drafts) cmd.criterion_evidence = {Draft("crit-1", "tests pass")};
    errors::Result<canonical::Object> request = CheckpointRequest(meta, cmd);
    ASSERT_TRUE(request) << request.error().Message();
    // With no drafts the key is absent, not present with an empty list. An empty list would be
    // hashed as well and would change the digest of a request that carries no drafts.
    EXPECT_EQ(request->Contains("criterion_evidence"), drafts);
    errors::Result<std::string> hash = CommandRequestHash("checkpoint", canonical::Value(*request));
    ASSERT_TRUE(hash);
    // The script calls norm without defining it, so kPythonNorm has to be placed in front. The
    // last argument is compared with "1" in Python and decides whether criterion_evidence is
    // added, mirroring the loop variable.
    std::optional<std::string> want =
        platform::oracle::RunPython(std::string(kPythonNorm) + std::string(kRequestScript),
                                    {RawText(*write), RawText(*update), drafts ? "1" : "0"});
    ASSERT_TRUE(want);
    // Only the first printed line is the digest; taking it through Lines also leaves out the
    // newline that print adds.
    EXPECT_EQ(*hash, platform::oracle::Lines(*want).at(0));
  }
}

// Parameterised so that the criterion changes run once for each SQL dialect, with the service and
// the id counter coming from CoreTest.
class CriterionChangesTest : public CoreTest {};

TEST_P(CriterionChangesTest, DraftsAndUpdates) {
  domain::Goal goal;
  goal.goal_id = "goal-1";
  goal.goal_version = 4;
  goal.stream_version = 6;
  // Both criteria start pending with an old update time, so a case can show that an untouched
  // criterion keeps its status and stamp.
  for (const char* id : {"crit-1", "crit-2"}) {
    domain::CompletionCriterion c;
    c.criterion_id = id;
    c.description = id;
    c.required = false;
    c.updated_at = Instant{1714550000, 0};
    goal.criteria.push_back(c);
  }
  domain::Evidence old;
  old.evidence_id = "e-1";
  old.kind = "assertion";
  old.summary = "old";
  old.captured_at = Instant{1714550000, 0};
  goal.criteria[1].evidence = {old, old};  // a repeated id is dropped when it changes

  // Evidence in an update brings its own capture time, which differs from kT. The summary
  // therefore prints it without "@T", proving that applying an update does not restamp it.
  auto update = [](std::string criterion, std::string status, std::vector<std::string> ids) {
    domain::CriterionUpdate u;
    u.criterion_id = std::move(criterion);
    u.status = std::move(status);
    for (const std::string& id : ids) {
      domain::Evidence e;
      e.evidence_id = id;
      e.kind = "artifact";
      e.summary = "new " + id;
      e.captured_at = Instant{1714556000, 0};
      u.evidence.push_back(e);
    }
    u.note = "note";
    return u;
  };
  // Each criterion as "id status [evidence ids] updated_at-is-T".
  auto summary = [](const domain::Goal& g) {
    std::string out;
    for (const auto& c : g.criteria) {
      out += c.criterion_id + " " + c.status + " [";
      // "@T" marks evidence captured at the moment of the change, which in these cases is the
      // evidence made from a draft.
      for (const auto& e : c.evidence) out += e.evidence_id + (e.captured_at == kT ? "@T " : " ");
      out += "] " + std::string(c.updated_at == kT ? "T" : "old") + "; ";
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<domain::CriterionUpdate> updates;
    std::vector<domain::CriterionEvidenceDraft> drafts;
    std::string want;
  };
  // Evidence is merged by id, with the first occurrence keeping its place. In the two-update case
  // crit-2 holds e-1, e-1; adding e-1, e-2 gives e-1, e-2, and adding e-2, e-3 gives e-1, e-2,
  // e-3, while the later status, waived, wins. An update without evidence still collapses the
  // repeated e-1. When both a draft and an update name unknown criteria, the draft's refusal is
  // the one reported.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "crit-1 pending [] old; crit-2 pending [e-1 e-1 ] old; "},
      {"a draft",
       {},
       {Draft("crit-1", "tests pass")},
       "crit-1 satisfied [id-1@T ] T; crit-2 pending [e-1 e-1 ] old; "},
      {"two updates in order",
       {update("crit-2", "satisfied", {"e-1", "e-2"}), update("crit-2", "waived", {"e-2", "e-3"})},
       {},
       "crit-1 pending [] old; crit-2 waived [e-1 e-2 e-3 ] T; "},
      {"an update repeating its own id",
       {update("crit-1", "satisfied", {"e-5", "e-5"})},
       {},
       "crit-1 satisfied [e-5 ] T; crit-2 pending [e-1 e-1 ] old; "},
      {"updates then drafts",
       {update("crit-2", "waived", {})},
       {Draft("crit-1", "ok")},
       "crit-1 satisfied [id-1@T ] T; crit-2 waived [e-1 ] T; "},
      {"unknown update",
       {update("crit-9", "waived", {})},
       {},
       R"(domain_validation_failed 422: unknown criterion "crit-9")"},
      {"unknown draft before unknown update",
       {update("crit-9", "waived", {})},
       {Draft("crit-\"8", "x")},
       R"(domain_validation_failed 422: unknown criterion "crit-\"8")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts id generation so that a draft's evidence is id-1 in whichever case it appears;
    // otherwise the expected text would depend on the cases run before.
    ids_ = 0;
    errors::Result<domain::Goal> got =
        ApplyCriterionChanges(service(), c.updates, c.drafts, 7, goal, kT);
    EXPECT_EQ(got ? summary(*got) : FullFault(got), c.want);
    if (!got) continue;
    // The goal version rises by one per call, from 4 to 5, whether the call carries no change or
    // two updates to one criterion. The stream version is instead the 7 passed in.
    EXPECT_EQ(got->goal_version, 5);
    EXPECT_EQ(got->stream_version, 7);
    EXPECT_EQ(got->updated_at, kT);
    // The new evidence carries the draft's fields and an empty data object.
    for (const auto& d : c.drafts) {
      // Looking at the last evidence of the first criterion works because each successful case has
      // at most one draft and it names crit-1. A case with several drafts or another target needs
      // a different lookup.
      const auto& e = got->criteria[0].evidence.back();
      EXPECT_EQ(e.kind, d.kind);
      EXPECT_EQ(e.summary, d.summary);
      EXPECT_EQ(e.source_uri, d.source_uri);
      EXPECT_FALSE(e.source_id);
      EXPECT_TRUE(e.data.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CriterionChangesTest, CoreDialects(), sql::DialectLabel);

// Shared by both receipt tests. The working state is left at its defaults, which the stored form
// spells out as empty lists, a null focus and an empty state.
domain::Checkpoint SampleCheckpoint() {
  domain::Checkpoint c;
  c.checkpoint_id = "cp-1";
  c.workspace_id = "ws-1";
  c.goal_id = "goal-1";
  c.goal_version = 2;
  c.stream_version = 3;
  c.created_at = Instant{1714557600, 0};
  c.progress = {0.5, "half", {"a", "b"}};
  c.state_hash = std::string(64, 'd');
  return c;
}

TEST(CheckpointReceipt, StoredFormRoundTripsAndRefusesDamage) {
  core::CheckpointReceipt receipt;
  receipt.checkpoint = SampleCheckpoint();
  errors::Result<std::string> bytes = EncodeCheckpointReceipt(receipt);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Pins the exact bytes: keys are sorted at each level, and empty lists are written out instead
  // of omitted. A change in this text would affect receipts that are already stored.
  EXPECT_EQ(*bytes, R"({"checkpoint":{"checkpoint_id":"cp-1","created_at":"2024-05-01T10:00:00Z",)"
                    R"("goal_id":"goal-1","goal_version":2,"progress":{"fraction_complete":0.5,)"
                    R"("milestones_completed":["a","b"],"summary":"half"},"state_hash":")" +
                        std::string(64, 'd') +
                        R"(","stream_version":3,"working_state":{"blockers":[],"focus":null,)"
                        R"("next_actions":[],"state":{}},"workspace_id":"ws-1"},)"
                        R"("completed_subgoal_ids":[],"memories":[]})");
  errors::Result<core::CheckpointReceipt> back = DecodeCheckpointReceipt(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(CheckpointEqual(back->checkpoint, receipt.checkpoint));
  // CheckpointEqual looks at the checkpoint alone, so encoding again and comparing bytes is what
  // covers the memories and the subgoal ids too.
  EXPECT_EQ(*EncodeCheckpointReceipt(*back), *bytes);

  // A valid checkpoint fragment, so that in the cases using it only the damaged neighbour can
  // cause the refusal.
  const std::string checkpoint = RawText(receipt.checkpoint);
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Unparsable text, a non-object, and a missing or wrongly typed memories list share one message,
  // while a subgoal id that is not a string has its own. Damage inside a memory or the checkpoint
  // passes on the nested decoder's message, including a path such as memories[0].
  const std::vector<Case> cases = {
      {"[", "integrity_error 422: cached checkpoint receipt is invalid"},
      {"[]", "integrity_error 422: cached checkpoint receipt is invalid"},
      {R"({"checkpoint":)" + checkpoint + R"(,"memories":{},"completed_subgoal_ids":[]})",
       "integrity_error 422: cached checkpoint receipt is invalid"},
      {R"({"checkpoint":)" + checkpoint + R"(,"completed_subgoal_ids":[]})",
       "integrity_error 422: cached checkpoint receipt is invalid"},
      {R"({"checkpoint":)" + checkpoint + R"(,"memories":[],"completed_subgoal_ids":[1]})",
       "integrity_error 422: persisted drift receipt is invalid"},
      {R"({"checkpoint":)" + checkpoint +
           R"(,"memories":[{"memory_id":"m"}],)"
           R"("completed_subgoal_ids":[]})",
       "plain: " + domain::DecodeMemoryRecord("memories[0]", ParseJSON(R"({"memory_id":"m"})"))
                       .error()
                       .Message()},
      {R"({"checkpoint":{"checkpoint_id":"cp-1"},"memories":[],"completed_subgoal_ids":[]})",
       "plain: " + domain::DecodeCheckpoint("checkpoint", ParseJSON(R"({"checkpoint_id":"cp-1"})"))
                       .error()
                       .Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FullFault(DecodeCheckpointReceipt(c.bytes)), c.want);
  }
}

TEST(CheckpointReceipt, EqualityTellsEveryFieldApart) {
  const domain::Checkpoint a = SampleCheckpoint();
  EXPECT_TRUE(CheckpointEqual(a, SampleCheckpoint()));
  domain::Checkpoint hash = a;
  hash.state_hash[0] = 'e';
  domain::Checkpoint time = a;
  // One microsecond is enough to make two checkpoints unequal, so times are not compared by whole
  // seconds.
  time.created_at = time.created_at.AddMicros(1);
  domain::Checkpoint milestone = a;
  milestone.progress.milestones_completed[1] = "c";
  domain::Checkpoint unencodable = a;
  unencodable.created_at = unencodable.created_at.AddNanos(1);
  for (const auto* other : {&hash, &time, &milestone, &unencodable}) {
    EXPECT_FALSE(CheckpointEqual(a, *other));
  }
  // Equality is not reflexive here: with one stray nanosecond in created_at, a checkpoint does not
  // even equal itself. A false result therefore does not prove that two checkpoints differ.
  EXPECT_FALSE(CheckpointEqual(unencodable, unencodable));
}

}  // namespace
}  // namespace darovidiz::service
