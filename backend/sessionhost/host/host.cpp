// Construction, readiness, attestation preflight, start-up marks and closing.
#include "sessionhost/host/host.h"

#include "platform/crypto/crypto.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/models/model_refreshes.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/host/multiagent/trusted_work.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/host/native/native_subagent_reads.h"
#include "sessionhost/host/public_reads.h"
#include "sessionhost/host/runtime_listings.h"
#include "sessionhost/host/startup_recovery.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

// The threads kept waiting for the next asynchronous turn, and how long each waits.
constexpr size_t kKeptTurnRunners = 4;
constexpr auto kTurnRunnerIdle = std::chrono::minutes(5);

}  // namespace

// Default id source for New and the origin of target_preparation_owner_. The 24 random bytes
// encode to 48 hex digits; a failing random source fails the call, with no weaker fallback.
Result<std::string> RandomID() {
  std::string bytes = DZ_TRY(platform::crypto::RandomBytes(24));
  return platform::crypto::HexEncode(bytes);
}

// Takes the session and the idempotency key alone, so the host and the contents of a request have
// no part in the turn id.
std::string CanonicalTurnID(std::string_view session_id, std::string_view idempotency_key) {
  return Opaque("turn_", {session_id, idempotency_key});
}

std::string LegacyTurnID(std::string_view session_id, std::string_view turn_id) {
  return Opaque("legacyturn_", {session_id, turn_id});
}

// Any status other than "failed" and "checking" falls through to the last fault, "ready" and the
// empty text included, so callers filter those out first, as PreflightAttestation does.
errors::Error AttestationFault(std::string_view status) {
  if (status == "failed") {
    return MakeFault("provider_attestation_failed", 503,
                     "The bundled runtime failed verification. Retry its connection after "
                     "restoring the installed files.");
  }
  if (status == "checking") {
    return MakeFault("provider_attestation_pending", 503, "The bundled runtime is being verified.");
  }
  return MakeFault("runtime_unavailable", 503,
                   "The bundled runtime verification state is unavailable.");
}

// Members initialise in the order the class declares them, so closing_ must stay ahead of
// sweeper_stop_, whose context is its child, and options_ ahead of unrecorded_, which reads the
// member because the parameter has been moved from by then. The collaborators receive *this while
// later members are still unbuilt and while the clock may still be null. A retry interval of zero
// or less becomes 1000 ms.
Host::Host(core::Service* core, Journal* journal, Provider* provider, Options options)
    : core_(core),
      journal_(journal),
      provider_(provider),
      store_(options.runtime_store),
      options_(std::move(options)),
      closing_(sync::WithCancel(sync::Background())),
      sweeper_stop_(sync::WithCancel(closing_.ctx)),
      legacy_api_(std::make_unique<LegacyApi>(*this)),
      memory_activities_(std::make_unique<MemoryActivities>(*this)),
      model_refreshes_(std::make_unique<ModelRefreshes>(*this)),
      native_imports_(std::make_unique<NativeImports>(*this)),
      native_subagents_(std::make_unique<NativeSubagents>(*this)),
      public_reads_(std::make_unique<PublicReads>(*this)),
      interactions_(std::make_unique<TurnInteractions>(*this)),
      multi_agent_work_(std::make_unique<MultiAgentWork>(*this)),
      trusted_work_(std::make_unique<TrustedWork>(*this)),
      runtime_listings_(std::make_unique<RuntimeListings>(*this)),
      recovery_(std::make_unique<StartupRecovery>(*this)),
      history_reads_(std::make_unique<HistoryReads>(*this)),
      turn_resets_(std::make_unique<TurnResets>(*this)),
      unrecorded_(std::make_unique<UnrecordedOutcomes>(
          [this](UnrecordedOutcome& o) { return WriteUnrecorded(o); },
          options_.unrecorded_retry_interval > std::chrono::milliseconds(0)
              ? options_.unrecorded_retry_interval
              : std::chrono::milliseconds(1000))),
      turn_runners_(std::make_unique<sync::Runners>(kKeptTurnRunners, kTurnRunnerIdle)) {}

// Cancels first and waits after, so that the waits below are for work already told to end.
// Shutdown threads are gathered under the state lock but joined without it, since work that is
// still winding down can need that lock.
Host::~Host() {
  CancelTurns();
  StopLapsedSweeper();
  std::vector<std::shared_ptr<ShutdownAttempt>> attempts;
  {
    std::unique_lock lock(state_.mu);
    attempts = finished_attempts_;
    if (shutdown_) attempts.push_back(shutdown_);
  }
  for (auto& a : attempts) {
    // Close publishes an attempt before it starts the runner, so an attempt can have no thread.
    // One that has must be joined here: destroying a joinable std::thread terminates the process.
    if (a->runner.joinable()) a->runner.join();
  }
  model_refreshes_->Wait();
  state_.turns_wg.Wait();
  state_.watchers_wg.Wait();
}

void Host::CancelTurns() {
  std::vector<sync::CancelFunc> cancels;
  {
    // Setting closed and copying the cancel functions under one hold leaves no gap: whatever
    // checks closed and registers under this lock is either in the copy or refused.
    std::unique_lock lock(state_.mu);
    state_.closed = true;
    for (auto& [id, live] : state_.live_turns) cancels.push_back(live->cancel);
    for (auto& [id, c] : state_.preparation_cancels) cancels.push_back(c);
  }
  closing_.cancel();
  for (auto& c : cancels) c();
}

Result<std::unique_ptr<Host>> Host::New(core::Service* core, Journal* journal, Provider* provider,
                                        Options options) {
  if (core == nullptr || journal == nullptr || provider == nullptr ||
      options.runtime_store == nullptr) {
    return errors::Fail("session host requires Core, runtime store, journal, and provider");
  }
  const HostPatterns& p = Patterns();
  if (!Matches(p.identifier, options.workspace.workspace_id) ||
      !Matches(p.identifier, options.actor.actor_id) ||
      !Matches(p.host_id, options.default_host_id)) {
    return errors::Fail(
        errors::WrapText(kErrInvalidRequest.Message() + ": host identity", kErrInvalidRequest));
  }
  // Zero or a negative TTL means the maximum, while a TTL above the maximum is refused rather than
  // cut down: 0 becomes kMaxLeaseTTL, and kMaxLeaseTTL plus one nanosecond fails.
  if (options.lease_ttl < std::chrono::nanoseconds(1)) options.lease_ttl = kMaxLeaseTTL;
  if (options.lease_ttl > kMaxLeaseTTL) {
    return errors::Fail(errors::WrapText(
        kErrInvalidRequest.Message() + ": lease TTL exceeds 60 seconds", kErrInvalidRequest));
  }
  if (!options.new_id) options.new_id = RandomID;
  // The constructor is private, out of std::make_unique's reach. From here on an early return runs
  // the destructor on the host.
  std::unique_ptr<Host> host(new Host(core, journal, provider, std::move(options)));
  // The default clock is a member of the host, so it can be pointed at only once the host exists;
  // the deleted copy operations keep that address valid. NowMS must not be called before this
  // line.
  if (host->options_.clock == nullptr) host->options_.clock = &host->system_clock_;
  host->target_preparation_owner_ = DZ_TRY(RandomID());
  // Last, because the sweeper works on the host from another thread and needs the clock in place.
  // When the id draw above fails, no sweeper has been started.
  host->StartLapsedSweeper();
  return host;
}

std::string Host::ActorAgentID() const {
  const auto& agent = options_.actor.agent_id;
  // An agent id that is present but empty counts as unset.
  if (agent && !agent->empty()) return *agent;
  return options_.actor.actor_id;
}

int64_t Host::NowMS() const { return options_.clock->Now().UnixMillis(); }

bool Host::SessionMCPAvailable() const {
  // A provider that does not implement MCPRequiredProvider asks for nothing, so the answer is then
  // true even without a descriptor factory.
  auto* required = dynamic_cast<MCPRequiredProvider*>(provider_);
  return !(required != nullptr && required->RequiresSessionMCP() &&
           options_.mcp_descriptor_factory == nullptr);
}

// The status text reports attestation alone, while ready also needs a configured provider, an open
// host and session MCP. A closed host can therefore answer status "ready" with ready false. The
// provider is asked before the state lock is taken, as the lock is not to be held across provider
// calls.
Readiness Host::ReadinessOf(const sync::Context&) {
  const std::string& host_id = options_.default_host_id;
  auto* configured_provider = Offers<ConfiguredProvider>(provider_);
  const bool configured =
      configured_provider != nullptr && configured_provider->Configured(host_id);
  std::string status = "ready";
  // Without an attestation capability, or with a status the provider does not know, the text stays
  // "ready" and does not hold readiness back.
  if (auto* attest = Offers<AttestationProvider>(provider_)) {
    auto [text, known] = attest->AttestationStatus(host_id);
    if (known) status = text;
  }
  const bool mcp = SessionMCPAvailable();
  std::shared_lock lock(state_.mu);
  Readiness r;
  r.ready = configured && status == "ready" && !state_.closed && mcp;
  r.status = std::move(status);
  return r;
}

Status Host::PreflightAttestation(const sync::Context& ctx, std::string_view host_id) {
  if (!Matches(Patterns().host_id, host_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  if (auto* attest = Offers<AttestationProvider>(provider_)) {
    auto [text, known] = attest->AttestationStatus(host_id);
    // An unknown or empty status passes here, whereas ReadinessOf takes a known empty text as not
    // ready.
    if (known && !text.empty() && text != "ready") return errors::Fail(AttestationFault(text));
  }
  return {};
}

void Host::SetStartupPending(std::string_view host_id, bool pending) {
  std::unique_lock lock(state_.mu);
  // On a closed host a request to set the mark takes the other branch and removes any mark still
  // there.
  if (pending && !state_.closed) {
    state_.startup_pending[std::string(host_id)] = true;
  } else if (auto it = state_.startup_pending.find(host_id); it != state_.startup_pending.end()) {
    state_.startup_pending.erase(it);
  }
}

bool Host::StartupPendingWithoutLease(std::string_view host_id) {
  bool marked = false;
  std::optional<int64_t> expires;
  {
    std::shared_lock lock(state_.mu);
    marked = state_.startup_pending.contains(host_id) && !state_.closed;
    if (auto it = state_.leases.find(host_id); it != state_.leases.end()) {
      expires = it->second.expires_at_ms;
    }
  }
  if (!marked) return false;
  // The expiry instant itself counts as expired: with expires_at_ms 1000, the answer is false at
  // 999 and true at 1000. A marked host with no lease at all answers true.
  return !expires || NowMS() >= *expires;
}

// The generator can be one supplied in the options, so each id is checked against the idempotency
// key pattern before use.
Result<std::string> Host::DrawID() {
  std::string id = DZ_TRY(options_.new_id());
  if (!Matches(Patterns().idempotency_key, id)) return errors::Fail(kErrUnsafeID);
  return id;
}

Status Host::Close(const sync::Context& ctx) {
  std::shared_ptr<ShutdownAttempt> attempt;
  std::vector<sync::CancelFunc> cancels;
  bool closing = false;
  {
    std::unique_lock lock(state_.mu);
    // A failed attempt gives way to a new one; a running or successful one is joined.
    if (shutdown_ != nullptr && shutdown_->done.Closed() && !shutdown_->err) {
      // The failed attempt is kept rather than dropped because its thread still has to be joined,
      // which the destructor does.
      finished_attempts_.push_back(std::move(shutdown_));
      shutdown_.reset();
    }
    if (shutdown_ == nullptr) {
      shutdown_ = std::make_shared<ShutdownAttempt>();
      if (!state_.closed) {
        // A retried attempt finds the host closed and cancels nothing again.
        state_.closed = true;
        state_.startup_pending.clear();
        for (auto& [id, live] : state_.live_turns) cancels.push_back(live->cancel);
        for (auto& [id, c] : state_.preparation_cancels) cancels.push_back(c);
        closing = true;
      }
    }
    // Waiting goes on through this copy, since a later Close may put another attempt in shutdown_.
    attempt = shutdown_;
  }
  // Live turns and preparations end; asynchronous watchers see the host closing. None of the
  // cancel functions takes the state lock.
  if (closing) {
    // A last try of the writes the store refused, then their retrier ends: what is still
    // unwritten is the next start's recovery's.
    unrecorded_->Flush("");
    unrecorded_->Stop();
    closing_.cancel();
    for (auto& c : cancels) c();
  }
  // Several Close calls can share one attempt; call_once lets one of them start the thread. The
  // thread's own copy of the pointer keeps the attempt alive until FinishShutdown returns.
  std::call_once(attempt->start, [&] {
    attempt->runner = std::thread([this, attempt] { FinishShutdown(attempt); });
  });
  // Limits only this caller's wait, not the shutdown. A shutdown_wait answer of 2 s replaces the 5
  // s; zero or a negative answer leaves it.
  std::chrono::nanoseconds wait = std::chrono::seconds(5);
  if (options_.shutdown_wait) {
    if (const std::chrono::nanoseconds asked = options_.shutdown_wait(); asked.count() > 0)
      wait = asked;
  }
  auto bound = sync::WithTimeout(ctx, wait);
  Status out = AwaitShutdown(bound.ctx, attempt);
  bound.cancel();
  return out;
}

// Sets no time limit of its own, unlike Close. The caller stays with the attempt it found, even if
// a later Close replaces it.
Status Host::WaitShutdown(const sync::Context& ctx) {
  std::shared_ptr<ShutdownAttempt> attempt;
  {
    std::shared_lock lock(state_.mu);
    attempt = shutdown_;
  }
  if (attempt == nullptr) return errors::Fail(kErrShutdownNotStarted);
  return AwaitShutdown(ctx, attempt);
}

Status Host::AwaitShutdown(const sync::Context& ctx,
                           const std::shared_ptr<ShutdownAttempt>& attempt) {
  {
    std::lock_guard lock(waiters_mu_);
    ++shutdown_waiters_;
  }
  sync::Select select;
  select.Recv<std::monostate>(attempt->done, [](std::optional<std::monostate>) {});
  // A negative result means ctx ended before the attempt did.
  const bool ended = select.Wait(ctx) >= 0;
  {
    std::lock_guard lock(waiters_mu_);
    --shutdown_waiters_;
  }
  if (!ended) {
    // The fallback keeps a wait that was cut short from being reported as success when the context
    // itself gives no error.
    Status err = ctx.Err();
    if (!err) return err;
    return errors::Fail(sync::kErrCanceled);
  }
  // Read without a lock: FinishShutdown writes err before it closes done, and does not touch it
  // afterwards.
  return attempt->err;
}

int Host::ShutdownWaiters() {
  std::lock_guard lock(waiters_mu_);
  return shutdown_waiters_;
}

// Runs on the attempt's own thread under background contexts, so a caller who gives up does not
// cut it short. With the default 100 ms drain, operations that end after 30 ms let the provider
// close at once; if they need 400 ms, the provider's close begins at about 100 ms and the attempt
// ends no earlier than 400 ms.
void Host::FinishShutdown(const std::shared_ptr<ShutdownAttempt>& attempt) {
  // The runtime operations and the asynchronous clean-up watchers drain on a task of their own.
  sync::Channel<std::monostate> drained{0};
  // Captures drained by reference, so this thread must be joined before the function returns.
  std::thread waiter([this, &drained] {
    state_.operations_wg.Wait();
    state_.watchers_wg.Wait();
    drained.Close();
  });
  // Let running operations end for a moment before the provider goes.
  {
    const std::chrono::nanoseconds drain = options_.shutdown_drain_wait.count() > 0
                                               ? options_.shutdown_drain_wait
                                               : std::chrono::milliseconds(100);
    auto grace = sync::WithTimeout(sync::Background(), drain);
    sync::Select select;
    select.Recv<std::monostate>(drained, [](std::optional<std::monostate>) {});
    (void)select.Wait(grace.ctx);
    grace.cancel();
  }
  // No runtime is stopped by the sweeper while the provider closes.
  StopLapsedSweeper();
  auto limit = sync::WithTimeout(sync::Background(), std::chrono::seconds(5));
  Status closed = provider_->Close(limit.ctx);
  limit.cancel();
  // The attempt ends only once every operation has.
  waiter.join();
  // The result must be in place before done closes, because AwaitShutdown and Close read it as
  // soon as they see the channel closed. A failure stored here makes the next Close start a new
  // attempt, which calls the provider's Close again.
  attempt->err = std::move(closed);
  attempt->done.Close();
}

bool Host::Closed() {
  std::shared_lock lock(state_.mu);
  return state_.closed;
}

// Answers 0 for a host with no entry, which a caller cannot tell from a stored 0.
int64_t Host::GenerationOf(std::string_view host_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.generations.find(host_id);
  return it == state_.generations.end() ? 0 : it->second;
}

bool Host::TearingDown(std::string_view host_id) {
  std::shared_lock lock(state_.mu);
  return state_.tearing_down.contains(host_id);
}

int64_t Host::RuntimeOps(std::string_view host_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.runtime_ops.find(host_id);
  return it == state_.runtime_ops.end() ? 0 : it->second;
}

// Returns a copy, as a reference into the map would outlive the lock that guards it.
std::optional<CatalogObservationState> Host::CatalogObservationOf(std::string_view host_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.catalog_observations.find(host_id);
  if (it == state_.catalog_observations.end()) return std::nullopt;
  return it->second;
}

// Hands out the context itself, so the caller can wait for the turn's end without holding the
// state lock.
std::optional<sync::Context> Host::LiveTurnDone(std::string_view turn_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.live_turns.find(turn_id);
  if (it == state_.live_turns.end()) return std::nullopt;
  return it->second->done.ctx;
}

// Takes the ids, the flags and the ready signal under one hold of the lock, as a single snapshot;
// later changes to the turn's flags do not show in it.
std::optional<Host::LiveMemoryOrigin> Host::LiveTurnMemoryOrigin(std::string_view turn_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.live_turns.find(turn_id);
  if (it == state_.live_turns.end()) return std::nullopt;
  const LiveTurn& live = *it->second;
  return LiveMemoryOrigin{live.memory_native_thread, live.memory_native_turn,
                          live.memory_origin_ready.ctx.Done(), live.memory_origin_conflicted,
                          live.memory_active};
}

}  // namespace darovidiz::sessionhost::host
