#include "acp/connection/direct_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"

namespace darovidiz::acp {

namespace fs = platform::fs;

errors::Result<fs::FileInfo> RegularDirect(std::string_view path, bool want_dir) {
  errors::Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info) return info;
  if (info->IsSymlink() || (want_dir && !info->IsDir()) || (!want_dir && !info->IsRegular())) {
    return errors::Fail("indirect or unexpected file type");
  }
  errors::Result<std::string> real = fs::RealPath(path);
  if (!real || !SameFilesystemPath(*real, path)) return errors::Fail("path contains indirection");
  return info;
}

bool SameFilesystemPath(std::string_view a, std::string_view b) {
  return fs::Clean(a) == fs::Clean(b);
}

errors::Result<std::string> SafeRelative(std::string_view path) {
  const bool unsafe = path.empty() || path.find('\\') != std::string_view::npos ||
                      path.front() == '/' || fs::Clean(path) != path || path == ".." ||
                      path.starts_with("../") || path.find('\0') != std::string_view::npos;
  if (unsafe) return errors::Fail("unsafe relative path");
  return std::string(path);
}

errors::Result<std::string> HashFile(std::string_view path) {
  fs::File file = DZ_TRY(fs::OpenReadOnly(path));
  platform::crypto::SHA256Stream sum;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail("read " + std::string(path) + ": " + std::strerror(errno));
    if (n == 0) break;
    sum.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  const auto digest = sum.Finish();
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace darovidiz::acp
