// The layer every session-context command runs through (captures, capture policy, side-context
// sessions) and the ordinary check of each session such a command or read names.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "service/runner.h"
#include "service/session.h"
#include "store/store.h"

namespace darovidiz::service {

// The caller's own continuity session, which must be open ("authorization_denied" otherwise).
errors::Result<SessionRow> ContextOrdinarySession(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view session_id,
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
