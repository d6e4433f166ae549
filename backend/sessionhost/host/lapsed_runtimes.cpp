// The end of runtimes whose client went without a disconnect: a lease that has stayed expired
// for the grace period, with nothing using its runtime, has its runtime stopped and retired as
// Disconnect retires it; the host's sweeper looks for them while the host is open.
#include <algorithm>

#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

namespace {

// How often the sweeper looks: a quarter of the grace, between 10 ms and 30 s.
std::chrono::nanoseconds SweepInterval(std::chrono::nanoseconds grace) {
  return std::clamp<std::chrono::nanoseconds>(grace / 4, std::chrono::milliseconds(10),
                                              std::chrono::seconds(30));
}

// The bound of one stop: a runtime that does not end by then is left marked as tearing down.
constexpr std::chrono::seconds kSweepStopLimit{10};

}  // namespace

bool Host::LapsedAndUnusedLocked(const std::string& host_id, const Lease& lease, int64_t now_ms,
                                 int64_t grace_ms) const {
  if (state_.closed || state_.quiescing) return false;
  if (now_ms < lease.expires_at_ms || now_ms - lease.expires_at_ms < grace_ms) return false;
  if (state_.tearing_down.contains(host_id) || state_.activating.contains(host_id) ||
      state_.startup_pending.contains(host_id)) {
    return false;
  }
  if (auto ops = state_.runtime_ops.find(host_id);
      ops != state_.runtime_ops.end() && ops->second > 0)
    return false;
  // A preparation names its host only once it is admitted: any one holds every runtime.
  if (!state_.preparation_cancels.empty()) return false;
  // A live turn (and any question or permission it waits on) holds its own host's runtime.
  return std::none_of(state_.live_turns.begin(), state_.live_turns.end(), [&](const auto& entry) {
    return entry.second->identity.scope.host_id == host_id;
  });
}

std::vector<std::string> Host::EndLapsedRuntimes(std::chrono::nanoseconds grace) {
  std::vector<std::string> ended;
  auto* disconnector = Offers<ProviderRuntimeDisconnector>(provider_);
  if (disconnector == nullptr) return ended;
  const int64_t grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  std::vector<std::string> lapsed;
  {
    std::shared_lock lock(state_.mu);
    const int64_t now = NowMS();
    for (const auto& [host, lease] : state_.leases) {
      if (LapsedAndUnusedLocked(host, lease, now, grace_ms)) lapsed.push_back(host);
    }
  }
  for (const std::string& host : lapsed) {
    // A host whose connect, refresh or disconnect runs is in use: it is looked at next time.
    std::function<void()> unlock = TryLockRuntimeLifecycle(host);
    if (!unlock) continue;
    struct Unlock {
      std::function<void()>& f;
      ~Unlock() { f(); }
    } unlock_guard{unlock};
    int64_t generation = 0;
    {
      std::unique_lock lock(state_.mu);
      auto it = state_.leases.find(host);
      if (it == state_.leases.end() || !LapsedAndUnusedLocked(host, it->second, NowMS(), grace_ms))
        continue;
      state_.tearing_down[host] = true;
      generation = it->second.generation;
    }
    auto limit = sync::WithTimeout(sync::Background(), kSweepStopLimit);
    const Status stopped = StopRuntime(limit.ctx, disconnector, host);
    limit.cancel();
    // Unconfirmed: the mark and the lease stay, and a disconnect of that lease stops it again.
    if (!stopped) continue;
    {
      std::unique_lock lock(state_.mu);
      RetireRuntimeLocked(host, generation);
    }
    ended.push_back(host);
  }
  return ended;
}

void Host::StartLapsedSweeper() {
  const std::chrono::nanoseconds grace = options_.lapsed_runtime_grace;
  if (grace <= std::chrono::nanoseconds(0)) return;
  std::lock_guard lock(sweeper_mu_);
  sweeper_ = std::thread([this, grace, stop = sweeper_stop_.ctx] {
    while (!stop.WaitFor(SweepInterval(grace))) (void)EndLapsedRuntimes(grace);
  });
}

void Host::StopLapsedSweeper() {
  std::lock_guard lock(sweeper_mu_);
  sweeper_stop_.cancel();
  if (sweeper_.joinable()) sweeper_.join();
}

}  // namespace darovidiz::sessionhost::host
