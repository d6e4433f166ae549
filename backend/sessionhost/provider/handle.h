// The retained provider handle: what a completed turn hands the host so that the next turn of
// the session continues the same runtime session on the same route. Its text is "acph_"
// followed by the URL-safe base64 (no padding) of the record's canonical JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;

struct ACPHandle {
  int64_t schema_version = 1;
  std::string host_id;
  std::string session_id;    // the runtime's session id
  std::string route_digest;  // the durable route identity's digest

  static const domain::Fields<ACPHandle>& Table();
  friend bool operator==(const ACPHandle&, const ACPHandle&) = default;
};

inline constexpr std::string_view kHandlePrefix = "acph_";

errors::Result<std::string> EncodeACPHandle(const ACPHandle& handle);
// Refuses any text that is not exactly the encoding of a valid record.
errors::Result<ACPHandle> DecodeACPHandle(std::string_view text);

}  // namespace darovidiz::sessionhost::provider
