/*
 * Resolves the workspace's state paths, opens the Core store there and builds a service over it,
 * for commands that need nothing else of the daemon. OpenCoreOnly works in a fixed order: paths,
 * leaf check, store, ownership record, guard, service; once the store is open, a failing guard or
 * service step closes it before returning. DBUpgrade is the same opening with migration forced,
 * followed at once by the close. The file checks look at the last path element itself, without
 * following a link.
 */
#include "cmd/darovidiz/core_only.h"

#include <limits.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/flags/flags.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/sync/context.h"
#include "statepaths/statepaths.h"
#include "store/sqlite/sqlite.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;

namespace {

// The variables the state paths are resolved from.
constexpr std::string_view kHomeVariables[] = {"VANTOREL_HOME", "USERPROFILE", "HOME"};

// The working directory at process start, against which a relative executable path is taken.
const std::string kStartDirectory = [] {
  // Runs during static initialisation, so a directory change made later in main does not affect
  // it. An empty result makes CurrentExecutable refuse a relative path.
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) == nullptr ? std::string() : std::string(buf);
}();

// The executable's path as the operating system reports it.
std::optional<std::string> ReportedExecutable() {
#ifdef __APPLE__
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  if (size == 0 || size > 1 << 16) return std::nullopt;
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  // The reported size may exceed the path's length, so the string is cut at the first NUL.
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  return path;
#else
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation: a result that fills the buffer
  // may be cut short, so it counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
#endif
}

}  // namespace

statepaths::LookupEnv HomeLookup(const Getenv& getenv) {
  if (!getenv) return nullptr;
  std::map<std::string, std::string, std::less<>> vars;
  for (std::string_view name : kHomeVariables) vars.emplace(name, getenv(name));
  // A name outside the three is reported as unset; one of the three is reported as set even when
  // getenv gave an empty value.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Result<bool> MissingRegular(std::string_view path) {
  auto info = fs::Lstat(path);
  if (!info) {
    // Only a not-exist error means missing. A path below a regular file, for one, fails
    // differently and is returned as an error.
    if (fs::IsNotExist(info.error())) return true;
    return errors::Fail(info.error());
  }
  if (!info->IsRegular()) return errors::Fail(kErrDatabaseLeafUnsafe);
  return false;
}

Status RegularFile(std::string_view path) {
  if (path.empty() || path[0] != '/') return errors::Fail("not absolute");
  auto info = fs::Lstat(path);
  if (!info || !info->IsRegular()) return errors::Fail("unavailable");
  return {};
}

Result<std::string> CurrentExecutable() {
  const Error unavailable("current executable is unavailable");
  std::optional<std::string> reported = ReportedExecutable();
  if (!reported || reported->empty()) return errors::Fail(unavailable);
  std::string path = *reported;
  if (!fs::IsAbs(path)) {
    if (kStartDirectory.empty()) return errors::Fail(unavailable);
    std::string_view rel = path;
    // With a start directory of /srv, "./bin/d" becomes "/srv/bin/d".
    if (rel.starts_with("./")) rel.remove_prefix(2);
    path = fs::Join(kStartDirectory, rel);
  }
  auto resolved = fs::RealPath(path);
  if (!resolved) return errors::Fail(unavailable);
  std::string clean = fs::Clean(*resolved);
  // RealPath has already followed the links, so this check, which follows none, sees the real
  // file.
  if (!RegularFile(clean)) return errors::Fail(unavailable);
  return clean;
}

Result<CoreOnly> OpenCoreOnly(const core::CallContext& ctx, const Getenv& getenv, bool migrate,
                              const Config& config, std::ostream& err, const GuardFactory& guard) {
  // Opening and migrating run to completion once begun; an ended context stops them before.
  DZ_TRY(ctx.Err());
  const statepaths::LookupEnv lookup = HomeLookup(getenv);
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, lookup));
  DZ_TRY(statepaths::Ensure(paths));
  // Must be asked before the open, which can create the file. The answer turns migration on for a
  // new database even without migrate, and limits the removal below to a file that was not there
  // before.
  const bool missing = DZ_TRY(MissingRegular(paths.core_database));
  Result<std::shared_ptr<store::sqlstore::Store>> opened = store::sqlite::Open(
      paths.core_database, sqliteuri::kDefaultBusyTimeoutMillis, migrate || missing);
  if (!opened) {
    // A database this open made and could not write (a full disk, say) is not left behind as an
    // empty file, which the next start would take for a database to upgrade.
    if (missing) {
      if (Result<fs::FileInfo> left = fs::Lstat(paths.core_database);
          left && left->IsRegular() && left->size == 0)
        (void)fs::Remove(paths.core_database);
    }
    return errors::Fail(opened.error());
  }
  std::shared_ptr<store::sqlstore::Store> store = std::move(*opened);
  if (Status marked = statepaths::MarkVerifiedCoreDatabase(paths); !marked) {
    err << kOwnershipWarningLine;
    err.flush();
  }
  service::Options options;
  if (guard) {
    auto made = guard(paths);
    if (!made) {
      (void)store->Close();
      return errors::Fail(made.error());
    }
    options.guard = std::move(*made);
  }
  // The service gets only a plain pointer; the close function made below holds the shared store
  // that keeps it valid.
  auto built = service::NewWithOptions(store.get(), std::move(options));
  if (!built) {
    (void)store->Close();
    return errors::Fail(built.error());
  }
  CoreOnly out;
  out.service = std::make_unique<service::Service>(std::move(*built));
  out.close = [store]() -> Status { return store->Close(); };
  return out;
}

Status DBUpgrade(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& err) {
  if (args.empty() || args[0] != "upgrade") return errors::Fail("expected db upgrade");
  flags::FlagSet set("db upgrade");
  std::unique_ptr<Config> config = CommonFlags(set);
  DZ_TRY(flags::ParseWithUsage(set, std::vector<std::string>(args.begin() + 1, args.end())));
  DZ_TRY(ValidateConfig(*config));
  CoreOnly core = DZ_TRY(OpenCoreOnly(platform::sync::Background(), getenv, true, *config, err));
  // The service is dropped while its store is still open.
  core.service.reset();
  return core.close();
}

}  // namespace darovidiz::cmd
