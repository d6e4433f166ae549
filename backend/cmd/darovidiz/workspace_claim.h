// One daemon per workspace: the serving commands claim the workspace before they open or recover
// anything, and hold the claim until they end. Two locks make the claim: one in the state home's
// runtime directory (one daemon per state home and workspace) and one keyed by the workspace
// folder's identity (its device and inode) in a folder private to the user, so that a daemon
// under another state home cannot serve the same working tree either.
#pragma once

#include <string>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/entry.h"
#include "platform/fs/lock.h"

namespace darovidiz::cmd {

inline const Error kErrWorkspaceServed = Error("another daemon serves this workspace");
// The per-user folder of the workspace claims is not a private directory of this user.
inline const Error kErrClaimFolderLink = Error("workspace claim folder is a link");
inline const Error kErrClaimFolderNotDirectory = Error("workspace claim folder is not a directory");
inline const Error kErrClaimFolderOwner = Error("workspace claim folder belongs to another user");
inline const Error kErrClaimFolderMode = Error("workspace claim folder is open to other users");

// Both locks; they go with the value.
struct WorkspaceClaim {
  platform::fs::FileLock state;
  platform::fs::FileLock identity;
};

// The per-user folder that holds the identity claims: $XDG_RUNTIME_DIR/darovidiz when that names
// an absolute path, else /tmp/darovidiz-<uid>. Made with mode 0700 when missing; an existing one
// must be a directory (not a link) owned by the effective user with no access for group or others.
Result<std::string> ClaimFolder(const Getenv& getenv);

// Resolves and ensures the state paths of config's workspace (as OpenCoreOnly does) and takes
// the lock file in its runtime directory, then the lock of the workspace folder's identity in
// ClaimFolder. A workspace another live process holds, under either lock, fails with
// kErrWorkspaceServed; the kernel lets the locks go when their holder ends, however it ends.
Result<WorkspaceClaim> ClaimWorkspace(const Config& config, const Getenv& getenv);

}  // namespace darovidiz::cmd
