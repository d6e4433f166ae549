// The companion as `serve` runs it: a file lifecycle manager over the other agent hosts' files,
// handed to the session host's start-up coordinator as its saved connections, and the companion's
// HTTP API over that coordinator, so that disabling or disconnecting a start-up host first
// validates the request, then stops the host's runtime, then edits the file.
#pragma once

#include <memory>
#include <string>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/entry.h"
#include "companion/manager.h"
#include "platform/http/http.h"
#include "sessionhost/startup/startup.h"

namespace darovidiz::cmd {

inline const Error kErrExecutableUnavailable("verified Vantorel executable is unavailable");

// The companion's options for the daemon's own executable: the fixed identity, the workspace
// root as working directory, and the launch "mcp --runtime-workspace-root <root> --workspace
// <id> --agent <id>" with VANTOREL_HOME set to the resolved state home.
Result<companion::Options> PackagedCompanionOptions(const Config& config, const Getenv& getenv,
                                                    const std::string& executable);

// The companion's file manager seen by the start-up coordinator as its saved connections; a
// host connection's view is the companion's view of that host.
class CompanionConnections;

// Declared in the order they are built, so that each is released before what it uses.
struct PackagedCompanion {
  std::unique_ptr<companion::FileManager> manager;
  std::unique_ptr<CompanionConnections> connections;
  std::unique_ptr<sessionhost::host::StartupRuntime> runtime;
  // Not started; Start and Close belong to the caller.
  std::unique_ptr<sessionhost::host::StartupCoordinator> coordinator;
  std::unique_ptr<companion::LifecycleManager> api_manager;
  std::shared_ptr<platform::http::Handler> handler;
  PackagedCompanion();
  ~PackagedCompanion();
  PackagedCompanion(PackagedCompanion&&) noexcept;
  PackagedCompanion& operator=(PackagedCompanion&&) noexcept;
};

// Builds the companion over the session host (the executable checked first).
Result<PackagedCompanion> NewPackagedCompanion(const sync::Context& ctx, const Config& config,
                                               const Getenv& getenv, sessionhost::host::Host* host);
// The same from its options over a start-up runtime (none: the API goes to the file manager).
Result<PackagedCompanion> NewCompanionOver(
    const sync::Context& ctx, companion::Options options,
    std::unique_ptr<sessionhost::host::StartupRuntime> runtime,
    sessionhost::host::StartupTimings timings = {});

}  // namespace darovidiz::cmd
