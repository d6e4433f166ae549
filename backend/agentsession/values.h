// Small builders of canonical values shared by the result forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::agentsession {

// An array of the texts, in order.
inline canonical::Value StringArray(const std::vector<std::string>& items) {
  canonical::Array out;
  for (const std::string& s : items) out.emplace_back(s);
  return canonical::Value(std::move(out));
}

// The text, or null when absent.
inline canonical::Value TextOrNull(const std::optional<std::string>& s) {
  return s ? canonical::Value(*s) : canonical::Value(canonical::Null{});
}

}  // namespace darovidiz::agentsession
