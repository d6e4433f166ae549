// The JSON writer of tagged records: the text forms that every record written by key, in
// declaration order, shares with the wider ecosystem's usual JSON encoding (Go's encoding/json
// with its default HTML escaping). Records declare their keys once in their field tables
// (internal/domain/fields.h); this folder holds only the forms of the single values.
//
// Strings are escaped so that the text is safe to embed in HTML: besides the quote, the
// backslash and the control characters, "<", ">" and "&" are written as \u003c, \u003e and
// \u0026, and the line and paragraph separators U+2028 and U+2029 as \u2028 and \u2029. Unlike
// the canonical encoding, which keeps them raw, these forms are not fit for digests; they are the
// stored and served texts of the records that carry JSON tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::jsonwriter {

namespace errors = platform::errors;
using errors::Result;
using errors::Status;

// A JSON text kept as a value of its own and embedded into the surrounding document: compacted
// (white space between tokens dropped) and escaped like every other string of the writer, but
// otherwise as written. The empty text stands for no value and is written as null.
struct RawJSON {
  std::string text;

  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Deepest nesting of arrays and objects that AppendRaw and AppendValue accept.
inline constexpr int kMaxDepth = 10000;

// Appends s as a JSON string. Escapes: \" \\ \b \f \n \r \t; the other bytes below 0x20 and
// <, >, & as \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; every byte that
// does not start a valid UTF-8 sequence as \ufffd. Everything else, U+007F and "/" included, is
// written as it is.
void AppendString(std::string& out, std::string_view s);

// The number of bytes AppendString appends for s, counted without writing them.
size_t StringSize(std::string_view s);

// Appends the decimal form of v.
void AppendInt(std::string& out, int64_t v);

// The number of bytes AppendInt appends for v.
size_t IntSize(int64_t v);

// Appends true or false.
void AppendBool(std::string& out, bool v);

// Appends d in the shortest form that reads back as the same binary64 value: positional for
// magnitudes from 1e-6 up to but excluding 1e21 (and for zero, "-0" for negative zero),
// otherwise scientific with a signed exponent of at least one digit for negative exponents
// ("1e-7") and at least two for positive ones ("1e+21"). NaN and the infinities fail with
// "json: unsupported value: NaN" ("+Inf", "-Inf"); nothing is appended then.
Status AppendFloat(std::string& out, double d);

// Appends t as a quoted RFC 3339 text in UTC with up to nine fraction digits, trailing zeros
// of the fraction dropped (no fraction when it is zero).
void AppendInstant(std::string& out, platform::time::Instant t);

// Appends the raw JSON text compacted and escaped as above (inside its strings: <, >, & and
// U+2028, U+2029; its other escapes and bytes, invalid UTF-8 included, are kept). The empty text
// is written as null. A text that is not exactly one JSON value (RFC 8259 syntax, at most
// kMaxDepth levels) fails with "jsonwriter: invalid raw JSON: %s at offset %d" and nothing is
// appended.
Status AppendRaw(std::string& out, std::string_view raw);
inline Status AppendRaw(std::string& out, const RawJSON& raw) { return AppendRaw(out, raw.text); }

// Appends a canonical value: null (also for an absent value), booleans, strings as
// AppendString, integers of any size in decimal, floats as AppendFloat, arrays in order and
// objects in the ascending bytewise order of their keys. Fails for a float that AppendFloat
// refuses and for nesting deeper than kMaxDepth; nothing is appended then.
Status AppendValue(std::string& out, const canonical::Value& v);

}  // namespace darovidiz::jsonwriter
