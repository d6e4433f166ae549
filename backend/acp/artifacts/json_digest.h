// The digest form of JSON values: the compact text that route identities, authorities, payloads
// and bundle profiles are digested over, and its SHA-256.
#pragma once

#include <string>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The lower-case hex SHA-256 of the value's compact JSON text (DigestJSON).
errors::Result<std::string> JSONDigest(const canonical::Value& v);
// The compact JSON text digests are taken of: object members in bytewise order of their names,
// "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8 replaced by U+FFFD.
// The same text is what the daemon puts between the tags of untrusted data in a prompt.
errors::Result<std::string> DigestJSON(const canonical::Value& v);

}  // namespace darovidiz::acp
