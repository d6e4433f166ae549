// Raw JSON turned into the canonical JSON model for fingerprints, so that a fingerprint does
// not depend on how a client formatted its JSON: numbers must be base-10 signed 64-bit
// integers, duplicate keys keep their last value, trailing data is refused.
#pragma once

#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::sessionhost::host {

// The JSON reader's error for malformed input, or kErrInvalidRequest.
platform::errors::Result<canonical::Value> CanonicalRawJSON(std::string_view raw);
// The same for an already decoded value: floats and integers outside the signed 64-bit range
// give kErrInvalidRequest.
platform::errors::Result<canonical::Value> CanonicalAny(const canonical::Value& decoded);

}  // namespace darovidiz::sessionhost::host
