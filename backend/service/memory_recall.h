// The recall index: the memories of one root stream with every revision decoded and tokenised,
// built once from the database and kept while the stream version it was built at is the stream's
// current one (every write to a stream's memories or conflicts advances that version, whichever
// process makes it), and a bounded cache of such indexes, the least recently used dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "service/memory_rows.h"
#include "store/store.h"

namespace darovidiz::service {

struct MemoryRecallRevision {
  int64_t revision = 0;
  std::string created_at;  // as stored
  domain::MemoryRecord record;
  std::string kind;  // the payload's kind, empty without a payload
  // The payload's tokens (MemoryPayloadTokens): their number, and the distinct ones as ids of
  // MemoryRecallIndex::token_ids in ascending order with the occurrences of each.
  size_t length = 0;
  std::vector<uint32_t> token_ids;
  std::vector<uint32_t> occurrences;
};

struct MemoryRecallMemory {
  MemoryRow row;
  std::string created_at;                       // as stored
  std::vector<MemoryRecallRevision> revisions;  // newest revision first
};

// What a query's filter reads of one memory, side by side for every memory of the stream: texts
// as ids (MemoryRecallIndex::labels, kMemoryRecallAbsent for an absent column) and the creation
// time as its rank among the stream's creation texts.
inline constexpr uint32_t kMemoryRecallAbsent = static_cast<uint32_t>(-1);
struct MemoryRecallRowKey {
  uint32_t created = 0;
  uint32_t goal = kMemoryRecallAbsent;
  uint32_t visibility = 0;
  uint32_t owner = kMemoryRecallAbsent;
  uint32_t kind = 0;
  uint32_t canonical_key = 0;
  // Its revisions: slots [first_slot, first_slot + slot_count), newest first.
  uint32_t first_slot = 0;
  uint32_t slot_count = 0;
};

// What a query's filter and ranking read of one revision.
struct MemoryRecallSlot {
  const MemoryRecallRevision* revision = nullptr;
  uint32_t created = 0;  // rank of the revision's creation text
  uint32_t status = 0;   // the record's status as a label id
  size_t length = 0;     // the revision's number of tokens
  // The memory id's position among the stream's memory ids in byte order.
  uint32_t id_rank = 0;
  bool private_to_owner = false;  // visibility "agent_private": who may see it depends on the actor
  bool open_ended = true;         // no validity end
  Instant valid_from;
  Instant valid_to;
};

// One revision holding a token, and how often.
struct MemoryRecallPosting {
  uint32_t slot = 0;
  uint32_t occurrences = 0;
};

// Hashes texts held as strings or views alike, for lookups by view.
struct MemoryRecallTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Built in place and never copied: slots and memory_positions point into memories.
struct MemoryRecallIndex {
  MemoryRecallIndex() = default;
  MemoryRecallIndex(const MemoryRecallIndex&) = delete;
  MemoryRecallIndex& operator=(const MemoryRecallIndex&) = delete;

  std::vector<MemoryRecallMemory> memories;  // in the database's order
  // Every token of the stream's revisions and its id. Ids follow the number of revisions holding
  // the token (fewest first), then the token's bytes: ascending ids list a set's rarest tokens
  // first.
  std::unordered_map<std::string, uint32_t> token_ids;

  std::vector<MemoryRecallRowKey> rows;  // beside memories
  std::vector<MemoryRecallSlot> slots;   // the revisions, memory by memory
  // The distinct creation texts of memories and revisions, ascending: a rank compares with
  // another as the texts do.
  std::vector<std::string> created_texts;
  // The ids of the texts of the filtered columns and of the statuses.
  std::unordered_map<std::string, uint32_t, MemoryRecallTextHash, std::equal_to<>> labels;
  // Positions in memories by memory id (views of the ids memories holds).
  std::unordered_map<std::string_view, uint32_t> memory_positions;
  // The revisions holding token id t: postings[posting_starts[t] .. posting_starts[t + 1]), in
  // ascending slot order.
  std::vector<uint32_t> posting_starts;
  std::vector<MemoryRecallPosting> postings;

  // The id of a label, or kMemoryRecallAbsent for a text no column holds.
  uint32_t Label(std::string_view text) const;
  // How many creation texts are at or before text: a creation of rank r is at or before text
  // when r is below this number.
  uint32_t CreatedUpTo(std::string_view text) const;
};

// The index of the root stream as the transaction sees it.
errors::Result<std::shared_ptr<const MemoryRecallIndex>> BuildMemoryRecallIndex(
    store::Tx& tx, std::string_view workspace, std::string_view root_goal_id);

// Indexes by root stream and the stream version they were built at; safe for concurrent use.
class MemoryRecallCache {
 public:
  explicit MemoryRecallCache(size_t capacity) : capacity_(capacity) {}

  // The stream's index built at stream_version, or null (an index of another version is
  // dropped).
  std::shared_ptr<const MemoryRecallIndex> Find(std::string_view workspace,
                                                std::string_view root_goal_id,
                                                int64_t stream_version);
  // Keeps the index as the stream's at stream_version, dropping the least recently used stream
  // beyond the capacity.
  void Put(std::string_view workspace, std::string_view root_goal_id, int64_t stream_version,
           std::shared_ptr<const MemoryRecallIndex> index);
  size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    Key key;
    int64_t stream_version = 0;
    std::shared_ptr<const MemoryRecallIndex> index;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator, std::less<>> by_stream_;
};

}  // namespace darovidiz::service
