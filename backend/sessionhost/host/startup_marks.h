// What the start-up coordinator sees of and may do to a host.
#pragma once

#include <cstdint>
#include <string_view>

namespace darovidiz::sessionhost::host {

// What the start-up coordinator may do to a host: mark a harness host as being reconnected.
class StartupMarks {
 public:
  virtual ~StartupMarks() = default;
  virtual void SetStartupPending(std::string_view host_id, bool pending) = 0;
};

// A host's runtime measured against a lease, for the start-up coordinator.
enum class StartupLeaseVerdict : uint8_t {
  // No lease, but the provider reports the runtime connected, or cannot report it.
  kUncertain = 0,
  // The current lease has the given id and generation.
  kExact = 1,
  // No lease, and the provider reports no connected runtime: proved stopped.
  kAbsent = 2,
  // A lease that is not the given one, or the given id is empty.
  kOther = 3,
};

}  // namespace darovidiz::sessionhost::host
