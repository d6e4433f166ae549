#include "service/memory_recall.h"

#include <algorithm>
#include <utility>

#include "service/memory_rank.h"

namespace darovidiz::service {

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
  for (size_t i = 0; i < index->memories.size(); ++i) {
    position.emplace(index->memories[i].row.id, i);
  }

  // The tokens of every revision, then their ids in order of rarity.
  std::vector<std::vector<std::string>> tokens;
  tokens.reserve(revisions->size());
  std::unordered_map<std::string, size_t> holders;
  std::vector<std::pair<size_t, MemoryRecallRevision>> placed;
  placed.reserve(revisions->size());
  for (MemoryStreamRevision& r : *revisions) {
    auto at = position.find(r.memory_id);
    if (at == position.end()) continue;
    MemoryRecallRevision rev;
    rev.revision = r.revision;
    rev.created_at = std::move(r.created_at);
    rev.record = std::move(r.record);
    if (rev.record.payload) rev.kind = rev.record.payload->Kind();
    std::vector<std::string> t = MemoryPayloadTokens(rev.record);
    rev.length = t.size();
    std::sort(t.begin(), t.end());
    for (auto it = t.begin(); it != t.end();) {
      auto end = std::find_if(it, t.end(), [&](const std::string& s) { return s != *it; });
      ++holders[*it];
      rev.occurrences.push_back(static_cast<uint32_t>(end - it));
      it = end;
    }
    t.erase(std::unique(t.begin(), t.end()), t.end());
    tokens.push_back(std::move(t));
    placed.emplace_back(at->second, std::move(rev));
  }
  std::vector<std::pair<size_t, const std::string*>> order;
  order.reserve(holders.size());
  for (const auto& [token, count] : holders) order.emplace_back(count, &token);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  index->token_ids.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    index->token_ids.emplace(*order[i].second, static_cast<uint32_t>(i));
  }
  for (size_t k = 0; k < placed.size(); ++k) {
    MemoryRecallRevision& rev = placed[k].second;
    // Distinct tokens in byte order beside their occurrences; reordered by id together.
    std::vector<std::pair<uint32_t, uint32_t>> by_id;
    by_id.reserve(tokens[k].size());
    for (size_t j = 0; j < tokens[k].size(); ++j) {
      by_id.emplace_back(index->token_ids.at(tokens[k][j]), rev.occurrences[j]);
    }
    std::sort(by_id.begin(), by_id.end());
    rev.token_ids.clear();
    rev.occurrences.clear();
    for (const auto& [id, count] : by_id) {
      rev.token_ids.push_back(id);
      rev.occurrences.push_back(count);
    }
    index->memories[placed[k].first].revisions.push_back(std::move(rev));
  }
  for (MemoryRecallMemory& m : index->memories) {
    std::sort(m.revisions.begin(), m.revisions.end(),
              [](const MemoryRecallRevision& a, const MemoryRecallRevision& b) {
                return a.revision > b.revision;
              });
  }
  return std::shared_ptr<const MemoryRecallIndex>(std::move(index));
}

std::shared_ptr<const MemoryRecallIndex> MemoryRecallCache::Find(std::string_view workspace,
                                                                 std::string_view root_goal_id,
                                                                 int64_t stream_version) {
  std::lock_guard lock(mu_);
  auto it = by_stream_.find(Key(workspace, root_goal_id));
  if (it == by_stream_.end()) return nullptr;
  if (it->second->stream_version != stream_version) {
    entries_.erase(it->second);
    by_stream_.erase(it);
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->index;
}

void MemoryRecallCache::Put(std::string_view workspace, std::string_view root_goal_id,
                            int64_t stream_version,
                            std::shared_ptr<const MemoryRecallIndex> index) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  Key key(workspace, root_goal_id);
  if (auto it = by_stream_.find(key); it != by_stream_.end()) {
    entries_.erase(it->second);
    by_stream_.erase(it);
  }
  entries_.push_front(Entry{key, stream_version, std::move(index)});
  by_stream_.emplace(std::move(key), entries_.begin());
  while (entries_.size() > capacity_) {
    by_stream_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

size_t MemoryRecallCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace darovidiz::service
