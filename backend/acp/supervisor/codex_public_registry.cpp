/*
 * Keeps a map from public task id to child thread, filled from spawn proofs and later widened with
 * what a live session has observed. Lookups take the registry's shared lock and return copies, so
 * results outlive the lock. MergeRetained takes the supervisor's lock first and the registry's
 * second, and swaps the map in only after its checks pass.
 */
#include "acp/supervisor/codex_public_registry.h"

#include <mutex>

#include "acp/projection/projector.h"
#include "acp/supervisor/active_turn.h"

namespace darovidiz::acp {

CodexPublicChildRegistry CodexPublicChildRegistry::FromProofs(
    std::string_view profile, std::string_view parent, const std::vector<CodexSpawnProof>& proofs) {
  CodexPublicChildRegistry r;
  r.parent_ = std::string(parent);
  for (const CodexSpawnProof& p : proofs) {
    CodexObservedChild child;
    NativeSubagentObservation& o = child.observation;
    o.id = CodexObservedTaskID(profile, parent, p.thread);
    o.name = p.name;
    o.status = "unknown";
    o.reported_lifecycle = p.finished ? "finished" : "started";
    o.thread_available = true;
    o.requested_model = p.selection.model;
    o.requested_effort = p.selection.effort;
    child.thread = p.thread;
    // Proofs that yield the same id leave one child, the later proof's.
    r.children_[o.id] = std::move(child);
  }
  return r;
}

// The mutex cannot be copied, so the copy gets its own and reads the other's fields under that
// one's lock. Declaring this constructor also suppresses the implicit move, so a registry that is
// moved from is really copied here.
CodexPublicChildRegistry::CodexPublicChildRegistry(const CodexPublicChildRegistry& other) {
  std::shared_lock lock(other.mu_);
  parent_ = other.parent_;
  children_ = other.children_;
}

std::vector<NativeSubagentObservation> CodexPublicChildRegistry::Snapshot(
    std::chrono::steady_clock::time_point now) const {
  std::shared_lock lock(mu_);
  std::vector<NativeSubagentObservation> out;
  for (const auto& [id, child] : children_) {
    NativeSubagentObservation o = ObservedNativeTiming(false, now, child.observation);
    // A merged live record may carry other values; they are overwritten on the copy, and the
    // stored child keeps its own.
    o.status = "unknown";
    o.observation_live = false;
    out.push_back(std::move(o));
  }
  return out;
}

errors::Result<std::string> CodexPublicChildRegistry::ChildThread(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  auto it = children_.find(std::string(task_id));
  if (it == children_.end()) return errors::Fail(kErrPublicChildUnavailable);
  return it->second.thread;
}

errors::Result<CodexObservedChild> CodexPublicChildRegistry::Child(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  auto it = children_.find(std::string(task_id));
  if (it == children_.end()) return errors::Fail(kErrPublicChildUnavailable);
  return it->second;
}

errors::Status CodexPublicChildRegistry::MergeRetained(Supervisor& sup, std::string_view profile,
                                                       std::string_view route_digest,
                                                       std::string_view parent, uint64_t epoch) {
  std::lock_guard state(sup.mu_);
  std::string scope = "codex";
  // The NUL keeps the two parts of the key apart: profile "p1" gives the eight bytes of "codex",
  // NUL, "p1".
  scope.push_back('\0');
  scope.append(profile);
  auto g = sup.runtime_generations_.find(scope);
  // A scope with no entry counts as generation 0, so only epoch 0 matches it.
  const uint64_t current = g == sup.runtime_generations_.end() ? 0 : g->second;
  if (sup.closed_ || current != epoch || parent_ != parent) {
    return errors::Fail(kErrPublicChildUnavailable);
  }
  std::shared_ptr<SessionState> live = sup.RetainedCodexParentLocked(profile, route_digest, parent);
  // Nothing retained to merge is a success, and the children read earlier stay as they are.
  if (live == nullptr || !live->codex_subagents) return {};
  std::unique_lock lock(mu_);
  std::map<std::string, CodexObservedChild> merged = children_;
  for (const auto& [id, observed] : *live->codex_subagents) {
    CodexObservedChild child = observed;
    if (auto held = merged.find(id); held != merged.end()) {
      // One id must mean one thread; a single conflict refuses the whole merge.
      if (held->second.thread != child.thread) return errors::Fail(kErrPublicChildUnavailable);
      if (child.observation.requested_model.empty()) {
        child.observation.requested_model = held->second.observation.requested_model;
      }
      if (child.observation.requested_effort.empty()) {
        child.observation.requested_effort = held->second.observation.requested_effort;
      }
    }
    merged[id] = std::move(child);
  }
  // The limit applies to the union, where a child present on both sides counts once.
  if (merged.size() > kMaxCodexChildren) return errors::Fail(kErrNativeObservationCapacity);
  children_ = std::move(merged);
  return {};
}

}  // namespace darovidiz::acp
