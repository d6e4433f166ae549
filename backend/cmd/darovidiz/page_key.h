// The dashboard page's own key: 32 random bytes the daemon keeps in the workspace's runtime
// directory (dashboard-page.key, 64 lower-case hex digits, mode 0600, never through a link),
// made on the first start and the same after every restart, whatever its desktop token. The
// page reads it through the gateway (GET /page-key, behind the token and the same-origin rule)
// and seals with it what it keeps in cookies of the loopback host, which every page on any
// loopback port reads and writes: a value no page of this daemon sealed is ignored.
#pragma once

#include <string>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/entry.h"

namespace darovidiz::cmd {

inline constexpr std::string_view kPageKeyName = "dashboard-page.key";
// The key file is no private regular file of 64 lower-case hex digits.
inline const Error kErrPageKeyUnsafe = Error("dashboard page key is unsafe");

// The key of config's workspace as hex, made when there is none.
Result<std::string> PageKey(const Config& config, const Getenv& getenv);

}  // namespace darovidiz::cmd
