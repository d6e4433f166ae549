/*
 * Hashes and compares values by their Encode text, and turns instants into timestamps only when no
 * digits would be lost.
 */
#include "internal/canonical/canonical.h"

#include <fmt/format.h>

#include "platform/crypto/crypto.h"

namespace darovidiz::canonical {

using errors::Fail;

Result<std::string> Sum(const Value& v) {
  auto text = Encode(v);
  if (!text) return Fail(std::move(text).error());
  return platform::crypto::SHA256Hex(*text);
}

// A value that cannot be encoded, such as NaN, is unequal even to itself.
bool Equal(const Value& a, const Value& b) {
  auto ta = Encode(a);
  if (!ta) return false;
  auto tb = Encode(b);
  return tb && *ta == *tb;
}

Result<std::string> Timestamp(platform::time::Instant t) {
  // 2000 ns passes; 1500 ns leaves 500 and is refused, not rounded.
  if (t.nanos % 1000 != 0) {
    return Fail(fmt::format(
        "canonical timestamps carry microsecond precision; {} has sub-microsecond digits",
        platform::time::FormatRFC3339Nano(t)));
  }
  return platform::time::FormatRFC3339Micros(t);
}

}  // namespace darovidiz::canonical
