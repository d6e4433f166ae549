// The continuity API: the Core service over HTTP under "/v1/" (goals, memories, checkpoints,
// resume, drift, conflicts, history, timeline and the session binding), plus GET /health and
// GET /ready.
//
// Every request reads its identity from the X-Vantorel-Workspace and X-Vantorel-Agent headers,
// its session from X-Vantorel-Session and, for writes, its idempotency key from Idempotency-Key;
// the identity resolver turns the workspace and agent into the acting party. This handler checks
// no credential: whoever serves it puts the desktop token and identity guard in front.
//
// Answers are canonical JSON ("application/json"); stream versions go in ETag and
// X-Vantorel-Stream-Version. A refused input answers 422 "validation_error" with a fixed body,
// a Core fault its own code and status, anything else 500 "internal_error"; no internal text is
// ever sent. Unknown paths and methods answer the plain 404.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/contract.h"
#include "internal/domain/context.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"

namespace darovidiz::httpapi {

namespace errors = platform::errors;

// The acting party of a workspace id and agent id, or an error.
using IdentityResolver = std::function<errors::Result<domain::ActorContext>(
    std::string_view workspace_id, std::string_view agent_id)>;

struct Options {
  // Absent: DefaultIdentity.
  IdentityResolver identity_resolver;
  // Whether GET /ready answers ready; absent: always.
  std::function<bool(const platform::sync::Context&)> ready;
};

// The agent itself: actor id and agent id are the agent id, kind "agent", no display name, no
// roles. Never fails; the workspace is not looked at.
errors::Result<domain::ActorContext> DefaultIdentity(std::string_view workspace_id,
                                                     std::string_view agent_id);

// The handler over service, which must outlive it and is called from many threads at once.
std::shared_ptr<platform::http::Handler> New(core::Service& service, Options options = {});

}  // namespace darovidiz::httpapi
