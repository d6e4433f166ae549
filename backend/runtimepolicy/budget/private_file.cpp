/*
 * Ensures that a regular file with mode 0600 is at the path and returns its file information, with
 * the mode updated after a change.
 */
#include "runtimepolicy/budget/private_file.h"

namespace darovidiz::runtimepolicy::budget {

namespace fs = platform::fs;

errors::Result<fs::FileInfo> EnsurePrivateFile(const std::string& path) {
  fs::FileInfo info = DZ_TRY(fs::EnsureRegularFile(path, 0600));
  if ((info.mode & 07777) != 0600) {
    fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
    const fs::FileInfo opened = DZ_TRY(file.Stat());
    // The path may name another file by now, so the descriptor must match the file first examined
    // before its mode is changed.
    if (!opened.IsRegular() || !fs::SameFile(opened, info)) {
      return errors::Fail(fs::kErrNotRegular);
    }
    DZ_TRY(file.Chmod(0600));
    info.mode = (info.mode & ~07777u) | 0600;
  }
  return info;
}

}  // namespace darovidiz::runtimepolicy::budget
