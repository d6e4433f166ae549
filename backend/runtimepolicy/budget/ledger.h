// The durable runtime budget ledger: one SQLite file, budget.db in the runtime policy state
// directory, holding the immutable budget policy revisions configured for a session on a
// harness host and one row per budgeted turn with its reservation, settlement and status.
//
// The file is private (0600 in a 0700 directory) and opened with one connection, foreign keys
// on, a busy time-out of 5 seconds and immediate write transactions: every write runs its
// read-check-write steps in one transaction, so the controller and the projections (and another
// process on the same file) never interleave them. The ledger holds no lock of its own.
//
// Its own refusals are the four sentinels below, returned unwrapped; validation failures of the
// records (types.h) and database errors come back unchanged. Every write is all or nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sidestore/sidestore.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "runtimepolicy/budget/types.h"

namespace darovidiz::runtimepolicy::budget {

namespace sql = platform::sql;
using Context = platform::sync::Context;
using LedgerClock = std::function<platform::time::Instant()>;

inline constexpr std::string_view kLedgerFileName = "budget.db";
inline constexpr std::string_view kLedgerSchemaVersion = "2";

inline const Error kErrIdentityConflict =
    Error("runtime budget identity conflicts with durable state");
inline const Error kErrPolicyNotConfigured =
    Error("runtime budget policy is not durably configured");
inline const Error kErrAdmissionBlocked = Error("runtime budget blocks this admission");
inline const Error kErrTurnNotFound = Error("runtime budget turn not found");

// Carried by the error of a blocked admission (find it with errors::As<BlockedAdmission>): the
// decision that refused it, with the metric and the reason.
struct BlockedAdmission : errors::Detail {
  Decision decision;
};

struct Admitted {
  Decision decision;
  Turn turn;
};

// The session usage projection of one session on one host: its root turns only.
struct SessionUsage {
  // The provider-reported consumption of the settled root turns, and the latest update time of
  // those turns; both present only when a settled turn was counted and a sum is present.
  std::optional<Aggregate> aggregate;
  std::optional<int64_t> observed_at_ms;
  // One entry per turn status and per settlement provenance met, by name in byte order.
  std::vector<ProjectionCount> statuses;
  std::vector<ProjectionCount> provenances;
};

// The operations the runtime policy controller needs of a ledger.
class BudgetLedger {
 public:
  virtual ~BudgetLedger() = default;
  virtual Status Configure(const Context& ctx, const Scope& scope, const Policy& policy) = 0;
  // A blocked admission fails with kErrAdmissionBlocked carrying BlockedAdmission.
  virtual Result<Admitted> Admit(const Context& ctx, const AdmissionRequest& request) = 0;
  virtual Result<Turn> Settle(const Context& ctx, const Binding& binding, const Usage& usage) = 0;
  virtual Result<Turn> MarkAmbiguous(const Context& ctx, const Binding& binding) = 0;
  virtual Result<Turn> Release(const Context& ctx, const Binding& binding) = 0;
  virtual Result<Binding> LookupBinding(const Context& ctx, std::string_view binding_id) = 0;
  // The binding of the scope's turn, or none when the turn has no reservation.
  virtual Result<std::optional<Binding>> LookupTurnBinding(const Context& ctx, const Scope& scope,
                                                           std::string_view turn_id) = 0;
};

class Ledger final : public BudgetLedger {
 public:
  // Opens (creating when missing) the ledger at an absolute path; missing parent directories
  // are made 0700 and the file 0600. Without a clock the ledger reads the wall clock.
  static Result<std::unique_ptr<Ledger>> New(std::string_view path, LedgerClock clock = nullptr);
  ~Ledger() override;

  Status Close();

  // Stores the policy revision of the scope; the same revision again is fine only with the
  // same content (else kErrIdentityConflict).
  Status Configure(const Context& ctx, const Scope& scope, const Policy& policy) override;
  // Reserves the turn when the policy admits it. The same binding and reservation again replays
  // the stored turn ("exact_replay"), whatever its status; anything else under the same turn id
  // is kErrIdentityConflict. A blocked admission stores nothing.
  Result<Admitted> Admit(const Context& ctx, const AdmissionRequest& request) override;
  // Moves the turn to "settled" with the usage, "ambiguous" or "released" by the state table:
  // reserved moves anywhere, ambiguous only to settled, settled and released nowhere; a move to
  // the status the turn already has returns it unchanged (for settled only with the same usage).
  Result<Turn> Settle(const Context& ctx, const Binding& binding, const Usage& usage) override;
  Result<Turn> MarkAmbiguous(const Context& ctx, const Binding& binding) override;
  Result<Turn> Release(const Context& ctx, const Binding& binding) override;
  // The binding, with its stored policy, of the turn with that binding id.
  Result<Binding> LookupBinding(const Context& ctx, std::string_view binding_id) override;
  Result<std::optional<Binding>> LookupTurnBinding(const Context& ctx, const Scope& scope,
                                                   std::string_view turn_id) override;
  // The usage projection of the scope's root turns.
  Result<SessionUsage> ProjectSession(const Context& ctx, const Scope& scope);

 private:
  Ledger() = default;
  Result<int64_t> NowMS() const;
  Status InTx(const Context& ctx, const std::function<Status(sql::Tx&)>& body);
  Result<Turn> Move(const Context& ctx, const Binding& binding, std::string_view target,
                    const std::optional<Usage>& usage);

  sidestore::Store store_;
  LedgerClock clock_;
};

}  // namespace darovidiz::runtimepolicy::budget
