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
extern const Error kErrTooDeep;  // "canonical JSON: nesting deeper than 512 levels"

// Errors of the tokenizer under Decode, returned as they are (not wrapped) for a fault inside
// the document:
//  - input that ends inside a document, and input holding no document at all (empty or only
//    white space), fail with kErrUnexpectedEnd itself: "canonical JSON: unexpected end of input";
//  - a byte that cannot continue the document fails with
//    "canonical JSON: invalid character %q at offset %d", which wraps kErrSyntax; %q is the
//    character (the single byte, \x.. escaped, when it does not start valid UTF-8) and the
//    offset counts bytes from 0.
extern const Error kErrUnexpectedEnd;
extern const Error kErrSyntax;  // "canonical JSON: syntax error"
// The cause inside "invalid JSON float %q: %w" for a magnitude beyond binary64:
// "value out of range".
extern const Error kErrFloatRange;
// Reachable from both "exactly one document" refusals: something other than white space follows
// the document.
extern const Error kErrTrailingData;  // "canonical JSON must contain exactly one document"

// Parses exactly one JSON document (RFC 8259). Integers without fraction or exponent stay exact
// Ints of any size; other numbers are binary64 Floats (correctly rounded; a magnitude beyond
// the binary64 range is refused, one below it reads as zero). Duplicate keys are refused.
// Invalid UTF-8 in strings and keys, and unpaired surrogate escapes, become U+FFFD. When the
// input has several faults, the one met first in reading order is reported. Messages:
//   "canonical JSON must contain exactly one document" (a second document follows),
//   "canonical JSON must contain exactly one document: %w" (a syntax error after the document),
//   "duplicate JSON object key %q", "invalid JSON integer %q", "invalid JSON float %q: %w",
//   kErrTooDeep and the tokenizer's errors above.
Result<Value> Decode(std::string_view text);

// The rules of DecodeLenient.
struct LenientOptions {
  // Every number becomes a binary64 Float, integers too (correctly rounded from the literal);
  // when false, integers stay exact Ints as Decode reads them.
  bool numbers_as_float = true;
  // A repeated key keeps its last value; when false, it is refused as Decode refuses it.
  bool last_duplicate_wins = true;
  // Deepest nesting of arrays and objects accepted.
  int max_depth = 1000;
  // With numbers_as_float false: a number with a fraction or an exponent stays its exact text
  // (Kind::NumberText), whatever its magnitude, so that a reader sees it as the writer wrote it
  // and the encoder writes it back unchanged; integers stay exact Ints.
  bool keep_number_text = false;
};

// Reads one JSON document (surrounding white space allowed) on the same tokenizer as Decode, the
// way a general-purpose JSON reader does: by the options above, with invalid UTF-8 and unpaired
// surrogate escapes read as U+FFFD. A float below the binary64 range reads as the nearest value
// (a subnormal or zero). Messages:
//   "unexpected end of JSON input" (also for input holding no document),
//   "invalid character %s %s": the character in single quotes ('x', '\n', '\x80') and where
//     it stands, e.g. "looking for beginning of value", "after top-level value", "after object
//     key", "after object key:value pair", "after array element", "in literal true (expecting
//     'e')", "in \u hexadecimal character escape",
//   "exceeded max depth", "json: cannot unmarshal number %s into a binary64 value" (a magnitude
//   beyond binary64, the literal as written) and, without last_duplicate_wins, "duplicate JSON
//   object key %q".
Result<Value> DecodeLenient(std::string_view text, LenientOptions options = {});

// Deepest nesting of arrays and objects that IsJSONText accepts.
inline constexpr int kMaxSyntaxDepth = 10000;

// Whether text is exactly one JSON document (RFC 8259 syntax, white space around it allowed),
// nesting at most kMaxSyntaxDepth deep. Only the syntax is checked: duplicate keys, numbers of
// any magnitude and any bytes of 0x20 and above inside strings pass.
bool IsJSONText(std::string_view text);

// The canonical text: no whitespace, keys in bytewise order, fixed number forms, raw non-ASCII.
// Fails with "canonical JSON requires an explicit Null, not an untyped nil" (an absent value),
// "canonical JSON strings must be valid UTF-8", "canonical JSON object keys must be valid
// UTF-8", "canonical JSON does not support NaN or infinity" or kErrTooDeep.
Result<std::string> Encode(const Value& v);
// Appends the canonical text to out; on error out is left as it was.
Status EncodeInto(std::string& out, const Value& v);
inline Result<std::string> EncodeBytes(const Value& v) { return Encode(v); }

// 64 lower-case hex digits of SHA-256 over Encode(v).
Result<std::string> Sum(const Value& v);

// True when both encode and their texts are byte-identical.
bool Equal(const Value& a, const Value& b);

// UTC with exactly six fraction digits and "Z" (platform::time::FormatRFC3339Micros); fails for
// sub-microsecond instants.
Result<std::string> Timestamp(platform::time::Instant t);

// The float form alone (exposed for tests and for writers that share it).
Result<std::string> FormatFloat(double d);

// The text with "<", ">", "&", U+2028 and U+2029 written as JSON escapes. Applied to JSON text
// these bytes occur only inside strings, so the document keeps its value while no markup or
// line separator appears in it (digest forms, JSON embedded in tagged prompt blocks).
std::string EscapeHTMLSensitive(std::string_view text);

}  // namespace darovidiz::canonical
