#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionjournal/lookup.h"
#include "sessionjournal/patterns.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal {

namespace {

namespace sql = platform::sql;
using internal::GetEntry;
using internal::KeyParams;

constexpr size_t kMaxPublicInputBytes = 32000;
constexpr size_t kMaxReceiptBytes = 2097152;

constexpr std::string_view kKeyMatch =
    "workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ? AND "
    "idempotency_key = ?";

Status Mapped(Status s) {
  if (!s) return std::unexpected(MapError(s.error()));
  return s;
}

Status Done(Result<int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// "%w: %s" of a sentinel and a stored text.
Error With(const Error& sentinel, std::string_view detail) {
  return errors::WrapText(sentinel.Message() + ": " + std::string(detail), sentinel);
}

bool IsTerminal(std::string_view status) { return status == kCompleted || status == kAmbiguous; }

// Params of the key followed by more.
std::vector<sql::Param> KeyThen(const Identity& id, std::vector<sql::Param> more) {
  std::vector<sql::Param> out = std::move(more);
  std::vector<sql::Param> key = KeyParams(id);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Result<std::vector<Entry>> ScanEntries(Result<sql::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Entry> out;
  while (true) {
    bool next = DZ_TRY(rows->Next());
    if (!next) break;
    Entry e = DZ_TRY(internal::ScanEntry(*rows));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Status Journal::PruneForInsert(sql::Tx& tx, Instant now) {
  const int64_t cutoff = now.UnixMillis() - retention_.count();
  // Identities of the removed entries stay known (their first stored fingerprint wins).
  if (Status s = Done(tx.Exec(
          "INSERT OR IGNORE INTO session_turn_expired_identities (workspace_id, agent_id, "
          "host_id, session_handle, idempotency_key, request_fingerprint) SELECT workspace_id, "
          "agent_id, host_id, session_handle, idempotency_key, request_fingerprint FROM "
          "session_turn_journal WHERE status IN ('completed', 'ambiguous') AND updated_at_ms < ?",
          {sql::Param(cutoff)}));
      !s) {
    return s;
  }
  if (Status s = Done(tx.Exec("DELETE FROM session_turn_journal WHERE status IN ('completed', "
                              "'ambiguous') AND updated_at_ms < ?",
                              {sql::Param(cutoff)}));
      !s) {
    return s;
  }
  auto count = [&]() -> Result<int64_t> {
    int64_t n = 0;
    sql::Row row = tx.QueryRow("SELECT COUNT(*) FROM session_turn_journal");
    DZ_TRY(row.Scan(&n));
    return n;
  };
  Result<int64_t> n = count();
  if (!n) return std::unexpected(n.error());
  if (*n >= max_records_) {
    const int64_t excess = *n - max_records_ + 1;
    constexpr std::string_view kOldest =
        "SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key FROM "
        "session_turn_journal WHERE status IN ('completed', 'ambiguous') ORDER BY "
        "updated_at_ms, workspace_id, agent_id, host_id, session_handle, idempotency_key LIMIT ?";
    if (Status s = Done(tx.Exec(
            "INSERT OR IGNORE INTO session_turn_expired_identities (workspace_id, agent_id, "
            "host_id, session_handle, idempotency_key, request_fingerprint) SELECT workspace_id, "
            "agent_id, host_id, session_handle, idempotency_key, request_fingerprint FROM "
            "session_turn_journal WHERE (workspace_id, agent_id, host_id, session_handle, "
            "idempotency_key) IN (" +
                std::string(kOldest) + ")",
            {sql::Param(excess)}));
        !s) {
      return s;
    }
    if (Status s = Done(tx.Exec("DELETE FROM session_turn_journal WHERE (workspace_id, agent_id, "
                                "host_id, session_handle, idempotency_key) IN (" +
                                    std::string(kOldest) + ")",
                                {sql::Param(excess)}));
        !s) {
      return s;
    }
    n = count();
    if (!n) return std::unexpected(n.error());
  }
  if (*n >= max_records_) return errors::Fail(kErrCapacityExhausted);
  return {};
}

Result<BeginResult> Journal::Begin(const sync::Context& ctx, const Identity& identity,
                                   const std::optional<BehaviorReceipt>& behavior,
                                   const std::optional<std::string>& public_input) {
  DZ_TRY(identity.Validate());
  if (public_input &&
      (public_input->size() > kMaxPublicInputBytes || !platform::text::ValidUTF8(*public_input) ||
       publicactivity::Sanitize(*public_input, kMaxPublicInputBytes) != *public_input)) {
    return errors::Fail("invalid public thread input");
  }
  if (behavior) {
    DZ_TRY(behavior->Validate());
  }
  BeginResult result;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    Result<Entry> held = GetEntry(tx, identity);
    if (held) {
      if (held->behavior_receipt != behavior) return errors::Fail(kErrIdempotencyConflict);
      if (held->status == kCompleted) {
        result = BeginResult{std::string(kReplay), std::move(*held)};
        return {};
      }
      if (held->status == kAmbiguous) {
        return errors::Fail(With(kErrTurnAmbiguous, held->ambiguity_reason));
      }
      return errors::Fail(With(kErrTurnUnresolved, held->status));
    }
    if (!errors::Is(held.error(), kErrTurnNotFound)) return std::unexpected(held.error());

    const Instant now = Now();
    const int64_t ms = now.UnixMillis();
    if (Status p = PruneForInsert(tx, now); !p) return p;
    std::vector<sql::Param> row = KeyParams(identity);
    row.emplace_back(identity.request_fingerprint);
    if (behavior) {
      row.emplace_back(behavior->runtime_behavior_fingerprint);
      row.emplace_back(behavior->rsi_policy_receipt_id);
      row.emplace_back(behavior->core_policy_revision);
      row.emplace_back(behavior->core_policy_content_hash);
    } else {
      for (int i = 0; i < 4; ++i) row.emplace_back(nullptr);
    }
    row.emplace_back(ms);
    row.emplace_back(ms);
    row.emplace_back(public_input);
    if (Status w = Done(tx.Exec(
            "INSERT INTO session_turn_journal (workspace_id, agent_id, host_id, session_handle, "
            "idempotency_key, request_fingerprint, runtime_behavior_fingerprint, "
            "rsi_policy_receipt_id, core_policy_revision, core_policy_content_hash, status, "
            "created_at_ms, updated_at_ms, public_input) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "'pending', ?, ?, ?)",
            row));
        !w) {
      return w;
    }
    std::vector<sql::Param> progress = KeyParams(identity);
    progress.emplace_back(ms);
    if (Status w = Done(tx.Exec(
            "INSERT INTO session_turn_progress (workspace_id, agent_id, host_id, session_handle, "
            "idempotency_key, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?)",
            progress));
        !w) {
      return w;
    }
    Entry created = DZ_TRY(GetEntry(tx, identity));
    result = BeginResult{std::string(kExecute), std::move(created)};
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return result;
}

Status Journal::MarkAccepted(const sync::Context& ctx, const Identity& identity) {
  if (Status s = identity.Validate(); !s) return s;
  return Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    if (held.status == kAccepted) return {};
    if (held.status == kCompleted) return errors::Fail("completed turn cannot change state");
    if (held.status == kAmbiguous) {
      return errors::Fail(With(kErrTurnAmbiguous, held.ambiguity_reason));
    }
    return Done(
        tx.Exec("UPDATE session_turn_journal SET status = 'accepted', updated_at_ms = ? "
                "WHERE " +
                    std::string(kKeyMatch) + " AND status = 'pending'",
                KeyThen(identity, {sql::Param(Now().UnixMillis())})));
  }));
}

Status Journal::CompleteOutcome(const sync::Context& ctx, const Identity& identity,
                                std::string_view receipt, std::string_view status) {
  if (Status s = identity.Validate(); !s) return s;
  if (receipt.empty() || receipt.size() > kMaxReceiptBytes) {
    return errors::Fail("invalid redacted terminal receipt");
  }
  if (!publicactivity::IsTurnEnd(status)) {
    return errors::Fail("invalid terminal status");
  }
  return Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    if (held.status == kCompleted) {
      if (held.receipt == receipt) return {};
      return errors::Fail("completed receipt cannot change");
    }
    if (held.status == kAmbiguous && held.ambiguity_reason != kProcessRecovery) {
      return errors::Fail(With(kErrTurnAmbiguous, held.ambiguity_reason));
    }
    const Instant now = Now();
    if (Status w =
            Done(tx.Exec("UPDATE session_turn_journal SET status = 'completed', receipt = ?, "
                         "ambiguity_reason = NULL, updated_at_ms = ? WHERE " +
                             std::string(kKeyMatch),
                         KeyThen(identity, {sql::Param::Blob(std::string(receipt)),
                                            sql::Param(now.UnixMillis())})));
        !w) {
      return w;
    }
    PublicEvent terminal;
    terminal.kind = std::string(kTerminal);
    terminal.terminal = sessionjournal::Terminal{std::string(status), ""};
    EventRecord appended = DZ_TRY(AppendEvent(tx, now, identity, terminal));
    return {};
  }));
}

Status Journal::MarkAmbiguous(const sync::Context& ctx, const Identity& identity,
                              std::string_view reason) {
  if (Status s = identity.Validate(); !s) return s;
  if (!internal::IsReason(reason)) return errors::Fail("invalid ambiguity reason");
  return Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    if (IsTerminal(held.status)) return {};
    return Done(
        tx.Exec("UPDATE session_turn_journal SET status = 'ambiguous', ambiguity_reason = ?, "
                "updated_at_ms = ? WHERE " +
                    std::string(kKeyMatch) + " AND status IN ('pending', 'accepted')",
                KeyThen(identity, {sql::Param(reason), sql::Param(Now().UnixMillis())})));
  }));
}

Status Journal::RequestCancel(const sync::Context& ctx, const Identity& identity) {
  if (Status s = identity.Validate(); !s) return s;
  return Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    if (IsTerminal(held.status)) return errors::Fail("terminal turn cannot be cancelled");
    PublicEvent cancel;
    cancel.kind = std::string(kCancelRequested);
    EventRecord appended = DZ_TRY(AppendEvent(tx, Now(), identity, cancel));
    return {};
  }));
}

Result<Entry> Journal::Get(const sync::Context& ctx, const Identity& identity) {
  DZ_TRY(identity.Validate());
  Entry out;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry e = DZ_TRY(GetEntry(tx, identity));
    out = std::move(e);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

Result<Entry> Journal::Resolve(const sync::Context& ctx, const Scope& scope,
                               std::string_view session_handle, std::string_view idempotency_key) {
  DZ_TRY(scope.Validate());
  if (!internal::IsHandle(session_handle) || !internal::IsHandle(idempotency_key)) {
    return errors::Fail("invalid session journal address");
  }
  Entry out;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    sql::Row row = tx.QueryRow("SELECT " + std::string(internal::kEntryColumns) +
                                   " FROM session_turn_journal WHERE " + std::string(kKeyMatch),
                               KeyParams(scope, session_handle, idempotency_key));
    if (Status e = row.Err(); !e) {
      if (!errors::Is(e.error(), sql::kErrNoRows)) return e;
      return errors::Fail(
          internal::ExpiredIdentity(tx, scope, session_handle, idempotency_key, ""));
    }
    Entry e = DZ_TRY(internal::ScanEntry(row));
    out = std::move(e);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

Result<std::vector<Entry>> Journal::ListScope(const sync::Context& ctx, const Scope& scope) {
  DZ_TRY(scope.Validate());
  std::vector<Entry> out;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    std::vector<Entry> entries = DZ_TRY(ScanEntries(tx.Query(
        "SELECT " + std::string(internal::kEntryColumns) +
            " FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
            "ORDER BY updated_at_ms DESC, session_handle, idempotency_key LIMIT ?",
        {sql::Param(scope.workspace_id), sql::Param(scope.agent_id), sql::Param(scope.host_id),
         sql::Param(max_records_)})));
    out = std::move(entries);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

Result<std::vector<Entry>> Journal::Recover(const sync::Context& ctx,
                                            const std::function<bool(const Entry&)>& live) {
  if (!live) return errors::Fail("live predicate is required");
  std::vector<Entry> changed;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    Result<std::vector<Entry>> open =
        ScanEntries(tx.Query("SELECT " + std::string(internal::kEntryColumns) +
                             " FROM session_turn_journal WHERE status IN ('pending', 'accepted')"));
    if (!open) return std::unexpected(open.error());
    std::vector<Entry> settle;
    for (Entry& e : *open) {
      if (!live(e)) settle.push_back(std::move(e));
    }
    for (Entry& e : settle) {
      const Instant now = Now();
      if (Status w = Done(tx.Exec(
              "UPDATE session_turn_journal SET status = 'ambiguous', receipt = NULL, "
              "ambiguity_reason = ?, updated_at_ms = ? WHERE " +
                  std::string(kKeyMatch) + " AND status IN ('pending', 'accepted')",
              KeyThen(e.identity, {sql::Param(kProcessRecovery), sql::Param(now.UnixMillis())})));
          !w) {
        return w;
      }
      e.status = std::string(kAmbiguous);
      e.receipt.clear();
      e.ambiguity_reason = std::string(kProcessRecovery);
      e.updated_at = now;
      changed.push_back(std::move(e));
    }
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return changed;
}

Result<std::vector<Entry>> Journal::ListSessionHistory(
    const sync::Context& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view host_id, std::string_view session_handle, int64_t limit) {
  const Scope scope{std::string(workspace_id), std::string(agent_id), std::string(host_id)};
  if (!scope.Validate() || !internal::IsHandle(session_handle) || limit < 1 || limit > 128) {
    return errors::Fail("invalid history scope");
  }
  std::vector<Entry> out;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    std::vector<Entry> entries = DZ_TRY(ScanEntries(tx.Query(
        "SELECT " + std::string(internal::kEntryColumns) +
            " FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
            "AND session_handle = ? ORDER BY created_at_ms DESC, idempotency_key DESC LIMIT ?",
        {sql::Param(workspace_id), sql::Param(agent_id), sql::Param(host_id),
         sql::Param(session_handle), sql::Param(limit)})));
    out = std::move(entries);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

Result<bool> Journal::HasSessionHistory(const sync::Context& ctx, std::string_view workspace_id,
                                        std::string_view agent_id, std::string_view host_id,
                                        std::string_view session_handle) {
  const Scope scope{std::string(workspace_id), std::string(agent_id), std::string(host_id)};
  if (!scope.Validate() || !internal::IsHandle(session_handle)) {
    return errors::Fail("invalid reference history scope");
  }
  int64_t found = 0;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    constexpr std::string_view kMatch =
        "workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ?";
    sql::Row row = tx.QueryRow(
        "SELECT EXISTS (SELECT 1 FROM session_turn_journal WHERE " + std::string(kMatch) +
            ") OR EXISTS (SELECT 1 FROM session_turn_expired_identities WHERE " +
            std::string(kMatch) + ")",
        {sql::Param(workspace_id), sql::Param(agent_id), sql::Param(host_id),
         sql::Param(session_handle), sql::Param(workspace_id), sql::Param(agent_id),
         sql::Param(host_id), sql::Param(session_handle)});
    return row.Scan(&found);
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return found != 0;
}

}  // namespace darovidiz::sessionjournal
