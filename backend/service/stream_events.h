// The decoded events of root streams kept between reads. A history read still reads every row it
// answers from (id and stored payload, in sequence order); an event whose stored bytes equal the
// ones it was decoded from is taken from here instead of being decoded and checked again. A row
// edited in place, by this process or another, no longer matches and is decoded afresh, so what is
// kept never answers for bytes it was not made from, whether or not the transaction that read
// them committed. What is kept is bounded by a number of streams and a number of events in all,
// the least recently used stream dropped first; a read of a whole stream drops the events of it
// that the read did not meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/event.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// One stored event as decoded from its row: the strictly decoded "event" member, the owner list
// beside it (when the payload has one) and, for an event whose history projection does not
// depend on the reader, that projection with its canonical text and digest.
struct DecodedStreamEvent {
  std::string row_id;
  platform::sql::Value payload;  // the stored bytes it was decoded from
  domain::EventRecord event;
  std::optional<canonical::Value> private_owners;  // "_private_conflict_owner_ids"
  // Set when the projection is the same for every reader that may see the event.
  std::optional<domain::EventRecord> fixed_projection;
  std::string projection_text;    // its canonical text in the stored (normalised) form
  std::string projection_digest;  // canonical::Sum of its canonical value

  // Whether this is the event of the row: the same id, decoded from the same bytes.
  bool Holds(std::string_view id, const platform::sql::ValueView& bytes) const {
    return row_id == id && bytes.Is(payload);
  }
};

// What a pass over a read's events looks at of each: its row (Holds) or its fixed projection.
enum class StreamEventPart { kRow, kProjection };

// Asks the processor to fetch, while the event at i is handled, what the pass will look at of
// the next ones: the part of the event after next (to learn where the next one's own bytes
// lie), and those bytes of the next one. A long stream's kept events lie far apart in memory
// and are met one after the other, so without this each one waits on memory in turn.
void PrefetchAhead(const std::vector<std::shared_ptr<const DecodedStreamEvent>>& events, size_t i,
                   StreamEventPart part);

// Decodes a stored row: a payload that is a canonical object whose "event" decodes strictly.
errors::Result<std::shared_ptr<const DecodedStreamEvent>> DecodeStreamEvent(
    std::string_view row_id, platform::sql::Value payload);

// The events of root streams by workspace, root and row id; safe for concurrent use.
class StreamEventCache {
 public:
  // capacity: the most streams kept; events: the most events kept in all (the stream read last
  // is kept whole whatever its size).
  StreamEventCache(size_t capacity, size_t events) : capacity_(capacity), max_events_(events) {}

  // The kept event of the stream's row, or null where none is kept or the kept one was decoded
  // from other bytes than the row's. position: the row's place in a read of the whole stream
  // (where the last such read met it is looked at first), or kNoPosition.
  static constexpr size_t kNoPosition = static_cast<size_t>(-1);
  std::shared_ptr<const DecodedStreamEvent> Find(std::string_view workspace,
                                                 std::string_view root_goal_id,
                                                 std::string_view row_id,
                                                 const platform::sql::ValueView& payload,
                                                 size_t position);
  std::shared_ptr<const DecodedStreamEvent> Find(std::string_view workspace,
                                                 std::string_view root_goal_id,
                                                 std::string_view row_id,
                                                 const platform::sql::Value& payload,
                                                 size_t position) {
    return Find(workspace, root_goal_id, row_id,
                platform::sql::ValueView{payload.kind, payload.int64, payload.real, payload.bytes},
                position);
  }
  // The events the last read of the whole stream met, in its order, or null when none are kept;
  // the stream counts as used. A read of the whole stream tests its rows against these (Holds)
  // without coming back here for each; a row they do not hold is asked of Find.
  using Order = std::vector<std::shared_ptr<const DecodedStreamEvent>>;
  std::shared_ptr<const Order> LastOrder(std::string_view workspace, std::string_view root_goal_id);
  // Keeps the events of one read of the stream, of which those at the positions decoded were
  // decoded by the read. After a read of the whole stream (whole) the stream keeps no event the
  // read did not meet; a partial read only adds.
  void Put(std::string_view workspace, std::string_view root_goal_id,
           const std::vector<std::shared_ptr<const DecodedStreamEvent>>& events,
           const std::vector<size_t>& decoded, bool whole);
  size_t streams() const;
  size_t events() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Key = std::pair<std::string, std::string>;
  using Events = std::unordered_map<std::string, std::shared_ptr<const DecodedStreamEvent>,
                                    TextHash, std::equal_to<>>;
  struct Entry {
    Key key;
    Events events;
    // The events of the last read of the whole stream, in its order (null before one).
    std::shared_ptr<const Order> order;
  };

  const size_t capacity_;
  const size_t max_events_;
  mutable std::mutex mu_;
  size_t events_ = 0;         // kept in all
  std::list<Entry> entries_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator, std::less<>> by_stream_;
  // The stream of the last Find, which a read asks again row after row.
  std::list<Entry>::iterator last_ = entries_.end();

  // Makes the stream's entry last_ and the most recently used: false when none is kept.
  bool Use(std::string_view workspace, std::string_view root_goal_id);
};

}  // namespace darovidiz::service
