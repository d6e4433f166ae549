// One daemon per workspace and user: the serving commands claim the workspace before they open or
// recover anything, and hold the claim until they end. Locks make the claim: one in the state
// home's runtime directory (one daemon per state home and workspace) and one held on the
// workspace folder itself, so that a daemon under another state home, or with another
// environment, cannot serve the same working tree either; the folder lock writes nothing
// anywhere. Another local user who may open the folder may lock it first: a lock that only other
// users' processes hold stops no start. The daemon then claims the folder in a folder of this
// user's own instead (a file of the folder's identity under ~/.cache/darovidiz/workspace-claims in
// the password database's home, which no other user can write, or, for an account without a
// home of its own, under /tmp/darovidiz-<uid>), and a daemon that takes the folder lock later
// still defers to that claim. A claim of the workspace's path beside it keeps a folder removed and
// made again at the same path the first daemon's.
#pragma once

#include <string>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/entry.h"
#include "platform/fs/lock.h"

namespace darovidiz::cmd {

inline const Error kErrWorkspaceServed = Error("another daemon serves this workspace");
// The workspace folder could not be opened or locked (not for another daemon's claim).
inline const Error kErrWorkspaceUnclaimable = Error("workspace folder cannot be claimed");

// The locks; they go with the value.
struct WorkspaceClaim {
  platform::fs::FileLock state;
  platform::fs::FileLock path;  // the workspace's resolved path, in the per-user claims folder
  platform::fs::FileLock folder;
  platform::fs::FileLock user;  // held only while another user locked the folder first
};

// Resolves and ensures the state paths of config's workspace (as OpenCoreOnly does) and takes
// the lock file in its runtime directory, then an exclusive lock on the workspace folder (its
// resolved path, so that every path to it claims the same folder). A workspace another live
// process of this user holds, under any lock, fails with kErrWorkspaceServed and the text names
// the folder and the holding process; the kernel lets the locks go when their holder ends,
// however it ends.
Result<WorkspaceClaim> ClaimWorkspace(const Config& config, const Getenv& getenv);

}  // namespace darovidiz::cmd
