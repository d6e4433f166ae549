// Test helpers of Grok discovery: a fake grok executable laid out as its npm package installs it,
// answering each probe from a file, and the baseline Grok runtime descriptor.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/descriptor.h"
#include "acp/artifacts/grok_discovery.h"
#include "acp/artifacts/grok_releases.h"

namespace darovidiz::acp {

namespace sync = platform::sync;

// Lists --no-memory openly, so a test of a release that hides the option has to replace the help
// answer.
inline const char* kHelp =
    "Usage: grok [OPTIONS]\n  --cwd <CWD>\n  --no-alt-screen\n  --no-subagents\n"
    "  --disable-web-search\n  --permission-mode <MODE>  [dontAsk, auto]\n"
    "  --sandbox <PROFILE>\n  --max-turns <N>\n  --no-auto-update\n  --no-memory\n";
inline const char* kAgentHelp = "Usage: grok agent\n  --no-leader\n  --reasoning-effort <EFFORT>\n";

// Reads the table in force at the call, including one set by a test; a version without a row gives
// an empty string.
inline std::string Commit(std::string_view version) {
  for (const GrokRelease& r : GrokReleases()) {
    if (r.version == version) return std::string(r.commit);
  }
  return "";
}

// Returned by value, so a test can change one field without affecting others. The version is the
// baseline 1.0.20, while FakeGrok answers as 1.0.34.
inline RuntimeDescriptor GrokDescriptor() {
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
    // Each run first appends its arguments to calls, so failing probes are recorded too. Exit 3
    // means an unknown command line and exit 4 a known probe without an answer file. The first
    // models probe leaves the marker models.seen and reads models; later ones read models2.
    // Arguments ending in stdio replace the shell with the Node agent. The closing loop prints the
    // answer with shell builtins alone, and its -n test keeps a last line that lacks a newline.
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
    Link("grok-native", package + "/bin/grok");
    // The version here equals the one SetUpFresh puts in the version answer; keep the two in step.
    Put(package + "/package.json",
        R"({"name":"@xai-official/grok","version":"1.0.34","bin":{"grok":"bin/grok"}})");
    // Link targets count from the link's own folder, so this one climbs from prefix/bin to prefix
    // and then down into lib.
    Link("../lib/node_modules/@xai-official/grok/bin/grok", prefix_ + "/bin/grok");
    std::filesystem::create_directories(dir_.Sub("work"));
    SetUpFresh();
  }

  // The answers of a reviewed, logged-in 1.0.34 and no calls yet.
  void SetUpFresh() {
    // Removing the whole folder also drops calls, models.seen and any answer a test added, so the
    // next models probe counts as the first again.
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
  // One line for each run, its arguments joined by blanks, so the boundaries between arguments are
  // not kept.
  std::vector<std::string> Calls() {
    return platform::oracle::Lines(ReadFileText(answers_ + "/calls"));
  }
  // A file that cannot be opened reads as empty text, so Calls() works before the first run.
  static std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An empty executable stands for the launcher prefix/bin/grok. The runner is new for each call
  // but the answers folder is not: after one discovery has probed the models, the next is answered
  // from models2, which a test must supply.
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

}  // namespace darovidiz::acp
