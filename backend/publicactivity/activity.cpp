#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/stored.h"
#include "platform/text/ascii.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::publicactivity {

namespace {

constexpr int64_t kMaxTitleBytes = 512;
constexpr int64_t kMaxTextBytes = 4096;
constexpr int64_t kMaxElapsedMS = 604800000;
constexpr int64_t kMaxAcceptedCount = 500;
constexpr int64_t kMergedTitleBytes = 256;
constexpr int64_t kMergedBudget = 65536;

// Whether s is a decimal number from 1 to 128 without leading zeros.
bool IsOrdinal(std::string_view s) {
  if (s.empty() || s.size() > 3 || s.front() == '0') return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 128;
}

bool IsPlainID(std::string_view id) {
  constexpr std::string_view prefix = "activity-";
  return id.starts_with(prefix) && IsOrdinal(id.substr(prefix.size()));
}

bool IsMemoryID(std::string_view id) {
  constexpr std::string_view prefix = "memory-activity-";
  return id.starts_with(prefix) && IsOrdinal(id.substr(prefix.size()));
}

using platform::text::OneOf;

bool ValidKind(std::string_view kind) {
  return OneOf(kind, {"read", "edit", "delete", "move", "search", "execute", "fetch", "other"});
}

bool ValidStatus(std::string_view status) {
  return OneOf(status, {"pending", "in_progress", "completed", "failed", "unknown"});
}

// The statuses a memory activity may carry for its outcome.
bool StatusFitsOutcome(std::string_view status, std::string_view outcome) {
  if (outcome == "failed") return status == "failed";
  if (outcome == "unknown") return status == "pending" || status == "unknown";
  return status == "completed";  // accepted, replayed, empty, not_accepted
}

int64_t Size(const std::string& s) { return static_cast<int64_t>(s.size()); }

}  // namespace

const domain::Fields<Memory>& Memory::Table() {
  static const domain::Fields<Memory> table{
      domain::StoredText<&Memory::operation>("operation", false),
      domain::StoredText<&Memory::outcome>("outcome", false),
      domain::StoredOptionalInteger<&Memory::accepted_count>("accepted_count"),
  };
  return table;
}

const domain::Fields<Activity>& Activity::Table() {
  static const domain::Fields<Activity> table{
      domain::StoredText<&Activity::id>("id", false),
      domain::StoredText<&Activity::kind>("kind", false),
      domain::StoredText<&Activity::title>("title", false),
      domain::StoredText<&Activity::status>("status", false),
      domain::StoredText<&Activity::input>("input"),
      domain::StoredText<&Activity::output>("output"),
      domain::StoredInteger<&Activity::elapsed_ms>("elapsed_ms"),
      domain::StoredModel<&Activity::memory>("memory"),
  };
  return table;
}

bool ValidMemory(std::string_view operation, std::string_view outcome,
                 std::optional<int64_t> count) {
  if (operation != "read" && operation != "write") return false;
  if (count && (*count < 0 || *count > kMaxAcceptedCount)) return false;
  if (outcome == "accepted") return count && *count >= 1;
  if (outcome == "replayed" || outcome == "failed" || outcome == "unknown") return true;
  if (outcome == "empty") return operation == "read" && count && *count == 0;
  if (outcome == "not_accepted") return operation == "write" && count && *count == 0;
  return false;
}

bool Valid(const std::vector<Activity>& activities) {
  if (activities.size() > kMaxActivities) return false;
  std::set<std::string_view> seen;
  for (const Activity& a : activities) {
    const bool memory_id = IsMemoryID(a.id);
    if ((!memory_id && !IsPlainID(a.id)) || seen.contains(a.id)) return false;
    if (!ValidKind(a.kind)) return false;
    if (a.title.empty() || Size(a.title) > kMaxTitleBytes || Size(a.input) > kMaxTextBytes ||
        Size(a.output) > kMaxTextBytes || a.elapsed_ms < 0 || a.elapsed_ms > kMaxElapsedMS) {
      return false;
    }
    if (memory_id) {
      if (!a.memory ||
          !ValidMemory(a.memory->operation, a.memory->outcome, a.memory->accepted_count) ||
          a.kind != "other" || a.title != kMemoryTitle || !a.input.empty() || !a.output.empty() ||
          a.elapsed_ms != 0 || !StatusFitsOutcome(a.status, a.memory->outcome)) {
        return false;
      }
    } else if (a.memory) {
      return false;
    }
    if (a.title != Sanitize(a.title, kMaxTitleBytes) ||
        a.input != Sanitize(a.input, kMaxTextBytes) ||
        a.output != Sanitize(a.output, kMaxTextBytes)) {
      return false;
    }
    if (!ValidStatus(a.status)) return false;
    seen.insert(a.id);
  }
  return true;
}

std::vector<Activity> Merge(const std::vector<Activity>& held,
                            const std::vector<Activity>& incoming) {
  std::vector<Activity> out = held;
  for (const Activity& a : incoming) {
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Activity& h) { return h.id == a.id; });
    if (same != out.end()) {
      *same = a;
    } else if (out.size() < kMaxActivities) {
      out.push_back(a);
    }
  }
  int64_t budget = kMergedBudget;
  int64_t reserve = 0;
  const int64_t marker = static_cast<int64_t>(kTruncatedMarker.size());
  for (Activity& a : out) {
    a.title = Sanitize(a.title, kMergedTitleBytes);
    budget -= Size(a.title);
    if (!a.input.empty()) reserve += marker;
    if (!a.output.empty()) reserve += marker;
  }
  auto fit = [&](std::string& text) {
    if (text.empty()) {
      text = Sanitize(text, budget - reserve);
      return;
    }
    reserve -= marker;
    text = Sanitize(text, budget - reserve);
    budget -= Size(text);
  };
  for (Activity& a : out) {
    fit(a.input);
    fit(a.output);
  }
  return out;
}

}  // namespace darovidiz::publicactivity
