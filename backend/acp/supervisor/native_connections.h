// The connections a Codex runtime on the addendum transport exposes of its own ("app" and
// "mcp"), read per live session with session/vantorel_connections: a passive request that
// never queues behind another writer, answered by a strict catalog whose broken items are left
// out. A turn may select only connections of that catalog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

inline constexpr std::string_view kNativeConnectionsMethod = "session/vantorel_connections";

// The catalog of a session's connections from the raw result of the request for session_id:
// exactly {"sessionId", "items"} with that session and at most 128 items, else
// kErrNativeConnectionsUnavailable. An item that does not decode strictly (only id, label and
// kind, all texts), breaks the id, kind or label rules, or repeats an id and kind is dropped.
errors::Result<std::vector<NativeConnection>> ParseNativeConnections(std::string_view raw,
                                                                     std::string_view session_id);

// A label of a catalog item: valid UTF-8 of 1 to 160 bytes, no white space at either end, no
// control character (U+0000 to U+001F, U+007F to U+009F).
bool ValidNativeConnectionLabel(std::string_view label);

}  // namespace darovidiz::acp
