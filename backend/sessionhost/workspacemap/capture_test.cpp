/*
 * Runs captures against real folders, git repositories and SQLite files, and checks the stored
 * snapshots with outside tools such as Python and the sqlite helpers. One fixture builds a fresh
 * workspace and state folder with an adjustable clock; a second one starts from a predecessor's
 * map with chosen facts. The tests cover the revision chain, the fingerprint, file limits,
 * evidence checks, racing captures and the way git is run. Many expectations rest on revision
 * numbers: an unchanged number means the content hash was found again, a higher one means new
 * content was written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "platform/crypto/crypto.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/workspacemap/workspacemap_testing.h"

namespace darovidiz::sessionhost::workspacemap {
namespace {

using namespace maptest;
namespace sync = platform::sync;
using platform::time::Instant;

// Asks the shell where git is, as a second opinion on GitRunner::Find. The trailing newline is
// removed so that the path compares equal; a failed command gives an empty string.
std::string GitPath() {
  std::optional<std::string> out = oracle::RunCommand({"sh", "-c", "command -v git"});
  std::string s = out.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Computes the hash in Python, so an error in the C++ hashing cannot hide in both sides of a
// comparison.
std::string Sha256File(const std::string& path) {
  std::optional<std::string> out = oracle::RunPython(
      "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
      {path});
  std::string s = out.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Gives each test its own workspace, a separate state folder and an empty folder that serves as a
// search path without git. SetUp does not create the database; that is left to opening a capture
// or writing a predecessor map.
class WorkspaceMapCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("workspace");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    state_ = dir_.Join("state");
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    db_ = state_ + "/workspace-map.sqlite3";
    empty_bin_ = dir_.Join("nogit");
    ASSERT_EQ(::mkdir(empty_bin_.c_str(), 0700), 0);
  }

  CaptureOptions Options(bool with_git = true) {
    CaptureOptions o;
    // The clock reads now_ at each call, so a test can move time after the capture has been
    // opened. The fixture must outlive the capture for the same reason.
    o.clock = [this] { return now_; };
    // An empty folder and a missing one: neither holds git, so the runner ends up without an
    // executable.
    if (!with_git) o.search_path = empty_bin_ + ":/nonexistent";
    return o;
  }

  std::unique_ptr<WorkspaceMapCapture> Open(bool with_git = true) {
    auto c = WorkspaceMapCapture::Open(sync::Background(), db_, root_, Options(with_git));
    // A failed open is recorded here and yields null, so a test that goes on must check the
    // pointer or rely on a successful open.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  std::string Fingerprint() { return SnapshotMember(db_, "['fingerprint']"); }
  std::string Rows() { return Sqlite(db_, "SELECT count(*) FROM workspace_map_revision"); }

  TempDir dir_;
  std::string root_, state_, db_, empty_bin_;
  // 1790000000 is 2026-09-21T14:13:20 UTC. The last three digits of nanos are nonzero, so the
  // expected .123456 shows that they are dropped.
  Instant now_{.seconds = 1790000000, .nanos = 123456789};
};

// Follows one workspace through new, unchanged, dirty, restored and committed states, so each step
// depends on the rows left by the one before.
TEST_F(WorkspaceMapCaptureTest, RepositoryChainUnchangedChangedAndReturned) {
  MakeRepository(root_);
  WriteText(root_ + "/package.json", "{\"name\":\"x\"}\n");
  WriteText(root_ + "/go.mod", "module x\n");
  Git(root_, {"add", "."});
  // The manifests are committed so that the tree is clean and the first fingerprint can expect
  // dirty to be false.
  Git(root_, {"commit", "-q", "-m", "manifests"});
  auto capture = Open();
  ASSERT_NE(capture, nullptr);

  auto first = capture->Capture(sync::Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(OracleVerify(db_), "ok 1 None");
  EXPECT_EQ(Mode(db_), 0600u);
  const std::string head = Git(root_, {"rev-parse", "HEAD"});
  const std::string tree = Git(root_, {"rev-parse", "HEAD^{tree}"});
  // Object members appear in key order, but the manifests keep their own order: package.json comes
  // before go.mod, which sorting would reverse.
  EXPECT_EQ(Fingerprint(), "{\"branch\": \"main\", \"dirty\": false, \"head\": \"" + head +
                               "\", \"is_git_repository\": true, \"manifests\": [[\"package.json\","
                               " \"" +
                               Sha256File(root_ + "/package.json") + "\"], [\"go.mod\", \"" +
                               Sha256File(root_ + "/go.mod") + "\"]], \"tree\": \"" + tree + "\"}");
  EXPECT_EQ(SnapshotMember(db_, "['revision']['created_at']"),
            "\"2026-09-21T14:13:20.123456+00:00\"");
  EXPECT_EQ(SnapshotMember(db_, "['workspace_root']"), "\"" + root_ + "\"");

  // Unchanged: the same reference, no row.
  now_ = now_.AddMicros(1000);
  auto again = capture->Capture(sync::Background());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->revision, 1);
  EXPECT_EQ(again->content_hash, first->content_hash);
  EXPECT_EQ(Rows(), "1");

  // A dirty tree: revision 2 chained to revision 1's revision hash.
  const std::string rev1 = Sqlite(db_, "SELECT revision_hash FROM workspace_map_revision");
  WriteText(root_ + "/README.md", "changed\n");
  auto second = capture->Capture(sync::Background());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->revision, 2);
  EXPECT_NE(second->content_hash, first->content_hash);
  // The second part is the parent: revision 2 must name the revision hash of revision 1, not its
  // content hash.
  EXPECT_EQ(OracleVerify(db_), "ok 2 " + rev1);
  EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['dirty']"), "true");

  // Back to revision 1's content: answered with revision 1, nothing written.
  WriteText(root_ + "/README.md", "hello\n");
  auto back = capture->Capture(sync::Background());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->revision, 1);
  EXPECT_EQ(back->content_hash, first->content_hash);
  EXPECT_EQ(Rows(), "2");
  // The answer was revision 1, yet the pointer stays at 2; going back to old content does not
  // rewind the chain.
  EXPECT_EQ(Sqlite(db_, "SELECT sequence FROM workspace_map_current"), "2");
  // The same dirty state again is revision 2; a new commit continues the sequence from the
  // current revision.
  WriteText(root_ + "/README.md", "third\n");
  // The text differs from the earlier "changed", but the fingerprint records just that the tree is
  // dirty. Head, tree and manifests are equal too, so revision 2 is found again.
  auto dirty_again = capture->Capture(sync::Background());
  ASSERT_TRUE(dirty_again) << dirty_again.error().Message();
  EXPECT_EQ(dirty_again->revision, 2);
  // The commit changes head and tree, which makes new content. The sequence goes on from the
  // current pointer, so this is 3 with revision 2 as its parent, although the latest answers were
  // 1 and 2.
  Git(root_, {"commit", "-q", "-am", "third"});
  auto third = capture->Capture(sync::Background());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->revision, 3);
  EXPECT_EQ(OracleVerify(db_), "ok 3 " + Sqlite(db_,
                                                "SELECT revision_hash FROM "
                                                "workspace_map_revision WHERE sequence=2"));
}

// A map written by the predecessor must be accepted as it stands: same content hash for the same
// workspace, and a chain that goes on from its revision hash.
TEST_F(WorkspaceMapCaptureTest, PredecessorMapVerifiesAndContinues) {
  const Written w = WritePredecessorMap(db_, root_);
  // Loosens the mode on purpose, to show that opening the capture tightens an existing file to
  // 0600.
  ASSERT_EQ(::chmod(db_.c_str(), 0644), 0);
  // Git is switched off so that the fingerprint matches the one in the predecessor's map.
  auto capture = Open(/*with_git=*/false);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(Mode(db_), 0600u);
  // The same fingerprint as the predecessor recorded: its revision answers.
  auto same = capture->Capture(sync::Background());
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->revision, 1);
  EXPECT_EQ(same->content_hash, w.content_hash);
  // A new manifest changes the fingerprint, which forces a second revision.
  WriteText(root_ + "/Cargo.toml", "[package]\n");
  auto next = capture->Capture(sync::Background());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->revision, 2);
  EXPECT_EQ(OracleVerify(db_), "ok 2 " + w.revision_hash);
}

// The blocks share the workspace but delete the database in between, so each later one starts a
// new chain while the repository made in the second block serves the third.
TEST_F(WorkspaceMapCaptureTest, FingerprintCases) {
  const std::string null_git =
      "{\"branch\": null, \"dirty\": null, \"head\": null, \"is_git_repository\": false, "
      "\"manifests\": [], \"tree\": null}";
  {
    SCOPED_TRACE("no repository");
    auto capture = Open();
    ASSERT_TRUE(capture->Capture(sync::Background()));
    // Every git member is present with a null value; the expected text would differ if they were
    // left out.
    EXPECT_EQ(Fingerprint(), null_git);
  }
  {
    SCOPED_TRACE("no git on the search path");
    (void)::unlink(db_.c_str());
    MakeRepository(root_);
    // The workspace is a repository by now, but without git the result must equal that of a plain
    // folder.
    auto capture = Open(/*with_git=*/false);
    ASSERT_TRUE(capture->Capture(sync::Background()));
    EXPECT_EQ(Fingerprint(), null_git);
  }
  {
    SCOPED_TRACE("detached HEAD");
    (void)::unlink(db_.c_str());
    Git(root_, {"checkout", "-q", "--detach"});
    auto capture = Open();
    ASSERT_TRUE(capture->Capture(sync::Background()));
    // Detaching removes the branch name alone; head still resolves, and with it an empty status
    // can be reported as not dirty.
    EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['branch']"), "null");
    EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['head']"),
              "\"" + Git(root_, {"rev-parse", "HEAD"}) + "\"");
    EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['dirty']"), "false");
  }
}

TEST_F(WorkspaceMapCaptureTest, RepositoryWithoutCommitAndSha256Ids) {
  {
    SCOPED_TRACE("no commit, clean");
    Git(root_, {"init", "-q", "-b", "main"});
    auto capture = Open();
    ASSERT_TRUE(capture->Capture(sync::Background()));
    // The branch is known before the first commit because HEAD already names it. Dirty is null,
    // since status is empty and there is no head to be clean against.
    EXPECT_EQ(Fingerprint(),
              "{\"branch\": \"main\", \"dirty\": null, \"head\": null, \"is_git_repository\": "
              "true, \"manifests\": [], \"tree\": null}");
    SCOPED_TRACE("no commit, an untracked file");
    // An untracked file gives a status line, and a nonempty status decides dirty before head is
    // looked at.
    WriteText(root_ + "/new.txt", "x");
    ASSERT_TRUE(capture->Capture(sync::Background()));
    EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['dirty']"), "true");
  }
  {
    SCOPED_TRACE("sha256 object ids");
    const std::string repo = dir_.Join("sha256");
    ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
    // Ids are 64 digits in this repository, which exercises the longer form that SafeGitHash
    // accepts.
    MakeRepository(repo, {"--object-format=sha256"});
    const std::string db = state_ + "/sha256.sqlite3";
    auto capture = WorkspaceMapCapture::Open(sync::Background(), db, repo, Options());
    ASSERT_TRUE(capture) << capture.error().Message();
    ASSERT_TRUE((*capture)->Capture(sync::Background()));
    const std::string head = Git(repo, {"rev-parse", "HEAD"});
    ASSERT_EQ(head.size(), 64u);
    EXPECT_EQ(SnapshotMember(db, "['fingerprint']['head']"), "\"" + head + "\"");
    EXPECT_EQ(SnapshotMember(db, "['fingerprint']['tree']"),
              "\"" + Git(repo, {"rev-parse", "HEAD^{tree}"}) + "\"");
  }
}

// One capture object serves all blocks, which also shows that a refused capture leaves it usable.
// Each bad entry is removed or overwritten before the next case, or it would fail that one as
// well.
TEST_F(WorkspaceMapCaptureTest, ManifestsAreRegularAndBounded) {
  auto capture = Open(/*with_git=*/false);
  const std::string manifest = root_ + "/package.json";
  {
    SCOPED_TRACE("a link named package.json");
    WriteText(root_ + "/real.json", "{}");
    // The link points to a valid file inside the workspace, so the refusal is due to the link
    // itself.
    ASSERT_EQ(::symlink((root_ + "/real.json").c_str(), manifest.c_str()), 0);
    auto r = capture->Capture(sync::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "workspace manifest is unsafe or oversized");
    // The fingerprint is taken before anything is written, so a refused manifest leaves no row.
    EXPECT_EQ(Rows(), "0");
    ASSERT_EQ(::unlink(manifest.c_str()), 0);
  }
  {
    SCOPED_TRACE("a directory named Cargo.lock");
    // A second manifest name with another kind of file: anything that is not a regular file gets
    // the same error.
    ASSERT_EQ(::mkdir((root_ + "/Cargo.lock").c_str(), 0700), 0);
    auto r = capture->Capture(sync::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "workspace manifest is unsafe or oversized");
    ASSERT_EQ(::rmdir((root_ + "/Cargo.lock").c_str()), 0);
  }
  {
    SCOPED_TRACE("4 MiB + 1");
    // One byte over the limit is refused by the size check before the file is hashed.
    WriteText(manifest, std::string(4 * 1024 * 1024 + 1, 'a'));
    auto r = capture->Capture(sync::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "workspace manifest is unsafe or oversized");
  }
  {
    SCOPED_TRACE("exactly 4 MiB");
    // The limit is inclusive: 4194304 bytes are hashed in full and match the hash from Python.
    WriteText(manifest, std::string(4 * 1024 * 1024, 'a'));
    auto r = capture->Capture(sync::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['manifests']"),
              "[[\"package.json\", \"" + Sha256File(manifest) + "\"]]");
  }
}

// A map the predecessor left with the given facts, then one capture.
class WorkspaceMapFactsTest : public WorkspaceMapCaptureTest {
 protected:
  // Replaces the database with a map holding facts_json as revision 1, then captures without git.
  // A result of 1 means that the facts came through unchanged; 2 means that at least one was
  // altered.
  Result<WorkspaceMapReference> CaptureWith(const std::string& facts_json) {
    (void)::unlink(db_.c_str());
    WritePredecessorMap(db_, root_, facts_json);
    auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, Options(false));
    if (!capture) return errors::Fail(capture.error());
    return (*capture)->Capture(sync::Background());
  }
};

// Path and hash are pasted into the JSON text unescaped, so a caller writes a backslash in the
// path as a JSON escape. The "keep" member is ballast that a refresh must carry over untouched.
std::string Fact(const std::string& path, const std::string& hash,
                 const std::string& state = "confirmed") {
  return "{\"evidence\":[{\"content_hash\":\"" + hash + "\",\"path\":\"" + path +
         "\"}],\"keep\":{\"x\":[1,2]},\"state\":\"" + state + "\"}";
}

TEST_F(WorkspaceMapFactsTest, EvidencePathTable) {
  // Every file is there with the recorded hash: only the path decides.
  const std::string body = "evidence\n";
  const std::string hash = platform::crypto::SHA256Hex(body);
  // The folders include names that SafeWorkspaceRelative refuses, so that files below them can
  // exist with the right hash.
  for (const char* d : {"a", "keys", ".git", ".vantorel", "a.", "a "}) {
    ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0700), 0) << d;
  }
  for (const char* f : {"ok.txt", "a/b", "a\\b", "c:x", ".git/config", ".vantorel/x", "a./b",
                        "a /b", ".env", ".env.local", "keys/server.KEY"}) {
    WriteText(root_ + "/" + f, body);
  }
  // Lies beside the workspace, which makes "../x" name a real file with matching content; its
  // refusal then comes from the path rule.
  WriteText(dir_.Join("x"), body);
  struct Case {
    std::string path;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"ok.txt", "confirmed"},
      {"a/b", "confirmed"},
      {"../x", "stale"},
      {"/etc/x", "stale"},
      {"a\\\\b", "stale"},
      {"c:x", "stale"},
      {".git/config", "stale"},
      {".vantorel/x", "stale"},
      {"a./b", "stale"},
      {"a /b", "stale"},
      {".env", "stale"},
      {".env.local", "stale"},
      {"keys/server.KEY", "stale"},
      {"missing.txt", "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = CaptureWith("[" + Fact(c.path, hash) + "]");
    ASSERT_TRUE(r) << r.error().Message();
    // A stale state changes the facts and so the content hash, which makes revision 2; an
    // unchanged fact finds the predecessor's revision 1.
    EXPECT_EQ(r->revision, c.state == "stale" ? 2 : 1);
    EXPECT_EQ(SnapshotMember(db_, "['facts'][0]['state']"), "\"" + c.state + "\"");
    EXPECT_EQ(SnapshotMember(db_, "['facts'][0]['keep']"), "{\"x\": [1, 2]}");
  }
}

// Uses two hashes: "now" matches f.txt, "before" does not. Cases with the old hash show which
// states turn stale; cases with the matching one show that links are refused regardless of
// content.
TEST_F(WorkspaceMapFactsTest, StatesHashesAndLinks) {
  WriteText(root_ + "/f.txt", "now\n");
  WriteText(dir_.Join("outside.txt"), "now\n");
  // One link leads out of the workspace and one stays inside. Both targets have the recorded
  // content, so neither can fail on its hash.
  ASSERT_EQ(::symlink(dir_.Join("outside.txt").c_str(), (root_ + "/out.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/f.txt").c_str(), (root_ + "/in.txt").c_str()), 0);
  const std::string now = platform::crypto::SHA256Hex("now\n");
  const std::string before = platform::crypto::SHA256Hex("before\n");
  struct Case {
    std::string facts;
    std::string state;
  };
  const std::vector<Case> cases = {
      {Fact("f.txt", before, "inferred"), "\"stale\""},
      {Fact("f.txt", before, "agent-reported"), "\"stale\""},
      {Fact("f.txt", before, "stale"), "\"stale\""},
      {Fact("f.txt", before, "guessed"), "\"guessed\""},
      {"{\"evidence\":[{\"content_hash\":\"" + before + "\",\"path\":\"f.txt\"}]}", "null"},
      {Fact("f.txt", now), "\"confirmed\""},
      // A final link is never followed.
      {Fact("out.txt", now), "\"stale\""},
      {Fact("in.txt", now), "\"stale\""},
      // An item without a content hash changes nothing.
      {"{\"evidence\":[{\"path\":\"../x\"},{\"content_hash\":\"\",\"path\":\"../x\"}],"
       "\"state\":\"confirmed\"}",
       "\"confirmed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facts);
    auto r = CaptureWith("[" + c.facts + "]");
    ASSERT_TRUE(r) << r.error().Message();
    // The lookup uses get, so a fact without a state yields null instead of an error. That case
    // proves that no state is added.
    EXPECT_EQ(SnapshotMember(db_, "['facts'][0].get('state')"), c.state);
  }
}

// Checks both sides of each limit, 256 facts and 32 evidence items, and the shapes that end a
// capture.
TEST_F(WorkspaceMapFactsTest, FactAndEvidenceLimitsAndShapes) {
  auto facts = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
      s += std::string(i ? "," : "") + "{\"evidence\":[],\"i\":" + std::to_string(i) + "}";
    return s + "]";
  };
  // These items carry no content hash, so no file is looked up and the count alone decides the
  // outcome.
  auto evidence = [](int n) {
    std::string s = "[{\"evidence\":[";
    for (int i = 0; i < n; ++i)
      s += std::string(i ? "," : "") + "{\"path\":\"p" + std::to_string(i) + "\"}";
    return s + "]}]";
  };
  struct Case {
    std::string name, facts, error;
  };
  const std::vector<Case> cases = {
      {"256 facts", facts(256), ""},
      {"257 facts", facts(257), "workspace-map facts exceed limit"},
      {"32 evidence", evidence(32), ""},
      {"33 evidence", evidence(33), "workspace-map evidence is invalid"},
      {"fact not an object", "[1]", "workspace-map fact is invalid"},
      {"no evidence", "[{\"state\":\"confirmed\"}]", "workspace-map evidence is invalid"},
      {"evidence not an array", "[{\"evidence\":{}}]", "workspace-map evidence is invalid"},
      {"evidence item not an object", "[{\"evidence\":[\"x\"]}]",
       "workspace-map evidence is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CaptureWith(c.facts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // Empty evidence or evidence without hashes leaves the facts as they were, so the
      // predecessor's revision answers.
      EXPECT_EQ(r->revision, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // The one row is the predecessor's; the failed capture added nothing.
      EXPECT_EQ(Rows(), "1");
    }
  }
}

TEST_F(WorkspaceMapCaptureTest, CaptureJustBeforeMidnightTruncates) {
  // 1798761599 is the last second of 2026 in UTC. Rounding 999999600 nanoseconds would give
  // 1000000 microseconds and spill into the next year; cutting gives 999999.
  now_ = Instant{.seconds = 1798761599, .nanos = 999999600};
  auto capture = Open(false);
  ASSERT_TRUE(capture->Capture(sync::Background()));
  EXPECT_EQ(SnapshotMember(db_, "['revision']['created_at']"),
            "\"2026-12-31T23:59:59.999999+00:00\"");
  EXPECT_EQ(OracleVerify(db_), "ok 1 None");
}

TEST_F(WorkspaceMapCaptureTest, AFailingCurrentRevisionEndsTheCapture) {
  WritePredecessorMap(db_, root_);
  // The extra space leaves the JSON meaning the same but the bytes different, so the stored text
  // no longer equals its canonical form.
  Sqlite(db_, "UPDATE workspace_map_revision SET snapshot_json=snapshot_json||' '");
  auto capture = Open(false);
  // Without this failure the new manifest would lead to a second revision, so the single row below
  // shows that the capture stopped early.
  WriteText(root_ + "/go.mod", "module x\n");
  auto r = capture->Capture(sync::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "workspace-map payload is not canonical");
  EXPECT_EQ(Rows(), "1");
}

// Both captures read the map before either writes (the clock is read between the two): one
// commits, the other finds the current pointer moved.
TEST_F(WorkspaceMapCaptureTest, TwoRacingCapturesOfAChange) {
  std::barrier both(2);
  CaptureOptions o;
  o.search_path = empty_bin_;
  o.clock = [&] {
    // Capture reads the clock once, after looking for recorded content and before its transaction.
    // Each thread waits here for the other, so both have seen an empty map by the time either
    // writes. If one of them returned before the clock, the other would wait for good.
    both.arrive_and_wait();
    return now_;
  };
  auto capture = WorkspaceMapCapture::Open(sync::Background(), db_, root_, o);
  ASSERT_TRUE(capture);
  // Both results start as errors, so a thread that stored nothing could not pass for a success.
  Result<WorkspaceMapReference> a = errors::Fail(Error("unset")), b = a;
  std::thread ta([&] { a = (*capture)->Capture(sync::Background()); });
  std::thread tb([&] { b = (*capture)->Capture(sync::Background()); });
  ta.join();
  tb.join();
  // Exactly one may succeed, but which one is left to the scheduler; won and lost then name them.
  ASSERT_NE(a.has_value(), b.has_value());
  const Result<WorkspaceMapReference>& won = a ? a : b;
  const Result<WorkspaceMapReference>& lost = a ? b : a;
  EXPECT_EQ(won->revision, 1);
  EXPECT_TRUE(errors::Is(lost.error(), kErrConflict));
  EXPECT_EQ(lost.error().Message(), "session host conflict");
  // The loser's transaction fails before its insert, so just the winner's row exists.
  EXPECT_EQ(Rows(), "1");
  EXPECT_EQ(OracleVerify(db_), "ok 1 None");
}

TEST_F(WorkspaceMapCaptureTest, GitRunsWithItsOwnEnvironmentAndStartsNoProgram) {
  MakeRepository(root_);
  // A file-system monitor and hooks the repository asks for, each leaving a mark if run.
  const std::string mark = dir_.Join("ran");
  const std::string script = dir_.Join("monitor.sh");
  // The script appends to the mark file when run, so the mere existence of that file shows that it
  // was started.
  WriteText(script, "#!/bin/sh\necho ran >> " + mark + "\nexit 1\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  Git(root_, {"config", "core.fsmonitor", script});
  ASSERT_EQ(::mkdir((root_ + "/.git/hooks").c_str(), 0700) == 0 || errno == EEXIST, true);
  // The index stays as it is: make it stale, so that a status allowed to lock would rewrite it.
  const std::string index = root_ + "/.git/index";
  // Writes the file again so that its timestamps no longer match those cached in the index, which
  // is what makes a plain status refresh the index.
  WriteText(root_ + "/README.md", "hello\n");
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  // A daemon environment that would send git elsewhere.
  ASSERT_EQ(::setenv("GIT_DIR", "/nonexistent", 1), 0);
  ASSERT_EQ(::setenv("GIT_CONFIG_GLOBAL", script.c_str(), 1), 0);
  auto capture = Open();
  auto r = capture->Capture(sync::Background());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['is_git_repository']"), "true");
  EXPECT_EQ(SnapshotMember(db_, "['fingerprint']['head']"),
            "\"" + Git(root_, {"rev-parse", "HEAD"}) + "\"");
  // A nonzero result means that the mark file does not exist, which is the expected outcome.
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the repository's fsmonitor ran";
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Git replaces its index by renaming a new file over it, so an equal inode shows that no rewrite
  // took place, even one within the timestamp's resolution.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(WorkspaceMapGit, RunnerFindsGitOnceAndBoundsOutput) {
  TempDir dir;
  // Offers an absolute folder without git, an empty entry and a relative one. The last two are
  // skipped, so nothing is found.
  const GitRunner none = GitRunner::Find(dir.path() + "::relative", "/home/x");
  EXPECT_EQ(none.executable, "");
  EXPECT_EQ(none.Read(sync::Background(), dir.path(), {"--version"}), "");
  // The leading relative entry and the empty folder are passed over, so the hit comes from the
  // system folders. This assumes that the shell finds git in the same place.
  const GitRunner found = GitRunner::Find("relative:" + dir.path() + ":/usr/bin:/bin", "/h");
  EXPECT_EQ(found.executable, GitPath());
  EXPECT_EQ(found.env,
            (std::vector<std::string>{"PATH=relative:" + dir.path() + ":/usr/bin:/bin", "HOME=/h",
                                      "LANG=C", "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"}));
  EXPECT_NE(found.Read(sync::Background(), dir.path(), {"--version"}).find("git version"),
            std::string::npos);
  // A stand-in git that prints too much, fails, or hangs past the deadline.
  const std::string bin = dir.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  // The script acts on its last argument, since Read puts the shared options first. It prints
  // letters for the size cases so that trimming cannot shorten them.
  WriteText(bin + "/git",
            "#!/bin/sh\nfor a; do last=$a; done\ncase $last in\n"
            "big) head -c 16385 /dev/zero | tr '\\0' a ;;\n"
            "edge) head -c 16384 /dev/zero | tr '\\0' a ;;\n"
            "fail) echo out; exit 3 ;;\n"
            "hang) echo early; exec sleep 30 ;;\n"
            "args) echo \"$@\" ;;\nesac\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0700), 0);
  // The system folders stay on the path because the script itself needs tools such as head, tr and
  // sleep.
  GitRunner fake = GitRunner::Find(bin + ":/usr/bin:/bin", "/h");
  ASSERT_EQ(fake.executable, bin + "/git");
  // A generous deadline, so that a slow machine does not turn the size and exit cases into
  // timeouts.
  fake.timeout = std::chrono::seconds(60);
  EXPECT_EQ(fake.Read(sync::Background(), dir.path(), {"big"}), "");
  // Exactly 16384 bytes come back whole, while one more byte in the case above loses everything.
  EXPECT_EQ(fake.Read(sync::Background(), dir.path(), {"edge"}).size(), 16384u);
  EXPECT_EQ(fake.Read(sync::Background(), dir.path(), {"fail"}), "");
  // Echoes the arguments as received, which pins the shared options and their place before the
  // caller's own.
  EXPECT_EQ(fake.Read(sync::Background(), dir.path(), {"args"}),
            "--no-optional-locks -c core.fsmonitor=false -c core.hooksPath=/dev/null args");
  // The deadline ends a git that hangs (its whole group is killed).
  fake.timeout = std::chrono::milliseconds(300);
  // The script prints "early" before it sleeps; the empty result shows that partial output is
  // dropped at the deadline.
  EXPECT_EQ(fake.Read(sync::Background(), dir.path(), {"hang"}), "");
  // So does the caller's context.
  fake.timeout = std::chrono::seconds(60);
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  // Cancelled before the call, so the empty result comes from the context and not from the long
  // timeout.
  cancel();
  EXPECT_EQ(fake.Read(ctx, dir.path(), {"args"}), "");
}

}  // namespace
}  // namespace darovidiz::sessionhost::workspacemap
