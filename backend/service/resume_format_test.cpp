// The resume request and the request hash, the bundle manifest, and the stored bundle's encoding
// and strict decoding. Hashes and manifests are recomputed by Python's json and hashlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/checkpoint_testing.h"
#include "service/resume.h"
#include "service/runner.h"
#include "service/service_fixture.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {
namespace {

using namespace checkpoint_testing;

// The second member counts nanoseconds, so this instant has no fraction at all. The tests need one
// such instant because the stored form writes whole seconds without a fraction.
constexpr Instant kWhole{1714557600, 0};  // 2024-05-01T10:00:00Z
// 250000 nanoseconds is 250 microseconds, written .000250 in canonical text. It fits microsecond
// precision exactly, so it survives encoding and decoding unchanged.
constexpr Instant kFraction{1714557600, 250000};

// Runs a script and keeps its first output line. A failed run is recorded with EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value; the caller carries on
// with an empty line, and its comparison with a real digest or text then fails as well.
std::string PythonLine(std::string_view script, const std::vector<std::string>& args) {
  std::optional<std::string> out = platform::oracle::RunPython(script, args);
  EXPECT_TRUE(out) << "python3 failed";
  if (!out) return "";
  std::vector<std::string> lines = platform::oracle::Lines(*out);
  return lines.empty() ? "" : lines[0];
}

// The request hash from the fields of a resume request, built in Python.
constexpr std::string_view kResumeHashScript = R"py(
import hashlib, json, sys
goal, checkpoint, scope, expected, actor_id, kind, agent_id, session = sys.argv[1:9]
request = {
    "goal_id": goal,
    "checkpoint_id": checkpoint or None,
    "actor": {"actor_id": actor_id, "kind": kind, "display_name": None,
              "agent_id": agent_id or None, "roles": ["writer"]},
    "session": session,
    "expected_stream_version": int(expected),
}
if scope:
    request["replay_scope"] = scope
text = json.dumps({"operation": "resume_goal", "request": request}, sort_keys=True,
                  separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)py";

// The fixture's parameter is the SQL dialect, so tests written against it run once for each
// dialect instantiated at the end.
class ResumeFormatTest : public CoreTest {};

// Computes the hash of a resume request in three ways for each case and requires one answer:
// CommandRequestHash directly, Python from the raw fields, and the value RunCommand leaves in the
// idempotency table.
TEST_P(ResumeFormatTest, RequestHashIsPythonsAndTheRunnersStoredHash) {
  struct Case {
    std::optional<std::string> checkpoint;
    std::optional<std::string> scope;
    // Empty means a human actor without an agent id; anything else makes the actor an agent with
    // that id.
    std::string agent;
  };
  // Between them the cases leave out and supply the checkpoint and the scope, and put a non-ASCII
  // letter and quotes into hashed strings. The é must be hashed as its UTF-8 bytes, not as an
  // escape, which is why the script turns ensure_ascii off.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"cp-1", std::nullopt, "agent-7"},
      {std::nullopt, "scope-1", ""},
      {"cp-\u00e9", "scope \"q\"", "agent-7"},
  };
  std::vector<std::string> hashes;
  int key = 0;
  for (const Case& c : cases) {
    // A fresh idempotency key for each case makes RunCommand execute instead of replaying, and
    // lets the query below pick out this case's row.
    core::CommandMeta meta = Meta("resume-key-" + std::to_string(++key));
    meta.actor.kind = c.agent.empty() ? "human" : "agent";
    meta.actor.roles = {"writer"};
    if (!c.agent.empty()) meta.actor.agent_id = c.agent;
    // The 4 is the expected stream version. The script gets it as text and converts it with int(),
    // since the JSON number 4 and the string "4" hash differently.
    errors::Result<canonical::Object> request =
        ResumeRequest("goal-1", c.checkpoint, c.scope, 4, meta);
    ASSERT_TRUE(request) << request.error().Message();
    errors::Result<std::string> hash =
        CommandRequestHash(core::kOpResumeGoal, canonical::Value(*request));
    ASSERT_TRUE(hash) << hash.error().Message();
    // An absent checkpoint and an absent scope both reach Python as empty arguments but are
    // treated differently there: the checkpoint becomes an explicit null, while the scope's key is
    // left out entirely. Adding a null replay_scope to the request would therefore change the
    // hash.
    EXPECT_EQ(*hash, PythonLine(kResumeHashScript,
                                {"goal-1", c.checkpoint.value_or(""), c.scope.value_or(""), "4",
                                 "user-1", meta.actor.kind, c.agent, "session-1"}));
    // A request without a checkpoint names it null.
    EXPECT_TRUE(request->Find("checkpoint_id") != nullptr);
    hashes.push_back(*hash);

    // The runner stores the same hash for the same operation and request.
    CommandExecute<int> execute = [](const core::CallContext&,
                                     store::Tx&) -> errors::Result<CommandValue<int>> {
      // The result is fixed because the test looks at the stored request hash, not at what the
      // command produces.
      return CommandValue<int>{1, "{}", 201, 1};
    };
    CommandReplay<int> replay =
        [](const core::CallContext&, store::Tx&,
           const store::IdempotencyRecord&) -> errors::Result<CommandValue<int>> {
      // Reaching this callback would mean the key was already taken; the failure then surfaces in
      // the ASSERT on the run.
      return errors::Fail("not replayed here");
    };
    auto ran = RunCommand<int>(core::CallContext{}, service(), core::kOpResumeGoal,
                               canonical::Value(*request), replay, execute, meta);
    ASSERT_TRUE(ran) << FullFault(ran);
    EXPECT_EQ(QueryText("SELECT request_hash FROM idempotency_records WHERE idempotency_key = '" +
                        meta.idempotency_key + "'"),
              *hash);
  }
  // Cases 0 and 2 share the actor, checkpoint, session and version and differ just in the scope.
  // Their idempotency keys differ too, but the key is not part of the hashed text.
  EXPECT_NE(hashes[0], hashes[2]) << "a replay scope changes the hash";
}

// Normalisation goes by key as well as by value. A zero fraction is dropped under created_at, even
// inside an array, and under started_at, yet the identical text under note stays as it is. The
// fraction of valid_to is not zero, so it is kept.
TEST_P(ResumeFormatTest, RequestHashNormalisesTimestampsLikeTheRunner) {
  // A request with whole-second timestamps under request keys, and one with the fraction.
  canonical::Value request = ParseJSON(
      R"({"items":[{"created_at":"2024-05-01T10:00:00.000000Z"}],)"
      R"("started_at":"2024-05-01T10:00:00.000000Z","note":"2024-05-01T10:00:00.000000Z",)"
      R"("valid_to":"2024-05-01T10:00:00.000100Z"})");
  errors::Result<std::string> hash = CommandRequestHash("checkpoint", request);
  ASSERT_TRUE(hash);
  errors::Result<std::string> runner = RequestHash("checkpoint", request);
  ASSERT_TRUE(runner);
  // The two functions must agree because a hash computed ahead of the run is compared with the one
  // the runner stores.
  EXPECT_EQ(*hash, *runner);
  // The Python request is written in its already normalised form, so this checks the normalising
  // itself; the comparison above would also pass if both functions skipped it.
  const std::string want = PythonLine(
      R"py(
import hashlib, json
request = {"items": [{"created_at": "2024-05-01T10:00:00Z"}],
           "started_at": "2024-05-01T10:00:00Z", "note": "2024-05-01T10:00:00.000000Z",
           "valid_to": "2024-05-01T10:00:00.000100Z"}
text = json.dumps({"operation": "checkpoint", "request": request}, sort_keys=True,
                  separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)py",
      {});
  EXPECT_EQ(*hash, want);
}

// Records of one of each kind a manifest lists.
struct Records {
  domain::Goal goal;
  std::vector<domain::Goal> ancestors;
  std::vector<domain::Goal> subgoals;
  std::vector<domain::MemoryRecord> memories;
  std::vector<domain::Conflict> conflicts;
  std::vector<domain::DriftEvent> drifts;
  std::vector<domain::EventRecord> events;
  // When unset, it reaches the script as null and adds no manifest entry.
  std::optional<domain::Checkpoint> checkpoint;
};

// The updated times carry a fraction and the creation time does not, so the canonical text that
// gets hashed contains both sorts of timestamp.
domain::Goal SampleGoal(std::string id, int64_t version, int64_t stream) {
  domain::Goal g;
  g.goal_id = std::move(id);
  g.workspace_id = "ws-1";
  g.owner_agent_id = "user-1";
  g.title = "Ship";
  g.description = "Ship it";
  g.status = "active";
  domain::CompletionCriterion c;
  c.criterion_id = "crit-1";
  c.description = "tests pass";
  c.updated_at = kFraction;
  g.criteria.push_back(c);
  // The manifest entry of a goal takes its version from goal_version, not from stream_version. The
  // samples give the two different numbers so that mixing them up shows.
  g.goal_version = version;
  g.stream_version = stream;
  g.created_at = kWhole;
  g.updated_at = kFraction;
  return g;
}

// Builds a record through its real decoder, so the sample obeys the decoder's rules. A refusal is
// recorded as a test failure and a default record is returned, which lets the caller go on without
// dereferencing an error.
template <class R>
R DecodeSample(errors::Result<R> (*decode)(std::string_view, const canonical::Value&),
               std::string_view json) {
  errors::Result<R> r = decode("sample", ParseJSON(json));
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(R{});
}

// The id is spliced into the JSON text unescaped, so it must not contain quotes or backslashes.
domain::MemoryRecord SampleMemory(const std::string& id, int64_t revision) {
  return DecodeSample<domain::MemoryRecord>(
      &domain::DecodeMemoryRecord,
      R"({"memory_id":")" + id +
          R"(","workspace_id":"ws-1","visibility":"shared",)"
          R"("payload":{"kind":"semantic","subject":"api","predicate":"port","object":8080,)"
          R"("confidence":0.5,"qualifiers":{}},"provenance":{"kind":"user","actor_id":"u",)"
          R"("captured_at":"2024-04-30T09:15:00Z"},"temporal":{"valid_from":)"
          R"("2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"},"revision":)" +
          std::to_string(revision) + "}");
}

// One consistent set of records around goal-b. The ids and the order of the lists are chosen so
// that input order, numeric order and case-insensitive order all differ from the byte order a
// manifest needs.
Records SampleRecords() {
  Records r;
  r.goal = SampleGoal("goal-b", 4, 9);
  // In UTF-8, B is 0x42, a is 0x61 and é starts with 0xC3, so goal-B sorts before goal-a, and
  // goal-é sorts after goal-z.
  r.ancestors = {SampleGoal("goal-B", 2, 9), SampleGoal("goal-\u00e9", 3, 9)};
  r.subgoals = {SampleGoal("goal-a", 1, 9), SampleGoal("goal-z", 5, 9)};
  // Listed with mem-2 first, but sorted the other way round: the byte 1 comes before 2, whatever
  // the numbers say.
  r.memories = {SampleMemory("mem-2", 3), SampleMemory("mem-10", 1)};
  r.conflicts = {DecodeSample<domain::Conflict>(
      &domain::DecodeConflict,
      R"({"conflict_id":"c-1","workspace_id":"ws-1","kind":"value","claim_identity":"claim",)"
      R"("memory_ids":["mem-2","mem-10"],"detected_at":"2024-05-01T10:00:00Z","revision":2})")};
  // A drift event has no revision of its own, so its manifest entry has the fixed version 1, not
  // the goal_version 4 seen here.
  r.drifts = {DecodeSample<domain::DriftEvent>(
      &domain::DecodeDriftEvent,
      R"({"drift_event_id":"d-1","workspace_id":"ws-1","goal_id":"goal-b","goal_version":4,)"
      R"("action":{"action_id":"a-1","action_type":"git.push","requested_by":"agent-7",)"
      R"("requested_at":"2024-05-01T10:00:00Z"},"kind":"hard_rule","outcome":"block",)"
      R"("violated_constraint_ids":["k1"],"explanation":"pushes are blocked",)"
      R"("detected_at":"2024-05-01T10:00:00.5Z"})")};
  // The sequence number becomes both the id suffix and the stream version, and the latter is the
  // version in the event's manifest entry: ev-8 is listed with version 8.
  for (int seq : {8, 9}) {
    r.events.push_back(DecodeSample<domain::EventRecord>(
        &domain::DecodeEventRecord,
        R"({"event_id":"ev-)" + std::to_string(seq) +
            R"(","stream_id":"goal-B",)"
            R"("stream_version":)" +
            std::to_string(seq) +
            R"(,"event_type":"goal.updated","occurred_at":"2024-05-01T10:00:00Z",)"
            R"("recorded_at":"2024-05-01T10:00:00Z","actor":{"actor_id":"u1","kind":"human"},)"
            R"("workspace_id":"ws-1","payload":{"goal_id":"goal-b"}})"));
  }
  domain::Checkpoint c;
  c.checkpoint_id = "cp-1";
  c.workspace_id = "ws-1";
  c.goal_id = "goal-b";
  c.goal_version = 3;
  // A checkpoint is listed under its stream version, so its entry says 7. The goal version of 3
  // differs on purpose for the check to mean something.
  c.stream_version = 7;
  c.created_at = kFraction;
  c.progress.fraction_complete = 0.25;
  c.progress.summary = "started";
  // 64 characters is the length of a SHA-256 digest in hex.
  c.state_hash = std::string(64, 'c');
  r.checkpoint = c;
  return r;
}

// The builder takes the resumed goal fourth, after the memories, while Records keeps it first.
// Going through this helper keeps the argument order in one place.
errors::Result<domain::ResumeManifest> Build(const Records& r, Instant at = kWhole) {
  return BuildResumeManifest(r.ancestors, r.subgoals, r.memories, r.goal, r.conflicts, r.drifts,
                             r.events, r.checkpoint, at);
}

// The manifest from the canonical texts of the records, in Python.
constexpr std::string_view kManifestScript = R"py(
import hashlib, json, sys
def text(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
def digest(v):
    return hashlib.sha256(text(v).encode("utf-8")).hexdigest()
r = json.loads(sys.argv[1])
entries = []
def add(kind, rid, version, rec):
    entries.append({"resource_kind": kind, "resource_id": rid, "version": version,
                    "content_hash": digest(rec)})
for g in [r["goal"]] + r["ancestors"] + r["subgoals"]:
    add("goal", g["goal_id"], g["goal_version"], g)
for m in r["memories"]:
    add("memory", m["memory_id"], m["revision"], m)
for c in r["conflicts"]:
    add("conflict", c["conflict_id"], c["revision"], c)
for d in r["drifts"]:
    add("drift_event", d["drift_event_id"], 1, d)
for e in r["events"]:
    add("event", e["event_id"], e["stream_version"], e)
if r["checkpoint"] is not None:
    add("checkpoint", r["checkpoint"]["checkpoint_id"], r["checkpoint"]["stream_version"],
        r["checkpoint"])
entries.sort(key=lambda e: (e["resource_kind"].encode("utf-8"), e["resource_id"].encode("utf-8")))
print(text({"entries": entries, "generated_at": r["generated_at"], "manifest_hash": digest(entries),
            "schema_version": 1}))
)py";

// Hands Python the records as one JSON document joined from their canonical texts. Python parses
// them and writes them again sorted and compact before hashing, so the content hashes match only
// if the C++ text already has exactly that form. The time is inserted unescaped and must be plain
// text.
std::string PythonManifest(const Records& r, std::string_view generated_at) {
  auto list = [](const auto& records) {
    std::string out = "[";
    // The comma goes before every element but the first, so an empty list gives [] and stays valid
    // JSON.
    for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + RawText(records[i]);
    return out + "]";
  };
  const std::string input =
      R"({"goal":)" + RawText(r.goal) + R"(,"ancestors":)" + list(r.ancestors) + R"(,"subgoals":)" +
      list(r.subgoals) + R"(,"memories":)" + list(r.memories) + R"(,"conflicts":)" +
      list(r.conflicts) + R"(,"drifts":)" + list(r.drifts) + R"(,"events":)" + list(r.events) +
      R"(,"checkpoint":)" + (r.checkpoint ? RawText(*r.checkpoint) : "null") +
      R"(,"generated_at":")" + std::string(generated_at) + "\"}";
  return PythonLine(kManifestScript, {input});
}

// Compares the whole manifest text, so entries, their order, each content hash and the overall
// hash are covered together. The bare set has nothing but a goal and checks that empty lists and a
// missing checkpoint add no entries.
TEST(ResumeManifest, EntriesAndHashAreWhatPythonComputes) {
  Records full = SampleRecords();
  Records bare;
  bare.goal = SampleGoal("goal-1", 1, 1);
  for (const Records* r : {&full, &bare}) {
    errors::Result<domain::ResumeManifest> m = Build(*r);
    ASSERT_TRUE(m) << m.error().Message();
    // A manifest's own canonical text keeps six zeros for a whole second. Dropping them belongs to
    // the stored bundle form, which the bundle tests check.
    EXPECT_EQ(RawText(*m), PythonManifest(*r, "2024-05-01T10:00:00.000000Z"));
    // The decoder accepts what the builder made.
    errors::Result<domain::ResumeManifest> again =
        domain::DecodeResumeManifest("manifest", *domain::Canonical(*m));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(ManifestEqual(*m, *again));
  }
  // Kinds in byte order, ids in byte order within a kind.
  errors::Result<domain::ResumeManifest> m = Build(full);
  ASSERT_TRUE(m);
  std::vector<std::string> order;
  for (const auto& e : m->entries) order.push_back(e.resource_kind + ":" + e.resource_id);
  // The expected list is written out by hand, so the order is pinned independently of the script's
  // sort. It has twelve entries: five goals, two events, two memories and one each of the other
  // three kinds.
  EXPECT_EQ(order, (std::vector<std::string>{"checkpoint:cp-1", "conflict:c-1", "drift_event:d-1",
                                             "event:ev-8", "event:ev-9", "goal:goal-B",
                                             "goal:goal-a", "goal:goal-b", "goal:goal-z",
                                             "goal:goal-\u00e9", "memory:mem-10", "memory:mem-2"}));
}

// ManifestEqual compares everything, including the generation time and the position of the
// entries.
TEST(ResumeManifest, EqualityIsExact) {
  Records r = SampleRecords();
  domain::ResumeManifest m = *Build(r);
  EXPECT_TRUE(ManifestEqual(m, *Build(r)));
  // One microsecond is the smallest step the text can show, and it is enough to make the manifests
  // differ.
  domain::ResumeManifest later = *Build(r, kWhole.AddMicros(1));
  EXPECT_FALSE(ManifestEqual(m, later));
  domain::ResumeManifest swapped = m;
  // The same entries in another order do not make an equal manifest.
  std::swap(swapped.entries[0], swapped.entries[1]);
  EXPECT_FALSE(ManifestEqual(m, swapped));
  domain::ResumeManifest unencodable = m;
  // One nanosecond past the second has no microsecond text. Such a manifest does not equal even
  // itself, so a caller cannot take inequality as proof that two manifests hold different entries.
  unencodable.generated_at = kWhole.AddNanos(1);
  EXPECT_FALSE(ManifestEqual(unencodable, unencodable));
}

// The manifest is built from the same records the bundle carries, and one instant serves as both
// its generation time and the bundle's creation time. The round-trip test relies on the two being
// equal.
core::ResumeBundle SampleBundle(Instant created_at) {
  Records r = SampleRecords();
  core::ResumeBundle b;
  b.bundle_id = "bundle-1";
  b.context.workspace.workspace_id = "ws-1";
  b.context.workspace.timezone = "UTC";
  b.context.session.session_id = "session-1";
  b.context.session.workspace_id = "ws-1";
  b.context.session.actor.actor_id = "user-1";
  b.context.session.actor.kind = "human";
  b.context.session.started_at = kFraction;
  b.goal = r.goal;
  b.ancestor_goals = r.ancestors;
  b.subgoals = r.subgoals;
  b.memories = r.memories;
  b.conflicts = r.conflicts;
  b.drift_events = r.drifts;
  b.events = r.events;
  b.checkpoint = r.checkpoint;
  b.manifest = *Build(r, created_at);
  b.created_at = created_at;
  return b;
}

// Checks the timestamp text as well as the values, since decoding alone would not show whether a
// zero fraction had been written.
TEST(ResumeBundleEncoding, RoundTripsAndDropsWholeSecondFractions) {
  for (Instant at : {kWhole, kFraction}) {
    core::ResumeBundle b = SampleBundle(at);
    errors::Result<std::string> bytes = EncodeResumeBundle(b);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    const bool whole = at == kWhole;
    // Copies the object, because the parsed value is a temporary that is gone after this
    // statement.
    const canonical::Object top(ParseJSON(*bytes).AsObject());
    const std::string want = whole ? "2024-05-01T10:00:00Z" : "2024-05-01T10:00:00.00025Z";
    // The fraction is written either with all six digits or not at all: 250 microseconds gives
    // .000250, not .00025, and a whole second ends in 00Z.
    EXPECT_EQ(top.Find("created_at")->AsString(), whole ? want : "2024-05-01T10:00:00.000250Z");
    EXPECT_EQ(top.Find("manifest")->AsObject().Find("generated_at")->AsString(),
              whole ? want : "2024-05-01T10:00:00.000250Z");
    errors::Result<core::ResumeBundle> back = DecodeResumeBundle(*bytes);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->created_at, at);
    EXPECT_EQ(back->manifest.generated_at, at);
    EXPECT_TRUE(ManifestEqual(back->manifest, b.manifest));
    // Encoding the decoded bundle must reproduce the same bytes, which shows that decoding loses
    // nothing the encoder writes.
    EXPECT_EQ(*EncodeResumeBundle(*back), *bytes);
  }
  // Python reads the same thirteen keys back, with the checkpoint null when absent.
  core::ResumeBundle b = SampleBundle(kWhole);
  // Clears these members without rebuilding the manifest, which still lists them. The encoder
  // writes the manifest as given and does not check it against the other members.
  b.checkpoint.reset();
  b.ancestor_goals.clear();
  const std::string keys = PythonLine(
      "import json, sys\nd = json.loads(sys.argv[1])\n"
      "print(','.join(sorted(d)) + ' ' + json.dumps([d['checkpoint'], d['ancestor_goals'],"
      " d['integrity_warnings']]))\n",
      {*EncodeResumeBundle(b)});
  EXPECT_EQ(keys,
            "ancestor_goals,bundle_id,checkpoint,conflicts,context,created_at,drift_events,events,"
            "goal,integrity_warnings,manifest,memories,subgoals [null, [], []]");
}

// The bundle's text is the stored canonical form of the one object of its thirteen members,
// whether each event is encoded here or its text given.
TEST(ResumeBundleEncoding, IsTheCanonicalFormOfTheWholeObject) {
  for (Instant at : {kWhole, kFraction}) {
    for (size_t events : {size_t{0}, size_t{1}, size_t{2}}) {
      SCOPED_TRACE(std::to_string(events) + " events");
      core::ResumeBundle b = SampleBundle(at);
      // The sample has two events, so the loop covers none, one and both. The min keeps resize
      // from ever adding default events.
      b.events.resize(std::min(events, b.events.size()));
      canonical::Object o;
      o.Set("bundle_id", canonical::Value(b.bundle_id));
      o.Set("context", *domain::Canonical(b.context));
      o.Set("goal", *domain::Canonical(b.goal));
      // Turns a list of records into an array in the given order; unlike manifest entries, the
      // bundle's lists are not sorted.
      const auto list = [](const auto& records) {
        canonical::Array out;
        for (const auto& r : records) out.push_back(*domain::Canonical(r));
        return canonical::Value(std::move(out));
      };
      o.Set("ancestor_goals", list(b.ancestor_goals));
      o.Set("subgoals", list(b.subgoals));
      o.Set("memories", list(b.memories));
      o.Set("conflicts", list(b.conflicts));
      o.Set("drift_events", list(b.drift_events));
      o.Set("events", list(b.events));
      // The dereference relies on the sample always having a checkpoint.
      o.Set("checkpoint", *domain::Canonical(*b.checkpoint));
      o.Set("manifest", *domain::Canonical(b.manifest));
      // The array is always present and empty here; the decoder refuses a stored bundle where it
      // is missing or holds a warning.
      o.Set("integrity_warnings", canonical::Value(canonical::Array{}));
      o.Set("created_at", canonical::Value(*canonical::Timestamp(b.created_at)));
      const std::string want = *EncodeCanonical(canonical::Value(std::move(o)));
      EXPECT_EQ(*EncodeResumeBundle(b), want);
      std::vector<std::string> texts;
      // A text supplied by the caller must already be in stored form, so it comes from the same
      // EncodeCanonical call that makes the expected text.
      for (const auto& e : b.events) texts.push_back(*EncodeCanonical(*domain::Canonical(e)));
      std::vector<const std::string*> given;
      // Pointers are taken after texts is complete, because a later push_back could move the
      // strings and leave the pointers dangling.
      for (const auto& t : texts) given.push_back(&t);
      // The pointers run parallel to the events, and a null asks the encoder to make that text
      // itself. With two events the first is supplied and the second encoded; with one event the
      // sole entry is null.
      if (!given.empty()) given.back() = nullptr;  // one left to the encoder
      EXPECT_EQ(*EncodeResumeBundle(b, given), want);
      // Python's sorted, compact form of the text is the text itself.
      EXPECT_EQ(PythonLine("import json, sys\nprint(json.dumps(json.loads(sys.argv[1]), "
                           "sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n",
                           {want}),
                want);
    }
  }
}

// Every case but the first two starts from a bundle that decodes and changes one thing, so the
// expected message can be tied to that change.
TEST(ResumeBundleDecoding, RefusesWhatTheStoredFormDoesNotAllow) {
  const std::string stored = *EncodeResumeBundle(SampleBundle(kFraction));
  const canonical::Object base(ParseJSON(stored).AsObject());
  // The stored bundle with one member set ("<absent>" removes it).
  auto with = [&](std::string_view key, std::string_view json) {
    canonical::Object o = base;
    canonical::Object out;
    // Leaves the key out while copying and sets it afterwards if wanted, so one helper covers
    // replacing, adding and removing a member.
    for (const auto& [k, v] : o) {
      if (k != key) out.Set(k, v);
    }
    if (json != "<absent>") out.Set(std::string(key), ParseJSON(json));
    return *canonical::Encode(canonical::Value(out));
  };
  struct Case {
    std::string name;
    std::string bytes;
    // Refusals made by the bundle decoder itself read as integrity_error 422, while errors passed
    // on from the record decoders are marked plain and begin with the path of the bad value.
    std::string want;  // "ok", or the refusal
  };
  // A good memory placed first makes the bad one the second element, so the error must name
  // memories[1] and not just the list.
  const std::string memory0 = RawText(SampleMemory("mem-2", 3));
  // Absent and null are not interchangeable: a null checkpoint is accepted, but a missing one is
  // refused. A missing bundle_id and unknown members are let through. Messages that belong to a
  // record decoder are obtained by calling it, so rewording them there does not break this table.
  const std::vector<Case> cases = {
      {"not JSON", "{", "integrity_error 422: cached resume bundle is invalid"},
      {"not an object", "[]", "integrity_error 422: cached resume bundle is invalid"},
      {"a warning", with("integrity_warnings", R"([{"code":"hash_mismatch","detail":"x"}])"),
       "integrity_error 422: cached resume integrity warnings are unsupported"},
      {"warnings absent", with("integrity_warnings", "<absent>"),
       "integrity_error 422: cached resume integrity warnings are unsupported"},
      {"memories an object", with("memories", "{}"),
       "integrity_error 422: cached resume list is invalid"},
      {"events absent", with("events", "<absent>"),
       "integrity_error 422: cached resume list is invalid"},
      {"a bad memory", with("memories", "[" + memory0 + R"(,{"memory_id":"m"}])"),
       "plain: " + domain::DecodeMemoryRecord("memories[1]", ParseJSON(R"({"memory_id":"m"})"))
                       .error()
                       .Message()},
      {"created_at a number", with("created_at", "5"),
       "integrity_error 422: stored timestamp is invalid"},
      {"created_at absent", with("created_at", "<absent>"),
       "integrity_error 422: stored timestamp is invalid"},
      {"created_at not an instant", with("created_at", R"("yesterday")"),
       "integrity_error 422: persisted timestamp is invalid"},
      {"created_at with an offset", with("created_at", R"("2024-05-01T12:00:00.00025+02:00")"),
       "ok"},
      {"context of two workspaces",
       with("context", R"({"workspace":{"workspace_id":"ws-2","timezone":"UTC"},)"
                       R"("session":{"session_id":"s","workspace_id":"ws-1","actor":)"
                       R"({"actor_id":"u","kind":"human"},"started_at":"2024-05-01T10:00:00Z"}})"),
       "plain: context.session: workspace and session workspace_id values must match"},
      {"manifest hash altered",
       [&] {
         std::string s = stored;
         // The searched text is 17 characters long, 13 for the name plus two quotes, a colon and
         // the opening quote of the value, so the offset lands on the first hex digit.
         const size_t at = s.find("\"manifest_hash\":\"") + 17;
         // Switching between 0 and 1 always changes the digit and leaves valid hex, so the refusal
         // comes from the comparison with the entries and not from a malformed hash.
         s[at] = s[at] == '0' ? '1' : '0';
         return s;
       }(),
       "plain: manifest.manifest_hash: manifest_hash does not match entries"},
      {"bundle_id absent", with("bundle_id", "<absent>"), "ok"},
      {"an unknown member", with("extra", R"({"x":1})"), "ok"},
      {"checkpoint null", with("checkpoint", "null"), "ok"},
      {"checkpoint absent", with("checkpoint", "<absent>"),
       "plain: " + domain::DecodeCheckpoint("checkpoint", canonical::Value()).error().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<core::ResumeBundle> got = DecodeResumeBundle(c.bytes);
    EXPECT_EQ(FullFault(got), c.want);
  }
  // The table shows that a missing bundle_id is accepted; this pins what the field holds
  // afterwards.
  errors::Result<core::ResumeBundle> no_id = DecodeResumeBundle(with("bundle_id", "<absent>"));
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->bundle_id, "");
  errors::Result<core::ResumeBundle> zoned =
      DecodeResumeBundle(with("created_at", R"("2024-05-01T12:00:00.00025+02:00")"));
  ASSERT_TRUE(zoned);
  // 12:00:00.00025 at +02:00 is 10:00:00.00025 in UTC. The offset is applied, and a five-digit
  // fraction is read as the same 250 microseconds.
  EXPECT_EQ(zoned->created_at, kFraction);
}

// The response enters the digest as a JSON object, not as a quoted string, which is why the script
// parses it before dumping the whole.
TEST(ResumeCacheAnchor, IsPythonsDigestOfTheEightMembers) {
  const std::string stored = *EncodeResumeBundle(SampleBundle(kWhole));
  // The root goal and the goal differ only in letter case, so swapping the two fields or folding
  // case would change the digest.
  ResumeAnchorInput in{std::string(64, 'a'), "ws-1", "goal-B", "goal-b", 10, stored};
  errors::Result<std::string> anchor = ResumeCacheAnchor(in);
  ASSERT_TRUE(anchor) << anchor.error().Message();
  EXPECT_EQ(*anchor, PythonLine(R"py(
import hashlib, json, sys
o = {"schema": 1, "operation": "resume_goal", "request_hash": "a" * 64, "workspace_id": "ws-1",
     "root_goal_id": "goal-B", "goal_id": "goal-b", "resume_sequence": 10,
     "response": json.loads(sys.argv[1])}
text = json.dumps(o, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)py",
                                {stored}));
  // A response that is canonical text already is hashed as it stands, to the same digest.
  EXPECT_EQ(*CanonicalResumeCacheAnchor(in), *anchor);
  // Repeats the comparison with a response whose times carry a fraction, so both forms of stored
  // timestamp go through both functions.
  const std::string fraction = *EncodeResumeBundle(SampleBundle(kFraction));
  in.response = fraction;
  EXPECT_EQ(*CanonicalResumeCacheAnchor(in), *ResumeCacheAnchor(in));
  // The first response is put back before the sequence changes, so the new digest can differ from
  // the anchor only because of the 11.
  in.response = stored;
  in.resume_sequence = 11;
  EXPECT_NE(*ResumeCacheAnchor(in), *anchor);
  EXPECT_EQ(*CanonicalResumeCacheAnchor(in), *ResumeCacheAnchor(in));
  // ResumeCacheAnchor has to parse the response, so text that is not JSON is an error and not a
  // digest.
  in.response = "{";
  EXPECT_FALSE(ResumeCacheAnchor(in));
}

// Runs the TEST_P tests above once per dialect that CoreDialects returns. The plain TEST cases
// take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, ResumeFormatTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
