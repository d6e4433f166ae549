// Canonical JSON: one fixed textual form for every value, its SHA-256 digest, and the canonical
// timestamp text. Stored digests depend on these bytes, so nothing here is a matter of style.
#pragma once

#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/time/time.h"

namespace darovidiz::canonical {

// Deepest nesting of arrays and objects that Decode and Encode accept. Deeper input is refused
// with kErrTooDeep (its text names the bound) rather than risking the stack.
inline constexpr int kMaxDepth = 512;
extern const Error kErrTooDeep;

// Parses exactly one JSON document (RFC 8259). Integers without fraction or exponent stay exact
// Ints of any size; other numbers are binary64 Floats. Duplicate keys are refused. Invalid
// UTF-8 in strings and keys, and unpaired surrogate escapes, become U+FFFD.
Result<Value> Decode(std::string_view text);

// The canonical text: no whitespace, keys in bytewise order, fixed number forms, raw non-ASCII.
Result<std::string> Encode(const Value& v);
// Appends the canonical text to out; on error out is left as it was.
Status EncodeInto(std::string& out, const Value& v);
inline Result<std::string> EncodeBytes(const Value& v) { return Encode(v); }

// 64 lower-case hex digits of SHA-256 over Encode(v).
Result<std::string> Sum(const Value& v);

// True when both encode and their texts are byte-identical.
bool Equal(const Value& a, const Value& b);

// UTC with exactly six fraction digits and "Z"; fails for sub-microsecond instants.
Result<std::string> Timestamp(platform::time::Instant t);
// Same text for an instant known to carry at most microsecond precision (finer digits are
// dropped).
std::string MustTimestamp(platform::time::Instant t);

// The float form alone (exposed for tests and for writers that share it).
Result<std::string> FormatFloat(double d);

}  // namespace darovidiz::canonical
