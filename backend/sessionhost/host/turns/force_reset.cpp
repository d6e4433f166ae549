// The forced reset of a stuck turn: the runtime store records it, the provider's runtime of the
// session is retired, the journal entry becomes ambiguous and the live turn ends.
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/canonical/canonical.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"

namespace darovidiz::sessionhost::host {

namespace {

inline constexpr std::string_view kForcedInterruption = "forced_interruption";

std::optional<std::string> TextField(const canonical::Value& object, std::string_view key) {
  const canonical::Value* v = object.AsObject().Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

// Whether a completed entry's receipt shows an unresolved outcome of exactly this turn, run on
// a segment of host_id at the expected generation.
bool UnresolvedReceipt(const sessionjournal::Entry& entry, const Session& session,
                       std::string_view host_id, std::string_view turn_id,
                       int64_t expected_generation) {
  auto receipt = canonical::Decode(entry.receipt);
  if (!receipt || !receipt->IsObject()) return false;
  const auto status = TextField(*receipt, "status");
  if (!status || (*status != "ambiguous" && *status != "unknown")) return false;
  if (TextField(*receipt, "session_id") != std::optional<std::string>(session.id)) return false;
  if (TextField(*receipt, "id") != std::optional<std::string>(turn_id)) return false;
  if (TextField(*receipt, "input_fingerprint") !=
      std::optional<std::string>(entry.identity.request_fingerprint))
    return false;
  const canonical::Value* ordinal = receipt->AsObject().Find("segment_ordinal");
  if (ordinal == nullptr || !ordinal->IsInt()) return false;
  const auto [value, exact] = ordinal->AsInt().Int64();
  if (!exact) return false;
  std::vector<Segment> segments = session.history;
  if (session.active) segments.push_back(*session.active);
  if (session.pending) segments.push_back(*session.pending);
  for (const Segment& s : segments) {
    if (s.ordinal == value && s.host_id == host_id && s.generation == expected_generation)
      return true;
  }
  return false;
}

}  // namespace

Result<Session> TurnResets::ForceResetCanonicalTurn(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view key,
                                                    int64_t expected_generation) {
  DZ_TRY(host_.CoreSession(ctx, session_id));
  auto* forced = dynamic_cast<ForceResetStore*>(host_.store_);
  if (forced == nullptr) return errors::Fail(kErrUnsupported);
  const std::string turn_id = CanonicalTurnID(session_id, key);
  std::optional<runtimepolicy::controller::BudgetPreparedTurn> reservation;
  std::optional<errors::Error> retirement;
  bool repeated = false;
  {
    auto lock = host_.ResetLock(session_id);
    std::unique_lock reset(*lock);
    Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
    auto found = DZ_TRY(host_.FindJournal(ctx, key, session));
    const auto& [entry, identity] = found;
    if (identity.scope.host_id != host_id) return errors::Fail(kErrConflict);
    const std::optional<ForcedInterruption> prior =
        DZ_TRY(forced->ForcedInterruption(ctx, session_id, key));
    repeated = prior.has_value();
    if (!repeated && entry.status == "completed" &&
        !UnresolvedReceipt(entry, session, host_id, turn_id, expected_generation))
      return errors::Fail(kErrConflict);
    DZ_TRY(forced->ForceReset(ctx, session_id, key, expected_generation));
    // A repeat retries the retirement: the runtime of a session whose first retirement failed
    // must not stay silently in use. It does so only while the session still waits on the
    // reset's fresh segment with no work of its own, so a late repeat never stops the runtime
    // of a turn that has started since.
    bool retire = true;
    if (repeated) {
      retire = false;
      auto now = host_.store_->Get(ctx, session_id);
      auto* work = dynamic_cast<SessionPendingWorkStore*>(host_.store_);
      if (now && work != nullptr && now->generation == prior->generation && now->pending &&
          now->pending->reason_code == std::optional<std::string>(kForcedInterruption)) {
        auto busy = work->HasPendingSessionWork(ctx, session_id);
        retire = busy && !*busy;
      }
    }
    if (auto* retirer = Offers<ProviderRuntimeRetirer>(host_.provider_);
        retirer != nullptr && retire) {
      if (Status retired = retirer->RetireSessionRuntime(host_id, session_id, turn_id); !retired)
        retirement = retired.error();
    }
    (void)host_.journal_->MarkAmbiguous(ctx, identity, kForcedInterruption);
    std::unique_lock state(host_.state_.mu);
    if (auto it = host_.state_.live_turns.find(turn_id); it != host_.state_.live_turns.end()) {
      it->second->memory_canceled = true;
      if (it->second->cancel) it->second->cancel();
      reservation = std::move(it->second->budget);
      it->second->budget.reset();
    }
  }
  if (!repeated) {
    auto cleanup = [this, reservation, host = std::string(host_id),
                    session = std::string(session_id), turn_id] {
      auto limit = sync::WithTimeout(sync::Background(), std::chrono::seconds(2));
      if (reservation && host_.options_.budget != nullptr)
        (void)host_.options_.budget->HoldAmbiguous(limit.ctx, *reservation, kForcedInterruption);
      if (auto* resetter = Offers<ProviderSessionResetter>(host_.provider_)) {
        (void)resetter->ForceResetSession(limit.ctx, host, session, turn_id);
      } else {
        (void)host_.provider_->Cancel(limit.ctx, turn_id);
      }
      limit.cancel();
    };
    bool background = false;
    {
      std::unique_lock state(host_.state_.mu);
      if (!host_.state_.closed) {
        host_.state_.watchers_wg.Add(1);
        background = true;
      }
    }
    if (background) {
      std::thread([this, cleanup] {
        cleanup();
        host_.state_.watchers_wg.Done();
      }).detach();
    } else {
      cleanup();  // a closing host keeps no tasks of its own
    }
  }
  if (retirement) {
    return errors::Fail(*errors::Join(
        {MakeFault("runtime_teardown_uncertain", 409,
                   "Runtime interruption is recorded, but local runtime retirement was not "
                   "confirmed. Reconnect before continuing."),
         *retirement}));
  }
  return host_.store_->Get(ctx, session_id);
}

}  // namespace darovidiz::sessionhost::host
