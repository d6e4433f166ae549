/*
 * Starts the daemon's parts in a fixed order and closes them through shared, repeatable attempts.
 * ComposeBase passes one ComposeRun and one Composition through the start-up groups and hands the
 * finished Composition to Composed, or releases it when a group fails. Composed takes the shutdown
 * plan from it and gives that to CloseAttempts, which runs each attempt on its own thread, so a
 * caller can stop waiting while the close goes on. The attempts must end before the parts are
 * destroyed.
 */
#include "cmd/darovidiz/compose.h"

#include <set>

#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

// ---- close attempts ------------------------------------------------------------------------

CloseAttempts::~CloseAttempts() {
  // The threads use plan_ through this, so they are joined before any member goes. Finish waits
  // without a deadline, so this can take longer than kCloseBound.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

int CloseAttempts::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

Status CloseAttempts::Close() {
  auto bound = sync::WithTimeout(sync::Background(), kCloseBound);
  Status out = CloseWithin(bound.ctx);
  bound.cancel();
  return out;
}

Status CloseAttempts::CloseWithin(const sync::Context& ctx) {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mu_);
    // done is tested first because Finish writes retryable and err before closing it; until then
    // they belong to the attempt's thread. A successful attempt is not retryable and stays current
    // for good.
    if (current_ != nullptr && current_->done.Closed() && current_->retryable) current_.reset();
    if (current_ == nullptr) {
      current_ = std::make_shared<Attempt>();
      ++started_;
      // The thread holds its own reference, so the attempt outlives callers that gave up waiting.
      // After one failure and one retry, started_ is 2 and threads_ holds two threads.
      threads_.emplace_back([this, a = current_] { Finish(a); });
    }
    attempt = current_;
  }
  sync::Select select;
  select.Recv<std::monostate>(attempt->done, [](std::optional<std::monostate>) {});
  // A negative index means ctx ended first; the attempt keeps running and a later call can still
  // join it.
  if (select.Wait(ctx) < 0) return errors::Fail(ctx.Err().error());
  return attempt->err;
}

void CloseAttempts::Finish(const std::shared_ptr<Attempt>& attempt) {
  if (plan_.host != nullptr) {
    (void)plan_.host->Close(sync::Background());
    // This status alone decides whether the host is down; the result of the Close before it is
    // dropped.
    if (Status shut = plan_.host->WaitShutdown(sync::Background()); !shut) {
      attempt->err = shut;
      attempt->retryable = true;
      attempt->done.Close();
      return;
    }
  }
  // One failure does not stop the remaining closes. A retry calls every function again, those that
  // succeeded included, so each must bear a repeated call.
  std::vector<Error> failures;
  for (const auto& close : plan_.servers) {
    if (Status s = close(); !s) failures.push_back(s.error());
  }
  for (const auto& close : plan_.databases) {
    if (Status s = close(); !s) failures.push_back(s.error());
  }
  if (std::optional<Error> joined = errors::Join(std::move(failures))) {
    attempt->err = errors::Fail(*joined);
    attempt->retryable = true;
  }
  attempt->done.Close();
}

// ---- the composed daemon ---------------------------------------------------------------------

Composed::Composed(std::unique_ptr<Composition> parts)
    : parts_(std::move(parts)), attempts_(std::make_unique<CloseAttempts>(parts_->Plan())) {}

// Close gives up after its bound, but the reset waits for the attempt's real end, so no close is
// running when the parts go. After an earlier failed close, this starts one more attempt.
Composed::~Composed() {
  (void)Close();
  attempts_.reset();  // joins every attempt
  parts_.reset();
}

core::Service* Composed::Core() const { return parts_->core.get(); }
std::shared_ptr<SessionHostPort> Composed::HostPort() const { return parts_->host_port; }
host::Host* Composed::SessionHost() const { return parts_->host.get(); }
const statepaths::Paths& Composed::Paths() const { return parts_->paths; }
mcpregistry::Registry* Composed::MCPRegistry() const { return parts_->registry.get(); }
std::string Composed::PrivateBridgeURL() const { return parts_->bridge->URL(); }
std::string Composed::BrowserBridgeURL() const {
  return parts_->browser_bridge != nullptr ? parts_->browser_bridge->URL() : std::string();
}
std::shared_ptr<desktopowner::BrowserQueue> Composed::BrowserQueue() const {
  return parts_->browser_queue;
}
mcpdescriptor::MCPDescriptorFactory* Composed::DescriptorFactory() const {
  return parts_->outermost;
}
mcpdescriptor::MCPDescriptorFactory* Composed::InteractionDescriptorFactory() const {
  return parts_->interaction_only.get();
}
std::shared_ptr<desktopowner::ComputerQueue> Composed::ComputerQueue() const {
  return parts_->computer_queue;
}
std::string Composed::ComputerBridgeURL() const {
  return parts_->computer_bridge != nullptr ? parts_->computer_bridge->URL() : std::string();
}
std::shared_ptr<desktopowner::MCPConfigQueue> Composed::MCPConfigQueue() const {
  return parts_->config_queue;
}
bool Composed::SessionRenameEnabled() const {
  return parts_->config_bridge != nullptr && parts_->config_bridge->SessionRenameEnabled();
}
std::string Composed::QuestionBridgeURL() const {
  return parts_->question_bridge != nullptr ? parts_->question_bridge->URL() : std::string();
}
const std::vector<std::string>& Composed::Hosts() const { return parts_->provider.hosts; }
bool Composed::ProviderAvailable() const { return parts_->provider.available; }
Status Composed::Close() { return attempts_->Close(); }
Status Composed::CloseWithin(const sync::Context& ctx) { return attempts_->CloseWithin(ctx); }

bool PrepareSwitchTarget(const Getenv& getenv) {
  return getenv && getenv("VANTOREL_PREPARE_SWITCH_TARGET") == "1";
}

// Keeps the first occurrence: grok_build, "", codex, grok_build gives grok_build, codex.
std::vector<std::string> ProviderHostIDs(const std::vector<std::string>& provider_hosts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& h : provider_hosts) {
    if (!h.empty() && seen.insert(h).second) out.push_back(h);
  }
  return out;
}

std::vector<std::string> PinnedHostIDs(const std::vector<std::string>& provider_hosts) {
  std::vector<std::string> out;
  for (const std::string& h : ProviderHostIDs(provider_hosts)) {
    if (h == "codex" || h == "qwen_code" || h == "grok_build" || h == "claude_code") {
      out.push_back(h);
    }
  }
  // Keeps the result from ever being empty, also when the provider serves only hosts outside the
  // four.
  if (out.empty()) out.push_back("codex");
  return out;
}

Result<std::unique_ptr<Composed>> ComposeBase(const core::CallContext& ctx, const Getenv& getenv,
                                              bool force_upgrade, const Config& given,
                                              std::ostream& err, acp::DebugLog* debug,
                                              runtimediag::Log* diagnostics,
                                              const ComposeHooks& hooks) {
  DZ_TRY(ctx.Err());
  ComposeRun run{.ctx = ctx,
                 .getenv = getenv,
                 .force_upgrade = force_upgrade,
                 .config = given,
                 .err = err,
                 .debug = debug,
                 .diagnostics = diagnostics,
                 .hooks = hooks};
  // Changes the run's own copy; the environment overrides whatever the given configuration held.
  run.config.prepare_switch_target = PrepareSwitchTarget(getenv);
  auto c = std::make_unique<Composition>();
  c->opening = hooks.opening;
  c->closing = hooks.closing;
  // Nothing needs releasing before the Core is open, and the Core's own open closes it again
  // when a step inside it fails.
  DZ_TRY(OpenStateAndCore(run, c.get()));
  bool done = false;
  // Declared after c, so on an early return it runs while the Composition still exists.
  struct ReleaseOnFailure {
    Composition* c;
    bool* done;
    ~ReleaseOnFailure() {
      if (!*done) c->Release();
    }
  } release{c.get(), &done};
  // The rest of the start-up, group by group in the plan's order.
  for (Status (*group)(ComposeRun&, Composition*) :
       {&OpenRuntimePolicy, &StartProvider, &OpenSessionStores, &OpenMultiAgent,
        &StartDesktopBridges, &BuildSessionHost, &RecoverSessionHost}) {
    // The first failing group returns its error and later ones never start: if BuildSessionHost
    // fails, RecoverSessionHost is not called.
    DZ_TRY(group(run, c.get()));
  }
  // Disarms the guard before ownership moves; from here Composed does the closing.
  done = true;
  return std::make_unique<Composed>(std::move(c));
}

}  // namespace darovidiz::cmd
