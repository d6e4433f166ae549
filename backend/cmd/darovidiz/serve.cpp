/*
 * Runs the daemon's serve commands: checks flags and runtime manifest, claims the workspace,
 * composes the services, and serves the gateway until it stops. The three public entry points end
 * in one function, whose dev flag switches off the packaged steps. Start-up runs inside a lambda
 * that returns at the first failure, while the objects it fills live outside it, so one teardown
 * sequence handles a refused start and a normal stop alike. The desktop token is read once and
 * handed to the gateway and to the handlers wrapped around it. Small adapters here let those
 * wrappers reach the session host through its port.
 */
#include "cmd/darovidiz/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include "acp/connection/debug.h"
#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/packaged_companion.h"
#include "cmd/darovidiz/page_key.h"
#include "cmd/darovidiz/serve_api.h"
#include "cmd/darovidiz/startup_checks.h"
#include "cmd/darovidiz/version.h"
#include "cmd/darovidiz/workspace_claim.h"
#include "dashboardbridge/bridge.h"
#include "desktopowner/computer.h"
#include "desktopowner/owner.h"
#include "desktopowner/queues.h"
#include "desktopowner/update_stop.h"
#include "gateway/gateway.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "mcpregistry/registry.h"
#include "platform/fs/path.h"
#include "platform/process/process.h"
#include "platform/sync/signal.h"
#include "providerconfig/diagnostics.h"
#include "runtimediag/log.h"
#include "sessionhost/routes/routes.h"
#include "sessionhost/startup/startup.h"

#ifndef DAROVIDIZ_RUNTIME_MANIFEST_SHA256
#define DAROVIDIZ_RUNTIME_MANIFEST_SHA256 ""
#endif
#ifndef DAROVIDIZ_STAMP_LIMIT
// Zero means no limit: BuildReleaseIdentity then leaves executable_limit as it was constructed.
#define DAROVIDIZ_STAMP_LIMIT 0
#endif
#ifndef DAROVIDIZ_RELEASE_STAMP
#define DAROVIDIZ_RELEASE_STAMP ""
#endif

namespace darovidiz::cmd {

namespace http = platform::http;
namespace fs = platform::fs;

namespace {

using namespace std::chrono_literals;

// Kept in the executable whatever the linker's choices: the stamp the release manifest's texts
// are found in.
[[gnu::used]] const char kStamp[] = "darovidiz-release-stamp:" DAROVIDIZ_RELEASE_STAMP;

// Stands in for a handler whose backing service is absent. It ignores the request, so every path
// and method gets the same 503 and JSON body, fixed at construction.
class Unavailable final : public http::Handler {
 public:
  explicit Unavailable(std::string body) : body_(std::move(body)) {}
  void Serve(const http::Request&, http::Response& res) override {
    res.status = 503;
    res.SetHeader("Content-Type", "application/json");
    res.body = body_;
  }

 private:
  std::string body_;
};

// Passes the quiescence handler's calls straight to the session host port. It shares ownership of
// the port, so the port lives at least as long as the handler that holds this object.
class Quiescer final : public desktopowner::Quiescer {
 public:
  explicit Quiescer(std::shared_ptr<SessionHostPort> host) : host_(std::move(host)) {}
  Status BeginDesktopQuiescence(const sync::Context& ctx) override {
    return host_->BeginDesktopQuiescence(ctx);
  }
  Status AbortDesktopQuiescence(const sync::Context& ctx) override {
    return host_->AbortDesktopQuiescence(ctx);
  }

 private:
  std::shared_ptr<SessionHostPort> host_;
};

// The same kind of adapter for the update-stop handler: closing and waiting for shutdown are
// separate calls on the host, and each call's Status goes back unchanged.
class Stopper final : public desktopowner::Stopper {
 public:
  explicit Stopper(std::shared_ptr<SessionHostPort> host) : host_(std::move(host)) {}
  Status Close(const sync::Context& ctx) override { return host_->Close(ctx); }
  Status WaitShutdown(const sync::Context& ctx) override { return host_->WaitShutdown(ctx); }

 private:
  std::shared_ptr<SessionHostPort> host_;
};

}  // namespace

// Collects what this executable was built as, for comparison with the packaged runtime manifest.
// When no version metadata can be made from the build settings, target keeps its default and the
// function still returns, since it has no way to report an error.
providerconfig::ReleaseIdentity BuildReleaseIdentity() {
  providerconfig::ReleaseIdentity id;
  const BuildSettings& b = CompiledBuildSettings();
  auto meta = CompiledVersionMetadata(b.release_channel, b.product_version, b.source_identity, b.os,
                                      b.arch);
  if (meta) id.target = meta->target;
  id.runtime_manifest_sha256 = DAROVIDIZ_RUNTIME_MANIFEST_SHA256;
  if (DAROVIDIZ_STAMP_LIMIT > 0) id.executable_limit = DAROVIDIZ_STAMP_LIMIT;
  return id;
}

// The view includes the "darovidiz-release-stamp:" prefix, not just the value after it. It points
// at static storage, so callers may keep it.
std::string_view ReleaseStamp() { return kStamp; }

// The dashboard's continuity bridge over the composed Core; 503 while the Core is not there.
Result<std::shared_ptr<http::Handler>> ContinuityBridge(core::Service* core,
                                                        const std::string& workspace_id,
                                                        const std::string& agent_id) {
  // A missing Core is a successful result here, not an error, so ServeCommand's DZ_TRY carries on
  // and the gateway starts with this one handler answering 503.
  if (core == nullptr) {
    return std::shared_ptr<http::Handler>(
        std::make_shared<Unavailable>(R"({"code":"continuity_bridge_unavailable"})"));
  }
  return dashboardbridge::New(core, workspace_id, agent_id);
}

// The session host's API with the owner header read from the desktop token; none (503) without
// a composed host.
std::shared_ptr<http::Handler> SessionHostHandler(Composed& daemon, const std::string& token) {
  sessionhost::host::Host* host = daemon.SessionHost();
  if (host == nullptr) return nullptr;
  return sessionhost::routes::ClaudeExplicitModelOwnerHandler(sessionhost::routes::NewHandler(host),
                                                              token);
}

// Resolves the dev command's runtime settings from an explicit manifest. It works on its own copy
// of the config, so a failure at any step leaves the caller's config untouched.
Result<Config> DevRuntimeConfig(Config config) {
  // The manifest must be the source of the runtime: direct provider settings, a qwen bundle root
  // or a qwen archive are each refused. A node path is accepted only with a manifest beside it, so
  // node "/x/node" with no manifest fails, while both left empty passes and returns unchanged
  // below.
  if (providerconfig::HasDirectProviderSettings(config.providers) ||
      !config.providers.qwen.bundle_root.empty() || !config.providers.qwen.archive.empty() ||
      (!config.node.empty() && config.runtime_manifest.empty()))
    return errors::Fail(kErrDevManifest);
  // Registrations and their SHA-256 come as a pair: both given or both empty passes, one without
  // the other fails.
  if (config.generic_acp_registrations.empty() != config.generic_acp_registrations_sha256.empty())
    return errors::Fail(kErrDevRegistrationProof);
  if (config.runtime_manifest.empty()) return config;
  providerconfig::RuntimeSettings settings;
  settings.node = config.node;
  settings.providers = config.providers;
  settings.runtime_manifest = config.runtime_manifest;
  settings.runtime_root = config.runtime_root;
  settings.descriptors = config.descriptors;
  settings = DZ_TRY(providerconfig::ApplyRuntimeManifest(std::move(settings)));
  // Checked after the manifest is applied, because applying it may set or replace the node path.
  if (settings.node.empty() || !providerconfig::RegularFile(settings.node))
    return errors::Fail(kErrDevNode);
  config.node = settings.node;
  config.providers = settings.providers;
  config.runtime_root = settings.runtime_root;
  config.descriptors = settings.descriptors;
  // The result carries the settings the manifest produced and no longer its path.
  config.runtime_manifest.clear();
  return config;
}

namespace {

// The port the gateway tries before one the system picks: DAROVIDIZ_PREFERRED_PORT, which
// scripts/run.sh sets to the port it served the workspace on last, so that a restarted daemon
// keeps the dashboard's origin while the port is free. Anything but a port number there is no
// preference.
uint16_t PreferredPort(const Getenv& getenv) {
  if (!getenv) return 0;
  const std::string text = getenv("DAROVIDIZ_PREFERRED_PORT");
  // The digit and length checks keep std::stoi from throwing: at most five digits is at most
  // 99999, which fits an int. The range check then does the rest: "65535" is taken, "65536" and
  // "0" give 0, and "+80" is already refused here for its sign.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const int port = std::stoi(text);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// serve, or with dev serve-dev: an explicit runtime manifest without the packaged checks, and
// no companion, start-up coordinator, notices, quiescence or update-stop endpoint.
Status ServeCommand(bool dev, const std::vector<std::string>& args, int in_fd, std::ostream& out,
                    std::ostream& err, const Getenv& getenv) {
  // Taken before parsing, so the "startup" event written on failure covers the whole attempt.
  const auto started = std::chrono::steady_clock::now();
  flags::FlagSet set(dev ? "serve-dev" : "serve");
  std::unique_ptr<Config> config = CommonFlags(set);
  bool upgrade_core = false, debug_runtime = false, diagnostics_on = false;
  std::string host;
  int64_t port = -1;
  set.BoolVar(&config->desktop_browser, "desktop-browser", false,
              "enable native owner browser requests");
  set.BoolVar(&config->desktop_computer, "desktop-computer", false,
              "enable native owner computer requests");
  set.BoolVar(&config->desktop_interactions, "desktop-interactions", false,
              "enable owner interaction tools");
  set.BoolVar(&upgrade_core, "upgrade-core", false,
              "owner-authorized forward Core schema upgrade before gateway startup");
  set.BoolVar(&debug_runtime, "debug-runtime", false,
              "emit bounded private runtime diagnostics to stderr");
  set.BoolVar(&diagnostics_on, "diagnostics", false,
              "emit operational support diagnostics to owned stderr");
  set.StringVar(&host, "host", "", "the gateway's host: 127.0.0.1, the one host it serves on");
  set.Var(NewIntFlag(&port), "port", "the gateway's port: 0, a free one, printed once ready");
  set.StringVar(&config->dashboard, "dashboard-dist", "", "built dashboard directory");
  if (Status parsed = flags::ParseWithUsage(set, args); !parsed) {
    // A usage mistake is named under -diagnostics (asked for before or after it).
    if (flags::UsageOf(parsed.error()) == nullptr &&
        (diagnostics_on || std::find_if(args.begin(), args.end(), [](const std::string& a) {
                             return a == "-diagnostics" || a == "--diagnostics";
                           }) != args.end())) {
      // The command's own diagnostics log is not made until parsing has succeeded, so this one is
      // opened for the single event and closed at once.
      std::unique_ptr<runtimediag::Log> log = runtimediag::Log::New([&err](std::string_view l) {
        err << l;
        err.flush();
      });
      log->Emit(EntryDiagnostic(parsed.error()));
      log->Close();
    }
    return parsed;
  }

  // The gateway holds a connection for each of thousands of clients at once, and takes (to tell
  // busy) those past its bound: more descriptors than the soft bound of 1024 many systems start a
  // process with. Where the bound cannot be raised, the lower one stays.
  (void)platform::process::RaiseDescriptorLimit();

  // Both logs write through this and flush each line, so output already written is not held back
  // if the process dies.
  auto line = [&err](std::string_view l) {
    err << l;
    err.flush();
  };
  std::unique_ptr<acp::DebugLog> debug;
  // Stays null without the flag, which is why each use below is guarded.
  if (debug_runtime) debug = acp::DebugLog::New(line);
  std::unique_ptr<runtimediag::Log> diagnostics;
  if (diagnostics_on) diagnostics = runtimediag::Log::New(line);

  WorkspaceClaim claim;  // let go last, once everything below has closed
  std::optional<OwnedContext> owned;
  std::unique_ptr<Composed> composed;
  PackagedCompanion packaged;
  // A borrowed pointer into packaged.coordinator, set just before the coordinator starts. Null
  // therefore means there is nothing to stop, and it must not be used once packaged is reset.
  sessionhost::host::StartupCoordinator* startup = nullptr;
  // The check that refused the start, for its diagnostic: the one the error names, else the
  // step that failed (empty where neither is known).
  std::string failed_check;
  // A check named by the error wins over the step passed in. For instance, an error for which
  // StartupCheck returns nothing, reported from the page key step, is recorded as "page_key".
  auto failed_at = [&failed_check](std::string_view step, const Error& e) {
    failed_check = StartupCheck(e);
    if (failed_check.empty()) failed_check = std::string(step);
  };
  // DZ_TRY and return leave this lambda, not the command, so every failure still reaches the
  // teardown below. Anything that must outlive start-up belongs in the variables declared above
  // it.
  Status result = [&]() -> Status {
    if (host != "127.0.0.1" || port != 0)
      return errors::Fail(dev ? kErrServeDevBind : kErrServeBind);
    DZ_TRY(ValidateConfig(*config));
    if (dev) {
      const auto start = std::chrono::steady_clock::now();
      Result<Config> applied = DevRuntimeConfig(*config);
      std::optional<Error> e;
      if (!applied) e = applied.error();
      if (debug) debug->StartupStage("runtime_manifest", start, e);
      if (e) failed_at("runtime_manifest_invalid", *e);
      providerconfig::StartupDiagnostic(diagnostics.get(), "runtime_manifest", start, e,
                                        failed_check);
      *config = DZ_TRY(std::move(applied));
    } else if (config->node.empty() && config->runtime_manifest.empty()) {
      return errors::Fail(providerconfig::kErrNodeUnavailable);
    }
    if (!config->node.empty() && !providerconfig::RegularFile(config->node)) {
      return errors::Fail(providerconfig::kErrNodeUnavailable);
    }
    if (!dev) {
      // The packaged manifest's place follows from the node path. A manifest given by flag is
      // accepted only if its cleaned path equals the derived one, so the flag can confirm the
      // location but not move it.
      const std::string derived = DZ_TRY(providerconfig::PackagedManifestPath(config->node));
      if (config->runtime_manifest.empty()) {
        config->runtime_manifest = derived;
      } else if (fs::Clean(config->runtime_manifest) != derived) {
        return errors::Fail(kErrUnpinnedManifest);
      }
    }
    if (!dev) {
      const auto start = std::chrono::steady_clock::now();
      // Failure to find the executable does not return here; verification runs with an empty path,
      // and its outcome is what gets timed and reported.
      Result<std::string> executable = CurrentExecutable();
      Status verified = providerconfig::VerifyPackagedRuntimeManifest(
          config->runtime_manifest, executable ? *executable : "", BuildReleaseIdentity());
      std::optional<Error> e;
      if (!verified) e = verified.error();
      if (debug) debug->StartupStage("runtime_manifest", start, e);
      if (e) failed_at("runtime_manifest_unverified", *e);
      providerconfig::StartupDiagnostic(diagnostics.get(), "runtime_manifest", start, e,
                                        failed_check);
      DZ_TRY(verified);
    }
    // Must come before the unsetenv below, which removes the variable. From here on the token
    // lives in this local and in the handlers it is passed to.
    const std::string token = DZ_TRY(gateway::TokenFromEnvironment(getenv));
    // No child of this process may inherit the desktop capability.
    ::unsetenv(std::string(gateway::kDesktopTokenVariable).c_str());
    {
      // Before anything is opened or recovered: a second daemon of this workspace stops here.
      const auto start = std::chrono::steady_clock::now();
      Result<WorkspaceClaim> claimed = ClaimWorkspace(*config, getenv);
      std::optional<Error> e;
      if (!claimed) e = claimed.error();
      if (e && debug) debug->StartupStage("startup", start, e);
      // Its diagnostic is the command's "startup" event, on the way out.
      if (e) failed_at("state_home_unavailable", *e);
      claim = DZ_TRY(std::move(claimed));
    }
    // Kept outside the lambda because its context is used by the composition, the companion and
    // the gateway run, and is released after the composition has closed.
    Result<OwnedContext> made_owned = MakeOwnedContext(in_fd);
    if (!made_owned) failed_at("input_watch", made_owned.error());
    owned = DZ_TRY(std::move(made_owned));
    if (upgrade_core) {
      // The upgrade opens the Core by itself and closes it again before ComposeBase runs. The
      // service is dropped before close is called, and a failure to open or to close comes out as
      // the same Status, so either one stops the start.
      Status upgraded = [&]() -> Status {
        CoreOnly core = DZ_TRY(OpenCoreOnly(owned->ctx, getenv, true, *config, err));
        core.service.reset();
        return core.close();
      }();
      if (!upgraded) failed_at("core_upgrade", upgraded.error());
      DZ_TRY(upgraded);
    }
    {
      const auto start = std::chrono::steady_clock::now();
      auto made =
          ComposeBase(owned->ctx, getenv, false, *config, err, debug.get(), diagnostics.get());
      std::optional<Error> e;
      if (!made) e = made.error();
      if (debug) debug->StartupStage("runtime_compose", start, e);
      // Unlike the other steps, this sets no fallback name: if the error names no check,
      // failed_check stays empty and the final error is returned without a step added.
      if (e) failed_check = StartupCheck(*e);
      providerconfig::StartupDiagnostic(diagnostics.get(), "runtime_compose", start, e,
                                        failed_check);
      composed = DZ_TRY(std::move(made));
    }
    Composed& daemon = *composed;
    gateway::Options options;
    options.dashboard_dir = config->dashboard;
    options.workspace_root = config->workspace_root;
    options.token = token;
    options.workspace_id = config->workspace_id;
    options.agent_id = config->agent_id;
    Result<std::string> page_key = PageKey(*config, getenv);
    if (!page_key) failed_at("page_key", page_key.error());
    options.page_key = DZ_TRY(std::move(page_key));
    options.core = DZ_TRY(ContinuityBridge(daemon.Core(), config->workspace_id, config->agent_id));
    options.session_host = SessionHostHandler(daemon, token);
    options.mcp_registry = daemon.MCPRegistry()->Handler();
    if (!dev) {
      // Made for the packaged command only. In dev, packaged stays empty, so no companion handler
      // is set and no coordinator is started.
      Result<PackagedCompanion> made_companion =
          NewPackagedCompanion(owned->ctx, *config, getenv, daemon.SessionHost());
      if (!made_companion) failed_at("packaged_companion", made_companion.error());
      packaged = DZ_TRY(std::move(made_companion));
      options.companion = packaged.handler;
    }
    if (!dev && !config->dashboard.empty()) {
      // A sibling of the dashboard directory: for /opt/app/dashboard this gives /opt/app/notices.
      options.notices_dir = fs::Join(fs::Dir(fs::Clean(config->dashboard)), "notices");
    }
    // Holds a reference to the composition, so composed must not be destroyed until gateway::Run
    // has returned.
    options.ready = [&daemon](const sync::Context&) { return daemon.Ready(); };
    Result<std::shared_ptr<http::Handler>> made_gateway = gateway::New(std::move(options));
    if (!made_gateway) failed_at("gateway_setup", made_gateway.error());
    std::shared_ptr<http::Handler> handler = DZ_TRY(std::move(made_gateway));
    // Each wrapper takes the handler built so far as its inner one, so the last applied is
    // outermost: MCP config, computer, browser, then update stop and quiescence where present,
    // then the gateway. All of them get the same token.
    if (!dev) {
      handler = desktopowner::QuiescenceHandler(
          std::move(handler), std::make_shared<Quiescer>(daemon.HostPort()), token);
      handler = desktopowner::UpdateStopHandler(
          std::move(handler), std::make_shared<Stopper>(daemon.HostPort()), token, 30s);
    }
    handler = desktopowner::BrowserHandler(std::move(handler), daemon.BrowserQueue(), token);
    handler = desktopowner::ComputerHandler(std::move(handler), daemon.ComputerQueue(), token);
    handler = desktopowner::MCPConfigHandler(std::move(handler), daemon.MCPConfigQueue(), token);
    // The saved runtimes reconnect once the gateway exists; the coordinator stops (within its
    // bound) before the composition closes the host under it.
    if (packaged.coordinator) {
      // Set before Start so that teardown closes a coordinator that has been started. If an
      // earlier step fails, it stays null and the companion is simply dropped.
      startup = packaged.coordinator.get();
      startup->Start();
    }
    // Blocks while the daemon serves; teardown begins once it returns, whether with success or an
    // error.
    Status served =
        gateway::Run(owned->ctx, std::move(handler), &out, nullptr, PreferredPort(getenv));
    if (!served) failed_at("gateway_run", served.error());
    return served;
  }();

  if (startup) {
    // The bound hangs on a background context rather than owned->ctx, which may already have ended
    // by the time serving stops and would then leave Close no time.
    auto [bound, release] = sync::WithTimeout(sync::Background(), std::chrono::seconds(7));
    (void)startup->Close(bound);
    release();
  }
  // Drops the coordinator and this function's hold on the companion handler before the composition
  // they were built on closes.
  packaged = PackagedCompanion();
  // Close errors here are discarded; the command reports the result of start-up and serving.
  if (composed) (void)composed->Close();
  if (owned) owned->release();
  if (!result) {
    providerconfig::StartupDiagnostic(
        diagnostics.get(), "startup", started, result.error(),
        failed_check.empty() ? StartupCheck(result.error()) : failed_check);
  }
  // The logs close after the composition does, because ComposeBase was given raw pointers to both.
  if (diagnostics) diagnostics->Close();
  if (debug) debug->Close();
  composed.reset();
  // The refusal's printed line names the step the diagnostics name.
  if (!result && !failed_check.empty() && StartupCheck(result.error()).empty())
    return errors::Fail(WithStartupStep(result.error(), failed_check));
  // Reached on success, and for errors that either name their own check already or have no known
  // step.
  return result;
}

}  // namespace

Status Serve(const std::vector<std::string>& args, int in_fd, std::ostream& out, std::ostream& err,
             const Getenv& getenv) {
  return ServeCommand(false, args, in_fd, out, err, getenv);
}

Status ServeDev(const std::vector<std::string>& args, int in_fd, std::ostream& out,
                std::ostream& err, const Getenv& getenv) {
  return ServeCommand(true, args, in_fd, out, err, getenv);
}

// Runs the packaged serve, not the dev one, with a pipe in place of standard input.
Status ServeHeadless(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const Getenv& getenv) {
  // Standard input that ends only with the process: a pipe whose writer stays open until serve
  // has returned, so the daemon stops on an interrupt or terminate signal alone.
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs this process executes. Nothing is written to the
  // pipe, so the reader sees neither data nor end of input while the writer is open.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return errors::Fail(errors::WithErrno("serve-headless: pipe", errno));
  Status served = Serve(args, fds[0], out, err, getenv);
  ::close(fds[1]);
  ::close(fds[0]);
  // Both ends are closed by now. Closing the writer any earlier would look to the daemon like the
  // end of its input.
  return served;
}

}  // namespace darovidiz::cmd
