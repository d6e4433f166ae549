// The structured edit updates of a subscribed turn, reduced to the fixed shape its edit
// callback takes: the tool call's id, kind and status and its diff blocks as edit candidates,
// or a rejection that tells the receiver the call's edits cannot be trusted.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxEditCalls = 128;
inline constexpr int64_t kMaxDiffStatLines = 1073741824;  // 2^30

// One diff block as an edit candidate: type, path, oldText and newText, and of its _meta only
// kind and vantorelEdit; none when the block breaks a rule.
std::optional<canonical::Value> PrivateEditDiffCandidate(const canonical::Value& block);

// What to hand the edit callback for one marked update, given the calls already announced in
// the turn (updated here); none for an update that concerns no edit call.
std::optional<canonical::Value> ReduceEditUpdate(const canonical::Value& update,
                                                 std::set<std::string>& calls);

}  // namespace darovidiz::acp
