// The names of the start-up checks a refusal of the daemon's entry, of serve and of its family
// comes from. The diagnostic line of a failed start carries the name as its error_type (the
// error's own text may hold a path or a value and is never written), so that a user running
// with -diagnostics learns which check stopped the start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/entry.h"
#include "runtimediag/log.h"

namespace darovidiz::cmd {

// The name of the check that refused err: a snake_case word found through err's chain of causes
// (sentinels, and the fixed texts of checks that have no sentinel), or empty when no check names
// it.
std::string StartupCheck(const Error& err);

// The diagnostic of a refusal by the entry itself (no subcommand, an unknown one, help for an
// unknown one, db without a known word, version with arguments) or by a flag set (an undefined
// flag, a flag without its value, an invalid value): the gateway's "startup" event naming the
// check, with the fixed text of the refusal or the flag's name, never the value given.
runtimediag::Event EntryDiagnostic(const Error& err);

// True when args ask for the start-up diagnostics (-diagnostics or --diagnostics, alone).
bool AsksForDiagnostics(const std::vector<std::string>& args);

}  // namespace darovidiz::cmd
