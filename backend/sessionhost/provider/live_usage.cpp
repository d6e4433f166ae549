/*
 * Keeps one entry per host and session in a bounded map behind a single mutex, and filters turn
 * usage into events. A turn takes a fence, then passes its events with that fence to Observe,
 * which hands context reports and turn usage to the two record methods and turn usage also to the
 * turn's observer. Since an existing entry keeps its fence, the entry must be cleared before
 * fencing if earlier writers are to be shut out. Readers get copies made under the lock. The
 * observer has its own mutex and its own last report, independent of what the store accepts.
 */
#include "sessionhost/provider/live_usage.h"

#include <chrono>

namespace darovidiz::sessionhost::provider {

namespace {

constexpr int64_t kMaxTokens = 2000000000;
constexpr int64_t kMaxCostTicks = 9000000000000000;

// The zero byte separates host from session, and ClearHost relies on the same layout to find a
// host's entries by prefix.
std::string Key(std::string_view host_id, std::string_view session_id) {
  std::string key(host_id);
  key.push_back('\0');
  key.append(session_id);
  return key;
}

bool Between(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

ProviderWindowProjection WindowOf(const acp::AccountUsageWindow& w) {
  ProviderWindowProjection p;
  p.window_duration_mins = w.window_duration_mins;
  p.provenance = "provider_reported";
  p.unit = "percent";
  p.used = w.used;
  p.limit = w.limit;
  p.observed_at_ms = w.observed_at_ms;
  p.reset_at_ms = w.reset_at_ms;
  return p;
}

// Sets the cost provenance together with the cost or leaves both unset, which is the pairing
// ValidPromptUsage demands.
std::optional<host::ProviderUsage> UsageOf(const acp::ProviderTurnUsage& report) {
  host::ProviderUsage u;
  u.input_tokens = report.input_tokens;
  u.output_tokens = report.output_tokens;
  u.total_tokens = report.total_tokens;
  if (report.cost_usd_ticks) {
    u.cost_usd_ticks = report.cost_usd_ticks;
    u.cost_provenance = "provider_reported";
  }
  return u;
}

}  // namespace

bool ValidPromptUsage(const std::optional<host::ProviderUsage>& usage) {
  if (!usage) return false;
  const host::ProviderUsage& u = *usage;
  // The range checks come first and short-circuit, so the sum adds two counts of at most
  // 2,000,000,000 and cannot overflow 64 bits.
  if (!Between(u.input_tokens, 0, kMaxTokens) || !Between(u.output_tokens, 0, kMaxTokens) ||
      !Between(u.total_tokens, 0, kMaxTokens) || u.input_tokens + u.output_tokens != u.total_tokens)
    return false;
  // Without a cost, a provenance would describe nothing, so it must be empty.
  if (!u.cost_usd_ticks) return u.cost_provenance.empty();
  return Between(*u.cost_usd_ticks, 0, kMaxCostTicks) && u.cost_provenance == "provider_reported";
}

void PromptUsageObserver::Observe(const std::optional<acp::ProviderTurnUsage>& report) {
  if (!report || !on_event_) return;
  std::optional<host::ProviderUsage> usage = UsageOf(*report);
  if (!ValidPromptUsage(usage)) return;
  std::lock_guard hold(mu_);
  if (last_) {
    // A fall in one count is enough to drop the report, even if the total holds: after 5, 7, 12 a
    // report of 4, 8, 12 is ignored. The last report stays the yardstick.
    if (usage->input_tokens < last_->input_tokens || usage->output_tokens < last_->output_tokens ||
        usage->total_tokens < last_->total_tokens)
      return;
    // With no count lower and both sums valid, an equal total means equal input and output too, so
    // just a new or changed cost can make the report worth sending. A lower cost also counts as
    // changed.
    if (usage->total_tokens == last_->total_tokens) {
      if (!usage->cost_usd_ticks) return;
      if (last_->cost_usd_ticks && *last_->cost_usd_ticks == *usage->cost_usd_ticks) return;
    }
  }
  last_ = usage;
  host::ProviderEvent e;
  e.kind = "usage";
  e.usage = usage;
  // Called with the mutex held, so events leave in the order they were accepted. The callback must
  // not call Observe on this same observer, since the mutex is not recursive.
  on_event_(e);
}

LiveUsageStore::LiveUsageStore(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  if (!now_ms_) {
    now_ms_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// Gives the age used for eviction. The context time wins over the turn time even when it is older:
// a context at 100 with a turn at 150 counts as 100.
int64_t LiveUsageStore::ObservedAt(const Entry& e) {
  if (e.context) return e.context->observed_at_ms;
  if (e.turn) return e.turn->observed_at_ms;
  if (e.tokens && e.tokens->observed_at_ms) return *e.tokens->observed_at_ms;
  // An entry holding only its fence counts from the moment its turn took it, so that a turn
  // that is running is not the first to go.
  return e.fenced_at_ms;
}

// The caller must hold the mutex. A key already present needs no room, so fencing a known session
// evicts nothing.
void LiveUsageStore::PrepareSlot(const std::string& key) {
  if (entries_.contains(key) || entries_.size() < kMaxLiveUsageEntries) return;
  auto oldest = entries_.begin();
  // The strict comparison leaves ties with the entry that comes first in key order.
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (ObservedAt(it->second) < ObservedAt(oldest->second)) oldest = it;
  // The fence goes with the entry, so a turn whose entry is evicted can no longer record, though
  // it still holds its reference.
  entries_.erase(oldest);
}

LiveUsageFenceRef LiveUsageStore::Fence(std::string_view host_id, std::string_view session_id) {
  const std::string key = Key(host_id, session_id);
  // Read before locking, so a supplied clock function does not run under the store's mutex.
  const int64_t now = now_ms_();
  std::lock_guard hold(mu_);
  // Must precede the lookup below, which inserts the key and would otherwise let the map grow past
  // its limit.
  PrepareSlot(key);
  Entry& e = entries_[key];
  if (!e.fence) {
    e.fence = std::make_shared<LiveUsageFence>();
    e.fenced_at_ms = now;
  }
  return e.fence;
}

bool LiveUsageStore::RecordContext(std::string_view host_id, std::string_view session_id,
                                   const acp::ContextUsage& usage, const LiveUsageFenceRef& fence) {
  if (!fence) return false;
  std::lock_guard hold(mu_);
  auto it = entries_.find(Key(host_id, session_id));
  // Compares pointers. The caller's reference keeps its old fence alive, so a newer fence cannot
  // reuse that address and match by accident.
  if (it == entries_.end() || it->second.fence != fence) return false;
  const Entry& stored = it->second;
  // Order matters just between two estimates, and an equal time is accepted. A reported value
  // replaces an estimate, or is replaced by one, whatever the times.
  if (usage.provenance == "estimated" && stored.context &&
      stored.context->provenance == "estimated" &&
      stored.context->observed_at_ms > usage.observed_at_ms)
    return false;
  // Starting from an empty entry makes the report replace tokens and windows as a group: whatever
  // it lacks disappears. The fence, its time and the turn record are carried over by hand, so a
  // new field that should survive must be copied here as well.
  Entry next;
  next.fence = stored.fence;
  next.fenced_at_ms = stored.fenced_at_ms;
  next.turn = stored.turn;
  ContextUsageProjection c;
  c.provenance = usage.provenance.empty() ? "provider_reported" : usage.provenance;
  c.used = usage.used;
  c.limit = usage.limit;
  c.observed_at_ms = usage.observed_at_ms;
  c.model_id = usage.model_id;
  c.breakdown = usage.breakdown;  // a copy; an empty category list stays an empty list
  next.context = std::move(c);
  if (usage.session_tokens) {
    ProvedUsageProjection t;
    t.provenance = "provider_reported";
    t.input_tokens = usage.session_tokens->input_tokens;
    t.output_tokens = usage.session_tokens->output_tokens;
    t.total_tokens = usage.session_tokens->total_tokens;
    t.observed_at_ms = usage.observed_at_ms;
    next.tokens = std::move(t);
  }
  if (usage.account_window) next.window = WindowOf(*usage.account_window);
  for (const acp::AccountUsageWindow& w : usage.account_windows)
    next.windows.push_back(WindowOf(w));
  // Overwrites the entry that stored refers to, so everything kept from it has to be copied before
  // this line.
  it->second = std::move(next);
  return true;
}

bool LiveUsageStore::RecordTurn(std::string_view host_id, std::string_view session_id,
                                const acp::ProviderTurnUsage& usage,
                                const LiveUsageFenceRef& fence) {
  if (!fence) return false;
  // A turn usage the observer would refuse is not stored either, so that snapshots never serve
  // counts that no event reported.
  if (!ValidPromptUsage(UsageOf(usage))) return false;
  std::lock_guard hold(mu_);
  auto it = entries_.find(Key(host_id, session_id));
  if (it == entries_.end() || it->second.fence != fence) return false;
  ProviderTurnUsageProjection t;
  t.provenance = "provider_reported";
  t.input_tokens = usage.input_tokens;
  t.output_tokens = usage.output_tokens;
  t.total_tokens = usage.total_tokens;
  t.cost_usd_ticks = usage.cost_usd_ticks;
  t.observed_at_ms = usage.observed_at_ms;
  it->second.turn = std::move(t);
  return true;
}

bool LiveUsageStore::Observe(std::string_view host_id, std::string_view session_id,
                             const LiveUsageFenceRef& fence, PromptUsageObserver* observer,
                             const acp::PublicEvent& event) {
  bool recorded = false;
  if (event.context_usage)
    recorded = RecordContext(host_id, session_id, *event.context_usage, fence);
  if (event.provider_turn_usage) {
    // RecordTurn stands on the left so that it runs even when the context was already recorded;
    // the other way round, the short circuit would skip it.
    recorded = RecordTurn(host_id, session_id, *event.provider_turn_usage, fence) || recorded;
    // Runs whatever RecordTurn returned: the observer belongs to the turn and does not depend on
    // the fence.
    if (observer != nullptr) observer->Observe(event.provider_turn_usage);
  }
  return recorded;
}

void LiveUsageStore::Clear(std::string_view host_id, std::string_view session_id) {
  std::lock_guard hold(mu_);
  entries_.erase(Key(host_id, session_id));
}

// The trailing zero byte makes the prefix match whole host names, so clearing "codex" leaves a
// host named "codex2" alone. Fences of the erased entries stop working.
void LiveUsageStore::ClearHost(std::string_view host_id) {
  std::string prefix(host_id);
  prefix.push_back('\0');
  std::lock_guard hold(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.starts_with(prefix))
      it = entries_.erase(it);
    else
      ++it;
  }
}

// An unknown session and one holding just its fence both read as empty. The turn record is left
// out here; Snapshot includes it.
LiveUsageRead LiveUsageStore::LiveUsage(std::string_view host_id, std::string_view session_id) {
  std::lock_guard hold(mu_);
  auto it = entries_.find(Key(host_id, session_id));
  if (it == entries_.end()) return {};
  return {it->second.context, it->second.tokens, it->second.window};
}

LiveUsageSnapshotRead LiveUsageStore::Snapshot(std::string_view host_id,
                                               std::string_view session_id) {
  std::lock_guard hold(mu_);
  auto it = entries_.find(Key(host_id, session_id));
  if (it == entries_.end()) return {};
  const Entry& e = it->second;
  return {e.context, e.tokens, e.turn, e.window, e.windows};
}

size_t LiveUsageStore::Size() {
  std::lock_guard hold(mu_);
  return entries_.size();
}

}  // namespace darovidiz::sessionhost::provider
