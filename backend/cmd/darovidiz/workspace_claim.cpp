#include "cmd/darovidiz/workspace_claim.h"

#include <fmt/format.h>

#include "cmd/darovidiz/core_only.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;

Result<std::string> ClaimFolder(const Getenv& getenv) {
  const std::string runtime = getenv ? getenv("XDG_RUNTIME_DIR") : "";
  const std::string folder = runtime.starts_with("/")
                                 ? fs::Join(runtime, "darovidiz")
                                 : fmt::format("/tmp/darovidiz-{}", fs::EffectiveUID());
  if (Status made = fs::Mkdir(folder, 0700); !made && !errors::Is(made.error(), fs::kErrExist))
    return errors::Fail(errors::Wrap(made.error(), "workspace claim folder"));
  const fs::FileInfo info = DZ_TRY(fs::Lstat(folder));
  if (info.IsSymlink()) return errors::Fail(kErrClaimFolderLink);
  if (!info.IsDir()) return errors::Fail(kErrClaimFolderNotDirectory);
  if (info.uid != fs::EffectiveUID()) return errors::Fail(kErrClaimFolderOwner);
  if ((info.Perm() & 077) != 0) return errors::Fail(kErrClaimFolderMode);
  return folder;
}

Result<WorkspaceClaim> ClaimWorkspace(const Config& config, const Getenv& getenv) {
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  DZ_TRY(statepaths::Ensure(paths));
  WorkspaceClaim claim;
  Result<fs::FileLock> state =
      fs::LockPrivateFile(fs::Join(paths.runtime_dir, statepaths::kDaemonLockName));
  if (!state && errors::Is(state.error(), fs::kErrLocked)) return errors::Fail(kErrWorkspaceServed);
  claim.state = DZ_TRY(std::move(state));
  const std::string folder = DZ_TRY(ClaimFolder(getenv));
  const fs::FileInfo workspace = DZ_TRY(fs::Stat(paths.workspace_root));
  Result<fs::FileLock> identity = fs::LockPrivateFile(
      fs::Join(folder, fmt::format("workspace-{:x}-{:x}.lock", workspace.device, workspace.inode)));
  if (!identity && errors::Is(identity.error(), fs::kErrLocked))
    return errors::Fail(kErrWorkspaceServed);
  claim.identity = DZ_TRY(std::move(identity));
  return claim;
}

}  // namespace darovidiz::cmd
