/*
 * Turns stored rows into shared, read-only events and keeps them per stream behind one mutex. Find
 * and LastOrder both go through Use, which moves the stream to the front of the list and remembers
 * it in last_; Put adds what a read decoded and then drops streams from the back. The map's
 * iterators, last_ and the running count events_ all describe that one list, so they have to
 * change together. PrefetchAhead stands apart: it takes no lock and alters nothing.
 */
#include "service/stream_events.h"

#include <cstdint>

#include "internal/canonical/canonical.h"
#include "service/history.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

// A failing step returns its error at once, so no half-filled event gets out. When
// FixedHistoryProjection gives nothing, the projection, its text and its digest all stay empty
// together.
errors::Result<std::shared_ptr<const DecodedStreamEvent>> DecodeStreamEvent(
    std::string_view row_id, platform::sql::Value payload) {
  StoredEvent stored = DZ_TRY(DecodeStoredEvent(payload));
  auto out = std::make_shared<DecodedStreamEvent>();
  if (const canonical::Value* owners = stored.stored.Find("_private_conflict_owner_ids")) {
    out->private_owners = *owners;
  }
  // This reads stored.event and so has to run before the event is moved into the result below.
  if (std::optional<domain::EventRecord> projected = FixedHistoryProjection(stored.event)) {
    const canonical::Value value = DZ_TRY(domain::Canonical(*projected));
    out->projection_text = DZ_TRY(EncodeCanonical(value));
    out->projection_digest = DZ_TRY(canonical::Sum(value));
    out->fixed_projection = std::move(projected);
  }
  out->row_id = std::string(row_id);
  out->event = std::move(stored.event);
  out->payload = std::move(payload);
  return std::shared_ptr<const DecodedStreamEvent>(std::move(out));
}

namespace {

constexpr size_t kLine = 64;

void PrefetchBytes(const void* at, size_t size) {
  const char* p = static_cast<const char*>(at);
  // One hint per 64 bytes: a size of 130 asks at offsets 0, 64 and 128, and a size of 0 asks for
  // nothing.
  for (size_t off = 0; off < size; off += kLine) __builtin_prefetch(p + off);
}

}  // namespace

void PrefetchAhead(const std::vector<std::shared_ptr<const DecodedStreamEvent>>& events, size_t i,
                   StreamEventPart part) {
  // The index is added to rather than the size subtracted from, so a list shorter than two cannot
  // wrap around. With five events and i at 3, only the next one is fetched.
  if (i + 2 < events.size()) {
    const DecodedStreamEvent* after = events[i + 2].get();
    if (part == StreamEventPart::kRow) {
      // From the count its shared pointer keeps just before it to the row's id and bytes.
      const uintptr_t from = reinterpret_cast<uintptr_t>(after) - 2 * sizeof(long);
      PrefetchBytes(reinterpret_cast<const void*>(from),
                    reinterpret_cast<uintptr_t>(&after->event) - from);
    } else {
      // Where its parts lie is known without reading it; whether it has a projection is not.
      PrefetchBytes(&after->event.event_type, sizeof after->event.event_type);
      PrefetchBytes(&after->private_owners, sizeof after->private_owners);
      PrefetchBytes(&after->fixed_projection, sizeof after->fixed_projection);
    }
  }
  if (i + 1 >= events.size()) return;
  // This reads the next event itself. In a pass that goes up one by one its parts were asked for a
  // step earlier, when it was the event after next.
  const DecodedStreamEvent& next = *events[i + 1];
  if (part == StreamEventPart::kRow) {
    PrefetchBytes(next.row_id.data(), next.row_id.size());
    PrefetchBytes(next.payload.bytes.data(), next.payload.bytes.size());
  } else if (next.fixed_projection) {
    const domain::EventRecord& e = *next.fixed_projection;
    PrefetchBytes(e.event_id.data(), e.event_id.size());
    // An empty object has no first member whose address could be taken.
    if (!e.payload.empty()) {
      PrefetchBytes(&*e.payload.begin(), e.payload.size() * sizeof(canonical::Object::Member));
    }
  }
}

std::shared_ptr<const DecodedStreamEvent> StreamEventCache::Find(
    std::string_view workspace, std::string_view root_goal_id, std::string_view row_id,
    const platform::sql::ValueView& payload, size_t position) {
  std::lock_guard lock(mu_);
  if (!Use(workspace, root_goal_id)) return nullptr;
  // kNoPosition is the largest size_t, so it fails this test and goes straight to the lookup by
  // id.
  if (last_->order && position < last_->order->size()) {
    const std::shared_ptr<const DecodedStreamEvent>& at = (*last_->order)[position];
    if (at->Holds(row_id, payload)) return at;
  }
  // The order can miss a row that is kept, because a partial read added it or because rows have
  // shifted, so the map is asked next. A matching id with other bytes still gives null.
  auto found = last_->events.find(row_id);
  if (found == last_->events.end() || !payload.Is(found->second->payload)) return nullptr;
  return found->second;
}

std::shared_ptr<const StreamEventCache::Order> StreamEventCache::LastOrder(
    std::string_view workspace, std::string_view root_goal_id) {
  std::lock_guard lock(mu_);
  if (!Use(workspace, root_goal_id)) return nullptr;
  return last_->order;
}

bool StreamEventCache::Use(std::string_view workspace, std::string_view root_goal_id) {
  // Calls for the same stream in a row skip the map. The end test comes first because end() cannot
  // be dereferenced; an unknown stream leaves last_ and the order of use alone.
  if (last_ == entries_.end() || last_->key.first != workspace ||
      last_->key.second != root_goal_id) {
    auto it = by_stream_.find(Key(workspace, root_goal_id));
    if (it == by_stream_.end()) return false;
    last_ = it->second;
  }
  // Splicing relinks the node without copying it, so the iterators in by_stream_ and last_ stay
  // valid.
  entries_.splice(entries_.begin(), entries_, last_);
  return true;
}

void StreamEventCache::Put(std::string_view workspace, std::string_view root_goal_id,
                           const std::vector<std::shared_ptr<const DecodedStreamEvent>>& events,
                           const std::vector<size_t>& decoded, bool whole) {
  // capacity_ is const, so it can be read before the lock is taken.
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  Key key(workspace, root_goal_id);
  auto it = by_stream_.find(key);
  if (it == by_stream_.end()) {
    entries_.push_front(Entry{key, {}, {}});
    it = by_stream_.emplace(std::move(key), entries_.begin()).first;
  } else {
    entries_.splice(entries_.begin(), entries_, it->second);
  }
  Events& kept = it->second->events;
  // The stream's old count comes out here and its new one goes in below, so rereading three kept
  // events takes the total from 3 to 0 and back to 3.
  events_ -= kept.size();
  for (size_t i : decoded) kept.insert_or_assign(events[i]->row_id, events[i]);
  if (whole && kept.size() != events.size()) {
    // The stream holds events this read did not meet: keep only the read's.
    Events fresh;
    fresh.reserve(events.size());
    for (const auto& e : events) fresh.insert_or_assign(e->row_id, e);
    kept = std::move(fresh);
  }
  // An order is replaced and never edited, so one that LastOrder handed out stays as it was. The
  // comparison is of pointers: the same events keep the same order object.
  if (whole && (!it->second->order || *it->second->order != events)) {
    it->second->order = std::make_shared<const Order>(events);
  }
  events_ += kept.size();
  // The stream just put is at the front, and the event bound applies only while another stream is
  // left, so it survives even when it exceeds that bound alone.
  while (entries_.size() > capacity_ || (entries_.size() > 1 && events_ > max_events_)) {
    events_ -= entries_.back().events.size();
    // last_ would dangle once its entry is popped, so it goes back to end(), which Use tests for.
    // The map entry is erased before the pop because its key is read from the list entry.
    if (last_ == std::prev(entries_.end())) last_ = entries_.end();
    by_stream_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

size_t StreamEventCache::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

size_t StreamEventCache::streams() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace darovidiz::service
