// The path and file rules every access to a user-named path goes through.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "dbops/internal.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/lock.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"

namespace darovidiz::dbops {

namespace fs = platform::fs;
namespace crypto = platform::crypto;

namespace {

// One MiB per read, so hashing or copying a file takes the same memory whatever its size.
constexpr size_t kCopyBuffer = 1 << 20;

// Whether rel (from fs::Rel) leaves its base.
bool Outside(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Reads up to n bytes, retrying interrupts.
Result<size_t> ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  // Only an interrupted call loops. A short count is handed on as it is and 0 means end of file,
  // so callers must keep reading until they get 0.
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return errors::Fail(fs::SysError("read", path, errno));
  }
}

}  // namespace

// Works on the text alone and looks at nothing on disk: "/a/./b/../c//d/" becomes "/a/c/d".
// Callers must go on with the returned string, because the link checks are made on that form and
// not on what the user typed.
Result<std::string> AbsolutePath(std::string_view path) {
  if (platform::text::TrimSpace(path).empty() || !path.starts_with("/")) {
    return errors::Fail(Refusal(kErrInvalidInput, "path must be absolute"));
  }
  return fs::Clean(path);
}

// Runs Lstat on each growing prefix, for "/a/b/c" on "/a", "/a/b" and "/a/b/c". One Lstat of the
// whole path would not do, since the system follows links in the parent components and reports
// only on the last one.
Status RejectIndirection(std::string_view absolute) {
  const std::string clean = fs::Clean(absolute);
  Result<std::string> rel = fs::Rel("/", clean);
  if (!rel || Outside(*rel)) {
    return errors::Fail(Refusal(kErrUnsafePath, "path is outside its volume"));
  }
  std::string prefix;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    prefix += '/';
    prefix += element;
    Result<fs::FileInfo> info = fs::Lstat(prefix);
    if (!info) {
      // Nothing can exist below a missing component, so the walk ends here with success. Success
      // therefore does not mean that the path exists.
      if (fs::IsNotExist(info.error())) return {};
      return errors::Fail(info.error());
    }
    if (info->IsSymlink()) {
      return errors::Fail(Refusal(kErrUnsafePath, "symlink or reparse component"));
    }
  }
  return {};
}

namespace {

Result<std::string> SecureExisting(std::string_view path, bool directory) {
  const std::string absolute = DZ_TRY(AbsolutePath(path));
  DZ_TRY(RejectIndirection(absolute));
  // The walk accepts missing paths and every file type, so the last component is looked at once
  // more. An Lstat failure gets the same refusal as a wrong type.
  Result<fs::FileInfo> info = fs::Lstat(absolute);
  const bool ok = info && !info->IsSymlink() && (directory ? info->IsDir() : info->IsRegular());
  if (!ok) {
    return errors::Fail(Refusal(kErrUnsafePath, directory ? "expected a direct directory"
                                                          : "expected a direct regular file"));
  }
  return absolute;
}

}  // namespace

Result<std::string> SecureExistingFile(std::string_view path) {
  return SecureExisting(path, false);
}

Result<std::string> SecureExistingDirectory(std::string_view path) {
  return SecureExisting(path, true);
}

Result<std::string> SecureMissingLeaf(std::string_view path) {
  const std::string absolute = DZ_TRY(AbsolutePath(path));
  // Lstat sees a dangling link as an existing entry, so such a name counts as taken. This test
  // comes before the one on the parent, and AcquireLock relies on the bare sentinel to recognise a
  // lock file that is already there; it then checks the parent for links itself.
  Result<fs::FileInfo> info = fs::Lstat(absolute);
  if (info) return errors::Fail(kErrRestoreTargetExists);
  if (!fs::IsNotExist(info.error())) return errors::Fail(info.error());
  DZ_TRY(SecureExistingDirectory(fs::Dir(absolute)));
  return absolute;
}

// Containment counts in both directions. From "/a/b" to "/a/b/c/d" the relative path is "c/d", an
// overlap; to "/a/bc" it is "../bc", none, where a comparison of text prefixes would wrongly find
// one.
bool PathsOverlap(std::string_view a, std::string_view b) {
  const std::string first = fs::Clean(a);
  const std::string second = fs::Clean(b);
  if (first == second) return true;
  if (Result<std::string> rel = fs::Rel(first, second); rel && !Outside(*rel)) return true;
  if (Result<std::string> rel = fs::Rel(second, first); rel && !Outside(*rel)) return true;
  return false;
}

Result<std::string> SHA256File(const std::string& path) {
  fs::File file = DZ_TRY(fs::OpenReadOnly(path));
  crypto::SHA256Stream digest;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    const size_t got = DZ_TRY(ReadSome(file.Fd(), buf.data(), buf.size(), path));
    if (got == 0) break;
    digest.Update(std::string_view(buf.data(), got));
  }
  const auto sum = digest.Finish();
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// The digest is taken from the very bytes that are written, in one pass, so it describes the copy
// even if the source changes meanwhile. Restore hashes the source again to notice that. When the
// destination exists, creation fails and returns before any clean-up, so a file that was already
// there is never removed.
Result<CopiedFile> CopyFileExclusive(const std::string& source, const std::string& destination,
                                     uint32_t mode) {
  fs::File in = DZ_TRY(fs::OpenReadOnly(source));
  fs::File out = DZ_TRY(fs::CreateExclusive(destination, mode));
  crypto::SHA256Stream digest;
  std::string buf(kCopyBuffer, '\0');
  int64_t size = 0;
  // From here on errors are collected rather than returned at once, so that the output is closed
  // and the partial copy removed on every failure, and a close error is reported beside the first
  // one.
  std::vector<Error> failures;
  for (;;) {
    Result<size_t> got = ReadSome(in.Fd(), buf.data(), buf.size(), source);
    if (!got) {
      failures.push_back(got.error());
      break;
    }
    if (*got == 0) break;
    const std::string_view chunk(buf.data(), *got);
    digest.Update(chunk);
    if (Status s = out.WriteAll(chunk); !s) {
      failures.push_back(s.error());
      break;
    }
    size += static_cast<int64_t>(*got);
  }
  if (failures.empty()) {
    if (Status s = out.Sync(); !s) failures.push_back(s.error());
  }
  // Close can report a write error of its own, so it counts as a failure even after a good sync.
  if (Status s = out.Close(); !s) failures.push_back(s.error());
  if (!failures.empty()) {
    (void)fs::Remove(destination);
    return errors::Fail(*errors::Join(std::move(failures)));
  }
  const auto sum = digest.Finish();
  return CopiedFile{
      crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())),
      size};
}

// Uses link and not rename, because rename would silently replace a target created after the
// check. Both names must be on one file system, which is why Backup makes its work directory
// beside the output. The work name remains, and its removal is left to the caller.
Status AtomicPublishFile(const std::string& work_file, const std::string& final_path,
                         uint32_t mode) {
  const std::string target = DZ_TRY(SecureMissingLeaf(final_path));
  // The mode is set before the link, so the final name never shows up with the work file's
  // permissions.
  if (::chmod(work_file.c_str(), mode) != 0) {
    return errors::Fail(fs::SysError("chmod", work_file, errno));
  }
  int rc;
  do {
    rc = ::link(work_file.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The Lstat below may change errno, so the link's own error is saved first. A target that
    // appeared since the check is reported like one found by it.
    const int code = errno;
    if (fs::Lstat(target)) return errors::Fail(kErrRestoreTargetExists);
    return errors::Fail(fs::SysError2("link", work_file, target, code));
  }
  return {};
}

Result<std::string> MakeWorkDirectory(const std::string& dir, std::string_view prefix) {
  // Only a name collision leads to another try; other errors return at once. The 8 random bytes
  // give 16 hex digits, the suffix by which SweepLeftBehind recognises these directories.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string random = DZ_TRY(crypto::RandomBytes(8));
    const std::string path = fs::Join(dir, std::string(prefix) + crypto::HexEncode(random));
    Status made = fs::Mkdir(path, 0700);
    if (!made) {
      if (fs::IsExist(made.error())) continue;
      return errors::Fail(made.error());
    }
    // The umask can take bits away from the mode given to mkdir, so it is set again exactly.
    if (::chmod(path.c_str(), 0700) != 0) {
      const int code = errno;
      RemoveAll(path);
      return errors::Fail(fs::SysError("chmod", path, code));
    }
    return path;
  }
  return errors::Fail(Refusal(kErrUnsafePath, "unable to reserve a work directory"));
}

// Errors are dropped because this runs on clean-up paths, where nothing could act on them. Links
// inside the tree are removed, not followed.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The caller must keep the returned lock for as long as it uses the directory: SweepLeftBehind
// tries the same lock and passes over a directory whose lock it cannot get.
Result<fs::FileLock> HoldWorkDirectory(const std::string& path) { return fs::LockFolder(path); }

namespace {

// Whether info, taken from a path without following it, is this user's and unmodified for
// kLeftBehindAge.
bool OursAndOld(const fs::FileInfo& info) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const int64_t age = std::chrono::duration_cast<std::chrono::nanoseconds>(kLeftBehindAge).count();
  return info.uid == fs::EffectiveUID() && info.mtime_ns <= now_ns - age;
}

// An empty suffix is refused, so a directory named with the bare prefix is never swept.
bool HexName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace

// A best-effort sweep: entries that cannot be read, locked or matched are passed over, and no
// failure reaches the caller.
void SweepLeftBehind(const std::string& dir, std::string_view prefix, bool locks_too) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  // Names are gathered before anything is removed, so that removals cannot disturb the iteration.
  // One call looks at no more than 4096 entries.
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator() && names.size() < 4096; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  for (const std::string& name : names) {
    const std::string path = fs::Join(dir, name);
    Result<fs::FileInfo> info = fs::Lstat(path);
    if (!info || !OursAndOld(*info)) continue;
    if (name.starts_with(prefix) && HexName(std::string_view(name).substr(prefix.size())) &&
        info->IsDir()) {
      // Nobody holds it, and it is still the directory looked at: a killed run's.
      Result<fs::FileLock> held = fs::LockFolder(path);
      Result<fs::FileInfo> now = fs::Lstat(path);
      if (held && now && now->IsDir() && fs::SameFile(*now, *info)) RemoveAll(path);
      continue;
    }
    if (locks_too && name.ends_with(".lock") && name.size() > 5 && info->IsRegular() &&
        info->size == static_cast<int64_t>(kLockMarker.size())) {
      Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
      if (!file) continue;
      Result<fs::FileInfo> opened = file->Stat();
      // The name may have passed to another file between the Lstat and the open, so the open file
      // must be the one whose owner and age were tested.
      if (!opened || !fs::SameFile(*opened, *info)) continue;
      if (::flock(file->Fd(), LOCK_EX | LOCK_NB) != 0) continue;  // a live operation's
      // Reading may go one byte past the marker, so a file that has grown since the size test
      // cannot match by its opening bytes alone.
      Result<std::string> content = file->ReadAll(kLockMarker.size() + 1);
      Result<fs::FileInfo> now = fs::Lstat(path);
      // The name goes while the flock is held, as a holder releasing it removes it.
      if (content && *content == kLockMarker && now && fs::SameFile(*now, *info))
        (void)fs::Remove(path);
    }
  }
}

}  // namespace darovidiz::dbops
