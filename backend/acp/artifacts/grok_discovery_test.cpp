/*
 * Runs discovery end to end against the FakeGrok fixture, whose replies are files that a test can
 * replace or delete before calling Discover. Successful runs are checked by the resulting record
 * and by the list of argument lines the program received. Failing runs are checked by exact
 * message, stage and wrapped error. The version gates and the stage filter are also called
 * directly, without the fixture.
 */
#include "acp/artifacts/grok_discovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "acp/connection/failure_stage.h"

#include "acp/artifacts/grok_installer.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/artifacts/grok_testing.h"

namespace darovidiz::acp {
namespace {

namespace sync = platform::sync;

TEST_F(FakeGrok, DiscoversTheNPMPackage) {
  errors::Result<GrokDiscovery> d = Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The lookup starts at a launcher link, but the record must name the native file behind it.
  EXPECT_EQ(d->executable, native_);
  EXPECT_EQ(d->artifact_digest, PySHA256File(native_));
  EXPECT_EQ(d->version, "1.0.34");
  EXPECT_EQ(d->build_revision, Commit("1.0.34"));
  EXPECT_TRUE(d->authenticated);
  EXPECT_EQ(d->default_model, "grok-4");
  ASSERT_EQ(d->models.size(), 2u);
  EXPECT_EQ(d->models[1].id, "grok-code-fast");
  // The effort comes from discovery itself, which gives this value to each model it lists.
  EXPECT_EQ(d->models[1].efforts, std::vector<std::string>{"none"});
  EXPECT_EQ(d->environment, (std::vector<std::string>{"HOME=/home/dev", "PATH=/bin"}));
  // The release is reviewed for hidden hardening: no extra no-memory probe.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "--no-auto-update --version", "--no-auto-update --help",
                         "--no-auto-update agent --help", "--no-auto-update --no-memory models"}));
}

TEST_F(FakeGrok, LoggedOutCatalogIsProbedExactlyOnceMore) {
  // The two keys answer the first and second models run: logged out, then logged in.
  Answer("models", "You are not authenticated.\nDefault model: grok-4\n  - grok-4\n");
  Answer("models2", std::string(kGrokLoggedInLine) + "\nDefault model: grok-4\n  - grok-4\n");
  errors::Result<GrokDiscovery> d = Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(d->authenticated);
  std::vector<std::string> calls = Calls();
  // The count of two shows that the logged-out answer led to one repeat and that a logged-in
  // answer led to no more.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "--no-auto-update --no-memory models"), 2);
}

TEST_F(FakeGrok, UnknownReleaseNeedsTheNoMemoryProbeUnlessItsHelpShowsIt) {
  // This version is in no release table but is well formed with its revision, so only the wide
  // gate admits it and its hidden options count as not reviewed.
  Answer("version", "1.0.99 (abcdefabcdef)");
  // Cuts the help text just before --no-memory. The required options must all stand before the
  // cut, or the run would fail in the hardening stage before reaching the extra probe.
  Answer("help", std::string(kHelp).substr(0, std::string(kHelp).find("  --no-memory")));
  Answer("nomemory", "ok");
  errors::Result<GrokDiscovery> d = Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->version, "1.0.99");
  std::vector<std::string> calls = Calls();
  // Success alone would not prove that the extra probe ran, so its argument line is looked for as
  // well.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--no-auto-update --no-memory --help"),
            calls.end());
}

TEST_F(FakeGrok, FailuresCarryTheirStage) {
  // Each row spoils one reply of a working fixture and names the message and stage that must
  // follow. The 20000-byte version reply exceeds the 16384-byte limit, so the run itself fails and
  // gives "version proof" instead of a mismatch.
  struct Case {
    std::string name;
    std::function<void(FakeGrok&)> arrange;
    std::string want, stage;
    bool mismatch = false;
  } cases[] = {
      {"version without revision", [](FakeGrok& f) { f.Answer("version", "grok 1.0.99\n"); },
       "acp: Grok runtime unavailable: version mismatch", "version_probe", true},
      {"table version with another revision",
       [](FakeGrok& f) { f.Answer("version", "1.0.34 (000000000000)"); },
       "acp: Grok runtime unavailable: version mismatch", "version_probe", true},
      {"garbage version", [](FakeGrok& f) { f.Answer("version", "version one"); },
       "acp: Grok runtime unavailable: version mismatch", "version_probe", true},
      {"version probe fails", [](FakeGrok& f) { std::filesystem::remove(f.answers_ + "/version"); },
       "acp: Grok runtime unavailable: version proof", "version_probe"},
      {"version output over the bound",
       [](FakeGrok& f) { f.Answer("version", std::string(20000, '1')); },
       "acp: Grok runtime unavailable: version proof", "version_probe"},
      {"agent help fails", [](FakeGrok& f) { std::filesystem::remove(f.answers_ + "/agent"); },
       "acp: Grok runtime unavailable: agent capability", "help_probe"},
      {"missing --max-turns",
       [](FakeGrok& f) {
         std::string help = kHelp;
         // The replaced text is 11 characters long, so the <N> after it stays and only the option
         // name is wrong.
         f.Answer("help", help.replace(help.find("--max-turns"), 11, "--max-steps"));
       },
       "acp: Grok runtime unavailable: required hardening option", "hardening"},
      {"missing --no-leader",
       [](FakeGrok& f) { f.Answer("agent", "--reasoning-effort <EFFORT>\n"); },
       "acp: Grok runtime unavailable: agent hardening option", "hardening"},
      {"unknown catalog line", [](FakeGrok& f) { f.Answer("models", "Hello\n"); },
       "acp: unknown Grok catalog output", "catalog_parse"},
      {"models probe fails", [](FakeGrok& f) { std::filesystem::remove(f.answers_ + "/models"); },
       "acp: Grok runtime unavailable: model/auth proof", "catalog_parse"},
  };
  for (const Case& c : cases) {
    // All rows share one fixture object; without a fresh setup, a reply deleted by one row would
    // still be missing in the next.
    SetUpFresh();
    c.arrange(*this);
    errors::Result<GrokDiscovery> got = Discover();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(GrokDiscoveryFailureStage(got.error()), c.stage) << c.name;
    // Errors from ParseGrokCatalog are passed on without the general unavailable error, so the
    // catalog stage is exempt from this check.
    EXPECT_TRUE(errors::Is(got.error(), kErrGrokRuntimeUnavailable) || c.stage == "catalog_parse")
        << c.name;
    EXPECT_EQ(errors::Is(got.error(), kErrGrokVersionMismatch), c.mismatch) << c.name;
  }
}

TEST_F(FakeGrok, ExecutableSafety) {
  // A regular file with another name fails on its name, while odd/grok has the right name but
  // links to a place that belongs to neither accepted layout.
  Put(dir_.Sub("plain/grok-cli"), "#!/bin/sh\n", true);
  Put(dir_.Sub("elsewhere/grok-native"), "#!/bin/sh\n", true);
  Link("../elsewhere/grok-native", dir_.Sub("odd/grok"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir_.Sub("plain/grok-cli"), "acp: resolved executable is not Grok"},
      {dir_.Sub("odd/grok"), "acp: Grok executable is unsafe"},
      {dir_.Sub("missing/grok"), "acp: Grok executable is unsafe"},
  };
  for (const Case& c : cases) {
    errors::Result<GrokDiscovery> got = Discover(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.path;
    EXPECT_EQ(GrokDiscoveryFailureStage(got.error()), "executable_safety");
  }
  // Without a configured path only the fixed places below home are looked at.
  ShellFreeRunner runner;
  errors::Result<GrokDiscovery> none =
      DiscoverGrokWithRunner(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {}, &runner,
                             FixedGrokLookup(dir_.Sub("empty-home")));
  // The lookup also tries these two system paths whatever home is, so the result is checked only
  // on machines that have neither.
  if (!std::filesystem::exists("/usr/local/bin/grok") &&
      !std::filesystem::exists("/opt/homebrew/bin/grok")) {
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "acp: Grok runtime unavailable: executable");
  }
  Link(prefix_ + "/bin/grok", dir_.Sub("home/.grok/bin/grok"));
  // The lookup returns the link below home as it stands; following it is left to
  // ResolvePublishedGrokExecutable.
  EXPECT_EQ(FixedGrokLookup(dir_.Sub("home"))("grok").value(), dir_.Sub("home/.grok/bin/grok"));
  // A default descriptor is refused at the entry check, before the lookup is called.
  EXPECT_EQ(DiscoverGrokWithRunner(sync::Background(), RuntimeDescriptor{}, dir_.Sub("work"), {},
                                   &runner, FixedGrokLookup(""))
                .error()
                .Message(),
            "acp: Grok descriptor or discovery boundary is invalid");
}

TEST_F(FakeGrok, InstallerLayout) {
  const std::string install = dir_.Sub("installer");
  const std::string artifact = install + "/downloads/grok-1.0.34-macos-x86_64";
  // The artifact is a copy of the native file, so it answers with version 1.0.34, which agrees
  // with the version in its name.
  Put(artifact, ReadFileText(native_), true);
  Link("../downloads/grok-1.0.34-macos-x86_64", install + "/bin/grok");
  EXPECT_TRUE(ValidGrokInstallerArtifact(artifact));
  // The same file is refused for another platform, because its name says macos.
  EXPECT_FALSE(ValidGrokInstallerArtifactForPlatform(artifact, "linux", "amd64"));
  errors::Result<GrokDiscovery> d = Discover(install + "/bin/grok");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->executable, artifact);

  // The file name names another release than the one that answers.
  const std::string other = install + "/downloads/grok-1.0.35-macos-x86_64";
  // The copy still answers 1.0.34 under a name that says 1.0.35, which is the disagreement
  // discovery must report as a version mismatch.
  Put(other, ReadFileText(native_), true);
  // The old link goes first, since a symbolic link cannot be created over an existing path.
  std::filesystem::remove(install + "/bin/grok");
  Link("../downloads/grok-1.0.35-macos-x86_64", install + "/bin/grok");
  errors::Result<GrokDiscovery> mismatch = Discover(install + "/bin/grok");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(errors::Is(mismatch.error(), kErrGrokVersionMismatch));
  // The launcher points at another release: the first artifact is no longer intact.
  EXPECT_FALSE(ValidGrokInstallerArtifact(artifact));
  std::filesystem::remove(install + "/bin/grok");
  // The link leads to the right file again, yet it is refused because the target must have the
  // relative form.
  Link(artifact, install + "/bin/grok");
  EXPECT_FALSE(ValidGrokInstallerArtifact(artifact));  // an absolute target
}

TEST(GrokVersionGates, Tables) {
  const std::string base(kGrokBaselineVersion);
  // A true version_ok implies a true discovery_ok, because the wide gate first asks the narrow
  // one. The reverse fails for 1.0.70 and 1.0.99. The last row shows that a pinned version other
  // than the baseline fails both gates, even when it equals the reported version.
  struct Case {
    std::string pinned, version, revision;
    bool version_ok, discovery_ok;
  } cases[] = {
      {base, base, "", true, true},
      {base, base, "abcdefabcdef", false, false},
      {base, std::string(kGrokInterimVersion), std::string(kGrokInterimCommit), true, true},
      {base, std::string(kGrokInterimVersion), "", false, false},
      {base, "1.0.34", Commit("1.0.34"), true, true},
      {base, "1.0.34", "abcdefabcdef", false, false},
      {base, "1.0.70", Commit("1.0.70"), false, true},  // unlisted for discovery
      {base, "1.0.99", "abcdefabcdef", false, true},
      {base, "1.0.99", "", false, false},
      {"1.0.34", "1.0.34", Commit("1.0.34"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrokVersionCompatible(c.pinned, c.version, c.revision), c.version_ok)
        << c.version << " " << c.revision;
    EXPECT_EQ(GrokDiscoveryVersionCompatible(c.pinned, c.version, c.revision), c.discovery_ok)
        << c.version << " " << c.revision;
  }
  EXPECT_TRUE(GrokHiddenHardeningReviewed("1.0.34", Commit("1.0.34")));
  // Passing the wide gate does not make a release reviewed, so this pair is accepted for discovery
  // but still needs its hidden options shown or probed.
  EXPECT_FALSE(GrokHiddenHardeningReviewed("1.0.99", "abcdefabcdef"));
  EXPECT_TRUE(GrokHiddenHardeningReviewed(std::string(kGrokInterimVersion),
                                          std::string(kGrokInterimCommit)));
}

TEST(GrokDiscoveryFailureStage, OnlyDiscoveryStages) {
  EXPECT_EQ(GrokDiscoveryFailureStage(*WithFailureStage(errors::Error("x"), "hardening")),
            "hardening");
  // process_start is a valid stage tag but not one of the discovery stages, so it yields the same
  // empty string as an error without a stage.
  EXPECT_EQ(GrokDiscoveryFailureStage(*WithFailureStage(errors::Error("x"), "process_start")), "");
  EXPECT_EQ(GrokDiscoveryFailureStage(errors::Error("x")), "");
}

}  // namespace
}  // namespace darovidiz::acp
