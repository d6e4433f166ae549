/*
 * Converts between instants, UTC calendar fields and RFC 3339 text, and supplies the clocks. An
 * instant is whole seconds since 1970 plus nanoseconds that the conversions keep in 0..999,999,999
 * even before 1970, which is why they rest on floor division instead of C++'s truncating one.
 * Parsing validates the text and goes through FromCivilUTC; both formatters go through ToCivilUTC
 * and AppendSeconds. Adding to an instant, and converting one to micro- or milliseconds, clamps at
 * the int64 limits instead of wrapping.
 */
#include "platform/time/time.h"

#include <chrono>
#include <limits>

namespace darovidiz::platform::time {
namespace {

// Every day has this length: leap seconds are not represented, and ParseRFC3339 refuses second 60.
constexpr int64_t kSecondsPerDay = 86400;

// Floor division and the matching non-negative remainder.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// a * m + b, saturated.
int64_t SaturatingMulAdd(int64_t a, int64_t m, int64_t b) {
  int64_t p;
  if (__builtin_mul_overflow(a, m, &p)) {
    // Choosing the end by the sign of a alone relies on m being positive, as it is in the calls
    // here.
    return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return SaturatingAdd(p, b);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that the leap day falls at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Gives the days before each month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day zero from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t y;
  int m, d;
};

// The inverse of DaysFromCivil (civil_from_days).
Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1..12, since it indexes the table; ParseRFC3339 checks it first.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// n digits at s[pos..]; -1 when any is not a digit.
int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!Digit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// v must not be negative. Digits are produced lowest first and written out in reverse; width is a
// minimum, so 12345 with width 4 keeps all five digits. The do loop gives zero its one digit.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

Instant Instant::FromUnixNanos(int64_t ns) {
  // -1 ns becomes {-1, 999,999,999}: one second back, then forward again.
  return {FloorDiv(ns, kNanosPerSecond), static_cast<int32_t>(FloorMod(ns, kNanosPerSecond))};
}

Instant Instant::FromUnixMicros(int64_t us) {
  return {FloorDiv(us, 1'000'000), static_cast<int32_t>(FloorMod(us, 1'000'000) * 1000)};
}

Instant Instant::FromUnixMillis(int64_t ms) {
  return {FloorDiv(ms, 1000), static_cast<int32_t>(FloorMod(ms, 1000) * 1'000'000)};
}

// Since nanos counts forward from the second, the integer division rounds toward the past before
// 1970 too: {-1, 999,999,999} gives -1.
int64_t Instant::UnixMicros() const { return SaturatingMulAdd(seconds, 1'000'000, nanos / 1000); }

int64_t Instant::UnixMillis() const { return SaturatingMulAdd(seconds, 1000, nanos / 1'000'000); }

Instant Instant::AddNanos(int64_t ns) const {
  int64_t s = SaturatingAdd(seconds, FloorDiv(ns, kNanosPerSecond));
  int64_t n = nanos + FloorMod(ns, kNanosPerSecond);
  // Both parts are below one second, so a single carry is enough. A negative ns works as well,
  // because its floor goes into the seconds and its remainder is positive.
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    s = SaturatingAdd(s, 1);
  }
  return {s, static_cast<int32_t>(n)};
}

Instant Instant::AddMicros(int64_t us) const {
  int64_t s = SaturatingAdd(seconds, FloorDiv(us, 1'000'000));
  int64_t n = nanos + FloorMod(us, 1'000'000) * 1000;
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    s = SaturatingAdd(s, 1);
  }
  return {s, static_cast<int32_t>(n)};
}

Instant Instant::TruncateToMicros() const { return {seconds, nanos - nanos % 1000}; }

int64_t Instant::MicrosSince(Instant other) const {
  int64_t ds;
  if (__builtin_sub_overflow(seconds, other.seconds, &ds)) {
    return seconds > other.seconds ? std::numeric_limits<int64_t>::max()
                                   : std::numeric_limits<int64_t>::min();
  }
  int64_t dn = static_cast<int64_t>(nanos) - other.nanos;
  // Borrows a second: from {4, 999,999,000} to {5, 0} ds is 1 and dn is -999,999,000, which
  // becomes 0 and 1000, hence 1 microsecond.
  if (dn < 0) {
    dn += kNanosPerSecond;
    --ds;
  }
  return SaturatingMulAdd(ds, 1'000'000, dn / 1000);
}

CivilTime ToCivilUTC(Instant t) {
  // One second before 1970 gives day -1 and second 86399 of that day, that is 1969-12-31 23:59:59.
  const int64_t days = FloorDiv(t.seconds, kSecondsPerDay);
  const int64_t secs = FloorMod(t.seconds, kSecondsPerDay);
  const Date d = CivilFromDays(days);
  CivilTime c;
  c.year = static_cast<int>(d.y);
  c.month = d.m;
  c.day = d.d;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

Instant FromCivilUTC(const CivilTime& c) {
  // Normalise the month first so that days_from_civil sees 1..12.
  int64_t m0 = static_cast<int64_t>(c.month) - 1;
  // Month 13 of 2023 becomes January 2024, and month 0 the December before.
  int64_t y = c.year + FloorDiv(m0, 12);
  int64_t m = FloorMod(m0, 12) + 1;
  // The day is added to the first of the month, so a day past the month's end runs on into the
  // next.
  int64_t days = DaysFromCivil(y, m, 1) + (static_cast<int64_t>(c.day) - 1);
  int64_t secs = days * kSecondsPerDay + static_cast<int64_t>(c.hour) * 3600 +
                 static_cast<int64_t>(c.minute) * 60 + c.second;
  // AddNanos carries nanoseconds outside one second into the seconds.
  return Instant{secs, 0}.AddNanos(c.nanos);
}

Result<Instant> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05 is 19 bytes; the shortest zone is "Z".
  if (s.size() < 20) return errors::Fail("time: invalid RFC 3339 time");
  // The length check above covers these fixed positions and s[19], which Num and the tests below
  // read unchecked.
  const int year = Num(s, 0, 4);
  const int month = Num(s, 5, 2);
  const int day = Num(s, 8, 2);
  const int hour = Num(s, 11, 2);
  const int minute = Num(s, 14, 2);
  const int second = Num(s, 17, 2);
  if (year < 0 || s[4] != '-' || month < 0 || s[7] != '-' || day < 0 || s[10] != 'T' || hour < 0 ||
      s[13] != ':' || minute < 0 || s[16] != ':' || second < 0) {
    return errors::Fail("time: invalid RFC 3339 time");
  }
  if (month < 1 || month > 12) return errors::Fail("time: month out of range");
  // Must follow the month check, because DaysIn uses the month as an index.
  if (day < 1 || day > DaysIn(month, year)) return errors::Fail("time: day out of range");
  if (hour > 23) return errors::Fail("time: hour out of range");
  if (minute > 59) return errors::Fail("time: minute out of range");
  if (second > 59) return errors::Fail("time: second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && Digit(s[pos])) {
      // Digits after the ninth are read but dropped, which cuts instead of rounding and keeps the
      // value within int32.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return errors::Fail("time: invalid RFC 3339 time");
    // Scales a short fraction to nanoseconds: ".5" is 5 times ten eight times over, 500,000,000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    if (s.size() - pos < 6) return errors::Fail("time: invalid RFC 3339 time");
    const int oh = Num(s, pos + 1, 2);
    const int om = Num(s, pos + 4, 2);
    if (oh < 0 || s[pos + 3] != ':' || om < 0) return errors::Fail("time: invalid RFC 3339 time");
    if (oh > 23) return errors::Fail("time: time zone offset hour out of range");
    if (om > 59) return errors::Fail("time: time zone offset minute out of range");
    // "+02:30" gives (2 * 60 + 30) * 60 = 9000 seconds.
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return errors::Fail("time: invalid RFC 3339 time");
  }
  if (pos != s.size()) return errors::Fail("time: extra text after RFC 3339 time");

  Instant local = FromCivilUTC({year, month, day, hour, minute, second, 0});
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 is 10:00 UTC.
  // Offsets are whole minutes and leave nanos alone.
  return Instant{local.seconds - offset, nanos};
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" of c, with a "-" before years before 0000.
void AppendSeconds(std::string& out, const CivilTime& c) {
  if (c.year < 0) {
    out.push_back('-');
    // AppendDigits needs a non-negative value; widening first lets even the smallest int be
    // negated.
    AppendDigits(out, -static_cast<int64_t>(c.year), 4);
  } else {
    AppendDigits(out, c.year, 4);
  }
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
}

}  // namespace

std::string FormatRFC3339Nano(Instant t) {
  const CivilTime c = ToCivilUTC(t);
  std::string out;
  out.reserve(36);
  AppendSeconds(out, c);
  // A whole second gets no fraction at all. Otherwise the nine padded digits lose their trailing
  // zeros, 5,000,000 giving ".005", and the trimming stops because some digit is not zero.
  if (c.nanos != 0) {
    std::string frac;
    AppendDigits(frac, c.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Micros(Instant t) {
  const CivilTime c = ToCivilUTC(t);
  std::string out;
  out.reserve(28);
  AppendSeconds(out, c);
  out.push_back('.');
  // Six digits always, cut and not rounded, so for years 0000 to 9999 the texts sort in time
  // order.
  AppendDigits(out, c.nanos / 1000, 6);
  out.push_back('Z');
  return out;
}

Instant SystemClock::Now() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Instant::FromUnixNanos(static_cast<int64_t>(ns));
}

Instant FixedClock::Now() const {
  // Seconds and nanos are two fields; the lock keeps a reader from seeing one old and one new.
  std::lock_guard lock(mu_);
  return now_;
}

void FixedClock::Set(Instant t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FixedClock::Advance(int64_t nanos) {
  std::lock_guard lock(mu_);
  // Read, add and store happen under one lock, so concurrent advances are not lost.
  now_ = now_.AddNanos(nanos);
}

// The steady clock has an unspecified starting point, so only differences between two readings
// mean anything; they are not disturbed when the wall clock is set.
int64_t MonotonicNanos() {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

}  // namespace darovidiz::platform::time
