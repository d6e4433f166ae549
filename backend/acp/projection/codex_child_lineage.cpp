/*
 * Rebuilds a parent's children in one forward pass over its turns, with one proof per thread id in
 * an ordered map. Completed spawns create children and set their selection; activity records name
 * them and mark them finished or active. Later records overwrite earlier ones, so the order of
 * turns and items matters. Unusable records are skipped, but a passed bound fails the whole read.
 */
#include "acp/projection/codex_child_lineage.h"

#include <re2/re2.h>

#include <map>

#include "acp/projection/json_members.h"
#include "acp/projection/public_text.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;
using json::Member;
using json::StringMember;

// Limits the receiver list of one spawn before its ids are checked, so invalid and repeated ids
// count as well.
constexpr size_t kMaxReceivers = 128;

bool IsString(const Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

bool CodexThreadID(std::string_view id) {
  static const RE2 kThread("[A-Za-z0-9][A-Za-z0-9._:@-]{0,254}");
  return RE2::FullMatch(id, kThread);
}

CodexSpawnSelection CodexRequestedSpawnSelection(const Value& record) {
  static const RE2 kModel(
      R"((?:@?[A-Za-z0-9][A-Za-z0-9._@+-]*/)*@?[A-Za-z0-9][A-Za-z0-9._:@+-]*(\[[0-9]+[mM]\])?)");
  CodexSpawnSelection out;
  const std::string_view model = StringMember(record, "model");
  if (!model.empty() && model.size() <= 160 && RE2::FullMatch(model, kModel)) {
    // The pattern allows a colon in the last segment, so "C:models" would pass as a model without
    // this check.
    const bool drive =
        model.size() >= 2 && platform::text::IsAsciiLetter(model[0]) && model[1] == ':';
    const size_t slash = model.rfind('/');
    // Only the last segment is compared, in lower case: "vendor/Default" is refused, while
    // "default/model-x" is kept.
    const std::string last = platform::text::AsciiLower(
        slash == std::string_view::npos ? model : model.substr(slash + 1));
    const bool placeholder =
        last == "unknown" || last == "default" || last == "claude-default" || last == "unavailable";
    if (!drive && !placeholder) out.model = std::string(model);
  }
  const std::string_view effort = StringMember(record, "reasoningEffort");
  for (std::string_view e : {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"}) {
    if (effort == e) out.effort = std::string(effort);
  }
  return out;
}

errors::Result<std::vector<CodexSpawnProof>> ParseCodexChildLineage(
    std::string_view parent, const std::vector<Value>& turns) {
  if (turns.size() > kMaxCodexLineageTurns) return errors::Fail(kErrNativeObservationCapacity);
  std::map<std::string, CodexSpawnProof> proofs;
  // Finds or creates a child. The capacity applies to new ids only, so known children can still be
  // updated at 128. The pointer stays valid because map nodes do not move.
  auto child = [&](std::string_view id) -> errors::Result<CodexSpawnProof*> {
    auto it = proofs.find(std::string(id));
    if (it != proofs.end()) return &it->second;
    if (proofs.size() >= kMaxCodexChildren) return errors::Fail(kErrNativeObservationCapacity);
    CodexSpawnProof p{.thread = std::string(id), .name = std::string(kDefaultCodexChildName)};
    return &proofs.emplace(p.thread, std::move(p)).first->second;
  };
  auto valid_child = [&](const Value* v) {
    return v != nullptr && v->IsString() && CodexThreadID(v->AsString()) && v->AsString() != parent;
  };
  size_t items_seen = 0;
  for (const Value& turn : turns) {
    if (!turn.IsObject()) continue;
    const Value* items = Member(turn, "items");
    if (items == nullptr || !items->IsArray()) continue;
    // Counted over all turns and before the items are looked at, so entries that are no objects
    // count too.
    items_seen += items->AsArray().size();
    if (items_seen > kMaxCodexLineageItems) return errors::Fail(kErrNativeObservationCapacity);
    for (const Value& item : items->AsArray()) {
      if (!item.IsObject()) continue;
      const std::string_view type = StringMember(item, "type");
      if (type == "collabAgentToolCall") {
        if (!IsString(Member(item, "tool"), "spawnAgent") ||
            !IsString(Member(item, "senderThreadId"), parent) ||
            !IsString(Member(item, "status"), "completed")) {
          continue;
        }
        const Value* receivers = Member(item, "receiverThreadIds");
        if (receivers == nullptr || !receivers->IsArray()) continue;
        if (receivers->AsArray().size() > kMaxReceivers) {
          return errors::Fail(kErrNativeObservationCapacity);
        }
        const CodexSpawnSelection selection = CodexRequestedSpawnSelection(item);
        for (const Value& r : receivers->AsArray()) {
          if (!valid_child(&r)) continue;
          CodexSpawnProof* p = DZ_TRY(child(r.AsString()));
          // Replaces an earlier selection even when the new one is empty, and leaves name and
          // finished alone.
          p->selection = selection;
        }
      } else if (type == "subAgentActivity") {
        const Value* thread = Member(item, "agentThreadId");
        if (!valid_child(thread)) continue;
        const std::string_view kind = StringMember(item, "kind");
        if (kind == "started") {
          const Value* path = Member(item, "agentPath");
          // A missing path is checked as a default Value; path is dereferenced below, so that
          // value must not pass.
          if (!BoundedPrivatePath(path != nullptr ? *path : Value())) continue;
          std::string_view last;
          std::string_view rest = path->AsString();
          // Keeps the last field that is not empty: "workers/reviewer/" gives "reviewer", and "/"
          // gives none.
          while (!rest.empty()) {
            const size_t slash = rest.find('/');
            const std::string_view field = rest.substr(0, slash);
            if (!field.empty()) last = field;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
          }
          if (last.empty()) continue;
          CodexSpawnProof* p = DZ_TRY(child(thread->AsString()));
          p->name = SafeTitle(Value(std::string(last)));
          p->finished = false;
        } else if (kind == "interacted" || kind == "completed") {
          // Looks up without creating, so these records cannot prove a child. A later "interacted"
          // makes a finished child active again.
          auto it = proofs.find(std::string(thread->AsString()));
          if (it != proofs.end()) it->second.finished = kind == "completed";
        }
      }
    }
  }
  std::vector<CodexSpawnProof> out;
  out.reserve(proofs.size());
  for (auto& [id, p] : proofs) out.push_back(std::move(p));
  return out;
}

}  // namespace darovidiz::acp
