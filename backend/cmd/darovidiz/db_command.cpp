#include "cmd/darovidiz/db_command.h"

#include <fmt/format.h>

#include "cmd/darovidiz/core_only.h"

namespace darovidiz::cmd {

Status dbCommandOutput(const std::vector<std::string>& args, std::ostream& out,
                       const Getenv& getenv, std::ostream& err) {
  (void)out;
  if (args.empty()) return errors::Fail("database command required");
  const std::string& command = args[0];
  if (command == "upgrade") return upgrade(args, getenv, err);
  if (command == "check" || command == "backup" || command == "restore") {
    // The maintenance operations are not part of this build.
    return errors::Fail(fmt::format("db {}: not available in this build", command));
  }
  return errors::Fail("unknown database command");
}

}  // namespace darovidiz::cmd
