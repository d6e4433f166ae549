/*
 * Runs the intent journal on a real SQLite file in a temporary directory and checks it from two
 * sides: through the store's own calls, and through the sqlite3 program, which reads and edits the
 * same file from another process. The fixture opens the store with a clock that returns now_, so
 * stored times are exact and a test can move time. The normal path is Claim, then SaveGuard, then
 * Complete, each finding its row by the same entry. Later tests plant rows by SQL to reach states
 * that the calls do not produce. The sqlite3 and Python programs must be runnable here.
 */
#include "runtimepolicy/policy_intent_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/testing_guard.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy {
namespace {

using namespace testing_guard;
namespace oracle = platform::oracle;

const PolicyIntentStore::Context kCtx;
// The parentheses matter: with braces the initializer-list constructor would win and give the two
// characters "@a" instead of 64 letters.
const std::string kFingerprintA(64, 'a');
const std::string kFingerprintB(64, 'b');

// The workspace, agent and session ids are fixed, so two entries name the same row exactly when
// key and operation agree; the fingerprint is compared but is not part of the identity. Guard and
// receipt stay empty because Claim refuses an entry that carries either.
PolicyIntentEntry EntryOf(std::string key, std::string operation = "first_turn",
                          std::string fingerprint = kFingerprintA) {
  // The values are positional and must follow the field order of PolicyIntentEntry; most are
  // strings, so a swapped pair would still compile.
  return PolicyIntentEntry{std::move(operation), "ws-1",         "agent-1",
                           "session-1",          std::move(key), std::move(fingerprint),
                           std::nullopt,         std::nullopt};
}

// A session receipt whose marker values are the given ones; the other fields hold values
// that the marker leaves out.
core::SessionReceipt ReceiptOf(int64_t version, int64_t revision, std::string hash = "") {
  core::SessionReceipt r;
  r.session.session.session_id = "session-1";
  r.session.session.workspace_id = "ws-1";
  r.workspace.workspace_id = "ws-1";
  r.actor.actor_id = "actor-1";
  r.status = "open";
  r.version = version;
  // BaseReceipt supplies a usable content hash, which stays in place when no hash is given.
  r.rsi_policy = BaseReceipt();
  r.rsi_policy.revision = revision;
  if (!hash.empty()) r.rsi_policy.content_hash = hash;
  return r;
}

// Gives each test its own directory and journal, with an open store.
class PolicyIntentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // New creates the file but not its directory, so the directory has to exist first.
    ASSERT_EQ(::mkdir(dir_.Join("rsi").c_str(), 0700), 0);
    path_ = dir_.Join("rsi/policy-intents.db");
    Open();
  }
  void Open() {
    // The old store is destroyed before the same path is opened again.
    store_.reset();
    // The lambda captures this and reads now_ at each call, so assigning now_ changes the store's
    // time without reopening it.
    auto made = PolicyIntentStore::New(path_, [this] { return now_; });
    ASSERT_TRUE(made) << made.error().Message();
    store_ = std::move(*made);
  }
  // Runs the statement on a separate connection, so it sees only what the store has committed.
  // Output has one line per row with columns split by '|', as in "1|1\n". The check is EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string Query(const std::string& statement) {
    auto out = oracle::RunCommand({"sqlite3", path_, statement});
    EXPECT_TRUE(out) << statement;
    return out.value_or("");
  }
  core::RuntimeGuardEvidence Guard(std::string nonce) {
    // The nonce is set before signing and serves as the mark by which tests tell one guard from
    // another.
    core::RuntimeGuardClaims claims = ValidClaims(MustAuthority(KeyA()));
    claims.nonce = std::move(nonce);
    return SignRaw(KeyA(), claims);
  }

  // Members are destroyed in reverse order, so the store goes before the clock value it reads and
  // before the directory that holds its file.
  testutil::TempDir dir_;
  std::string path_;
  // 2024-05-01T10:00:00.123Z; the milliseconds appear unchanged in the time columns.
  Instant now_ = Instant::FromUnixMillis(1'714'557'600'123);
  std::unique_ptr<PolicyIntentStore> store_;
};

template <class T>
void ExpectError(const Result<T>& r, const Error& want, const std::string& label = "") {
  // A success has no error to compare, so the helper stops here; ASSERT leaves only the helper,
  // and the calling test goes on.
  ASSERT_FALSE(r) << label;
  EXPECT_TRUE(r.error().SameAs(want)) << label << ": " << r.error().Message();
}

TEST_F(PolicyIntentStoreTest, OpeningRefusesUnsafePaths) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits beside the nine permission bits, so a stray special
  // bit fails the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Query("SELECT value FROM rsi_policy_intent_metadata"), "1\n");

  // Both links lead to the valid journal, so only the link itself can be the reason for refusal:
  // first as the last path component, then as the parent directory.
  ASSERT_EQ(::symlink(path_.c_str(), dir_.Join("link.db").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("rsi").c_str(), dir_.Join("linked-dir").c_str()), 0);
  // In order: empty, relative, linked file, linked directory, missing directory, and a directory
  // in place of the file.
  for (const std::string& bad : {std::string(), std::string("policy-intents.db"),
                                 dir_.Join("link.db"), dir_.Join("linked-dir/policy-intents.db"),
                                 dir_.Join("missing/policy-intents.db"), dir_.Join("rsi")}) {
    ExpectError(PolicyIntentStore::New(bad), kErrPolicyIntentJournal, bad);
  }
  // A journal with another schema version is refused at opening, not converted.
  store_.reset();
  Query("UPDATE rsi_policy_intent_metadata SET value='2'");
  ExpectError(PolicyIntentStore::New(path_), kErrPolicyIntentJournal, "schema 2");
}

TEST_F(PolicyIntentStoreTest, ClaimReplaysAndRefusesAnotherFingerprint) {
  auto first = store_->Claim(kCtx, EntryOf("key-1"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->guard);
  EXPECT_EQ(Query("SELECT created_at_ms, updated_at_ms, guard_json IS NULL, receipt_json IS NULL "
                  "FROM rsi_policy_intent_operations"),
            "1714557600123|1714557600123|1|1\n");
  ASSERT_TRUE(store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("nonce-1"), false));
  auto again = store_->Claim(kCtx, EntryOf("key-1"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->guard);
  EXPECT_EQ(again->guard->claims.nonce, "nonce-1");
  // Completion keeps the row, and the next Claim returns its receipt as rebuilt from the marker.
  ASSERT_TRUE(store_->Complete(kCtx, EntryOf("key-1"), ReceiptOf(3, 2)));
  auto completed = store_->Claim(kCtx, EntryOf("key-1"));
  ASSERT_TRUE(completed);
  ASSERT_TRUE(completed->receipt);
  EXPECT_EQ(completed->receipt->version, 3);
  EXPECT_EQ(completed->receipt->rsi_policy.revision, 2);
  // ReceiptOf sets only rsi_policy.revision, so the 2 here shows that reading a marker fills the
  // revision in both places.
  EXPECT_EQ(completed->receipt->session.rsi_policy_revision, 2);
  EXPECT_EQ(completed->receipt->actor.actor_id, "");  // a partial receipt

  // The fingerprint is compared on a completed row too; a replay needs the same request.
  ExpectError(store_->Claim(kCtx, EntryOf("key-1", "first_turn", kFingerprintB)),
              kErrPolicyIntentConflict);
  // The other operation under the same ids is its own row.
  ASSERT_TRUE(store_->Claim(kCtx, EntryOf("key-1", "revise", kFingerprintB)));
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_policy_intent_operations"), "2\n");
}

TEST_F(PolicyIntentStoreTest, IdentityRules) {
  using E = PolicyIntentEntry;
  struct Case {
    const char* name;
    std::function<void(E&)> edit;
  };
  // Each case spoils one property of an otherwise valid entry, so a failure points at one rule.
  const std::vector<Case> cases = {
      {"operation", [](E& e) { e.operation = "resolve"; }},
      {"key with a space", [](E& e) { e.idempotency_key = "key 1"; }},
      {"agent with a space", [](E& e) { e.agent_id = "agent 1"; }},
      {"empty workspace", [](E& e) { e.workspace_id = ""; }},
      {"session of 161", [](E& e) { e.session_id = std::string(161, 's'); }},
      {"upper-case fingerprint", [](E& e) { e.request_fingerprint = std::string(64, 'A'); }},
      {"short fingerprint", [](E& e) { e.request_fingerprint = std::string(63, 'a'); }},
      {"carries a guard", [](E& e) { e.guard = core::RuntimeGuardEvidence{}; }},
      {"carries a receipt", [](E& e) { e.receipt = core::SessionReceipt{}; }},
  };
  for (const Case& c : cases) {
    E e = EntryOf("key-1");
    c.edit(e);
    ExpectError(store_->Claim(kCtx, e), kErrPolicyIntentJournal, c.name);
  }
  // A refused claim leaves no row behind.
  EXPECT_EQ(Query("SELECT count(*) FROM rsi_policy_intent_operations"), "0\n");
  // The entry is valid this time, so the zero clock alone causes the refusal.
  now_ = Instant::Zero();
  ExpectError(store_->Claim(kCtx, EntryOf("key-1")), kErrPolicyIntentJournal, "zero clock");
}

TEST_F(PolicyIntentStoreTest, GuardsAndCompletion) {
  // Neither call creates a row; Claim has to come first.
  ExpectError(store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("n"), false), kErrPolicyIntentJournal,
              "missing row");
  ExpectError(store_->Complete(kCtx, EntryOf("key-1"), ReceiptOf(1, 1)), kErrPolicyIntentJournal,
              "missing row");
  ASSERT_TRUE(store_->Claim(kCtx, EntryOf("key-1")));
  auto first = store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("nonce-1"), false);
  ASSERT_TRUE(first);
  // Without replace the call still succeeds but returns the stored guard, nonce-1, not the offered
  // nonce-2. A caller must go on with the guard it gets back.
  auto second = store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("nonce-2"), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->guard->claims.nonce, "nonce-1");
  auto third = store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("nonce-3"), true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->guard->claims.nonce, "nonce-3");
  // The replace flag does not get round the fingerprint check.
  ExpectError(store_->SaveGuard(kCtx, EntryOf("key-1", "first_turn", kFingerprintB),
                                Guard("nonce-4"), true),
              kErrPolicyIntentConflict);

  // Version 0, revision 0 and a hash that is no digest each prevent a marker. The row stays open,
  // as the successful completion below shows.
  for (const auto& bad : {ReceiptOf(0, 1), ReceiptOf(1, 0), ReceiptOf(1, 1, "XYZ")}) {
    ExpectError(store_->Complete(kCtx, EntryOf("key-1"), bad), kErrPolicyIntentJournal);
  }
  auto done = store_->Complete(kCtx, EntryOf("key-1"), ReceiptOf(4, 2));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->receipt->actor.actor_id, "actor-1");  // the full receipt given
  // Holds the whole output line, marker and update time, for comparison after the replay; the
  // marker text contains no '|', so the first one ends it.
  const std::string stored = Query(
      "SELECT receipt_json, updated_at_ms FROM "
      "rsi_policy_intent_operations");
  EXPECT_EQ(stored.substr(0, stored.find('|')),
            R"({"schema_version":1,"workspace_id":"ws-1","session_id":"session-1",)"
            R"("session_version":4,"policy_revision":2,"policy_content_hash":")" +
                BaseReceipt().content_hash + R"("})");

  // The same five values again: no write, whatever else the receipt holds.
  now_ = now_.AddMicros(5'000'000);
  core::SessionReceipt same = ReceiptOf(4, 2);
  same.actor.actor_id = "someone-else";
  same.status = "closed";
  auto replay = store_->Complete(kCtx, EntryOf("key-1"), same);
  ASSERT_TRUE(replay) << replay.error().Message();
  // The clock has moved five seconds, so a rewrite would show 1714557605123 in place of
  // 1714557600123.
  EXPECT_EQ(Query("SELECT receipt_json, updated_at_ms FROM rsi_policy_intent_operations"), stored);
  // Each receipt differs from the stored marker in one value: version, revision or hash.
  for (const auto& other :
       {ReceiptOf(5, 2), ReceiptOf(4, 3), ReceiptOf(4, 2, std::string(64, 'c'))}) {
    ExpectError(store_->Complete(kCtx, EntryOf("key-1"), other), kErrPolicyIntentConflict);
  }
  // Completion closes the guard column even to a replacement.
  ExpectError(store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("late"), true),
              kErrPolicyIntentConflict);
  // A claimed row completes without a guard.
  ASSERT_TRUE(store_->Claim(kCtx, EntryOf("key-2")));
  ASSERT_TRUE(store_->Complete(kCtx, EntryOf("key-2"), ReceiptOf(1, 1)));
}

TEST_F(PolicyIntentStoreTest, StoredGuardRoundTripsWithFieldNames) {
  core::RuntimeGuardEvidence e = Guard("nonce-1");
  // The 123456000 nanoseconds must print as .123456, without trailing zeros, while the
  // whole-second expiry prints no fraction. The claims change after signing, so the test covers
  // the text form alone, not verification.
  e.claims.issued_at = Instant{1714557600, 123456000};
  e.claims.root_goal_id.reset();
  e.claims.expected_stream_version.reset();
  Result<std::string> text = EncodeStoredGuard(e);
  ASSERT_TRUE(text);
  // Python keeps JSON keys in document order, so the printed lists check the order of the names as
  // well as their spelling.
  auto out = oracle::RunPython(R"(import json,sys
d=json.loads(sys.argv[1])
print(list(d)); print(list(d["Claims"])); c=d["Claims"]
print(c["IssuedAt"], c["ExpiresAt"], c["RootGoalID"], c["ExpectedSessionVersion"]))",
                               {*text});
  ASSERT_TRUE(out);
  const auto lines = oracle::Lines(*out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "['SchemaVersion', 'Claims', 'Signature']");
  EXPECT_EQ(lines[1],
            "['SchemaVersion', 'WorkspaceID', 'SessionID', 'ActorID', 'RootGoalID', "
            "'ExpectedSessionVersion', 'ExpectedStreamVersion', 'ExpectedRSIPolicyRevision', "
            "'ExpectedRSIPolicyContentHash', 'ExpectedRSIPolicyAdmissionHash', "
            "'RequestedExecutionPolicyHash', 'OwnerConsentReceiptID', 'RolloutRevision', "
            "'RolloutPolicyDigest', 'RiskNoticeRevision', 'RuntimeGeneration', 'RuntimeLeaseID', "
            "'RuntimePolicyAuthorityDigest', 'Nonce', 'IssuedAt', 'ExpiresAt']");
  EXPECT_EQ(lines[2], "2024-05-01T10:00:00.123456Z 2024-05-01T10:02:00Z None 3");
  Result<core::RuntimeGuardEvidence> back = DecodeStoredGuard(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded record must give the same bytes, which would expose a field lost or
  // altered on the way.
  EXPECT_EQ(*EncodeStoredGuard(*back), *text);
  EXPECT_EQ(back->claims.issued_at, e.claims.issued_at);
  EXPECT_EQ(back->signature, e.signature);
}

TEST_F(PolicyIntentStoreTest, UnreadableStoredRowsAreRefused) {
  ASSERT_TRUE(store_->Claim(kCtx, EntryOf("key-1")));
  const std::string good = *ReceiptMarker(ReceiptOf(4, 2));
  // An unknown key, a second object after the first, and another schema version; each keeps the
  // rest of the valid marker.
  const std::vector<std::string> bad_markers = {
      good.substr(0, good.size() - 1) + R"(,"extra":1})",
      good + " {}",
      R"({"schema_version":2)" + good.substr(good.find(',')),
  };
  for (const std::string& marker : bad_markers) {
    // The marker can stand between single quotes because it contains none.
    Query("UPDATE rsi_policy_intent_operations SET receipt_json='" + marker + "'");
    ExpectError(store_->Claim(kCtx, EntryOf("key-1")), kErrPolicyIntentJournal, marker);
    ExpectError(store_->Complete(kCtx, EntryOf("key-1"), ReceiptOf(4, 2)), kErrPolicyIntentJournal,
                marker);
    // The error is the journal one, not the conflict a completed row gives: the row must be
    // readable before its state counts.
    ExpectError(store_->SaveGuard(kCtx, EntryOf("key-1"), Guard("n"), true),
                kErrPolicyIntentJournal, marker);
  }
  // The receipt is cleared so that the guard, valid JSON without its fields, is the only
  // unreadable part.
  Query("UPDATE rsi_policy_intent_operations SET receipt_json=NULL, guard_json='{}'");
  ExpectError(store_->Claim(kCtx, EntryOf("key-1")), kErrPolicyIntentJournal, "guard");
}

// The cap refuses new claims only while that many intents are live: completed ones free it.
TEST_F(PolicyIntentStoreTest, LiveCapFreesOnCompletion) {
  // Counts i from 0 to 4095, which makes 4096 rows with neither guard nor receipt, all live. The
  // selected values follow the table's column order.
  Query("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(kMaxLivePolicyIntents) +
        ") INSERT INTO rsi_policy_intent_operations SELECT 'first_turn', 'ws-1', 'agent-1', "
        "'session-1', 'bulk-' || i, '" +
        kFingerprintA + "', NULL, NULL, 1, 1 FROM n");
  ASSERT_EQ(Query("SELECT count(*) FROM rsi_policy_intent_operations"), "4096\n");
  ExpectError(store_->Claim(kCtx, EntryOf("new-1")), kErrPolicyIntentJournal, "full");
  // A known identity needs no new row, so a full journal still answers it.
  auto existing = store_->Claim(kCtx, EntryOf("bulk-7"));
  ASSERT_TRUE(existing) << existing.error().Message();
  // Completing one leaves 4095 live, new-1 brings that back to 4096, and new-2 is refused although
  // only live rows count.
  ASSERT_TRUE(store_->Complete(kCtx, EntryOf("bulk-7"), ReceiptOf(1, 1)));
  ASSERT_TRUE(store_->Claim(kCtx, EntryOf("new-1")));
  ExpectError(store_->Claim(kCtx, EntryOf("new-2")), kErrPolicyIntentJournal, "full again");
  // The completed intent still replays.
  auto replay = store_->Claim(kCtx, EntryOf("bulk-7"));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->receipt);
}

}  // namespace
}  // namespace darovidiz::runtimepolicy
