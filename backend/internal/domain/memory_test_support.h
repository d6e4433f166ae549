// Helpers of the memory and conflict tests: JSON samples with some members replaced, and the one
// observable outcome of a decode (its error text, or the canonical text of what it decoded).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain::test_support {

// Marks a member that Patched removes.
inline constexpr std::string_view kAbsent = "<absent>";

inline canonical::Value Json(std::string_view text) {
  Result<canonical::Value> v = canonical::Decode(text);
  if (!v) {
    ADD_FAILURE() << "bad JSON in test: " << v.error().Message() << "\n" << text;
    return canonical::Value(canonical::Null{});
  }
  return *v;
}

// The object base with the members of patch set; a patch member whose value is the text kAbsent
// removes that member.
inline canonical::Value Patched(std::string_view base, std::string_view patch) {
  canonical::Value b = Json(base);
  canonical::Value p = Json(patch);
  if (!b.IsObject() || !p.IsObject()) {
    ADD_FAILURE() << "Patched needs two objects";
    return b;
  }
  canonical::Object out;
  for (const auto& [key, value] : b.AsObject()) out.Set(std::string(key), value);
  std::vector<canonical::Object::Member> kept;
  for (const auto& [key, value] : p.AsObject()) out.Set(std::string(key), value);
  for (const auto& member : out) {
    if (!(member.second.IsString() && member.second.AsString() == kAbsent)) kept.push_back(member);
  }
  auto built = canonical::Object::FromMembers(std::move(kept));
  return canonical::Value(std::get<canonical::Object>(std::move(built)));
}

// The canonical text of rec, or the text of the error that prevents it.
template <class R>
std::string CanonicalText(const R& rec) {
  Result<canonical::Value> v = Canonical(rec);
  if (!v) return v.error().Message();
  Result<std::string> text = canonical::Encode(*v);
  if (!text) return text.error().Message();
  return *text;
}

// The combined error text of a refused decode, or the canonical text of the decoded record.
template <class R>
std::string Outcome(const Result<R>& decoded) {
  if (!decoded) return decoded.error().Message();
  return CanonicalText(*decoded);
}

// Decoding the canonical object of a decoded record again gives the same canonical text.
template <class R>
void ExpectStableRoundTrip(Result<R> (*decode)(std::string_view, const canonical::Value&),
                           const canonical::Value& input) {
  Result<R> first = decode("", input);
  ASSERT_TRUE(first) << first.error().Message();
  Result<canonical::Value> once = Canonical(*first);
  ASSERT_TRUE(once) << once.error().Message();
  Result<R> second = decode("", *once);
  ASSERT_TRUE(second) << second.error().Message();
  Result<canonical::Value> twice = Canonical(*second);
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_TRUE(canonical::Equal(*once, *twice));
  EXPECT_EQ(CanonicalText(*first), CanonicalText(*second));
}

}  // namespace darovidiz::domain::test_support
