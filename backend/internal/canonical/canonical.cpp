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

bool Equal(const Value& a, const Value& b) {
  auto ta = Encode(a);
  if (!ta) return false;
  auto tb = Encode(b);
  return tb && *ta == *tb;
}

Result<std::string> Timestamp(platform::time::Instant t) {
  if (t.nanos % 1000 != 0) {
    return Fail(fmt::format(
        "canonical timestamps carry microsecond precision; {} has sub-microsecond digits",
        platform::time::FormatRFC3339Nano(t)));
  }
  return MustTimestamp(t);
}

std::string MustTimestamp(platform::time::Instant t) {
  const platform::time::CivilTime c = platform::time::ToCivilUTC(t);
  std::string out;
  out.reserve(27);
  // Four digits of the year at least, and a sign before years before 0000.
  if (c.year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04d}", -static_cast<int64_t>(c.year));
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", c.month,
                 c.day, c.hour, c.minute, c.second, c.nanos / 1000);
  return out;
}

}  // namespace darovidiz::canonical
