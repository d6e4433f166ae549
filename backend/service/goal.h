// Goals: loading a goal consistently from its projection row, its exact revision and its root's
// stream version; deciding whether a caller may act on a goal stream; and the row writers that
// goal creation, update and transition share.
#pragma once

#include <string>
#include <string_view>

#include "core/meta.h"
#include "internal/domain/context.h"
#include "internal/domain/goal.h"
#include "platform/errors/errors.h"
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

// A goal as loaded, with the id of the root goal of its tree (its own id for a root goal).
struct LoadedGoal {
  domain::Goal goal;
  std::string root_goal_id;
};

// Whether one of the actor's roles is exactly "admin" or "vantorel:admin".
bool IsAdmin(const domain::ActorContext& actor);

// The goal of the workspace with that id: the revision at the row's goal version, with status,
// goal version and updated_at from the row, the stream version from the root goal's row and the
// origin session from the row's creating session when it has one. "not_found" for a missing
// row; "integrity_error" for a missing revision, a snapshot that does not decode, a creating
// session that contradicts the snapshot's, a missing root row or an unreadable updated_at; any
// other database error unchanged. Reads only.
errors::Result<LoadedGoal> LoadGoal(const core::CallContext& ctx, store::Tx& tx,
                                    std::string_view workspace_id, std::string_view goal_id);

// Passes for an administrator, or when the actor id (then the agent id, when it differs) holds
// an active membership of the root goal; else "authorization_denied" "actor is not an active
// member of the goal stream". Reads only.
errors::Status AuthorizeMembership(const core::CallContext& ctx, store::Tx& tx,
                                   std::string_view root_goal_id, const core::CommandMeta& meta);

}  // namespace darovidiz::service
