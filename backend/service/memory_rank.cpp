#include "service/memory_rank.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/memory_conflict.h"
#include "service/memory_recall.h"
#include "service/meta.h"
#include "service/normalize.h"
#include "service/service.h"

namespace darovidiz::service {

namespace {

// The distinct tokens of a list, sorted.
std::vector<std::string> TokenSet(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// The Jaccard test over two sorted sets.
template <class Token>
bool NearDuplicateSets(const std::vector<Token>& a, const std::vector<Token>& b) {
  size_t common = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++common, ++i, ++j;
    }
  }
  const double similarity =
      static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
  return similarity >= 0.9;
}

std::string PayloadKind(const domain::MemoryRecord& record) {
  return record.payload ? record.payload->Kind() : std::string();
}

struct Scored {
  MemoryScores scores;
  std::vector<std::vector<std::string>> tokens;  // per record; empty when there are no terms
};

// The near-duplicate test of each record in ranked order against the records kept before it.
// Only kept records of the same kind that can reach the threshold are compared: a similarity of
// at least 0.9 needs an overlap of at least ceil(0.9 |A|) tokens, so under one fixed order of
// all tokens the first |A| - ceil(0.9 |A|) + 1 tokens of two such sets have one in common. Each
// kept set is listed under its first tokens, and a new set is compared with the kept sets listed
// under its own; the outcome is the one of comparing with every kept record, whatever the fixed
// order is. Sets are sorted and distinct; Order gives a set's tokens in the fixed order.
template <class Token>
class NearDuplicateFilter {
 public:
  // Whether the set of a record of kind is a near-duplicate of a kept one; when it is not, it is
  // kept. The set must outlive the filter.
  template <class Order>
  bool Offer(const std::string& kind, const std::vector<Token>& set, Order order) {
    const size_t size = set.size();
    const size_t length = std::min(size - (9 * size + 9) / 10 + 1, size);
    std::vector<std::string> prefix;
    prefix.reserve(length);
    order(set, length, [&](const Token& token) { prefix.push_back(Key(kind, token)); });
    ++probe_;
    for (const std::string& key : prefix) {
      auto it = index_.find(key);
      if (it == index_.end()) continue;
      for (size_t k : it->second) {
        if (seen_[k] == probe_) continue;
        seen_[k] = probe_;
        if (NearDuplicateSets(*kept_[k], set)) return true;
      }
    }
    const size_t k = kept_.size();
    kept_.push_back(&set);
    seen_.push_back(0);
    for (std::string& key : prefix) index_[std::move(key)].push_back(k);
    return false;
  }

 private:
  static std::string Key(const std::string& kind, const Token& token) {
    std::string key = kind;
    key.push_back('\0');
    if constexpr (std::is_same_v<Token, std::string>) {
      key += token;
    } else {
      key.append(reinterpret_cast<const char*>(&token), sizeof token);
    }
    return key;
  }

  std::unordered_map<std::string, std::vector<size_t>> index_;
  std::vector<const std::vector<Token>*> kept_;
  std::vector<uint64_t> seen_;  // per kept set: the last probe that compared it
  uint64_t probe_ = 0;
};

// The fixed order of the ranking over records: the tokens rarest first among the sets offered
// (then by byte order).
class RarestFirst {
 public:
  explicit RarestFirst(const std::vector<std::vector<std::string>>& sets) {
    for (const auto& set : sets) {
      for (const std::string& token : set) ++frequency_[token];
    }
  }
  template <class Emit>
  void operator()(const std::vector<std::string>& set, size_t length, Emit emit) {
    std::vector<const std::string*> order;
    order.reserve(set.size());
    for (const std::string& token : set) order.push_back(&token);
    const auto rarer = [&](const std::string* a, const std::string* b) {
      const size_t fa = frequency_[*a], fb = frequency_[*b];
      return fa != fb ? fa < fb : *a < *b;
    };
    std::partial_sort(order.begin(), order.begin() + length, order.end(), rarer);
    for (size_t i = 0; i < length; ++i) emit(*order[i]);
  }

 private:
  std::unordered_map<std::string, size_t> frequency_;
};

// The BM25 contribution of one term occurring f times in a record of len tokens, of inverse
// document frequency idf, over records of the average length (BM25 sums these in term order).
double BM25Term(double idf, double f, double len, double average) {
  return (2.2 * (idf * f)) / ((0.25 + (0.75 * len) / average) * 1.2 + f);
}

// The BM25 score of one record of len tokens holding counts[t] occurrences of each term t, among
// big_n records of the average length with df[t] records holding term t.
double BM25(const size_t* counts, const std::vector<size_t>& df, double big_n, double len,
            double average) {
  double score = 0;
  for (size_t t = 0; t < df.size(); ++t) {
    if (counts[t] == 0) continue;
    const double f = static_cast<double>(counts[t]);
    const double d = static_cast<double>(df[t]);
    const double idf = std::log(1 + ((big_n - d) + 0.5) / (0.5 + d));
    score += BM25Term(idf, f, len, average);
  }
  return score;
}

// The query's distinct terms in order of first occurrence.
std::vector<std::string> QueryTerms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string& token : MemoryRankTokens(query)) {
    if (std::find(terms.begin(), terms.end(), token) == terms.end())
      terms.push_back(std::move(token));
  }
  return terms;
}

// The ranking order: higher score first, then the later validity start, then the smaller id.
bool RanksBefore(double score_a, const domain::MemoryRecord& a, double score_b,
                 const domain::MemoryRecord& b) {
  if (score_a != score_b) return score_a > score_b;
  const Instant& from_a = a.temporal.valid_from;
  const Instant& from_b = b.temporal.valid_from;
  if (from_a == from_b) return a.memory_id < b.memory_id;
  return from_a > from_b;
}

Scored Score(const std::vector<domain::MemoryRecord>& records, std::string_view query) {
  Scored out;
  const size_t n = records.size();
  out.scores.scores.assign(n, 0.0);
  const std::vector<std::string> terms = QueryTerms(query);
  // Without terms every score is 0, and the ranking needs no tokens.
  if (terms.empty() || n == 0) return out;
  size_t total = 0;
  for (const domain::MemoryRecord& record : records) {
    out.tokens.push_back(MemoryPayloadTokens(record));
    total += out.tokens.back().size();
  }

  double average = static_cast<double>(total) / static_cast<double>(n);
  if (average == 0) average = 1;
  // counts[k][t]: occurrences of term t in record k.
  std::vector<std::vector<size_t>> counts(n, std::vector<size_t>(terms.size(), 0));
  std::unordered_map<std::string_view, size_t> term_index;
  for (size_t t = 0; t < terms.size(); ++t) term_index.emplace(terms[t], t);
  std::vector<size_t> df(terms.size(), 0);
  for (size_t k = 0; k < n; ++k) {
    for (const std::string& token : out.tokens[k]) {
      auto it = term_index.find(token);
      if (it != term_index.end()) ++counts[k][it->second];
    }
    for (size_t t = 0; t < terms.size(); ++t) {
      if (counts[k][t] > 0) ++df[t];
    }
  }
  const double big_n = static_cast<double>(n);
  for (size_t k = 0; k < n; ++k) {
    const double score =
        BM25(counts[k].data(), df, big_n, static_cast<double>(out.tokens[k].size()), average);
    out.scores.scores[k] = score;
    if (score > 0) out.scores.any_positive = true;
  }
  return out;
}

// The ranking of RankMemories over the slots an index picked, cut to limit: the same scores
// from the index's postings, the same order and the same near-duplicate outcome (under the
// index's fixed order of tokens), stopping once limit records are kept. Only records holding a
// term are scored and ordered, and only as far as the limit needs: the work grows with the
// candidates, not faster.
std::vector<domain::MemoryRecord> RankIndexed(const MemoryRecallIndex& index,
                                              const std::vector<uint32_t>& picked,
                                              std::string_view query, size_t limit) {
  const size_t n = picked.size();
  std::vector<double> score;
  std::vector<uint32_t> hits;  // positions in picked of the records holding a term
  const std::vector<std::string> terms = QueryTerms(query);
  if (!terms.empty() && n != 0) {
    size_t total = 0;
    for (uint32_t s : picked) total += index.slots[s].length;
    double average = static_cast<double>(total) / static_cast<double>(n);
    if (average == 0) average = 1;
    constexpr uint32_t kNotPicked = static_cast<uint32_t>(-1);
    std::vector<uint32_t> position(index.slots.size(), kNotPicked);
    for (size_t k = 0; k < n; ++k) position[picked[k]] = static_cast<uint32_t>(k);
    score.assign(n, 0.0);
    const double big_n = static_cast<double>(n);
    for (const std::string& term : terms) {
      auto it = index.token_ids.find(term);
      if (it == index.token_ids.end()) continue;
      const MemoryRecallPosting* first = index.postings.data() + index.posting_starts[it->second];
      const MemoryRecallPosting* last =
          index.postings.data() + index.posting_starts[it->second + 1];
      size_t df = 0;
      for (const MemoryRecallPosting* p = first; p != last; ++p) {
        if (position[p->slot] != kNotPicked) ++df;
      }
      if (df == 0) continue;
      const double d = static_cast<double>(df);
      const double idf = std::log(1 + ((big_n - d) + 0.5) / (0.5 + d));
      for (const MemoryRecallPosting* p = first; p != last; ++p) {
        const uint32_t k = position[p->slot];
        if (k == kNotPicked) continue;
        if (score[k] == 0) hits.push_back(k);
        score[k] += BM25Term(idf, static_cast<double>(p->occurrences),
                             static_cast<double>(index.slots[p->slot].length), average);
      }
    }
  }
  // Memory ids are distinct: the order is total, and any sort gives the stable one.
  const auto before = [&](uint32_t a, uint32_t b) {
    const double score_a = score.empty() ? 0.0 : score[a];
    const double score_b = score.empty() ? 0.0 : score[b];
    if (score_a != score_b) return score_a > score_b;
    const MemoryRecallSlot& x = index.slots[picked[a]];
    const MemoryRecallSlot& y = index.slots[picked[b]];
    if (x.valid_from == y.valid_from) return x.id_rank < y.id_rank;
    return x.valid_from > y.valid_from;
  };
  std::vector<domain::MemoryRecord> out;
  if (hits.empty()) {
    // Nothing matched: every candidate, by validity start and id.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), uint32_t{0});
    const size_t kept = std::min(limit, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(kept), order.end(),
                      before);
    out.reserve(kept);
    for (size_t i = 0; i < kept; ++i) out.push_back(index.slots[picked[order[i]]].revision->record);
    return out;
  }
  // The records holding a term, taken in ranked order from a heap until limit are kept.
  const auto after = [&](uint32_t a, uint32_t b) { return before(b, a); };
  std::make_heap(hits.begin(), hits.end(), after);
  NearDuplicateFilter<uint32_t> filter;
  const auto rarest_first = [](const std::vector<uint32_t>& set, size_t length, auto emit) {
    for (size_t i = 0; i < length; ++i) emit(set[i]);
  };
  for (auto end = hits.end(); end != hits.begin() && out.size() < limit; --end) {
    std::pop_heap(hits.begin(), end, after);
    const MemoryRecallRevision& r = *index.slots[picked[*(end - 1)]].revision;
    if (filter.Offer(r.kind, r.token_ids, rarest_first)) continue;
    out.push_back(r.record);
  }
  return out;
}

// The slots of the stream's records a query recalls, before ranking: the memory filter of the
// query's columns and knowledge time, the members of open conflicts left out unless disputed
// ones are asked, the revision known at the knowledge time, then recalled (the test on the
// record). A memory without a revision at the knowledge time is "not_found".
template <class Recalled>
errors::Result<std::vector<uint32_t>> PickIndexed(const MemoryRecallIndex& index,
                                                  const core::MemoryQuery& query, Instant known_at,
                                                  const std::set<std::string>& in_open_conflict,
                                                  bool disputed_asked, Recalled recalled) {
  const uint32_t known = index.CreatedUpTo(platform::time::FormatRFC3339Micros(known_at));
  // A wanted text no column holds matches nothing: kMemoryRecallAbsent - 1 is no label.
  const auto wanted = [&](const std::optional<std::string>& text) -> std::optional<uint32_t> {
    if (!text) return std::nullopt;
    const uint32_t id = index.Label(*text);
    return id == kMemoryRecallAbsent ? kMemoryRecallAbsent - 1 : id;
  };
  const std::optional<uint32_t> goal = wanted(query.goal_id);
  const std::optional<uint32_t> visibility = wanted(query.visibility);
  const std::optional<uint32_t> owner = wanted(query.owner_agent_id);
  const std::optional<uint32_t> kind = wanted(query.kind);
  const std::optional<uint32_t> canonical_key = wanted(query.canonical_identity);
  const bool filtered = goal || visibility || owner || kind || canonical_key;
  const auto matches = [](uint32_t column, const std::optional<uint32_t>& id) {
    return !id || column == *id;
  };
  std::vector<uint8_t> contested;
  if (!in_open_conflict.empty()) {
    contested.assign(index.rows.size(), 0);
    for (const std::string& id : in_open_conflict) {
      if (auto it = index.memory_positions.find(id); it != index.memory_positions.end()) {
        contested[it->second] = 1;
      }
    }
  }
  std::vector<uint32_t> picked;
  picked.reserve(index.rows.size());
  for (size_t i = 0; i < index.rows.size(); ++i) {
    const MemoryRecallRowKey& row = index.rows[i];
    if (row.created >= known) continue;
    if (filtered && (!matches(row.goal, goal) || !matches(row.visibility, visibility) ||
                     !matches(row.owner, owner) || !matches(row.kind, kind) ||
                     !matches(row.canonical_key, canonical_key))) {
      continue;
    }
    const bool is_contested = !contested.empty() && contested[i] != 0;
    if (is_contested && !disputed_asked) continue;
    uint32_t s = row.first_slot;
    const uint32_t last = row.first_slot + row.slot_count;
    while (s != last && index.slots[s].created >= known) ++s;
    if (s == last) {
      return errors::Fail(core::AsError(NotFound("memory revision", index.memories[i].row.id)));
    }
    if (recalled(is_contested, index.slots[s])) picked.push_back(s);
  }
  return picked;
}

}  // namespace

std::vector<std::string> MemoryRankTokens(std::string_view text) {
  return MemoryTokens(platform::text::ToLower(text));
}

void CollectMemoryText(const canonical::Value& value, std::string& out) {
  if (value.IsAbsent()) return;
  switch (value.kind()) {
    case canonical::Kind::String:
      out += value.AsString();
      out += ' ';
      return;
    case canonical::Kind::Array:
      for (const canonical::Value& element : value.AsArray()) CollectMemoryText(element, out);
      return;
    case canonical::Kind::Object:
      // Objects iterate in ascending byte order of their keys.
      for (const auto& [key, member] : value.AsObject()) CollectMemoryText(member, out);
      return;
    default:
      return;
  }
}

std::vector<std::string> MemoryPayloadTokens(const domain::MemoryRecord& record) {
  if (!record.payload) return {};
  errors::Result<canonical::Value> object = domain::MemoryPayload::ToCanonical(*record.payload);
  if (!object) return {};
  const canonical::Value normalized = NormalizeRequestJSON(*object);
  // Canonical text that encodes reads back as the value it came from (the encoder refuses what
  // would not: absent values, invalid UTF-8, non-finite floats, too deep a nesting), so the
  // normalised value's strings are those of its text read back.
  if (!canonical::Encode(normalized)) return {};
  std::string text;
  CollectMemoryText(normalized, text);
  return MemoryRankTokens(text);
}

MemoryScores ScoreMemories(const std::vector<domain::MemoryRecord>& records,
                           std::string_view query) {
  return Score(records, query).scores;
}

bool NearDuplicateTokens(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return NearDuplicateSets(TokenSet(a), TokenSet(b));
}

std::vector<domain::MemoryRecord> RankMemories(std::vector<domain::MemoryRecord> records,
                                               std::string_view query) {
  Scored scored = Score(records, query);
  const std::vector<double>& score = scored.scores.scores;
  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return RanksBefore(score[a], records[a], score[b], records[b]);
  });

  std::vector<domain::MemoryRecord> out;
  out.reserve(records.size());
  if (!scored.scores.any_positive) {
    for (size_t k : order) out.push_back(std::move(records[k]));
    return out;
  }
  std::vector<std::vector<std::string>> sets(records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    if (score[k] != 0) sets[k] = TokenSet(std::move(scored.tokens[k]));
  }
  RarestFirst rarest_first(sets);
  NearDuplicateFilter<std::string> filter;
  for (size_t k : order) {
    if (score[k] == 0) continue;
    if (filter.Offer(PayloadKind(records[k]), sets[k], std::ref(rarest_first))) continue;
    out.push_back(std::move(records[k]));
  }
  return out;
}

errors::Result<std::vector<domain::MemoryRecord>> Service::QueryMemories(
    const core::CallContext& ctx, const core::CommandMeta& meta, const core::MemoryQuery& query) {
  DZ_TRY(ValidateMeta(meta, /*command=*/false));
  if (query.root_goal_id.empty()) {
    return errors::Fail(core::AsError(ValidationFault("root_goal_id is required")));
  }
  errors::Result<Instant> now = Now();
  if (!now) return errors::Fail(core::AsError(ValidationFault(now.error().Message())));
  // Instants are held in UTC already.
  const Instant valid_at = query.valid_at.value_or(*now);
  const Instant known_at = query.known_at.value_or(*now);
  const std::vector<domain::MemoryStatus> statuses = query.EffectiveStatuses();
  const auto asked = [&](std::string_view status) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  };
  // Members of a conflict open at the knowledge time are kept out of recall, except that a
  // query asking for "disputed" memories gets the disputed ones: those are exactly the members
  // of open conflicts, so skipping them first would leave that status unreachable.
  const bool disputed_asked = asked("disputed");
  const std::string& workspace = meta.workspace.workspace_id;

  // Whether a loaded candidate is recalled (after the conflict test that needs no record).
  const auto recalled = [&](bool contested, const domain::MemoryRecord& record) {
    if (contested && record.status != "disputed") return false;
    if (!asked(record.status)) return false;
    if (!MemoryVisibleTo(record, meta.actor)) return false;
    return MemoryValidAt(valid_at, record);
  };

  std::vector<domain::MemoryRecord> candidates;
  // With an index: the picked slots, which the index keeps alive.
  std::shared_ptr<const MemoryRecallIndex> index;
  std::vector<uint32_t> picked;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    candidates.clear();
    picked.clear();
    index.reset();
    LoadedGoal goal = DZ_TRY(LoadGoal(ctx, tx, workspace, query.root_goal_id));
    if (goal.root_goal_id != query.root_goal_id) {
      return errors::Fail(core::AsError(
          ValidationFault("root_goal_id must identify the selected root goal stream")));
    }
    DZ_TRY(Authorize(ctx, tx, goal.root_goal_id, meta));
    if (recall_cache_) {
      const int64_t version = goal.goal.stream_version;
      index = recall_cache_->Find(workspace, goal.root_goal_id, version);
      if (!index) {
        // An index that cannot be built (a row or snapshot that does not read) leaves the
        // query to the path below, which reports what it meets.
        errors::Result<std::shared_ptr<const MemoryRecallIndex>> built =
            BuildMemoryRecallIndex(tx, workspace, goal.root_goal_id);
        if (built) {
          index = std::move(*built);
          recall_cache_->Put(workspace, goal.root_goal_id, version, index);
        }
      }
    }
    errors::Result<std::set<std::string>> in_open_conflict =
        MemoryOpenConflictIDs(tx, workspace, goal.root_goal_id, known_at);
    if (!in_open_conflict) return errors::Fail(in_open_conflict.error());
    if (index) {
      // The record tests of recalled, on the slot's facts; the actor's test reads the record
      // only for private memories.
      std::vector<uint32_t> asked_ids;
      for (const domain::MemoryStatus& status : statuses) asked_ids.push_back(index->Label(status));
      const uint32_t disputed_id = index->Label("disputed");
      const auto slot_recalled = [&](bool contested, const MemoryRecallSlot& slot) {
        if (contested && slot.status != disputed_id) return false;
        if (std::find(asked_ids.begin(), asked_ids.end(), slot.status) == asked_ids.end())
          return false;
        if (slot.private_to_owner && !MemoryVisibleTo(slot.revision->record, meta.actor))
          return false;
        if (valid_at < slot.valid_from) return false;
        return slot.open_ended || valid_at < slot.valid_to;
      };
      errors::Result<std::vector<uint32_t>> got =
          PickIndexed(*index, query, known_at, *in_open_conflict, disputed_asked, slot_recalled);
      if (!got) return errors::Fail(got.error());
      picked = std::move(*got);
      return {};
    }
    // The large values are taken out of their results by hand: DZ_TRY would copy them.
    errors::Result<std::vector<MemoryRow>> rows =
        MemoryRows(tx, workspace, goal.root_goal_id, query, known_at);
    if (!rows) return errors::Fail(rows.error());
    candidates.reserve(rows->size());
    for (const MemoryRow& row : *rows) {
      const bool contested = in_open_conflict->contains(row.id);
      if (contested && !disputed_asked) continue;
      errors::Result<domain::MemoryRecord> record = MemoryCurrent(tx, row.id, known_at);
      if (!record) return errors::Fail(record.error());
      if (recalled(contested, *record)) candidates.push_back(std::move(*record));
    }
    return {};
  });
  if (!read) return errors::Fail(TranslateStoreError(read.error()));

  const int64_t limit = query.EffectiveLimit();
  if (index) {
    return RankIndexed(*index, picked, query.query.value_or(""),
                       static_cast<size_t>(std::max<int64_t>(limit, 0)));
  }
  std::vector<domain::MemoryRecord> ranked =
      RankMemories(std::move(candidates), query.query.value_or(""));
  if (std::cmp_greater(ranked.size(), limit)) ranked.resize(static_cast<size_t>(limit));
  return ranked;
}

}  // namespace darovidiz::service
