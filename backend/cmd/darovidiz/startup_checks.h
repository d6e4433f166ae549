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

// The start-up step a refusal came from, where no check of its own names it (a serving command
// knows which of its steps failed): carried beside the error, whose text it leaves as it was.
class StartupStep : public errors::Detail {
 public:
  explicit StartupStep(std::string check) : check(std::move(check)) {}
  std::string check;
};

// err, with the step check that it came from (StartupCheck names it when nothing else does).
Error WithStartupStep(const Error& err, std::string check);

// The name of the check that refused err: a snake_case word found through err's chain of causes
// (sentinels, and the fixed texts of checks that have no sentinel), else the step it carries
// (StartupStep), or empty when nothing names it.
std::string StartupCheck(const Error& err);

// The diagnostic of a refusal by the entry itself (no subcommand, an unknown one, help for an
// unknown one, db without a known word, version with arguments) or by a flag set (an undefined
// flag, a flag without its value, an invalid value): the gateway's "startup" event naming the
// check, with the fixed text of the refusal or the flag's name, never the value given.
runtimediag::Event EntryDiagnostic(const Error& err);

// The line a refused start writes on standard error after "darovidiz: startup failed", without
// the diagnostics: "darovidiz: <check>: <reason>" and a line feed. The reason is the check's fixed
// text, the flag's name for a flag mistake (never its value), and for a claimed workspace the
// folder and the process that holds it; never a token, a database URL or a value given. A
// refusal of the database commands points at "darovidiz help db", of another subcommand's flags
// at its help. A refusal no check names reads "unclassified", with the way to see each step.
std::string RefusalLine(const std::vector<std::string>& args, const Error& err);

// True when args ask for the start-up diagnostics (-diagnostics or --diagnostics, alone).
bool AsksForDiagnostics(const std::vector<std::string>& args);

}  // namespace darovidiz::cmd
