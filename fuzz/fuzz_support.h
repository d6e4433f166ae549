// What the fuzz targets share: a failed property ends the run at once with a message, so that
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"

namespace darovidiz::fuzz {

[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A record that decoded must write a canonical form that decodes again to the same form.
template <class R>
void CheckRecord(std::string_view name, const canonical::Value& input) {
  auto decoded = domain::Decode<R>(name, input);
  if (!decoded) return;
  auto value = domain::Canonical(*decoded);
  if (!value) Broken(name, "decoded but has no canonical form: " + value.error().Message());
  auto text = canonical::Encode(*value);
  if (!text) Broken(name, "canonical form does not encode: " + text.error().Message());
  auto reread = canonical::Decode(*text);
  if (!reread) Broken(name, "canonical text does not decode: " + reread.error().Message());
  auto again = domain::Decode<R>(name, *reread);
  if (!again) Broken(name, "canonical form does not decode: " + again.error().Message());
  auto value_again = domain::Canonical(*again);
  if (!value_again) Broken(name, "second canonical form fails");
  auto text_again = canonical::Encode(*value_again);
  if (!text_again || *text_again != *text) Broken(name, "canonical form is not stable: " + *text);
}

}  // namespace darovidiz::fuzz
