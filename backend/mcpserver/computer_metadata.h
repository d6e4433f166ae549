// The computer bridge's reply as a tool result: the full reply (with its operation catalog or
// operation error) travels in the first text block, while the structured content carries a
// summary whose catalog and error point back to that block instead of repeating their metadata.
#pragma once

#include "internal/canonical/value.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

// The tool result of a bridge reply from which the computer tool took content and claim_token.
// A reply that is not an object is the fault "internal_error", 500, "Invalid computer result.";
// arguments are left out of both forms. In the structured summary an operation_catalog object
// holding tools (an operation_error object holding inputSchema) is replaced by a copy without
// them plus metadata_ref {"content_block": 0, "json_pointer": "/operation_catalog"}
// ("/operation_error").
ToolResult ComputerToolValue(const canonical::Value& reply);

}  // namespace darovidiz::mcpserver
