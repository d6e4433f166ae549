// The parent session context of the session binding answer: the output schema that tools/list
// announces for the binding tool admits the optional member parent_context, the Core's read-only
// view of the parent session's working context.
#pragma once

#include <string>
#include <string_view>

#include "internal/canonical/value.h"

namespace darovidiz::mcpserver {

// The schema of parent_context (every object closed but the shared memories' payload).
canonical::Value SessionParentContextSchema();

// The binding tool's output schema with $defs.SessionParentContext set and the optional property
// parent_context added to the SessionBindingReceipt and UnboundSessionBindingOutput definitions
// (their required lists unchanged), written with keys sorted and no white space. A text that is
// not an object with a $defs object, or that cannot be written back, is returned unchanged.
std::string SessionContextBindingSchema(std::string_view schema);

}  // namespace darovidiz::mcpserver
