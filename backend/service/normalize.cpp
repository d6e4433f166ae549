#include "service/normalize.h"

#include <optional>
#include <string>
#include <string_view>

#include "service/service.h"

namespace darovidiz::service {

namespace {

std::optional<int> Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The text again in the normal form, or nothing when it is not a canonical timestamp.
std::optional<std::string> Renormalize(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS.ffffffZ
  if (s.size() != 27) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      (s[19] != '.' && s[19] != ',') || s[26] != 'Z') {
    return std::nullopt;
  }
  const auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  const auto fraction = Digits(s, 20, 6);
  if (!year || !month || !day || !hour || !minute || !second || !fraction) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::string out(s.substr(0, 19));
  if (*fraction != 0) {
    out += '.';
    out += s.substr(20, 6);
  }
  out += 'Z';
  return out;
}

}  // namespace

canonical::Value NormalizeRequestJSON(const canonical::Value& value) {
  if (value.IsObject()) {
    canonical::Object out;
    for (const auto& [key, member] : value.AsObject()) {
      out.Set(key, IsRequestTimestampKey(key) ? NormalizeRequestTimestamp(member)
                                              : NormalizeRequestJSON(member));
    }
    return canonical::Value(std::move(out));
  }
  if (value.IsArray()) {
    canonical::Array out;
    out.reserve(value.AsArray().size());
    for (const canonical::Value& item : value.AsArray()) out.push_back(NormalizeRequestJSON(item));
    return canonical::Value(std::move(out));
  }
  return value;
}

canonical::Value NormalizeRequestTimestamp(const canonical::Value& value) {
  if (!value.IsString()) return NormalizeRequestJSON(value);
  if (auto text = Renormalize(value.AsString())) return canonical::Value(std::move(*text));
  return value;
}

}  // namespace darovidiz::service
