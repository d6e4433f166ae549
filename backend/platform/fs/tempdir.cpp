/*
 * Creates a prefixed temporary directory, resolves it to its real path and deletes it with the
 * object. A non-empty path_ means ownership: a move hands it over, and Remove does nothing once it
 * is empty.
 */
#include "platform/fs/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"

namespace darovidiz::platform::fs {

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::string made = DZ_TRY(MkdirTemp(std::string(prefix) + "-"));
  std::vector<char> buf(made.begin(), made.end());
  buf.push_back('\0');
  char* real = ::realpath(buf.data(), nullptr);
  if (real == nullptr) {
    // Saved first, because the cleanup may overwrite errno.
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove_all(buf.data(), ec);
    return errors::Fail(SysError("realpath", buf.data(), err));
  }
  TempDir dir;
  dir.path_ = real;
  ::free(real);
  return dir;
}

// A plain string move would leave the source unspecified; exchange guarantees it is empty, so its
// destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

std::string TempDir::Join(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  namespace stdfs = std::filesystem;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(path_, stdfs::directory_options::none, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // Done before increment descends, which needs these permissions to read the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
  }
  stdfs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace darovidiz::platform::fs
