// The latest usage each harness session reported while a turn ran (context window, session
// tokens, the last turn's tokens and cost, the account's rate-limit windows), kept in memory
// only. A fence taken by each turn after it cleared the session's entry is the only key that
// lets a report write into that entry, so late reports of an earlier turn, or reports after a
// disconnect, change nothing. Beside it, each turn's prompt usage observer turns valid,
// advancing turn usage into "usage" provider events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/public_event.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::provider {

inline constexpr size_t kMaxLiveUsageEntries = 512;

using host::ContextUsageProjection;
using host::ProvedUsageProjection;
using host::ProviderTurnUsageProjection;
using host::ProviderWindowProjection;

// The write key of one turn; compared by identity only.
struct LiveUsageFence {
  bool active = true;
};
using LiveUsageFenceRef = std::shared_ptr<LiveUsageFence>;

using host::LiveUsageRead;
using host::LiveUsageSnapshotRead;

// Whether a turn usage may be reported: counts of 0 to 2,000,000,000 with input plus output
// equal to total; a cost of 0 to 9e18 ticks only with provenance "provider_reported".
bool ValidPromptUsage(const std::optional<host::ProviderUsage>& usage);

// One turn's observer: reports each valid turn usage that advances on the last as one "usage"
// provider event, in order.
class PromptUsageObserver {
 public:
  explicit PromptUsageObserver(std::function<void(const host::ProviderEvent&)> on_event)
      : on_event_(std::move(on_event)) {}
  void Observe(const std::optional<acp::ProviderTurnUsage>& report);

 private:
  std::mutex mu_;
  std::optional<host::ProviderUsage> last_;
  std::function<void(const host::ProviderEvent&)> on_event_;
};

class LiveUsageStore {
 public:
  // now_ms: the wall clock in Unix milliseconds, read when a fence is taken.
  explicit LiveUsageStore(std::function<int64_t()> now_ms = {});

  // Makes room, creates the entry and its fence when it has none; gives the entry's fence.
  LiveUsageFenceRef Fence(std::string_view host_id, std::string_view session_id);
  bool RecordContext(std::string_view host_id, std::string_view session_id,
                     const acp::ContextUsage& usage, const LiveUsageFenceRef& fence);
  bool RecordTurn(std::string_view host_id, std::string_view session_id,
                  const acp::ProviderTurnUsage& usage, const LiveUsageFenceRef& fence);
  // Routes one public event's usage into the store and the observer.
  bool Observe(std::string_view host_id, std::string_view session_id,
               const LiveUsageFenceRef& fence, PromptUsageObserver* observer,
               const acp::PublicEvent& event);
  void Clear(std::string_view host_id, std::string_view session_id);
  void ClearHost(std::string_view host_id);

  LiveUsageRead LiveUsage(std::string_view host_id, std::string_view session_id);
  LiveUsageSnapshotRead Snapshot(std::string_view host_id, std::string_view session_id);
  size_t Size();

 private:
  struct Entry {
    LiveUsageFenceRef fence;
    int64_t fenced_at_ms = 0;
    std::optional<ContextUsageProjection> context;
    std::optional<ProvedUsageProjection> tokens;
    std::optional<ProviderTurnUsageProjection> turn;
    std::optional<ProviderWindowProjection> window;
    std::vector<ProviderWindowProjection> windows;
  };
  static int64_t ObservedAt(const Entry& e);
  void PrepareSlot(const std::string& key);

  std::function<int64_t()> now_ms_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace darovidiz::sessionhost::provider
