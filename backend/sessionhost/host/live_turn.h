// A running turn as the host knows it: its clean-up and cancel, its journal identity and budget,
// the side channels it carries and its memory origin.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/sync/context.h"
#include "runtimepolicy/controller/host_ports.h"
#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/turns/journal.h"

namespace darovidiz::sessionhost::host {

// A running turn as the host knows it while the provider runs it. Its flags are read and
// written under the state lock; done and memory_origin_ready are waited on without it.
struct LiveTurn {
  // The turn's check of structured edits, when it reports them; ended when the turn ends.
  std::shared_ptr<EditVerification> edit_verifier;
  // Cancels the turn context: clean-up, turn cancellation and host close call it.
  sync::CancelFunc cancel;
  // Closed once, at clean-up (a cancelled context stands for a closed signal).
  sync::WithCancelResult done = sync::WithCancel(sync::Background());
  sessionjournal::Identity identity;
  // The session the turn runs in (empty for a version-1 turn, whose session is its journal
  // handle).
  std::string session_id;
  // The lease the turn was dispatched under: the grants of its MCP servers were issued under it.
  std::string lease_id;
  std::optional<runtimepolicy::controller::BudgetPreparedTurn> budget;
  // The turn carries the session's private MCP server; cleared when the provider returns.
  bool mcp_active = false;
  // Side channels marked at prompt dispatch.
  bool computer_active = false;
  bool question_active = false;
  bool memory_active = false;
  bool memory_canceled = false;
  bool memory_parent = false;
  int64_t memory_sequence = 0;
  // The runtime's native thread and turn ids, bound when its native turn starts.
  std::string memory_native_thread;
  std::string memory_native_turn;
  // Closed once, when the native origin is bound or the turn is fenced.
  sync::WithCancelResult memory_origin_ready = sync::WithCancel(sync::Background());
  // Memory tool call id: the token of its observation.
  std::map<std::string, std::string, std::less<>> memory_calls;
  bool memory_origin_conflicted = false;
  // The turn context.
  sync::Context context;
};

// The memory origin of a live turn as the host answers it: the runtime's native thread and
// turn ids, and whether the origin is bound, conflicted and the turn's memory active.
struct LiveMemoryOrigin {
  std::string native_thread, native_turn;
  bool ready = false, conflicted = false, active = false;
};

}  // namespace darovidiz::sessionhost::host
