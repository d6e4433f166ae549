/*
 * Checks the version record and its JSON line at three levels: the mapping from settings to
 * metadata, the rendered bytes, and the command that joins them. Python's JSON parser and git act
 * as independent judges where a fixed expected text would prove too little or would depend on the
 * build.
 */
#include "cmd/darovidiz/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/oracle/oracle.h"

namespace darovidiz::cmd {
namespace {

namespace oracle = platform::oracle;

TEST(VersionTest, MetadataFromBuildSettings) {
  // The rows cover the accepted target spellings, near misses of the channel name ("Source", and
  // "source" with a trailing space), and targets that must be refused. "x64" is refused as input
  // because it is an output spelling.
  struct Case {
    const char* channel;
    const char* version;
    const char* source;
    const char* os;
    const char* arch;
    const char* want_version;  // nullptr: "unsupported version target"
    const char* want_target;
  } cases[] = {
      {"prerelease", "development", "unknown", "darwin", "amd64", "development", "macos-x64"},
      {"stable", "1.2.3", "abc123", "darwin", "arm64", "1.2.3", "macos-arm64"},
      {"beta", "2.0", "tag", "linux", "amd64", "2.0", "linux-x64"},
      {"beta", "2.0", "tag", "windows", "arm64", "2.0", "windows-arm64"},
      {"source", "development", "git", "darwin", "amd64", "0.3.8.5", "macos-x64"},
      {"Source", "9.9", "git", "linux", "arm64", "9.9", "linux-arm64"},
      {"source ", "9.9", "git", "linux", "arm64", "9.9", "linux-arm64"},
      {"prerelease", "development", "unknown", "freebsd", "amd64", nullptr, nullptr},
      {"prerelease", "development", "unknown", "Darwin", "amd64", nullptr, nullptr},
      {"prerelease", "development", "unknown", "darwin", "386", nullptr, nullptr},
      {"prerelease", "development", "unknown", "darwin", "x64", nullptr, nullptr},
      {"source", "development", "unknown", "linux", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + "/" + c.os + "/" + c.arch);
    auto m = CompiledVersionMetadata(c.channel, c.version, c.source, c.os, c.arch);
    if (c.want_version == nullptr) {
      // Must stop the test here, since the next line reads an error that only a failed result
      // holds.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), "unsupported version target");
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->product_version, c.want_version);
    EXPECT_EQ(m->release_channel, c.channel);
    EXPECT_EQ(m->source, c.source);
    EXPECT_EQ(m->target, c.want_target);
  }
}

TEST(VersionTest, DefaultSettingsGiveTheKnownLine) {
  auto m = CompiledVersionMetadata("prerelease", "development", "unknown", "darwin", "amd64");
  ASSERT_TRUE(m);
  // Compares the whole text, so a changed key order, added spaces or a lost line feed fails here.
  EXPECT_EQ(VersionLine(*m),
            "{\"product_version\":\"development\",\"release_channel\":\"prerelease\","
            "\"source\":\"unknown\",\"target\":\"macos-x64\"}\n");
}

// Python reads the line back: one object, keys in the written order, texts unchanged.
TEST(VersionTest, LineReadsBackWithPythonJson) {
  // The pairs hook keeps each object as a list of pairs, so key order and repeated keys stay
  // visible; a plain dict would hide a duplicate. The script also requires that the only line feed
  // is the final one, so a line feed inside a value has to be escaped.
  const char* script = R"(
import json, sys
line = sys.argv[1]
assert line.endswith("\n") and line.count("\n") == 1, repr(line)
pairs = json.loads(line, object_pairs_hook=lambda p: p)
print(json.dumps(pairs))
)";
  // The second row puts quotes, a backslash, a line feed, a non-ASCII letter and the U+2028 line
  // separator into the values.
  struct Case {
    VersionMetadata m;
  } cases[] = {
      {{"development", "prerelease", "unknown", "macos-x64"}},
      {{"1.0 <b>&\"q\"\\", "chan\nnel", "h\u00e9\u2028", "linux-arm64"}},
  };
  for (const Case& c : cases) {
    const std::string line = VersionLine(c.m);
    auto got = oracle::RunPython(script, {line});
    ASSERT_TRUE(got.has_value()) << line;
    // The expected text is built by Python from the raw values, so both sides share one output
    // format and differ only if the line changed a key, a value or the order.
    auto want = oracle::RunPython(
        "import json, sys\n"
        "print(json.dumps([['product_version', sys.argv[1]], ['release_channel', sys.argv[2]],"
        " ['source', sys.argv[3]], ['target', sys.argv[4]]]))\n",
        {c.m.product_version, c.m.release_channel, c.m.source, c.m.target});
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(*got, *want);
  }
  // The HTML-sensitive characters are escaped, as Go's encoder writes them.
  const std::string line = VersionLine({"<&>", "a", "b", "c"});
  // The round trip above cannot show this, because a parser reads a raw "<" and its escaped form
  // as the same text.
  EXPECT_NE(line.find("\\u003c\\u0026\\u003e"), std::string::npos) << line;
}

TEST(VersionTest, CommandWritesThisBuildsLine) {
  // The texts differ from build to build, so the expected line is computed from the same settings;
  // this checks how the command passes them on, not what they are.
  const BuildSettings& b = CompiledBuildSettings();
  auto m = CompiledVersionMetadata(b.release_channel, b.product_version, b.source_identity, b.os,
                                   b.arch);
  ASSERT_TRUE(m) << m.error().Message();
  std::ostringstream out;
  ASSERT_TRUE(VersionCommand({}, out));
  EXPECT_EQ(out.str(), VersionLine(*m));

  std::ostringstream refused;
  Status st = VersionCommand({"--json"}, refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "version accepts no arguments");
  // The arguments are refused before anything is written.
  EXPECT_EQ(refused.str(), "");
}

// A build from a git checkout names the commit it was configured at (the build configures again
// when the checkout moves): a commit of the checkout's history, HEAD or before it when commits
// came after the build. A source tree that is no checkout, or a machine without git, says
// "unknown". git is the oracle.
TEST(VersionTest, SourceIsTheCheckoutsCommit) {
  const std::string source = CompiledBuildSettings().source_identity;
  // With sh -c, the first argument after the script is $0 and the next is $1: here the source
  // folder and the commit. A missing git fails the first check just as a folder without a checkout
  // does. An empty text, or one with a character outside 0-9a-f, is rejected before git sees it. A
  // commit counts as its own ancestor, so HEAD itself passes.
  const auto verdict = oracle::RunCommand(
      {"sh", "-c",
       "git -C \"$0\" rev-parse --verify -q HEAD >/dev/null 2>&1 || { echo no-checkout; exit; }; "
       "case \"$1\" in *[!0-9a-f]* | '') echo not-a-commit; exit ;; esac; "
       "git -C \"$0\" merge-base --is-ancestor \"$1\" HEAD 2>/dev/null && echo in-history || "
       "echo not-in-history",
       DAROVIDIZ_SOURCE_DIR, source});
  ASSERT_TRUE(verdict.has_value());
  if (*verdict == "no-checkout\n") {
    EXPECT_EQ(source, "unknown");
  } else {
    EXPECT_EQ(*verdict, "in-history\n") << source;
    // An abbreviated commit would pass the ancestor check, so the full 40 digits are required
    // separately.
    EXPECT_EQ(source.size(), 40u) << source;
  }
}

}  // namespace
}  // namespace darovidiz::cmd
