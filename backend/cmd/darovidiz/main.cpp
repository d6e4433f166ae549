// The process entry and the table of subcommands.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/darovidiz/db_command.h"
#include "cmd/darovidiz/entry.h"
#include "cmd/darovidiz/mcp_command.h"
#include "cmd/darovidiz/mcp_tool_proxy.h"
#include "cmd/darovidiz/prompt.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_api.h"
#include "cmd/darovidiz/vantbridge.h"
#include "cmd/darovidiz/version.h"
#include "platform/process/process.h"
#include "platform/sql/process_setup.h"

#ifndef DAROVIDIZ_PROCESS_ENTRY

namespace darovidiz::cmd {

Status RunSubcommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err, const Getenv& getenv) {
  if (args.empty()) return errors::Fail("command required");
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
  return errors::Fail("unknown command");
}

}  // namespace darovidiz::cmd

#else  // the executable: only main, over the folder's library

int main(int argc, char** argv) {
  namespace cmd = darovidiz::cmd;
  darovidiz::platform::process::RetainFreedMemory();
  // Before any database opens: the Core's reads run on several connections at once.
  darovidiz::platform::sql::SkipSQLiteMemoryStatistics();
  bool ok = false;
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const cmd::Getenv getenv = [](std::string_view name) -> std::string {
      const char* value = std::getenv(std::string(name).c_str());
      return value == nullptr ? std::string() : std::string(value);
    };
    ok = cmd::RunSubcommand(args, std::cin, std::cout, std::cerr, getenv).has_value();
    std::cout.flush();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    std::cerr << cmd::kStartupFailedLine;
    std::cerr.flush();
    return 1;
  }
  return 0;
}

#endif
