// What runtimes report of their sessions in replies of their own: a Grok session/info reply's
// context reading, and a Claude session failure inside a prompt reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "acp/projection/public_event.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The context reading of a Grok session/info reply for the session at cwd: the window's fill as
// the runtime reports it ("provider_reported"), with its model.
errors::Result<ContextUsage> ParseGrokSessionContext(std::string_view raw,
                                                     std::string_view session_id,
                                                     std::string_view cwd, int64_t observed_at_ms);

// A negotiated Claude session failure inside a prompt reply: (category, reported); the error
// when the report breaks its rules (then it counts as reported).
struct SessionFailure {
  std::string category;  // "auth_required" or "provider_failure"
  bool reported = false;
};
errors::Result<SessionFailure> ParseClaudeSessionFailure(const canonical::Value& reply);

}  // namespace darovidiz::acp
