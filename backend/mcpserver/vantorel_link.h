// The VantorelLink surface: an agent chat linked to the daemon through the link skill gets six
// tools with compact input schemas and no annotations of output, and answers that never exceed
// one 8000-byte line. Only an exact owned session that is not itself linked to another session
// may be served this way; that is checked when the server is built and again on every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "mcpserver/protocol.h"
#include "mcpserver/server.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

// The longest answer line of a link-only server, line feed included.
inline constexpr int64_t kMaxLinkLineBytes = 8000;

// The link skill document (Markdown with a front-matter block naming "vantorel-link") and the
// lower-case hex SHA-256 of its bytes, which the link offer carries.
std::string_view LinkSkillDocument();
std::string LinkSkillDigest(std::string_view text);

// {"name", "schema_version": 1, "sha256", "skill", "version": "vantorel-link-2"}.
canonical::Value LinkSkillRecord();

// The six link tools, in list order.
std::span<const Tool> VantorelLinkTools();

// The compact form of a tool's input schema: no titles, defaults, descriptions, examples,
// discriminators or maximum lengths, no minimum lengths of 1 or less, nullable wrappers removed,
// and definitions referenced once inlined (the request's own definition stays). A schema that
// does not decode, or whose compact form cannot be written, comes back unchanged.
std::string VantorelLinkInputSchema(std::string_view tool, std::string_view schema);

// The answer of a link-only request, fitted to kMaxLinkLineBytes: a tools/call result that is
// too long loses its structuredContent and then becomes the "result_too_large" tool error; any
// other answer that is too long becomes the JSON-RPC error -32603. tool is the called tool's
// name (empty when the request named none).
RPCAnswer FitVantorelLink(RPCAnswer answer, std::string_view raw_id, std::string_view method,
                          std::string_view tool);

}  // namespace darovidiz::mcpserver
