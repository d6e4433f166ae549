// The public children of one Codex parent thread, proved from the parent's own records and
// keyed by public task id: the one capability through which a client reaches a child's thread.
// While the parent session is still current, its live observations merge in.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/codex_child_lineage.h"
#include "acp/projection/native_observation.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

class Supervisor;

inline const errors::Error kErrPublicChildUnavailable =
    errors::Error("acp: public child conversation unavailable");

class CodexPublicChildRegistry {
 public:
  // The registry of a parent thread read on a profile, one child per proof.
  static CodexPublicChildRegistry FromProofs(std::string_view profile, std::string_view parent,
                                             const std::vector<CodexSpawnProof>& proofs);
  CodexPublicChildRegistry(const CodexPublicChildRegistry& other);

  const std::string& Parent() const { return parent_; }
  // Every child, never live, status "unknown"; only a finished child reports its elapsed time.
  std::vector<NativeSubagentObservation> Snapshot(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  // The thread of a registered child; kErrPublicChildUnavailable for any other task id.
  errors::Result<std::string> ChildThread(std::string_view task_id) const;
  // The registered child under the task id; kErrPublicChildUnavailable for any other.
  errors::Result<CodexObservedChild> Child(std::string_view task_id) const;
  // The live children of the parent session merged in, when it is still current at the epoch:
  // the live record wins, filling only an empty requested model or effort from the read one.
  errors::Status MergeRetained(Supervisor& sup, std::string_view profile,
                               std::string_view route_digest, std::string_view parent,
                               uint64_t epoch);

 private:
  CodexPublicChildRegistry() = default;
  mutable std::shared_mutex mu_;
  std::string parent_;
  std::map<std::string, CodexObservedChild> children_;
};

}  // namespace darovidiz::acp
