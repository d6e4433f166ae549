// The error envelope that carries a Core failure to callers, and the Core error table that gives
// each failure code its HTTP status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/manifest.h"

namespace darovidiz::domain {

// Current versions by name ("stream_version", "goal_version", ...).
using VersionMap = std::map<std::string, int64_t, std::less<>>;

// The wire form of a Core failure. Its canonical object always has all six members: no current
// versions write {}, no blockers [], no metadata {}.
struct ErrorPayload {
  std::string code;
  int64_t status = 0;
  std::string detail;
  VersionMap current_versions;  // empty: none
  std::vector<CompletionBlocker> blockers;
  canonical::Object metadata;  // empty: none

  static const Fields<ErrorPayload>& Table();
};

// One row of the Core error table.
struct ErrorClass {
  std::string code;
  int64_t status = 0;

  friend bool operator==(const ErrorClass&, const ErrorClass&) = default;
};

// The rows of the Core error table in table order; fixed data.
std::span<const ErrorClass> ErrorClasses();

// The first row whose code equals code bytewise (codes are case-sensitive), or none.
std::optional<ErrorClass> LookupErrorClass(std::string_view code);

}  // namespace darovidiz::domain
