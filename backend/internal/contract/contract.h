// Versioned wire and storage contracts and the range of versions this build reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::contract {

namespace errors = platform::errors;

// Names one contract as area "." name, e.g. "core.resume_manifest".
using Component = std::string;

// Why a version is refused: "retired", "unknown_component" or "newer_than_reader".
using Reason = std::string;

inline constexpr std::string_view kReasonRetired = "retired";
inline constexpr std::string_view kReasonUnknownComponent = "unknown_component";
inline constexpr std::string_view kReasonNewerThanReader = "newer_than_reader";

struct Support {
  Component component;
  int64_t minimum = 0;
  int64_t current = 0;
  // Where the earlier runtime defined the contract; for maintainers, never shown.
  std::string reference;
};

class UnsupportedVersionError : public errors::Detail {
 public:
  UnsupportedVersionError(Component component, int64_t version, Support supported, Reason reason)
      : component(std::move(component)),
        version(version),
        supported(std::move(supported)),
        reason(std::move(reason)) {}

  std::string Error() const;
  // Stable code and status; nothing reads them today.
  std::string_view Code() const { return "unsupported_contract_version"; }
  int Status() const { return 422; }

  Component component;
  int64_t version;
  Support supported;
  Reason reason;
};

// Nothing when the version of the component may be read; otherwise an error carrying an
// UnsupportedVersionError (find it with errors::As).
std::optional<errors::Error> Accept(std::string_view component, int64_t version);

// The registry row of a component, if any.
std::optional<Support> Lookup(std::string_view component);

}  // namespace darovidiz::contract
