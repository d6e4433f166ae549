#include "cmd/darovidiz/workspace_claim.h"

#include "cmd/darovidiz/core_only.h"
#include "platform/fs/path.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;

Result<fs::FileLock> ClaimWorkspace(const Config& config, const Getenv& getenv) {
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  DZ_TRY(statepaths::Ensure(paths));
  Result<fs::FileLock> lock =
      fs::LockPrivateFile(fs::Join(paths.runtime_dir, statepaths::kDaemonLockName));
  if (!lock && errors::Is(lock.error(), fs::kErrLocked)) return errors::Fail(kErrWorkspaceServed);
  return lock;
}

}  // namespace darovidiz::cmd
