// The Core database on its own, for the commands that need it without the rest of the daemon
// (`db upgrade`, the MCP server, the serve commands' forward upgrade), and the file checks the
// daemon applies to its database files and to its own executable.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/entry.h"
#include "core/guard.h"
#include "core/meta.h"
#include "service/service.h"
#include "statepaths/paths.h"

namespace darovidiz::cmd {

// The line written when the Core database cannot be recorded in the ownership marker; the
// command goes on without the record.
inline constexpr std::string_view kOwnershipWarningLine =
    "Vantorel could not record optional uninstall ownership metadata; application startup will "
    "continue.\n";

inline const Error kErrDatabaseLeafUnsafe = Error("database leaf is unsafe");

// The Core service over the workspace's Core store, and the closing of that store. The service
// must not be used after close.
struct CoreOnly {
  std::unique_ptr<service::Service> service;
  std::function<Status()> close;
};

// The state paths' reader of VANTOREL_HOME, USERPROFILE and HOME, each read once from getenv
// now; without getenv, none (the state paths then read the process environment).
statepaths::LookupEnv HomeLookup(const Getenv& getenv);

// Builds the runtime guard verifier of the workspace at the resolved state paths.
using GuardFactory = std::function<Result<std::shared_ptr<const core::RuntimeGuardVerifier>>(
    const statepaths::Paths&)>;

// Opens the workspace's Core database the way the composed daemon does: resolves and ensures
// the state paths (VANTOREL_HOME, USERPROFILE and HOME come from getenv when one is given, else
// from the process environment), refuses an unsafe database leaf, opens the store (migrating
// it to the newest revision when migrate is set or the file is missing), records the database
// in the workspace's ownership marker (a failure only writes kOwnershipWarningLine to err) and
// builds the service with the verifier that guard makes (none without a guard; its failure is
// returned). On failure nothing stays open.
Result<CoreOnly> OpenCoreOnly(const core::CallContext& ctx, const Getenv& getenv, bool migrate,
                              const Config& config, std::ostream& err,
                              const GuardFactory& guard = nullptr);

// `db upgrade`: args are all the words from "upgrade" on (anything else first fails with
// "expected db upgrade"); the rest are the common flags. Migrates the Core database forward and
// closes it again; prints nothing.
Status DBUpgrade(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& err);

// Whether the database file at path is absent. The final element is not followed: anything
// there but a regular file (directory, link, device, pipe, socket) fails with
// kErrDatabaseLeafUnsafe; other inspection failures come back as they are.
Result<bool> MissingRegular(std::string_view path);

// Succeeds for an absolute path to a regular file, the final element not followed; fails with
// "not absolute" for an empty or relative path and with "unavailable" otherwise.
Status RegularFile(std::string_view path);

// The absolute, link-free, clean path of the running executable, which must pass regularFile;
// every failure is "current executable is unavailable".
Result<std::string> CurrentExecutable();

}  // namespace darovidiz::cmd
