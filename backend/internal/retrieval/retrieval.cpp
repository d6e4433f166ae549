/*
 * Recalls memories for one request in a fixed order of steps: validate, collect the members of
 * open conflicts, filter, rank, split, sort, cut. Filtering comes before ranking, so a record that
 * is dropped early cannot fail the call through its payload. Rows under dispute go to their own
 * list before the cut, so they use up neither the limit nor the token budget.
 */
#include "internal/retrieval/retrieval.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "internal/retrieval/text_forms.h"

namespace darovidiz::retrieval {
namespace {

// Lower comes first, and RowBefore looks at this before the score: a working memory scoring 1 is
// placed ahead of a semantic one scoring 7.
int KindOrder(std::string_view kind) {
  if (kind == domain::WorkingMemoryPayload::kKind) return 0;
  if (kind == domain::SemanticMemoryPayload::kKind) return 1;
  if (kind == domain::ProceduralMemoryPayload::kKind) return 2;
  if (kind == domain::EpisodicMemoryPayload::kKind) return 3;
  return 4;
}

std::string Fixed3(std::string_view label, double x) {
  // The largest double prints as 309 digits, a point and three decimals, so 512 bytes hold any
  // value with its sign.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::string(label) + ":" + buf;
}

const errors::Error& UnsupportedPayload() {
  static const errors::Error kErr("unsupported memory payload: <nil>");
  return kErr;
}

bool InScope(const Request& request, const domain::MemoryRecord& m) {
  return m.workspace_id == request.workspace_id && m.goal_id.has_value() &&
         request.goal_ids.contains(*m.goal_id);
}

// A private memory without an owner is shown to nobody, not even to a request whose owner_id is
// empty.
bool VisibleTo(const Request& request, const domain::MemoryRecord& m) {
  if (m.visibility == "shared") return true;
  return domain::IsAgentPrivate(m.visibility) && m.owner_agent_id.has_value() &&
         *m.owner_agent_id == request.owner_id;
}

bool InBitemporalWindow(const Request& request, const domain::MemoryRecord& m) {
  return InHalfOpenWindow(request.valid_at, m.temporal.valid_from, m.temporal.valid_to) &&
         InHalfOpenWindow(request.known_at, m.temporal.transaction_from, m.temporal.transaction_to);
}

// Disputed memories count as current, or they would be dropped before they could reach the
// disputed list.
bool IsCurrent(const domain::MemoryRecord& m) {
  return (m.status == "active" || m.status == "disputed") && !m.superseded_by_memory_id;
}

errors::Result<Row> RankMemory(const Request& request, const domain::MemoryRecord& m,
                               const Hints& hints) {
  if (!m.payload) return errors::Fail(UnsupportedPayload());
  std::string key;
  if (auto it = hints.canonical_keys.find(m.memory_id);
      it != hints.canonical_keys.end() && !it->second.empty()) {
    key = it->second;
  } else {
    key = DZ_TRY(CanonicalKeyForMemory(m));
  }
  std::string matched = key;
  if (auto it = hints.extra_texts.find(m.memory_id); it != hints.extra_texts.end()) {
    for (const std::string& extra : it->second) matched += " " + extra;
  }
  matched += " " + DZ_TRY(PayloadDumpText(*m.payload));
  const std::set<std::string> memory_tokens = Tokens(matched);

  double overlap = 0;
  // A query without tokens leaves the overlap at 0 and avoids dividing by zero.
  if (const std::set<std::string> query_tokens = Tokens(request.query); !query_tokens.empty()) {
    size_t hits = 0;
    for (const std::string& t : query_tokens) hits += memory_tokens.contains(t) ? 1 : 0;
    overlap = static_cast<double>(hits) / static_cast<double>(query_tokens.size());
  }
  // Compared with the key after a hint may have replaced it. The test for empty keeps a request
  // without a key from matching a memory whose key is empty.
  const bool exact = !request.canonical_key.empty() && request.canonical_key == key;
  double importance = 0;
  if (auto it = hints.importance.find(m.memory_id); it != hints.importance.end()) {
    importance = std::clamp(it->second, 0.0, 1.0);
  }
  // Kinds other than semantic count as fully confident, and a confidence of exactly 1 is left out
  // of the reasons.
  double confidence = 1;
  if (const auto* s = m.payload->As<domain::SemanticMemoryPayload>()) confidence = s->confidence;

  Row row;
  row.memory = m;
  row.score = PythonRound(8, 2 * overlap + (exact ? 4.0 : 0.0) + importance + confidence);
  row.reasons.push_back("kind:" + m.payload->Kind());
  if (exact) row.reasons.emplace_back("exact_canonical_key");
  if (overlap != 0) row.reasons.push_back(Fixed3("lexical_overlap", overlap));
  if (importance != 0) row.reasons.push_back(Fixed3("importance", importance));
  if (confidence != 1) row.reasons.push_back(Fixed3("confidence", confidence));
  row.reasons.push_back("recorded_at:" + PythonISO(m.temporal.transaction_from));
  row.token_cost = std::max<int64_t>(1, static_cast<int64_t>(memory_tokens.size()));
  return row;
}

// The memory id breaks the last tie, so rows with different ids do not depend on input order. The
// payload is read without a check because RankMemory has already refused records that lack one.
bool RowBefore(const Row& a, const Row& b) {
  const int ka = KindOrder(a.memory.payload->Kind());
  const int kb = KindOrder(b.memory.payload->Kind());
  if (ka != kb) return ka < kb;
  if (a.score != b.score) return a.score > b.score;
  const Instant ta = a.memory.temporal.transaction_from;
  const Instant tb = b.memory.temporal.transaction_from;
  if (ta != tb) return ta > tb;
  return a.memory.memory_id < b.memory.memory_id;
}

}  // namespace

errors::Status Request::Validate() const {
  // An empty set of goals is valid here; Retrieve answers it with a warning and no rows.
  if (!goal_ids.empty() && !goal_ids.contains(root_goal_id)) {
    return errors::Fail("goal_ids must include root_goal_id");
  }
  if (limit && *limit < 0) return errors::Fail("limit must be non-negative");
  if (token_budget && *token_budget < 0) return errors::Fail("token_budget must be non-negative");
  return {};
}

bool InHalfOpenWindow(const std::optional<Instant>& point, Instant start,
                      const std::optional<Instant>& end) {
  if (!point) return true;
  // The start belongs to the window and the end does not: [10, 20) takes 10 and 19 but not 20, so
  // a point where two windows meet lies in the later one only.
  return !(*point < start) && (!end || *point < *end);
}

errors::Result<std::string> CanonicalKeyForMemory(const domain::MemoryRecord& memory) {
  if (!memory.payload) return errors::Fail(UnsupportedPayload());
  const domain::MemoryPayload& p = *memory.payload;
  if (const auto* w = p.As<domain::WorkingMemoryPayload>()) return w->key;
  if (const auto* s = p.As<domain::SemanticMemoryPayload>()) {
    return s->subject + "." + s->predicate;
  }
  if (const auto* r = p.As<domain::ProceduralMemoryPayload>()) return r->procedure;
  if (const auto* e = p.As<domain::EpisodicMemoryPayload>()) return e->episode_id;
  return errors::Fail(UnsupportedPayload());
}

errors::Result<RetrievalResult> Retrieve(const Request& request,
                                         const std::vector<domain::MemoryRecord>& memories,
                                         const std::vector<domain::Conflict>& conflicts,
                                         const Hints& hints) {
  // Runs before the check for empty goals, so a negative limit is an error even when there is
  // nothing to search.
  DZ_TRY(request.Validate());
  RetrievalResult result;
  if (request.goal_ids.empty()) {
    result.warnings.emplace_back(kWarnRootAbsent);
    return result;
  }
  std::unordered_set<std::string> open_members;
  for (const domain::Conflict& c : conflicts) {
    if (c.workspace_id != request.workspace_id || c.status != "open") continue;
    open_members.insert(c.memory_ids.begin(), c.memory_ids.end());
  }

  std::vector<Row> settled;
  for (const domain::MemoryRecord& m : memories) {
    if (!InScope(request, m) || !VisibleTo(request, m)) continue;
    // With a kinds filter a record without a payload is skipped; without one it goes on to
    // RankMemory and fails the call.
    if (request.kinds && (!m.payload || !request.kinds->contains(m.payload->Kind()))) continue;
    if (!InBitemporalWindow(request, m)) continue;
    // Status and supersession describe the present, so they are not applied when the request asks
    // what was known at a given time.
    if (!request.known_at && !IsCurrent(m)) continue;
    Row row = DZ_TRY(RankMemory(request, m, hints));
    if (open_members.contains(m.memory_id) || m.status == "disputed") {
      result.disputed.push_back(std::move(row));
    } else {
      settled.push_back(std::move(row));
    }
  }
  std::stable_sort(settled.begin(), settled.end(), RowBefore);
  std::stable_sort(result.disputed.begin(), result.disputed.end(), RowBefore);

  int64_t tokens = 0;
  for (Row& row : settled) {
    const auto count = static_cast<int64_t>(result.settled.size());
    if (request.limit && count >= *request.limit) {
      result.warnings.emplace_back(kWarnLimit);
      break;
    }
    // The cut ends at the first row that does not fit, and cheaper rows after it are not tried:
    // with a budget of 10 and costs 6, 5 and 2, only the first is taken.
    if (request.token_budget && tokens + row.token_cost > *request.token_budget) {
      result.warnings.emplace_back(kWarnBudget);
      break;
    }
    tokens += row.token_cost;
    result.settled.push_back(std::move(row));
  }
  if (request.known_at) result.warnings.emplace_back(kWarnKnownAt);
  // Moving rows out leaves the local vector's size unchanged, so it still counts all settled
  // candidates.
  result.truncated = result.settled.size() < settled.size();
  return result;
}

}  // namespace darovidiz::retrieval
