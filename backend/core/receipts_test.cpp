/*
 * Checks that receipts turn into canonical JSON text and decode back from it, comparing exact
 * strings. The fixtures are canonical JSON texts; builders decode them into domain records, put
 * those into receipts and render the result. The expected texts come from a generated Python
 * script that composes the same fixtures, so the C++ writer is held to json.dumps. The decode
 * tests go the other way: they edit a good text at dotted paths and compare the outcome, value or
 * error, as one string. Goal active time has a separate test because its tagged JSON is a
 * different text form.
 */
#include "core/receipts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/record_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::core {
namespace {

using domain::record_testing::Edit;
using domain::record_testing::Edited;
using domain::record_testing::EncodeText;
using domain::record_testing::Outcome;
using domain::record_testing::ParseJSON;

// Gives the removal mark as a std::string, so that it can stand where an edit takes replacement
// JSON. Removing a key is not the same as setting it to null: a dropped "checkpoint" is reported
// as "field is required", while null "memories" is reported as "field must not be null".
std::string Drop() { return std::string(domain::record_testing::kDrop); }

// Records in their full canonical form: every key, keys sorted, instants with six fraction
// digits. The receipts are built from their decoded records, and Python composes the expected
// receipt texts from the same texts.
std::string GoalText(std::string_view id, std::string_view parent) {
  return R"({"constraints":[],"created_at":"2026-03-01T10:00:00.000000Z","criteria":[)"
         R"({"criterion_id":"c1","description":"Tests pass","evidence":[],)"
         R"("evidence_required":true,"required":true,"status":"pending",)"
         R"("updated_at":"2026-03-01T10:00:00.000000Z"}],"description":"Ship the release",)"
         R"("goal_id":")" +
         std::string(id) + R"(","goal_version":1,"origin_session_id":null,)" +
         R"("owner_agent_id":"agent-1","parent_goal_id":)" + std::string(parent) +
         R"(,"required_for_parent":true,"status":"draft","stream_version":0,"subgoals":[],)"
         R"("tags":["release","ünï"],"title":"Ship it","updated_at":"2026-03-01T10:00:00.000000Z",)"
         R"("workspace_id":"w1"})";
}
// The three goals form a chain: g0 has no parent, g1 hangs under g0 and g2 under g1. That gives
// kGoal one real ancestor and one real subgoal for the full resume bundle.
const std::string kGoal = GoalText("g1", R"("g0")");
const std::string kAncestor = GoalText("g0", "null");
const std::string kSubgoal = GoalText("g2", R"("g1")");

// These pieces are macros because adjacent string literals join only when they are literal tokens;
// a std::string constant could not sit between two raw strings. The confidence is 1.0 and not 1:
// Python reads it as a float and prints 1.0 again, so the C++ text must keep the fraction, while
// object stays the integer 8080.
#define DZ_PAYLOAD                                                                           \
  R"({"confidence":1.0,"kind":"semantic","object":8080,"predicate":"port","qualifiers":{},)" \
  R"("subject":"api"})"
#define DZ_PROVENANCE                                                                     \
  R"({"actor_id":"alice","captured_at":"2024-04-30T09:15:00.000000Z","derivation":null,)" \
  R"("event_id":null,"kind":"user","source_hash":null,"source_id":null,"source_uri":null})"
#define DZ_TEMPORAL                                                             \
  R"({"transaction_from":"2024-01-02T00:00:00.000000Z","transaction_to":null,)" \
  R"("valid_from":"2024-01-01T00:00:00.000000Z","valid_to":null})"

// The two memories cover both sides of the nullable fields. This one leaves the claim hash, goal,
// owner and both supersession links null; the next one fills them all in, with m-2 standing
// between m-1 and m-3.
const std::string kMemoryShared =
    R"({"claim_hash":null,"goal_id":null,"memory_id":"m-1","owner_agent_id":null,"payload":)" DZ_PAYLOAD
    R"(,"provenance":)" DZ_PROVENANCE
    R"(,"revision":1,"status":"active","superseded_by_memory_id":null,)"
    R"("supersedes_memory_id":null,"temporal":)" DZ_TEMPORAL
    R"(,"visibility":"shared","workspace_id":"ws-1"})";
const std::string kMemoryPrivate =
    R"({"claim_hash":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",)"
    R"("goal_id":"g-1","memory_id":"m-2","owner_agent_id":"agent-7","payload":)" DZ_PAYLOAD
    R"(,"provenance":)" DZ_PROVENANCE
    R"(,"revision":3,"status":"superseded","superseded_by_memory_id":"m-3",)"
    R"("supersedes_memory_id":"m-1","temporal":)" DZ_TEMPORAL
    R"(,"visibility":"agent_private","workspace_id":"ws-1"})";

// The summary holds escaped quotes as well as <, > and &. Canonical text must leave the last three
// as they are, since json.dumps does, unlike the tagged form tested at the end. The nested state
// mixes an integer, a fraction and null to check that each keeps its form.
const std::string kCheckpoint =
    R"({"checkpoint_id":"cp1","created_at":"2026-03-01T10:00:00.000000Z","goal_id":"g1",)"
    R"("goal_version":2,"progress":{"fraction_complete":0.5,"milestones_completed":["schema"],)"
    R"("summary":"Half way \"there\" <ok> & on"},"state_hash":")" +
    std::string(64, 'a') +
    R"(","stream_version":5,"working_state":{"blockers":[],"focus":"tests",)"
    R"("next_actions":["run ci"],"state":{"n":[1,2.5,null]}},"workspace_id":"w1"})";

const std::string kDriftEvent =
    R"({"action":{"action_id":"a-1","action_type":"git.push","parameters":{},)"
    R"("requested_at":"2024-05-01T10:00:00.000000Z","requested_by":"agent-7","target":null},)"
    R"("detected_at":"2024-05-01T10:05:00.000000Z","drift_event_id":"d-1",)"
    R"("explanation":"push to a protected branch","goal_id":"g-1","goal_version":3,)"
    R"("kind":"hard_rule","outcome":"block","violated_constraint_ids":["c-1"],)"
    R"("workspace_id":"w-1"})";

// Only c-1 failed, so it alone appears in violated_constraint_ids; the soft check c-2 passed and
// carries an empty reason and a null actual value, both of which must survive decoding.
const std::string kCheckBlocked =
    R"({"action_id":"a-1","checks":[{"actual_value":"main","constraint_id":"c-1",)"
    R"("kind":"hard","passed":false,"reason":"target is protected"},{"actual_value":null,)"
    R"("constraint_id":"c-2","kind":"soft","passed":true,"reason":""}],"goal_id":"g-1",)"
    R"("goal_version":3,"outcome":"block","violated_constraint_ids":["c-1"]})";
const std::string kCheckAllowed =
    R"({"action_id":"a-2","checks":[],"goal_id":"g-1","goal_version":3,"outcome":"allow",)"
    R"("violated_constraint_ids":[]})";

const std::string kConflict =
    R"({"claim_identity":"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",)"
    R"("conflict_id":"c-1","detected_at":"2024-05-01T10:00:00.000000Z","goal_id":"g-1",)"
    R"("kind":"value","memory_ids":["m-1","m-2"],"resolution":null,"revision":1,)"
    R"("status":"open","workspace_id":"ws-1"})";

// Shared by the event and the session, so both carry the same actor text. It is a macro for the
// same reason as the memory pieces: it is joined to the literals around it.
#define DZ_ACTOR \
  R"({"actor_id":"u1","agent_id":null,"display_name":null,"kind":"human","roles":[]})"

const std::string kEvent =
    R"({"actor":)" DZ_ACTOR R"(,"causation_id":null,"correlation_id":null,"event_id":"ev1",)"
    R"("event_type":"goal.updated","idempotency_key":null,)"
    R"("occurred_at":"2026-03-01T10:00:00.000000Z","payload":{},)"
    R"("recorded_at":"2026-03-01T10:00:00.000000Z","schema_version":1,"stream_id":"g1",)"
    R"("stream_version":3,"workspace_id":"w1"})";

// The workspace_id appears twice, in the session and in the workspace, and the two must agree.
// Changing just one to w2 makes the decoder reject the context, as a case of the resume bundle
// test shows.
const std::string kContext =
    R"({"session":{"actor":)" DZ_ACTOR
    R"(,"correlation_id":null,"parent_session_id":null,"session_id":"s1",)"
    R"("started_at":"2026-03-01T09:00:00.000000Z","workspace_id":"w1"},)"
    R"("workspace":{"name":null,"policy_version":null,"timezone":"UTC","workspace_id":"w1"}})";

// The entry's digest list was hashed with Python's hashlib over its canonical text.
const std::string kManifest =
    R"({"entries":[{"content_hash":")" + std::string(64, 'a') +
    R"(","resource_id":"g1","resource_kind":"goal","version":1}],)"
    R"("generated_at":"2026-03-01T10:00:00.000000Z",)"
    R"("manifest_hash":"7b207032e99720d2b33e258ce342f8ebd2c46afde16430907058370942333a84",)"
    R"("schema_version":1})";
// sha256("[]")
const std::string kEmptyManifest =
    R"({"entries":[],"generated_at":"2026-03-01T10:00:00.000000Z",)"
    R"("manifest_hash":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945",)"
    R"("schema_version":1})";

const std::string kWarning =
    R"({"actual":3,"code":"version_gap","detail":"memory m-9 moved on","expected":2,)"
    R"("resource_id":"m-9","resource_kind":"memory"})";

// Unwraps a result inside a builder, where a fatal gtest assertion cannot be used because it needs
// a function returning void. On an error it records a failure and hands back a default T, so the
// test goes on but is already marked as failed. T must therefore be default constructible.
template <class T>
T Must(errors::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return T{};
  }
  return std::move(*r);
}

// The empty path makes error messages name fields from the root of the record, with no prefix.
template <class T>
T DecodeAs(std::string_view text) {
  return Must(domain::Decode<T>("", ParseJSON(text)));
}

using domain::record_testing::CanonicalText;

// Python's canonical text of each expression, one per line, with the records above bound to
// names. Empty when python3 cannot be run.
std::vector<std::string> PythonCanonical(const std::vector<std::string>& exprs) {
  // These names are the vocabulary of the python strings in the cases below. A new fixture has to
  // be added here before an expression can use it.
  const std::pair<const char*, const std::string*> names[] = {
      {"GOAL", &kGoal},
      {"ANCESTOR", &kAncestor},
      {"SUBGOAL", &kSubgoal},
      {"MEM_SHARED", &kMemoryShared},
      {"MEM_PRIVATE", &kMemoryPrivate},
      {"CHECKPOINT", &kCheckpoint},
      {"DRIFT", &kDriftEvent},
      {"CHECK_BLOCKED", &kCheckBlocked},
      {"CHECK_ALLOWED", &kCheckAllowed},
      {"CONFLICT", &kConflict},
      {"EVENT", &kEvent},
      {"CONTEXT", &kContext},
      {"MANIFEST", &kManifest},
      {"EMPTY_MANIFEST", &kEmptyManifest},
      {"WARNING", &kWarning},
  };
  std::string script = "import json, sys\n";
  // The text is placed in a raw triple-quoted Python string, so the backslashes in the checkpoint
  // summary reach json.loads unchanged. A fixture containing three single quotes in a row would
  // end the string early.
  for (const auto& [name, text] : names) {
    script += std::string(name) + " = json.loads(r'''" + *text + "''')\n";
  }
  // Each expression is pasted in as Python source, not JSON. An absent checkpoint is thus written
  // None here and leaves json.dumps as null.
  script += "for v in [\n";
  for (const std::string& e : exprs) script += "  " + e + ",\n";
  // These options define the expected form: sorted keys, no spaces and unescaped non-ASCII
  // characters. Bytes go to stdout.buffer so that the console's encoding cannot change "ünï".
  // json.dumps escapes newlines inside strings, so each value stays on one line and the output can
  // be split by lines.
  script +=
      "]:\n  text = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "  sys.stdout.buffer.write((text + '\\n').encode('utf-8'))\n";

  std::optional<std::string> out = platform::oracle::RunPython(script);
  if (!out) return {};
  return platform::oracle::Lines(*out);
}

// The canonical text of a built receipt, and the canonical text of that text decoded again.
struct Rendered {
  std::string text;
  std::string reread;
};

// Writes a receipt, parses that text and decodes it with the receipt's own decoder, then writes it
// again. Equal texts show that the round trip lost nothing that the canonical form holds.
template <class R>
Rendered Render(const R& rec,
                errors::Result<R> (*decode)(std::string_view, const canonical::Value&)) {
  Rendered out{CanonicalText(rec), ""};
  errors::Result<R> again = decode("", ParseJSON(out.text));
  // A decode error is put into the text itself. It starts with "<", which no JSON text does, so
  // the later comparison fails and prints the cause.
  out.reread = again ? CanonicalText(*again) : "<decode failed: " + again.error().Message() + ">";
  return out;
}

// Each case pairs a C++ builder with a Python expression for the same receipt. All expressions go
// through one Python run, and the results are matched to the cases by position.
TEST(Receipts, CanonicalFormsAgainstPython) {
  struct Case {
    std::string name;
    // Building is put off until the loop runs it, so that a fixture that fails to decode is
    // reported under the name of its case.
    std::function<Rendered()> build;
    std::string python;
  };
  const std::vector<Case> cases = {
      {"memory batch keeps the order written",
       [] {
         // m-2 is put before m-1 on purpose: a writer that sorted the memories by id would fail
         // here.
         MemoryBatch b{{DecodeAs<domain::MemoryRecord>(kMemoryPrivate),
                        DecodeAs<domain::MemoryRecord>(kMemoryShared)}};
         return Render(b, &DecodeMemoryBatch);
       },
       "{'memories': [MEM_PRIVATE, MEM_SHARED]}"},
      {"empty memory batch", [] { return Render(MemoryBatch{}, &DecodeMemoryBatch); },
       "{'memories': []}"},
      {"checkpoint receipt",
       [] {
         // completed_subgoal_ids is left untouched and must still be written, as an empty list.
         CheckpointReceipt r;
         r.checkpoint = DecodeAs<domain::Checkpoint>(kCheckpoint);
         r.memories = {DecodeAs<domain::MemoryRecord>(kMemoryShared)};
         return Render(r, &DecodeCheckpointReceipt);
       },
       "{'checkpoint': CHECKPOINT, 'memories': [MEM_SHARED], 'completed_subgoal_ids': []}"},
      {"drift check that allows the action",
       [] {
         DriftCheckReceipt r;
         r.result = DecodeAs<domain::ActionCheckResult>(kCheckAllowed);
         return Render(r, &DecodeDriftCheckReceipt);
       },
       "{'result': CHECK_ALLOWED, 'signals': [], 'drift_events': []}"},
      {"drift check that blocks it, signals in the order found",
       [] {
         DriftCheckReceipt r;
         r.result = DecodeAs<domain::ActionCheckResult>(kCheckBlocked);
         // The signals are not in alphabetical order, so sorting them would show up as a
         // difference.
         r.signals = {"scope widened", "objective unrelated"};
         r.drift_events = {DecodeAs<domain::DriftEvent>(kDriftEvent)};
         return Render(r, &DecodeDriftCheckReceipt);
       },
       "{'result': CHECK_BLOCKED, 'signals': ['scope widened', 'objective unrelated'], "
       "'drift_events': [DRIFT]}"},
      {"drift resolution",
       [] {
         // No status is set here, yet the expected text has "resolved": the receipt supplies that
         // value without help from the caller.
         DriftResolutionReceipt r;
         r.drift_event = DecodeAs<domain::DriftEvent>(kDriftEvent);
         r.reason = "accepted by the owner";
         r.resolved_by = "u1";
         // The second number counts nanoseconds, so 123456000 becomes the six digits .123456.
         r.resolved_at = Instant{1772359200, 123456000};  // 2026-03-01T10:00:00.123456Z
         r.stream_version = 7;
         return Render(r, &DecodeDriftResolutionReceipt);
       },
       "{'drift_event': DRIFT, 'status': 'resolved', 'reason': 'accepted by the owner', "
       "'resolved_by': 'u1', 'resolved_at': '2026-03-01T10:00:00.123456Z', "
       "'stream_version': 7}"},
      {"resume bundle without a checkpoint: null checkpoint, empty lists",
       [] {
         // Only the parts without a usable default are filled in. The lists and the checkpoint
         // stay as constructed and must appear as [] and null, not be left out.
         ResumeBundle b;
         b.bundle_id = "b-1";
         b.context = DecodeAs<domain::ExecutionContext>(kContext);
         b.goal = DecodeAs<domain::Goal>(kGoal);
         b.manifest = DecodeAs<domain::ResumeManifest>(kEmptyManifest);
         b.created_at = Instant{1772359200, 0};
         return Render(b, &DecodeResumeBundle);
       },
       "{'bundle_id': 'b-1', 'context': CONTEXT, 'goal': GOAL, 'ancestor_goals': [], "
       "'subgoals': [], 'memories': [], 'conflicts': [], 'drift_events': [], 'events': [], "
       "'checkpoint': None, 'manifest': EMPTY_MANIFEST, 'integrity_warnings': [], "
       "'created_at': '2026-03-01T10:00:00.000000Z'}"},
      {"resume bundle with every part",
       [] {
         ResumeBundle b;
         b.bundle_id = "b-2";
         b.context = DecodeAs<domain::ExecutionContext>(kContext);
         b.goal = DecodeAs<domain::Goal>(kGoal);
         b.ancestor_goals = {DecodeAs<domain::Goal>(kAncestor)};
         b.subgoals = {DecodeAs<domain::Goal>(kSubgoal)};
         b.memories = {DecodeAs<domain::MemoryRecord>(kMemoryShared),
                       DecodeAs<domain::MemoryRecord>(kMemoryPrivate)};
         b.conflicts = {DecodeAs<domain::Conflict>(kConflict)};
         b.drift_events = {DecodeAs<domain::DriftEvent>(kDriftEvent)};
         b.events = {DecodeAs<domain::EventRecord>(kEvent)};
         b.checkpoint = DecodeAs<domain::Checkpoint>(kCheckpoint);
         b.manifest = DecodeAs<domain::ResumeManifest>(kManifest);
         b.integrity_warnings = {DecodeAs<domain::IntegrityWarning>(kWarning)};
         // 1000 nanoseconds are one microsecond, the smallest step six digits can show. The
         // expected .000001 proves that leading zeros of the fraction are kept.
         b.created_at = Instant{1772359200, 1000};
         return Render(b, &DecodeResumeBundle);
       },
       "{'bundle_id': 'b-2', 'context': CONTEXT, 'goal': GOAL, 'ancestor_goals': [ANCESTOR], "
       "'subgoals': [SUBGOAL], 'memories': [MEM_SHARED, MEM_PRIVATE], 'conflicts': [CONFLICT], "
       "'drift_events': [DRIFT], 'events': [EVENT], 'checkpoint': CHECKPOINT, "
       "'manifest': MANIFEST, 'integrity_warnings': [WARNING], "
       "'created_at': '2026-03-01T10:00:00.000001Z'}"},
  };

  std::vector<std::string> exprs;
  for (const Case& c : cases) exprs.push_back(c.python);
  const std::vector<std::string> want = PythonCanonical(exprs);
  // An empty result means Python could not be run, so the comparison is skipped and not counted as
  // a failure.
  if (want.empty()) GTEST_SKIP() << "python3 is not available";
  // Lines are matched to cases by index. If the counts differed, the loop would compare wrong
  // pairs or read past the end, so this check has to stop the test.
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Rendered got = cases[i].build();
    EXPECT_EQ(got.text, want[i]);
    EXPECT_EQ(got.reread, got.text);
  }
}

// A stored receipt has gone through the runner's normalisation, which drops the zero fraction
// of instants under the timestamp keys; it must still read back, and render as before.
TEST(Receipts, NormalisedStoredTextReadsBack) {
  DriftResolutionReceipt r;
  r.drift_event = DecodeAs<domain::DriftEvent>(kDriftEvent);
  r.reason = "fine";
  r.resolved_by = "u1";
  r.resolved_at = Instant{1772359200, 0};
  r.stream_version = 2;
  const std::string text = CanonicalText(r);
  // Just these two instants lose their zero fraction; action.requested_at keeps its six digits.
  // The decoder therefore meets both spellings in one record.
  const canonical::Value stored =
      Edited(text, {{"resolved_at", R"("2026-03-01T10:00:00Z")"},
                    {"drift_event.detected_at", R"("2024-05-01T10:05:00Z")"}});
  // With no path to show, the outcome is the full canonical text after "= ". It must equal the
  // text from before the edit, so .000000 is put back on both instants.
  EXPECT_EQ(Outcome<DriftResolutionReceipt>(&DecodeDriftResolutionReceipt, "", stored),
            "= " + text);
}

// One decode attempt: changes to make to a good base text, and the outcome expected from them. No
// edits means that the base itself must decode.
struct DecodeCase {
  std::string name;
  std::vector<Edit> edits;
  std::string want;  // the combined error, or "= " and the canonical text at show
  // A dotted path to the part of the decoded record to print, such as memories.1.memory_id. It
  // keeps want short; when empty, the complete text is compared.
  std::string show = {};
};

// Runs every case against its own edited form of the base, so changes do not carry over from one
// case to the next. The path is given to the decoder as the prefix for error messages.
template <class R>
void RunDecodeCases(errors::Result<R> (*decode)(std::string_view, const canonical::Value&),
                    const std::string& base, std::string_view path,
                    const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome<R>(decode, path, Edited(base, c.edits), c.show), c.want);
  }
}

// The last case breaks two memories and lists the edit for index 1 first, but expects the error
// for index 0 first. Errors are thus gathered, not cut off at the first one, and do not follow the
// order of the edits.
TEST(Receipts, MemoryBatchDecode) {
  const std::string base = R"({"memories":[)" + kMemoryShared + "," + kMemoryPrivate + "]}";
  RunDecodeCases<MemoryBatch>(
      &DecodeMemoryBatch, base, "",
      {
          {"two memories, in order", {}, R"(= "m-2")", "memories.1.memory_id"},
          {"unknown key beside memories",
           {{"count", "2"}},
           "count: unknown field is not permitted"},
          {"memories null", {{"memories", "null"}}, "memories: field must not be null"},
          {"a failing memory is reported at its index",
           {{"memories.1.memory_id", Drop()}, {"memories.0.revision", "0"}},
           "memories.0.revision: integer is below the minimum 1\n"
           "memories.1.memory_id: field is required"},
      });
}

// Decodes under the path "receipt" to check that nested errors and unknown keys both get the
// caller's prefix. The blank id " " has one character but is reported as shorter than 1, so
// surrounding whitespace does not count towards the length.
TEST(Receipts, CheckpointReceiptDecode) {
  const std::string base = R"({"checkpoint":)" + kCheckpoint + R"(,"memories":[)" + kMemoryShared +
                           R"(],"completed_subgoal_ids":[]})";
  RunDecodeCases<CheckpointReceipt>(
      &DecodeCheckpointReceipt, base, "receipt",
      {
          {"as stored", {}, R"(= "cp1")", "checkpoint.checkpoint_id"},
          {"checkpoint missing", {{"checkpoint", Drop()}}, "receipt.checkpoint: field is required"},
          {"nested errors under the caller's path",
           {{"checkpoint.state_hash", R"("ABC")"}, {"extra", "1"}},
           "receipt.checkpoint.state_hash: expected a 64-character SHA-256 digest\n"
           "receipt.extra: unknown field is not permitted"},
          {"blank subgoal id",
           {{"completed_subgoal_ids", R"(["g2"," "])"}},
           "receipt.completed_subgoal_ids.1: string is shorter than 1 characters"},
      });
}

// Covers both drift receipts, each from its own base text. An unknown enum value is expected to be
// reported with the enum's name and its permitted members.
TEST(Receipts, DriftReceiptsDecode) {
  const std::string check =
      R"({"result":)" + kCheckBlocked + R"(,"signals":["s"],"drift_events":[)" + kDriftEvent + "]}";
  RunDecodeCases<DriftCheckReceipt>(
      &DecodeDriftCheckReceipt, check, "",
      {
          {"as stored", {}, R"(= ["c-1"])", "result.violated_constraint_ids"},
          {"a check of an unknown kind",
           {{"result.checks.0.kind", R"("firm")"}},
           R"(result.checks.0.kind: "firm" is not a member of ConstraintKind ([hard soft]))"},
          {"result missing", {{"result", Drop()}}, "result: field is required"},
          {"signal not a string",
           {{"signals", "[1]"}},
           "signals.0: expected a string, got integer"},
      });

  // The base has resolved_at without a fraction, which is accepted. The length cases sit on both
  // sides of the limit: a reason of 5000 characters decodes, and one of 5001 does not. The
  // accepted case shows stream_version to avoid printing the long reason.
  const std::string resolution = R"({"drift_event":)" + kDriftEvent +
                                 R"(,"status":"resolved","reason":"ok","resolved_by":"u1",)"
                                 R"("resolved_at":"2026-03-01T10:00:00Z","stream_version":4})";
  RunDecodeCases<DriftResolutionReceipt>(
      &DecodeDriftResolutionReceipt, resolution, "",
      {
          {"as stored", {}, R"(= "resolved")", "status"},
          {"reason of 5000 characters",
           {{"reason", '"' + std::string(5000, 'r') + '"'}},
           "= 4",
           "stream_version"},
          {"reason of 5001 characters",
           {{"reason", '"' + std::string(5001, 'r') + '"'}},
           "reason: string is longer than 5000 characters"},
          {"stream version 0",
           {{"stream_version", "0"}},
           "stream_version: integer is below the minimum 1"},
          {"stream version as text",
           {{"stream_version", R"("4")"}},
           "stream_version: expected an integer, got string"},
          {"resolved_at with a lower-case zone",
           {{"resolved_at", R"("2026-03-01T10:00:00z")"}},
           R"(resolved_at: timestamp "2026-03-01T10:00:00z" is not RFC 3339 with a UTC offset)"},
      });
}

// A missing list reads as empty and a missing checkpoint as null, so both can be left out of the
// input. The manifest's hash is checked against its entries, so a change to the entries in
// kManifest needs a new hash too. In the case with a subgoal, the edits must keep their order,
// because the second reaches into the goal that the first put in.
TEST(Receipts, ResumeBundleDecode) {
  const std::string base =
      R"({"bundle_id":"b-1","context":)" + kContext + R"(,"goal":)" + kGoal +
      R"(,"ancestor_goals":[],"subgoals":[],"memories":[],"conflicts":[],"drift_events":[],)"
      R"("events":[],"checkpoint":null,"manifest":)" +
      kManifest + R"(,"integrity_warnings":[],"created_at":"2026-03-01T10:00:00Z"})";
  RunDecodeCases<ResumeBundle>(
      &DecodeResumeBundle, base, "",
      {
          {"null checkpoint", {}, "= null", "checkpoint"},
          {"absent checkpoint writes null", {{"checkpoint", Drop()}}, "= null", "checkpoint"},
          {"a checkpoint", {{"checkpoint", kCheckpoint}}, R"(= "cp1")", "checkpoint.checkpoint_id"},
          {"manifest hash that does not match its entries",
           {{"manifest.manifest_hash", '"' + std::string(64, 'b') + '"'}},
           "manifest.manifest_hash: manifest_hash does not match entries"},
          {"context of two workspaces",
           {{"context.session.workspace_id", R"("w2")"}},
           "context.session: workspace and session workspace_id values must match"},
          {"a warning of an unknown code, a subgoal without criteria",
           {{"integrity_warnings", R"([{"code":"lost","detail":"d"}])"},
            {"subgoals", "[" + kSubgoal + "]"},
            {"subgoals.0.criteria", "[]"}},
           "integrity_warnings.0.code: \"lost\" is not a member of IntegrityWarningCode "
           "([hash_mismatch missing_resource unmanifested_resource version_gap "
           "stale_reference])\n"
           "subgoals.0.criteria: at least 1 item(s) are required"},
          {"every list missing reads as empty",
           {{"ancestor_goals", Drop()},
            {"subgoals", Drop()},
            {"memories", Drop()},
            {"conflicts", Drop()},
            {"drift_events", Drop()},
            {"events", Drop()},
            {"integrity_warnings", Drop()}},
           "= []",
           "events"},
      });
  // The value itself has the wrong type here, so the error names just the caller's path, with no
  // field after it.
  EXPECT_EQ(Outcome<ResumeBundle>(&DecodeResumeBundle, "bundle", ParseJSON("[]")),
            "bundle: expected a JSON object, got array");
}

TEST(Receipts, GoalActiveTimeTaggedText) {
  GoalActiveTime unknown;
  unknown.goal_id = "g1";
  unknown.goal_version = 2;
  unknown.stream_version = 5;
  unknown.observed_at_ms = 1772359200000;

  GoalActiveTime active = unknown;
  active.goal_id = "g<1>&";
  active.known = true;
  active.elapsed_active_ms = 0;
  // This is 100000 ms before observed_at_ms, yet the elapsed time is expected as 0: the writer
  // prints the fields as they stand and does not add the running stretch.
  active.active_since_ms = 1772359100000;

  GoalActiveTime paused = active;
  paused.goal_id = "g1";
  paused.elapsed_active_ms = 90000;
  // Clearing the start time is what marks the goal as not active now; it must be written as null
  // while the 90000 ms already counted are kept.
  paused.active_since_ms.reset();

  struct {
    std::string name;
    GoalActiveTime time;
    std::string want;
  } cases[] = {
      {"not established: nulls, provenance kept", unknown,
       R"({"goal_id":"g1","goal_version":2,"stream_version":5,"known":false,)"
       R"("elapsed_active_ms":null,"active_since_ms":null,"observed_at_ms":1772359200000,)"
       R"("provenance":"core_goal_lifecycle"})"},
      {"active, zero elapsed is written, HTML-safe id", active,
       R"({"goal_id":"g\u003c1\u003e\u0026","goal_version":2,"stream_version":5,"known":true,)"
       R"("elapsed_active_ms":0,"active_since_ms":1772359100000,)"
       R"("observed_at_ms":1772359200000,"provenance":"core_goal_lifecycle"})"},
      {"known but not active now", paused,
       R"({"goal_id":"g1","goal_version":2,"stream_version":5,"known":true,)"
       R"("elapsed_active_ms":90000,"active_since_ms":null,"observed_at_ms":1772359200000,)"
       R"("provenance":"core_goal_lifecycle"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::string> text = domain::TaggedJSON(c.time);
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

}  // namespace
}  // namespace darovidiz::core
