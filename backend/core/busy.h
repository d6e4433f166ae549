// The busy answer of a daemon with no file descriptor free (more connections and files open at
// once than its bound allows): the "database_unavailable" code (503, with its Retry-After), whose
// clients already wait and retry, with a detail that names the shortage.
#pragma once

#include <optional>
#include <string_view>

#include "core/fault.h"

namespace darovidiz::core {

inline constexpr std::string_view kOutOfDescriptorsDetail =
    "The daemon has no file descriptor free (too many connections or files open at once): "
    "retry in a moment.";

// "database_unavailable" (503) with kOutOfDescriptorsDetail.
Fault OutOfDescriptorsFault();

// The fault err carries (FindFault); else OutOfDescriptorsFault when err is the want of a free
// descriptor, or a failure that does not say why met while none is free, whatever the operation
// wrapped it in; else none.
std::optional<Fault> FaultOrBusy(const errors::Error& err);

}  // namespace darovidiz::core
