// The argument checks of the bridge-backed tools, shared with the bridges and their clients:
// the browser URL and request, the main-context query and the thread query.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/canonical/value.h"
#include "mcpserver/server.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

// 1 to 4096 bytes, no surrounding white space, no backslash or control character, an http or
// https URL (scheme in any case) with a host, no user information and no opaque part.
// Otherwise "invalid browser URL".
errors::Status ValidateBrowserURL(std::string_view url);

// The request {url, idempotency_key}: exactly those two members ("browser request requires URL
// and idempotency key"), the URL valid and the key 8 to 128 bytes without control characters
// ("invalid browser request").
errors::Result<std::pair<std::string, std::string>> BrowserRequest(
    const canonical::Object& request);

// The query valid UTF-8, not blank, at most 512 bytes, no control character; the limit 0 to 5.
// Otherwise "invalid Main context query".
errors::Status ValidateMainContextQuery(const MainContextQuery& query);

// Members query (string) and limit (integer), matched without regard to letter case; no other
// member. A limit given as 0 is "invalid result limit".
errors::Result<MainContextQuery> DecodeMainContextQuery(const canonical::Object& request);

// {} gives 3; {"limit": 1..50}; otherwise "invalid Vantorel Thread turn limit" (one member) or
// "invalid Vantorel Thread request".
errors::Result<int64_t> DecodeThreadQuery(const canonical::Object& request);

// An MCP configuration change: operation "upsert" or "remove" with exactly request_key (8 to
// 128 bytes), revision (0 to 2^53 - 1), operation, and id (remove) or server and an optional
// existing_id (upsert). Otherwise "invalid MCP change".
errors::Status MCPChangeInput(const canonical::Object& request);

// {request_id, title}: the id 8 to 128 bytes of UTF-8, not blank, without NUL or ESC; the title
// at most 120 code points of UTF-8, not blank, no surrounding white space, no control character
// and no U+2028 or U+2029. Otherwise "invalid session title".
errors::Status SessionTitleInput(const canonical::Object& request);

}  // namespace darovidiz::mcpserver
