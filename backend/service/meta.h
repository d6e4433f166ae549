// The check of the CommandMeta that accompanies every Core call.
#pragma once

#include "core/meta.h"
#include "platform/errors/errors.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// Checks, in this order, each failure a "domain_validation_failed" fault: workspace id and
// actor id present; for a command (not a read) session id and idempotency key present; the
// actor context and the workspace context accepted by their strict decoders (the decoder's
// message is the detail).
errors::Status ValidateMeta(const core::CommandMeta& meta, bool command);

// ValidateMeta for a read, and a session id present ("session identity is required").
errors::Status RequireSessionMeta(const core::CommandMeta& meta);

}  // namespace darovidiz::service
