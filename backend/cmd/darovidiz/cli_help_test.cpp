// What `darovidiz help`, `-h` and `--help` print, and what a usage mistake prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/darovidiz/entry.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace process = platform::process;
namespace sync = platform::sync;

struct Ran {
  bool ok = false;
  std::string out, err, error;
};

Ran Invoke(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  Ran r;
  Status s = RunSubcommand(args, in, out, err, [](std::string_view) { return std::string(); });
  r.ok = s.has_value();
  r.out = out.str();
  r.err = err.str();
  if (!s) r.error = s.error().Message();
  return r;
}

// The flags a usage text lists, with the word shown for their value ("" for a boolean).
std::vector<std::pair<std::string, std::string>> Listed(const std::string& usage) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : platform::oracle::Lines(usage)) {
    if (!line.starts_with("  -")) continue;
    const size_t space = line.find(' ', 3);
    out.emplace_back(line.substr(3, space == std::string::npos ? space : space - 3),
                     space == std::string::npos ? "" : line.substr(space + 1));
  }
  return out;
}

const std::vector<std::vector<std::string>> kCommands = {
    {"serve"},       {"serve-dev"},    {"serve-headless"}, {"serve-api"},
    {"prompt"},      {"mcp"},          {"vantbridge"},     {"mcp-tool-proxy"},
    {"db", "check"}, {"db", "backup"}, {"db", "restore"},  {"db", "upgrade"}};

// Each subcommand's usage comes from its own flag set: "help SUBCOMMAND", "-h" and "--help" print
// the same text, and every flag it lists is one the subcommand's parser takes (the parse goes
// past it to the undefined flag behind it).
TEST(HelpTest, EverySubcommandListsTheFlagsItsParserTakes) {
  for (const std::vector<std::string>& command : kCommands) {
    std::string label;
    for (const std::string& w : command) label += w + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> dash_h = command, dash_dash_help = command;
    dash_h.push_back("-h");
    dash_dash_help.push_back("--help");
    const Ran asked = Invoke(dash_h);
    ASSERT_TRUE(asked.ok) << asked.error;
    // serve-headless is serve with an input of its own: serve's flag set.
    const std::string set =
        command[0] == "serve-headless" ? "serve" : label.substr(0, label.size() - 1);
    EXPECT_TRUE(asked.out.starts_with("Usage of " + set + ":\n")) << asked.out;
    EXPECT_EQ(Invoke(dash_dash_help).out, asked.out);
    if (command.size() == 1) {
      EXPECT_EQ(Invoke({"help", command[0]}).out, asked.out);
    }
    const auto flags = Listed(asked.out);
    EXPECT_GE(flags.size(), 1u) << asked.out;
    std::set<std::string> seen;
    for (const auto& [name, form] : flags) {
      EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
      const std::string value = form.empty()     ? "=true"
                                : form == "int"  ? "=0"
                                : form == "path" ? "=/nowhere"
                                                 : "=x";
      std::vector<std::string> args = command;
      args.push_back("-" + name + value);
      args.push_back("-zz-not-a-flag");
      const Ran parsed = Invoke(args);
      EXPECT_FALSE(parsed.ok);
      EXPECT_NE(parsed.error, "flag provided but not defined: -" + name) << name;
    }
  }
  // db lists each of its words' flags, each flag once: check, backup and restore share one set,
  // upgrade has its own.
  const Ran db = Invoke({"help", "db"});
  ASSERT_TRUE(db.ok) << db.error;
  EXPECT_TRUE(db.out.starts_with("Usage of db check, db backup and db restore:\n")) << db.out;
  EXPECT_NE(db.out.find("\nUsage of db upgrade:\n"), std::string::npos) << db.out;
  const size_t upgrade = db.out.find("\nUsage of db upgrade:\n");
  const auto shared = Listed(db.out.substr(0, upgrade));
  EXPECT_EQ(Listed(Invoke({"db", "check", "-h"}).out), shared);
  EXPECT_EQ(Listed(Invoke({"db", "restore", "-h"}).out), shared);
  EXPECT_EQ(Listed(db.out.substr(upgrade)), Listed(Invoke({"db", "upgrade", "-h"}).out));
  // db's own -h is "help db", as every subcommand's -h is its help.
  for (const std::string word : {"-h", "-help", "--help"}) {
    const Ran own = Invoke({"db", word});
    EXPECT_TRUE(own.ok) << word << ": " << own.error;
    EXPECT_EQ(own.out, db.out) << word;
  }
  std::set<std::string> once;
  for (const auto& [name, form] : shared) EXPECT_TRUE(once.insert(name).second) << name;
}

// serve's usage leads with the flags a start of this build needs (the gateway's host and port
// first), then what the daemon offers, then the flags of runtimes it does not package: every
// flag once, in one of the three groups.
TEST(HelpTest, ServeLeadsWithTheFlagsOfThisBuild) {
  for (const char* command : {"serve", "serve-dev", "serve-headless"}) {
    SCOPED_TRACE(command);
    const std::string usage = Invoke({"help", command}).out;
    EXPECT_EQ(Invoke({command, "-h"}).out, usage);
    const auto flags = Listed(usage);
    ASSERT_GE(flags.size(), 3u) << usage;
    EXPECT_EQ(flags[0].first, "host") << usage;
    EXPECT_EQ(flags[1].first, "port") << usage;
    const size_t needed = usage.find("\nWhat a start of this build needs");
    const size_t offered = usage.find("\nWhat the daemon can offer besides:\n");
    const size_t unpackaged = usage.find("\nRuntimes this build does not package");
    ASSERT_NE(needed, std::string::npos) << usage;
    ASSERT_NE(offered, std::string::npos) << usage;
    ASSERT_NE(unpackaged, std::string::npos) << usage;
    EXPECT_LT(needed, offered);
    EXPECT_LT(offered, unpackaged);
    for (const char* first : {"\n  -host ", "\n  -port ", "\n  -runtime-workspace-root ",
                              "\n  -dashboard-dist ", "\n  -diagnostics\n"}) {
      const size_t at = usage.find(first);
      EXPECT_TRUE(at > needed && at < offered) << first << "\n" << usage;
    }
    for (const char* last :
         {"\n  -acp-codex-manifest ", "\n  -acp-grok-executable ", "\n  -runtime-manifest "}) {
      EXPECT_GT(usage.find(last), unpackaged) << last << "\n" << usage;
    }
    EXPECT_NE(usage.find("the gateway's port: 0"), std::string::npos) << usage;
  }
}

// The usage texts say what this build is: no other platform's bundle, and the two names of the
// workspace root told apart (the second says it is the first).
TEST(HelpTest, TheFlagsDescriptionsAreTrue) {
  const Ran serve = Invoke({"help", "serve"});
  ASSERT_TRUE(serve.ok) << serve.error;
  for (const char* stale : {"Windows", "0.15.6"}) {
    EXPECT_EQ(serve.out.find(stale), std::string::npos) << stale << "\n" << serve.out;
  }
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"serve", "-h"}, {"db", "check", "-h"}}) {
    const std::string usage = Invoke(command).out;
    const size_t root = usage.find("\n  -runtime-workspace-root ");
    const size_t alias = usage.find("\n  -workspace-root ");
    ASSERT_NE(root, std::string::npos) << usage;
    ASSERT_NE(alias, std::string::npos) << usage;
    auto description = [&usage](size_t at) {
      const size_t start = usage.find('\n', at + 1) + 1;
      return usage.substr(start, usage.find('\n', start) - start);
    };
    EXPECT_NE(description(root), description(alias)) << usage;
    EXPECT_NE(description(alias).find("-runtime-workspace-root"), std::string::npos) << usage;
  }
}

TEST(HelpTest, TheListNamesEverySubcommand) {
  const Ran listed = Invoke({"help"});
  ASSERT_TRUE(listed.ok) << listed.error;
  for (const char* word : {"-h", "--help", "-help"}) EXPECT_EQ(Invoke({word}).out, listed.out);
  for (const char* name : {"serve", "serve-dev", "serve-headless", "serve-api", "prompt", "mcp",
                           "vantbridge", "mcp-tool-proxy", "db", "version", "help"}) {
    EXPECT_NE(listed.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    EXPECT_TRUE(Invoke({"help", name}).ok) << name;
  }
  EXPECT_EQ(Invoke({"help", "rsi"}).error, "unknown command \"rsi\"");
}

// The executable: help on standard output with status 0; a usage mistake prints only the start-up
// failure line with status 1, and under -diagnostics one line naming the flag (never its value).
TEST(HelpTest, TheExecutablePrintsHelpAndFailsUsageMistakesInOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has, err_lacks;
  };
  const std::string failed = "darovidiz: startup failed\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Subcommands:", "", "startup failed"},
      {{"serve", "--help"}, 0, "  -host string\n", "", "startup failed"},
      {{"help", "serve"}, 0, "  -diagnostics\n", "", "startup failed"},
      {{"serve", "-no-such-flag"}, 1, "", failed, "VANTOREL_DIAGNOSTIC_V1"},
      {{"serve", "-port"}, 1, "", failed, "VANTOREL_DIAGNOSTIC_V1"},
      {{"serve", "-diagnostics", "-no-such-flag"},
       1,
       "",
       "\"error_message\":\"flag provided but not defined: -no-such-flag\"",
       ""},
      {{"serve", "-port=secret-value", "-diagnostics"},
       1,
       "",
       "\"error_message\":\"invalid value for flag -port\"",
       "secret-value"},
      {{"serve", "-diagnostics", "-port"}, 1, "", "flag needs an argument: -port", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    process::SpawnOptions o;
    o.argv = {DAROVIDIZ_EXECUTABLE};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    o.stderr_mode = process::StderrMode::kPipe;
    auto child = process::Spawn(sync::Background(), o);
    ASSERT_TRUE(child);
    (*child)->Stdin().Close();
    const std::string out = process::ReadAll(sync::Background(), (*child)->Stdout()).value_or("");
    const std::string err = process::ReadAll(sync::Background(), *(*child)->Stderr()).value_or("");
    auto status = (*child)->Wait(sync::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.status);
    if (!c.out_has.empty()) {
      EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    }
    if (c.status != 0) {
      // The start-up failure line, then the refusal's own, last.
      EXPECT_EQ(out, "");
      const size_t at = err.rfind(failed);
      ASSERT_NE(at, std::string::npos) << err;
      const std::string reason = err.substr(at + failed.size());
      EXPECT_TRUE(reason.starts_with("darovidiz: flag_") ||
                  reason.starts_with("darovidiz: unknown_"))
          << err;
      EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << err;
      EXPECT_NE(reason.find("see \"darovidiz help serve\""), std::string::npos) << err;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    }
    if (!c.err_lacks.empty()) {
      EXPECT_EQ(err.find(c.err_lacks), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace darovidiz::cmd
