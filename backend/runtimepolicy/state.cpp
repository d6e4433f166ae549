/*
 * Finds or creates the authority key and builds the Authority from it. The public functions
 * forward to versions in detail that take a System, so the random source, the owner check and two
 * hook points can be replaced. Loading first ensures the directory, then tries to read the key;
 * only a missing key file leads on to drawing, staging, linking and reading back a new one.
 */
#include "runtimepolicy/state.h"

#include <string.h>

#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"

namespace darovidiz::runtimepolicy {

namespace fs = platform::fs;

namespace {

auto Unavailable() { return errors::Fail(kErrAuthorityUnavailable); }

// Removes the staging file on every way out, ignoring errors.
class StagingCleanup {
 public:
  explicit StagingCleanup(std::string path) : path_(std::move(path)) {}
  // A missing file counts as success here, and a failure is dropped because a destructor has no
  // way to report it.
  ~StagingCleanup() { (void)detail::RemovePrivate(path_, true); }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;

 private:
  std::string path_;
};

// Overwrites a buffer that held key bytes.
void Wipe(std::string& bytes) { ::explicit_bzero(bytes.data(), bytes.size()); }

}  // namespace

StatePaths PathsFor(const statepaths::Paths& paths) {
  StatePaths out;
  out.dir = fs::Join(paths.runtime_dir, kStateDirName);
  out.key_path = fs::Join(out.dir, kAuthorityKeyFileName);
  return out;
}

Result<StatePaths> EnsureState(const statepaths::Paths& paths) {
  return detail::EnsureState(paths, detail::DefaultSystem());
}

Result<Authority> LoadOrCreateAuthority(const statepaths::Paths& paths) {
  return detail::LoadOrCreateAuthority(paths, detail::DefaultSystem());
}

namespace detail {

const System& DefaultSystem() {
  static const System sys{
      .effective_uid = [] { return fs::EffectiveUID(); },
      .random_bytes = [](size_t n) { return platform::crypto::RandomBytes(n); },
      .before_link = nullptr,
      .before_read = nullptr,
  };
  return sys;
}

Result<StatePaths> EnsureState(const statepaths::Paths& paths, const System& sys) {
  // The layout's own errors are not passed on.
  if (!statepaths::Ensure(paths)) return Unavailable();
  StatePaths out = PathsFor(paths);
  DZ_TRY(EnsurePrivateDirectory(out.dir, paths.runtime_dir, sys));
  return out;
}

Result<Authority> LoadOrCreateAuthority(const statepaths::Paths& paths, const System& sys) {
  const StatePaths state = DZ_TRY(EnsureState(paths, sys));

  Result<std::string> existing = ReadExactPrivateFile(state.key_path, kAuthorityKeySize, sys);
  if (existing) {
    Result<Authority> authority = NewAuthority(*existing);
    // The bytes are needed until NewAuthority has returned, so the wipe comes after it and before
    // either outcome is passed on.
    Wipe(*existing);
    return authority;
  }
  // An existing but unsafe key file is never replaced.
  if (!fs::IsNotExist(existing.error())) return Unavailable();

  Result<std::string> key = sys.random_bytes(kAuthorityKeySize);
  if (!key || key->size() != kAuthorityKeySize) return Unavailable();
  // Declared after key, so it is destroyed first and wipes the bytes while they still exist, on
  // early returns too.
  struct KeyWipe {
    std::string& bytes;
    ~KeyWipe() { Wipe(bytes); }
  } key_wipe{*key};

  const std::string staging =
      DZ_TRY(WritePrivateStaging(state.dir, kAuthorityStagingPrefix, *key, sys));
  StagingCleanup cleanup(staging);

  if (sys.before_link) sys.before_link(state.key_path);
  // The link gives the finished staging file its final name in one step, so a reader never finds a
  // half-written key there. Removing the staging name afterwards leaves the key in place, as both
  // names share one inode.
  Status linked = LinkNoReplace(staging, state.key_path);
  if (!linked && !fs::IsExist(linked.error())) return Unavailable();

  // The key is built from what is on disk, not from the bytes drawn above, because a lost race
  // means that the file holds another key.
  Result<std::string> published = ReadExactPrivateFile(state.key_path, kAuthorityKeySize, sys);
  if (!published) return Unavailable();
  struct PublishedWipe {
    std::string& bytes;
    ~PublishedWipe() { Wipe(bytes); }
  } published_wipe{*published};
  // When another process published its key first, that key is adopted as it is.
  if (linked && !platform::crypto::ConstantTimeEqual(*published, *key)) return Unavailable();
  return NewAuthority(*published);
}

}  // namespace detail

}  // namespace darovidiz::runtimepolicy
