// Dispatch selections: the one record per session of what its last admitted turn was handed to
// the harness with, bound to the admission's host and segment ordinal.
#include <string>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/turn_rows.h"

namespace darovidiz::sessionhost {

using sql::Param;

namespace {

// At most 160 bytes, each a printable ASCII character other than space.
bool PrintableToken(std::string_view text) {
  if (text.size() > 160) return false;
  for (unsigned char c : text)
    if (c < 33 || c > 126) return false;
  return true;
}

bool ValidSelection(const DispatchSelection& s) {
  if (s.model.empty() || !PrintableToken(s.model)) return false;
  if (s.effort.size() > 160) return false;
  if (!PrintableToken(s.mode)) return false;
  if (!s.speed.empty() && s.speed != "normal" && s.speed != "fast" && s.speed != "ultrafast")
    return false;
  if (!s.speed.empty() && s.fast && s.speed != "fast") return false;
  if (s.context_window_tokens &&
      (*s.context_window_tokens < 1 || *s.context_window_tokens > 2000000000))
    return false;
  return true;
}

// The host and ordinal come from the admission, and only while the session is still at the
// admission's generation: one statement reads both and writes the selection. One changed row is
// success.
Status WriteSelection(sql::Querier& q, std::string_view session_id, std::string_view admission_id,
                      const sessionhost::DispatchSelection& s) {
  const Param window = s.context_window_tokens ? Param(*s.context_window_tokens) : Param();
  const int64_t changed = DZ_TRY(
      q.Exec("INSERT INTO runtime_dispatch_selections(session_id, host_id, ordinal, model, effort, "
             "mode, fast, claude_ultracode, context_window_tokens, speed) "
             "SELECT a.session_id, a.host_id, a.ordinal, ?, ?, ?, ?, ?, ?, ? "
             "FROM runtime_turn_admissions a JOIN runtime_sessions s "
             "ON s.session_id=a.session_id AND s.generation=a.generation "
             "WHERE a.session_id=? AND a.admission_id=? "
             "ON CONFLICT(session_id) DO UPDATE SET host_id=excluded.host_id, "
             "ordinal=excluded.ordinal, model=excluded.model, effort=excluded.effort, "
             "mode=excluded.mode, fast=excluded.fast, claude_ultracode=excluded.claude_ultracode, "
             "context_window_tokens=excluded.context_window_tokens, speed=excluded.speed",
             {Param(s.model), Param(s.effort), Param(s.mode), Param(int64_t{s.fast ? 1 : 0}),
              Param(int64_t{s.claude_ultracode ? 1 : 0}), window, Param(s.speed), Param(session_id),
              Param(admission_id)}));
  if (changed != 1) return errors::Fail(kErrConflict);
  return {};
}

}  // namespace

Status SQLiteRuntimeStore::RecordDispatchSelection(const Context& ctx, std::string_view session_id,
                                                   std::string_view admission_id,
                                                   const sessionhost::DispatchSelection& s) {
  if (!ValidSessionID(session_id) || !ValidKey(admission_id) || !ValidSelection(s))
    return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped writes = db_.With(ctx);
  return WriteSelection(writes, session_id, admission_id, s);
}

DispatchStart SQLiteRuntimeStore::StartDispatch(const Context& ctx, std::string_view session_id,
                                                std::string_view admission_id,
                                                const sessionhost::DispatchSelection& s) {
  DispatchStart out;
  if (Status live = ctx.Err(); !live) {
    out.marked = live;
    return out;
  }
  Result<sql::Tx> begun = Begin(ctx);
  if (!begun) {
    out.marked = std::unexpected(begun.error());
    return out;
  }
  sql::Tx& tx = *begun;
  // The mark: one guarded statement, and only when it changed nothing a read of the state (a
  // repeat is accepted, a missing admission or another state refused).
  out.marked = [&]() -> Status {
    const int64_t moved = DZ_TRY(rows::MarkDispatching(tx, session_id, admission_id));
    if (moved == 1) return {};
    const std::optional<std::string> state =
        DZ_TRY(rows::DispatchState(tx, session_id, admission_id));
    if (!state) return errors::Fail(kErrNotFound);
    if (*state == kDispatchDispatching) return {};
    return errors::Fail(kErrConflict);
  }();
  if (!out.marked) return out;  // the transaction rolls back
  // The record in a savepoint of its own, so that its failure leaves the mark to commit.
  out.recorded = [&]() -> Status {
    if (!ValidSessionID(session_id) || !ValidKey(admission_id) || !ValidSelection(s))
      return errors::Fail(kErrInvalidRequest);
    DZ_TRY(ctx.Err());
    DZ_TRY(tx.Exec("SAVEPOINT dispatch_selection"));
    if (Status written = WriteSelection(tx, session_id, admission_id, s); !written) {
      DZ_TRY(tx.Exec("ROLLBACK TO dispatch_selection"));
      DZ_TRY(tx.Exec("RELEASE dispatch_selection"));
      return written;
    }
    DZ_TRY(tx.Exec("RELEASE dispatch_selection"));
    return {};
  }();
  if (Status committed = tx.Commit(); !committed) {
    out.marked = committed;
    out.recorded = {};
  }
  return out;
}

Result<sessionhost::DispatchSelection> SQLiteRuntimeStore::DispatchSelection(
    const Context& ctx, std::string_view session_id, std::string_view host_id, int64_t ordinal) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  sql::Row row = reads.QueryRow(
      "SELECT model, effort, mode, speed, fast, claude_ultracode, context_window_tokens "
      "FROM runtime_dispatch_selections WHERE session_id=? AND host_id=? AND ordinal=?",
      {Param(session_id), Param(host_id), Param(ordinal)});
  sessionhost::DispatchSelection s;
  int64_t fast = 0, ultracode = 0;
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&s.model, &s.effort, &s.mode, &s.speed, &fast, &ultracode,
                        &s.context_window_tokens);
      })))
    return errors::Fail(kErrNotFound);
  s.fast = fast != 0;
  s.claude_ultracode = ultracode != 0;
  return s;
}

}  // namespace darovidiz::sessionhost
