// Memory recall for one reader: from memory records and conflicts already loaded, keep those in
// scope, visible, of the wanted kinds, inside the asked time windows and current; rank each with a
// small lexical score and its reasons; set the disputed ones apart; cut the settled ones to a
// count limit and a token budget, with warnings that say why.
//
// Everything runs in memory and is deterministic: no storage, no clock. The texts matched and
// shown follow fixed forms (text_forms.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/domain/conflict.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::retrieval {

namespace errors = platform::errors;
using platform::time::Instant;

// Warnings, in the order a recall may raise them.
inline constexpr std::string_view kWarnRootAbsent =
    "root_goal_id is not present in the requested workspace";
inline constexpr std::string_view kWarnLimit = "settled results truncated by limit";
inline constexpr std::string_view kWarnBudget = "settled results truncated by token_budget";
inline constexpr std::string_view kWarnKnownAt =
    "known_at uses transaction time; current retractions/supersessions are not applied";

struct Request {
  std::string workspace_id;         // only memories and conflicts of this workspace count
  std::string root_goal_id;         // must be one of goal_ids when goal_ids is not empty
  std::string owner_id;             // the reader: compared with the owner of agent_private memories
  std::set<std::string> goal_ids;   // the goals in scope; empty: the root goal is not present
  std::optional<Instant> valid_at;  // tested against each memory's valid-time window
  std::optional<Instant> known_at;  // tested against each memory's transaction-time window
  std::string query;                // free text matched against each memory
  std::string canonical_key;        // a memory whose key equals it (non-empty) gets a bonus
  std::optional<std::set<domain::MemoryKind>> kinds;  // present: only these kinds
  std::optional<int64_t> limit;                       // most settled rows
  std::optional<int64_t> token_budget;                // largest sum of settled token costs

  // The first of: "goal_ids must include root_goal_id", "limit must be non-negative",
  // "token_budget must be non-negative"; plain errors.
  errors::Status Validate() const;
};

// Per-memory inputs beside the records, keyed by memory id; all optional.
struct Hints {
  std::map<std::string, std::string> canonical_keys;  // overrides the derived key when non-empty
  std::map<std::string, std::vector<std::string>> extra_texts;  // added to the matched text
  std::map<std::string, double> importance;                     // clamped to 0..1
};

struct Row {
  domain::MemoryRecord memory;
  double score = 0;
  std::vector<std::string> reasons;
  int64_t token_cost = 1;  // distinct tokens of the matched text, at least 1
};

struct RetrievalResult {
  std::vector<Row> settled;   // ranked and cut
  std::vector<Row> disputed;  // ranked, never cut
  bool truncated = false;     // fewer settled rows taken than there were
  std::vector<std::string> warnings;
};

// The recall of the request over the records (in input order) and conflicts. An invalid request,
// a payload the ranking cannot read or a value without a text form fails the whole call.
errors::Result<RetrievalResult> Retrieve(const Request& request,
                                         const std::vector<domain::MemoryRecord>& memories,
                                         const std::vector<domain::Conflict>& conflicts,
                                         const Hints& hints = {});

// The key a memory is ranked under: working, its key; semantic, subject "." predicate;
// procedural, the procedure; episodic, the episode id. A record without a payload is
// "unsupported memory payload: <nil>".
errors::Result<std::string> CanonicalKeyForMemory(const domain::MemoryRecord& memory);

// Whether point lies in [start, end): an absent point always passes, an absent end is open.
bool InHalfOpenWindow(const std::optional<Instant>& point, Instant start,
                      const std::optional<Instant>& end);

}  // namespace darovidiz::retrieval
