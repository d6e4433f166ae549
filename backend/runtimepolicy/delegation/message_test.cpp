/*
 * Checks the message store on a real SQLite file and the bridge that sends over it, with the
 * host's message port faked. The store tests steer time through a fixture clock and read rows back
 * with the sqlite3 command line, so an expectation rests on what reached the file and not on the
 * store's own answers. The bridge tests add an admitted child session, send as either side, and
 * compare three things that must agree: the JSON answer, the requests the fake host saw, and the
 * row's status. Statuses move in order, so a test that needs a late one first walks the row
 * through the earlier ones or writes it by SQL.
 */
#include "runtimepolicy/delegation/message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/delegation/delegation_testing.h"
#include "runtimepolicy/policy.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::delegation {
namespace {

namespace oracle = platform::oracle;
namespace host = sessionhost::host;

// Sixty-four lowercase hex digits, the shape of a SHA-256 digest. The store takes the digest from
// its caller, so the store tests need no real body behind it.
const std::string kDigest(64, 'a');

// A success answers false here, so EXPECT_TRUE(IsCapability(...)) fails both on an unexpected
// success and on some other error.
bool IsCapability(const errors::Status& s) {
  return !s && s.error().SameAs(kErrCapabilityUnavailable);
}
template <typename T>
bool IsCapability(const errors::Result<T>& r) {
  return !r && r.error().SameAs(kErrCapabilityUnavailable);
}

// Runs in a process of its own, so it sees only what is committed to the file. Rows come back with
// columns joined by "|" and a newline after each; a statement that yields no rows gives "". A
// command that fails gives "?", which no expectation here equals, so the failure shows up as a
// mismatch.
std::string SQL(const std::string& path, const std::string& query) {
  return oracle::RunCommand({"sqlite3", path, query}).value_or("?");
}

// Each test gets its own directory and an open store. The store's clock and log refer back to this
// object, so a test moves time by assigning now_ms_ and reads reported codes from logged_.
class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("messages.sqlite3");
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }
  // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
  // handed back as null; callers that go on to use the store must check for that. Opening again on
  // the same path is how the tests imitate a restart.
  std::unique_ptr<MessageStore> Open() {
    // Both callbacks capture this and not a value: a later change of now_ms_ reaches a store that
    // is already open.
    auto s = MessageStore::New(
        path_, [this] { return platform::time::Instant::FromUnixMillis(now_ms_); },
        [this](std::string_view code, const errors::Error&) { logged_.emplace_back(code); });
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Folds the result into one string, so a test compares a status and an error the same way. The
  // defaults describe one parent instruction; a test overrides just the field it is about.
  std::string Reserve(std::string_view id, std::string_view source = "parent-1",
                      std::string_view target = "child-1", std::string_view kind = "instruction",
                      std::string_view digest = kDigest) {
    auto r = store_->Reserve(Ctx(), id, source, target, kind, digest);
    return r ? *r : "error: " + r.error().Message();
  }
  static platform::sync::Context Ctx() { return platform::sync::Background(); }

  testutil::TempDir dir_;
  std::string path_;
  int64_t now_ms_ = 1000;
  std::vector<std::string> logged_;
  // Declared last and so destroyed first, while the clock value, the log vector and the directory
  // it uses still exist.
  std::unique_ptr<MessageStore> store_;
};

// Computes the id a second time in Python, so a change to the label, the separators or the cut at
// 48 digits is caught even if the C++ stays consistent with itself. Stored rows are found by this
// id; a different derivation would no longer find them and would treat a known message as new.
TEST(StoredMessageIDTest, MatchesPython) {
  auto want = oracle::RunPython(
      "import hashlib,sys\n"
      "m=b'vantorel.rsi.message.v2\\0'+sys.argv[1].encode()+b'\\0'+sys.argv[2].encode()\n"
      "print('msg_'+hashlib.sha256(m).hexdigest()[:48])",
      {"parent-1", "m-1"});
  ASSERT_TRUE(want);
  // Python's print ends its line, hence the newline added to the C++ side.
  EXPECT_EQ(StoredMessageID("parent-1", "m-1") + "\n", *want);
  // Four characters of "msg_" and 48 hex digits make 52.
  EXPECT_EQ(StoredMessageID("parent-1", "m-1").size(), 52u);
  // The sender is part of the hash, so two sessions may both use "m-1" without meeting in one row.
  EXPECT_NE(StoredMessageID("parent-1", "m-1"), StoredMessageID("parent-2", "m-1"));
}

TEST_F(MessageStoreTest, OpensOnlyPrivateRegularFilesOfAnExistingDirectory) {
  // A new file holds both tables, the version row and the relation index.
  EXPECT_EQ(SQL(path_, "SELECT key, value FROM rsi_message_metadata"), "schema_version|1\n");
  // SQLite records indexes it makes itself for a key constraint with a NULL sql column; the filter
  // keeps the ones created by a statement.
  EXPECT_EQ(SQL(path_,
                "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                "tbl_name = 'rsi_messages' AND sql IS NOT NULL"),
            "rsi_messages_relation\n");
  ASSERT_TRUE(store_->Close());
  ASSERT_NE(Open(), nullptr);  // again, unchanged

  std::filesystem::create_directory(dir_.Join("real"));
  // The link leads to a real, usable directory, so the refusal below can only come from the link
  // itself. The leaf link likewise points at a good message file.
  std::filesystem::create_directory_symlink(dir_.Join("real"), dir_.Join("link"));
  std::filesystem::create_directory(dir_.Join("leaf-dir"));
  std::filesystem::create_symlink(path_, dir_.Join("leaf-link"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"relative", "messages.sqlite3"},
      {"empty", ""},
      {"missing parent", dir_.Join("absent/messages.sqlite3")},
      {"parent through a link", dir_.Join("link/messages.sqlite3")},
      {"leaf a directory", dir_.Join("leaf-dir")},
      {"leaf a link", dir_.Join("leaf-link")},
  };
  // Opens with neither clock nor log, so a refusal must not depend on either being given.
  for (const auto& [label, path] : refused) {
    EXPECT_TRUE(IsCapability(MessageStore::New(path))) << label;
  }
  // A refused path must leave nothing behind: the missing parent is not created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("absent")));
}

// Covers files that hold tables before the store first sees them. An unknown layout is refused,
// whether the version row is missing or differs, while a version 1 file that lacks just the index
// is completed in place.
TEST_F(MessageStoreTest, RefusesForeignSchemasAndAddsAMissingIndex) {
  ASSERT_TRUE(store_->Close());
  struct Case {
    std::string label, setup;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a message table without metadata",
       "CREATE TABLE rsi_messages (message_id TEXT PRIMARY KEY) WITHOUT ROWID", false},
      {"a later version",
       "CREATE TABLE rsi_message_metadata (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) "
       "WITHOUT ROWID; INSERT INTO rsi_message_metadata VALUES ('schema_version','2')",
       false},
      {"version 1 without the relation index",
       "CREATE TABLE rsi_message_metadata (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) "
       "WITHOUT ROWID; INSERT INTO rsi_message_metadata VALUES ('schema_version','1'); "
       "CREATE TABLE rsi_messages (message_id TEXT PRIMARY KEY NOT NULL, source_session_id TEXT "
       "NOT NULL, target_session_id TEXT NOT NULL, kind TEXT NOT NULL, body_digest TEXT NOT "
       "NULL, status TEXT NOT NULL, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT "
       "NULL) WITHOUT ROWID",
       true},
  };
  // Each case has its own file, so tables set up for one cannot decide the outcome of the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir_.Join("case-" + std::to_string(i) + ".sqlite3");
    ASSERT_TRUE(oracle::RunCommand({"sqlite3", path, cases[i].setup})) << cases[i].label;
    auto got = MessageStore::New(path);
    EXPECT_EQ(static_cast<bool>(got), cases[i].opens) << cases[i].label;
    if (!cases[i].opens) {
      EXPECT_TRUE(IsCapability(got)) << cases[i].label;
    }
    if (cases[i].opens) {
      // Reads sqlite_master after the open, since a successful New alone would not show that the
      // index was added.
      EXPECT_EQ(SQL(path,
                    "SELECT count(*) FROM sqlite_master WHERE name = "
                    "'rsi_messages_relation'"),
                "1\n")
          << cases[i].label;
    }
  }
}

TEST_F(MessageStoreTest, ReservesOnceAndRefusesOtherFields) {
  const std::string id = StoredMessageID("parent-1", "m-1");
  EXPECT_EQ(Reserve(id), "reserved");
  // Time moves between the two calls, so a second insert or a touched row would show 2000 in the
  // final query, which expects 1000 for both times.
  now_ms_ = 2000;
  EXPECT_EQ(Reserve(id), "reserved");
  // Each entry differs from the stored row in exactly one field: source, target, kind, then
  // digest. Every one of the four comparisons is thus tested alone, and dropping one from Reserve
  // fails its own entry.
  const std::vector<std::vector<std::string>> others = {
      {"parent-2", "child-1", "instruction", kDigest},
      {"parent-1", "child-2", "instruction", kDigest},
      {"parent-1", "child-1", "result", kDigest},
      {"parent-1", "child-1", "instruction", std::string(64, 'b')},
  };
  for (const auto& o : others) {
    EXPECT_TRUE(IsCapability(store_->Reserve(Ctx(), id, o[0], o[1], o[2], o[3])))
        << o[0] << o[1] << o[2];
  }
  EXPECT_EQ(SQL(path_,
                "SELECT source_session_id, target_session_id, kind, status, created_at_ms, "
                "updated_at_ms FROM rsi_messages"),
            "parent-1|child-1|instruction|reserved|1000|1000\n");
}

// Walks one row from reserved through dispatching to ambiguous. Move names the status it expects,
// so a caller holding an outdated view cannot overwrite a later outcome.
TEST_F(MessageStoreTest, MovesByCompareAndSet) {
  const std::string id = StoredMessageID("parent-1", "m-1");
  ASSERT_EQ(Reserve(id), "reserved");
  now_ms_ = 1500;
  EXPECT_TRUE(store_->Move(Ctx(), id, "reserved", "dispatching"));
  EXPECT_TRUE(store_->Move(Ctx(), id, "reserved", "dispatching"));  // its repeat
  EXPECT_TRUE(store_->Move(Ctx(), id, "dispatching", "ambiguous"));
  // Reserve on a known id reports the current status; this is how a repeated send learns what
  // became of the first.
  EXPECT_EQ(Reserve(id), "ambiguous");
  // "ambiguous" is final.
  EXPECT_TRUE(IsCapability(store_->Move(Ctx(), id, "dispatching", "delivered")));
  // An id with no row must be an error and not a silent success, although an UPDATE matching no
  // rows is no error in SQL.
  EXPECT_TRUE(IsCapability(store_->Move(Ctx(), "msg_absent", "reserved", "dispatching")));
  EXPECT_EQ(SQL(path_, "SELECT status, updated_at_ms FROM rsi_messages"), "ambiguous|1500\n");
}

// Imitates a process that stopped with one message in flight and one merely reserved. Only the
// first may have reached its recipient, so only it loses the chance to be sent; the reserved one
// keeps its status and its old time.
TEST_F(MessageStoreTest, RowsLeftDispatchingBecomeAmbiguousWhenTheStoreOpens) {
  const std::string flying = StoredMessageID("parent-1", "m-1");
  const std::string held = StoredMessageID("parent-1", "m-2");
  ASSERT_EQ(Reserve(flying), "reserved");
  ASSERT_EQ(Reserve(held), "reserved");
  ASSERT_TRUE(store_->Move(Ctx(), flying, "reserved", "dispatching"));
  ASSERT_TRUE(store_->Close());
  // A time far from the first writes shows that the open stamps the row it moves: 9000 against the
  // untouched 1000.
  now_ms_ = 9000;
  store_ = Open();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(SQL(path_, "SELECT status, updated_at_ms FROM rsi_messages ORDER BY status"),
            "ambiguous|9000\nreserved|1000\n");
  EXPECT_TRUE(logged_.empty());
}

// A move the file refuses at open is logged; the row stays in flight, which refuses every
// resend all the same, and the store still opens.
TEST_F(MessageStoreTest, AFailedMoveAtOpenIsLoggedAndTheStoreStillOpens) {
  const std::string flying = StoredMessageID("parent-1", "m-1");
  ASSERT_EQ(Reserve(flying), "reserved");
  ASSERT_TRUE(store_->Move(Ctx(), flying, "reserved", "dispatching"));
  ASSERT_TRUE(store_->Close());
  // The trigger aborts each UPDATE on the table while inserts and reads still work. It is added
  // after the close, so the first thing it meets is the recovery at the next open.
  ASSERT_EQ(SQL(path_,
                "CREATE TRIGGER refuse_moves BEFORE UPDATE ON rsi_messages "
                "BEGIN SELECT RAISE(ABORT, 'moves refused'); END"),
            "");
  store_ = Open();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(logged_, std::vector<std::string>{"rsi_message_dispatching_unresolved"});
  // Answering for a known id needs no UPDATE, so the trigger does not get in the way. The status
  // is still "dispatching", not "reserved", and that is what keeps a sender from dispatching
  // again.
  EXPECT_EQ(Reserve(flying), "dispatching");
}

TEST_F(MessageStoreTest, ProjectsTheRelation) {
  // A pair that never exchanged a message is a success with count 0 and no latest, not an error.
  auto empty = store_->ProjectRelation(Ctx(), "parent-1", "child-1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0);
  EXPECT_FALSE(empty->latest);

  const std::string a = StoredMessageID("parent-1", "m-1");
  ASSERT_EQ(Reserve(a), "reserved");
  // Creation at 1000 and delivery at 1200 differ, so the projection below cannot pass with the two
  // times swapped.
  now_ms_ = 1200;
  ASSERT_TRUE(store_->Move(Ctx(), a, "reserved", "dispatching"));
  ASSERT_TRUE(store_->Move(Ctx(), a, "dispatching", "delivered"));
  auto one = store_->ProjectRelation(Ctx(), "parent-1", "child-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count, 1);
  ASSERT_TRUE(one->latest);
  // One counted message gives sequence 0. The row's "delivered" appears as "acknowledged", with
  // its update time as the moment of acknowledgement; the acknowledgement digest stays empty.
  EXPECT_EQ(*one->latest, (MessageProjection{"parent_to_child", "instruction", "acknowledged",
                                             kDigest, 0, std::nullopt, 1000, 1200}));
  // The child's two reports at one instant: the larger stored id is the latest; a rejected row
  // and another child's rows do not count.
  now_ms_ = 3000;
  const std::string b = StoredMessageID("child-1", "r-1");
  const std::string c = StoredMessageID("child-1", "r-2");
  ASSERT_EQ(Reserve(b, "child-1", "parent-1", "result"), "reserved");
  ASSERT_EQ(Reserve(c, "child-1", "parent-1", "status"), "reserved");
  ASSERT_EQ(Reserve(StoredMessageID("parent-1", "m-9"), "parent-1", "child-2"), "reserved");
  // Written by SQL with creation time 5000, later than every other row: if rejected rows were not
  // left out, this one would be the latest and the count would be 4.
  ASSERT_EQ(SQL(path_,
                "INSERT INTO rsi_messages VALUES ('msg_z','parent-1','child-1',"
                "'instruction','" +
                    kDigest + "','rejected',5000,5000)"),
            "");
  auto three = store_->ProjectRelation(Ctx(), "parent-1", "child-1");
  ASSERT_TRUE(three);
  // The parent's first message and the child's two reports. The rejected row and the message to
  // child-2 stay out.
  EXPECT_EQ(three->count, 3);
  // Which of two hashes is larger cannot be read off the ids, so the test works out the winner by
  // the same rule, the larger stored id, and derives the expected kind from it.
  const std::string& later = std::max(b, c);
  EXPECT_EQ(three->latest->kind, later == b ? "result" : "status");
  EXPECT_EQ(three->latest->direction, "child_to_parent");
  EXPECT_EQ(three->latest->delivery_state, "held");
  // Count 3 minus one. The latest is still only reserved, which clients see as "held" with no
  // acknowledgement time.
  EXPECT_EQ(three->latest->sequence, 2);
  EXPECT_FALSE(three->latest->acknowledged_at_ms);

  // A session paired with itself, an empty id, one of 161 characters, and ids with white space at
  // the front or the end.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"parent-1", "parent-1"},
      {"", "child-1"},
      {std::string(161, 'p'), "child-1"},
      {" parent-1", "child-1"},
      {"parent-1\t", "child-1"}};
  for (const auto& [p, c2] : refused) {
    EXPECT_TRUE(IsCapability(store_->ProjectRelation(Ctx(), p, c2))) << p << "/" << c2;
  }
  // A latest row that breaks the record's rules fails the projection.
  ASSERT_EQ(SQL(path_,
                "INSERT INTO rsi_messages VALUES ('msg_zz','parent-1','child-1',"
                "'reply','not-a-digest','delivered',6000,6000)"),
            "");
  // The row inserted at 6000 is now the latest, so its bad fields are the ones the projection
  // reads. The answer is an error and not a projection of the next older row.
  EXPECT_TRUE(IsCapability(store_->ProjectRelation(Ctx(), "parent-1", "child-1")));
}

TEST_F(MessageStoreTest, ProvesOnlyADeliveredReportOfTheChild) {
  // Takes a row through all three statuses, since Move accepts no shortcut from reserved to
  // delivered. An ASSERT that fails in here leaves the lambda and not the test.
  auto delivered = [&](std::string source, std::string target, std::string id, std::string kind) {
    const std::string stored = StoredMessageID(source, id);
    ASSERT_EQ(Reserve(stored, source, target, kind), "reserved");
    ASSERT_TRUE(store_->Move(Ctx(), stored, "reserved", "dispatching"));
    ASSERT_TRUE(store_->Move(Ctx(), stored, "dispatching", "delivered"));
  };
  delivered("child-1", "parent-1", "r-1", "result");
  delivered("child-1", "parent-1", "i-1", "instruction");
  ASSERT_EQ(Reserve(StoredMessageID("child-1", "r-2"), "child-1", "parent-1", "result"),
            "reserved");
  struct Case {
    std::string child, parent, id;
    bool proven;
  };
  // After the one proven case, each entry breaks a single condition: the kind is an instruction,
  // the row is only reserved, or the parent is not the recipient.
  for (const Case& c : std::vector<Case>{{"child-1", "parent-1", "r-1", true},
                                         {"child-1", "parent-1", "i-1", false},
                                         {"child-1", "parent-1", "r-2", false},
                                         {"child-1", "parent-2", "r-1", false}}) {
    auto got = store_->ProvesDeliveredChildToParent(Ctx(), c.child, c.parent, c.id);
    // Not proven is a successful false. The refusals further down are errors, kept for arguments
    // that cannot name a message at all.
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.proven) << c.id << " " << c.parent;
  }
  // The id is the caller's own, not the stored one, and is refused when empty or 129 characters
  // long; so is a session given as its own parent.
  EXPECT_TRUE(IsCapability(store_->ProvesDeliveredChildToParent(Ctx(), "child-1", "parent-1", "")));
  EXPECT_TRUE(IsCapability(
      store_->ProvesDeliveredChildToParent(Ctx(), "child-1", "parent-1", std::string(129, 'r'))));
  EXPECT_TRUE(
      IsCapability(store_->ProvesDeliveredChildToParent(Ctx(), "child-1", "child-1", "r-1")));
}

// The host's message port, faked only for the outcomes a real host cannot be made to give on
// demand: a recipient that is not ready, a turn that did not start, an ambiguous delivery.
class FakeMessageHost final : public host::TrustedMessageHost {
 public:
  errors::Status EnsureMessageRecipient(const Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    // Counted even when the call then fails, so a test can tell a recipient that was not ready
    // from one that was not asked.
    ++ensured;
    if (!ready) return errors::Fail(errors::Error("runtime_not_connected"));
    return {};
  }
  host::TrustedDispatchOutcome DeliverChildMessage(const Context&,
                                                   const host::TrustedMessageRequest& r) override {
    // Keeps the whole request before the outcome is chosen, so a turn that did not start or ended
    // ambiguously is counted as asked too.
    requests.push_back(r);
    host::TrustedDispatchOutcome o;
    o.trusted_class = outcome;
    o.session_id = r.target_session_id;
    return o;
  }
  bool ready = true;
  // Accepts unless a test says otherwise. The value is read at each delivery, so one test can
  // change it between sends.
  std::string outcome = std::string(host::kTrustedAccepted);
  int ensured = 0;
  std::vector<host::TrustedMessageRequest> requests;
};

// The admitted child's messages, in a real message file.
class MessageBridgeTest : public testing::AdmittedChildTest {
 protected:
  // The base class sets up the Core and the sessions; the message file is then opened in a
  // directory that must already exist, as New makes none.
  void SetUp() override {
    AdmittedChildTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    path_ = dir_.Join("rsi/messages.sqlite3");
    auto store = MessageStore::New(path_);
    ASSERT_TRUE(store) << store.error().Message();
    messages_ = std::move(*store);
  }
  // Built afresh for each send over the same host, service and store, so state carries over in the
  // message file and not in the bridge. Workspace and actor come from session-1's command whoever
  // the sender is; the empty last field means no effort.
  SessionHostMessageBridge Bridge(std::string sender) {
    const core::CommandMeta m = Meta("", "session-1");
    return SessionHostMessageBridge{&host_, &service(), messages_.get(), m.workspace, m.actor,
                                    sender, "host-b",   "model-x",       ""};
  }
  // The answer's JSON, or the error's text.
  std::string Send(std::string source, std::string id, std::string target, std::string kind,
                   std::string content = "Write the tests") {
    // Sender and source are the same here, so the refusal of another sender cannot arise through
    // this helper; the table test below builds its bridge directly for that.
    auto got = Bridge(source).Send(core::CallContext{}, source, std::string(64, 'c'), id, target,
                                   kind, content);
    if (!got) return "error: " + got.error().Message();
    return canonical::Encode(*got).value_or("?");
  }
  // The stored id breaks ties between rows created in the same millisecond, which keeps the order
  // fixed.
  std::string Rows() {
    return SQL(path_, "SELECT kind, status FROM rsi_messages ORDER BY created_at_ms, message_id");
  }
  // Keys are spelled in alphabetical order, as in the encoded answer, because the comparison is on
  // the text and not on parsed JSON.
  static std::string Answer(std::string id, std::string status, std::string error) {
    return R"({"error":)" + error + R"(,"message_id":")" + id +
           R"(","operation":"message","status":")" + status + R"("})";
  }
  static std::string BlockedAnswer(std::string id, std::string code, bool retryable) {
    return Answer(
        id, "blocked",
        R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") + "}");
  }

  std::unique_ptr<MessageStore> messages_;
  FakeMessageHost host_;
  std::string path_;
};

// Follows one send from the request the host receives to the row it leaves, then repeats it. The
// row holds the digest of the content, which is enough to recognise a repeat and to refuse the
// same id with another text.
TEST_P(MessageBridgeTest, DeliversAnInstructionOnceHoldingOnlyItsDigest) {
  const std::string delivered = Answer("m-1", "delivered", "null");
  EXPECT_EQ(Send("session-1", "m-1", child_, "instruction"), delivered);
  ASSERT_EQ(host_.requests.size(), 1u);
  const host::TrustedMessageRequest& r = host_.requests[0];
  EXPECT_EQ(r.message_id, "m-1");  // the caller's id, not the stored one
  EXPECT_EQ(r.target_session_id, child_);
  EXPECT_EQ(r.host_id, "host-b");
  EXPECT_EQ(r.model, std::optional<std::string>("model-x"));
  // The bridge's empty effort reaches the host as an absent value and not as an empty string,
  // while the model is passed on.
  EXPECT_FALSE(r.effort);
  EXPECT_EQ(r.expected_generation, -1);
  EXPECT_TRUE(r.asynchronous);
  EXPECT_EQ(r.body, "Write the tests");
  auto digest = oracle::RunPython(
      "import hashlib\nprint(hashlib.sha256(b'Write the tests').hexdigest())", {});
  ASSERT_TRUE(digest);
  // The Python output ends in a newline; its first 64 characters are the digest alone.
  EXPECT_EQ(SQL(path_, "SELECT message_id, body_digest, status FROM rsi_messages"),
            StoredMessageID("session-1", "m-1") + "|" + digest->substr(0, 64) + "|delivered\n");
  EXPECT_EQ(SQL(path_, "SELECT count(*) FROM rsi_messages WHERE body_digest LIKE '%tests%'"),
            "0\n");
  // The same message again: delivered, the host not asked.
  EXPECT_EQ(Send("session-1", "m-1", child_, "instruction"), delivered);
  EXPECT_EQ(host_.requests.size(), 1u);
  // The id again with other content is refused, the row unchanged.
  EXPECT_EQ(Send("session-1", "m-1", child_, "instruction", "Other"),
            "error: " + kErrCapabilityUnavailable.Message());
  EXPECT_EQ(Rows(), "instruction|delivered\n");
}

// Separates three outcomes: a delivery, a "blocked" answer for a relation or kind that is not
// allowed, and the capability error for arguments the bridge will not take.
TEST_P(MessageBridgeTest, RelationsKindsAndContentBounds) {
  struct Case {
    std::string label, sender, source, target, kind, content, want;
  };
  const std::string cap = "error: " + kErrCapabilityUnavailable.Message();
  // The same kind can pass one way and be rejected the other: a result from the child is
  // delivered, one from the parent is not. The NUL case gives its length, as a string built from
  // the bare literal would end at "a".
  const std::vector<Case> cases = {
      {"child reports a result", child_, child_, "session-1", "result", "Done", "delivered"},
      {"child proposes", child_, child_, "session-1", "proposal", "Idea", "delivered"},
      {"child reports status", child_, child_, "session-1", "status", "Half", "delivered"},
      {"parent sends a result", "session-1", "session-1", child_, "result", "x", "rejected"},
      {"child instructs its parent", child_, child_, "session-1", "instruction", "x", "rejected"},
      {"a reply", "session-1", "session-1", child_, "reply", "x", "rejected"},
      {"not parent and child", "session-1", "session-1", other_, "instruction", "x", "rejected"},
      {"another sender", "session-1", child_, "session-1", "result", "x", cap},
      {"content with NUL", "session-1", "session-1", child_, "instruction", std::string("a\0b", 3),
       cap},
      {"content above 1 MiB", "session-1", "session-1", child_, "instruction",
       std::string(kMaxMessageContentBytes + 1, 'x'), cap},
      {"empty content", "session-1", "session-1", child_, "instruction", "", cap},
      {"empty target", "session-1", "session-1", "", "instruction", "x", cap},
  };
  int n = 0;
  int delivered = 0;
  for (const Case& c : cases) {
    // A fresh id for each case, so none is answered from a row that an earlier one wrote.
    const std::string id = "c-" + std::to_string(n++);
    // Uses the bridge directly because one case has a sender that differs from the source.
    auto got = Bridge(c.sender).Send(core::CallContext{}, c.source, std::string(64, 'c'), id,
                                     c.target, c.kind, c.content);
    if (c.want == cap) {
      EXPECT_TRUE(IsCapability(got)) << c.label;
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().Message();
    if (c.want == "delivered") {
      ++delivered;
      EXPECT_EQ(canonical::Encode(*got).value_or("?"), Answer(id, "delivered", "null")) << c.label;
    } else {
      // Rejected is not retryable: sending the same message again cannot change the relation
      // between the sessions.
      EXPECT_EQ(canonical::Encode(*got).value_or("?"), BlockedAnswer(id, "rejected", false))
          << c.label;
    }
  }
  // Only the delivered messages were written; content at the bound is taken.
  EXPECT_EQ(SQL(path_, "SELECT count(*) FROM rsi_messages"), std::to_string(delivered) + "\n");
  // Exactly 1048576 bytes pass, where the case above with one byte more was refused.
  EXPECT_EQ(
      Send("session-1", "big", child_, "instruction", std::string(kMaxMessageContentBytes, 'x')),
      Answer("big", "delivered", "null"));
  // An empty policy hash is refused before anything is read.
  EXPECT_TRUE(IsCapability(
      Bridge("session-1")
          .Send(core::CallContext{}, "session-1", "", "h", child_, "instruction", "x")));
}

// Goes through what a second send finds: a reserved row is tried again, while delivered,
// ambiguous, dispatching and rejected ones are answered from the row without a new delivery.
TEST_P(MessageBridgeTest, RepeatedSendsByRowStatus) {
  // An unready recipient: retryable, the row stays reserved, a later send delivers.
  host_.ready = false;
  EXPECT_EQ(Send("session-1", "m-1", child_, "instruction"),
            BlockedAnswer("m-1", "conflict", true));
  EXPECT_EQ(Rows(), "instruction|reserved\n");
  // Readiness is asked before the turn is requested, so no request was made and the message can be
  // sent later without risk of a duplicate.
  EXPECT_TRUE(host_.requests.empty());
  host_.ready = true;
  EXPECT_EQ(Send("session-1", "m-1", child_, "instruction"), Answer("m-1", "delivered", "null"));

  // A turn that did not start goes back to reserved; an ambiguous one is final and the host is
  // not contacted again.
  host_.outcome = std::string(host::kTrustedNotStarted);
  EXPECT_EQ(Send("session-1", "m-2", child_, "instruction"),
            BlockedAnswer("m-2", "conflict", true));
  host_.outcome = std::string(host::kTrustedAmbiguous);
  // The host can only give this outcome because the failed start put the row back to reserved; the
  // answer turns from retryable to not retryable.
  EXPECT_EQ(Send("session-1", "m-2", child_, "instruction"),
            BlockedAnswer("m-2", "conflict", false));
  // Both counters are remembered and the host is then set to accept, so another contact would
  // change a counter or turn the answer into "delivered".
  const size_t asked = host_.requests.size();
  const int ensured = host_.ensured;
  host_.outcome = std::string(host::kTrustedAccepted);
  EXPECT_EQ(Send("session-1", "m-2", child_, "instruction"),
            BlockedAnswer("m-2", "conflict", false));
  EXPECT_EQ(host_.requests.size(), asked);
  EXPECT_EQ(host_.ensured, ensured);

  // "terminal" counts as delivered.
  host_.outcome = std::string(host::kTrustedTerminal);
  EXPECT_EQ(Send("session-1", "m-3", child_, "instruction"), Answer("m-3", "delivered", "null"));

  // Rows another send left: in flight, or rejected.
  const std::string flying = StoredMessageID("session-1", "m-4");
  // The digest must be that of the text Send uses by default. With another one the send would meet
  // the capability error for changed fields and never reach the status under test.
  ASSERT_EQ(*messages_->Reserve(core::CallContext{}, flying, "session-1", child_, "instruction",
                                platform::crypto::SHA256Hex("Write the tests")),
            "reserved");
  ASSERT_TRUE(messages_->Move(core::CallContext{}, flying, "reserved", "dispatching"));
  EXPECT_EQ(Send("session-1", "m-4", child_, "instruction"),
            BlockedAnswer("m-4", "conflict", false));
  // Written by SQL, because a bridge that rejects a message writes no row for it, as the row count
  // in the table test shows.
  ASSERT_EQ(
      SQL(path_, "UPDATE rsi_messages SET status = 'rejected' WHERE message_id = '" + flying + "'"),
      "");
  EXPECT_EQ(Send("session-1", "m-4", child_, "instruction"),
            BlockedAnswer("m-4", "rejected", false));
  // Reads all four rows at the end, so a later send that disturbed an earlier message's final
  // status would be noticed.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"m-1", "delivered"}, {"m-2", "ambiguous"}, {"m-3", "delivered"}, {"m-4", "rejected"}}) {
    EXPECT_EQ(SQL(path_, "SELECT status FROM rsi_messages WHERE message_id = '" +
                             StoredMessageID("session-1", id) + "'"),
              status + "\n")
        << id;
  }
}

// Repeats the bridge tests for each Core database dialect. The store tests need no Core and run
// once; the message file is SQLite in either case.
INSTANTIATE_TEST_SUITE_P(Dialects, MessageBridgeTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::runtimepolicy::delegation
