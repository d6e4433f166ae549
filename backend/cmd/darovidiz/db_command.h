// `darovidiz db`: the Core database maintenance commands.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/darovidiz/entry.h"

namespace darovidiz::cmd {

// args are the words after "db". "upgrade" hands all of them to upgrade; "check", "backup" and
// "restore" write their report to out. No word fails with "database command required", any
// other first word with "unknown database command".
Status DBCommandOutput(const std::vector<std::string>& args, std::ostream& out,
                       const Getenv& getenv, std::ostream& err);

}  // namespace darovidiz::cmd
