/*
 * Checks the launch adapters against small files in a temporary directory, and the Grok release
 * gates against the release table. No runtime is started: the success tests read the LaunchSpec
 * that an adapter would hand over. The refusal tests are tables that compare the exact error text,
 * and as validation stops at the first fault, they also hold the order of the checks in place.
 */
#include "acp/artifacts/adapters.h"

#include <gtest/gtest.h>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/grok_releases.h"

namespace darovidiz::acp {
namespace {

// Has the form of a SHA-256 digest but is not the hash of any file made here, so the success tests
// also show that building an adapter does not hash the files. The parentheses matter: braces would
// make a two-character string from 64 and 'e'.
const std::string kDigest(64, 'e');

TEST(SafeACPEnvironment, KeepsAllowedNamesAsWrittenAndSorted) {
  // The token and SECRET vanish without an error, while TMP stays although its value is empty. The
  // expected order is by byte, so the capitals H, L and T come before the small p.
  errors::Result<std::vector<std::string>> got = SafeACPEnvironment(
      {"path=/bin", "VANTOREL_DESKTOP_TOKEN=secret", "HOME=/h", "SECRET=x", "Lang=C", "TMP="});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"HOME=/h", "Lang=C", "TMP=", "path=/bin"}));
}

TEST(SafeACPEnvironment, Refusals) {
  // The lengths 9 and 8 are given because a plain literal would end at its NUL. In the last row
  // the NUL is part of the name, and the entry is refused before that name is looked up.
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"PATH=/bin", "path=/usr/bin"}, "acp: duplicate process environment key"},
      {{"NOT_ALLOWED"}, "acp: invalid process environment"},
      {{"=value"}, "acp: invalid process environment"},
      {{std::string("HOME=/a\0b", 9)}, "acp: invalid process environment"},
      {{std::string("OTHER\0=x", 8)}, "acp: invalid process environment"},
  };
  for (const Case& c : cases) {
    errors::Result<std::vector<std::string>> got = SafeACPEnvironment(c.env);
    // Ends the test if a row is accepted, so error() below is read from a failure only.
    ASSERT_FALSE(got.has_value()) << c.env[0];
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Gives each test a stand-alone set of paths: a Node file, a script and a working directory. gtest
// builds a new fixture for every test.
class PinnedAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = dir_.Sub("bin/node");
    entry_ = dir_.Sub("pkg/index.js");
    work_ = dir_.Sub("work");
    Put(node_, "#!/bin/sh\n", true);
    Put(entry_, "// entry\n");
    // The working directory must exist, since validation looks it up on every route.
    std::filesystem::create_directories(work_);
  }
  TempDir dir_;
  std::string node_, entry_, work_;
};

TEST_F(PinnedAdapterTest, CodexVersionAndLaunch) {
  // The empty version and profile id exercise both defaults: the reviewed version is filled in,
  // and the profile id is derived from it and the digest.
  auto codex = NewCodexAdapter(node_, entry_, "", kDigest, work_, "");
  ASSERT_TRUE(codex.has_value()) << codex.error().Message();
  EXPECT_EQ((*codex)->String(), "codex/1.13.1");
  LaunchSpec spec = (*codex)->Launch();
  EXPECT_EQ(spec.argv, (std::vector<std::string>{node_, entry_}));
  EXPECT_EQ(spec.profile_id, "codex:1.13.1:" + kDigest);
  EXPECT_EQ(spec.public_task_projection_policy, "");  // not an operational bundle profile
  EXPECT_FALSE(spec.env.has_value());                 // set by the bundle loader alone
  EXPECT_TRUE(spec.supports_cancel);
  EXPECT_EQ(spec.executable_sha256, "");
  // A wrong version fails before any file is looked at.
  auto wrong = NewCodexAdapter("/nowhere/node", "/nowhere/x.js", "1.13.2", kDigest, "/nowhere", "");
  EXPECT_EQ(wrong.error().Message(), "acp: unsupported codex-acp version");
  // These paths are good, so the version alone causes the refusal, and the message names the
  // Claude package rather than the Codex one.
  auto claude = NewClaudeAdapter(node_, entry_, "0.69.0", kDigest, work_, "");
  EXPECT_EQ(claude.error().Message(), "acp: unsupported claude-agent-acp version");
}

TEST_F(PinnedAdapterTest, ArtifactRefusals) {
  // The file exists, so its name is what gets it refused; the capital P shows that case is
  // ignored.
  Put(dir_.Sub("bin/Python3"), "", true);
  // Three kinds of link are tried: to a file, to the working directory, and to a parent directory
  // of the script. The last is caught by resolving the path, as the script itself is a regular
  // file.
  Link(node_, dir_.Sub("bin/node-link"));
  Link(dir_.Sub("work"), dir_.Sub("work-link"));
  Link(dir_.Sub("pkg"), dir_.Sub("pkg-link"));
  // Each row breaks one thing and keeps the fields checked before it valid. The row with "/a",
  // NUL, "b" needs no such file, since NUL is refused before the lookup. The capital E digest has
  // the right length but the wrong case. A directory given as entry fails the regular-file test.
  struct Case {
    std::string runtime, entry, version, digest, wd, want;
  } cases[] = {
      {" ", entry_, "v", kDigest, work_, "acp: pinned runtime and entry are required"},
      {"bin/node", entry_, "v", kDigest, work_, "acp: pinned runtime and entry must be absolute"},
      {node_, entry_, "v", kDigest, "work", "acp: pinned working directory must be absolute"},
      {node_, entry_, "v", kDigest, dir_.Sub("missing"),
       "acp: pinned working directory is unavailable or indirect"},
      {node_, entry_, "v", kDigest, dir_.Sub("work-link"),
       "acp: pinned working directory is unavailable or indirect"},
      {node_, entry_, "v", kDigest, dir_.Sub("work-link/."),
       "acp: pinned working directory contains indirection"},
      {node_, entry_, "", kDigest, work_, "acp: pinned version and artifact digest are required"},
      {node_, entry_, "v", std::string(64, 'E'), work_,
       "acp: pinned artifact digest must be SHA-256"},
      {std::string("/a\0b", 4), entry_, "v", kDigest, work_, "acp: pinned artifact contains NUL"},
      {dir_.Sub("bin/Python3"), entry_, "v", kDigest, work_,
       "acp: Python bridge fallback is not an ACP runtime"},
      {dir_.Sub("bin/node-link"), entry_, "v", kDigest, work_,
       "acp: pinned artifact must be an existing regular non-link file"},
      {node_, dir_.Sub("pkg"), "v", kDigest, work_,
       "acp: pinned artifact must be an existing regular non-link file"},
      {node_, dir_.Sub("pkg-link/index.js"), "v", kDigest, work_,
       "acp: pinned artifact path contains indirection"},
  };
  for (const Case& c : cases) {
    errors::Status got = ValidateArtifact(c.runtime, c.entry, c.version, c.digest, c.wd);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The unbroken values pass, which ties each refusal above to the field its row changed. The
  // version "v" is enough because this check asks for a non-empty one and compares it with
  // nothing.
  EXPECT_TRUE(ValidateArtifact(node_, entry_, "v", kDigest, work_).has_value());
}

TEST_F(PinnedAdapterTest, QwenForms) {
  Put(dir_.Sub("q/qwen"), "#!/bin/sh\n", true);
  Put(dir_.Sub("q/node"), "#!/bin/sh\n", true);
  Put(dir_.Sub("q/lib/cli-entry.js"), "//\n");
  // X=1 is there to be dropped by the allow-list, so the environment expected below is HOME plus
  // the forced setting.
  auto native = NewQwenAdapter(dir_.Sub("q/qwen"), "", work_, kDigest, {"HOME=/h", "X=1"});
  ASSERT_TRUE(native.has_value()) << native.error().Message();
  LaunchSpec spec = (*native)->Launch();
  EXPECT_EQ(spec.argv, (std::vector<std::string>{dir_.Sub("q/qwen"), "--acp"}));
  // Qwen lists a new session's MCP servers before it answers session/new, whatever the daemon's
  // own environment says.
  EXPECT_EQ(*spec.env, (std::vector<std::string>{"HOME=/h", "QWEN_CODE_LEGACY_MCP_BLOCKING=1"}));
  EXPECT_EQ(spec.executable_sha256, kDigest);
  EXPECT_EQ(spec.profile_id, "qwen:0.23.4:" + kDigest);
  auto bundled =
      NewQwenAdapter(dir_.Sub("q/node"), dir_.Sub("q/lib/cli-entry.js"), work_, kDigest, {});
  ASSERT_TRUE(bundled.has_value()) << bundled.error().Message();
  EXPECT_EQ((*bundled)->Launch().argv.back(), "--acp");
  // Three arguments: node, the script and --acp. The form without a script has two.
  EXPECT_EQ((*bundled)->Launch().argv.size(), 3u);
  // Even an empty caller list gives a set environment with one entry, unlike the Node adapters,
  // whose environment stays unset.
  EXPECT_EQ(*(*bundled)->Launch().env, std::vector<std::string>{"QWEN_CODE_LEGACY_MCP_BLOCKING=1"});

  // The second and third rows use existing files in the wrong pairing, qwen with a script and node
  // without one. The last row gets Qwen's own digest message because that check runs before the
  // shared one.
  struct Case {
    std::string exe, entry, digest, want;
  } cases[] = {
      {"qwen", "", kDigest, "acp: Qwen executable and cwd must be absolute"},
      {dir_.Sub("q/qwen"), dir_.Sub("q/lib/cli-entry.js"), kDigest,
       "acp: Qwen bundle requires direct node and cli-entry.js"},
      {dir_.Sub("q/node"), "", kDigest, "acp: Qwen route requires the exact qwen executable"},
      {dir_.Sub("q/qwen"), "", "", "acp: Qwen executable digest is required"},
  };
  for (const Case& c : cases) {
    auto got = NewQwenAdapter(c.exe, c.entry, work_, c.digest, {});
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(PinnedAdapterTest, GrokArgumentsAndSubagentLimits) {
  const std::string grok = dir_.Sub("g/grok");
  Put(grok, "#!/bin/sh\n", true);
  // The caller tries to loosen two limits, one of them in lower case; neither value may reach the
  // child.
  auto plain = NewGrokAdapter(grok, work_, "", "", kDigest, "",
                              {"GROK_SUBAGENTS=1", "grok_subagents_max_depth=9", "HOME=/h"});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  LaunchSpec spec = (*plain)->Launch();
  // All 19 arguments are compared, so a changed, added or moved flag fails here. No effort was
  // given, so no effort flag appears.
  EXPECT_EQ(spec.argv, (std::vector<std::string>{
                           grok, "--cwd", work_, "--no-auto-update", "--no-memory",
                           "--no-alt-screen", "--no-subagents", "--disable-web-search",
                           "--permission-mode", "dontAsk", "--sandbox", "workspace", "--max-turns",
                           "1", "agent", "--model", "grok-4.6", "--no-leader", "stdio"}));
  EXPECT_EQ(*spec.env, (std::vector<std::string>{"GROK_MAX_CONCURRENT_SUBAGENTS=1",
                                                 "GROK_SUBAGENTS=0", "GROK_SUBAGENTS_MAX_DEPTH=1",
                                                 "GROK_SUBAGENT_LIMIT_BEHAVIOR=fail", "HOME=/h"}));
  EXPECT_EQ(spec.profile_id, "grok:native:" + kDigest);
  auto high = NewGrokAdapter(grok, work_, "grok-x", "high", kDigest, "dontAsk", {});
  ASSERT_TRUE(high.has_value());
  std::vector<std::string> argv = (*high)->Launch().argv;
  // The 19 arguments plus the effort flag and its value. The model sits at index 16, so the pair
  // takes 17 and 18 and pushes --no-leader to 19.
  ASSERT_EQ(argv.size(), 21u);
  EXPECT_EQ(argv[17], "--reasoning-effort");
  EXPECT_EQ(argv[18], "high");
  EXPECT_EQ(argv[19], "--no-leader");

  Put(dir_.Sub("g/grok-1.0"), "", true);
  // "auto" and "bypassPermissions" are modes that some releases allow, as the next test shows;
  // they fail here because kDigest belongs to no such release. "plan" is refused as well.
  struct Case {
    std::string exe, effort, digest, mode, want;
  } cases[] = {
      {"grok", "", kDigest, "", "acp: Grok executable and cwd must be absolute"},
      {dir_.Sub("g/grok-1.0"), "", kDigest, "",
       "acp: Grok route requires the exact grok executable"},
      {grok, "", "", "", "acp: Grok artifact digest is required"},
      {grok, "extreme", kDigest, "", "acp: unsupported Grok reasoning effort"},
      {grok, "", kDigest, "auto", "acp: Grok permission launch is not qualified"},
      {grok, "", kDigest, "bypassPermissions", "acp: Grok permission launch is not qualified"},
      {grok, "", kDigest, "plan", "acp: Grok permission launch is not qualified"},
  };
  for (const Case& c : cases) {
    auto got = NewGrokAdapter(c.exe, work_, "", c.effort, c.digest, c.mode, {});
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(GrokReleaseGates, ReviewedBuildsPassAndUnknownOnesAreRefused) {
  // Rows are found by version, not by position, so reordering the table does not disturb the test.
  // A missing version leaves its pointer null and is stopped by the assertion before anything is
  // read through it.
  const GrokRelease* pinned62 = nullptr;
  const GrokRelease* row34 = nullptr;
  const GrokRelease* pinned52 = nullptr;
  for (const GrokRelease& r : GrokReleases()) {
    if (r.version == "1.0.62") pinned62 = &r;
    if (r.version == "1.0.34") row34 = &r;
    if (r.version == "1.0.52") pinned52 = &r;
  }
  // Fixes the size of the table: adding or removing a release means changing this number too.
  ASSERT_EQ(GrokReleases().size(), 9u);
  ASSERT_TRUE(pinned62 && row34 && pinned52);
  const std::string d62(pinned62->expected_digest), d52(pinned52->expected_digest);
  // Shows which facts each build is held to. 1.0.62 needs its own digest, while 1.0.34 passes with
  // an unrelated digest but not with another commit. The baseline passes with no commit given, yet
  // a wrong commit is refused. A version outside the table, 1.0.99, fails with or without a
  // commit.
  struct Case {
    std::string version, commit, digest;
    bool want;
  } cases[] = {
      {"1.0.62", std::string(pinned62->commit), d62, true},
      {"1.0.62", std::string(pinned62->commit), kDigest, false},  // digest-pinned
      {"1.0.34", std::string(row34->commit), kDigest, true},
      {"1.0.34", "000000000000", kDigest, false},
      {"1.0.99", "", "", false},
      {"1.0.99", "abcdefabcdef", kDigest, false},
      {std::string(kGrokBaselineVersion), "", kDigest, true},
      {std::string(kGrokBaselineVersion), "abcdefabcdef", kDigest, false},
      {std::string(kGrokInterimVersion), std::string(kGrokInterimCommit), kDigest, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrokArtifactCompatible(c.version, c.commit, c.digest), c.want)
        << c.version << " " << c.commit;
  }
  // The allowed modes vary by build: the 1.0.62 digest permits both modes, the 1.0.52 digest
  // permits bypassPermissions but not auto. A digest outside the table is refused, and so is
  // "plan" on a build that allows the other two.
  EXPECT_TRUE(GrokPermissionModeArtifactCompatible(d62, "auto"));
  EXPECT_TRUE(GrokPermissionModeArtifactCompatible(d62, "bypassPermissions"));
  EXPECT_FALSE(GrokPermissionModeArtifactCompatible(d52, "auto"));
  EXPECT_TRUE(GrokPermissionModeArtifactCompatible(d52, "bypassPermissions"));
  EXPECT_FALSE(GrokPermissionModeArtifactCompatible(d62, "plan"));
  EXPECT_FALSE(GrokPermissionModeArtifactCompatible(kDigest, "auto"));
}

}  // namespace
}  // namespace darovidiz::acp
