/*
 * Decides what an edit callback gets to see of a tool call update: nothing, a rejection, or a copy
 * rebuilt from checked members. The caller's set of call ids is the only state between updates,
 * and it tells whether a later update belongs to an edit call. An update passes the id and kind
 * checks first, then the checks on its outer members, and then each of its diff blocks is turned
 * into a candidate. One bad block rejects the whole update, so the receiver never gets part of its
 * edits.
 */
#include "acp/projection/edit_update.h"

#include <cmath>

#include "acp/projection/json_members.h"
#include "acp/projection/public_text.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;
using json::Member;
using json::StringMember;

// The same JSON number can arrive as an integer or a float, so 1 and 1.0 both count. The integer
// comparison also requires that the conversion to 64 bits succeeded.
bool NumberOne(const Value* v) {
  return v != nullptr && ((v->IsInt() && v->AsInt().Int64() == std::pair<int64_t, bool>{1, true}) ||
                          (v->IsFloat() && v->AsFloat() == 1.0));
}

// Absent and null both mean public; any other value, of whatever type, does not.
bool PublicOrAbsent(const Value* v) {
  return v == nullptr || v->IsNull() || (v->IsString() && v->AsString() == "public");
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// An object with exactly these members.
bool Exactly(const Value* v, std::initializer_list<std::string_view> names) {
  // Equal size plus every name present leaves no room for an extra member, as long as the listed
  // names are distinct.
  if (v == nullptr || !v->IsObject() || v->AsObject().size() != names.size()) return false;
  for (std::string_view n : names) {
    if (!v->AsObject().Contains(n)) return false;
  }
  return true;
}

bool DiffStatLines(const Value* v) {
  if (v == nullptr) return false;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    return ok && n >= 0 && n <= kMaxDiffStatLines;
  }
  if (!v->IsFloat()) return false;
  const double d = v->AsFloat();
  // Infinity equals its own floor, so it needs the finite check. With that, 2.0 passes and 2.5
  // does not.
  return std::isfinite(d) && d == std::floor(d) && d >= 0 &&
         d <= static_cast<double>(kMaxDiffStatLines);
}

// The limit counts bytes, not characters. An empty path passes, as an add has no old path to give.
bool EditPath(const Value* v) {
  return v != nullptr && v->IsString() && v->AsString().size() <= 1024 &&
         v->AsString().find('\0') == std::string_view::npos;
}

// Covers the outer members except the id and the content, which the caller handles itself.
bool WellShaped(const Value& update) {
  if (!PublicOrAbsent(Member(update, "channel")) || !PublicOrAbsent(Member(update, "phase"))) {
    return false;
  }
  // Only null or an empty object passes here, because edit metadata belongs to the single blocks.
  if (const Value* meta = Member(update, "_meta");
      meta != nullptr && !meta->IsNull() && !(meta->IsObject() && meta->AsObject().empty())) {
    return false;
  }
  // Unlike channel and phase, a null kind or status is refused; only leaving the member out is
  // accepted.
  if (const Value* kind = Member(update, "kind");
      kind != nullptr &&
      !(kind->IsString() && OneOf(kind->AsString(), {"edit", "delete", "move"}))) {
    return false;
  }
  const Value* status = Member(update, "status");
  return status == nullptr ||
         (status->IsString() && OneOf(status->AsString(), {"pending", "in_progress", "completed",
                                                           "failed", "declined", "interrupted"}));
}

// The id is read without a null check, so the update must have one; the caller makes sure of that
// first. A kind that is missing or no string comes out as "".
Value Rejected(const Value& update, std::string_view kind_of_update) {
  canonical::Object out{{"sessionUpdate", Value(std::string(kind_of_update))},
                        {"toolCallId", *Member(update, "toolCallId")},
                        {"_meta", Value(canonical::Object{{"vantorelEditRejected", Value(true)}})}};
  if (kind_of_update == "tool_call")
    out.Set("kind", Value(std::string(StringMember(update, "kind"))));
  return Value(std::move(out));
}

}  // namespace

std::optional<Value> PrivateEditDiffCandidate(const Value& block) {
  if (!block.IsObject() || !PublicOrAbsent(Member(block, "channel")) ||
      !PublicOrAbsent(Member(block, "phase"))) {
    return std::nullopt;
  }
  canonical::Object out{{"type", Value(std::string("diff"))}};
  // A missing member stays missing and a null stays null, so the receiver can tell the two apart.
  // Any other type costs the whole block.
  for (std::string_view key : {"path", "oldText", "newText"}) {
    const Value* v = Member(block, key);
    if (v == nullptr) continue;
    if (!v->IsString() && !v->IsNull()) return std::nullopt;
    out.Set(std::string(key), *v);
  }
  const Value* meta = Member(block, "_meta");
  if (meta == nullptr || meta->IsNull()) return Value(std::move(out));
  if (!meta->IsObject()) return std::nullopt;
  canonical::Object kept;
  for (const auto& [name, v] : meta->AsObject()) {
    if (name == "kind") {
      if (!v.IsString() || !OneOf(v.AsString(), {"add", "update", "delete"})) return std::nullopt;
      kept.Set("kind", v);
    } else if (name == "vantorelVendor") {
      // Vendor data is checked but not kept: a wrong shape loses the block, a right one leaves no
      // trace in the candidate.
      const Value* desktop = json::OnlyMember(&v, "desktop");
      if (!Exactly(desktop, {"version", "diffStats"}) ||
          !NumberOne(desktop->AsObject().Find("version"))) {
        return std::nullopt;
      }
      const Value* stats = desktop->AsObject().Find("diffStats");
      if (!Exactly(stats, {"version", "added", "removed"}) ||
          !NumberOne(stats->AsObject().Find("version")) ||
          !DiffStatLines(stats->AsObject().Find("added")) ||
          !DiffStatLines(stats->AsObject().Find("removed"))) {
        return std::nullopt;
      }
    } else if (name == "vantorelEdit") {
      // Once the four names are known to be there, the member lookups below cannot return null.
      if (!Exactly(&v, {"schemaVersion", "kind", "oldPath", "newPath"}) ||
          !NumberOne(Member(v, "schemaVersion"))) {
        return std::nullopt;
      }
      const Value* kind = Member(v, "kind");
      if (!kind->IsString() || !OneOf(kind->AsString(), {"add", "update", "delete", "rename"}) ||
          !EditPath(Member(v, "oldPath")) || !EditPath(Member(v, "newPath"))) {
        return std::nullopt;
      }
      kept.Set("vantorelEdit", v);
    } else {
      // An unknown member fails the block instead of being dropped quietly.
      return std::nullopt;
    }
  }
  // With only vendor data in the metadata nothing was kept, and the candidate gets no _meta at
  // all.
  if (!kept.empty()) out.Set("_meta", Value(std::move(kept)));
  return Value(std::move(out));
}

std::optional<Value> ReduceEditUpdate(const Value& update, std::set<std::string>& calls) {
  const std::string_view kind_of_update = StringMember(update, "sessionUpdate");
  if (kind_of_update != "tool_call" && kind_of_update != "tool_call_update") return std::nullopt;
  const Value* call = Member(update, "toolCallId");
  const Correlation id = call != nullptr ? BoundedCorrelation(*call) : Correlation{};
  // Without a usable id there is no call to reject, so the update is ignored.
  if (!id.ok) return std::nullopt;
  const bool known = calls.contains(id.text);
  const Value* kind = Member(update, "kind");
  const bool edit_kind =
      kind != nullptr && kind->IsString() && OneOf(kind->AsString(), {"edit", "delete", "move"});
  // Only a tool_call of an edit kind can introduce a call. For a known call the kind is not looked
  // at here, so a later "read" goes on to be rejected.
  if (!known && !(kind_of_update == "tool_call" && edit_kind)) return std::nullopt;
  auto reject = [&] {
    // A rejected new call is remembered too, so its later updates are not taken for those of an
    // unrelated call. At 127 entries there is room for one more; at 128 the id is left out.
    if (!known && calls.size() <= kMaxEditCalls - 1) calls.insert(id.text);
    return Rejected(update, kind_of_update);
  };
  if (!WellShaped(update)) return reject();
  canonical::Object out{{"sessionUpdate", Value(std::string(kind_of_update))},
                        {"toolCallId", *call}};
  if (kind != nullptr) out.Set("kind", *kind);
  if (const Value* status = Member(update, "status"); status != nullptr) out.Set("status", *status);
  canonical::Array candidates;
  bool failed = false;
  if (const Value* content = Member(update, "content"); content != nullptr) {
    if (!content->IsArray()) {
      failed = true;
    } else {
      for (const Value& block : content->AsArray()) {
        if (!block.IsObject() || StringMember(block, "type") != "diff") continue;
        std::optional<Value> candidate = PrivateEditDiffCandidate(block);
        if (!candidate) {
          failed = true;
          break;
        }
        candidates.push_back(std::move(*candidate));
      }
    }
  }
  if (!known) {
    // A new call needs at least one good candidate and a free place. This comes before the failed
    // check, so a good block followed by a bad one still records the id and is then rejected.
    if (candidates.empty() || calls.size() >= kMaxEditCalls) return reject();
    calls.insert(id.text);
  }
  if (failed) return Rejected(update, kind_of_update);
  // A known call may send an update without diff blocks, such as a bare status, and that passes
  // without content.
  if (!candidates.empty()) out.Set("content", Value(std::move(candidates)));
  return Value(std::move(out));
}

}  // namespace darovidiz::acp
