#include "cmd/darovidiz/workspace_claim.h"

#include <fmt/format.h>

#include "cmd/darovidiz/core_only.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;

namespace {

// The per-user claims live in a folder only this user may write, found the same way whatever the
// daemon's environment: in the account's own home (the password database's, not $HOME) where
// that is a folder of this user's; else, for an account without a usable home, in a folder of its
// own under /tmp ("darovidiz-<uid>", made 0700). One there that is no folder, a link, another
// user's or open to others is never used: the claims then go to the user's runtime folder
// (/run/user/<uid>, which the system makes for the user's logins and no other user can), and
// without one the start is refused naming the folder and what to do.
Result<std::string> HomeClaimsFolder() {
  const std::string home = DZ_TRY(fs::AccountHomeDir());
  const fs::FileInfo info = DZ_TRY(fs::Stat(home));
  if (!info.IsDir() || info.uid != fs::EffectiveUID())
    return errors::Fail(fmt::format("{}: not a folder of this user's", home));
  const std::string folder = fs::Join(home, ".cache/darovidiz/workspace-claims");
  DZ_TRY(fs::MkdirAll(folder, 0700));
  const fs::FileInfo made = DZ_TRY(fs::Lstat(folder));
  if (!made.IsDir() || made.uid != fs::EffectiveUID())
    return errors::Fail(fmt::format("{}: not a folder of this user's", folder));
  return folder;
}

// folder made 0700 where missing, then used only as a private folder of this user's.
Result<std::string> PrivateFolder(const std::string& folder) {
  if (Status made = fs::Mkdir(folder, 0700); !made && !errors::Is(made.error(), fs::kErrExist))
    return errors::Fail(made.error());
  const fs::FileInfo info = DZ_TRY(fs::Lstat(folder));
  if (!info.IsDir() || info.IsSymlink())
    return errors::Fail(fmt::format("{} is not a folder", folder));
  if (info.uid != fs::EffectiveUID())
    return errors::Fail(fmt::format("{} belongs to {}", folder, fs::UserName(info.uid)));
  if ((info.Perm() & 077) != 0)
    return errors::Fail(fmt::format("{} is open to other users", folder));
  return folder;
}

// The user's runtime folder, only as the system made it: this user's, private, not a link.
Result<std::string> RuntimeClaimsFolder() {
  const std::string runtime = fmt::format("/run/user/{}", fs::EffectiveUID());
  const Result<fs::FileInfo> info = fs::Lstat(runtime);
  if (!info || !info->IsDir() || info->IsSymlink() || info->uid != fs::EffectiveUID() ||
      (info->Perm() & 077) != 0)
    return errors::Fail(fmt::format("{} is not this user's private folder", runtime));
  return PrivateFolder(fs::Join(runtime, "darovidiz-workspace-claims"));
}

Result<std::string> ClaimsFolder() {
  if (Result<std::string> home = HomeClaimsFolder()) return home;
  Result<std::string> temporary =
      PrivateFolder(fmt::format("/tmp/darovidiz-{}", fs::EffectiveUID()));
  if (temporary) return temporary;
  if (Result<std::string> runtime = RuntimeClaimsFolder()) return runtime;
  return errors::Fail(errors::WrapText(
      fmt::format("{}: remove it (its owner or an administrator can), or give this account a "
                  "home folder of its own",
                  temporary.error().Message()),
      temporary.error()));
}

// The per-user claim of the folder info describes: one file a folder identity.
Result<std::string> ClaimPath(const fs::FileInfo& folder) {
  const std::string claims = DZ_TRY(ClaimsFolder());
  return fs::Join(claims, fmt::format("{:x}-{}.lock", folder.device, folder.inode));
}

// The per-user claim of the workspace's path: one file a resolved path, so that a folder made
// again where a served one was removed is still the first daemon's.
Result<std::string> PathClaimPath(const std::string& root) {
  const std::string claims = DZ_TRY(ClaimsFolder());
  return fs::Join(claims, "path-" + platform::crypto::SHA256Hex(root) + ".lock");
}

// The refusal of a served workspace, naming the folder and the process that holds it, with its
// owner where the kernel shows it.
Error Served(const std::string& folder, std::optional<int> holder) {
  std::string text = fmt::format("{}: {}", kErrWorkspaceServed.Message(), folder);
  if (holder) {
    const Result<fs::FileInfo> proc = fs::Stat(fmt::format("/proc/{}", *holder));
    if (proc) {
      text += fmt::format(" (process {} of user {} holds it)", *holder, fs::UserName(proc->uid));
    } else {
      text += fmt::format(" (process {} holds it)", *holder);
    }
  }
  return errors::WrapText(std::move(text), kErrWorkspaceServed);
}

Error Unclaimable(const std::string& folder, const Error& cause) {
  return errors::WrapText(
      fmt::format("{}: {}: {}", kErrWorkspaceUnclaimable.Message(), folder, cause.Message()),
      kErrWorkspaceUnclaimable);
}

// Who holds the lock on the file info describes: the first holder of this user (or of an owner
// that cannot be seen) when there is one, else nullopt when every holder is another user's.
// A lock whose holder the kernel lists not at all counts as this user's, without an id.
struct Holders {
  bool ours = false;
  std::optional<int> pid;
};
Holders HoldersOf(const fs::FileInfo& info) {
  const std::vector<fs::LockHolder> all = fs::FlockHolders(info);
  Holders h;
  if (all.empty()) {
    h.ours = true;
    return h;
  }
  for (const fs::LockHolder& l : all) {
    if (!l.uid || *l.uid == fs::EffectiveUID()) {
      h.ours = true;
      h.pid = l.pid;
      return h;
    }
  }
  return h;
}

// Whether another process of this user holds the per-user claim of the folder: its holder's
// id when it does. A claim that is missing, or left by a process that has gone, holds nothing.
Result<std::optional<std::optional<int>>> ClaimHeld(const fs::FileInfo& folder) {
  Result<std::string> path = ClaimPath(folder);
  if (!path) return std::optional<std::optional<int>>();  // no account home: no claim there
  Result<std::optional<fs::FileLock>> probe = fs::LockPrivateFileIfPresent(*path);
  if (probe) return std::optional<std::optional<int>>();  // missing, or free (let go at once)
  if (!errors::Is(probe.error(), fs::kErrLocked)) return std::optional<std::optional<int>>();
  std::optional<int> pid;
  if (Result<fs::FileInfo> info = fs::Lstat(*path)) pid = HoldersOf(*info).pid;
  return std::optional<std::optional<int>>(pid);
}

}  // namespace

Result<WorkspaceClaim> ClaimWorkspace(const Config& config, const Getenv& getenv) {
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  const std::string& root = paths.workspace_root;
  // A path another daemon of this user serves is refused before this start makes anything under
  // its state home (a start under another state home would leave its folders there); the claim
  // is only looked at here, and taken below.
  if (const Result<std::string> by_path = PathClaimPath(root)) {
    const Result<std::optional<fs::FileLock>> probe = fs::LockPrivateFileIfPresent(*by_path);
    if (!probe && errors::Is(probe.error(), fs::kErrLocked)) {
      std::optional<int> pid;
      if (Result<fs::FileInfo> info = fs::Lstat(*by_path)) pid = HoldersOf(*info).pid;
      return errors::Fail(Served(root, pid));
    }
  }
  DZ_TRY(statepaths::Ensure(paths));
  WorkspaceClaim claim;
  Result<fs::FileLock> state =
      fs::LockPrivateFile(fs::Join(paths.runtime_dir, statepaths::kDaemonLockName));
  if (!state && errors::Is(state.error(), fs::kErrLocked)) {
    std::optional<int> pid;
    if (Result<fs::FileInfo> info =
            fs::Lstat(fs::Join(paths.runtime_dir, statepaths::kDaemonLockName)))
      pid = HoldersOf(*info).pid;
    return errors::Fail(Served(root, pid));
  }
  claim.state = DZ_TRY(std::move(state));
  const Result<fs::FileInfo> folder_info = fs::Stat(root);
  if (!folder_info) return errors::Fail(Unclaimable(root, folder_info.error()));

  // The claim of the path, whatever folder is there now: a folder removed and made again at the
  // same path is still the daemon's that serves it.
  const Result<std::string> by_path = PathClaimPath(root);
  if (!by_path) return errors::Fail(Unclaimable(root, by_path.error()));
  Result<fs::FileLock> path_lock = fs::LockPrivateFile(*by_path);
  if (!path_lock && errors::Is(path_lock.error(), fs::kErrLocked)) {
    std::optional<int> pid;
    if (Result<fs::FileInfo> info = fs::Lstat(*by_path)) pid = HoldersOf(*info).pid;
    return errors::Fail(Served(root, pid));
  }
  if (!path_lock) return errors::Fail(Unclaimable(root, path_lock.error()));
  claim.path = std::move(*path_lock);

  // The lock on the folder itself, which every daemon of this user takes when it is free. Any
  // local user who may open the folder may lock it too: a lock only other users hold stops no
  // start of this user's; the per-user claim in the account's home stands in for it then.
  Result<fs::FileLock> folder = fs::LockFolder(root);
  if (folder) {
    claim.folder = std::move(*folder);
    // A daemon of this user that found the folder held by another user serves under its claim.
    if (const auto held = DZ_TRY(ClaimHeld(*folder_info))) return errors::Fail(Served(root, *held));
    return claim;
  }
  if (!errors::Is(folder.error(), fs::kErrLocked))
    return errors::Fail(Unclaimable(root, folder.error()));
  const Holders holders = HoldersOf(*folder_info);
  if (holders.ours) return errors::Fail(Served(root, holders.pid));

  const Result<std::string> path = ClaimPath(*folder_info);
  if (!path) return errors::Fail(Unclaimable(root, path.error()));
  Result<fs::FileLock> own = fs::LockPrivateFile(*path);
  if (!own && errors::Is(own.error(), fs::kErrLocked)) {
    std::optional<int> pid;
    if (Result<fs::FileInfo> info = fs::Lstat(*path)) pid = HoldersOf(*info).pid;
    return errors::Fail(Served(root, pid));
  }
  if (!own) return errors::Fail(Unclaimable(root, own.error()));
  claim.user = std::move(*own);
  // The other user may have let the folder go meanwhile, and a daemon of this user taken it
  // before this claim was there: the folder is tried once more, and a holder of this user wins.
  Result<fs::FileLock> again = fs::LockFolder(root);
  if (again) {
    claim.folder = std::move(*again);
  } else if (errors::Is(again.error(), fs::kErrLocked)) {
    const Holders now = HoldersOf(*folder_info);
    if (now.ours) return errors::Fail(Served(root, now.pid));
  }
  return claim;
}

}  // namespace darovidiz::cmd
