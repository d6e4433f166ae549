/*
 * Exercises the one-time import of two SQLite files, one for segments and one for handoffs, into a
 * runtime store. A test builds the pair from SQL scripts, may alter it with extra statements,
 * calls ImportPythonRuntime, and then reads the store through the sqlite3 command line. The
 * expected digest comes from a separate Python calculation over the same files, so the importer is
 * not checked against itself. Where nothing may be written, Snapshot() is taken before the call
 * and compared after it. Tests that need a fresh store swap path_, store_ and raw_ inside their
 * loop, and the helpers then work on the new one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

namespace oracle = platform::oracle;
namespace stdfs = std::filesystem;

// The trailing slash matters: script names are appended directly in WriteSource.
const std::string kTestdata =
    std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/sessionhost/runtimestore/testdata/";

// Returns what the command prints: columns split by '|', one row per line with a closing newline,
// and null printed as nothing. A failed command is recorded with EXPECT, because ASSERT can't be
// used in a function that returns a value; the caller then carries on with an empty string.
std::string Sqlite3(const std::string& path, const std::string& statements) {
  auto out = oracle::RunCommand({"sqlite3", path, statements});
  EXPECT_TRUE(out) << statements;
  return out.value_or("");
}

// The source digest recomputed from the two files by Python's sqlite3, json, base64 and hashlib.
std::string OracleDigest(const std::string& segments, const std::string& handoffs) {
  const std::string script = R"(
import base64, hashlib, json, sqlite3, sys
seg = sqlite3.connect(sys.argv[1]); hand = sqlite3.connect(sys.argv[2])
def text(v): return {"String": v if v is not None else "", "Valid": v is not None}
def num(v): return {"Int64": v if v is not None else 0, "Valid": v is not None}
def rows(db, sql, build):
    out = [build(r) for r in db.execute(sql)]
    return out if out else None
doc = {
 "Sessions": rows(seg, "SELECT vantorel_session_id, current_generation, next_ordinal, updated_at_ms FROM runtime_segment_sessions ORDER BY vantorel_session_id",
   lambda r: {"ID": r[0], "Generation": r[1], "NextOrdinal": r[2], "Updated": r[3]}),
 "Segments": rows(seg, "SELECT vantorel_session_id, ordinal, generation, host_id, status, provider_handle, reason_code, created_at_ms, updated_at_ms FROM runtime_segments ORDER BY vantorel_session_id, ordinal",
   lambda r: {"Session": r[0], "Ordinal": r[1], "Generation": r[2], "Host": r[3], "Status": r[4], "Handle": text(r[5]), "Reason": text(r[6]), "Created": r[7], "Updated": r[8]}),
 "Operations": rows(seg, "SELECT vantorel_session_id, operation_id, kind, request_ordinal, request_host_id, request_fingerprint, expected_generation, result_ordinal, result_generation, completed_at_ms FROM runtime_segment_operations ORDER BY vantorel_session_id, operation_id",
   lambda r: {"Session": r[0], "ID": r[1], "Kind": r[2], "RequestOrdinal": num(r[3]), "RequestHost": text(r[4]), "Fingerprint": r[5], "Expected": num(r[6]), "ResultOrdinal": r[7], "ResultGeneration": r[8], "Completed": r[9]}),
 "Transitions": rows(seg, "SELECT transition_id, vantorel_session_id, idempotency_key, request_fingerprint, version, mode, stage, risk_code, from_ordinal, from_host_id, target_ordinal, target_host_id, expected_generation, handoff_id, map_revision, map_hash, blocking_reason, failure_reason, created_at_ms, updated_at_ms, display_until_ms FROM runtime_harness_transitions ORDER BY transition_id",
   lambda r: {"ID": r[0], "Session": r[1], "Key": r[2], "Fingerprint": r[3], "Version": r[4], "Mode": r[5], "Stage": r[6], "Risk": text(r[7]), "FromOrdinal": r[8], "FromHost": r[9], "TargetOrdinal": num(r[10]), "TargetHost": text(r[11]), "Expected": r[12], "Handoff": text(r[13]), "MapRevision": num(r[14]), "MapHash": text(r[15]), "Blocking": text(r[16]), "Failure": text(r[17]), "Created": r[18], "Updated": r[19], "Display": num(r[20])}),
 "Admissions": rows(seg, "SELECT vantorel_session_id, admission_id, request_fingerprint, ordinal, generation, host_id, bootstrap_transition_id, created_at_ms FROM runtime_segment_turn_admissions ORDER BY vantorel_session_id",
   lambda r: {"Session": r[0], "ID": r[1], "Fingerprint": r[2], "Ordinal": r[3], "Generation": r[4], "Host": r[5], "Transition": text(r[6]), "Created": r[7]}),
 "Handoffs": rows(hand, "SELECT envelope_id, session_id, from_segment_id, to_segment_id, idempotency_key, content_hash, payload_json, status, failure_reason, created_at_ms, updated_at_ms FROM handoff_envelopes ORDER BY envelope_id",
   lambda r: {"ID": r[0], "Session": r[1], "From": r[2], "To": r[3], "Key": r[4], "Hash": r[5], "Payload": base64.b64encode(r[6] if isinstance(r[6], bytes) else r[6].encode()).decode(), "Status": r[7], "Failure": text(r[8]), "Created": r[9], "Updated": r[10]}),
}
enc = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
enc = enc.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
print(hashlib.sha256(enc.encode()).hexdigest(), end="")
)";
  // The order is fixed by the script: argv[1] is opened as the segment file, argv[2] as the
  // handoff file. It prints without a newline, so a good result is exactly 64 hex digits.
  auto out = oracle::RunPython(script, {segments, handoffs});
  EXPECT_TRUE(out);
  return out.value_or("");
}

// Adds a pair of source files to the store fixture. The source paths stay the same for a whole
// test, even when the test moves on to another store.
class PythonRuntimeImportTest : public RuntimeStoreTest {
 protected:
  // Only chooses the paths. The files appear when WriteSource runs, so a test that has not called
  // it imports with no source present.
  void SetUp() override {
    RuntimeStoreTest::SetUp();
    segments_ = dir_.Join("runtime/segments.sqlite3");
    handoffs_ = dir_.Join("runtime/handoffs.sqlite3");
  }
  // The fixture files, each changed by its extra statements after the script.
  void WriteSource(const std::string& segment_extra = "", const std::string& handoff_extra = "") {
    // The old files must go first, or the scripts would run against tables left by an earlier
    // call. Removing a path that doesn't exist is not an error here, so the first call works too.
    stdfs::remove(segments_);
    stdfs::remove(handoffs_);
    // ASSERT leaves only this helper when it fails; the calling test goes on after the failure is
    // recorded.
    ASSERT_TRUE(oracle::RunCommand(
        {"sqlite3", segments_, ".read " + kTestdata + "python_runtime_segments.sql"}));
    ASSERT_TRUE(oracle::RunCommand(
        {"sqlite3", handoffs_, ".read " + kTestdata + "python_runtime_handoffs.sql"}));
    // The extra statements run on a complete fixture, so they can update, delete or rebuild what
    // the script created.
    if (!segment_extra.empty()) Sqlite3(segments_, segment_extra);
    if (!handoff_extra.empty()) Sqlite3(handoffs_, handoff_extra);
  }
  // Uses whatever store_ holds at the time of the call, so it also serves the tests that replace
  // the store between cases.
  Result<PythonRuntimeImport> Import() {
    return store_->ImportPythonRuntime(kCtx, segments_, handoffs_);
  }
  // Gives the import's own records as key=value lines. Sorting by key puts
  // python_runtime_import_digest before python_runtime_import_result, which the full comparison
  // and the search for a digest followed by a newline both depend on.
  std::string Metadata() {
    return Sqlite3(path_,
                   "SELECT key || '=' || value FROM runtime_metadata WHERE key LIKE "
                   "'python_runtime_import%' ORDER BY key");
  }

  // Full paths under the test's directory; the import refuses a relative one.
  std::string segments_, handoffs_;
};

// The steps share one store and build on each other: a first import, checks of the copied rows,
// the same source again, then a changed source. The later steps need the digest recorded by the
// first.
TEST_F(PythonRuntimeImportTest, ImportsEveryRowOnceUnderTheSourceDigest) {
  WriteSource();
  const std::string digest = OracleDigest(segments_, handoffs_);
  // Stops here if the Python run failed, since OracleDigest then returns an empty string and the
  // comparisons below would mean nothing.
  ASSERT_EQ(digest.size(), 64u);
  auto imported = Import();
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_FALSE(imported->already_imported);
  const PythonRuntimeInspection& in = imported->inspection;
  EXPECT_TRUE(in.present);
  EXPECT_EQ(in.source_digest, digest);
  // Four segments for three sessions: rs_a has ordinals 1 and 2, while rs_b and rs_c have one
  // each.
  EXPECT_EQ(std::tuple(in.sessions, in.segments, in.operations, in.transitions, in.admissions,
                       in.handoffs),
            std::tuple(3, 4, 2, 4, 2, 2));
  // Compares the whole text, so the member order of the stored JSON is fixed as well, and an
  // additional key with the same prefix would fail the test.
  EXPECT_EQ(Metadata(),
            "python_runtime_import_digest=" + digest +
                "\npython_runtime_import_result={\"Present\":true,\"SegmentSchema\":3,"
                "\"HandoffSchema\":1,\"Sessions\":3,\"Segments\":4,\"Operations\":2,"
                "\"Transitions\":4,\"Admissions\":2,\"Handoffs\":2,\"SourceDigest\":\"" +
                digest + "\"}\n");

  // Both statements print into one string, sessions first and fences after. A session's fence
  // carries its imported generation: rs_a has generation 2 in both tables, and its next ordinal 3
  // follows segments 1 and 2.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT session_id, generation, next_ordinal, updated_at_ms FROM "
                    "runtime_sessions ORDER BY session_id; SELECT session_id, generation FROM "
                    "runtime_legacy_identity_fences ORDER BY session_id;"),
            "rs_a|2|3|1700000001000\nrs_b|1|2|1700000002000\nrs_c|1|2|1700000003000\n"
            "rs_a|2\nrs_b|1\nrs_c|1\n");
  // The texts arrive byte for byte, nulls stay null.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT hex(reason_code), provider_handle IS NULL FROM runtime_segments WHERE "
                    "session_id='rs_a' ORDER BY ordinal"),
            Sqlite3(segments_,
                    "SELECT hex(reason_code), provider_handle IS NULL FROM runtime_segments WHERE "
                    "vantorel_session_id='rs_a' ORDER BY ordinal"));
  // IS NULL is selected because a null would otherwise print like empty text. op_ensure came
  // without ordinal, host or expected generation; op_switch has all three.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT operation_id, request_ordinal IS NULL, request_host_id IS NULL, "
                    "expected_generation IS NULL FROM runtime_legacy_operations ORDER BY 1"),
            "op_ensure|1|1|1\nop_switch|0|0|0\n");
  // The phase rule; every transition may not be forced.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT transition_id, stage, phase, force_allowed, force_block_reason, "
                    "consistency_code IS NULL FROM runtime_transitions ORDER BY 1"),
            "tr_1|acknowledged|acknowledged|0|adapter_cancellation_unproven|1\n"
            "tr_2|failed|failed|0|adapter_cancellation_unproven|1\n"
            "tr_3|handoff_prepared|uncertain|0|adapter_cancellation_unproven|1\n"
            "tr_4|handoff_prepared|handoff_prepared|0|adapter_cancellation_unproven|1\n");
  // The admission keys, recomputed by Python.
  auto keys = oracle::RunPython(
      "import hashlib\n"
      "for a in ('adm_2', 'adm_1'):\n"
      "    print('legacy_' + hashlib.sha256(b'python-turn-admission\\0' + a.encode())"
      ".hexdigest()[:48])\n",
      {});
  // The script hashes adm_2 before adm_1 because the query below sorts by session, and rs_a holds
  // adm_2. A key is "legacy_" plus the first 48 hex digits, 55 characters in all.
  ASSERT_TRUE(keys);
  // The keys printed by Python already end in a newline, so the rows of the second statement can
  // be appended directly. The 1 for rs_a means that its admission has no transition.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT idempotency_key FROM runtime_turn_admissions ORDER BY session_id; "
                    "SELECT session_id, transition_id IS NULL, dispatch_state, admitted_at_ms "
                    "FROM runtime_turn_admissions ORDER BY session_id"),
            *keys + "rs_a|1|dispatching|1700000000700\nrs_b|0|dispatching|1700000002050\n");
  // An empty field between bars may be null or empty text: ho_1 shows no checkpoint and ho_2 no
  // goal. typeof proves that the payload is held as a blob.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT handoff_id, goal_id, goal_hash IS NOT NULL, checkpoint_id, "
                    "map_revision, substr(map_hash, 1, 4), typeof(payload_json), status FROM "
                    "runtime_handoffs ORDER BY 1"),
            "ho_1|goal-1|1||2|2222|blob|acknowledged\nho_2||0|cp-1|1|4444|blob|prepared\n");
  // hex() compares the stored bytes, so a payload that was parsed and written out again with other
  // spacing or member order would show up.
  EXPECT_EQ(
      Sqlite3(path_, "SELECT hex(payload_json) FROM runtime_handoffs ORDER BY handoff_id"),
      Sqlite3(handoffs_, "SELECT hex(payload_json) FROM handoff_envelopes ORDER BY envelope_id"));

  // A second start with the same files writes nothing; the files stay as they were.
  const std::string before = Snapshot();
  // The recorded digest equals that of the unchanged files, so this succeeds as already imported
  // instead of failing on a store that now holds sessions.
  auto again = Import();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->already_imported);
  EXPECT_EQ(again->inspection.source_digest, digest);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Sqlite3(segments_, "SELECT COUNT(*) FROM runtime_segments"), "4\n");

  // Another source after the import writes nothing and says so, with both digests.
  Sqlite3(segments_, "UPDATE runtime_segment_sessions SET updated_at_ms = updated_at_ms + 1");
  // The update moved the sessions' time by one millisecond. No count changes, but "Updated" is
  // part of the hashed JSON, so the digest does. The call still returns a result, not an error,
  // with source_changed set.
  auto other = Import();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(other->source_changed);
  EXPECT_FALSE(other->already_imported);
  EXPECT_EQ(other->recorded_digest, digest);
  // The inspection describes the files as they are now, while recorded_digest keeps the value from
  // the first import.
  EXPECT_EQ(other->inspection.source_digest, OracleDigest(segments_, handoffs_));
  EXPECT_NE(other->inspection.source_digest, digest);
  EXPECT_EQ(Snapshot(), before);
}

// A source that changes between the import's commit and its second read fails that import; what
// it committed stays, under the first read's digest, and the next import leaves the changed
// source alone. A source gone by then fails the same way.
TEST_F(PythonRuntimeImportTest, ASourceChangedDuringTheImportFailsItAndTheCommitStands) {
  // The change is a callback because it has to run in the middle of the import, not before it.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a row changed",
       [&] {
         Sqlite3(segments_, "UPDATE runtime_segments SET updated_at_ms = 1 WHERE ordinal=1");
       }},
      {"the handoff store removed", [&] { stdfs::remove(handoffs_); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a store file of its own.
    ASSERT_TRUE(raw_.Close());
    ASSERT_TRUE(store_->Close());
    path_ = dir_.Join("store-" + std::to_string(n++) + "/session-runtime.db");
    auto store = OpenRuntimeStore(kCtx, path_, {"codex", "claude_code"}, clock_.Fn());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    raw_ = RawDb(path_);
    // Rebuilds both files, as the case before may have changed a row or removed the handoff store.
    WriteSource();
    const std::string digest = OracleDigest(segments_, handoffs_);
    int calls = 0;
    // The after_commit hook is the only point where the test can alter the source after the rows
    // are stored and before the files are read again. The counter shows that the hook ran exactly
    // once.
    auto changed = store_->ImportPythonRuntime(kCtx, segments_, handoffs_, {.after_commit = [&] {
                                                 ++calls;
                                                 c.change();
                                               }});
    ASSERT_FALSE(changed);
    EXPECT_TRUE(errors::Is(changed.error(), kErrPythonRuntimeSourceChanged))
        << changed.error().Message();
    EXPECT_EQ(calls, 1);
    // The newline ends the match at the full digest. The value is the one computed before the
    // change, so the record describes the rows that were committed.
    EXPECT_NE(Metadata().find("python_runtime_import_digest=" + digest + "\n"), std::string::npos)
        << Metadata();
    EXPECT_EQ(Sqlite3(path_, "SELECT COUNT(*) FROM runtime_sessions"), "3\n");
    // With the handoff file gone, another import would meet only one of the two files, which is a
    // refusal covered by the path test. Only the changed-row case goes on to a second import.
    if (!stdfs::exists(handoffs_)) continue;
    const std::string committed = Snapshot();
    auto next = Import();
    ASSERT_TRUE(next) << next.error().Message();
    // Although the earlier call returned an error, its commit counts: the next call sees a
    // different recorded digest and leaves the store untouched.
    EXPECT_TRUE(next->source_changed);
    EXPECT_EQ(next->recorded_digest, digest);
    EXPECT_EQ(Snapshot(), committed);
  }
}

// A segment whose provider handle this store would not hold, or an operation requested on a host
// it does not know, is left out and counted; the rest of the source is imported and the counts
// are verified against what was carried over.
TEST_F(PythonRuntimeImportTest, RowsWithABadHandleOrUnknownRequestHostAreSkippedAndCounted) {
  // The expected lists name the rows that must remain, so skipping the wrong row fails even when
  // the count is right.
  struct Case {
    const char* name;
    std::string segment_extra;
    int64_t skipped_segments, skipped_operations;
    std::string segments;    // session:ordinal of the imported segments
    std::string operations;  // ids of the imported operations
  };
  const std::string all_segments = "rs_a:1\nrs_a:2\nrs_b:1\nrs_c:1\n";
  const std::string all_operations = "op_ensure\nop_switch\n";
  // The long handles test the limit from both sides. 'h' plus 512 times 'x' is 513 characters and
  // is skipped; 'h' plus 511 is 512 and is kept. Host names match by exact case, so 'Codex' counts
  // as unknown although "codex" is registered.
  const Case cases[] = {
      {"as written", "", 0, 0, all_segments, all_operations},
      {"handle with a space",
       "UPDATE runtime_segments SET provider_handle='claude: s-3' WHERE vantorel_session_id='rs_c'",
       1, 0, "rs_a:1\nrs_a:2\nrs_b:1\n", all_operations},
      {"handle starting with a separator",
       "UPDATE runtime_segments SET provider_handle='/codex:thread-1' WHERE ordinal=1 AND "
       "vantorel_session_id='rs_a'",
       1, 0, "rs_a:2\nrs_b:1\nrs_c:1\n", all_operations},
      {"empty handle",
       "UPDATE runtime_segments SET provider_handle='' WHERE vantorel_session_id='rs_c'", 1, 0,
       "rs_a:1\nrs_a:2\nrs_b:1\n", all_operations},
      {"handle of 513 characters",
       "UPDATE runtime_segments SET provider_handle='h' || printf('%.512c', 'x') WHERE "
       "vantorel_session_id='rs_c'",
       1, 0, "rs_a:1\nrs_a:2\nrs_b:1\n", all_operations},
      {"handle of 512 characters",
       "UPDATE runtime_segments SET provider_handle='h' || printf('%.511c', 'x') WHERE "
       "vantorel_session_id='rs_c'",
       0, 0, all_segments, all_operations},
      {"unregistered request host",
       "UPDATE runtime_segment_operations SET request_host_id='gemini' WHERE "
       "operation_id='op_switch'",
       0, 1, all_segments, "op_ensure\n"},
      {"both",
       "UPDATE runtime_segment_operations SET request_host_id='Codex' WHERE "
       "operation_id='op_switch'; UPDATE runtime_segments SET provider_handle='a b' WHERE "
       "vantorel_session_id='rs_b'",
       1, 1, "rs_a:1\nrs_a:2\nrs_c:1\n", "op_ensure\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished import would make the next case's source count as changed, so a new store is
    // opened for each case.
    ASSERT_TRUE(raw_.Close());
    ASSERT_TRUE(store_->Close());
    path_ = dir_.Join("skip-" + std::to_string(n++) + "/session-runtime.db");
    auto store = OpenRuntimeStore(kCtx, path_, {"codex", "claude_code"}, clock_.Fn());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    raw_ = RawDb(path_);
    WriteSource(c.segment_extra);
    auto imported = Import();
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_EQ(imported->skipped_segments, c.skipped_segments);
    EXPECT_EQ(imported->skipped_operations, c.skipped_operations);
    // The inspection still counts the rows read.
    EXPECT_EQ(imported->inspection.segments, 4);
    EXPECT_EQ(imported->inspection.operations, 2);
    // Joined as session:ordinal and sorted as text, which gives the order used in the expected
    // lists.
    EXPECT_EQ(
        Sqlite3(path_, "SELECT session_id || ':' || ordinal FROM runtime_segments ORDER BY 1"),
        c.segments);
    EXPECT_EQ(Sqlite3(path_, "SELECT operation_id FROM runtime_legacy_operations ORDER BY 1"),
              c.operations);
    // A session stays even when its only segment is skipped: with rs_c's handle refused, rs_c:1 is
    // missing but there are still three sessions.
    EXPECT_EQ(Sqlite3(path_, "SELECT COUNT(*) FROM runtime_sessions"), "3\n");
    EXPECT_EQ(Sqlite3(path_,
                      "SELECT COUNT(*) FROM runtime_segments WHERE provider_handle IS NOT "
                      "NULL AND (provider_handle = '' OR provider_handle LIKE '% %')"),
              "0\n");
  }
}

// Two different outcomes on one store: with no files nothing is recorded, so the second half can
// still run a first import; with files whose tables are empty, a digest is recorded.
TEST_F(PythonRuntimeImportTest, NeitherFileIsNoImportAndEmptyTablesStillRecordTheImport) {
  const std::string before = Snapshot();
  // WriteSource has not run yet, so neither path exists. That is a successful result with present
  // false and an empty digest.
  auto none = Import();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->inspection.present);
  EXPECT_TRUE(none->inspection.source_digest.empty());
  EXPECT_EQ(Snapshot(), before);

  // The metadata tables are left alone, so the schema version checks still pass and only the data
  // rows are gone.
  WriteSource(
      "DELETE FROM runtime_segment_sessions; DELETE FROM runtime_segments; DELETE FROM "
      "runtime_segment_operations; DELETE FROM runtime_harness_transitions; DELETE FROM "
      "runtime_segment_turn_admissions;",
      "DELETE FROM handoff_envelopes;");
  const std::string digest = OracleDigest(segments_, handoffs_);
  auto empty = Import();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->inspection.source_digest, digest);
  // Six null members.
  EXPECT_EQ(digest, platform::crypto::SHA256Hex(
                        "{\"Sessions\":null,\"Segments\":null,\"Operations\":null,"
                        "\"Transitions\":null,\"Admissions\":null,\"Handoffs\":null}"));
  // Even with no rows to copy, the digest is stored.
  EXPECT_NE(Metadata().find("python_runtime_import_digest=" + digest), std::string::npos);
}

// Each refusal before the commit leaves the store as it was.
TEST_F(PythonRuntimeImportTest, RefusalsWriteNothing) {
  // The error is a part of the expected message, not all of it.
  struct Case {
    const char* name;
    std::string segment_extra, handoff_extra;
    std::string error;
  };
  // The map has revision 0 but a content hash of full length, so the revision is what is wrong
  // with it.
  const std::string payload0 =
      R"({"workspace_map":{"revision":0,"content_hash":")" + std::string(64, 'a') + R"("}})";
  // The matching hash is written along with the payload. Otherwise this case would stop at
  // "content hash mismatch" and never reach the map check.
  const std::string hash0 = platform::crypto::SHA256Hex(payload0);
  // The cases fail at different depths. Schema versions are compared as text, so '03', '3.0' and '
  // 3' are refused although each reads as the number 3. The UNIQUE and CHECK cases are refused by
  // the target's own constraints while rows are being inserted, so they also show that rows
  // already inserted are rolled back.
  const Case cases[] = {
      {"leading zero", "UPDATE runtime_segment_metadata SET value='03'", "",
       "unsupported Python runtime segment schema"},
      {"fraction", "UPDATE runtime_segment_metadata SET value='3.0'", "",
       "unsupported Python runtime segment schema"},
      {"space", "UPDATE runtime_segment_metadata SET value=' 3'", "",
       "unsupported Python runtime segment schema"},
      {"no version row", "DELETE FROM runtime_segment_metadata", "",
       "unsupported Python runtime segment schema"},
      {"handoff schema", "", "UPDATE handoff_envelope_metadata SET value='01'",
       "unsupported Python handoff schema"},
      {"hash mismatch", "",
       "UPDATE handoff_envelopes SET content_hash='" + std::string(64, 'f') +
           "' WHERE envelope_id='ho_1'",
       "Python handoff content hash mismatch"},
      {"unknown segment host", "UPDATE runtime_segments SET host_id='gemini' WHERE ordinal=2", "",
       "Python runtime host \"gemini\" is not registered"},
      {"unknown transition host",
       "UPDATE runtime_harness_transitions SET target_host_id='gemini' WHERE transition_id='tr_4'",
       "", "Python transition references an unregistered host"},
      {"unknown admission host",
       "UPDATE runtime_segment_turn_admissions SET host_id='gemini' WHERE admission_id='adm_1'", "",
       "Python turn admission references an unregistered host"},
      {"map revision 0", "",
       "UPDATE handoff_envelopes SET payload_json=CAST('" + payload0 +
           "' AS BLOB), content_hash='" + hash0 + "' WHERE envelope_id='ho_2'",
       "Python handoff workspace map is invalid"},
      {"two active segments",
       "UPDATE runtime_segments SET status='active' WHERE vantorel_session_id='rs_a'", "",
       "UNIQUE constraint failed: runtime_segments.session_id"},
      {"status outside the target's",
       "UPDATE runtime_segments SET status='retired' WHERE vantorel_session_id='rs_b'", "",
       "CHECK constraint failed"},
      {"null where text is required", "UPDATE runtime_segments SET status=NULL WHERE ordinal=2", "",
       "status"},
  };
  // One snapshot serves the whole loop, because all cases share one store. Rows left behind by one
  // case would show in its own comparison.
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is picked out by its name, so the text here and in the table must be changed
    // together.
    if (std::string(c.name) == "null where text is required") {
      // The fixture's column is NOT NULL: a copy of the table without it holds the null.
      WriteSource(
          "CREATE TABLE seg2 AS SELECT * FROM runtime_segments; DROP TABLE runtime_segments; "
          "ALTER TABLE seg2 RENAME TO runtime_segments; " +
              c.segment_extra,
          c.handoff_extra);
    } else {
      // The other cases can be made with plain statements, which the fixture's own constraints
      // accept.
      WriteSource(c.segment_extra, c.handoff_extra);
    }
    auto refused = Import();
    ASSERT_FALSE(refused);
    // Looks for the expected text anywhere in the message, so wording around it may vary.
    EXPECT_NE(refused.error().Message().find(c.error), std::string::npos)
        << refused.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
}

// Each step puts the files back before the next one, so that a refusal comes from the one thing
// that was changed.
TEST_F(PythonRuntimeImportTest, SourcePathsAreCheckedBeforeAnyRead) {
  WriteSource();
  const std::string before = Snapshot();
  // Compares the error's identity through errors::Is rather than its text, and checks after each
  // refusal that the store is unchanged. An ASSERT failing in here leaves the lambda, not the
  // test.
  auto expect = [&](const std::string& segments, const std::string& handoffs,
                    const errors::Error& want) {
    auto refused = store_->ImportPythonRuntime(kCtx, segments, handoffs);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), want)) << refused.error().Message();
    EXPECT_EQ(Snapshot(), before);
  };
  expect("runtime/segments.sqlite3", handoffs_, kErrPythonRuntimePathRelative);
  // Passes the store's own database as the segment source.
  expect(path_, handoffs_, kErrPythonRuntimeSameStore);

  // Only one of the two files.
  stdfs::rename(segments_, segments_ + ".aside");
  // The segment file has been renamed, so only the handoff file is found. That is an error, unlike
  // the case where both are absent.
  expect(segments_, handoffs_, kErrPythonRuntimePartial);
  // The segment file as a link to a real one.
  ASSERT_EQ(::symlink((segments_ + ".aside").c_str(), segments_.c_str()), 0);
  expect(segments_, handoffs_, kErrPythonRuntimeIndirect);
  // Removes the link itself, not the file it points to, which is then renamed back into place.
  stdfs::remove(segments_);
  stdfs::rename(segments_ + ".aside", segments_);
  // A directory in its place.
  stdfs::rename(handoffs_, handoffs_ + ".aside");
  stdfs::create_directory(handoffs_);
  // A directory gives the same error as a link: the path exists but is not a regular file itself.
  expect(segments_, handoffs_, kErrPythonRuntimeIndirect);
  stdfs::remove(handoffs_);
  stdfs::rename(handoffs_ + ".aside", handoffs_);
  // The files reached through a linked parent.
  const std::string linked = dir_.Join("linked");
  ASSERT_EQ(::symlink(dir_.Join("runtime").c_str(), linked.c_str()), 0);
  // Here both files are regular and only the directory above them is a link, which has an error of
  // its own.
  expect(linked + "/segments.sqlite3", linked + "/handoffs.sqlite3", kErrPythonRuntimeIndirection);
  // The real paths import.
  auto imported = Import();
  // The same files are accepted through their real paths, and already_imported is false, so none
  // of the refused calls recorded an import.
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_FALSE(imported->already_imported);
}

TEST_F(PythonRuntimeImportTest, AStoreHoldingASessionRefusesEvenAnEmptySource) {
  // One session made in the normal way is enough to make the store count as not empty.
  ASSERT_TRUE(store_->Ensure(kCtx, "s1", "codex", "op1"));
  WriteSource(
      "DELETE FROM runtime_segment_sessions; DELETE FROM runtime_segments; DELETE FROM "
      "runtime_segment_operations; DELETE FROM runtime_harness_transitions; DELETE FROM "
      "runtime_segment_turn_admissions;",
      "DELETE FROM handoff_envelopes;");
  // Taken after Ensure, so the comparison at the end also covers session s1.
  const std::string before = Snapshot();
  auto refused = Import();
  ASSERT_FALSE(refused);
  // The same empty source is accepted by a store without sessions, so the refusal comes from what
  // the store holds and not from the files.
  EXPECT_TRUE(errors::Is(refused.error(), kErrPythonRuntimeStoreNotEmpty));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace darovidiz::sessionhost
