// The normalisation a canonical request or record goes through before it is hashed or stored:
// a canonical timestamp with a zero fraction under one of the request timestamp keys loses its
// fraction (2024-05-01T10:00:00.000000Z becomes 2024-05-01T10:00:00Z).
#pragma once

#include "internal/canonical/value.h"

namespace darovidiz::service {

// Objects and arrays come back with their members normalised (one with nothing to change comes
// back as it is, sharing its members); the value under a request timestamp key goes through
// NormalizeRequestTimestamp. Array elements are never timestamps. Other values come back
// unchanged.
canonical::Value NormalizeRequestJSON(const canonical::Value& value);

// A string in exactly the canonical timestamp form (six fraction digits after "." or ",", then
// "Z", a valid calendar date and time) is rendered without fraction when the fraction is zero
// and with "." and six digits otherwise; any other string is unchanged; a value that is no
// string goes through NormalizeRequestJSON.
canonical::Value NormalizeRequestTimestamp(const canonical::Value& value);

}  // namespace darovidiz::service
