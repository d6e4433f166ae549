/*
 * Tests the map's byte forms and its two ways of opening a database file. The WorkspaceMapBytes
 * tests compare the JSON and digest writers with Python's own json and hashlib, while the fixture
 * tests build files with WritePredecessorMap or raw SQL and check the exact error that comes back.
 * Since WorkspaceMapSource::Open verifies the current revision, most damaged files are judged by
 * that call alone.
 */
#include <unistd.h>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/workspacemap/workspacemap_testing.h"

namespace darovidiz::sessionhost::workspacemap {
namespace {

using namespace maptest;
using testutil::TempDir;
namespace sync = platform::sync;

// A fact with a non-ASCII note and an integer, for the byte-form cases.
constexpr std::string_view kFacts = R"([{"evidence":[],"n":1,"note":"caf\u00e9","state":"x"}])";

std::string ErrorText(const Error& e) { return e.Message(); }

// Each test gets its own temporary folder with the workspace and the state folder side by side.
// db_ is only a path: the file does not exist until a test creates it.
class WorkspaceMapDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("workspace");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    state_ = dir_.Join("state");
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    db_ = state_ + "/workspace-map.sqlite3";
  }
  // Setting search_path overrides PATH, so a git installed on the machine cannot affect these
  // tests.
  CaptureOptions NoGit() {
    CaptureOptions options;
    options.search_path = dir_.path();  // a PATH holding no git
    return options;
  }

  TempDir dir_;
  std::string root_, state_, db_;
};

// Covers short escapes, control bytes, DEL, two- and three-byte characters and one beyond U+FFFF.
// The NUL case gives its length of 5, since a plain literal would end at the NUL.
TEST(WorkspaceMapBytes, MatchesPythonJsonOnStrings) {
  // Every character class of the form, against json.dumps(ensure_ascii=True).
  const std::vector<std::string> texts = {"plain / solidus",
                                          "quote \" backslash \\",
                                          "\b\t\n\f\r",
                                          std::string("nul\0x", 5),
                                          "\x7f del",
                                          "\xe2\x80\xa8 line sep",
                                          "\xf0\x9f\x98\x80 grin",
                                          "caf\xc3\xa9",
                                          "\xef\xbf\xbf",
                                          "\x1f unit sep",
                                          "<>&'"};
  for (const std::string& t : texts) {
    std::string ours;
    WriteJSONStringASCII(ours, t);
    // The text travels as hex because a command-line argument cannot hold a NUL byte.
    std::optional<std::string> py = oracle::RunPython(
        "import json,sys; sys.stdout.write(json.dumps(bytes.fromhex(sys.argv[1]).decode(), "
        "ensure_ascii=True))",
        {platform::crypto::HexEncode(t)});
    ASSERT_TRUE(py.has_value());
    EXPECT_EQ(ours, *py) << t;
  }
  std::string s;
  WriteJSONStringASCII(s, "\x7f\xe2\x80\xa8\xf0\x9f\x98\x80");
  // U+1F600 lies above U+FFFF and needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper
  // ten bits give d83d and lower ten bits de00.
  EXPECT_EQ(s, R"("\u007f\u2028\ud83d\ude00")");
  s.clear();
  // A byte that starts no valid sequence counts as U+FFFD; so do a cut sequence and a surrogate.
  WriteJSONStringASCII(s,
                       "a\xff"
                       "b\xe2\x80"
                       "\xed\xa0\x80");
  // The replacement is made per byte, not per broken sequence: one for ff, two for the cut e2 80
  // and three for the surrogate ed a0 80, so five follow the b.
  EXPECT_EQ(s, R"("a\ufffdb\ufffd\ufffd\ufffd\ufffd\ufffd")");
}

TEST(WorkspaceMapBytes, DigestMatchesHashlibAndRefusesOtherValues) {
  // The keys are out of order at both levels, and "A" must sort before "b" by code point. The last
  // number is the largest int64.
  const std::string doc =
      R"({"z":[1,-2,null,true,false,"\u00e9"],"a":{"b":"c","A":9223372036854775807}})";
  const Value v = *canonical::DecodeLenient(
      doc, {.numbers_as_float = false, .last_duplicate_wins = false, .keep_number_text = true});
  // Python prints the canonical text, then its SHA-256. Escaping keeps line breaks out of the
  // JSON, so the output splits into exactly two lines.
  std::optional<std::string> py = oracle::RunPython(
      "import hashlib,json,sys; t=json.dumps(json.loads(sys.argv[1]), ensure_ascii=True, "
      "sort_keys=True, separators=(',',':')); print(t); print(hashlib.sha256(t.encode())"
      ".hexdigest())",
      {doc});
  ASSERT_TRUE(py.has_value());
  const std::vector<std::string> lines = oracle::Lines(*py);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*PythonCanonicalJSON(v), lines[0]);
  EXPECT_EQ(DigestJSON(v), lines[1]);

  Result<std::string> f = PythonCanonicalJSON(Value(1.5));
  ASSERT_FALSE(f);
  EXPECT_EQ(ErrorText(f.error()), "unsupported workspace-map JSON type float64");
  // 9223372036854775808 is 2^63, one more than an int64 can hold, so it must be refused rather
  // than wrapped or rounded.
  Result<std::string> big = PythonCanonicalJSON(
      *canonical::DecodeLenient("9223372036854775808", {.numbers_as_float = false}));
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), kErrNotInteger));
  EXPECT_EQ(DigestJSON(Value(1.5)), "");
  // 1.0 is whole in value but not written as an integer; VerifyRevision relies on this for the
  // sequence.
  EXPECT_EQ(IntegerJSON(Value::NumberText("1.0")), std::nullopt);
  EXPECT_EQ(IntegerJSON(Value(int64_t{-7})), -7);
}

TEST(WorkspaceMapBytes, TimestampTruncatesToMicroseconds) {
  using platform::time::Instant;
  // 2026-12-31T23:59:59.9999996Z
  const Instant t{.seconds = 1798761599, .nanos = 999999600};
  // 999999600 ns is 999999 µs with 600 ns dropped. Rounding up would give 1000000 µs and carry the
  // time into 2027.
  EXPECT_EQ(PythonTimestamp(t), "2026-12-31T23:59:59.999999+00:00");
  // 1000 ns is 1 µs, which is padded with zeros to six digits.
  EXPECT_EQ(PythonTimestamp(Instant{.seconds = 0, .nanos = 1000}),
            "1970-01-01T00:00:00.000001+00:00");
}

// Opening the capture alone creates the file, both tables and the version stamp, but adds no
// revision.
TEST_F(WorkspaceMapDatabaseTest, FreshFileIsInitialisedPrivateAndHasNoCurrentRevision) {
  auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, NoGit());
  ASSERT_TRUE(capture) << capture.error().Message();
  EXPECT_EQ(Mode(db_), 0600u);
  EXPECT_EQ(Sqlite(db_, "PRAGMA user_version"), "1");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM workspace_map_revision"), "0");
  // The schema is accepted at this point; the source fails only because no row is marked as
  // current.
  auto source = WorkspaceMapSource::Open(sync::Background(), db_, root_);
  ASSERT_FALSE(source);
  EXPECT_TRUE(errors::Is(source.error(), kErrNotFound)) << source.error().Message();
  EXPECT_TRUE((*capture)->Close());
}

// Neither "fresh" nor "fresh/state" exists beforehand, so the capture has to create the whole
// chain; the mode is checked on the last folder.
TEST_F(WorkspaceMapDatabaseTest, MissingParentIsMadePrivate) {
  const std::string nested = dir_.Join("fresh/state/workspace-map.sqlite3");
  auto capture = WorkspaceMapCapture::Open(sync::Background(), nested, root_, NoGit());
  ASSERT_TRUE(capture) << capture.error().Message();
  EXPECT_EQ(Mode(dir_.Join("fresh/state")), 0700u);
  EXPECT_EQ(Mode(nested), 0600u);
}

TEST_F(WorkspaceMapDatabaseTest, UserVersions) {
  struct Case {
    std::string version;
    bool opens;
  };
  // The numbers on both sides of the accepted 0 and 1 are tried, since user_version is signed and
  // can be negative.
  for (const Case& c : {Case{"2", false}, Case{"-1", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.version);
    (void)::unlink(db_.c_str());
    // The map is valid apart from its version, so the version alone decides whether it opens.
    WritePredecessorMap(db_, root_, "[]", "none", c.version);
    auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, NoGit());
    auto source = WorkspaceMapSource::Open(sync::Background(), db_, root_);
    if (c.opens) {
      EXPECT_TRUE(capture) << capture.error().Message();
      EXPECT_TRUE(source) << source.error().Message();
    } else {
      ASSERT_FALSE(capture);
      EXPECT_EQ(ErrorText(capture.error()), "unsupported workspace-map schema");
      ASSERT_FALSE(source);
      EXPECT_EQ(ErrorText(source.error()), "unsupported workspace-map schema");
    }
  }
  // User version 0 and no tables: initialised.
  (void)::unlink(db_.c_str());
  // The unrelated table makes this a real database whose version is still 0. Initialize goes by
  // that number, not by the tables it finds, and adds its own beside it.
  Sqlite(db_, "CREATE TABLE other(x)");
  auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, NoGit());
  ASSERT_TRUE(capture) << capture.error().Message();
  EXPECT_EQ(Sqlite(db_, "PRAGMA user_version"), "1");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM workspace_map_current"), "0");
}

// The capture does not translate this failure, so the text of SQLite's own message must still be
// in it.
TEST_F(WorkspaceMapDatabaseTest, NotADatabaseIsTheEnginesError) {
  WriteText(db_, "this is not a database, just some text of some length....................");
  auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, NoGit());
  ASSERT_FALSE(capture);
  EXPECT_NE(ErrorText(capture.error()).find("not a database"), std::string::npos)
      << capture.error().Message();
}

TEST_F(WorkspaceMapDatabaseTest, PathsMustBeAbsoluteAndDirect) {
  // These calls can leave out NoGit because a relative path is refused before git is looked up.
  EXPECT_TRUE(
      errors::Is(WorkspaceMapCapture::Open(sync::Background(), "rel/map.sqlite3", root_).error(),
                 kErrInvalidRequest));
  EXPECT_TRUE(errors::Is(WorkspaceMapCapture::Open(sync::Background(), db_, "rel").error(),
                         kErrInvalidRequest));
  EXPECT_TRUE(errors::Is(WorkspaceMapSource::Open(sync::Background(), db_, "rel").error(),
                         kErrInvalidRequest));

  // A parent folder reached through a link.
  const std::string linked = dir_.Join("linked");
  // The link points at the real state folder, so only the route to the file is indirect.
  ASSERT_EQ(::symlink(state_.c_str(), linked.c_str()), 0);
  auto through = WorkspaceMapCapture::Open(sync::Background(), linked + "/workspace-map.sqlite3",
                                           root_, NoGit());
  ASSERT_FALSE(through);
  EXPECT_EQ(ErrorText(through.error()), "workspace-map parent is indirect");

  // The map path itself a link to a real map, or a directory.
  WritePredecessorMap(db_, root_);
  const std::string link = state_ + "/link.sqlite3";
  // The target is a valid map, so a refusal can come only from the link itself.
  ASSERT_EQ(::symlink(db_.c_str(), link.c_str()), 0);
  auto leaf = WorkspaceMapCapture::Open(sync::Background(), link, root_, NoGit());
  ASSERT_FALSE(leaf);
  EXPECT_EQ(ErrorText(leaf.error()), "workspace-map authority is indirect");
  ASSERT_EQ(::mkdir((state_ + "/dir.sqlite3").c_str(), 0700), 0);
  auto dir = WorkspaceMapCapture::Open(sync::Background(), state_ + "/dir.sqlite3", root_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(ErrorText(dir.error()), "workspace-map authority is indirect");

  // The source has its own wording: a linked map and a missing one share a message, because both
  // stop at the Lstat check.
  auto source_leaf = WorkspaceMapSource::Open(sync::Background(), link, root_);
  ASSERT_FALSE(source_leaf);
  EXPECT_EQ(ErrorText(source_leaf.error()), "workspace-map authority is unavailable or indirect");
  auto source_missing = WorkspaceMapSource::Open(sync::Background(), state_ + "/none", root_);
  ASSERT_FALSE(source_missing);
  EXPECT_EQ(ErrorText(source_missing.error()),
            "workspace-map authority is unavailable or indirect");
  // Here the last component is a regular file, since Lstat follows links in the folders above it.
  // The later comparison with the resolved path is what refuses it.
  auto source_parent =
      WorkspaceMapSource::Open(sync::Background(), linked + "/workspace-map.sqlite3", root_);
  ASSERT_FALSE(source_parent);
  EXPECT_EQ(ErrorText(source_parent.error()), "workspace-map authority contains indirection");
}

// Opening for writing also tightens the mode of a file that already exists, here from 0644 to
// 0600.
TEST_F(WorkspaceMapDatabaseTest, AWiderPredecessorFileIsNarrowed) {
  WritePredecessorMap(db_, root_);
  ASSERT_EQ(::chmod(db_.c_str(), 0644), 0);
  auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, NoGit());
  ASSERT_TRUE(capture) << capture.error().Message();
  EXPECT_EQ(Mode(db_), 0600u);
}

// The stored text of the current revision, each case with the reader's exact verdict.
TEST_F(WorkspaceMapDatabaseTest, StoredByteFormCases) {
  struct Case {
    std::string mutation;
    std::string error;  // empty: verifies
  };
  // "Not canonical" means that the text decodes as one object but does not re-encode to the same
  // bytes, while trailing data is found earlier, in decoding. The two pad sizes sit on either side
  // of the limit: 1048576 bytes pass and one byte more fails.
  const std::vector<Case> cases = {
      {"none", ""},
      {"nonascii", "workspace-map payload is not canonical"},
      {"space", "workspace-map payload is not canonical"},
      {"order", "workspace-map payload is not canonical"},
      {"float", "workspace-map payload is not canonical"},
      {"exp", "workspace-map payload is not canonical"},
      {"dup", "workspace-map payload is not canonical"},
      {"second", "workspace-map payload has trailing data"},
      {"newline", "workspace-map payload is not canonical"},
      {"pad:1048576", ""},
      {"pad:1048577", "workspace-map row is invalid"},
      {"noparent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    (void)::unlink(db_.c_str());
    const Written w = WritePredecessorMap(db_, root_, kFacts, c.mutation);
    if (c.mutation.starts_with("pad:")) {
      // Confirms that the helper hit the requested size exactly; otherwise the limit cases would
      // prove nothing.
      EXPECT_EQ(w.size, std::stoll(c.mutation.substr(4)));
    }
    auto source = WorkspaceMapSource::Open(sync::Background(), db_, root_);
    if (c.error.empty()) {
      ASSERT_TRUE(source) << source.error().Message();
      // Open has already verified this row but keeps no reference, so the revision and hash are
      // read again.
      auto current = (*source)->Current(sync::Background());
      ASSERT_TRUE(current) << current.error().Message();
      EXPECT_EQ(current->revision, 1);
      EXPECT_EQ(current->content_hash, w.content_hash);
    } else {
      ASSERT_FALSE(source);
      EXPECT_EQ(ErrorText(source.error()), c.error);
    }
  }
}

TEST_F(WorkspaceMapDatabaseTest, RowAndIdentityChecks) {
  struct Case {
    std::string sql;
    std::string error;
  };
  // The cases follow the order of checks in VerifyRevision, and each edit passes all the checks
  // before its own. Sixty-four a's form a well-shaped digest, so they get past the row check and
  // fail on comparison. Changing a state breaks the recomputed content hash, while changing the
  // timestamp breaks only the revision hash, which alone covers created_at.
  const std::vector<Case> cases = {
      {"UPDATE workspace_map_revision SET content_hash=upper(content_hash)",
       "workspace-map row is invalid"},
      {"UPDATE workspace_map_revision SET snapshot_json='[1]'", "workspace-map payload is invalid"},
      {"UPDATE workspace_map_revision SET snapshot_json='{'", "workspace-map payload is invalid"},
      {"UPDATE workspace_map_revision SET snapshot_json=replace(snapshot_json,"
       "'\"workspace_root\":\"','\"workspace_root\":\"/elsewhere')",
       "workspace-map workspace identity differs"},
      {"UPDATE workspace_map_revision SET content_hash='" + std::string(64, 'a') + "'",
       "workspace-map content hash differs"},
      {"UPDATE workspace_map_revision SET revision_hash='" + std::string(64, 'a') + "'",
       "workspace-map revision hash differs"},
      {"UPDATE workspace_map_revision SET snapshot_json=replace(snapshot_json,"
       "'\"state\":\"x\"','\"state\":\"y\"')",
       "workspace-map snapshot hash is invalid"},
      {"UPDATE workspace_map_revision SET snapshot_json=replace(snapshot_json,"
       "'.123456+00:00','.123457+00:00')",
       "workspace-map revision hash is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    (void)::unlink(db_.c_str());
    // Written anew for each case, so one edit's damage cannot hide the next one's.
    WritePredecessorMap(db_, root_, kFacts);
    Sqlite(db_, c.sql);
    auto source = WorkspaceMapSource::Open(sync::Background(), db_, root_);
    ASSERT_FALSE(source);
    EXPECT_EQ(ErrorText(source.error()), c.error);
  }
}

TEST_F(WorkspaceMapDatabaseTest, RootIsComparedAfterLexicalCleaning) {
  WritePredecessorMap(db_, root_, kFacts);
  // All three spellings clean to root_, and the stored text need not match them byte for byte.
  for (const std::string& given : {root_ + "/", root_ + "/.", root_ + "//./"}) {
    auto source = WorkspaceMapSource::Open(sync::Background(), db_, given);
    EXPECT_TRUE(source) << given << ": " << source.error().Message();
  }
  // A folder inside the workspace is a different workspace: the comparison is for equality, not
  // for a common prefix. The folder need not exist, as the root is never looked up on disk.
  auto other = WorkspaceMapSource::Open(sync::Background(), db_, root_ + "/sub");
  ASSERT_FALSE(other);
  EXPECT_EQ(ErrorText(other.error()), "workspace-map workspace identity differs");
}

}  // namespace
}  // namespace darovidiz::sessionhost::workspacemap
