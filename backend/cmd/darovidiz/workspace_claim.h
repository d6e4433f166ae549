// One daemon per workspace and state home: the serving commands claim the workspace before they
// open or recover anything, and hold the claim until they end.
#pragma once

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/entry.h"
#include "platform/fs/lock.h"

namespace darovidiz::cmd {

inline const Error kErrWorkspaceServed = Error("another daemon serves this workspace");

// Resolves and ensures the state paths of config's workspace (as OpenCoreOnly does) and takes
// the lock file in its runtime directory. A workspace another live process holds fails with
// kErrWorkspaceServed; the kernel lets the lock go when its holder ends, however it ends.
Result<platform::fs::FileLock> ClaimWorkspace(const Config& config, const Getenv& getenv);

}  // namespace darovidiz::cmd
