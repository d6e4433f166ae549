// The runtime policy's private state directory and its authority key file.
//
//   <RuntimeDir>/rsi/                     0700, owned by the effective user, never a link
//     runtime-policy-authority.key        exactly 32 random bytes, 0600, written once
//     budget.db, policy-intents.db, multiagent-policy.sqlite3, children.sqlite3,
//     messages.sqlite3                    the runtime policy stores
//
// The key is created once, published by exclusive creation of a randomly named staging file and
// a hard link (so two processes racing on one workspace agree on one key), and read back with
// identity, size, owner, mode and modification-time checks. It is never rotated, rewritten or
// deleted; an existing key file or directory that is unsafe is refused, never repaired.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "runtimepolicy/guard.h"
#include "statepaths/paths.h"

namespace darovidiz::runtimepolicy {

// Every refusal of the key file and its directory; it carries no cause.
inline const Error kErrAuthorityUnavailable =
    Error("local runtime authority is unavailable or unsafe");

inline constexpr std::string_view kStateDirName = "rsi";
inline constexpr std::string_view kAuthorityKeyFileName = "runtime-policy-authority.key";
inline constexpr std::string_view kBudgetDatabaseName = "budget.db";
inline constexpr std::string_view kPolicyIntentDatabaseName = "policy-intents.db";
inline constexpr std::string_view kMultiAgentPolicyDatabaseName = "multiagent-policy.sqlite3";
inline constexpr std::string_view kChildrenDatabaseName = "children.sqlite3";
inline constexpr std::string_view kMessagesDatabaseName = "messages.sqlite3";
// Name prefix of the key's staging files; 32 random hex digits and ".tmp" follow.
inline constexpr std::string_view kAuthorityStagingPrefix = ".runtime-policy-authority.";

struct StatePaths {
  std::string dir;       // the rsi directory
  std::string key_path;  // the authority key file
};

// The rsi directory and key path of the resolved layout (only its RuntimeDir is read). Pure path
// joining.
StatePaths PathsFor(const statepaths::Paths& paths);

// Ensures the state layout and a safe rsi directory (created 0700 when missing).
Result<StatePaths> EnsureState(const statepaths::Paths& paths);

// Loads the authority key, or creates it when there is no key file, and builds the Authority.
Result<Authority> LoadOrCreateAuthority(const statepaths::Paths& paths);

namespace detail {

// What the key file code takes from the system; tests replace parts of it.
struct System {
  std::function<uint32_t()> effective_uid;                     // default: the process's
  std::function<Result<std::string>(size_t)> random_bytes;     // default: secure random
  std::function<void(std::string_view key_path)> before_link;  // default: nothing
  std::function<void(std::string_view path)> before_read;      // default: nothing
};
const System& DefaultSystem();

Result<StatePaths> EnsureState(const statepaths::Paths& paths, const System& sys);
Result<Authority> LoadOrCreateAuthority(const statepaths::Paths& paths, const System& sys);

// The status of one file as the private file checks read it.
struct PrivateInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;  // st_mode
  uint32_t uid = 0;
  int64_t size = 0;
  int64_t mtime_seconds = 0;
  int64_t mtime_nanos = 0;
};

// The platform's part (state_posix.cpp).
Status EnsurePrivateDirectory(std::string_view directory, std::string_view parent,
                              const System& sys);
Result<std::string> WritePrivateStaging(std::string_view directory, std::string_view prefix,
                                        std::string_view data, const System& sys);
// A missing file gives the lstat error unchanged (fs::IsNotExist); every other failure the
// authority error.
Result<std::string> ReadExactPrivateFile(std::string_view path, size_t size, const System& sys);
Status VerifyPrivateMetadata(const PrivateInfo& info, int64_t size, const System& sys);
Status RemovePrivate(std::string_view path, bool missing_ok);
Status VerifyOwner(const PrivateInfo& info, const System& sys);
// Hard-links target to the existing file; interrupted calls are retried. A file already at
// target is fs::kErrExist.
Status LinkNoReplace(std::string_view existing, std::string_view target);

}  // namespace detail

}  // namespace darovidiz::runtimepolicy
