// The working context of sessions as the host's HTTP handler and its turn preparation reach it:
// the bodies of the session-context routes, the reference-context reply, and the interface that
// answers them. The implementation lives beside the host and is handed to it through its
// options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/working_context.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::sessionhost::host {

// The body of POST …/context-side: a new Side session of the route's session. Strings are kept
// as sent and the versions as given; the contexts check them.
struct CreateSideContextBody {
  int64_t expected_parent_version = 0;
  std::string idempotency_key;
  static const domain::Fields<CreateSideContextBody>& Table();
};

// The body of POST …/context-side/adopt: an existing session linked as Side of the route's.
struct AdoptSideContextBody {
  std::string side_session_id;
  int64_t expected_parent_version = 0;
  int64_t expected_side_version = 0;
  std::string idempotency_key;
  static const domain::Fields<AdoptSideContextBody>& Table();
};

// The body of PUT …/context-capture-policy.
struct CapturePolicyBody {
  std::string capture_policy;  // "enabled" or "disabled"
  int64_t expected_policy_revision = 0;
  std::string idempotency_key;
  static const domain::Fields<CapturePolicyBody>& Table();
};

// The answer of GET …/reference-context: the session's own context as the host reads it, and
// whether its public history may instead come from an import.
struct ReferenceContextReply {
  std::string session_id;
  core::SessionContextProjection context;
  bool imported_history_allowed = false;
  static const domain::Fields<ReferenceContextReply>& Table();
};

// The sessions' working contexts.
class SessionContexts {
 public:
  virtual ~SessionContexts() = default;
  // Before a session-context route looks at its method: the Core offers the session-context
  // service (else kErrUnsupported) and the route's session exists (else the Core's error).
  virtual platform::errors::Status CheckRouteSession(const platform::sync::Context& ctx,
                                                     std::string_view session_id) = 0;
  // The session's projection: the Core's, supplemented for a Side session whose Main has
  // nothing captured with the Main's latest public turn. GET …/context and a turn's Side frame.
  virtual platform::errors::Result<core::SessionContextProjection> Projection(
      const platform::sync::Context& ctx, std::string_view session_id) = 0;
  // The session's own context read under its reset lock, bounded to 8192 JSON bytes: the Core
  // session's error, kErrUnsupported without the Core's own-context read, kErrInvalidRequest
  // for a projection that is not the session's own. GET …/reference-context and the context a
  // turn's reference frames.
  virtual platform::errors::Result<ReferenceContextReply> ReferenceContext(
      const platform::sync::Context& ctx, std::string_view session_id) = 0;
  // The context a turn's reference to the session carries in place of the client's: the
  // reference context's projection as JSON within a reference's 4096 bytes (shared memories,
  // the checkpoint and the root dropped as the reply drops them), else kErrInvalidRequest.
  virtual platform::errors::Result<std::string> FramedReferenceContext(
      const platform::sync::Context& ctx, std::string_view session_id) = 0;
  // POST …/context-side and …/context-side/adopt: the reply JSON of the Side session's receipt;
  // kErrInvalidRequest for a body out of its patterns, kErrConflict for an adoption of a
  // session with pending runtime work.
  virtual platform::errors::Result<std::string> CreateSide(const platform::sync::Context& ctx,
                                                           std::string_view session_id,
                                                           const CreateSideContextBody& body) = 0;
  virtual platform::errors::Result<std::string> AdoptSide(const platform::sync::Context& ctx,
                                                          std::string_view session_id,
                                                          const AdoptSideContextBody& body) = 0;
  // PUT …/context-capture-policy: the policy the Core now holds; kErrInvalidRequest for a body
  // out of its patterns.
  virtual platform::errors::Result<core::SessionContextCapturePolicy> SetCapturePolicy(
      const platform::sync::Context& ctx, std::string_view session_id,
      const CapturePolicyBody& body) = 0;
};

}  // namespace darovidiz::sessionhost::host
