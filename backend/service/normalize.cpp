/*
 * Rewrites timestamps inside a canonical value while copying as little as possible. Two functions
 * call each other down the tree, one for ordinary values and one for values under a timestamp key,
 * and both return nothing for "unchanged". A container is rebuilt only from its first changed
 * member on, and the public functions turn "nothing" back into the input.
 */
#include "service/normalize.h"

#include <optional>
#include <string>
#include <string_view>

#include "service/service.h"

namespace darovidiz::service {

namespace {

// Reads n decimal digits from position at, so "05" gives 5; a sign or space gives nothing. The
// caller must ensure that at + n lies within s, as there is no bounds check.
std::optional<int> Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The month must be 1 to 12, since it indexes the table. February has 29 days in 2024 and 2000,
// but 28 in 2023 and 1900.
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
  // The month range is tested before DaysIn is called, which keeps its table index valid.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::string out(s.substr(0, 19));
  if (*fraction != 0) {
    out += '.';
    // The digits are copied from the text, not printed from the number: "000100" parses to 100 and
    // would lose its leading zeros.
    out += s.substr(20, 6);
  }
  out += 'Z';
  return out;
}

}  // namespace

namespace {

std::optional<canonical::Value> Normalized(const canonical::Value& value);

// The normal form of a timestamp member, or nothing when it is the value itself.
std::optional<canonical::Value> NormalizedTimestamp(const canonical::Value& value) {
  if (!value.IsString()) return Normalized(value);
  std::optional<std::string> text = Renormalize(value.AsString());
  // Text already in normal form, such as one ending in ".250000Z", counts as unchanged, so its
  // parents are not rebuilt.
  if (!text || *text == value.AsString()) return std::nullopt;
  return canonical::Value(std::move(*text));
}

// The normal form of value, or nothing when it is value itself: a subtree with no timestamp to
// change is kept as it is rather than built again.
std::optional<canonical::Value> Normalized(const canonical::Value& value) {
  if (value.IsObject()) {
    const canonical::ObjectView in = value.AsObject();
    std::optional<canonical::Object> out;
    for (auto it = in.begin(); it != in.end(); ++it) {
      const auto& [key, member] = *it;
      std::optional<canonical::Value> changed =
          IsRequestTimestampKey(key) ? NormalizedTimestamp(member) : Normalized(member);
      // Nothing has changed so far, so there is still no copy to add to.
      if (!changed && !out) continue;
      if (!out) {
        out.emplace();
        // The first change starts the copy with the members passed over so far; from here on each
        // member is set, changed or not.
        for (auto kept = in.begin(); kept != it; ++kept) {
          out->Set(std::string(kept->first), kept->second);
        }
      }
      out->Set(std::string(key), changed ? std::move(*changed) : member);
    }
    if (!out) return std::nullopt;
    return canonical::Value(std::move(*out));
  }
  if (value.IsArray()) {
    const canonical::ArrayView in = value.AsArray();
    std::optional<canonical::Array> out;
    for (size_t i = 0; i < in.size(); ++i) {
      std::optional<canonical::Value> changed = Normalized(in[i]);
      if (!changed && !out) continue;
      if (!out) {
        out.emplace();
        out->reserve(in.size());
        // With the first change at index 2, elements 0 and 1 are copied here and the changed one
        // is appended below.
        out->insert(out->end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
      }
      out->push_back(changed ? std::move(*changed) : in[i]);
    }
    if (!out) return std::nullopt;
    return canonical::Value(std::move(*out));
  }
  // Strings end up here too, so a timestamp outside a timestamp key, even as the whole value,
  // stays as it is.
  return std::nullopt;
}

}  // namespace

canonical::Value NormalizeRequestJSON(const canonical::Value& value) {
  std::optional<canonical::Value> changed = Normalized(value);
  return changed ? std::move(*changed) : value;
}

canonical::Value NormalizeRequestTimestamp(const canonical::Value& value) {
  std::optional<canonical::Value> changed = NormalizedTimestamp(value);
  return changed ? std::move(*changed) : value;
}

}  // namespace darovidiz::service
