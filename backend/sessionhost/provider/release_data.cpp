/*
 * Turns the four build-setting strings into one ReleaseData value and looks up Claude predecessor
 * lists in it. Each parser lets EachEntry cut its text into entries and hands them to a callback
 * that either stores the entry or refuses it; the two predecessor parsers share TableEntry and
 * differ only in how a table name finds its table. One refused entry makes the whole setting
 * nullopt, which BuildReleaseData turns into an abort, so callers never see half-read data.
 */
#include "sessionhost/provider/release_data.h"

#include <cstdlib>
#include <functional>

#include "sessionhost/patterns.h"

#ifndef DAROVIDIZ_PARENT_FRAMEWORK_DIGESTS
#define DAROVIDIZ_PARENT_FRAMEWORK_DIGESTS ""
#endif
#ifndef DAROVIDIZ_CODEX_PREDECESSORS
#define DAROVIDIZ_CODEX_PREDECESSORS ""
#endif
#ifndef DAROVIDIZ_CLAUDE_PREDECESSORS
#define DAROVIDIZ_CLAUDE_PREDECESSORS ""
#endif
#ifndef DAROVIDIZ_QWEN_REVIEWED_DIGESTS
#define DAROVIDIZ_QWEN_REVIEWED_DIGESTS ""
#endif

namespace darovidiz::sessionhost::provider {

namespace {

bool Hex64(std::string_view s) { return Matches(Patterns().hex_digest, s); }

// Calls each on every entry; false when one refuses.
bool EachEntry(std::string_view list, const std::function<bool(std::string_view)>& each) {
  while (!list.empty()) {
    // Adjacent separators such as ", " give an empty item between them, which is skipped rather
    // than refused. Empty text therefore parses as no entries and succeeds.
    const size_t sep = list.find_first_of(";, \t\n");
    const std::string_view item = list.substr(0, sep);
    if (!item.empty() && !each(item)) return false;
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return true;
}

// "<table>/<key>=<d1>:<d2>..." into the table named.
bool TableEntry(std::string_view item,
                const std::function<PredecessorTable*(std::string_view)>& table_of) {
  // For "gen2/K=A:B" the table name is gen2, the key is K and the list is A, B in that order. The
  // slash must come before the equals sign, or the key's length below would wrap around.
  const size_t slash = item.find('/');
  const size_t eq = item.find('=');
  if (slash == std::string_view::npos || eq == std::string_view::npos || eq < slash) return false;
  PredecessorTable* table = table_of(item.substr(0, slash));
  const std::string_view key = item.substr(slash + 1, eq - slash - 1);
  // A key may appear once per table; a repeat is refused instead of replacing or extending the
  // earlier list.
  if (table == nullptr || !Hex64(key) || table->contains(key)) return false;
  std::vector<std::string> list;
  std::string_view rest = item.substr(eq + 1);
  // Runs at least once, so "K=" and a trailing colon both fail on an empty digest. A stored list
  // thus has one digest or more, and the table is written only after all of them pass.
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view digest = rest.substr(0, colon);
    if (!Hex64(digest)) return false;
    list.emplace_back(digest);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  (*table)[std::string(key)] = std::move(list);
  return true;
}

// The reference points into the caller's temporary optional, so it has to be copied within the
// same expression, as the initializer of ReleaseData does.
template <typename T>
const T& Reviewed(const std::optional<T>& parsed) {
  if (!parsed) std::abort();
  return *parsed;
}

}  // namespace

std::optional<ParentFrameworkDigests> ParseParentFrameworkDigests(std::string_view text) {
  ParentFrameworkDigests out;
  const bool ok = EachEntry(text, [&](std::string_view item) {
    // 66 is the version character, the equals sign and 64 digits. The size test comes first
    // because it makes item[1] and substr(2) valid.
    if (item.size() != 66 || item[1] != '=' || !Hex64(item.substr(2))) return false;
    std::string* slot = item[0] == '2'   ? &out.v2
                        : item[0] == '3' ? &out.v3
                        : item[0] == '4' ? &out.v4
                                         : nullptr;
    // An empty slot means not yet set, since an empty digest never gets this far; a second entry
    // for the same version is refused.
    if (slot == nullptr || !slot->empty()) return false;
    *slot = std::string(item.substr(2));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<CodexPredecessors> ParseCodexPredecessors(std::string_view text) {
  CodexPredecessors out;
  auto table_of = [&](std::string_view name) -> PredecessorTable* {
    if (name == "runtime") return &out.runtime;
    if (name == "runtime113") return &out.runtime113;
    if (name == "mcp_ready") return &out.mcp_ready;
    if (name == "usage_metering") return &out.usage_metering;
    for (size_t i = 0; i < out.direct_binding.size(); ++i) {
      // Names count from 1 and indexes from 0, so "binding10" is index 9. "binding0" and
      // "binding01" match nothing, and the null table makes TableEntry refuse the entry.
      if (name == "binding" + std::to_string(i + 1)) return &out.direct_binding[i];
    }
    return nullptr;
  };
  if (!EachEntry(text, [&](std::string_view item) { return TableEntry(item, table_of); }))
    return std::nullopt;
  return out;
}

std::optional<ClaudePredecessors> ParseClaudePredecessors(std::string_view text) {
  ClaudePredecessors out;
  auto table_of = [&](std::string_view name) -> PredecessorTable* {
    for (size_t i = 0; i < out.gen.size(); ++i) {
      if (name == "gen" + std::to_string(i + 1)) return &out.gen[i];
    }
    return nullptr;
  };
  if (!EachEntry(text, [&](std::string_view item) { return TableEntry(item, table_of); }))
    return std::nullopt;
  return out;
}

std::optional<QwenDigests> ParseQwenDigests(std::string_view text) {
  QwenDigests out;
  const bool ok = EachEntry(text, [&](std::string_view item) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || !Hex64(item.substr(eq + 1))) return false;
    const std::string_view name = item.substr(0, eq);
    std::string* slot = name == "archive" ? &out.archive
                        : name == "tree"  ? &out.tree
                        : name == "node"  ? &out.node
                        : name == "entry" ? &out.entry
                                          : nullptr;
    if (slot == nullptr || !slot->empty()) return false;
    *slot = std::string(item.substr(eq + 1));
    return true;
  });
  // Four digests or none: a partial set is refused even when each entry is well formed. That is
  // what lets QwenDigests::Empty look at the archive alone.
  const bool all =
      !out.archive.empty() && !out.tree.empty() && !out.node.empty() && !out.entry.empty();
  const bool none =
      out.archive.empty() && out.tree.empty() && out.node.empty() && out.entry.empty();
  if (!ok || !(all || none)) return std::nullopt;
  return out;
}

const ReleaseData& BuildReleaseData() {
  // Parsed once, on the first call; the language makes this initialization thread-safe, and later
  // calls return the same object.
  static const ReleaseData data{
      Reviewed(ParseParentFrameworkDigests(DAROVIDIZ_PARENT_FRAMEWORK_DIGESTS)),
      Reviewed(ParseCodexPredecessors(DAROVIDIZ_CODEX_PREDECESSORS)),
      Reviewed(ParseClaudePredecessors(DAROVIDIZ_CLAUDE_PREDECESSORS)),
      Reviewed(ParseQwenDigests(DAROVIDIZ_QWEN_REVIEWED_DIGESTS)),
  };
  return data;
}

std::vector<std::string> ClaudePredecessorList(const ClaudePredecessors& tables,
                                               std::string_view digest) {
  // Indexes 3 and 2 are gen4 and gen3, newest first, and their lists are returned whole.
  for (int gen : {3, 2}) {
    auto it = tables.gen[gen].find(digest);
    if (it != tables.gen[gen].end() && !it->second.empty()) return it->second;
  }
  // From gen2 and gen1 only the first digest counts: a gen2 list of A, B gives just A.
  for (int gen : {1, 0}) {
    auto it = tables.gen[gen].find(digest);
    if (it != tables.gen[gen].end() && !it->second.empty()) return {it->second.front()};
  }
  return {};
}

}  // namespace darovidiz::sessionhost::provider
