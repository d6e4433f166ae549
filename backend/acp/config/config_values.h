// The member reads the configuration files share.
#pragma once

#include <string>
#include <string_view>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp::config_detail {

// A member of an object, or null (also when v is no object).
inline const canonical::Value* Find(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

// A member read as text: empty when absent or not a string.
inline std::string TextOf(const canonical::Value& v, std::string_view key) {
  const canonical::Value* m = Find(v, key);
  return m != nullptr && m->IsString() ? std::string(m->AsString()) : std::string();
}

}  // namespace darovidiz::acp::config_detail
