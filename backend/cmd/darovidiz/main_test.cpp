#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/darovidiz/entry.h"
#include "cmd/darovidiz/version.h"
#include "platform/flags/flags.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace oracle = platform::oracle;

// The version line of this build.
std::string ThisVersionLine() {
  const BuildSettings& b = CompiledBuildSettings();
  auto m = CompiledVersionMetadata(b.release_channel, b.product_version, b.source_identity, b.os,
                                   b.arch);
  return m ? VersionLine(*m) : std::string();
}

struct Row {
  std::vector<std::string> args;
  // Exact error text; nullptr: run succeeds and writes `output`; "*": any error that is not
  // one of the table's own refusals (a command this build does not carry yet).
  const char* error;
  bool contains = false;  // the error holds the text instead of being it
  std::string output = "";
};

TEST(RunTest, DispatchTable) {
  testutil::TempDir tmp;
  const std::string home = tmp.Join("home");
  const Getenv getenv = [&](std::string_view name) {
    return name == "VANTOREL_HOME" ? home : std::string();
  };
  const std::vector<Row> rows = {
      {{}, "command required"},
      {{""}, "unknown command"},
      {{"Serve"}, "unknown command"},
      {{"VERSION"}, "unknown command"},
      {{"-version"}, "flag provided before the subcommand: -version"},
      {{"help", "Serve"}, "unknown command"},
      {{"help", "serve", "-h"}, "unexpected help arguments"},
      {{"rsi"}, "rsi_retired"},
      {{"rsi", "start"}, "rsi_retired"},
      {{"version"}, nullptr, false, ThisVersionLine()},
      {{"--version"}, nullptr, false, ThisVersionLine()},
      {{"version", "x"}, "version accepts no arguments"},
      {{"--version", "--json"}, "version accepts no arguments"},
      {{"db"}, "database command required"},
      {{"db", "Upgrade"}, "unknown database command"},
      {{"db", "vacuum"}, "unknown database command"},
      {{"db", ""}, "unknown database command"},
      {{"db", "check"}, "*"},
      {{"db", "backup", "-output", "/x.zip"}, "*"},
      {{"db", "restore"}, "*"},
      {{"db", "upgrade"}, "runtime workspace root must be absolute"},
      {{"db", "upgrade", "-workspace-root", "rel/ws"}, "runtime workspace root must be absolute"},
      {{"db", "upgrade", "-workspace-root", "/ws", "-workspace", "  "},
       "workspace and agent are required"},
      {{"db", "upgrade", "-workspace-root", "/ws", "-agent="}, "workspace and agent are required"},
      {{"db", "upgrade", "-engine", "sqlite"}, "flag provided but not defined: -engine"},
      {{"db", "upgrade", "-workspace-root"}, "flag needs an argument: -workspace-root"},
      {{"db", "upgrade", "-acp-auth-method", " "}, "empty auth method", true},
      {{"mcp"}, "*"},
      {{"serve"}, "*"},
      {{"serve-api", "-workspace-root", "/ws"}, "*"},
      {{"serve-dev"}, "*"},
      {{"serve-headless"}, "*"},
      {{"prompt"}, "*"},
      {{"vantbridge"}, "*"},
      {{"mcp-tool-proxy"}, "*"},
  };
  const std::vector<std::string> own = {"command required", "unknown command",
                                        "unknown database command", "database command required"};
  for (const Row& row : rows) {
    std::string label;
    for (const auto& a : row.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::istringstream in;
    std::ostringstream out, err;
    Status st = RunSubcommand(row.args, in, out, err, getenv);
    EXPECT_EQ(err.str(), "");
    if (row.error == nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(out.str(), row.output);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(out.str(), "");
    const std::string& text = st.error().Message();
    if (std::string(row.error) == "*") {
      EXPECT_FALSE(text.empty());
      for (const auto& refusal : own) EXPECT_NE(text, refusal);
    } else if (row.contains) {
      EXPECT_NE(text.find(row.error), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, row.error);
    }
  }
  // None of the refusals above got as far as the state home.
  EXPECT_FALSE(std::filesystem::exists(home));
}

// Under -diagnostics the entry's own refusals, and the flag refusals of a subcommand that does not
// report its own start, write one line naming the check, with the refusal's fixed text, the
// flag's name or a mistyped subcommand's word, never a value given; without it, nothing.
TEST(RunTest, TheEntrysRefusalsNameTheirCheckUnderDiagnostics) {
  struct Case {
    std::vector<std::string> args;
    std::string error_type;  // empty: no line
    std::string error_message;
  };
  const std::vector<Case> cases = {
      {{"frobnicate", "-diagnostics"}, "unknown_subcommand", "unknown command \"frobnicate\""},
      // A flag put before the subcommand is the word that names none.
      {{"--diagnostics", "frobnicate"},
       "flag_before_subcommand",
       "flag provided before the subcommand: -diagnostics"},
      {{"help", "frobnicate", "-diagnostics"},
       "unknown_subcommand",
       "unknown command \"frobnicate\""},
      // A word that does not read as a subcommand's name is never repeated.
      {{"/home/someone/secret value", "-diagnostics"}, "unknown_subcommand", "unknown command"},
      {{"help", "serve", "-h", "-diagnostics"}, "help_arguments", "unexpected help arguments"},
      {{"db", "-diagnostics"}, "database_command_missing", "database command required"},
      {{"db", "frob", "-diagnostics"}, "unknown_database_command", "unknown database command"},
      {{"version", "--json", "-diagnostics"}, "version_arguments", "version accepts no arguments"},
      {{"db", "check", "-secret-value", "-diagnostics"},
       "unknown_flag",
       "flag provided but not defined: -secret-value"},
      {{"db", "upgrade", "-workspace=secret value", "-acp-codex-authenticated=secret value",
        "-diagnostics"},
       "flag_value_invalid",
       "invalid value for flag -acp-codex-authenticated"},
      // db's words take -diagnostics too: the refusal is the next check's (here no workspace).
      {{"db", "upgrade", "-diagnostics"},
       "workspace_root_not_absolute",
       "runtime workspace root must be absolute"},
      {{"frobnicate"}, "", ""},
      {{"db", "frob"}, "", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::istringstream in;
    std::ostringstream out, err;
    Status st = RunSubcommand(c.args, in, out, err, [](std::string_view) { return std::string(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(out.str(), "");
    if (c.error_type.empty()) {
      EXPECT_EQ(err.str(), "");
      continue;
    }
    const std::string printed = err.str();
    ASSERT_TRUE(printed.starts_with("VANTOREL_DIAGNOSTIC_V1:")) << printed;
    ASSERT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(printed.find("secret value"), std::string::npos) << printed;
    auto fields = oracle::RunPython(R"(
import json, sys
line = sys.argv[1]
e = json.loads(line[line.index("{"):])
print(e["code"], e["phase"], e["outcome"], e["error_type"], "|" + e.get("error_message", ""))
)",
                                    {printed});
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(*fields,
              "gateway_startup startup error " + c.error_type + " |" + c.error_message + "\n");
  }
}

// A request for help is answered with the flag set's usage on standard output, nothing else.
TEST(RunTest, AHelpRequestPrintsTheFlagSetsUsage) {
  std::istringstream in;
  std::ostringstream out, err;
  Status st = RunSubcommand({"db", "upgrade", "-h"}, in, out, err, nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(out.str().starts_with("Usage of db upgrade:\n  -")) << out.str();
  EXPECT_NE(out.str().find("\n  -workspace-root string\n"), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");
}

// The built executable, run by a shell: its exit status and both streams.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

ProcessResult RunExecutable(const testutil::TempDir& tmp, const std::vector<std::string>& args,
                            const std::string& env = "") {
  std::string script = env + " \"$0\"";
  for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
  script += " >\"$DZ_OUT\" 2>\"$DZ_ERR\" </dev/null; echo $?";
  const std::string out_path = tmp.Join("stdout"), err_path = tmp.Join("stderr");
  std::vector<std::string> argv = {"env",  "DZ_OUT=" + out_path, "DZ_ERR=" + err_path, "sh", "-c",
                                   script, DAROVIDIZ_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r;
  auto printed = oracle::RunCommand(argv);
  if (!printed) return r;
  r.status = std::stoi(*printed);
  auto read = [](const std::string& path) {
    auto text = oracle::RunCommand({"cat", path});
    return text.value_or("<unreadable>");
  };
  r.out = read(out_path);
  r.err = read(err_path);
  return r;
}

// A refused start: status 1, the start-up failure line, then the refusal's own line naming its
// check and reason (and where to read more), never a value given.
TEST(ExecutableTest, FailureIsTheStartupLineAndItsReason) {
  testutil::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"no-such-command"},
       "unknown_subcommand: unknown command \"no-such-command\"; see \"darovidiz help\""},
      {{}, "subcommand_missing: command required; see \"darovidiz help\""},
      {{"rsi"}, "retired_subcommand: rsi_retired"},
      {{"db"}, "database_command_missing: database command required; see \"darovidiz help db\""},
      // A word where the database command goes says where the commands and their flags are
      // listed.
      {{"db", "vacuum"},
       "unknown_database_command: unknown database command; see \"darovidiz help db\""},
      {{"version", "extra"}, "version_arguments: version accepts no arguments"},
      {{"db", "upgrade"},
       "workspace_root_not_absolute: runtime workspace root must be absolute (-workspace-root "
       "names the served folder; scripts/run.sh db gives the current one)"},
      {{"db", "check"},
       "workspace_root_not_absolute: workspace_root must be an absolute host path (-workspace-root "
       "names the served folder; scripts/run.sh db gives the current one)"},
      {{"db", "backup", "-output", "/tmp/never-written.bak"},
       "workspace_root_not_absolute: workspace_root must be an absolute host path (-workspace-root "
       "names the served folder; scripts/run.sh db gives the current one)"},
      {{"db", "check", "-bogus"},
       "unknown_flag: flag provided but not defined: -bogus; see \"darovidiz help db\""},
      {{"-port", "5"},
       "flag_before_subcommand: flag provided before the subcommand: -port (flags go after the "
       "subcommand); see \"darovidiz help\""},
      {{"-token=secret-value", "serve"},
       "flag_before_subcommand: flag provided before the subcommand: -token (flags go after the "
       "subcommand); see \"darovidiz help\""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    ProcessResult r = RunExecutable(tmp, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "darovidiz: startup failed\ndarovidiz: " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExecutableTest, VersionAndUpgradeSucceed) {
  testutil::TempDir tmp;
  ProcessResult v = RunExecutable(tmp, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, ThisVersionLine());
  EXPECT_EQ(v.err, "");

  // The target is the platform this executable runs on, as Python names it.
  auto target = oracle::RunPython(R"(
import json, platform, sys
system = {"Linux": "linux", "Darwin": "macos", "Windows": "windows"}[platform.system()]
machine = {"x86_64": "x64", "AMD64": "x64", "aarch64": "arm64", "arm64": "arm64"}[platform.machine()]
got = json.loads(sys.argv[1])["target"]
print("same" if got == system + "-" + machine else "built for " + got + " on " + system + "-" + machine)
)",
                                  {v.out});
  EXPECT_EQ(target, "same\n");

  ASSERT_TRUE(std::filesystem::create_directories(tmp.Join("ws")));
  // A blank VANTOREL_HOME counts as unset: the state home is ~/.vantorel under HOME.
  ProcessResult h = RunExecutable(tmp, {"db", "upgrade", "-workspace-root", tmp.Join("ws")},
                                  "HOME='" + tmp.Join("user") + "' VANTOREL_HOME=");
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.err, "");
  int databases = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(tmp.Join("user/.vantorel/workspaces"))) {
    if (e.path().filename() == "vantorel.db") ++databases;
  }
  EXPECT_EQ(databases, 1);
}

}  // namespace
}  // namespace darovidiz::cmd
