#include "acp/artifacts/module_tree.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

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

std::string PyTree(const std::string& root) {
  std::optional<std::string> out = platform::oracle::RunPython(kTreeOracle, {root});
  return out ? out->substr(0, 64) : "";
}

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
  std::string x = "stale", node = "stale", alias = "stale", missing = "stale", directory = "stale";
  const TreeFileDigest named[] = {{"lib/deep/x.js", &x},
                                  {"node/node.exe", &node},
                                  {"lib/alias.js", &alias},
                                  {"lib/none.js", &missing},
                                  {"empty/dir", &directory}};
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
  EXPECT_NE(tree("content", [](const std::string& r) { Put(r + "/a.txt", "abd"); }), base);
  EXPECT_NE(tree("size", [](const std::string& r) { Put(r + "/a.txt", "abcd"); }), base);
  EXPECT_NE(tree("name",
                 [](const std::string& r) { std::filesystem::rename(r + "/a.txt", r + "/A.txt"); }),
            base);
  const std::string linked = tree("link", [](const std::string& r) { Link("a.txt", r + "/l"); });
  EXPECT_NE(linked, base);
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
  Put(root + "/m64/lib/f3.js", "module 999");         // the same size
  EXPECT_NE(ModuleTreeDigest(root).value(), digest);
  EXPECT_EQ(ModuleTreeDigest(root).value(), PyTree(root));

  const std::string kLink = "acp: module tree contains a link";
  const std::string kSpecial = "acp: module tree contains a non-regular file";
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
    const std::string tree = dir.Sub("faults-" + std::to_string(&c - cases));
    fill(tree);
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
  ASSERT_TRUE(b_.Verify().has_value()) << b_.Verify().error().Message();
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
      {"tree", [](QwenBundle& b) { b.tree_sha256 = std::string(64, 'a'); },
       "acp: Qwen extracted tree differs from reviewed release"},
      {"node", [](QwenBundle& b) { b.node_sha256 = std::string(64, 'a'); },
       "acp: Qwen launch component digest differs from reviewed release"},
  };
  for (const Case& c : cases) {
    QwenBundle b = b_;
    c.edit(b);
    errors::Status got = b.Verify();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST_F(QwenBundleTest, LinkedNodePassesTheTreeButNotTheLaunchCheck) {
  std::filesystem::rename(dir_.Sub("bundle/node/node.exe"), dir_.Sub("bundle/lib/real-node"));
  Link("../lib/real-node", dir_.Sub("bundle/node/node.exe"));
  b_.tree_sha256 = PyTree(b_.root);
  EXPECT_EQ(b_.Verify().error().Message(), "acp: Qwen launch component is unavailable or indirect");
}

// The adapter of a proved bundle launches what NewQwenAdapter launches for the same components,
// and still refuses what NewQwenAdapter refuses beyond the components' own paths.
TEST_F(QwenBundleTest, VerifiedAdapterIsTheAdapterOfTheProvedComponents) {
  const std::vector<std::string> env = {"HOME=/h", "VANTOREL_DESKTOP_TOKEN=t", "PATH=/bin"};
  auto plain = NewQwenAdapter(b_.Node(), b_.Entry(), dir_.path(), b_.node_sha256, env);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto proved = b_.VerifiedAdapter(dir_.path(), env);
  ASSERT_TRUE(proved.has_value()) << proved.error().Message();
  EXPECT_EQ((*proved)->Launch(), (*plain)->Launch());
  EXPECT_EQ((*proved)->Provider(), "qwen");

  EXPECT_EQ(b_.VerifiedAdapter("work", env).error().Message(),
            NewQwenAdapter(b_.Node(), b_.Entry(), "work", b_.node_sha256, env).error().Message());
  EXPECT_EQ(b_.VerifiedAdapter(dir_.Sub("missing"), env).error().Message(),
            "acp: pinned working directory is unavailable or indirect");
  // The bundle's own proof comes first.
  Put(dir_.Sub("bundle/lib/cli-entry.js"), "changed");
  EXPECT_EQ(b_.VerifiedAdapter(dir_.path(), env).error().Message(),
            "acp: Qwen extracted tree differs from reviewed release");
}

}  // namespace
}  // namespace darovidiz::acp
