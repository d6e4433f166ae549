// The process entry and the table of subcommands.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/db_command.h"
#include "cmd/darovidiz/entry.h"
#include "cmd/darovidiz/mcp_command.h"
#include "cmd/darovidiz/mcp_tool_proxy.h"
#include "cmd/darovidiz/prompt.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_api.h"
#include "cmd/darovidiz/startup_checks.h"
#include "cmd/darovidiz/vantbridge.h"
#include "cmd/darovidiz/version.h"
#include "platform/process/process.h"
#include "platform/sql/process_setup.h"

#ifndef DAROVIDIZ_PROCESS_ENTRY

namespace darovidiz::cmd {

namespace {

struct Subcommand {
  std::string_view name;
  std::string_view summary;
};

// The subcommands as help lists them.
constexpr Subcommand kSubcommands[] = {
    {"serve",
     "the whole daemon of a workspace: the desktop gateway with the dashboard, the "
     "session host and the agent runtimes; stops in order at the end of its input"},
    {"serve-dev", "serve for development: no packaged runtime checks or companion"},
    {"serve-headless", "serve without a desktop application: stops on an interrupt only"},
    {"serve-api", "the standalone continuity API over the Core database"},
    {"prompt", "one turn on an agent runtime without the gateway, with JSON status lines"},
    {"mcp", "the MCP server an agent runtime starts, on standard input and output"},
    {"vantbridge",
     "the bridge of the registered external MCP servers, on standard input and "
     "output"},
    {"mcp-tool-proxy", "the relay of one external MCP server's tools"},
    {"db", "check, back up, restore or upgrade the Core database: db check|backup|restore|upgrade"},
    {"version", "the build's version"},
    {"help", "this list, or a subcommand's flags: help SUBCOMMAND"},
};

std::string SubcommandList() {
  std::string out = "Usage: darovidiz SUBCOMMAND [flags]\n\nSubcommands:\n";
  for (const Subcommand& c : kSubcommands) {
    out += "  " + std::string(c.name) + std::string(16 - c.name.size(), ' ') +
           std::string(c.summary) + "\n";
  }
  out +=
      "\n\"darovidiz help SUBCOMMAND\" or \"darovidiz SUBCOMMAND -h\" lists a subcommand's "
      "flags (version takes none).\n";
  return out;
}

// The refusal of a word that names no subcommand: the word itself when it reads as one (a short
// word of lowercase letters, digits and dashes), so that a typo shows; anything else (a path, a
// value put first by mistake) is never repeated.
std::unexpected<Error> UnknownCommand(std::string_view word) {
  if (word.starts_with('-')) {
    // A flag put before the subcommand: its name when it reads as one, never a value after "=".
    const std::string_view name = word.substr(0, word.find('='));
    const std::string_view bare = name.substr(name.starts_with("--") ? 2 : 1);
    const bool named =
        !bare.empty() && bare.size() <= 40 && std::all_of(bare.begin(), bare.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    if (!named) return errors::Fail("flag provided before the subcommand");
    return errors::Fail("flag provided before the subcommand: -" + std::string(bare));
  }
  const bool plain =
      !word.empty() && word.size() <= 32 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
  if (!plain) return errors::Fail("unknown command");
  return errors::Fail("unknown command \"" + std::string(word) + "\"");
}

// The serving commands' usage, in groups: first the flags a start of this build needs (scripts/
// run.sh passes them), then what the daemon can offer on top, then the flags of runtimes this
// build does not package. A flag no group names goes with the second.
bool IsServing(std::string_view command) {
  return command == "serve" || command == "serve-dev" || command == "serve-headless";
}

std::string GroupedUsage(const std::string& usage) {
  constexpr std::string_view kNeeded[] = {"host",
                                          "port",
                                          "runtime-workspace-root",
                                          "workspace-root",
                                          "dashboard-dist",
                                          "node-executable",
                                          "qwen-bundle-root",
                                          "qwen-bundle-archive",
                                          "generic-acp-registrations",
                                          "generic-acp-registrations-sha256",
                                          "diagnostics"};
  auto unpackaged = [](std::string_view name) {
    return name.starts_with("acp-") || name == "runtime-manifest";
  };
  // The usage's blocks: a flag's line, then its indented description lines.
  std::string head;
  std::vector<std::pair<std::string, std::string>> blocks;  // name, text
  size_t at = 0;
  while (at < usage.size()) {
    size_t end = usage.find('\n', at);
    end = end == std::string::npos ? usage.size() : end + 1;
    const std::string_view line(usage.data() + at, end - at);
    if (line.starts_with("  -")) {
      const std::string_view rest = line.substr(3);
      const size_t stop = rest.find_first_of(" \t\n");
      blocks.emplace_back(std::string(rest.substr(0, stop)), std::string(line));
    } else if (!blocks.empty()) {
      blocks.back().second += line;
    } else {
      head += line;
    }
    at = end;
  }
  std::string needed, offered, others;
  for (std::string_view want : kNeeded) {
    for (const auto& [name, text] : blocks) {
      if (name == want) needed += text;
    }
  }
  for (const auto& [name, text] : blocks) {
    if (std::find(std::begin(kNeeded), std::end(kNeeded), name) != std::end(kNeeded)) continue;
    (unpackaged(name) ? others : offered) += text;
  }
  std::string out = head;
  out += "\nWhat a start of this build needs (scripts/run.sh passes these):\n" + needed;
  if (!offered.empty()) out += "\nWhat the daemon can offer besides:\n" + offered;
  if (!others.empty()) {
    out += "\nRuntimes this build does not package (each needs its own reviewed artifacts):\n" +
           others;
  }
  return out;
}

bool IsHelpWord(std::string_view word) {
  return word == "help" || word == "-h" || word == "--help" || word == "-help";
}

Status Dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err, const Getenv& getenv);

// A subcommand's flags, as its own flag set gives them; db lists each of its words.
Status HelpFor(const std::string& command, std::istream& in, std::ostream& out, std::ostream& err,
               const Getenv& getenv) {
  const bool known = std::any_of(std::begin(kSubcommands), std::end(kSubcommands),
                                 [&](const Subcommand& c) { return c.name == command; });
  if (!known) return UnknownCommand(command);
  if (command == "help") {
    out << SubcommandList();
    return {};
  }
  if (command == "version") {
    out << "Usage of version: no flags\n";
    return {};
  }
  auto usage_of = [&](const std::vector<std::string>& asked) -> Result<std::string> {
    Status s = Dispatch(asked, in, out, err, getenv);
    const std::string* usage = s ? nullptr : flags::UsageOf(s.error());
    if (usage == nullptr) return s ? errors::Fail("help: no usage") : errors::Fail(s.error());
    return *usage;
  };
  if (command != "db") {
    const std::string usage = DZ_TRY(usage_of({command, "-help"}));
    out << (IsServing(command) ? GroupedUsage(usage) : usage);
    return {};
  }
  // check, backup and restore share one flag set; upgrade has its own.
  const std::string shared = DZ_TRY(usage_of({"db", "check", "-help"}));
  const std::string upgrade = DZ_TRY(usage_of({"db", "upgrade", "-help"}));
  const size_t first = shared.find('\n');
  out << "Usage of db check, db backup and db restore:" << shared.substr(first) << upgrade;
  return {};
}

}  // namespace

namespace {

// The serving commands name their own refusals under -diagnostics.
bool ReportsItsOwnStartup(std::string_view command) {
  return command == "serve" || command == "serve-dev" || command == "serve-headless";
}

Status RunOnce(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err, const Getenv& getenv) {
  if (args.empty()) return errors::Fail("command required");
  if (IsHelpWord(args[0])) {
    // Help takes a subcommand's name only: a request for diagnostics beside it is no argument.
    std::vector<std::string> words;
    for (const std::string& a : args) {
      if (a != "-diagnostics" && a != "--diagnostics") words.push_back(a);
    }
    if (words.size() == 1) {
      out << SubcommandList();
      return {};
    }
    if (words.size() == 2) return HelpFor(words[1], in, out, err, getenv);
    return errors::Fail("unexpected help arguments");
  }
  // "db -h" is "help db": the flags of each database command.
  if (args[0] == "db" && args.size() == 2 && IsHelpWord(args[1]) && args[1] != "help")
    return HelpFor("db", in, out, err, getenv);
  // The database commands take -diagnostics too (db with no other word still misses its word):
  // the line naming what refused is written below, and their own flag sets never see it.
  std::vector<std::string> db_args;
  if (args[0] == "db" && AsksForDiagnostics(args)) {
    for (const std::string& a : args) {
      if (a != "-diagnostics" && a != "--diagnostics") db_args.push_back(a);
    }
  }
  Status s = Dispatch(db_args.empty() ? args : db_args, in, out, err, getenv);
  // -h or -help after a subcommand: its usage, on standard output.
  if (!s) {
    if (const std::string* usage = flags::UsageOf(s.error())) {
      out << (IsServing(args[0]) ? GroupedUsage(*usage) : *usage);
      return {};
    }
  }
  return s;
}

}  // namespace

Status RunSubcommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err, const Getenv& getenv) {
  Status s = RunOnce(args, in, out, err, getenv);
  // Under -diagnostics a refusal the subcommand does not report itself (the entry's own, or
  // another subcommand's flags) gets the line naming its check.
  if (!s && AsksForDiagnostics(args) && (args.empty() || !ReportsItsOwnStartup(args[0]))) {
    std::unique_ptr<runtimediag::Log> log = runtimediag::Log::New([&err](std::string_view l) {
      err << l;
      err.flush();
    });
    log->Emit(EntryDiagnostic(s.error()));
    log->Close();
  }
  return s;
}

namespace {

Status Dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err, const Getenv& getenv) {
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "db") return DBCommandOutput(rest, out, getenv, err);
  if (command == "rsi") return errors::Fail("rsi_retired");
  if (command == "version" || command == "--version") return VersionCommand(rest, out);
  if (command == "serve-api") return ServeAPI(rest, 0, out, err, getenv);
  if (command == "mcp") return ServeMCP(rest, 0, 1, err, getenv);
  if (command == "serve") return Serve(rest, 0, out, err, getenv);
  if (command == "serve-dev") return ServeDev(rest, 0, out, err, getenv);
  if (command == "serve-headless") return ServeHeadless(rest, out, err, getenv);
  if (command == "prompt") return PromptCommand(rest, in, out, err, getenv);
  if (command == "mcp-tool-proxy") return MCPToolProxy(rest, 0, 1);
  if (command == "vantbridge") return Vantbridge(rest, 0, 1);
  return UnknownCommand(command);
}

}  // namespace

}  // namespace darovidiz::cmd

#else  // the executable: only main, over the folder's library

int main(int argc, char** argv) {
  namespace cmd = darovidiz::cmd;
  darovidiz::platform::process::RetainFreedMemory();
  // Before any database opens: the Core's reads run on several connections at once.
  darovidiz::platform::sql::SkipSQLiteMemoryStatistics();
  bool ok = false;
  std::string refusal;
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const cmd::Getenv getenv = [](std::string_view name) -> std::string {
      const char* value = std::getenv(std::string(name).c_str());
      return value == nullptr ? std::string() : std::string(value);
    };
    const darovidiz::platform::errors::Status s =
        cmd::RunSubcommand(args, std::cin, std::cout, std::cerr, getenv);
    ok = s.has_value();
    if (!ok) refusal = cmd::RefusalLine(args, s.error());
    std::cout.flush();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    std::cerr << cmd::kStartupFailedLine << refusal;
    std::cerr.flush();
    return 1;
  }
  return 0;
}

#endif
