#include "sessionhost/editreceipts/edit_verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host_errors.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace fs = platform::fs;
using testutil::TempDir;

std::string Sha(std::string_view s) { return platform::crypto::SHA256Hex(s); }

publicedit::Receipt Scope() {
  publicedit::Receipt r;
  r.workspace_id = "ws_1";
  r.session_id = "sess_1";
  r.turn_id = "turn_1";
  r.host_id = "codex";
  r.generation = 1;
  return r;
}

class Workspace {
 public:
  Workspace() { EXPECT_EQ(::mkdir(Root().c_str(), 0700), 0); }
  std::string Root() const { return tmp_.Join("w"); }
  std::string Path(std::string_view rel) const { return Root() + "/" + std::string(rel); }
  void Write(std::string_view rel, std::string_view data) const {
    std::ofstream out(Path(rel), std::ios::binary | std::ios::trunc);
    out << data;
  }
  void Mkdir(std::string_view rel) const { ASSERT_EQ(::mkdir(Path(rel).c_str(), 0700), 0); }
  std::shared_ptr<EditVerification> Capture(EditVerification::RootOpener opener = {}) const {
    return EditVerification::Capture(sync::Background(), Root(), opener, Scope());
  }
  const TempDir& Tmp() const { return tmp_; }

 private:
  TempDir tmp_;
};

StructuredEditReceipt Edit(std::string kind, std::string path, bool old_exists,
                           std::string old_text, std::string new_text, int64_t seq = 1) {
  StructuredEditReceipt r;
  r.version = 1;
  r.id = "edit-" + std::to_string(seq);
  r.sequence = seq;
  r.path = std::move(path);
  r.kind = std::move(kind);
  r.old_exists = old_exists;
  r.before_sha256 = Sha(old_text);
  r.after_sha256 = Sha(new_text);
  r.old_text = std::move(old_text);
  r.new_text = std::move(new_text);
  r.evidence_state = "complete";
  r.provenance = "provider_reported_edit";
  return r;
}

TEST(EditInventoryTest, PrivatePathsAndNameKeys) {
  // A KELVIN SIGN lowers to "k"; a long component is lowered whole.
  const std::string long_secret = "a/" + std::string(200, 'X') + "Secret.txt";
  for (std::string p : {"a/.GIT/x", "cfg/.env.local", "keys/id_rsa.pub", "my_secret.txt",
                        "cert.PEM", "x/node_modules/y", ".env", "a/Private/b", "k.key",
                        "cert.\xE2\x84\xAA"
                        "EY",
                        long_secret.c_str()})
    EXPECT_TRUE(EditPrivatePath(p)) << p;
  const std::string long_plain = "a/" + std::string(200, 'X') + ".txt";
  for (std::string p : {"environment.txt", "src/main.go", "env", "keys/rsa.pub",
                        "caf\xC3\xA9/.k\xC3\xA9y", long_plain.c_str()})
    EXPECT_FALSE(EditPrivatePath(p)) << p;
  EXPECT_EQ(EditPathKey("README.md"), EditPathKey("readme.md"));
  // Decomposed and composed spellings, and a full case fold.
  EXPECT_EQ(EditPathKey("Cafe\xCC\x81"), EditPathKey("caf\xC3\xA9"));
  EXPECT_EQ(EditPathKey("Stra\xC3\x9F"
                        "e"),
            EditPathKey("STRASSE"));
  EXPECT_NE(EditPathKey("a"), EditPathKey("b"));
}

// Names beyond ASCII: the key is the composed, fully case-folded upper-case spelling, as Python
// computes it, so a dotless i meets "I" and a decomposed accent its composed form.
TEST(EditInventoryTest, UnicodeNameKeysAgreeWithPython) {
  const std::vector<std::string> names = {"\u0131ndex.txt",
                                          "INDEX.txt",
                                          "Caf\u00e9",
                                          "CAFE\u0301",
                                          "\ufb01le",
                                          "Stra\u00dfe",
                                          "\u03c3\u03bf\u03c6\u03bf\u03c2",
                                          "\u01c5",
                                          "\u1e9e",
                                          "\u2126hm",
                                          "\u212aelvin",
                                          "\u00c5ngstr\u00f6m"};
  std::string ours;
  for (const std::string& n : names) ours += EditPathKey(n) + "\n";
  auto theirs = platform::oracle::RunPython(
      "import sys,unicodedata\n"
      "for n in sys.argv[1:]: print(unicodedata.normalize('NFC', n.upper()).casefold())",
      names);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours, *theirs);
  EXPECT_EQ(EditPathKey("\u0131ndex.txt"), EditPathKey("index.TXT"));
  // A name that is not UTF-8 keeps its own bytes, so two such names never meet.
  EXPECT_NE(EditPathKey("a\xff.txt"), EditPathKey("a\xfe.txt"));
}

// The key of every printable ASCII character, beside a name of each, agrees with Python's
// case folding of the composed upper-case spelling.
TEST(EditInventoryTest, ASCIINameKeysAgreeWithPython) {
  std::vector<std::string> names;
  for (char c = ' '; c <= '~'; ++c) names.push_back(std::string("Ab") + c + "Z.txt");
  std::string ours;
  for (const std::string& n : names) ours += EditPathKey(n) + "\n";
  auto theirs = platform::oracle::RunPython(
      "import sys,unicodedata\n"
      "for n in sys.argv[1:]: print(unicodedata.normalize('NFC', n.upper()).casefold())",
      names);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours, *theirs);
}

TEST(EditInventoryTest, OneTextFileIsCompleteAndHashed) {
  Workspace w;
  w.Write("main.go", "package main\n");
  auto v = w.Capture();
  EXPECT_TRUE(v->InventoryComplete());
  EXPECT_FALSE(v->Coverage());
  auto image = v->Before("main.go");
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->exists);
  EXPECT_TRUE(image->data.empty());
  EXPECT_EQ(image->digest, Sha("package main\n"));
  v->End();
  v->End();
  EXPECT_TRUE(v->Closed());
  EXPECT_FALSE(v->Coverage());
}

TEST(EditInventoryTest, UnreadableContentIsAKnownNameWithoutImage) {
  struct Case {
    const char* name;
    std::string file;
    std::string data;
    bool image;
  };
  const std::vector<Case> cases = {
      {"65536 bytes", "big.txt", std::string(65536, 'a'), true},
      {"65537 bytes", "big.txt", std::string(65537, 'a'), false},
      {"NUL byte", "nul.txt", std::string("a\0b", 3), false},
      {"invalid UTF-8", "bad.txt", "caf\xC3(", false},
      {"redacted credential", "notes.txt", "token ghp_0123456789abcdefghijABCDEFGHIJ012345\n",
       false},
      {"private name", "server.pem", "plain text\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.Write(c.file, c.data);
    auto v = w.Capture();
    EXPECT_TRUE(v->InventoryComplete());
    EXPECT_EQ(v->Known(c.file), std::optional<bool>(true));
    EXPECT_EQ(v->Before(c.file).has_value(), c.image);
    EXPECT_EQ(v->Coverage(), !c.image);
  }
}

TEST(EditInventoryTest, SubdirectoriesAndLinksLeaveItPartial) {
  Workspace w;
  w.Write("a.txt", "a\n");
  w.Mkdir("src");
  w.Write("src/b.txt", "b\n");
  auto v = w.Capture();
  EXPECT_TRUE(v->InventoryComplete());
  EXPECT_TRUE(v->Coverage());  // a directory is a name without image
  ASSERT_TRUE(v->Before("src/b.txt"));
  EXPECT_EQ(v->Before("src/b.txt")->digest, Sha("b\n"));

  Workspace linked;
  linked.Write("a.txt", "a\n");
  ASSERT_EQ(::symlink("a.txt", linked.Path("l.txt").c_str()), 0);
  auto lv = linked.Capture();
  EXPECT_FALSE(lv->InventoryComplete());
  EXPECT_EQ(lv->Known("l.txt"), std::optional<bool>(true));
  EXPECT_FALSE(lv->Before("l.txt"));

  // A FIFO is named but never opened (opening one for reading would wait for a writer).
  Workspace piped;
  piped.Write("a.txt", "a\n");
  ASSERT_EQ(::mkfifo(piped.Path("p").c_str(), 0600), 0);
  auto pv = piped.Capture();
  EXPECT_FALSE(pv->InventoryComplete());
  EXPECT_EQ(pv->Known("p"), std::optional<bool>(true));
  EXPECT_FALSE(pv->Before("p"));
  ASSERT_TRUE(pv->Before("a.txt"));
}

TEST(EditInventoryTest, EntryLimit) {
  for (const size_t files : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(files);
    Workspace w;
    for (size_t i = 0; i < files; ++i) w.Write("f" + std::to_string(100000 + i), "x");
    auto v = w.Capture();
    EXPECT_EQ(v->InventoryComplete(), files == 4096);
    EXPECT_EQ(v->Coverage(), files != 4096);
  }
  // A directory met as the 4096th entry cannot start its own walk.
  Workspace w;
  for (size_t i = 0; i < 4095; ++i) w.Write("f" + std::to_string(100000 + i), "x");
  w.Mkdir("zz");
  auto v = w.Capture();
  EXPECT_FALSE(v->InventoryComplete());
}

// A directory changed after its entries were listed, before its walk ended, leaves the
// inventory incomplete; the same walk with nothing changed is complete. The directories' times
// are set far back first, so that the change moves them whatever the clock's grain.
TEST(EditInventoryTest, ADirectoryChangedDuringItsWalkClearsCompleteness) {
  for (const char* changed : {"", ".", "src", "src/deep"}) {
    SCOPED_TRACE(*changed ? changed : "nothing changed");
    Workspace w;
    w.Write("a.txt", "a\n");
    w.Mkdir("src");
    w.Mkdir("src/deep");
    w.Write("src/deep/b.txt", "b\n");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* d : {"", "src", "src/deep"})
      ASSERT_EQ(::utimensat(AT_FDCWD, (*d ? w.Path(d) : w.Root()).c_str(), old, 0), 0);
    std::vector<std::string> walked;
    auto v = EditVerification::Capture(
        sync::Background(), w.Root(), {}, Scope(), [&](std::string_view dir) {
          walked.emplace_back(dir);
          if (dir != changed) return;
          const std::string where = dir == "." ? w.Root() : w.Path(dir);
          std::ofstream(where + "/new.txt") << "n\n";
        });
    EXPECT_EQ(walked, (std::vector<std::string>{".", "src", "src/deep"}));
    EXPECT_EQ(v->InventoryComplete(), *changed == '\0');
    // What was listed before the change is still known.
    EXPECT_EQ(v->Known("src/deep/b.txt"), std::optional<bool>(true));
  }
}

// A directory's entries are walked in byte order: upper-case names before lower-case ones, so
// of 4097 entries the upper-case one is among the 4096 visited and the last lower-case one is
// not.
TEST(EditInventoryTest, EntriesAreWalkedInByteOrder) {
  Workspace w;
  for (size_t i = 0; i < 4096; ++i) w.Write("a" + std::to_string(100000 + i), "x");
  w.Write("Z", "z");
  auto v = w.Capture();
  EXPECT_FALSE(v->InventoryComplete());
  EXPECT_EQ(v->Known("Z"), std::optional<bool>(true));
  EXPECT_TRUE(v->Before("Z"));
  EXPECT_EQ(v->Known("a100000"), std::optional<bool>(true));
  EXPECT_EQ(v->Known("a104094"), std::optional<bool>(true));
  EXPECT_NE(v->Known("a104095"), std::optional<bool>(true));
}

TEST(EditInventoryTest, CaseVariantsMakeAbsenceUnprovable) {
  Workspace w;
  w.Write("README.md", "a\n");
  w.Write("readme.md", "b\n");
  auto v = w.Capture();
  if (!v->Before("readme.md")) GTEST_SKIP() << "case-insensitive file system";
  EXPECT_TRUE(v->Ambiguous("Readme.MD"));
  EXPECT_FALSE(v->AbsentAtAdmission("README.MD"));
  EXPECT_TRUE(v->AbsentAtAdmission("other.md"));
  EXPECT_FALSE(v->AbsentAtAdmission("README.md"));
}

TEST(EditInventoryTest, BadRootsGiveNoRoot) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("real/w").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("other").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string root;
    EditVerification::RootOpener opener;
  };
  const std::vector<Case> cases = {
      {"relative", "real/w", {}},
      {"below a link", tmp.Join("link/w"), {}},
      {"the root itself a link", tmp.Join("link"), {}},
      {"replaced between status and open", tmp.Join("real/w"),
       [&](std::string_view) { return fs::Root::Open(tmp.Join("other")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = EditVerification::Capture(sync::Background(), c.root, c.opener, Scope());
    EXPECT_TRUE(v->Coverage());
    EXPECT_FALSE(v->InventoryComplete());
    auto [image, err] = v->ReadImage("a.txt", true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(*err, kErrInvalidRequest));
    EXPECT_FALSE(v->Verify(Edit("add", "a.txt", false, "", "x\n")));
  }
}

TEST(EditInventoryTest, PathsRefusedBeforeAnyFileCall) {
  Workspace w;
  w.Write("a.txt", "a\n");
  auto v = w.Capture();
  // None of these names exists, so a file call would answer not-exist (or escape); each is
  // refused as invalid first.
  for (const char* p : {"..", "a/../b", " a.txt", "a.txt.", "a:b", "/a.txt", "", "a\\b", "a//b",
                        "./a.txt", "a\nb"}) {
    auto r = v->SafeComponents(p, false, true);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << p;
  }
  auto ok = v->SafeComponents("a.txt", false, true);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto missing = v->SafeComponents("b.txt", false, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST(EditInventoryTest, ReplacedRootFailsLaterReads) {
  Workspace w;
  w.Write("a.txt", "a\n");
  auto v = w.Capture();
  ASSERT_EQ(std::rename(w.Root().c_str(), w.Tmp().Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(w.Root().c_str(), 0700), 0);
  auto [image, err] = v->ReadImage("a.txt", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, kErrInvalidRequest));
}

TEST(EditVerifyTest, VerdictRules) {
  struct Case {
    const char* name;
    StructuredEditReceipt receipt;
    WorkspaceObservation observed;
    std::string verdict;
  };
  auto modify = Edit("modify", "a.txt", true, "a\n", "b\n");
  WorkspaceObservation seen{.observed = true,
                            .before_exists = true,
                            .before = "a\n",
                            .after_exists = true,
                            .after = "b\n"};
  auto rename = Edit("rename", "b.txt", true, "a\n", "a\n");
  rename.previous_path = "a.txt";
  WorkspaceObservation renamed = seen;
  renamed.after = "a\n";
  renamed.rename_checked = true;
  auto bad_digest = modify;
  bad_digest.after_sha256 = Sha("c\n");
  auto no_text = modify;
  no_text.new_text.reset();
  auto with_previous = modify;
  with_previous.previous_path = "z.txt";
  WorkspaceObservation big = seen;
  big.after = std::string(65537, 'b');
  auto with = [&](auto change) {
    StructuredEditReceipt r = modify;
    change(r);
    return r;
  };
  auto observed = [&](auto change) {
    WorkspaceObservation o = seen;
    change(o);
    return o;
  };
  auto del = Edit("delete", "a.txt", true, "a\n", "");
  WorkspaceObservation deleted{
      .observed = true, .before_exists = true, .before = "a\n", .after_exists = false, .after = ""};
  std::vector<Case> cases = {
      {"modify verified", modify, seen, "workspace_verified"},
      {"version 2", with([](auto& r) { r.version = 2; }), seen, "unverified"},
      {"another provenance", with([](auto& r) { r.provenance = "daemon_observed"; }), seen,
       "unverified"},
      {"truncated evidence", with([](auto& r) { r.evidence_state = "truncated"; }), seen,
       "unverified"},
      {"unknown kind", with([](auto& r) { r.kind = "chmod"; }), seen, "unverified"},
      {"old file said to be missing", with([](auto& r) { r.old_exists = false; }), seen,
       "concurrent_or_mismatch"},
      {"before text differs on disk", modify, observed([](auto& o) { o.before = "z\n"; }),
       "concurrent_or_mismatch"},
      {"delete verified", del, deleted, "workspace_verified"},
      {"deleted file still there", del,
       [&] {
         auto o = deleted;
         o.after_exists = true;
         return o;
       }(),
       "concurrent_or_mismatch"},
      {"not observed", modify, WorkspaceObservation{}, "unverified"},
      {"no new text", no_text, seen, "unverified"},
      {"digest of another text", bad_digest, seen, "invalid_evidence"},
      {"previous path on modify", with_previous, seen, "invalid_evidence"},
      {"after content differs", modify,
       WorkspaceObservation{.observed = true,
                            .before_exists = true,
                            .before = "a\n",
                            .after_exists = true,
                            .after = "c\n"},
       "concurrent_or_mismatch"},
      {"observed content too big", modify, big, "unverified"},
      {"rename verified", rename, renamed, "workspace_verified"},
      {"rename target existed", rename,
       [&] {
         auto o = renamed;
         o.rename_target_existed = true;
         return o;
       }(),
       "concurrent_or_mismatch"},
      {"rename source still there", rename,
       [&] {
         auto o = renamed;
         o.rename_source_exists = true;
         return o;
       }(),
       "concurrent_or_mismatch"},
      {"rename not checked", rename,
       [&] {
         auto o = renamed;
         o.rename_checked = false;
         return o;
       }(),
       "unverified"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VerifyStructuredEditReceipt(c.receipt, c.observed).verification, c.verdict) << c.name;
}

TEST(EditVerifyTest, SameEditWorkspace) {
  EXPECT_TRUE(SameEditWorkspace("/w/proj", "/w/proj/"));
  EXPECT_TRUE(SameEditWorkspace("/w/proj", "/w//proj"));
  EXPECT_TRUE(SameEditWorkspace("/w/x/../proj", "/w/./proj"));
  EXPECT_FALSE(SameEditWorkspace("w/proj", "w/proj"));
  EXPECT_FALSE(SameEditWorkspace("", ""));
  EXPECT_FALSE(SameEditWorkspace("/w/a", "/w/b"));
}

TEST(EditVerifyTest, AddModifyAndSequence) {
  Workspace w;
  w.Write("a.txt", "one\n");
  auto v = w.Capture();
  ASSERT_FALSE(v->Coverage());

  w.Write("a.txt", "two\n");
  auto first = v->Verify(Edit("modify", "a.txt", true, "one\n", "two\n", 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "a.txt");
  EXPECT_EQ(first->workspace_id, "ws_1");
  EXPECT_TRUE(first->old_exists && first->new_exists);
  w.Write("a.txt", "three\n");
  auto second = v->Verify(Edit("modify", "a.txt", true, "two\n", "three\n", 2));
  ASSERT_TRUE(second);
  EXPECT_FALSE(v->Coverage());

  w.Write("new.txt", "fresh\n");
  auto added = v->Verify(Edit("add", "new.txt", false, "", "fresh\n", 3));
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->old_exists);

  ::unlink(w.Path("new.txt").c_str());
  auto deleted = v->Verify(Edit("delete", "new.txt", true, "fresh\n", "", 4));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->new_exists);
  EXPECT_EQ(v->Known("new.txt"), std::optional<bool>(false));
  EXPECT_FALSE(v->Coverage());

  // A no-op modify is refused and the record becomes partial.
  EXPECT_FALSE(v->Verify(Edit("modify", "a.txt", true, "three\n", "three\n", 5)));
  EXPECT_TRUE(v->Coverage());
}

TEST(EditVerifyTest, RefusalsMakeTheRecordPartial) {
  struct Case {
    const char* name;
    std::function<void(const Workspace&)> setup;   // before the capture
    std::function<void(const Workspace&)> change;  // after it
    StructuredEditReceipt receipt;
  };
  auto no_old = Edit("delete", "a.txt", true, "a\n", "");
  no_old.old_text.reset();
  auto incomplete = Edit("modify", "a.txt", true, "a\n", "b\n");
  incomplete.evidence_state = "partial";
  const std::vector<Case> cases = {
      {"delete without old text",
       {},
       [](const Workspace& w) { ::unlink(w.Path("a.txt").c_str()); },
       no_old},
      {"evidence not complete",
       {},
       [](const Workspace& w) { w.Write("a.txt", "b\n"); },
       incomplete},
      {"add after an incomplete inventory",
       [](const Workspace& w) { ASSERT_EQ(::symlink("a.txt", w.Path("l").c_str()), 0); },
       [](const Workspace& w) { w.Write("n.txt", "n\n"); }, Edit("add", "n.txt", false, "", "n\n")},
      {"old text not the admission's",
       {},
       [](const Workspace& w) { w.Write("a.txt", "b\n"); },
       Edit("modify", "a.txt", true, "x\n", "b\n")},
      {"new text not on disk",
       {},
       [](const Workspace& w) { w.Write("a.txt", "c\n"); },
       Edit("modify", "a.txt", true, "a\n", "b\n")},
      {"add of a file that existed",
       {},
       [](const Workspace& w) { w.Write("a.txt", "b\n"); },
       Edit("add", "a.txt", false, "", "b\n")},
      {"modify of a private file", [](const Workspace& w) { w.Write(".env", "A=1\n"); },
       [](const Workspace& w) { w.Write(".env", "A=2\n"); },
       Edit("modify", ".env", true, "A=1\n", "A=2\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.Write("a.txt", "a\n");
    if (c.setup) c.setup(w);
    auto v = w.Capture();
    c.change(w);
    EXPECT_FALSE(v->Verify(c.receipt));
    EXPECT_TRUE(v->Coverage());
  }
}

TEST(EditVerifyTest, Renames) {
  auto rename = [](std::string from, std::string to, std::string text) {
    auto r = Edit("rename", std::move(to), true, text, text);
    r.previous_path = std::move(from);
    return r;
  };
  {
    Workspace w;
    w.Write("a.txt", "a\n");
    auto v = w.Capture();
    ASSERT_EQ(std::rename(w.Path("a.txt").c_str(), w.Path("b.txt").c_str()), 0);
    auto r = v->Verify(rename("a.txt", "b.txt", "a\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "b.txt");
    EXPECT_EQ(r->previous_path, "a.txt");
    EXPECT_FALSE(v->Coverage());
    EXPECT_EQ(v->Known("a.txt"), std::optional<bool>(false));
    // The old path is now known absent: a new add there verifies.
    w.Write("a.txt", "again\n");
    EXPECT_TRUE(v->Verify(Edit("add", "a.txt", false, "", "again\n", 2)));
  }
  {
    SCOPED_TRACE("new path existed at admission");
    Workspace w;
    w.Write("a.txt", "a\n");
    w.Write("b.txt", "old b\n");
    auto v = w.Capture();
    ASSERT_EQ(std::rename(w.Path("a.txt").c_str(), w.Path("b.txt").c_str()), 0);
    EXPECT_FALSE(v->Verify(rename("a.txt", "b.txt", "a\n")));
    EXPECT_TRUE(v->Coverage());
  }
  {
    SCOPED_TRACE("old path still there");
    Workspace w;
    w.Write("a.txt", "a\n");
    auto v = w.Capture();
    w.Write("b.txt", "a\n");
    EXPECT_FALSE(v->Verify(rename("a.txt", "b.txt", "a\n")));
    EXPECT_TRUE(v->Coverage());
  }
}

TEST(EditVerifyTest, NothingVerifiesAfterEnd) {
  Workspace w;
  w.Write("a.txt", "a\n");
  auto v = w.Capture();
  w.Write("a.txt", "b\n");
  v->End();
  EXPECT_FALSE(v->Verify(Edit("modify", "a.txt", true, "a\n", "b\n")));
  EXPECT_TRUE(v->Coverage());
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
