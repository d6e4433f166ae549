#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/fs/root.h"
#include "statepaths/internal.h"

namespace darovidiz::statepaths {

namespace fs = platform::fs;

namespace {

auto Unsafe() { return errors::Fail(kErrPrivateRuntimeDirectoryUnsafe); }

bool IsRealDirectory(const fs::FileInfo& info) { return info.IsDir() && !info.IsSymlink(); }

// Checks the directory opened by the handle: the file expected, owned by the effective user, and
// permissions exactly 0700 (set here only on a directory this call created; an existing one with
// other permissions is refused, not repaired).
Status SecurePrivateRuntimeDirectory(const fs::Root& root, std::string_view name,
                                     const fs::FileInfo& expected, bool created) {
  auto dir = root.OpenDirectory(name);
  if (!dir) return Unsafe();
  auto info = dir->Stat();
  if (!info || !fs::SameFile(*info, expected)) return Unsafe();
  if (info->uid != fs::EffectiveUID()) return Unsafe();
  if (created && !dir->Chmod(0700)) return Unsafe();
  auto after = dir->Stat();
  if (!after || !fs::SameFile(*after, expected) || after->Perm() != 0700) return Unsafe();
  return {};
}

}  // namespace

Result<std::string> EnsurePrivateRuntimeDirectory(std::string_view name, const Paths& paths) {
  if (name != kFrameworkRulesDirName && name != kSessionMCPDirName) return Unsafe();
  DZ_TRY(Ensure(paths));

  auto runtime = fs::Lstat(paths.runtime_dir);
  if (!runtime || !IsRealDirectory(*runtime)) return Unsafe();
  auto root = fs::Root::Open(paths.runtime_dir);
  if (!root) return Unsafe();
  auto self = root->Lstat(".");
  if (!self || !fs::SameFile(*self, *runtime)) return Unsafe();

  bool created = true;
  if (Status made = root->Mkdir(name, 0700); !made) {
    if (!fs::IsExist(made.error())) return Unsafe();
    created = false;
  }
  auto entry = root->Lstat(name);
  if (!entry || !IsRealDirectory(*entry)) return Unsafe();
  if (!SecurePrivateRuntimeDirectory(*root, name, *entry, created)) return Unsafe();

  const std::string path = fs::Join(paths.runtime_dir, name);
  auto by_path = fs::Lstat(path);
  if (!by_path || !IsRealDirectory(*by_path) || !fs::SameFile(*by_path, *entry)) return Unsafe();
  return path;
}

}  // namespace darovidiz::statepaths
