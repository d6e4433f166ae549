#include "acp/connection/direct_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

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
  const OpenFileDigest digest = DZ_TRY(DigestOpenFile(file.Fd(), path));
  return digest.sha256;
}

namespace {

// What a regular file's content is known by without reading it (what fs::SameContent compares).
using ContentKey = std::tuple<uint64_t, uint64_t, uint32_t, int64_t, int64_t, int64_t>;

ContentKey KeyOf(const fs::FileInfo& f) {
  return {f.device, f.inode, f.mode, f.size, f.mtime_ns, f.ctime_ns};
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kRememberedDigests = 16384;

std::shared_mutex& DigestsMu() {
  static std::shared_mutex mu;
  return mu;
}
struct ContentKeyHash {
  size_t operator()(const ContentKey& k) const {
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::get<0>(k));
    mix(std::get<1>(k));
    mix(std::get<2>(k));
    mix(static_cast<uint64_t>(std::get<3>(k)));
    mix(static_cast<uint64_t>(std::get<4>(k)));
    mix(static_cast<uint64_t>(std::get<5>(k)));
    return static_cast<size_t>(h);
  }
};
std::unordered_map<ContentKey, OpenFileDigest, ContentKeyHash>& Digests() {
  static std::unordered_map<ContentKey, OpenFileDigest, ContentKeyHash> digests;
  return digests;
}

}  // namespace

std::optional<OpenFileDigest> RememberedDigest(const struct stat& st) {
  OpenFileDigest out;
  if (!RememberedDigest(st, out)) return std::nullopt;
  return out;
}

bool RememberedDigest(const struct stat& st, OpenFileDigest& out) {
  if (!S_ISREG(st.st_mode)) return false;
  std::shared_lock lock(DigestsMu());
  auto it = Digests().find(KeyOf(fs::InfoFromStat(st)));
  if (it == Digests().end()) return false;
  out.sha256.assign(it->second.sha256);
  out.size = it->second.size;
  return true;
}

errors::Result<OpenFileDigest> DigestOpenFile(int fd, std::string_view path) {
  struct stat before;
  if (::fstat(fd, &before) != 0)
    return errors::Fail("stat " + std::string(path) + ": " + std::strerror(errno));
  const fs::FileInfo found = fs::InfoFromStat(before);
  const bool whole = found.IsRegular() && ::lseek(fd, 0, SEEK_CUR) == 0;
  if (whole) {
    std::shared_lock lock(DigestsMu());
    auto it = Digests().find(KeyOf(found));
    if (it != Digests().end()) return it->second;
  }
  platform::crypto::SHA256Stream sum;
  OpenFileDigest out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail("read " + std::string(path) + ": " + std::strerror(errno));
    if (n == 0) break;
    sum.Update(std::string_view(buf, static_cast<size_t>(n)));
    out.size += static_cast<uint64_t>(n);
  }
  const auto digest = sum.Finish();
  out.sha256 = platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Remembered only when the file read as it was found, whole, and has not changed lately.
  struct stat after;
  if (whole && ::fstat(fd, &after) == 0 && fs::SameContent(fs::InfoFromStat(after), found) &&
      out.size == static_cast<uint64_t>(found.size) && fs::Settled(found, NowNs())) {
    std::lock_guard lock(DigestsMu());
    if (Digests().size() >= kRememberedDigests) Digests().clear();
    Digests()[KeyOf(found)] = out;
  }
  return out;
}

}  // namespace darovidiz::acp
