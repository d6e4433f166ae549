// Small readers of agent JSON shared by the projection steps: a member, a string member, a
// bounded whole count. Each answers "absent" for anything of the wrong shape.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/canonical/value.h"

namespace darovidiz::acp::json {

inline const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}
inline const canonical::Value* Member(const canonical::Value* v, std::string_view key) {
  return v != nullptr ? Member(*v, key) : nullptr;
}

inline std::string_view StringMember(const canonical::Value& v, std::string_view key) {
  const canonical::Value* m = Member(v, key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string_view();
}

// The value when it is the boolean true.
inline bool True(const canonical::Value* v) { return v != nullptr && v->IsBool() && v->AsBool(); }

// A JSON number without fraction in 0..bound.
inline std::optional<int64_t> BoundedCount(const canonical::Value* v, int64_t bound) {
  if (v == nullptr) return std::nullopt;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    if (!ok || n < 0 || n > bound) return std::nullopt;
    return n;
  }
  if (!v->IsFloat()) return std::nullopt;
  const double d = v->AsFloat();
  if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > static_cast<double>(bound)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// The only member of an object, when it has exactly one and it is named key.
inline const canonical::Value* OnlyMember(const canonical::Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject() || v->AsObject().size() != 1) return nullptr;
  return v->AsObject().Find(key);
}

}  // namespace darovidiz::acp::json
