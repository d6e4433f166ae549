/*
 * Checks that a set of paths forms the one layout that follows from its home and workspace key,
 * then creates whatever directories of it are missing. Ensure does the textual check first, so a
 * layout that does not fit fails before the disk is touched. It then walks home from the
 * filesystem root and the directories below from home, looking at each component before going
 * beneath it. The ownership markers come last, since they live in the directories just made.
 */
#include <string>

#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"
#include "statepaths/internal.h"

namespace darovidiz::statepaths {

namespace fs = platform::fs;

// Works on the text of the paths alone and stops at the first mismatch. Malformed input gives a
// PathError, a path outside the expected layout a SafetyError; workspace_root is not looked at.
// Home "/h/" with key "k" expects the workspace at "/h/workspaces/k".
Status ValidateOwnedPaths(const Paths& paths) {
  if (platform::text::TrimSpace(paths.home).empty() || !fs::IsAbs(paths.home)) {
    return errors::Fail(NewPathError("state root must be an absolute path"));
  }
  const std::string& key = paths.workspace_key;
  // The key becomes part of a path below: ".." would turn "/h/workspaces/.." into the home itself,
  // and a separator would add a level.
  if (key.empty() || key.find_first_of("/\\") != std::string::npos || key == "." || key == "..") {
    return errors::Fail(NewPathError("workspace key must be a single path component"));
  }
  const std::string expected = fs::Join(fs::Clean(paths.home), kWorkspacesDirName, key);
  if (fs::Clean(paths.workspace_dir) != expected) {
    return errors::Fail(NewSafetyError("workspace directory is not beneath the Vantorel home"));
  }
  if (fs::Clean(paths.runtime_dir) != fs::Join(expected, kRuntimeDirName)) {
    return errors::Fail(
        NewSafetyError("runtime directory is not the owned workspace runtime path"));
  }
  if (fs::Clean(paths.core_database) != fs::Join(expected, kCoreDatabaseName)) {
    return errors::Fail(NewSafetyError("Core database is not the owned workspace database path"));
  }
  return {};
}

// Lstat describes a link itself, not its target. Its error is passed on as it is, because
// EnsureSafeDirectory tells a missing component by it.
Status RequireSafeDirectory(const std::string& path) {
  const fs::FileInfo info = DZ_TRY(fs::Lstat(path));
  if (info.IsSymlink()) {
    return errors::Fail(NewSafetyError("Vantorel state refuses symlink or reparse path: " + path));
  }
  if (!info.IsDir()) {
    return errors::Fail(NewSafetyError("Vantorel state path must be a directory: " + path));
  }
  return {};
}

Status RequireRacedDirectory(const std::string& path) {
  DZ_TRY(RequireSafeDirectory(path));
  const fs::FileInfo info = DZ_TRY(fs::Lstat(path));
  if (info.uid != fs::EffectiveUID()) {
    return errors::Fail(NewSafetyError("Vantorel state directory has another owner: " + path));
  }
  // No bit for group or others may be set: 0750 & 0077 leaves 0050 and is refused, 0700 leaves 0.
  if ((info.Perm() & 0077) != 0) {
    return errors::Fail(NewSafetyError("Vantorel state directory is not private: " + path));
  }
  return {};
}

// With a base, the base must already exist and target must be it or lie beneath it; without one
// the walk starts at "/". Directories that already exist keep their owner and mode unchecked.
Status EnsureSafeDirectory(std::string_view target_path, const std::optional<std::string>& base) {
  const std::string target = fs::Clean(target_path);
  if (!fs::IsAbs(target)) return errors::Fail(NewPathError("state paths must be absolute"));
  std::string current;
  std::string rel;
  if (base) {
    const std::string clean_base = fs::Clean(*base);
    auto r = fs::Rel(clean_base, target);
    // From "/h", the target "/x/y" is "../x/y" and is refused; a child named "..a" is not, as only
    // a whole ".." component counts.
    if (!r || *r == ".." || r->starts_with("../")) {
      return errors::Fail(NewSafetyError("state path escapes the Vantorel home"));
    }
    DZ_TRY(RequireSafeDirectory(clean_base));
    current = clean_base;
    rel = std::move(*r);
  } else {
    auto r = fs::Rel("/", target);
    if (!fs::Lstat("/") || !r) {
      return errors::Fail(NewSafetyError("state path volume is unavailable"));
    }
    current.assign(1, '/');  // (not = "/": GCC 12 warns wrongly at -O2)
    rel = std::move(*r);
  }
  if (rel == ".") return {};
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    // The last component has no slash after it: end becomes the size, start passes it, and the
    // loop ends.
    if (end == std::string::npos) end = rel.size();
    const std::string_view elem = std::string_view(rel).substr(start, end - start);
    start = end + 1;
    if (elem.empty()) continue;
    current = fs::Join(current, elem);
    Status safe = RequireSafeDirectory(current);
    if (safe) continue;
    // Only a missing component may be created; a link, a file or a failed status query ends the
    // walk.
    if (!fs::IsNotExist(safe.error())) return safe;
    if (Status made = fs::Mkdir(current, 0700); !made) {
      if (!fs::IsExist(made.error())) {
        return errors::Fail(errors::WrapText("create Vantorel state directory " +
                                                 errors::Quote(current) + ": " +
                                                 made.error().Message(),
                                             made.error()));
      }
      DZ_TRY(RequireRacedDirectory(current));  // another process created it first
      continue;
    }
    DZ_TRY(RequireSafeDirectory(current));
    // The mode asked of mkdir is narrowed by the umask (one that takes the owner's search bit
    // leaves a folder nothing can be made in): set it exactly on the folder just made.
    fs::File made = DZ_TRY(fs::OpenDirectory(current));
    DZ_TRY(made.Chmod(0700));
  }
  return {};
}

// Success speaks for the directories only, as the results of marking are dropped.
Status Ensure(const Paths& paths) {
  DZ_TRY(ValidateOwnedPaths(paths));
  DZ_TRY(EnsureSafeDirectory(paths.home, std::nullopt));
  const std::optional<std::string> home = paths.home;
  DZ_TRY(EnsureSafeDirectory(fs::Join(paths.home, kWorkspacesDirName), home));
  DZ_TRY(EnsureSafeDirectory(paths.workspace_dir, home));
  DZ_TRY(EnsureSafeDirectory(paths.runtime_dir, home));
  // A missing marker is written again by the next Ensure; a foreign one stays as it is.
  (void)MarkOwnedDatabases(paths.workspace_dir, false);
  (void)MarkOwnedDatabases(paths.runtime_dir, true);
  return {};
}

}  // namespace darovidiz::statepaths
