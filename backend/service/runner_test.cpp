/*
 * Runs RunCommand against a real receipts table and a small notes table, on SQLite and PostgreSQL.
 * The fixture operation inserts a note, and its counters show whether the execute or the replay
 * callback ran, while row counts show whether the transaction was kept. Tests steer the operation
 * through fixture members for the clock, the statuses and an empty response. The last test needs
 * no database and checks the mapping from operation to response model name.
 */
#include "service/runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/dialect_fixture.h"
#include "service/sqlcodec.h"
#include "store/sqlstore/schema_testing.h"
#include "store/sqlstore/sqlstore.h"
#include "testutil/testutil.h"

namespace darovidiz::service {
namespace {

namespace sql = platform::sql;

// The one table of the test's own operation (the receipts table comes from the Core schema).
constexpr const char* kTables = R"(
CREATE TABLE notes (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  body VARCHAR(300) NOT NULL
);
)";

// 2024-05-01T10:00:00.000250Z.
constexpr Instant kNow{1714557600, 250000};

// The timestamp is passed as text so that tests can spell the same instant in different ways and
// observe the normalisation.
canonical::Value NoteRequest(std::string_view text, std::string_view created_at) {
  canonical::Object o;
  o.Set("text", canonical::Value(text));
  o.Set("created_at", canonical::Value(created_at));
  return canonical::Value(std::move(o));
}

class RunnerTest : public sql::DialectTest {
 protected:
  void SetUp() override {
    sql::DialectTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be
    // detected here before the database is used.
    if (HasFatalFailure()) return;
    if (dsn_.empty()) GTEST_SKIP() << "no PostgreSQL test database";
    auto receipts = store::sqlstore::CreateReceiptsTable(db_);
    ASSERT_TRUE(receipts) << receipts.error().Message();
    ASSERT_NO_FATAL_FAILURE(MustExec(kTables));
    // The store works on the fixture's own database handle, so the direct queries in the tests
    // read the rows that commands wrote.
    auto made = store::sqlstore::New(db_, sql::DialectName(GetParam()));
    ASSERT_TRUE(made) << made.error().Message();
    store_ = std::move(*made);
    ids_ = 0;
    Options options;
    options.clock = &clock_source_;
    // Counted ids make the receipts predictable: the first one drawn in a test is "receipt-1".
    options.new_id = [this]() -> errors::Result<std::string> {
      return "receipt-" + std::to_string(++ids_);
    };
    auto service = NewWithOptions(store_.get(), options);
    ASSERT_TRUE(service) << service.error().Message();
    service_.emplace(std::move(*service));
  }
  void TearDown() override {
    // The store is still null when SetUp was skipped or failed early, and TearDown has to cope
    // with that.
    if (store_) (void)store_->Close();
    sql::DialectTest::TearDown();
  }

  core::CommandMeta Meta(std::string key = "key-1") const {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = "user-1";
    meta.actor.kind = "human";
    meta.session_id = "session-1";
    meta.idempotency_key = std::move(key);
    return meta;
  }

  // The fixture operation: inserts one note and answers {"note_id", "text"} with status_.
  errors::Result<core::Outcome<std::string>> AddNote(const canonical::Value& request,
                                                     const core::CommandMeta& meta,
                                                     std::string operation = "add_note") {
    // The request is captured by value, so the callback does not depend on the caller's object.
    CommandExecute<std::string> execute =
        [this, request](const core::CallContext&,
                        store::Tx& tx) -> errors::Result<CommandValue<std::string>> {
      // Counted before the insert, so a run that is rolled back later still raises the number, and
      // the next note gets a higher id.
      ++executed_;
      const std::string text(request.AsObject().Find("text")->AsString());
      const std::string id = "note-" + std::to_string(executed_);
      // The statement is written with question marks and rebound to the placeholder style of the
      // dialect under test.
      auto done = tx.Exec(sql::Rebind(tx.Dialect(), "INSERT INTO notes (id, body) VALUES (?, ?)"),
                          {id, text});
      if (!done) return errors::Fail(done.error());
      // The empty response is returned after the insert, so its refusal also tests that the
      // inserted row is rolled back.
      if (empty_response_) return CommandValue<std::string>{text, "", status_, 1};
      canonical::Object receipt;
      receipt.Set("note_id", canonical::Value(id));
      receipt.Set("text", canonical::Value(text));
      auto json = EncodeCanonical(canonical::Value(std::move(receipt)));
      if (!json) return errors::Fail(json.error());
      return CommandValue<std::string>{text, *json, status_, 7};
    };
    CommandReplay<std::string> replay =
        [this](
            const core::CallContext&, store::Tx&,
            const store::IdempotencyRecord& record) -> errors::Result<CommandValue<std::string>> {
      ++replayed_;
      // The value is recovered from the stored response alone, without reading the notes table, as
      // a real replay would rebuild its result from the receipt.
      auto v = canonical::Decode(record.response);
      if (!v) return errors::Fail(v.error());
      return CommandValue<std::string>{std::string(v->AsObject().Find("text")->AsString()),
                                       record.response, replay_status_, 7};
    };
    return RunCommand<std::string>(core::CallContext{}, *service_, operation, request, replay,
                                   execute, meta);
  }

  // The fault of a failed command, as "code status: detail".
  static std::string FaultText(const errors::Result<core::Outcome<std::string>>& r) {
    // The "plain: " prefix marks an error that carries no Fault, so a test cannot confuse it with
    // a coded one.
    if (r) return "ok";
    const core::Fault* f = core::FindFault(r.error());
    if (f == nullptr) return "plain: " + r.error().Message();
    return f->code + " " + std::to_string(f->status) + ": " + f->detail;
  }

  // Reads the first row without a filter, so it suits tests that hold a single receipt. The
  // argument is pasted into the SELECT and may therefore be an expression, such as the CAST that
  // reads the status as text.
  std::string StoredColumn(std::string_view column) {
    auto row = db_.With(platform::sync::Background())
                   .QueryRow("SELECT " + std::string(column) + " FROM idempotency_records");
    auto text = row.Text(0);
    EXPECT_TRUE(text) << text.error().Message();
    return text.value_or("");
  }

  std::unique_ptr<store::sqlstore::Store> store_;
  std::optional<Service> service_;
  Instant clock_ = kNow;
  testutil::VariableClock clock_source_{&clock_};  // reads clock_
  int ids_ = 0;
  int executed_ = 0;
  int replayed_ = 0;
  // The status chosen on a first run; 0 means none, which RunCommand turns into 200 before the
  // receipt is stored.
  int64_t status_ = 201;
  // The status chosen on a replay; 0 lets the stored status through.
  int64_t replay_status_ = 0;
  bool empty_response_ = false;
};

// Covers three calls under one key: a first run, a replay with a different timestamp spelling, and
// a replay that overrides the status.
TEST_P(RunnerTest, FirstRunStoresOneReceiptAndRepeatsReplayIt) {
  const canonical::Value request = NoteRequest("hello", "2024-05-01T10:00:00.000000Z");
  auto first = AddNote(request, Meta());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->http_status, 201);
  EXPECT_EQ(first->value, "hello");
  EXPECT_EQ(first->stream_version, 7);
  EXPECT_EQ(first->canonical_json, R"({"note_id":"note-1","text":"hello"})");

  // The hash is the SHA-256 of the canonical two-key object, with the zero fraction dropped.
  const std::string hashed =
      R"({"operation":"add_note","request":{"created_at":"2024-05-01T10:00:00Z","text":"hello"}})";
  // The expected text has created_at before text, although NoteRequest sets them the other way
  // round, because the canonical form sorts the keys.
  EXPECT_EQ(StoredColumn("request_hash"), platform::crypto::SHA256Hex(hashed));
  EXPECT_EQ(StoredColumn("operation"), "add_note");
  EXPECT_EQ(StoredColumn("id"), "receipt-1");
  // The 250000 nanoseconds of kNow are stored as six fraction digits, .000250.
  EXPECT_EQ(StoredColumn("created_at"), "2024-05-01T10:00:00.000250Z");
  EXPECT_EQ(StoredColumn("CAST(response_status AS VARCHAR(8))"), "201");

  // The same request, its timestamp written without fraction, replays the first run.
  auto again = AddNote(NoteRequest("hello", "2024-05-01T10:00:00Z"), Meta());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 201);  // the stored status: the replay chose none
  EXPECT_EQ(again->value, "hello");
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  // One execution and one replay show that the second call did not run the body again.
  EXPECT_EQ(executed_, 1);
  EXPECT_EQ(replayed_, 1);
  EXPECT_EQ(Count("notes"), 1);
  EXPECT_EQ(Count("idempotency_records"), 1);

  // A replay that chooses its own status reports it.
  replay_status_ = 200;
  auto third = AddNote(request, Meta());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(third->replayed);
  // The receipt still holds 201, so 200 can only come from the replay callback, whose status takes
  // precedence over the stored one.
  EXPECT_EQ(third->http_status, 200);
}

// Varies one part of the command at a time under the same key: the text, the operation name and
// the timestamp.
TEST_P(RunnerTest, AnotherRequestOrOperationUnderTheKeyConflicts) {
  ASSERT_TRUE(AddNote(NoteRequest("hello", "2024-05-01T10:00:00Z"), Meta()));
  const char* want =
      "idempotency_conflict 409: The idempotency key was already used for a different command.";
  EXPECT_EQ(FaultText(AddNote(NoteRequest("other", "2024-05-01T10:00:00Z"), Meta())), want);
  EXPECT_EQ(FaultText(AddNote(NoteRequest("hello", "2024-05-01T10:00:00Z"), Meta(), "add_memo")),
            want);
  // A difference of one microsecond is a different instant. Normalisation drops only a zero
  // fraction, so the hash changes.
  EXPECT_EQ(FaultText(AddNote(NoteRequest("hello", "2024-05-01T10:00:00.000001Z"), Meta())), want);
  // The count stays at one because the conflicts are found before the execute callback is reached.
  EXPECT_EQ(executed_, 1);
  EXPECT_EQ(Count("notes"), 1);
  EXPECT_EQ(Count("idempotency_records"), 1);
  // Another key is another command.
  ASSERT_TRUE(AddNote(NoteRequest("other", "2024-05-01T10:00:00Z"), Meta("key-2")));
  EXPECT_EQ(Count("notes"), 2);
}

// Provokes failures at different stages of a command and checks the tables once at the end, so a
// row left behind by one of them would show up there.
TEST_P(RunnerTest, FailuresWriteNothing) {
  const canonical::Value request = NoteRequest("hello", "2024-05-01T10:00:00Z");

  // The clock is read when the receipt is built, after the body has inserted its note, so this
  // failure depends on the rollback to leave the table empty.
  clock_ = Instant::Zero();
  EXPECT_EQ(FaultText(AddNote(request, Meta())),
            "domain_validation_failed 422: clock returned a zero timestamp");
  clock_ = kNow;

  empty_response_ = true;
  auto empty = AddNote(request, Meta());
  ASSERT_FALSE(empty);
  // The wrapped error must still be recognisable as the store's receipt mismatch, and it must
  // reach the caller without being turned into a Fault.
  EXPECT_TRUE(errors::Is(empty.error(), store::kErrReceiptMismatch)) << empty.error().Message();
  EXPECT_EQ(core::FindFault(empty.error()), nullptr);
  EXPECT_EQ(empty.error().Message(),
            "receipt does not match command admission: service response is not JSON");
  empty_response_ = false;

  // An empty key is refused by ValidateMeta, before the hash is computed or a transaction is
  // opened.
  core::CommandMeta no_key = Meta("");
  EXPECT_EQ(FaultText(AddNote(request, no_key)),
            "domain_validation_failed 422: session identity and idempotency_key are required");

  canonical::Object bad;
  bad.Set("text", canonical::Value("x"));
  // A lone 0xFF byte is not valid UTF-8, so the canonical encoder refuses the request and the
  // command fails while hashing.
  bad.Set("created_at", canonical::Value(std::string("\xff")));
  auto refused = AddNote(canonical::Value(std::move(bad)), Meta());
  // Only the code and status prefix are compared, because the rest of the text comes from the
  // encoder.
  EXPECT_EQ(FaultText(refused).rfind("domain_validation_failed 422: ", 0), 0u)
      << FaultText(refused);

  EXPECT_EQ(Count("notes"), 0);
  EXPECT_EQ(Count("idempotency_records"), 0);

  // After the failures the key is still free.
  status_ = 0;
  // The same request and key are used again. A receipt left by an earlier failure would make this
  // a replay, so replayed being false shows that the key is free.
  auto ok = AddNote(request, Meta());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(ok->replayed);
  EXPECT_EQ(ok->http_status, 200);
  // The status is 0 here, and the receipt must hold the default of 200 that was filled in before
  // storing.
  EXPECT_EQ(StoredColumn("CAST(response_status AS VARCHAR(8))"), "200");
}

// Checks which name is stored with a receipt, and that a replay compares against that name.
TEST_P(RunnerTest, ReceiptsCarryTheResponseModelName) {
  const canonical::Value request = NoteRequest("goal", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(AddNote(request, Meta(), "create_goal"));
  EXPECT_EQ(StoredColumn("operation"), "Goal");
  auto replay = AddNote(request, Meta(), "create_goal");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);

  // A stored receipt under another model name is refused, and nothing changes.
  MustExec("UPDATE idempotency_records SET operation = 'CheckpointReceipt'");
  // The request hash still matches after the update, so the call gets past the conflict check and
  // is stopped by the model name check on replay.
  EXPECT_EQ(FaultText(AddNote(request, Meta(), "create_goal")),
            "integrity_error 422: idempotency receipt has an unexpected response model");
  EXPECT_EQ(Count("notes"), 1);

  ASSERT_TRUE(AddNote(request, Meta("key-2"), "freeze_front_goal_start"));
  // Two receipts exist by now, so this row is selected by its key instead of through StoredColumn.
  auto row =
      db_.With(platform::sync::Background())
          .QueryRow("SELECT operation FROM idempotency_records WHERE idempotency_key = 'key-2'");
  auto op = row.Text(0);
  ASSERT_TRUE(op) << op.error().Message();
  EXPECT_EQ(*op, "freeze_front_goal_start");
}

// Runs every RunnerTest case once per dialect; the PostgreSQL runs are skipped when no test
// database is configured.
INSTANTIATE_TEST_SUITE_P(Dialects, RunnerTest,
                         testing::Values(sql::Dialect::kSQLite, sql::Dialect::kPostgreSQL),
                         sql::DialectLabel);

// Several operations may share one model name, and an operation without a model keeps its own
// name. The "Create_goal" entry shows that the lookup is case-sensitive: it comes back unchanged,
// not as "Goal".
TEST(ResponseModelNameTest, Table) {
  struct Case {
    const char* operation;
    const char* want;
  } cases[] = {
      {"checkpoint", "CheckpointReceipt"},
      {"resume_goal", "ResumeBundle"},
      {"create_goal", "Goal"},
      {"update_goal", "Goal"},
      {"transition_goal", "Goal"},
      {"check_drift", "DriftCheckResponse"},
      {"resolve_drift", "DriftResolutionReceipt"},
      {"create_session", "SessionReceipt"},
      {"bind_session_root", "SessionReceipt"},
      {"bind_base_policy_root", "SessionReceipt"},
      {"revise_session_rsi_policy", "SessionReceipt"},
      {"write_memories", "_MemoryBatch"},
      {"resolve_conflict", "Conflict"},
      {"admit_rsi_child_session", "SessionChildAdmissionReceipt"},
      {"admit_explicit_child_session", "admit_explicit_child_session"},
      {"freeze_front_goal_start", "freeze_front_goal_start"},
      {"Create_goal", "Create_goal"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResponseModelName(c.operation), c.want) << c.operation;
}

}  // namespace
}  // namespace darovidiz::service
