// Opening the ledger, its schema, and its write operations.
#include "runtimepolicy/budget/ledger.h"

#include "runtimepolicy/budget/ledger_rows.h"

namespace darovidiz::runtimepolicy::budget {

namespace {

// The text ledger.h promises for a usage that the admission did not carry.
std::string ReservationText(const std::optional<Usage>& usage) {
  return usage ? EncodeUsage(*usage) : std::string();
}

// Same usage: both absent, or both with identical stored forms.
bool SameUsage(const std::optional<Usage>& a, const std::optional<Usage>& b) {
  if (!a || !b) return !a && !b;
  return EncodeUsage(*a) == EncodeUsage(*b);
}

// Same binding: scope, turn id, policy and attribution; the lineage id takes no part.
bool SameBinding(const Binding& a, const Binding& b) {
  return a.scope == b.scope && a.turn_id == b.turn_id && a.policy == b.policy &&
         a.attribution == b.attribution;
}

// Whether a stored turn may move to the target (the target differs from its status).
bool MoveAllowed(std::string_view from, std::string_view to) {
  if (from == kStatusReserved) return true;
  if (from == kStatusAmbiguous) return to == kStatusSettled;
  return false;
}

}  // namespace

Result<std::unique_ptr<Ledger>> Ledger::New(std::string_view path, LedgerClock clock) {
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kRollbackForeignKeys,
      .busy_timeout_ms = 5000,
      .parent = sidestore::Parent::kCreate,
      .init = [](sql::Tx& tx) -> Status { return rows::PrepareSchema(tx); },
      .refuse = [](sidestore::Step step, const Error& cause) -> Error {
        switch (step) {
          case sidestore::Step::kNotAbsolute:
            return Error("runtime budget ledger path must be absolute");
          case sidestore::Step::kInspectLeaf:
            return errors::Wrap(cause, "inspect runtime budget ledger");
          case sidestore::Step::kLeafUnsafe:
          case sidestore::Step::kLeafChanged:
            return Error("runtime budget ledger path is not a regular file");
          case sidestore::Step::kParent:
            return errors::Wrap(cause, "create runtime budget ledger directory");
          default:
            return errors::Wrap(cause, "open runtime budget ledger");
        }
      },
  };
  std::unique_ptr<Ledger> ledger(new Ledger());
  ledger->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  ledger->clock_ =
      clock ? std::move(clock) : LedgerClock([] { return platform::time::SystemClock().Now(); });
  return ledger;
}

Ledger::~Ledger() { (void)store_.Close(); }

Status Ledger::Close() { return store_.Close(); }

Result<int64_t> Ledger::NowMS() const { return clock_().UnixMillis(); }

Status Ledger::InTx(const Context& ctx, const std::function<Status(sql::Tx&)>& body) {
  return store_.InTx(ctx, body, {.isolation = sql::Isolation::kSerializable});
}

Status Ledger::Configure(const Context& ctx, const Scope& scope, const Policy& policy) {
  DZ_TRY(scope.Validate());
  DZ_TRY(policy.Validate());
  const int64_t now = DZ_TRY(NowMS());
  return InTx(ctx, [&](sql::Tx& tx) -> Status {
    std::optional<Policy> stored = DZ_TRY(rows::ReadPolicy(tx, scope, policy.revision));
    if (!stored) return rows::InsertPolicy(tx, scope, policy, now);
    if (*stored != policy) return errors::Fail(kErrIdentityConflict);
    return {};
  });
}

Result<Admitted> Ledger::Admit(const Context& ctx, const AdmissionRequest& request) {
  DZ_TRY(request.Validate());
  const int64_t now = DZ_TRY(NowMS());
  Admitted out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    DZ_TRY(rows::CheckStoredPolicy(tx, request));
    Result<Turn> stored = rows::ReadTurn(tx, request.scope, request.turn_id, request.policy);
    if (stored) {
      if (!SameBinding(*stored, request) || !SameUsage(stored->reservation, request.reservation)) {
        return errors::Fail(kErrIdentityConflict);
      }
      out = Admitted{Decision{true, true, "", "exact_replay"}, std::move(*stored)};
      return {};
    }
    if (!errors::Is(stored.error(), kErrTurnNotFound)) return errors::Fail(stored.error());
    const Aggregate consumed = DZ_TRY(rows::Consumption(tx, request));
    Decision decision = Evaluate(consumed, request.reservation, request.policy, request.autonomous,
                                 request.attribution.role);
    if (!decision.admit) {
      auto detail = std::make_shared<BlockedAdmission>();
      detail->decision = decision;
      return errors::Fail(
          Error::WithDetail(kErrAdmissionBlocked.Message(), detail, kErrAdmissionBlocked));
    }
    Turn turn;
    static_cast<Binding&>(turn) = request;
    turn.status = std::string(kStatusReserved);
    turn.reservation = request.reservation;
    turn.created_at_ms = now;
    turn.updated_at_ms = now;
    DZ_TRY(rows::InsertTurn(tx, turn, ReservationText(request.reservation)));
    out = Admitted{std::move(decision), std::move(turn)};
    return {};
  }));
  return out;
}

Result<Turn> Ledger::Settle(const Context& ctx, const Binding& binding, const Usage& usage) {
  return Move(ctx, binding, kStatusSettled, usage);
}

Result<Turn> Ledger::MarkAmbiguous(const Context& ctx, const Binding& binding) {
  return Move(ctx, binding, kStatusAmbiguous, std::nullopt);
}

Result<Turn> Ledger::Release(const Context& ctx, const Binding& binding) {
  return Move(ctx, binding, kStatusReleased, std::nullopt);
}

Result<Turn> Ledger::Move(const Context& ctx, const Binding& binding, std::string_view target,
                          const std::optional<Usage>& usage) {
  DZ_TRY(binding.Validate());
  if (usage) DZ_TRY(usage->Validate());
  const int64_t now = DZ_TRY(NowMS());
  Turn out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    DZ_TRY(rows::CheckStoredPolicy(tx, binding));
    Turn turn = DZ_TRY(rows::ReadTurn(tx, binding.scope, binding.turn_id, binding.policy));
    if (!SameBinding(turn, binding)) return errors::Fail(kErrIdentityConflict);
    if (turn.status == target) {
      if (target == kStatusSettled && !SameUsage(turn.settlement, usage)) {
        return errors::Fail(kErrIdentityConflict);
      }
      out = std::move(turn);
      return {};
    }
    if (!MoveAllowed(turn.status, target)) return errors::Fail(kErrIdentityConflict);
    const std::optional<std::string> settlement =
        usage ? std::optional<std::string>(EncodeUsage(*usage)) : std::nullopt;
    DZ_TRY(rows::UpdateTurnStatus(tx, binding.scope, binding.turn_id, target, settlement, now));
    turn.status = std::string(target);
    turn.updated_at_ms = now;
    if (usage) turn.settlement = usage;
    out = std::move(turn);
    return {};
  }));
  return out;
}

Result<Binding> Ledger::LookupBinding(const Context& ctx, std::string_view binding_id) {
  if (!ValidDigest(binding_id)) return errors::Fail(kErrTurnNotFound);
  sql::Tx tx = DZ_TRY(store_.Begin(ctx, {.read_only = true}));
  return rows::LookupBinding(tx, binding_id);
}

Result<std::optional<Binding>> Ledger::LookupTurnBinding(const Context& ctx, const Scope& scope,
                                                         std::string_view turn_id) {
  if (!scope.Validate() || turn_id.empty()) return errors::Fail(kErrIdentityConflict);
  sql::Tx tx = DZ_TRY(store_.Begin(ctx, {.read_only = true}));
  const std::optional<std::string> id = DZ_TRY(rows::TurnBindingID(tx, scope, turn_id));
  if (!id) return std::optional<Binding>();
  return std::optional<Binding>(DZ_TRY(rows::LookupBinding(tx, *id)));
}

Result<SessionUsage> Ledger::ProjectSession(const Context& ctx, const Scope& scope) {
  if (!scope.Validate()) return errors::Fail(kErrIdentityConflict);
  sql::Tx tx = DZ_TRY(store_.Begin(ctx, {.read_only = true}));
  return rows::ProjectRootTurns(tx, scope);
}

}  // namespace darovidiz::runtimepolicy::budget
