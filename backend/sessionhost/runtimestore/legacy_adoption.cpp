// The rows of a version-1 session's adoption: the mapping from its previous id to a new runtime
// session, written once with the session and its first segment, in one transaction.
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

// A previous id that is already mapped is answered from its mapping, a new one gets its three
// rows, and both paths end in Get. Repeating a call with the same three ids therefore succeeds
// without writing a second session.
Result<Session> SQLiteRuntimeStore::AdoptLegacy(const Context& ctx,
                                                std::string_view previous_session_id,
                                                std::string_view session_id,
                                                std::string_view host_id) {
  if (!Matches(Patterns().identifier, previous_session_id) ||
      !Matches(Patterns().identifier, session_id) || !KnownHost(host_id))
    return errors::Fail(kErrInvalidRequest);
  {
    // The transaction lives in this block so that it is over before Get reads the session back.
    sql::Tx tx = DZ_TRY(Begin(ctx));
    std::string mapped_session, mapped_host;
    Status found = tx.QueryRow(
                         "SELECT session_id,host_id FROM runtime_legacy_adoptions WHERE "
                         "previous_session_id=?",
                         {sql::Param(previous_session_id)})
                       .Scan(&mapped_session, &mapped_host);
    if (found) {
      // Both parts of the mapping must match: if v1-a is mapped to cs-1 on codex, asking for cs-1
      // on claude_code is a conflict.
      if (mapped_session != session_id || mapped_host != host_id) return errors::Fail(kErrConflict);
      DZ_TRY(tx.Commit());
    } else {
      // A failed read must not pass for an unmapped id, so just kErrNoRows leads on to the
      // inserts.
      if (!errors::Is(found.error(), sql::kErrNoRows)) return std::unexpected(found.error());
      int64_t existing = 0;
      DZ_TRY(tx.QueryRow("SELECT COUNT(*) FROM runtime_sessions WHERE session_id=?",
                         {sql::Param(session_id)})
                 .Scan(&existing));
      // The session id must be unused, whether its rows came from another adoption or from an
      // ordinary start.
      if (existing > 0) return errors::Fail(kErrConflict);
      const int64_t now = DZ_TRY(NowMS());
      // next_ordinal starts at 2 because ordinal 1 is taken by the segment inserted next.
      DZ_TRY(
          tx.Exec("INSERT INTO runtime_sessions(session_id,generation,next_ordinal,updated_at_ms) "
                  "VALUES(?,1,2,?)",
                  {sql::Param(session_id), sql::Param(now)}));
      DZ_TRY(tx.Exec(
          "INSERT INTO runtime_segments(session_id,ordinal,generation,host_id,status,reason_code,"
          "created_at_ms,updated_at_ms) VALUES(?,1,1,?,'preparing','legacy_explicit_replacement',"
          "?,?)",
          {sql::Param(session_id), sql::Param(host_id), sql::Param(now), sql::Param(now)}));
      DZ_TRY(
          tx.Exec("INSERT INTO runtime_legacy_adoptions(previous_session_id,session_id,host_id) "
                  "VALUES(?,?,?)",
                  {sql::Param(previous_session_id), sql::Param(session_id), sql::Param(host_id)}));
      DZ_TRY(tx.Commit());
    }
  }
  return Get(ctx, session_id);
}

}  // namespace darovidiz::sessionhost
