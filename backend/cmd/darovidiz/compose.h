// The composition of the daemon: every store, the runtime policy, the provider runtime, the
// session host with its journal and the private bridge, opened in one fixed order and owned by
// one record until its Close, which takes them down in another fixed order.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/entry.h"
#include "core/contract.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "providerconfig/flags.h"
#include "statepaths/paths.h"

namespace darovidiz::acp {
class DebugLog;
}
namespace darovidiz::runtimediag {
class Log;
}
namespace darovidiz::sessionhost::host {
class Host;
}
namespace darovidiz::desktopowner {
class BrowserQueue;
class MCPConfigQueue;
class ComputerQueue;
}  // namespace darovidiz::desktopowner
namespace darovidiz::mcpregistry {
class Registry;
}
namespace darovidiz::mcpdescriptor {
class MCPDescriptorFactory;
class ComputerGrantResolver;
}  // namespace darovidiz::mcpdescriptor

namespace darovidiz::cmd {

namespace sync = platform::sync;

// The longest a caller of Close waits for the close attempt.
inline constexpr auto kCloseBound = std::chrono::seconds(5);

inline const Error kErrCatalogRelative("profile MCP catalog path must be absolute");
// The predecessor runtime's segment and handoff stores, beside the runtime store.
inline constexpr std::string_view kPredecessorSegmentsFileName = "segments.sqlite3";
inline constexpr std::string_view kPredecessorHandoffsFileName = "handoffs.sqlite3";
inline const Error kErrHostShutdownNotStarted("session host shutdown has not started");

inline constexpr std::string_view kPreservedDatabaseLine =
    "Vantorel preserved an unrecognized database outside optional uninstall cleanup.\n";
// What a start reports of the predecessor runtime's journal lying beside the session journal.
inline constexpr std::string_view kPredecessorJournalChangedLine =
    "Predecessor turn journal changed since its import; it was not imported again.\n";
inline constexpr std::string_view kPredecessorJournalAlreadyImportedLine =
    "Predecessor turn journal was imported by an earlier start; nothing was imported again.\n";
// What a start reports of predecessor runtime stores whose rows differ from those imported.
inline std::string PredecessorRuntimeChangedLine(std::string_view imported,
                                                 std::string_view found) {
  return "Predecessor runtime stores changed since their import (imported digest " +
         std::string(imported) + ", found digest " + std::string(found) +
         "); they were not imported again.\n";
}

// What the composition and its shutdown need of the session host.
class SessionHostPort {
 public:
  virtual ~SessionHostPort() = default;
  // Marks the host closed, cancels live turns and preparations and starts its shutdown.
  virtual Status Close(const sync::Context& ctx) = 0;
  // The result of the started shutdown; kErrHostShutdownNotStarted when none was started.
  virtual Status WaitShutdown(const sync::Context& ctx) = 0;
  // Settles what an earlier run left behind.
  virtual Status Recover(const sync::Context& ctx) = 0;
  virtual Status BeginDesktopQuiescence(const sync::Context& ctx) = 0;
  virtual Status AbortDesktopQuiescence(const sync::Context& ctx) = 0;
};

// One close of the composed daemon: the session host first (its failed shutdown ends the attempt
// and leaves everything else open), then every bridge server, then every database, each in its
// list's order; every server and database error is joined, one per line.
struct ShutdownPlan {
  std::shared_ptr<SessionHostPort> host;  // may be null
  std::vector<std::function<Status()>> servers;
  std::vector<std::function<Status()>> databases;
};

// One close attempt at a time: concurrent callers share the running attempt, a successful
// attempt answers every later call at once, a failed one is replaced by a fresh attempt.
class CloseAttempts {
 public:
  explicit CloseAttempts(ShutdownPlan plan) : plan_(std::move(plan)) {}
  ~CloseAttempts();  // waits for every attempt still running
  CloseAttempts(const CloseAttempts&) = delete;
  CloseAttempts& operator=(const CloseAttempts&) = delete;

  // Waits at most kCloseBound; then the deadline error while the attempt goes on.
  Status Close();
  // The same with ctx as the bound of the wait.
  Status CloseWithin(const sync::Context& ctx);
  // How many attempts have started.
  int Started();

 private:
  struct Attempt {
    sync::Channel<std::monostate> done{0};
    Status err;
    bool retryable = false;
  };
  void Finish(const std::shared_ptr<Attempt>& attempt);

  ShutdownPlan plan_;
  std::mutex mu_;
  std::shared_ptr<Attempt> current_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

// Test hooks of the composition, none in production: fail names a step ("registry", "core",
// "authority", "registry_key", "budget", "intents", "controller", "provider", "runtime",
// "journal", "workspace_map", "multiagent_policy", "child_reservations", "messages", "bridge",
// "multi_agent", "browser_bridge", "computer_bridge", "interaction_bridges", "host", "recovery")
// to fail it with the error returned; host replaces the session host's port after it is built.
struct ComposeHooks {
  std::function<std::optional<Error>(std::string_view step)> fail;
  // Told the name of each part as the composition closes it, in the normal close and in the
  // release of a failed start: "session_host", "private_bridge", "browser_bridge",
  // "question_bridge", "config_bridge", "computer_bridge", "provider", and the databases
  // "journal", "runtime_store", "core", "policy_intents", "workspace_map", "budget_ledger",
  // "child_reservations", "multiagent_policies", "messages".
  std::function<void(std::string_view part)> closing;
  // Told the name of each of those parts as the start-up opens it.
  std::function<void(std::string_view part)> opening;
  std::function<std::shared_ptr<SessionHostPort>(std::shared_ptr<SessionHostPort>)> host;
  // Told the private bridge's URL once it listens.
  std::function<void(const std::string& url)> bridge_started;
  // Under --desktop-computer: the computer-use grants of sessions in place of the registry's
  // (until it is composed, none is granted a route).
  std::shared_ptr<mcpdescriptor::ComputerGrantResolver> computer_grants;
};

struct Composition;

// The composed daemon, owned by the command that composed it.
class Composed {
 public:
  explicit Composed(std::unique_ptr<Composition> parts);
  ~Composed();
  Composed(const Composed&) = delete;
  Composed& operator=(const Composed&) = delete;

  // The Core service; present until the record is destroyed.
  core::Service* Core() const;
  bool Ready() const { return Core() != nullptr; }
  // The session host's port (quiescence, update stop).
  std::shared_ptr<SessionHostPort> HostPort() const;
  sessionhost::host::Host* SessionHost() const;
  // The external MCP registry; present until the record is destroyed.
  mcpregistry::Registry* MCPRegistry() const;
  const statepaths::Paths& Paths() const;
  // The private bridge's URL.
  std::string PrivateBridgeURL() const;
  // Under --desktop-browser: the browser bridge's URL and the desktop-owner endpoint's queue
  // over it; empty and null otherwise.
  std::string BrowserBridgeURL() const;
  std::shared_ptr<desktopowner::BrowserQueue> BrowserQueue() const;
  // The outermost descriptor factory of the chain the session host asks.
  mcpdescriptor::MCPDescriptorFactory* DescriptorFactory() const;
  // Under --desktop-computer: the desktop-owner computer endpoint's queue and the computer
  // bridge's URL; null and empty otherwise.
  std::shared_ptr<desktopowner::ComputerQueue> ComputerQueue() const;
  std::string ComputerBridgeURL() const;
  // Under --desktop-interactions: the interaction-only factory, the desktop-owner configuration
  // endpoint's queue and the question bridge's URL; null and empty otherwise.
  mcpdescriptor::MCPDescriptorFactory* InteractionDescriptorFactory() const;
  std::shared_ptr<desktopowner::MCPConfigQueue> MCPConfigQueue() const;
  std::string QuestionBridgeURL() const;
  // Whether agents may propose session renames (VANTOREL_DESKTOP_SESSION_RENAME exactly "1").
  bool SessionRenameEnabled() const;
  // The host ids the provider serves, in order, and whether a provider runtime is available.
  const std::vector<std::string>& Hosts() const;
  bool ProviderAvailable() const;

  Status Close();
  Status CloseWithin(const sync::Context& ctx);

 private:
  std::unique_ptr<Composition> parts_;
  std::unique_ptr<CloseAttempts> attempts_;
};

// Opens everything in order; on failure releases what it opened, in reverse, and returns the
// failing step's error unchanged. debug and diagnostics may be null.
Result<std::unique_ptr<Composed>> ComposeBase(const core::CallContext& ctx, const Getenv& getenv,
                                              bool force_upgrade, const Config& config,
                                              std::ostream& err, acp::DebugLog* debug = nullptr,
                                              runtimediag::Log* diagnostics = nullptr,
                                              const ComposeHooks& hooks = {});

// The pinned hosts among the provider's hosts (codex, qwen_code, grok_build, claude_code), in
// the provider's order without empty ids and repeats; [codex] when none.
std::vector<std::string> PinnedHostIDs(const std::vector<std::string>& provider_hosts);
// The provider's hosts without empty ids and repeats.
std::vector<std::string> ProviderHostIDs(const std::vector<std::string>& provider_hosts);

// Whether the switch-target variable turns the flag on: exactly "1".
bool PrepareSwitchTarget(const Getenv& getenv);

using providerconfig::HasDirectProviderSettings;

}  // namespace darovidiz::cmd
