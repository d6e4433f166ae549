// The per-connection proof that the model controls a connection's sessions showed are still
// those of the running agent process: a revision that advances on every change not proved
// harmless, each session's last proved rows, each model's per-model shape, and the requests in
// flight that may change the controls (model selections and session lifecycle requests).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/config/model_proof_shapes.h"
#include "internal/canonical/value.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

namespace sync = platform::sync;

inline constexpr size_t kMaxModelControlShapes = 1024;
inline constexpr size_t kMaxModelControlLifecycleRPCs = 64;
inline constexpr size_t kMaxModelControlNotifications = 8;

// The error of a model probe whose selection the runtime did not prove.
inline const Err kErrLiveCatalogUnavailable = Err("acp: live model catalog is unavailable");

// A model selection on a session's model row.
struct ModelControlCall {
  std::string session_id, config_id, model_id;
};
// The request context of a model selection the proof follows: a probe of a model's controls, or
// an ordinary selection the daemon makes for a session.
sync::Context WithModelControlProbeCall(const sync::Context& ctx, ModelControlCall call);
sync::Context WithOwnedModelControlCall(const sync::Context& ctx, ModelControlCall call);

class ModelControlProof {
 public:
  // The current revision and the lifecycle revision; compared without the lock.
  uint64_t Revision() const { return revision_.load(); }
  uint64_t LifecycleRevision() const { return lifecycle_revision_.load(); }
  // The current revision, and whether nothing can be proved at it (a lifecycle request went
  // unrecorded, the counter wrapped, or a selection in flight saw updates, is invalid or expects
  // another revision).
  struct State {
    uint64_t revision = 0;
    bool uncertain = false;
  };
  State ProofState() const;
  // Whether the connection can prove nothing any more (lifecycle uncertain or counter exhausted).
  bool Exhausted() const;
  // Whether context metadata observed at revision context_revision still holds at revision now.
  bool ContextProofCurrent(uint64_t context_revision, uint64_t now) const;

  // A session was bound to the connection with these rows: every selection in flight stops
  // proving, a changed model-neutral shape advances, snapshots of sessions no longer bound
  // (bound answers for a session id) are pruned, the rows become the session's snapshot and the
  // selected model's per-model shape is checked against the remembered one or remembered.
  void BindSnapshot(const std::string& session_id, const std::vector<ConfigOption>& rows,
                    const std::function<bool(const std::string&)>& bound);
  void DeleteSnapshot(const std::string& session_id);
  // A configuration update the runtime announced for a bound session (empty rows when they did
  // not parse).
  void ObserveUpdate(const std::string& session_id, const std::vector<ConfigOption>& rows);
  // A configuration change of a session whose rows the proof does not follow.
  void AdvanceForUpdate() {
    std::lock_guard lock(mu_);
    AdvanceLocked();
  }

  // The connection failed: when a model probe is outstanding the revision advances (the context
  // epochs with it), and in every case the snapshots, shapes and tracked requests are dropped.
  void ForgetForFailedConnection();

  // The request path's hooks, with the request's id, its context, method and params.
  void BeginRequest(int64_t id, const sync::Context& ctx, std::string_view method,
                    const canonical::Value& params);
  // The requester gave up on the request.
  void AbandonRequest(int64_t id);
  // An answer with this id arrived, whether or not a requester still waits.
  void ReceiveAnswer(int64_t id);
  // The answer of a request whose requester still waits (failed: an error answer): the revision
  // the reply is observed at, or kErrLiveCatalogUnavailable for a probe the answer did not prove.
  errors::Result<uint64_t> CompleteRequest(int64_t id, std::string_view raw_result, bool failed);

  // Test seam: the revision a fresh proof starts at (so a wrap can be reached).
  void SetRevisionForTesting(uint64_t revision) {
    std::lock_guard lock(mu_);
    revision_.store(revision);
    context_reviewed_through_ = revision;
    context_invalidating_epoch_ = revision;
  }
  // What the proof holds, for tests.
  size_t ShapeCountForTesting() const;
  bool HasSnapshotForTesting(const std::string& session_id) const;
  std::vector<ConfigOption> SnapshotForTesting(const std::string& session_id) const;
  size_t LifecycleCountForTesting() const;
  size_t TrackedCountForTesting() const;

 private:
  struct Tracked {
    ModelControlCall call;
    std::vector<ConfigOption> before;
    std::vector<std::vector<ConfigOption>> notifications;
    bool invalid = false;
    bool invalidated = false;
    uint64_t revision = 0;
    bool owned = false;
    ControlShape target_shape;
  };
  void AdvanceLocked(bool context_preserving = false);
  void RememberShapeLocked(const std::vector<ConfigOption>& rows);
  void InvalidateLifecyclesLocked();
  bool OwnedMatches(const Tracked& s, const std::vector<ConfigOption>& rows) const;
  const std::vector<ConfigOption>* SnapshotLocked(const std::string& session_id) const;

  std::atomic<uint64_t> revision_{0};
  std::atomic<uint64_t> lifecycle_revision_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ConfigOption>> snapshots_;
  std::map<std::string, ControlShape> shapes_;
  std::map<int64_t, Tracked> tracked_;
  std::map<int64_t, bool> lifecycle_;  // true: outstanding; false: given up, answer not in
  bool lifecycle_uncertain_ = false;
  uint64_t context_reviewed_through_ = 0;
  uint64_t context_invalidating_epoch_ = 0;
  bool epoch_exhausted_ = false;
};

}  // namespace darovidiz::acp
