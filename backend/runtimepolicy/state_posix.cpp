// The key file's checks on POSIX systems: file status without following links, exclusive
// creation, hard links and flushing to stable storage.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "runtimepolicy/state.h"

namespace darovidiz::runtimepolicy::detail {

namespace fs = platform::fs;

namespace {

constexpr size_t kMaxStagingBytes = 16384;
// Tries at finding a free staging name before giving up.
constexpr int kStagingAttempts = 16;
// Sixteen bytes become 32 hex digits in the file name.
constexpr size_t kStagingRandomBytes = 16;

auto Unavailable() { return errors::Fail(kErrAuthorityUnavailable); }
// The same refusal, telling beside it that the disk is full (so that a start says so).
auto Full() {
  return errors::Fail(errors::Error::WithDetail(kErrAuthorityUnavailable.Message(),
                                                std::make_shared<errors::SystemErrno>(ENOSPC),
                                                kErrAuthorityUnavailable));
}
// A used-up quota counts as a full disk too; Full reports ENOSPC for either.
bool StorageFull(const errors::Error& err) {
  for (const int code : {errors::SystemErrnoOf(err), fs::ErrnoOf(err)}) {
    if (code == ENOSPC || code == EDQUOT) return true;
  }
  return false;
}

PrivateInfo FromStat(const struct stat& st) {
  PrivateInfo info;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.uid = static_cast<uint32_t>(st.st_uid);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtime_nanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return info;
}

// The status of path itself, a link described rather than followed. The error is the file
// system's (so a missing file reads as fs::kErrNotExist).
Result<PrivateInfo> LstatPath(std::string_view path) {
  const std::string p(path);
  // c_str() would end at an embedded NUL and name a shorter path than the one asked for.
  if (p.find('\0') != std::string::npos) return errors::Fail(fs::SysError("lstat", path, EINVAL));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errors::Fail(fs::SysError("lstat", path, errno));
  return FromStat(st);
}

Result<PrivateInfo> FstatFile(const fs::File& file) {
  struct stat st;
  if (::fstat(file.Fd(), &st) != 0) return errors::Fail(fs::SysError("fstat", file.Path(), errno));
  return FromStat(st);
}

bool IsDirectory(const PrivateInfo& info) { return S_ISDIR(info.mode); }
bool IsRegular(const PrivateInfo& info) { return S_ISREG(info.mode); }
// Inode numbers repeat across file systems, so the device has to match as well.
bool SameFile(const PrivateInfo& a, const PrivateInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}
bool SameModTime(const PrivateInfo& a, const PrivateInfo& b) {
  return a.mtime_seconds == b.mtime_seconds && a.mtime_nanos == b.mtime_nanos;
}

// Whether dir is exactly one path element below parent.
bool IsSingleChild(std::string_view directory, std::string_view parent) {
  // Both paths are cleaned first, so doubled or trailing slashes do not matter. For parent /a, the
  // directory /a/rsi gives "rsi" and passes, /a gives ".", /b gives "../b" and /a/b/c gives "b/c",
  // which are refused.
  Result<std::string> rel = fs::Rel(fs::Clean(parent), fs::Clean(directory));
  if (!rel) return false;
  const std::string& r = *rel;
  return !r.empty() && r != "." && r != ".." && !r.starts_with("../") &&
         r.find('/') == std::string::npos && r.find('\\') == std::string::npos;
}

// Reads at most limit bytes of the open file.
Result<std::string> ReadUpTo(const fs::File& file, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    // A read may return fewer bytes than asked for, so the loop goes on until the limit or the end
    // of the file.
    const ssize_t n = ::read(file.Fd(), out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::explicit_bzero(out.data(), out.size());
      return errors::Fail(fs::SysError("read", file.Path(), errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A result shorter than limit means that the end of the file was reached.
  out.resize(got);
  return out;
}

}  // namespace

Status VerifyOwner(const PrivateInfo& info, const System& sys) {
  // With no effective_uid function the owner cannot be checked, and that is a refusal too.
  if (!sys.effective_uid || info.uid != sys.effective_uid()) return Unavailable();
  return {};
}

Status VerifyPrivateMetadata(const PrivateInfo& info, int64_t size, const System& sys) {
  if (!IsRegular(info) || info.size != size) return Unavailable();
  DZ_TRY(VerifyOwner(info, sys));
  // The mask takes in the set-user-id, set-group-id and sticky bits, so 04600 is refused although
  // its permission bits are 0600.
  if ((info.mode & 07777) != 0600) return Unavailable();
  return {};
}

Status EnsurePrivateDirectory(std::string_view directory, std::string_view parent,
                              const System& sys) {
  if (!IsSingleChild(directory, parent)) return Unavailable();
  const std::string dir = fs::Clean(directory);
  const std::string par = fs::Clean(parent);

  Result<PrivateInfo> parent_info = LstatPath(par);
  if (!parent_info || !IsDirectory(*parent_info)) return Unavailable();

  bool created = true;
  // Creating first and looking at the error afterwards tells in one step whether this call made
  // the directory. Only a directory made here may have its mode changed below.
  if (Status made = fs::Mkdir(dir, 0700); !made) {
    if (!fs::IsExist(made.error())) return Unavailable();
    created = false;
  }
  Result<PrivateInfo> info = LstatPath(dir);
  if (!info || !IsDirectory(*info)) return Unavailable();
  DZ_TRY(VerifyOwner(*info, sys));

  if (created) {
    // The mode asked of mkdir is narrowed by the umask; set it exactly, on the directory just
    // checked, and read it back.
    Result<fs::File> handle = fs::OpenDirectory(dir);
    if (!handle) return Unavailable();
    Result<PrivateInfo> opened = FstatFile(*handle);
    // The mode is changed through the open handle, and only once its inode matches the one
    // checked, so a directory swapped in under the same name is not altered.
    if (!opened || !SameFile(*opened, *info) || !handle->Chmod(0700)) return Unavailable();
    info = LstatPath(dir);
    if (!info || !IsDirectory(*info) || !SameFile(*info, *opened)) return Unavailable();
  }
  // An existing directory with other permissions is refused, not repaired.
  if ((info->mode & 07777) != 0700) return Unavailable();
  return {};
}

// Chains four status reads, by path, on the open file, on it again after the read, and by path
// once more. Device, inode and modification time must agree along the whole chain, which ties the
// returned bytes to the file that still has this name at the end.
Result<std::string> ReadExactPrivateFile(std::string_view path, size_t size, const System& sys) {
  // A missing file is reported as it is: that is how a first start is recognised.
  const PrivateInfo first = DZ_TRY(LstatPath(path));
  const auto want = static_cast<int64_t>(size);
  DZ_TRY(VerifyPrivateMetadata(first, want, sys));

  // The path may have become a link since the lstat, so the open refuses links itself.
  Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!file) return Unavailable();
  Result<PrivateInfo> opened = FstatFile(*file);
  if (!opened || !SameFile(*opened, first)) return Unavailable();

  if (sys.before_read) sys.before_read(path);
  // One byte more than expected is asked for so that a grown file shows: for size 32 the limit is
  // 33, and 33 bytes fail the comparison below.
  Result<std::string> data = ReadUpTo(*file, size + 1);
  if (!data) return Unavailable();
  // Wipes the bytes on each refusal from here on; keep is set once all the checks have passed and
  // the data goes to the caller.
  struct Wiper {
    std::string& bytes;
    bool keep = false;
    ~Wiper() {
      if (!keep) ::explicit_bzero(bytes.data(), bytes.size());
    }
  } wiper{*data};
  if (data->size() != size) return Unavailable();

  Result<PrivateInfo> after = FstatFile(*file);
  if (!after || !SameFile(*after, *opened) || !SameModTime(*after, *opened) ||
      !VerifyPrivateMetadata(*after, want, sys)) {
    return Unavailable();
  }
  // The open file keeps its inode even when its name is given to another file, so a replacement
  // shows only by looking the path up again.
  Result<PrivateInfo> again = LstatPath(path);
  if (!again || !SameFile(*again, *after) || !SameModTime(*again, *after)) return Unavailable();
  // Catches a rewrite between the first lstat and the open, which the comparisons above do not
  // cover.
  if (!SameModTime(first, *opened) || !VerifyPrivateMetadata(*again, want, sys)) {
    return Unavailable();
  }
  wiper.keep = true;
  return std::move(*data);
}

Result<std::string> WritePrivateStaging(std::string_view directory, std::string_view prefix,
                                        std::string_view data, const System& sys) {
  if (data.empty() || data.size() > kMaxStagingBytes || !fs::IsAbs(directory) ||
      prefix.find('/') != std::string_view::npos || prefix.find('\\') != std::string_view::npos) {
    return Unavailable();
  }
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    Result<std::string> random = sys.random_bytes(kStagingRandomBytes);
    if (!random || random->size() != kStagingRandomBytes) return Unavailable();
    const std::string path =
        fs::Join(directory, std::string(prefix) + platform::crypto::HexEncode(*random) + ".tmp");
    Result<fs::File> file = fs::CreateExclusive(path, 0600);
    if (!file) {
      // A taken name belongs to someone else and is left alone; the next round draws another.
      if (fs::IsExist(file.error())) continue;
      return Unavailable();
    }
    // The umask may have narrowed the mode given at creation, so it is set exactly, and before
    // data is written. Each step runs only if the one before it succeeded, so wrote keeps the
    // first error. The sync comes before the caller can link the file under its final name.
    Status wrote = file->Chmod(0600);
    if (wrote) wrote = file->WriteAll(data);
    if (wrote) wrote = file->Sync();
    if (wrote) wrote = file->Close();
    const bool written = wrote.has_value();
    // A full disk is told apart before the general refusal, because the read-back branch below
    // would lose the cause.
    if (!written && StorageFull(wrote.error())) {
      (void)RemovePrivate(path, true);
      return Full();
    }
    bool same = false;
    if (written) {
      // The file is read back under the same checks as the key itself, so a staging file that
      // would be refused later is never handed out.
      Result<std::string> back = ReadExactPrivateFile(path, data.size(), sys);
      same = back && platform::crypto::ConstantTimeEqual(*back, data);
      if (back) ::explicit_bzero(back->data(), back->size());
    }
    if (!same) {
      (void)RemovePrivate(path, true);
      return Unavailable();
    }
    return path;
  }
  return Unavailable();
}

Status RemovePrivate(std::string_view path, bool missing_ok) {
  // The status is that of the entry itself, so a link is refused even when it points to a regular
  // file.
  Result<PrivateInfo> info = LstatPath(path);
  if (!info) {
    if (missing_ok && fs::IsNotExist(info.error())) return {};
    return Unavailable();
  }
  // Nothing but a regular file is ever removed.
  if (!IsRegular(*info)) return Unavailable();
  if (!fs::Remove(path)) return Unavailable();
  return {};
}

Status LinkNoReplace(std::string_view existing, std::string_view target) {
  const std::string from(existing);
  const std::string to(target);
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    return errors::Fail(fs::SysError2("link", existing, target, EINVAL));
  }
  // link() fails with EEXIST when the target name is taken, even by a dangling link, so the check
  // and the creation are one step and an existing key cannot be overwritten.
  while (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EINTR) continue;
    return errors::Fail(fs::SysError2("link", existing, target, errno));
  }
  return {};
}

}  // namespace darovidiz::runtimepolicy::detail
