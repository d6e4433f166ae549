/*
 * Checks the calendar, the RFC 3339 text forms, the unit conversions, the arithmetic and the
 * clocks of the time library. Fixed tables pin known values and edge cases, while a seeded run of
 * random instants is compared with Python's datetime as an independent reference. Parsing is
 * mostly judged through FormatRFC3339Nano, so a separate table of raw epoch seconds makes sure
 * that errors on both sides cannot cancel out. A thread in the random test is that each instant is
 * taken there and back: formatted, parsed, broken into civil fields and rebuilt.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::platform::time {
namespace {

// Prints the raw fields rather than a formatted date, so that a failure message does not depend on
// the formatter under test.
std::string Show(Instant t) {
  return "{" + std::to_string(t.seconds) + ", " + std::to_string(t.nanos) + "}";
}

// Each accepted row is parsed and formatted back in UTC, which subtracts the offset: 23:30 at
// -01:00 becomes 00:30 on the next day, here also in the next year. Fraction digits after the
// ninth are cut off, not rounded. The local year must have four digits, yet the UTC result may
// reach year 10000 through a negative offset.
TEST(Time, ParseRFC3339Table) {
  struct Case {
    std::string in;
    std::string want;  // FormatRFC3339Nano of the result, or "" for an error
  } cases[] = {
      {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2024-01-01T10:00:00+02:00", "2024-01-01T08:00:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-03-01T01:00:00+05:30", "2024-02-29T19:30:00Z"},
      {"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00Z"},
      {"2024-05-06T07:08:09.123456789Z", "2024-05-06T07:08:09.123456789Z"},
      {"2024-05-06T07:08:09.1234567891234Z", "2024-05-06T07:08:09.123456789Z"},
      {"2024-05-06T07:08:09.5+01:00", "2024-05-06T06:08:09.5Z"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.000001Z", "2024-05-06T07:08:09.000001Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},  // year 0 is a leap year
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:00:00-02:00", "10000-01-01T01:00:00Z"},
      // Refused.
      {"", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"1900-02-29T00:00:00Z", ""},
      {"2024-04-31T00:00:00Z", ""},
      {"2024-00-10T00:00:00Z", ""},
      {"2024-13-01T00:00:00Z", ""},
      {"2024-01-00T00:00:00Z", ""},
      {"2024-01-32T00:00:00Z", ""},
      {"2024-01-01T24:00:00Z", ""},
      {"2024-01-01T00:60:00Z", ""},
      {"2024-01-01T00:00:60Z", ""},
      {"2024-01-01t00:00:00Z", ""},
      {"2024-01-01 00:00:00Z", ""},
      {"2024-01-01T00:00:00z", ""},
      {"2024-01-01T00:00:00", ""},
      {"2024-01-01T00:00:00.Z", ""},
      {"2024-01-01T00:00:00,5Z", ""},
      {"2024-01-01T00:00:00+24:00", ""},
      {"2024-01-01T00:00:00+01:60", ""},
      {"2024-01-01T00:00:00+0100", ""},
      {"2024-01-01T00:00:00+01", ""},
      {"2024-01-01T00:00:00Z ", ""},
      {" 2024-01-01T00:00:00Z", ""},
      {"2024-01-01T00:00:00+01:00Z", ""},
      {"2024-1-01T00:00:00Z", ""},
      {"2024-01-01T0:00:00Z", ""},
      {"24-01-01T00:00:00Z", ""},
      {"+2024-01-01T00:00:00Z", ""},
      {"2024-01-01T00:00:00.12a4Z", ""},
      {"2024-01-01T00:00:00UTC", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    if (c.want.empty()) {
      // The message is only built when the assertion fails, which is when r holds a value to show.
      ASSERT_FALSE(r) << c.in << " gave " << Show(*r);
      EXPECT_EQ(r.error().Message().rfind("time: ", 0), 0u) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(FormatRFC3339Nano(*r), c.want) << c.in;
    }
  }
}

// Compares against literal epoch seconds in both directions. Nanoseconds count forwards from the
// second below, so one nanosecond before the epoch is {-1, 999999999} and not {0, -1}. The row for
// 2038 is 2^31, the first second that no longer fits a signed 32-bit integer.
TEST(Time, KnownEpochSeconds) {
  struct Case {
    std::string in;
    Instant want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1969-12-31T23:59:59.999999999Z", {-1, 999999999}},
      {"0001-01-01T00:00:00Z", {-62135596800, 0}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
      {"9999-12-31T23:59:59Z", {253402300799, 0}},
      {"2038-01-19T03:14:08Z", {2147483648, 0}},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in << " gave " << Show(*r);
    EXPECT_EQ(FormatRFC3339Nano(c.want), c.in);
  }
}

// Random instants over the years 0002..9998, formatted in UTC and at a random offset by Python's
// datetime; ours must format the same, parse both back and agree on the civil fields.
TEST(Time, CalendarMatchesPythonDatetime) {
  struct Sample {
    int64_t seconds;
    int32_t nanos;
    int offset_minutes;
  };
  std::vector<Sample> samples;
  // The fixed seed gives the same samples on every run, so a failure can be repeated. It must not
  // be zero, because shifts and XORs of zero yield zero for ever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Both bounds stay a year inside the range 1..9999 of Python's datetime, so that moving a sample
  // by an offset of nearly a day cannot overflow it. The upper bound is itself excluded by the
  // modulo below.
  const int64_t lo = -62104060800;  // 0002-01-01
  const int64_t hi = 253370764800;  // 9998-12-31
  for (int i = 0; i < 2000; ++i) {
    Sample s;
    s.seconds = lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo));
    // About a quarter of the samples get no nanoseconds, so that the form without a fraction is
    // covered too; a random value would almost never be zero.
    s.nanos = static_cast<int32_t>(next() % 4 == 0 ? 0 : next() % 1000000000);
    // The modulo gives 0..2878, and subtracting 1439 gives -1439..1439 minutes. That is -23:59 to
    // +23:59, the widest offsets that both Python's timezone and the parser accept.
    s.offset_minutes = static_cast<int>(next() % (2 * 24 * 60 - 1)) - (24 * 60 - 1);
    samples.push_back(s);
  }
  // All samples go into one script, so Python starts once and prints one line per sample in the
  // same order. The nanoseconds are not passed on, because datetime only resolves microseconds;
  // the fraction is added on this side.
  std::string script =
      "from datetime import datetime, timedelta, timezone\n"
      "epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)\n"
      "for s, off in [";
  for (const auto& s : samples) {
    script += "(" + std::to_string(s.seconds) + "," + std::to_string(s.offset_minutes) + "),";
  }
  // The sign is printed apart from the digits because divmod rounds down: -90 must give -01:30,
  // while divmod(-90, 60) would be (-2, 30). Cutting isoformat to 19 characters drops its own
  // offset.
  script +=
      "]:\n"
      "  t = epoch + timedelta(seconds=s)\n"
      "  tz = timezone(timedelta(minutes=off))\n"
      "  print(t.strftime('%Y-%m-%dT%H:%M:%S'), t.astimezone(tz).isoformat()[:19],\n"
      "        ('-' if off < 0 else '+') + '%02d:%02d' % divmod(abs(off), 60),\n"
      "        t.year, t.month, t.day, t.hour, t.minute, t.second)\n";
  // If Python fails, the text is empty and the first extraction below fails the test, so a missing
  // reference cannot pass unnoticed.
  std::istringstream out(oracle::RunPython(script).value_or(""));
  for (const auto& s : samples) {
    std::string utc, local, zone;
    CivilTime want;
    ASSERT_TRUE(out >> utc >> local >> zone >> want.year >> want.month >> want.day >> want.hour >>
                want.minute >> want.second);
    // Python pads the year to four digits only from 1000 on; RFC 3339 always has four.
    if (size_t dash = utc.find('-'); dash < 4) utc.insert(0, 4 - dash, '0');
    if (size_t dash = local.find('-'); dash < 4) local.insert(0, 4 - dash, '0');
    const Instant t{s.seconds, s.nanos};
    std::string frac;
    // A nonzero value has at least one nonzero digit, so the trimming stops before the dot:
    // 500000000 becomes .500000000 and then .5. Zero would be trimmed down to a bare dot, which is
    // why it keeps an empty fraction.
    if (s.nanos != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, ".%09d", s.nanos);
      frac = buf;
      while (frac.back() == '0') frac.pop_back();
    }
    ASSERT_EQ(FormatRFC3339Nano(t), utc + frac + "Z") << Show(t);
    char micros[16];
    // Integer division drops the finer digits, as the formatter must: 1999 nanoseconds give
    // .000001.
    std::snprintf(micros, sizeof micros, ".%06d", s.nanos / 1000);
    ASSERT_EQ(FormatRFC3339Micros(t), utc + micros + "Z") << Show(t);
    // The local form carries the random offset, so getting t back shows that the parser applies
    // its sign and size correctly across day, month and year borders.
    auto back = ParseRFC3339(local + frac + zone);
    ASSERT_TRUE(back) << local + frac + zone;
    ASSERT_EQ(*back, t) << local + frac + zone;
    const CivilTime c = ToCivilUTC(t);
    ASSERT_EQ(
        std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second}),
        std::vector<int>({want.year, want.month, want.day, want.hour, want.minute, want.second}))
        << Show(t);
    ASSERT_EQ(c.nanos, s.nanos);
    ASSERT_EQ(FromCivilUTC(c), t);
  }
}

// The fraction keeps its six digits even when it is zero. For instants before the epoch it still
// counts forwards, so {-1, 500000000} shows .5 within 23:59:59.
TEST(Time, FormatRFC3339MicrosHasSixDigits) {
  const struct {
    Instant t;
    std::string want;
  } cases[] = {
      {Instant{1709622489, 120000}, "2024-03-05T07:08:09.000120Z"},
      {Instant{1709622489, 0}, "2024-03-05T07:08:09.000000Z"},
      {Instant{0, 1000}, "1970-01-01T00:00:00.000001Z"},
      {Instant{951825600, 999999000}, "2000-02-29T12:00:00.999999Z"},
      {Instant{-62135596800, 0}, "0001-01-01T00:00:00.000000Z"},
      {Instant{-62167219200, 0}, "0000-01-01T00:00:00.000000Z"},
      {Instant{253402300799, 999999000}, "9999-12-31T23:59:59.999999Z"},
      {Instant{253402300800, 0}, "10000-01-01T00:00:00.000000Z"},
      {Instant{-1, 500000000}, "1969-12-31T23:59:59.500000Z"},
      // Finer digits are dropped, never rounded up.
      {Instant{0, 1500}, "1970-01-01T00:00:00.000001Z"},
      {Instant{1709622489, 120000001}, "2024-03-05T07:08:09.120000Z"},
      {Instant{1709622489, 999}, "2024-03-05T07:08:09.000000Z"},
      {Instant{59, 999999999}, "1970-01-01T00:00:59.999999Z"},
      {Instant{-1, 999999999}, "1969-12-31T23:59:59.999999Z"},
      {Instant{253402300799, 1000}, "9999-12-31T23:59:59.000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Micros(c.t), c.want) << Show(c.t);
}

// Month 13 runs into January of the next year and month 0 back to December. Day 0 of March is the
// last day of February, the 29th in 2024. 1500000000 nanoseconds carry one whole second and leave
// half of one.
TEST(Time, FromCivilCarriesOutOfRangeFields) {
  EXPECT_EQ(FormatRFC3339Nano(FromCivilUTC({2024, 13, 1, 0, 0, 0, 0})), "2025-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromCivilUTC({2024, 3, 0, 0, 0, 0, 0})), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromCivilUTC({2024, 1, 1, 0, 0, -1, 0})), "2023-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(FromCivilUTC({2024, 0, 1, 0, 0, 0, 1500000000})),
            "2023-12-01T00:00:01.5Z");
}

// Negative values tell rounding down from C++ division, which rounds towards zero: -1001 ns is -2
// microseconds, not -1. The INT64 limits check that splitting into seconds and nanoseconds does
// not overflow; INT64_MIN gives -9223372037 seconds plus 145224192 ns.
TEST(Time, UnitConversionsFloor) {
  struct Case {
    int64_t ns;
    Instant want;
    int64_t micros, millis;
  } cases[] = {
      {0, {0, 0}, 0, 0},
      {1, {0, 1}, 0, 0},
      {-1, {-1, 999999999}, -1, -1},
      {-1000, {-1, 999999000}, -1, -1},
      {-1001, {-1, 999998999}, -2, -1},
      {-1000000, {-1, 999000000}, -1000, -1},
      {-1000000001, {-2, 999999999}, -1000001, -1001},
      {1999999999, {1, 999999999}, 1999999, 1999},
      {INT64_MAX, {9223372036, 854775807}, 9223372036854775, 9223372036854},
      {INT64_MIN, {-9223372037, 145224192}, -9223372036854776, -9223372036855},
  };
  for (const auto& c : cases) {
    const Instant t = Instant::FromUnixNanos(c.ns);
    EXPECT_EQ(t, c.want) << c.ns << " gave " << Show(t);
    EXPECT_EQ(t.UnixMicros(), c.micros) << c.ns;
    EXPECT_EQ(t.UnixMillis(), c.millis) << c.ns;
    // Going through whole microseconds must lose just what TruncateToMicros drops. The two checks
    // with LE below hold for negative instants only when rounding goes down.
    EXPECT_EQ(Instant::FromUnixMicros(c.micros), t.TruncateToMicros()) << c.ns;
    EXPECT_EQ(Instant::FromUnixMillis(c.millis).UnixMillis(), c.millis) << c.ns;
    EXPECT_LE(Instant::FromUnixMillis(c.millis), t);
    EXPECT_LE(t.TruncateToMicros(), t);
  }
  EXPECT_EQ(Instant::FromUnixMicros(-1), (Instant{-1, 999999000}));
  EXPECT_EQ(Instant::FromUnixMillis(-1), (Instant{-1, 999000000}));
  EXPECT_EQ(Instant::FromUnixMicros(1234567), (Instant{1, 234567000}));
}

// The expected values are plain int64 sums. The bases and deltas are small enough that even b + d
// * 1000 stays within range, so the reference itself cannot overflow.
TEST(Time, ArithmeticAgreesWithNanosecondIntegers) {
  const int64_t bases[] = {
      0, 1, -1, 999999999, -999999999, 1700000000123456789, -62135596800000000};
  const int64_t deltas[] = {0,     1,          -1,          999,          -999,         1000,
                            -1001, 1000000000, -1000000000, 123456789012, -123456789012};
  for (int64_t b : bases) {
    const Instant t = Instant::FromUnixNanos(b);
    for (int64_t d : deltas) {
      EXPECT_EQ(t.AddNanos(d), Instant::FromUnixNanos(b + d)) << b << " + " << d;
      const Instant u = t.AddMicros(d);
      EXPECT_EQ(u, Instant::FromUnixNanos(b + d * 1000)) << b << " + " << d << "us";
      // Whole microseconds were added, so the difference is exact even where the base has a part
      // finer than a microsecond.
      EXPECT_EQ(u.MicrosSince(t), d);
      // Spells out rounding down with a division that rounds towards zero: for d = -1001, (1001 +
      // 999) / 1000 is 2, giving -2.
      EXPECT_EQ(t.AddNanos(d).MicrosSince(t), d >= 0 ? d / 1000 : -((-d + 999) / 1000))
          << b << " + " << d;
      EXPECT_EQ(d > 0, t.AddNanos(d) > t);
      EXPECT_EQ(d == 0, t.AddNanos(d) == t);
    }
  }
}

// Only the epoch itself counts as unset; one nanosecond later, or the start of year 1, does not.
// The comparisons rely on seconds being declared before nanos, since the defaulted operator
// compares members in that order.
TEST(Time, ZeroMeansUnset) {
  EXPECT_TRUE(Instant::Zero().IsZero());
  EXPECT_TRUE(Instant{}.IsZero());
  EXPECT_FALSE((Instant{0, 1}).IsZero());
  EXPECT_FALSE((Instant{-62135596800, 0}).IsZero());
  EXPECT_LT((Instant{-1, 999999999}), Instant::Zero());
  EXPECT_LT((Instant{5, 1}), (Instant{6, 0}));
}

TEST(Time, Clocks) {
  // The clock reading is bracketed by whole seconds from the C library, so the check holds however
  // long the calls take.
  const std::time_t before = std::time(nullptr);
  const Instant now = SystemClock().Now();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);

  const int64_t m1 = MonotonicNanos();
  const int64_t m2 = MonotonicNanos();
  // Two readings in a row may be equal, so only going backwards is an error.
  EXPECT_LE(m1, m2);

  FixedClock fixed(Instant{100, 0});
  const Clock& clock = fixed;
  EXPECT_EQ(clock.Now(), (Instant{100, 0}));
  // Going back from a whole second has to borrow from the seconds, leaving nanos in its range.
  fixed.Advance(-1);
  EXPECT_EQ(clock.Now(), (Instant{99, 999999999}));
  fixed.Set(Instant{7, 5});
  EXPECT_EQ(clock.Now(), (Instant{7, 5}));

  std::vector<std::thread> threads;
  // Four threads add 1000 quarter seconds each, 1000 seconds in all, to {7, 5}. An update lost
  // between threads would leave the sum below 1007.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&fixed] {
      for (int k = 0; k < 1000; ++k) fixed.Advance(250000000);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fixed.Now(), (Instant{1007, 5}));
}

}  // namespace
}  // namespace darovidiz::platform::time
