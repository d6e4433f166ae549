/*
 * Checks the module-tree digest and the bundle proof against answers worked out separately in
 * Python, so a mistake in the C++ walk cannot confirm itself. The digest tests build small trees
 * in a temporary directory and compare digests, differences or exact refusal texts. The bundle
 * tests start from a bundle whose digests are right, spoil one thing at a time and expect the
 * matching refusal. The kept-proof tests prove once, change something on disk, and compare the
 * next answer with that of a plain QwenBundle::Verify; the proof counter tells whether that answer
 * came from the disk or from memory.
 */
#include "acp/artifacts/module_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "acp/artifacts/artifacts_testing.h"

namespace darovidiz::acp {
namespace {

// The tree digest written out independently: os.walk without following links, one line per file
// or link, sorted as bytes.
constexpr const char* kTreeOracle = R"(
import hashlib, os, sys
root = sys.argv[1]
lines = []
for d, dirs, files in os.walk(root):
    for name in dirs + files:
        p = os.path.join(d, name)
        rel = os.path.relpath(p, root).encode()
        if os.path.islink(p):
            target = os.path.relpath(os.path.normpath(os.path.join(d, os.readlink(p))), root)
            lines.append(rel + b'\0link\0' + target.encode() + b'\n')
        elif os.path.isfile(p):
            data = open(p, 'rb').read()
            lines.append(rel + b'\0' + hashlib.sha256(data).hexdigest().encode() + b'\0' +
                         str(len(data)).encode() + b'\n')
print(hashlib.sha256(b''.join(sorted(lines))).hexdigest())
)";

// Cuts the printed digest to its 64 hex digits, which drops the newline that Python's print adds.
// With no output from Python it returns an empty string, which can never equal a digest, so the
// comparison fails instead of passing unnoticed.
std::string PyTree(const std::string& root) {
  std::optional<std::string> out = platform::oracle::RunPython(kTreeOracle, {root});
  return out ? out->substr(0, 64) : "";
}

// The names "a" and "a.txt" test the bytewise order of lines: after the shared "a" comes NUL in
// one and '.' in the other, so "a" sorts first. The link's line carries its target relative to the
// root, "lib/deep/x.js", not the text stored in the link, "deep/x.js".
TEST(ModuleTreeDigest, MatchesPython) {
  TempDir dir;
  const std::string root = dir.Sub("tree");
  Put(root + "/a", "abc");
  Put(root + "/a.txt", "abc");
  Put(root + "/lib/deep/x.js", "export {}\n");
  Put(root + "/lib/empty.js", "");
  Link("deep/x.js", root + "/lib/alias.js");
  std::filesystem::create_directories(root + "/empty/dir");
  EXPECT_EQ(ModuleTreeDigest(root).value(), PyTree(root));

  // The single-file example: the one line a.txt NUL sha256(abc) NUL 3 LF.
  Put(dir.Sub("one/a.txt"), "abc");
  // Built in pieces because a std::string made from a plain literal would stop at the first NUL,
  // and both separators would be lost.
  std::string line = "a.txt";
  line += '\0';
  line += PySHA256("abc");
  line += '\0';
  line += "3\n";
  EXPECT_EQ(ModuleTreeDigest(dir.Sub("one")).value(), PySHA256(line));
}

TEST(ModuleTreeDigest, NamedFilesAreHashedOnTheWay) {
  TempDir dir;
  const std::string root = dir.Sub("tree");
  Put(root + "/lib/deep/x.js", "export {}\n");
  Put(root + "/node/node.exe", "node");
  Link("deep/x.js", root + "/lib/alias.js");
  std::filesystem::create_directories(root + "/empty/dir");
  // The slots start out filled, so an empty one afterwards shows that the call cleared it and did
  // not merely leave it alone.
  std::string x = "stale", node = "stale", alias = "stale", missing = "stale", directory = "stale";
  // The names are deliberately not in sorted order, so finding a slot must not depend on the order
  // in which the caller lists them.
  const TreeFileDigest named[] = {{"lib/deep/x.js", &x},
                                  {"node/node.exe", &node},
                                  {"lib/alias.js", &alias},
                                  {"lib/none.js", &missing},
                                  {"empty/dir", &directory}};
  // Asking for single files must leave the tree digest itself as it was.
  EXPECT_EQ(ModuleTreeDigest(root, named).value(), PyTree(root));
  EXPECT_EQ(x, PySHA256File(root + "/lib/deep/x.js"));
  EXPECT_EQ(node, PySHA256("node"));
  // Only regular files met on the walk: a link, a missing name and a directory stay empty.
  EXPECT_EQ(alias, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(directory, "");
}

TEST(ModuleTreeDigest, WhatChangesIt) {
  TempDir dir;
  // Each variant gets a directory of its own with the same two files before fill alters it. Paths
  // enter the digest relative to the root, so the differing directory names do not count and only
  // what fill did can.
  auto tree = [&](const std::string& name, const std::function<void(const std::string&)>& fill) {
    const std::string root = dir.Sub(name);
    Put(root + "/a.txt", "abc");
    Put(root + "/b/c.txt", "hello");
    fill(root);
    return ModuleTreeDigest(root).value();
  };
  const std::string base = tree("base", [](const std::string&) {});
  EXPECT_EQ(
      tree("empty-dir",
           [](const std::string& r) { std::filesystem::create_directories(r + "/nothing/here"); }),
      base);
  // "abd" is as long as "abc", so here only the file's SHA-256 changes in its line; in the next
  // case the size changes as well.
  EXPECT_NE(tree("content", [](const std::string& r) { Put(r + "/a.txt", "abd"); }), base);
  EXPECT_NE(tree("size", [](const std::string& r) { Put(r + "/a.txt", "abcd"); }), base);
  EXPECT_NE(tree("name",
                 [](const std::string& r) { std::filesystem::rename(r + "/a.txt", r + "/A.txt"); }),
            base);
  const std::string linked = tree("link", [](const std::string& r) { Link("a.txt", r + "/l"); });
  EXPECT_NE(linked, base);
  // Same link name, other target: the line goes from "l NUL link NUL a.txt LF" to "l NUL link NUL
  // b/c.txt LF".
  EXPECT_NE(tree("link2", [](const std::string& r) { Link("b/c.txt", r + "/l"); }), linked);
}

TEST(ModuleTreeDigest, Refusals) {
  TempDir dir;
  const std::string kLink = "acp: module tree contains a link";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> fill;
    std::string want;
  } cases[] = {
      {"absolute", [&](const std::string& r) { Link(r + "/a.txt", r + "/l"); }, kLink},
      {"outside", [](const std::string& r) { Link("../x", r + "/l"); }, kLink},
      {"dangling", [](const std::string& r) { Link("missing", r + "/l"); }, kLink},
      {"directory", [](const std::string& r) { Link("sub", r + "/l"); }, kLink},
      {"to a link",
       [](const std::string& r) {
         // l2 does end at a regular file inside the tree, by way of l1, but its direct target is
         // itself a link, and that is enough for the refusal.
         Link("a.txt", r + "/l1");
         Link("l1", r + "/l2");
       },
       kLink},
      {"fifo", [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/pipe").c_str(), 0600), 0); },
       "acp: module tree contains a non-regular file"},
  };
  for (const Case& c : cases) {
    const std::string root = dir.Sub(c.name);
    Put(root + "/a.txt", "abc");
    std::filesystem::create_directories(root + "/sub");
    // This file lies beside the root, so "../x" names something that exists: the "outside" case is
    // refused for leaving the tree, not for dangling. The "sub" folder made above does the same
    // for the "directory" case.
    Put(dir.Sub("x"), "outside");
    c.fill(root);
    errors::Result<std::string> got = ModuleTreeDigest(root);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// A tree as large as a packaged runtime's (hundreds of files in over a hundred directories, so its
// entries are read in several parts and by several readers): the same digest as the oracle; one
// file changed, even keeping its size, changes it; the first of two faults met by a walk in order
// is the one reported, whichever part of the tree is read first.
TEST(ModuleTreeDigest, ALargeTreeIsReadWholeAndInOrder) {
  TempDir dir;
  // Makes 130 * 6 = 780 files and one valid link. Since f stays below 10, d * 10 + f differs for
  // every file, so no two have the same bytes and contents credited to the wrong path would alter
  // the digest.
  auto fill = [](const std::string& root) {
    for (int d = 0; d < 130; ++d) {
      const std::string sub = root + "/m" + std::to_string(d) + "/lib";
      for (int f = 0; f < 6; ++f) {
        Put(sub + "/f" + std::to_string(f) + ".js", "module " + std::to_string(d * 10 + f));
      }
    }
    Link("lib/f0.js", root + "/m7/index.js");
  };
  const std::string root = dir.Sub("big");
  fill(root);
  const std::string digest = ModuleTreeDigest(root).value();
  EXPECT_EQ(digest, PyTree(root));
  EXPECT_EQ(ModuleTreeDigest(root).value(), digest);  // read again, from what is remembered
  // d = 64 and f = 3 gave this file "module 643", ten bytes just like "module 999", so a
  // remembered digest may not be reused on the strength of path and size alone.
  Put(root + "/m64/lib/f3.js", "module 999");         // the same size
  EXPECT_NE(ModuleTreeDigest(root).value(), digest);
  EXPECT_EQ(ModuleTreeDigest(root).value(), PyTree(root));

  const std::string kLink = "acp: module tree contains a link";
  const std::string kSpecial = "acp: module tree contains a non-regular file";
  // The walk goes by whole paths: "m1/" comes before "m128" because '/' sorts below '2'. In "link
  // first" the names at the end run the other way, z before a, so reporting by file name alone, or
  // whichever fault a reader happens to find first, would give the wrong text.
  struct Case {
    std::string name;
    std::string first, last;  // where each fault goes: the walk meets first before last
    std::string want;
  } cases[] = {
      {"pipe first", "m1/lib/a", "m128/lib/z", kSpecial},
      {"link first", "m1/lib/z", "m128/lib/a", kLink},
      {"both in one directory, pipe first", "m5/lib/a", "m5/lib/z", kSpecial},
      {"both in one directory, link first", "m5/lib/b", "m5/lib/c", kLink},
  };
  for (const Case& c : cases) {
    // The index comes from the distance between c and the start of the array, so the loop has to
    // bind c by reference; a copy would have an unrelated address.
    const std::string tree = dir.Sub("faults-" + std::to_string(&c - cases));
    fill(tree);
    // The expected text also decides which fault goes first: when the pipe's text is wanted, the
    // pipe takes the path met first and the link the later one, otherwise the reverse.
    const bool pipe_first = c.want == kSpecial;
    const std::string pipe = tree + "/" + (pipe_first ? c.first : c.last);
    const std::string link = tree + "/" + (pipe_first ? c.last : c.first);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << c.name;
    Link("/etc/passwd", link);
    errors::Result<std::string> got = ModuleTreeDigest(tree);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Gives each test its own bundle on disk with the archive beside it, and b_ with matching digests
// taken by Python. As set up b_ verifies, so a refusal in a test comes from what that test
// changed.
class QwenBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(dir_.Sub("qwen.tar.gz"), "archive bytes");
    Put(dir_.Sub("bundle/node/node.exe"), "node binary", true);
    Put(dir_.Sub("bundle/lib/cli-entry.js"), "cli");
    Put(dir_.Sub("bundle/lib/node_modules/m/index.js"), "module");
    b_.root = dir_.Sub("bundle");
    b_.archive = dir_.Sub("qwen.tar.gz");
    b_.archive_sha256 = PySHA256File(b_.archive);
    b_.tree_sha256 = PyTree(b_.root);
    b_.node_sha256 = PySHA256File(dir_.Sub("bundle/node/node.exe"));
    b_.entry_sha256 = PySHA256File(dir_.Sub("bundle/lib/cli-entry.js"));
  }
  TempDir dir_;
  QwenBundle b_;
};

TEST_F(QwenBundleTest, VerifiesAndRefuses) {
  // The untouched bundle has to pass first, or the refusals below would say nothing about the
  // edits.
  ASSERT_TRUE(b_.Verify().has_value()) << b_.Verify().error().Message();
  // The link leads to the right bundle with the right contents, so only the indirect root can be
  // the reason for its refusal.
  Link(dir_.Sub("bundle"), dir_.Sub("bundle-link"));
  struct Case {
    std::string name;
    std::function<void(QwenBundle&)> edit;
    std::string want;
  } cases[] = {
      {"relative", [](QwenBundle& b) { b.root = "bundle"; },
       "acp: Qwen bundle paths must be absolute"},
      {"upper", [](QwenBundle& b) { b.archive_sha256 = std::string(64, 'A'); },
       "acp: Qwen bundle digest is invalid"},
      {"root link", [&](QwenBundle& b) { b.root = dir_.Sub("bundle-link"); },
       "acp: Qwen bundle root is unavailable or indirect"},
      {"archive", [](QwenBundle& b) { b.archive_sha256 = std::string(64, 'a'); },
       "acp: Qwen archive digest differs from reviewed release"},
      {"archive gone", [&](QwenBundle& b) { b.archive = dir_.Sub("gone.tar.gz"); },
       "acp: Qwen archive is unavailable or unreadable"},
      {"archive a folder", [&](QwenBundle& b) { b.archive = dir_.Sub("bundle"); },
       "acp: Qwen archive is unavailable or unreadable"},
      {"tree", [](QwenBundle& b) { b.tree_sha256 = std::string(64, 'a'); },
       "acp: Qwen extracted tree differs from reviewed release"},
      {"node", [](QwenBundle& b) { b.node_sha256 = std::string(64, 'a'); },
       "acp: Qwen launch component digest differs from reviewed release"},
  };
  for (const Case& c : cases) {
    // Each case edits a copy, so one edit does not carry over to the next. The digests of 64 'a'
    // are well formed and get as far as the comparison, while 64 'A' is turned down as invalid
    // because of its upper case.
    QwenBundle b = b_;
    c.edit(b);
    errors::Status got = b.Verify();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // What is missing is said so (build again), not taken for a changed release.
    if (c.want.find("unavailable") != std::string::npos) {
      // Three cases come here, since their texts contain "unavailable": the linked root, the
      // missing archive and the archive that is a folder.
      EXPECT_TRUE(errors::Is(got.error(), kErrQwenBundleUnavailable)) << c.name;
      EXPECT_FALSE(errors::Is(got.error(), kErrQwenBundleChanged)) << c.name;
    }
  }
}

TEST_F(QwenBundleTest, LinkedNodePassesTheTreeButNotTheLaunchCheck) {
  // The link stays inside the tree and leads to a regular file, which the tree digest accepts. The
  // launch check is stricter and wants node.exe itself to be the file, even though the bytes
  // behind the link are the right ones.
  std::filesystem::rename(dir_.Sub("bundle/node/node.exe"), dir_.Sub("bundle/lib/real-node"));
  Link("../lib/real-node", dir_.Sub("bundle/node/node.exe"));
  // The digest is taken again after the swap; with the old one Verify would stop at the tree
  // comparison and never reach the launch check.
  b_.tree_sha256 = PyTree(b_.root);
  EXPECT_EQ(b_.Verify().error().Message(), "acp: Qwen launch component is unavailable or indirect");
}

// The adapter of a proved bundle launches what NewQwenAdapter launches for the same components,
// and still refuses what NewQwenAdapter refuses beyond the components' own paths.
TEST_F(QwenBundleTest, VerifiedAdapterIsTheAdapterOfTheProvedComponents) {
  const std::vector<std::string> env = {"HOME=/h", "VANTOREL_DESKTOP_TOKEN=t", "PATH=/bin"};
  // The adapter built directly from the same paths, digest, working directory and environment is
  // the yardstick for the proved one.
  auto plain = NewQwenAdapter(b_.Node(), b_.Entry(), dir_.path(), b_.node_sha256, env);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto proved = b_.VerifiedAdapter(dir_.path(), env);
  ASSERT_TRUE(proved.has_value()) << proved.error().Message();
  EXPECT_EQ((*proved)->Launch(), (*plain)->Launch());
  EXPECT_EQ((*proved)->Provider(), "qwen");

  // "work" is refused for being relative. The expected text is taken from NewQwenAdapter, so the
  // test holds the two to the same answer without spelling it out. The next check uses an absolute
  // path that does not exist.
  EXPECT_EQ(b_.VerifiedAdapter("work", env).error().Message(),
            NewQwenAdapter(b_.Node(), b_.Entry(), "work", b_.node_sha256, env).error().Message());
  EXPECT_EQ(b_.VerifiedAdapter(dir_.Sub("missing"), env).error().Message(),
            "acp: pinned working directory is unavailable or indirect");
  // The bundle's own proof comes first.
  Put(dir_.Sub("bundle/lib/cli-entry.js"), "changed");
  // cli-entry.js is both part of the tree and a launch component, so its change spoils two
  // digests; the tree is compared first, and its text is the one returned.
  EXPECT_EQ(b_.VerifiedAdapter(dir_.path(), env).error().Message(),
            "acp: Qwen extracted tree differs from reviewed release");
}

// A bundle of its own under base, its archive beside base, with digests taken independently.
QwenBundle SmallBundle(const std::string& base) {
  // The archive sits in base + "-archive", not under base, so a test can rename or replace all of
  // base and leave the archive where it was.
  Put(base + "-archive/qwen.tar.gz", "archive bytes");
  Put(base + "/bundle/node/node.exe", "node binary", true);
  Put(base + "/bundle/lib/cli-entry.js", "cli");
  Put(base + "/bundle/lib/node_modules/m/index.js", "module");
  Put(base + "/bundle/lib/node_modules/m/sub/deep.js", "deep");
  // Lies under base but outside the bundle, so it adds nothing to the tree digest until a case
  // moves it in or points a link at it.
  Put(base + "/outside.js", "moved in");
  // A second name for deep.js outside the bundle. A write through it changes the tree's bytes
  // without passing through any directory of the tree.
  std::filesystem::create_hard_link(base + "/bundle/lib/node_modules/m/sub/deep.js",
                                    base + "/hard-link.js");
  QwenBundle b;
  b.root = base + "/bundle";
  b.archive = base + "-archive/qwen.tar.gz";
  b.archive_sha256 = PySHA256File(b.archive);
  b.tree_sha256 = PyTree(b.root);
  b.node_sha256 = PySHA256File(b.root + "/node/node.exe");
  b.entry_sha256 = PySHA256File(b.root + "/lib/cli-entry.js");
  return b;
}

// Turns a status into one string, so that comparing two answers also compares the texts of their
// refusals and not just pass against fail.
std::string Answer(const errors::Status& s) { return s ? "proved" : s.error().Message(); }

// Each change to what the proof reads is answered at the next use exactly as a fresh proof of the
// tree answers it, from a proof taken again; reads change nothing and keep the proof.
TEST(KeptBundleProof, EveryChangeIsAnsweredAsAFreshProofAnswersIt) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> change;
    bool refused;  // by a fresh proof
  } cases[] = {
      {"a file's bytes, the same size",
       [](const std::string& b) { Put(b + "/bundle/lib/node_modules/m/index.js", "MODULE"); },
       true},
      {"a mode",
       [](const std::string& b) {
         // The tree digest covers no modes, so a fresh proof still passes; the event alone is
         // enough to make the kept proof void.
         ASSERT_EQ(::chmod((b + "/bundle/lib/node_modules/m/index.js").c_str(), 0600), 0);
       },
       false},
      {"a rename out",
       [](const std::string& b) {
         std::filesystem::rename(b + "/bundle/lib/node_modules/m/index.js", b + "/away.js");
       },
       true},
      {"a rename in",
       [](const std::string& b) {
         std::filesystem::rename(b + "/outside.js", b + "/bundle/lib/node_modules/m/extra.js");
       },
       true},
      {"a file's bytes written through another hard link",
       [](const std::string& b) { Put(b + "/hard-link.js", "DEEP"); }, true},
      {"a link swapped in",
       [](const std::string& b) {
         // The old file has to go before a link can take its name. From lib/node_modules/m the
         // target resolves to lib/cli-entry.js, a regular file in the tree, so the refusal comes
         // from a different digest and not from a forbidden link.
         std::filesystem::remove(b + "/bundle/lib/node_modules/m/index.js");
         Link("../../cli-entry.js", b + "/bundle/lib/node_modules/m/index.js");
       },
       true},
      {"a link out of the tree swapped in",
       [](const std::string& b) {
         std::filesystem::remove(b + "/bundle/lib/node_modules/m/index.js");
         // Four steps up from lib/node_modules/m lead through the bundle to base, so the target
         // exists but lies outside the tree, and the walk refuses the link itself.
         Link("../../../../outside.js", b + "/bundle/lib/node_modules/m/index.js");
       },
       true},
      {"a directory renamed two levels up",
       [](const std::string& b) {
         std::filesystem::rename(b + "/bundle/lib/node_modules", b + "/bundle/lib/modules");
       },
       true},
      {"a directory two levels up renamed away and back",
       [](const std::string& b) {
         // The tree ends up as it began, so a fresh proof passes. The proof is taken again all the
         // same, because the notice tells that something happened and not whether it was undone.
         std::filesystem::rename(b + "/bundle/lib/node_modules", b + "/bundle/lib/modules");
         std::filesystem::rename(b + "/bundle/lib/modules", b + "/bundle/lib/node_modules");
       },
       false},
      {"the root's parent replaced by another tree",
       [](const std::string& b) {
         // Renaming base alters no entry inside the bundle, which just moves along under the old
         // directory. Only the notice over the path to the root can tell that the same path now
         // leads to another tree, here a copy with deep.js changed.
         std::filesystem::rename(b, b + "-old");
         std::filesystem::create_directories(b);
         std::filesystem::copy(b + "-old", b, std::filesystem::copy_options::recursive);
         Put(b + "/bundle/lib/node_modules/m/sub/deep.js", "DEEP");
       },
       true},
      {"the archive's bytes",
       [](const std::string& b) { Put(b + "-archive/qwen.tar.gz", "ARCHIVE BYTES"); }, true},
      {"a file written with the same bytes",
       [](const std::string& b) { Put(b + "/bundle/lib/cli-entry.js", "cli"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.Sub("case" + std::to_string(++n));
    KeptBundleProof kept(SmallBundle(base));
    ASSERT_EQ(Answer(kept.Verify()), "proved");
    ASSERT_TRUE(kept.KeptForTesting());
    // Reading every file leaves the proof kept.
    for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
      if (e.is_regular_file()) (void)testutil::ReadFile(e.path().string());
    }
    ASSERT_EQ(Answer(kept.Verify()), "proved");
    // Still one proof after two uses: the second answer came from memory, and reading the files in
    // between did not spoil it.
    ASSERT_EQ(kept.ProofsForTesting(), 1u);
    c.change(base);
    // Works on a copy of the bundle through plain Verify, so it reads the disk, keeps nothing and
    // does not raise kept's count.
    const std::string fresh = Answer(QwenBundle(kept.Bundle()).Verify());
    EXPECT_EQ(fresh != "proved", c.refused) << fresh;
    EXPECT_EQ(Answer(kept.Verify()), fresh);
    // Exactly one more proof, also for changes that leave the tree valid. The count is not checked
    // after the next use, because it then depends on the case: a passing proof is kept, a refused
    // one is taken anew.
    EXPECT_EQ(kept.ProofsForTesting(), 2u);
    // And at every use after it, while the change stays.
    EXPECT_EQ(Answer(kept.Verify()), fresh);
  }
}

// A folder with other contents mounted over one of the tree's folders (in a mount namespace of
// a child of its own) is refused at the next use as a fresh proof refuses it.
TEST(KeptBundleProof, AMountOverAFolderIsAnsweredAsAFreshProofAnswersIt) {
  TempDir dir;
  const std::string base = dir.Sub("mounted");
  // Made before the fork, so the digests describe the tree as it is without the mount and the
  // child inherits them.
  const QwenBundle bundle = SmallBundle(base);
  // index.js has the bytes of the file it will cover; the folder differs from m by the added
  // more.js and the absent sub/deep.js.
  Put(base + "/other/index.js", "module");
  Put(base + "/other/more.js", "more");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, which skips destructors and exit handlers; a normal
  // return would let its copy of dir clean up the directory the parent still uses, and would carry
  // on running the parent's tests.
  if (child == 0) {
    // 2: no mount possible here; 3: the kept proof answered otherwise; 4: nothing refused.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(2);
    }
    // Built after the namespace is separated, so the notice is armed over the mount table in which
    // the mount below appears.
    KeptBundleProof kept(bundle);
    if (!kept.Verify() || !kept.KeptForTesting()) ::_exit(3);
    const std::string folder = base + "/bundle/lib/node_modules/m";
    // The bind mount writes to no file or directory of the tree. It merely hides m behind another
    // folder, so it is the change in the mount table that has to void the kept proof.
    if (::mount((base + "/other").c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    const std::string fresh = Answer(QwenBundle(bundle).Verify());
    if (fresh == "proved") ::_exit(4);
    if (Answer(kept.Verify()) != fresh || kept.ProofsForTesting() != 2) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so that is ruled out before the codes are
  // told apart.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A proof is kept only under a notice that saw nothing: one whose queue overflowed, one that
// cannot be armed again, or a failed proof sends the next use to the disk.
TEST(KeptBundleProof, AnOverflowAWatchNotArmedOrAFailureProvesAgain) {
  TempDir dir;
  {
    SCOPED_TRACE("overflow");
    const std::string base = dir.Sub("overflow");
    KeptBundleProof kept(SmallBundle(base));
    ASSERT_EQ(Answer(kept.Verify()), "proved");
    // More events than the kernel queues, each changing only times, so the tree proves again.
    const std::string a = base + "/bundle/lib/cli-entry.js";
    const std::string b = base + "/bundle/lib/node_modules/m/index.js";
    // Touching two files in turn keeps neighbouring events different. Linux file notices such as
    // inotify merge an event with an identical one at the end of the queue, so 20000 touches of a
    // single file might never fill it.
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (i % 2 == 0 ? a : b).c_str(), nullptr, 0), 0);
    }
    EXPECT_EQ(Answer(kept.Verify()), "proved");
    EXPECT_EQ(kept.ProofsForTesting(), 2u);
    // An overflow costs one proof and no more: the new proof is kept again under a new notice.
    EXPECT_TRUE(kept.KeptForTesting());
  }
  {
    SCOPED_TRACE("a watch that cannot be armed again");
    const std::string base = dir.Sub("unarmed");
    KeptBundleProof kept(SmallBundle(base));
    ASSERT_EQ(Answer(kept.Verify()), "proved");
    // Affects only notices armed from now on; the one over the present proof stays. The write that
    // follows, with the same bytes, is needed to void it and force a proof that can no longer be
    // kept.
    kept.RefuseWatchesForTesting(true);
    Put(base + "/bundle/lib/cli-entry.js", "cli");
    EXPECT_EQ(Answer(kept.Verify()), "proved");
    EXPECT_FALSE(kept.KeptForTesting());
    EXPECT_EQ(Answer(kept.Verify()), "proved");
    // One proof at the start, one after the write, and one because the second could not be kept.
    // Without a notice every use reads the disk, even when nothing has changed.
    EXPECT_EQ(kept.ProofsForTesting(), 3u);
    // A change with no notice to see it is still refused.
    Put(base + "/bundle/lib/cli-entry.js", "CLI");
    EXPECT_EQ(Answer(kept.Verify()), "acp: Qwen extracted tree differs from reviewed release");
    Put(base + "/bundle/lib/cli-entry.js", "cli");
    kept.RefuseWatchesForTesting(false);
    EXPECT_EQ(Answer(kept.Verify()), "proved");
    EXPECT_TRUE(kept.KeptForTesting());
    EXPECT_EQ(Answer(kept.Verify()), "proved");
    // The refused proof was the fourth and the one after notices were allowed again the fifth. The
    // last Verify adds none, since the fifth was kept.
    EXPECT_EQ(kept.ProofsForTesting(), 5u);
  }
  {
    SCOPED_TRACE("a failed proof");
    const std::string base = dir.Sub("failed");
    QwenBundle wrong = SmallBundle(base);
    // The digest is well formed but wrong, so the refusal comes from comparing the tree that was
    // read and counts as a proof.
    wrong.tree_sha256 = std::string(64, 'a');
    KeptBundleProof kept(wrong);
    EXPECT_EQ(Answer(kept.Verify()), "acp: Qwen extracted tree differs from reviewed release");
    EXPECT_FALSE(kept.KeptForTesting());
    EXPECT_EQ(Answer(kept.Verify()), "acp: Qwen extracted tree differs from reviewed release");
    // Two uses, two readings of the disk: a refusal is never answered from memory, so a bundle put
    // right afterwards can pass at the next use.
    EXPECT_EQ(kept.ProofsForTesting(), 2u);
  }
}

}  // namespace
}  // namespace darovidiz::acp
