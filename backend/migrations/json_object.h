// The form in which the backfills read a stored JSON column and write a changed copy back.
//
// Reading is lenient in the way of a general-purpose JSON reader: every number becomes a
// binary64 value, a repeated key keeps its last value, invalid UTF-8 and unpaired surrogate
// escapes become U+FFFD. Writing is compact, with the members of every object sorted bytewise,
// integral numbers below 1e21 written as plain integers (others in exponent form), and <, >, &,
// U+2028 and U+2029 written as \u escapes.
#pragma once

#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"

namespace darovidiz::migrations {

// Deepest nesting of arrays and objects that parseStoredJSON accepts.
inline constexpr int kMaxStoredJSONDepth = 1000;

inline const platform::errors::Error kErrNotJSONObject =
    platform::errors::Error("stored JSON is not an object");

// Parses one JSON document (surrounding white space allowed) with canonical::DecodeLenient:
// numbers come back as Floats, a repeated key keeps its last value, nesting is bounded by
// kMaxStoredJSONDepth. Its messages are DecodeLenient's.
platform::errors::Result<canonical::Value> ParseStoredJSON(std::string_view text);

// Reads a stored column value as a JSON object: text and bytes are parsed; a parse error is
// returned as the parser reports it, and any value that is not an object (NULL, a number, a
// JSON null or array) fails with kErrNotJSONObject.
platform::errors::Result<canonical::Object> DecodeJSONObject(const platform::sql::Value& stored);

// The compact written form of a value (Ints in decimal, Floats as described above). Fails only
// for a Float that is not finite or a value that is absent.
platform::errors::Result<std::string> WriteStoredJSON(const canonical::Value& value);

// The float form alone (jsonwriter::AppendFloat's); a non-finite value, which has no JSON form,
// gives "inf", "-inf" or "nan".
std::string FormatStoredFloat(double d);

}  // namespace darovidiz::migrations
