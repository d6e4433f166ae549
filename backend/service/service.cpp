/*
 * Builds a Service from its options and supplies small helpers: the checked clock reading, the
 * timestamp key set and the memory tokeniser. New forwards to NewWithOptions, which refuses a null
 * repository before it fills any field. Now later reads whichever clock was stored there.
 */
#include "service/service.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "platform/crypto/crypto.h"
#include "service/memory_recall.h"
#include "service/stream_events.h"

namespace darovidiz::service {

Instant DefaultClock() { return platform::time::SystemClock().Now().TruncateToMicros(); }

Result<Instant> Service::Now() const {
  // Only DefaultClock cuts to microseconds here; an instant from a supplied clock keeps its
  // nanoseconds.
  const Instant t = clock_ != nullptr ? clock_->Now() : DefaultClock();
  // The unset instant, and the zero instant of clocks that count from year 1.
  static const Instant kYearOne = platform::time::FromCivilUTC({1, 1, 1, 0, 0, 0, 0});
  if (t.IsZero() || t == kYearOne) return Fail("clock returned a zero timestamp");
  return t;
}

Result<Service> New(store::Repository* repository) { return NewWithOptions(repository, {}); }

Result<Service> NewWithOptions(store::Repository* repository, Options options) {
  if (repository == nullptr) return Fail("service requires a repository");
  Service s;
  s.repository_ = repository;
  s.clock_ = options.clock;
  // Calling an empty std::function throws std::bad_function_call, so NewID relies on this
  // fallback.
  s.new_id_ =
      options.new_id ? std::move(options.new_id) : IDGenerator(platform::crypto::RandomUUID);
  s.guard_ = std::move(options.guard);
  if (options.memory_recall_streams > 0) {
    s.recall_cache_ = std::make_shared<MemoryRecallCache>(options.memory_recall_streams);
  }
  // history_events counts only when history_streams is above zero; alone it creates no cache.
  if (options.history_streams > 0) {
    s.event_cache_ =
        std::make_shared<StreamEventCache>(options.history_streams, options.history_events);
  }
  if (options.session_scopes > 0) {
    s.scope_memo_ = std::make_shared<SessionScopeMemo>(options.session_scopes);
  }
  return s;
}

const std::array<std::string_view, 15>& RequestTimestampKeys() {
  // Keep these in ascending byte order: IsRequestTimestampKey searches by halves and could miss a
  // misplaced key.
  static const std::array<std::string_view, 15> keys = {
      "captured_at",      "created_at",     "detected_at", "generated_at",      "occurred_at",
      "recorded_at",      "resolved_at",    "started_at",  "status_changed_at", "terminal_at",
      "transaction_from", "transaction_to", "updated_at",  "valid_from",        "valid_to"};
  return keys;
}

bool IsRequestTimestampKey(std::string_view key) {
  const auto& keys = RequestTimestampKeys();
  return std::binary_search(keys.begin(), keys.end(), key);
}

std::vector<std::string> MemoryTokens(std::string_view text) {
  static const RE2 pattern("([\\pL\\pN_\\-]+)");
  std::vector<std::string> out;
  // FindAndConsume moves this view past each match, so "a-b, c" yields "a-b", then "c", then ends
  // the loop.
  re2::StringPiece input(text.data(), text.size());
  std::string token;
  while (RE2::FindAndConsume(&input, pattern, &token)) out.push_back(token);
  return out;
}

}  // namespace darovidiz::service
