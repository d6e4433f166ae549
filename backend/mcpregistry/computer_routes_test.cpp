/*
 * Exercises grants, the Codex snapshot and the guarded preference read against real files in a
 * temporary directory. The fixture writes one catalog for each test, and the tests put preference
 * files beside it, where the reader looks for them. Hashes are compared with the output of the
 * sha256sum command instead of the project's own hashing. The last test uses the read hooks to
 * alter the file at chosen moments within a single read.
 */
#include "mcpregistry/computer_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

using testutil::TempDir;

// Starts without a preference file, so a test that calls no Prefs sees the case of no preferences.
class ComputerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the catalog is flushed and closed when this statement ends.
    // Claude Code is listed for the browser server alone, Codex for all three.
    std::ofstream(catalog_)
        << R"({"revision":2,"servers":[)"
        << R"({"id":"computer-playwright","name":"pw","command":"/usr/bin/env","enabled":true,"harnesses":["codex","claude_code"]},)"
        << R"({"id":"computer-windows","name":"win","command":"/usr/bin/env","enabled":true,"harnesses":["codex"]},)"
        << R"({"id":"Computer-Open-Use","name":"ocu","command":"/usr/bin/env","enabled":true,"harnesses":["codex"]}]})";
  }
  void Prefs(const std::string& text) { std::ofstream(prefs_, std::ios::trunc) << text; }
  // Returns an empty string when the read succeeds, so a test can expect "" for an accepted text.
  std::string Error(const std::string& text) {
    Prefs(text);
    auto got = ReadComputerRoutePreferences(catalog_);
    return got ? "" : got.error().Message();
  }

  // Must be declared before the two paths, whose initialisers use it; members are initialised in
  // order of declaration.
  TempDir dir_;
  std::string catalog_ = dir_.Join("catalog.json");
  std::string prefs_ = dir_.Join("computer-route-preferences.json");
};

// The revision is pasted in unquoted, so a caller can pass text such as null to get a value of the
// wrong type.
std::string PrefsWith(std::string_view routes, std::string_view revision = "1") {
  return R"({"schemaVersion":1,"revision":)" + std::string(revision) + R"(,"routes":)" +
         std::string(routes) + "}";
}

TEST_F(ComputerRoutesTest, GrantsFollowTheCatalogAndThePreferences) {
  auto grant = ResolveComputerGrant(catalog_, "claude_code", "s1", "p1");
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(grant->routes, std::vector<std::string>{"playwright"});
  EXPECT_EQ(grant->digest.size(), 64u);
  // The session id is part of the digest, so the same routes under another session hash
  // differently.
  EXPECT_NE(ResolveComputerGrant(catalog_, "claude_code", "s2", "p1")->digest, grant->digest);
  // A capitalised managed id provides no route.
  EXPECT_EQ(ResolveComputerGrant(catalog_, "codex", "s1", "p1")->routes,
            (std::vector<std::string>{"playwright", "windows-mcp"}));
  // Claude Code keeps "vantorel" for desktop, but the catalog offers it no desktop server. With
  // its browser choice native, nothing is left to grant.
  Prefs(PrefsWith(R"({"claude_code":{"desktop":"vantorel","browser":"harness_native"},)"
                  R"("codex":{"desktop":"harness_native","browser":"harness_native"}})"));
  EXPECT_TRUE(ResolveComputerGrant(catalog_, "claude_code", "s1", "p1")->routes.empty());
  EXPECT_TRUE(ResolveComputerGrant(catalog_, "codex", "s1", "p1")->digest.empty());
  // For Codex the descriptor grant leaves the preference to the route policy.
  EXPECT_EQ(ResolveComputerDescriptorGrant(catalog_, "codex", "s1", "p1")->routes,
            (std::vector<std::string>{"playwright", "windows-mcp"}));
  // Without a catalog path there is nothing to grant, and the empty result is not an error.
  EXPECT_TRUE(ResolveComputerGrant("", "codex", "s1", "p1")->digest.empty());
}

TEST_F(ComputerRoutesTest, SnapshotOfTheCodexChoice) {
  auto none = ResolveComputerRoutePreferenceSnapshot(catalog_, "codex");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->provider, "vantorel");
  EXPECT_EQ(none->revision, 0u);
  // Hashes the marker text itself, with no newline at its end; printf %s adds none. The first 64
  // characters of the output are the hash, followed by the file name.
  const auto missing = platform::oracle::RunCommand(
      {"sh", "-c", "printf %s vantorel.computer-route-preferences.missing.v1 | sha256sum"});
  EXPECT_EQ(none->content_sha256, missing->substr(0, 64));
  const std::string text =
      PrefsWith(R"({"codex":{"desktop":"harness_native","browser":"harness_native"}})", "7");
  Prefs(text);
  auto native = ResolveComputerRoutePreferenceSnapshot(catalog_, "codex");
  ASSERT_TRUE(native);
  EXPECT_EQ(native->provider, "harness_native");
  EXPECT_EQ(native->revision, 7u);
  EXPECT_EQ(native->content_sha256,
            platform::oracle::RunCommand({"sha256sum", prefs_})->substr(0, 64));
  // The query is for claude_code, yet the mixed Codex entry still makes it fail.
  Prefs(PrefsWith(R"({"codex":{"desktop":"vantorel","browser":"harness_native"}})"));
  EXPECT_EQ(ResolveComputerRoutePreferenceSnapshot(catalog_, "claude_code").error().Message(),
            "mixed Codex computer route preferences");
  EXPECT_EQ(ResolveComputerRoutePreferenceSnapshot("", "codex").error().Message(),
            "invalid computer route preference authority");
}

TEST_F(ComputerRoutesTest, ThePreferenceFileIsReadCarefully) {
  const std::string sel = R"({"desktop":"vantorel","browser":"vantorel"})";
  // The largest accepted revision, and below it the next integer, which is refused.
  EXPECT_EQ(Error(PrefsWith(R"({"codex":)" + sel + "}", "9007199254740991")), "");
  EXPECT_EQ(Error(PrefsWith(R"({"codex":)" + sel + "}", "9007199254740992")),
            "invalid computer route preferences");
  EXPECT_EQ(Error(PrefsWith("{}", "null")), "invalid computer route preferences");
  // Both required keys are present and valid here, so it is the third key that makes the entry
  // fail.
  EXPECT_EQ(
      Error(PrefsWith(R"({"codex":{"desktop":"vantorel","browser":"vantorel","x":"vantorel"}})")),
      "invalid computer route preferences");
  // Both copies of the key hold the same value; the repetition alone is enough for refusal.
  EXPECT_EQ(Error(R"({"schemaVersion":1,"revision":1,"routes":{},"routes":{}})"),
            "invalid computer route preferences");
  EXPECT_EQ(Error(PrefsWith("{}") + " {}"), "invalid computer route preferences");
  EXPECT_EQ(Error(R"({"schemaVersion":2,"revision":1,"routes":{}})"),
            "invalid computer route preferences");
  // One byte over the limit is "unavailable" and not "invalid", because the size is checked before
  // the content is read or decoded.
  EXPECT_EQ(Error(std::string(kMaxComputerPreferencesBytes + 1, ' ')),
            "computer route preferences unavailable");
  // A second name for the file, or a link to it, is refused.
  Prefs(PrefsWith("{}"));
  // The file now has a link count of 2, which the check on the open descriptor refuses although
  // the content is valid.
  ASSERT_EQ(::link(prefs_.c_str(), dir_.Join("second").c_str()), 0);
  EXPECT_EQ(ReadComputerRoutePreferences(catalog_).error().Message(),
            "computer route preferences unavailable");
  // Removing the first name brings the link count back to 1, so the refusal that follows is due to
  // the symbolic link and not to the count.
  ASSERT_EQ(::unlink(prefs_.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("second").c_str(), prefs_.c_str()), 0);
  EXPECT_EQ(ReadComputerRoutePreferences(catalog_).error().Message(),
            "computer route preferences unavailable");
  EXPECT_EQ(ReadComputerRoutePreferences("rel/catalog.json").error().Message(),
            "invalid computer route preference authority");
}

// A preference file changed while it is read is unavailable: bytes rewritten in place between
// the two reads (its size and time stamp put back), or its path given to another file of the
// same bytes after the reads while the file read stays whole elsewhere.
TEST_F(ComputerRoutesTest, APreferenceFileChangedWhileReadIsUnavailable) {
  const std::string sel = R"({"desktop":"vantorel","browser":"vantorel"})";
  const std::string text = PrefsWith(R"({"codex":)" + sel + "}");
  std::string other = text;
  // Swaps the first quoted choice for one of equal length, 10 characters with its quotes, so the
  // file size cannot give the change away.
  other.replace(other.find("\"vantorel\""), 10, "\"vantorex\"");
  ASSERT_EQ(other.size(), text.size());
  const auto rewrite = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(prefs_.c_str(), &st), 0);
    // Opening for input and output does not truncate, so the same inode is overwritten in place.
    // The temporary stream closes at the end of the statement, which puts its last write before
    // the time is restored.
    std::ofstream(prefs_, std::ios::in | std::ios::out) << other;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // With size, inode and modification time all as before, the identity checks pass and only the
    // comparison of the two reads can notice the change.
    ASSERT_EQ(::utimensat(AT_FDCWD, prefs_.c_str(), times, 0), 0);
  };
  // The read file moves aside, keeping its only link, and another takes its name.
  const auto replace = [&] {
    // A rename leaves inode, size, modification time and link count as they were, so the open
    // descriptor still passes. The look at the path has to find the twin's different inode.
    ASSERT_EQ(std::rename(prefs_.c_str(), dir_.Join("aside.json").c_str()), 0);
    const std::string twin = dir_.Join("twin.json");
    std::ofstream(twin) << text;
    ASSERT_EQ(std::rename(twin.c_str(), prefs_.c_str()), 0);
  };
  struct Case {
    std::string name;
    ComputerPreferenceReadSteps steps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unchanged", {}, ""},
      {"rewritten in place between the reads",
       {.between_reads = rewrite, .after_reads = nullptr},
       "computer route preferences unavailable"},
      {"replaced after the reads",
       {.between_reads = nullptr, .after_reads = replace},
       "computer route preferences unavailable"},
  };
  for (const Case& c : cases) {
    // Writes the original text again for each case, since the hooks of an earlier one may have
    // left other bytes under this name.
    Prefs(text);
    auto got = ReadComputerRoutePreferences(catalog_, c.steps);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.name;
    if (got) {
      // An absent file also reads without error, so this makes sure that the preferences were
      // really found.
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->routes.at("codex").desktop, "vantorel") << c.name;
    }
  }
}

}  // namespace
}  // namespace darovidiz::mcpregistry
