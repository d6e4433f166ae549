// The layer every session-context command runs through (captures, capture policy, side-context
// sessions) and the ordinary check of each session such a command or read names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/meta.h"
#include "core/working_context.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "service/goal.h"
#include "service/runner.h"
#include "service/session.h"
#include "store/store.h"

namespace darovidiz::service {

// What the session reads of one call have loaded so far in its read transaction, so that each
// piece is read and checked once and handed to every read that asks for it again: each slot holds
// its first load's answer, value or refusal, exactly as the load gave it. The meta's workspace and
// actor are the reads' own; it lives no longer than the transaction and never spans a write.
class SessionScopeLoads {
 public:
  SessionScopeLoads(const core::CallContext& ctx, store::Tx& tx, const core::CommandMeta& meta)
      : ctx_(ctx), tx_(tx), meta_(meta) {}
  SessionScopeLoads(const SessionScopeLoads&) = delete;
  SessionScopeLoads& operator=(const SessionScopeLoads&) = delete;

  // The transaction the loads read in, and the call's context.
  store::Tx& tx() const { return tx_; }
  const core::CallContext& ctx() const { return ctx_; }

  // RequireSessionMeta of the loads' meta.
  const errors::Status& SessionMeta();

  // OwnedSession of session_id.
  const errors::Result<SessionRow>& Owned(std::string_view session_id);
  // SessionCapabilityOf the row Owned gave.
  const errors::Result<core::SessionCapability>& Capability(const SessionRow& row);
  // OwnedContinuitySession of session_id.
  errors::Result<SessionRow> Continuity(std::string_view session_id);
  // SessionContextOf the row Owned gave.
  const errors::Result<domain::SessionContext>& Context(const SessionRow& row);
  // LoadGoal of goal_id in the workspace.
  const errors::Result<LoadedGoal>& Goal(std::string_view workspace_id, std::string_view goal_id);
  // Authorize on the root stream of a goal Goal gave, through the session session_id.
  errors::Status Authorized(const LoadedGoal& goal, std::string_view session_id);

  // Marks what the reads through the loads answered as depending on the time of the read beyond
  // the time an answer carries (memories checked for validity at that time, a context
  // projection whose cut could move with the length of that time's text).
  void NoteTimeDependent() { time_dependent_ = true; }
  bool time_dependent() const { return time_dependent_; }

 private:
  struct Session {
    errors::Result<SessionRow> owned;
    std::optional<errors::Result<core::SessionCapability>> capability;
    std::optional<errors::Result<domain::SessionContext>> context;
  };
  Session& Entry(std::string_view session_id);

  const core::CallContext& ctx_;
  store::Tx& tx_;
  const core::CommandMeta& meta_;
  std::optional<errors::Status> session_meta_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, errors::Result<LoadedGoal>, std::less<>> goals_;
  std::map<std::string, errors::Status, std::less<>> session_goals_;
  std::map<std::string, errors::Status, std::less<>> memberships_;
  bool time_dependent_ = false;
};

// The caller's own continuity session, which must be open ("authorization_denied" otherwise).
errors::Result<SessionRow> ContextOrdinarySession(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view session_id,
                                                  const core::CommandMeta& meta);
// The same from what loads has read.
errors::Result<SessionRow> ContextOrdinarySession(SessionScopeLoads& loads,
                                                  std::string_view session_id);

// ReadSessionContextIn of the meta's session from what loads has read (loads made with the same
// meta, in the same transaction).
errors::Result<core::SessionContextProjection> ReadSessionContextIn(const core::CallContext& ctx,
                                                                    const Service& service,
                                                                    SessionScopeLoads& loads,
                                                                    bool follow_link,
                                                                    const core::CommandMeta& meta);

// The lock key of a session: the first 8 bytes, big-endian and signed, of the SHA-256 of
// "vantorel.session-context.v1", a zero byte, the workspace id, a zero byte and the session id.
int64_t ContextLockKey(std::string_view workspace_id, std::string_view session_id);

// On PostgreSQL, the advisory locks of the meta's session and of the command's SideSessionID
// when it names one, in ascending key order; nothing on SQLite.
errors::Status LockContextSessions(store::Tx& tx, const core::CommandMeta& meta,
                                   const canonical::Value& request);

// The hashed request of a session-context command: the meta's session id, its actor and the
// command's fields under their own names.
template <class C>
errors::Result<canonical::Value> ContextCommandRequest(const C& command,
                                                       const core::CommandMeta& meta) {
  const std::string text = DZ_TRY(domain::TaggedJSON(command));
  canonical::Value decoded = DZ_TRY(canonical::Decode(text));
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object request;
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("actor", std::move(actor));
  request.Set("command", std::move(decoded));
  return canonical::Value(std::move(request));
}

// The idempotent command with the context locks taken before a new command's body.
template <class T>
errors::Result<core::Outcome<T>> RunContextCommand(
    const core::CallContext& ctx, const Service& service, std::string_view operation,
    const canonical::Value& request, const CommandReplay<T>& replay,
    const CommandExecute<T>& execute, const core::CommandMeta& meta) {
  CommandExecute<T> locked = [&](const core::CallContext& c,
                                 store::Tx& tx) -> errors::Result<CommandValue<T>> {
    DZ_TRY(LockContextSessions(tx, meta, request));
    return execute(c, tx);
  };
  return RunCommand<T>(ctx, service, operation, request, replay, locked, meta);
}

}  // namespace darovidiz::service
