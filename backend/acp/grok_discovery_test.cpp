/*
 * Runs Grok discovery against a scripted executable on disk and checks the result, the probes made
 * and the stage of each failure. The fixture's script picks its answer by its exact argument
 * string, so a test changes the runtime by rewriting or deleting an answer file before it
 * discovers. Discover stops after the command-line probes, while DiscoverGrok goes on to start a
 * scripted ACP agent when the catalog shows a login. The answers directory also holds the call log
 * and the marker of the first models probe, so repeated discoveries share state until SetUpFresh
 * clears it. The tests at the end check the version gates and the stage filter without the
 * fixture.
 */
#include "acp/grok_discovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "acp/failure_stage.h"

#include "acp/artifacts_testing.h"
#include "acp/grok_installer.h"
#include "acp/grok_releases.h"

namespace darovidiz::acp {
namespace {

namespace sync = platform::sync;

// Holds the options that the hardening checks look for. Keep --no-memory last: the unknown-release
// test cuts the text at that option, and an option placed after it would be lost too.
const char* kHelp =
    "Usage: grok [OPTIONS]\n  --cwd <CWD>\n  --no-alt-screen\n  --no-subagents\n"
    "  --disable-web-search\n  --permission-mode <MODE>  [dontAsk, auto]\n"
    "  --sandbox <PROFILE>\n  --max-turns <N>\n  --no-auto-update\n  --no-memory\n";
// Without --no-leader in this text, discovery is expected to fail at the hardening stage, even
// though the main help is complete.
const char* kAgentHelp = "Usage: grok agent\n  --no-leader\n  --reasoning-effort <EFFORT>\n";

// Takes the commit from the release table, so the tests follow the table when it changes. A
// version that is not listed gives an empty string, which the version gates treat as no revision.
std::string Commit(std::string_view version) {
  for (const GrokRelease& r : GrokReleases()) {
    if (r.version == version) return std::string(r.commit);
  }
  return "";
}

// The pinned version is the baseline, while the script reports 1.0.34, so an ordinary discovery
// already depends on a newer release being accepted for a baseline pin. An empty descriptor is
// refused, as ExecutableSafety checks at its end.
RuntimeDescriptor GrokDescriptor() {
  RuntimeDescriptor d;
  d.schema_version = 1;
  d.format = "vantorel-acp-runtime-descriptor-v1";
  d.host_id = "grok_build";
  d.family = "grok-build-native-acp";
  d.package_name = "grok-build-cli";
  d.version = std::string(kGrokBaselineVersion);
  d.runtime_kind = "external_cli_acp";
  d.launch_policy_revision = "grok-native-acp-launch-v2-subagents-fail-closed";
  d.auth_policy_revision = "grok-cached-token-auth-v1";
  d.public_task_projection_policy = "none";
  d.executable_name = "grok";
  return d;
}

// A grok executable laid out as its npm package installs it under prefix: bin/grok links to the
// package launcher, which links to bin/grok-native, a script answering each probe from a file
// of answers/ (a probe without an answer file fails).
class FakeGrok : public ::testing::Test {
 public:
  void SetUp() override {
    prefix_ = dir_.Sub("prefix");
    answers_ = dir_.Sub("answers");
    const std::string package = prefix_ + "/lib/node_modules/@xai-official/grok";
    native_ = package + "/bin/grok-native";
    // The script logs its arguments before it chooses an answer, so failed probes are recorded
    // too. Unexpected arguments exit with 3 and a missing answer file with 4. The first models
    // probe leaves models.seen behind, which sends later ones to models2. With a last argument of
    // stdio the shell is replaced by the Node agent, which then owns its streams. Answers are
    // printed with read and printf alone, and the test on $l keeps a last line that has no
    // newline.
    Put(native_,
        "#!/bin/sh\n"
        "D=" +
            answers_ +
            "\n"
            "printf '%s\\n' \"$*\" >> \"$D/calls\"\n"
            "case \"$*\" in\n"
            "  '--no-auto-update --version') f=version;;\n"
            "  '--no-auto-update --help') f=help;;\n"
            "  '--no-auto-update agent --help') f=agent;;\n"
            "  '--no-auto-update --no-memory --help') f=nomemory;;\n"
            "  '--no-auto-update --no-memory models')\n"
            "    if [ -f \"$D/models.seen\" ]; then f=models2; else : > \"$D/models.seen\"; "
            "f=models; fi;;\n"
            "  *' stdio') exec " +
            NodePath() + " " + kAgentDir +
            "/agent.mjs \"$D/scenario.json\";;\n"
            "  *) exit 3;;\n"
            "esac\n"
            "[ -f \"$D/$f\" ] || exit 4\n"
            "while IFS= read -r l || [ -n \"$l\" ]; do printf '%s\\n' \"$l\"; done < \"$D/$f\"\n",
        true);
    // Both links are relative, so each is resolved from the directory it lies in: prefix/bin/grok
    // leads to the package's bin/grok, and that to grok-native beside it.
    Link("grok-native", package + "/bin/grok");
    Put(package + "/package.json",
        R"({"name":"@xai-official/grok","version":"1.0.34","bin":{"grok":"bin/grok"}})");
    Link("../lib/node_modules/@xai-official/grok/bin/grok", prefix_ + "/bin/grok");
    std::filesystem::create_directories(dir_.Sub("work"));
    SetUpFresh();
  }

  // The answers of a reviewed, logged-in 1.0.34 and no calls yet.
  void SetUpFresh() {
    // This also drops the call log, models.seen and scenario.json, so a test must write its
    // scenario after this call. There is no models2 answer by default, so a second models probe
    // fails unless the test supplies one.
    std::filesystem::remove_all(answers_);
    Answer("version", "grok build version 1.0.34 (" + Commit("1.0.34") + ") [stable]");
    Answer("help", kHelp);
    Answer("agent", kAgentHelp);
    Answer("models", std::string(kGrokLoggedInLine) +
                         "\nDefault model: grok-4\nAvailable models:\n  * grok-4 (default)\n"
                         "  - grok-code-fast\n");
  }

  void Answer(const std::string& name, const std::string& text) {
    Put(answers_ + "/" + name, text);
  }
  // Gives one entry for each run of the script, oldest first, with the arguments joined by single
  // spaces.
  std::vector<std::string> Calls() {
    return platform::oracle::Lines(ReadFileText(answers_ + "/calls"));
  }
  // A file that cannot be opened reads as an empty string.
  static std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An empty executable stands for the fake package's own bin/grok. The environment carries a
  // desktop token on purpose: DiscoversTheNPMPackage expects the result to keep HOME and PATH
  // without it.
  errors::Result<GrokDiscovery> Discover(const std::string& executable = "") {
    ShellFreeRunner runner;
    return DiscoverGrokWithRunner(
        sync::Background(), GrokDescriptor(), dir_.Sub("work"),
        {"HOME=/home/dev", "VANTOREL_DESKTOP_TOKEN=t", "PATH=/bin"}, &runner,
        FixedGrokLookup("", executable.empty() ? prefix_ + "/bin/grok" : executable));
  }

  TempDir dir_;
  std::string prefix_, answers_, native_;
};

// The executable must be the script at the end of both links and the digest must cover that file,
// not the launcher. The call list is compared whole, so an added, missing or reordered probe fails
// the test.
TEST_F(FakeGrok, DiscoversTheNPMPackage) {
  errors::Result<GrokDiscovery> d = Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->executable, native_);
  EXPECT_EQ(d->artifact_digest, PySHA256File(native_));
  EXPECT_EQ(d->version, "1.0.34");
  EXPECT_EQ(d->build_revision, Commit("1.0.34"));
  EXPECT_TRUE(d->authenticated);
  EXPECT_EQ(d->default_model, "grok-4");
  ASSERT_EQ(d->models.size(), 2u);
  EXPECT_EQ(d->models[1].id, "grok-code-fast");
  // The text catalog names no efforts for this model, and the expected result is the single effort
  // none rather than an empty list.
  EXPECT_EQ(d->models[1].efforts, std::vector<std::string>{"none"});
  EXPECT_EQ(d->environment, (std::vector<std::string>{"HOME=/home/dev", "PATH=/bin"}));
  // The release is reviewed for hidden hardening: no extra no-memory probe.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "--no-auto-update --version", "--no-auto-update --help",
                         "--no-auto-update agent --help", "--no-auto-update --no-memory models"}));
}

// The first models probe answers from models and the second from models2, so the login can only
// come from the second. The count of 2 fails on a missing repeat as well as on a third probe.
TEST_F(FakeGrok, LoggedOutCatalogIsProbedExactlyOnceMore) {
  Answer("models", "You are not authenticated.\nDefault model: grok-4\n  - grok-4\n");
  Answer("models2", std::string(kGrokLoggedInLine) + "\nDefault model: grok-4\n  - grok-4\n");
  errors::Result<GrokDiscovery> d = Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(d->authenticated);
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "--no-auto-update --no-memory models"), 2);
}

TEST_F(FakeGrok, UnknownReleaseNeedsTheNoMemoryProbeUnlessItsHelpShowsIt) {
  Answer("version", "1.0.99 (abcdefabcdef)");
  // Cutting the help at --no-memory leaves the other options in place, so the hardening checks
  // still pass and just the proof of that option is missing.
  Answer("help", std::string(kHelp).substr(0, std::string(kHelp).find("  --no-memory")));
  // The text is of no interest here; the file has to exist so that the probe exits with 0.
  Answer("nomemory", "ok");
  errors::Result<GrokDiscovery> d = Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->version, "1.0.99");
  std::vector<std::string> calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--no-auto-update --no-memory --help"),
            calls.end());
}

// Each case spoils one answer of an otherwise good runtime, so the message and stage can be traced
// to that answer.
TEST_F(FakeGrok, FailuresCarryTheirStage) {
  struct Case {
    std::string name;
    std::function<void(FakeGrok&)> arrange;
    std::string want, stage;
    // True where the probe answered but its version was not acceptable. A probe that fails, or one
    // that prints 20000 digits, is a failed version proof and must not match the mismatch error.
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
         // Both option names are 11 characters long, so the swap leaves the rest of the help as it
         // was.
         std::string help = kHelp;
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
    // Without the reset, an answer removed by one case would stay missing in the next, and
    // models.seen would send the next models probe to the absent models2.
    SetUpFresh();
    c.arrange(*this);
    errors::Result<GrokDiscovery> got = Discover();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(GrokDiscoveryFailureStage(got.error()), c.stage) << c.name;
    // The unknown catalog output is not required to match the unavailable error. The exception
    // goes by stage, so it also excuses the failed models probe, which shares catalog_parse.
    EXPECT_TRUE(errors::Is(got.error(), kErrGrokRuntimeUnavailable) || c.stage == "catalog_parse")
        << c.name;
    EXPECT_EQ(errors::Is(got.error(), kErrGrokVersionMismatch), c.mismatch) << c.name;
  }
}

// Covers a file with another name, a link called grok that leads to a grok-native outside the
// package layout, and a path that does not exist. All three must end in the executable_safety
// stage.
TEST_F(FakeGrok, ExecutableSafety) {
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
  // The machine running the test may have a real Grok in one of these two places, and then the
  // lookup can succeed, so the failure is checked only when both are absent.
  if (!std::filesystem::exists("/usr/local/bin/grok") &&
      !std::filesystem::exists("/opt/homebrew/bin/grok")) {
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "acp: Grok runtime unavailable: executable");
  }
  Link(prefix_ + "/bin/grok", dir_.Sub("home/.grok/bin/grok"));
  // The lookup must return the path of the link itself; following it to the real file is not its
  // part.
  EXPECT_EQ(FixedGrokLookup(dir_.Sub("home"))("grok").value(), dir_.Sub("home/.grok/bin/grok"));
  EXPECT_EQ(DiscoverGrokWithRunner(sync::Background(), RuntimeDescriptor{}, dir_.Sub("work"), {},
                                   &runner, FixedGrokLookup(""))
                .error()
                .Message(),
            "acp: Grok descriptor or discovery boundary is invalid");
}

// An installer keeps the binary under downloads with the version and platform in its name, and
// bin/grok links to it. The checks depend on that name and on the link, so the test changes them
// one after the other.
TEST_F(FakeGrok, InstallerLayout) {
  const std::string install = dir_.Sub("installer");
  const std::string artifact = install + "/downloads/grok-1.0.34-macos-x86_64";
  // A copy of the same script, so it uses the same answers directory and still reports 1.0.34.
  Put(artifact, ReadFileText(native_), true);
  Link("../downloads/grok-1.0.34-macos-x86_64", install + "/bin/grok");
  EXPECT_TRUE(ValidGrokInstallerArtifact(artifact));
  // The name says macos-x86_64, so the same file must be refused when the platform asked for is
  // linux amd64.
  EXPECT_FALSE(ValidGrokInstallerArtifactForPlatform(artifact, "linux", "amd64"));
  errors::Result<GrokDiscovery> d = Discover(install + "/bin/grok");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->executable, artifact);

  // The file name names another release than the one that answers.
  const std::string other = install + "/downloads/grok-1.0.35-macos-x86_64";
  Put(other, ReadFileText(native_), true);
  // The old link goes first because a symbolic link cannot be created over an existing name.
  std::filesystem::remove(install + "/bin/grok");
  Link("../downloads/grok-1.0.35-macos-x86_64", install + "/bin/grok");
  errors::Result<GrokDiscovery> mismatch = Discover(install + "/bin/grok");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(errors::Is(mismatch.error(), kErrGrokVersionMismatch));
  // The launcher points at another release: the first artifact is no longer intact.
  EXPECT_FALSE(ValidGrokInstallerArtifact(artifact));
  std::filesystem::remove(install + "/bin/grok");
  // This link reaches the right artifact again, yet the artifact must still be refused: the form
  // of the link counts, not just where it ends.
  Link(artifact, install + "/bin/grok");
  EXPECT_FALSE(ValidGrokInstallerArtifact(artifact));  // an absolute target
}

// The scripted agent answers initialize as a Grok runtime of version with two models.
std::string NativeScenario(const std::string& version) {
  // The version is placed between the quotes of the surrounding raw strings, so it must not
  // contain characters that JSON escapes. The second model is grok-code, where the text catalog
  // has grok-code-fast, so a test can tell which source was used.
  return R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok",)"
         R"("version":")" +
         version +
         R"("},"authMethods":[],"configOptions":[{"id":"model",)"
         R"("type":"select","category":"model","currentValue":"grok-4","options":[)"
         R"({"value":"grok-4","name":"Grok 4"},{"value":"grok-code","name":"Grok Code"}]}]}}}})";
}

TEST_F(FakeGrok, NativeProofReplacesTheCatalogModels) {
  // SetUp writes the Node path into the script, and without it the stdio case has nothing to run.
  ASSERT_FALSE(NodePath().empty());
  Answer("scenario.json", NativeScenario("1.0.34"));
  errors::Result<GrokDiscovery> d =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"),
                   {"HOME=/home/dev", "PATH=/bin"}, FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_EQ(d->models.size(), 2u);
  EXPECT_EQ(d->models[0].id, "grok-4");
  EXPECT_EQ(d->models[0].display_name, "Grok 4");
  EXPECT_EQ(d->models[1].id, "grok-code");

  SetUpFresh();
  // The command line still reports 1.0.34 while the agent calls itself 1.0.35. The two must agree,
  // or the native proof fails and no models are returned.
  Answer("scenario.json", NativeScenario("1.0.35"));
  errors::Result<GrokDiscovery> other =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {"HOME=/home/dev"},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "acp: Grok native model proof is unavailable");
  EXPECT_EQ(GrokDiscoveryFailureStage(other.error()), "catalog_parse");

  // The runtime's own catalog in its initialize result gives the models with their efforts and
  // context windows.
  SetUpFresh();
  Answer("scenario.json",
         R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok",)"
         R"("version":"1.0.34"},"authMethods":[],"_meta":{"modelState":{)"
         R"("currentModelId":"grok-4","availableModels":[{"modelId":"grok-4","name":"Grok 4",)"
         R"("_meta":{"contextLimit":256000,"contextWindows":[128000,256000],)"
         R"("supportsReasoningEffort":true,"reasoningEffort":"high",)"
         R"("reasoningEfforts":[{"value":"low"},{"value":"high"}]}}]}}}}}})");
  errors::Result<GrokDiscovery> native =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {"HOME=/home/dev"},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_TRUE(native.has_value()) << native.error().Message();
  ASSERT_EQ(native->models.size(), 1u);
  EXPECT_EQ(native->models[0].display_name, "Grok 4");
  EXPECT_EQ(native->models[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(native->models[0].default_effort, "high");
  // The window comes from contextLimit and the choices from contextWindows; the default effort
  // above comes from reasoningEffort, not from the order of the list.
  EXPECT_EQ(native->models[0].context_window_tokens, 256000);
  EXPECT_EQ(native->models[0].context_window_options, (std::vector<int64_t>{128000, 256000}));
  // A catalog that does not prove its current model fails the initialize, and so the proof.
  SetUpFresh();
  Answer("scenario.json",
         R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok",)"
         R"("version":"1.0.34"},"authMethods":[],"_meta":{"modelState":{)"
         R"("currentModelId":"grok-5","availableModels":[{"modelId":"grok-4"}]}}}}}})");
  errors::Result<GrokDiscovery> unproved =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {"HOME=/home/dev"},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_FALSE(unproved.has_value());
  EXPECT_NE(unproved.error().Message().find("acp: unproved Grok native current model"),
            std::string::npos)
      << unproved.error().Message();
  // The stage is read with FailureStageOf, which stops at the first staged error of the chain, so
  // the failed initialize must keep its own stage here and not appear as catalog_parse.
  EXPECT_EQ(FailureStageOf(unproved.error()), "initialize_ack");

  // A discovery that is not logged in is returned without starting the agent.
  SetUpFresh();
  Answer("models", "You are not authenticated.\nDefault model: grok-4\n  - grok-4\n");
  // Both answers are logged out because a logged-out catalog is probed twice. No scenario.json is
  // written, so the agent would have no script to follow if it were started.
  Answer("models2", "You are not authenticated.\nDefault model: grok-4\n  - grok-4\n");
  errors::Result<GrokDiscovery> logged_out =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_TRUE(logged_out.has_value()) << logged_out.error().Message();
  EXPECT_FALSE(logged_out->authenticated);
  EXPECT_EQ(logged_out->models.size(), 1u);
}

TEST(GrokVersionGates, Tables) {
  const std::string base(kGrokBaselineVersion);
  struct Case {
    // The baseline is accepted without a revision and refused with an unexpected one. For the
    // interim version it is the reverse: its own commit passes and an empty revision does not. The
    // last row matches in version and commit but pins 1.0.34 instead of the baseline, and both
    // gates refuse it.
    std::string pinned, version, revision;
    // The discovery gate is the wider one: 1.0.99 with a well-formed but unlisted revision passes
    // it and fails the other.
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
  // This answer decides whether discovery needs the extra no-memory probe: 1.0.34 goes without it,
  // while 1.0.99 has to prove the option.
  EXPECT_TRUE(GrokHiddenHardeningReviewed("1.0.34", Commit("1.0.34")));
  EXPECT_FALSE(GrokHiddenHardeningReviewed("1.0.99", "abcdefabcdef"));
  EXPECT_TRUE(GrokHiddenHardeningReviewed(std::string(kGrokInterimVersion),
                                          std::string(kGrokInterimCommit)));
}

TEST(GrokDiscoveryFailureStage, OnlyDiscoveryStages) {
  EXPECT_EQ(GrokDiscoveryFailureStage(*WithFailureStage(errors::Error("x"), "hardening")),
            "hardening");
  // The error does carry a stage, but not one that belongs to discovery, so the result is empty,
  // just as for an error without a stage.
  EXPECT_EQ(GrokDiscoveryFailureStage(*WithFailureStage(errors::Error("x"), "process_start")), "");
  EXPECT_EQ(GrokDiscoveryFailureStage(errors::Error("x")), "");
}

}  // namespace
}  // namespace darovidiz::acp
