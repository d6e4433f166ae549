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
#include "platform/fs/root.h"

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

inline const Err kErrRuleBaseIndirect =
    Err("acp: private Devin rule base is unavailable or indirect");
inline const Err kErrRuleBaseOpen = Err("acp: cannot open private Devin rule base");
inline const Err kErrRuleBaseIdentity = Err("acp: private Devin rule base identity changed");

// The rules base at root (an absolute, clean, direct directory) opened as a confined handle: the
// directory the handle holds is the one examined before it was opened.
errors::Result<platform::fs::Root> OpenDevinRuleBase(std::string_view root);

// The root's authority digest: the root's path and the incarnation its marker holds. With
// create, a marker is made from 32 random bytes when there is none yet (one left by a failed
// initialization stays, and fails until it is removed). The marker must be a direct regular file
// of exactly 64 lower-case hex digits, the same file when read as when examined.
errors::Result<std::string> FrameworkRulesBaseAuthority(std::string_view root, bool create);

// FrameworkRulesBaseAuthority with create: what the supervisor and the daemon call when they set
// the base up.
errors::Result<std::string> InitializeFrameworkRulesBase(std::string_view root);

}  // namespace darovidiz::acp
