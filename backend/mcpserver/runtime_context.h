// The runtime context: when the session host replaced a session's agent runtime by a forced
// interruption, it describes that interruption in this small record and hands it to the mcp
// process (VANTOREL_MCP_RUNTIME_CONTEXT). The server appends it, marked as unverified external
// state, to every successful session binding answer. Reader and writer check it against the
// bound scope the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

struct Scope;

// The longest written record.
inline constexpr size_t kMaxRuntimeContextBytes = 4096;

struct RuntimeInterruption {
  std::string turn_key;  // the interrupted turn
  int64_t previous_generation = 0;
  int64_t generation = 0;  // previous_generation + 1
  int64_t interrupted_at_ms = 0;
  bool reconciliation_required = false;  // must be true
};

struct RuntimeContext {
  int64_t schema_version = 1;
  std::string workspace_id;
  std::string actor_id;
  std::string session_id;
  RuntimeInterruption forced_interruption;

  // Schema 1; ids of the identifier pattern and equal to the scope's; a turn key of the turn-key
  // pattern; 1 <= previous_generation <= 2^53 - 2 and generation one more; interrupted_at_ms
  // from 0 to now plus 5 minutes; reconciliation required. Else "mcpserver: invalid runtime
  // context".
  errors::Status Validate(const Scope& scope, platform::time::Instant now) const;
  // Compact JSON with the members in declaration order.
  std::string Written() const;
};

// The record of the variable's text: none for an empty text; "mcpserver: invalid runtime
// context" for a text over 4096 bytes, one the canonical reader refuses, an object without
// exactly its five members (at either level), a member of another type, or a record that fails
// Validate.
errors::Result<std::optional<RuntimeContext>> ParseRuntimeContext(std::string_view text,
                                                                  const Scope& scope,
                                                                  platform::time::Instant now);

// The written record of an interruption under the scope, or "mcpserver: invalid runtime context".
errors::Result<std::string> EncodeRuntimeContext(std::string turn_key, int64_t previous_generation,
                                                 int64_t generation, int64_t interrupted_at_ms,
                                                 bool reconciliation_required, const Scope& scope,
                                                 platform::time::Instant now);

}  // namespace darovidiz::mcpserver
