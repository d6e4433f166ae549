/*
 * Builds the in-memory recall index of one root stream and keeps a bounded number of such indexes
 * for reuse. The build reads memories and revisions through one transaction, tokenises each
 * revision, numbers the tokens by rarity, and only then derives the flat tables used for filtering
 * and ranking. That order matters, because the tables hold pointers and views into the memories,
 * which must no longer move. The cache pairs a recency list with a map of iterators into it, both
 * guarded by one mutex, and hands out shared ownership of indexes.
 */
#include "service/memory_recall.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "service/memory_rank.h"

namespace darovidiz::service {

namespace {

// The rows, slots, labels, creation ranks and postings of an index whose memories and
// revisions are in place.
void BuildFilterTables(MemoryRecallIndex& index) {
  // Memories and revisions share one set of creation texts, so their ranks can be compared with
  // each other and with one bound.
  for (const MemoryRecallMemory& m : index.memories) {
    index.created_texts.push_back(m.created_at);
    for (const MemoryRecallRevision& r : m.revisions) index.created_texts.push_back(r.created_at);
  }
  std::sort(index.created_texts.begin(), index.created_texts.end());
  index.created_texts.erase(std::unique(index.created_texts.begin(), index.created_texts.end()),
                            index.created_texts.end());
  // Gives the exact position, since every text passed in was collected above. With distinct texts
  // a, b, c the rank of c is 2, however many rows carry b.
  const auto rank = [&](const std::string& text) {
    return static_cast<uint32_t>(
        std::lower_bound(index.created_texts.begin(), index.created_texts.end(), text) -
        index.created_texts.begin());
  };
  // The size is read before the insertion, so ids run 0, 1, 2 in order of first appearance, and a
  // repeated text gets the id it already has. All columns draw from this one table.
  const auto label = [&](const std::string& text) {
    return index.labels.try_emplace(text, static_cast<uint32_t>(index.labels.size())).first->second;
  };
  const auto optional_label = [&](const std::optional<std::string>& text) {
    return text ? label(*text) : kMemoryRecallAbsent;
  };

  index.rows.reserve(index.memories.size());
  index.memory_positions.reserve(index.memories.size());
  for (size_t i = 0; i < index.memories.size(); ++i) {
    const MemoryRecallMemory& m = index.memories[i];
    index.memory_positions.emplace(m.row.id, static_cast<uint32_t>(i));
    MemoryRecallRowKey key;
    key.created = rank(m.created_at);
    key.goal = optional_label(m.row.goal_id);
    key.visibility = label(m.row.visibility);
    key.owner = optional_label(m.row.owner_id);
    key.kind = label(m.row.kind);
    key.canonical_key = label(m.row.canonical_key);
    // Taken before this memory's slots are appended, so it marks the start of its run. A memory
    // without revisions gets a count of 0.
    key.first_slot = static_cast<uint32_t>(index.slots.size());
    key.slot_count = static_cast<uint32_t>(m.revisions.size());
    index.rows.push_back(key);
    for (const MemoryRecallRevision& r : m.revisions) {
      MemoryRecallSlot slot;
      // Points into the memory's revision list, so that list must not grow or be reordered from
      // here on.
      slot.revision = &r;
      slot.created = rank(r.created_at);
      slot.status = label(r.record.status);
      slot.length = r.length;
      slot.private_to_owner = domain::IsAgentPrivate(r.record.visibility);
      slot.valid_from = r.record.temporal.valid_from;
      slot.open_ended = !r.record.temporal.valid_to;
      if (r.record.temporal.valid_to) slot.valid_to = *r.record.temporal.valid_to;
      index.slots.push_back(slot);
    }
  }

  // Ranks of the records' memory ids in byte order.
  std::vector<uint32_t> by_id(index.slots.size());
  std::iota(by_id.begin(), by_id.end(), uint32_t{0});
  const auto id_of = [&](uint32_t s) -> const std::string& {
    return index.slots[s].revision->record.memory_id;
  };
  std::sort(by_id.begin(), by_id.end(),
            [&](uint32_t a, uint32_t b) { return id_of(a) < id_of(b); });
  uint32_t id_rank = 0;
  for (size_t i = 0; i < by_id.size(); ++i) {
    // The rank rises only when the id changes, so all revisions of one memory share it: m-1, m-1,
    // m-2 get 0, 0, 1.
    if (i > 0 && id_of(by_id[i - 1]) != id_of(by_id[i])) ++id_rank;
    index.slots[by_id[i]].id_rank = id_rank;
  }

  // Postings, slot by slot, so that each token's list is in ascending slot order.
  index.posting_starts.assign(index.token_ids.size() + 1, 0);
  for (const MemoryRecallSlot& slot : index.slots) {
    // Counts are kept one place to the right, so that the running sum turns them into starts.
    // Tokens held by 2, 0 and 3 revisions give 0, 2, 0, 3, then 0, 2, 2, 5, where the last is the
    // total.
    for (uint32_t id : slot.revision->token_ids) ++index.posting_starts[id + 1];
  }
  for (size_t t = 1; t < index.posting_starts.size(); ++t) {
    index.posting_starts[t] += index.posting_starts[t - 1];
  }
  index.postings.resize(index.posting_starts.back());
  // A separate write cursor for each token, because filling advances it while posting_starts must
  // keep the starts.
  std::vector<uint32_t> fill(index.posting_starts.begin(), index.posting_starts.end() - 1);
  for (size_t s = 0; s < index.slots.size(); ++s) {
    const MemoryRecallRevision& r = *index.slots[s].revision;
    for (size_t j = 0; j < r.token_ids.size(); ++j) {
      index.postings[fill[r.token_ids[j]]++] =
          MemoryRecallPosting{static_cast<uint32_t>(s), r.occurrences[j]};
    }
  }
}

}  // namespace

errors::Result<std::shared_ptr<const MemoryRecallIndex>> BuildMemoryRecallIndex(
    store::Tx& tx, std::string_view workspace, std::string_view root_goal_id) {
  errors::Result<std::vector<MemoryStreamRow>> rows = MemoryStreamRows(tx, workspace, root_goal_id);
  if (!rows) return errors::Fail(rows.error());
  errors::Result<std::vector<MemoryStreamRevision>> revisions =
      MemoryStreamRevisions(tx, workspace, root_goal_id);
  if (!revisions) return errors::Fail(revisions.error());

  auto index = std::make_shared<MemoryRecallIndex>();
  index->memories.reserve(rows->size());
  std::unordered_map<std::string_view, size_t> position;
  for (MemoryStreamRow& row : *rows) {
    MemoryRecallMemory m;
    m.row = std::move(row.row);
    m.created_at = std::move(row.created_at);
    index->memories.push_back(std::move(m));
  }
  // Views are taken only once the memories are in their final places, since moving a string can
  // move its characters too.
  for (size_t i = 0; i < index->memories.size(); ++i) {
    position.emplace(index->memories[i].row.id, i);
  }

  // The tokens of every revision, then their ids in order of rarity. Each revision is built in
  // its place among its memory's revisions; where points at it.
  std::vector<std::vector<std::string>> tokens;
  tokens.reserve(revisions->size());
  // Positions rather than pointers, because a later revision may make its memory's list
  // reallocate.
  std::vector<std::pair<size_t, size_t>> where;
  where.reserve(revisions->size());
  std::unordered_map<std::string, size_t> holders;
  for (MemoryStreamRevision& r : *revisions) {
    auto at = position.find(r.memory_id);
    // A revision whose memory is not among the rows is left out, and its tokens do not count
    // towards rarity.
    if (at == position.end()) continue;
    std::vector<MemoryRecallRevision>& list = index->memories[at->second].revisions;
    where.emplace_back(at->second, list.size());
    MemoryRecallRevision& rev = list.emplace_back();
    rev.revision = r.revision;
    rev.created_at = std::move(r.created_at);
    rev.record = std::move(r.record);
    if (rev.record.payload) rev.kind = rev.record.payload->Kind();
    std::vector<std::string> t = MemoryPayloadTokens(rev.record);
    // Counted before duplicates go. Tokens b, a, b give length 3, then the distinct a, b with
    // occurrences 1, 2.
    rev.length = t.size();
    std::sort(t.begin(), t.end());
    for (auto it = t.begin(); it != t.end();) {
      auto end = std::find_if(it, t.end(), [&](const std::string& s) { return s != *it; });
      // Each run of equal tokens is met once per revision, so this counts revisions, not
      // occurrences.
      ++holders[*it];
      rev.occurrences.push_back(static_cast<uint32_t>(end - it));
      it = end;
    }
    t.erase(std::unique(t.begin(), t.end()), t.end());
    tokens.push_back(std::move(t));
  }
  std::vector<std::pair<size_t, const std::string*>> order;
  order.reserve(holders.size());
  for (const auto& [token, count] : holders) order.emplace_back(count, &token);
  // Tokens are distinct, so the byte comparison settles every tie and the ids do not depend on
  // hash order. With alpha in 3 revisions and beta and gamma in 1 each, beta gets 0, gamma 1 and
  // alpha 2.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  index->token_ids.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    index->token_ids.emplace(*order[i].second, static_cast<uint32_t>(i));
  }
  std::vector<std::pair<uint32_t, uint32_t>> by_id;
  for (size_t k = 0; k < where.size(); ++k) {
    MemoryRecallRevision& rev = index->memories[where[k].first].revisions[where[k].second];
    // Distinct tokens in byte order beside their occurrences; reordered by id together.
    by_id.clear();
    for (size_t j = 0; j < tokens[k].size(); ++j) {
      by_id.emplace_back(index->token_ids.at(tokens[k][j]), rev.occurrences[j]);
    }
    std::sort(by_id.begin(), by_id.end());
    rev.token_ids.resize(by_id.size());
    for (size_t j = 0; j < by_id.size(); ++j) {
      rev.token_ids[j] = by_id[j].first;
      rev.occurrences[j] = by_id[j].second;
    }
  }
  for (MemoryRecallMemory& m : index->memories) {
    // Sorted only now, because the positions in where refer to the order in which revisions were
    // appended.
    std::sort(m.revisions.begin(), m.revisions.end(),
              [](const MemoryRecallRevision& a, const MemoryRecallRevision& b) {
                return a.revision > b.revision;
              });
  }
  BuildFilterTables(*index);
  return std::shared_ptr<const MemoryRecallIndex>(std::move(index));
}

uint32_t MemoryRecallIndex::Label(std::string_view text) const {
  auto it = labels.find(text);
  return it == labels.end() ? kMemoryRecallAbsent : it->second;
}

// Counts texts not greater than the given one, which need not be present: with a and c stored, b
// gives 1 and c gives 2.
uint32_t MemoryRecallIndex::CreatedUpTo(std::string_view text) const {
  return static_cast<uint32_t>(
      std::upper_bound(created_texts.begin(), created_texts.end(), text,
                       [](std::string_view a, const std::string& b) { return a < b; }) -
      created_texts.begin());
}

std::shared_ptr<const MemoryRecallIndex> MemoryRecallCache::Find(std::string_view workspace,
                                                                 std::string_view root_goal_id,
                                                                 int64_t stream_version) {
  std::lock_guard lock(mu_);
  auto it = by_stream_.find(Key(workspace, root_goal_id));
  if (it == by_stream_.end()) return nullptr;
  // Any difference counts, whether the kept version is lower or higher.
  if (it->second->stream_version != stream_version) {
    // The list entry goes first, while the map's iterator to it can still be read.
    entries_.erase(it->second);
    by_stream_.erase(it);
    return nullptr;
  }
  // A hit becomes the most recently used. Splicing relinks the node, so the iterator held in the
  // map stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  // The caller shares ownership, so the index outlives a later eviction for as long as it is in
  // use.
  return it->second->index;
}

void MemoryRecallCache::Put(std::string_view workspace, std::string_view root_goal_id,
                            int64_t stream_version,
                            std::shared_ptr<const MemoryRecallIndex> index) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  Key key(workspace, root_goal_id);
  // An earlier entry of the stream is removed first, so a stream never has two list entries.
  if (auto it = by_stream_.find(key); it != by_stream_.end()) {
    entries_.erase(it->second);
    by_stream_.erase(it);
  }
  entries_.push_front(Entry{key, stream_version, std::move(index)});
  by_stream_.emplace(std::move(key), entries_.begin());
  while (entries_.size() > capacity_) {
    // The map is cleared first, as the key is read from the entry about to be dropped.
    by_stream_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

size_t MemoryRecallCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace darovidiz::service
