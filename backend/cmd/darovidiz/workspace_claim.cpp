#include "cmd/darovidiz/workspace_claim.h"

#include <fmt/format.h>

#include "cmd/darovidiz/core_only.h"
#include "platform/fs/path.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;

namespace {

Error Served(const std::string& folder) {
  return errors::WrapText(fmt::format("{}: {}", kErrWorkspaceServed.Message(), folder),
                          kErrWorkspaceServed);
}

}  // namespace

Result<WorkspaceClaim> ClaimWorkspace(const Config& config, const Getenv& getenv) {
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  DZ_TRY(statepaths::Ensure(paths));
  WorkspaceClaim claim;
  Result<fs::FileLock> state =
      fs::LockPrivateFile(fs::Join(paths.runtime_dir, statepaths::kDaemonLockName));
  if (!state && errors::Is(state.error(), fs::kErrLocked))
    return errors::Fail(Served(paths.workspace_root));
  claim.state = DZ_TRY(std::move(state));
  Result<fs::FileLock> folder = fs::LockFolder(paths.workspace_root);
  if (!folder && errors::Is(folder.error(), fs::kErrLocked))
    return errors::Fail(Served(paths.workspace_root));
  if (!folder) {
    return errors::Fail(
        errors::WrapText(fmt::format("{}: {}: {}", kErrWorkspaceUnclaimable.Message(),
                                     paths.workspace_root, folder.error().Message()),
                         kErrWorkspaceUnclaimable));
  }
  claim.folder = std::move(*folder);
  return claim;
}

}  // namespace darovidiz::cmd
