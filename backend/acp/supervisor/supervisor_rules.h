// The private framework rules base of the supervisor: a root directory the daemon owns, proved
// by an authority marker created once under it; its authority digest names the root and the
// marker's incarnation, so a root that is replaced (or whose marker changes) gets another one.
//
//   Result<std::string> authority = acp::InitializeFrameworkRulesBase("/var/lib/d/rules");
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using Err = errors::Error;

// The marker file under the root: 64 lower-case hex digits, mode 0600.
inline constexpr std::string_view kFrameworkAuthorityMarker = ".vantorel-framework-authority";

inline const Err kErrRulesBaseNotCanonical =
    Err("acp: private framework rule base is not canonical");
inline const Err kErrRulesAuthorityCreate =
    Err("acp: cannot initialize private framework rule authority");
inline const Err kErrRulesAuthorityUnavailable =
    Err("acp: private framework rule authority is unavailable");
inline const Err kErrRulesAuthorityChanged =
    Err("acp: private framework rule authority is missing or changed");
inline const Err kErrRulesAuthorityUnreadable =
    Err("acp: private framework rule authority is unreadable");
inline const Err kErrRulesAuthorityInvalid =
    Err("acp: private framework rule authority is invalid");

// Whether p is absolute and lexically clean: no empty, "." or ".." parts, no trailing slash.
bool CleanAbsolutePath(std::string_view p);

// Opens the rules base at root (an absolute, clean, direct directory), creating its authority
// marker from 32 random bytes on first use, and gives the root's authority digest. The marker
// must afterwards be a direct regular file of exactly 64 bytes that does not change between its
// check and its reading.
errors::Result<std::string> InitializeFrameworkRulesBase(std::string_view root);

}  // namespace darovidiz::acp
