/*
 * Runs one `db` subcommand from its words to a one-line report. DBCommandOutput gathers the flags
 * in a DbFlags, and the engine then decides whether a file path or a PostgreSQL DSN names the
 * database. A StopOnSignal supplies the context handed to the chosen dbops call, and the result is
 * written to out only when that call succeeds. Flags are checked in stages, so the first refusal
 * met is the one reported. Upgrade leaves before any of this.
 */
#include "cmd/darovidiz/db_command.h"

#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "cmd/darovidiz/core_only.h"
#include "dbops/dbops.h"
#include "platform/flags/flags.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/sync/context.h"
#include "platform/sync/signal.h"
#include "platform/text/text.h"
#include "statepaths/statepaths.h"

namespace darovidiz::cmd {

namespace {

// The flags of one check, backup or restore run.
struct DbFlags {
  std::string workspace_root;
  // These defaults are given again in the StringVar calls below; change both together.
  std::string workspace = "local";
  std::string engine = "sqlite";
  // Holds the name of a variable, not the DSN, so the DSN itself is not passed as a flag.
  std::string database_url_env = "VANTOREL_DATABASE_URL";
  std::string destination_database_url_env = "VANTOREL_RESTORE_DATABASE_URL";
  std::string output;
  std::string backup;
  std::string destination;
};

// Both root flags write the same value; whichever comes last wins.
class RootValue final : public platform::flags::Value {
 public:
  explicit RootValue(std::string* target) : target_(target) {}
  // Accepts any text; a relative or empty root is refused later, when DatabasePath resolves it,
  // and so not at all for a restore.
  Status Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
  std::string String() const override { return *target_; }
  std::string Form() const override { return "path"; }

 private:
  // Not owned: the string must outlive this value.
  std::string* target_;
};

// The result is a view into text, so the caller must copy it before text goes away.
std::string_view Trim(std::string_view text) { return platform::text::TrimSpace(text); }

Result<std::string> DatabasePath(const DbFlags& f, const Getenv& getenv) {
  const statepaths::LookupEnv lookup = HomeLookup(getenv);
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(f.workspace_root, f.workspace, lookup));
  return paths.core_database;
}

// The context of one operation: an interrupt, a terminate or a hang-up (the terminal closed) ends
// it, so that the operation stops in order (removing its lock, work directory and anything
// unpublished) and the command fails, instead of the process dying halfway. Without a watch (one is
// live elsewhere in the process) the signals keep their usual effect.
class StopOnSignal {
 public:
  StopOnSignal() {
    auto cancel = platform::sync::WithCancel(platform::sync::Background());
    ctx_ = cancel.ctx;
    cancel_ = cancel.cancel;
    // The handler captures its own copy of the cancel function and so does not refer back to this
    // object.
    auto watch = platform::sync::SignalWatch::Start({SIGINT, SIGTERM, SIGHUP},
                                                    [stop = cancel_](int) { stop(); });
    if (watch) watch_ = std::move(*watch);
  }
  ~StopOnSignal() {
    // watch_ is null when Start failed. The watch is stopped before the context is cancelled.
    if (watch_) watch_->Stop();
    cancel_();
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  const platform::sync::Context& ctx() const { return ctx_; }

 private:
  platform::sync::Context ctx_;
  platform::sync::CancelFunc cancel_;
  std::unique_ptr<platform::sync::SignalWatch> watch_;
};

}  // namespace

Status DBCommandOutput(const std::vector<std::string>& args, std::ostream& out,
                       const Getenv& getenv, std::ostream& err) {
  if (args.empty()) return errors::Fail("database command required");
  const std::string& command = args[0];
  if (command == "upgrade") return DBUpgrade(args, getenv, err);
  if (command != "check" && command != "backup" && command != "restore") {
    return errors::Fail("unknown database command");
  }

  DbFlags f;
  platform::flags::FlagSet set("db " + command);
  RootValue root(&f.workspace_root);
  // One RootValue serves both names: `-runtime-workspace-root /a -workspace-root /b` leaves /b.
  set.Var(root, "runtime-workspace-root",
          "trusted absolute workspace root: the folder the agents work in");
  set.Var(root, "workspace-root", "the same as -runtime-workspace-root");
  set.StringVar(&f.workspace, "workspace", "local", "trusted workspace id");
  set.StringVar(&f.engine, "engine", "sqlite", "sqlite or postgresql");
  set.StringVar(&f.database_url_env, "database-url-env", "VANTOREL_DATABASE_URL",
                "environment variable containing the source PostgreSQL DSN");
  set.StringVar(&f.destination_database_url_env, "destination-database-url-env",
                "VANTOREL_RESTORE_DATABASE_URL",
                "environment variable containing a new PostgreSQL database DSN");
  set.StringVar(&f.output, "output", "", "absolute new backup archive path");
  set.StringVar(&f.backup, "backup", "", "absolute database backup archive path");
  set.StringVar(&f.destination, "destination", "", "absolute new SQLite restore path");
  // The command word is skipped: from {"check", "-engine", "postgresql"} the parser sees the last
  // two.
  DZ_TRY(
      platform::flags::ParseWithUsage(set, std::vector<std::string>(args.begin() + 1, args.end())));
  if (!set.Args().empty()) return errors::Fail("unexpected database command arguments");

  // At most one of these is filled: path for SQLite, dsn for PostgreSQL. For a restore both stay
  // empty until its own branch below, where they name the target instead of the source.
  std::string path;
  std::string dsn;
  // The engine name must match exactly: "SQLITE" is unsupported.
  if (f.engine == dbops::kEngineSQLite) {
    if (command != "restore") path = DZ_TRY(DatabasePath(f, getenv));
  } else if (f.engine == dbops::kEnginePostgreSQL) {
    if (command != "restore") {
      if (Trim(f.database_url_env).empty() || !getenv) {
        return errors::Fail("PostgreSQL database URL environment variable is required");
      }
      // The copy is made within this statement because the trimmed view points into the temporary
      // that getenv returns. An unset variable and one holding only blanks both end up empty and
      // give the same error.
      dsn = std::string(Trim(getenv(f.database_url_env)));
      if (dsn.empty()) return errors::Fail("PostgreSQL database URL environment variable is empty");
    }
  } else {
    return errors::Fail("unsupported database engine");
  }

  // A workspace never served has no Core database yet: said as such, not as a path refused.
  if (!path.empty() && command != "restore") {
    // Lstat does not follow links, so a dangling symlink counts as present. Errors other than "not
    // found" are left for the dbops call to meet.
    Result<platform::fs::FileInfo> there = platform::fs::Lstat(path);
    if (!there && platform::fs::IsNotExist(there.error()))
      return errors::Fail("the workspace has no Core database yet");
  }

  std::string report;
  // Lives until the function returns, on failures too. Up to here nothing has been created, so a
  // signal that comes earlier can simply end the process.
  const StopOnSignal stop;
  if (command == "check") {
    // Checked after the database lookup: with `-output` on a workspace never served, the missing
    // database is what gets reported.
    if (!f.output.empty() || !f.backup.empty() || !f.destination.empty()) {
      return errors::Fail("db check does not accept backup or destination paths");
    }
    report = dbops::ReportJSON(
        DZ_TRY(dbops::Check(stop.ctx(), dbops::CheckOptions{f.engine, path, dsn})));
  } else if (command == "backup") {
    if (f.output.empty() || !f.backup.empty() || !f.destination.empty()) {
      return errors::Fail("db backup requires only --output");
    }
    report = dbops::ReportJSON(DZ_TRY(
        dbops::Backup(stop.ctx(), dbops::BackupOptions{f.engine, path, dsn, f.output, nullptr})));
  } else {
    // The destination is not judged here because its rule depends on the engine: SQLite needs one,
    // PostgreSQL refuses it.
    if (f.backup.empty() || !f.output.empty()) return errors::Fail("db restore requires --backup");
    if (f.engine == dbops::kEngineSQLite) {
      if (f.destination.empty()) return errors::Fail("SQLite restore requires --destination");
      path = f.destination;
    } else {
      if (!f.destination.empty() || Trim(f.destination_database_url_env).empty() || !getenv) {
        return errors::Fail(
            "PostgreSQL restore requires a destination database URL environment variable");
      }
      // The source variable plays no part in a restore, so it may be unset; only the one named by
      // this flag is read.
      dsn = std::string(Trim(getenv(f.destination_database_url_env)));
      if (dsn.empty()) {
        return errors::Fail("PostgreSQL destination database URL environment variable is empty");
      }
    }
    report = dbops::ReportJSON(
        DZ_TRY(dbops::Restore(stop.ctx(), dbops::RestoreOptions{f.backup, f.engine, path, dsn})));
  }
  // Every failure has returned by now, so a failed command leaves out untouched.
  out << report << '\n';
  return {};
}

}  // namespace darovidiz::cmd
