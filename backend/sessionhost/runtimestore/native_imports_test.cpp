/*
 * Runs the import half of the store against a test database with a simple handle decoder, and
 * checks both the returned values and the rows behind them. The builders History and Resume give
 * valid saves, from which each test changes the one field it is about. Refusals are checked by
 * comparing Snapshot before and after, so partly written imports would be noticed. The fixture
 * sets the decoder before each test, since a native resume is refused without one.
 */
#include <gtest/gtest.h>

#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using sql::Param;

// Handles of the form "h:<host>:<native session>"; anything else names nothing.
std::optional<std::pair<std::string, std::string>> TestHandle(std::string_view text) {
  // For "h:codex:th-1" the rest is "codex:th-1", which splits at its first colon into codex and
  // th-1. Further colons would stay in the native session part.
  if (!text.starts_with("h:")) return std::nullopt;
  const std::string rest(text.substr(2));
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(rest.substr(0, colon), rest.substr(colon + 1));
}

// Adds the decoder and the two save builders to the shared store fixture.
class NativeImportsTest : public RuntimeStoreTest {
 protected:
  void SetUp() override {
    RuntimeStoreTest::SetUp();
    store_->SetNativeHandleDecoder(TestHandle);
  }
  // The defaults make one fixed import, so two calls without arguments give an exact repeat.
  // provider_handle is left empty, as a history continuation requires.
  static NativeImportSave History(std::string source = "native_source_a",
                                  std::string session = "sess-1", std::string key = "key-1") {
    NativeImportSave s;
    s.row = {std::move(source), std::move(session), "claude_code", R"({"title":"t"})"};
    s.continuation_mode = std::string(kHistoryContinuation);
    s.idempotency_key = std::move(key);
    s.token_hash = kFingerprintA;
    return s;
  }
  static NativeImportSave Resume(std::string handle, std::string source = "native_source_r",
                                 std::string session = "sess-r") {
    // The session is copied and not moved because the key is built from it in the same call, and
    // the order in which arguments are evaluated is not fixed. For sess-r the key becomes
    // key-sess-r, so resumes of different sessions do not collide on their keys.
    NativeImportSave s = History(std::move(source), session, "key-" + session);
    // Requests are kept per host, so these keys on codex are also apart from the claude_code keys
    // of History.
    s.row.host_id = "codex";
    s.continuation_mode = std::string(kNativeResume);
    s.provider_handle = std::move(handle);
    return s;
  }
  // The table name is joined into the SQL text because a bound parameter cannot stand for a table.
  int64_t Rows(std::string_view table) {
    return CountOf("SELECT count(*) FROM " + std::string(table));
  }
};

TEST_F(NativeImportsTest, NewImportWritesItsSessionSegmentSnapshotAndRequest) {
  auto saved = store_->SaveNativeImport(kCtx, History());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->generation, 1);
  ASSERT_TRUE(saved->pending);
  EXPECT_EQ(saved->pending->ordinal, 1);
  EXPECT_EQ(saved->pending->status, "preparing");
  EXPECT_EQ(saved->pending->reason_code, "history_session_import");
  // Checks the columns directly: no handle for a history continuation, and the creation time taken
  // from the test clock.
  EXPECT_EQ(CountOf("SELECT count(*) FROM runtime_segments WHERE session_id='sess-1' AND "
                    "provider_handle IS NULL AND generation=1 AND created_at_ms=?",
                    {Param(kStartMS)}),
            1);
  EXPECT_EQ(CountOf("SELECT next_ordinal FROM runtime_sessions WHERE session_id='sess-1'"), 2);
  // The snapshot is stored as a blob, and SQLite does not treat a blob and a text of the same
  // bytes as equal, so the value must be bound as a blob to match.
  EXPECT_EQ(CountOf("SELECT count(*) FROM runtime_native_imports WHERE snapshot_json=?",
                    {Param::Blob(R"({"title":"t"})")}),
            1);
  // The resume uses another source, session and host, so it is a second new import and not a
  // repeat of the first.
  auto resumed = store_->SaveNativeImport(kCtx, Resume("h:codex:th-1"));
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->pending->reason_code, "native_session_import");
  EXPECT_EQ(resumed->pending->provider_handle, "h:codex:th-1");
}

TEST_F(NativeImportsTest, RepeatsRecordRequestsAgainstTheOneImport) {
  ASSERT_TRUE(store_->SaveNativeImport(kCtx, History()));
  // Same source, key and token hash, so both the import and the request are found and the row
  // counts stay at one.
  auto again = store_->SaveNativeImport(kCtx, History());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->id, "sess-1");
  EXPECT_EQ(Rows("runtime_native_imports"), 1);
  EXPECT_EQ(Rows("runtime_native_import_requests"), 1);
  // A new key for the same import adds one request row and nothing else.
  ASSERT_TRUE(store_->SaveNativeImport(kCtx, History("native_source_a", "sess-1", "key-2")));
  EXPECT_EQ(Rows("runtime_native_import_requests"), 2);
  EXPECT_EQ(Rows("runtime_sessions"), 1);
  EXPECT_EQ(Rows("runtime_segments"), 1);
  EXPECT_EQ(Rows("runtime_native_imports"), 1);

  // Reads through the second key, which shows that a later request leads to the first import and
  // its snapshot.
  auto by_request = store_->ReadNativeImportRequest(kCtx, "claude_code", "key-2", kFingerprintA);
  ASSERT_TRUE(by_request) << by_request.error().Message();
  EXPECT_EQ(by_request->session_id, "sess-1");
  EXPECT_EQ(by_request->snapshot_json, R"({"title":"t"})");
  auto by_session = store_->ReadNativeImportSession(kCtx, "sess-1");
  ASSERT_TRUE(by_session);
  // The lookups by request and by session must reach the same stored row.
  EXPECT_EQ(*by_session, *by_request);
  // Another token hash under a recorded key is a conflict, not a missing record.
  EXPECT_TRUE(errors::Is(
      store_->ReadNativeImportRequest(kCtx, "claude_code", "key-2", kFingerprintB).error(),
      kErrConflict));
  // key-2 was recorded under claude_code, so under codex it is a missing request and not a
  // conflict.
  EXPECT_TRUE(
      errors::Is(store_->ReadNativeImportRequest(kCtx, "codex", "key-2", kFingerprintA).error(),
                 kErrNotFound));
  EXPECT_TRUE(errors::Is(store_->ReadNativeImport(kCtx, "native_source_x").error(), kErrNotFound));
  EXPECT_TRUE(errors::Is(store_->ReadNativeImportSession(kCtx, "sess-9").error(), kErrNotFound));
}

TEST_F(NativeImportsTest, InputsOutOfFormWriteNothing) {
  // Exactly 1048576 bytes, the largest size allowed; the over-bound case adds one more.
  const std::string at_bound = std::string(kMaxNativeImportSnapshotBytes, ' ');
  struct Case {
    const char* name;
    // Each change breaks one rule of an otherwise valid History save, so a refusal can be put down
    // to that rule.
    std::function<void(NativeImportSave&)> change;
  } cases[] = {
      {"history with handle", [](NativeImportSave& s) { s.provider_handle = "h:codex:x"; }},
      {"resume without handle",
       [](NativeImportSave& s) { s.continuation_mode = std::string(kNativeResume); }},
      {"handle out of form",
       [](NativeImportSave& s) {
         s.continuation_mode = std::string(kNativeResume);
         s.provider_handle = "h:codex:x y";
       }},
      {"unknown mode", [](NativeImportSave& s) { s.continuation_mode = "fork"; }},
      {"source key", [](NativeImportSave& s) { s.row.source_key = "-bad"; }},
      {"session id", [](NativeImportSave& s) { s.row.session_id = "a b"; }},
      {"host", [](NativeImportSave& s) { s.row.host_id = "grok_build"; }},
      {"idempotency key", [](NativeImportSave& s) { s.idempotency_key = "k.1"; }},
      {"token hash", [](NativeImportSave& s) { s.token_hash = std::string(64, 'A'); }},
      {"snapshot over bound", [&](NativeImportSave& s) { s.row.snapshot_json = at_bound + " "; }},
  };
  // One snapshot serves all the cases, since none of them may write.
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    NativeImportSave save = History();
    c.change(save);
    auto refused = store_->SaveNativeImport(kCtx, save);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrInvalidRequest)) << c.name;
  }
  EXPECT_EQ(Snapshot(), before);
  // The other side of the bound: the same save with a snapshot of exactly the largest size is
  // accepted.
  NativeImportSave bound = History();
  bound.row.snapshot_json = at_bound;
  EXPECT_TRUE(store_->SaveNativeImport(kCtx, bound));
}

TEST_F(NativeImportsTest, ConflictsRollBackWholly) {
  ASSERT_TRUE(store_->SaveNativeImport(kCtx, History()));
  ASSERT_TRUE(store_->SaveNativeImport(kCtx, Resume("h:codex:th-1")));
  // A segment of another session already holds a handle to th-2; a handle that decodes to
  // nothing is skipped.
  Exec("INSERT INTO runtime_sessions VALUES('sess-o', 1, 3, 1)");
  Exec(
      "INSERT INTO runtime_segments VALUES('sess-o', 1, 1, 'codex', 'sealed', 'opaque-text', "
      "NULL, 1, 1)");
  Exec(
      "INSERT INTO runtime_segments VALUES('sess-o', 2, 1, 'codex', 'active', 'h:codex:th-2', "
      "NULL, 1, 1)");
  // The cases stop at different steps: the known source, the session id already present, the
  // recorded key, and the handle search for the last two.
  struct Case {
    const char* name;
    NativeImportSave save;
  } cases[] = {
      {"source of another session", History("native_source_a", "sess-2", "key-3")},
      {"session id present", History("native_source_b", "sess-o", "key-3")},
      {"key names another import", History("native_source_b", "sess-3", "key-1")},
      {"handle held by another segment", Resume("h:codex:th-2", "native_source_c", "sess-4")},
      {"handle held by an import", Resume("h:codex:th-1", "native_source_d", "sess-5")},
  };
  // The case of the key that names another import matters most here. Its session, segment and
  // import rows are already inserted when key-1 turns out to belong to native_source_a, so an
  // equal snapshot shows that they were rolled back.
  const std::string before = Snapshot();
  for (Case& c : cases) {
    auto refused = store_->SaveNativeImport(kCtx, c.save);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << c.name;
  }
  // Same source and key as the first import but another token hash, which passes the import check
  // and fails at the request check.
  NativeImportSave other_hash = History();
  other_hash.token_hash = kFingerprintB;
  EXPECT_TRUE(errors::Is(store_->SaveNativeImport(kCtx, other_hash).error(), kErrConflict));
  EXPECT_EQ(Snapshot(), before);
  // th-3 is held by no segment, so the resume succeeds although the search meets the undecodable
  // handle of sess-o.
  EXPECT_TRUE(store_->SaveNativeImport(kCtx, Resume("h:codex:th-3", "native_source_e", "sess-6")));

  // th-2 comes from a row inserted by hand and th-1 from an import, and both must be found.
  EXPECT_TRUE(*store_->NativeImportHandleExists(kCtx, "codex", "th-2"));
  EXPECT_TRUE(*store_->NativeImportHandleExists(kCtx, "codex", "th-1"));
  EXPECT_FALSE(*store_->NativeImportHandleExists(kCtx, "codex", "th-9"));
  // The segment that holds th-2 belongs to codex, so a search under claude_code does not find it.
  EXPECT_FALSE(*store_->NativeImportHandleExists(kCtx, "claude_code", "th-2"));
}

TEST_F(NativeImportsTest, WithoutAHandleDecoderNoNativeResumeIsSaved) {
  // An empty function replaces the decoder that SetUp installed.
  store_->SetNativeHandleDecoder({});
  EXPECT_TRUE(
      errors::Is(store_->SaveNativeImport(kCtx, Resume("h:codex:th-1")).error(), kErrUnsupported));
  EXPECT_TRUE(
      errors::Is(store_->NativeImportHandleExists(kCtx, "codex", "th-1").error(), kErrUnsupported));
  // A history continuation has no handle to compare, so it needs no decoder.
  EXPECT_TRUE(store_->SaveNativeImport(kCtx, History()));
}

}  // namespace
}  // namespace darovidiz::sessionhost
