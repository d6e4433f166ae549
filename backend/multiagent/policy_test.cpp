/*
 * Tests the policy rules on plain values first, then the SQLite store that keeps a session's
 * revisions. The fixture opens a store on a file in a temporary directory with a fixed clock, and
 * its helpers revise, mark applied and query that file from outside the store. A revision starts
 * as pending and becomes applied through a second call, so the store tests follow that order and
 * pass the revision they expect to replace. Hashes and stored rows are compared with what Python
 * and the sqlite3 program give, not with the code under test alone.
 */
#include "multiagent/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::multiagent {
namespace {

namespace oracle = platform::oracle;
using platform::time::Instant;

const Context kCtx;

// Keeps the hosts in the order given and does not check them, so tests can also build invalid
// policies such as a duplicate host.
Policy On(std::vector<std::string> hosts) { return Policy{1, true, std::move(hosts)}; }
Policy Off(std::vector<std::string> hosts = {}) { return Policy{1, false, std::move(hosts)}; }

class PolicyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("multiagent-policy.sqlite3");
    Open();
  }
  void Open() {
    // The lambda reads now_ at each call, so receipts carry the fixture's time and can be compared
    // whole.
    auto store = PolicyStore::New(path_, [this] { return now_; });
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }
  // Runs the sqlite3 program on the store's file, so a test sees what was written and can change
  // rows without the store's checks. Columns come back joined by a vertical bar and each row ends
  // in a line feed. A failed run fails the test but lets it go on with an empty string.
  std::string Sql(const std::string& statement) {
    auto out = oracle::RunCommand({"sqlite3", path_, statement});
    EXPECT_TRUE(out) << statement;
    return out.value_or("");
  }
  // Computes the hash from the policy itself, so it matches by construction; a test that needs a
  // wrong hash calls ReviseForApply directly.
  Result<PolicyStore::Revised> Revise(int64_t expected, const Policy& p, std::string key,
                                      std::string session = "s-1") {
    return store_->ReviseForApply(kCtx, session, expected, PolicyContentHash(p), p, key);
  }
  // Revises and applies.
  void Apply(int64_t expected, const Policy& p, std::string key) {
    auto got = Revise(expected, p, key);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(store_->MarkApplied(kCtx, "s-1", got->receipt.revision, key));
  }

  testutil::TempDir dir_;
  std::string path_;
  Instant now_ = Instant::FromUnixMillis(4242);
  std::unique_ptr<PolicyStore> store_;
};

TEST(PolicyTest, ContentHashMatchesPythonAndIgnoresHostOrder) {
  // Covers both values of the mode, with and without hosts. For host-b and host-a, Python hashes
  // {"schema_version":1,"enabled":true,"allowed_hosts":["host-a","host-b"]}: sorted, without
  // spaces, keys in this order. An empty list becomes null, not [].
  for (const Policy& p : {On({"host-b", "host-a"}), On({}), Off({"x"}), Off()}) {
    std::string hosts = "None";
    if (!p.allowed_hosts.empty()) {
      hosts = "[";
      for (const std::string& h : p.allowed_hosts) hosts += "'" + h + "',";
      hosts += "]";
    }
    auto want = oracle::RunPython(
        "import hashlib,json\n"
        "h=" +
        hosts + "\n" + "o={'schema_version':1,'enabled':" + (p.enabled ? "True" : "False") +
        ",'allowed_hosts':sorted(h) if h else None}\n"
        "print(hashlib.sha256(json.dumps(o,separators=(',',':')).encode()).hexdigest())");
    ASSERT_TRUE(want);
    // Python's print ends with a line feed, hence the one added here.
    EXPECT_EQ(PolicyContentHash(p) + "\n", *want);
  }
  EXPECT_EQ(PolicyContentHash(On({"a", "b"})), PolicyContentHash(On({"b", "a"})));
}

TEST(PolicyTest, ValidateAndAllows) {
  std::vector<std::string> hosts33;
  for (int i = 0; i < 33; ++i) hosts33.push_back("h" + std::to_string(i));
  // Drops the last of h0 to h32, which leaves h0 to h31: the largest list accepted, beside the
  // smallest one refused for its size.
  std::vector<std::string> hosts32(hosts33.begin(), hosts33.end() - 1);
  struct Case {
    std::string label;
    Policy policy;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"32 hosts", On(hosts32), true},
           {"enabled without hosts", On({}), true},
           {"33 hosts", On(hosts33), false},
           {"duplicate", On({"a", "b", "a"}), false},
           {"at sign", On({"user@host"}), false},
           {"slash", On({"host/model"}), false},
           {"leading dot", On({".host"}), false},
           {"schema 2", Policy{2, true, {"a"}}, false},
       }) {
    EXPECT_EQ(c.policy.Validate().has_value(), c.valid) << c.label;
    if (!c.valid) {
      EXPECT_TRUE(c.policy.Validate().error().SameAs(kErrInvalid)) << c.label;
    }
  }
  EXPECT_TRUE(On({"a"}).Allows("a"));
  // Host names are compared with their case.
  EXPECT_FALSE(On({"a"}).Allows("A"));
  EXPECT_FALSE(Off({"a"}).Allows("a"));
  // The host is listed, but the duplicate makes the policy invalid, and an invalid policy allows
  // nothing.
  EXPECT_FALSE(On({"a", "a"}).Allows("a"));
  // A child's message to its parent needs the mode only; a parent's to its child the host too.
  EXPECT_TRUE(On({}).AllowsMessageHost("b", false));
  EXPECT_FALSE(On({}).AllowsMessageHost("b", true));
  EXPECT_TRUE(On({"b"}).AllowsMessageHost("b", true));
  EXPECT_FALSE(Off({"b"}).AllowsMessageHost("b", false));
}

TEST_F(PolicyStoreTest, RevisionZeroThenPendingThenApplied) {
  // With no row stored the store still answers: revision 0, mode off, already applied, with empty
  // hash and key. A first revision therefore expects 0.
  auto zero = store_->Current(kCtx, "s-1");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (PolicyReceipt{"s-1", "", "", "applied", 0, Off(), 0}));

  auto first = Revise(0, On({"host-b", "host-a"}), "k-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->needs_apply);
  // The fresh receipt keeps the request's host order; reads list them sorted.
  EXPECT_EQ(first->receipt, (PolicyReceipt{"s-1", PolicyContentHash(On({"host-a", "host-b"})),
                                           "k-1", "pending", 1, On({"host-b", "host-a"}), 4242}));
  EXPECT_EQ(store_->Current(kCtx, "s-1")->policy.allowed_hosts,
            (std::vector<std::string>{"host-a", "host-b"}));
  // Hosts are stored sorted in one column, split by line feeds, so the single row spans two lines
  // of output.
  EXPECT_EQ(Sql("SELECT revision, enabled, allowed_hosts, apply_state FROM multiagent_policy"),
            "1|1|host-a\nhost-b|pending\n");

  // A repeat needs applying again while pending; nothing is written.
  auto repeat = Revise(7, On({"host-a", "host-b"}), "k-1");
  // The expected revision 7 is wrong, yet the call succeeds: a known key with the same content
  // returns its stored row before the expectation matters.
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->needs_apply);
  EXPECT_EQ(repeat->receipt.revision, 1);

  struct Refusal {
    std::string label;
    int64_t expected;
    Policy policy;
    std::string key;
    const Error* want;
  };
  // The first row expects the right revision, 1, so the pending state is what refuses it. The
  // second reuses k-1 for another policy, which is an invalid request rather than a temporary
  // state.
  for (const Refusal& r : std::vector<Refusal>{
           {"a pending revision blocks", 1, Off(), "k-2", &kErrUnavailable},
           {"one key, other content", 0, Off(), "k-1", &kErrInvalid},
       }) {
    auto got = Revise(r.expected, r.policy, r.key);
    ASSERT_FALSE(got) << r.label;
    EXPECT_TRUE(got.error().SameAs(*r.want)) << r.label << ": " << got.error().Message();
  }

  ASSERT_TRUE(store_->MarkApplied(kCtx, "s-1", 1, "k-1"));
  // The step from pending to applied works once; marking the same revision again finds nothing
  // pending and is refused.
  auto again = store_->MarkApplied(kCtx, "s-1", 1, "k-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(kErrUnavailable));
  auto applied = Revise(0, On({"host-a", "host-b"}), "k-1");
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->needs_apply);

  // A new key gets no such leniency: it expects 0 while revision 1 is current, so it is refused
  // and the row count below stays at 1.
  auto stale = Revise(0, Off(), "k-2");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(kErrInvalid));
  EXPECT_EQ(Sql("SELECT count(*) FROM multiagent_policy"), "1\n");
  auto found = store_->ByOperation(kCtx, "s-1", "k-1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->receipt.application_state, "applied");
  // A lookup needs both session and key to match; a miss is a successful answer with found unset,
  // not an error.
  EXPECT_FALSE(store_->ByOperation(kCtx, "s-1", "k-9")->found);
  EXPECT_FALSE(store_->ByOperation(kCtx, "s-2", "k-1")->found);
}

// Turning the mode off and on again with the same hosts stores a third revision.
TEST_F(PolicyStoreTest, OffAndOnAgainWithTheSameHosts) {
  Apply(0, On({"h"}), "k-1");
  Apply(1, Off({"h"}), "k-2");
  // Revision 3 has the same content hash as revision 1, so the hash must not be unique within a
  // session.
  auto back = Revise(2, On({"h"}), "k-3");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->receipt.revision, 3);
  // Keys stay unique.
  auto reused = Revise(3, On({"h"}), "k-2");
  // k-2 already belongs to the policy with the mode off. Revision 3 is still pending here, so the
  // invalid error rather than the unavailable one shows that the key is checked first.
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().SameAs(kErrInvalid));
}

TEST_F(PolicyStoreTest, RefusesMalformedRequestsWithoutWriting) {
  const Policy ok = On({"h"});
  struct Case {
    std::string label;
    std::string session;
    std::string hash;
    Policy policy;
    std::string key;
  };
  const std::string hash = PolicyContentHash(ok);
  // Sixty-four letters A have a hash's length but the wrong case. The explicit length 2 in the
  // last row keeps the NUL; without it the string would end after k.
  for (const Case& c : std::vector<Case>{
           {"session with at sign", "s@1", hash, ok, "k"},
           {"upper-case hash", "s-1", std::string(64, 'A'), ok, "k"},
           {"short hash", "s-1", hash.substr(1), ok, "k"},
           {"invalid policy", "s-1", hash, On({"a", "a"}), "k"},
           {"blank key", "s-1", hash, ok, " "},
           {"257-byte key", "s-1", hash, ok, std::string(257, 'k')},
           {"key with NUL", "s-1", hash, ok, std::string("k\0", 2)},
       }) {
    auto got = store_->ReviseForApply(kCtx, c.session, 0, c.hash, c.policy, c.key);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().SameAs(kErrInvalid)) << c.label;
  }
  // 256 bytes is the longest key accepted. The count of 1 below is this row, so the refused
  // requests left none.
  EXPECT_TRUE(Revise(0, ok, std::string(256, 'k')));
  EXPECT_EQ(Sql("SELECT count(*) FROM multiagent_policy"), "1\n");
  // A stored policy that fails validation fails the read.
  Sql("UPDATE multiagent_policy SET allowed_hosts = 'a' || char(10) || 'a'");
  // The update stored host a twice, which a revision would have refused; reading validates again
  // instead of trusting the file.
  auto bad = store_->Current(kCtx, "s-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(kErrInvalid));
}

// A file of an earlier version: no apply_state column (its rows read "applied") and a unique
// content index (replaced by the plain one under its name).
TEST_F(PolicyStoreTest, OpensAnEarlierFile) {
  // Closes the store before its file is removed, so that Open below starts from the file the
  // sqlite3 program creates at the same path.
  store_.reset();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  const std::string hash = PolicyContentHash(On({"h"}));
  Sql("CREATE TABLE multiagent_policy (session_id TEXT NOT NULL, revision INTEGER NOT NULL, "
      "enabled INTEGER NOT NULL, allowed_hosts TEXT NOT NULL, content_hash TEXT NOT NULL, "
      "idempotency_key TEXT NOT NULL, created_at_ms INTEGER NOT NULL, PRIMARY KEY (session_id, "
      "revision), UNIQUE (session_id, idempotency_key)); CREATE UNIQUE INDEX "
      "multiagent_policy_hash ON multiagent_policy (session_id, content_hash); INSERT INTO "
      "multiagent_policy VALUES ('s-1', 1, 1, 'h', '" +
      hash + "', 'k-1', 5);");
  Open();
  auto current = store_->Current(kCtx, "s-1");
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(*current, (PolicyReceipt{"s-1", hash, "k-1", "applied", 1, On({"h"}), 5}));
  // The word unique is an SQL keyword and needs quotes as a column name. The 0 means that the
  // index still exists but no longer forces distinct hashes.
  EXPECT_EQ(Sql("SELECT \"unique\" FROM pragma_index_list('multiagent_policy') WHERE name = "
                "'multiagent_policy_hash'"),
            "0\n");
  // Turns the mode off and then on with host h again. That repeats the content hash of the old
  // row, which the former unique index would have rejected.
  Apply(1, Off({"h"}), "k-2");
  EXPECT_TRUE(Revise(2, On({"h"}), "k-3"));
}

TEST_F(PolicyStoreTest, OpeningRefusesUnsafePaths) {
  const std::string real = dir_.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string linked = dir_.Join("linked");
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  const std::string file_link = dir_.Join("file-link");
  ASSERT_EQ(::symlink(path_.c_str(), file_link.c_str()), 0);
  // In turn: a relative path, a path through a linked directory, a directory in place of a file, a
  // link to a file, and a path whose directory does not exist.
  for (const std::string& path :
       {std::string("relative.sqlite3"), linked + "/multiagent-policy.sqlite3", real, file_link,
        dir_.Join("missing/multiagent-policy.sqlite3")}) {
    auto got = PolicyStore::New(path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().SameAs(kErrInvalid)) << path << ": " << got.error().Message();
  }
  // The same directory opens by its real path, so the linked case above was refused for the link
  // and not for the directory.
  EXPECT_TRUE(PolicyStore::New(real + "/multiagent-policy.sqlite3"));
}

}  // namespace
}  // namespace darovidiz::multiagent
