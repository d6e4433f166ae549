#include "service/memory_rank.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/memory_conflict.h"
#include "service/meta.h"
#include "service/normalize.h"
#include "service/service.h"

namespace darovidiz::service {

namespace {

namespace text = platform::text;

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    s.remove_prefix(r.len);
    if (r.cp < 0x80) {
      const char c = static_cast<char>(r.cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    text::AppendRune(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
  }
  return out;
}

// The distinct tokens of a list, sorted.
std::vector<std::string> TokenSet(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// The Jaccard test over two sorted sets.
bool NearDuplicateSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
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
// under its own; the outcome is the one of comparing with every kept record.
class NearDuplicateFilter {
 public:
  // sets: the distinct tokens of every record that may be offered, for the order of tokens.
  explicit NearDuplicateFilter(const std::vector<std::vector<std::string>>& sets) {
    for (const auto& set : sets) {
      for (const std::string& token : set) ++frequency_[token];
    }
  }

  // Whether the set (sorted, distinct) of a record of kind is a near-duplicate of a kept one;
  // when it is not, it is kept.
  bool Offer(const std::string& kind, std::vector<std::string> set) {
    const std::vector<std::string> prefix = Prefix(kind, set);
    ++probe_;
    for (const std::string& key : prefix) {
      auto it = index_.find(key);
      if (it == index_.end()) continue;
      for (size_t k : it->second) {
        if (seen_[k] == probe_) continue;
        seen_[k] = probe_;
        if (NearDuplicateSets(kept_[k], set)) return true;
      }
    }
    const size_t k = kept_.size();
    kept_.push_back(std::move(set));
    seen_.push_back(0);
    for (const std::string& key : prefix) index_[key].push_back(k);
    return false;
  }

 private:
  // The index keys of the set's first tokens, rarest first (then by byte order).
  std::vector<std::string> Prefix(const std::string& kind, const std::vector<std::string>& set) {
    const size_t size = set.size();
    const size_t length = size - (9 * size + 9) / 10 + 1;
    std::vector<const std::string*> order;
    order.reserve(size);
    for (const std::string& token : set) order.push_back(&token);
    const auto rarer = [&](const std::string* a, const std::string* b) {
      const size_t fa = frequency_[*a], fb = frequency_[*b];
      return fa != fb ? fa < fb : *a < *b;
    };
    std::partial_sort(order.begin(), order.begin() + std::min(length, size), order.end(), rarer);
    std::vector<std::string> keys;
    for (size_t i = 0; i < length && i < size; ++i) {
      std::string key = kind;
      key.push_back('\0');
      key += *order[i];
      keys.push_back(std::move(key));
    }
    return keys;
  }

  std::unordered_map<std::string, size_t> frequency_;
  std::unordered_map<std::string, std::vector<size_t>> index_;
  std::vector<std::vector<std::string>> kept_;
  std::vector<uint64_t> seen_;  // per kept set: the last probe that compared it
  uint64_t probe_ = 0;
};

Scored Score(const std::vector<domain::MemoryRecord>& records, std::string_view query) {
  Scored out;
  const size_t n = records.size();
  out.scores.scores.assign(n, 0.0);
  // The query's distinct terms in order of first occurrence.
  std::vector<std::string> terms;
  for (std::string& token : MemoryRankTokens(query)) {
    if (std::find(terms.begin(), terms.end(), token) == terms.end())
      terms.push_back(std::move(token));
  }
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
    double score = 0;
    const double len = static_cast<double>(out.tokens[k].size());
    for (size_t t = 0; t < terms.size(); ++t) {
      if (counts[k][t] == 0) continue;
      const double f = static_cast<double>(counts[k][t]);
      const double d = static_cast<double>(df[t]);
      const double idf = std::log(1 + ((big_n - d) + 0.5) / (0.5 + d));
      score += (2.2 * (idf * f)) / ((0.25 + (0.75 * len) / average) * 1.2 + f);
    }
    out.scores.scores[k] = score;
    if (score > 0) out.scores.any_positive = true;
  }
  return out;
}

}  // namespace

std::vector<std::string> MemoryRankTokens(std::string_view text) {
  return MemoryTokens(LowerCase(text));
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
  errors::Result<std::string> encoded = canonical::Encode(NormalizeRequestJSON(*object));
  if (!encoded) return {};
  errors::Result<canonical::Value> read = canonical::Decode(*encoded);
  if (!read) return {};
  std::string text;
  CollectMemoryText(*read, text);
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
    if (score[a] != score[b]) return score[a] > score[b];
    const Instant& from_a = records[a].temporal.valid_from;
    const Instant& from_b = records[b].temporal.valid_from;
    if (from_a == from_b) return records[a].memory_id < records[b].memory_id;
    return from_a > from_b;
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
  NearDuplicateFilter filter(sets);
  for (size_t k : order) {
    if (score[k] == 0) continue;
    if (filter.Offer(PayloadKind(records[k]), std::move(sets[k]))) continue;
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

  std::vector<domain::MemoryRecord> candidates;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    candidates.clear();
    LoadedGoal goal = DZ_TRY(LoadGoal(ctx, tx, workspace, query.root_goal_id));
    if (goal.root_goal_id != query.root_goal_id) {
      return errors::Fail(core::AsError(
          ValidationFault("root_goal_id must identify the selected root goal stream")));
    }
    DZ_TRY(Authorize(ctx, tx, goal.root_goal_id, meta));
    // The large values are taken out of their results by hand: DZ_TRY would copy them.
    errors::Result<std::vector<MemoryRow>> rows =
        MemoryRows(ctx, tx, workspace, goal.root_goal_id, query, known_at);
    if (!rows) return errors::Fail(rows.error());
    errors::Result<std::set<std::string>> in_open_conflict =
        MemoryOpenConflictIDs(ctx, tx, workspace, goal.root_goal_id, known_at);
    if (!in_open_conflict) return errors::Fail(in_open_conflict.error());
    candidates.reserve(rows->size());
    for (const MemoryRow& row : *rows) {
      const bool contested = in_open_conflict->contains(row.id);
      if (contested && !disputed_asked) continue;
      errors::Result<domain::MemoryRecord> record = MemoryCurrent(ctx, tx, row.id, known_at);
      if (!record) return errors::Fail(record.error());
      if (contested && record->status != "disputed") continue;
      if (!asked(record->status)) continue;
      if (!MemoryVisibleTo(*record, meta.actor)) continue;
      if (!MemoryValidAt(valid_at, *record)) continue;
      candidates.push_back(std::move(*record));
    }
    return {};
  });
  if (!read) return errors::Fail(TranslateStoreError(read.error()));

  const int64_t limit = query.EffectiveLimit();
  std::vector<domain::MemoryRecord> ranked =
      RankMemories(std::move(candidates), query.query.value_or(""));
  if (std::cmp_greater(ranked.size(), limit)) ranked.resize(static_cast<size_t>(limit));
  return ranked;
}

}  // namespace darovidiz::service
