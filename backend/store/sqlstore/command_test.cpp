// Commands, replays, conflicts and roll-backs on both engines.
#include <gtest/gtest.h>

#include <regex>

#include "store/sqlstore/internal.h"
#include "store/sqlstore/store_fixture.h"

namespace darovidiz::store::sqlstore {
namespace {

using sql::Dialect;

// The callbacks hold this by reference, so it has to outlive the commands that use them.
struct Calls {
  int replays = 0;
  int executes = 0;
};

// Callbacks that count their calls; Execute inserts goal "g-<key>" and returns the receipt.
CommandCallbacks Counting(Calls& calls, IdempotencyRecord receipt, std::string goal_id = "g1") {
  CommandCallbacks cb;
  cb.replay = [&calls](store::Tx&, const IdempotencyRecord& stored) -> Result<std::string> {
    ++calls.replays;
    // Wraps the stored response so that a test can see which callback produced the output:
    // {"ok":true} comes back as {"replayed":{"ok":true}}.
    return "{\"replayed\":" + stored.response + "}";
  };
  // The receipt and goal id are captured by value, so later changes to the caller's receipt do not
  // reach callbacks already made.
  cb.execute = [&calls, receipt, goal_id](store::Tx& tx) -> Result<IdempotencyRecord> {
    ++calls.executes;
    // Rebind turns the question mark into the placeholder of the transaction's dialect, so one
    // statement serves both engines.
    DZ_TRY(tx.Exec(sql::Rebind(tx.Dialect(),
                               "INSERT INTO goals (id, workspace, goal_version, "
                               "stream_version, updated_at) VALUES (?, 'ws', 1, 1, 'now')"),
                   {goal_id}));
    return receipt;
  };
  return cb;
}

using CommandTest = StoreTest;

// Follows a first command from its result to the stored row, comparing both with the admission and
// the receipt.
TEST_P(CommandTest, NewKeyCommitsRowsAndRecord) {
  Calls calls;
  // The spaces after the colons and the comma are deliberate: a store that parsed and rewrote the
  // JSON would lose them, and the comparisons below would fail.
  IdempotencyRecord receipt = Receipt(R"({"goal_id": "g1", "version": 1})");
  receipt.response_status = 201;
  auto got = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"},
                             Counting(calls, receipt));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(calls.executes, 1);
  EXPECT_EQ(calls.replays, 0);
  EXPECT_FALSE(got->replayed);
  EXPECT_EQ(got->response_json, R"({"goal_id": "g1", "version": 1})");
  const IdempotencyRecord& r = got->record;
  // The id has the form of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      r.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.id;
  EXPECT_EQ(r.workspace_id, "ws");
  EXPECT_EQ(r.idempotency_key, "key-1");
  EXPECT_EQ(r.request_hash, "hash-1");
  EXPECT_EQ(r.operation, "GoalReceipt");  // the record's own, not the admission's

  EXPECT_EQ(Count("goals"), 1);
  auto row = db_.With(platform::sync::Background())
                 .QueryRow(
                     "SELECT id, workspace, operation, idempotency_key, request_hash, response, "
                     "response_status, created_at, expires_at FROM idempotency_records");
  std::string id, workspace, operation, key, hash, response, created_at;
  // Both columns may be null, so they are scanned into optionals; expires_at comes back empty as
  // the receipt sets none.
  std::optional<int64_t> status;
  std::optional<std::string> expires_at;
  auto scanned = row.Scan(&id, &workspace, &operation, &key, &hash, &response, &status, &created_at,
                          &expires_at);
  ASSERT_TRUE(scanned) << scanned.error().Message();
  EXPECT_EQ(id, r.id);
  EXPECT_EQ(workspace, "ws");
  EXPECT_EQ(operation, "GoalReceipt");
  EXPECT_EQ(key, "key-1");
  EXPECT_EQ(hash, "hash-1");
  EXPECT_EQ(response, R"({"goal_id": "g1", "version": 1})");  // kept byte for byte
  EXPECT_EQ(status, 201);
  EXPECT_EQ(created_at, "2025-01-31T09:05:07.123456Z");
  EXPECT_EQ(expires_at, std::nullopt);
  // SQLite has no separate JSON column type, so this check is for PostgreSQL alone.
  if (!sqlite()) {
    // A json column, holding a JSON object rather than a string or bytes.
    auto kind = db_.With(platform::sync::Background())
                    .QueryRow("SELECT json_typeof(response) FROM idempotency_records")
                    .Text(0);
    ASSERT_TRUE(kind) << kind.error().Message();
    EXPECT_EQ(*kind, "object");
  }
}

TEST_P(CommandTest, SameKeyAndHashReplaysTheStoredRecord) {
  Calls calls;
  IdempotencyRecord receipt = Receipt();
  receipt.id = "rec-1";
  receipt.response_status = 200;
  receipt.expires_at = Instant{1000, 0};  // long past: replayed all the same
  auto first = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"},
                               Counting(calls, receipt));
  ASSERT_TRUE(first) << first.error().Message();

  // The same key and hash under another operation name still replays: the lookup, the
  // comparison and the stored row ignore the admission's operation.
  for (const char* operation : {"CreateGoal", "UpdateGoal"}) {
    auto again = store_->Command(sync::Background(), {"ws", operation, "key-1", "hash-1"},
                                 Counting(calls, receipt));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->replayed);
    EXPECT_EQ(again->response_json, R"({"replayed":{"ok":true}})");
    // The first result holds the instant as execute returned it, while a replay reads it from the
    // row. The copy is therefore cut to whole microseconds before the two are compared; every
    // other field must match exactly.
    IdempotencyRecord want = first->record;
    want.created_at = Instant{kT1.seconds, 123456000};  // stored to the microsecond
    EXPECT_EQ(again->record, want);
  }
  // Three commands ran the body once and replayed it twice, with one record stored.
  EXPECT_EQ(calls.executes, 1);
  EXPECT_EQ(calls.replays, 2);
  EXPECT_EQ(Count("idempotency_records"), 1);
}

// The key is looked up within its workspace. The same key with another hash is refused there, but
// counts as new in a second workspace.
TEST_P(CommandTest, OtherHashUnderTheKeyIsAConflictAndOtherWorkspacesAreIndependent) {
  Calls calls;
  ASSERT_TRUE(store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"},
                              Counting(calls, Receipt())));
  // The goal id "g2" differs from the first command's, so a body that ran by mistake would not be
  // hidden by a clash of goal ids. The unchanged counters show that neither callback was called.
  auto conflict = store_->Command(sync::Background(), {"ws", "UpdateGoal", "key-1", "hash-2"},
                                  Counting(calls, Receipt(), "g2"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(errors::Is(conflict.error(), kErrIdempotencyConflict));
  EXPECT_EQ(conflict.error().Message(), "idempotency conflict");
  EXPECT_EQ(calls.executes, 1);
  EXPECT_EQ(calls.replays, 0);

  // Same operation, key and hash as the refused command; the workspace is the one difference, and
  // it makes the command succeed.
  auto elsewhere = store_->Command(sync::Background(), {"ws-2", "UpdateGoal", "key-1", "hash-2"},
                                   Counting(calls, Receipt(), "g2"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  EXPECT_FALSE(elsewhere->replayed);
  EXPECT_EQ(elsewhere->record.workspace_id, "ws-2");
  EXPECT_EQ(calls.executes, 2);
  EXPECT_EQ(Count("idempotency_records"), 2);
}

TEST_P(CommandTest, RefusalsBeforeAnyTransaction) {
  // With the handle closed, anything that began a transaction would fail with kErrClosed.
  ASSERT_TRUE(db_.Close());
  Calls calls;
  struct Case {
    const char* name;
    Admission admission;
    CommandCallbacks callbacks;
    std::string want;
  };
  CommandCallbacks no_replay = Counting(calls, Receipt());
  // Clearing one callback at a time shows that both are required up front, although a single
  // command would use just one of them.
  no_replay.replay = nullptr;
  CommandCallbacks no_execute = Counting(calls, Receipt());
  no_execute.execute = nullptr;
  const Case cases[] = {
      {"no request hash",
       {"ws", "CreateGoal", "key", ""},
       Counting(calls, Receipt()),
       "invalid command admission"},
      {"no workspace",
       {"", "CreateGoal", "key", "h"},
       Counting(calls, Receipt()),
       "invalid command admission"},
      {"no replay",
       {"ws", "CreateGoal", "key", "h"},
       no_replay,
       "command replay and execute callbacks are required"},
      {"no execute",
       {"ws", "CreateGoal", "key", "h"},
       no_execute,
       "command replay and execute callbacks are required"},
      {"nothing",
       {"ws", "CreateGoal", "key", "h"},
       {},
       "command replay and execute callbacks are required"},
  };
  for (const Case& c : cases) {
    auto got = store_->Command(sync::Background(), c.admission, c.callbacks);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The message was compared above; this checks that callers can also recognise the refusal by its
  // sentinel.
  EXPECT_TRUE(errors::Is(
      store_->Command(sync::Background(), cases[0].admission, cases[0].callbacks).error(),
      kErrInvalidCommandAdmission));
  // White space is a valid admission: it reaches the (closed) database.
  auto spaces =
      store_->Command(sync::Background(), {" ", " ", " ", " "}, Counting(calls, Receipt()));
  ASSERT_FALSE(spaces);
  EXPECT_TRUE(errors::Is(spaces.error(), sql::kErrClosed)) << spaces.error().Message();
  // Neither a refused command nor one that met the closed handle may call a callback.
  EXPECT_EQ(calls.executes + calls.replays, 0);
}

// Each case makes the command fail after its body has already written a goal, so the roll-back has
// something to undo.
TEST_P(CommandTest, AFailedCommandLeavesNothingBehind) {
  const Error body_failed("body failed");
  struct Case {
    const char* name;
    // Null in the body-error case, where execute returns before the edit would be called.
    std::function<void(IdempotencyRecord&)> edit;  // applied to the returned receipt
    bool fail_body;
    std::string want;
  };
  const std::string mismatch = "receipt does not match command admission: ";
  const Case cases[] = {
      {"body error", nullptr, true, "body failed"},
      {"other workspace", [](auto& r) { r.workspace_id = "ws-2"; }, false,
       mismatch + "workspace differs"},
      {"other key", [](auto& r) { r.idempotency_key = "key-2"; }, false,
       mismatch + "idempotency key differs"},
      {"other hash", [](auto& r) { r.request_hash = "hash-2"; }, false,
       mismatch + "request hash differs"},
      {"no operation", [](auto& r) { r.operation.clear(); }, false,
       mismatch + "response operation/type is required"},
      {"empty response", [](auto& r) { r.response.clear(); }, false,
       mismatch + "response is not JSON"},
      {"response not JSON", [](auto& r) { r.response = "{\"a\":}"; }, false,
       mismatch + "response is not JSON"},
      {"two documents", [](auto& r) { r.response = "{} {}"; }, false,
       mismatch + "response is not JSON"},
      {"no created_at", [](auto& r) { r.created_at = Instant::Zero(); }, false,
       mismatch + "created_at is required"},
  };
  for (const Case& c : cases) {
    CommandCallbacks cb;
    cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
    cb.execute = [&](store::Tx& tx) -> Result<IdempotencyRecord> {
      DZ_TRY(tx.Exec(sql::Rebind(tx.Dialect(),
                                 "INSERT INTO goals (id, workspace, goal_version, "
                                 "stream_version, updated_at) VALUES (?, ?, 1, 1, 'now')"),
                     {"g1", "ws"}));
      // Returned after the insert, so the error must also undo a write that had succeeded.
      if (c.fail_body) return errors::Fail(body_failed);
      IdempotencyRecord r = Receipt();
      c.edit(r);
      return r;
    };
    // Every case uses the same key and hash. A record left behind by one case would turn the next
    // into a replay, which succeeds, and the test would fail there.
    auto got = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"}, cb);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    if (c.fail_body) {
      // The very same error is expected, not one wrapped or rebuilt with equal text, so callers
      // can compare it with their own.
      EXPECT_TRUE(got.error().SameAs(body_failed)) << "callback errors come back unchanged";
    } else {
      // The detail after the prefix varies by case, but the sentinel is the same for all
      // mismatches.
      EXPECT_TRUE(errors::Is(got.error(), kErrReceiptMismatch)) << c.name;
    }
    EXPECT_EQ(Count("goals"), 0) << c.name;
    EXPECT_EQ(Count("idempotency_records"), 0) << c.name;
  }
}

TEST_P(CommandTest, AReplayThatIsNotJSONIsRolledBack) {
  Calls calls;
  // Commits the record and a goal stamped "now", which the replays below try to change.
  ASSERT_TRUE(store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"},
                              Counting(calls, Receipt())));
  const Error replay_failed("replay failed");
  struct Case {
    const char* name;
    Result<std::string> output;
    std::string want;
  };
  const Case cases[] = {
      {"empty", std::string(), "replay projection is not JSON"},
      {"not JSON", std::string("{'a':1}"), "replay projection is not JSON"},
      {"error", errors::Fail(replay_failed), "replay failed"},
  };
  for (const Case& c : cases) {
    CommandCallbacks cb = Counting(calls, Receipt());
    cb.replay = [&](store::Tx& tx, const IdempotencyRecord&) -> Result<std::string> {
      // The replay writes before it gives its output, so a refused output must also undo this
      // update. The goal still reads "now" afterwards.
      DZ_TRY(tx.Exec("UPDATE goals SET updated_at = 'replayed'"));
      return c.output;
    };
    auto got = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"}, cb);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    auto updated =
        db_.With(platform::sync::Background()).QueryRow("SELECT updated_at FROM goals").Text(0);
    EXPECT_EQ(updated.value_or("?"), "now") << c.name << ": the replay's write must not persist";
  }
  // Just the first command ran the body; a failing replay does not fall back to executing it
  // again.
  EXPECT_EQ(calls.executes, 1);
}

TEST_P(CommandTest, UniqueViolationOfTheRecordPassesThrough) {
  // A body that wrote the record itself: the store's insert meets the unique key.
  // On PostgreSQL the command runs once more (a unique violation may be a lost race), then the
  // database's error comes back as it is: not as a command lost to a concurrent writer.
  CommandCallbacks cb;
  int executes = 0;
  cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  // Counts attempts, because the store may call the body more than once for a single command. A
  // body must therefore have no effects outside its transaction that cannot be repeated.
  cb.execute = [&executes](store::Tx& tx) -> Result<IdempotencyRecord> {
    ++executes;
    // Takes the same workspace and key as the command, so the store's own insert of the record
    // fails. On PostgreSQL the first attempt must be rolled back before the second, or that one
    // would find this record with a matching hash and replay it.
    DZ_TRY(tx.Exec(
        sql::Rebind(tx.Dialect(),
                    "INSERT INTO idempotency_records (id, workspace, operation, idempotency_key, "
                    "request_hash, response, created_at) VALUES ('other', 'ws', 'X', 'key-1', "
                    "'hash-1', '{}', 'now')")));
    return Receipt();
  };
  auto got = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "hash-1"}, cb);
  ASSERT_FALSE(got);
  EXPECT_TRUE(sql::IsUniqueViolation(got.error())) << got.error().Message();
  EXPECT_FALSE(errors::Is(got.error(), store::kErrConcurrentWrite)) << got.error().Message();
  // Two runs on PostgreSQL and one on SQLite, where the write lock is held from the start and no
  // other writer can slip in between the lookup and the insert.
  EXPECT_EQ(executes, GetParam() == Dialect::kPostgreSQL ? 2 : 1);
  // The row the body inserted is gone too, so the last attempt was rolled back as a whole.
  EXPECT_EQ(Count("idempotency_records"), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CommandTest,
                         testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::store::sqlstore
