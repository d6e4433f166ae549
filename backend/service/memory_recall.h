// The recall index: the memories of one root stream with every revision decoded and tokenised,
// built once from the database and kept while the stream version it was built at is the stream's
// current one (every write to a stream's memories or conflicts advances that version, whichever
// process makes it), and a bounded cache of such indexes, the least recently used dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct MemoryRecallIndex {
  std::vector<MemoryRecallMemory> memories;  // in the database's order
  // Every token of the stream's revisions and its id. Ids follow the number of revisions holding
  // the token (fewest first), then the token's bytes: ascending ids list a set's rarest tokens
  // first.
  std::unordered_map<std::string, uint32_t> token_ids;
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
