// The outcomes of turns that ended while the store could not take writes (a full disk): each
// turn ended in memory, failed with "progress_persistence_failed", and the end of its budget
// reservation, its receipt, its terminal journal entry and the release of its admission are
// written once the store takes writes again.
// Until then the host answers the turn's status and cancel from here, and a new turn of the
// session first tries the writes of its session.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtimepolicy/controller/host_ports.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionhost::host {

// The end of a turn's budget reservation that the ledger could not take: settled with the
// outcome when one is given, else released with the reason.
struct UnrecordedBudget {
  runtimepolicy::controller::BudgetPreparedTurn reservation;
  std::optional<runtimepolicy::controller::BudgetOutcome> settlement;
  std::string release_reason;
};

struct UnrecordedOutcome {
  std::string turn_id;  // the canonical turn id: the table's key
  sessionjournal::Identity identity;
  std::string receipt;  // the failed accepted-turn receipt, as the journal keeps it
  std::string session_id;
  std::string admission_id;
  int64_t generation = 0;  // the admission's: the generation a cancel of the turn names
  // The reservation still to be ended; written before the journal, as a recorded turn's is.
  std::optional<UnrecordedBudget> budget;
  bool journalled = false;  // the journal holds the receipt; the release is left
};

class UnrecordedOutcomes {
 public:
  // What a write of one outcome came to: done (written, or never writable: it leaves the table)
  // or to be tried again later (the store still refuses writes for want of space).
  enum class Written { kDone, kRetry };
  using Writer = std::function<Written(UnrecordedOutcome&)>;

  // write runs on the retrier's thread and on callers of Flush, one at a time; interval is the
  // pause between the retrier's rounds.
  UnrecordedOutcomes(Writer write, std::chrono::milliseconds interval);
  ~UnrecordedOutcomes();
  UnrecordedOutcomes(const UnrecordedOutcomes&) = delete;
  UnrecordedOutcomes& operator=(const UnrecordedOutcomes&) = delete;

  // Keeps the outcome (one per turn: a later one for the same turn replaces it) and starts the
  // retrier when it is not running. Refused (false) once stopped, or while kMaxOutcomes are kept.
  bool Add(UnrecordedOutcome outcome);
  // The outcome kept for the turn, if any.
  std::optional<UnrecordedOutcome> Find(std::string_view turn_id) const;
  // Tries the writes of the session's outcomes now, on the caller's thread.
  void Flush(std::string_view session_id);
  size_t Size() const;
  // Ends the retrier and joins it; what is still kept is left to the start-up recovery of the
  // next process, which settles open journal entries and admissions.
  void Stop();

  static constexpr size_t kMaxOutcomes = 4096;

 private:
  void Run();
  // One round over the outcomes of session_id (all when empty); write_mu_ held.
  void Round(std::string_view session_id);

  const Writer write_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;  // guards outcomes_, stopped_, running_
  std::condition_variable wake_;
  std::map<std::string, UnrecordedOutcome, std::less<>> outcomes_;
  bool stopped_ = false;
  bool running_ = false;
  std::mutex write_mu_;  // one write at a time; taken before mu_
  std::thread retrier_;
};

}  // namespace darovidiz::sessionhost::host
