// The reviewed release data the provider judges retained sessions by: the recorded digests of
// the earlier parent framework texts and the predecessor tables of the Codex and Claude Code
// adapter artifacts. The values are build settings of the release, empty in a plain build; a
// value that does not parse stops the daemon at first use (the build, not the user, set it).
//
// Settings (entries separated by ",", ";" or blanks):
//   DAROVIDIZ_PARENT_FRAMEWORK_DIGESTS  "2=<sha256>", "3=<sha256>", "4=<sha256>"
//   DAROVIDIZ_CODEX_PREDECESSORS        "<table>/<sha256>=<sha256>:<sha256>..." with table one of
//                                       runtime, runtime113, mcp_ready, binding1 ... binding10,
//                                       usage_metering
//   DAROVIDIZ_CLAUDE_PREDECESSORS       the same with table gen1 ... gen4
//   DAROVIDIZ_QWEN_REVIEWED_DIGESTS     "archive=<sha256>", "tree=<sha256>", "node=<sha256>",
//                                       "entry=<sha256>" (all four, or none)
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::sessionhost::provider {

// Current artifact digest to its earlier digests, newest first.
using PredecessorTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The recorded digests of parent framework versions 2, 3 and 4 (empty: none recorded).
struct ParentFrameworkDigests {
  std::string v2, v3, v4;
};

struct CodexPredecessors {
  PredecessorTable runtime;     // 1.6.2 artifacts to earlier 1.6.2 ones
  PredecessorTable runtime113;  // the 1.13.1 launch-v2 artifact to 1.6.2 ones
  PredecessorTable mcp_ready;   // the launch-v3 artifact to the v2 and 1.6.2 ones
  // The direct-binding members 1 to 10 (index 0 is member 1).
  std::array<PredecessorTable, 10> direct_binding;
  PredecessorTable usage_metering;
};

// Claude Code adapter generations: gen[0] maps g1 to g0, gen[1] g2 to g1, gen[2] g3 to g2, g1, g0
// and gen[3] g4 to g3 ... g0.
struct ClaudePredecessors {
  std::array<PredecessorTable, 4> gen;
};

// The pinned digests of the reviewed Qwen Code bundle: its archive, unpacked tree, Node
// executable and entry script (all empty: no reviewed bundle in this build).
struct QwenDigests {
  std::string archive, tree, node, entry;
  bool Empty() const { return archive.empty(); }
};

struct ReleaseData {
  ParentFrameworkDigests frameworks;
  CodexPredecessors codex;
  ClaudePredecessors claude;
  QwenDigests qwen;
};

// The release data of this build.
const ReleaseData& BuildReleaseData();

// The parsers of the settings; nullopt for an entry that is not of its form or a digest that is
// not 64 lower-case hex digits.
std::optional<ParentFrameworkDigests> ParseParentFrameworkDigests(std::string_view text);
std::optional<CodexPredecessors> ParseCodexPredecessors(std::string_view text);
std::optional<ClaudePredecessors> ParseClaudePredecessors(std::string_view text);
std::optional<QwenDigests> ParseQwenDigests(std::string_view text);

// The predecessor list of a Claude Code digest: its gen4 list, else its gen3 list, else its one
// gen2 digest, else its one gen1 digest, else none.
std::vector<std::string> ClaudePredecessorList(const ClaudePredecessors& tables,
                                               std::string_view digest);

}  // namespace darovidiz::sessionhost::provider
