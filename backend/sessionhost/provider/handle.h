// The retained provider handle: what a completed turn hands the host so that the next turn of
// the session continues the same runtime session on the same route. Its text is "acph_"
// followed by the URL-safe base64 (no padding) of the record's canonical JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "sessionhost/runtime_records.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;
using sessionhost::Session;

struct ACPHandle {
  int64_t schema_version = 1;
  std::string host_id;
  std::string session_id;    // the runtime's session id
  std::string route_digest;  // the durable route identity's digest
  // The framework receipt a version-2 handle records: the offer's version and digest, and the
  // transport over which the runtime acknowledged it (applied only with a transport). Each left
  // out of the text when empty.
  std::string framework_version;
  std::string framework_sha256;
  std::string framework_transport;
  bool framework_applied = false;
  // The Grok permission mode the turn asked for ("auto" or "always-approve", grok_build only);
  // left out when empty.
  std::string grok_requested_mode;

  static const domain::Fields<ACPHandle>& Table();
  friend bool operator==(const ACPHandle&, const ACPHandle&) = default;
};

inline constexpr std::string_view kHandlePrefix = "acph_";

// The text of a handle: its members in key order, empty optional members left out.
errors::Result<std::string> EncodeACPHandle(const ACPHandle& handle);
// Refuses any text that is not exactly the encoding of a valid record.
errors::Result<ACPHandle> DecodeACPHandle(std::string_view text);

// The Grok Build mode a session last asked for, read from the handle of the segment it runs
// on: the active segment; without one, for a pending grok_build segment opened by an MCP
// reconfiguration, the newest earlier grok_build segment of the history; then, during an open
// transition away from grok_build, the history segment it leaves. "default" for a Grok handle
// that records no mode; empty when the segment is not a decodable grok_build handle's.
std::string GrokRequestedModeForSession(const Session& session);

}  // namespace darovidiz::sessionhost::provider
