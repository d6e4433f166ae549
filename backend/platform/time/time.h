// Instants in UTC with nanosecond precision over the years 0000..9999, RFC 3339 parsing and
// formatting with Go's rules, and clocks (real and fixed for tests).
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::time {

using errors::Result;

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A point in time: seconds since 1970-01-01T00:00:00Z and nanoseconds within the second, in
// [0, 1e9). {0, 0} doubles as "unset" (see Zero and IsZero).
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;

  // The unset instant {0, 0}.
  static Instant Zero() { return Instant{}; }
  bool IsZero() const { return seconds == 0 && nanos == 0; }

  static Instant FromUnixMicros(int64_t us);
  static Instant FromUnixMillis(int64_t ms);
  static Instant FromUnixNanos(int64_t ns);

  // Microseconds and milliseconds since the epoch, rounded towards minus infinity.
  int64_t UnixMicros() const;
  int64_t UnixMillis() const;

  Instant AddMicros(int64_t us) const;
  Instant AddNanos(int64_t ns) const;

  // This instant with the sub-microsecond part dropped (towards minus infinity).
  Instant TruncateToMicros() const;

  // (*this - other) in microseconds, rounded towards minus infinity.
  int64_t MicrosSince(Instant other) const;

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// A broken-down UTC time in the proleptic Gregorian calendar.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};

CivilTime ToCivilUTC(Instant t);
// Fields are not checked; out-of-range values carry over arithmetically.
Instant FromCivilUTC(const CivilTime& c);

// Go's time.Parse(time.RFC3339, s): "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more
// digits, then "Z" or "+HH:MM"/"-HH:MM". The result is in UTC. Errors start with "time: ".
Result<Instant> ParseRFC3339(std::string_view s);

// Go's time.RFC3339Nano in UTC: "YYYY-MM-DDTHH:MM:SS[.fraction]Z", trailing zeros of the
// fraction dropped.
std::string FormatRFC3339Nano(Instant t);

// UTC with exactly six fraction digits and "Z" ("2024-05-01T12:00:00.250000Z"): the form every
// stored and returned timestamp takes. Digits finer than a microsecond are dropped; years before
// 0000 carry a leading "-".
std::string FormatRFC3339Micros(Instant t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
 public:
  Instant Now() const override;
};

// A clock that shows a set instant until told otherwise. Thread-safe.
class FixedClock final : public Clock {
 public:
  FixedClock() = default;
  explicit FixedClock(Instant t) : now_(t) {}
  Instant Now() const override;
  void Set(Instant t);
  void Advance(int64_t nanos);

 private:
  mutable std::mutex mu_;
  Instant now_;
};

// Nanoseconds of a steady clock (for measuring durations only).
int64_t MonotonicNanos();

}  // namespace darovidiz::platform::time
