// Status reads: the journal entry of a turn is looked for under every handle of the session's
// generations, and a host without a lease answers with a receipt of ids only.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {
namespace {

// Fixture of the two status-read tests. The helper writes the session row over a connection of its
// own, so a test can put the session at a chosen generation without taking it through the ones
// before.
class StatusReads : public testing::HostFixture {
 protected:
  void SetGeneration(int64_t g) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Join("runtime/session-runtime.db").c_str(), &db), SQLITE_OK);
    // Only the session s1 is touched, and only its generation. The segment ordinal and the journal
    // entry stay as they were, so the next read differs in the number of handles it walks and in
    // nothing else.
    const std::string sql =
        "UPDATE runtime_sessions SET generation = " + std::to_string(g) + " WHERE session_id='s1'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

// One entry is written once, and the session's generation is then moved around it: found at 3, not
// found at 2, refused past the bound.
TEST_F(StatusReads, AnEntryUnderALaterSuffixIsFoundOnlyAtItsGeneration) {
  Build();
  auto ensured = store_->Ensure(ctx_, "s1", "codex", "op_1");
  ASSERT_TRUE(ensured) << ensured.error().Message();
  ASSERT_TRUE(ensured->pending || ensured->active);
  // The segment may be pending or already active after Ensure. Either one carries the ordinal from
  // which the journal handles are built.
  const int64_t ordinal = ensured->pending ? ensured->pending->ordinal : ensured->active->ordinal;
  sessionjournal::Identity id;
  id.scope = {"ws_1", "actor_1", "codex"};
  // Generation 3 gives three handles, with the suffixes 1, 2 and 3, and back() is the one of
  // suffix 3. A read that tried the first handle alone would miss this entry.
  id.session_handle = RuntimeSegmentJournalKeys("s1", ordinal, 3).back();
  id.idempotency_key = "k1";
  id.request_fingerprint = std::string(64, 'a');
  // The entry is begun in the journal directly, without the host starting a turn. It is never
  // completed here, which is why the read below reports it as pending.
  ASSERT_TRUE(raw_journal_->Begin(ctx_, id, std::nullopt, std::nullopt));

  SetGeneration(3);
  auto found = host_->Progress(ctx_, "s1", "k1", 0);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->status, "pending");
  // No lease is held for the host: the receipt names the identity and the host alone.
  EXPECT_EQ(found->receipt.workspace_id, "ws_1");
  // The workspace and the agent come out as they were put into the scope of the entry's identity.
  // The lease members that follow stay empty or zero, even though the session's own generation is
  // 3 at this point.
  EXPECT_EQ(found->receipt.agent_id, "actor_1");
  EXPECT_EQ(found->receipt.host_id, "codex");
  EXPECT_EQ(found->receipt.lease_id, "");
  EXPECT_EQ(found->receipt.generation, 0);
  EXPECT_EQ(found->receipt.expires_at_ms, 0);

  // The journal is unchanged. At generation 2 the walk covers the suffixes 1 and 2 only, so the
  // entry under suffix 3 is out of reach and the answer is not found.
  SetGeneration(2);
  auto missing = host_->Progress(ctx_, "s1", "k1", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrNotFound));

  // Past the bound of the walk the read refuses instead of searching the first handle alone.
  SetGeneration(kMaxJournalKeyGeneration + 1);
  // The error has to be a conflict and not the not-found of the step above: past the bound the
  // host cannot tell whether an entry exists, and a caller must be able to tell these two answers
  // apart.
  auto refused = host_->Progress(ctx_, "s1", "k1", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrConflict));
}

// A completed turn's stored receipt is read as the accepted turn it was written as: a member of
// another kind (a text where a number belongs, deep inside as well) refuses the read as an
// invalid stored receipt rather than serving it; an unknown member is ignored.
TEST_F(StatusReads, AStoredReceiptThatDoesNotReadAsATurnIsRefused) {
  Build();
  auto ensured = store_->Ensure(ctx_, "s1", "codex", "op_1");
  ASSERT_TRUE(ensured) << ensured.error().Message();
  const int64_t ordinal = ensured->pending ? ensured->pending->ordinal : ensured->active->ordinal;
  sessionjournal::Identity id;
  id.scope = {"ws_1", "actor_1", "codex"};
  // The handle is built from the generation Ensure reported, so the entry lies within the walk
  // without the session row being edited.
  id.session_handle = RuntimeSegmentJournalKeys("s1", ordinal, ensured->generation).back();
  id.idempotency_key = "k1";
  id.request_fingerprint = std::string(64, 'a');
  ASSERT_TRUE(raw_journal_->Begin(ctx_, id, std::nullopt, std::nullopt));
  // Builds a completed turn's receipt with the segment's real ordinal. The argument is spliced in
  // before the closing brace, so it must be empty or begin with a comma.
  auto receipt = [&](const std::string& more) {
    return R"({"id":"turn_1","session_id":"s1","segment_ordinal":)" + std::to_string(ordinal) +
           R"(,"status":"completed","assistant_text":["Hi"],"input_fingerprint":")" +
           std::string(64, 'a') + R"(","created_at_ms":1,"claude_ultracode":false)" + more + "}";
  };
  // The entry is completed through the journal first, with a readable receipt. The cases then
  // replace the stored bytes alone, and the entry stays a completed one throughout.
  ASSERT_TRUE(raw_journal_->CompleteOutcome(ctx_, id, receipt(""), "completed"));
  struct Case {
    std::string name, stored;
    bool readable;
  };
  // The refused cases put the wrong kind at different depths: at the top level, inside a list,
  // inside an object and inside an object within a list. A check of the top-level members alone
  // would let the deeper ones through.
  const std::vector<Case> cases = {
      {"as written", receipt(""), true},
      {"an unknown member", receipt(R"(,"later":{"x":1})"), true},
      {"a null member", receipt(R"(,"failure_stage":null)"), true},
      {"a text ordinal",
       R"({"id":"turn_1","session_id":"s1","segment_ordinal":"x","status":"completed"})", false},
      {"a number status", R"({"id":"turn_1","session_id":"s1","generation":2,"status":7})", false},
      {"a number in the assistant text", receipt(R"(,"assistant_text":[1])"), false},
      {"a text token count", receipt(R"(,"usage":{"input_tokens":"many"})"), false},
      {"a text policy revision",
       receipt(R"(,"context_capture_admission":{"policy":{"revision":"2"}})"), false},
      {"a number criterion status",
       receipt(R"(,"continuity":{"criteria":[{"description":"d","status":3}]})"), false},
      {"a text flag", receipt(R"(,"fresh_conversation":"yes")"), false},
      {"not an object", "[1]", false},
  };
  // The receipt is overwritten through a second connection to the journal's database file, which
  // gets bytes into the column without passing through the journal's own interface.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("runtime/session-journal.db").c_str(), &db), SQLITE_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3_stmt* stmt = nullptr;
    // The statement has no condition, so it rewrites the receipt of each row in the table. The
    // entry k1 is the one read back below.
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "UPDATE session_turn_journal SET receipt = ?", -1, &stmt, nullptr),
        SQLITE_OK);
    // The bytes are bound as a blob with an explicit length, and SQLITE_TRANSIENT makes SQLite
    // take its own copy before the call returns.
    sqlite3_bind_blob(stmt, 1, c.stored.data(), static_cast<int>(c.stored.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    auto read = host_->Progress(ctx_, "s1", "k1", 0);
    if (c.readable) {
      ASSERT_TRUE(read) << read.error().Message();
      // The stored text is served byte for byte. The unknown member and the null member are still
      // in it, so checking the receipt must not lead to writing it out anew.
      EXPECT_EQ(read->turn_receipt, c.stored);
    } else {
      ASSERT_FALSE(read);
      // Each unreadable receipt gives the same fixed message, which does not say which member was
      // at fault.
      EXPECT_EQ(read.error().Message(), "stored turn receipt is invalid");
    }
  }
  sqlite3_close(db);
}

// A slash changes what a model name may hold: a space passes in "org/model name" but not in "gpt
// 5". A line feed or the delete character is refused even with a slash, and a name without one may
// be 160 characters long but not 161.
TEST(TurnRequestRules, AModelWithASlashHoldsNoControlCharacter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"org/model name", true},
      {"org/model\nname", false},
      {"org/\x7f", false},
      {"gpt-5", true},
      {"gpt 5", false},
      {"", false},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
  };
  for (const auto& [model, ok] : cases) {
    TurnRequest r;
    r.input = "hi";
    r.idempotency_key = "k1";
    // The empty name is refused when it is set, while a request that leaves the model unset passes
    // in the table of rules further down. Empty and absent are therefore different here.
    r.model = model;
    EXPECT_EQ(ValidateTurnRequest("codex", r).has_value(), ok) << model;
  }
}

// The fingerprint by Python's json and hashlib over the members the request's rules name:
// empty attachment and intent members, the skill's label and description and the idempotency
// key are left out; the import context digest, a front-goal start without its scope and the
// policy intent in canonical form are in.
TEST(RequestFingerprints, MatchPython) {
  TurnRequest r;
  r.input = "Fix <it> & go";
  r.idempotency_key = "k1";
  r.model = "gpt-5";
  r.fast = false;
  r.speed = "fast";
  r.skill = "lint";
  // The members are the id, label, description, provenance, content digest and content. The digest
  // is 64 times c and not the hash of "x": the fingerprint takes the digest as given and does not
  // compute it from the content.
  r.skill_context = SkillContext{"lint", "Lint", "Checks", "project", std::string(64, 'c'), "x"};
  r.expected_generation = 2;
  // Blanks and member order are deliberately not canonical. Python hashes
  // {"mode":"base","schema_version":2}, so the digests agree only if the text is parsed and
  // written in sorted, compact form.
  r.policy_intent.text = R"({ "schema_version" : 2, "mode" : "base" })";
  // The absent third member and the empty fourth are missing from Python's object, which holds
  // only the type, the name and the text.
  r.attachments = {{"text", "a.txt", std::nullopt, "", "body"}};
  // The first intent has neither app nor label and is hashed as its service alone; the second
  // carries all three members.
  r.computer_use_intents = {{"browser", std::nullopt, std::nullopt},
                            {"computer", std::string("app.one"), std::string("One")}};
  r.native_connections = {{"conn_1", "mcp"}};
  r.import_context_digest = std::string(64, 'd');
  // The expected stream version is not set here, yet Python's object has it as 0. A zero is part
  // of the fingerprint, whereas the absent scope is left out.
  FrontGoalStart start;
  start.schema_version = 1;
  start.expected_goal_id = "g1";
  start.expected_goal_version = 3;
  start.expected_policy_revision = 1;
  start.expected_policy_content_hash = std::string(64, 'e');
  r.front_goal_start = start;
  r.mode = "plan";
  r.no_memory_writes = true;
  r.session_title_request = SessionTitleRequest{std::string(32, 'f')};
  auto ours = RequestFingerprint(r);
  ASSERT_TRUE(ours) << ours.error().Message();
  // The same request is hashed by an independent implementation. An unset effort and command go in
  // as null instead of being dropped, and a false fast flag goes in as well. With ensure_ascii off
  // and sorted, compact output, the "<", ">" and "&" of the input are hashed as they stand, not
  // escaped.
  auto python = platform::oracle::RunPython(R"(
import hashlib, json
o = {"input": "Fix <it> & go", "model": "gpt-5", "effort": None, "fast": False,
     "command": None, "skill": "lint", "expected_generation": 2,
     "policy_intent": {"mode": "base", "schema_version": 2}, "speed": "fast",
     "native_connections": [{"id": "conn_1", "kind": "mcp"}],
     "import_context_sha256": "d" * 64,
     "front_goal_start": {"schema_version": 1, "expected_goal_id": "g1",
                          "expected_goal_version": 3, "expected_stream_version": 0,
                          "expected_policy_revision": 1,
                          "expected_policy_content_hash": "e" * 64},
     "attachments": [{"type": "text", "name": "a.txt", "text": "body"}],
     "skill_context": {"id": "lint", "provenance": "project", "content_sha256": "c" * 64,
                       "content": "x"},
     "computer_use_intents": [{"service": "browser"},
                              {"service": "computer", "app_id": "app.one", "label": "One"}],
     "mode": "plan", "no_memory_writes": True, "session_title_request": {"token": "f" * 32}}
t = json.dumps(o, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(t.encode()).hexdigest())
)");
  ASSERT_TRUE(python);
  EXPECT_EQ(*ours, platform::oracle::Lines(*python).at(0));

  // Changing the members that are left out must not move the digest. If they counted, the same
  // request sent under another key or with a relabelled skill would look like a different one.
  TurnRequest relabelled = r;
  relabelled.skill_context->label = "Another";
  relabelled.skill_context->description = "";
  relabelled.idempotency_key = "k2";
  EXPECT_EQ(*RequestFingerprint(relabelled), *ours);

  struct Case {
    const char* name;
    std::function<void(TurnRequest&)> edit;
  };
  // Each edit breaks one rule of a request that was just fingerprinted, so the refusal comes from
  // that edit. RequestFingerprint has to refuse by itself, since ValidateTurnRequest is not called
  // in this test.
  const std::vector<Case> refused = {
      {"unknown speed", [](TurnRequest& q) { q.speed = "warp"; }},
      {"fast with normal speed",
       [](TurnRequest& q) {
         // Both members must be set here. The request above has fast false with speed "fast" and
         // is accepted; the pair refused is fast true with speed "normal".
         q.fast = true;
         q.speed = "normal";
       }},
      {"context window 0", [](TurnRequest& q) { q.context_window_tokens = 0; }},
      {"title token of another shape",
       [](TurnRequest& q) { q.session_title_request->token = "t"; }},
      {"label without an app", [](TurnRequest& q) { q.computer_use_intents[0].label = "L"; }},
      {"repeated connection",
       [](TurnRequest& q) {
         // The request already holds conn_1, so this makes the same connection appear twice.
         q.native_connections.push_back({"conn_1", "mcp"});
       }},
      {"attachment without text", [](TurnRequest& q) { q.attachments[0].text.clear(); }},
  };
  for (const Case& c : refused) {
    // A new copy for each case keeps one edit from carrying over into the next.
    TurnRequest q = r;
    c.edit(q);
    auto f = RequestFingerprint(q);
    // The error is read only when there is one, because && stops at a result that succeeded.
    EXPECT_TRUE(!f && errors::Is(f.error(), kErrInvalidRequest)) << c.name;
  }
}

// The rules of a turn request, in the order they are checked; every refusal is the invalid
// request.
TEST(TurnRequestRules, Table) {
  const std::string hex(64, 'a');
  const std::string context =
      R"({"source":"core_session_context","scope":"own_session","untrusted":true,)"
      R"("external_state_unverified":true})";
  // The context with a member of filler text.
  auto padded = [](const std::string& filler) {
    // The extra note member does not make the context invalid by itself, so the two cases that use
    // it differ only in how long the list becomes.
    return R"({"source":"core_session_context","scope":"own_session","untrusted":true,)"
           R"("external_state_unverified":true,"note":")" +
           filler + R"("})";
  };
  struct Case {
    const char* name;
    // The host matters to the model rule: "org/model name" is refused for qwen_code and accepted
    // for codex.
    std::string host;
    std::function<void(TurnRequest&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", "codex", [](TurnRequest&) {}, true},
      {"title token of 32 hex", "codex",
       [](TurnRequest& r) { r.session_title_request = SessionTitleRequest{std::string(32, 'a')}; },
       true},
      {"title token of a key", "codex",
       [](TurnRequest& r) { r.session_title_request = SessionTitleRequest{"token-1"}; }, false},
      {"eight connections", "codex",
       [](TurnRequest& r) {
         // The ids c0 to c7 are all different, so the repeat rule is not met and the count alone
         // decides. Eight is the last count accepted.
         for (int i = 0; i < 8; ++i)
           r.native_connections.push_back({"c" + std::to_string(i), "app"});
       },
       true},
      {"nine connections", "codex",
       [](TurnRequest& r) {
         for (int i = 0; i < 9; ++i)
           r.native_connections.push_back({"c" + std::to_string(i), "app"});
       },
       false},
      {"connection of another kind", "codex",
       [](TurnRequest& r) {
         r.native_connections.push_back({"c1", "tool"});
       },
       false},
      {"intent label without app", "codex",
       [](TurnRequest& r) {
         // The label comes without an app id. It is the same rule the fingerprint test meets when
         // it adds a label to its first intent.
         r.computer_use_intents.push_back({"browser", std::nullopt, "L"});
       },
       false},
      {"intent of another service", "codex",
       [](TurnRequest& r) {
         r.computer_use_intents.push_back({"phone", std::nullopt, std::nullopt});
       },
       false},
      {"session reference", "codex",
       [&](TurnRequest& r) {
         r.session_references.push_back({"s2", "Other", "main", context});
       },
       true},
      {"reference of another lane", "codex",
       [&](TurnRequest& r) {
         r.session_references.push_back({"s2", "Other", "aside", context});
       },
       false},
      {"reference whose context is not the session's", "codex",
       [](TurnRequest& r) {
         // The scope alone is not enough. The accepted context also names its source and marks
         // itself as untrusted and its external state as unverified.
         r.session_references.push_back({"s2", "Other", "main", R"({"scope":"own_session"})"});
       },
       false},
      // The 20000-byte bound of the list holds after "<", ">" and "&" are escaped: four
      // references of about 1200 bytes each grow past it once their 1000 such characters are
      // six bytes each.
      {"references within the bound once escaped", "codex",
       [&](TurnRequest& r) {
         // The filler comes to 4 times 100 characters of six bytes, or 2400 bytes, which leaves
         // the list well under the bound. The ids s2 to s5 differ so that the repeat rule stays
         // out of it.
         for (int i = 2; i < 6; ++i)
           r.session_references.push_back(
               {"s" + std::to_string(i), "Other", "main", padded(std::string(100, '<'))});
       },
       true},
      {"references past the bound once escaped", "codex",
       [&](TurnRequest& r) {
         // Unescaped, the filler is 4 times 1000 bytes and would fit. Escaped it is 24000 bytes,
         // past 20000 before any other member is counted, so measuring the raw text would wrongly
         // accept this list.
         for (int i = 2; i < 6; ++i)
           r.session_references.push_back(
               {"s" + std::to_string(i), "Other", "main",
                padded(std::string(500, '<') + std::string(250, '>') + std::string(250, '&'))});
       },
       false},
      {"reference named twice", "codex",
       [&](TurnRequest& r) {
         // The second argument and the lane differ between the two references, so the repeat is
         // judged by the session id and not by the whole reference.
         r.session_references.push_back({"s2", "A", "main", context});
         r.session_references.push_back({"s2", "B", "side", context});
       },
       false},
      {"front-goal start", "codex",
       [&](TurnRequest& r) {
         // A stream version of 0 is accepted, and the scope at the end may be absent. The next
         // case changes only the schema version.
         r.front_goal_start = FrontGoalStart{1, "g1", 1, 0, 1, hex, std::nullopt};
       },
       true},
      {"front-goal start of schema 2", "codex",
       [&](TurnRequest& r) {
         r.front_goal_start = FrontGoalStart{2, "g1", 1, 0, 1, hex, std::nullopt};
       },
       false},
      {"front-goal check with a short digest", "codex",
       [&](TurnRequest& r) {
         // This case and the next set the same expected generation and differ only in the last
         // digest, so the length of that digest is what decides.
         r.expected_generation = 1;
         r.front_goal_check = FrontGoalCheck{1, "g1", 1, 0, 1, hex, hex, "t1", hex, "abc"};
       },
       false},
      {"front-goal check", "codex",
       [&](TurnRequest& r) {
         r.expected_generation = 1;
         r.front_goal_check = FrontGoalCheck{1, "g1", 1, 0, 1, hex, hex, "t1", hex, hex};
       },
       true},
      {"text attachment", "codex",
       [](TurnRequest& r) {
         r.attachments.push_back({"text", "a.txt", std::nullopt, "", "b"});
       },
       true},
      {"attachment name with a line feed", "codex",
       [](TurnRequest& r) {
         r.attachments.push_back({"text", "a\nb", std::nullopt, "", "b"});
       },
       false},
      {"slash command", "codex", [](TurnRequest& r) { r.command = "review:deep"; }, true},
      {"command beginning with a digit", "codex", [](TurnRequest& r) { r.command = "1review"; },
       false},
      {"command with a capital", "codex", [](TurnRequest& r) { r.command = "Review"; }, false},
      {"empty skill content", "codex",
       [](TurnRequest& r) {
         // The digest is computed from the content itself, so a mismatch cannot be the reason for
         // the refusal; the empty content is.
         r.skill = "lint";
         r.skill_context =
             SkillContext{"lint", "", "", "project", platform::crypto::SHA256Hex(""), ""};
       },
       false},
      {"skill content of 24577 bytes", "codex",
       [](TurnRequest& r) {
         // One byte past the bound of 24576, which is 24 times 1024. The digest is again the
         // content's own, which leaves the size as the only cause.
         const std::string content(24577, 'x');
         r.skill = "lint";
         r.skill_context =
             SkillContext{"lint", "", "", "project", platform::crypto::SHA256Hex(content), content};
       },
       false},
      {"skill content of 24576 bytes", "codex",
       [](TurnRequest& r) {
         const std::string content(24576, 'x');
         r.skill = "lint";
         r.skill_context =
             SkillContext{"lint", "", "", "project", platform::crypto::SHA256Hex(content), content};
       },
       true},
      {"qwen route model", "qwen_code",
       [](TurnRequest& r) { r.model = "qwen-route:v1:abcdefghijklmnop"; }, true},
      {"qwen model with a slash", "qwen_code", [](TurnRequest& r) { r.model = "org/model name"; },
       false},
      {"slash model elsewhere", "codex", [](TurnRequest& r) { r.model = "org/model name"; }, true},
  };
  for (const Case& c : cases) {
    TurnRequest r;
    r.input = "hi";
    r.idempotency_key = "k1";
    // The edit works on a request with just an input and a key, which the plain case shows to be
    // enough.
    c.edit(r);
    Status s = ValidateTurnRequest(c.host, r);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest)) << c.name;
    }
  }
}

// The first handle equals the plain key of the segment, so an entry written under that key stays
// reachable at later generations. A full list is given up to generation 10000; at 10001 the answer
// falls back to the first handle alone.
TEST(SegmentJournalKeys, SuffixesUpToTheGeneration) {
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 3).size(), 3u);
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 3)[0], RuntimeSegmentJournalKey("s", 2));
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 10001),
            std::vector<std::string>{RuntimeSegmentJournalKey("s", 2)});
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 1).size(), 1u);
  EXPECT_EQ(RuntimeSegmentJournalKeys("s", 2, 10000).size(), 10000u);
}

// The lists are remembered: after a first answer, a change of any one input gives that input's
// own list, the same as one computed afresh from the handle's definition.
TEST(SegmentJournalKeys, ARememberedListAnswersOnlyItsOwnInputs) {
  // Computes the expected list without the remembering code. Generation 4 gives the suffixes 1, 2,
  // 3 and 4.
  auto fresh = [](std::string_view session_id, int64_t ordinal, int64_t generation) {
    const std::string n = std::to_string(ordinal);
    std::vector<std::string> out{Opaque("rs_", {session_id, n, "1"})};
    // The second condition does not change while the loop runs. Past the bound it is false from
    // the start, so only the handle of suffix 1 remains.
    for (int64_t g = 2; g <= generation && generation <= kMaxJournalKeyGeneration; ++g)
      out.push_back(Opaque("rs_", {session_id, n, std::to_string(g)}));
    return out;
  };
  struct Case {
    const char* name;
    std::string session_id;
    int64_t ordinal;
    int64_t generation;
  };
  const Case base{"first", "memo-s", 3, 4};
  // Each case after the first changes one input of the base, so a memory that ignored that input
  // would return the base's list. "memo-s2" begins with the base's session id, which catches a
  // comparison by prefix.
  const Case cases[] = {
      {"same again", "memo-s", 3, 4},
      {"another session", "memo-t", 3, 4},
      {"a longer session", "memo-s2", 3, 4},
      {"another ordinal", "memo-s", 4, 4},
      {"a later generation", "memo-s", 3, 5},
      {"the first generation", "memo-s", 3, 1},
      {"past the suffixes", "memo-s", 3, kMaxJournalKeyGeneration + 1},
  };
  for (const Case& c : cases) {
    // The base is asked for again before each case, so the changed input follows directly on a
    // remembered answer that differs from it in one place.
    EXPECT_EQ(RuntimeSegmentJournalKeys(base.session_id, base.ordinal, base.generation),
              fresh(base.session_id, base.ordinal, base.generation));
    const std::vector<std::string> want = fresh(c.session_id, c.ordinal, c.generation);
    EXPECT_EQ(RuntimeSegmentJournalKeys(c.session_id, c.ordinal, c.generation), want) << c.name;
    // The shared form and the form by value must agree, whichever of them is called first.
    EXPECT_EQ(*SharedRuntimeSegmentJournalKeys(c.session_id, c.ordinal, c.generation), want)
        << c.name;
  }
}

// Many callers at once, over more segments than are remembered (so the memory is cleared while
// others still hold lists from it): each gets its own segment's list.
TEST(SegmentJournalKeys, CallersAtOnceEachGetTheirOwnList) {
  constexpr int kThreads = 8;
  constexpr int kSegments = 1500;
  // The expected lists are complete before a thread starts and are only read afterwards, so they
  // need no lock.
  std::vector<std::vector<std::string>> fresh(kSegments);
  for (int i = 0; i < kSegments; ++i) {
    // An index stands for one segment: 1234 gives session race-234, ordinal 3 and generation 2.
    // The 500 sessions times 3 ordinals make 1500 different segments, whose lists hold one to
    // three handles.
    const std::string session = "race-" + std::to_string(i % 500);
    const std::string n = std::to_string(i / 500 + 1);
    for (int64_t g = 1; g <= 1 + i % 3; ++g)
      fresh[i].push_back(Opaque("rs_", {session, n, std::to_string(g)}));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kSegments; ++k) {
        // 7 shares no factor with 1500, so each thread visits every segment exactly once. The
        // offset of 211 per thread starts them at different places, so that they ask for different
        // segments at the same time.
        const int i = (k * 7 + t * 211) % kSegments;
        const auto got = SharedRuntimeSegmentJournalKeys("race-" + std::to_string(i % 500),
                                                         i / 500 + 1, 1 + i % 3);
        // The threads only count mismatches; the one expectation is made after the join.
        if (*got != fresh[i]) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host

namespace darovidiz::sessionhost::host {
namespace {

// Takes a request through the steps a JSON body passes: text to value, value to the typed body,
// body to the turn request. A failure on the way comes back as a failed result, so the tests need
// not know which step refused.
Result<TurnRequest> FromBody(std::string_view json) {
  auto value = canonical::Decode(json);
  if (!value) return errors::Fail(value.error());
  TurnRequestBody body = DZ_TRY(domain::Decode<TurnRequestBody>("", *value));
  return TurnRequestOf(std::move(body));
}

TEST(TurnRequestBodies, FingerprintAndRules) {
  // The three bodies have different keys on purpose, so equal fingerprints also show that the key
  // is left out.
  auto absent = FromBody(R"({"input":"hi","idempotency_key":"k1"})");
  auto null_model = FromBody(R"({"input":"hi","idempotency_key":"k2","model":null})");
  auto null_intent = FromBody(R"({"input":"hi","idempotency_key":"k3","policy_intent":null})");
  ASSERT_TRUE(absent && null_model && null_intent);
  // Only the key differs, or null stands for absent: the same fingerprint.
  EXPECT_EQ(*RequestFingerprint(*absent), *RequestFingerprint(*null_model));
  EXPECT_EQ(*RequestFingerprint(*absent), *RequestFingerprint(*null_intent));
  // The body may name the model as model_id, and it ends up in the same member of the request.
  auto aliased = FromBody(R"({"input":"hi","idempotency_key":"k1","model_id":"m"})");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->model, "m");
  // Strings are kept as sent.
  auto spaced = FromBody(R"({"input":"  hi  ","idempotency_key":"k1"})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->input, "  hi  ");
  // The contradiction between fast and speed is refused while the body is read, before
  // ValidateTurnRequest is reached.
  EXPECT_FALSE(FromBody(R"({"input":"hi","idempotency_key":"k1","fast":true,"speed":"normal"})"));
  EXPECT_TRUE(FromBody(R"({"input":"hi","idempotency_key":"k1","fast":true,"speed":"fast"})"));
  // A fractional generation is refused, not cut down to 1.
  EXPECT_FALSE(FromBody(R"({"input":"hi","idempotency_key":"k1","expected_generation":1.5})"));

  // Applies one edit to an otherwise valid codex request and says whether it still passes, so each
  // line below tests a single member.
  auto rule = [](auto edit) {
    TurnRequest r;
    r.input = "hi";
    r.idempotency_key = "k1";
    edit(r);
    return ValidateTurnRequest("codex", r).has_value();
  };
  // The bounds are inclusive: 32000 for the input and 128 for the key. The fillers are plain
  // ASCII, so bytes and characters count the same.
  EXPECT_TRUE(rule([](TurnRequest& r) { r.input = std::string(32000, 'x'); }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.input = std::string(32001, 'x'); }));
  EXPECT_TRUE(rule([](TurnRequest& r) { r.idempotency_key = std::string(128, 'k'); }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.idempotency_key = std::string(129, 'k'); }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.context_window_tokens = 1000; }));
  EXPECT_FALSE(rule([](TurnRequest& r) { r.mode = "plan mode"; }));
  // The tilde is the last printable ASCII character, and 160 of them still pass as a mode, whereas
  // the space in the line above does not.
  EXPECT_TRUE(rule([](TurnRequest& r) { r.mode = std::string(160, '~'); }));
}

// A context window is chosen among those the model offers; one it does not offer is refused
// with the selection, before the turn reserves or records anything.
TEST(TurnSelection, AContextWindowTheModelDoesNotOfferIsRefused) {
  Capability cap;
  ModelCapability windows;
  windows.id = "grok-4";
  windows.efforts = {"high"};
  windows.default_effort = "high";
  windows.context_window_options = {128000, 256000};
  ModelCapability plain;
  // This model lists no context windows. A request that names one is refused for it, and a request
  // that names none is accepted.
  plain.id = "grok-3";
  cap.models = {windows, plain};
  struct Case {
    const char* model;
    std::optional<int64_t> tokens;
    bool offered;
  } cases[] = {
      {"grok-4", std::nullopt, true}, {"grok-4", 128000, true},  {"grok-4", 256000, true},
      {"grok-4", 100000, false},      {"grok-3", 128000, false}, {"grok-3", std::nullopt, true},
  };
  // The window 100000 is below both that grok-4 offers and is refused; it is not moved to the
  // nearest one offered.
  for (const Case& c : cases) {
    TurnRequest r;
    r.input = "hi";
    r.idempotency_key = "k1";
    r.model = c.model;
    r.context_window_tokens = c.tokens;
    auto selected = ResolveSelection("grok_build", cap, r);
    EXPECT_EQ(selected.has_value(), c.offered) << c.model << " " << c.tokens.value_or(0);
    // The error is looked at only if the selection really failed. A wrong success is already
    // reported by the expectation above.
    if (!c.offered && !selected) {
      EXPECT_TRUE(errors::Is(selected.error(), kErrInvalidRequest));
    }
  }
}

// The three values are the kind, the phase and the text. A delta needs a text of 1 to 4096 bytes;
// a phase takes a lower-case name such as tool_call and no text; a kind that is not known is
// refused.
TEST(ProviderEvents, KindsAndBounds) {
  EXPECT_TRUE(ValidateProviderEvent({"assistant_delta", "", std::string(4096, 'x')}));
  EXPECT_FALSE(ValidateProviderEvent({"assistant_delta", "", std::string(4097, 'x')}));
  EXPECT_FALSE(ValidateProviderEvent({"assistant_delta", "", ""}));
  EXPECT_TRUE(ValidateProviderEvent({"phase", "tool_call", ""}));
  EXPECT_FALSE(ValidateProviderEvent({"phase", "Tool", ""}));
  EXPECT_FALSE(ValidateProviderEvent({"phase", "running", "text"}));
  EXPECT_FALSE(ValidateProviderEvent({"edit", "", "x"}));
}

// Each kind carries only its own members, within the kind's bounds; memory activities never
// come as provider events.
TEST(ProviderEvents, MembersByKind) {
  // Starts from an event with nothing but its kind, so a case holds only the members its edit
  // sets.
  auto event = [](std::string kind, const std::function<void(ProviderEvent&)>& edit) {
    ProviderEvent e;
    e.kind = std::move(kind);
    edit(e);
    return e;
  };
  publicactivity::Activity read{"activity-1", "read", "Read a.txt", "completed", "", "", 0, {}};
  publicactivity::Activity second = read;
  second.id = "activity-2";
  // The memory activity differs from the ordinary one in its id alone, so the id is what gets it
  // refused.
  publicactivity::Activity memory = read;
  memory.id = "memory-activity-1";
  const ProviderTask task{"task-1", "Sub", "pending", "", "", ""};
  struct Case {
    const char* name;
    ProviderEvent e;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"phase with a task",
       event("phase",
             [&](auto& e) {
               e.phase = "x";
               e.task = task;
             }),
       false},
      {"phase with usage",
       event("phase",
             [](auto& e) {
               // These counts add up and would pass in a usage event; it is the phase kind that
               // may not carry them.
               e.phase = "x";
               e.usage = ProviderUsage{{}, "", 1, 1, 2};
             }),
       false},
      {"delta with a title",
       event("assistant_delta",
             [](auto& e) {
               e.text = "a";
               e.session_title = "t";
             }),
       false},
      {"delta with a task",
       event("assistant_delta",
             [&](auto& e) {
               e.text = "a";
               e.task = task;
             }),
       false},
      {"task upsert", event("task_upsert", [&](auto& e) { e.task = task; }), true},
      {"task upsert with text",
       event("task_upsert",
             [&](auto& e) {
               e.task = task;
               e.text = "a";
             }),
       false},
      {"task remove",
       event("task_remove", [&](auto& e) { e.task = ProviderTask{"task-1", "", "", "", "", ""}; }),
       true},
      {"task remove without an id", event("task_remove", [](auto& e) { e.task = ProviderTask{}; }),
       false},
      {"task remove without a task", event("task_remove", [](auto&) {}), false},
      {"usage 1+1=3",
       event("usage",
             [](auto& e) {
               // The last count must be the sum of the two before it: 1 and 1 with 2 pass in other
               // cases, with 3 they do not.
               e.usage = ProviderUsage{{}, "", 1, 1, 3};
             }),
       false},
      {"usage cost without provenance",
       event("usage",
             [](auto& e) {
               // A cost and its provenance come together or not at all. This case has the cost
               // alone, the next the provenance alone.
               e.usage = ProviderUsage{5, "", 1, 1, 2};
             }),
       false},
      {"usage provenance without cost",
       event("usage",
             [](auto& e) {
               e.usage = ProviderUsage{{}, "provider_reported", 1, 1, 2};
             }),
       false},
      {"usage cost at the bound",
       event("usage",
             [](auto& e) {
               // The bound itself is accepted, and one more, in the next case, is not.
               e.usage = ProviderUsage{9000000000000000, "provider_reported", 1, 1, 2};
             }),
       true},
      {"usage cost above the bound",
       event("usage",
             [](auto& e) {
               e.usage = ProviderUsage{9000000000000001, "provider_reported", 1, 1, 2};
             }),
       false},
      {"provider one activity", event("provider", [&](auto& e) { e.activities = {read}; }), true},
      {"provider two activities",
       event("provider",
             [&](auto& e) {
               // A provider event may carry one activity. Both of these are valid by themselves,
               // so the count is what refuses them.
               e.activities = {read, second};
             }),
       false},
      {"provider memory activity", event("provider", [&](auto& e) { e.activities = {memory}; }),
       false},
      {"provider title of 512 bytes",
       event("provider", [](auto& e) { e.session_title = std::string(512, 't'); }), true},
      {"provider title of 513 bytes",
       event("provider", [](auto& e) { e.session_title = std::string(513, 't'); }), false},
      {"provider title with a line feed",
       event("provider", [](auto& e) { e.session_title = "a\nb"; }), false},
      {"provider 512 files", event("provider", [](auto& e) { e.files_edited = 512; }), true},
      {"provider 513 files", event("provider", [](auto& e) { e.files_read = 513; }), false},
      {"provider with a phase",
       event("provider",
             [](auto& e) {
               e.files_read = 1;
               e.phase = "x";
             }),
       false},
      // Rules every kind shares: no turn generation and no edits of the event's own.
      {"delta at turn generation 1",
       event("assistant_delta",
             [](auto& e) {
               // The text alone would make a valid delta, which leaves the turn generation as the
               // cause.
               e.text = "a";
               e.turn_generation = 1;
             }),
       false},
      {"provider with edits",
       event("provider", [](auto& e) { e.edits = publicedit::Projection{}; }), false},
      {"provider with an empty edit projection and a title",
       event("provider",
             [](auto& e) {
               // The title is enough for a valid provider event, so the refusal comes from the
               // projection: an empty one still counts as present.
               e.session_title = "t";
               e.edits = publicedit::Projection{};
             }),
       false},
      // Execution facts of another kind's table row are not refused.
      {"usage with an activity",
       event("usage",
             [&](auto& e) {
               e.usage = ProviderUsage{{}, "", 1, 1, 2};
               // The activity is accepted beside a usage, but the next case shows that the ban on
               // memory activities holds for this kind as well.
               e.activities = {read};
             }),
       true},
      {"usage with a memory activity",
       event("usage",
             [&](auto& e) {
               e.usage = ProviderUsage{{}, "", 1, 1, 2};
               e.activities = {memory};
             }),
       false},
      {"usage without usage", event("usage", [](auto& e) { e.files_read = 1; }), false},
      {"provider observation with a title",
       event("provider",
             [](auto& e) {
               // Revision 1 is accepted next to a title; revision 2, in the next case, is refused.
               e.usage_observation_revision = 1;
               e.session_title = "t";
             }),
       true},
      {"provider observation revision 2",
       event("provider", [](auto& e) { e.usage_observation_revision = 2; }), false},
      {"provider with usage",
       event("provider",
             [](auto& e) {
               e.usage = ProviderUsage{{}, "", 1, 1, 2};
             }),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateProviderEvent(c.e).has_value(), c.valid) << c.name;
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
