// Front-goal admission on the host's side: the scope that says whether a session's bound goal
// may continue now and under which exact Core, runtime and provider facts; the start and check
// admission of a claimed turn (the preflight before its preparation claim, the Core freeze
// after it, the revalidation at the later fences); and the durable settlement of a definite
// refusal, so a refused turn key never runs and is answered alike from then on.
//
//   frontgoal::Scope scope(deps);          // the host's FrontGoalScope
//   frontgoal::Settlement settlement(deps); // the host's FrontGoalAdmission
//   options.front_goal_scope = &scope; options.front_goal_admission = &settlement;
//   auto host = host::Host::New(...); deps.host = host.get();   // before the first turn
//
// Nothing here writes but the Core's idempotent freeze, the runtime store's rejection rows and
// the rejection's journal entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::frontgoal {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

// The lower-case hex SHA-256 of the compact JSON array [id, session_id, segment_ordinal,
// status, input_fingerprint, created_at_ms] of an accepted-turn receipt: the digest a
// continuation claim names its source turn by (clients compute it themselves, so the preimage
// is fixed byte for byte).
std::string FrontGoalSourceReceiptDigest(const host::AcceptedTurn& turn);

// "uncapped" for a policy budget of exactly the nine members of schema 1 and "rsi-budget-v1"
// with every cap null; else "unknown".
std::string FrontGoalBudgetState(const canonical::Object& budget);

// The record of a settled refusal, kept as the rejection entry's receipt in the journal.
struct FrontGoalAdmissionRejection {
  int64_t schema_version = 1;
  std::string session_id;
  std::string idempotency_key;
  std::string input_fingerprint;
  bool provider_dispatched = false;
  bool host_settled = true;
  static const domain::Fields<FrontGoalAdmissionRejection>& Table();
};

// The faults of front-goal admission.
errors::Error ScopeChanged();       // "front_goal_scope_changed" (409)
errors::Error SubjectNotOwned();    // "front_goal_subject_forbidden" (403), not the owned session
errors::Error ParentContext();      // "front_goal_subject_forbidden" (403), a parent's context
errors::Error SourceMismatch();     // "front_goal_source_invalid" (409), another source turn
errors::Error SourceUnavailable();  // "front_goal_source_invalid" (409), no source turn
errors::Error AdmissionRejected();  // "front_goal_admission_rejected" (409)

// What both halves work over. None is owned; the host is set once it is built and before its
// first turn.
struct Deps {
  core::Service* core = nullptr;
  RuntimeStore* store = nullptr;
  host::Journal* journal = nullptr;
  // The provider's view of a live route; without it no scope is ever ready.
  host::FrontGoalScopeProvider* provider = nullptr;
  host::Host* host = nullptr;
};

// The members of an accepted-turn receipt that admission reads.
struct TurnReceipt {
  std::string id;
  std::string session_id;
  int64_t segment_ordinal = 0;
  std::string status;
  std::string input_fingerprint;
  int64_t created_at_ms = 0;
  std::optional<std::string> root_goal_id;  // of its continuity receipt
};

// The Core's side of the scope: the owned session's receipt and a readiness reason (empty, or
// "subject_scope_unknown").
struct CoreScope {
  std::string reason;
  core::SessionReceipt receipt;
};

class Scope final : public host::FrontGoalScope {
 public:
  explicit Scope(const Deps* deps) : deps_(deps) {}

  // The session's authority, receipt and binding must name the owned continuity session bound
  // to goal_id (else the subject and scope faults); the context read decides the reason.
  Result<CoreScope> CoreScopeOf(const sync::Context& ctx, std::string_view session_id,
                                std::string_view goal_id);
  // The same into out (its receipt moved in once, nothing else kept); out is left as it is, or
  // in part, on a fault.
  Status ReadCoreScope(const sync::Context& ctx, std::string_view session_id,
                       std::string_view goal_id, CoreScope& out);
  // Why the active segment of session has no settled boundary (empty when it has): the
  // store's boundary and pause reads, then the segment's journal entries newest first.
  Result<std::string> TerminalBoundary(const sync::Context& ctx, std::string_view host_id,
                                       const Session& session);
  // The continuation scope, read twice and answered only when both passes agree.
  Result<host::FrontGoalScopeProjection> ProjectScope(const sync::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view goal_id,
                                                      int64_t expected_generation,
                                                      const host::Lease& lease);
  // The start scope (generation 0: a session without a runtime yet).
  Result<host::FrontGoalScopeProjection> ProjectStartScope(const sync::Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view goal_id,
                                                           int64_t expected_generation,
                                                           const host::Lease& lease);
  // The newest entry of the active segment but the one of skip_key is the claim's completed
  // source turn; else "front_goal_source_invalid".
  Status SourceTurn(const sync::Context& ctx, std::string_view skip_key, const Session& session,
                    const host::FrontGoalCheck& claim);

  Result<std::optional<host::FrontGoalScopeProjection>> Preflight(
      const sync::Context& ctx, std::string_view session_id, const host::Lease& lease,
      const host::TurnRequest& request) override;
  Result<core::SessionReceipt> Freeze(const sync::Context& ctx, std::string_view session_id,
                                      std::string_view fingerprint,
                                      const host::FrontGoalScopeProjection& scope,
                                      const host::Lease& lease,
                                      const host::TurnRequest& request) override;
  Status ValidateSourceScope(const sync::Context& ctx, std::string_view session_id,
                             const host::Lease& lease, const host::TurnRequest& request) override;
  Result<host::FrontGoalScopeProjection> Project(const sync::Context& ctx,
                                                 std::string_view session_id,
                                                 std::string_view goal_id, int64_t generation,
                                                 const host::Lease& lease,
                                                 bool explicit_start) override;

 private:
  core::CommandMeta Meta(std::string_view session_id, std::string idempotency_key = "") const;
  Result<host::FrontGoalScopeProjection> StartPreflight(const sync::Context& ctx,
                                                        std::string_view session_id,
                                                        const host::Lease& lease,
                                                        const host::TurnRequest& request);
  Status ValidateStart(const sync::Context& ctx, std::string_view session_id,
                       const host::Lease& lease, const host::TurnRequest& request);
  // The Core freeze of either claim, checked against the claim and the admitting scope and
  // validated again after.
  Result<core::SessionReceipt> RunFreeze(const sync::Context& ctx, std::string_view session_id,
                                         const core::FrontGoalAdmissionCommand& command,
                                         std::string_view key_prefix,
                                         const host::FrontGoalScopeProjection& scope,
                                         const host::Lease& lease,
                                         const host::TurnRequest& request);
  // The journal entries of a host's scope, newest update first.
  Result<std::vector<sessionjournal::Entry>> Entries(const sync::Context& ctx,
                                                     std::string_view host_id);

  // The turn receipt of an entry's receipt text (null for a text that is not an accepted-turn
  // receipt). Decoding is a function of the text alone, so each entry's text is decoded once and
  // kept under the entry (its session handle and idempotency key) beside that text: it is
  // used again only for exactly the same bytes, and a changed text is decoded afresh. At most
  // kRememberedReceipts entries of kRememberedReceiptBytes bytes in all (cleared whole past
  // either).
  std::shared_ptr<const TurnReceipt> DecodedReceipt(std::string_view handle,
                                                    std::string_view idempotency_key,
                                                    std::string_view text);

  // An entry's session handle and idempotency key, owned (EntryKey) or viewed (EntryView).
  struct EntryView {
    std::string_view handle;
    std::string_view idempotency_key;
  };
  struct EntryKey {
    std::string handle;
    std::string idempotency_key;
    operator EntryView() const { return {handle, idempotency_key}; }
  };
  struct EntryHash {
    using is_transparent = void;
    size_t operator()(const EntryView& e) const {
      const size_t h = std::hash<std::string_view>{}(e.handle);
      return h ^ (std::hash<std::string_view>{}(e.idempotency_key) + 0x9e3779b97f4a7c15ULL +
                  (h << 6) + (h >> 2));
    }
  };
  struct EntryEqual {
    using is_transparent = void;
    bool operator()(const EntryView& a, const EntryView& b) const {
      return a.handle == b.handle && a.idempotency_key == b.idempotency_key;
    }
  };
  struct RememberedReceipt {
    std::string text;
    std::shared_ptr<const TurnReceipt> turn;
  };
  static size_t EntryCost(const EntryKey& key, const RememberedReceipt& r) {
    return key.handle.size() + 1 + key.idempotency_key.size() + r.text.size();
  }
  static constexpr size_t kRememberedReceipts = 4096;
  static constexpr size_t kRememberedReceiptBytes = size_t{8} << 20;

  const Deps* deps_;
  std::mutex receipts_mu_;
  std::unordered_map<EntryKey, RememberedReceipt, EntryHash, EntryEqual> receipts_;
  size_t receipt_bytes_ = 0;
};

class Settlement final : public host::FrontGoalAdmission {
 public:
  explicit Settlement(const Deps* deps) : deps_(deps) {}

  // The rejection entry's journal identity: the handle "front_rejection_" over the session,
  // which no runtime segment uses.
  sessionjournal::Identity RejectionIdentity(std::string_view host_id, std::string_view session_id,
                                             std::string_view turn_key,
                                             std::string_view fingerprint) const;
  // The settled rejection of the key (of that request when fingerprint is given).
  Result<FrontGoalAdmissionRejection> ReadRejection(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view turn_key,
                                                    std::string_view fingerprint);

  Result<TurnPreparation> AcquireFrontGoalRejection(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    const host::TurnRequest& request) override;
  Status SettleFrontGoalRejectedClaim(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      const std::optional<TurnPreparation>& preparation,
      const std::optional<runtimepolicy::controller::BudgetPreparedTurn>& budget,
      const host::TurnRequest& request, bool began_journal) override;
  Result<std::string> ReadFrontGoalRejection(const sync::Context& ctx, std::string_view host_id,
                                             std::string_view session_id,
                                             std::string_view idempotency_key,
                                             std::string_view fingerprint) override;

 private:
  const Deps* deps_;
};

}  // namespace darovidiz::sessionhost::frontgoal
