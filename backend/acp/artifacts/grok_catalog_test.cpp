/*
 * Runs two tables of cases, one through ParseGrokCatalog and one through
 * GrokInstallerNameForPlatform, and compares the values or the exact error message of each row.
 * The catalog rows share kIn and Models to build their input text. After the table, one more
 * catalog checks that ids keep the order of the output.
 */
#include <gtest/gtest.h>

#include "acp/artifacts/grok_discovery.h"
#include "acp/artifacts/grok_installer.h"

namespace darovidiz::acp {
namespace {

// Ids run from model-0 to model-(n-1), so model-0 is a listed default for any n above 0 and the
// 128 and 129 rows differ only in size.
std::string Models(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "  - model-" + std::to_string(i) + "\n";
  return s;
}

const std::string kIn = std::string(kGrokLoggedInLine) + "\n";

TEST(ParseGrokCatalog, Grammar) {
  // An empty want_error marks a row that must parse; only then are authenticated and models
  // compared. The last row exceeds the 16384-byte limit because kIn comes before 16384 newlines,
  // which would otherwise be skipped as blank lines.
  struct Case {
    std::string name, text, want_error;
    bool authenticated = false;
    size_t models = 0;
  } cases[] = {
      {"logged in",
       kIn + "Default model: grok-4\nAvailable models:\n  * grok-4 (default)\n  - grok-3\n", "",
       true, 2},
      {"crlf", "You are not authenticated.\r\n\r\nDefault model: a\r\n  - a\r\n", "", false, 1},
      {"128 ids", kIn + "Default model: model-0\n" + Models(128), "", true, 128},
      {"129 ids", kIn + "Default model: model-0\n" + Models(129),
       "acp: invalid Grok model catalog"},
      {"repeated id", kIn + "Default model: a\n  - a\n  * a\n", "acp: invalid Grok model catalog"},
      {"absent default", kIn + "Default model: b\n  - a\n", "acp: Grok default model is absent"},
      {"default marker is not the default", kIn + "  - a (default)\n",
       "acp: incomplete Grok authentication/catalog proof"},
      {"both login lines", kIn + "You are not authenticated.\nDefault model: a\n  - a\n",
       "acp: incomplete Grok authentication/catalog proof"},
      {"no login line", "Default model: a\n  - a\n",
       "acp: incomplete Grok authentication/catalog proof"},
      {"two defaults", kIn + "Default model: a\nDefault model: a\n  - a\n",
       "acp: duplicate Grok default model"},
      {"two proofs", kIn + kIn + "Default model: a\n  - a\n", "acp: duplicate Grok auth proof"},
      {"two failures", "You are not authenticated.\nYou are not authenticated.\n",
       "acp: duplicate Grok auth failure"},
      {"unknown line", kIn + "Default model: a\n  - a\nTip: try grok\n",
       "acp: unknown Grok catalog output"},
      {"one blank indent", kIn + "Default model: a\n - a\n", "acp: unknown Grok catalog output"},
      {"lone carriage return", kIn + "Default model: a\r  - a\n",
       "acp: unknown Grok catalog output"},
      {"over the bound", kIn + std::string(16384, '\n'), "acp: Grok catalog exceeds limit"},
  };
  for (const Case& c : cases) {
    errors::Result<GrokCatalog> got = ParseGrokCatalog(c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->authenticated, c.authenticated) << c.name;
    EXPECT_EQ(got->models.size(), c.models) << c.name;
  }
  // The parser also tracks ids in a sorted set, so this input tells the two apart: output order is
  // b, a, c/d@e, while set order would be a, b, c/d@e.
  errors::Result<GrokCatalog> order =
      ParseGrokCatalog(kIn + "Default model: b\n  - b\n  - a\n  - c/d@e\n");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->models, (std::vector<std::string>{"b", "a", "c/d@e"}));
  EXPECT_EQ(order->default_model, "b");
}

TEST(GrokInstallerName, ForPlatform) {
  // The version is read even when the platform does not match: grok-1.2.3-linux-x86_64 on darwin
  // gives 1.2.3 with match false. A two-part version such as 1.2 gives neither a version nor a
  // match.
  struct Case {
    std::string name, os, arch, version;
    bool match;
  } cases[] = {
      {"grok-macos-x86_64", "darwin", "amd64", "", true},
      {"grok-1.2.3-macos-x86_64", "darwin", "amd64", "1.2.3", true},
      {"grok-1.2.3-linux-x86_64", "darwin", "amd64", "1.2.3", false},
      {"grok-1.2.3-macos-aarch64", "darwin", "arm64", "1.2.3", true},
      {"grok-1.2.3-linux-aarch64", "linux", "arm64", "1.2.3", true},
      {"grok-1.2.3-macos-x86_64", "windows", "amd64", "1.2.3", false},
      {"grok-1.2-macos-x86_64", "darwin", "amd64", "", false},
      {"grok", "darwin", "amd64", "", false},
  };
  for (const Case& c : cases) {
    GrokInstallerName got = GrokInstallerNameForPlatform(c.name, c.os, c.arch);
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.for_platform, c.match) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::acp
