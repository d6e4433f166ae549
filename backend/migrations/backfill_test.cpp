// The policy and receipt backfills of the revision that introduced policy revisions, checked
// against an independent rendition in Python (hashlib, json) on both engines.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "migrations/engine_fixture.h"
#include "migrations/json_object.h"
#include "migrations/policy.h"

namespace darovidiz::migrations {
namespace {

using engine_testing::EngineTest;

// One session as a test states it. AddSession inserts it and keeps a copy, and Expected hands that
// copy to the Python oracle, so both sides start from the same text. An empty root or actor stands
// for a missing value, and context is raw JSON text whose spacing, key order and duplicate keys
// matter to the cases.
struct SessionRow {
  std::string id;
  std::string workspace;
  std::optional<std::string> root;
  std::optional<std::string> actor;
  std::string context;
  std::string created;
};

// One idempotency record. The operation counts as much as the response: the oracle rewrites a
// response only when the operation is "SessionReceipt" and the text names a known session.
struct ReceiptRow {
  std::string id;
  std::string operation;
  std::string response;
};

// A JSON string literal of arbitrary text (for the oracle's input).
std::string Literal(std::string_view s) {
  // The loop reads unsigned char on purpose. Where plain char is signed, a UTF-8 byte such as 0xC3
  // would be negative, pass the test against 0x20 and be escaped as a control character. As
  // written, bytes from 0x20 up, apart from quote and backslash, go through unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    // JSON text is nested inside JSON here, so its own quotes need a backslash: {"a":1} becomes
    // "{\"a\":1}".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A missing value becomes the bare word null, which Python reads as None. A session whose root was
// the text null would arrive quoted and stay a string.
std::string OptionalLiteral(const std::optional<std::string>& s) {
  return s ? Literal(*s) : "null";
}

// Prints, for each session, its expected policy revision row and rewritten context, then each
// receipt's expected text: the backfills written out independently.
constexpr const char* kOracle = R"PY(
import hashlib, json, sys
data = json.load(sys.stdin)
def canon(v): return json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
def digest(v): return hashlib.sha256(canon(v).encode()).hexdigest()
def stored(v):
    s = canon(v)
    for a, b in (('<', '\\u003c'), ('>', '\\u003e'), ('&', '\\u0026'),
                 ('\u2028', '\\u2028'), ('\u2029', '\\u2029')):
        s = s.replace(a, b)
    return s
behavior = {"mode": "base", "policy_revision": "rsi-behavior-v1", "rlm_framework": "none",
            "rlm_protocol_revision": "rlm-repl-v3", "schema_version": 1}
budget = {k: None for k in ["max_api_cost_micro_usd", "max_children", "max_concurrency",
                            "max_continuations", "max_depth", "max_session_tokens",
                            "max_wall_seconds"]}
budget.update({"policy_revision": "rsi-budget-v1", "schema_version": 1})
bh = digest({"kind": "vantorel.rsi.behavior-policy.v1", "policy": behavior})
uh = digest({"kind": "vantorel.rsi.budget-policy.v1", "policy": budget})
ch = digest({"kind": "vantorel.session-rsi-policy-revision.v1", "behavior": behavior,
             "budget": budget})
guard = digest({"kind": "vantorel.session-rsi-policy-bootstrap-guard.v1"})
authority = digest({"kind": "vantorel.core-bootstrap-authority.v1"})
created = {}
for s in sorted(data["sessions"], key=lambda s: s["id"]):
    created[s["id"]] = s["created"]
    expected = data["goals"].get(s["root"]) if s["root"] is not None else None
    admission = digest({
        "kind": "vantorel.session-rsi-policy-admission.v1", "workspace_id": s["workspace"],
        "session_id": s["id"], "root_goal_id": s["root"], "expected_session_version": 1,
        "expected_stream_version": expected, "behavior": behavior, "budget": budget,
        "behavior_policy_hash": bh, "budget_policy_hash": uh, "previous_revision": None,
        "previous_content_hash": None, "runtime_guard_digest": guard, "runtime_generation": 0,
        "runtime_lease_id": "core-bootstrap", "runtime_policy_authority_digest": authority})
    rid = hashlib.sha256(("vantorel:rsi-policy:" + s["id"] + ":1").encode()).hexdigest()
    fields = [rid, s["workspace"], s["id"], s["actor"] or "system", "1",
              s["root"] or "NULL", "1", "NULL" if expected is None else str(expected), "base",
              canon(behavior), canon(budget), bh, uh, ch, "NULL", "NULL", guard, "0",
              "core-bootstrap", authority, admission, "core_bootstrap", s["created"],
              s["created"]]
    print("revision|" + "|".join(fields))
    context = json.loads(s["context"])
    context.pop("rsi_policy_revision", None)
    print("context|" + s["id"] + "|" + stored(context))
for r in data["receipts"]:
    text = r["response"]
    if r["operation"] == "SessionReceipt":
        obj = json.loads(text)
        session = obj.get("session")
        sid = session.get("session_id") if isinstance(session, dict) else None
        if isinstance(sid, str) and sid in created:
            session["rsi_policy_revision"] = 1
            obj["schema_version"] = 3
            obj["rsi_policy"] = {"schema_version": 1, "revision": 1, "mode": "base",
                                 "behavior": behavior, "budget": budget,
                                 "behavior_policy_hash": bh, "budget_policy_hash": uh,
                                 "content_hash": ch, "created_at": created[sid]}
            text = stored(obj)
    print("receipt|" + r["id"] + "|" + text)
)PY";

// Brings the database to the schema before the backfill, lets a test add old rows, and compares
// what the migration left (Actual) with what the oracle computes (Expected). The Add methods write
// each row twice, to the database and to the lists below, and must run before the test migrates
// further, or there is nothing to backfill.
class BackfillTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Stops at a revision that precedes the backfill, so rows inserted by the test are old data
    // when 5d31f1c8b73a runs.
    ASSERT_TRUE(Migrate("0cba9fd71e16"));
  }

  // Statements are written once with ? placeholders and passed through Rebind for the current
  // dialect. The ASSERT leaves just this helper: after a failed insert the calling Add method
  // still records its row, and the test goes on, already marked as failed.
  void Insert(const std::string& statement, std::initializer_list<sql::Param> params) {
    auto done =
        db().With(platform::sync::Background()).Exec(sql::Rebind(dialect(), statement), params);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }

  // Only the id and stream version vary. The version becomes expected_stream_version in the policy
  // revision of a session whose root is this goal, and so also enters that revision's admission
  // hash.
  void AddGoal(const std::string& id, int64_t stream_version) {
    Insert(
        "INSERT INTO goals (id, workspace, owner_id, title, description, "
        "required_for_parent, status, constraints, criteria, tags, metadata, goal_version, "
        "stream_version, created_at, updated_at, status_changed_at) VALUES (?, 'w1', 'o', "
        "'t', 'd', FALSE, 'active', '{}', '[]', '[]', '{}', 1, ?, 'T', 'T', 'T')",
        {sql::Param(id), sql::Param(stream_version)});
    goals_.emplace_back(id, stream_version);
  }

  // The one created value fills started_at, created_at and updated_at. The oracle expects it again
  // as the revision's created_at and runtime_guard_observed_at, so the backfill has to copy it
  // from the session and not read a clock.
  void AddSession(const SessionRow& s) {
    Insert(
        "INSERT INTO sessions (id, workspace, root_goal_id, actor_id, status, context, "
        "started_at, created_at, updated_at) VALUES (?, ?, ?, ?, 'open', ?, ?, ?, ?)",
        {sql::Param(s.id), sql::Param(s.workspace), sql::Param(s.root), sql::Param(s.actor),
         sql::Param::JSON(s.context), sql::Param(s.created), sql::Param(s.created),
         sql::Param(s.created)});
    sessions_.push_back(s);
  }

  // The key is derived from the id, r1 giving key-r1, so that several receipts of workspace w1
  // with the same operation do not collide on their idempotency key.
  void AddReceipt(const ReceiptRow& r) {
    Insert(
        "INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
        "request_hash, response, created_at) VALUES (?, 'w1', ?, ?, 'h', ?, 'T')",
        {sql::Param(r.id), sql::Param(r.operation), sql::Param("key-" + r.id),
         sql::Param::JSON(r.response)});
    receipts_.push_back(r);
  }

  // Writes the recorded rows as one JSON document, such as {"goals": {"g7": 7}, "sessions": [...],
  // "receipts": [...]}, runs the oracle on it and returns its output by line. Empty lists still
  // give a valid document.
  std::vector<std::string> Expected() {
    std::string input = "{\"goals\": {";
    for (size_t i = 0; i < goals_.size(); ++i) {
      input += (i ? ", " : "") + Literal(goals_[i].first) + ": " + std::to_string(goals_[i].second);
    }
    input += "}, \"sessions\": [";
    for (size_t i = 0; i < sessions_.size(); ++i) {
      const SessionRow& s = sessions_[i];
      // The separator is wrapped in std::string because C++ cannot add two string literals. The
      // context travels as a quoted string, not as a nested object, so the oracle parses the
      // stored text itself.
      input += std::string(i ? ", " : "") + "{\"id\": " + Literal(s.id) +
               ", \"workspace\": " + Literal(s.workspace) +
               ", \"root\": " + OptionalLiteral(s.root) +
               ", \"actor\": " + OptionalLiteral(s.actor) + ", \"context\": " + Literal(s.context) +
               ", \"created\": " + Literal(s.created) + "}";
    }
    input += "], \"receipts\": [";
    for (size_t i = 0; i < receipts_.size(); ++i) {
      const ReceiptRow& r = receipts_[i];
      // The response is quoted too. The oracle can then print a receipt it leaves alone byte for
      // byte, odd spacing included.
      input += std::string(i ? ", " : "") + "{\"id\": " + Literal(r.id) +
               ", \"operation\": " + Literal(r.operation) +
               ", \"response\": " + Literal(r.response) + "}";
    }
    input += "]}";
    std::vector<std::string> lines;
    const std::string out = engine_testing::Python(kOracle, input);
    size_t start = 0;
    // A line counts when its newline is found, and text after the last newline is dropped. Nothing
    // is lost by that, since Python's print ends each line with one. A receipt holding a raw
    // newline would be split in two, so the receipts here have none.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    return lines;
  }

  // Lays out the database's rows as the oracle prints its own. The column order in the query must
  // follow the oracle's fields list exactly: a column added to one has to be added at the same
  // place in the other.
  std::vector<std::string> Actual() {
    std::vector<std::string> lines;
    // In SQL, joining NULL with || makes the whole row NULL, so nullable columns become the word
    // NULL, as in the oracle. For s-b, which has no root, both root_goal_id and
    // expected_stream_version read NULL. The cast also turns numbers into text.
    auto n = [](const std::string& column) {
      return "COALESCE(CAST(" + column + " AS VARCHAR(40)), 'NULL')";
    };
    const std::string bar = " || '|' || ";
    // The JSON columns are compared as text, so key order, spacing and escapes count. Ordering by
    // session_id matches the oracle, which sorts the sessions by id before printing.
    for (const std::string& row :
         Column("SELECT 'revision|' || id" + bar + "workspace" + bar + "session_id" + bar +
                "actor_id" + bar + n("revision") + bar + n("root_goal_id") + bar +
                n("expected_session_version") + bar + n("expected_stream_version") + bar + "mode" +
                bar + "CAST(behavior AS TEXT)" + bar + "CAST(budget AS TEXT)" + bar +
                "behavior_policy_hash" + bar + "budget_policy_hash" + bar + "content_hash" + bar +
                n("previous_revision") + bar + n("previous_content_hash") + bar +
                "runtime_guard_digest" + bar + n("runtime_generation") + bar + "runtime_lease_id" +
                bar + "runtime_policy_authority_digest" + bar + "admission_hash" + bar +
                "runtime_guard_source" + bar + "runtime_guard_observed_at" + bar +
                "created_at FROM session_rsi_policy_revisions ORDER BY session_id")) {
      lines.push_back(row);
    }
    // Interleave as the oracle prints: each revision followed by its session's context.
    std::vector<std::string> contexts =
        Column("SELECT 'context|' || id || '|' || CAST(context AS TEXT) FROM sessions ORDER BY id");
    std::vector<std::string> out;
    // Pairs the two queries by position, which works because both are ordered by session id and a
    // session has one revision at this point. If a revision is missing, the loop ends early and
    // the result is shorter than expected, so the comparison still fails.
    for (size_t i = 0; i < lines.size() && i < contexts.size(); ++i) {
      out.push_back(lines[i]);
      out.push_back(contexts[i]);
    }
    // Receipts follow insertion order, as in the oracle, and are fetched one at a time by id.
    for (const ReceiptRow& r : receipts_) {
      out.push_back(
          "receipt|" + r.id + "|" +
          One("SELECT CAST(response AS TEXT) FROM idempotency_records WHERE id = '" + r.id + "'"));
    }
    return out;
  }

  // Goal id and stream version, in the order added.
  std::vector<std::pair<std::string, int64_t>> goals_;
  std::vector<SessionRow> sessions_;
  // Its order decides the order of the receipt lines on both sides.
  std::vector<ReceiptRow> receipts_;
};

TEST_P(BackfillTest, PolicyRevisionsContextsAndReceiptsMatchTheOracle) {
  AddGoal("g7", 7);
  // Version 0 checks that zero is kept apart from a missing version: the revision of s-c must hold
  // 0, not NULL.
  AddGoal("g0", 0);
  AddSession({"s-a", "w1", "g7", "alice",
              R"({"z":1,"rsi_policy_revision":3,"a":"<&>","n":1.5e300,"u":"\u2028 \u00e9"})",
              "2024-01-01T00:00:00.000001Z"});
  // No root and no actor: the revision gets NULL for root and stream version, and the actor
  // "system". The context comes out as {"b":[1,2.5,{"x":true,"y":null}]}, so nested keys are
  // sorted too and 2.50 loses its zero.
  AddSession({"s-b", "w2", std::nullopt, std::nullopt,
              R"( {"b": [1, 2.50, {"y": null, "x": true}]} )", "2024-01-02T00:00:00.000000Z"});
  // Of two equal keys the last one wins, giving {"e":{},"k":"last"}.
  AddSession({"s-c", "w1", "g0", "bob", R"({"k":"first","k":"last","e":{}})",
              "2024-01-03T00:00:00.000000Z"});
  // The receipt that is fully rewritten: its session gains rsi_policy_revision 1, schema_version
  // goes from 2 to 3, the policy is added, and the note is stored with its angle brackets escaped.
  AddReceipt({"r1", "SessionReceipt",
              R"({"session":{"session_id":"s-a","x":[1,2]},"schema_version":2,"note":"<b>"})"});
  // Names a session that has no row, so the text must stay as it is, uneven spaces included.
  AddReceipt({"r2", "SessionReceipt", R"({ "session" : {"session_id":"nobody"} , "k":1 })"});
  // A session id that is a number is no match and no error.
  AddReceipt({"r3", "SessionReceipt", R"({"session": {"session_id": 5}})"});
  // Names a real session, but under another operation, so it is left alone.
  AddReceipt({"r4", "GoalReceipt", R"({"session": {"session_id": "s-a"}})"});
  // Has no session member at all. The double space shows whether the text was written anew.
  AddReceipt({"r5", "SessionReceipt", R"({"schema_version": 2,  "goal": {}})"});
  // An existing schema_version is replaced whatever it was: 9 becomes 3.
  AddReceipt({"r6", "SessionReceipt", R"({"session":{"session_id":"s-b"},"schema_version":9})"});
  ASSERT_TRUE(Migrate("5d31f1c8b73a"));
  const std::vector<std::string> expected = Expected();
  // Three sessions give two lines each and six receipts one each: 3 * 2 + 6 = 12. A short oracle
  // output stops the test here, before the full comparison.
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_EQ(Actual(), expected);
  // Unchanged receipts keep their exact bytes.
  EXPECT_EQ(One("SELECT CAST(response AS TEXT) FROM idempotency_records WHERE id = 'r2'"),
            R"({ "session" : {"session_id":"nobody"} , "k":1 })");
}

// The receipt names s-a, but no such session is stored. Without a session there is no policy to
// embed, so the text must come through unchanged, all the way to the head revision.
TEST_P(BackfillTest, NoSessionsMeansNoRevisionsAndUntouchedReceipts) {
  AddReceipt({"r1", "SessionReceipt", R"({"session": {"session_id": "s-a"}, "b": 1})"});
  ASSERT_TRUE(Migrate(kHeadRevision));
  EXPECT_EQ(One("SELECT COUNT(*) FROM session_rsi_policy_revisions"), "0");
  EXPECT_EQ(One("SELECT CAST(response AS TEXT) FROM idempotency_records"),
            R"({"session": {"session_id": "s-a"}, "b": 1})");
}

// Runs the same migration twice on the same rows. Ids and hashes must follow from the row contents
// alone, so a random id or a clock reading in the backfill would show up here.
TEST_P(BackfillTest, SameSessionsGiveTheSameIdsAndHashes) {
  AddGoal("g7", 7);
  AddSession({"s-a", "w1", "g7", "alice", "{}", "2024-01-01T00:00:00.000000Z"});
  ASSERT_TRUE(Migrate(kHeadRevision));
  const std::string first =
      One("SELECT id || admission_hash || content_hash FROM session_rsi_policy_revisions");
  // Copies are needed because AddGoal and AddSession append to the member lists: looping over
  // those lists while they grow would invalidate the iterators.
  const auto goals = goals_;
  const auto sessions = sessions_;
  Fresh();
  goals_.clear();
  sessions_.clear();
  ASSERT_TRUE(Migrate("0cba9fd71e16"));
  for (const auto& [id, version] : goals) AddGoal(id, version);
  for (const SessionRow& s : sessions) AddSession(s);
  ASSERT_TRUE(Migrate(kHeadRevision));
  EXPECT_EQ(One("SELECT id || admission_hash || content_hash FROM session_rsi_policy_revisions"),
            first);
  // Three SHA-256 digests of 64 hex digits make 192 characters. This rules out two runs that agree
  // merely because a value is empty.
  EXPECT_EQ(first.size(), 3 * 64u);
}

TEST_P(BackfillTest, AStoredValueThatIsNotAnObjectFailsTheRevisionAndRollsBack) {
  // A null response means no receipt is added and the context is at fault. Otherwise the context
  // is a valid {} and the receipt is at fault.
  struct Bad {
    const char* context;
    const char* response;
    const char* message;
  };
  // These are all well-formed JSON, null and a bare string included, so they get past the parser
  // and must be refused for not being objects.
  const Bad cases[] = {
      {"[1]", nullptr, "apply revision 5d31f1c8b73a: stored JSON is not an object"},
      {"null", nullptr, "apply revision 5d31f1c8b73a: stored JSON is not an object"},
      {"{}", R"("text")", "apply revision 5d31f1c8b73a: stored JSON is not an object"},
      {"{}", "[]", "apply revision 5d31f1c8b73a: stored JSON is not an object"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.context);
    // Each case needs a new database, as they all insert a session with the id s1. The lists are
    // emptied along with it.
    Fresh();
    sessions_.clear();
    receipts_.clear();
    ASSERT_TRUE(Migrate("0cba9fd71e16"));
    AddSession({"s1", "w1", std::nullopt, "a", c.context, "2024-01-01T00:00:00.000000Z"});
    if (c.response) AddReceipt({"r1", "SessionReceipt", c.response});
    auto failed = Migrate(kHeadRevision);
    // Must stop the test if the migration succeeded, since the lines below read the error.
    ASSERT_FALSE(failed);
    // The message has the revision in front of the cause, and errors::Is must still find the cause
    // behind that prefix.
    EXPECT_EQ(failed.error().Message(), c.message);
    EXPECT_TRUE(errors::Is(failed.error(), kErrNotJSONObject));
    // Version and context are both as before the attempt, so the failed revision left neither its
    // number nor a partly rewritten row.
    EXPECT_EQ(One("SELECT version_num FROM alembic_version"), "0cba9fd71e16");
    EXPECT_EQ(One("SELECT CAST(context AS TEXT) FROM sessions"), c.context);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BackfillTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         engine_testing::DialectLabel);

// Malformed stored text (only SQLite lets it in) fails with the reader's own error.
TEST(BackfillSQLite, MalformedContextFailsWithTheParseError) {
  // Declared before db, so it is destroyed after it and the directory outlives the open database.
  testutil::TempDir dir;
  auto db = sql::Db::Open(Dialect::kSQLite, engine_testing::SQLiteURI(dir.Join("vantorel.db")));
  ASSERT_TRUE(db);
  ASSERT_TRUE(MigrateTo(platform::sync::Background(), *db, Dialect::kSQLite, "0cba9fd71e16"));
  // The context breaks off after the colon, so the parser reaches the end of its input while it
  // still expects a value.
  ASSERT_TRUE(db->With(platform::sync::Background())
                  .Exec("INSERT INTO sessions (id, workspace, status, context, started_at, "
                        "created_at, updated_at) "
                        "VALUES ('s1', 'w', 'open', '{\"a\":', 'T', 'T', 'T')"));
  auto failed = MigrateTo(platform::sync::Background(), *db, Dialect::kSQLite, kHeadRevision);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "apply revision 5d31f1c8b73a: unexpected end of JSON input");
}

// Recomputes in Python the lengths and hashes that the program holds as constants. The script
// first asserts that each document is already canonical, with sorted keys and no spaces, because
// the digests are taken over that form. A document edited without its hash, or the reverse, fails
// here.
TEST(FrozenPolicy, ConstantsAreWhatTheDocumentsProduce) {
  const std::string out = engine_testing::Python(
      R"PY(
import hashlib, json, sys
docs = json.load(sys.stdin)
def canon(v): return json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
def digest(v): return hashlib.sha256(canon(v).encode()).hexdigest()
for name, text in docs.items(): assert canon(json.loads(text)) == text, name
print(len(docs["behavior"]), len(docs["budget"]), len(docs["execution"]), len(docs["isolated"]))
b, u, e, i = (json.loads(docs[k]) for k in ("behavior", "budget", "execution", "isolated"))
print(digest({"kind": "vantorel.rsi.behavior-policy.v1", "policy": b}))
print(digest({"kind": "vantorel.rsi.budget-policy.v1", "policy": u}))
print(digest({"kind": "vantorel.session-rsi-policy-revision.v1", "behavior": b, "budget": u}))
print(digest({"kind": "vantorel.rsi.execution-policy.v1", "policy": e}))
print(digest({"kind": "vantorel.rsi.execution-policy.v1", "policy": i}))
print(digest({"kind": "vantorel.session-rsi-policy-bootstrap-guard.v1"}))
print(digest({"kind": "vantorel.core-bootstrap-authority.v1"}))
print(hashlib.sha256(b"vantorel:rsi-policy:s-1:1").hexdigest())
)PY",
      "{\"behavior\": " + Literal(rsipolicy::kBaseBehaviorJSON) +
          ", \"budget\": " + Literal(rsipolicy::kBaseBudgetJSON) +
          ", \"execution\": " + Literal(rsipolicy::kBaseExecutionJSON) +
          ", \"isolated\": " + Literal(rsipolicy::kIsolatedExecutionJSON) + "}");
  // The arguments must follow the script's prints: four lengths on one line, then the behavior,
  // budget, content, execution, isolated, guard and authority digests, and last the revision id
  // for session s-1, which is the SHA-256 of "vantorel:rsi-policy:s-1:1".
  const std::string want = fmt::format(
      "131 219 143 158\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", rsipolicy::kBaseBehaviorHash,
      rsipolicy::kBaseBudgetHash, rsipolicy::kBaseContentHash, rsipolicy::kBaseExecutionHash,
      rsipolicy::kIsolatedExecutionHash, rsipolicy::kBootstrapGuardDigest,
      rsipolicy::kBootstrapAuthorityDigest, BackfilledRevisionID("s-1"));
  EXPECT_EQ(out, want);
  // And the program's own derivations agree with its constants.
  EXPECT_EQ(HashWrapped(rsipolicy::kBehaviorPolicyKind, {{"policy", rsipolicy::kBaseBehaviorJSON}}),
            rsipolicy::kBaseBehaviorHash);
  EXPECT_EQ(HashWrapped(rsipolicy::kBudgetPolicyKind, {{"policy", rsipolicy::kBaseBudgetJSON}}),
            rsipolicy::kBaseBudgetHash);
  // The expected hashes are passed in as arguments, which lets the next test hand the same checks
  // a wrong one.
  EXPECT_TRUE(CheckFrozenPolicy(rsipolicy::kBaseContentHash));
  EXPECT_TRUE(
      CheckFrozenExecution(rsipolicy::kBaseExecutionHash, rsipolicy::kIsolatedExecutionHash));
}

TEST(FrozenPolicy, AMismatchFailsTheSelfCheck) {
  // A real digest of the wrong document: it has the right form, so only comparing the value can
  // reveal it.
  auto policy = CheckFrozenPolicy(rsipolicy::kBaseBehaviorHash);
  ASSERT_FALSE(policy);
  EXPECT_NE(policy.error().Message().find("frozen RSI policy constants"), std::string::npos);
  // The first hash is right and the second wrong, so the check has to look at the isolated policy
  // as well and not stop at the base one.
  auto execution =
      CheckFrozenExecution(rsipolicy::kBaseExecutionHash, rsipolicy::kBaseExecutionHash);
  ASSERT_FALSE(execution);
  EXPECT_NE(execution.error().Message().find("frozen RSI execution constants"), std::string::npos);
}

// The byte 0xff cannot occur in UTF-8, so the text has no JSON encoding. The result must be an
// error, not a hash of damaged text.
TEST(FrozenPolicy, AdmissionHashOfInvalidTextIsTheEncodersError) {
  auto hash = RSIAdmissionHash("w", "bad\xff", std::nullopt, std::nullopt);
  EXPECT_FALSE(hash);
}

}  // namespace
}  // namespace darovidiz::migrations
