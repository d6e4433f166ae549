/*
 * Judges whether a model selection's answer proves the session's controls, and moves revision_ on
 * when earlier observations can no longer be relied on. BeginRequest stamps a selection with the
 * session's rows and the current revision, ObserveUpdate queues or judges updates that arrive
 * meanwhile, and CompleteRequest checks the answer against both. AbandonRequest and ReceiveAnswer
 * handle requests given up and lifecycle answers. The maps are shared under mu_, which is not
 * recursive: the Locked helpers expect it held, and code holding it must not call the public
 * methods that lock.
 */
#include "acp/connection/model_control_proof.h"

#include <algorithm>
#include <any>
#include <optional>

namespace darovidiz::acp {
namespace {

// Only the addresses of these two serve as context keys; the characters are not read.
const char kProbeCallKey = 'p';
const char kOwnedCallKey = 'o';

// Null both when the key is absent and when the stored value has another type, since the pointer
// form of any_cast does not throw.
const ModelControlCall* CallIn(const sync::Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  return v == nullptr ? nullptr : std::any_cast<ModelControlCall>(v);
}

bool Contains(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

template <class O>
bool StringMember(const O& o, std::string_view key, std::string_view want) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

sync::Context WithModelControlProbeCall(const sync::Context& ctx, ModelControlCall call) {
  return sync::WithValue(ctx, &kProbeCallKey, std::move(call));
}

sync::Context WithOwnedModelControlCall(const sync::Context& ctx, ModelControlCall call) {
  return sync::WithValue(ctx, &kOwnedCallKey, std::move(call));
}

// A preserving advance leaves context_invalidating_epoch_ alone, provided every earlier revision
// was reviewed too. From revision 5 with the epoch at 3, it gives revision 6 and epoch 3, so
// metadata from 4 still holds; an ordinary advance gives epoch 6 and ends it.
void ModelControlProof::AdvanceLocked(bool context_preserving) {
  const uint64_t before = revision_.load();
  const uint64_t now = revision_.fetch_add(1) + 1;
  // The unsigned counter wraps to 0 after its maximum, and old revisions could then equal new
  // ones. Nothing in the class clears the flag again.
  if (now == 0) epoch_exhausted_ = true;
  if (!(context_preserving && context_reviewed_through_ == before && now != 0)) {
    context_invalidating_epoch_ = now;
  }
  context_reviewed_through_ = now;
}

void ModelControlProof::ForgetForFailedConnection() {
  std::lock_guard lock(mu_);
  const bool probing =
      std::any_of(tracked_.begin(), tracked_.end(), [](const auto& t) { return !t.second.owned; });
  if (probing) {
    const uint64_t now = revision_.fetch_add(1) + 1;
    if (now == 0) epoch_exhausted_ = true;
    context_invalidating_epoch_ = now;
    context_reviewed_through_ = now;
  }
  // lifecycle_uncertain_ and epoch_exhausted_ are left as they are, so an exhausted proof stays
  // exhausted once the maps are empty.
  snapshots_.clear();
  shapes_.clear();
  tracked_.clear();
  lifecycle_.clear();
}

ModelControlProof::State ModelControlProof::ProofState() const {
  std::lock_guard lock(mu_);
  State s{revision_.load(), lifecycle_uncertain_ || epoch_exhausted_};
  for (const auto& [id, t] : tracked_) {
    // One such selection makes the whole state uncertain, even if its queued updates match so far,
    // because no answer has confirmed them yet.
    if (!t.notifications.empty() || t.invalid || t.revision != s.revision) s.uncertain = true;
  }
  return s;
}

bool ModelControlProof::Exhausted() const {
  std::lock_guard lock(mu_);
  return lifecycle_uncertain_ || epoch_exhausted_;
}

bool ModelControlProof::ContextProofCurrent(uint64_t context_revision, uint64_t now) const {
  std::lock_guard lock(mu_);
  return !epoch_exhausted_ && revision_.load() == now && context_reviewed_through_ == now &&
         context_revision <= now && context_invalidating_epoch_ <= context_revision;
}

const std::vector<ConfigOption>* ModelControlProof::SnapshotLocked(
    const std::string& session_id) const {
  auto it = snapshots_.find(session_id);
  return it == snapshots_.end() ? nullptr : &it->second;
}

// Files the shape under the row's current model, if that model is among the listed values. At the
// size limit a new model is left out while a known one is still refreshed; BeginRequest does not
// track an owned selection of a model left out.
void ModelControlProof::RememberShapeLocked(const std::vector<ConfigOption>& rows) {
  const ConfigOption* model = ModelRow(rows);
  if (model == nullptr) return;
  const std::string* current = CurrentString(*model);
  if (current == nullptr || !Contains(model->values, *current)) return;
  auto it = shapes_.find(*current);
  if (it != shapes_.end()) {
    it->second = PerModelShape(rows);
  } else if (shapes_.size() < kMaxModelControlShapes) {
    shapes_.emplace(*current, PerModelShape(rows));
  }
}

void ModelControlProof::BindSnapshot(const std::string& session_id,
                                     const std::vector<ConfigOption>& rows,
                                     const std::function<bool(const std::string&)>& bound) {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : tracked_) t.invalid = true;
  if (const auto* snap = SnapshotLocked(session_id);
      snap != nullptr && ModelNeutralShape(*snap) != ModelNeutralShape(rows)) {
    AdvanceLocked();
  }
  // The callback runs with mu_ held, so it must not call back into this object. An empty callback
  // prunes every session but this one.
  std::erase_if(snapshots_, [&](const auto& entry) {
    return entry.first != session_id && (!bound || !bound(entry.first));
  });
  snapshots_[session_id] = CloneConfigOptions(rows);
  const ConfigOption* model = ModelRow(rows);
  if (model == nullptr) return;
  const std::string* current = CurrentString(*model);
  const std::string value = current != nullptr ? *current : std::string();
  // A shape that differs from the remembered one advances the revision but does not replace it;
  // that happens when CompleteRequest proves a probe.
  if (auto it = shapes_.find(value); it != shapes_.end() && it->second != PerModelShape(rows)) {
    AdvanceLocked();
  } else {
    RememberShapeLocked(rows);
  }
}

void ModelControlProof::DeleteSnapshot(const std::string& session_id) {
  std::lock_guard lock(mu_);
  snapshots_.erase(session_id);
}

// Requires the requested model to be both current and listed, the ContextControlInvariantShape
// unchanged since before the request, and the per-model shape equal to the one remembered when the
// request began.
bool ModelControlProof::OwnedMatches(const Tracked& s,
                                     const std::vector<ConfigOption>& rows) const {
  const ConfigOption* model = ModelRow(rows);
  if (model == nullptr || model->id != s.call.config_id || model->type != "select") return false;
  const std::string* current = CurrentString(*model);
  if (current == nullptr || *current != s.call.model_id ||
      !Contains(model->values, s.call.model_id)) {
    return false;
  }
  return ContextControlInvariantShape(s.before) == ContextControlInvariantShape(rows) &&
         s.target_shape == PerModelShape(rows);
}

void ModelControlProof::ObserveUpdate(const std::string& session_id,
                                      const std::vector<ConfigOption>& rows) {
  std::lock_guard lock(mu_);
  static const std::vector<ConfigOption> kNone;
  auto found = snapshots_.find(session_id);
  std::vector<ConfigOption>* snap = found == snapshots_.end() ? nullptr : &found->second;
  const std::vector<ConfigOption>& before = snap != nullptr ? *snap : kNone;
  // The update as the proof reads it: only one that gets the session-mode row kept needs a list
  // of its own before it is compared.
  std::optional<std::vector<ConfigOption>> retained;
  if (RetainsSessionModes(before, rows)) {
    retained = RetainSessionModes(before, CloneConfigOptions(rows));
  }
  const std::vector<ConfigOption>& seen = retained ? *retained : rows;
  // A neutral update refreshes the snapshot without advancing the revision, and is not queued on a
  // selection in flight.
  if (NeutralModelControlUpdate(before, seen)) {
    // The update differs from the snapshot in neutral current values alone (strings among the
    // rows' values): when it lists its rows in the snapshot's order, those are what changes.
    if (SameRowOrder(before, seen)) {
      for (size_t i = 0; i < seen.size(); ++i) {
        if (!(snap->at(i).current == seen[i].current)) (*snap)[i].current = seen[i].current;
      }
    } else {
      snapshots_[session_id] = retained ? std::move(*retained) : CloneConfigOptions(rows);
    }
    return;
  }
  std::vector<ConfigOption> update = retained ? std::move(*retained) : CloneConfigOptions(rows);
  // From here on the snapshot may be replaced: keep what it was.
  const std::vector<ConfigOption> prior = before;
  Tracked* s = nullptr;
  int matches = 0;
  for (auto& [id, t] : tracked_) {
    if (t.call.session_id != session_id) continue;
    ++matches;
    s = &t;
  }
  // With two selections in flight for the session the update cannot be attributed to either. It
  // then advances the revision, say from 7 to 8, and both selections, stamped 7, fail the settled
  // test in CompleteRequest.
  if (matches != 1) s = nullptr;
  // A session without earlier rows gets none here, so a lone update does not become a baseline.
  auto store_when_baseline = [&] {
    if (!prior.empty()) snapshots_[session_id] = update;
  };
  if (s != nullptr && s->owned) {
    // A matching update is queued, not stored: the snapshot waits for CompleteRequest. With the
    // limit at 8, a ninth falls through and invalidates the selection.
    if (!s->invalid && revision_.load() == s->revision && OwnedMatches(*s, update) &&
        s->notifications.size() < kMaxModelControlNotifications) {
      s->notifications.push_back(std::move(update));
      return;
    }
    s->invalid = true;
    AdvanceLocked();
    store_when_baseline();
    return;
  }
  bool expected = false;
  if (s != nullptr) {
    const ConfigOption* model = ModelRow(update);
    const std::string* current = model != nullptr ? CurrentString(*model) : nullptr;
    expected = model != nullptr && model->id == s->call.config_id && current != nullptr &&
               *current == s->call.model_id &&
               ContextCompatibleControlShape(s->before) == ContextCompatibleControlShape(update);
  }
  if (expected) {
    if (auto it = shapes_.find(s->call.model_id);
        it != shapes_.end() && it->second != PerModelShape(update) && !s->invalidated) {
      // Tested before the revision is stamped anew below, which would otherwise hide a change that
      // came from elsewhere since the probe began.
      if (revision_.load() != s->revision) s->invalid = true;
      AdvanceLocked(ContextPreservingControlUpdate(prior, update));
      // The probe follows the advance its own update caused, or CompleteRequest would find it
      // unsettled. The invalidated flag keeps the same shape change from advancing the revision
      // again.
      s->revision = revision_.load();
      s->invalidated = true;
    }
    if (s->notifications.size() < kMaxModelControlNotifications) {
      s->notifications.push_back(std::move(update));
    } else {
      // No advance is needed yet: the mark makes CompleteRequest refuse the probe and advance
      // then.
      s->invalid = true;
    }
    return;
  }
  if (s != nullptr) s->invalid = true;
  AdvanceLocked(ContextPreservingControlUpdate(prior, update));
  store_when_baseline();
}

void ModelControlProof::BeginRequest(int64_t id, const sync::Context& ctx, std::string_view method,
                                     const canonical::Value& params) {
  if (method == "session/new" || method == "session/load" || method == "session/resume") {
    std::lock_guard lock(mu_);
    // With 64 entries held, the next request cannot be recorded. lifecycle_uncertain_ then stays
    // set for the life of the object, and no later selection can settle.
    if (lifecycle_.size() < kMaxModelControlLifecycleRPCs) {
      lifecycle_[id] = true;
    } else {
      lifecycle_uncertain_ = true;
      InvalidateLifecyclesLocked();
    }
    return;
  }
  const ModelControlCall* call = CallIn(ctx, &kProbeCallKey);
  // A probe call in the context takes precedence over an owned one.
  const bool owned = call == nullptr;
  if (owned) call = CallIn(ctx, &kOwnedCallKey);
  if (call == nullptr || method != "session/set_config_option" || !params.IsObject()) return;
  const auto o = params.AsObject();
  // The params must hold exactly these three members and agree with the call. Any other request
  // goes untracked, and CompleteRequest answers it with the current revision.
  if (o.size() != 3 || !StringMember(o, "sessionId", call->session_id) ||
      !StringMember(o, "configId", call->config_id) || !StringMember(o, "value", call->model_id)) {
    return;
  }
  std::lock_guard lock(mu_);
  const std::vector<ConfigOption>* snap = SnapshotLocked(call->session_id);
  const std::vector<ConfigOption> before = snap != nullptr ? *snap : std::vector<ConfigOption>{};
  const ConfigOption* model = ModelRow(before);
  if (model == nullptr || model->id != call->config_id ||
      !Contains(model->values, call->model_id)) {
    return;
  }
  Tracked t;
  if (owned) {
    // An owned selection is proved against a shape already remembered, with nothing else in flight
    // that could change the controls. A lifecycle request given up but not yet answered still
    // blocks it. A probe has no such condition, since it is how a new shape is learned.
    auto shape = shapes_.find(call->model_id);
    if (shape == shapes_.end() || lifecycle_uncertain_ || epoch_exhausted_ || !lifecycle_.empty() ||
        !tracked_.empty()) {
      return;
    }
    t.target_shape = shape->second;
  }
  t.call = *call;
  t.before = CloneConfigOptions(before);
  t.revision = revision_.load();
  t.owned = owned;
  tracked_[id] = std::move(t);
}

// Leaves revision_ alone; the selections in flight fail through their invalid mark when answered.
void ModelControlProof::InvalidateLifecyclesLocked() {
  lifecycle_revision_.fetch_add(1);
  for (auto& [id, t] : tracked_) t.invalid = true;
}

void ModelControlProof::AbandonRequest(int64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = tracked_.find(id); it != tracked_.end()) {
    // Whether the selection took effect is unknown, so the session's rows can no longer serve as a
    // baseline.
    snapshots_.erase(it->second.call.session_id);
    tracked_.erase(it);
    AdvanceLocked();
  }
  if (auto it = lifecycle_.find(id); it != lifecycle_.end() && it->second) {
    // The entry stays until its answer arrives, since the request may still take effect. Giving up
    // twice counts once, and the late answer raises lifecycle_revision_ again.
    it->second = false;
    InvalidateLifecyclesLocked();
  }
}

void ModelControlProof::ReceiveAnswer(int64_t id) {
  std::lock_guard lock(mu_);
  if (lifecycle_.erase(id) > 0) InvalidateLifecyclesLocked();
}

// An owned selection that is not proved still returns a revision, the advanced one, while a probe
// returns the error. Both lose the session's snapshot, so a later selection there goes untracked
// until rows are stored again.
errors::Result<uint64_t> ModelControlProof::CompleteRequest(int64_t id, std::string_view raw_result,
                                                            bool failed) {
  std::lock_guard lock(mu_);
  auto it = tracked_.find(id);
  if (it == tracked_.end()) return revision_.load();
  Tracked s = std::move(it->second);
  tracked_.erase(it);
  errors::Result<std::vector<ConfigOption>> parsed =
      failed ? errors::Result<std::vector<ConfigOption>>(std::unexpected(Err("failed")))
             : ParseConfigOptions(raw_result);
  std::vector<ConfigOption> rows;
  if (parsed) rows = RetainSessionModes(s.before, std::move(*parsed));
  // The revision must be the one the selection was stamped with, so a change seen in any session
  // meanwhile leaves it unsettled.
  const bool settled = parsed.has_value() && !s.invalid && !lifecycle_uncertain_ &&
                       !epoch_exhausted_ && revision_.load() == s.revision;
  // Updates queued while the probe waited may differ from the answer in neutral values alone.
  auto neutral_after = [&] {
    return std::all_of(s.notifications.begin(), s.notifications.end(),
                       [&](const auto& n) { return NeutralModelControlUpdate(rows, n); });
  };
  if (s.owned) {
    const bool proved =
        settled && OwnedMatches(s, rows) &&
        std::all_of(s.notifications.begin(), s.notifications.end(), [&](const auto& n) {
          return OwnedMatches(s, n) && NeutralModelControlUpdate(rows, n);
        });
    if (proved) {
      snapshots_[s.call.session_id] = std::move(rows);
    } else {
      snapshots_.erase(s.call.session_id);
      AdvanceLocked();
    }
    return revision_.load();
  }
  const ConfigOption* model = ModelRow(rows);
  const std::string* current = model != nullptr ? CurrentString(*model) : nullptr;
  const bool proved =
      settled && model != nullptr && model->type == "select" &&
      Contains(model->values, s.call.model_id) && model->id == s.call.config_id &&
      current != nullptr && *current == s.call.model_id &&
      ContextCompatibleControlShape(s.before) == ContextCompatibleControlShape(rows) &&
      neutral_after();
  if (!proved) {
    snapshots_.erase(s.call.session_id);
    AdvanceLocked();
    return errors::Fail(kErrLiveCatalogUnavailable);
  }
  // The two checks advance separately: from revision 7, a change in both shapes ends at 9. The
  // second is skipped when ObserveUpdate has already advanced for this probe's shape.
  if (ModelNeutralShape(s.before) != ModelNeutralShape(rows)) AdvanceLocked();
  if (auto shape = shapes_.find(s.call.model_id);
      shape != shapes_.end() && shape->second != PerModelShape(rows) && !s.invalidated) {
    AdvanceLocked();
  }
  snapshots_[s.call.session_id] = CloneConfigOptions(rows);
  // Comes after the comparison above, which needs the old shape that this overwrites.
  RememberShapeLocked(rows);
  return revision_.load();
}

size_t ModelControlProof::ShapeCountForTesting() const {
  std::lock_guard lock(mu_);
  return shapes_.size();
}

bool ModelControlProof::HasSnapshotForTesting(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return snapshots_.contains(session_id);
}

// Returns a copy, usable after the lock is released; it is empty both for a missing snapshot and
// for one without rows.
std::vector<ConfigOption> ModelControlProof::SnapshotForTesting(
    const std::string& session_id) const {
  std::lock_guard lock(mu_);
  const std::vector<ConfigOption>* snap = SnapshotLocked(session_id);
  return snap != nullptr ? *snap : std::vector<ConfigOption>{};
}

// Counts requests given up but not yet answered along with the outstanding ones.
size_t ModelControlProof::LifecycleCountForTesting() const {
  std::lock_guard lock(mu_);
  return lifecycle_.size();
}

size_t ModelControlProof::TrackedCountForTesting() const {
  std::lock_guard lock(mu_);
  return tracked_.size();
}

}  // namespace darovidiz::acp
