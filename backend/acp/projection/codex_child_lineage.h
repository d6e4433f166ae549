// The children a Codex parent thread proves from its own recorded turns: the spawn records it
// sent and completed, and the activity records of each child, with what the parent requested
// for it (model and reasoning effort). Everything is bounded; a bound passed fails the read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

inline const errors::Error kErrNativeObservationCapacity =
    errors::Error("acp: native subagent observation capacity exceeded");
inline constexpr std::string_view kDefaultCodexChildName = "Codex subagent";
inline constexpr size_t kMaxCodexLineageTurns = 1024;
inline constexpr size_t kMaxCodexLineageItems = 4096;
inline constexpr size_t kMaxCodexChildren = 128;

struct CodexSpawnSelection {
  std::string model;
  std::string effort;
  friend bool operator==(const CodexSpawnSelection&, const CodexSpawnSelection&) = default;
};

struct CodexSpawnProof {
  std::string thread;
  std::string name;
  bool finished = false;
  CodexSpawnSelection selection;
  friend bool operator==(const CodexSpawnProof&, const CodexSpawnProof&) = default;
};

// Whether the id has the form of a Codex thread id.
bool CodexThreadID(std::string_view id);
// The model and effort a spawn record asks for; each empty when absent or not acceptable.
CodexSpawnSelection CodexRequestedSpawnSelection(const canonical::Value& record);
// The parent's proved children, ordered by thread id.
errors::Result<std::vector<CodexSpawnProof>> ParseCodexChildLineage(
    std::string_view parent_thread, const std::vector<canonical::Value>& turns);

}  // namespace darovidiz::acp
