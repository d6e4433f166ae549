// The edit review of a session: its newest journalled turns with the verified edit receipts each
// recorded, merged into one projection for the whole session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "publicedit/publicedit.h"

namespace darovidiz::sessionhost::host {

// One turn of the review; edits null when the turn's edits are unknown.
struct EditReviewTurn {
  int64_t generation = 0;
  std::string turn_id;
  int64_t created_at_ms = 0;
  std::string status;
  // How a "completed" entry's turn ended, as its receipt says: "completed", "failed" or
  // "interrupted" (the entry's status says only that its outcome was recorded); empty otherwise.
  std::string outcome;
  std::optional<publicedit::Projection> edits;

  static const domain::Fields<EditReviewTurn>& Table();
};

struct EditReview {
  int64_t version = 1;
  std::string state = "retained";
  std::string session_id;
  std::string goal_id;
  std::string coverage = "retained_verified_edits_only";
  bool partial = true;
  bool retention_limited = true;
  // Turns and receipts left out because they cannot be attributed.
  int64_t unknown_turns = 0;
  std::vector<EditReviewTurn> turns;
  publicedit::Projection edits;

  static const domain::Fields<EditReview>& Table();
};

// A URL query's pairs in order: "&"-separated, empty pairs skipped, a name without "=" has the
// empty value, "+" is a blank and percent escapes are decoded; a ";" or a broken escape is
// kErrInvalidRequest.
platform::errors::Result<std::vector<std::pair<std::string, std::string>>> ParseQueryPairs(
    std::string_view raw_query);

// The review's query: nothing, or goal_id once, an identifier; else kErrInvalidRequest.
platform::errors::Result<std::string> ParseEditReviewQuery(std::string_view raw_query);

}  // namespace darovidiz::sessionhost::host
