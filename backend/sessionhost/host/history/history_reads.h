// The history reads of a session: its recent turns as a public thread history, and the verified
// edits of its journalled turns.
#pragma once

#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class HistoryReads {
 public:
  explicit HistoryReads(Host& host) : host_(host) {}
  HistoryReads(const HistoryReads&) = delete;
  HistoryReads& operator=(const HistoryReads&) = delete;

  // The session's own recent turns, newest first, as a bounded, masked and sanitised public
  // history of at most limit turns (0 means 3; above 50 or negative kErrInvalidRequest, as is a
  // scope of another workspace or actor). A side or child session is kErrNotFound; a session
  // the runtime store does not know has no turns. Holds the session's reset lock for reading.
  Result<canonical::Value> ReadThread(const sync::Context& ctx, int64_t limit,
                                      const ThreadScope& scope);
  // ReadThread for a caller that holds the session's reset lock already (a turn preparation).
  Result<canonical::Value> ReadThreadUnderResetLock(const sync::Context& ctx, int64_t limit,
                                                    const ThreadScope& scope);
  // The verified edits of the session's newest 50 journalled turns, oldest first, narrowed to
  // goal_id when given; a session the runtime store does not know gives a "not_started" review.
  Result<EditReview> ReviewEdits(const sync::Context& ctx, std::string_view session_id,
                                 std::string_view goal_id);

 private:
  // The thread history, taking the session's reset lock for reading when asked to.
  Result<canonical::Value> ReadThreadHeld(const sync::Context& ctx, int64_t limit,
                                          const ThreadScope& scope, bool take_reset_lock);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
