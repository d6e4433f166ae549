/*
 * Holds turn outcomes in memory, one per turn id, and retries each until the writer reports kDone.
 * Add starts a background thread when none runs; it makes a round after each interval and ends
 * once the map is empty. Flush makes the same round on the calling thread. write_mu_ admits one
 * round at a time and is taken before mu_, which is free during a write.
 */
#include "sessionhost/host/turns/unrecorded_outcomes.h"

#include <utility>
#include <vector>

namespace darovidiz::sessionhost::host {

UnrecordedOutcomes::UnrecordedOutcomes(Writer write, std::chrono::milliseconds interval)
    : write_(std::move(write)), interval_(interval) {}

UnrecordedOutcomes::~UnrecordedOutcomes() { Stop(); }

bool UnrecordedOutcomes::Add(UnrecordedOutcome outcome) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (!outcomes_.contains(outcome.turn_id) && outcomes_.size() >= kMaxOutcomes) return false;
    std::string key = outcome.turn_id;
    outcomes_.insert_or_assign(std::move(key), std::move(outcome));
    if (!running_) {
      // A retrier that ended after its last outcome is joined before the next one starts.
      finished = std::move(retrier_);
      running_ = true;
      // retrier_ is empty after the move above; assigning over a joinable std::thread would
      // terminate the process.
      retrier_ = std::thread([this] { Run(); });
    }
  }
  if (finished.joinable()) finished.join();
  wake_.notify_all();
  return true;
}

std::optional<UnrecordedOutcome> UnrecordedOutcomes::Find(std::string_view turn_id) const {
  std::lock_guard lock(mu_);
  auto it = outcomes_.find(turn_id);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

size_t UnrecordedOutcomes::Size() const {
  std::lock_guard lock(mu_);
  return outcomes_.size();
}

void UnrecordedOutcomes::Flush(std::string_view session_id) {
  {
    std::lock_guard lock(mu_);
    if (outcomes_.empty()) return;
  }
  std::lock_guard writing(write_mu_);
  Round(session_id);
}

void UnrecordedOutcomes::Round(std::string_view session_id) {
  std::vector<UnrecordedOutcome> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, o] : outcomes_)
      if (session_id.empty() || o.session_id == session_id) due.push_back(o);
  }
  for (UnrecordedOutcome& o : due) {
    const Written w = write_(o);
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(o.turn_id);
    if (it == outcomes_.end()) continue;
    if (w == Written::kDone) {
      outcomes_.erase(it);
    } else {
      // Carries what the writer changed in the copy over to the next attempt.
      it->second.budget = std::move(o.budget);
      it->second.journalled = o.journalled;
    }
  }
}

void UnrecordedOutcomes::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_ && !outcomes_.empty()) {
    // Only Stop cuts this wait short; a newly added outcome waits out the interval.
    wake_.wait_for(lock, interval_, [this] { return stopped_; });
    if (stopped_) break;
    lock.unlock();
    {
      std::lock_guard writing(write_mu_);
      Round("");
    }
    lock.lock();
  }
  // Cleared under the same lock that saw the map empty, so a later Add starts a new thread.
  running_ = false;
}

void UnrecordedOutcomes::Stop() {
  std::thread retrier;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    retrier = std::move(retrier_);
  }
  wake_.notify_all();
  // Waits for a round under way to end; outcomes still unwritten stay in the map.
  if (retrier.joinable()) retrier.join();
}

}  // namespace darovidiz::sessionhost::host
